#include "core/management/client.h"

#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "core/localipc/localipc.h"
#include "core/management/server.h"
#include "platform/pipe/stream.h"
#include "platform/scm/client.h"
#include "platform/scm/scm.h"

namespace quilo::management {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The context's deadline on the steady clock the pipe's deadlines use.
std::optional<SteadyTime> contextDeadline(const base::Context& ctx) {
  std::optional<base::WallTime> d = ctx.Deadline();
  if (!d) return std::nullopt;
  const auto left = *d - base::RealClock().Now();
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

}  // namespace

base::Result<uint32_t> scmPID(const base::Context& ctx, std::string_view run_folder) {
  auto manager = scm::Manager::Connect(run_folder);
  if (!manager) return base::Fail(ErrIdentity);
  auto service = manager->Open(ctx, kServiceName);
  if (!service) return base::Fail(ErrIdentity);
  auto status = service->QueryStatus(ctx);
  if (!status || status->current_state != scm::kRunning || status->process_id == 0) {
    return base::Fail(ErrIdentity);
  }
  return status->process_id;
}

base::Result<Client> Dial(const base::Context& ctx, std::string_view owner_sid,
                          const DialOptions& options) {
  auto name = Endpoint(owner_sid);
  if (!name) return base::Fail(ErrIdentity);
  auto conn = pipe::Dial(ctx, options.paths, *name);
  if (!conn) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(ErrUnavailable);
  }
  // The server end must be the running service's own process, as pinned by the connection, so
  // a process that took over the name (or a reused id) is never spoken to.
  auto server = localipc::pipePID(*conn, true);
  auto service = options.service_pid ? options.service_pid(ctx) : scmPID(ctx, options.paths.run);
  if (!server || !service || *service == 0 || *server != *service) {
    conn->Close();
    return base::Fail(ErrIdentity);
  }
  return Client(std::move(*conn), options.call_limit);
}

base::Error transportFailure(const base::Context& ctx, SteadyTime call_deadline, CallFault step) {
  CallFault fault = step;
  const base::Error err = ctx.Err();
  const std::optional<SteadyTime> ctx_deadline = contextDeadline(ctx);
  const SteadyTime now = std::chrono::steady_clock::now();
  if (err == base::ErrCanceled) {
    fault = CallFault::kContextCanceled;
  } else if (err == base::ErrDeadlineExceeded || (ctx_deadline && now >= *ctx_deadline)) {
    // The context's own deadline may pass a moment before the context reports it ended.
    fault = CallFault::kContextDeadline;
  } else if (now >= call_deadline) {
    fault = step == CallFault::kRead ? CallFault::kReadDeadline : CallFault::kWriteDeadline;
  }
  return CallFailed(fault, ErrUnavailable);
}

base::Result<Response> Client::Call(const base::Context& ctx, const Request& request) {
  std::lock_guard lock(*mu_);
  auto payload = EncodeRequest(request);
  if (!payload) return base::Fail(payload.error());
  // The server's own rules, so a request it would refuse is never sent.
  if (auto checked = DecodeRequest(*payload); !checked) return base::Fail(checked.error());

  SteadyTime deadline = std::chrono::steady_clock::now() + call_limit_;
  if (auto d = contextDeadline(ctx); d && *d < deadline) deadline = *d;
  if (!conn_->valid()) return base::Fail(CallFailed(CallFault::kDeadline, ErrUnavailable));
  conn_->SetDeadline(deadline);

  // A context that ends breaks a blocked write or read at once.
  pipe::Connection* conn = conn_.get();
  base::AfterHook watch = base::AfterFunc(ctx, [conn] { conn->Close(); });
  struct StopWatch {
    base::AfterHook& hook;
    ~StopWatch() { hook.StopAndWait(); }
  } stop{watch};

  pipe::ConnectionStream stream(*conn);
  if (WriteFrame(stream, *payload)) {
    return base::Fail(transportFailure(ctx, deadline, CallFault::kWrite));
  }
  auto reply = ReadFrame(stream);
  if (!reply) return base::Fail(transportFailure(ctx, deadline, CallFault::kRead));
  auto response = DecodeResponse(*reply);
  if (!response) return base::Fail(CallFailed(CallFault::kResponseInvalid, response.error()));
  return response;
}

base::Error Client::Close() {
  if (conn_) conn_->Close();
  return {};
}

}  // namespace quilo::management
