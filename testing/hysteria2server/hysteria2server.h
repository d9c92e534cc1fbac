// A small Hysteria2 server for tests: QUIC with HTTP/3 on a UDP port, the password of the
// client's authentication request checked (a wrong one is answered as a plain web server would,
// 404), then each bidirectional stream's target reached (a name only through the server's own
// table of hosts) and bytes relayed both ways, and UDP messages relayed through a socket per
// session, answers cut to the datagram size. With an obfuscation password every packet is
// salamander-obfuscated. It serves inside whatever network namespace the thread that starts it
// is in.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/task_group.h"
#include "proxyengine/quic/quic.h"

namespace quilo::hysteria2server {

inline const base::Error ErrServer = base::Error::New("hysteria2 test server failed");

class Server {
 public:
  struct Options {
    base::IpAddress address;
    uint16_t port = 0;  // 0: any free port
    std::string cert_pem, key_pem;
    std::string password;
    std::string obfs_password;  // "": packets as they are
    // A packet filter of the test's own in place of salamander (a link that goes silent).
    std::shared_ptr<quic::PacketObfuscator> filter;
    bool udp = true;  // answers that it carries UDP, and does
    // Names the server resolves for a target; any other name is refused.
    std::vector<std::pair<std::string, base::IpAddress>> hosts;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
    base::Clock* clock = nullptr;
  };
  // Listens in the calling thread's namespace.
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  // Closes every connection and waits for the server's threads.
  ~Server();
  uint16_t port() const;
  // Connections refused for a wrong password, and connections authenticated.
  int Refused() const { return refused_.load(); }
  int Sessions() const { return sessions_.load(); }
  // Streams relayed to a target; UDP messages (whole, after reassembly) relayed.
  int Streams() const { return streams_.load(); }
  int UdpMessages() const { return udp_messages_.load(); }

 private:
  Server() = default;
  void acceptLoop();
  void serve(std::shared_ptr<quic::Connection> conn);
  void serveStream(std::unique_ptr<quic::Stream> stream);
  void serveUdp(const std::shared_ptr<quic::Connection>& conn);
  base::Result<base::IpAddress> resolve(const std::string& host) const;

  Options options_;
  std::unique_ptr<quic::Listener> listener_;
  base::Context ctx_;
  std::function<void()> cancel_;
  base::TaskGroup tasks_;
  std::atomic<int> refused_{0};
  std::atomic<int> sessions_{0};
  std::atomic<int> streams_{0};
  std::atomic<int> udp_messages_{0};
};

}  // namespace quilo::hysteria2server
