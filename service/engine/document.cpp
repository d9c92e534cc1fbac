/*
 * Turns the device's bootstrap into documents that are ready to start, best candidate first as the
 * recommendations order them. buildPlanAt checks entitlement and quota, works out one expiry for
 * the whole plan, then parses, verifies, renders and test-builds each candidate's server. A
 * candidate that fails one of those steps is skipped, while a failed account check or a candidate
 * without a profile rejects the whole plan. The configuration text is brought into a normal form
 * before it is stored, and StartupAttemptKey hashes that stored text together with the candidate
 * and the companion.
 */
#include "service/engine/document.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json/json.h"
#include "base/netaddr.h"
#include "base/secret.h"
#include "service/amneziawg/profile.h"
#include "service/engine/document_builder.h"
#include "service/engineconfig/config.h"
#include "service/link/link.h"

namespace quilo::engine {

// Fills the private fields as a friend of Document. The texts are taken by value and moved on, so
// a caller that moves its configuration in does not leave a second full copy behind.
Document DocumentBuilder::Make(std::string raw, const base::Time& expires,
                               const autoconnect::Candidate& candidate, int64_t revision,
                               std::optional<server::Server> companion,
                               std::vector<trafficguard::Endpoint> endpoints) {
  Document d;
  d.raw_ = std::move(raw);
  d.expires_ = expires;
  d.candidate_ = candidate;
  d.revision_ = revision;
  d.companion_ = std::move(companion);
  d.endpoints_ = std::move(endpoints);
  return d;
}

namespace {

constexpr std::string_view kWindows = "windows";
// IP protocol numbers, as the endpoints for the traffic guard carry them.
constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;

// Digits with an optional minus sign: already the plain form of an integer.
bool plainInteger(std::string_view text) {
  // A lone minus sign becomes empty here and is refused below. Forms such as 1.0 or 1e3 fail on
  // the dot or the letter and go on to be converted.
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Objects with their members in ascending byte order of the keys (the last of duplicate keys
// kept, as a map would), and integral numbers in plain integer form. Objects of a configuration
// are small and mostly in order already, so an insertion sort in place does the sorting.
void normalizeValue(json::Value& v) {
  if (v.is_array()) {
    // The order of an array carries meaning, so its items are normalised in place and not sorted.
    for (json::Value& item : v.MutableItems()) normalizeValue(item);
    return;
  }
  if (v.is_number()) {
    // Besides saving work, this leaves an integer too long for 64 bits exactly as written.
    if (plainInteger(v.NumberText())) return;
    // Signed is tried first and unsigned catches the values above its range. For example 1e3
    // becomes 1000, while 0.5 fits neither and keeps its text.
    if (auto i = v.AsInteger<int64_t>()) {
      v = json::Value(*i);
    } else if (auto u = v.AsInteger<uint64_t>()) {
      v = json::Value(*u);
    }
    return;
  }
  if (!v.is_object()) return;
  json::Value::Object& members = v.MutableMembers();
  bool duplicates = false;
  // Everything before i is already sorted. For the keys a, c, b the step at i = 2 moves j from 2
  // to 1, and the rotation turns the list into a, b, c.
  for (size_t i = 1; i < members.size(); ++i) {
    // Stable: among equal keys the one written last stays last.
    size_t j = i;
    while (j > 0 && members[i].key < members[j - 1].key) --j;
    // The scan stopped at a key not greater than this one, so an equal key can only be at j - 1.
    // This must run before the rotation, which puts another member at i.
    if (j > 0 && members[j - 1].key == members[i].key) duplicates = true;
    if (j != i) {
      std::rotate(members.begin() + static_cast<ptrdiff_t>(j),
                  members.begin() + static_cast<ptrdiff_t>(i),
                  members.begin() + static_cast<ptrdiff_t>(i) + 1);
    }
  }
  // Equal keys are now neighbours in the order they were written, so a later value overwrites the
  // one kept: a:1, a:2 leaves a:2. Doing this before the recursion avoids normalising values that
  // are dropped.
  if (duplicates) {
    json::Value::Object kept;
    kept.reserve(members.size());
    for (json::Member& m : members) {
      if (!kept.empty() && kept.back().key == m.key) {
        kept.back().value = std::move(m.value);
      } else {
        kept.push_back(std::move(m));
      }
    }
    members = std::move(kept);
  }
  for (json::Member& m : members) normalizeValue(m.value);
}

// The rendered configuration with logging switched off, in its normal form; empty when it
// cannot be encoded or is too long (the candidate is skipped then).
std::string normalizedConfiguration(json::Value config) {
  // Set before the sort, so that the log entry takes its place among the ordered keys.
  config.Set("log", json::Value::MakeObject({{"disabled", json::Value(true)}}));
  normalizeValue(config);
  auto text = json::Write(config);
  if (!text) return {};
  // A text of exactly the maximum length still passes. A longer one holds credentials too, so it
  // is wiped before it is dropped.
  if (text->size() > kMaxDocumentBytes) {
    base::Wipe(*text);
    return {};
  }
  return std::move(*text);
}

// Usage must be strictly below the limit: 100 of 100 bytes is closed. A recorded exhaustion closes
// the quota whatever the counts say, and so does a disconnect time equal to now.
bool quotaOpen(const account::Quota& q, const base::Time& now) {
  return q.used_bytes < q.limit_bytes && !q.exhausted_at &&
         (!q.disconnect_at || *q.disconnect_at > now);
}

// The node id is compared without regard to ASCII case, the profile id and kind exactly. The
// pointer refers into the bootstrap and is valid only as long as its profile list is unchanged.
const account::Profile* findProfile(const account::Bootstrap& bootstrap,
                                    const autoconnect::Candidate& c) {
  for (const account::Profile& p : bootstrap.profiles) {
    if (p.id == c.profile_id && base::EqualAsciiFold(p.node_id, c.node_id) &&
        p.kind == c.profile_kind) {
      return &p;
    }
  }
  return nullptr;
}

// Covers the VLESS case that IsCompanion does not have to report itself. The transport type must
// be empty, and another platform name turns the rule off.
bool desktopRealityCompanion(const server::Server& s, std::string_view platform) {
  return platform == kWindows && s.protocol == server::Protocol::kVLESS &&
         s.transport.type.empty() && s.tls.enabled && !s.tls.insecure && s.tls.reality.has_value();
}

// Kinds not named here count as TCP. Shadowsocks 2022 needs both, so port 443 gives one endpoint
// with protocol 6 and one with 17, in that order.
std::vector<trafficguard::Endpoint> endpointsOf(const server::Server& s, std::string_view kind) {
  const bool udp = kind == "tuic-udp" || kind == "amneziawg-udp" || kind == "hysteria2-udp";
  std::vector<trafficguard::Endpoint> out{{s.address, s.port, udp ? kUDP : kTCP}};
  if (kind == "shadowsocks-2022") out.push_back({s.address, s.port, kUDP});
  return out;
}

}  // namespace

// The result is compared with the kind the profile claims, so the strings must match the profile
// kinds letter for letter. VLESS over ws with TLS gives vless-websocket-tls; over grpc with
// Reality it gives an empty string.
std::string normalizedKind(const server::Server& s) {
  const server::Protocol p = s.protocol;
  if (p == server::Protocol::kVLESS) {
    if (!s.tls.enabled) return {};
    const bool reality = s.tls.reality.has_value();
    std::string transport;
    const std::string& t = s.transport.type;
    if (t.empty() || t == "tcp") {
      transport = "tcp";
    } else if (t == "ws") {
      transport = "websocket";
    } else if (t == "grpc") {
      transport = "grpc";
    } else if (t == "xhttp") {
      transport = "xhttp";
    } else {
      return {};
    }
    // Reality is accepted only over plain TCP and XHTTP.
    if (reality && transport != "tcp" && transport != "xhttp") return {};
    return "vless-" + transport + (reality ? "-reality" : "-tls");
  }
  if (p == server::Protocol::kVMess) {
    return s.transport.type == "ws" && s.tls.enabled ? "vmess-websocket-tls" : "";
  }
  if (p == server::Protocol::kMieru) {
    return s.mieru && s.mieru->transport == "TCP" ? "mieru-tcp" : "";
  }
  if (p == server::Protocol::kNaive) {
    // A missing naive section counts as not using QUIC.
    return s.tls.enabled && (!s.naive || !s.naive->quic) ? "naive-tcp" : "";
  }
  if (p == server::Protocol::kShadowsocks) {
    return s.method.starts_with("2022-") ? "shadowsocks-2022" : "";
  }
  // From here on the protocol alone decides the kind, and no transport or TLS setting is looked
  // at.
  if (p == server::Protocol::kHysteria2) return "hysteria2-udp";
  if (p == server::Protocol::kAmneziaWG) return "amneziawg-udp";
  if (p == server::Protocol::kTrojan) return "trojan-tls";
  if (p == server::Protocol::kTUIC) return "tuic-udp";
  if (p == server::Protocol::kShadowTLS) return "shadowtls-tcp";
  if (p == server::Protocol::kAnyTLS) return "anytls-tcp";
  if (p == server::Protocol::kSnell) return "snell-tcp";
  return {};
}

Document::~Document() { base::Wipe(raw_); }

// Every early return leaves ok false and the bytes zero. Two such keys compare equal, so a caller
// has to check ok before it treats equal keys as the same document.
StartupKey Document::StartupAttemptKey() const {
  StartupKey key;
  auto candidate = json::ToValue(candidate_);
  if (!candidate) return key;
  // Stays a default JSON value when there is no companion, so the Companion key is written in
  // either case.
  json::Value companion;
  if (companion_) {
    auto text = companion_->MarshalJSON();
    if (!text) return key;
    // The limit is one above the text's own length, so the size can never be the reason for a
    // refusal.
    auto parsed = json::Parse(*text, text->size() + 1);
    // Wiped before the parse result is checked, so that a failed parse does not leave the text
    // behind.
    base::Wipe(*text);
    if (!parsed) return key;
    companion = std::move(*parsed);
  }
  // The key names and their order go into the hash. Changing them changes the key of every
  // document.
  json::Writer w;
  w.BeginObject();
  w.Key("Candidate");
  w.Write(*candidate);
  w.Key("Raw");
  w.String(raw_);
  w.Key("Companion");
  w.Write(companion);
  w.EndObject();
  auto encoded = w.Finish();
  if (!encoded) return key;
  const std::string digest = base::Sha256(*encoded);
  base::Wipe(*encoded);
  // A SHA-256 digest has 32 bytes, exactly the size of the key.
  std::memcpy(key.bytes.data(), digest.data(), key.bytes.size());
  key.ok = true;
  return key;
}

base::Result<std::vector<Document>> buildPlanAt(const account::Bootstrap& bootstrap,
                                                const account::Recommendations& recommendations,
                                                const autoconnect::Selection& selection,
                                                const std::vector<std::string>& supported_kinds,
                                                std::string_view platform, const base::Time& now) {
  auto prepared = recommendations.Prepare(bootstrap, selection, supported_kinds, now);
  if (!prepared) return base::Fail(ErrConfigurationRejected);

  const account::Entitlement& entitlement = bootstrap.entitlement;
  // An entitlement that ends exactly now has already ended.
  if (entitlement.expires_at && *entitlement.expires_at <= now) {
    return base::Fail(ErrConfigurationRejected);
  }
  if (bootstrap.quota && !quotaOpen(*bootstrap.quota, now)) {
    return base::Fail(ErrConfigurationRejected);
  }

  // Takes the earliest of up to three times, and one that is not set puts no limit. With a
  // bootstrap until 12:00, an entitlement until 11:30 and a disconnect at 11:45, each document
  // expires at 11:30.
  base::Time expires = bootstrap.expires_at;
  if (entitlement.expires_at && *entitlement.expires_at < expires) {
    expires = *entitlement.expires_at;
  }
  if (bootstrap.quota && bootstrap.quota->disconnect_at &&
      *bootstrap.quota->disconnect_at < expires) {
    expires = *bootstrap.quota->disconnect_at;
  }

  const engineconfig::Options options = engineconfig::DefaultOptions();
  std::vector<Document> plan;
  for (const autoconnect::Candidate& candidate : prepared->candidates) {
    const account::Profile* profile = findProfile(bootstrap, candidate);
    // A candidate without its profile means the two inputs do not belong together, so the whole
    // plan is refused instead of skipping one entry.
    if (profile == nullptr) return base::Fail(ErrConfigurationRejected);

    auto parsed = link::Parse(profile->payload.Reveal());
    if (!parsed) continue;
    server::Server s = std::move(*parsed);
    // The parsed link has to confirm the protocol and kind the profile states, and a server that
    // turns certificate checks off is left out.
    if (s.ProtocolText() != profile->protocol || normalizedKind(s) != profile->kind ||
        s.tls.insecure) {
      continue;
    }
    // Validate returns an error, so a true value means the server was refused.
    if (s.protocol == server::Protocol::kAmneziaWG && amneziawg::Validate(s)) continue;
    if (platform == kWindows && s.protocol == server::Protocol::kVMess && s.tls.enabled &&
        (s.security.empty() || s.security == "auto")) {
      // Replaced before rendering, so the configuration names a fixed cipher and not a choice left
      // to the engine.
      s.security = "aes-128-gcm";
    }

    // The builder's document itself is normalised, rather than its text parsed back: the same
    // result (BuildConfig and BuildCompanionConfig write exactly this value) without a parse.
    // Companion mode here is always one BuildCompanionConfig accepts.
    const bool companion = engineconfig::IsCompanion(s) || desktopRealityCompanion(s, platform);
    auto rendered = engineconfig::buildConfigValue(options, companion, s);
    if (!rendered) continue;
    std::string raw = normalizedConfiguration(std::move(*rendered));
    if (raw.empty()) continue;
    // A returned error means the engine would not accept the text. It is wiped here because no
    // document will take it over.
    if (engineconfig::CheckConfig(raw)) {
      base::Wipe(raw);
      continue;
    }

    std::optional<server::Server> companion_server;
    if (companion) {
      companion_server = s;
      // The link is wiped in the copy only, so its content is neither kept in the document nor
      // hashed into the startup key.
      base::Wipe(companion_server->link);
    }
    plan.push_back(DocumentBuilder::Make(std::move(raw), expires, candidate,
                                         bootstrap.config_revision, std::move(companion_server),
                                         endpointsOf(s, profile->kind)));
  }
  // Reached when every candidate was skipped, and also when there were none to begin with.
  if (plan.empty()) return base::Fail(ErrConfigurationRejected);
  return plan;
}

base::Result<std::vector<Document>> buildPlanForPlatform(
    const account::Bootstrap& bootstrap, const account::Recommendations& recommendations,
    const autoconnect::Selection& selection, const std::vector<std::string>& supported_kinds,
    std::string_view platform) {
  const base::Time now = base::Time::FromSystemClock(base::RealClock().Now());
  return buildPlanAt(bootstrap, recommendations, selection, supported_kinds, platform, now);
}

base::Result<std::vector<Document>> BuildPlan(const account::Bootstrap& bootstrap,
                                              const account::Recommendations& recommendations,
                                              const autoconnect::Selection& selection,
                                              const std::vector<std::string>& supported_kinds) {
  return buildPlanForPlatform(bootstrap, recommendations, selection, supported_kinds, kWindows);
}

}  // namespace quilo::engine
