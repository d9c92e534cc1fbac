// A daemon ends on SIGTERM or SIGINT, taken synchronously by its main thread rather than by a
// handler.
#pragma once

namespace quilo::base {

// Blocks SIGTERM, SIGINT and SIGPIPE in the calling thread; every thread started after it
// inherits the mask, so none of them is interrupted. Call in main before any thread starts.
void BlockStopSignals();

// Waits until SIGTERM or SIGINT arrives (a SIGPIPE is passed over). Needs BlockStopSignals first.
void WaitForStopSignal();

}  // namespace quilo::base
