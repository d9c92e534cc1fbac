// Who a process is, captured once and held: its id, token user, session, elevation and image, with
// handles to the process and its token so that later questions are answered about that very
// process and never about a process that reused its id.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"

namespace quilo::winidentity {

// Every failure of this package.
inline const base::Error ErrWindowsIdentity = base::Error::New("windows_identity");

// A valid owner SID for the install records: "S-1-5-21" (local or domain account) or "S-1-12-1"
// (cloud directory account) followed by exactly four canonical 32-bit decimal numbers.
bool ValidOwnerSID(std::string_view text);

class Identity;
using IdentityRef = std::shared_ptr<Identity>;

// Opens the process and its token. ErrWindowsIdentity for id 0, a process that cannot be opened
// or read, or one that has ended.
base::Result<IdentityRef> Open(uint32_t pid);
// The same for a process already held (a child this process started, say), so that the identity
// names that very process even once its id is free again; the identity takes the handle.
base::Result<IdentityRef> OpenProcess(process::Process process);
// The same, owning a duplicate of the given token (for instance a pipe client's) instead of
// opening the process's own.
base::Result<IdentityRef> OpenWithPeerToken(uint32_t pid, const identity::Token& token);

// Shared by reference between tasks; every method takes the identity's own lock.
class Identity {
 public:
  // Fixed when opened.
  const uint32_t pid;
  const uint32_t session_id;
  const std::string sid;
  const std::string image_path;
  const bool elevated;
  const bool system;

  // False once closed or once the process has ended.
  bool Alive();
  // LocalSystem, or an elevated administrator as the token shows now; false once closed or ended.
  bool Privileged();
  // The parent's id; ErrWindowsIdentity when closed, a read error as it is.
  base::Result<uint32_t> ParentPID();
  // A new identity with the same fields and handles of its own, closed independently.
  // ErrWindowsIdentity when closed or ended.
  base::Result<IdentityRef> Retain();
  // The token is of the same user, with the same elevation, administrators' group state, session
  // and logon session as this identity's token (both read now). Any read failure: false.
  bool MatchesToken(const identity::Token& token);
  // Releases the handles once; always succeeds.
  void Close();

  Identity(uint32_t pid, uint32_t session, std::string sid, std::string image, bool elevated,
           bool system, process::Process process, identity::Token token);

 private:
  std::mutex mu_;
  process::Process process_;
  identity::Token token_;
  bool closed_ = false;
};

}  // namespace quilo::winidentity
