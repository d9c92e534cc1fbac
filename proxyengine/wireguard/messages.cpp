/*
 * Turns tunnel message headers into host integers and back, byte by byte, and maps each message
 * type to its size, type value and offsets. The loads and stores take bare pointers and check no
 * length, so the two header readers test the size before they touch the data. No state is kept
 * between calls.
 */
#include "proxyengine/wireguard/messages.h"

#include <algorithm>

namespace quilo::wireguard {

uint32_t LoadLe32(const uint8_t* p) {
  // Each byte is widened before its shift, since a plain int would reach its sign bit at 24. Bytes
  // 01 02 00 00 give 0x201.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t LoadLe64(const uint8_t* p) {
  return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32;
}

void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

size_t MessageSize(MessageType type) {
  switch (type) {
    case MessageType::kInitiation:
      return kInitiationSize;
    case MessageType::kResponse:
      return kResponseSize;
    case MessageType::kCookieReply:
      return kCookieReplySize;
    case MessageType::kTransport:
      return kTransportMinSize;
  }
  return 0;
}

uint32_t PlainTypeValue(MessageType type) {
  switch (type) {
    case MessageType::kInitiation:
      return kInitiationTypeValue;
    case MessageType::kResponse:
      return kResponseTypeValue;
    case MessageType::kCookieReply:
      return kCookieReplyTypeValue;
    case MessageType::kTransport:
      return kTransportTypeValue;
  }
  return 0;
}

size_t Mac1Offset(MessageType type) {
  return type == MessageType::kInitiation ? kInitiationMac1Offset : kResponseMac1Offset;
}

std::optional<TransportHeader> ReadTransportHeader(std::span<const uint8_t> data) {
  if (data.size() < kTransportMinSize) return std::nullopt;
  return TransportHeader{LoadLe32(data.data() + kTransportReceiverOffset),
                         LoadLe64(data.data() + kTransportCounterOffset)};
}

// out must hold at least 16 bytes, unchecked here; Keypair::Seal tests its buffer before calling.
void WriteTransportHeader(std::span<uint8_t> out, uint32_t type_value, uint32_t receiver_index,
                          uint64_t counter) {
  StoreLe32(out.data(), type_value);
  StoreLe32(out.data() + kTransportReceiverOffset, receiver_index);
  StoreLe64(out.data() + kTransportCounterOffset, counter);
}

std::optional<uint32_t> ReceiverIndexOf(MessageType type, std::span<const uint8_t> message) {
  if (type == MessageType::kInitiation || message.size() < MessageSize(type)) return std::nullopt;
  switch (type) {
    case MessageType::kResponse:
      return LoadLe32(message.data() + kResponseReceiverOffset);
    case MessageType::kCookieReply:
      return LoadLe32(message.data() + kCookieReplyReceiverOffset);
    default:
      return LoadLe32(message.data() + kTransportReceiverOffset);
  }
}

size_t PaddedSize(size_t payload_size, size_t mtu) {
  const size_t rounded = (payload_size + 15) / 16 * 16;
  // With mtu 1420, 100 bytes pad to 112, 1415 round to 1424 but stop at 1420, and 1500 stay 1500,
  // since the outer max keeps the payload whole.
  return std::max(payload_size, std::min(rounded, mtu));
}

}  // namespace quilo::wireguard
