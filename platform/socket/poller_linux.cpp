/*
 * Waits on many descriptors at once through one epoll instance. Create registers two eventfds of
 * its own beside the handles that Add brings in, each under a reserved key, so Wait can tell a
 * stop or a wake from a caller's handle. Wait leaves the stop counter unread, so it stays readable
 * and ends later calls too, while the wake counter is read and so reset.
 */
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/socket/poller.h"

namespace quilo::socket {
namespace {

// The keys of the stop and wake events; Add refuses them.
constexpr uint64_t kStopKey = ~uint64_t{0};
constexpr uint64_t kWakeKey = ~uint64_t{0} - 1;
constexpr size_t kMaxEvents = 64;

}  // namespace

base::Result<Poller> Poller::Create() {
  base::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return base::Fail(base::OsErr("epoll_create1", "", errno));
  base::UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return base::Fail(base::OsErr("eventfd", "", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopKey;
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, stop.get(), &ev) != 0) {
    return base::Fail(base::OsErr("epoll_ctl", "", errno));
  }
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Fail(base::OsErr("eventfd", "", errno));
  // epoll_ctl copies ev during the call, so it can be reused with just the key changed.
  ev.data.u64 = kWakeKey;
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
    return base::Fail(base::OsErr("epoll_ctl", "", errno));
  }
  return Poller(std::move(epoll), std::move(stop), std::move(wake));
}

base::Error Poller::Add(int handle, uint64_t key) {
  // Under a reserved key the handle's events would pass for a stop or a wake in Wait and never
  // reach the caller.
  if (key == kStopKey || key == kWakeKey) return base::OsErr("epoll_ctl", "", EINVAL);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = key;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, handle, &ev) != 0) {
    return base::OsErr("epoll_ctl", "", errno);
  }
  return {};
}

void Poller::Remove(int handle) { epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, handle, nullptr); }

base::Result<size_t> Poller::Wait(std::span<Ready> ready, std::chrono::milliseconds timeout) {
  epoll_event events[kMaxEvents];
  // Also keeps ready[out++] in bounds, as an event fills at most one slot. An empty ready gives
  // max 0, which epoll_wait refuses with EINVAL.
  int max = static_cast<int>(std::min(ready.size(), kMaxEvents));
  for (;;) {
    int n = epoll_wait(epoll_.get(), events, max, static_cast<int>(timeout.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OsErr("epoll_wait", "", errno));
    }
    size_t out = 0;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kStopKey) return base::Fail(ErrStopped);
      if (events[i].data.u64 == kWakeKey) {
        uint64_t count = 0;
        // The read sets the counter back to 0: two wakes before it leave a count of 2 and cost one
        // early return. Left unread, it would end every later Wait at once.
        if (read(wake_.get(), &count, sizeof(count)) < 0) {
          // Another Wait took the wake first: nothing to clear.
        }
        continue;
      }
      ready[out++] = {events[i].data.u64, (events[i].events & EPOLLERR) != 0};
    }
    return out;
  }
}

void Poller::Stop() {
  uint64_t one = 1;
  if (write(stop_.get(), &one, sizeof(one)) < 0) {
    // An eventfd write fails only on overflow, which a count of stops cannot reach.
  }
}

void Poller::Wake() {
  uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof(one)) < 0) {
    // Only an overflow fails, and a wake that is already pending is enough.
  }
}

}  // namespace quilo::socket
