// Account changes that need a fresh proof of identity (unlinking a sign-in identity, setting a
// first password) and the proofs themselves: the current password, the device login key's
// step-up signature, or a re-authentication flow's grant.
#include <string>
#include <utility>

#include "app/session/owner.h"

namespace quilo::session {

base::Error Owner::BeginQuickMutation(const base::Context&, std::string_view, std::string_view) {
  return ErrNotAvailable;
}

base::Error Owner::QuickProvePassword(const base::Context&, const base::Secret&) {
  return ErrNotAvailable;
}

base::Error Owner::QuickSetupPassword(const base::Context&, const base::Secret&) {
  return ErrNotAvailable;
}

bool Owner::QuickDeviceProofAvailable() const {
  Lock lock(mu_);
  return QuickDeviceProofAvailableLocked();
}

bool Owner::QuickDeviceProofAvailableLocked() const { return false; }

base::Error Owner::QuickProveDevice(const base::Context&) { return ErrNotAvailable; }

base::Error Owner::validQuickGrantLocked(const account::ReauthGrant&,
                                         const account::QuickPrivateFlow&) const {
  return ErrNotAvailable;
}

base::Error Owner::startQuickMutation(const base::Context&, uint64_t, const base::Secret&,
                                      account::QuickPrivateFlow) {
  return ErrNotAvailable;
}

base::Error Owner::takeQuickGrantLocked(Lock&, const base::Context&, uint64_t,
                                        const account::QuickPrivateFlow&,
                                        const account::ReauthGrant&) {
  return ErrNotAvailable;
}

}  // namespace quilo::session
