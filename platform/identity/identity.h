// Who a process is, in the terms of the product: user SIDs, elevation, System, sessions.
//
// LocalSystem ("S-1-5-18") is uid 0. Any other user is "S-1-5-21-a-b-c-UID", where a-b-c is this
// machine's domain, derived from /etc/machine-id (by a hash, since the machine id itself should not
// be shown). The token of a process is its credentials read live from the pinned process: the token
// user is the real uid; System means real and effective uid 0; elevated means effective uid 0 with
// a real uid that belongs to the administrators' group ("sudo" or "wheel"); the session is the
// process's session id and the logon session is (session, real uid).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/identity/sid.h"
#include "platform/process/process.h"

namespace quilo::identity {

// The machine id cannot be read, or a SID names no user of this machine.
inline const base::Error ErrNoMachineDomain = base::Error::New("machine domain unavailable");
inline const base::Error ErrUnknownSid = base::Error::New("sid names no local user");

struct MachineDomain {
  uint32_t a = 0, b = 0, c = 0;
  friend bool operator==(const MachineDomain&, const MachineDomain&) = default;
};

// The domain for a machine id text (32 hex digits, as in /etc/machine-id).
base::Result<MachineDomain> DomainFromMachineId(std::string_view machine_id);
// This machine's domain, read once from /etc/machine-id (or /var/lib/dbus/machine-id).
base::Result<MachineDomain> LocalDomain();

std::string SidForUid(uint32_t uid, const MachineDomain& domain);
// The uid a SID in standard form names, or ErrUnknownSid (another domain, a malformed or
// non-canonical text, or the user-form spelling of uid 0, which is only ever "S-1-5-18").
base::Result<uint32_t> UidForSid(std::string_view sid, const MachineDomain& domain);
base::Result<std::string> SidForUid(uint32_t uid);
base::Result<uint32_t> UidForSid(std::string_view sid);

// The real and the effective user of this process, as the system has them now.
uint32_t RealUid();
uint32_t EffectiveUid();

// The user is a member of the administrators' group (its primary or a supplementary group).
bool UserIsAdmin(uint32_t uid);

// The logon session of a token: two tokens of one user in one logon have the same value.
struct LogonSession {
  uint32_t session = 0;
  uint32_t uid = 0;
  friend bool operator==(const LogonSession&, const LogonSession&) = default;
};

struct TokenInfo {
  std::string user_sid;
  uint32_t real_uid = 0;
  uint32_t effective_uid = 0;
  bool system = false;        // real and effective uid 0
  bool admin_enabled = false;  // the administrators' group is in force (effective uid 0)
  bool elevated = false;
  uint32_t session_id = 0;
  LogonSession logon;
};

// The token of one pinned process. Query reads it now, so changes of credentials are seen.
class Token {
 public:
  Token() = default;
  static base::Result<Token> OfProcess(const process::Process& process);
  static base::Result<Token> OfCurrentProcess();

  bool valid() const { return process_.valid(); }
  uint32_t Pid() const { return process_.Pid(); }
  // Fails with process::ErrProcessEnded once the process is gone.
  base::Result<TokenInfo> Query() const;
  base::Result<Token> Duplicate() const;
  void Close() { process_.Close(); }

 private:
  explicit Token(process::Process p) : process_(std::move(p)) {}
  process::Process process_;
};

// The token user of the process with this id (pinned for the read).
base::Result<std::string> ProcessUserSid(uint32_t pid);

}  // namespace quilo::identity
