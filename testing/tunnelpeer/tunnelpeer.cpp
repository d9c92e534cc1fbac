/*
 * Serves HTTP/2 over TLS with one poll loop per connection and one thread per request stream. The
 * connection's thread alone touches the SSL object and the nghttp2 session; a StreamIo stands
 * between it and each stream thread and holds the bytes of both directions under a mutex. Input
 * goes from an nghttp2 callback to the inbox and a blocking Read; output goes from the outbox
 * through an eventfd, pump, nghttp2 and flush. Peer owns the accept thread and the connection
 * threads, and its destructor relies on a fixed order: abort connections, stop the listener, then
 * join.
 */
#include "testing/tunnelpeer/tunnelpeer.h"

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
#include <functional>
#include <map>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/openssl_errors.h"
#include "base/ssl_socket.h"
#include "proxyengine/datapath/stream.h"
#include "proxyengine/httpwire/gun.h"
#include "proxyengine/naive/padding.h"

namespace quilo::tunnelpeer {
namespace {

SSL_CTX* ctx(void* p) { return static_cast<SSL_CTX*>(p); }

// Walks the client's ALPN list, where each name follows its one-byte length. For "http/1.1" then
// "h2" (12 bytes), i goes from 0 to 9, the length there is 2, 9 + 1 + 2 does not exceed 12, and
// out is set to offset 10 of the client's own list. Without h2 the handshake ends in an alert.
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    // A length that runs past the list ends the search before memcmp could read beyond it.
    if (i + 1 + len > inlen) break;
    if (len == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The caller owns the context, handed over as void* to suit Peer::ssl_ctx_, and frees it with
// SSL_CTX_free.
base::Result<void*> serverContext(const std::string& cert_pem, const std::string& key_pem) {
  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  if (!c) return base::Fail(ErrPeer);
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // PEM that does not parse leaves a null here and stops the chain before OpenSSL sees it. The
  // context takes its own references, so both objects are freed below on success as well, and the
  // free functions accept null.
  const bool ok =
      cert && key && SSL_CTX_use_certificate(c, cert) == 1 && SSL_CTX_use_PrivateKey(c, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(c);
    (void)base::TakeOpenSslError();
    return base::Fail(ErrPeer);
  }
  // flush moves through a piece by the count SSL_write returns, which partial writes allow to be
  // less than asked; the second mode lifts the demand that a retry pass the same buffer address.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(c, selectH2, nullptr);
  return static_cast<void*>(c);
}

// Wakes the poll in Session::Run. An eventfd adds up its writes, so several raises can merge into
// one wakeup that does not say which stream asked; pump therefore goes through all of them.
void raise(int wake) {
  uint64_t one = 1;
  (void)::write(wake, &one, sizeof one);
}

// One HTTP/2 stream between the connection's loop and the stream's own thread.
class StreamIo {
 public:
  explicit StreamIo(int wake) : wake_(wake) {}

  // The handler's side.
  std::optional<size_t> Read(std::span<uint8_t> buf) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return gone_ || !inbox_.empty() || in_eof_; });
    // Buffered bytes are handed out first, even when the stream has gone. With an empty inbox,
    // nullopt means the stream went and 0 means the client ended its side; if both hold, nullopt
    // wins.
    if (!inbox_.empty()) {
      const size_t n = std::min(buf.size(), inbox_.size());
      std::memcpy(buf.data(), inbox_.data(), n);
      inbox_.erase(0, n);
      return n;
    }
    if (gone_) return std::nullopt;
    return size_t{0};
  }
  bool Write(std::span<const uint8_t> data) {
    std::lock_guard lock(mu_);
    // Refusing bytes after CloseWrite keeps the end that Pull reports final. Otherwise the bytes
    // are queued and the caller goes on without waiting for the client to take them.
    if (gone_ || out_eof_) return false;
    outbox_.append(reinterpret_cast<const char*>(data.data()), data.size());
    raise(wake_);
    return true;
  }
  // Only stores the head. Take passes it on once, so a later call changes nothing on the wire, and
  // until then Take holds back body data.
  void Respond(int status, httpwire::Headers headers) {
    std::lock_guard lock(mu_);
    status_ = status;
    response_headers_ = std::move(headers);
    raise(wake_);
  }
  void CloseWrite() {
    std::lock_guard lock(mu_);
    out_eof_ = true;
    raise(wake_);
  }
  // Asks the loop for a RST_STREAM. gone_ is not set here; that follows through SetGone once
  // nghttp2 reports the stream closed.
  void Reset() {
    std::lock_guard lock(mu_);
    reset_ = true;
    raise(wake_);
  }
  bool Gone() const {
    std::lock_guard lock(mu_);
    return gone_;
  }

  // The loop's side.
  void Feed(const uint8_t* data, size_t len) {
    std::lock_guard lock(mu_);
    inbox_.append(reinterpret_cast<const char*>(data), len);
    cv_.notify_all();
  }
  void EndInput() {
    std::lock_guard lock(mu_);
    in_eof_ = true;
    cv_.notify_all();
  }
  // mu_ is released before fn runs, while callback_mu_ stays held, which is what makes
  // OnGone(nullptr) wait. on_gone_ stays set, so a second SetGone, such as the one in ~Session
  // after onClose, runs fn again; fn must stand being repeated.
  void SetGone() {
    std::lock_guard callback(callback_mu_);
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      cv_.notify_all();
      fn = on_gone_;
    }
    if (fn) fn();
  }
  // fn runs when the stream goes (at once when it has gone); null clears it, waiting for a call
  // in progress, so that what fn touches may go away after. fn must not call back into this.
  void OnGone(std::function<void()> fn) {
    std::lock_guard callback(callback_mu_);
    bool now;
    {
      std::lock_guard lock(mu_);
      on_gone_ = fn;
      // No call is lost: either SetGone ran earlier and now is true, or it is waiting for
      // callback_mu_ and will find fn.
      now = gone_;
    }
    if (now && fn) fn();
  }
  // What the loop should do for the stream now.
  struct Pending {
    int status = 0;  // a response head to submit
    httpwire::Headers headers;
    bool data = false;  // data or the end waits to be sent
    bool reset = false;
  };
  // The head and the reset are handed out once, while data is worked out afresh on each call. If
  // Respond(200) and a 5-byte Write both come before the loop wakes, one Take gives status 200
  // with data true; pump then only submits the response, whose data provider pulls the 5 bytes.
  Pending Take() {
    std::lock_guard lock(mu_);
    Pending p;
    if (status_ != 0 && !submitted_) {
      submitted_ = true;
      p.status = status_;
      p.headers = response_headers_;
    }
    p.data = submitted_ && (!outbox_.empty() || out_eof_);
    p.reset = reset_;
    reset_ = false;
    return p;
  }
  // Up to len bytes for a DATA frame; eof set once everything was taken after CloseWrite.
  size_t Pull(uint8_t* buf, size_t len, bool* eof) {
    // With 10 bytes queued and len 4, three calls give 4, 4 and 2. eof comes with the last if
    // CloseWrite was called by then, otherwise with a later call that returns 0.
    std::lock_guard lock(mu_);
    const size_t n = std::min(len, outbox_.size());
    std::memcpy(buf, outbox_.data(), n);
    outbox_.erase(0, n);
    *eof = outbox_.empty() && out_eof_;
    return n;
  }

 private:
  const int wake_;
  std::mutex callback_mu_;  // held while on_gone_ runs; taken before mu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string inbox_, outbox_;
  bool in_eof_ = false, out_eof_ = false, gone_ = false, reset_ = false, submitted_ = false;
  int status_ = 0;
  httpwire::Headers response_headers_;
  std::function<void()> on_gone_;
};

// A StreamIo as a data path stream, for the codecs shared with the client.
class IoStream final : public datapath::Stream {
 public:
  explicit IoStream(std::shared_ptr<StreamIo> io) : io_(std::move(io)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = io_->Read(buf);
    if (!n) return base::Fail(datapath::ErrAborted);
    return *n;
  }
  base::Error Write(std::span<const uint8_t> data) override {
    return io_->Write(data) ? base::Error() : datapath::ErrAborted;
  }
  using Stream::Write;
  void CloseWrite() override { io_->CloseWrite(); }
  void Abort() override { io_->Reset(); }

 private:
  std::shared_ptr<StreamIo> io_;
};

// Copies from one stream to the other until the end, which it passes on.
void copy(datapath::Stream& from, datapath::Stream& to) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = from.Read(buf);
    // A failed read is passed on just like a clean end: both lead to CloseWrite on the other
    // stream.
    if (!n || *n == 0) break;
    if (to.Write(std::span(buf).first(*n))) break;
  }
  to.CloseWrite();
}

// Splits at the last colon so that an IPv6 address keeps its own: "[::1]:443" gives host "::1" and
// port 443. atoi yields 0 for text without a number, which the range check turns away. An address
// literal is tried before the table of names.
std::optional<std::pair<base::IpAddress, uint16_t>> target(const std::string& authority,
                                                           const vlessserver::Hosts& hosts) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = authority.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const int port = std::atoi(authority.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return std::nullopt;
  if (auto ip = base::IpAddress::Parse(host)) return std::pair(*ip, static_cast<uint16_t>(port));
  for (const auto& [name, ip] : hosts) {
    if (name == host) return std::pair(ip, static_cast<uint16_t>(port));
  }
  return std::nullopt;
}

// Each refusal sends a status, ends the response and is recorded. The target is dialled before the
// 200, so a client that sees 200 knows the connection was made, and a failed dial can still be
// told as 502.
void serveNaive(Peer& peer, const Head& head, std::shared_ptr<StreamIo> io) {
  const Options& o = peer.options();
  auto refuse = [&](int status) {
    io->Respond(status, {});
    io->CloseWrite();
    peer.Record(head, false, true);
  };
  if (head.method != "CONNECT") return refuse(400);
  const std::string want = "Basic " + base::Base64Encode(o.username + ":" + o.password);
  auto auth = httpwire::FindHeader(head.headers, "proxy-authorization");
  if (!auth || *auth != want) return refuse(407);
  auto to = target(head.authority, o.hosts);
  if (!to) return refuse(400);
  auto conn = socket::DialTcp(base::Context::Background(), to->first, to->second);
  if (!conn) return refuse(502);
  // Padding needs the client's offer. The same flag decides the response header and the
  // PaddedStream below, and these must agree or the two ends would read the bytes differently.
  const bool padded =
      !o.no_padding && httpwire::FindHeader(head.headers, naive::kPaddingHeader).has_value();
  httpwire::Headers headers;
  if (padded) {
    auto value = naive::NewPaddingValue();
    headers.push_back({naive::kPaddingHeader, value ? *value : "x"});
  }
  io->Respond(200, std::move(headers));
  peer.Record(head, true, false);
  if (o.fault == Fault::kBadPadding) {
    // A payload length of 1 in two bytes, a padding length of 1, the payload x, then 0x55 in the
    // place of the padding. The size is given by hand because the literal begins with a zero byte.
    io->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("\x00\x01\x01x\x55"), 5));
  } else if (o.fault == Fault::kTruncatedFrame) {
    // The length says 10 but three bytes follow. The literal is split because a, b and c are hex
    // digits and would be read as part of the \x00 escape.
    io->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("\x00\x0a\x00"
                                                                        "abc"),
                                       6));
    io->CloseWrite();
  }
  if (o.fault != Fault::kNone) {
    // Waits for the client to give up on the stream.
    std::vector<uint8_t> buf(4096);
    while (io->Read(buf).value_or(0) > 0) {
    }
    return;
  }
  naive::PaddedStream client(std::make_unique<IoStream>(io), padded);
  datapath::SocketStream far(std::move(*conn));
  // A silent target would keep the copy below blocked in its read after the client has left;
  // aborting far ends that read.
  io->OnGone([&far] { far.Abort(); });
  std::thread up([&] { copy(client, far); });
  copy(far, client);
  up.join();
  // The callback refers to far, a local, so it has to be cleared before far is destroyed.
  io->OnGone(nullptr);
}

// A stream's bytes (inside gun messages, or as they are) as the VLESS server's duplex.
class StreamDuplex final : public vlessserver::Duplex {
 public:
  // io is copied into io_ before the rest is moved on, because Gone asks the StreamIo directly
  // whatever wraps the bytes.
  StreamDuplex(std::shared_ptr<StreamIo> io, bool gun) : io_(io) {
    auto raw = std::make_unique<IoStream>(std::move(io));
    if (gun) {
      stream_ = std::make_unique<httpwire::GunStream>(std::move(raw));
    } else {
      stream_ = std::move(raw);
    }
  }
  std::optional<size_t> Read(std::span<uint8_t> buffer) override {
    auto n = stream_->Read(buffer);
    if (!n) return std::nullopt;
    return *n;
  }
  bool Write(std::span<const uint8_t> data) override { return !stream_->Write(data); }
  void CloseWrite() override { stream_->CloseWrite(); }
  bool Gone() const override { return io_->Gone(); }

 private:
  std::shared_ptr<StreamIo> io_;
  std::unique_ptr<datapath::Stream> stream_;
};

// A gRPC call (gun) or an http transport's request: the protocol's server on its bytes.
void serveCarried(Peer& peer, const Head& head, std::shared_ptr<StreamIo> io) {
  const Options& o = peer.options();
  const bool gun = o.mode == Mode::kGrpc;
  const bool ours = gun ? head.method == "POST" && head.path == httpwire::GunPath(o.service_name)
                        : head.method == "PUT" && head.path == o.path;
  if (!ours) {
    io->Respond(404, {});
    io->CloseWrite();
    peer.Record(head, false, true);
    return;
  }
  httpwire::Headers headers;
  if (gun) headers.push_back({"content-type", "application/grpc"});
  // The 200 goes out before any byte of the carried protocol is read, so a failure inside that
  // protocol shows as an ended stream, not as an HTTP status.
  io->Respond(200, std::move(headers));
  peer.Record(head, true, false);
  if (o.fault == Fault::kTruncatedFrame) {
    // gun: a message that says 9 bytes and brings one; http: the stream ends at once.
    if (gun) {
      io->Write(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>("\x00\x00\x00\x00\x09\x0a"), 6));
    }
    io->CloseWrite();
    std::vector<uint8_t> buf(4096);
    while (io->Read(buf).value_or(0) > 0) {
    }
    return;
  }
  StreamDuplex duplex(io, gun);
  if (o.handler) {
    o.handler(duplex);
  } else {
    // These counts end with the call; the peer's own come from Record.
    vlessserver::StreamCounts counts;
    vlessserver::ServeStream(o.user, o.hosts, duplex, counts);
  }
}

// One connection's HTTP/2 session on nghttp2's server side, run by a poll loop.
class Session {
 public:
  Session(Peer& peer, SSL* ssl, int fd, int wake) : peer_(peer), ssl_(ssl), fd_(fd), wake_(wake) {}
  // SetGone has to come before the joins, since it wakes threads blocked in Read and aborts the
  // targets of Naive tunnels. The nghttp2 session goes last.
  ~Session() {
    for (auto& [id, st] : streams_) st.io->SetGone();
    for (auto& t : threads_) t.join();
    if (s_) nghttp2_session_del(s_);
  }

  void Run(const std::atomic<bool>& stopping) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    nghttp2_session_server_new(&s_, cb, this);
    nghttp2_session_callbacks_del(cb);
    // HTTP/2 has each side open with a SETTINGS frame; an empty one keeps the defaults. The first
    // flush sends it before the loop waits.
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<uint8_t> buf(32 * 1024);
    while (!stopping) {
      // Whatever pump or nghttp2 queued during the last turn has to leave before the loop sleeps,
      // or both ends could wait for each other.
      if (!flush()) return;
      if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) return;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // poll sees only the socket, so bytes that OpenSSL has already decrypted would not wake it.
      // When poll is skipped revents stay zero, and a raised wake is handled in a later turn.
      if (SSL_pending(ssl_) == 0 && ::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // The counter is reset before pump looks at the streams. A raise during pump then wakes the
      // next poll; resetting it afterwards could swallow that request.
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        (void)::read(wake_, &v, sizeof v);
        pump();
      }
      for (;;) {
        int r = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
        if (r <= 0) {
          int e = SSL_get_error(ssl_, r);
          // SSL_get_error consults the thread's error queue, so the queue is cleared only after
          // it; a leftover entry would make the next WANT_READ look like a failure.
          ERR_clear_error();
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
          return;
        }
        if (nghttp2_session_mem_recv(s_, buf.data(), static_cast<size_t>(r)) < 0) return;
      }
    }
  }

 private:
  // Entries are used on the connection's thread only and need no lock; stream threads get copies
  // of head and io. started is set once the request's headers are complete.
  struct Entry {
    Head head;
    std::shared_ptr<StreamIo> io;
    bool started = false;
  };

  // Submits what the stream threads asked for.
  void pump() {
    for (auto& [id, st] : streams_) {
      if (!st.started) continue;
      StreamIo::Pending p = st.io->Take();
      if (p.reset) {
        nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        continue;
      }
      if (p.status != 0) {
        // HTTP/2 wants pseudo-headers first and names in lower case. nva points into the strings
        // of kv, so it is built only after kv has stopped growing.
        std::vector<std::string> kv = {":status", std::to_string(p.status)};
        for (auto& h : p.headers) {
          kv.push_back(base::AsciiLowered(h.name));
          kv.push_back(h.value);
        }
        std::vector<nghttp2_nv> nva;
        for (size_t i = 0; i < kv.size(); i += 2) {
          nva.push_back({reinterpret_cast<uint8_t*>(kv[i].data()),
                         reinterpret_cast<uint8_t*>(kv[i + 1].data()), kv[i].size(),
                         kv[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider dp;
        // The raw pointer stays good because entries are kept in streams_ until the Session ends,
        // even after onClose.
        dp.source.ptr = st.io.get();
        dp.read_callback = readData;
        nghttp2_submit_response(s_, id, nva.data(), nva.size(), &dp);
      } else if (p.data) {
        nghttp2_session_resume_data(s_, id);
      }
    }
  }

  // A piece from nghttp2 is valid only until the next mem_send call, so it is written out in full
  // before another is asked for.
  bool flush() {
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(s_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      size_t done = 0;
      while (done < static_cast<size_t>(n)) {
        int r = SSL_write(ssl_, data + done, static_cast<int>(n - done));
        if (r > 0) {
          done += static_cast<size_t>(r);
          continue;
        }
        int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
        pollfd p = {fd_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
      }
    }
  }

  static ssize_t readData(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    bool eof = false;
    size_t n = static_cast<StreamIo*>(src->ptr)->Pull(buf, len, &eof);
    if (eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    // Nothing is queued and the end has not come: nghttp2 parks the stream until pump calls
    // nghttp2_session_resume_data for it.
    if (n == 0 && !eof) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<Session*>(user);
    // Trailers also arrive as HEADERS but in another category. Giving them a new StreamIo would
    // cut the running thread off from its stream.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->streams_[f->hd.stream_id].io = std::make_shared<StreamIo>(self->wake_);
    }
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(f->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    Head& h = it->second.head;
    if (n == ":method") {
      h.method = v;
    } else if (n == ":authority") {
      h.authority = v;
    } else if (n == ":path") {
      h.path = v;
    } else if (!n.starts_with(":")) {
      h.headers.push_back({n, v});
    }
    return 0;
  }
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(f->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    Entry& e = it->second;
    // nghttp2 reports a HEADERS frame here once its whole header block is in, so head is complete.
    // started keeps trailers from launching a second thread.
    if (f->hd.type == NGHTTP2_HEADERS && !e.started) {
      e.started = true;
      Peer& peer = self->peer_;
      Head head = e.head;
      std::shared_ptr<StreamIo> io = e.io;
      self->threads_.emplace_back([&peer, head, io] {
        if (peer.options().mode == Mode::kNaive) {
          serveNaive(peer, head, io);
        } else {
          serveCarried(peer, head, io);
        }
        // Ends the response for a handler that returned without closing; a repeated CloseWrite
        // does no harm.
        io->CloseWrite();
      });
    }
    // The last DATA bytes went through onData before this call, so the end cannot overtake them.
    // SETTINGS and PING use the same bit as ACK, but on stream 0, which has no entry.
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) e.io->EndInput();
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) it->second.io->Feed(data, len);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) it->second.io->SetGone();
    return 0;
  }

  Peer& peer_;
  SSL* ssl_;
  int fd_;
  int wake_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, Entry> streams_;
  std::vector<std::thread> threads_;
};

}  // namespace

base::Result<std::unique_ptr<Peer>> Peer::Start(Options options) {
  std::unique_ptr<Peer> p(new Peer());
  p->options_ = std::move(options);
  auto c = serverContext(p->options_.cert_pem, p->options_.key_pem);
  if (!c) return base::Fail(c.error());
  p->ssl_ctx_ = *c;
  auto listener = socket::Listener::Listen(p->options_.address, p->options_.port);
  if (!listener) return base::Fail(base::Wrap(ErrPeer, "%w: " + listener.error().Text()));
  p->listener_ = std::move(*listener);
  p->port_ = p->listener_.port();
  // Started last, when all that acceptLoop reads is in place. The raw pointer holds because ~Peer
  // joins the thread.
  p->thread_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
  return p;
}

Peer::~Peer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Ends handshakes and reads in progress; the raised eventfds wake loops that are waiting in
    // poll.
    for (socket::Conn* c : live_) c->Abort();
    for (int w : wakes_) raise(w);
  }
  listener_.Shutdown();
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    // With the accept thread joined nothing adds to conns_. They are joined outside the lock
    // because serve takes mu_ on its way out.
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
    if (stopping_) return;
    // Counted before the handshake, so a client that fails TLS is included.
    ++connections_;
    conns_.emplace_back([this, c = std::move(accepted->conn)]() mutable { serve(std::move(c)); });
  }
}

void Peer::serve(socket::Conn conn) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that enters conn in live_: either ~Peer finds the connection
    // there and aborts it, or this sees stopping_.
    if (stopping_) {
      ::close(wake);
      return;
    }
    live_.push_back(&conn);
    wakes_.push_back(wake);
  }
  SSL* ssl = SSL_new(ctx(ssl_ctx_));
  base::SslSetSocket(ssl, conn.handle());
  // The descriptor turns non-blocking only after the handshake. Run reads until WANT_READ and
  // would otherwise hang in SSL_read. The session's scope ends before SSL_free, and its stream
  // threads with it.
  if (SSL_accept(ssl) == 1) {
    ::fcntl(conn.handle(), F_SETFL, ::fcntl(conn.handle(), F_GETFL) | O_NONBLOCK);
    std::atomic<bool> stop{false};
    Session session(*this, ssl, conn.handle(), wake);
    session.Run(stop);
  }
  ERR_clear_error();
  SSL_free(ssl);
  // conn is a local, so its pointer must leave live_ before the return. wake is closed under the
  // lock too, so ~Peer cannot write to a descriptor number that has been reused.
  std::lock_guard lock(mu_);
  live_.erase(std::find(live_.begin(), live_.end(), &conn));
  wakes_.erase(std::find(wakes_.begin(), wakes_.end(), wake));
  ::close(wake);
  conn.Abort();
}

void Peer::Record(const Head& h, bool served, bool refused) {
  std::lock_guard lock(mu_);
  seen_.push_back(h);
  if (served) ++served_;
  if (refused) ++refused_;
}

int Peer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}
int Peer::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}
int Peer::Served() const {
  std::lock_guard lock(mu_);
  return served_;
}
// Gives a copy, which the caller can go through while streams keep adding.
std::vector<Head> Peer::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace quilo::tunnelpeer
