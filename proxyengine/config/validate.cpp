// Validation: whether parsed options can work, judged before anything is built.
#include <algorithm>
#include <array>
#include <set>

#include "base/encoding.h"
#include "base/uuid.h"
#include "proxyengine/config/engine.h"

namespace quilo::config {
namespace {

// Checks a parsed option tree and returns the first problem found as an error, or an empty error
// when everything passes. Validate runs the section checks in order: log level, inbounds,
// outbounds, route, DNS, then the control listener. Outbounds go first among those that name each
// other, because their tags are then known to be present and unique when route rules and DNS
// servers refer to them. Each section builds a position such as outbounds[2] and passes it down to
// shared helpers for TLS, transports, hosts and headers, and std::visit picks the checks for an
// outbound's own type. Sets and maps here hold views and pointers into the options, so the options
// must stay unchanged during the run.
base::Error invalid(std::string_view where, std::string_view what) {
  // Position and rule are joined into one text, such as "outbounds[2].tls: reality needs a
  // server_name". The messages are fixed wording and do not repeat the configured value, so a
  // password or key does not end up in an error.
  return base::Wrap(ErrInvalid, "%w: " + std::string(where) + ": " + std::string(what));
}

// The comparison is exact and case-sensitive. An option that may be left out needs "" in its
// table, or a separate empty test at the call.
template <size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool hasControlOrSpace(std::string_view s) {
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, compare as large
  // numbers. As a signed char they would be negative and count as control characters.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A host to dial or name in TLS: an IP literal or a name without characters that would change
// its meaning when it reaches a resolver or a request.
bool validHost(std::string_view host) {
  // 253 is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253 || hasControlOrSpace(host)) return false;
  // Literals are accepted before the character check because the colons of an IPv6 address would
  // fail it. A host with a port, such as example.com:443, is no literal and is refused below for
  // its colon.
  if (base::IpAddress::Parse(host)) return true;
  return host.find_first_of("/\\?#@[]<>\"':%,;") == std::string_view::npos;
}

// RFC 9110 token, for header names.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    // These are the punctuation characters a token may hold. Space, colon and bytes above 0x7f are
    // missing from both tests, so they make the name invalid.
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    return false;
  }
  return true;
}

// A header value that cannot end the header or the request early.
bool isFieldValue(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the search set; built from the bare literal, the
  // view would stop before it. An empty value passes.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Returns at the first bad pair in the map's key order. The name is tested before its value, and
// an empty map passes.
base::Error checkHeaders(std::string_view where, const std::map<std::string, std::string>& h) {
  for (const auto& [name, value] : h) {
    if (!isToken(name)) return invalid(where, "header name is not a token");
    if (!isFieldValue(value)) return invalid(where, "header value holds a line break or NUL");
  }
  return {};
}

// The leading "" accepts a level that was not set.
constexpr std::array<std::string_view, 8> kLogLevels = {"",     "trace", "debug", "info",
                                                        "warn", "error", "fatal", "panic"};
constexpr std::array<std::string_view, 5> kStrategies = {"", "prefer_ipv4", "prefer_ipv6",
                                                         "ipv4_only", "ipv6_only"};
// clang-format off
constexpr std::array<std::string_view, 15> kFingerprints = {
    "chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq",
    "chrome_pq_psk", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random",
    "randomized"};
// clang-format on
constexpr std::array<std::string_view, 6> kVMessSecurity = {
    "auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305", "aes-128-ctr"};
// No "" here either: a transport block that is present must name its type.
constexpr std::array<std::string_view, 4> kTransports = {"ws", "httpupgrade", "grpc", "http"};

// Shadowsocks ciphers: key length for the 2022 ones (base64 keys), 0 for the password-based.
struct Cipher {
  std::string_view name;
  size_t key_size;
};
// The key size decides how the password is checked: for an entry with 0 it only has to be
// non-empty, while 16 or 32 demands base64 keys that decode to exactly that many bytes. "none"
// needs no password at all.
constexpr std::array<Cipher, 9> kCiphers = {{
    {"none", 0},
    {"aes-128-gcm", 0},
    {"aes-192-gcm", 0},
    {"aes-256-gcm", 0},
    {"chacha20-ietf-poly1305", 0},
    {"xchacha20-ietf-poly1305", 0},
    {"2022-blake3-aes-128-gcm", 16},
    {"2022-blake3-aes-256-gcm", 32},
    {"2022-blake3-chacha20-poly1305", 32},
}};

base::Error checkTLS(std::string_view where, const TLSOptions& tls) {
  // With TLS off the remaining fields are not looked at. Reality is the exception, since enabling
  // it without TLS is a contradiction rather than a leftover setting.
  if (!tls.enabled) {
    if (tls.reality && tls.reality->enabled) return invalid(where, "reality needs TLS enabled");
    return {};
  }
  if (!tls.server_name.empty() && !validHost(tls.server_name)) {
    return invalid(where, "server_name is not a host name");
  }
  for (const auto& alpn : tls.alpn) {
    // ALPN sends each protocol name behind a one-byte length, and the name may not be empty, hence
    // 1 to 255 bytes.
    if (alpn.empty() || alpn.size() > 255) return invalid(where, "alpn entry is empty or too long");
  }
  // A utls block that is present but disabled counts as absent, both for the fingerprint test and
  // for the reality requirement below.
  bool utls = tls.utls && tls.utls->enabled;
  if (utls && !tls.utls->fingerprint.empty() && !oneOf(tls.utls->fingerprint, kFingerprints)) {
    return invalid(where, "utls fingerprint is not known");
  }
  if (tls.reality && tls.reality->enabled) {
    const RealityOptions& r = *tls.reality;
    // 32 bytes take 43 characters in unpadded base64. The length is tested after decoding, so text
    // of the right alphabet but the wrong size is refused too.
    auto key = base::Base64Decode(r.public_key, base::Base64Alphabet::kUrl,
                                  base::Base64Padding::kUnpadded);
    if (!key || key->size() != 32) {
      return invalid(where, "reality public_key is not a 32-byte unpadded URL-safe base64 key");
    }
    // Two hex digits make a byte, so 16 characters are the 8-byte limit. An empty short_id is
    // allowed and skips the decoding.
    if (r.short_id.size() > 16 || (!r.short_id.empty() && !base::HexDecode(r.short_id))) {
      return invalid(where, "reality short_id is not hex of at most 8 bytes");
    }
    if (!utls) return invalid(where, "reality needs utls enabled");
    if (tls.server_name.empty()) return invalid(where, "reality needs a server_name");
  }
  return {};
}

base::Error checkTransport(std::string_view where, const TransportOptions& t) {
  // Runs first because the rules below choose by type and rely on it being one of the four known
  // names.
  if (!oneOf(t.type, kTransports)) return invalid(where, "transport type is not known");
  if (hasControlOrSpace(t.path)) return invalid(where, "path holds a control character or space");
  // ws is settled entirely in this branch, as it is the one type that may carry headers. The code
  // after it can therefore refuse headers for whatever type is left.
  if (t.type == "ws") {
    if (!t.host.empty() || !t.service_name.empty()) {
      return invalid(where, "ws takes only path and headers");
    }
    return checkHeaders(where, t.headers);
  }
  if (!t.headers.empty()) return invalid(where, "headers belong to ws only");
  for (const auto& h : t.host) {
    if (!validHost(h)) return invalid(where, "host is not a host name");
  }
  // Several hosts remain possible for http, the only type with no limit on the list.
  if (t.type == "httpupgrade" && t.host.size() > 1) {
    return invalid(where, "httpupgrade takes one host");
  }
  if (t.type == "grpc" && (!t.path.empty() || !t.host.empty())) {
    return invalid(where, "grpc takes only service_name");
  }
  if (t.type != "grpc" && !t.service_name.empty()) {
    return invalid(where, "service_name belongs to grpc only");
  }
  // The service name becomes the request path's first element, a header of every request.
  if (!isFieldValue(t.service_name)) {
    return invalid(where, "service_name holds a line break or NUL");
  }
  return {};
}

base::Error checkServer(std::string_view where, const ServerOptions& s) {
  if (!validHost(s.server)) return invalid(where, "server is missing or not a host");
  // A port that was not set and an explicit 0 look the same here, so both are refused with one
  // message.
  if (s.server_port == 0) return invalid(where, "server_port is missing or 0");
  return {};
}

// A block with enabled set to false is treated like a missing one. Once this returns without
// error, the caller may dereference tls.
base::Error requireTLS(std::string_view where, const std::optional<TLSOptions>& tls) {
  if (!tls || !tls->enabled) return invalid(where, "this type needs tls enabled");
  return checkTLS(std::string(where) + ".tls", *tls);
}

// An absent block passes. A disabled one still goes through checkTLS, which catches reality left
// on without TLS.
base::Error optionalTLS(std::string_view where, const std::optional<TLSOptions>& tls) {
  return tls ? checkTLS(std::string(where) + ".tls", *tls) : base::Error();
}

base::Error optionalTransport(std::string_view where,
                              const std::optional<TransportOptions>& transport) {
  return transport ? checkTransport(std::string(where) + ".transport", *transport) : base::Error();
}

bool validUUID(std::string_view text) { return base::ParseUuid(text).has_value(); }

// Per-type checks of one outbound's own fields.
struct OutboundChecker {
  std::string where;

  base::Error operator()(const DirectOutboundOptions&) const { return {}; }

  base::Error operator()(const SocksOutboundOptions& o) const {
    if (!o.version.empty() && o.version != "5") return invalid(where, "socks version must be 5");
    return {};
  }
  base::Error operator()(const HTTPOutboundOptions& o) const { return optionalTLS(where, o.tls); }

  base::Error operator()(const ShadowsocksOutboundOptions& o) const {
    // Looks the method up in the table instead of using oneOf because the entry's key size is
    // needed further down.
    auto cipher = std::find_if(kCiphers.begin(), kCiphers.end(),
                               [&](const Cipher& c) { return c.name == o.method; });
    if (cipher == kCiphers.end()) return invalid(where, "shadowsocks method is not supported");
    if (o.network != "" && o.network != "tcp" && o.network != "udp") {
      return invalid(where, "network must be tcp or udp");
    }
    // Leaves before the password test, so "none" is valid without a password. The network field
    // has already been checked by then.
    if (cipher->name == "none") return {};
    if (o.password.empty()) return invalid(where, "password is missing");
    if (cipher->key_size == 0) return {};
    // 2022 ciphers: one base64 key per hop ("server:user"), each exactly the cipher's key size.
    std::string_view rest = o.password;
    // Walks the keys from left to right. For "A:B" with a 16-byte cipher, A and then B must each
    // decode to 16 bytes. A trailing colon leaves an empty last part, which cannot have the right
    // size and is refused.
    while (true) {
      size_t colon = rest.find(':');
      // When no colon is left, colon is npos and substr returns the whole remainder, so the last
      // or only key needs no special case.
      auto key = base::Base64Decode(rest.substr(0, colon));
      if (!key || key->size() != cipher->key_size) {
        return invalid(where, "password is not base64 keys of the cipher's length");
      }
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
    return {};
  }

  base::Error operator()(const VLESSOutboundOptions& o) const {
    if (!validUUID(o.uuid)) return invalid(where, "uuid is not a UUID");
    // A flow demands TLS and rules out a transport block of whatever type. Without a flow both
    // blocks stay optional and are checked only on their own terms.
    if (!o.flow.empty()) {
      if (o.flow != "xtls-rprx-vision") return invalid(where, "flow is not supported");
      if (!o.tls || !o.tls->enabled) return invalid(where, "flow needs tls enabled");
      if (o.transport) return invalid(where, "flow needs plain TCP (no transport)");
    }
    if (base::Error err = optionalTLS(where, o.tls)) return err;
    return optionalTransport(where, o.transport);
  }

  base::Error operator()(const VMessOutboundOptions& o) const {
    if (!validUUID(o.uuid)) return invalid(where, "uuid is not a UUID");
    // The range is that of an unsigned 16-bit number, and 0 is valid.
    if (o.alter_id < 0 || o.alter_id > 65535) return invalid(where, "alter_id is out of range");
    if (!oneOf(o.security, kVMessSecurity)) return invalid(where, "security is not supported");
    if (base::Error err = optionalTLS(where, o.tls)) return err;
    return optionalTransport(where, o.transport);
  }

  base::Error operator()(const TrojanOutboundOptions& o) const {
    if (o.password.empty()) return invalid(where, "password is missing");
    if (base::Error err = optionalTLS(where, o.tls)) return err;
    return optionalTransport(where, o.transport);
  }

  base::Error operator()(const Hysteria2OutboundOptions& o) const {
    if (o.obfs) {
      if (o.obfs->type != "salamander") return invalid(where, "obfs type is not supported");
      if (o.obfs->password.empty()) return invalid(where, "obfs password is missing");
    }
    return requireTLS(where, o.tls);
  }

  base::Error operator()(const TUICOutboundOptions& o) const {
    if (!validUUID(o.uuid)) return invalid(where, "uuid is not a UUID");
    // Both tables include "", so either setting may be left out.
    constexpr std::array<std::string_view, 4> kCongestion = {"", "cubic", "new_reno", "bbr"};
    constexpr std::array<std::string_view, 3> kRelay = {"", "native", "quic"};
    if (!oneOf(o.congestion_control, kCongestion)) {
      return invalid(where, "congestion_control is not supported");
    }
    if (!oneOf(o.udp_relay_mode, kRelay)) return invalid(where, "udp_relay_mode is not supported");
    return requireTLS(where, o.tls);
  }

  base::Error operator()(const NaiveOutboundOptions& o) const {
    if (o.insecure_concurrency < 0) return invalid(where, "insecure_concurrency is negative");
    if (base::Error err = checkHeaders(where, o.extra_headers)) return err;
    return requireTLS(where, o.tls);
  }

  base::Error operator()(const SnellOutboundOptions& o) const {
    if (o.version < 1 || o.version > 6) return invalid(where, "snell version is out of range");
    if (o.psk.empty()) return invalid(where, "psk is missing");
    if (o.obfs_mode != "" && o.obfs_mode != "http" && o.obfs_mode != "tls") {
      return invalid(where, "obfs_mode is not supported");
    }
    if (!o.obfs_host.empty() && !validHost(o.obfs_host)) {
      return invalid(where, "obfs_host is not a host name");
    }
    // The combined form is compared as plain text, so both orders are listed; a variant with a
    // space after the comma does not match.
    constexpr std::array<std::string_view, 5> kNetworks = {"", "tcp", "udp", "tcp,udp", "udp,tcp"};
    if (!oneOf(o.network, kNetworks)) return invalid(where, "network must be tcp and/or udp");
    return optionalTLS(where, o.tls);
  }

  base::Error operator()(const ShadowTLSOutboundOptions& o) const {
    if (o.version < 1 || o.version > 3) return invalid(where, "shadowtls version must be 1 to 3");
    // Version 1 works without a password, so only versions 2 and 3 require one.
    if (o.version >= 2 && o.password.empty()) return invalid(where, "password is missing");
    // Has to come before the server_name test, which dereferences o.tls. checkTLS lets an empty
    // server_name through when reality is off, so it is demanded separately here.
    if (base::Error err = requireTLS(where, o.tls)) return err;
    if (o.tls->server_name.empty()) return invalid(where, "shadowtls needs a tls server_name");
    return {};
  }

  base::Error operator()(const AnyTLSOutboundOptions& o) const {
    if (o.password.empty()) return invalid(where, "password is missing");
    return requireTLS(where, o.tls);
  }
};

// Positions count from zero, so the first entry reads "inbounds[0]".
std::string indexed(std::string_view name, size_t i) {
  return std::string(name) + "[" + std::to_string(i) + "]";
}

base::Error checkInbounds(const Options& options) {
  std::set<std::string_view> tags;
  for (size_t i = 0; i < options.inbounds.size(); ++i) {
    const Inbound& in = options.inbounds[i];
    std::string where = indexed("inbounds", i);
    // Inbound tags are optional: several inbounds may go untagged, and only tags that are set must
    // differ.
    if (!in.tag.empty() && !tags.insert(in.tag).second) return invalid(where, "duplicate tag");
    const TunInboundOptions* tun = in.Tun();
    // For inbounds of other types the tag is all that is checked.
    if (tun == nullptr) continue;
    const std::string& name = tun->interface_name;
    // Linux limits interface names to 15 characters plus the ending NUL, and a name also serves as
    // a directory name, which rules out "/", "." and "..". An empty name is accepted.
    if (!name.empty() && (name.size() > 15 || name == "." || name == ".." ||
                          hasControlOrSpace(name) || name.find_first_of("/:") != name.npos)) {
      return invalid(where, "interface_name is not a valid interface name");
    }
    if (tun->address.empty()) return invalid(where, "address is missing");
    bool v6 = false;
    for (const InterfaceAddress& a : tun->address) v6 = v6 || a.address.IsV6();
    // A single IPv6 address raises the minimum to 1280, the smallest MTU IPv6 permits on a link.
    // An mtu of 1000 therefore passes with IPv4 addresses alone and fails as soon as one IPv6
    // address is added. 0 means unset and skips the range test.
    int64_t min_mtu = v6 ? 1280 : 576;
    if (tun->mtu != 0 && (tun->mtu < min_mtu || tun->mtu > 65535)) {
      return invalid(where, "mtu is out of range");
    }
    if (!TunStackOf(tun->stack)) {
      return invalid(where, "stack is not available in this engine (use \"system\")");
    }
  }
  return {};
}

base::Error checkOutbounds(const Options& options) {
  if (options.outbounds.empty()) return invalid("outbounds", "no outbound");
  // Maps each tag to its outbound for the detour walk below. Unlike inbounds, outbounds must have
  // a tag, since routes, detours and DNS servers refer to them by it.
  std::map<std::string_view, const Outbound*> by_tag;
  for (size_t i = 0; i < options.outbounds.size(); ++i) {
    const Outbound& out = options.outbounds[i];
    std::string where = indexed("outbounds", i);
    if (out.tag.empty()) return invalid(where, "tag is missing");
    if (!by_tag.emplace(out.tag, &out).second) return invalid(where, "duplicate tag");
    // Null for types whose options do not derive from ServerOptions; these have no server address
    // to check.
    if (const ServerOptions* s = out.Server()) {
      if (base::Error err = checkServer(where, *s)) return err;
    }
    if (base::Error err = std::visit(OutboundChecker{where}, out.options)) return err;
  }
  // Detours name other outbounds and never lead back to where they started.
  for (size_t i = 0; i < options.outbounds.size(); ++i) {
    std::string where = indexed("outbounds", i);
    const Outbound* at = &options.outbounds[i];
    // Starts with the outbound itself, so a detour to its own tag fails at once. With A to B to A,
    // B is added and the second A is refused. A walk from C into that loop fails as well, and the
    // error then gives C's position, where the walk began. Because the set grows with each hop,
    // the walk must end.
    std::set<const Outbound*> seen{at};
    // The chain ends at an outbound without a server or with an empty detour.
    while (const ServerOptions* s = at->Server()) {
      if (s->detour.empty()) break;
      auto next = by_tag.find(s->detour);
      if (next == by_tag.end()) return invalid(where, "detour names no outbound");
      if (!seen.insert(next->second).second) return invalid(where, "detour leads back to itself");
      at = next->second;
    }
  }
  return {};
}

base::Error checkDNS(const Options& options, const std::set<std::string_view>& outbound_tags) {
  std::set<std::string_view> tags;
  for (size_t i = 0; i < options.dns.servers.size(); ++i) {
    const DNSServerOptions& d = options.dns.servers[i];
    std::string where = indexed("dns.servers", i);
    if (d.tag.empty()) return invalid(where, "tag is missing");
    // The tag is recorded before the type is considered, so servers of other types can also be
    // named by dns.final and the default resolver.
    if (!tags.insert(d.tag).second) return invalid(where, "duplicate tag");
    // The address, path and detour rules below apply to HTTPS servers only.
    if (json::EnumValue<DNSServerType>(d.type) != DNSServerType::kHTTPS) continue;
    if (!validHost(d.server)) return invalid(where, "server is missing or not a host");
    // An empty path is allowed; a path that is set must be absolute and free of spaces and control
    // characters.
    if (!d.path.empty() && (d.path[0] != '/' || hasControlOrSpace(d.path))) {
      return invalid(where, "path must begin with '/'");
    }
    if (!d.detour.empty() && !outbound_tags.contains(d.detour)) {
      return invalid(where, "detour names no outbound");
    }
  }
  // References to servers are resolved after the loop, when the tag set is complete, so the order
  // of the list does not matter.
  if (!options.dns.final.empty() && !tags.contains(options.dns.final)) {
    return invalid("dns.final", "names no DNS server");
  }
  if (!oneOf(options.dns.strategy, kStrategies)) {
    return invalid("dns.strategy", "is not a known strategy");
  }
  // A route setting, but checked here because it names a DNS server and the set of server tags
  // exists only in this function.
  const std::string& resolver = options.route.default_domain_resolver;
  if (!resolver.empty() && !tags.contains(resolver)) {
    return invalid("route.default_domain_resolver", "names no DNS server");
  }
  return {};
}

base::Error checkRoute(const Options& options, const std::set<std::string_view>& outbound_tags) {
  for (size_t i = 0; i < options.route.rules.size(); ++i) {
    const RouteRule& r = options.route.rules[i];
    std::string where = indexed("route.rules", i);
    const std::optional<RuleAction> action = RuleActionOf(r.action);
    if (!action) return invalid(where, "action is not supported");
    // An outbound is given exactly when the action is to route: a route rule without one is
    // refused, and so is another action that carries one.
    if (*action == RuleAction::kRoute) {
      if (r.outbound.empty()) return invalid(where, "a route rule needs an outbound");
      if (!outbound_tags.contains(r.outbound)) return invalid(where, "outbound names no outbound");
    } else if (!r.outbound.empty()) {
      return invalid(where, "only a route rule names an outbound");
    }
    for (const auto& p : r.protocol) {
      if (p.empty()) return invalid(where, "protocol entry is empty");
    }
    for (const auto& d : r.domain) {
      if (!validHost(d)) return invalid(where, "domain entry is not a host name");
    }
  }
  // An empty final passes; one that is set must name an existing outbound.
  if (!options.route.final.empty() && !outbound_tags.contains(options.route.final)) {
    return invalid("route.final", "names no outbound");
  }
  return {};
}

}  // namespace

// The test on the base class is made at compile time for each alternative, so a new type deriving
// from ServerOptions is covered without a change here. The pointer leads into this outbound's own
// options and is valid only as long as they are neither replaced nor destroyed.
const ServerOptions* Outbound::Server() const {
  return std::visit(
      [](const auto& o) -> const ServerOptions* {
        if constexpr (std::is_base_of_v<ServerOptions, std::decay_t<decltype(o)>>) {
          return &o;
        } else {
          return nullptr;
        }
      },
      options);
}

// Returns null for a type without a tls field, for an absent block and for a disabled one, so a
// non-null result means TLS is on. The requires test keeps the access from being compiled for
// types that lack the field.
const TLSOptions* Outbound::TLS() const {
  return std::visit(
      [](const auto& o) -> const TLSOptions* {
        if constexpr (requires { o.tls; }) {
          return o.tls && o.tls->enabled ? &*o.tls : nullptr;
        } else {
          return nullptr;
        }
      },
      options);
}

base::Error Validate(const Options& options) {
  if (!oneOf(options.log.level, kLogLevels)) return invalid("log.level", "is not a known level");
  if (base::Error err = checkInbounds(options)) return err;
  if (base::Error err = checkOutbounds(options)) return err;
  std::set<std::string_view> outbound_tags;
  // Built only after checkOutbounds has passed, so the set holds no empty tag and has one entry
  // per outbound.
  for (const Outbound& o : options.outbounds) outbound_tags.insert(o.tag);
  if (base::Error err = checkRoute(options, outbound_tags)) return err;
  if (base::Error err = checkDNS(options, outbound_tags)) return err;
  // The clash_api block may be present as long as external_controller is empty; setting an address
  // is an error instead of being silently ignored.
  if (options.experimental.clash_api &&
      !options.experimental.clash_api->external_controller.empty()) {
    return invalid("experimental.clash_api.external_controller",
                   "a control listener is not available in this engine");
  }
  return {};
}

}  // namespace quilo::config
