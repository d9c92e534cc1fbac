/*
 * Moves packets between callers and a TUN descriptor, with a poller for the reader to sleep on
 * when the queue is empty. Read and Write count themselves in with enter and out with leave; Close
 * bars new calls, wakes the sleepers and waits for the count to reach zero before it closes the
 * interface. That order keeps fd_ valid for every call inside.
 */
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "testing/wgpeer/kernel_device.h"

namespace quilo::wgpeer {

base::Result<std::shared_ptr<KernelDevice>> KernelDevice::Create(std::unique_ptr<tun::Tun> tun) {
  if (!tun || tun->options().offload) {
    return base::Fail(base::Wrap(tun::ErrBadOptions, "kernel packet device: %w"));
  }
  base::Result<socket::Poller> poller = socket::Poller::Create();
  if (!poller) return base::Fail(poller.error());
  if (base::Error err = poller->Add(tun->fd(), 0)) return base::Fail(err);
  return std::shared_ptr<KernelDevice>(new KernelDevice(std::move(tun), std::move(*poller)));
}

// Members are initialised in the order the class declares them, so the values read from tun must
// be declared before tun_, which takes it over.
KernelDevice::KernelDevice(std::unique_ptr<tun::Tun> tun, socket::Poller poller)
    : name_(tun->name()),
      mtu_(tun->mtu()),
      index_(tun->index()),
      fd_(tun->fd()),
      tun_(std::move(tun)),
      poller_(std::move(poller)) {}

KernelDevice::~KernelDevice() { Close(); }

bool KernelDevice::enter() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  ++active_;
  return true;
}

void KernelDevice::leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0) drained_.notify_all();
}

base::Result<size_t> KernelDevice::Read(std::span<uint8_t> packet) {
  if (!enter()) return base::Fail(tun::ErrDeviceClosed);
  // Counts the call out on every return path; a missed leave would make Close wait forever.
  struct Leave {
    KernelDevice* d;
    ~Leave() { d->leave(); }
  } left{this};
  // One byte beyond the caller's buffer tells a packet that did not fit from one that did.
  uint8_t beyond = 0;
  for (;;) {
    // With a 200-byte buffer, a 228-byte packet fills both parts and readv returns 201, which is
    // over 200 and so marks it as too long.
    iovec iov[2] = {{packet.data(), packet.size()}, {&beyond, 1}};
    const ssize_t n = ::readv(fd_, iov, 2);
    if (n > 0 && static_cast<size_t>(n) <= packet.size()) return static_cast<size_t>(n);
    if (n > 0) continue;  // too long for packet: dropped
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Fail(base::OsErr("read", name_, errno));
    // The queue is empty, so the call sleeps until a packet comes or Close stops the poller.
    socket::Poller::Ready ready[1];
    base::Result<size_t> woke = poller_.Wait(ready, std::chrono::milliseconds(-1));
    if (!woke && base::Is(woke.error(), socket::ErrStopped)) {
      return base::Fail(tun::ErrDeviceClosed);
    }
    if (!woke) return base::Fail(woke.error());
    if (*woke > 0 && ready[0].error) return base::Fail(base::OsErr("read", name_, EBADF));
  }
}

base::Error KernelDevice::Write(std::span<const uint8_t> packet) {
  if (!enter()) return tun::ErrDeviceClosed;
  ssize_t n;
  do {
    n = ::write(fd_, packet.data(), packet.size());
  } while (n < 0 && errno == EINTR);
  // Saved before leave, whose locking and notifying could change errno.
  const int code = errno;
  leave();
  // A full queue drops the packet, as a link would.
  if (n < 0 && code != EAGAIN && code != ENOBUFS) return base::OsErr("write", name_, code);
  return {};
}

base::Error KernelDevice::Close() {
  // Callers that arrive while the first Close is running wait for it, and all of them get its
  // result.
  std::call_once(close_once_, [this] {
    std::unique_lock lock(mu_);
    closing_ = true;
    // Every wait in Read, now or later, returns.
    poller_.Stop();
    // The wait releases mu_, which lets the calls still inside take it in leave.
    drained_.wait(lock, [this] { return active_ == 0; });
    lock.unlock();
    close_err_ = tun_->Close();
  });
  return close_err_;
}

}  // namespace quilo::wgpeer
