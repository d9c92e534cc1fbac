#include "testing/fakeaccount/devicekeys.h"

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json/json.h"
#include "base/random.h"
#include "base/uuid.h"
#include "core/account/signedlabels.h"
#include "testing/fakeaccount/bodies.h"
#include "testing/fakeaccount/fixture_json.h"

namespace quilo::fakeaccount {

using fixturejson::Finish;
using fixturejson::Plus;
using fixturejson::WriteTime;

struct DeviceKeyServer::State {
  mutable std::mutex mu;
  DeviceKeyFixture fixture;
  std::map<std::string, std::string, std::less<>> points;  // key id -> enrolled point
  std::vector<Challenge> challenges;
  uint64_t issued = 0;
  size_t recoveries = 0;
  size_t sign_outs = 0;
};

namespace {

using State = DeviceKeyServer::State;

using bodies::member;
using bodies::parsed;
using bodies::refusal;

std::optional<std::string> unpaddedUrl(std::string_view text) {
  auto bytes = base::Base64Decode(text, base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string newID(State& s, unsigned tag) {
  const unsigned long long n = ++s.issued;
  char buf[64];
  std::snprintf(buf, sizeof buf, "d%03x%04llx-0000-4000-8000-%012llx", tag & 0xfff, n & 0xffff, n);
  return buf;
}

base::Time now(const State& s) {
  if (s.fixture.clock != nullptr) return base::Time::FromSystemClock(s.fixture.clock->Now());
  return s.fixture.now;
}

bool bearer(const State& s, const Recorded& r) {
  return r.Header("Authorization") == "Bearer " + s.fixture.access_token;
}

// The message the device key signs, built from what the server issued.
std::string loginMessage(const DeviceKeyServer::Challenge& c) {
  std::string out(account::kDeviceLoginLabel);
  out.push_back('\0');
  for (const std::string* id : {&c.key_id, &c.id}) {
    auto uuid = base::ParseUuid(*id);
    if (!uuid) std::abort();  // the server's own ids always parse
    out.append(reinterpret_cast<const char*>(uuid->bytes.data()), uuid->bytes.size());
  }
  out.append(c.nonce);
  return out;
}

bool verify(const State& s, std::string_view key_id, std::string_view message,
            std::string_view signature) {
  auto found = s.points.find(key_id);
  if (found == s.points.end()) return false;
  auto key = base::EcPublicKey::FromPoint(found->second);
  return key && !key->VerifyDer(message, signature);
}

Answer enrol(State& s, const Recorded& r) {
  if (!bearer(s, r)) return refusal(401, "UNAUTHORIZED");
  json::Value doc = parsed(r.body);
  if (member(doc, "device_token") != s.fixture.device_token) return refusal(401, "UNAUTHORIZED");
  auto point = unpaddedUrl(member(doc, "public_key"));
  if (!point || base::ValidateEcPoint(*point)) return refusal(400, "VALIDATION_ERROR");
  const std::string id = newID(s, 0xe);
  s.points[id] = std::move(*point);
  return Answer::Json(200, R"({"key_id":")" + id + "\"}");
}

Answer challenge(State& s, const Recorded& r) {
  const std::string key_id = member(parsed(r.body), "key_id");
  if (!s.points.contains(key_id)) return refusal(404, "device_key_unknown");
  auto nonce = base::RandomBytes(32);
  if (!nonce) return refusal(500, "random");
  DeviceKeyServer::Challenge c{key_id, newID(s, 0xc), std::move(*nonce),
                               Plus(now(s), s.fixture.challenge_lifetime)};
  s.challenges.push_back(c);
  json::Writer w;
  w.BeginObject();
  w.Key("key_id");
  w.String(c.key_id);
  w.Key("challenge_id");
  w.String(c.id);
  w.Key("nonce");
  w.String(base::Base64Encode(c.nonce, base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded));
  WriteTime(w, "expires_at", c.expires_at);
  w.EndObject();
  return Answer::Json(200, Finish(w));
}

Answer recover(State& s, const Recorded& r) {
  json::Value doc = parsed(r.body);
  const std::string key_id = member(doc, "key_id");
  const std::string id = member(doc, "challenge_id");
  DeviceKeyServer::Challenge* c = nullptr;
  for (auto& each : s.challenges) {
    if (each.id == id && each.key_id == key_id) c = &each;
  }
  if (c == nullptr || c->used) return refusal(401, "UNAUTHORIZED");
  // One try per challenge, whatever its outcome.
  c->used = true;
  if (!(now(s) < c->expires_at)) return refusal(401, "challenge_expired");
  auto nonce = unpaddedUrl(member(doc, "nonce"));
  auto signature = unpaddedUrl(member(doc, "signature"));
  if (!nonce || !signature || *nonce != c->nonce) return refusal(401, "UNAUTHORIZED");
  if (!verify(s, key_id, loginMessage(*c), *signature)) return refusal(401, "UNAUTHORIZED");
  ++s.recoveries;
  return Answer::Json(200, s.fixture.session.TokensJson());
}

Answer signOut(State& s, const Recorded& r) {
  if (!bearer(s, r)) return refusal(401, "UNAUTHORIZED");
  ++s.sign_outs;
  return Answer::Status(204);
}

}  // namespace

DeviceKeyFixture DeviceKeyFixture::For(const AccountFixture& account, const base::Clock& clock) {
  DeviceKeyFixture f;
  f.access_token = account.session.access_token;
  f.device_token = account.device_token;
  f.session = account.session;
  f.clock = &clock;
  f.now = base::Time::FromSystemClock(clock.Now());
  return f;
}

std::shared_ptr<DeviceKeyServer> DeviceKeyServer::Serve(FakeAccount& fake, std::string_view origin,
                                                        DeviceKeyFixture fixture) {
  auto state = std::make_shared<State>();
  state->fixture = std::move(fixture);
  auto script = [&](std::string_view method, std::string_view path,
                    std::function<Answer(State&, const Recorded&)> handle) {
    Answer a;
    a.respond = [state, handle](const Recorded& r) {
      std::lock_guard lock(state->mu);
      return handle(*state, r);
    };
    fake.On(origin, method, path, a);
  };
  script("PUT", kDeviceKeyPath, enrol);
  script("POST", kDeviceKeyChallengePath, challenge);
  script("POST", kDeviceKeySessionPath, recover);
  script("DELETE", kSignOutPath, signOut);
  return std::make_shared<DeviceKeyServer>(state);
}

std::optional<std::string> DeviceKeyServer::Point(std::string_view key_id) const {
  std::lock_guard lock(state_->mu);
  auto found = state_->points.find(key_id);
  if (found == state_->points.end()) return std::nullopt;
  return found->second;
}

bool DeviceKeyServer::Verify(std::string_view key_id, std::string_view message,
                             std::string_view signature) const {
  std::lock_guard lock(state_->mu);
  return verify(*state_, key_id, message, signature);
}

std::vector<DeviceKeyServer::Challenge> DeviceKeyServer::Challenges() const {
  std::lock_guard lock(state_->mu);
  return state_->challenges;
}

size_t DeviceKeyServer::Recoveries() const {
  std::lock_guard lock(state_->mu);
  return state_->recoveries;
}

size_t DeviceKeyServer::SignOuts() const {
  std::lock_guard lock(state_->mu);
  return state_->sign_outs;
}

}  // namespace quilo::fakeaccount
