// A test peer for the stream transports: TLS on a listener, the client's upgrade request checked
// (path, Host), answered with 101 ("ws" with its accept key, "httpupgrade" plain), and the bytes
// inside handed to a protocol server (the VLESS or VMess test server's ServeStream) as a Duplex.
// Faults make it break the transport on purpose. It serves inside whatever network namespace the
// thread that starts it is in.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/netaddr.h"
#include "platform/socket/socket.h"
#include "testing/vlessserver/vlessserver.h"

namespace quilo::wspeer {

inline const base::Error ErrServer = base::Error::New("transport test peer failed");

enum class Kind { kWs, kHttpUpgrade };

enum class Fault {
  kNone,
  kRefuse,          // answers 403 instead of 101
  kBadAccept,       // ws: a wrong Sec-WebSocket-Accept
  kMaskedFrame,     // ws: the first frame toward the client is masked
  kTruncatedFrame,  // ws: a frame announcing more bytes than come before the close
};

// Serves the tunnelled bytes of one upgraded connection; returns when it is done with them.
using Handler = std::function<void(vlessserver::Duplex&)>;

class Server {
 public:
  struct Options {
    base::IpAddress address;
    uint16_t port = 0;  // 0: any free port
    std::string cert_file, key_file;
    Kind kind = Kind::kWs;
    std::string path = "/";  // the request path it upgrades; any other is answered 404
    std::string host;        // the Host it expects; "" takes any
    Fault fault = Fault::kNone;
    Handler handler;
  };
  // Listens in the calling thread's namespace.
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  // Connections upgraded, and requests refused (wrong path, Host, or not an upgrade).
  int Upgraded() const { return upgraded_.load(); }
  int Refused() const { return refused_.load(); }
  // Connections being served right now.
  int Open() const { return open_.load(); }

 private:
  Server() = default;
  void acceptLoop();
  void serve(base::UniqueFd fd);

  Options options_;
  uint16_t port_ = 0;
  socket::Listener listener_;
  base::UniqueFd wake_;
  void* ssl_ctx_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> upgraded_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> open_{0};
};

}  // namespace quilo::wspeer
