#include "service/link/uri.h"

#include <gtest/gtest.h>

#include "service/link/readers.h"

namespace quilo::link {
namespace {

TEST(ParseURI, ReadsEveryPart) {
  struct Case {
    std::string text;
    std::string scheme, user, password;
    bool has_userinfo, password_given;
    std::string host, port, path, query, fragment;
  };
  const Case cases[] = {
      {"VLESS://id@example.com:443/p%20q?a=%zz&b=1#Name%20%F0%9F%87%A9%F0%9F%87%AA", "vless", "id",
       "", true, false, "example.com", "443", "/p q", "a=%zz&b=1", "Name 🇩🇪"},
      // The password counts as given even when empty; both halves are decoded, '+' kept.
      {"trojan://a%40b:@h:1", "trojan", "a@b", "", true, true, "h", "1", "", "", ""},
      {"trojan://u:p+w%3A@h:1", "trojan", "u", "p+w:", true, true, "h", "1", "", "", ""},
      // The authority splits at its last '@'.
      {"x://a@b@h:2", "x", "a@b", "", true, false, "h", "2", "", "", ""},
      {"x://[2001:db8::1]:8443?k=v", "x", "", "", false, false, "2001:db8::1", "8443", "", "k=v",
       ""},
      {"x://[fe80::1%25eth0]", "x", "", "", false, false, "fe80::1%eth0", "", "", "", ""},
      {"x://host:", "x", "", "", false, false, "host", "", "", "", ""},
      {"x://host", "x", "", "", false, false, "host", "", "", "", ""},
      {"x://h%C3%A9.example", "x", "", "", false, false, "h\xC3\xA9.example", "", "", "", ""},
      {"x://h?q#f?#", "x", "", "", false, false, "h", "", "", "q", "f?#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = ParseURI(c.text);
    ASSERT_TRUE(uri) << uri.error().Text();
    EXPECT_EQ(uri->scheme, c.scheme);
    ASSERT_EQ(uri->userinfo.has_value(), c.has_userinfo);
    if (c.has_userinfo) {
      EXPECT_EQ(uri->userinfo->username, c.user);
      EXPECT_EQ(uri->userinfo->password, c.password);
      EXPECT_EQ(uri->userinfo->password_given, c.password_given);
    }
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->path, c.path);
    EXPECT_EQ(uri->raw_query, c.query);
    EXPECT_EQ(uri->fragment, c.fragment);
  }
}

TEST(ParseURI, RefusesWhatIsNotAURI) {
  const char* cases[] = {
      "foo://%zz",          // bad escape in the host
      "x://h/%4",           // truncated escape in the path
      "x://h#%G0",          // bad escape in the fragment
      "x://u%zz@h:1",       // bad escape in the user name
      "x://u v@h:1",        // space in the userinfo
      "x://u\xC3\xA9@h:1",  // raw non-ASCII in the userinfo
      "x://h:44a3",         // port not all digits
      "x://h:-1",           //
      "x://a:b:80",         // colon inside a host name
      "x://h\tx",           // control character
      "x://h#a\x7f",        // DEL in the fragment
      "x://[::1",           // unclosed bracket
      "x://[::1]x",         // text after the bracket
      "x://[v1.x]",         // not an IPv6 literal
      "x://h%2Fx",          // an escape may not smuggle a delimiter into the host
      "x://h<x>",           //
      "1x://h",             // scheme must begin with a letter
      "://h",               // empty scheme
      "no scheme here",     //
  };
  for (const char* text : cases) {
    EXPECT_FALSE(ParseURI(text)) << text;
  }
}

TEST(QueryReadings, RawAndFormDiffer) {
  struct Case {
    std::string query, key, raw, form;
    bool raw_has, form_has;
  };
  const Case cases[] = {
      {"a=a+b", "a", "a+b", "a b", true, true},
      {"k=%zz", "k", "%zz", "", true, false},      // raw keeps it undecoded, form drops
      {"%zz=1&k=2", "%zz", "", "", false, false},  // a bad key is dropped by both
      {"k=a;b", "k", "a;b", "", true, false},      // form drops a pair holding ';'
      {"k", "k", "", "", true, true},              // no '=' is an empty value
      {"&&k=%41&", "k", "A", "A", true, true},     // empty pieces are skipped
      {"k=1&k=2", "k", "1", "1", true, true},      // the first value counts
      {"K=1", "k", "", "", false, false},          // keys compare exactly
      {"k=%2B", "k", "+", "+", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    QueryValues raw = rawQueryValues(c.query);
    QueryValues form = formQueryValues(c.query);
    EXPECT_EQ(raw.Has(c.key), c.raw_has);
    EXPECT_EQ(raw.Get(c.key), c.raw);
    EXPECT_EQ(form.Has(c.key), c.form_has);
    EXPECT_EQ(form.Get(c.key), c.form);
  }
  EXPECT_EQ(rawQueryValues("k=1&k=2").All("k"), (std::vector<std::string_view>{"1", "2"}));
}

TEST(QueryReadings, SharedHelpers) {
  QueryValues v = rawQueryValues("sni=&server_name=x");
  EXPECT_EQ(firstNonEmpty(v, {"sni", "server_name"}), "x");
  EXPECT_EQ(firstNonEmpty(v, {"sni"}), "");

  EXPECT_EQ(splitList(" h2 , ,http/1.1,"), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE(splitList(" , ").empty());
  EXPECT_TRUE(splitList("").empty());

  for (const char* yes : {" TRUE ", "1", "yes", "True"}) EXPECT_TRUE(isTruthy(yes)) << yes;
  for (const char* no : {"on", "2", "", "y", "false"}) EXPECT_FALSE(isTruthy(no)) << no;
}

TEST(HostPort, StrictHostAndPort) {
  struct Case {
    std::string link;
    std::string error;  // "" for success
    uint16_t port;
  };
  const Case cases[] = {
      {"x://h:443", "", 443},
      {"x://h:0443", "", 443},
      {"x://h:65535", "", 65535},
      {"x://h:65536", "link has an invalid port", 0},
      {"x://h:99999999999999999999", "link has an invalid port", 0},
      {"x://h:0", "link has port 0", 0},
      {"x://h", "link has no port", 0},
      {"x://h:", "link has no port", 0},
      {"x://:443", "link has no host", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto uri = ParseURI(c.link);
    ASSERT_TRUE(uri);
    auto hp = hostPort(*uri);
    if (c.error.empty()) {
      ASSERT_TRUE(hp);
      EXPECT_EQ(hp->port, c.port);
    } else {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace quilo::link
