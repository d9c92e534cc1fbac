// UDP flows of the second engine's outbounds: one dispatched UDP link whose buffers each carry a
// datagram and the target it goes to, carried on sockets of the flow's own.
//
// The flow is registered with its outbound's ProcessLifetime, so the handler's close retires it
// and waits for it. Retirement (the handler's close, the end of the flow's context, the link
// interrupted by the dispatch's owner) aborts the carrier; the flow returns once the carrier's
// answer tasks have ended. A datagram the carrier cannot send is dropped; the flow goes on.
//
// Carriers: freedom sends every datagram from one UDP socket of the dialer's (its control hook
// sees it) and hands back what arrives on it from an address it sent to; VLESS opens one stream to
// the server per target, with the UDP command and the datagrams framed by length, and hands back
// each stream's answers as coming from its target.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/datapath/stream.h"
#include "proxyengine/second/link.h"
#include "proxyengine/second/packet_socket.h"
#include "proxyengine/second/process.h"

namespace quilo::second {

// Hands one answer back to the inbound as coming from `from`.
using UdpDeliver =
    std::function<base::Error(const datapath::Destination& from, std::span<const uint8_t> payload)>;

// How one UDP flow's datagrams leave the engine.
class UdpCarrier {
 public:
  virtual ~UdpCarrier() = default;
  // Sends one datagram toward `to`; an error drops it.
  virtual base::Error Send(const base::Context& ctx, const datapath::Destination& to,
                           std::span<const uint8_t> payload) = 0;
  // Ends every blocked and later call and every answer task; any thread, any number of times.
  virtual void Abort() = 0;
  // Waits for the answer tasks (after Abort).
  virtual void Wait() = 0;
};

using MakeUdpCarrier = std::function<base::Result<std::unique_ptr<UdpCarrier>>(
    const base::Context& ctx, UdpDeliver deliver)>;

// One UDP flow under owner, from the input check to its end (see the header's opening).
// ErrInvalidProcessInput as RunFlow; the carrier's error when it could not be made; otherwise the
// error that ended the link, with a recorded cleanup failure attached.
base::Error RunUdpFlow(ProcessLifetime& owner, const base::Context& ctx, const Destination& dest,
                       const Link& link, const MakeUdpCarrier& make);

// The freedom carrier: answers from an address the flow sent to are handed back, others dropped.
// resolve looks up names.
base::Result<std::unique_ptr<UdpCarrier>> NewSocketCarrier(std::unique_ptr<PacketSocket> socket,
                                                           datapath::ResolveFn resolve,
                                                           UdpDeliver deliver);

// Opens the stream of one VLESS UDP target (the request header is the carrier's to write).
using StreamDialFn =
    std::function<base::Result<std::shared_ptr<lifetime::Connection>>(const base::Context& ctx)>;
// The VLESS carrier: one stream per target, each opened through dial and started with the
// header that header(target) gives.
base::Result<std::unique_ptr<UdpCarrier>> NewVlessCarrier(
    StreamDialFn dial,
    std::function<base::Result<std::string>(const datapath::Destination&)> header,
    UdpDeliver deliver);

}  // namespace quilo::second
