// The software provider: a P-256 key made by OpenSSL, kept as an unencrypted PKCS#8 PEM file
// that only the user can read.
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/openssl_errors.h"
#include "base/secret.h"
#include "platform/keystore/key_files.h"
#include "platform/keystore/keystore.h"

namespace quilo::keystore {

namespace {

constexpr std::string_view kFileSuffix = ".p8";
// A PEM PKCS#8 P-256 key is about 240 bytes; anything much larger is not ours.
constexpr size_t kMaxFileSize = 4096;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// The ECDSA signature of a ready digest as raw r || s. The base kit signs messages; a provider
// is handed the digest.
base::Result<std::string> signDigest(const base::EcPrivateKey& key, std::string_view digest) {
  base::OpenSslErrorScope errors;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.native(), nullptr));
  size_t size = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &size,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
    return base::Fail(StatusErr(kStatusFail, "sign"));
  }
  std::string der(size, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
    return base::Fail(StatusErr(kStatusFail, "sign"));
  }
  der.resize(size);
  base::Result<std::string> raw = base::EcdsaDerToRaw(der);
  if (!raw) return base::Fail(StatusErr(kStatusFail, "sign", raw.error()));
  return raw;
}

class SoftwareKey final : public Key {
 public:
  // A key still to be made (pending) or one read from its file.
  SoftwareKey(base::UniqueFd folder, std::string file, std::optional<base::EcPrivateKey> key)
      : folder_(std::move(folder)), file_(std::move(file)), key_(std::move(key)) {}

  base::Error Finalize(const base::Context& ctx) override {
    if (ctx.Done()) return ctx.Err();
    if (key_) return StatusErr(kStatusBadKeyState, "finalize: key is final");
    base::Result<base::EcPrivateKey> key = base::EcPrivateKey::Generate();
    if (!key) return StatusErr(kStatusFail, "generate key", key.error());
    base::Result<base::Secret> pem = key->ToPkcs8Pem();
    if (!pem) return StatusErr(kStatusFail, "encode key", pem.error());
    if (base::Error err = internal::CheckKeyFileAbsent(folder_, file_)) return err;
    if (base::Error err = internal::WriteKeyFile(folder_, file_, pem->Reveal())) return err;
    key_ = std::move(*key);
    return {};
  }

  base::Result<std::string> ExportPublicPoint(const base::Context& ctx) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!key_) return base::Fail(StatusErr(kStatusBadKeyState, "export: key not final"));
    return key_->PublicKey().Point();
  }

  base::Result<std::string> SignHash(const base::Context& ctx, std::string_view digest) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!key_) return base::Fail(StatusErr(kStatusBadKeyState, "sign: key not final"));
    if (digest.size() != base::kSha256Size) {
      return base::Fail(StatusErr(kStatusInvalidParameter, "sign: digest of bad size"));
    }
    return signDigest(*key_, digest);
  }

  base::Error Delete(const base::Context& ctx) override {
    if (ctx.Done()) return ctx.Err();
    // A key never finalized stored nothing; the name may since belong to another key.
    if (!key_) return {};
    if (base::Error err = internal::RemoveKeyFile(folder_, file_)) return err;
    key_.reset();
    return {};
  }

 private:
  base::UniqueFd folder_;
  const std::string file_;
  std::optional<base::EcPrivateKey> key_;
};

class SoftwareProvider final : public Provider {
 public:
  explicit SoftwareProvider(std::string folder) : folder_(std::move(folder)) {}

  base::Result<std::unique_ptr<Key>> CreatePersistedKey(const base::Context& ctx,
                                                        std::string_view name) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (base::Error err = CheckKeyName(name)) return base::Fail(err);
    base::Result<base::UniqueFd> folder = internal::OpenKeyFolder(folder_, true);
    if (!folder) return base::Fail(folder.error());
    std::string file = std::string(name) + std::string(kFileSuffix);
    if (base::Error err = internal::CheckKeyFileAbsent(*folder, file)) return base::Fail(err);
    return std::make_unique<SoftwareKey>(std::move(*folder), std::move(file), std::nullopt);
  }

  base::Result<std::unique_ptr<Key>> OpenKey(const base::Context& ctx,
                                             std::string_view name) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (base::Error err = CheckKeyName(name)) return base::Fail(err);
    base::Result<base::UniqueFd> folder = internal::OpenKeyFolder(folder_, false);
    if (!folder) return base::Fail(folder.error());
    std::string file = std::string(name) + std::string(kFileSuffix);
    base::Result<std::string> pem = internal::ReadKeyFile(*folder, file, kMaxFileSize);
    if (!pem) return base::Fail(pem.error());
    base::Result<base::EcPrivateKey> key = base::EcPrivateKey::FromPkcs8Pem(*pem);
    base::Wipe(*pem);
    if (!key) return base::Fail(StatusErr(kStatusBadData, "key file", key.error()));
    return std::make_unique<SoftwareKey>(std::move(*folder), std::move(file), std::move(*key));
  }

 private:
  const std::string folder_;
};

}  // namespace

base::Result<std::unique_ptr<Provider>> OpenSoftwareProvider(std::string folder) {
  if (base::Error err = base::CheckPathSyntax(folder)) {
    return base::Fail(StatusErr(kStatusInvalidParameter, "key folder", err));
  }
  return std::make_unique<SoftwareProvider>(std::move(folder));
}

}  // namespace quilo::keystore
