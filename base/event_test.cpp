/*
 * Exercises Event with waits ended by Set and by cancellation, and ScopeGuard with and without
 * dismissal. Wait returns an Error, so a false result means that the event was set.
 */
#include "base/event.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/scope_guard.h"

namespace quilo::base {
namespace {

TEST(EventTest, WaitersWakeOnSetAndLaterWaitsAnswerAtOnce) {
  Event event;
  EXPECT_FALSE(event.IsSet());
  // Set may run before or after this thread starts waiting; both orders must end without an error.
  std::thread waiter([&] { EXPECT_FALSE(event.Wait(Context::Background())); });
  event.Set();
  waiter.join();
  event.Set();  // a second Set changes nothing
  EXPECT_TRUE(event.IsSet());

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(event.Wait(ctx)) << "a set event answers even after the context ended";
}

TEST(EventTest, AnEndedContextStopsTheWait) {
  Event event;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling may also come before the wait begins, and the result must be the same.
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_EQ(event.Wait(ctx), ErrCanceled);
  canceller.join();
  EXPECT_FALSE(event.IsSet());
}

TEST(ScopeGuardTest, RunsUnlessDismissed) {
  int undone = 0;
  {
    ScopeGuard undo([&] { ++undone; });
  }
  EXPECT_EQ(undone, 1);
  {
    ScopeGuard undo([&] { ++undone; });
    undo.Dismiss();
  }
  EXPECT_EQ(undone, 1);
}

}  // namespace
}  // namespace quilo::base
