// Test support for the process-wide companion slot.
#pragma once

namespace quilo::engine {

// Empties a slot that a test left occupied for good (a companion whose cleanup was not proven),
// so that the next test of the same process starts with a free one. Never fails.
void ReleaseCompanionSlot();

}  // namespace quilo::engine
