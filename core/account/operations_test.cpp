// The status mapping of every password, device, overview and problem-report operation against
// the fake account API: only the statuses an operation expects are success; every other status,
// a redirect included, is an APIError carrying it.
#include <gtest/gtest.h>

#include <functional>

#include "core/account/client.h"
#include "core/account/testing/account_api.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;

using OperationsTest = AccountApiTest;

// Table-driven: for each step the fake is given one answer, the operation is called once, and its
// error is compared with the step. Most refused success codes carry a body that would be good
// under the right status, so it is the status that decides.
TEST_F(OperationsTest, StatusMapping) {
  const std::string session = account_.session.Json();
  const std::string device = account_.device.Json();
  // A registration answer, with a new device token, for the 201 case of Register; the 200 case
  // answers with the plain device.
  const std::string issued = fakeaccount::RegistrationJson(account_.device, "device-token-new");
  const std::string devices = fakeaccount::DeviceListJson({account_.device});
  const std::string overview = account_.overview.Json();
  // Taken from the overview the fake answers with, so the id passed to Account and the one in the
  // answer agree.
  const std::string customer = account_.overview.account.customer.id;
  const std::string revoke_path = std::string(fakeaccount::kDevicesPath) + "/" + account_.device.id;
  // Has the same id as report.request_id below, so receipt and report belong together.
  const std::string receipt =
      fakeaccount::ReceiptFixture{"1c7e4b2a-9d3f-4e8a-b6c5-2f0a1d3e5b7c", now_, "new"}.Json();
  ProblemReportRequest report;
  report.request_id = "1c7e4b2a-9d3f-4e8a-b6c5-2f0a1d3e5b7c";
  report.category = "other";
  report.description = base::Secret("Something else went wrong.");
  report.platform = "windows";
  report.app_version = "1.4.2";
  report.language = "ru";
  const base::Secret current("device-token-current");

  struct Step {
    Answer answer;
    // Otherwise the status the APIError must carry, which in this table is the answer's own
    // status.
    int refused;  // 0: success
  };
  struct Operation {
    std::string name;
    std::string method;
    std::string path;
    // The lambdas capture locals of this test by reference, so the table must not outlive the test
    // body.
    std::function<base::Error()> call;
    std::vector<Step> steps;
  };
  // Reduces a Result of any value type to its error, empty on success, so that all operations fit
  // the one call signature. Operations that already return base::Error are used without it.
  auto err = [](auto result) -> base::Error { return result ? base::Error() : result.error(); };
  const auto json = [](int status, const std::string& body) { return Answer::Json(status, body); };
  const auto bare = [](int status) { return Answer::Status(status); };
  // Points to a different host. The expected result is 302 itself, so following the redirect would
  // fail the step.
  Answer redirect = Answer::Status(302);
  redirect.headers = {{"Location", "https://elsewhere.quilo-test.net/"}};

  // Expected statuses differ between operations: SignIn takes 200 and refuses 201, CreateAccount
  // does the reverse, and Register and SubmitProblemReport take both. RefreshSession and Refresh
  // share one path and are listed separately because each is a method of its own.
  const std::vector<Operation> operations = {
      {"SignIn",
       "POST",
       fakeaccount::kPasswordSessionPath,
       [&] { return err(client_->SignIn(ctx_, "user@quilo-test.net", password_)); },
       {{json(200, session), 0},
        {json(201, session), 201},
        {json(401, R"({"error":{"code":"INVALID_CREDENTIALS"}})"), 401},
        {bare(429), 429},
        {redirect, 302},
        {bare(500), 500}}},
      {"CreateAccount",
       "POST",
       fakeaccount::kRegisterPath,
       [&] { return err(client_->CreateAccount(ctx_, "new@quilo-test.net", password_)); },
       {{json(201, session), 0}, {json(200, session), 200}, {bare(409), 409}, {bare(403), 403}}},
      {"RequestPasswordReset",
       "POST",
       fakeaccount::kResetRequestPath,
       [&] { return client_->RequestPasswordReset(ctx_, "user@quilo-test.net"); },
       {{bare(202), 0}, {bare(200), 200}, {bare(204), 204}, {bare(400), 400}}},
      {"ResendVerification",
       "POST",
       fakeaccount::kResendPath,
       [&] { return client_->ResendVerification(ctx_, access_); },
       {{bare(202), 0}, {bare(200), 200}, {bare(401), 401}, {bare(429), 429}}},
      {"RefreshSession",
       "POST",
       fakeaccount::kRefreshPath,
       [&] { return err(client_->RefreshSession(ctx_, base::Secret("refresh-token-1"))); },
       {{json(200, session), 0}, {json(201, session), 201}, {bare(401), 401}}},
      {"Refresh",
       "POST",
       fakeaccount::kRefreshPath,
       [&] { return err(client_->Refresh(ctx_, base::Secret("refresh-token-1"))); },
       {{json(200, session), 0}, {bare(403), 403}, {bare(503), 503}}},
      {"Register",
       "POST",
       fakeaccount::kDevicesPath,
       [&] {
         return err(client_->Register(ctx_, access_, DesktopPlatform::kWindows,
                                      "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "Laptop", current));
       },
       {{json(200, device), 0},
        {json(201, issued), 0},
        {json(202, issued), 202},
        {bare(401), 401},
        {bare(409), 409}}},
      {"Devices",
       "GET",
       fakeaccount::kDevicesPath,
       [&] { return err(client_->Devices(ctx_, access_)); },
       {{json(200, devices), 0}, {bare(204), 204}, {bare(401), 401}}},
      {"Revoke",
       "DELETE",
       revoke_path,
       [&] { return client_->Revoke(ctx_, access_, account_.device.id); },
       {{bare(204), 0}, {json(200, "{}"), 200}, {bare(202), 202}, {bare(404), 404}}},
      {"Account",
       "GET",
       fakeaccount::kAccountPath,
       [&] { return err(client_->Account(ctx_, access_, customer)); },
       {{json(200, overview), 0}, {json(201, overview), 201}, {bare(401), 401}}},
      {"SubmitProblemReport",
       "POST",
       fakeaccount::kProblemReportsPath,
       [&] { return err(client_->SubmitProblemReport(ctx_, report)); },
       {{json(201, receipt), 0},
        {json(200, receipt), 0},
        {json(202, receipt), 202},
        {bare(413), 413},
        {bare(429), 429}}},
  };
  for (const Operation& op : operations) {
    for (const Step& step : op.steps) {
      // Scripted just before the call and meant for that call alone, so steps sharing a path, such
      // as those of Register, do not mix.
      fake_->Once("", op.method, op.path, step.answer);
      base::Error got = op.call();
      // Names the operation and status in a failure message, since all steps share the same two
      // checks.
      const std::string where = op.name + " answered " + std::to_string(step.answer.status);
      if (step.refused == 0) {
        EXPECT_FALSE(got) << where << ": " << got.Text();
      } else {
        // Compares the status inside the error, so a failure of another kind, such as an answer
        // that does not decode, does not pass as a refusal.
        EXPECT_EQ(RefusedWith(got), step.refused) << where << ": " << got.Text();
      }
    }
  }
}

}  // namespace
}  // namespace quilo::account
