#include "maintenance/health/health.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/files.h"
#include "core/windowsinstall/failure_codes.h"
#include "core/windowsinstall/testing/fixture.h"
#include "maintenance/health/testing/standin_release.h"
#include "platform/process/process.h"

namespace quilo::health {
namespace {

namespace fs = std::filesystem;
namespace wi = windowsinstall;
using testing::SetBuildInfo;
using testing::SetBuildInfoText;
using testing::SetHealthExit;
using testing::StandInInfo;

constexpr std::string_view kOwner = "S-1-5-21-1111-2222-3333-1000";

std::string infoText(const releaseinfo::Info& info) {
  std::string text;
  releaseinfo::WriteBuildInfo(info, text);
  return text;
}

// The failure code a transaction records for a check that failed with err.
std::string code(const base::Error& err) {
  // The error is placed in the kChecking phase, which is why the codes expected in kStepCases
  // begin with "transition_checking_".
  return wi::TransitionFailureCode(wi::TransitionFailed(wi::JournalPhase::kChecking, err));
}

// Yields an empty string when no HealthFailure is found. Every step in kStepCases has a name, so
// such an error shows up as a mismatch instead of a null dereference.
std::string stepOf(const base::Error& err) {
  const auto* h = base::As<wi::HealthFailure>(err);
  return h ? h->step() : "";
}

class HealthTest : public wi::testing::InstallFixtureTest {
 public:
  void SetUp() override {
    InstallFixtureTest::SetUp();
    info_ = StandInInfo(3);
    id_ = wi::ReleaseIDOf(info_, "amd64");
    auto folder = testing::WriteStandInRelease(layout(), info_, QUILO_RELEASE_STANDIN);
    // A fatal failure in SetUp keeps the test body from running, so tests can take folder_ as set.
    ASSERT_TRUE(folder.has_value()) << folder.error().Text();
    folder_ = *folder;
  }
  // Ends and reaps what start() launched, so no waiting child outlives its test. Results are
  // ignored because a test may have ended its process already.
  void TearDown() override {
    for (process::Process& p : running_) {
      (void)p.Kill();
      (void)p.Wait();
    }
  }

  std::string program(std::string_view name) const { return base::JoinPath(folder_, name); }

  // Lets the functions in kStepCases, which act on the fixture from outside, reach the layout.
  const wi::Layout& lay() const { return layout(); }

  // Starts the program at path as a running service would be; 0 when it cannot.
  uint32_t start(const std::string& path) {
    // Opens the file the same way runProgram does, but spawns it without waiting, since the
    // process must still be running when it is inspected. The 0 returned on failure is the value
    // the health checks take for no process.
    auto image = wi::OpenProgramFile(path);
    EXPECT_TRUE(image.has_value());
    if (!image) return 0;
    process::SpawnOptions o;
    o.args = {path, "--wait"};
    o.null_stdio = true;
    auto p = process::Spawn(image->get(), o);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    if (!p) return 0;
    // The handle moves into running_ for TearDown to clean up; running_.back() is therefore the
    // process started last.
    running_.push_back(std::move(*p));
    return running_.back().Pid();
  }

  releaseinfo::Info info_;
  std::string id_;
  std::string folder_;
  std::vector<process::Process> running_;
  base::Context ctx_;
};

// Walks up to the limit: 4000 bytes fit, 97 more are refused because only 96 are left, 96 then
// fill the buffer exactly, and after that even one byte fails. EXPECT_FALSE on a write means that
// it returned no error.
TEST(BoundedOutputTest, RefusesAWriteThatWouldPassTheLimit) {
  BoundedOutput out(4096);
  EXPECT_FALSE(out.Write(std::string(4000, 'a')));
  EXPECT_EQ(out.Write(std::string(97, 'b')), wi::ErrInstallationLayout);
  EXPECT_EQ(out.Data().size(), 4000u);  // nothing of the refused write
  EXPECT_FALSE(out.Write(std::string(96, 'c')));
  EXPECT_EQ(out.Data().size(), 4096u);
  EXPECT_EQ(out.Write("d"), wi::ErrInstallationLayout);
}

// Rewrites what one program prints and queries it again for each case, then turns to failures that
// come from the program's exit or its path rather than its output.
TEST_F(HealthTest, QueryBuildInfoReadsOneIdentity) {
  const std::string app = program("QuiloApp.exe");
  auto got = QueryBuildInfo(ctx_, app);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, info_);

  const std::string text = infoText(info_);  // with its newline
  struct Case {
    std::string name;
    std::string output;
    bool ok;
  };
  // The first two cases differ by a single trailing space, which pins the limit at exactly 4096
  // bytes. The extra key is put in place of the closing brace of a valid object, so nothing but
  // that key is wrong. The last case is well-formed JSON, so it has to be turned away for its
  // values.
  const std::vector<Case> cases = {
      {"4096 bytes with white space", text + std::string(4096 - text.size(), ' '), true},
      {"4097 bytes", text + std::string(4097 - text.size(), ' '), false},
      {"an extra key", text.substr(0, text.rfind('}')) + ",\"extra\":1}\n", false},
      {"two objects", text + text, false},
      {"not JSON", "hello\n", false},
      {"nothing", "", false},
      {"an invalid identity",
       R"({"version":"1.3.0","file_version":"1.3.0.0","release_seq":3,"revision":"x",)"
       R"("architecture":"amd64","channel":"stable","product":"com.quilovpn.vpn.windows",)"
       R"("publisher":"Quilo Tests"})",
       false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(SetBuildInfoText(app, c.output)) << c.name;
    auto r = QueryBuildInfo(ctx_, app);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok && !r.has_value()) {
      // Only the oversized output is stopped by the buffer, before any decoding; the others reach
      // decodeBuildInfo. That function wraps its errors, hence base::Is below instead of a plain
      // comparison.
      const base::Error want =
          c.name == "4097 bytes" ? wi::ErrInstallationLayout : wi::ErrInstallationSignature;
      EXPECT_TRUE(base::Is(r.error(), want)) << c.name << ": " << r.error().Text();
    }
  }

  // A program that fails, an unsafe path, a missing program.
  ASSERT_FALSE(SetBuildInfo(app, info_));
  // The program prints a valid identity again, so the exit code 3 set here is the only reason left
  // to fail.
  ASSERT_FALSE(base::AtomicWrite(app + ".buildexit", "3", 0644));
  auto failed = QueryBuildInfo(ctx_, app);
  ASSERT_FALSE(failed.has_value());
  const auto* exit = base::As<process::ExitError>(failed.error());
  ASSERT_NE(exit, nullptr) << failed.error().Text();
  EXPECT_EQ(exit->code(), 3);
  // The link points to a good program in the same folder, so the refusal is due to the link
  // itself.
  fs::create_symlink(program("Quilo.exe"), folder_ + "/link.exe");
  EXPECT_EQ(QueryBuildInfo(ctx_, folder_ + "/link.exe").error(), wi::ErrInstallationLayout);
  EXPECT_TRUE(base::IsNotExist(QueryBuildInfo(ctx_, folder_ + "/missing.exe").error()));
}

// The altered program is the last one in kReleasePrograms, so the failure shows that the probe
// goes on to the end of the list and does not stop at the first programs that agree.
TEST_F(HealthTest, ProbeWholeReleaseWantsOneIdentityFromAllFour) {
  auto got = ProbeWholeRelease(ctx_, folder_);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, info_);
  releaseinfo::Info other = info_;
  other.revision = std::string(40, 'b');
  ASSERT_FALSE(SetBuildInfo(program("QuiloMaintenance.exe"), other));
  EXPECT_TRUE(base::Is(ProbeWholeRelease(ctx_, folder_).error(), wi::ErrInstallationSignature));
}

TEST_F(HealthTest, InspectServiceProcessChecksTheRunningImage) {
  // The first inspection can pass only if the started process's user maps to the LocalSystem SID.
  const uint32_t pid = start(program("quilo-service.exe"));
  ProcessCheck ok = InspectServiceProcess(pid, program("quilo-service.exe"));
  EXPECT_EQ(ok.step, "process");
  EXPECT_FALSE(ok.error) << ok.error.Text();

  // Another folder's program of the same name.
  auto other = testing::WriteStandInRelease(layout(), StandInInfo(4), QUILO_RELEASE_STANDIN);
  ASSERT_TRUE(other.has_value());
  // The process is the same as before and only the expected path differs, so a comparison of file
  // names alone would wrongly succeed.
  ProcessCheck wrong = InspectServiceProcess(pid, *other + "/quilo-service.exe");
  EXPECT_EQ(wrong.step, "process_image");
  EXPECT_EQ(wrong.error, wi::ErrInstallationSignature);

  ProcessCheck none = InspectServiceProcess(0, program("quilo-service.exe"));
  EXPECT_EQ(none.step, "process_open");
  EXPECT_EQ(none.error, wi::ErrInstallationRecoveryRequired);

  // An ended process can no longer be opened.
  ASSERT_FALSE(running_.back().Kill());
  // A killed child keeps its pid until it is waited for, so the wait must come before the pid is
  // inspected again.
  ASSERT_TRUE(running_.back().Wait().has_value());
  ProcessCheck ended = InspectServiceProcess(pid, program("quilo-service.exe"));
  EXPECT_EQ(ended.step, "process_open");
  EXPECT_TRUE(ended.error);
}

// A running service as Health sees it, scripted.
class FakeView : public ServiceView {
 public:
  // The call is recorded before the scripted error is looked at, so begun lists refused
  // reservations as well.
  base::Result<management::Response> BeginMaintenance(const base::Context&,
                                                      std::string_view release_id) override {
    begun.push_back(std::string(release_id));
    if (begin_error) return base::Fail(begin_error);
    management::Response r;
    r.info = info;
    return r;
  }
  base::Result<scm::ServiceStatus> Status() override {
    if (status_error) return base::Fail(status_error);
    return status;
  }
  // Matches the owner used in the command line that HealthStepsTest registers; if the two
  // differed, the registration check would fail.
  base::Result<std::string> Owner() override { return std::string(kOwner); }
  base::Result<wi::SCMConfig> Config() override { return config; }

  releaseinfo::Info info;
  scm::ServiceStatus status;
  wi::SCMConfig config;
  base::Error begin_error;
  base::Error status_error;
  std::vector<std::string> begun;
};

// Puts the view in a state where Health succeeds, so a test that changes one part knows what
// caused the failure.
class HealthStepsTest : public HealthTest {
 public:
  void SetUp() override {
    HealthTest::SetUp();
    view_ = FakeView{};
    view_.info = info_;
    // The pid has to belong to a real process running from the release folder, because
    // InspectServiceProcess looks at the system and not at the view.
    view_.status = {.current_state = scm::kRunning,
                    .process_id = start(program("quilo-service.exe"))};
    // The command line is built from the same layout, id and owner that Health passes to
    // ValidOwnConfig.
    view_.config = wi::SCMConfig{.exists = true,
                                 .service_type = 16,
                                 .start_type = 2,
                                 .error_control = 1,
                                 .binary_path_name = wi::ServiceCommandLine(layout(), id_, kOwner),
                                 .service_start_name = "LocalSystem"};
  }
  FakeView view_;
};

TEST_F(HealthStepsTest, AHealthyReleasePassesEveryStep) {
  EXPECT_FALSE(Health(ctx_, layout(), id_, view_));
  // Compared before the second run, which reserves again: one call to Health makes one
  // reservation, for this release id.
  EXPECT_EQ(view_.begun, std::vector<std::string>{id_});
  // Start type 4, as a suspended crash restart leaves it, still passes.
  view_.config.start_type = 4;
  EXPECT_FALSE(Health(ctx_, layout(), id_, view_));
}

// One health check that fails at one step: what the test changes, the step named and the code
// a transaction records for it.
struct StepCase {
  std::string name;
  // Runs after SetUp and before Health, on the fixture of the current test.
  std::function<void(HealthStepsTest&)> change;
  std::string step;
  std::string code;
};
// GoogleTest finds this overload by the argument's type and prints the name in place of the
// object's raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

// The end of each code follows the kind of cause: "failed" for the installation errors, "os_" with
// the number for a system error, "process_" with the exit code for a child. An exit code of 2 from
// the app's check thus gives step "frontend" and "transition_checking_frontend_process_2".
const StepCase kStepCases[] = {
    {"another revision in one program",
     [](HealthStepsTest& t) {
       releaseinfo::Info other = t.info_;
       other.revision = std::string(40, 'c');
       ASSERT_FALSE(SetBuildInfo(t.program("QuiloMaintenance.exe"), other));
     },
     "identity", "transition_checking_identity_failed"},
    {"4097 bytes of build information",
     [](HealthStepsTest& t) {
       // One byte over the limit: the cause is the layout error from the buffer, but the step is
       // still "identity", since the probe was running.
       ASSERT_FALSE(SetBuildInfoText(t.program("Quilo.exe"), std::string(4097, ' ')));
     },
     "identity", "transition_checking_identity_failed"},
    {"a missing program", [](HealthStepsTest& t) { fs::remove(t.program("Quilo.exe")); },
     "identity", "transition_checking_identity_os_2"},
    {"the service's own check",
     [](HealthStepsTest& t) { ASSERT_FALSE(SetHealthExit(t.program("quilo-service.exe"), 1)); },
     "service", "transition_checking_service_process_1"},
    {"the app's own check",
     [](HealthStepsTest& t) { ASSERT_FALSE(SetHealthExit(t.program("QuiloApp.exe"), 2)); },
     "frontend", "transition_checking_frontend_process_2"},
    {"the reservation refused",
     [](HealthStepsTest& t) { t.view_.begin_error = base::OsErr("connect", "", 111); },
     "management", "transition_checking_management_os_111"},
    {"the service reports another release",
     [](HealthStepsTest& t) { t.view_.info.release_seq = 4; }, "metadata",
     "transition_checking_metadata_failed"},
    {"the service stopped",
     [](HealthStepsTest& t) { t.view_.status = {.current_state = scm::kStopped}; }, "scm",
     "transition_checking_scm_failed"},
    {"the status unreadable",
     [](HealthStepsTest& t) { t.view_.status_error = base::OsErr("connect", "", 2); }, "scm",
     "transition_checking_scm_os_2"},
    {"another account in the registration",
     [](HealthStepsTest& t) { t.view_.config.service_start_name = "NT AUTHORITY\\Other"; },
     "process_account", "transition_checking_process_account_failed"},
    {"another release's command line",
     [](HealthStepsTest& t) {
       // Owner and layout stay the same and only the release id differs. The process itself is the
       // right one, so the registration alone must cause the failure.
       t.view_.config.binary_path_name = wi::ServiceCommandLine(t.lay(), "4-1.4.0-amd64", kOwner);
     },
     "process_account", "transition_checking_process_account_failed"},
    {"the service runs another folder's program",
     [](HealthStepsTest& t) {
       // A second release under the same layout. The registration still names the first, so the
       // run gets past "process_account" and fails on the image path; start() also hands the extra
       // process to TearDown.
       auto other = testing::WriteStandInRelease(t.lay(), StandInInfo(4), QUILO_RELEASE_STANDIN);
       ASSERT_TRUE(other.has_value());
       t.view_.status.process_id = t.start(*other + "/quilo-service.exe");
     },
     "process_image", "transition_checking_process_image_failed"},
    {"no such release folder", [](HealthStepsTest& t) { t.id_ = "../x"; }, "layout",
     "transition_checking_layout_failed"},
};

class HealthStepFailureTest : public HealthStepsTest,
                              public ::testing::WithParamInterface<StepCase> {};

TEST_P(HealthStepFailureTest, NamesItsStep) {
  const StepCase& c = GetParam();
  // The change must come before id_ is read for the call below, because one case replaces id_
  // itself.
  c.change(*this);
  const base::Error err = Health(ctx_, layout(), id_, view_);
  EXPECT_EQ(stepOf(err), c.step) << c.name << ": " << err.Text();
  // Checked besides the step because the code also depends on the cause, so a right step with a
  // wrong cause still fails.
  EXPECT_EQ(code(err), c.code) << c.name;
}

// Test names may hold only letters, digits and underscores, so the rest is dropped: "the app's own
// check" becomes "theappsowncheck". Case names must stay distinct after this.
INSTANTIATE_TEST_SUITE_P(Steps, HealthStepFailureTest, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             // The cast matters because std::isalnum is undefined for negative
                             // values, which a plain char can have.
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

}  // namespace
}  // namespace quilo::health
