#include "base/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace quilo::base {
namespace {

// A thread that a library started with every signal unblocked: a stop signal the kernel gives it
// still reaches the waiter, and the process lives on.
TEST(StopSignalsTest, ASignalLandingOnAThreadThatDoesNotBlockItStillReachesTheWaiter) {
  BlockStopSignals();
  std::atomic<bool> unblocked{false}, done{false};
  std::thread rogue([&] {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    unblocked = true;
    while (!done) std::this_thread::yield();
  });
  while (!unblocked) std::this_thread::yield();
  auto waited = std::async(std::launch::async, [] { WaitForStopSignal(); });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  waited.get();
  done = true;
  rogue.join();
}

TEST(StopSignalsTest, ASignalThatCameBeforeTheWaitIsTaken) {
  BlockStopSignals();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  WaitForStopSignal();
}

}  // namespace
}  // namespace quilo::base
