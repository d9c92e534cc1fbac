/*
 * Writes, checks and removes the text records that tell one user which image a root process runs.
 * GrantInspection collects the current process's id, start time and image and stores them through
 * Encode. GrantedImagePath builds the same path from the process and viewer, and returns the image
 * only if Decode accepts the text and its fields match the live process. The InspectGrant object
 * owns the record and unlinks it when destroyed or assigned over, so the granting side must keep
 * it while viewers still need to look.
 */
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/fd.h"
#include "base/files.h"
#include "platform/identity/inspect_grant.h"

namespace quilo::identity {

namespace {

constexpr std::string_view kHeader = "quilo-inspect-grant 1";
constexpr size_t kRecordLimit = 8192;

struct GrantRecord {
  uint32_t pid = 0;
  uint64_t start = 0;
  uint32_t viewer = 0;
  std::string image;
};

// Writer and reader both build the name here, so process 812 and viewer 1000 meet at "812-1000",
// one record for each pair.
std::string RecordName(uint32_t pid, uint32_t viewer) {
  return std::to_string(pid) + "-" + std::to_string(viewer);
}

std::string Encode(const GrantRecord& r) {
  return std::string(kHeader) + "\npid " + std::to_string(r.pid) + "\nstart " +
         std::to_string(r.start) + "\nviewer " + std::to_string(r.viewer) + "\nimage " + r.image +
         "\n";
}

template <class T>
bool CanonicalNumber(std::string_view text, T& out) {
  // Allows one spelling per value: "0" passes, while "" and "01" are refused.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto v = base::ParseUint<T>(text);
  if (!v) return false;
  out = *v;
  return true;
}

// Exactly the lines Encode writes, in that order.
std::optional<GrantRecord> Decode(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Each line must end in a line break, so a record cut off in mid-line is refused; one cut
    // between lines fails the count of five below.
    if (nl == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  if (lines.size() != 5 || lines[0] != kHeader) return std::nullopt;
  auto value = [&](size_t i, std::string_view key) -> std::optional<std::string_view> {
    std::string_view line = lines[i];
    // The size test comes before the index: a bare "pid" has no character after the key to look
    // at. "pid " passes with an empty value, which CanonicalNumber then refuses.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') {
      return std::nullopt;
    }
    return line.substr(key.size() + 1);
  };
  GrantRecord r;
  auto pid = value(1, "pid");
  auto start = value(2, "start");
  auto viewer = value(3, "viewer");
  auto image = value(4, "image");
  if (!pid || !start || !viewer || !image || !CanonicalNumber(*pid, r.pid) ||
      !CanonicalNumber(*start, r.start) || !CanonicalNumber(*viewer, r.viewer) ||
      !image->starts_with('/')) {
    return std::nullopt;
  }
  r.image = std::string(*image);
  return r;
}

}  // namespace

std::string InspectGrantFolder(const paths::MachinePaths& paths) { return paths.run + "/inspect"; }

InspectGrant::InspectGrant(InspectGrant&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from string may keep its text. Without the clear, the destructor of other could unlink
  // the record that now belongs to this object.
  other.path_.clear();
}
InspectGrant& InspectGrant::operator=(InspectGrant&& other) noexcept {
  if (this != &other) {
    (void)Revoke();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}
InspectGrant::~InspectGrant() { (void)Revoke(); }

base::Error InspectGrant::Revoke() {
  if (path_.empty()) return {};
  // The path is given up before the unlink, so the object is invalid afterwards whatever the
  // outcome.
  std::string path = std::move(path_);
  path_.clear();
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return base::OsErr("unlink", path, errno);
  return {};
}

base::Result<InspectGrant> GrantInspection(const paths::MachinePaths& paths, uint32_t viewer_uid) {
  const std::string folder = InspectGrantFolder(paths);
  if (::geteuid() != 0) return base::Fail(base::OsErr("grant", folder, EPERM));
  auto self = process::Process::Open(process::CurrentPid());
  if (!self) return base::Fail(self.error());
  GrantRecord r;
  r.pid = self->Pid();
  r.viewer = viewer_uid;
  auto start = self->StartTime();
  if (!start) return base::Fail(start.error());
  r.start = *start;
  auto image = self->ImagePath();
  if (!image) return base::Fail(image.error());
  // One line per field: an image path with a line break cannot be recorded faithfully.
  if (image->find('\n') != std::string::npos) return base::Fail(base::ErrUnsafePath);
  r.image = *image;

  // The parent comes first, as the second folder lies inside it. Mode 0755 lets the unprivileged
  // viewer reach the record.
  for (const std::string& f : {paths.run, folder}) {
    if (auto made = base::EnsurePrivateFolder(f, 0755, 0); !made) return base::Fail(made.error());
  }
  const std::string path = base::JoinPath(folder, RecordName(r.pid, viewer_uid));
  if (base::Error err = base::AtomicWrite(path, Encode(r), 0644)) return base::Fail(err);
  return InspectGrant(path);
}

base::Result<std::string> GrantedImagePath(const paths::MachinePaths& paths,
                                           const process::Process& process, uint32_t viewer_uid) {
  if (!process.valid()) return base::Fail(ErrNoInspectGrant);
  const std::string path =
      base::JoinPath(InspectGrantFolder(paths), RecordName(process.Pid(), viewer_uid));
  auto fd = base::OpenRootOwnedFile(path, paths.run);
  if (!fd) return base::Fail(ErrNoInspectGrant);
  auto text = base::ReadFdCapped(fd->get(), kRecordLimit);
  if (!text) return base::Fail(ErrNoInspectGrant);
  std::optional<GrantRecord> r = Decode(*text);
  // A reused id fails here: a record with start 500 does not match a process that started at 900.
  // Alive comes last, after all the fields have matched.
  auto start = process.StartTime();
  if (!r || !start || r->pid != process.Pid() || r->start != *start || r->viewer != viewer_uid ||
      !process.Alive()) {
    return base::Fail(ErrNoInspectGrant);
  }
  return r->image;
}

}  // namespace quilo::identity
