#include "proxyengine/second/handler.h"

#include <mutex>

#include "base/once.h"
#include "base/uuid.h"
#include "proxyengine/second/outbound.h"

namespace quilo::second {
namespace {

inline const base::Error ErrSocksCleanupIncomplete =
    base::Error::New("socks inbound cleanup incomplete");

// The loopback SOCKS inbound. It owns its listener (handed over or, once its worker exists,
// opened by Start) until its close.
class SocksInbound final : public InboundHandler {
 public:
  SocksInbound(const InboundConfig& config, std::optional<socket::Listener> listener)
      : tag_(config.tag), listener_(std::move(listener)) {}
  ~SocksInbound() override { Close(); }

  const std::string& Tag() const override { return tag_; }
  base::Error Start() override { return base::Wrap(ErrNoDataPath, "socks inbound: %w"); }
  base::Error Close() override {
    return close_.Do([this]() -> base::Error {
      std::lock_guard lock(mu_);
      listener_.reset();  // closes the listening socket
      return {};
    });
  }

 private:
  std::string tag_;
  std::mutex mu_;  // guards listener_
  std::optional<socket::Listener> listener_;
  base::Once<base::Error> close_{ErrSocksCleanupIncomplete};
};

base::Error refuse(std::string reason) { return base::Wrap(ErrHandlerConfig, "%w: " + reason); }

base::Result<std::unique_ptr<InboundHandler>> makeSocks(InboundSpec spec) {
  if (!std::holds_alternative<SocksSettings>(spec.config.settings)) {
    return base::Fail(refuse("socks inbound without socks settings"));
  }
  return std::make_unique<SocksInbound>(spec.config, std::move(spec.listener));
}

HandlerKinds defaultKinds() {
  HandlerKinds kinds;
  kinds.SetInbound(InboundProtocol::kSocks, makeSocks);
  // Outbounds: the process's dialer and clock, the system's roots and resolver.
  kinds.SetOutbound(OutboundProtocol::kVless,
                    [](const OutboundConfig& c) { return NewVlessOutbound(c, OutboundEnv{}); });
  kinds.SetOutbound(OutboundProtocol::kFreedom,
                    [](const OutboundConfig& c) { return NewFreedomOutbound(c, OutboundEnv{}); });
  return kinds;
}

}  // namespace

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
