/*
 * Turns a plain Stream into an encrypted one on the client side and hands it back as a Stream, so
 * callers need not know which handshake ran. TlsClient takes one of two paths: with a fingerprint
 * set, the reality package shapes the hello and runs the connection; otherwise OpenSSL does,
 * inside TlsStream. OpenSSL never sees the underlying stream: ciphertext passes through two memory
 * BIOs, which TlsStream fills from and empties into the inner stream. RealityClient and the
 * fingerprint path share two thin adapters, one for each side of the reality connection.
 * Handshakes finish before a stream is returned.
 */
#include "proxyengine/datapath/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "base/openssl_errors.h"

namespace quilo::datapath {
namespace {

// SSL_free also frees the BIOs attached with SSL_set_bio, so TlsStream has no cleanup of its own
// for them.
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// OpenSSL keeps its error queue per thread, so this must run on the thread whose call failed.
std::string sslErrorText() { return base::TakeOpenSslError(); }

// TLS over a stream through memory buffers, so that a reader and a writer on two threads can
// use it at once: the SSL object is touched only under ssl_mu_, and ciphertext goes out under
// write_mu_ (taken before ssl_mu_) so records leave in the order they were made.
class TlsStream : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> inner, std::unique_ptr<SSL_CTX, CtxFree> ctx,
            std::unique_ptr<SSL, SslFree> ssl, BIO* rbio, BIO* wbio)
      : inner_(std::move(inner)),
        ctx_(std::move(ctx)),
        ssl_(std::move(ssl)),
        rbio_(rbio),
        wbio_(wbio) {}

  // Runs before the stream is shared, so SSL_connect is called without ssl_mu_. An Abort from
  // another thread may still arrive; it touches only inner_.
  base::Error Handshake(const base::Context& ctx) {
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      if (base::Error err = ctx.Err()) return err;
      int r = SSL_connect(ssl_.get());
      // Flushed before the result is looked at: the client's last handshake message is still in
      // wbio_ when SSL_connect returns 1, and on failure there may be an alert to send. Reading
      // first would leave both sides waiting.
      if (base::Error err = flush()) return err;
      if (r == 1) return {};
      int e = SSL_get_error(ssl_.get(), r);
      // wbio_ grows as needed and so gives no reason to wait for writing; missing input is the one
      // condition that is retried.
      if (e != SSL_ERROR_WANT_READ) {
        long verify = SSL_get_verify_result(ssl_.get());
        std::string why =
            verify != X509_V_OK ? X509_verify_cert_error_string(verify) : sslErrorText();
        return base::Wrap(ErrTls, "%w: " + why);
      }
      auto n = inner_->Read(buf);
      if (!n) return n.error();
      if (*n == 0) return base::Wrap(ErrTls, "%w: connection closed");
      BIO_write(rbio_, buf.data(), static_cast<int>(*n));
    }
  }

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    std::vector<uint8_t> buf;
    for (;;) {
      int r, e;
      bool pending_out;
      {
        std::lock_guard lock(ssl_mu_);
        // SSL_read takes an int length, so a larger span is capped at 1 << 30; the caller gets a
        // short read.
        r = SSL_read(ssl_.get(), out.data(),
                     static_cast<int>(std::min<size_t>(out.size(), 1 << 30)));
        // SSL_get_error judges the SSL object's state after the last call, so it must run before
        // the lock is released and a writer changes that state.
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
        pending_out = BIO_ctrl_pending(wbio_) > 0;
      }
      if (pending_out) {
        // Post-handshake messages (session tickets, key updates) may ask for an answer.
        std::lock_guard wl(write_mu_);
        // ssl_mu_ was released first to keep the lock order. If a writer has emptied wbio_
        // meanwhile, flush finds nothing pending and returns.
        if (base::Error err = flush()) return base::Fail(err);
      }
      if (r > 0) return static_cast<size_t>(r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e != SSL_ERROR_WANT_READ) return base::Fail(base::Wrap(ErrTls, "%w: " + sslErrorText()));
      if (buf.empty()) buf.resize(32 * 1024);
      // Blocks with no lock held, so Write can go on meanwhile. Because the bytes enter rbio_
      // under a later lock, there must be one reader at a time: two could feed ciphertext out of
      // order.
      auto n = inner_->Read(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return 0;  // the peer closed without close_notify: treat as the end
      std::lock_guard lock(ssl_mu_);
      BIO_write(rbio_, buf.data(), static_cast<int>(*n));
    }
  }

  // write_mu_ is held for the whole span, so concurrent writes do not mix. Chunks of 16 KiB, the
  // most plaintext a TLS record carries, are flushed one by one to keep wbio_ small: 40000 bytes
  // go as 16384, 16384 and 7232. An empty span sends nothing.
  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard wl(write_mu_);
    size_t done = 0;
    while (done < data.size()) {
      int r;
      {
        std::lock_guard lock(ssl_mu_);
        size_t chunk = std::min<size_t>(data.size() - done, 16 * 1024);
        r = SSL_write(ssl_.get(), data.data() + done, static_cast<int>(chunk));
        if (r <= 0) return base::Wrap(ErrTls, "%w: write: " + sslErrorText());
      }
      done += static_cast<size_t>(r);
      if (base::Error err = flush()) return err;
    }
    return {};
  }

  // SSL_shutdown only puts close_notify into wbio_; it must be flushed before the inner stream's
  // write side closes. Reading can continue afterwards.
  void CloseWrite() override {
    std::lock_guard wl(write_mu_);
    {
      std::lock_guard lock(ssl_mu_);
      SSL_shutdown(ssl_.get());
    }
    flush();
    inner_->CloseWrite();
  }

  // Takes neither lock: a Write blocked in inner_ holds write_mu_, and waiting for it here would
  // defeat the abort.
  void Abort() override { inner_->Abort(); }

  bool IsTls13() {
    std::lock_guard lock(ssl_mu_);
    return SSL_version(ssl_.get()) == TLS1_3_VERSION;
  }

 private:
  // Sends what the SSL object wrote. Called with write_mu_ held (or during the handshake).
  base::Error flush() {
    std::vector<uint8_t> out;
    {
      std::lock_guard lock(ssl_mu_);
      size_t pending = BIO_ctrl_pending(wbio_);
      if (pending == 0) return {};
      out.resize(pending);
      BIO_read(wbio_, out.data(), static_cast<int>(pending));
    }
    // Sent after ssl_mu_ is released, so a slow send does not stop a reader from decrypting;
    // write_mu_ keeps the order.
    return inner_->Write(out);
  }

  std::unique_ptr<Stream> inner_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // Ciphertext received from inner_ and not yet consumed by the SSL object.
  BIO* rbio_;            // owned by ssl_
  // Ciphertext the SSL object produced, waiting for flush.
  BIO* wbio_;            // owned by ssl_
  std::mutex write_mu_;  // lock order: write_mu_, then ssl_mu_
  // Guards ssl_ and both BIOs once the handshake is over; not held across calls on inner_.
  std::mutex ssl_mu_;
};

// A chosen legacy session id goes into the hello the only way this library allows: as the id of
// a TLS 1.2 session offered for resumption. A TLS 1.3 server echoes it and starts afresh.
base::Error setSessionId(SSL* ssl, const std::string& id) {
  if (id.empty()) return {};
  // The limit is 32 bytes: an id of 32 passes, one of 33 fails here.
  if (id.size() > SSL_MAX_SSL_SESSION_ID_LENGTH) {
    return base::Wrap(ErrTls, "%w: session id too long");
  }
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> sess(SSL_SESSION_new(),
                                                                 SSL_SESSION_free);
  const SSL_CIPHER* cipher =
      SSL_CIPHER_find(ssl, reinterpret_cast<const unsigned char*>("\xc0\x2f"));
  const unsigned char master[48] = {};
  // The chain stops at the first failure, so a null session or cipher is not passed on.
  // SSL_set_session takes its own reference, which lets sess be released on return.
  if (!sess || cipher == nullptr ||
      SSL_SESSION_set1_id(sess.get(), reinterpret_cast<const unsigned char*>(id.data()),
                          static_cast<unsigned>(id.size())) != 1 ||
      SSL_SESSION_set_protocol_version(sess.get(), TLS1_2_VERSION) != 1 ||
      SSL_SESSION_set_cipher(sess.get(), cipher) != 1 ||
      SSL_SESSION_set1_master_key(sess.get(), master, sizeof master) != 1 ||
      SSL_set_session(ssl, sess.get()) != 1) {
    return base::Wrap(ErrTls, "%w: session id: " + sslErrorText());
  }
  return {};
}

}  // namespace

namespace {

// A data path stream as the transport a Reality handshake runs over.
class StreamTransport final : public reality::Transport {
 public:
  explicit StreamTransport(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }

 private:
  std::unique_ptr<Stream> inner_;
};

// A Reality connection as a data path stream.
class RealityStream final : public Stream {
 public:
  explicit RealityStream(std::unique_ptr<reality::Conn> conn) : conn_(std::move(conn)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  // An override hides the base class's other Write overloads, such as the one for text; the using
  // declaration below brings them back.
  base::Error Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  using Stream::Write;
  void CloseWrite() override { conn_->CloseWrite(); }
  void Abort() override { conn_->Abort(); }

 private:
  std::unique_ptr<reality::Conn> conn_;
};

}  // namespace

base::Result<std::unique_ptr<Stream>> TlsClient(const base::Context& ctx,
                                                std::unique_ptr<Stream> inner,
                                                const TlsSettings& settings) {
  if (!settings.fingerprint.empty()) {
    // OpenSSL's TLS stack builds its own hello; a browser's shape needs our TLS 1.3 client.
    reality::BrowserOptions o;
    o.server_name = settings.server_name;
    o.insecure = settings.insecure;
    o.alpn = settings.alpn;
    o.fingerprint = settings.fingerprint;
    o.session_id = settings.session_id;
    o.roots = settings.roots;
    // Without a name there is nothing to match the certificate against, so this is refused unless
    // checks are off. The OpenSSL path below keeps the same rule.
    if (o.server_name.empty() && !o.insecure) {
      return base::Fail(base::Wrap(ErrTls, "%w: no server name to verify"));
    }
    auto conn = reality::Conn::BrowserHandshake(
        ctx, std::make_unique<StreamTransport>(std::move(inner)), o);
    // Joined so that a caller can match either ErrTls or the reality package's own error.
    if (!conn) return base::Fail(base::Join({ErrTls, conn.error()}));
    return std::unique_ptr<Stream>(std::make_unique<RealityStream>(std::move(*conn)));
  }
  std::unique_ptr<SSL_CTX, CtxFree> sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return base::Fail(base::Wrap(ErrTls, "%w: " + sslErrorText()));
  // setSessionId relies on TLS 1.2 staying enabled: OpenSSL does not offer a session whose version
  // is disabled, and the chosen id would be missing from the hello.
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  if (settings.insecure) {
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
    if (settings.roots) {
      auto store = settings.roots->NewStore();
      if (!store) return base::Fail(store.error());
      // The context takes ownership of the store and frees it, hence release().
      SSL_CTX_set_cert_store(sctx.get(), store->release());
    } else if (SSL_CTX_set_default_verify_paths(sctx.get()) != 1) {
      return base::Fail(base::Wrap(ErrTls, "%w: system roots: " + sslErrorText()));
    }
  }
  if (!settings.alpn.empty()) {
    // ALPN's wire form puts a length byte before each name: "h2" and "http/1.1" become 2, h2, 8,
    // http/1.1, 12 bytes in all. A name must therefore have 1 to 255 bytes.
    std::string wire;
    for (const std::string& p : settings.alpn) {
      if (p.empty() || p.size() > 255) return base::Fail(base::Wrap(ErrTls, "%w: bad alpn"));
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(sctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(sctx.get()));
  if (!ssl) return base::Fail(base::Wrap(ErrTls, "%w: " + sslErrorText()));
  bool is_ip = base::IpAddress::Parse(settings.server_name).has_value();
  if (!settings.server_name.empty()) {
    if (!is_ip) SSL_set_tlsext_host_name(ssl.get(), settings.server_name.c_str());
    if (!settings.insecure) {
      // The name becomes part of chain verification, so a mismatch fails SSL_connect itself and
      // Handshake reports it as a verify error. Length 0 makes OpenSSL measure the string.
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
      int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, settings.server_name.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, settings.server_name.c_str(), 0);
      if (ok != 1) return base::Fail(base::Wrap(ErrTls, "%w: bad server name"));
    }
  } else if (!settings.insecure) {
    return base::Fail(base::Wrap(ErrTls, "%w: no server name to verify"));
  }
  // An empty memory BIO reports "retry" by default, not end of data; this is what Handshake and
  // Read see as SSL_ERROR_WANT_READ.
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    return base::Fail(base::Wrap(ErrTls, "%w: out of memory"));
  }
  // From here ssl owns both BIOs; until this call they had to be freed by hand.
  SSL_set_bio(ssl.get(), rbio, wbio);
  // Must precede the handshake, since the first SSL_connect builds the hello.
  if (base::Error err = setSessionId(ssl.get(), settings.session_id)) return base::Fail(err);
  auto s = std::make_unique<TlsStream>(std::move(inner), std::move(sctx), std::move(ssl), rbio,
                                       wbio);
  base::Error err;
  {
    AbortOnDone guard(ctx, s.get());
    err = s->Handshake(ctx);
  }
  // A context that ended just as the handshake succeeded may have had the stream aborted by the
  // guard, so it counts as a failure.
  if (!err) err = ctx.Err();
  if (!err && !settings.session_id.empty() && !s->IsTls13()) {
    err = base::Wrap(ErrTls, "%w: the server did not choose TLS 1.3");
  }
  if (err) return base::Fail(err);
  return std::unique_ptr<Stream>(std::move(s));
}

// Wraps the stream the same way as the fingerprint path, but passes options on without checking
// them here.
base::Result<std::unique_ptr<Stream>> RealityClient(const base::Context& ctx,
                                                    std::unique_ptr<Stream> inner,
                                                    const reality::Options& options) {
  auto conn =
      reality::Conn::Handshake(ctx, std::make_unique<StreamTransport>(std::move(inner)), options);
  if (!conn) return base::Fail(base::Join({ErrTls, conn.error()}));
  return std::unique_ptr<Stream>(std::make_unique<RealityStream>(std::move(*conn)));
}

}  // namespace quilo::datapath
