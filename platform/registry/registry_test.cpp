/*
 * Tests Hive against real files in a temporary folder: what is stored, how names match, what is
 * refused, and how writers in several threads get along. A Hive keeps no contents, so each check
 * after a change reads the file again. A base::Error is true when it holds a failure, hence the
 * ASSERT_FALSE around calls that must succeed.
 */
#include "platform/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::registry {
namespace {

using ::testing::ElementsAre;

// Each test gets a folder of its own. dir_ is initialised from temp_, so it must stay declared
// after it.
class RegistryTest : public ::testing::Test {
 protected:
  tempdir::TempDir temp_{"quilo-registry-"};
  const std::string dir_ = temp_.path();
};

constexpr std::string_view kUninstall =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.quilovpn.vpn.windows_is1";

TEST_F(RegistryTest, StoresTypedValuesAcrossHandles) {
  auto hive = Hive::At(dir_ + "/machine.json");
  ASSERT_TRUE(hive.has_value());
  ASSERT_FALSE(hive->CreateKey(kUninstall));
  // The values sit at the edges of their types: an empty string between others, bytes with a NUL
  // and 0xff, and the largest numbers. UINT64_MAX read back through a double would become 2^64 and
  // fail the comparison.
  const Value values[] = {
      Value::String("Quilo VPN"),
      {.type = Type::kExpandString, .text = "%ProgramFiles%"},
      {.type = Type::kMultiString, .texts = {"a", "", "c"}},
      {.type = Type::kBinary, .bytes = std::string("\0\x01\xff", 3)},
      Value::Dword(0xFFFFFFFF),
      {.type = Type::kQword, .number = UINT64_MAX},
  };
  for (size_t i = 0; i < std::size(values); ++i) {
    ASSERT_FALSE(hive->Set(kUninstall, "v" + std::to_string(i), values[i]));
  }
  // A second handle on the same path shows that the values come from the file.
  auto again = Hive::At(dir_ + "/machine.json");
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(*again->Get(kUninstall, "v" + std::to_string(i)), values[i]) << i;
  }
  EXPECT_THAT(*again->ValueNames(kUninstall), ElementsAre("v0", "v1", "v2", "v3", "v4", "v5"));
  EXPECT_THAT(*again->SubKeys("Software\\Microsoft\\Windows\\CurrentVersion"),
              ElementsAre("Uninstall"));

  struct stat st {};
  ASSERT_EQ(::stat(hive->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, MatchesNamesWithoutCaseAndKeepsTheirSpelling) {
  auto hive = Hive::At(dir_ + "/machine.json");
  ASSERT_FALSE(hive->CreateKey("Software\\Quilo"));
  // This finds "Software\Quilo" despite the other letter case and adds just "Sub", so the root
  // still has one subkey.
  ASSERT_FALSE(hive->CreateKey("SOFTWARE\\quilo\\Sub"));
  EXPECT_THAT(*hive->SubKeys(""), ElementsAre("Software"));
  ASSERT_FALSE(hive->Set("software\\QUILO", "DisplayVersion", Value::String("1.0.0")));
  ASSERT_FALSE(hive->Set("Software\\Quilo", "displayversion", Value::String("1.0.1")));
  EXPECT_THAT(*hive->ValueNames("Software\\Quilo"), ElementsAre("DisplayVersion"));
  EXPECT_EQ(hive->Get("Software\\Quilo", "DISPLAYVERSION")->text, "1.0.1");
}

TEST_F(RegistryTest, RefusesBadRequestsAndChangesNothing) {
  auto hive = Hive::At(dir_ + "/machine.json");
  ASSERT_FALSE(hive->CreateKey("A\\B"));
  EXPECT_EQ(hive->Get("A", "missing").error(), ErrNotFound);
  EXPECT_EQ(hive->Get("Nope", "x").error(), ErrNotFound);
  EXPECT_EQ(hive->Set("Nope", "x", Value::Dword(1)), ErrNotFound);
  EXPECT_EQ(hive->DeleteValue("A", "x"), ErrNotFound);
  EXPECT_EQ(hive->DeleteKey("A"), ErrInvalid);  // has a subkey
  EXPECT_EQ(hive->DeleteKey(""), ErrInvalid);
  // The length 3 keeps the NUL inside the last path; without it the view would end after "A" and
  // name a valid key.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "\\A", "A\\", "A\\\\B", std::string_view("A\0B", 3)}) {
    EXPECT_EQ(hive->CreateKey(bad), ErrInvalid) << bad;
  }
  // 2^32 is one more than a kDword can hold. The next line's byte 0xff cannot occur in UTF-8.
  EXPECT_EQ(hive->Set("A", "x", {.type = Type::kDword, .number = 1ull << 32}), ErrInvalid);
  EXPECT_EQ(hive->Set("A", "x", Value::String("\xff")), ErrInvalid);
  // The child goes first: "A" was refused above while it had a subkey and can be deleted once "B"
  // is gone.
  EXPECT_FALSE(hive->DeleteKey("A\\B"));
  EXPECT_FALSE(hive->DeleteKey("A"));
  EXPECT_FALSE(hive->KeyExists("A"));
  EXPECT_TRUE(hive->KeyExists(""));
}

TEST_F(RegistryTest, AMalformedHiveIsReportedAndLeftAlone) {
  auto hive = Hive::At(dir_ + "/hive.json");
  // "a" and "A" are the same name without letter case, so this well-formed JSON is still no valid
  // hive.
  const std::string bad = R"({"version":1,"root":{"name":"","keys":[{"name":"a"},{"name":"A"}]}})";
  ASSERT_FALSE(base::AtomicWrite(hive->path(), bad));
  EXPECT_EQ(hive->Get("a", "x").error(), ErrCorruptHive);
  EXPECT_EQ(hive->CreateKey("b"), ErrCorruptHive);
  EXPECT_EQ(*base::ReadFileCapped(hive->path(), 4096), bad);
  EXPECT_TRUE(base::Is(Hive::At("relative/hive.json").error(), base::ErrUnsafePath));
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  auto hive = Hive::At(dir_ + "/hive.json");
  ASSERT_FALSE(hive->CreateKey("K"));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // The names do not overlap: thread 0 writes 0 to 4, thread 3 writes 300 to 304. If one
        // writer overwrote another's change, fewer than 4 * 5 = 20 names would remain.
        EXPECT_FALSE(hive->Set("K", std::to_string(t * 100 + i), Value::Dword(1)));
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(hive->ValueNames("K")->size(), 20u);
}

TEST_F(RegistryTest, AUserHiveBelongsToItsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
  // The folder "user" does not exist yet, so the first change must make it as well as the file.
  auto hive = Hive::At(dir_ + "/user/hive.json", 1000);
  ASSERT_FALSE(hive->CreateKey("Software"));
  struct stat st {};
  ASSERT_EQ(::stat(hive->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
}

}  // namespace
}  // namespace quilo::registry
