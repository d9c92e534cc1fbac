// The two pieces of a session that both ends of the protocol use: the bounded buffer of bytes
// received for one session, and the serialised sending half of an underlay.
//
// Failures: a buffer that failed hands out its error from then on (the bytes still in it are
// dropped); a writer whose connection failed to write refuses every later segment with that
// error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "base/frames.h"
#include "proxyengine/lifetime/connection.h"
#include "proxyengine/mierumux/codec.h"

namespace quilo::mierumux {

// The most bytes one session holds before the underlay's reader waits for the session's reader:
// a slow session slows its underlay instead of growing without bound.
inline constexpr size_t kSessionBuffer = 256 * 1024;

class SessionBuffer {
 public:
  explicit SessionBuffer(size_t cap = kSessionBuffer) : cap_(cap) {}

  // Appends data, waiting while the buffer is full (a buffer that is empty takes any size).
  // False, with data dropped, once the buffer has failed.
  bool Push(std::string data);
  // The peer sends nothing more: reads give 0 once the bytes held are read.
  void End();
  // From now on reads fail with err and Push refuses; the first failure stays.
  void Fail(const base::Error& err);
  // The peer is gone: Push refuses, reads give the bytes held and then fail with err.
  void FailAfterData(const base::Error& err);

  // Up to buf.size() bytes, waiting for some; 0 after End and the last byte; the failure.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Exactly buf.size() bytes; ErrTruncated when the end comes first.
  base::Error ReadFull(std::span<uint8_t> buf);

  // The failure, empty while there is none.
  base::Error Failure() const;

 private:
  mutable std::mutex mu_;  // guards everything below; never held across a call out
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t offset_ = 0;  // bytes of chunks_.front() already read
  size_t size_ = 0;
  const size_t cap_;
  bool ended_ = false;
  base::Error failed_;       // reads fail at once
  base::Error failed_late_;  // reads fail once the bytes held are read
};

// The session ended before the bytes a reader needed arrived.
inline const base::Error ErrTruncated = base::Error::New("mieru session ended early");

// A ByteReader over a session buffer, for the SOCKS5 codec's readers.
class SessionByteReader final : public base::ByteReader {
 public:
  explicit SessionByteReader(SessionBuffer& in) : in_(in) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    return in_.Read(std::span(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()));
  }

 private:
  SessionBuffer& in_;
};

// The sending half of one underlay: seals and writes whole segments one at a time, splitting a
// payload over as many segments as it needs.
class UnderlayWriter {
 public:
  UnderlayWriter(std::shared_ptr<lifetime::Connection> conn, SegmentSealer sealer)
      : conn_(std::move(conn)), sealer_(std::move(sealer)) {}

  // Sends metadata with payload: one segment, or for data segments one per kMaxPayload bytes
  // (an open request carries at most kMaxPayload; the rest follows as data of its kind). The
  // write error, which also refuses every later send.
  base::Error Send(Metadata metadata, std::span<const uint8_t> payload);

 private:
  base::Error sendOne(const Metadata& metadata, std::span<const uint8_t> payload);

  std::mutex mu_;  // serialises segments; held across the write of one send
  std::shared_ptr<lifetime::Connection> conn_;
  SegmentSealer sealer_;
  base::Error failed_;
};

}  // namespace quilo::mierumux
