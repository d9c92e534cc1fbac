#include "service/updater/coordinator.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <utility>

#include "base/ids.h"
#include "base/task_group.h"
#include "core/windowsinstall/gates.h"
#include "core/windowsinstall/images.h"

namespace quilo::updater {

namespace wi = windowsinstall;

namespace {

constexpr std::chrono::seconds kFirstCheck{120};
constexpr std::chrono::milliseconds kApplyTick{500};
constexpr std::chrono::seconds kFirstBackoff{60};
constexpr std::chrono::seconds kMaxBackoff{3600};
constexpr std::chrono::seconds kPeriod{21600};
constexpr std::chrono::seconds kMaxSpread{2160};

// The time to the next check: after failures 60 s doubling up to an hour, after a success six
// hours give or take the spread (clamped, whatever the jitter function returns).
class Schedule {
 public:
  explicit Schedule(std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter)
      : jitter_(std::move(jitter)) {}

  std::chrono::nanoseconds next(bool failed) {
    if (failed) {
      backoff_ = backoff_ == std::chrono::nanoseconds::zero()
                     ? std::chrono::nanoseconds(kFirstBackoff)
                     : std::min<std::chrono::nanoseconds>(backoff_ * 2, kMaxBackoff);
      return backoff_;
    }
    backoff_ = std::chrono::nanoseconds::zero();
    const std::chrono::nanoseconds spread =
        jitter_ ? std::clamp<std::chrono::nanoseconds>(jitter_(kMaxSpread), -kMaxSpread, kMaxSpread)
                : std::chrono::nanoseconds::zero();
    return kPeriod + spread;
  }

 private:
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> jitter_;
  std::chrono::nanoseconds backoff_{0};
};

// The production gate probe: the maintenance gate taken exclusively and given back at once.
base::Result<std::function<void()>> acquireGate(const base::Context& ctx, const wi::Layout& layout,
                                                std::string_view operation) {
  base::Result<wi::GateHandle> held = wi::AcquireMaintenance(ctx, layout, operation);
  if (!held) return base::Fail(held.error());
  auto handle = std::make_shared<wi::GateHandle>(std::move(*held));
  return std::function<void()>([handle] { (void)handle->Close(); });
}

}  // namespace

// Run's events in the order they came. A "check now" request is dropped while one is already
// waiting, as a channel of one place would drop it.
struct Coordinator::Loop {
  enum class Event { kApplyTimer, kCheckTimer, kWake, kCheckResult };
  struct Item {
    Event event;
    base::Error result;  // of kCheckResult
  };

  void Post(Event event, base::Error result = {}) {
    {
      std::lock_guard lock(mu);
      items.push_back({event, std::move(result)});
    }
    cv.notify_all();
  }
  void Wake() {
    {
      std::lock_guard lock(mu);
      if (wake_pending) return;
      wake_pending = true;
      items.push_back({Event::kWake, {}});
    }
    cv.notify_all();
  }
  // The next event, or none once ctx has ended.
  std::optional<Item> Take(const base::Context& ctx) {
    std::unique_lock lock(mu);
    cv.wait(lock, ctx.StopToken(), [&] { return !items.empty(); });
    if (ctx.Done()) return std::nullopt;
    Item item = std::move(items.front());
    items.pop_front();
    if (item.event == Event::kWake) wake_pending = false;
    return item;
  }

  std::mutex mu;  // guards items and wake_pending; taken by timer functions, never held long
  std::condition_variable_any cv;
  std::deque<Item> items;
  bool wake_pending = false;
};

base::Result<std::unique_ptr<Coordinator>> Coordinator::New(Options o) {
  if (o.layout.Validate() || !o.vpn_snapshot || !o.reserve || !o.release || !o.spawn) {
    return base::Fail(wi::ErrInstallationLayout);
  }
  // The initial operation names folders and records of the install.
  if (!o.initial_operation.empty() && !base::IsFileSafeId(o.initial_operation)) {
    return base::Fail(wi::ErrInstallationLayout);
  }
  if (o.info.version.empty() || o.owner_sid.empty()) {
    base::Result<wi::Installation> inst = wi::ReadInstallation(o.layout);
    if (!inst) return base::Fail(inst.error());
    if (o.info.version.empty()) o.info = inst->info;
    if (o.owner_sid.empty()) o.owner_sid = inst->owner_sid;
  }
  if (!o.ui) o.ui = std::make_shared<management::UIRegistry>();
  if (!o.any_ui) o.any_ui = [ui = o.ui] { return ui->AnyLive(); };
  if (!o.now) o.now = [] { return base::RealClock().Now(); };
  if (!o.after) {
    o.after = [](std::chrono::nanoseconds d, std::move_only_function<void()> fn) {
      return base::RealClock().AfterFunc(d, std::move(fn));
    };
  }
  if (!o.verify_file) o.verify_file = wi::VerifyExecutable;
  if (!o.gate) o.gate = acquireGate;
  if (!o.client) o.client = update::HTTPClient(o.policy);
  std::unique_ptr<Coordinator> c(new Coordinator(std::move(o)));
  if (c->options_.initial_operation.empty() && !wi::HasPendingJournal(c->options_.layout)) {
    c->restoreReady();
  }
  return c;
}

Coordinator::Coordinator(Options options)
    : options_(std::move(options)), loop_(std::make_shared<Loop>()) {
  snapshot_.state = UpdateState::kUpToDate;
  snapshot_.installed_version = options_.info.version;
  if (!options_.initial_operation.empty()) {
    op_ = options_.initial_operation;
    token_ = options_.initial_token;
    reserved_ = true;
    snapshot_.state = UpdateState::kApplying;
  }
}

Coordinator::~Coordinator() = default;

base::Error Coordinator::Run(const base::Context& ctx) {
  using Event = Loop::Event;
  const std::shared_ptr<Loop> loop = loop_;
  const auto arm = [&](std::chrono::nanoseconds d, Event event) {
    return options_.after(d, [loop, event] { loop->Post(event); });
  };
  Schedule schedule(options_.jitter);
  base::Timer check_timer = arm(kFirstCheck, Event::kCheckTimer);
  base::Timer apply_timer = arm(kApplyTick, Event::kApplyTimer);
  bool running = false;
  {
    base::TaskGroup checks;  // waited for when the block ends: a running check finishes first
    while (std::optional<Loop::Item> item = loop->Take(ctx)) {
      switch (item->event) {
        case Event::kApplyTimer:
          tryApply(ctx);
          apply_timer = arm(kApplyTick, Event::kApplyTimer);
          break;
        case Event::kCheckResult:
          running = false;
          // The next check is measured from the end of this one.
          check_timer.Stop();
          check_timer = arm(schedule.next(static_cast<bool>(item->result)), Event::kCheckTimer);
          break;
        case Event::kWake:
        case Event::kCheckTimer:
          // Either is dropped while a check runs.
          if (!running) {
            running = checks.Go([this, ctx, loop] { loop->Post(Event::kCheckResult, check(ctx)); });
          }
          break;
      }
    }
    check_timer.Stop();
    apply_timer.Stop();
  }
  return {};
}

void Coordinator::wakeRun() { loop_->Wake(); }

updater::Snapshot Coordinator::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

std::string Coordinator::OperationMode(std::string_view operation) const {
  std::lock_guard lock(mu_);
  if (operation.empty() || operation != op_) return {};
  return std::string(json::EnumName(mode_));
}

}  // namespace quilo::updater
