#include "core/windowsinstall/gates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <variant>

#include "base/fake_clock.h"
#include "base/files.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/system.h"
#include "core/windowsinstall/testing/fixture.h"
#include "platform/fileinfo/fileinfo.h"
#include "platform/identity/identity.h"
#include "testing/netns/child.h"

namespace quilo::windowsinstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kOp = "0123456789abcdef0123456789abcdef";

// What a call leaves held (nothing for the retirement wait); released when it goes away.
using Hold = std::variant<std::monostate, GateHandle, MaintenanceAdmission>;
// What a process does with the gates, as one call.
using GateCall =
    std::function<base::Result<Hold>(const base::Context&, const Layout&, base::Clock&)>;

template <typename T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

template <typename T>
base::Result<Hold> hold(base::Result<T> r) {
  if (!r) return base::Fail(r.error());
  return Hold(std::move(*r));
}

const GateCall kUI = [](const base::Context& ctx, const Layout& l, base::Clock& c) {
  return hold(AcquireUI(ctx, l, c));
};
const GateCall kUIAdmission = [](const base::Context& ctx, const Layout& l, base::Clock& c) {
  return hold(AcquireUIAdmission(ctx, l, c));
};
const GateCall kMaintenance = [](const base::Context& ctx, const Layout& l, base::Clock& c) {
  return hold(AcquireMaintenance(ctx, l, kOp, c));
};
const GateCall kAdmission = [](const base::Context& ctx, const Layout& l, base::Clock& c) {
  return hold(AcquireMaintenanceAdmission(ctx, l, kOp, c));
};
const GateCall kRetired = [](const base::Context& ctx, const Layout& l,
                             base::Clock& c) -> base::Result<Hold> {
  if (base::Error err = WaitUIRetired(ctx, l, c)) return base::Fail(err);
  return Hold();
};

class GatesTest : public testing::InstallFixtureTest {
 protected:
  void SetUp() override {
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "the lock files are made by root";
    InstallFixtureTest::SetUp();
    ASSERT_FALSE(EnsureLayout(layout(), *identity::SidForUid(4242)));
  }

  // Another process that makes the call and keeps what it holds until it is killed.
  base::Result<netns::Child> holder(const GateCall& call) {
    const Layout l = layout();
    return netns::Child::Start([&call, l] {
      base::Result<Hold> held = call(base::Context::Background(), l, base::RealClock());
      if (!held) return false;
      new Hold(std::move(*held));  // kept: the child never ends by itself
      return true;
    });
  }

  // Runs the call on another thread with the fake clock; what it holds is released on return.
  std::future<base::Error> start(const GateCall& call, const base::Context& ctx) {
    return std::async(std::launch::async,
                      [this, call, ctx] { return errOf(call(ctx, layout(), clock_)); });
  }

  // The call waits out an excluded open: it has armed its 25 ms retry and not returned.
  void expectWaiting(std::future<base::Error>& f) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  }

  // Whether a plain exclusive open of the file succeeds now (never waits).
  static bool free(const std::string& path) {
    return fileinfo::OpenHeld(path, true, true).has_value();
  }

  base::FakeClock clock_;
};

TEST_F(GatesTest, HoldsOfOtherProcessesExcludeOrGoTogetherAsTheirKindsSay) {
  struct Case {
    const char* what;
    const GateCall& held;  // by another process
    const GateCall& call;  // by this one
    bool waits;
  };
  const Case cases[] = {
      {"two UIs", kUI, kUI, false},
      {"maintenance after a UI", kUI, kMaintenance, true},
      {"the retirement wait after a UI", kUI, kRetired, true},
      {"two starting programs", kUIAdmission, kUIAdmission, false},
      {"admission after a starting program", kUIAdmission, kAdmission, true},
      {"a starting program after admission", kAdmission, kUIAdmission, true},
      {"two admissions", kAdmission, kAdmission, true},
      {"a UI after maintenance", kMaintenance, kUI, true},
      {"two transactions", kMaintenance, kMaintenance, true},
      {"a starting program beside the maintenance gate", kMaintenance, kUIAdmission, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto other = holder(c.held);
    ASSERT_TRUE(other.has_value());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::future<base::Error> done = start(c.call, ctx);
    if (!c.waits) {
      // Safety net only: a call that goes together returns without waiting.
      if (done.wait_for(60s) != std::future_status::ready) cancel();
      EXPECT_FALSE(done.get());
      EXPECT_EQ(clock_.Waiters(), 0u);
      continue;
    }
    expectWaiting(done);
    clock_.Advance(kGateRetry);  // tried again, still excluded
    expectWaiting(done);
    other->Kill();  // the holder's end releases its hold
    clock_.Advance(kGateRetry);
    EXPECT_FALSE(done.get());
  }
}

TEST_F(GatesTest, MaintenanceAndTheRetirementWaitWaitForTheLastOfSeveralUIs) {
  for (const GateCall* call : {&kMaintenance, &kRetired}) {
    auto first = holder(kUI);
    auto second = holder(kUI);
    ASSERT_TRUE(first.has_value() && second.has_value());
    std::future<base::Error> done = start(*call, base::Context::Background());
    expectWaiting(done);
    first->Kill();
    clock_.Advance(kGateRetry);
    expectWaiting(done);
    second->Kill();
    clock_.Advance(kGateRetry);
    EXPECT_FALSE(done.get());
  }
  // With no UI at all the wait ends at once, and it holds nothing afterwards.
  EXPECT_FALSE(WaitUIRetired(base::Context::Background(), layout(), clock_));
  EXPECT_TRUE(free(layout().gate));
}

TEST_F(GatesTest, AWaitEndsWithItsContext) {
  auto transaction = holder(kAdmission);
  ASSERT_TRUE(transaction.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::future<base::Error> done = start(kUIAdmission, ctx);
  expectWaiting(done);
  cancel();
  EXPECT_EQ(done.get(), base::ErrCanceled);

  auto [timed, stop] = base::WithTimeout(base::Context::Background(), clock_, 60ms);
  done = start(kUIAdmission, timed);
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));  // the deadline and the retry
  clock_.Advance(60ms);
  EXPECT_EQ(done.get(), base::ErrDeadlineExceeded);
  stop();
}

TEST_F(GatesTest, AUIThatWaitedForATransactionSeesItsJournal) {
  auto transaction = holder(kMaintenance);
  ASSERT_TRUE(transaction.has_value());
  std::future<base::Error> done = start(kUI, base::Context::Background());
  expectWaiting(done);
  // The transaction writes its journal before it lets go.
  ASSERT_FALSE(base::AtomicWrite(layout().journal, "{}", 0644));
  transaction->Kill();
  clock_.Advance(kGateRetry);
  EXPECT_EQ(done.get(), ErrInstallationRecoveryRequired);
  EXPECT_TRUE(free(layout().gate));  // the hold it took was released again
  // And with the journal already there it does not even open the gate.
  EXPECT_EQ(errOf(AcquireUI(base::Context::Background(), layout(), clock_)),
            ErrInstallationRecoveryRequired);
}

TEST_F(GatesTest, RefusesBadInputAtOnce) {
  const base::Context bg;
  for (std::string_view id : {"", ".", "..", "a/b", "a b", "a\\b"}) {
    EXPECT_EQ(errOf(AcquireMaintenance(bg, layout(), id, clock_)), ErrInstallationLayout) << id;
    EXPECT_EQ(errOf(AcquireMaintenanceAdmission(bg, layout(), id, clock_)), ErrInstallationLayout)
        << id;
  }
  EXPECT_EQ(errOf(AcquireMaintenance(bg, layout(), std::string(81, 'a'), clock_)),
            ErrInstallationLayout);
  EXPECT_TRUE(AcquireMaintenance(bg, layout(), std::string(80, 'a'), clock_).has_value());

  Layout renamed = layout();
  renamed.gate = renamed.data + "/other.lock";
  EXPECT_EQ(errOf(AcquireUI(bg, renamed, clock_)), ErrInstallationLayout);

  // An ended context is returned before any open, even of a missing file.
  auto [ended, cancel] = base::WithCancel(bg);
  cancel();
  ASSERT_TRUE(fs::remove(layout().gate));
  EXPECT_EQ(errOf(AcquireUI(ended, layout(), clock_)), base::ErrCanceled);
  // A missing lock file is the system's "not found" at once, without a wait.
  EXPECT_TRUE(base::IsNotExist(errOf(AcquireUI(bg, layout(), clock_))));
  EXPECT_TRUE(base::IsNotExist(WaitUIRetired(bg, layout(), clock_)));
  // A link in its place, or a folder, is not a lock file.
  ASSERT_NO_THROW(fs::create_symlink(layout().admission, layout().gate));
  EXPECT_EQ(errOf(AcquireMaintenance(bg, layout(), kOp, clock_)), ErrInstallationLayout);
  ASSERT_TRUE(fs::remove(layout().gate));
  ASSERT_TRUE(fs::create_directory(layout().gate));
  EXPECT_EQ(errOf(AcquireUI(bg, layout(), clock_)), ErrInstallationLayout);
  EXPECT_EQ(clock_.Waiters(), 0u);
}

TEST_F(GatesTest, AnAdmissionOwnsItsLayoutAndOperationUntilClosed) {
  auto admission = AcquireMaintenanceAdmission(base::Context::Background(), layout(), kOp, clock_);
  ASSERT_TRUE(admission.has_value()) << admission.error().Text();
  EXPECT_TRUE(admission->Owns(layout(), kOp));
  EXPECT_FALSE(admission->Owns(layout(), "another-operation"));
  Layout other = layout();
  other.staging += "x";
  EXPECT_FALSE(admission->Owns(other, kOp));
  // Within this process too, a second open is excluded while the admission holds.
  EXPECT_FALSE(free(layout().admission));

  MaintenanceAdmission moved = std::move(*admission);
  EXPECT_TRUE(moved.Owns(layout(), kOp));
  EXPECT_FALSE(admission->Owns(layout(), kOp));
  EXPECT_FALSE(moved.Close());
  EXPECT_FALSE(moved.Owns(layout(), kOp));
  EXPECT_FALSE(moved.Close());  // a second close does nothing
  EXPECT_TRUE(free(layout().admission));
  EXPECT_FALSE(MaintenanceAdmission().Owns(layout(), kOp));

  auto gate = AcquireMaintenance(base::Context::Background(), layout(), kOp, clock_);
  ASSERT_TRUE(gate.has_value());
  EXPECT_TRUE(gate->Held());
  EXPECT_FALSE(gate->Close());
  EXPECT_FALSE(gate->Held());
  EXPECT_FALSE(gate->Close());
  EXPECT_TRUE(free(layout().gate));
}

}  // namespace
}  // namespace quilo::windowsinstall
