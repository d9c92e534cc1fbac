// The second engine's outbound handlers: "vless" (toward the server) and "freedom" (direct).
//
// Every flow is owned by the handler's ProcessLifetime (process.h): the handler's Close retires
// every flow it carries and returns only after all of them ended. A flow's copies report traffic
// to its idle timer: the policy's idle time-out while both directions run, then the downlink-only
// time-out once the request side ended and the uplink-only one once the answer ended.
//
// VLESS: the server is dialled through the engine's dialer (its control hook sees every socket),
// over the "tcp" transport with "tls" or "reality" security (proxyengine/reality: the hello's
// time comes from the engine's clock); the request header goes first, and the server's answer
// header is taken off before the first byte reaches the inbound (an answer of another version
// ends the flow). A user's flow ("xtls-rprx-vision") is named in the request header and its
// bytes are written unpadded, under the same flow owner. Over the "xhttp" transport each flow
// dials a split connection of the handler's XHTTP transport (xhttp_dial.h), whose dialer
// clients the handler's close retires after its flows. A reality key or short id that does not
// decode is ErrHandlerConfig.
//
// Freedom: the first engine's direct outbound over the same dialer, a name resolved first.
//
// UDP flows (udp_flow.h): VLESS carries each target of a flow on a stream of its own with the UDP
// command; freedom sends from one UDP socket of the dialer's.
#pragma once

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/second/config.h"
#include "proxyengine/second/dialer.h"
#include "proxyengine/second/handler.h"
#include "proxyengine/second/process.h"

namespace quilo::second {

// What the outbound handlers take from the engine.
struct OutboundEnv {
  Dialer* dialer = &Dialer::System();
  base::Clock* clock = &base::RealClock();
  // Trust anchors for the servers' certificates; null: the system's roots.
  std::shared_ptr<const base::RootPool> roots;
  // Looks up names (servers, freedom's targets); empty: the process's default resolver.
  datapath::ResolveFn resolve;
  Policy policy;
};

// A connection to address:port through env's dialer, a name resolved first (each address tried
// in turn).
base::Result<std::unique_ptr<TcpConnection>> DialThrough(const base::Context& ctx,
                                                         const OutboundEnv& env,
                                                         const datapath::Destination& to);

// The handlers for config; ErrHandlerConfig when config does not fit the protocol.
base::Result<std::unique_ptr<OutboundHandler>> NewVlessOutbound(const OutboundConfig& config,
                                                                OutboundEnv env);
base::Result<std::unique_ptr<OutboundHandler>> NewFreedomOutbound(const OutboundConfig& config,
                                                                  OutboundEnv env);

}  // namespace quilo::second
