// The tunnel's four wire messages: their types, sizes, field offsets and the small readers and
// writers of their headers. Multi-byte integers are little-endian.
//
//   initiation  148 bytes: type, sender index, ephemeral (32), sealed static key (48),
//                          sealed timestamp (28), mac1 (16), mac2 (16)
//   response     92 bytes: type, sender index, receiver index, ephemeral (32), sealed empty (16),
//                          mac1 (16), mac2 (16)
//   cookie reply 64 bytes: type, receiver index, nonce (24), sealed cookie (32)
//   transport  >= 32 bytes: type, receiver index, counter (8), sealed packet (tag included)
//
// The type is a 4-byte field (1 to 4 in the plain protocol); obfuscation (obfuscation.h) may
// replace it. Nothing here checks MACs or keys; readers of a message of the wrong size return
// nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quilo::wireguard {

enum class MessageType : uint8_t { kInitiation, kResponse, kCookieReply, kTransport };

// The plain protocol's type field values.
inline constexpr uint32_t kInitiationTypeValue = 1;
inline constexpr uint32_t kResponseTypeValue = 2;
inline constexpr uint32_t kCookieReplyTypeValue = 3;
inline constexpr uint32_t kTransportTypeValue = 4;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTimestampSize = 12;  // TAI64N
inline constexpr size_t kCookieSize = 16;
inline constexpr size_t kCookieNonceSize = 24;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagSize;  // a keepalive

// Field offsets.
inline constexpr size_t kInitiationSenderOffset = 4;
inline constexpr size_t kInitiationEphemeralOffset = 8;
inline constexpr size_t kInitiationStaticOffset = 40;     // 32 + 16 tag
inline constexpr size_t kInitiationTimestampOffset = 88;  // 12 + 16 tag
inline constexpr size_t kInitiationMac1Offset = 116;
inline constexpr size_t kInitiationMac2Offset = 132;
inline constexpr size_t kResponseSenderOffset = 4;
inline constexpr size_t kResponseReceiverOffset = 8;
inline constexpr size_t kResponseEphemeralOffset = 12;
inline constexpr size_t kResponseEmptyOffset = 44;
inline constexpr size_t kResponseMac1Offset = 60;
inline constexpr size_t kResponseMac2Offset = 76;
inline constexpr size_t kCookieReplyReceiverOffset = 4;
inline constexpr size_t kCookieReplyNonceOffset = 8;
inline constexpr size_t kCookieReplyCookieOffset = 32;
inline constexpr size_t kTransportReceiverOffset = 4;
inline constexpr size_t kTransportCounterOffset = 8;

// Counters and ages at which a session must be renewed or may no longer be used.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
// 2^64 - 2^13: counters at or beyond it are never sent or accepted.
inline constexpr uint64_t kRejectAfterMessages = uint64_t{0} - (uint64_t{1} << 13);
inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::milliseconds kRekeyTimeoutJitterMax{333};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
inline constexpr std::chrono::seconds kCookieSecretLifetime{120};
// Initiations from one peer closer together than this are dropped as a flood.
inline constexpr std::chrono::milliseconds kMinInitiationInterval{20};

uint32_t LoadLe32(const uint8_t* p);
uint64_t LoadLe64(const uint8_t* p);
void StoreLe32(uint8_t* p, uint32_t v);
void StoreLe64(uint8_t* p, uint64_t v);

// The size a message of this type has on the wire (transport: the smallest one).
size_t MessageSize(MessageType type);
// The plain protocol's type field value of a message type.
uint32_t PlainTypeValue(MessageType type);
// The offset of mac1 in an initiation or response.
size_t Mac1Offset(MessageType type);

// The header of a transport message; nothing when data is shorter than kTransportMinSize.
struct TransportHeader {
  uint32_t receiver_index = 0;
  uint64_t counter = 0;
};
std::optional<TransportHeader> ReadTransportHeader(std::span<const uint8_t> data);
// Writes type value, receiver index and counter into the first 16 bytes of out.
void WriteTransportHeader(std::span<uint8_t> out, uint32_t type_value, uint32_t receiver_index,
                          uint64_t counter);

// The receiver index of a response, cookie reply or transport message of at least its size;
// nothing for an initiation (it has none) or a short message.
std::optional<uint32_t> ReceiverIndexOf(MessageType type, std::span<const uint8_t> message);

// The size a packet of payload_size bytes is padded to with zeros before sealing: the next
// multiple of 16, but never beyond mtu (and never below payload_size).
size_t PaddedSize(size_t payload_size, size_t mtu);

}  // namespace quilo::wireguard
