/*
 * Runs both sides of the VMess codec against each other in memory, with no sockets. What one side
 * seals is handed as bytes to the other side's opener, first unchanged and then with one thing
 * altered: the user, the clock, a key or a byte. The hash stream and the first level of the key
 * derivation are compared with OpenSSL instead, since a round trip would not notice a mistake that
 * both sides share. The two helpers here stand in for the reading loop of a connection and show
 * the order of calls that the stateful openers need.
 */
#include "proxyengine/vmess/vmess.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

namespace quilo::vmess {
namespace {

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(VmessTest, ShakeStreamMatchesTheLibrarysShake128) {
  const std::array<uint8_t, 16> seed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // 400 bytes reach into a third block of SHAKE128's 168-byte output, so the stream has to refill
  // its buffer at bytes 168 and 336.
  std::vector<uint8_t> want(400);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestInit_ex(c.get(), EVP_shake128(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(c.get(), seed.data(), seed.size()), 1);
  ASSERT_EQ(EVP_DigestFinalXOF(c.get(), want.data(), want.size()), 1);
  Shake128 s(seed);
  for (size_t i = 0; i < want.size(); i += 2) {
    // Next16 takes two output bytes big-endian: 0x12 followed by 0x34 must give 0x1234.
    ASSERT_EQ(s.Next16(), want[i] << 8 | want[i + 1]) << "at byte " << i;
  }
}

TEST(VmessTest, KdfWithoutPathIsHmacUnderTheRootKey) {
  const std::string key = "0123456789abcdef";
  unsigned char md[32];
  unsigned int n = 0;
  // The fixed text is the HMAC key and the caller's key is the data, not the other way round.
  HMAC(EVP_sha256(), "VMess AEAD KDF", 14, reinterpret_cast<const unsigned char*>(key.data()),
       key.size(), md, &n);
  EXPECT_EQ(Kdf(key, {}), std::string(reinterpret_cast<char*>(md), n));
  EXPECT_NE(Kdf(key, {"a"}), Kdf(key, {"b"}));
  // Path elements must stay separate levels; joining them into one string would make these two
  // results equal.
  EXPECT_NE(Kdf(key, {"a", "b"}), Kdf(key, {"ab"}));
}

// Opens what SealRequest wrote as the server does.
base::Result<Request> openRequest(const std::string& wire, const Key16& key, int64_t now) {
  // One opener serves one request, because OpenHead leaves the authentication id and nonce in it
  // for OpenHeader.
  RequestOpener opener(key, now);
  const size_t head = kAuthIdSize + kSealedLengthSize + kNonceSize;
  if (wire.size() < head) return base::Fail(ErrProtocol);
  auto size = opener.OpenHead(bytes(wire).first(head));
  if (!size) return base::Fail(size.error());
  // The head is 16 + 18 + 8 = 42 bytes, and the announced size must account for all the rest, so a
  // missing or surplus byte fails here.
  if (wire.size() != head + *size) return base::Fail(ErrProtocol);
  return opener.OpenHeader(bytes(wire).subspan(head));
}

TEST(VmessTest, RequestsOpenOnlyForTheirUserAndTime) {
  const Key16 key = CmdKey(*base::ParseUuid("b831381d-6324-4d53-ad4f-8cda48b30811"));
  const Key16 other = CmdKey(*base::ParseUuid("b831381d-6324-4d53-ad4f-8cda48b30812"));
  const int64_t now = 1'800'000'000;
  const socks5::Address targets[] = {
      {*base::IpAddress::Parse("198.18.0.9"), "", 443},
      {*base::IpAddress::Parse("2001:db8::9"), "", 53},
      {{}, "www.example.test", 8080},
  };
  for (const socks5::Address& t : targets) {
    for (Security sec : {Security::kAes128Gcm, Security::kChacha20Poly1305, Security::kNone}) {
      SCOPED_TRACE(t.String());
      auto r = NewRequest(sec, Command::kUdp, t);
      ASSERT_TRUE(r);
      auto wire = SealRequest(*r, key, now);
      ASSERT_TRUE(wire) << wire.error().Text();
      // A clock 30 seconds off is within the 120 allowed; the check below uses 121, the first
      // whole second outside.
      auto got = openRequest(*wire, key, now + 30);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->target, t);
      EXPECT_EQ(got->security, sec);
      EXPECT_EQ(got->command, Command::kUdp);
      EXPECT_EQ(got->body_key, r->body_key);
      EXPECT_EQ(got->body_iv, r->body_iv);
      EXPECT_EQ(got->response_auth, r->response_auth);
      // The two user ids differ in their last digit only, which must be enough to refuse the
      // request.
      EXPECT_FALSE(openRequest(*wire, other, now));
      EXPECT_FALSE(openRequest(*wire, key, now + kMaxSkewSeconds + 1));
      std::string tampered = *wire;
      // This byte lies behind the 42-byte head, so OpenHead still succeeds and OpenHeader has to
      // catch the change.
      tampered[tampered.size() - 3] ^= 1;
      EXPECT_FALSE(openRequest(tampered, key, now));
    }
  }
}

TEST(VmessTest, ResponseAnswersItsRequestOnly) {
  auto r = NewRequest(Security::kAes128Gcm, Command::kTcp, {{}, "a.test", 1});
  ASSERT_TRUE(r);
  auto wire = SealResponse(*r);
  ASSERT_TRUE(wire);
  // 18 bytes of sealed length, 4 of header and a 16-byte tag make 38.
  ASSERT_EQ(wire->size(), kSealedLengthSize + 4 + kTag);
  auto size = OpenResponseLength(*r, bytes(*wire).first(kSealedLengthSize));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 4 + kTag);
  // A base::Error tests true when it holds a failure, so EXPECT_FALSE means the response was
  // accepted.
  EXPECT_FALSE(OpenResponse(*r, bytes(*wire).subspan(kSealedLengthSize)));
  Request wrong = *r;
  // The keys still match here and the header decrypts; only the comparison of the echoed byte can
  // refuse it.
  wrong.response_auth ^= 1;
  EXPECT_TRUE(OpenResponse(wrong, bytes(*wire).subspan(kSealedLengthSize)));
  wrong = *r;
  wrong.body_key[0] ^= 1;
  EXPECT_FALSE(OpenResponseLength(wrong, bytes(*wire).first(kSealedLengthSize)));
}

// Reads every chunk of wire with a reading codec; the payloads, or the first error.
base::Result<std::vector<std::string>> openChunks(ChunkCodec& c, std::vector<uint8_t> wire) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < wire.size()) {
    if (wire.size() - at < 2) return base::Fail(ErrProtocol);
    // OpenLength must run once per chunk and in wire order: it advances the mask stream and
    // remembers the padding that the following Open has to strip.
    const size_t size = c.OpenLength(std::span<const uint8_t, 2>(wire.data() + at, 2));
    at += 2;
    if (wire.size() - at < size) return base::Fail(ErrProtocol);
    // Open decrypts in place, which is why wire is taken by value: the caller's bytes stay sealed
    // and can be read again.
    auto p = c.Open(std::span<uint8_t>(wire.data() + at, size));
    if (!p) return base::Fail(p.error());
    out.emplace_back(reinterpret_cast<const char*>(p->data()), p->size());
    at += size;
  }
  return out;
}

TEST(VmessTest, ChunksRoundTripAndRefuseTampering) {
  const Key16 key = {7, 7, 7}, iv = {9, 9, 9};
  // The empty payload sits in the middle to show that the codec itself does not stop at an end
  // marker; stopping is up to its caller.
  const std::vector<std::string> payloads = {"hello", std::string(kMaxChunkPayload, 'x'), "",
                                             "after"};
  for (Security sec : {Security::kAes128Gcm, Security::kChacha20Poly1305, Security::kNone}) {
    SCOPED_TRACE(json::EnumName(sec));
    const uint8_t option = kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding;
    auto w = ChunkCodec::New(sec, option, key, iv, true);
    ASSERT_TRUE(w);
    std::vector<uint8_t> wire;
    for (const std::string& p : payloads) ASSERT_FALSE(w->Seal(bytes(p), wire));
    auto r = ChunkCodec::New(sec, option, key, iv, false);
    ASSERT_TRUE(r);
    auto got = openChunks(*r, wire);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, payloads);
    // Without a cipher there is no tag, so a changed payload byte would go unnoticed.
    if (sec == Security::kNone) continue;
    // The sealed "hello" takes 5 + 16 = 21 bytes behind the two length bytes, so byte 10 is inside
    // it and not in the padding.
    wire[10] ^= 0x40;
    // A new codec is needed because the first has already moved its nonce count and mask stream
    // forward.
    auto again = ChunkCodec::New(sec, option, key, iv, false);
    ASSERT_TRUE(again);
    EXPECT_FALSE(openChunks(*again, wire));
  }
  std::vector<uint8_t> wire;
  auto w = ChunkCodec::New(Security::kAes128Gcm, kOptionChunkStream, key, iv, true);
  ASSERT_TRUE(w);
  // One byte over the limit of 16304 must be an error, not a split into two chunks.
  EXPECT_TRUE(w->Seal(std::vector<uint8_t>(kMaxChunkPayload + 1), wire));
}

TEST(VmessTest, SecurityTexts) {
  EXPECT_EQ(SecurityOf("auto"), Security::kAes128Gcm);
  EXPECT_EQ(SecurityOf(""), Security::kAes128Gcm);
  EXPECT_EQ(SecurityOf("chacha20-poly1305"), Security::kChacha20Poly1305);
  EXPECT_EQ(SecurityOf("none"), Security::kNone);
  EXPECT_EQ(SecurityOf("zero"), std::nullopt);
  EXPECT_EQ(SecurityOf("aes-128-ctr"), std::nullopt);
}

}  // namespace
}  // namespace quilo::vmess
