// The error of a failed management exchange: what went wrong (one of a closed set of faults)
// over the cause.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/json/json.h"

namespace quilo::management {

// The faults a failed exchange carries.
enum class CallFault : uint8_t {
  kRead,
  kWrite,
  kDeadline,
  kReadDeadline,
  kWriteDeadline,
  kContextCanceled,
  kContextDeadline,
  kResponseInvalid,
};
inline constexpr json::EnumText<CallFault> kCallFaultTexts[] = {
    {CallFault::kRead, "read"},
    {CallFault::kWrite, "write"},
    {CallFault::kDeadline, "deadline"},
    {CallFault::kReadDeadline, "read_deadline"},
    {CallFault::kWriteDeadline, "write_deadline"},
    {CallFault::kContextCanceled, "context_canceled"},
    {CallFault::kContextDeadline, "context_deadline"},
    {CallFault::kResponseInvalid, "response_invalid"},
};
inline std::span<const json::EnumText<CallFault>> JsonEnum(json::Tag<CallFault>) {
  return kCallFaultTexts;
}

// The detail of a failed exchange. It prints "management call failed" whatever the fault.
class CallFailure : public base::ErrorDetail {
 public:
  explicit CallFailure(CallFault fault) : fault_(fault) {}
  CallFault fault() const { return fault_; }
  std::string Text() const override;

 private:
  CallFault fault_;
};

// A failed exchange with the fault over cause (Is still finds cause).
base::Error CallFailed(CallFault fault, const base::Error& cause);

}  // namespace quilo::management
