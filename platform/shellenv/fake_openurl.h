// A stand-in for OpenURL that records the addresses it is given instead of starting a browser.
// It applies the same address check, so a refused address is never recorded.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shellenv/shellenv.h"

namespace quilo::shellenv {

class URLRecorder {
 public:
  // An opener for the app's seam: CheckURL, then the address recorded (or fail, when set).
  std::function<base::Error(std::string_view)> Func() {
    return [this](std::string_view url) -> base::Error {
      if (base::Error err = CheckURL(url)) return err;
      std::lock_guard lock(mu_);
      if (fail_) return fail_;
      opened_.emplace_back(url);
      return {};
    };
  }
  // Every address opened so far, in order.
  std::vector<std::string> Opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Makes later opens fail with err (none: succeed again).
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  base::Error fail_;
};

}  // namespace quilo::shellenv
