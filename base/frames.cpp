/*
 * Converts between a byte stream and whole length-prefixed payloads. ReadFrame uses ReadFull
 * twice, for the header and then for the payload it announces, while WriteFrame joins both parts
 * in one buffer and loops on WriteSome. No state is kept between calls, so after a failure the
 * stream may stand in the middle of a frame, and a further read could take payload bytes for a
 * length.
 */
#include "base/frames.h"

#include <cstdint>

#include "base/secret.h"

namespace quilo::base {
namespace {

// Fills buffer completely; false on end of stream, a transport error or a reader that claims
// more than it was asked for.
bool ReadFull(ByteReader& reader, std::span<char> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    Result<size_t> n = reader.ReadSome(buffer.subspan(done));
    // The last test keeps done within buffer.size(), so neither the subtraction nor the next
    // subspan can go out of range.
    if (!n || *n == 0 || *n > buffer.size() - done) return false;
    done += *n;
  }
  return true;
}

}  // namespace

Result<std::string> ReadFrame(ByteReader& reader, size_t cap, const Error& rejected) {
  char header[kFrameHeaderSize];
  if (!ReadFull(reader, header)) return Fail(rejected);
  // The uint8_t casts matter where char is signed: byte 0x80 would otherwise widen to 0xFFFFFF80
  // and overwrite the higher length bytes.
  const uint32_t length = (uint32_t(uint8_t(header[0])) << 24) |
                          (uint32_t(uint8_t(header[1])) << 16) |
                          (uint32_t(uint8_t(header[2])) << 8) | uint32_t(uint8_t(header[3]));
  if (length == 0 || length > cap) return Fail(rejected);
  std::string payload(length, '\0');
  if (!ReadFull(reader, payload)) {
    Wipe(payload);
    return Fail(rejected);
  }
  return payload;
}

Error WriteFrame(ByteWriter& writer, std::string_view payload, size_t cap, const Error& rejected,
                 const Error& unavailable) {
  // The UINT32_MAX test covers a cap above 32 bits, where the cast below would cut the length
  // short.
  if (payload.empty() || payload.size() > cap || payload.size() > UINT32_MAX) return rejected;
  const auto length = static_cast<uint32_t>(payload.size());
  std::string buffer;
  // Reserving the full size keeps append from reallocating, which would leave an unwiped copy of
  // the payload in freed memory.
  buffer.reserve(kFrameHeaderSize + payload.size());
  buffer.push_back(static_cast<char>(length >> 24));
  buffer.push_back(static_cast<char>(length >> 16));
  buffer.push_back(static_cast<char>(length >> 8));
  buffer.push_back(static_cast<char>(length));
  buffer.append(payload);
  Error result;
  size_t done = 0;
  while (done < buffer.size()) {
    const std::span<const char> rest(buffer.data() + done, buffer.size() - done);
    Result<size_t> n = writer.WriteSome(rest);
    if (!n || *n == 0 || *n > rest.size()) {
      result = unavailable;
      break;
    }
    done += *n;
  }
  Wipe(buffer);
  return result;
}

}  // namespace quilo::base
