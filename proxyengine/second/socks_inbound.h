// The SOCKS inbound of the second engine (for the companion: the loopback proxy the first engine
// dials), TCP side: a worker that serves SOCKS5 on the inbound's listener.
//
// Each connection: the greeting (only "no authentication" is offered), then one request, within
// the handshake limit (10 s; a client silent that long is cut). CONNECT to an IPv4 address, an
// IPv6 address or a name is answered "succeeded" with the inbound's bound address, and the
// connection is handed to the dispatcher for its whole flow. With UDP enabled in the inbound's
// settings ("udp": true, as the companion sets it), UDP ASSOCIATE opens a temporary UDP
// socket on the control connection's local IP (a port the system picks), answers with it, and
// relays the client's datagrams through a strict UDP dispatcher for as long as the association
// lives (temp_udp.h: it ends with the control connection, on the idle time-out, or when the worker
// closes the connection), while whatever the client sends on the control connection is read and
// discarded. Every association is closed and awaited once before Process returns; its cleanup
// failure comes back inside Process's error. BIND, and UDP ASSOCIATE without UDP enabled, are
// answered "command not supported" (05 07) and the connection ends. A malformed
// greeting or request (a zero-length name, an unknown address type, a read that ends early) ends
// the connection without a reply and without a dial.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "platform/socket/socket.h"
#include "proxyengine/second/dispatcher.h"
#include "proxyengine/second/handler.h"
#include "proxyengine/second/packet_socket.h"
#include "proxyengine/second/temp_udp.h"
#include "proxyengine/second/worker.h"
#include "proxyengine/socks5/protocol.h"

namespace quilo::second {

inline constexpr std::chrono::seconds kSocksHandshakeTimeout{10};

// A request of another command than CONNECT, answered 05 07.
inline const base::Error ErrSocksCommandUnsupported =
    base::Error::New("SOCKS command not supported by this inbound");
// The inbound was made without a dispatcher.
inline const base::Error ErrSocksNoDispatcher = base::Error::New("SOCKS inbound has no dispatcher");
// A UDP ASSOCIATE whose temporary socket could not be opened (answered 05 01).
inline const base::Error ErrSocksUdpAssociate =
    base::Error::New("UDP associate with listen port failed");
// The connection-idle time-out of the engine's default policy, for UDP associations.
inline constexpr std::chrono::seconds kSocksUdpIdle{300};

// The per-connection work of the SOCKS inbound.
class SocksProxy final : public InboundProxy {
 public:
  struct Options {
    RetainedDispatcher* dispatcher = nullptr;  // where CONNECT flows go; outlives the proxy
    socket::Address bound;                     // the address a successful reply names
    bool udp = false;  // UDP ASSOCIATE is served (else answered "command not supported")
    std::chrono::nanoseconds handshake_timeout = kSocksHandshakeTimeout;
    base::Clock* clock = nullptr;  // for the handshake limit and UDP idle checks; null: real
    std::chrono::nanoseconds udp_idle = kSocksUdpIdle;
    // Opens the temporary UDP socket of an association on local (port 0); empty: a UDP socket
    // bound there.
    std::function<base::Result<std::unique_ptr<PacketSocket>>(const socket::Address& local)>
        open_udp;
  };
  explicit SocksProxy(Options options);

  // The handshake, the reply, then the flow through the dispatcher (DispatchConnection) or the
  // association's datagram loop. The handshake's error (socks5::ErrHandshakeTimeout when the
  // limit passed), the reply's, or the flow's (which carries the dispatch's or the association's
  // cleanup failure).
  base::Error Process(const base::Context& ctx, lifetime::Connection& conn) override;

 private:
  base::Result<std::unique_ptr<TempUdpConn>> associate(lifetime::Connection& conn,
                                                       const socks5::Address& requested);
  base::Error serveAssociation(const base::Context& ctx, lifetime::Connection& conn,
                               TempUdpConn& assoc);
  base::Error datagramLoop(const base::Context& ctx, TempUdpConn& assoc);

  Options options_;
  base::Clock& clock_;
};

// The "socks" factory of HandlerKinds::Default(): a SOCKS inbound on the handed-over listener,
// or one that listens on the configuration's address and port when it starts.
base::Result<std::unique_ptr<InboundHandler>> MakeSocksInbound(InboundSpec spec);

}  // namespace quilo::second
