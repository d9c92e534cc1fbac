#include "platform/keystore/testing/fake_keystore.h"

namespace quilo::keystore::testing {

namespace {

base::Error faultErr(const Fault& fault) { return StatusErr(fault.status, "injected fault"); }

// Flips a byte in the middle: a point that is off the curve (or no point), a signature that
// does not verify.
void damage(std::string& bytes) {
  if (!bytes.empty()) bytes[bytes.size() / 2] ^= 0x5a;
}

class FaultyKey final : public Key {
 public:
  FaultyKey(FaultyKeyStorage* storage, std::string provider, std::unique_ptr<Key> inner)
      : storage_(storage), provider_(std::move(provider)), inner_(std::move(inner)) {}

  base::Error Finalize(const base::Context& ctx) override {
    return run(Step::kFinalize, [&] { return inner_->Finalize(ctx); });
  }
  base::Result<std::string> ExportPublicPoint(const base::Context& ctx) override {
    return runResult(Step::kExportPublicPoint, [&] { return inner_->ExportPublicPoint(ctx); });
  }
  base::Result<std::string> SignHash(const base::Context& ctx, std::string_view digest) override {
    return runResult(Step::kSignHash, [&] { return inner_->SignHash(ctx, digest); });
  }
  base::Error Delete(const base::Context& ctx) override {
    return run(Step::kDelete, [&] { return inner_->Delete(ctx); });
  }

 private:
  template <typename F>
  base::Error run(Step step, F real) {
    std::optional<Fault> fault = storage_->Reach(provider_, step);
    if (fault && fault->mode == FaultMode::kFailBefore) return faultErr(*fault);
    base::Error err = real();
    if (!err && fault && fault->mode == FaultMode::kFailAfter) return faultErr(*fault);
    return err;
  }
  template <typename F>
  base::Result<std::string> runResult(Step step, F real) {
    std::optional<Fault> fault = storage_->Reach(provider_, step);
    if (fault && fault->mode == FaultMode::kFailBefore) return base::Fail(faultErr(*fault));
    base::Result<std::string> out = real();
    if (out && fault && fault->mode == FaultMode::kFailAfter) return base::Fail(faultErr(*fault));
    if (out && fault && fault->mode == FaultMode::kCorrupt) damage(*out);
    return out;
  }

  FaultyKeyStorage* storage_;
  const std::string provider_;
  std::unique_ptr<Key> inner_;
};

class FaultyProvider final : public Provider {
 public:
  FaultyProvider(FaultyKeyStorage* storage, std::string name, std::unique_ptr<Provider> inner)
      : storage_(storage), name_(std::move(name)), inner_(std::move(inner)) {}

  base::Result<std::unique_ptr<Key>> CreatePersistedKey(const base::Context& ctx,
                                                        std::string_view name) override {
    return open(Step::kCreatePersistedKey, [&] { return inner_->CreatePersistedKey(ctx, name); });
  }
  base::Result<std::unique_ptr<Key>> OpenKey(const base::Context& ctx,
                                             std::string_view name) override {
    return open(Step::kOpenKey, [&] { return inner_->OpenKey(ctx, name); });
  }

 private:
  template <typename F>
  base::Result<std::unique_ptr<Key>> open(Step step, F real) {
    std::optional<Fault> fault = storage_->Reach(name_, step);
    if (fault && fault->mode == FaultMode::kFailBefore) return base::Fail(faultErr(*fault));
    base::Result<std::unique_ptr<Key>> key = real();
    if (!key) return key;
    if (fault && fault->mode == FaultMode::kFailAfter) return base::Fail(faultErr(*fault));
    return std::unique_ptr<Key>(std::make_unique<FaultyKey>(storage_, name_, std::move(*key)));
  }

  FaultyKeyStorage* storage_;
  const std::string name_;
  std::unique_ptr<Provider> inner_;
};

}  // namespace

void FaultyKeyStorage::Add(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void FaultyKeyStorage::OnStep(std::function<void(std::string_view, Step)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

int FaultyKeyStorage::Count(std::string_view provider, Step step) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find({std::string(provider), step});
  return it == counts_.end() ? 0 : it->second;
}

std::optional<Fault> FaultyKeyStorage::Reach(std::string_view provider, Step step) {
  std::function<void(std::string_view, Step)> hook;
  std::optional<Fault> found;
  {
    std::lock_guard lock(mu_);
    ++counts_[{std::string(provider), step}];
    hook = hook_;
    for (const Fault& f : faults_) {
      if ((f.provider.empty() || f.provider == provider) && f.step == step) {
        found = f;
        break;
      }
    }
  }
  if (hook) hook(provider, step);
  return found;
}

base::Result<std::unique_ptr<Provider>> FaultyKeyStorage::OpenProvider(const base::Context& ctx,
                                                                       std::string_view name) {
  std::optional<Fault> fault = Reach(name, Step::kOpenProvider);
  if (fault && fault->mode == FaultMode::kFailBefore) return base::Fail(faultErr(*fault));
  base::Result<std::unique_ptr<Provider>> provider = inner_->OpenProvider(ctx, name);
  if (!provider) return provider;
  if (fault && fault->mode == FaultMode::kFailAfter) return base::Fail(faultErr(*fault));
  return std::unique_ptr<Provider>(
      std::make_unique<FaultyProvider>(this, std::string(name), std::move(*provider)));
}

}  // namespace quilo::keystore::testing
