/*
 * Accepts connections, settles on HTTP/2 or HTTP/1.1 for each, and keeps the table of sessions
 * that their requests share. The accept thread starts a thread per connection, which runs serve;
 * the first request for an id makes session create the Session and its relay thread. One mutex
 * guards the tables and counts, and where a session's lock is needed as well, the peer's is taken
 * first. The destructor sets stopping_, then joins the accept thread, the connections and the
 * relays, in that order.
 */
#include "testing/xhttppeer/xhttppeer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/openssl_errors.h"
#include "base/ssl_socket.h"
#include "testing/xhttppeer/connection.h"
#include "testing/xhttppeer/io.h"
#include "testing/xhttppeer/session.h"

namespace quilo::xhttppeer {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

SSL_CTX* sslCtx(void* p) { return static_cast<SSL_CTX*>(p); }

struct Alpn {
  bool h2, h1;
};

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* offer = static_cast<const Alpn*>(arg);
  // The outer loop follows the server's preference, so h2 wins when both sides have it, whatever
  // the client's order. Offers are length-prefixed: past "h2" i goes from 0 to 3, and past
  // "http/1.1" from 3 to 12.
  for (const char* want : {"h2", "http/1.1"}) {
    if (std::string_view(want) == "h2" ? !offer->h2 : !offer->h1) continue;
    const size_t wlen = std::strlen(want);
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int len = in[i];
      // A length that reaches beyond the list ends the scan before memcmp could read past the
      // buffer.
      if (i + 1 + len > inlen) break;
      if (len == wlen && std::memcmp(in + i + 1, want, len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // The handshake goes on with no protocol chosen, and serve then takes the connection as
  // HTTP/1.1.
  return SSL_TLSEXT_ERR_NOACK;
}

// OpenSSL keeps only the pointer it is given for the callback, so these must outlive the contexts.
const Alpn kAlpnBoth{true, true}, kAlpnH2{true, false}, kAlpnH1{false, true};

base::Result<void*> serverContext(const std::string& cert_pem, const std::string& key_pem,
                                  const Alpn* alpn) {
  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  if (!c) return base::Fail(ErrPeer);
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  const bool ok =
      cert && key && SSL_CTX_use_certificate(c, cert) == 1 && SSL_CTX_use_PrivateKey(c, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(c);
    base::ClearOpenSslErrors();
    return base::Fail(ErrPeer);
  }
  // SSL_write may then report part of a buffer as written and accept a retry from another address;
  // Io's callers advance by the count returned.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, const_cast<Alpn*>(alpn));
  return static_cast<void*>(c);
}

std::string trimSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

// Routing of one request by its method and path (see the header).
Route RouteRequest(std::string_view base_path, std::string_view method, std::string_view target) {
  // With a base path of "/x/", trimmed to "/x", POST /x is stream-one, POST /x/abc a streamed
  // upload, GET /x/abc a download, and POST /x/abc/7 packet 7 of session abc.
  Route r;
  std::string_view path = target.substr(0, target.find('?'));
  const std::string base = trimSlashes(base_path);
  if (!path.starts_with(base)) return r;
  std::string_view rest = path.substr(base.size());
  // Keeps a base of "/x" from matching "/xyz".
  if (!rest.empty() && rest.front() != '/') return r;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const bool upload = method != "GET" && method != "HEAD";
  if (rest.empty()) {
    if (upload) r.kind = Route::kStreamOne;
    return r;
  }
  const size_t slash = rest.find('/');
  r.session = std::string(rest.substr(0, slash));
  if (slash == std::string_view::npos) {
    r.kind = upload ? Route::kStreamUp : (method == "GET" ? Route::kDownload : Route::kNone);
    return r;
  }
  std::string_view seq = rest.substr(slash + 1);
  auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), r.seq);
  // The rest must be one whole number, so "7a" and "7/8" fail. A fresh Route drops the session id
  // already filled in.
  if (!upload || ec != std::errc() || end != seq.data() + seq.size()) return Route{};
  r.kind = Route::kPacket;
  return r;
}

bool HasPadding(const httpwire::Headers& headers) {
  auto referer = httpwire::FindHeader(headers, "Referer");
  if (!referer) return false;
  const size_t q = referer->find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = referer->substr(q + 1);
  // The name must open the query or follow an ampersand, so a longer name that merely ends in
  // x_padding does not count.
  return query.starts_with("x_padding=") || query.find("&x_padding=") != std::string_view::npos;
}

base::Result<std::unique_ptr<Peer>> Peer::Start(Options options) {
  std::unique_ptr<Peer> p(new Peer());
  p->options_ = std::move(options);
  if (!p->options_.cert_pem.empty()) {
    const Alpn* alpn = p->options_.offer_h2 && p->options_.offer_h1 ? &kAlpnBoth
                       : p->options_.offer_h2                       ? &kAlpnH2
                                                                    : &kAlpnH1;
    auto c = serverContext(p->options_.cert_pem, p->options_.key_pem, alpn);
    if (!c) return base::Fail(c.error());
    p->ssl_ctx_ = *c;
  }
  auto listener = socket::Listener::Listen(p->options_.address, p->options_.port);
  if (!listener) return base::Fail(base::Wrap(ErrPeer, "%w: " + listener.error().Text()));
  p->listener_ = std::move(*listener);
  p->port_ = p->listener_.port();
  // Started last, because the new thread uses the listener and the TLS context without the lock.
  p->thread_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
  return p;
}

Peer::~Peer() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (socket::Conn* c : live_) c->Abort();
    for (auto& [id, s] : sessions_) sessions.push_back(s);
    cv_.notify_all();
  }
  for (auto& s : sessions) s->Leave();
  listener_.Shutdown();
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Moved out and joined without the lock, since serve takes mu_ before it returns; the relays
    // below need the same. With the connections joined first, no request is left to start another
    // relay.
    threads = std::move(conns_);
  }
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) s->Leave();  // made by a connection that was ending
    threads = std::move(relays_);
  }
  for (auto& t : threads) t.join();
  if (ssl_ctx_) SSL_CTX_free(sslCtx(ssl_ctx_));
}

void Peer::acceptLoop() {
  for (;;) {
    auto accepted = listener_.Accept();
    if (!accepted) return;
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ++counts_.connections;
    cv_.notify_all();
    conns_.emplace_back([this, conn = std::make_shared<socket::Conn>(std::move(
                                   accepted->conn))]() mutable { serve(std::move(*conn)); });
  }
}

void Peer::serve(socket::Conn conn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // The address of a local, so every path from here must reach the erase at the end, or live_
    // would keep a dangling pointer.
    live_.push_back(&conn);
    ++counts_.open;
  }
  const int fd = conn.handle();
  SSL* ssl = nullptr;
  bool h2 = false;
  bool ok = true;
  std::string prefix;
  if (ssl_ctx_) {
    ssl = SSL_new(sslCtx(ssl_ctx_));
    base::SslSetSocket(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ok = false;
    } else {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(ssl, &proto, &len);
      h2 = std::string_view(reinterpret_cast<const char*>(proto), len) == "h2";
    }
    ERR_clear_error();
  } else {
    // The clear: the first bytes tell HTTP/2's preface from an HTTP/1.1 request line.
    uint8_t b[kPreface.size()];
    // Reading goes on while the bytes could still be the preface: "P" fits both it and POST, while
    // "PO" settles for HTTP/1.1. At most the missing bytes are asked for, so nothing after the
    // preface is taken.
    while (prefix.size() < kPreface.size() && kPreface.starts_with(prefix)) {
      auto n = conn.Read(std::span<uint8_t>(b, kPreface.size() - prefix.size()));
      if (!n || *n == 0) {
        ok = false;
        break;
      }
      prefix.append(reinterpret_cast<char*>(b), *n);
    }
    h2 = prefix == kPreface;
  }
  if (ok) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Io io(fd, ssl, std::move(prefix));
    if (h2) {
      ServeH2(*this, io);
    } else {
      ServeH1(*this, io);
    }
  }
  if (ssl) {
    SSL_free(ssl);
    ERR_clear_error();
  }
  std::lock_guard lock(mu_);
  live_.erase(std::find(live_.begin(), live_.end(), &conn));
  --counts_.open;
  conn.Abort();
  cv_.notify_all();
}

std::shared_ptr<Session> Peer::session(const std::string& id, std::optional<Mode> mode,
                                       const std::string& protocol) {
  std::lock_guard lock(mu_);
  if (stopping_) return nullptr;
  std::string key = id;
  if (mode == Mode::kStreamOne) {
    key = "\n" + std::to_string(++anonymous_);  // no client id can hold a line end
  } else {
    // An id whose relay has returned stays barred, so a late request cannot start a second session
    // under it.
    if (ended_ids_.contains(id)) return nullptr;
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      if (mode) it->second->SetMode(*mode);
      return it->second;
    }
  }
  SessionCounts c;
  c.id = id;
  c.mode = mode.value_or(Mode::kPacketUp);
  c.protocol = protocol;
  auto s =
      std::make_shared<Session>(std::move(c), options_.max_ahead, [this] { sessionChanged(); });
  sessions_[key] = s;
  order_.push_back(s);
  ++counts_.sessions;
  ++counts_.live_sessions;
  joinFinishedLocked();
  relays_.emplace_back([this, s, key] {
    vlessserver::ServeStream(options_.user, options_.hosts, *s, vless_counts_);
    // Must come before the lock below: RelayDone calls back into sessionChanged, which locks mu_
    // itself.
    s->RelayDone();
    std::lock_guard lock(mu_);
    sessions_.erase(key);
    if (!s->id().empty()) ended_ids_.insert(s->id());
    --counts_.live_sessions;
    finished_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  });
  cv_.notify_all();
  return s;
}

void Peer::joinFinishedLocked() {
  for (std::thread::id id : finished_) {
    auto it = std::find_if(relays_.begin(), relays_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it == relays_.end()) continue;
    // Joining with mu_ held cannot deadlock: a relay thread lists its id in its last locked block
    // and does not need the lock again.
    it->join();
    relays_.erase(it);
  }
  finished_.clear();
}

void Peer::counted(const std::function<void(Counts&)>& change) {
  std::lock_guard lock(mu_);
  change(counts_);
  cv_.notify_all();
}

void Peer::sessionChanged() {
  // Sessions change their counts under their own lock. Taking mu_ here keeps the notify from
  // falling between WaitFor's check and its sleep, where it would be lost.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

Snapshot Peer::Now() const {
  std::lock_guard lock(mu_);
  Snapshot s{counts_, {}};
  for (const auto& session : order_) s.sessions.push_back(session->Counts());
  return s;
}

base::Error Peer::WaitFor(const base::Context& ctx,
                          const std::function<bool(const Snapshot&)>& pred) {
  std::unique_lock lock(mu_);
  auto snapshot = [&] {
    Snapshot s{counts_, {}};
    for (const auto& session : order_) s.sessions.push_back(session->Counts());
    return s;
  };
  // pred runs with mu_ held, so it must not call methods of Peer that lock. If ctx stops while the
  // condition already holds, the condition wins and no error is returned.
  if (!cv_.wait(lock, ctx.StopToken(), [&] { return pred(snapshot()); })) return ctx.Err();
  return {};
}

void Peer::DropConnections() {
  std::lock_guard lock(mu_);
  // Entries stay in live_ until each connection's serve call removes its own.
  for (socket::Conn* c : live_) c->Abort();
}

}  // namespace quilo::xhttppeer
