// TUIC: TCP streams and UDP packets over one QUIC connection to the server (the commands are in
// proxyengine/tuic). A session is one connection: its Authenticate command goes out first on a
// stream of its own, and streams and packets follow at once (the server holds them until it has
// checked the token). Every dial and UDP flow shares the newest session while it is open; one
// that ended (the server closed it, or it idled out) is replaced at the next dial.
//
// The server never acknowledges the authentication: a wrong uuid or password shows as the
// server closing the connection. A session the server closed before anything came back from it
// is therefore reported as refused, with the server's own reason.
#include "proxyengine/tuic/outbound.h"

#include <openssl/crypto.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/queue.h"
#include "base/task_group.h"
#include "base/uuid.h"
#include "proxyengine/datapath/engine.h"
#include "proxyengine/quic/quic.h"
#include "proxyengine/quic/server_dial.h"
#include "proxyengine/tuic/protocol.h"

namespace quilo::datapath {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Answers waiting for a flow's reader before new ones are dropped, as a socket's buffer would.
constexpr size_t kAnswerQueue = 512;

class TuicPacketConn;

quic::Congestion congestionOf(TuicCongestion c) {
  switch (c) {
    case TuicCongestion::kNewReno:
      return quic::Congestion::kNewReno;
    case TuicCongestion::kBbr:
      return quic::Congestion::kBbr;
    case TuicCongestion::kCubic:
      break;
  }
  return quic::Congestion::kCubic;
}

// What a session keeps of its outbound's settings (it may outlive the outbound).
struct SessionSettings {
  TuicUdpRelay udp_relay = TuicUdpRelay::kNative;
  std::chrono::milliseconds heartbeat{0};
  base::Clock* clock = nullptr;
  base::Clock& Clock() const { return clock != nullptr ? *clock : base::RealClock(); }
};

// One QUIC connection to the server and what runs on it: the readers of the server's datagrams
// and streams, the heartbeats, and the UDP flows they deliver to.
class Session {
 public:
  Session(std::shared_ptr<quic::Connection> conn, SessionSettings s, std::string name)
      : conn_(std::move(conn)), s_(s), name_(std::move(name)) {
    auto c = base::WithCancel(base::Context::Background());
    ctx_ = c.ctx;
    cancel_ = c.cancel;
  }
  ~Session() {
    cancel_();
    conn_->Close();
    tasks_.Close();
    (void)tasks_.Wait();
  }

  // Sends the Authenticate command and starts the session's tasks.
  base::Error Start(const base::Uuid& uuid, const base::Secret& password) {
    auto token = tuic::DeriveToken(
        [&](std::string_view label, std::span<const uint8_t> context, size_t size) {
          return conn_->ExportKeyingMaterial(label, context, size);
        },
        uuid, password.Reveal());
    if (!token) return token.error();
    auto auth = tuic::Encode(tuic::Authenticate{uuid, *token});
    OPENSSL_cleanse(token->data(), token->size());
    auto s = conn_->OpenUni(ctx_);
    if (!s) return s.error();
    base::Error err = (*s)->Write(bytesOf(*auth));
    base::Secret(std::move(*auth)).Clear();
    if (err) return err;
    (*s)->CloseWrite();
    if (!tasks_.Go([this] { readDatagrams(); }) || !tasks_.Go([this] { readStreams(); }) ||
        !tasks_.Go([this] { heartbeats(); })) {
      return base::Wrap(ErrProtocol, "%w: tuic: no thread for the session");
    }
    return {};
  }

  bool open() const { return !conn_->Closed(); }
  quic::Connection& conn() { return *conn_; }
  const SessionSettings& settings() const { return s_; }

  // Streams and flows that use the session: heartbeats go out while there is one.
  void Hold() { ++in_use_; }
  void Release() { --in_use_; }
  void Heard() { heard_ = true; }
  bool heard() const { return heard_.load(); }

  // err as the user should see it: the connection's end when that is why it failed, a refusal
  // when the server closed it before anything came back.
  base::Error Explain(base::Error err) {
    base::Error closed = conn_->Closed();
    if (closed && base::Is(closed, quic::ErrPeerClosed) && !heard_.load()) {
      return base::Wrap(closed, "tuic server " + name_ +
                                    " refused the uuid or password (it closed the connection "
                                    "before answering): %w");
    }
    if (closed) err = closed;
    return base::Wrap(err, "tuic server " + name_ + ": %w");
  }

  // A new association id for a flow, and its registration. A flow that comes after the session
  // ended is ended at once.
  uint16_t Register(TuicPacketConn* flow);
  // Ends a flow: its registration, its incomplete packets, and the server's association.
  void Unregister(uint16_t id) {
    {
      std::lock_guard lock(mu_);
      flows_.erase(id);
      reassembler_.Drop(id);
    }
    // Told on a stream of its own, without holding up the flow's close.
    (void)tasks_.Go([this, id] {
      auto s = conn_->OpenUni(ctx_);
      if (!s) return;
      auto bytes = tuic::Encode(tuic::Dissociate{id});
      if (!(*s)->Write(bytesOf(*bytes))) (*s)->CloseWrite();
    });
  }

 private:
  void readDatagrams() {
    while (auto d = conn_->ReceiveDatagram(ctx_)) {
      auto c = tuic::Decode(*d);
      if (!c) continue;
      const auto* h = std::get_if<tuic::Packet>(&c->command);
      if (h != nullptr) deliver(*h, std::span<const uint8_t>(*d).subspan(c->size));
    }
    endFlows();
  }

  // The server's unidirectional streams: one packet (in "quic" relay mode) each.
  void readStreams() {
    while (auto s = conn_->AcceptUni(ctx_)) {
      base::ConnByteStream<quic::Stream> reader(**s);
      auto c = tuic::ReadCommand(reader);
      if (!c) continue;
      const auto* h = std::get_if<tuic::Packet>(&*c);
      if (h == nullptr) continue;
      std::vector<uint8_t> data(h->size);
      if ((*s)->ReadFull(data)) continue;
      deliver(*h, data);
    }
    endFlows();
  }

  void heartbeats() {
    const std::string beat = *tuic::Encode(tuic::Heartbeat{});
    while (!s_.Clock().Sleep(ctx_, s_.heartbeat)) {
      if (in_use_.load() == 0) continue;
      if (conn_->MaxDatagramPayload() > 0) {
        (void)conn_->SendDatagram(bytesOf(beat));
        continue;
      }
      auto st = conn_->OpenUni(ctx_);
      if (st && !(*st)->Write(bytesOf(beat))) (*st)->CloseWrite();
    }
  }

  void deliver(const tuic::Packet& h, std::span<const uint8_t> data);
  void endFlows();

  std::shared_ptr<quic::Connection> conn_;
  const SessionSettings s_;
  const std::string name_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<int> in_use_{0};
  std::atomic<bool> heard_{false};
  std::mutex mu_;  // guards the four below; taken before a flow's queue and lock
  std::map<uint16_t, TuicPacketConn*> flows_;
  base::Error ended_;  // why the session's readers stopped
  tuic::Reassembler reassembler_;
  uint16_t next_assoc_ = 0;
  base::TaskGroup tasks_;
};

// A TCP stream: a bidirectional QUIC stream that opened with a Connect command.
class TuicStream : public Stream {
 public:
  TuicStream(std::shared_ptr<Session> session, std::unique_ptr<quic::Stream> s, std::string target)
      : session_(std::move(session)), s_(std::move(s)), target_(std::move(target)) {
    session_->Hold();
  }
  ~TuicStream() override {
    s_.reset();
    session_->Release();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = s_->Read(buf);
    if (!n) {
      if (base::Is(n.error(), quic::ErrStreamReset) && !got_) {
        return base::Fail(base::Wrap(
            ErrDial, "%w: tuic server could not reach " + target_ + ": " + n.error().Text()));
      }
      return base::Fail(session_->Explain(n.error()));
    }
    if (*n > 0 && !got_) {
      got_ = true;
      session_->Heard();
    }
    return n;
  }
  base::Error Write(std::span<const uint8_t> data) override {
    base::Error err = s_->Write(data);
    return err ? session_->Explain(err) : err;
  }
  void CloseWrite() override { s_->CloseWrite(); }
  void Abort() override { s_->Abort(); }

 private:
  std::shared_ptr<Session> session_;
  std::unique_ptr<quic::Stream> s_;
  const std::string target_;
  bool got_ = false;  // the reader's thread only
};

// One UDP flow: an association on the session.
class TuicPacketConn : public PacketConn {
 public:
  explicit TuicPacketConn(std::shared_ptr<Session> session)
      : session_(std::move(session)), answers_(kAnswerQueue) {
    auto c = base::WithCancel(base::Context::Background());
    ctx_ = c.ctx;
    cancel_ = c.cancel;
    session_->Hold();
    id_ = session_->Register(this);
  }
  ~TuicPacketConn() override {
    session_->Unregister(id_);
    session_->Release();
  }

  base::Error Send(const Destination& to, std::span<const uint8_t> payload) override {
    if (ctx_.Done()) return ErrAborted;
    quic::Connection& conn = session_->conn();
    const uint16_t packet = next_packet_++;
    const socks5::Address addr = ToSocks(to);
    if (session_->settings().udp_relay == TuicUdpRelay::kQuic) {
      tuic::Packet h{id_, packet, 1, 0, static_cast<uint16_t>(payload.size()), addr};
      if (payload.size() > 0xFFFF) return base::Wrap(ErrProtocol, "%w: tuic: packet too large");
      auto head = tuic::Encode(h);
      if (!head) return base::Wrap(ErrProtocol, "%w: " + head.error().Text());
      auto s = conn.OpenUni(ctx_);
      if (!s) return session_->Explain(s.error());
      if (base::Error err =
              (*s)->Write(bytesOf(*head + std::string(payload.begin(), payload.end())))) {
        return session_->Explain(err);
      }
      (*s)->CloseWrite();
      return {};
    }
    const size_t room = conn.MaxDatagramPayload();
    if (room == 0) return session_->Explain(quic::ErrNoDatagrams);
    auto frags = tuic::FragmentPacket(id_, packet, addr, payload, room);
    if (!frags) return base::Wrap(ErrProtocol, "%w: " + frags.error().Text());
    for (const std::string& f : *frags) {
      if (base::Error err = conn.SendDatagram(bytesOf(f))) return session_->Explain(err);
    }
    return {};
  }

  int handle() const override { return -1; }

  base::Result<Datagram> Receive() override {
    auto d = answers_.Pop(ctx_);
    if (d) return std::move(*d);
    std::lock_guard lock(mu_);
    if (end_) return base::Fail(end_);
    return base::Fail(ErrAborted);
  }

  void Abort() override {
    cancel_();
    answers_.Close();
  }

  // From the session's readers: an answer, or the session's end.
  void Push(Datagram d) {
    session_->Heard();
    (void)answers_.Push(std::move(d));  // a full queue drops it, as a socket would
  }
  void End(base::Error why) {
    {
      std::lock_guard lock(mu_);
      if (!end_) end_ = why;
    }
    answers_.Close();
  }

 private:
  std::shared_ptr<Session> session_;
  uint16_t id_ = 0;
  std::atomic<uint16_t> next_packet_{0};
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Queue<Datagram> answers_;
  std::mutex mu_;  // guards end_
  base::Error end_;
};

void Session::deliver(const tuic::Packet& h, std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  auto flow = flows_.find(h.assoc_id);
  if (flow == flows_.end()) return;
  auto whole = reassembler_.Add(h, data, s_.Clock().Monotonic());
  if (!whole || !*whole) return;
  flow->second->Push(
      Datagram{FromSocks(std::move((*whole)->address)), std::move((*whole)->payload)});
}

uint16_t Session::Register(TuicPacketConn* flow) {
  std::lock_guard lock(mu_);
  while (flows_.contains(next_assoc_)) ++next_assoc_;
  const uint16_t id = next_assoc_++;
  flows_[id] = flow;
  if (ended_) flow->End(ended_);
  return id;
}

void Session::endFlows() {
  base::Error why = Explain(conn_->Closed() ? conn_->Closed() : ErrAborted);
  std::lock_guard lock(mu_);
  if (!ended_) ended_ = why;
  for (auto& [id, flow] : flows_) flow->End(ended_);
}

class Tuic : public Outbound {
 public:
  Tuic(std::string tag, TuicSettings s, DialEnv env, base::Uuid uuid)
      : tag_(std::move(tag)), s_(std::move(s)), env_(std::move(env)), uuid_(uuid) {}
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    auto head = tuic::Encode(tuic::Connect{ToSocks(dest)});
    if (!head) return base::Fail(base::Wrap(ErrProtocol, "%w: " + head.error().Text()));
    // A session that worked and ended since its last use fails at once; one fresh try follows.
    // One that never answered is not tried again: that is how a refusal shows.
    for (int attempt = 0;; ++attempt) {
      auto session = get(ctx);
      if (!session) return base::Fail(session.error());
      auto s = (*session)->conn().OpenBidi(ctx);
      base::Error err = s ? (*s)->Write(bytesOf(*head)) : s.error();
      if (!err) {
        return std::unique_ptr<Stream>(
            std::make_unique<TuicStream>(*session, std::move(*s), dest.String()));
      }
      if (attempt > 0 || ctx.Done() || (*session)->open() || !(*session)->heard()) {
        return base::Fail((*session)->Explain(err));
      }
    }
  }

  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         const Destination&) override {
    auto session = get(ctx);
    if (!session) return base::Fail(session.error());
    return std::unique_ptr<PacketConn>(std::make_unique<TuicPacketConn>(*session));
  }

 private:
  // The open session, or a new one.
  base::Result<std::shared_ptr<Session>> get(const base::Context& ctx) {
    std::lock_guard dial(dial_mu_);
    {
      std::lock_guard lock(mu_);
      if (current_ && current_->open()) return current_;
    }
    auto made = dialSession(ctx);
    if (!made) return made;
    std::shared_ptr<Session> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(current_, *made);
    }
    return made;
  }

  base::Result<std::shared_ptr<Session>> dialSession(const base::Context& ctx) {
    const std::string name = s_.server.destination().String();
    quic::DialOptions o;
    o.alpn = "h3";
    o.congestion = congestionOf(s_.congestion);
    o.idle_timeout = s_.idle_timeout;
    o.datagrams = true;
    o.clock = s_.clock;
    auto conn = quic::DialServer(ctx, env_, s_.server, s_.tls, o);
    if (!conn) return base::Fail(base::Wrap(conn.error(), "tuic server " + name + ": %w"));
    auto session = std::make_shared<Session>(
        std::move(*conn), SessionSettings{s_.udp_relay, s_.heartbeat, s_.clock}, name);
    if (base::Error err = session->Start(uuid_, s_.password)) {
      return base::Fail(session->Explain(err));
    }
    return session;
  }

  std::string tag_;
  TuicSettings s_;
  DialEnv env_;
  base::Uuid uuid_;
  std::mutex dial_mu_;  // one session dialled at a time; taken before mu_
  std::mutex mu_;       // guards current_
  std::shared_ptr<Session> current_;
};

std::unique_ptr<Outbound> makeTuic(std::string tag, TuicSettings s, DialEnv env, base::Uuid uuid) {
  return std::make_unique<Tuic>(std::move(tag), std::move(s), std::move(env), uuid);
}

}  // namespace
}  // namespace quilo::datapath

namespace quilo::tuic {

base::Result<std::unique_ptr<datapath::Outbound>> New(std::string tag, datapath::TuicSettings s,
                                                      datapath::DialEnv env) {
  using datapath::ErrUnsupported;
  if (base::Error err = datapath::CheckServer(s.server, "tuic")) return base::Fail(err);
  if (!s.tls.enabled) return base::Fail(base::Wrap(ErrSettings, "%w: tuic without tls"));
  if (s.tls.reality || !s.tls.fingerprint.empty()) {
    return base::Fail(base::Wrap(ErrUnsupported, "tuic with a tls fingerprint or reality: %w"));
  }
  if (env.detoured) {
    return base::Fail(base::Wrap(ErrUnsupported, "tuic through a detour outbound: %w"));
  }
  auto uuid = base::ParseUuid(s.uuid);
  if (!uuid) return base::Fail(base::Wrap(ErrSettings, "%w: tuic uuid is not a uuid"));
  return datapath::makeTuic(std::move(tag), std::move(s), std::move(env), *uuid);
}

datapath::TuicMaker Maker() {
  return [](std::string tag, datapath::TuicSettings s, datapath::DialEnv env) {
    return New(std::move(tag), std::move(s), std::move(env));
  };
}

}  // namespace quilo::tuic
