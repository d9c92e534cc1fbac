#include "core/desktop/service/server.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/base/frames.h"
#include "core/desktop/service/control.h"
#include "core/desktop/service/pipe_stream.h"

namespace quilo::service {
namespace {

// One server per process at a time.
std::atomic<uint32_t> g_start_flag{0};

// Reads through a buffer one frame long, so that a request that arrives in one piece (the client
// writes the frame as one buffer) costs one read. One request per connection: what follows the
// frame is never looked at. The buffer is wiped when done, as it may hold a device token.
class frameBuffer : public base::ByteReader {
 public:
  explicit frameBuffer(base::ByteReader& source) : source_(source) {}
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
  base::ByteReader& source_;
  std::array<char, base::kFrameHeaderSize + kControlFrameLimit> buffer_{};
  size_t pos_ = 0;
  size_t end_ = 0;
};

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
    auto shared = std::make_shared<pipe::Connection>(std::move(*conn));
    if (work_.Push(shared)) {
      shared->Close();
      slots_.TryPop();
    }
  }
  runtime_->Close(base::Context::Background());
  work_.Close();
  handlers_.Wait();
  stopped_.Close();
}

void Server::handlerLoop() {
  while (true) {
    base::Result<std::shared_ptr<pipe::Connection>> conn = work_.Pop(base::Context::Background());
    if (!conn) return;  // closed and drained
    handle(**conn);
    (*conn)->Close();
    conn->reset();
    slots_.TryPop();
  }
}

void Server::handle(pipe::Connection& conn) {
  conn.SetDeadline(std::chrono::steady_clock::now() + handler_deadline_);
  PipeStream stream(conn);
  base::Result<std::string> payload;
  {
    frameBuffer buffered(stream);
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
