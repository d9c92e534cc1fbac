/*
 * Turns a chain of wrapped errors into a short code. The functions that build failures put a typed
 * detail over a cause while an error travels up; the functions that build codes later find that
 * detail in the chain and read the cause below it for the rest. A code is made of enum names,
 * listed step names and numbers, so free text such as a path or a message does not get into it.
 */
#include "core/windowsinstall/failure_codes.h"

#include <algorithm>
#include <memory>

#include "base/fd.h"
#include "core/management/call_failure.h"
#include "platform/process/process.h"

namespace quilo::windowsinstall {

namespace {

template <size_t N>
bool known(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::ranges::find(set, v) != set.end();
}

// The first value in err's chain (depth first, as base::As looks) that carries a T.
template <typename T>
base::Error findCarrier(const base::Error& err) {
  if (!err) return {};
  // The whole error is returned and not just its detail, because the callers go on to search its
  // Cause().
  if (dynamic_cast<const T*>(err.Detail())) return err;
  if (base::Error c = err.Cause()) {
    if (base::Error found = findCarrier<T>(c)) return found;
  }
  for (const base::Error& e : err.Causes()) {
    if (base::Error found = findCarrier<T>(e)) return found;
  }
  return {};
}

// The forward phases a transition code names.
bool forwardPhase(JournalPhase p) {
  switch (p) {
    case JournalPhase::kPrepared:
    case JournalPhase::kCopying:
    case JournalPhase::kLauncher:
    case JournalPhase::kConfiguring:
    case JournalPhase::kStarting:
    case JournalPhase::kChecking:
    case JournalPhase::kHealthy:
    case JournalPhase::kCommitting:
    case JournalPhase::kCommitted:
      return true;
    // Phases not listed above, including later additions, give no transition code.
    default:
      return false;
  }
}

// The management commands a diagnostic code names: those of the maintenance program.
bool diagnosedCommand(management::Command c) {
  switch (c) {
    case management::Command::kRecover:
    case management::Command::kBeginMaintenance:
    case management::Command::kFinishMaintenance:
      return true;
    case management::Command::kUnknown:
    case management::Command::kCheck:
    case management::Command::kStatus:
    case management::Command::kReleaseUI:
    case management::Command::kRegisterUI:
    case management::Command::kInstallVerifiedRelease:
      return false;
  }
  // Reached when c is none of the listed values. With no default above, a compiler can warn about
  // a new command that is in neither group.
  return false;
}

// The text of a reply code a diagnostic code names (every one but "ok"); "" otherwise.
std::string_view diagnosedReplyCode(std::optional<management::ReplyCode> code) {
  if (!code || *code == management::ReplyCode::kOK) return "";
  return json::EnumName(*code);
}

}  // namespace

std::string TransitionFailure::Text() const {
  return "maintenance transition " + std::string(json::EnumName(phase_));
}

std::string HealthFailure::Text() const { return "release health check failed"; }

std::string ManagementFailure::Text() const { return "maintenance management request failed"; }

base::Error TransitionFailed(JournalPhase phase, const base::Error& cause) {
  return base::Derive(cause, std::make_shared<TransitionFailure>(phase));
}

base::Error HealthFailed(std::string step, const base::Error& cause) {
  return base::Derive(cause, std::make_shared<HealthFailure>(std::move(step)));
}

base::Error ManagementFailed(management::Command command, ManagementStep step,
                             std::optional<management::ReplyCode> response_code,
                             const base::Error& cause) {
  return base::Derive(cause, std::make_shared<ManagementFailure>(command, step, response_code));
}

std::string TransitionFailureCode(const base::Error& err) {
  const base::Error carrier = findCarrier<TransitionFailure>(err);
  if (!carrier) return "";
  // The cast cannot give null here: findCarrier returned this error because the same cast
  // succeeded on it.
  const JournalPhase phase = dynamic_cast<const TransitionFailure*>(carrier.Detail())->phase();
  if (!forwardPhase(phase)) return "";
  std::string code = "transition_" + std::string(json::EnumName(phase));
  // From here on just the cause is searched, so an OS error or exit code elsewhere in err does not
  // end up in the code.
  const base::Error cause = carrier.Cause();
  if (phase == JournalPhase::kChecking) {
    // The step is a free string, so an unknown one is left out and the code goes on without it.
    if (const auto* health = base::As<HealthFailure>(cause);
        health && known(kHealthSteps, health->step())) {
      code += "_" + health->step();
    }
  }
  // An OS error wins over an exit code: phase "checking" with a health failure at "scm" over OS
  // error 5 gives "transition_checking_scm_os_5". A negative number falls through to the checks
  // below.
  if (const auto* os = base::As<base::OsError>(cause); os && os->code() >= 0) {
    return code + "_os_" + std::to_string(os->code());
  }
  // The exit code is tested for being there before it is read. 65535 gives "_process_65535"; 65536
  // or no value ends in "_failed".
  if (const auto* exit = base::As<process::ExitError>(cause);
      exit && exit->code() && *exit->code() >= 0 && *exit->code() <= 65535) {
    return code + "_process_" + std::to_string(*exit->code());
  }
  return code + "_failed";
}

std::string MaintenanceFailureCode(const base::Error& err) {
  const base::Error carrier = findCarrier<ManagementFailure>(err);
  if (!carrier) return "";
  const auto* failure = dynamic_cast<const ManagementFailure*>(carrier.Detail());
  if (!diagnosedCommand(failure->command())) return "";
  const std::string prefix = std::string(json::EnumName(failure->command())) + "_";
  switch (failure->step()) {
    case ManagementStep::kCall: {
      // For "recover", a cause without a CallFailure in it gives "recover_call_failed".
      const std::string call = CallFailureCode(carrier.Cause());
      return prefix + (call.empty() ? "call_failed" : call);
    }
    case ManagementStep::kDial:
    case ManagementStep::kOwner:
      return prefix + std::string(json::EnumName(failure->step()));
    case ManagementStep::kResponse: {
      const std::string_view code = diagnosedReplyCode(failure->response_code());
      // With no reply code, or with "ok", the prefix is dropped too, so no half-built code such as
      // "recover_" comes out.
      return code.empty() ? "" : prefix + std::string(code);
    }
  }
  return "";
}

std::string CallFailureCode(const base::Error& err) {
  const auto* failure = base::As<management::CallFailure>(err);
  if (!failure) return "";
  return std::string(json::EnumName(failure->fault()));
}

}  // namespace quilo::windowsinstall
