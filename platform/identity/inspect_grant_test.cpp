/*
 * Exercises grants with real ownership and real users, so it needs root and is skipped otherwise.
 * Records go under a temporary root, and forked children drop to another uid to find out what that
 * user can learn about the parent. They answer by exit code, because a failed expectation inside a
 * child would not be counted in the parent. The second test spoils a good record in one way per
 * case and expects each to be refused.
 */
#include "platform/identity/inspect_grant.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/fd.h"
#include "base/files.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::identity {
namespace {

// Used as bare numbers, so no accounts need exist for them. Both values also stand as text in the
// "another viewer" case below and must be changed there too.
constexpr uint32_t kViewer = 4242;
constexpr uint32_t kOther = 4343;

// Runs fn in a child that has become uid (real, effective and saved, no groups); the child's exit
// code is fn's result (255 when it could not become uid).
int AsUser(uint32_t uid, const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    // Groups and gid go before the uid: once setresuid has given up root, the process may no
    // longer change them.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(255);
    }
    // _exit skips the exit handlers and buffered output inherited from the test process. Only the
    // low 8 bits of the result reach the parent.
    _exit(fn());
  }
  int status = 0;
  // A child killed by a signal also gives -1, which no exit code can equal.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class InspectGrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
    auto self = process::Process::Open(process::CurrentPid());
    ASSERT_TRUE(self);
    self_ = std::move(*self);
    image_ = *self_.ImagePath();
  }
  // Mode 0755 lets the children, which are no longer root, pass through to the records.
  tempdir::TempDir root_{"quilo-grant-", 0755};
  paths::MachinePaths paths_;
  process::Process self_;
  std::string image_;
};

base::Error ErrOfGrant(const base::Result<InspectGrant>& r) {
  return r ? base::Error() : r.error();
}

// What a viewer learns about this (root) process: 1 when it can read the image directly (it must
// not), 2 when the grant gives nothing, 3 when it gives another image, 0 when it gives ours.
int ViewFrom(const paths::MachinePaths& paths, uint32_t pid, uint32_t viewer,
             const std::string& want) {
  auto target = process::Process::Open(pid);
  // Two further codes mark a broken setup: 4 when the process cannot be opened, 5 when the grant
  // fails with some other error.
  if (!target) return 4;
  if (target->ImagePath()) return 1;
  auto image = GrantedImagePath(paths, *target, viewer);
  if (!image) return base::Is(image.error(), ErrNoInspectGrant) ? 2 : 5;
  return *image == want ? 0 : 3;
}

TEST_F(InspectGrantTest, AUserSeesAPrivilegedImageOnlyThroughAGrantMeantForIt) {
  // Taken before the fork, so that in the child it still names the root parent and not the child
  // itself.
  const uint32_t pid = self_.Pid();
  EXPECT_EQ(AsUser(kViewer, [&] { return ViewFrom(paths_, pid, kViewer, image_); }), 2);

  auto grant = GrantInspection(paths_, kViewer);
  ASSERT_TRUE(grant) << grant.error().Text();
  EXPECT_EQ(grant->Path(),
            InspectGrantFolder(paths_) + "/" + std::to_string(pid) + "-" + std::to_string(kViewer));
  EXPECT_EQ(AsUser(kViewer, [&] { return ViewFrom(paths_, pid, kViewer, image_); }), 0);
  // Meant for one user: another finds nothing, and cannot pass as the viewer.
  EXPECT_EQ(AsUser(kOther, [&] { return ViewFrom(paths_, pid, kOther, image_); }), 2);

  // An Error is true when something failed, so ASSERT_FALSE means success. The second call
  // succeeds because the first emptied the path.
  ASSERT_FALSE(grant->Revoke());
  EXPECT_FALSE(grant->Revoke());
  EXPECT_EQ(AsUser(kViewer, [&] { return ViewFrom(paths_, pid, kViewer, image_); }), 2);

  // Only root grants.
  EXPECT_EQ(
      AsUser(kViewer, [&] { return base::ErrnoOf(ErrOfGrant(GrantInspection(paths_, kViewer))); }),
      EPERM);
}

TEST_F(InspectGrantTest, ARecordCountsOnlyAsRootsOwnAndForTheLiveProcess) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& text)> tamper;
  };
  auto rewrite = [](const std::string& from, const std::string& to) {
    return [from, to](const std::string& path, const std::string& text) {
      std::string changed = text;
      // If the text to replace is missing, find returns npos and replace throws, so a changed
      // record format fails the test instead of leaving the record untouched.
      changed.replace(changed.find(from), from.size(), to);
      ASSERT_FALSE(base::AtomicWrite(path, changed, 0644));
    };
  };
  // Putting a 1 in front turns 500 into 1500, still a well-formed number, so the refusal comes
  // from comparing start times and not from parsing.
  const std::string start = std::to_string(*self_.StartTime());
  const Case cases[] = {
      {"given to the viewer",
       [](const std::string& p, const std::string&) {
         ASSERT_FALSE(testos::SetOwner(p, kViewer, kViewer));
       }},
      {"writable by others",
       [](const std::string& p, const std::string&) { ASSERT_EQ(chmod(p.c_str(), 0666), 0); }},
      {"a link to a good record",
       [](const std::string& p, const std::string& text) {
         // The link's target is a valid root-owned record, which leaves the link itself as the
         // only thing wrong.
         ASSERT_FALSE(base::AtomicWrite(p + ".real", text, 0644));
         ASSERT_EQ(unlink(p.c_str()), 0);
         ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
       }},
      {"another start time", rewrite("start " + start + "\n", "start 1" + start + "\n")},
      {"another viewer", rewrite("viewer 4242\n", "viewer 4343\n")},
      {"a line more",
       [](const std::string& p, const std::string& text) {
         ASSERT_FALSE(base::AtomicWrite(p, text + "extra 1\n", 0644));
       }},
      {"a relative image", rewrite("image /", "image ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grant = GrantInspection(paths_, kViewer);
    ASSERT_TRUE(grant);
    auto text = base::ReadFileCapped(grant->Path(), 8192);
    ASSERT_TRUE(text);
    // Shows that the record is good before it is spoiled, so the refusal below is due to the
    // tampering alone.
    ASSERT_TRUE(GrantedImagePath(paths_, self_, kViewer));
    c.tamper(grant->Path(), *text);
    auto image = GrantedImagePath(paths_, self_, kViewer);
    EXPECT_TRUE(!image && base::Is(image.error(), ErrNoInspectGrant));
    (void)unlink((grant->Path() + ".real").c_str());
  }
}

}  // namespace
}  // namespace quilo::identity
