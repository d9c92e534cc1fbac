// A small VLESS server for tests: TLS on a listener, the request header checked against one user
// id, a TCP connection to the requested target (a name only through the server's own table of
// hosts) or, for the UDP command, a UDP socket connected to it, with the datagrams framed by
// length on the stream, and bytes relayed both ways. It serves inside whatever network namespace
// the thread that starts it is in.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/netaddr.h"
#include "base/uuid.h"
#include "testing/peers/tcp_server.h"

struct ssl_st;

namespace quilo::vlessserver {

inline const base::Error ErrServer = base::Error::New("vless test server failed");

using Hosts = std::vector<std::pair<std::string, base::IpAddress>>;

// A byte stream that one VLESS request arrives on when it is not the server's own TLS listener
// (the XHTTP test peer hands each of its sessions over this way).
class Duplex {
 public:
  virtual ~Duplex() = default;
  // Up to buffer.size() bytes from the client, waiting for some; 0 at the end of the client's
  // bytes, nothing once the stream has gone.
  virtual std::optional<size_t> Read(std::span<uint8_t> buffer) = 0;
  // All of data toward the client; false once the stream has gone.
  virtual bool Write(std::span<const uint8_t> data) = 0;
  // No more bytes toward the client.
  virtual void CloseWrite() = 0;
  // Whether the stream has gone (the client left, or the peer is stopping).
  virtual bool Gone() const = 0;
};

struct StreamCounts {
  std::atomic<int> refused{0};
  std::atomic<int> served{0};
  std::atomic<int> udp_datagrams{0};
};

// Serves one VLESS request on stream, as the listener serves one over TLS: the header checked
// against user, the target reached (a name only through hosts), bytes relayed both ways until
// both directions have ended or the stream has gone. Blocks; runs on the caller's thread and one
// of its own.
void ServeStream(const base::Uuid& user, const Hosts& hosts, Duplex& stream, StreamCounts& counts);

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
  uint16_t port() const { return tcp_->port(); }
  // Requests refused for a wrong user id or a malformed header.
  int Refused() const { return refused_.load(); }
  // Connections relayed to a target.
  int Served() const { return served_.load(); }
  // UDP datagrams sent on to a target.
  int UdpDatagrams() const { return udp_datagrams_.load(); }

 private:
  Server() = default;
  void serve(int fd);
  void relayUdp(ssl_st* ssl, int fd, int target);

  Options options_;
  void* ssl_ctx_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<peers::TcpServer> tcp_;  // stopped first when the server goes
  std::atomic<int> refused_{0};
  std::atomic<int> served_{0};
  std::atomic<int> udp_datagrams_{0};
};

}  // namespace quilo::vlessserver
