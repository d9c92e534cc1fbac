// The JSON form of Server: one field table per block, used for writing and for lenient reading.
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/unicode.h"
#include "service/server/server.h"

namespace quilo::server {

// The unnamed tag carries no data and only selects the overload for its type. Each entry ties a
// JSON key to a member, and the order of entries is the order of the written form, so moving one
// changes the text that is hashed.
const json::Table<Transport>& JsonFields(json::Tag<Transport>) {
  // Built on the first call and shared from then on; the returned reference stays valid until the
  // program's static objects are destroyed. The other tables work the same way.
  static const json::Table<Transport> table{
      json::Field("type", &Transport::type, json::kOmitEmpty),
      json::Field("path", &Transport::path, json::kOmitEmpty),
      json::Field("host", &Transport::host, json::kOmitEmpty),
      json::Field("mode", &Transport::mode, json::kOmitEmpty),
      json::Field("service_name", &Transport::service_name, json::kOmitEmpty),
  };
  return table;
}

// public_key is written even when empty, while an empty short_id is left out.
const json::Table<Reality>& JsonFields(json::Tag<Reality>) {
  static const json::Table<Reality> table{
      json::Field("public_key", &Reality::public_key, json::kOptional),
      json::Field("short_id", &Reality::short_id, json::kOmitEmpty),
  };
  return table;
}

// "enabled" is written even when false, but a false "insecure" is left out. A present reality
// block is written even if its fields are empty, which matters because Key and Variant test for
// its presence and not its contents.
const json::Table<TLS>& JsonFields(json::Tag<TLS>) {
  static const json::Table<TLS> table{
      json::Field("enabled", &TLS::enabled, json::kOptional),
      json::Field("server_name", &TLS::server_name, json::kOmitEmpty),
      json::Field("insecure", &TLS::insecure, json::kOmitEmpty),
      json::Field("alpn", &TLS::alpn, json::kOmitEmpty),
      json::Field("fingerprint", &TLS::fingerprint, json::kOmitEmpty),
      json::Field("reality", &TLS::reality, json::kOmitEmpty),
  };
  return table;
}

// A block with both fields empty is still written as an object, so its presence is not lost.
const json::Table<Hysteria2Options>& JsonFields(json::Tag<Hysteria2Options>) {
  static const json::Table<Hysteria2Options> table{
      json::Field("obfs_type", &Hysteria2Options::obfs_type, json::kOmitEmpty),
      json::Field("obfs_password", &Hysteria2Options::obfs_password, json::kOmitEmpty),
  };
  return table;
}

// Both fields also enter the identity stream, so a changed value gives the record a new key as
// well as new JSON.
const json::Table<TUICOptions>& JsonFields(json::Tag<TUICOptions>) {
  static const json::Table<TUICOptions> table{
      json::Field("congestion_control", &TUICOptions::congestion_control, json::kOmitEmpty),
      json::Field("udp_relay_mode", &TUICOptions::udp_relay_mode, json::kOmitEmpty),
  };
  return table;
}

// The private key and the peer's public key are written even when empty. The other fields are left
// out when empty or zero, and an mtu of 0 reads back as 0 because that is the member's default.
const json::Table<WireGuardOptions>& JsonFields(json::Tag<WireGuardOptions>) {
  static const json::Table<WireGuardOptions> table{
      json::Field("private_key", &WireGuardOptions::private_key, json::kOptional),
      json::Field("peer_public_key", &WireGuardOptions::peer_public_key, json::kOptional),
      json::Field("pre_shared_key", &WireGuardOptions::pre_shared_key, json::kOmitEmpty),
      json::Field("local_address", &WireGuardOptions::local_address, json::kOmitEmpty),
      json::Field("reserved", &WireGuardOptions::reserved, json::kOmitEmpty),
      json::Field("mtu", &WireGuardOptions::mtu, json::kOmitEmpty),
  };
  return table;
}

// All nine numbers are written, zeros included, so a default block appears in full.
const json::Table<AmneziaWGOptions>& JsonFields(json::Tag<AmneziaWGOptions>) {
  static const json::Table<AmneziaWGOptions> table{
      json::Field("jc", &AmneziaWGOptions::jc, json::kOptional),
      json::Field("jmin", &AmneziaWGOptions::jmin, json::kOptional),
      json::Field("jmax", &AmneziaWGOptions::jmax, json::kOptional),
      json::Field("s1", &AmneziaWGOptions::s1, json::kOptional),
      json::Field("s2", &AmneziaWGOptions::s2, json::kOptional),
      json::Field("h1", &AmneziaWGOptions::h1, json::kOptional),
      json::Field("h2", &AmneziaWGOptions::h2, json::kOptional),
      json::Field("h3", &AmneziaWGOptions::h3, json::kOptional),
      json::Field("h4", &AmneziaWGOptions::h4, json::kOptional),
  };
  return table;
}

// Header names and values as an object with keys in ascending byte order (the map's order);
// null when there are none, so that the field is left out.
json::Value headersValue(const NaiveOptions& n) {
  if (n.extra_headers.empty()) return json::Value();
  json::Value object = json::Value::MakeObject();
  for (const auto& [name, value] : n.extra_headers) object.Add(name, json::Value(value));
  return object;
}

// Replaces the headers as a whole or not at all: they are gathered in a local map and moved in
// only once every member has proved to be a string. A value that is not an object is a type error,
// and an empty object clears the headers.
base::Error setHeaders(NaiveOptions& n, json::Value v) {
  if (!v.is_object()) return json::ErrType;
  std::map<std::string, std::string> headers;
  for (json::Member& m : v.MutableMembers()) {
    if (!m.value.is_string()) return json::ErrType;
    // Should a name occur twice among the members, the later value replaces the earlier one. The
    // map also sorts the names, so the order in the input is not kept.
    headers[m.key] = std::move(m.value.MutableString());
  }
  n.extra_headers = std::move(headers);
  return {};
}

// extra_headers goes through a pair of functions because the map has to be converted to and from a
// JSON object; the other two members are bound directly.
const json::Table<NaiveOptions>& JsonFields(json::Tag<NaiveOptions>) {
  static const json::Table<NaiveOptions> table{
      json::Field("quic", &NaiveOptions::quic, json::kOmitEmpty),
      json::Field("insecure_concurrency", &NaiveOptions::insecure_concurrency, json::kOmitEmpty),
      json::Accessor<NaiveOptions>("extra_headers", headersValue, setHeaders, json::kOmitEmpty),
  };
  return table;
}

// A version or port of 0 is left out like an empty text.
const json::Table<ShadowTLSOptions>& JsonFields(json::Tag<ShadowTLSOptions>) {
  using S = ShadowTLSOptions;
  static const json::Table<S> table{
      json::Field("version", &S::version, json::kOmitEmpty),
      json::Field("handshake_host", &S::handshake_host, json::kOmitEmpty),
      json::Field("handshake_port", &S::handshake_port, json::kOmitEmpty),
      json::Field("shadowsocks_method", &S::shadowsocks_method, json::kOmitEmpty),
      json::Field("shadowsocks_server_psk", &S::shadowsocks_server_psk, json::kOmitEmpty),
      json::Field("shadowsocks_user_psk", &S::shadowsocks_user_psk, json::kOmitEmpty),
      json::Field("shadowsocks_port", &S::shadowsocks_port, json::kOmitEmpty),
  };
  return table;
}

// These five fields are the ones WriteIdentity adds for a Mieru record, so each of them affects
// the key too.
const json::Table<MieruOptions>& JsonFields(json::Tag<MieruOptions>) {
  static const json::Table<MieruOptions> table{
      json::Field("profile", &MieruOptions::profile, json::kOmitEmpty),
      json::Field("transport", &MieruOptions::transport, json::kOmitEmpty),
      json::Field("mtu", &MieruOptions::mtu, json::kOmitEmpty),
      json::Field("multiplexing", &MieruOptions::multiplexing, json::kOmitEmpty),
      json::Field("handshake_mode", &MieruOptions::handshake_mode, json::kOmitEmpty),
  };
  return table;
}

// A version of 0 counts as empty and is left out.
const json::Table<SnellOptions>& JsonFields(json::Tag<SnellOptions>) {
  static const json::Table<SnellOptions> table{
      json::Field("version", &SnellOptions::version, json::kOmitEmpty),
      json::Field("network", &SnellOptions::network, json::kOmitEmpty),
      json::Field("obfs_mode", &SnellOptions::obfs_mode, json::kOmitEmpty),
      json::Field("obfs_host", &SnellOptions::obfs_host, json::kOmitEmpty),
  };
  return table;
}

// A member of Server that has no entry here is silently absent from the JSON. "protocol" uses an
// accessor because one text is spread over two members: reading "foo" sets kUnknown and keeps
// "foo" in unknown_protocol, from which it is written again.
const json::Table<Server>& JsonFields(json::Tag<Server>) {
  // "key" and "variant" are derived: always written from the fields, discarded when read.
  auto discard = [](Server&, json::Value) {};
  // Name, protocol, address, port, transport and tls are written even when empty; the remaining
  // stored fields are left out then. Since discard ignores what it is given, an outdated "key" in
  // the input cannot disagree with the record's fields.
  static const json::Table<Server> table{
      json::Field("name", &Server::name, json::kOptional),
      json::Accessor<Server>(
          "protocol", [](const Server& s) { return std::string(s.ProtocolText()); },
          [](Server& s, std::string text) { s.SetProtocol(text); }, json::kOptional),
      json::Field("address", &Server::address, json::kOptional),
      json::Field("port", &Server::port, json::kOptional),
      json::Field("country", &Server::country, json::kOmitEmpty),
      json::Field("uuid", &Server::uuid, json::kOmitEmpty),
      json::Field("password", &Server::password, json::kOmitEmpty),
      json::Field("username", &Server::username, json::kOmitEmpty),
      json::Field("method", &Server::method, json::kOmitEmpty),
      json::Field("security", &Server::security, json::kOmitEmpty),
      json::Field("alter_id", &Server::alter_id, json::kOmitEmpty),
      json::Field("flow", &Server::flow, json::kOmitEmpty),
      json::Field("transport", &Server::transport, json::kOptional),
      json::Field("tls", &Server::tls, json::kOptional),
      json::Field("hysteria2", &Server::hysteria2, json::kOmitEmpty),
      json::Field("tuic", &Server::tuic, json::kOmitEmpty),
      json::Field("wireguard", &Server::wireguard, json::kOmitEmpty),
      json::Field("amneziawg", &Server::amneziawg, json::kOmitEmpty),
      json::Field("naive", &Server::naive, json::kOmitEmpty),
      json::Field("shadowtls", &Server::shadowtls, json::kOmitEmpty),
      json::Field("mieru", &Server::mieru, json::kOmitEmpty),
      json::Field("snell", &Server::snell, json::kOmitEmpty),
      json::Field("link", &Server::link, json::kOmitEmpty),
      json::Accessor<Server>(
          "key", [](const Server& s) { return json::Value(s.Key()); }, discard, json::kOptional),
      json::Accessor<Server>(
          "variant", [](const Server& s) { return json::Value(s.Variant()); }, discard,
          json::kOptional),
  };
  return table;
}

namespace {

// Walks the text fields of a record in the order of its JSON form, stopping at the first one the
// JSON writer would refuse (text that is not valid UTF-8: the records hold no floating-point
// numbers). Checking the fields directly spares encoding the whole record, with its derived key.
// The derived "key" and "variant" are built only from fields checked before them and constant
// text, so they are valid whenever those are. A text field added to a table above goes here too.
class FirstInvalid {
 public:
  // Checks text under name (a path such as "tls.alpn"); a no-op once a field has been found.
  FirstInvalid& Text(std::string_view name, std::string_view text) {
    // An empty found_ means that nothing has failed yet, so name must not be empty. Later failures
    // leave the first one in place.
    if (found_.empty() && !base::ValidUTF8(text)) found_ = name;
    return *this;
  }
  // Elements share one name, so a bad second entry of the list is reported as "tls.alpn", without
  // its position.
  FirstInvalid& Texts(std::string_view name, const std::vector<std::string>& texts) {
    for (const std::string& t : texts) Text(name, t);
    return *this;
  }
  // Moves the result out, so call it once, at the end of the walk.
  std::string Take() { return std::move(found_); }

 private:
  std::string found_;
};

}  // namespace

// Returns only the path of the field, not its text, so the result does not carry a password or
// key. With both password and link invalid the answer is "password", which comes first in the
// walk. The protocol is checked through ProtocolText because an unknown one is arbitrary input
// text.
std::string InvalidUTF8Field(const Server& s) {
  FirstInvalid f;
  f.Text("name", s.name)
      .Text("protocol", s.ProtocolText())
      .Text("address", s.address)
      .Text("country", s.country)
      .Text("uuid", s.uuid)
      .Text("password", s.password)
      .Text("username", s.username)
      .Text("method", s.method)
      .Text("security", s.security)
      .Text("flow", s.flow)
      .Text("transport.type", s.transport.type)
      .Text("transport.path", s.transport.path)
      .Text("transport.host", s.transport.host)
      .Text("transport.mode", s.transport.mode)
      .Text("transport.service_name", s.transport.service_name)
      .Text("tls.server_name", s.tls.server_name)
      .Texts("tls.alpn", s.tls.alpn)
      .Text("tls.fingerprint", s.tls.fingerprint);
  // An absent block has no text to check, and reading through an empty optional would be undefined
  // behaviour.
  if (s.tls.reality) {
    f.Text("tls.reality.public_key", s.tls.reality->public_key)
        .Text("tls.reality.short_id", s.tls.reality->short_id);
  }
  if (s.hysteria2) {
    f.Text("hysteria2.obfs_type", s.hysteria2->obfs_type)
        .Text("hysteria2.obfs_password", s.hysteria2->obfs_password);
  }
  if (s.tuic) {
    f.Text("tuic.congestion_control", s.tuic->congestion_control)
        .Text("tuic.udp_relay_mode", s.tuic->udp_relay_mode);
  }
  // The reserved bytes and the mtu are numbers and need no check.
  if (s.wireguard) {
    f.Text("wireguard.private_key", s.wireguard->private_key)
        .Text("wireguard.peer_public_key", s.wireguard->peer_public_key)
        .Text("wireguard.pre_shared_key", s.wireguard->pre_shared_key)
        .Texts("wireguard.local_address", s.wireguard->local_address);
  }
  // The AmneziaWG block, which precedes this one in the JSON form, is not visited because it holds
  // only numbers.
  if (s.naive) {
    // Header names are object keys of the JSON form, checked as its values are.
    for (const auto& [name, value] : s.naive->extra_headers) {
      // Name and value are reported under the same path, so the result does not tell which header,
      // or which half of it, failed.
      f.Text("naive.extra_headers", name).Text("naive.extra_headers", value);
    }
  }
  // The version and both ports are numeric, so only the four texts are checked.
  if (s.shadowtls) {
    f.Text("shadowtls.handshake_host", s.shadowtls->handshake_host)
        .Text("shadowtls.shadowsocks_method", s.shadowtls->shadowsocks_method)
        .Text("shadowtls.shadowsocks_server_psk", s.shadowtls->shadowsocks_server_psk)
        .Text("shadowtls.shadowsocks_user_psk", s.shadowtls->shadowsocks_user_psk);
  }
  if (s.mieru) {
    f.Text("mieru.profile", s.mieru->profile)
        .Text("mieru.transport", s.mieru->transport)
        .Text("mieru.multiplexing", s.mieru->multiplexing)
        .Text("mieru.handshake_mode", s.mieru->handshake_mode);
  }
  if (s.snell) {
    f.Text("snell.network", s.snell->network)
        .Text("snell.obfs_mode", s.snell->obfs_mode)
        .Text("snell.obfs_host", s.snell->obfs_host);
  }
  // Checked last, matching its place after the option blocks in the table.
  f.Text("link", s.link);
  return f.Take();
}

// Encodes through the Server table above, so key and variant are computed afresh on each call.
// Text that is not valid UTF-8 makes the writer refuse the record; InvalidUTF8Field names the
// field responsible.
base::Result<std::string> Server::MarshalJSON() const { return json::Encode(*this); }

base::Error Server::UnmarshalJSON(std::string_view text) {
  // Records of this kind are small; the cap only keeps a runaway input from being read whole.
  constexpr size_t kMaxBytes = 1 << 20;
  // Decoding goes into a separate record that replaces this one only on success. A failure
  // therefore leaves the old fields alone, and a success keeps none of them: a key missing from
  // the text does not retain its former value. The cap is 1 << 20, or 1,048,576 bytes.
  auto decoded = json::DecodeLenient<Server>(text, kMaxBytes);
  if (!decoded) return decoded.error();
  *this = std::move(*decoded);
  return {};
}

}  // namespace quilo::server
