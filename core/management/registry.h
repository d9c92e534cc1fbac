// The UI lease registry: one lease per registered user-interface process, tied to that very
// process and dropped once it has ended, with the hand-over from the launcher to the app it
// starts.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/management/authorize.h"

namespace quilo::management {

inline constexpr size_t kMaxLeases = 64;

class UIRegistry {
 public:
  UIRegistry() = default;
  UIRegistry(const UIRegistry&) = delete;
  UIRegistry& operator=(const UIRegistry&) = delete;
  ~UIRegistry() { (void)Close(); }

  // A lease for the peer's live process (the same one again for the same process and user).
  // ErrIdentity, ErrUnavailable with 64 leases, or the random source's error.
  base::Result<std::string> Register(const Peer& peer);
  // A lease for a process started by the live process of the parent lease, in the same user
  // session; recorded as the one that took over from the parent. ErrIdentity otherwise.
  base::Result<std::string> RegisterHandoff(const Peer& peer, std::string_view parent_lease);
  // The lease that took over from the peer's own lease, while it is registered; else empty.
  std::string Acknowledged(const Peer& peer, std::string_view lease);
  // Marks the peer's own lease as asked to exit (it stays until its process ends).
  base::Error Release(const Peer& peer, std::string_view lease);
  // Whether any lease is left once ended processes are dropped.
  bool AnyLive();
  base::Error Close();

 private:
  struct Lease {
    winidentity::IdentityRef identity;
    bool requested_exit = false;
    std::string child_lease;
  };
  void pruneLocked();

  std::mutex mu_;
  std::map<std::string, Lease> leases_;
};

}  // namespace quilo::management
