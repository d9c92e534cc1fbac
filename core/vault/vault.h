// The credential vault: the desktop app's account credentials, and the custody of a quick flow
// in progress, kept as one generic credential of the signed-in user. The vault checks a record
// with the same rules when it writes it and when it reads it back, and refuses anything stored
// that does not pass them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "core/account/custody.h"
#include "core/account/session.h"
#include "platform/credstore/credstore.h"

namespace quilo::vault {

// The errors of Load, Save and Delete (besides the context's own when it ends first).
inline const base::Error ErrNotFound = base::Error::New("desktop credential record not found");
inline const base::Error ErrUnavailable =
    base::Error::New("desktop credential storage unavailable");
inline const base::Error ErrLocked = base::Error::New("desktop credential storage locked");
inline const base::Error ErrInteractionRequired =
    base::Error::New("desktop credential storage requires interaction");
inline const base::Error ErrRejected = base::Error::New("desktop credential record rejected");

// The credential target the app keeps its record under.
inline constexpr std::string_view kTarget = "com.quilovpn.vpn.desktop/account-v1";
// The stored blob's size limit, end to end.
inline constexpr size_t kMaxBlobBytes = 2560;

// The account credentials. Quick is stored only in the envelope form, never inside the record.
struct Record {
  std::optional<account::QuickCustody> quick;
  std::optional<std::string> email;  // absent differs from empty
  std::string identity_state;
  std::vector<account::Identity> identities;
  int64_t version = 0;  // 1
  std::string account_id;
  std::string installation_id;
  base::Secret access_token;
  base::Secret refresh_token;
  base::Time access_expires_at;
  base::Time refresh_expires_at;
  std::string device_id;
  base::Secret device_token;
  std::string login_key_id;
  std::string login_key_ref;  // the device key reference

  static constexpr std::string_view kPrinted = "DesktopCredentials([redacted])";
  // The plain and the debug form are both the fixed text.
  std::string String() const { return std::string(kPrinted); }
  friend std::ostream& operator<<(std::ostream& os, const Record&) { return os << kPrinted; }
  friend std::ostream& operator<<(std::ostream& os, const Record* r) {
    return r ? os << kPrinted : os << "nullptr";
  }
};
// The record's JSON members (the custody is not one of them).
const json::Table<Record>& JsonFields(json::Tag<Record>);

// Where the blob rests. Each call is atomic on its own; the vault serializes them.
class Backend {
 public:
  virtual ~Backend() = default;
  // The stored blob (the caller wipes it). ErrNotFound when none; any other error for a failure.
  virtual base::Result<std::string> read(const base::Context& ctx) = 0;
  // Removes the blob. ErrNotFound when there was none.
  virtual base::Error remove(const base::Context& ctx) = 0;
  // Replaces the blob with bytes (1 to kMaxBlobBytes, else ErrRejected).
  virtual base::Error write(const base::Context& ctx, std::string_view bytes) = 0;
  // Which store holds the blob, for diagnostics; reads no secret. kUnknown where the backend
  // cannot tell.
  virtual base::Result<credstore::Holder> where(const base::Context& ctx) {
    (void)ctx;
    return credstore::Holder::kUnknown;
  }
};

class Vault {
 public:
  // The vault over the user's credential store (the Secret Service, or the per-user files where
  // none answers), keeping the blob under target.
  static std::unique_ptr<Vault> New(std::string target);
  // The same over a given credential store.
  static std::unique_ptr<Vault> ForStore(std::string target,
                                         std::unique_ptr<credstore::Store> store);
  // The vault over any backend.
  static std::unique_ptr<Vault> WithBackend(std::unique_ptr<Backend> backend);

  // The stored record, with Quick set when the blob is the envelope. ErrNotFound when nothing is
  // stored (the user is signed out); ErrRejected for a blob that fails the checks; the storage
  // errors otherwise. On error the record is empty.
  base::Result<Record> Load(const base::Context& ctx);
  // Checks the record and replaces the stored blob with it: the envelope when it carries a
  // custody, the record alone otherwise. ErrRejected, with nothing written, when it fails the
  // checks or its blob would exceed kMaxBlobBytes.
  base::Error Save(const base::Context& ctx, const Record& record);
  // Removes the stored blob; nothing stored counts as success.
  base::Error Delete(const base::Context& ctx);
  // Which store holds the record (the keyring, the fallback files, both while a locked keyring
  // keeps a file copy from moving in, or none), for diagnostics; nothing is read into memory
  // or changed. The storage errors as for Load.
  base::Result<credstore::Holder> Location(const base::Context& ctx);

 private:
  explicit Vault(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

  std::mutex mu_;  // serializes Load, Save, Delete and Location
  std::unique_ptr<Backend> backend_;
};

// Whether the record would still fit kMaxBlobBytes once its quick flows have grown to their
// largest form. False without a custody. Takes no lock: it reads only its argument.
bool CanReserveQuick(const Record& record);

}  // namespace quilo::vault
