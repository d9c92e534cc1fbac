/*
 * Checks the URL splitter and the query decoder with tables of inputs. One table lists URLs with
 * the exact parts expected, a second lists strings that must fail with ErrBadUrl, and the last
 * test does both for queries. The tests share no state, and the input is streamed into each
 * expectation, so a failure names its row. A new rule in the parser needs a row on the accepting
 * or the refusing side.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilo::base {
namespace {

TEST(UrlTest, SplitsWithoutNormalising) {
  // Rows are filled by position: eight strings, then the flags in the order userinfo, has_port,
  // has_query, has_fragment, escaped. Two flags swapped by mistake would still compile, so count
  // them when adding a row.
  const struct {
    std::string text, scheme, host, hostname, port, path, query, fragment;
    bool userinfo, has_port, has_query, has_fragment, escaped;
  } cases[] = {
      {"https://h.example", "https", "h.example", "h.example", "", "", "", "", false, false, false,
       false, false},
      {"HTTPS://H.Example/", "HTTPS", "H.Example", "H.Example", "", "/", "", "", false, false,
       false, false, false},
      {"https://h.example:8443/feed/p.zip", "https", "h.example:8443", "h.example", "8443",
       "/feed/p.zip", "", "", false, true, false, false, false},
      {"https://h.example:/", "https", "h.example:", "h.example", "", "/", "", "", false, true,
       false, false, false},
      {"https://u:p@h.example/x", "https", "h.example", "h.example", "", "/x", "", "", true, false,
       false, false, false},
      {"https://a@b@h.example", "https", "h.example", "h.example", "", "", "", "", true, false,
       false, false, false},
      {"https://[2001:db8::1]:443/", "https", "[2001:db8::1]:443", "2001:db8::1", "443", "/", "",
       "", false, true, false, false, false},
      {"https://[::ffff:192.0.2.1]", "https", "[::ffff:192.0.2.1]", "::ffff:192.0.2.1", "", "", "",
       "", false, false, false, false, false},
      {"https://192.0.2.1:1", "https", "192.0.2.1:1", "192.0.2.1", "1", "", "", "", false, true,
       false, false, false},
      {"https://h?", "https", "h", "h", "", "", "", "", false, false, true, false, false},
      {"https://h#", "https", "h", "h", "", "", "", "", false, false, false, true, false},
      {"https://h/a/device?code=AB%2BC&x#top?no", "https", "h", "h", "", "/a/device",
       "code=AB%2BC&x", "top?no", false, false, true, true, false},
      {"https://h/a%2Fb", "https", "h", "h", "", "/a%2Fb", "", "", false, false, false, false,
       true},
      {"https://a_b~c.example/-._~!$&'()*+,;=:@/", "https", "a_b~c.example", "a_b~c.example", "",
       "/-._~!$&'()*+,;=:@/", "", "", false, false, false, false, false},
      {"https://h/../a//b", "https", "h", "h", "", "/../a//b", "", "", false, false, false, false,
       false},
  };
  for (const auto& c : cases) {
    Result<HttpsUrl> u = ParseHttpsUrl(c.text);
    // ASSERT leaves the test here, because the lines below dereference u, which holds no URL after
    // a failure.
    ASSERT_TRUE(u.has_value()) << c.text;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->hostname, c.hostname) << c.text;
    EXPECT_EQ(u->has_port, c.has_port) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->has_userinfo, c.userinfo) << c.text;
    EXPECT_EQ(u->has_query, c.has_query) << c.text;
    EXPECT_EQ(u->query, c.query) << c.text;
    EXPECT_EQ(u->has_fragment, c.has_fragment) << c.text;
    EXPECT_EQ(u->fragment, c.fragment) << c.text;
    EXPECT_EQ(u->escaped, c.escaped) << c.text;
  }
}

TEST(UrlTest, RefusesWhatNoHttpsUrlHas) {
  for (const std::string& bad : std::vector<std::string>{
           "",
           "h.example",
           "http://h.example",
           "ftp://h.example",
           "https:h.example",   // opaque
           "https:/h.example",  // no authority
           "https//h.example",
           "https://",
           "https:///path",
           "https://:8443",
           "https://u@",
           " https://h",
           "https://h ",
           "https://h/a b",
           "https://h\t",
           "https://h\n/",
           "https://h/\x7f",
           "https://h?a b",
           std::string("https://h\0/", 10),
           "https://ho\\st",
           "https://h/a\\b",
           "https://h/\"x\"",
           "https://h/<x>",
           "https://h/{x}",
           "https://h/a|b",
           "https://h/^",
           "https://h/`",
           "https://h/caf\xc3\xa9",
           "https://h%41.example",
           "https://h!.example",
           "https://h:x",
           "https://h:80a",
           "https://h:-1",
           "https://h:1:2",
           "https://[2001:db8::1",
           "https://[2001:db8::1]x",
           "https://[2001:db8::1]8443",
           "https://[]",
           "https://[1:2]",
           "https://[192.0.2.1]",
           "https://[fe80::1%251]",
           "https://[g::1]",
           "https://2001:db8::1/",
       }) {
    // The quotes in the message make an empty string or a space at either end visible.
    EXPECT_FALSE(ParseHttpsUrl(bad).has_value()) << "'" << bad << "'";
    EXPECT_EQ(ParseHttpsUrl(bad).error(), ErrBadUrl) << "'" << bad << "'";
  }
}

TEST(UrlTest, Queries) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The expected pairs are a vector, not a map, so order and repeated keys count: "a=1&b=2&a=3"
  // must keep both values of "a". "k" and "k=" give the same pair, so a caller cannot tell them
  // apart.
  const struct {
    std::string query;
    Pairs want;
  } ok[] = {
      {"", {}},
      {"code=ABCD-EFGH", {{"code", "ABCD-EFGH"}}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"k", {{"k", ""}}},
      {"k=", {{"k", ""}}},
      {"a+b=c%20d%2b", {{"a b", "c d+"}}},
      {"x=%41%4a%4A", {{"x", "AJJ"}}},
      {"x=a=b", {{"x", "a=b"}}},
  };
  for (const auto& c : ok) {
    auto got = ParseUrlQuery(c.query);
    ASSERT_TRUE(got.has_value()) << c.query;
    EXPECT_EQ(*got, c.want) << c.query;
  }
  // One bad part fails the whole query: "x=1&y=%" does not return the good pair before it. "%zz=1"
  // has its bad escape in the key, the others with "%" in the value.
  for (const char* bad : {"a=1;b=2", ";", "x=%", "x=%4", "x=%4g", "%zz=1", "x=1&y=%"}) {
    EXPECT_FALSE(ParseUrlQuery(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quilo::base
