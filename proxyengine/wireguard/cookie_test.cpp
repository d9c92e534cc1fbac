#include "proxyengine/wireguard/cookie.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/crypto_wg.h"
#include "base/fake_clock.h"
#include "proxyengine/wireguard/noise.h"
#include "proxyengine/wireguard/obfuscation.h"

namespace quilo::wireguard {
namespace {

using namespace std::chrono_literals;

const base::IpAddress kSource = base::IpAddress::Parse("198.18.0.7").value();
const base::IpAddress kOtherSource = base::IpAddress::Parse("2001:db8::7").value();

// A responder's checker and an initiator's generator for it, and an initiation to mark.
struct CookieTest : ::testing::Test {
  CookieTest()
      : responder(LocalIdentity::FromPrivateKey(base::X25519GeneratePrivateKey().value()).value()),
        checker(responder.public_key, clock),
        generator(responder.public_key, clock) {
    message.assign(kInitiationSize, 0x61);
    StoreLe32(message.data(), kInitiationTypeValue);
  }

  MacVerdict CheckMarked(bool under_load, const base::IpAddress& from = kSource,
                         uint16_t port = 51820) {
    generator.AddMacs(MessageType::kInitiation, message);
    return checker.Check(MessageType::kInitiation, message, from, port, under_load);
  }

  // The cookie reply the checker makes for message, taken by the generator.
  base::Error TakeCookie(const base::IpAddress& from = kSource, uint16_t port = 51820) {
    auto reply = checker.CreateReply(MessageType::kInitiation, message, 77, from, port).value();
    EXPECT_EQ(LoadLe32(reply.data()), kCookieReplyTypeValue);
    EXPECT_EQ(ReceiverIndexOf(MessageType::kCookieReply, reply), 77u);
    return generator.ConsumeReply(reply);
  }

  base::FakeClock clock;
  LocalIdentity responder;
  CookieChecker checker;
  CookieGenerator generator;
  std::vector<uint8_t> message;
};

TEST_F(CookieTest, Mac1IsCheckedAlwaysAndCoversTheWholeMessage) {
  EXPECT_EQ(CheckMarked(false), MacVerdict::kAccept);
  for (size_t at : {size_t{0}, size_t{77}, kInitiationMac1Offset, kInitiationMac1Offset + 15}) {
    auto tampered = message;
    tampered[at] ^= 1;
    EXPECT_EQ(checker.Check(MessageType::kInitiation, tampered, kSource, 1, false),
              MacVerdict::kDrop)
        << at;
  }
  // mac2 is outside mac1's cover; without load it is not looked at.
  auto changed_mac2 = message;
  changed_mac2[kInitiationMac2Offset] ^= 1;
  EXPECT_EQ(checker.Check(MessageType::kInitiation, changed_mac2, kSource, 1, false),
            MacVerdict::kAccept);

  // Marked for another receiver: dropped.
  CookieGenerator stranger(std::string(32, '\x09'), clock);
  stranger.AddMacs(MessageType::kInitiation, message);
  EXPECT_EQ(checker.Check(MessageType::kInitiation, message, kSource, 1, false), MacVerdict::kDrop);
  // Wrong size or type.
  EXPECT_FALSE(checker.CheckMac1(MessageType::kInitiation, std::span(message).first(147)));
  EXPECT_FALSE(checker.CheckMac1(MessageType::kTransport, message));
}

TEST_F(CookieTest, UnderLoadACookieFromTheSameSourceLetsTheMessageIn) {
  EXPECT_EQ(CheckMarked(true), MacVerdict::kSendCookie);
  EXPECT_FALSE(generator.HasCookie());
  ASSERT_FALSE(TakeCookie());
  EXPECT_TRUE(generator.HasCookie());

  EXPECT_EQ(CheckMarked(true), MacVerdict::kAccept);
  EXPECT_EQ(CheckMarked(false), MacVerdict::kAccept);
  // The cookie is bound to the address and the port it was sent to.
  EXPECT_EQ(CheckMarked(true, kOtherSource), MacVerdict::kSendCookie);
  EXPECT_EQ(CheckMarked(true, kSource, 51821), MacVerdict::kSendCookie);

  // The responder's secret is renewed after two minutes: the old cookie no longer works, and
  // the sender stops using it at about the same time.
  clock.Advance(119s);
  EXPECT_EQ(CheckMarked(true), MacVerdict::kAccept);
  clock.Advance(1s);
  EXPECT_FALSE(generator.HasCookie());
  EXPECT_EQ(CheckMarked(true), MacVerdict::kSendCookie);
  ASSERT_FALSE(TakeCookie());
  EXPECT_EQ(CheckMarked(true), MacVerdict::kAccept);
}

TEST_F(CookieTest, CookieRepliesMustAnswerTheLastMessageSent) {
  // Nothing sent yet.
  auto early = checker.CreateReply(MessageType::kInitiation, message, 1, kSource, 1).value();
  EXPECT_EQ(generator.ConsumeReply(early), ErrBadMac);

  generator.AddMacs(MessageType::kInitiation, message);
  auto reply = checker.CreateReply(MessageType::kInitiation, message, 1, kSource, 1).value();
  // A newer message was sent since: the reply is bound to the old mac1.
  message[20] ^= 1;
  generator.AddMacs(MessageType::kInitiation, message);
  EXPECT_EQ(generator.ConsumeReply(reply), ErrBadMac);

  auto fresh = checker.CreateReply(MessageType::kInitiation, message, 1, kSource, 1).value();
  auto tampered = fresh;
  tampered[kCookieReplyCookieOffset + 3] ^= 1;
  EXPECT_EQ(generator.ConsumeReply(tampered), ErrBadMac);
  EXPECT_EQ(generator.ConsumeReply(std::span(fresh).first(63)), ErrBadMac);
  EXPECT_FALSE(generator.HasCookie());
  EXPECT_FALSE(generator.ConsumeReply(fresh));
  EXPECT_TRUE(generator.HasCookie());
}

TEST_F(CookieTest, ResponsesAndObfuscatedHeadersAreMarkedAsSent) {
  std::vector<uint8_t> response(kResponseSize, 0x33);
  SetTypeField(ObfuscationParams{.h2 = 999}, MessageType::kResponse, response);
  generator.AddMacs(MessageType::kResponse, response);
  EXPECT_EQ(checker.Check(MessageType::kResponse, response, kSource, 1, false),
            MacVerdict::kAccept);
  // The type field is inside mac1: a header rewritten after marking does not pass.
  SetTypeField(ObfuscationParams{}, MessageType::kResponse, response);
  EXPECT_EQ(checker.Check(MessageType::kResponse, response, kSource, 1, false), MacVerdict::kDrop);
}

}  // namespace
}  // namespace quilo::wireguard
