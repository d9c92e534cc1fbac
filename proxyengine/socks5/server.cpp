/*
 * Serves SOCKS5 clients from a listener: the accept loop gives each client a task that does the
 * handshake, opens the upstream through options_.connect and relays bytes both ways until both
 * directions have ended. Two shared members tie this together: cancelling life_ aborts the
 * connections in use, and tasks_ lets CloseAndWait wait for the work to finish. The hooks that
 * abort a connection hold references to it, so each is stopped before its connection goes out of
 * scope.
 */
#include "proxyengine/socks5/server.h"

#include <atomic>

#include "base/event.h"

namespace quilo::socks5 {
namespace {

constexpr std::chrono::milliseconds kAcceptRetryPause{5};

using ConnIo = base::ConnByteStream<socket::Conn>;

// Offers the rest again after a partial write. An empty error means that everything was written,
// so callers test for success with "!".
base::Error writeAll(base::ByteWriter& out, std::string_view data) {
  while (!data.empty()) {
    auto n = out.WriteSome(data);
    // A write of nothing would repeat for ever, and a count above data.size() is not allowed for
    // remove_prefix.
    if (!n || *n == 0 || *n > data.size()) return ErrReplyFailed;
    data.remove_prefix(*n);
  }
  return {};
}

}  // namespace

base::Result<Request> ServerHandshake(base::ByteReader& in, base::ByteWriter& out) {
  auto methods = ReadGreeting(in);
  if (!methods) return base::Fail(methods.error());
  const std::string reply = MethodReply(*methods);
  if (base::Error err = writeAll(out, reply)) return base::Fail(err);
  // Tested after the write, so a client with no usable method still receives its 05 FF.
  if (static_cast<uint8_t>(reply[1]) != kMethodNoAuth) return base::Fail(ErrNoAcceptableMethod);
  return ReadRequest(in);
}

base::Result<Request> ServerHandshake(base::ByteStream& io, std::function<void()> abort,
                                      const base::Context& ctx, base::Clock& clock,
                                      std::chrono::nanoseconds timeout) {
  // A timeout of zero or less sets no deadline; only ctx can then cut the handshake short.
  base::WithCancelResult limit = timeout > std::chrono::nanoseconds::zero()
                                     ? base::WithTimeout(ctx, clock, timeout)
                                     : base::WithCancel(ctx);
  // The reads and writes below are given no context, so ending limit reaches them only through
  // abort.
  base::AfterHook hook = base::AfterFunc(limit.ctx, [&abort] { abort(); });
  auto request = ServerHandshake(io, io);
  // Must come before limit.cancel(), which would otherwise set off the hook and abort a connection
  // whose handshake succeeded. Waiting also matters because the hook refers to the local abort.
  hook.StopAndWait();
  // Taken before our own cancel can touch limit. When ctx has ended too, the handshake's own error
  // is returned and not a timeout.
  const bool timed_out = base::Is(limit.ctx.Err(), base::ErrDeadlineExceeded) && !ctx.Done();
  limit.cancel();
  if (!request && timed_out) return base::Fail(ErrHandshakeTimeout);
  return request;
}

base::Result<Request> ServerHandshake(socket::Conn& conn, const base::Context& ctx,
                                      base::Clock& clock, std::chrono::nanoseconds timeout) {
  ConnIo io(conn);
  return ServerHandshake(
      io, [&conn] { conn.Abort(); }, ctx, clock, timeout);
}

base::Error WriteAll(socket::Conn& conn, std::string_view data) {
  ConnIo io(conn);
  return writeAll(io, data);
}

base::Result<std::unique_ptr<Server>> Server::Serve(socket::Listener listener,
                                                    ServeOptions options) {
  // connectAndRelay calls connect without testing it, so a server without one is not started.
  if (!listener.valid() || !options.connect) return base::Fail(ErrServeRefused);
  std::unique_ptr<Server> server(new Server(std::move(listener), std::move(options)));
  // The task holds a bare pointer to the server; the destructor waits for tasks_, so the object
  // outlives it.
  if (!server->tasks_.Go([s = server.get()] { s->acceptLoop(); })) {
    return base::Fail(base::Wrap(base::ErrTaskPanicked, "SOCKS5 accept task: %w"));
  }
  return server;
}

Server::Server(socket::Listener listener, ServeOptions options)
    : listener_(std::move(listener)),
      port_(listener_.port()),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::RealClock()),
      life_(base::WithCancel(base::Context::Background())) {}

Server::~Server() { (void)CloseAndWait(); }

base::Error Server::CloseAndWait() {
  return close_.Do([&] {
    // The order counts: closing the group keeps late clients from getting a task, cancelling life_
    // aborts the running ones and ends the accept loop's condition, and Shutdown makes a waiting
    // accept fail. Only then can Wait return.
    tasks_.Close();
    life_.cancel();
    listener_.Shutdown();
    base::Error err = tasks_.Wait();
    // Replaced only after the wait, because the accept loop uses listener_ until its task ends.
    listener_ = socket::Listener();
    return err;
  });
}

void Server::acceptLoop() {
  while (!life_.ctx.Done()) {
    auto accepted = listener_.Accept();
    if (!accepted) {
      // A shut-down listener fails every accept and the loop ends; any other failure (out of
      // descriptors, say) is tried again after a pause rather than in a busy loop.
      (void)clock_.Sleep(life_.ctx, kAcceptRetryPause);
      continue;
    }
    // The client is moved into its task; a closing group refuses it, and it closes here.
    auto client = std::make_shared<socket::Conn>(std::move(accepted->conn));
    (void)tasks_.Go([this, client] { serveClient(std::move(*client)); });
  }
}

void Server::serveClient(socket::Conn client) {
  // Closing the server aborts the client wherever its task is.
  base::AfterHook hook = base::AfterFunc(life_.ctx, [&client] { client.Abort(); });
  auto request = ServerHandshake(client, life_.ctx, clock_, options_.handshake_timeout);
  if (request) {
    if (request->command == Command::kConnect) {
      connectAndRelay(client, request->target);
    } else {
      (void)WriteAll(client, EncodeReply(ReplyCode::kCommandNotSupported));
    }
  }
  // client is a parameter of this function, so the hook must be over before it is destroyed.
  hook.StopAndWait();
}

void Server::connectAndRelay(socket::Conn& client, const Address& target) {
  // Connecting comes before any reply, so the client hears of success only once the upstream
  // exists.
  auto upstream = options_.connect(life_.ctx, target);
  if (!upstream) {
    (void)WriteAll(client, EncodeReply(ReplyCode::kConnectionRefused));
    return;
  }
  // The hook in serveClient aborts only the client; a relay blocked on the upstream needs this
  // one.
  base::AfterHook hook = base::AfterFunc(life_.ctx, [&upstream] { upstream->Abort(); });
  if (!WriteAll(client, EncodeReply(ReplyCode::kSucceeded))) relay(client, *upstream);
  hook.StopAndWait();
}

void Server::relay(socket::Conn& a, socket::Conn& b) {
  std::atomic<bool> failed{false};
  auto direction = [&](socket::Conn& from, socket::Conn& to) {
    if (socket::Splice(from, to)) {
      // The end of one direction is passed on as a half-close, so a client that has finished
      // sending can still receive its answer.
      to.CloseWrite();
    } else if (!failed.exchange(true)) {
      a.Abort();
      b.Abort();
    }
  };
  // Shared with the task: it may still be returning from Set when this side has seen it.
  auto other_done = std::make_shared<base::Event>();
  // The task borrows direction, failed and both connections from this frame, so relay must not
  // return before other_done is set.
  if (!tasks_.Go([&, other_done] {
        direction(b, a);
        other_done->Set();
      })) {
    a.Abort();  // the server is closing, or no thread was to be had
    b.Abort();
    return;
  }
  direction(a, b);
  (void)other_done->Wait(base::Context::Background());
}

}  // namespace quilo::socks5
