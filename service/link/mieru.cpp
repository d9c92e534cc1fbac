// Mieru links ("mierus"): user name and password in the userinfo; the port and every setting in the
// query, each at most once.
#include <algorithm>
#include <array>

#include "service/link/readers.h"

namespace quilo::link {
namespace {

// The value of key, "" when it is missing; a key given twice fails.
base::Result<std::string_view> oneMieruValue(const QueryValues& values, std::string_view key) {
  std::vector<std::string_view> all = values.All(key);
  if (all.size() > 1) return base::Fail(base::Error::New("mieru link has an ambiguous parameter"));
  return all.empty() ? std::string_view() : all.front();
}

bool validMieruMultiplexing(std::string_view value) {
  constexpr std::array<std::string_view, 4> kLevels = {"MULTIPLEXING_OFF", "MULTIPLEXING_LOW",
                                                       "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH"};
  return std::find(kLevels.begin(), kLevels.end(), value) != kLevels.end();
}

// A value that must be given exactly once: missing, empty or repeated fails with message.
base::Result<std::string_view> requiredValue(const QueryValues& values, std::string_view key,
                                             std::string_view message) {
  auto value = oneMieruValue(values, key);
  if (!value || value->empty()) return base::Fail(base::Error::New(std::string(message)));
  return *value;
}

}  // namespace

base::Result<server::Server> parseMieru(const URI& uri, std::string_view link) {
  if (!uri.userinfo || uri.userinfo->username.empty()) {
    return base::Fail(base::Error::New("mieru link has no username"));
  }
  if (uri.userinfo->password.empty()) {
    return base::Fail(base::Error::New("mieru link has no password"));
  }
  if (uri.host.empty()) return base::Fail(base::Error::New("mieru link has no host"));
  if (!uri.port.empty()) return base::Fail(base::Error::New("mieru port must be in the query"));
  QueryValues values = rawQueryValues(uri.raw_query);
  server::MieruOptions m;

  auto profile = requiredValue(values, "profile", "mieru link requires one profile");
  if (!profile) return base::Fail(profile.error());
  m.profile = std::string(*profile);

  auto port_text = requiredValue(values, "port", "mieru link requires one port");
  if (!port_text) return base::Fail(port_text.error());
  auto port = parsePort(*port_text);
  if (!port) return base::Fail(base::Error::New("mieru link has an invalid port"));

  auto transport = requiredValue(values, "protocol", "mieru link requires one protocol");
  if (!transport) return base::Fail(transport.error());
  m.transport = std::string(*transport);
  for (char& c : m.transport) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (m.transport != "TCP" && m.transport != "UDP") {
    return base::Fail(base::Error::New("mieru transport must be TCP or UDP"));
  }

  auto mtu = oneMieruValue(values, "mtu");
  if (!mtu) return base::Fail(mtu.error());
  m.mtu = 1400;
  if (!mtu->empty()) {
    auto n = parseSigned(*mtu);
    if (!n || *n < 1280 || *n > 1500) {
      return base::Fail(base::Error::New("mieru MTU must be between 1280 and 1500"));
    }
    m.mtu = *n;
  }

  auto multiplexing = oneMieruValue(values, "multiplexing");
  if (!multiplexing) return base::Fail(multiplexing.error());
  m.multiplexing = valueOr(*multiplexing, "MULTIPLEXING_LOW");
  if (!validMieruMultiplexing(m.multiplexing)) {
    return base::Fail(base::Error::New("mieru multiplexing value is invalid"));
  }

  auto handshake = oneMieruValue(values, "handshake-mode");
  if (!handshake) return base::Fail(handshake.error());
  m.handshake_mode = valueOr(*handshake, "HANDSHAKE_STANDARD");
  if (m.handshake_mode != "HANDSHAKE_STANDARD" && m.handshake_mode != "HANDSHAKE_NO_WAIT") {
    return base::Fail(base::Error::New("mieru handshake mode is invalid"));
  }

  if (values.Has("traffic-pattern")) {
    return base::Fail(base::Error::New("mieru traffic patterns are not supported yet"));
  }

  server::Server s = uriRecord(server::Protocol::kMieru, uri, uri.host, *port, link);
  s.username = uri.userinfo->username;
  s.password = uri.userinfo->password;
  s.mieru = std::move(m);
  return s;
}

}  // namespace quilo::link
