/*
 * Runs a TLS server for tests that answers plain requests with a fixed body or a 204, and DNS over
 * HTTPS queries from a table of names. Start opens the listener inside the namespace and starts a
 * thread that polls it together with an eventfd; an accepted socket goes to serve, on that thread
 * or on one of its own. serve does the handshake, cuts requests out of one buffer and passes DNS
 * bodies to dnsAnswer. mu_ guards the peer list and the concurrent connections' sockets, while the
 * counters are atomic. The destructor wakes and joins the accept thread before it touches the
 * connections.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/openssl_errors.h"
#include "base/ssl_socket.h"
#include "testing/peers/peers.h"

namespace quilo::peers {
namespace {

std::string peerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof(buf));
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

// A DNS answer for query: A records from names, NXDOMAIN for the rest.
std::string dnsAnswer(const std::string& q, const std::map<std::string, base::IpAddress>& names) {
  // The shortest query is 17 bytes: a 12-byte header, the root name's single zero byte, and two
  // bytes each for type and class. Anything shorter gets an empty answer.
  if (q.size() < 17) return "";
  size_t p = 12;
  std::string name;
  while (p < q.size() && q[p] != 0) {
    size_t len = static_cast<unsigned char>(q[p]);
    if (!name.empty()) name += '.';
    name += q.substr(p + 1, len);
    p += 1 + len;
  }
  // p stands on the name's closing zero, so the question ends five bytes on. Copying only up to
  // there drops additional records such as EDNS, which is why the counts are cleared below.
  size_t qend = p + 5;
  if (qend > q.size()) return "";
  uint16_t type = static_cast<uint16_t>(static_cast<unsigned char>(q[p + 1]) << 8 |
                                        static_cast<unsigned char>(q[p + 2]));
  std::string out = q.substr(0, qend);
  out[2] = static_cast<char>(0x81);
  auto it = names.find(name);
  bool found = it != names.end();
  // The low four bits are the response code: 0 for a known name, 3 (NXDOMAIN) for an unknown one.
  // A known name asked for another type, or mapped to an IPv6 address, gets code 0 and no records.
  out[3] = static_cast<char>(found ? 0x80 : 0x83);
  out[6] = out[7] = out[8] = out[9] = out[10] = out[11] = 0;
  if (found && type == 1 && it->second.IsV4()) {
    out[7] = 1;
    // The name is a pointer to offset 12, where the question's name starts; then come type A,
    // class IN, a TTL of 60 seconds and a data length of 4. The explicit 12 is needed because the
    // literal contains zero bytes.
    out += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12);
    out.append(reinterpret_cast<const char*>(it->second.bytes().data()), 4);
  }
  return out;
}

// A 200 answer with body in chunked transfer coding: the head, then three chunks (the first with
// an extension, sizes in upper-case hex), the last chunk and a trailer, each written on its own
// so that the reader sees them arrive apart.
bool writeChunked(SSL* ssl, const std::string& body) {
  std::vector<std::string> parts = {
      "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"};
  // A 40-byte body is cut at 5 and 12 into chunks of 5, 7 and 28 bytes; the last has the size line
  // "1C", so the reader also meets a hex letter.
  size_t a = std::min<size_t>(body.size(), 5), b = std::min<size_t>(body.size(), a + 7);
  auto chunk = [](std::string_view data, std::string_view ext) {
    char size[16];
    std::snprintf(size, sizeof size, "%zX", data.size());
    return std::string(size) + std::string(ext) + "\r\n" + std::string(data) + "\r\n";
  };
  parts.push_back(chunk(std::string_view(body).substr(0, a), ";part=1"));
  parts.push_back(chunk(std::string_view(body).substr(a, b - a), ""));
  if (b < body.size()) parts.push_back(chunk(std::string_view(body).substr(b), ""));
  parts.push_back("0\r\nX-Trailer: done\r\n\r\n");
  for (const std::string& p : parts) {
    if (SSL_write(ssl, p.data(), static_cast<int>(p.size())) <= 0) return false;
  }
  return true;
}

}  // namespace

// The certificate is loaded before the key, so that OpenSSL can reject a key that does not belong
// to it. On failure the thread's error queue is emptied, or a later TLS call on this thread could
// report these errors as its own.
base::Result<void*> ServerTlsContext(const std::string& cert_file, const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    base::ClearOpenSslErrors();
    return base::Fail(base::Wrap(ErrPeer, "tls server certificate " + cert_file + ": %w"));
  }
  return static_cast<void*>(ctx);
}

base::Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const Netns& ns, Options options) {
  std::unique_ptr<HttpsServer> s(new HttpsServer());
  s->options_ = std::move(options);
  auto ctx = ServerTlsContext(s->options_.cert_file, s->options_.key_file);
  if (!ctx) return base::Fail(ctx.error());
  s->ssl_ctx_ = *ctx;
  base::Error err;
  auto ran = ns.Run([&] {
    auto l = socket::Listener::Listen(s->options_.address, s->options_.port);
    if (!l) err = l.error();
    if (l) s->port_ = l->port(), s->listener_ = std::move(*l);
  });
  // On the early returns the destructor frees the context; thread_ was not started, so there is
  // nothing to wake or join.
  if (!ran) return base::Fail(ran.error());
  if (err) return base::Fail(base::Wrap(err, "https server: %w"));
  s->wake_.reset(eventfd(0, EFD_CLOEXEC));
  HttpsServer* self = s.get();
  s->thread_ = std::thread([self] {
    for (;;) {
      pollfd p[2] = {{self->listener_.handle(), POLLIN, 0}, {self->wake_.get(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      // The wake descriptor is checked before the listener, so waiting connections cannot delay
      // the stop. After EINTR both revents are still zero and the loop polls again.
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      int fd = accept4(self->listener_.handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (self->options_.concurrent) {
        std::lock_guard lock(self->mu_);
        // The socket stays open until the destructor, even when its connection ends earlier;
        // otherwise its number could be reused and the destructor would shut down an unrelated
        // descriptor.
        self->conn_fds_.push_back(fd);
        self->conns_.emplace_back([self, fd] { self->serve(fd); });
        continue;
      }
      self->serve(fd);
      close(fd);
    }
  });
  return s;
}

HttpsServer::~HttpsServer() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof(one)) < 0) {
      // Cannot fail for one write.
    }
    thread_.join();
  }
  {
    // The accept loop has ended: no connection is added any more. Shutting the sockets down
    // ends their reads at once; they are closed once their threads are done.
    std::lock_guard lock(mu_);
    for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, because a connection thread that has just started still needs the lock to
  // record its peer.
  for (std::thread& t : conns_) t.join();
  for (int fd : conn_fds_) close(fd);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::vector<std::string> HttpsServer::Peers() const {
  std::lock_guard lock(mu_);
  return peers_;
}

// One connection, one request at a time, served on the server's thread (tests send few).
void HttpsServer::serve(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Answers leave at once: behind the handshake's last records Nagle would hold them until the
  // client's delayed acknowledgement (40 ms), which timings through this server would show.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  {
    std::lock_guard lock(mu_);
    // Recorded before the handshake, so a client that fails it is listed too.
    peers_.push_back(peerOf(fd));
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  if (ssl == nullptr || !base::SslSetSocket(ssl, fd) || SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    base::ClearOpenSslErrors();
    return;
  }
  std::string in;
  char buf[16384];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (in.size() > 1 << 20) break;
      continue;
    }
    std::string head = in.substr(0, end);
    size_t body_len = 0;
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size_t p = lower.find("content-length:"); p != std::string::npos) {
      body_len = std::strtoul(lower.c_str() + p + 15, nullptr, 10);
    }
    // With the head ending at 100 and a body of 33 bytes, 137 bytes must be there; until then the
    // loop reads on and parses the head again.
    if (in.size() < end + 4 + body_len) {
      int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      continue;
    }
    std::string body = in.substr(end + 4, body_len);
    // Bytes past this request stay in the buffer as the start of the next one.
    in.erase(0, end + 4 + body_len);
    std::string reply;
    if (head.starts_with("POST /dns-query ")) {
      ++dns_queries_;
      std::string answer = dnsAnswer(body, options_.dns);
      if (options_.chunked_dns) {
        if (!writeChunked(ssl, answer)) break;
        if (lower.find("connection: close") != std::string::npos) break;
        continue;
      }
      reply = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
              std::to_string(answer.size()) + "\r\n\r\n" + answer;
    } else {
      ++requests_;
      reply = options_.no_content
                  ? "HTTP/1.1 204 No Content\r\n\r\n"
                  : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(options_.body.size()) + "\r\n\r\n" + options_.body;
    }
    if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) break;
    if (lower.find("connection: close") != std::string::npos) break;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  base::ClearOpenSslErrors();
}

}  // namespace quilo::peers
