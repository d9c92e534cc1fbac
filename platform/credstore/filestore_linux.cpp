// The per-user file backend: one 0600 file per target in a 0700 folder of the user's own. Every
// open is made without following a link, and a file is read and written over only when it and
// its folder belong to the user and nobody else may read or write them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/scope_guard.h"
#include "base/secret.h"
#include "platform/credstore/backends.h"
#include "platform/credstore/credstore.h"

namespace quilo::credstore {
namespace {

constexpr uint32_t kNotOthers = 077;  // no permission bit for group or others

base::Error refused(std::string_view why) {
  return base::Wrap(ErrRefused, "%w: " + std::string(why));
}

base::Error unavailable(const base::Error& cause) {
  return base::Wrap(ErrUnavailable, "%w: " + cause.Text());
}

// The error of a folder or file open that failed.
base::Error openFailed(const base::Error& err, std::string_view what) {
  if (base::IsNotExist(err)) return ErrNotFound;
  if (base::Is(err, base::ErrUnsafePath)) return refused(std::string(what) + " is a link");
  if (base::Is(err, base::ErrNotRegularFile)) {
    return refused(std::string(what) + " is not a regular file");
  }
  return unavailable(err);
}

base::Error checkPrivate(const base::UniqueFd& fd, std::string_view what) {
  base::Error err = base::CheckOwnerAndMode(fd, kNotOthers);
  if (!err) return {};
  if (base::Is(err, base::ErrUnsafeFolder) || base::Is(err, base::ErrUnsafeFile)) {
    return refused(std::string(what) + " belongs to another user or is open to others");
  }
  return unavailable(err);
}

// The whole file, read into one buffer of its size so that no reallocation leaves a copy of the
// content behind unwiped.
base::Result<std::string> readWhole(const base::UniqueFd& file) {
  auto size = base::FileSize(file);
  if (!size) return base::Fail(unavailable(size.error()));
  if (*size > static_cast<int64_t>(internal::MaxFileBytes())) {
    return base::Fail(refused("the credential file is too large"));
  }
  std::string text(static_cast<size_t>(*size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    auto n = base::ReadSome(file, text.data() + done, text.size() - done);
    if (!n || *n == 0) {
      base::Wipe(text);
      if (!n) return base::Fail(unavailable(n.error()));
      return base::Fail(refused("the credential file changed while it was read"));
    }
    done += *n;
  }
  return text;
}

class FileStore : public Store {
 public:
  explicit FileStore(std::string folder) : folder_(std::move(folder)) {}

  base::Result<std::string> Read(const base::Context& ctx, std::string_view target) override {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    auto name = FileNameOf(target);
    if (!name) return base::Fail(name.error());
    auto folder = openFolder();
    if (!folder) return base::Fail(folder.error());
    return readEntry(*folder, *name, target);
  }

  base::Error Write(const base::Context& ctx, std::string_view target,
                    std::string_view bytes) override {
    if (base::Error err = ctx.Err()) return err;
    auto name = FileNameOf(target);
    if (!name) return name.error();
    if (base::Error err = internal::CheckBytes(bytes)) return err;
    if (base::Error err = base::CheckPathSyntax(folder_)) return unavailable(err);
    auto folder = base::EnsurePrivateFolder(folder_, 0700);
    if (!folder) {
      if (base::Is(folder.error(), base::ErrUnsafeFolder)) {
        return refused("the credential folder belongs to another user or is open to others");
      }
      if (base::Is(folder.error(), base::ErrUnsafePath)) {
        return refused("the credential folder's path holds a link");
      }
      return unavailable(folder.error());
    }
    // What is there already must be ours to replace: a planted link, someone else's file or one
    // in a format we do not know is left alone and reported.
    auto existing = readEntry(*folder, *name, target);
    if (existing) {
      base::Wipe(*existing);
    } else if (!base::Is(existing.error(), ErrNotFound)) {
      return existing.error();
    }
    auto text = internal::EncodeFile(target, bytes);
    if (!text) return unavailable(text.error());
    base::ScopeGuard wipe([&] { base::Wipe(*text); });
    base::Error err = base::AtomicWriteAt(*folder, *name, *text, 0600);
    if (!err) return {};
    if (base::Is(err, base::ErrUnsafePath)) return refused("the credential file is a link");
    if (base::Is(err, base::ErrNotRegularFile)) {
      return refused("the credential file is not a regular file");
    }
    return unavailable(err);
  }

  base::Error Remove(const base::Context& ctx, std::string_view target) override {
    if (base::Error err = ctx.Err()) return err;
    auto name = FileNameOf(target);
    if (!name) return name.error();
    auto folder = openFolder();
    if (!folder) return folder.error();
    if (::unlinkat(folder->get(), name->c_str(), 0) == 0) {
      ::fsync(folder->get());
      return {};
    }
    const int code = errno;
    if (code == ENOENT) return ErrNotFound;
    if (code == EISDIR) return refused("the credential file is a folder");
    return unavailable(base::OsErr("unlink", folder_ + "/" + *name, code));
  }

  base::Result<Holder> Locate(const base::Context& ctx, std::string_view target) override {
    base::Result<std::string> bytes = Read(ctx, target);
    if (bytes) {
      base::Wipe(*bytes);
      return Holder::kFiles;
    }
    if (base::Is(bytes.error(), ErrNotFound)) return Holder::kNone;
    return base::Fail(bytes.error());
  }

 private:
  // The existing folder, checked to be the user's own and closed to others.
  base::Result<base::UniqueFd> openFolder() {
    if (base::Error err = base::CheckPathSyntax(folder_)) return base::Fail(unavailable(err));
    auto folder = base::OpenFolder(folder_);
    if (!folder) return base::Fail(openFailed(folder.error(), "the credential folder"));
    if (base::Error err = checkPrivate(*folder, "the credential folder")) return base::Fail(err);
    return folder;
  }

  base::Result<std::string> readEntry(const base::UniqueFd& folder, const std::string& name,
                                      std::string_view target) {
    auto file = base::OpenFileBeneath(folder, name);
    if (!file) return base::Fail(openFailed(file.error(), "the credential file"));
    if (base::Error err = checkPrivate(*file, "the credential file")) return base::Fail(err);
    auto text = readWhole(*file);
    if (!text) return base::Fail(text.error());
    base::ScopeGuard wipe([&] { base::Wipe(*text); });
    return internal::DecodeFile(target, *text);
  }

  std::string folder_;
};

}  // namespace

std::unique_ptr<Store> NewFileStore(std::string folder) {
  return std::make_unique<FileStore>(std::move(folder));
}

}  // namespace quilo::credstore
