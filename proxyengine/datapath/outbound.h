// Outbounds: where the engine sends a connection. Each speaks one protocol over real sockets.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/frames.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "proxyengine/datapath/stream.h"
#include "proxyengine/datapath/tls.h"
#include "proxyengine/quic/quic.h"
#include "proxyengine/socks5/protocol.h"

namespace quilo::datapath {

// One datagram and its far end: where it goes, or where an answer came from.
struct Datagram {
  Destination addr;
  std::vector<uint8_t> payload;
};

// The datagram channel of an outbound for one UDP flow. Two kinds: a datagram socket (handle()
// is a descriptor to poll; Send never blocks; ReadFrom takes waiting answers) and a stream to
// the server that carries the datagrams (handle() is -1; Send may block while the server is
// slow; Receive blocks for the next answer).
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Sends one datagram to `to`; a datagram the system or the protocol refuses is an error.
  virtual base::Error Send(const Destination& to, std::span<const uint8_t> payload) = 0;
  // The handle to watch in a socket::Poller for answers, or -1 for a stream-carried conn.
  virtual int handle() const = 0;
  // One waiting answer without blocking; an empty optional when none is waiting. Only for
  // conns with a handle.
  virtual base::Result<std::optional<Datagram>> ReadFrom();
  // Blocks until the next answer; an error once the stream ends, fails or is aborted. Only for
  // stream-carried conns.
  virtual base::Result<Datagram> Receive();
  // Makes a blocked Send or Receive fail at once, and every later one; any thread.
  virtual void Abort() {}
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  // The outbound's tag from the configuration.
  virtual const std::string& tag() const = 0;
  // A stream to dest through this outbound, with the protocol's handshake done; gives up when
  // ctx ends.
  virtual base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                                     const Destination& dest) = 0;
  // A datagram channel for one UDP flow whose first datagram goes to first, with the protocol's
  // handshake done; gives up when ctx ends. ErrNoUdp when the outbound carries no UDP.
  virtual base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                                 const Destination& first);
  // True when a channel carries datagrams to its first destination only, so that each
  // destination of a flow needs a channel of its own.
  virtual bool UdpPerDestination() const { return false; }
  // True when ListenPacket only opens a socket of this machine (no handshake, no lookup, never
  // blocks), so that a flow's channel may be opened on the caller's thread.
  virtual bool ListensAtOnce() const { return false; }
};

inline const base::Error ErrNoUdp = base::Error::New("outbound carries no udp");

// The calling thread's buffer for one datagram of any size (64 KiB), so that a socket-polled
// conn's ReadFrom (and the read that finds none waiting) costs no allocation and clearing. Its
// contents last until the thread's next read into it.
std::span<uint8_t> DatagramReadBuffer();

// The function that looks up a server name for an outbound.
using ResolveFn = std::function<base::Result<std::vector<base::IpAddress>>(const base::Context&,
                                                                           const std::string&)>;

// The addresses of an outbound's server name, looked up once and kept for the run: a lookup of a
// server name goes to the resolver outside the tunnel, and the guard admitted the addresses of
// the run's own lookup. The name is looked up again only after a dial to every kept address
// failed (Forget). One lookup runs at a time; callers that need it meanwhile wait for its answer.
class ServerAddressCache {
 public:
  // The kept addresses of name, else the answer of resolve, kept when it has addresses. A lookup
  // that needs this same lookup on its own thread (a server name looked up through the outbound
  // it names) is passed to resolve unkept instead of waiting for itself.
  base::Result<std::vector<base::IpAddress>> Get(const base::Context& ctx, const std::string& name,
                                                 const ResolveFn& resolve);
  // Drops the addresses kept for name, so that the next Get looks it up again.
  void Forget(const std::string& name);

 private:
  std::mutex mu_;                 // guards everything below; never held while resolve runs
  std::condition_variable done_;  // a lookup ended
  std::string name_;              // the name ips_ belong to; empty when nothing is kept
  std::vector<base::IpAddress> ips_;
  bool looking_ = false;
  std::thread::id looker_;  // the thread of the lookup running
};

// The stream transports that can carry an outbound's protocol inside its TLS connection.
enum class TransportType { kWs, kHttpUpgrade, kHttp, kGrpc };
inline constexpr json::EnumText<TransportType> kTransportTypeTexts[] = {
    {TransportType::kWs, "ws"},
    {TransportType::kHttpUpgrade, "httpupgrade"},
    {TransportType::kHttp, "http"},
    {TransportType::kGrpc, "grpc"},
};
inline std::span<const json::EnumText<TransportType>> JsonEnum(json::Tag<TransportType>) {
  return kTransportTypeTexts;
}

// An outbound's transport as the configuration gives it.
struct TransportSettings {
  TransportType type = TransportType::kWs;
  std::string path;                            // the request path; "" means "/"
  std::map<std::string, std::string> headers;  // ws: extra request headers (Host among them)
  std::vector<std::string> host;               // httpupgrade: one host; http: a list
  std::string service_name;                    // grpc
};

// A function that opens one connection to the outbound's server, TLS included, giving up when
// the context ends.
using ServerDialFn =
    std::function<base::Result<std::unique_ptr<Stream>>(const base::Context&)>;

// A stream transport of one outbound: wraps its connections to the server in "ws",
// "httpupgrade", "http" or "grpc" (made by proxyengine/transport; the engine gets the maker
// through its Environment). Open may run on many threads at once.
class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  // The ALPN protocols TLS offers when the outbound names none: the HTTP version the
  // transport speaks, so that the server does not answer in another.
  virtual std::vector<std::string> Alpn() const = 0;
  // A stream carrying the protocol's bytes to the server: connections come from dial, the
  // transport's handshake runs on them; gives up when ctx ends. Errors name the transport.
  virtual base::Result<std::unique_ptr<Stream>> Open(const base::Context& ctx,
                                                     const ServerDialFn& dial) = 0;
  // Ends what the transport keeps between streams (shared connections, their threads); called
  // once when the engine closes, after its connections were aborted.
  virtual void Close() {}
};

// Where a transport's requests go: the name its Host header falls back to (the TLS server name,
// else the server address) and whether the connection is inside TLS.
struct TransportTarget {
  std::string host;
  uint16_t port = 0;
  bool tls = false;
};

// Makes the transport of one outbound; an error when its settings cannot run.
using TransportMaker = std::function<base::Result<std::shared_ptr<StreamTransport>>(
    const TransportSettings&, const TransportTarget&)>;

// What an outbound needs from the engine to reach its server: a dialer (direct, pinned to the
// default interface, or through a detour outbound) and a resolver for server names.
struct DialEnv {
  // Opens a stream to host:port, resolving a name first.
  std::function<base::Result<std::unique_ptr<Stream>>(const base::Context&, const Destination&)>
      dial;
  // Options for the engine's own sockets (the interface they are pinned to).
  std::function<SocketOptions()> socket_options;
  // Resolves a server name for this outbound.
  ResolveFn resolve;
  // The server's addresses as looked up through resolve, shared by the copies of this env.
  std::shared_ptr<ServerAddressCache> server_addresses = std::make_shared<ServerAddressCache>();
  std::shared_ptr<const base::RootPool> roots;  // null: the system's roots
  // Set when dial goes through another outbound: the server is then out of reach of the
  // outbound's own datagram sockets.
  bool detoured = false;
  // The stream transport the connections to the server are wrapped in (after TLS); null: none.
  std::shared_ptr<StreamTransport> transport;
};

struct ServerAddress {
  std::string server;  // an IP literal or a host name
  uint16_t port = 0;
  Destination destination() const;
};

// Reality in place of the TLS library's handshake: the server's key and the short id, raw.
struct RealityOutboundSettings {
  std::string public_key;   // 32 bytes
  std::string short_id;     // 0 to 8 bytes
  std::string fingerprint;  // recorded only
};

struct TlsOutboundSettings {
  bool enabled = false;
  std::string server_name;  // "" means the server address
  bool insecure = false;
  std::vector<std::string> alpn;
  // The browser whose hello is sent (TlsSettings::fingerprint); empty: the TLS library's own.
  std::string fingerprint;
  std::optional<RealityOutboundSettings> reality;
};

struct SocksSettings {
  ServerAddress server;
  std::string username;
  base::Secret password;
};

struct HttpSettings {
  ServerAddress server;
  std::string username;
  base::Secret password;
  TlsOutboundSettings tls;
};

struct ShadowsocksSettings {
  ServerAddress server;
  std::string method;
  base::Secret password;
};

struct TrojanSettings {
  ServerAddress server;
  base::Secret password;
  TlsOutboundSettings tls;
  std::optional<TransportSettings> transport;
};

struct VlessSettings {
  ServerAddress server;
  std::string uuid;
  std::string flow;
  TlsOutboundSettings tls;
  std::optional<TransportSettings> transport;
};

// AnyTLS: streams multiplexed over pooled TLS sessions. A session idle for idle_timeout is closed
// instead of reused (measured on clock).
struct AnyTlsSettings {
  ServerAddress server;
  base::Secret password;
  TlsOutboundSettings tls;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  base::Clock* clock = nullptr;  // null: the real clock
};

// ShadowTLS version 3: a TLS handshake with the server's camouflage site, then one stream in
// records only the server can tell apart. It carries the one stream its server is set up for
// (the inner outbound that dials through it), whatever destination the dial names.
struct ShadowTlsSettings {
  ServerAddress server;
  base::Secret password;
  TlsOutboundSettings tls;  // the site's name, checked as any TLS server's
};

// Snell: an AEAD stream keyed by the pre-shared key, optionally disguised as an HTTP upgrade or
// a TLS session ("http", "tls"; "" or "off" for none) naming obfs_host.
struct SnellSettings {
  ServerAddress server;
  int64_t version = 4;
  base::Secret psk;
  std::string userkey;
  std::string obfs_mode;
  std::string obfs_host;  // "" means the server address
};

struct VmessSettings {
  ServerAddress server;
  std::string uuid;
  int64_t alter_id = 0;   // only 0 runs: the AEAD headers
  std::string security;   // "auto" (or ""), "aes-128-gcm", "chacha20-poly1305", "none"
  TlsOutboundSettings tls;
  std::optional<TransportSettings> transport;
  base::Clock* clock = nullptr;  // the time the request header is sealed with; null: the real one
};

// Why an outbound of these settings cannot run ("" when it can): an alter_id other than 0 or a
// security this engine has no cipher for.
std::string VmessUnsupported(const VmessSettings& s);

// Naive: HTTP/2 CONNECT over TLS (proxyengine/naive; the engine gets its maker through its
// Environment, as that package sits on the HTTP/2 client above this one).
struct NaiveSettings {
  ServerAddress server;
  std::string username;
  base::Secret password;
  int concurrency = 1;  // parallel HTTP/2 connections to the server, at least 1
  std::map<std::string, std::string> extra_headers;
  TlsOutboundSettings tls;
};
using NaiveMaker = std::function<base::Result<std::unique_ptr<Outbound>>(
    std::string tag, NaiveSettings s, DialEnv env)>;

// Hysteria2: TCP streams and UDP messages over one QUIC connection that HTTP/3 authenticates
// (proxyengine/hysteria2; the engine gets its maker through its Environment, as that package
// sits on the QUIC client above this one).
struct Hysteria2Settings {
  ServerAddress server;
  base::Secret password;
  std::string obfs_type;  // "" for none; "salamander" runs
  base::Secret obfs_password;
  TlsOutboundSettings tls;
  base::Clock* clock = nullptr;  // the connection's timers; null: the real clock
};
using Hysteria2Maker = std::function<base::Result<std::unique_ptr<Outbound>>(
    std::string tag, Hysteria2Settings s, DialEnv env)>;

// TUIC version 5: TCP streams and UDP packets over one QUIC connection to the server,
// authenticated by uuid and password. UDP packets go as datagrams ("native", fragmented to fit)
// or each on a stream of its own ("quic"). While streams or UDP flows are open, a heartbeat goes
// out every heartbeat interval, so a quiet connection in use is not ended by the idle timeout.
enum class TuicUdpRelay { kNative, kQuic };
inline constexpr json::EnumText<TuicUdpRelay> kTuicUdpRelayTexts[] = {
    {TuicUdpRelay::kNative, "native"},
    {TuicUdpRelay::kQuic, "quic"},
};
inline std::span<const json::EnumText<TuicUdpRelay>> JsonEnum(json::Tag<TuicUdpRelay>) {
  return kTuicUdpRelayTexts;
}

struct TuicSettings {
  ServerAddress server;
  std::string uuid;
  base::Secret password;
  quic::Congestion congestion = quic::Congestion::kCubic;
  TuicUdpRelay udp_relay = TuicUdpRelay::kNative;
  TlsOutboundSettings tls;  // enabled; ALPN "h3" when it names none
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds heartbeat = std::chrono::seconds(10);
  base::Clock* clock = nullptr;  // the connection's timers and the heartbeats; null: the real one
};

std::unique_ptr<Outbound> NewDirect(std::string tag, DialEnv env);
base::Result<std::unique_ptr<Outbound>> NewSocks(std::string tag, SocksSettings s, DialEnv env);
base::Result<std::unique_ptr<Outbound>> NewHttp(std::string tag, HttpSettings s, DialEnv env);
base::Result<std::unique_ptr<Outbound>> NewShadowsocks(std::string tag, ShadowsocksSettings s,
                                                       DialEnv env);
base::Result<std::unique_ptr<Outbound>> NewTrojan(std::string tag, TrojanSettings s, DialEnv env);
base::Result<std::unique_ptr<Outbound>> NewVless(std::string tag, VlessSettings s, DialEnv env);
base::Result<std::unique_ptr<Outbound>> NewAnyTls(std::string tag, AnyTlsSettings s, DialEnv env);
base::Result<std::unique_ptr<Outbound>> NewShadowTls(std::string tag, ShadowTlsSettings s,
                                                     DialEnv env);
base::Result<std::unique_ptr<Outbound>> NewSnell(std::string tag, SnellSettings s, DialEnv env);
base::Result<std::unique_ptr<Outbound>> NewVmess(std::string tag, VmessSettings s, DialEnv env);
base::Result<std::unique_ptr<Outbound>> NewTuic(std::string tag, TuicSettings s, DialEnv env);

// A stream to an outbound's server through env, inside TLS when tls is given and enabled, and
// inside env's stream transport when it has one (TLS then offers the transport's ALPN when tls
// names none). A server
// name is dialled at its kept addresses (ResolveServer), one after the other; when all of them
// fail they are forgotten, so that the next dial looks the name up again. A detoured env gets the
// name itself: the far side looks it up. Errors name the server as "<what> server <address>".
base::Result<std::unique_ptr<Stream>> DialServer(const base::Context& ctx, const DialEnv& env,
                                                 const ServerAddress& server,
                                                 const TlsOutboundSettings* tls,
                                                 std::string_view what);
// Runs a protocol handshake on s, aborting the stream if ctx ends meanwhile.
base::Error Handshake(const base::Context& ctx, Stream& s, const std::function<base::Error()>& fn);
// An outbound of type must name its server and port.
base::Error CheckServer(const ServerAddress& server, std::string_view type);

// The TLS settings for a server of an outbound.
TlsSettings ServerTls(const TlsOutboundSettings& tls, const ServerAddress& server,
                      const DialEnv& env);

// The Reality options for a server of an outbound whose TLS settings carry Reality.
reality::Options ServerReality(const TlsOutboundSettings& tls, const ServerAddress& server);

// A datagram socket of the engine's own, pinned as env's socket options say (ErrNoInterface when
// they require a pin and have none).
base::Result<socket::UdpSocket> OpenEngineUdp(const DialEnv& env);
// The same for a socket made with options directly (a QUIC connection's).
base::Result<socket::UdpSocket> OpenEngineUdp(const SocketOptions& options);
// The addresses of an outbound's server: the literal itself, or the name's addresses, looked up
// once through env.resolve and kept in env.server_addresses.
base::Result<std::vector<base::IpAddress>> ResolveServer(const base::Context& ctx,
                                                         const DialEnv& env,
                                                         const ServerAddress& server);

// Destinations in the SOCKS5 address form (type, address, port), which proxyengine/socks5 reads
// and writes for the protocols that use it.
socks5::Address ToSocks(const Destination& dest);
Destination FromSocks(socks5::Address address);
// The address form of dest; a name that has none (longer than 255 bytes) is ErrProtocol.
base::Result<std::string> EncodeSocks(const Destination& dest);

// A stream as the byte reader that socks5::ReadAddress takes. Keeps the first read failure, so
// that a caller reports a broken stream as such rather than as a malformed address.
class SocksStreamReader : public base::ByteReader {
 public:
  explicit SocksStreamReader(Stream& s) : s_(s) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override;
  // The read failure, or else parse_error as ErrProtocol.
  base::Error Failure(const base::Error& parse_error) const;

 private:
  Stream& s_;
  base::Error err_;
};

}  // namespace quilo::datapath
