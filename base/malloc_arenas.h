// The heap of a long-running program. The C library gives threads heap arenas of their own, up
// to eight per core; a service whose threads come and go with each connection keeps freed
// memory in each of those arenas, so its resident size creeps up from one connection to the next.
#pragma once

namespace quilo::base {

// Keeps the process to two heap arenas. Called first in main, before any thread starts.
void UseFewMallocArenas();

}  // namespace quilo::base
