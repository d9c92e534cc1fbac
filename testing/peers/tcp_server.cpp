/*
 * Accepts TCP connections on one thread and runs the given function for each on another. Listen
 * prepares the socket, Serve starts acceptLoop, and Stop wakes that loop through an eventfd and
 * joins it before ending the connections. The threads share the tracked sockets under mu_.
 */
#include "testing/peers/tcp_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "testing/peers/peers.h"

namespace quilo::peers {

base::Result<std::unique_ptr<TcpServer>> TcpServer::Listen(const base::IpAddress& address,
                                                           uint16_t port) {
  std::unique_ptr<TcpServer> s(new TcpServer());
  auto l = socket::Listener::Listen(address, port);
  if (!l) return base::Fail(l.error());
  s->port_ = l->port();
  s->listener_ = std::move(*l);
  s->wake_.reset(eventfd(0, EFD_CLOEXEC));
  if (!s->wake_) return base::Fail(base::Wrap(ErrPeer, "%w: eventfd"));
  return s;
}

void TcpServer::Serve(ServeFn serve) {
  serve_ = std::move(serve);
  thread_ = std::thread([this] { acceptLoop(); });
}

TcpServer::~TcpServer() { Stop(); }

void TcpServer::Stop() {
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof(one));
  // Joined first, so no connection is added after conns_ is swapped out.
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  // Joined outside the lock, since an ending connection needs mu_ in Untrack.
  for (std::thread& t : conns) t.join();
}

void TcpServer::Track(int fd) {
  std::lock_guard lock(mu_);
  // Stop sets stopping_ before locking mu_, so a socket its sweep missed is caught here.
  if (stopping_) shutdown(fd, SHUT_RDWR);
  open_.insert(fd);
}

void TcpServer::Untrack(int fd) {
  std::lock_guard lock(mu_);
  open_.erase(fd);
}

void TcpServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_.handle(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    // After an interrupted poll, accept4 could block and miss the wake.
    if (p[0].revents == 0) continue;
    int fd = accept4(listener_.handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Tracked before its thread starts, so that a Stop racing the accept still reaches it.
    Track(fd);
    // Locked only after Track, which takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, fd] {
      serve_(fd);
      // Untracked before it closes: its number may be the next accepted socket's.
      Untrack(fd);
      close(fd);
    });
  }
}

}  // namespace quilo::peers
