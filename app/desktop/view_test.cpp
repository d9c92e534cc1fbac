// The view record as the page reads it: its keys, their order and values, byte for byte.
#include "app/desktop/view.h"

#include <gtest/gtest.h>

#include "app/desktop/testing/desktop_fixture.h"
#include "app/session/quick.h"
#include "core/account/origins.h"
#include "testing/fakeaccount/quick.h"

namespace quilo::desktop {
namespace {

using namespace std::chrono_literals;
using namespace application::scripted;
using ViewTest = testing::DesktopTest;

// An encoding failure is recorded without stopping the test, and the empty text returned then
// matches none of the expected constants.
std::string Json(const View& v) {
  base::Result<std::string> text = EncodeView(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Every key at its zero value, and the two texts of a desktop that has not started.
const char kBeforeStart[] =
    R"({"trafficBlocked":false,"loginRequest":{"stage":"idle","expiresAt":"0001-01-01T00:00:00Z)"
    R"(","nextPollAt":"0001-01-01T00:00:00Z","error":false,"paused":false},"quickDeviceProofAva)"
    R"(ilable":false,"quick":{"stage":"idle","purpose":"login","termsVersion":"","resendAt":"00)"
    R"(01-01-01T00:00:00Z","error":false},"identities":null,"connectedCountry":"","attemptCount)"
    R"(ry":"","originCountryCode":"","originLatitude":0,"originLongitude":0,"language":"","clos)"
    R"(eAction":"","launchAtLogin":false,"connectAtLaunch":false,"mapOriginEnabled":false,"sele)"
    R"(ctedCountry":"","settingsReady":false,"countries":null,"countryStatus":"","account":"unr)"
    R"(estored","accountID":"","email":"","deviceID":"","access":"","plan":"","deviceRegistered)"
    R"(":false,"connection":"unknown","confirmed":false,"recovery":false,"busy":false,"connecti)"
    R"(onBusy":false,"cleanupFailed":false,"epoch":"","generation":0,"error":"starting"})";

// Signed out, the service not reachable.
const char kUnconfirmed[] =
    R"({"trafficBlocked":false,"loginRequest":{"stage":"idle","expiresAt":"0001-01-01T00:00:00Z)"
    R"(","nextPollAt":"0001-01-01T00:00:00Z","error":false,"paused":false},"quickDeviceProofAva)"
    R"(ilable":false,"quick":{"stage":"idle","purpose":"login","termsVersion":"","resendAt":"00)"
    R"(01-01-01T00:00:00Z","error":false},"identities":null,"connectedCountry":"","attemptCount)"
    R"(ry":"","originCountryCode":"","originLatitude":0,"originLongitude":0,"language":"ru","cl)"
    R"(oseAction":"keep_running","launchAtLogin":false,"connectAtLaunch":false,"mapOriginEnable)"
    R"(d":true,"selectedCountry":"","settingsReady":true,"countries":null,"countryStatus":"miss)"
    R"(ing","account":"signed_out","accountID":"","email":"","deviceID":"","access":"unchecked")"
    R"(,"plan":"","deviceRegistered":false,"connection":"unknown","confirmed":false,"recovery":)"
    R"(false,"busy":false,"connectionBusy":false,"cleanupFailed":false,"epoch":"","generation":)"
    R"(0,"error":""})";

// The service went back a generation: the mirror shows nothing of it until it recovers.
const char kRecovery[] =
    R"({"trafficBlocked":false,"loginRequest":{"stage":"idle","expiresAt":"0001-01-01T00:00:00Z)"
    R"(","nextPollAt":"0001-01-01T00:00:00Z","error":false,"paused":false},"quickDeviceProofAva)"
    R"(ilable":false,"quick":{"stage":"idle","purpose":"login","termsVersion":"","resendAt":"00)"
    R"(01-01-01T00:00:00Z","error":false},"identities":null,"connectedCountry":"","attemptCount)"
    R"(ry":"","originCountryCode":"","originLatitude":0,"originLongitude":0,"language":"ru","cl)"
    R"(oseAction":"keep_running","launchAtLogin":false,"connectAtLaunch":false,"mapOriginEnable)"
    R"(d":true,"selectedCountry":"","settingsReady":true,"countries":null,"countryStatus":"miss)"
    R"(ing","account":"signed_out","accountID":"","email":"","deviceID":"","access":"unchecked")"
    R"(,"plan":"","deviceRegistered":false,"connection":"unknown","confirmed":false,"recovery":)"
    R"(true,"busy":false,"connectionBusy":false,"cleanupFailed":false,"epoch":"","generation":0)"
    R"(,"error":""})";

// Signed in, protected in DE with a cleanup failure: tried in DE, but not connected there.
const char kProtectedCleanupFailed[] =
    R"({"trafficBlocked":true,"loginRequest":{"stage":"idle","expiresAt":"0001-01-01T00:00:00Z")"
    R"(,"nextPollAt":"0001-01-01T00:00:00Z","error":false,"paused":false},"quickDeviceProofAvai)"
    R"(lable":false,"quick":{"stage":"idle","purpose":"login","termsVersion":"","resendAt":"000)"
    R"(1-01-01T00:00:00Z","error":false},"identities":[{"id":"6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4)"
    R"(a5b","provider":"email","verified":true}],"connectedCountry":"","attemptCountry":"DE","o)"
    R"(riginCountryCode":"DE","originLatitude":51,"originLongitude":10,"language":"ru","closeAc)"
    R"(tion":"keep_running","launchAtLogin":false,"connectAtLaunch":false,"mapOriginEnabled":tr)"
    R"(ue,"selectedCountry":"","settingsReady":true,"countries":["DE","JP","NL","SE","US"],"cou)"
    R"(ntryStatus":"ready","account":"session_stored","accountID":"6a1f0c3e-2b4d-4e5f-8a9b-0c1d)"
    R"(2e3f4a5b","email":"user@quilo-test.net","deviceID":"7c9e6679-7425-40de-944b-e07fc1f90ae7)"
    R"(","access":"available","plan":"premium","traffic":{"kind":"unlimited","limitBytes":0,"re)"
    R"(mainingBytes":0,"stale":false},"deviceRegistered":true,"connection":"protected","confirm)"
    R"(ed":true,"recovery":false,"busy":false,"connectionBusy":false,"cleanupFailed":true,"epoc)"
    R"(h":"0123456789abcdef0123456789abcdef","generation":3,"error":""})";

// The same without the cleanup failure and with the map origin off: connected, no origin shown.
const char kMapOriginOff[] =
    R"({"trafficBlocked":true,"loginRequest":{"stage":"idle","expiresAt":"0001-01-01T00:00:00Z")"
    R"(,"nextPollAt":"0001-01-01T00:00:00Z","error":false,"paused":false},"quickDeviceProofAvai)"
    R"(lable":false,"quick":{"stage":"idle","purpose":"login","termsVersion":"","resendAt":"000)"
    R"(1-01-01T00:00:00Z","error":false},"identities":[{"id":"6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4)"
    R"(a5b","provider":"email","verified":true}],"connectedCountry":"DE","attemptCountry":"DE",)"
    R"("originCountryCode":"","originLatitude":0,"originLongitude":0,"language":"ru","closeActi)"
    R"(on":"keep_running","launchAtLogin":false,"connectAtLaunch":false,"mapOriginEnabled":fals)"
    R"(e,"selectedCountry":"","settingsReady":true,"countries":["DE","JP","NL","SE","US"],"coun)"
    R"(tryStatus":"ready","account":"session_stored","accountID":"6a1f0c3e-2b4d-4e5f-8a9b-0c1d2)"
    R"(e3f4a5b","email":"user@quilo-test.net","deviceID":"7c9e6679-7425-40de-944b-e07fc1f90ae7")"
    R"(,"access":"available","plan":"premium","traffic":{"kind":"unlimited","limitBytes":0,"rem)"
    R"(ainingBytes":0,"stale":false},"deviceRegistered":true,"connection":"protected","confirme)"
    R"(d":true,"recovery":false,"busy":false,"connectionBusy":false,"cleanupFailed":false,"epoc)"
    R"(h":"0123456789abcdef0123456789abcdef","generation":3,"error":""})";

// Signed out with an e-mail code flow waiting for its code.
const char kEmailCode[] =
    R"({"trafficBlocked":false,"loginRequest":{"stage":"idle","expiresAt":"0001-01-01T00:00:00Z)"
    R"(","nextPollAt":"0001-01-01T00:00:00Z","error":false,"paused":false},"quickDeviceProofAva)"
    R"(ilable":false,"quick":{"stage":"code","purpose":"login","termsVersion":"2025-01","resend)"
    R"(At":"2025-01-01T00:01:00.5Z","error":false},"identities":null,"connectedCountry":"","att)"
    R"(emptCountry":"","originCountryCode":"","originLatitude":0,"originLongitude":0,"language")"
    R"(:"ru","closeAction":"keep_running","launchAtLogin":false,"connectAtLaunch":false,"mapOri)"
    R"(ginEnabled":true,"selectedCountry":"","settingsReady":true,"countries":null,"countryStat)"
    R"(us":"missing","account":"signed_out","accountID":"","email":"","deviceID":"","access":"u)"
    R"(nchecked","plan":"","deviceRegistered":false,"connection":"unknown","confirmed":false,"r)"
    R"(ecovery":false,"busy":false,"connectionBusy":false,"cleanupFailed":false,"epoch":"","gen)"
    R"(eration":0,"error":""})";

// The service state shared by the two signed-in tests. Epoch kE and generation 3 appear in both
// expected texts; only the cleanup flag differs, and it decides whether connectedCountry is "DE"
// or empty.
control::Snapshot ProtectedInDE(bool cleanup_failed) {
  control::Snapshot s = protectedIn(kE, 3, "DE");
  s.traffic_blocked = true;
  s.cleanup_failed = cleanup_failed;
  // Gives the diagnostic filter something to work on. The code is not part of the JSON, so a byte
  // comparison alone would not notice it.
  s.failure_code = control::FailureCode::FromText("recheck_lease");
  return s;
}

// Make() alone runs no start hook, so there is neither a preferences store nor a controller. View
// returns at its controller check with the record's defaults and the shell's "starting" code.
TEST_F(ViewTest, BeforeTheStartHook) { EXPECT_EQ(Json(Make().View()), kBeforeStart); }

TEST_F(ViewTest, AnUnconfirmedService) {
  // The scripted service has no state to give, and this is set before the start so that the mirror
  // has nothing to confirm. The settings are loaded all the same, which is why language and
  // closeAction are filled in the expected text.
  pipe_.SetState(std::nullopt);
  EXPECT_EQ(Json(Started().View()), kUnconfirmed);
}

// Walks the mirror from a confirmed generation 5 back to 3 within the same epoch, then checks that
// the view drops the service's state instead of showing the older one.
TEST_F(ViewTest, ARecoveryHidesTheServiceState) {
  pipe_.SetState(protectedIn(kE, 5));
  Desktop& app = Started();
  // Generation 5 must be confirmed before the state changes. Otherwise the mirror could meet
  // generation 3 first, and nothing would have gone back.
  WaitUntil([&] { return app.View().confirmed; });
  pipe_.SetState(protectedIn(kE, 3));
  (void)app.execute(
      [](const base::Context& ctx, application::Controller& c) {
        // Refreshing by hand makes the step back seen now, without waiting for a background
        // refresh. The refusal is the expected outcome, so the step itself reports no error.
        EXPECT_EQ(c.RefreshConnection(ctx), application::ErrRecoveryRequired);
        return base::Error();
      },
      false);
  // One view serves both checks, so the text and the unwritten field describe the same moment.
  const View v = app.View();
  // The service reports generation 3, yet the text has "generation":0 and an empty epoch:
  // confirmed is false, so project stops at its first return, having copied only the recovery
  // flag.
  EXPECT_EQ(Json(v), kRecovery);
  EXPECT_EQ(v.connection_failure_code, "");
}

TEST_F(ViewTest, ProtectedWithACleanupFailure) {
  // Set before the start, so that no other service state comes before it.
  pipe_.SetState(ProtectedInDE(true));
  const View v = Started(/*signed_in=*/true).View();
  // Shows which fields a cleanup failure touches: connectedCountry is empty, while attemptCountry
  // "DE" and the origin DE at 51, 10 remain, since project ties neither to that flag.
  EXPECT_EQ(Json(v), kProtectedCleanupFailed);
  // Never written: a lease code behind the re-check prefix is none the page knows.
  EXPECT_EQ(v.connection_failure_code, "unknown");
}

TEST_F(ViewTest, TheMapOriginOffHidesTheOrigin) {
  // Saved before the app starts, so the store already holds the choice when View reads it; the
  // settings not named here keep their defaults.
  Save({.coarse_map_origin = false});
  pipe_.ConfirmForget(true);
  pipe_.SetState(ProtectedInDE(false));  // which still reports the origin
  // The hidden origin keeps its keys at their zero values, "" and 0, instead of losing them.
  // Without the cleanup failure, connectedCountry is now "DE".
  EXPECT_EQ(Json(Started(/*signed_in=*/true).View()), kMapOriginOff);
}

TEST_F(ViewTest, AnEmailCodeFlow) {
  // With no service state, the expected text differs from kUnconfirmed only inside "quick".
  pipe_.SetState(std::nullopt);
  Desktop& app = Started();
  // 60.5 s after the clock's present gives "2025-01-01T00:01:00.5Z", so the clock must still stand
  // at midnight here. The half second checks that fractions are written.
  const base::Time resend = base::Time::FromSystemClock(clock_.Now() + 60500ms);
  (void)app.execute(
      [&](const base::Context&, application::Controller& c) -> base::Error {
        // Puts the flow straight into the owner's custody, so the test needs no exchange with an
        // account server to reach the code stage.
        account::QuickCustody custody = session::CustodyAt("", {});
        auto flow =
            session::NewQuickFlow(custody, account::webOrigin(), session::QuickKind::kEmail,
                                  session::QuickPurpose::kLogin, session::QuickStage::kCode);
        // The result of execute is dropped, but a failure here still shows: quick would stay
        // "idle" and the comparison below would fail.
        if (!flow) return flow.error();
        flow->terms_version = "2025-01";
        flow->resend_at = resend;
        // The flow is copied, so its terms version and resend time have to be set before this
        // line.
        custody.main = *flow;
        session::OwnerTestAccess::SetQuick(c.Account(), custody);
        return {};
      },
      false);
  EXPECT_EQ(Json(app.View()), kEmailCode);
}

// The page learns of a browser sign-in that the user finished in the browser through the view,
// which raises the window once.
TEST_F(ViewTest, ABrowserSignInRaisesTheWindowOnce) {
  // A signed-out login request waiting in the browser, its next poll a minute away.
  const WaitingLoginRequest waiting = StoreWaitingLoginRequest();

  // The waiting request is stored before the app is made and started, so that the start can
  // restore it.
  Desktop& app = Make();
  app.startup(ctx_);
  // Lets the start's own work end before the callback is bound and further steps are run; busy
  // covers both the shell and the account.
  WaitUntil([&] { return !app.View().busy; });
  int raised = 0;
  // View calls this inline, so the count can be checked right after each view.
  app.BindRaise([&] { ++raised; });
  // Adapts a function on the account owner to the context and controller form that execute takes.
  // The function is captured by value because the returned closure outlives the parameter.
  auto step = [](std::function<base::Error(session::Owner&)> fn) {
    return [fn](const base::Context&, application::Controller& c) { return fn(c.Account()); };
  };
  session::Owner* owner = nullptr;
  ASSERT_EQ(app.execute(step([&](session::Owner& o) -> base::Error {
                          // Kept so that the test can watch the account later without building a
                          // view. It belongs to the app's controller and is used only while the
                          // app lives.
                          owner = &o;
                          auto address = o.LoginRequestBrowserURI();
                          // The address has to be read first, since marking the browser as opened
                          // takes it as argument. Either failure becomes an error, and the
                          // assertion on the UI code then ends the test before any polling.
                          if (!address || !o.MarkLoginRequestBrowserOpened(*address)) {
                            return session::ErrNotAvailable;
                          }
                          return {};
                        }),
                        false)
                .code,
            UICode::kNone);
  // This view finds the request still pending, so there is no browser return to take and the
  // window is not raised.
  EXPECT_EQ(app.View().login_request.stage, session::LoginRequestStage::kPending);
  EXPECT_EQ(raised, 0);
  // Approved before the clock moves: advancing 60 s makes the next poll due, and that poll has to
  // find the approval.
  waiting.server->Approve(waiting.flow_id);
  clock_.Advance(60s);
  // The poll is due: this one or the request's own polling task completes the sign-in.
  (void)app.execute(step([&](session::Owner& o) { return o.PollLoginRequest(ctx_); }), false);
  // Watches the owner and not app.View(): a view built here would take the browser return and
  // raise the window, and the zero check below would fail.
  WaitUntil([&] { return owner->Snapshot().phase == session::Phase::kSessionStored; });
  EXPECT_EQ(raised, 0);
  // The view reads the signed-in account; the app may already have gone on to check it.
  const std::string account = app.View().account;
  // Several phases pass because the app can move on from session_stored between the wait and the
  // view.
  EXPECT_TRUE(account == "session_stored" || account == "validating" || account == "refreshing" ||
              account == "registering" || account == "loading_countries")
      << account;
  EXPECT_EQ(raised, 1);
  (void)app.View();
  // The return was taken by the view before, so a second one finds nothing and the count stays at
  // 1.
  EXPECT_EQ(raised, 1);
}

}  // namespace
}  // namespace quilo::desktop
