/*
 * Tests the rules for a problem report on their own, then the sending of one against the fake
 * server. Report() gives a valid report, and the tests change it or the server's answer and
 * compare the outcome. The client tests also read back what the server received, to show the exact
 * body, that invalid reports never leave, and that a broken transfer is neither repeated nor taken
 * for success. The last test follows the description through errors and printing.
 */
#include "core/account/problemreport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "base/unicode.h"
#include "core/account/client.h"
#include "core/account/testing/account_api.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using fakeaccount::kProblemReportsPath;
using fakeaccount::ReceiptFixture;
using namespace std::chrono_literals;

constexpr char kReportID[] = "1c7e4b2a-9d3f-4e8a-b6c5-2f0a1d3e5b7c";

// The valid starting point for the tests below. A test that expects a refusal relies on each field
// here being good, so that its own change is the only cause.
ProblemReportRequest Report() {
  ProblemReportRequest r;
  r.request_id = kReportID;
  r.category = "connection";
  r.description = base::Secret("The tunnel drops every few minutes.");
  r.platform = "windows";
  r.app_version = "1.4.2 (build 311)";
  r.language = "en";
  r.app_info = ProblemReportAppInfo{"Windows 11 Pro 23H2"};
  return r;
}

// n code points: a two-byte letter repeated.
std::string Letters(size_t n) {
  // Two bytes per letter make byte and code point counts differ: Letters(120) is 240 bytes long
  // and must still fit a limit of 120.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\xD0\x96";  // U+0416
  return out;
}

TEST(ProblemReportTest, ValidationTable) {
  using Change = std::function<void(ProblemReportRequest&)>;
  // These helpers return closures that run after the helper has ended, so the text is captured by
  // copy.
  auto describe = [](std::string text) {
    return [text](ProblemReportRequest& r) { r.description = base::Secret(text); };
  };
  auto version = [](std::string text) {
    return [text](ProblemReportRequest& r) { r.app_version = text; };
  };
  auto os = [](std::string text) {
    return [text](ProblemReportRequest& r) { r.app_info = ProblemReportAppInfo{text}; };
  };
  struct Case {
    std::string name;
    Change change;
    bool valid;
  };
  // Reaches exactly 4000 characters with tabs and line breaks inside. The 14-byte line is repeated
  // 286 times to 4004 bytes, cut to 3999 and closed with a full stop, so the text cannot end in
  // white space and fail for that instead.
  std::string long_lines;
  while (long_lines.size() < 4000) long_lines += "line\tof text\r\n";
  long_lines.resize(3999);
  long_lines += ".";
  // Rows come in pairs around a limit where there is one, such as 80 and 81 characters for the app
  // version. U+0085 and U+00A0 share the lead byte C2, but only the first is a control. In the row
  // that is not UTF-8, the lead byte C3 is followed by a space instead of a continuation byte.
  const std::vector<Case> cases = {
      {"as made", [](ProblemReportRequest&) {}, true},
      // The request id.
      {"id in upper case",
       [](ProblemReportRequest& r) { r.request_id = "1C7E4B2A-9D3F-4E8A-B6C5-2F0A1D3E5B7C"; },
       false},
      {"all-zero id",
       [](ProblemReportRequest& r) { r.request_id = "00000000-0000-0000-0000-000000000000"; },
       false},
      {"id without hyphens",
       [](ProblemReportRequest& r) { r.request_id = "1c7e4b2a9d3f4e8ab6c52f0a1d3e5b7c"; }, false},
      // Closed sets.
      {"category sign_in", [](ProblemReportRequest& r) { r.category = "sign_in"; }, true},
      {"category outside the set", [](ProblemReportRequest& r) { r.category = "billing"; }, false},
      {"platform macos", [](ProblemReportRequest& r) { r.platform = "macos"; }, true},
      {"platform linux", [](ProblemReportRequest& r) { r.platform = "linux"; }, false},
      {"language ru", [](ProblemReportRequest& r) { r.language = "ru"; }, true},
      {"language de", [](ProblemReportRequest& r) { r.language = "de"; }, false},
      // The description.
      {"description of 9 characters", describe("Too short"), false},
      {"description of 10 characters", describe("Just right"), true},
      {"description of 10 two-byte characters", describe(Letters(10)), true},
      {"description of 4000 characters with tabs and line breaks", describe(long_lines), true},
      {"description of 4001 characters", describe(long_lines + "x"), false},
      {"description with a leading space", describe(" It stops working."), false},
      {"description with a trailing line break", describe("It stops working.\n"), false},
      {"description with a form feed", describe("It stops\fworking."), false},
      {"description with DEL", describe("It stops\x7Fworking."), false},
      {"description with U+0085", describe("It stops\xC2\x85working."), false},
      {"description with U+00A0 inside", describe("It stops\xC2\xA0working."), true},
      {"description that is not UTF-8", describe("It stops \xC3 working."), false},
      // Single lines.
      {"app version with a tab", version("1.4.2\t311"), false},
      {"app version of 80 characters", version(std::string(80, '1')), true},
      {"app version of 81 characters", version(std::string(81, '1')), false},
      {"empty app version", version(""), false},
      {"app version with a trailing space", version("1.4.2 "), false},
      {"app version with U+009F", version("1.4\xC2\x9F"), false},
      {"os version of 120 characters", os(Letters(120)), true},
      {"os version of 121 characters", os(Letters(121)), false},
      {"os version with a line break", os("Windows\n11"), false},
      {"no app info", [](ProblemReportRequest& r) { r.app_info.reset(); }, true},
  };
  for (const Case& c : cases) {
    // A fresh report per row keeps one row's change out of the next.
    ProblemReportRequest r = Report();
    c.change(r);
    EXPECT_EQ(ValidProblemReport(r), c.valid) << c.name;
  }
}

class ProblemReportClientTest : public AccountApiTest {};

TEST_F(ProblemReportClientTest, SendsTheReportAndChecksTheReceipt) {
  // No answer is queued here, so the fake's standing reply is used, and it has to repeat the id
  // that was sent.
  auto reply = client_->SubmitProblemReport(ctx_, Report());
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->report.id, kReportID);
  EXPECT_EQ(reply->report.status, "new");
  auto seen = Seen(kProblemReportsPath);
  ASSERT_EQ(seen.size(), 1u);
  // The report goes out without an access token, so it does not depend on being signed in.
  EXPECT_EQ(seen[0].Count("Authorization"), 0);
  const std::string want = std::string(R"j({"request_id":")j") + kReportID +
                           R"j(","category":"connection","description":"The tunnel drops )j"
                           R"j(every few minutes.","platform":"windows",)j"
                           R"j("app_version":"1.4.2 (build 311)","language":"en",)j"
                           R"j("app_info":{"os_version":"Windows 11 Pro 23H2"}})j";
  // The whole body is compared as text, which also fixes the order of the keys and the absence of
  // any others.
  EXPECT_EQ(seen[0].body, want);

  // Without app info the key is still written, as null.
  ProblemReportRequest bare = Report();
  bare.app_info.reset();
  ASSERT_TRUE(client_->SubmitProblemReport(ctx_, bare));
  seen = Seen(kProblemReportsPath);
  // The list covers the whole test, so the second report is at index 1.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].body.ends_with(R"("language":"en","app_info":null})")) << seen[1].body;
}

TEST_F(ProblemReportClientTest, AnInvalidReportIsNeverSent) {
  ProblemReportRequest r = Report();
  // Five characters, under the minimum of 10.
  r.description = base::Secret("short");
  EXPECT_EQ(client_->SubmitProblemReport(ctx_, r).error(), ErrInvalidResponse);
  r = Report();
  // One character over the limit of 120, with the rest of the report valid again.
  r.app_info = ProblemReportAppInfo{std::string(121, 'w')};
  EXPECT_EQ(client_->SubmitProblemReport(ctx_, r).error(), ErrInvalidResponse);
  EXPECT_TRUE(Seen(kProblemReportsPath).empty());
}

TEST_F(ProblemReportClientTest, ReceiptsThatAreNotBelieved) {
  const base::Time at = now_;
  // Starts from a receipt that would be accepted, applies one change and returns the JSON.
  auto receipt = [&](std::function<void(ReceiptFixture&)> change) {
    ReceiptFixture f{kReportID, at, "new"};
    change(f);
    return f.Json();
  };
  struct Case {
    std::string name;
    Answer answer;
    bool valid;
  };
  // The two good rows differ only in status code. Among the bad ones, the upper-case id shows that
  // the id is compared exactly, and the last two rows show that a body without a report, or one
  // that is not JSON, ends in the same error as a wrong receipt.
  const std::vector<Case> cases = {
      {"201", Answer::Json(201, receipt([](ReceiptFixture&) {})), true},
      {"200 (already taken)", Answer::Json(200, receipt([](ReceiptFixture&) {})), true},
      {"status other than new",
       Answer::Json(201, receipt([](ReceiptFixture& f) { f.status = "triaged"; })), false},
      {"another report's id", Answer::Json(201, receipt([](ReceiptFixture& f) {
                                             f.id = "2d8f5c3b-0e4a-4f9b-a7d6-3a1b2e4f6c8d";
                                           })),
       false},
      {"the id in upper case", Answer::Json(201, receipt([](ReceiptFixture& f) {
                                              f.id = "1C7E4B2A-9D3F-4E8A-B6C5-2F0A1D3E5B7C";
                                            })),
       false},
      {"no creation time", Answer::Json(201, receipt([](ReceiptFixture& f) { f.created_at = {}; })),
       false},
      {"no report", Answer::Json(201, "{}"), false},
      {"not JSON", Answer::Json(201, "report accepted"), false},
  };
  for (const Case& c : cases) {
    fake_->Once("", "POST", kProblemReportsPath, c.answer);
    // The report sent is the same in each row, so only the answer decides the outcome.
    auto reply = client_->SubmitProblemReport(ctx_, Report());
    if (c.valid) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful reply.
      EXPECT_TRUE(reply) << c.name << ": " << reply.error().Text();
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), ErrInvalidResponse) << c.name;
    }
  }
}

// A report that the server may or may not have whole is not sent as far as the user can tell,
// and it is not repeated on another origin.
TEST_F(ProblemReportClientTest, ACutUploadOrACutAnswerDoesNotCountAsSent) {
  ProblemReportRequest r = Report();
  // Starts at 17 characters and grows by 32 at a time, ending at 3921: long enough to be cut in
  // the middle, but still under the limit of 4000.
  std::string text = "The tunnel drops.";
  while (base::CountCodePoints(text) < 3900) text += " And again, after a few minutes.";
  r.description = base::Secret(text);
  // Makes sure that the failures below come from the transfer and not from the check before
  // sending.
  ASSERT_TRUE(ValidProblemReport(r));

  Answer cut;
  cut.fault = Answer::Fault::kCutUpload;
  fake_->Once("", "POST", kProblemReportsPath, cut);
  auto reply = client_->SubmitProblemReport(ctx_, r);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), ErrUnreachable);
  auto seen = Seen(kProblemReportsPath);
  // A single request was seen, so the failed upload was not tried again.
  ASSERT_EQ(seen.size(), 1u);
  // The server got fewer bytes than the description alone has, which proves that the upload really
  // was cut.
  EXPECT_LT(seen[0].body.size(), text.size());

  Answer half;
  // The receipt is good and the status is 201; the cut is the only reason for the failure. The
  // server has the report, but the client cannot confirm it and says so.
  half = Answer::Json(201, ReceiptFixture{kReportID, now_, "new"}.Json());
  half.fault = Answer::Fault::kCutAnswer;
  fake_->Once("", "POST", kProblemReportsPath, half);
  reply = client_->SubmitProblemReport(ctx_, r);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), ErrUnreachable);
  // Two calls and two requests: the cut answer did not cause a repeat either.
  EXPECT_EQ(Seen(kProblemReportsPath).size(), 2u);
}

TEST_F(ProblemReportClientTest, TheDescriptionStaysOutOfErrorsAndPrints) {
  ProblemReportRequest r = Report();
  const std::string words = "My home address is 12 Secret Lane.";
  r.description = base::Secret(words);
  // The fake server puts the user's words into its error code, the part of a refusal that could
  // find its way into the client's error text.
  fake_->Once("", "POST", kProblemReportsPath,
              Answer::Json(422, R"({"error":{"code":")" + words + R"("}})"));
  auto reply = client_->SubmitProblemReport(ctx_, r);
  ASSERT_FALSE(reply);
  // The status still reaches the caller, so a refusal can be told from a lost connection without
  // quoting the server.
  EXPECT_EQ(RefusedWith(reply.error()), 422);
  EXPECT_EQ(reply.error().Text().find("Secret Lane"), std::string::npos);
  std::ostringstream printed;
  // Printing the secret itself gives a fixed mark, whatever it holds.
  printed << r.description;
  EXPECT_EQ(printed.str(), "[redacted]");
}

}  // namespace
}  // namespace quilo::account
