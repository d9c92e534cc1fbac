// The sandbox's "world": a second network namespace, joined to the sandbox's by a veth pair, that
// holds the hosts this machine lacks. The sandbox's default routes lead into it, so a program in
// the sandbox reaches these hosts as it would reach them on the Internet, and nothing leaves the
// two namespaces:
//
//   the public resolver   1.1.1.1 and 2606:4700:4700::1111: DNS on 53 (UDP and TCP) with answers
//                         for every world host name, DNS over HTTPS on 1.1.1.1:443
//   the account origins   the five configured origins' host names, each on an address of its own
//                         on 443: the fake account API, which also answers the connectivity check
//                         (204, no body) on the web origin
//   the update feed       the build's update host (its trust policy's feed) on an address of its
//                         own on 443: the release server, on the fake account API's listener
//                         and CA, offering the release OfferRelease gives it (none at first)
//   a test web host       www.quilo-test.net on 443 (200 with a short text), for traffic through
//                         a tunnel
//   the proxy peers       us1.quilo-test.net: trojan on 443 and Shadowsocks 2022 on 8388, with
//                         the credentials of the fake account's "us-trojan" and "us-ss" profiles,
//                         and de1.quilo-test.net: Shadowsocks 2022 on 8388 for the world's own
//                         "de-ss" profile (country DE), so the fake recommendations point at
//                         them by host name; fi1.quilo-test.net: our AmneziaWG peer on UDP 51820
//                         for the world's own "fi-awg" profile (country FI), with keys made when
//                         the world starts; no1.quilo-test.net: our Mieru server on TCP 8964 for
//                         the world's own "no-mieru" profile (country NO), with a password made
//                         when the world starts; nl1.quilo-test.net: our Reality peer on TCP 443
//                         for the world's own "nl-tcp-reality" profile (country NL), with a key
//                         made when the world starts: a hello that opens reaches a VLESS server
//                         on the world's loopback, any other one the web host (its camouflage);
//                         pl1.quilo-test.net: another Reality peer on TCP 443 in front of our
//                         XHTTP peer (testing/xhttppeer) for "pl-xhttp-reality" (PL);
//                         cz1.quilo-test.net: our XHTTP peer over TLS on 443 for "cz-xhttp-tls"
//                         (CZ); be1.quilo-test.net: our VLESS server over TLS on 443 for
//                         "be-tcp-tls" (BE); se1.quilo-test.net: our HTTP/2 tunnel peer with
//                         VLESS over gRPC on 443 for "se-grpc-tls" (SE); dk1.quilo-test.net: the
//                         same peer serving Naive on 443 for "dk-naive" (DK);
//                         it1.quilo-test.net: our AnyTLS peer on 443 for
//                         "it-anytls" (IT); es1.quilo-test.net: our ShadowTLS peer on 443, the
//                         web host its handshake site, carrying "es-shadowtls" (ES) to a
//                         Shadowsocks 2022 server on the world's loopback; pt1.quilo-test.net:
//                         our Snell peer on 6333 with the "tls" disguise for "pt-snell" (PT);
//                         gr1.quilo-test.net: our Hysteria2 peer on UDP 443 with salamander for
//                         "gr-hysteria2" (GR);
//                         ie1.quilo-test.net: our TUIC peer on UDP 443 for "ie-tuic" (IE);
//                         every one of them relays to every host of the world
//
// Every server certificate comes from one test CA, which the world makes trusted inside the
// sandbox only: a tmpfs over /etc/ssl/certs (where OpenSSL and curl look for the system's roots)
// holds that CA alone, and /etc/resolv.conf names the world's resolver. Both mounts live in the
// sandbox's private mount namespace and are undone when the world stops.
//
// A Capture on the world's end of the veth counts every packet that arrives from the sandbox and
// classifies it by destination: permitted (a control host on 443, the resolver on 53, a
// candidate's endpoints, as the caller lists them), link traffic (ARP, IPv6 neighbour discovery
// and multicast listener reports, which carry nothing to a host) or a leak.
//
//   auto world = sandbox::World::Start(log);               // from inside the sandbox
//   auto capture = (*world)->StartCapture((*world)->ControlAndResolverPermits());
//   ... connect ...
//   capture->Stop();  capture->Counts().leaked, capture->Leaks()
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/secret.h"
#include "base/time.h"
#include "testing/fakeaccount/device.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/quick.h"
#include "testing/fakedns/fake_dns.h"
#include "testing/netns/netns.h"
#include "testing/releaseserver/releaseserver.h"
#include "testing/sandbox/sandbox.h"
#include "testing/wgpeer/peer.h"
#include "testing/xhttppeer/xhttppeer.h"

namespace quilo::mieruserver {
class Server;
}  // namespace quilo::mieruserver
namespace quilo::realityserver {
class Server;
}  // namespace quilo::realityserver
namespace quilo::vlessserver {
class Server;
}  // namespace quilo::vlessserver

namespace quilo::sandbox {

// The veth pair: its end in the sandbox and its end in the world.
inline constexpr std::string_view kSandboxLink = "world0";
inline constexpr std::string_view kWorldLink = "sandbox0";

// The resolver the service's own lookups go to.
inline constexpr std::string_view kResolverV4 = "1.1.1.1";
inline constexpr std::string_view kResolverV6 = "2606:4700:4700::1111";

// The test web host and the proxy peers' hosts: the fake account's US node, and a node of the
// world's own in a second country.
inline constexpr std::string_view kWebHost = "www.quilo-test.net";
inline constexpr std::string_view kPeerHost = "us1.quilo-test.net";
inline constexpr std::string_view kSecondPeerHost = "de1.quilo-test.net";
inline constexpr std::string_view kSecondCountry = "DE";
inline constexpr std::string_view kSecondCountryProfile = "de-ss";
// The AmneziaWG peer in a country of its own.
inline constexpr std::string_view kTunnelPeerHost = "fi1.quilo-test.net";
inline constexpr std::string_view kTunnelCountry = "FI";
inline constexpr std::string_view kTunnelCountryProfile = "fi-awg";
// Our Mieru server in a country of its own.
inline constexpr std::string_view kMieruPeerHost = "no1.quilo-test.net";
inline constexpr std::string_view kMieruCountry = "NO";
inline constexpr std::string_view kMieruCountryProfile = "no-mieru";
// Our Reality peer, in front of our VLESS server, in a country of its own.
inline constexpr std::string_view kRealityPeerHost = "nl1.quilo-test.net";
inline constexpr std::string_view kRealityCountry = "NL";
inline constexpr std::string_view kRealityCountryProfile = "nl-tcp-reality";
// Our XHTTP peer behind a Reality peer of its own, in a country of its own.
inline constexpr std::string_view kXhttpRealityPeerHost = "pl1.quilo-test.net";
inline constexpr std::string_view kXhttpRealityCountry = "PL";
inline constexpr std::string_view kXhttpRealityCountryProfile = "pl-xhttp-reality";
// Our XHTTP peer over TLS, in a country of its own.
inline constexpr std::string_view kXhttpTlsPeerHost = "cz1.quilo-test.net";
inline constexpr std::string_view kXhttpTlsCountry = "CZ";
inline constexpr std::string_view kXhttpTlsCountryProfile = "cz-xhttp-tls";
// Our VLESS server over TLS, in a country of its own.
inline constexpr std::string_view kTcpTlsPeerHost = "be1.quilo-test.net";
inline constexpr std::string_view kTcpTlsCountry = "BE";
inline constexpr std::string_view kTcpTlsCountryProfile = "be-tcp-tls";
// Our HTTP/2 tunnel peer (testing/tunnelpeer) serving VLESS over gRPC, in a country of its own.
inline constexpr std::string_view kGrpcPeerHost = "se1.quilo-test.net";
inline constexpr std::string_view kGrpcCountry = "SE";
inline constexpr std::string_view kGrpcCountryProfile = "se-grpc-tls";
// The same peer serving Naive, in a country of its own.
inline constexpr std::string_view kNaivePeerHost = "dk1.quilo-test.net";
inline constexpr std::string_view kNaiveCountry = "DK";
inline constexpr std::string_view kNaiveCountryProfile = "dk-naive";
// Our peers of the multiplexed and camouflaged kinds, each in a country of its own: AnyTLS (IT),
// ShadowTLS in front of a Shadowsocks 2022 server (ES), Snell with the "tls" disguise (PT).
inline constexpr std::string_view kAnyTlsPeerHost = "it1.quilo-test.net";
inline constexpr std::string_view kAnyTlsCountry = "IT";
inline constexpr std::string_view kAnyTlsCountryProfile = "it-anytls";
inline constexpr std::string_view kShadowTlsPeerHost = "es1.quilo-test.net";
inline constexpr std::string_view kShadowTlsCountry = "ES";
inline constexpr std::string_view kShadowTlsCountryProfile = "es-shadowtls";
inline constexpr std::string_view kSnellPeerHost = "pt1.quilo-test.net";
inline constexpr std::string_view kSnellCountry = "PT";
inline constexpr std::string_view kSnellCountryProfile = "pt-snell";
// Our Hysteria2 peer (testing/hysteria2server) over QUIC with salamander, in a country of its own.
inline constexpr std::string_view kHysteria2PeerHost = "gr1.quilo-test.net";
inline constexpr std::string_view kHysteria2Country = "GR";
inline constexpr std::string_view kHysteria2CountryProfile = "gr-hysteria2";
// Our WebSocket peer over TLS with our VMess server inside (AT), and with our VLESS server
// inside (CH), each in a country of its own.
inline constexpr std::string_view kVmessWsPeerHost = "at1.quilo-test.net";
inline constexpr std::string_view kVmessWsCountry = "AT";
inline constexpr std::string_view kVmessWsCountryProfile = "at-vmess-ws";
inline constexpr std::string_view kVlessWsPeerHost = "ch1.quilo-test.net";
inline constexpr std::string_view kVlessWsCountry = "CH";
inline constexpr std::string_view kVlessWsCountryProfile = "ch-vless-ws";
// Our TUIC peer over QUIC, in a country of its own.
inline constexpr std::string_view kTuicPeerHost = "ie1.quilo-test.net";
inline constexpr std::string_view kTuicCountry = "IE";
inline constexpr std::string_view kTuicCountryProfile = "ie-tuic";

// ---- The capture
// ---------------------------------------------------------------------------------

enum class Transport { kTcp, kUdp };

// A destination the sandbox may send to: address and port over one transport.
struct Permit {
  std::string label;  // what it is: "control quilovpn.com", "resolver", "candidate us-trojan"
  base::IpAddress address;
  uint16_t port = 0;
  Transport transport = Transport::kTcp;
};

// One packet as the capture saw it.
struct Packet {
  // "tcp", "udp", "icmp", "icmpv6", "arp", or "ip protocol N"
  std::string protocol;
  base::IpAddress source;
  base::IpAddress destination;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  bool has_ports = false;  // false for a later IP fragment and for protocols without ports
  uint8_t icmp_type = 0;   // for ICMP and ICMPv6
  // For an ICMP "destination unreachable" (ICMPv6 too): the datagram it quotes, when that was
  // UDP and its header is whole: its source address and port.
  bool quotes_udp = false;
  base::IpAddress quoted_source;
  uint16_t quoted_source_port = 0;
  size_t length = 0;  // bytes on the wire

  // "udp 198.19.255.1:40001 -> 8.8.8.8:53 (60 bytes)"
  std::string String() const;
};

enum class Verdict { kPermitted, kLink, kLeak };

// What one Ethernet frame holds; false when it is too short or of a kind the capture does not
// read (the capture counts such a frame as a leak: nothing unread passes).
bool DecodeFrame(std::span<const uint8_t> frame, Packet& out);
// The verdict on a decoded packet under permits; *which names the permit that let it pass.
Verdict Classify(const Packet& packet, const std::vector<Permit>& permits,
                 const Permit** which = nullptr);

struct CaptureCounts {
  uint64_t packets = 0;    // every frame that arrived from the sandbox
  uint64_t permitted = 0;  // to a permitted destination
  uint64_t link = 0;       // ARP, neighbour discovery, listener reports
  uint64_t leaked = 0;     // anything else (frames the capture cannot read included)
  uint64_t dropped = 0;    // frames the kernel could not queue for the capture: uncounted
  std::map<std::string, uint64_t> by_permit;  // permitted packets per permit label
};

// Counts the frames arriving on one interface (from its peer) until stopped.
class Capture {
 public:
  // Starts counting on ifname inside ns: once this returns, every frame that arrives is seen.
  static base::Result<std::shared_ptr<Capture>> Start(const netns::NetNamespace& ns,
                                                      std::string_view ifname,
                                                      std::vector<Permit> permits);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Counts what is queued still, then stops; later frames are not counted. Safe to repeat.
  void Stop();

  const std::vector<Permit>& permits() const { return permits_; }
  CaptureCounts Counts() const;
  // The leaked packets in arrival order (the first 10,000).
  std::vector<Packet> Leaks() const;
  // Waits until pred holds for the counts (or the capture stopped); false when that does not
  // happen within limit.
  bool WaitFor(const std::function<bool(const CaptureCounts&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The same for a leaked packet that pred matches. Neither predicate may call the capture.
  bool WaitForLeak(const std::function<bool(const Packet&)>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  Capture() = default;
  void run();
  void count(std::span<const uint8_t> frame);
  void readQueued();

  std::vector<Permit> permits_;
  int fd_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::once_flag stopped_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool done_ = false;
  CaptureCounts counts_;
  std::vector<Packet> leaks_;
};

// ---- The world
// -----------------------------------------------------------------------------------

// A host of the world and what it serves there.
struct WorldHost {
  std::string name;  // empty for the resolver's addresses
  base::IpAddress address;
  std::string serves;  // "DNS on 53, DNS over HTTPS on 443", ...
};

// A proxy peer and the fake account profile that points at it.
struct WorldPeer {
  // "us-trojan" (trojan-tls), "us-ss", "de-ss" (shadowsocks-2022), "fi-awg" (amneziawg-udp),
  // "no-mieru" (mieru-tcp), "nl-tcp-reality" (vless-tcp-reality), "pl-xhttp-reality"
  // (vless-xhttp-reality), "cz-xhttp-tls" (vless-xhttp-tls), "be-tcp-tls" (vless-tcp-tls),
  // "se-grpc-tls" (vless-grpc-tls), "dk-naive" (naive-tcp)
  fakeaccount::FixtureProfile profile;
  std::string host;  // the host name of its share link
  base::IpAddress address;
  uint16_t port = 0;
  std::vector<Permit> endpoints;  // what the traffic guard lets through for it as a candidate
};

class World {
 public:
  // Brings the world up beside the calling thread's network namespace, which must be the
  // sandbox's (EnterNamespaces and PrivateMachineFolders have run): the namespace, the veth pair
  // with the sandbox's default routes through it, the servers and peers, and the sandbox-only
  // trust. The fake account API answers as ServeAccount(now) sets it up.
  static base::Result<std::unique_ptr<World>> Start(const Log& log);
  // Stop() unless that was done.
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Stops every capture, server and peer process, deletes the veth pair (the sandbox's routes go
  // with it), lets the world's namespace go and undoes the trust mounts. Safe to repeat.
  base::Error Stop(const Log& log = nullptr);

  const netns::NetNamespace& ns() const { return world_; }
  // The inode of the world's network namespace (to tell that nothing stays in it).
  uint64_t namespace_inode() const { return inode_; }
  // The addresses of the sandbox's and the world's ends of the veth.
  const base::IpAddress& sandbox_address() const { return sandbox_v4_; }
  const base::IpAddress& gateway() const { return world_v4_; }

  const std::vector<WorldHost>& hosts() const { return hosts_; }
  // The address DNS gives for name; invalid for a name the world does not know.
  base::IpAddress AddressOf(std::string_view name) const;
  const std::vector<WorldPeer>& peers() const { return peers_; }
  // The peer of a profile id; nullptr for another.
  const WorldPeer* Peer(std::string_view profile_id) const;

  fakeaccount::FakeAccount& account() const { return *account_; }
  // The update feed: its origin and the release server behind it.
  const std::string& update_origin() const { return update_origin_; }
  releaseserver::ReleaseServer& releases() const { return *releases_; }
  // Offers release on the feed: its release.json and release.sig, and its package at the path
  // its descriptor names. A later offer replaces it.
  base::Error OfferRelease(const FeedRelease& release);
  // The path of a file of the feed folder ("release.json"), and of the package offered last
  // (empty before an offer).
  std::string FeedPath(std::string_view name) const;
  std::string OfferedPackagePath() const;
  fakedns::Server& dns() const { return *dns_v4_; }
  // The test CA's certificate, the only root trusted in the sandbox while the world is up.
  const std::string& ca_pem() const;
  // "https://<web origin host>/api/mobile/v1/connectivity-check"
  std::string ConnectivityCheckUrl() const;
  // The processes the world runs (its peer programs).
  std::vector<pid_t> Processes() const;

  // The peer loss: every proxy peer stops (its connections go with it) until StartPeers. The
  // peers' addresses stay, so a connection to one is refused.
  void StopPeers();
  // Starts again the peers that are not running; once this returns they serve. A trojan peer is
  // tied to the calling thread (it ends with it).
  base::Error StartPeers();

  // Scripts the fake account API as a working account answers: the connectivity check (204) on
  // the web origin, the capabilities (with connection leases) on every origin, and the device
  // answers of a premium account made at now, whose recommendations name the world's peers.
  // With only_profiles, the recommendations name those profiles (ids) alone.
  void ServeAccount(const base::Time& now,
                    const std::vector<std::string>& only_profiles = {}) const;
  // Browser sign-in: capabilities that offer login requests at the public origins (the control
  // API origin aside), the device page with its assets, and the quick flows of a QuickServer
  // whose completed sign-ins hand out the session of ServeAccount's account. ServeAccount calls
  // it; a browser approves a request by posting its code to the device page.
  void ServeQuickSignIn(const base::Time& now) const;
  // The quick server that ServeQuickSignIn set up last.
  std::shared_ptr<fakeaccount::QuickServer> quick() const;
  // The six-digit code that completes the e-mail flows of that server (the world mails none).
  std::string EmailCode() const;

  // The sessions each underlay to the world's Mieru server carried, in accepted order.
  std::vector<size_t> MieruSessionsPerUnderlay() const;
  // The hellos the world's Reality peer opened, and the connections it relayed to its VLESS
  // server and those it passed on to the web host, since it last started.
  struct RealityCounts {
    int opened = 0;
    int relayed = 0;
    int passed = 0;
  };
  RealityCounts RealityPeerCounts() const;
  // What the XHTTP peer of a profile saw since it last started; empty for another profile or
  // while it is stopped.
  std::optional<xhttppeer::Snapshot> XhttpPeerSnapshot(std::string_view profile_id) const;

  // How long the bootstraps that the fake account API hands out from now on stay valid (an hour
  // unless set): a short life lets a test see the service move past several plan expiries.
  void SetBootstrapLifetime(std::chrono::milliseconds life);

  // The permitted destinations: the control hosts' addresses on 443, the update feed's host, the
  // resolver on 53 (UDP and TCP, both families), and the endpoints of the candidates given
  // (profile ids; every peer when empty). ControlAndResolverPermits holds the first three.
  std::vector<Permit> ControlPermits() const;
  std::vector<Permit> UpdatePermits() const;
  std::vector<Permit> ResolverPermits() const;
  std::vector<Permit> CandidatePermits(const std::vector<std::string>& profile_ids = {}) const;
  std::vector<Permit> ControlAndResolverPermits() const;

  // A capture on the world's end of the veth; it stops at the latest with the world.
  base::Result<std::shared_ptr<Capture>> StartCapture(std::vector<Permit> permits);

  // One line per host, for the demo.
  std::vector<std::string> Describe() const;

  struct Servers;
  struct RealityPeer;

 private:
  World();
  base::Error start(const Log& log);
  base::Error trustInSandbox(const Log& log);
  base::Error makeTunnelPeer();
  base::Result<std::unique_ptr<mieruserver::Server>> startMieruServer(
      const base::IpAddress& address, uint16_t port);
  base::Result<RealityPeer> startRealityPeer(const base::IpAddress& address, uint16_t port);
  // The peers of the kinds that only our own servers carry: XHTTP over Reality or TLS, and
  // VLESS over TLS; servers_->peers[index] is one of them.
  base::Error startOwnVlessPeer(size_t index);
  // Starts our HTTP/2 tunnel peer (gRPC or Naive) of servers_->peers[index].
  base::Error startTunnelPeer(size_t index);
  // The peers of the AnyTLS, ShadowTLS and Snell kinds; servers_->peers[index] is one of them.
  base::Error startMuxPeer(size_t index);
  // Our Hysteria2 peer of servers_->peers[index].
  base::Error startHysteria2Peer(size_t index);
  // Our WebSocket peer with the VMess or VLESS server inside; servers_->peers[index] is one.
  base::Error startWsPeer(size_t index);
  // Our TUIC peer of servers_->peers[index].
  base::Error startTuicPeer(size_t index);
  void addHost(std::string name, const base::IpAddress& address, std::string serves);

  netns::NetNamespace sandbox_;
  netns::NetNamespace world_;
  uint64_t inode_ = 0;
  bool linked_ = false;
  bool stopped_ = false;
  std::vector<std::string> mounts_;  // made in the sandbox, undone at the end
  base::IpAddress sandbox_v4_, world_v4_, sandbox_v6_, world_v6_;
  std::vector<WorldHost> hosts_;
  std::vector<WorldPeer> peers_;
  // The world's own profiles beside the fixture's (de-ss, fi-awg, no-mieru, nl-tcp-reality), for
  // the bootstraps it serves.
  std::vector<fakeaccount::FixtureProfile> own_profiles_;
  std::optional<wgpeer::PeerOptions> tunnel_options_;  // the AmneziaWG peer's, made at start
  base::Secret mieru_password_;                        // the Mieru server's user's, made at start
  // The Reality peer's private key and its VLESS server's user, made at start.
  base::Secret reality_private_key_;
  std::string reality_user_;
  // The user of our own VLESS peers of the other kinds (PL, CZ, BE), made at start.
  std::string own_vless_user_;
  base::Secret naive_password_;  // the Naive profile's, made when the world starts
  // The password of the AnyTLS, ShadowTLS and Snell peers (IT, ES, PT), and the key chain
  // "iPSK:uPSK" of the Shadowsocks 2022 server behind ShadowTLS, made at start.
  base::Secret mux_password_;
  std::string shadowtls_ss_keys_;
  // The Hysteria2 profile's password and its salamander password (GR), made at start.
  base::Secret hysteria2_password_;
  base::Secret hysteria2_obfs_password_;
  // The TUIC peer's user and password (IE), made at start.
  std::string tuic_user_;
  base::Secret tuic_password_;
  std::vector<std::string> control_hosts_;
  std::unique_ptr<fakeaccount::FakeAccount> account_;
  std::string update_origin_;
  std::string feed_path_;
  uint16_t update_port_ = 443;
  std::unique_ptr<releaseserver::ReleaseServer> releases_;  // on account_'s update origin
  std::string offered_package_path_;
  std::unique_ptr<fakedns::Server> dns_v4_;
  std::unique_ptr<fakedns::Server> dns_v6_;
  std::unique_ptr<Servers> servers_;
  // Read by the bootstrap answers the fake account API makes when asked.
  std::shared_ptr<std::atomic<int64_t>> bootstrap_life_ms_ =
      std::make_shared<std::atomic<int64_t>>(int64_t{3'600'000});
  std::mutex mu_;  // guards captures_
  std::vector<std::weak_ptr<Capture>> captures_;
  // Set by ServeQuickSignIn, which a const ServeAccount calls.
  mutable std::mutex quick_mu_;
  mutable std::shared_ptr<fakeaccount::QuickServer> quick_;
  mutable std::string email_code_;
};

}  // namespace quilo::sandbox
