// The update trust policy of a test, written to a file for the programs the test starts, so that
// both ends of a bridge judge the test's own release as the build's programs judge theirs.
#pragma once

#include <string>

#include "base/error.h"
#include "core/update/release.h"

namespace quilo::bridgeends {

// One "key value" line per field; the code-signing roots as hex DER, one line each.
base::Error WritePolicy(const std::string& path, const update::TrustPolicy& policy);
base::Result<update::TrustPolicy> ReadPolicy(const std::string& path);

}  // namespace quilo::bridgeends
