#include "service/engine/proof_failure.h"

#include <algorithm>
#include <memory>

#include "service/engine/errors.h"

namespace quilo::engine {

std::string ProofFailure::Text() const { return ErrTrafficNotVerified.Text(); }

base::Error ProofFailed(std::string_view stage) {
  return base::Derive(ErrTrafficNotVerified, std::make_shared<ProofFailure>(std::string(stage)));
}

std::optional<std::string> ProofStageOf(const base::Error& err) {
  if (const auto* failure = base::As<ProofFailure>(err)) return failure->stage();
  return std::nullopt;
}

std::string ProofFailureCode(const base::Error& err) {
  const auto stage = ProofStageOf(err);
  if (stage && std::ranges::find(kProofStages, *stage) != kProofStages.end()) {
    return "traffic_" + *stage;
  }
  return "traffic";
}

}  // namespace quilo::engine
