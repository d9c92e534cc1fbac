// A management pipe of the owner's name served in the test's own process, for the tests of
// clients: each request frame is recorded as it came and answered by the test's script.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/management/server.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"

namespace quilo::management::testing {

// A pipe of the owner's name served in this process: each request frame is recorded and
// answered by the script (nullopt: no answer; the connection stays open until the client goes).
class FakeServer {
 public:
  using Script = std::function<std::optional<std::string>(const std::string& request)>;

  // Listens on the owner's pipe below paths (the test must be root, as only root makes pipe
  // names); Listening says whether that worked.
  FakeServer(const paths::MachinePaths& paths, const std::string& owner, Script script);
  ~FakeServer();
  bool Listening() const { return listening_; }

  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Waits until n requests have been recorded.
  void WaitForRequests(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }
  // Waits until n connections have ended, with the bytes they sent.
  void WaitForEnded(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ >= n; });
  }

 private:
  void serve();

  Script script_;
  pipe::Listener listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::vector<pipe::Connection*> open_;
  int connections_ = 0;
  int ended_ = 0;
  bool stopping_ = false;
  bool listening_ = false;
};

}  // namespace quilo::management::testing
