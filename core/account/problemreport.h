// Problem reports: a user's description of a problem with a few facts about the app, checked
// whole before it is sent, and the server's receipt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace quilo::account {

inline constexpr size_t kMinReportDescription = 10;    // code points
inline constexpr size_t kMaxReportDescription = 4000;  // code points
inline constexpr size_t kMaxReportAppVersion = 80;
inline constexpr size_t kMaxReportOSVersion = 120;

struct ProblemReportAppInfo {
  std::string os_version;
};
const json::Table<ProblemReportAppInfo>& JsonFields(json::Tag<ProblemReportAppInfo>);

// Every key is always written; an absent app_info is written as null.
struct ProblemReportRequest {
  std::string request_id;    // the report's identity: a canonical lower-case UUID
  std::string category;      // "connection", "payment", "sign_in", "countries" or "other"
  base::Secret description;  // the user's own words: never printed
  std::string platform;      // "windows" or "macos"
  std::string app_version;
  std::string language;  // "ru" or "en"
  std::optional<ProblemReportAppInfo> app_info;
};
const json::Table<ProblemReportRequest>& JsonFields(json::Tag<ProblemReportRequest>);

struct ProblemReportReceipt {
  std::string id;
  base::Time created_at;
  std::string status;
};
const json::Table<ProblemReportReceipt>& JsonFields(json::Tag<ProblemReportReceipt>);

struct ProblemReportReply {
  ProblemReportReceipt report;
};
const json::Table<ProblemReportReply>& JsonFields(json::Tag<ProblemReportReply>);

// Valid UTF-8 without white space at either end, 1..max code points, none below U+0020 and none
// in U+007F..U+009F (so no line breaks and no tabs).
bool problemReportSingleLine(std::string_view text, size_t max);
// Every field's rule; the shell runs it too, to tell the user early.
bool ValidProblemReport(const ProblemReportRequest& r);
// A canonical id other than all zeros, a creation time and the status "new".
bool ValidProblemReportReceipt(const ProblemReportReceipt& r);

}  // namespace quilo::account
