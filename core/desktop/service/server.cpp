#include "core/desktop/service/server.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/frames.h"
#include "core/desktop/service/control.h"
#include "core/desktop/service/pipe_stream.h"

namespace quilo::service {
namespace {

// One server per process at a time.
std::atomic<uint32_t> g_start_flag{0};

// Reads a request through a buffer one frame long, so that a request that arrives in one piece
// (the client writes the frame as one buffer) costs one read. The buffer may already hold the
// first bytes. One request per connection: what follows the frame is never looked at. The buffer
// is wiped when done, as it may hold a device token.
class frameBuffer : public base::ByteReader {
 public:
  frameBuffer(std::span<char> buffer, size_t filled, base::ByteReader& source)
      : buffer_(buffer), source_(source), end_(filled) {}
  ~frameBuffer() override { base::Wipe(buffer_.data(), buffer_.size()); }
  base::Result<size_t> ReadSome(std::span<char> out) override {
    if (pos_ == end_) {
      base::Result<size_t> n = source_.ReadSome(buffer_);
      if (!n || *n == 0) return n;
      pos_ = 0;
      end_ = *n;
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
};

// Whether the bytes hold a whole frame, or enough of one to refuse it (a bad length).
bool frameDecided(std::span<const char> bytes) {
  if (bytes.size() < base::kFrameHeaderSize) return false;
  const auto b = [&](size_t i) { return uint32_t(uint8_t(bytes[i])); };
  const uint32_t length = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  if (length == 0 || length > kControlFrameLimit) return true;
  return bytes.size() >= base::kFrameHeaderSize + length;
}

}  // namespace

// The start routine shared by Start and StartRestricted.
struct serverStart {
  static base::Result<RestrictedServer> run(std::string_view principal, std::string_view operation,
                                            ServerOptions options) {
    uint32_t expected = 0;
    if (!g_start_flag.compare_exchange_strong(expected, 1)) return base::Fail(ErrBusy);
    bool started = false;
    struct clearFlag {
      bool& started;
      ~clearFlag() {
        if (!started) g_start_flag.store(0);
      }
    } clear_flag{started};

    base::Result<std::shared_ptr<localipc::MachineAdmission>> admission =
        localipc::AcquireMachine(options.paths);
    if (!admission) {
      return base::Fail(base::Is(admission.error(), localipc::ErrEndpointAlreadyOwned)
                            ? ErrBusy
                            : ErrConnectionUnavailable);
    }
    struct releaseAdmission {
      bool& started;
      std::shared_ptr<localipc::MachineAdmission> admission;
      ~releaseAdmission() {
        if (!started) admission->Close();
      }
    } release_admission{started, *admission};

    base::Result<std::string> name = localipc::Endpoint("", principal);
    if (!name) return base::Fail(ErrConnectionUnavailable);
    base::Result<localipc::Listener> listener = localipc::Listen(options.paths, *name, principal);
    if (!listener) return base::Fail(ErrConnectionUnavailable);

    base::Result<std::unique_ptr<Runtime>> runtime = Runtime::New(std::move(options.runtime));
    if (!runtime) {
      listener->Close();
      return base::Fail(runtime.error());
    }
    MaintenanceToken token;
    if (!operation.empty()) {
      base::Result<MaintenanceToken> reserved =
          (*runtime)->ReserveMaintenance((*runtime)->Snapshot().epoch, operation);
      if (!reserved) {
        (*runtime)->Close(base::Context::Background());
        listener->Close();
        return base::Fail(reserved.error());
      }
      token = *reserved;
    }

    std::unique_ptr<Server> server(new Server());
    server->runtime_ = std::move(*runtime);
    server->listener_ = std::move(*listener);
    server->handler_deadline_ = options.handler_deadline;
    server->owns_start_flag_ = true;
    server->admission_ = *admission;
    Server* s = server.get();
    bool handlers_started = true;
    for (size_t i = 0; i < kMaxHandlers && handlers_started; ++i) {
      handlers_started = server->handlers_.Go([s] { s->handlerLoop(); });
    }
    if (!handlers_started || !server->loop_.Go([s] { s->acceptLoop(); })) {
      server->work_.Close();
      server->handlers_.Wait();
      server->runtime_->Close(base::Context::Background());
      server->listener_.Close();
      server->owns_start_flag_ = false;
      return base::Fail(ErrConnectionUnavailable);
    }
    started = true;
    return RestrictedServer{std::move(server), token};
  }
};

base::Result<std::unique_ptr<Server>> Start(std::string_view principal_sid, ServerOptions options) {
  base::Result<RestrictedServer> r = serverStart::run(principal_sid, "", std::move(options));
  if (!r) return base::Fail(r.error());
  return std::move(r->server);
}

base::Result<RestrictedServer> StartRestricted(std::string_view principal_sid,
                                               std::string_view operation_id,
                                               ServerOptions options) {
  if (operation_id.empty()) return base::Fail(ErrCommandRejected);
  return serverStart::run(principal_sid, operation_id, std::move(options));
}

Server::~Server() {
  // A server dropped without Shutdown still stops serving and lets go of the machine.
  closeListener();
  loop_.Wait();
  releaseAdmission();
}

void Server::acceptLoop() {
  while (true) {
    base::Result<pipe::Connection> conn = listener_.Accept();
    if (!conn) {
      // The listener has closed a client of another user; anything else ends the loop.
      if (conn.error() == localipc::ErrPeerIdentityRejected) continue;
      break;
    }
    if (slots_.Push(1)) {
      conn->Close();  // eight connections are being handled
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + handler_deadline_;
    // Clients write their request as soon as they are connected, so it is usually here already.
    // Then it is answered on this thread: nothing waits (the reply fits the socket's buffer), and
    // no handler thread has to be woken. Otherwise a handler waits for it.
    conn->SetReadDeadline(std::chrono::steady_clock::time_point::min());  // no waiting
    const base::Result<size_t> arrived = conn->Read(first_bytes_.data(), first_bytes_.size());
    conn->SetDeadline(deadline);
    const bool ended = arrived ? *arrived == 0 : !(arrived.error() == pipe::ErrTimeout);
    const size_t filled = arrived ? *arrived : 0;
    if (ended || frameDecided(std::span(first_bytes_.data(), filled))) {
      if (!ended) answer(*conn, first_bytes_, filled);
      base::Wipe(first_bytes_.data(), filled);
      conn->Close();
      slots_.TryPop();
      continue;
    }
    auto pending = std::make_unique<pendingRequest>();
    pending->conn = std::move(*conn);
    std::copy_n(first_bytes_.data(), filled, pending->bytes.data());
    pending->filled = filled;
    base::Wipe(first_bytes_.data(), filled);
    // Fails only once the queue is closed; the connection then closes with its request.
    if (work_.Push(std::move(pending))) slots_.TryPop();
  }
  runtime_->Close(base::Context::Background());
  work_.Close();
  handlers_.Wait();
  stopped_.Close();
}

void Server::handlerLoop() {
  while (true) {
    base::Result<std::unique_ptr<pendingRequest>> pending = work_.Pop(base::Context::Background());
    if (!pending) return;  // closed and drained
    pendingRequest& p = **pending;
    answer(p.conn, p.bytes, p.filled);
    p.conn.Close();
    pending->reset();
    slots_.TryPop();
  }
}

void Server::answer(pipe::Connection& conn, std::span<char> buffer, size_t filled) {
  PipeStream stream(conn);
  base::Result<std::string> payload;
  {
    frameBuffer buffered(buffer, filled, stream);
    payload = base::ReadControlFrame(buffered);
  }
  if (!payload) return;
  // The payload may hold a device token: wipe it as soon as it is decoded.
  base::Result<Request> request = DecodeRequest(*payload);
  base::Wipe(*payload);
  if (!request) return;
  const Response reply = Dispatch(*runtime_, *request);
  base::Result<std::string> text = EncodeResponse(reply);
  if (!text) return;
  base::WriteControlFrame(stream, *text);
}

void Server::closeListener() {
  std::call_once(listener_once_, [this] { listener_.Close(); });
}

base::Error Server::releaseAdmission() {
  std::call_once(admission_once_, [this] {
    if (admission_) release_error_ = admission_->Close();
    if (owns_start_flag_ && !release_error_) g_start_flag.store(0);
  });
  return release_error_;
}

base::Error Server::Shutdown(const base::Context& ctx) {
  if (base::Error err = runtime_->Close(ctx)) return err;
  closeListener();
  base::Result<int> stopped = stopped_.Pop(ctx);
  if (!stopped && !(stopped.error() == base::ErrQueueClosed)) return stopped.error();
  return releaseAdmission();
}

}  // namespace quilo::service
