// The Run key of a user hive as a desktop session sees it: every REG_SZ value under
// "Software\Microsoft\Windows\CurrentVersion\Run" stands for a program that the user's session
// starts at sign-in, so each one has an XDG autostart entry, "<home>/.config/autostart/
// quilo-run-<name>-<digest>.desktop", whose Exec is the value's command line. This file holds
// the pure part: how a command line is split and written as Exec, how an entry's file name is
// derived from the value's name, and the entry itself. Hive (registry.h) writes and removes the
// entries with the values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quilo::registry {

// The Run key's path in a user hive (matched without regard to letter case, as every key).
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Every entry file this code writes begins and ends so; other files of the folder are never
// touched.
inline constexpr std::string_view kAutostartPrefix = "quilo-run-";
inline constexpr std::string_view kAutostartSuffix = ".desktop";
// The longest command line a Run value may hold (the system's own limit for one).
inline constexpr size_t kMaxCommandLine = 32767;

// Whether key (a key path as Hive takes it) is the Run key.
bool IsRunKey(std::string_view key);

// The arguments of a program's command line as the system splits it: the program name first
// (up to the next double quote when it begins with one, else up to white space), then
// arguments separated by spaces or tabs, where double quotes group, "" inside quotes is one
// literal quote, 2n backslashes before a quote are n backslashes and the quote groups, 2n+1 are
// n backslashes and a literal quote, and other backslashes are literal. ErrInvalid (registry.h)
// for what no program could be started from: an empty or blank line, an empty program name, a
// quoted program name not followed by white space or the end, a control character other than
// tab, bytes that are not UTF-8, or more than kMaxCommandLine bytes.
base::Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

// The arguments written as a desktop entry's Exec value: each one quoted, with the double
// quote, backquote, dollar sign and backslash escaped by a backslash and % doubled, then the
// value's own escaping (a backslash written twice, a tab as backslash and t).
std::string DesktopExec(const std::vector<std::string>& args);

// The entry's file name for the value name: the prefix, the name case-folded with every byte
// but a-z and 0-9 turned into "_" and cut to 40 bytes, "-", 16 hex digits of the SHA-256 of the
// case-folded name, and the suffix. Names that differ only in letter case (one value) give one
// file; the result is always one path element of at most 77 bytes.
std::string AutostartFileName(std::string_view value_name);

// The whole entry of a Run value: "[Desktop Entry]", Type=Application, Name (the value's name)
// and Exec, one per line. ErrInvalid when the command line cannot be split.
base::Result<std::string> AutostartEntry(std::string_view value_name,
                                         std::string_view command_line);

}  // namespace quilo::registry
