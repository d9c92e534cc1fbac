// QUIC connections for the engines that run over it: a client (Connection::Dial) and a server
// (Listener) on ngtcp2 with its GnuTLS crypto helper, with bidirectional and unidirectional
// streams under flow control, RFC 9221 datagrams, exported keying material and a packet filter
// both ways (PacketObfuscator) for protocols that disguise their packets.
//
// Threads: every connection has one thread of its own that drives it: it reads the packets,
// writes what the streams and datagrams queue, and handles the protocol's timers, which run on
// the options' base::Clock (ngtcp2's timestamps are that clock's monotonic reading, so a fake
// clock drives the idle timeout in a test). A client's connection owns its UDP socket, made
// through the engine's socket options and pinned like every engine socket so that it bypasses
// the tunnel. A listener has one UDP socket and one thread that reads it and hands each packet
// to its connection (by destination connection ID); its connections send on that socket. Every
// method of Connection and Stream may be called from any thread; a stream is read by one thread
// and written by another at the same time, as datapath::Stream says.
//
// Failure: a handshake that fails (a certificate that does not verify for the server name, no
// common ALPN, no answer before the context ends) is ErrHandshake with the reason. Once a
// connection has ended, every blocked and later call fails with the reason it ended, which
// Closed() tells: ErrIdleTimeout when nothing arrived within the idle timeout (a peer that
// vanished), ErrPeerClosed with the peer's code and reason, ErrClosed after our own Close. A
// stream the peer reset fails with ErrStreamReset and the peer's code. A received datagram that
// the obfuscator refuses, or that is not QUIC, is dropped.
//
// Close-and-wait: Connection::Close sends CONNECTION_CLOSE, fails every blocked call, and returns
// once the connection's thread is gone; the last reference dropped closes it too (code 0).
// Listener::Close stops accepting, closes every connection it made that is still open, and
// returns once its thread is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/netaddr.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/stream.h"

namespace quilo::quic {

// The handshake did not complete: the reason follows (certificate, ALPN, no answer).
inline const base::Error ErrHandshake = base::Error::New("quic handshake failed");
// Nothing arrived from the peer within the idle timeout.
inline const base::Error ErrIdleTimeout = base::Error::New("quic idle timeout");
// The peer closed the connection; the text carries its code and reason.
inline const base::Error ErrPeerClosed = base::Error::New("quic peer closed the connection");
// The connection was closed on this side (Close, or the listener's Close).
inline const base::Error ErrClosed = base::Error::New("quic connection closed");
// The peer broke the protocol, or the connection failed on this side; the reason follows.
inline const base::Error ErrQuic = base::Error::New("quic connection failed");
// The peer reset the stream or asked us to stop sending on it; the text carries its code.
inline const base::Error ErrStreamReset = base::Error::New("quic stream reset");
// A datagram larger than MaxDatagramPayload.
inline const base::Error ErrDatagramTooLarge = base::Error::New("quic datagram too large");
// Datagrams were not offered by this side or are not accepted by the peer.
inline const base::Error ErrNoDatagrams = base::Error::New("quic datagrams not negotiated");
// Options that cannot run (no address, a bad certificate or key, an empty ALPN list).
inline const base::Error ErrSettings = base::Error::New("quic settings cannot run");

// The congestion controller of a connection's sending side.
enum class Congestion { kCubic, kNewReno, kBbr };
inline constexpr json::EnumText<Congestion> kCongestionTexts[] = {
    {Congestion::kCubic, "cubic"},
    {Congestion::kNewReno, "new_reno"},
    {Congestion::kBbr, "bbr"},
};
inline std::span<const json::EnumText<Congestion>> JsonEnum(json::Tag<Congestion>) {
  return kCongestionTexts;
}

// A filter applied to every UDP datagram a connection sends and receives, for protocols that
// disguise QUIC packets. Calls come from connection and listener threads, several at once.
class PacketObfuscator {
 public:
  virtual ~PacketObfuscator() = default;
  // The bytes Obfuscate adds at most to a packet, so that the packets leave room for them.
  virtual size_t Overhead() const { return 0; }
  // The datagram to send for one QUIC packet, into out (which it replaces).
  virtual void Obfuscate(std::span<const uint8_t> packet, std::vector<uint8_t>& out) = 0;
  // The QUIC packet inside one received datagram, into out (which it replaces); false drops the
  // datagram.
  virtual bool Deobfuscate(std::span<const uint8_t> datagram, std::vector<uint8_t>& out) = 0;
};

// How much a peer may send before we read: per stream and for the whole connection, and how many
// streams of each kind it may open. A blocked Write waits for the peer's credit.
struct FlowLimits {
  uint64_t stream_window = 4 << 20;
  uint64_t connection_window = 16 << 20;
  uint64_t max_incoming_bidi = 128;
  uint64_t max_incoming_uni = 128;
};

// The client's TLS: the server name sent and verified (an IP literal is verified as an address
// and not sent), the ALPN offered (at least one), and the trust anchors. insecure skips the
// certificate check; without it a server name is required.
struct TlsClient {
  std::string server_name;
  std::vector<std::string> alpn;
  bool insecure = false;
  std::shared_ptr<const base::RootPool> roots;  // null: the system's roots
};

struct ClientOptions {
  base::IpAddress address;  // the server
  uint16_t port = 0;
  TlsClient tls;
  datapath::SocketOptions socket;  // how the UDP socket is pinned (loopback servers: never)
  Congestion congestion = Congestion::kCubic;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // A PING this often while the connection is otherwise quiet; 0: none.
  std::chrono::milliseconds keep_alive{0};
  bool datagrams = false;  // RFC 9221 datagrams offered
  FlowLimits flow;
  base::Clock* clock = nullptr;                  // null: the real clock
  std::shared_ptr<PacketObfuscator> obfuscator;  // null: packets as they are
};

class Connection;
struct StreamState;

// One QUIC stream. A stream we opened as unidirectional only writes; one the peer opened as
// unidirectional only reads (the other direction fails with datapath::ErrProtocol). Dropping the
// stream resets what is still open of it (code 0).
class Stream final : public datapath::Stream {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Up to buf.size() bytes, waiting for some; 0 once the peer ended its side (FIN).
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // All of data, waiting for the peer's flow-control credit.
  base::Error Write(std::span<const uint8_t> data) override;
  // Sends FIN after what was written; reading goes on.
  void CloseWrite() override;
  // Makes blocked and later reads and writes fail with ErrAborted and resets the stream (code 0).
  void Abort() override;

  // The QUIC stream ID.
  int64_t id() const;
  // Resets the stream both ways with code (RESET_STREAM and STOP_SENDING); later calls fail.
  void Reset(uint64_t code);

 private:
  friend struct ConnState;
  explicit Stream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
  std::shared_ptr<StreamState> state_;
};

struct ServerOptions;
class Listener;
struct ConnState;

// One QUIC connection, client or server side.
class Connection {
 public:
  // Dials the server and completes the handshake, giving up (ErrHandshake) when ctx ends first.
  static base::Result<std::shared_ptr<Connection>> Dial(const base::Context& ctx,
                                                        const ClientOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A new bidirectional stream, waiting while the peer's stream limit is reached.
  base::Result<std::unique_ptr<Stream>> OpenBidi(const base::Context& ctx);
  // A new unidirectional stream (write only), waiting while the peer's stream limit is reached.
  base::Result<std::unique_ptr<Stream>> OpenUni(const base::Context& ctx);
  // The next bidirectional stream the peer opened, waiting for one.
  base::Result<std::unique_ptr<Stream>> AcceptBidi(const base::Context& ctx);
  // The next unidirectional stream the peer opened (read only), waiting for one.
  base::Result<std::unique_ptr<Stream>> AcceptUni(const base::Context& ctx);

  // Queues one datagram; never blocks (a full queue drops it, as the network may).
  // ErrNoDatagrams, ErrDatagramTooLarge, or the reason the connection ended.
  base::Error SendDatagram(std::span<const uint8_t> payload);
  // The next datagram received, waiting for one.
  base::Result<std::vector<uint8_t>> ReceiveDatagram(const base::Context& ctx);
  // The largest datagram payload that fits a packet; 0 when datagrams are not negotiated.
  size_t MaxDatagramPayload() const;

  // Keying material exported from the TLS session (RFC 5705): size bytes for label and context.
  base::Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                          std::span<const uint8_t> context,
                                                          size_t size);
  // The ALPN protocol both sides agreed on.
  std::string NegotiatedAlpn() const;
  // The peer's address.
  socket::Address RemoteAddress() const;

  // Why the connection ended (ErrIdleTimeout, ErrPeerClosed, ErrClosed, ErrQuic), or ok while
  // it is open.
  base::Error Closed() const;
  // Waits until the connection ends and returns Closed(); ctx's error when ctx ends first.
  base::Error Wait(const base::Context& ctx) const;
  // Sends CONNECTION_CLOSE with the application's code and reason, fails every blocked call and
  // returns once the connection's thread is gone. Later calls do nothing.
  void Close(uint64_t app_code = 0, std::string_view reason = {});

 private:
  friend class Listener;
  explicit Connection(std::shared_ptr<ConnState> state) : state_(std::move(state)) {}
  std::shared_ptr<ConnState> state_;
};

struct ServerOptions {
  base::IpAddress address;        // the address to listen on (unspecified: every address)
  uint16_t port = 0;              // 0: any free port (port() tells it)
  std::string cert_pem;           // the certificate chain, leaf first
  std::string key_pem;            // its private key
  std::vector<std::string> alpn;  // accepted, in order of preference (at least one)
  Congestion congestion = Congestion::kCubic;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  bool datagrams = false;  // RFC 9221 datagrams accepted
  FlowLimits flow;
  base::Clock* clock = nullptr;                  // null: the real clock
  std::shared_ptr<PacketObfuscator> obfuscator;  // null: packets as they are
};

struct ListenerState;

// A QUIC server on one UDP socket.
class Listener {
 public:
  // Binds the socket and starts the listener's thread; ErrSettings for a bad certificate or key.
  static base::Result<std::unique_ptr<Listener>> Listen(const ServerOptions& options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection whose handshake completed, waiting for one; ErrClosed after Close.
  base::Result<std::shared_ptr<Connection>> Accept(const base::Context& ctx);
  // The UDP port the listener is bound to.
  uint16_t port() const;
  // Stops accepting, closes every connection still open (ErrClosed) and waits for the threads.
  void Close();

 private:
  explicit Listener(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
  std::shared_ptr<ListenerState> state_;
};

}  // namespace quilo::quic
