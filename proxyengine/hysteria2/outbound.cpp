/*
 * Carries TCP streams and UDP flows to a Hysteria2 server over one shared QUIC connection. New
 * checks the settings without connecting; the first Dial or ListenPacket goes through link(),
 * which dials, authenticates and caches a Link. Dial opens a stream on it, sends the target
 * address and waits for the server's answer before handing the stream over. ListenPacket registers
 * a UdpFlow under a fresh session id; its sends go out as fragments, and the Link's receive task
 * rebuilds incoming messages and queues each by session id. When the connection ends, the receive
 * task closes all registered queues, and the next call to link() dials again.
 */
#include "proxyengine/hysteria2/outbound.h"

#include <atomic>
#include <map>
#include <mutex>

#include "base/queue.h"
#include "base/random.h"
#include "base/task_group.h"
#include "proxyengine/h3/h3.h"
#include "proxyengine/hysteria2/protocol.h"
#include "proxyengine/hysteria2/salamander.h"
#include "proxyengine/quic/quic.h"
#include "proxyengine/quic/server_dial.h"

namespace quilo::hysteria2 {
namespace {

using namespace std::chrono_literals;

// A server that stays silent this long is gone; the pings keep a quiet link alive meanwhile.
constexpr auto kIdleTimeout = 30s;
// A third of kIdleTimeout, so more than one ping fits into an idle period and a single lost one
// does not end the link.
constexpr auto kKeepAlive = 10s;
// Answers a flow may hold before its reader takes them; more are dropped, as the network would.
constexpr size_t kFlowQueue = 256;

// Random padding of a stream request: 64 to 575 bytes.
size_t paddingLength() {
  // Two bytes make a 16-bit number that is folded into 0 to 511: 0x02 and 0x05 give 517, 517 % 512
  // is 5, and the padding is 69 bytes. If no random bytes can be had, the request still goes out,
  // with the smallest padding.
  auto r = base::RandomBytes(2);
  if (!r) return 64;
  return 64 + ((static_cast<uint8_t>((*r)[0]) << 8 | static_cast<uint8_t>((*r)[1])) % 512);
}

base::Result<datapath::Destination> destinationOf(std::string_view address) {
  auto hp = SplitAddress(address);
  if (!hp) return base::Fail(hp.error());
  datapath::Destination d;
  d.port = hp->second;
  if (auto ip = base::IpAddress::Parse(hp->first)) {
    d.ip = *ip;
  } else {
    d.domain = hp->first;
  }
  return d;
}

// The answers of one UDP flow.
struct Flow {
  base::Queue<datapath::Datagram> answers{kFlowQueue};
};

// One authenticated connection to the server and the demultiplexing of its datagrams.
class Link {
 public:
  Link(std::shared_ptr<quic::Connection> conn, std::unique_ptr<h3::Session> session,
       AuthAnswer answer)
      : conn_(std::move(conn)), session_(std::move(session)), answer_(answer) {
    // The task starts inside the constructor and uses the other members at once, which works
    // because receiver_ is declared last and all of them are already built.
    receiver_.Go([this] { receive(); });
  }
  // The receive task waits without a deadline, so the connection is closed first to end that wait.
  // Only after Wait returns may the members go, because until then the task can still touch the
  // flows and the reassembler.
  ~Link() {
    conn_->Close();
    receiver_.Close();
    receiver_.Wait();
    session_.reset();
  }

  quic::Connection& conn() { return *conn_; }
  const AuthAnswer& answer() const { return answer_; }
  bool alive() const { return !conn_->Closed(); }

  // Registers a queue for the session id. If the receive task has already ended, nobody would ever
  // close a new queue, so it is handed out closed and the first Receive fails instead of waiting
  // forever. Session ids must be unique on the link: a second flow with the same id would replace
  // the first in the map.
  std::shared_ptr<Flow> addFlow(uint32_t session) {
    auto flow = std::make_shared<Flow>();
    std::lock_guard lock(mu_);
    if (ended_) {
      flow->answers.Close();
    } else {
      flows_[session] = flow;
    }
    return flow;
  }
  // Later answers for this id find no flow and are dropped. The queue itself lives on while a
  // UdpFlow still holds it.
  void removeFlow(uint32_t session) {
    std::lock_guard lock(mu_);
    flows_.erase(session);
  }

 private:
  // Runs until the connection stops giving datagrams. Messages that do not decode, are still
  // missing fragments, name an unknown session or carry an unreadable address are skipped, so one
  // bad datagram does not disturb the other flows.
  void receive() {
    for (;;) {
      auto d = conn_->ReceiveDatagram(base::Context::Background());
      if (!d) break;
      auto m = DecodeUdpMessage(*d);
      if (!m) continue;  // a malformed message costs only itself
      // Taken per message and not around the wait above, so addFlow and removeFlow are not held up
      // while the link is quiet.
      std::lock_guard lock(mu_);
      std::optional<UdpMessage> whole = reassembler_.Add(std::move(*m));
      if (!whole) continue;
      auto it = flows_.find(whole->session);
      if (it == flows_.end()) continue;
      auto from = destinationOf(whole->address);
      if (!from) continue;
      std::vector<uint8_t> payload(whole->payload.begin(), whole->payload.end());
      (void)it->second->answers.Push(datapath::Datagram{*from, std::move(payload)});
    }
    // Setting ended_ and closing the queues under the lock that addFlow takes leaves no gap: a
    // flow is either in the map and closed here, or is added later and sees ended_.
    std::lock_guard lock(mu_);
    ended_ = true;
    for (auto& [id, flow] : flows_) flow->answers.Close();
  }

  std::shared_ptr<quic::Connection> conn_;
  std::unique_ptr<h3::Session> session_;
  const AuthAnswer answer_;
  std::mutex mu_;  // guards everything below
  std::map<uint32_t, std::shared_ptr<Flow>> flows_;
  Reassembler reassembler_;
  bool ended_ = false;
  // Must stay the last member, since its task starts in the constructor and uses the ones above.
  base::TaskGroup receiver_;
};

// One UDP session on a shared Link. It holds the Link, so the connection object outlives a
// replacement of the outbound's link_ for as long as the flow is in use.
class UdpFlow final : public datapath::PacketConn {
 public:
  // link_ is declared before flow_ and is therefore set by the time addFlow is called through it;
  // the parameter link has been moved from.
  UdpFlow(std::shared_ptr<Link> link, uint32_t session)
      : link_(std::move(link)), session_(session), flow_(link_->addFlow(session)) {}
  ~UdpFlow() override { link_->removeFlow(session_); }

  // Sends one message as one or more datagrams that share a packet number, by which the other end
  // groups them. The number wraps from 65535 to 0. If a send fails midway, the earlier fragments
  // are already out and the message stays incomplete.
  base::Error Send(const datapath::Destination& to, std::span<const uint8_t> payload) override {
    if (aborted_) return datapath::ErrAborted;
    if (base::Error e = link_->conn().Closed(); e) return e;
    const uint16_t packet = next_packet_.fetch_add(1);
    // The size limit is asked for on each send rather than remembered, so the cut follows what the
    // connection reports now.
    auto datagrams =
        FragmentUdp(session_, packet, to.String(),
                    std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                    link_->conn().MaxDatagramPayload());
    if (!datagrams) return datagrams.error();
    for (const std::string& d : *datagrams) {
      base::Error e = link_->conn().SendDatagram(
          std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
      if (e) return e;
    }
    return {};
  }
  int handle() const override { return -1; }
  // A failed Pop does not tell why the queue closed, so the reason is worked out here: the flow's
  // own Abort first, then the connection's closing error.
  base::Result<datapath::Datagram> Receive() override {
    auto d = flow_->answers.Pop(base::Context::Background());
    if (d) return d;
    if (aborted_) return base::Fail(datapath::ErrAborted);
    if (base::Error e = link_->conn().Closed(); e) return base::Fail(e);
    return base::Fail(datapath::ErrAborted);
  }
  void Abort() override {
    // Set before the queue is closed, so that a reader woken by the closing already sees it and
    // reports ErrAborted.
    aborted_ = true;
    flow_->answers.Close();
  }

 private:
  std::shared_ptr<Link> link_;
  const uint32_t session_;
  std::shared_ptr<Flow> flow_;
  std::atomic<uint16_t> next_packet_{0};
  std::atomic<bool> aborted_{false};
};

// Owns the shared Link and opens streams and flows on it. The constructor connects to nothing.
// name_ is built from s_, so s_ has to stay declared before it.
class Hysteria2Outbound final : public datapath::Outbound {
 public:
  Hysteria2Outbound(std::string tag, datapath::Hysteria2Settings s, datapath::DialEnv env,
                    std::shared_ptr<quic::PacketObfuscator> obfuscator)
      : tag_(std::move(tag)),
        s_(std::move(s)),
        env_(std::move(env)),
        obfuscator_(std::move(obfuscator)),
        name_("hysteria2 server " + s_.server.destination().String()) {}

  const std::string& tag() const override { return tag_; }

  // Opens a stream and exchanges request and answer on it. Errors on the way get name_ in front,
  // so a log tells which server failed.
  base::Result<std::unique_ptr<datapath::Stream>> Dial(const base::Context& ctx,
                                                       const datapath::Destination& dest) override {
    auto l = link(ctx);
    if (!l) return base::Fail(l.error());
    auto s = (*l)->conn().OpenBidi(ctx);
    if (!s) return base::Fail(base::Wrap(s.error(), name_ + ": %w"));
    std::string leftover;
    TcpResponse answer;
    base::Error err = datapath::Handshake(ctx, **s, [&]() -> base::Error {
      auto request = EncodeTcpRequest(dest.String(), paddingLength());
      if (!request) return request.error();
      datapath::Stream& stream = **s;
      if (base::Error e = stream.Write(std::string_view(*request)); e) return e;
      std::string got;
      uint8_t buf[4096];
      // An answer may arrive in pieces, so the whole buffer is decoded again after each read until
      // it is complete. The length caps in the decoder make an oversized answer fail rather than
      // let the buffer grow without end.
      for (;;) {
        auto n = (*s)->Read(buf);
        if (!n) return n.error();
        if (*n == 0) return base::Wrap(ErrProtocol, "stream ended before its answer: %w");
        got.append(reinterpret_cast<const char*>(buf), *n);
        auto r = DecodeTcpResponse(got);
        if (!r) return r.error();
        if (r->complete) {
          answer = std::move(*r);
          // The target's first bytes can arrive together with the answer. With 100 bytes read and
          // 70 used by the answer, the last 30 belong to the caller and are replayed through
          // PrefixedStream.
          leftover = got.substr(answer.used);
          return {};
        }
      }
    });
    if (err) return base::Fail(base::Wrap(err, name_ + ": %w"));
    // A refusal is a complete, well-formed answer, so it passes the handshake and is turned into
    // an error only here, with the server's message.
    if (!answer.ok) {
      return base::Fail(base::Wrap(ErrTargetRefused,
                                   name_ + ": " + dest.String() + ": " + answer.message + ": %w"));
    }
    std::unique_ptr<datapath::Stream> stream = std::move(*s);
    if (leftover.empty()) return stream;
    return std::unique_ptr<datapath::Stream>(
        std::make_unique<datapath::PrefixedStream>(std::move(stream), std::move(leftover)));
  }

  // The destination is not used, because each Send names its own. UDP needs both the server's
  // consent in its auth answer and a connection that can carry datagrams.
  base::Result<std::unique_ptr<datapath::PacketConn>> ListenPacket(
      const base::Context& ctx, const datapath::Destination&) override {
    auto l = link(ctx);
    if (!l) return base::Fail(l.error());
    if (!(*l)->answer().udp || (*l)->conn().MaxDatagramPayload() == 0) {
      return base::Fail(base::Wrap(datapath::ErrNoUdp, name_ + " carries no udp: %w"));
    }
    return std::unique_ptr<datapath::PacketConn>(
        std::make_unique<UdpFlow>(*l, next_session_.fetch_add(1)));
  }

 private:
  // The live connection, dialled and authenticated when there is none.
  base::Result<std::shared_ptr<Link>> link(const base::Context& ctx) {
    // Held through the dial, so callers arriving together wait and then share the one connection
    // instead of each opening their own.
    std::lock_guard lock(mu_);
    if (link_ && link_->alive()) return link_;
    // The dead link is let go before dialling, so a failed dial leaves link_ empty and the next
    // call tries again.
    link_.reset();
    auto l = dial(ctx);
    if (!l) return base::Fail(base::Wrap(l.error(), name_ + ": %w"));
    link_ = *l;
    return link_;
  }

  // Connects, starts the HTTP/3 session, sends the auth request and reads its answer, in that
  // order. Each failure after the connection is up closes it before returning; only an
  // authenticated connection becomes a Link.
  base::Result<std::shared_ptr<Link>> dial(const base::Context& ctx) {
    quic::DialOptions o;
    o.alpn = h3::kAlpn;
    // No bandwidth hints reach the client, and the profiles go to lossy networks: a controller
    // that does not read loss as congestion.
    o.congestion = quic::Congestion::kBbr;
    o.datagrams = true;
    o.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTimeout);
    o.keep_alive = std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive);
    o.clock = s_.clock;
    o.obfuscator = obfuscator_;
    auto conn = quic::DialServer(ctx, env_, s_.server, s_.tls, o);
    if (!conn) return base::Fail(conn.error());
    auto session = h3::Session::Client(ctx, *conn);
    if (!session) {
      (*conn)->Close();
      return base::Fail(session.error());
    }
    auto headers = AuthRequestHeaders(s_.password.Reveal(), 0);
    if (!headers) {
      (*conn)->Close();
      return base::Fail(headers.error());
    }
    h3::RequestHead head{kAuthMethod, "https", kAuthAuthority, kAuthPath, std::move(*headers)};
    auto ex = (*session)->Request(ctx, head, true);
    // Overwrites the header values, the password's copy among them, before the result is checked,
    // so it happens whether or not the request succeeded.
    for (auto& [name, value] : head.headers) base::Wipe(value);
    if (!ex) {
      (*conn)->Close();
      return base::Fail(ex.error());
    }
    // The answer is read out before the exchange that holds the response is released, and the
    // exchange is released before its session moves into the Link.
    auto answer = ReadAuthAnswer((*ex)->response().status, (*ex)->response().headers);
    ex->reset();
    if (!answer) {
      (*conn)->Close();
      return base::Fail(answer.error());
    }
    return std::make_shared<Link>(std::move(*conn), std::move(*session), *answer);
  }

  const std::string tag_;
  const datapath::Hysteria2Settings s_;
  const datapath::DialEnv env_;
  const std::shared_ptr<quic::PacketObfuscator> obfuscator_;
  const std::string name_;
  std::mutex mu_;  // guards link_; held while a connection is dialled
  std::shared_ptr<Link> link_;
  std::atomic<uint32_t> next_session_{1};
};

}  // namespace

// Refuses settings that cannot run before any packet is sent; an unreachable server shows up only
// at the first Dial or ListenPacket.
base::Result<std::unique_ptr<datapath::Outbound>> New(std::string tag,
                                                      datapath::Hysteria2Settings s,
                                                      datapath::DialEnv env) {
  if (base::Error e = datapath::CheckServer(s.server, "hysteria2"); e) return base::Fail(e);
  if (!s.tls.enabled) return base::Fail(base::Wrap(ErrSettings, "hysteria2 without tls: %w"));
  if (env.detoured) {
    return base::Fail(base::Wrap(ErrSettings, "hysteria2 through a detour outbound: %w"));
  }
  // Stays null without an obfs type. The password is read here, before s is moved into the
  // outbound below.
  std::shared_ptr<quic::PacketObfuscator> obfuscator;
  if (!s.obfs_type.empty()) {
    if (s.obfs_type != kSalamander) {
      return base::Fail(base::Wrap(ErrSettings, "hysteria2 obfs \"" + s.obfs_type + "\": %w"));
    }
    auto salamander = Salamander::New(s.obfs_password.Reveal());
    if (!salamander) return base::Fail(salamander.error());
    obfuscator = Obfuscator(std::move(*salamander));
  }
  return std::unique_ptr<datapath::Outbound>(std::make_unique<Hysteria2Outbound>(
      std::move(tag), std::move(s), std::move(env), std::move(obfuscator)));
}

datapath::Hysteria2Maker Maker() {
  return [](std::string tag, datapath::Hysteria2Settings s, datapath::DialEnv env) {
    return New(std::move(tag), std::move(s), std::move(env));
  };
}

}  // namespace quilo::hysteria2
