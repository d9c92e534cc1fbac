#include "service/link/readers.h"

#include <charconv>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/unicode.h"
#include "service/link/link.h"

namespace quilo::link {

std::string_view QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

bool QueryValues::Has(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return true;
  }
  return false;
}

std::vector<std::string_view> QueryValues::All(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

namespace {

// Calls fn(key, value) with the raw halves of every non-empty '&'-separated piece.
template <typename F>
void forEachPair(std::string_view raw_query, F fn) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    fn(piece, piece.substr(0, eq),
       eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
  }
}

}  // namespace

QueryValues rawQueryValues(std::string_view raw_query) {
  QueryValues values;
  forEachPair(raw_query,
              [&](std::string_view, std::string_view raw_key, std::string_view raw_value) {
                auto key = PercentDecode(raw_key, false);
                if (!key) return;
                auto value = PercentDecode(raw_value, false);
                values.Add(std::move(*key), value ? std::move(*value) : std::string(raw_value));
              });
  return values;
}

QueryValues formQueryValues(std::string_view raw_query) {
  QueryValues values;
  forEachPair(raw_query,
              [&](std::string_view piece, std::string_view raw_key, std::string_view raw_value) {
                if (piece.find(';') != std::string_view::npos) return;
                auto key = PercentDecode(raw_key, true);
                auto value = PercentDecode(raw_value, true);
                if (!key || !value) return;
                values.Add(std::move(*key), std::move(*value));
              });
  return values;
}

std::string_view firstNonEmpty(const QueryValues& values,
                               std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string_view v = values.Get(key);
    if (!v.empty()) return v;
  }
  return {};
}

std::string valueOr(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = base::TrimUnicodeSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

bool isTruthy(std::string_view text) {
  const std::string lower = base::AsciiLowered(base::TrimUnicodeSpace(text));
  return lower == "1" || lower == "yes" || lower == "true";
}

std::optional<uint64_t> parseUnsigned(std::string_view text, uint64_t max) {
  const std::optional<uint64_t> value = base::ParseUint<uint64_t>(text);
  if (!value || *value > max) return std::nullopt;
  return value;
}

std::optional<int64_t> parseSigned(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<uint16_t> parsePort(std::string_view text) {
  auto port = parseUnsigned(text, 65535);
  if (!port || *port == 0) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

base::Result<HostAndPort> hostPort(const URI& uri) {
  if (uri.host.empty()) return base::Fail(base::Error::New("link has no host"));
  if (uri.port.empty()) return base::Fail(base::Error::New("link has no port"));
  auto port = parseUnsigned(uri.port, 65535);
  if (!port) return base::Fail(base::Error::New("link has an invalid port"));
  if (*port == 0) return base::Fail(base::Error::New("link has port 0"));
  return HostAndPort{uri.host, static_cast<uint16_t>(*port)};
}

base::Result<uint16_t> portOr443(const URI& uri, std::string_view invalid_message) {
  if (uri.port.empty()) return uint16_t{443};
  auto port = parsePort(uri.port);
  if (!port) return base::Fail(base::Error::New(std::string(invalid_message)));
  return *port;
}

server::Server uriRecord(server::Protocol protocol, const URI& uri, std::string address,
                         uint16_t port, std::string_view link) {
  server::Server s;
  s.name = uri.fragment;
  s.protocol = protocol;
  s.address = std::move(address);
  s.port = port;
  s.link = std::string(link);
  return s;
}

base::Error unsupportedWrapped(std::string_view reason) {
  return base::Wrap(ErrLinkUnsupported, "%w: " + std::string(reason));
}

base::Error unsupportedTransport() {
  return unsupportedWrapped("transport type is outside the subset the proxy engine supports");
}

base::Error unsupportedJoined(std::string_view reason) {
  return base::Join({ErrLinkUnsupported, base::Error::New(std::string(reason))});
}

}  // namespace quilo::link
