// Why a traffic proof failed: the stage it failed at, carried by an error that still matches
// ErrTrafficNotVerified, and the failure code the service reports for it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::engine {

// Every stage a traffic proof can fail at.
inline constexpr std::array<std::string_view, 11> kProofStages = {
    "interface_missing", "interface_changed", "bind_failed",       "dns_failed",
    "https_failed",      "dial_deadline",     "dns_deadline",      "tls_deadline",
    "response_deadline", "deadline",          "response_invalid",
};

// The detail of a proof failure. It prints as ErrTrafficNotVerified does.
class ProofFailure : public base::ErrorDetail {
 public:
  explicit ProofFailure(std::string stage) : stage_(std::move(stage)) {}
  const std::string& stage() const { return stage_; }
  std::string Text() const override;

 private:
  std::string stage_;
};

// A proof failure at stage; it matches ErrTrafficNotVerified.
base::Error ProofFailed(std::string_view stage);

// The stage of the proof failure err is or wraps, if any.
std::optional<std::string> ProofStageOf(const base::Error& err);

// "traffic_" and the stage for a proof failure at one of the known stages; "traffic" for any
// other error.
std::string ProofFailureCode(const base::Error& err);

}  // namespace quilo::engine
