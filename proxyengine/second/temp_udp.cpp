#include "proxyengine/second/temp_udp.h"

namespace quilo::second {
namespace {

// A close of something closed before counts as done.
base::Error closeResource(const std::function<base::Error()>& close) {
  try {
    base::Error err = close();
    return base::Is(err, lifetime::ErrConnectionClosed) ? base::Error{} : err;
  } catch (...) {
    return ErrTempUdpCleanupIncomplete;
  }
}

}  // namespace

TempUdpConn::TempUdpConn(std::unique_ptr<PacketSocket> packet, lifetime::Connection& control,
                         socket::Address expected, base::Clock& clock)
    : packet_(std::move(packet)), control_(control), clock_(clock), remote_(expected) {
  task_ = std::thread([this] { run(); });
}

TempUdpConn::~TempUdpConn() {
  (void)Close();
  if (task_.joinable()) task_.join();
}

bool TempUdpConn::admit() {
  std::lock_guard lock(mu_);
  if (retired_) return false;
  ++io_;
  return true;
}

void TempUdpConn::release() {
  std::lock_guard lock(mu_);
  if (--io_ == 0) cv_.notify_all();
}

void TempUdpConn::active() {
  std::lock_guard lock(mu_);
  if (!retired_) activity_ = true;
}

void TempUdpConn::retireLocked() {
  if (retired_) return;
  retired_ = true;
  cv_.notify_all();
}

void TempUdpConn::Retire() {
  std::lock_guard lock(mu_);
  retireLocked();
}

bool TempUdpConn::IsRetired() const {
  std::lock_guard lock(mu_);
  return retired_;
}

socket::Address TempUdpConn::RemoteAddr() const {
  std::lock_guard lock(remote_mu_);
  return remote_;
}

base::Result<size_t> TempUdpConn::Read(std::span<uint8_t> buf) {
  if (!admit()) return base::Fail(lifetime::ErrConnectionClosed);
  struct Release {
    TempUdpConn* c;
    ~Release() { c->release(); }
  } release{this};
  for (;;) {
    if (IsRetired()) return base::Fail(lifetime::ErrConnectionClosed);
    auto got = packet_->ReadFrom(buf);
    if (!got) return base::Fail(got.error());
    const socket::Address& source = got->second;
    {
      std::lock_guard lock(remote_mu_);
      if (source.ip != remote_.ip) continue;
      if (remote_.port != source.port) {
        if (remote_.port != 0) continue;
        remote_ = source;  // the first datagram from the client's IP fixes the port
      }
    }
    active();
    return got->first;
  }
}

base::Error TempUdpConn::Write(std::span<const uint8_t> data) {
  if (!admit()) return lifetime::ErrConnectionClosed;
  active();
  base::Error err = packet_->WriteTo(data, RemoteAddr());
  release();
  return err;
}

base::Result<std::pair<size_t, socket::Address>> TempUdpConn::ReadFrom(std::span<uint8_t> buf) {
  if (!admit()) return base::Fail(lifetime::ErrConnectionClosed);
  auto got = packet_->ReadFrom(buf);
  release();
  return got;
}

base::Error TempUdpConn::WriteTo(std::span<const uint8_t> data, const socket::Address& to) {
  if (!admit()) return lifetime::ErrConnectionClosed;
  base::Error err = packet_->WriteTo(data, to);
  release();
  return err;
}

void TempUdpConn::SetTimeout(std::chrono::nanoseconds interval) {
  std::lock_guard lock(mu_);
  if (retired_) return;
  if (interval.count() <= 0) {
    retireLocked();
    return;
  }
  interval_ = interval;
  next_check_ = base::internal::AddClamped(clock_.Monotonic(), interval);
  activity_ = false;
  wake_ = true;
  cv_.notify_all();
}

base::Error TempUdpConn::Close() {
  Retire();
  (void)done_.Wait(base::Context::Background());
  std::lock_guard lock(mu_);
  return close_err_;
}

// The lifetime's task: idle checks until retirement, then the cleanup.
void TempUdpConn::run() {
  base::Error abnormal;
  try {
    base::Timer timer;
    bool armed = false;
    std::unique_lock lock(mu_);
    while (!retired_) {
      if (next_check_) {
        const std::chrono::nanoseconds left =
            std::max(*next_check_ - clock_.Monotonic(), std::chrono::nanoseconds(0));
        fired_ = false;
        lock.unlock();
        if (armed) {
          timer.Reset(left);
        } else {
          timer = clock_.AfterFunc(left, [this] {
            std::lock_guard l(mu_);
            fired_ = true;
            cv_.notify_all();
          });
          armed = true;
        }
        lock.lock();
      }
      cv_.wait(lock, [&] { return fired_ || wake_ || retired_; });
      wake_ = false;
      if (retired_) break;
      if (fired_ && next_check_ && clock_.Monotonic() >= *next_check_) {
        if (activity_) {
          activity_ = false;
          next_check_ = base::internal::AddClamped(clock_.Monotonic(), interval_);
        } else {
          retireLocked();
        }
      }
      // Stop the armed timer before it is re-armed, so that a stale tick is not taken for a new
      // one.
      lock.unlock();
      if (armed) timer.Stop();
      lock.lock();
    }
    lock.unlock();
    if (armed) timer.StopAndWait();
  } catch (...) {
    abnormal = ErrTempUdpCleanupIncomplete;
  }
  {
    std::lock_guard lock(mu_);
    retireLocked();
  }
  base::Error control = closeResource([this] { return control_.Close(); });
  base::Error packet = closeResource([this] { return packet_->Close(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return io_ == 0; });
  close_err_ = base::Join({abnormal, control, packet});
  lock.unlock();
  done_.Set();
}

}  // namespace quilo::second
