#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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

}  // namespace

base::Result<std::unique_ptr<Swtpm>> Swtpm::Start(const std::string& dir) {
  const std::string state = dir + "/state";
  const std::string socket_path = dir + "/tpm.sock";
  if (auto made = base::MakeFolders(state, 0700); !made) return base::Fail(made.error());
  base::Result<base::UniqueFd> server = listenAt(socket_path);
  if (!server) return base::Fail(server.error());
  base::Result<base::UniqueFd> ctrl = listenAt(socket_path + ".ctrl");
  if (!ctrl) return base::Fail(ctrl.error());

  // The child finds the listening sockets as descriptors 3 and 4.
  std::vector<std::string> args = {kProgram,
                                   "socket",
                                   "--tpm2",
                                   "--tpmstate",
                                   "dir=" + state,
                                   "--server",
                                   "type=unixio,fd=3",
                                   "--ctrl",
                                   "type=unixio,fd=4",
                                   "--flags",
                                   "not-need-init,startup-clear",
                                   "--log",
                                   "file=" + dir + "/swtpm.log"};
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
    // Moved out of the way first, so that neither lands on the other's target.
    const int s = ::fcntl(server->get(), F_DUPFD, 10);
    const int c = ::fcntl(ctrl->get(), F_DUPFD, 10);
    if (s < 0 || c < 0 || ::dup2(s, 3) < 0 || ::dup2(c, 4) < 0) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execv(kProgram, argv.data());
    ::_exit(127);
  }
  // The parent's copies close here, so that once the TPM has ended nothing accepts connections.
  return std::unique_ptr<Swtpm>(new Swtpm(pid, "swtpm:path=" + socket_path));
}

void Swtpm::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Swtpm::~Swtpm() { Kill(); }

}  // namespace quilo::keystore::testing
