/*
 * Tests the status record's validation rules and its JSON form. Both tests start from readyRecord,
 * which meets the strictest rules; the validation cases alter a fresh copy and compare the
 * verdict, while the other test pins the exact text written and reads it back.
 */
#include "core/update/status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/update/release.h"

namespace quilo::update {
namespace {

// A release waiting to be applied, which Validate accepts.
Snapshot readyRecord() {
  // The Russian notes hold a newline and a tab, control characters that are allowed, unlike the CR
  // and U+0085 in the cases below.
  return Snapshot{.state = UpdateState::kReady,
                  .installed_version = "1.82.0",
                  .available_version = "1.83.0",
                  .release_id = "83-1.83.0-amd64",
                  .notes_ru = "Исправления\n\tи улучшения",
                  .notes_en = "Fixes",
                  .downloaded_bytes = 1000,
                  .total_bytes = 1000,
                  .ready = true};
}

TEST(SnapshotTest, Validates) {
  // change gets a valid ready record and either alters it or replaces it whole. Where a rule for
  // all records is meant, ready is cleared first, or the rule that a ready record has its whole
  // package could refuse it instead.
  struct Case {
    const char* what;
    std::function<void(Snapshot&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"a ready record", [](Snapshot&) {}, true},
      {"the zero record", [](Snapshot& s) { s = Snapshot{}; }, false},
      {"up to date with everything else empty",
       [](Snapshot& s) { s = Snapshot{.state = UpdateState::kUpToDate}; }, true},
      {"rolling back", [](Snapshot& s) { s.state = UpdateState::kRollingBack; }, true},
      {"ready while waiting for idle", [](Snapshot& s) { s.state = UpdateState::kWaitingForIdle; },
       true},
      {"ready while applying", [](Snapshot& s) { s.state = UpdateState::kApplying; }, true},
      {"a state outside the set", [](Snapshot& s) { s.state = static_cast<UpdateState>(99); },
       false},
      {"failed with an unknown code, not ready",
       [](Snapshot& s) {
         s = Snapshot{.state = UpdateState::kFailed, .error_code = "something_new"};
       },
       true},
      {"downloading half way",
       [](Snapshot& s) {
         s.state = UpdateState::kDownloading;
         // Needed for a valid result: 500 of 1000 bytes is fine for a download but not for a ready
         // record.
         s.ready = false;
         s.downloaded_bytes = 500;
       },
       true},
      {"negative bytes done",
       [](Snapshot& s) {
         s.ready = false;
         s.downloaded_bytes = -1;
       },
       false},
      {"more done than the total",
       [](Snapshot& s) {
         s.ready = false;
         // One more than the total of 1000 that readyRecord sets.
         s.downloaded_bytes = 1001;
       },
       false},
      {"a total of 1 GiB",
       [](Snapshot& s) { s.downloaded_bytes = s.total_bytes = kMaxPackageSize; }, true},
      {"a total over 1 GiB, not ready",
       [](Snapshot& s) {
         s.ready = false;
         // Keeps downloaded within the total, so only the upper limit on the total can refuse this
         // record.
         s.downloaded_bytes = 0;
         s.total_bytes = kMaxPackageSize + 1;
       },
       false},
      {"notes with CR", [](Snapshot& s) { s.notes_en = "a\r\nb"; }, false},
      {"notes with U+0085", [](Snapshot& s) { s.notes_ru = "a\xc2\x85"; }, false},
      {"notes not UTF-8", [](Snapshot& s) { s.notes_ru = "\xff"; }, false},
      {"notes of 4097 bytes, not ready",
       [](Snapshot& s) {
         // Shows that notes are checked even when the record is not ready.
         s.ready = false;
         s.notes_en = std::string(4097, 'n');
       },
       false},
      {"ready without a version", [](Snapshot& s) { s.available_version.clear(); }, false},
      {"ready without a release id", [](Snapshot& s) { s.release_id.clear(); }, false},
      {"ready with a release id naming a folder above", [](Snapshot& s) { s.release_id = ".."; },
       false},
      {"ready with a release id of another character",
       [](Snapshot& s) { s.release_id = "83/1.83.0"; }, false},
      {"ready with a release id of 81 characters",
       [](Snapshot& s) { s.release_id = std::string(81, 'a'); }, false},
      {"ready with a total of 0", [](Snapshot& s) { s.downloaded_bytes = s.total_bytes = 0; },
       false},
      {"ready one byte short", [](Snapshot& s) { s.downloaded_bytes = 999; }, false},
      {"not ready one byte short",
       [](Snapshot& s) {
         s.ready = false;
         // The same 999 of 1000 bytes as in the case before; only ready demands that the two be
         // equal.
         s.downloaded_bytes = 999;
       },
       true},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no change carries over to the next.
    Snapshot s = readyRecord();
    c.change(s);
    const base::Error err = Validate(s);
    if (c.valid) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
    } else {
      EXPECT_EQ(err, ErrSchema) << c.what;
    }
  }
}

TEST(SnapshotTest, ReadsBackWhatItWrites) {
  const Snapshot s = readyRecord();
  base::Result<std::string> text = json::Encode(s);
  ASSERT_TRUE(text.has_value());
  // In these raw strings \n and \t are JSON escapes of two characters each, standing for the real
  // newline and tab in the record. The empty error_code is written too, and the keys keep the
  // order of the table.
  EXPECT_EQ(*text, R"({"state":"ready","installed_version":"1.82.0","available_version":"1.83.0",)"
                   R"("release_id":"83-1.83.0-amd64","error_code":"",)"
                   R"("notes_ru":"Исправления\n\tи улучшения","notes_en":"Fixes",)"
                   R"("downloaded_bytes":1000,"total_bytes":1000,"ready":true})");
  base::Result<Snapshot> back = json::DecodeStrict<Snapshot>(*text, text->size());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, s);
  // A state outside the vocabulary does not even decode.
  std::string unknown = *text;
  // The comma in the search text picks the state's value: the key "ready" is followed by a colon
  // and does not match. The 8 replaced characters are the word, its two quotes and the comma.
  unknown.replace(unknown.find("\"ready\","), 8, "\"paused\",");
  EXPECT_FALSE(json::DecodeStrict<Snapshot>(unknown, unknown.size()).has_value());
}

}  // namespace
}  // namespace quilo::update
