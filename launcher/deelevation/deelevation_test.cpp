/*
 * Tests the decision in two ways. The first tests feed RunAsNormalOriginalUser fake tokens, whose
 * steps succeed unless a test sets an error, and look at the outcome and the recorded runs. The
 * RealRerunTest fixture starts a probe program as root with chosen sudo variables, so that the
 * system's own tokens, the spawn and the exit code are exercised together; what the probe prints
 * shows which user, groups, environment and arguments the re-run really got.
 */
#include "launcher/deelevation/deelevation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/context.h"
#include "base/files.h"
#include "core/windowsinstall/layout.h"
#include "launcher/deelevation/testing/fake_tokens.h"
#include "platform/identity/identity.h"
#include "platform/identity/original_user.h"
#include "platform/process/process.h"

namespace quilo::deelevation {
namespace {

using testing::FakeTokens;

// The values fill the SID, system, session and privileged fields in that order; elevation and
// rerun keep their defaults. Session 7 matters only in not being 0, which is refused.
ProcessToken userToken() { return ProcessToken{"S-1-5-21-1-2-3-1000", false, 7, false}; }
// Privileged, with the default elevation type and no marker: the combination that leads to a
// re-run, so cases that expect another end change one thing from here.
ProcessToken adminToken() {
  ProcessToken t = userToken();
  t.privileged = true;
  return t;
}

TEST(RunAsNormalOriginalUser, DecidesFromTheToken) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    const char* name;
    std::function<void(FakeTokens&)> setup;
    bool handled;
    base::Error err;  // compared by identity; none: success
    size_t runs;
  };
  ProcessToken system = adminToken();
  system.system = true;
  // Made from the unprivileged token, so that the session alone causes the refusal.
  ProcessToken session0 = userToken();
  session0.session_id = 0;
  ProcessToken full = adminToken();
  full.elevation = ElevationType::kFull;
  ProcessToken limited = adminToken();
  limited.elevation = ElevationType::kLimited;
  ProcessToken rerun = adminToken();
  rerun.rerun = true;
  // The marker without privilege must not refuse: this is the state of every re-run that worked as
  // intended.
  ProcessToken plain_rerun = userToken();
  plain_rerun.rerun = true;
  const Case cases[] = {
      {"ordinary user goes on", [](FakeTokens& f) { f.current = userToken(); }, false, {}, 0},
      {"ordinary re-run goes on", [&](FakeTokens& f) { f.current = plain_rerun; }, false, {}, 0},
      {"local system", [&](FakeTokens& f) { f.current = system; }, true,
       windowsinstall::ErrInstallationLayout, 0},
      {"session 0", [&](FakeTokens& f) { f.current = session0; }, true,
       windowsinstall::ErrInstallationLayout, 0},
      {"full split token", [&](FakeTokens& f) { f.current = full; }, true,
       windowsinstall::ErrInstallationLayout, 0},
      {"limited split token", [&](FakeTokens& f) { f.current = limited; }, true,
       windowsinstall::ErrInstallationLayout, 0},
      {"privileged re-run", [&](FakeTokens& f) { f.current = rerun; }, true,
       windowsinstall::ErrInstallationLayout, 0},
      {"token unreadable", [&](FakeTokens& f) { f.current_error = boom; }, true, boom, 0},
      {"no reduced token",
       [&](FakeTokens& f) {
         f.current = adminToken();
         f.reduced_error = windowsinstall::ErrInstallationLayout;
       },
       true, windowsinstall::ErrInstallationLayout, 0},
      {"reduced token of root",
       [&](FakeTokens& f) {
         f.current = adminToken();
         // Only the uid changes and the SID stays a valid owner, so this case reaches the uid half
         // of the check; the next case keeps uid 1000 and changes the SID.
         f.reduced->uid = 0;
       },
       true, windowsinstall::ErrInstallationLayout, 0},
      {"reduced token of no valid owner",
       [&](FakeTokens& f) {
         f.current = adminToken();
         f.reduced->user_sid = "S-1-5-18";
       },
       true, windowsinstall::ErrInstallationLayout, 0},
      {"environment fails",
       [&](FakeTokens& f) {
         f.current = adminToken();
         f.environment_error = boom;
       },
       true, boom, 0},
      {"start fails",
       [&](FakeTokens& f) {
         f.current = adminToken();
         // The fake returns this error before it records the run, which is why the case expects 0
         // runs.
         f.start_error = boom;
       },
       true, boom, 0},
      {"re-run succeeds", [&](FakeTokens& f) { f.current = adminToken(); }, true, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTokens tokens;
    c.setup(tokens);
    const std::vector<std::string> args = {"--repair"};
    Outcome out = RunAsNormalOriginalUser(args, tokens);
    EXPECT_EQ(out.handled, c.handled);
    // A case without an error covers both the process that goes on and the re-run that succeeded;
    // the handled flag tells them apart.
    if (c.err) {
      EXPECT_TRUE(base::Is(out.err, c.err)) << out.err.Text();
    } else {
      EXPECT_FALSE(out.err) << out.err.Text();
    }
    EXPECT_EQ(tokens.runs.size(), c.runs);
  }
}

TEST(RunAsNormalOriginalUser, ReRunsOnceWithTheSameArgumentsAndPassesAFailureOn) {
  // 0 must end without an error, and 1 and 3 with one.
  for (int code : {0, 1, 3}) {
    SCOPED_TRACE(code);
    FakeTokens tokens;
    tokens.current = adminToken();
    // The re-run decides for itself on its own token: unprivileged, so it goes on and starts
    // nothing more.
    int child_starts = 0;
    // The fake calls this from RunAndWait, after recording the run, and its return value becomes
    // the exit code of the re-run.
    tokens.child = [&](const FakeTokens::Run&) {
      FakeTokens child;
      child.current = userToken();
      child.current.rerun = true;
      const std::vector<std::string> none;
      Outcome inner = RunAsNormalOriginalUser(none, child);
      EXPECT_FALSE(inner.handled);
      // Stays 0 unless the inner decision started a run of its own, which would be the first step
      // of an endless chain.
      child_starts += static_cast<int>(child.runs.size());
      return code;
    };
    const std::vector<std::string> args = {"--installer-owner", "op-1"};
    Outcome out = RunAsNormalOriginalUser(args, tokens);
    ASSERT_TRUE(out.handled);
    EXPECT_EQ(static_cast<bool>(out.err), code != 0);
    ASSERT_EQ(tokens.runs.size(), 1u);
    EXPECT_EQ(child_starts, 0);
    EXPECT_EQ(tokens.runs[0].args, args);
    EXPECT_EQ(tokens.runs[0].path, tokens.executable);
    EXPECT_EQ(tokens.runs[0].env, tokens.environment);
    EXPECT_EQ(tokens.runs[0].token.uid, 1000u);
  }
}

// The real path: the probe started as root for the user "nobody" as sudo would start it, with
// an environment a root shell might have.
class RealRerunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root";
    // The account must exist because the sudo variables name it and are checked against passwd.
    if (!identity::LookupPasswd("nobody")) GTEST_SKIP() << "no user nobody";
  }
  struct Ran {
    // Keeps -1 when the run gives no code, so that a failed start cannot pass for an expected 0 or
    // 1.
    int code = -1;
    std::string out;
  };
  Ran run(std::vector<std::string> env, std::vector<std::string> args) {
    auto image = base::OpenForReading(QUILO_DEELEVATION_PROBE);
    EXPECT_TRUE(image.has_value());
    process::SpawnOptions options;
    // The first argument is the program's name, as in any argv; the test's own arguments follow
    // it.
    options.args = {QUILO_DEELEVATION_PROBE};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.environment = std::move(env);
    // A session of its own, as a launcher started from a desktop has: the runner's session may
    // have a leader outside this process namespace, which reads as session 0 (the system's).
    options.new_session = true;
    Ran ran;
    auto code = process::RunWithOutput(base::Context::Background(), image->get(), options,
                                       [&](std::string_view chunk) {
                                         // A chunk may end in the middle of a line, so the output
                                         // is only joined here and split into lines afterwards.
                                         ran.out.append(chunk);
                                         return base::Error();
                                       });
    EXPECT_TRUE(code.has_value()) << code.error().Text();
    if (code) ran.code = *code;
    return ran;
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static std::vector<std::string> sudoEnv() {
    // SUDO_UID has to stay first, because a later test replaces element 0 to make a mismatch. The
    // entries after the sudo variables are what a root shell might pass on, and the re-run test
    // expects only DISPLAY to come through unchanged.
    return {"SUDO_UID=65534",
            "SUDO_GID=65534",
            "SUDO_USER=nobody",
            "HOME=/root",
            "PATH=/tmp/evil:/usr/bin",
            "LD_PRELOAD=/tmp/evil.so",
            "DISPLAY=:7",
            "WAYLAND_DISPLAY=../../tmp/sock",
            "XDG_RUNTIME_DIR=/run/user/0",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus"};
  }
};

TEST_F(RealRerunTest, SudoUserGetsOneUnprivilegedReRunWithAnEnvironmentOfItsOwn) {
  Ran ran = run(sudoEnv(), {"exit=0", "two words"});
  EXPECT_EQ(ran.code, 0);
  // The outer probe prints nothing when its outcome is handled, so these lines come from the
  // re-run alone, and a count of 1 also rules out a second one.
  const std::vector<std::string> got = lines(ran.out);
  // One re-run reported, once, as nobody throughout.
  EXPECT_EQ(std::count(got.begin(), got.end(), "uids 65534 65534 65534"), 1) << ran.out;
  EXPECT_EQ(std::count(got.begin(), got.end(), "gids 65534 65534"), 1) << ran.out;
  EXPECT_EQ(std::count(got.begin(), got.end(), "groups 65534"), 1) << ran.out;
  std::vector<std::string> env;
  for (const std::string& l : got) {
    if (l.starts_with("env ")) env.push_back(l.substr(4));
  }
  // The order of the environment is not part of the promise, so both sides are compared in sorted
  // order; the list below must be kept sorted as well.
  std::sort(env.begin(), env.end());
  // The whole list is compared, so any extra variable fails the test. LD_PRELOAD, the sudo
  // variables, the Wayland and bus entries must be gone, and HOME and PATH must no longer be
  // root's.
  const std::vector<std::string> want = {"DISPLAY=:7",
                                         "HOME=/nonexistent",
                                         "LOGNAME=nobody",
                                         "PATH=/usr/local/bin:/usr/bin:/bin",
                                         "QUILO_LAUNCHER_RERUN=1",
                                         "SHELL=/usr/sbin/nologin",
                                         "USER=nobody"};
  EXPECT_EQ(env, want) << ran.out;
  EXPECT_NE(std::find(got.begin(), got.end(), "arg exit=0"), got.end());
  // The space must not split the argument: it is passed as one argv element, without a shell.
  EXPECT_NE(std::find(got.begin(), got.end(), "arg two words"), got.end());
}

TEST_F(RealRerunTest, ReRunFailureIsOne) {
  Ran ran = run(sudoEnv(), {"exit=5"});
  // The re-run ends with 5, which becomes an error in the outcome, and the outer probe ends with 1
  // for any error.
  EXPECT_EQ(ran.code, 1);
  // A refusal would give 1 as well; this line proves that the re-run did start.
  EXPECT_NE(ran.out.find("uids 65534 65534 65534"), std::string::npos) << ran.out;
}

TEST_F(RealRerunTest, RefusedWithoutStartingAnything) {
  std::vector<std::string> mismatch = sudoEnv();
  // The name is still nobody, whose uid is 65534, so uid and name no longer agree.
  mismatch[0] = "SUDO_UID=65533";
  std::vector<std::string> marked = sudoEnv();
  marked.push_back("QUILO_LAUNCHER_RERUN=1");
  // SUDO_GID is left out, and an incomplete set must not be read as a sudo user.
  std::vector<std::string> partial = {"SUDO_UID=65534", "SUDO_USER=nobody"};
  std::vector<std::string> root_origin = {"SUDO_UID=0", "SUDO_GID=0", "SUDO_USER=root"};
  const struct {
    const char* name;
    std::vector<std::string> env;
  } cases[] = {
      {"root without sudo is the system", {"PATH=/usr/bin"}},
      {"uid not the user's", mismatch},
      {"only some variables", partial},
      {"sudo from root", root_origin},
      {"a re-run privileged again", marked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = run(c.env, {"exit=0"});
    EXPECT_EQ(ran.code, 1);
    // The probe prints only when it may go on, so empty output shows that neither it nor a re-run
    // got that far.
    EXPECT_EQ(ran.out, "");
  }
}

}  // namespace
}  // namespace quilo::deelevation
