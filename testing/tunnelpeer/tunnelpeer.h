// A test peer for the proxies that tunnel through HTTP/2 over TLS (a certificate of the test
// CA): Naive (CONNECT with Basic credentials and the padding of proxyengine/naive, the target
// reached over TCP, a name only through the peer's table of hosts), the "grpc" transport (the
// gun stream of proxyengine/httpwire on POST <service>/Tun) and the "http" transport (PUT of the
// path, the bytes as they are), with the VLESS server of testing/vlessserver (or the handler
// given) behind each stream of the last two.
//
// Each HTTP/2 stream is served on a thread of its own; faults break the protocol on purpose so
// that tests see the client end that one connection. Counts are kept for tests to wait on.
//
// It serves inside whatever network namespace the thread that starts it is in, and goes away
// (every connection ended and its threads joined) with its object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/uuid.h"
#include "platform/socket/socket.h"
#include "proxyengine/httpwire/h1.h"
#include "testing/vlessserver/vlessserver.h"

namespace quilo::tunnelpeer {

inline const base::Error ErrPeer = base::Error::New("tunnel test peer failed");

enum class Mode { kNaive, kGrpc, kHttp };

enum class Fault {
  kNone,
  kBadPadding,      // naive: the first padded frame toward the client has non-zero padding
  kTruncatedFrame,  // the stream toward the client ends inside a frame (naive) or message (grpc)
};

struct Options {
  base::IpAddress address;
  uint16_t port = 0;  // 0: any free port
  std::string cert_pem, key_pem;
  Mode mode = Mode::kNaive;
  Fault fault = Fault::kNone;
  // Naive: the credentials expected; the padding offer is answered unless no_padding.
  std::string username, password;
  bool no_padding = false;
  // gRPC: the service name served ("" is the default); http: the path.
  std::string service_name;
  std::string path = "/";
  // gRPC and http: what serves each stream; null: the VLESS server for user.
  std::function<void(vlessserver::Duplex&)> handler;
  base::Uuid user;
  vlessserver::Hosts hosts;  // names the peer resolves (both modes)
};

struct Head {
  std::string method, authority, path;
  httpwire::Headers headers;
};

class Peer {
 public:
  static base::Result<std::unique_ptr<Peer>> Start(Options options);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  int Connections() const;  // TLS connections accepted
  int Refused() const;      // streams answered with an error status
  int Served() const;       // tunnels or gun streams that reached their target
  std::vector<Head> Seen() const;

  // Internal: what the stream threads report.
  void Record(const Head& h, bool served, bool refused);
  const Options& options() const { return options_; }

 private:
  Peer() = default;
  void acceptLoop();
  void serve(socket::Conn conn);

  Options options_;
  uint16_t port_ = 0;
  socket::Listener listener_;
  void* ssl_ctx_ = nullptr;
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below
  std::vector<std::thread> conns_;
  std::vector<socket::Conn*> live_;
  std::vector<int> wakes_;
  std::vector<Head> seen_;
  int connections_ = 0, refused_ = 0, served_ = 0;
  bool stopping_ = false;
};

}  // namespace quilo::tunnelpeer
