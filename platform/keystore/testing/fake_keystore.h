// Key storage that fails on purpose, for the failure paths of its users: it passes every call
// to a real storage and, at a chosen step of a chosen provider, fails instead (before or after
// the real step ran) or hands back damaged output. A hook sees each step before it runs, so a
// test can act at that moment (end a software TPM, say).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keystore/keystore.h"

namespace quilo::keystore::testing {

enum class Step {
  kOpenProvider,
  kCreatePersistedKey,
  kFinalize,
  kExportPublicPoint,
  kOpenKey,
  kSignHash,
  kDelete,
};

enum class FaultMode {
  kFailBefore,  // the step does not run; its status is returned
  kFailAfter,   // the step runs, then its status is returned (a half-done step)
  kCorrupt,     // the step runs and succeeds; a point or signature comes back damaged
};

struct Fault {
  std::string provider;  // empty: every provider
  Step step = Step::kOpenProvider;
  FaultMode mode = FaultMode::kFailBefore;
  uint32_t status = kStatusFail;
};

class FaultyKeyStorage final : public KeyStorage {
 public:
  explicit FaultyKeyStorage(std::shared_ptr<KeyStorage> inner) : inner_(std::move(inner)) {}

  // Adds a fault; every fault that matches a step applies, the first one listed wins.
  void Add(Fault fault);
  // Called before every step with the provider's name.
  void OnStep(std::function<void(std::string_view provider, Step step)> hook);
  // How often a step of that provider was reached.
  int Count(std::string_view provider, Step step) const;

  base::Result<std::unique_ptr<Provider>> OpenProvider(const base::Context& ctx,
                                                       std::string_view name) override;

  // For the provider and key wrappers: the fault for this step, if any (after counting it and
  // calling the hook).
  std::optional<Fault> Reach(std::string_view provider, Step step);

 private:
  std::shared_ptr<KeyStorage> inner_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  std::function<void(std::string_view, Step)> hook_;
  std::map<std::pair<std::string, Step>, int> counts_;
};

}  // namespace quilo::keystore::testing
