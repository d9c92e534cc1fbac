/*
 * Turns a parsed descriptor into file permission bits, then into the bytes of a POSIX ACL.
 * PermissionsFor sorts each allow entry into owner, other or a named user and merges the bits;
 * PosixAclXattr writes that result out in kernel order.
 */
#include "platform/identity/permissions.h"


namespace quilo::identity {

// Entries add up, so duplicates for one SID merge. With creator 1000, an entry of mask 0x0012019b
// for that user gives owner 6 and Mode() 0600. A DACL without entries leaves all bits at 0, unlike
// a missing DACL.
base::Result<FilePermissions> PermissionsFor(const SecurityDescriptor& sd,
                                               uint32_t creator_uid,
                                               const MachineDomain& domain) {
  FilePermissions p;
  if (!sd.has_dacl) {
    // No DACL at all grants everyone everything.
    p.owner = p.other = 6;
    return p;
  }
  for (const auto& ace : sd.allow) {
    uint32_t bits = (ace.CanRead() ? 4u : 0u) | (ace.CanWrite() ? 2u : 0u);
    if (ace.sid == kLocalSystemSid || ace.sid == kAdministratorsSid) {
      // These two SIDs count for the owner only when the owner is root itself.
      if (creator_uid == 0) p.owner |= bits;
      continue;
    }
    if (ace.sid == kUsersSid || ace.sid == kEveryoneSid ||
        ace.sid == "S-1-5-11") {
      p.other |= bits;
      continue;
    }
    auto uid = UidForSid(ace.sid, domain);
    // One SID that maps to no user fails the whole conversion, so a partial result never gets out.
    if (!uid) return base::Fail(ErrUnsupportedDescriptor);
    if (*uid == creator_uid) {
      p.owner |= bits;
    } else {
      p.users[*uid] |= bits;
    }
  }
  return p;
}

namespace {
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// An entry takes 8 bytes, so two named users give 4 + 6 * 8 = 52 bytes in all.
void Entry(std::string& out, uint16_t tag, uint32_t perm, uint32_t id) {
  Put16(out, tag);
  Put16(out, static_cast<uint16_t>(perm));
  Put32(out, id);
}
}  // namespace

std::string PosixAclXattr(const FilePermissions& p) {
  // Little-endian version 2 header, then entries in the order the kernel requires: owner, named
  // users by uid, owning group, mask, other.
  constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
  constexpr uint32_t kUndefined = 0xffffffff;
  std::string out;
  Put32(out, 2);
  Entry(out, kUserObj, p.owner, kUndefined);
  // The mask caps what named users get, so it is the union of their bits: 4 and 2 give 6, and
  // neither user loses a right.
  uint32_t mask = 0;
  for (const auto& [uid, bits] : p.users) {
    Entry(out, kUser, bits, uid);
    mask |= bits;
  }
  Entry(out, kGroupObj, 0, kUndefined);
  Entry(out, kMask, mask, kUndefined);
  Entry(out, kOther, p.other, kUndefined);
  return out;
}

}  // namespace quilo::identity
