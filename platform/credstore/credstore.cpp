#include "platform/credstore/credstore.h"

#include <mutex>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/scope_guard.h"
#include "base/secret.h"
#include "platform/credstore/backends.h"
#include "platform/paths/user.h"

namespace quilo::credstore {
namespace internal {
namespace {

constexpr int64_t kFileVersion = 1;

struct FileContent {
  int64_t version = 0;
  std::string target;
  base::Secret bytes;  // base64, standard alphabet, padded
};
const json::Table<FileContent>& JsonFields(json::Tag<FileContent>) {
  static const json::Table<FileContent> table{
      json::Field("version", &FileContent::version),
      json::Field("target", &FileContent::target),
      json::Field("bytes", &FileContent::bytes),
  };
  return table;
}

}  // namespace

base::Error CheckTarget(std::string_view target) {
  if (target.empty() || target.size() > kMaxTargetBytes) return ErrInvalid;
  for (char c : target) {
    if (c < 0x21 || c > 0x7E) return ErrInvalid;
  }
  return {};
}

base::Error CheckBytes(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxBytes) return ErrInvalid;
  return {};
}

size_t MaxFileBytes() {
  // The members' names and punctuation, a target whose every byte is escaped (\u00XX), and the
  // base64 of the largest blob.
  return 64 + 6 * kMaxTargetBytes + 4 * ((kMaxBytes + 2) / 3);
}

base::Result<std::string> EncodeFile(std::string_view target, std::string_view bytes) {
  FileContent content{kFileVersion, std::string(target), base::Secret(base::Base64Encode(bytes))};
  return json::Encode(content);
}

base::Result<std::string> DecodeFile(std::string_view target, std::string_view text) {
  auto content = json::DecodeStrict<FileContent>(text, MaxFileBytes(), {.error = ErrRefused});
  if (!content) return base::Fail(content.error());
  if (content->version != kFileVersion) {
    return base::Fail(base::Wrap(ErrRefused, "%w: format version not known"));
  }
  if (content->target != target) {
    return base::Fail(base::Wrap(ErrRefused, "%w: the file names another target"));
  }
  auto bytes = base::Base64Decode(content->bytes.Reveal());
  if (!bytes || CheckBytes(*bytes)) {
    if (bytes) base::Wipe(*bytes);
    return base::Fail(base::Wrap(ErrRefused, "%w: malformed content"));
  }
  return bytes;
}

}  // namespace internal

base::Result<std::string> FileNameOf(std::string_view target) {
  if (base::Error err = internal::CheckTarget(target)) return base::Fail(err);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (size_t i = 0; i < target.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 0xF];
    }
  }
  return name + ".credential";
}

base::Result<std::string> UserFileFolder() {
  auto data = paths::UserDataFolder();
  if (!data) return base::Fail(base::Wrap(ErrUnavailable, "%w: " + data.error().Text()));
  return *data + "/Quilo VPN/credentials";
}

namespace {

// A file store in the user's folder, or one that answers ErrUnavailable when the user has none.
class UnavailableStore : public Store {
 public:
  explicit UnavailableStore(base::Error err) : err_(std::move(err)) {}
  base::Result<std::string> Read(const base::Context&, std::string_view) override {
    return base::Fail(err_);
  }
  base::Error Write(const base::Context&, std::string_view, std::string_view) override {
    return err_;
  }
  base::Error Remove(const base::Context&, std::string_view) override { return err_; }

 private:
  base::Error err_;
};

std::unique_ptr<Store> userFileStore() {
  auto folder = UserFileFolder();
  if (!folder) return std::make_unique<UnavailableStore>(folder.error());
  return NewFileStore(*folder);
}

// The Secret Service while one answers, the user's files while none does; a file copy moves into
// the keyring once it answers. Calls run one at a time, so a move never interleaves with a write
// of this store.
class AutoStore : public Store {
 public:
  explicit AutoStore(std::unique_ptr<Store> files) : files_(std::move(files)) {}

  base::Result<std::string> Read(const base::Context& ctx, std::string_view target) override {
    std::lock_guard lock(call_mu_);
    auto service = connected(ctx);
    if (!service) return base::Fail(service.error());
    if (!*service) return files_->Read(ctx, target);
    // A trusted file copy was written while no service answered, so it is newer than anything
    // the keyring holds: it replaces the keyring's entry, and only then is the file removed.
    base::Result<std::string> copy = files_->Read(ctx, target);
    if (!copy) return checked(*service, (*service)->Read(ctx, target));
    base::ScopeGuard wipe([&] { base::Wipe(*copy); });
    if (base::Error err = checked(*service, (*service)->Write(ctx, target, *copy))) {
      return base::Fail(err);
    }
    if (base::Error err = dropFileCopy(ctx, target)) return base::Fail(err);
    wipe.Dismiss();
    return copy;
  }

  base::Error Write(const base::Context& ctx, std::string_view target,
                    std::string_view bytes) override {
    std::lock_guard lock(call_mu_);
    auto service = connected(ctx);
    if (!service) return service.error();
    if (!*service) return files_->Write(ctx, target, bytes);
    if (base::Error err = checked(*service, (*service)->Write(ctx, target, bytes))) return err;
    return dropFileCopy(ctx, target);
  }

  // Removes the entry from both backends: the file copy whatever the keyring answers, then the
  // keyring's (which a locked keyring keeps: ErrLocked).
  base::Error Remove(const base::Context& ctx, std::string_view target) override {
    std::lock_guard lock(call_mu_);
    auto service = connected(ctx);
    if (!service) return service.error();
    base::Error file = files_->Remove(ctx, target);
    if (!*service) return file;
    base::Error kept = checked(*service, (*service)->Remove(ctx, target));
    for (const base::Error& err : {kept, file}) {
      if (err && !base::Is(err, ErrNotFound)) return err;
    }
    return kept && file ? ErrNotFound : base::Error();
  }

  base::Result<Holder> Locate(const base::Context& ctx, std::string_view target) override {
    std::lock_guard lock(call_mu_);
    auto service = connected(ctx);
    if (!service) return base::Fail(service.error());
    base::Result<std::string> copy = files_->Read(ctx, target);
    const bool in_files = copy.has_value();
    if (copy) base::Wipe(*copy);
    if (!*service) {
      if (in_files || base::Is(copy.error(), ErrNotFound)) {
        return in_files ? Holder::kFiles : Holder::kNone;
      }
      return base::Fail(copy.error());
    }
    base::Result<Holder> kept = checked(*service, (*service)->Locate(ctx, target));
    if (!kept) return kept;
    if (!in_files) return *kept;
    return *kept == Holder::kSecretService ? Holder::kBoth : Holder::kFiles;
  }

 private:
  // The Secret Service when one answers now (connected on this call or an earlier one), null when
  // none does; the context's error when it ended.
  base::Result<std::shared_ptr<Store>> connected(const base::Context& ctx) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    std::lock_guard lock(service_mu_);
    if (!service_) {
      auto made = internal::ConnectSecretService(ctx);
      if (!made) {
        if (base::Error err = ctx.Err()) return base::Fail(err);
        return std::shared_ptr<Store>();
      }
      service_ = std::move(*made);
    }
    return service_;
  }

  // A service that failed as a whole (its bus or daemon gone) is asked again on the next call,
  // which may find the files the store to use.
  void forgetIfGone(const std::shared_ptr<Store>& service, const base::Error& err) {
    if (!err || !base::Is(err, ErrUnavailable)) return;
    std::lock_guard lock(service_mu_);
    if (service_ == service) service_.reset();
  }
  base::Error checked(const std::shared_ptr<Store>& service, base::Error err) {
    forgetIfGone(service, err);
    return err;
  }
  template <class T>
  base::Result<T> checked(const std::shared_ptr<Store>& service, base::Result<T> result) {
    if (!result) forgetIfGone(service, result.error());
    return result;
  }

  // Removes the file copy once the keyring holds the entry. A copy that cannot be removed but
  // could still be read would later be moved over the newer entry, so that is a failure; one that
  // cannot be read either (refused, no folder) is never moved and does not matter.
  base::Error dropFileCopy(const base::Context& ctx, std::string_view target) {
    base::Error err = files_->Remove(ctx, target);
    if (!err || base::Is(err, ErrNotFound)) return {};
    base::Result<std::string> still = files_->Read(ctx, target);
    if (!still) return {};
    base::Wipe(*still);
    return err;
  }

  const std::unique_ptr<Store> files_;
  std::mutex call_mu_;     // held for a whole call; taken before service_mu_
  std::mutex service_mu_;  // guards service_
  std::shared_ptr<Store> service_;
};

}  // namespace

std::unique_ptr<Store> NewUserStore(Backend backend) {
  switch (backend) {
    case Backend::kSecretService:
      return NewSecretServiceStore();
    case Backend::kFiles:
      return userFileStore();
    case Backend::kAuto:
      break;
  }
  return std::make_unique<AutoStore>(userFileStore());
}

namespace internal {

std::unique_ptr<Store> NewAutoStore(std::string file_folder) {
  return std::make_unique<AutoStore>(NewFileStore(std::move(file_folder)));
}

}  // namespace internal

}  // namespace quilo::credstore
