// Routines shared by the scheme parsers: query readings, host and port, lists, truth values, the
// unsupported-error shapes, and the parser signatures the scheme table dispatches to.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "service/link/uri.h"
#include "service/server/server.h"

namespace quilo::link {

// A query read into key/value pairs in the order they appear. Keys compare exactly.
class QueryValues {
 public:
  void Add(std::string key, std::string value) {
    pairs_.emplace_back(std::move(key), std::move(value));
  }
  // The first value under key, or "" when the key is missing.
  std::string_view Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Every value under key, in order.
  std::vector<std::string_view> All(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Split on '&', skip empty pieces, split each at its first '=', percent-decode both sides with '+'
// kept. A key with a bad escape drops its piece; a value with a bad escape is kept as written.
QueryValues rawQueryValues(std::string_view raw_query);

// The form reading: '+' is a space, escapes decoded; a pair holding ';' or a bad escape in key or
// value is dropped.
QueryValues formQueryValues(std::string_view raw_query);

// The value of the first key whose value is non-empty, or "".
std::string_view firstNonEmpty(const QueryValues& values,
                               std::initializer_list<std::string_view> keys);

// value, or fallback when value is empty.
std::string valueOr(std::string_view value, std::string_view fallback);

// Split on ',', trim each piece, drop empty pieces.
std::vector<std::string> splitList(std::string_view text);

// "1", "yes" and "true", after trimming and in any case.
bool isTruthy(std::string_view text);

// Digits only (no sign, no space), at most max.
std::optional<uint64_t> parseUnsigned(std::string_view text, uint64_t max);
// Digits with an optional leading '+' or '-', within int64.
std::optional<int64_t> parseSigned(std::string_view text);
// A port: parseUnsigned within 16 bits, and not 0.
std::optional<uint16_t> parsePort(std::string_view text);

// The strict host and port of a URI: both required, the port 1..65535.
struct HostAndPort {
  std::string host;
  uint16_t port = 0;
};
base::Result<HostAndPort> hostPort(const URI& uri);

// The port of a URI whose port may be left out: 443 when the authority has none; a port that is
// given but not 1..65535 fails with invalid_message.
base::Result<uint16_t> portOr443(const URI& uri, std::string_view invalid_message);

// A record with what every URI-form link sets: the name (the fragment), the protocol, the address,
// the port and the link itself.
server::Server uriRecord(server::Protocol protocol, const URI& uri, std::string address,
                         uint16_t port, std::string_view link);

// "unsupported link: <reason>", matching ErrLinkUnsupported.
base::Error unsupportedWrapped(std::string_view reason);
// The wrapped unsupported error for a transport the proxy engine does not speak.
base::Error unsupportedTransport();
// "unsupported link\n<reason>", both causes kept.
base::Error unsupportedJoined(std::string_view reason);

// Parsers the scheme table dispatches to. A URI parser gets the read URI and the trimmed link; a
// raw parser gets the trimmed link only.
using URIParser = base::Result<server::Server> (*)(const URI& uri, std::string_view link);
using RawParser = base::Result<server::Server> (*)(std::string_view link);

base::Result<server::Server> parseVLESS(const URI& uri, std::string_view link);
base::Result<server::Server> parseTrojan(const URI& uri, std::string_view link);
base::Result<server::Server> parseVMess(std::string_view link);
base::Result<server::Server> parseShadowsocks(std::string_view link);
base::Result<server::Server> parseShadowTLS(const URI& uri, std::string_view link);
base::Result<server::Server> parseSnell(const URI& uri, std::string_view link);
base::Result<server::Server> parseAnyTLS(const URI& uri, std::string_view link);
base::Result<server::Server> parseHysteria2(const URI& uri, std::string_view link);
base::Result<server::Server> parseTUIC(const URI& uri, std::string_view link);
base::Result<server::Server> parseNaive(const URI& uri, std::string_view link);
base::Result<server::Server> parseWireGuard(const URI& uri, std::string_view link);
base::Result<server::Server> parseAmneziaWG(const URI& uri, std::string_view link);
base::Result<server::Server> parseMieru(const URI& uri, std::string_view link);
// HTTP ("http", "https") and SOCKS ("socks", "socks5") proxies; the protocol follows the scheme.
base::Result<server::Server> parseProxy(const URI& uri, std::string_view link);

// Transport and TLS blocks shared by the VLESS, VMess and Trojan parsers.
base::Result<server::Transport> parseTransport(const QueryValues& values);
base::Result<server::TLS> parseTLS(const QueryValues& values, std::string_view host);
base::Result<server::Reality> realityBlock(const QueryValues& values);

// The country for a name: the letters of a flag (two regional indicators) at its start, else at
// its end, else "".
std::string extractCountryFlag(std::string_view name);

}  // namespace quilo::link
