/*
 * Keeps track of the connections a tunnel opens, so that retirement can close what is left and
 * report whether cleanup worked. Own registers a connection, Close unregisters it, and Retire
 * hands out those still registered. One mutex guards the registry, the retiring flag and the
 * cleanup error.
 */
#include "service/amneziawg/resources.h"

#include "proxyengine/lifetime/connection.h"

namespace quilo::amneziawg {

base::Error OwnedConnection::Close() {
  return once_.Do([this]() -> base::Error {
    base::Error err = conn_->Close();
    if (std::shared_ptr<Resources> owner = owner_.lock()) {
      owner->Record(err);
      // A close that failed otherwise stays registered, so LiveConnections still counts it.
      if (!err || base::Is(err, lifetime::ErrConnectionClosed)) owner->forget(this);
    }
    return err;
  });
}

std::shared_ptr<OwnedConnection> Resources::Own(std::shared_ptr<Closable> conn) {
  auto owned = std::make_shared<OwnedConnection>(weak_from_this(), std::move(conn));
  bool retiring = false;
  {
    std::lock_guard lock(mu_);
    connections_.emplace(owned.get(), owned);
    // Read under the same lock as the insertion: a connection is either in Retire's list or sees
    // the flag and is closed here. The close itself waits until the lock is released, since Record
    // and forget take it again.
    retiring = retiring_;
  }
  if (!retiring) return owned;
  (void)owned->Close();
  return nullptr;
}

std::vector<std::shared_ptr<OwnedConnection>> Resources::Retire() {
  std::lock_guard lock(mu_);
  retiring_ = true;
  std::vector<std::shared_ptr<OwnedConnection>> out;
  out.reserve(connections_.size());
  for (const auto& [key, conn] : connections_) out.push_back(conn);
  return out;
}

void Resources::Record(const base::Error& result) {
  // A close that finds the connection (or packet device) closed already is what a second owner
  // sees when the first one got there: nothing was left open.
  if (!result || base::Is(result, lifetime::ErrConnectionClosed) ||
      base::Is(result, tun::ErrDeviceClosed)) {
    return;
  }
  std::lock_guard lock(mu_);
  cleanup_err_ = ErrCleanupFailed;
}

void Resources::DeviceCreated() {
  std::lock_guard lock(mu_);
  // Clears only the incomplete-allocation state; a failed cleanup already recorded stays.
  if (cleanup_err_ == ErrAllocationIncomplete) cleanup_err_ = {};
}

base::Error Resources::CleanupError() const {
  std::lock_guard lock(mu_);
  return cleanup_err_;
}

size_t Resources::LiveConnections() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

void Resources::forget(const OwnedConnection* conn) {
  std::lock_guard lock(mu_);
  connections_.erase(conn);
}

base::Error OwnedNetDevice::Close() {
  return once_.Do([this] {
    base::Error err = device_->Close();
    owner_->Record(err);
    return err;
  });
}

}  // namespace quilo::amneziawg
