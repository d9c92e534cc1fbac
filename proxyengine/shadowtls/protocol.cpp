/*
 * Computes record framing, XOR masking and truncated HMAC-SHA1 tags over strings in memory.
 * SessionIdTag builds a MAC context, feeds it and finishes it in one go, while a Chain keeps its
 * context open and finishes only duplicates of it. Both ends of a chain must therefore feed it the
 * same records in the same order, as Sign and a successful Verify each add the payload and then
 * its tag.
 */
#include "proxyengine/shadowtls/protocol.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <utility>

#include "base/crypto.h"

namespace quilo::shadowtls {
namespace {

EVP_MAC_CTX* newHmac(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so the fetched one can go now.
  EVP_MAC_free(mac);
  if (ctx == nullptr) return nullptr;
  char digest[] = "SHA1";
  // The parameter points at digest instead of copying it, so the array must live until
  // EVP_MAC_init returns; length 0 means the string is measured up to its terminator.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) !=
      1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void update(EVP_MAC_CTX* ctx, std::string_view data) {
  if (ctx != nullptr)
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// The first four bytes of ctx's digest; ctx is used up.
std::string finalTag(EVP_MAC_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (ctx == nullptr || EVP_MAC_final(ctx, out, &n, sizeof out) != 1 || n < kTagSize) {
    return std::string(kTagSize, '\0');
  }
  return std::string(reinterpret_cast<char*>(out), kTagSize);
}

}  // namespace

base::Result<RecordHeader> ParseRecordHeader(std::string_view head) {
  if (head.size() < kRecordHeaderSize)
    return base::Fail(base::Wrap(ErrProtocol, "%w: short record header"));
  RecordHeader h;
  h.type = static_cast<uint8_t>(head[0]);
  // Big-endian: bytes 1 and 44 give 300. The inner casts stop a signed char of 0x80 or more from
  // being sign-extended into the high bits.
  h.length =
      static_cast<uint16_t>(static_cast<uint8_t>(head[3]) << 8 | static_cast<uint8_t>(head[4]));
  if (head[1] != 3) return base::Fail(base::Wrap(ErrProtocol, "%w: not a TLS record"));
  if (h.length > kMaxRecordPayload)
    return base::Fail(base::Wrap(ErrProtocol, "%w: record too long"));
  return h;
}

std::string EncodeRecord(uint8_t type, std::string_view payload) {
  // The length goes out high byte first, 300 as 1 and 44, so the payload size must fit in 16 bits.
  std::string r = {static_cast<char>(type), 3, 3, static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size())};
  r += payload;
  return r;
}

std::string SessionIdTag(std::string_view password, std::string_view head28,
                         std::string_view server_name) {
  EVP_MAC_CTX* ctx = newHmac(password);
  update(ctx, head28);
  update(ctx, server_name);
  std::string tag = finalTag(ctx);
  EVP_MAC_CTX_free(ctx);
  return tag;
}

std::optional<std::string> ServerRandomOf(std::string_view p) {
  // type 2, a three-byte length, the legacy version, then the random.
  if (p.size() < 4 + 2 + kRandomSize || p[0] != 2) return std::nullopt;
  // The random starts at 1 + 3 + 2 = 6, so 38 bytes are the shortest input that holds it.
  return std::string(p.substr(6, kRandomSize));
}

std::string XorKey(std::string_view password, std::string_view server_random) {
  return base::Sha256(std::string(password) + std::string(server_random));
}

// Applying the same key twice restores the data. The key restarts at its first byte on every call,
// so a payload must be passed whole, not in pieces.
void Xor(std::string& data, std::string_view key) {
  if (key.empty()) return;
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % key.size()];
}

Chain::Chain(std::string_view password, std::string_view server_random, char letter)
    : ctx_(newHmac(password)) {
  update(ctx_, server_random);
  update(ctx_, std::string_view(&letter, 1));
}

Chain::~Chain() { EVP_MAC_CTX_free(ctx_); }
Chain::Chain(Chain&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
// The swap leaves this chain's old context to o, whose destructor frees it.
Chain& Chain::operator=(Chain&& o) noexcept {
  std::swap(ctx_, o.ctx_);
  return *this;
}

// Finishing uses a context up, so the tag is taken from a duplicate and ctx_ stays open for later
// records.
std::string Chain::next(std::string_view payload) const {
  EVP_MAC_CTX* copy = ctx_ != nullptr ? EVP_MAC_CTX_dup(ctx_) : nullptr;
  update(copy, payload);
  std::string tag = finalTag(copy);
  EVP_MAC_CTX_free(copy);
  return tag;
}

void Chain::advance(std::string_view payload, std::string_view tag) {
  update(ctx_, payload);
  update(ctx_, tag);
}

std::string Chain::Sign(std::string_view payload) {
  std::string tag = next(payload);
  advance(payload, tag);
  return tag;
}

bool Chain::Verify(std::string_view payload, std::string_view tag) {
  std::string want = next(payload);
  // The length is tested first because the constant-time comparison reads kTagSize bytes from both
  // sides. A mismatch returns before advance, so the same chain can still check another record.
  if (tag.size() != kTagSize || CRYPTO_memcmp(want.data(), tag.data(), kTagSize) != 0) return false;
  advance(payload, tag);
  return true;
}

}  // namespace quilo::shadowtls
