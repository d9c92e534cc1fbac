/*
 * Runs the preferences store against real files in a temporary folder and checks the file's bytes,
 * the store's snapshot and what a newly made store reads back. A store reads its file once, when
 * it is made, so each load test writes the file first and builds the store afterwards. The fixture
 * supplies the paths and the raw file access, which go around Save so that texts Save would never
 * write can be tried. The last tests need no folder: they check the pure functions on Values and
 * the stored text.
 */
#include "app/preferences/preferences.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::preferences {
namespace {

namespace fs = std::filesystem;

// Folder and file names are spelled out here instead of taken from kFolderName and kFileName, so a
// change to either constant, which would orphan existing files, fails the tests. GoogleTest builds
// a new fixture for each test, so no test sees another's files.
class PreferencesTest : public ::testing::Test {
 protected:
  std::string folder() const { return dir_.path() + "/Quilo VPN"; }
  std::string file() const { return folder() + "/preferences-v1.json"; }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and a store
  // made next reads the complete text.
  void write(const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  // A missing file reads as an empty string, so a test that cares about absence must ask
  // fs::exists instead.
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Names in the folder other than the file itself (temporary files left behind).
  std::vector<std::string> strays() const {
    // The iterator throws when the folder does not exist; call this only after a write or a
    // successful save.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) {
      if (e.path().filename() != "preferences-v1.json") out.push_back(e.path().filename());
    }
    return out;
  }

  tempdir::TempDir dir_{"quilo-prefs-"};
};

TEST_F(PreferencesTest, LoadsOnlyAFileThatFollowsEveryRule) {
  const Values defaults;
  // coarse_map_origin is false here although its default is true: a key absent from the file takes
  // the empty value of the decoder's File struct, not the default in Values.
  const Values en_de{.language = Language::kEn, .country = "DE", .coarse_map_origin = false};
  const std::string full =
      R"({"version":1,"language":"auto","country":"FR","close_action":"disconnect_and_quit",)"
      R"("launch_at_login":true,"connect_at_launch":true,"coarse_map_origin":true})";
  std::string padded = R"({"version":1,"language":"en","country":"DE"})";
  // The text is 44 bytes, so 468 spaces bring it to exactly 512, the cap, and 469 to one byte
  // more. Trailing spaces are legal JSON, so size is the only difference between the two cases.
  const std::string at_cap = padded + std::string(512 - padded.size(), ' ');
  const std::string over_cap = padded + std::string(513 - padded.size(), ' ');
  struct Case {
    std::string name;
    // Not the same as an empty text: nullopt leaves no file and the store is ready, while ""
    // writes a file of zero bytes, which is refused.
    std::optional<std::string> text;  // nullopt: no file
    bool ready;
    Values values;
  } cases[] = {
      {"no file", std::nullopt, true, defaults},
      {"version, language and country only", padded, true, en_de},
      {"every key", full, true,
       Values{Language::kAuto, "FR", CloseAction::kDisconnectAndQuit, true, true, true}},
      {"512 bytes", at_cap, true, en_de},
      {"keys in another case", R"({"Version":1,"LANGUAGE":"en","country":"DE"})", true, en_de},
      {"a repeated key takes its last value",
       R"({"version":1,"language":"ru","country":"DE","language":"en"})", true, en_de},
      {"a repeated key in another case",
       R"({"version":1,"language":"ru","country":"DE","Language":"en"})", true, en_de},
      {"optional keys null",
       R"({"version":1,"language":"en","country":"DE","close_action":null,)"
       R"("coarse_map_origin":null})",
       true, en_de},
      {"513 bytes", over_cap, false, defaults},
      {"a lower-case country", R"({"version":1,"language":"en","country":"de"})", false, defaults},
      {"a one-letter country", R"({"version":1,"language":"en","country":"D"})", false, defaults},
      {"another language", R"({"version":1,"language":"fr","country":""})", false, defaults},
      {"an empty language", R"({"version":1,"language":"","country":""})", false, defaults},
      {"a language in another case", R"({"version":1,"language":"EN","country":""})", false,
       defaults},
      {"another close action",
       R"({"version":1,"language":"en","country":"","close_action":"quit"})", false, defaults},
      {"a close action in another case",
       R"({"version":1,"language":"en","country":"","close_action":"Disconnect_and_quit"})",
       false, defaults},
      {"version 2", R"({"version":2,"language":"en","country":"DE"})", false, defaults},
      {"no version", R"({"language":"en","country":"DE"})", false, defaults},
      {"no country", R"({"version":1,"language":"en"})", false, defaults},
      {"language null", R"({"version":1,"language":null,"country":"DE"})", false, defaults},
      {"an extra key", R"({"version":1,"language":"en","country":"DE","theme":"dark"})", false,
       defaults},
      {"a flag as text", R"({"version":1,"language":"en","country":"DE","launch_at_login":"yes"})",
       false, defaults},
      {"a second value", R"({"version":1,"language":"en","country":"DE"} {})", false, defaults},
      {"an array", R"([1])", false, defaults},
      {"cut short", R"({"version":1,"language":"en")", false, defaults},
      {"empty", "", false, defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, without which the row with no file would depend on its place
    // in the table. Removing a folder that is not there is no error.
    fs::remove_all(folder());
    if (c.text) write(*c.text);
    auto store = Store::NewIn(dir_.path());
    EXPECT_EQ(store->path(), file());
    Store::View view = store->Snapshot();
    EXPECT_EQ(view.ready, c.ready);
    EXPECT_EQ(view.values, c.values);
    // Loading never rewrites the file, even one it could not use.
    if (c.text) {
      EXPECT_EQ(read(), *c.text);
    } else {
      EXPECT_FALSE(fs::exists(file()));
    }
  }
}

TEST_F(PreferencesTest, SaveReplacesTheFileOrChangesNothing) {
  auto store = Store::NewIn(dir_.path());
  const Values chosen{.language = Language::kEn,
                      .country = "DE",
                      .close_action = CloseAction::kKeepRunning,
                      .launch_at_login = true};
  // An error converts to true, so false means the save succeeded. The folder does not exist yet,
  // so this also covers Save creating it.
  ASSERT_FALSE(store->Save(chosen));
  // Every key is written, in the order of the File struct, even those still at their defaults.
  // That keeps coarse_map_origin true on the next load, since leaving it out would read back as
  // false.
  const std::string text =
      R"({"version":1,"language":"en","country":"DE","close_action":"keep_running",)"
      R"("launch_at_login":true,"connect_at_launch":false,"coarse_map_origin":true})";
  EXPECT_EQ(read(), text);
  EXPECT_EQ(store->Snapshot().values, chosen);
  EXPECT_TRUE(store->Snapshot().ready);
  EXPECT_EQ(fs::status(folder()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(strays().empty());
  // A second store has only the disk to go by, so this proves the file and not the first store's
  // memory.
  EXPECT_EQ(Store::NewIn(dir_.path())->Snapshot().values, chosen);

  // Each row breaks one field and leaves the rest at valid defaults. The enumerators run from 0 to
  // 2, so 3 is the first value outside either set.
  struct Case {
    std::string name;
    Values values;
  } invalid[] = {
      {"a lower-case country", {.country = "de"}},
      {"a three-letter country", {.country = "DEU"}},
      // Values from outside the sets (the file's other texts are refused when it is read).
      {"another language", {.language = static_cast<Language>(3)}},
      {"another close action", {.close_action = static_cast<CloseAction>(3)}},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store->Save(c.values), ErrInvalid);
    EXPECT_EQ(read(), text);
    EXPECT_EQ(store->Snapshot().values, chosen);
  }

  // A folder others may write in is not trusted with the file: nothing changes.
  fs::permissions(folder(), fs::perms::all);
  // Default values pass Validate, so the refusal comes from the folder check: mode 0777 includes
  // the group and other write bits that Save rules out with 022. That check precedes the write,
  // hence no temporary file either.
  EXPECT_EQ(store->Save(Values{}), ErrUnavailable);
  EXPECT_EQ(read(), text);
  EXPECT_EQ(store->Snapshot().values, chosen);
  EXPECT_TRUE(strays().empty());
}

TEST_F(PreferencesTest, ADamagedFileIsReplacedOnlyByTheNextSave) {
  // Only the lower-case country is wrong, yet the whole file is refused and its valid language is
  // not kept.
  write(R"({"version":1,"language":"en","country":"de"})");
  auto store = Store::NewIn(dir_.path());
  EXPECT_FALSE(store->Snapshot().ready);
  const Values chosen{.country = "NL"};
  // Save does not look at ready, so an unready store can still be saved, and the success makes it
  // ready.
  ASSERT_FALSE(store->Save(chosen));
  EXPECT_TRUE(store->Snapshot().ready);
  EXPECT_EQ(Store::NewIn(dir_.path())->Snapshot().values, chosen);
}

TEST_F(PreferencesTest, WithoutAFolderTheDefaultsStayAndSavesFail) {
  // An empty and a relative folder both leave the store without a path, so load returns before
  // reading and ready stays false.
  for (std::string_view roaming : {std::string_view(""), std::string_view("relative/folder")}) {
    auto store = Store::NewIn(roaming);
    EXPECT_EQ(store->path(), "");
    EXPECT_EQ(store->Snapshot().values, Values{});
    EXPECT_FALSE(store->Snapshot().ready);
    EXPECT_EQ(store->Save(Values{.language = Language::kEn}), ErrUnavailable);
    // Values are validated before the path is looked at, so bad values give ErrInvalid even where
    // no save could succeed.
    EXPECT_EQ(store->Save(Values{.language = static_cast<Language>(-1)}), ErrInvalid);
  }
}

// A process that dies while it writes the new file (here: the moment it writes past its file
// size limit) leaves the old file as it was; the next start reads the old choices.
TEST_F(PreferencesTest, ACrashBeforeTheRenameLeavesTheOldFile) {
  const Values old_values{.language = Language::kEn, .country = "DE"};
  ASSERT_FALSE(Store::NewIn(dir_.path())->Save(old_values));
  const std::string old_text = read();

  // The child makes its own store and saves a text far longer than the limit of 16, so the write
  // is cut off before the rename. The parent then inspects what is left in the same folder.
  base::Result<testos::ChildEnd> end = testos::RunInChildWithFileSizeLimit(
      [&] {
        auto store = Store::NewIn(dir_.path());
        store->Save(Values{.language = Language::kRu, .country = "FR", .connect_at_launch = true});
      },
      16);
  ASSERT_TRUE(end.has_value()) << end.error().Text();
  // SIGXFSZ is what the system sends for a write past the file size limit. Checking it proves the
  // child died in the write and did not return an error from Save and exit normally.
  EXPECT_FALSE(end->exited);
  EXPECT_EQ(end->signal, SIGXFSZ);

  EXPECT_EQ(read(), old_text);
  // What the crash left: the temporary file it was writing, under the documented prefix.
  std::vector<std::string> left = strays();
  // Asserted, not just expected, because the next line indexes the first element.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".preferences-")) << left[0];
  // Loading opens only the exact file name, so the leftover temporary file does not affect the
  // next start.
  auto store = Store::NewIn(dir_.path());
  EXPECT_TRUE(store->Snapshot().ready);
  EXPECT_EQ(store->Snapshot().values, old_values);
}

TEST(ValuesTest, EffectiveCloseAction) {
  struct Case {
    CloseAction chosen;
    std::string_view effective;
  } cases[] = {{CloseAction::kUnset, "keep_running"},
               {CloseAction::kKeepRunning, "keep_running"},
               {CloseAction::kDisconnectAndQuit, "disconnect_and_quit"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(json::EnumName(c.chosen));
    // Compared as stored texts, so a failure prints a readable name. An unset choice must come out
    // as keep_running, never as the empty text.
    EXPECT_EQ(json::EnumName(Values{.close_action = c.chosen}.EffectiveCloseAction()),
              c.effective);
  }
}

// Every value of the sets is written as the file's text and read back from it.
TEST(ValuesTest, EveryChoiceRoundTripsThroughTheFileText) {
  // The texts are repeated by hand because they are the on-disk format: taken from the enum
  // tables, the test would still pass after a rename that makes existing files unreadable.
  const std::pair<Language, std::string_view> languages[] = {
      {Language::kAuto, "auto"}, {Language::kRu, "ru"}, {Language::kEn, "en"}};
  const std::pair<CloseAction, std::string_view> actions[] = {
      {CloseAction::kUnset, ""},
      {CloseAction::kKeepRunning, "keep_running"},
      {CloseAction::kDisconnectAndQuit, "disconnect_and_quit"}};
  // All nine pairs of three languages and three close actions are tried.
  for (const auto& [language, language_text] : languages) {
    for (const auto& [action, action_text] : actions) {
      SCOPED_TRACE(std::string(language_text) + " " + std::string(action_text));
      const Values v{.language = language, .close_action = action};
      const std::string text = Encode(v);
      EXPECT_EQ(text, R"({"version":1,"language":")" + std::string(language_text) +
                          R"(","country":"","close_action":")" + std::string(action_text) +
                          R"(","launch_at_login":false,"connect_at_launch":false,)"
                          R"("coarse_map_origin":true})");
      // Equality covers the untouched fields too; coarse_map_origin returns as true only because
      // Encode wrote it out.
      EXPECT_EQ(Decode(text), v);
    }
  }
}

}  // namespace
}  // namespace quilo::preferences
