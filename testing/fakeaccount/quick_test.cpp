/*
 * Plays both sides of a browser login over HTTP: a start yields a request id and user code, a form
 * POST of that code to the device page approves it, and an exchange with the same verifier reads
 * the status. The start has to come first, since its answer supplies what the other two send. Two
 * origins share one QuickServer, so the test can see that an approval stays with its own origin.
 */
#include "testing/fakeaccount/quick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json/json.h"
#include "testing/fakeaccount/bodies.h"

namespace quilo::fakeaccount {
namespace {

constexpr char kA[] = "https://a.test";
constexpr char kB[] = "https://b.test";

class DevicePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeAccount::Start(std::vector<std::string>{kA, kB});
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    // The empty origin scripts the endpoints for kA and kB alike, with all their flows in this one
    // server.
    server_ = QuickServer::Serve(*fake_, "", QuickFixture::At(base::Time()));
    client_ = http::Client(fake_->MakeTransport(), std::chrono::seconds(10));
  }

  // A refusal such as 404 still counts as a received answer. When no answer arrives, the test is
  // marked failed but goes on with a default response.
  http::Response post(const std::string& url, std::string body, std::string type) {
    http::Request r{.method = "POST", .url = url, .headers = {{"Content-Type", type}}};
    r.body = std::move(body);
    auto got = client_.Do(ctx_, r);
    EXPECT_TRUE(got.has_value());
    return got.value_or(http::Response{});
  }

  // Starts a login request at origin: its id and user code.
  std::pair<std::string, std::string> start(const std::string& origin,
                                            const std::string& verifier) {
    http::Response r = post(origin + kQuickPrefix + "login-requests/start",
                            R"({"label":"Quilo Desktop","requester_verifier":")" + verifier +
                                R"(","install_id":"x","target_kind":"desktop"})",
                            "application/json");
    json::Value doc = bodies::parsed(r.body);
    return {bodies::member(doc, "request_id"), bodies::member(doc, "user_code")};
  }

  // The status an exchange of the request gets.
  std::string exchange(const std::string& origin, const std::string& id,
                       const std::string& verifier) {
    // The grant is the fixture's default device_grant; the verifier must be the one given to
    // start.
    http::Response r = post(origin + kQuickPrefix + "login-requests/exchange",
                            R"({"request_id":")" + id + R"(","requester_verifier":")" + verifier +
                                R"(","device_grant":"device-grant-1"})",
                            "application/json");
    return bodies::member(bodies::parsed(r.body), "status");
  }

  int approve(const std::string& origin, const std::string& form) {
    return post(origin + kDevicePagePath, form, "application/x-www-form-urlencoded").status;
  }

  std::unique_ptr<FakeAccount> fake_;
  std::shared_ptr<QuickServer> server_;
  http::Client client_;
  base::Context ctx_;
};

TEST_F(DevicePageTest, APostedCodeApprovesOnlyItsOwnRequestAtItsOwnOrigin) {
  const auto [first, first_code] = start(kA, "v1");
  const auto [second, second_code] = start(kA, "v2");
  const auto [other, other_code] = start(kB, "v3");
  EXPECT_EQ(first_code, "ABCD-EFGH");
  EXPECT_NE(second_code, first_code);
  EXPECT_EQ(server_->Find(second)->user_code, second_code);

  // A code from another origin, a code nobody was given and a malformed form change nothing.
  EXPECT_EQ(approve(kB, "code=" + second_code), 404);
  EXPECT_EQ(approve(kA, "code=ZZZZ-ZZZZ"), 404);
  EXPECT_EQ(approve(kA, "code=%zz"), 404);
  // Polling a pending request leaves it open: the same request is approved and completed below.
  EXPECT_EQ(exchange(kA, second, "v2"), "pending");

  // Typed as a user may: lower case, without the dash, the form's "+"-encoded space ignored.
  std::string typed = second_code;
  // Index 4 is the dash: a code shaped like ABCD-EFGH becomes abcdefgh and is posted as abcd+efgh.
  typed.erase(4, 1);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(approve(kA, "code=" + typed.substr(0, 4) + "+" + typed.substr(4)), 200);
  EXPECT_EQ(exchange(kA, second, "v2"), "complete");
  // Neither the neighbour at the same origin nor the request at the other one was touched.
  EXPECT_EQ(exchange(kA, first, "v1"), "pending");
  EXPECT_EQ(exchange(kB, other, "v3"), "pending");
  // Once approved, the code approves nothing more.
  EXPECT_EQ(approve(kA, "code=" + second_code), 404);
}

}  // namespace
}  // namespace quilo::fakeaccount
