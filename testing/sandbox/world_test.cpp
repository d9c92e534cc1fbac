// The world beside the sandbox, seen from inside the sandbox (this test process entered it, see
// sandbox_test.cpp): its hosts answer by name through the world's resolver and with the
// sandbox-only trust, the capture on its side counts what reaches them, and it leaves nothing
// behind.
#include "testing/sandbox/world.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "base/ssl_socket.h"
#include "core/account/origins.h"
#include "core/http/http.h"
#include "core/update/trust.h"
#include "platform/dnsclient/client.h"
#include "platform/socket/socket.h"
#include "service/link/link.h"
#include "testing/netns/sockets.h"

namespace quilo::sandbox {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string hostOf(const std::string& origin) {
  return origin.substr(std::string("https://").size());
}

class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the world needs root";
    ASSERT_TRUE(InsideSandbox()) << "the sandbox was not entered";
    base::Result<std::unique_ptr<World>> w = World::Start(nullptr);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    world_ = std::move(*w);
    // The service's own lookups: our DNS client, sent to the world's resolver.
    resolver_ = std::make_shared<dnsclient::Client>(
        dnsclient::Options{.servers = {{*base::IpAddress::Parse(kResolverV4), 53}}});
    // The system's roots (no roots given): inside the sandbox, the world's CA alone.
    transport_ = http::Transport::Make({.resolver = resolver_});
  }

  void TearDown() override {
    if (world_) {
      EXPECT_FALSE(world_->Stop());
    }
  }

 public:
  // The cases of a table reach the world as the test does.
  base::Result<http::Response> get(const std::string& url) {
    return transport_->RoundTrip(ctx_, {.method = "GET", .url = url}, 30s);
  }

  std::shared_ptr<Capture> capture(std::vector<Permit> permits) {
    base::Result<std::shared_ptr<Capture>> c = world_->StartCapture(std::move(permits));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c.value_or(nullptr);
  }

  std::vector<Permit> allPermits() const {
    std::vector<Permit> p = world_->ControlAndResolverPermits();
    for (const Permit& c : world_->CandidatePermits()) p.push_back(c);
    return p;
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<World> world_;
  std::shared_ptr<dnsclient::Client> resolver_;
  std::shared_ptr<http::Transport> transport_;
};

// A DNS query over TCP (length first) for name's A record.
std::string tcpDnsQuery(const std::string& name) {
  std::string q = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  size_t start = 0;
  while (start <= name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return std::string(1, static_cast<char>(q.size() >> 8)) + static_cast<char>(q.size() & 0xff) + q;
}

// A TLS handshake with host that verifies its certificate against the system's roots; then, when
// trojan_password is given, a trojan request through it to the world's resolver on TCP 53 with
// query. The verification error when the handshake fails; otherwise what came back.
std::string handshake(const base::IpAddress& address, uint16_t port, const std::string& host,
                      const std::string& trojan_password = "", const std::string& query = "",
                      std::string* answer = nullptr) {
  base::Result<socket::Conn> conn = socket::DialTcp(base::Context::Background(), address, port);
  if (!conn) return "dial: " + conn.error().Text();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_default_verify_paths(ctx.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  SSL_set1_host(ssl.get(), host.c_str());
  if (!base::SslSetSocket(ssl.get(), conn->handle())) return "ssl";
  if (SSL_connect(ssl.get()) != 1) {
    return std::string("handshake: ") +
           X509_verify_cert_error_string(SSL_get_verify_result(ssl.get()));
  }
  if (!trojan_password.empty()) {
    // hex(SHA-224(password)) CRLF, CONNECT to an IPv4 address and port, CRLF, then the payload.
    unsigned char digest[SHA224_DIGEST_LENGTH];
    SHA224(reinterpret_cast<const unsigned char*>(trojan_password.data()), trojan_password.size(),
           digest);
    std::string request;
    for (unsigned char b : digest) {
      static constexpr char kHex[] = "0123456789abcdef";
      request += kHex[b >> 4];
      request += kHex[b & 15];
    }
    request += std::string("\r\n\x01\x01\x01\x01\x01\x01\x00\x35\r\n", 12) + query;
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) return "write";
    char buf[512];
    auto whole = [&] {
      if (answer->size() < 2) return false;
      const size_t len = static_cast<size_t>(static_cast<uint8_t>((*answer)[0]) << 8 |
                                             static_cast<uint8_t>((*answer)[1]));
      return answer->size() >= 2 + len;
    };
    while (!whole()) {
      const int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) return "read after " + std::to_string(answer->size()) + " bytes";
      answer->append(buf, static_cast<size_t>(n));
    }
  }
  SSL_shutdown(ssl.get());
  return "";
}

// One datagram to address:port from the sandbox.
void sendDatagram(const base::IpAddress& address, uint16_t port) {
  sockaddr_storage ss;
  const socklen_t len = netns::ToSockaddr(address, port, ss);
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len), 1) << strerror(errno);
  ::close(fd);
}

// A TCP connection attempt (its SYN at least) to address:port; the socket stays until the
// capture has seen it.
int startConnect(const base::IpAddress& address, uint16_t port) {
  sockaddr_storage ss;
  const socklen_t len = netns::ToSockaddr(address, port, ss);
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  return fd;
}

TEST_F(WorldTest, TheSandboxReachesEveryHostByNameAndTheCaptureCountsItAsPermitted) {
  std::shared_ptr<Capture> cap = capture(allPermits());
  ASSERT_TRUE(cap);

  // The trust roots where the clients look hold the world's CA and nothing else.
  EXPECT_EQ(readText("/etc/ssl/certs/ca-certificates.crt"), world_->ca_pem());

  // Every origin's host resolves through the resolver to its world host, which serves the fake
  // account API over TLS with the sandbox-only trust.
  for (const std::string& origin : account::ConfiguredAccountOrigins()) {
    const std::string host = hostOf(origin);
    base::Result<std::vector<base::IpAddress>> found = resolver_->Lookup(ctx_, host);
    ASSERT_TRUE(found.has_value()) << host << ": " << found.error().Text();
    EXPECT_THAT(*found, ::testing::ElementsAre(world_->AddressOf(host))) << host;
    base::Result<http::Response> caps = get(origin + fakeaccount::kDeviceCapabilitiesPath);
    ASSERT_TRUE(caps.has_value()) << origin << ": " << caps.error().Text();
    EXPECT_EQ(caps->status, 200) << origin;
    EXPECT_THAT(caps->body, HasSubstr("\"connection_leases\":true")) << origin;
  }
  ASSERT_TRUE(world_->account().Drain());
  const std::vector<fakeaccount::Recorded> seen =
      world_->account().Requests(account::webOrigin(), fakeaccount::kDeviceCapabilitiesPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sni, hostOf(account::webOrigin()));

  // The connectivity check: 204 with no body.
  base::Result<http::Response> check = get(world_->ConnectivityCheckUrl());
  ASSERT_TRUE(check.has_value()) << check.error().Text();
  EXPECT_EQ(check->status, 204);
  EXPECT_EQ(check->body, "");

  // The proxy peers by the name their profiles give: trojan's TLS verifies for it, Shadowsocks
  // takes connections and datagrams on its port, the Mieru server connections.
  for (const WorldPeer& peer : world_->peers()) {
    base::Result<std::vector<base::IpAddress>> found = resolver_->Lookup(ctx_, peer.host);
    ASSERT_TRUE(found.has_value()) << peer.host << ": " << found.error().Text();
    ASSERT_THAT(*found, ::testing::ElementsAre(peer.address));
    if (peer.profile.kind == "trojan-tls") {
      // With the profile's password it relays into the world: here, to the resolver.
      base::Result<server::Server> s = link::Parse(peer.profile.payload);
      ASSERT_TRUE(s.has_value());
      std::string answer;
      EXPECT_EQ(handshake(found->front(), peer.port, peer.host, s->password,
                          tcpDnsQuery(std::string(kWebHost)), &answer),
                "")
          << peer.profile.id;
      EXPECT_THAT(answer, HasSubstr(std::string("\xc6\x12\x03\x01", 4)));  // 198.18.3.1
    } else if (peer.profile.kind == "tuic-udp" || peer.profile.kind == "hysteria2-udp") {
      // Our TUIC and Hysteria2 peers take QUIC datagrams only (and drop this one, which is no
      // handshake).
      sendDatagram(found->front(), peer.port);
    } else if (peer.profile.kind == "amneziawg-udp") {
      // The tunnel peer takes datagrams only (and drops this one, which is no handshake).
      sendDatagram(found->front(), peer.port);
    } else if (peer.profile.kind == "mieru-tcp") {
      // The Mieru server takes TCP underlays only.
      EXPECT_TRUE(socket::DialTcp(ctx_, found->front(), peer.port).has_value()) << peer.profile.id;
    } else if (peer.profile.kind == "vless-tcp-reality") {
      // A hello without the peer's proof goes on to its camouflage, the web host, whose
      // certificate verifies for that host's name.
      EXPECT_EQ(handshake(found->front(), peer.port, std::string(kWebHost)), "") << peer.profile.id;
      EXPECT_GE(world_->RealityPeerCounts().passed, 1);
      EXPECT_EQ(world_->RealityPeerCounts().opened, 0);
    } else if (peer.profile.kind == "anytls-tcp" || peer.profile.kind == "shadowtls-tcp" ||
               peer.profile.kind == "snell-tcp") {
      // Our AnyTLS, ShadowTLS and Snell peers take TCP only.
      EXPECT_TRUE(socket::DialTcp(ctx_, found->front(), peer.port).has_value()) << peer.profile.id;
    } else if (peer.profile.kind.starts_with("vless-") || peer.profile.kind == "naive-tcp" ||
               peer.profile.kind == "vmess-websocket-tls") {
      // Our own VLESS peers of the other kinds (XHTTP over Reality or TLS, VLESS over TLS, gRPC
      // or WebSocket), the Naive peer and the VMess peer take TCP only.
      EXPECT_TRUE(socket::DialTcp(ctx_, found->front(), peer.port).has_value()) << peer.profile.id;
    } else {
      EXPECT_TRUE(socket::DialTcp(ctx_, found->front(), peer.port).has_value()) << peer.profile.id;
      sendDatagram(found->front(), peer.port);
    }
  }

  // Every one of those packets came through the capture as permitted, under its permit.
  std::vector<std::string> labels = {
      "resolver",         "candidate us-trojan", "candidate us-ss",         "candidate de-ss",
      "candidate fi-awg", "candidate no-mieru",  "candidate nl-tcp-reality"};
  for (const Permit& p : world_->ControlPermits()) labels.push_back(p.label);
  for (std::string_view own : {kXhttpRealityCountryProfile, kXhttpTlsCountryProfile,
                               kTcpTlsCountryProfile, kGrpcCountryProfile, kNaiveCountryProfile}) {
    labels.push_back("candidate " + std::string(own));
  }
  for (std::string_view own :
       {kAnyTlsCountryProfile, kShadowTlsCountryProfile, kSnellCountryProfile}) {
    labels.push_back("candidate " + std::string(own));
  }
  for (std::string_view own : {kVmessWsCountryProfile, kVlessWsCountryProfile}) {
    labels.push_back("candidate " + std::string(own));
  }
  labels.push_back("candidate " + std::string(kTuicCountryProfile));
  labels.push_back("candidate " + std::string(kHysteria2CountryProfile));
  EXPECT_TRUE(cap->WaitFor([&](const CaptureCounts& c) {
    return std::all_of(labels.begin(), labels.end(),
                       [&](const std::string& l) { return c.by_permit.count(l) > 0; });
  }));
  cap->Stop();
  const CaptureCounts counts = cap->Counts();
  EXPECT_GT(counts.permitted, 0u);
  EXPECT_EQ(counts.leaked, 0u);
  EXPECT_EQ(counts.dropped, 0u);
  EXPECT_EQ(counts.packets, counts.permitted + counts.link + counts.leaked);
  for (const Packet& p : cap->Leaks()) ADD_FAILURE() << "leaked: " << p.String();
  for (const std::string& l : labels) EXPECT_GT(counts.by_permit.count(l), 0u) << l;
}

struct LeakCase {
  const char* name;
  std::function<void(WorldTest&, const World&)> send;
  std::string protocol;
  std::function<base::IpAddress(const World&)> destination;
  uint16_t port;  // 0: no port
};

TEST_F(WorldTest, TheUpdateFeedIsTheBuildsUpdateHostOnAnAddressOfItsOwn) {
  std::shared_ptr<Capture> cap = capture(allPermits());
  ASSERT_TRUE(cap);
  base::Result<update::TrustPolicy> policy = update::BuildTrust();
  ASSERT_TRUE(policy.has_value()) << policy.error().Text();
  const std::string host = policy->base_url->hostname;
  EXPECT_EQ(world_->update_origin(), "https://" + policy->base_url->host);
  // No account origin is the feed's, and its address is no account host's.
  const base::IpAddress address = world_->AddressOf(host);
  ASSERT_TRUE(address.valid()) << host;
  for (const std::string& origin : account::ConfiguredAccountOrigins()) {
    EXPECT_NE(hostOf(origin), host);
    EXPECT_NE(world_->AddressOf(hostOf(origin)), address) << origin;
  }
  base::Result<std::vector<base::IpAddress>> found = resolver_->Lookup(ctx_, host);
  ASSERT_TRUE(found.has_value()) << host << ": " << found.error().Text();
  EXPECT_THAT(*found, ::testing::ElementsAre(address));

  // Nothing is offered at first; then the offered release, over TLS with the sandbox's roots.
  const std::string feed = world_->update_origin() + world_->FeedPath("");
  base::Result<http::Response> none = get(feed + "release.json");
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(none->status, 404);
  const FeedRelease offered{.release_id = "2-0.1.1-amd64",
                            .descriptor = "{\"release\":2}",
                            .signature = std::string(64, 's'),
                            .package = "the package bytes",
                            .package_path = world_->FeedPath("2-0.1.1-amd64.zip")};
  ASSERT_FALSE(world_->OfferRelease(offered));
  EXPECT_EQ(world_->OfferedPackagePath(), offered.package_path);
  for (const auto& [url, body] :
       {std::pair{feed + "release.json", offered.descriptor},
        std::pair{feed + "release.sig", offered.signature},
        std::pair{world_->update_origin() + offered.package_path, offered.package}}) {
    base::Result<http::Response> got = get(url);
    ASSERT_TRUE(got.has_value()) << url << ": " << got.error().Text();
    EXPECT_EQ(got->status, 200) << url;
    EXPECT_EQ(got->body, body) << url;
  }
  // The account origins do not serve it.
  base::Result<http::Response> elsewhere =
      get(account::webOrigin() + world_->FeedPath("release.json"));
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().Text();
  EXPECT_EQ(elsewhere->status, 404);

  ASSERT_TRUE(world_->account().Drain());
  const std::vector<fakeaccount::Recorded> seen =
      world_->releases().Requests(world_->FeedPath("release.json"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].sni, host);
  const std::string label = "update " + world_->update_origin();
  EXPECT_TRUE(cap->WaitFor([&](const CaptureCounts& c) { return c.by_permit.count(label) > 0; }));
  cap->Stop();
  EXPECT_EQ(cap->Counts().leaked, 0u);
  for (const Packet& p : cap->Leaks()) ADD_FAILURE() << "leaked: " << p.String();
}

TEST_F(WorldTest, APacketToAnyOtherWorldAddressIsALeak) {
  std::shared_ptr<Capture> cap = capture(allPermits());
  ASSERT_TRUE(cap);
  const base::IpAddress resolver = *base::IpAddress::Parse(kResolverV4);
  const base::IpAddress resolver6 = *base::IpAddress::Parse(kResolverV6);
  const base::IpAddress web_origin = world_->AddressOf(hostOf(account::webOrigin()));
  const base::IpAddress web = world_->AddressOf(kWebHost);
  const base::IpAddress peer = world_->AddressOf(kPeerHost);
  const base::IpAddress absent = *base::IpAddress::Parse("203.0.113.9");
  std::vector<int> connecting;  // closed once the capture has seen their SYN
  auto tcp = [&connecting](base::IpAddress a, uint16_t port) {
    return [a, port, &connecting](WorldTest&, const World&) {
      connecting.push_back(startConnect(a, port));
    };
  };
  auto udp = [](base::IpAddress a, uint16_t port) {
    return [a, port](WorldTest&, const World&) { sendDatagram(a, port); };
  };
  auto at = [](base::IpAddress a) { return [a](const World&) { return a; }; };
  const std::vector<LeakCase> cases = {
      // The world's hosts outside a tunnel: the web host, and DNS over HTTPS at the resolver
      // (both answer: the world serves them for traffic that comes through a tunnel).
      {"the web host, fetched straight",
       [](WorldTest& t, const World&) {
         base::Result<http::Response> r = t.get("https://" + std::string(kWebHost) + "/");
         ASSERT_TRUE(r.has_value()) << r.error().Text();
         EXPECT_EQ(r->body, "hello from the world\n");
       },
       "tcp", at(web), 443},
      {"DNS over HTTPS at the resolver, straight",
       [](WorldTest& t, const World&) {
         base::Result<http::Response> r = t.transport_->RoundTrip(
             t.ctx_,
             {.method = "POST",
              .url = "https://" + std::string(kResolverV4) + "/dns-query",
              .headers = {{"Content-Type", "application/dns-message"}},
              // A query for "www.quilo-test.net" A.
              .body = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                      std::string("\x03www\x0aquilo-test\x03net\x00\x00\x01\x00\x01", 24)},
             30s);
         ASSERT_TRUE(r.has_value()) << r.error().Text();
         EXPECT_EQ(r->status, 200);
         EXPECT_THAT(r->body, HasSubstr(std::string("\xc6\x12\x03\x01", 4)));  // 198.18.3.1
       },
       "tcp", at(resolver), 443},
      {"a control host off 443", tcp(web_origin, 80), "tcp", at(web_origin), 80},
      {"the resolver on another UDP port", udp(resolver, 5353), "udp", at(resolver), 5353},
      {"the IPv6 resolver off 53", udp(resolver6, 853), "udp", at(resolver6), 853},
      {"the peers' host on another port", tcp(peer, 22), "tcp", at(peer), 22},
      {"trojan's port over UDP", udp(peer, 443), "udp", at(peer), 443},
      {"an address the world does not have", udp(absent, 53), "udp", at(absent), 53},
      {"an ICMP echo to the resolver",
       [&](WorldTest&, const World&) {
         const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
         ASSERT_GE(fd, 0);
         icmphdr echo{};
         echo.type = ICMP_ECHO;
         echo.checksum = htons(static_cast<uint16_t>(~(ICMP_ECHO << 8)));
         sockaddr_storage ss;
         const socklen_t len = netns::ToSockaddr(resolver, 0, ss);
         EXPECT_EQ(::sendto(fd, &echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&ss), len),
                   static_cast<ssize_t>(sizeof echo));
         ::close(fd);
       },
       "icmp", at(resolver), 0},
  };
  for (const LeakCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.send(*this, *world_);
    const base::IpAddress want = c.destination(*world_);
    EXPECT_TRUE(cap->WaitForLeak([&](const Packet& p) {
      return p.protocol == c.protocol && p.destination == want &&
             (c.port == 0 || p.destination_port == c.port);
    }));
  }
  cap->Stop();
  for (int fd : connecting) {
    if (fd >= 0) ::close(fd);
  }
  // Of it, only the web host's name went to a permitted destination: the resolver.
  const CaptureCounts counts = cap->Counts();
  for (const auto& [label, n] : counts.by_permit) EXPECT_EQ(label, "resolver") << n;
  EXPECT_EQ(counts.dropped, 0u);
}

// Frames the capture must not take for a host's traffic, or must: the link's own upkeep, and
// datagrams whose later fragments carry no port.
TEST(CaptureClassifyTest, LinkUpkeepAndFragments) {
  auto frame = [](uint16_t ethertype, std::string payload) {
    std::string f(12, '\0');
    f += static_cast<char>(ethertype >> 8);
    f += static_cast<char>(ethertype & 0xff);
    return f + payload;
  };
  // An IPv4 header to 1.1.1.1 with protocol proto and fragment field frag, then l4.
  auto ipv4 = [](uint8_t proto, uint16_t frag, std::string l4) {
    std::string h = std::string("\x45\x00\x00\x00\x00\x00", 6);
    h += static_cast<char>(frag >> 8);
    h += static_cast<char>(frag & 0xff);
    h += std::string("\x40", 1) + static_cast<char>(proto) + std::string(2, '\0');
    h += std::string("\xc6\x13\xff\x01", 4) + std::string("\x01\x01\x01\x01", 4);
    return h + l4;
  };
  // An IPv6 header from fe80::1 to ff02::1 with ICMPv6 of type t.
  auto icmpv6 = [](uint8_t t) {
    std::string h = std::string("\x60\x00\x00\x00\x00\x08\x3a\xff", 8);
    h += std::string("\xfe\x80", 2) + std::string(13, '\0') + "\x01";
    h += std::string("\xff\x02", 2) + std::string(13, '\0') + "\x01";
    return h + static_cast<char>(t) + std::string(7, '\0');
  };
  const std::string udp53 = std::string("\x9c\x40\x00\x35\x00\x08\x00\x00", 8);
  // An ICMP "port unreachable" answering a datagram of protocol proto from 1.1.1.1:port.
  auto unreachable = [](uint8_t proto, uint16_t port) {
    std::string quoted = std::string("\x45\x00\x00\x00\x00\x00\x00\x00\x40", 9);
    quoted += static_cast<char>(proto) + std::string(2, '\0');
    quoted += std::string("\x01\x01\x01\x01", 4) + std::string("\xc6\x13\xff\x01", 4);
    quoted += static_cast<char>(port >> 8);
    quoted += static_cast<char>(port & 0xff);
    quoted += std::string("\x9c\x40\x00\x08\x00\x00", 6);
    return std::string("\x03\x03", 2) + std::string(6, '\0') + quoted;
  };
  const std::vector<Permit> permits = {
      {"resolver", *base::IpAddress::Parse("1.1.1.1"), 53, Transport::kUdp}};
  struct Case {
    const char* name;
    std::string frame;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {"arp", frame(0x0806, std::string(28, '\0')), Verdict::kLink},
      {"neighbour solicitation", frame(0x86dd, icmpv6(135)), Verdict::kLink},
      {"listener report", frame(0x86dd, icmpv6(143)), Verdict::kLink},
      {"icmpv6 echo", frame(0x86dd, icmpv6(128)), Verdict::kLeak},
      {"udp to the resolver on 53", frame(0x0800, ipv4(17, 0, udp53)), Verdict::kPermitted},
      {"udp to the resolver on 54",
       frame(0x0800, ipv4(17, 0, std::string("\x9c\x40\x00\x36\x00\x08\x00\x00", 8))),
       Verdict::kLeak},
      {"tcp to the resolver on 53", frame(0x0800, ipv4(6, 0, udp53 + std::string(12, '\0'))),
       Verdict::kLeak},
      {"a later udp fragment to the resolver", frame(0x0800, ipv4(17, 0x0010, "abcdefgh")),
       Verdict::kPermitted},
      {"a truncated ip header", frame(0x0800, "\x45\x00"), Verdict::kLeak},
      // The host's kernel answering the permitted server whose datagram found its port closed.
      {"port unreachable for the resolver's datagram from 53",
       frame(0x0800, ipv4(1, 0, unreachable(17, 53))), Verdict::kPermitted},
      {"port unreachable for a datagram from another port",
       frame(0x0800, ipv4(1, 0, unreachable(17, 54))), Verdict::kLeak},
      {"port unreachable quoting tcp", frame(0x0800, ipv4(1, 0, unreachable(6, 53))),
       Verdict::kLeak},
      {"port unreachable cut before the quoted ports",
       frame(0x0800, ipv4(1, 0, unreachable(17, 53).substr(0, 30))), Verdict::kLeak},
      {"another ethertype", frame(0x88cc, std::string(20, '\0')), Verdict::kLeak},
  };
  for (const Case& c : cases) {
    Packet p;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.frame.data()),
                                         c.frame.size());
    const Verdict got = DecodeFrame(bytes, p) ? Classify(p, permits) : Verdict::kLeak;
    EXPECT_EQ(got, c.want) << c.name << ": " << p.String();
  }
}

// The error of connecting a UDP socket to address (0 when there is a route to it).
int routeError(const base::IpAddress& address) {
  sockaddr_storage ss;
  const socklen_t len = netns::ToSockaddr(address, 53, ss);
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int err = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// The network namespace inodes of every thread of every process.
std::vector<uint64_t> namespacesInUse() {
  std::vector<uint64_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string tasks = std::string("/proc/") + e->d_name + "/task";
    DIR* t = ::opendir(tasks.c_str());
    if (!t) continue;
    while (dirent* task = ::readdir(t)) {
      if (task->d_name[0] == '.') continue;
      struct stat st;
      if (::stat((tasks + "/" + task->d_name + "/ns/net").c_str(), &st) == 0) {
        out.push_back(st.st_ino);
      }
    }
    ::closedir(t);
  }
  ::closedir(proc);
  return out;
}

// The peer loss: every peer refuses connections, and serves again at the same place once started.
TEST_F(WorldTest, StoppedPeersRefuseConnectionsUntilStartedAgain) {
  const std::vector<pid_t> before = world_->Processes();
  ASSERT_FALSE(before.empty());
  world_->StopPeers();
  EXPECT_TRUE(world_->Processes().empty());
  for (pid_t pid : before) EXPECT_EQ(::kill(pid, 0), -1) << pid;
  // The peers of the "-udp" kinds answer datagrams only: the tunnel peer's interface shows
  // whether it runs; the QUIC peers' sockets are not probed here.
  auto tcp = [](const WorldPeer& peer) { return !peer.profile.kind.ends_with("-udp"); };
  const std::string tunnel_interface = "awgpeer0";
  for (const WorldPeer& peer : world_->peers()) {
    if (!tcp(peer)) continue;
    EXPECT_FALSE(socket::DialTcp(ctx_, peer.address, peer.port).has_value()) << peer.profile.id;
  }
  EXPECT_FALSE(world_->ns().IfIndex(tunnel_interface).has_value());
  ASSERT_FALSE(world_->StartPeers());
  EXPECT_EQ(world_->Processes().size(), before.size());
  for (const WorldPeer& peer : world_->peers()) {
    if (!tcp(peer)) continue;
    EXPECT_TRUE(socket::DialTcp(ctx_, peer.address, peer.port).has_value()) << peer.profile.id;
  }
  EXPECT_TRUE(world_->ns().IfIndex(tunnel_interface).has_value());
  // Starting peers that run changes nothing.
  const std::vector<pid_t> running = world_->Processes();
  ASSERT_FALSE(world_->StartPeers());
  EXPECT_EQ(world_->Processes(), running);
}

TEST_F(WorldTest, NothingOfTheWorldOutlivesIt) {
  const std::vector<pid_t> processes = world_->Processes();
  ASSERT_FALSE(processes.empty());
  const uint64_t inode = world_->namespace_inode();
  ASSERT_NE(inode, 0u);
  EXPECT_THAT(namespacesInUse(), ::testing::Contains(inode));  // the world's threads are there
  const std::string ca = world_->ca_pem();
  std::shared_ptr<Capture> cap = capture(allPermits());
  ASSERT_TRUE(cap);
  ASSERT_NE(::if_nametoindex(std::string(kSandboxLink).c_str()), 0u);

  ASSERT_FALSE(world_->Stop());
  // Its peer programs have ended and are reaped.
  for (pid_t pid : processes) {
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  // No thread of any process is in its namespace, and the veth is gone with the default routes.
  EXPECT_THAT(namespacesInUse(), ::testing::Not(::testing::Contains(inode)));
  EXPECT_EQ(::if_nametoindex(std::string(kSandboxLink).c_str()), 0u);
  EXPECT_EQ(routeError(*base::IpAddress::Parse(kResolverV4)), ENETUNREACH);
  EXPECT_EQ(routeError(*base::IpAddress::Parse(kResolverV6)), ENETUNREACH);
  // The sandbox's trust and resolver are what they were.
  EXPECT_NE(readText("/etc/ssl/certs/ca-certificates.crt"), ca);
  EXPECT_THAT(readText("/etc/resolv.conf"), ::testing::Not(HasSubstr(kResolverV4)));

  // And a new world comes up in its place.
  base::Result<std::unique_ptr<World>> again = World::Start(nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_NE((*again)->ca_pem(), ca);
  EXPECT_FALSE((*again)->Stop());
}

}  // namespace
}  // namespace quilo::sandbox
