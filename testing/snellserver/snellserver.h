// A small Snell server for tests: the disguise it is set up for taken off, the AEAD stream opened
// with the pre-shared key, the request's user key checked, the target reached (a name only
// through the server's own table of hosts) and bytes relayed both ways. It serves inside whatever
// network namespace the thread that starts it is in.
//
// A fault can be asked for, so that tests see what the client makes of a server that breaks the
// protocol.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "testing/peers/tcp_server.h"

namespace quilo::snellserver {

inline const base::Error ErrServer = base::Error::New("snell test server failed");

enum class Fault {
  kNone,
  kBadChunk,        // the first chunk of the target's bytes does not open
  kTruncatedChunk,  // the first chunk of the target's bytes is cut short, then the end
};

class Server {
 public:
  struct Options {
    base::IpAddress address;
    uint16_t port = 0;  // 0: any free port
    std::string psk;
    std::string userkey;    // "" accepts any
    std::string obfs_mode;  // "", "off", "http" or "tls"
    std::vector<std::pair<std::string, base::IpAddress>> hosts;
    Fault fault = Fault::kNone;
  };
  // Listens in the calling thread's namespace.
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  uint16_t port() const { return tcp_->port(); }
  // Streams relayed to a target; connections refused (a disguise or stream that did not open, a
  // wrong user key, a target out of reach).
  int Served() const { return served_.load(); }
  int Refused() const { return refused_.load(); }

 private:
  Server() = default;
  void serve(int fd);

  Options options_;
  std::unique_ptr<peers::TcpServer> tcp_;
  std::atomic<int> served_{0};
  std::atomic<int> refused_{0};
};

}  // namespace quilo::snellserver
