// The configuration parser: the document's shape is walked here, every typed object is decoded
// strictly from its field table.
#include <functional>
#include <initializer_list>
#include <utility>

#include "proxyengine/config/engine.h"

namespace quilo::config {
namespace {

using json::Value;

// Builds the error shape that ParseConfig's failures share: ErrDecode is wrapped, then come the
// place and the fault, such as "outbounds[2]: missing type". The helpers below either return a
// bare fault for their caller to place or call this themselves, so a message names its place once.
base::Error decodeError(std::string_view where, std::string_view what) {
  return base::Wrap(ErrDecode, "%w: " + std::string(where) + ": " + std::string(what));
}

// A field of T kept in a member of one of T's bases.
template <class T, class M, class C>
json::FieldDef<T> field(std::string name, M C::*member, json::Flags flags = json::kOmitEmpty) {
  // &T::server has the type of a pointer into ServerOptions, the base that declares it, and
  // template deduction doesn't convert that to a pointer into T. The cast does, so a base's member
  // can sit in the table of a derived record.
  return json::Field<T, M>(std::move(name), static_cast<M T::*>(member), flags);
}

// A list that may also be written as a single text.
template <class T, class C>
json::FieldDef<T> listable(std::string name, std::vector<std::string> C::*member) {
  // Converted once to a pointer into T, because both lambdas capture it and are handed a T, while
  // the member may be declared in a base.
  auto m = static_cast<std::vector<std::string> T::*>(member);
  return json::Accessor<T>(
      std::move(name),
      [m](const T& t) {
        // The list is written back as an array even if it was read from a single text, so "host":
        // "a" comes out as ["a"]. An empty list gives a default Value instead of an empty array,
        // to go with kOmitEmpty.
        Value list = Value::MakeArray();
        for (const auto& s : t.*m) list.Push(Value(s));
        return (t.*m).empty() ? Value() : list;
      },
      [m](T& t, Value v) -> base::Error {
        // Collected aside and assigned only at the end, so a bad element leaves the member in t as
        // it was.
        std::vector<std::string> out;
        if (v.is_string()) {
          // A single text becomes a list of one. An empty text counts too: "" gives one empty
          // entry, not an empty list.
          out.push_back(std::move(v.MutableString()));
        } else if (v.is_array()) {
          for (Value& item : v.MutableItems()) {
            // One element that is not a text refuses the whole list; nothing is skipped or
            // converted.
            if (!item.is_string()) return json::ErrType;
            out.push_back(std::move(item.MutableString()));
          }
        } else {
          return json::ErrType;
        }
        t.*m = std::move(out);
        return {};
      },
      json::kOmitEmpty);
}

// A list of address prefixes, written as texts (a single text too, when single is set).
template <class T, class C>
json::FieldDef<T> prefixes(std::string name, std::vector<base::IpPrefix> C::*member, bool single) {
  auto m = static_cast<std::vector<base::IpPrefix> T::*>(member);
  return json::Accessor<T>(
      std::move(name),
      [m](const T& t) {
        // No prefixes means no value, so an unset list is not written as an empty array.
        if ((t.*m).empty()) return Value();
        Value list = Value::MakeArray();
        for (const auto& p : t.*m) list.Push(Value(p.String()));
        return list;
      },
      [m, single](T& t, Value v) -> base::Error {
        // These pointers lead into v, which the lambda owns by value, so they hold until it
        // returns. They let the single text and the array share the parsing loop below.
        std::vector<const Value*> items;
        if (single && v.is_string()) {
          items.push_back(&v);
        } else if (v.is_array()) {
          for (const Value& item : v.Items()) items.push_back(&item);
        } else {
          return json::ErrType;
        }
        std::vector<base::IpPrefix> out;
        for (const Value* item : items) {
          if (!item->is_string()) return json::ErrType;
          auto prefix = base::IpPrefix::Parse(item->AsString());
          // Tells a text that does not parse from a value of the wrong JSON type, which gets
          // ErrType above.
          if (!prefix) return base::Error::New("not an address prefix");
          out.push_back(*prefix);
        }
        t.*m = std::move(out);
        return {};
      },
      json::kOmitEmpty);
}

// An object of texts.
template <class T, class C>
json::FieldDef<T> textMap(std::string name, std::map<std::string, std::string> C::*member) {
  auto m = static_cast<std::map<std::string, std::string> T::*>(member);
  return json::Accessor<T>(
      std::move(name),
      [m](const T& t) {
        if ((t.*m).empty()) return Value();
        Value object = Value::MakeObject();
        for (const auto& [k, v] : t.*m) object.Add(k, Value(v));
        return object;
      },
      [m](T& t, Value v) -> base::Error {
        // Only a flat object of texts is accepted: a number, a list or a nested object as a
        // member's value fails the whole field.
        if (!v.is_object()) return json::ErrType;
        std::map<std::string, std::string> out;
        for (json::Member& member : v.MutableMembers()) {
          if (!member.value.is_string()) return json::ErrType;
          // Assignment by key would let a later duplicate win, but ParseConfig parses with
          // unique_keys, so a repeated name does not reach this point from there.
          out[member.key] = std::move(member.value.MutableString());
        }
        t.*m = std::move(out);
        return {};
      },
      json::kOmitEmpty);
}

}  // namespace

// Field tables. They are found by argument-dependent lookup, so they live in this namespace.

const json::Table<LogOptions>& JsonFields(json::Tag<LogOptions>) {
  // Built on the first call and kept for the life of the program, so callers may hold the returned
  // reference. C++ makes the initialisation of a local static thread-safe; the tables below rely
  // on the same pattern.
  static const json::Table<LogOptions> t{
      json::Field("disabled", &LogOptions::disabled, json::kOmitEmpty),
      json::Field("level", &LogOptions::level, json::kOmitEmpty),
  };
  return t;
}

const json::Table<UTLSOptions>& JsonFields(json::Tag<UTLSOptions>) {
  static const json::Table<UTLSOptions> t{
      json::Field("enabled", &UTLSOptions::enabled, json::kOmitEmpty),
      json::Field("fingerprint", &UTLSOptions::fingerprint, json::kOmitEmpty),
  };
  return t;
}

const json::Table<RealityOptions>& JsonFields(json::Tag<RealityOptions>) {
  static const json::Table<RealityOptions> t{
      json::Field("enabled", &RealityOptions::enabled, json::kOmitEmpty),
      json::Field("public_key", &RealityOptions::public_key, json::kOmitEmpty),
      json::Field("short_id", &RealityOptions::short_id, json::kOmitEmpty),
  };
  return t;
}

const json::Table<TLSOptions>& JsonFields(json::Tag<TLSOptions>) {
  // utls and reality are optional members, so a block that is absent stays distinct from one that
  // is present with enabled false. Their contents are decoded through the two tables above.
  static const json::Table<TLSOptions> t{
      json::Field("enabled", &TLSOptions::enabled, json::kOmitEmpty),
      json::Field("server_name", &TLSOptions::server_name, json::kOmitEmpty),
      json::Field("insecure", &TLSOptions::insecure, json::kOmitEmpty),
      json::Field("alpn", &TLSOptions::alpn, json::kOmitEmpty),
      json::Field("utls", &TLSOptions::utls, json::kOmitEmpty),
      json::Field("reality", &TLSOptions::reality, json::kOmitEmpty),
  };
  return t;
}

const json::Table<TransportOptions>& JsonFields(json::Tag<TransportOptions>) {
  using T = TransportOptions;
  // "type" is the only field in these tables marked required. "host" goes through listable because
  // one transport names a single host and another a list; both end up as a vector.
  static const json::Table<T> t{
      json::Field("type", &T::type, json::kRequired),
      json::Field("path", &T::path, json::kOmitEmpty),
      textMap<T>("headers", &T::headers),
      listable<T>("host", &T::host),
      json::Field("service_name", &T::service_name, json::kOmitEmpty),
  };
  return t;
}

const json::Table<Hysteria2ObfsOptions>& JsonFields(json::Tag<Hysteria2ObfsOptions>) {
  static const json::Table<Hysteria2ObfsOptions> t{
      json::Field("type", &Hysteria2ObfsOptions::type, json::kOmitEmpty),
      json::Field("password", &Hysteria2ObfsOptions::password, json::kOmitEmpty),
  };
  return t;
}

const json::Table<DirectOutboundOptions>& JsonFields(json::Tag<DirectOutboundOptions>) {
  // Direct dials no server, so it has no fields of its own and leaves out the shared server
  // fields. "type" and "tag" have been taken out of the object before this table is used.
  static const json::Table<DirectOutboundOptions> t{};
  return t;
}

// Expands to three table entries, a comma-separated run that a function could not return into an
// initializer list. It uses field rather than json::Field because the members belong to
// ServerOptions. A field added to ServerOptions must be added here to be read for the outbounds
// that derive from it.
#define QUILO_SERVER_FIELDS(T)                                              \
  field<T>("server", &T::server), field<T>("server_port", &T::server_port), \
      field<T>("detour", &T::detour)

const json::Table<SocksOutboundOptions>& JsonFields(json::Tag<SocksOutboundOptions>) {
  using T = SocksOutboundOptions;
  // "version" is a text for this outbound, whereas the Snell and ShadowTLS tables read theirs into
  // an integer, so "5" is written with quotes here.
  static const json::Table<T> t{
      QUILO_SERVER_FIELDS(T),
      field<T>("version", &T::version),
      field<T>("username", &T::username),
      field<T>("password", &T::password),
  };
  return t;
}

const json::Table<HTTPOutboundOptions>& JsonFields(json::Tag<HTTPOutboundOptions>) {
  using T = HTTPOutboundOptions;
  static const json::Table<T> t{
      QUILO_SERVER_FIELDS(T),
      field<T>("username", &T::username),
      field<T>("password", &T::password),
      field<T>("tls", &T::tls),
  };
  return t;
}

const json::Table<ShadowsocksOutboundOptions>& JsonFields(json::Tag<ShadowsocksOutboundOptions>) {
  using T = ShadowsocksOutboundOptions;
  static const json::Table<T> t{
      QUILO_SERVER_FIELDS(T),
      field<T>("method", &T::method),
      field<T>("password", &T::password),
      field<T>("network", &T::network),
  };
  return t;
}

const json::Table<VLESSOutboundOptions>& JsonFields(json::Tag<VLESSOutboundOptions>) {
  using T = VLESSOutboundOptions;
  static const json::Table<T> t{
      QUILO_SERVER_FIELDS(T),   field<T>("uuid", &T::uuid),           field<T>("flow", &T::flow),
      field<T>("tls", &T::tls), field<T>("transport", &T::transport),
  };
  return t;
}

const json::Table<VMessOutboundOptions>& JsonFields(json::Tag<VMessOutboundOptions>) {
  using T = VMessOutboundOptions;
  // alter_id is an integer, and its zero value is treated as empty like an empty text, so 0 and an
  // absent key mean the same.
  static const json::Table<T> t{
      QUILO_SERVER_FIELDS(T),
      field<T>("uuid", &T::uuid),
      field<T>("alter_id", &T::alter_id),
      field<T>("security", &T::security),
      field<T>("tls", &T::tls),
      field<T>("transport", &T::transport),
  };
  return t;
}

const json::Table<TrojanOutboundOptions>& JsonFields(json::Tag<TrojanOutboundOptions>) {
  using T = TrojanOutboundOptions;
  static const json::Table<T> t{
      QUILO_SERVER_FIELDS(T),
      field<T>("password", &T::password),
      field<T>("tls", &T::tls),
      field<T>("transport", &T::transport),
  };
  return t;
}

const json::Table<Hysteria2OutboundOptions>& JsonFields(json::Tag<Hysteria2OutboundOptions>) {
  using T = Hysteria2OutboundOptions;
  // obfs is a nested optional record decoded through the Hysteria2ObfsOptions table, so leaving it
  // out differs from giving an empty object.
  static const json::Table<T> t{
      QUILO_SERVER_FIELDS(T),
      field<T>("password", &T::password),
      field<T>("obfs", &T::obfs),
      field<T>("tls", &T::tls),
  };
  return t;
}

const json::Table<TUICOutboundOptions>& JsonFields(json::Tag<TUICOutboundOptions>) {
  using T = TUICOutboundOptions;
  static const json::Table<T> t{
      QUILO_SERVER_FIELDS(T),
      field<T>("uuid", &T::uuid),
      field<T>("password", &T::password),
      field<T>("congestion_control", &T::congestion_control),
      field<T>("udp_relay_mode", &T::udp_relay_mode),
      field<T>("tls", &T::tls),
  };
  return t;
}

const json::Table<NaiveOutboundOptions>& JsonFields(json::Tag<NaiveOutboundOptions>) {
  using T = NaiveOutboundOptions;
  // extra_headers needs textMap, since a map of arbitrary names has no fixed field table; the
  // names are kept as they were written.
  static const json::Table<T> t{
      QUILO_SERVER_FIELDS(T),
      field<T>("username", &T::username),
      field<T>("password", &T::password),
      field<T>("insecure_concurrency", &T::insecure_concurrency),
      field<T>("quic", &T::quic),
      textMap<T>("extra_headers", &T::extra_headers),
      field<T>("tls", &T::tls),
  };
  return t;
}

const json::Table<SnellOutboundOptions>& JsonFields(json::Tag<SnellOutboundOptions>) {
  using T = SnellOutboundOptions;
  static const json::Table<T> t{
      QUILO_SERVER_FIELDS(T),
      field<T>("version", &T::version),
      field<T>("psk", &T::psk),
      field<T>("userkey", &T::userkey),
      field<T>("network", &T::network),
      field<T>("obfs_mode", &T::obfs_mode),
      field<T>("obfs_host", &T::obfs_host),
      field<T>("tls", &T::tls),
  };
  return t;
}

const json::Table<ShadowTLSOutboundOptions>& JsonFields(json::Tag<ShadowTLSOutboundOptions>) {
  using T = ShadowTLSOutboundOptions;
  static const json::Table<T> t{
      QUILO_SERVER_FIELDS(T),
      field<T>("version", &T::version),
      field<T>("password", &T::password),
      field<T>("tls", &T::tls),
  };
  return t;
}

const json::Table<AnyTLSOutboundOptions>& JsonFields(json::Tag<AnyTLSOutboundOptions>) {
  using T = AnyTLSOutboundOptions;
  static const json::Table<T> t{
      QUILO_SERVER_FIELDS(T),
      field<T>("password", &T::password),
      field<T>("tls", &T::tls),
  };
  return t;
}

#undef QUILO_SERVER_FIELDS

// InterfaceAddress keeps the host part, which IpPrefix drops, so the prefixes helper cannot serve
// here and the field has its own accessor. Unlike ip_cidr, it takes an array only.
static json::FieldDef<TunInboundOptions> interfaceAddresses() {
  using T = TunInboundOptions;
  return json::Accessor<T>(
      "address",
      [](const T& t) {
        if (t.address.empty()) return Value();
        Value list = Value::MakeArray();
        for (const auto& a : t.address) list.Push(Value(a.String()));
        return list;
      },
      [](T& t, Value v) -> base::Error {
        if (!v.is_array()) return json::ErrType;
        std::vector<InterfaceAddress> out;
        for (const Value& item : v.Items()) {
          if (!item.is_string()) return json::ErrType;
          std::string_view text = item.AsString();
          auto prefix = base::IpPrefix::Parse(text);
          auto address = base::IpAddress::Parse(text.substr(0, text.find('/')));
          // Both parses must succeed, since the first supplies the bits and the second the
          // address.
          if (!prefix || !address) return base::Error::New("not an interface address");
          out.push_back(InterfaceAddress{*address, prefix->bits});
        }
        t.address = std::move(out);
        return {};
      },
      json::kOmitEmpty);
}

const json::Table<TunInboundOptions>& JsonFields(json::Tag<TunInboundOptions>) {
  using T = TunInboundOptions;
  // stack and mtu are stored as given: the text is not matched against TunStack here, and an mtu
  // of 0 stays 0. TunStackOf interprets the stack text later.
  static const json::Table<T> t{
      json::Field("interface_name", &T::interface_name, json::kOmitEmpty),
      interfaceAddresses(),
      json::Field("mtu", &T::mtu, json::kOmitEmpty),
      json::Field("auto_route", &T::auto_route, json::kOmitEmpty),
      json::Field("stack", &T::stack, json::kOmitEmpty),
      prefixes<T>("route_exclude_address", &T::route_exclude_address, false),
  };
  return t;
}

const json::Table<RouteRule>& JsonFields(json::Tag<RouteRule>) {
  using T = RouteRule;
  // action is kept as text and not checked against RuleAction at this point, so an unknown action
  // passes the decoder. RuleActionOf turns the text into a value or nullopt.
  static const json::Table<T> t{
      json::Field("action", &T::action, json::kOmitEmpty),
      json::Field("outbound", &T::outbound, json::kOmitEmpty),
      listable<T>("protocol", &T::protocol),
      json::Field("ip_is_private", &T::ip_is_private, json::kOmitEmpty),
      prefixes<T>("ip_cidr", &T::ip_cidr, true),
      listable<T>("domain", &T::domain),
  };
  return t;
}

const json::Table<RouteOptions>& JsonFields(json::Tag<RouteOptions>) {
  using T = RouteOptions;
  // The rules are decoded inside this record, through the RouteRule table, and not by typedArray.
  // ParseConfig therefore adds only "route" as the place of a fault in a rule, without its own
  // index.
  static const json::Table<T> t{
      json::Field("rules", &T::rules, json::kOmitEmpty),
      json::Field("final", &T::final, json::kOmitEmpty),
      json::Field("auto_detect_interface", &T::auto_detect_interface, json::kOmitEmpty),
      json::Field("default_domain_resolver", &T::default_domain_resolver, json::kOmitEmpty),
  };
  return t;
}

// The fields of a remote DNS server; "type" and "tag" are read before the table is used.
const json::Table<DNSServerOptions>& JsonFields(json::Tag<DNSServerOptions>) {
  using T = DNSServerOptions;
  static const json::Table<T> t{
      json::Field("server", &T::server, json::kOmitEmpty),
      json::Field("server_port", &T::server_port, json::kOmitEmpty),
      json::Field("path", &T::path, json::kOmitEmpty),
      json::Field("detour", &T::detour, json::kOmitEmpty),
  };
  return t;
}

const json::Table<ClashAPIOptions>& JsonFields(json::Tag<ClashAPIOptions>) {
  static const json::Table<ClashAPIOptions> t{
      json::Field("external_controller", &ClashAPIOptions::external_controller, json::kOmitEmpty),
  };
  return t;
}

const json::Table<ExperimentalOptions>& JsonFields(json::Tag<ExperimentalOptions>) {
  // clash_api is optional, so an absent block can be told from a present one with an empty
  // address.
  static const json::Table<ExperimentalOptions> t{
      json::Field("clash_api", &ExperimentalOptions::clash_api, json::kOmitEmpty),
  };
  return t;
}

namespace {

// Strict decoding of one record; the fault as the JSON module gives it.
template <class T>
base::Error decodeRaw(Value& v, T& out) {
  // Takes the contents of v, so the caller must not read the value afterwards. out is assigned
  // only on success and keeps its old contents on a fault.
  auto decoded = json::FromValue<T>(std::move(v), json::Mode::kStrict);
  if (!decoded) return decoded.error();
  out = std::move(*decoded);
  return {};
}

// The same with the fault placed at where.
template <class T>
base::Error decodeRecord(Value& v, T& out, std::string_view where) {
  // For records with a fixed place in the document. Parsers reached through typedObject use
  // decodeRaw instead, because typedObject adds the place itself and it would otherwise appear
  // twice.
  base::Error err = decodeRaw(v, out);
  return err ? decodeError(where, err.Text()) : err;
}

// A key from the document, quoted and shortened for an error text.
std::string quoted(std::string_view key) {
  // Counted in bytes, so a key of exactly 64 is shown whole, while one of 70 shows its first 64
  // followed by "...". This bounds how much of the document an error text repeats.
  constexpr size_t kMax = 64;
  std::string out = "\"";
  out += key.substr(0, kMax);
  out += key.size() > kMax ? "...\"" : "\"";
  return out;
}

// Takes the text member key out of an object (exact match); absent gives "".
base::Result<std::string> takeText(Value& object, std::string_view key, std::string_view where) {
  // Removing the member matters as much as reading it: the typed tables have no "type" or "tag"
  // entry, so the strict decoding that follows must not see them.
  auto& members = object.MutableMembers();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key != key) continue;
    // A key that is present with another JSON type, null included, is a fault and is not treated
    // as absent.
    if (!it->value.is_string()) {
      return base::Fail(decodeError(where, std::string(key) + " is not a text"));
    }
    // The text must be moved out before the erase, which destroys the member that holds it.
    // Returning right after also means the invalidated iterator is not used again.
    std::string text = std::move(it->value.MutableString());
    members.erase(it);
    return text;
  }
  // Absent and empty look the same to the caller. typedObject refuses both for "type" and accepts
  // both for "tag".
  return std::string();
}

// One instance per options type gives each outbound a plain function that Registries can store.
// The type argument decides which alternative of the variant is set, so the registered name and T
// must belong together. Faults are returned without a place, which typedObject adds.
template <class T>
base::Error outboundParser(Value& object, Outbound& out) {
  T options;
  if (base::Error err = decodeRaw(object, options)) return err;
  out.options = std::move(options);
  return {};
}

// The inbound counterpart of outboundParser, not a template because TunInboundOptions is the
// variant's only alternative.
base::Error tunParser(Value& object, Inbound& out) {
  TunInboundOptions options;
  if (base::Error err = decodeRaw(object, options)) return err;
  out.options = std::move(options);
  return {};
}

// An empty record with an empty table, so the strict decoder can judge an object that should have
// no keys left. The JsonFields overload must stay in the same unnamed namespace as LocalDNS for
// argument-dependent lookup to find it.
struct LocalDNS {};
const json::Table<LocalDNS>& JsonFields(json::Tag<LocalDNS>) {
  static const json::Table<LocalDNS> t{};
  return t;
}

// Leaves the server options alone: typedObject has already filled type and tag, and a local server
// has nothing more to store.
base::Error localDNSParser(Value& object, DNSServerOptions&) {
  LocalDNS none;
  return decodeRaw(object, none);
}

base::Error httpsDNSParser(Value& object, DNSServerOptions& out) {
  DNSServerOptions remote;
  // Decoded into a fresh record whose type and tag are empty, as the table does not list them.
  // Both are moved over from out before the whole record replaces it; without that the assignment
  // would erase what typedObject set.
  if (base::Error err = decodeRaw(object, remote)) return err;
  remote.type = std::move(out.type);
  remote.tag = std::move(out.tag);
  out = std::move(remote);
  return {};
}

// Gives the place of an array element counted from zero: the third server is "dns.servers[2]".
std::string indexed(std::string_view name, size_t i) {
  return std::string(name) + "[" + std::to_string(i) + "]";
}

// Calls each member's handler; a key without one is refused.
using Handler = std::function<base::Error(Value&)>;
// Runs in document order, not in the order of the handlers, and stops at the first fault. Keys the
// document leaves out are no error; their handlers are just not called, so the options keep their
// defaults.
base::Error walkObject(Value& object, std::string_view where,
                       std::initializer_list<std::pair<std::string_view, Handler>> handlers) {
  if (!object.is_object()) return decodeError(where, "not an object");
  for (json::Member& m : object.MutableMembers()) {
    const Handler* handler = nullptr;
    for (const auto& [key, h] : handlers) {
      // h is bound by reference to an element of the initializer list, so its address remains
      // valid after the loop, until this call ends.
      if (key == m.key) handler = &h;
    }
    if (handler == nullptr) return decodeError(where, "unknown key " + quoted(m.key));
    if (base::Error err = (*handler)(m.value)) return err;
  }
  return {};
}

// A typed object: its "type" picks the parser, "tag" is common, the rest is the type's.
template <class Out, class Parser>
base::Error typedObject(Value& object, std::string_view where, std::string_view kind,
                        Parser (Registries::*find)(std::string_view) const,
                        const Registries& registries, Out& out) {
  // Checked first because takeText goes straight to the object's members.
  if (!object.is_object()) return decodeError(where, "not an object");
  auto type = takeText(object, "type", where);
  if (!type) return type.error();
  auto tag = takeText(object, "tag", where);
  if (!tag) return tag.error();
  // Tested only after both texts are taken, so a tag of the wrong JSON type is reported ahead of a
  // missing type.
  if (type->empty()) return decodeError(where, "missing type");
  // find is a pointer to one of the Registries lookup methods. It selects which registry is
  // searched, and its return type fixes Parser, so one function serves inbounds, outbounds and DNS
  // servers.
  Parser parser = (registries.*find)(*type);
  if (parser == nullptr) {
    return decodeError(where, "unknown " + std::string(kind) + " type " + quoted(*type));
  }
  // Must come before the parser runs: httpsDNSParser carries type and tag over from out when it
  // replaces the record.
  out.type = std::move(*type);
  out.tag = std::move(*tag);
  if (base::Error err = parser(object, out)) {
    return decodeError(where, err.Text());
  }
  return {};
}

template <class Out, class Parser>
base::Error typedArray(Value& array, std::string_view name, std::string_view kind,
                       Parser (Registries::*find)(std::string_view) const,
                       const Registries& registries, std::vector<Out>& out) {
  // name serves both as the place of this fault and as the base for the element places, so a bad
  // second inbound is reported at "inbounds[1]".
  if (!array.is_array()) return decodeError(name, "not an array");
  auto& items = array.MutableItems();
  for (size_t i = 0; i < items.size(); ++i) {
    // A new record for each element, so nothing carries over from the one before. Elements are
    // appended in document order, which matters because an empty final in the options refers to
    // the first server or outbound.
    Out one;
    if (base::Error err = typedObject(items[i], indexed(name, i), kind, find, registries, one)) {
      return err;
    }
    // On a fault the earlier elements stay in out; ParseConfig then drops the whole Options, so no
    // caller of it sees a partial list.
    out.push_back(std::move(one));
  }
  return {};
}

}  // namespace

const Registries& Registries::Default() {
  // Filled once, on first use, by a lambda that is called on the spot, which lets the shared
  // object be const. Supporting a new type takes a parser and a line here, and for an outbound
  // also an alternative in OutboundOptions with its field table.
  static const Registries registries = [] {
    Registries r;
    r.AddInbound("tun", tunParser);
    r.AddOutbound("direct", outboundParser<DirectOutboundOptions>);
    r.AddOutbound("socks", outboundParser<SocksOutboundOptions>);
    r.AddOutbound("http", outboundParser<HTTPOutboundOptions>);
    r.AddOutbound("shadowsocks", outboundParser<ShadowsocksOutboundOptions>);
    r.AddOutbound("vless", outboundParser<VLESSOutboundOptions>);
    r.AddOutbound("vmess", outboundParser<VMessOutboundOptions>);
    r.AddOutbound("trojan", outboundParser<TrojanOutboundOptions>);
    r.AddOutbound("hysteria2", outboundParser<Hysteria2OutboundOptions>);
    r.AddOutbound("tuic", outboundParser<TUICOutboundOptions>);
    r.AddOutbound("naive", outboundParser<NaiveOutboundOptions>);
    r.AddOutbound("snell", outboundParser<SnellOutboundOptions>);
    r.AddOutbound("shadowtls", outboundParser<ShadowTLSOutboundOptions>);
    r.AddOutbound("anytls", outboundParser<AnyTLSOutboundOptions>);
    // The DNS names come from the DNSServerType texts instead of literals, so the registry and the
    // enum cannot drift apart.
    r.AddDNSServer(std::string(json::EnumName(DNSServerType::kLocal)), localDNSParser);
    r.AddDNSServer(std::string(json::EnumName(DNSServerType::kHTTPS)), httpsDNSParser);
    return r;
  }();
  return registries;
}

Registries::InboundParser Registries::FindInbound(std::string_view type) const {
  // The name must match a registered one. A miss gives a null pointer, not an error, and
  // typedObject turns that into "unknown inbound type" with the quoted name.
  auto it = inbound_.find(type);
  return it == inbound_.end() ? nullptr : it->second;
}

Registries::OutboundParser Registries::FindOutbound(std::string_view type) const {
  // Follows the same contract as FindInbound: a null result means the type is not registered and
  // must be tested before calling.
  auto it = outbound_.find(type);
  return it == outbound_.end() ? nullptr : it->second;
}

Registries::DNSServerParser Registries::FindDNSServer(std::string_view type) const {
  // Null for an unregistered type here too; ParseConfig passes this lookup for "dns.servers"
  // together with the wording used in its error.
  auto it = dns_server_.find(type);
  return it == dns_server_.end() ? nullptr : it->second;
}

base::Result<Options> ParseConfig(const Registries& registries, std::string_view text) {
  // The size limit and the ban on repeated keys apply to the whole document. Because keys are
  // unique, walkObject calls a handler at most once per object, so a list cannot be appended to by
  // a second "outbounds" section.
  auto doc =
      json::Parse(text, json::ParseOptions{.max_bytes = kMaxConfigBytes, .unique_keys = true});
  if (!doc) return base::Fail(decodeError("document", doc.error().Text()));
  Options options;
  const Registries& r = registries;
  // The handlers hold options and r by reference and run only during this call. Sections with a
  // fixed shape go straight to a field table; those whose entries depend on a "type" go through
  // typedArray and the registries.
  base::Error err = walkObject(
      *doc, "document",
      {
          {"log", [&](Value& v) { return decodeRecord(v, options.log, "log"); }},
          {"dns",
           [&](Value& v) {
             // dns is walked by hand and has no table, since its servers need the registry to
             // choose a parser.
             return walkObject(v, "dns",
                               {
                                   {"servers",
                                    [&](Value& s) {
                                      return typedArray(s, "dns.servers", "DNS server",
                                                        &Registries::FindDNSServer, r,
                                                        options.dns.servers);
                                    }},
                                   {"final",
                                    [&](Value& s) {
                                      // Only the JSON type is checked. Whether a server with this
                                      // tag exists is not looked at here, so a dangling tag still
                                      // parses.
                                      if (!s.is_string())
                                        return decodeError("dns.final", "not a text");
                                      options.dns.final = std::move(s.MutableString());
                                      // Spelled out because the lambda's return type is deduced,
                                      // and an empty pair of braces would give it nothing to
                                      // deduce from.
                                      return base::Error();
                                    }},
                                   {"strategy",
                                    [&](Value& s) {
                                      if (!s.is_string())
                                        return decodeError("dns.strategy", "not a text");
                                      // Any text is stored, including one outside the values
                                      // listed for DNSOptions::strategy.
                                      options.dns.strategy = std::move(s.MutableString());
                                      return base::Error();
                                    }},
                               });
           }},
          {"inbounds",
           [&](Value& v) {
             return typedArray(v, "inbounds", "inbound", &Registries::FindInbound, r,
                               options.inbounds);
           }},
          {"outbounds",
           [&](Value& v) {
             return typedArray(v, "outbounds", "outbound", &Registries::FindOutbound, r,
                               options.outbounds);
           }},
          {"route", [&](Value& v) { return decodeRecord(v, options.route, "route"); }},
          {"experimental",
           [&](Value& v) { return decodeRecord(v, options.experimental, "experimental"); }},
      });
  // Sections read before the fault are discarded with options, so the caller gets either a
  // complete result or an error. Parsing does not call Validate; Instance::New does that when an
  // instance is built.
  if (err) return base::Fail(err);
  return options;
}

}  // namespace quilo::config
