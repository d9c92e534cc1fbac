// The messages between the manager, its clients and its services, and the socket helpers both
// sides use. Every message is one JSON object in one packet of a SOCK_SEQPACKET Unix socket, so
// packet boundaries are message boundaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json/json.h"
#include "platform/scm/scm.h"

namespace quilo::scm::protocol {

// The largest message either side sends or accepts.
inline constexpr size_t kMaxMessage = 65536;

// The descriptor number at which a service's program finds its channel to the manager.
inline constexpr int kChannelFd = 3;

// The manager's socket below its run folder.
std::string SocketFolder(std::string_view run_folder);
std::string SocketPath(std::string_view run_folder);

// A client's request. "op" is one of create, open, query_config, change_config,
// query_failure_actions, set_failure_actions, query_status, start, control, delete.
struct Request {
  std::string op;
  std::string name;
  std::optional<ServiceConfig> config;
  std::optional<FailureActions> failure_actions;
  uint32_t control = 0;
};

struct Reply {
  uint32_t error = 0;  // a system error code (Win32Code)
  std::optional<ServiceConfig> config;
  std::optional<FailureActions> failure_actions;
  std::optional<ServiceStatus> status;
};

// Service channel, program to manager: "connect" (with the service name) once, then "status"
// reports, each answered by an "ack" with the same sequence number.
// Manager to program: "connected" (error 0 or the refusal), "ack", "control".
struct ChannelMessage {
  std::string type;
  std::string name;
  uint64_t seq = 0;
  uint32_t error = 0;
  uint32_t control = 0;
  std::optional<StatusReport> status;
};

const json::Table<Request>& JsonFields(json::Tag<Request>);
const json::Table<Reply>& JsonFields(json::Tag<Reply>);
const json::Table<ChannelMessage>& JsonFields(json::Tag<ChannelMessage>);

// Sends one packet without blocking on a full socket for long: a peer that does not read is an
// error (ErrManagerUnavailable), not a hang. MSG_NOSIGNAL: a closed peer never raises SIGPIPE.
base::Error SendPacket(int fd, std::string_view payload);

// Receives one packet, waiting until one arrives or ctx ends (its error). A closed peer gives
// ErrManagerUnavailable wrapped with "closed"; a packet over kMaxMessage or an empty one gives
// ErrManagerUnavailable.
base::Result<std::string> ReceivePacket(int fd, const base::Context& ctx);

// Encodes and sends a record.
template <json::Record T>
base::Error Send(int fd, const T& message) {
  base::Result<std::string> text = json::Encode(message);
  if (!text) return base::Wrap(ErrManagerUnavailable, "%w: " + text.error().Text());
  return SendPacket(fd, *text);
}

// Receives and strictly decodes a record.
template <json::Record T>
base::Result<T> Receive(int fd, const base::Context& ctx) {
  base::Result<std::string> packet = ReceivePacket(fd, ctx);
  if (!packet) return base::Fail(packet.error());
  return json::DecodeStrict<T>(*packet, kMaxMessage, {.error = ErrManagerUnavailable});
}

// The credentials of the socket's peer.
struct PeerCredentials {
  uint32_t pid = 0;
  uint32_t uid = 0;
};
base::Result<PeerCredentials> PeerOf(int fd);

// A SOCK_SEQPACKET socket connected to path.
base::Result<base::UniqueFd> ConnectTo(std::string_view path);

}  // namespace quilo::scm::protocol
