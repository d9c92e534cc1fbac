/*
 * Wraps another bind and logs each datagram on its way through in either direction, so that a test
 * can inspect the log or wait on it. The mutex guards the log and the drop flag but is not held
 * during calls to the inner bind, so a blocked Receive does not stop Send.
 */
#include "proxyengine/wireguard/testing/recording_bind.h"

namespace quilo::wireguard::testing {

base::Result<Datagram> RecordingBind::Receive(std::span<uint8_t> buf) {
  for (;;) {
    auto got = inner_->Receive(buf);
    if (!got) return got;
    // record locks mu_ itself, so the lock below may only be taken after it returns.
    record({true, got->from, std::vector<uint8_t>(buf.begin(), buf.begin() + got->size)});
    std::lock_guard lock(mu_);
    if (!drop_incoming_) return got;
  }
}

base::Error RecordingBind::Send(const socket::Address& to, std::span<const uint8_t> datagram) {
  // Logged before sending, so a send that fails is in the log too.
  record({false, to, std::vector<uint8_t>(datagram.begin(), datagram.end())});
  return inner_->Send(to, datagram);
}

std::vector<Recorded> RecordingBind::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

bool RecordingBind::WaitFor(const std::function<bool(const std::vector<Recorded>&)>& pred,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held and must not call Log or another method that locks it.
  return changed_.wait_for(lock, limit, [&] { return pred(log_); });
}

void RecordingBind::SetDropIncoming(bool drop) {
  std::lock_guard lock(mu_);
  drop_incoming_ = drop;
}

void RecordingBind::record(Recorded r) {
  std::lock_guard lock(mu_);
  log_.push_back(std::move(r));
  changed_.notify_all();
}

}  // namespace quilo::wireguard::testing
