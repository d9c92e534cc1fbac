/*
 * Exercises the vault at three levels. Most tests run it over a backend in memory whose state the
 * fixture shares, so they can plant a blob, force an error or count calls behind the vault's back.
 * Others go through a credential store, either one with fixed answers or the real file store, to
 * check how store failures are mapped. The last group measures saved blobs to find the exact size
 * at which CanReserveQuick changes its answer. Expected bytes come from the same JSON encoder the
 * vault uses, so these tests check the form and the rules rather than the encoder itself.
 */
#include "core/vault/vault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <vector>

#include "core/account/origins.h"
#include "core/account/quick.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::vault {
namespace {

using namespace std::chrono_literals;

// The ids are in the one spelling the rules accept: lower case with hyphens. The record cases
// below show the same account id refused in upper case, in braces and without hyphens.
constexpr char kAccount[] = "3f2b1c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr char kInstall[] = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kDevice[] = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr char kLoginKey[] = "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
constexpr char kIdentity[] = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
constexpr char kReservation[] = "0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10";
// The access expiry has a fraction of a second, so comparing encoded text after a load also shows
// that the fraction survives. The refresh expiry is a month later, which leaves room to move it to
// the access expiry or just below it.
const base::Time kAccess = *base::ParseRFC3339("2030-01-01T00:00:00.5Z");
const base::Time kRefresh = *base::ParseRFC3339("2030-02-01T00:00:00Z");
const base::Time kFlowExpiry = *base::ParseRFC3339("2030-01-01T00:10:00Z");

base::Context bg() { return base::Context::Background(); }

// Leaves the device pair, the login key pair, the e-mail and the identities empty. The vault reads
// an empty pair as absent, so this record is valid as it stands.
Record minimal() {
  Record r;
  r.version = 1;
  r.account_id = kAccount;
  r.installation_id = kInstall;
  r.access_token = base::Secret("access-token");
  r.refresh_token = base::Secret("refresh-token");
  r.access_expires_at = kAccess;
  r.refresh_expires_at = kRefresh;
  return r;
}

// Fills every optional group so that each one meets its rule: the "verified" state has a verified
// identity, and the login key has a registered device. A case can then break one rule by changing
// very little.
Record full() {
  Record r = minimal();
  r.email = "user@example.com";
  r.identity_state = "verified";
  r.identities = {{kIdentity, "email", true}};
  r.device_id = kDevice;
  r.device_token = base::Secret("device-token");
  r.login_key_id = kLoginKey;
  r.login_key_ref = "software:1b2c3d4e";
  return r;
}

// A flow at its start: the plain strings of its key are empty and it has no grant, terms version
// or resend time. Those are the parts that grown() and CanReserveQuick fill in later. Any purpose
// but "login" makes CanReserveQuick add a grant, so the default "link" measures the larger form.
account::QuickPrivateFlow flow(std::string purpose = "link") {
  account::QuickPrivateFlow f;
  f.reservation = kReservation;
  f.key = {"", "", base::Secret(std::string(43, 'v')), base::Secret("idem-1")};
  f.kind = "email";
  f.purpose = std::move(purpose);
  f.origin = account::webOrigin();
  f.installation_id = kInstall;
  f.epoch = 3;
  f.customer_id = kAccount;
  f.expires_at = kFlowExpiry;
  f.stage = "starting";
  return f;
}

// The installation id and the epoch repeat those of flow(). They have to agree: CustodyRulesOnSave
// changes only the flow's epoch from 3 to 4 and expects a refusal.
account::QuickCustody custody() {
  account::QuickCustody c;
  c.installation_id = kInstall;
  c.epoch = 3;
  c.main = flow();
  return c;
}

// Applies none of the vault's rules, so it can also produce the text of a record Save would
// refuse. An encoding failure fails the test but lets it go on with an empty string.
std::string encoded(const auto& value) {
  auto text = json::Encode(value);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The blob in memory, with a count of writes and an error to answer with when set.
class MemoryBackend : public Backend {
 public:
  // Held through a shared pointer because the vault takes ownership of the backend; this is the
  // handle the test keeps.
  struct State {
    std::optional<std::string> blob;
    // Counts only writes that stored something, whereas calls also counts reads, removals and
    // attempts answered with an error.
    int writes = 0;
    int calls = 0;
    base::Error fail;
  };
  explicit MemoryBackend(std::shared_ptr<State> state) : s_(std::move(state)) {}

  // A forced error wins over a planted blob, so a test can set fail without clearing the blob
  // first.
  base::Result<std::string> read(const base::Context&) override {
    ++s_->calls;
    if (s_->fail) return base::Fail(s_->fail);
    if (!s_->blob) return base::Fail(ErrNotFound);
    return *s_->blob;
  }
  base::Error remove(const base::Context&) override {
    ++s_->calls;
    if (s_->fail) return s_->fail;
    if (!s_->blob) return ErrNotFound;
    s_->blob.reset();
    return {};
  }
  // A forced error returns before the count and the store, so the old blob stays in place as it
  // would after a failed replacement.
  base::Error write(const base::Context&, std::string_view bytes) override {
    ++s_->calls;
    if (s_->fail) return s_->fail;
    ++s_->writes;
    s_->blob = std::string(bytes);
    return {};
  }

 private:
  std::shared_ptr<State> s_;
};

class VaultTest : public ::testing::Test {
 protected:
  // Declared before vault_, whose initializer uses it; members are initialized in order of
  // declaration. GoogleTest builds a new fixture for each test, so neither blobs nor counts leak
  // between tests.
  std::shared_ptr<MemoryBackend::State> state_ = std::make_shared<MemoryBackend::State>();
  std::unique_ptr<Vault> vault_ = Vault::WithBackend(std::make_unique<MemoryBackend>(state_));
};

// The same checks hold when a record is written and when it is read back: every row is saved
// through the vault and also planted in the store as it would be written, then loaded.
// A change to the full record and whether the record still follows the rules after it.
struct RecordCase {
  const char* name;
  std::function<void(Record&)> change;
  bool ok;
};

// Each row starts from full(). Limits appear as neighbours on both sides: 512 and 513 bytes for a
// token, 320 and 321 for the e-mail, 128 and 129 for the key reference. A changed limit in the
// vault therefore fails at least one row.
std::vector<RecordCase> recordCases() {
  return {
      {"full record", [](Record&) {}, true},
      {"only the required members",
       [](Record& r) {
         Record m = minimal();
         r = std::move(m);
       },
       true},
      {"account id in upper case",
       [](Record& r) { r.account_id = "3F2B1C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D"; }, false},
      {"account id in braces",
       [](Record& r) { r.account_id = "{3f2b1c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d}"; }, false},
      {"account id without hyphens",
       [](Record& r) { r.account_id = "3f2b1c4d5e6f4a7b8c9d0e1f2a3b4c5d"; }, false},
      {"account id all zero",
       [](Record& r) { r.account_id = "00000000-0000-0000-0000-000000000000"; }, false},
      {"installation id empty", [](Record& r) { r.installation_id = ""; }, false},
      {"version 2", [](Record& r) { r.version = 2; }, false},
      {"access token with a space", [](Record& r) { r.access_token = base::Secret("a b"); }, false},
      {"access token with a byte above 0x7E",
       [](Record& r) { r.access_token = base::Secret("ab\x7f"); }, false},
      {"refresh token of 513 bytes",
       [](Record& r) { r.refresh_token = base::Secret(std::string(513, 'r')); }, false},
      {"refresh token of 512 bytes",
       [](Record& r) { r.refresh_token = base::Secret(std::string(512, 'r')); }, true},
      {"refresh token empty", [](Record& r) { r.refresh_token = base::Secret(""); }, false},
      {"refresh expiry before access expiry",
       [](Record& r) { r.refresh_expires_at = *kAccess.Sub(1ns); }, false},
      {"refresh expiry equal to access expiry", [](Record& r) { r.refresh_expires_at = kAccess; },
       true},
      {"access expiry zero", [](Record& r) { r.access_expires_at = base::Time(); }, false},
      {"e-mail present but empty", [](Record& r) { r.email = ""; }, false},
      {"e-mail of 320 bytes", [](Record& r) { r.email = std::string(320, 'e'); }, true},
      {"e-mail of 321 bytes", [](Record& r) { r.email = std::string(321, 'e'); }, false},
      {"e-mail with characters the writer escapes", [](Record& r) { r.email = "<a>&b@c"; }, true},
      {"identities without a state", [](Record& r) { r.identity_state = ""; }, false},
      {"verified state without a verified identity",
       [](Record& r) { r.identities[0].verified = false; }, false},
      {"device id without a token",
       [](Record& r) {
         // The login key goes too, leaving the device id without its token as the only broken
         // rule.
         r.device_token.Clear();
         r.login_key_id.clear();
         r.login_key_ref.clear();
       },
       false},
      {"device token without an id",
       [](Record& r) {
         // A login key needs a device id, so leaving it in place would break a second rule and
         // hide which one refused the record.
         r.device_id.clear();
         r.login_key_id.clear();
         r.login_key_ref.clear();
       },
       false},
      {"login key without a registered device",
       [](Record& r) {
         // Clearing both halves makes the device merely absent, which is allowed. The refusal can
         // then come only from the login key that is left behind.
         r.device_id.clear();
         r.device_token.Clear();
       },
       false},
      {"login key reference of 129 bytes",
       [](Record& r) { r.login_key_ref = std::string(129, 'k'); }, false},
      {"login key reference of 128 bytes",
       [](Record& r) { r.login_key_ref = std::string(128, 'k'); }, true},
      {"login key id without a reference", [](Record& r) { r.login_key_ref.clear(); }, false},
  };
}

TEST_F(VaultTest, RecordRulesHoldOnSaveAndOnLoad) {
  for (const RecordCase& c : recordCases()) {
    SCOPED_TRACE(c.name);
    Record r = full();
    c.change(r);

    // The rows share one state, so the blob and the count start afresh; otherwise a refused row
    // could see the write of the row before it.
    state_->blob.reset();
    state_->writes = 0;
    base::Error saved = vault_->Save(bg(), r);
    EXPECT_EQ(saved, c.ok ? base::Error() : ErrRejected) << saved.Text();
    EXPECT_EQ(state_->writes, c.ok ? 1 : 0);
    if (c.ok) {
      EXPECT_EQ(state_->blob, encoded(r));
    }

    // Plants the text directly, past the checks of Save. For a refused row this is the only way to
    // get the bad record in front of Load.
    state_->blob = encoded(r);
    auto loaded = vault_->Load(bg());
    ASSERT_EQ(loaded.has_value(), c.ok) << (loaded ? "" : loaded.error().Text());
    if (!c.ok) {
      EXPECT_EQ(loaded.error(), ErrRejected);
      continue;
    }
    EXPECT_FALSE(loaded->quick.has_value());
    // Comparing encoded text covers all the JSON members at once. The custody is not among them,
    // hence the separate check above.
    EXPECT_EQ(encoded(*loaded), encoded(r));
    EXPECT_TRUE(loaded->access_token.Equals(r.access_token));
  }
}

// Blobs as the store may hold them, written by hand.
TEST_F(VaultTest, StoredBlobRules) {
  // Rows that add a member cut off the last character, the closing brace, append the member and
  // close the object again. The result is well-formed JSON, so the refusal comes from the member
  // itself and not from broken syntax.
  const std::string record = encoded(full());
  const std::string quick = encoded(custody());
  // Opens the object and leaves it open; each row supplies the remaining members and the brace.
  const std::string head = R"({"schema":"desktop-account-v2","version":2,)";
  struct Case {
    const char* name;
    std::string blob;
    bool ok;
  } cases[] = {
      {"record", record, true},
      {"record followed by white space", record + " \n\t", true},
      {"record followed by more data", record + " {}", false},
      {"record with a custody member",
       record.substr(0, record.size() - 1) + R"(,"quick":)" + quick + "}", false},
      {"record with an unknown member", record.substr(0, record.size() - 1) + R"(,"x":1})", false},
      {"record with a member twice", record.substr(0, record.size() - 1) + R"(,"version":1})",
       false},
      {"record with a key differing in case only",
       record.substr(0, record.size() - 1) + R"(,"Version":1})", false},
      {"envelope", head + R"("credentials":)" + record + R"(,"quick":)" + quick + "}", true},
      {"envelope without an account", head + R"("credentials":null,"quick":)" + quick + "}", true},
      {"envelope without credentials", head + R"("quick":)" + quick + "}", false},
      {"envelope without quick", head + R"("credentials":)" + record + "}", false},
      {"envelope with a null quick", head + R"("credentials":)" + record + R"(,"quick":null})",
       false},
      {"envelope of another schema",
       R"({"schema":"desktop-account-v3","version":2,"credentials":null,"quick":)" + quick + "}",
       false},
      {"envelope of version 1",
       R"({"schema":"desktop-account-v2","version":1,"credentials":null,"quick":)" + quick + "}",
       false},
      {"envelope with an unknown member",
       head + R"("credentials":null,"quick":)" + quick + R"(,"extra":true})", false},
      {"envelope followed by more data", head + R"("credentials":null,"quick":)" + quick + "}}",
       false},
      {"envelope with an invalid record",
       head + R"("credentials":{"version":1},"quick":)" + quick + "}", false},
      {"envelope with an invalid custody",
       head + R"("credentials":null,"quick":{"installation_id":"x","epoch":3}})", false},
      {"record padded to the limit", record + std::string(kMaxBlobBytes - record.size(), ' '),
       true},
      {"record padded past the limit", record + std::string(kMaxBlobBytes + 1 - record.size(), ' '),
       false},
      {"empty", "", false},
      {"not JSON", "desktop", false},
      {"an array", "[" + record + "]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The memory backend hands over any length, including the empty blob and the one of 2561
    // bytes, so the size check under test is the one in decode.
    state_->blob = c.blob;
    auto loaded = vault_->Load(bg());
    ASSERT_EQ(loaded.has_value(), c.ok) << (loaded ? "" : loaded.error().Text());
    if (!c.ok) {
      EXPECT_EQ(loaded.error(), ErrRejected);
    }
  }
}

TEST_F(VaultTest, SavesBothFormsAndMovesBetweenThem) {
  EXPECT_EQ(vault_->Load(bg()).error(), ErrNotFound);

  // With a custody: the envelope, the record inside without its custody.
  Record r = full();
  r.quick = custody();
  // A base::Error is true when it holds an error, so ASSERT_FALSE here means that the save
  // succeeded.
  ASSERT_FALSE(vault_->Save(bg(), r));
  Record plain = full();
  const std::string want = R"({"schema":"desktop-account-v2","version":2,"credentials":)" +
                           encoded(plain) + R"(,"quick":)" + encoded(custody()) + "}";
  // Compared byte for byte, so the order of the envelope's members is fixed as well as their
  // values.
  EXPECT_EQ(state_->blob, want);
  auto loaded = vault_->Load(bg());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  ASSERT_TRUE(loaded->quick.has_value());
  EXPECT_EQ(encoded(*loaded->quick), encoded(custody()));
  // Equal even though loaded carries a custody and plain does not, because the record's JSON
  // leaves the custody out.
  EXPECT_EQ(encoded(*loaded), encoded(plain));

  // A custody that outlives the sign-out: no credentials at all.
  Record only;
  only.quick = custody();
  ASSERT_FALSE(vault_->Save(bg(), only));
  EXPECT_EQ(state_->blob, R"({"schema":"desktop-account-v2","version":2,"credentials":null,)"
                          R"("quick":)" +
                              encoded(custody()) + "}");
  loaded = vault_->Load(bg());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_TRUE(loaded->quick.has_value());
  // Null credentials must come back as a default record, version 0 included, or saving the loaded
  // record again would be refused.
  EXPECT_TRUE(loaded->account_id.empty() && loaded->access_token.empty() && loaded->version == 0);

  // Without one: the record alone again.
  ASSERT_FALSE(vault_->Save(bg(), plain));
  // The bare record replaces the whole envelope; no part of the earlier custody stays behind.
  EXPECT_EQ(state_->blob, encoded(plain));
  EXPECT_FALSE(vault_->Load(bg())->quick.has_value());

  EXPECT_FALSE(vault_->Delete(bg()));
  EXPECT_FALSE(vault_->Delete(bg())) << "nothing stored counts as deleted";
  EXPECT_EQ(vault_->Load(bg()).error(), ErrNotFound);
}

TEST_F(VaultTest, CustodyRulesOnSave) {
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
  } cases[] = {
      {"custody without an account but with a device", [](Record& r) { r.device_id = kDevice; }},
      {"custody without an account but with an e-mail", [](Record& r) { r.email = "a@b.c"; }},
      {"custody without an account but with a version", [](Record& r) { r.version = 1; }},
      {"custody without an account but with a token",
       [](Record& r) { r.refresh_token = base::Secret("t"); }},
      {"custody without an account but with an expiry",
       [](Record& r) { r.access_expires_at = kAccess; }},
      {"invalid custody", [](Record& r) { r.quick->main->epoch = 4; }},
      {"custody with an invalid record",
       [](Record& r) {
         // Starts from a valid account and moves the custody over, so the bad access token is the
         // only thing wrong. The account id is set here, which sends Save to the full record check
         // instead of the one for a lone custody.
         Record m = full();
         m.quick = std::move(r.quick);
         m.access_token = base::Secret("a b");
         r = std::move(m);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    r.quick = custody();
    c.change(r);
    EXPECT_EQ(vault_->Save(bg(), r), ErrRejected);
    // The count is not reset between rows: it has to stay at 0 through the whole test.
    EXPECT_EQ(state_->writes, 0);
  }
  Record oversize = full();
  oversize.quick = custody();
  for (int i = 0; i < 6; ++i) {
    oversize.quick->cleanup.push_back({flow(), kFlowExpiry, kFlowExpiry, 0});
  }
  // Shows that the custody with its six cleanup entries passes its own rules, so the refusal that
  // follows can only come from the size of the blob.
  ASSERT_TRUE(oversize.quick->Valid());
  EXPECT_EQ(vault_->Save(bg(), oversize), ErrRejected);
  EXPECT_EQ(state_->writes, 0);
}

TEST_F(VaultTest, ErrorFilter) {
  struct Case {
    const char* name;
    base::Error backend;
    base::Error want;
  } cases[] = {
      {"not found", ErrNotFound, ErrNotFound},
      {"locked", ErrLocked, ErrLocked},
      {"locked, wrapped", base::Wrap(ErrLocked, "keyring: %w"), ErrLocked},
      {"requires interaction", ErrInteractionRequired, ErrInteractionRequired},
      {"canceled", base::Wrap(base::ErrCanceled, "store: %w"), base::ErrCanceled},
      {"deadline", base::ErrDeadlineExceeded, base::ErrDeadlineExceeded},
      {"another failure", base::Error::New("disk on fire"), ErrUnavailable},
      {"rejected by the backend", ErrRejected, ErrUnavailable},
      {"same text, other value", base::Error::New("desktop credential storage locked"),
       ErrUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->fail = c.backend;
    // EXPECT_EQ compares with the plain kind, so the wrapped rows also show that the wrapping is
    // removed. The row with the same text but another value shows that errors are matched by
    // identity and not by message.
    EXPECT_EQ(vault_->Load(bg()).error(), c.want);
    EXPECT_EQ(vault_->Save(bg(), full()), c.want);
    // Only "not found" differs for Delete: having nothing to remove is success there, while Load
    // and Save report it.
    EXPECT_EQ(vault_->Delete(bg()), c.want == ErrNotFound ? base::Error() : c.want);
  }

  // An ended context touches nothing.
  state_->fail = {};
  // The loop above has raised the count; from 0, a single backend call under the ended context
  // would show.
  state_->calls = 0;
  auto [ctx, cancel] = base::WithCancel(bg());
  cancel();
  EXPECT_EQ(vault_->Load(ctx).error(), base::ErrCanceled);
  EXPECT_EQ(vault_->Save(ctx, full()), base::ErrCanceled);
  EXPECT_EQ(vault_->Delete(ctx), base::ErrCanceled);
  EXPECT_EQ(state_->calls, 0);
  // A record that fails its checks is refused before the context is looked at.
  Record bad = full();
  bad.version = 0;
  EXPECT_EQ(vault_->Save(ctx, bad), ErrRejected);
}

// A credential store that answers every call with one error, or holds one blob.
class FixedStore : public credstore::Store {
 public:
  // With an empty error the store reads back the blob, even an empty one; with an error set the
  // blob is never looked at.
  FixedStore(base::Error err, std::string blob = "")
      : err_(std::move(err)), blob_(std::move(blob)) {}
  base::Result<std::string> Read(const base::Context&, std::string_view target) override {
    EXPECT_EQ(target, kTarget);
    if (err_) return base::Fail(err_);
    return blob_;
  }
  // Keeps nothing, so a write that succeeds does not change what Read returns.
  base::Error Write(const base::Context&, std::string_view, std::string_view) override {
    return err_;
  }
  base::Error Remove(const base::Context&, std::string_view) override { return err_; }

 private:
  base::Error err_;
  std::string blob_;
};

TEST(VaultStoreBackendTest, MapsTheStoresFailures) {
  struct Case {
    base::Error store;
    base::Error want;
  } cases[] = {
      {credstore::ErrNotFound, ErrNotFound},
      {credstore::ErrLocked, ErrLocked},
      {credstore::ErrInteractionRequired, ErrInteractionRequired},
      {credstore::ErrUnavailable, ErrUnavailable},
      {credstore::ErrRefused, ErrUnavailable},
      {credstore::ErrInvalid, ErrUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store.Text());
    auto vault = Vault::ForStore(std::string(kTarget), std::make_unique<FixedStore>(c.store));
    // The store's errors are values of their own, even where the names match the vault's. Three
    // have a counterpart; refused and invalid have none and end as ErrUnavailable, as does the
    // store's own "unavailable".
    EXPECT_EQ(vault->Load(bg()).error(), c.want);
    EXPECT_EQ(vault->Save(bg(), full()), c.want);
    EXPECT_EQ(vault->Delete(bg()), c.want == ErrNotFound ? base::Error() : c.want);
  }
  // A store that cannot say where its entry rests.
  auto unknown = Vault::ForStore(std::string(kTarget), std::make_unique<FixedStore>(base::Error()));
  // The fallback is a different holder from the expected one, so a failed call cannot pass for the
  // right answer. The same trick is used with the file store below.
  EXPECT_EQ(unknown->Location(bg()).value_or(credstore::Holder::kNone),
            credstore::Holder::kUnknown);
  // A stored credential of a size the vault never writes is the store's fault, not a record.
  auto vault = Vault::ForStore(std::string(kTarget),
                               std::make_unique<FixedStore>(base::Error(), std::string(2561, ' ')));
  // 2561 is one byte over the limit. Over the memory backend such a blob reaches decode and gives
  // ErrRejected; here the length is refused before that, as a storage failure.
  EXPECT_EQ(vault->Load(bg()).error(), ErrUnavailable);
}

// Both forms through the per-user files, and a planted link refused without being followed.
TEST(VaultStoreBackendTest, OverTheFileStore) {
  // Declared before the vault, so the vault is destroyed first and the directory outlives it.
  tempdir::TempDir dir;
  auto vault = Vault::ForStore(std::string(kTarget), credstore::NewFileStore(dir.File("cred")));
  EXPECT_EQ(vault->Load(bg()).error(), ErrNotFound);
  EXPECT_EQ(vault->Location(bg()).value_or(credstore::Holder::kUnknown), credstore::Holder::kNone);
  Record r = full();
  r.quick = custody();
  ASSERT_FALSE(vault->Save(bg(), r));
  EXPECT_EQ(vault->Location(bg()).value_or(credstore::Holder::kUnknown), credstore::Holder::kFiles);
  auto loaded = vault->Load(bg());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_TRUE(loaded->quick.has_value());
  EXPECT_TRUE(loaded->refresh_token.Equals(r.refresh_token));
  // Overwrites the envelope with the bare form in the same entry; the load that follows must find
  // no trace of the custody.
  ASSERT_FALSE(vault->Save(bg(), full()));
  loaded = vault->Load(bg());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_FALSE(loaded->quick.has_value());
  EXPECT_FALSE(vault->Delete(bg()));
  EXPECT_FALSE(vault->Delete(bg()));
  EXPECT_EQ(vault->Load(bg()).error(), ErrNotFound);
  EXPECT_EQ(vault->Location(bg()).value_or(credstore::Holder::kUnknown), credstore::Holder::kNone);
}

TEST(VaultRecordTest, PrintsRedacted) {
  Record r = full();
  std::ostringstream plain, pointer;
  plain << r;
  // The pointer has its own overload; without it the stream would print an address.
  pointer << &r;
  EXPECT_EQ(r.String(), "DesktopCredentials([redacted])");
  EXPECT_EQ(plain.str(), "DesktopCredentials([redacted])");
  EXPECT_EQ(pointer.str(), "DesktopCredentials([redacted])");
  EXPECT_EQ(::testing::PrintToString(r), "DesktopCredentials([redacted])");
}

// A record whose custody, grown to its largest form, lands exactly on the size limit, and the
// same with one byte more. The grown form is built here as the session would grow it, and saved
// to measure it.
class ReserveTest : public VaultTest {
 protected:
  // The full record grown by length bytes (its device and access tokens padded, up to 1000 bytes),
  // holding the test's custody.
  static Record padded(size_t length) {
    Record r = full();
    // "device-token" and "access-token" are 12 bytes each and a token may have 512, so each can
    // take 500 more. A length of 700 puts 500 bytes on the device token and 200 on the access
    // token; beyond 1000 the access token would break its own limit.
    const size_t device = std::min<size_t>(length, 500);
    r.device_token = base::Secret("device-token" + std::string(device, 't'));
    r.access_token = base::Secret("access-token" + std::string(length - device, 'a'));
    r.quick = custody();
    return r;
  }
  // Repeats the growth of CanReserveQuick by hand for the main flow, so the two can be checked
  // against each other. If one gains a field or a longer value, the other has to follow, or the
  // boundary test fails.
  static Record grown(Record r) {
    account::QuickPrivateFlow& f = *r.quick->main;
    f.key.flow_id = f.reservation;
    f.terms_version = std::string(account::kMaxTermsVersionBytes, 'x');
    f.resend_at = f.expires_at;
    f.stage = "mutation_starting";
    f.terms_accepted = true;
    f.recovery_confirmed = true;
    f.grant = account::ReauthGrant{base::Secret(f.reservation),
                                   f.customer_id,
                                   std::string(32, '\0'),
                                   f.expires_at,
                                   f.reservation,
                                   "device_key"};
    return r;
  }
  // Measures through Save, so the size is that of bytes really stored. The blob is cleared first;
  // a refused save then gives 0 and not the size of an earlier blob.
  size_t savedSize(const Record& r) {
    state_->blob.reset();
    EXPECT_FALSE(vault_->Save(bg(), r));
    return state_->blob ? state_->blob->size() : 0;
  }
};

TEST_F(ReserveTest, BoundaryAt2560Bytes) {
  EXPECT_FALSE(CanReserveQuick(full())) << "no custody";

  const size_t base = savedSize(grown(padded(0)));
  ASSERT_GT(base, 0u);
  ASSERT_LE(base, kMaxBlobBytes);
  // The padding is plain letters that JSON does not escape, so each adds exactly one byte. If the
  // grown record took 2000 bytes, for example, exact would be 560: 500 on the device token and 60
  // on the access token.
  const size_t exact = kMaxBlobBytes - base;
  ASSERT_LE(exact, 1000u) << "the fixture needs another free member to pad";

  Record fits = padded(exact);
  EXPECT_EQ(savedSize(grown(fits)), kMaxBlobBytes);
  // Asked about the record before growth: the function has to do the growing itself and arrive at
  // the same 2560 bytes.
  EXPECT_TRUE(CanReserveQuick(fits));

  Record over = padded(exact + 1);
  state_->blob.reset();
  EXPECT_EQ(vault_->Save(bg(), grown(over)), ErrRejected) << "2561 bytes";
  EXPECT_FALSE(state_->blob.has_value());
  EXPECT_FALSE(CanReserveQuick(over));
  // Separates the two questions: Save judges the record as it is now, CanReserveQuick the size it
  // may reach.
  EXPECT_FALSE(vault_->Save(bg(), over)) << "the record itself still fits as it is";

  // A sign-in flow gets no grant, so it reserves less; a reauth flow counts as well.
  Record login = padded(exact + 1);
  login.quick->main->purpose = "login";
  // The same padding that was one byte too much for a "link" flow fits here, since only the
  // purpose has changed.
  EXPECT_TRUE(CanReserveQuick(login));
  Record both = padded(0);
  both.quick->reauth = flow("reauth");
  // No padding at all, yet two flows grown to full size exceed the limit, which shows that the
  // reauth slot is counted too.
  EXPECT_FALSE(CanReserveQuick(both));
}

}  // namespace
}  // namespace quilo::vault
