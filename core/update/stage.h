// Staging of a downloaded package: a folder that holds exactly the release's files, its
// descriptor and its signature, each checked, and the check that a staging folder is still that.
//
// Extraction goes into a fresh ".extract-" folder beside the staging folder, which is removed
// whatever the outcome; the staging folder's name comes into being only by a rename after the
// extracted tree verified. An existing staging folder is never extracted into again: it is only
// verified.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/update/release.h"

namespace quilo::update {

inline constexpr size_t kMaxArchiveEntries = 256;
inline constexpr int64_t kMaxStagedBytes = int64_t{1} << 31;
inline constexpr std::string_view kExtractPrefix = ".extract-";

class StagedRelease {
 public:
  StagedRelease() = default;  // holds an invalid release
  StagedRelease(VerifiedRelease verified, std::string directory)
      : verified_(std::move(verified)), directory_(std::move(directory)) {}

  const VerifiedRelease& Verified() const { return verified_; }
  const std::string& Directory() const { return directory_; }

 private:
  VerifiedRelease verified_;
  std::string directory_;
};

// Called for every inventory file (its full path and entry) after its size and digest passed;
// an error refuses the folder.
using VerifyFileFunc = std::function<base::Error(const std::string& path, const File& entry)>;
// Told each archive entry's name once it has been written out (tests cancel from here).
using EntryObserver = std::function<void(std::string_view name)>;

// Extracts the package zip into staging_folder, or when that folder exists only verifies it.
// Errors: the context's, ErrSignature (an invalid release, no verifyFile, a changed descriptor
// or signature file), ErrPath, ErrPackage (an entry outside the inventory, twice, a link or
// other special entry, a wrong size, a bad archive), verifyFile's and file-system errors.
base::Result<StagedRelease> Stage(const base::Context& ctx, const std::string& zip_path,
                                  const std::string& staging_folder,
                                  const VerifyFileFunc& verify_file, const VerifiedRelease& release,
                                  const EntryObserver& extracted = {});

// The folder holds exactly "release.json" and "release.sig" equal to the release's bytes, the
// inventory files of their sizes and digests (each then passing verify_file) and the folder
// "licenses"; nothing else. Errors as for Stage; the folder is never changed.
base::Result<StagedRelease> VerifyStage(const base::Context& ctx, const std::string& folder,
                                        const VerifyFileFunc& verify_file,
                                        const VerifiedRelease& release);

}  // namespace quilo::update
