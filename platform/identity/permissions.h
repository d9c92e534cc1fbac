// How a security descriptor becomes the mode and ACL of a file (a socket, a lock file).
//
// Connecting to a Unix socket needs write permission on its file, so for a pipe or an event an
// allow entry with write access is what admits a user. The creator owns the file; LocalSystem needs no entry (root passes
// every permission check). The administrators' group gets no group entry on purpose: on the
// system these descriptors come from, a non-elevated administrator holds that group for deny only,
// and an elevated one runs with effective uid 0 here, which passes as root. Users, Everyone and
// Authenticated Users become the "other" class.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "platform/identity/identity.h"
#include "platform/identity/sddl.h"

namespace quilo::identity {

// The descriptor grants something that cannot be expressed on this system.
inline const base::Error ErrUnsupportedDescriptor =
    base::Error::New("security descriptor not supported");

struct FilePermissions {
  uint32_t owner = 0;  // rwx bits (4, 2, 1) of the file owner
  uint32_t other = 0;
  std::map<uint32_t, uint32_t> users;  // named user entries of the ACL, by uid

  uint32_t Mode() const { return (owner << 6) | other; }
  friend bool operator==(const FilePermissions&, const FilePermissions&) = default;
};

// ErrUnsupportedDescriptor for an entry naming a SID that is no user of this machine nor one of
// the well-known SIDs above.
base::Result<FilePermissions> PermissionsFor(const SecurityDescriptor& sd,
                                               uint32_t creator_uid,
                                               const MachineDomain& domain);

// The value of the system.posix_acl_access attribute for these permissions.
std::string PosixAclXattr(const FilePermissions& p);

}  // namespace quilo::identity
