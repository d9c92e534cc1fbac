// A Reality test peer: a TLS 1.3 server (OpenSSL) that opens the session id of each ClientHello
// with its private key, checks the time window and the short id, and answers a hello that opens
// with a fresh certificate bound to the client's proof (proxyengine/reality/auth.h); the opened
// connection's bytes are relayed to a backend (testing/vlessserver, over TLS, or any TCP
// server). A hello that does not open, or whose claim fails a check, is passed on unchanged,
// bytes and all, to the camouflage target (a TLS site), and the two are relayed raw.
//
// It serves inside whatever network namespace the thread that starts it is in. The fault
// options make it misbehave for the client's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/netaddr.h"
#include "platform/socket/socket.h"

namespace quilo::realityserver {

inline const base::Error ErrServer = base::Error::New("reality test server failed");

// How the server misbehaves after a hello that opens.
enum class Fault {
  kNone,
  kUnboundCertificate,  // the certificate's binding is made with another key
  kTls12,               // answers with TLS 1.2 (a downgrade)
  kKeyUpdateEachWrite,  // sends a KeyUpdate asking for one before every write to the client
};

class Server {
 public:
  struct Options {
    base::IpAddress address;
    uint16_t port = 0;                   // 0: any free port
    std::string private_key;             // X25519, 32 raw bytes
    std::vector<std::string> short_ids;  // raw, 0 to 8 bytes each
    // A claim's time may differ from the clock's by this much either way.
    std::chrono::seconds max_time_difference{60};
    base::Clock* clock = &base::RealClock();
    // The camouflage site: where hellos that do not open go.
    base::IpAddress target_address;
    uint16_t target_port = 0;
    // Where opened connections go; over TLS (no certificate check) when backend_tls.
    base::IpAddress backend_address;
    uint16_t backend_port = 0;
    bool backend_tls = true;
    Fault fault = Fault::kNone;
  };
  // Listens in the calling thread's namespace.
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  // Stops accepting, ends every connection and waits for them.
  ~Server();
  uint16_t port() const { return port_; }
  // Hellos that opened and passed the checks (whether the handshake then completed or not).
  int Opened() const { return opened_.load(); }
  // Connections passed on to the camouflage target.
  int Passed() const { return passed_.load(); }
  // Opened connections whose handshake completed and were relayed to the backend.
  int Relayed() const { return relayed_.load(); }

 private:
  Server() = default;
  void acceptLoop();
  void serve(base::UniqueFd fd);
  void serveOpened(base::UniqueFd fd, const std::string& hello_bytes, const std::string& auth_key);
  void passOn(base::UniqueFd fd, const std::string& hello_bytes);
  // Connects to address:port; the socket is tracked so that the destructor can end it.
  base::UniqueFd connectTo(const base::IpAddress& address, uint16_t port);
  void track(int fd);
  void untrack(int fd);

  Options options_;
  uint16_t port_ = 0;
  socket::Listener listener_;
  base::UniqueFd wake_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> live_;    // sockets of connections being served; shut down on destruction
  void* ssl_ctx_ = nullptr;  // the server side (certificates are set per connection)
  void* backend_ssl_ctx_ = nullptr;  // toward a TLS backend
  std::atomic<bool> stopping_{false};
  std::atomic<int> opened_{0};
  std::atomic<int> passed_{0};
  std::atomic<int> relayed_{0};
};

}  // namespace quilo::realityserver
