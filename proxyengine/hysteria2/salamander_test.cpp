/*
 * Checks the digest against fixed reference values first, then the packet masking built on it, so
 * a failure in the first test points at the hash and not at the salt or key handling. Masking is
 * compared with one fixed wire image, which a round trip alone could not replace: two ends with
 * the same mistake would still agree.
 */
#include "proxyengine/hysteria2/salamander.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxyengine/hysteria2/blake2b.h"

namespace quilo::hysteria2 {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(Blake2bTest, MatchesReferenceDigestsAcrossBlockEdgesAndLengths) {
  struct Case {
    std::string input;
    size_t size;
    const char* digest;
  };
  // "abc" at 32 and 64 bytes differs from the first byte on: the digest length goes into the hash,
  // so a short digest is not a cut long one.
  const Case cases[] = {
      {"", 32, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {"abc", 32, "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
      {"abc", 64,
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4"
       "533cc9518d38aa8dbf1925ab92386edd4009923"},
      // exactly one block, then one byte past it: the last block is the one finished specially
      {std::string(128, 'a'), 32,
       "ae2aa48507885c4c950fb809b2076f959cde9f8ea6da260d9a3587df33dac450"},
      {std::string(129, 'a'), 32,
       "2f64744a6de0d2c0b56e64cf6e29a5aaa255010d415d51c75ccc82f73dccd865"},
      {std::string(256, 'a'), 16, "2dbe331c95d600bb74dcd669f0618bd7"},
      {std::string(1000, 'x'), 32,
       "ab75119ede14ef06ebf31f745fb655ed006cccfe8054c635308a557f7c9beaba"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.size);
    // Fed whole and split at an odd place: the same digest.
    const std::span<const uint8_t> whole[] = {bytesOf(c.input)};
    Blake2b(whole, out);
    EXPECT_EQ(hex(out), c.digest) << c.input.size();
    // For 1000 bytes the cut is at 333, inside the third 128-byte block, so a partly filled block
    // must carry over to the next piece. The empty input gives two empty pieces.
    const size_t cut = c.input.size() / 3;
    const std::span<const uint8_t> split[] = {bytesOf(c.input).first(cut),
                                              bytesOf(c.input).subspan(cut)};
    Blake2b(split, out);
    EXPECT_EQ(hex(out), c.digest) << c.input.size() << " split";
  }
}

TEST(SalamanderTest, HidesWithTheKeyOfPasswordAndSalt) {
  auto s = Salamander::New("sesame");
  ASSERT_TRUE(s);
  // 40 bytes run past the 32-byte key. Byte 0 is 0x00 and shows key byte 0xf1; byte 32 is 0x20 and
  // meets that key byte again, giving 0xd1.
  std::vector<uint8_t> packet(40), salt(8);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i + 1);
  // Reference bytes: the salt, then the packet XORed with BLAKE2b-256("sesame" + salt), the key
  // repeating after 32 bytes.
  EXPECT_EQ(hex(s->HideWithSalt(packet, salt)),
            "0102030405060708f1797df2200fb4542d4bb1a08d5fe452bf0432487399c83863809c62e8ac4bc8d1"
            "595dd2002f9474");
}

TEST(SalamanderTest, RoundTripsEveryLengthAndRefusesShortPackets) {
  auto s = Salamander::New("pw");
  ASSERT_TRUE(s);
  // 31, 32 and 33 lie around the point where the key starts to repeat.
  for (size_t n : {1, 31, 32, 33, 1200, 1500}) {
    std::vector<uint8_t> packet(n, 0x5a);
    const std::vector<uint8_t> wire = s->Hide(packet);
    EXPECT_EQ(wire.size(), n + kSaltSize);
    auto back = s->Reveal(wire);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, packet);
  }
  // Fresh salt each time: the same packet never looks the same twice.
  const std::vector<uint8_t> p(64, 1);
  EXPECT_NE(s->Hide(p), s->Hide(p));
  // 8 bytes are a salt with no packet behind it, the longest input still refused.
  for (size_t n : {0, 1, 7, 8}) {
    auto r = s->Reveal(std::vector<uint8_t>(n, 0));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(base::Is(r.error(), ErrObfuscation));
  }
  // Another password reads garbage, not the packet.
  auto other = Salamander::New("px");
  auto wrong = other->Reveal(s->Hide(p));
  // Unmasking has no check of its own, so the wrong password still succeeds and only the bytes
  // differ.
  ASSERT_TRUE(wrong);
  EXPECT_NE(*wrong, p);
  EXPECT_FALSE(Salamander::New(""));
}

}  // namespace
}  // namespace quilo::hysteria2
