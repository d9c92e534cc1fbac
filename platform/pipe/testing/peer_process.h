// Test kit for tests with real processes: a child helper program with its standard input and
// output connected to the test, and the switch of identity that helpers make before acting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::pipe::testing {

// The error of a result, empty on success, so that a success fails an error check instead of
// reading an error that is not there.
template <class T>
base::Error ErrOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// A running helper. Its standard input stays open until CloseStdin (or the object goes away), so
// a helper can block on it to stay alive as long as the test needs.
class PeerProcess {
 public:
  PeerProcess(const std::string& exe, const std::vector<std::string>& args);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One line of output without its line feed; empty at end of output or after the timeout (a
  // safety net: a busy machine may take long to start a sanitized program).
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Writes line and a line feed to the helper's standard input; false when it cannot.
  bool WriteLine(const std::string& line);
  void CloseStdin();
  void Kill();
  // The exit status (128 + signal when a signal ended it).
  int Wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool waited_ = false;
  int status_ = -1;
};

// A private temporary root for MachinePaths::UnderRoot, short enough for socket paths and
// traversable by other uids (0755). Removed with everything below it when the object goes.
class TempRoot {
 public:
  const std::string& path() const { return dir_.path(); }

 private:
  tempdir::TempDir dir_{"q", 0755};
};

// For helpers: takes the given real, effective and saved ids (groups dropped first) and, when
// asked, starts a new session. Returns false on failure.
bool Become(uid_t real_uid, uid_t effective_uid, bool new_session);

// Parses the common helper options "--uid R[:E]" and "--setsid" from the front of args, applies
// them with Become and removes them. Returns false when applying failed.
bool ApplyIdentityOptions(std::vector<std::string>& args);

}  // namespace quilo::pipe::testing
