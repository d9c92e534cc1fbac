#include "core/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/event.h"
#include "base/fake_clock.h"
#include "base/resolver.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace quilo::http {
namespace {

using fakeaccount::Answer;
using fakeaccount::FakeAccount;
using ::testing::ElementsAre;
using namespace std::string_literals;

constexpr char kOrigin[] = "https://account.test";
constexpr char kOther[] = "https://other.test:8443";

// A resolver that answers after a delay, or as soon as its context ends; it reports both.
class SlowResolver final : public base::Resolver {
 public:
  SlowResolver(std::shared_ptr<base::Resolver> next, std::chrono::milliseconds delay)
      : next_(std::move(next)), delay_(delay) {}

  base::Result<std::vector<base::IpAddress>> Lookup(const base::Context& ctx,
                                                    std::string_view host, Want want) override {
    entered.Set();
    auto [waiting, stop] = base::WithTimeout(ctx, base::RealClock(), delay_);
    // Never set: the wait ends with the delay or with ctx.
    (void)never_.Wait(waiting);
    stop();
    if (base::Error err = ctx.Err()) {
      ended_by_context.Set();
      return base::Fail(err);
    }
    return next_->Lookup(ctx, host, want);
  }

  base::Event entered;
  base::Event ended_by_context;

 private:
  std::shared_ptr<base::Resolver> next_;
  std::chrono::milliseconds delay_;
  base::Event never_;
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeAccount::Start(std::vector<std::string>{kOrigin, kOther});
    ASSERT_TRUE(fake.has_value()) << fake.error().Text();
    fake_ = std::move(*fake);
    client_ = Client(fake_->MakeTransport(), std::chrono::seconds(20));
  }

  Request Get(std::string url) {
    Request r;
    r.method = "GET";
    r.url = std::move(url);
    return r;
  }

  std::unique_ptr<FakeAccount> fake_;
  Client client_;
  base::Context ctx_;
};

TEST_F(HttpTest, SendsExactlyTheGivenHeadersInOrder) {
  fake_->On("GET", "/a", Answer::Json(200, "{}"));
  fake_->On("POST", "/b", Answer::Json(201, "{}"));
  fake_->On("DELETE", "/c", Answer::Status(204));

  Request get = Get(std::string(kOrigin) + "/a?x=1");
  get.headers = {{"Zeta", "1"}, {"Accept", "application/json"}, {"Alpha", "2"}, {"Alpha", "3"}};
  auto a = client_.Do(ctx_, get);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->status, 200);

  Request post;
  post.method = "POST";
  post.url = std::string(kOther) + "/b";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"k":"v"})";
  auto b = client_.Do(ctx_, post);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->status, 201);

  Request del;
  del.method = "DELETE";
  del.url = std::string(kOrigin) + "/c";
  auto c = client_.Do(ctx_, del);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->status, 204);

  auto seen = fake_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].sni, "account.test");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_THAT(seen[0].HeaderNames(), ElementsAre("Host", "Zeta", "Accept", "Alpha", "Alpha"));
  EXPECT_EQ(seen[0].Header("Host"), "account.test");
  EXPECT_EQ(seen[1].sni, "other.test");
  EXPECT_EQ(seen[1].Header("Host"), "other.test:8443");
  EXPECT_THAT(seen[1].HeaderNames(), ElementsAre("Host", "Content-Type", "Content-Length"));
  EXPECT_EQ(seen[1].body, R"({"k":"v"})");
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_THAT(seen[2].HeaderNames(), ElementsAre("Host"));
}

TEST_F(HttpTest, RedirectIsReturnedNotFollowed) {
  Answer moved = Answer::Status(302);
  moved.headers = {{"Location", std::string(kOther) + "/elsewhere"}};
  fake_->On("GET", "/r", moved);
  auto r = client_.Do(ctx_, Get(std::string(kOrigin) + "/r"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_THAT(r->Values("location"), ElementsAre(std::string(kOther) + "/elsewhere"));
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(HttpTest, RepeatedAnswerHeadersAreKeptInOrder) {
  Answer a = Answer::Status(200);
  a.headers = {{"Retry-After", "5"}, {"X-Other", "x"}, {"retry-after", "7"}};
  fake_->On("GET", "/h", a);
  auto r = client_.Do(ctx_, Get(std::string(kOrigin) + "/h"));
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->Values("Retry-After"), ElementsAre("5", "7"));
}

TEST_F(HttpTest, BodyIsCappedAndMarked) {
  fake_->On("GET", "/big", Answer::Json(200, std::string(1000, 'x')));
  struct Case {
    size_t max_body;
    bool truncated;
    size_t kept;
  };
  for (Case c : {Case{1000, false, 1000}, Case{1001, false, 1000}, Case{999, true, 999},
                 Case{1, true, 1}}) {
    Request r = Get(std::string(kOrigin) + "/big");
    r.max_body = c.max_body;
    auto got = client_.Do(ctx_, r);
    ASSERT_TRUE(got.has_value()) << c.max_body;
    EXPECT_EQ(got->truncated, c.truncated) << c.max_body;
    EXPECT_EQ(got->body.size(), c.kept) << c.max_body;
  }
  // A capped exchange leaves the transport fit for the next one.
  auto again = client_.Do(ctx_, Get(std::string(kOrigin) + "/big"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body.size(), 1000u);
}

TEST_F(HttpTest, FailuresAreClassedAndTraced) {
  fake_->On("POST", "/reset", Answer::Reset());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* path;
    FailureKind kind;
    bool connected;
  };
  std::vector<Case> cases = {
      {"refused", [&] { fake_->SetRefuse(kOrigin, true); }, "/x", FailureKind::kDial, false},
      {"no name", [&] { fake_->SetResolveFail(kOrigin, true); }, "/x",
       FailureKind::kNameResolution, false},
      {"reset", [] {}, "/reset", FailureKind::kOther, true},
  };
  for (Case& c : cases) {
    fake_->SetRefuse(kOrigin, false);
    fake_->SetResolveFail(kOrigin, false);
    c.arrange();
    std::atomic<int> obtained{0}, written{0};
    Trace trace{[&] { ++obtained; }, [&] { ++written; }};
    Request r;
    r.method = "POST";
    r.url = std::string(kOrigin) + c.path;
    r.body = "{}";
    auto got = client_.Do(ctx_, r, &trace);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(Classify(got.error()), c.kind) << c.name << ": " << got.error().Text();
    EXPECT_EQ(obtained.load() > 0, c.connected) << c.name;
    EXPECT_EQ(written.load() > 0, c.connected) << c.name;
  }
  EXPECT_TRUE(base::Is(
      client_.Do(ctx_, Get("https://unknown.test/")).error(), base::ErrNameNotFound));
}

TEST_F(HttpTest, MalformedRequestsAreRefusedBeforeSending) {
  std::vector<Request> bad;
  bad.push_back(Get("http://account.test/"));
  bad.push_back(Get("not a url"));
  // Credentials never travel in the URL, and the host must be one a URL can name.
  bad.push_back(Get("https://user:secret@account.test/"));
  bad.push_back(Get("https://account.test:99999/"));
  bad.push_back(Get("https://[1:2]/"));
  bad.push_back(Get("https://account.test/a b"));
  // A NUL would end the URL where curl reads it: refused, never sent cut short.
  bad.push_back(Get("https://account.test/a\0/b"s));
  bad.push_back(Get("https://account.test\0.other.test/"s));
  Request method = Get(std::string(kOrigin) + "/");
  method.method = "GE T";
  bad.push_back(method);
  Request injected = Get(std::string(kOrigin) + "/");
  injected.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  bad.push_back(injected);
  Request name = Get(std::string(kOrigin) + "/");
  name.headers = {{"Bad Name", "1"}};
  bad.push_back(name);
  for (const Request& r : bad) {
    auto got = client_.Do(ctx_, r);
    ASSERT_FALSE(got.has_value()) << r.url;
    EXPECT_TRUE(base::Is(got.error(), ErrBadRequest)) << r.url;
  }
  EXPECT_TRUE(fake_->Requests().empty());
}

// curl sends a request again on a new connection when a reused one closes before any answer.
// Only GET and HEAD may be repeated; the others reach the server once and fail.
TEST_F(HttpTest, OnlyGetAndHeadAreSentAgainAfterAReusedConnectionCloses) {
  fake_->On("GET", "/warm", Answer::Status(204));
  Answer close;
  close.fault = Answer::Fault::kClose;
  struct Case {
    const char* method;
    size_t sent;
  };
  for (Case c : {Case{"POST", 1}, Case{"PUT", 1}, Case{"DELETE", 1}, Case{"PATCH", 1},
                 Case{"GET", 2}}) {
    fake_->On(c.method, "/close", close);
    fake_->ClearRequests();
    // The answered request leaves an idle connection that the next one reuses.
    auto warm = client_.Do(ctx_, Get(std::string(kOrigin) + "/warm"));
    ASSERT_TRUE(warm.has_value()) << warm.error().Text();
    std::atomic<int> obtained{0};
    Trace trace{[&] { ++obtained; }, nullptr};
    Request r;
    r.method = c.method;
    r.url = std::string(kOrigin) + "/close";  // no body
    auto got = client_.Do(ctx_, r, &trace);
    ASSERT_FALSE(got.has_value()) << c.method;
    EXPECT_EQ(Classify(got.error()), FailureKind::kOther) << c.method << ": " << got.error().Text();
    EXPECT_EQ(fake_->CountRequests("/close"), c.sent) << c.method;
    // The caller learns that the request went out, so it does not try it elsewhere.
    EXPECT_GE(obtained.load(), 1) << c.method;
  }
}

TEST_F(HttpTest, CancellationEndsAWaitingExchange) {
  Answer held = Answer::Json(200, "{}");
  held.hold = true;
  fake_->On("GET", "/slow", held);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&, cancel = cancel] {
    fake_->WaitForRequests(1, std::chrono::seconds(10));
    cancel();
  });
  auto got = client_.Do(ctx, Get(std::string(kOrigin) + "/slow"));
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Text();
  fake_->Release();
}

TEST_F(HttpTest, NameResolutionCountsInTheTimeLimitAndFollowsCancellation) {
  fake_->On("GET", "/", Answer::Status(204));
  auto make = [&](std::shared_ptr<SlowResolver> resolver, std::chrono::milliseconds limit) {
    Transport::Options options = fake_->TransportOptions();
    options.resolver = std::move(resolver);
    return Client(Transport::Make(options), limit);
  };

  // The limit passes while the resolver still works: the exchange ends then, as a resolution
  // failure (the server was never reached), and the resolver's context ends with it.
  auto slow = std::make_shared<SlowResolver>(fake_->Resolver(), std::chrono::milliseconds(1500));
  base::Clock& clock = base::RealClock();
  const base::MonoTime start = clock.Monotonic();
  auto got = make(slow, std::chrono::milliseconds(300)).Do(ctx_, Get(std::string(kOrigin) + "/"));
  const auto took = clock.Monotonic() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(Classify(got.error()), FailureKind::kNameResolution) << got.error().Text();
  EXPECT_FALSE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_TRUE(slow->ended_by_context.IsSet());
  // A safety bound, well before the resolver's own answer would have come.
  EXPECT_LT(took, std::chrono::milliseconds(1200));

  // Cancelled while resolving: the caller's error, at once.
  auto stuck = std::make_shared<SlowResolver>(fake_->Resolver(), std::chrono::hours(1));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&, cancel = cancel] {
    EXPECT_FALSE(stuck->entered.Wait(ctx_));
    cancel();
  });
  got = make(stuck, std::chrono::seconds(20)).Do(ctx, Get(std::string(kOrigin) + "/"));
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Text();
  EXPECT_TRUE(stuck->ended_by_context.IsSet());

  // A resolver that answers in time leaves the rest of the limit to the exchange.
  auto quick = std::make_shared<SlowResolver>(fake_->Resolver(), std::chrono::milliseconds(0));
  got = make(quick, std::chrono::seconds(20)).Do(ctx_, Get(std::string(kOrigin) + "/"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 204);
  EXPECT_EQ(fake_->CountRequests("/"), 1u);
}

// The time limit during resolution is measured on the transport's clock: the resolver's context
// ends when that clock passes the limit, not before, and the exchange reports a resolution
// failure without reaching the server.
TEST_F(HttpTest, NameResolutionLimitRunsOnTheTransportsClock) {
  fake_->On("GET", "/", Answer::Status(204));
  base::FakeClock clock;
  auto stuck = std::make_shared<SlowResolver>(fake_->Resolver(), std::chrono::hours(1));
  Transport::Options options = fake_->TransportOptions();
  options.resolver = stuck;
  options.clock = &clock;
  const Client client(Transport::Make(options), std::chrono::seconds(30));
  std::thread advancer([&] {
    ASSERT_FALSE(stuck->entered.Wait(ctx_));
    // The lookup's deadline and the resolver's own delay are armed on their clocks.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(std::chrono::seconds(29));
    EXPECT_FALSE(stuck->ended_by_context.IsSet());
    clock.Advance(std::chrono::seconds(1));
  });
  auto got = client.Do(ctx_, Get(std::string(kOrigin) + "/"));
  advancer.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(Classify(got.error()), FailureKind::kNameResolution) << got.error().Text();
  EXPECT_FALSE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_TRUE(stuck->ended_by_context.IsSet());
  EXPECT_EQ(fake_->CountRequests("/"), 0u);
}

TEST_F(HttpTest, TotalTimeLimitEndsTheExchange) {
  Answer held = Answer::Json(200, "{}");
  held.hold = true;
  fake_->On("GET", "/slow", held);
  auto got = client_.WithTimeout(std::chrono::milliseconds(300))
                 .Do(ctx_, Get(std::string(kOrigin) + "/slow"));
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(base::Is(got.error(), base::ErrCanceled));
  // The request reached the server (on a loaded machine the limit may pass even before that,
  // which is a dial failure), so it is not a failure to connect.
  if (fake_->CountRequests("/slow") == 1) {
    EXPECT_EQ(Classify(got.error()), FailureKind::kOther) << got.error().Text();
  }
  fake_->Release();
}

TEST_F(HttpTest, OnlyTheGivenRootsAreTrusted) {
  fake_->On("GET", "/", Answer::Status(204));
  auto stranger = testca::TestCA::Make("Stranger");
  ASSERT_TRUE(stranger.has_value());
  Transport::Options options = fake_->TransportOptions();
  options.roots = base::RootPool();
  ASSERT_FALSE(options.roots.AddPem(stranger->cert_pem()));
  auto foreign = Client(Transport::Make(options), std::chrono::seconds(5));
  auto got = foreign.Do(ctx_, Get(std::string(kOrigin) + "/"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(Classify(got.error()), FailureKind::kOther);

  // The system's roots do not know the test CA either.
  options.roots = base::RootPool();
  auto system = Client(Transport::Make(options), std::chrono::seconds(5));
  EXPECT_FALSE(system.Do(ctx_, Get(std::string(kOrigin) + "/")).has_value());
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(HttpTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  fake_->On("GET", "/", Answer::Status(204));
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto got = client_.Do(ctx_, Get(std::string(kOrigin) + "/"));
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 204);
}

}  // namespace
}  // namespace quilo::http
