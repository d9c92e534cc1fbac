/*
 * Runs the key store against temporary key folders, with a software TPM or with none, and judges
 * it by its results, its signatures and the key files left on disk. A test builds a Rig, makes a
 * store from the Rig's options and creates a key; shared helpers then check the reference, the
 * public point and a signature. Where a failure is needed, a FaultyKeyStorage goes between the
 * store and the providers to break or count chosen steps. An error value that tests false means
 * success here, so EXPECT_FALSE around Delete or VerifyDer expects the call to work.
 */
#include "app/devicekey/devicekey.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/uuid.h"
#include "platform/keystore/testing/fake_keystore.h"
#include "platform/keystore/testing/swtpm.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::devicekey {
namespace {

namespace fs = std::filesystem;
using keystore::testing::Fault;
using keystore::testing::FaultMode;
using keystore::testing::FaultyKeyStorage;
using keystore::testing::Step;
using keystore::testing::Swtpm;

// Never cancelled; EndedContext derives its cancellable contexts from it.
const base::Context kCtx;
constexpr std::string_view kAccount = "6a1f0e2d-4c3b-4a59-8e7f-0a1b2c3d4e5f";
constexpr std::string_view kDevice = "0f9e8d7c-6b5a-4938-a271-605f4e3d2c1b";

// A store over folders of the test's own, with the TPM the test chooses.
struct Rig {
  // Declared before tpm, so it is destroyed after it: the software TPM, whose folder lies in here,
  // goes first.
  tempdir::TempDir dir;
  // Null when the Rig has no TPM; Options() chooses the transport by that.
  std::unique_ptr<Swtpm> tpm;

  // With a software TPM of its own when with_tpm, else with a TPM device that does not exist.
  explicit Rig(bool with_tpm) {
    if (with_tpm) {
      auto started = Swtpm::Start(dir.File("swtpm"));
      // A constructor cannot use ASSERT, which returns from the function, so a failed start is
      // thrown and ends the test.
      if (!started) throw std::runtime_error(started.error().Text());
      tpm = std::move(*started);
    }
  }
  // The device path used without a TPM lies in the test's own folder, where nothing creates it, so
  // a TPM in the machine running the test is not picked up.
  keystore::Options Options() const {
    return {dir.File("keys/tpm"), dir.File("keys/soft"),
            tpm ? tpm->Tcti() : "device:" + dir.File("no-tpmrm0")};
  }
  // Names of the files in one provider's key folder, in no set order. The folders are called "tpm"
  // and "soft" like the reference prefixes, so a prefix can be passed as it is.
  std::vector<std::string> Files(std::string_view provider) const {
    std::vector<std::string> out;
    const std::string folder = dir.File("keys/" + std::string(provider));
    // A folder that was never made counts as empty; directory_iterator would throw on it.
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    return out;
  }
};

// The key signs and its signature verifies with ECDSA P-256 over SHA-256 against the point.
void expectSignsFor(Store& store, const CreatedKey& key, std::string_view message) {
  auto signature = store.Sign(kCtx, key.key_ref, message);
  ASSERT_TRUE(signature) << signature.error().Text();
  EXPECT_TRUE(base::EcdsaDerToRaw(*signature)) << "not DER";
  auto pub = base::EcPublicKey::FromPoint(key.public_key);
  ASSERT_TRUE(pub);
  // VerifyDer returns an error, so false means the signature fits the message.
  EXPECT_FALSE(pub->VerifyDer(message, *signature));
  // The same signature over a message one character longer must fail, which rules out a check that
  // accepts everything.
  EXPECT_TRUE(pub->VerifyDer(std::string(message) + "!", *signature));
}

// An ASSERT in here leaves only this helper; the calling test goes on.
void expectWellFormed(const CreatedKey& key, std::string_view prefix) {
  ASSERT_TRUE(key.key_ref.starts_with(std::string(prefix) + ":")) << key.key_ref;
  // Skips the prefix and its colon: 4 characters for "tpm:", 5 for "soft:".
  EXPECT_TRUE(base::IsCanonicalUuid(key.key_ref.substr(prefix.size() + 1)));
  // An ASSERT because the next line reads the first byte.
  ASSERT_EQ(key.public_key.size(), 65u);
  EXPECT_EQ(key.public_key[0], '\x04');
}

// The whole life of a key: made, signing, deleted twice, then "not found".
void checkLifecycle(Rig& rig, std::string_view prefix) {
  auto store = NewStore(rig.Options());
  auto key = store->Create(kCtx, kAccount, kDevice);
  ASSERT_TRUE(key) << key.error().Text();
  expectWellFormed(*key, prefix);
  expectSignsFor(*store, *key, "a device login message");
  EXPECT_EQ(rig.Files(prefix).size(), 1u);
  // The provider that was not used must hold no file, not even from an abandoned attempt.
  EXPECT_TRUE(rig.Files(prefix == "tpm" ? "soft" : "tpm").empty());

  EXPECT_FALSE(store->Delete(kCtx, key->key_ref));
  // Deleting again succeeds, so a caller may repeat a delete without first asking whether the key
  // exists.
  EXPECT_FALSE(store->Delete(kCtx, key->key_ref));
  auto gone = store->Sign(kCtx, key->key_ref, "after the delete");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ErrKeyNotFound);
  EXPECT_TRUE(rig.Files("tpm").empty());
  EXPECT_TRUE(rig.Files("soft").empty());
}

TEST(DeviceKeyTest, KeyInTheTpm) {
  Rig rig(true);
  checkLifecycle(rig, "tpm");
}

TEST(DeviceKeyTest, SoftwareKeyWithoutTpm) {
  Rig rig(false);
  checkLifecycle(rig, "soft");
}

TEST(DeviceKeyTest, MessageSizes) {
  Rig rig(false);
  auto store = NewStore(rig.Options());
  auto key = store->Create(kCtx, kAccount, kDevice);
  ASSERT_TRUE(key) << key.error().Text();
  struct Case {
    size_t size;
    bool signs;
  };
  // Both sides of each limit: 0 and 4097 bytes are refused, 1 and 4096 are signed.
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{4096, true}, Case{4097, false}}) {
    SCOPED_TRACE(c.size);
    const std::string message(c.size, 'm');
    if (c.signs) {
      expectSignsFor(*store, *key, message);
    } else {
      auto refused = store->Sign(kCtx, key->key_ref, message);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), ErrStorageUnavailable);
    }
  }
}

TEST(DeviceKeyTest, MalformedReferencesAreRefused) {
  Rig rig(false);
  auto store = NewStore(rig.Options());
  auto key = store->Create(kCtx, kAccount, kDevice);
  ASSERT_TRUE(key) << key.error().Text();
  // Drops "soft:", 5 characters. Without a TPM the key is sure to have that prefix.
  const std::string id = key->key_ref.substr(5);
  std::string upper = id;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& ref : {
           "soft:" + upper,                                           // upper-case UUID
           "soft:" + id + ":x",                                       // a third part
           "hard:" + id,                                              // another prefix
           "SOFT:" + id,                                              // prefixes are exact
           "soft:{" + id + "}",                                       // other UUID forms
           "soft:" + id.substr(0, 35),                                // too short
           " soft:" + id,                                             // stray space
           "soft" + id,                                               // no separator
           std::string("soft:"),                                      // no UUID
           std::string(":") + id,                                     // no prefix
           std::string("soft:00000000-0000-0000-0000-000000000000"),  // the nil UUID
           std::string(),
       }) {
    SCOPED_TRACE(ref);
    EXPECT_FALSE(parseRef(ref));
    auto signed_ = store->Sign(kCtx, ref, "message");
    ASSERT_FALSE(signed_);
    EXPECT_EQ(signed_.error(), ErrStorageUnavailable);
    // Delete treats a missing key as removed, but a malformed reference must stay an error.
    EXPECT_EQ(store->Delete(kCtx, ref), ErrStorageUnavailable);
  }
  // The key itself is untouched by all of that.
  expectSignsFor(*store, *key, "still here");

  auto parsed = parseRef(key->key_ref);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->provider, keystore::kSoftwareProvider);
  EXPECT_EQ(parsed->key_name, "QuiloDeviceLogin-" + id);
  // This id belongs to a software key, yet it parses with "tpm:" too: parseRef judges the text
  // alone and does not look for the key.
  parsed = parseRef("tpm:" + id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->provider, keystore::kPlatformProvider);
}

TEST(DeviceKeyTest, CreateChecksTheIds) {
  Rig rig(false);
  auto store = NewStore(rig.Options());
  std::string upper(kAccount);
  // Replaces the digit 6, leaving valid hex of the right length whose only flaw is the upper-case
  // letter.
  upper[0] = 'A';
  for (const auto& [account, device] : std::vector<std::pair<std::string, std::string>>{
           {upper, std::string(kDevice)},
           {std::string(kAccount), ""},
           {std::string(kAccount), "not-a-uuid"},
           {"{" + std::string(kAccount) + "}", std::string(kDevice)},
       }) {
    auto key = store->Create(kCtx, account, device);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), ErrStorageUnavailable);
  }
  // Refused ids must not leave a key behind.
  EXPECT_TRUE(rig.Files("soft").empty());
}

// However creation in the TPM fails (the key half made, a wrong point, a self-test that does not
// verify, the TPM gone mid-way), the key is made in the software provider and nothing of the
// TPM attempt is left.
TEST(DeviceKeyTest, FailedTpmAttemptLeavesNothing) {
  const std::string tpm(keystore::kPlatformProvider);
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    // Defaults to false, so only the last row has to set it.
    bool kill_tpm_at_sign = false;
  };
  const Case cases[] = {
      {"provider does not open", {{tpm, Step::kOpenProvider}}},
      {"finalize fails after storing", {{tpm, Step::kFinalize, FaultMode::kFailAfter}}},
      {"export fails", {{tpm, Step::kExportPublicPoint}}},
      {"point off the curve", {{tpm, Step::kExportPublicPoint, FaultMode::kCorrupt}}},
      {"self-test signature fails", {{tpm, Step::kSignHash}}},
      {"self-test signature does not verify", {{tpm, Step::kSignHash, FaultMode::kCorrupt}}},
      {"self-test key does not open", {{tpm, Step::kOpenKey}}},
      {"TPM ends during the self-test", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Rig for each case, so files, faults and a killed TPM do not carry over to the next.
    Rig rig(true);
    // Wraps the real storage. The test keeps its own pointer, so it can add faults and hooks to
    // the storage the store uses.
    auto storage = std::make_shared<FaultyKeyStorage>(
        std::shared_ptr<keystore::KeyStorage>(keystore::NewKeyStorage(rig.Options())));
    for (const Fault& f : c.faults) storage->Add(f);
    if (c.kill_tpm_at_sign) {
      storage->OnStep([&](std::string_view provider, Step step) {
        // Checks the provider as well as the step, because the software key made afterwards is
        // signed with too.
        if (provider == tpm && step == Step::kSignHash) rig.tpm->Kill();
      });
    }
    auto store = NewStore(storage);
    auto key = store->Create(kCtx, kAccount, kDevice);
    ASSERT_TRUE(key) << key.error().Text();
    expectWellFormed(*key, "soft");
    // In the last case this must hold although the TPM is already dead: removing the key file
    // cannot depend on the TPM answering.
    EXPECT_TRUE(rig.Files("tpm").empty());
    EXPECT_EQ(rig.Files("soft").size(), 1u);
    // The faults name the TPM provider only, so the fallback key signs undisturbed through the
    // same faulty storage.
    expectSignsFor(*store, *key, "from the fallback");
  }
}

TEST(DeviceKeyTest, NoWorkingProvider) {
  Rig rig(true);
  auto storage = std::make_shared<FaultyKeyStorage>(
      std::shared_ptr<keystore::KeyStorage>(keystore::NewKeyStorage(rig.Options())));
  // Spoils the exported point of both providers. The counts below show that each got as far as
  // finalizing a key, so the empty folders mean that both keys were removed again.
  storage->Add({"", Step::kExportPublicPoint, FaultMode::kCorrupt});
  auto key = NewStore(storage)->Create(kCtx, kAccount, kDevice);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), ErrStorageUnavailable);
  EXPECT_EQ(storage->Count(keystore::kPlatformProvider, Step::kFinalize), 1);
  EXPECT_EQ(storage->Count(keystore::kSoftwareProvider, Step::kFinalize), 1);
  EXPECT_TRUE(rig.Files("tpm").empty());
  EXPECT_TRUE(rig.Files("soft").empty());
}

// The storage's refusals come back with their status: open and delete failures in the wrapped
// forms, which still match both the store's error and the storage's.
TEST(DeviceKeyTest, StorageFailuresCarryTheirStatus) {
  Rig rig(false);
  auto storage = std::make_shared<FaultyKeyStorage>(
      std::shared_ptr<keystore::KeyStorage>(keystore::NewKeyStorage(rig.Options())));
  auto store = NewStore(storage);
  auto key = store->Create(kCtx, kAccount, kDevice);
  ASSERT_TRUE(key) << key.error().Text();

  // A key file that others could read is not trusted.
  const std::string file = rig.dir.File("keys/soft/" + rig.Files("soft").at(0));
  // Mode 0644 lets the group and others read the file, which makes the storage refuse to open the
  // key.
  fs::permissions(file, fs::perms(0644));
  auto refused = store->Sign(kCtx, key->key_ref, "message");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "device login key storage unavailable: open key 0x80090010");
  EXPECT_TRUE(base::Is(refused.error(), ErrStorageUnavailable));
  EXPECT_TRUE(base::Is(refused.error(), keystore::ErrKeyStorage));
  // An ASSERT because the next line dereferences the result.
  ASSERT_NE(base::As<StorageFailure>(refused.error()), nullptr);
  EXPECT_EQ(base::As<StorageFailure>(refused.error())->status(), keystore::kStatusPermissions);
  base::Error del = store->Delete(kCtx, key->key_ref);
  // Delete has to open the key first, so the refusal names "open key" and not "delete".
  EXPECT_EQ(del.Text(), "device login key storage unavailable: open key 0x80090010");
  // Owner-only access again, so that the next Delete gets past opening and meets the fault set for
  // the delete step.
  fs::permissions(file, fs::perms(0600));

  storage->Add({"", Step::kDelete, FaultMode::kFailBefore, 0x5});
  del = store->Delete(kCtx, key->key_ref);
  EXPECT_EQ(del.Text(), "device login key storage unavailable: delete 0x5");
  EXPECT_TRUE(base::Is(del, ErrStorageUnavailable));
  // The fault strikes before the deletion, so the key file is still there after the reported
  // failure.
  EXPECT_EQ(rig.Files("soft").size(), 1u);

  // A provider that does not open is simply unavailable.
  storage->Add({"", Step::kOpenProvider});
  EXPECT_EQ(store->Sign(kCtx, key->key_ref, "message").error(), ErrStorageUnavailable);
  EXPECT_EQ(store->Delete(kCtx, key->key_ref), ErrStorageUnavailable);
}

TEST(DeviceKeyTest, EndedContext) {
  Rig rig(true);
  auto storage = std::make_shared<FaultyKeyStorage>(
      std::shared_ptr<keystore::KeyStorage>(keystore::NewKeyStorage(rig.Options())));
  auto store = NewStore(storage);
  auto key = store->Create(kCtx, kAccount, kDevice);
  ASSERT_TRUE(key) << key.error().Text();

  auto [ended, cancel] = base::WithCancel(kCtx);
  cancel();
  EXPECT_EQ(store->Create(ended, kAccount, kDevice).error(), base::ErrCanceled);
  EXPECT_EQ(store->Sign(ended, key->key_ref, "message").error(), base::ErrCanceled);
  EXPECT_EQ(store->Delete(ended, key->key_ref), base::ErrCanceled);
  // Counts add up over the whole test. Calls with an ended context must stop before opening a
  // provider, so the number stays at what the one successful Create used.
  EXPECT_EQ(storage->Count(keystore::kPlatformProvider, Step::kOpenProvider), 2);

  // The caller gives up while a new key is being tested: the key is still removed.
  ASSERT_FALSE(store->Delete(kCtx, key->key_ref));
  // Both steps come after the key has been stored, so the cancelled Create has something to clean
  // up.
  for (Step at : {Step::kExportPublicPoint, Step::kSignHash}) {
    auto [ctx, stop] = base::WithCancel(kCtx);
    storage->OnStep([&, at](std::string_view, Step step) {
      if (step == at) stop();
    });
    auto made = store->Create(ctx, kAccount, kDevice);
    ASSERT_FALSE(made);
    // The caller's cancellation is reported as itself and not as ErrStorageUnavailable.
    EXPECT_EQ(made.error(), base::ErrCanceled);
    // The clean-up has to work although the caller's context has already ended.
    EXPECT_TRUE(rig.Files("tpm").empty());
    EXPECT_TRUE(rig.Files("soft").empty());
    // A cancelled TPM attempt must not count as a TPM failure and start the software fallback.
    EXPECT_EQ(storage->Count(keystore::kSoftwareProvider, Step::kOpenProvider), 0);
  }
}

// Calls share nothing: several at once against one TPM each get their own key and signature.
TEST(DeviceKeyTest, ParallelCalls) {
  Rig rig(true);
  auto store = NewStore(rig.Options());
  std::vector<std::thread> threads;
  // One slot for each thread, all made before the threads start, so no two threads write to the
  // same string.
  std::vector<std::string> failures(4);
  for (size_t i = 0; i < failures.size(); ++i) {
    // i is copied because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto key = store->Create(kCtx, kAccount, kDevice);
      if (!key) {
        failures[i] = "create: " + key.error().Text();
        return;
      }
      auto signature = store->Sign(kCtx, key->key_ref, "parallel");
      auto pub = base::EcPublicKey::FromPoint(key->public_key);
      // Order matters: signature and pub are tested before they are dereferenced. A "soft:" key
      // fails too, since parallel use must not push a call into the fallback.
      if (!key->key_ref.starts_with("tpm:") || !signature || !pub ||
          pub->VerifyDer("parallel", *signature)) {
        failures[i] = "sign " + key->key_ref;
      }
      // Runs even after a failed check, so that the key is removed either way.
      if (base::Error err = store->Delete(kCtx, key->key_ref)) failures[i] = err.Text();
    });
  }
  // All threads must finish before their results are read and before store and rig, which they use
  // by reference, go away.
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_TRUE(rig.Files("tpm").empty());
}

}  // namespace
}  // namespace quilo::devicekey
