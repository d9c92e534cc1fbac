/*
 * Ties a process id to an open process and a token, and answers questions about who runs it. The
 * three open functions differ in where the process and token come from, and all end in Fill, which
 * reads the facts once and stores them in a shared Identity. Its methods then work on the held
 * process and token under one mutex, and after Close they report false or an error.
 */
#include "core/winidentity/winidentity.h"

#include <vector>

#include "base/decimal.h"

namespace quilo::winidentity {

namespace {

// Accepts one spelling per number: "0" passes, "007" is refused for its leading zero, and
// 4294967296 is refused because it does not fit 32 bits.
bool CanonicalUint32(std::string_view s) {
  if (s.size() > 1 && s[0] == '0') return false;
  return base::ParseUint<uint32_t>(s).has_value();
}

base::Result<IdentityRef> Fill(uint32_t pid, process::Process process, identity::Token token) {
  auto info = token.Query();
  if (!info) return base::Fail(ErrWindowsIdentity);
  auto image = process.ImagePath();
  if (!image) return base::Fail(ErrWindowsIdentity);
  if (!process.StartTime()) return base::Fail(ErrWindowsIdentity);
  // Liveness is checked last, so the image path and start time were read from a process that had
  // not yet exited. The start time is only required to be readable; its value is not kept.
  if (!process.Alive()) return base::Fail(ErrWindowsIdentity);
  bool system = info->user_sid == identity::kLocalSystemSid;
  return std::make_shared<Identity>(pid, info->session_id, info->user_sid, *image,
                                    info->elevated && info->admin_enabled, system,
                                    std::move(process), std::move(token));
}

}  // namespace

// Splits at every dash and keeps empty parts, so a doubled or trailing dash changes the count or
// leaves a part to be refused. "S-1-5-21-1111-2222-3333-1000" gives eight parts: four for the
// prefix and four numbers. "S-1-5-18" gives four and is refused.
bool ValidOwnerSID(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 8) return false;
  std::string prefix = std::string(parts[0]) + "-" + std::string(parts[1]) + "-" +
                       std::string(parts[2]) + "-" + std::string(parts[3]);
  if (prefix != "S-1-5-21" && prefix != "S-1-12-1") return false;
  for (size_t i = 4; i < 8; ++i) {
    if (!CanonicalUint32(parts[i])) return false;
  }
  return true;
}

base::Result<IdentityRef> Open(uint32_t pid) {
  if (pid == 0) return base::Fail(ErrWindowsIdentity);
  auto process = process::Process::Open(pid);
  if (!process) return base::Fail(ErrWindowsIdentity);
  auto token = identity::Token::OfProcess(*process);
  if (!token) return base::Fail(ErrWindowsIdentity);
  return Fill(pid, std::move(*process), std::move(*token));
}

base::Result<IdentityRef> OpenProcess(process::Process process) {
  if (!process.valid() || process.Pid() == 0) return base::Fail(ErrWindowsIdentity);
  auto token = identity::Token::OfProcess(process);
  if (!token) return base::Fail(ErrWindowsIdentity);
  // Read before the call because the order in which arguments are evaluated is not fixed, and the
  // process may already have been moved from.
  const uint32_t pid = process.Pid();
  return Fill(pid, std::move(process), std::move(*token));
}

// User, session and elevation come from the caller's token, while the image path and liveness come
// from the process opened by pid. The identity keeps a duplicate, so the caller still owns
// peer_token.
base::Result<IdentityRef> OpenWithPeerToken(uint32_t pid, const identity::Token& peer_token) {
  if (pid == 0) return base::Fail(ErrWindowsIdentity);
  auto process = process::Process::Open(pid);
  if (!process) return base::Fail(ErrWindowsIdentity);
  auto token = peer_token.Duplicate();
  if (!token) return base::Fail(ErrWindowsIdentity);
  return Fill(pid, std::move(*process), std::move(*token));
}

Identity::Identity(uint32_t pid, uint32_t session, std::string sid, std::string image,
                   bool elevated, bool system, process::Process process, identity::Token token)
    : pid(pid),
      session_id(session),
      sid(std::move(sid)),
      image_path(std::move(image)),
      elevated(elevated),
      system(system),
      process_(std::move(process)),
      token_(std::move(token)) {}

bool Identity::Alive() {
  std::lock_guard lock(mu_);
  return !closed_ && process_.valid() && process_.Alive();
}

bool Identity::Privileged() {
  std::lock_guard lock(mu_);
  if (closed_ || !process_.valid() || !token_.valid() || !process_.Alive()) return false;
  if (sid == identity::kLocalSystemSid) return true;
  // Queries the token again instead of using the stored elevated field, so the answer reflects the
  // token at the time of the call.
  auto info = token_.Query();
  return info && info->elevated && info->admin_enabled;
}

base::Result<uint32_t> Identity::ParentPID() {
  std::lock_guard lock(mu_);
  if (closed_ || !process_.valid()) return base::Fail(ErrWindowsIdentity);
  return process_.ParentPid();
}

// The new identity has its own process and token, so either one can be closed without closing the
// other. The descriptive fields are copied, not read again.
base::Result<IdentityRef> Identity::Retain() {
  std::lock_guard lock(mu_);
  if (closed_ || !process_.valid() || !process_.Alive()) return base::Fail(ErrWindowsIdentity);
  auto process = process_.Retain();
  if (!process) return base::Fail(process.error());
  auto token = token_.Duplicate();
  if (!token) return base::Fail(token.error());
  return std::make_shared<Identity>(pid, session_id, sid, image_path, elevated, system,
                                    std::move(*process), std::move(*token));
}

// Needs only the token, so it can still answer after the process has exited. The same user with a
// different logon or elevation does not match.
bool Identity::MatchesToken(const identity::Token& token) {
  std::lock_guard lock(mu_);
  if (closed_ || !token_.valid()) return false;
  auto mine = token_.Query();
  auto theirs = token.Query();
  if (!mine || !theirs) return false;
  return mine->user_sid == theirs->user_sid && mine->elevated == theirs->elevated &&
         mine->admin_enabled == theirs->admin_enabled &&
         mine->session_id == theirs->session_id && mine->logon == theirs->logon;
}

// A second call does nothing. Taking the mutex keeps the process and token from being closed while
// another method is using them.
void Identity::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  process_.Close();
  token_.Close();
}

}  // namespace quilo::winidentity
