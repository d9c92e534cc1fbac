#include "core/desktopinstance/desktopinstance.h"

#include "base/crypto.h"
#include "core/winidentity/winidentity.h"
#include "platform/identity/identity.h"
#include "platform/namedobj/namedobj.h"

namespace quilo::desktopinstance {

base::Result<std::string> Prefix(std::string_view sid) {
  if (!winidentity::ValidOwnerSID(sid)) return base::Fail(winidentity::ErrWindowsIdentity);
  return std::string(kPrefixText) + base::Sha256Hex(sid);
}

base::Result<Names> NamesFor(std::string_view sid) {
  auto prefix = Prefix(sid);
  if (!prefix) return base::Fail(prefix.error());
  return Names{
      .owner = *prefix + std::string(kOwnerSuffix),
      .raise = *prefix + std::string(kRaiseSuffix),
      .maintenance_exit = *prefix + std::string(kMaintenanceExitSuffix),
  };
}

std::string ObjectDescriptor(std::string_view sid) {
  return "D:P(A;;GA;;;" + std::string(sid) + ")";
}

base::Error SignalExit(const paths::MachinePaths& paths, std::string_view sid) {
  auto names = NamesFor(sid);
  if (!names) return names.error();
  auto domain = identity::LocalDomain();
  if (!domain) return domain.error();
  // A SID of no user of this machine (another domain, a cloud account) has no objects here.
  auto uid = identity::UidForSid(sid, *domain);
  if (!uid) return base::Is(uid.error(), identity::ErrUnknownSid) ? base::Error() : uid.error();
  auto event = namedobj::Event::Open(paths, names->maintenance_exit, namedobj::Scope::User(*uid));
  if (!event) {
    return base::Is(event.error(), namedobj::ErrNotFound) ? base::Error() : event.error();
  }
  base::Error err = event->Set();
  event->Close();
  // The app went away between the open and the set: it is not running any more.
  return base::Is(err, namedobj::ErrNotFound) ? base::Error() : err;
}

}  // namespace quilo::desktopinstance
