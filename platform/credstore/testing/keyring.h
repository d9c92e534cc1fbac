// For tests that run with a keyring daemon of their own (keyringtest/keyring-session).
#pragma once

#include "base/error.h"

namespace quilo::credstore::testing {

// Locks the default keyring of the session's Secret Service, as the desktop does when the
// session is locked. Locking needs no prompt; unlocking would, so a test locks last.
base::Error LockDefaultKeyring();

}  // namespace quilo::credstore::testing
