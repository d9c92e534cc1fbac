// WebSocket framing and the opening handshake's key check, for the "ws" transport and for the
// test peers that serve it: one codec for both sides.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quilo::transport::ws {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline constexpr size_t kMaxControlPayload = 125;
inline constexpr size_t kMaxHeadSize = 14;

struct FrameHead {
  bool fin = true;
  Opcode opcode = Opcode::kBinary;
  bool masked = false;
  std::array<uint8_t, 4> mask{};
  uint64_t length = 0;
  bool Control() const { return static_cast<uint8_t>(opcode) >= 0x8; }
};

// A new Sec-WebSocket-Key: 16 random bytes in base64.
base::Result<std::string> NewKey();
// The Sec-WebSocket-Accept value that answers key.
std::string AcceptFor(std::string_view key);

// The size of a frame head whose first two bytes are first2 (2 to 14).
size_t HeadSize(std::span<const uint8_t, 2> first2);
// A frame head of HeadSize bytes. ErrProtocol (datapath's) for reserved bits, an unknown opcode,
// a control frame that is fragmented or longer than 125 bytes, or a length above 2^63.
base::Result<FrameHead> DecodeHead(std::span<const uint8_t> head);
// Appends a frame head for a payload of length; masked when mask is given.
void AppendHead(std::vector<uint8_t>& out, Opcode opcode, uint64_t length,
                const std::array<uint8_t, 4>* mask);
// XORs data with mask, data starting offset bytes into the frame's payload.
void ApplyMask(std::span<uint8_t> data, const std::array<uint8_t, 4>& mask, uint64_t offset);

}  // namespace quilo::transport::ws
