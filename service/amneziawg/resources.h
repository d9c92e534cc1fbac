// What a tunnel owns and must close before its cleanup counts as proven: every live connection
// and flow of its relay, the stack's packet device, and the cleanup result they add up to.
//
// Failures: a close whose result is neither success nor "already closed" turns the cleanup
// result into ErrCleanupFailed (its cause is not kept); a connection whose close failed stays
// registered.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/once.h"
#include "platform/tun/device.h"
#include "service/amneziawg/errors.h"
#include "service/amneziawg/platform.h"

namespace quilo::amneziawg {

class Resources;

// A connection the tunnel owns. Its close runs once; every caller gets the stored result.
class OwnedConnection {
 public:
  OwnedConnection(std::weak_ptr<Resources> owner, std::shared_ptr<Closable> conn)
      : owner_(std::move(owner)), conn_(std::move(conn)) {}
  // Closes the connection, records the result with the owner and, unless the close failed,
  // forgets the connection there.
  base::Error Close();

 private:
  std::weak_ptr<Resources> owner_;  // weak: the registry holds the wrapper
  std::shared_ptr<Closable> conn_;
  base::Once<base::Error> once_{ErrCleanupFailed};
};

// The tunnel's resource state. All of it under one short-held lock, never across a close.
class Resources : public std::enable_shared_from_this<Resources> {
 public:
  // Registers conn and returns its owned wrapper; once retiring, closes conn and returns null.
  std::shared_ptr<OwnedConnection> Own(std::shared_ptr<Closable> conn);
  // From now on Own refuses; the connections still registered.
  std::vector<std::shared_ptr<OwnedConnection>> Retire();

  // Folds one close result into the cleanup result: success and "already closed" (directly or as
  // the cause of a wrapped error) change nothing; anything else makes it ErrCleanupFailed.
  void Record(const base::Error& result);
  // ErrAllocationIncomplete until the device exists.
  void DeviceCreated();
  base::Error CleanupError() const;
  size_t LiveConnections() const;

 private:
  friend class OwnedConnection;
  void forget(const OwnedConnection* conn);

  mutable std::mutex mu_;  // resourcesMu: held only for these short updates
  bool retiring_ = false;
  std::map<const OwnedConnection*, std::shared_ptr<OwnedConnection>> connections_;
  base::Error cleanup_err_ = ErrAllocationIncomplete;
};

// The stack's packet device as the tunnel owns it: everything forwarded, the close run once and
// recorded.
class OwnedNetDevice final : public tun::Device {
 public:
  OwnedNetDevice(std::shared_ptr<Resources> owner, std::shared_ptr<tun::Device> device)
      : owner_(std::move(owner)), device_(std::move(device)) {}
  std::string Name() const override { return device_->Name(); }
  uint32_t Mtu() const override { return device_->Mtu(); }
  base::Result<size_t> Read(std::span<uint8_t> packet) override { return device_->Read(packet); }
  base::Error Write(std::span<const uint8_t> packet) override { return device_->Write(packet); }
  base::Error Close() override;

 private:
  std::shared_ptr<Resources> owner_;
  std::shared_ptr<tun::Device> device_;
  base::Once<base::Error> once_{ErrCleanupFailed};
};

}  // namespace quilo::amneziawg
