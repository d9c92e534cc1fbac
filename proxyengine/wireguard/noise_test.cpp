/*
 * Drives both ends of the handshake and its transport sessions in memory, with no socket. Pair
 * gives two identities and a Handshake at each end, RunHandshake takes them through initiation,
 * acceptance, response and consumption in that order, and Carry sends a payload through the
 * resulting keypairs. The tests with tampering, replay or mismatched keys make these steps by
 * hand, so that they can alter a message or check an error between two of them. Time comes from a
 * fake clock or is passed as zero, so timestamps and the flood limit do not depend on real time.
 */
#include "proxyengine/wireguard/noise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/crypto_wg.h"
#include "base/fake_clock.h"

namespace quilo::wireguard {
namespace {

using namespace std::chrono_literals;

LocalIdentity NewIdentity() {
  return LocalIdentity::FromPrivateKey(base::X25519GeneratePrivateKey().value()).value();
}

// Two peers that know each other's keys, each with its handshake state for the other.
struct Pair {
  // The members are initialised in the order they are declared, so both identities exist before
  // either Handshake reads the other side's public key. Moving the handshakes above a and b in the
  // struct would break that. Separate keys for the two ends let a test make them disagree.
  explicit Pair(base::Secret psk_a = {}, base::Secret psk_b = {})
      : a(NewIdentity()),
        b(NewIdentity()),
        a_to_b(Handshake::Create(a, b.public_key, psk_a).value()),
        b_to_a(Handshake::Create(b, a.public_key, psk_b).value()) {}

  LocalIdentity a, b;
  std::unique_ptr<Handshake> a_to_b, b_to_a;
  base::FakeClock clock;
};

struct Sessions {
  std::unique_ptr<Keypair> initiator, responder;
};

// A full handshake from initiator to responder; the test fails where it breaks.
Sessions RunHandshake(Handshake& initiator, const LocalIdentity& responder_identity,
                      Handshake& responder, base::FakeClock& clock, uint32_t i_index = 11,
                      uint32_t r_index = 22) {
  // The initiation carries wall time, which becomes the timestamp the responder compares. The
  // later steps take monotonic time.
  auto init = initiator.CreateInitiation(i_index, clock.Now()).value();
  auto consumed = ConsumeInitiation(responder_identity, init).value();
  // AcceptInitiation returns an error that is true when set, so EXPECT_FALSE here means that it
  // was accepted.
  EXPECT_FALSE(responder.AcceptInitiation(std::move(consumed), clock.Monotonic()));
  auto response = responder.CreateResponse(r_index, clock.Monotonic()).value();
  auto keypair = initiator.ConsumeResponse(response.message, clock.Monotonic()).value();
  return {std::move(keypair), std::move(response.keypair)};
}

// Seals payload with from and opens it with to: the plaintext that came out.
base::Result<std::string> Carry(Keypair& from, Keypair& to, std::string_view payload) {
  // The 64 spare bytes leave room for padding, which is added between the payload and the tag. A
  // buffer of the exact payload size would have no place for it.
  std::vector<uint8_t> buffer(kTransportHeaderSize + 64 + kTagSize + payload.size());
  std::memcpy(buffer.data() + kTransportHeaderSize, payload.data(), payload.size());
  const size_t padded = PaddedSize(payload.size(), 1420);
  auto size = from.Seal(buffer, payload.size(), padded);
  if (!size) return base::Fail(size.error());
  // Seal reports how much of the buffer it used. The unused rest must go, since Open finds the tag
  // at the end of what it is given.
  buffer.resize(*size);
  auto opened = to.Open(buffer);
  if (!opened) return base::Fail(opened.error());
  // The padding is still there: a caller gets the padded plaintext, not the original length.
  return std::string(reinterpret_cast<const char*>(opened->data()), opened->size());
}

TEST(Handshake, BothDirectionsAgreeOnKeysAndCarryPackets) {
  Pair p;
  // The second round reuses the same two Handshake objects with the roles swapped, so one object
  // must serve as initiator and as responder, one after the other.
  for (bool a_initiates : {true, false}) {
    SCOPED_TRACE(a_initiates ? "a initiates" : "b initiates");
    Sessions s = a_initiates ? RunHandshake(*p.a_to_b, p.b, *p.b_to_a, p.clock)
                             : RunHandshake(*p.b_to_a, p.a, *p.a_to_b, p.clock);
    p.clock.Advance(1s);
    ASSERT_TRUE(s.initiator && s.responder);
    EXPECT_TRUE(s.initiator->IsInitiator());
    EXPECT_FALSE(s.responder->IsInitiator());
    // Each side's remote index is the other's local one. The defaults 11 and 22 follow the role
    // and not the peer, so the same numbers hold in both rounds.
    EXPECT_EQ(s.initiator->LocalIndex(), 11u);
    EXPECT_EQ(s.initiator->RemoteIndex(), 22u);
    EXPECT_EQ(s.responder->LocalIndex(), 22u);
    EXPECT_EQ(s.responder->RemoteIndex(), 11u);

    // The text has 24 bytes and is padded to the next multiple of 16, which is 32, so 8 zero bytes
    // follow it. The 16 byte payload below is already a multiple and gets none.
    EXPECT_EQ(Carry(*s.initiator, *s.responder, "hello from the initiator").value(),
              std::string("hello from the initiator") + std::string(8, '\0'));
    EXPECT_EQ(Carry(*s.responder, *s.initiator, "").value(), "");  // a keepalive
    EXPECT_EQ(Carry(*s.responder, *s.initiator, std::string(16, 'x')).value(),
              std::string(16, 'x'));
    // The keepalive counts as a message too, which makes two for the responder.
    EXPECT_EQ(s.initiator->MessagesSent(), 1u);
    EXPECT_EQ(s.responder->MessagesSent(), 2u);
  }
}

TEST(Handshake, TransportHeaderAndReplayRefusal) {
  Pair p;
  Sessions s = RunHandshake(*p.a_to_b, p.b, *p.b_to_a, p.clock);
  std::vector<uint8_t> buffer(kTransportHeaderSize + 16 + kTagSize);
  std::memcpy(buffer.data() + kTransportHeaderSize, "ping", 4);
  // 4 bytes of payload are padded to 16, and the header and tag add 32, which gives 48.
  ASSERT_EQ(s.initiator->Seal(buffer, 4, 16).value(), 48u);
  const auto header = ReadTransportHeader(buffer).value();
  EXPECT_EQ(LoadLe32(buffer.data()), kTransportTypeValue);
  EXPECT_EQ(header.receiver_index, 22u);
  EXPECT_EQ(header.counter, 0u);

  // Copied before the first Open, so that the second one gets the very bytes that were sent,
  // whatever Open does to its buffer.
  std::vector<uint8_t> copy = buffer;
  ASSERT_TRUE(s.responder->Open(buffer).has_value());
  EXPECT_EQ(s.responder->Open(copy).error(), ErrReplayedPacket);

  // A forged packet does not move the window: the genuine one with that counter still opens.
  std::vector<uint8_t> next(kTransportHeaderSize + 16 + kTagSize);
  ASSERT_TRUE(s.initiator->Seal(next, 0, 16).has_value());
  std::vector<uint8_t> forged = next;
  // Flips one bit of the tag and leaves the header alone, so the forged packet shows the same
  // unused counter as the genuine one.
  forged.back() ^= 1;
  EXPECT_EQ(s.responder->Open(forged).error(), ErrHandshakeFailed);
  EXPECT_TRUE(s.responder->Open(next).has_value());
  // 31 bytes is one less than a header and a tag with nothing between them.
  EXPECT_EQ(s.responder->Open(std::span(next).first(31)).error(), ErrHandshakeFailed);
}

TEST(Handshake, PresharedKeysMustMatch) {
  const base::Secret psk(std::string(32, '\x5a'));
  {
    Pair p(psk, psk);
    Sessions s = RunHandshake(*p.a_to_b, p.b, *p.b_to_a, p.clock);
    EXPECT_TRUE(Carry(*s.initiator, *s.responder, "ok").has_value());
  }
  // Only a has the key. The pre-shared key enters the handshake with the response, so b accepts
  // the initiation and answers it, and the mismatch first shows when a consumes that response.
  Pair p(psk, {});
  auto init = p.a_to_b->CreateInitiation(1, p.clock.Now()).value();
  ASSERT_FALSE(p.b_to_a->AcceptInitiation(ConsumeInitiation(p.b, init).value(), {}));
  auto response = p.b_to_a->CreateResponse(2, {}).value();
  EXPECT_EQ(p.a_to_b->ConsumeResponse(response.message, {}).error(), ErrHandshakeFailed);
}

TEST(Handshake, ResponderRefusesWrongKeysAndTamperedInitiations) {
  Pair p;
  const LocalIdentity stranger = NewIdentity();
  auto init = p.a_to_b->CreateInitiation(7, p.clock.Now()).value();

  // Addressed to someone else: it does not open under another static key.
  EXPECT_EQ(ConsumeInitiation(stranger, init).error(), ErrHandshakeFailed);
  // Every sealed field is authenticated.
  for (size_t at :
       {kInitiationEphemeralOffset, kInitiationStaticOffset + 3, kInitiationTimestampOffset + 20}) {
    // Starts from the genuine message each time, so that a refusal comes from the one changed
    // byte. The ephemeral key travels unencrypted, but the keys that open the following fields are
    // derived from it, so changing it fails as well.
    auto tampered = init;
    tampered[at] ^= 0x80;
    EXPECT_EQ(ConsumeInitiation(p.b, tampered).error(), ErrHandshakeFailed) << at;
  }
  // One byte short of the 148 that an initiation has.
  EXPECT_EQ(ConsumeInitiation(p.b, std::span(init).first(147)).error(), ErrHandshakeFailed);

  // A genuine initiation from a, offered to the handshake with another peer, is refused.
  auto consumed = ConsumeInitiation(p.b, init).value();
  EXPECT_EQ(consumed.peer_public_key, p.a.public_key);
  EXPECT_EQ(consumed.sender_index, 7u);
  // This handshake also belongs to b but expects the stranger as its peer. The message itself is
  // valid, so only the comparison of the peer's key can refuse it.
  auto other = Handshake::Create(p.b, stranger.public_key).value();
  EXPECT_EQ(other->AcceptInitiation(consumed, {}), ErrHandshakeFailed);
  // The refused initiation left nothing behind that could be answered.
  EXPECT_EQ(other->CreateResponse(1, {}).error(), ErrNoHandshake);
}

TEST(Handshake, ResponderRefusesReplayedOlderAndFloodingInitiations) {
  Pair p;
  const auto first = p.a_to_b->CreateInitiation(1, p.clock.Now()).value();
  p.clock.Advance(1s);
  const auto second = p.a_to_b->CreateInitiation(2, p.clock.Now()).value();
  // The second initiation is accepted first, so the first one is then older than the last accepted
  // timestamp although it was never seen.
  ASSERT_FALSE(
      p.b_to_a->AcceptInitiation(ConsumeInitiation(p.b, second).value(), p.clock.Monotonic()));

  // Newer, but within 20 ms of the last accepted one: a flood.
  p.clock.Advance(10ms);
  const auto third = p.a_to_b->CreateInitiation(3, p.clock.Now()).value();
  EXPECT_EQ(p.b_to_a->AcceptInitiation(ConsumeInitiation(p.b, third).value(), p.clock.Monotonic()),
            ErrHandshakeFlood);
  // The same or an older timestamp: a replay, however late it comes.
  p.clock.Advance(1min);
  // A minute has passed, so the 20 ms limit no longer applies and the timestamp alone decides. One
  // of the two is equal to the last accepted timestamp and the other is a second older.
  for (const auto& old : {second, first}) {
    EXPECT_EQ(p.b_to_a->AcceptInitiation(ConsumeInitiation(p.b, old).value(), p.clock.Monotonic()),
              ErrReplayedInitiation);
  }
  // Refusals changed nothing: the newer initiation is taken now and completes.
  EXPECT_FALSE(
      p.b_to_a->AcceptInitiation(ConsumeInitiation(p.b, third).value(), p.clock.Monotonic()));
  // The third initiation was also the last one a created, so this response answers the one a is
  // waiting for.
  auto response = p.b_to_a->CreateResponse(9, p.clock.Monotonic()).value();
  auto keypair = p.a_to_b->ConsumeResponse(response.message, p.clock.Monotonic()).value();
  EXPECT_EQ(keypair->RemoteIndex(), 9u);
  EXPECT_TRUE(Carry(*keypair, *response.keypair, "after the flood").has_value());
}

TEST(Handshake, InitiatorTakesOnlyTheResponseToItsInitiation) {
  Pair p;
  auto init = p.a_to_b->CreateInitiation(5, p.clock.Now()).value();
  EXPECT_EQ(p.a_to_b->PendingInitiationIndex(), 5u);
  ASSERT_FALSE(p.b_to_a->AcceptInitiation(ConsumeInitiation(p.b, init).value(), {}));
  auto response = p.b_to_a->CreateResponse(6, {}).value();
  // Only one response per accepted initiation.
  EXPECT_EQ(p.b_to_a->CreateResponse(6, {}).error(), ErrNoHandshake);

  auto wrong_index = response.message;
  // The pending initiation has index 5, so a response addressed to 4 belongs to no handshake here.
  // That gives a different error from a response with the right index that fails to authenticate.
  StoreLe32(wrong_index.data() + kResponseReceiverOffset, 4);
  EXPECT_EQ(p.a_to_b->ConsumeResponse(wrong_index, {}).error(), ErrNoHandshake);
  auto tampered = response.message;
  tampered[kResponseEmptyOffset] ^= 1;
  EXPECT_EQ(p.a_to_b->ConsumeResponse(tampered, {}).error(), ErrHandshakeFailed);
  // Neither refusal ended the handshake in progress.
  ASSERT_TRUE(p.a_to_b->ConsumeResponse(response.message, {}).has_value());
  EXPECT_EQ(p.a_to_b->PendingInitiationIndex(), std::nullopt);
  // Success used up the pending state, so even the genuine response is refused the second time.
  EXPECT_EQ(p.a_to_b->ConsumeResponse(response.message, {}).error(), ErrNoHandshake);
}

TEST(Handshake, RefusesUnusableKeys) {
  const LocalIdentity local = NewIdentity();
  // Create itself reports unusable keys, before any message is made. The pre-shared key must be 32
  // bytes or empty, as Pair's default is, so a short one is refused and not padded.
  EXPECT_EQ(Handshake::Create(local, std::string(31, 'k')).error(), base::ErrBadKey);
  EXPECT_EQ(Handshake::Create(local, std::string(32, '\0')).error(), base::ErrBadKey);
  EXPECT_EQ(Handshake::Create(local, NewIdentity().public_key, base::Secret("short")).error(),
            base::ErrBadKey);
}

TEST(Tai64n, OrdersLaterInstantsAfterEarlierOnes) {
  const base::WallTime t0 = base::FakeClock::kDefaultStart;
  const auto a = Tai64n(t0);
  // A TAI64 label counts seconds from 2^62, so its first byte is 0x40 for present-day times.
  EXPECT_EQ(a[0], 0x40);
  EXPECT_EQ(LoadLe32(a.data() + 8), 0u);
  // The small step changes only the nanoseconds at the end, the large one only the seconds in
  // front. Both fields are big-endian, so a plain byte comparison orders the instants, and the
  // replay check needs that order.
  for (auto step : {std::chrono::nanoseconds(1), std::chrono::nanoseconds(1s)}) {
    const auto b = Tai64n(t0 + step);
    EXPECT_LT(std::memcmp(a.data(), b.data(), a.size()), 0);
  }
}

}  // namespace
}  // namespace quilo::wireguard
