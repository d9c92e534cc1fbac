/*
 * Pins what the configuration side accepts, what it refuses and the error texts it gives, all from
 * one sample document. kConfig is parsed to check the fields read, edited as text to make
 * documents the parser must refuse, and parsed then changed in memory to make options Validate
 * must refuse. The Instance tests build from the same options and watch the process-wide count of
 * live instances. Because the tests address inbounds, outbounds, rules and DNS servers by index, a
 * change to the order in kConfig means changing the indexes and error paths below.
 */
#include "proxyengine/config/engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace quilo::config {
namespace {

// A configuration in the builder's format with a detour chain and a Reality outbound.
constexpr std::string_view kConfig = R"({
  "log": {"level": "warn"},
  "dns": {
    "servers": [
      {"type": "local", "tag": "dns-local"},
      {"type": "https", "tag": "dns-remote", "server": "1.1.1.1", "server_port": 443,
       "path": "/dns-query", "detour": "proxy"}
    ],
    "final": "dns-remote",
    "strategy": "ipv4_only"
  },
  "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30",
    "fdfe:dcba:9876::1/126"], "mtu": 9000, "auto_route": true, "stack": "system"}],
  "route": {
    "rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
              {"ip_is_private": true, "outbound": "direct"},
              {"ip_cidr": "198.51.100.4/32", "outbound": "direct"},
              {"domain": "m.example", "outbound": "direct"}],
    "final": "proxy",
    "auto_detect_interface": true,
    "default_domain_resolver": "dns-local"
  },
  "experimental": {"clash_api": {"external_controller": ""}},
  "outbounds": [
    {"type": "shadowsocks", "tag": "proxy", "server": "s.example", "server_port": 8388,
     "method": "2022-blake3-aes-128-gcm", "password": "a2tra2tra2tra2tra2traw==:a2tra2tra2tra2tra2traw==",
     "network": "tcp", "detour": "proxy-shadowtls"},
    {"type": "shadowtls", "tag": "proxy-shadowtls", "server": "s.example", "server_port": 443,
     "version": 3, "password": "p", "tls": {"enabled": true, "server_name": "cover.example"}},
    {"type": "vless", "tag": "reality", "server": "203.0.113.10", "server_port": 443,
     "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "flow": "xtls-rprx-vision",
     "tls": {"enabled": true, "server_name": "www.example.org",
             "utls": {"enabled": true, "fingerprint": "chrome"},
             "reality": {"enabled": true, "public_key": "ERERERERERERERERERERERERERERERERERERERERERE",
                         "short_id": "ab"}}},
    {"type": "vmess", "tag": "vmess", "server": "v.example", "server_port": 443,
     "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "alter_id": 0, "security": "auto",
     "transport": {"type": "http", "path": "/h", "host": ["h.example"]}},
    {"type": "socks", "tag": "socks", "server": "127.0.0.1", "server_port": 1080, "version": "5"},
    {"type": "direct", "tag": "direct"}
  ]
})";

// Gives each caller its own fresh options, so a change made in one case cannot reach the next.
// ASSERT macros need a function returning void, so a failed parse is recorded with EXPECT and
// empty options are returned; callers that index into lists check the sizes first or rely on
// kConfig parsing.
Options parsed() {
  auto options = ParseConfig(Registries::Default(), kConfig);
  EXPECT_TRUE(options) << options.error().Text();
  return options ? *options : Options{};
}

TEST(ParseConfig, ReadsTheBuildersFormat) {
  Options o = parsed();
  // The size checks are ASSERTs because the lines after them index into the list.
  ASSERT_EQ(o.inbounds.size(), 1u);
  const TunInboundOptions* tun = o.inbounds[0].Tun();
  ASSERT_NE(tun, nullptr);
  ASSERT_EQ(tun->address.size(), 2u);
  EXPECT_EQ(tun->address[0].String(), "172.19.0.1/30");  // the host part is kept
  // Prefix() clears the host bits: /126 leaves the last two bits to the host, so ::1 becomes ::0,
  // while address itself keeps them.
  EXPECT_EQ(tun->address[1].Prefix().String(), "fdfe:dcba:9876::/126");
  EXPECT_EQ(tun->mtu, 9000);
  EXPECT_TRUE(tun->auto_route);
  // The document gives no interface_name, and the field stays empty instead of being an error.
  EXPECT_EQ(tun->interface_name, "");

  ASSERT_EQ(o.outbounds.size(), 6u);
  // std::get_if gives null when the variant holds another type, so this checks that "type" chose
  // the right options struct before its fields are read.
  const auto* ss = std::get_if<ShadowsocksOutboundOptions>(&o.outbounds[0].options);
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(ss->detour, "proxy-shadowtls");
  EXPECT_EQ(o.outbounds[2].TLS()->reality->short_id, "ab");
  // A direct outbound has no server to connect to, so the shared accessor answers null where the
  // other types have one.
  EXPECT_EQ(o.outbounds[5].Server(), nullptr);
  const auto* vmess = std::get_if<VMessOutboundOptions>(&o.outbounds[3].options);
  ASSERT_NE(vmess, nullptr);
  EXPECT_EQ(vmess->transport->host, std::vector<std::string>{"h.example"});

  ASSERT_EQ(o.route.rules.size(), 5u);
  EXPECT_EQ(o.route.rules[1].protocol, std::vector<std::string>{"dns"});
  // The document writes ip_cidr, domain and protocol as single texts here, and each is expected as
  // a list of one.
  EXPECT_EQ(o.route.rules[3].ip_cidr[0].String(), "198.51.100.4/32");
  EXPECT_EQ(o.route.rules[4].domain, std::vector<std::string>{"m.example"});
  EXPECT_EQ(o.dns.servers[1].detour, "proxy");
  // The section's presence is kept apart from its content: an empty external_controller still
  // leaves clash_api set.
  ASSERT_TRUE(o.experimental.clash_api);
  EXPECT_EQ(o.experimental.clash_api->external_controller, "");
  // The sample must be valid as it stands, or a refusal in Verdicts could come from the sample and
  // not from the case's change.
  EXPECT_TRUE(Validate(o).ok()) << Validate(o).Text();
}

// Each case damages the sample in one place and expects ErrDecode with the path of the damaged
// part. The empty text, the array and the doubled document cover input that is not one JSON
// object.
TEST(ParseConfig, RefusesWhatIsNotTheFormat) {
  // Replaces the first occurrence only, so from must be long enough to hit the intended spot. A
  // text that is not found is reported here, since replace at npos would throw.
  auto with = [](std::string_view from, std::string_view to) {
    std::string text(kConfig);
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    std::string text, error;
  };
  // An expected text ending in ": " pins only the path and leaves the detail free; the others pin
  // the wording too. The numbers sit just outside what fits: 65536 is one past the largest port,
  // 9000.5 is no whole number and /33 is one bit more than an IPv4 address has. Turning the direct
  // outbound's type into a second "tag" makes a duplicate key, which is refused for the document
  // before any outbound is looked at.
  const Case cases[] = {
      {"", "decode config: document: "},
      {"[]", "decode config: document: not an object"},
      {std::string(kConfig) + "{}", "decode config: document: "},
      {with(R"("log": {"level": "warn"})", R"("log": {"level": "warn"}, "Log": {})"),
       "decode config: document: "},  // keys equal under case folding
      {with(R"("route": {)", R"("endpoints": [], "route": {)"),
       "decode config: document: unknown key \"endpoints\""},
      {with(R"("type": "tun")", R"("type": "mixed")"),
       "decode config: inbounds[0]: unknown inbound type \"mixed\""},
      {with(R"("type": "local")", R"("type": "udp")"),
       "decode config: dns.servers[0]: unknown DNS server type \"udp\""},
      {with(R"({"type": "direct", "tag": "direct"})", R"({"tag": "direct"})"),
       "decode config: outbounds[5]: missing type"},
      {with(R"("type": "direct")", R"("tag": "direct")"), "decode config: document: "},
      {with(R"("version": "5")", R"("version": 5)"), "decode config: outbounds[4]: "},
      {with(R"("server_port": 1080)", R"("server_port": 65536)"), "decode config: outbounds[4]: "},
      {with(R"("server_port": 1080)", R"("server_port": 1080, "udp_over_tcp": true)"),
       "decode config: outbounds[4]: "},
      {with(R"("mtu": 9000)", R"("mtu": 9000.5)"), "decode config: inbounds[0]: "},
      {with(R"("172.19.0.1/30")", R"("172.19.0.1")"), "decode config: inbounds[0]: "},
      {with(R"("ip_cidr": "198.51.100.4/32")", R"("ip_cidr": ["198.51.100.4/33"])"),
       "decode config: route: "},
      {with(R"("final": "dns-remote")", R"("final": 1)"), "decode config: dns.final: not a text"},
      {with(R"("tag": "dns-local")", R"("tag": 7)"),
       "decode config: dns.servers[0]: tag is not a text"},
  };
  for (const Case& c : cases) {
    // Names the document in every failure of this round, since the checks below do not say which
    // case they belong to.
    SCOPED_TRACE(c.text);
    auto o = ParseConfig(Registries::Default(), c.text);
    // Stops here on an accepted document, because error() below is only meaningful after a
    // failure.
    ASSERT_FALSE(o);
    EXPECT_TRUE(base::Is(o.error(), ErrDecode)) << o.error().Text();
    EXPECT_TRUE(o.error().Text().starts_with(c.error)) << o.error().Text();
  }
  // A type is only known through the registries the parser is given.
  Registries empty;
  // Every type in the document is unknown to an empty registry, so the expected text also pins
  // that the DNS servers are refused before the inbounds and outbounds.
  auto o = ParseConfig(empty, kConfig);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "decode config: dns.servers[0]: unknown DNS server type \"local\"");
}

// Each case takes valid options, makes one change and expects one exact error. Validate names only
// its first problem, so the order of its checks matters where a change breaks several things.
TEST(Validate, Verdicts) {
  struct Case {
    std::string what;
    // A std::function, because some changes capture the accessors below and others capture
    // nothing.
    std::function<void(Options&)> change;
    std::string error;  // the text after "invalid config: "
  };
  // The reference return type matters: without it the lambda would return a copy and the change
  // would be lost. std::get throws if outbound 0 is no longer shadowsocks.
  auto ss = [](Options& o) -> ShadowsocksOutboundOptions& {
    return std::get<ShadowsocksOutboundOptions>(o.outbounds[0].options);
  };
  auto vless = [](Options& o) -> VLESSOutboundOptions& {
    return std::get<VLESSOutboundOptions>(o.outbounds[2].options);
  };
  auto tun = [](Options& o) -> TunInboundOptions& { return *o.inbounds[0].Tun(); };
  // Some changes break more than one rule, and the expected text fixes which is reported. Clearing
  // the outbounds also leaves route.final dangling, yet "no outbound" comes first; renaming the
  // second DNS server leaves dns.final dangling, yet the duplicate tag comes first. A duplicate is
  // reported at the later entry: outbound 4 renamed to "proxy" clashes with outbound 0. For key
  // lengths, each half of the sample password is 24 base64 characters with two '=', so 16 bytes:
  // right for the 128-bit cipher, too short for the 256-bit one, while "a2tr" is only 3 bytes.
  const Case cases[] = {
      {"log level", [](Options& o) { o.log.level = "loud"; }, "log.level: is not a known level"},
      {"no outbound", [](Options& o) { o.outbounds.clear(); }, "outbounds: no outbound"},
      {"duplicate tag", [](Options& o) { o.outbounds[4].tag = "proxy"; },
       "outbounds[4]: duplicate tag"},
      {"empty tag", [](Options& o) { o.outbounds[4].tag = ""; }, "outbounds[4]: tag is missing"},
      {"port 0", [&](Options& o) { ss(o).server_port = 0; },
       "outbounds[0]: server_port is missing or 0"},
      {"server with a slash", [&](Options& o) { ss(o).server = "a/b"; },
       "outbounds[0]: server is missing or not a host"},
      {"dangling detour", [&](Options& o) { ss(o).detour = "nowhere"; },
       "outbounds[0]: detour names no outbound"},
      {"detour cycle",
       [&](Options& o) {
         // The sample already sends "proxy" through "proxy-shadowtls"; this closes the loop. Both
         // outbounds are on it, and the error is expected at the first, index 0.
         std::get<ShadowTLSOutboundOptions>(o.outbounds[1].options).detour = "proxy";
       },
       "outbounds[0]: detour leads back to itself"},
      {"ss method", [&](Options& o) { ss(o).method = "rc4-md5"; },
       "outbounds[0]: shadowsocks method is not supported"},
      {"ss 2022 key length", [&](Options& o) { ss(o).password = "a2tr:a2tr"; },
       "outbounds[0]: password is not base64 keys of the cipher's length"},
      {"ss 2022 256-bit key", [&](Options& o) { ss(o).method = "2022-blake3-aes-256-gcm"; },
       "outbounds[0]: password is not base64 keys of the cipher's length"},
      {"shadowtls version",
       [](Options& o) { std::get<ShadowTLSOutboundOptions>(o.outbounds[1].options).version = 4; },
       "outbounds[1]: shadowtls version must be 1 to 3"},
      {"shadowtls without tls",
       [](Options& o) { std::get<ShadowTLSOutboundOptions>(o.outbounds[1].options).tls.reset(); },
       "outbounds[1]: this type needs tls enabled"},
      {"uuid", [&](Options& o) { vless(o).uuid = "x"; }, "outbounds[2]: uuid is not a UUID"},
      {"flow", [&](Options& o) { vless(o).flow = "xtls-rprx-direct"; },
       "outbounds[2]: flow is not supported"},
      {"flow with a transport", [&](Options& o) { vless(o).transport = TransportOptions{"ws"}; },
       "outbounds[2]: flow needs plain TCP (no transport)"},
      {"reality key", [&](Options& o) { vless(o).tls->reality->public_key += "A"; },
       "outbounds[2].tls: reality public_key is not a 32-byte unpadded URL-safe base64 key"},
      {"reality short id", [&](Options& o) { vless(o).tls->reality->short_id = "abc"; },
       "outbounds[2].tls: reality short_id is not hex of at most 8 bytes"},
      {"reality without utls", [&](Options& o) { vless(o).tls->utls.reset(); },
       "outbounds[2].tls: reality needs utls enabled"},
      {"fingerprint", [&](Options& o) { vless(o).tls->utls->fingerprint = "netscape"; },
       "outbounds[2].tls: utls fingerprint is not known"},
      {"vmess security",
       [](Options& o) { std::get<VMessOutboundOptions>(o.outbounds[3].options).security = "rc4"; },
       "outbounds[3]: security is not supported"},
      {"transport type",
       [](Options& o) {
         // Only the type changes; path and host stay as the sample has them.
         std::get<VMessOutboundOptions>(o.outbounds[3].options).transport->type = "quic";
       },
       "outbounds[3].transport: transport type is not known"},
      {"header injection",
       [](Options& o) {
         auto& t = *std::get<VMessOutboundOptions>(o.outbounds[3].options).transport;
         // The CR and LF inside the value would end the Host line and begin a second header,
         // "X-Evil: 1".
         t = TransportOptions{"ws", "/", {{"Host", "a\r\nX-Evil: 1"}}};
       },
       "outbounds[3].transport: header value holds a line break or NUL"},
      {"grpc service name with a line break",
       [](Options& o) {
         auto& t = *std::get<VMessOutboundOptions>(o.outbounds[3].options).transport;
         // Replaces the whole transport, so the sample's HTTP path and host are gone and
         // service_name is the only setting left to refuse.
         t = TransportOptions{"grpc"};
         t.service_name = "Tun\r\nX-Evil: 1";
       },
       "outbounds[3].transport: service_name holds a line break or NUL"},
      {"grpc service name with a NUL",
       [](Options& o) {
         auto& t = *std::get<VMessOutboundOptions>(o.outbounds[3].options).transport;
         t = TransportOptions{"grpc"};
         // The length is given because a plain C string would end at the NUL: 5 keeps T, u, n, NUL
         // and x, while without it the name would be just "Tun" and the case would test nothing.
         t.service_name = std::string("Tun\0x", 5);
       },
       "outbounds[3].transport: service_name holds a line break or NUL"},
      {"socks version",
       [](Options& o) { std::get<SocksOutboundOptions>(o.outbounds[4].options).version = "4"; },
       "outbounds[4]: socks version must be 5"},
      {"route final", [](Options& o) { o.route.final = "nowhere"; },
       "route.final: names no outbound"},
      {"rule outbound", [](Options& o) { o.route.rules[2].outbound = "nowhere"; },
       "route.rules[2]: outbound names no outbound"},
      {"rule without outbound", [](Options& o) { o.route.rules[2].outbound = ""; },
       "route.rules[2]: a route rule needs an outbound"},
      {"rule action", [](Options& o) { o.route.rules[0].action = "reject"; },
       "route.rules[0]: action is not supported"},
      {"sniff with outbound", [](Options& o) { o.route.rules[0].outbound = "direct"; },
       "route.rules[0]: only a route rule names an outbound"},
      {"domain", [](Options& o) { o.route.rules[4].domain = {"a b"}; },
       "route.rules[4]: domain entry is not a host name"},
      {"resolver", [](Options& o) { o.route.default_domain_resolver = "x"; },
       "route.default_domain_resolver: names no DNS server"},
      {"dns final", [](Options& o) { o.dns.final = "x"; }, "dns.final: names no DNS server"},
      {"dns strategy", [](Options& o) { o.dns.strategy = "ipv5_only"; },
       "dns.strategy: is not a known strategy"},
      {"dns detour", [](Options& o) { o.dns.servers[1].detour = "x"; },
       "dns.servers[1]: detour names no outbound"},
      {"dns path", [](Options& o) { o.dns.servers[1].path = "dns-query"; },
       "dns.servers[1]: path must begin with '/'"},
      {"dns duplicate tag", [](Options& o) { o.dns.servers[1].tag = "dns-local"; },
       "dns.servers[1]: duplicate tag"},
      {"tun mtu", [&](Options& o) { tun(o).mtu = 1000; }, "inbounds[0]: mtu is out of range"},
      {"tun mtu high", [&](Options& o) { tun(o).mtu = 65536; }, "inbounds[0]: mtu is out of range"},
      {"tun stack", [&](Options& o) { tun(o).stack = "gvisor"; },
       "inbounds[0]: stack is not available in this engine (use \"system\")"},
      {"tun name", [&](Options& o) { tun(o).interface_name = "a/b"; },
       "inbounds[0]: interface_name is not a valid interface name"},
      {"tun name length", [&](Options& o) { tun(o).interface_name = std::string(16, 't'); },
       "inbounds[0]: interface_name is not a valid interface name"},
      {"tun address", [&](Options& o) { tun(o).address.clear(); },
       "inbounds[0]: address is missing"},
      {"controller",
       [](Options& o) { o.experimental.clash_api = ClashAPIOptions{"127.0.0.1:9090"}; },
       "experimental.clash_api.external_controller: a control listener is not available in this "
       "engine"},
  };
  for (const Case& c : cases) {
    // Parsed anew for each case, so changes do not add up.
    Options o = parsed();
    c.change(o);
    base::Error err = Validate(o);
    ASSERT_FALSE(err.ok()) << c.what;
    EXPECT_TRUE(base::Is(err, ErrInvalid)) << c.what;
    // Compares the whole text, path included, so rewording an error in Validate means updating its
    // case here.
    EXPECT_EQ(err.Text(), "invalid config: " + c.error) << c.what;
  }

  // Values the format allows stay accepted.
  Options o = parsed();
  // Accepted here while 1000 is refused above, so the lower limit lies between them; 1280 is also
  // the smallest MTU IPv6 allows.
  tun(o).mtu = 1280;
  // 12 characters pass and 16 fail above; Linux interface names hold at most 15 characters and a
  // NUL.
  tun(o).interface_name = "tw0123456789";
  tun(o).stack = "";
  o.log.level = "";
  // An empty name means no reference, unlike "x" or "nowhere" above, which name something that
  // does not exist.
  o.dns.final = "";
  o.route.final = "";
  // Empty is allowed, while "abc" above is refused: three hex digits do not make whole bytes.
  vless(o).tls->reality->short_id = "";
  EXPECT_TRUE(Validate(o).ok()) << Validate(o).Text();
}

TEST(Instance, BuildsWithoutStartingAndClosesOnce) {
  // The count covers the whole process, so this also fails if an earlier test left an instance
  // alive. It is an ASSERT because the counts below start from zero.
  ASSERT_EQ(LiveInstances(), 0u);
  auto options = parsed();
  options.inbounds[0].Tun()->interface_name = "tw0a1b2c3d4e";
  // Passed as an lvalue, so New receives a copy and the test's own options stay usable.
  auto instance = Instance::New(base::Context::Background(), options);
  ASSERT_TRUE(instance) << instance.error().Text();
  EXPECT_EQ(LiveInstances(), 1u);
  EXPECT_EQ((*instance)->options().inbounds[0].Tun()->interface_name, "tw0a1b2c3d4e");

  // Every caller, concurrent or later, gets the one result.
  std::vector<std::thread> closers;
  // Sized before any thread starts and never resized after, so each closer writes its own element
  // and no lock is needed.
  std::vector<base::Error> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    // i is captured by value: the loop goes on changing it while the threads run, and a reference
    // would send results to the wrong slot.
    closers.emplace_back([&, i] { results[i] = (*instance)->CloseAndWait(); });
  }
  // All threads are joined before the results are read; the join also makes their writes visible
  // here.
  for (auto& t : closers) t.join();
  // A caller that returned without waiting for the close would show ErrCleanupIncomplete here.
  for (const auto& r : results) EXPECT_TRUE(r.ok());
  // Closing alone does not lower the count; it covers instances not yet destroyed, so the
  // unique_ptr inside the result is reset before the check.
  instance->reset();
  EXPECT_EQ(LiveInstances(), 0u);
}

// Covers two ways New can refuse, bad options and a context that has already ended, and checks
// once at the end that neither left an instance counted.
TEST(Instance, RefusalsLeaveNothing) {
  Options bad = parsed();
  bad.route.final = "nowhere";
  auto refused = Instance::New(base::Context::Background(), bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalid));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before New is called, so the outcome does not depend on timing.
  cancel();
  // These options are valid, so the ended context is the only reason left to refuse, and the error
  // must be ErrCanceled.
  auto ended = Instance::New(ctx, parsed());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled));
  EXPECT_EQ(LiveInstances(), 0u);
}

}  // namespace
}  // namespace quilo::config
