#include "proxyengine/wireguard/obfuscation.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"

namespace quilo::wireguard {

uint32_t ObfuscationParams::TypeValue(MessageType type) const {
  switch (type) {
    case MessageType::kInitiation:
      return h1;
    case MessageType::kResponse:
      return h2;
    case MessageType::kCookieReply:
      return h3;
    case MessageType::kTransport:
      return h4;
  }
  // Reached only with a value outside the four enumerators.
  return 0;
}

size_t ObfuscationParams::PrefixSize(MessageType type) const {
  switch (type) {
    case MessageType::kInitiation:
      return s1;
    case MessageType::kResponse:
      return s2;
    default:
      return 0;
  }
}

// Compares every field, so a changed Jmin makes the parameters not plain even while Jc is 0.
bool ObfuscationParams::IsPlain() const { return *this == ObfuscationParams{}; }

void SetTypeField(const ObfuscationParams& params, MessageType type, std::span<uint8_t> message) {
  StoreLe32(message.data(), params.TypeValue(type));
}

base::Result<std::string> Frame(const ObfuscationParams& params, MessageType type,
                                std::span<const uint8_t> message) {
  const size_t prefix = params.PrefixSize(type);
  std::string out;
  if (prefix > 0) {
    auto random = base::RandomBytes(prefix);
    if (!random) return base::Fail(random.error());
    out = std::move(*random);
  }
  out.append(reinterpret_cast<const char*>(message.data()), message.size());
  // The type field comes after the prefix and is written into the copy, so the caller's message
  // stays as it was.
  SetTypeField(params, type,
               std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + prefix, 4));
  return out;
}

base::Result<std::vector<std::string>> MakeJunk(const ObfuscationParams& params) {
  std::vector<std::string> junk;
  junk.reserve(params.jc);
  const uint32_t low = params.jmin;
  const uint32_t high = std::max(params.jmin, params.jmax);
  for (uint16_t i = 0; i < params.jc; ++i) {
    auto pick = base::RandomBytes(4);
    if (!pick) return base::Fail(pick.error());
    // At least 1, because high is never below low, so the remainder is always defined. With Jmin
    // 40 and Jmax 70 it is 31, which gives sizes 40 to 70.
    const uint32_t span = high - low + 1;
    const uint32_t size = low + LoadLe32(reinterpret_cast<const uint8_t*>(pick->data())) % span;
    auto bytes = base::RandomBytes(size);
    if (!bytes) return base::Fail(bytes.error());
    junk.push_back(std::move(*bytes));
  }
  return junk;
}

std::optional<Classified> Classify(const ObfuscationParams& params, std::span<uint8_t> datagram) {
  for (MessageType type :
       {MessageType::kInitiation, MessageType::kResponse, MessageType::kCookieReply}) {
    const size_t prefix = params.PrefixSize(type);
    // The exact size also guarantees that the 4 bytes read next are inside the datagram.
    if (datagram.size() != prefix + MessageSize(type)) continue;
    if (LoadLe32(datagram.data() + prefix) == params.TypeValue(type)) {
      return Classified{type, datagram.subspan(prefix)};
    }
  }
  // Tried last, since transport has no fixed size: 148 bytes with H4 in front pass the loop under
  // plain parameters and are taken here.
  if (datagram.size() >= kTransportMinSize && LoadLe32(datagram.data()) == params.h4) {
    return Classified{MessageType::kTransport, datagram};
  }
  return std::nullopt;
}

}  // namespace quilo::wireguard
