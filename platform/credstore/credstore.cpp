#include "platform/credstore/credstore.h"

#include <functional>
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

// The Secret Service when one answers at the first use, the user's files otherwise.
class AutoStore : public Store {
 public:
  explicit AutoStore(std::function<std::unique_ptr<Store>()> files) : make_files_(std::move(files)) {}

  base::Result<std::string> Read(const base::Context& ctx, std::string_view target) override {
    auto store = chosen(ctx);
    if (!store) return base::Fail(store.error());
    return (*store)->Read(ctx, target);
  }

  base::Error Write(const base::Context& ctx, std::string_view target,
                    std::string_view bytes) override {
    auto store = chosen(ctx);
    if (!store) return store.error();
    return (*store)->Write(ctx, target, bytes);
  }

  // Removes the copy of the chosen backend and, when that is the Secret Service, a copy left in
  // the files from a time when none answered.
  base::Error Remove(const base::Context& ctx, std::string_view target) override {
    auto store = chosen(ctx);
    if (!store) return store.error();
    std::vector<base::Error> results{(*store)->Remove(ctx, target)};
    if (files_) results.push_back(files_->Remove(ctx, target));
    bool removed = false;
    for (const base::Error& err : results) {
      if (err && !base::Is(err, ErrNotFound)) return err;
      if (!err) removed = true;
    }
    return removed ? base::Error() : ErrNotFound;
  }

 private:
  base::Result<Store*> chosen(const base::Context& ctx) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    std::lock_guard lock(mu_);
    if (!chosen_) {
      auto service = internal::ConnectSecretService(ctx);
      if (service) {
        chosen_ = std::move(*service);
        files_ = make_files_();
      } else if (base::Error err = ctx.Err()) {
        return base::Fail(err);
      } else {
        chosen_ = make_files_();
      }
    }
    return chosen_.get();
  }

  std::function<std::unique_ptr<Store>()> make_files_;
  std::mutex mu_;
  std::unique_ptr<Store> chosen_;  // decided on first use
  std::unique_ptr<Store> files_;   // the files, besides a chosen Secret Service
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
  return std::make_unique<AutoStore>(userFileStore);
}

namespace internal {

std::unique_ptr<Store> NewAutoStore(std::string file_folder) {
  return std::make_unique<AutoStore>([file_folder] { return NewFileStore(file_folder); });
}

}  // namespace internal

}  // namespace quilo::credstore
