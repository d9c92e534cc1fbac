// The Secret Service backend against a real keyring daemon. Each test runs on a session bus and
// with a daemon of its own (keyring-session), its login keyring unlocked.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include "platform/credstore/backends.h"
#include "platform/credstore/credstore.h"
#include "platform/credstore/testing/keyring.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::credstore {
namespace {

constexpr std::string_view kTarget = "com.quilovpn.vpn.desktop/account-v1";

base::Context bg() { return base::Context::Background(); }

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run through keyringtest/keyring-session";
    GError* err = nullptr;
    service_ = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
    ASSERT_NE(service_, nullptr) << (err ? err->message : "");
  }
  void TearDown() override {
    if (service_) g_object_unref(service_);
  }

  SecretService* service_ = nullptr;
};

TEST_F(SecretServiceTest, WritesReadsAndRemovesInTheLoginKeyring) {
  auto store = NewSecretServiceStore();
  EXPECT_TRUE(base::Is(store->Read(bg(), kTarget).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store->Remove(bg(), kTarget), ErrNotFound));

  const std::string first = std::string("{\"a\":1}\0\xff\x01", 10);
  ASSERT_FALSE(store->Write(bg(), kTarget, first));
  auto read = store->Read(bg(), kTarget);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, first);
  // Another store, as another process would hold, sees the same item; a second write replaces it.
  ASSERT_FALSE(NewSecretServiceStore()->Write(bg(), kTarget, "second"));
  EXPECT_EQ(store->Read(bg(), kTarget).value_or(""), "second");
  EXPECT_TRUE(base::Is(store->Read(bg(), "com.quilovpn.vpn.desktop/other").error(), ErrNotFound));

  // One item, in the login keyring, under our schema.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("target"), const_cast<char*>(kTarget.data()));
  GList* items =
      secret_service_search_sync(service_, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
  g_hash_table_unref(attrs);
  ASSERT_EQ(g_list_length(items), 1u);
  auto* item = static_cast<SecretItem*>(items->data);
  gchar* schema = secret_item_get_schema_name(item);
  EXPECT_STREQ(schema, "com.quilovpn.vpn.Credential");
  g_free(schema);
  EXPECT_TRUE(std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))).find("/login/") !=
              std::string::npos);
  g_list_free_full(items, g_object_unref);

  EXPECT_FALSE(store->Remove(bg(), kTarget));
  EXPECT_TRUE(base::Is(store->Remove(bg(), kTarget), ErrNotFound));
  EXPECT_TRUE(base::Is(store->Read(bg(), kTarget).error(), ErrNotFound));
}

// A copy in another keyring, left from a time when that was the default, is replaced too.
TEST_F(SecretServiceTest, WriteLeavesNoCopyInAnotherKeyring) {
  GError* err = nullptr;
  SecretCollection* session =
      secret_collection_for_alias_sync(service_, "session", SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(session, nullptr) << (err ? err->message : "no session keyring");
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("target"), const_cast<char*>(kTarget.data()));
  SecretValue* value = secret_value_new("old copy", -1, "text/plain");
  SecretSchema schema{};
  schema.name = "com.quilovpn.vpn.Credential";
  schema.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
  SecretItem* old = secret_item_create_sync(session, &schema, attrs, "old", value,
                                            SECRET_ITEM_CREATE_NONE, nullptr, &err);
  secret_value_unref(value);
  g_object_unref(session);
  ASSERT_NE(old, nullptr) << (err ? err->message : "");
  g_object_unref(old);
  auto store = NewSecretServiceStore();
  EXPECT_EQ(store->Read(bg(), kTarget).value_or(""), "old copy");

  ASSERT_FALSE(store->Write(bg(), kTarget, "new copy"));
  EXPECT_EQ(store->Read(bg(), kTarget).value_or(""), "new copy");
  GList* items =
      secret_service_search_sync(service_, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
  g_hash_table_unref(attrs);
  EXPECT_EQ(g_list_length(items), 1u);
  g_list_free_full(items, g_object_unref);
}

TEST_F(SecretServiceTest, LockedKeyringIsLockedAndNothingPrompts) {
  auto store = NewSecretServiceStore();
  ASSERT_FALSE(store->Write(bg(), kTarget, "before the lock"));
  ASSERT_FALSE(testing::LockDefaultKeyring());

  auto read = store->Read(bg(), kTarget);
  ASSERT_FALSE(read.has_value()) << *read;
  EXPECT_EQ(read.error(), ErrLocked) << read.error().Text();
  EXPECT_EQ(store->Write(bg(), kTarget, "while locked"), ErrLocked);
  EXPECT_EQ(store->Remove(bg(), kTarget), ErrLocked);
  // A store that connects only now sees the same.
  EXPECT_EQ(NewSecretServiceStore()->Read(bg(), kTarget).error(), ErrLocked);
}

// Without a default keyring, making one would ask the user for a password.
TEST_F(SecretServiceTest, NoDefaultKeyringRequiresInteraction) {
  GError* err = nullptr;
  ASSERT_TRUE(
      secret_service_set_alias_sync(service_, SECRET_COLLECTION_DEFAULT, nullptr, nullptr, &err))
      << (err ? err->message : "");
  auto store = NewSecretServiceStore();
  EXPECT_EQ(store->Write(bg(), kTarget, "nowhere to go"), ErrInteractionRequired);
  EXPECT_TRUE(base::Is(store->Read(bg(), kTarget).error(), ErrNotFound));
}

TEST_F(SecretServiceTest, CanceledContextTouchesNothing) {
  auto store = NewSecretServiceStore();
  auto [ctx, cancel] = base::WithCancel(bg());
  cancel();
  EXPECT_EQ(store->Write(ctx, kTarget, "x"), base::ErrCanceled);
  EXPECT_EQ(store->Read(ctx, kTarget).error(), base::ErrCanceled);
  EXPECT_TRUE(base::Is(store->Read(bg(), kTarget).error(), ErrNotFound));
}

std::string fileCopy(const std::string& folder) {
  return NewFileStore(folder)->Read(bg(), kTarget).value_or("<none>");
}
std::string keyringCopy() {
  return NewSecretServiceStore()->Read(bg(), kTarget).value_or("<none>");
}

// With a Secret Service on the bus the automatic store keeps the entry in the keyring: a copy
// left in the files from a time when none answered is newer than the keyring's and moves into
// it, a write leaves no file copy behind, and Remove takes the entry from both.
TEST_F(SecretServiceTest, AutomaticStoreMovesFileCopiesIntoTheKeyring) {
  tempdir::TempDir dir;
  const std::string folder = dir.File("credentials");
  ASSERT_FALSE(NewSecretServiceStore()->Write(bg(), kTarget, "older keyring entry"));
  ASSERT_FALSE(NewFileStore(folder)->Write(bg(), kTarget, "written while no keyring answered"));

  auto store = internal::NewAutoStore(folder);
  EXPECT_EQ(store->Locate(bg(), kTarget).value_or(Holder::kUnknown), Holder::kBoth);
  EXPECT_EQ(store->Read(bg(), kTarget).value_or(""), "written while no keyring answered");
  EXPECT_EQ(keyringCopy(), "written while no keyring answered");
  EXPECT_EQ(fileCopy(folder), "<none>");
  EXPECT_EQ(store->Locate(bg(), kTarget).value_or(Holder::kUnknown), Holder::kSecretService);

  // A file copy alone moves as well; a write removes an older file copy.
  ASSERT_FALSE(NewSecretServiceStore()->Remove(bg(), kTarget));
  ASSERT_FALSE(NewFileStore(folder)->Write(bg(), kTarget, "only in a file"));
  EXPECT_EQ(store->Locate(bg(), kTarget).value_or(Holder::kUnknown), Holder::kFiles);
  EXPECT_EQ(store->Read(bg(), kTarget).value_or(""), "only in a file");
  EXPECT_EQ(keyringCopy(), "only in a file");
  ASSERT_FALSE(NewFileStore(folder)->Write(bg(), kTarget, "stale file copy"));
  ASSERT_FALSE(store->Write(bg(), kTarget, "in the keyring"));
  EXPECT_EQ(fileCopy(folder), "<none>");
  EXPECT_EQ(store->Read(bg(), kTarget).value_or(""), "in the keyring");

  ASSERT_FALSE(NewFileStore(folder)->Write(bg(), kTarget, "another file copy"));
  EXPECT_FALSE(store->Remove(bg(), kTarget));
  EXPECT_EQ(fileCopy(folder), "<none>");
  EXPECT_EQ(keyringCopy(), "<none>");
  EXPECT_TRUE(base::Is(store->Remove(bg(), kTarget), ErrNotFound));
  EXPECT_EQ(store->Locate(bg(), kTarget).value_or(Holder::kUnknown), Holder::kNone);
}

// A locked keyring cannot take the file copy: it stays, and the store says "locked". Erasing
// still removes the file copy.
TEST_F(SecretServiceTest, AutomaticStoreKeepsTheFileCopyWhileTheKeyringIsLocked) {
  tempdir::TempDir dir;
  const std::string folder = dir.File("credentials");
  ASSERT_FALSE(NewSecretServiceStore()->Write(bg(), kTarget, "keyring entry"));
  ASSERT_FALSE(NewFileStore(folder)->Write(bg(), kTarget, "file copy"));
  ASSERT_FALSE(testing::LockDefaultKeyring());

  auto store = internal::NewAutoStore(folder);
  EXPECT_EQ(store->Read(bg(), kTarget).error(), ErrLocked);
  EXPECT_EQ(store->Write(bg(), kTarget, "while locked"), ErrLocked);
  EXPECT_EQ(fileCopy(folder), "file copy");
  EXPECT_EQ(store->Locate(bg(), kTarget).value_or(Holder::kUnknown), Holder::kBoth);

  EXPECT_EQ(store->Remove(bg(), kTarget), ErrLocked);
  EXPECT_EQ(fileCopy(folder), "<none>");
}

// The choice of backend is made again on every call: a store that began without a bus uses the
// files, and the first call after the keyring answers moves their copy into it. (No fixture: it
// would connect to the bus before the test hides it.)
TEST(AutomaticStoreTest, TakesTheKeyringWhenItAnswersLater) {
  tempdir::TempDir dir;
  const std::string folder = dir.File("credentials");
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string nobus = "unix:path=" + dir.File("no-bus-here");
  auto store = internal::NewAutoStore(folder);

  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", nobus.c_str(), 1), 0);
  base::Error written = store->Write(bg(), kTarget, "kept in a file");
  const base::Result<Holder> where = store->Locate(bg(), kTarget);
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1), 0);
  ASSERT_FALSE(written) << written.Text();
  EXPECT_EQ(where.value_or(Holder::kUnknown), Holder::kFiles);
  EXPECT_EQ(fileCopy(folder), "kept in a file");

  EXPECT_EQ(store->Read(bg(), kTarget).value_or(""), "kept in a file");
  EXPECT_EQ(keyringCopy(), "kept in a file");
  EXPECT_EQ(fileCopy(folder), "<none>");
}

}  // namespace
}  // namespace quilo::credstore
