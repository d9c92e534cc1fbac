#include "platform/shellenv/run_as_admin.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/process/process.h"
#include "platform/shellenv/fake_run_as_admin.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::shellenv {
namespace {

// Waits for the end of a run the way the launcher does, in short steps.
base::Result<int> finish(AdminRun& run) {
  // Only a timeout is retried; an exit code or another error ends the loop. A sudo run gives at
  // least one timeout even when it is quick, because Wait reports one when it moves from the
  // prompt to the program. There is no overall limit, so a program that hangs also hangs the test.
  while (true) {
    base::Result<int> code = run.Wait(std::chrono::milliseconds(100));
    if (code || !base::Is(code.error(), process::ErrWaitTimeout)) return code;
  }
}

class RunAsAdministratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bytes = base::ReadFileCapped(QUILO_ELEVATION_TOOL, 64 << 20);
    ASSERT_TRUE(bytes.has_value());
    for (const char* name : {"pkexec", "pkexec-decline", "sudo", "sudo-decline", "program"}) {
      ASSERT_FALSE(base::AtomicWrite(dir_.File(name), *bytes, 0755));
    }
    // Opened before the path gets other contents, so image_ stands for the checked copy. A run
    // that went by the path instead would end with 9, a code none of the tests expects.
    auto image = base::OpenForReading(dir_.File("program"));
    ASSERT_TRUE(image.has_value());
    image_ = std::move(*image);
    // What lies at the path once the check is done no longer matters: the checked file runs.
    ASSERT_FALSE(base::AtomicWrite(dir_.File("program"), "#!/bin/sh\nexit 9\n", 0755));
  }
  AdminCommand command(int code) {
    return AdminCommand{
        image_.get(), {"report", "exit=" + std::to_string(code)}, dir_.path(), true};
  }
  tempdir::TempDir dir_;
  base::UniqueFd image_;
};

// Code 3 shows that the program's own exit code comes through both tools. The declining cases ask
// for 0, so a program that ran after all would show up as a success: pkexec refuses with 126, sudo
// with 1 at its -v step.
TEST_F(RunAsAdministratorTest, ToolsRunTheCheckedFileAndTellARefusalFromAnExit) {
  const struct {
    ElevationTool tool;
    const char* name;
    int code;
    bool declined;
  } cases[] = {
      {ElevationTool::kPkexec, "pkexec", 0, false},
      {ElevationTool::kPkexec, "pkexec", 3, false},
      {ElevationTool::kPkexec, "pkexec-decline", 0, true},
      {ElevationTool::kSudo, "sudo", 0, false},
      {ElevationTool::kSudo, "sudo", 3, false},
      {ElevationTool::kSudo, "sudo-decline", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.code));
    auto elevation = ToolElevation(c.tool, dir_.File(c.name));
    auto run = elevation->RunAsAdministrator(command(c.code));
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    base::Result<int> code = finish(**run);
    if (c.declined) {
      ASSERT_FALSE(code.has_value());
      EXPECT_TRUE(base::Is(code.error(), ErrElevationDeclined));
    } else {
      ASSERT_TRUE(code.has_value()) << code.error().Text();
      EXPECT_EQ(*code, c.code);
    }
  }
}

// The absent path fails when the tool is opened, the empty one before anything is opened; only the
// latter is ErrNoElevationTool.
TEST_F(RunAsAdministratorTest, MissingToolFailsToStart) {
  auto run =
      ToolElevation(ElevationTool::kPkexec, dir_.File("absent"))->RunAsAdministrator(command(0));
  EXPECT_FALSE(run.has_value());
  auto none = ToolElevation(ElevationTool::kPkexec, "")->RunAsAdministrator(command(0));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrNoElevationTool));
}

TEST_F(RunAsAdministratorTest, ConsentingStandInRunsTheProgram) {
  auto run = ConsentingElevation()->RunAsAdministrator(command(4));
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  base::Result<int> code = finish(**run);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 4);
}

TEST_F(RunAsAdministratorTest, RecordingFakeRecordsAndEndsAsTold) {
  RecordingElevation fake;
  fake.Decline();
  auto declined = fake.RunAsAdministrator(command(0));
  ASSERT_TRUE(declined.has_value());
  // A refusal is a result of the run, not of its start, so the start above succeeds and the error
  // comes from Wait.
  EXPECT_TRUE(base::Is(finish(**declined).error(), ErrElevationDeclined));
  fake.ExitWith(7);
  auto seven = fake.RunAsAdministrator(command(0));
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(finish(**seven).value_or(-1), 7);
  fake.RunForReal();
  auto real = fake.RunAsAdministrator(command(5));
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(finish(**real).value_or(-1), 5);
  fake.FailToStart();
  EXPECT_FALSE(fake.RunAsAdministrator(command(0)).has_value());
  auto requests = fake.Requests();
  // The request that failed to start is counted too, because the fake records before it looks at
  // the outcome. Index 2 is the real run with exit=5.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].args, (std::vector<std::string>{"report", "exit=5"}));
  EXPECT_TRUE(requests[2].hidden);
  EXPECT_EQ(requests[2].working_dir, dir_.path());
}

}  // namespace
}  // namespace quilo::shellenv
