/*
 * Converts IP addresses, prefixes and host:port pairs between text and values, and tests addresses
 * against well-known ranges. IpAddress::Parse tries the strict IPv4 reader, then the IPv6 one; the
 * prefix parser and the bracketed host form build on it. A parse succeeds only if the whole input
 * fits, so trailing characters are refused. IPv4 fills the first four of sixteen bytes and leaves
 * the rest zero, which lets comparison and masking share code across families.
 */
#include "base/netaddr.h"

#include <cstdio>

#include "base/ascii.h"
#include "base/decimal.h"

namespace quilo::base {
namespace {

// May leave out partly written when it fails, so callers use it only after true.
bool ParseV4(std::string_view s, std::array<uint8_t, 4>& out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || !IsAsciiDigit(s[i])) return false;
    size_t start = i;
    unsigned v = 0;
    // Reads up to four digits so that the length check below can refuse "1234", while a long digit
    // run cannot overflow v.
    while (i < s.size() && IsAsciiDigit(s[i]) && i - start < 4) {
      v = v * 10 + unsigned(s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len > 3 || v > 255 || (len > 1 && s[start] == '0')) return false;
    out[part++] = uint8_t(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  uint16_t groups[8] = {};
  int n = 0;
  int gap = -1;  // index in groups where "::" stands
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == s.size()) {
      out = {};
      return true;
    }
  } else if (s.starts_with(":")) {
    return false;
  }
  while (i < s.size()) {
    // Refuses a ninth group before it is stored, which keeps n inside groups.
    if (n == 8) return false;
    // An embedded IPv4 tail takes the last two groups.
    size_t end = s.find(':', i);
    std::string_view tok = s.substr(i, end == std::string_view::npos ? s.size() - i : end - i);
    if (end == std::string_view::npos && tok.find('.') != std::string_view::npos) {
      std::array<uint8_t, 4> v4;
      if (n > 6 || !ParseV4(tok, v4)) return false;
      groups[n++] = uint16_t(v4[0] << 8 | v4[1]);
      groups[n++] = uint16_t(v4[2] << 8 | v4[3]);
      i = s.size();
      break;
    }
    // An empty token is a stray colon, as in ":::". Four hex digits at most keep v within 16 bits.
    if (tok.empty() || tok.size() > 4) return false;
    unsigned v = 0;
    for (char c : tok) {
      int d = HexDigitValue(c);
      if (d < 0) return false;
      v = v << 4 | unsigned(d);
    }
    groups[n++] = uint16_t(v);
    i += tok.size();
    if (i == s.size()) break;
    // i at ':'
    if (i + 1 < s.size() && s[i + 1] == ':') {
      // A second "::" would leave the length of each zero run ambiguous.
      if (gap >= 0) return false;
      gap = n;
      i += 2;
      if (i == s.size()) break;
    } else {
      ++i;
      if (i == s.size()) return false;  // trailing single ':'
    }
  }
  if (gap < 0 && n != 8) return false;
  // Beside "::" at most seven groups may be written, so it stands for at least one zero group.
  if (gap >= 0 && n > 7) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    for (int k = 0; k < 8; ++k) full[k] = groups[k];
  } else {
    // Groups written after the gap move to the end, and the zeros between stay. For "2001:db8::1",
    // gap is 2 and n is 3, so tail is 1 and the last group lands in full[7].
    int tail = n - gap;
    for (int k = 0; k < gap; ++k) full[k] = groups[k];
    for (int k = 0; k < tail; ++k) full[8 - tail + k] = groups[gap + k];
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = uint8_t(full[k] >> 8);
    out[2 * k + 1] = uint8_t(full[k] & 0xff);
  }
  return true;
}

// Compares only the leading bits. For fe80 and 10 bits, byte 0 is compared whole and byte 1 under
// mask 0xc0, so febf matches and fec0 does not. p must cover all the bits asked for, since the
// loop ends with it.
bool MatchPrefix(const std::array<uint8_t, 16>& b, std::initializer_list<uint8_t> p, int bits) {
  int k = 0;
  for (uint8_t byte : p) {
    int take = bits - 8 * k;
    if (take <= 0) break;
    uint8_t mask = take >= 8 ? 0xff : uint8_t(0xff << (8 - take));
    if ((b[k] & mask) != (byte & mask)) return false;
    ++k;
  }
  return true;
}

}  // namespace

IpAddress IpAddress::V4(std::array<uint8_t, 4> bytes) {
  IpAddress a;
  a.family_ = Family::kV4;
  for (int i = 0; i < 4; ++i) a.bytes_[i] = bytes[i];
  return a;
}

IpAddress IpAddress::V6(std::array<uint8_t, 16> bytes, uint32_t scope_id) {
  IpAddress a;
  a.family_ = Family::kV6;
  a.bytes_ = bytes;
  a.scope_id_ = scope_id;
  return a;
}

Result<IpAddress> IpAddress::Parse(std::string_view text) {
  std::array<uint8_t, 4> v4;
  if (ParseV4(text, v4)) return V4(v4);
  uint32_t scope = 0;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    // The zone must be a number; interface names such as "eth0" are refused. Zone 0 equals having
    // no zone.
    const std::optional<uint32_t> zone = ParseUint<uint32_t>(text.substr(pct + 1));
    if (!zone) return Fail(ErrBadAddress);
    scope = *zone;
    text = text.substr(0, pct);
  }
  std::array<uint8_t, 16> v6;
  if (text.find(':') == std::string_view::npos || !ParseV6(text, v6)) return Fail(ErrBadAddress);
  return V6(v6, scope);
}

bool IpAddress::IsV4Mapped() const {
  if (!IsV6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i]) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IpAddress IpAddress::Unmap() const {
  if (!IsV4Mapped()) return *this;
  // The result carries no scope id, even if the mapped address had one.
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IpAddress::IsLoopback() const {
  if (IsV4()) return bytes_[0] == 127;
  if (!IsV6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i]) return false;
  }
  return bytes_[15] == 1;
}

bool IpAddress::IsUnspecified() const {
  // A default-constructed address is all zeros too, but it is no address, so it does not count as
  // unspecified.
  if (!valid()) return false;
  int n = IsV4() ? 4 : 16;
  for (int i = 0; i < n; ++i) {
    if (bytes_[i]) return false;
  }
  return true;
}

bool IpAddress::IsPrivate() const {
  if (IsV4()) {
    // Masking the low four bits accepts second bytes 16 to 31: 31 & 0xf0 is 16, while 32 & 0xf0 is
    // 32.
    return bytes_[0] == 10 || (bytes_[0] == 172 && (bytes_[1] & 0xf0) == 16) ||
           (bytes_[0] == 192 && bytes_[1] == 168);
  }
  return IsV6() && (bytes_[0] & 0xfe) == 0xfc;
}

bool IpAddress::IsLinkLocal() const {
  if (IsV4()) return bytes_[0] == 169 && bytes_[1] == 254;
  return IsV6() && MatchPrefix(bytes_, {0xfe, 0x80}, 10);
}

bool IpAddress::IsMulticast() const {
  if (IsV4()) return (bytes_[0] & 0xf0) == 224;
  return IsV6() && bytes_[0] == 0xff;
}

std::string IpAddress::String() const {
  char buf[64];
  if (IsV4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    return buf;
  }
  if (!IsV6()) return "invalid IP";
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = uint16_t(bytes_[2 * k] << 8 | bytes_[2 * k + 1]);
  // Longest run of two or more zero groups, the first one on a tie.
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && g[j] == 0) ++j;
    // In 2001:db8:0:0:1:0:0:1 the runs at 2 and 5 are equally long, and the strict comparison
    // keeps the one at 2. A lone zero group is written as 0.
    if (j - k > best_len && j - k >= 2) {
      best = k;
      best_len = j - k;
    }
    k = j;
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      // The loop's own ++k makes the last step: a run of two at index 2 sets k to 3, and the loop
      // goes on at 4.
      k += best_len - 1;
      continue;
    }
    // The "::" already separates the next group, so no further colon is added after it.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[k]);
    out += buf;
  }
  if (scope_id_) out += "%" + std::to_string(scope_id_);
  return out;
}

Result<IpPrefix> IpPrefix::Make(IpAddress address, int bits) {
  if (!address.valid()) return Fail(ErrBadAddress);
  int max = address.IsV4() ? 32 : 128;
  if (bits < 0 || bits > max) return Fail(ErrBadAddress);
  auto b = address.bytes();
  for (int i = 0; i < max / 8; ++i) {
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    // The keep <= 0 case is split off because keep can fall to -120, and shifting by more than the
    // width of int is undefined.
    b[i] = keep <= 0 ? 0 : uint8_t(b[i] & uint8_t(0xff << (8 - keep)));
  }
  IpPrefix p;
  p.address = address.IsV4() ? IpAddress::V4({b[0], b[1], b[2], b[3]}) : IpAddress::V6(b);
  p.bits = bits;
  return p;
}

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return Fail(ErrBadAddress);
  auto addr = IpAddress::Parse(text.substr(0, slash));
  // Make would silently drop a scope id, so a prefix written with one is refused here.
  if (!addr || addr->scope_id()) return Fail(ErrBadAddress);
  std::string_view len = text.substr(slash + 1);
  // At most three digits and no leading zero.
  if (len.size() > 3 || (len.size() > 1 && len[0] == '0')) return Fail(ErrBadAddress);
  const std::optional<int> bits = ParseUint<int>(len);
  if (!bits) return Fail(ErrBadAddress);
  return Make(*addr, *bits);
}

// Masks a to this prefix's length and compares bytes, which relies on address being masked
// already. A v4-mapped IPv6 address is not unmapped, so it never matches an IPv4 prefix; call
// Unmap first where that matters.
bool IpPrefix::Contains(const IpAddress& a) const {
  if (a.family() != address.family()) return false;
  auto m = Make(a, bits);
  return m && m->address.bytes() == address.bytes();
}

std::string IpPrefix::String() const { return address.String() + "/" + std::to_string(bits); }

Result<HostPort> HostPort::Parse(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Fail(ErrBadAddress);
    }
    host = text.substr(1, close - 1);
    auto ip = IpAddress::Parse(host);
    if (!ip || !ip->IsV6()) return Fail(ErrBadAddress);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Fail(ErrBadAddress);
    host = text.substr(0, colon);
    // An unbracketed IPv6 address is refused, because its last group could not be told from a
    // port.
    if (host.find(':') != std::string_view::npos) return Fail(ErrBadAddress);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.size() > 5) return Fail(ErrBadAddress);
  const std::optional<uint16_t> v = ParseUint<uint16_t>(port);
  if (!v || *v == 0) return Fail(ErrBadAddress);
  return HostPort{std::string(host), *v};
}

std::string HostPort::String() const {
  // Parse lets a colon into host only from the bracketed form, so a colon here means IPv6.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace quilo::base
