#include "service/engine/proof_progress.h"

#include "base/resolver.h"
#include "service/engine/proof_failure.h"

namespace quilo::engine {

std::string ProofFailureStage(uint32_t progress, const base::Context& proof_ctx,
                              const base::Error& err) {
  if (auto stage = ProofStageOf(err)) return *stage;
  const base::Error ended = proof_ctx.Err();
  if (ended == base::ErrDeadlineExceeded) {
    switch (static_cast<ProofStep>(progress)) {
      case ProofStep::kResolving:
        return "dns_deadline";
      case ProofStep::kHandshaking:
        return "tls_deadline";
      case ProofStep::kConnected:
        return "response_deadline";
      default:
        return "dial_deadline";
    }
  }
  if (ended) return "deadline";
  if (base::Is(err, base::ErrNameNotFound)) return "dns_failed";
  return "https_failed";
}

}  // namespace quilo::engine
