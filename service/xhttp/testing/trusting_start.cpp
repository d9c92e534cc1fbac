/*
 * Builds a start function that runs the second engine with one outbound kind replaced. The handler
 * table is prepared once, when StartTrusting is called, and the returned callable shares it with
 * the instances it starts. Configuration and listeners pass through unchanged.
 */
#include "service/xhttp/testing/trusting_start.h"

#include "proxyengine/second/handler.h"
#include "proxyengine/second/outbound.h"

namespace quilo::xhttp::testing {
namespace {

// The instance, and the handler kinds it was made with, which must outlive it.
class Trusting final : public EngineInstance {
 public:
  Trusting(std::unique_ptr<second::Instance> instance,
           std::shared_ptr<const second::HandlerKinds> kinds)
      : instance_(std::move(instance)), kinds_(std::move(kinds)) {}
  base::Error CloseAndWait() override { return instance_->CloseAndWait(); }

 private:
  std::unique_ptr<second::Instance> instance_;
  std::shared_ptr<const second::HandlerKinds> kinds_;
};

}  // namespace

StartRetainedFunc StartTrusting(std::shared_ptr<const base::RootPool> roots) {
  auto kinds = std::make_shared<second::HandlerKinds>(second::HandlerKinds::Default());
  // The other entries stay as Default() made them. The capture by value keeps the root pool alive
  // as long as this handler.
  kinds->SetOutbound(second::OutboundProtocol::kVless, [roots](const second::OutboundConfig& c) {
    second::OutboundEnv env;
    env.roots = roots;
    return second::NewVlessOutbound(c, env);
  });
  return [kinds](std::string_view format, std::string_view config,
                 std::vector<second::HandedListener> listeners) -> RetainedStart {
    second::InstanceOptions options;
    options.kinds = kinds.get();
    options.listeners = std::move(listeners);
    second::Retained r = second::StartInstanceRetained(format, config, std::move(options));
    // An error can come together with an instance, so the instance decides the branch and the
    // error is passed on in both.
    if (!r.instance) return {nullptr, r.err};
    return {std::make_shared<Trusting>(std::move(r.instance), kinds), r.err};
  };
}

}  // namespace quilo::xhttp::testing
