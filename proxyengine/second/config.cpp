/*
 * Turns JSON bytes into a checked Config in two passes. The first decodes the whole document
 * strictly into private Doc records through the field tables, keeping each handler's settings as a
 * json::Value because their type depends on the protocol beside them. The second takes the
 * inbounds and then the outbounds in document order, picks the settings record by protocol, and
 * checks what the tables don't express, such as an empty tag. The first fault ends the load, and
 * the partly built Config is dropped.
 */
#include "proxyengine/second/config.h"

#include "base/netaddr.h"

namespace quilo::second {

// ---- Field tables ------------------------------------------------------------------------------

inline const json::Table<SocksSettings>& JsonFields(json::Tag<SocksSettings>) {
  // Built once, on the first call, and shared by reference from then on; the other tables here
  // work the same way. The Tag parameter only selects the overload.
  static const json::Table<SocksSettings> table{
      json::Field("auth", &SocksSettings::auth),
      json::Field("udp", &SocksSettings::udp, json::kOmitEmpty),
  };
  return table;
}

inline const json::Table<VlessUser>& JsonFields(json::Tag<VlessUser>) {
  static const json::Table<VlessUser> table{
      json::Field("id", &VlessUser::id),
      json::Field("encryption", &VlessUser::encryption),
      json::Field("flow", &VlessUser::flow, json::kOmitEmpty),
  };
  return table;
}

inline const json::Table<VlessServer>& JsonFields(json::Tag<VlessServer>) {
  static const json::Table<VlessServer> table{
      json::Field("address", &VlessServer::address),
      json::Field("port", &VlessServer::port),
      json::Field("users", &VlessServer::users),
  };
  return table;
}

inline const json::Table<VlessSettings>& JsonFields(json::Tag<VlessSettings>) {
  static const json::Table<VlessSettings> table{json::Field("vnext", &VlessSettings::vnext)};
  return table;
}

inline const json::Table<FreedomSettings>& JsonFields(json::Tag<FreedomSettings>) {
  // With no fields, a strict read takes an empty object and refuses a key such as "x" in {"x":1}.
  static const json::Table<FreedomSettings> table{};
  return table;
}

inline const json::Table<XhttpSettings>& JsonFields(json::Tag<XhttpSettings>) {
  static const json::Table<XhttpSettings> table{
      json::Field("path", &XhttpSettings::path),
      json::Field("mode", &XhttpSettings::mode, json::kOmitEmpty),
      json::Field("host", &XhttpSettings::host, json::kOmitEmpty),
  };
  return table;
}

inline const json::Table<TlsSettings>& JsonFields(json::Tag<TlsSettings>) {
  static const json::Table<TlsSettings> table{
      json::Field("serverName", &TlsSettings::server_name),
      json::Field("fingerprint", &TlsSettings::fingerprint, json::kOmitEmpty),
      json::Field("alpn", &TlsSettings::alpn, json::kOmitEmpty),
      json::Field("allowInsecure", &TlsSettings::allow_insecure, json::kOmitEmpty),
  };
  return table;
}

inline const json::Table<RealitySettings>& JsonFields(json::Tag<RealitySettings>) {
  static const json::Table<RealitySettings> table{
      json::Field("fingerprint", &RealitySettings::fingerprint, json::kOmitEmpty),
      json::Field("serverName", &RealitySettings::server_name),
      json::Field("publicKey", &RealitySettings::public_key),
      json::Field("shortId", &RealitySettings::short_id),
  };
  return table;
}

inline const json::Table<StreamSettings>& JsonFields(json::Tag<StreamSettings>) {
  // The three settings objects may each be left out, as no document carries all of them;
  // checkStream later decides which must be there.
  static const json::Table<StreamSettings> table{
      json::Field("network", &StreamSettings::network),
      json::Field("xhttpSettings", &StreamSettings::xhttp_settings, json::kOmitEmpty),
      json::Field("security", &StreamSettings::security),
      json::Field("tlsSettings", &StreamSettings::tls_settings, json::kOmitEmpty),
      json::Field("realitySettings", &StreamSettings::reality_settings, json::kOmitEmpty),
  };
  return table;
}

inline const json::Table<RoutingConfig>& JsonFields(json::Tag<RoutingConfig>) {
  static const json::Table<RoutingConfig> table{
      json::Field("domainStrategy", &RoutingConfig::domain_strategy, json::kOmitEmpty),
  };
  return table;
}

namespace {

// The document as read, before each handler's settings are read by its protocol.
struct InboundDoc {
  std::string tag;
  std::string listen;
  uint16_t port = 0;
  InboundProtocol protocol = InboundProtocol::kSocks;
  // Null when the document gives no settings; settingsOf relies on that.
  json::Value settings;
};

struct OutboundDoc {
  std::string tag;
  OutboundProtocol protocol = OutboundProtocol::kFreedom;
  json::Value settings;
  // Decoded in the first pass, unlike settings, because its shape doesn't depend on the protocol.
  // An unknown key in it is therefore reported by the decoder and not through rejectAt.
  std::optional<StreamSettings> stream_settings;
};

struct ConfigDoc {
  std::vector<InboundDoc> inbounds;
  std::vector<OutboundDoc> outbounds;
  std::optional<RoutingConfig> routing;
};

inline const json::Table<InboundDoc>& JsonFields(json::Tag<InboundDoc>) {
  static const json::Table<InboundDoc> table{
      json::Field("listen", &InboundDoc::listen),
      json::Field("port", &InboundDoc::port),
      json::Field("protocol", &InboundDoc::protocol),
      json::Field("settings", &InboundDoc::settings, json::kOmitEmpty),
      json::Field("tag", &InboundDoc::tag),
  };
  return table;
}

inline const json::Table<OutboundDoc>& JsonFields(json::Tag<OutboundDoc>) {
  static const json::Table<OutboundDoc> table{
      json::Field("protocol", &OutboundDoc::protocol),
      json::Field("settings", &OutboundDoc::settings, json::kOmitEmpty),
      json::Field("streamSettings", &OutboundDoc::stream_settings, json::kOmitEmpty),
      json::Field("tag", &OutboundDoc::tag),
  };
  return table;
}

inline const json::Table<ConfigDoc>& JsonFields(json::Tag<ConfigDoc>) {
  static const json::Table<ConfigDoc> table{
      json::Field("inbounds", &ConfigDoc::inbounds, json::kOmitEmpty),
      json::Field("outbounds", &ConfigDoc::outbounds, json::kOmitEmpty),
      json::Field("routing", &ConfigDoc::routing, json::kOmitEmpty),
  };
  return table;
}

// ErrConfig with the place and the reason of the fault.
base::Error rejectAt(const char* list, size_t index, const base::Error& reason) {
  // ErrConfig takes the place of %w and stays findable with base::Is, while the reason is joined
  // in as text only. Index 0 of "inbounds" with the reason "port is 0" gives the format "%w:
  // inbounds[0]: port is 0".
  return base::Wrap(ErrConfig,
                    "%w: " + std::string(list) + "[" + std::to_string(index) + "]: " + reason.Text());
}

// Settings of a record type read strictly from a value; an absent value reads as an empty
// object (the record's fields decide whether that is enough).
template <class T>
base::Result<T> settingsOf(json::Value value) {
  if (value.is_null()) value = json::Value::MakeObject();
  return json::FromValue<T>(std::move(value), json::Mode::kStrict);
}

// Each comparison sets "this kind is selected" against "its settings are present", so missing and
// surplus settings both fail. Network tcp with xhttpSettings gives false != true, and xhttp
// without them gives true != false. Once this passes, the optional that matches the enum value can
// be dereferenced. An empty Error means success.
base::Error checkStream(const StreamSettings& s) {
  if ((s.network == Network::kXhttp) != s.xhttp_settings.has_value()) {
    return base::Error::New("xhttpSettings go with network \"xhttp\" and only with it");
  }
  if ((s.security == Security::kTls) != s.tls_settings.has_value()) {
    return base::Error::New("tlsSettings go with security \"tls\" and only with it");
  }
  if ((s.security == Security::kReality) != s.reality_settings.has_value()) {
    return base::Error::New("realitySettings go with security \"reality\" and only with it");
  }
  return {};
}

// Takes the record by value so that its strings and settings can be moved out. Errors name only
// the fault; LoadConfig adds the list and index.
base::Result<InboundConfig> inboundOf(InboundDoc doc) {
  if (doc.tag.empty()) return base::Fail(base::Error::New("tag is empty"));
  // The parsed address is only a test and is dropped; the text itself is kept. A host name such as
  // "localhost" fails here.
  if (!base::IpAddress::Parse(doc.listen)) {
    return base::Fail(base::Error::New("listen is not an IP address"));
  }
  // A port above 65535 never gets this far, since the decoder can't fit it in a uint16_t.
  if (doc.port == 0) return base::Fail(base::Error::New("port is 0"));
  InboundConfig in{.tag = std::move(doc.tag), .listen = std::move(doc.listen), .port = doc.port,
                   .protocol = doc.protocol};
  switch (doc.protocol) {
    case InboundProtocol::kSocks: {
      auto socks = settingsOf<SocksSettings>(std::move(doc.settings));
      if (!socks) return base::Fail(base::Wrap(socks.error(), "settings: %w"));
      in.settings = *socks;
      break;
    }
  }
  return in;
}

// Works like inboundOf, but the protocol also decides about the stream settings: freedom must have
// none, vless must have them and they must agree with themselves.
base::Result<OutboundConfig> outboundOf(OutboundDoc doc) {
  if (doc.tag.empty()) return base::Fail(base::Error::New("tag is empty"));
  OutboundConfig out{.tag = std::move(doc.tag), .protocol = doc.protocol};
  // A new protocol needs its own case: without one, the result would hold FreedomSettings, the
  // variant's first alternative, and its stream settings would be dropped without an error.
  switch (doc.protocol) {
    case OutboundProtocol::kFreedom: {
      // Refused and not ignored, so a document can't ask for a security layer that the outbound
      // would silently lack.
      if (doc.stream_settings) {
        return base::Fail(base::Error::New("a freedom outbound takes no streamSettings"));
      }
      auto freedom = settingsOf<FreedomSettings>(std::move(doc.settings));
      if (!freedom) return base::Fail(base::Wrap(freedom.error(), "settings: %w"));
      out.settings = *freedom;
      break;
    }
    case OutboundProtocol::kVless: {
      // Tested before settingsOf, which would turn the null into an empty object and hide that the
      // settings were missing altogether.
      if (doc.settings.is_null()) return base::Fail(base::Error::New("settings are missing"));
      auto vless = settingsOf<VlessSettings>(std::move(doc.settings));
      if (!vless) return base::Fail(base::Wrap(vless.error(), "settings: %w"));
      // Must come before checkStream, because dereferencing an empty optional is undefined.
      if (!doc.stream_settings) return base::Fail(base::Error::New("streamSettings are missing"));
      if (base::Error err = checkStream(*doc.stream_settings)) {
        return base::Fail(base::Wrap(err, "streamSettings: %w"));
      }
      out.settings = std::move(*vless);
      out.stream_settings = std::move(doc.stream_settings);
      break;
    }
  }
  return out;
}

}  // namespace

base::Result<Config> LoadConfig(std::string_view format, std::string_view bytes) {
  // Compared exactly and before the bytes are looked at. The error is returned bare, so callers
  // can tell an unknown format from a rejected document.
  if (format != "json") return base::Fail(ErrConfigFormat);
  // Passing ErrConfig makes the decoder's own faults match the errors built by rejectAt, so the
  // next line can hand them on unchanged.
  auto doc = json::DecodeStrict<ConfigDoc>(bytes, kMaxConfigBytes, {.error = ErrConfig});
  if (!doc) return base::Fail(doc.error());
  Config config;
  config.routing = doc->routing;
  for (size_t i = 0; i < doc->inbounds.size(); ++i) {
    // Moves the element out of doc, so each one may be read only once.
    auto in = inboundOf(std::move(doc->inbounds[i]));
    if (!in) return base::Fail(rejectAt("inbounds", i, in.error()));
    config.inbounds.push_back(std::move(*in));
  }
  // Runs after the inbounds, so a document with faults in both lists is reported by its inbound.
  for (size_t i = 0; i < doc->outbounds.size(); ++i) {
    auto out = outboundOf(std::move(doc->outbounds[i]));
    if (!out) return base::Fail(rejectAt("outbounds", i, out.error()));
    config.outbounds.push_back(std::move(*out));
  }
  return config;
}

}  // namespace quilo::second
