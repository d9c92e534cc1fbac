// For tests whose processes of other uids make their own named objects: the per-user runtime
// folder that the login manager would make on a real machine.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "platform/paths/paths.h"

namespace quilo::namedobj::testing {

// Makes "<user_run>/<uid>" (and its parents) owned by uid with mode 0700. Needs root.
base::Error MakeUserRunFolder(const paths::MachinePaths& paths, uint32_t uid);

}  // namespace quilo::namedobj::testing
