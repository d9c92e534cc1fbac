// AnyTLS: TCP streams carried as frames over TLS sessions to the server (the frame and padding
// rules are in proxyengine/anytls). A session carries one stream at a time: a stream that ended
// cleanly both ways gives its session back to a pool, and the next dial reuses the newest idle
// one, so a run of short connections costs one TLS handshake. A session idle for longer than the
// timeout, or one that failed, is closed instead.
#include <atomic>
#include <mutex>

#include "proxyengine/anytls/protocol.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::datapath {
namespace {

using anytls::Command;
using anytls::PaddingScheme;

base::Error protocolError(const std::string& why) {
  return base::Wrap(ErrProtocol, "%w: anytls: " + why);
}

struct Frame {
  anytls::FrameHeader head;
  std::string data;
};

// One TLS connection to the server and the frames on it. Writes are serialised by write_mu_;
// only the stream that holds the session reads.
class Session {
 public:
  Session(std::unique_ptr<Stream> tls, std::shared_ptr<const PaddingScheme> scheme)
      : tls_(std::move(tls)), scheme_(std::move(scheme)) {}
  ~Session() { tls_->Abort(); }

  // Opens the session: the password's digest and the first packet's padding.
  base::Error WriteAuth(const base::Secret& password) {
    std::vector<int> sizes = scheme_->SizesOf(0);
    size_t padding = sizes.empty() ? 0 : static_cast<size_t>(sizes[0]);
    std::string auth = anytls::AuthPacket(password.Reveal(), padding);
    std::lock_guard lock(write_mu_);
    base::Error err = tls_->Write(auth);
    base::Secret(std::move(auth)).Clear();
    packets_ = 1;
    return fail(err);
  }

  // Sends bytes (whole frames) as the session's next packet, shaped while the scheme says so.
  base::Error WritePacket(std::string bytes) {
    std::lock_guard lock(write_mu_);
    for (const std::string& piece : anytls::ShapePacket(*scheme_, packets_, std::move(bytes))) {
      if (base::Error err = tls_->Write(piece)) return fail(err);
    }
    if (packets_ < scheme_->stop()) ++packets_;
    return {};
  }

  // The next frame from the server. The session's end is an error: a stream always ends with
  // its own FIN first.
  base::Result<Frame> ReadFrame() {
    uint8_t head[anytls::kHeaderSize];
    auto first = fill(std::span<uint8_t>(head, anytls::kHeaderSize), true);
    if (first) return base::Fail(fail(first));
    auto h = anytls::DecodeHeader(std::string_view(reinterpret_cast<char*>(head), sizeof head));
    if (!h) return base::Fail(fail(base::Wrap(ErrProtocol, "%w: " + h.error().Text())));
    Frame f{*h, std::string(h->length, '\0')};
    std::span<uint8_t> body(reinterpret_cast<uint8_t*>(f.data.data()), f.data.size());
    if (base::Error err = fill(body, false)) return base::Fail(fail(err));
    return f;
  }

  uint32_t NextId() { return ++last_id_; }
  void Abort() {
    broken_ = true;
    tls_->Abort();
  }
  bool broken() const { return broken_.load(); }
  base::MonoTime idle_since;

 private:
  // Fills out from the stream through a buffer; at_boundary says whether the end of the stream
  // here is the session's end rather than a cut frame.
  base::Error fill(std::span<uint8_t> out, bool at_boundary) {
    size_t done = 0;
    while (done < out.size()) {
      if (pos_ == end_) {
        if (buf_.empty()) buf_.resize(32 * 1024);
        auto n = tls_->Read(buf_);
        if (!n) return n.error();
        if (*n == 0) {
          return protocolError(done == 0 && at_boundary ? "session closed before the stream ended"
                                                        : "frame truncated");
        }
        pos_ = 0;
        end_ = *n;
      }
      size_t take = std::min(out.size() - done, end_ - pos_);
      std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), take,
                  out.begin() + static_cast<std::ptrdiff_t>(done));
      pos_ += take;
      done += take;
    }
    return {};
  }

  base::Error fail(base::Error err) {
    if (err) broken_ = true;
    return err;
  }

  std::unique_ptr<Stream> tls_;
  std::shared_ptr<const PaddingScheme> scheme_;
  std::mutex write_mu_;  // guards packets_ and the order of writes
  uint32_t packets_ = 0;
  std::atomic<uint32_t> last_id_{0};
  std::atomic<bool> broken_{false};
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

// The idle sessions of one outbound, and the padding scheme new sessions start with.
class Pool {
 public:
  Pool(base::Clock* clock, std::chrono::nanoseconds idle_timeout)
      : clock_(clock),
        idle_timeout_(idle_timeout),
        scheme_(std::make_shared<PaddingScheme>(PaddingScheme::Default())) {}

  // The newest idle session that has not timed out; the timed out ones are closed.
  std::shared_ptr<Session> Take() {
    std::vector<std::shared_ptr<Session>> stale;
    std::shared_ptr<Session> out;
    {
      std::lock_guard lock(mu_);
      const base::MonoTime now = clock_->Monotonic();
      while (!idle_.empty()) {
        std::shared_ptr<Session> s = std::move(idle_.back());
        idle_.pop_back();
        if (s->broken() || now - s->idle_since >= idle_timeout_) {
          stale.push_back(std::move(s));
          continue;
        }
        out = std::move(s);
        break;
      }
      // Older sessions past their time go too, not only those in the way.
      std::erase_if(idle_, [&](const std::shared_ptr<Session>& s) {
        if (now - s->idle_since < idle_timeout_) return false;
        stale.push_back(s);
        return true;
      });
    }
    for (auto& s : stale) s->Abort();
    return out;
  }

  // Takes a session back after its stream: kept for reuse when the stream ended cleanly.
  void Release(std::shared_ptr<Session> s, bool clean) {
    if (clean && !s->broken()) {
      std::lock_guard lock(mu_);
      if (!closed_) {
        s->idle_since = clock_->Monotonic();
        idle_.push_back(std::move(s));
        return;
      }
    }
    s->Abort();
  }

  void Close() {
    std::vector<std::shared_ptr<Session>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    for (auto& s : idle) s->Abort();
  }

  std::shared_ptr<const PaddingScheme> Scheme() {
    std::lock_guard lock(mu_);
    return scheme_;
  }
  void SetScheme(PaddingScheme s) {
    std::lock_guard lock(mu_);
    scheme_ = std::make_shared<PaddingScheme>(std::move(s));
  }
  size_t IdleCount() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  base::Clock* clock_;
  std::chrono::nanoseconds idle_timeout_;
  std::mutex mu_;  // guards everything below
  std::vector<std::shared_ptr<Session>> idle_;
  std::shared_ptr<const PaddingScheme> scheme_;
  bool closed_ = false;
};

class AnyTlsStream : public Stream {
 public:
  AnyTlsStream(std::shared_ptr<Pool> pool, std::shared_ptr<Session> session, uint32_t id,
               std::string target)
      : pool_(std::move(pool)), session_(std::move(session)), id_(id), target_(std::move(target)) {}
  ~AnyTlsStream() override {
    pool_->Release(std::move(session_), sent_fin_.load() && got_fin_ && !failed_.load());
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    while (pos_ == data_.size()) {
      if (got_fin_) return 0;
      auto f = session_->ReadFrame();
      if (!f) return base::Fail(failWith(f.error()));
      if (base::Error err = take(std::move(*f))) return base::Fail(failWith(err));
    }
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

  base::Error Write(std::span<const uint8_t> data) override {
    if (failed_.load()) return ErrAborted;
    std::string frames;
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min<size_t>(data.size() - at, 16 * 1024);
      frames += anytls::EncodeFrame(
          Command::kPsh, id_, std::string_view(reinterpret_cast<const char*>(data.data() + at), n));
      at += n;
    }
    return failWith(session_->WritePacket(std::move(frames)));
  }

  // The protocol has no half-close of its own: FIN says no more data from this side, and the
  // server passes it on as one.
  void CloseWrite() override {
    if (sent_fin_.exchange(true)) return;
    failWith(session_->WritePacket(anytls::EncodeFrame(Command::kFin, id_, "")));
  }

  void Abort() override {
    failed_ = true;
    session_->Abort();
  }

 private:
  // Handles one frame for the reader; data of this stream goes to data_.
  base::Error take(Frame f) {
    const bool mine = f.head.stream == id_;
    switch (f.head.command) {
      case Command::kPsh:
        if (mine) {
          data_ = std::move(f.data);
          pos_ = 0;
        }
        return {};
      case Command::kFin:
        if (mine) got_fin_ = true;
        return {};
      case Command::kSynAck:
        if (mine && !f.data.empty()) {
          return base::Wrap(ErrDial, "%w: anytls server could not reach " + target_ + ": " +
                                         f.data.substr(0, 200));
        }
        return {};
      case Command::kAlert:
        return protocolError("server alert: " + f.data.substr(0, 200));
      case Command::kUpdatePaddingScheme: {
        auto scheme = PaddingScheme::Parse(f.data);
        if (!scheme) return base::Wrap(ErrProtocol, "%w: anytls: " + scheme.error().Text());
        pool_->SetScheme(std::move(*scheme));
        return {};
      }
      case Command::kHeartRequest:
        return session_->WritePacket(
            anytls::EncodeFrame(Command::kHeartResponse, f.head.stream, ""));
      case Command::kWaste:
      case Command::kHeartResponse:
      case Command::kServerSettings:
        return {};
      case Command::kSyn:
      case Command::kSettings:
        break;
    }
    return protocolError("unexpected command " + std::to_string(static_cast<int>(f.head.command)) +
                         " from the server");
  }

  base::Error failWith(base::Error err) {
    if (err) {
      failed_ = true;
      session_->Abort();
    }
    return err;
  }

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Session> session_;
  const uint32_t id_;
  const std::string target_;
  std::string data_;  // the frame being read out
  size_t pos_ = 0;
  bool got_fin_ = false;  // reader's thread only
  std::atomic<bool> sent_fin_{false};
  std::atomic<bool> failed_{false};
};

class AnyTls : public Outbound {
 public:
  AnyTls(std::string tag, AnyTlsSettings s, DialEnv env)
      : tag_(std::move(tag)),
        s_(std::move(s)),
        env_(std::move(env)),
        pool_(std::make_shared<Pool>(s_.clock != nullptr ? s_.clock : &base::RealClock(),
                                     s_.idle_timeout)) {}
  ~AnyTls() override { pool_->Close(); }
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    auto form = EncodeSocks(dest);
    if (!form) return base::Fail(form.error());
    // An idle session the server has dropped fails its first write; one fresh try follows.
    if (std::shared_ptr<Session> idle = pool_->Take()) {
      auto s = open(ctx, std::move(idle), false, dest, *form);
      if (s || ctx.Done()) return s;
    }
    auto tls = DialServer(ctx, env_, s_.server, &s_.tls, "anytls");
    if (!tls) return base::Fail(tls.error());
    auto session = std::make_shared<Session>(std::move(*tls), pool_->Scheme());
    return open(ctx, std::move(session), true, dest, *form);
  }

 private:
  base::Result<std::unique_ptr<Stream>> open(const base::Context& ctx,
                                             std::shared_ptr<Session> session, bool fresh,
                                             const Destination& dest, const std::string& form) {
    const uint32_t id = session->NextId();
    std::string frames;
    if (fresh) {
      frames = anytls::EncodeFrame(Command::kSettings, 0,
                                   anytls::ClientSettings(pool_->Scheme()->text()));
    }
    frames += anytls::EncodeFrame(Command::kSyn, id, "");
    frames += anytls::EncodeFrame(Command::kPsh, id, form);
    // A write held up past ctx's end fails, as the session is aborted then.
    base::AfterHook hook = base::AfterFunc(ctx, [session] { session->Abort(); });
    base::Error err = fresh ? session->WriteAuth(s_.password) : base::Error();
    if (!err) err = session->WritePacket(std::move(frames));
    hook.StopAndWait();
    if (!err) err = ctx.Err();
    if (err) {
      session->Abort();
      return base::Fail(
          base::Wrap(err, "anytls server " + s_.server.destination().String() + ": %w"));
    }
    return std::unique_ptr<Stream>(
        std::make_unique<AnyTlsStream>(pool_, std::move(session), id, dest.String()));
  }

  std::string tag_;
  AnyTlsSettings s_;
  DialEnv env_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> NewAnyTls(std::string tag, AnyTlsSettings s, DialEnv env) {
  if (base::Error err = CheckServer(s.server, "anytls")) return base::Fail(err);
  if (!s.tls.enabled)
    return base::Fail(base::Wrap(ErrProtocol, "anytls without tls is not supported: %w"));
  if (s.password.Reveal().empty())
    return base::Fail(base::Wrap(ErrProtocol, "anytls without a password: %w"));
  return std::unique_ptr<Outbound>(
      std::make_unique<AnyTls>(std::move(tag), std::move(s), std::move(env)));
}

}  // namespace quilo::datapath
