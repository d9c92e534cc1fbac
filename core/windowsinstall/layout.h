// The install layout, path safety and the identifiers that name folders inside it.
//
// Every program finds the installation through one Layout of eight paths derived from the
// machine's program folder and data folder. A path is safe to touch with elevated rights when it
// is absolute, already clean, and no existing entry on it is a symbolic link or anything but a
// plain file or folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "platform/paths/paths.h"

namespace quilo::windowsinstall {

// The error values of installation handling (compared by identity; the texts are the codes).
inline const base::Error ErrInstallationSignature = base::Error::New("installation_signature");
inline const base::Error ErrInstallationRecoveryRequired =
    base::Error::New("installation_recovery_required");
inline const base::Error ErrInstallationLayout = base::Error::New("installation_layout");
// Another run or the service is busy; the caller may try again later.
inline const base::Error ErrInstallationBusy = base::Error::New("installation_busy");

inline constexpr std::string_view kProductFolder = "Quilo VPN";

struct Layout {
  std::string root;          // <program files>/Quilo VPN: the install root
  std::string data;          // <program data>/Quilo VPN: machine data
  std::string releases;      // root/releases
  std::string staging;       // data/updates/staging
  std::string journal;       // data/updates/transaction.json
  std::string installation;  // data/installation.json
  std::string gate;          // data/maintenance.lock
  std::string admission;     // data/admission.lock

  // root and data absolute, clean, named "Quilo VPN" and different; every other path the one
  // NewLayout derives; then no reparse point on any of the eight (that check's error as is).
  base::Error Validate() const;
  // releases/<id> for a valid release id ("installation_layout" otherwise), checked by NoReparse.
  base::Result<std::string> ReleasePath(std::string_view release_id) const;

  friend bool operator==(const Layout&, const Layout&) = default;
};

// The layout derived from the two folders; checks nothing.
Layout NewLayout(std::string_view root, std::string_view data);
// The layout of the machine's own folders, validated.
base::Result<Layout> SystemLayout();
// The same below given machine folders (the sandbox and tests).
base::Result<Layout> LayoutFor(const paths::MachinePaths& machine);

// Absolute and clean ("installation_layout" otherwise), then no existing entry on the path is a
// link or an irregular entry ("installation_layout"); errors of the file system as they are.
base::Error NoReparse(std::string_view path);
// The install's own folder that a program file at path lies in: the outermost folder on the path
// named "Quilo VPN" (the install root or the data folder); for a path outside both, the file's
// own folder.
std::string_view ProgramTop(std::string_view path);
// Opens a program file (an executable or the native library) for its check and its use: after
// NoReparse, the file and every folder from ProgramTop down to it must be root's and writable by
// no one else, and the folders above it root's (others may write only a sticky one), each
// checked on the descriptor opened without following a link (base::OpenRootOwnedFile).
// "installation_layout" for an unsafe path, owner or mode; the system's errors as they are.
base::Result<base::UniqueFd> OpenProgramFile(std::string_view path);
// Whether child lies inside parent or is parent (both clean absolute paths).
bool Within(std::string_view parent, std::string_view child);
// Both paths lexically cleaned and compared. Paths here are case-sensitive, so the comparison
// is exact.
bool SamePath(std::string_view a, std::string_view b);
// The lexical clean form of an absolute path ("/a/./b/../c/" -> "/a/c").
std::string CleanPath(std::string_view path);

// A new operation id: 32 lowercase hexadecimal digits of 16 random bytes (the random source's
// error when it fails).
base::Result<std::string> NewOperationID();

// Derived paths.
std::string TerminalPath(const Layout& layout, std::string_view operation_id);
std::string ReceiptPath(const Layout& layout, std::string_view release_id);
std::string HandoffPath(const Layout& layout, std::string_view operation_id);

}  // namespace quilo::windowsinstall
