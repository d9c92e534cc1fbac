#include "proxyengine/anytls/protocol.h"

#include <gtest/gtest.h>

namespace quilo::anytls {
namespace {

TEST(PaddingSchemeTest, ParsesWellFormedSchemesAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"stop=2\n0=30-30\n1=100-400,c,500-1000\n", true},
      {"stop=1\r\n0=5-9\r\n", true},
      {"stop=0\n", true},
      {"0=30-30\n", false},             // no stop
      {"stop=2\n1=400-100\n", false},   // a range that runs backwards
      {"stop=2\n2=10-20\n", false},     // a packet past stop
      {"stop=2\n0=0-10\n", false},      // a size of zero
      {"stop=2\n0=10-70000\n", false},  // a size no frame can carry
      {"stop=2\n0=ten-20\n", false},
      {"stop=2\n0=10\n", false},  // no range
      {"stop=99999\n", false},
      {"stop=2\nnonsense\n", false},
  };
  for (const Case& c : cases) {
    auto s = PaddingScheme::Parse(c.text);
    EXPECT_EQ(s.has_value(), c.ok) << c.text;
    if (!s) {
      EXPECT_TRUE(base::Is(s.error(), ErrProtocol));
    }
  }
  EXPECT_EQ(PaddingScheme::Default().stop(), 8u);
}

// Reads the frames back out of shaped pieces: the data frames' bytes, and the padding.
struct Unshaped {
  std::string data;
  size_t waste = 0;
};
Unshaped unshape(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  Unshaped out;
  while (all.size() >= kHeaderSize) {
    auto h = DecodeHeader(all);
    EXPECT_TRUE(h);
    if (!h) break;
    std::string body = all.substr(kHeaderSize, h->length);
    if (h->command == Command::kWaste) {
      out.waste += body.size();
    } else {
      out.data += body;
    }
    all.erase(0, kHeaderSize + h->length);
  }
  EXPECT_TRUE(all.empty());
  return out;
}

TEST(ShapePacketTest, CutsAndFillsToTheSchemeSizesWithoutChangingTheBytes) {
  auto scheme = *PaddingScheme::Parse("stop=3\n0=30-30\n1=100-100,c,200-200\n2=50-50\n");
  const std::string small = EncodeFrame(Command::kPsh, 1, "hi");  // 9 bytes
  const std::string big = EncodeFrame(Command::kPsh, 1, std::string(500, 'b'));

  // Short bytes: one piece filled to 100; the check mark ends the packet.
  auto pieces = ShapePacket(scheme, 1, small);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].size(), 100u);
  EXPECT_EQ(unshape(pieces).data, "hi");

  // Long bytes: 100, 200, then the rest as it is.
  pieces = ShapePacket(scheme, 1, big);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 100u);
  EXPECT_EQ(pieces[1].size(), 200u);
  EXPECT_EQ(pieces[0].size() + pieces[1].size() + pieces[2].size(), big.size());
  EXPECT_EQ(unshape(pieces).data, std::string(500, 'b'));

  // A gap smaller than a frame header stays unfilled.
  const std::string near = EncodeFrame(Command::kPsh, 1, std::string(40, 'n'));  // 47 bytes
  pieces = ShapePacket(scheme, 2, near);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], near);

  // Past stop: untouched.
  pieces = ShapePacket(scheme, 3, small);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], small);
}

TEST(FrameTest, HeadersRoundTripAndUnknownCommandsAreRefused) {
  std::string f = EncodeFrame(Command::kSynAck, 0x01020304, "why");
  auto h = DecodeHeader(f);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->command, Command::kSynAck);
  EXPECT_EQ(h->stream, 0x01020304u);
  EXPECT_EQ(h->length, 3);
  f[0] = 11;
  EXPECT_FALSE(DecodeHeader(f));
  EXPECT_FALSE(DecodeHeader("\x02\x00"));
  EXPECT_EQ(SettingsValue(ClientSettings(PaddingScheme::Default().text()), "padding-md5"),
            PaddingScheme::Default().Digest());
}

}  // namespace
}  // namespace quilo::anytls
