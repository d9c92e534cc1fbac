// A portable BLAKE3 after the reference design: 64-byte blocks, 1024-byte chunks, a binary tree of
// chaining values, and the extendable output of the root node.
#include "proxyengine/datapath/blake3.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quilo::datapath {
namespace {

// These are also SHA-256's initial values. They serve as the key of an unkeyed hash and fill the
// third row of every compression state.
constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Word i of the next round is word kPermutation[i] of this one, so new word 0 is old word 2.
constexpr size_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
// Each flag is a bit of its own, so they combine by OR: the only block of a one-chunk input
// carries 1 | 2 | 8 = 11.
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr uint32_t kDeriveContext = 32, kDeriveMaterial = 64;
constexpr size_t kBlock = 64, kChunk = 1024;

using Words8 = std::array<uint32_t, 8>;
using Words16 = std::array<uint32_t, 16>;

// n must be 1 to 31, since a shift by 32 is undefined; the callers use 16, 12, 8 and 7.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The additions rely on unsigned wraparound modulo 2^32.
void g(Words16& s, size_t a, size_t b, size_t c, size_t d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

Words16 compress(const Words8& cv, const Words16& block, uint64_t counter, uint32_t len,
                 uint32_t flags) {
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3], static_cast<uint32_t>(counter),
               static_cast<uint32_t>(counter >> 32), len, flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    // These four calls mix the columns of the 4x4 state; the next four mix its diagonals, so that
    // a change spreads across columns.
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // Permuting in place would overwrite words that are still to be read.
    Words16 p;
    for (size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  for (size_t i = 0; i < 8; ++i) {
    // The low half must be folded before the high half changes. Chaining values use only the low
    // eight words; root output uses all sixteen.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

// Assembles little-endian words by shifts, so neither the host's byte order nor the alignment of b
// matters.
Words16 blockWords(const uint8_t* b) {
  Words16 w;
  for (size_t i = 0; i < 16; ++i) {
    w[i] = static_cast<uint32_t>(b[4 * i]) | static_cast<uint32_t>(b[4 * i + 1]) << 8 |
           static_cast<uint32_t>(b[4 * i + 2]) << 16 | static_cast<uint32_t>(b[4 * i + 3]) << 24;
  }
  return w;
}

// The inputs of a node's last compression, held back because only the end of the input tells
// whether the node is the root, which needs kRoot.
struct Output {
  Words8 cv;
  Words16 block;
  uint64_t counter;
  uint32_t len;
  uint32_t flags;

  Words8 chainingValue() const {
    Words16 s = compress(cv, block, counter, len, flags);
    Words8 out;
    std::copy(s.begin(), s.begin() + 8, out.begin());
    return out;
  }
  // Each counter value t yields 64 bytes, replacing the stored counter: n = 40 takes one
  // compression, n = 100 takes t = 0 and 1 and cuts the second short. A shorter output is a prefix
  // of a longer one.
  std::string rootBytes(size_t n) const {
    std::string out;
    for (uint64_t t = 0; out.size() < n; ++t) {
      Words16 s = compress(cv, block, t, len, flags | kRoot);
      for (uint32_t w : s) {
        for (int k = 0; k < 4 && out.size() < n; ++k) out.push_back(static_cast<char>(w >> (8 * k)));
      }
    }
    return out;
  }
};

class ChunkState {
 public:
  ChunkState(const Words8& key, uint64_t counter, uint32_t flags)
      : cv_(key), counter_(counter), flags_(flags) {}
  size_t len() const { return kBlock * blocks_ + buf_len_; }
  void update(const uint8_t* in, size_t n) {
    while (n > 0) {
      // A full block is compressed only once more input follows, since the chunk's last block
      // needs kChunkEnd. After exactly 64 bytes blocks_ is still 0, and output() sets both the
      // start and the end flag.
      if (buf_len_ == kBlock) {
        Words16 s = compress(cv_, blockWords(buf_), counter_, kBlock, flags_ | startFlag());
        std::copy(s.begin(), s.begin() + 8, cv_.begin());
        ++blocks_;
        buf_len_ = 0;
        // Clears the old bytes so that a short last block is padded with zeros.
        std::memset(buf_, 0, sizeof(buf_));
      }
      size_t take = std::min(kBlock - buf_len_, n);
      std::memcpy(buf_ + buf_len_, in, take);
      buf_len_ += take;
      in += take;
      n -= take;
    }
  }
  Output output() const {
    return {cv_, blockWords(buf_), counter_, static_cast<uint32_t>(buf_len_),
            flags_ | startFlag() | kChunkEnd};
  }

 private:
  uint32_t startFlag() const { return blocks_ == 0 ? kChunkStart : 0; }
  Words8 cv_;
  uint64_t counter_;
  uint32_t flags_;
  uint8_t buf_[kBlock] = {};
  size_t buf_len_ = 0;
  size_t blocks_ = 0;
};

// Parents start from the key, not from a child's value, and their counter is 0.
Output parentOutput(const Words8& left, const Words8& right, const Words8& key, uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return {key, block, 0, kBlock, kParent | flags};
}

std::string hash(const Words8& key, uint32_t flags, std::string_view input, size_t out_len) {
  std::vector<Words8> stack;  // chaining values of complete subtrees, left to right
  uint64_t chunks = 0;        // chunks finished so far
  ChunkState chunk(key, 0, flags);
  auto* in = reinterpret_cast<const uint8_t*>(input.data());
  size_t n = input.size();
  while (n > 0) {
    // A full chunk also waits for more input: 1024 bytes stay a single chunk that can be the root.
    if (chunk.len() == kChunk) {
      Words8 cv = chunk.output().chainingValue();
      ++chunks;
      // Merge equal-sized subtrees: one per trailing zero bit of the chunk count.
      for (uint64_t t = chunks; (t & 1) == 0; t >>= 1) {
        // At chunks = 4 this runs twice: chunk 4 joins chunk 3, then that pair joins the pair of
        // chunks 1 and 2, leaving one entry. The popped value is always the left child.
        cv = parentOutput(stack.back(), cv, key, flags).chainingValue();
        stack.pop_back();
      }
      stack.push_back(cv);
      chunk = ChunkState(key, chunks, flags);
    }
    size_t take = std::min(kChunk - chunk.len(), n);
    chunk.update(in, take);
    in += take;
    n -= take;
  }
  Output out = chunk.output();
  // Joins the open chunk to the waiting subtrees from right to left. For 3000 bytes the stack
  // holds one pair of chunks, and the last 952 bytes become its right sibling. With an empty stack
  // the chunk itself is the root.
  for (size_t i = stack.size(); i-- > 0;) {
    out = parentOutput(stack[i], out.chainingValue(), key, flags);
  }
  return out.rootBytes(out_len);
}

}  // namespace

std::string Blake3Hash(std::string_view input, size_t out_len) {
  Words8 iv;
  std::copy(std::begin(kIv), std::end(kIv), iv.begin());
  return hash(iv, 0, input, out_len);
}

std::string Blake3DeriveKey(std::string_view context, std::string_view material, size_t out_len) {
  Words8 iv;
  std::copy(std::begin(kIv), std::end(kIv), iv.begin());
  // Two passes: the context is hashed to 32 bytes, which become the key for hashing the material.
  // Different flags keep the two passes apart.
  std::string context_key = hash(iv, kDeriveContext, context, 32);
  Words8 key;
  auto* k = reinterpret_cast<const uint8_t*>(context_key.data());
  for (size_t i = 0; i < 8; ++i) {
    key[i] = static_cast<uint32_t>(k[4 * i]) | static_cast<uint32_t>(k[4 * i + 1]) << 8 |
             static_cast<uint32_t>(k[4 * i + 2]) << 16 | static_cast<uint32_t>(k[4 * i + 3]) << 24;
  }
  return hash(key, kDeriveMaterial, material, out_len);
}

}  // namespace quilo::datapath
