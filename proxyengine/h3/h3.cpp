#include "proxyengine/h3/h3.h"

#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "base/ascii.h"
#include "base/task_group.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::h3 {

// H3_REQUEST_CANCELLED: the code a dropped exchange resets its stream with.
constexpr uint64_t kRequestCancelled = 0x10c;
constexpr size_t kReadChunk = 16 * 1024;
// The peer's control and QPACK streams, and a few it may add; more are not read.
constexpr size_t kMaxPeerUniStreams = 8;
constexpr size_t kMaxLingering = 64;

struct ExchangeState {
  int64_t id = -1;
  std::unique_ptr<quic::Stream> stream;
  RequestHead request;
  ResponseHead response;
  bool head_done = false;
  bool responded = false;
  std::string in;  // body bytes received and not yet read
  bool in_fin = false;
  std::string out;       // body bytes to send; the front out_given of them handed to the library
  size_t out_given = 0;  // and not yet written
  bool out_eof = false;
  base::Error err;
  std::mutex read_mu;  // one reader of the stream at a time
};

struct Core {
  // Guards h3, the exchanges and every ExchangeState field but stream and read_mu; held while
  // the library's output is written to the QUIC streams.
  std::mutex mu;
  nghttp3_conn* h3 = nullptr;
  std::shared_ptr<quic::Connection> conn;
  bool server = false;
  std::unique_ptr<quic::Stream> control, qpack_enc, qpack_dec;
  std::map<int64_t, std::shared_ptr<ExchangeState>> exchanges;
  std::vector<std::shared_ptr<quic::Stream>> peer_uni;
  bool stopping = false;  // ~Session began: a peer stream accepted now is not read
  // Streams of dropped exchanges whose own side has ended while the peer's has not: kept, so that
  // what they still have to send is not thrown away with them (dropping a QUIC stream that is
  // open either way resets it). The oldest go first past kMaxLingering.
  std::deque<std::unique_ptr<quic::Stream>> lingering;
  base::Error failed;  // the session broke; every later call gets it
  // The peer's streams' readers; ended and waited for by ~Session, before h3 is freed.
  base::TaskGroup readers;
  base::Context accept_ctx;
  std::function<void()> stop_accept;

  ~Core() {
    if (h3 != nullptr) nghttp3_conn_del(h3);
  }

  ExchangeState* find(int64_t id) {
    auto it = exchanges.find(id);
    return it == exchanges.end() ? nullptr : it->second.get();
  }

  quic::Stream* streamOf(int64_t id) {
    if (control && id == control->id()) return control.get();
    if (qpack_enc && id == qpack_enc->id()) return qpack_enc.get();
    if (qpack_dec && id == qpack_dec->id()) return qpack_dec.get();
    ExchangeState* ex = find(id);
    return ex == nullptr ? nullptr : ex->stream.get();
  }

  base::Error fail(std::string_view what, int rv) {
    if (!failed) {
      failed = base::Wrap(ErrH3, std::string(what) + ": " + nghttp3_strerror(rv) + ": %w");
    }
    return failed;
  }

  // Writes everything the library has to send. mu held.
  base::Error flushLocked() {
    if (failed) return failed;
    for (;;) {
      int64_t id = -1;
      int fin = 0;
      std::array<nghttp3_vec, 16> vec;
      nghttp3_ssize n = nghttp3_conn_writev_stream(h3, &id, &fin, vec.data(), vec.size());
      if (n < 0) return fail("write", static_cast<int>(n));
      if (id < 0) return {};
      size_t total = 0;
      quic::Stream* s = streamOf(id);
      for (nghttp3_ssize i = 0; i < n; ++i) {
        if (s != nullptr) {
          if (base::Error e = s->Write({vec[i].base, vec[i].len}); e) {
            // The stream is gone (reset, connection ended): its exchange fails, the rest go on.
            if (ExchangeState* ex = find(id); ex != nullptr && !ex->err) ex->err = e;
            s = nullptr;
          }
        }
        total += vec[i].len;
      }
      if (fin && s != nullptr) s->CloseWrite();
      int rv = nghttp3_conn_add_write_offset(h3, id, total);
      // The QUIC stream keeps its own copy until the peer acknowledges it.
      if (rv == 0) rv = nghttp3_conn_add_ack_offset(h3, id, total);
      if (rv != 0) return fail("write offset", rv);
    }
  }

  // Feeds bytes of stream id to the library and writes what it answers. mu held.
  base::Error feedLocked(int64_t id, std::span<const uint8_t> data, bool fin) {
    if (failed) return failed;
    nghttp3_ssize rv = nghttp3_conn_read_stream(h3, id, data.data(), data.size(), fin ? 1 : 0);
    if (rv < 0) return fail("read", static_cast<int>(rv));
    return flushLocked();
  }
};

namespace {

Core* coreOf(void* user) { return static_cast<Core*>(user); }

std::string text(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

int onHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
             void* user, void*) {
  Core* core = coreOf(user);
  ExchangeState* ex = core->find(id);
  if (ex == nullptr) return 0;
  std::string n = text(name), v = text(value);
  if (n.empty() || n[0] != ':') {
    (core->server ? ex->request.headers : ex->response.headers).emplace_back(n, std::move(v));
  } else if (core->server) {
    if (n == ":method") ex->request.method = v;
    if (n == ":scheme") ex->request.scheme = v;
    if (n == ":authority") ex->request.authority = v;
    if (n == ":path") ex->request.path = v;
  } else if (n == ":status") {
    int status = 0;
    std::from_chars(v.data(), v.data() + v.size(), status);
    ex->response.status = status;
  }
  return 0;
}

int onEndHeaders(nghttp3_conn*, int64_t id, int fin, void* user, void*) {
  Core* core = coreOf(user);
  ExchangeState* ex = core->find(id);
  if (ex == nullptr) return 0;
  // An interim answer (1xx) is not the answer; the real one follows.
  if (!core->server && ex->response.status < 200) {
    ex->response = {};
  } else {
    ex->head_done = true;
  }
  if (fin) ex->in_fin = true;
  return 0;
}

int onData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user, void*) {
  if (ExchangeState* ex = coreOf(user)->find(id)) {
    ex->in.append(reinterpret_cast<const char*>(data), len);
  }
  return 0;
}

int onEndStream(nghttp3_conn*, int64_t id, void* user, void*) {
  if (ExchangeState* ex = coreOf(user)->find(id)) ex->in_fin = true;
  return 0;
}

int onClose(nghttp3_conn*, int64_t id, uint64_t, void* user, void*) {
  if (ExchangeState* ex = coreOf(user)->find(id)) ex->in_fin = true;
  return 0;
}

int onAcked(nghttp3_conn*, int64_t id, uint64_t n, void* user, void*) {
  if (ExchangeState* ex = coreOf(user)->find(id)) {
    const size_t k = std::min<size_t>(n, ex->out_given);
    ex->out.erase(0, k);
    ex->out_given -= k;
  }
  return 0;
}

int onReset(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  if (ExchangeState* ex = coreOf(user)->find(id)) {
    if (ex->stream) ex->stream->Reset(code);
    if (!ex->err) ex->err = base::Wrap(ErrH3, "stream reset: %w");
  }
  return 0;
}

nghttp3_ssize readBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags,
                       void* user, void*) {
  ExchangeState* ex = coreOf(user)->find(id);
  if (ex == nullptr) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  if (ex->out.size() > ex->out_given && veccnt > 0) {
    vec[0].base = reinterpret_cast<uint8_t*>(ex->out.data()) + ex->out_given;
    vec[0].len = ex->out.size() - ex->out_given;
    ex->out_given = ex->out.size();
    return 1;
  }
  if (ex->out_eof) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  return NGHTTP3_ERR_WOULDBLOCK;
}

const nghttp3_data_reader kBodyReader{readBody};

nghttp3_nv field(const std::string& name, const std::string& value) {
  // The library only reads the fields; its structure predates const.
  return nghttp3_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                    const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                    name.size(), value.size(), NGHTTP3_NV_FLAG_NONE};
}

// Reads once from ex's stream into the library; the stream's end and failure land in ex.
void pump(Core& core, ExchangeState& ex) {
  std::array<uint8_t, kReadChunk> buf;
  auto n = ex.stream->Read(buf);
  std::lock_guard lock(core.mu);
  if (!n) {
    if (!ex.err) ex.err = n.error();
    return;
  }
  if (base::Error e = core.feedLocked(ex.id, std::span(buf).first(*n), *n == 0); e) {
    if (!ex.err) ex.err = e;
  }
  if (*n == 0) ex.in_fin = true;
}

// Reads ex's stream until its head arrived, or fails.
base::Error waitHead(const base::Context& ctx, Core& core, ExchangeState& ex) {
  std::lock_guard read_lock(ex.read_mu);
  return datapath::Handshake(ctx, *ex.stream, [&]() -> base::Error {
    for (;;) {
      {
        std::lock_guard lock(core.mu);
        if (ex.head_done) return {};
        if (ex.err) return ex.err;
        if (ex.in_fin) return base::Wrap(ErrH3, "stream ended before its head: %w");
      }
      pump(core, ex);
    }
  });
}

// Reads one of the peer's unidirectional streams into the library until it ends.
void readPeerStream(const std::shared_ptr<Core>& core, const std::shared_ptr<quic::Stream>& s) {
  std::array<uint8_t, kReadChunk> buf;
  for (;;) {
    auto n = s->Read(buf);
    if (!n) return;
    std::lock_guard lock(core->mu);
    if (core->feedLocked(s->id(), std::span(buf).first(*n), *n == 0) || *n == 0) return;
  }
}

}  // namespace

base::Result<std::unique_ptr<Session>> Session::Client(const base::Context& ctx,
                                                       std::shared_ptr<quic::Connection> conn) {
  return start(ctx, std::move(conn), false);
}

base::Result<std::unique_ptr<Session>> Session::Server(const base::Context& ctx,
                                                       std::shared_ptr<quic::Connection> conn) {
  return start(ctx, std::move(conn), true);
}

base::Result<std::unique_ptr<Session>> Session::start(const base::Context& ctx,
                                                      std::shared_ptr<quic::Connection> conn,
                                                      bool server) {
  auto core = std::make_shared<Core>();
  core->conn = std::move(conn);
  core->server = server;
  nghttp3_callbacks cb{};
  cb.acked_stream_data = onAcked;
  cb.stream_close = onClose;
  cb.recv_data = onData;
  cb.recv_header = onHeader;
  cb.end_headers = onEndHeaders;
  cb.end_stream = onEndStream;
  cb.reset_stream = onReset;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_encoder_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  int rv = server ? nghttp3_conn_server_new(&core->h3, &cb, &settings, nullptr, core.get())
                  : nghttp3_conn_client_new(&core->h3, &cb, &settings, nullptr, core.get());
  if (rv != 0) return base::Fail(core->fail("new session", rv));
  // Streams are counted by QUIC's own limits; the library only needs not to refuse any.
  if (server) nghttp3_conn_set_max_client_streams_bidi(core->h3, uint64_t{1} << 60);

  auto control = core->conn->OpenUni(ctx);
  if (!control) return base::Fail(control.error());
  auto enc = core->conn->OpenUni(ctx);
  if (!enc) return base::Fail(enc.error());
  auto dec = core->conn->OpenUni(ctx);
  if (!dec) return base::Fail(dec.error());
  core->control = std::move(*control);
  core->qpack_enc = std::move(*enc);
  core->qpack_dec = std::move(*dec);
  {
    std::lock_guard lock(core->mu);
    rv = nghttp3_conn_bind_control_stream(core->h3, core->control->id());
    if (rv == 0) {
      rv = nghttp3_conn_bind_qpack_streams(core->h3, core->qpack_enc->id(), core->qpack_dec->id());
    }
    if (rv != 0) return base::Fail(core->fail("bind streams", rv));
    if (base::Error e = core->flushLocked(); e) return base::Fail(e);
  }

  auto [accept_ctx, cancel] = base::WithCancel(base::Context::Background());
  core->accept_ctx = accept_ctx;
  core->stop_accept = cancel;
  std::weak_ptr<Core> weak = core;
  core->readers.Go([weak, accept_ctx = accept_ctx] {
    for (size_t count = 0;; ++count) {
      std::shared_ptr<Core> c = weak.lock();
      if (!c) return;
      auto s = c->conn->AcceptUni(accept_ctx);
      if (!s) return;
      if (count >= kMaxPeerUniStreams) {
        (*s)->Reset(0x0101);  // H3_GENERAL_PROTOCOL_ERROR: no more are read
        continue;
      }
      std::shared_ptr<quic::Stream> stream = std::move(*s);
      {
        std::lock_guard lock(c->mu);
        if (c->stopping) return;
        c->peer_uni.push_back(stream);
      }
      c->readers.Go([c, stream] { readPeerStream(c, stream); });
    }
  });
  return std::unique_ptr<Session>(new Session(std::move(core)));
}

Session::~Session() {
  core_->stop_accept();
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    for (auto& s : core_->peer_uni) s->Abort();
  }
  core_->readers.Close();
  core_->readers.Wait();
  std::lock_guard lock(core_->mu);
  core_->peer_uni.clear();
}

base::Result<std::unique_ptr<Exchange>> Session::Request(const base::Context& ctx,
                                                         const RequestHead& head, bool end_stream) {
  auto s = core_->conn->OpenBidi(ctx);
  if (!s) return base::Fail(s.error());
  auto ex = std::make_shared<ExchangeState>();
  ex->id = (*s)->id();
  ex->stream = std::move(*s);
  ex->out_eof = end_stream;
  const bool connect = head.method == "CONNECT";
  std::vector<std::pair<std::string, std::string>> fields = {{":method", head.method}};
  if (!connect) fields.emplace_back(":scheme", head.scheme);
  fields.emplace_back(":authority", head.authority);
  if (!connect) fields.emplace_back(":path", head.path.empty() ? "/" : head.path);
  // HTTP/3 field names are lower case.
  for (const auto& [n, v] : head.headers) fields.emplace_back(base::AsciiLowered(n), v);
  std::vector<nghttp3_nv> nva;
  for (const auto& [n, v] : fields) nva.push_back(field(n, v));
  {
    std::lock_guard lock(core_->mu);
    if (core_->failed) return base::Fail(core_->failed);
    core_->exchanges[ex->id] = ex;
    int rv = nghttp3_conn_submit_request(core_->h3, ex->id, nva.data(), nva.size(),
                                         end_stream ? nullptr : &kBodyReader, nullptr);
    if (rv != 0) {
      core_->exchanges.erase(ex->id);
      return base::Fail(
          base::Wrap(ErrH3, std::string("request: ") + nghttp3_strerror(rv) + ": %w"));
    }
    if (base::Error e = core_->flushLocked(); e) return base::Fail(e);
  }
  std::unique_ptr<Exchange> exchange(new Exchange(core_, ex));
  if (base::Error e = waitHead(ctx, *core_, *ex); e) return base::Fail(e);
  return exchange;
}

base::Result<std::unique_ptr<Exchange>> Session::ReadRequest(const base::Context& ctx,
                                                             std::unique_ptr<quic::Stream> stream) {
  auto ex = std::make_shared<ExchangeState>();
  ex->id = stream->id();
  ex->stream = std::move(stream);
  {
    std::lock_guard lock(core_->mu);
    if (core_->failed) return base::Fail(core_->failed);
    core_->exchanges[ex->id] = ex;
  }
  std::unique_ptr<Exchange> exchange(new Exchange(core_, ex));
  if (base::Error e = waitHead(ctx, *core_, *ex); e) return base::Fail(e);
  return exchange;
}

Exchange::~Exchange() {
  std::lock_guard lock(core_->mu);
  // A stream whose own side has not ended is reset. One whose side has ended, all of it handed
  // to QUIC, is left to deliver it: it lingers while the peer's side is still open, as dropping
  // it would reset it and throw away an answer not yet sent.
  const bool ours_done = state_->out_eof && state_->out.size() == state_->out_given;
  if (!ours_done && state_->stream) state_->stream->Reset(kRequestCancelled);
  if (ours_done && !state_->in_fin && state_->stream) {
    core_->lingering.push_back(std::move(state_->stream));
    if (core_->lingering.size() > kMaxLingering) core_->lingering.pop_front();
  }
  nghttp3_conn_close_stream(core_->h3, state_->id, kRequestCancelled);
  core_->exchanges.erase(state_->id);
}

const RequestHead& Exchange::request() const { return state_->request; }
const ResponseHead& Exchange::response() const { return state_->response; }

base::Error Exchange::Respond(const ResponseHead& head, bool end_stream) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {":status", std::to_string(head.status)}};
  for (const auto& h : head.headers) fields.push_back(h);
  std::vector<nghttp3_nv> nva;
  for (const auto& [n, v] : fields) nva.push_back(field(n, v));
  std::lock_guard lock(core_->mu);
  if (state_->responded) return base::Wrap(ErrH3, "answered twice: %w");
  state_->responded = true;
  state_->out_eof = state_->out_eof || end_stream;
  int rv = nghttp3_conn_submit_response(core_->h3, state_->id, nva.data(), nva.size(),
                                        end_stream ? nullptr : &kBodyReader);
  if (rv != 0) return core_->fail("response", rv);
  return core_->flushLocked();
}

base::Result<size_t> Exchange::Read(std::span<uint8_t> buf) {
  std::lock_guard read_lock(state_->read_mu);
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      if (!state_->in.empty()) {
        const size_t n = std::min(buf.size(), state_->in.size());
        std::memcpy(buf.data(), state_->in.data(), n);
        state_->in.erase(0, n);
        return n;
      }
      if (state_->err) return base::Fail(state_->err);
      if (state_->in_fin) return size_t{0};
    }
    pump(*core_, *state_);
  }
}

base::Error Exchange::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(core_->mu);
  if (state_->err) return state_->err;
  if (state_->out_eof) return base::Wrap(ErrH3, "write after the body ended: %w");
  state_->out.append(reinterpret_cast<const char*>(data.data()), data.size());
  if (int rv = nghttp3_conn_resume_stream(core_->h3, state_->id); rv != 0) {
    return core_->fail("resume", rv);
  }
  if (base::Error e = core_->flushLocked(); e) return e;
  return state_->err;
}

void Exchange::CloseWrite() {
  std::lock_guard lock(core_->mu);
  if (state_->out_eof) return;
  state_->out_eof = true;
  nghttp3_conn_resume_stream(core_->h3, state_->id);
  core_->flushLocked();
}

void Exchange::Abort() {
  state_->stream->Abort();
  std::lock_guard lock(core_->mu);
  if (!state_->err) state_->err = datapath::ErrAborted;
}

}  // namespace quilo::h3
