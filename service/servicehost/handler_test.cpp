#include "service/servicehost/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "service/servicehost/jitter.h"
#include "service/servicehost/testing/fake_channel.h"

namespace quilo::servicehost {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;

// A host whose shutdown attempts the test answers one by one.
class FakeHost : public ManagedService {
 public:
  FakeHost(std::atomic<int>& attempts, base::Queue<base::Error>& answers)
      : attempts_(attempts), answers_(answers) {}
  const base::Event& Done() const override { return done_; }
  base::Error Shutdown(const base::Context&) override {
    ++attempts_;
    attempts_.notify_all();
    base::Result<base::Error> r = answers_.Pop(base::Context::Background());
    return r ? *r : base::Error::New("no answer");
  }

  base::Event done_;

 private:
  std::atomic<int>& attempts_;
  base::Queue<base::Error>& answers_;
};

// Waits until the host has seen at least n shutdown attempts (they run on the handler's own
// thread, so a report may reach the test before the attempt has begun).
void WaitForAttempts(std::atomic<int>& attempts, int n) {
  for (int seen = attempts.load(); seen < n; seen = attempts.load()) attempts.wait(seen);
}

struct HandlerRun {
  FakeChannel channel;
  std::atomic<int> attempts{0};
  base::Queue<base::Error> answers;
  FakeHost* host = nullptr;  // while Execute runs
  uint32_t exit_code = 99;
  std::jthread thread;

  explicit HandlerRun(PermanentFailure permanent = {}, bool fail_start = false) {
    thread = std::jthread([this, permanent, fail_start] {
      exit_code = Execute(
          channel, "S-1-5-21-1-2-3-1000",
          [this, fail_start](std::string_view) -> base::Result<std::unique_ptr<ManagedService>> {
            if (fail_start) return base::Fail(base::Error::New("start failed"));
            auto h = std::make_unique<FakeHost>(attempts, answers);
            host = h.get();
            return std::unique_ptr<ManagedService>(std::move(h));
          },
          permanent);
    });
  }
};

const base::Error kTransient = base::Error::New("runtime busy");
const base::Error kPermanent = base::Error::New("cleanup not proven");

TEST(HandlerTest, StartsRunsAndStopsInOrder) {
  HandlerRun run;
  auto reports = run.channel.WaitFor(2);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0],
            (scm::StatusReport{
                .current_state = scm::kStartPending, .check_point = 1, .wait_hint_ms = 10000}));
  EXPECT_EQ(reports[1].current_state, scm::kRunning);
  EXPECT_EQ(reports[1].controls_accepted, scm::kAcceptStop | scm::kAcceptShutdown);

  run.channel.Send(scm::kControlInterrogate);
  reports = run.channel.WaitFor(3);
  EXPECT_EQ(reports[2], reports[1]);

  run.channel.Send(scm::kControlStop);
  reports = run.channel.WaitFor(4);
  EXPECT_EQ(reports[3],
            (scm::StatusReport{
                .current_state = scm::kStopPending, .check_point = 1, .wait_hint_ms = 10000}));
  // A second Stop while the attempt runs sends nothing and starts nothing: the interrogation
  // behind them (controls are taken in order) is answered with the same stop pending report.
  run.channel.Send(scm::kControlStop);
  run.channel.Send(scm::kControlShutdown);
  run.channel.Send(scm::kControlInterrogate);
  reports = run.channel.WaitFor(5);
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[4], reports[3]);
  WaitForAttempts(run.attempts, 1);
  EXPECT_EQ(run.attempts.load(), 1);

  // A failed attempt reports nothing and waits for the next Stop, which reports stop pending
  // again and retries. The failure reaches the handler from the attempt's thread: a Stop taken
  // before it is one more Stop during the attempt, ignored, so Stop is sent until one is taken.
  ASSERT_FALSE(run.answers.Push(kTransient));
  const auto until = std::chrono::steady_clock::now() + 30s;
  do {
    run.channel.Send(scm::kControlStop);
    reports = run.channel.WaitFor(6, 20ms);
  } while (reports.size() < 6 && std::chrono::steady_clock::now() < until);
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[5], reports[3]);
  ASSERT_FALSE(run.answers.Push(base::Error{}));
  run.thread.join();
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.attempts.load(), 2);
  EXPECT_EQ(run.channel.LastReport(), (scm::StatusReport{.current_state = scm::kStopped}));
}

TEST(HandlerTest, AHostThatStopsByItselfStopsTheService) {
  HandlerRun run;
  run.channel.WaitFor(2);
  run.host->done_.Set();
  run.channel.WaitFor(3);
  ASSERT_FALSE(run.answers.Push(base::Error{}));
  run.thread.join();
  EXPECT_THAT(run.channel.States(), ::testing::ElementsAre(scm::kStartPending, scm::kRunning,
                                                           scm::kStopPending, scm::kStopped));
}

TEST(HandlerTest, AClosedRequestStreamStopsTheService) {
  HandlerRun run;
  run.channel.WaitFor(2);
  run.channel.requests_.Close();
  run.channel.WaitFor(3);
  ASSERT_FALSE(run.answers.Push(base::Error{}));
  run.thread.join();
  EXPECT_EQ(run.exit_code, 0u);
}

TEST(HandlerTest, AFailedStartStopsWithCodeOne) {
  HandlerRun run({}, true);
  run.thread.join();
  EXPECT_EQ(run.exit_code, kExitStartFailed);
  EXPECT_THAT(run.channel.States(), ::testing::ElementsAre(scm::kStartPending, scm::kStopped));
  const scm::StatusReport last = run.channel.LastReport();
  EXPECT_EQ(last.win32_exit_code, scm::kErrorServiceSpecific);
  EXPECT_EQ(last.service_exit_code, 1u);
}

TEST(HandlerTest, APermanentCleanupFailureStillEndsTheStop) {
  HandlerRun run([](const base::Error& e) { return e == kPermanent; });
  run.channel.WaitFor(2);
  run.channel.Send(scm::kControlStop);
  run.channel.WaitFor(3);
  ASSERT_FALSE(run.answers.Push(kPermanent));
  run.thread.join();
  EXPECT_EQ(run.exit_code, kExitCleanupNotProven);
  EXPECT_EQ(run.channel.LastReport().current_state, scm::kStopped);
  EXPECT_EQ(run.channel.LastReport().service_exit_code, kExitCleanupNotProven);
}

TEST(JitterTest, StaysInRangeAndNeverOverflows) {
  // No spread for a zero or negative duration.
  using Ns = std::chrono::nanoseconds;
  for (Ns d : {Ns(0), Ns(-1), Ns(-5s), Ns::min()}) EXPECT_EQ(Jitter(d), 0ns);
  // Within [-d, +d], up to the largest duration (where 2d + 1 only just fits 64 bits).
  for (Ns d : {Ns(1), Ns(3), Ns(10s), Ns::max()}) {
    for (int i = 0; i < 100; ++i) {
      const auto j = Jitter(d);
      EXPECT_GE(j, -d);
      EXPECT_LE(j, d);
    }
  }
  // Every offset of a small range comes up: the spread is not one-sided.
  std::set<int64_t> seen;
  for (int i = 0; i < 300; ++i) seen.insert(Jitter(1ns).count());
  EXPECT_EQ(seen, (std::set<int64_t>{-1, 0, 1}));
}

}  // namespace
}  // namespace quilo::servicehost
