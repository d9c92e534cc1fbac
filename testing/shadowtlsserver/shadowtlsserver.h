// A small ShadowTLS (version 3) server for tests: each connection's hello is checked for the
// password's tag; a hello with it has its handshake relayed to the site (the site's encrypted
// records rewritten and tagged), and once the client's first tagged record comes the stream is
// carried to the backend; any other hello is relayed to the site untouched. It serves inside
// whatever network namespace the thread that starts it is in.
//
// A fault can be asked for, so that tests see what the client makes of a server that breaks the
// protocol.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "testing/peers/tcp_server.h"

namespace quilo::shadowtlsserver {

inline const base::Error ErrServer = base::Error::New("shadowtls test server failed");

enum class Fault {
  kNone,
  kPlainRelay,  // relays every connection to the site untouched, as a server of another password
  kBadTag,      // the first record of the stream toward the client carries a wrong tag
  kTruncated,   // the first record of the stream toward the client is cut short, then the end
};

class Server {
 public:
  struct Options {
    base::IpAddress address;
    uint16_t port = 0;  // 0: any free port
    std::string password;
    base::IpAddress site_address;  // the TLS site the handshake is relayed to
    uint16_t site_port = 443;
    base::IpAddress backend_address;  // the service the stream is carried to
    uint16_t backend_port = 0;
    Fault fault = Fault::kNone;
  };
  // Listens in the calling thread's namespace.
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  uint16_t port() const { return tcp_->port(); }
  // Streams carried to the backend, and connections relayed to the site untouched.
  int Served() const { return served_.load(); }
  int Relayed() const { return relayed_.load(); }

 private:
  Server() = default;
  void serve(int fd);
  void carry(int client, int site);

  Options options_;
  std::unique_ptr<peers::TcpServer> tcp_;
  std::atomic<int> served_{0};
  std::atomic<int> relayed_{0};
};

}  // namespace quilo::shadowtlsserver
