/*
 * Encodes and decodes WebSocket frame heads, masks payloads and makes the handshake's key and
 * accept values. A reader passes two bytes to HeadSize, fetches the rest of the head, gives
 * exactly that much to DecodeHead, and then unmasks the payload with ApplyMask and the decoded
 * mask. Nothing is kept between calls, so the caller tracks the payload offset.
 */
#include "proxyengine/transport/websocket.h"

#include <openssl/evp.h>

#include <cstring>

#include "base/encoding.h"
#include "base/random.h"
#include "proxyengine/datapath/stream.h"

namespace quilo::transport::ws {
namespace {

// Fixed by RFC 6455; both sides must append the same text or their accept values differ.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

base::Error frameError(std::string_view what) {
  return base::Wrap(datapath::ErrProtocol, "%w: websocket " + std::string(what));
}

bool knownOpcode(uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

}  // namespace

base::Result<std::string> NewKey() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) return base::Fail(bytes.error());
  return base::Base64Encode(*bytes);
}

std::string AcceptFor(std::string_view key) {
  std::string in = std::string(key) + std::string(kAcceptGuid);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

size_t HeadSize(std::span<const uint8_t, 2> first2) {
  size_t size = 2;
  // The low seven bits are a length up to 125 or a marker: bytes 0x82 0xFE mean two more length
  // bytes and a mask, 2 + 2 + 4 = 8.
  const uint8_t len = first2[1] & 0x7F;
  if (len == 126) size += 2;
  if (len == 127) size += 8;
  if (first2[1] & 0x80) size += 4;
  return size;
}

base::Result<FrameHead> DecodeHead(std::span<const uint8_t> head) {
  // The exact size is required, so the indexing below needs no further bounds checks.
  if (head.size() < 2 || head.size() != HeadSize(head.first<2>())) {
    return base::Fail(frameError("frame head cut short"));
  }
  if (head[0] & 0x70) return base::Fail(frameError("frame sets reserved bits"));
  const uint8_t op = head[0] & 0x0F;
  if (!knownOpcode(op)) return base::Fail(frameError("frame has an unknown opcode"));
  FrameHead h;
  h.fin = (head[0] & 0x80) != 0;
  h.opcode = static_cast<Opcode>(op);
  h.masked = (head[1] & 0x80) != 0;
  const uint8_t len = head[1] & 0x7F;
  size_t at = 2;
  if (len < 126) {
    h.length = len;
  } else {
    const size_t bytes = len == 126 ? 2 : 8;
    // Big-endian: 0x01 0x00 gives 256.
    for (size_t i = 0; i < bytes; ++i) h.length = h.length << 8 | head[at + i];
    at += bytes;
    if (h.length >> 63) return base::Fail(frameError("frame length out of range"));
  }
  if (h.masked) std::memcpy(h.mask.data(), head.data() + at, 4);
  // Checked after the length is decoded, since a control frame may announce 126 or more in a
  // longer form.
  if (h.Control() && (!h.fin || h.length > kMaxControlPayload)) {
    return base::Fail(frameError("control frame is fragmented or too long"));
  }
  return h;
}

void AppendHead(std::vector<uint8_t>& out, Opcode opcode, uint64_t length,
                const std::array<uint8_t, 4>* mask) {
  out.push_back(static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode)));
  const uint8_t m = mask != nullptr ? 0x80 : 0;
  if (length < 126) {
    out.push_back(static_cast<uint8_t>(m | length));
  } else if (length <= 0xFFFF) {
    out.push_back(m | 126);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(m | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<uint8_t>(length >> shift));
  }
  if (mask != nullptr) out.insert(out.end(), mask->begin(), mask->end());
}

void ApplyMask(std::span<uint8_t> data, const std::array<uint8_t, 4>& mask, uint64_t offset) {
  // Eight bytes at a time with the key rotated to the offset: the payloads are whole segments.
  uint8_t rotated[8];
  // Eight is a multiple of the mask's four, so one rotated word fits every step; offset 5 starts
  // it at mask[1].
  for (size_t i = 0; i < 8; ++i) rotated[i] = mask[(offset + i) % 4];
  uint64_t word;
  std::memcpy(&word, rotated, 8);
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, data.data() + i, 8);
    v ^= word;
    std::memcpy(data.data() + i, &v, 8);
  }
  // i is a multiple of eight here, so the tail carries on from rotated[0].
  for (; i < data.size(); ++i) data[i] ^= rotated[i % 8];
}

}  // namespace quilo::transport::ws
