/*
 * Checks that the XChaCha20-Poly1305 pair restores what it sealed and rejects altered input; the
 * functions return an error, so a false result means success.
 */
#include "proxyengine/datapath/ss_cipher.h"

#include <gtest/gtest.h>

namespace quilo::datapath {
namespace {

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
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
  // Offset 0 lies in the ciphertext and the last byte in the tag, so a one-bit change is tried in
  // both.
  for (size_t at : {size_t{0}, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[at] = static_cast<char>(bad[at] ^ 1);
    EXPECT_TRUE(XChachaOpen(key, n, bytes(bad), plain)) << at;
  }
  // The sealed bytes are intact here; a different nonce alone must make opening fail.
  std::string other = nonce;
  other[0] = 0;
  EXPECT_TRUE(XChachaOpen(key, std::span<const uint8_t, kXChachaNonce>(bytes(other).data(),
                                                                        kXChachaNonce),
                          bytes(sealed), plain));
}

}  // namespace
}  // namespace quilo::datapath
