/*
 * Starts and stops the control server. Start and StartRestricted both go through ServerStart::run,
 * which takes the process flag, the machine admission, the listener and the runtime in turn and
 * gives back what it holds when a step fails. Once serving, each connection gets a ControlSession
 * that works on the one shared Runtime. Shutdown closes runtime, pipe and admission in that order
 * and stops at the first error.
 */
#include "service/runtime/server.h"

#include <atomic>
#include <utility>

#include "base/scope_guard.h"
#include "base/secret.h"
#include "service/runtime/control.h"
#include "service/runtime/errors.h"

namespace quilo::runtime {
namespace {

// One server per process at a time.
std::atomic<uint32_t> g_start_flag{0};

// The one request of a control connection: decoded, run against the runtime, answered.
class ControlSession final : public localipc::Session {
 public:
  explicit ControlSession(Runtime& runtime) : runtime_(runtime) {}
  base::Result<std::string> Answer(std::string& payload) override {
    // The payload may hold a device token: wipe it as soon as it is decoded.
    base::Result<Request> request = DecodeRequest(payload);
    base::Wipe(payload);
    // A request that does not decode yields an error and no reply; a decoded one that is refused,
    // such as version 2, still gets a response.
    if (!request) return base::Fail(request.error());
    return EncodeResponse(Dispatch(runtime_, *request));
  }

 private:
  Runtime& runtime_;
};

}  // namespace

// The start routine shared by Start and StartRestricted.
struct ServerStart {
  static base::Result<RestrictedServer> run(std::string_view principal, std::string_view operation,
                                            ServerOptions options) {
    uint32_t expected = 0;
    // 0 becomes 1 in one atomic step, so of two concurrent starts one wins. The loser returns
    // before clear_flag exists and cannot reset the winner's flag.
    if (!g_start_flag.compare_exchange_strong(expected, 1)) return base::Fail(ErrBusy);
    base::ScopeGuard clear_flag([] { g_start_flag.store(0); });

    base::Result<std::shared_ptr<admission::MachineAdmission>> admission =
        admission::AcquireMachine(options.paths);
    if (!admission) {
      return base::Fail(base::Is(admission.error(), localipc::ErrEndpointAlreadyOwned)
                            ? ErrBusy
                            : ErrConnectionUnavailable);
    }
    base::ScopeGuard release_admission([admission = *admission] { admission->Close(); });

    base::Result<std::string> name = localipc::Endpoint("", principal);
    if (!name) return base::Fail(ErrConnectionUnavailable);
    base::Result<localipc::Listener> listener = localipc::Listen(options.paths, *name, principal);
    if (!listener) return base::Fail(ErrConnectionUnavailable);

    base::Result<std::unique_ptr<Runtime>> runtime = Runtime::New(std::move(options.runtime));
    if (!runtime) {
      // No guard covers the listener, so until it moves into the frame server a failure has to
      // close it by hand.
      listener->Close();
      return base::Fail(runtime.error());
    }
    base::Result<MaintenanceToken> token = reserve(**runtime, operation);
    if (!token) {
      (*runtime)->Close(base::Context::Background());
      listener->Close();
      return base::Fail(token.error());
    }

    std::unique_ptr<Server> server(new Server());
    server->runtime_ = std::move(*runtime);
    server->address_ = listener->Address();
    server->admission_ = *admission;
    Runtime* rt = server->runtime_.get();
    base::Result<std::unique_ptr<localipc::FrameServer>> frames = localipc::FrameServer::Start(
        std::make_unique<localipc::Listener>(std::move(*listener)),
        [rt](const pipe::Connection&) -> base::Result<std::unique_ptr<localipc::Session>> {
          return std::make_unique<ControlSession>(*rt);
        },
        {.frame_cap = controlproto::kFrameCap,
         .exchange_deadline = options.handler_deadline,
         .several_exchanges = false,
         // A listener that fails by itself ends the service's run: the runtime closes first.
         .accepting_ended = [rt] { rt->Close(base::Context::Background()); }});
    if (!frames) {
      server->runtime_->Close(base::Context::Background());
      return base::Fail(ErrConnectionUnavailable);
    }
    server->frames_ = std::move(*frames);
    // Set after the last failure point: when the frame server fails to start, ~Server runs before
    // the guards and must leave the flag to clear_flag, or that later store could wipe a flag
    // another start has just taken.
    server->owns_start_flag_ = true;
    clear_flag.Dismiss();
    release_admission.Dismiss();
    return RestrictedServer{std::move(server), *token};
  }

  // Reserves the new runtime for the operation when one is named; the zero token when none is.
  static base::Result<MaintenanceToken> reserve(Runtime& runtime, std::string_view operation) {
    if (operation.empty()) return MaintenanceToken{};
    return runtime.ReserveMaintenance(runtime.Snapshot().epoch, operation);
  }
};

base::Result<std::unique_ptr<Server>> Start(std::string_view principal_sid, ServerOptions options) {
  base::Result<RestrictedServer> r = ServerStart::run(principal_sid, "", std::move(options));
  if (!r) return base::Fail(r.error());
  return std::move(r->server);
}

base::Result<RestrictedServer> StartRestricted(std::string_view principal_sid,
                                               std::string_view operation_id,
                                               ServerOptions options) {
  // run treats an empty operation as no reservation, so letting one through would return an
  // unrestricted server with a zero token.
  if (operation_id.empty()) return base::Fail(ErrCommandRejected);
  return ServerStart::run(principal_sid, operation_id, std::move(options));
}

// Sessions hold a reference to runtime_, so the handlers must finish before the members are
// destroyed.
Server::~Server() {
  frames_.reset();  // closes the listener and waits for the accept loop and every handler
  releaseAdmission();
}

base::Error Server::releaseAdmission() {
  // Runs once: if another server took the flag after this one's Shutdown, destroying this one does
  // not clear it. Later calls return the stored result.
  std::call_once(admission_once_, [this] {
    if (admission_) release_error_ = admission_->Close();
    // A failed release keeps the flag set, so further starts in this process get ErrBusy.
    if (owns_start_flag_ && !release_error_) g_start_flag.store(0);
  });
  return release_error_;
}

base::Error Server::Shutdown(const base::Context& ctx) {
  if (base::Error err = runtime_->Close(ctx)) return err;
  frames_->Close();
  // If ctx ends here the admission stays held, since handlers may still be running; a later call
  // waits again.
  if (base::Error err = frames_->Done().Wait(ctx)) return err;
  return releaseAdmission();
}

}  // namespace quilo::runtime
