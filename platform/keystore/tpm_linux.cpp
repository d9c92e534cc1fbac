// The platform provider: P-256 signing keys made inside the TPM through tpm2-tss.
//
// A key is created as a child of the owner hierarchy's storage primary key (the standard ECC
// template, so the TPM derives the same primary from its seed every time and nothing has to stay
// loaded). The TPM hands back the key's public area and its private area encrypted under the
// primary; that pair, the wrapped blob, is all that is kept, in the key's file. To sign, the
// primary is derived again, the blob loaded, the digest signed and both objects flushed. The key
// is fixed to this TPM and its parent, so the private part cannot leave it. Deleting a key
// removes its file; without the blob the TPM cannot use the key again.
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/scope_guard.h"
#include "base/secret.h"
#include "platform/keystore/key_files.h"
#include "platform/keystore/keystore.h"

namespace quilo::keystore {

namespace {

constexpr std::string_view kFileSuffix = ".tpmkey";
constexpr std::string_view kBlobMagic = "QTK1";
constexpr size_t kMaxFileSize = 8192;
constexpr std::string_view kDefaultDevice = "/dev/tpmrm0";

base::Error tpmErr(std::string_view what, TSS2_RC rc) {
  const char* text = Tss2_RC_Decode(rc);
  return StatusErr(static_cast<uint32_t>(rc),
                   std::string(what) + ": " + (text != nullptr ? text : "tpm error"));
}

// The device node a "device" TCTI names, if it is one.
std::optional<std::string> devicePath(std::string_view tcti) {
  if (tcti == "device") return std::string(kDefaultDevice);
  if (!tcti.starts_with("device:")) return std::nullopt;
  std::string_view path = tcti.substr(7);
  return std::string(path.empty() ? kDefaultDevice : path);
}

// The process talks to the TPM in one session at a time. A TPM reached without the kernel's
// resource manager (a software TPM on a socket, a raw device) has room for only a few loaded
// objects, and sessions running side by side would each hold two.
std::mutex session_mu;

// One session with the TPM: the transport and the ESYS context over it.
class Connection {
 public:
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& tcti) {
    if (std::optional<std::string> device = devicePath(tcti);
        device && !internal::DeviceNodeUsable(*device)) {
      return base::Fail(StatusErr(kStatusDeviceNotReady, "no TPM device"));
    }
    auto conn = std::make_unique<Connection>();
    conn->lock_ = std::unique_lock(session_mu);
    if (TSS2_RC rc = Tss2_TctiLdr_Initialize(tcti.c_str(), &conn->tcti_);
        rc != TSS2_RC_SUCCESS || conn->tcti_ == nullptr) {
      conn->tcti_ = nullptr;
      return base::Fail(StatusErr(kStatusDeviceNotReady, "TPM not reachable"));
    }
    if (TSS2_RC rc = Esys_Initialize(&conn->esys_, conn->tcti_, nullptr);
        rc != TSS2_RC_SUCCESS || conn->esys_ == nullptr) {
      conn->esys_ = nullptr;
      return base::Fail(StatusErr(kStatusDeviceNotReady, "TPM not answering"));
    }
    return conn;
  }

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (esys_ != nullptr) Esys_Finalize(&esys_);
    if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
  }

  ESYS_CONTEXT* esys() const { return esys_; }

  // Flushes a transient object; a TPM without a resource manager in front of it (a software
  // TPM on a socket) would otherwise keep it until its few slots are full.
  void Flush(ESYS_TR handle) const {
    if (handle != ESYS_TR_NONE) Esys_FlushContext(esys_, handle);
  }

  // The storage primary key of the owner hierarchy.
  base::Result<ESYS_TR> CreatePrimary() const {
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC in{};
    in.publicArea.type = TPM2_ALG_ECC;
    in.publicArea.nameAlg = TPM2_ALG_SHA256;
    in.publicArea.objectAttributes = TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_RESTRICTED |
                                     TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM |
                                     TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                     TPMA_OBJECT_NODA;
    TPMS_ECC_PARMS& ecc = in.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    ESYS_TR handle = ESYS_TR_NONE;
    TPM2B_PUBLIC* out_public = nullptr;
    TPM2B_CREATION_DATA* creation_data = nullptr;
    TPM2B_DIGEST* creation_hash = nullptr;
    TPMT_TK_CREATION* ticket = nullptr;
    TSS2_RC rc = Esys_CreatePrimary(esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                    ESYS_TR_NONE, &sensitive, &in, &outside, &pcrs, &handle,
                                    &out_public, &creation_data, &creation_hash, &ticket);
    Esys_Free(out_public);
    Esys_Free(creation_data);
    Esys_Free(creation_hash);
    Esys_Free(ticket);
    if (rc != TSS2_RC_SUCCESS) return base::Fail(tpmErr("create primary key", rc));
    return handle;
  }

 private:
  std::unique_lock<std::mutex> lock_;  // released last, after the session has ended
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
};

// The key's public area must be what this provider makes: a P-256 ECDSA signing key fixed to
// the TPM.
bool isOurKey(const TPMT_PUBLIC& pub) {
  const TPMA_OBJECT need = TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_FIXEDTPM |
                           TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN;
  return pub.type == TPM2_ALG_ECC && (pub.objectAttributes & need) == need &&
         pub.parameters.eccDetail.curveID == TPM2_ECC_NIST_P256 && pub.unique.ecc.x.size <= 32 &&
         pub.unique.ecc.y.size <= 32;
}

// A TPM number, left-padded to 32 bytes.
bool appendPadded(std::string& out, const TPM2B_ECC_PARAMETER& p) {
  if (p.size > 32) return false;
  out.append(32 - p.size, '\0');
  out.append(reinterpret_cast<const char*>(p.buffer), p.size);
  return true;
}

struct Blob {
  TPM2B_PUBLIC pub{};
  TPM2B_PRIVATE priv{};
};

base::Result<std::string> encodeBlob(const Blob& blob) {
  std::string out(kBlobMagic);
  uint8_t buffer[sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE)];
  size_t offset = 0;
  if (Tss2_MU_TPM2B_PUBLIC_Marshal(&blob.pub, buffer, sizeof buffer, &offset) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Marshal(&blob.priv, buffer, sizeof buffer, &offset) !=
          TSS2_RC_SUCCESS) {
    return base::Fail(StatusErr(kStatusFail, "encode key blob"));
  }
  out.append(reinterpret_cast<const char*>(buffer), offset);
  return out;
}

base::Result<Blob> decodeBlob(std::string_view bytes) {
  if (!bytes.starts_with(kBlobMagic)) {
    return base::Fail(StatusErr(kStatusBadData, "key file is no TPM key"));
  }
  bytes.remove_prefix(kBlobMagic.size());
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  Blob blob;
  size_t offset = 0;
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(data, bytes.size(), &offset, &blob.pub) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Unmarshal(data, bytes.size(), &offset, &blob.priv) != TSS2_RC_SUCCESS ||
      offset != bytes.size() || !isOurKey(blob.pub.publicArea)) {
    return base::Fail(StatusErr(kStatusBadData, "key file does not read as a TPM key"));
  }
  return blob;
}

class TpmKey final : public Key {
 public:
  TpmKey(std::string tcti, base::UniqueFd folder, std::string file, std::optional<Blob> blob)
      : tcti_(std::move(tcti)),
        folder_(std::move(folder)),
        file_(std::move(file)),
        blob_(std::move(blob)) {}

  base::Error Finalize(const base::Context& ctx) override {
    if (ctx.Done()) return ctx.Err();
    if (blob_) return StatusErr(kStatusBadKeyState, "finalize: key is final");
    base::Result<std::unique_ptr<Connection>> conn = Connection::Open(tcti_);
    if (!conn) return conn.error();
    base::Result<ESYS_TR> primary = (*conn)->CreatePrimary();
    if (!primary) return primary.error();
    base::ScopeGuard flush([&] { (*conn)->Flush(*primary); });

    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC in{};
    in.publicArea.type = TPM2_ALG_ECC;
    in.publicArea.nameAlg = TPM2_ALG_SHA256;
    in.publicArea.objectAttributes = TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT |
                                     TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                     TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_NODA;
    TPMS_ECC_PARMS& ecc = in.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
    ecc.scheme.scheme = TPM2_ALG_ECDSA;
    ecc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    TPM2B_PRIVATE* out_private = nullptr;
    TPM2B_PUBLIC* out_public = nullptr;
    TPM2B_CREATION_DATA* creation_data = nullptr;
    TPM2B_DIGEST* creation_hash = nullptr;
    TPMT_TK_CREATION* ticket = nullptr;
    TSS2_RC rc = Esys_Create((*conn)->esys(), *primary, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                             ESYS_TR_NONE, &sensitive, &in, &outside, &pcrs, &out_private,
                             &out_public, &creation_data, &creation_hash, &ticket);
    Blob blob;
    if (rc == TSS2_RC_SUCCESS) {
      blob.pub = *out_public;
      blob.priv = *out_private;
    }
    Esys_Free(out_private);
    Esys_Free(out_public);
    Esys_Free(creation_data);
    Esys_Free(creation_hash);
    Esys_Free(ticket);
    if (rc != TSS2_RC_SUCCESS) return tpmErr("create key", rc);
    if (!isOurKey(blob.pub.publicArea)) {
      return StatusErr(kStatusFail, "the TPM made a key of another kind");
    }
    base::Result<std::string> bytes = encodeBlob(blob);
    if (!bytes) return bytes.error();
    if (base::Error err = internal::CheckKeyFileAbsent(folder_, file_)) return err;
    if (base::Error err = internal::WriteKeyFile(folder_, file_, *bytes)) return err;
    blob_ = blob;
    return {};
  }

  base::Result<std::string> ExportPublicPoint(const base::Context& ctx) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!blob_) return base::Fail(StatusErr(kStatusBadKeyState, "export: key not final"));
    std::string point(1, '\x04');
    if (!appendPadded(point, blob_->pub.publicArea.unique.ecc.x) ||
        !appendPadded(point, blob_->pub.publicArea.unique.ecc.y)) {
      return base::Fail(StatusErr(kStatusBadData, "export: point of bad size"));
    }
    return point;
  }

  base::Result<std::string> SignHash(const base::Context& ctx, std::string_view digest) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!blob_) return base::Fail(StatusErr(kStatusBadKeyState, "sign: key not final"));
    if (digest.size() != base::kSha256Size) {
      return base::Fail(StatusErr(kStatusInvalidParameter, "sign: digest of bad size"));
    }
    base::Result<std::unique_ptr<Connection>> conn = Connection::Open(tcti_);
    if (!conn) return base::Fail(conn.error());
    base::Result<ESYS_TR> primary = (*conn)->CreatePrimary();
    if (!primary) return base::Fail(primary.error());
    base::ScopeGuard flush_primary([&] { (*conn)->Flush(*primary); });
    if (ctx.Done()) return base::Fail(ctx.Err());

    ESYS_TR key = ESYS_TR_NONE;
    if (TSS2_RC rc = Esys_Load((*conn)->esys(), *primary, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                               ESYS_TR_NONE, &blob_->priv, &blob_->pub, &key);
        rc != TSS2_RC_SUCCESS) {
      return base::Fail(tpmErr("load key", rc));
    }
    base::ScopeGuard flush_key([&] { (*conn)->Flush(key); });

    TPM2B_DIGEST in{};
    in.size = static_cast<UINT16>(digest.size());
    std::memcpy(in.buffer, digest.data(), digest.size());
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    // A signing key that is not restricted signs outside digests with the null ticket.
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* signature = nullptr;
    TSS2_RC rc = Esys_Sign((*conn)->esys(), key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &in,
                           &scheme, &validation, &signature);
    base::ScopeGuard free_signature([&] {
      if (signature != nullptr) base::Wipe(signature, sizeof *signature);
      Esys_Free(signature);
    });
    if (rc != TSS2_RC_SUCCESS) return base::Fail(tpmErr("sign", rc));
    std::string raw;
    if (signature->sigAlg != TPM2_ALG_ECDSA ||
        !appendPadded(raw, signature->signature.ecdsa.signatureR) ||
        !appendPadded(raw, signature->signature.ecdsa.signatureS)) {
      base::Wipe(raw);
      return base::Fail(StatusErr(kStatusFail, "sign: signature of another form"));
    }
    return raw;
  }

  base::Error Delete(const base::Context& ctx) override {
    if (ctx.Done()) return ctx.Err();
    // A key never finalized stored nothing; the name may since belong to another key.
    if (!blob_) return {};
    if (base::Error err = internal::RemoveKeyFile(folder_, file_)) return err;
    blob_.reset();
    return {};
  }

 private:
  const std::string tcti_;
  base::UniqueFd folder_;
  const std::string file_;
  std::optional<Blob> blob_;
};

class TpmProvider final : public Provider {
 public:
  TpmProvider(std::string folder, std::string tcti)
      : folder_(std::move(folder)), tcti_(std::move(tcti)) {}

  base::Result<std::unique_ptr<Key>> CreatePersistedKey(const base::Context& ctx,
                                                        std::string_view name) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (base::Error err = CheckKeyName(name)) return base::Fail(err);
    // A machine without the TPM device cannot make keys here; say so before touching files.
    if (std::optional<std::string> device = devicePath(tcti_);
        device && !internal::DeviceNodeUsable(*device)) {
      return base::Fail(StatusErr(kStatusDeviceNotReady, "no TPM device"));
    }
    base::Result<base::UniqueFd> folder = internal::OpenKeyFolder(folder_, true);
    if (!folder) return base::Fail(folder.error());
    std::string file = std::string(name) + std::string(kFileSuffix);
    if (base::Error err = internal::CheckKeyFileAbsent(*folder, file)) return base::Fail(err);
    return std::make_unique<TpmKey>(tcti_, std::move(*folder), std::move(file), std::nullopt);
  }

  base::Result<std::unique_ptr<Key>> OpenKey(const base::Context& ctx,
                                             std::string_view name) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (base::Error err = CheckKeyName(name)) return base::Fail(err);
    base::Result<base::UniqueFd> folder = internal::OpenKeyFolder(folder_, false);
    if (!folder) return base::Fail(folder.error());
    std::string file = std::string(name) + std::string(kFileSuffix);
    base::Result<std::string> bytes = internal::ReadKeyFile(*folder, file, kMaxFileSize);
    if (!bytes) return base::Fail(bytes.error());
    base::Result<Blob> blob = decodeBlob(*bytes);
    if (!blob) return base::Fail(blob.error());
    return std::make_unique<TpmKey>(tcti_, std::move(*folder), std::move(file), *blob);
  }

 private:
  const std::string folder_;
  const std::string tcti_;
};

}  // namespace

bool PlatformReachable(const Options& options) {
  std::optional<std::string> device = devicePath(options.tcti);
  return !device || internal::DeviceNodeUsable(*device);
}

base::Result<std::unique_ptr<Provider>> OpenPlatformProvider(std::string folder, std::string tcti) {
  if (base::Error err = base::CheckPathSyntax(folder)) {
    return base::Fail(StatusErr(kStatusInvalidParameter, "key folder", err));
  }
  if (tcti.empty()) return base::Fail(StatusErr(kStatusInvalidParameter, "empty TCTI"));
  return std::make_unique<TpmProvider>(std::move(folder), std::move(tcti));
}

}  // namespace quilo::keystore
