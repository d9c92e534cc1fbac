// The kernel's connection tracking table, as far as the enforcer needs it: the entries whose
// connection mark carries given bits are listed or deleted (netlink, in the calling thread's
// network namespace). Failures are OsErrors of the netlink exchange.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace quilo::wfp {

// Deletes every entry (IPv4 and IPv6) with (entry mark & mask) == mark.
base::Error DeleteConntrackByMark(uint32_t mark, uint32_t mask);
// How many entries (IPv4 and IPv6) have (entry mark & mask) == mark.
base::Result<size_t> CountConntrackByMark(uint32_t mark, uint32_t mask);

}  // namespace quilo::wfp
