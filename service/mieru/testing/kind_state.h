// Test support for the Mieru family's process-wide state.
#pragma once

namespace quilo::mieru {

// Whether the family's running flag is set.
bool RunningForTests();
// Clears a flag that a test left set for good (a close that failed on purpose), so that the next
// test of the same process can start a companion. Never fails.
void ReleaseRunningFlagForTests();

}  // namespace quilo::mieru
