#include "proxyengine/second/handler.h"

#include <mutex>

#include "base/once.h"
#include "base/uuid.h"
#include "proxyengine/second/socks_inbound.h"

namespace quilo::second {
namespace {

// An outbound of a kind whose data path does not exist yet: made, closed, never started.
class PendingOutbound final : public OutboundHandler {
 public:
  PendingOutbound(std::string tag, const char* kind) : tag_(std::move(tag)), kind_(kind) {}
  const std::string& Tag() const override { return tag_; }
  base::Error Start() override {
    return base::Wrap(ErrNoDataPath, std::string(kind_) + " outbound: %w");
  }
  base::Error Close() override { return {}; }

 private:
  std::string tag_;
  const char* kind_;
};

base::Error refuse(std::string reason) { return base::Wrap(ErrHandlerConfig, "%w: " + reason); }

base::Error checkVless(const VlessSettings& settings) {
  if (settings.vnext.empty()) return refuse("vless outbound without a server");
  for (const VlessServer& server : settings.vnext) {
    if (server.address.empty() || server.port == 0) return refuse("vless server is incomplete");
    if (server.users.empty()) return refuse("vless server without a user");
    for (const VlessUser& user : server.users) {
      if (!base::ParseUuid(user.id.Reveal())) return refuse("vless user id is not a UUID");
    }
  }
  return {};
}

base::Result<std::unique_ptr<OutboundHandler>> makeVless(const OutboundConfig& config) {
  const auto* settings = std::get_if<VlessSettings>(&config.settings);
  if (settings == nullptr || !config.stream_settings) {
    return base::Fail(refuse("vless outbound without vless settings"));
  }
  if (base::Error err = checkVless(*settings)) return base::Fail(err);
  return std::make_unique<PendingOutbound>(config.tag, "vless");
}

base::Result<std::unique_ptr<OutboundHandler>> makeFreedom(const OutboundConfig& config) {
  return std::make_unique<PendingOutbound>(config.tag, "freedom");
}

HandlerKinds defaultKinds() {
  HandlerKinds kinds;
  kinds.SetInbound(InboundProtocol::kSocks, MakeSocksInbound);
  kinds.SetOutbound(OutboundProtocol::kVless, makeVless);
  kinds.SetOutbound(OutboundProtocol::kFreedom, makeFreedom);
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
