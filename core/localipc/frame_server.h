// The frame server of the local pipes: one accept loop and a pool of handler tasks behind one
// listening pipe, answering length-prefixed request frames. The control server and the management
// server are both built on it.
//
// At most kMaxConnections connections are served at once; one more is closed at once, unread.
// Every accepted connection goes to a handler task (the tasks start with the server, so that a
// connection costs no thread start) and every request is answered there, never on the accept
// loop: a slow command holds its own connection and nothing else. A connection has the exchange
// deadline from its accept to deliver its request and take the reply; one that may carry several
// exchanges gets the deadline anew as each request arrives. A faulty frame, a frame over the cap,
// a timeout or a refused request closes the connection without a reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "base/frames.h"
#include "base/queue.h"
#include "base/task_group.h"
#include "platform/pipe/pipe.h"

namespace quilo::localipc {

inline constexpr size_t kMaxConnections = 8;

// A listening pipe as the frame server uses it.
class Acceptor {
 public:
  virtual ~Acceptor() = default;
  // Waits for the next client. ErrPeerIdentityRejected: a client was refused and closed, and
  // accepting goes on; any other error (pipe::ErrClosed after Close) ends accepting.
  virtual base::Result<pipe::Connection> Accept() = 0;
  // Ends a blocked Accept and every later one. From any thread, any number of times.
  virtual void Close() = 0;

 protected:
  Acceptor() = default;
  Acceptor(const Acceptor&) = default;
  Acceptor& operator=(const Acceptor&) = default;
};

// Every client of a listening pipe, handed on as it comes: who it is, the session checks.
class PipeAcceptor final : public Acceptor {
 public:
  explicit PipeAcceptor(pipe::Listener listener) : pipe_(std::move(listener)) {}
  base::Result<pipe::Connection> Accept() override { return pipe_.Accept(); }
  void Close() override { pipe_.Close(); }

 private:
  pipe::Listener pipe_;
};

// The exchanges of one connection, as the server's owner answers them.
class Session {
 public:
  virtual ~Session() = default;
  // Answers one request, on a handler task; it may wipe the request (the server wipes it
  // afterwards in any case). The reply goes back as one frame. An error, or a reply over the
  // frame cap, closes the connection without a reply.
  virtual base::Result<std::string> Answer(std::string& request) = 0;
};

// Makes the session of a connection once its first request has arrived, capturing the peer it
// needs. Runs on a handler task; an error closes the connection without a reply.
using OpenSession =
    std::function<base::Result<std::unique_ptr<Session>>(const pipe::Connection& connection)>;

// The largest request and reply payload, as the protocol names it. It has no default, so a
// server's options cannot leave it out.
struct FrameCap {
  FrameCap() = delete;
  constexpr FrameCap(size_t cap) : bytes(cap) {}  // NOLINT(google-explicit-constructor)
  size_t bytes;
};

struct FrameServerOptions {
  // Required: the largest request and reply payload.
  FrameCap frame_cap;
  std::chrono::milliseconds exchange_deadline = std::chrono::seconds(3);
  // Several exchanges per connection, or exactly one request (what follows it is never read).
  bool several_exchanges = false;
  // Runs on the accept loop once accepting has ended, before the connections still on their way
  // to a handler are served. May be empty.
  std::function<void()> accepting_ended;
};

class FrameServer {
 public:
  // Starts the handler tasks and the accept loop on the listener. Fails with
  // ErrTransportUnavailable when a task cannot be started; the listener is closed then.
  static base::Result<std::unique_ptr<FrameServer>> Start(std::unique_ptr<Acceptor> listener,
                                                          OpenSession open,
                                                          FrameServerOptions options);
  // Close, then waits until Done.
  ~FrameServer();
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  // Stops accepting: the listener closes and the accept loop ends; connections accepted before
  // are still served to their end. From any thread, any number of times.
  void Close();
  // Close, and breaks off every connection being served or waiting for a handler (its socket is
  // shut down, so no further request is read or reply written). From any thread, any number of
  // times; a session's Answer in progress runs to its end.
  void Interrupt();

  // Set once the accept loop has ended and every accepted connection has been closed.
  const base::Event& Done() const { return done_; }
  // The error that ended accepting when neither Close nor Interrupt did (the listener failed);
  // empty otherwise. Read it once Done is set.
  base::Error AcceptError() const;

 private:
  FrameServer(std::unique_ptr<Acceptor> listener, OpenSession open, FrameServerOptions options)
      : listener_(std::move(listener)), open_(std::move(open)), options_(std::move(options)) {}

  void acceptLoop();
  void handlerLoop();
  // Serves the exchanges of one connection, reading through buffer (one frame long).
  void serve(pipe::Connection& conn, std::span<char> buffer);
  // Registers a connection a handler has taken, so that Interrupt can reach it; false when the
  // server has been interrupted already.
  bool track(pipe::Connection& conn);
  void untrack(pipe::Connection& conn);

  std::unique_ptr<Acceptor> listener_;
  OpenSession open_;
  FrameServerOptions options_;
  std::atomic<bool> closing_{false};
  // Connections accepted and not yet closed. Only the accept loop adds to it.
  std::atomic<size_t> admitted_{0};
  // Accepted connections on their way to a handler.
  base::Queue<pipe::Connection> work_;
  std::mutex mu_;  // guards interrupted_ and serving_
  bool interrupted_ = false;
  std::vector<pipe::Connection*> serving_;
  base::Error accept_error_;  // written by the accept loop before done_ is set
  base::Event done_;
  base::TaskGroup handlers_;
  base::TaskGroup loop_;
};

}  // namespace quilo::localipc
