/*
 * Accepts connections on one thread and gives each its own thread, which reads the first handshake
 * message before anything answers it. That thread then either finishes the handshake itself and
 * relays decrypted bytes to the backend, or replays the bytes it took to the target and relays
 * raw. The threads share the options, the two SSL contexts and, under mu_, the lists of threads
 * and live sockets. Destruction wakes the accept thread, shuts the live sockets down and joins the
 * threads before it frees the contexts.
 */
#include "testing/realityserver/realityserver.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/openssl_errors.h"
#include "base/ssl_socket.h"
#include "platform/socket/sockaddr_linux.h"
#include "proxyengine/reality/auth.h"
#include "proxyengine/reality/hello.h"
#include "proxyengine/reality/reality.h"

namespace quilo::realityserver {
namespace {

namespace rl = reality;

// recv may return fewer bytes than asked, so the loop moves out and n along until n is 0: a 5-byte
// header arriving as 2 and then 3 bytes takes two turns. A close before that counts as failure,
// and so does EAGAIN, so the socket must still be blocking.
bool readExactly(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, out, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the whole process.
    ssize_t r = send(fd, data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads records until one whole ClientHello message is in; raw keeps every byte read. False
// when the bytes are not the start of a TLS handshake (raw then holds what was read).
bool readHello(int fd, std::string* raw, std::string* message) {
  // A handshake message starts with a type byte and a 24-bit length, so 4 bytes are needed before
  // the length can be read. Length bytes 00 02 00 mean a body of 512, and reading goes on until
  // message holds 516 bytes, over as many records as that takes.
  while (message->size() < 4 ||
         message->size() < 4 + (static_cast<size_t>(static_cast<uint8_t>((*message)[1])) << 16 |
                                static_cast<size_t>(static_cast<uint8_t>((*message)[2])) << 8 |
                                static_cast<uint8_t>((*message)[3]))) {
    char header[5];
    if (!readExactly(fd, header, sizeof(header))) return false;
    // The header goes into raw before it is checked, so the target still gets it when it turns out
    // not to be TLS. message takes record bodies only, without these 5 bytes.
    raw->append(header, sizeof(header));
    const size_t len =
        static_cast<size_t>(static_cast<uint8_t>(header[3])) << 8 | static_cast<uint8_t>(header[4]);
    // 22 is the handshake record type, 3 the major version and 16384 the largest plaintext a
    // record may carry.
    if (header[0] != 22 || header[1] != 3 || len == 0 || len > 16384) return false;
    std::string body(len, '\0');
    if (!readExactly(fd, body.data(), len)) return false;
    raw->append(body);
    message->append(body);
    if (message->size() > rl::kMaxHandshakeMessage) return false;
  }
  return true;
}

// Owns both objects, so makeCertificate can return at any step and leave the freeing to its
// caller. Both free functions accept null.
struct Temporary {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Temporary() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// A fresh P-256 key and a self-signed certificate for it carrying the binding to auth_key.
bool makeCertificate(const std::string& auth_key, bool unbound, Temporary* t) {
  t->key = EVP_EC_gen("P-256");
  t->cert = X509_new();
  if (t->key == nullptr || t->cert == nullptr) return false;
  X509* x = t->cert;
  // X.509 versions count from 0, so 2 means v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("reality"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, t->key);
  // With spki null, i2d_X509_PUBKEY allocates the buffer, which has to be released with
  // OPENSSL_free after use. The public key must be set before this, since the binding is computed
  // over its encoding.
  unsigned char* spki = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  if (len <= 0) return false;
  std::string key = auth_key;
  // One flipped bit in the copy is enough to bind the certificate to a different key; auth_key
  // itself is left alone.
  if (unbound) key[0] = static_cast<char>(key[0] ^ 1);
  // 04 20 is the DER header of an OCTET STRING of 32 bytes, so the binding that follows must have
  // exactly that length.
  std::string value = std::string("\x04\x20", 2) +
                      rl::CertificateBinding(key, std::string(reinterpret_cast<char*>(spki),
                                                              static_cast<size_t>(len)));
  OPENSSL_free(spki);
  ASN1_OBJECT* oid = OBJ_txt2obj(std::string(rl::kBindingOid).c_str(), 1);
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, data);
  // Signing comes last because the signature covers the extension. X509_add_ext stores a copy, so
  // ext is still owned here and is freed on success and failure alike.
  bool ok =
      ext != nullptr && X509_add_ext(x, ext, -1) == 1 && X509_sign(x, t->key, EVP_sha256()) > 0;
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(data);
  ASN1_OBJECT_free(oid);
  return ok;
}

// A handshake flight goes out in several writes: each must leave at once.
void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Waits until fd is ready for events.
void waitFor(int fd, short events) {
  // An error or hangup ends the wait too, so returning does not promise readiness; callers repeat
  // their call and learn the outcome from it.
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool sendAllNonblocking(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, data, n, MSG_NOSIGNAL);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      waitFor(fd, POLLOUT);
      continue;
    }
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One end of a relay, through an SSL object or the plain socket, its socket nonblocking: a read
// that finds only a record without data (a KeyUpdate, a ticket) must not hold up the other
// direction.
struct End {
  int fd;
  SSL* ssl;  // null: plain
  bool open = true;
  static constexpr int kAgain = -2;
  // Bytes read, 0 at the end (or a failure), kAgain when nothing is there yet.
  int read(char* buf, int n) {
    if (ssl == nullptr) {
      ssize_t r = recv(fd, buf, static_cast<size_t>(n), 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) return kAgain;
      return r < 0 ? 0 : static_cast<int>(r);
    }
    int r = SSL_read(ssl, buf, n);
    if (r > 0) return r;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) return kAgain;
    if (e == SSL_ERROR_WANT_WRITE) {
      waitFor(fd, POLLOUT);
      return kAgain;
    }
    return 0;
  }
  bool write(const char* buf, int n) {
    if (ssl == nullptr) return sendAllNonblocking(fd, buf, static_cast<size_t>(n));
    for (;;) {
      int r = SSL_write(ssl, buf, n);
      // Partial writes are not enabled, so success means all n bytes. After WANT_WRITE or
      // WANT_READ the call must be repeated with the same data, which is why buf and n stay
      // unchanged in the loop.
      if (r == n) return true;
      const int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_WRITE) {
        waitFor(fd, POLLOUT);
      } else if (e == SSL_ERROR_WANT_READ) {
        waitFor(fd, POLLIN);
      } else {
        return false;
      }
    }
  }
  void closeWrite() {
    // The TLS close alert has to leave before the socket's write half is shut, as nothing can be
    // sent afterwards. The read half stays open so that the other direction can finish.
    if (ssl != nullptr) SSL_shutdown(ssl);
    shutdown(fd, SHUT_WR);
  }
  // Bytes already decrypted inside the SSL object are invisible to poll, which sees only the
  // socket.
  bool pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
};

// Relays between two ends until both directions ended. With key_update set, the server asks
// for a KeyUpdate before every write to a.
void relay(End& a, End& b, SSL* key_update_before_writes_to_a) {
  for (End* e : {&a, &b}) {
    // Sockets become nonblocking only here: the connects, handshakes and sendAll calls that come
    // earlier rely on blocking.
    fcntl(e->fd, F_SETFL, fcntl(e->fd, F_GETFL) | O_NONBLOCK);
    if (e->ssl != nullptr) SSL_set_mode(e->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  std::vector<char> buf(64 * 1024);
  End* ends[2] = {&a, &b};
  while (a.open || b.open) {
    pollfd p[2] = {{a.fd, static_cast<short>(a.open ? POLLIN : 0), 0},
                   {b.fd, static_cast<short>(b.open ? POLLIN : 0), 0}};
    // Sleeping while an end has pending bytes could strand them until its peer sent more. When
    // poll is skipped, revents stays 0 on both entries, so this pass reads only ends with pending
    // bytes.
    if (!a.pending() && !b.pending() && poll(p, 2, -1) < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      End& from = *ends[i];
      End& to = *ends[1 - i];
      if (!from.open || (!from.pending() && p[i].revents == 0)) continue;
      int n = from.read(buf.data(), static_cast<int>(buf.size()));
      if (n == End::kAgain) continue;
      if (n <= 0) {
        from.open = false;
        to.closeWrite();
        continue;
      }
      if (&to == &a && key_update_before_writes_to_a != nullptr) {
        // SSL_key_update only schedules the message; the write below sends it ahead of the data.
        SSL_key_update(key_update_before_writes_to_a, SSL_KEY_UPDATE_REQUESTED);
      }
      if (!to.write(buf.data(), n)) return;
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  if (s->options_.private_key.size() != rl::kKeySize) {
    return base::Fail(base::Wrap(ErrServer, "%w: the private key is not 32 bytes"));
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* back = SSL_CTX_new(TLS_client_method());
  // Both contexts are stored before the null check, so the destructor frees whichever one was made
  // when Start returns early.
  s->ssl_ctx_ = ctx;
  s->backend_ssl_ctx_ = back;
  if (ctx == nullptr || back == nullptr) return base::Fail(ErrServer);
  const int version = s->options_.fault == Fault::kTls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  // An equal minimum and maximum leave a single version to negotiate.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_verify(back, SSL_VERIFY_NONE, nullptr);
  auto l = socket::Listener::Listen(s->options_.address, s->options_.port);
  if (!l) return base::Fail(base::Wrap(l.error(), "reality server: %w"));
  s->port_ = l->port();
  s->listener_ = std::move(*l);
  s->wake_.reset(eventfd(0, EFD_CLOEXEC));
  // The thread starts last because acceptLoop uses listener_ and wake_ without a lock. The bare
  // pointer stays valid because the destructor joins this thread.
  s->thread_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Server::~Server() {
  // Set before live_ is swept so that no socket slips through: it is either in live_ during the
  // sweep, or track takes mu_ later, sees the flag and shuts it down.
  stopping_ = true;
  uint64_t one = 1;
  if (wake_.valid() && write(wake_.get(), &one, sizeof(one)) < 0) {
    // Cannot fail for one write.
  }
  // Once the accept thread is gone nothing adds to conns_, so the swap below collects every
  // connection thread.
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    for (int fd : live_) shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  // Joined without holding mu_, since connection threads take it in track and untrack and the
  // joins would otherwise deadlock.
  for (std::thread& t : conns) t.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_CTX_free(static_cast<SSL_CTX*>(backend_ssl_ctx_));
}

void Server::track(int fd) {
  std::lock_guard lock(mu_);
  live_.push_back(fd);
  if (stopping_) shutdown(fd, SHUT_RDWR);
}

void Server::untrack(int fd) {
  std::lock_guard lock(mu_);
  live_.erase(std::remove(live_.begin(), live_.end(), fd), live_.end());
}

void Server::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_.handle(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    int fd = accept4(listener_.handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    noDelay(fd);
    track(fd);
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, fd] {
      serve(base::UniqueFd(fd));
      base::ClearOpenSslErrors();
    });
  }
}

base::UniqueFd Server::connectTo(const base::IpAddress& address, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = socket::ToSockaddr(address, port, &ss);
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // Tracked before connect, so the destructor's sweep also reaches a connection still being made.
  track(fd.get());
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // Removed from live_ while the descriptor is still open: once closed, its number could be
    // given to another socket.
    untrack(fd.get());
    return base::UniqueFd();
  }
  noDelay(fd.get());
  return fd;
}

void Server::serve(base::UniqueFd fd) {
  const int raw_fd = fd.get();
  std::string raw, message;
  std::string auth_key;
  bool opened = false;
  if (readHello(fd.get(), &raw, &message)) {
    auto hello = rl::ParseClientHello(message);
    std::optional<rl::Claim> claim;
    // Any step that fails from here on leaves claim empty, and the connection goes to passOn just
    // as if no claim had been made.
    if (hello && hello->session_id.size() == rl::kSessionIdSize && !hello->x25519_share.empty()) {
      auto shared = rl::X25519(options_.private_key, hello->x25519_share);
      auto key = shared ? rl::AuthKey(*shared, hello->random) : base::Result<std::string>();
      if (shared && key) {
        auth_key = *key;
        // The message starts 5 bytes into raw when it came in one record; the offset is the
        // message's own.
        auto c = rl::OpenSessionId(auth_key, hello->random, message, hello->session_id_offset);
        if (c) claim = *c;
      }
    }
    if (claim && claim->version == rl::kClaimVersion) {
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now().time_since_epoch())
              .count();
      // The difference is signed because the client's clock may run ahead. With a limit of 60
      // seconds, now 1000 and a claim of 1060 give -60, which is in time; 1061 is not.
      const long long diff = now - static_cast<long long>(claim->unix_time);
      const bool in_time = std::llabs(diff) <= options_.max_time_difference.count();
      // Configured ids are padded to the claim's form before comparing. With no ids configured
      // nothing matches, so every hello is passed on.
      const bool known = std::any_of(
          options_.short_ids.begin(), options_.short_ids.end(),
          [&](const std::string& s) { return rl::PaddedShortId(s) == claim->short_id; });
      opened = in_time && known;
    }
  }
  if (opened) {
    ++opened_;
    serveOpened(std::move(fd), raw, auth_key);
  } else {
    passOn(std::move(fd), raw);
  }
  untrack(raw_fd);
}

void Server::passOn(base::UniqueFd fd, const std::string& hello_bytes) {
  // Counted before the connect, so a target that cannot be reached still adds one.
  ++passed_;
  base::UniqueFd target = connectTo(options_.target_address, options_.target_port);
  if (!target) return;
  if (sendAll(target.get(), hello_bytes.data(), hello_bytes.size())) {
    End a{fd.get(), nullptr}, b{target.get(), nullptr};
    relay(a, b, nullptr);
  }
  untrack(target.get());
}

void Server::serveOpened(base::UniqueFd fd, const std::string& hello_bytes,
                         const std::string& auth_key) {
  Temporary temp;
  if (!makeCertificate(auth_key, options_.fault == Fault::kUnboundCertificate, &temp)) return;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  if (ssl == nullptr) return;
  // The hello was read already: OpenSSL takes it from memory, then the rest from the socket.
  BIO* mem = BIO_new(BIO_s_mem());
  BIO_write(mem, hello_bytes.data(), static_cast<int>(hello_bytes.size()));
  // An empty memory BIO now reports "retry" instead of end of file, so SSL_accept stops with
  // WANT_READ when the hello is used up and does not fail.
  BIO_set_mem_eof_return(mem, -1);
  bool ok = SSL_use_certificate(ssl, temp.cert) == 1 && SSL_use_PrivateKey(ssl, temp.key) == 1 &&
            base::SslSetSocket(ssl, fd.get());
  if (ok) {
    // The SSL object now owns mem, hence the null below, which keeps BIO_free from freeing it
    // twice. Only the read side is replaced; replies still go out through the socket.
    SSL_set0_rbio(ssl, mem);
    mem = nullptr;
    int r = SSL_accept(ssl);
    if (r != 1 && SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) {
      // Continues the same handshake with the client's next bytes read from the socket.
      // BIO_NOCLOSE leaves closing the descriptor to fd.
      SSL_set0_rbio(ssl, BIO_new_socket(fd.get(), BIO_NOCLOSE));
      r = SSL_accept(ssl);
    }
    ok = r == 1;
  }
  BIO_free(mem);
  SSL* back = nullptr;
  base::UniqueFd backend;
  if (ok) backend = connectTo(options_.backend_address, options_.backend_port);
  if (backend && options_.backend_tls) {
    back = SSL_new(static_cast<SSL_CTX*>(backend_ssl_ctx_));
    if (back == nullptr || !base::SslSetSocket(back, backend.get()) || SSL_connect(back) != 1) {
      backend.reset();
    }
  }
  if (ok && backend) {
    ++relayed_;
    End a{fd.get(), ssl}, b{backend.get(), back};
    relay(a, b, options_.fault == Fault::kKeyUpdateEachWrite ? ssl : nullptr);
  }
  if (backend) untrack(backend.get());
  SSL_free(back);
  SSL_free(ssl);
}

}  // namespace quilo::realityserver
