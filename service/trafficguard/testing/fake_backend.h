// A firewall backend for tests of the guard: keeps the block, the marker and the installed set
// in memory, counts calls and fails the operations it is told to.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/trafficguard/backend.h"

namespace quilo::trafficguard {

class FakeBackend final : public Backend {
 public:
  struct State {
    bool blocked = false;
    bool marker = false;
    bool closed = false;
    std::vector<Permit> installed;
    std::vector<std::string> calls;  // operation names in order
    std::set<std::string> failing;   // operations that fail
  };

  // The fake's state outlives the guard that owns the backend.
  explicit FakeBackend(std::shared_ptr<State> s) : s_(std::move(s)) {}

  base::Error Block() override {
    if (auto err = call("Block")) return err;
    s_->blocked = true;
    return {};
  }
  base::Result<bool> Blocked() override {
    if (auto err = call("Blocked")) return base::Fail(err);
    return s_->blocked || s_->marker;
  }
  base::Error ClearStop() override {
    if (auto err = call("ClearStop")) return err;
    s_->marker = false;
    return {};
  }
  base::Error Close() override {
    if (auto err = call("Close")) return err;
    s_->closed = true;
    s_->installed.clear();
    return {};
  }
  base::Error Release() override {
    if (auto err = call("Release")) return err;
    s_->blocked = s_->marker = false;
    s_->installed.clear();
    return {};
  }
  base::Error Replace(const std::vector<Permit>& permits) override {
    if (auto err = call("Replace")) return err;
    s_->installed = permits;
    return {};
  }
  base::Error RequestStop() override {
    if (auto err = call("RequestStop")) return err;
    s_->marker = true;
    return {};
  }
  base::Result<bool> StopRequested() override {
    if (auto err = call("StopRequested")) return base::Fail(err);
    return s_->marker;
  }

 private:
  base::Error call(const char* op) {
    std::lock_guard lock(mu_);
    s_->calls.push_back(op);
    if (s_->failing.count(op)) return base::Error::New(std::string(op) + " failed (injected)");
    return {};
  }
  std::mutex mu_;
  std::shared_ptr<State> s_;
};

}  // namespace quilo::trafficguard
