/*
 * Checks the tunnel primitives against published answers, against HMAC and BLAKE2s written out by
 * hand, and against each other. The hand-written BLAKE2s is first held to known answers, then used
 * to judge key and output sizes that have none here. The cipher tests compare the in-place context
 * with the one-shot functions and confirm that refused input leaves no plaintext. Tests that
 * provoke refusals end by checking that OpenSSL's error queue is empty.
 */
#include "base/crypto_wg.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"

namespace quilo::base {
namespace {

// Uses EXPECT because ASSERT cannot appear in a function that returns a value. Malformed hex
// records a failure and yields an empty string, so the test carries on.
std::string Hex(std::string_view hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or("");
}

// Makes a writable copy, since Seal and Open change their buffer in place.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(X25519, Rfc7748KeysAndSharedSecret) {
  const Secret alice(Hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const Secret bob(Hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  const std::string alice_pub =
      Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const std::string bob_pub =
      Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared =
      Hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  EXPECT_EQ(X25519PublicKey(alice).value(), alice_pub);
  EXPECT_EQ(X25519PublicKey(bob).value(), bob_pub);
  // The keys go in unclamped, as published; the computation clamps them itself, and both sides
  // must reach the same secret.
  EXPECT_EQ(X25519SharedSecret(alice, bob_pub).value().Reveal(), shared);
  EXPECT_EQ(X25519SharedSecret(bob, alice_pub).value().Reveal(), shared);
  // Clamping changes the stored bytes but not the key they stand for.
  const Secret clamped = X25519PrivateKeyFromBytes(alice.Reveal()).value();
  // Alice's first byte 0x77 becomes 0x70 and her last byte 0x2a becomes 0x6a, so the stored bytes
  // do differ.
  EXPECT_NE(clamped.Reveal(), alice.Reveal());
  EXPECT_EQ(X25519PublicKey(clamped).value(), alice_pub);
}

TEST(X25519, ClampingAndGeneratedKeys) {
  // All ones show which bits are cleared; the all-zero key below shows the one bit that is set.
  const Secret clamped = X25519PrivateKeyFromBytes(std::string(32, '\xff')).value();
  EXPECT_EQ(static_cast<unsigned char>(clamped.Reveal()[0]), 0xf8);
  EXPECT_EQ(static_cast<unsigned char>(clamped.Reveal()[31]), 0x7f);
  const Secret zero = X25519PrivateKeyFromBytes(std::string(32, '\0')).value();
  EXPECT_EQ(static_cast<unsigned char>(zero.Reveal()[31]), 0x40);

  const Secret a = X25519GeneratePrivateKey().value();
  const Secret b = X25519GeneratePrivateKey().value();
  EXPECT_FALSE(a.Equals(b));
  // The low three bits are clear only if generation passes through the clamping step, apart from a
  // one in eight chance.
  EXPECT_EQ(static_cast<unsigned char>(a.Reveal()[0]) & 7, 0);
  EXPECT_TRUE(X25519SharedSecret(a, X25519PublicKey(b).value())
                  .value()
                  .Equals(X25519SharedSecret(b, X25519PublicKey(a).value()).value()));
}

TEST(X25519, RefusesBadSizesAndSmallOrderPeers) {
  const Secret key = X25519GeneratePrivateKey().value();
  // Sizes of 31 and 33 sit on either side of the only accepted length.
  EXPECT_EQ(X25519PrivateKeyFromBytes(std::string(31, 'a')).error(), ErrBadKey);
  EXPECT_EQ(X25519PublicKey(Secret(std::string(33, 'a'))).error(), ErrBadKey);
  EXPECT_EQ(X25519SharedSecret(key, std::string(31, '\0')).error(), ErrBadKey);
  // Points of small order give an all-zero secret: the zero point and the point of order 8.
  for (const std::string& peer :
       {std::string(32, '\0'),
        Hex("0100000000000000000000000000000000000000000000000000000000000000"),
        Hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")}) {
    // These peers have the right length, so the size check lets them through and the refusal comes
    // from the derivation.
    EXPECT_EQ(X25519SharedSecret(key, peer).error(), ErrBadKey) << HexEncode(peer);
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Blake2s, KnownAnswers) {
  // RFC 7693 appendix B, and the reference implementation's keyed answers (key 00..1f).
  EXPECT_EQ(Blake2s256({"abc"}),
            Hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
  // Neither the split points nor an empty part may affect the digest.
  EXPECT_EQ(Blake2s256({"a", "", "bc"}), Blake2s256({"abc"}));
  const std::string key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // With no data the padded key block is still hashed, so a keyed hash of nothing differs from the
  // plain one.
  EXPECT_EQ(Blake2sMac(key, "", 32).value(),
            Hex("48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"));
  EXPECT_EQ(Blake2sMac(key, std::string(1, '\0'), 32).value(),
            Hex("40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"));
  // A 16-byte output is its own hash (the size is a parameter), not a cut 32-byte one.
  const std::string short_mac = Blake2sMac(key, "abc", 16).value();
  EXPECT_EQ(short_mac.size(), 16u);
  EXPECT_NE(short_mac, Blake2sMac(key, "abc", 32).value().substr(0, 16));

  // The empty key and the 33-byte key are just outside the 1 to 32 range, as is the output size of
  // 33 below.
  EXPECT_EQ(Blake2sMac("", "abc", 16).error(), ErrBadKey);
  EXPECT_EQ(Blake2sMac(std::string(33, 'k'), "abc", 16).error(), ErrBadKey);
  EXPECT_FALSE(Blake2sMac(key, "abc", 33).has_value());
}

// HMAC as RFC 2104 builds it from the hash, with BLAKE2s's 64-byte block.
std::string referenceHmac(std::string key, std::string_view data) {
  // A key longer than the block is replaced by its 32-byte digest, then padded with zeros like any
  // other. The 100-byte key in the HMAC test takes this path.
  if (key.size() > 64) key = Blake2s256({key});
  key.resize(64, '\0');
  std::string ipad = key, opad = key;
  for (size_t i = 0; i < 64; ++i) ipad[i] ^= 0x36, opad[i] ^= 0x5c;
  // The inner digest is a temporary seen through a string_view; it lives until the end of the full
  // expression, long enough for the outer hash to read it.
  return Blake2s256({opad, Blake2s256({ipad, data})});
}

// BLAKE2s as RFC 7693 defines it, written out to check that the library's keyed and short
// forms (the parameter block's key and output lengths) are the standard ones.
std::string referenceBlake2s(std::string_view key, std::string_view data, size_t out_size) {
  // The BLAKE2s starting words, the same as those of SHA-256.
  static constexpr uint32_t kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // One row for each of the ten rounds, giving the order in which that round uses the sixteen
  // message words.
  static constexpr uint8_t kSigma[10][16] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
      {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
      {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
      {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
      {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
      {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
      {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
      {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
      {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
      {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};
  // The rotation counts used below are 16, 12, 8 and 7, so neither shift reaches 32, which would
  // be undefined.
  auto rotr = [](uint32_t v, int n) { return v >> n | v << (32 - n); };
  uint32_t h[8];
  std::memcpy(h, kIv, sizeof(h));
  // The first parameter word: output length in the low byte, key length in the next, then fanout 1
  // and depth 1. A 32-byte key with a 16-byte output gives 0x01012010. This is what makes a short
  // output a hash of its own.
  h[0] ^= 0x01010000u ^ static_cast<uint32_t>(key.size() << 8) ^ static_cast<uint32_t>(out_size);
  std::string input;
  if (!key.empty()) {
    // The key fills a whole block of its own, padded with zeros, ahead of the data.
    input = std::string(key);
    input.resize(64, '\0');
  }
  input += data;
  // Empty input still takes one block of zeros, and an exact multiple of 64 adds none. A key with
  // 200 bytes of data makes 264 bytes, so five blocks with 8 bytes in the last.
  const size_t blocks = input.empty() ? 1 : (input.size() + 63) / 64;
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t block[64] = {};
    const size_t n = std::min<size_t>(64, input.size() - std::min(input.size(), b * 64));
    std::memcpy(block, input.data() + std::min(input.size(), b * 64), n);
    uint32_t m[16], v[16];
    for (int i = 0; i < 16; ++i) {
      // Words are little-endian by definition; shifting widened bytes reads them so on any
      // machine.
      m[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
             uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
    }
    std::memcpy(v, h, sizeof(h));
    std::memcpy(v + 8, kIv, sizeof(kIv));
    // Counts the input bytes up to the end of this block without the zero padding: 3 for unkeyed
    // "abc", 67 for the keyed form, because the key block counts in full.
    const uint64_t t = b * 64 + n;
    v[12] ^= static_cast<uint32_t>(t);
    v[13] ^= static_cast<uint32_t>(t >> 32);
    // Inverting this word marks the last block, so a message cannot pass for the beginning of a
    // longer one.
    if (b + 1 == blocks) v[14] = ~v[14];
    // Mixes two message words into four state words. The comma operator fixes the order, and each
    // step needs the value just written by the one before.
    auto g = [&](int a, int bb, int c, int d, uint32_t x, uint32_t y) {
      v[a] += v[bb] + x, v[d] = rotr(v[d] ^ v[a], 16), v[c] += v[d], v[bb] = rotr(v[bb] ^ v[c], 12);
      v[a] += v[bb] + y, v[d] = rotr(v[d] ^ v[a], 8), v[c] += v[d], v[bb] = rotr(v[bb] ^ v[c], 7);
    };
    // Each round mixes the four columns of the 4 by 4 state, then its four diagonals, using every
    // message word once.
    for (const auto& s : kSigma) {
      g(0, 4, 8, 12, m[s[0]], m[s[1]]), g(1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(2, 6, 10, 14, m[s[4]], m[s[5]]), g(3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(0, 5, 10, 15, m[s[8]], m[s[9]]), g(1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(2, 7, 8, 13, m[s[12]], m[s[13]]), g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    // Folds both halves of the working state into the chaining value, which then feeds the next
    // block.
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
  }
  std::string out(32, '\0');
  // Writes the words out little-endian: byte 5 is the second byte of h[1].
  for (int i = 0; i < 32; ++i)
    out[static_cast<size_t>(i)] = static_cast<char>(h[i / 4] >> (8 * (i % 4)));
  // Cutting is right here because out_size already went into h[0] at the start.
  return out.substr(0, out_size);
}

TEST(Blake2s, KeyedAndShortFormsMatchTheDefinition) {
  const std::string key32 = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // The reference itself first, against the published answers.
  ASSERT_EQ(referenceBlake2s("", "abc", 32), Blake2s256({"abc"}));
  // Fatal on failure, since comparisons with a wrong reference would mean nothing.
  ASSERT_EQ(referenceBlake2s(key32, "", 32),
            Hex("48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"));
  const std::string long_data(200, 'd');
  // The keys cover the longest, a middle and the shortest length. The data covers nothing, part of
  // a block, exactly one block and several, where block counting and the last-block mark tend to
  // go wrong.
  for (const std::string& key : {key32, std::string(16, 'k'), std::string(1, 'x')}) {
    for (std::string_view data :
         {std::string_view(), std::string_view("abc"), std::string_view(long_data).substr(0, 64),
          std::string_view(long_data)}) {
      for (size_t size : {size_t{16}, size_t{32}}) {
        EXPECT_EQ(Blake2sMac(key, data, size).value(), referenceBlake2s(key, data, size))
            << key.size() << " " << data.size() << " " << size;
      }
    }
  }
  // Without a key the 200 bytes take four blocks, the last holding 8.
  EXPECT_EQ(Blake2s256({long_data}), referenceBlake2s("", long_data, 32));
}

TEST(HmacBlake2s, MatchesTheConstructionOverTheHash) {
  // An empty key, one shorter than the 64-byte block and one longer, so both padding and prior
  // hashing are exercised.
  for (const std::string& key : {std::string(), std::string(32, '\x0b'), std::string(100, 'k')}) {
    for (std::string_view data : {std::string_view(), std::string_view("Hi There")}) {
      EXPECT_EQ(HmacBlake2s(key, data).value().Reveal(), referenceHmac(key, data))
          << key.size() << " " << data;
    }
  }
}

TEST(ChaCha20Poly1305, CounterNonceIsFourZerosAndTheCounterLittleEndian) {
  // XChaCha20-Poly1305 runs ChaCha20-Poly1305 under the HChaCha20 subkey with the nonce
  // 00000000 || nonce[16..24]: the same layout, so the two must agree.
  const std::string key(32, '\x42');
  const std::string nonce = Hex("000102030405060708090a0b0c0d0e0f1011121314151617");
  const Secret subkey = HChaCha20(key, nonce.substr(0, 16)).value();
  // Stored little-endian this is 10 11 12 up to 17, the last eight bytes of the nonce above.
  const uint64_t counter = 0x1716151413121110;
  EXPECT_EQ(ChaCha20Poly1305Seal(subkey.Reveal(), counter, "payload", "aad").value(),
            XChaCha20Poly1305Seal(key, nonce, "payload", "aad").value());
}

TEST(ChaCha20Poly1305, OneShotRoundTripAndRefusals) {
  const std::string key(32, '\x07');
  const std::string sealed = ChaCha20Poly1305Seal(key, 9, "hello", "ad").value();
  ASSERT_EQ(sealed.size(), 5 + kChaCha20Poly1305TagSize);
  EXPECT_EQ(ChaCha20Poly1305Open(key, 9, sealed, "ad").value(), "hello");
  // Each refusal changes one thing, the counter, the associated data or a ciphertext byte, and all
  // give the same error.
  EXPECT_EQ(ChaCha20Poly1305Open(key, 10, sealed, "ad").error(), ErrAeadOpenFailed);
  EXPECT_EQ(ChaCha20Poly1305Open(key, 9, sealed, "ax").error(), ErrAeadOpenFailed);
  std::string flipped = sealed;
  flipped[0] ^= 1;
  EXPECT_EQ(ChaCha20Poly1305Open(key, 9, flipped, "ad").error(), ErrAeadOpenFailed);
  EXPECT_EQ(ChaCha20Poly1305Open(key, 9, sealed.substr(0, 15)).error(), ErrAeadOpenFailed);
  // An empty message seals to a bare 16-byte tag, which must still verify.
  EXPECT_EQ(ChaCha20Poly1305Open(key, 0, ChaCha20Poly1305Seal(key, 0, "").value()).value(), "");
  EXPECT_EQ(ChaCha20Poly1305Seal(std::string(31, 'k'), 0, "x").error(), ErrBadKey);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(ChaCha20Poly1305, ContextSealsAndOpensInPlaceLikeTheOneShot) {
  const Secret key(std::string(32, '\x33'));
  auto sealer = ChaCha20Poly1305::New(key, ChaCha20Poly1305::Direction::kSeal).value();
  auto opener = ChaCha20Poly1305::New(key, ChaCha20Poly1305::Direction::kOpen).value();
  // The last counter lies above 32 bits, so a nonce built from a truncated counter would not match
  // on both sides.
  for (uint64_t counter : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 40}) {
    const std::string text = "packet " + std::to_string(counter);
    std::vector<uint8_t> buffer = Bytes(text);
    buffer.resize(text.size() + kChaCha20Poly1305TagSize);
    ASSERT_EQ(sealer.Seal(counter, buffer, text.size()).value(), buffer.size());
    // Compared before opening, because Open overwrites the ciphertext.
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
              ChaCha20Poly1305Seal(key.Reveal(), counter, text).value());
    ASSERT_EQ(opener.Open(counter, buffer).value(), text.size());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + text.size()), text);
  }

  // A forged packet fails and leaves no unauthenticated plaintext behind; the context still
  // works afterwards.
  std::vector<uint8_t> buffer = Bytes("secret data!");
  buffer.resize(12 + kChaCha20Poly1305TagSize);
  ASSERT_TRUE(sealer.Seal(5, buffer, 12).has_value());
  // Damages the tag alone, leaving the ciphertext as sealed.
  buffer.back() ^= 1;
  EXPECT_EQ(opener.Open(5, buffer).error(), ErrAeadOpenFailed);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 12), std::vector<uint8_t>(12, 0));
  // The tag is whole again, so this second refusal shows that the first attempt destroyed the
  // ciphertext.
  buffer.back() ^= 1;
  EXPECT_EQ(opener.Open(5, buffer).error(), ErrAeadOpenFailed);  // ciphertext now zeroed

  // Room for exactly 5 bytes and a 16-byte tag; 6 bytes would need 22.
  std::vector<uint8_t> small(21);
  EXPECT_EQ(sealer.Seal(0, small, 5).value(), 5 + kChaCha20Poly1305TagSize);
  EXPECT_FALSE(sealer.Seal(0, small, 6).has_value());  // no room for the tag
  // Here 4 bytes and a tag would fit, so only the direction can be the cause.
  EXPECT_FALSE(opener.Seal(0, small, 4).has_value());  // wrong direction
  EXPECT_EQ(opener.Open(0, std::span(small).first(15)).error(), ErrAeadOpenFailed);
  EXPECT_EQ(ChaCha20Poly1305::New(Secret("short"), ChaCha20Poly1305::Direction::kSeal).error(),
            ErrBadKey);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace quilo::base
