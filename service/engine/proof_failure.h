// Why a traffic proof failed: the stage it failed at, carried by an error that still matches
// ErrTrafficNotVerified, and the failure code the service reports for it.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/json/json.h"

namespace quilo::engine {

// Every stage a traffic proof can fail at; the texts are reported in failure codes.
enum class ProofStage {
  kInterfaceMissing,
  kInterfaceChanged,
  kBindFailed,
  kDNSFailed,
  kHTTPSFailed,
  kDialDeadline,
  kDNSDeadline,
  kTLSDeadline,
  kResponseDeadline,
  kDeadline,
  kResponseInvalid,
};
inline constexpr json::EnumText<ProofStage> kProofStageTexts[] = {
    {ProofStage::kInterfaceMissing, "interface_missing"},
    {ProofStage::kInterfaceChanged, "interface_changed"},
    {ProofStage::kBindFailed, "bind_failed"},
    {ProofStage::kDNSFailed, "dns_failed"},
    {ProofStage::kHTTPSFailed, "https_failed"},
    {ProofStage::kDialDeadline, "dial_deadline"},
    {ProofStage::kDNSDeadline, "dns_deadline"},
    {ProofStage::kTLSDeadline, "tls_deadline"},
    {ProofStage::kResponseDeadline, "response_deadline"},
    {ProofStage::kDeadline, "deadline"},
    {ProofStage::kResponseInvalid, "response_invalid"},
};
inline std::span<const json::EnumText<ProofStage>> JsonEnum(json::Tag<ProofStage>) {
  return kProofStageTexts;
}

// The detail of a proof failure. It prints as ErrTrafficNotVerified does.
class ProofFailure : public base::ErrorDetail {
 public:
  explicit ProofFailure(ProofStage stage) : stage_(stage) {}
  ProofStage stage() const { return stage_; }
  std::string Text() const override;

 private:
  ProofStage stage_;
};

// A proof failure at stage; it matches ErrTrafficNotVerified.
base::Error ProofFailed(ProofStage stage);

// The stage of the proof failure err is or wraps, if any.
std::optional<ProofStage> ProofStageOf(const base::Error& err);

// "traffic_" and the stage's text for a proof failure; "traffic" for any other error.
std::string ProofFailureCode(const base::Error& err);

}  // namespace quilo::engine
