// The TCP side of the test peers: a listener whose connections are each served on a thread of
// their own, and a stop that ends them all.
//
// Stopping (or destroying the server) stops accepting, shuts down every socket still tracked, so
// that a connection blocked in a read sees the end, and joins every connection's thread. A peer
// whose connections use sockets of their own (a target it dialled) tracks them too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/netaddr.h"
#include "platform/socket/socket.h"

namespace quilo::peers {

class TcpServer {
 public:
  // Serves one accepted connection; the server closes the socket after it returns.
  using ServeFn = std::function<void(int fd)>;

  // Listens on address:port (0: any free port) in the calling thread's namespace; nothing is
  // accepted before Serve.
  static base::Result<std::unique_ptr<TcpServer>> Listen(const base::IpAddress& address,
                                                         uint16_t port);
  // Accepts from now on, serving each connection with serve on a thread of its own. Once.
  void Serve(ServeFn serve);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  uint16_t port() const { return port_; }
  // True once Stop began: a serve loop that polls with a timeout ends on it.
  bool stopping() const { return stopping_.load(); }
  // Registers a socket a connection uses, so that Stop shuts it down; Untrack before closing
  // it. A socket tracked after Stop began is shut down at once. The accepted socket is tracked
  // while serve runs.
  void Track(int fd);
  void Untrack(int fd);
  // Stops accepting, shuts every tracked socket down and joins every connection's thread. Once;
  // later calls return at once. Not from a connection's own thread.
  void Stop();

 private:
  TcpServer() = default;
  void acceptLoop();

  ServeFn serve_;
  uint16_t port_ = 0;
  socket::Listener listener_;
  base::UniqueFd wake_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards conns_ and open_
  std::vector<std::thread> conns_;
  std::set<int> open_;
};

}  // namespace quilo::peers
