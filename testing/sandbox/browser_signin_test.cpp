// Browser sign-in end to end: the installed system in the sandbox with the world beside it, the
// principal signing in with sessionctl by a login request that a browser approves at the account
// origin's device page (a form POST of the code, as the page sends it). The session's own task
// takes the approved request, stores the account and synchronises the catalogue, after which
// "connect" reaches "protected". A sessionctl that ends while it waits loses nothing: the next one
// over the same credential store completes the request, or cancels it at the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/account/origins.h"
#include "testing/fakeaccount/accountapi.h"
#include "testing/fakeaccount/quick.h"
#include "testing/sandbox/control.h"
#include "testing/sandbox/sandbox.h"
#include "testing/sandbox/testing/service_world.h"
#include "testing/sandbox/testing/test_env.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const BuildTree kBuild{QUILO_SANDBOX_BUILD_DIR};
const std::string kStartPath = std::string(fakeaccount::kQuickPrefix) + "login-requests/start";
const std::string kExchangePath =
    std::string(fakeaccount::kQuickPrefix) + "login-requests/exchange";
const std::string kCancelPath = std::string(fakeaccount::kQuickPrefix) + "login-requests/cancel";

class BrowserSignInTest : public ServiceWorldTest {
 protected:
  void SetUp() override {
    ServiceWorldTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(StartService(ctx_, *service_, nullptr).has_value());
  }

  void TearDown() override {
    if (waiting_.valid()) (void)endWaiting();
    // The principal's store outlives the test: leave it signed out, as the other tests expect.
    if (service_) (void)session("sign-out");
    ServiceWorldTest::TearDown();
  }

  std::string pidFile() const {
    return "/run/user/" + std::to_string(principal()) + "/sessionctl.pid";
  }

  // sessionctl as the principal, its errors in the output.
  RunResult session(const std::string& args) {
    base::Result<RunResult> r =
        RunAs(principal(), {"sh", "-c", kBuild.Program("sessionctl") + " " + args + " 2>&1"},
              {.capture = true});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(RunResult{});
  }

  // "sign-in --browser" on a thread of its own; its pid goes to pidFile().
  void startWaiting() {
    ::unlink(pidFile().c_str());
    waiting_ = std::async(std::launch::async, [this] {
      base::Result<RunResult> r =
          RunAs(principal(),
                {"sh", "-c",
                 "echo $$ > " + pidFile() + "; exec " + kBuild.Program("sessionctl") +
                     " sign-in --browser 2>&1"},
                {.capture = true});
      return r.value_or(RunResult{});
    });
  }
  // Ends the waiting sessionctl as a crash or a closed window would, and reaps it.
  RunResult endWaiting() {
    std::ifstream in(pidFile());
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
    return waiting_.get();
  }

  // The login requests the world's account API issued, once there are n of them.
  std::vector<fakeaccount::QuickServer::Flow> loginRequests(size_t n) {
    EXPECT_TRUE(world_->account().WaitForRequests(kStartPath, n));
    return world_->quick()->WaitForFlows("login_requests", n);
  }

  // What a browser does on the device page of the request's origin: the form with the code,
  // POSTed to the page.
  std::string approveInBrowser(const fakeaccount::QuickServer::Flow& request) {
    base::Result<RunResult> r = RunAs(
        principal(),
        {"curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}", "--data",
         "code=" + request.user_code, request.origin + std::string(fakeaccount::kDevicePagePath)},
        {.capture = true});
    return r ? r->output : r.error().Text();
  }

  void expectSignedIn(const RunResult& r, const fakeaccount::QuickServer::Flow& request) {
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("code: " + request.user_code + "\n"));
    EXPECT_THAT(r.output,
                HasSubstr("address: " + request.origin + std::string(fakeaccount::kDevicePagePath) +
                          "?code=" + request.user_code + "\n"));
    EXPECT_THAT(r.output, HasSubstr("session: session_stored, access available"));
    EXPECT_THAT(r.output, HasSubstr("countries: ready: "));
    const fakeaccount::AccountFixture user = fakeaccount::AccountFixture::Verified(
        base::Time::FromSystemClock(std::chrono::system_clock::now()));
    EXPECT_THAT(r.output, HasSubstr("device: " + user.device.id));
  }

  std::future<RunResult> waiting_;
};

TEST_F(BrowserSignInTest, ARequestApprovedAtTheDevicePageSignsInAndConnects) {
  startWaiting();
  const auto requests = loginRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<std::string>& built_in = account::ConfiguredAccountOrigins();
  EXPECT_NE(std::find(built_in.begin(), built_in.end() - 1, requests[0].origin), built_in.end() - 1)
      << "a public origin: " << requests[0].origin;
  EXPECT_EQ(approveInBrowser(requests[0]), "200");
  const RunResult signed_in = waiting_.get();
  expectSignedIn(signed_in, requests[0]);
  EXPECT_EQ(world_->quick()->Find(requests[0].id)->completions, 1);

  const RunResult connect = session("connect");
  ASSERT_EQ(connect.exit_code, 0) << connect.output;
  EXPECT_THAT(connect.output, HasSubstr("connection: protected"));
  const RunResult down = session("disconnect");
  EXPECT_EQ(down.exit_code, 0) << down.output;
}

TEST_F(BrowserSignInTest, ARunEndedWhileWaitingIsCompletedByTheNextOverTheSameStore) {
  startWaiting();
  const auto requests = loginRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  // It has polled at least once: the request waits in the store, "pending" or "completing".
  ASSERT_TRUE(world_->account().WaitForRequests(kExchangePath, 1));
  const RunResult ended = endWaiting();
  EXPECT_EQ(ended.exit_code, 128 + SIGKILL) << ended.output;

  EXPECT_EQ(approveInBrowser(requests[0]), "200");
  const RunResult next = session("sign-in --browser");
  expectSignedIn(next, requests[0]);
  EXPECT_EQ(world_->account().CountRequests(kStartPath), 1u) << "no second request was started";
}

TEST_F(BrowserSignInTest, ACancelledRequestReachesTheServerThroughTheCleanupQueue) {
  startWaiting();
  const auto requests = loginRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(world_->account().WaitForRequests(kExchangePath, 1));
  (void)endWaiting();

  const RunResult cancel = session("cancel");
  EXPECT_EQ(cancel.exit_code, 0) << cancel.output;
  EXPECT_THAT(cancel.output, HasSubstr("session: signed_out"));
  // sessionctl ends only once its drain has sent the cancellation.
  EXPECT_EQ(world_->account().CountRequests(kCancelPath), 1u);
  EXPECT_EQ(world_->quick()->Find(requests[0].id)->outcome,
            fakeaccount::QuickServer::Outcome::kCancelled);
  // The code approves nothing now, and a new sign-in starts a new request.
  EXPECT_EQ(approveInBrowser(requests[0]), "404");
  startWaiting();
  const auto again = loginRequests(2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[1].user_code, requests[0].user_code);
  EXPECT_EQ(approveInBrowser(again[1]), "200");
  expectSignedIn(waiting_.get(), again[1]);
}

}  // namespace
}  // namespace quilo::sandbox
