/*
 * Turns a downloaded package into a staging folder that matches a verified release. Stage checks
 * the zip's size and digest, compares its directory with the inventory and extracts the entries
 * into a temporary folder next to the target. It then adds the descriptor and its signature, runs
 * VerifyStage on the result and renames the folder into place. If the target already exists, Stage
 * leaves the zip alone and returns what VerifyStage says about that folder. VerifyStage checks the
 * set of names first and the contents after.
 */
#include "core/update/stage.h"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "core/update/download.h"

namespace quilo::update {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBuffer = 65536;
constexpr std::string_view kDescriptorName = "release.json";
constexpr std::string_view kSignatureName = "release.sig";
// The one folder a stage may contain.
constexpr std::string_view kLicensesFolder = "licenses";

// Unix file type bits as zip archives carry them in the upper half of the external attributes.
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixRegular = 0100000;
// The folder flag of the DOS attributes, found in the lower half of the external attributes.
constexpr uint32_t kDosDirectory = 0x10;

// Turns a libzip failure into ErrPackage. libzip's own text goes in front of the wrapped error, so
// callers can match the code and still log the cause.
base::Error zipError(zip_error_t* error, std::string_view what) {
  return base::Wrap(ErrPackage, std::string(what) + ": " + zip_error_strerror(error) + ": %w");
}

struct ZipCloser {
  // Closes the archive without writing anything back, which suits an archive opened just for
  // reading.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  // Serves the early returns of extractEntry. On its normal path the handle is released and closed
  // by hand, so that the result can be checked.
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// An archive entry as its directory describes it.
struct Entry {
  // Extraction opens the entry by this index, so it reads the very entry that was checked.
  zip_uint64_t index = 0;
  std::string name;
  int64_t size = 0;
};

// The directory's entries, each checked against the inventory before a byte is extracted.
base::Result<std::vector<Entry>> checkDirectory(zip_t* z, const Release& r) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  // The negative count is tested first, before the casts to an unsigned type would turn it into a
  // huge number.
  if (count < 0 || static_cast<size_t>(count) != r.files.size() ||
      static_cast<size_t>(count) > kMaxArchiveEntries) {
    return base::Fail(base::Wrap(ErrPackage, "archive entries differ from the inventory: %w"));
  }
  std::map<std::string, int64_t, std::less<>> sizes;
  for (const File& f : r.files) sizes.emplace(f.path, f.size);
  std::set<std::string> seen_folded;
  int64_t sum = 0;
  std::vector<Entry> out;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE)) {
      return base::Fail(zipError(zip_get_error(z), "archive entry unreadable"));
    }
    const std::string name = st.name;
    auto it = sizes.find(name);
    if (it == sizes.end()) return base::Fail(base::Wrap(ErrPackage, "entry not in inventory: %w"));
    // Names are compared in lower case, so two that differ only in case count as a repeat. With
    // equal counts, every name in the inventory and no repeats, the archive holds each inventory
    // file exactly once.
    if (!seen_folded.insert(base::AsciiLowered(name)).second) {
      return base::Fail(base::Wrap(ErrPackage, "entry named twice: %w"));
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) != 0) {
      return base::Fail(zipError(zip_get_error(z), "archive entry unreadable"));
    }
    if (opsys == ZIP_OPSYS_UNIX) {
      const uint32_t type = (attributes >> 16) & kUnixTypeMask;
      // A symbolic link with mode 0120777 gives 0120000 here and is refused. Zero means that the
      // archive recorded no type, which is accepted.
      if (type != 0 && type != kUnixRegular) {
        return base::Fail(base::Wrap(ErrPackage, "entry is not a regular file: %w"));
      }
    }
    if ((attributes & kDosDirectory) != 0 || name.ends_with('/')) {
      return base::Fail(base::Wrap(ErrPackage, "entry is a folder: %w"));
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return base::Fail(base::Wrap(ErrPackage, "entry is encrypted: %w"));
    }
    // The unsigned comparison comes first, so the cast to int64_t cannot turn a huge size
    // negative.
    if (st.size > static_cast<zip_uint64_t>(kMaxStagedBytes) ||
        static_cast<int64_t>(st.size) != it->second) {
      return base::Fail(base::Wrap(ErrPackage, "entry size differs: %w"));
    }
    sum += static_cast<int64_t>(st.size);
    // Checked after each addition, so the sum passes the limit by one entry at most.
    if (sum > kMaxStagedBytes) return base::Fail(base::Wrap(ErrPackage, "archive too large: %w"));
    out.push_back({i, name, static_cast<int64_t>(st.size)});
  }
  return out;
}

// Writes one entry to target, taking at most one byte more than its size from the archive.
base::Error extractEntry(zip_t* z, const Entry& e, const std::string& target) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, e.index, 0));
  if (!in) return zipError(zip_get_error(z), "archive entry unreadable");
  // Programs are run from the stage to be probed before they are installed.
  auto out = base::CreateExclusive(target, e.name.ends_with(".exe") ? 0755 : 0644);
  if (!out) return out.error();
  std::string buffer(kBuffer, '\0');
  int64_t copied = 0;
  // The extra byte exposes an entry longer than declared. With a size of 5 the limit is 6: a
  // longer entry ends with 6 bytes copied, a shorter one with fewer than 5, and both fail the
  // comparison below.
  const int64_t limit = e.size + 1;
  while (copied < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kBuffer, limit - copied));
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), want);
    if (n < 0) return zipError(zip_file_get_error(in.get()), "archive entry unreadable");
    if (n == 0) break;
    if (base::Error err = base::WriteAll(*out, std::string_view(buffer.data(), n))) return err;
    copied += n;
  }
  // The data is flushed before the folder gets its final name, so a stage under that name does not
  // rest on unwritten files.
  if (base::Error err = base::SyncFile(*out)) return err;
  if (base::Error err = out->Close()) return err;
  // release() gives up ownership, so the deleter does not close the handle a second time.
  if (zip_fclose(in.release()) != 0 || copied != e.size) {
    return base::Wrap(ErrPackage, "entry length differs from its header: %w");
  }
  return {};
}

// A new, uniquely named extraction folder in parent.
base::Result<std::string> makeExtractFolder(const std::string& parent) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto random = base::RandomBytes(8);
    if (!random) return base::Fail(random.error());
    std::string path =
        base::JoinPath(parent, std::string(kExtractPrefix) + base::HexEncode(*random));
    std::error_code ec;
    // False without an error means that the folder already exists, and the loop tries another
    // random name. Any other failure ends it at once.
    if (fs::create_directory(fs::path(path), ec)) return path;
    if (ec) return base::Fail(base::OsErr("mkdir", path, ec.value()));
  }
  return base::Fail(base::OsErr("mkdir", parent, EEXIST));
}

// Compares the file at path (read up to one byte beyond expected) with expected.
base::Error sameBytes(const std::string& path, const std::string& expected) {
  auto bytes = base::ReadFileCapped(path, expected.size() + 1);
  if (!bytes) {
    // A file longer than expected cannot be equal, so it is reported like any other difference.
    if (base::Is(bytes.error(), base::ErrFileTooLarge)) return ErrSignature;
    if (base::Is(bytes.error(), base::ErrUnsafePath)) return base::Wrap(ErrPath, "%w");
    return bytes.error();
  }
  if (*bytes != expected) return ErrSignature;
  return {};
}

}  // namespace

base::Result<StagedRelease> VerifyStage(const base::Context& ctx, const std::string& folder,
                                        const VerifyFileFunc& verify_file,
                                        const VerifiedRelease& release) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  // An empty verify_file is refused here, since calling it would throw.
  if (!release.valid() || !verify_file) return base::Fail(ErrSignature);
  if (base::Error err = safePath(folder)) return base::Fail(err);
  const Release& r = release.release();

  // Names are erased as they are found, so whatever is left after the walk is missing from the
  // stage.
  std::set<std::string> expected{std::string(kDescriptorName), std::string(kSignatureName)};
  for (const File& f : r.files) expected.insert(f.path);

  // The whole tree, links not followed, in lexical order.
  std::vector<std::pair<std::string, fs::file_type>> entries;
  {
    std::error_code ec;
    fs::recursive_directory_iterator it(fs::path(folder), fs::directory_options::none, ec);
    if (ec) return base::Fail(base::OsErr("opendir", folder, ec.value()));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return base::Fail(base::OsErr("readdir", folder, ec.value()));
      fs::file_status st = it->symlink_status(ec);
      if (ec) return base::Fail(base::OsErr("lstat", it->path().string(), ec.value()));
      entries.emplace_back(it->path().string(), st.type());
      // The margin leaves room for the descriptor, the signature and the licenses folder, and
      // bounds the work on an overfull folder.
      if (entries.size() > kMaxArchiveEntries + 8) {
        return base::Fail(base::Wrap(ErrPackage, "staging folder holds too many entries: %w"));
      }
    }
    // A failed increment moves the iterator to the end and leaves the loop, so its error has to be
    // picked up here.
    if (ec) return base::Fail(base::OsErr("readdir", folder, ec.value()));
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [path, type] : entries) {
    if (base::Error err = safePath(path)) return base::Fail(err);
    if (base::Error err = ctx.Err()) return base::Fail(err);
    // Cuts the folder and the slash after it: with folder /a/stage, the path /a/stage/licenses/x
    // becomes licenses/x. The root already ends in its slash.
    const std::string rel = path.substr(folder.size() + (folder == "/" ? 0 : 1));
    if (type == fs::file_type::directory) {
      if (rel != kLicensesFolder) {
        return base::Fail(base::Wrap(ErrPackage, "unexpected folder in stage: %w"));
      }
      continue;
    }
    // Links and other special files fail on their type. A regular file with an unknown name fails
    // because erase finds nothing.
    if (type != fs::file_type::regular || expected.erase(rel) == 0) {
      return base::Fail(base::Wrap(ErrPackage, "unexpected entry in stage: %w"));
    }
  }
  if (!expected.empty()) return base::Fail(base::Wrap(ErrPackage, "stage misses a file: %w"));

  if (base::Error err = sameBytes(base::JoinPath(folder, kDescriptorName), release.json())) {
    return base::Fail(err);
  }
  if (base::Error err = sameBytes(base::JoinPath(folder, kSignatureName), release.signature())) {
    return base::Fail(err);
  }
  for (const File& f : r.files) {
    const std::string path = base::JoinPath(folder, f.path);
    // Size and digest come before verify_file, so the caller's check sees only files that match
    // the inventory.
    if (base::Error err = checkFile(ctx, path, f.size, f.sha256)) return base::Fail(err);
    if (base::Error err = verify_file(path, f)) return base::Fail(err);
  }
  return StagedRelease(release, folder);
}

base::Result<StagedRelease> Stage(const base::Context& ctx, const std::string& zip_path,
                                  const std::string& staging_folder,
                                  const VerifyFileFunc& verify_file, const VerifiedRelease& release,
                                  const EntryObserver& extracted) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  if (!release.valid() || !verify_file) return base::Fail(ErrSignature);
  if (base::Error err = safePath(staging_folder)) return base::Fail(err);
  // The root has no parent to extract into and cannot be the target of a rename.
  if (staging_folder == "/") return base::Fail(ErrPath);
  {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(fs::path(staging_folder), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(base::OsErr("lstat", staging_folder, ec.value()));
    }
    if (st.type() != fs::file_type::not_found && st.type() != fs::file_type::none) {
      // An existing folder is verified as it stands. If it fails, the error is returned and the
      // folder is neither repaired nor replaced.
      return VerifyStage(ctx, staging_folder, verify_file, release);
    }
  }
  const Release& r = release.release();
  // The whole package must match before libzip parses any of it.
  if (base::Error err = checkFile(ctx, zip_path, r.package_size, r.package_sha256)) {
    return base::Fail(err);
  }

  int zip_err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(zip_path.c_str(), ZIP_RDONLY, &zip_err));
  if (!z) {
    zip_error_t error;
    zip_error_init_with_code(&error, zip_err);
    // The text is copied into the error before zip_error_fini releases what it came from.
    base::Error err = zipError(&error, "package is not a readable archive");
    zip_error_fini(&error);
    return base::Fail(err);
  }
  auto entries = checkDirectory(z.get(), r);
  if (!entries) return base::Fail(entries.error());

  // The temporary folder shares the target's parent because a rename does not work across file
  // systems.
  const std::string parent(base::ParentPath(staging_folder));
  if (base::Error err = ensureDirectory(parent)) return base::Fail(err);
  auto temp = makeExtractFolder(parent);
  if (!temp) return base::Fail(temp.error());
  // Removes the partial extraction on every early return below. A failure to remove it is ignored,
  // so the original error is the one reported.
  base::ScopeGuard remove_temp([&] {
    std::error_code ec;
    fs::remove_all(fs::path(*temp), ec);
  });

  for (const Entry& e : *entries) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    const std::string target = base::JoinPath(*temp, e.name);
    if (base::Error err = ensureDirectory(base::ParentPath(target))) return base::Fail(err);
    if (base::Error err = extractEntry(z.get(), e, target)) return base::Fail(err);
    if (extracted) extracted(e.name);
  }
  if (base::Error err = writeAtomic(base::JoinPath(*temp, kDescriptorName), release.json())) {
    return base::Fail(err);
  }
  if (base::Error err = writeAtomic(base::JoinPath(*temp, kSignatureName), release.signature())) {
    return base::Fail(err);
  }
  // Checks the files as written to disk, before they appear under the final name.
  if (auto verified = VerifyStage(ctx, *temp, verify_file, release); !verified) {
    return base::Fail(verified.error());
  }
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::error_code ec;
  fs::rename(fs::path(*temp), fs::path(staging_folder), ec);
  if (ec) return base::Fail(base::OsErr("rename", staging_folder, ec.value()));
  // Dismissed only after the rename succeeds, so a failed rename still removes the temporary
  // folder.
  remove_temp.Dismiss();
  // Built anew with the final path, because the result of VerifyStage names the temporary one.
  return StagedRelease(release, staging_folder);
}

}  // namespace quilo::update
