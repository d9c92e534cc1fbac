// The Desktop object: the start hook, the operation runner and its failure table, over the real
// controller and session.
#include "app/desktop/desktop.h"

#include <gtest/gtest.h>

#include <future>

#include "app/desktop/testing/desktop_fixture.h"
#include "core/account/errors.h"

namespace quilo::desktop {
namespace {

using namespace std::chrono_literals;
using testing::DesktopTest;
using namespace application::scripted;

TEST(CodeFor, LooksThroughWrapsAndJoinsFirstMatchFirst) {
  account::APIError limited;
  limited.status = 429;
  account::APIError broken;
  broken.status = 500;
  struct Case {
    std::string name;
    base::Error err;
    UICode want;
  };
  const std::vector<Case> cases = {
      {"outdated", base::Wrap(ErrServiceOutdated, "connect: %w"), UICode::kServiceOutdated},
      {"password", base::Wrap(session::ErrInvalidLogin, "sign in: %w"),
       UICode::kInvalidCredentials},
      {"saved session", base::Wrap(base::Wrap(session::ErrRejected, "a"), "b"),
       UICode::kSessionRejected},
      {"other account", session::ErrOtherAccount, UICode::kAccountMismatch},
      {"e-mail taken", base::Wrap(session::ErrEmailRegistered, "create"), UICode::kEmailTaken},
      {"registration", base::Wrap(session::ErrAutoRegistration, "sync"),
       UICode::kDeviceRegistrationFailed},
      {"session rate limit", session::ErrRateLimited, UICode::kRateLimited},
      {"HTTP 429", base::Wrap(limited.AsError(), "devices: %w"), UICode::kRateLimited},
      {"HTTP 500", base::Wrap(broken.AsError(), "devices: %w"), UICode::kOperationFailed},
      {"the first rule wins in a join",
       base::Join({session::ErrRateLimited, base::Wrap(session::ErrInvalidLogin, "x")}),
       UICode::kInvalidCredentials},
      {"a deadline", base::ErrDeadlineExceeded, UICode::kOperationFailed},
      {"anything else", ErrSelectionNotSaved, UICode::kOperationFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeFor(c.err), c.want) << c.name;
  }
}

TEST_F(DesktopTest, BeforeTheStartHookEveryOperationIsRefused) {
  Desktop& app = Make();
  EXPECT_EQ(app.View().error, UICode::kStarting);
  EXPECT_EQ(app.Connect(""), UICode::kUnavailable);
  EXPECT_EQ(app.Logout(), UICode::kUnavailable);
  EXPECT_EQ(app.View().error, UICode::kStarting);
  EXPECT_TRUE(pipe_.Received().empty());
}

TEST_F(DesktopTest, AFailingControllerShowsServiceUnavailableAndStartsNothing) {
  Desktop& app = Make(/*controller_fails=*/true);
  const size_t waiters = clock_.Waiters();
  app.startup(ctx_);
  const View v = app.View();
  EXPECT_EQ(v.error, UICode::kServiceUnavailable);
  EXPECT_EQ(v.account, "unrestored");
  EXPECT_EQ(v.connection, "unknown");
  for (UICode code : {app.Connect(""), app.Disconnect(), app.StopConnection(), app.Logout(),
                      app.QuickCancel(), app.LoginRequestCancel()}) {
    EXPECT_EQ(code, UICode::kUnavailable);
  }
  // No refused operation touches the shown code, and no task runs: no timer was armed.
  EXPECT_EQ(app.View().error, UICode::kServiceUnavailable);
  EXPECT_EQ(clock_.Waiters(), waiters);
  EXPECT_TRUE(pipe_.Received().empty());
}

// The restore step holds the runner from the moment the controller exists, so an operation the
// page starts at once is refused rather than the restore.
TEST_F(DesktopTest, TheRestoreStepTakesTheRunnerWithTheController) {
  Store(SignedIn());
  pipe_.Hold(Command::kSnapshot);
  Desktop& app = Make();
  app.startup(ctx_);
  EXPECT_EQ(app.Connect(""), UICode::kUnavailable);
  EXPECT_TRUE(app.View().busy);
  pipe_.Open(Command::kSnapshot);
  WaitUntil([&] { return !app.View().busy; });
  const View v = app.View();
  EXPECT_EQ(v.account, "session_stored");
  EXPECT_EQ(v.error, UICode::kNone);
  EXPECT_TRUE(v.confirmed);
  EXPECT_EQ(v.country_status, "ready");
  EXPECT_EQ(v.countries, (std::vector<std::string>{"DE", "JP", "NL", "SE", "US"}));
}

TEST_F(DesktopTest, OfTwoConnectsAtOnceTheSecondIsRefused) {
  Desktop& app = Started(/*signed_in=*/true);
  pipe_.Hold(Command::kConnect);
  pipe_.script.Add(ok(state(kE, 2, Phase::kPreparing, true)));
  auto first = std::async(std::launch::async, [&] { return app.Connect(""); });
  pipe_.WaitFor(Command::kConnect);
  // (The view would wait: the session holds its lock while it hands the connect over.)
  EXPECT_EQ(app.Connect(""), UICode::kUnavailable);
  pipe_.Open(Command::kConnect);
  EXPECT_EQ(first.get(), UICode::kNone);
  EXPECT_EQ(pipe_.Count(Command::kConnect), 1u);
  const control::Request sent = pipe_.script.Sent().back();
  EXPECT_EQ(sent.selection, (autoconnect::Selection{.mode = "best"}));
  EXPECT_TRUE(sent.map_origin);
  const View v = app.View();
  EXPECT_FALSE(v.busy);
  EXPECT_EQ(v.connection, "preparing");
  EXPECT_EQ(v.error, UICode::kNone);
}

TEST_F(DesktopTest, ALogoutDuringAConnectSupersedesIt) {
  Desktop& app = Started(/*signed_in=*/true);
  pipe_.Hold(Command::kConnect);
  auto connect = std::async(std::launch::async, [&] { return app.Connect(""); });
  pipe_.WaitFor(Command::kConnect);
  // The sign-out stops the VPN first: the service reports idle at the next generation.
  pipe_.script.Add(ok(state(kE, 2, Phase::kIdle)));
  EXPECT_EQ(app.Logout(), UICode::kNone);
  // The connect's context was cancelled and its failure dropped.
  EXPECT_EQ(connect.get(), UICode::kNone);
  const View v = app.View();
  EXPECT_EQ(v.account, "signed_out");
  EXPECT_FALSE(v.busy);
  EXPECT_EQ(v.error, UICode::kNone);
  EXPECT_EQ(pipe_.Count(Command::kConnect), 1u);
  EXPECT_EQ(pipe_.script.Commands(), std::vector<Command>{Command::kStop});
}

// What a connect checks before it sends anything, and how its failures are shown.
TEST_F(DesktopTest, AConnectNeedsTheSavedSelection) {
  struct Case {
    std::string name;
    preferences::Values saved;
    std::string country;
    bool unconfirmed;
    UICode want;
  };
  const std::vector<Case> cases = {
      {"another country than the saved one", {}, "DE", false, UICode::kOperationFailed},
      {"an unconfirmed service with the map origin", {}, "", true, UICode::kServiceOutdated},
      {"an unconfirmed service without it",
       {.coarse_map_origin = false},
       "",
       true,
       UICode::kOperationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Save(c.saved);
    client_.emplace(SelectorClient());
    Desktop& app = Started(/*signed_in=*/true);
    if (c.unconfirmed) {
      pipe_.SetState(std::nullopt);
      app.execute([](const base::Context& ctx,
                     application::Controller& ctl) { return ctl.RefreshConnection(ctx); },
                  false);
    }
    EXPECT_EQ(app.Connect(c.country), c.want);
    EXPECT_EQ(app.View().error, c.want);
    EXPECT_EQ(pipe_.Count(Command::kConnect), 0u);
    app.shutdown();
    app_.reset();
    pipe_.SetState(state(kE, 1, Phase::kIdle));
  }
}

TEST_F(DesktopTest, AnOperationEndsAtItsThirtySecondLimit) {
  Desktop& app = Started();
  std::promise<base::Context> entered;
  auto run = std::async(std::launch::async, [&] {
    return app
        .execute(
            [&](const base::Context& ctx, application::Controller&) {
              entered.set_value(ctx);
              ctx.Wait();
              return ctx.Err();
            },
            false)
        .code;
  });
  const base::Context ctx = entered.get_future().get();
  clock_.Advance(kOperationLimit - 1ns);
  EXPECT_FALSE(ctx.Done());
  clock_.Advance(1ns);
  EXPECT_EQ(ctx.Err(), base::ErrDeadlineExceeded);
  EXPECT_EQ(run.get(), UICode::kOperationFailed);
  EXPECT_EQ(app.View().error, UICode::kOperationFailed);
}

TEST_F(DesktopTest, AFailureIsShownUntilTheNextOperationOrARecoveredRenewal) {
  Desktop& app = Started();
  account::APIError limited;
  limited.status = 429;
  const base::Error rate_limited = base::Wrap(limited.AsError(), "countries: %w");
  auto fail = [](base::Error err) {
    return [err](const base::Context&, application::Controller&) { return err; };
  };
  EXPECT_EQ(app.execute(fail(rate_limited), false).code, UICode::kRateLimited);
  EXPECT_EQ(app.View().error, UICode::kRateLimited);
  EXPECT_EQ(app.execute(fail({}), false).code, UICode::kNone);
  EXPECT_EQ(app.View().error, UICode::kNone);

  // A renewal that made the account available clears only the codes it may have caused.
  struct Case {
    base::Error err;
    UICode left;
  };
  for (const Case& c :
       {Case{base::Wrap(session::ErrRejected, "renew: %w"), UICode::kNone},
        Case{base::ErrCanceled, UICode::kNone}, Case{rate_limited, UICode::kRateLimited}}) {
    (void)app.execute(fail(c.err), false);
    app.clearRecoveredAccountError();
    EXPECT_EQ(app.View().error, c.left) << c.err.Text();
  }
  app.decideUnderLock([](Desktop::CloseState& s) { s.message = UICode::kChooseExit; });
  app.clearRecoveredAccountError();
  EXPECT_EQ(app.View().error, UICode::kChooseExit);
}

// The refresh task shows "service_outdated" while a service does not confirm the map origin's
// withdrawal: a step that succeeds meanwhile answers it; one that runs after it answers "".
TEST_F(DesktopTest, ACodeTheRefreshTaskSetsDuringAStepIsItsAnswer) {
  Save({.coarse_map_origin = false});
  pipe_.SetState(protectedIn(kE, 1));  // which keeps reporting its origin
  pipe_.Hold(Command::kForgetOrigin);
  Desktop& app = Started();
  pipe_.WaitFor(Command::kForgetOrigin);

  testing::DesktopTest::Latch during;
  auto run = std::async(std::launch::async, [&] { return app.execute(during.Step(), false).code; });
  during.WaitEntered();
  EXPECT_EQ(app.View().error, UICode::kNone);
  pipe_.Open(Command::kForgetOrigin);
  WaitUntil([&] { return app.View().error == UICode::kServiceOutdated; });
  during.Release();
  EXPECT_EQ(run.get(), UICode::kServiceOutdated);

  // The next pass is a second away; a step now clears the code and answers success.
  EXPECT_EQ(
      app.execute([](const base::Context&, application::Controller&) { return base::Error(); },
                  false)
          .code,
      UICode::kNone);
  EXPECT_EQ(app.View().error, UICode::kNone);
}

// The shutdown hook ends the app context: the running operation's context with it, and the
// restore and refresh tasks, which the object's end then joins.
TEST_F(DesktopTest, TheShutdownHookEndsTheOperationAndTheTasks) {
  Desktop& app = Started();
  std::promise<base::Context> entered;
  auto run = std::async(std::launch::async, [&] {
    return app
        .execute(
            [&](const base::Context& ctx, application::Controller&) {
              entered.set_value(ctx);
              ctx.Wait();
              return ctx.Err();
            },
            false)
        .code;
  });
  const base::Context ctx = entered.get_future().get();
  app.shutdown();
  EXPECT_EQ(ctx.Err(), base::ErrCanceled);
  EXPECT_EQ(run.get(), UICode::kOperationFailed);
  app_.reset();  // returns once both tasks have ended
}

// A service restarted with traffic blocked is resumed at start-up with the saved country, once,
// although the restore step and the refresh task both find the resume due.
TEST_F(DesktopTest, TheStartResumesABlockedConnectionWithTheSavedCountry) {
  Save({.country = "NL"});
  pipe_.SetState(blockedRestart(kE));
  pipe_.script.Add(ok(state(kE, 1, Phase::kPreparing, true)));
  Desktop& app = Started(/*signed_in=*/true);
  pipe_.WaitFor(Command::kConnect);
  const control::Request resume = pipe_.script.Sent().back();
  EXPECT_EQ(resume.command, Command::kConnect);
  EXPECT_EQ(resume.generation, 0);
  EXPECT_EQ(resume.selection, (autoconnect::Selection{.mode = "country", .country_code = "NL"}));
  EXPECT_FALSE(resume.map_origin);
  EXPECT_EQ(pipe_.Count(Command::kConnect), 1u);
  EXPECT_EQ(app.View().error, UICode::kNone);
}

}  // namespace
}  // namespace quilo::desktop
