/*
 * Converts security identifiers between text and the Sid struct. ParseSid is lenient about
 * spelling but strict about ranges, FormatSid writes a single form, and IsCanonicalSid joins the
 * two to test a spelling. ParseNumber does the checking of each numeric part.
 */
#include "platform/identity/sid.h"

#include <charconv>
#include <cstdio>

namespace quilo::identity {

namespace {

// Digits only (decimal, or hex after "0x"), the whole text, within max.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t& out) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Catches the gap in "S-1--5" and the trailing dash in "S-1-5-".
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') ||
              (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  // Written only on success, so a failed call leaves the caller's value as it was.
  out = value;
  return true;
}

}  // namespace

base::Result<Sid> ParseSid(std::string_view text) {
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') {
    return base::Fail(ErrBadSid);
  }
  text.remove_prefix(2);
  std::vector<std::string_view> parts;
  while (true) {
    size_t dash = text.find('-');
    // Without a dash the count is npos, which takes the rest of the text as the last part.
    parts.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  // Revision and authority, then the sub-authorities.
  if (parts.size() < 2 || parts.size() - 2 > Sid::kMaxSubAuthorities) return base::Fail(ErrBadSid);
  // At least two parts are certain from here on, so parts[0] and parts[1] exist; "S-1-5" with no
  // sub-authorities is valid.
  Sid sid;
  uint64_t value = 0;
  if (!ParseNumber(parts[0], 255, value) || value != 1) return base::Fail(ErrBadSid);
  sid.revision = static_cast<uint8_t>(value);
  if (!ParseNumber(parts[1], Sid::kMaxAuthority, sid.authority)) return base::Fail(ErrBadSid);
  for (size_t i = 2; i < parts.size(); ++i) {
    // Sub-authorities are decimal only.
    if (parts[i].size() > 1 && (parts[i][1] == 'x' || parts[i][1] == 'X')) {
      return base::Fail(ErrBadSid);
    }
    // ParseNumber would accept hex, which is why the prefix is refused first. The UINT32_MAX limit
    // makes the cast below lossless.
    if (!ParseNumber(parts[i], UINT32_MAX, value)) return base::Fail(ErrBadSid);
    sid.sub_authorities.push_back(static_cast<uint32_t>(value));
  }
  return sid;
}

std::string FormatSid(const Sid& sid) {
  std::string out = "S-" + std::to_string(sid.revision) + "-";
  // An authority of 2^40 prints as 0x010000000000, padded to 12 digits; 5 prints as 5 even when it
  // was read as 0x5.
  if (sid.authority > UINT32_MAX) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(sid.authority));
    out += buf;
  } else {
    out += std::to_string(sid.authority);
  }
  for (uint32_t s : sid.sub_authorities) {
    out += '-';
    out += std::to_string(s);
  }
  return out;
}

bool IsCanonicalSid(std::string_view text) {
  auto sid = ParseSid(text);
  // Reading drops the case of the S, leading zeros and small hex authorities, so a text that used
  // them does not come back the same.
  return sid && FormatSid(*sid) == text;
}

}  // namespace quilo::identity
