/*
 * Checks how FromOptions turns option texts into the enums and settings the data path runs, and
 * how an Instance that was not started settles its close. Conversion tests start from options(),
 * whose direct outbound sits at index 0, so an outbound under test is appended and read back at
 * index 1. They show two kinds of refusal: an outbound that cannot run still leaves a usable
 * config, while a bad TUN stack, rule action, DNS server type or second TUN fails the whole
 * conversion. The close tests take their instances from newInstance.
 */
#include "proxyengine/datapath/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

namespace quilo::datapath {
namespace {

// Options with one TUN inbound, both kinds of DNS server and one rule of each action.
config::Options options() {
  config::Options o;
  config::Inbound tun;
  tun.type = "tun";
  tun.tag = "tun-in";
  tun.options = config::TunInboundOptions{.interface_name = "tw0123456789"};
  o.inbounds.push_back(tun);
  // Neither server sets a port or path, so the https one shows the defaults that FromOptions fills
  // in.
  o.dns.servers = {{.type = "local", .tag = "dns-local"},
                   {.type = "https", .tag = "dns-remote", .server = "1.1.1.1"}};
  // The third rule leaves its action empty and the fourth spells out "route"; both must come out
  // as kRoute.
  o.route.rules = {{.action = "sniff"},
                   {.action = "hijack-dns", .protocol = {"dns"}},
                   {.action = "", .outbound = "direct"},
                   {.action = "route", .outbound = "direct"}};
  config::Outbound direct;
  direct.type = "direct";
  direct.tag = "direct";
  // Tests that append an outbound rely on this one being first: theirs is then outbounds[1].
  o.outbounds.push_back(direct);
  return o;
}

// The option texts become enum values here, so code that takes a RunConfig can switch on them
// without comparing strings again. The size checks are ASSERTs because the indexed reads after
// them would run past a shorter vector.
TEST(FromOptions, DecidesTheClosedSetsOnce) {
  base::Result<RunConfig> c = FromOptions(options());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(c->tun);
  EXPECT_EQ(c->tun->stack, config::TunStack::kSystem);  // "" is the system stack
  ASSERT_EQ(c->dns_servers.size(), 2u);
  EXPECT_EQ(c->dns_servers[0].type, config::DNSServerType::kLocal);
  EXPECT_EQ(c->dns_servers[1].type, config::DNSServerType::kHTTPS);
  // The options gave no port: 443 and the path below are defaults for an https server.
  EXPECT_EQ(c->dns_servers[1].port, 443);
  EXPECT_EQ(c->dns_servers[1].path, "/dns-query");
  ASSERT_EQ(c->rules.size(), 4u);
  EXPECT_EQ(c->rules[0].action, config::RuleAction::kSniff);
  EXPECT_EQ(c->rules[1].action, config::RuleAction::kHijackDns);
  EXPECT_EQ(c->rules[2].action, config::RuleAction::kRoute);  // no action routes
  EXPECT_EQ(c->rules[3].action, config::RuleAction::kRoute);
}

// A VLESS outbound with Reality runs on the Reality client: its key and short id arrive raw.
TEST(FromOptions, RealityReachesTheVlessOutbound) {
  auto reality_outbound = [](std::string key, std::string short_id) {
    config::Outbound v;
    v.type = "vless";
    v.tag = "proxy";
    config::VLESSOutboundOptions vo;
    vo.server = "198.18.0.2";
    vo.server_port = 443;
    vo.uuid = "7f3c1e52-9a4b-4c1d-8e2f-0a1b2c3d4e5f";
    vo.tls = config::TLSOptions{.enabled = true, .server_name = "www.example.test"};
    vo.tls->utls = config::UTLSOptions{true, "chrome"};
    vo.tls->reality = config::RealityOptions{true, std::move(key), std::move(short_id)};
    v.options = vo;
    return v;
  };
  config::Options o = options();
  // The key text of 43 characters must come back as 32 raw bytes, and the short id's four hex
  // digits as the two bytes 0x0a and 0xff. Its mixed case shows that both cases of hex digit are
  // accepted.
  o.outbounds.push_back(reality_outbound(std::string(43, 'A'), "0aFF"));
  base::Result<RunConfig> c = FromOptions(o);
  ASSERT_TRUE(c) << c.error().Text();
  // get_if returns null when the variant holds another alternative, so this also proves that the
  // outbound was not turned into UnsupportedSettings.
  const auto* v = std::get_if<VlessSettings>(&c->outbounds[1].settings);
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->tls.reality);
  // Built from a count because a string literal compared as a C string would end at its first zero
  // byte.
  EXPECT_EQ(v->tls.reality->public_key, std::string(32, '\0'));
  EXPECT_EQ(v->tls.reality->short_id, "\x0a\xff");
  EXPECT_EQ(v->tls.reality->fingerprint, "chrome");

  // A key that does not decode (options that skipped validation) leaves the outbound unrun.
  o.outbounds[1] = reality_outbound("not a key", "");
  // Replaces the outbound in place, so the index stays 1. The conversion itself still succeeds;
  // the refusal shows in this one entry.
  c = FromOptions(o);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(std::holds_alternative<UnsupportedSettings>(c->outbounds[1].settings));
}

// A fingerprint outside Reality reaches the outbound's TLS settings (an empty one as chrome);
// an unknown one (options that skipped validation) leaves the outbound unrun.
TEST(FromOptions, AFingerprintReachesTheTlsSettings) {
  auto trojan = [](std::optional<config::UTLSOptions> utls) {
    config::Outbound t;
    t.type = "trojan";
    t.tag = "proxy";
    config::TrojanOutboundOptions to;
    to.server = "198.18.0.2";
    to.server_port = 443;
    to.password = "secret";
    to.tls = config::TLSOptions{.enabled = true, .server_name = "www.example.test"};
    to.tls->utls = std::move(utls);
    t.options = to;
    return t;
  };
  struct Case {
    std::optional<config::UTLSOptions> utls;
    // An empty string is a real expectation, an outbound that runs without a named fingerprint, so
    // refusal needs the separate null value.
    const char* want;  // nullptr: unrun
  };
  // The enabled flag decides before the name does: {true, ""} gives "chrome", but {false,
  // "firefox"} gives "", the same as having no uTLS options.
  const Case cases[] = {
      {config::UTLSOptions{true, "firefox"}, "firefox"}, {config::UTLSOptions{true, ""}, "chrome"},
      {config::UTLSOptions{false, "firefox"}, ""},       {std::nullopt, ""},
      {config::UTLSOptions{true, "netscape"}, nullptr},
  };
  for (const Case& k : cases) {
    config::Options o = options();
    o.outbounds.push_back(trojan(k.utls));
    base::Result<RunConfig> c = FromOptions(o);
    ASSERT_TRUE(c) << c.error().Text();
    const auto* t = std::get_if<TrojanSettings>(&c->outbounds[1].settings);
    if (k.want == nullptr) {
      EXPECT_EQ(t, nullptr);
      continue;
    }
    // The null case has already left the loop, so k.want can be streamed and compared as a string
    // here.
    ASSERT_NE(t, nullptr) << k.want;
    EXPECT_EQ(t->tls.fingerprint, k.want);
  }
}

// Naive maps its credentials, headers, concurrency (at least 1, at most a bound) and QUIC;
// without TLS it refuses to start.
TEST(FromOptions, NaiveReachesItsSettings) {
  auto naive = [](int64_t concurrency, bool quic, bool tls) {
    config::Outbound n;
    n.type = "naive";
    n.tag = "proxy";
    config::NaiveOutboundOptions no;
    no.server = "198.18.0.2";
    no.server_port = 443;
    no.username = "u";
    no.password = "p";
    no.insecure_concurrency = concurrency;
    no.quic = quic;
    no.extra_headers = {{"X-A", "1"}};
    if (tls) no.tls = config::TLSOptions{.enabled = true, .server_name = "n.example.test"};
    n.options = no;
    return n;
  };
  struct Case {
    int64_t concurrency;
    bool quic, tls;
    // Zero is free to mean refusal because a running outbound has a concurrency of at least 1.
    int want;  // 0: refused
  };
  // The count is clamped, not rejected: 0 becomes 1, 1000 becomes 32, and 4 passes unchanged. The
  // last case has a valid count but no TLS, which is what gets it refused.
  const Case cases[] = {{0, false, true, 1},
                        {4, false, true, 4},
                        {1000, false, true, 32},
                        {2, true, true, 2},
                        {2, false, false, 0}};
  for (const Case& k : cases) {
    config::Options o = options();
    o.outbounds.push_back(naive(k.concurrency, k.quic, k.tls));
    base::Result<RunConfig> c = FromOptions(o);
    // Holds for the refused case too, since a Naive outbound without TLS does not fail the
    // conversion.
    ASSERT_TRUE(c) << c.error().Text();
    const auto* n = std::get_if<NaiveSettings>(&c->outbounds[1].settings);
    if (k.want == 0) {
      EXPECT_EQ(n, nullptr) << k.concurrency;
      continue;
    }
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->concurrency, k.want);
    EXPECT_EQ(n->username, "u");
    EXPECT_EQ(n->password.Reveal(), "p");
    EXPECT_EQ(n->extra_headers.at("X-A"), "1");
    EXPECT_TRUE(n->tls.enabled);
    EXPECT_EQ(n->quic, k.quic);
  }
}

// Congestion control and UDP relay mode are matched against fixed sets of texts, with empty ones
// falling back to cubic and native. TLS is required, and a refusal must appear as
// UnsupportedSettings in an otherwise good config.
TEST(FromOptions, TuicReachesItsSettings) {
  struct Case {
    const char* congestion;
    const char* relay;
    bool tls;
    std::optional<TuicCongestion> want_congestion;  // nothing: refused
    TuicUdpRelay want_relay;
  };
  // Each refused case has a single cause: no TLS beside two valid texts, then an unknown
  // congestion control, then an unknown relay mode. Their want_relay is a filler that is not
  // compared.
  const Case cases[] = {
      {"", "", true, TuicCongestion::kCubic, TuicUdpRelay::kNative},
      {"bbr", "quic", true, TuicCongestion::kBbr, TuicUdpRelay::kQuic},
      {"new_reno", "native", true, TuicCongestion::kNewReno, TuicUdpRelay::kNative},
      {"cubic", "native", false, std::nullopt, {}},
      {"vegas", "", true, std::nullopt, {}},
      {"", "socks", true, std::nullopt, {}},
  };
  for (const Case& k : cases) {
    // Labels failures with the two texts, for example "bbr/quic"; the case with both empty shows
    // as "/".
    SCOPED_TRACE(std::string(k.congestion) + "/" + k.relay);
    config::Options o = options();
    config::Outbound t;
    t.type = "tuic";
    t.tag = "proxy";
    config::TUICOutboundOptions to;
    to.server = "198.18.0.2";
    to.server_port = 443;
    to.uuid = "5d1e7c3a-2b4f-4a6e-9c8d-1f2e3a4b5c6d";
    to.password = "p";
    to.congestion_control = k.congestion;
    to.udp_relay_mode = k.relay;
    if (k.tls) to.tls = config::TLSOptions{.enabled = true, .server_name = "t.example.test"};
    t.options = to;
    o.outbounds.push_back(t);
    base::Result<RunConfig> c = FromOptions(o);
    ASSERT_TRUE(c) << c.error().Text();
    const auto* s = std::get_if<TuicSettings>(&c->outbounds[1].settings);
    if (!k.want_congestion) {
      EXPECT_EQ(s, nullptr);
      EXPECT_TRUE(std::holds_alternative<UnsupportedSettings>(c->outbounds[1].settings));
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->congestion, *k.want_congestion);
    EXPECT_EQ(s->udp_relay, k.want_relay);
    // The options hold a copy of to, so its uuid is still there to compare with.
    EXPECT_EQ(s->uuid, to.uuid);
    EXPECT_EQ(s->password.Reveal(), "p");
    EXPECT_EQ(s->tls.server_name, "t.example.test");
  }
}

// Options that skipped validation may still hold texts this engine does not run.
TEST(FromOptions, RefusesTextsOutsideTheSets) {
  struct Case {
    const char* what;
    std::function<void(config::Options&)> change;
    const char* text;
  };
  // Each change spoils one field of otherwise valid options, so the expected text can come from
  // that field alone. These settings belong to the engine as a whole, not to one outbound, hence
  // the failed result where a bad outbound would give UnsupportedSettings.
  const Case cases[] = {
      {"tun stack", [](config::Options& o) { o.inbounds[0].Tun()->stack = "gvisor"; },
       "tun stack \"gvisor\": not supported by this engine"},
      {"rule action", [](config::Options& o) { o.route.rules[0].action = "reject"; },
       "rule action \"reject\": not supported by this engine"},
      {"dns server type", [](config::Options& o) { o.dns.servers[0].type = "udp"; },
       "dns server type \"udp\": not supported by this engine"},
      {"second tun", [](config::Options& o) { o.inbounds.push_back(o.inbounds[0]); },
       "a second tun inbound: engine configuration not runnable"},
  };
  for (const Case& k : cases) {
    // Fresh options for each case, so that one change does not carry over into the next.
    config::Options o = options();
    k.change(o);
    base::Result<RunConfig> c = FromOptions(o);
    ASSERT_FALSE(c) << k.what;
    EXPECT_EQ(c.error().Text(), k.text) << k.what;
  }
}

// Built and never started: closing it needs no privileges.
std::unique_ptr<Instance> newInstance() {
  // There is no TUN inbound here, just a direct outbound.
  config::Options o;
  config::Outbound direct;
  direct.type = "direct";
  direct.tag = "direct";
  o.outbounds.push_back(direct);
  auto instance = Instance::New(base::Context::Background(), std::move(o));
  // EXPECT and not ASSERT, because a fatal assertion returns void and cannot be used in a function
  // with a result. Callers therefore check the pointer themselves.
  EXPECT_TRUE(instance) << instance.error().Text();
  return instance ? std::move(*instance) : nullptr;
}

// Whoever claims the close performs it; a Close after the claim answers at once instead of
// waiting, and only CloseAndWait reports the outcome.
TEST(InstanceClose, ClaimedOnceAndAnsweredAtOnceAfterwards) {
  {
    auto instance = newInstance();
    ASSERT_TRUE(instance);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means the close
    // succeeded.
    EXPECT_FALSE(instance->CloseAndWait());
    EXPECT_EQ(instance->Close(), ErrAlreadyClosed);
    // A closed instance cannot be started afterwards, even though it had not been started before.
    EXPECT_EQ(instance->Start(), config::ErrClosed);
  }
  {
    auto instance = newInstance();
    ASSERT_TRUE(instance);
    // The reverse order: Close takes the claim this time, and the later CloseAndWait must still be
    // able to report its result.
    EXPECT_FALSE(instance->Close());
    EXPECT_EQ(instance->Close(), ErrAlreadyClosed);
    EXPECT_FALSE(instance->CloseAndWait());  // the claimed close's result
  }
}

// Races eight calls to Close on one instance. One thread must win the claim and the other seven
// must get ErrAlreadyClosed, whichever order they run in.
TEST(InstanceClose, ConcurrentClosesClaimOnce) {
  auto instance = newInstance();
  ASSERT_TRUE(instance);
  constexpr int kThreads = 8;
  // Holds the threads back until the last one has arrived, so that the calls overlap instead of
  // following thread creation.
  std::latch start(kThreads);
  std::atomic<int> performed{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      base::Error err = instance->Close();
      // A refused thread may get here while the winner is still closing, so this answer does not
      // mean that the close is finished.
      if (err == ErrAlreadyClosed) {
        refused.fetch_add(1);
      } else {
        EXPECT_FALSE(err) << err.Text();
        performed.fetch_add(1);
      }
    });
  }
  // The joins come before the counters are read, and they keep the locals captured by reference
  // alive for as long as the threads use them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(performed.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_FALSE(instance->CloseAndWait());
}

}  // namespace
}  // namespace quilo::datapath
