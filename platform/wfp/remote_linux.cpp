/*
 * Carries engine operations to the filter daemon over a Unix stream socket, one framed request and
 * one framed reply at a time. Connect dials the socket and sends "open" through Call, so a Remote
 * is handed out only once the daemon has accepted the session. A transport failure in Call closes
 * the descriptor and later calls then fail at once, while an error reported by the daemon leaves
 * the connection open.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/scope_guard.h"
#include "platform/wfp/remote.h"
#include "platform/wfp/state.h"

namespace quilo::wfp {
namespace {

base::Error unreachable(std::string_view what, const base::Error& cause) {
  return base::Wrap(ErrEngineFailure,
                    "filter daemon: " + std::string(what) + ": " + cause.Text() + ": %w");
}

// Keeps a session name on one line of the request: "a\nb" is sent as "a b".
std::string flat(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

base::Result<std::unique_ptr<Session::Remote>> Session::Remote::Connect(
    const std::string& socket_path, const SessionOptions& options, base::Clock& clock,
    std::chrono::milliseconds reply_limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL that the zeroed addr supplies: with the
  // 108-byte sun_path of Linux, 107 bytes is the longest accepted.
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Wrap(ErrEngineFailure, "filter daemon: bad socket path: %w"));
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  auto r = std::make_unique<Remote>();
  r->clock_ = &clock;
  r->reply_limit_ = reply_limit;
  r->fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!r->fd_) return base::Fail(unreachable("socket", base::OsErr("socket", "", errno)));
  // A daemon whose queue of connections is full makes connect wait: no longer than a reply.
  const auto limit_us = std::chrono::duration_cast<std::chrono::microseconds>(reply_limit).count();
  // A limit of 2500 ms is 2500000 us, which splits into 2 s and 500000 us.
  const timeval send_limit{.tv_sec = static_cast<time_t>(limit_us / 1000000),
                           .tv_usec = static_cast<suseconds_t>(limit_us % 1000000)};
  ::setsockopt(r->fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  int rc;
  do {
    rc = ::connect(r->fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return base::Fail(unreachable("not running", base::OsErr("connect", socket_path, errno)));
  }
  auto opened = r->Call(
      {"open",
       {flat(options.name), std::to_string(options.flags), std::to_string(options.txn_wait_ms)}});
  if (!opened) return base::Fail(opened.error());
  return r;
}

base::Result<std::vector<std::string>> Session::Remote::Call(const wire::Message& request) {
  if (!fd_) return base::Fail(unreachable("call", base::Error::New("connection closed")));
  // The reply limit: a timer makes the give-up pipe readable, which ends any wait of the stream.
  int give_up[2];
  if (::pipe2(give_up, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Fail(unreachable("call", base::OsErr("pipe2", "", errno)));
  }
  const base::UniqueFd give_up_read(give_up[0]), give_up_write(give_up[1]);
  base::Timer limit = clock_->AfterFunc(reply_limit_, [fd = give_up_write.get()] {
    (void)!::write(fd, "x", 1);
  });
  // Declared after the pipe ends, so it runs before they close: the timer callback holds a bare
  // descriptor number and must not write once that number could belong to another file.
  const base::ScopeGuard stop_limit([&] { limit.StopAndWait(); });
  wire::SocketStream stream(fd_.get(), give_up_read.get());
  const base::Error transport = base::Wrap(ErrEngineFailure, "filter daemon: connection: %w");
  if (base::Error err = base::WriteFrame(stream, wire::Encode(request), wire::kFrameCap,
                                         ErrInvalidParameter, transport)) {
    // ErrInvalidParameter refuses the request itself, so the connection stays; after a transport
    // error part of a frame may have been sent, and the stream cannot be reused.
    if (!base::Is(err, ErrInvalidParameter)) fd_.reset();
    return base::Fail(err);
  }
  auto text = base::ReadFrame(stream, wire::kFrameCap, transport);
  if (!text) {
    fd_.reset();
    return base::Fail(text.error());
  }
  wire::Message reply = wire::Decode(*text);
  if (reply.head == "ok") return std::move(reply.lines);
  return base::Fail(wire::ReplyError(reply));
}

}  // namespace quilo::wfp
