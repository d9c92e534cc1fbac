/*
 * Implements the two bodies: one over a string in memory, and a bounded pipe between a writer and
 * a reader. In the pipe, both sides wait on one condition variable under one mutex, and every
 * change of state wakes all waiters, which then test their own condition again. CloseWrite lets
 * the reader drain what is left, while Close cuts off both sides at once.
 */
#include "proxyengine/httpwire/body.h"

#include <algorithm>
#include <cstring>

namespace quilo::httpwire {

base::Result<size_t> BytesBody::Read(std::span<uint8_t> buf) {
  if (closed_.load()) return base::Fail(ErrClosedPipe);
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Error BytesBody::Close() {
  closed_.store(true);
  return {};
}

base::Result<size_t> PipeBody::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || pos_ < data_.size() || write_closed_; });
  // Close wins over bytes still unread. After CloseWrite alone, those bytes are still handed out,
  // and n is 0 once they are gone.
  if (closed_) return base::Fail(ErrClosedPipe);
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  if (pos_ == data_.size()) {
    data_.clear();
    pos_ = 0;
  }
  cv_.notify_all();
  return n;
}

base::Error PipeBody::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
  return {};
}

base::Error PipeBody::Write(std::span<const uint8_t> data) {
  std::unique_lock lock(mu_);
  size_t done = 0;
  while (done < data.size()) {
    cv_.wait(lock, [&] { return closed_ || write_closed_ || data_.size() - pos_ < kCap; });
    if (closed_ || write_closed_) return ErrClosedPipe;
    // Takes what fits: 300 KiB into an empty pipe queues 256 KiB, and the other 44 KiB wait for
    // reads.
    const size_t n = std::min(data.size() - done, kCap - (data_.size() - pos_));
    data_.append(reinterpret_cast<const char*>(data.data() + done), n);
    done += n;
    cv_.notify_all();
  }
  return {};
}

void PipeBody::CloseWrite() {
  std::lock_guard lock(mu_);
  write_closed_ = true;
  cv_.notify_all();
}

}  // namespace quilo::httpwire
