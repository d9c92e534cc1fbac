/*
 * Tests the start-up parts that need neither an installation nor a service: the front-end check,
 * the lease argument, the development shortcut and the temporary-folder probe. The front-end cases
 * each build a complete sane folder and then spoil one thing, so a refusal can be traced to that
 * change. The embedded front end goes through the same check and has its page compared with the
 * source folder.
 */
#include "app/shell/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/shell/frontend_files.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::shell {
namespace {

// Creates the parent folders first, which names such as "vendor/qr-encoder.mjs" need in an empty
// folder. An existing file is truncated, so a second call replaces its content.
void Write(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A front-end folder with every required file sane, then changed by the case.
struct ResourceCase {
  std::string name;
  // Called with the folder's path once all the required files are in place.
  std::function<void(const std::string& root)> change;
  bool sane;
};

TEST(ResourceCheckTest, RequiredFilesMustBeSaneRegularFiles) {
  // Resizes a file that already exists, which reaches the exact limits without writing megabytes
  // of content.
  auto sized = [](std::string file, size_t size) {
    return [file, size](const std::string& root) {
      std::filesystem::resize_file(root + "/" + file, size);
    };
  };
  // The file is removed first because a folder or link cannot be created over it. A make that does
  // nothing leaves the file missing.
  auto replace = [](std::string file, std::function<void(const std::string&)> make) {
    return [file, make](const std::string& root) {
      std::filesystem::remove(root + "/" + file);
      make(root + "/" + file);
    };
  };
  const ResourceCase cases[] = {
      {"all sane", [](const std::string&) {}, true},
      {"largest size", sized("globe-land.json", 16777216), true},
      {"empty file", sized("map.mjs", 0), false},
      {"one byte too large", sized("InterVariable.ttf", 16777217), false},
      {"missing file", replace("vendor/qr-encoder.mjs", [](const std::string&) {}), false},
      {"folder for a file",
       replace("power.svg", [](const std::string& p) { std::filesystem::create_directory(p); }),
       false},
      {"link for a file",
       replace("style.css",
               [](const std::string& p) {
                 // The link points to a file that exists and is sane, so the refusal comes from
                 // its being a link and not from a broken target.
                 std::filesystem::create_symlink(std::filesystem::path(p).parent_path() / "app.js",
                                                 p);
               }),
       false},
      {"page without its style sheet",
       [](const std::string& root) { Write(root + "/index.html", "<script src=app.js>"); }, false},
      {"page without its script",
       [](const std::string& root) { Write(root + "/index.html", "<link href=style.css>"); },
       false},
  };
  for (const ResourceCase& c : cases) {
    // A new folder for each case keeps the damage of one from reaching the next.
    tempdir::TempDir dir;
    // One byte is the smallest size allowed. "index.html" gets it too and is rewritten below,
    // since "x" names neither the script nor the style sheet.
    for (std::string_view name : kRequiredFiles) Write(dir.path() + "/" + std::string(name), "x");
    Write(dir.path() + "/index.html", "<link href=\"style.css\"><script src=\"app.js\">");
    c.change(dir.path());
    auto tree = windowshell::FolderTree::At(dir.path());
    ASSERT_TRUE(tree.has_value());
    base::Error err = checkEmbeddedResources(**tree);
    if (c.sane) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err, ErrUIResourcesIncomplete) << c.name;
    }
  }
}

TEST(ResourceCheckTest, TheEmbeddedFrontEndIsSane) {
  // Sub drops the leading "frontend" folder, so that the names match those in kRequiredFiles.
  auto tree = windowshell::EmbeddedTree(FrontendFiles()).Sub("frontend");
  ASSERT_TRUE(tree.has_value());
  EXPECT_FALSE(checkEmbeddedResources(*tree));
  // The table holds the folder's bytes as they are.
  std::ifstream page(std::string(QUILO_FRONTEND_FOLDER) + "/index.html", std::ios::binary);
  // These iterators read raw characters and skip no white space, which a comparison of exact bytes
  // needs. The extra parentheses keep the line from being read as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  EXPECT_EQ(tree->Open("index.html").value(), bytes);
}

TEST(StartupTest, LauncherLeaseFromTheCommandLine) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(LauncherLease(Args{}).value(), "");
  EXPECT_EQ(LauncherLease(Args{"--launcher-lease", "abc"}).value(), "abc");
  // The cases separate the two conditions: "--build-info" with "x" has the right count but the
  // wrong name, while the lease option alone or with two values has the right name but the wrong
  // count.
  for (const Args& bad : {Args{"--launcher-lease"}, Args{"--build-info", "x"}, Args{"x"},
                          Args{"--launcher-lease", "a", "b"}, Args{"--health-check", "y"}}) {
    EXPECT_EQ(LauncherLease(bad).error(), windowsinstall::ErrInstallationLayout);
  }
}

TEST(StartupTest, DevelopmentBuildSkipsEveryCheck) {
  StartupEnv env;
  env.info.channel = "development";
  env.info.revision = "unpackaged";
  // The root does not exist and "anything" is no valid argument, so success here shows that
  // neither was looked at.
  env.machine = paths::MachinePaths::UnderRoot("/nonexistent-root");
  auto admission = registerUIStartup(base::Context::Background(), env);
  ASSERT_TRUE(admission.has_value());
  const std::vector<std::string> args = {"anything"};
  auto ui = registerInstalledUI(base::Context::Background(), env, args);
  ASSERT_TRUE(ui.has_value());
  EXPECT_FALSE((*ui)->Close());
  // With one field changed the same environment fails, which proves that the successes above came
  // from the shortcut.
  env.info.revision = "abc";
  EXPECT_FALSE(registerUIStartup(base::Context::Background(), env).has_value());
}

TEST(StartupTest, AnUnwritableTemporaryFolderIsReportedWithItsCause) {
  tempdir::TempDir dir;
  // A regular file stands where the probe needs a folder. This fails even for root, whom
  // permission bits might not stop.
  Write(dir.path() + "/file", "x");
  // Without a display the message goes to standard error.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // The capture starts before the probe, because the message is shown within that call.
  testing::internal::CaptureStderr();
  base::Error err = prepareRuntimeTemp(dir.path() + "/file/tmp");
  std::string shown = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_NE(shown.find(std::string(kStartupErrorTitle)), std::string::npos);
  EXPECT_NE(shown.find("Quilo cannot write to the Windows temporary folder."), std::string::npos);
  EXPECT_NE(shown.find(err.Text()), std::string::npos);
  // Neither "new" nor "tmp" exists beforehand, so success means that the probe creates missing
  // folders.
  EXPECT_FALSE(prepareRuntimeTemp(dir.path() + "/new/tmp"));
}

}  // namespace
}  // namespace quilo::shell
