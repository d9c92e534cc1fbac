/*
 * Carries out the disk work of a release switch: bounded copies, durable renames, the launcher
 * swap and the removal of a tree. CopyBounded checks the paths and opens both files, then leaves
 * the counting to copyAll. ReplaceLauncher builds on MaintenanceFolder and AtomicReplace to park
 * the old launcher before it writes the new one. The functions share no state, and a failure part
 * way leaves on disk what was done up to then.
 */
#include "maintenance/transactions/release_files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/ids.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "platform/fileinfo/fileinfo.h"

namespace quilo::transactions {

namespace fs = std::filesystem;
namespace wi = windowsinstall;

namespace {

// Large enough that a copy costs about what the system's own copy does.
constexpr size_t kCopyBuffer = size_t{1} << 20;

// Unsafe paths read as the installation's layout error; other errors pass as they are.
base::Error layoutError(const base::Error& err) {
  if (base::Is(err, base::ErrUnsafePath) || base::Is(err, base::ErrNotRegularFile)) {
    return wi::ErrInstallationLayout;
  }
  return err;
}

// The byte count decides the result. For size 10 the limit is 11: a 12-byte source stops at 11 and
// a 9-byte source at 9, and both differ from 10. The bytes written so far stay in out.
base::Error copyAll(const base::UniqueFd& in, const base::UniqueFd& out, int64_t size) {
  std::vector<char> buffer(kCopyBuffer);
  // One byte more than the size is read, so a longer source is noticed without reading it all.
  const int64_t limit = size + 1;
  int64_t copied = 0;
  while (copied < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kCopyBuffer, limit - copied));
    base::Result<size_t> n = base::ReadSome(in, buffer.data(), want);
    if (!n) return n.error();
    // End of the source is not an error here; the length check after the loop judges it.
    if (*n == 0) break;
    if (base::Error err = base::WriteAll(out, std::string_view(buffer.data(), *n))) return err;
    copied += static_cast<int64_t>(*n);
  }
  if (copied != size) return wi::ErrInstallationSignature;
  return base::SyncFile(out);
}

}  // namespace

base::Result<std::string> MaintenanceFolder(const wi::Layout& layout,
                                            std::string_view operation_id) {
  // The id becomes a path component, so one such as "../op1" is refused before it is joined.
  if (!base::IsFileSafeId(operation_id)) return base::Fail(wi::ErrInstallationLayout);
  return base::JoinPath(base::JoinPath(layout.root, ".maintenance"), operation_id);
}

uint32_t ReleaseFileMode(std::string_view path) { return path.ends_with(".exe") ? 0755 : 0644; }

base::Error CopyBounded(const base::Context& ctx, const std::string& source,
                        const std::string& destination, int64_t size) {
  if (base::Error err = ctx.Err()) return err;
  // A negative size would give copyAll a limit of zero or less, so it is refused before a file is
  // created.
  if (size < 0 || wi::NoReparse(source) || wi::NoReparse(destination)) {
    return wi::ErrInstallationLayout;
  }
  base::Result<base::UniqueFd> in = base::OpenForReading(source);
  if (!in) return layoutError(in.error());
  if (auto folder = base::MakeFolders(base::ParentPath(destination), 0755); !folder) {
    return layoutError(folder.error());
  }
  base::Result<base::UniqueFd> out =
      base::CreateExclusive(destination, ReleaseFileMode(destination));
  if (!out) return layoutError(out.error());
  base::Error copied = copyAll(*in, *out, size);
  // A write error may surface only on close, so that result counts too, behind an error of the
  // copy itself.
  base::Error closed = out->Close();
  (void)in->Close();
  return copied ? copied : closed;
}

base::Error AtomicReplace(const std::string& from, const std::string& to) {
  if (wi::NoReparse(from) || wi::NoReparse(to)) return wi::ErrInstallationLayout;
  std::error_code ec;
  fs::rename(fs::path(from), fs::path(to), ec);
  if (ec) return base::OsErr("rename", from, ec.value());
  // The move holds across a power cut only once the folder that names it is on disk.
  base::Result<base::UniqueFd> folder = base::OpenFolder(base::ParentPath(to));
  if (!folder) return folder.error();
  return base::SyncFile(*folder);
}

base::Error ReplaceLauncher(std::string_view operation_id, std::string_view bytes,
                            const wi::Layout& layout) {
  const std::string target = base::JoinPath(layout.root, wi::kLauncherImage);
  if (wi::NoReparse(target)) return wi::ErrInstallationLayout;
  base::Result<std::string> maintenance = MaintenanceFolder(layout, operation_id);
  if (!maintenance) return maintenance.error();
  base::Result<bool> exists = fileinfo::EntryExists(target);
  if (!exists) return exists.error();
  if (*exists) {
    base::Result<std::string> id = wi::NewOperationID();
    if (!id) return id.error();
    // The fresh id gives each retired launcher its own name, so a second call under the same
    // operation does not rename over the first.
    const std::string aside = base::JoinPath(*maintenance, "retired-" + *id + ".exe");
    if (base::Error err = wi::NoReparse(aside)) return err;
    if (auto folder = base::MakeFolders(*maintenance, 0700); !folder) {
      return layoutError(folder.error());
    }
    if (base::Error err = AtomicReplace(target, aside)) return err;
  }
  return wi::AtomicWrite(target, bytes, ReleaseFileMode(target));
}

base::Error RemoveOwnedTree(std::string_view parent, std::string_view folder) {
  if (folder == parent || !wi::Within(parent, folder) || wi::NoReparse(folder)) {
    return wi::ErrInstallationLayout;
  }
  // Every entry is checked before anything is removed, so a tree holding a link stays whole.
  std::error_code ec;
  // Without the follow option a linked folder is handed out as an entry and not entered, so the
  // check below gets to refuse it.
  fs::recursive_directory_iterator it(fs::path(folder), fs::directory_options::none, ec);
  // For a missing folder ec stays set, the loop is skipped, and remove_all finds nothing to
  // remove, which is success.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::OsErr("walk", folder, ec.value());
  }
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (base::Error err = wi::NoReparse(it->path().string())) return err;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::OsErr("walk", folder, ec.value());
  }
  fs::remove_all(fs::path(folder), ec);
  if (ec) return base::OsErr("remove", folder, ec.value());
  return {};
}

}  // namespace quilo::transactions
