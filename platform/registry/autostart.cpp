/*
 * Splits a Windows command line into arguments and writes them back as an XDG desktop entry.
 * AutostartEntry runs the whole path: SplitCommandLine checks the line, takes the program name and
 * then one argument at a time, and DesktopExec quotes the result. The splitting helpers share a
 * cursor, at, which each leaves just behind what it consumed. IsRunKey and AutostartFileName stand
 * apart from that path.
 */
#include "platform/registry/autostart.h"

#include <array>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "platform/registry/registry.h"

namespace quilo::registry {

namespace {

// Must spell the same path as kRunKey: IsRunKey compares against these parts, while wantedEntries
// in registry.cpp walks kRunKey itself.
constexpr std::array<std::string_view, 5> kRunParts = {"Software", "Microsoft", "Windows",
                                                       "CurrentVersion", "Run"};
constexpr size_t kReadableName = 40;

bool blank(char c) { return c == ' ' || c == '\t'; }

// The program name: up to the closing quote (no escapes inside), or up to white space.
base::Result<std::string> programName(std::string_view line, size_t& at) {
  // Reads line[at] at once, so at must lie inside the line; SplitCommandLine makes sure of it.
  // Backslashes are plain here: "C:\a b" -x gives C:\a b.
  std::string name;
  if (line[at] == '"') {
    const size_t close = line.find('"', at + 1);
    if (close == std::string_view::npos) return base::Fail(ErrInvalid);
    name = line.substr(at + 1, close - at - 1);
    at = close + 1;
    if (at < line.size() && !blank(line[at])) return base::Fail(ErrInvalid);
  } else {
    while (at < line.size() && !blank(line[at])) name += line[at++];
  }
  if (name.empty()) return base::Fail(ErrInvalid);
  return name;
}

// One argument after the program name, starting at a character that is not white space.
std::string nextArgument(std::string_view line, size_t& at) {
  std::string arg;
  bool quoted = false;
  while (at < line.size()) {
    const char c = line[at];
    if (c == '\\') {
      size_t n = 0;
      while (at < line.size() && line[at] == '\\') ++n, ++at;
      // Three backslashes and a quote give one backslash and a literal quote. With two, one
      // backslash is added and the quote stays at the cursor for the next pass, which toggles
      // quoted.
      if (at < line.size() && line[at] == '"') {
        arg.append(n / 2, '\\');
        if (n % 2 == 1) {
          arg += '"';
          ++at;
        }
      } else {
        arg.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
        arg += '"';
        at += 2;
        continue;
      }
      quoted = !quoted;
      ++at;
      continue;
    }
    if (!quoted && blank(c)) break;
    arg += c;
    ++at;
  }
  // An unclosed quote runs to the end of the line, and "" on its own yields an empty argument.
  return arg;
}

}  // namespace

bool IsRunKey(std::string_view key) {
  size_t start = 0;
  for (size_t i = 0; i < kRunParts.size(); ++i) {
    const size_t end = key.find('\\', start);
    const bool last = i + 1 == kRunParts.size();
    // Fails when the separators run out early or go on after the last part, so a subkey of Run
    // does not match.
    if (last != (end == std::string_view::npos)) return false;
    const std::string_view part = key.substr(start, last ? std::string_view::npos : end - start);
    if (!base::EqualFold(part, kRunParts[i])) return false;
    start = end + 1;
  }
  return true;
}

base::Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  if (line.size() > kMaxCommandLine || !base::ValidUTF8(line)) return base::Fail(ErrInvalid);
  // Unsigned, because a signed char would put UTF-8 bytes from 0x80 up below 0x20.
  for (unsigned char c : line) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return base::Fail(ErrInvalid);
  }
  size_t at = 0;
  while (at < line.size() && blank(line[at])) ++at;
  if (at == line.size()) return base::Fail(ErrInvalid);
  base::Result<std::string> program = programName(line, at);
  if (!program) return base::Fail(program.error());
  std::vector<std::string> args{std::move(*program)};
  while (true) {
    while (at < line.size() && blank(line[at])) ++at;
    if (at == line.size()) break;
    args.push_back(nextArgument(line, at));
  }
  return args;
}

std::string DesktopExec(const std::vector<std::string>& args) {
  std::string quoted;
  for (const std::string& arg : args) {
    if (!quoted.empty()) quoted += ' ';
    quoted += '"';
    for (char c : arg) {
      // a"b becomes a\"b here and a\\"b after the second pass; a single backslash ends up as four.
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      if (c == '%') quoted += '%';
      quoted += c;
    }
    quoted += '"';
  }
  // The value's own escaping comes on top of the quoting.
  std::string value;
  for (char c : quoted) {
    if (c == '\t') {
      value += "\\t";
      continue;
    }
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string AutostartFileName(std::string_view value_name) {
  const std::string folded = base::FoldCase(value_name);
  std::string readable;
  for (char c : folded) {
    if (readable.size() == kReadableName) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    readable += keep ? c : '_';
  }
  // Hashes the whole folded name, so "a b" and "a_b", both readable as a_b, still get separate
  // files.
  const std::string digest = base::Sha256Hex(folded).substr(0, 16);
  return std::string(kAutostartPrefix) + readable + "-" + digest + std::string(kAutostartSuffix);
}

base::Result<std::string> AutostartEntry(std::string_view value_name,
                                         std::string_view command_line) {
  base::Result<std::vector<std::string>> args = SplitCommandLine(command_line);
  if (!args) return base::Fail(args.error());
  std::string name;
  for (char c : value_name) {
    // Only backslashes and a leading space are escaped, so value_name must hold no line breaks;
    // validName in registry.cpp refuses them.
    if (c == '\\') name += '\\';
    name += c;
  }
  // A leading space would be dropped by readers; the format's escape keeps it.
  if (!name.empty() && name.front() == ' ') name.replace(0, 1, "\\s");
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + DesktopExec(*args) + "\n";
}

}  // namespace quilo::registry
