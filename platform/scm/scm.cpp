/*
 * Translates errors to numeric codes and back, names the JSON fields of the service records, joins
 * and splits command lines, and validates registrations. Win32Code and ErrorFromCode search one
 * table, so the two directions cannot drift apart. JoinCommandLine writes the quoting that
 * SplitCommandLine reads, so a change to one needs a matching change to the other. ValidateConfig
 * uses SplitCommandLine to find the program path and ValidateServiceName to check the
 * dependencies. The only lasting state is the constant tables.
 */
#include "platform/scm/scm.h"

#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/files.h"

namespace quilo::scm {

namespace {

constexpr uint32_t kFunctionFailed = 1627;

struct CodeEntry {
  const base::Error* err;
  uint32_t code;
};

// Each error and each code occurs once, which keeps the mapping reversible. The array size must
// match the number of entries: with too few, the remaining elements hold a null err, which
// Win32Code would dereference.
const std::array<CodeEntry, 19>& codeTable() {
  static const std::array<CodeEntry, 19> table{{
      {&ErrFileNotFound, 2},
      {&ErrAccessDenied, 5},
      {&ErrInvalidHandle, 6},
      {&ErrInvalidParameter, 87},
      {&ErrInvalidName, 123},
      {&ErrInvalidServiceControl, 1052},
      {&ErrServiceRequestTimeout, 1053},
      {&ErrServiceAlreadyRunning, 1056},
      {&ErrInvalidServiceAccount, 1057},
      {&ErrServiceDisabled, 1058},
      {&ErrServiceDoesNotExist, 1060},
      {&ErrServiceCannotAcceptControl, 1061},
      {&ErrServiceNotActive, 1062},
      {&ErrNotStartedByManager, 1063},
      {&ErrServiceDependencyFail, 1068},
      {&ErrServiceMarkedForDelete, 1072},
      {&ErrServiceExists, 1073},
      {&ErrServiceNotInProgram, 1083},
      {&ErrManagerUnavailable, 1722},
  }};
  return table;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

uint32_t Win32Code(const base::Error& err) {
  if (!err) return kNoError;
  for (const CodeEntry& e : codeTable()) {
    // An error wrapping several of these values gets the code that comes first in table order.
    // ErrUnknownCode has no entry, so 9999 passed through ErrorFromCode comes back as 1627.
    if (base::Is(err, *e.err)) return e.code;
  }
  return kFunctionFailed;
}

base::Error ErrorFromCode(uint32_t code) {
  if (code == kNoError) return {};
  for (const CodeEntry& e : codeTable()) {
    if (e.code == code) return *e.err;
  }
  return base::Wrap(ErrUnknownCode, "%w " + std::to_string(code));
}

// The strings are the keys in the JSON text, so renaming one breaks the match with records already
// written under the old key.
const json::Table<ServiceConfig>& JsonFields(json::Tag<ServiceConfig>) {
  static const json::Table<ServiceConfig> table{
      json::Field("service_type", &ServiceConfig::service_type),
      json::Field("start_type", &ServiceConfig::start_type),
      json::Field("error_control", &ServiceConfig::error_control),
      json::Field("binary_path_name", &ServiceConfig::binary_path_name),
      json::Field("load_order_group", &ServiceConfig::load_order_group),
      json::Field("tag_id", &ServiceConfig::tag_id),
      json::Field("dependencies", &ServiceConfig::dependencies),
      json::Field("service_start_name", &ServiceConfig::service_start_name),
      json::Field("display_name", &ServiceConfig::display_name),
      json::Field("description", &ServiceConfig::description),
      json::Field("sid_type", &ServiceConfig::sid_type),
      json::Field("delayed_auto_start", &ServiceConfig::delayed_auto_start),
  };
  return table;
}

const json::Table<FailureAction>& JsonFields(json::Tag<FailureAction>) {
  static const json::Table<FailureAction> table{
      json::Field("type", &FailureAction::type),
      json::Field("delay_ms", &FailureAction::delay_ms),
  };
  return table;
}

const json::Table<FailureActions>& JsonFields(json::Tag<FailureActions>) {
  static const json::Table<FailureActions> table{
      json::Field("reset_period_s", &FailureActions::reset_period_s),
      json::Field("reboot_message", &FailureActions::reboot_message),
      json::Field("command", &FailureActions::command),
      json::Field("actions", &FailureActions::actions),
      json::Field("non_crash_failures", &FailureActions::non_crash_failures),
  };
  return table;
}

const json::Table<ServiceStatus>& JsonFields(json::Tag<ServiceStatus>) {
  static const json::Table<ServiceStatus> table{
      json::Field("service_type", &ServiceStatus::service_type),
      json::Field("current_state", &ServiceStatus::current_state),
      json::Field("controls_accepted", &ServiceStatus::controls_accepted),
      json::Field("win32_exit_code", &ServiceStatus::win32_exit_code),
      json::Field("service_exit_code", &ServiceStatus::service_exit_code),
      json::Field("check_point", &ServiceStatus::check_point),
      json::Field("wait_hint_ms", &ServiceStatus::wait_hint_ms),
      json::Field("process_id", &ServiceStatus::process_id),
  };
  return table;
}

const json::Table<StatusReport>& JsonFields(json::Tag<StatusReport>) {
  static const json::Table<StatusReport> table{
      json::Field("current_state", &StatusReport::current_state),
      json::Field("controls_accepted", &StatusReport::controls_accepted),
      json::Field("win32_exit_code", &StatusReport::win32_exit_code),
      json::Field("service_exit_code", &StatusReport::service_exit_code),
      json::Field("check_point", &StatusReport::check_point),
      json::Field("wait_hint_ms", &StatusReport::wait_hint_ms),
  };
  return table;
}

namespace {

// Backslashes alone need no quotes, since they are literal unless a double quote follows. An empty
// argument does need them, or it would vanish among the blanks.
bool needsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\"") != std::string_view::npos;
}

void appendArgument(std::string& line, std::string_view arg) {
  if (!needsQuotes(arg)) {
    line.append(arg);
    return;
  }
  line.push_back('"');
  // Backslashes are held back here until the next character shows whether they stand before a
  // quote.
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote becomes 2 * 1 + 1 = 3, which SplitCommandLine reads back as 3
      // / 2 = 1 backslash and a literal quote.
      line.append(2 * backslashes + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  // Before the closing quote every backslash is doubled.
  line.append(2 * backslashes, '\\');
  line.push_back('"');
}

}  // namespace

base::Result<std::string> JoinCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return base::Fail(ErrInvalidParameter);
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return base::Fail(ErrInvalidParameter);
  }
  const std::string& program = args.front();
  // A quoted program name ends at the next double quote and has no escape for one, so such a name
  // cannot be written.
  if (program.find('"') != std::string::npos) return base::Fail(ErrInvalidParameter);
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string::npos) {
    line = "\"" + program + "\"";
  } else {
    line = program;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    line.push_back(' ');
    appendArgument(line, args[i]);
  }
  return line;
}

base::Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  if (line.empty() || line.find('\0') != std::string_view::npos) {
    return base::Fail(ErrInvalidParameter);
  }
  std::vector<std::string> args;
  size_t i = 0;

  // The program name.
  std::string program;
  if (line[0] == '"') {
    const size_t close = line.find('"', 1);
    if (close == std::string_view::npos) return base::Fail(ErrInvalidParameter);
    // For "a b" c the closing quote is at index 4, so the name is the 3 characters from index 1,
    // and i becomes 5, the blank.
    program.assign(line.substr(1, close - 1));
    i = close + 1;
    if (i < line.size() && !isBlank(line[i])) return base::Fail(ErrInvalidParameter);
  } else {
    while (i < line.size() && !isBlank(line[i])) ++i;
    program.assign(line.substr(0, i));
  }
  // Also catches a line that starts with a blank, where the scan above stops at index 0.
  if (program.empty()) return base::Fail(ErrInvalidParameter);
  args.push_back(std::move(program));

  // The arguments.
  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    // While set, blanks belong to the argument. It can change in mid-word, so a" "b is the single
    // argument a b.
    bool quoted = false;
    while (i < line.size() && (quoted || !isBlank(line[i]))) {
      const char c = line[i];
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            // The escaped quote is consumed here; left in place, it would be read again and toggle
            // quoted.
            arg.push_back('"');
            ++i;
          }
          // An even count leaves the quote to be read as a quote below.
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // The pair keeps the quoted part open, so "a""b" gives a"b. Outside a quoted part, ""
        // opens and closes at once and adds nothing.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    if (quoted) return base::Fail(ErrInvalidParameter);
    // An empty arg is kept: the inner loop starts on a non-blank character, so it can only come
    // from quotes such as "".
    args.push_back(std::move(arg));
  }
  return args;
}

base::Error ValidateServiceName(std::string_view name) {
  if (name.empty() || name.size() > 256) return ErrInvalidName;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '\\') return ErrInvalidName;
  }
  return {};
}

bool SameServiceName(std::string_view a, std::string_view b) { return base::EqualAsciiFold(a, b); }

base::Error ValidateConfig(const ServiceConfig& config) {
  if (config.service_type != kServiceWin32OwnProcess) return ErrInvalidParameter;
  if (config.start_type < kAutoStart || config.start_type > kDisabled) return ErrInvalidParameter;
  if (config.error_control > 3) return ErrInvalidParameter;
  base::Result<std::vector<std::string>> args = SplitCommandLine(config.binary_path_name);
  if (!args) return args.error();
  // A successful split holds at least the program name, so front() is valid here.
  if (base::CheckPathSyntax(args->front())) return ErrInvalidParameter;
  if (!config.service_start_name.empty() &&
      !SameServiceName(config.service_start_name, kLocalSystem)) {
    return ErrInvalidServiceAccount;
  }
  if (config.dependencies.size() > 64) return ErrInvalidParameter;
  for (const std::string& dep : config.dependencies) {
    // Only the form of the name is checked, not whether such a service is registered.
    if (base::Error err = ValidateServiceName(dep)) return err;
  }
  // These limits count bytes, so text outside ASCII reaches them with fewer characters.
  if (config.display_name.size() > 256 || config.description.size() > 4096 ||
      config.load_order_group.size() > 256) {
    return ErrInvalidParameter;
  }
  return {};
}

// An empty action list passes, and delay_ms and reset_period_s may hold any value.
base::Error ValidateFailureActions(const FailureActions& actions) {
  if (actions.actions.size() > 64) return ErrInvalidParameter;
  if (actions.reboot_message.size() > 4096 || actions.command.size() > 4096) {
    return ErrInvalidParameter;
  }
  for (const FailureAction& a : actions.actions) {
    // The type is unsigned and the known types run from 0 to 3 without gaps, so one upper bound is
    // enough.
    if (a.type > kActionRunCommand) return ErrInvalidParameter;
  }
  return {};
}

}  // namespace quilo::scm
