/*
 * Validates the identity of a build and writes it as one line of JSON. Validate takes the version
 * apart with MatchVersion, applies the stricter semantic rules in ValidSemver, and then holds
 * revision, channel, publisher and file version against each other; the first rule broken decides
 * the error. WriteBuildInfo runs Validate before encoding, so an invalid identity is never
 * printed. The parsed parts are views into the caller's text, which must outlive them.
 */
#include "core/releaseinfo/releaseinfo.h"

#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/encoding.h"
#include "base/unicode.h"

namespace quilo::releaseinfo {

namespace {

bool IsAlnumOrHyphen(char c) { return base::IsAsciiAlnum(c) || c == '-'; }
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!base::IsAsciiDigit(c)) return false;
  }
  return true;
}

// Keeps empty parts, which callers rely on to detect misplaced separators: "1..2" gives "1", ""
// and "2", and an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A dot-separated list of one or more non-empty identifiers of [0-9A-Za-z-].
bool ValidIdentifiers(std::string_view s, bool numeric_without_leading_zero) {
  for (std::string_view id : Split(s, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!IsAlnumOrHyphen(c)) return false;
    }
    // "0" and "0a" pass, while "01" is refused; the rule applies to identifiers made of digits
    // alone.
    if (numeric_without_leading_zero && AllDigits(id) && id.size() > 1 && id[0] == '0') {
      return false;
    }
  }
  return true;
}

// The parts are views into the text given to MatchVersion and own nothing. An absent optional
// means the separator was not there, which differs from an empty part.
struct Version {
  std::string_view major, minor, patch;
  std::optional<std::string_view> prerelease;
  std::optional<std::string_view> build;
};

// The version pattern: N.N.N, then an optional "-" pre-release and an optional "+" build part,
// both made of [0-9A-Za-z.-].
std::optional<Version> MatchVersion(std::string_view v) {
  Version out;
  // The build part must be cut off before the dash is sought, since it may contain hyphens itself:
  // "1.2.3+a-b" has the build "a-b" and no pre-release.
  size_t plus = v.find('+');
  if (plus != std::string_view::npos) {
    out.build = v.substr(plus + 1);
    v = v.substr(0, plus);
  }
  size_t dash = v.find('-');
  if (dash != std::string_view::npos) {
    out.prerelease = v.substr(dash + 1);
    v = v.substr(0, dash);
  }
  for (auto part : {out.prerelease, out.build}) {
    if (!part) continue;
    // A separator with nothing after it, as in "1.2.3-" or "1.2.3+", is refused.
    if (part->empty()) return std::nullopt;
    for (char c : *part) {
      if (!IsAlnumOrHyphen(c) && c != '.') return std::nullopt;
    }
  }
  auto core = Split(v, '.');
  if (core.size() != 3) return std::nullopt;
  for (auto n : core) {
    if (!AllDigits(n)) return std::nullopt;
  }
  out.major = core[0];
  out.minor = core[1];
  out.patch = core[2];
  return out;
}

// "v" + version as a semantic version: numbers without leading zeros, pre-release and build
// identifiers not empty, numeric pre-release identifiers without leading zeros.
bool ValidSemver(const Version& v) {
  for (auto n : {v.major, v.minor, v.patch}) {
    if (n.size() > 1 && n[0] == '0') return false;
  }
  if (v.prerelease && !ValidIdentifiers(*v.prerelease, true)) return false;
  if (v.build && !ValidIdentifiers(*v.build, false)) return false;
  return true;
}

bool ValidRevision(std::string_view r) { return base::IsLowerHex(r, 40); }

// Cc lies in U+0000..U+001F and U+007F..U+009F; in UTF-8 the latter are C2 80..C2 9F.
bool HasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // The lead byte C2 also begins printable characters, so the next byte decides: C2 85 is a
    // control character, C2 A9 is not. The length check keeps a trailing C2 from reading past the
    // end.
    if (c == 0xc2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

// A PE version part: 0..65535 written canonically.
bool ValidPEPart(std::string_view p) {
  // A single "0" is fine, but "01" is not. The upper bound comes from parsing into 16 bits: 65535
  // fits and 65536 does not.
  if (p.size() > 1 && p[0] == '0') return false;
  return base::ParseUint<uint16_t>(p).has_value();
}

base::Error Fail(std::string_view text) { return base::Error::New(std::string(text)); }

}  // namespace

std::string_view BuildArchitecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "unknown";
#endif
}

// Text that does not parse becomes 0, which Validate refuses as a release sequence, so a bad
// setting surfaces there.
uint64_t ParseReleaseSequence(std::string_view text) {
  return base::ParseUint<uint64_t>(text).value_or(0);
}

base::Error Validate(const Info& info) {
  auto version = MatchVersion(info.version);
  if (info.product != kProduct || info.release_seq == 0 ||
      (info.architecture != "amd64" && info.architecture != "arm64") ||
      (info.channel != "stable" && info.channel != "development") || !version ||
      !ValidSemver(*version)) {
    return Fail(kInvalidIdentity);
  }
  // The word "unpackaged" may replace the 40 lowercase hex digits in the development channel; a
  // stable build needs a real revision.
  if (!ValidRevision(info.revision) &&
      !(info.revision == "unpackaged" && info.channel == "development")) {
    return Fail(kInvalidRevision);
  }
  if (info.channel == "stable" && version->prerelease) return Fail(kStablePrerelease);

  const std::string& p = info.publisher;
  // The publisher is printed in JSON and stored in records, so it must be well-formed UTF-8 too.
  if (p.empty() || p.size() > 160 || !base::ValidUTF8(p) || base::TrimUnicodeSpace(p) != p ||
      HasControlCharacter(p)) {
    return Fail(kInvalidPublisher);
  }

  auto parts = Split(info.file_version, '.');
  if (parts.size() != 4) return Fail(kPEVersionParts);
  const std::array<std::string_view, 3> expected = {version->major, version->minor, version->patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!ValidPEPart(parts[i])) return Fail(kPEVersionNumber);
    if (i < 3 && parts[i] != expected[i]) return Fail(kPEVersionMismatch);
  }
  return {};
}

const json::Table<Info>& JsonFields(json::Tag<Info>) {
  static const json::Table<Info> table{
      json::Field("version", &Info::version),
      json::Field("file_version", &Info::file_version),
      json::Field("release_seq", &Info::release_seq),
      json::Field("revision", &Info::revision),
      json::Field("architecture", &Info::architecture),
      json::Field("channel", &Info::channel),
      json::Field("product", &Info::product),
      json::Field("publisher", &Info::publisher),
  };
  return table;
}

base::Result<std::string> ToJSON(const Info& info) { return json::Encode(info); }

int WriteBuildInfo(const Info& info, std::string& out) {
  // out is appended to after both checks have passed, so a return of 1 leaves it unchanged.
  if (Validate(info)) return 1;
  auto text = ToJSON(info);
  if (!text) return 1;
  out += *text;
  out += '\n';
  return 0;
}

}  // namespace quilo::releaseinfo
