// The second engine's handlers and how each protocol's handlers are made.
//
// An inbound handler serves one inbound of the configuration (for the companion: the loopback
// SOCKS inbound, whose worker owns its listener, every accepted connection and their tasks); an
// outbound handler carries what the inbounds route to it (VLESS toward the server, or direct).
// A handler is made from its configuration, given to its manager by tag, started once by the
// instance and closed once; its Close closes and waits for everything it owns.
//
// The kinds of this build are "socks" (inbound), "vless" and "freedom" (outbounds, outbound.h).
// A handler whose data path this build lacks (VLESS over XHTTP) is made and can be closed, but
// its Start refuses with ErrNoDataPath.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/socket/socket.h"
#include "proxyengine/second/config.h"
#include "proxyengine/second/link.h"

namespace quilo::second {

class RetainedDispatcher;

// A handler whose data path this build does not have.
inline const base::Error ErrNoDataPath = base::Error::New("handler has no data path yet");
// A handler configuration that cannot be made into a handler (a bad address, a missing user).
inline const base::Error ErrHandlerConfig = base::Error::New("handler configuration rejected");

class InboundHandler {
 public:
  virtual ~InboundHandler() = default;
  // The inbound's tag, the key of its manager.
  virtual const std::string& Tag() const = 0;
  // Starts serving; called once, by the instance's start. The handler's error on failure.
  virtual base::Error Start() = 0;
  // Closes the handler and everything it owns (its listener included, also one never started)
  // and waits for its tasks; every call returns the first one's result.
  virtual base::Error Close() = 0;
};

class OutboundHandler {
 public:
  virtual ~OutboundHandler() = default;
  // The outbound's tag, the key of its manager.
  virtual const std::string& Tag() const = 0;
  // Makes the handler ready to carry connections; called once, by the instance's start.
  virtual base::Error Start() = 0;
  // Carries one dispatched flow to dest over link (the outbound end: it reads the uplink and
  // writes the downlink) until both directions are done or ctx ends; closes link's writer when
  // the answer ended normally. Runs in the dispatcher's producer task. The flow's error.
  virtual base::Error Process(const base::Context& ctx, const Destination& dest, Link link) {
    (void)ctx, (void)dest, (void)link;
    return ErrNoDataPath;
  }
  // Closes the handler, retiring and waiting for every connection it carries; every call
  // returns the first one's result.
  virtual base::Error Close() = 0;
};

// What an inbound handler is made from: its configuration and, when the starter handed one over
// for its tag, a listening socket to serve on instead of opening its own (so that no other
// process can take the port in between). The handler owns the listener from then on.
struct InboundSpec {
  const InboundConfig& config;  // valid for the factory's call only
  std::optional<socket::Listener> listener;
  // Where the inbound hands its connections; outlives the handler (the instance's).
  RetainedDispatcher* dispatcher = nullptr;
};

// How each protocol's handlers are made. Default() holds this build's kinds; a caller may make
// its own set (to stand in a handler of its own for a protocol).
class HandlerKinds {
 public:
  using InboundFactory =
      std::function<base::Result<std::unique_ptr<InboundHandler>>(InboundSpec spec)>;
  using OutboundFactory =
      std::function<base::Result<std::unique_ptr<OutboundHandler>>(const OutboundConfig&)>;

  // "socks", "vless" and "freedom".
  static const HandlerKinds& Default();

  void SetInbound(InboundProtocol protocol, InboundFactory factory);
  void SetOutbound(OutboundProtocol protocol, OutboundFactory factory);

  // A new handler for the configuration: the factory's result, or ErrHandlerConfig when no
  // factory is registered for its protocol.
  base::Result<std::unique_ptr<InboundHandler>> MakeInbound(InboundSpec spec) const;
  base::Result<std::unique_ptr<OutboundHandler>> MakeOutbound(const OutboundConfig& config) const;

 private:
  std::vector<std::pair<InboundProtocol, InboundFactory>> inbound_;
  std::vector<std::pair<OutboundProtocol, OutboundFactory>> outbound_;
};

}  // namespace quilo::second
