// Small socket helpers for the transport tests: a TCP echo on a thread, and many client
// connections opened at once through an interface.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/netaddr.h"
#include "platform/socket/socket.h"

namespace quilo::wspeer {

// A TCP echo on address (any free port), each connection on a thread of its own.
class TcpEcho {
 public:
  explicit TcpEcho(const base::IpAddress& address);
  ~TcpEcho();
  uint16_t port() const { return listener_.port(); }

 private:
  socket::Listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;  // used by the accepting thread, then joined
};

// Opens count TCP connections to to:port from the calling thread's namespace, each bound to the
// interface named device, their connects at once; each sends one byte once connected. "" when
// all are open (appended to out), else what failed.
std::string OpenClients(const std::string& device, const base::IpAddress& to, uint16_t port,
                        int count, std::vector<base::UniqueFd>& out);

}  // namespace quilo::wspeer
