// Reading the PNG image out of the icon bytes the tray is given.
#include "platform/tray/tray.h"

#include <gtest/gtest.h>

#include <string>

namespace quilo::tray {
namespace {

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "image data";

void put(std::string& out, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A single-image icon file around payload, with the count, length and offset given.
std::string ico(const std::string& payload, uint32_t count = 1, uint32_t length = UINT32_MAX,
                uint32_t offset = 22) {
  std::string out;
  put(out, 0, 2);
  put(out, 1, 2);
  put(out, count, 2);
  out += std::string("\x20\x20\x00\x00", 4);
  put(out, 1, 2);
  put(out, 32, 2);
  put(out, length == UINT32_MAX ? static_cast<uint32_t>(payload.size()) : length, 4);
  put(out, offset, 4);
  return out + payload;
}

TEST(PNGFromICO, TakesTheOneImageAndRefusesAnythingElse) {
  auto png = PNGFromICO(ico(kPNG));
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, kPNG);
  // Trailing bytes after the image are not part of it.
  png = PNGFromICO(ico(kPNG) + "tail");
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, kPNG);

  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string cursor = ico(kPNG);
  cursor[2] = 2;  // type: cursor
  const std::vector<Case> refused = {
      {"empty", ""},
      {"only the header", ico(kPNG).substr(0, 6)},
      {"a cursor file", cursor},
      {"two images", ico(kPNG, 2)},
      {"no image", ico(kPNG, 0)},
      {"a length past the end", ico(kPNG, 1, static_cast<uint32_t>(kPNG.size()) + 1)},
      {"a huge length", ico(kPNG, 1, 0xFFFFFFF0)},
      {"an offset inside the header", ico(kPNG, 1, UINT32_MAX, 6)},
      {"an offset past the end", ico(kPNG, 1, 0, 4096)},
      {"a bitmap, not a PNG", ico("BMbitmap bytes here")},
      {"a cut PNG signature", ico(kPNG.substr(0, 5))},
  };
  for (const Case& c : refused) {
    auto got = PNGFromICO(c.bytes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), ErrBadIcon) << c.name;
  }
}

}  // namespace
}  // namespace quilo::tray
