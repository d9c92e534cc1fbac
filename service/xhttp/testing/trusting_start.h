// A second engine start for tests and benchmarks whose VLESS outbounds trust the given roots
// (the test CA) instead of the system's: what a companion needs to reach an XHTTP peer over TLS
// with a test certificate. Everything else is the default start's.
#pragma once

#include <memory>

#include "base/crypto.h"
#include "service/xhttp/xhttp.h"

namespace quilo::xhttp::testing {

StartRetainedFunc StartTrusting(std::shared_ptr<const base::RootPool> roots);

}  // namespace quilo::xhttp::testing
