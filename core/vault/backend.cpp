// The backend over the user's credential store: one credential under the vault's target.
#include "base/secret.h"
#include "core/vault/vault.h"

namespace quilo::vault {
namespace {

// The vault's kind for a store error; the context's errors pass as they are.
base::Error mapped(const base::Error& err) {
  // No error stays no error, so write and remove can return the mapped result of the store call
  // directly.
  if (!err) return {};
  if (base::Is(err, credstore::ErrNotFound)) return ErrNotFound;
  if (base::Is(err, credstore::ErrLocked)) return ErrLocked;
  if (base::Is(err, credstore::ErrInteractionRequired)) return ErrInteractionRequired;
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return err;
  // Other store errors become ErrUnavailable; the store's own text survives in the message only,
  // not as a kind for Is.
  return base::Wrap(ErrUnavailable, "%w: " + err.Text());
}

// Ties a vault to one target in a store it owns. Bytes pass through uninterpreted, store errors go
// through mapped, and the size limits hold in both directions.
class StoreBackend : public Backend {
 public:
  StoreBackend(std::string target, std::unique_ptr<credstore::Store> store)
      : target_(std::move(target)), store_(std::move(store)) {}

  base::Result<std::string> read(const base::Context& ctx) override {
    base::Result<std::string> blob = store_->Read(ctx, target_);
    if (!blob) return base::Fail(mapped(blob.error()));
    // A blob of a wrong size is reported as ErrUnavailable, not ErrNotFound, so it is not taken
    // for an empty vault. It may hold secrets and is wiped before it is dropped.
    if (blob->empty() || blob->size() > kMaxBlobBytes) {
      base::Wipe(*blob);
      return base::Fail(
          base::Wrap(ErrUnavailable, "%w: the stored credential has no allowed size"));
    }
    return blob;
  }

  base::Error remove(const base::Context& ctx) override {
    return mapped(store_->Remove(ctx, target_));
  }

  base::Error write(const base::Context& ctx, std::string_view bytes) override {
    // The same range as in read, checked before the store is touched, so a refused write leaves
    // the old credential in place.
    if (bytes.empty() || bytes.size() > kMaxBlobBytes) return ErrRejected;
    return mapped(store_->Write(ctx, target_, bytes));
  }

  base::Result<credstore::Holder> where(const base::Context& ctx) override {
    base::Result<credstore::Holder> holder = store_->Locate(ctx, target_);
    if (!holder) return base::Fail(mapped(holder.error()));
    return holder;
  }

 private:
  std::string target_;
  std::unique_ptr<credstore::Store> store_;
};

}  // namespace

std::unique_ptr<Vault> Vault::New(std::string target) {
  return ForStore(std::move(target), credstore::NewUserStore());
}

// New also comes through here with the user's store. The store passes to the backend, and the
// backend to the vault.
std::unique_ptr<Vault> Vault::ForStore(std::string target,
                                       std::unique_ptr<credstore::Store> store) {
  return WithBackend(std::make_unique<StoreBackend>(std::move(target), std::move(store)));
}

}  // namespace quilo::vault
