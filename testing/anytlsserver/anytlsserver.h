// A small AnyTLS server for tests: TLS on a listener, the session's password digest checked, then
// the frames of its streams served on one thread per session: each stream's target reached (a
// name only through the server's own table of hosts) and bytes relayed both ways, a FIN passed on
// as a half-close. It serves inside whatever network namespace the thread that starts it is in.
//
// A fault can be asked for, so that tests see what the client makes of a server that breaks the
// protocol: a frame cut short, or a padding scheme that does not parse.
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
#include "testing/peers/tcp_server.h"

struct ssl_st;

namespace quilo::anytlsserver {

inline const base::Error ErrServer = base::Error::New("anytls test server failed");

enum class Fault {
  kNone,
  kTruncatedFrame,    // the first stream's answer: a frame header, part of its data, then the end
  kBadPaddingScheme,  // answers the client's settings with a scheme whose range runs backwards
};

class Server {
 public:
  struct Options {
    base::IpAddress address;
    uint16_t port = 0;  // 0: any free port
    std::string cert_file, key_file;
    std::string password;
    // Names the server resolves for a stream's target; any other name is refused.
    std::vector<std::pair<std::string, base::IpAddress>> hosts;
    // The scheme the server wants clients to use; a client naming another gets it sent. Empty:
    // the clients' default.
    std::string padding_scheme;
    Fault fault = Fault::kNone;
  };
  // Listens in the calling thread's namespace.
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  uint16_t port() const { return tcp_->port(); }
  // Sessions refused for a wrong password digest, and sessions accepted.
  int Refused() const { return refused_.load(); }
  int Sessions() const { return sessions_.load(); }
  // Streams relayed to a target; padding schemes sent to clients.
  int Streams() const { return streams_.load(); }
  int SchemesSent() const { return schemes_sent_.load(); }
  // Padding bytes received in kWaste frames (the client shapes its first packets).
  long WasteBytes() const { return waste_bytes_.load(); }

 private:
  Server() = default;
  void serve(int fd);

  Options options_;
  void* ssl_ctx_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<peers::TcpServer> tcp_;  // stopped first when the server goes
  std::atomic<int> refused_{0};
  std::atomic<int> sessions_{0};
  std::atomic<int> streams_{0};
  std::atomic<int> schemes_sent_{0};
  std::atomic<long> waste_bytes_{0};
};

}  // namespace quilo::anytlsserver
