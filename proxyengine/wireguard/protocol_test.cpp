// The pieces put together the way the device uses them: handshake messages built, obfuscated,
// marked with MACs, framed, then classified, checked and consumed on the other side.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/crypto_wg.h"
#include "base/fake_clock.h"
#include "proxyengine/wireguard/cookie.h"
#include "proxyengine/wireguard/noise.h"
#include "proxyengine/wireguard/obfuscation.h"

namespace quilo::wireguard {
namespace {

using namespace std::chrono_literals;

// Stands in as the source address in every check, including the one the initiator makes. In the
// cookie test the address and port 4000 must stay the same throughout, because a WireGuard cookie
// is bound to the sender's address.
const base::IpAddress kInitiatorAddress = base::IpAddress::Parse("198.18.0.2").value();

// One end of the tunnel with a fresh random key pair. The identity must be declared before the
// checker: members are initialised in declaration order, and the checker is built from the
// identity's public key.
struct Side {
  explicit Side(base::Clock& clock)
      : identity(LocalIdentity::FromPrivateKey(base::X25519GeneratePrivateKey().value()).value()),
        checker(identity.public_key, clock) {}
  LocalIdentity identity;
  CookieChecker checker;
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Holds both ends of one tunnel on a shared fake clock. Each handshake and each MAC generator is
// named after the end it talks to, so the initiator uses to_responder with marks_for_responder.
// The clock is declared first because the members after it are built from it, and the sides come
// before the handshakes that read their identities.
class ProtocolTest : public ::testing::TestWithParam<ObfuscationParams> {
 protected:
  ProtocolTest()
      : initiator(clock),
        responder(clock),
        to_responder(Handshake::Create(initiator.identity, responder.identity.public_key).value()),
        to_initiator(Handshake::Create(responder.identity, initiator.identity.public_key).value()),
        marks_for_responder(responder.identity.public_key, clock),
        marks_for_initiator(initiator.identity.public_key, clock) {}

  // The datagram of a handshake message, as sent.
  std::vector<uint8_t> Send(MessageType type, std::span<uint8_t> message, CookieGenerator& marks) {
    // The order matters: the MACs cover the message with its type field, so the type is written
    // first, and the frame goes on last, outside what the MACs cover.
    SetTypeField(GetParam(), type, message);
    marks.AddMacs(type, message);
    return Bytes(Frame(GetParam(), type, message).value());
  }

  // The index is the one the initiator picks for itself; the responder's answer must carry it back
  // as the receiver index.
  std::vector<uint8_t> SendInitiation(uint32_t index) {
    auto msg = to_responder->CreateInitiation(index, clock.Now()).value();
    return Send(MessageType::kInitiation, msg, marks_for_responder);
  }

  base::FakeClock clock;
  Side initiator, responder;
  std::unique_ptr<Handshake> to_responder, to_initiator;
  CookieGenerator marks_for_responder, marks_for_initiator;
};

// Runs a whole handshake and then one data packet from initiator to responder, each step feeding
// on the bytes the previous one produced.
TEST_P(ProtocolTest, HandshakeAndDataThroughTheObfuscation) {
  const ObfuscationParams& params = GetParam();
  auto datagram = SendInitiation(100);
  ASSERT_EQ(datagram.size(), params.s1 + kInitiationSize);

  // Responder: classify, check, consume, answer.
  auto in = Classify(params, datagram).value();
  ASSERT_EQ(in.type, MessageType::kInitiation);
  // The last argument is the load flag. While it is false a message without a cookie is accepted;
  // the other test passes true and gets kSendCookie instead.
  ASSERT_EQ(responder.checker.Check(in.type, in.message, kInitiatorAddress, 4000, false),
            MacVerdict::kAccept);
  auto consumed = ConsumeInitiation(responder.identity, in.message).value();
  // The initiator's public key comes out of the message itself, so it is compared before the
  // handshake kept for that peer takes the result over.
  ASSERT_EQ(consumed.peer_public_key, initiator.identity.public_key);
  // An empty error converts to false, so ASSERT_FALSE means success here.
  ASSERT_FALSE(to_initiator->AcceptInitiation(std::move(consumed), clock.Monotonic()));
  auto response = to_initiator->CreateResponse(200, clock.Monotonic()).value();
  auto reply = Send(MessageType::kResponse, response.message, marks_for_initiator);
  ASSERT_EQ(reply.size(), params.s2 + kResponseSize);

  // Initiator: the same on its side.
  auto back = Classify(params, reply).value();
  ASSERT_EQ(back.type, MessageType::kResponse);
  ASSERT_EQ(initiator.checker.Check(back.type, back.message, kInitiatorAddress, 51820, false),
            MacVerdict::kAccept);
  EXPECT_EQ(ReceiverIndexOf(back.type, back.message), 100u);
  auto keypair = to_responder->ConsumeResponse(back.message, clock.Monotonic()).value();

  // Data: H4 in place of the type, no prefix; the header is not authenticated, so the
  // receiver needs nothing undone before opening.
  std::vector<uint8_t> packet(kTransportHeaderSize + 32 + kTagSize);
  std::memcpy(packet.data() + kTransportHeaderSize, "GET / HTTP/1.1\r\n", 16);
  // Seals in place: the 16 bytes of plaintext already sit behind the header. The buffer was made
  // larger than needed, and the returned size is used to cut it to the real packet.
  const size_t size = keypair->Seal(packet, 16, 16).value();
  packet.resize(size);
  SetTypeField(params, MessageType::kTransport, packet);
  auto data = Classify(params, packet).value();
  ASSERT_EQ(data.type, MessageType::kTransport);
  // 200 is the index the responder chose in CreateResponse; the initiator's keypair learned it
  // from the response.
  EXPECT_EQ(ReceiverIndexOf(data.type, data.message), 200u);
  // The responder's own keypair opens what the initiator's sealed, which shows that both ends
  // derived matching keys.
  auto plain = response.keypair->Open(data.message).value();
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "GET / HTTP/1.1\r\n");
}

TEST_P(ProtocolTest, ResponderUnderLoadHandsOutACookieFirst) {
  const ObfuscationParams& params = GetParam();
  auto datagram = SendInitiation(1);
  auto in = Classify(params, datagram).value();
  // The same kind of message as in the first test, but with the load flag set: it has no mac2 yet,
  // so it earns a cookie and not a handshake.
  ASSERT_EQ(responder.checker.Check(in.type, in.message, kInitiatorAddress, 4000, true),
            MacVerdict::kSendCookie);
  const uint32_t sender = LoadLe32(in.message.data() + kInitiationSenderOffset);
  auto cookie =
      responder.checker.CreateReply(in.type, in.message, sender, kInitiatorAddress, 4000).value();
  // The reply is typed and framed by hand because Send would also add MACs, which a cookie reply
  // does not carry.
  SetTypeField(params, MessageType::kCookieReply, cookie);
  auto cookie_datagram = Bytes(Frame(params, MessageType::kCookieReply, cookie).value());

  auto got = Classify(params, cookie_datagram).value();
  ASSERT_EQ(got.type, MessageType::kCookieReply);
  EXPECT_EQ(ReceiverIndexOf(got.type, got.message), 1u);
  // The generator keeps the cookie, and the next SendInitiation goes through the same generator to
  // compute mac2.
  ASSERT_FALSE(marks_for_responder.ConsumeReply(got.message));

  // The next initiation carries mac2 and is let in.
  clock.Advance(5s);
  // Five seconds on, the cookie is still fresh, as WireGuard cookies last two minutes, and the new
  // initiation gets a later timestamp than the first.
  auto again = SendInitiation(2);
  auto in2 = Classify(params, again).value();
  EXPECT_EQ(responder.checker.Check(in2.type, in2.message, kInitiatorAddress, 4000, true),
            MacVerdict::kAccept);
  EXPECT_TRUE(ConsumeInitiation(responder.identity, in2.message).has_value());
}

// Each test runs once with default parameters and once with padding and custom type values. With
// WireGuard's message sizes of 148 and 92 bytes, s1 = 10 and s2 = 67 give datagrams of 158 and 159
// bytes, so the lengths still differ.
INSTANTIATE_TEST_SUITE_P(Params, ProtocolTest,
                         ::testing::Values(ObfuscationParams{},
                                           ObfuscationParams{.jc = 4,
                                                             .jmin = 10,
                                                             .jmax = 50,
                                                             .s1 = 10,
                                                             .s2 = 67,
                                                             .h1 = 1020325451,
                                                             .h2 = 3288052141,
                                                             .h3 = 1766607858,
                                                             .h4 = 2528465083}),
                         [](const auto& info) {
                           return info.param.IsPlain() ? "Plain" : "Obfuscated";
                         });

}  // namespace
}  // namespace quilo::wireguard
