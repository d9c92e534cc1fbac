// The tunnel engine's error values. Every public operation of the engine returns one of these (or
// an error that wraps one); callers compare with base::Is.
#pragma once

#include "base/error.h"

namespace quilo::engine {

inline const base::Error ErrConfigurationRejected =
    base::Error::New("desktop engine configuration rejected");
inline const base::Error ErrCleanupOrConnectionPending =
    base::Error::New("desktop engine cleanup or connection is pending");
inline const base::Error ErrGenerationRejected =
    base::Error::New("desktop engine generation rejected");
inline const base::Error ErrStartFailed = base::Error::New("desktop engine start failed");
inline const base::Error ErrCleanupNotProven =
    base::Error::New("desktop engine cleanup was not proven");
inline const base::Error ErrTrafficNotVerified =
    base::Error::New("desktop tunnel traffic was not verified");

}  // namespace quilo::engine
