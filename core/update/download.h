// The package download of a verified release, resumable across runs, and the small file
// operations every update path goes through (path safety, folder creation, atomic writes and the
// size-and-digest check).
//
// The download folder carries the state between runs: "package.zip" is a finished package that
// passed its check; "package.partial" with its record "package.partial.json" is a resumable
// download. A resume is made only when the server proves it serves the same bytes (a strong
// ETag, sent back in If-Range, and a matching Content-Range).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "core/update/release.h"
#include "core/update/transport.h"

namespace quilo::update {

inline constexpr std::string_view kPackageName = "package.zip";
inline constexpr std::string_view kPartialName = "package.partial";
inline constexpr std::string_view kPartialRecordName = "package.partial.json";

// Progress of a download: bytes of the package on disk so far (never above total_bytes) and the
// package size.
struct DownloadProgress {
  std::string available_version;
  std::string release_id;
  int64_t downloaded_bytes = 0;
  int64_t total_bytes = 0;
};
using ProgressFunc = std::function<void(const DownloadProgress&)>;

// The resume record of "package.partial".
struct PartialMetadata {
  std::string descriptor_sha256;  // lowercase hex SHA-256 of the raw descriptor
  int64_t size = 0;               // the descriptor's package_size
  std::string etag;               // of the answer that began the partial file, as received
  friend bool operator==(const PartialMetadata&, const PartialMetadata&) = default;
};
const json::Table<PartialMetadata>& JsonFields(json::Tag<PartialMetadata>);

// At least two characters, quoted, no CR or LF, not weak ("W/").
bool strongETag(std::string_view tag);

// Fetches the release's package into folder and returns the path of "package.zip", whose size
// and SHA-256 match the descriptor. client may be null: one is made from the release's policy.
// Errors: the context's, ErrSignature for an invalid release, ErrPath, ErrPackage (a refused
// answer or a package that does not match; the partial state is then deleted), and transport
// and file-system errors (the partial state is kept for the next call).
base::Result<std::string> Download(const base::Context& ctx, const UpdateClient* client,
                                   const std::string& folder, const ProgressFunc& progress,
                                   const VerifiedRelease& release);

// The path is absolute and clean and no existing element on it is a symbolic link or anything
// but a plain file or folder: ErrPath otherwise; another file-system error as it is.
base::Error safePath(std::string_view path);
// safePath, creates the folder and its missing parents, then safePath again.
base::Error ensureDirectory(std::string_view path);
// Replaces the small file at path atomically (its folder must exist).
base::Error writeAtomic(std::string_view path, std::string_view bytes);
// The file at path is a regular file (not followed through a link) of exactly size bytes whose
// lowercase hex SHA-256 is digest: ErrPackage otherwise; a missing file is the file system's
// "not found"; the context is checked before every read.
base::Error checkFile(const base::Context& ctx, std::string_view path, int64_t size,
                      std::string_view digest);

}  // namespace quilo::update
