// One connection's bytes for the XHTTP test peer, through TLS or not, on a non-blocking socket.
// Calls into the TLS object are serialized by a lock, so that one thread may read while another
// writes (HTTP/1.1 full duplex); the waits happen outside it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/frames.h"

struct ssl_st;

namespace quilo::xhttppeer {

class Io {
 public:
  Io(int fd, ssl_st* ssl, std::string prefix);
  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }

  // Without waiting: bytes read (> 0), 0 when it would block, -1 at the end or on failure.
  ssize_t TryRead(uint8_t* buf, size_t len);
  ssize_t TryWrite(const uint8_t* buf, size_t len);
  // Whether bytes are held inside (decrypted, or peeked) that no poll would report.
  bool Pending();
  // Waiting: at least one byte, 0 at the end or on failure.
  size_t Read(uint8_t* buf, size_t len);
  // Waiting: all of data; false on failure.
  bool WriteAll(std::string_view data);

 private:
  // want: the poll events the last would-block call waits for.
  ssize_t tryRead(uint8_t* buf, size_t len, short& want);
  ssize_t tryWrite(const uint8_t* buf, size_t len, short& want);

  int fd_;
  ssl_st* ssl_;
  std::mutex mu_;
  std::string prefix_;  // bytes peeked before the protocol was known
};

// The waiting Io as the HTTP/1.1 reader's source.
class IoReader final : public base::ByteReader {
 public:
  explicit IoReader(Io& io) : io_(io) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    return io_.Read(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
  }

 private:
  Io& io_;
};

}  // namespace quilo::xhttppeer
