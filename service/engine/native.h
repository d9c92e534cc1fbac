// The native instance: one proxy-engine instance with its TUN interface, built from a plan
// document, plus the companion tunnel in front of it when the document names one. The engine
// owner creates it, starts it once and closes it; closing closes the engine first and the
// companion second, and succeeds only when both are proven closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "proxyengine/config/engine.h"
#include "service/engine/document.h"
#include "service/enginelifetime/companion.h"

namespace quilo::engine {

// An instance that can prove traffic through its tunnel interface.
class TrafficProver {
 public:
  virtual ~TrafficProver() = default;
  // One traffic proof within ctx: nothing when traffic passed, else the proof's failure.
  virtual base::Error ProveTraffic(const base::Context& ctx) = 0;
};

// The TUN interface of an instance, by name and (once started) index.
struct TunnelInterface {
  std::string name;
  uint32_t index = 0;
};

// What the owner does with a created engine instance.
class NativeInstance {
 public:
  virtual ~NativeInstance() = default;
  // Starts the instance; called once, before CloseAndWait. Fails with the instance's error.
  virtual base::Error Start() = 0;
  // Closes everything the instance holds and waits for it; the work runs once and every call,
  // concurrent or later, returns its result.
  virtual base::Error CloseAndWait() = 0;
  // The instance's traffic proof, or null when it has none (every proof then fails).
  virtual TrafficProver* Prover() { return nullptr; }
  // The TUN interface the guarded proof lets through the traffic guard first, or nullopt when
  // the instance offers none to admit (the guarded proof then fails).
  virtual std::optional<TunnelInterface> GuardedInterface() const { return std::nullopt; }
};

// A factory's outcome: an instance may come back together with an error (a half-built one that
// must still be closed).
struct NewInstanceResult {
  std::shared_ptr<NativeInstance> instance;
  base::Error error;
};
struct NewEngineResult {
  std::unique_ptr<NativeInstance> engine;
  base::Error error;
};

// The steps of a creation, replaceable for tests: the companion's preparation in the companion
// slot, and the engine's construction (not started) from parsed options.
using PrepareCompanionFunc = std::function<enginelifetime::StartResult(const server::Server&)>;
using ConstructEngineFunc =
    std::function<NewEngineResult(const base::Context& ctx, config::Options options)>;

// The native instance.
class DesktopInstance final : public NativeInstance, public TrafficProver {
 public:
  explicit DesktopInstance(std::string interface_name)
      : interface_name_(std::move(interface_name)) {}

  // Starts the engine and learns the TUN interface's index. ErrStartFailed without an engine,
  // when the engine's start fails (its error is not passed on) or when the interface is not
  // found afterwards.
  base::Error Start() override;
  // The engine's close, then the companion's; ErrCleanupNotProven when either fails, for good.
  base::Error CloseAndWait() override;
  // The production traffic proof over the TUN interface.
  base::Error ProveTraffic(const base::Context& ctx) override;
  TrafficProver* Prover() override { return this; }
  // The TUN interface, named even before the start (index 0 then).
  std::optional<TunnelInterface> GuardedInterface() const override {
    return TunnelInterface{interface_name_, interface_index_.load()};
  }

  // The TUN interface's name ("" without a TUN inbound) and, once started, its index.
  const std::string& InterfaceName() const { return interface_name_; }
  uint32_t InterfaceIndex() const { return interface_index_.load(); }
  // Whether an engine and a companion are held (until a clean close).
  bool HasEngine() const;
  bool HasCompanion() const;

 private:
  friend NewInstanceResult newNativeInstanceWithDependencies(const base::Context& ctx,
                                                             const PrepareCompanionFunc& prepare,
                                                             const ConstructEngineFunc& construct,
                                                             const Document& document);
  base::Error closeWork();

  mutable std::mutex mu_;  // guards box_ and companion_
  std::unique_ptr<NativeInstance> box_;
  std::shared_ptr<enginelifetime::Tunnel> companion_;
  const std::string interface_name_;
  std::atomic<uint32_t> interface_index_{0};
  base::Once<base::Error> close_once_{ErrCleanupNotProven};
};

// TUN names made for a configuration that names none: "tw" and 10 lowercase hex digits.
inline constexpr std::string_view kGeneratedTunPrefix = "tw";
inline constexpr size_t kGeneratedTunRandomBytes = 5;

struct NativeOptions {
  config::Options options;
  std::string interface_name;  // "" without a TUN inbound
};

// Parses configuration for the engine (ErrConfigurationRejected when it does not parse or has a
// second TUN inbound), names its TUN interface (the name it gives, else name, else a generated
// one; ErrStartFailed when the random source fails), refuses a name that an interface of the
// calling thread's namespace already has (ErrCleanupOrConnectionPending) and switches logging off.
base::Result<NativeOptions> nativeOptions(const base::Context& ctx, std::string_view configuration,
                                          std::string_view name);

// Creates the instance of document with the given steps. An instance may come back with an error
// (a companion was prepared): the caller must still close it.
NewInstanceResult newNativeInstanceWithDependencies(const base::Context& ctx,
                                                    const PrepareCompanionFunc& prepare,
                                                    const ConstructEngineFunc& construct,
                                                    const Document& document);

// The production engine constructor: the proxy engine's instance, not started.
NewEngineResult constructNativeEngine(const base::Context& ctx, config::Options options);

// The owner's production factory: the companion slot's preparation and the proxy engine.
NewInstanceResult newNativeInstance(const base::Context& ctx, const Document& document);

}  // namespace quilo::engine
