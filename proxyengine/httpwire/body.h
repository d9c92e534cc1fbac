// A message body as the HTTP clients of this package hand it around: request bodies that a
// client pulls from, response bodies that a caller reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"

namespace quilo::httpwire {

// The body was closed, or the exchange it belongs to has ended (the platform's closed-pipe
// error, kept with its usual text).
inline const base::Error ErrClosedPipe = base::Error::New("io: read/write on closed pipe");

class Body {
 public:
  virtual ~Body() = default;
  // Up to buf.size() bytes, blocking until some arrive; 0 at the end of the body. An error once
  // the exchange failed (the same error on every later call).
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Ends the body: a Read blocked on another thread returns at once, later ones fail. May be
  // called more than once and from any thread; every call returns the first call's result.
  virtual base::Error Close() = 0;
};

// A body over bytes held in memory (Close only stops further reads).
class BytesBody final : public Body {
 public:
  explicit BytesBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Close() override;

 private:
  std::string data_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
};

// A request body fed by a writer while the client pulls it: the upload side of a full-duplex
// exchange (a tunnel). Write blocks while kCap bytes wait unread; CloseWrite ends the body after
// what was written; Close (by the client, or the writer giving up) makes every later Write and
// Read fail with ErrClosedPipe and wakes the blocked ones.
class PipeBody final : public Body {
 public:
  static constexpr size_t kCap = 256 * 1024;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Close() override;
  // All of data, blocking while the pipe is full; ErrClosedPipe once closed.
  base::Error Write(std::span<const uint8_t> data);
  void CloseWrite();

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::string data_;
  size_t pos_ = 0;
  bool write_closed_ = false;
  bool closed_ = false;
};

}  // namespace quilo::httpwire
