#include "app/devicekey/devicekey.h"

#include <array>
#include <cstdio>
#include <memory>
#include <utility>

#include "base/crypto.h"
#include "base/secret.h"
#include "base/uuid.h"

namespace quilo::devicekey {

namespace {

constexpr std::string_view kKeyNamePrefix = "QuiloDeviceLogin-";
// Signed once when a key is made, to prove that the key signs and that the point is its own.
constexpr std::string_view kSelfTestMessage = "Quilo device login self-test";
static_assert(kSelfTestMessage.size() == 28);

struct ProviderChoice {
  std::string_view prefix;
  std::string_view provider;
};
// Hardware first.
constexpr std::array<ProviderChoice, 2> kProviders = {{
    {"tpm", keystore::kPlatformProvider},
    {"soft", keystore::kSoftwareProvider},
}};

base::Error storageFailure(std::string step, const base::Error& cause) {
  const uint32_t status = keystore::StatusOf(cause);
  // Matches the store's own kind and, below it, the storage's error.
  return base::Derive(base::Join({ErrStorageUnavailable, cause}),
                      std::make_shared<StorageFailure>(std::move(step), status));
}

// Removal of a half-made or unwanted key: it runs even when the caller's context has ended.
void discard(keystore::Key& key) { (void)key.Delete(base::Context::Background()); }

class KeyStorageStore final : public Store {
 public:
  explicit KeyStorageStore(std::shared_ptr<keystore::KeyStorage> storage)
      : storage_(std::move(storage)) {}

  base::Result<CreatedKey> Create(const base::Context& ctx, std::string_view account_id,
                                  std::string_view device_id) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!base::IsCanonicalUuid(account_id) || !base::IsCanonicalUuid(device_id)) {
      return base::Fail(ErrStorageUnavailable);
    }
    base::Result<base::Uuid> uuid = base::NewUuidV4();
    if (!uuid) return base::Fail(ErrStorageUnavailable);
    const std::string id = uuid->String();

    for (const ProviderChoice& choice : kProviders) {
      const std::string ref = std::string(choice.prefix) + ":" + id;
      base::Result<MadeKey> made =
          createKey(ctx, choice.provider, std::string(kKeyNamePrefix) + id);
      if (ctx.Done()) {
        if (made) removeKey(*made->key, ref);
        return base::Fail(ctx.Err());
      }
      if (!made) continue;
      if (selfTest(ctx, ref, made->point)) return CreatedKey{std::move(made->point), ref};
      removeKey(*made->key, ref);
      if (ctx.Done()) return base::Fail(ctx.Err());
    }
    return base::Fail(ErrStorageUnavailable);
  }

  base::Error Delete(const base::Context& ctx, std::string_view key_ref) override {
    if (ctx.Done()) return ctx.Err();
    base::Result<ParsedRef> ref = parseRef(key_ref);
    if (!ref) return ref.error();
    base::Result<std::unique_ptr<keystore::Key>> key = openKey(ctx, *ref);
    if (!key) return base::Is(key.error(), ErrKeyNotFound) ? base::Error() : key.error();
    if (base::Error err = (*key)->Delete(ctx)) {
      if (ctx.Done()) return ctx.Err();
      return storageFailure("delete", err);
    }
    return {};
  }

  base::Result<std::string> Sign(const base::Context& ctx, std::string_view key_ref,
                                 std::string_view message) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    base::Result<ParsedRef> ref = parseRef(key_ref);
    if (!ref) return base::Fail(ref.error());
    if (message.empty() || message.size() > kMaxMessageSize) {
      return base::Fail(ErrStorageUnavailable);
    }
    base::Result<std::unique_ptr<keystore::Key>> key = openKey(ctx, *ref);
    if (!key) return base::Fail(key.error());
    base::Result<std::string> raw = (*key)->SignHash(ctx, base::Sha256(message));
    if (!raw) return base::Fail(ctx.Done() ? ctx.Err() : ErrStorageUnavailable);
    base::Result<std::string> der = base::Fail(ErrStorageUnavailable);
    if (raw->size() == base::kEcdsaRawSignatureSize) der = base::EcdsaRawToDer(*raw);
    // The raw r || s is not kept past its conversion.
    base::Wipe(*raw);
    if (!der) return base::Fail(ErrStorageUnavailable);
    return der;
  }

 private:
  struct MadeKey {
    std::unique_ptr<keystore::Key> key;  // kept open, so that a failed self-test can remove it
    std::string point;
  };

  // Makes and stores a key and returns it with its checked public point; every failure is
  // ErrStorageUnavailable, and a key that was stored before the failure is removed again.
  base::Result<MadeKey> createKey(const base::Context& ctx, std::string_view provider_name,
                                  const std::string& key_name) {
    base::Result<std::unique_ptr<keystore::Provider>> provider =
        storage_->OpenProvider(ctx, provider_name);
    if (!provider) return base::Fail(ErrStorageUnavailable);
    base::Result<std::unique_ptr<keystore::Key>> key =
        (*provider)->CreatePersistedKey(ctx, key_name);
    if (!key) return base::Fail(ErrStorageUnavailable);
    if ((*key)->Finalize(ctx)) {
      discard(**key);
      return base::Fail(ErrStorageUnavailable);
    }
    base::Result<std::string> point = (*key)->ExportPublicPoint(ctx);
    if (!point || point->size() != base::kEcPointSize || base::ValidateEcPoint(*point)) {
      discard(**key);
      return base::Fail(ErrStorageUnavailable);
    }
    return MadeKey{std::move(*key), std::move(*point)};
  }

  // Removes a new key that is not handed out, under a fresh context: through the handle that
  // made it, so that removal does not depend on the key opening again, and by its reference
  // should that fail.
  void removeKey(keystore::Key& key, const std::string& ref) {
    if (key.Delete(base::Context::Background())) (void)Delete(base::Context::Background(), ref);
  }

  // The new key signs the self-test message, and the signature verifies against its point.
  bool selfTest(const base::Context& ctx, const std::string& ref, const std::string& point) {
    base::Result<std::string> signature = Sign(ctx, ref, kSelfTestMessage);
    if (!signature) return false;
    base::Result<base::EcPublicKey> pub = base::EcPublicKey::FromPoint(point);
    return pub && !pub->VerifyDer(kSelfTestMessage, *signature);
  }

  // The stored key of the reference. ErrKeyNotFound when it is not there, the context's error
  // when it ended, ErrStorageUnavailable when the provider does not open, the wrapped
  // "open key" failure otherwise.
  base::Result<std::unique_ptr<keystore::Key>> openKey(const base::Context& ctx,
                                                       const ParsedRef& ref) {
    base::Result<std::unique_ptr<keystore::Provider>> provider =
        storage_->OpenProvider(ctx, ref.provider);
    if (!provider) return base::Fail(ctx.Done() ? ctx.Err() : ErrStorageUnavailable);
    base::Result<std::unique_ptr<keystore::Key>> key = (*provider)->OpenKey(ctx, ref.key_name);
    if (key) return key;
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (keystore::StatusOf(key.error()) == keystore::kStatusBadKeyset) {
      return base::Fail(ErrKeyNotFound);
    }
    return base::Fail(storageFailure("open key", key.error()));
  }

  const std::shared_ptr<keystore::KeyStorage> storage_;
};

}  // namespace

std::string StorageFailure::Text() const {
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(status_));
  return ErrStorageUnavailable.Text() + ": " + step_ + " " + code;
}

base::Result<ParsedRef> parseRef(std::string_view key_ref) {
  const size_t colon = key_ref.find(':');
  if (colon == std::string_view::npos) return base::Fail(ErrStorageUnavailable);
  const std::string_view prefix = key_ref.substr(0, colon);
  const std::string_view id = key_ref.substr(colon + 1);
  // A second ":" makes a third part, which IsCanonicalUuid refuses with the rest.
  if (!base::IsCanonicalUuid(id) || id == "00000000-0000-0000-0000-000000000000") {
    return base::Fail(ErrStorageUnavailable);
  }
  for (const ProviderChoice& choice : kProviders) {
    if (prefix == choice.prefix) {
      return ParsedRef{std::string(choice.provider), std::string(kKeyNamePrefix) + std::string(id)};
    }
  }
  return base::Fail(ErrStorageUnavailable);
}

base::Result<KeyProvider> ProviderOf(std::string_view key_ref) {
  if (key_ref.empty()) return KeyProvider::kNone;
  base::Result<ParsedRef> ref = parseRef(key_ref);
  if (!ref) return base::Fail(ref.error());
  return ref->provider == keystore::kPlatformProvider ? KeyProvider::kTpm : KeyProvider::kSoftware;
}

bool UserTpmUsable() {
  base::Result<keystore::Options> options = keystore::DefaultOptions();
  return options && keystore::PlatformReachable(*options);
}

std::unique_ptr<Store> NewStore(std::shared_ptr<keystore::KeyStorage> storage) {
  return std::make_unique<KeyStorageStore>(std::move(storage));
}

std::unique_ptr<Store> NewStore(keystore::Options options) {
  return NewStore(
      std::shared_ptr<keystore::KeyStorage>(keystore::NewKeyStorage(std::move(options))));
}

base::Result<std::unique_ptr<Store>> NewUserStore() {
  base::Result<keystore::Options> options = keystore::DefaultOptions();
  if (!options)
    return base::Fail(base::Wrap(ErrStorageUnavailable, "%w: " + options.error().Text()));
  return NewStore(std::move(*options));
}

}  // namespace quilo::devicekey
