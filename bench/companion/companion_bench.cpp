// The companions, in one run, a benchmark of each kind:
//
// AmneziaWG
//
//   BM_ThroughCompanionVsBareVeth   1 GiB to a sink behind our tunnel peer, once through the
//                                   first engine's TUN, its SOCKS outbound, the companion (stack
//                                   and device) and the peer, once straight over the veth to the
//                                   same sink. ratio = bare time / companion time; goal >= 0.5.
//   BM_ThroughTunnelDevicesAlone    the same 1 GiB through the tunnel devices alone: a client
//                                   device on a kernel TUN of its own, to the same peer (what the
//                                   engine and the companion's stack add shows beside it).
//   BM_IdleCompanionResidentSize    (runs first) the resident size one idle companion adds to
//                                   the process (idle_added_mib, the stack's one thread per
//                                   process included), and the size after 100 start/close cycles
//                                   over the size after the first (cycles_growth; goal <= 1.1).
//
// Mieru (our client multiplexer, against our Mieru server across the veth)
//
//   BM_MieruThroughCompanionVsBareVeth   1 GiB to a sink behind our Mieru server, once through
//                                        the first engine's TUN, its SOCKS outbound, the companion
//                                        and the server, once straight over the veth to the same
//                                        sink. ratio = bare time / companion time; goal >= 0.5.
//   BM_MieruIdleCompanionResidentSize    (runs first of the two) the resident size one idle
//                                        companion adds, and after 100 start/close cycles over
//                                        after the first (cycles_growth; goal <= 1.1).
//
// VLESS over TCP with Reality (the second engine, against our Reality peer in front of our VLESS
// server across the veth)
//
//   BM_RealityThroughCompanionVsBareVeth   1 GiB to a sink behind the VLESS server, once through
//                                          the first engine's TUN, its SOCKS outbound, the
//                                          companion, the peer and the VLESS server, once
//                                          straight over the veth to the same sink.
//                                          ratio = bare time / companion time; goal >= 0.5.
//   BM_RealityIdleCompanionResidentSize    (runs first of the two) the resident size one idle
//                                          companion adds, and after 100 start/close cycles over
//                                          after the first (cycles_growth; goal <= 1.1).
//
// VLESS over XHTTP (the second engine, against our XHTTP peer over TLS with our VLESS server
// behind it, across the veth)
//
//   BM_XhttpStreamOneThroughCompanionVsBareVeth   1 GiB to a sink behind the XHTTP peer, once
//                                                 through the first engine's TUN, its SOCKS
//                                                 outbound, the companion (stream-one over
//                                                 HTTP/2) and the peer, once straight over the
//                                                 veth to the same sink. ratio = bare time /
//                                                 companion time; goal >= 0.5.
//   BM_XhttpPacketUpThroughCompanionVsBareVeth    the same in packet-up over HTTP/2 (reported).
//   BM_XhttpIdleCompanionResidentSize             (runs first of the three) the resident size
//                                                 one idle companion adds, and after 100
//                                                 start/close cycles over after the first
//                                                 (cycles_growth; goal <= 1.1).
//
// Reality (our TLS 1.3 client against our Reality test peer, on loopback in a namespace of its own)
//
//   BM_RealityHandshakeVsOpenSsl   handshakes (TCP connect included), one after another: ours
//                                  with Reality to the peer (which opens the hello and answers
//                                  with a fresh bound certificate), and OpenSSL's TLS 1.3 client
//                                  to the same peer (which passes its hello to the camouflage
//                                  site, an OpenSSL server with a P-256 certificate). Counters:
//                                  reality_us and openssl_us per handshake, openssl_direct_us
//                                  to that site without the peer in between; ratio =
//                                  reality_us / openssl_us (goal <= 1.5).
//
// Needs root (network namespaces and TUN interfaces).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "base/crypto_wg.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/malloc_arenas.h"
#include "base/ssl_socket.h"
#include "base/uuid.h"
#include "bench/benchkit/benchkit.h"
#include "platform/netif/netif.h"
#include "platform/socket/sockaddr_linux.h"
#include "proxyengine/datapath/engine.h"
#include "proxyengine/reality/reality.h"
#include "proxyengine/wireguard/bind.h"
#include "proxyengine/wireguard/device.h"
#include "service/amneziawg/amneziawg.h"
#include "service/mieru/mieru.h"
#include "service/xhttp/testing/trusting_start.h"
#include "service/xhttp/xhttp.h"
#include "testing/mieruserver/mieruserver.h"
#include "testing/peers/peers.h"
#include "testing/realityserver/realityserver.h"
#include "testing/vlessserver/vlessserver.h"
#include "testing/wgpeer/kernel_device.h"
#include "testing/wgpeer/peer.h"
#include "testing/xhttppeer/xhttppeer.h"

namespace quilo {
namespace {

constexpr size_t kTotal = size_t{1} << 30;
constexpr uint16_t kSinkPort = 9000;
constexpr uint16_t kPeerPort = 51820;
constexpr const char* kTun = "qa0";
const base::IpAddress kSink = *base::IpAddress::Parse("198.18.77.1");
const server::AmneziaWGOptions kObfuscation = {5,          30,         60,         24,        40,
                                               1020304050, 1122334455, 1223344556, 1324354657};

struct Keys {
  base::Secret private_key;
  std::string public_key;
};

std::optional<Keys> newKeys() {
  auto priv = base::X25519GeneratePrivateKey();
  if (!priv) return std::nullopt;
  auto pub = base::X25519PublicKey(*priv);
  if (!pub) return std::nullopt;
  return Keys{*priv, *pub};
}

// The client namespace and the peer namespace over a veth, our peer answering on the peer's veth
// address, and a sink on the peer's loopback that both ways reach.
struct Setup {
  netns::PeerLink link;
  Keys client, peer_keys;
  std::unique_ptr<wgpeer::Peer> peer;
  std::unique_ptr<benchkit::Sink> sink;

  // The profile the tunnel engine would hand the companion.
  server::Server profile() const {
    server::Server s;
    s.protocol = server::Protocol::kAmneziaWG;
    s.address = link.peer_address.String();
    s.port = kPeerPort;
    server::WireGuardOptions w;
    w.private_key = base::Base64Encode(client.private_key.Reveal());
    w.peer_public_key = base::Base64Encode(peer_keys.public_key);
    w.local_address = {"10.66.0.2/32"};
    w.mtu = 1420;
    s.wireguard = w;
    s.amneziawg = kObfuscation;
    return s;
  }
};

std::optional<Setup> makeSetup(benchmark::State& state, uint8_t subnet) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (network namespaces, TUN interfaces)");
    return std::nullopt;
  }
  auto link = peers::MakeLink(subnet);
  auto client = newKeys();
  auto peer_keys = newKeys();
  if (!link || !client || !peer_keys || link->peer.AddAddress("lo", kSink, 32)) {
    state.SkipWithError("namespaces or keys could not be made");
    return std::nullopt;
  }
  Setup s{std::move(*link), std::move(*client), std::move(*peer_keys), nullptr, nullptr};
  wgpeer::PeerOptions o;
  o.ifname = "wgb0";
  o.addresses = {{*base::IpAddress::Parse("10.66.0.1"), 24}};
  o.listen = {s.link.peer_address, kPeerPort};
  o.private_key = s.peer_keys.private_key;
  o.client_public_key = s.client.public_key;
  o.client_allowed_ips = {*base::IpPrefix::Parse("10.66.0.2/32")};
  o.obfuscation = kObfuscation;
  auto peer = wgpeer::Peer::Start(s.link.peer, std::move(o));
  if (!peer) {
    state.SkipWithError(("peer: " + peer.error().Text()).c_str());
    return std::nullopt;
  }
  s.peer = std::move(*peer);
  s.sink = std::make_unique<benchkit::Sink>(s.link.peer, kSink, kSinkPort, kTotal);
  if (!s.sink->ok()) {
    state.SkipWithError("sink could not listen");
    return std::nullopt;
  }
  return s;
}

// A companion started in the client namespace, its sockets pinned to the veth as the engine's
// protector pins them to the physical interface.
// start runs in the client namespace and returns the family's StartResult.
template <typename Family, typename Start>
std::shared_ptr<enginelifetime::Tunnel> startPinned(Family& family, const netns::PeerLink& link,
                                                    Start start, std::string* error) {
  const uint32_t veth = static_cast<uint32_t>(link.client_ifindex);
  family.SetSocketProtector([veth](int64_t socket) {
    return !netif::BindSocketToInterface(static_cast<int>(socket), veth);
  });
  enginelifetime::StartResult started;
  (void)link.client.Run([&] { started = start(); });
  if (started.error) {
    *error = started.error.Text();
    if (started.tunnel) (void)started.tunnel->CloseAndWait();
    return nullptr;
  }
  return started.tunnel;
}

std::shared_ptr<enginelifetime::Tunnel> startCompanion(amneziawg::Family& family, const Setup& s,
                                                       std::string* error) {
  return startPinned(
      family, s.link, [&] { return family.Start(s.profile()); }, error);
}

// kTotal bytes to the sink from the client namespace over a socket pinned to interface index;
// the seconds until the sink confirmed, or a negative number on failure.
double transfer(const netns::NetNamespace& ns, uint32_t index) {
  double seconds = -1;
  (void)ns.Run([&] {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (netif::BindSocketToInterface(fd.get(), index)) return;
    sockaddr_storage sa;
    const socklen_t len = socket::ToSockaddr(kSink, kSinkPort, &sa);
    const auto start = std::chrono::steady_clock::now();
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return;
    if (!benchkit::SendToSink(fd.get(), kTotal)) return;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  return seconds;
}

// 1 GiB to the sink through the TUN, the first engine and the started companion, beside the
// same over the bare veth; closes both. Shared by every kind's throughput benchmark.
void measureThroughCompanion(benchmark::State& state, netns::PeerLink& link,
                             std::shared_ptr<enginelifetime::Tunnel> companion) {
  const std::string proxy = companion->ProxyAddress();
  const uint16_t port = static_cast<uint16_t>(std::stoi(proxy.substr(proxy.rfind(':') + 1)));
  datapath::OutboundConfig socks;
  socks.type = "socks";
  socks.tag = "proxy";
  socks.settings = datapath::SocksSettings{{"127.0.0.1", port}, "", base::Secret()};
  std::unique_ptr<datapath::Engine> engine;
  (void)link.client.Run([&] {
    auto e = datapath::Engine::Start(base::Context::Background(),
                                     benchkit::TunConfig(kTun, "proxy", socks));
    if (e) engine = std::move(*e);
  });
  if (!engine) {
    (void)companion->CloseAndWait();
    state.SkipWithError("engine could not start");
    return;
  }
  double bare_total = 0, companion_total = 0;
  for (auto _ : state) {
    const double bare = transfer(link.client, static_cast<uint32_t>(link.client_ifindex));
    const double through = transfer(link.client, engine->TunIndex());
    if (bare <= 0 || through <= 0) {
      state.SkipWithError("a transfer failed");
      break;
    }
    bare_total += bare;
    companion_total += through;
    state.SetIterationTime(through);
  }
  (void)engine->CloseAndWait();
  const base::Error closed = companion->CloseAndWait();
  if (closed) state.SkipWithError(("companion close: " + closed.Text()).c_str());
  if (bare_total > 0 && companion_total > 0) {
    const double gib = static_cast<double>(state.iterations());
    state.counters["bare_veth_GiB_per_s"] = gib / bare_total;
    state.counters["companion_GiB_per_s"] = gib / companion_total;
    state.counters["ratio"] = bare_total / companion_total;
    state.counters["within_goal"] = bare_total / companion_total >= 0.5 ? 1 : 0;
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
  }
}

// One kind's companion against the bare veth of the same setup; start is the kind's starter.
template <typename Family, typename S, typename Start>
void throughCompanionVsBareVeth(benchmark::State& state, std::optional<S> s, Start start) {
  if (!s) return;
  Family family;
  std::string error;
  std::shared_ptr<enginelifetime::Tunnel> companion = start(family, *s, &error);
  if (!companion) {
    state.SkipWithError(("companion: " + error).c_str());
    return;
  }
  measureThroughCompanion(state, s->link, std::move(companion));
}

void BM_ThroughCompanionVsBareVeth(benchmark::State& state) {
  throughCompanionVsBareVeth<amneziawg::Family>(state, makeSetup(state, 31), startCompanion);
}

// The client's tunnel device in its initiator role on a kernel TUN of the client namespace, with
// the sink's host routed into it.
std::unique_ptr<wireguard::Device> startClientDevice(const Setup& s, uint32_t* index) {
  std::unique_ptr<wireguard::Device> device;
  (void)s.link.client.Run([&] {
    tun::Options t;
    t.name = "wgbc0";
    t.addresses = {{*base::IpAddress::Parse("10.66.0.2"), 24}};
    t.mtu = 1420;
    auto made = tun::Tun::Create(t);
    if (!made) return;
    auto dev = wgpeer::KernelDevice::Create(std::move(*made));
    if (!dev) return;
    *index = (*dev)->index();
    const server::AmneziaWGOptions& a = kObfuscation;
    const std::string text =
        "private_key=" + base::HexEncode(s.client.private_key.Reveal()) +
        "\njc=" + std::to_string(a.jc) + "\njmin=" + std::to_string(a.jmin) +
        "\njmax=" + std::to_string(a.jmax) + "\ns1=" + std::to_string(a.s1) +
        "\ns2=" + std::to_string(a.s2) + "\nh1=" + std::to_string(a.h1) +
        "\nh2=" + std::to_string(a.h2) + "\nh3=" + std::to_string(a.h3) +
        "\nh4=" + std::to_string(a.h4) +
        "\nreplace_peers=true\npublic_key=" + base::HexEncode(s.peer_keys.public_key) +
        "\nendpoint=" + base::HostPort{s.link.peer_address.String(), kPeerPort}.String() +
        "\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nprotocol_version=1\n";
    auto d = wireguard::Device::Create(*dev, wireguard::StandardBind::Create());
    if (d->IpcSet(text) || d->Up()) return;
    device = std::move(d);
  });
  if (device &&
      s.link.client.AddRoute(*base::IpPrefix::Parse("198.18.77.0/24"), std::nullopt, "wgbc0")) {
    (void)device->Close();
    device.reset();
  }
  return device;
}

void BM_ThroughTunnelDevicesAlone(benchmark::State& state) {
  std::optional<Setup> s = makeSetup(state, 33);
  if (!s) return;
  uint32_t index = 0;
  std::unique_ptr<wireguard::Device> device = startClientDevice(*s, &index);
  if (!device) {
    state.SkipWithError("client device could not start");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const double seconds = transfer(s->link.client, index);
    if (seconds <= 0) {
      state.SkipWithError("a transfer failed");
      break;
    }
    total += seconds;
    state.SetIterationTime(seconds);
  }
  (void)device->Close();
  if (total > 0) {
    state.counters["devices_GiB_per_s"] = static_cast<double>(state.iterations()) / total;
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
  }
}

// The process's resident size (VmRSS), in bytes.
uint64_t residentBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The resident size before, with one idle companion, after its close, and after 100 start and
// close cycles of companions that start makes. Shared by every kind's resident-size benchmark.
void measureResidentCycles(
    benchmark::State& state,
    const std::function<std::shared_ptr<enginelifetime::Tunnel>(std::string*)>& start) {
  constexpr int kCycles = 100;
  uint64_t before = 0, idle = 0, after_first = 0, after_last = 0;
  std::string error;
  for (auto _ : state) {
    before = residentBytes();
    for (int i = 1; i <= kCycles; ++i) {
      std::shared_ptr<enginelifetime::Tunnel> companion = start(&error);
      if (!companion) break;
      if (i == 1) idle = residentBytes();
      if (base::Error err = companion->CloseAndWait()) {
        error = "close: " + err.Text();
        break;
      }
      companion.reset();
      if (i == 1) after_first = residentBytes();
      if (i == kCycles) after_last = residentBytes();
    }
  }
  if (after_last == 0) {
    state.SkipWithError(("a cycle failed: " + error).c_str());
    return;
  }
  state.counters["before_mib"] = mib(before);
  state.counters["idle_added_mib"] = mib(idle) - mib(before);
  state.counters["after_first_mib"] = mib(after_first);
  state.counters["after_last_mib"] = mib(after_last);
  const double growth = static_cast<double>(after_last) / static_cast<double>(after_first);
  state.counters["cycles_growth"] = growth;
  state.counters["within_goal"] = growth <= 1.1 ? 1 : 0;
}

void BM_IdleCompanionResidentSize(benchmark::State& state) {
  std::optional<Setup> s = makeSetup(state, 32);
  if (!s) return;
  amneziawg::Family family;
  measureResidentCycles(state,
                        [&](std::string* error) { return startCompanion(family, *s, error); });
}

// ---- Mieru
// ---------------------------------------------------------------------------------------

constexpr uint16_t kMieruPort = 8964;

// The client namespace and the peer namespace over a veth, our Mieru server on the peer's veth
// address relaying to the sink on the peer's loopback.
struct MieruSetup {
  netns::PeerLink link;
  std::unique_ptr<mieruserver::Server> server;
  std::unique_ptr<benchkit::Sink> sink;

  server::Server profile() const {
    server::Server s;
    s.protocol = server::Protocol::kMieru;
    s.address = link.peer_address.String();
    s.port = kMieruPort;
    s.username = "bench";
    s.password = "bench-password";
    s.mieru = server::MieruOptions{.profile = "default",
                                   .transport = "TCP",
                                   .mtu = 1400,
                                   .multiplexing = "MULTIPLEXING_LOW",
                                   .handshake_mode = "HANDSHAKE_STANDARD"};
    return s;
  }
};

std::optional<MieruSetup> makeMieruSetup(benchmark::State& state, uint8_t subnet) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (network namespaces, TUN interfaces)");
    return std::nullopt;
  }
  auto link = peers::MakeLink(subnet);
  if (!link || link->peer.AddAddress("lo", kSink, 32)) {
    state.SkipWithError("namespaces could not be made");
    return std::nullopt;
  }
  MieruSetup s{std::move(*link), nullptr, nullptr};
  base::Result<std::unique_ptr<mieruserver::Server>> server =
      base::Fail(base::Error::New("namespace"));
  (void)s.link.peer.Run([&] {
    mieruserver::Options o;
    o.address = s.link.peer_address;
    o.port = kMieruPort;
    o.users = {{"bench", base::Secret("bench-password")}};
    server = mieruserver::Server::Start(std::move(o));
  });
  if (!server) {
    state.SkipWithError(("Mieru server: " + server.error().Text()).c_str());
    return std::nullopt;
  }
  s.server = std::move(*server);
  s.sink = std::make_unique<benchkit::Sink>(s.link.peer, kSink, kSinkPort, kTotal);
  if (!s.sink->ok()) {
    state.SkipWithError("sink could not listen");
    return std::nullopt;
  }
  return s;
}

std::shared_ptr<enginelifetime::Tunnel> startMieru(mieru::Family& family, const MieruSetup& s,
                                                   std::string* error) {
  return startPinned(
      family, s.link, [&] { return family.Start(s.profile()); }, error);
}

void BM_MieruThroughCompanionVsBareVeth(benchmark::State& state) {
  throughCompanionVsBareVeth<mieru::Family>(state, makeMieruSetup(state, 35), startMieru);
}

void BM_MieruIdleCompanionResidentSize(benchmark::State& state) {
  std::optional<MieruSetup> s = makeMieruSetup(state, 34);
  if (!s) return;
  mieru::Family family;
  measureResidentCycles(state, [&](std::string* error) { return startMieru(family, *s, error); });
}

// ---- VLESS over TCP with Reality
// ---------------------------------------------------------------------------------------

constexpr uint16_t kRealityPort = 443;
constexpr const char* kRealityUser = "6a0f3c2d-1b4e-4f5a-8c7d-2e3f4a5b6c7d";
constexpr const char* kRealityShortId = "0b1c";
constexpr const char* kRealityName = "www.bench.example";

// The client namespace and the peer namespace over a veth, our Reality peer on the peer's veth
// address in front of our VLESS server on the peer's loopback, which relays to the sink.
struct RealitySetup {
  netns::PeerLink link;
  std::unique_ptr<peers::TempDir> dir;
  std::unique_ptr<vlessserver::Server> vless;
  std::unique_ptr<realityserver::Server> reality;
  std::unique_ptr<benchkit::Sink> sink;
  std::string public_key;  // URL-safe base64 without padding, as profiles carry it

  server::Server profile() const {
    server::Server s;
    s.protocol = server::Protocol::kVLESS;
    s.address = link.peer_address.String();
    s.port = kRealityPort;
    s.uuid = kRealityUser;
    s.tls.enabled = true;
    s.tls.server_name = kRealityName;
    s.tls.fingerprint = "chrome";
    s.tls.reality = server::Reality{public_key, kRealityShortId};
    return s;
  }
};

// Starts the VLESS server and the Reality peer in front of it inside the peer namespace.
base::Error startRealityPeers(RealitySetup& s, const base::Secret& private_key) {
  auto certs = peers::Certificates::Make(*s.dir, {kSink}, kRealityName);
  if (!certs) return certs.error();
  base::Error err = base::Error::New("peer namespace");
  (void)s.link.peer.Run([&] {
    vlessserver::Server::Options v;
    v.address = *base::IpAddress::Parse("127.0.0.1");
    v.cert_file = certs->cert_file;
    v.key_file = certs->key_file;
    v.user = *base::ParseUuid(kRealityUser);
    auto vless = vlessserver::Server::Start(std::move(v));
    if (!vless) return void(err = vless.error());
    s.vless = std::move(*vless);
    realityserver::Server::Options r;
    r.address = s.link.peer_address;
    r.port = kRealityPort;
    r.private_key = private_key.Reveal();
    r.short_ids = {*base::HexDecode(kRealityShortId)};
    // No camouflage site: every hello of this benchmark opens.
    r.target_address = kSink;
    r.target_port = 1;
    r.backend_address = *base::IpAddress::Parse("127.0.0.1");
    r.backend_port = s.vless->port();
    auto reality = realityserver::Server::Start(std::move(r));
    if (!reality) return void(err = reality.error());
    s.reality = std::move(*reality);
    err = {};
  });
  return err;
}

std::optional<RealitySetup> makeRealitySetup(benchmark::State& state, uint8_t subnet) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (network namespaces, TUN interfaces)");
    return std::nullopt;
  }
  auto link = peers::MakeLink(subnet);
  auto dir = peers::TempDir::Make("quilo-bench-reality-");
  auto keys = newKeys();
  if (!link || !dir || !keys || link->peer.AddAddress("lo", kSink, 32)) {
    state.SkipWithError("namespaces or keys could not be made");
    return std::nullopt;
  }
  RealitySetup s{std::move(*link),
                 std::make_unique<peers::TempDir>(std::move(*dir)),
                 nullptr,
                 nullptr,
                 nullptr,
                 base::Base64Encode(keys->public_key, base::Base64Alphabet::kUrl,
                                    base::Base64Padding::kUnpadded)};
  if (base::Error err = startRealityPeers(s, keys->private_key)) {
    state.SkipWithError(("Reality peer: " + err.Text()).c_str());
    return std::nullopt;
  }
  s.sink = std::make_unique<benchkit::Sink>(s.link.peer, kSink, kSinkPort, kTotal);
  if (!s.sink->ok()) {
    state.SkipWithError("sink could not listen");
    return std::nullopt;
  }
  return s;
}

std::shared_ptr<enginelifetime::Tunnel> startReality(xhttp::Family& family, const RealitySetup& s,
                                                     std::string* error) {
  return startPinned(
      family, s.link, [&] { return family.StartTCPReality(s.profile()); }, error);
}

void BM_RealityThroughCompanionVsBareVeth(benchmark::State& state) {
  throughCompanionVsBareVeth<xhttp::Family>(state, makeRealitySetup(state, 37), startReality);
}

void BM_RealityIdleCompanionResidentSize(benchmark::State& state) {
  std::optional<RealitySetup> s = makeRealitySetup(state, 36);
  if (!s) return;
  xhttp::Family family;
  measureResidentCycles(state, [&](std::string* error) { return startReality(family, *s, error); });
}

// ---- VLESS over XHTTP
// ---------------------------------------------------------------------------------------

constexpr uint16_t kXhttpPort = 8443;
constexpr const char* kXhttpName = "xhttp.bench.example";

// The client namespace and the peer namespace over a veth, our XHTTP peer over TLS on the peer's
// veth address, with our VLESS server behind it relaying to the sink.
struct XhttpSetup {
  netns::PeerLink link;
  std::unique_ptr<peers::TempDir> dir;
  std::unique_ptr<xhttppeer::Peer> peer;
  std::unique_ptr<benchkit::Sink> sink;
  std::shared_ptr<base::RootPool> roots;

  server::Server profile(const std::string& mode) const {
    server::Server s;
    s.protocol = server::Protocol::kVLESS;
    s.address = link.peer_address.String();
    s.port = kXhttpPort;
    s.uuid = kRealityUser;
    s.transport.type = "xhttp";
    s.transport.path = "/bench";
    s.transport.mode = mode;
    s.tls.enabled = true;
    s.tls.server_name = kXhttpName;
    s.tls.fingerprint = "chrome";
    return s;
  }
};

std::optional<XhttpSetup> makeXhttpSetup(benchmark::State& state, uint8_t subnet) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (network namespaces, TUN interfaces)");
    return std::nullopt;
  }
  auto link = peers::MakeLink(subnet);
  auto dir = peers::TempDir::Make("quilo-bench-xhttp-");
  if (!link || !dir || link->peer.AddAddress("lo", kSink, 32)) {
    state.SkipWithError("namespaces could not be made");
    return std::nullopt;
  }
  XhttpSetup s{std::move(*link), std::make_unique<peers::TempDir>(std::move(*dir)), nullptr,
               nullptr, std::make_shared<base::RootPool>()};
  auto certs = peers::Certificates::Make(*s.dir, {s.link.peer_address}, kXhttpName);
  if (!certs || s.roots->AddPem(certs->ca_pem)) {
    state.SkipWithError("certificates");
    return std::nullopt;
  }
  base::Result<std::unique_ptr<xhttppeer::Peer>> peer = base::Fail(base::Error::New("namespace"));
  (void)s.link.peer.Run([&] {
    xhttppeer::Peer::Options o;
    o.address = s.link.peer_address;
    o.port = kXhttpPort;
    o.cert_pem = base::ReadFileCapped(certs->cert_file, 1 << 20).value_or("");
    o.key_pem = base::ReadFileCapped(certs->key_file, 1 << 20).value_or("");
    o.path = "/bench";
    o.user = *base::ParseUuid(kRealityUser);
    peer = xhttppeer::Peer::Start(std::move(o));
  });
  if (!peer) {
    state.SkipWithError(("XHTTP peer: " + peer.error().Text()).c_str());
    return std::nullopt;
  }
  s.peer = std::move(*peer);
  s.sink = std::make_unique<benchkit::Sink>(s.link.peer, kSink, kSinkPort, kTotal);
  if (!s.sink->ok()) {
    state.SkipWithError("sink could not listen");
    return std::nullopt;
  }
  return s;
}

// A family whose engine trusts the setup's test CA.
xhttp::Family xhttpFamily(const XhttpSetup& s) {
  return xhttp::Family(xhttp::Options{.start_retained = xhttp::testing::StartTrusting(s.roots)});
}

void xhttpThroughCompanionVsBareVeth(benchmark::State& state, uint8_t subnet,
                                     const std::string& mode) {
  std::optional<XhttpSetup> s = makeXhttpSetup(state, subnet);
  if (!s) return;
  xhttp::Family family = xhttpFamily(*s);
  std::string error;
  std::shared_ptr<enginelifetime::Tunnel> companion = startPinned(
      family, s->link, [&] { return family.Start(s->profile(mode)); }, &error);
  if (!companion) {
    state.SkipWithError(("companion: " + error).c_str());
    return;
  }
  measureThroughCompanion(state, s->link, std::move(companion));
}

void BM_XhttpStreamOneThroughCompanionVsBareVeth(benchmark::State& state) {
  xhttpThroughCompanionVsBareVeth(state, 39, "stream-one");
}

void BM_XhttpPacketUpThroughCompanionVsBareVeth(benchmark::State& state) {
  xhttpThroughCompanionVsBareVeth(state, 40, "packet-up");
}

void BM_XhttpIdleCompanionResidentSize(benchmark::State& state) {
  std::optional<XhttpSetup> s = makeXhttpSetup(state, 38);
  if (!s) return;
  xhttp::Family family = xhttpFamily(*s);
  measureResidentCycles(state, [&](std::string* error) {
    return startPinned(
        family, s->link, [&] { return family.Start(s->profile("stream-one")); }, error);
  });
}

// One OpenSSL TLS 1.3 handshake to port on loopback; false when it fails.
bool openSslHandshake(SSL_CTX* ctx, uint16_t port) {
  auto conn =
      socket::DialTcp(base::Context::Background(), *base::IpAddress::Parse("127.0.0.1"), port);
  if (!conn) return false;
  SSL* ssl = SSL_new(ctx);
  bool ok = ssl != nullptr && base::SslSetSocket(ssl, conn->handle()) &&
            SSL_set_tlsext_host_name(ssl, "camouflage.test") == 1 && SSL_connect(ssl) == 1;
  SSL_free(ssl);
  return ok;
}

void BM_RealityHandshakeVsOpenSsl(benchmark::State& state) {
  constexpr int kHandshakes = 50;
  auto own = benchkit::EnterOwnNamespace(state);
  if (!own) return;
  const base::IpAddress loopback = *base::IpAddress::Parse("127.0.0.1");
  auto dir = tempdir::TempDir::Make("quilo-bench-");
  auto certs = dir ? peers::Certificates::Make(*dir, {loopback}, "camouflage.test")
                   : base::Result<peers::Certificates>(base::Fail(base::Error::New("dir")));
  if (!certs) {
    state.SkipWithError("certificates");
    return;
  }
  // The camouflage site: OpenSSL's TLS 1.3 server with a P-256 certificate, sending without
  // delay as the peer does, one handshake at a time.
  auto site_ctx = peers::ServerTlsContext(certs->cert_file, certs->key_file);
  auto keys = reality::GenerateKeyPair();
  if (!site_ctx || !keys) {
    state.SkipWithError("camouflage site");
    return;
  }
  constexpr uint16_t kSitePort = 8443;
  SSL_CTX* sctx = static_cast<SSL_CTX*>(*site_ctx);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> site_owner(sctx, &SSL_CTX_free);
  peers::ConnServer site(own->ns, loopback, kSitePort, [sctx](socket::Conn& conn) {
    conn.SetNoDelay();
    SSL* ssl = SSL_new(sctx);
    if (ssl != nullptr && base::SslSetSocket(ssl, conn.handle()) && SSL_accept(ssl) == 1) {
      char byte;
      (void)SSL_read(ssl, &byte, 1);  // until the client goes
    }
    SSL_free(ssl);
  });
  realityserver::Server::Options o;
  o.address = loopback;
  o.private_key = keys->private_key;
  o.short_ids = {"\x01"};
  o.target_address = loopback;
  o.target_port = kSitePort;
  // Nothing listens there: an opened connection ends once its handshake is done, which is all
  // that is timed.
  o.backend_address = loopback;
  o.backend_port = 9;
  o.backend_tls = false;
  auto peer = realityserver::Server::Start(o);
  if (!peer) {
    state.SkipWithError("reality peer");
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  reality::Options ro;
  ro.server_name = "camouflage.test";
  ro.public_key = keys->public_key;
  ro.short_id = "\x01";
  using Clock = std::chrono::steady_clock;
  double reality_s = 0, openssl_s = 0, direct_s = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    for (int i = 0; i < kHandshakes; ++i) {
      auto t0 = Clock::now();
      auto conn = socket::DialTcp(base::Context::Background(), loopback, (*peer)->port());
      auto r = conn ? reality::Conn::Handshake(base::Context::Background(),
                                               reality::SocketTransport(std::move(*conn)), ro)
                    : base::Result<std::unique_ptr<reality::Conn>>(base::Fail(conn.error()));
      auto t1 = Clock::now();
      bool ok = r.has_value();
      r = base::Fail(base::Error());  // closes it before the next one is timed
      auto t2 = Clock::now();
      ok = openSslHandshake(ctx, (*peer)->port()) && ok;
      auto t3 = Clock::now();
      ok = openSslHandshake(ctx, kSitePort) && ok;
      auto t4 = Clock::now();
      if (!ok) {
        state.SkipWithError("a handshake failed");
        SSL_CTX_free(ctx);
        peer->reset();
        return;
      }
      reality_s += std::chrono::duration<double>(t1 - t0).count();
      openssl_s += std::chrono::duration<double>(t3 - t2).count();
      direct_s += std::chrono::duration<double>(t4 - t3).count();
    }
    ++rounds;
  }
  SSL_CTX_free(ctx);
  peer->reset();
  const double n = static_cast<double>(rounds * kHandshakes);
  state.counters["reality_us"] = reality_s / n * 1e6;
  state.counters["openssl_us"] = openssl_s / n * 1e6;
  state.counters["openssl_direct_us"] = direct_s / n * 1e6;
  state.counters["ratio"] = reality_s / openssl_s;
}

// The resident size first: the stack's one thread per process then counts in what the first idle
// companion adds.
BENCHMARK(BM_IdleCompanionResidentSize)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughCompanionVsBareVeth)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughTunnelDevicesAlone)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MieruIdleCompanionResidentSize)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MieruThroughCompanionVsBareVeth)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealityIdleCompanionResidentSize)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealityThroughCompanionVsBareVeth)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XhttpIdleCompanionResidentSize)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XhttpStreamOneThroughCompanionVsBareVeth)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XhttpPacketUpThroughCompanionVsBareVeth)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealityHandshakeVsOpenSsl)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilo

int main(int argc, char** argv) {
  // As the service does: few heap arenas, so the resident size says what the companion keeps.
  quilo::base::UseFewMallocArenas();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
