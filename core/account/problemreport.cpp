/*
 * Checks a problem report, sends it and accepts only a receipt that matches it.
 * Client::SubmitProblemReport runs ValidProblemReport first, encodes the report through the field
 * tables, posts it without an access token and then applies ValidProblemReportReceipt to the
 * decoded reply. The text fields share reportText, which differs between them only in its length
 * limits and in whether tabs and line breaks may appear. The encoded copy of the report is wiped
 * on the way out, whichever way the call ends.
 */
#include "core/account/problemreport.h"

#include <array>

#include "base/scope_guard.h"
#include "base/unicode.h"
#include "core/account/checks.h"
#include "core/account/client.h"
#include "core/account/jsonfields.h"

namespace quilo::account {
namespace {

constexpr std::string_view kProblemReportsPath = "/api/mobile/v1/problem-reports";

template <size_t N>
bool oneOf(std::string_view text, const std::array<std::string_view, N>& set) {
  for (std::string_view s : set) {
    if (s == text) return true;
  }
  return false;
}

// Valid UTF-8 without white space at either end, of min..max code points, none below U+0020 but
// the allowed controls and none in U+007F..U+009F.
bool reportText(std::string_view text, size_t min, size_t max, bool multi_line) {
  // This must come first: the byte scan below relies on well-formed sequences, in which bytes
  // below 0x80 are whole characters and 0xC2 is a lead byte.
  if (!base::ValidUTF8(text)) return false;
  // Trimming only removes, so an unchanged size means there was nothing to trim at either end.
  if (base::TrimUnicodeSpace(text).size() != text.size()) return false;
  // The limits count code points and not bytes: ten two-byte letters take 20 bytes but count as
  // 10.
  const size_t n = base::CountCodePoints(text);
  if (n < min || n > max) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) {
      if (!multi_line || (c != '\t' && c != '\n' && c != '\r')) return false;
    } else if (c == 0x7f) {
      return false;
    } else if (c == 0xc2 && i + 1 < text.size()) {
      // U+0080..U+009F are the two-byte forms C2 80..C2 9F.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // C2 85, which is U+0085, is refused here, while C2 A0, the no-break space U+00A0, passes
      // inside a text.
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace

const json::Table<ProblemReportAppInfo>& JsonFields(json::Tag<ProblemReportAppInfo>) {
  static const json::Table<ProblemReportAppInfo> table{
      json::Field("os_version", &ProblemReportAppInfo::os_version),
  };
  return table;
}

const json::Table<ProblemReportRequest>& JsonFields(json::Tag<ProblemReportRequest>) {
  static const json::Table<ProblemReportRequest> table{
      json::Field("request_id", &ProblemReportRequest::request_id),
      json::Field("category", &ProblemReportRequest::category),
      json::Field("description", &ProblemReportRequest::description),
      json::Field("platform", &ProblemReportRequest::platform),
      json::Field("app_version", &ProblemReportRequest::app_version),
      json::Field("language", &ProblemReportRequest::language),
      json::Field("app_info", &ProblemReportRequest::app_info, json::kNullable),
  };
  return table;
}

const json::Table<ProblemReportReceipt>& JsonFields(json::Tag<ProblemReportReceipt>) {
  static const json::Table<ProblemReportReceipt> table{
      json::Field("id", &ProblemReportReceipt::id, kAnswer),
      TimeField("created_at", &ProblemReportReceipt::created_at),
      json::Field("status", &ProblemReportReceipt::status, kAnswer),
  };
  return table;
}

const json::Table<ProblemReportReply>& JsonFields(json::Tag<ProblemReportReply>) {
  static const json::Table<ProblemReportReply> table{
      json::Field("report", &ProblemReportReply::report, kAnswer),
  };
  return table;
}

bool problemReportSingleLine(std::string_view text, size_t max) {
  // The minimum of 1 is what refuses an empty line.
  return reportText(text, 1, max, false);
}

bool ValidProblemReport(const ProblemReportRequest& r) {
  static constexpr std::array<std::string_view, 5> kCategories = {"connection", "payment",
                                                                  "sign_in", "countries", "other"};
  static constexpr std::array<std::string_view, 2> kPlatforms = {"windows", "macos"};
  static constexpr std::array<std::string_view, 2> kLanguages = {"ru", "en"};
  // An absent app_info is fine, but one that is present must carry a valid os_version; an empty
  // one fails.
  return validID(r.request_id) && oneOf(r.category, kCategories) &&
         reportText(r.description.Reveal(), kMinReportDescription, kMaxReportDescription, true) &&
         oneOf(r.platform, kPlatforms) &&
         problemReportSingleLine(r.app_version, kMaxReportAppVersion) &&
         oneOf(r.language, kLanguages) &&
         (!r.app_info || problemReportSingleLine(r.app_info->os_version, kMaxReportOSVersion));
}

bool ValidProblemReportReceipt(const ProblemReportReceipt& r) {
  return validID(r.id) && !r.created_at.IsZero() && r.status == "new";
}

base::Result<ProblemReportReply> Client::SubmitProblemReport(
    const base::Context& ctx, const ProblemReportRequest& report) const {
  // Nothing has been sent at this point, yet the error is the same as for a bad receipt, so the
  // code alone does not tell the two apart.
  if (!ValidProblemReport(report)) return base::Fail(ErrInvalidResponse);
  auto body = json::Encode(report);
  if (!body) return base::Fail(ErrInvalidResponse);
  // The encoded report holds the user's description.
  base::ScopeGuard wipe_body([&body] { base::Wipe(*body); });
  ProblemReportReply reply;
  // Both 201 and 200 count as success: a server may answer 200 for a report it already has, and
  // the receipt is checked the same way.
  Outcome got =
      request(ctx, "POST", kProblemReportsPath, {}, {}, false, *body, into(reply), {201, 200});
  if (got.err) return base::Fail(got.err);
  // The receipt must repeat the request id byte for byte; a valid receipt for another report is no
  // proof that this one arrived.
  if (!ValidProblemReportReceipt(reply.report) || reply.report.id != report.request_id) {
    return base::Fail(ErrInvalidResponse);
  }
  return reply;
}

}  // namespace quilo::account
