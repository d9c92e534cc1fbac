/*
 * Decides whether a server profile can run through the second engine and turns it into that
 * engine's JSON configuration. The XHTTP and TCP validators apply their own rules first and end in
 * ValidateReality, so a profile with several faults gets the error of the earliest rule. Rendering
 * repeats none of these checks and relies on them, so a profile has to pass its validator before
 * EngineConfig sees it. The configuration grows as a tree from nested helpers, is sorted once when
 * whole, then written to text and wiped.
 */
#include "service/xhttp/profile.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/secret.h"
#include "service/xhttp/errors.h"

namespace quilo::xhttp {
namespace {

// The empty mode passes because streamSettings writes "auto" in its place. Matching is exact, so
// "Stream-One" is refused.
constexpr std::array<std::string_view, 5> kModes = {"", "auto", "packet-up", "stream-up",
                                                    "stream-one"};
constexpr std::string_view kVisionFlow = "xtls-rprx-vision";
constexpr std::string_view kDefaultFingerprint = "chrome";

// Tests presence only: the address and uuid are not parsed, and port 0 counts as missing.
bool complete(const server::Server& s) {
  return !s.address.empty() && s.port != 0 && !s.uuid.empty();
}

// Object keys in ascending byte order at every level, as the engine's reader of our
// configurations expects them written.
void sortKeys(json::Value& v) {
  // Array items keep their order, which carries meaning; arrays are entered only to reach the
  // objects inside them.
  if (v.is_array()) {
    for (json::Value& item : v.MutableItems()) sortKeys(item);
  } else if (v.is_object()) {
    json::Value::Object& members = v.MutableMembers();
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    for (json::Member& m : members) sortKeys(m.value);
  }
}

// The tree holds the uuid: every text in it is wiped before it is freed.
void wipeTexts(json::Value& v) {
  // Only values are wiped. The object keys are fixed names from the helpers below and hold nothing
  // from the profile.
  if (v.is_string()) {
    base::Wipe(v.MutableString());
  } else if (v.is_array()) {
    for (json::Value& item : v.MutableItems()) wipeTexts(item);
  } else if (v.is_object()) {
    for (json::Member& m : v.MutableMembers()) wipeTexts(m.value);
  }
}

std::string orDefault(const std::string& text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

// Reads tls.reality without testing it, so the record must be present. An empty short ID is still
// written, as an empty string.
json::Value realitySettings(const server::Server& s) {
  return json::Value::MakeObject({
      {"fingerprint", orDefault(s.tls.fingerprint, kDefaultFingerprint)},
      {"publicKey", s.tls.reality->public_key},
      {"serverName", s.tls.server_name},
      {"shortId", s.tls.reality->short_id},
  });
}

json::Value tlsSettings(const server::Server& s) {
  json::Value alpn = json::Value::MakeArray();
  for (const std::string& a : s.tls.alpn) alpn.Push(a);
  // One given entry is enough to replace the whole pair; the defaults are not merged with it.
  if (s.tls.alpn.empty()) alpn = json::Value::MakeArray({"h2", "http/1.1"});
  json::Value out = json::Value::MakeObject({
      {"alpn", std::move(alpn)},
      {"fingerprint", orDefault(s.tls.fingerprint, kDefaultFingerprint)},
      {"serverName", s.tls.server_name},
  });
  // The key is left out, not written as false, when certificates are to be verified.
  if (s.tls.insecure) out.Add("allowInsecure", true);
  return out;
}

json::Value streamSettings(const server::Server& s) {
  // An empty transport type means plain TCP and any other renders as xhttp, so a type such as "ws"
  // has to be refused earlier, by ValidateXHTTP.
  const bool tcp = s.transport.type.empty();
  json::Value out = json::Value::MakeObject({{"network", tcp ? "tcp" : "xhttp"}});
  if (!tcp) {
    json::Value x = json::Value::MakeObject({
        {"mode", orDefault(s.transport.mode, "auto")},
        {"path", s.transport.path},
    });
    if (!s.transport.host.empty()) x.Add("host", s.transport.host);
    out.Add("xhttpSettings", std::move(x));
  }
  // Reality wins when a profile has both it and TLS. The TCP branch goes to realitySettings
  // without looking for the record, which ValidateTCPReality has required.
  if (tcp || s.tls.reality) {
    out.Add("security", "reality");
    out.Add("realitySettings", realitySettings(s));
  } else {
    out.Add("security", "tls");
    out.Add("tlsSettings", tlsSettings(s));
  }
  return out;
}

json::Value vlessOutbound(const server::Server& s) {
  json::Value user = json::Value::MakeObject({{"encryption", "none"}, {"id", s.uuid}});
  // ValidateXHTTP accepts any flow, so one left in an XHTTP profile is dropped here.
  if (s.transport.type.empty() && !s.flow.empty()) user.Add("flow", s.flow);
  json::Value vnext = json::Value::MakeObject({
      {"address", s.address},
      {"port", s.port},
      {"users", json::Value::MakeArray({std::move(user)})},
  });
  return json::Value::MakeObject({
      {"protocol", "vless"},
      {"settings",
       json::Value::MakeObject({{"vnext", json::Value::MakeArray({std::move(vnext)})}})},
      {"streamSettings", streamSettings(s)},
      {"tag", "xhttp-out"},
  });
}

}  // namespace

base::Error ValidateReality(const server::Server& server) {
  if (!server.tls.reality) return {};
  const server::Reality& r = *server.tls.reality;
  base::Result<std::string> key =
      base::Base64Decode(r.public_key, base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded);
  // 32 bytes are 256 bits, which take 43 characters of 6 bits; a 42-character key decodes to 31
  // bytes and fails. The decoded bytes serve only for this length test and are wiped whether or
  // not it passes.
  const bool key_ok = key && key->size() == 32;
  if (key) base::Wipe(*key);
  if (!key_ok) return ErrRealityPublicKey;
  // An empty ID passes all three tests. "abc" fails for its odd length, "0g" for its second
  // character.
  if (r.short_id.size() > 16 || r.short_id.size() % 2 != 0 ||
      !std::all_of(r.short_id.begin(), r.short_id.end(), base::IsAsciiHexDigit)) {
    return ErrRealityShortID;
  }
  return {};
}

base::Error ValidateXHTTP(const server::Server& s) {
  if (s.protocol != server::Protocol::kVLESS || s.transport.type != "xhttp") {
    return ErrNotXHTTPServer;
  }
  if (!complete(s)) return ErrServerIncomplete;
  if (s.transport.path.empty()) return ErrPathEmpty;
  if (s.transport.path.front() != '/') return ErrPathNotAbsolute;
  if (std::find(kModes.begin(), kModes.end(), s.transport.mode) == kModes.end()) {
    return ErrModeInvalid;
  }
  // Either one is enough: a Reality record counts even with TLS switched off.
  if (!s.tls.enabled && !s.tls.reality) return ErrNoSecurity;
  if (s.tls.server_name.empty()) return ErrServerNameEmpty;
  return ValidateReality(s);
}

base::Error ValidateTCPReality(const server::Server& s) {
  // One error stands for all of these conditions, so their order does not show to the caller. Only
  // a bad Reality record gets an error of its own.
  const bool ok = s.protocol == server::Protocol::kVLESS && s.transport.type.empty() &&
                  complete(s) && s.tls.enabled && !s.tls.insecure && !s.tls.server_name.empty() &&
                  s.tls.reality && (s.flow.empty() || s.flow == kVisionFlow);
  if (!ok) return ErrInvalidTCPReality;
  return ValidateReality(s);
}

json::Value EngineConfig(const server::Server& s, uint16_t port) {
  json::Value inbound = json::Value::MakeObject({
      {"listen", "127.0.0.1"},
      {"port", port},
      {"protocol", "socks"},
      {"settings", json::Value::MakeObject({{"auth", "noauth"}, {"udp", true}})},
      {"tag", kInboundTag},
  });
  // The VLESS outbound stands ahead of "direct", and routing holds no rule that names either tag.
  json::Value config = json::Value::MakeObject({
      {"inbounds", json::Value::MakeArray({std::move(inbound)})},
      {"outbounds", json::Value::MakeArray(
                        {vlessOutbound(s),
                         json::Value::MakeObject({{"protocol", "freedom"}, {"tag", "direct"}})})},
      {"routing", json::Value::MakeObject({{"domainStrategy", "AsIs"}})},
  });
  // Sorting waits for the finished tree because the helpers add members out of order, such as
  // "host" after "path".
  sortKeys(config);
  return config;
}

base::Result<std::string> RenderEngineConfig(const server::Server& server, uint16_t port) {
  json::Value config = EngineConfig(server, port);
  base::Result<std::string> text = json::Write(config);
  // Runs before the result is looked at, so the tree is wiped on a failed write too. The returned
  // text is not wiped here.
  wipeTexts(config);
  return text;
}

}  // namespace quilo::xhttp
