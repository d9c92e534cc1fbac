/*
 * Checks the framing, junk and classification of datagrams under two parameter sets, one plain and
 * one with every setting changed. Frames are built from Message, passed through Frame and given
 * back to Classify, which must find the same message again. Malformed datagrams are written by
 * hand from a table, and a failing random source shows which operations depend on randomness.
 */
#include "proxyengine/wireguard/obfuscation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "base/random.h"

namespace quilo::wireguard {
namespace {

const ObfuscationParams kPlain{};
// S1 and S2 differ, so using the prefix of the wrong type shows up as a wrong size: an initiation
// is 15 + 148 = 163 bytes and a response 18 + 92 = 110.
const ObfuscationParams kObfuscated{.jc = 5,
                                    .jmin = 40,
                                    .jmax = 70,
                                    .s1 = 15,
                                    .s2 = 18,
                                    .h1 = 0x11223344,
                                    .h2 = 0x55667788,
                                    .h3 = 123456789,
                                    .h4 = 2147483647};

std::vector<uint8_t> Message(MessageType type, size_t size) {
  std::vector<uint8_t> m(size, 0xab);
  StoreLe32(m.data(), PlainTypeValue(type));
  return m;
}

// Classify takes a writable span, so the frame is copied from its string into a byte vector.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Obfuscation, FramesHaveThePrefixAndHeaderOfTheirType) {
  // The expected sizes and headers are written out as numbers and not taken from PrefixSize or
  // TypeValue, which are under test here too.
  struct Case {
    const ObfuscationParams* params;
    MessageType type;
    size_t size;
    size_t want_size;
    uint32_t want_header;
  };
  const Case cases[] = {
      {&kPlain, MessageType::kInitiation, 148, 148, 1},
      {&kPlain, MessageType::kResponse, 92, 92, 2},
      {&kPlain, MessageType::kCookieReply, 64, 64, 3},
      {&kObfuscated, MessageType::kInitiation, 148, 15 + 148, 0x11223344},
      {&kObfuscated, MessageType::kResponse, 92, 18 + 92, 0x55667788},
      {&kObfuscated, MessageType::kCookieReply, 64, 64, 123456789},
  };
  for (const Case& c : cases) {
    const auto message = Message(c.type, c.size);
    auto frame = Bytes(Frame(*c.params, c.type, message).value());
    ASSERT_EQ(frame.size(), c.want_size);
    const size_t prefix = c.want_size - c.size;
    EXPECT_EQ(LoadLe32(frame.data() + prefix), c.want_header);
    // The body after the type field is the message unchanged.
    EXPECT_EQ(std::memcmp(frame.data() + prefix + 4, message.data() + 4, c.size - 4), 0);

    auto classified = Classify(*c.params, frame).value();
    EXPECT_EQ(classified.type, c.type);
    // Comparing addresses shows that the result is a view into the frame just behind the prefix,
    // not a copy.
    EXPECT_EQ(classified.message.data(), frame.data() + prefix);
    EXPECT_EQ(classified.message.size(), c.size);
  }
  // Prefixes are random, not fixed padding.
  const auto init = Message(MessageType::kInitiation, 148);
  // Two honest 15 byte prefixes are equal with a chance of 1 in 2^120, so this does not fail by
  // accident.
  EXPECT_NE(Frame(kObfuscated, MessageType::kInitiation, init).value().substr(0, 15),
            Frame(kObfuscated, MessageType::kInitiation, init).value().substr(0, 15));
}

TEST(Obfuscation, ClassifyDropsWrongSizesAndHeaders) {
  // Each row puts one header value at one offset in a datagram of zeros. A want of nullopt means
  // that the datagram must be dropped.
  struct Case {
    const char* name;
    const ObfuscationParams* params;
    size_t size;
    size_t header_at;
    uint32_t header;
    std::optional<MessageType> want;
  };
  const Case cases[] = {
      {"plain transport", &kPlain, 32, 0, 4, MessageType::kTransport},
      {"plain transport, big", &kPlain, 1500, 0, 4, MessageType::kTransport},
      {"plain transport, short", &kPlain, 31, 0, 4, std::nullopt},
      {"plain initiation one byte long", &kPlain, 149, 0, 1, std::nullopt},
      {"plain response with the initiation type", &kPlain, 92, 0, 1, std::nullopt},
      {"plain type 5", &kPlain, 148, 0, 5, std::nullopt},
      {"plain header under obfuscation", &kObfuscated, 148 + 15, 15, 1, std::nullopt},
      {"initiation without its prefix", &kObfuscated, 148, 0, 0x11223344, std::nullopt},
      {"H1 at the start instead of after the prefix", &kObfuscated, 163, 0, 0x11223344,
       std::nullopt},
      {"response", &kObfuscated, 110, 18, 0x55667788, MessageType::kResponse},
      {"response with H1", &kObfuscated, 110, 18, 0x11223344, std::nullopt},
      {"cookie reply", &kObfuscated, 64, 0, 123456789, MessageType::kCookieReply},
      {"transport", &kObfuscated, 32, 0, 2147483647, MessageType::kTransport},
      {"transport with the plain type", &kObfuscated, 100, 0, 4, std::nullopt},
      {"empty", &kObfuscated, 0, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> datagram(c.size, 0);
    // The empty datagram has no room for a header, so nothing is written there.
    if (c.size >= c.header_at + 4) StoreLe32(datagram.data() + c.header_at, c.header);
    const auto got = Classify(*c.params, datagram);
    // Stops the test on a mismatch, so that c.want is known to hold a value when it is read below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->type, *c.want) << c.name;
    }
  }
}

TEST(Obfuscation, JunkCountAndSizes) {
  const auto junk = MakeJunk(kObfuscated).value();
  ASSERT_EQ(junk.size(), 5u);
  std::set<std::string> distinct;
  for (const std::string& j : junk) {
    EXPECT_GE(j.size(), 40u);
    EXPECT_LE(j.size(), 70u);
    distinct.insert(j);
  }
  // Equal datagrams of 40 or more random bytes are out of the question in practice, so five
  // distinct ones show that the content is drawn anew each time.
  EXPECT_EQ(distinct.size(), 5u);
  EXPECT_TRUE(MakeJunk(kPlain).value().empty());

  // Jmin = Jmax gives that exact size; sizes cover the range's ends.
  ObfuscationParams fixed = kObfuscated;
  fixed.jmin = fixed.jmax = 50;
  // Kept in a variable because value() refers into the returned Result. Looping over the call
  // directly could leave the loop with a destroyed vector before C++23.
  const auto fixed_junk = MakeJunk(fixed).value();
  for (const std::string& j : fixed_junk) EXPECT_EQ(j.size(), 50u);
  ObfuscationParams narrow = kObfuscated;
  // 12 datagrams in each of 20 rounds make 240 draws between two sizes, so missing one of them by
  // chance is practically impossible. This catches a range that leaves out Jmin or Jmax.
  narrow.jc = 12, narrow.jmin = 1, narrow.jmax = 2;
  std::set<size_t> sizes;
  for (int round = 0; round < 20; ++round) {
    const auto junk_round = MakeJunk(narrow).value();
    for (const std::string& j : junk_round) sizes.insert(j.size());
  }
  EXPECT_EQ(sizes, (std::set<size_t>{1, 2}));
}

TEST(Obfuscation, RandomFailureIsReported) {
  // Replaces the random source until the end of the test, so every call below runs with it broken.
  base::ScopedRandomSource broken([](std::string&) { return base::ErrRandomUnavailable; });
  EXPECT_EQ(MakeJunk(kObfuscated).error(), base::ErrRandomUnavailable);
  const auto init = Message(MessageType::kInitiation, 148);
  // Fails because S1 is 15. Under plain parameters an initiation has no prefix and would not ask
  // for random bytes.
  EXPECT_EQ(Frame(kObfuscated, MessageType::kInitiation, init).error(), base::ErrRandomUnavailable);
  EXPECT_TRUE(Frame(kObfuscated, MessageType::kCookieReply, Message(MessageType::kCookieReply, 64))
                  .has_value());  // no prefix, no randomness needed
}

TEST(Obfuscation, ParamsKnowPlain) {
  EXPECT_TRUE(kPlain.IsPlain());
  EXPECT_FALSE(kObfuscated.IsPlain());
  ObfuscationParams one_change;
  // A single changed header value is enough, even with no junk and no prefixes.
  one_change.h3 = 9;
  EXPECT_FALSE(one_change.IsPlain());
}

}  // namespace
}  // namespace quilo::wireguard
