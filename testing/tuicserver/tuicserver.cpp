/*
 * Runs a TUIC server as tasks in one task group. acceptLoop hands each QUIC connection to serve,
 * which starts loops for unidirectional streams, bidirectional streams and datagrams plus an
 * authentication timer, then waits for the connection to end. Connect streams and UDP packets wait
 * in waitAuth until decide settles the connection, through the Authenticate command or the timer.
 * TCP is relayed by two pumps; UDP goes through one Assoc per association id, whose answer task
 * sends replies back. The destructor waits for the tasks, because they use the server's options
 * and counters.
 */
#include "testing/tuicserver/tuicserver.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/event.h"
#include "base/files.h"
#include "base/frames.h"
#include "base/uuid.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/stream.h"
#include "proxyengine/tuic/protocol.h"

namespace quilo::tuicserver {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Copies from one stream to the other until the end, then passes the end on.
void pump(datapath::Stream& from, datapath::Stream& to) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = from.Read(buf);
    // A read error and an end of stream are treated alike: to is closed for writing, while the
    // other direction can go on.
    if (!n || *n == 0) break;
    // Write returns an error, so true means failure; from is then aborted, as its bytes have
    // nowhere to go.
    if (to.Write(std::span<const uint8_t>(buf.data(), *n))) {
      from.Abort();
      return;
    }
  }
  to.CloseWrite();
}

}  // namespace

// One UDP association of a connection: the server's socket for it, and how answers go back.
struct Assoc {
  socket::UdpSocket socket;
  // These are atomic because packet and dissociate set them while answer reads them without the
  // lock. The latest packet's way in decides how answers go out.
  std::atomic<bool> via_stream{false};
  std::atomic<bool> closed{false};
  std::atomic<uint16_t> next_packet{0};
};

// One client connection and what its commands opened.
struct Server::Conn : std::enable_shared_from_this<Conn> {
  enum class Auth { kWaiting, kOk, kFailed };

  Server& server;
  std::shared_ptr<quic::Connection> quic;
  base::Context ctx;
  base::CancelFunc cancel;
  std::mutex mu;  // guards everything below
  std::condition_variable_any changed;
  Auth auth = Auth::kWaiting;
  bool deciding = false;  // one decision only, made before auth tells it
  tuic::Reassembler reassembler;
  std::map<uint16_t, std::shared_ptr<Assoc>> assocs;

  Conn(Server& s, std::shared_ptr<quic::Connection> q) : server(s), quic(std::move(q)) {
    auto c = base::WithCancel(s.ctx_);
    ctx = c.ctx;
    cancel = c.cancel;
  }

  base::Clock& clock() const {
    return server.options_.clock != nullptr ? *server.options_.clock : base::RealClock();
  }

  // Waits until the connection's authentication is decided; true when it succeeded.
  bool waitAuth() {
    std::unique_lock lock(mu);
    // Cancelling ctx also ends the wait; if nothing was decided by then, the result is false.
    changed.wait(lock, ctx.StopToken(), [&] { return auth != Auth::kWaiting; });
    return auth == Auth::kOk;
  }

  // The first decision wins. With a good token after 2 s, the timer's decide(false) at 10 s finds
  // kOk and returns. deciding covers the gap in which the lock is released and auth is still
  // kWaiting.
  void decide(bool ok) {
    {
      std::lock_guard lock(mu);
      if (auth != Auth::kWaiting || deciding) return;
      deciding = true;
    }
    if (!ok) {
      // The connection ends before the streams that wait for the decision drop theirs, so that
      // the client hears the refusal rather than a reset of its stream.
      ++server.refused_;
      quic->Close(kAuthFailedCode, "authentication failed");
    }
    {
      std::lock_guard lock(mu);
      auth = ok ? Auth::kOk : Auth::kFailed;
    }
    changed.notify_all();
    if (ok) ++server.authenticated_;
  }

  void authenticate(const tuic::Authenticate& a) {
    const auto& users = server.options_.users;
    auto user = std::find_if(users.begin(), users.end(), [&](const User& u) {
      auto id = base::ParseUuid(u.uuid);
      return id && *id == a.uuid;
    });
    if (user == users.end()) return decide(false);
    // The expected token comes from this connection's own keying material, so a token made for
    // another connection does not match.
    auto token = tuic::DeriveToken(
        [&](std::string_view label, std::span<const uint8_t> context, size_t size) {
          return quic->ExportKeyingMaterial(label, context, size);
        },
        a.uuid, user->password);
    decide(token && tuic::TokensEqual(*token, a.token));
  }

  base::IpAddress resolve(const socks5::Address& a) const {
    if (!a.IsDomain()) return a.ip.Unmap();
    const auto& hosts = server.options_.hosts;
    auto known = std::find_if(hosts.begin(), hosts.end(),
                              [&](const auto& h) { return h.first == a.domain; });
    // An unknown name gives a default address, which callers catch with valid(); no DNS lookup is
    // made.
    return known == hosts.end() ? base::IpAddress() : known->second;
  }

  // A Connect stream: the target reached, then bytes both ways.
  void serveConnect(std::unique_ptr<quic::Stream> s) {
    if (!waitAuth()) return;
    base::ConnByteStream<quic::Stream> reader(*s);
    auto c = tuic::ReadCommand(reader);
    // Code 1 refuses a command that is unreadable or not Connect; code 2 a target without a known
    // address or one that cannot be reached.
    if (!c || tuic::TypeOf(*c) != tuic::CommandType::kConnect) return s->Reset(1);
    const socks5::Address& target = std::get<tuic::Connect>(*c).target;
    const base::IpAddress ip = resolve(target);
    if (!ip.valid()) return s->Reset(2);
    auto out = datapath::DialTcp(ctx, ip, target.port, {});
    if (!out) return s->Reset(2);
    ++server.streams_;
    std::shared_ptr<datapath::Stream> up(std::move(*out));
    std::shared_ptr<quic::Stream> down(std::move(s));
    base::Event done;
    // This task carries client to target while the current one carries target to client. It holds
    // done by reference, so serveConnect must not return before done is set.
    if (!server.tasks_.Go([up, down, &done] {
          pump(*down, *up);
          done.Set();
        })) {
      return;
    }
    // pump does not look at ctx; aborting both streams is what stops it when the connection is
    // cancelled.
    base::AfterHook hook = base::AfterFunc(ctx, [up, down] {
      up->Abort();
      down->Abort();
    });
    pump(*up, *down);
    // The background context keeps cancellation from ending this wait early, which would destroy
    // done while the other task may still set it.
    done.Wait(base::Context::Background());
    hook.StopAndWait();
  }

  // A unidirectional stream: one command (and a packet's data).
  void serveUni(std::unique_ptr<quic::Stream> s) {
    base::ConnByteStream<quic::Stream> reader(*s);
    auto c = tuic::ReadCommand(reader);
    if (!c) return;
    // Authenticate is handled before waitAuth, which would otherwise wait for the very decision
    // this command brings.
    if (auto* a = std::get_if<tuic::Authenticate>(&*c)) return authenticate(*a);
    if (!waitAuth()) return;
    if (auto* p = std::get_if<tuic::Packet>(&*c)) {
      std::vector<uint8_t> data(p->size);
      // The data is read from s itself, so reader must have taken no byte beyond the command. A
      // stream that ends short of size drops the packet.
      if (s->ReadFull(data)) return;
      return packet(*p, data, true);
    }
    if (auto* d = std::get_if<tuic::Dissociate>(&*c)) return dissociate(d->assoc_id);
    if (std::holds_alternative<tuic::Heartbeat>(*c)) ++server.heartbeats_;
  }

  void serveDatagram(std::span<const uint8_t> d) {
    auto c = tuic::Decode(d);
    if (!c) return;
    // A heartbeat datagram counts even before authentication, unlike one on a unidirectional
    // stream.
    if (std::holds_alternative<tuic::Heartbeat>(c->command)) {
      ++server.heartbeats_;
      return;
    }
    auto* p = std::get_if<tuic::Packet>(&c->command);
    // Waiting here holds up the connection's datagram loop, so later datagrams are not handled
    // until the decision.
    if (p == nullptr || !waitAuth()) return;
    packet(*p, d.subspan(c->size), false);
  }

  void packet(const tuic::Packet& h, std::span<const uint8_t> data, bool via_stream) {
    std::shared_ptr<Assoc> assoc;
    std::optional<tuic::Datagram> whole;
    {
      std::lock_guard lock(mu);
      auto got = reassembler.Add(h, data, clock().Monotonic());
      // No value means fragments are still outstanding. A packet in three fragments passes here
      // once, when it is complete, and adds one to reassembled_.
      if (!got || !*got) return;
      whole = std::move(**got);
      if (h.fragment_total > 1) ++server.reassembled_;
      auto& slot = assocs[h.assoc_id];
      if (!slot) {
        auto s = socket::UdpSocket::OpenDualStack();
        if (!s) return;
        slot = std::make_shared<Assoc>();
        slot->socket = std::move(*s);
        auto a = slot;
        // The task holds the connection and the association, so the socket stays open until answer
        // returns even when dissociate has erased the map entry.
        if (!server.tasks_.Go(
                [self = shared_from_this(), a, id = h.assoc_id] { self->answer(id, *a); })) {
          return;
        }
      }
      // Holding its own pointer lets the send below run without the lock.
      assoc = slot;
    }
    if (via_stream) ++server.udp_on_streams_;
    assoc->via_stream = via_stream;
    const base::IpAddress ip = resolve(whole->address);
    if (!ip.valid()) return;
    if (!assoc->socket.SendTo({ip, whole->address.port}, whole->payload)) ++server.udp_served_;
  }

  // Sends the answers of an association's socket back to the client.
  void answer(uint16_t id, Assoc& a) {
    // 65536 bytes hold the largest UDP payload, so no answer is cut and its size fits the 16-bit
    // field.
    std::vector<uint8_t> buf(65536);
    while (!ctx.Done() && !a.closed) {
      // The 50 ms limit bounds how long a closed flag or a cancelled context goes unnoticed, as
      // neither wakes the socket.
      if (!a.socket.WaitReadable(std::chrono::milliseconds(50))) continue;
      auto got = a.socket.RecvFrom(buf);
      if (!got || !*got) continue;
      const socks5::Address from{(*got)->second.ip.Unmap(), "", (*got)->second.port};
      const auto payload = std::span<const uint8_t>(buf.data(), (*got)->first);
      const uint16_t packet_id = a.next_packet++;
      if (a.via_stream) {
        auto s = quic->OpenUni(ctx);
        if (!s) return;
        tuic::Packet h{id, packet_id, 1, 0, static_cast<uint16_t>(payload.size()), from};
        auto head = tuic::Encode(h);
        if (!head || (*s)->Write(bytesOf(*head)) || (*s)->Write(payload)) return;
        (*s)->CloseWrite();
      } else {
        auto frags = tuic::FragmentPacket(id, packet_id, from, payload, quic->MaxDatagramPayload());
        if (!frags) continue;
        for (const std::string& f : *frags) (void)quic->SendDatagram(bytesOf(f));
      }
      ++server.udp_answered_;
    }
  }

  void dissociate(uint16_t id) {
    std::lock_guard lock(mu);
    // Waiting fragments go too, so they cannot join a later association under the same id. An id
    // without an association is not counted.
    reassembler.Drop(id);
    if (auto it = assocs.find(id); it != assocs.end()) {
      it->second->closed = true;
      assocs.erase(it);
      ++server.dissociated_;
    }
  }

  void closeAll() {
    std::lock_guard lock(mu);
    for (auto& [id, a] : assocs) a->closed = true;
  }
};

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto cert = base::ReadFileCapped(options.cert_file, 1 << 20);
  auto key = base::ReadFileCapped(options.key_file, 1 << 20);
  if (!cert || !key) return base::Fail(base::Wrap(ErrServer, "%w: certificate or key unreadable"));
  quic::ServerOptions q;
  q.address = options.address;
  q.port = options.port;
  q.cert_pem = *cert;
  q.key_pem = *key;
  q.alpn = options.alpn;
  q.idle_timeout = options.idle_timeout;
  q.datagrams = true;
  q.clock = options.clock;
  auto listener = quic::Listener::Listen(q);
  if (!listener) return base::Fail(base::Wrap(listener.error(), "tuic test server: %w"));
  // q is filled from options before the move below. Listener and context are set before the first
  // task starts and before the failure return, since destroying s uses both.
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  s->listener_ = std::move(*listener);
  auto c = base::WithCancel(base::Context::Background());
  s->ctx_ = c.ctx;
  s->cancel_ = c.cancel;
  Server* self = s.get();
  if (!s->tasks_.Go([self] { self->acceptLoop(); })) {
    return base::Fail(base::Wrap(ErrServer, "%w: no thread"));
  }
  return s;
}

// Cancelling and closing the listener release blocked tasks; Close comes before the wait so that
// no new task joins while it runs.
Server::~Server() {
  cancel_();
  listener_->Close();
  tasks_.Close();
  (void)tasks_.Wait();
}

uint16_t Server::port() const { return listener_->port(); }

void Server::acceptLoop() {
  for (;;) {
    auto conn = listener_->Accept(ctx_);
    if (!conn) return;
    ++connections_;
    // A connection that finds no thread is dropped, which closes it.
    if (!tasks_.Go([this, c = std::move(*conn)] { serve(c); })) return;
  }
}

void Server::serve(std::shared_ptr<quic::Connection> q) {
  auto conn = std::make_shared<Conn>(*this, std::move(q));
  // Each stream gets its own task, as one may wait for authentication while the stream that brings
  // it is still to be accepted.
  tasks_.Go([conn] {
    while (auto s = conn->quic->AcceptUni(conn->ctx)) {
      conn->server.tasks_.Go(
          [conn, st = std::move(*s)]() mutable { conn->serveUni(std::move(st)); });
    }
  });
  tasks_.Go([conn] {
    while (auto s = conn->quic->AcceptBidi(conn->ctx)) {
      conn->server.tasks_.Go(
          [conn, st = std::move(*s)]() mutable { conn->serveConnect(std::move(st)); });
    }
  });
  tasks_.Go([conn] {
    while (auto d = conn->quic->ReceiveDatagram(conn->ctx)) conn->serveDatagram(*d);
  });
  // A connection that does not authenticate in time is refused.
  tasks_.Go([conn] {
    // Sleep gives an error when ctx is cancelled first, and then nothing is decided; after an
    // earlier decision this call changes nothing.
    if (!conn->clock().Sleep(conn->ctx, conn->server.options_.auth_timeout)) conn->decide(false);
  });
  (void)conn->quic->Wait(ctx_);
  // This wakes streams still waiting for authentication and ends the loops above, which hold conn
  // until they return.
  conn->cancel();
  conn->closeAll();
  conn->quic->Close();
}

}  // namespace quilo::tuicserver
