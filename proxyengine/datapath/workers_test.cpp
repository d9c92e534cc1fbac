// The worker pool: a task's thread is kept parked for the next task, no more threads are kept
// than asked, a failing task leaves the pool working, and close runs what was admitted and ends
// every thread.
#include "proxyengine/datapath/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include "base/event.h"

namespace quilo::datapath {
namespace {

std::thread::id runAndGetThread(WorkerPool& pool) {
  std::promise<std::thread::id> id;
  auto got = id.get_future();
  EXPECT_TRUE(pool.Go([&id] { id.set_value(std::this_thread::get_id()); }));
  return got.get();
}

TEST(WorkerPoolTest, ParkedThreadsTakeTheNextTasksUpToTheLimit) {
  WorkerPool pool({.keep_idle = 2});
  // One at a time, the tasks share one thread: a thread parks as its task's end is counted, so
  // once Wait has returned it is there for the next.
  std::thread::id first = runAndGetThread(pool);
  pool.Wait();
  EXPECT_EQ(pool.Parked(), 1u);
  EXPECT_EQ(runAndGetThread(pool), first);
  pool.Wait();

  // Five at once need five threads; when they end, two stay parked and the others end.
  base::Event release;
  std::atomic<int> started{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Go([&] {
      ++started;
      (void)release.Wait(base::Context::Background());
    }));
  }
  EXPECT_EQ(pool.Threads(), 5u);
  release.Set();
  pool.Wait();
  EXPECT_EQ(started.load(), 5);
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(pool.Parked(), 2u);

  pool.Close();
  pool.Wait();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkerPoolTest, AFailingTaskLeavesThePoolWorking) {
  WorkerPool pool({.keep_idle = 1, .prestart = 1});
  EXPECT_EQ(pool.Threads(), 1u);
  ASSERT_TRUE(pool.Go([] { throw std::runtime_error("task failed"); }));
  pool.Wait();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Go([&] { ran = true; }));
  pool.Wait();
  EXPECT_TRUE(ran.load());
}

// Tasks admitted before the close still run (a relay's second direction is waited for by its
// first); after it nothing is admitted, and Wait returns only when every thread has ended.
TEST(WorkerPoolTest, CloseRunsWhatWasAdmittedAndEndsEveryThread) {
  WorkerPool pool({.keep_idle = 4, .prestart = 4});
  base::Event release;
  std::atomic<int> ran{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.Go([&] {
      (void)release.Wait(base::Context::Background());
      ++ran;
    }));
  }
  pool.Close();
  EXPECT_FALSE(pool.Go([&] { ran += 100; }));
  release.Set();
  pool.Wait();
  EXPECT_EQ(ran.load(), 6);
  EXPECT_EQ(pool.Threads(), 0u);
}

}  // namespace
}  // namespace quilo::datapath
