// A daemon ends on SIGTERM or SIGINT, taken by one waiting thread: a handler that does nothing
// but wake that thread catches the signal wherever the kernel delivers it, so a thread that a
// library started with the signals unblocked cannot let it end the process.
#pragma once

namespace quilo::base {

// Installs the handler and blocks SIGTERM, SIGINT and SIGPIPE in the calling thread; every thread
// started after it inherits the mask, so none of them is interrupted. Call in main before any
// thread starts.
void BlockStopSignals();

// Waits until SIGTERM or SIGINT arrives (one that came since BlockStopSignals included; a SIGPIPE
// is passed over). Needs BlockStopSignals first; one thread of the process waits.
void WaitForStopSignal();

}  // namespace quilo::base
