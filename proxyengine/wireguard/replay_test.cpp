/*
 * Drives the replay window with counter sequences and compares each verdict with the expected one.
 * A table covers the edges of the window and of the counter limit, and a longer run checks that
 * each counter is taken exactly once while the bitmap is reused.
 */
#include "proxyengine/wireguard/replay.h"

#include <gtest/gtest.h>

#include <vector>

#include "proxyengine/wireguard/messages.h"

namespace quilo::wireguard {
namespace {

TEST(ReplayWindow, Table) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the slide case 0 and 2048 share bit 0, so accepting 2048 must first clear it. Counter 1 is
  // then 2047 back and still marked as seen, while 2047 is new.
  const Case cases[] = {
      {"in order", {{0, true}, {1, true}, {2, true}, {3, true}}},
      {"duplicates", {{0, true}, {0, false}, {5, true}, {5, false}, {0, false}}},
      {"reordered inside the window", {{10, true}, {7, true}, {9, true}, {8, true}, {7, false}}},
      {"2047 back is inside, 2048 back is not",
       {{3000, true}, {3000 - 2047, true}, {3000 - 2048, false}, {3000 - 2047, false}}},
      {"a jump clears what the slide uncovers",
       {{0, true},
        {1, true},
        {2048, true},
        {1, false},
        {2047, true},
        {2048 + 2048, true},
        {2049, true},
        {2048, false}}},
      {"a jump beyond the whole window",
       {{5, true}, {100000, true}, {5, false}, {100000 - 1, true}, {100000, false}}},
      {"the limit",
       {{kRejectAfterMessages - 1, true},
        {kRejectAfterMessages, false},
        {UINT64_MAX, false},
        {kRejectAfterMessages - 2, true}}},
  };
  for (const Case& c : cases) {
    ReplayWindow window;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // Check runs before Accept and must give the same answer without using the counter up.
      EXPECT_EQ(window.Check(step.counter), step.accepted) << c.name << " step " << i;
      EXPECT_EQ(window.Accept(step.counter), step.accepted) << c.name << " step " << i;
    }
  }
}

TEST(ReplayWindow, EveryCounterOnceOverAWrappingRun) {
  // Many times around the bitmap, each counter arriving late by a varying amount.
  ReplayWindow window;
  uint64_t accepted = 0;
  for (uint64_t base = 0; base < 10000; base += 100) {
    for (uint64_t i = 0; i < 100; ++i) {
      // 37 and 100 share no factor, so each block visits all its 100 counters once, in the order
      // 0, 37, 74, 11 and so on.
      const uint64_t c = base + (i * 37) % 100;
      accepted += window.Accept(c) ? 1 : 0;
      EXPECT_FALSE(window.Accept(c)) << c;
    }
  }
  EXPECT_EQ(accepted, 10000u);
  window.Reset();
  // With 9999 as the highest counter, 0 would be too old; only a forgotten history lets it in.
  EXPECT_TRUE(window.Accept(0));
}

}  // namespace
}  // namespace quilo::wireguard
