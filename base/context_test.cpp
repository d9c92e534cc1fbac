#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/fake_clock.h"

namespace quilo::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_TRUE(bg.Cause().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.StopToken().stop_possible());
  auto fd = bg.DoneFd();
  ASSERT_TRUE(fd.has_value());
  EXPECT_FALSE(readable(*fd));
  // A hook on it can never run; stopping it says so.
  AfterHook hook = AfterFunc(bg, [] { FAIL(); });
  EXPECT_TRUE(hook.Stop());
}

TEST(ContextTest, CancelEndsOnceWithCause) {
  const Error why = Error::New("user pressed stop");
  struct Case {
    const char* name;
    bool with_cause;
    Error want_cause;
  };
  for (const Case& c : {Case{"plain", false, ErrCanceled}, Case{"cause", true, why}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context());
    EXPECT_FALSE(ctx.Done());
    EXPECT_TRUE(ctx.Err().ok());
    if (c.with_cause) {
      cancel(why);
    } else {
      cancel();
    }
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err(), ErrCanceled);
    EXPECT_EQ(ctx.Cause(), c.want_cause);
    EXPECT_EQ(ctx.Err().Text(), "context canceled");
    // Later calls change nothing.
    cancel(Error::New("late"));
    EXPECT_EQ(ctx.Cause(), c.want_cause);
  }
  CancelFunc none;
  none();  // a default one does nothing
}

TEST(ContextTest, EndingPropagatesDownOnly) {
  const Error why = Error::New("service closing");
  auto [root, cancel_root] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(root);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_root(why);
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  EXPECT_EQ(sibling.Cause(), why);
  EXPECT_EQ(child.Cause(), ErrCanceled);  // ended before, by its own cancel

  // A child of an ended context is born ended, with the parent's error and cause.
  auto [late, cancel_late] = WithCancel(root);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Cause(), why);
}

TEST(ContextTest, DeadlineFollowsTheGivenClock) {
  FakeClock clock;
  const WallTime start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Context(), clock, 5s);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), start + 5s);

  clock.Advance(4s);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  cancel();  // after the end: no change
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(ContextTest, DeadlineCombinations) {
  FakeClock clock;
  const WallTime start = clock.Now();
  auto [parent, cancel_parent] = WithTimeout(Context(), clock, 5s);

  // A later deadline under an earlier one keeps the earlier, and needs no timer of its own.
  const size_t before = clock.Waiters();
  auto [later, cancel_later] = WithTimeout(parent, clock, 10s);
  EXPECT_EQ(clock.Waiters(), before);
  EXPECT_EQ(*later.Deadline(), start + 5s);

  // An earlier one wins and ends the child alone.
  auto [sooner, cancel_sooner] = WithDeadline(parent, clock, start + 2s);
  EXPECT_EQ(*sooner.Deadline(), start + 2s);
  clock.Advance(2s);
  EXPECT_EQ(sooner.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(parent.Done());

  clock.Advance(3s);
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded);

  // A deadline already past ends the context at once.
  auto [past, cancel_past] = WithDeadline(Context(), clock, clock.Now() - 1s);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
  auto [zero, cancel_zero] = WithTimeout(Context(), clock, 0s);
  EXPECT_EQ(zero.Err(), ErrDeadlineExceeded);
  auto [far_past, cancel_far_past] = WithDeadline(Context(), clock, WallTime::min());
  EXPECT_EQ(far_past.Err(), ErrDeadlineExceeded);

  // Cancelling releases the timer.
  auto [pending, cancel_pending] = WithTimeout(Context(), clock, 1h);
  EXPECT_EQ(clock.Waiters(), 1u);
  cancel_pending();
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_EQ(pending.Err(), ErrCanceled);
}

TEST(ContextTest, WaitStopTokenAndFdSeeTheEnd) {
  auto [ctx, cancel] = WithCancel(Context());
  auto fd = ctx.DoneFd();
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(ctx.DoneFd().value(), *fd);  // made once
  EXPECT_FALSE(readable(*fd));

  auto waited = std::async(std::launch::async, [c = ctx] { c.Wait(); });
  auto token_waited = std::async(std::launch::async, [c = ctx] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return cv.wait(lock, c.StopToken(), [] { return false; });
  });
  EXPECT_EQ(waited.wait_for(5ms), std::future_status::timeout);

  cancel();
  ASSERT_EQ(waited.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(token_waited.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(token_waited.get());
  EXPECT_TRUE(readable(*fd));
  EXPECT_TRUE(readable(*fd));  // stays readable
  EXPECT_TRUE(ctx.StopToken().stop_requested());

  // Asked for after the end: ready at once.
  auto [ended, cancel_ended] = WithCancel(Context());
  cancel_ended();
  auto late_fd = ended.DoneFd();
  ASSERT_TRUE(late_fd.has_value());
  EXPECT_TRUE(readable(*late_fd));
  EXPECT_TRUE(ended.StopToken().stop_requested());
  ended.Wait();
}

TEST(ContextTest, AfterFuncRunsOnceInOrder) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [ctx, cancel] = WithCancel(parent);
  std::vector<int> ran;
  AfterFunc(ctx, [&] { ran.push_back(1); });
  AfterHook stopped = AfterFunc(ctx, [&] { ran.push_back(2); });
  AfterFunc(ctx, [] { throw std::runtime_error("hook failed"); });  // contained
  AfterHook third = AfterFunc(ctx, [&] { ran.push_back(3); });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());

  cancel_parent();  // through the parent
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_FALSE(third.Stop());  // has run
  cancel();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));

  // On an ended context the hook runs at once, on this thread.
  std::thread::id where;
  AfterHook late = AfterFunc(ctx, [&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_FALSE(late.Stop());
  EXPECT_FALSE(AfterHook().Stop());
}

TEST(ContextTest, HooksMayUseTheirContext) {
  auto [ctx, cancel] = WithCancel(Context());
  Error seen;
  AfterHook hook;
  hook = AfterFunc(ctx, [&, c = ctx] {
    seen = c.Err();
    EXPECT_FALSE(hook.StopAndWait());  // from inside: does not wait for itself
    cancel();                          // re-entrant cancel is a no-op
    auto [child, cancel_child] = WithCancel(c);
    EXPECT_TRUE(child.Done());
  });
  cancel();
  EXPECT_EQ(seen, ErrCanceled);
}

TEST(ContextTest, StopAndWaitWaitsForARunningHook) {
  auto [ctx, cancel] = WithCancel(Context());
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  AfterHook hook = AfterFunc(ctx, [&] {
    entered.count_down();
    released.wait();
    finished = true;
  });
  std::jthread canceller([&] { cancel(); });
  entered.wait();

  EXPECT_FALSE(hook.Stop());  // already started; does not block
  auto stopper = std::async(std::launch::async, [&] { return hook.StopAndWait(); });
  EXPECT_EQ(stopper.wait_for(5ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(stopper.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(stopper.get());
  EXPECT_TRUE(finished);
}

TEST(ContextTest, Values) {
  static const ContextKey<std::string> kName;
  static const ContextKey<int> kNumber;
  Context base = WithValue(Context(), kName, std::make_shared<const std::string>("outer"));
  Context inner = WithValue(base, kName, std::make_shared<const std::string>("inner"));
  auto [child, cancel] = WithCancel(inner);
  Context numbered = WithValue(child, kNumber, std::make_shared<const int>(42));

  EXPECT_EQ(*base.Value(kName), "outer");
  EXPECT_EQ(*numbered.Value(kName), "inner");  // nearest wins, through a cancel node
  EXPECT_EQ(*numbered.Value(kNumber), 42);
  EXPECT_EQ(child.Value(kNumber), nullptr);
  EXPECT_EQ(Context().Value(kName), nullptr);

  // A value node ends with, and only with, its parent.
  std::atomic<int> hooks{0};
  AfterFunc(numbered, [&] { ++hooks; });
  EXPECT_FALSE(numbered.Done());
  cancel();
  EXPECT_TRUE(numbered.Done());
  EXPECT_EQ(numbered.Err(), ErrCanceled);
  EXPECT_EQ(hooks.load(), 1);
}

// Contexts dropped without cancel, and cancelled children, leave nothing behind in a long-lived
// parent: what their hooks and values hold is freed.
TEST(ContextTest, NothingIsHeldAfterRelease) {
  static const ContextKey<int> kKey;
  FakeClock clock;
  auto [parent, cancel_parent] = WithCancel(Context());
  auto held = std::make_shared<const int>(1);
  for (int i = 0; i < 100; ++i) {
    auto [child, cancel] = WithTimeout(parent, clock, 1h);
    Context valued = WithValue(child, kKey, held);
    AfterFunc(valued, [held] {});
    if (i % 2) cancel();  // the others are just dropped
  }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(ContextTest, ConcurrentDeriveAndCancel) {
  auto [root, cancel_root] = WithCancel(Context());
  constexpr int kThreads = 6;
  std::latch go(kThreads + 1);
  std::atomic<int> ended{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, r = root] {
      go.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        auto [child, cancel] = WithCancel(r);
        AfterFunc(child, [&] { ended.fetch_add(1); });
        if (i % 3 == 0) cancel();
        if (i % 3 == 1) child.DoneFd();
      }
    });
  }
  go.arrive_and_wait();
  cancel_root();
  threads.clear();
  EXPECT_TRUE(root.Done());
  // Every hook registered on a child that was ended (by its own cancel or the root) has run once.
  EXPECT_GE(ended.load(), kThreads * 200 / 3);
  EXPECT_LE(ended.load(), kThreads * 200);
}

}  // namespace
}  // namespace quilo::base
