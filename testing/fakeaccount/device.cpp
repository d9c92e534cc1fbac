#include "testing/fakeaccount/device.h"

#include <chrono>
#include <cstdlib>

#include "base/encoding.h"
#include "base/json/json.h"
#include "testing/fakeaccount/fixture_json.h"

namespace quilo::fakeaccount {
namespace {

using fixturejson::Finish;
using fixturejson::Plus;
using fixturejson::WriteOptionalTime;
using fixturejson::WriteTime;

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string realityKey() {
  return base::Base64Encode(std::string(32, '\x11'), base::Base64Alphabet::kUrl,
                            base::Base64Padding::kUnpadded);
}
std::string psk16() { return base::Base64Encode(std::string(16, 'k')); }
// A WireGuard key whose standard base64 form needs no escaping in a link except its padding.
std::string wgKey(char fill) {
  std::string text = base::Base64Encode(std::string(32, fill));
  if (text.ends_with("=")) text = text.substr(0, text.size() - 1) + "%3D";
  return text;
}

// Nodes: NL has two, every other country one.
constexpr char kNodeNL1[] = "0d6f1c3e-9b2a-4c57-8e41-7a3b5c9d1e01";
constexpr char kNodeNL2[] = "0d6f1c3e-9b2a-4c57-8e41-7a3b5c9d1e02";
constexpr char kNodeDE[] = "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c03";
constexpr char kNodeUS[] = "2b3c4d5e-6f7a-4b2c-8d3e-4f5a6b7c8d04";
constexpr char kNodeJP[] = "3c4d5e6f-7a8b-4c3d-9e4f-5a6b7c8d9e05";
constexpr char kNodeSE[] = "4d5e6f7a-8b9c-4d4e-8f5a-6b7c8d9e0f06";

std::string vmessLink() {
  return "vmess://" + base::Base64Encode(R"({"v":"2","ps":"US vmess","add":"us1.quilo-test.net",)"
                                         R"("port":"443","id":")" +
                                         kUUID +
                                         R"(","aid":"0","scy":"auto","net":"ws","path":"/vm",)"
                                         R"("host":"cdn.quilo-test.net","tls":"tls",)"
                                         R"("sni":"cdn.quilo-test.net"})");
}

// Opens an account API document with the members each one starts with: its schema version, the
// configuration revision it belongs to and when it was generated.
void beginDocument(json::Writer& w, int schema_version, int64_t config_revision,
                   const base::Time& generated_at) {
  w.BeginObject();
  w.Key("schema_version");
  w.Int(schema_version);
  w.Key("config_revision");
  w.Int(config_revision);
  WriteTime(w, "generated_at", generated_at);
}

}  // namespace

std::vector<FixtureProfile> FixtureProfiles() {
  const std::string v = "vless://" + kUUID + "@";
  return {
      {"NL", "nl-reality", kNodeNL1, "vless-tcp-reality", "vless", "Amsterdam Reality",
       v + "nl1.quilo-test.net:443?security=reality&sni=www.example.org&pbk=" + realityKey() +
           "&sid=0a&flow=xtls-rprx-vision&fp=chrome#NL"},
      {"NL", "nl-tls", kNodeNL1, "vless-tcp-tls", "vless", "Amsterdam TLS",
       v + "nl1.quilo-test.net:8443?security=tls&sni=nl1.quilo-test.net&fp=chrome#NL"},
      {"NL", "nl-xhttp-reality", kNodeNL2, "vless-xhttp-reality", "vless", "Rotterdam XHTTP",
       v + "nl2.quilo-test.net:443?type=xhttp&path=/x&mode=auto&security=reality&"
           "sni=www.example.org&pbk=" +
           realityKey() + "&sid=0b#NL"},
      {"", "nl-xhttp-tls", kNodeNL2, "vless-xhttp-tls", "vless", "Rotterdam XHTTP TLS",
       v + "nl2.quilo-test.net:2053?type=xhttp&path=/x&mode=stream-one&security=tls&"
           "sni=nl2.quilo-test.net"},
      {"DE", "de-grpc", kNodeDE, "vless-grpc-tls", "vless", "Frankfurt gRPC",
       v + "de1.quilo-test.net:443?type=grpc&serviceName=g&security=tls&sni=de1.quilo-test.net"},
      {"DE", "de-ws", kNodeDE, "vless-websocket-tls", "vless", "Frankfurt WebSocket",
       v + "de1.quilo-test.net:8443?type=ws&path=/ws&host=cdn.quilo-test.net&security=tls&"
           "sni=cdn.quilo-test.net"},
      {"DE", "de-hy2", kNodeDE, "hysteria2-udp", "hysteria2", "Frankfurt Hysteria",
       "hy2://user:pw@de1.quilo-test.net:443?sni=de1.quilo-test.net&alpn=h3&obfs=salamander&"
       "obfs-password=o"},
      {"SE", "se-awg", kNodeSE, "amneziawg-udp", "amneziawg", "Stockholm AmneziaWG",
       "awg://" + wgKey('A') + "@198.51.100.1:51820?publickey=" + wgKey('B') +
           "&address=10.8.0.2&jc=4&jmin=40&jmax=70&s1=50&s2=100&h1=5&h2=6&h3=7&h4=8"},
      {"US", "us-trojan", kNodeUS, "trojan-tls", "trojan", "New York Trojan",
       "trojan://pw@us1.quilo-test.net:443?sni=us1.quilo-test.net"},
      {"US", "us-ss", kNodeUS, "shadowsocks-2022", "shadowsocks", "New York Shadowsocks",
       "ss://" + base::Base64Encode("2022-blake3-aes-128-gcm:" + psk16()) +
           "@us1.quilo-test.net:8388#US"},
      {"US", "us-vmess", kNodeUS, "vmess-websocket-tls", "vmess", "New York VMess", vmessLink()},
      {"JP", "jp-tuic", kNodeJP, "tuic-udp", "tuic", "Tokyo TUIC",
       "tuic://" + kUUID +
           ":pw@jp1.quilo-test.net:443?congestion_control=bbr&udp_relay_mode=quic&alpn=h3&"
           "sni=jp1.quilo-test.net"},
      {"JP", "jp-naive", kNodeJP, "naive-tcp", "naive", "Tokyo Naive",
       "naive+https://u:p@jp1.quilo-test.net:8443"},
      {"JP", "jp-shadowtls", kNodeJP, "shadowtls-tcp", "shadowtls", "Tokyo ShadowTLS",
       "shadowtls://pw@jp1.quilo-test.net:443?sni=cover.example&"
       "ss_method=2022-blake3-aes-128-gcm&ss_server_psk=" +
           psk16() + "&ss_user_psk=" + psk16() + "&ss_port=8388"},
      {"SE", "se-anytls", kNodeSE, "anytls-tcp", "anytls", "Stockholm AnyTLS",
       "anytls://pw@se1.quilo-test.net:443?sni=se1.quilo-test.net"},
      {"SE", "se-mieru", kNodeSE, "mieru-tcp", "mieru", "Stockholm Mieru",
       "mierus://u:p@se1.quilo-test.net?profile=default&port=8964&protocol=tcp"},
      {"SE", "se-snell", kNodeSE, "snell-tcp", "snell", "Stockholm Snell",
       "snell://uk:psk@se1.quilo-test.net:6333?version=4&obfs=http&obfs-host=o.example&"
       "network=tcp"},
  };
}

FixtureProfile FixtureProfileOfKind(std::string_view kind) {
  for (FixtureProfile& p : FixtureProfiles()) {
    if (p.kind == kind) return p;
  }
  std::abort();
}

BootstrapFixture BootstrapFixture::Premium(const base::Time& now) {
  BootstrapFixture b;
  b.generated_at = now;
  b.expires_at = Plus(now, std::chrono::hours(1));
  b.profiles = FixtureProfiles();
  return b;
}

BootstrapFixture BootstrapFixture::Free(const base::Time& now, int64_t used_bytes) {
  BootstrapFixture b = Premium(now);
  b.entitlement_kind = "free";
  b.unlimited = false;
  b.ad_free = false;
  FixtureQuota q;
  q.used_bytes = used_bytes;
  q.rolls_at = Plus(now, std::chrono::hours(24 * 20));
  b.quota = q;
  return b;
}

std::string BootstrapFixture::Json() const {
  json::Writer w;
  beginDocument(w, schema_version, config_revision, generated_at);
  WriteTime(w, "expires_at", expires_at);
  w.Key("cache_max_age_seconds");
  w.Int(cache_max_age_seconds);
  w.Key("entitlement");
  w.BeginObject();
  w.Key("kind");
  w.String(entitlement_kind);
  w.Key("unlimited");
  w.Bool(unlimited);
  w.Key("ad_free");
  w.Bool(ad_free);
  WriteOptionalTime(w, "expires_at", entitlement_expires_at);
  w.EndObject();
  if (quota) {
    w.Key("quota");
    w.BeginObject();
    w.Key("limit_bytes");
    w.Int(quota->limit_bytes);
    w.Key("used_bytes");
    w.Int(quota->used_bytes);
    WriteTime(w, "rolls_at", quota->rolls_at);
    WriteOptionalTime(w, "exhausted_at", quota->exhausted_at);
    WriteOptionalTime(w, "disconnect_at", quota->disconnect_at);
    w.EndObject();
  }
  w.Key("profiles");
  w.BeginArray();
  for (const FixtureProfile& p : profiles) {
    w.BeginObject();
    if (!p.country_code.empty()) {
      w.Key("country_code");
      w.String(p.country_code);
    }
    w.Key("id");
    w.String(p.id);
    w.Key("node_id");
    w.String(p.node_id);
    w.Key("kind");
    w.String(p.kind);
    w.Key("protocol");
    w.String(p.protocol);
    w.Key("label");
    w.String(p.label);
    w.Key("payload");
    w.String(p.payload);
    w.EndObject();
  }
  w.EndArray();
  w.Key("features");
  w.BeginObject();
  w.Key("automatic_connection");
  w.Bool(automatic_connection);
  w.Key("map_origin");  // a switch this client does not know: ignored
  w.Bool(true);
  w.EndObject();
  w.EndObject();
  return Finish(w);
}

RecommendationsFixture RecommendationsFixture::For(const BootstrapFixture& bootstrap,
                                                   const base::Time& now,
                                                   const std::vector<std::string>& profile_ids) {
  RecommendationsFixture r;
  r.config_revision = bootstrap.config_revision;
  r.generated_at = now;
  r.valid_until = Plus(now, std::chrono::minutes(10));
  auto add = [&r](const FixtureProfile& p) {
    // A profile without a country is recommended under its node's country.
    r.candidates.push_back({p.id, p.node_id, p.country_code.empty() ? "NL" : p.country_code,
                            p.kind});
  };
  if (profile_ids.empty()) {
    for (const FixtureProfile& p : bootstrap.profiles) {
      if (r.candidates.size() == 6) break;
      add(p);
    }
    return r;
  }
  for (const std::string& id : profile_ids) {
    for (const FixtureProfile& p : bootstrap.profiles) {
      if (p.id == id) {
        add(p);
        break;
      }
    }
  }
  return r;
}

std::string RecommendationsFixture::Json() const {
  json::Writer w;
  beginDocument(w, schema_version, config_revision, generated_at);
  WriteTime(w, "valid_until", valid_until);
  w.Key("source");
  w.String(source);
  w.Key("candidates");
  w.BeginArray();
  for (const FixtureCandidate& c : candidates) {
    w.BeginObject();
    w.Key("profile_id");
    w.String(c.profile_id);
    w.Key("node_id");
    w.String(c.node_id);
    w.Key("country_code");
    w.String(c.country_code);
    w.Key("profile_kind");
    w.String(c.profile_kind);
    w.EndObject();
  }
  w.EndArray();
  if (!origin_json.empty()) {
    auto origin = json::Parse(origin_json, origin_json.size() + 1);
    if (!origin) std::abort();
    w.Key("origin");
    w.Write(*origin);
  }
  w.EndObject();
  return Finish(w);
}

LeaseFixture LeaseFixture::At(const base::Time& now) {
  LeaseFixture l;
  l.expires_at = Plus(now, std::chrono::seconds(120));
  return l;
}

std::string LeaseFixture::Json() const {
  json::Writer w;
  w.BeginObject();
  w.Key("connection_id");
  w.String(connection_id);
  WriteTime(w, "expires_at", expires_at);
  w.Key("credential_version");
  w.Int(credential_version);
  w.Key("renew_after_seconds");
  w.Int(renew_after_seconds);
  w.EndObject();
  return Finish(w);
}

std::string DeviceCapabilitiesJson(bool connection_leases) {
  return std::string(R"({"email_password":true,"email_registration":true,"connection_leases":)") +
         (connection_leases ? "true" : "false") + R"(,"quick_auth":{"enabled":true}})";
}

Answer ProvisioningAnswer(std::optional<std::string> retry_after) {
  Answer a = Answer::Json(503, R"({"error":{"code":"DEVICE_PROVISIONING"}})");
  if (retry_after) a.headers.push_back({"Retry-After", *retry_after});
  return a;
}

void ServeDevice(FakeAccount& fake, std::string_view origin, const BootstrapFixture& bootstrap,
                 const RecommendationsFixture& recommendations, const LeaseFixture& lease) {
  fake.On(origin, "GET", kBootstrapPath, Answer::Json(200, bootstrap.Json()));
  fake.On(origin, "POST", kRecommendationsPath, Answer::Json(200, recommendations.Json()));
  fake.On(origin, "POST", kConnectionsPath, Answer::Json(200, lease.Json()));
  const std::string one = std::string(kConnectionsPath) + "/" + lease.connection_id;
  fake.On(origin, "PUT", one, Answer::Json(200, lease.Json()));
  fake.On(origin, "DELETE", one, Answer::Status(202));
}

}  // namespace quilo::fakeaccount
