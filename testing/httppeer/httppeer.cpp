/*
 * Runs an HTTP server inside a test, with one thread that accepts and one thread per connection.
 * Start sets up TLS and the listener, then acceptLoop hands accepted connections to serve, which
 * picks the protocol from ALPN or from the first bytes and runs either H2Session's poll loop or
 * the blocking serveH1. Both ask the script for an Answer outside the lock and record the request
 * under mu_, which guards the counts, live_, wakes_ and the release generation. ReleaseStalls and
 * the destructor reach HTTP/2 loops through eventfds and stalled HTTP/1.1 threads through cv_.
 */
#include "testing/httppeer/httppeer.h"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/ascii.h"
#include "base/openssl_errors.h"
#include "base/ssl_socket.h"

namespace quilo::httppeer {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

SSL_CTX* ctx(void* p) { return static_cast<SSL_CTX*>(p); }

// Picks by the server's order, h2 before http/1.1, whatever order the client sent. The list is a
// run of length-prefixed names: for 02 "h2" 08 "http/1.1" inlen is 12, the second length byte is
// at i = 3, and 3 + 1 + 8 ends exactly at 12. arg is only a flag, non-null when h2 may be picked.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const bool offer_h2 = arg != nullptr;
  for (const char* want : {"h2", "http/1.1"}) {
    if (std::string_view(want) == "h2" && !offer_h2) continue;
    const size_t wlen = std::strlen(want);
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int len = in[i];
      // A name that would run past the list ends the scan, so memcmp and *out stay inside the
      // client's buffer.
      if (i + 1 + len > inlen) break;
      if (len == wlen && std::memcmp(in + i + 1, want, len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // The handshake goes on without ALPN; serve then sees no selected protocol and speaks HTTP/1.1.
  return SSL_TLSEXT_ERR_NOACK;
}

// On success the caller owns the returned SSL_CTX and must free it; on failure nothing is left
// allocated and OpenSSL's error queue has been taken.
base::Result<void*> serverContext(const std::string& cert_pem, const std::string& key_pem,
                                  bool offer_h2) {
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
  // The context took its own references when the calls above succeeded, so ours are dropped either
  // way. Both free functions accept null, which is what unparsable PEM leaves here.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(c);
    (void)base::TakeOpenSslError();
    return base::Fail(ErrPeer);
  }
  // SSL_write may now report part of a large buffer, and a retry may come from another address.
  // writeAll and flush both advance by the returned count.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, offer_h2 ? c : nullptr);
  return static_cast<void*>(c);
}

// One connection's bytes, through TLS or not. In non-blocking mode, read and write return 0
// when they would block and -1 at the end or on failure.
struct Io {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string prefix;  // bytes peeked before the protocol was known

  // Peeked bytes go out first, so the protocol code sees the connection from its first byte. One
  // call returns prefix bytes or socket bytes, not a mix, so a short count is normal.
  ssize_t read(uint8_t* buf, size_t len) {
    if (!prefix.empty()) {
      size_t n = std::min(len, prefix.size());
      std::memcpy(buf, prefix.data(), n);
      prefix.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(len));
      if (r > 0) return r;
      int e = SSL_get_error(ssl, r);
      // SSL_get_error looks at the thread's error queue, so an entry left here could make a later
      // harmless result look like a failure.
      ERR_clear_error();
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    ssize_t r = ::read(fd, buf, len);
    // A read of 0 is the other side's end. It becomes -1 below, because 0 already means "would
    // block" to the callers.
    if (r > 0) return r;
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;
  }
  ssize_t write(const uint8_t* buf, size_t len) {
    if (ssl) {
      // SSL_write takes an int length, so one call is capped at 1 MiB and the caller sends the
      // rest in further calls.
      int r = SSL_write(ssl, buf, static_cast<int>(std::min<size_t>(len, 1 << 20)));
      if (r > 0) return r;
      int e = SSL_get_error(ssl, r);
      ERR_clear_error();
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    // Without MSG_NOSIGNAL, sending to a connection the client has closed would raise SIGPIPE and
    // could end the whole test process.
    ssize_t r = ::send(fd, buf, len, MSG_NOSIGNAL);
    if (r >= 0) return r;
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
  }
  // Blocking mode: all of data.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

// The blocking Io as the HTTP/1.1 reader's source.
class IoReader final : public base::ByteReader {
 public:
  explicit IoReader(Io& io) : io_(io) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    ssize_t n = io_.read(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
    // The codes change meaning here: -1 becomes a length of 0, the end of input, so a failed
    // connection reads like a closed one. A 0 has no poll loop to wait in and becomes an error.
    if (n < 0) return 0;
    if (n == 0) return base::Fail(ErrPeer);
    return static_cast<size_t>(n);
  }

 private:
  Io& io_;
};

// Builds a raw frame: a 9-byte header with length 4, type 8, no flags and stream 0 (the
// connection), then the increment in big-endian order. 0x7fffffff gives the payload 7f ff ff ff.
std::string windowUpdate(uint32_t increment) {
  std::string f = {0, 0, 4, 8, 0, 0, 0, 0, 0};
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((increment >> shift) & 0xff));
  return f;
}

}  // namespace

// One HTTP/2 connection served by a poll loop on its own thread.
class H2Session {
 public:
  H2Session(Peer& peer, Io& io, int wake) : peer_(peer), io_(io), wake_(wake) {}
  // The session goes first, while the Streams it points to still exist; streams_ is destroyed
  // after this body.
  ~H2Session() {
    if (s_) nghttp2_session_del(s_);
  }
  void Run();

 private:
  // nghttp2 keeps raw pointers to a Stream, as stream user data and as readBody's source. The
  // unique_ptr in streams_ keeps its address fixed until onStreamClose erases it.
  struct Stream {
    int32_t id = 0;
    Request req;
    Answer answer;
    std::string out;  // the canned body, or the echo's unsent bytes
    size_t out_pos = 0;
    bool echo = false;
    bool request_ended = false;
    // Set when readBody had nothing to send yet. nghttp2 then leaves the body alone until
    // nghttp2_session_resume_data, so whoever adds bytes or ends the request must clear this and
    // resume.
    bool deferred = false;
    bool stalled = false;
  };

  void answer(Stream& st);
  bool flush();
  static Stream* stream(nghttp2_session* s, int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int onHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int onData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int onStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                          nghttp2_data_source*, void*);

  Peer& peer_;
  Io& io_;
  int wake_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::string out_;
  size_t out_pos_ = 0;
  // Hand-made frames that go to the socket past nghttp2, for the answers that break the protocol.
  std::string inject_;
  // The release generation already acted on; a different value in the Peer means stalled streams
  // are due their answers.
  uint64_t release_seen_ = 0;
};

int H2Session::onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* user) {
  auto* self = static_cast<H2Session*>(user);
  // Trailers also arrive as HEADERS but in another category, and must not replace the Stream of a
  // running request.
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_unique<Stream>();
  st->id = f->hd.stream_id;
  st->req.protocol = "h2";
  nghttp2_session_set_stream_user_data(s, st->id, st.get());
  self->streams_[st->id] = std::move(st);
  return 0;
}

int H2Session::onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
  Stream* st = stream(s, f->hd.stream_id);
  if (!st || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    st->req.method = v;
  } else if (n == ":path") {
    // Other pseudo-headers, such as :authority and :scheme, match no branch and are dropped from
    // the recorded request.
    st->req.path = v;
  } else if (!n.starts_with(':')) {
    st->req.headers.push_back({n, v});
  }
  return 0;
}

int H2Session::onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* user) {
  auto* self = static_cast<H2Session*>(user);
  // Counted before the Stream lookup, so a reset counts whether or not a Stream is attached.
  if (f->hd.type == NGHTTP2_RST_STREAM) {
    std::lock_guard lock(self->peer_.mu_);
    ++self->peer_.resets_;
    if (f->rst_stream.error_code == NGHTTP2_CANCEL) ++self->peer_.cancel_resets_;
    self->peer_.cv_.notify_all();
    return 0;
  }
  // Frames for the connection, such as SETTINGS, carry stream 0, which has no Stream, and stop
  // here.
  Stream* st = stream(s, f->hd.stream_id);
  if (!st) return 0;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->request_ended = true;
    // The script runs as soon as the headers are in, before the body, which is what makes a
    // full-duplex echo possible. It runs without mu_, so it may call the Peer's own methods, and
    // connections on different threads may call it at the same time.
    Answer a = self->peer_.options_.script ? self->peer_.options_.script(st->req) : Answer{};
    {
      std::lock_guard lock(self->peer_.mu_);
      ++self->peer_.requests_;
      self->peer_.seen_.push_back(st->req);
      self->peer_.cv_.notify_all();
    }
    st->answer = std::move(a);
    switch (st->answer.action) {
      case Action::kStall:
        st->stalled = true;
        break;
      case Action::kReset:
        // This only queues the frame; the next flush sends it, and the Stream goes away through
        // onStreamClose.
        nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
        break;
      case Action::kBadFrame:
        self->inject_ += windowUpdate(0);
        break;
      case Action::kFlowOverflow:
        // The connection window starts at 65535, so adding 2147483647 passes the limit of 2^31-1.
        // As with the zero increment, the stream itself gets no answer.
        self->inject_ += windowUpdate(0x7fffffff);
        break;
      default:
        self->answer(*st);
    }
    return 0;
  }
  if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    st->request_ended = true;
    // An echo that has sent all it had is waiting; it must run once more to put the end flag on
    // its response.
    if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(s, st->id);
    }
  }
  return 0;
}

int H2Session::onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                      void*) {
  Stream* st = stream(s, id);
  if (!st || !st->echo) {
    // Automatic window updates are off, so discarded bytes must be reported here too. Otherwise an
    // upload to a canned or stalled answer would stop once the 1 MiB stream window was used up.
    nghttp2_session_consume(s, id, len);
    return 0;
  }
  // Echoed bytes are consumed as they go out, so the client's upload waits for our download.
  st->out.append(reinterpret_cast<const char*>(data), len);
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(s, id);
  }
  return 0;
}

int H2Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  static_cast<H2Session*>(user)->streams_.erase(id);
  return 0;
}

// nghttp2 calls this for the next piece of a response body. With a canned body of 20000 bytes and
// a length of 16384, the first call copies 16384 and the second 3616 with the end flag. An echo
// with nothing left ends only if the request has ended; otherwise it defers.
ssize_t H2Session::readBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<Stream*>(source->ptr);
  const size_t avail = st->out.size() - st->out_pos;
  if (avail == 0) {
    if (!st->echo || st->request_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const size_t n = std::min(length, avail);
  std::memcpy(buf, st->out.data() + st->out_pos, n);
  st->out_pos += n;
  if (st->echo) {
    // Gives the client window for just the bytes leaving now, so a client that does not read its
    // download is held to a bounded upload.
    nghttp2_session_consume(s, id, n);
    if (st->out_pos == st->out.size()) {
      st->out.clear();
      st->out_pos = 0;
    }
  }
  // An emptied echo buffer was reset to size 0 and position 0 above, so this comparison holds for
  // it too.
  if (st->out_pos == st->out.size() && (!st->echo || st->request_ended)) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

// Queues the interim answers and the final response; nothing is sent before the next flush. It is
// called from onFrameRecv, or from Run with mu_ held after a release, so it must not lock mu_.
void H2Session::answer(Stream& st) {
  st.stalled = false;
  const Answer& a = st.answer;
  for (int i = 0; i < a.informational; ++i) {
    nghttp2_nv interim[] = {{(uint8_t*)":status", (uint8_t*)"100", 7, 3, NGHTTP2_NV_FLAG_NONE}};
    nghttp2_submit_headers(s_, NGHTTP2_FLAG_NONE, st.id, nullptr, interim, 1, nullptr);
  }
  const std::string status = std::to_string(a.action == Action::kEcho ? 200 : a.status);
  // All strings are in place before nva takes pointers to them, since a growing vector would move
  // them. nghttp2 copies names and values on submit, so kept may die with this call.
  std::vector<std::string> kept = {":status", status};
  for (const auto& h : a.headers) {
    // HTTP/2 forbids upper-case letters in header names.
    kept.push_back(base::AsciiLowered(h.name));
    kept.push_back(h.value);
  }
  std::vector<nghttp2_nv> nva;
  for (size_t i = 0; i + 1 < kept.size(); i += 2) {
    nva.push_back({(uint8_t*)kept[i].data(), (uint8_t*)kept[i + 1].data(), kept[i].size(),
                   kept[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
  }
  st.echo = a.action == Action::kEcho;
  if (!st.echo) st.out = a.body;
  nghttp2_data_provider provider{};
  // The Stream must outlive the response body, since readBody gets it back through this pointer.
  provider.source.ptr = &st;
  provider.read_callback = readBody;
  nghttp2_submit_response(s_, st.id, nva.data(), nva.size(), &provider);
}

// Returns false only when the connection is broken. True means everything was written or the
// socket is full; in the second case out_pos_ stays below out_.size() and Run polls for POLLOUT.
bool H2Session::flush() {
  for (;;) {
    // Refilled only once fully written, so a blocked TLS write is retried with the same bytes. The
    // 1 MiB mark stops the draining, though the last chunk may pass it.
    if (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
      const uint8_t* p = nullptr;
      ssize_t n;
      while (out_.size() < (1 << 20) && (n = nghttp2_session_mem_send(s_, &p)) > 0) {
        out_.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      }
      // Raw frames follow the bytes just drained from nghttp2, and go out even if it had none.
      out_ += std::exchange(inject_, {});
      if (out_.empty()) return true;
    }
    ssize_t w =
        io_.write(reinterpret_cast<const uint8_t*>(out_.data()) + out_pos_, out_.size() - out_pos_);
    if (w < 0) return false;
    if (w == 0) return true;
    out_pos_ += static_cast<size_t>(w);
  }
}

void H2Session::Run() {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Window updates now follow nghttp2_session_consume alone, which onData and readBody call; this
  // is what ties an echo's upload to its download.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&s_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The connection gets 4 MiB against 1 MiB per stream, so one echo held up by its reader does not
  // use up the window of the others.
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, 4 << 20);
  std::vector<uint8_t> buf(64 * 1024);
  {
    std::lock_guard lock(peer_.mu_);
    release_seen_ = peer_.release_generation_;
  }
  for (;;) {
    if (!flush()) return;
    // nghttp2 wants neither side once the session is over, for example after a fatal GOAWAY; the
    // last bytes are still written first.
    if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_) &&
        out_pos_ == out_.size()) {
      return;
    }
    pollfd fds[2] = {{io_.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (out_pos_ < out_.size()) fds[0].events |= POLLOUT;
    // Bytes already decrypted by OpenSSL or peeked by serve are not in the socket, so poll could
    // sleep forever while they wait. The revents then stay 0 and only the read below runs.
    const bool pending = (io_.ssl && SSL_pending(io_.ssl) > 0) || !io_.prefix.empty();
    if (!pending && ::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)::read(wake_, &v, sizeof v);
      std::lock_guard lock(peer_.mu_);
      if (peer_.stopping_) return;
      if (peer_.release_generation_ != release_seen_) {
        release_seen_ = peer_.release_generation_;
        // answer only submits frames, which closes no stream, so streams_ does not change under
        // this loop.
        for (auto& [id, st] : streams_) {
          if (st->stalled) answer(*st);
        }
      }
    }
    if (pending || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      // Reads until the socket would block, which needs the non-blocking mode set in serve.
      for (;;) {
        ssize_t n = io_.read(buf.data(), buf.size());
        if (n < 0) return;
        if (n == 0) break;
        if (nghttp2_session_mem_recv(s_, buf.data(), static_cast<size_t>(n)) < 0) return;
      }
    }
  }
}

// The port and TLS context are set before the accept thread starts, because that thread and its
// children read them without a lock.
base::Result<std::unique_ptr<Peer>> Peer::Start(Options options) {
  std::unique_ptr<Peer> p(new Peer());
  p->options_ = std::move(options);
  if (!p->options_.cert_pem.empty()) {
    auto c = serverContext(p->options_.cert_pem, p->options_.key_pem, p->options_.offer_h2);
    if (!c) return base::Fail(c.error());
    p->ssl_ctx_ = *c;
  }
  auto listener = socket::Listener::Listen(p->options_.address, p->options_.port);
  if (!listener) return base::Fail(base::Wrap(ErrPeer, "%w: " + listener.error().Text()));
  p->listener_ = std::move(*listener);
  p->port_ = p->listener_.port();
  p->thread_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
  return p;
}

// Stops in order: mark and wake everything, end the accept loop, join the connection threads, then
// free the TLS context they use.
Peer::~Peer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (socket::Conn* c : live_) c->Abort();
    for (int w : wakes_) {
      uint64_t one = 1;
      (void)::write(w, &one, sizeof one);
    }
    cv_.notify_all();
  }
  listener_.Shutdown();
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    // The accept thread is gone, so conns_ can gain no more. The joins run without mu_, since
    // serve needs it to finish.
    conns = std::move(conns_);
  }
  for (auto& t : conns) t.join();
  if (ssl_ctx_) SSL_CTX_free(ctx(ssl_ctx_));
}

void Peer::acceptLoop() {
  for (;;) {
    auto accepted = listener_.Accept();
    if (!accepted) return;
    std::lock_guard lock(mu_);
    // A connection accepted after the destructor's sweep would not be aborted by it, so it is
    // dropped here; serve repeats the check when its thread starts.
    if (stopping_) return;
    ++connections_;
    cv_.notify_all();
    conns_.emplace_back([this, conn = std::make_shared<socket::Conn>(std::move(
                                   accepted->conn))]() mutable { serve(std::move(*conn)); });
  }
}

namespace {

// Answers requests one after another, each body read in full before the script sees it. mu guards
// seen, requests, release_generation and stopping, all references into the Peer. The two
// frame-breaking actions have no meaning here and give the canned answer.
void serveH1(Peer& peer, Io& io, const Script& script, std::mutex& mu,
             std::condition_variable_any& cv, std::vector<Request>& seen, int& requests,
             const uint64_t& release_generation, const bool& stopping) {
  IoReader source(io);
  httpwire::Reader reader(source);
  for (;;) {
    auto head = reader.ReadRequestHead();
    if (!head) return;
    Request req{"http/1.1", head->method, head->target, head->headers, ""};
    reader.BeginBody(head->framing, head->content_length);
    char buf[4096];
    for (;;) {
      auto n = reader.ReadBody(buf);
      if (!n) return;
      if (*n == 0) break;
      req.body.append(buf, *n);
    }
    Answer a = script ? script(req) : Answer{};
    uint64_t generation;
    {
      std::lock_guard lock(mu);
      ++requests;
      seen.push_back(req);
      // Taken in the same locked step that counts the request. A test that waits for the count and
      // then releases moves the generation from, say, 0 to 1, and the wait below sees the
      // difference even if it starts later.
      generation = release_generation;
      cv.notify_all();
    }
    (void)peer;
    if (a.action == Action::kReset) return;
    if (a.action == Action::kStall) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping || release_generation != generation; });
      if (stopping) return;
    }
    std::string out;
    for (int i = 0; i < a.informational; ++i) out += "HTTP/1.1 100 Continue\r\n\r\n";
    httpwire::Headers headers = a.headers;
    if (a.close) headers.push_back({"Connection", "close"});
    auto wire = httpwire::EncodeResponse(a.action == Action::kEcho ? 200 : a.status, "Peer",
                                         headers, a.action == Action::kEcho ? req.body : a.body);
    if (!wire) return;
    out += *wire;
    if (!io.writeAll(out) || a.close || head->close) return;
  }
}

}  // namespace

// Past the registration in live_ there must be no early return: the list holds a pointer to this
// local conn, which the end of the function removes.
void Peer::serve(socket::Conn conn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    live_.push_back(&conn);
  }
  Io io;
  io.fd = conn.handle();
  SSL* ssl = nullptr;
  bool h2 = false;
  bool ok = true;
  if (ssl_ctx_) {
    ssl = SSL_new(ctx(ssl_ctx_));
    base::SslSetSocket(ssl, io.fd);
    if (SSL_accept(ssl) != 1) {
      ok = false;
    } else {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(ssl, &proto, &len);
      h2 = std::string_view(reinterpret_cast<const char*>(proto), len) == "h2";
    }
    ERR_clear_error();
    io.ssl = ssl;
  } else {
    // The clear: the first bytes tell HTTP/2's preface from an HTTP/1.1 request line.
    std::string first;
    uint8_t b[kPreface.size()];
    // Reads only while the bytes could still be the 24-byte preface, and never more than its
    // missing rest. A lone "P" reads on; "PO" of a POST stops and leaves both bytes in prefix.
    while (first.size() < kPreface.size() && kPreface.starts_with(first)) {
      auto n = conn.Read(std::span<uint8_t>(b, kPreface.size() - first.size()));
      if (!n || *n == 0) {
        ok = false;
        break;
      }
      first.append(reinterpret_cast<char*>(b), *n);
    }
    h2 = first == kPreface;
    // The preface is kept too, since nghttp2's server side expects to read it itself.
    io.prefix = first;
  }
  if (ok && h2) {
    // Registered in wakes_ so that a release or stop can interrupt poll. The socket turns
    // non-blocking only now, after the blocking handshake or peek.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
      std::lock_guard lock(mu_);
      wakes_.push_back(wake);
    }
    ::fcntl(io.fd, F_SETFL, ::fcntl(io.fd, F_GETFL) | O_NONBLOCK);
    {
      H2Session session(*this, io, wake);
      session.Run();
    }
    std::lock_guard lock(mu_);
    // Removed and closed under one lock, so nobody writes to a descriptor number that has been
    // closed and perhaps reused.
    wakes_.erase(std::find(wakes_.begin(), wakes_.end(), wake));
    ::close(wake);
  } else if (ok) {
    serveH1(*this, io, options_.script, mu_, cv_, seen_, requests_, release_generation_, stopping_);
  }
  if (ssl) {
    SSL_free(ssl);
    ERR_clear_error();
  }
  std::lock_guard lock(mu_);
  // Leaves live_ under the lock DropConnections holds while it walks the list, so no pointer to a
  // dead conn is ever used.
  live_.erase(std::find(live_.begin(), live_.end(), &conn));
  conn.Abort();
  cv_.notify_all();
}

int Peer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}
int Peer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
int Peer::Resets() const {
  std::lock_guard lock(mu_);
  return resets_;
}
int Peer::CancelResets() const {
  std::lock_guard lock(mu_);
  return cancel_resets_;
}
int Peer::OpenConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(live_.size());
}
std::vector<Request> Peer::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// The caller must hold mu_; the counts then belong to one moment, which separate getter calls
// cannot promise.
Peer::Counts Peer::countsLocked() const {
  return Counts{connections_, static_cast<int>(live_.size()), requests_, resets_, cancel_resets_};
}

Peer::Counts Peer::Now() const {
  std::lock_guard lock(mu_);
  return countsLocked();
}

// pred runs with mu_ held, so it must use only the Counts it is given: calling a locking method of
// the Peer would deadlock. If pred already holds, the result is success even when ctx has ended.
base::Error Peer::WaitFor(const base::Context& ctx,
                          const std::function<bool(const Counts&)>& pred) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, ctx.StopToken(), [&] { return pred(countsLocked()); })) return ctx.Err();
  return {};
}

// Releases only what is stalled now; a request that stalls later records the new generation and
// waits for the next call.
void Peer::ReleaseStalls() {
  std::lock_guard lock(mu_);
  ++release_generation_;
  for (int w : wakes_) {
    uint64_t one = 1;
    (void)::write(w, &one, sizeof one);
  }
  cv_.notify_all();
}

// Only aborts them. Each serve thread then leaves live_ by itself, so OpenConnections falls a
// little later.
void Peer::DropConnections() {
  std::lock_guard lock(mu_);
  for (socket::Conn* c : live_) c->Abort();
}

}  // namespace quilo::httppeer
