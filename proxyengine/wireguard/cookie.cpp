/*
 * Computes and checks the two MACs at the end of WireGuard handshake messages, and runs the cookie
 * exchange that lets a loaded receiver demand proof of a sender's address. The sender's generator
 * stamps a message, the receiver's checker judges it and may answer with an encrypted cookie, and
 * the generator uses that cookie for the second MAC of its next messages. Both derive the same two
 * keys from the receiver's public key, so nothing has to be agreed beforehand. The secret, the
 * cookie and the last MAC sent change over time and are guarded by a mutex on each side.
 */
#include "proxyengine/wireguard/cookie.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/crypto.h"
#include "base/crypto_wg.h"
#include "base/random.h"

namespace quilo::wireguard {
namespace {

// The labels keep the two keys apart although both are hashed from the same public key; both ends
// must use the same bytes.
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::string_view view(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes a cookie binds: the source address (4 or 16 bytes) and port, big-endian.
std::string sourceBytes(const base::IpAddress& source, uint16_t port) {
  const base::IpAddress ip = source.Unmap();
  std::string out(reinterpret_cast<const char*>(ip.bytes().data()), ip.IsV4() ? 4 : 16);
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

// Everything below that slices a message relies on this check: with the exact size, both MAC
// fields lie within the span.
bool sizeFits(MessageType type, std::span<const uint8_t> message) {
  return (type == MessageType::kInitiation || type == MessageType::kResponse) &&
         message.size() == MessageSize(type);
}

// The MAC of message's first `upto` bytes under key; empty when keyed hashing failed.
std::string macOf(std::string_view key, std::span<const uint8_t> message, size_t upto) {
  auto mac = base::Blake2sMac(key, view(message.first(upto)), kMacSize);
  return mac ? std::move(*mac) : std::string();
}

bool equalMac(const std::string& expected, std::span<const uint8_t> actual) {
  // A failed computation yields an empty expected MAC, and the size test turns that into a
  // mismatch. The comparison takes the same time wherever the bytes differ, so timing does not
  // tell how much of a guess was right.
  return expected.size() == kMacSize && actual.size() >= kMacSize &&
         CRYPTO_memcmp(expected.data(), actual.data(), kMacSize) == 0;
}

}  // namespace

// ---- CookieChecker ----

CookieChecker::CookieChecker(std::string_view local_public_key, base::Clock& clock)
    : mac1_key_(base::Blake2s256({kLabelMac1, local_public_key})),
      cookie_key_(base::Blake2s256({kLabelCookie, local_public_key})),
      clock_(clock) {}

bool CookieChecker::CheckMac1(MessageType type, std::span<const uint8_t> message) const {
  if (!sizeFits(type, message)) return false;
  // The field's offset is also the length of the input: the first MAC covers all the bytes in
  // front of it.
  const size_t at = Mac1Offset(type);
  return equalMac(macOf(mac1_key_, message, at), message.subspan(at, kMacSize));
}

bool CookieChecker::CheckMac2(MessageType type, std::span<const uint8_t> message,
                              const base::IpAddress& source, uint16_t port) {
  if (!sizeFits(type, message)) return false;
  // The cookie is computed again from the secret and the source, so the receiver keeps no state
  // per sender.
  auto cookie = cookieFor(source, port);
  if (!cookie) return false;
  // The second MAC also covers the first one, hence the extra kMacSize.
  const size_t at = Mac1Offset(type) + kMacSize;
  const bool ok = equalMac(macOf(*cookie, message, at), message.subspan(at, kMacSize));
  base::Wipe(*cookie);
  return ok;
}

MacVerdict CookieChecker::Check(MessageType type, std::span<const uint8_t> message,
                                const base::IpAddress& source, uint16_t port, bool under_load) {
  if (!CheckMac1(type, message)) return MacVerdict::kDrop;
  // The second MAC matters only under load. If the cookie cannot be computed, CheckMac2 is false
  // and the verdict is kSendCookie, not acceptance.
  if (!under_load || CheckMac2(type, message, source, port)) return MacVerdict::kAccept;
  return MacVerdict::kSendCookie;
}

base::Result<std::string> CookieChecker::cookieFor(const base::IpAddress& source, uint16_t port) {
  std::lock_guard lock(mu_);
  const base::MonoTime now = clock_.Monotonic();
  // The secret is replaced on demand, by the first call that finds it missing or too old. Cookies
  // made from the previous one stop matching at that moment, and their holders need a new reply.
  if (secret_.empty() || now - secret_made_ >= kCookieSecretLifetime) {
    auto fresh = base::RandomBytes(32);
    if (!fresh) return base::Fail(fresh.error());
    secret_ = base::Secret(std::move(*fresh));
    // The time is set only once new random bytes are in place, so after a failure the next call
    // tries again.
    secret_made_ = now;
  }
  return base::Blake2sMac(secret_.Reveal(), sourceBytes(source, port), kCookieSize);
}

base::Result<std::array<uint8_t, kCookieReplySize>> CookieChecker::CreateReply(
    MessageType type, std::span<const uint8_t> message, uint32_t receiver_index,
    const base::IpAddress& source, uint16_t port) {
  // Only type and size are checked here; whether the message deserves a reply is decided by Check.
  if (!sizeFits(type, message)) return base::Fail(ErrBadMac);
  auto cookie = cookieFor(source, port);
  if (!cookie) return base::Fail(cookie.error());
  base::Secret held(std::move(*cookie));
  // Each reply needs its own nonce, because all replies are sealed under the same cookie_key_.
  auto nonce = base::RandomBytes(kCookieNonceSize);
  if (!nonce) return base::Fail(nonce.error());
  // The cookie is bound to the message it answers through that message's mac1.
  const std::string_view mac1 = view(message.subspan(Mac1Offset(type), kMacSize));
  auto sealed = base::XChaCha20Poly1305Seal(cookie_key_, *nonce, held.Reveal(), mac1);
  if (!sealed) return base::Fail(sealed.error());
  std::array<uint8_t, kCookieReplySize> reply{};
  StoreLe32(reply.data(), kCookieReplyTypeValue);
  StoreLe32(reply.data() + kCookieReplyReceiverOffset, receiver_index);
  std::memcpy(reply.data() + kCookieReplyNonceOffset, nonce->data(), kCookieNonceSize);
  std::memcpy(reply.data() + kCookieReplyCookieOffset, sealed->data(), sealed->size());
  return reply;
}

// ---- CookieGenerator ----

CookieGenerator::CookieGenerator(std::string_view peer_public_key, base::Clock& clock)
    : mac1_key_(base::Blake2s256({kLabelMac1, peer_public_key})),
      cookie_key_(base::Blake2s256({kLabelCookie, peer_public_key})),
      clock_(clock) {}

void CookieGenerator::AddMacs(MessageType type, std::span<uint8_t> message) {
  if (!sizeFits(type, message)) return;
  const size_t at = Mac1Offset(type);
  // The first MAC has to be written into the message before the second is computed, since the
  // second covers it.
  const std::string mac1 = macOf(mac1_key_, message, at);
  std::memcpy(message.data() + at, mac1.data(), std::min(mac1.size(), kMacSize));
  std::lock_guard lock(mu_);
  // ConsumeReply needs this value to open the answer. Only the latest is kept, so a reply to an
  // earlier message no longer opens.
  last_mac1_ = mac1;
  // Without a fresh cookie the field is sent as zeros.
  std::string mac2(kMacSize, '\0');
  if (!cookie_.empty() && clock_.Monotonic() - cookie_received_ < kCookieSecretLifetime) {
    mac2 = macOf(cookie_.Reveal(), message, at + kMacSize);
  }
  std::memcpy(message.data() + at + kMacSize, mac2.data(), std::min(mac2.size(), kMacSize));
}

base::Error CookieGenerator::ConsumeReply(std::span<const uint8_t> reply) {
  if (reply.size() != kCookieReplySize) return ErrBadMac;
  std::lock_guard lock(mu_);
  // With no message stamped yet, no reply can be an answer to one.
  if (last_mac1_.empty()) return ErrBadMac;
  // The last MAC sent goes in as associated data, so a reply made for another message fails to
  // open and the cookie held so far stays.
  auto cookie = base::XChaCha20Poly1305Open(
      cookie_key_, view(reply.subspan(kCookieReplyNonceOffset, kCookieNonceSize)),
      view(reply.subspan(kCookieReplyCookieOffset)), last_mac1_);
  if (!cookie) return ErrBadMac;
  cookie_ = base::Secret(std::move(*cookie));
  // The age counts from receipt, while the receiver's secret may already be older. The cookie can
  // therefore stop working there before it expires here, and a new reply then replaces it.
  cookie_received_ = clock_.Monotonic();
  return {};
}

bool CookieGenerator::HasCookie() const {
  std::lock_guard lock(mu_);
  // This is the condition AddMacs uses, so true means that a message stamped now would get a
  // second MAC.
  return !cookie_.empty() && clock_.Monotonic() - cookie_received_ < kCookieSecretLifetime;
}

}  // namespace quilo::wireguard
