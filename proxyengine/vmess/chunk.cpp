// The body's chunks and the SHAKE128 stream that masks their lengths.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "proxyengine/vmess/vmess.h"

namespace quilo::vmess {
namespace {

// The Keccak-f[1600] constants, one for each of the 24 rounds and in round order. A single changed
// bit gives other masks than the peer's, and chunk lengths no longer decode.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Rotation amounts in the order in which the walk through kLanes visits the lanes, not in lane
// order: entry i of one table belongs to entry i of the other.
constexpr int kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kLanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                            15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};
// 168 of the state's 200 bytes, or 21 lanes, take input and give output; the other 32 bytes never
// leave the state directly.
constexpr size_t kRate = 168;  // SHAKE128

// n must be 1 to 63, since a shift by 64 is undefined; the amounts used here run from 1 to 62.
uint64_t rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

base::Error fail(std::string_view what) {
  return base::Wrap(ErrProtocol, "%w: " + std::string(what));
}

}  // namespace

Shake128::Shake128(std::span<const uint8_t> seed) {
  uint8_t block[kRate] = {};
  const size_t n = std::min(seed.size(), kRate - 1);  // seeds here are 16 bytes: one block
  std::memcpy(block, seed.data(), n);
  // 0x1F holds SHAKE's suffix bits and the first padding bit, 0x80 the last padding bit. A 16-byte
  // seed puts them at bytes 16 and 167. They are XORed in because a 167-byte seed would put both
  // on the same byte.
  block[n] ^= 0x1F;
  block[kRate - 1] ^= 0x80;
  for (size_t i = 0; i < kRate / 8; ++i) {
    uint64_t lane = 0;
    // Lanes are little-endian, so the highest byte goes in first.
    for (int b = 7; b >= 0; --b) lane = lane << 8 | block[i * 8 + b];
    state_[i] ^= lane;
  }
  permute();
}

void Shake128::permute() {
  uint64_t* st = state_;
  for (uint64_t rc : kRoundConstants) {
    uint64_t bc[5];
    // Theta: each column's parity is gathered before any lane changes, then mixed into the
    // neighbouring columns.
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      const uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    // Rho and pi in one walk: the carried lane is rotated into its new place and the lane found
    // there is carried on. It starts with lane 1 going to lane 10 rotated by 1; lane 0 is neither
    // moved nor rotated.
    uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kLanes[i];
      const uint64_t next = st[j];
      st[j] = rotl(t, kRotations[i]);
      t = next;
    }
    for (int j = 0; j < 25; j += 5) {
      // Chi needs the row's old values, so they are copied before the row is overwritten.
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    st[0] ^= rc;
  }
  // Position 0 tells Next16 that out_ is stale and has to be refilled from the new state.
  pos_ = 0;
}

// Gives the next two stream bytes, the first as the high one. A block yields 84 values, after
// which the state is permuted again. Each call moves the stream, so both ends must make the same
// calls in the same order.
uint16_t Shake128::Next16() {
  uint8_t b[2];
  for (uint8_t& x : b) {
    if (pos_ == kRate) permute();
    if (pos_ == 0) {
      for (size_t i = 0; i < kRate / 8; ++i) {
        for (int k = 0; k < 8; ++k) out_[i * 8 + k] = static_cast<uint8_t>(state_[i] >> (8 * k));
      }
    }
    x = out_[pos_++];
  }
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

base::Result<ChunkCodec> ChunkCodec::New(Security security, uint8_t option, const Key16& key,
                                         const Key16& iv, bool sealing) {
  ChunkCodec c;
  c.security_ = security;
  c.masking_ = (option & kOptionChunkMasking) != 0;
  // Padding lengths come from the mask stream, and the padding option has no effect without
  // masking.
  c.padding_ = c.masking_ && (option & kOptionGlobalPadding) != 0;
  c.iv_ = iv;
  c.shake_ = std::make_unique<Shake128>(iv);
  // Without a body cipher no context is made; Seal and Open test security_ before they touch ctx_.
  if (security == Security::kNone) return c;
  const EVP_CIPHER* cipher = EVP_aes_128_gcm();
  std::array<uint8_t, 32> k{};
  std::memcpy(k.data(), key.data(), 16);
  if (security == Security::kChacha20Poly1305) {
    // The 32-byte key: MD5 of the key, then MD5 of that.
    cipher = EVP_chacha20_poly1305();
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), k.data(), &n, EVP_md5(), nullptr);
    EVP_Digest(k.data(), 16, k.data() + 16, &n, EVP_md5(), nullptr);
  }
  c.ctx_.reset(EVP_CIPHER_CTX_new());
  // The key and the direction are set once here; later calls pass just a nonce and keep the key.
  if (!c.ctx_ ||
      EVP_CipherInit_ex(c.ctx_.get(), cipher, nullptr, k.data(), nullptr, sealing ? 1 : 0) != 1) {
    return base::Fail(fail("body cipher failed"));
  }
  return c;
}

// The chunk count, big-endian, replaces the first two bytes of the IV; bytes 2 to 11 stay. Chunk
// 258 starts with 01 02.
void ChunkCodec::nonce(uint16_t count, uint8_t* out) const {
  out[0] = static_cast<uint8_t>(count >> 8);
  out[1] = static_cast<uint8_t>(count);
  std::memcpy(out + 2, iv_.data() + 2, 10);
}

base::Error ChunkCodec::Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  if (payload.size() > kMaxChunkPayload) return fail("chunk too long");
  const bool aead = security_ != Security::kNone;
  // The padding length is drawn before the mask, as OpenLength does. Swapping the two would put
  // the peer's stream out of step.
  const size_t padding = padding_ ? shake_->Next16() % 64 : 0;
  // The length on the wire covers payload, tag and padding, but not its own two bytes.
  const size_t size = payload.size() + (aead ? kTag : 0) + padding;
  const uint16_t mask = masking_ ? shake_->Next16() : 0;
  const uint16_t length = static_cast<uint16_t>(size) ^ mask;
  const size_t at = out.size();
  out.resize(at + 2 + size);
  uint8_t* p = out.data() + at;
  p[0] = static_cast<uint8_t>(length >> 8);
  p[1] = static_cast<uint8_t>(length);
  p += 2;
  if (aead) {
    uint8_t n[12];
    nonce(count_++, n);
    int len = 0;
    if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, n, 1) != 1 ||
        EVP_CipherUpdate(ctx_.get(), p, &len, payload.data(), static_cast<int>(payload.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx_.get(), p + payload.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTag, p + payload.size()) != 1) {
      return fail("body cipher failed");
    }
  } else if (!payload.empty()) {
    std::memcpy(p, payload.data(), payload.size());
  }
  // Padding lies behind the tag and is not sealed, so Open can cut it off before checking the tag.
  if (padding > 0 &&
      RAND_bytes(out.data() + out.size() - padding, static_cast<int>(padding)) != 1) {
    return fail("no random padding");
  }
  return {};
}

// Call once per chunk, before Open: it moves the mask stream and keeps the padding length for
// Open. The result is how many bytes to read next; wire 0x124d under mask 0x1234 gives 0x79, or
// 121.
size_t ChunkCodec::OpenLength(std::span<const uint8_t, 2> length) {
  padding_pending_ = padding_ ? shake_->Next16() % 64 : 0;
  const uint16_t mask = masking_ ? shake_->Next16() : 0;
  return static_cast<uint16_t>(length[0] << 8 | length[1]) ^ mask;
}

base::Result<std::span<uint8_t>> ChunkCodec::Open(std::span<uint8_t> chunk) {
  const bool aead = security_ != Security::kNone;
  // Checked first because the subtractions below are unsigned and would wrap on a short chunk.
  if (chunk.size() < padding_pending_ + (aead ? kTag : 0)) {
    return base::Fail(fail("chunk shorter than its padding and tag"));
  }
  std::span<uint8_t> body = chunk.first(chunk.size() - padding_pending_);
  if (!aead) return body;
  const size_t n = body.size() - kTag;
  uint8_t nc[12];
  nonce(count_++, nc);
  int len = 0;
  // Decrypts in place, so the result points into the caller's buffer. The tag is compared in the
  // final call, after the bytes were overwritten: on an error the buffer's content must not be
  // used.
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nc, 0) != 1 ||
      EVP_CipherUpdate(ctx_.get(), body.data(), &len, body.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTag, body.data() + n) != 1 ||
      EVP_CipherFinal_ex(ctx_.get(), body.data() + n, &len) != 1) {
    return base::Fail(fail("chunk does not authenticate"));
  }
  return body.first(n);
}

}  // namespace quilo::vmess
