#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/fake_clock.h"

namespace quilo::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, WaitJoinsEveryTasksErrors) {
  const Error first = Error::New("first failed");
  const Error second = Error::New("second failed");
  TaskGroup group;
  std::atomic<int> done{0};
  ASSERT_TRUE(group.Go([&] { ++done; }));
  ASSERT_TRUE(group.Go([&]() -> Error {
    ++done;
    return {};
  }));
  ASSERT_TRUE(group.Go([&] {
    ++done;
    return first;
  }));
  ASSERT_TRUE(group.Go([&] {
    ++done;
    return second;
  }));

  const Error err = group.Wait();
  EXPECT_EQ(done.load(), 4);
  EXPECT_TRUE(Is(err, first));
  EXPECT_TRUE(Is(err, second));
  EXPECT_EQ(err.Causes().size(), 2u);
  // Asking again gives the same errors; a new task adds to them.
  EXPECT_TRUE(Is(group.Wait(), first));
  ASSERT_TRUE(group.Go([] { return Error::New("third"); }));
  EXPECT_EQ(group.Wait().Causes().size(), 3u);
}

TEST(TaskGroupTest, ExceptionsAreContained) {
  TaskGroup group;
  group.Go([] { throw std::runtime_error("disk on fire"); });
  group.Go([]() -> Error { throw 42; });
  const Error err = group.Wait();
  ASSERT_EQ(err.Causes().size(), 2u);
  for (const Error& e : err.Causes()) EXPECT_TRUE(Is(e, ErrTaskPanicked));
  EXPECT_NE(err.Text().find("task ended abnormally: disk on fire"), std::string::npos);
}

TEST(TaskGroupTest, CloseStopsAdmissionButWaitsForRunningTasks) {
  TaskGroup group;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> nested_ran{false};
  std::latch nested_started(1);
  ASSERT_TRUE(group.Go([&] {
    // A task may start more tasks while the group is open; they are waited for too.
    EXPECT_TRUE(group.Go([&] {
      released.wait();
      nested_ran = true;
    }));
    nested_started.count_down();
  }));
  nested_started.wait();

  group.Close();
  EXPECT_TRUE(group.Closed());
  bool ran = false;
  EXPECT_FALSE(group.Go([&] { ran = true; }));

  auto waited = std::async(std::launch::async, [&] { return group.Wait(); });
  EXPECT_EQ(waited.wait_for(5ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(waited.get().ok());
  EXPECT_TRUE(nested_ran);
  EXPECT_FALSE(ran);
}

TEST(TaskGroupTest, DestructorWaitsAndTasksOwnTheirCaptures) {
  auto owned = std::make_unique<int>(5);
  std::atomic<int> seen{0};
  auto watch = std::make_shared<int>(0);
  {
    TaskGroup group;
    group.Go([&seen, p = std::move(owned), w = watch] { seen = *p; });  // move-only capture
    for (int i = 0; i < 200; ++i) group.Go([&seen] { seen.fetch_add(0); });
  }
  EXPECT_EQ(seen.load(), 5);
  EXPECT_EQ(watch.use_count(), 1);  // the task's captures are gone once it is waited for
}

// Wait with a context: the context's end ends the wait while a task still runs (that task goes
// on and a later Wait sees it end); a group whose tasks all end gives their errors.
TEST(TaskGroupTest, WaitWithAContextEndsWithTheContext) {
  const Error failed = Error::New("task failed");
  TaskGroup group;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  ASSERT_TRUE(group.Go([&] { return failed; }));
  ASSERT_TRUE(group.Go([&] {
    released.wait();
    finished = true;
  }));

  // Already cancelled: returns at once.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(group.Wait(cancelled), ErrCanceled);
  EXPECT_FALSE(finished.load());

  // Cancelled while waiting, from another thread.
  auto [live, end_live] = WithCancel(Context::Background());
  auto waited = std::async(std::launch::async, [&, ctx = live] { return group.Wait(ctx); });
  end_live();
  EXPECT_EQ(waited.get(), ErrCanceled);

  // A deadline on a fake clock: the clock's advance ends the wait.
  FakeClock clock;
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), clock, std::chrono::hours(1));
  auto timed_wait = std::async(std::launch::async, [&, ctx = timed] { return group.Wait(ctx); });
  clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(timed_wait.get(), ErrDeadlineExceeded);
  EXPECT_FALSE(finished.load());

  // Every task ends while the context lives: the tasks' errors, as Wait gives them.
  release.set_value();
  auto [open, close_open] = WithCancel(Context::Background());
  const Error err = group.Wait(open);
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(Is(err, failed));
  EXPECT_EQ(err.Causes().size(), group.Wait().Causes().size());
  close_open();
  cancel_timed();
}

}  // namespace
}  // namespace quilo::base
