/*
 * Builds a small closed internet for tests: a second network namespace joined to the sandbox's by
 * a veth pair, with every simulated host an address on its loopback. World::Start lays the link,
 * starts the fake account, resolvers and web host, then turns each proxy profile's share link into
 * a running server, and last replaces the sandbox's trust roots and resolver. A Capture listens on
 * the world's end of the link, where DecodeFrame and Classify sort each frame from the sandbox
 * against a list of permits. Whatever matches no permit and is no link upkeep counts as a leak.
 * Stop undoes everything and can be called at any stage.
 */
#include "testing/sandbox/world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <tuple>

#include "base/crypto.h"
#include "base/crypto_wg.h"
#include "base/decimal.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/random.h"
#include "base/url.h"
#include "core/account/origins.h"
#include "core/autoconnect/candidates.h"
#include "core/update/trust.h"
#include "service/engine/proof.h"
#include "service/link/link.h"
#include "testing/anytlsserver/anytlsserver.h"
#include "testing/fakeaccount/accountapi.h"
#include "testing/fakeaccount/devicekeys.h"
#include "testing/hysteria2server/hysteria2server.h"
#include "testing/mieruserver/mieruserver.h"
#include "testing/peers/peers.h"
#include "testing/realityserver/realityserver.h"
#include "testing/shadowtlsserver/shadowtlsserver.h"
#include "testing/snellserver/snellserver.h"
#include "testing/tempdir/tempdir.h"
#include "testing/tuicserver/tuicserver.h"
#include "testing/tunnelpeer/tunnelpeer.h"
#include "testing/vlessserver/vlessserver.h"
#include "testing/vmesspeer/vmesspeer.h"
#include "testing/wgpeer/peer.h"
#include "testing/wspeer/wspeer.h"

namespace quilo::sandbox {

namespace {

using namespace std::chrono_literals;

// Reads errno at the moment of the call, so it belongs directly after the failed system call, with
// no other system call in between that could overwrite the value.
base::Error sysErr(std::string_view op, std::string_view what) {
  return base::OsErr(op, what, errno);
}

// An empty Log is allowed and means silence: the destructor and the failure path of World::Start
// pass nullptr down to here.
void say(const Log& log, const std::string& line) {
  if (log) log(line);
}

base::IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return base::IpAddress::V4({a, b, c, d});
}

// Text that does not parse gives a default address instead of an error, so this is for constants
// that are known to be well formed.
base::IpAddress parsed(std::string_view text) {
  base::Result<base::IpAddress> a = base::IpAddress::Parse(text);
  return a ? *a : base::IpAddress();
}

// Joins two bytes in network order: 0x08 followed by 0x06 gives 0x0806. There is no bounds check
// here or in v4At and v6At below; DecodeFrame has to compare the frame's size with the last byte
// needed before it calls them.
uint16_t be16(std::span<const uint8_t> f, size_t at) {
  return static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
}

base::IpAddress v4At(std::span<const uint8_t> f, size_t at) {
  return base::IpAddress::V4({f[at], f[at + 1], f[at + 2], f[at + 3]});
}

base::IpAddress v6At(std::span<const uint8_t> f, size_t at) {
  std::array<uint8_t, 16> b{};
  std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(at), 16, b.begin());
  return base::IpAddress::V6(b);
}

// Gives "?" for an address that was never filled in, as with a frame too short to decode, and
// leaves the port out where the packet carries none, as in ICMP or a later fragment.
std::string endpointText(const base::IpAddress& a, uint16_t port, bool has_port) {
  if (!a.valid()) return "?";
  if (!has_port) return a.String();
  return base::HostPort{a.String(), port}.String();
}

// The address plan. The world's addresses are arbitrary: nothing leaves the two namespaces.
// The link between them, in the test hosts' range.
const base::IpAddress kSandboxV4 = v4(198, 19, 255, 1);
const base::IpAddress kWorldV4 = v4(198, 19, 255, 2);
constexpr int kLinkPrefixV4 = 30;
const base::IpAddress kSandboxV6 = parsed("fd51:7a6e:77::1");
const base::IpAddress kWorldV6 = parsed("fd51:7a6e:77::2");
constexpr int kLinkPrefixV6 = 64;
// The hosts: each origin on 198.18.1.<n>, the peers' host, the web host.
constexpr uint8_t kOriginNet = 1;
// Many of the peers listen on the same port 443, so each peer host has an address of its own. With
// a shared address their binds would collide, and Classify, which matches a permit by address,
// transport and port, could not tell one peer's traffic from another's.
const base::IpAddress kPeerAddress = v4(198, 18, 2, 1);
const base::IpAddress kSecondPeerAddress = v4(198, 18, 2, 2);
const base::IpAddress kWebAddress = v4(198, 18, 3, 1);
const base::IpAddress kTunnelPeerAddress = v4(198, 18, 2, 3);
const base::IpAddress kMieruPeerAddress = v4(198, 18, 2, 4);
const base::IpAddress kRealityPeerAddress = v4(198, 18, 2, 5);
const base::IpAddress kXhttpRealityPeerAddress = v4(198, 18, 2, 6);
const base::IpAddress kXhttpTlsPeerAddress = v4(198, 18, 2, 7);
const base::IpAddress kTcpTlsPeerAddress = v4(198, 18, 2, 8);
const base::IpAddress kGrpcPeerAddress = v4(198, 18, 2, 40);
const base::IpAddress kNaivePeerAddress = v4(198, 18, 2, 41);
const base::IpAddress kAnyTlsPeerAddress = v4(198, 18, 2, 44);
const base::IpAddress kShadowTlsPeerAddress = v4(198, 18, 2, 42);
const base::IpAddress kSnellPeerAddress = v4(198, 18, 2, 43);
const base::IpAddress kHysteria2PeerAddress = v4(198, 18, 2, 51);
const base::IpAddress kVmessWsPeerAddress = v4(198, 18, 6, 1);
const base::IpAddress kVlessWsPeerAddress = v4(198, 18, 6, 2);
const base::IpAddress kTuicPeerAddress = v4(198, 18, 7, 1);
// The update feed's host, apart from every account origin.
const base::IpAddress kUpdateAddress = v4(198, 18, 4, 1);

// The profiles of the fake account that point at the world's peers.
constexpr std::string_view kTrojanProfile = "us-trojan";
// start() looks both ids up among the fake account's fixture profiles. An id that is not found
// there simply adds no peer, without an error.
constexpr std::string_view kShadowsocksProfile = "us-ss";

// A peer in a second country, so that a change of country has somewhere to go. The fixture's own
// profiles there use transports the engine does not carry, so the world adds one of its own:
// Shadowsocks 2022 on a node of its own.
constexpr std::string_view kSecondCountryNode = "5e6f7a8b-9c0d-4e5f-9a6b-7c8d9e0f1a07";

// A third country whose profile the engine carries through a companion: AmneziaWG to a peer of
// our own on a node of its own. Inside the tunnel the client is 10.66.0.2 and the peer 10.66.0.1;
// what the client sends reaches every host of the world.
constexpr std::string_view kTunnelCountryNode = "6f7a8b9c-0d1e-4f6a-8b7c-8d9e0f1a2b08";
// Used twice, in the client's share link and in the peer's listen address, so both ends follow a
// change made here.
constexpr uint16_t kTunnelPort = 51820;
constexpr std::string_view kTunnelInterface = "awgpeer0";
// Both ends read these same numbers: tunnelCountryProfile writes them into the client's link and
// makeTunnelPeer hands them to the peer. AmneziaWG packets are only recognised when the two sides
// agree on them, so they must not be set in one place alone.
const server::AmneziaWGOptions kTunnelObfuscation = {
    5, 30, 60, 24, 40, 1020304050, 1122334455, 1223344556, 1324354657};

// A fourth country whose profile the engine carries through the Mieru companion: our Mieru
// server on a node of its own, which relays to every host of the world.
constexpr std::string_view kMieruCountryNode = "7a8b9c0d-1e2f-4a7b-8c9d-9e0f1a2b3c09";
constexpr uint16_t kMieruPort = 8964;
constexpr std::string_view kMieruUser = "quilo-no";

// A fifth country whose profile the engine carries through the XHTTP and Reality companion's TCP
// kind: our Reality peer on a node of its own. Its camouflage site is the web host, so the
// profile names that host; a hello that opens goes on to our VLESS server on the world's
// loopback, which relays to every host of the world.
constexpr std::string_view kRealityCountryNode = "8b9c0d1e-2f3a-4b8c-9d0e-0f1a2b3c4d0a";
constexpr uint16_t kRealityPort = 443;
// Hex text: the links carry it as it stands, while the servers get the decoded bytes, here the two
// bytes 0x5a and 0x17. Both Reality peers accept this one id, so the text must keep an even number
// of hex digits.
constexpr std::string_view kRealityShortId = "5a17";

// Three more countries, one for each VLESS kind that only our own servers carry: XHTTP behind a
// Reality peer (PL; its camouflage the web host too), XHTTP over TLS (CZ), plain VLESS over TLS
// (BE). Each relays to every host of the world.
constexpr std::string_view kXhttpRealityCountryNode = "9c0d1e2f-3a4b-4c9d-8e0f-1a2b3c4d5e0b";
constexpr std::string_view kXhttpTlsCountryNode = "0d1e2f3a-4b5c-4d0e-9f1a-2b3c4d5e6f0c";
constexpr std::string_view kTcpTlsCountryNode = "1e2f3a4b-5c6d-4e1f-8a2b-3c4d5e6f7a0d";
// Written into the share link only; the peer takes its path back from the parsed link. A change
// here therefore reaches client and server together, which also holds for the other XHTTP path and
// the two WebSocket paths.
constexpr std::string_view kXhttpRealityPath = "/pl";
constexpr std::string_view kXhttpTlsPath = "/cz";

// Two countries served by our HTTP/2 tunnel peer: VLESS over gRPC (SE; its profile names a
// browser fingerprint, so the TLS hello is of that shape) and Naive (DK), each relaying to every
// host of the world.
constexpr std::string_view kGrpcCountryNode = "2f3a4b5c-6d7e-4f2a-9b3c-4d5e6f7a8b0e";
constexpr std::string_view kNaiveCountryNode = "3a4b5c6d-7e8f-4a3b-8c4d-5e6f7a8b9c0f";
// Goes both into the client's link and, by a separate assignment in startTunnelPeer, into the
// peer's options. The name is part of the gRPC request path, so the two have to stay equal.
constexpr std::string_view kGrpcServiceName = "quilo.Tunnel";
constexpr std::string_view kNaiveUser = "quilo-dk";
// The nodes of our AnyTLS, ShadowTLS and Snell peers; the Shadowsocks 2022 server behind
// ShadowTLS listens on the world's loopback only.
constexpr std::string_view kAnyTlsCountryNode = "2f3a4b5c-6d7e-4f2a-9b3c-4d5e6f7a8b41";
constexpr std::string_view kShadowTlsCountryNode = "3a4b5c6d-7e8f-4a3b-8c4d-5e6f7a8b9c42";
constexpr std::string_view kSnellCountryNode = "4b5c6d7e-8f9a-4b4c-9d5e-6f7a8b9c0d43";
// A fixed port on the world's loopback that the ShadowTLS peer forwards to. The backends behind
// the two Reality peers work differently: they are asked for their port once they run.
constexpr uint16_t kShadowTlsBackendPort = 18388;
constexpr std::string_view kShadowTlsSsMethod = "2022-blake3-aes-128-gcm";
constexpr uint16_t kSnellPort = 6333;
// Our Hysteria2 peer's node (GR).
constexpr std::string_view kHysteria2CountryNode = "5d6e7f8a-9b0c-4d5e-8f6a-7b8c9d0e1f51";
// The WebSocket countries (AT: VMess inside, CH: VLESS inside): our peer upgrades the path on the
// CDN-style Host and hands the bytes to our protocol server, which relays to every host of the
// world.
constexpr std::string_view kVmessWsCountryNode = "5c6d7e8f-9a0b-4c5d-8e6f-7a8b9c0d1e61";
constexpr std::string_view kVlessWsCountryNode = "6d7e8f9a-0b1c-4d6e-9f7a-8b9c0d1e2f62";
constexpr std::string_view kVmessWsPath = "/at";
constexpr std::string_view kVlessWsPath = "/ch";
// The TUIC country: our peer on UDP 443, its datagrams relaying UDP, relaying to every host of
// the world.
constexpr std::string_view kTuicCountryNode = "7e8f9a0b-1c2d-4e7f-8a9b-0c1d2e3f4a71";

// The address of a peers' host; invalid for another name.
base::IpAddress peerAddress(std::string_view host) {
  // A new peer host needs a line here and an entry in the name list of World::start. Without the
  // first, start() refuses any profile that names the host; without the second, the address is
  // missing from the world's loopback and the resolvers do not know the name.
  if (host == kPeerHost) return kPeerAddress;
  if (host == kSecondPeerHost) return kSecondPeerAddress;
  if (host == kTunnelPeerHost) return kTunnelPeerAddress;
  if (host == kMieruPeerHost) return kMieruPeerAddress;
  if (host == kRealityPeerHost) return kRealityPeerAddress;
  if (host == kXhttpRealityPeerHost) return kXhttpRealityPeerAddress;
  if (host == kXhttpTlsPeerHost) return kXhttpTlsPeerAddress;
  if (host == kTcpTlsPeerHost) return kTcpTlsPeerAddress;
  if (host == kGrpcPeerHost) return kGrpcPeerAddress;
  if (host == kNaivePeerHost) return kNaivePeerAddress;
  if (host == kAnyTlsPeerHost) return kAnyTlsPeerAddress;
  if (host == kShadowTlsPeerHost) return kShadowTlsPeerAddress;
  if (host == kSnellPeerHost) return kSnellPeerAddress;
  if (host == kHysteria2PeerHost) return kHysteria2PeerAddress;
  if (host == kVmessWsPeerHost) return kVmessWsPeerAddress;
  if (host == kVlessWsPeerHost) return kVlessWsPeerAddress;
  if (host == kTuicPeerHost) return kTuicPeerAddress;
  return {};
}

// The public key is kept as raw bytes, not as text. Each profile builder encodes it in the form
// its link wants: percent-escaped base64 for AmneziaWG, unpadded URL-safe base64 for Reality.
struct KeyPair {
  base::Secret private_key;
  std::string public_key;
};

// A fresh X25519 key pair, as the tunnel's keys are.
base::Result<KeyPair> newKeyPair() {
  base::Result<base::Secret> priv = base::X25519GeneratePrivateKey();
  if (!priv) return base::Fail(priv.error());
  base::Result<std::string> pub = base::X25519PublicKey(*priv);
  if (!pub) return base::Fail(pub.error());
  return KeyPair{std::move(*priv), std::move(*pub)};
}

// A key in a share link: standard base64 with every character that is not a letter or a digit
// percent-escaped.
std::string linkKey(std::string_view key) {
  std::string out;
  // Standard base64 can contain '+', '/' and '=', which have meanings of their own in a URL; they
  // become %2B, %2F and %3D. A 32-byte key encodes to 44 characters ending in '=', so every X25519
  // key needs at least that one escape.
  for (char c : base::Base64Encode(key)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out.push_back(c);
    } else {
      // Four bytes hold the percent sign, two hex digits and the terminating NUL that snprintf
      // writes.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      out += escaped;
    }
  }
  return out;
}

// The profile of the world's AmneziaWG peer, with the client's private key and the peer's public
// key, and the peer's own side of the same keys.
fakeaccount::FixtureProfile tunnelCountryProfile(const base::Secret& client_private,
                                                 std::string_view peer_public) {
  const server::AmneziaWGOptions& a = kTunnelObfuscation;
  std::string link = "awg://" + linkKey(client_private.Reveal()) + "@" +
                     std::string(kTunnelPeerHost) + ":" + std::to_string(kTunnelPort) +
                     "?publickey=" + linkKey(peer_public) + "&address=10.66.0.2/32&mtu=1420" +
                     "&jc=" + std::to_string(a.jc) + "&jmin=" + std::to_string(a.jmin) +
                     "&jmax=" + std::to_string(a.jmax) + "&s1=" + std::to_string(a.s1) +
                     "&s2=" + std::to_string(a.s2) + "&h1=" + std::to_string(a.h1) +
                     "&h2=" + std::to_string(a.h2) + "&h3=" + std::to_string(a.h3) +
                     "&h4=" + std::to_string(a.h4) + "#FI";
  // The values are given by position, in the same order in all these builders: country, profile
  // id, node id, three short descriptive texts and the share link. start() later parses that link
  // again to configure the server.
  return {std::string(kTunnelCountry),
          std::string(kTunnelCountryProfile),
          std::string(kTunnelCountryNode),
          "amneziawg-udp",
          "amneziawg",
          "Helsinki AmneziaWG",
          std::move(link)};
}

// The profile of the world's Mieru server, with its user's password.
fakeaccount::FixtureProfile mieruCountryProfile(const base::Secret& password) {
  // Here the port travels in the query and not after the host. It is the same constant the query
  // is built from, and start() reads it back from the parsed link to set up the listener.
  return {std::string(kMieruCountry),
          std::string(kMieruCountryProfile),
          std::string(kMieruCountryNode),
          "mieru-tcp",
          "mieru",
          "Oslo Mieru",
          "mierus://" + std::string(kMieruUser) + ":" + password.Reveal() + "@" +
              std::string(kMieruPeerHost) + "?profile=default&port=" + std::to_string(kMieruPort) +
              "&protocol=TCP&multiplexing=MULTIPLEXING_LOW#NO"};
}

// The profile of the world's Reality peer: its public key (URL-safe base64 without padding), the
// short id, the web host as the name the hello carries, and the VLESS user behind it, a vision
// account as such profiles mostly are.
fakeaccount::FixtureProfile realityCountryProfile(std::string_view public_key,
                                                  std::string_view user) {
  return {std::string(kRealityCountry),
          std::string(kRealityCountryProfile),
          std::string(kRealityCountryNode),
          "vless-tcp-reality",
          "vless",
          "Amsterdam Reality",
          "vless://" + std::string(user) + "@" + std::string(kRealityPeerHost) + ":" +
              std::to_string(kRealityPort) + "?security=reality&sni=" + std::string(kWebHost) +
              "&pbk=" +
              base::Base64Encode(public_key, base::Base64Alphabet::kUrl,
                                 base::Base64Padding::kUnpadded) +
              "&sid=" + std::string(kRealityShortId) + "&flow=xtls-rprx-vision&fp=chrome#NL"};
}

// The profiles of our own VLESS peers of the other kinds, all for one user.
fakeaccount::FixtureProfile xhttpRealityCountryProfile(std::string_view public_key,
                                                       std::string_view user) {
  // Shares the key pair and the short id with the other Reality peer but has another VLESS user.
  // The link asks for no flow, and "type=xhttp" is what makes PeerServer::ownVless claim this
  // profile in spite of its Reality security.
  return {std::string(kXhttpRealityCountry),
          std::string(kXhttpRealityCountryProfile),
          std::string(kXhttpRealityCountryNode),
          "vless-xhttp-reality",
          "vless",
          "Warsaw XHTTP Reality",
          "vless://" + std::string(user) + "@" + std::string(kXhttpRealityPeerHost) + ":443" +
              "?type=xhttp&path=" + std::string(kXhttpRealityPath) +
              "&mode=auto&security=reality&sni=" + std::string(kWebHost) + "&pbk=" +
              base::Base64Encode(public_key, base::Base64Alphabet::kUrl,
                                 base::Base64Padding::kUnpadded) +
              "&sid=" + std::string(kRealityShortId) + "&fp=chrome#PL"};
}

// The server name is the peer's own host and not the web host, because this peer answers the TLS
// handshake itself with a certificate that start() issues for exactly this name.
fakeaccount::FixtureProfile xhttpTlsCountryProfile(std::string_view user) {
  return {std::string(kXhttpTlsCountry),
          std::string(kXhttpTlsCountryProfile),
          std::string(kXhttpTlsCountryNode),
          "vless-xhttp-tls",
          "vless",
          "Prague XHTTP TLS",
          "vless://" + std::string(user) + "@" + std::string(kXhttpTlsPeerHost) + ":443" +
              "?type=xhttp&path=" + std::string(kXhttpTlsPath) +
              "&mode=auto&security=tls&sni=" + std::string(kXhttpTlsPeerHost) + "&fp=chrome#CZ"};
}

// No transport type is given. startOwnVlessPeer takes every transport other than "xhttp" as plain
// VLESS directly over TLS, so this profile ends up at the VLESS server without any peer in front
// of it.
fakeaccount::FixtureProfile tcpTlsCountryProfile(std::string_view user) {
  return {std::string(kTcpTlsCountry),
          std::string(kTcpTlsCountryProfile),
          std::string(kTcpTlsCountryNode),
          "vless-tcp-tls",
          "vless",
          "Brussels TLS",
          "vless://" + std::string(user) + "@" + std::string(kTcpTlsPeerHost) + ":443" +
              "?security=tls&sni=" + std::string(kTcpTlsPeerHost) + "&fp=chrome#BE"};
}

// "type=grpc" decides where this profile is served: PeerServer::onTunnelPeer looks at the parsed
// transport type and sends it to the HTTP/2 tunnel peer, while VLESS links of other types go
// elsewhere.
fakeaccount::FixtureProfile grpcCountryProfile(std::string_view user) {
  return {std::string(kGrpcCountry),
          std::string(kGrpcCountryProfile),
          std::string(kGrpcCountryNode),
          "vless-grpc-tls",
          "vless",
          "Stockholm gRPC",
          "vless://" + std::string(user) + "@" + std::string(kGrpcPeerHost) + ":443" +
              "?type=grpc&serviceName=" + std::string(kGrpcServiceName) +
              "&security=tls&sni=" + std::string(kGrpcPeerHost) + "&fp=firefox#SE"};
}

fakeaccount::FixtureProfile naiveCountryProfile(const base::Secret& password) {
  return {std::string(kNaiveCountry),
          std::string(kNaiveCountryProfile),
          std::string(kNaiveCountryNode),
          "naive-tcp",
          "naive",
          "Copenhagen Naive",
          "naive+https://" + std::string(kNaiveUser) + ":" + password.Reveal() + "@" +
              std::string(kNaivePeerHost) + ":443?insecure_concurrency=2#DK"};
}

// The profiles of our AnyTLS, ShadowTLS and Snell peers, all with one password; ShadowTLS's
// inner Shadowsocks 2022 profile has the key chain "iPSK:uPSK" (keys) and the web host as its
// handshake site.
fakeaccount::FixtureProfile anyTlsCountryProfile(const base::Secret& password) {
  return {std::string(kAnyTlsCountry),
          std::string(kAnyTlsCountryProfile),
          std::string(kAnyTlsCountryNode),
          "anytls-tcp",
          "anytls",
          "Milan AnyTLS",
          "anytls://" + password.Reveal() + "@" + std::string(kAnyTlsPeerHost) +
              ":443?sni=" + std::string(kAnyTlsPeerHost) + "#IT"};
}

fakeaccount::FixtureProfile shadowTlsCountryProfile(const base::Secret& password,
                                                    std::string_view keys) {
  // Splits the key chain at its first colon. The base64 alphabet has no colon, so the split cannot
  // fall inside a key: for "AAAA:BBBB" the colon is at 4, the server key is characters 0 to 3 and
  // the user key starts at 5.
  const size_t colon = keys.find(':');
  // Decodes the base64 only to have linkKey encode it again with '+', '/' and '=' escaped for the
  // query. Text that does not decode gives an empty parameter.
  auto escaped = [](std::string_view b64) {
    base::Result<std::string> raw = base::Base64Decode(b64);
    return raw ? linkKey(*raw) : std::string();
  };
  return {std::string(kShadowTlsCountry),
          std::string(kShadowTlsCountryProfile),
          std::string(kShadowTlsCountryNode),
          "shadowtls-tcp",
          "shadowtls",
          "Madrid ShadowTLS",
          "shadowtls://" + password.Reveal() + "@" + std::string(kShadowTlsPeerHost) +
              ":443?version=3&sni=" + std::string(kWebHost) + "&handshake=" +
              std::string(kWebHost) + "&ss_method=" + std::string(kShadowTlsSsMethod) +
              "&ss_server_psk=" + escaped(keys.substr(0, colon)) +
              "&ss_user_psk=" + escaped(keys.substr(colon + 1)) +
              "&ss_port=" + std::to_string(kShadowTlsBackendPort) + "#ES"};
}

// The user name in front of the password is not decoration: startMuxPeer takes it from the parsed
// link as the server's user key, and the "obfs=tls" mode comes back from the link the same way.
fakeaccount::FixtureProfile snellCountryProfile(const base::Secret& password) {
  return {std::string(kSnellCountry),
          std::string(kSnellCountryProfile),
          std::string(kSnellCountryNode),
          "snell-tcp",
          "snell",
          "Lisbon Snell",
          "snell://quilo-pt:" + password.Reveal() + "@" + std::string(kSnellPeerHost) + ":" +
              std::to_string(kSnellPort) +
              "?version=4&obfs=tls&obfs-host=" + std::string(kWebHost) + "#PT"};
}

// The profile of our Hysteria2 peer: its password and salamander's.
fakeaccount::FixtureProfile hysteria2CountryProfile(const base::Secret& password,
                                                    const base::Secret& obfs_password) {
  // Two separate secrets: one authenticates the user, the other keys the salamander disguise of
  // the datagrams. startHysteria2Peer gives the server the same pair from the world's fields, so
  // both ends must keep using these two in the same roles.
  return {std::string(kHysteria2Country),
          std::string(kHysteria2CountryProfile),
          std::string(kHysteria2CountryNode),
          "hysteria2-udp",
          "hysteria2",
          "Athens Hysteria2",
          "hysteria2://" + password.Reveal() + "@" + std::string(kHysteria2PeerHost) +
              ":443?sni=" + std::string(kHysteria2PeerHost) +
              "&obfs=salamander&obfs-password=" + obfs_password.Reveal() + "#GR"};
}

// The TUIC profile of the world's TUIC user.
fakeaccount::FixtureProfile tuicCountryProfile(std::string_view user,
                                               const base::Secret& password) {
  // The "alpn=h3" given here is also what the server offers, since startTuicPeer copies the parsed
  // list. The user and the password, in contrast, reach the server from the world's own fields and
  // not from the link.
  return {std::string(kTuicCountry),
          std::string(kTuicCountryProfile),
          std::string(kTuicCountryNode),
          "tuic-udp",
          "tuic",
          "Dublin TUIC",
          "tuic://" + std::string(user) + ":" + password.Reveal() + "@" +
              std::string(kTuicPeerHost) + ":443?congestion_control=bbr&udp_relay_mode=native&" +
              "alpn=h3&sni=" + std::string(kTuicPeerHost) + "#IE"};
}

// The WebSocket profiles, for the world's VLESS user (CH) and a VMess user of their own (AT).
fakeaccount::FixtureProfile vmessWsCountryProfile(std::string_view user) {
  // The JSON is put together by hand without any escaping. That works because the values are host
  // names, a UUID and a fixed path, none of which contains a quote or a backslash; a value that
  // could contain one would need a JSON writer.
  const std::string payload =
      R"({"v":"2","ps":"Vienna WebSocket","add":")" + std::string(kVmessWsPeerHost) +
      R"(","port":"443","id":")" + std::string(user) +
      R"(","aid":"0","scy":"auto","net":"ws","path":")" + std::string(kVmessWsPath) +
      R"(","host":")" + std::string(kVmessWsPeerHost) + R"(","tls":"tls","sni":")" +
      std::string(kVmessWsPeerHost) + R"("})";
  return {std::string(kVmessWsCountry),
          std::string(kVmessWsCountryProfile),
          std::string(kVmessWsCountryNode),
          "vmess-websocket-tls",
          "vmess",
          "Vienna WebSocket",
          "vmess://" + base::Base64Encode(payload)};
}

// Host header and TLS server name are both the peer's own host. startWsPeer takes the path and the
// host it accepts from this same link, and start() issues the certificate for the server name.
fakeaccount::FixtureProfile vlessWsCountryProfile(std::string_view user) {
  return {std::string(kVlessWsCountry),
          std::string(kVlessWsCountryProfile),
          std::string(kVlessWsCountryNode),
          "vless-websocket-tls",
          "vless",
          "Zurich WebSocket",
          "vless://" + std::string(user) + "@" + std::string(kVlessWsPeerHost) + ":443" +
              "?type=ws&path=" + std::string(kVlessWsPath) +
              "&host=" + std::string(kVlessWsPeerHost) +
              "&security=tls&sni=" + std::string(kVlessWsPeerHost) + "#CH"};
}

fakeaccount::FixtureProfile secondCountryProfile() {
  std::string psk;
  // Fills the key with the bytes 0xa0 to 0xaf. Sixteen bytes is the key length that an aes-128
  // method of Shadowsocks 2022 requires. The key is the same in every run, unlike the random
  // credentials of the other peers in makeTunnelPeer.
  for (int i = 0; i < 16; ++i) psk.push_back(static_cast<char>(0xa0 + i));
  return {std::string(kSecondCountry),
          std::string(kSecondCountryProfile),
          std::string(kSecondCountryNode),
          "shadowsocks-2022",
          "shadowsocks",
          "Frankfurt Shadowsocks",
          "ss://" + base::Base64Encode("2022-blake3-aes-128-gcm:" + base::Base64Encode(psk)) + "@" +
              std::string(kSecondPeerHost) + ":8388#DE"};
}

// The update feed of the build's trust policy: its origin ("https://" + host [":" port]), the
// port its listener takes, and the feed folder's path.
struct Feed {
  std::string origin;
  std::string hostname;
  uint16_t port = 443;
  std::string path;
};

base::Result<Feed> buildFeed() {
  base::Result<update::TrustPolicy> policy = update::BuildTrust();
  if (!policy) return base::Fail(base::Wrap(policy.error(), "the build's update trust: %w"));
  const base::HttpsUrl& url = *policy->base_url;
  // The origin keeps the host with any explicit port, as requests name it, while the hostname
  // alone goes into the resolvers. Port 443 stands unless the URL carries one.
  Feed f{"https://" + url.host, url.hostname, 443, url.path};
  if (url.has_port) {
    // A port that does not parse as a 16-bit number, or is 0, is refused here, since a listener, a
    // permit and an origin entry are all built from it later.
    std::optional<uint16_t> port = base::ParseUint<uint16_t>(url.port);
    if (!port || *port == 0) return base::Fail(base::Error::New("update feed port " + url.port));
    f.port = *port;
  }
  return f;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// The name OpenSSL looks a CA up by in a certificate folder: its subject hash, ".0".
base::Result<std::string> hashedName(const std::string& pem) {
  // BIO_new_mem_buf does not copy, so pem has to outlive the BIO, which it does within this
  // function. A failed BIO falls through to a null certificate, so both failures end in the one
  // check below.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!cert) return base::Fail(base::Error::New("the world's CA certificate does not parse"));
  // OpenSSL wants eight hex digits with leading zeros: a hash of 0x1a2b gives "00001a2b.0". The
  // number after the dot tells apart certificates with equal hashes; with a single CA in the
  // folder it is 0.
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  return std::string(name);
}

// lstat does not follow a symbolic link, so a link counts as neither a regular file nor, in
// isFolder, as a folder. In trustInSandbox a linked resolv.conf is therefore left alone, and a
// linked certificate folder is an error.
bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- Packets
// ---------------------------------------------------------------------------------------

std::string Packet::String() const {
  std::string out = protocol;
  if (protocol == "icmp" || protocol == "icmpv6") out += " type " + std::to_string(icmp_type);
  out += " " + endpointText(source, source_port, has_ports) + " -> " +
         endpointText(destination, destination_port, has_ports);
  out += " (" + std::to_string(length) + " bytes)";
  return out;
}

// Takes an Ethernet frame apart as far as Classify needs it. Every read is preceded by a size
// check, and false means that the frame is cut short or of a type not handled. Even then out names
// what was seen, so that a leak report, which is what Capture::count makes of such a frame, still
// says something useful.
bool DecodeFrame(std::span<const uint8_t> f, Packet& out) {
  out = Packet{};
  out.length = f.size();
  if (f.size() < 14) {
    out.protocol = "short frame";
    return false;
  }
  // An Ethernet header is two 6-byte hardware addresses and the 2-byte type at offset 12, so the
  // payload starts at 14. off follows that start through the rest of the function.
  size_t off = 14;
  uint16_t type = be16(f, 12);
  // A VLAN tag adds 4 bytes: the real type moves to offset 16 and the payload to 18. A second tag
  // would leave 0x8100 as the type, which no branch below handles, so the frame is reported as not
  // decoded.
  if (type == 0x8100 && f.size() >= 18) {  // one VLAN tag
    type = be16(f, 16);
    off = 18;
  }
  char unknown[32];
  // Set before anything else is examined, so a frame that fails a later check is still named by
  // its type, for instance "ethertype 0x0800" for an IPv4 packet with a broken header.
  std::snprintf(unknown, sizeof unknown, "ethertype 0x%04x", type);
  out.protocol = unknown;

  auto ports = [&](size_t l4) {
    // TCP and UDP both begin with the source and destination port, so four bytes are enough for
    // either. If they are not in the frame, has_ports stays false and the port fields keep their
    // defaults.
    if (l4 + 4 > f.size()) return;
    out.source_port = be16(f, l4);
    out.destination_port = be16(f, l4 + 2);
    out.has_ports = true;
  };
  // The datagram an ICMP "destination unreachable" quotes from q on: its IP header (without
  // extension headers) and the UDP ports after it.
  auto quoted = [&](uint8_t proto, size_t q) {
    // "Destination unreachable" is type 3 in ICMP (IP protocol 1) and type 1 in ICMPv6 (protocol
    // 58). Other messages quote nothing that Classify makes use of.
    const bool unreachable =
        (proto == 1 && out.icmp_type == 3) || (proto == 58 && out.icmp_type == 1);
    if (!unreachable) return;
    if (proto == 1 && q + 20 <= f.size() && (f[q] >> 4) == 4) {
      // The low four bits of the first byte count the header in 32-bit words: 0x45 gives 5 * 4 =
      // 20 bytes. The UDP ports follow directly after, which is why the next check wants ihl + 4
      // bytes.
      const size_t ihl = static_cast<size_t>(f[q] & 0x0f) * 4;
      if (ihl >= 20 && f[q + 9] == 17 && q + ihl + 4 <= f.size()) {
        out.quotes_udp = true;
        out.quoted_source = v4At(f, q + 12);
        out.quoted_source_port = be16(f, q + ihl);
      }
    } else if (proto == 58 && q + 44 <= f.size() && (f[q] >> 4) == 6 && f[q + 6] == 17) {
      out.quotes_udp = true;
      out.quoted_source = v6At(f, q + 8);
      // The IPv6 header is always 40 bytes, so the source port is at q + 40; the 44 bytes checked
      // above cover it and the destination port.
      out.quoted_source_port = be16(f, q + 40);
    }
  };
  auto transport = [&](uint8_t proto, size_t l4, bool first_fragment) {
    switch (proto) {
      case 6:
        out.protocol = "tcp";
        break;
      case 17:
        out.protocol = "udp";
        break;
      case 1:
        out.protocol = "icmp";
        break;
      case 58:
        out.protocol = "icmpv6";
        break;
      default:
        out.protocol = "ip protocol " + std::to_string(proto);
        return;
    }
    // Only the first fragment of a datagram contains the transport header. In a later one the same
    // offset holds payload, and reading ports or an ICMP type from it would yield arbitrary
    // numbers.
    if (!first_fragment) return;
    if (proto == 6 || proto == 17) {
      ports(l4);
    } else if (l4 < f.size()) {
      out.icmp_type = f[l4];
      // The ICMP header takes 8 bytes, and the quoted packet starts right behind it.
      quoted(proto, l4 + 8);
    }
  };

  if (type == 0x0806) {  // ARP: sender and target protocol addresses for IPv4 over Ethernet
    out.protocol = "arp";
    // ARP for IPv4 over Ethernet is 28 bytes: 8 of header, then hardware and protocol address of
    // the sender and of the target. The sender's address is thus at 8 + 6 = 14 and the target's at
    // 14 + 4 + 6 = 24. A shorter one still returns true, because Classify needs only the protocol.
    if (f.size() >= off + 28) {
      out.source = v4At(f, off + 14);
      out.destination = v4At(f, off + 24);
    }
    return true;
  }
  if (type == 0x0800) {
    if (f.size() < off + 20) return false;
    const size_t ihl = static_cast<size_t>(f[off] & 0x0f) * 4;
    // A header length below 20 bytes is impossible in IPv4, and one beyond the frame would put the
    // transport offset outside it, so both are refused before off + ihl is used.
    if ((f[off] >> 4) != 4 || ihl < 20 || f.size() < off + ihl) return false;
    out.source = v4At(f, off + 12);
    out.destination = v4At(f, off + 16);
    // The mask keeps the 13-bit fragment offset and drops the flags. 0x4000, "do not fragment",
    // gives 0 and is a first fragment; 0x00b9 gives 185, a piece that starts at byte 185 * 8 =
    // 1480 of its datagram.
    const bool first = (be16(f, off + 6) & 0x1fff) == 0;
    transport(f[off + 9], off + ihl, first);
    return true;
  }
  if (type == 0x86dd) {
    if (f.size() < off + 40 || (f[off] >> 4) != 6) return false;
    out.source = v6At(f, off + 8);
    out.destination = v6At(f, off + 24);
    // next always holds the type of the header that starts at l4; the loop below moves both
    // forward together until next is a transport protocol. At most eight extension headers are
    // followed. If the chain is longer, next is still an extension number, transport() names it
    // "ip protocol" with that number and Classify counts it as a leak.
    uint8_t next = f[off + 6];
    size_t l4 = off + 40;
    bool first = true;
    // Hop-by-hop, routing and destination options, and the fragment header.
    for (int i = 0; i < 8; ++i) {
      if (next == 0 || next == 43 || next == 60) {
        if (l4 + 2 > f.size()) return false;
        next = f[l4];
        // The length byte counts units of 8 bytes beyond the first one: 0 means a header of 8
        // bytes, 1 means 16. Adding one before multiplying also makes sure that the loop moves
        // forward.
        l4 += (static_cast<size_t>(f[l4 + 1]) + 1) * 8;
      } else if (next == 44) {
        if (l4 + 8 > f.size()) return false;
        // In this field the offset takes the upper 13 bits; the low three are two reserved bits
        // and "more fragments". So 0x0001 is the first of several fragments, while 0x05a9 masks to
        // 0x05a8, a later one.
        first = (be16(f, l4 + 2) & 0xfff8) == 0;
        next = f[l4];
        l4 += 8;
      } else {
        break;
      }
    }
    transport(next, l4, first);
    return true;
  }
  return false;
}

// Everything is a leak unless one of the steps finds a reason otherwise. The order matters: link
// upkeep first, then ICMP errors about UDP, then TCP and UDP against the permits, where the first
// match wins. which, if asked for, is set only together with kPermitted and points into permits,
// so it is valid only as long as that vector is unchanged.
Verdict Classify(const Packet& p, const std::vector<Permit>& permits, const Permit** which) {
  if (which) *which = nullptr;
  if (p.protocol == "arp") return Verdict::kLink;
  // Neighbour discovery (133 to 137) and multicast listener reports (130 to 132, 143): the
  // link's own upkeep, which carries nothing to a host.
  if (p.protocol == "icmpv6" &&
      ((p.icmp_type >= 133 && p.icmp_type <= 137) || (p.icmp_type >= 130 && p.icmp_type <= 132) ||
       p.icmp_type == 143)) {
    return Verdict::kLink;
  }
  // The kernel's answer that a datagram of a permitted UDP server found its port closed (a run
  // that ended while the server still sent): that server's own traffic coming back, nothing of
  // the host's.
  if (p.quotes_udp && p.quoted_source == p.destination) {
    for (const Permit& permit : permits) {
      if (permit.address != p.destination || permit.transport == Transport::kTcp ||
          permit.port != p.quoted_source_port) {
        continue;
      }
      if (which) *which = &permit;
      return Verdict::kPermitted;
    }
    // A quote that matches no permit ends here and does not go on to the port checks below, which
    // have no ports of an ICMP message to look at.
    return Verdict::kLeak;
  }
  const bool tcp = p.protocol == "tcp";
  // What is neither TCP nor UDP has no permit to match, so an ordinary ping counts as a leak, as
  // does any other IP protocol.
  if (!tcp && p.protocol != "udp") return Verdict::kLeak;
  for (const Permit& permit : permits) {
    if (permit.address != p.destination) continue;
    if ((permit.transport == Transport::kTcp) != tcp) continue;
    // A later fragment carries no port: it belongs to a datagram to this address.
    if (p.has_ports && permit.port != p.destination_port) continue;
    if (which) *which = &permit;
    return Verdict::kPermitted;
  }
  return Verdict::kLeak;
}

// ---- The capture
// ---------------------------------------------------------------------------------

base::Result<std::shared_ptr<Capture>> Capture::Start(const netns::NetNamespace& ns,
                                                      std::string_view ifname,
                                                      std::vector<Permit> permits) {
  // A socket belongs to the network namespace in which it was opened and stays there. Only the
  // setup therefore runs inside ns; the reading thread can poll the descriptor from any namespace.
  std::shared_ptr<Capture> c(new Capture());
  c->permits_ = std::move(permits);
  const std::string name(ifname);
  base::Error err;
  // The callback returns nothing, so its failures travel through err, while ran only tells whether
  // the namespace could be entered. Both have to be looked at afterwards.
  auto ran = ns.Run([&] {
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
      err = sysErr("interface", name);
      return;
    }
    // Protocol 0 receives nothing until the bind below names the interface: no frame of another
    // interface is ever counted.
    c->fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (c->fd_ < 0) {
      err = sysErr("socket", "AF_PACKET");
      return;
    }
    // Room for bursts (root may go beyond the system's limit); what does not fit is counted as
    // dropped.
    int size = 16 << 20;
    // The forced size needs a privilege. The plain option in its place is capped by the system's
    // limit, so the capture then runs with a smaller queue, and any loss shows up in the dropped
    // count.
    if (::setsockopt(c->fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // What the world sends back is not the sandbox's.
    int one = 1;
    ::setsockopt(c->fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(index);
    if (::bind(c->fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      err = sysErr("bind", "AF_PACKET on " + name);
      return;
    }
    // Reading resets the kernel's counters, so the drops that run() reads at the end belong to
    // this capture alone, counted from this point.
    tpacket_stats stats{};
    socklen_t len = sizeof stats;
    ::getsockopt(c->fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len);  // reads and resets
  });
  if (!ran) err = ran.error();
  if (!err) {
    c->wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (c->wake_ < 0) err = sysErr("eventfd", "capture");
  }
  if (err) {
    // No thread exists yet. The last reference goes with this return, and the destructor's Stop()
    // closes whichever of the two descriptors had been opened.
    c->done_ = true;
    return base::Fail(base::Wrap(err, "capture on " + name + ": %w"));
  }
  // The thread gets a plain pointer on purpose. A shared_ptr in it would keep the capture alive
  // for as long as the thread runs, so dropping the caller's last reference would never stop it.
  // The plain pointer stays valid because the destructor joins the thread first.
  Capture* self = c.get();
  c->thread_ = std::thread([self] { self->run(); });
  return c;
}

Capture::~Capture() { Stop(); }

// Ends the thread, then closes the descriptors: the other way round the thread could poll a number
// that had been closed or reused. call_once makes a second call harmless, and a call that comes in
// at the same time returns only when the first is done, so after any return from here the counts
// are final.
void Capture::Stop() {
  std::call_once(stopped_, [this] {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
    fd_ = wake_ = -1;
    // Taken only after the join, because the thread itself needs mu_ for its last counts and would
    // otherwise wait forever. Once done_ is set, waiters wake up and judge by the final numbers.
    std::lock_guard lock(mu_);
    done_ = true;
    changed_.notify_all();
  });
}

void Capture::run() {
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // A signal can interrupt the poll. The array is made anew in each round with both revents at
    // 0, so the interrupted round does nothing and the loop polls again.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    // Frames are drained before the wake-up is looked at, and once more after the loop, so a stop
    // does not lose what was already queued.
    if (p[0].revents != 0) readQueued();
    if (p[1].revents != 0) break;
  }
  // What arrived before the stop still counts.
  readQueued();
  tpacket_stats stats{};
  socklen_t len = sizeof stats;
  // tp_drops counts the frames the kernel threw away because the queue was full. Reading resets
  // it, so it is read once, here; until the thread ends, the dropped count does not include these.
  if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len) == 0) {
    std::lock_guard lock(mu_);
    counts_.dropped += stats.tp_drops;
  }
}

void Capture::readQueued() {
  // Large enough for an IP packet of the maximum 64 KiB plus its link header, since a veth can
  // pass on segments that have not been split to the MTU.
  std::vector<uint8_t> buf(65536 + 64);
  while (true) {
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    // MSG_DONTWAIT lets the loop empty the queue and then return to poll. MSG_TRUNC makes the
    // result the real length of the frame even when it exceeds the buffer, which is why count()
    // below gets the smaller of the two.
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing queued
    }
    // Covers kernels that do not know the option set in Start, whose result is not looked at:
    // without either filter the world's own replies would be measured against the sandbox's
    // permits.
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    count(std::span<const uint8_t>(buf.data(), std::min(static_cast<size_t>(n), buf.size())));
  }
}

void Capture::count(std::span<const uint8_t> frame) {
  Packet p;
  const Permit* which = nullptr;
  // A frame that cannot be decoded is counted as a leak, so traffic of an unforeseen kind makes a
  // test fail instead of passing unnoticed.
  const Verdict v = DecodeFrame(frame, p) ? Classify(p, permits_, &which) : Verdict::kLeak;
  std::lock_guard lock(mu_);
  // Every frame raises packets and exactly one of permitted, link and leaked, so the three add up
  // to packets. The entries of by_permit add up to permitted in the same way; permits with equal
  // labels share one entry.
  ++counts_.packets;
  switch (v) {
    case Verdict::kPermitted:
      ++counts_.permitted;
      ++counts_.by_permit[which->label];
      break;
    case Verdict::kLink:
      ++counts_.link;
      break;
    case Verdict::kLeak:
      ++counts_.leaked;
      // Only the list of packets is capped, to bound the memory of a capture that goes wrong; the
      // leaked count goes on beyond 10000. A test should therefore judge by the count and use the
      // list for its messages.
      if (leaks_.size() < 10000) leaks_.push_back(std::move(p));
      break;
  }
  changed_.notify_all();
}

// A copy made under the lock, so the numbers in it fit together. While the capture runs they are a
// snapshot; after Stop() they no longer change.
CaptureCounts Capture::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::vector<Packet> Capture::Leaks() const {
  std::lock_guard lock(mu_);
  return leaks_;
}

// Looks through the leaks already recorded and then again after each counted frame. pred runs with
// the capture's lock held, so it must not call Counts() or Leaks(), which take the same lock. A
// stopped capture ends the wait early, and the final found() then decides whether that was a
// success.
bool Capture::WaitForLeak(const std::function<bool(const Packet&)>& pred,
                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  auto found = [&] { return std::any_of(leaks_.begin(), leaks_.end(), pred); };
  return changed_.wait_for(lock, limit, [&] { return found() || done_; }) && found();
}

// Works like WaitForLeak but judges the counts, under the same lock and with the same rule for
// pred. On a stopped capture it returns at once with the verdict on the final counts.
bool Capture::WaitFor(const std::function<bool(const CaptureCounts&)>& pred,
                      std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return pred(counts_) || done_; }) && pred(counts_);
}

// ---- The world
// -----------------------------------------------------------------------------------

// The Reality peer and the VLESS server behind it; the peer goes first.
struct World::RealityPeer {
  // Declared before the Reality peer because members are destroyed in reverse order: without a
  // call to reset(), too, the peer goes before the server it forwards to.
  std::unique_ptr<vlessserver::Server> vless;
  std::unique_ptr<realityserver::Server> reality;

  void reset() {
    reality.reset();  // its connections end, and with them the VLESS server's
    vless.reset();
  }
  explicit operator bool() const { return reality != nullptr; }
};

// One proxy peer: what it takes to start it again after StopPeers, and its server while it runs.
struct PeerServer {
  // Parsed from the very share link that the client is given, so listener, method, path and
  // similar settings follow the profile. StartPeers and the helpers below choose the kind of
  // server from it.
  server::Server link;
  base::IpAddress address;
  std::optional<peers::Certificates> certs;  // trojan's TLS
  // Held as a process of its own, which is why it is the one peer that Processes() reports.
  std::optional<peers::Process> trojan;
  std::unique_ptr<peers::Ss2022Server> shadowsocks;
  std::optional<wgpeer::PeerOptions> tunnel_options;  // the AmneziaWG peer's
  std::unique_ptr<wgpeer::Peer> tunnel;
  std::unique_ptr<mieruserver::Server> mieru;
  World::RealityPeer reality;
  // Our own VLESS peers of the other kinds: the XHTTP peer (PL, behind its Reality peer; CZ) or
  // the VLESS server over TLS (BE). The Reality peer goes first.
  std::unique_ptr<realityserver::Server> xhttp_reality;
  std::unique_ptr<xhttppeer::Peer> xhttp;
  std::unique_ptr<vlessserver::Server> vless;
  // Our HTTP/2 tunnel peer: VLESS over gRPC, or Naive.
  std::unique_ptr<tunnelpeer::Peer> h2tunnel;
  // VLESS is split by its transport: gRPC belongs here, "ws" to ownWs(), and ownVless() excludes
  // both. The conditions must not overlap, since start() and StartPeers() test them in different
  // orders and have to reach the same kind of server.
  bool onTunnelPeer() const {
    return link.protocol == server::Protocol::kNaive ||
           (link.protocol == server::Protocol::kVLESS && link.transport.type == "grpc");
  }
  // Our AnyTLS, ShadowTLS (with the Shadowsocks 2022 server it carries to) and Snell peers.
  std::unique_ptr<anytlsserver::Server> anytls;
  std::unique_ptr<shadowtlsserver::Server> shadowtls;
  std::unique_ptr<peers::Ss2022Server> shadowtls_backend;
  std::unique_ptr<snellserver::Server> snell;
  // Our Hysteria2 peer (GR).
  std::unique_ptr<hysteria2server::Server> hysteria2;
  bool muxPeer() const {
    return link.protocol == server::Protocol::kAnyTLS ||
           link.protocol == server::Protocol::kShadowTLS ||
           link.protocol == server::Protocol::kSnell;
  }
  // The ShadowTLS peer goes before its Shadowsocks server, so no connection is still being carried
  // to a backend that has already gone.
  void stopMuxPeer() {
    anytls.reset();
    shadowtls.reset();
    shadowtls_backend.reset();
    snell.reset();
  }
  // Our WebSocket peer with our VMess or VLESS server inside (AT, CH).
  std::unique_ptr<wspeer::Server> ws;
  // Our TUIC peer (IE).
  std::unique_ptr<tuicserver::Server> tuic;
  // XHTTP is served here with or without Reality, other transports only without it. So PL (XHTTP,
  // Reality), CZ (XHTTP, TLS) and BE (TCP, TLS) are true, while NL (TCP, Reality) is false and is
  // left to startRealityPeer.
  bool ownVless() const {
    return link.protocol == server::Protocol::kVLESS && !onTunnelPeer() && !ownWs() &&
           (link.transport.type == "xhttp" || !link.tls.reality);
  }
  bool ownWs() const {
    return (link.protocol == server::Protocol::kVMess ||
            link.protocol == server::Protocol::kVLESS) &&
           link.transport.type == "ws";
  }
  // StartPeers skips a peer for which this is true, so a new kind of server must be listed here or
  // a second StartPeers would try to bind its port again. The Reality peer in front of XHTTP and
  // the backend of ShadowTLS are left out, as each only accompanies a server that is listed.
  bool running() const {
    return trojan || shadowsocks || tunnel || mieru || reality || xhttp || vless || h2tunnel ||
           anytls || shadowtls || snell || ws || hysteria2 || tuic;
  }
  // The Reality peer forwards to the XHTTP peer, so it has to end first. For the kinds without one
  // the extra resets do nothing.
  void stopOwnVless() {
    xhttp_reality.reset();
    xhttp.reset();
    vless.reset();
  }
};

struct World::Servers {
  // First in the struct and so destroyed last: the certificate and key files stay in place until
  // every server that was started with them is gone.
  tempdir::TempDir dir{"quilo-world-"};
  std::unique_ptr<peers::HttpsServer> doh;
  std::unique_ptr<peers::HttpsServer> web;
  std::vector<PeerServer> peers;
};

// Constructor and destructor are defined here because World owns a Servers through a unique_ptr,
// and that type is complete only in this file.
World::World() = default;

World::~World() { Stop(nullptr); }

// A start that fails half-way is cleaned up by Stop, which copes with any stage: it looks at each
// part before undoing it. The error returned is that of the start; what the clean-up itself
// reports is dropped.
base::Result<std::unique_ptr<World>> World::Start(const Log& log) {
  std::unique_ptr<World> w(new World());
  if (base::Error err = w->start(log)) {
    w->Stop(nullptr);
    return base::Fail(base::Wrap(err, "the world: %w"));
  }
  return w;
}

void World::addHost(std::string name, const base::IpAddress& address, std::string serves) {
  hosts_.push_back({std::move(name), address, std::move(serves)});
}

// The order of the steps carries the whole setup. Addresses must be on the loopback before servers
// can bind them, the fake account must run before certificates can be issued from its CA, the
// credentials must exist before the peers, and the trust roots change last.
base::Error World::start(const Log& log) {
  // Further down, file systems are mounted over /etc/ssl/certs and resolv.conf and default routes
  // are added. Outside a sandbox those steps would change the machine itself, so nothing is
  // touched before this check.
  if (!InsideSandbox()) {
    return base::Error::New(
        "not inside the sandbox: its namespaces and private folders come first");
  }
  base::Result<netns::NetNamespace> sandbox = netns::NetNamespace::OfCallingThread();
  if (!sandbox) return sandbox.error();
  sandbox_ = std::move(*sandbox);
  base::Result<netns::NetNamespace> world = netns::NetNamespace::Create();
  if (!world) return world.error();
  world_ = std::move(*world);
  struct stat st;
  // The inode number of a namespace's descriptor identifies the namespace, so it can be compared
  // with what /proc shows for a process.
  if (::fstat(world_.fd(), &st) == 0) inode_ = st.st_ino;
  sandbox_v4_ = kSandboxV4;
  world_v4_ = kWorldV4;
  sandbox_v6_ = kSandboxV6;
  world_v6_ = kWorldV6;

  // The link, with the sandbox's default routes through it.
  if (base::Error err = netns::AddVethPair(sandbox_, kSandboxLink, world_, kWorldLink)) return err;
  // Recorded as soon as the pair exists, so that Stop removes it even if one of the next steps
  // fails.
  linked_ = true;
  // Both ends get their addresses and come up before any route is added: the kernel accepts a
  // gateway only if it can be reached over a link that is up.
  for (auto [ns, ifname, a4, a6] : {std::tuple{&sandbox_, kSandboxLink, sandbox_v4_, sandbox_v6_},
                                    std::tuple{&world_, kWorldLink, world_v4_, world_v6_}}) {
    if (base::Error err = ns->AddAddress(ifname, a4, kLinkPrefixV4)) return err;
    if (base::Error err = ns->AddAddress(ifname, a6, kLinkPrefixV6)) return err;
    if (base::Error err = ns->LinkUp(ifname)) return err;
  }
  if (base::Error err =
          sandbox_.AddRoute(*base::IpPrefix::Parse("0.0.0.0/0"), world_v4_, kSandboxLink)) {
    return err;
  }
  if (base::Error err =
          sandbox_.AddRoute(*base::IpPrefix::Parse("::/0"), world_v6_, kSandboxLink)) {
    return err;
  }
  say(log, "world: network namespace joined by veth " + std::string(kSandboxLink) + " (" +
               sandbox_v4_.String() + ", " + sandbox_v6_.String() + ") <-> " +
               std::string(kWorldLink) + " (" + world_v4_.String() + ", " + world_v6_.String() +
               "); the sandbox's default routes lead into it");

  // Every host lives on the world's loopback: a packet from the sandbox to one of them arrives
  // on the world's end of the veth and is delivered there.
  const base::IpAddress resolver_v4 = parsed(kResolverV4);
  const base::IpAddress resolver_v6 = parsed(kResolverV6);
  std::vector<std::pair<std::string, base::IpAddress>> names;
  std::vector<fakeaccount::OriginSpec> origins;
  uint8_t n = 1;
  for (const std::string& origin : account::ConfiguredAccountOrigins()) {
    base::Result<base::HttpsUrl> url = base::ParseHttpsUrl(origin);
    if (!url) return base::Wrap(url.error(), "origin " + origin + ": %w");
    const base::IpAddress a = v4(198, 18, kOriginNet, n++);
    control_hosts_.push_back(url->host);
    names.emplace_back(url->host, a);
    origins.push_back({origin, base::HostPort{a.String(), 443}.String()});
  }
  // The update feed on a host of its own, served by the same fake (one CA for the world).
  base::Result<Feed> feed = buildFeed();
  if (!feed) return feed.error();
  update_origin_ = feed->origin;
  feed_path_ = feed->path;
  update_port_ = feed->port;
  names.emplace_back(feed->hostname, kUpdateAddress);
  origins.push_back({feed->origin, base::HostPort{kUpdateAddress.String(), feed->port}.String()});
  // What is listed in names gets its address on the loopback and an entry in all the resolvers.
  // Each host must therefore be here with the same address that peerAddress gives for it.
  names.emplace_back(std::string(kPeerHost), kPeerAddress);
  names.emplace_back(std::string(kSecondPeerHost), kSecondPeerAddress);
  names.emplace_back(std::string(kTunnelPeerHost), kTunnelPeerAddress);
  names.emplace_back(std::string(kMieruPeerHost), kMieruPeerAddress);
  names.emplace_back(std::string(kRealityPeerHost), kRealityPeerAddress);
  names.emplace_back(std::string(kXhttpRealityPeerHost), kXhttpRealityPeerAddress);
  names.emplace_back(std::string(kXhttpTlsPeerHost), kXhttpTlsPeerAddress);
  names.emplace_back(std::string(kTcpTlsPeerHost), kTcpTlsPeerAddress);
  names.emplace_back(std::string(kGrpcPeerHost), kGrpcPeerAddress);
  names.emplace_back(std::string(kNaivePeerHost), kNaivePeerAddress);
  names.emplace_back(std::string(kAnyTlsPeerHost), kAnyTlsPeerAddress);
  names.emplace_back(std::string(kShadowTlsPeerHost), kShadowTlsPeerAddress);
  names.emplace_back(std::string(kSnellPeerHost), kSnellPeerAddress);
  names.emplace_back(std::string(kHysteria2PeerHost), kHysteria2PeerAddress);
  names.emplace_back(std::string(kVmessWsPeerHost), kVmessWsPeerAddress);
  names.emplace_back(std::string(kVlessWsPeerHost), kVlessWsPeerAddress);
  names.emplace_back(std::string(kTuicPeerHost), kTuicPeerAddress);
  names.emplace_back(std::string(kWebHost), kWebAddress);
  std::vector<base::IpAddress> addresses = {resolver_v4, resolver_v6};
  for (const auto& [name, a] : names) addresses.push_back(a);
  // Each address is added as a single host, /32 or /128, so it brings no route to its neighbours.
  // This has to be done before the servers start, as a bind to an address that is not there fails.
  for (const base::IpAddress& a : addresses) {
    if (base::Error err = world_.AddAddress("lo", a, a.IsV4() ? 32 : 128)) return err;
  }

  // The servers bind inside the world, on threads of their own there.
  base::Error err;
  auto ran = world_.Run([&] {
    auto fake = fakeaccount::FakeAccount::Start(origins);
    if (!fake) {
      err = fake.error();
      return;
    }
    account_ = std::move(*fake);
    // Serves through the fake account's own listener, under the feed's origin, which is why that
    // origin was passed to the account among the others. Stop lets it go before the account.
    releases_ = releaseserver::ReleaseServer::On(*account_, update_origin_);
    auto dns4 = fakedns::Server::Start(resolver_v4, 53);
    if (!dns4) {
      err = base::Wrap(dns4.error(), "DNS on " + resolver_v4.String() + ": %w");
      return;
    }
    dns_v4_ = std::move(*dns4);
    auto dns6 = fakedns::Server::Start(resolver_v6, 53);
    if (!dns6) {
      err = base::Wrap(dns6.error(), "DNS on " + resolver_v6.String() + ": %w");
      return;
    }
    dns_v6_ = std::move(*dns6);
  });
  if (!ran) return ran.error();
  if (err) return err;
  // DNS over HTTPS takes its table as a whole when it starts, while the two DNS servers are filled
  // one name at a time. All three get the same names here, so a client sees the same world
  // whichever it asks.
  std::map<std::string, base::IpAddress> doh_names;
  for (const auto& [name, a] : names) {
    dns_v4_->Add(name, a);
    dns_v6_->Add(name, a);
    doh_names[name] = a;
  }
  addHost("", resolver_v4, "the public resolver: DNS on 53 (UDP and TCP), DNS over HTTPS on 443");
  addHost("", resolver_v6, "the public resolver: DNS on 53 (UDP and TCP)");
  // The roles are matched to the origins by position, so the configured list must keep this order
  // and hold no more than the five named here.
  for (size_t i = 0; i < control_hosts_.size(); ++i) {
    static constexpr const char* kRoles[] = {"web origin", "web app origin",
                                             "first alternate origin", "second alternate origin",
                                             "control API origin"};
    std::string serves = std::string("fake account API on 443 (") + kRoles[i] + ")";
    if (i == 0) serves += ", connectivity check (204)";
    addHost(control_hosts_[i], names[i].second, serves);
  }
  addHost(feed->hostname, kUpdateAddress,
          "the update feed on " + std::to_string(feed->port) + ": the release server (" +
              feed->path + "release.json, release.sig and the package of the release offered)");

  // Certificates for the other servers from the fake account's CA, so one root covers the world.
  servers_ = std::make_unique<Servers>();
  const testca::TestCA& ca = account_->ca();
  // Writes a certificate and its key under the given stem and returns the paths. Equal stems
  // overwrite each other, so the peers mostly use their profile id. The CA file is written again
  // each time with the same content.
  auto issue = [&](const std::string& stem,
                   const std::vector<std::string>& subject) -> base::Result<peers::Certificates> {
    auto leaf = ca.IssueServer(subject);
    if (!leaf) return base::Fail(leaf.error());
    peers::Certificates c;
    c.ca_pem = ca.cert_pem();
    c.ca_file = servers_->dir.File("ca.pem");
    c.cert_file = servers_->dir.File(stem + ".pem");
    c.key_file = servers_->dir.File(stem + ".key");
    if (!writeFile(c.ca_file, c.ca_pem) || !writeFile(c.cert_file, leaf->cert_pem) ||
        !writeFile(c.key_file, leaf->key_pem)) {
      return base::Fail(base::Error::New("writing certificates to " + servers_->dir.path()));
    }
    return c;
  };

  // Issued for the addresses and not for a name, because a client that has no resolver yet reaches
  // this server by its address.
  auto doh_cert = issue("resolver", {resolver_v4.String(), resolver_v6.String()});
  if (!doh_cert) return doh_cert.error();
  auto doh = peers::HttpsServer::Start(world_, {.address = resolver_v4,
                                                .port = 443,
                                                .cert_file = doh_cert->cert_file,
                                                .key_file = doh_cert->key_file,
                                                .dns = doh_names,
                                                .concurrent = true});
  if (!doh) return base::Wrap(doh.error(), "DNS over HTTPS: %w");
  servers_->doh = std::move(*doh);

  auto web_cert = issue("web", {std::string(kWebHost)});
  if (!web_cert) return web_cert.error();
  // The answer's text is fixed, since tests compare it to the letter to prove that a fetch went
  // through the tunnel. The same server is also what the Reality peers relay to and the handshake
  // site of ShadowTLS.
  auto web = peers::HttpsServer::Start(world_, {.address = kWebAddress,
                                                .port = 443,
                                                .cert_file = web_cert->cert_file,
                                                .key_file = web_cert->key_file,
                                                .body = "hello from the world\n",
                                                .concurrent = true});
  if (!web) return base::Wrap(web.error(), "web host: %w");
  servers_->web = std::move(*web);
  addHost(std::string(kWebHost), kWebAddress, "HTTPS on 443 (200, a short text)");

  // The peers, with the credentials of the profiles that name them.
  std::map<std::string, std::string> serves_by_host;
  std::vector<fakeaccount::FixtureProfile> profiles;
  for (std::string_view id : {kTrojanProfile, kShadowsocksProfile}) {
    for (const fakeaccount::FixtureProfile& p : fakeaccount::FixtureProfiles()) {
      if (p.id == id) profiles.push_back(p);
    }
  }
  // Despite its name this fills own_profiles_ with all the profiles the world adds itself, so it
  // must run before they are appended on the next line.
  if (base::Error err = makeTunnelPeer()) return err;
  profiles.insert(profiles.end(), own_profiles_.begin(), own_profiles_.end());
  for (const fakeaccount::FixtureProfile& profile : profiles) {
    // The servers are set up from the same text that the client will receive, read by the same
    // parser. A link that does not parse, or names a host without an address here, fails the whole
    // start and not just one test later.
    base::Result<server::Server> s = link::Parse(profile.payload);
    if (!s) return base::Wrap(s.error(), "profile " + profile.id + ": %w");
    const base::IpAddress address = peerAddress(s->address);
    if (!address.valid()) {
      return base::Error::New("profile " + profile.id + " names " + s->address);
    }
    WorldPeer peer{profile, s->address, address, s->port, {}};
    // The label under which a capture counts this peer's traffic. Tests build the same text,
    // "candidate " and the profile id, to look it up in by_permit.
    const std::string label = "candidate " + profile.id;
    // Starts out as TCP. The branches for TUIC, Hysteria2 and AmneziaWG change this entry to UDP,
    // and the Shadowsocks branch adds a second one. A permit of the wrong transport would make the
    // peer's own traffic count as leaks.
    peer.endpoints.push_back({label, address, s->port, Transport::kTcp});
    PeerServer server{*s,      address, std::nullopt, std::nullopt, nullptr, std::nullopt, nullptr,
                      nullptr, {}};
    std::string& serves = serves_by_host[s->address];
    serves += serves.empty() ? "" : ", ";
    if (s->protocol == server::Protocol::kTUIC) {
      // UDP only: the QUIC connection.
      peer.endpoints.front().transport = Transport::kUdp;
      // The certificate has to carry the name the client will check: the server name of the link
      // if there is one, otherwise the host itself.
      auto cert = issue(profile.id, {s->tls.server_name.empty() ? s->address : s->tls.server_name});
      if (!cert) return cert.error();
      server.certs = *cert;
      serves += "our TUIC peer on " + std::to_string(s->port) + " UDP (" + profile.id + ")";
    } else if (server.ownWs()) {
      auto cert = issue(profile.id, {s->tls.server_name.empty() ? s->address : s->tls.server_name});
      if (!cert) return cert.error();
      server.certs = *cert;
      serves += std::string("our WebSocket peer over TLS on ") + std::to_string(s->port) +
                (s->protocol == server::Protocol::kVMess ? ", VMess" : ", VLESS") + " inside (" +
                profile.id + ")";
    } else if (s->protocol == server::Protocol::kHysteria2) {
      // QUIC: UDP only.
      peer.endpoints.front().transport = Transport::kUdp;
      auto cert = issue(profile.id, {s->tls.server_name.empty() ? s->address : s->tls.server_name});
      if (!cert) return cert.error();
      server.certs = *cert;
      serves += "our Hysteria2 peer on " + std::to_string(s->port) + " UDP with salamander (" +
                profile.id + ")";
    } else if (s->protocol == server::Protocol::kAmneziaWG) {
      // UDP only: the one endpoint of the tunnel.
      peer.endpoints.front().transport = Transport::kUdp;
      server.tunnel_options = *tunnel_options_;
      serves += "AmneziaWG on " + std::to_string(s->port) + " UDP (" + profile.id + ")";
    } else if (s->protocol == server::Protocol::kMieru) {
      serves += "Mieru on " + std::to_string(s->port) + " TCP (" + profile.id + ")";
    } else if (server.onTunnelPeer()) {
      auto cert = issue(profile.id, {s->tls.server_name.empty() ? s->address : s->tls.server_name});
      if (!cert) return cert.error();
      server.certs = *cert;
      serves += std::string(s->protocol == server::Protocol::kNaive ? "Naive" : "VLESS over gRPC") +
                " on our HTTP/2 tunnel peer on " + std::to_string(s->port) + " (" + profile.id +
                ")";
    } else if (server.muxPeer()) {
      // Of the three, only AnyTLS presents a certificate of its own. ShadowTLS passes on the
      // handshake of the web host, and Snell only imitates TLS.
      if (s->protocol == server::Protocol::kAnyTLS) {
        const std::string& name = s->tls.server_name.empty() ? s->address : s->tls.server_name;
        auto cert = issue(profile.id, {name});
        if (!cert) return cert.error();
        server.certs = *cert;
      }
      serves += s->protocol == server::Protocol::kAnyTLS
                    ? "our AnyTLS peer on " + std::to_string(s->port) + " (" + profile.id + ")"
                : s->protocol == server::Protocol::kShadowTLS
                    ? "our ShadowTLS peer on " + std::to_string(s->port) + ", the web host its " +
                          "handshake site, Shadowsocks 2022 behind it (" + profile.id + ")"
                    : "our Snell peer on " + std::to_string(s->port) + " with the tls disguise (" +
                          profile.id + ")";
    } else if (server.ownVless()) {
      auto cert = issue(profile.id, {s->tls.server_name.empty() ? s->address : s->tls.server_name});
      if (!cert) return cert.error();
      server.certs = *cert;
      serves +=
          s->transport.type == "xhttp"
              ? (s->tls.reality ? "Reality on " + std::to_string(s->port) +
                                      " TCP, our XHTTP peer behind it (" + profile.id + ")"
                                : "our XHTTP peer over TLS on " + std::to_string(s->port) + " (" +
                                      profile.id + ")")
              : "our VLESS server over TLS on " + std::to_string(s->port) + " (" + profile.id + ")";
    } else if (s->protocol == server::Protocol::kVLESS) {
      // The VLESS server's own certificate: the Reality peer talks TLS to it without a check.
      auto cert = issue("vless", {"vless.quilo-test.internal"});
      // The paths are not kept in server.certs here: startRealityPeer opens vless.pem and
      // vless.key by name, so this stem and those names must stay the same.
      if (!cert) return cert.error();
      serves += "Reality on " + std::to_string(s->port) + " TCP, VLESS behind it, the web host " +
                "its camouflage (" + profile.id + ")";
    } else if (s->protocol == server::Protocol::kTrojan) {
      auto cert = issue("trojan", {s->tls.server_name.empty() ? s->address : s->tls.server_name});
      if (!cert) return cert.error();
      server.certs = *cert;
      serves += "trojan on " + std::to_string(s->port) + " (" + profile.id + ")";
    } else {
      // Its UDP relay listens on the same port.
      peer.endpoints.push_back({label, address, s->port, Transport::kUdp});
      serves += "Shadowsocks " + s->method + " on " + std::to_string(s->port) + " TCP and UDP (" +
                profile.id + ")";
    }
    // Both lists grow together and are not reordered afterwards, so an index means the same
    // profile in servers_->peers and in peers_. XhttpPeerSnapshot relies on this.
    servers_->peers.push_back(std::move(server));
    peers_.push_back(std::move(peer));
  }
  if (base::Error err = StartPeers()) return err;
  // Comes after StartPeers, and the peers that take a list of host names copy it as they start. On
  // this first start those lists hold the account origins, the update host and the web host but
  // not the peers' hosts; a later restart copies the longer list.
  for (const auto& [host, serves] : serves_by_host) {
    addHost(host, peerAddress(host), "proxy peers: " + serves);
  }

  if (base::Error err = trustInSandbox(log)) return err;
  ServeAccount(base::Time::FromSystemClock(std::chrono::system_clock::now()));
  for (const std::string& line : Describe()) say(log, "world: " + line);
  return {};
}

// The keys of the AmneziaWG peer and of its client, new for every world, and the profile that
// hands the client's to the service.
base::Error World::makeTunnelPeer() {
  // Makes the credentials of the world's own peers, not only the tunnel's keys, and builds the
  // profiles from them. Each value is kept twice, inside a share link for the client and in a
  // field of the world for the server. The peers can thus be stopped and started again without
  // making the profiles already handed out invalid.
  base::Result<KeyPair> client = newKeyPair();
  if (!client) return client.error();
  base::Result<KeyPair> peer = newKeyPair();
  if (!peer) return peer.error();
  base::Result<std::string> password = base::RandomBytes(16);
  if (!password) return password.error();
  // Hex digits: the password travels in the profile's share link as they are.
  mieru_password_ = base::Secret(base::HexEncode(*password));
  base::Wipe(*password);
  base::Result<KeyPair> reality = newKeyPair();
  if (!reality) return reality.error();
  // One key pair serves both Reality peers, NL and PL; only the public half goes into the two
  // profiles below.
  reality_private_key_ = std::move(reality->private_key);
  base::Result<base::Uuid> user = base::NewUuidV4();
  if (!user) return user.error();
  reality_user_ = user->String();
  base::Result<base::Uuid> own_user = base::NewUuidV4();
  if (!own_user) return own_user.error();
  // One user for PL, CZ, BE, SE, AT and CH. The NL peer has a user of its own, so a profile that
  // reached the wrong server would not be accepted with it.
  own_vless_user_ = own_user->String();
  own_profiles_ = {secondCountryProfile(),
                   tunnelCountryProfile(client->private_key, peer->public_key),
                   mieruCountryProfile(mieru_password_),
                   realityCountryProfile(reality->public_key, reality_user_),
                   xhttpRealityCountryProfile(reality->public_key, own_vless_user_),
                   xhttpTlsCountryProfile(own_vless_user_),
                   tcpTlsCountryProfile(own_vless_user_)};
  base::Result<std::string> naive_password = base::RandomBytes(12);
  if (!naive_password) return naive_password.error();
  naive_password_ = base::Secret(base::HexEncode(*naive_password));
  base::Wipe(*naive_password);
  own_profiles_.push_back(grpcCountryProfile(own_vless_user_));
  own_profiles_.push_back(naiveCountryProfile(naive_password_));
  base::Result<std::string> mux = base::RandomBytes(16);
  base::Result<std::string> ipsk = base::RandomBytes(16);
  base::Result<std::string> upsk = base::RandomBytes(16);
  if (!mux || !ipsk || !upsk) return base::Error::New("random bytes for the world's passwords");
  // Shared by AnyTLS, ShadowTLS and Snell. Sixteen random bytes become 32 hex digits, which need
  // no escaping in a link.
  mux_password_ = base::Secret(base::HexEncode(*mux));
  // Server key and user key, each 16 bytes as the aes-128 method wants, joined in the order
  // "iPSK:uPSK". The Shadowsocks server gets this text as it stands; shadowTlsCountryProfile takes
  // it apart again.
  shadowtls_ss_keys_ = base::Base64Encode(*ipsk) + ":" + base::Base64Encode(*upsk);
  own_profiles_.push_back(anyTlsCountryProfile(mux_password_));
  own_profiles_.push_back(shadowTlsCountryProfile(mux_password_, shadowtls_ss_keys_));
  own_profiles_.push_back(snellCountryProfile(mux_password_));
  base::Result<std::string> hy2 = base::RandomBytes(16);
  base::Result<std::string> hy2_obfs = base::RandomBytes(16);
  if (!hy2 || !hy2_obfs) return base::Error::New("random bytes for the Hysteria2 passwords");
  hysteria2_password_ = base::Secret(base::HexEncode(*hy2));
  hysteria2_obfs_password_ = base::Secret(base::HexEncode(*hy2_obfs));
  own_profiles_.push_back(hysteria2CountryProfile(hysteria2_password_, hysteria2_obfs_password_));
  // The WebSocket countries: VMess for the same user id, VLESS for the world's VLESS user.
  own_profiles_.push_back(vmessWsCountryProfile(own_vless_user_));
  own_profiles_.push_back(vlessWsCountryProfile(own_vless_user_));
  base::Result<base::Uuid> tuic_user = base::NewUuidV4();
  base::Result<std::string> tuic_password = base::RandomBytes(16);
  if (!tuic_user || !tuic_password) return base::Error::New("the world's TUIC user");
  tuic_user_ = tuic_user->String();
  tuic_password_ = base::Secret(base::HexEncode(*tuic_password));
  base::Wipe(*tuic_password);
  own_profiles_.push_back(tuicCountryProfile(tuic_user_, tuic_password_));
  wgpeer::PeerOptions o;
  o.ifname = std::string(kTunnelInterface);
  o.addresses = {{v4(10, 66, 0, 1), 24}};
  o.mtu = 1420;
  o.listen = {kTunnelPeerAddress, kTunnelPort};
  o.private_key = peer->private_key;
  o.client_public_key = client->public_key;
  // The client may send only from the one address its profile gives it; WireGuard drops decrypted
  // packets with another source. The text must match the address in tunnelCountryProfile.
  o.client_allowed_ips = {*base::IpPrefix::Parse("10.66.0.2/32")};
  o.obfuscation = kTunnelObfuscation;
  tunnel_options_ = std::move(o);
  return {};
}

// Works by mounting over paths and not by editing files, so undoing it is a matter of unmounting.
// Each mount is noted in mounts_ right after it succeeds, so that Stop also undoes it if a later
// step fails.
base::Error World::trustInSandbox(const Log& log) {
  // The system's roots as OpenSSL and curl find them (the bundle and the hashed folder are both
  // here): only the world's CA, on a tmpfs of the sandbox's own.
  const std::string certs = "/etc/ssl/certs";
  if (!isFolder(certs)) {
    return base::Error::New(certs + " not found: the sandbox puts its trust roots there");
  }
  // Worked out before the mount: if the certificate cannot be parsed, the folder is still as it
  // was.
  base::Result<std::string> hashed = hashedName(ca_pem());
  if (!hashed) return hashed.error();
  if (::mount("tmpfs", certs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return sysErr("mount tmpfs", certs);
  }
  mounts_.push_back(certs);
  // The same certificate under two names: the bundle for programs that read one file, the hash
  // name for OpenSSL's search in the folder. The tmpfs hides the roots that were there, so no
  // public CA is accepted.
  for (const std::string& name : {std::string("ca-certificates.crt"), *hashed}) {
    if (base::Error err = base::AtomicWrite(certs + "/" + name, ca_pem(), 0644)) return err;
  }
  say(log, "world: trust roots of the sandbox (" + certs + "): the world's test CA alone");

  // The system resolver of the sandbox (what the peer programs use) is the world's.
  const std::string resolv = "/etc/resolv.conf";
  const std::string mine = ScratchFolder() + "/resolv.conf";
  // Where the path is missing or a symbolic link, the resolver is left as it is and the start goes
  // on without an error.
  if (isRegularFile(resolv)) {
    const std::string text = "nameserver " + std::string(kResolverV4) + "\nnameserver " +
                             std::string(kResolverV6) + "\n";
    if (base::Error err = base::AtomicWrite(mine, text, 0644)) return err;
    if (::mount(mine.c_str(), resolv.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return sysErr("bind mount", resolv);
    }
    mounts_.push_back(resolv);
    say(log, "world: " + resolv + " of the sandbox names " + std::string(kResolverV4) + " and " +
                 std::string(kResolverV6));
  }
  return {};
}

// Undoes the start and may be called again: the second call returns at once with no error. A step
// that fails is noted and the next one still runs, so one stuck mount does not keep the rest
// alive; the caller gets all the errors joined.
base::Error World::Stop(const Log& log) {
  if (stopped_) return {};
  stopped_ = true;
  std::vector<base::Error> errors;
  {
    // The captures end first, as their sockets are in the world's namespace and would keep it
    // alive. The list holds weak pointers: a capture a test still holds is stopped here but not
    // destroyed, so its counts can be read after the world is gone.
    std::lock_guard lock(mu_);
    for (const std::weak_ptr<Capture>& weak : captures_) {
      if (std::shared_ptr<Capture> c = weak.lock()) c->Stop();
    }
    captures_.clear();
  }
  // The release server works on top of the account server, so it goes before the account is
  // stopped.
  releases_.reset();
  if (account_) account_->Stop();
  account_.reset();
  dns_v4_.reset();
  dns_v6_.reset();
  if (servers_) {
    StopPeers();
    servers_->web.reset();
    servers_->doh.reset();
  }
  // Deleting one end of the veth deletes both, and the sandbox's routes through it.
  if (linked_) {
    if (base::Error err = sandbox_.DeleteLink(kSandboxLink)) errors.push_back(err);
    linked_ = false;
  }
  // Nothing holds the world's namespace now: it goes with its last handle.
  world_ = netns::NetNamespace();
  sandbox_ = netns::NetNamespace();
  // Undone in the reverse order of mounting. The detach flag removes a mount even while some
  // process still has a file open below it.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    if (::umount2(it->c_str(), MNT_DETACH) != 0) errors.push_back(sysErr("umount", *it));
  }
  mounts_.clear();
  servers_.reset();  // the peers' files
  say(log,
      "world: stopped (servers, peers, veth and namespace gone; the sandbox's trust and "
      "resolver undone)");
  return base::Join(std::move(errors));
}

// Reads from the fake account and returns a reference into it, so it may be called only while the
// world runs; copy the text if it is needed after Stop().
const std::string& World::ca_pem() const { return account_->ca().cert_pem(); }

// Compares names exactly. Hosts without a name, such as the resolvers, are passed over, so an
// empty name finds nothing and gives an invalid address, which callers check with valid().
base::IpAddress World::AddressOf(std::string_view name) const {
  for (const WorldHost& h : hosts_) {
    if (!h.name.empty() && h.name == name) return h.address;
  }
  return {};
}

// The pointer leads into peers_, which is filled during the start and not changed afterwards, not
// even by Stop(). It is valid as long as the World itself.
const WorldPeer* World::Peer(std::string_view profile_id) const {
  for (const WorldPeer& p : peers_) {
    if (p.profile.id == profile_id) return &p;
  }
  return nullptr;
}

std::string World::ConnectivityCheckUrl() const {
  return account::webOrigin() + std::string(engine::kConnectivityCheckPath);
}

std::vector<pid_t> World::Processes() const {
  std::vector<pid_t> out;
  if (!servers_) return out;
  for (const PeerServer& p : servers_->peers) {
    if (p.trojan) out.push_back(p.trojan->pid());
  }
  return out;
}

// Ends the servers but keeps their entries with link, certificates and tunnel options, which is
// all StartPeers needs to bring them back with the same credentials on the same addresses. The
// permits and profiles are not touched.
void World::StopPeers() {
  if (!servers_) return;
  for (PeerServer& p : servers_->peers) {
    p.trojan.reset();  // killed and reaped
    p.shadowsocks.reset();
    p.tunnel.reset();   // closed: the device's threads joined, the interface gone
    p.mieru.reset();    // stopped: its underlays and relays ended
    p.reality.reset();  // stopped: every connection through it ended
    p.stopOwnVless();
    p.h2tunnel.reset();
    p.stopMuxPeer();
    p.hysteria2.reset();  // stopped: every connection closed
    p.ws.reset();         // stopped: every connection through it ended
    p.tuic.reset();       // stopped: every connection closed
  }
}

// Starts whatever is not running, so it serves the first start as well as a restart, and a call
// with everything up does nothing. It ends at the first failure and leaves the peers before it
// running.
base::Error World::StartPeers() {
  if (!servers_) return base::Error::New("the world has stopped");
  for (size_t i = 0; i < servers_->peers.size(); ++i) {
    PeerServer& p = servers_->peers[i];
    if (p.running()) continue;
    const server::Server& s = p.link;
    if (s.protocol == server::Protocol::kTUIC) {
      if (base::Error err = startTuicPeer(i)) return err;
    } else if (p.onTunnelPeer()) {
      if (base::Error err = startTunnelPeer(i)) return err;
    } else if (p.ownWs()) {
      if (base::Error err = startWsPeer(i)) return err;
    } else if (p.ownVless()) {
      if (base::Error err = startOwnVlessPeer(i)) return err;
    } else if (p.muxPeer()) {
      if (base::Error err = startMuxPeer(i)) return err;
    } else if (s.protocol == server::Protocol::kHysteria2) {
      // The branches after this one rely on those before: VLESS here can only be TCP behind
      // Reality, since gRPC, WebSocket, XHTTP and plain TLS have been taken, and whatever is left
      // at the very end is started as Shadowsocks.
      if (base::Error err = startHysteria2Peer(i)) return err;
    } else if (s.protocol == server::Protocol::kVLESS) {
      base::Result<RealityPeer> started = startRealityPeer(p.address, s.port);
      if (!started) return base::Wrap(started.error(), "Reality peer: %w");
      p.reality = std::move(*started);
    } else if (s.protocol == server::Protocol::kMieru) {
      auto started = startMieruServer(p.address, s.port);
      if (!started) return base::Wrap(started.error(), "Mieru server: %w");
      p.mieru = std::move(*started);
    } else if (p.tunnel_options) {
      // Starts from the stored options, so the peer returns with the same keys after a stop and
      // the client's profile still fits.
      auto started = wgpeer::Peer::Start(world_, *p.tunnel_options);
      if (!started) return base::Wrap(started.error(), "AmneziaWG peer: %w");
      p.tunnel = std::move(*started);
    } else if (s.protocol == server::Protocol::kTrojan) {
      // Tied to the calling thread: a test process that crashes takes its peer with it.
      auto started =
          peers::StartTrojan(world_, servers_->dir, p.address, s.port, s.password, *p.certs, true);
      if (!started) return base::Wrap(started.error(), "trojan: %w");
      p.trojan.emplace(std::move(*started));
    } else {
      auto started = peers::Ss2022Server::Start(world_, p.address, s.port, s.method, s.password);
      if (!started) return base::Wrap(started.error(), "shadowsocks: %w");
      p.shadowsocks = std::move(*started);
    }
  }
  return {};
}

base::Result<std::unique_ptr<mieruserver::Server>> World::startMieruServer(
    const base::IpAddress& address, uint16_t port) {
  // The connect function set below keeps a pointer to this World, so the server must not outlive
  // it. Stop(), which the destructor also calls, ends the peers first.
  mieruserver::Options o;
  o.address = address;
  o.port = port;
  o.users = {{std::string(kMieruUser), mieru_password_}};
  // Datagrams to names go by the world's names too.
  for (const WorldHost& h : hosts_) {
    if (!h.name.empty()) o.hosts[h.name] = h.address;
  }
  // It relays to the world's hosts by the names the world gives them, as the resolver would.
  o.connect = [this](const base::Context& ctx,
                     const socks5::Address& target) -> base::Result<socket::Conn> {
    base::IpAddress ip = target.ip;
    // A target may come as a name that is really an address in text form, so that is tried before
    // the world's names. A name the world does not know is refused and never handed to a system
    // resolver.
    if (target.IsDomain()) {
      base::Result<base::IpAddress> literal = base::IpAddress::Parse(target.domain);
      ip = literal ? *literal : AddressOf(target.domain);
    }
    if (!ip.valid()) return base::Fail(base::Error::New("no world host " + target.domain));
    return socket::DialTcp(ctx, ip.Unmap(), target.port);
  };
  // Starts out as an error, so that a callback that never runs cannot be taken for a started
  // server.
  base::Result<std::unique_ptr<mieruserver::Server>> out =
      base::Fail(base::Error::New("the world's namespace could not be entered"));
  // Its threads start inside the world's namespace and stay there.
  auto ran = world_.Run([&] { out = mieruserver::Server::Start(std::move(o)); });
  if (!ran) return base::Fail(ran.error());
  return out;
}

base::Result<World::RealityPeer> World::startRealityPeer(const base::IpAddress& address,
                                                         uint16_t port) {
  // These two files were written by start() when it issued the "vless" certificate; they remain in
  // the folder across StopPeers and StartPeers.
  const std::string cert_file = servers_->dir.File("vless.pem");
  const std::string key_file = servers_->dir.File("vless.key");
  base::Result<base::Uuid> user = base::ParseUuid(reality_user_);
  if (!user) return base::Fail(user.error());
  base::Result<std::string> short_id = base::HexDecode(kRealityShortId);
  if (!short_id) return base::Fail(short_id.error());
  RealityPeer peer;
  // Starts out as a failure and is cleared only by the last line of the callback, so any way of
  // not getting there is reported. The other start functions below use the same pattern.
  base::Error err = base::Error::New("the world's namespace could not be entered");
  // Both serve from threads that start inside the world's namespace and stay there.
  auto ran = world_.Run([&] {
    // The VLESS server comes first because the Reality peer must be told its port, which is known
    // only once it listens. It binds to the loopback address only, so the sandbox can reach it
    // solely through the Reality peer.
    vlessserver::Server::Options v;
    v.address = v4(127, 0, 0, 1);
    v.cert_file = cert_file;
    v.key_file = key_file;
    v.user = *user;
    for (const WorldHost& h : hosts_) {
      if (!h.name.empty()) v.hosts.emplace_back(h.name, h.address);
    }
    base::Result<std::unique_ptr<vlessserver::Server>> vless =
        vlessserver::Server::Start(std::move(v));
    if (!vless) return void(err = base::Wrap(vless.error(), "VLESS server: %w"));
    peer.vless = std::move(*vless);
    realityserver::Server::Options r;
    r.address = address;
    r.port = port;
    r.private_key = std::string(reality_private_key_.Reveal());
    r.short_ids = {*short_id};
    // A hello that does not open with the key and short id is relayed to the web host, which is
    // why the client's link names that host as its server name.
    r.target_address = kWebAddress;
    r.target_port = 443;
    r.backend_address = v4(127, 0, 0, 1);
    r.backend_port = peer.vless->port();
    base::Result<std::unique_ptr<realityserver::Server>> reality =
        realityserver::Server::Start(std::move(r));
    if (!reality) return void(err = reality.error());
    peer.reality = std::move(*reality);
    err = {};
  });
  if (!ran) return base::Fail(ran.error());
  if (err) {
    // The Reality peer may have failed after the VLESS server started; reset() ends what did
    // start, in the right order.
    peer.reset();
    return base::Fail(err);
  }
  return peer;
}

// One server type in two roles: the mode, chosen from the link's protocol, says whether it speaks
// Naive or gRPC. The credentials of both roles are filled in either way.
base::Error World::startTunnelPeer(size_t index) {
  PeerServer& p = servers_->peers[index];
  const server::Server& s = p.link;
  base::Result<base::Uuid> user = base::ParseUuid(own_vless_user_);
  if (!user) return user.error();
  tunnelpeer::Options o;
  o.address = p.address;
  o.port = s.port;
  o.cert_pem = base::ReadFileCapped(p.certs->cert_file, 1 << 20).value_or("");
  o.key_pem = base::ReadFileCapped(p.certs->key_file, 1 << 20).value_or("");
  o.mode =
      s.protocol == server::Protocol::kNaive ? tunnelpeer::Mode::kNaive : tunnelpeer::Mode::kGrpc;
  o.username = std::string(kNaiveUser);
  o.password = std::string(naive_password_.Reveal());
  o.service_name = std::string(kGrpcServiceName);
  o.user = *user;
  for (const WorldHost& h : hosts_) {
    if (!h.name.empty()) o.hosts.emplace_back(h.name, h.address);
  }
  base::Error err = base::Error::New("the world's namespace could not be entered");
  // It serves from threads that start inside the world's namespace and stay there.
  auto ran = world_.Run([&] {
    auto started = tunnelpeer::Peer::Start(std::move(o));
    if (!started) return void(err = base::Wrap(started.error(), "HTTP/2 tunnel peer: %w"));
    p.h2tunnel = std::move(*started);
    err = {};
  });
  if (!ran) return ran.error();
  return err;
}

base::Error World::startMuxPeer(size_t index) {
  PeerServer& p = servers_->peers[index];
  const server::Server& s = p.link;
  std::vector<std::pair<std::string, base::IpAddress>> hosts;
  for (const WorldHost& h : hosts_) {
    if (!h.name.empty()) hosts.emplace_back(h.name, h.address);
  }
  const std::string password(mux_password_.Reveal());
  base::Error err = base::Error::New("the world's namespace could not be entered");
  // The backend listens before the ShadowTLS peer that forwards to it exists. It is started
  // outside the callback below because its Start takes the namespace as an argument and needs no
  // thread that is already inside.
  if (s.protocol == server::Protocol::kShadowTLS) {
    auto backend = peers::Ss2022Server::Start(world_, v4(127, 0, 0, 1), kShadowTlsBackendPort,
                                              std::string(kShadowTlsSsMethod), shadowtls_ss_keys_);
    if (!backend) return base::Wrap(backend.error(), "ShadowTLS's Shadowsocks 2022 server: %w");
    p.shadowtls_backend = std::move(*backend);
  }
  // They serve from threads that start inside the world's namespace and stay there.
  auto ran = world_.Run([&] {
    if (s.protocol == server::Protocol::kAnyTLS) {
      anytlsserver::Server::Options o;
      o.address = p.address;
      o.port = s.port;
      o.cert_file = p.certs->cert_file;
      o.key_file = p.certs->key_file;
      o.password = password;
      o.hosts = hosts;
      auto started = anytlsserver::Server::Start(std::move(o));
      if (!started) return void(err = base::Wrap(started.error(), "AnyTLS peer: %w"));
      p.anytls = std::move(*started);
    } else if (s.protocol == server::Protocol::kShadowTLS) {
      shadowtlsserver::Server::Options o;
      o.address = p.address;
      o.port = s.port;
      o.password = password;
      o.site_address = kWebAddress;
      o.site_port = 443;
      o.backend_address = v4(127, 0, 0, 1);
      o.backend_port = kShadowTlsBackendPort;
      auto started = shadowtlsserver::Server::Start(std::move(o));
      if (!started) return void(err = base::Wrap(started.error(), "ShadowTLS peer: %w"));
      p.shadowtls = std::move(*started);
    } else {
      snellserver::Server::Options o;
      o.address = p.address;
      o.port = s.port;
      o.psk = password;
      // User name and disguise come from the parsed link, so both ends follow snellCountryProfile;
      // only the password is taken from the world's own field.
      o.userkey = s.username;
      o.obfs_mode = s.snell ? s.snell->obfs_mode : "";
      o.hosts = hosts;
      auto started = snellserver::Server::Start(std::move(o));
      if (!started) return void(err = base::Wrap(started.error(), "Snell peer: %w"));
      p.snell = std::move(*started);
    }
    err = {};
  });
  if (!ran) return ran.error();
  return err;
}

base::Error World::startHysteria2Peer(size_t index) {
  PeerServer& p = servers_->peers[index];
  const server::Server& s = p.link;
  hysteria2server::Server::Options o;
  o.address = p.address;
  o.port = s.port;
  o.password = hysteria2_password_.Reveal();
  o.obfs_password = hysteria2_obfs_password_.Reveal();
  for (const WorldHost& h : hosts_) {
    if (!h.name.empty()) o.hosts.emplace_back(h.name, h.address);
  }
  // The server takes the certificate and key as text and not as paths, so a file that cannot be
  // read is reported here, before the namespace is entered. One mebibyte is the cap for each.
  auto cert = base::ReadFileCapped(p.certs->cert_file, 1 << 20);
  auto key = base::ReadFileCapped(p.certs->key_file, 1 << 20);
  if (!cert || !key) return base::Error::New("Hysteria2 peer: its certificate files");
  o.cert_pem = *cert;
  o.key_pem = *key;
  base::Wipe(*key);
  base::Error err = base::Error::New("the world's namespace could not be entered");
  // It serves from threads that start inside the world's namespace and stay there.
  auto ran = world_.Run([&] {
    auto started = hysteria2server::Server::Start(std::move(o));
    if (!started) return void(err = base::Wrap(started.error(), "Hysteria2 peer: %w"));
    p.hysteria2 = std::move(*started);
    err = {};
  });
  if (!ran) return ran.error();
  return err;
}

base::Error World::startTuicPeer(size_t index) {
  PeerServer& p = servers_->peers[index];
  const server::Server& s = p.link;
  tuicserver::Server::Options o;
  o.address = p.address;
  o.port = s.port;
  o.cert_file = p.certs->cert_file;
  o.key_file = p.certs->key_file;
  o.users = {{tuic_user_, std::string(tuic_password_.Reveal())}};
  // Replaces the server's own default only if the link names protocols; an empty list leaves that
  // default in place.
  if (!s.tls.alpn.empty()) o.alpn = s.tls.alpn;
  for (const WorldHost& h : hosts_) {
    if (!h.name.empty()) o.hosts.emplace_back(h.name, h.address);
  }
  base::Error err = base::Error::New("the world's namespace could not be entered");
  // It serves from threads that start inside the world's namespace and stay there.
  auto ran = world_.Run([&] {
    auto started = tuicserver::Server::Start(std::move(o));
    if (!started) return void(err = base::Wrap(started.error(), "TUIC peer: %w"));
    p.tuic = std::move(*started);
    err = {};
  });
  if (!ran) return ran.error();
  return err;
}

base::Error World::startWsPeer(size_t index) {
  PeerServer& p = servers_->peers[index];
  const server::Server& s = p.link;
  // The user is read from the link itself and not from a field of the world, so the server accepts
  // whatever id the profile carries, for VMess and VLESS alike.
  base::Result<base::Uuid> user = base::ParseUuid(s.uuid);
  if (!user) return user.error();
  vlessserver::Hosts hosts;
  for (const WorldHost& h : hosts_) {
    if (!h.name.empty()) hosts.emplace_back(h.name, h.address);
  }
  // The counts live as long as the world's servers: a connection may outlast a stop of its peer.
  static vmesspeer::Counts vmess_counts;
  static vlessserver::StreamCounts vless_counts;
  wspeer::Server::Options o;
  o.address = p.address;
  o.port = s.port;
  o.cert_file = p.certs->cert_file;
  o.key_file = p.certs->key_file;
  o.kind = wspeer::Kind::kWs;
  o.path = s.transport.path.empty() ? "/" : s.transport.path;
  o.host = s.transport.host;
  const base::Uuid id = *user;
  if (s.protocol == server::Protocol::kVMess) {
    // The handler runs on the server's threads long after this function has returned, so it holds
    // its own copies of the id and the host list. The counters are static, which lets it refer to
    // them directly.
    o.handler = [id, hosts](vlessserver::Duplex& d) {
      vmesspeer::ServeStream(id, hosts, d, vmess_counts);
    };
  } else {
    o.handler = [id, hosts](vlessserver::Duplex& d) {
      vlessserver::ServeStream(id, hosts, d, vless_counts);
    };
  }
  base::Error err = base::Error::New("the world's namespace could not be entered");
  // It serves from threads that start inside the world's namespace and stay there.
  auto ran = world_.Run([&] {
    auto started = wspeer::Server::Start(std::move(o));
    if (!started) return void(err = base::Wrap(started.error(), "WebSocket peer: %w"));
    p.ws = std::move(*started);
    err = {};
  });
  if (!ran) return ran.error();
  return err;
}

base::Error World::startOwnVlessPeer(size_t index) {
  PeerServer& p = servers_->peers[index];
  const server::Server& s = p.link;
  base::Result<base::Uuid> user = base::ParseUuid(own_vless_user_);
  if (!user) return user.error();
  vlessserver::Hosts hosts;
  for (const WorldHost& h : hosts_) {
    if (!h.name.empty()) hosts.emplace_back(h.name, h.address);
  }
  auto pem = [](const std::string& path) {
    return base::ReadFileCapped(path, 1 << 20).value_or("");
  };
  base::Error err = base::Error::New("the world's namespace could not be entered");
  // Each serves from threads that start inside the world's namespace and stay there.
  auto ran = world_.Run([&] {
    // Three setups start from here. A transport other than XHTTP gets the VLESS server with TLS on
    // the public address, XHTTP with TLS gets the XHTTP peer there, and XHTTP with Reality gets
    // that peer on the loopback with a Reality peer on the public address in front.
    if (s.transport.type != "xhttp") {
      vlessserver::Server::Options v;
      v.address = p.address;
      v.port = s.port;
      v.cert_file = p.certs->cert_file;
      v.key_file = p.certs->key_file;
      v.user = *user;
      v.hosts = hosts;
      auto started = vlessserver::Server::Start(std::move(v));
      if (!started) return void(err = base::Wrap(started.error(), "VLESS server: %w"));
      p.vless = std::move(*started);
      return void(err = {});
    }
    xhttppeer::Peer::Options x;
    x.path = s.transport.path;
    x.user = *user;
    x.hosts = hosts;
    if (s.tls.reality) {
      x.address = v4(127, 0, 0, 1);  // the clear, behind the Reality peer
    } else {
      x.address = p.address;
      x.port = s.port;
      x.cert_pem = pem(p.certs->cert_file);
      x.key_pem = pem(p.certs->key_file);
    }
    auto started = xhttppeer::Peer::Start(std::move(x));
    if (!started) return void(err = base::Wrap(started.error(), "XHTTP peer: %w"));
    p.xhttp = std::move(*started);
    if (s.tls.reality) {
      base::Result<std::string> short_id = base::HexDecode(kRealityShortId);
      if (!short_id) return void(err = short_id.error());
      realityserver::Server::Options r;
      r.address = p.address;
      r.port = s.port;
      r.private_key = std::string(reality_private_key_.Reveal());
      r.short_ids = {*short_id};
      r.target_address = kWebAddress;
      r.target_port = 443;
      r.backend_address = v4(127, 0, 0, 1);
      r.backend_port = p.xhttp->port();
      // The XHTTP peer behind this one speaks without TLS, so the Reality peer must pass the bytes
      // on as they are. In startRealityPeer the backend has a certificate and is spoken to over
      // TLS.
      r.backend_tls = false;
      auto reality = realityserver::Server::Start(std::move(r));
      if (!reality) return void(err = base::Wrap(reality.error(), "Reality peer: %w"));
      p.xhttp_reality = std::move(*reality);
    }
    err = {};
  });
  if (!ran) return ran.error();
  // If the Reality peer fails, the XHTTP peer is already running and running() would be true.
  // Clearing both lets the next StartPeers try again from the beginning.
  if (err) p.stopOwnVless();
  return err;
}

// Finds the profile by its index in peers_ and looks at the same index among the servers. The
// result is empty after Stop(), while the peer is stopped, for an unknown id and for a profile of
// another kind.
std::optional<xhttppeer::Snapshot> World::XhttpPeerSnapshot(std::string_view profile_id) const {
  if (!servers_) return std::nullopt;
  for (size_t i = 0; i < servers_->peers.size() && i < peers_.size(); ++i) {
    if (peers_[i].profile.id == profile_id && servers_->peers[i].xhttp) {
      return servers_->peers[i].xhttp->Now();
    }
  }
  return std::nullopt;
}

// Looks only at the peer that startRealityPeer made. The Reality peer in front of XHTTP is kept in
// another member and is not counted here; with none running the result is empty counts.
World::RealityCounts World::RealityPeerCounts() const {
  if (!servers_) return {};
  for (const PeerServer& p : servers_->peers) {
    if (p.reality) {
      return {p.reality.reality->Opened(), p.reality.reality->Relayed(),
              p.reality.reality->Passed()};
    }
  }
  return {};
}

std::vector<size_t> World::MieruSessionsPerUnderlay() const {
  if (!servers_) return {};
  for (const PeerServer& p : servers_->peers) {
    if (p.mieru) return p.mieru->SessionsPerUnderlay();
  }
  return {};
}

// The bootstrap answers read this value anew on each request, so it takes effect with the next one
// and needs no new call of ServeAccount.
void World::SetBootstrapLifetime(std::chrono::milliseconds life) {
  bootstrap_life_ms_->store(life.count());
}

// Installs the account's answers and can be called again during a test to change what is
// recommended. An empty only_profiles means every peer of the world. The list narrows the
// recommendations alone: the bootstrap still contains all of the world's own profiles.
void World::ServeAccount(const base::Time& now,
                         const std::vector<std::string>& only_profiles) const {
  account_->On(account::webOrigin(), "GET", engine::kConnectivityCheckPath,
               fakeaccount::Answer::Status(204));
  account_->On("GET", fakeaccount::kDeviceCapabilitiesPath,
               fakeaccount::Answer::Json(200, fakeaccount::DeviceCapabilitiesJson(true)));
  fakeaccount::BootstrapFixture bootstrap = fakeaccount::BootstrapFixture::Premium(now);
  bootstrap.profiles.insert(bootstrap.profiles.end(), own_profiles_.begin(), own_profiles_.end());
  std::vector<std::string> ids;
  for (const WorldPeer& p : peers_) {
    if (only_profiles.empty() || std::find(only_profiles.begin(), only_profiles.end(),
                                           p.profile.id) != only_profiles.end()) {
      ids.push_back(p.profile.id);
    }
  }
  const fakeaccount::RecommendationsFixture all =
      fakeaccount::RecommendationsFixture::For(bootstrap, now, ids);
  const fakeaccount::LeaseFixture lease = fakeaccount::LeaseFixture::At(now);
  fakeaccount::ServeDevice(*account_, "", bootstrap, all, lease);
  // Answers that carry times are made when asked, as the account API's are: a world that runs
  // for longer than a lease, a recommendation or a bootstrap lives still hands out fresh ones.
  auto current = [] { return base::Time::FromSystemClock(std::chrono::system_clock::now()); };
  fakeaccount::Answer fresh_lease;
  // The answers are made later, when a request comes in, so the lambdas hold copies and nothing
  // that belongs to this call. The bootstrap's lifetime is the exception: it is shared, so that
  // SetBootstrapLifetime reaches answers already installed.
  fresh_lease.respond = [current](const fakeaccount::Recorded&) {
    return fakeaccount::Answer::Json(200, fakeaccount::LeaseFixture::At(current()).Json());
  };
  account_->On("POST", fakeaccount::kConnectionsPath, fresh_lease);
  // The bootstrap expires an hour (or the life a test set) after it was generated.
  fakeaccount::Answer fresh_bootstrap;
  fresh_bootstrap.respond = [current, life = bootstrap_life_ms_,
                             own = own_profiles_](const fakeaccount::Recorded&) {
    fakeaccount::BootstrapFixture b = fakeaccount::BootstrapFixture::Premium(current());
    // Should the sum not be representable as a time, the expiry that the fixture set stays as it
    // is.
    if (base::Result<base::Time> expires =
            b.generated_at.Add(std::chrono::milliseconds(life->load()))) {
      b.expires_at = *expires;
    }
    b.profiles.insert(b.profiles.end(), own.begin(), own.end());
    return fakeaccount::Answer::Json(200, b.Json());
  };
  account_->On("GET", fakeaccount::kBootstrapPath, std::move(fresh_bootstrap));
  account_->On("PUT", std::string(fakeaccount::kConnectionsPath) + "/" + lease.connection_id,
               fresh_lease);
  // The recommendations follow the request's selection, as the account API's do: a country
  // selection gets that country's servers only.
  fakeaccount::Answer by_selection;
  by_selection.respond = [all, current](const fakeaccount::Recorded& r) {
    // Works on a copy for each request: erasing candidates from the shared list would leave fewer
    // for every request after a country had been asked for.
    fakeaccount::RecommendationsFixture answer = all;
    answer.generated_at = current();
    answer.valid_until =
        base::Time::FromSystemClock(std::chrono::system_clock::now() + std::chrono::minutes(10));
    // A body that is not JSON or is larger than 64 KiB is treated like one without a selection and
    // gets the whole list, as does an empty country code.
    base::Result<json::Value> request = json::Parse(r.body, {.max_bytes = 65536});
    const json::Value* selection = request ? request->Find("selection") : nullptr;
    const json::Value* country =
        selection != nullptr && selection->is_object() ? selection->Find("country_code") : nullptr;
    if (country != nullptr && country->is_string() && !country->AsString().empty()) {
      std::erase_if(answer.candidates, [&](const fakeaccount::FixtureCandidate& c) {
        return c.country_code != country->AsString();
      });
    }
    // No more than the account API ever sends: the service refuses a longer list.
    if (answer.candidates.size() > autoconnect::kMaxCandidates) {
      answer.candidates.resize(autoconnect::kMaxCandidates);
    }
    return fakeaccount::Answer::Json(200, answer.Json());
  };
  account_->On("POST", fakeaccount::kRecommendationsPath, std::move(by_selection));

  // The desktop app's account: password sign-in, the overview, this device's registration,
  // sign-in with the device login key and the online sign-out.
  const fakeaccount::AccountFixture user = fakeaccount::AccountFixture::Verified(now);
  fakeaccount::ServeAccount(*account_, "", user);
  (void)fakeaccount::DeviceKeyServer::Serve(
      *account_, "", fakeaccount::DeviceKeyFixture::For(user, base::RealClock()));
  ServeQuickSignIn(now);
}

// The permits use TCP 443 because start() serves every account origin on that port.
std::vector<Permit> World::ControlPermits() const {
  std::vector<Permit> out;
  for (size_t i = 0; i < control_hosts_.size(); ++i) {
    out.push_back(
        {"control " + control_hosts_[i], AddressOf(control_hosts_[i]), 443, Transport::kTcp});
  }
  return out;
}

std::vector<Permit> World::UpdatePermits() const {
  if (update_origin_.empty()) return {};
  return {{"update " + update_origin_, kUpdateAddress, update_port_, Transport::kTcp}};
}

// May be called again to offer another release. The descriptor and the signature go below the
// feed's path, while the package is served at the path the release itself states.
base::Error World::OfferRelease(const FeedRelease& release) {
  if (!releases_) return base::Error::New("the world has stopped");
  // Has the quoted form of an HTTP entity tag and consists of the first 32 of the 64 hex digits of
  // the descriptor's SHA-256. The signature gets the same tag, so both change together whenever
  // the descriptor does.
  const std::string tag = "\"" + base::Sha256Hex(release.descriptor).substr(0, 32) + "\"";
  releases_->Publish(feed_path_ + "release.json", release.descriptor, tag);
  releases_->Publish(feed_path_ + "release.sig", release.signature, tag);
  releases_->Publish(release.package_path, release.package,
                     "\"" + base::Sha256Hex(release.package) + "\"");
  offered_package_path_ = release.package_path;
  return {};
}

std::string World::FeedPath(std::string_view name) const { return feed_path_ + std::string(name); }

std::string World::OfferedPackagePath() const { return offered_package_path_; }

// Four permits: each of the two resolver addresses over UDP and TCP, on port 53 only. DNS over
// HTTPS on the same IPv4 address is not among them, so a capture with just these counts it as a
// leak.
std::vector<Permit> World::ResolverPermits() const {
  std::vector<Permit> out;
  for (std::string_view a : {kResolverV4, kResolverV6}) {
    for (Transport t : {Transport::kUdp, Transport::kTcp})
      out.push_back({"resolver", parsed(a), 53, t});
  }
  return out;
}

// An empty list means all peers and not none, so a caller that wants no peer permitted must leave
// this call out. Ids the world does not know add nothing.
std::vector<Permit> World::CandidatePermits(const std::vector<std::string>& profile_ids) const {
  std::vector<Permit> out;
  for (const WorldPeer& p : peers_) {
    if (!profile_ids.empty() &&
        std::find(profile_ids.begin(), profile_ids.end(), p.profile.id) == profile_ids.end()) {
      continue;
    }
    out.insert(out.end(), p.endpoints.begin(), p.endpoints.end());
  }
  return out;
}

std::vector<Permit> World::ControlAndResolverPermits() const {
  std::vector<Permit> out = ControlPermits();
  for (const std::vector<Permit>& more : {UpdatePermits(), ResolverPermits()}) {
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// Listens on the world's end of the link, the only way out of the sandbox that the world sets up,
// so whatever leaves over it is seen. The permits are fixed for the life of the capture; other
// permits need a new one.
base::Result<std::shared_ptr<Capture>> World::StartCapture(std::vector<Permit> permits) {
  if (stopped_) return base::Fail(base::Error::New("the world has stopped"));
  base::Result<std::shared_ptr<Capture>> c = Capture::Start(world_, kWorldLink, std::move(permits));
  if (!c) return c;
  std::lock_guard lock(mu_);
  // The world only keeps weak pointers so that it can stop captures in Stop(). A capture ends when
  // the caller drops its last reference, and entries of that sort are cleared out here before the
  // new one is added.
  std::erase_if(captures_, [](const std::weak_ptr<Capture>& w) { return w.expired(); });
  captures_.push_back(*c);
  return c;
}

// One line for each host in the order in which it was added, for instance the web host's name, its
// address, a colon and what it serves; a host without a name begins with its address.
std::vector<std::string> World::Describe() const {
  std::vector<std::string> out;
  for (const WorldHost& h : hosts_) {
    std::string line = h.address.String();
    if (!h.name.empty()) line = h.name + " " + line;
    out.push_back(line + ": " + h.serves);
  }
  return out;
}

}  // namespace quilo::sandbox
