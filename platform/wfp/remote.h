// The client's end of a filter daemon session (for engine_linux.cpp and remote_linux.cpp only).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "platform/wfp/engine.h"
#include "platform/wfp/wire.h"

namespace quilo::wfp {

class Session::Remote {
 public:
  // Connects to the daemon and opens the session there; every reply must come within
  // reply_limit of its request, as clock tells time.
  static base::Result<std::unique_ptr<Remote>> Connect(const std::string& socket_path,
                                                       const SessionOptions& options,
                                                       base::Clock& clock,
                                                       std::chrono::milliseconds reply_limit);
  // One request and its reply: the result lines, or the error the daemon's engine returned
  // (ErrEngineFailure when the daemon cannot be reached any more or missed the reply limit; the
  // connection is then closed, so a late reply is never taken for another request's).
  base::Result<std::vector<std::string>> Call(const wire::Message& request);
  bool connected() const { return fd_.valid(); }
  // Ends the connection (the daemon ends the session if it has not yet).
  void Disconnect() { fd_.reset(); }

 private:
  base::UniqueFd fd_;
  base::Clock* clock_ = nullptr;
  std::chrono::milliseconds reply_limit_{kFilterdReplyMargin};
};

}  // namespace quilo::wfp
