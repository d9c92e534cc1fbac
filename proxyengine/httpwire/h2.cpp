/*
 * Carries HTTP requests as streams of one nghttp2 session per client and hands each response back
 * as a body that pulls from its stream. RoundTrip builds the header block, gets a connection,
 * opens a stream, starts a pump for the request body and waits for the head. The reader thread
 * feeds bytes to nghttp2, whose callbacks fill StreamState and wake waiters; the writer thread
 * drains what nghttp2 has queued. One mutex per connection guards the session and its streams, so
 * work that calls out is queued under it and run after unlocking. Once err_ is set, nothing is
 * submitted to or fed into the session again.
 */
#include "proxyengine/httpwire/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/task_group.h"

namespace quilo::httpwire {
namespace {

// The connection had no stream for the idle time-out.
const base::Error ErrIdle = base::Error::New("HTTP/2 connection idle");

// The limit is tested before a chunk is appended, so unread bytes can pass it by one chunk: with
// 256 KiB - 1 waiting, a 16 KiB read is still added.
constexpr size_t kSendBufferCap = 256 * 1024;  // request bytes a pump may hold ahead
constexpr size_t kWriteBatch = 256 * 1024;     // bytes the writer gathers per write

// Connection-specific fields that HTTP/2 does not carry (RFC 9113, 8.2.2); Host becomes
// :authority.
bool dropped(std::string_view lower) {
  // The comparison is exact, so the name must already be in lower case. A caller's content-length
  // is dropped as well, because headerBlock writes that field from Request::content_length alone.
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host" ||
         lower == "content-length" || lower == "te";
}

// The result only points into both strings, so they must stay alive and unmoved until
// nghttp2_submit_request has copied them. The const_casts are there because nghttp2's fields are
// non-const pointers; without the NO_COPY flags it makes its own copy.
nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One stream's state; guarded by its connection's mu_.
struct StreamState {
  // Stays 0 until Open has submitted the request.
  int32_t id = 0;
  std::shared_ptr<const ClientTrace> trace;
  std::condition_variable cv;  // the stream's waiters: the head, the body's reader, the pump

  // The response.
  bool head_done = false;
  // Reset to 0 when an interim answer is discarded, so it is meaningful only once head_done is
  // set.
  int status = 0;
  Headers headers;
  std::deque<std::string> data;
  size_t front_pos = 0;  // read offset into data.front()
  // The unread bytes over all of data, with the part of the front chunk before front_pos already
  // taken off. These bytes have not yet been given back to the flow-control windows.
  size_t buffered = 0;
  bool remote_eof = false;
  // failLocked sets it too, when the whole connection ends.
  bool closed = false;       // nghttp2 closed the stream
  bool body_closed = false;  // the response body was closed by its holder
  // The first reason stays: a cancellation recorded here is not replaced by the stream close that
  // follows from its own reset.
  base::Error err;

  // The request body, pulled by the pump.
  std::shared_ptr<Body> request_body;
  // Bytes the pump has read and nghttp2 has not yet taken; those before send_pos are already sent
  // and await removal.
  std::string send_buf;
  size_t send_pos = 0;
  bool send_eof = false;
  bool send_failed = false;
  // nghttp2 was told that no data is ready and will not ask again until
  // nghttp2_session_resume_data is called, which the pump does after adding data or reaching the
  // end.
  bool deferred = false;
  // Keeps wrote_request to one call per stream, since the last frame sent, the stream's close and
  // the connection's failure can each report it.
  bool wrote_reported = false;

  // Runs Cancel when the request's context ends. It is stopped by CloseBody, which must wait for
  // it without holding mu_.
  base::AfterHook cancel_hook;
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(Dialed dialed, const H2Options& options)
      : stream_(std::move(dialed.stream)),
        local_(dialed.local),
        remote_(dialed.remote),
        options_(options) {}
  ~H2Conn() {
    // The threads and pumps use a raw this, so they have to be gone before the session and the
    // members are destroyed.
    CloseAndWait(ErrClientClosed);
    if (session_) nghttp2_session_del(session_);
  }

  base::Error Start();
  // Opens a stream for the request; the stream's id is in st.
  base::Error Open(const std::shared_ptr<StreamState>& st, std::vector<nghttp2_nv>& nva,
                   bool has_body);
  // True while new streams may go on this connection.
  bool Usable() const {
    // The answer can be stale as soon as the lock is released, which is why Open tests both
    // conditions again.
    std::lock_guard lock(mu_);
    return !err_ && !goaway_;
  }
  bool Used() const {
    std::lock_guard lock(mu_);
    return used_;
  }
  ConnInfo Info(bool reused) const { return ConnInfo{local_, remote_, reused}; }
  // Ends the connection with why (the first reason stays) and waits for its threads and tasks.
  void CloseAndWait(const base::Error& why);
  void Fail(const base::Error& why);

  // The stream operations of a response body and of the request's context.
  base::Result<size_t> ReadBody(StreamState& st, std::span<uint8_t> buf);
  void CloseBody(StreamState& st);
  void Cancel(StreamState& st, const base::Error& why);
  base::Error WaitHead(StreamState& st);
  bool StartPump(const std::shared_ptr<StreamState>& st);

 private:
  friend struct Callbacks;
  void readLoop();
  void writeLoop();
  void pump(std::shared_ptr<StreamState> st);
  // Under mu_: records the end and wakes everyone; the caller aborts the transport.
  void failLocked(const base::Error& why);
  void resetLocked(StreamState& st);
  // Needed after anything that may give nghttp2 something to send. The flag keeps the request when
  // the writer is busy in a write and not waiting on the condition variable.
  void kickLocked() {
    kicked_ = true;
    write_cv_.notify_one();
  }
  void armIdleLocked();
  void onIdle(uint64_t generation);
  void endIfFinishedLocked();
  // Must be called before unlocking by any path that may have queued hooks, and its result run
  // after unlocking; otherwise the hooks wait for the next thread that takes the list.
  std::vector<std::move_only_function<void()>> takeDeferredLocked() {
    return std::exchange(deferred_, {});
  }
  static void runDeferred(std::vector<std::move_only_function<void()>> fns) {
    for (auto& fn : fns) fn();
  }

  std::unique_ptr<datapath::Stream> stream_;
  const socket::Address local_, remote_;
  const H2Options options_;

  // Lock order: mu_ only; nothing is called out (transport, bodies, hooks) while it is held.
  mutable std::mutex mu_;
  // Not thread-safe itself: once the threads run, each call that uses it is made under mu_.
  nghttp2_session* session_ = nullptr;
  std::condition_variable write_cv_;
  bool kicked_ = false;
  // Keeps each StreamState alive while nghttp2 holds a raw pointer to it as stream user data and
  // as the source of the request body. An entry leaves when nghttp2 closes the stream or the
  // connection fails.
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  // Set once, by failLocked. It doubles as the signal for both loops and the pumps to stop.
  base::Error err_;
  base::Error protocol_err_;  // a GOAWAY with an error that we sent
  bool goaway_ = false;
  bool used_ = false;
  std::vector<std::move_only_function<void()>> deferred_;  // run by the thread after unlocking
  // Raised whenever a timer is armed or a stream opens, so that a timer which has already fired
  // can tell that it is out of date.
  uint64_t idle_generation_ = 0;
  base::Context idle_ctx_;
  base::CancelFunc idle_cancel_;
  base::AfterHook idle_hook_;

  std::mutex join_mu_;  // serialises CloseAndWait's joins
  std::thread reader_, writer_;
  base::TaskGroup pumps_;
};

// The functions nghttp2 calls from within nghttp2_session_mem_recv and nghttp2_session_mem_send.
// Both loops make those calls with mu_ held, so the callbacks touch the state directly and must
// neither lock mu_ nor call a hook or a body.
struct Callbacks {
  static H2Conn& conn(void* user) { return *static_cast<H2Conn*>(user); }
  static StreamState* stream(nghttp2_session* s, int32_t id) {
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamState* st = stream(s, frame->hd.stream_id);
    // A header block after the final head is a trailer block; leaving here also keeps status and
    // headers unchanged, so RoundTrip can read them without the lock.
    if (!st || st->head_done) return 0;  // trailers are not kept
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      // Builds the number digit by digit: "204" gives 2, then 20, then 204.
      for (char c : v) status = status * 10 + (c - '0');
      st->status = status;
    } else if (!n.starts_with(':')) {
      st->headers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    H2Conn& c = conn(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // Streams already open go on. The flag only stops new ones, and endIfFinishedLocked ends the
      // connection when nghttp2 has nothing left to read or write.
      c.goaway_ = true;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    StreamState* st = stream(s, frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->head_done) {
      // With 103 followed by 200, the first block is thrown away and the wait continues, so the
      // caller sees only 200 and its headers. 101 is taken as a final head.
      if (st->status >= 100 && st->status < 200 && st->status != 101) {
        st->status = 0;  // an interim answer: the final one follows
        st->headers.clear();
      } else {
        st->head_done = true;
      }
    }
    // The end can come with the head itself, for a response without a body, or with the last DATA
    // frame.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->remote_eof = true;
    st->cv.notify_all();
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void*) {
    StreamState* st = stream(s, id);
    if (!st || st->body_closed) {
      // Discarded bytes must still be counted as consumed. Otherwise the connection's window,
      // which all streams share, would shrink by len for good and the other streams would stall in
      // the end.
      nghttp2_session_consume(s, id, len);
      return 0;
    }
    st->data.emplace_back(reinterpret_cast<const char*>(data), len);
    st->buffered += len;
    st->cv.notify_all();
    return 0;
  }

  static int onFrameSend(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    H2Conn& c = conn(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR &&
        !c.protocol_err_) {
      // Only an error GOAWAY is remembered. nghttp2 queues one itself when the peer breaks the
      // protocol, and this text then replaces the plain loss of the connection that follows.
      c.protocol_err_ = base::Wrap(
          ErrH2Protocol, std::string("%w: ") + nghttp2_http2_strerror(frame->goaway.error_code));
    }
    // END_STREAM on a sent frame marks the end of the request: on HEADERS when there is no body,
    // on the last DATA frame otherwise.
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    StreamState* st = stream(s, frame->hd.stream_id);
    if (st && !st->wrote_reported) {
      st->wrote_reported = true;
      if (st->trace && st->trace->wrote_request) {
        c.deferred_.push_back([trace = st->trace] { trace->wrote_request({}); });
      }
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    H2Conn& c = conn(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    // The copy keeps the state alive after the erase below removes the map's reference.
    std::shared_ptr<StreamState> st = it->second;
    c.streams_.erase(it);
    st->closed = true;
    // A stream that delivered its head and its end closes without an error, whatever the code. One
    // closed with NO_ERROR before that counts as a lost connection, since the response is
    // incomplete.
    if (!st->err && !(st->remote_eof && st->head_done)) {
      st->err =
          code == NGHTTP2_NO_ERROR
              ? ErrH2ConnectionLost
              : base::Wrap(ErrStreamReset, std::string("%w: ") + nghttp2_http2_strerror(code));
    }
    // The stream closed before the request's last frame went out, so the hook gets an error even
    // when the response itself was complete.
    if (!st->wrote_reported) {
      st->wrote_reported = true;
      if (st->trace && st->trace->wrote_request) {
        base::Error e = st->err ? st->err : ErrH2ConnectionLost;
        c.deferred_.push_back([trace = st->trace, e] { trace->wrote_request(e); });
      }
    }
    if (st->request_body) {
      // Unblocks a pump that waits inside the body's read.
      c.deferred_.push_back([body = st->request_body] { (void)body->Close(); });
    }
    st->cv.notify_all();
    if (c.streams_.empty()) c.armIdleLocked();
    return 0;
  }

  // Called by nghttp2 when it can send DATA for the stream. It copies what the pump has buffered,
  // and with an empty buffer it reports failure, the end or "not yet", in that order; buffered
  // bytes therefore go out before a failed body resets the stream.
  static ssize_t readRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                 uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<StreamState*>(source->ptr);
    const size_t avail = st->send_buf.size() - st->send_pos;
    if (avail == 0) {
      if (st->send_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      if (st->send_eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(length, avail);
    std::memcpy(buf, st->send_buf.data() + st->send_pos, n);
    st->send_pos += n;
    if (st->send_pos == st->send_buf.size()) {
      st->send_buf.clear();
      st->send_pos = 0;
      // Marking the end on the last bytes saves an empty DATA frame. When the pump learns of the
      // end only later, the branch for an empty buffer sends it.
      if (st->send_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (st->send_pos >= kSendBufferCap / 2) {
      st->send_buf.erase(0, st->send_pos);
      st->send_pos = 0;
    }
    // Wakes the pump, which may be waiting for room.
    st->cv.notify_all();
    return static_cast<ssize_t>(n);
  }
};

// Sets up the session and queues the SETTINGS before any thread exists, so the session needs no
// lock until then. The object must already be owned by a shared_ptr, because the idle timer takes
// a weak reference to it.
base::Error H2Conn::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return ErrH2Protocol;
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::onData);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::onStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Received data is counted as consumed only when the body's reader takes it, so a slow
  // reader holds the peer back instead of filling memory.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return ErrH2Protocol;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 64 * 1024},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 means the connection as a whole. The SETTINGS entry above sizes the streams only, so
  // the shared window has to be enlarged separately.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(options_.connection_window));
  {
    std::lock_guard lock(mu_);
    armIdleLocked();
    // Lets the writer send the connection preface and SETTINGS at once, without waiting for the
    // first request.
    kicked_ = true;
  }
  reader_ = std::thread([this] { readLoop(); });
  writer_ = std::thread([this] { writeLoop(); });
  return {};
}

void H2Conn::readLoop() {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = stream_->Read(buf);
    // A read of 0 bytes is the end of the transport and fails the connection just as an error
    // does.
    if (!n || *n == 0) {
      Fail(n ? ErrH2ConnectionLost : base::Wrap(ErrH2ConnectionLost, "%w: " + n.error().Text()));
      return;
    }
    std::vector<std::move_only_function<void()>> fns;
    bool ended;
    {
      std::lock_guard lock(mu_);
      if (!err_) {
        ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), *n);
        if (rv < 0) {
          failLocked(base::Wrap(ErrH2Protocol, std::string("%w: ") + nghttp2_strerror(int(rv))));
        } else {
          endIfFinishedLocked();
        }
        // Received frames can call for an answer, such as a SETTINGS or PING acknowledgement, or
        // open a window that held back request data.
        kickLocked();
      }
      fns = takeDeferredLocked();
      ended = static_cast<bool>(err_);
    }
    runDeferred(std::move(fns));
    if (ended) {
      stream_->Abort();
      return;
    }
  }
}

// Gathers the session's pending frames under mu_ and writes them after unlocking, so a slow
// transport blocks neither the reader nor the streams' users.
void H2Conn::writeLoop() {
  std::string out;
  for (;;) {
    std::vector<std::move_only_function<void()>> fns;
    bool ended;
    out.clear();
    {
      std::unique_lock lock(mu_);
      write_cv_.wait(lock,
                     [&] { return err_ || (kicked_ && nghttp2_session_want_write(session_)); });
      kicked_ = false;
      while (!err_ && out.size() < kWriteBatch) {
        const uint8_t* p = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &p);
        if (n < 0) {
          failLocked(base::Wrap(ErrH2Protocol, std::string("%w: ") + nghttp2_strerror(int(n))));
          break;
        }
        if (n == 0) break;
        // The memory behind p is valid only until the next call to nghttp2_session_mem_send, hence
        // the copy.
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      }
      if (out.size() >= kWriteBatch) kicked_ = true;  // more may be waiting
      fns = takeDeferredLocked();
      ended = static_cast<bool>(err_);
    }
    runDeferred(std::move(fns));
    if (!out.empty() && !ended) {
      if (base::Error e = stream_->Write(out)) {
        Fail(base::Wrap(ErrH2ConnectionLost, "%w: " + e.Text()));
        return;
      }
      std::lock_guard lock(mu_);
      // Checked only after the write, so that a final GOAWAY reaches the transport before the
      // connection is aborted.
      endIfFinishedLocked();
      ended = static_cast<bool>(err_);
      fns = takeDeferredLocked();
    }
    runDeferred(std::move(fns));
    if (ended) {
      stream_->Abort();
      return;
    }
  }
}

// nghttp2 wants neither direction once the session is over, for example after a GOAWAY when the
// last stream has closed.
void H2Conn::endIfFinishedLocked() {
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    failLocked(protocol_err_ ? protocol_err_ : ErrH2ConnectionLost);
  }
}

void H2Conn::failLocked(const base::Error& reason) {
  // The first reason wins; later calls, such as the reader's failure after an Abort, change
  // nothing.
  if (err_) return;
  // The peer closing after our GOAWAY is the protocol error that GOAWAY reported.
  const base::Error why =
      protocol_err_ && base::Is(reason, ErrH2ConnectionLost) ? protocol_err_ : reason;
  err_ = why;
  for (auto& [id, st] : streams_) {
    if (!st->err) st->err = why;
    st->closed = true;
    if (!st->wrote_reported) {
      st->wrote_reported = true;
      if (st->trace && st->trace->wrote_request) {
        deferred_.push_back([trace = st->trace, why] { trace->wrote_request(why); });
      }
    }
    if (st->request_body) {
      deferred_.push_back([body = st->request_body] { (void)body->Close(); });
    }
    st->cv.notify_all();
  }
  // nghttp2 still holds raw pointers to these states, which is why no call that could run a
  // callback may follow once err_ is set.
  streams_.clear();
  idle_hook_.Stop();
  write_cv_.notify_all();
}

void H2Conn::Fail(const base::Error& why) {
  std::vector<std::move_only_function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    failLocked(why);
    fns = takeDeferredLocked();
  }
  runDeferred(std::move(fns));
  // Ends a Read or Write in which a loop may be blocked; the joins in CloseAndWait depend on that.
  stream_->Abort();
}

// Must not run on the reader, the writer or a pump, since a thread cannot join itself; this
// includes the wrote_request hooks, which those threads call.
void H2Conn::CloseAndWait(const base::Error& why) {
  Fail(why);
  // Two callers at once would otherwise both find a thread joinable and join it twice.
  std::lock_guard lock(join_mu_);
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  pumps_.Close();
  (void)pumps_.Wait();
  std::lock_guard l(mu_);
  idle_hook_.Stop();
}

void H2Conn::armIdleLocked() {
  ++idle_generation_;
  idle_hook_.Stop();
  if (options_.idle_timeout.count() <= 0 || err_) return;
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), *options_.clock, options_.idle_timeout);
  idle_ctx_ = ctx;
  idle_cancel_ = cancel;
  // The weak reference keeps a waiting timer from holding the connection alive.
  idle_hook_ = base::AfterFunc(ctx, [weak = weak_from_this(), gen = idle_generation_] {
    if (auto self = weak.lock()) self->onIdle(gen);
  });
}

void H2Conn::onIdle(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // If timer 4 fires just as Open raises the generation to 5, the numbers differ and the
    // connection stays. The test for streams alone would miss a stream that opened and closed in
    // between.
    if (generation != idle_generation_ || !streams_.empty() || err_) return;
    // A GOAWAY would be polite, but the peer learns the same from the close.
    failLocked(ErrIdle);
  }
  stream_->Abort();
}

// Submitting, registering in streams_ and stopping the idle timer happen under one lock, so no
// callback can see the stream before it is registered. On failure nothing is registered, and the
// caller still has to close the request body.
base::Error H2Conn::Open(const std::shared_ptr<StreamState>& st, std::vector<nghttp2_nv>& nva,
                         bool has_body) {
  std::lock_guard lock(mu_);
  if (err_) return err_;
  if (goaway_) return ErrH2ConnectionLost;
  nghttp2_data_provider provider{};
  // A raw pointer; the entry made in streams_ below keeps it valid for as long as nghttp2 may read
  // from it.
  provider.source.ptr = st.get();
  provider.read_callback = Callbacks::readRequestBody;
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      has_body ? &provider : nullptr, st.get());
  if (id < 0) {
    return base::Wrap(ErrH2ConnectionLost, std::string("%w: ") + nghttp2_strerror(id));
  }
  st->id = id;
  streams_[id] = st;
  used_ = true;
  ++idle_generation_;
  idle_hook_.Stop();
  kickLocked();
  return {};
}

// False means that the task group takes no more work because the connection is closing; the caller
// must then cancel the stream, as nobody will feed its body.
bool H2Conn::StartPump(const std::shared_ptr<StreamState>& st) {
  return pumps_.Go([this, st] { pump(st); });
}

// Moves the request body into send_buf chunk by chunk until its end, a failure or the end of the
// stream. The body's Read may block, so it runs without mu_, and the stream's state is tested
// again after each one.
void H2Conn::pump(std::shared_ptr<StreamState> st) {
  std::vector<uint8_t> chunk(16 * 1024);
  for (;;) {
    auto n = st->request_body->Read(chunk);
    std::unique_lock lock(mu_);
    auto gone = [&] { return st->closed || st->err || err_; };
    if (gone()) break;
    if (!n || *n == 0) {
      if (n) {
        st->send_eof = true;
      } else {
        st->send_failed = true;  // the stream is reset with INTERNAL_ERROR
      }
    } else {
      st->cv.wait(lock,
                  [&] { return gone() || st->send_buf.size() - st->send_pos < kSendBufferCap; });
      if (gone()) break;
      st->send_buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    // This covers the end and the failure as well as new data: without the resume, nghttp2 would
    // never ask again and the stream would hang unfinished.
    if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(session_, st->id);
    }
    kickLocked();
    if (!n || *n == 0) break;
  }
  (void)st->request_body->Close();
}

// Only queues the reset; the stream stays in streams_ until the frame is sent and nghttp2 reports
// the close. A finished stream or a failed connection is left alone.
void H2Conn::resetLocked(StreamState& st) {
  if (st.closed || err_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
  kickLocked();
}

base::Error H2Conn::WaitHead(StreamState& st) {
  std::unique_lock lock(mu_);
  st.cv.wait(lock, [&] { return st.head_done || st.err || st.closed; });
  // A complete head wins over an error that came after it; that error then shows up when the body
  // is read.
  if (st.head_done) return {};
  return st.err ? st.err : ErrH2ConnectionLost;
}

// Blocks until there is data or an outcome. Buffered bytes are delivered before an end or an
// error, and a result of 0 after the response's END_STREAM means the body is complete.
base::Result<size_t> H2Conn::ReadBody(StreamState& st, std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  st.cv.wait(lock, [&] {
    return st.buffered > 0 || st.remote_eof || st.err || st.body_closed || st.closed;
  });
  if (st.body_closed) return base::Fail(ErrClosedPipe);
  if (st.buffered > 0) {
    size_t done = 0;
    // With chunks of 10 and 20 bytes and room for 16, the first chunk is taken whole and 6 bytes
    // of the second; front_pos is then 6 and 14 bytes stay buffered.
    while (done < buf.size() && !st.data.empty()) {
      std::string& front = st.data.front();
      const size_t n = std::min(buf.size() - done, front.size() - st.front_pos);
      std::memcpy(buf.data() + done, front.data() + st.front_pos, n);
      done += n;
      st.front_pos += n;
      if (st.front_pos == front.size()) {
        st.data.pop_front();
        st.front_pos = 0;
      }
    }
    st.buffered -= done;
    if (!err_) {
      // Reports the bytes just taken, which lets nghttp2 send the peer new window credit; the kick
      // gets that update written.
      nghttp2_session_consume(session_, st.id, done);
      kickLocked();
    }
    return done;
  }
  if (st.remote_eof && st.head_done) return 0;
  return base::Fail(st.err ? st.err : ErrH2ConnectionLost);
}

// Closing before both directions have finished resets the stream, so it also stops a request that
// is still being sent after the response has ended. A second call returns at once.
void H2Conn::CloseBody(StreamState& st) {
  {
    std::lock_guard lock(mu_);
    if (st.body_closed) return;
    st.body_closed = true;
    resetLocked(st);
    // The unread bytes are returned to the connection's window only, as the stream's own window no
    // longer matters.
    if (!err_ && st.buffered > 0) nghttp2_session_consume_connection(session_, st.buffered);
    st.data.clear();
    st.buffered = 0;
    st.cv.notify_all();
  }
  // The hook runs Cancel, which takes mu_; waiting for it with mu_ held would deadlock.
  st.cancel_hook.StopAndWait();
}

// Records the reason before the reset, so readers and WaitHead report the context's error and not
// the stream reset that results from it.
void H2Conn::Cancel(StreamState& st, const base::Error& why) {
  std::lock_guard lock(mu_);
  if (st.closed || st.body_closed) return;
  if (!st.err) st.err = why;
  resetLocked(st);
  st.cv.notify_all();
}

namespace {

// Holds both the connection and the stream, so a response stays readable after the client has let
// go of the connection. Dropping the last reference counts as closing it.
class ResponseBody final : public Body {
 public:
  ResponseBody(std::shared_ptr<H2Conn> conn, std::shared_ptr<StreamState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}
  ~ResponseBody() override { conn_->CloseBody(*st_); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->ReadBody(*st_, buf); }
  base::Error Close() override {
    conn_->CloseBody(*st_);
    return {};
  }

 private:
  std::shared_ptr<H2Conn> conn_;
  std::shared_ptr<StreamState> st_;
};

// Returns names and values alternating in one flat list, pseudo-headers first as HTTP/2 requires.
// "X-Id: 7" becomes "x-id", "7", while "Host" is left out without an error; an empty name or one
// that starts with a colon fails the request.
base::Result<std::vector<std::string>> headerBlock(const Request& r) {
  // A CONNECT (a tunnel to the authority) carries neither scheme nor path.
  const bool connect = r.method == "CONNECT";
  if (r.authority.empty() || (r.path.empty() && !connect) || r.method.empty()) {
    return base::Fail(ErrBadRequest);
  }
  std::vector<std::string> block =
      connect ? std::vector<std::string>{":method", r.method, ":authority", r.authority}
              : std::vector<std::string>{":method",    r.method,    ":scheme", r.scheme,
                                         ":authority", r.authority, ":path",   r.path};
  for (const Header& h : r.headers) {
    std::string lower = base::AsciiLowered(h.name);
    if (dropped(lower)) continue;
    if (lower.empty() || lower.front() == ':') return base::Fail(ErrBadRequest);
    block.push_back(std::move(lower));
    block.push_back(h.value);
  }
  if (r.content_length) {
    block.push_back("content-length");
    block.push_back(std::to_string(*r.content_length));
  }
  return block;
}

}  // namespace

// A value that is not in the table gives an empty text.
std::string_view VersionText(Version v) {
  for (const auto& e : kVersionText) {
    if (e.value == v) return e.text;
  }
  return "";
}

Version DecideVersion(bool reality, bool tls, const std::vector<std::string>& alpn) {
  // Reality is tested first, so it gives HTTP/2 even with tls false or with "http/1.1" as the only
  // ALPN entry.
  if (reality) return Version::k2;
  if (!tls) return Version::k11;
  if (alpn.size() == 1) {
    if (alpn[0] == "http/1.1") return Version::k11;
    if (alpn[0] == "h3") return Version::k3;
  }
  return Version::k2;
}

namespace {

base::Result<Dialed> rawDialed(const RawDialFunc& raw, const base::Context& ctx) {
  auto stream = raw(ctx);
  if (!stream) return base::Fail(stream.error());
  Dialed d;
  // The addresses are taken here because the stream is later wrapped by TLS or Reality. A stream
  // without a socket, or a failed lookup, leaves them at their defaults and does not fail the
  // dial.
  if (socket::Conn* conn = (*stream)->Socket()) {
    if (auto a = conn->LocalAddress()) d.local = *a;
    if (auto a = conn->PeerAddress()) d.remote = *a;
  }
  d.stream = std::move(*stream);
  return d;
}

}  // namespace

DialFunc TlsDial(RawDialFunc raw, datapath::TlsSettings tls) {
  // Replaces whatever ALPN list the caller set, since H2Conn speaks nothing but HTTP/2.
  tls.alpn = {"h2"};
  return [raw = std::move(raw), tls](const base::Context& ctx) -> base::Result<Dialed> {
    auto d = rawDialed(raw, ctx);
    if (!d) return d;
    auto secured = datapath::TlsClient(ctx, std::move(d->stream), tls);
    if (!secured) return base::Fail(secured.error());
    d->stream = std::move(*secured);
    return d;
  };
}

DialFunc RealityDial(RawDialFunc raw, reality::Options options) {
  options.alpn = {"h2"};
  return [raw = std::move(raw), options](const base::Context& ctx) -> base::Result<Dialed> {
    auto d = rawDialed(raw, ctx);
    if (!d) return d;
    auto secured = datapath::RealityClient(ctx, std::move(d->stream), options);
    if (!secured) return base::Fail(secured.error());
    d->stream = std::move(*secured);
    return d;
  };
}

DialFunc PlainDial(RawDialFunc raw) {
  return [raw = std::move(raw)](const base::Context& ctx) { return rawDialed(raw, ctx); };
}

H2Client::H2Client(H2Options options) : options_(std::move(options)) {}

H2Client::~H2Client() { (void)CloseAndWait(); }

// Counts attempts: the number goes up before the dial starts, so failed dials are included.
int H2Client::Dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

// Returns the current connection or dials its successor. dial_mu_ is held throughout, so requests
// arriving during a dial wait and then share its result; mu_ is released for the dial so that
// CloseAndWait can get in and cancel it.
base::Result<std::shared_ptr<H2Conn>> H2Client::connection(const base::Context& ctx, bool& reused) {
  std::lock_guard dial_lock(dial_mu_);
  std::shared_ptr<H2Conn> old;
  base::Context dial_ctx;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClientClosed);
    if (conn_ && conn_->Usable()) {
      // Used turns true when a stream is opened, so reused stays false for a connection that was
      // dialled but has carried nothing yet.
      reused = conn_->Used();
      return conn_;
    }
    old = std::move(conn_);
    // The dial runs under the context of the request that started it and ends with that request,
    // or when CloseAndWait cancels it.
    auto [c, cancel] = base::WithCancel(ctx);
    dial_ctx = c;
    dial_cancel_ = cancel;
    ++dials_;
  }
  // Streams still open on the old connection, for instance after a GOAWAY, fail here with
  // ErrH2ConnectionLost.
  if (old) old->CloseAndWait(ErrH2ConnectionLost);
  auto dialed = options_.dial(dial_ctx);
  base::Error err;
  std::shared_ptr<H2Conn> conn;
  if (!dialed) {
    err = dialed.error();
  } else {
    conn = std::make_shared<H2Conn>(std::move(*dialed), options_);
    err = conn->Start();
  }
  std::lock_guard lock(mu_);
  dial_cancel_ = {};
  // CloseAndWait may have run during the dial, when conn_ was empty; without this test the new
  // connection would be stored in a closed client and nobody would end it.
  if (!err && closed_) err = ErrClientClosed;
  if (err) {
    if (conn) conn->Fail(err);
    // conn's threads are joined by its destructor, outside mu_ (below, as it goes out of scope
    // after the lock guard: declared before it).
    return base::Fail(err);
  }
  conn_ = conn;
  reused = false;
  return conn;
}

base::Result<Response> H2Client::RoundTrip(const base::Context& ctx, Request request) {
  // Used for failures up to and including Open. After that the connection closes the request body,
  // through the pump or when the stream ends.
  auto fail = [&](base::Error e) -> base::Result<Response> {
    if (request.body) (void)request.body->Close();
    return base::Fail(std::move(e));
  };
  if (base::Error e = ctx.Err()) return fail(e);
  auto block = headerBlock(request);
  if (!block) return fail(block.error());
  std::vector<nghttp2_nv> nva;
  // Done only when the block is complete, because a growing vector would move its strings and
  // leave the pointers dangling. Eight strings give four fields.
  for (size_t i = 0; i + 1 < block->size(); i += 2) nva.push_back(nv((*block)[i], (*block)[i + 1]));

  bool reused = false;
  auto conn = connection(ctx, reused);
  if (!conn) return fail(conn.error());
  auto trace = ctx.Value(kClientTraceKey);
  if (trace && trace->got_conn) trace->got_conn((*conn)->Info(reused));

  auto st = std::make_shared<StreamState>();
  st->trace = trace;
  st->request_body = request.body;
  if (base::Error e = (*conn)->Open(st, nva, request.body != nullptr)) return fail(e);
  if (request.body && !(*conn)->StartPump(st)) (*conn)->Cancel(*st, ErrClientClosed);
  auto body = std::make_shared<ResponseBody>(*conn, st);
  // WaitHead knows nothing of the context, so this hook has to be in place before it. The weak
  // references avoid a cycle, since the stream's state owns the hook.
  st->cancel_hook = base::AfterFunc(
      ctx, [weak = std::weak_ptr<H2Conn>(*conn), wst = std::weak_ptr<StreamState>(st), ctx] {
        auto c = weak.lock();
        auto s = wst.lock();
        if (c && s) c->Cancel(*s, ctx.Err());
      });
  if (base::Error e = (*conn)->WaitHead(*st)) {
    (void)body->Close();
    return base::Fail(e);
  }
  Response response;
  {
    // The head is complete and no longer changes.
    response.status = st->status;
    response.headers = st->headers;
  }
  response.body = std::move(body);
  return response;
}

// closed_ is set first so that no new dial starts, then a running one is cancelled and waited for.
// dial_mu_ is taken only after mu_ is released, because connection locks them in the opposite
// order.
base::Error H2Client::CloseAndWait() {
  return close_.Do([&] {
    std::shared_ptr<H2Conn> conn;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      conn = std::move(conn_);
      dial_cancel_();
    }
    // Waits for a dial in progress, which now finds the client closed.
    { std::lock_guard dial_lock(dial_mu_); }
    if (conn) conn->CloseAndWait(ErrClientClosed);
    return base::Error();
  });
}

}  // namespace quilo::httpwire
