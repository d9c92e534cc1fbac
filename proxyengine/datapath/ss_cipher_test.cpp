#include "proxyengine/datapath/ss_cipher.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace quilo::datapath {
namespace {

std::string fromHex(std::string_view hex) {
  auto b = base::HexDecode(hex);
  return b ? *b : std::string();
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The HChaCha20 vector of the XChaCha20 draft (section 2.2.1).
TEST(SsCipherTest, HChaCha20MatchesTheDraftVector) {
  std::string key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::string nonce = fromHex("000000090000004a0000000031415927");
  ASSERT_EQ(key.size(), 32u);
  ASSERT_EQ(nonce.size(), 16u);
  EXPECT_EQ(base::HexEncode(HChaCha20(key, bytes(nonce).first<16>())),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(SsCipherTest, XChachaOpensWhatItSealedAndRefusesAnyChange) {
  std::string key(32, '\x07');
  std::string nonce(kXChachaNonce, '\x42');
  auto n = std::span<const uint8_t, kXChachaNonce>(bytes(nonce).data(), kXChachaNonce);
  std::string sealed;
  ASSERT_FALSE(XChachaSeal(key, n, bytes("a datagram"), sealed));
  EXPECT_EQ(sealed.size(), 10 + kSsTag);
  std::vector<uint8_t> plain;
  ASSERT_FALSE(XChachaOpen(key, n, bytes(sealed), plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "a datagram");
  for (size_t at : {size_t{0}, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[at] = static_cast<char>(bad[at] ^ 1);
    EXPECT_TRUE(XChachaOpen(key, n, bytes(bad), plain)) << at;
  }
  std::string other = nonce;
  other[0] = 0;
  EXPECT_TRUE(XChachaOpen(key, std::span<const uint8_t, kXChachaNonce>(bytes(other).data(),
                                                                        kXChachaNonce),
                          bytes(sealed), plain));
}

}  // namespace
}  // namespace quilo::datapath
