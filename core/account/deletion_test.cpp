/*
 * Checks how a browser link for account deletion is made, from its plain parts up to the whole
 * search. The link builder and the page reader run as pure functions on tables of inputs. The
 * search runs against fake origins, which must list themselves in their capabilities, serve a
 * complete page and serve the files that page names. Its tests first give the origins good answers
 * and then replace single ones, so the order of those calls matters.
 */
#include "core/account/deletion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/account/errors.h"
#include "core/account/origins.h"
#include "core/account/selector.h"
#include "core/account/testing/fake_origins.h"
#include "testing/fakeaccount/quick.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using fakeaccount::QuickCapabilitiesFixture;
using fakeaccount::WebPageFixture;
using ::testing::ElementsAre;

constexpr char kAccount[] = "6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b";

// The tests lean on the order of the configured list. Index 1 is an origin that deletionLink
// refuses below, so the two alternates sit at 2 and 3.
const std::string& alt1() { return ConfiguredAccountOrigins()[2]; }
const std::string& alt2() { return ConfiguredAccountOrigins()[3]; }

TEST(DeletionLink, BuiltForTheAccountAndLanguage) {
  EXPECT_EQ(*deletionLink(webOrigin(), kAccount, "en"),
            webOrigin() + "/account-deletion?account=" + kAccount + "&lang=en");
  // Russian adds no lang parameter, while English adds "&lang=en".
  EXPECT_EQ(*deletionLink(alt2(), kAccount, "ru"),
            alt2() + "/account-deletion?account=" + kAccount);
  struct Case {
    std::string origin;
    std::string id;
    std::string language;
  };
  // Each row changes one part of a call that is accepted above. Ids must be lower-case, hyphenated
  // and not all zero, which also keeps extra query text such as "&lang=de" out of the link.
  // Languages and origins must match exactly, so "EN" and a trailing slash are refused.
  for (const Case& k : std::vector<Case>{
           {webOrigin(), "6A1F0C3E-2B4D-4E5F-8A9B-0C1D2E3F4A5B", "en"},
           {webOrigin(), "00000000-0000-0000-0000-000000000000", "en"},
           {webOrigin(), "6a1f0c3e2b4d4e5f8a9b0c1d2e3f4a5b", "en"},
           {webOrigin(), std::string(kAccount) + "&lang=de", "en"},
           {webOrigin(), "{6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b}", "en"},
           {webOrigin(), kAccount, "de"},
           {webOrigin(), kAccount, "EN"},
           {webOrigin(), kAccount, ""},
           {controlOrigin(), kAccount, "en"},
           {ConfiguredAccountOrigins()[1], kAccount, "en"},
           {webOrigin() + "/", kAccount, "en"},
           {kEdgeA, kAccount, "en"},
       }) {
    auto got = deletionLink(k.origin, k.id, k.language);
    ASSERT_FALSE(got.has_value()) << k.origin << " " << k.id << " " << k.language;
    EXPECT_TRUE(got.error() == ErrInvalidResponse);
  }
}

// Supplies the __nuxt element and the closing html tag, so a case built with it passes or fails by
// its head tags or by what it adds after the page.
std::string page(const std::string& head) {
  return "<!doctype html><html><head>" + head + "</head><body><div id=\"__nuxt\"></div></body>" +
         "</html>";
}

TEST(DeletionPage, WebPageCheck) {
  const std::string script = R"(<script type="module" src="/_nuxt/entry.js"></script>)";
  const std::string style = R"(<link rel="stylesheet" href="/_nuxt/entry.css">)";
  struct Case {
    std::string name;
    std::string page;
    std::vector<std::string> paths;  // empty: refused
  };
  // Together with the entry script these 64 preloads make 65 different paths, one over the limit.
  // Cutting the text at the last "<link" drops c63.js and leaves 63 preloads, which with the
  // script make exactly 64.
  std::string many;
  for (int i = 0; i < 64; ++i) {
    many += "<link rel=\"modulepreload\" href=\"/_nuxt/c" + std::to_string(i) + ".js\">";
  }
  // Expected paths stand in the order in which the page first names them, because the results are
  // compared as whole vectors.
  const std::vector<Case> cases = {
      {"script and style", page(script + style), {"/_nuxt/entry.js", "/_nuxt/entry.css"}},
      {"upper-case ending with white space",
       "<HTML><div id=\"__nuxt\"></div>" + script + style + "</HTML>\n",
       {"/_nuxt/entry.js", "/_nuxt/entry.css"}},
      {"no __nuxt", "<html>" + script + style + "</html>", {}},
      {"not ending the page", page(script + style) + "<p>", {}},
      {"script alone", page(script), {}},
      {"repeats count once",
       page(script + style + script),
       {"/_nuxt/entry.js", "/_nuxt/entry.css"}},
      {"styles without a module script",
       page(style + R"(<link rel="stylesheet" href="/b.css">)"),
       {}},
      {"64 paths", page(script + many.substr(0, many.rfind("<link"))),
       [] {
         std::vector<std::string> p{"/_nuxt/entry.js"};
         for (int i = 0; i < 63; ++i) p.push_back("/_nuxt/c" + std::to_string(i) + ".js");
         return p;
       }()},
      {"65 paths", page(script + many), {}},
      {"thousands of repeats of 64 paths", page([&] {
         // One script and 100 rounds of 63 preloads plus a script come to 6401 tags but still 64
         // different paths. The limit therefore counts paths, not tags.
         std::string tags = script;
         for (int i = 0; i < 100; ++i) tags += many.substr(0, many.rfind("<link")) + script;
         return tags;
       }()),
       [] {
         std::vector<std::string> p{"/_nuxt/entry.js"};
         for (int i = 0; i < 63; ++i) p.push_back("/_nuxt/c" + std::to_string(i) + ".js");
         return p;
       }()},
      {"a 65th path after thousands of repeats",
       page([&] {
         // The same 6401 tags, then c63.js as the 65th path. A long run of repeats must not stop
         // the reader from noticing a new path at the end.
         std::string tags = script;
         for (int i = 0; i < 100; ++i) tags += many.substr(0, many.rfind("<link")) + script;
         return tags + many.substr(many.rfind("<link"));
       }()),
       {}},
      {"absolute URL",
       page(R"(<script type="module" src="https://cdn.example/entry.js"></script>)" + style),
       {}},
      {"dot segments", page(R"(<script type="module" src="/_nuxt/../x.js"></script>)" + style), {}},
      {"nested folder",
       page(R"(<script type="module" src="/assets/x/y.js"></script>)" + style),
       {}},
      {"counted tag without a path", page(R"(<script type="module"></script>)" + style), {}},
      {"other file type", page(script + R"(<link rel="stylesheet" href="/_nuxt/a.png">)"), {}},
      {"ignored tags",
       page(script + style + R"(<script src="/x/../y.js"></script>)" +
            R"(<link rel="icon" href="https://x/favicon.ico"><script type="text/javascript" )" +
            R"(src="//evil"></script>)"),
       {"/_nuxt/entry.js", "/_nuxt/entry.css"}},
      {"attribute names in any case, single quotes",
       page(R"(<SCRIPT TYPE='module' SRC='/entry.js'></SCRIPT><LINK REL = "modulepreload" )"
            R"(HREF= '/_nuxt/v.js'>)"),
       {"/entry.js", "/_nuxt/v.js"}},
      {"data- attributes are not the attribute",
       page(R"(<script data-type="module" type="module" data-src="/x/y.js" src="/a.js"></script>)" +
            style),
       {"/a.js", "/_nuxt/entry.css"}},
      {"scripts and links only by their name",
       page(script + style +
            R"(<scripts type="module" src="//x"><linked rel="stylesheet" href="//x">)"),
       {"/_nuxt/entry.js", "/_nuxt/entry.css"}},
  };
  for (const Case& k : cases) {
    auto got = deletionAssets(k.page);
    if (k.paths.empty()) {
      EXPECT_FALSE(got.has_value()) << k.name;
      // The error may be read only when there is no value. The check above does not stop the test,
      // so this guard is needed.
      if (!got) {
        EXPECT_TRUE(got.error() == ErrInvalidResponse);
      }
    } else {
      // The next line dereferences the result, so a missing value has to end the test here.
      ASSERT_TRUE(got.has_value()) << k.name;
      EXPECT_EQ(*got, k.paths) << k.name;
    }
  }
}

class DeletionRaceTest : public FakeOriginsTest {
 protected:
  // Makes one origin complete: its capabilities list just itself, and its page comes with the
  // files the page names. A test that wants a broken origin calls this first and then overrides
  // one answer.
  void Serve(const std::string& origin) {
    fake_->On(origin, "GET", std::string(kCapabilitiesPath),
              Answer::Json(200, QuickCapabilitiesFixture::At({origin}).Json()));
    fakeaccount::ServeWebPage(*fake_, origin, fakeaccount::kDeletionPagePath, page_);
  }

  base::Result<std::string> Find(const char* language = "en") {
    return browserDeletionURL(ctx_, kAccount, language, transport_, clock_);
  }

  // Shared by the origins, so they differ in the answers a test replaces and not in their pages.
  WebPageFixture page_;
};

TEST_F(DeletionRaceTest, FirstCompleteOriginGivesTheLink) {
  for (const std::string& o : deletionOrigins()) Serve(o);
  // The web origin does not list itself; the first alternate's page names a script that is
  // missing; only the second alternate serves everything.
  fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath),
            Answer::Json(200, QuickCapabilitiesFixture::At({alt1(), alt2()}).Json()));
  fake_->On(alt1(), "GET", "/_nuxt/entry.js", Answer::Status(404));
  auto got = Find();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, alt2() + "/account-deletion?account=" + kAccount + "&lang=en");
  ASSERT_TRUE(fake_->Drain());
  // The control API and web-app origins are never asked.
  for (const auto& r : fake_->Requests()) {
    EXPECT_TRUE(r.origin == webOrigin() || r.origin == alt1() || r.origin == alt2()) << r.origin;
  }
  // ElementsAre fixes both the number and the order of the headers, so an asset request that
  // carried one more, such as a credential or a cookie, would fail here.
  EXPECT_THAT(fake_->Requests(alt2(), "/_nuxt/entry.css")[0].HeaderNames(),
              ElementsAre("Host", "Cache-Control"));

  // With the second alternate's page cut off as well, no origin is left.
  fake_->On(alt2(), "GET", fakeaccount::kDeletionPagePath,
            Answer::Json(200, "<html><div id=\"__nuxt\"></div>"));
  got = Find("ru");
  ASSERT_FALSE(got.has_value());
  // A bad page counts against its origin alone. When the last origin has failed, the caller gets
  // ErrUnreachable and not the page's ErrInvalidResponse.
  EXPECT_TRUE(got.error() == ErrUnreachable);
}

TEST_F(DeletionRaceTest, LocalRefusalsAndTheCallersEnd) {
  // With each origin ready to answer, a search that skipped its argument checks would succeed and
  // leave requests behind.
  for (const std::string& o : deletionOrigins()) Serve(o);
  for (auto [id, language] :
       {std::pair{"6A1F0C3E-2B4D-4E5F-8A9B-0C1D2E3F4A5B", "en"}, std::pair{kAccount, "de"}}) {
    auto got = browserDeletionURL(ctx_, id, language, transport_, clock_);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error() == ErrInvalidResponse);
  }
  EXPECT_TRUE(fake_->Requests().empty());

  // Every page answer held: the search ends with the caller's context.
  for (const std::string& o : deletionOrigins()) {
    Answer held = Answer::Json(200, page_.Html());
    // The page itself is good, so only the hold keeps the search from finishing with a link.
    held.hold = true;
    fake_->On(o, "GET", fakeaccount::kDeletionPagePath, held);
  }
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Starts as an error other than the expected one, so the last check passes only if the search
  // itself reported the cancel.
  base::Result<std::string> got = base::Fail(ErrUnreachable);
  // The thread gets its own copy of ctx through an init capture, since C++17 does not let a lambda
  // capture a structured binding by name.
  std::thread search(
      [&, ctx = ctx] { got = browserDeletionURL(ctx, kAccount, "en", transport_, clock_); });
  // Waits until the page requests of all three origins have arrived, so the cancel hits a search
  // in progress and not one that has yet to start.
  ASSERT_TRUE(fake_->WaitForRequests(fakeaccount::kDeletionPagePath, 3));
  cancel();
  // The thread writes got, so it must be joined before got is read. Releasing the held answers
  // only afterwards ensures that they cannot be what ended the search.
  search.join();
  fake_->Release();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error() == base::ErrCanceled);
}

}  // namespace
}  // namespace quilo::account
