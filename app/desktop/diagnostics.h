// The diagnostics block of the settings screen, and the filter that lets only known connection
// failure codes of the service reach the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quilo::desktop {

// The operating system the diagnostics name.
inline constexpr std::string_view kOperatingSystem = "windows";

// Nine lines "label: value" joined by "\n" without a trailing one; English labels for exactly
// "en", Russian otherwise. An empty last error and, unless confirmed, the failure code print as
// "-"; confirmed prints as yes or no.
std::string FormatDiagnostics(std::string_view language, std::string_view connection,
                              std::string_view account, int64_t generation, std::string_view epoch,
                              std::string_view last_error, std::string_view failure_code,
                              bool confirmed, std::string_view app_version,
                              std::string_view operating_system);

// code when it is a failure code the page knows (the empty code included), else "unknown".
std::string diagnosticConnectionCode(std::string_view code);

}  // namespace quilo::desktop
