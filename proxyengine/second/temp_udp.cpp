/*
 * Runs the life of one UDP association on a thread of its own. Reads and writes enter through
 * admit and leave through release, which keep the count io_. The task in run sleeps on cv_ until
 * the idle timer has fired or something retired the association; then it closes both connections,
 * waits for io_ to reach 0 and sets done_. Close only asks for this and waits, so the cleanup has
 * one place and happens once.
 */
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
  // Close returns once done_ is set, while run may still be on its way out; the join keeps the
  // members alive until it has left.
  if (task_.joinable()) task_.join();
}

// The check and the count share one lock, so once retired_ is set io_ can only fall and run's wait
// for 0 is final.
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
    // Checked again after each dropped datagram, so a stream of foreign ones cannot hold up the
    // cleanup, which waits for this call.
    if (IsRetired()) return base::Fail(lifetime::ErrConnectionClosed);
    auto got = packet_->ReadFrom(buf);
    if (!got) return base::Fail(got.error());
    const socket::Address& source = got->second;
    {
      std::lock_guard lock(remote_mu_);
      if (source.ip != remote_.ip) continue;
      if (remote_.port != source.port) {
        // With remote port 0, a datagram from port 4000 of the right IP sets 4000; a later one
        // from port 4001 is dropped.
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
  // Armed here, not by the task: once this returns the clock holds the deadline (a fake clock's
  // waiters show it). The timer's call only wakes the task.
  if (alarm_armed_) {
    (void)alarm_.Reset(interval);
  } else {
    alarm_ = clock_.AfterFunc(interval, [this] {
      std::lock_guard l(mu_);
      fired_ = true;
      cv_.notify_all();
    });
    alarm_armed_ = true;
  }
}

// Not to be called from inside control_.Close(): that runs on the task, which sets done_ only
// afterwards.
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
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return fired_ || retired_; });
      if (retired_) break;
      fired_ = false;
      // A call that fired before SetTimeout moved the check is not the check.
      if (!next_check_ || clock_.Monotonic() < *next_check_) continue;
      if (!activity_) {
        retireLocked();
        break;
      }
      activity_ = false;
      // With 30 s set at second 100 and one datagram at 110, the check at 130 moves on to 160 and
      // retires there.
      next_check_ = base::internal::AddClamped(clock_.Monotonic(), interval_);
      (void)alarm_.Reset(interval_);
    }
  } catch (...) {
    abnormal = ErrTempUdpCleanupIncomplete;
  }
  bool armed;
  {
    std::lock_guard lock(mu_);
    // Retiring comes before the look at alarm_armed_: SetTimeout then returns early, so no timer
    // can be armed later.
    retireLocked();
    armed = alarm_armed_;
  }
  if (armed) alarm_.StopAndWait();
  base::Error control = closeResource([this] { return control_.Close(); });
  base::Error packet = closeResource([this] { return packet_->Close(); });
  std::unique_lock lock(mu_);
  // The socket is closed before this wait, since an operation blocked in it would keep io_ above
  // 0.
  cv_.wait(lock, [&] { return io_ == 0; });
  close_err_ = base::Join({abnormal, control, packet});
  lock.unlock();
  done_.Set();
}

}  // namespace quilo::second
