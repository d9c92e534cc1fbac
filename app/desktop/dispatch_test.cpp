// The page's methods through the JSON dispatcher, over the real controller and session against
// the fake account API and a scripted service.
#include "app/desktop/dispatch.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "app/desktop/notices.h"
#include "app/desktop/testing/desktop_fixture.h"
#include "core/account/origins.h"
#include "platform/credstore/credstore.h"
#include "testing/fakeaccount/quick.h"

namespace quilo::desktop {
namespace {

using namespace std::chrono_literals;
using namespace application::scripted;
using testing::DesktopTest;

// Args({}) gives an empty array, which is what a method without arguments expects, and not null.
json::Value Args(std::initializer_list<json::Value> items) { return json::Value::MakeArray(items); }

// Results are compared as written JSON, so the empty code shows as two quotes and cannot be
// mistaken for null.
std::string Text(const json::Value& v) {
  auto t = json::Write(v);
  // The fallback is not valid JSON, so it cannot equal an expected result by accident.
  return t ? *t : "<unwritable>";
}

// Every method, how it runs and what it takes and answers.
TEST(PageMethods, TheTableNamesEveryMethodWithItsKindArgumentsAndResult) {
  using K = MethodKind;
  using R = ResultShape;
  constexpr ArgKind s = ArgKind::kString;
  constexpr ArgKind b = ArgKind::kBool;
  struct Want {
    K kind;
    std::vector<ArgKind> args;
    R result;
  };
  // Spelled out by hand and not derived from the table, so a changed kind, argument list or result
  // has to be changed in both places to pass.
  const std::map<std::string, Want> want = {
      {"AcknowledgeOpenSettings", {K::kDirect, {}, R::kNone}},
      {"AppVersion", {K::kDirect, {}, R::kText}},
      {"BrowserProviderOptions", {K::kDirect, {}, R::kList}},
      {"CancelExit", {K::kDirect, {}, R::kNone}},
      {"CheckForUpdates", {K::kDirect, {}, R::kCode}},
      {"Connect", {K::kOperation, {s}, R::kCode}},
      {"CreateAccount", {K::kOperation, {s, s}, R::kCode}},
      {"Devices", {K::kOperation, {}, R::kRejectingList}},
      {"Diagnostics", {K::kDirect, {s}, R::kText}},
      {"Disconnect", {K::kOperation, {}, R::kCode}},
      {"InstallUpdate", {K::kDirect, {s, s}, R::kCode}},
      {"LeaveRunning", {K::kDirect, {}, R::kNone}},
      {"LoadCountries", {K::kOperation, {}, R::kCode}},
      {"LoginRequestCancel", {K::kPreempting, {}, R::kCode}},
      {"LoginRequestOrigins", {K::kDirect, {}, R::kList}},
      {"LoginRequestPoll", {K::kOperation, {}, R::kCode}},
      {"LoginRequestProviderStart", {K::kOperation, {s, s}, R::kCode}},
      {"LoginRequestStart", {K::kOperation, {s}, R::kCode}},
      {"Logout", {K::kPreempting, {}, R::kCode}},
      {"MinimiseWindow", {K::kDirect, {}, R::kNone}},
      {"Notices", {K::kDirect, {}, R::kText}},
      {"OpenAccountDeletion", {K::kOperation, {s}, R::kCode}},
      {"OpenLegalURL", {K::kDirect, {s, s}, R::kCode}},
      {"OpenLoginRequestBrowser", {K::kDirect, {}, R::kCode}},
      {"OpenSettings", {K::kDirect, {}, R::kNone}},
      {"QuickAuthAvailable", {K::kDirect, {}, R::kFlag}},
      {"QuickCancel", {K::kPreempting, {}, R::kCode}},
      {"QuickComplete", {K::kOperation, {s, b, b}, R::kCode}},
      {"QuickDeviceProof", {K::kOperation, {}, R::kCode}},
      {"QuickEmail", {K::kOperation, {s, s}, R::kCode}},
      {"QuickEmailAvailability", {K::kDirect, {}, R::kText}},
      {"QuickMutation", {K::kOperation, {s, s, b}, R::kCode}},
      {"QuickPassword", {K::kOperation, {s}, R::kCode}},
      {"QuickResend", {K::kOperation, {}, R::kCode}},
      {"QuickRetry", {K::kOperation, {}, R::kCode}},
      {"QuickSetupPassword", {K::kOperation, {s}, R::kCode}},
      {"Reauthenticate", {K::kOperation, {s, s}, R::kCode}},
      {"RefreshAccount", {K::kOperation, {}, R::kCode}},
      {"RegisterDevice", {K::kOperation, {}, R::kCode}},
      {"RegistrationAvailable", {K::kDirect, {}, R::kFlag}},
      {"RequestPasswordReset", {K::kOperation, {s}, R::kCode}},
      {"RequestWindowClose", {K::kDirect, {}, R::kNone}},
      {"ResendVerification", {K::kOperation, {}, R::kCode}},
      {"RetryStorage", {K::kOperation, {}, R::kCode}},
      {"RevokeDevice", {K::kOperation, {s}, R::kCode}},
      {"SaveSettings", {K::kDirect, {s, b, b, b}, R::kCode}},
      {"SetPreferences", {K::kDirect, {s, s}, R::kCode}},
      {"SignIn", {K::kOperation, {s, s}, R::kCode}},
      {"StopAndExit", {K::kDirect, {}, R::kCode}},
      {"StopConnection", {K::kPreempting, {}, R::kCode}},
      {"SubmitProblemReport", {K::kDirect, {s}, R::kRecord}},
      {"SwitchCountry", {K::kOperation, {s}, R::kCode}},
      {"UpdateStatus", {K::kDirect, {}, R::kRecord}},
      {"View", {K::kDirect, {}, R::kRecord}},
  };
  std::map<std::string, Want> got;
  for (const MethodInfo& m : PageMethods()) {
    // A map would quietly drop a second row of the same name, so the result of emplace is checked.
    // In the dispatcher such a row could never be reached.
    EXPECT_TRUE(got.emplace(std::string(m.name), Want{m.kind, m.args, m.result}).second)
        << "twice: " << m.name;
  }
  // Equal sizes, together with each wanted name being found below, mean that the table has no
  // extra methods either.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, w] : want) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_EQ(it->second.kind, w.kind) << name;
    EXPECT_EQ(it->second.args, w.args) << name;
    EXPECT_EQ(it->second.result, w.result) << name;
  }
}

using DispatchTest = DesktopTest;

// A call whose arguments do not fit is answered as the method's refusal: never run, nothing sent
// anywhere, and its arguments wiped.
TEST_F(DispatchTest, ArgumentsThatDoNotFitAreRefusedInTheMethodsOwnShape) {
  // The app is started and signed in, so the refusals cannot be put down to a missing start or
  // account.
  Desktop& app = Started(/*signed_in=*/true);
  // Shared by both callbacks. The dispatcher holds copies of them, but they capture the counter by
  // reference and still count here.
  int window_calls = 0;
  WindowActions w{.leave_running = [&] { ++window_calls; },
                  .stop_and_exit =
                      [&] {
                        ++window_calls;
                        return UICode::kNone;
                      }};
  Dispatcher d(app, w);
  // Traffic from start-up is cleared or counted at this point, so the checks at the end see only
  // what the dispatches caused.
  pipe_.script.Clear();
  const size_t commands = pipe_.Received().size();
  fake_->ClearRequests();
  for (const MethodInfo& m : PageMethods()) {
    std::vector<json::Value> calls;
    // One argument too many, with the secret-looking text that must be wiped.
    json::Value more = json::Value::MakeArray();
    // Builds arguments that would fit, after which one more is added. For a method without
    // arguments the extra one is the whole array.
    for (ArgKind k : m.args) {
      more.Push(k == ArgKind::kString ? json::Value("hunter2-secret") : json::Value(true));
    }
    more.Push(json::Value("hunter2-secret"));
    calls.push_back(more);
    // A method without arguments has nothing to leave out or to mistype, so it gets just the array
    // that is too long and the value that is no array.
    if (!m.args.empty()) {
      // One too few, and each argument of the wrong type in turn (a number, null, the other).
      json::Value fewer = more;
      // The first removal takes off the extra argument and the second makes the array one short.
      // For SignIn, with two arguments, three items become one.
      fewer.MutableItems().pop_back();
      fewer.MutableItems().pop_back();
      calls.push_back(fewer);
      for (size_t i = 0; i < m.args.size(); ++i) {
        for (json::Value bad :
             {json::Value(1), json::Value(),
              m.args[i] == ArgKind::kString ? json::Value(false) : json::Value("true")}) {
          // Starts from the long array and drops the extra item, so the length is right and only
          // argument i is wrong. SignIn gets 2 × 3 = 6 such calls, nine in all with the long, the
          // short and the non-array one.
          json::Value wrong = more;
          wrong.MutableItems().pop_back();
          wrong.MutableItems()[i] = bad;
          calls.push_back(wrong);
        }
      }
    }
    calls.push_back(json::Value("not an array"));
    for (json::Value& args : calls) {
      // Written before the dispatch, because afterwards the array is wiped and could not name the
      // failing case.
      const std::string sent = Text(args);
      Answer a = d.Dispatch(m.name, args);
      const std::string name = std::string(m.name) + " " + sent;
      // A refused call must be wiped too: the text was already in memory even though no handler
      // read it.
      EXPECT_EQ(Text(args).find("hunter2"), std::string::npos) << name << ": not wiped";
      // The expected answer follows from the result shape alone, which is how the dispatcher
      // chooses it.
      switch (m.result) {
        case ResultShape::kCode:
        case ResultShape::kText:
          EXPECT_FALSE(a.rejection) << name;
          EXPECT_EQ(Text(a.value), "\"unavailable\"") << name;
          break;
        case ResultShape::kFlag:
          EXPECT_EQ(Text(a.value), "false") << name;
          break;
        case ResultShape::kRejectingList:
          EXPECT_EQ(a.rejection, std::optional<std::string>("unavailable")) << name;
          break;
        case ResultShape::kRecord:
          EXPECT_EQ(Text(a.value),
                    m.name == "SubmitProblemReport" ? R"({"error":"invalid_report"})" : "null")
              << name;
          break;
        case ResultShape::kNone:
        case ResultShape::kList:
          EXPECT_FALSE(a.rejection) << name;
          EXPECT_EQ(Text(a.value), "null") << name;
          break;
      }
    }
  }
  // From here on the checks show that no refused call reached the window, the service, the account
  // API or the browser.
  EXPECT_EQ(window_calls, 0);
  EXPECT_EQ(pipe_.Received().size(), commands);
  EXPECT_TRUE(pipe_.script.Sent().empty());
  EXPECT_TRUE(fake_->Requests().empty());
  EXPECT_TRUE(urls_.Opened().empty());
  // A name outside the table is rejected even though its empty array is well formed.
  json::Value none = Args({});
  EXPECT_EQ(d.Dispatch("Shutdown", none).rejection, std::optional<std::string>("unavailable"));
}

// While an operation runs, every operation is refused at once (Devices rejects), the cancel-type
// ones take over, and the direct ones answer beside it.
TEST_F(DispatchTest, EachMethodRunsAsItsKindSays) {
  Desktop& app = Started(/*signed_in=*/true);
  // No window callbacks are set; the methods called below go to the desktop.
  Dispatcher d(app, {});
  pipe_.script.Clear();
  fake_->ClearRequests();
  auto latch = std::make_unique<Latch>();
  // Starts an operation on another thread and returns once its step has been entered, so the
  // runner is busy before anything is dispatched. Replacing the latch destroys the previous one,
  // so the previous run must have been joined before this is called again.
  auto hold = [&] {
    latch = std::make_unique<Latch>();
    auto running = std::async(std::launch::async,
                              [&, l = latch.get()] { return app.execute(l->Step(), false); });
    latch->WaitEntered();
    return running;
  };
  auto running = hold();
  // Arguments that fit for each operation that takes any. They must fit, because a misfit is also
  // answered "unavailable" and would pass the checks below without ever reaching the runner.
  const std::map<std::string, json::Value> args = {
      {"Connect", Args({""})},
      {"CreateAccount", Args({"a@example.com", "pw"})},
      {"LoginRequestProviderStart", Args({account::webOrigin(), "google"})},
      {"LoginRequestStart", Args({account::webOrigin()})},
      {"OpenAccountDeletion", Args({"en"})},
      {"QuickComplete", Args({"123456", true, false})},
      {"QuickEmail", Args({"a@example.com", "login"})},
      {"QuickMutation", Args({"unlink", "id-1", true})},
      {"QuickPassword", Args({"pw"})},
      {"QuickSetupPassword", Args({"pw-pw-pw-pw-pw"})},
      {"Reauthenticate", Args({"a@example.com", "pw"})},
      {"RequestPasswordReset", Args({"a@example.com"})},
      {"RevokeDevice", Args({"id-1"})},
      {"SignIn", Args({"a@example.com", "pw"})},
      {"SwitchCountry", Args({"DE"})},
  };
  for (const MethodInfo& m : PageMethods()) {
    if (m.kind != MethodKind::kOperation) continue;
    // Operations missing from the map take no arguments and get an empty array. The value is a
    // copy, since Dispatch wipes what it is given.
    json::Value a = args.contains(std::string(m.name)) ? args.at(std::string(m.name)) : Args({});
    const Answer got = d.Dispatch(m.name, a);
    // Devices answers a list and has no code to return, so being busy shows as a rejection.
    if (m.result == ResultShape::kRejectingList) {
      EXPECT_EQ(got.rejection, std::optional<std::string>("unavailable")) << m.name;
    } else {
      EXPECT_EQ(Text(got.value), "\"unavailable\"") << m.name;
    }
  }
  // The refused operations were turned away before they sent anything, not cancelled halfway.
  EXPECT_TRUE(pipe_.script.Sent().empty());
  EXPECT_TRUE(fake_->Requests().empty());

  // Direct methods answer while the operation still runs (the saves refuse to run beside it).
  json::Value legal = Args({"offer", "ru"});
  // The empty code means that the page was opened while the runner was still held.
  EXPECT_EQ(Text(d.Dispatch("OpenLegalURL", legal).value), "\"\"");
  json::Value prefs = Args({"en", ""});
  // Both saves are direct and so do not go through the runner, yet they answer "unavailable" while
  // an operation runs.
  EXPECT_EQ(Text(d.Dispatch("SetPreferences", prefs).value), "\"unavailable\"");
  json::Value settings = Args({"", false, false, true});
  EXPECT_EQ(Text(d.Dispatch("SaveSettings", settings).value), "\"unavailable\"");
  json::Value version = Args({});
  EXPECT_EQ(Text(d.Dispatch("AppVersion", version).value), "\"1.2.3\"");
  json::Value view = Args({});
  const Answer v = d.Dispatch("View", view);
  ASSERT_TRUE(v.value.is_object());
  // Shows that the held operation was still running through the direct calls above.
  EXPECT_EQ(Text(*v.value.Find("busy")), "true");

  // Each cancel-type method cancels the running operation and takes the runner.
  for (const char* name : {"QuickCancel", "LoginRequestCancel", "StopConnection", "Logout"}) {
    // StopConnection and Logout each get a service reply scripted beforehand; the other two
    // methods are expected to manage without one.
    if (std::string_view(name) == "StopConnection") {
      pipe_.script.Add(ok(state(kE, 2, Phase::kIdle)));
    }
    if (std::string_view(name) == "Logout") pipe_.script.Add(ok(state(kE, 3, Phase::kIdle)));
    json::Value none = Args({});
    // The answer comes back before the latch is released, so taking over does not depend on that
    // release.
    EXPECT_EQ(Text(d.Dispatch(name, none).value), "\"\"") << name;
    latch->Release();
    // Joins the held thread, which must happen before the next hold replaces the latch its step
    // uses. The old operation reports that it was superseded, not that it failed.
    EXPECT_EQ(running.get().ending, Desktop::Ending::kSuperseded) << name;
    ASSERT_TRUE(latch->ctx.has_value());
    // The step's own context was cancelled, which is how work in progress learns that it should
    // stop.
    EXPECT_TRUE(latch->ctx->Done()) << name;
    // Each further method needs a new operation to take over from. Logout comes last, so nothing
    // is held after it.
    if (std::string_view(name) != "Logout") running = hold();
  }
}

// The rules of single methods the page relies on.
TEST_F(DispatchTest, ConnectNeedsTheSavedCountryAndUnconfirmedOrUnknownChoicesSendNothing) {
  // Each row has the right number and types of arguments, so the refusals come from the methods'
  // own rules and not from the dispatcher's check.
  Desktop& app = Started(/*signed_in=*/true);
  Dispatcher d(app, {});
  pipe_.script.Clear();
  fake_->ClearRequests();
  struct Case {
    std::string method;
    json::Value args;
    std::string want;
  };
  // The wanted text separates two kinds of refusal: a mutation whose flag is false is
  // "unavailable", while a country, provider or purpose that is not accepted is
  // "operation_failed". "DE" fails like "de", so letter case is not what is wrong with the
  // country.
  const std::vector<Case> cases = {
      {"Connect", Args({"de"}), "operation_failed"},
      {"Connect", Args({"DE"}), "operation_failed"},
      {"QuickMutation", Args({"unlink", "id-1", false}), "unavailable"},
      {"QuickMutation", Args({"password_setup", "", false}), "unavailable"},
      {"LoginRequestProviderStart", Args({account::webOrigin(), "apple"}), "operation_failed"},
      {"LoginRequestProviderStart", Args({account::webOrigin(), "Google"}), "operation_failed"},
      {"QuickEmail", Args({"a@example.com", "mutation"}), "operation_failed"},
  };
  // Each case is copied because the list is const and Dispatch wipes the arguments it receives.
  // The name is built first for the same reason.
  for (Case c : cases) {
    const std::string name = c.method + " " + Text(c.args);
    EXPECT_EQ(Text(d.Dispatch(c.method, c.args).value), "\"" + c.want + "\"") << name;
  }
  // No row may have sent a command or a request before it was refused.
  EXPECT_TRUE(pipe_.script.Sent().empty());
  EXPECT_TRUE(fake_->Requests().empty());
}

// Pins how page and language choose an address. Only exactly "en" selects the English privacy
// page, so "EN" opens the plain one, and the offer has a single address. Page names are matched
// against known ones and not joined into a path, so "../offer" is refused.
TEST_F(DispatchTest, LegalPagesOpenOnTheWebOriginOnly) {
  Desktop& app = Make();
  Dispatcher d(app, {});
  json::Value early = Args({"offer", "en"});
  // The app has been made but not started, and even a known page is refused until it is.
  EXPECT_EQ(Text(d.Dispatch("OpenLegalURL", early).value), "\"unavailable\"");
  app.startup(ctx_);
  struct Case {
    std::string page, language, want, opened;
  };
  const std::vector<Case> cases = {
      {"privacy", "en", "", "https://quilo.example/privacy-en"},
      {"privacy", "ru", "", "https://quilo.example/privacy"},
      {"privacy", "EN", "", "https://quilo.example/privacy"},
      {"offer", "en", "", "https://quilo.example/offer"},
      {"terms", "en", "unavailable", ""},
      {"../offer", "en", "unavailable", ""},
  };
  for (const Case& c : cases) {
    // The list of opened addresses grows over the whole test, so each row is measured against its
    // length just before the call.
    const size_t before = urls_.Opened().size();
    json::Value a = Args({c.page, c.language});
    EXPECT_EQ(Text(d.Dispatch("OpenLegalURL", a).value), "\"" + c.want + "\"") << c.page;
    const std::vector<std::string> opened = urls_.Opened();
    if (c.opened.empty()) {
      EXPECT_EQ(opened.size(), before) << c.page;
    } else {
      // Exactly one address may be added; the assertion also guards the call to back() that
      // follows.
      ASSERT_EQ(opened.size(), before + 1) << c.page;
      EXPECT_EQ(opened.back(), c.opened);
    }
  }
}

// The deletion page is opened only for the account still signed in, and only as an https
// address.
TEST_F(DispatchTest, TheDeletionPageOpensForTheAccountStillSignedIn) {
  // The lookup below captures these variables by reference, so the test can change the address or
  // add a step between dispatches without restarting the app.
  std::string url = "https://quilo.example/account-deletion?account=x&lang=en";
  std::function<void()> meanwhile;
  std::vector<std::string> asked;
  // Replaces the lookup of the deletion address and is set before the app is started with these
  // options. It notes who asked, runs the optional step while the lookup is under way, and then
  // returns the current address.
  configure_ = [&](Options& o) {
    o.deletion_url = [&](const base::Context&, std::string_view id,
                         std::string_view language) -> base::Result<std::string> {
      asked.push_back(std::string(id) + " " + std::string(language));
      if (meanwhile) meanwhile();
      return url;
    };
  };
  Desktop& app = Started(/*signed_in=*/true);
  Dispatcher d(app, {});
  json::Value en = Args({"en"});
  EXPECT_EQ(Text(d.Dispatch("OpenAccountDeletion", en).value), "\"\"");
  // The lookup is asked once, with the account id the view shows and the language as the page gave
  // it.
  EXPECT_EQ(asked, std::vector<std::string>{app.View().account_id + " en"});
  EXPECT_EQ(urls_.Opened(), std::vector<std::string>{url});

  // An address that is not plain https is not opened, whatever produced it.
  for (std::string bad : {"http://quilo.example/account-deletion", "https://quilo.example/a\nb",
                          "javascript:alert(1)"}) {
    // Changes what the lookup returns next. The three cases are a plain http address, an https one
    // with a line break inside, and a scheme that is not a web address.
    url = bad;
    json::Value a = Args({"en"});
    EXPECT_EQ(Text(d.Dispatch("OpenAccountDeletion", a).value), "\"operation_failed\"");
  }
  // A cancel-type operation taking over while the address is sought: nothing is opened.
  url = "https://quilo.example/account-deletion?account=x&lang=ru";
  // Cancels from inside the lookup, so by the time the address is returned the operation that
  // asked for it has been superseded.
  meanwhile = [&] { EXPECT_EQ(app.QuickCancel(), UICode::kNone); };
  json::Value ru = Args({"ru"});
  // Being superseded answers the empty code, not an error, so the answer alone does not tell the
  // page whether something was opened.
  EXPECT_EQ(Text(d.Dispatch("OpenAccountDeletion", ru).value), "\"\"");
  // The single entry is from the first dispatch; neither the three bad addresses nor the
  // superseded call added one.
  EXPECT_EQ(urls_.Opened().size(), 1u);
}

// The two availability checks ask a fresh account client, not the session.
TEST_F(DispatchTest, AvailabilityAsksTheAccountAPI) {
  // The app is made but never started, so the answers cannot come from a restored session.
  Desktop& app = Make();
  Dispatcher d(app, {});
  auto ask = [&](const char* method) {
    json::Value none = Args({});
    return Text(d.Dispatch(method, none).value);
  };
  // The web origin offers registration but no e-mail codes.
  EXPECT_EQ(ask("QuickEmailAvailability"), "\"unavailable\"");
  // Both methods rest on the same desktop check, so they have to agree at each stage of this test.
  EXPECT_EQ(ask("QuickAuthAvailable"), "false");
  EXPECT_EQ(ask("RegistrationAvailable"), "true");
  // From here the web origin offers e-mail codes. The same app sees the change on its next
  // question, which shows that the earlier answer was not kept.
  fake_->On(account::webOrigin(), "GET", std::string(account::kCapabilitiesPath),
            fakeaccount::Answer::Json(
                200, fakeaccount::QuickCapabilitiesFixture::At({account::webOrigin()}).Json()));
  EXPECT_EQ(ask("QuickEmailAvailability"), "\"ready\"");
  EXPECT_EQ(ask("QuickAuthAvailable"), "true");
  fake_->On("GET", std::string(account::kCapabilitiesPath), fakeaccount::Answer::Status(503));
  // The origin's own answer was set above, so it is replaced along with the general one; otherwise
  // it could still report success.
  fake_->On(account::webOrigin(), "GET", std::string(account::kCapabilitiesPath),
            fakeaccount::Answer::Status(503));
  EXPECT_EQ(ask("QuickEmailAvailability"), "\"unavailable\"");
  // An API that cannot answer counts as not offering registration, although it was offered a
  // moment ago.
  EXPECT_EQ(ask("RegistrationAvailable"), "false");
}

// Before start-up each method still answers in its own shape: the lists are null, Devices rejects
// and the browser call returns a code.
TEST_F(DispatchTest, ListsAreNullBeforeStartUpAndDevicesRejectWithTheirCode) {
  Desktop& app = Make();
  Dispatcher d(app, {});
  for (const char* m : {"LoginRequestOrigins", "BrowserProviderOptions"}) {
    json::Value none = Args({});
    EXPECT_EQ(Text(d.Dispatch(m, none).value), "null") << m;
  }
  json::Value none = Args({});
  EXPECT_EQ(d.Dispatch("Devices", none).rejection, std::optional<std::string>("unavailable"));
  json::Value browser = Args({});
  EXPECT_EQ(Text(d.Dispatch("OpenLoginRequestBrowser", browser).value), "\"unavailable\"");
}

TEST_F(DispatchTest, DevicesAnswerTheAccountsList) {
  Desktop& app = Started(/*signed_in=*/true);
  Dispatcher d(app, {});
  json::Value none = Args({});
  const Answer a = d.Dispatch("Devices", none);
  ASSERT_FALSE(a.rejection) << *a.rejection;
  ASSERT_TRUE(a.value.is_array()) << Text(a.value);
  // Guards the access to the first item below. An empty device list would already have failed
  // above, since it is answered as null.
  ASSERT_FALSE(a.value.Items().empty());
  const json::Value& first = a.value.Items()[0];
  // Checks that each field is there under its JSON name, and leaves the values open.
  for (const char* key : {"id", "label", "platform", "status", "config_revision", "created_at"}) {
    EXPECT_NE(first.Find(key), nullptr) << key;
  }
  // The same call now fails on the server side. The rejection text is "operation_failed",
  // different from the "unavailable" given before start-up, so the desktop's code is passed on and
  // not replaced by a fixed text.
  fake_->On("GET", fakeaccount::kDevicesPath, fakeaccount::Answer::Status(500));
  json::Value again = Args({});
  EXPECT_EQ(d.Dispatch("Devices", again).rejection, std::optional<std::string>("operation_failed"));
}

// The password reaches the account API, and shows nowhere the page can see.
TEST_F(DispatchTest, PasswordsGoOnAsSecretsAndAreWiped) {
  Desktop& app = Started();
  Dispatcher d(app, {});
  json::Value a = Args({"someone@example.com", "wrong-password-123"});
  const Answer got = d.Dispatch("SignIn", a);
  // The empty code shows that the sign-in really ran, so the next check covers wiping after a
  // handler has used the arguments, not only after a refusal.
  EXPECT_EQ(Text(got.value), "\"\"");
  EXPECT_EQ(Text(a).find("wrong-password"), std::string::npos);
  // The view is checked in its encoded form, because that text is what the page would receive.
  const auto text = EncodeView(app.View());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("wrong-password"), std::string::npos);
}

// The live login request's address is opened; once the request is given up, nothing is.
TEST_F(DispatchTest, TheLoginRequestsAddressOpensWhileTheRequestLives) {
  // The waiting request is stored before the app is made, so that start-up finds it.
  const WaitingLoginRequest waiting = StoreWaitingLoginRequest();

  Desktop& app = Make();
  Dispatcher d(app, {});
  json::Value early = Args({});
  EXPECT_EQ(Text(d.Dispatch("OpenLoginRequestBrowser", early).value), "\"unavailable\"");
  app.startup(ctx_);
  // Waits until the work that start-up set going has ended, so the call below meets a settled
  // login request.
  WaitUntil([&] { return !app.View().busy; });
  json::Value first = Args({});
  EXPECT_EQ(Text(d.Dispatch("OpenLoginRequestBrowser", first).value), "\"\"");
  EXPECT_EQ(app.LoginRequestCancel(), UICode::kNone);
  json::Value second = Args({});
  // Giving up the request makes its address unavailable again, with the same answer as before
  // start-up.
  EXPECT_EQ(Text(d.Dispatch("OpenLoginRequestBrowser", second).value), "\"unavailable\"");
  // One entry for three calls: only the middle one, made while the request was alive, opened the
  // address.
  EXPECT_EQ(urls_.Opened(),
            std::vector<std::string>{account::webOrigin() + "/app/auth/device?code=ABCD-EFGH"});
}

// A store that could not be read at start is read again, and the account it holds is synced.
TEST_F(DispatchTest, RetryStorageReadsAFailedStoreAgainAndSyncs) {
  // The account is stored first and reads are made to fail before the start, so the app comes up
  // unable to see an account that does exist.
  Store(SignedIn());
  FailReads(credstore::ErrUnavailable);
  Desktop& app = Started();
  EXPECT_EQ(app.View().account, "restore_failed");
  Dispatcher d(app, {});
  json::Value still = Args({});
  // The store still fails, so this only asks for some error code. The view must stay at
  // "restore_failed" and not change to signed out.
  EXPECT_NE(Text(d.Dispatch("RetryStorage", still).value), "\"\"");
  EXPECT_EQ(app.View().account, "restore_failed");
  // Lets reads succeed again without touching what is stored.
  FailReads({});
  json::Value again = Args({});
  EXPECT_EQ(Text(d.Dispatch("RetryStorage", again).value), "\"\"");
  const View v = app.View();
  EXPECT_EQ(v.account, "session_stored");
  // The country status is ready as soon as the dispatch returns, so the sync is part of the
  // operation and not left for later.
  EXPECT_EQ(v.country_status, "ready");
}

TEST_F(DispatchTest, WindowActionsReachTheWindow) {
  Desktop& app = Make();
  std::vector<std::string> seen;
  // Makes a callback that owns its own copy of the label but refers to the shared list, so the
  // order of calls across all callbacks can be seen.
  auto note = [&](std::string s) { return [&seen, s] { seen.push_back(s); }; };
  Dispatcher d(app, {.acknowledge_open_settings = note("ack"),
                     .cancel_exit = note("cancel"),
                     .leave_running = note("leave"),
                     .minimise = note("minimise"),
                     .open_settings = note("settings"),
                     .request_close = note("close"),
                     .stop_and_exit = [&] {
                       // An unset callback would answer "unavailable" too; the "stop" entry in the
                       // list is what proves that this one ran.
                       seen.push_back("stop");
                       return UICode::kUnavailable;
                     }});
  // The order here is the order expected in the list at the end.
  for (const char* m : {"AcknowledgeOpenSettings", "CancelExit", "LeaveRunning", "MinimiseWindow",
                        "OpenSettings", "RequestWindowClose"}) {
    json::Value none = Args({});
    EXPECT_EQ(Text(d.Dispatch(m, none).value), "null") << m;
  }
  json::Value none = Args({});
  EXPECT_EQ(Text(d.Dispatch("StopAndExit", none).value), "\"unavailable\"");
  // Comparing the whole list shows that each method reached its own callback exactly once, and no
  // other.
  EXPECT_EQ(seen, (std::vector<std::string>{"ack", "cancel", "leave", "minimise", "settings",
                                            "close", "stop"}));
}

// The notices name the works this build carries, with the typeface's licence text.
TEST(Notices, NameTheWorksThisBuildCarries) {
  const std::string_view n = Notices();
  for (std::string_view work : {"GTK 3", "WebKitGTK 4.1", "GLib", "OpenSSL", "libcurl", "libsecret",
                                "tpm2-tss", "libzip", "Inter", "SIL OPEN FONT LICENSE Version 1.1",
                                "Permission is hereby granted, free of charge, to any person"}) {
    EXPECT_NE(n.find(work), std::string_view::npos) << work;
  }
  // Checking the very end as well shows that the licence text is not cut short.
  EXPECT_TRUE(n.ends_with("SOFTWARE OR FROM OTHER DEALINGS IN THE FONT SOFTWARE.\n"));
}

}  // namespace
}  // namespace quilo::desktop
