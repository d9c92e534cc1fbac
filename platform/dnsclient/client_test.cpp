#include "platform/dnsclient/client.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "base/fake_clock.h"
#include "platform/dnsclient/message.h"
#include "testing/fakedns/fake_dns.h"

namespace quilo::dnsclient {
namespace {

using namespace std::chrono_literals;
using fakedns::Mode;

base::IpAddress Ip(std::string_view s) { return *base::IpAddress::Parse(s); }

// A loopback port where nothing listens: queries to it are refused at once.
constexpr uint16_t kClosedPort = 9;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* s : {&first_, &second_}) {
      auto started = fakedns::Server::Start();
      ASSERT_TRUE(started) << started.error().Text();
      *s = std::move(*started);
      (*s)->Add("svc.test", Ip("198.18.5.1"));
      (*s)->Add("svc.test", Ip("2001:2::1"));
    }
    second_->Add("only.second.test", Ip("198.18.5.9"));
  }
  Client Make(std::vector<Server> servers) {
    return Client({std::move(servers), 2500ms, &clock_, hook_});
  }
  Server First() const { return {first_->address(), first_->port()}; }
  Server Second() const { return {second_->address(), second_->port()}; }

  base::FakeClock clock_;
  std::function<base::Error(int)> hook_;
  std::unique_ptr<fakedns::Server> first_, second_;
};

TEST_F(ClientTest, AnswersBothFamiliesInOrder) {
  Client c = Make({First()});
  const base::Context bg;
  auto any = c.Lookup(bg, "SVC.test.");
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_EQ(*any, (std::vector{Ip("198.18.5.1"), Ip("2001:2::1")}));
  EXPECT_EQ(*c.Lookup(bg, "svc.test", base::Resolver::Want::kV4), std::vector{Ip("198.18.5.1")});
  EXPECT_EQ(*c.Lookup(bg, "svc.test", base::Resolver::Want::kV6), std::vector{Ip("2001:2::1")});
  EXPECT_EQ(first_->udp_queries(), 4);

  first_->Alias("www.svc.test", "edge.svc.test");
  first_->Add("edge.svc.test", Ip("198.18.5.7"));
  EXPECT_EQ(*c.Lookup(bg, "www.svc.test", base::Resolver::Want::kV4),
            std::vector{Ip("198.18.5.7")});

  EXPECT_EQ(*c.Lookup(bg, "198.18.9.9"), std::vector{Ip("198.18.9.9")});
  EXPECT_EQ(*c.Lookup(bg, "2001:2::9"), std::vector{Ip("2001:2::9")});
  EXPECT_EQ(first_->udp_queries(), 5) << "literals need no query";
}

TEST_F(ClientTest, TruncatedAnswersAreAskedAgainOverTcp) {
  first_->SetMode(Mode::kTruncate);
  Client c = Make({First(), Second()});
  auto r = c.Lookup(base::Context(), "svc.test");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(first_->udp_queries(), 2);
  EXPECT_EQ(first_->tcp_queries(), 2);
  EXPECT_EQ(second_->udp_queries(), 0);
}

TEST_F(ClientTest, AnUnreachableFirstServerFallsBackToTheSecond) {
  Client c = Make({{Ip("127.0.0.1"), kClosedPort}, Second()});
  auto r = c.Lookup(base::Context(), "only.second.test", base::Resolver::Want::kV4);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, std::vector{Ip("198.18.5.9")});
}

// Both families are asked at once: the silent server has both queries before any attempt limit
// has passed, and one limit later both go to the next server.
TEST_F(ClientTest, ASilentFirstServerIsLeftAfterTheAttemptLimit) {
  first_->SetMode(Mode::kSilent);
  Client c = Make({First(), Second()});
  auto pending = std::async(std::launch::async, [&] { return c.Lookup(base::Context(), "svc.test"); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // The silent server counts on its own thread, maybe after the client has started waiting.
  EXPECT_TRUE(first_->WaitForUdpQueries(2)) << "A and AAAA are not in flight together";
  clock_.Advance(2499ms);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout) << "gave up too early";
  clock_.Advance(1ms);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector{Ip("198.18.5.1"), Ip("2001:2::1")}));
  EXPECT_EQ(first_->udp_queries(), 2) << "the silent server is not asked again in one lookup";
  EXPECT_EQ(second_->udp_queries(), 2);
}

// A server that answers one family and stays silent for the other: the answer is kept and only
// the missing family goes on to the next server.
TEST_F(ClientTest, AFamilyTheFirstServerLeavesUnansweredGoesToTheSecond) {
  first_->SetModeFor(kTypeAaaa, Mode::kSilent);
  first_->Add("svc.test", Ip("198.18.5.2"));
  Client c = Make({First(), Second()});
  auto pending = std::async(std::launch::async, [&] { return c.Lookup(base::Context(), "svc.test"); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // The server answers in order: once it has read AAAA, the A answer is with the client.
  ASSERT_TRUE(first_->WaitForUdpQueries(2));
  clock_.Advance(2500ms);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector{Ip("198.18.5.1"), Ip("198.18.5.2"), Ip("2001:2::1")}));
  EXPECT_EQ(first_->udp_queries(), 2);
  EXPECT_EQ(second_->udp_queries(), 1) << "only AAAA is asked again";
}

TEST_F(ClientTest, NoServerAnswering) {
  first_->SetMode(Mode::kSilent);
  second_->SetMode(Mode::kSilent);
  Client c = Make({First(), Second()});
  auto pending = std::async(std::launch::async, [&] { return c.Lookup(base::Context(), "svc.test"); });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(2500ms);
  }
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoServer)) << r.error().Text();
  EXPECT_TRUE(base::Is(r.error(), base::ErrNameNotFound));
}

TEST_F(ClientTest, AnswersOfTheFirstServerDecideStrictly) {
  struct Case {
    Mode mode;
    base::Error want;
  };
  for (const Case& k : {Case{Mode::kServerFailure, ErrServerFailure},
                        Case{Mode::kNameError, ErrNoSuchHost}}) {
    first_->SetMode(k.mode);
    Client c = Make({First(), Second()});
    auto r = c.Lookup(base::Context(), "svc.test");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), k.want)) << r.error().Text();
    EXPECT_TRUE(base::Is(r.error(), base::ErrNameNotFound));
  }
  EXPECT_EQ(second_->udp_queries(), 0);

  // A temporary failure of one family fails the lookup even though the other answered.
  first_->SetMode(Mode::kAnswer);
  first_->SetModeFor(kTypeAaaa, Mode::kServerFailure);
  Client c = Make({First()});
  EXPECT_TRUE(c.Lookup(base::Context(), "svc.test", base::Resolver::Want::kV4));
  auto partial = c.Lookup(base::Context(), "svc.test");
  ASSERT_FALSE(partial);
  EXPECT_TRUE(base::Is(partial.error(), ErrServerFailure));

  first_->SetModeFor(kTypeAaaa, Mode::kAnswer);
  auto none = c.Lookup(base::Context(), "nothing.svc.test");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoSuchHost));
}

TEST_F(ClientTest, AForgedAnswerIsIgnored) {
  first_->SetMode(Mode::kForgedFirst);
  Client c = Make({First()});
  auto r = c.Lookup(base::Context(), "svc.test", base::Resolver::Want::kV4);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, std::vector{Ip("198.18.5.1")});
}

TEST_F(ClientTest, CancellationEndsALookupAtOnce) {
  first_->SetMode(Mode::kSilent);
  Client c = Make({First(), Second()});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto pending = std::async(std::launch::async, [&] { return c.Lookup(ctx, "svc.test"); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  EXPECT_EQ(second_->udp_queries(), 0);
}

TEST_F(ClientTest, TheSocketHookSeesEverySocketAndCanRefuseOne) {
  int calls = 0;
  hook_ = [&](int fd) -> base::Error {
    ++calls;
    EXPECT_GE(fd, 0);
    return calls == 1 ? base::Error::New("cannot bind") : base::Error();
  };
  Client c = Make({First(), Second()});
  auto r = c.Lookup(base::Context(), "svc.test");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(calls, 2);  // refused for the first server, then one socket for both queries
  EXPECT_EQ(first_->udp_queries(), 0);
}

// A hook that refuses every socket (nothing to pin to) fails the lookup at once, naming why;
// WithSocketHook adds a hook after the client's own.
TEST_F(ClientTest, AHookThatRefusesEverySocketFailsTheLookupWithItsReason) {
  const base::Error kNoPin = base::Error::New("nothing to pin to");
  std::vector<std::string> seen;
  hook_ = [&](int) -> base::Error {
    seen.push_back("own");
    return {};
  };
  Client c = Make({First(), Second()});
  auto pinned = c.WithSocketHook([&](int) -> base::Error {
    seen.push_back("added");
    return kNoPin;
  });
  ASSERT_TRUE(pinned) << pinned.error().Text();
  auto r = (*pinned)->Lookup(base::Context(), "svc.test", base::Resolver::Want::kV4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoServer)) << r.error().Text();
  EXPECT_TRUE(base::Is(r.error(), kNoPin)) << r.error().Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"own", "added", "own", "added"}));
  EXPECT_EQ(first_->udp_queries() + second_->udp_queries(), 0);

  // The original client keeps its own hook only.
  seen.clear();
  ASSERT_TRUE(c.Lookup(base::Context(), "svc.test", base::Resolver::Want::kV4));
  EXPECT_EQ(seen, (std::vector<std::string>{"own"}));
}

// The system's resolver asks on sockets of its own: it cannot take a hook.
TEST(ResolverTest, TheSystemResolverRefusesASocketHook) {
  auto r = base::DefaultResolver()->WithSocketHook([](int) { return base::Error(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrNoSocketHook));
}

TEST_F(ClientTest, BadNamesAreRefusedWithoutAQuery) {
  Client c = Make({First()});
  for (std::string name : {std::string(), std::string("."), std::string("a..b"),
                           std::string("exa mple.test"), std::string(64, 'a') + ".test",
                           std::string("a\0b", 3)}) {
    auto r = c.Lookup(base::Context(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(base::Is(r.error(), ErrBadName)) << name;
  }
  EXPECT_EQ(first_->udp_queries(), 0);
}

TEST(MessageTest, MalformedResponsesAreRefused) {
  const std::string query = EncodeQuery(0x1234, "a.test", kTypeA);
  std::string ok = query;
  ok[2] = char(0x81);
  ok[3] = char(0x80);
  ok[7] = 1;  // one answer
  ok += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC6\x12\x00\x01", 16);
  auto good = ParseResponse(ok, 0x1234, "a.test", kTypeA);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->addresses, std::vector{Ip("198.18.0.1")});

  auto with = [&](size_t at, std::string_view bytes) {
    std::string m = ok;
    return m.replace(at, bytes.size(), bytes);
  };
  const std::string cases[] = {
      ok.substr(0, 11),                      // short header
      ok.substr(0, ok.size() - 2),           // record cut
      with(0, "\x12\x35"),                   // other id
      with(2, std::string("\x01\x80", 2)),   // not a response
      with(13, "b"),                         // other question
      with(ok.size() - 16, "\xC0\x1C"),      // pointer forwards
      with(ok.size() - 6, std::string("\x00\x05", 2)),  // length beyond the end
  };
  for (const std::string& m : cases) {
    EXPECT_FALSE(ParseResponse(m, 0x1234, "a.test", kTypeA)) << testing::PrintToString(m);
  }
}

std::string Label(std::string_view text) { return char(text.size()) + std::string(text); }
std::string Pointer(size_t to) { return {char(0xC0 | to >> 8), char(to & 0xFF)}; }

// n pointers from offset at on, the first to target and each further one to the one before it.
std::string PointerChain(size_t at, size_t target, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += Pointer(i == 0 ? target : at + 2 * size_t(i - 1));
  }
  return out;
}

TEST(MessageTest, NamesFollowBackwardPointersWithinTheCap) {
  const std::string header(12, '\0');
  const std::string plain = Label("example") + Label("test") + '\0';  // at 12, 14 bytes
  std::string labels127;
  for (int i = 0; i < 127; ++i) labels127 += Label("a");
  std::string text127 = "a";
  for (int i = 1; i < 127; ++i) text127 += ".a";
  struct Case {
    const char* what;
    std::string msg;  // after the header
    size_t at;        // where the name starts
    std::optional<std::string> name;  // nothing: refused
    size_t end;  // where reading goes on
  };
  const Case cases[] = {
      {"plain", plain, 12, "example.test", 26},
      {"root", std::string(1, '\0'), 12, "", 13},
      {"one pointer", plain + Label("www") + Pointer(12), 26, "www.example.test", 32},
      {"bare pointer", plain + Pointer(12), 26, "example.test", 28},
      {"pointer into a name", plain + Label("www") + Pointer(20), 26, "www.test", 32},
      {"pointer to itself", Pointer(12), 12, std::nullopt, 0},
      {"loop through a label", Label("a") + Pointer(12), 12, std::nullopt, 0},
      {"pointer forwards", Pointer(14) + plain, 12, std::nullopt, 0},
      {"pointer loop of two", plain + Pointer(28) + Pointer(26), 28, std::nullopt, 0},
      {"chain at the cap", plain + PointerChain(26, 12, kMaxPointerHops),
       26 + 2 * size_t(kMaxPointerHops - 1), "example.test", 26 + 2 * size_t(kMaxPointerHops)},
      {"chain over the cap", plain + PointerChain(26, 12, kMaxPointerHops + 1),
       26 + 2 * size_t(kMaxPointerHops), std::nullopt, 0},
      {"255 bytes", labels127 + '\0', 12, text127, 12 + 255},
      {"256 bytes", labels127.substr(2) + Label("bb") + '\0', 12, std::nullopt, 0},
      {"256 bytes through a pointer", plain + labels127.substr(12) + Pointer(12), 26, std::nullopt,
       0},
      {"reserved label type", "\x40" + plain, 12, std::nullopt, 0},
      {"cut in a label", Label("example").substr(0, 5), 12, std::nullopt, 0},
      {"cut in a pointer", "\xC0", 12, std::nullopt, 0},
      {"no root label", Label("example"), 12, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const std::string msg = header + c.msg;
    size_t pos = c.at;
    auto name = ReadName(msg, pos);
    if (!c.name) {
      ASSERT_FALSE(name) << c.what << ": " << *name;
      EXPECT_TRUE(base::Is(name.error(), ErrMalformed)) << c.what;
      EXPECT_EQ(pos, c.at) << c.what;
      continue;
    }
    ASSERT_TRUE(name) << c.what;
    EXPECT_EQ(*name, *c.name) << c.what;
    EXPECT_EQ(pos, c.end) << c.what;
  }
}

// A TCP-sized answer for a.test: a record whose data is a chain of pointers ending at the
// question's name, then A records up to 64 KiB whose owner is one more pointer, to the chain's end.
std::string PointerChainAnswer(int chain) {
  std::string m = EncodeQuery(0x1234, "a.test", kTypeA);  // the question's name at 12
  m[2] = char(0x81);
  m[3] = char(0x80);
  const size_t chain_at = m.size() + 12;
  const std::string data = PointerChain(chain_at, 12, chain);
  m += Pointer(12) + std::string("\x00\x10\x00\x01\x00\x00\x00\x3C", 8);  // TXT
  m += char(data.size() >> 8);
  m += char(data.size() & 0xFF);
  m += data;
  const std::string record =
      Pointer(chain_at + data.size() - 2) +
      std::string("\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC6\x12\x00\x01", 14);
  uint16_t count = 1;
  while (m.size() + record.size() <= 65535) {
    m += record;
    ++count;
  }
  m[6] = char(count >> 8);
  m[7] = char(count & 0xFF);
  return m;
}

TEST(MessageTest, AnAnswerOfLongPointerChainsIsRefused) {
  // Within the cap the same shape parses: every owner is a.test.
  const std::string within = PointerChainAnswer(kMaxPointerHops - 1);
  auto ok = ParseResponse(within, 0x1234, "a.test", kTypeA);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->addresses.size(), (within.size() - 24 - 12 - 2 * size_t(kMaxPointerHops - 1)) / 16);

  // The longest chain the 14-bit offsets allow, each owner following it to its start.
  const std::string over = PointerChainAnswer(8000);
  ASSERT_GT(over.size(), 65000u);
  auto refused = ParseResponse(over, 0x1234, "a.test", kTypeA);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrMalformed));
}

}  // namespace
}  // namespace quilo::dnsclient
