// The device login key: a non-exportable ECDSA P-256 key pair of this device, with which the app
// proves to the account that it is the same device (device sign-in and step-up). Its public point
// is registered with the account; the key itself stays in the user's key storage, in the TPM
// when that works and in the software provider otherwise. The session keeps the key reference
// ("tpm:<uuid>" or "soft:<uuid>") in its credential record.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "platform/keystore/keystore.h"

namespace quilo::devicekey {

inline const base::Error ErrKeyNotFound = base::Error::New("device login key not found");
inline const base::Error ErrStorageUnavailable =
    base::Error::New("device login key storage unavailable");

// A failure of the key storage while opening or deleting a key, printed as
// "device login key storage unavailable: open key 0x80090030" (or "...: delete 0x..."). The
// error matches ErrStorageUnavailable and, below it, the storage's own error.
class StorageFailure : public base::ErrorDetail {
 public:
  StorageFailure(std::string step, uint32_t status) : step_(std::move(step)), status_(status) {}
  const std::string& step() const { return step_; }  // "open key" or "delete"
  uint32_t status() const { return status_; }
  std::string Text() const override;

 private:
  std::string step_;
  uint32_t status_;
};

// Messages that Sign accepts: 1 to 4096 bytes.
inline constexpr size_t kMaxMessageSize = 4096;

struct CreatedKey {
  std::string public_key;  // the uncompressed point, 65 bytes: 0x04 || X || Y
  std::string key_ref;     // "tpm:<uuid>" or "soft:<uuid>"
};

class Store {
 public:
  virtual ~Store() = default;

  // Creates a new key, in the TPM first and in the software provider when the TPM cannot make
  // one that works, and returns its public point and reference. account_id and device_id must be
  // canonical UUIDs (they are checked only). ErrStorageUnavailable when no provider made a
  // working key (nothing is left behind in either); the context's error when it ended.
  virtual base::Result<CreatedKey> Create(const base::Context& ctx, std::string_view account_id,
                                          std::string_view device_id) = 0;
  // Removes the key; a key that does not exist counts as removed. ErrStorageUnavailable for a
  // malformed reference or a provider that cannot be opened; the wrapped "open key" or "delete"
  // failure when the storage refuses; the context's error when it ended.
  virtual base::Error Delete(const base::Context& ctx, std::string_view key_ref) = 0;
  // The DER-encoded ECDSA signature (SEQUENCE of r and s) of SHA-256(message), message 1 to 4096
  // bytes. ErrKeyNotFound when the key is gone; the wrapped "open key" failure when it cannot be
  // opened; ErrStorageUnavailable for any other failure; the context's error when it ended.
  virtual base::Result<std::string> Sign(const base::Context& ctx, std::string_view key_ref,
                                         std::string_view message) = 0;
};

// A store over the given key storage (tests pass a faulty one).
std::unique_ptr<Store> NewStore(std::shared_ptr<keystore::KeyStorage> storage);
// A store over the providers' given folders and TPM transport.
std::unique_ptr<Store> NewStore(keystore::Options options);
// The user's store: the key storage in the user's own folders and the machine's TPM.
base::Result<std::unique_ptr<Store>> NewUserStore();

// Which provider holds a key, for diagnostics.
enum class KeyProvider {
  kNone,      // no key
  kTpm,       // the TPM: the private key cannot leave it
  kSoftware,  // a software key file in the user's folder, which the user's account can copy
};
inline constexpr json::EnumText<KeyProvider> kKeyProviderTexts[] = {
    {KeyProvider::kNone, "none"},
    {KeyProvider::kTpm, "tpm"},
    {KeyProvider::kSoftware, "software"},
};
inline std::span<const json::EnumText<KeyProvider>> JsonEnum(json::Tag<KeyProvider>) {
  return kKeyProviderTexts;
}

// The provider a key reference names; kNone for an empty reference, ErrStorageUnavailable for a
// malformed one.
base::Result<KeyProvider> ProviderOf(std::string_view key_ref);

// Whether a key made now for this user would go into the TPM: the machine has one and this user
// may use its device (an ordinary user needs the install's udev rule for that). False means a
// new key is a software key file.
bool UserTpmUsable();

// A reference taken apart: the provider's name and the key's name inside it.
struct ParsedRef {
  std::string provider;
  std::string key_name;  // "QuiloDeviceLogin-" + UUID
};
// "tpm:<uuid>" or "soft:<uuid>" with a canonical, non-nil UUID; ErrStorageUnavailable otherwise.
base::Result<ParsedRef> parseRef(std::string_view key_ref);

}  // namespace quilo::devicekey
