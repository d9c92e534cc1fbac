/*
 * Queues bytes between the threads that serve HTTP requests and the relay's thread, which blocks
 * in Read and Write. Packet or Stream fills the upload queue and Read drains it; Write fills the
 * download buffer and TakeDown drains it. One mutex guards this state and one condition variable
 * serves all the waits, so a change that can end a wait notifies everyone. Callbacks and wakers
 * run after the mutex is released.
 */
#include "testing/xhttppeer/session.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quilo::xhttppeer {

void Waker::Raise() {
  // Held across the write, so that Close cannot return while the descriptor is still in use here.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void Waker::Close() {
  std::lock_guard lock(mu_);
  fd_ = -1;
}

std::optional<size_t> Session::Read(std::span<uint8_t> buffer) {
  std::function<void(size_t)> consumed;
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return up_size_ > 0 || up_ended_ || gone_; });
    // Bytes queued before EndUpload are handed out first. After them 0 reports an orderly end,
    // while nullopt reports a session that was left.
    if (up_size_ == 0) {
      if (gone_) return std::nullopt;
      return 0;
    }
    while (n < buffer.size() && !up_.empty()) {
      std::string& front = up_.front();
      const size_t take = std::min(buffer.size() - n, front.size() - up_front_);
      std::memcpy(buffer.data() + n, front.data() + up_front_, take);
      n += take;
      up_front_ += take;
      if (up_front_ == front.size()) {
        up_.pop_front();
        up_front_ = 0;
      }
    }
    up_size_ -= n;
    counts_.up_bytes += n;
    consumed = consumed_;
  }
  cv_.notify_all();
  // The peer locks its own mutex in this callback and also holds that mutex while it asks for
  // Counts, so a call with mu_ held could deadlock.
  changed_();
  if (consumed) consumed(n);
  return n;
}

bool Session::Write(std::span<const uint8_t> data) {
  std::shared_ptr<Waker> waker;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return down_.size() < kDownLimit || gone_; });
    if (gone_ || down_closed_) return false;
    down_.append(reinterpret_cast<const char*>(data.data()), data.size());
    counts_.down_bytes += data.size();
    waker = waker_;
  }
  cv_.notify_all();
  changed_();
  if (waker) waker->Raise();
  return true;
}

void Session::CloseWrite() {
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard lock(mu_);
    down_closed_ = true;
    waker = waker_;
  }
  cv_.notify_all();
  if (waker) waker->Raise();
}

bool Session::Gone() const { return gone_; }

bool Session::Packet(uint64_t n, std::string data) {
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    // With next_ at 3 and max_ahead_ at 2, packets 4 and 5 are held and 6 is refused. When 3
    // comes, the loop below moves 3, 4 and 5 to the relay's queue and next_ becomes 6; a repeated
    // 3 is then refused.
    if (gone_ || relay_done_ || up_ended_ || n < next_ || held_.contains(n) ||
        n > next_ + static_cast<uint64_t>(max_ahead_)) {
      ++counts_.refused_posts;
    } else {
      taken = true;
      ++counts_.posts;
      held_.emplace(n, std::move(data));
      for (auto it = held_.begin(); it != held_.end() && it->first == next_; it = held_.erase(it)) {
        up_size_ += it->second.size();
        if (!it->second.empty()) up_.push_back(std::move(it->second));
        ++next_;
      }
      counts_.most_held = std::max(counts_.most_held, static_cast<int>(held_.size()));
    }
  }
  cv_.notify_all();
  changed_();
  return taken;
}

bool Session::Stream(std::string_view data, bool wait) {
  {
    std::unique_lock lock(mu_);
    if (wait) cv_.wait(lock, [&] { return up_size_ < kUpLimit || gone_ || relay_done_; });
    if (gone_ || relay_done_) return false;
    if (data.empty()) return true;
    up_.emplace_back(data);
    up_size_ += data.size();
  }
  cv_.notify_all();
  return true;
}

void Session::EndUpload() {
  {
    std::lock_guard lock(mu_);
    up_ended_ = true;
  }
  cv_.notify_all();
}

void Session::OnConsumed(std::function<void(size_t)> consumed) {
  std::lock_guard lock(mu_);
  consumed_ = std::move(consumed);
}

void Session::AttachDownload(std::shared_ptr<Waker> waker, const std::string& protocol) {
  {
    std::lock_guard lock(mu_);
    waker_ = std::move(waker);
    counts_.download = true;
    if (counts_.protocol.empty()) counts_.protocol = protocol;
  }
  changed_();
}

Session::Taken Session::TakeDown(size_t max) {
  Taken t;
  {
    std::lock_guard lock(mu_);
    const size_t n = std::min(max, down_.size());
    t.bytes = down_.substr(0, n);
    down_.erase(0, n);
    // With 100 bytes left and the writer closed, a max of 60 gives 60 bytes and not ended, then 40
    // bytes with ended set.
    t.ended = (down_.empty() && down_closed_) || gone_;
  }
  cv_.notify_all();
  return t;
}

void Session::Leave() {
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard lock(mu_);
    // Atomic so that Gone needs no lock, yet set under mu_: a waiter could otherwise check it,
    // miss the notify and sleep on.
    gone_ = true;
    up_.clear();
    up_size_ = 0;
    held_.clear();
    down_.clear();
    waker = waker_;
  }
  cv_.notify_all();
  if (waker) waker->Raise();
}

void Session::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  counts_.mode = mode;
}

SessionCounts Session::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void Session::RelayDone() {
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard lock(mu_);
    counts_.ended = true;
    relay_done_ = true;
    down_closed_ = true;
    up_.clear();
    up_size_ = 0;
    held_.clear();
    consumed_ = nullptr;
    waker = waker_;
  }
  cv_.notify_all();
  changed_();
  if (waker) waker->Raise();
}

}  // namespace quilo::xhttppeer
