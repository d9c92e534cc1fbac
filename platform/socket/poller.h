// Waits for several handles (sockets, listeners, a TUN) to become readable at once, and can be
// stopped from another thread. The loop of a thread that serves many sockets:
//
//   auto poller = socket::Poller::Create();
//   poller->Add(listener.handle(), kListener);
//   for (;;) {
//     auto n = poller->Wait(ready, std::chrono::milliseconds(-1));
//     if (!n) return;  // stopped
//     ...
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/fd.h"

namespace quilo::socket {

// Stop was called: the waiting loop is to end.
inline const base::Error ErrStopped = base::Error::New("poller stopped");

class Poller {
 public:
  // A poller watching nothing yet. Fails only when the system is out of descriptors.
  static base::Result<Poller> Create();
  Poller() = default;

  // Watches handle for readability; Wait reports it under key. A handle is added once.
  base::Error Add(int handle, uint64_t key);
  // Stops watching handle (before it is closed).
  void Remove(int handle);

  struct Ready {
    uint64_t key = 0;
    bool error = false;  // the handle reported an error (a TUN that went away)
  };
  // Waits until a watched handle is readable or timeout passes (negative: no limit), and fills
  // ready with the handles that are: their number, 0 on timeout. ErrStopped once Stop was
  // called, at once and for good.
  base::Result<size_t> Wait(std::span<Ready> ready, std::chrono::milliseconds timeout);
  // Makes the current and every later Wait fail with ErrStopped. May be called from any thread.
  void Stop();
  // Makes the current Wait, or the next one, return at once (with what is ready, maybe nothing);
  // wakes that come before the Wait returns count as one. May be called from any thread.
  void Wake();

 private:
  Poller(base::UniqueFd epoll, base::UniqueFd stop, base::UniqueFd wake)
      : epoll_(std::move(epoll)), stop_(std::move(stop)), wake_(std::move(wake)) {}
  base::UniqueFd epoll_;
  base::UniqueFd stop_;
  base::UniqueFd wake_;
};

}  // namespace quilo::socket
