// Letting one user identify a privileged process: the inspection grant.
//
// An unprivileged process may see another user's process id, credentials, session and start time,
// but not the executable of a root process. A privileged process that must be identified by an
// unprivileged peer (the maintenance program by the owner's launcher) grants that peer's user the
// view: a record in the root-owned folder "<run>/inspect", named "<pid>-<uid>", that names the
// process by id and start time, the user it is meant for and the process's image path. Only root
// can write there, so a record that passes the owner and mode checks was written by a privileged
// process; the id and start time tie it to one live process, so a record of a process that has
// ended never speaks for a process that reused its id.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"

namespace quilo::identity {

// No record grants the viewer a view of that process, or the record is not root's own, is
// malformed, or names another process (by id, start time or user).
inline const base::Error ErrNoInspectGrant = base::Error::New("process inspection not granted");

// "<run>/inspect".
std::string InspectGrantFolder(const paths::MachinePaths& paths);

// The record written by GrantInspection; removing it (Revoke, or the object going away) ends the
// grant. Move-only.
class InspectGrant {
 public:
  InspectGrant() = default;
  InspectGrant(InspectGrant&& other) noexcept;
  InspectGrant& operator=(InspectGrant&& other) noexcept;
  ~InspectGrant();

  bool valid() const { return !path_.empty(); }
  // The record's path.
  const std::string& Path() const { return path_; }
  // Removes the record (once; later calls and a missing record succeed). An OsError otherwise.
  base::Error Revoke();

 private:
  friend base::Result<InspectGrant> GrantInspection(const paths::MachinePaths&, uint32_t);
  explicit InspectGrant(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Grants user viewer_uid the view of the current process. The caller must run as root (effective
// uid 0; an OsError EPERM otherwise). Makes the folder (root's, 0755; ErrUnsafeFolder when it is
// not) and writes the record atomically (root's, 0644), replacing an earlier one of this process
// and user.
base::Result<InspectGrant> GrantInspection(const paths::MachinePaths& paths, uint32_t viewer_uid);

// The image path of process as its grant to viewer_uid records it: the record must be a regular
// root-owned file writable by root only in the root-owned folder (no link anywhere), name the
// process's id, its start time as read now and viewer_uid, and the process must still be alive
// after the record was read. ErrNoInspectGrant otherwise (a missing record included).
base::Result<std::string> GrantedImagePath(const paths::MachinePaths& paths,
                                           const process::Process& process, uint32_t viewer_uid);

}  // namespace quilo::identity
