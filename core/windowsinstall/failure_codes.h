// Why a maintenance run failed, as short stable codes for its result line and its journal.
//
// Three wrapper errors carry what the codes are built from, each over its cause (Is and As still
// find everything below): the transaction phase that failed, the release health-check step that
// failed, and the management request to the service that failed. Codes are lowercase ASCII with
// "_" between words; "" means no code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "core/management/protocol.h"
#include "core/windowsinstall/records.h"

namespace quilo::windowsinstall {

// The health-check steps a code names (under the phase "checking" only).
inline constexpr std::array<std::string_view, 11> kHealthSteps = {
    "scm",      "layout",     "process",      "service",       "frontend",        "identity",
    "metadata", "management", "process_open", "process_image", "process_account",
};
// The steps of a management request at which it can fail: no owner SID was found, the pipe did
// not open, the request failed on the pipe, the service answered with a code other than "ok".
enum class ManagementStep : uint8_t { kOwner, kDial, kCall, kResponse };
inline constexpr json::EnumText<ManagementStep> kManagementStepTexts[] = {
    {ManagementStep::kOwner, "owner"},
    {ManagementStep::kDial, "dial"},
    {ManagementStep::kCall, "call"},
    {ManagementStep::kResponse, "response"},
};
inline std::span<const json::EnumText<ManagementStep>> JsonEnum(json::Tag<ManagementStep>) {
  return kManagementStepTexts;
}

// A transaction failed on its forward road in phase. Prints "maintenance transition <phase>".
class TransitionFailure : public base::ErrorDetail {
 public:
  explicit TransitionFailure(JournalPhase phase) : phase_(phase) {}
  JournalPhase phase() const { return phase_; }
  std::string Text() const override;

 private:
  JournalPhase phase_;
};

// A release health check failed at step. Prints "release health check failed".
class HealthFailure : public base::ErrorDetail {
 public:
  explicit HealthFailure(std::string step) : step_(std::move(step)) {}
  const std::string& step() const { return step_; }
  std::string Text() const override;

 private:
  std::string step_;
};

// A management request to the service failed at step, with the reply's code when there was a
// reply. Prints "maintenance management request failed".
class ManagementFailure : public base::ErrorDetail {
 public:
  ManagementFailure(management::Command command, ManagementStep step,
                    std::optional<management::ReplyCode> response_code)
      : command_(command), step_(step), response_code_(response_code) {}
  management::Command command() const { return command_; }
  ManagementStep step() const { return step_; }
  std::optional<management::ReplyCode> response_code() const { return response_code_; }
  std::string Text() const override;

 private:
  management::Command command_;
  ManagementStep step_;
  std::optional<management::ReplyCode> response_code_;
};

base::Error TransitionFailed(JournalPhase phase, const base::Error& cause);
base::Error HealthFailed(std::string step, const base::Error& cause);
base::Error ManagementFailed(management::Command command, ManagementStep step,
                             std::optional<management::ReplyCode> response_code,
                             const base::Error& cause);

// The result line's "ErrorCode": for the first transition failure in err, in one of the nine
// forward phases from "prepared" to "committed" (else ""), "transition_<phase>", then under
// "checking" "_<step>" of a health failure below it at a known step, then "_os_<n>" for a system
// error number below it, else "_process_<n>" for a child's known exit code of 0 to 65535, else
// "_failed".
std::string TransitionFailureCode(const base::Error& err);
// The result line's "DiagnosticCode": for the first management failure in err of "recover",
// "begin_maintenance" or "finish_maintenance", "<command>_" and then: at step "call" the
// CallFailureCode of its cause (else "call_failed"); at "dial" or "owner" the step; at "response"
// a reply code other than "ok". "" otherwise.
std::string MaintenanceFailureCode(const base::Error& err);
// The text of the fault of the first management call failure in err when it is one of the
// client's faults; "" otherwise.
std::string CallFailureCode(const base::Error& err);

}  // namespace quilo::windowsinstall
