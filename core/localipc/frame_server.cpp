#include "core/localipc/frame_server.h"

#include <algorithm>
#include <utility>

#include "base/context.h"
#include "base/scope_guard.h"
#include "base/secret.h"
#include "core/localipc/localipc.h"
#include "platform/pipe/stream.h"

namespace quilo::localipc {
namespace {

// Any fault of a frame: the connection closes without a reply, whatever the fault was.
const base::Error kFrameRefused = base::Error::New("local pipe frame refused");

pipe::Deadline after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Reads through a buffer one frame long, so that a request that arrives in one piece (clients
// write a frame as one buffer) costs one read. Bytes past the current frame stay in the buffer
// for the next exchange. What the buffer held is wiped when done: requests may carry secrets.
class FrameBuffer : public base::ByteReader {
 public:
  FrameBuffer(std::span<char> buffer, base::ByteReader& source)
      : buffer_(buffer), source_(source) {}
  ~FrameBuffer() override { base::Wipe(buffer_.data(), used_); }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  base::Result<size_t> ReadSome(std::span<char> out) override {
    if (pos_ == end_) {
      base::Result<size_t> n = source_.ReadSome(buffer_);
      if (!n || *n == 0) return n;
      pos_ = 0;
      end_ = std::min(*n, buffer_.size());
      used_ = std::max(used_, end_);
    }
    const size_t n = std::min(out.size(), end_ - pos_);
    std::copy_n(buffer_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  std::span<char> buffer_;
  base::ByteReader& source_;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t used_ = 0;  // the most of the buffer any read has filled
};

}  // namespace

base::Result<std::unique_ptr<FrameServer>> FrameServer::Start(std::unique_ptr<Acceptor> listener,
                                                              OpenSession open,
                                                              FrameServerOptions options) {
  std::unique_ptr<FrameServer> server(
      new FrameServer(std::move(listener), std::move(open), std::move(options)));
  FrameServer* s = server.get();
  bool started = true;
  for (size_t i = 0; i < kMaxConnections && started; ++i) {
    started = s->handlers_.Go([s] { s->handlerLoop(); });
  }
  if (!started || !s->loop_.Go([s] { s->acceptLoop(); })) {
    s->closing_ = true;
    s->listener_->Close();
    s->work_.Close();
    s->handlers_.Wait();
    s->done_.Set();
    return base::Fail(ErrTransportUnavailable);
  }
  return server;
}

FrameServer::~FrameServer() {
  Close();
  loop_.Wait();
  handlers_.Wait();
}

void FrameServer::Close() {
  closing_ = true;
  listener_->Close();
}

void FrameServer::Interrupt() {
  Close();
  std::lock_guard lock(mu_);
  interrupted_ = true;
  for (pipe::Connection* conn : serving_) conn->Shutdown();
}

base::Error FrameServer::AcceptError() const { return accept_error_; }

bool FrameServer::track(pipe::Connection& conn) {
  std::lock_guard lock(mu_);
  if (interrupted_) return false;
  serving_.push_back(&conn);
  return true;
}

void FrameServer::untrack(pipe::Connection& conn) {
  std::lock_guard lock(mu_);
  std::erase(serving_, &conn);
}

void FrameServer::acceptLoop() {
  while (true) {
    base::Result<pipe::Connection> conn = listener_->Accept();
    if (!conn) {
      // The listener has closed a client it refused; anything else ends accepting.
      if (conn.error() == ErrPeerIdentityRejected) continue;
      if (!closing_) accept_error_ = conn.error();
      break;
    }
    if (admitted_ >= kMaxConnections) {
      conn->Close();  // eight connections are being served
      continue;
    }
    ++admitted_;
    conn->SetDeadline(after(options_.exchange_deadline));
    // Fails only once the queue is closed, which happens after this loop.
    if (work_.Push(std::move(*conn))) {
      conn->Close();
      --admitted_;
    }
  }
  if (options_.accepting_ended) options_.accepting_ended();
  work_.Close();
  handlers_.Wait();
  done_.Set();
}

void FrameServer::handlerLoop() {
  // The handler's own read buffer, made on its first connection and kept: the header and the
  // largest payload. A handler that never serves touches none of it.
  std::vector<char> buffer;
  while (true) {
    base::Result<pipe::Connection> conn = work_.Pop(base::Context::Background());
    if (!conn) return;  // closed and drained
    if (buffer.empty()) buffer.resize(base::kFrameHeaderSize + options_.frame_cap.bytes);
    if (track(*conn)) {
      serve(*conn, buffer);
      untrack(*conn);
    }
    // The place is given back before the close, so that a client that has seen its connection
    // end finds it free.
    --admitted_;
    conn->Close();
  }
}

void FrameServer::serve(pipe::Connection& conn, std::span<char> buffer) {
  pipe::ConnectionStream stream(conn);
  FrameBuffer reader(buffer, stream);
  std::unique_ptr<Session> session;
  while (true) {
    base::Result<std::string> request =
        base::ReadFrame(reader, options_.frame_cap.bytes, kFrameRefused);
    if (!request) return;
    base::ScopeGuard wipe([&request] { base::Wipe(*request); });
    if (!session) {
      base::Result<std::unique_ptr<Session>> opened = open_(conn);
      if (!opened) return;
      session = std::move(*opened);
    }
    if (options_.several_exchanges) conn.SetDeadline(after(options_.exchange_deadline));
    base::Result<std::string> reply = session->Answer(*request);
    if (!reply) return;
    if (base::WriteFrame(stream, *reply, options_.frame_cap.bytes, kFrameRefused, kFrameRefused)) {
      return;
    }
    if (!options_.several_exchanges) return;
  }
}

}  // namespace quilo::localipc
