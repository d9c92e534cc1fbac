#include "service/engine/proof_failure.h"

#include <gtest/gtest.h>

#include "service/engine/errors.h"

namespace quilo::engine {
namespace {

TEST(ProofFailureTest, StagesBecomeFailureCodesAndStillMatchNotVerified) {
  for (std::string_view stage : kProofStages) {
    const base::Error err = base::Wrap(ProofFailed(stage), "proof");
    EXPECT_TRUE(base::Is(err, ErrTrafficNotVerified)) << stage;
    EXPECT_EQ(err.Text(), "proof: " + ErrTrafficNotVerified.Text());
    EXPECT_EQ(ProofStageOf(err), std::string(stage));
    EXPECT_EQ(ProofFailureCode(err), "traffic_" + std::string(stage));
  }
  EXPECT_EQ(ProofFailureCode(ProofFailed("made_up")), "traffic");
  EXPECT_EQ(ProofFailureCode(ErrStartFailed), "traffic");
  EXPECT_EQ(ProofFailureCode(ErrTrafficNotVerified), "traffic");
  EXPECT_EQ(ProofStageOf(ErrTrafficNotVerified), std::nullopt);
}

}  // namespace
}  // namespace quilo::engine
