#include "testing/fakeaccount/quick.h"

#include <chrono>
#include <cstdio>
#include <functional>

#include "base/json/json.h"
#include "testing/fakeaccount/fixture_json.h"

namespace quilo::fakeaccount {

using namespace std::chrono_literals;
using fixturejson::Finish;
using fixturejson::Plus;
using fixturejson::WriteTime;

struct QuickServer::State {
  mutable std::mutex mu;
  QuickFixture fixture;
  std::vector<Flow> flows;
  uint64_t issued = 0;
  bool delay = false;
};

namespace {

using Outcome = QuickServer::Outcome;
using Flow = QuickServer::Flow;
using State = QuickServer::State;

void writeStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : items) w.String(s);
  w.EndArray();
}

std::string member(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.is_object() ? doc.Find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->AsString() : std::string();
}

json::Value parsed(std::string_view body) {
  auto doc = json::Parse(body, 1 << 20);
  return doc ? std::move(*doc) : json::Value();
}

Answer refusal(int status, std::string_view code) {
  return Answer::Json(status, std::string(R"({"error":{"code":")") + std::string(code) + "\"}}");
}

std::string newID(State& s) {
  const unsigned long long n = ++s.issued;
  char buf[64];
  std::snprintf(buf, sizeof buf, "7a1e%04llx-0000-4000-8000-%012llx", n & 0xffff, n);
  return buf;
}

Flow* findFlow(State& s, std::string_view kind, std::string_view id) {
  for (Flow& f : s.flows) {
    if (f.kind == kind && f.id == id) return &f;
  }
  return nullptr;
}

base::Time expiry(const State& s) { return Plus(s.fixture.now, 10min); }

std::string challengeJson(const State& s, const Flow& f) {
  json::Writer w;
  w.BeginObject();
  w.Key("flow_id");
  w.String(f.id);
  WriteTime(w, "expires_at", expiry(s));
  w.Key("terms_version");
  w.String(s.fixture.terms_version);
  w.Key("challenge_id");
  w.String(f.id);
  WriteTime(w, "resend_at", Plus(s.fixture.now, 60s));
  w.EndObject();
  return Finish(w);
}

std::string resultJson(const State& s, const Flow& f, std::string_view status, bool account) {
  json::Writer w;
  w.BeginObject();
  WriteTime(w, "resend_at", base::Time());
  w.Key("status");
  w.String(status);
  w.Key("flow_id");
  w.String(f.id);
  WriteTime(w, "expires_at", expiry(s));
  w.Key("terms_version");
  w.String(s.fixture.terms_version);
  if (account) {
    w.Key("account");
    w.Write(parsed(s.fixture.session.Json()));
  }
  w.EndObject();
  return Finish(w);
}

std::string exchangeJson(const State& s, std::string_view status, bool account) {
  json::Writer w;
  w.BeginObject();
  w.Key("status");
  w.String(status);
  w.Key("interval_seconds");
  w.Int(s.fixture.interval_seconds);
  if (account) {
    w.Key("account");
    w.Write(parsed(s.fixture.session.Json()));
  }
  w.EndObject();
  return Finish(w);
}

// A refusal for a flow that has ended, or nothing while it runs.
std::optional<Answer> ended(const Flow& f) {
  switch (f.outcome) {
    case Outcome::kExpired:
      return refusal(410, "flow_expired");
    case Outcome::kDenied:
      return refusal(403, "UNAUTHORIZED");
    case Outcome::kCancelled:
      return refusal(409, "flow_cancelled");
    default:
      return std::nullopt;
  }
}

Answer emailStart(State& s, const Recorded& r) {
  json::Value doc = parsed(r.body);
  const std::string email = member(doc, "email");
  if (email.find('@') == std::string::npos || member(doc, "requester_verifier").empty()) {
    return refusal(400, "VALIDATION_ERROR");
  }
  Flow f{"email", newID(s), member(doc, "requester_verifier"), r.origin};
  s.flows.push_back(f);
  return Answer::Json(200, challengeJson(s, f));
}

// complete, receipt, recovery, resend and cancel of the quick flow families.
Answer flowAction(State& s, const Recorded& r, const std::string& kind, const std::string& action) {
  json::Value doc = parsed(r.body);
  Flow* f = findFlow(s, kind, member(doc, "flow_id"));
  if (f == nullptr || f->verifier != member(doc, "requester_verifier")) {
    return refusal(401, "UNAUTHORIZED");
  }
  if (action == "cancel") {
    if (f->outcome == Outcome::kExpired) return refusal(410, "flow_expired");
    f->outcome = Outcome::kCancelled;
    return Answer::Status(204);
  }
  if (auto refused = ended(*f)) return *refused;
  if (action == "resend") return Answer::Json(200, challengeJson(s, *f));
  if (action == "receipt") {
    if (!f->last_answer) return refusal(404, "no_completion");
    return Answer::Json(200, *f->last_answer);
  }
  std::string answer;
  if (kind == "mutations") {
    answer = s.fixture.session.Json();
  } else if (kind == "email" && action == "complete") {
    if (member(doc, "code") != s.fixture.code) return refusal(400, "VALIDATION_ERROR");
    f->outcome = Outcome::kApproved;
    answer = resultJson(s, *f, "complete", true);
  } else if (f->outcome == Outcome::kApproved || action == "recovery") {
    answer = resultJson(s, *f, "complete", true);
  } else {
    answer = resultJson(s, *f, "pending", false);
  }
  ++f->completions;
  f->last_answer = answer;
  return Answer::Json(200, answer);
}

Answer loginStart(State& s, const Recorded& r) {
  json::Value doc = parsed(r.body);
  if (member(doc, "requester_verifier").empty() || member(doc, "label").empty()) {
    return refusal(400, "VALIDATION_ERROR");
  }
  Flow f{"login_requests", newID(s), member(doc, "requester_verifier"), r.origin};
  s.flows.push_back(f);
  json::Writer w;
  w.BeginObject();
  w.Key("request_id");
  w.String(f.id);
  w.Key("user_code");
  w.String(s.fixture.user_code);
  w.Key("verification_uri");
  w.String(r.origin + kDevicePagePath);
  WriteTime(w, "expires_at", expiry(s));
  w.Key("interval_seconds");
  w.Int(s.fixture.interval_seconds);
  w.Key("device_grant");
  w.String(s.fixture.device_grant);
  w.EndObject();
  return Answer::Json(200, Finish(w));
}

Answer loginAction(State& s, const Recorded& r, const std::string& action) {
  json::Value doc = parsed(r.body);
  Flow* f = findFlow(s, "login_requests", member(doc, "request_id"));
  if (f == nullptr || f->verifier != member(doc, "requester_verifier") ||
      member(doc, "device_grant") != s.fixture.device_grant) {
    return refusal(401, "UNAUTHORIZED");
  }
  if (action == "cancel") {
    if (f->outcome == Outcome::kPending) f->outcome = Outcome::kCancelled;
    return Answer::Status(204);
  }
  switch (f->outcome) {
    case Outcome::kPending:
      return Answer::Json(200, exchangeJson(s, "pending", false));
    case Outcome::kApproved:
      ++f->completions;
      return Answer::Json(200, exchangeJson(s, "complete", true));
    case Outcome::kDenied:
      return Answer::Json(200, exchangeJson(s, "denied", false));
    case Outcome::kExpired:
      return Answer::Json(200, exchangeJson(s, "expired", false));
    case Outcome::kCancelled:
      return Answer::Json(200, exchangeJson(s, "cancelled", false));
  }
  return refusal(500, "unreachable");
}

void setOutcome(State& s, std::string_view id, Outcome o) {
  std::lock_guard lock(s.mu);
  for (Flow& f : s.flows) {
    if (f.id == id) f.outcome = o;
  }
}

}  // namespace

QuickCapabilitiesFixture QuickCapabilitiesFixture::At(std::vector<std::string> origins) {
  QuickCapabilitiesFixture c;
  c.allowed_public_origins = std::move(origins);
  return c;
}

std::string QuickCapabilitiesFixture::Json() const {
  json::Writer w;
  w.BeginObject();
  w.Key("email_password");
  w.Bool(true);
  w.Key("email_registration");
  w.Bool(true);
  w.Key("quick_auth");
  w.BeginObject();
  for (auto [key, value] :
       {std::pair{"enabled", enabled}, std::pair{"apple", apple}, std::pair{"google", google},
        std::pair{"telegram", telegram}, std::pair{"email_otp", email_otp},
        std::pair{"login_requests", login_requests}}) {
    w.Key(key);
    w.Bool(value);
  }
  w.Key("contract_versions");
  w.BeginArray();
  for (int64_t v : contract_versions) w.Int(v);
  w.EndArray();
  writeStrings(w, "allowed_public_origins", allowed_public_origins);
  w.EndObject();
  w.EndObject();
  return Finish(w);
}

std::string WebPageFixture::Html() const {
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  for (const std::string& p : preloads) html += "<link rel=\"modulepreload\" href=\"" + p + "\">\n";
  for (const std::string& p : styles) html += "<link rel=\"stylesheet\" href=\"" + p + "\">\n";
  for (const std::string& p : scripts) {
    html += "<script type=\"module\" src=\"" + p + "\" crossorigin></script>\n";
  }
  html += "<link rel=\"icon\" href=\"/favicon.ico\">\n</head>\n";
  html += "<body><div id=\"__nuxt\"></div></body>\n</html>\n";
  return html;
}

std::vector<std::string> WebPageFixture::Assets() const {
  std::vector<std::string> out = preloads;
  out.insert(out.end(), styles.begin(), styles.end());
  out.insert(out.end(), scripts.begin(), scripts.end());
  return out;
}

void ServeWebPage(FakeAccount& fake, std::string_view origin, std::string_view path,
                  const WebPageFixture& page) {
  Answer html = Answer::Json(200, page.Html());
  html.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  fake.On(origin, "GET", path, html);
  for (const std::string& asset : page.Assets()) {
    fake.On(origin, "GET", asset, Answer::Json(200, "/* " + asset + " */\n"));
  }
}

QuickFixture QuickFixture::At(const base::Time& now) {
  QuickFixture f;
  f.now = now;
  f.session = SessionFixture::For(FixtureIdentities::Verified(now), now);
  return f;
}

std::shared_ptr<QuickServer> QuickServer::Serve(FakeAccount& fake, std::string_view origin,
                                                QuickFixture fixture) {
  auto state = std::make_shared<State>();
  state->fixture = std::move(fixture);
  auto script = [&](const std::string& tail,
                    std::function<Answer(State&, const Recorded&)> handle) {
    Answer a;
    a.respond = [state, handle](const Recorded& r) {
      std::lock_guard lock(state->mu);
      Answer out = handle(*state, r);
      out.hold = state->delay;
      return out;
    };
    fake.On(origin, "POST", kQuickPrefix + tail, a);
  };
  script("email/start", emailStart);
  for (std::string kind : {"email", "providers", "mutations"}) {
    for (std::string action : {"complete", "receipt", "cancel"}) {
      script(kind + "/" + action, [kind, action](State& s, const Recorded& r) {
        return flowAction(s, r, kind, action);
      });
    }
  }
  for (std::string action : {"resend", "recovery"}) {
    script("email/" + action,
           [action](State& s, const Recorded& r) { return flowAction(s, r, "email", action); });
  }
  script("login-requests/start", loginStart);
  for (std::string action : {"exchange", "cancel"}) {
    script("login-requests/" + action,
           [action](State& s, const Recorded& r) { return loginAction(s, r, action); });
  }
  return std::make_shared<QuickServer>(state);
}

std::string QuickServer::Open(std::string_view kind, std::string_view verifier,
                              std::string_view origin) {
  std::lock_guard lock(state_->mu);
  Flow f{std::string(kind), newID(*state_), std::string(verifier), std::string(origin)};
  state_->flows.push_back(f);
  return f.id;
}

void QuickServer::Approve(std::string_view id) { setOutcome(*state_, id, Outcome::kApproved); }
void QuickServer::Deny(std::string_view id) { setOutcome(*state_, id, Outcome::kDenied); }
void QuickServer::Expire(std::string_view id) { setOutcome(*state_, id, Outcome::kExpired); }

void QuickServer::Delay(bool on) {
  std::lock_guard lock(state_->mu);
  state_->delay = on;
}

std::optional<QuickServer::Flow> QuickServer::Find(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  for (const Flow& f : state_->flows) {
    if (f.id == id) return f;
  }
  return std::nullopt;
}

std::vector<QuickServer::Flow> QuickServer::Flows() const {
  std::lock_guard lock(state_->mu);
  return state_->flows;
}

}  // namespace quilo::fakeaccount
