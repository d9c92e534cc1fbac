// Byte streams of the engine's data path: a connected socket, and the protocol layers (TLS,
// proxy handshakes, ciphers) stacked on it.
//
// A stream is read by one thread and written by another at the same time (a relay copies both
// ways). Abort may come from any thread and makes blocked and later calls fail at once; that is
// how the engine's close reaches every connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/workers.h"

namespace quilo::datapath {

// The connection was aborted (the engine closes, or the handshake's context ended).
using socket::ErrAborted;
inline const base::Error ErrProtocol = base::Error::New("proxy protocol error");
inline const base::Error ErrDial = base::Error::New("dial failed");

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to buf.size() bytes, blocking until some arrive; 0 at the end of the stream. ErrAborted
  // after Abort.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // All of data, blocking while the peer is slow. ErrAborted after Abort.
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
  // Tells the peer nothing more will be written; reading goes on.
  virtual void CloseWrite() = 0;
  // Makes blocked and later reads and writes fail at once. May be called from any thread.
  virtual void Abort() = 0;
  // The connected socket this stream is, so that a relay between two sockets moves the bytes
  // inside the kernel; null for a stream that transforms or wraps what it carries.
  virtual socket::Conn* Socket() { return nullptr; }

  base::Error Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Exactly buf.size() bytes; the end of the stream before that is ErrProtocol.
  base::Error ReadFull(std::span<uint8_t> buf);
};

// A connected TCP socket in blocking mode.
class SocketStream : public Stream {
 public:
  explicit SocketStream(socket::Conn conn) : conn_(std::move(conn)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_.Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return conn_.Write(data); }
  void CloseWrite() override { conn_.CloseWrite(); }
  void Abort() override { conn_.Abort(); }
  socket::Conn* Socket() override { return &conn_; }
  socket::Conn& conn() { return conn_; }

 private:
  socket::Conn conn_;
};

// A stream that first hands out bytes already read from inner (a handshake's leftovers).
class PrefixedStream : public Stream {
 public:
  PrefixedStream(std::unique_ptr<Stream> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::string prefix_;
  size_t pos_ = 0;
};

// Where a connection goes: an IP address or a domain name, and a port.
struct Destination {
  base::IpAddress ip;   // valid unless the destination is a domain name
  std::string domain;   // set when the destination is a name
  uint16_t port = 0;
  std::string String() const;
};

// How the engine's own sockets are made: pinned to an interface (0: none) before they connect.
struct SocketOptions {
  uint32_t bind_interface = 0;
  // The sockets must be pinned: with no interface to pin to, they are not made at all (they
  // would otherwise be routed back into the tunnel).
  bool pin_required = false;
};

inline const base::Error ErrNoInterface =
    base::Error::New("no default interface to bind the engine's sockets to");

// A stream to address:port, giving up when ctx ends. The socket is pinned first when the options
// say so (ErrNoInterface when they require a pin and have no interface).
base::Result<std::unique_ptr<Stream>> DialTcp(const base::Context& ctx,
                                              const base::IpAddress& address, uint16_t port,
                                              const SocketOptions& options);

// Aborts a stream if ctx ends while the guard lives: a handshake's blocking reads then fail at
// once. Destroying the guard waits for a hook that is running.
class AbortOnDone {
 public:
  AbortOnDone(const base::Context& ctx, Stream* stream)
      : hook_(base::AfterFunc(ctx, [stream] { stream->Abort(); })) {}
  ~AbortOnDone() { hook_.StopAndWait(); }
  AbortOnDone(const AbortOnDone&) = delete;
  AbortOnDone& operator=(const AbortOnDone&) = delete;

 private:
  base::AfterHook hook_;
};

// Copies both ways between a and b until both directions ended (each end is passed on as a
// half-close) or one failed (then both are aborted). Runs the second direction on a thread of
// workers; when workers is closed, aborts both at once.
void Relay(Stream& a, Stream& b, WorkerPool& workers);

}  // namespace quilo::datapath
