/*
 * Checks the segment codec and the session buffer against fixed vectors, round trips and damaged
 * input. The segment tests share one set-up: Fixture seals three segments under a derived key into
 * a string, ScriptConn plays that string back in small reads, and a SegmentOpener with the same
 * key has to recover the segments or report a particular error. Sealer and opener each advance a
 * running nonce, so segments open only in the order they were sealed. The remaining tests cover
 * key derivation, time slots, metadata rules, packet framing and the order of data, end and
 * failure in SessionBuffer.
 */
#include "proxyengine/mierumux/codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "base/crypto.h"
#include "proxyengine/mierumux/session.h"

namespace quilo::mierumux {
namespace {

using std::chrono::seconds;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte of 0x80 or more would shift to a
  // negative index into digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The span borrows the characters, so they must outlive its use; a temporary string is good only
// until the end of the full expression that makes it.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A connection that hands out fixed bytes (in pieces of at most `piece`) and then its end.
class ScriptConn final : public lifetime::Connection {
 public:
  // The default of 7 is shorter than a nonce, so a reader has to gather its fields over several
  // short reads.
  explicit ScriptConn(std::string in, size_t piece = 7) : in_(std::move(in)), piece_(piece) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Once the input is used up this is 0, which callers take as the end of the stream. pos_ grows
    // by at most what is left, so the subtraction cannot wrap.
    const size_t n = std::min({buf.size(), in_.size() - pos_, piece_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  using Stream::Write;
  void CloseWrite() override {}
  void Abort() override {}
  base::Error Close() override { return {}; }
  std::string out;

 private:
  std::string in_;
  size_t pos_ = 0;
  size_t piece_;
};

const base::WallTime kT = base::WallTime(seconds(1800000000));  // a multiple of 120 s

TEST(KeyTest, HashAndDerivationMatchTheirDefinitions) {
  const base::Secret hashed = HashedPassword("alice", base::Secret("secret"));
  // SHA-256("secret" 0x00 "alice") and PBKDF2-HMAC-SHA256 over SHA-256 of the slot, 64 rounds.
  EXPECT_EQ(Hex(hashed.Reveal()),
            "67b378bdeeeb08cba0d9b00d6087d4b5873da34042df8d02a50a30d22982780c");
  EXPECT_EQ(Hex(DeriveKey(hashed, TimeSlot(kT)).Reveal()),
            "770bf576021b1b831fb0e35e7e51a3c1d9a7559384de8dabed6eadd6eac60802");
  // The user name is part of the key: another user with the same password differs.
  EXPECT_NE(HashedPassword("bob", base::Secret("secret")).Reveal(), hashed.Reveal());
}

TEST(KeyTest, TimeSlotRoundsToTheNearestTwoMinutes) {
  struct Case {
    int64_t offset;
    int64_t slot;
  };
  // A tie goes to the later slot: 60 lies halfway between 0 and 120 and gives 120, and -60 lies
  // halfway between -120 and 0 and gives 0. One second earlier, 59 and -61 fall back to 0 and
  // -120.
  for (const Case& c : {Case{0, 0}, Case{59, 0}, Case{60, 120}, Case{119, 120}, Case{179, 120},
                        Case{180, 240}, Case{-60, 0}, Case{-61, -120}}) {
    EXPECT_EQ(TimeSlot(kT + seconds(c.offset)), 1800000000 + c.slot) << c.offset;
  }
}

TEST(MetadataTest, RoundTripsAndRefusesBadFields) {
  const Metadata m{.type = SegmentType::kServerData,
                   .status = 0,
                   .session = 0x01020304,
                   .payload_length = 300,
                   .padding_length = 17};
  auto bytes = EncodeMetadata(m);
  EXPECT_EQ(bytes[0], 4);
  // The session id is written high byte first from byte 2 to byte 5, so 0x01020304 puts 1 here and
  // 4 at the end.
  EXPECT_EQ(bytes[2], 1);
  EXPECT_EQ(bytes[5], 4);
  auto back = DecodeMetadata(bytes, Side::kClient);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  struct Bad {
    const char* name;
    Metadata m;
    Side reader;
    base::Error want;
  };
  // EncodeMetadata writes these fields without judging them, which lets the refusal come from
  // DecodeMetadata. The rule against data without payload is also why Session::SendData turns an
  // empty write into EnsureOpen instead of sending a data segment.
  const Bad bad[] = {
      {"own direction",
       {.type = SegmentType::kClientData, .session = 1, .payload_length = 1},
       Side::kClient,
       ErrSegmentType},
      {"zero session",
       {.type = SegmentType::kServerData, .session = 0, .payload_length = 1},
       Side::kClient,
       ErrSegmentType},
      {"payload too long",
       {.type = SegmentType::kServerData, .session = 1, .payload_length = kMaxPayload + 1},
       Side::kClient,
       ErrSegmentLength},
      {"data without payload",
       {.type = SegmentType::kClientData, .session = 1},
       Side::kServer,
       ErrSegmentLength},
      {"response with payload",
       {.type = SegmentType::kOpenResponse, .session = 1, .payload_length = 3},
       Side::kClient,
       ErrSegmentLength},
  };
  for (const Bad& b : bad) {
    auto r = DecodeMetadata(EncodeMetadata(b.m), b.reader);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error(), b.want) << b.name;
  }
  for (uint8_t type : {0, 7, 255}) {
    auto raw =
        EncodeMetadata({.type = SegmentType::kServerData, .session = 1, .payload_length = 1});
    // Overwriting the byte after encoding leaves the other fields valid for a client, so only the
    // type can be refused.
    raw[0] = type;
    auto r = DecodeMetadata(raw, Side::kClient);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrSegmentType) << int(type);
  }
}

// Three segments from one sealer, as the wire carries them.
struct Fixture {
  base::Secret key = DeriveKey(HashedPassword("alice", base::Secret("secret")), TimeSlot(kT));
  std::string wire;
  std::vector<size_t> ends;  // where each segment ends
  Fixture() {
    std::array<uint8_t, kNonceSize> nonce{};
    nonce.back() = 0xfe;  // the running nonce carries over into the next byte
    SegmentSealer sealer(key, nonce);
    // The payload and padding lengths are left out of the metadata here; the sealer fills them in
    // from its arguments. The three segments cover a short payload, the largest payload without
    // padding, and no payload with 255 bytes of padding.
    add(sealer.SealPadded({.type = SegmentType::kOpenRequest, .session = 9}, Bytes("hello"), 3));
    add(sealer.SealPadded({.type = SegmentType::kClientData, .session = 9},
                          Bytes(std::string(kMaxPayload, 'x')), 0));
    add(sealer.SealPadded({.type = SegmentType::kClientClose, .session = 9}, {}, 255));
  }
  void add(base::Result<std::string> s) {
    wire += *s;
    ends.push_back(wire.size());
  }
};

TEST(SegmentTest, SealedSegmentsOpenInOrder) {
  Fixture f;
  // The nonce leads, then sealed metadata, sealed payload and the padding the metadata counts.
  EXPECT_EQ(f.ends[0], kNonceSize + kSealedMetadataSize + 5 + kTagSize + 3);
  ScriptConn conn(f.wire, 1000);
  SegmentOpener opener(f.key, Side::kServer);
  // Read has three outcomes: an error, a segment, or an empty value at a clean end. Hence the
  // check on both levels before the segment is used.
  auto a = opener.Read(conn);
  ASSERT_TRUE(a && *a) << (a ? "end" : a.error().Text());
  EXPECT_EQ((*a)->metadata.type, SegmentType::kOpenRequest);
  EXPECT_EQ((*a)->payload, "hello");
  auto b = opener.Read(conn);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->payload.size(), kMaxPayload);
  auto c = opener.Read(conn);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->metadata.type, SegmentType::kClientClose);
  // The input stops exactly on a segment boundary, which is a clean end and not
  // ErrSegmentTruncated.
  auto end = opener.Read(conn);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(SegmentTest, ServerOpensTheFirstSegmentThenGoesOn) {
  Fixture f;
  ScriptConn conn(f.wire);
  // Taking the head off the connection needs no key, so several candidate keys can be tried on the
  // same bytes without reading again.
  auto head = ReadFirstSegmentHead(conn);
  ASSERT_TRUE(head && *head);
  // Same user and password but another time slot, which alone is enough to make the key fail.
  const base::Secret wrong =
      DeriveKey(HashedPassword("alice", base::Secret("secret")), TimeSlot(kT) + kSaltSeconds);
  auto refused = OpenFirstSegment(wrong, **head);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrSegmentOpen);
  auto first = OpenFirstSegment(f.key, **head);
  ASSERT_TRUE(first);
  // The nonce and first metadata have already left the connection, so the opener is given both and
  // its first Read goes straight to the 5 payload bytes. An opener built without them would take
  // those bytes for a nonce.
  SegmentOpener opener(f.key, Side::kServer, (*head)->nonce, *first);
  for (size_t want : {size_t{5}, kMaxPayload, size_t{0}}) {
    auto s = opener.Read(conn);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->payload.size(), want);
  }
}

// Every way a segment goes wrong ends the read with an error and reads nothing past the input.
TEST(SegmentTest, BadSegmentsFailWithTheirError) {
  Fixture f;
  auto flip = [&](size_t at) {
    std::string w = f.wire;
    w[at] ^= 0x40;
    return w;
  };
  struct Case {
    std::string name;
    std::string wire;
    int good;  // segments that read before the failure
    base::Error want;
  };
  const size_t body = kNonceSize + kSealedMetadataSize;  // where the first payload begins
  // Both remaining segments are intact, but after the first one the opener's nonce stands at the
  // dropped segment, so the third fails authentication.
  std::string swapped =
      f.wire.substr(0, f.ends[0]) + f.wire.substr(f.ends[1], f.ends[2] - f.ends[1]);
  std::vector<Case> cases = {
      {"nonce cut", f.wire.substr(0, 10), 0, ErrSegmentTruncated},
      {"metadata cut", f.wire.substr(0, kNonceSize + 20), 0, ErrSegmentTruncated},
      {"payload cut", f.wire.substr(0, body + 4), 0, ErrSegmentTruncated},
      {"padding cut", f.wire.substr(0, f.ends[0] - 1), 0, ErrSegmentTruncated},
      {"second metadata cut", f.wire.substr(0, f.ends[0] + 5), 1, ErrSegmentTruncated},
      {"nonce changed", flip(3), 0, ErrSegmentOpen},
      {"metadata changed", flip(kNonceSize + 2), 0, ErrSegmentOpen},
      {"payload changed", flip(body + 1), 0, ErrSegmentOpen},
      {"segment dropped", swapped, 1, ErrSegmentOpen},
  };
  // A segment sealed with a length it must not carry, under the right key.
  {
    std::array<uint8_t, kNonceSize> nonce{};
    SegmentSealer sealer(f.key, nonce);
    auto ok = sealer.SealPadded({.type = SegmentType::kOpenRequest, .session = 1}, {}, 0);
    std::string wire = *ok;
    auto raw = EncodeMetadata(
        {.type = SegmentType::kClientData, .session = 1, .payload_length = kMaxPayload + 1});
    std::array<uint8_t, kNonceSize> next = nonce;
    // The first segment has no payload and so used one nonce, for its metadata. A single step
    // gives the nonce the opener expects next.
    NextNonce(next);
    auto sealed = base::XChaCha20Poly1305Seal(
        f.key.Reveal(), std::string_view(reinterpret_cast<char*>(next.data()), next.size()),
        std::string_view(reinterpret_cast<char*>(raw.data()), raw.size()));
    // The filler covers the announced kMaxPayload + 1 bytes and a 16-byte tag, so the error must
    // come from the length and not from input running out.
    cases.push_back(
        {"bad length", wire + *sealed + std::string(kMaxPayload + 17, 'z'), 1, ErrSegmentLength});
  }
  for (const Case& c : cases) {
    ScriptConn conn(c.wire);
    SegmentOpener opener(f.key, Side::kServer);
    base::Error got;
    int good = 0;
    for (;;) {
      auto s = opener.Read(conn);
      if (!s) {
        got = s.error();
        break;
      }
      // A clean end leaves got empty, which matches none of the expected errors, so a case that
      // wrongly succeeds still fails below.
      if (!*s) break;
      ++good;
    }
    EXPECT_EQ(got, c.want) << c.name << ": " << got.Text();
    EXPECT_EQ(good, c.good) << c.name;
  }
}

TEST(SegmentTest, PaddingIsRandomAndCountedAndPacketsAreFramed) {
  Fixture f;
  std::array<uint8_t, kNonceSize> nonce{};
  SegmentSealer sealer(f.key, nonce);
  std::set<size_t> sizes;
  for (int i = 0; i < 16; ++i) {
    auto s = sealer.Seal({.type = SegmentType::kClientData, .session = 1}, Bytes("abc"));
    ASSERT_TRUE(s);
    sizes.insert(s->size());
  }
  EXPECT_GT(sizes.size(), 1u);  // sixteen equal draws of a byte would be a broken source
  // The length comes first in two bytes, high byte first, as AssociationImpl::ReadPacket expects.
  // The explicit 5 is needed because the literal starts with a zero byte and would otherwise give
  // an empty string.
  EXPECT_EQ(FramePacket(Bytes("xyz")), std::string("\x00\x03xyz", 5));
}

TEST(SessionBufferTest, HoldsBytesUntilReadAndFailsAtOnce) {
  SessionBuffer in(8);
  ASSERT_TRUE(in.Push("abcdef"));
  uint8_t buf[4];
  auto n = in.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  // Four of the six bytes have been read, so gh queues behind the remaining ef. End does not
  // discard them: reads return 0 only after efgh has gone.
  ASSERT_TRUE(in.Push("gh"));
  in.End();
  std::string rest;
  for (;;) {
    auto m = in.Read(buf);
    ASSERT_TRUE(m);
    if (*m == 0) break;
    rest.append(reinterpret_cast<char*>(buf), *m);
  }
  EXPECT_EQ(rest, "efgh");
  // A failure overrides the earlier End: the next read returns the error where it would have
  // returned 0.
  in.Fail(ErrSessionReset);
  EXPECT_FALSE(in.Push("x"));
  EXPECT_EQ(in.Read(buf).error(), ErrSessionReset);
}

}  // namespace
}  // namespace quilo::mierumux
