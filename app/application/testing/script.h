// The service's side of the control pipe as a script, and the states a test scripts it with.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/application/mirror.h"

namespace quilo::application::scripted {

using autoconnect::Phase;
using control::Code;
using control::Command;

// Each is 32 hexadecimal digits, the length DecodeResponse demands of an epoch, and they differ,
// so a test can show the service under a new epoch.
inline const std::string kE = "0123456789abcdef0123456789abcdef";
inline const std::string kF = "fedcba9876543210fedcba9876543210";
inline const std::string kG = "00000000000000000000000000000001";

inline control::Snapshot state(const std::string& epoch, int64_t generation, Phase phase,
                        bool busy = false) {
  control::Snapshot s;
  s.epoch = epoch;
  s.generation = generation;
  s.phase = phase;
  s.busy = busy;
  s.selection = {.mode = "best"};
  return s;
}
// The candidate and the origin take the same country, so they agree; the coordinates stay 51 and
// 10 whatever country is passed.
inline control::Snapshot protectedIn(const std::string& epoch, int64_t generation,
                              const std::string& country = "DE") {
  control::Snapshot s = state(epoch, generation, Phase::kProtected);
  s.candidate = autoconnect::Candidate{"p", "n", country, "k"};
  s.origin = control::MapOrigin{country, 51, 10, "country"};
  return s;
}
// What a restarted service shows while it keeps traffic blocked.
inline control::Snapshot blockedRestart(const std::string& epoch, bool resume_required = true) {
  control::Snapshot s = state(epoch, 0, Phase::kFailed);
  s.traffic_blocked = true;
  s.failure_code = control::Failure::kTrafficBlocked;
  s.resume_required = resume_required;
  return s;
}

using Reply = base::Result<control::Response>;
// Replies built here go to the caller without passing through DecodeResponse, so a state it would
// refuse still arrives.
inline Reply ok(control::Snapshot s) { return control::Response{1, Code::kOK, std::move(s)}; }
inline Reply coded(Code code, control::Snapshot s) { return control::Response{1, code, std::move(s)}; }
inline Reply failed() { return base::Fail(control::ErrConnectionUnavailable); }

// The service as a script: each call takes the next reply and is recorded; a call with no reply
// left fails the test.
class Script {
 public:
  // The returned function holds a plain pointer to this Script, so the Script must outlive every
  // copy of it.
  CallFunc Func() {
    return [this](const base::Context&, const control::Request& req) -> Reply {
      std::lock_guard lock(mu_);
      // Recorded before the queue is looked at, so an unexpected call also shows in Sent and wakes
      // WaitForCount.
      sent_.push_back(req);
      changed_.notify_all();
      if (replies_.empty()) {
        ADD_FAILURE() << "unexpected call " << json::EnumName(req.command);
        return failed();
      }
      Reply r = std::move(replies_.front());
      replies_.pop_front();
      return r;
    };
  }
  void Add(Reply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  std::vector<control::Request> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<Command> Commands() {
    // Sent takes the lock; holding it here as well would deadlock, since std::mutex is not
    // recursive.
    std::vector<Command> out;
    for (const control::Request& r : Sent()) out.push_back(r.command);
    return out;
  }
  size_t Count() { return Sent().size(); }
  // Counts calls since the last Clear and has no time limit: with n = 2 and one call made, it
  // blocks until another arrives.
  void WaitForCount(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return sent_.size() >= n; });
  }
  // Forgets the calls only; replies still queued stay and answer the next ones.
  void Clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Reply> replies_;
  std::vector<control::Request> sent_;
};

}  // namespace quilo::application::scripted
