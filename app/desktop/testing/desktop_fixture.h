// The Desktop's test fixture: a Desktop over the real application controller and account
// session (against the fake account API), a preferences store in the test's folder, the fake
// clock, and a control pipe that stands in for the service.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/application/controller.h"
#include "app/application/testing/script.h"
#include "app/desktop/desktop.h"
#include "app/preferences/preferences.h"
#include "app/session/testing/owner_fixture.h"
#include "platform/shellenv/fake_openurl.h"
#include "testing/fakeaccount/quick.h"

namespace quilo::desktop {
// Test failures print the codes by their texts.
inline void PrintTo(UICode c, std::ostream* os) { *os << '"' << json::EnumName(c) << '"'; }
}  // namespace quilo::desktop

namespace quilo::desktop::testing {

using namespace application::scripted;

// The service on the control pipe. State-changing commands take their replies from the script,
// in order; "snapshot" and "forget_origin" are answered with the service's current state, which is
// the state of the last "ok" reply (or what the test set). The test may hold the calls of one
// command at a gate until it opens it; a held call whose context ends fails as a lost pipe does.
class Pipe {
 public:
  application::CallFunc Func() {
    return [this](const base::Context& ctx, const control::Request& req) { return call(ctx, req); };
  }

  Script script;

  // The state "snapshot" answers from now on; none: "snapshot" fails as an unreachable service.
  void SetState(std::optional<control::Snapshot> s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }
  // Whether "forget_origin" is confirmed (the reply drops the origin) or not (at first: not).
  void ConfirmForget(bool confirm) {
    std::lock_guard lock(mu_);
    confirm_forget_ = confirm;
  }
  // Holds calls of command until Open.
  void Hold(Command command) {
    std::lock_guard lock(mu_);
    held_[command] = true;
  }
  void Open(Command command) {
    std::lock_guard lock(mu_);
    held_[command] = false;
    changed_.notify_all();
  }
  // Every command received, in order.
  std::vector<Command> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t Count(Command command) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(received_.begin(), received_.end(), command));
  }
  // Waits until n calls of command have arrived (a broken test fails after 20 s of real time).
  void WaitFor(Command command, size_t n = 1) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20),
                                  [&] {
                                    return static_cast<size_t>(std::count(
                                               received_.begin(), received_.end(), command)) >= n;
                                  }))
        << "no " << json::EnumName(command) << " call arrived";
  }

 private:
  Reply call(const base::Context& ctx, const control::Request& req) {
    std::unique_lock lock(mu_);
    received_.push_back(req.command);
    changed_.notify_all();
    changed_.wait(lock, ctx.StopToken(), [&] { return !held_[req.command]; });
    if (ctx.Done()) return failed();
    if (req.command == Command::kSnapshot || req.command == Command::kForgetOrigin) {
      if (!state_) return failed();
      control::Snapshot s = *state_;
      if (req.command == Command::kForgetOrigin && confirm_forget_) s.origin.reset();
      return ok(s);
    }
    lock.unlock();
    Reply r = script.Func()(ctx, req);
    lock.lock();
    if (r && r->code == Code::kOK) state_ = r->state;
    return r;
  }

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::optional<control::Snapshot> state_ = state(kE, 1, Phase::kIdle);
  bool confirm_forget_ = false;
  std::map<Command, bool> held_;
  std::vector<Command> received_;
};

class DesktopTest : public session::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    config_ = dir_ + "/config";
    fake_->On("GET", fakeaccount::kBootstrapPath,
              fakeaccount::Answer::Json(200, fakeaccount::BootstrapFixture::Premium(Now()).Json()));
  }

  void TearDown() override {
    // The held calls let go, so that the desktop's tasks can end.
    for (Command c :
         {Command::kConnect, Command::kStop, Command::kSnapshot, Command::kForgetOrigin}) {
      pipe_.Open(c);
    }
    if (app_) app_->shutdown();
    for (auto& t : threads_) t.join();
    threads_.clear();
    app_.reset();
    SessionTest::TearDown();
  }

  // Saves the preferences the app starts with.
  void Save(const preferences::Values& values) {
    ASSERT_FALSE(preferences::Store::NewIn(config_)->Save(values));
  }

  // A signed-out browser login request waiting in the stored record, its next poll a minute
  // away, served by server (approving flow_id there lets it sign in).
  struct WaitingLoginRequest {
    std::shared_ptr<fakeaccount::QuickServer> server;
    std::string flow_id;
  };
  WaitingLoginRequest StoreWaitingLoginRequest() {
    using namespace std::chrono_literals;
    constexpr char kVerifier[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    fakeaccount::QuickFixture fixture = fakeaccount::QuickFixture::At(Now());
    fixture.clock = &clock_;
    fixture.flow_lifetime = 300s;
    fixture.session = account_.session;
    auto quick = fakeaccount::QuickServer::Serve(*fake_, "", fixture);
    fakeaccount::ServeWebPage(*fake_, "", fakeaccount::kDevicePagePath, {});

    account::QuickPrivateFlow f;
    f.reservation = "3b0f5c2e-8d6a-4c1b-9e7f-2a4d6c8e0f13";
    f.key.flow_id = quick->Open("login_requests", kVerifier, account::webOrigin());
    f.key.requester_verifier = base::Secret(kVerifier);
    f.key.idempotency_key = base::Secret("0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5");
    f.kind = "login_requests";
    f.purpose = "login";
    f.origin = account::webOrigin();
    f.installation_id = session::kInstall;
    f.epoch = 2;
    f.expires_at = *Now().Add(200s);
    f.stage = "pending";
    account::LoginRequestCustody l;
    l.device_grant = base::Secret("device-grant-1");
    l.user_code = "ABCD-EFGH";
    l.verification_uri = account::webOrigin() + "/app/auth/device?code=ABCD-EFGH";
    l.next_poll_at = *Now().Add(60s);
    f.login_request = std::move(l);
    vault::Record r;
    r.quick = session::CustodyAt("", {});
    r.quick->main = f;
    Store(r);
    return {quick, f.key.flow_id};
  }

  // A desktop (not started) whose controller runs over the pipe, or fails to be made.
  desktop::Desktop& Make(bool controller_fails = false) {
    desktop::Options o;
    o.clock = &clock_;
    o.app_version = "1.2.3";
    o.open_preferences = [this] { return preferences::Store::NewIn(config_); };
    o.open_url = urls_.Func();
    o.web_origin = "https://quilo.example";
    o.new_account_client = [this] {
      return account::newSelectorClient(transport_, cache_, clock_);
    };
    // Not the installed app unless a test says so: launch at login is never written.
    o.startup_launcher = []() -> base::Result<std::string> {
      return base::Fail(base::Error::New("not installed"));
    };
    o.write_launch_at_login = [](bool) -> base::Result<StartupRollback> {
      ADD_FAILURE() << "the registry was written";
      return base::Fail(base::Error::New("not installed"));
    };
    o.new_controller =
        [this, controller_fails]() -> base::Result<std::unique_ptr<application::Controller>> {
      if (controller_fails) return base::Fail(application::ErrStateUnconfirmed);
      session::Options s;
      s.api = std::make_shared<session::ClientAPI>(std::move(*client_));
      s.storage = session::VaultStorage(Vault());
      s.clock = &clock_;
      return std::make_unique<application::Controller>(pipe_.Func(), std::move(s), clock_);
    };
    if (configure_) configure_(o);
    app_ = std::make_unique<desktop::Desktop>(std::move(o));
    return *app_;
  }

  // Makes and starts the desktop, and waits until its restore step has finished.
  desktop::Desktop& Started(bool signed_in = false) {
    if (signed_in) Store(SignedIn());
    desktop::Desktop& app = Make();
    app.startup(ctx_);
    WaitUntil([&] {
      const desktop::View v = app.View();
      return !v.busy && v.account != "unrestored" && v.account != "restoring";
    });
    return app;
  }

  // Waits until pred holds (a broken test fails after 20 s of real time instead of hanging).
  static void WaitUntil(const std::function<bool()>& pred) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the condition never held";
      std::this_thread::yield();
    }
  }

  // A step that waits until the test lets it go (or its context ends), then answers result.
  struct Latch {
    std::mutex mu;
    std::condition_variable_any cv;
    bool entered = false;
    bool released = false;
    std::optional<base::Context> ctx;

    desktop::Desktop::Step Step(base::Error result = {}) {
      return [this, result](const base::Context& c, application::Controller&) -> base::Error {
        std::unique_lock lock(mu);
        entered = true;
        ctx = c;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        return result;
      };
    }
    void WaitEntered() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return entered; });
    }
    void Release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  };

  std::string config_;
  // Changes the desktop's options after the fixture's own (before Make).
  std::function<void(desktop::Options&)> configure_;
  shellenv::URLRecorder urls_;
  Pipe pipe_;
  std::unique_ptr<desktop::Desktop> app_;
};

}  // namespace quilo::desktop::testing
