/*
 * Starts a program through pkexec or sudo, or directly, and reports how it ended. For the tools,
 * RunAsAdministrator duplicates the image descriptor, starts the tool and hands both to a ToolRun.
 * The caller's repeated Wait calls then drive the run: pkexec is one process, while sudo takes
 * two, the second started from inside Wait. ConsentingElevation skips the tool and spawns from the
 * descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/process.h"
#include "platform/shellenv/run_as_admin.h"

namespace quilo::shellenv {

namespace {

// The path under which another process (the root tool) reaches this process's descriptor.
std::string descriptorPath(int fd) {
  // The pid is spelled out because /proc/self would mean the tool once the tool resolves it; pid
  // 4200 and descriptor 7 give "/proc/4200/fd/7".
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

base::Result<base::UniqueFd> openTool(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::OsErr("open", path, errno));
  return fd;
}

base::Result<process::Process> spawnTool(const std::string& tool, std::vector<std::string> args,
                                         const AdminCommand& command) {
  auto fd = openTool(tool);
  if (!fd) return base::Fail(fd.error());
  process::SpawnOptions options;
  options.args = std::move(args);
  options.working_dir = command.working_dir;
  return process::Spawn(fd->get(), options);
}

// Owns the duplicated descriptor, since the /proc path given to the tool resolves only while it is
// open: the run object has to outlive the start of the program.
class ToolRun : public AdminRun {
 public:
  ToolRun(ElevationTool tool, std::string path, base::UniqueFd image, AdminCommand command,
          process::Process validation)
      : tool_(tool),
        path_(std::move(path)),
        image_(std::move(image)),
        command_(std::move(command)),
        current_(std::move(validation)) {}

  base::Result<int> Wait(std::chrono::milliseconds timeout) override {
    base::Result<int> code = current_.Wait(timeout);
    if (!code) return code;
    if (tool_ == ElevationTool::kPkexec) {
      if (*code == kPkexecDismissed || *code == kPkexecNotAuthorized) {
        return base::Fail(ErrElevationDeclined);
      }
      return code;
    }
    // Only sudo gets here; for pkexec validating_ stays true and is not read.
    if (validating_) {
      // sudo's prompt has ended: the consent is now cached for the run itself.
      if (*code != 0) return base::Fail(ErrElevationDeclined);
      validating_ = false;
      // -n makes sudo fail instead of prompting again, and -- ends its options, so what follows is
      // taken as the program and its arguments.
      std::vector<std::string> args = {path_, "-n", "--", descriptorPath(image_.get())};
      args.insert(args.end(), command_.args.begin(), command_.args.end());
      auto run = spawnTool(path_, std::move(args), command_);
      if (!run) return base::Fail(run.error());
      current_ = std::move(*run);
      // The program has only just started, so the caller is told to wait again; waiting here as
      // well could stretch this call beyond its timeout.
      return base::Fail(process::ErrWaitTimeout);
    }
    return code;
  }

 private:
  ElevationTool tool_;
  std::string path_;
  base::UniqueFd image_;
  AdminCommand command_;
  process::Process current_;
  bool validating_ = true;
};

class ToolElevationImpl : public Elevation {
 public:
  ToolElevationImpl(ElevationTool tool, std::string path) : tool_(tool), path_(std::move(path)) {}

  base::Result<std::unique_ptr<AdminRun>> RunAsAdministrator(const AdminCommand& command) override {
    if (path_.empty()) return base::Fail(ErrNoElevationTool);
    // The copy gets a number of 3 or higher, clear of the standard streams, and is close-on-exec:
    // the tool reaches it through /proc, not by inheritance.
    base::UniqueFd image(fcntl(command.image_fd, F_DUPFD_CLOEXEC, 3));
    if (!image.valid()) return base::Fail(base::OsErr("dup", "", errno));
    std::vector<std::string> args = {path_};
    if (tool_ == ElevationTool::kPkexec) {
      args.push_back(descriptorPath(image.get()));
      args.insert(args.end(), command.args.begin(), command.args.end());
    } else {
      // The program is not named yet; Wait passes it to sudo once this step has ended with 0.
      args.push_back("-v");
    }
    auto first = spawnTool(path_, std::move(args), command);
    if (!first) return base::Fail(first.error());
    return std::unique_ptr<AdminRun>(
        new ToolRun(tool_, path_, std::move(image), command, std::move(*first)));
  }

 private:
  ElevationTool tool_;
  std::string path_;
};

class DirectRun : public AdminRun {
 public:
  explicit DirectRun(process::Process p) : process_(std::move(p)) {}
  base::Result<int> Wait(std::chrono::milliseconds timeout) override {
    return process_.Wait(timeout);
  }

 private:
  process::Process process_;
};

class ConsentingElevationImpl : public Elevation {
 public:
  base::Result<std::unique_ptr<AdminRun>> RunAsAdministrator(const AdminCommand& command) override {
    process::SpawnOptions options;
    options.args = {descriptorPath(command.image_fd)};
    options.args.insert(options.args.end(), command.args.begin(), command.args.end());
    options.working_dir = command.working_dir;
    auto p = process::Spawn(command.image_fd, options);
    if (!p) return base::Fail(p.error());
    return std::unique_ptr<AdminRun>(new DirectRun(std::move(*p)));
  }
};

bool rootRegularFile(const char* path) {
  // lstat does not follow links, so a symbolic link fails S_ISREG. The mask 0022 picks the write
  // bits of group and others: 0755 passes, 0775 leaves 0020 and is refused.
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0022) == 0;
}

}  // namespace

std::unique_ptr<Elevation> ConsentingElevation() {
  return std::make_unique<ConsentingElevationImpl>();
}

std::unique_ptr<Elevation> ToolElevation(ElevationTool tool, std::string path) {
  return std::make_unique<ToolElevationImpl>(tool, std::move(path));
}

std::unique_ptr<Elevation> SystemElevation() {
  if (rootRegularFile("/usr/bin/pkexec"))
    return ToolElevation(ElevationTool::kPkexec, "/usr/bin/pkexec");
  if (rootRegularFile("/usr/bin/sudo")) return ToolElevation(ElevationTool::kSudo, "/usr/bin/sudo");
  // An empty path makes RunAsAdministrator answer ErrNoElevationTool before it looks at the tool
  // kind, so kPkexec has no effect here.
  return ToolElevation(ElevationTool::kPkexec, "");
}

}  // namespace quilo::shellenv
