#include "service/link/link.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "service/link/readers.h"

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

// Every text field of the record is checked, whichever reader filled it, and a refused record is
// never returned; a record that is returned can be written as JSON.
TEST(Parse, EveryTextFieldIsCheckedForUTF8) {
  struct Case {
    std::string link;
    std::string field;
  };
  const std::string ss = "shadowtls://pw@st.example:443?";
  const Case cases[] = {
      {ss + "ss_method=%FF", "shadowtls.shadowsocks_method"},
      {ss + "ss_method=2022-blake3-aes-128-gcm&ss_server_psk=%FE",
       "shadowtls.shadowsocks_server_psk"},
      {ss + "ss_user_psk=%C0%80", "shadowtls.shadowsocks_user_psk"},  // overlong NUL
      {ss + "handshake=%ED%A0%80", "shadowtls.handshake_host"},       // a surrogate
      {"shadowtls://%FF@st.example:443", "password"},
      {"ss://" + base::Base64Encode("\xff:p@h:1"), "method"},
      {"ss://m:p%F4%90%80%80@h:1", "password"},  // above U+10FFFF
      {"ss://" + base::Base64Encode("m:p@h\xc3:1"), "address"},
      {"ss://m:p@h:1#A%80", "name"},
      {"trojan://%FF@h:1", "password"},
      {"socks5://%FF:p@h:1", "username"},
      {"vless://" + kUUID + "@h:1?security=tls&sni=%FF", "tls.server_name"},
      {"vless://" + kUUID + "@h:1?security=tls&alpn=h2,%FF", "tls.alpn"},
      {"vless://" + kUUID + "@h:1?security=tls&fp=%FF", "tls.fingerprint"},
      {"vless://" + kUUID + "@h:1?type=grpc&serviceName=%FF", "transport.service_name"},
      {"hy2://pw@h:1?obfs=salamander&obfs-password=%FF", "hysteria2.obfs_password"},
      {"tuic://" + kUUID + ":pw@h:1?congestion_control=%FF", "tuic.congestion_control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto s = Parse(c.link);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "link field " + c.field + " is not valid UTF-8");
    EXPECT_FALSE(base::Is(s.error(), ErrLinkUnsupported));
  }

  // Valid text outside ASCII is kept where it was accepted before, and the record renders.
  const std::string accepted[] = {
      ss + "ss_method=2022-blake3-aes-128-gcm&ss_server_psk=%C3%BC&ss_user_psk=%E2%82%AC#%C3%9Cber",
      "ss://m:p%C3%A4ss@h:1#Z%C3%BCrich",
      "ss://" + base::Base64Encode("m:p@m\xc3\xbcnchen.example:1") + "#%F0%9F%87%A9%F0%9F%87%AA",
      "vless://" + kUUID + "@h:1#%E6%9D%B1%E4%BA%AC",
  };
  for (const std::string& link : accepted) {
    SCOPED_TRACE(link);
    auto s = Parse(link);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(s->MarshalJSON());
  }
  EXPECT_EQ(Parse(accepted[1])->name, "Zürich");
  EXPECT_EQ(Parse(accepted[2])->address, "münchen.example");
  EXPECT_EQ(Parse(accepted[0])->shadowtls->shadowsocks_user_psk, "€");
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
