/*
 * Checks the asset path rules, the MIME table and the two trees, one embedded in the program and
 * one read from disk. Both trees are held to the same contract: Stat tells the kind and size, Open
 * returns the bytes, and failures are compared by exact error value. The folder test builds real
 * links and a pipe in temporary folders to show that neither call passes through them.
 */
#include "platform/windowshell/assets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testing/tempdir/tempdir.h"

namespace quilo::windowshell {
namespace {

TEST(AssetPathTest, OnlyRelativeCleanPathsNameAnything) {
  struct Case {
    std::string_view path;
    bool valid;
  };
  // The last case needs its explicit length of 3: built from the bare literal, the view would end
  // at the zero byte and test the valid name "a" instead.
  const Case cases[] = {
      {"index.html", true},
      {"vendor/qr.mjs", true},
      {"", false},
      {"/index.html", false},
      {"vendor/", false},
      {"a//b", false},
      {"./index.html", false},
      {"../etc", false},
      {"vendor/../index.html", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidAssetPath(c.path), c.valid) << c.path;
}

TEST(AssetPathTest, MimeTypesByEnding) {
  EXPECT_EQ(MimeType("app.js"), "text/javascript");
  EXPECT_EQ(MimeType("vendor/qr-encoder.mjs"), "text/javascript");
  EXPECT_EQ(MimeType("world.json"), "application/json");
  EXPECT_EQ(MimeType("style.css"), "text/css");
  EXPECT_EQ(MimeType("InterVariable.ttf"), "font/ttf");
  EXPECT_EQ(MimeType("noending"), "application/octet-stream");
}

// Folders have no entries of their own here; "vendor" exists only because a file name runs through
// it. The last file lies outside "frontend" and so must be unreachable from that subtree.
constexpr EmbeddedFile kFiles[] = {
    {"frontend/index.html", "<p>app.js style.css</p>"},
    {"frontend/vendor/qr.mjs", "export {}"},
    {"frontend/empty.txt", ""},
    {"other.txt", "x"},
};

TEST(EmbeddedTreeTest, SubTreeStatsAndOpensExactPaths) {
  auto tree = EmbeddedTree(kFiles).Sub("frontend");
  ASSERT_TRUE(tree.has_value());
  // The size is the length of the content without a terminator: 3 for the opening tag, 6 for
  // app.js, 1 for the space, 9 for style.css and 4 for the closing tag make 23.
  EXPECT_EQ(tree->Stat("index.html").value(), (EntryInfo{EntryKind::kFile, 23}));
  EXPECT_EQ(tree->Stat("vendor").value(), (EntryInfo{EntryKind::kFolder, 0}));
  EXPECT_EQ(tree->Stat("empty.txt").value(), (EntryInfo{EntryKind::kFile, 0}));
  EXPECT_EQ(tree->Open("vendor/qr.mjs").value(), "export {}");
  EXPECT_EQ(tree->Open("vendor").error(), ErrAssetNotFile);
  // "vend" and "index.htm" are beginnings of real names, so a lookup that matched by bare prefix
  // would fail here; "INDEX.HTML" catches one that ignores case.
  for (std::string_view missing :
       {"other.txt", "../other.txt", "/index.html", "INDEX.HTML", "vendor/", "vend", "index.htm"}) {
    EXPECT_EQ(tree->Stat(missing).error(), ErrAssetNotFound) << missing;
    EXPECT_EQ(tree->Open(missing).error(), ErrAssetNotFound) << missing;
  }
  // A subtree can be rooted only at a folder, so a name that is not one at the top level gives
  // ErrAssetNotFound, while a nested folder works.
  EXPECT_EQ(EmbeddedTree(kFiles).Sub("index.html").error(), ErrAssetNotFound);
  EXPECT_EQ(EmbeddedTree(kFiles).Sub("frontend/vendor")->Open("qr.mjs").value(), "export {}");
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FolderTreeTest, ReportsKindsWithoutFollowingLinksAndStaysInside) {
  tempdir::TempDir outside;
  WriteFile(outside.path() + "/secret", "outside");
  tempdir::TempDir dir;
  const std::string& root = dir.path();
  WriteFile(root + "/index.html", "page");
  ASSERT_EQ(mkdir((root + "/vendor").c_str(), 0755), 0);
  WriteFile(root + "/vendor/qr.mjs", "qr");
  ASSERT_EQ(symlink((root + "/index.html").c_str(), (root + "/link.html").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);

  auto tree = FolderTree::At(root);
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  EXPECT_EQ((*tree)->Stat("index.html").value(), (EntryInfo{EntryKind::kFile, 4}));
  EXPECT_EQ((*tree)->Stat("vendor").value(), (EntryInfo{EntryKind::kFolder, 0}));
  EXPECT_EQ((*tree)->Stat("link.html").value().kind, EntryKind::kLink);
  // The link is in the middle of this path, so the lookup stops there and reports the link, not
  // the file that lies behind it.
  EXPECT_EQ((*tree)->Stat("out/secret").value().kind, EntryKind::kLink);
  EXPECT_EQ((*tree)->Stat("pipe").value().kind, EntryKind::kOther);
  EXPECT_EQ((*tree)->Stat("missing").error(), ErrAssetNotFound);
  EXPECT_EQ((*tree)->Stat("index.html/x").error(), ErrAssetNotFound);
  EXPECT_EQ((*tree)->Stat("../x").error(), ErrAssetNotFound);

  EXPECT_EQ((*tree)->Open("vendor/qr.mjs").value(), "qr");
  EXPECT_EQ((*tree)->Open("link.html").error(), ErrAssetNotFile);
  EXPECT_EQ((*tree)->Open("out/secret").error(), ErrAssetNotFile);
  EXPECT_EQ((*tree)->Open("pipe").error(), ErrAssetNotFile);  // never waited on
  EXPECT_EQ((*tree)->Open("vendor").error(), ErrAssetNotFile);
  EXPECT_EQ((*tree)->Open("missing").error(), ErrAssetNotFound);
}

}  // namespace
}  // namespace quilo::windowshell
