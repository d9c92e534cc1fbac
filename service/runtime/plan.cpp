/*
 * Labels preparation errors with the stage that failed, turns such errors into short failure
 * codes, and wraps a planner so that it waits for account data that is not ready yet. The label is
 * an error detail attached to the original error, so a caller can read the stage back and still
 * match the cause. The retry wrapper relies on that matching too: it looks for the account's
 * values inside whatever the planner returned.
 */
#include "service/runtime/plan.h"

#include <memory>

#include "base/context.h"
#include "core/account/errors.h"
#include "service/engine/document.h"

namespace quilo::runtime {
namespace {

// The text is the same for every stage; the stage itself is read through stage().
class PreparationStage final : public base::ErrorDetail {
 public:
  explicit PreparationStage(std::string stage) : stage_(std::move(stage)) {}
  const std::string& stage() const { return stage_; }
  std::string Text() const override { return "desktop preparation failed"; }

 private:
  std::string stage_;
};

}  // namespace

base::Error PreparationFailed(std::string_view stage, const base::Error& err) {
  return base::Derive(err, std::make_shared<const PreparationStage>(std::string(stage)));
}

std::optional<std::string> PreparationStageOf(const base::Error& err) {
  if (const auto* s = base::As<PreparationStage>(err)) return s->stage();
  return std::nullopt;
}

// For example, stage "plan" with ErrNoSupportedCandidate gives "plan_no_candidate", and
// "bootstrap" with an API error of status 503 gives "bootstrap_http_503". Named values are tried
// before the status, so an error matching both gets the named suffix.
std::string safeFailureCode(std::string_view stage, const base::Error& err) {
  std::string code(stage);
  // The first match wins: a fresh-bootstrap answer is also an invalid response.
  const struct {
    const base::Error& value;
    std::string_view suffix;
  } kSuffixes[] = {
      {account::ErrRecommendationsNeedBootstrap, "_catalog_changed"},
      {account::ErrNoSupportedCandidate, "_no_candidate"},
      {account::ErrInvalidResponse, "_invalid_response"},
      {account::ErrUnreachable, "_transport"},
      {account::ErrInvalidCredentials, "_credentials"},
  };
  for (const auto& s : kSuffixes) {
    if (base::Is(err, s.value)) return code + std::string(s.suffix);
  }
  if (const auto* api = base::As<account::APIError>(err)) {
    return code + "_http_" + std::to_string(api->status);
  }
  return code;
}

// The returned planner owns the wrapped one but keeps a reference to clock, which must outlive it.
Planner readyPlanner(Planner planner, std::chrono::nanoseconds pause, base::Clock& clock) {
  return [planner = std::move(planner), pause, &clock](
             const base::Context& ctx, const base::Secret& device_token,
             const autoconnect::Selection& selection, bool want_map_origin) -> base::Result<Plan> {
    std::optional<base::WallTime> window_end;
    int fresh_bootstrap = 0;
    bool want = want_map_origin;
    while (true) {
      base::Result<Plan> plan = base::Fail(base::Error());
      // The first call is bounded by the caller's context alone, since the window opens with the
      // first not-ready answer; later calls must also end with the window.
      if (window_end) {
        auto [bounded, cancel] = base::WithDeadline(ctx, clock, *window_end);
        plan = planner(bounded, device_token, selection, want);
        cancel();
      } else {
        plan = planner(ctx, device_token, selection, want);
      }
      if (plan || ctx.Done()) return plan;
      const base::Error& err = plan.error();
      if (base::Is(err, account::ErrRecommendationsNeedBootstrap)) {
        // The count is never reset, so the third such answer is returned even if 422 answers came
        // in between.
        if (fresh_bootstrap == kFreshBootstrapRetries) return plan;
        ++fresh_bootstrap;
      } else {
        const auto* api = base::As<account::APIError>(err);
        if (api == nullptr || api->status != 422) return plan;
      }
      const base::WallTime now = clock.Now();
      if (!window_end) window_end = now + kReadinessWindow;
      if (now >= *window_end) return plan;
      const std::chrono::nanoseconds left = *window_end - now;
      // The pause is cut to what is left of the window: with 2 s left, a 5 s pause lasts 2 s.
      if (base::Error stopped = clock.Sleep(ctx, std::min(left, pause))) {
        return base::Fail(stopped);
      }
      want = false;
    }
  };
}

}  // namespace quilo::runtime
