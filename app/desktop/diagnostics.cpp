/*
 * Builds a plain-text diagnostics report, one "label: value" line per item, with English or
 * Russian labels. Connection failure codes are first checked against fixed lists, and a code that
 * matches nothing there is replaced by "unknown", so unexpected text never reaches the report by
 * that route. Desktop::Diagnostics takes one View, filters its failure code and passes the values
 * to FormatDiagnostics, which does no filtering of its own.
 */
#include "app/desktop/diagnostics.h"

#include <string>

#include "app/desktop/desktop.h"

namespace quilo::desktop {
namespace {

// Matched whole and without a prefix: "lease" passes, "recheck_lease" becomes "unknown".
constexpr std::string_view kPlainCodes[] = {
    "lease",          "cleanup",         "deadline",          "preparation",
    "native_start",   "native_state",    "access_denied",     "lease_expired",
    "lease_rejected", "traffic_blocked", "route_unavailable", "traffic_protection",
};
// These are also accepted with "recheck_" in front.
constexpr std::string_view kTrafficCodes[] = {
    "traffic",
    "traffic_deadline",
    "traffic_dns_failed",
    "traffic_bind_failed",
    "traffic_dns_deadline",
    "traffic_https_failed",
    "traffic_tls_deadline",
    "traffic_dial_deadline",
    "traffic_response_invalid",
    "traffic_interface_changed",
    "traffic_interface_missing",
    "traffic_response_deadline",
};
constexpr std::string_view kStages[] = {"bootstrap", "recommendations", "plan"};
// Valid only after a stage and an underscore, as in "plan_no_candidate".
constexpr std::string_view kStageSuffixes[] = {"transport", "credentials", "no_candidate",
                                               "catalog_changed", "invalid_response"};

template <size_t N>
bool oneOf(std::string_view code, const std::string_view (&set)[N]) {
  for (std::string_view s : set) {
    if (code == s) return true;
  }
  return false;
}

// "http_" and three digits, the first 1 to 5.
bool httpSuffix(std::string_view rest) {
  constexpr std::string_view kHttp = "http_";
  // The exact length check keeps the three digit reads below in range. "http_404" passes;
  // "http_600" and "http_4040" do not.
  if (!rest.starts_with(kHttp) || rest.size() != kHttp.size() + 3) return false;
  const std::string_view digits = rest.substr(kHttp.size());
  return digits[0] >= '1' && digits[0] <= '5' && digits[1] >= '0' && digits[1] <= '9' &&
         digits[2] >= '0' && digits[2] <= '9';
}

bool stageCode(std::string_view code) {
  for (std::string_view stage : kStages) {
    if (code == stage) return true;
    // The size test must come before the index. Requiring the underscore keeps a longer word such
    // as "planner" from matching "plan".
    if (code.size() > stage.size() && code.starts_with(stage) && code[stage.size()] == '_') {
      const std::string_view rest = code.substr(stage.size() + 1);
      if (oneOf(rest, kStageSuffixes) || httpSuffix(rest)) return true;
    }
  }
  return false;
}

// Both tables below fill this by position, and all fields share one type, so a reordered field
// would compile and mislabel the report.
struct Labels {
  std::string_view phase, account, generation, epoch, last_error, vpn_error, reachable, version, os,
      yes, no;
};
constexpr Labels kEnglish{"Phase",     "Account",           "Generation",  "Epoch", "Last error",
                          "VPN error", "Service reachable", "App version", "OS",    "yes",
                          "no"};
constexpr Labels kRussian{
    "Фаза",       "Аккаунт",         "Поколение",         "Эпоха", "Последняя ошибка",
    "Ошибка VPN", "Служба доступна", "Версия приложения", "ОС",    "да",
    "нет"};

}  // namespace

std::string diagnosticConnectionCode(std::string_view code) {
  // An empty code stays empty, which FormatDiagnostics prints as "-".
  if (code.empty() || oneOf(code, kPlainCodes)) return std::string(code);
  std::string_view rest = code;
  // 8 is the length of "recheck_". Only the lookup uses the shortened text;
  // "recheck_traffic_deadline" is returned whole.
  if (rest.starts_with("recheck_")) rest.remove_prefix(8);
  if (oneOf(rest, kTrafficCodes)) return std::string(code);
  if (stageCode(code)) return std::string(code);
  return "unknown";
}

std::string FormatDiagnostics(std::string_view language, std::string_view connection,
                              std::string_view account, int64_t generation, std::string_view epoch,
                              std::string_view last_error, std::string_view failure_code,
                              bool confirmed, std::string_view app_version,
                              std::string_view operating_system) {
  // Anything but exactly "en", the empty string included, selects Russian.
  const Labels& l = language == "en" ? kEnglish : kRussian;
  const std::string_view error = last_error.empty() ? "-" : last_error;
  // A failure code is shown only when the state is confirmed.
  const std::string_view vpn = confirmed && !failure_code.empty() ? failure_code : "-";
  std::string out;
  auto line = [&out](std::string_view label, std::string_view value) {
    // The separator goes before each line but the first, so the report has no trailing newline.
    if (!out.empty()) out += '\n';
    out.append(label).append(": ").append(value);
  };
  line(l.phase, connection);
  line(l.account, account);
  line(l.generation, std::to_string(generation));
  line(l.epoch, epoch);
  line(l.last_error, error);
  line(l.vpn_error, vpn);
  line(l.reachable, confirmed ? l.yes : l.no);
  line(l.version, app_version);
  line(l.os, operating_system);
  return out;
}

std::string Desktop::Diagnostics(std::string_view language) {
  const desktop::View v = View();
  return FormatDiagnostics(language, v.connection, v.account, v.generation, v.epoch,
                           json::EnumName(v.error),
                           diagnosticConnectionCode(v.connection_failure_code), v.confirmed,
                           app_version_, kOperatingSystem);
}

}  // namespace quilo::desktop
