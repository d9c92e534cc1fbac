// Temporary folders for tests and benchmarks: each is made with a unique name under the system
// temporary folder and removed with everything in it when its object goes away.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::tempdir {

class TempDir {
 public:
  // Makes "<temporary folder>/<prefix>XXXXXX" (six random characters) with exactly `mode` (the
  // umask does not apply). An OsError when the system refuses.
  static base::Result<TempDir> Make(std::string_view prefix = "quilo-", uint32_t mode = 0700);
  // The same for fixtures and benchmarks, which cannot go on without the folder: a failure
  // throws std::runtime_error (reported by the test framework as the test's failure).
  explicit TempDir(std::string_view prefix = "quilo-", uint32_t mode = 0700);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removes the folder and everything in it (errors ignored); a moved-from object removes nothing.
  ~TempDir();

  // The folder's absolute path, free of symbolic links (base/files.h accepts it as it is).
  const std::string& path() const { return path_; }
  // A path inside the folder: path() + "/" + name.
  std::string File(std::string_view name) const;

 private:
  struct Made {};
  TempDir(Made, std::string path) : path_(std::move(path)) {}
  void remove();
  std::string path_;
};

}  // namespace quilo::tempdir
