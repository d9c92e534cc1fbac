/*
 * Runs the deletion check over real temporary trees: one that passes, then the same tree with a
 * single bad entry, then trees that lose entries halfway through the walk. The vanishing is staged
 * by wrapping the kind function of a FileSystemView, so a removal happens at a known point of the
 * walk and the real file system answers afterwards.
 */
#include "core/windowsinstall/deletion_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/files.h"
#include "core/windowsinstall/layout.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::windowsinstall {
namespace {

class DeletionTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/Quilo VPN";
    // The empty suffix creates the root itself. The order of a, b and c matters: the vanishing
    // test removes things from b while a is looked at.
    for (const char* d : {"", "/a", "/a/deep", "/b", "/c"}) {
      std::filesystem::create_directories(root_ + d);
    }
    for (const char* f : {"/top.json", "/a/deep/file", "/b/file", "/c/file"}) {
      ASSERT_FALSE(base::AtomicWrite(root_ + f, "x"));
    }
  }
  tempdir::TempDir dir_;
  std::string root_;
};

TEST_F(DeletionTreeTest, OnlyPlainFilesAndFoldersInsideTheRootPass) {
  EXPECT_FALSE(ValidateDeletionTree(root_));
  EXPECT_FALSE(ValidateDeletionTree(root_ + "/missing"));
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string root;
  };
  const std::string outside = dir_.path() + "/outside";
  std::filesystem::create_directories(outside);
  const Case cases[] = {
      {"a file link deep below",
       [&] { std::filesystem::create_symlink(outside, root_ + "/a/deep/link"); }, root_},
      {"a folder link", [&] { std::filesystem::create_directory_symlink(outside, root_ + "/b/l"); },
       root_},
      {"a dangling link", [&] { std::filesystem::create_symlink(root_ + "/gone", root_ + "/z"); },
       root_},
      {"a pipe", [&] { ASSERT_FALSE(testos::MakeFifo(root_ + "/c/fifo")); }, root_},
      {"a link as the root",
       [&] { std::filesystem::create_directory_symlink(root_, dir_.path() + "/linked"); },
       dir_.path() + "/linked"},
      {"a relative root", [] {}, "relative/Quilo VPN"},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(ValidateDeletionTree(c.root), ErrInstallationLayout) << c.name;
    // Undo, so that each case shows its own entry.
    for (const char* p : {"/a/deep/link", "/b/l", "/z", "/c/fifo"}) {
      // remove() takes away a link and not its target, and a path that does not exist is no error,
      // so one list serves every case.
      std::filesystem::remove(root_ + p);
    }
    std::filesystem::remove(dir_.path() + "/linked");
    ASSERT_FALSE(ValidateDeletionTree(root_)) << c.name;
  }
}

TEST_F(DeletionTreeTest, AnEntryThatVanishesDuringTheWalkDoesNotEndIt) {
  // A link after the entries that vanish must still be found.
  std::filesystem::create_symlink("/etc", root_ + "/c/link");
  struct Case {
    const char* name;
    std::string vanishing;
  };
  // By the time a is looked at, the root's names are already listed. Losing b/file leaves b to be
  // listed empty; losing b makes the lookup of an already listed name answer ENOENT.
  for (const Case& c : {Case{"a file", root_ + "/b/file"}, Case{"a folder", root_ + "/b"}}) {
    TreeView view = FileSystemView();
    // Copied before view.kind is replaced; calling view.kind from inside the new function would
    // recurse without end.
    auto real_kind = view.kind;
    const std::string trigger = root_ + "/a";
    view.kind = [&, real_kind](const std::string& path) {
      // "a" is looked at before "b": "b" goes while the walk is under way.
      if (path == trigger) std::filesystem::remove_all(c.vanishing);
      return real_kind(path);
    };
    EXPECT_EQ(validateDeletionTree(root_, view), ErrInstallationLayout) << c.name;
    EXPECT_FALSE(std::filesystem::exists(c.vanishing)) << c.name;
    std::filesystem::create_directories(root_ + "/b");
    ASSERT_FALSE(base::AtomicWrite(root_ + "/b/file", "x"));
  }
  // Without the link the same vanishing walk succeeds.
  std::filesystem::remove(root_ + "/c/link");
  TreeView view = FileSystemView();
  auto real_kind = view.kind;
  view.kind = [&, real_kind](const std::string& path) {
    if (path == root_ + "/a") std::filesystem::remove_all(root_ + "/b");
    return real_kind(path);
  };
  EXPECT_FALSE(validateDeletionTree(root_, view));
  // The root itself vanishing is a missing root: success.
  view.kind = [&, real_kind](const std::string& path) {
    // Runs before the lookup of a itself, so a and the names listed after it are missing, no
    // folder is pushed and the walk ends without an error.
    if (path == root_ + "/a") std::filesystem::remove_all(root_);
    return real_kind(path);
  };
  EXPECT_FALSE(validateDeletionTree(root_, view));
}

}  // namespace
}  // namespace quilo::windowsinstall
