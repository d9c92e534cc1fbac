/*
 * Plays the server side of quick sign-in and of account changes on top of a FakeAccount. Serve
 * registers a handler per path; a handler runs under the state's mutex, reads the request body,
 * moves a flow, grant or step-up along and returns an Answer. A flow begins at a start request or
 * at Open, and its outcome is set by handlers or by the test. A re-authentication or a confirmed
 * step-up yields a grant, the grant opens a mutations flow or proves a link, and completing a
 * mutations flow edits the fixture's identities.
 */
#include "testing/fakeaccount/quick.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json/json.h"
#include "base/random.h"
#include "base/url.h"
#include "base/uuid.h"
#include "core/account/signedlabels.h"
#include "testing/fakeaccount/bodies.h"
#include "testing/fakeaccount/fixture_json.h"

namespace quilo::fakeaccount {

using namespace std::chrono_literals;
using fixturejson::Finish;
using fixturejson::Plus;
using fixturejson::WriteTime;

// What the handlers and the test share. A handler holds mu for its whole run, so the helpers it
// calls take a State& and must not lock again; setOutcome and the QuickServer methods are called
// from outside and lock for themselves.
struct QuickServer::State {
  mutable std::mutex mu;
  std::condition_variable flow_added;  // a flow joined `flows`
  QuickFixture fixture;
  // Flows are appended and never removed. An append may move them, so a Flow* must not be used
  // after addFlowLocked.
  std::vector<Flow> flows;
  // One counter for flows, grants, step-ups and added identities, so an id is not shared between
  // them.
  uint64_t issued = 0;
  bool delay = false;
  std::string cut_tail;  // CutNextAnswer's
  // Used grants stay here with their mark, which is how a second use is recognised.
  std::vector<Grant> grants;
  std::vector<StepUp> step_ups;
  // Answers to the starts of changes, by idempotency key: a repeated start gets the same flow.
  std::map<std::string, std::string> started;
  // The grant each e-mail re-authentication hands out once its code is in, by flow id.
  std::map<std::string, Grant> reauths;
  // The change each mutations flow makes, by flow id; erased once the account shows it.
  std::map<std::string, Grant> changes;
  // Null until UseDeviceKeys; step-ups are refused until then.
  std::shared_ptr<const DeviceKeyServer> keys;
};

namespace {

using Outcome = QuickServer::Outcome;
using Flow = QuickServer::Flow;
using State = QuickServer::State;
using Grant = QuickServer::Grant;
using StepUp = QuickServer::StepUp;

// Under s.mu.
void addFlowLocked(State& s, const Flow& f) {
  s.flows.push_back(f);
  // Wakes all waiters, since each may wait for another kind or number of flows.
  s.flow_added.notify_all();
}

void writeStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : items) w.String(s);
  w.EndArray();
}

using bodies::member;
using bodies::parsed;
using bodies::refusal;

// The counter appears twice, cut to 16 bits in the first group and in full in the last: the first
// id is 7a1e0001-0000-4000-8000-000000000001. The result has to stay a well-formed UUID, because
// stepUpMessage parses it back and aborts if it cannot.
std::string newID(State& s) {
  const unsigned long long n = ++s.issued;
  char buf[64];
  std::snprintf(buf, sizeof buf, "7a1e%04llx-0000-4000-8000-%012llx", n & 0xffff, n);
  return buf;
}

// The kind is part of the match, so a flow's id is unknown at the paths of another family. The
// pointer leads into s.flows and is good until the next flow is added.
Flow* findFlow(State& s, std::string_view kind, std::string_view id) {
  for (Flow& f : s.flows) {
    if (f.kind == kind && f.id == id) return &f;
  }
  return nullptr;
}

// With a clock in the fixture, time moves as the test moves that clock; without one it stands
// still at the fixture's now.
base::Time now(const State& s) {
  return s.fixture.clock ? base::Time::FromSystemClock(s.fixture.clock->Now()) : s.fixture.now;
}

// Counted from the moment of the answer and not stored in the flow, so with a moving clock a later
// answer carries a later expiry. Expiring a flow is a matter of its outcome, not of this time.
base::Time expiry(const State& s) { return Plus(now(s), s.fixture.flow_lifetime); }

// Answers both a start and a resend. The flow's id doubles as the challenge id, so a client can
// send back either one.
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
  WriteTime(w, "resend_at", Plus(now(s), 60s));
  w.EndObject();
  return Finish(w);
}

// The account is read from the fixture when the answer is built, so identity changes made before
// then show up in it.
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

std::string grantJson(const State& s, const Grant& g);
Grant& newGrant(State& s, const json::Value& doc, std::string proof_kind);

Answer emailStart(State& s, const Recorded& r) {
  json::Value doc = parsed(r.body);
  const std::string email = member(doc, "email");
  if (email.find('@') == std::string::npos || member(doc, "requester_verifier").empty()) {
    return refusal(400, "VALIDATION_ERROR");
  }
  // Positional: kind, id, verifier, origin. The verifier is what later requests must repeat to act
  // on this flow.
  Flow f{"email", newID(s), member(doc, "requester_verifier"), r.origin};
  f.purpose = member(doc, "purpose");
  f.email = email;
  addFlowLocked(s, f);
  // A re-authentication proves the e-mail identity for the operation it was started for.
  if (f.purpose == "reauth") {
    Grant g = newGrant(s, doc, "email");
    // newGrant has just appended the grant to s.grants, where it would count as issued. It is
    // taken back off and parked in s.reauths until the code is in; g is a copy, so the pop does
    // not touch it.
    s.grants.pop_back();
    for (const FixtureIdentity& i :
         s.fixture.session.account.identities.value_or(std::vector<FixtureIdentity>{})) {
      if (i.provider == "email") g.proof_identity_id = i.id;
    }
    s.reauths[f.id] = std::move(g);
  }
  return Answer::Json(200, challengeJson(s, f));
}

const json::Value* object(const json::Value& doc, std::string_view key);

// Whether f is an e-mail sign-in of the fixture's new account or of its recovery.
bool signUpOrRecovery(const State& s, const Flow& f) {
  return f.purpose == "login" && !f.email.empty() &&
         (f.email == s.fixture.new_account_email || f.email == s.fixture.recovery_email);
}

// Whether a completion accepts the fixture's terms version.
bool acceptedTerms(const State& s, const json::Value& doc) {
  const json::Value* terms = object(doc, "terms");
  if (terms == nullptr || member(*terms, "version") != s.fixture.terms_version) return false;
  const json::Value* accepted = terms->Find("accepted");
  return accepted != nullptr && accepted->is_bool() && accepted->AsBool();
}

// A grant of s for a link, not yet used up, with this id.
Grant* linkGrant(State& s, std::string_view id) {
  for (Grant& g : s.grants) {
    // An empty id matches nothing, so a completion without grant_id finds no grant here.
    if (!id.empty() && g.id == id && g.operation_kind == "link" && !g.used) return &g;
  }
  return nullptr;
}

// The answer to the completion of an e-mail flow f whose code (or grant) was taken.
Answer emailCompletion(State& s, Flow& f, const json::Value& doc) {
  if (f.purpose == "reauth") {
    auto it = s.reauths.find(f.id);
    if (it == s.reauths.end()) return refusal(409, "flow_used");
    // Copied before the erase, which destroys the stored grant. With the entry gone, completing
    // the same re-authentication again gets 409 flow_used.
    Grant g = it->second;
    s.reauths.erase(it);
    // The five minutes start anew when the code is in, not when the flow was started.
    g.expires_at = Plus(now(s), 5min);
    s.grants.push_back(g);
    f.outcome = Outcome::kApproved;
    // The finished result is parsed again so that the grant can be added as one more member beside
    // the usual ones.
    json::Value out = parsed(resultJson(s, f, "complete", false));
    out.Add("reauth", parsed(grantJson(s, g)));
    json::Writer w;
    w.Write(out);
    return Answer::Json(200, Finish(w));
  }
  // Without a grant_id the answer is link_required and the flow stays open for a second
  // completion. A grant_id that names no unused link grant gets 403. A fitting grant is used up
  // here and the link completes.
  if (s.fixture.link_requires_proof && f.purpose == "link") {
    Grant* g = linkGrant(s, member(doc, "grant_id"));
    if (g == nullptr) {
      if (!member(doc, "grant_id").empty()) return refusal(403, "UNAUTHORIZED");
      return Answer::Json(200, resultJson(s, f, "link_required", false));
    }
    g->used = true;
  }
  f.outcome = Outcome::kApproved;
  return Answer::Json(200, resultJson(s, f, "complete", true));
}

// The first completion of a mutations flow makes its change in the account's identities.
void applyChange(State& s, const std::string& flow_id) {
  auto it = s.changes.find(flow_id);
  if (it == s.changes.end()) return;
  // Copied before the erase. Erasing first makes the change happen once: a repeated completion
  // returns above and just shows the account as it is.
  const Grant change = it->second;
  s.changes.erase(it);
  auto& identities = s.fixture.session.account.identities;
  if (!identities) identities.emplace();
  if (change.operation_kind == "unlink") {
    std::erase_if(*identities,
                  [&](const FixtureIdentity& i) { return i.id == change.identity_id; });
  } else if (change.operation_kind == "password_setup") {
    identities->push_back({newID(s), "password", true});
  }
}

// complete, receipt, recovery, resend and cancel of the quick flow families.
Answer flowAction(State& s, const Recorded& r, const std::string& kind, const std::string& action) {
  json::Value doc = parsed(r.body);
  Flow* f = findFlow(s, kind, member(doc, "flow_id"));
  // An unknown flow and a wrong verifier get the same answer, so the client cannot tell which of
  // the two it was.
  if (f == nullptr || f->verifier != member(doc, "requester_verifier")) {
    return refusal(401, "UNAUTHORIZED");
  }
  // Handled before the check for ended flows, so a repeated cancel gets 204 again and an approved
  // flow can still be cancelled. An expired flow keeps its outcome and gets 410.
  if (action == "cancel") {
    if (f->outcome == Outcome::kExpired) return refusal(410, "flow_expired");
    f->outcome = Outcome::kCancelled;
    return Answer::Status(204);
  }
  if (auto refused = ended(*f)) return *refused;
  if (action == "resend") return Answer::Json(200, challengeJson(s, *f));
  if (action == "receipt") {
    // Returns the stored text of the last completion unchanged, so a client that lost that answer
    // can fetch it without completing again.
    if (!f->last_answer) return refusal(404, "no_completion");
    return Answer::Json(200, *f->last_answer);
  }
  std::string answer;
  if (kind == "mutations") {
    // The change comes first, since the answer is the whole session and must already show it. This
    // family answers with the bare session, without a status or flow id.
    applyChange(s, f->id);
    answer = s.fixture.session.Json();
  } else if (kind == "email" && action == "complete" && signUpOrRecovery(s, *f)) {
    // A new account or a recovery: first the code, then the terms (a recovery's confirmation
    // comes as "recovery").
    const bool new_account = f->email == s.fixture.new_account_email;
    // For a new account the first completion brings the code and gets registration_required; the
    // next brings accepted terms and needs no code. Accepted terms before the code do not get past
    // this test and fall through to the code check.
    if (new_account && f->code_taken && acceptedTerms(s, doc)) {
      f->outcome = Outcome::kApproved;
      answer = resultJson(s, *f, "complete", true);
    } else if (member(doc, "code") != s.fixture.code) {
      return refusal(400, "VALIDATION_ERROR");
    } else {
      f->code_taken = true;
      answer =
          resultJson(s, *f, new_account ? "registration_required" : "recovery_required", false);
    }
  } else if (kind == "email" && action == "complete") {
    // A link waiting for its proof sends the grant instead of the code.
    const bool proved =
        s.fixture.link_requires_proof && f->purpose == "link" && !member(doc, "grant_id").empty();
    // A grant_id only lifts the need for the code; whether the grant is good is decided in
    // emailCompletion.
    if (!proved && member(doc, "code") != s.fixture.code) return refusal(400, "VALIDATION_ERROR");
    Answer done = emailCompletion(s, *f, doc);
    // A refusal returns before the bookkeeping below, so it neither counts as a completion nor
    // replaces the receipt. A link_required answer has status 200 and does both.
    if (done.status != 200) return done;
    answer = done.body;
  } else if (f->outcome == Outcome::kApproved || action == "recovery") {
    // A provider flow reaches this once the test has approved it and is pending until then. The
    // recovery action gets the complete answer without waiting for an approval.
    answer = resultJson(s, *f, "complete", true);
  } else {
    answer = resultJson(s, *f, "pending", false);
  }
  // Pending and intermediate answers are counted and kept for the receipt too, not just final
  // ones.
  ++f->completions;
  f->last_answer = answer;
  return Answer::Json(200, answer);
}

constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// The first login request gets the fixture's code; each later one a code of its own.
std::string nextUserCode(const State& s) {
  size_t n = 0;
  // Counts the login requests so far, so the caller must ask for the code before it adds its own
  // flow.
  for (const Flow& f : s.flows) n += f.kind == "login_requests" ? 1 : 0;
  if (n == 0) return s.fixture.user_code;
  std::string tail;
  for (int i = 0; i < 4; ++i, n /= kCodeAlphabet.size()) {
    // Writes n in base 32, last digit first, padded with A to four places: n = 1 gives AAAB and n
    // = 33 gives AABB.
    tail.insert(tail.begin(), kCodeAlphabet[n % kCodeAlphabet.size()]);
  }
  // The first five characters are the fixture's first group and its dash. The fixture's code
  // therefore has to be at least that long, and later codes differ from it in the second group.
  return s.fixture.user_code.substr(0, 5) + tail;
}

// A typed code in the canonical "XXXX-XXXX" form; empty when it cannot be one.
std::string typedCode(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Dashes and spaces may stand anywhere, and lower case is accepted: "abcd 2345" becomes
    // "ABCD-2345". I, O, 0 and 1 are not in the alphabet, so a text with one of them gives an
    // empty result.
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kCodeAlphabet.find(c) == std::string_view::npos) return {};
    out.push_back(c);
  }
  if (out.size() != 8) return {};
  return out.insert(4, "-");
}

Answer page(int status, std::string_view text) {
  Answer a = Answer::Json(status, "<!DOCTYPE html>\n<html><body><p>" + std::string(text) +
                                      "</p></body></html>\n");
  // Replaces the headers Json set, so that the page goes out as HTML.
  a.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return a;
}

// The device page's form: the user approves the login request whose code they typed.
Answer devicePage(State& s, const Recorded& r) {
  auto form = base::ParseUrlQuery(r.body);
  std::string code;
  if (form) {
    for (const auto& [key, value] : *form) {
      // If the form holds several code fields, the last one counts. A form that cannot be parsed
      // leaves the code empty, which ends in the 404 page.
      if (key == "code") code = typedCode(value);
    }
  }
  for (Flow& f : s.flows) {
    // The origin has to be the one the request was started at. Just pending requests qualify, so a
    // code approves once and a denied, expired or cancelled request stays as it is.
    if (!code.empty() && f.kind == "login_requests" && f.user_code == code &&
        f.origin == r.origin && f.outcome == Outcome::kPending) {
      f.outcome = Outcome::kApproved;
      return page(200, "Approved. You may return to the app.");
    }
  }
  return page(404, "No sign-in request waits for this code.");
}

Answer loginStart(State& s, const Recorded& r) {
  json::Value doc = parsed(r.body);
  if (member(doc, "requester_verifier").empty() || member(doc, "label").empty()) {
    return refusal(400, "VALIDATION_ERROR");
  }
  Flow f{"login_requests", newID(s), member(doc, "requester_verifier"), r.origin};
  f.user_code = nextUserCode(s);
  addFlowLocked(s, f);
  json::Writer w;
  w.BeginObject();
  w.Key("request_id");
  w.String(f.id);
  w.Key("user_code");
  w.String(f.user_code);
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
  // The client has to show the verifier it chose and the device grant it was given at the start. A
  // mismatch in either is answered like an unknown id.
  if (f == nullptr || f->verifier != member(doc, "requester_verifier") ||
      member(doc, "device_grant") != s.fixture.device_grant) {
    return refusal(401, "UNAUTHORIZED");
  }
  // Unlike a cancel in flowAction, this leaves a decided request as it is, an approved one
  // included, and still answers 204.
  if (action == "cancel") {
    if (f->outcome == Outcome::kPending) f->outcome = Outcome::kCancelled;
    return Answer::Status(204);
  }
  // How a request ended is told in the status of a 200 answer, not as an HTTP error as in the
  // other families, so a polling client reads one kind of answer throughout.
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

// ---- Account changes ----

const json::Value* object(const json::Value& doc, std::string_view key) {
  // Null both for a missing member and for one that is not an object. The pointer leads into doc,
  // so doc has to outlive it.
  const json::Value* v = doc.is_object() ? doc.Find(key) : nullptr;
  return v != nullptr && v->is_object() ? v : nullptr;
}

bool changeBearer(const State& s, const Recorded& r) {
  // A request without the header compares unequal, so it is refused like one with a wrong token.
  return r.Header("Authorization") == "Bearer " + s.fixture.session.access_token;
}

std::optional<std::string> paddedBytes(std::string_view text) {
  auto bytes = base::Base64Decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The server's digest of a pending change: what it is and whom it serves.
std::string operationDigest(const json::Value& doc) {
  const json::Value* op = object(doc, "operation");
  // The parts are joined in a fixed order, and an absent one leaves its place empty. Unlinking
  // identity i1 with nothing else given makes "op|unlink|i1||||". A change to the order or the
  // separators changes the digests.
  std::string text = "op";
  for (std::string_view key : {"kind", "identity_id", "email"}) {
    text += "|" + (op != nullptr ? member(*op, key) : std::string());
  }
  for (std::string_view key : {"install_id", "operation_flow_kind", "operation_flow_id"}) {
    text += "|" + member(doc, key);
  }
  return base::Sha256(text);
}

std::string grantJson(const State& s, const Grant& g) {
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(g.id);
  w.Key("customer_id");
  w.String(s.fixture.session.account.customer.id);
  w.Key("operation_digest");
  w.String(base::Base64Encode(g.operation_digest));
  WriteTime(w, "expires_at", g.expires_at);
  // Left out when no identity stands behind the proof, as after a device key proof.
  if (!g.proof_identity_id.empty()) {
    w.Key("proof_identity_id");
    w.String(g.proof_identity_id);
  }
  w.Key("proof_kind");
  w.String(g.proof_kind);
  w.EndObject();
  return Finish(w);
}

// Appends a grant for the operation named in doc and returns a reference into s.grants, which is
// good until the next grant is added. The proof identity is looked up here for a password; an
// e-mail proof gets its identity from emailStart.
Grant& newGrant(State& s, const json::Value& doc, std::string proof_kind) {
  const json::Value* op = object(doc, "operation");
  Grant g{newID(s), std::move(proof_kind), "", "", "", operationDigest(doc)};
  g.expires_at = Plus(now(s), 5min);
  if (g.proof_kind == "password") {
    for (const FixtureIdentity& i :
         s.fixture.session.account.identities.value_or(std::vector<FixtureIdentity>{})) {
      if (i.provider == "password") g.proof_identity_id = i.id;
    }
  }
  // These three fields are what startChange and linkGrant later compare with the change that is
  // asked for.
  if (op != nullptr) {
    g.operation_kind = member(*op, "kind");
    g.identity_id = member(*op, "identity_id");
    g.email = member(*op, "email");
  }
  s.grants.push_back(std::move(g));
  return s.grants.back();
}

Answer reauth(State& s, const Recorded& r) {
  if (!changeBearer(s, r)) return refusal(401, "UNAUTHORIZED");
  json::Value doc = parsed(r.body);
  if (member(doc, "password") != s.fixture.password) return refusal(401, "UNAUTHORIZED");
  const json::Value* op = object(doc, "operation");
  if (op == nullptr || member(*op, "kind").empty() || member(doc, "target_kind") != "desktop") {
    return refusal(400, "VALIDATION_ERROR");
  }
  return Answer::Json(200, grantJson(s, newGrant(s, doc, "password")));
}

// The start of a password setup or an unlink (identity_id set): a grant for that very change
// opens a mutations flow.
Answer startChange(State& s, const Recorded& r, std::string_view identity_id) {
  if (!changeBearer(s, r)) return refusal(401, "UNAUTHORIZED");
  const std::optional<std::string> idem = r.Header("Idempotency-Key");
  if (!idem || idem->empty()) return refusal(400, "VALIDATION_ERROR");
  // Method and path belong to the key, so the same idempotency key at another endpoint counts as a
  // separate start.
  const std::string replay_key = r.method + " " + r.path + " " + *idem;
  // Has to come before the grant is checked: the first start used the grant up, so a repeat would
  // otherwise be refused with 403. Just successful starts are stored, so a refused one may be
  // retried under the same key.
  if (auto done = s.started.find(replay_key); done != s.started.end()) {
    return Answer::Json(200, done->second);
  }
  json::Value doc = parsed(r.body);
  const std::string verifier = member(doc, "requester_verifier");
  const std::string password = member(doc, "password");
  const std::string email = member(doc, "email");
  const bool unlink = !identity_id.empty();
  // A setup needs both a password and an e-mail, while an unlink must carry neither.
  if (verifier.empty() || member(doc, "target_kind") != "desktop" ||
      (unlink ? !password.empty() || !email.empty() : password.empty() || email.empty())) {
    return refusal(400, "VALIDATION_ERROR");
  }
  Grant* grant = nullptr;
  for (Grant& g : s.grants) {
    if (g.id == member(doc, "grant_id")) grant = &g;
  }
  if (grant == nullptr || grant->used) return refusal(403, "UNAUTHORIZED");
  // The grant must be for this kind of change and for the same target: the identity of an unlink,
  // the e-mail of a setup. A grant that does not fit is left unused and still works for its own
  // change.
  const bool fits = unlink ? grant->operation_kind == "unlink" && grant->identity_id == identity_id
                           : grant->operation_kind == "password_setup" && grant->email == email;
  if (!fits) return refusal(409, "identity_operation_unavailable");
  grant->used = true;
  Flow f{"mutations", newID(s), verifier, r.origin};
  addFlowLocked(s, f);
  // Just a note of the change, as a copy of the grant. The identities stay as they are until the
  // flow is completed and applyChange reads this entry.
  s.changes[f.id] = *grant;
  json::Writer w;
  w.BeginObject();
  w.Key("flow_id");
  w.String(f.id);
  WriteTime(w, "expires_at", grant->expires_at);
  w.Key("terms_version");
  w.String(s.fixture.terms_version);
  w.EndObject();
  std::string answer = Finish(w);
  s.started[replay_key] = answer;
  return Answer::Json(200, answer);
}

Answer stepUpChallenge(State& s, const Recorded& r) {
  if (!changeBearer(s, r)) return refusal(401, "UNAUTHORIZED");
  json::Value doc = parsed(r.body);
  const std::string key_id = member(doc, "key_id");
  // Without registered device keys no key is known, so that case gets the same 404 as a strange
  // key id.
  if (s.keys == nullptr || !s.keys->Point(key_id)) return refusal(404, "device_key_unknown");
  const json::Value* op = object(doc, "operation");
  if (op == nullptr || member(*op, "kind") != "link") {
    return refusal(409, "identity_operation_unavailable");
  }
  auto nonce = base::RandomBytes(32);
  if (!nonce) return refusal(500, "random");
  // The nonce and the digest are kept on the server side, so that the confirmation is checked
  // against what was issued and not against what the client repeats.
  StepUp up{newID(s), key_id, std::move(*nonce), operationDigest(doc),
            Plus(now(s), s.fixture.step_up_lifetime)};
  s.step_ups.push_back(up);
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(up.id);
  w.Key("key_id");
  w.String(up.key_id);
  w.Key("customer_id");
  w.String(s.fixture.session.account.customer.id);
  w.Key("nonce");
  w.String(base::Base64Encode(up.nonce));
  w.Key("operation_digest");
  w.String(base::Base64Encode(up.operation_digest));
  WriteTime(w, "expires_at", up.expires_at);
  w.EndObject();
  return Answer::Json(200, Finish(w));
}

// The message the device key signs for a step-up, built from what the server issued.
std::string stepUpMessage(const State& s, const StepUp& up) {
  std::string out(account::kStepUpLabel);
  // A zero byte separates the label from the binary fields. Then come three UUIDs of 16 bytes, the
  // nonce of 32 and the digest, with no lengths in between: the order is part of the contract with
  // the signing client.
  out.push_back('\0');
  for (const std::string* id : {&s.fixture.session.account.customer.id, &up.key_id, &up.id}) {
    auto uuid = base::ParseUuid(*id);
    if (!uuid) std::abort();  // the fixture's and the server's ids always parse
    out.append(reinterpret_cast<const char*>(uuid->bytes.data()), uuid->bytes.size());
  }
  out.append(up.nonce);
  out.append(up.operation_digest);
  return out;
}

Answer stepUpConfirm(State& s, const Recorded& r) {
  if (!changeBearer(s, r)) return refusal(401, "UNAUTHORIZED");
  json::Value doc = parsed(r.body);
  const json::Value* proof = object(doc, "step_up");
  // The key is named once, inside the proof.
  if (proof == nullptr || doc.Find("key_id") != nullptr) return refusal(400, "VALIDATION_ERROR");
  const std::string key_id = member(*proof, "key_id");
  StepUp* up = nullptr;
  for (StepUp& each : s.step_ups) {
    // Both the challenge and the key must match, so a challenge issued for one key cannot be
    // answered in the name of another.
    if (each.id == member(*proof, "challenge_id") && each.key_id == key_id) up = &each;
  }
  if (up == nullptr || up->used) return refusal(401, "UNAUTHORIZED");
  // Marked before the proof is looked at, so a failed attempt spends the challenge too and the
  // client has to ask for a new one.
  up->used = true;
  auto nonce = paddedBytes(member(*proof, "nonce"));
  auto signature = paddedBytes(member(*proof, "signature"));
  // The nonce must decode to the issued bytes, and the signature must fit the message rebuilt from
  // the stored step-up. These failures share one answer with an unknown challenge.
  if (!nonce || !signature || *nonce != up->nonce || s.keys == nullptr ||
      !s.keys->Verify(key_id, stepUpMessage(s, *up), *signature)) {
    return refusal(401, "UNAUTHORIZED");
  }
  // Appends to s.grants and leaves s.step_ups alone, so up still points at its step-up in the next
  // statement.
  Grant& g = newGrant(s, doc, "device_key");
  // The grant is for the change the step-up was issued for.
  g.operation_digest = up->operation_digest;
  return Answer::Json(200, grantJson(s, g));
}

// Takes the lock itself, so a handler, which already holds it, must not call this. The new outcome
// replaces the old one whatever that was, and an unknown id changes nothing.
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
  // Left out of the document altogether while unset, so a client can be tested against a server
  // that does not mention it as well as against true and false.
  if (connection_leases) {
    w.Key("connection_leases");
    w.Bool(*connection_leases);
  }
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

// The paths that Html links to, in the order it writes them; the icon is not among them.
std::vector<std::string> WebPageFixture::Assets() const {
  std::vector<std::string> out = preloads;
  out.insert(out.end(), styles.begin(), styles.end());
  out.insert(out.end(), scripts.begin(), scripts.end());
  return out;
}

void ServeWebPage(FakeAccount& fake, std::string_view origin, std::string_view path,
                  const WebPageFixture& page) {
  Answer html = Answer::Json(200, page.Html());
  // Replaces the headers from Json; the assets below keep theirs.
  html.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  fake.On(origin, "GET", path, html);
  for (const std::string& asset : page.Assets()) {
    // The body names the asset's own path, so that two assets can be told apart by content.
    fake.On(origin, "GET", asset, Answer::Json(200, "/* " + asset + " */\n"));
  }
}

QuickFixture QuickFixture::At(const base::Time& now) {
  QuickFixture f;
  f.now = now;
  // Identities and session are made for the same instant, so their times agree with the time the
  // server reports when it has no clock.
  f.session = SessionFixture::For(FixtureIdentities::Verified(now), now);
  return f;
}

// Scripts the handlers on the fake and returns the handle through which a test steers them. The
// handlers keep the state alive themselves, so they go on working if the handle is dropped first.
std::shared_ptr<QuickServer> QuickServer::Serve(FakeAccount& fake, std::string_view origin,
                                                QuickFixture fixture) {
  auto state = std::make_shared<State>();
  state->fixture = std::move(fixture);
  auto script = [&](const std::string& tail,
                    std::function<Answer(State&, const Recorded&)> handle) {
    Answer a;
    // The captures are copies, because the fake calls this long after Serve has returned and its
    // locals are gone.
    a.respond = [state, handle, tail](const Recorded& r) {
      std::lock_guard lock(state->mu);
      Answer out = handle(*state, r);
      // Set on the answer and not waited for here: the lock is released on return, so the test can
      // still read or change flows while an answer is held back.
      out.hold = state->delay;
      if (!state->cut_tail.empty() && state->cut_tail == tail) {
        // Cleared at once, so that one answer is cut and the retry gets through. The handler has
        // already run by then: the server has made its step although the client sees a broken
        // answer.
        state->cut_tail.clear();
        out.fault = Answer::Fault::kCutAnswer;
      }
      return out;
    };
    fake.On(origin, "POST", kQuickPrefix + tail, a);
  };
  script("email/start", emailStart);
  // Provider flows have no start path, so a test creates them with Open; mutations flows come from
  // startChange.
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
  Answer approval;
  // Does not look at delay or cut_tail, so approving on the page works while the app's own answers
  // are held back.
  approval.respond = [state](const Recorded& r) {
    std::lock_guard lock(state->mu);
    return devicePage(*state, r);
  };
  fake.On(origin, "POST", kDevicePagePath, approval);
  // The same wrapper for the account change paths, with the method as a parameter and without the
  // cut: CutNextAnswer has no effect on these.
  auto change = [&](std::string_view method, const std::string& tail,
                    std::function<Answer(State&, const Recorded&)> handle) {
    Answer a;
    a.respond = [state, handle](const Recorded& r) {
      std::lock_guard lock(state->mu);
      Answer out = handle(*state, r);
      out.hold = state->delay;
      return out;
    };
    fake.On(origin, method, kAccountChangesPrefix + tail, a);
  };
  change("POST", "reauth", reauth);
  // The empty identity id is what tells startChange that this is a setup and not an unlink.
  change("POST", "password/setup",
         [](State& s, const Recorded& r) { return startChange(s, r, ""); });
  for (const FixtureIdentity& identity :
       state->fixture.session.account.identities.value_or(std::vector<FixtureIdentity>{})) {
    // Scripts match whole paths, so an unlink needs a route for each identity the fixture holds
    // now. The id is captured by value because the loop variable does not outlast the loop.
    change("DELETE", "identities/" + identity.id,
           [id = identity.id](State& s, const Recorded& r) { return startChange(s, r, id); });
  }
  change("POST", "step-up/challenge", stepUpChallenge);
  change("POST", "step-up/confirm", stepUpConfirm);
  return std::make_shared<QuickServer>(state);
}

// Starts a flow without a request, as if the client had begun it elsewhere. The client must then
// present the same verifier. Purpose and e-mail are not filled in.
std::string QuickServer::Open(std::string_view kind, std::string_view verifier,
                              std::string_view origin) {
  std::lock_guard lock(state_->mu);
  Flow f{std::string(kind), newID(*state_), std::string(verifier), std::string(origin)};
  addFlowLocked(*state_, f);
  return f.id;
}

// These decide a flow from the test's side; the client learns of it at its next request.
void QuickServer::Approve(std::string_view id) { setOutcome(*state_, id, Outcome::kApproved); }
void QuickServer::Deny(std::string_view id) { setOutcome(*state_, id, Outcome::kDenied); }
void QuickServer::Expire(std::string_view id) { setOutcome(*state_, id, Outcome::kExpired); }

// There is one slot, so a second call replaces a tail that is still waiting. The tail is the path
// after the quick prefix, such as "email/complete", and stays armed until a request arrives there.
void QuickServer::CutNextAnswer(std::string_view tail) {
  std::lock_guard lock(state_->mu);
  state_->cut_tail = std::string(tail);
}

// Affects the answers made from now on. One that is already held stays held after Delay(false) and
// goes when the fake is released.
void QuickServer::Delay(bool on) {
  std::lock_guard lock(state_->mu);
  state_->delay = on;
}

// Returns a copy, a snapshot that does not follow later changes to the flow.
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

// Returns the flows of that kind after at most limit. On a timeout the result holds fewer than n,
// so the caller has to check its size.
std::vector<QuickServer::Flow> QuickServer::WaitForFlows(std::string_view kind, size_t n,
                                                         std::chrono::milliseconds limit) const {
  std::vector<Flow> out;
  std::unique_lock lock(state_->mu);
  state_->flow_added.wait_for(lock, limit, [&] {
    // The condition may be tested several times, so the list is rebuilt each time; without this a
    // second wake-up would add the same flows again.
    out.clear();
    for (const Flow& f : state_->flows) {
      if (f.kind == kind) out.push_back(f);
    }
    return out.size() >= n;
  });
  return out;
}

void QuickServer::UseDeviceKeys(std::shared_ptr<const DeviceKeyServer> keys) {
  std::lock_guard lock(state_->mu);
  state_->keys = std::move(keys);
}

// An e-mail re-authentication whose code is still awaited does not show here; its grant joins the
// list on completion.
std::vector<QuickServer::Grant> QuickServer::Grants() const {
  std::lock_guard lock(state_->mu);
  return state_->grants;
}

std::vector<QuickServer::StepUp> QuickServer::StepUps() const {
  std::lock_guard lock(state_->mu);
  return state_->step_ups;
}

}  // namespace quilo::fakeaccount
