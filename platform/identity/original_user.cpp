/*
 * Works out which user stands behind a sudo call and builds an environment for a user.
 * CheckSudoOrigin has three outcomes: an empty optional when no sudo variable is set, an error
 * when they are incomplete or disagree with the user database, and otherwise the matching entry.
 * UserEnvironment starts from a fresh list, not from the caller's own environment, and adds
 * display names only if they pass the checks here.
 */
#include "platform/identity/original_user.h"

#include <charconv>

namespace quilo::identity {

namespace {

// A canonical decimal number of 32 bits: digits only, no leading zero (but "0" itself).
std::optional<uint32_t> parseId(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint32_t value = 0;
  // from_chars stops at the first non-digit, so "12a" is caught by the end test. 9999999999 has
  // ten digits and passes the length test, but is reported as out of range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool validDisplay(std::string_view d) {
  // ":N" or ":N.M", local displays only: a host part would send the session elsewhere.
  if (d.size() < 2 || d[0] != ':') return false;
  d.remove_prefix(1);
  size_t dot = d.find('.');
  auto digits = [](std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (dot == std::string_view::npos) return digits(d);
  // ":1.0" passes; ":1." fails on the empty part, and ":1.0.2" fails because "0.2" is not all
  // digits.
  return digits(d.substr(0, dot)) && digits(d.substr(dot + 1));
}

bool validWaylandName(std::string_view w) {
  // "." and ".." consist of allowed characters, so they need their own test. A slash is not
  // allowed, which keeps the name a single path component.
  if (w.empty() || w.size() > 64 || w == "." || w == "..") return false;
  for (char c : w) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<std::optional<PasswdEntry>> CheckSudoOrigin(const SudoVariables& vars,
                                                         const PasswdLookup& lookup) {
  if (!vars.uid && !vars.gid && !vars.user) return std::optional<PasswdEntry>();
  if (!vars.uid || !vars.gid || !vars.user || vars.user->empty()) {
    return base::Fail(ErrBadSudoOrigin);
  }
  std::optional<uint32_t> uid = parseId(*vars.uid), gid = parseId(*vars.gid);
  if (!uid || !gid || *uid == 0) return base::Fail(ErrBadSudoOrigin);
  std::optional<PasswdEntry> entry = lookup(*vars.user);
  // The name picks the entry and both numbers must agree with it, so a real name paired with
  // another user's uid is refused.
  if (!entry || entry->name != *vars.user || entry->uid != *uid || entry->gid != *gid) {
    return base::Fail(ErrBadSudoOrigin);
  }
  return entry;
}

std::vector<std::string> UserEnvironment(const PasswdEntry& user, const SessionDisplay& display,
                                         const std::optional<RuntimeFolder>& runtime,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> env = {
      "HOME=" + user.home,
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell),
      "PATH=" + std::string(kUserPath),
  };
  // A malformed display is left out silently; the rest of the environment is still built.
  if (display.display && validDisplay(*display.display))
    env.push_back("DISPLAY=" + *display.display);
  if (display.wayland_display && validWaylandName(*display.wayland_display)) {
    env.push_back("WAYLAND_DISPLAY=" + *display.wayland_display);
  }
  if (runtime) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime->path);
    if (runtime->has_bus)
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime->path + "/bus");
  }
  // Appended without checks, so a name already set above would appear twice.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace quilo::identity
