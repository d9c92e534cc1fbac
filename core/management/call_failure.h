// The error of a failed management exchange: what went wrong (a short code) over the cause.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::management {

// The codes a failed exchange carries.
inline constexpr std::array<std::string_view, 8> kCallFailureCodes = {
    "read",
    "write",
    "deadline",
    "read_deadline",
    "write_deadline",
    "context_canceled",
    "context_deadline",
    "response_invalid",
};

// The detail of a failed exchange. It prints "management call failed" whatever the code.
class CallFailure : public base::ErrorDetail {
 public:
  explicit CallFailure(std::string code) : code_(std::move(code)) {}
  const std::string& code() const { return code_; }
  std::string Text() const override;

 private:
  std::string code_;
};

// A failed exchange with code over cause (Is still finds cause).
base::Error CallFailed(std::string code, const base::Error& cause);

}  // namespace quilo::management
