// The service manager: registrations, their failure actions and the status of running services.
//
// A daemon of ours (daemon.h, the program quilo-scmd) keeps the database of services, starts
// their programs, watches them and restarts them by their failure actions. Programs manage
// services through a Manager (client.h); a service program talks to the manager that started it
// through a Dispatcher (dispatcher.h). This header holds what all three share: the registration
// and status records with their numeric codes, the error values and the command-line splitting
// of a registration's binary path.
//
// The numeric codes are those the registration records and status reports of the system are
// written in (service type 16 is a program of its own, start type 2 starts with the manager, the
// error numbers are the system's error codes), so stored records and checks keep their form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace quilo::scm {

// ---- Codes -----------------------------------------------------------------------------------

// Service types. Only services with a program of their own can be registered here.
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;

// Start types.
inline constexpr uint32_t kAutoStart = 2;    // started when the manager starts
inline constexpr uint32_t kDemandStart = 3;  // started on request
inline constexpr uint32_t kDisabled = 4;     // cannot be started

// Error control values: stored and reported; 0 to 3.
inline constexpr uint32_t kErrorControlNormal = 1;

// The only account services run under: the system account (root).
inline constexpr std::string_view kLocalSystem = "LocalSystem";

// Service states.
inline constexpr uint32_t kStopped = 1;
inline constexpr uint32_t kStartPending = 2;
inline constexpr uint32_t kStopPending = 3;
inline constexpr uint32_t kRunning = 4;
inline constexpr uint32_t kContinuePending = 5;
inline constexpr uint32_t kPausePending = 6;
inline constexpr uint32_t kPaused = 7;

// Control requests.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;  // sent only by the manager when it shuts down

// Controls a service accepts (bits of ServiceStatus::controls_accepted).
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptPauseContinue = 0x2;
inline constexpr uint32_t kAcceptShutdown = 0x4;

// Failure action types.
inline constexpr uint32_t kActionNone = 0;
inline constexpr uint32_t kActionRestart = 1;
inline constexpr uint32_t kActionReboot = 2;      // stored and reported; not carried out here
inline constexpr uint32_t kActionRunCommand = 3;  // stored and reported; not carried out here

// A reset period that never resets the failure count.
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// System error codes that appear in status reports and on the wire.
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorServiceSpecific = 1066;  // see service_exit_code
inline constexpr uint32_t kErrorProcessAborted = 1067;   // the program ended without stopping

// ---- Errors ----------------------------------------------------------------------------------

// Each carries one system error code (Win32Code) so that it crosses the manager's socket intact.
inline const base::Error ErrFileNotFound =
    base::Error::New("the system cannot find the file specified");                      // 2
inline const base::Error ErrInvalidHandle = base::Error::New("the handle is invalid");  // 6
inline const base::Error ErrAccessDenied = base::Error::New("access is denied");        // 5
inline const base::Error ErrInvalidParameter =
    base::Error::New("the parameter is incorrect");                                 // 87
inline const base::Error ErrInvalidName = base::Error::New("the name is invalid");  // 123
inline const base::Error ErrInvalidServiceControl =
    base::Error::New("the requested control is not valid for this service");  // 1052
inline const base::Error ErrServiceRequestTimeout = base::Error::New(
    "the service did not respond to the start or control request in time");  // 1053
inline const base::Error ErrServiceAlreadyRunning =
    base::Error::New("an instance of the service is already running");  // 1056
inline const base::Error ErrInvalidServiceAccount =
    base::Error::New("the account name is invalid or does not exist");                      // 1057
inline const base::Error ErrServiceDisabled = base::Error::New("the service is disabled");  // 1058
inline const base::Error ErrServiceDoesNotExist =
    base::Error::New("the service does not exist");  // 1060
inline const base::Error ErrServiceCannotAcceptControl =
    base::Error::New("the service cannot accept control messages at this time");  // 1061
inline const base::Error ErrServiceNotActive =
    base::Error::New("the service has not been started");  // 1062
inline const base::Error ErrNotStartedByManager =
    base::Error::New("the service process could not connect to the service manager");  // 1063
inline const base::Error ErrServiceDependencyFail =
    base::Error::New("a service this service depends on is not running");  // 1068
inline const base::Error ErrServiceMarkedForDelete =
    base::Error::New("the service has been marked for deletion");                            // 1072
inline const base::Error ErrServiceExists = base::Error::New("the service already exists");  // 1073
inline const base::Error ErrServiceNotInProgram =
    base::Error::New("the program does not hold the service it was started for");  // 1083
// The manager cannot be reached, or it answered something that is not an answer.
inline const base::Error ErrManagerUnavailable =
    base::Error::New("the service manager is unavailable");  // 1722
// A code that names none of the values above.
inline const base::Error ErrUnknownCode = base::Error::New("service manager error");

// The system error code of err (the first of the values above found in its chain); 0 for the
// empty error and 1627 (function failed) for any other error.
uint32_t Win32Code(const base::Error& err);
// The value for a code; the empty error for 0, ErrUnknownCode wrapped with the number otherwise.
base::Error ErrorFromCode(uint32_t code);

// ---- Records ---------------------------------------------------------------------------------

// A service registration.
struct ServiceConfig {
  uint32_t service_type = kServiceWin32OwnProcess;
  uint32_t start_type = kDemandStart;
  uint32_t error_control = kErrorControlNormal;
  // The whole command line: the program's absolute path, quoted when it holds blanks, then its
  // arguments, split by SplitCommandLine.
  std::string binary_path_name;
  std::string load_order_group;
  uint32_t tag_id = 0;
  // Services that must be running before this one may start.
  std::vector<std::string> dependencies;
  // The account; empty means LocalSystem, and LocalSystem is what is stored and reported then.
  std::string service_start_name;
  std::string display_name;
  std::string description;
  uint32_t sid_type = 0;
  bool delayed_auto_start = false;

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

struct FailureAction {
  uint32_t type = kActionNone;
  uint32_t delay_ms = 0;
  friend bool operator==(const FailureAction&, const FailureAction&) = default;
};

// What the manager does when a service's program ends without having reported that it stopped.
// The n-th failure within a reset period takes actions[n-1] (the last one repeats).
struct FailureActions {
  // Seconds without failure after which the failure count starts again; kInfinite: never.
  uint32_t reset_period_s = 0;
  std::string reboot_message;
  std::string command;
  std::vector<FailureAction> actions;
  // Also act when the service stopped itself with a non-zero exit code (not only on crashes).
  bool non_crash_failures = false;

  friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

// The status of a service as the manager reports it.
struct ServiceStatus {
  uint32_t service_type = kServiceWin32OwnProcess;
  uint32_t current_state = kStopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;  // meaningful when win32_exit_code is kErrorServiceSpecific
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
  uint32_t process_id = 0;  // 0 unless the service's program runs

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// What a service reports of itself (the manager fills in the type and the process id).
struct StatusReport {
  uint32_t current_state = kStartPending;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;

  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

const json::Table<ServiceConfig>& JsonFields(json::Tag<ServiceConfig>);
const json::Table<FailureAction>& JsonFields(json::Tag<FailureAction>);
const json::Table<FailureActions>& JsonFields(json::Tag<FailureActions>);
const json::Table<ServiceStatus>& JsonFields(json::Tag<ServiceStatus>);
const json::Table<StatusReport>& JsonFields(json::Tag<StatusReport>);

// ---- Command lines ---------------------------------------------------------------------------

// Splits a command line the way the system's programs read theirs. The program name (first
// element) ends at the first blank or, when it begins with a double quote, at the next double
// quote, which must be followed by a blank or the end; no backslash rules apply to it. Further
// arguments are separated by blanks (space, tab); within them 2n backslashes before a double quote
// give n backslashes and the quote opens or closes a quoted part, 2n+1 backslashes before a quote
// give n backslashes and a literal quote, other backslashes are literal, and inside a quoted part
// two double quotes give one literal quote. An empty line, an empty program name, an unclosed
// quote or a NUL byte: ErrInvalidParameter.
base::Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

// The inverse of SplitCommandLine: the program name, wrapped in double quotes when it holds a
// blank, a tab or is empty, then each argument separated by one blank and written so that
// SplitCommandLine gives it back: wrapped in double quotes when it holds a blank, a tab or a double
// quote or is empty, a double quote inside written as \", and backslashes doubled where they come
// before a double quote. No arguments, a program name holding a double quote, or a NUL byte
// anywhere: ErrInvalidParameter.
base::Result<std::string> JoinCommandLine(const std::vector<std::string>& args);

// Checks a registration for Create and ChangeConfig: own-process type, start type 2 to 4, error
// control 0 to 3, a binary path that splits and names an absolute, clean program path, account
// LocalSystem (any letter case) or empty, and dependency names that are valid service names.
// ErrInvalidParameter, ErrInvalidServiceAccount or ErrInvalidName.
base::Error ValidateConfig(const ServiceConfig& config);
// Action types 0 to 3, at most 64 actions; ErrInvalidParameter otherwise.
base::Error ValidateFailureActions(const FailureActions& actions);
// 1 to 256 printable ASCII characters other than "/" and "\"; ErrInvalidName otherwise.
base::Error ValidateServiceName(std::string_view name);
// Service names are compared without regard to ASCII letter case.
bool SameServiceName(std::string_view a, std::string_view b);

}  // namespace quilo::scm
