/*
 * Carries whole messages over a Unix SOCK_SEQPACKET socket and maps the message records to JSON
 * field names. A client gets its descriptor from ConnectTo; SendPacket and ReceivePacket then keep
 * each message in one packet, so no length prefix or reassembly is needed. Both handle plain bytes
 * and know nothing of the JSON tables. A failed connect, a closed peer and a socket that stays
 * full all surface as ErrManagerUnavailable.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/scm/protocol.h"

namespace quilo::scm::protocol {

std::string SocketFolder(std::string_view run_folder) { return std::string(run_folder) + "/scm"; }

std::string SocketPath(std::string_view run_folder) {
  return SocketFolder(run_folder) + "/scm.sock";
}

// The unnamed Tag parameter only picks the overload for the record type. The table is a
// function-local static, built on the first call, so the returned reference stays valid
// afterwards.
const json::Table<Request>& JsonFields(json::Tag<Request>) {
  static const json::Table<Request> table{
      json::Field("op", &Request::op),
      json::Field("name", &Request::name, json::kOmitEmpty),
      json::Field("config", &Request::config, json::kNullable | json::kOmitEmpty),
      json::Field("failure_actions", &Request::failure_actions, json::kNullable | json::kOmitEmpty),
      json::Field("control", &Request::control, json::kOmitEmpty),
  };
  return table;
}

const json::Table<Reply>& JsonFields(json::Tag<Reply>) {
  static const json::Table<Reply> table{
      json::Field("error", &Reply::error),
      json::Field("config", &Reply::config, json::kNullable | json::kOmitEmpty),
      json::Field("failure_actions", &Reply::failure_actions, json::kNullable | json::kOmitEmpty),
      json::Field("status", &Reply::status, json::kNullable | json::kOmitEmpty),
  };
  return table;
}

const json::Table<ChannelMessage>& JsonFields(json::Tag<ChannelMessage>) {
  static const json::Table<ChannelMessage> table{
      json::Field("type", &ChannelMessage::type),
      json::Field("name", &ChannelMessage::name, json::kOmitEmpty),
      json::Field("seq", &ChannelMessage::seq, json::kOmitEmpty),
      json::Field("error", &ChannelMessage::error, json::kOmitEmpty),
      json::Field("control", &ChannelMessage::control, json::kOmitEmpty),
      json::Field("status", &ChannelMessage::status, json::kNullable | json::kOmitEmpty),
  };
  return table;
}

base::Error SendPacket(int fd, std::string_view payload) {
  // An empty packet must not go out, because ReceivePacket reads a length of 0 as a closed
  // connection.
  if (payload.empty() || payload.size() > kMaxMessage) return ErrManagerUnavailable;
  // A bounded wait for room: messages are small, so a socket that stays full for seconds
  // belongs to a peer that has stopped reading.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of SIGPIPE; MSG_DONTWAIT
    // leaves the waiting to the poll below, which has a limit.
    const ssize_t n = ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(payload.size())) return {};
    if (n >= 0) return ErrManagerUnavailable;
    if (errno == EINTR) {
      // Undoes the loop's increment, so an interrupted send does not use up one of the two
      // attempts.
      --attempt;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Wrap(ErrManagerUnavailable, "%w: " + std::string(std::strerror(errno)));
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, 2000);
    } while (r < 0 && errno == EINTR);
    // Zero means the 2000 ms ran out. With two attempts the wait is about 4 s at most, unless
    // signals restart the poll.
    if (r <= 0) break;
  }
  return base::Wrap(ErrManagerUnavailable, "%w: peer does not read");
}

base::Result<std::string> ReceivePacket(int fd, const base::Context& ctx) {
  base::Result<int> done = ctx.DoneFd();
  if (!done) return base::Fail(done.error());
  std::vector<char> buffer(kMaxMessage + 1);
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {*done, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OsErr("poll", "", errno));
    }
    // The socket is looked at first, so a packet that has already arrived is delivered even when
    // the context is done too.
    if (fds[0].revents == 0) {
      if (fds[1].revents != 0) return base::Fail(ctx.Err());
      continue;
    }
    // MSG_TRUNC returns the packet's real length even when it exceeds the buffer, so the size
    // check below rejects an oversized packet instead of passing on a cut one.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      // Readiness without data, or a signal: wait again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::Fail(
          base::Wrap(ErrManagerUnavailable, "%w: " + std::string(std::strerror(errno))));
    }
    if (n == 0) return base::Fail(base::Wrap(ErrManagerUnavailable, "%w: closed"));
    if (static_cast<size_t>(n) > kMaxMessage) return base::Fail(ErrManagerUnavailable);
    return std::string(buffer.data(), static_cast<size_t>(n));
  }
}

base::Result<PeerCredentials> PeerOf(int fd) {
  // The kernel recorded these when the connection was made; a later change of the peer's user id
  // does not show here.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Fail(base::OsErr("getsockopt SO_PEERCRED", "", errno));
  }
  return PeerCredentials{static_cast<uint32_t>(cred.pid), static_cast<uint32_t>(cred.uid)};
}

base::Result<base::UniqueFd> ConnectTo(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must remain for the terminating NUL, which the zeroed addr supplies: Linux has 108
  // bytes here, so the longest accepted path is 107.
  if (path.size() >= sizeof(addr.sun_path)) return base::Fail(ErrInvalidParameter);
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::OsErr("socket", "", errno));
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    return base::Fail(
        base::Wrap(ErrManagerUnavailable, "%w: " + base::OsErr("connect", path, errno).Text()));
  }
  return fd;
}

}  // namespace quilo::scm::protocol
