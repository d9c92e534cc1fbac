/*
 * Turns a plan document into an engine that can be started, proved and closed. The configuration
 * is parsed to settle the TUN name; if the document has a companion, that is prepared, the
 * configuration is rewritten to use its proxy and parsed again, and then the engine is
 * constructed. The DesktopInstance exists before the companion does, so whatever has been made so
 * far has an owner that the caller can close after a failure. Its mutex covers only the two held
 * pointers, and slow calls run outside it.
 */
#include "service/engine/native.h"

#include "base/encoding.h"
#include "base/random.h"
#include "base/secret.h"
#include "platform/netif/netif.h"
#include "proxyengine/datapath/instance.h"
#include "proxyengine/naive/naive.h"
#include "proxyengine/hysteria2/outbound.h"
#include "proxyengine/transport/transport.h"
#include "service/engine/companion.h"
#include "service/engine/errors.h"
#include "service/engine/proof.h"
#include "service/engineconfig/config.h"

namespace quilo::engine {
namespace {

// The proxy engine's instance as the native instance holds it.
class EngineBox final : public NativeInstance {
 public:
  // The instance must not be null, as both methods dereference it unchecked; constructNativeEngine
  // passes only one that was created successfully.
  explicit EngineBox(std::unique_ptr<datapath::Instance> instance)
      : instance_(std::move(instance)) {}
  base::Error CloseAndWait() override { return instance_->CloseAndWait(); }
  base::Error Start() override { return instance_->Start(); }

 private:
  std::unique_ptr<datapath::Instance> instance_;
};

// Five random bytes become ten hex digits, so a name looks like tw0a1b2c3d4e. Its 12 characters
// fit the 15 that Linux allows for an interface name.
base::Result<std::string> generatedTunName() {
  base::Result<std::string> random = base::RandomBytes(kGeneratedTunRandomBytes);
  if (!random) return base::Fail(ErrStartFailed);
  std::string name = std::string(kGeneratedTunPrefix) + base::HexEncode(*random);
  base::Wipe(*random);
  return name;
}

}  // namespace

bool DesktopInstance::HasEngine() const {
  std::lock_guard lock(mu_);
  return box_ != nullptr;
}

bool DesktopInstance::HasCompanion() const {
  std::lock_guard lock(mu_);
  return companion_ != nullptr;
}

base::Error DesktopInstance::Start() {
  NativeInstance* box = nullptr;
  {
    // Only the pointer is read under the lock, so HasEngine and HasCompanion do not wait for a
    // slow start. The pointer stays valid because Start comes before CloseAndWait, which is what
    // releases the engine.
    std::lock_guard lock(mu_);
    box = box_.get();
  }
  if (box == nullptr || box->Start()) return ErrStartFailed;
  // Without a TUN inbound there is nothing to look up and the index stays 0.
  if (interface_name_.empty()) return {};
  // Looked up only now, since nativeOptions refuses a name that is already in use: the interface
  // appears with the engine's start.
  base::Result<uint32_t> index = netif::IndexByName(interface_name_);
  if (!index) return ErrStartFailed;
  interface_index_.store(*index);
  return {};
}

base::Error DesktopInstance::CloseAndWait() {
  return close_once_.Do([this] { return closeWork(); });
}

base::Error DesktopInstance::closeWork() {
  NativeInstance* box = nullptr;
  std::shared_ptr<enginelifetime::Tunnel> companion;
  {
    std::lock_guard lock(mu_);
    box = box_.get();
    companion = companion_;
  }
  // The engine first: it uses the companion's proxy until it is closed.
  if (box != nullptr && box->CloseAndWait()) return ErrCleanupNotProven;
  // A failure here or above returns before anything is released, so HasEngine and HasCompanion go
  // on reporting what is held.
  if (companion && companion->CloseAndWait()) return ErrCleanupNotProven;
  // Declared outside the locked block so that the engine's destructor runs without mu_. The local
  // companion was declared earlier and is therefore released after the engine.
  std::unique_ptr<NativeInstance> dropped;
  {
    std::lock_guard lock(mu_);
    dropped = std::move(box_);
    companion_.reset();
  }
  return {};
}

base::Error DesktopInstance::ProveTraffic(const base::Context& ctx) {
  return ProveNativeInterface(ctx, interface_name_, interface_index_.load());
}

base::Result<NativeOptions> nativeOptions(const base::Context&, std::string_view configuration,
                                          std::string_view name) {
  base::Result<config::Options> parsed =
      config::ParseConfig(config::Registries::Default(), configuration);
  if (!parsed) return base::Fail(ErrConfigurationRejected);
  NativeOptions out{std::move(*parsed), ""};
  bool tun_seen = false;
  for (config::Inbound& inbound : out.options.inbounds) {
    if (inbound.type != "tun") continue;
    config::TunInboundOptions* tun = inbound.Tun();
    // A second TUN inbound is refused because an instance tracks just one interface name and
    // index.
    if (tun == nullptr || tun_seen) return base::Fail(ErrConfigurationRejected);
    tun_seen = true;
    if (tun->interface_name.empty()) {
      if (!name.empty()) {
        tun->interface_name = std::string(name);
      } else {
        base::Result<std::string> generated = generatedTunName();
        if (!generated) return base::Fail(generated.error());
        tun->interface_name = std::move(*generated);
      }
    }
    // An interface of that name is a previous tunnel's that is still there.
    if (netif::Exists(tun->interface_name)) return base::Fail(ErrCleanupOrConnectionPending);
    out.interface_name = tun->interface_name;
  }
  // Overrides whatever the configuration says about logging.
  out.options.log.disabled = true;
  return out;
}

NewInstanceResult newNativeInstanceWithDependencies(const base::Context& ctx,
                                                    const PrepareCompanionFunc& prepare,
                                                    const ConstructEngineFunc& construct,
                                                    const Document& document) {
  base::Result<NativeOptions> options = nativeOptions(ctx, document.Configuration(), "");
  // Nothing has been made yet, so this failure returns no instance to close.
  if (!options) return {nullptr, options.error()};
  auto instance = std::make_shared<DesktopInstance>(options->interface_name);

  if (document.Companion()) {
    enginelifetime::StartResult companion = prepare(*document.Companion());
    {
      std::lock_guard lock(instance->mu_);
      // Stored before the error is examined: a tunnel that comes back together with an error still
      // gets closed through the instance.
      instance->companion_ = companion.tunnel;
    }
    if (companion.error || !companion.tunnel) return {instance, ErrStartFailed};
    // The rewrite starts from the document's text and not from the parsed options, which is why a
    // second parse has to follow.
    base::Result<std::string> rewritten = engineconfig::RewriteCompanionProxyWithRoutes(
        document.Configuration(), companion.tunnel->ProxyAddress(),
        companion.tunnel->RouteExclusions());
    if (!rewritten) return {instance, ErrConfigurationRejected};
    // The same interface name again: the one the first parse chose.
    options = nativeOptions(ctx, *rewritten, instance->interface_name_);
    // Wiped before the parse result is examined, so the text is cleared on the failing path too.
    base::Wipe(*rewritten);
    if (!options) return {instance, options.error()};
  }

  // Preparing the companion may outlast the context. In that case no engine is built, and the
  // instance returns with ErrStartFailed, still holding the companion.
  if (!ctx.Done()) {
    NewEngineResult engine = construct(ctx, std::move(options->options));
    // Worked out before the move below, which leaves engine.engine null.
    const bool ok = !engine.error && engine.engine;
    {
      std::lock_guard lock(instance->mu_);
      instance->box_ = std::move(engine.engine);
    }
    if (ok) return {instance, {}};
  }
  return {instance, ErrStartFailed};
}

NewEngineResult constructNativeEngine(const base::Context& ctx, config::Options options) {
  datapath::Environment env;
  env.transports = transport::Maker();
  env.naive = naive::Maker();
  env.hysteria2 = hysteria2::Maker();
  base::Result<std::unique_ptr<datapath::Instance>> instance =
      datapath::Instance::New(ctx, std::move(options), std::move(env));
  // The detailed error ends in newNativeInstanceWithDependencies, which reports ErrStartFailed in
  // its place.
  if (!instance) return {nullptr, instance.error()};
  return {std::make_unique<EngineBox>(std::move(*instance)), {}};
}

NewInstanceResult newNativeInstance(const base::Context& ctx, const Document& document) {
  return newNativeInstanceWithDependencies(
      ctx,
      [](const server::Server& s) -> enginelifetime::StartResult {
        // Repacks the companion slot's result into the type that the creation steps expect; an
        // error and a tunnel may both be passed on.
        PreparedCompanion prepared = prepareDesktopCompanion(s);
        return {prepared.companion, prepared.error};
      },
      constructNativeEngine, document);
}

}  // namespace quilo::engine
