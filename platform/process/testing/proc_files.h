// Test switch of the process queries: answer them from /proc files alone, as on kernels that
// cannot be asked about a pidfd directly, so that both ways are checked on one machine.
#pragma once

namespace quilo::process {

// On: every query reads /proc files; off (the default): the pidfd is asked where it can be.
// Takes effect for the queries that start after it; safe to call from any thread.
void ReadProcFilesOnlyForTesting(bool on);

}  // namespace quilo::process
