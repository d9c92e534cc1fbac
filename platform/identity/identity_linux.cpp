/*
 * Maps Linux uids to SIDs and back, and reads a process's credentials into a TokenInfo. The
 * conversions that take a domain work from it alone; the shorter overloads fetch it from
 * LocalDomain, which hashes the machine id and caches the result under a mutex. Token::Query joins
 * the parts: it reads ids and session from its pinned process, names the real uid by SID and asks
 * UserIsAdmin about groups. Uid 0 bypasses the domain in both directions, so root can be named
 * even when no machine id is readable.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "platform/identity/identity.h"

namespace quilo::identity {

namespace {

constexpr std::string_view kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
constexpr std::string_view kAdminGroups[] = {"sudo", "wheel"};

// Bytes 01 02 03 04 give 0x01020304 on any host. The widening to uint32_t comes before the shift
// because a byte of 0x80 or more, promoted to int, would overflow when shifted by 24.
uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

base::Result<MachineDomain> DomainFromMachineId(std::string_view machine_id) {
  while (!machine_id.empty() && (machine_id.back() == '\n' || machine_id.back() == ' ')) {
    machine_id.remove_suffix(1);
  }
  auto raw = base::HexDecode(machine_id);
  // A valid but short text such as 8 digits decodes to 4 bytes and is refused here.
  if (!raw || raw->size() != 16) return base::Fail(ErrNoMachineDomain);
  // A keyed digest rather than the id itself: the machine id is meant to stay private.
  std::string digest = base::Sha256("quilo-vpn machine domain\n" + *raw);
  // The domain is the first 12 bytes of the digest. Changing the label or these offsets would
  // change the SID of each user except root.
  auto* p = reinterpret_cast<const unsigned char*>(digest.data());
  return MachineDomain{BigEndian32(p), BigEndian32(p + 4), BigEndian32(p + 8)};
}

base::Result<MachineDomain> LocalDomain() {
  static std::mutex mu;
  static std::optional<MachineDomain> cached;
  // Held across the file reads, so threads that arrive together at first use read the id once. A
  // failure is not cached, and the next call tries again.
  std::lock_guard lock(mu);
  if (cached) return *cached;
  for (std::string_view path : kMachineIdFiles) {
    std::ifstream in{std::string(path)};
    if (!in) continue;
    std::string text(64, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reaching the end of a short file sets the stream's fail bit, so the byte count, not the
    // stream state, tells what was read.
    text.resize(static_cast<size_t>(in.gcount()));
    auto domain = DomainFromMachineId(text);
    if (!domain) continue;
    cached = *domain;
    return *domain;
  }
  return base::Fail(ErrNoMachineDomain);
}

std::string SidForUid(uint32_t uid, const MachineDomain& d) {
  if (uid == 0) return std::string(kLocalSystemSid);
  return FormatSid(Sid{1, 5, {21, d.a, d.b, d.c, uid}});
}

base::Result<uint32_t> UidForSid(std::string_view text, const MachineDomain& d) {
  if (text == kLocalSystemSid) return 0u;
  auto sid = ParseSid(text);
  // Formatting the parsed SID again catches other spellings: a last part of "01000" could only
  // come back as "1000", which differs from the text.
  if (!sid || FormatSid(*sid) != text) return base::Fail(ErrUnknownSid);
  const auto& s = sid->sub_authorities;
  if (sid->authority != 5 || s.size() != 5 || s[0] != 21 || s[1] != d.a || s[2] != d.b ||
      s[3] != d.c || s[4] == 0 || s[4] == UINT32_MAX) {
    return base::Fail(ErrUnknownSid);
  }
  return s[4];
}

base::Result<std::string> SidForUid(uint32_t uid) {
  if (uid == 0) return std::string(kLocalSystemSid);
  auto d = LocalDomain();
  if (!d) return base::Fail(d.error());
  return SidForUid(uid, *d);
}

base::Result<uint32_t> UidForSid(std::string_view sid) {
  if (sid == kLocalSystemSid) return 0u;
  auto d = LocalDomain();
  if (!d) return base::Fail(d.error());
  return UidForSid(sid, *d);
}

uint32_t RealUid() { return static_cast<uint32_t>(::getuid()); }
uint32_t EffectiveUid() { return static_cast<uint32_t>(::geteuid()); }

// Group member lists hold names, so the uid is first resolved to a name. The primary group is
// compared by gid, since such members are usually not listed in gr_mem. An unknown user or a
// failed lookup counts as no administrator.
bool UserIsAdmin(uint32_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* pw_out = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &pw_out) != 0 || pw_out == nullptr) {
    return false;
  }
  std::string name = pw.pw_name;
  gid_t primary = pw.pw_gid;
  for (std::string_view admin : kAdminGroups) {
    std::vector<char> gbuf(65536);
    group gr{};
    group* gr_out = nullptr;
    if (getgrnam_r(std::string(admin).c_str(), &gr, gbuf.data(), gbuf.size(), &gr_out) != 0 ||
        gr_out == nullptr) {
      continue;
    }
    if (gr.gr_gid == primary) return true;
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) {
      if (name == *m) return true;
    }
  }
  return false;
}

base::Result<Token> Token::OfProcess(const process::Process& process) {
  auto copy = process.Retain();
  if (!copy) return base::Fail(copy.error());
  return Token(std::move(*copy));
}

base::Result<Token> Token::OfCurrentProcess() {
  auto self = process::Process::Open(static_cast<uint32_t>(getpid()));
  if (!self) return base::Fail(self.error());
  return Token(std::move(*self));
}

base::Result<TokenInfo> Token::Query() const {
  if (!process_.valid()) return base::Fail(process::ErrNoProcess);
  auto creds = process_.ReadIds();
  if (!creds) return base::Fail(creds.error());
  auto session = process_.SessionId();
  if (!session) return base::Fail(session.error());
  auto sid = SidForUid(creds->real_uid);
  if (!sid) return base::Fail(sid.error());
  TokenInfo t;
  t.user_sid = *sid;
  t.real_uid = creds->real_uid;
  t.effective_uid = creds->effective_uid;
  // With real uid 1000 and effective uid 0, system is false and admin_enabled depends on the
  // groups of user 1000. The group lookup runs only in that mixed case; the short-circuit skips it
  // otherwise.
  t.system = creds->real_uid == 0 && creds->effective_uid == 0;
  // LocalSystem holds the administrators' group as well, as it does on the system it stands for.
  t.admin_enabled =
      creds->effective_uid == 0 && (creds->real_uid == 0 || UserIsAdmin(creds->real_uid));
  t.elevated = t.admin_enabled;
  t.session_id = *session;
  t.logon = {*session, creds->real_uid};
  return t;
}

base::Result<Token> Token::Duplicate() const { return OfProcess(process_); }

// Only the real uid counts: a set-uid root program started by user 1000 is reported as user 1000.
base::Result<std::string> ProcessUserSid(uint32_t pid) {
  auto p = process::Process::Open(pid);
  if (!p) return base::Fail(p.error());
  auto creds = p->ReadIds();
  if (!creds) return base::Fail(creds.error());
  return SidForUid(creds->real_uid);
}

}  // namespace quilo::identity
