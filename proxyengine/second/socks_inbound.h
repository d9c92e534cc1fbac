// The SOCKS inbound of the second engine (for the companion: the loopback proxy the first engine
// dials), TCP side: a worker that serves SOCKS5 on the inbound's listener.
//
// Each connection: the greeting (only "no authentication" is offered), then one request, within
// the handshake limit (10 s; a client silent that long is cut). CONNECT to an IPv4 address, an
// IPv6 address or a name is answered "succeeded" with the inbound's bound address, and the
// connection is handed to the dispatcher for its whole flow. Every other command (BIND, UDP
// ASSOCIATE) is answered "command not supported" (05 07) and the connection ends. A malformed
// greeting or request (a zero-length name, an unknown address type, a read that ends early) ends
// the connection without a reply and without a dial.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "platform/socket/socket.h"
#include "proxyengine/second/dispatcher.h"
#include "proxyengine/second/handler.h"
#include "proxyengine/second/worker.h"

namespace quilo::second {

inline constexpr std::chrono::seconds kSocksHandshakeTimeout{10};

// A request of another command than CONNECT, answered 05 07.
inline const base::Error ErrSocksCommandUnsupported =
    base::Error::New("SOCKS command not supported by this inbound");
// The inbound was made without a dispatcher.
inline const base::Error ErrSocksNoDispatcher = base::Error::New("SOCKS inbound has no dispatcher");

// The per-connection work of the SOCKS inbound.
class SocksProxy final : public InboundProxy {
 public:
  struct Options {
    RetainedDispatcher* dispatcher = nullptr;  // where CONNECT flows go; outlives the proxy
    socket::Address bound;                     // the address a successful reply names
    std::chrono::nanoseconds handshake_timeout = kSocksHandshakeTimeout;
    base::Clock* clock = nullptr;  // for the handshake limit; null: the real clock
  };
  explicit SocksProxy(Options options);

  // The handshake, the reply, then the flow through the dispatcher (DispatchConnection). The
  // handshake's error (socks5::ErrHandshakeTimeout when the limit passed), the reply's, or the
  // flow's (which carries the dispatch's cleanup failure).
  base::Error Process(const base::Context& ctx, lifetime::Connection& conn) override;

 private:
  Options options_;
  base::Clock& clock_;
};

// The "socks" factory of HandlerKinds::Default(): a SOCKS inbound on the handed-over listener,
// or one that listens on the configuration's address and port when it starts.
base::Result<std::unique_ptr<InboundHandler>> MakeSocksInbound(InboundSpec spec);

}  // namespace quilo::second
