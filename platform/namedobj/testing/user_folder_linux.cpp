/*
 * Builds a user's runtime folder in two steps, a parent that other uids can pass through and a
 * private folder inside it.
 */
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.h"
#include "platform/namedobj/testing/user_folder.h"

namespace quilo::namedobj::testing {

base::Error MakeUserRunFolder(const paths::MachinePaths& paths, uint32_t uid) {
  if (auto parent = base::MakeFolders(paths.user_run, 0755); !parent) return parent.error();
  const std::string folder = paths.user_run + "/" + std::to_string(uid);
  auto made = base::MakeFolders(folder, 0700);
  if (!made) return made.error();
  // Opening a user's scope requires the folder to belong to that uid, not to root.
  if (fchown(made->get(), uid, uid) < 0) return base::OsErr("fchown", folder, errno);
  return {};
}

}  // namespace quilo::namedobj::testing
