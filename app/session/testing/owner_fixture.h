// The session's test fixture: an Owner over the real account client against the fake account
// API, the real vault over a per-test credential folder (with a store that can be made to fail),
// and a device key store in the software provider whose keys the fake's device-key server checks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/devicekey/devicekey.h"
#include "app/session/owner.h"
#include "base/fake_clock.h"
#include "core/account/custody.h"
#include "core/account/origins.h"
#include "core/account/testing/account_api.h"
#include "core/vault/vault.h"
#include "platform/credstore/credstore.h"
#include "testing/fakeaccount/devicekeys.h"

namespace quilo::session {

// Test failures print the session's closed sets by their texts.
inline void PrintTo(Phase p, std::ostream* os) { *os << json::EnumName(p); }
inline void PrintTo(Access a, std::ostream* os) { *os << json::EnumName(a); }
inline void PrintTo(CountryStatus c, std::ostream* os) { *os << json::EnumName(c); }
inline void PrintTo(TrafficKind k, std::ostream* os) { *os << json::EnumName(k); }
inline void PrintTo(QuickStage s, std::ostream* os) { *os << json::EnumName(s); }
inline void PrintTo(QuickPurpose p, std::ostream* os) { *os << json::EnumName(p); }

// Reaches the owner's internals from its tests.
struct OwnerTestAccess {
  static std::optional<account::QuickCustody> Quick(const Owner& o) {
    std::lock_guard lock(o.mu_);
    return o.quick_;
  }
  static void SetQuick(Owner& o, std::optional<account::QuickCustody> quick) {
    std::lock_guard lock(o.mu_);
    o.quick_ = std::move(quick);
  }
  static std::shared_ptr<API> BoundAPI(const Owner& o) {
    std::lock_guard lock(o.mu_);
    return o.api_;
  }
  static bool Trusted(const Owner& o, std::string_view origin) {
    std::lock_guard lock(o.mu_);
    return o.trustedOriginLocked(origin);
  }
  static base::Result<std::shared_ptr<API>> APIFor(const Owner& o, std::string_view origin) {
    std::lock_guard lock(o.mu_);
    return o.apiForOriginLocked(origin);
  }
  static base::Result<std::shared_ptr<const LoginRequestAPI>> LoginAPIFor(const Owner& o,
                                                                          std::string_view origin) {
    std::lock_guard lock(o.mu_);
    return o.loginAPIForOriginLocked(origin);
  }
  static base::Error Bind(Owner& o) {
    std::lock_guard lock(o.mu_);
    return o.bindAccountOriginLocked();
  }
  static std::optional<vault::Record> Pending(const Owner& o) {
    std::lock_guard lock(o.mu_);
    return o.pending_;
  }
  // Waits until the owner's background tasks (cleanup drains) have ended.
  static void Settle(Owner& o) { (void)o.tasks_.Wait(); }
  static void SetAPI(Owner& o, std::shared_ptr<API> api) {
    std::lock_guard lock(o.mu_);
    o.api_ = std::move(api);
  }
  static uint64_t Generation(const Owner& o) {
    std::lock_guard lock(o.mu_);
    return o.generation_;
  }
  static bool CancelPending(const Owner& o) {
    std::lock_guard lock(o.mu_);
    return o.quick_cancel_pending_;
  }
  static bool Check(const Owner& o, uint64_t generation, const account::QuickPrivateFlow& flow) {
    std::lock_guard lock(o.mu_);
    return o.quickCheckLocked(generation, flow);
  }
  static base::Error Replace(Owner& o, uint64_t generation, const account::QuickPrivateFlow& old,
                             account::QuickPrivateFlow next) {
    std::lock_guard lock(o.mu_);
    return o.replaceQuickLocked(base::Context::Background(), generation, old, std::move(next));
  }
  static bool StartDeadline(base::Time t, const account::QuickPrivateFlow& flow,
                            const account::ProviderFlow& answer) {
    return Owner::quickStartDeadline(t, flow, answer);
  }
  static void LateStart(Owner& o, const account::QuickPrivateFlow& flow,
                        const account::ProviderFlow& answer) {
    std::lock_guard lock(o.mu_);
    o.lateQuickStartLocked(flow, answer);
  }
  static base::Error HandleResult(Owner& o, uint64_t generation,
                                  const account::QuickPrivateFlow& flow,
                                  const account::QuickFlowResult& result) {
    return o.handleQuickResult(base::Context::Background(), generation, flow, result);
  }
  static base::Error Retire(Owner& o) {
    std::lock_guard lock(o.mu_);
    return o.retireQuickLocked(base::Context::Background());
  }
  // Starts an origin selection; its context and the generation it noted.
  static std::pair<base::Context, uint64_t> BeginSelection(Owner& o, const base::Context& ctx) {
    std::lock_guard lock(o.mu_);
    Owner::QuickSelection s = o.beginQuickSelectionLocked(ctx);
    return {s.ctx, s.generation};
  }
  static void ReleaseSelection(Owner& o) { o.releaseQuickSelection(); }
  static bool SelectionSuperseded(const Owner& o, uint64_t generation) {
    return o.selectionSuperseded(generation);
  }
  // Takes the session over as a sign-out does: moves the generation on and holds the session busy
  // in phase "signing_out", cancelling the running operation's context when asked.
  static void Preempt(Owner& o, bool cancel_running = true) {
    std::optional<base::CancelFunc> cancel;
    {
      std::lock_guard lock(o.mu_);
      if (cancel_running) cancel = std::move(o.cancel_);
      o.cancel_.reset();
      ++o.generation_;
      o.busy_ = true;
      o.phase_ = Phase::kSigningOut;
    }
    if (cancel) (*cancel)();
  }
};

// The origin an API serves, when it can tell.
inline std::string OriginOf(const std::shared_ptr<API>& api) {
  const OriginReporter* reporter = api->Abilities().reporter;
  return reporter ? reporter->QuickOrigin() : std::string();
}

// A store that keeps the record in memory and checks nothing: for custodies and cleanup queues
// beyond what the vault would take.
class MemoryStorage final : public Storage {
 public:
  base::Result<vault::Record> Load(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (!record_) return base::Fail(vault::ErrNotFound);
    return *record_;
  }
  base::Error Save(const base::Context&, const vault::Record& record) override {
    std::lock_guard lock(mu_);
    record_ = record;
    return {};
  }
  base::Error Delete(const base::Context&) override {
    std::lock_guard lock(mu_);
    record_.reset();
    return {};
  }

 private:
  std::mutex mu_;
  std::optional<vault::Record> record_;
};

// A credential store over the real per-user files that can be told to fail its reads or writes.
class FaultyStore final : public credstore::Store {
 public:
  struct State {
    std::mutex mu;
    base::Error fail_reads;
    base::Error fail_writes;
    int writes = 0;  // writes that reached the files
  };

  FaultyStore(std::shared_ptr<credstore::Store> files, std::shared_ptr<State> state)
      : files_(std::move(files)), state_(std::move(state)) {}

  base::Result<std::string> Read(const base::Context& ctx, std::string_view target) override {
    {
      std::lock_guard lock(state_->mu);
      if (state_->fail_reads) return base::Fail(state_->fail_reads);
    }
    return files_->Read(ctx, target);
  }
  base::Error Write(const base::Context& ctx, std::string_view target,
                    std::string_view bytes) override {
    {
      std::lock_guard lock(state_->mu);
      if (state_->fail_writes) return state_->fail_writes;
      ++state_->writes;
    }
    return files_->Write(ctx, target, bytes);
  }
  base::Error Remove(const base::Context& ctx, std::string_view target) override {
    return files_->Remove(ctx, target);
  }

 private:
  std::shared_ptr<credstore::Store> files_;
  std::shared_ptr<State> state_;
};

// An account API that is not the standard client: it forwards every call to another API and
// offers none of the optional abilities unless a subclass adds them.
class ForwardingAPI : public API {
 public:
  explicit ForwardingAPI(std::shared_ptr<API> inner) : inner_(std::move(inner)) {}

  OriginAbilities Abilities() const override { return {}; }

  base::Result<account::Overview> Account(const base::Context& ctx, const base::Secret& token,
                                          std::string_view id) const override {
    return inner_->Account(ctx, token, id);
  }
  base::Result<account::Bootstrap> Bootstrap(const base::Context& ctx,
                                             const base::Secret& token) const override {
    return inner_->Bootstrap(ctx, token);
  }
  base::Result<account::Session> CreateAccount(const base::Context& ctx, std::string_view email,
                                               const base::Secret& password) const override {
    return inner_->CreateAccount(ctx, email, password);
  }
  base::Result<account::DeviceLoginChallenge> DeviceKeyChallenge(
      const base::Context& ctx, std::string_view key_id) const override {
    return inner_->DeviceKeyChallenge(ctx, key_id);
  }
  base::Result<std::vector<account::Device>> Devices(const base::Context& ctx,
                                                     const base::Secret& token) const override {
    return inner_->Devices(ctx, token);
  }
  base::Result<std::string> EnrollDeviceKey(const base::Context& ctx, const base::Secret& access,
                                            const base::Secret& device,
                                            std::string_view point) const override {
    return inner_->EnrollDeviceKey(ctx, access, device, point);
  }
  base::Result<account::Tokens> RecoverDeviceSession(const base::Context& ctx,
                                                     std::string_view key_id,
                                                     std::string_view challenge_id,
                                                     std::string_view nonce,
                                                     std::string_view signature) const override {
    return inner_->RecoverDeviceSession(ctx, key_id, challenge_id, nonce, signature);
  }
  base::Result<account::Tokens> Refresh(const base::Context& ctx,
                                        const base::Secret& token) const override {
    return inner_->Refresh(ctx, token);
  }
  base::Result<account::Registration> Register(const base::Context& ctx, const base::Secret& access,
                                               account::DesktopPlatform platform,
                                               std::string_view install_id, std::string_view label,
                                               const base::Secret& device) const override {
    return inner_->Register(ctx, access, platform, install_id, label, device);
  }
  base::Error ResendVerification(const base::Context& ctx,
                                 const base::Secret& token) const override {
    return inner_->ResendVerification(ctx, token);
  }
  base::Error Revoke(const base::Context& ctx, const base::Secret& token,
                     std::string_view device_id) const override {
    return inner_->Revoke(ctx, token, device_id);
  }
  base::Result<account::Session> SignIn(const base::Context& ctx, std::string_view email,
                                        const base::Secret& password) const override {
    return inner_->SignIn(ctx, email, password);
  }
  base::Error SignOut(const base::Context& ctx, const base::Secret& token) const override {
    return inner_->SignOut(ctx, token);
  }

 protected:
  std::shared_ptr<API> inner_;
};

// The installation id of the test records.
inline constexpr char kInstall[] = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// A built-in origin other than the web origin.
inline const std::string& AltOrigin() { return account::ConfiguredAccountOrigins()[2]; }

// A custody of the test installation with no flows.
inline account::QuickCustody CustodyAt(std::string account_origin,
                                       std::vector<std::string> trusted) {
  account::QuickCustody c;
  c.installation_id = kInstall;
  c.epoch = 2;
  c.account_origin = std::move(account_origin);
  c.trusted_origins = std::move(trusted);
  return c;
}

class SessionTest : public account::AccountApiTest {
 protected:
  void SetUp() override {
    AccountApiTest::SetUp();
    if (HasFatalFailure()) return;
    key_server_ = fakeaccount::DeviceKeyServer::Serve(
        *fake_, "", fakeaccount::DeviceKeyFixture::For(account_, clock_));
    files_ = credstore::NewFileStore(dir_ + "/credentials");
    store_state_ = std::make_shared<FaultyStore::State>();
    keystore::Options keys{dir_ + "/keys/tpm", dir_ + "/keys/soft", "device:" + dir_ + "/no-tpm"};
    keys_ = devicekey::NewStore(std::move(keys));
  }

  void TearDown() override {
    for (auto& t : threads_) t.join();
    AccountApiTest::TearDown();
  }

  // The vault over the test's credential folder, through the faulty store.
  std::unique_ptr<vault::Vault> Vault() {
    return vault::Vault::ForStore(std::string(vault::kTarget),
                                  std::make_unique<FaultyStore>(files_, store_state_));
  }

  // The owner over the prepared client (which it takes), the vault and, when asked, the keys.
  std::unique_ptr<Owner> MakeOwner(bool with_keys = false, std::shared_ptr<API> api = nullptr) {
    Options o;
    o.api = api ? std::move(api) : std::make_shared<ClientAPI>(std::move(*client_));
    o.storage = VaultStorage(Vault());
    if (with_keys) o.keys = keys_;
    o.stop = stop_;
    o.clock = &clock_;
    return std::make_unique<Owner>(std::move(o));
  }

  // The fixture account's record as a sign-in would have stored it, with its device.
  vault::Record SignedIn() const {
    vault::Record r;
    r.version = 1;
    r.account_id = account_.session.account.customer.id;
    r.installation_id = kInstall;
    r.email = account_.overview.account.customer.email;
    r.identity_state = "verified";
    for (const auto& i : account_.overview.account.identities.value_or(
             std::vector<fakeaccount::FixtureIdentity>{})) {
      r.identities.push_back({i.id, i.provider, i.verified});
    }
    r.access_token = base::Secret(account_.session.access_token);
    r.refresh_token = base::Secret(account_.session.refresh_token);
    r.access_expires_at = account_.session.access_expires_at;
    r.refresh_expires_at = account_.session.refresh_expires_at;
    r.device_id = account_.device.id;
    r.device_token = base::Secret(account_.device_token);
    return r;
  }

  void Store(const vault::Record& r) { ASSERT_FALSE(Vault()->Save(ctx_, r)); }
  base::Result<vault::Record> Stored() { return Vault()->Load(ctx_); }

  void FailWrites(base::Error err) {
    std::lock_guard lock(store_state_->mu);
    store_state_->fail_writes = std::move(err);
  }
  void FailReads(base::Error err) {
    std::lock_guard lock(store_state_->mu);
    store_state_->fail_reads = std::move(err);
  }
  int Writes() {
    std::lock_guard lock(store_state_->mu);
    return store_state_->writes;
  }

  // Runs fn on a thread the fixture joins at the end.
  template <class F>
  void Go(F fn) {
    threads_.emplace_back(std::move(fn));
  }

  base::Time Now() const { return base::Time::FromSystemClock(clock_.Now()); }

  // The keys the software provider holds.
  size_t SoftKeys() const {
    std::error_code ec;
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/keys/soft", ec)) {
      if (e.is_regular_file()) ++n;
    }
    return n;
  }

  std::shared_ptr<fakeaccount::DeviceKeyServer> key_server_;
  std::shared_ptr<credstore::Store> files_;
  std::shared_ptr<FaultyStore::State> store_state_;
  std::shared_ptr<devicekey::Store> keys_;
  std::vector<std::thread> threads_;
  StopHook stop_;  // the stop hook of the owners made from now on
};

}  // namespace quilo::session
