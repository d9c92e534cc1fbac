/*
 * Gives tests an echo server on background threads and a way to hold many client sockets open at
 * once. TcpEcho accepts on one thread and starts another per connection; its destructor sets stop_
 * and joins them. OpenClients starts its connects without blocking and then polls until each has
 * finished.
 */
#include "testing/wspeer/kit.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/socket/sockaddr_linux.h"

namespace quilo::wspeer {

TcpEcho::TcpEcho(const base::IpAddress& address) {
  auto l = socket::Listener::Listen(address, 0);
  if (!l) return;
  listener_ = std::move(*l);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p{listener_.handle(), POLLIN, 0};
      // stop_ is read only when poll returns without a connection, so the loop ends at most about
      // 50 ms after the last waiting client is accepted.
      if (poll(&p, 1, 50) <= 0) {
        if (stop_) return;
        continue;
      }
      int fd = accept4(listener_.handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conns_.emplace_back([fd] {
        std::vector<char> buf(16384);
        for (;;) {
          ssize_t n = recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          if (send(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        shutdown(fd, SHUT_WR);
        close(fd);
      });
    }
  });
}

TcpEcho::~TcpEcho() {
  stop_ = true;
  // The acceptor is joined first because it appends to conns_. The echo threads then end only when
  // their clients close or fail.
  if (thread_.joinable()) thread_.join();
  for (auto& t : conns_) t.join();
}

std::string OpenClients(const std::string& device, const base::IpAddress& to, uint16_t port,
                        int count, std::vector<base::UniqueFd>& out) {
  sockaddr_storage ss;
  const socklen_t len = socket::ToSockaddr(to, port, &ss);
  std::vector<pollfd> pending;
  for (int i = 0; i < count; ++i) {
    base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return "socket: " + std::string(strerror(errno));
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                   static_cast<socklen_t>(device.size() + 1)) != 0) {
      return "bind to device: " + std::string(strerror(errno));
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 &&
        errno != EINPROGRESS) {
      return "connect: " + std::string(strerror(errno));
    }
    // The raw descriptor stays valid here because out takes ownership and keeps the socket open.
    pending.push_back({fd.get(), POLLOUT, 0});
    out.push_back(std::move(fd));
  }
  while (!pending.empty()) {
    if (poll(pending.data(), pending.size(), 60'000) <= 0) return "connects did not complete";
    for (size_t i = 0; i < pending.size();) {
      if (pending[i].revents == 0) {
        ++i;
        continue;
      }
      int soerr = 0;
      socklen_t n = sizeof soerr;
      // A failed connect also wakes poll, so SO_ERROR decides whether it succeeded.
      if (getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &soerr, &n) != 0 || soerr != 0) {
        return "connect: " + std::string(strerror(soerr));
      }
      if (send(pending[i].fd, "x", 1, MSG_NOSIGNAL) != 1) return "send";
      // Erasing moves the next entry to i, so i stays put.
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return "";
}

}  // namespace quilo::wspeer
