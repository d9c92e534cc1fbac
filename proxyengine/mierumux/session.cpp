/*
 * Passes received bytes from the threads that push them to the threads that read them, and writes
 * outgoing segments in order. One mutex and one condition variable carry the whole hand-over:
 * pushes wait for room, reads wait for bytes, an end or a failure, and each change of state wakes
 * both sides. Sending shares nothing with the buffer; it has its own lock and keeps its first
 * error.
 */
#include "proxyengine/mierumux/session.h"

#include <algorithm>
#include <cstring>

namespace quilo::mierumux {

bool SessionBuffer::Push(std::string data) {
  if (data.empty()) return true;
  std::unique_lock lock(mu_);
  // With a cap of 262144 and 200000 bytes held, a push of 100000 waits until reads bring size_
  // down to 162144.
  cv_.wait(lock,
           [&] { return failed_ || failed_late_ || size_ == 0 || size_ + data.size() <= cap_; });
  if (failed_ || failed_late_) return false;
  size_ += data.size();
  chunks_.push_back(std::move(data));
  cv_.notify_all();
  return true;
}

void SessionBuffer::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void SessionBuffer::Fail(const base::Error& err) {
  std::lock_guard lock(mu_);
  // The check covers failed_ alone, so a Fail after FailAfterData still takes over and drops the
  // held bytes.
  if (failed_) return;
  failed_ = err ? err : lifetime::ErrConnectionClosed;
  chunks_.clear();
  offset_ = 0;
  size_ = 0;
  cv_.notify_all();
}

void SessionBuffer::FailAfterData(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (failed_ || failed_late_) return;
  failed_late_ = err ? err : lifetime::ErrConnectionClosed;
  cv_.notify_all();
}

base::Error SessionBuffer::Failure() const {
  std::lock_guard lock(mu_);
  return failed_ ? failed_ : failed_late_;
}

base::Result<size_t> SessionBuffer::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return failed_ || failed_late_ || size_ > 0 || ended_; });
  if (failed_) return base::Fail(failed_);
  if (size_ == 0) {
    // When End was called as well, it wins over the late failure: the reader gets a clean 0, since
    // the peer had finished sending.
    if (failed_late_ && !ended_) return base::Fail(failed_late_);
    return 0;
  }
  size_t copied = 0;
  while (copied < buf.size() && !chunks_.empty()) {
    const std::string& front = chunks_.front();
    const size_t n = std::min(buf.size() - copied, front.size() - offset_);
    std::memcpy(buf.data() + copied, front.data() + offset_, n);
    copied += n;
    offset_ += n;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
  }
  size_ -= copied;
  cv_.notify_all();
  return copied;
}

base::Error SessionBuffer::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) return n.error();
    // The span given to Read is not empty inside this loop, so 0 can only mean the end.
    if (*n == 0) return ErrTruncated;
    got += *n;
  }
  return {};
}

base::Error UnderlayWriter::sendOne(const Metadata& metadata, std::span<const uint8_t> payload) {
  auto bytes = sealer_.Seal(metadata, payload);
  if (!bytes) return bytes.error();
  return conn_->Write(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

base::Error UnderlayWriter::Send(Metadata metadata, std::span<const uint8_t> payload) {
  std::lock_guard lock(mu_);
  if (failed_) return failed_;
  const bool data =
      metadata.type == SegmentType::kClientData || metadata.type == SegmentType::kServerData;
  if (data && payload.empty()) return {};
  const SegmentType data_type =
      metadata.type == SegmentType::kOpenRequest ? SegmentType::kClientData : metadata.type;
  // The body runs before the test so that an open request without payload still goes out as one
  // segment; one with 2 * kMaxPayload + 1 bytes gives three, the later two typed as client data.
  do {
    const size_t n = std::min(payload.size(), kMaxPayload);
    if (base::Error err = sendOne(metadata, payload.first(n))) {
      failed_ = err;
      return err;
    }
    payload = payload.subspan(n);
    metadata.type = data_type;
  } while (!payload.empty() &&
           (data_type == SegmentType::kClientData || data_type == SegmentType::kServerData));
  return {};
}

}  // namespace quilo::mierumux
