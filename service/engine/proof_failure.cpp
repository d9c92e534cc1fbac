#include "service/engine/proof_failure.h"

#include <memory>
#include <string_view>

#include "service/engine/errors.h"

namespace quilo::engine {

std::string ProofFailure::Text() const { return ErrTrafficNotVerified.Text(); }

base::Error ProofFailed(ProofStage stage) {
  return base::Derive(ErrTrafficNotVerified, std::make_shared<ProofFailure>(stage));
}

std::optional<ProofStage> ProofStageOf(const base::Error& err) {
  if (const auto* failure = base::As<ProofFailure>(err)) return failure->stage();
  return std::nullopt;
}

std::string ProofFailureCode(const base::Error& err) {
  const std::optional<ProofStage> stage = ProofStageOf(err);
  const std::string_view name = stage ? json::EnumName(*stage) : std::string_view();
  // A failure without a stage, or with one outside the table, has the general code.
  if (name.empty()) return "traffic";
  return "traffic_" + std::string(name);
}

}  // namespace quilo::engine
