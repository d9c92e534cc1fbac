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
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/netaddr.h"
#include "platform/socket/socket.h"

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
  uint16_t port() const { return port_; }
  // Streams carried to the backend, and connections relayed to the site untouched.
  int Served() const { return served_.load(); }
  int Relayed() const { return relayed_.load(); }

 private:
  Server() = default;
  void acceptLoop();
  void serve(int fd);
  void carry(int client, int site);
  // Keeps fd to be shut down when the server stops.
  void track(int fd);
  void untrack(int fd);

  Options options_;
  uint16_t port_ = 0;
  socket::Listener listener_;
  base::UniqueFd wake_;
  std::thread thread_;
  std::mutex mu_;  // guards conns_, open_ and stopping_
  std::vector<std::thread> conns_;
  std::set<int> open_;
  bool stopping_ = false;
  std::atomic<int> served_{0};
  std::atomic<int> relayed_{0};
};

}  // namespace quilo::shadowtlsserver
