#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "platform/keystore/testing/swtpm.h"

namespace quilo::keystore::testing {

namespace {

constexpr const char* kProgram = "/usr/bin/swtpm";

base::Result<base::UniqueFd> listenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return base::Fail(base::OsErr("bind", path, ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket left by an earlier TPM on the same state (a restart) is replaced.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::OsErr("socket", path, errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return base::Fail(base::OsErr("bind", path, errno));
  }
  if (::listen(fd.get(), 16) != 0) return base::Fail(base::OsErr("listen", path, errno));
  return fd;
}

// Runs the TPM program with args (after the program name, state folder and logging, which every
// mode shares), handing it fds (at most kMaxFds) as descriptors 3, 4, ... in order. Its pid.
constexpr size_t kMaxFds = 4;
base::Result<int> spawn(const std::string& dir, std::vector<std::string> mode,
                        const std::vector<int>& fds) {
  if (fds.size() > kMaxFds) return base::Fail(base::OsErr("spawn", kProgram, E2BIG));
  const std::string state = dir + "/state";
  if (auto made = base::MakeFolders(state, 0700); !made) return base::Fail(made.error());
  std::vector<std::string> args = {kProgram};
  args.insert(args.end(), mode.begin(), mode.end());
  for (const char* a : {"--tpm2", "--tpmstate"}) args.emplace_back(a);
  args.push_back("dir=" + state);
  for (const char* a : {"--flags", "not-need-init,startup-clear", "--log"}) args.emplace_back(a);
  args.push_back("file=" + dir + "/swtpm.log");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int parent = static_cast<int>(::getpid());

  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::OsErr("fork", kProgram, errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on. The TPM ends with the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Moved out of the way first, so that none lands on another's target.
    int moved[kMaxFds];
    const size_t n = fds.size();
    for (size_t i = 0; i < n; ++i) {
      moved[i] = ::fcntl(fds[i], F_DUPFD, 10);
      if (moved[i] < 0) ::_exit(127);
    }
    for (size_t i = 0; i < n; ++i) {
      if (::dup2(moved[i], static_cast<int>(3 + i)) < 0) ::_exit(127);
    }
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execv(kProgram, argv.data());
    ::_exit(127);
  }
  return static_cast<int>(pid);
}

}  // namespace

base::Result<std::unique_ptr<Swtpm>> Swtpm::Start(const std::string& dir) {
  const std::string socket_path = dir + "/tpm.sock";
  if (auto made = base::MakeFolders(dir + "/state", 0700); !made) return base::Fail(made.error());
  base::Result<base::UniqueFd> server = listenAt(socket_path);
  if (!server) return base::Fail(server.error());
  base::Result<base::UniqueFd> ctrl = listenAt(socket_path + ".ctrl");
  if (!ctrl) return base::Fail(ctrl.error());
  base::Result<int> pid = spawn(
      dir, {"socket", "--server", "type=unixio,fd=3", "--ctrl", "type=unixio,fd=4"},
      {server->get(), ctrl->get()});
  if (!pid) return base::Fail(pid.error());
  // The parent's copies close here, so that once the TPM has ended nothing accepts connections.
  return std::unique_ptr<Swtpm>(new Swtpm(*pid, "swtpm:path=" + socket_path));
}

base::Result<std::unique_ptr<Swtpm>> Swtpm::StartBehindDevice(const std::string& dir) {
  if (auto made = base::MakeFolders(dir, 0700); !made) return base::Fail(made.error());
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return base::Fail(base::OsErr("posix_openpt", "/dev/ptmx", errno));
  char name[128];
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), name, sizeof name) != 0) {
    return base::Fail(base::OsErr("ptsname", "/dev/ptmx", errno));
  }
  const std::string device = name;
  base::UniqueFd side(::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!side) return base::Fail(base::OsErr("open", device, errno));
  // TPM commands are binary: no echo, no line editing, no translation of any byte.
  termios raw{};
  if (::tcgetattr(side.get(), &raw) != 0)
    return base::Fail(base::OsErr("tcgetattr", device, errno));
  ::cfmakeraw(&raw);
  if (::tcsetattr(side.get(), TCSANOW, &raw) != 0) {
    return base::Fail(base::OsErr("tcsetattr", device, errno));
  }
  // Root's alone, as the kernel's TPM device is to anyone outside its group.
  if (::fchown(side.get(), 0, 0) != 0 || ::fchmod(side.get(), 0600) != 0) {
    return base::Fail(base::OsErr("chmod", device, errno));
  }
  // Character device mode on the master side, given as descriptor 3.
  base::Result<int> pid = spawn(dir, {"chardev", "--fd", "3"}, {master.get()});
  if (!pid) return base::Fail(pid.error());
  std::unique_ptr<Swtpm> tpm(new Swtpm(*pid, "device:" + device));
  tpm->device_ = device;
  tpm->device_hold_ = side.release();
  return tpm;
}

void Swtpm::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Swtpm::~Swtpm() {
  Kill();
  if (device_hold_ >= 0) ::close(device_hold_);
}

}  // namespace quilo::keystore::testing
