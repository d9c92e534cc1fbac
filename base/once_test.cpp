/*
 * Checks that Once runs its work a single time and gives every caller the same stored result,
 * whether the work returns, throws or calls back into the same object. The concurrent test holds
 * the work open with a latch and a promise, so the state in between can be examined without racing
 * against its end.
 */
#include "base/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <vector>

namespace quilo::base {
namespace {

using namespace std::chrono_literals;

const Error ErrIncomplete = Error::New("widget cleanup incomplete");

TEST(OnceTest, EveryCallerGetsTheFirstResult) {
  Once<> once(ErrIncomplete);
  const Error failed = Error::New("widget cleanup failed");
  std::atomic<int> runs{0};
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();

  auto first = std::async(std::launch::async, [&] {
    return once.Do([&] {
      ++runs;
      entered.count_down();
      released.wait();
      return failed;
    });
  });
  // Past this point the first call is certain to be the runner, so the later ones can only wait.
  entered.wait();
  // While the work runs: callers wait, and the stored result reads as incomplete.
  EXPECT_FALSE(once.Done());
  EXPECT_EQ(once.Peek(), ErrIncomplete);
  std::vector<std::future<Error>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::async(std::launch::async, [&] {
      return once.Do([&] {
        // If this work ran, the count would pass 1 and the caller would get success instead of the
        // first failure.
        ++runs;
        return Error();
      });
    }));
  }
  // A caller that returned before the work finished would be ready here.
  EXPECT_EQ(others[0].wait_for(5ms), std::future_status::timeout);

  release.set_value();
  EXPECT_EQ(first.get(), failed);
  for (auto& f : others) EXPECT_EQ(f.get(), failed);
  EXPECT_EQ(once.Do([] { return Error(); }), failed);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(once.Done());
  EXPECT_EQ(once.Peek(), failed);
}

TEST(OnceTest, AbnormalEndLeavesTheIncompleteResult) {
  Once<> once(ErrIncomplete);
  EXPECT_EQ(once.Do([]() -> Error { throw std::runtime_error("boom"); }), ErrIncomplete);
  EXPECT_TRUE(once.Done());
  bool reran = false;
  // The throw used up the only run, so there is no retry.
  EXPECT_EQ(once.Do([&] {
    reran = true;
    return Error();
  }),
            ErrIncomplete);
  EXPECT_FALSE(reran);
}

TEST(OnceTest, ReentryFromTheWorkDoesNotWaitForItself) {
  Once<> once(ErrIncomplete);
  Error inner;
  const Error outer = once.Do([&] {
    // Waiting here would deadlock, since the outer work cannot finish before this call returns.
    inner = once.Do([] { return Error::New("never"); });
    return Error();
  });
  EXPECT_EQ(inner, ErrIncomplete);
  EXPECT_TRUE(outer.ok());
}

TEST(OnceTest, HoldsAnyResultType) {
  Once<Result<int>> once(Fail(ErrIncomplete));
  EXPECT_EQ(once.Peek().error(), ErrIncomplete);
  EXPECT_EQ(once.Do([] { return Result<int>(7); }).value(), 7);
  EXPECT_EQ(once.Peek().value(), 7);
}

}  // namespace
}  // namespace quilo::base
