// A small TUIC version 5 server for tests: QUIC on a UDP port, each connection's uuid and token
// checked against its users, then its commands served: a Connect stream's target reached (a name
// only through the server's own table of hosts) and bytes relayed both ways, UDP packets relayed
// per association through a socket of the server's (answers go back the way the client's packet
// came: as datagrams, fragmented to fit, or on a unidirectional stream each), Dissociate closing
// an association, Heartbeat counted. It serves inside whatever network namespace the thread that
// starts it is in.
//
// A connection whose authentication fails, or that sends none within the authentication timeout,
// is closed with kAuthFailedCode and the reason "authentication failed".
#pragma once

#include <atomic>
#include <chrono>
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

namespace quilo::tuicserver {

inline const base::Error ErrServer = base::Error::New("tuic test server failed");

// The application close code of a failed authentication.
inline constexpr uint64_t kAuthFailedCode = 0x100;

class Server {
 public:
  struct User {
    std::string uuid;  // canonical text
    std::string password;
  };
  struct Options {
    base::IpAddress address;
    uint16_t port = 0;  // 0: any free port
    std::string cert_file, key_file;
    std::vector<User> users;
    std::vector<std::string> alpn = {"h3"};
    // Names the server resolves for a target; any other name is refused.
    std::vector<std::pair<std::string, base::IpAddress>> hosts;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds auth_timeout = std::chrono::seconds(10);
    base::Clock* clock = nullptr;  // null: the real clock
  };
  // Listens in the calling thread's namespace.
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  uint16_t port() const;

  // Connections authenticated, and refused (a wrong uuid or token, or none in time).
  int Authenticated() const { return authenticated_.load(); }
  int Refused() const { return refused_.load(); }
  // Connect streams relayed to their target.
  int Streams() const { return streams_.load(); }
  // UDP packets relayed to a target (whole, after reassembly), and answers sent back.
  int UdpServed() const { return udp_served_.load(); }
  int UdpAnswered() const { return udp_answered_.load(); }
  // Of those packets, the ones that came on a unidirectional stream ("quic" relay mode).
  int UdpOnStreams() const { return udp_on_streams_.load(); }
  // Packets that arrived in more than one fragment.
  int Reassembled() const { return reassembled_.load(); }
  int Heartbeats() const { return heartbeats_.load(); }
  int Dissociated() const { return dissociated_.load(); }
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Waits until pred holds of this server; false when it does not within limit of real time, so
  // that a broken test fails instead of hanging.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const base::MonoTime end = base::RealClock().Monotonic() + limit;
    while (!pred(*this)) {
      if (base::RealClock().Monotonic() > end) return false;
      (void)base::RealClock().Sleep(base::Context::Background(), std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  struct Conn;
  Server() = default;
  void acceptLoop();
  void serve(std::shared_ptr<quic::Connection> conn);

  Options options_;
  std::unique_ptr<quic::Listener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
  std::atomic<int> authenticated_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> streams_{0};
  std::atomic<int> udp_served_{0};
  std::atomic<int> udp_answered_{0};
  std::atomic<int> udp_on_streams_{0};
  std::atomic<int> reassembled_{0};
  std::atomic<int> heartbeats_{0};
  std::atomic<int> dissociated_{0};
  std::atomic<int> connections_{0};
};

}  // namespace quilo::tuicserver
