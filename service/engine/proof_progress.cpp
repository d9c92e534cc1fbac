/*
 * Turns a failed proof's error, context and last step into one failure stage.
 */
#include "service/engine/proof_progress.h"

#include "base/resolver.h"

namespace quilo::engine {

ProofStage ProofFailureStage(uint32_t progress, const base::Context& proof_ctx,
                              const base::Error& err) {
  // A stage the error carries wins even when the deadline has passed too.
  if (auto stage = ProofStageOf(err)) return *stage;
  const base::Error ended = proof_ctx.Err();
  if (ended == base::ErrDeadlineExceeded) {
    switch (static_cast<ProofStep>(progress)) {
      case ProofStep::kResolving:
        return ProofStage::kDNSDeadline;
      case ProofStep::kHandshaking:
        return ProofStage::kTLSDeadline;
      case ProofStep::kConnected:
        return ProofStage::kResponseDeadline;
      // kDialing and any unlisted value both end here.
      default:
        return ProofStage::kDialDeadline;
    }
  }
  // An ended context is tested before err, which may only be its consequence.
  if (ended) return ProofStage::kDeadline;
  if (base::Is(err, base::ErrNameNotFound)) return ProofStage::kDNSFailed;
  return ProofStage::kHTTPSFailed;
}

}  // namespace quilo::engine
