/*
 * Derives the installation's paths from a root and a data folder, checks them, and opens program
 * files beneath them. NewLayout only joins strings; LayoutFor and SystemLayout pass the result
 * through Layout::Validate, which ends in NoReparse for the eight paths. CleanPath, SamePath and
 * Within work on text alone and never look at the disk. Where the base helpers report an unsafe
 * path, callers here see ErrInstallationLayout instead, while other errors pass through unchanged.
 */
#include "core/windowsinstall/layout.h"

#include <filesystem>

#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/random.h"

namespace quilo::windowsinstall {

namespace {

// A base folder must end in exactly kProductFolder, because ProgramTop later finds the install's
// own folder by that name.
base::Error checkBase(std::string_view path) {
  if (base::CheckPathSyntax(path) || base::BaseName(path) != kProductFolder) {
    return ErrInstallationLayout;
  }
  return {};
}

}  // namespace

Layout NewLayout(std::string_view root, std::string_view data) {
  Layout l;
  l.root = std::string(root);
  l.data = std::string(data);
  l.releases = base::JoinPath(root, "releases");
  l.staging = base::JoinPath(base::JoinPath(data, "updates"), "staging");
  l.journal = base::JoinPath(base::JoinPath(data, "updates"), "transaction.json");
  l.installation = base::JoinPath(data, "installation.json");
  l.gate = base::JoinPath(data, "maintenance.lock");
  l.admission = base::JoinPath(data, "admission.lock");
  return l;
}

base::Error Layout::Validate() const {
  if (base::Error err = checkBase(root)) return err;
  if (base::Error err = checkBase(data)) return err;
  if (root == data) return ErrInstallationLayout;
  // Deriving the layout again and comparing whole structs catches a changed member, so a
  // hand-built Layout cannot send the journal or a lock file elsewhere.
  if (!(*this == NewLayout(root, data))) return ErrInstallationLayout;
  for (const std::string* p :
       {&root, &data, &releases, &staging, &journal, &installation, &gate, &admission}) {
    if (base::Error err = NoReparse(*p)) return err;
  }
  return {};
}

base::Result<std::string> Layout::ReleasePath(std::string_view release_id) const {
  // The id becomes a folder name, so it is checked before it is joined to the path.
  if (!base::IsFileSafeId(release_id)) return base::Fail(ErrInstallationLayout);
  std::string path = base::JoinPath(releases, release_id);
  if (base::Error err = NoReparse(path)) return base::Fail(err);
  return path;
}

base::Result<Layout> LayoutFor(const paths::MachinePaths& machine) {
  Layout l = NewLayout(machine.program, machine.data);
  if (base::Error err = l.Validate()) return base::Fail(err);
  return l;
}

base::Result<Layout> SystemLayout() { return LayoutFor(paths::MachinePaths::Default()); }

base::Error NoReparse(std::string_view path) {
  base::Error err = base::CheckPath(path);
  if (err && base::Is(err, base::ErrUnsafePath)) return ErrInstallationLayout;
  return err;
}

std::string_view ProgramTop(std::string_view path) {
  // Starting at 1 skips the leading slash. Scanning from the left makes the outermost match win:
  // "/x/Quilo VPN/releases/7/a.exe" gives "/x/Quilo VPN". The result is a view into path and must
  // not outlive it.
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) break;  // the last element is the file itself
    if (path.substr(start, end - start) == kProductFolder) return path.substr(0, end);
    start = end + 1;
  }
  return base::ParentPath(path);
}

base::Result<base::UniqueFd> OpenProgramFile(std::string_view path) {
  if (base::Error err = NoReparse(path)) return base::Fail(err);
  base::Result<base::UniqueFd> file = base::OpenRootOwnedFile(path, ProgramTop(path));
  if (!file && (base::Is(file.error(), base::ErrUnsafePath) ||
                base::Is(file.error(), base::ErrUnsafeFolder) ||
                base::Is(file.error(), base::ErrUnsafeFile))) {
    return base::Fail(ErrInstallationLayout);
  }
  return file;
}

std::string CleanPath(std::string_view path) {
  // Normalizing keeps a trailing slash, so the loop below strips it; the size test keeps "/" from
  // becoming empty.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

bool SamePath(std::string_view a, std::string_view b) {
  // Relative paths never match, not even themselves.
  if (!a.starts_with('/') || !b.starts_with('/')) return false;
  return CleanPath(a) == CleanPath(b);
}

bool Within(std::string_view parent, std::string_view child) {
  if (!parent.starts_with('/') || !child.starts_with('/')) return false;
  const std::string p = CleanPath(parent), c = CleanPath(child);
  if (c == p) return true;
  // The root needs its own case, since the slash test below would look at c[1], which is not a
  // slash in "/a".
  if (p == "/") return true;
  // The slash after the prefix keeps siblings apart: "/a/bc" starts with "/a/b" but is not inside
  // it.
  return c.size() > p.size() && c.starts_with(p) && c[p.size()] == '/';
}

base::Result<std::string> NewOperationID() {
  base::Result<std::string> bytes = base::RandomBytes(16);
  if (!bytes) return base::Fail(bytes.error());
  return base::HexEncode(*bytes);
}

// The id goes into the file name as given, so callers check it first, as ReadTerminal does with
// base::IsFileSafeId.
std::string TerminalPath(const Layout& layout, std::string_view operation_id) {
  return base::JoinPath(base::JoinPath(base::JoinPath(layout.data, "updates"), "transactions"),
                        std::string(operation_id) + ".json");
}

std::string ReceiptPath(const Layout& layout, std::string_view release_id) {
  return base::JoinPath(base::JoinPath(base::JoinPath(layout.data, "updates"), "receipts"),
                        std::string(release_id) + ".json");
}

std::string HandoffPath(const Layout& layout, std::string_view operation_id) {
  return base::JoinPath(base::JoinPath(base::JoinPath(layout.data, "updates"), "handoff"),
                        std::string(operation_id) + ".txt");
}

}  // namespace quilo::windowsinstall
