#include "proxyengine/wireguard/uapi.h"

#include <string>

#include "base/decimal.h"

namespace quilo::wireguard {

namespace {

// Returns -1 for a character that is not a hexadecimal digit, so callers must test the sign before
// combining digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A refusal that names the line and key; the value never appears, since it may be a key.
base::Error refuse(size_t line, std::string_view key, std::string_view why) {
  std::string text = "line " + std::to_string(line);
  // Only a key that looks like one is named: a stray secret in the key's place stays out.
  const bool printable =
      !key.empty() && key.size() <= 40 &&
      key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
  // For example, "listen-port" is left out because of its hyphen, and 64 hexadecimal digits are
  // left out because they exceed 40 characters.
  if (printable) text += " (" + std::string(key) + ")";
  text += ": " + std::string(why);
  // The text becomes part of the format, so it must hold no percent sign. The character check
  // keeps one out of the key, and the reasons passed in are literals. Wrapping lets base::Is find
  // ErrUapiRejected.
  return base::Wrap(ErrUapiRejected, "%w: " + text);
}

// The range comes from T: 65536 is refused for uint16_t and read for uint32_t. Signs, spaces and a
// trailing carriage return are refused too.
template <typename T>
std::optional<T> number(std::string_view value) {
  return base::ParseUint<T>(value);
}

std::optional<base::Secret> secretKey(std::string_view value) {
  std::array<uint8_t, 32> raw{};
  // On failure raw is still all zero, since DecodeHexKey writes only on success, so there is
  // nothing to wipe on this path.
  if (!DecodeHexKey(value, raw)) return std::nullopt;
  base::Secret out(std::string(reinterpret_cast<const char*>(raw.data()), raw.size()));
  base::Wipe(raw.data(), raw.size());
  return out;
}

std::optional<socket::Address> endpoint(std::string_view value) {
  auto hp = base::HostPort::Parse(value);
  if (!hp) return std::nullopt;
  // A bracketed host must be IPv6 and a bare one must not be: "[1.2.3.4]:5" is refused.
  const bool bracketed = !value.empty() && value.front() == '[';
  auto ip = base::IpAddress::Parse(hp->host);
  if (!ip || ip->IsV6() != bracketed) return std::nullopt;
  return socket::Address{ip->Unmap(), hp->port};
}

// Parsing state: the change being built and the peer that peer keys belong to.
class Parser {
 public:
  base::Error Line(size_t n, std::string_view key, std::string_view value);
  // Moves the change out, so call it once, after the last line.
  ConfigChange Take() { return std::move(change_); }

 private:
  // Success with known false means the key is not a device key and the caller should try
  // elsewhere. The same holds for peer.
  base::Error device(size_t n, std::string_view key, std::string_view value, bool& known);
  base::Error peer(size_t n, std::string_view key, std::string_view value, bool& known);
  // The last entry of peers is the peer that peer keys apply to, and a non-empty list also marks
  // the end of the device keys.
  ConfigChange change_;
};

base::Error Parser::Line(size_t n, std::string_view key, std::string_view value) {
  if (key == "public_key") {
    PeerChange p;
    if (!DecodeHexKey(value, p.public_key)) return refuse(n, key, "not 64 hexadecimal digits");
    // A repeated key adds another entry instead of reopening the earlier one, which keeps the
    // order of the text.
    change_.peers.push_back(std::move(p));
    return {};
  }
  bool known = false;
  if (base::Error err = device(n, key, value, known); err || known) return err;
  if (base::Error err = peer(n, key, value, known); err || known) return err;
  return refuse(n, key, "unknown key");
}

base::Error Parser::device(size_t n, std::string_view key, std::string_view value, bool& known) {
  // Set first so that each return below, refusals included, counts as recognised; only the
  // fall-through at the end takes it back.
  known = true;
  // Device keys follow peers in no text we write; after a public_key they are refused so that a
  // misplaced line cannot silently change the whole device.
  const bool after_peer = !change_.peers.empty();
  // A repeated key overwrites the earlier value. A failed parse empties out, which does no harm
  // because the refusal discards the whole change.
  auto u16 = [&](std::optional<uint16_t>& out) -> base::Error {
    if (after_peer) return refuse(n, key, "device key after a peer");
    out = number<uint16_t>(value);
    return out ? base::Error() : refuse(n, key, "not a number from 0 to 65535");
  };
  auto u32 = [&](std::optional<uint32_t>& out) -> base::Error {
    if (after_peer) return refuse(n, key, "device key after a peer");
    out = number<uint32_t>(value);
    return out ? base::Error() : refuse(n, key, "not a number from 0 to 4294967295");
  };
  ObfuscationChange& o = change_.obfuscation;
  if (key == "private_key") {
    if (after_peer) return refuse(n, key, "device key after a peer");
    change_.private_key = secretKey(value);
    return change_.private_key ? base::Error() : refuse(n, key, "not 64 hexadecimal digits");
  }
  if (key == "listen_port") return u16(change_.listen_port);
  if (key == "fwmark") return u32(change_.fwmark);
  if (key == "jc") return u16(o.jc);
  if (key == "jmin") return u16(o.jmin);
  if (key == "jmax") return u16(o.jmax);
  if (key == "s1") return u16(o.s1);
  if (key == "s2") return u16(o.s2);
  if (key == "h1") return u32(o.h1);
  if (key == "h2") return u32(o.h2);
  if (key == "h3") return u32(o.h3);
  if (key == "h4") return u32(o.h4);
  if (key == "replace_peers") {
    if (after_peer) return refuse(n, key, "device key after a peer");
    if (value != "true") return refuse(n, key, "only \"true\" is accepted");
    change_.replace_peers = true;
    return {};
  }
  known = false;
  return {};
}

base::Error Parser::peer(size_t n, std::string_view key, std::string_view value, bool& known) {
  known = true;
  // Membership is settled first, so that a peer key without a peer gets its own refusal instead of
  // "unknown key". A new key needs both an entry here and a branch below: whatever reaches the end
  // is taken for protocol_version.
  static constexpr std::string_view kPeerKeys[] = {"preshared_key",
                                                   "endpoint",
                                                   "persistent_keepalive_interval",
                                                   "replace_allowed_ips",
                                                   "allowed_ip",
                                                   "protocol_version",
                                                   "remove"};
  bool is_peer_key = false;
  for (std::string_view k : kPeerKeys) is_peer_key |= (k == key);
  if (!is_peer_key) {
    known = false;
    return {};
  }
  if (change_.peers.empty()) return refuse(n, key, "peer key before any public_key");
  PeerChange& p = change_.peers.back();
  if (key == "preshared_key") {
    p.preshared_key = secretKey(value);
    return p.preshared_key ? base::Error() : refuse(n, key, "not 64 hexadecimal digits");
  }
  if (key == "endpoint") {
    p.endpoint = endpoint(value);
    return p.endpoint ? base::Error() : refuse(n, key, "not an IP address and port");
  }
  if (key == "persistent_keepalive_interval") {
    p.persistent_keepalive_interval = number<uint16_t>(value);
    return p.persistent_keepalive_interval ? base::Error()
                                           : refuse(n, key, "not a number from 0 to 65535");
  }
  if (key == "replace_allowed_ips" || key == "remove") {
    if (value != "true") return refuse(n, key, "only \"true\" is accepted");
    (key == "remove" ? p.remove : p.replace_allowed_ips) = true;
    return {};
  }
  if (key == "allowed_ip") {
    auto prefix = base::IpPrefix::Parse(value);
    if (!prefix) return refuse(n, key, "not an address prefix");
    // Repeated lines add up, unlike the single-valued keys, where the last one wins.
    p.allowed_ips.push_back(*prefix);
    return {};
  }
  // protocol_version
  if (value != "1") return refuse(n, key, "only version 1 is known");
  return {};
}

}  // namespace

bool DecodeHexKey(std::string_view hex, std::span<uint8_t, 32> out) {
  if (hex.size() != 64) return false;
  // Decoding goes through a buffer so that a bad digit late in the text leaves out untouched.
  std::array<uint8_t, 32> raw{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = hexDigit(hex[2 * i]);
    int lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      base::Wipe(raw.data(), raw.size());
      return false;
    }
    // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
    raw[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::copy(raw.begin(), raw.end(), out.begin());
  base::Wipe(raw.data(), raw.size());
  return true;
}

base::Result<ObfuscationParams> MergeObfuscation(const ObfuscationParams& current,
                                                 const ObfuscationChange& change) {
  constexpr size_t kMaxUdpPayload = 65507;
  constexpr uint16_t kMaxJunkCount = 128;
  ObfuscationParams p = current;
  // The limits below are checked on the merged set, since a change to jmin alone can clash with
  // the current jmax. An explicit 0 counts as set and replaces the current value.
  p.jc = change.jc.value_or(p.jc);
  p.jmin = change.jmin.value_or(p.jmin);
  p.jmax = change.jmax.value_or(p.jmax);
  p.s1 = change.s1.value_or(p.s1);
  p.s2 = change.s2.value_or(p.s2);
  p.h1 = change.h1.value_or(p.h1);
  p.h2 = change.h2.value_or(p.h2);
  p.h3 = change.h3.value_or(p.h3);
  p.h4 = change.h4.value_or(p.h4);
  auto refuse = [](std::string_view why) {
    return base::Fail(base::Wrap(ErrUapiRejected, "%w: " + std::string(why)));
  };
  if (p.jc > kMaxJunkCount) return refuse("jc is above 128");
  // With jc at 0 the order of the two sizes is not checked, but the limit on jmax below still
  // applies.
  if (p.jc > 0 && p.jmin > p.jmax) return refuse("jmin is above jmax");
  if (p.jmax > kMaxUdpPayload) return refuse("jmax is above 65507");
  // The prefix and the message share one datagram: 65507 - 148 = 65359 for an initiation, and
  // 65507 - 92 = 65415 for a response.
  if (p.s1 + kInitiationSize > kMaxUdpPayload) return refuse("s1 is above 65359");
  if (p.s2 + kResponseSize > kMaxUdpPayload) return refuse("s2 is above 65415");
  const uint32_t h[] = {p.h1, p.h2, p.h3, p.h4};
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = i + 1; j < 4; ++j) {
      if (h[i] == h[j]) return refuse("h1 to h4 are not all different");
    }
  }
  return p;
}

base::Result<ConfigChange> ParseUapi(std::string_view text) {
  Parser parser;
  size_t n = 0;
  while (!text.empty()) {
    ++n;
    const size_t end = text.find('\n');
    // Without this a cut-off text could pass with a wrong value, such as listen_port=5182 for
    // 51820. An empty text never gets here and gives an empty change.
    if (end == std::string_view::npos) return base::Fail(refuse(n, "", "no line feed at the end"));
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.empty()) {
      if (!text.empty()) return base::Fail(refuse(n + 1, "", "text after the empty line"));
      break;
    }
    // Splits at the first equals sign, so a value may contain more of them. An empty value passes
    // here and is left to the check for its key.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return base::Fail(refuse(n, "", "not a key=value line"));
    }
    if (base::Error err = parser.Line(n, line.substr(0, eq), line.substr(eq + 1))) {
      return base::Fail(err);
    }
  }
  return parser.Take();
}

}  // namespace quilo::wireguard
