// Proxy peers and test servers for network tests, run inside a network namespace the test made
// (testing/netns):
// the Debian proxy programs (microsocks, tinyproxy, ss-server, trojan) as child processes, and an
// HTTPS test server (plain answers and DNS over HTTPS) on a thread.
//
// Everything binds to the addresses given (test hosts in 198.18.0.0/15) and goes away when its
// object does.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "base/fd.h"
#include "base/netaddr.h"
#include "platform/socket/socket.h"
#include "testing/netns/netns.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::peers {

inline const base::Error ErrPeer = base::Error::New("test peer failed");

using Netns = netns::NetNamespace;

// Whether the test runs as root, as network namespaces need.
bool IsRoot();

// Runs a shell command inside the namespace; its output, or an error with the output.
base::Result<std::string> Sh(const Netns& ns, const std::string& cmd);
// curl from ns through the SOCKS5 proxy at proxy ("host:port", names resolved by the proxy):
// the body of url, or the failure's text.
std::string CurlViaSocks(const Netns& ns, const std::string& proxy, const std::string& url);

// The shared client/peer link (198.18.<subnet>.1 and .2 over a veth pair) with the client's
// default route through the peer, as a machine's physical network would give it.
base::Result<netns::PeerLink> MakeLink(uint8_t subnet = 0);

// A child process in a namespace; killed and reaped when the object goes away.
class Process {
 public:
  // Starts argv inside ns, with stdout and stderr to log_path.
  static base::Result<Process> Spawn(const Netns& ns, std::vector<std::string> argv,
                                     const std::string& log_path = "/dev/null");
  // The same, forked from the calling thread, which the child outlives by no more than a moment:
  // it is killed when that thread ends (the test process crashing included). For a caller whose
  // thread lives as long as the peer should, such as a test's main thread.
  static base::Result<Process> SpawnTied(const Netns& ns, std::vector<std::string> argv,
                                         const std::string& log_path = "/dev/null");
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Process& operator=(Process&& o) noexcept;
  ~Process();
  pid_t pid() const { return pid_; }

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Waits (a few seconds at most, polling) until address:port accepts TCP inside ns.
base::Error WaitForPort(const Netns& ns, const base::IpAddress& address, uint16_t port);

// The peers' files (certificates, configurations) go into a temporary folder of the test kit.
using TempDir = tempdir::TempDir;

// A test CA (testing/testca) and one server certificate for the given IP addresses and name,
// written to dir for the peer programs: ca.pem, server.pem (the certificate), server.key.
struct Certificates {
  std::string ca_pem;  // the CA certificate's text
  std::string ca_file, cert_file, key_file;
  static base::Result<Certificates> Make(const TempDir& dir,
                                         const std::vector<base::IpAddress>& ips,
                                         const std::string& name);
};

// A TLS server context (an SSL_CTX*, to be freed with SSL_CTX_free) serving the certificate
// chain and key of those files.
base::Result<void*> ServerTlsContext(const std::string& cert_file, const std::string& key_file);

// Listens on address:port inside ns and serves each accepted connection with serve, one at a
// time, on a thread of its own until destroyed. serve may move the connection out to keep it.
class ConnServer {
 public:
  ConnServer(const Netns& ns, const base::IpAddress& address, uint16_t port,
             std::function<void(socket::Conn&)> serve);
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;
  // Whether it listens.
  bool ok() const { return listener_.valid(); }

 private:
  socket::Listener listener_;
  std::function<void(socket::Conn&)> serve_;
  std::thread thread_;
};

// An HTTPS server on a thread inside a namespace. GET of any path answers 200 with body (or 204);
// POST to /dns-query answers DNS queries for the names in dns (A records), NXDOMAIN otherwise.
class HttpsServer {
 public:
  struct Options {
    base::IpAddress address;
    uint16_t port = 0;  // 0: any free port
    std::string cert_file, key_file;
    std::string body = "hello from the test server\n";
    // GET answers 204 with no body instead (a connectivity check).
    bool no_content = false;
    std::map<std::string, base::IpAddress> dns;
    // DNS answers in chunked transfer coding: several chunks (one with an extension), each
    // written on its own, and a trailer field.
    bool chunked_dns = false;
    // Each connection on a thread of its own, so that a client holding one open (keep-alive)
    // does not hold up the next; the server otherwise serves one connection at a time.
    bool concurrent = false;
  };
  static base::Result<std::unique_ptr<HttpsServer>> Start(const Netns& ns, Options options);
  ~HttpsServer();
  uint16_t port() const { return port_; }
  int Requests() const { return requests_.load(); }
  int DnsQueries() const { return dns_queries_.load(); }
  // Peer addresses of the connections served, in order.
  std::vector<std::string> Peers() const;

 private:
  HttpsServer() = default;
  void serve(int fd);
  Options options_;
  uint16_t port_ = 0;
  socket::Listener listener_;
  base::UniqueFd wake_;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::atomic<int> dns_queries_{0};
  mutable std::mutex mu_;
  std::vector<std::string> peers_;
  std::vector<std::thread> conns_;  // concurrent connections, joined at the end
  std::vector<int> conn_fds_;       // their sockets, shut down at the end
  void* ssl_ctx_ = nullptr;
};

// The Debian proxy programs, listening on address:port inside ns.
base::Result<Process> StartMicrosocks(const Netns& ns, const TempDir& dir,
                                      const base::IpAddress& address, uint16_t port,
                                      const std::string& user = "",
                                      const std::string& password = "");
// Dante's SOCKS server; with user set, username/password authentication against the system's
// users is not what tests want, so it serves without authentication only.
// It also serves UDP ASSOCIATE; external names further addresses its connections and UDP relays
// may leave from (another family's).
base::Result<Process> StartDante(const Netns& ns, const TempDir& dir,
                                 const base::IpAddress& address, uint16_t port,
                                 const std::vector<base::IpAddress>& external = {});
base::Result<Process> StartTinyproxy(const Netns& ns, const TempDir& dir,
                                     const base::IpAddress& address, uint16_t port);
base::Result<Process> StartSsServer(const Netns& ns, const TempDir& dir,
                                    const base::IpAddress& address, uint16_t port,
                                    const std::string& method, const std::string& password);
// With tied, the program is started with Process::SpawnTied.
base::Result<Process> StartTrojan(const Netns& ns, const TempDir& dir,
                                  const base::IpAddress& address, uint16_t port,
                                  const std::string& password, const Certificates& certs,
                                  bool tied = false);

// A Shadowsocks server for the 2022 methods (no Debian package serves them), on threads inside
// ns: one user key, targets given as IP addresses; UDP on the same port. A key "iPSK:uPSK" makes
// it a server that knows its one user by the identity header (TCP only).
class Ss2022Server {
 public:
  static base::Result<std::unique_ptr<Ss2022Server>> Start(const Netns& ns,
                                                           const base::IpAddress& address,
                                                           uint16_t port, const std::string& method,
                                                           const std::string& key_base64);
  ~Ss2022Server();
  int Served() const { return served_.load(); }
  int Refused() const { return refused_.load(); }
  // UDP datagrams relayed to a target, and UDP packets refused (they did not open, or were
  // replayed or stale).
  int UdpServed() const { return udp_served_.load(); }
  int UdpRefused() const { return udp_refused_.load(); }

 private:
  Ss2022Server() = default;
  void serve(int fd);
  void serveUdp();
  std::string method_;
  std::string key_;
  std::string identity_key_;  // empty: no identity header expected
  socket::Listener listener_;
  base::UniqueFd wake_;
  std::jthread thread_;
  base::UniqueFd udp_;
  std::jthread udp_thread_;
  // Keeps fd in open_ until the scope ends, unless the server is stopping (then shut down at once).
  void track(int fd);
  void untrack(int fd);
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> open_;  // client and upstream sockets of the connections being relayed
  bool stopping_ = false;
  std::atomic<int> served_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> udp_served_{0};
  std::atomic<int> udp_refused_{0};
};

// A TLS server for one connection, on a thread in the calling thread's namespace: it completes
// the handshake, reads read_before_reset bytes of application data, then resets the connection
// (SO_LINGER 0, then close) while the client is still sending.
class ResettingTlsServer {
 public:
  static base::Result<std::unique_ptr<ResettingTlsServer>> Start(const base::IpAddress& address,
                                                                 const std::string& cert_file,
                                                                 const std::string& key_file,
                                                                 size_t read_before_reset);
  ~ResettingTlsServer();
  uint16_t port() const { return listener_.port(); }
  // Set once the connection was reset, or the server gave up on it.
  const base::Event& Done() const { return done_; }
  bool WasReset() const { return reset_.load(); }

 private:
  ResettingTlsServer() = default;
  void serve();
  size_t read_before_reset_ = 0;
  socket::Listener listener_;
  std::thread thread_;
  base::Event done_;
  std::atomic<bool> reset_{false};
  void* ssl_ctx_ = nullptr;
};

// Whether a program is installed (tests of a peer need it).
bool HaveProgram(const std::string& name);

}  // namespace quilo::peers
