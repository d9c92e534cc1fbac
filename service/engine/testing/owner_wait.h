// Waiting for an engine owner's state in tests. The owner reports its state only through
// Snapshot (the service polls it too), so this looks every millisecond, for at most a minute.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/json.h"
#include "service/engine/owner.h"

namespace quilo::engine::testing {

// Whether owner reaches state (it gets there by itself).
inline ::testing::AssertionResult Reaches(const Owner& owner, State state) {
  for (int i = 0; i < 60'000; ++i) {
    if (owner.Snapshot().state == state) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionFailure() << "state stayed " << json::EnumName(owner.Snapshot().state)
                                       << ", wanted " << json::EnumName(state);
}

}  // namespace quilo::engine::testing
