// Key storage: persisted P-256 signing keys held by a named provider for the user who runs the
// process.
//
// Two providers stand behind their names. The platform provider makes the key inside the TPM
// (tpm2-tss); the private part never leaves the TPM, and only the key's wrapped blob (its public
// and TPM-encrypted private areas) is kept, in a 0600 file of a 0700 per-user folder. The software
// provider keeps an OpenSSL P-256 key as a PKCS#8 file, 0600 in a 0700 per-user folder. Both open
// their files without following links and check owner and mode before they trust them.
//
// Calling order: OpenProvider; then CreatePersistedKey + Finalize for a new key, or OpenKey for a
// stored one; then ExportPublicPoint, SignHash or Delete on the key. Every failure matches
// ErrKeyStorage (a missing key ErrKeyNotFound as well) and carries a StatusError with the
// provider's 32-bit status code (StatusOf). Providers and keys keep no shared state: each object
// is for one thread at a time, and separate objects may be used in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quilo::keystore {

// The providers' names.
inline constexpr std::string_view kPlatformProvider = "Microsoft Platform Crypto Provider";
inline constexpr std::string_view kSoftwareProvider = "Microsoft Software Key Storage Provider";

// Status codes of the storage's own failures. A failure reported by the TPM or its transport
// carries the TPM stack's response code instead.
inline constexpr uint32_t kStatusBadData = 0x80090005;      // a stored key does not read
inline constexpr uint32_t kStatusBadKeyState = 0x8009000B;  // operation not valid for the key now
inline constexpr uint32_t kStatusExists = 0x8009000F;       // a key of that name exists
inline constexpr uint32_t kStatusPermissions = 0x80090010;  // file or folder not trusted
inline constexpr uint32_t kStatusBadKeyset = 0x80090016;    // no key of that name
inline constexpr uint32_t kStatusFail = 0x80090020;         // anything else
inline constexpr uint32_t kStatusInvalidParameter = 0x80090027;  // bad name, digest or option
inline constexpr uint32_t kStatusNotSupported = 0x80090029;      // unknown provider
inline constexpr uint32_t kStatusDeviceNotReady = 0x80090030;    // no TPM answers

inline const base::Error ErrKeyStorage = base::Error::New("key storage failed");
// Also matches ErrKeyStorage; its status is kStatusBadKeyset.
inline const base::Error ErrKeyNotFound = base::Derive(ErrKeyStorage, "key not found");

// The status of a failure, printed with it: "key storage: <what>: <cause> (status 0x...)".
class StatusError : public base::ErrorDetail {
 public:
  StatusError(uint32_t status, std::string what) : status_(status), what_(std::move(what)) {}
  uint32_t status() const { return status_; }
  std::string Text() const override;

 private:
  uint32_t status_;
  std::string what_;
};

// A failure with that status; what says what failed, cause (optional) why. Matches
// ErrKeyNotFound for kStatusBadKeyset, ErrKeyStorage always.
base::Error StatusErr(uint32_t status, std::string_view what, const base::Error& cause = {});
// The status carried by err: 0 for success, kStatusFail for an error without one (a context's).
uint32_t StatusOf(const base::Error& err);

// Key names are 1 to 128 characters of letters, digits, "-" and "_", so a name is always one
// plain file name inside the provider's folder. Others: kStatusInvalidParameter.
base::Error CheckKeyName(std::string_view name);

// A key open in its provider.
class Key {
 public:
  virtual ~Key() = default;

  // Makes the key created by CreatePersistedKey and persists it; once, before anything else.
  // Fails with kStatusBadKeyState for a key that is already final (every key from OpenKey).
  // Nothing is left stored when it fails.
  virtual base::Error Finalize(const base::Context& ctx) = 0;
  // The public point of a final key: 65 bytes, 0x04 || X || Y.
  virtual base::Result<std::string> ExportPublicPoint(const base::Context& ctx) = 0;
  // The ECDSA signature of a 32-byte SHA-256 digest as raw r || s (64 bytes, each big-endian).
  virtual base::Result<std::string> SignHash(const base::Context& ctx, std::string_view digest) = 0;
  // Removes the stored key (a key never finalized, or already gone, counts as removed). After
  // success the object may only be destroyed.
  virtual base::Error Delete(const base::Context& ctx) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // A new key of that name, not stored until Finalize. kStatusExists when one is stored under
  // that name, kStatusDeviceNotReady when the provider cannot make keys on this machine.
  virtual base::Result<std::unique_ptr<Key>> CreatePersistedKey(const base::Context& ctx,
                                                                std::string_view name) = 0;
  // The stored key of that name. ErrKeyNotFound (kStatusBadKeyset) when there is none;
  // kStatusPermissions for a file or folder that is a link or has another owner or a wider mode;
  // kStatusBadData for one that does not read as a key of this provider.
  virtual base::Result<std::unique_ptr<Key>> OpenKey(const base::Context& ctx,
                                                     std::string_view name) = 0;
};

// Opens providers by name.
class KeyStorage {
 public:
  virtual ~KeyStorage() = default;
  // The provider of that name (kPlatformProvider or kSoftwareProvider); kStatusNotSupported for
  // another name.
  virtual base::Result<std::unique_ptr<Provider>> OpenProvider(const base::Context& ctx,
                                                               std::string_view name) = 0;
};

struct Options {
  // Where each provider keeps its key files: absolute, clean folders, made 0700 when missing.
  std::string platform_folder;
  std::string software_folder;
  // How the TPM is reached: a TCTI configuration of tpm2-tss ("device:/dev/tpmrm0", or
  // "swtpm:path=<socket>" for a software TPM). With a device that does not exist the platform
  // provider reports itself absent without trying it.
  std::string tcti = "device:/dev/tpmrm0";
};

// The user's own folders: "<config folder>/Quilo VPN/Keys/Platform" and ".../Keys/Software",
// with the default TCTI.
base::Result<Options> DefaultOptions();

// Whether the platform provider can reach its TPM for this process now. With a "device" TCTI
// the device node must exist and this user may read and write it: Debian gives /dev/tpmrm0 to
// the group "tss" alone, and the install adds the seat's user (udev/70-quilo-tpm.rules beside
// this header). Other transports count as reachable. Where it is not, every new key is made by
// the software provider.
bool PlatformReachable(const Options& options);

// Storage over the two providers.
std::unique_ptr<KeyStorage> NewKeyStorage(Options options);

// The providers on their own.
base::Result<std::unique_ptr<Provider>> OpenSoftwareProvider(std::string folder);
base::Result<std::unique_ptr<Provider>> OpenPlatformProvider(std::string folder, std::string tcti);

}  // namespace quilo::keystore
