/*
 * Runs a helper program as a child process with two pipes on its standard input and output, and
 * lets a helper take on another identity before it acts. The constructor starts the child;
 * WriteLine and ReadLine then exchange lines with it, with bytes read past a line kept for the
 * next ReadLine. Wait collects the exit status once and remembers it, and the destructor kills and
 * reaps a child that has not been waited for. On the helper's side, ApplyIdentityOptions reads the
 * leading options and hands them to Become.
 */
#include "platform/pipe/testing/peer_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace quilo::pipe::testing {

PeerProcess::PeerProcess(const std::string& exe, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies on 0 and 1 survive exec while the pipe descriptors themselves are close-on-exec.
  // The helper thus holds no write end of its own input and sees its end when the test closes it.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // As long as this process held the write end of the output pipe, ReadLine could not see the end
  // of output.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) throw std::runtime_error("posix_spawn " + exe);
}

PeerProcess::~PeerProcess() {
  CloseStdin();
  if (!waited_) {
    Kill();
    Wait();
  }
  if (out_ >= 0) close(out_);
}

std::string PeerProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Looked up before the deadline is checked, so a line already buffered is returned even with a
    // timeout of zero.
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // An unfinished line stays in buffered_ for the next call.
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    // A timeout and an interrupted poll both return to the top, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    // Output has ended: an unterminated last line is handed out once, and later calls return an
    // empty string.
    if (n <= 0) {
      std::string rest;
      rest.swap(buffered_);
      return rest;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

bool PeerProcess::WriteLine(const std::string& line) {
  if (in_ < 0) return false;
  std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void PeerProcess::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void PeerProcess::Kill() {
  // After Wait has reaped the child its id may belong to another process, so no signal is sent
  // then.
  if (!waited_ && pid_ > 0) kill(pid_, SIGKILL);
}

int PeerProcess::Wait() {
  if (waited_) return status_;
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

bool Become(uid_t real_uid, uid_t effective_uid, bool new_session) {
  if (new_session && setsid() < 0) return false;
  if (real_uid == 0 && effective_uid == 0) return true;
  // Groups and group ids change before the user ids, because giving up uid 0 takes away the right
  // to change them.
  if (setgroups(0, nullptr) < 0) return false;
  gid_t gid = static_cast<gid_t>(real_uid);
  if (setresgid(gid, gid, gid) < 0) return false;
  return setresuid(real_uid, effective_uid, effective_uid) == 0;
}

bool ApplyIdentityOptions(std::vector<std::string>& args) {
  uid_t real = 0, effective = 0;
  bool new_session = false;
  while (!args.empty()) {
    if (args[0] == "--setsid") {
      new_session = true;
      args.erase(args.begin());
    } else if (args[0] == "--uid" && args.size() > 1) {
      // "1000:0" gives real 1000 and effective 0; "1000" has no colon, so both are 1000.
      std::string v = args[1];
      size_t colon = v.find(':');
      real = static_cast<uid_t>(std::stoul(v.substr(0, colon)));
      effective =
          colon == std::string::npos ? real : static_cast<uid_t>(std::stoul(v.substr(colon + 1)));
      args.erase(args.begin(), args.begin() + 2);
    } else {
      break;
    }
  }
  return Become(real, effective, new_session);
}

}  // namespace quilo::pipe::testing
