/*
 * Parses descriptor text from left to right into a SecurityDescriptor, and gives ErrBadDescriptor
 * at the first thing it does not know. ParseSddl consumes the text section by section and hands
 * each parenthesised entry to ParseAce, which checks the fixed fields and leaves rights to
 * ParseRights and the SID to ResolveSid. The helpers keep no state, and a failure in one of them
 * ends the whole parse, so callers never see half a descriptor.
 */
#include "platform/identity/sddl.h"

#include <charconv>

#include "platform/identity/sid.h"

namespace quilo::identity {

namespace {

// Gives one spelling for each SID, because later code such as PermissionsFor compares SIDs as
// plain strings. Aliases match in upper case only, and a readable but non-standard form such as
// "s-1-5-18" is refused.
base::Result<std::string> ResolveSid(std::string_view text) {
  struct Alias {
    std::string_view name, sid;
  };
  static constexpr Alias kAliases[] = {{"SY", kLocalSystemSid}, {"BA", kAdministratorsSid},
                                       {"BU", kUsersSid},       {"WD", kEveryoneSid},
                                       {"AU", "S-1-5-11"}};
  for (const auto& a : kAliases) {
    if (text == a.name) return std::string(a.sid);
  }
  if (!IsCanonicalSid(text)) return base::Fail(ErrBadDescriptor);
  return std::string(text);
}

// Takes either one hex number or a run of two-letter codes, not a mix. "GRGW" gives 0x80000000 |
// 0x40000000 = 0xC0000000, and a repeated code changes nothing.
base::Result<uint32_t> ParseRights(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint32_t mask = 0;
    auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), mask, 16);
    // This refuses trailing characters as well as a number over 32 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return base::Fail(ErrBadDescriptor);
    return mask;
  }
  if (text.empty() || text.size() % 2 != 0) return base::Fail(ErrBadDescriptor);
  struct Right {
    std::string_view name;
    uint32_t mask;
  };
  // Ace::CanRead and CanWrite look at the generic bits and the two lowest ones: FR ends in 9 and
  // reads, FW ends in 6 and writes, FX ends in 0 and does neither.
  static constexpr Right kRights[] = {{"GA", kGenericAll},   {"GR", kGenericRead},
                                      {"GW", kGenericWrite}, {"GX", 0x20000000},
                                      {"FA", 0x001F01FF},    {"FR", 0x00120089},
                                      {"FW", 0x00120116},    {"FX", 0x001200A0}};
  uint32_t mask = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::string_view code = text.substr(i, 2);
    bool found = false;
    for (const auto& r : kRights) {
      if (code == r.name) {
        mask |= r.mask;
        found = true;
      }
    }
    if (!found) return base::Fail(ErrBadDescriptor);
  }
  return mask;
}

// "OI", "CI", "NP", "IO" and "ID" only shape inheritance, which does not arise for the objects
// mapped here; anything else is refused.
bool ValidAceFlags(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::string_view f = text.substr(i, 2);
    if (f != "OI" && f != "CI" && f != "NP" && f != "IO" && f != "ID") return false;
  }
  return true;
}

base::Result<Ace> ParseAce(std::string_view body) {
  // type;flags;rights;object guid;inherit object guid;sid
  std::string_view f[6];
  for (int i = 0; i < 6; ++i) {
    size_t semi = body.find(';');
    // The first five fields must end in a semicolon and the sixth must not contain one, so both a
    // missing and a surplus field fail here.
    if ((i < 5) != (semi != std::string_view::npos)) return base::Fail(ErrBadDescriptor);
    f[i] = body.substr(0, semi);
    if (i < 5) body.remove_prefix(semi + 1);
  }
  // Only plain allow entries pass. A filled object field would narrow the grant to something Ace
  // cannot record, so it is refused.
  if (f[0] != "A" || !ValidAceFlags(f[1]) || !f[3].empty() || !f[4].empty()) {
    return base::Fail(ErrBadDescriptor);
  }
  auto mask = ParseRights(f[2]);
  if (!mask) return base::Fail(mask.error());
  auto sid = ResolveSid(f[5]);
  if (!sid) return base::Fail(sid.error());
  return Ace{*sid, *mask};
}

}  // namespace

// Sections may come in any order as long as each appears at most once. Empty text gives a
// descriptor without a DACL, which PermissionsFor reads as access for everyone.
base::Result<SecurityDescriptor> ParseSddl(std::string_view text) {
  SecurityDescriptor sd;
  while (!text.empty()) {
    if (text.size() < 2 || text[1] != ':') return base::Fail(ErrBadDescriptor);
    char section = text[0];
    text.remove_prefix(2);
    if (section == 'O' || section == 'G') {
      // For "BAG:BAD:P" the colon is at 3, so the value is the first 2 characters, "BA", and "G:"
      // stays for the next round.
      size_t end = text.find(':');
      // The next section starts one character before its colon.
      std::string_view value = end == std::string_view::npos ? text : text.substr(0, end - 1);
      if (end != std::string_view::npos && end == 0) return base::Fail(ErrBadDescriptor);
      auto sid = ResolveSid(value);
      if (!sid) return base::Fail(sid.error());
      std::string& slot = section == 'O' ? sd.owner : sd.group;
      // An empty slot means not yet seen; ResolveSid never returns an empty SID, so a second owner
      // or group is caught.
      if (!slot.empty()) return base::Fail(ErrBadDescriptor);
      slot = *sid;
      text.remove_prefix(value.size());
    } else if (section == 'D') {
      if (sd.has_dacl) return base::Fail(ErrBadDescriptor);
      // Set before any entry is read, so "D:" alone is a DACL that grants nothing, not a missing
      // one.
      sd.has_dacl = true;
      while (!text.empty() && text[0] != '(') {
        if (text.starts_with("P")) {
          sd.protected_dacl = true;
          text.remove_prefix(1);
        } else if (text.starts_with("AI") || text.starts_with("AR")) {
          text.remove_prefix(2);
        } else {
          return base::Fail(ErrBadDescriptor);
        }
      }
      while (!text.empty() && text[0] == '(') {
        size_t close = text.find(')');
        if (close == std::string_view::npos) return base::Fail(ErrBadDescriptor);
        auto ace = ParseAce(text.substr(1, close - 1));
        if (!ace) return base::Fail(ace.error());
        sd.allow.push_back(std::move(*ace));
        text.remove_prefix(close + 1);
      }
    } else {
      return base::Fail(ErrBadDescriptor);
    }
  }
  return sd;
}

}  // namespace quilo::identity
