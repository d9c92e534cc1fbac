/*
 * Caps glibc malloc at two arenas; mallopt's result is deliberately discarded.
 */
#include <malloc.h>

#include "base/malloc_arenas.h"

namespace quilo::base {

void UseFewMallocArenas() { (void)::mallopt(M_ARENA_MAX, 2); }

}  // namespace quilo::base
