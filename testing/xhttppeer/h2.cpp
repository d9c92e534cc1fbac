// HTTP/2 serving on nghttp2's server session, run by a poll loop on the connection's thread.
// Streamed uploads are flow-controlled by the relay: their bytes are given back to the window
// only once the session's VLESS relay has taken them.
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>

#include "base/ascii.h"
#include "base/fd.h"
#include "testing/xhttppeer/connection.h"
#include "testing/xhttppeer/io.h"
#include "testing/xhttppeer/session.h"

namespace quilo::xhttppeer {

// Feeds bytes from Io into nghttp2, whose callbacks fill one Stream per request and tie it to a
// Session, and writes out what nghttp2 produces. This all runs on the connection's thread; a
// relay's thread reaches it by adding to a stream's credit and raising the waker, which ends the
// poll in Run so that woken can act. Run creates s_, and the destructor detaches the streams still
// left when it returns.
class H2Session {
 public:
  H2Session(Peer& peer, Io& io, int wake, std::shared_ptr<Waker> waker)
      : peer_(peer), io_(io), wake_(wake), waker_(std::move(waker)) {}
  ~H2Session();
  void Run();

 private:
  struct Stream {
    int32_t id = 0;
    std::string method, path;
    httpwire::Headers headers;
    Route route;
    std::shared_ptr<Session> session;
    std::string body;  // a packet's
    bool request_ended = false;
    bool deferred = false;  // the response's data waits for the session
    bool download = false;  // the response carries the session's download
    bool upload = false;    // the request body is the session's streamed upload
    // Shared with the relay's thread, whose callback can still be running after this Stream is
    // erased. unconsumed is touched on the connection's thread alone and needs no such care.
    std::shared_ptr<std::atomic<size_t>> credit;  // upload bytes the relay has taken
    size_t unconsumed = 0;                        // upload bytes not yet given back to the window
  };

  void begin(Stream& st);
  void requestEnded(Stream& st);
  void respond(Stream& st, int status, bool with_download);
  void closed(Stream& st, bool cleanly);
  bool flush();
  void woken();
  // Null for stream 0, which carries connection-wide frames such as SETTINGS, and for a stream
  // nghttp2 no longer knows, so callers test the result.
  static Stream* stream(nghttp2_session* s, int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int onHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int onData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int onStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t readDown(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                          nghttp2_data_source*, void*);

  Peer& peer_;
  Io& io_;
  int wake_;
  std::shared_ptr<Waker> waker_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::string out_;
  size_t out_pos_ = 0;
};

H2Session::~H2Session() {
  // The connection ended: nghttp2 reports no stream closes any more, so every session that
  // relied on a stream of it is told here.
  for (auto& [id, st] : streams_) closed(*st, false);
  streams_.clear();
  // Deleted last, because closed still gives window bytes back through s_.
  if (s_) nghttp2_session_del(s_);
}

int H2Session::onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* user) {
  auto* self = static_cast<H2Session*>(user);
  // Trailers arrive as a HEADERS frame of another category; passing them by keeps the Stream that
  // already exists for the id from being replaced.
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_unique<Stream>();
  st->id = f->hd.stream_id;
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
    st->method = std::move(v);
  } else if (n == ":path") {
    st->path = std::move(v);
  } else if (!n.starts_with(':')) {
    st->headers.push_back({std::move(n), std::move(v)});
  }
  return 0;
}

// Without a download, the null provider makes nghttp2 end the stream with the header frame. With
// one, the stream stays open and nghttp2 calls readDown for data, handing it the Stream whose
// address is stored here. The local code string may go at return, as nghttp2 copies names and
// values unless flagged otherwise.
void H2Session::respond(Stream& st, int status, bool with_download) {
  const std::string code = std::to_string(status);
  nghttp2_nv nva[] = {
      {(uint8_t*)":status", (uint8_t*)code.data(), 7, code.size(), NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)"cache-control", (uint8_t*)"no-store", 13, 8, NGHTTP2_NV_FLAG_NONE},
  };
  if (!with_download) {
    nghttp2_submit_response(s_, st.id, nva, std::size(nva), nullptr);
    return;
  }
  st.download = true;
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = readDown;
  nghttp2_submit_response(s_, st.id, nva, std::size(nva), &provider);
}

// The request head is complete: route it.
void H2Session::begin(Stream& st) {
  st.route = RouteRequest(peer_.options_.path, st.method, st.path);
  const bool padded = HasPadding(st.headers);
  peer_.counted([&](Counts& c) {
    ++c.requests;
    if (padded) ++c.padded;
    if (st.route.kind == Route::kNone) ++c.not_found;
  });
  auto streamed = [&](std::shared_ptr<Session> s) {
    st.session = std::move(s);
    st.upload = true;
    st.credit = std::make_shared<std::atomic<size_t>>(0);
    // The callback holds its own shares of the counter and the waker, not the Stream:
    // Session::Read copies it and calls it outside the lock, so it can run after closed has
    // removed it.
    st.session->OnConsumed([credit = st.credit, waker = waker_](size_t n) {
      credit->fetch_add(n);
      waker->Raise();
    });
  };
  // Packets and streamed uploads are answered in requestEnded, once their body is complete. A
  // download is answered at once, since its body lasts as long as the session.
  switch (st.route.kind) {
    case Route::kNone:
    case Route::kPacket:
      if (st.route.kind == Route::kNone) respond(st, 404, false);
      return;
    case Route::kStreamUp: {
      auto s = peer_.session(st.route.session, Mode::kStreamUp, "h2");
      if (!s) return respond(st, 404, false);
      streamed(std::move(s));
      return;
    }
    case Route::kDownload: {
      st.session = peer_.session(st.route.session, std::nullopt, "h2");
      if (!st.session) return respond(st, 404, false);
      st.session->AttachDownload(waker_, "h2");
      return respond(st, 200, true);
    }
    case Route::kStreamOne: {
      auto s = peer_.session("", Mode::kStreamOne, "h2");
      // A stream-one session gets a fresh key and cannot meet an ended id, so null here means that
      // the peer is stopping.
      if (!s) return respond(st, 503, false);
      streamed(std::move(s));
      st.session->AttachDownload(waker_, "h2");
      return respond(st, 200, true);
    }
  }
}

// Reached from the HEADERS frame of a request without a body, from the last DATA frame, or from
// trailers. A stream refused in begin already has its answer, and its null session keeps a second
// one from being submitted.
void H2Session::requestEnded(Stream& st) {
  st.request_ended = true;
  switch (st.route.kind) {
    case Route::kPacket: {
      // Kept in a local: st.session stays null, so closed does not end the session when a packet's
      // stream closes.
      auto s = peer_.session(st.route.session, Mode::kPacketUp, "h2");
      const bool taken = s && s->Packet(st.route.seq, std::move(st.body));
      respond(st, taken ? 200 : 400, false);
      return;
    }
    case Route::kStreamUp:
      if (st.session) {
        st.session->EndUpload();
        respond(st, 200, false);
      }
      return;
    case Route::kStreamOne:
      if (st.session) st.session->EndUpload();
      return;
    default:
      return;
  }
}

// A stream has gone: a download's or stream-one's end is its session's; an upload broken off
// ends its session too.
void H2Session::closed(Stream& st, bool cleanly) {
  if (!st.session) return;
  if (st.upload) st.session->OnConsumed(nullptr);
  // The stream's own window ends with it, but the connection's window still counts these bytes.
  // With 64 KiB unconsumed, the 16 MiB shared by the streams would stay 64 KiB smaller for the
  // rest of the connection.
  if (st.unconsumed > 0 && s_) nghttp2_session_consume_connection(s_, st.unconsumed);
  st.unconsumed = 0;
  // A streamed upload that ended properly leaves its session running for the download on another
  // stream. Stream-one sets both flags, so its close ends the session either way.
  if (st.download || (st.upload && !(cleanly && st.request_ended))) st.session->Leave();
  st.session.reset();
}

int H2Session::onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* user) {
  auto* self = static_cast<H2Session*>(user);
  Stream* st = stream(s, f->hd.stream_id);
  if (!st) return 0;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self->begin(*st);
  }
  if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
      (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    self->requestEnded(*st);
  }
  return 0;
}

// Automatic window updates are off, so received bytes must be consumed explicitly: here for
// packets and for data no session accepts, later in woken or closed for bytes the session took.
// Bytes forgotten on the way would in time stall the client.
int H2Session::onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                      void*) {
  Stream* st = stream(s, id);
  if (st && st->route.kind == Route::kPacket) {
    st->body.append(reinterpret_cast<const char*>(data), len);
  } else if (st && st->upload && st->session &&
             st->session->Stream(std::string_view(reinterpret_cast<const char*>(data), len),
                                 false)) {
    st->unconsumed += len;  // given back once the relay has taken it
    return 0;
  }
  nghttp2_session_consume(s, id, len);
  return 0;
}

int H2Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
  auto* self = static_cast<H2Session*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  self->closed(*it->second, error_code == NGHTTP2_NO_ERROR);
  self->streams_.erase(it);
  return 0;
}

ssize_t H2Session::readDown(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
  auto* st = static_cast<Stream*>(source->ptr);
  if (!st->session) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  Session::Taken t = st->session->TakeDown(length);
  // Deferring stops nghttp2 from asking again until woken resumes the stream. An ended session
  // without bytes must not go this way, or the response would never finish.
  if (t.bytes.empty() && !t.ended) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::memcpy(buf, t.bytes.data(), t.bytes.size());
  if (t.ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(t.bytes.size());
}

// The waker was raised: give back what the relays took, resume downloads that have bytes.
void H2Session::woken() {
  // Reading resets the eventfd's counter, so many raises become one pass. It comes before the
  // scan: a raise during the scan makes the descriptor readable again and is not lost.
  uint64_t v;
  (void)!::read(wake_, &v, sizeof v);
  for (auto& [id, st] : streams_) {
    if (st->credit) {
      // The minimum keeps unconsumed from wrapping below zero: a credit of 5000 against 3000
      // unconsumed gives back 3000 and drops the rest.
      const size_t n = std::min(st->credit->exchange(0), st->unconsumed);
      if (n > 0) {
        st->unconsumed -= n;
        nghttp2_session_consume(s_, id, n);
      }
    }
    if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(s_, id);
    }
  }
}

// False means the connection failed. True means that all is written or that the socket is full,
// which Run tells apart by comparing out_pos_ with the size of out_.
bool H2Session::flush() {
  for (;;) {
    if (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
      const uint8_t* p = nullptr;
      ssize_t n;
      while (out_.size() < (1 << 20) && (n = nghttp2_session_mem_send(s_, &p)) > 0) {
        out_.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      }
      if (out_.empty()) return true;
    }
    ssize_t w = io_.TryWrite(reinterpret_cast<const uint8_t*>(out_.data()) + out_pos_,
                             out_.size() - out_pos_);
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
  // Otherwise nghttp2 would reopen the window as data arrives, and a slow relay could not hold the
  // client back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&s_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4 << 20}};
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The initial window setting covers streams only, so the connection's window, stream id 0, is
  // raised separately. At 16 MiB, four streams can fill their 4 MiB windows before they hold each
  // other up.
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    if (!flush()) return;
    if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_) &&
        out_pos_ == out_.size()) {
      return;
    }
    pollfd fds[2] = {{io_.fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
    // Asked for only while bytes are left: an idle socket is usually writable, and poll would keep
    // returning at once.
    if (out_pos_ < out_.size()) fds[0].events |= POLLOUT;
    const bool pending = io_.Pending();
    // Bytes already held inside Io do not make the socket readable, so poll could wait forever
    // with a request at hand. When it is skipped, revents stay 0 and pending alone leads to the
    // read.
    if (!pending && ::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) woken();
    if (pending || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      for (;;) {
        ssize_t n = io_.TryRead(buf.data(), buf.size());
        if (n < 0) return;
        if (n == 0) break;
        if (nghttp2_session_mem_recv(s_, buf.data(), static_cast<size_t>(n)) < 0) return;
        if (!flush()) return;
      }
    }
  }
}

void ServeH2(Peer& peer, Io& io) {
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto waker = std::make_shared<Waker>(wake.get());
  {
    H2Session session(peer, io, wake.get(), waker);
    session.Run();
  }
  // Sessions may hold the waker longer than the connection lives. Closing it turns later raises
  // into nothing before the descriptor is closed, whose number could otherwise be reused and
  // written to.
  waker->Close();
}

}  // namespace quilo::xhttppeer
