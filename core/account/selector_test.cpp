/*
 * Exercises the catalog parser directly and the selector through whole clients that talk to
 * scripted fake origins. ClientTestAccess reaches the private selector, so a test can trigger a
 * choice and then look at the catalog held, the origin preferred and the requests that arrived.
 * Ages and race limits are tested by advancing a fake clock, while the cache tests use real files,
 * modes, owners and links. Cases that give files to another user need root and are left out
 * without it.
 */
#include "core/account/selector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "core/account/testing/client_access.h"
#include "core/account/testing/fake_origins.h"
#include "platform/identity/identity.h"
#include "platform/paths/user.h"
#include "testing/testos/testos.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using A = ClientTestAccess;

// Joins the text without escaping, so origins must hold no quotes or backslashes. The default
// refresh of 60 is the shortest the parser takes, and an empty list gives "origins":[].
std::string Catalog(int64_t version, const std::vector<std::string>& origins,
                    int64_t refresh = 60) {
  std::string list;
  // The first origin finds the list empty and gets no comma; each later one is preceded by one.
  for (const std::string& o : origins) list += (list.empty() ? "\"" : ",\"") + o + "\"";
  return "{\"schema\":1,\"version\":" + std::to_string(version) +
         ",\"refresh_seconds\":" + std::to_string(refresh) + ",\"origins\":[" + list + "]}";
}

// A file that cannot be opened reads as an empty string, so a missing cache shows up as a failed
// comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows a link at the path, and truncates so that a shorter document leaves no tail of an
// earlier one. The stream closes on return, so the bytes are in place for the next reader.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Accepted documents sit on a limit and refused ones lie just past it or break one other rule.
TEST(OriginCatalog, DocumentRules) {
  const std::string good = Catalog(1, {"https://a.example.com"});
  ASSERT_TRUE(parseOriginCatalog(good).has_value());
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("https://h" + std::to_string(i) + ".example");
  std::vector<std::string> sixteen(seventeen.begin(), seventeen.end() - 1);
  // Three upper limits at once: version 2^53 - 1, sixteen origins and a refresh of 3600 seconds.
  EXPECT_TRUE(parseOriginCatalog(Catalog(9007199254740991, sixteen, 3600)).has_value());

  struct Case {
    const char* name;
    std::string doc;
  };
  std::vector<Case> refused = {
      {"refresh 59", Catalog(1, {"https://a.example"}, 59)},
      {"refresh 3601", Catalog(1, {"https://a.example"}, 3601)},
      {"version 0", Catalog(0, {"https://a.example"})},
      {"version 2^53", Catalog(9007199254740992, {"https://a.example"})},
      {"no origins", R"({"schema":1,"version":1,"refresh_seconds":60})"},
      {"empty origins", Catalog(1, {})},
      {"17 origins", Catalog(1, seventeen)},
      {"repeated origin", Catalog(1, {"https://a.example", "https://a.example"})},
      {"unknown key", R"({"schema":1,"version":1,"refresh_seconds":60,"origins":["https://a.example"],"x":1})"},
      {"second value", good + " {}"},
      {"schema 2", R"({"schema":2,"version":1,"refresh_seconds":60,"origins":["https://a.example"]})"},
      {"fractional version", R"({"schema":1,"version":1.5,"refresh_seconds":60,"origins":["https://a.example"]})"},
      {"over 16 KiB", good + std::string(kMaxCatalog + 1 - good.size(), ' ')},
      {"bad origin", Catalog(1, {"https://a.example", "http://b.example"})},
  };
  for (const Case& k : refused) {
    auto got = parseOriginCatalog(k.doc);
    // An assertion rather than an expectation, because the next line reads an error that exists
    // just on failure.
    ASSERT_FALSE(got.has_value()) << k.name;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidResponse)) << k.name;
  }
  // Padded to exactly 16384 bytes: the limit is inclusive and counts whitespace, and blanks after
  // the object are allowed where a second value is not.
  EXPECT_TRUE(parseOriginCatalog(good + std::string(kMaxCatalog - good.size(), '\n')).has_value());
}

TEST(OriginCatalog, OriginRules) {
  // A hyphen inside a label, a leading digit and a punycode label are all fine.
  for (const char* ok : {"https://a.example", "https://edge-1.a.example", "https://1a.example",
                         "https://xn--bcher-kva.example"}) {
    EXPECT_TRUE(validCatalogOrigin(ok)) << ok;
  }
  // Refused are capitals, a slash, any port (443 included), IP addresses, single-label and .local
  // names, hyphens at a label's edge, underscores, user info, queries, fragments, empty labels and
  // a trailing dot.
  for (const char* bad : {"https://A.example", "https://a.example/", "https://a.example:443",
                          "https://a.example:8443", "https://192.0.2.1", "https://localhost",
                          "https://printer.local", "https://-a.example", "https://a-.example",
                          "https://a_b.example", "http://a.example", "HTTPS://a.example",
                          "https://example", "https://[2001:db8::1]", "https://u@a.example",
                          "https://a.example?x", "https://a.example#x", "https://a..example",
                          "https://a.example."}) {
    EXPECT_FALSE(validCatalogOrigin(bad)) << bad;
  }
  // DNS limits a label to 63 bytes, so these two lie on either side of the limit.
  std::string label63(63, 'a'), label64(64, 'a');
  EXPECT_TRUE(validCatalogOrigin("https://" + label63 + ".example"));
  EXPECT_FALSE(validCatalogOrigin("https://" + label64 + ".example"));
}

class SelectorTest : public FakeOriginsTest {};

TEST_F(SelectorTest, FetchedCatalogReplacesTheDefaultsAndIsCachedByteForByte) {
  // Unusual spacing: the cache must hold the bytes as received, not a re-encoding.
  const std::string doc =
      "{ \"schema\": 1, \"version\": 3, \"refresh_seconds\": 120,\n"
      "  \"origins\": [\"" + kEdgeA + "\", \"" + kEdgeB + "\"] }\n";
  fake_->On("GET", std::string(kCatalogPath), Answer::Json(200, doc));
  // Edge B is given the good probe answer although edge A comes first in the catalog, so its win
  // shows that the race decides and not the order.
  fake_->On(kEdgeB, "GET", std::string(kCapabilitiesPath), Answer::Json(200, GoodCapabilities()));
  Client c = SelectorClient();
  auto chosen = A::Selector(c)->choose(ctx_);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Text();
  EXPECT_EQ(*chosen, kEdgeB);
  EXPECT_THAT(A::Selector(c)->currentOrigins(), ElementsAre(kEdgeA, kEdgeB));
  EXPECT_EQ(ReadAll(cache_), doc);
  using std::filesystem::perms;
  // The file must be exactly 0600; for the folder it is enough that group and others have no
  // rights at all.
  EXPECT_EQ(std::filesystem::status(cache_).permissions(), perms::owner_read | perms::owner_write);
  EXPECT_EQ(std::filesystem::status(std::filesystem::path(cache_).parent_path()).permissions() &
                (perms::group_all | perms::others_all),
            perms::none);

  // The next selector starts from the cache.
  fake_->ClearScripts();
  // Nothing is requested from this client before the check, so version 3 can come from the cache
  // file alone.
  Client next = SelectorClient();
  auto held = A::Catalog(next);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->version, 3);
}

TEST_F(SelectorTest, CacheFileOverSixteenKiBIsIgnored) {
  const std::string doc = Catalog(4, {kEdgeA});
  // Spaces bring the document to exactly 16384 bytes, which still loads; the next write is one
  // byte longer and does not.
  WriteAll(cache_, doc + std::string(kMaxCatalog - doc.size(), ' '));
  // Every check needs a new client, because a selector reads the file just once, in its
  // constructor.
  EXPECT_TRUE(A::Catalog(SelectorClient()).has_value());
  WriteAll(cache_, doc + std::string(kMaxCatalog + 1 - doc.size(), ' '));
  EXPECT_FALSE(A::Catalog(SelectorClient()).has_value());
  // Small and valid JSON, but with required keys missing, so the parser's rules apply to the cache
  // as well.
  WriteAll(cache_, "{\"schema\":1}");
  EXPECT_FALSE(A::Catalog(SelectorClient()).has_value());
}

TEST_F(SelectorTest, CacheIsReadOnlyWhenItsOwnerAndModesAreSafe) {
  namespace fs = std::filesystem;
  using fs::perms;
  // Giving a file to another user takes root, so the two owner cases depend on this.
  const bool root = identity::EffectiveUid() == 0;
  const std::string folder = fs::path(cache_).parent_path();
  const std::string doc = Catalog(4, {kEdgeA});
  struct Case {
    const char* name;
    perms folder_mode, file_mode;
    bool ok;
    // Runs after the document is written and its modes are set, so it alone makes the difference
    // in cases that use it.
    std::function<void()> change = [] {};
    bool needs_root = false;
  };
  const perms p600 = perms::owner_read | perms::owner_write;
  const perms p644 = p600 | perms::group_read | perms::others_read;
  const perms p700 = perms::owner_all;
  const perms p755 = p700 | perms::group_read | perms::group_exec | perms::others_read |
                     perms::others_exec;
  // Reading by others does no harm to the result; a write bit for group or others, on either the
  // folder or the file, is enough to refuse the cache.
  const Case cases[] = {
      {"private folder and file", p700, p600, true},
      {"readable by others", p755, p644, true},
      {"read-only", perms::owner_read | perms::owner_exec, perms::owner_read, true},
      {"group-writable folder", p700 | perms::group_write, p600, false},
      {"other-writable folder", p755 | perms::others_write, p600, false},
      {"group-writable file", p700, p600 | perms::group_write, false},
      {"other-writable file", p700, p600 | perms::others_write, false},
      {"folder of another user", p700, p600, false,
       [&] { ASSERT_FALSE(testos::SetOwner(folder, 65534, 65534)); }, true},
      {"file of another user", p700, p600, false,
       [&] { ASSERT_FALSE(testos::SetOwner(cache_, 65534, 65534)); }, true},
      {"file is a link", p700, p600, false,
       [&] {
         // Renaming keeps the owner, mode and content, so the link is the one thing left to
         // refuse.
         fs::rename(cache_, folder + "/real.json");
         fs::create_symlink(folder + "/real.json", cache_);
       }},
      {"folder is a link", p700, p600, false,
       [&] {
         // The same for the folder: the file inside is unchanged and valid, but the way to it
         // leads through a link.
         fs::rename(folder, dir_ + "/cache/real");
         fs::create_directory_symlink(dir_ + "/cache/real", folder);
       }},
  };
  for (const Case& c : cases) {
    // Leaves out this case alone, so the others still run without root.
    if (c.needs_root && !root) continue;
    fs::remove_all(dir_ + "/cache");
    WriteAll(cache_, doc);
    // Set explicitly, because the modes of newly made files and folders depend on the umask.
    fs::permissions(cache_, c.file_mode);
    fs::permissions(folder, c.folder_mode);
    c.change();
    auto held = A::Catalog(SelectorClient());
    EXPECT_EQ(held.has_value(), c.ok) << c.name;
    if (c.ok && held) {
      EXPECT_EQ(held->version, 4) << c.name;
    }
    fs::permissions(folder, p700);  // so that the next case can clear it
  }
}

TEST_F(SelectorTest, CatalogVersionNeverGoesBack) {
  // Lists edge A alone, so the first choice must settle on it.
  WriteAll(cache_, Catalog(7, {kEdgeA}, 60));
  fake_->On(kEdgeA, "GET", std::string(kCapabilitiesPath), Answer::Json(200, GoodCapabilities()));
  fake_->On(kEdgeB, "GET", std::string(kCapabilitiesPath), Answer::Json(200, GoodCapabilities()));
  Client c = SelectorClient();
  ASSERT_EQ(A::Catalog(c)->version, 7);

  struct Step {
    int64_t served;
    std::vector<std::string> origins;
    int64_t held_after;
    bool cleared;  // the preferred choice had to be raced again
  };
  // With 7 held, 6 is refused and the choice stays. Another 7 is accepted, so its list takes over
  // and the choice is raced again. Then 8 replaces both the version and the list.
  std::vector<Step> steps = {
      {6, {kEdgeB}, 7, false},
      {7, {kEdgeB}, 7, true},
      {8, {kEdgeA, kEdgeB}, 8, true},
  };
  // The failed fetch still sets checked_, so the 60 seconds of the held catalog run from here.
  ASSERT_TRUE(A::Selector(c)->choose(ctx_).has_value());  // first fetch (404) and race
  for (const Step& s : steps) {
    fake_->On("GET", std::string(kCatalogPath), Answer::Json(200, Catalog(s.served, s.origins)));
    clock_.Advance(std::chrono::seconds(61));  // the held catalog is stale now
    // Keep the choice itself fresh, so that only a new catalog makes it race.
    A::Selector(c)->answered(A::Preferred(c));
    // Forgets earlier requests, so the counts below belong to this step.
    ClearRequests(c);
    ASSERT_TRUE(A::Selector(c)->choose(ctx_).has_value()) << s.served;
    EXPECT_EQ(A::Catalog(c)->version, s.held_after) << s.served;
    EXPECT_EQ(ProbesAt(kCapabilitiesPath) > 0, s.cleared) << s.served;
    // Shows that the catalog was really asked for; otherwise the step that serves 6 would pass
    // without testing anything.
    EXPECT_FALSE(fake_->Requests("", std::string(kCatalogPath)).empty());
  }
  EXPECT_THAT(A::Selector(c)->currentOrigins(), ElementsAre(kEdgeA, kEdgeB));
}

TEST_F(SelectorTest, FreshCatalogIsNotFetchedAgain) {
  fake_->On("GET", std::string(kCatalogPath),
            Answer::Json(200, Catalog(2, {webOrigin(), kEdgeA}, 600)));
  Client c = SelectorClient();
  ASSERT_TRUE(A::Selector(c)->choose(ctx_).has_value());
  ClearRequests(c);
  // Exactly the refresh period, at which the catalog is still fresh.
  clock_.Advance(std::chrono::seconds(600));
  // Drops the choice, so the next call must race probes; that race must not bring a catalog fetch
  // with it.
  A::Selector(c)->requestFailed();
  ASSERT_TRUE(A::Selector(c)->choose(ctx_).has_value());
  EXPECT_TRUE(fake_->Requests("", std::string(kCatalogPath)).empty());
  // At 601 seconds the fetch is due. It happens although the choice is one second old, because the
  // catalog is looked at before the choice is reused.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(A::Selector(c)->choose(ctx_).has_value());
  EXPECT_FALSE(fake_->Requests("", std::string(kCatalogPath)).empty());
}

TEST_F(SelectorTest, PreferredOriginIsReusedForFiveMinutes) {
  Client c = SelectorClient();
  ASSERT_TRUE(A::Selector(c)->choose(ctx_).has_value());
  ClearRequests(c);
  // One second short of the life of a choice, so no probe may be sent.
  clock_.Advance(std::chrono::seconds(299));
  ASSERT_TRUE(A::Selector(c)->choose(ctx_).has_value());
  EXPECT_EQ(ProbesAt(kCapabilitiesPath), 0u);
  // Now exactly 300 seconds, where the choice has run out. The catalog plays no part: without one,
  // the next fetch waits for more than 600 seconds.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(A::Selector(c)->choose(ctx_).has_value());
  EXPECT_GT(ProbesAt(kCapabilitiesPath), 0u);
}

TEST_F(SelectorTest, ProbeAnswersThatDoNotWin) {
  // In turn: the key missing, a value of the wrong type, null, an array instead of an object, and
  // text that is not JSON.
  for (const char* body : {R"({"email_registration":true})", R"({"email_password":"yes"})",
                           R"({"email_password":null})", "[true]", "not json"}) {
    fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath), Answer::Json(200, body));
    // A new client for each body, so no earlier choice can be reused.
    Client c = SelectorClient();
    auto chosen = A::Selector(c)->choose(ctx_);
    ASSERT_FALSE(chosen.has_value()) << body;
    // Each probe fails with ErrInvalidResponse, but a race in which all of them fail reports
    // ErrUnreachable.
    EXPECT_TRUE(chosen.error() == ErrUnreachable) << body;
  }
  std::string big = GoodCapabilities();
  // The content is good and only the padding, to 16385 bytes, goes past the limit, so size alone
  // must make it lose.
  big.append(kMaxCatalog + 1 - big.size(), ' ');
  fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath), Answer::Json(200, big));
  EXPECT_FALSE(A::Selector(SelectorClient())->choose(ctx_).has_value());
}

TEST_F(SelectorTest, ControlOnlyCatalogLeavesMailRequestsWithoutCandidates) {
  // For mail the control origin is filtered out of this list, which leaves no candidate to race.
  fake_->On("GET", std::string(kCatalogPath), Answer::Json(200, Catalog(1, {controlOrigin()})));
  fake_->On(controlOrigin(), "GET", std::string(kCapabilitiesPath),
            Answer::Json(200, GoodCapabilities()));
  // Registration would succeed if it were sent, so the error below must come from choosing an
  // origin.
  fake_->On("POST", "/api/mobile/v1/auth/register", Answer::Status(201));
  Client c = SelectorClient();
  auto got = A::Request(c, ctx_, "POST", "/api/mobile/v1/auth/register", {}, {}, false,
                        std::string("{}"), nullptr, {201});
  EXPECT_TRUE(got.err == ErrUnreachable) << got.err.Text();
  EXPECT_TRUE(fake_->Requests("", "/api/mobile/v1/auth/register").empty());
  // Ordinary requests still go to the control API origin.
  EXPECT_THAT(*A::Selector(c)->requestOrigins(ctx_, false), ElementsAre(controlOrigin()));
}

TEST_F(SelectorTest, MailRequestsAlwaysRaceAndSkipTheControlOrigin) {
  // The control origin answers probes well, so its absence from the mail list cannot be put down
  // to a lost race.
  fake_->On(controlOrigin(), "GET", std::string(kCapabilitiesPath),
            Answer::Json(200, GoodCapabilities()));
  Client c = SelectorClient();
  // Leaves a fresh choice behind; the mail request below has to race in spite of it.
  ASSERT_TRUE(A::Selector(c)->choose(ctx_).has_value());
  ClearRequests(c);
  auto list = A::Selector(c)->requestOrigins(ctx_, true);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->front(), webOrigin());
  EXPECT_EQ(std::count(list->begin(), list->end(), controlOrigin()), 0);
  EXPECT_GT(ProbesAt(kCapabilitiesPath), 0u);
  // The control origin is left out before the race, so it is not even probed.
  for (const std::string& o : OriginsAt(kCapabilitiesPath)) EXPECT_NE(o, controlOrigin());
}

TEST_F(SelectorTest, ConcurrentStaleRequestsShareOneRace) {
  Answer held = Answer::Json(200, GoodCapabilities());
  // The web origin's answer waits for Release(), which keeps the first race running and the
  // selector's lock held.
  held.hold = true;
  fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath), held);
  fake_->On("GET", "/api/mobile/v1/account", Answer::Status(200));
  Client c = SelectorClient();
  auto call = [&] {
    auto got = A::Request(c, ctx_, "GET", "/api/mobile/v1/account");
    EXPECT_FALSE(got.err) << got.err.Text();
  };
  std::thread first(call);
  // The first race is under way once the web origin's probe has arrived.
  EXPECT_TRUE(fake_->WaitForRequests(kCapabilitiesPath, 1));
  // Hands over the second thread's id, so the main thread can tell when it has gone to sleep on
  // the lock.
  std::promise<int64_t> second_id;
  std::thread second([&] {
    second_id.set_value(testos::ThreadId());
    call();
  });
  // Once the second request waits at the selector (held by the race under way), let the race
  // end.
  EXPECT_TRUE(testos::WaitUntilAsleep(second_id.get_future().get()));
  fake_->Release();
  first.join();
  second.join();
  // Lets losing probes finish first, so that the list read next no longer changes.
  A::SettleProbes(c);
  // One race: no origin was probed twice. (A loser may have been cancelled before it was sent.)
  std::vector<std::string> probed = OriginsAt(kCapabilitiesPath);
  for (const std::string& o : defaultCatalogOrigins()) {
    EXPECT_LE(std::count(probed.begin(), probed.end(), o), 1) << o;
  }
  // The winner was held until its request had arrived, so unlike the losers it must appear exactly
  // once.
  EXPECT_EQ(std::count(probed.begin(), probed.end(), webOrigin()), 1);
  // Both calls still send their own account request; only the race is shared.
  EXPECT_EQ(PipelineOriginsAt("/api/mobile/v1/account").size(), 2u);
}

TEST_F(SelectorTest, RaceEndsAtItsLimitOnTheSelectorsClock) {
  Answer held = Answer::Json(200, GoodCapabilities());
  held.hold = true;
  fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath), held);
  Client c = SelectorClient();
  base::Result<std::string> chosen;
  // choose() blocks until the clock moves, so it needs a thread of its own while this one advances
  // the time.
  std::thread t([&] { chosen = A::Selector(c)->choose(ctx_); });
  // The catalog race ends at once (every origin answers 404); the capability race then waits for
  // the held probe until its limit passes on the fake clock.
  EXPECT_TRUE(fake_->WaitForRequests(kCapabilitiesPath, 1));
  // Without this wait the clock could move before the race starts to wait on it, and the limit
  // would then never pass.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // Advances by exactly the limit, so the race must end at it and not just after it.
  clock_.Advance(kCapabilityRaceLimit);
  t.join();
  // Frees the held answer before the client goes away, since the selector's destructor waits for
  // its probes.
  fake_->Release();
  ASSERT_FALSE(chosen.has_value());
  // chooseLocked() passes the race's error on unchanged, so running out of time stays distinct
  // from ErrUnreachable.
  EXPECT_TRUE(chosen.error() == base::ErrDeadlineExceeded) << chosen.error().Text();
}

TEST_F(SelectorTest, CacheIsNeverWrittenThroughALink) {
  const std::string doc = Catalog(5, {kEdgeA});
  // The catalog is stored before the capability race begins, so the outcome of choose() does not
  // matter here and is ignored.
  fake_->On("GET", std::string(kCatalogPath), Answer::Json(200, doc));
  std::filesystem::create_directories(dir_ + "/elsewhere");

  // The cache file is a link to someone else's file: the write is refused and the target kept.
  std::filesystem::create_directories(std::filesystem::path(cache_).parent_path());
  // A private folder passes the folder check, which leaves the link at the file's place as the
  // thing under test.
  std::filesystem::permissions(std::filesystem::path(cache_).parent_path(),
                               std::filesystem::perms::owner_all);
  WriteAll(dir_ + "/elsewhere/victim", "keep");
  std::filesystem::create_symlink(dir_ + "/elsewhere/victim", cache_);
  (void)A::Selector(SelectorClient())->choose(ctx_);
  EXPECT_EQ(ReadAll(dir_ + "/elsewhere/victim"), "keep");

  // The cache folder is a link: nothing is written at all.
  std::filesystem::remove_all(dir_ + "/cache");
  std::filesystem::create_directories(dir_ + "/cache");
  // Following this link would create the cache file in the other folder, which is what the last
  // check looks for.
  std::filesystem::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/cache/Quilo");
  (void)A::Selector(SelectorClient())->choose(ctx_);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere/client-endpoints.json"));
}

TEST_F(SelectorTest, CacheIsNotWrittenIntoAFolderOfAnotherUser) {
  if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  const std::string doc = Catalog(5, {kEdgeA});
  fake_->On("GET", std::string(kCatalogPath), Answer::Json(200, doc));
  const std::string folder = std::filesystem::path(cache_).parent_path();
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  // The mode stays private and just the owner changes, so the owner alone must stop the write.
  ASSERT_FALSE(testos::SetOwner(folder, 65534, 65534));
  (void)A::Selector(SelectorClient())->choose(ctx_);
  EXPECT_FALSE(std::filesystem::exists(cache_));
  // With the owner put back, the same steps do write the file, which shows that nothing else had
  // blocked it.
  ASSERT_FALSE(testos::SetOwner(folder, 0, 0));
  (void)A::Selector(SelectorClient())->choose(ctx_);
  EXPECT_EQ(ReadAll(cache_), doc);
}

// The desktop app's catalog cache is <home>/.cache/Quilo/client-endpoints.json: the first start
// writes it, the next starts from it, and one that is a link or another user's is ignored. The
// home folder is an empty tmpfs that only this test's thread sees.
TEST_F(SelectorTest, TheAppsCatalogCacheLivesInTheUsersCacheFolder) {
  namespace fs = std::filesystem;
  base::Result<std::string> cache_folder = paths::UserCacheFolder();
  ASSERT_TRUE(cache_folder.has_value()) << cache_folder.error().Text();
  const std::string home = fs::path(*cache_folder).parent_path();
  const std::string cache = *cache_folder + "/Quilo/client-endpoints.json";
  ASSERT_EQ(accountCatalogCache(), cache);
  // The app's client, and a selector a client bound to one origin makes later, use it.
  const Client app = NewClient();
  EXPECT_EQ(A::CacheFile(app), cache);
  auto bound = app.ForAccountOrigin(webOrigin());
  ASSERT_TRUE(bound.has_value());
  auto ordinary = bound->ForOrdinaryAccountOrigin(webOrigin());
  ASSERT_TRUE(ordinary.has_value());
  EXPECT_EQ(A::CacheFile(*ordinary), cache);
  // The path checks above need no root, so they have already run when the rest is skipped.
  if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root for a private home folder";

  const std::string doc = Catalog(5, {kEdgeA, kEdgeB});
  fake_->On("GET", std::string(kCatalogPath), Answer::Json(200, doc));
  fake_->On(kEdgeA, "GET", std::string(kCapabilitiesPath), Answer::Json(200, GoodCapabilities()));
  // Works out the cache path at each call, as an app start would, instead of reusing the string
  // from above.
  const auto start = [&] { return NewClientWithTransport(transport_, accountCatalogCache()); };
  // A failed assertion inside leaves just this function; the test goes on after it, and the error
  // returned here is checked at the end.
  base::Error err = testos::RunWithPrivateFolder(home, [&] {
    {
      // Lives in its own scope, so the first client is gone before its file is read, as after an
      // app has closed.
      Client first = start();
      EXPECT_EQ(A::CacheFile(first), cache);
      auto chosen = A::Selector(first)->choose(ctx_);
      ASSERT_TRUE(chosen.has_value()) << chosen.error().Text();
      A::SettleProbes(first);
    }
    ASSERT_EQ(ReadAll(cache), doc);
    // No choice is made with this client, so version 5 has to come from the file the first one
    // wrote.
    const auto held = A::Catalog(start());
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->version, 5);

    const std::string elsewhere = home + "/elsewhere.json";
    // The moved file keeps its owner, mode and content, so a refusal can only be due to the link.
    fs::rename(cache, elsewhere);
    fs::create_symlink(elsewhere, cache);
    EXPECT_FALSE(A::Catalog(start()).has_value()) << "a linked cache";

    // Removes the link and not its target; otherwise WriteAll() would write through it and the
    // next check would meet a link again.
    fs::remove(cache);
    WriteAll(cache, doc);
    ASSERT_FALSE(testos::SetOwner(cache, 65534, 65534));
    EXPECT_FALSE(A::Catalog(start()).has_value()) << "another user's cache";
  });
  ASSERT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace quilo::account
