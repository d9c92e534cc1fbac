/*
 * Keeps a table from protocol to factory for each direction and makes handlers by looking the
 * configuration's protocol up in it. Setting a protocol again replaces its factory, so each table
 * holds at most one entry per protocol and the linear search has one possible match. A protocol
 * without an entry yields ErrHandlerConfig, while a factory's own error passes through unchanged.
 */
#include "proxyengine/second/handler.h"

#include "proxyengine/second/outbound.h"
#include "proxyengine/second/socks_inbound.h"

namespace quilo::second {
namespace {

// The reason becomes part of the format string itself, not an argument to it.
base::Error refuse(std::string reason) { return base::Wrap(ErrHandlerConfig, "%w: " + reason); }

HandlerKinds defaultKinds() {
  HandlerKinds kinds;
  kinds.SetInbound(InboundProtocol::kSocks, MakeSocksInbound);
  // Outbounds: the process's dialer and clock, the system's roots and resolver.
  kinds.SetOutbound(OutboundProtocol::kVless,
                    [](const OutboundConfig& c) { return NewVlessOutbound(c, OutboundEnv{}); });
  kinds.SetOutbound(OutboundProtocol::kFreedom,
                    [](const OutboundConfig& c) { return NewFreedomOutbound(c, OutboundEnv{}); });
  return kinds;
}

}  // namespace

// Built on the first call and shared by every later one; being const, it must be copied before a
// caller can replace a factory.
const HandlerKinds& HandlerKinds::Default() {
  static const HandlerKinds kinds = defaultKinds();
  return kinds;
}

void HandlerKinds::SetInbound(InboundProtocol protocol, InboundFactory factory) {
  for (auto& [p, f] : inbound_) {
    if (p == protocol) {
      f = std::move(factory);
      return;
    }
  }
  inbound_.emplace_back(protocol, std::move(factory));
}

void HandlerKinds::SetOutbound(OutboundProtocol protocol, OutboundFactory factory) {
  for (auto& [p, f] : outbound_) {
    if (p == protocol) {
      f = std::move(factory);
      return;
    }
  }
  outbound_.emplace_back(protocol, std::move(factory));
}

base::Result<std::unique_ptr<InboundHandler>> HandlerKinds::MakeInbound(InboundSpec spec) const {
  for (const auto& [p, f] : inbound_) {
    // The protocol is compared before spec is moved, and the return ends the search, so the
    // moved-from spec is not read again.
    if (p == spec.config.protocol) return f(std::move(spec));
  }
  return base::Fail(refuse("inbound protocol \"" +
                           std::string(json::EnumName(spec.config.protocol)) +
                           "\" not registered"));
}

base::Result<std::unique_ptr<OutboundHandler>> HandlerKinds::MakeOutbound(
    const OutboundConfig& config) const {
  for (const auto& [p, f] : outbound_) {
    if (p == config.protocol) return f(config);
  }
  return base::Fail(refuse("outbound protocol \"" + std::string(json::EnumName(config.protocol)) +
                           "\" not registered"));
}

}  // namespace quilo::second
