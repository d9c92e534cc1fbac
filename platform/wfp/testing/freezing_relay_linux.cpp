/*
 * Relays Unix-socket connections, one thread accepting and one more per client pumping bytes both
 * ways. The flags for freezing and stopping are atomics which the pump threads read as they loop,
 * while the news that a request was held goes through a mutex and condition variable to
 * WaitForHeld. Cut ends the threads and may be called again, as the destructor does.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/wfp/testing/freezing_relay.h"

namespace quilo::wfp {
namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than sun_path holds, so the zeroed last byte still ends the
  // string.
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

}  // namespace

FreezingRelay::FreezingRelay(std::string path, std::string upstream)
    : upstream_(std::move(upstream)) {
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = addressOf(path);
  ok_ = listener_ &&
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listener_.get(), 16) == 0;
  if (ok_) acceptor_ = std::thread([this] { acceptLoop(); });
}

FreezingRelay::~FreezingRelay() { Cut(); }

bool FreezingRelay::WaitForHeld() {
  std::unique_lock lock(mu_);
  return held_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
}

void FreezingRelay::Cut() {
  stopping_ = true;
  // Shutting the listener down wakes a blocked accept4, which then fails and ends acceptLoop. The
  // acceptor is joined first because it may still be adding to pipes_.
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : pipes_) t.join();
  pipes_.clear();
}

void FreezingRelay::acceptLoop() {
  while (!stopping_) {
    base::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    base::UniqueFd daemon(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = addressOf(upstream_);
    if (::connect(daemon.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // Leaving the iteration closes the client too, so it sees a hang-up.
      continue;
    }
    pipes_.emplace_back([this, c = std::move(client), d = std::move(daemon)]() mutable {
      relay(std::move(c), std::move(d));
    });
  }
}

void FreezingRelay::relay(base::UniqueFd client, base::UniqueFd daemon) {
  char buf[65536];
  while (!stopping_) {
    // The poll wakes now and then to notice Cut.
    pollfd p[2] = {{client.get(), POLLIN, 0}, {daemon.get(), POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;  // closing both passes the close on
      // Tested after the recv, so a close is still noticed when frozen. Bytes from either side are
      // then dropped, but only the client's set held_.
      if (frozen_) {
        if (i == 0) {
          std::lock_guard lock(mu_);
          held_ = true;
          held_cv_.notify_all();
        }
        continue;
      }
      if (::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

}  // namespace quilo::wfp
