// Length-prefixed frames over a byte stream: the framing of every local pipe.
//
// A frame is a 4-byte unsigned big-endian payload length followed by exactly that many bytes. A
// payload holds 1 to `cap` bytes; the cap and the error values belong to the protocol, whose
// package names them and passes them in.
//
//   base::Result<std::string> request = base::ReadFrame(conn, kMaxFrame, ErrRejected);
//   if (!request) return;  // close without a reply
//   ...
//   base::WriteFrame(conn, reply_text, kMaxFrame, ErrRejected, ErrUnavailable);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::base {

// A blocking byte source (a pipe, a socket, a buffer).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one and at most buffer.size() bytes, waiting as needed; 0 means the stream
  // has ended, an error that the source failed (or timed out, or was shut down).
  virtual Result<size_t> ReadSome(std::span<char> buffer) = 0;
};

// A blocking byte sink.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes some of data (a partial write is fine) and returns how many bytes it took; an error
  // when the sink failed.
  virtual Result<size_t> WriteSome(std::span<const char> data) = 0;
};

class ByteStream : public ByteReader, public ByteWriter {};

// A ByteStream over a borrowed connection whose Read(std::span<uint8_t>) gives Result<size_t>
// and whose Write(std::span<const uint8_t>) writes everything or fails.
template <typename Conn>
class ConnByteStream final : public ByteStream {
 public:
  explicit ConnByteStream(Conn& conn) : conn_(conn) {}
  Result<size_t> ReadSome(std::span<char> buffer) override {
    return conn_.Read(std::span(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()));
  }
  Result<size_t> WriteSome(std::span<const char> data) override {
    if (Error err =
            conn_.Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()))) {
      return Fail(err);
    }
    return data.size();
  }

 private:
  Conn& conn_;
};

inline constexpr size_t kFrameHeaderSize = 4;

// Reads one frame: exactly 4 header bytes, a length of 1 to cap (checked before anything more is
// read or allocated), then exactly that many bytes. Every fault (end of stream, transport error,
// bad length) returns `rejected` and no payload. Bytes after the frame are left in the stream.
Result<std::string> ReadFrame(ByteReader& reader, size_t cap, const Error& rejected);

// Writes one frame as one buffer, looping on partial writes. A payload that is empty or longer
// than cap returns `rejected` before any byte is written; a write error, a write that takes no
// bytes or claims more than it was given returns `unavailable` (part of the frame may be out:
// close the connection). The buffer is wiped afterwards, since payloads may carry secrets.
Error WriteFrame(ByteWriter& writer, std::string_view payload, size_t cap, const Error& rejected,
                 const Error& unavailable);

}  // namespace quilo::base
