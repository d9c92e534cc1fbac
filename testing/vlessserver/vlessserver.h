// A small VLESS server for tests: TLS on a listener, the request header checked against one user
// id, a TCP connection to the requested target (a name only through the server's own table of
// hosts) or, for the UDP command, a UDP socket connected to it, with the datagrams framed by
// length on the stream, and bytes relayed both ways. It serves inside whatever network namespace
// the thread that starts it is in.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/netaddr.h"
#include "base/uuid.h"
#include "platform/socket/socket.h"

struct ssl_st;

namespace quilo::vlessserver {

inline const base::Error ErrServer = base::Error::New("vless test server failed");

class Server {
 public:
  struct Options {
    base::IpAddress address;
    uint16_t port = 0;  // 0: any free port
    std::string cert_file, key_file;
    base::Uuid user;
    // Names the server resolves for a request's target; any other name is refused.
    std::vector<std::pair<std::string, base::IpAddress>> hosts;
  };
  // Listens in the calling thread's namespace.
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  uint16_t port() const { return port_; }
  // Requests refused for a wrong user id or a malformed header.
  int Refused() const { return refused_.load(); }
  // Connections relayed to a target.
  int Served() const { return served_.load(); }
  // UDP datagrams sent on to a target.
  int UdpDatagrams() const { return udp_datagrams_.load(); }

 private:
  Server() = default;
  void acceptLoop();
  void serve(base::UniqueFd fd);
  void relayUdp(ssl_st* ssl, int fd, int target);

  Options options_;
  uint16_t port_ = 0;
  socket::Listener listener_;
  base::UniqueFd wake_;
  void* ssl_ctx_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> refused_{0};
  std::atomic<int> served_{0};
  std::atomic<int> udp_datagrams_{0};
};

}  // namespace quilo::vlessserver
