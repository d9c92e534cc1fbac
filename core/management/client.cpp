#include "core/management/client.h"

#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "core/localipc/localipc.h"
#include "core/management/server.h"
#include "core/update/status.h"
#include "platform/pipe/stream.h"
#include "platform/scm/client.h"
#include "platform/scm/scm.h"

namespace quilo::management {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

bool knownCode(std::string_view c) {
  return c == kOK || c == kBusy || c == kStale || c == "unavailable" || c == kRequestRejected ||
         c == kIdentityRejected || c == kRecoveryRequired;
}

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

base::Error transportFailure(const base::Context& ctx, SteadyTime call_deadline,
                             std::string_view step) {
  std::string code;
  const base::Error err = ctx.Err();
  const std::optional<SteadyTime> ctx_deadline = contextDeadline(ctx);
  const SteadyTime now = std::chrono::steady_clock::now();
  if (err == base::ErrCanceled) {
    code = "context_canceled";
  } else if (err == base::ErrDeadlineExceeded || (ctx_deadline && now >= *ctx_deadline)) {
    // The context's own deadline may pass a moment before the context reports it ended.
    code = "context_deadline";
  } else if (now >= call_deadline) {
    code = std::string(step) + "_deadline";
  } else {
    code = std::string(step);
  }
  return CallFailed(std::move(code), ErrUnavailable);
}

namespace {

// The "update" of an "ok" reply: the update status record, read strictly and one a client may show.
bool validUpdateRecord(const json::Value& value) {
  if (!value.is_object()) return false;
  json::Value copy = value;
  update::Snapshot record;
  return !json::Codec<update::Snapshot>::Read(copy, record, json::Mode::kStrict) &&
         !update::Validate(record);
}

}  // namespace

base::Result<Response> DecodeResponse(std::string_view payload) {
  if (!exact(payload, {"version", "code", "epoch", "operation_id", "lease_id", "update", "info"})) {
    return base::Fail(ErrRequest);
  }
  auto r = json::DecodeStrict<Response>(payload, kMaxFrame);
  if (!r || r->version != 1 || !knownCode(r->code)) return base::Fail(ErrRequest);
  if (r->code == kOK) {
    if (!base::IsLowerHex(r->epoch, 32) || releaseinfo::Validate(r->info) ||
        !validUpdateRecord(r->update)) {
      return base::Fail(ErrRequest);
    }
  }
  for (const std::string* id : {&r->operation_id, &r->lease_id}) {
    if (!id->empty() && !base::IsFileSafeId(*id)) return base::Fail(ErrRequest);
  }
  return r;
}

base::Result<Response> Client::Call(const base::Context& ctx, const Request& request) {
  std::lock_guard lock(*mu_);
  auto payload = json::Encode(request);
  if (!payload) return base::Fail(payload.error());
  // The server's own rules, so a request it would refuse is never sent.
  if (auto checked = DecodeRequest(*payload); !checked) return base::Fail(checked.error());

  SteadyTime deadline = std::chrono::steady_clock::now() + call_limit_;
  if (auto d = contextDeadline(ctx); d && *d < deadline) deadline = *d;
  if (!conn_->valid()) return base::Fail(CallFailed("deadline", ErrUnavailable));
  conn_->SetDeadline(deadline);

  // A context that ends breaks a blocked write or read at once.
  pipe::Connection* conn = conn_.get();
  base::AfterHook watch = base::AfterFunc(ctx, [conn] { conn->Close(); });
  struct StopWatch {
    base::AfterHook& hook;
    ~StopWatch() { hook.StopAndWait(); }
  } stop{watch};

  pipe::ConnectionStream stream(*conn);
  if (WriteFrame(stream, *payload)) return base::Fail(transportFailure(ctx, deadline, "write"));
  auto reply = ReadFrame(stream);
  if (!reply) return base::Fail(transportFailure(ctx, deadline, "read"));
  auto response = DecodeResponse(*reply);
  if (!response) return base::Fail(CallFailed("response_invalid", response.error()));
  return response;
}

base::Error Client::Close() {
  if (conn_) conn_->Close();
  return {};
}

}  // namespace quilo::management
