/*
 * Computes an unkeyed BLAKE2b digest over a list of byte pieces, as if they were joined. State
 * gathers input into 128-byte blocks and compresses each one once more input follows; Blake2b then
 * pads and compresses the last block and reads the digest from h.
 */
#include "proxyengine/hysteria2/blake2b.h"

#include <algorithm>
#include <cstring>

namespace quilo::hysteria2 {
namespace {

constexpr uint64_t kIv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                             0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                             0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// Twelve rounds use ten permutations, so the last two rows repeat the first two.
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

constexpr size_t kBlock = 128;

// n must be 1 to 63, as a shift by 64 is undefined.
uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  // Starts from the highest byte, giving a little-endian load on any host.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct State {
  uint64_t h[8];
  uint64_t t0 = 0, t1 = 0;  // bytes taken so far
  uint8_t buf[kBlock];
  size_t used = 0;

  void compress(const uint8_t* block, bool last) {
    uint64_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
    uint64_t v[16];
    std::copy_n(h, 8, v);
    std::copy_n(kIv, 8, v + 8);
    // The byte counter enters every block, so count must run before compress.
    v[12] ^= t0;
    v[13] ^= t1;
    if (last) v[14] = ~v[14];
    auto g = [&](int a, int b, int c, int d, uint64_t x, uint64_t y) {
      v[a] = v[a] + v[b] + x;
      v[d] = rotr(v[d] ^ v[a], 32);
      v[c] = v[c] + v[d];
      v[b] = rotr(v[b] ^ v[c], 24);
      v[a] = v[a] + v[b] + y;
      v[d] = rotr(v[d] ^ v[a], 16);
      v[c] = v[c] + v[d];
      v[b] = rotr(v[b] ^ v[c], 63);
    };
    for (const auto& s : kSigma) {
      g(0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
  }

  void count(size_t n) {
    t0 += n;
    // An unsigned sum smaller than n has wrapped, which carries into the high word.
    if (t0 < n) ++t1;
  }

  void update(std::span<const uint8_t> in) {
    // 300 bytes compress two blocks here and leave 44; exactly 128 stay in buf for the final call.
    for (size_t pos = 0; pos < in.size();) {
      // A full buffer is compressed only once more input follows: the last block is special.
      if (used == kBlock) {
        count(kBlock);
        compress(buf, false);
        used = 0;
      }
      const size_t n = std::min(kBlock - used, in.size() - pos);
      std::memcpy(buf + used, in.data() + pos, n);
      used += n;
      pos += n;
    }
  }
};

}  // namespace

void Blake2b(std::span<const std::span<const uint8_t>> pieces, std::span<uint8_t> out) {
  State s;
  std::copy_n(kIv, 8, s.h);
  // A 32-byte digest mixes in 0x01010020, so the length changes the whole result.
  s.h[0] ^= 0x01010000 ^ out.size();  // depth 1, fanout 1, no key, the digest length
  for (std::span<const uint8_t> p : pieces) s.update(p);
  // Only real bytes count, not the padding. Empty input counts 0 and compresses one zero block.
  s.count(s.used);
  std::memset(s.buf + s.used, 0, kBlock - s.used);
  s.compress(s.buf, true);
  // Words come out low byte first: out[9] is h[1] >> 8. The eight words hold 64 bytes, hence the
  // limit on out.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(s.h[i / 8] >> (8 * (i % 8)));
}

}  // namespace quilo::hysteria2
