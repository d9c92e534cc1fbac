#include "maintenance/health/testing/standin_release.h"

#include <filesystem>

#include "base/files.h"
#include "core/windowsinstall/records.h"
#include "maintenance/health/health.h"

namespace quilo::health::testing {

releaseinfo::Info StandInInfo(uint64_t seq) {
  return releaseinfo::Info{"1." + std::to_string(seq) + ".0",
                           "1." + std::to_string(seq) + ".0.0",
                           seq,
                           std::string(40, 'a'),
                           "amd64",
                           "stable",
                           std::string(releaseinfo::kProduct),
                           "Quilo Tests"};
}

base::Error SetBuildInfoText(const std::string& program, const std::string& text) {
  // The text is not checked here, so a test can also store one that WriteBuildInfo would not
  // produce.
  return base::AtomicWrite(program + ".buildinfo", text, 0644);
}

base::Error SetBuildInfo(const std::string& program, const releaseinfo::Info& info) {
  std::string text;
  // On a refused identity nothing is written, and an earlier ".buildinfo" stays in force.
  if (releaseinfo::WriteBuildInfo(info, text) != 0) {
    return base::Error::New("invalid identity for a stand-in");
  }
  return SetBuildInfoText(program, text);
}

base::Error SetHealthExit(const std::string& program, int code) {
  return base::AtomicWrite(program + ".health", std::to_string(code), 0644);
}

base::Result<std::string> WriteStandInRelease(const windowsinstall::Layout& layout,
                                              const releaseinfo::Info& info,
                                              const std::string& standin) {
  base::Result<std::string> folder =
      layout.ReleasePath(windowsinstall::ReleaseIDOf(info, info.architecture));
  if (!folder) return folder;
  if (auto made = base::MakeFolders(*folder, 0755); !made) return base::Fail(made.error());
  for (std::string_view program : kReleasePrograms) {
    const std::string path = base::JoinPath(*folder, program);
    // A link to the one program where the file system allows it (the stand-in is large), a copy
    // otherwise.
    std::error_code ec;
    // An existing path also sets ec, so a second call for the same release takes the copy branch.
    std::filesystem::create_hard_link(standin, path, ec);
    if (ec) {
      base::Result<std::string> bytes = base::ReadFileCapped(standin, 256 << 20);
      if (!bytes) return base::Fail(bytes.error());
      if (base::Error err = base::AtomicWrite(path, *bytes, 0755)) return base::Fail(err);
    }
    if (base::Error err = SetBuildInfo(path, info)) return base::Fail(err);
  }
  return folder;
}

}  // namespace quilo::health::testing
