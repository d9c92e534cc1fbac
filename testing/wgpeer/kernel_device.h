// A packet device over a kernel TUN interface, for a tunnel that serves real routes: the
// namespace's own sockets reach the tunnel through the interface's routes.
//
// Read waits on the interface's descriptor together with a wake descriptor of its own, so Close
// wakes a blocked reader at once; Close then waits for every read and write in progress before it
// removes the interface. Failures: ErrDeviceClosed once Close has begun; a write the interface
// cannot queue is dropped (no error), as a full device does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "platform/socket/poller.h"
#include "platform/tun/device.h"
#include "platform/tun/tun.h"

namespace quilo::wgpeer {

class KernelDevice final : public tun::Device {
 public:
  // Takes over an interface made with Tun::Create (without offload). Fails only when the system
  // is out of descriptors.
  static base::Result<std::shared_ptr<KernelDevice>> Create(std::unique_ptr<tun::Tun> tun);
  ~KernelDevice() override;
  KernelDevice(const KernelDevice&) = delete;
  KernelDevice& operator=(const KernelDevice&) = delete;

  std::string Name() const override { return name_; }
  uint32_t Mtu() const override { return mtu_; }
  base::Result<size_t> Read(std::span<uint8_t> packet) override;
  base::Error Write(std::span<const uint8_t> packet) override;
  base::Error Close() override;

  // The interface's index in its namespace.
  uint32_t index() const { return index_; }

 private:
  KernelDevice(std::unique_ptr<tun::Tun> tun, socket::Poller poller);
  // Counts a call in; false once Close has begun.
  bool enter();
  void leave();

  const std::string name_;
  const uint32_t mtu_;
  const uint32_t index_;
  const int fd_;  // the interface's descriptor, valid while tun_ is open
  std::unique_ptr<tun::Tun> tun_;
  socket::Poller poller_;  // watches fd_; stopped once Close has begun

  // Guards closing_ and active_; Close waits on drained_ until no call is inside.
  std::mutex mu_;
  std::condition_variable drained_;
  bool closing_ = false;
  int active_ = 0;
  std::once_flag close_once_;
  base::Error close_err_;
};

}  // namespace quilo::wgpeer
