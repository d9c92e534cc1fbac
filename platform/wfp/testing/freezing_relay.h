// A stand-in between the filter daemon and its clients for tests of a daemon that stops
// answering: it passes every byte on until frozen; from then on it keeps what clients send (the
// daemon never sees it, so never answers) while still passing a client's close on to the daemon.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace quilo::wfp {

class FreezingRelay {
 public:
  // Listens on path (a Unix socket); each client gets a connection of its own to upstream.
  FreezingRelay(std::string path, std::string upstream);
  ~FreezingRelay();
  bool ok() const { return ok_; }
  void Freeze() { frozen_ = true; }
  // Waits until a request has been kept back since the freeze (the cap only keeps a broken
  // test from hanging).
  bool WaitForHeld();
  // Ends every connection and takes no more, as a daemon that died would.
  void Cut();

 private:
  void acceptLoop();
  // Until either side closes: bytes both ways, or, once frozen, the client's kept back.
  void relay(base::UniqueFd client, base::UniqueFd daemon);

  std::string upstream_;
  base::UniqueFd listener_;
  bool ok_ = false;
  std::atomic<bool> stopping_{false}, frozen_{false};
  std::thread acceptor_;
  std::vector<std::thread> pipes_;  // touched by the acceptor only, until it has ended
  std::mutex mu_;
  std::condition_variable held_cv_;
  bool held_ = false;
};

}  // namespace quilo::wfp
