// The signed-in user's store of generic credentials: small byte strings kept under a target name
// (one per target), readable only by that user.
//
// Two backends answer the same interface. The user's Secret Service (the desktop keyring that is
// locked and unlocked with the session) is used when the session bus answers with one; per-user
// files (a 0700 folder of 0600 files, no links followed, owner checked) are used otherwise. The
// Secret Service backend never shows a prompt: what would need one fails instead.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace quilo::credstore {

// Nothing is stored under the target.
inline const base::Error ErrNotFound = base::Error::New("credential not found");
// The keyring (or the item) is locked; the user unlocks it with the session.
inline const base::Error ErrLocked = base::Error::New("credential storage locked");
// The operation would need the user's answer to a prompt (no default keyring yet, an unlock).
inline const base::Error ErrInteractionRequired =
    base::Error::New("credential storage requires interaction");
// No session bus, no Secret Service on it, or a failure of the store itself.
inline const base::Error ErrUnavailable = base::Error::New("credential storage unavailable");
// A stored entry that cannot be trusted or is not in the store's format: a link, another user's
// file, a file or folder others may read or write, not a regular file, or malformed content.
// Such an entry is never read and never written over; Remove takes it away.
inline const base::Error ErrRefused = base::Error::New("stored credential refused");
// The target is not 1 to kMaxTargetBytes of printable ASCII other than space (0x21..0x7E), or
// the bytes are empty or longer than kMaxBytes.
inline const base::Error ErrInvalid = base::Error::New("credential not storable");

inline constexpr size_t kMaxTargetBytes = 200;
inline constexpr size_t kMaxBytes = 64 * 1024;

// Where the entry under a target rests, for diagnostics.
enum class Holder {
  kNone,           // nothing stored
  kSecretService,  // the user's keyring
  kFiles,          // the per-user files
  kBoth,           // the keyring, and a file copy not yet moved into it (the keyring is locked)
  kUnknown,        // the store cannot tell
};
inline constexpr json::EnumText<Holder> kHolderTexts[] = {
    {Holder::kNone, "none"},       {Holder::kSecretService, "secret_service"},
    {Holder::kFiles, "files"},     {Holder::kBoth, "secret_service_and_files"},
    {Holder::kUnknown, "unknown"},
};
inline std::span<const json::EnumText<Holder>> JsonEnum(json::Tag<Holder>) { return kHolderTexts; }

class Store {
 public:
  virtual ~Store() = default;

  // The bytes stored under target (a copy the caller wipes after use). ErrNotFound when nothing
  // is stored; ErrLocked, ErrInteractionRequired, ErrUnavailable, ErrRefused or ErrInvalid when
  // it cannot be read; the context's error when it ends first.
  virtual base::Result<std::string> Read(const base::Context& ctx, std::string_view target) = 0;
  // Replaces what is stored under target with bytes, atomically: a reader sees the old bytes or
  // the new ones. Errors as for Read (ErrNotFound aside); nothing is changed on failure.
  virtual base::Error Write(const base::Context& ctx, std::string_view target,
                            std::string_view bytes) = 0;
  // Removes what is stored under target. ErrNotFound when nothing was; other errors as for Read.
  virtual base::Error Remove(const base::Context& ctx, std::string_view target) = 0;
  // Which backend holds the entry under target; nothing is changed or unlocked. Errors as for
  // Read. A store that cannot tell answers kUnknown.
  virtual base::Result<Holder> Locate(const base::Context& ctx, std::string_view target) {
    (void)ctx;
    (void)target;
    return Holder::kUnknown;
  }
};

enum class Backend {
  kAuto,           // the Secret Service when the session bus answers with one, files otherwise
  kSecretService,  // only the Secret Service (ErrUnavailable when none answers)
  kFiles,          // only the per-user files
};

// The user's store. kAuto asks the Secret Service on every call until it answers (a session bus
// that comes up later is used from then on) and keeps the files while none answers. Once it
// answers, the keyring holds the entry: a trusted file copy (one written while no service
// answered) is moved into the keyring by the next Read and then removed, and a Write removes the
// older file copy; while the keyring is locked the copy stays where it is and calls fail with
// ErrLocked. Its Remove takes the entry from both backends, so erasing leaves nothing behind.
std::unique_ptr<Store> NewUserStore(Backend backend = Backend::kAuto);

// The Secret Service on the session bus of this process.
std::unique_ptr<Store> NewSecretServiceStore();
// Files in folder (an absolute clean path, created 0700 on first write; its parents too when
// missing). One 0600 file per target, named from the target.
std::unique_ptr<Store> NewFileStore(std::string folder);

// The per-user files' folder: "<user data folder>/Quilo VPN/credentials".
base::Result<std::string> UserFileFolder();

// The file name a target is kept under: letters, digits, '-', '_' and '.' as they are (a leading
// '.' aside), every other byte as "%XX", then ".credential". ErrInvalid for a target the store
// does not take.
base::Result<std::string> FileNameOf(std::string_view target);

}  // namespace quilo::credstore
