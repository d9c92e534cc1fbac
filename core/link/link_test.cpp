#include "core/link/link.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/link/readers.h"

namespace quilo::link {
namespace {

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(Parse, CommonStepsAndDispatch) {
  struct Case {
    std::string link;
    std::string error;  // "" for success
    bool unsupported;   // the error matches ErrLinkUnsupported
  };
  const Case cases[] = {
      {"", "empty link", false},
      {" \t\n\u3000", "empty link", false},
      {"no-scheme-here", "unsupported link\nlink has no scheme", true},
      {"ftp://x", "unsupported link\nlink scheme is not supported", true},
      // Read as a URI before the scheme is looked up.
      {"foo://%zz", "link is not a valid URI", false},
      {"mieru://u:p@h?port=1", "unsupported link\nlink scheme is not supported", true},
      {"VLESS://" + kUUID + "@h:443", "", false},
      {"vless://" + kUUID + "@h:65536", "link has an invalid port", false},
      {"vless://" + kUUID + "@h:0", "link has port 0", false},
      {"vless://" + kUUID + "@h", "link has no port", false},
      {"vless://" + kUUID + "@:1", "link has no host", false},
      {"vless://@h:1", "vless link has no uuid", false},
      {"vless://h:1", "vless link has no uuid", false},
      {"vless://" + kUUID + "@h:1#%FF", "link field name is not valid UTF-8", false},
      {"vless://" + kUUID + "@h:1?type=ws&host=%FE", "link field transport.host is not valid UTF-8",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto s = Parse(c.link);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
    EXPECT_EQ(base::Is(s.error(), ErrLinkUnsupported), c.unsupported);
  }
  EXPECT_TRUE(Parse("ftp://x").error() == ErrLinkUnknownScheme);
  EXPECT_TRUE(Parse("x").error() == ErrLinkNoScheme);
}

TEST(Parse, StoresTheTrimmedLink) {
  std::string link = "vless://" + kUUID + "@Example.com:443?security=tls#Berlin";
  auto s = Parse("  \n" + link + " \t");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->link, link);
  EXPECT_EQ(s->address, "Example.com");
  EXPECT_EQ(s->name, "Berlin");
}

TEST(Parse, CountryFromFlag) {
  struct Case {
    std::string name, country;
  };
  const Case cases[] = {
      {"🇩🇪 Frankfurt", "DE"},
      {"Frankfurt 🇩🇪", "DE"},
      {"🇺🇸", "US"},
      {"  🇯🇵 Tokyo  ", "JP"},
      {"Tokyo", ""},
      {"Tokyo 🇯🇵 Central", ""},
      {"🇺🇸🇩🇪", "US"},
      // A leading flag only one symbol long falls back to the trailing pair.
      {"🇺 Somewhere 🇨🇦", "CA"},
      {"🇺", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractCountryFlag(c.name), c.country);
  }
  // Parse replaces whatever country a parser set with the one of the name.
  auto s = Parse("vless://" + kUUID + "@h:1#%F0%9F%87%AB%F0%9F%87%B7%20Paris");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->country, "FR");
  EXPECT_EQ(s->name, "🇫🇷 Paris");
}

TEST(DecodeBase64, AllFourFormsAndSurroundingSpace) {
  // "\xfb\xff\xfe" takes both alphabet-specific characters; "ab" needs padding.
  struct Case {
    std::string text, bytes;
  };
  const Case cases[] = {
      {"+//+", "\xfb\xff\xfe"}, {"-__-", "\xfb\xff\xfe"},
      {"YWI=", "ab"},           {"YWI", "ab"},
      {"  YWI=\n", "ab"},       {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = DecodeBase64(c.text);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, c.bytes);
  }
  for (const char* bad : {"YW I=", "Y", "+/-_", "YWI==="}) EXPECT_FALSE(DecodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace quilo::link
