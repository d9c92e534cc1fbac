/*
 * Checks that each proof stage survives wrapping and maps to its reported code, and that errors
 * without a usable stage fall back to the general one.
 */
#include "service/engine/proof_failure.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string_view>
#include <utility>

#include "service/engine/errors.h"

namespace quilo::engine {
namespace {

TEST(ProofFailureTest, StagesBecomeFailureCodesAndStillMatchNotVerified) {
  // The reported codes, byte for byte.
  const std::pair<ProofStage, std::string_view> codes[] = {
      {ProofStage::kInterfaceMissing, "traffic_interface_missing"},
      {ProofStage::kInterfaceChanged, "traffic_interface_changed"},
      {ProofStage::kBindFailed, "traffic_bind_failed"},
      {ProofStage::kDNSFailed, "traffic_dns_failed"},
      {ProofStage::kHTTPSFailed, "traffic_https_failed"},
      {ProofStage::kDialDeadline, "traffic_dial_deadline"},
      {ProofStage::kDNSDeadline, "traffic_dns_deadline"},
      {ProofStage::kTLSDeadline, "traffic_tls_deadline"},
      {ProofStage::kResponseDeadline, "traffic_response_deadline"},
      {ProofStage::kDeadline, "traffic_deadline"},
      {ProofStage::kResponseInvalid, "traffic_response_invalid"},
  };
  // Only the counts are compared, so a stage added to the table but not here stops the test before
  // the loop.
  ASSERT_EQ(std::size(codes), std::size(kProofStageTexts));  // every stage has its code here
  for (const auto& [stage, code] : codes) {
    // The extra wrap makes the lookups below search through an outer error instead of finding the
    // detail at the top.
    const base::Error err = base::Wrap(ProofFailed(stage), "proof");
    EXPECT_TRUE(base::Is(err, ErrTrafficNotVerified)) << code;
    EXPECT_EQ(err.Text(), "proof: " + ErrTrafficNotVerified.Text());
    EXPECT_EQ(ProofStageOf(err), stage);
    EXPECT_EQ(ProofFailureCode(err), code);
  }
  EXPECT_EQ(ProofFailureCode(ErrStartFailed), "traffic");
  EXPECT_EQ(ProofFailureCode(ErrTrafficNotVerified), "traffic");
  // 99 has no text in the table, so the code falls back to "traffic" although the error does carry
  // a stage.
  EXPECT_EQ(ProofFailureCode(ProofFailed(static_cast<ProofStage>(99))), "traffic");
  EXPECT_EQ(ProofStageOf(ErrTrafficNotVerified), std::nullopt);
}

}  // namespace
}  // namespace quilo::engine
