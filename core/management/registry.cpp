/*
 * Keeps a map from random lease ids to retained process identities, guarded by one mutex. Register
 * adds a lease, RegisterHandoff links a parent's lease to its child's, and Acknowledged lets the
 * parent read that link. Leases of ended processes are dropped when a later call prunes, not at
 * the moment the process ends.
 */
#include "core/management/registry.h"

#include "base/encoding.h"
#include "base/random.h"

namespace quilo::management {

// The caller must hold mu_. The identity is closed before its entry is erased, and erase supplies
// the next iterator.
void UIRegistry::pruneLocked() {
  for (auto it = leases_.begin(); it != leases_.end();) {
    if (!it->second.identity->Alive()) {
      it->second.identity->Close();
      it = leases_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<std::string> UIRegistry::Register(const Peer& peer) {
  if (!peer.has_identity() || !peer.Alive()) return base::Fail(ErrIdentity);
  base::Result<winidentity::IdentityRef> copy = peer.RetainIdentity();
  if (!copy) return base::Fail(copy.error());
  std::lock_guard lock(mu_);
  // Pruning first keeps ended processes from filling the limit, or from matching a new process
  // that was given the same pid.
  pruneLocked();
  // The retained copy belongs to this call until it is stored in the map, so the returns before
  // that close it.
  for (const auto& [id, lease] : leases_) {
    if (lease.identity->pid == (*copy)->pid && lease.identity->sid == (*copy)->sid) {
      (*copy)->Close();
      return id;
    }
  }
  if (leases_.size() >= kMaxLeases) {
    (*copy)->Close();
    return base::Fail(ErrUnavailable);
  }
  base::Result<std::string> bytes = base::RandomBytes(16);
  if (!bytes) {
    (*copy)->Close();
    return base::Fail(bytes.error());
  }
  // 16 random bytes become an id of 32 hex digits.
  const std::string id = base::HexEncode(*bytes);
  leases_[id] = Lease{*copy, false, ""};
  return id;
}

base::Result<std::string> UIRegistry::RegisterHandoff(const Peer& peer,
                                                      std::string_view parent_lease) {
  base::Result<uint32_t> parent_pid = peer.ParentPID();
  if (!parent_pid) return base::Fail(ErrIdentity);
  {
    // The lock is released at the end of this block because Register takes the same non-recursive
    // mutex.
    std::lock_guard lock(mu_);
    auto it = leases_.find(std::string(parent_lease));
    if (it == leases_.end() || !it->second.identity->Alive() ||
        it->second.identity->pid != *parent_pid || it->second.identity->sid != peer.SID() ||
        it->second.identity->session_id != peer.SessionID()) {
      return base::Fail(ErrIdentity);
    }
  }
  base::Result<std::string> id = Register(peer);
  if (!id) return id;
  std::lock_guard lock(mu_);
  // The parent is looked up again, since its lease may have been dropped while the lock was free.
  auto it = leases_.find(std::string(parent_lease));
  if (it == leases_.end() || !it->second.identity->Alive()) return base::Fail(ErrIdentity);
  it->second.child_lease = *id;
  return id;
}

std::string UIRegistry::Acknowledged(const Peer& peer, std::string_view lease) {
  std::lock_guard lock(mu_);
  pruneLocked();
  auto it = leases_.find(std::string(lease));
  // The child's lease must still be in the map after pruning; otherwise the parent gets an empty
  // string.
  if (it == leases_.end() || it->second.identity->pid != peer.PID() ||
      it->second.identity->sid != peer.SID() || it->second.child_lease.empty() ||
      !leases_.contains(it->second.child_lease)) {
    return {};
  }
  return it->second.child_lease;
}

base::Error UIRegistry::Release(const Peer& peer, std::string_view lease) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(std::string(lease));
  if (it == leases_.end() || !peer.has_identity() || !peer.Alive() ||
      it->second.identity->pid != peer.PID() || it->second.identity->sid != peer.SID()) {
    return ErrIdentity;
  }
  it->second.requested_exit = true;
  return {};
}

bool UIRegistry::AnyLive() {
  std::lock_guard lock(mu_);
  pruneLocked();
  return !leases_.empty();
}

// Calling it again is harmless, as the map is then empty; the destructor relies on it too.
base::Error UIRegistry::Close() {
  std::lock_guard lock(mu_);
  for (auto& [id, lease] : leases_) lease.identity->Close();
  leases_.clear();
  return {};
}

}  // namespace quilo::management
