// A service manager channel held in memory, for tests of the handler: records every report and
// takes the control requests the test sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "service/servicehost/handler.h"

namespace quilo::servicehost::testing {

class FakeChannel : public ServiceChannel {
 public:
  base::Error Report(const scm::StatusReport& r) override {
    std::lock_guard lock(mu_);
    reports_.push_back(r);
    last_ = r;
    cv_.notify_all();
    return {};
  }
  scm::StatusReport LastReport() const override {
    std::lock_guard lock(mu_);
    return last_;
  }
  base::Queue<scm::ControlRequest>& Requests() override { return requests_; }

  void Send(uint32_t control) { (void)requests_.Push(scm::ControlRequest{control}); }
  // Waits until n reports have come (or limit has passed); returns the reports so far.
  std::vector<scm::StatusReport> WaitFor(
      size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return reports_.size() >= n; });
    return reports_;
  }
  std::vector<uint32_t> States() {
    std::lock_guard lock(mu_);
    std::vector<uint32_t> s;
    for (const auto& r : reports_) s.push_back(r.current_state);
    return s;
  }

  base::Queue<scm::ControlRequest> requests_;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<scm::StatusReport> reports_;
  scm::StatusReport last_;
};

}  // namespace quilo::servicehost::testing
