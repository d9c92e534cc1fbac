/*
 * Runs a small Mieru server inside a test process. An accept task hands each TCP connection to a
 * ServerUnderlay, whose reader opens segments and feeds their payloads into per-session buffers. A
 * task per session parses a SOCKS5 request from its buffer and relays TCP or UDP, while a second
 * task carries the answers back. These tasks share one TaskGroup in State, which also holds the
 * counters that the Server accessors copy out under its mutex. Stop marks the state as stopping,
 * breaks what the tasks block on, then waits for them.
 */
#include "testing/mieruserver/mieruserver.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/event.h"
#include "base/once.h"
#include "base/task_group.h"
#include "platform/socket/poller.h"
#include "proxyengine/mierumux/codec.h"
#include "proxyengine/mierumux/session.h"
#include "proxyengine/second/dialer.h"
#include "proxyengine/socks5/protocol.h"

namespace quilo::mieruserver {

using mierumux::Metadata;
using mierumux::Segment;
using mierumux::SegmentType;

namespace {

// A CONNECT session allocates one such buffer per direction, so 2 x 16 KiB = 32 KiB while it runs.
constexpr size_t kCopyBuffer = 16 * 1024;

// Declared ahead because State keeps pointers to underlays, while the class body itself needs
// State.
class ServerUnderlay;

// One session as the server serves it.
struct ServerSession {
  uint32_t id = 0;
  // Filled by the underlay's reader in open and dispatch and drained by the session's own task, so
  // parsing and relaying stay off the reader.
  mierumux::SessionBuffer in;
  std::mutex mu;  // guards target and udp
  // Both pointers lead to objects on the stack of the session's task, which clears them under mu
  // before those objects go away.
  lifetime::Connection* target = nullptr;
  socket::Poller* udp = nullptr;
  // Never cleared once set. The relays test it to avoid sending a close for a session that was
  // already aborted.
  std::atomic<bool> gone{false};

  // Breaks the session's blocked reads: its buffer, its target, its UDP loop.
  void Abort(const base::Error& why) {
    // Set before the pointers are looked at. A relay publishes its pointer under mu and tests gone
    // afterwards, so either this call sees the pointer or the relay sees the flag; the other order
    // could leave a relay blocked after an abort.
    gone = true;
    in.Fail(why);
    std::lock_guard lock(mu);
    if (target) target->Abort();
    if (udp) udp->Stop();
  }
};

}  // namespace

// Shared by the Server and its tasks. Start fills options, users, clock and port before the first
// task runs and they are only read afterwards, so tasks use them without mu.
struct Server::State : std::enable_shared_from_this<Server::State> {
  Options options;
  std::vector<std::pair<std::string, base::Secret>> users;  // name, hashed password
  base::Clock* clock = nullptr;
  socket::Listener listener;
  uint16_t port = 0;
  base::WithCancelResult life = base::WithCancel(base::Context());
  base::TaskGroup tasks;

  mutable std::mutex mu;  // guards the members below
  mutable std::condition_variable_any changed;
  // Only appended to, so an index handed out by acceptLoop stays valid, although a reference to an
  // element may not survive the next accept.
  std::vector<UnderlayCount> counts;
  std::vector<std::shared_ptr<ServerUnderlay>> live;
  // Entries are never removed, so a replay is caught however late it comes.
  std::set<std::array<uint8_t, mierumux::kNonceSize>> nonces;
  size_t datagrams = 0;
  bool stopping = false;
  base::Once<base::Error> stop{base::Error{}};

  void acceptLoop();
  void serveUnderlay(std::shared_ptr<lifetime::Connection> conn, size_t index);
  base::Result<std::pair<size_t, base::Secret>> findUser(const mierumux::FirstSegmentHead& head,
                                                         Metadata& first);
  // Runs change with mu held, so change must not take mu itself. Waiters are notified after the
  // unlock and can then take the mutex to test their predicate.
  void update(size_t index, const std::function<void(UnderlayCount&)>& change) {
    {
      std::lock_guard lock(mu);
      change(counts[index]);
    }
    changed.notify_all();
  }
  base::Result<socket::Conn> connect(const base::Context& ctx, const socks5::Address& target);
  // The target's address: its IP, or its name's entry in hosts.
  base::Result<base::IpAddress> address(const socks5::Address& target) const;
};

namespace {

// Serves one TCP connection. Run reads on the connection's task while session tasks send through
// writer_ and keep this object alive with shared_from_this. The server_ reference is bare: it
// relies on those tasks belonging to State::tasks, which Stop waits for.
class ServerUnderlay : public std::enable_shared_from_this<ServerUnderlay> {
 public:
  ServerUnderlay(Server::State& server, std::shared_ptr<lifetime::Connection> conn, size_t index)
      : server_(server), conn_(std::move(conn)), index_(index) {}

  base::Error Run();
  // Ends every session and breaks the reader (Stop).
  void Shut() {
    // Reached from Stop and from serveUnderlay, possibly at the same time. The abort breaks a read
    // in Run; the sessions must be failed as well, because their tasks block on buffers, targets
    // or pollers rather than on this connection.
    conn_->Abort();
    failAll(lifetime::ErrConnectionClosed);
  }

 private:
  base::Error dispatch(Segment& segment);
  void open(const Segment& segment);
  void serveSession(std::shared_ptr<ServerSession> session);
  void connectSession(ServerSession& session, const socks5::Request& request);
  void associateSession(ServerSession& session);
  void pumpTarget(ServerSession& session, lifetime::Connection& target);
  void pumpUdp(ServerSession& session, socket::UdpSocket& udp, socket::Poller& poller);
  base::Error send(SegmentType type, uint8_t status, uint32_t id,
                   std::span<const uint8_t> payload = {}) {
    // Needs writer_, which Run creates before its first dispatch. Sessions are only made by
    // dispatch, so their tasks find it in place.
    return writer_->Send({.type = type, .status = status, .session = id}, payload);
  }
  base::Error sendData(uint32_t id, std::string_view bytes) {
    return send(SegmentType::kServerData, 0, id,
                std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  void forget(uint32_t id) {
    std::lock_guard lock(mu_);
    sessions_.erase(id);
  }
  void failAll(const base::Error& why) {
    // Copies the pointers so that no session is aborted under mu_: Abort takes the session's own
    // lock and wakes tasks that need mu_ in forget.
    std::vector<std::shared_ptr<ServerSession>> sessions;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, s] : sessions_) sessions.push_back(s);
    }
    for (auto& s : sessions) s->Abort(why);
  }

  Server::State& server_;
  std::shared_ptr<lifetime::Connection> conn_;
  const size_t index_;
  std::unique_ptr<mierumux::UnderlayWriter> writer_;
  std::mutex mu_;  // guards sessions_
  std::map<uint32_t, std::shared_ptr<ServerSession>> sessions_;
};

}  // namespace

base::Result<std::pair<size_t, base::Secret>> Server::State::findUser(
    const mierumux::FirstSegmentHead& head, Metadata& first) {
  // Tries the users at the current slot first, then one salt period behind, then one ahead, so a
  // client whose clock is slightly off still matches. With two users that is at most 3 x 2 = 6
  // keys, the fourth being the second user's for the slot behind.
  const int64_t slot = mierumux::TimeSlot(clock->Now());
  for (int64_t offset : {int64_t{0}, -mierumux::kSaltSeconds, mierumux::kSaltSeconds}) {
    for (size_t i = 0; i < users.size(); ++i) {
      base::Secret key = mierumux::DeriveKey(users[i].second, slot + offset);
      auto metadata = mierumux::OpenFirstSegment(key, head);
      if (metadata) {
        first = *metadata;
        return std::pair{i, std::move(key)};
      }
      // ErrSegmentOpen only means that this key does not fit, so the search goes on; a different
      // error ends it.
      if (!Is(metadata.error(), mierumux::ErrSegmentOpen)) return base::Fail(metadata.error());
    }
  }
  return base::Fail(mierumux::ErrSegmentOpen);
}

base::Error ServerUnderlay::Run() {
  auto head = mierumux::ReadFirstSegmentHead(*conn_);
  if (!head) return head.error();
  // Neither an error nor a head: the underlay ends cleanly and its counter keeps an empty user.
  if (!*head) return {};
  Metadata first;
  auto found = server_.findUser(**head, first);
  if (!found) return found.error();
  {
    std::lock_guard lock(server_.mu);
    // Recorded only after a user's key opened the head, so a head that no key fits leaves no
    // entry. The insert yields false for a nonce already present.
    if (!server_.nonces.insert((*head)->nonce).second) return ErrReplayed;
  }
  const std::string user = server_.users[found->first].first;
  server_.update(index_, [&](UnderlayCount& c) { c.user = user; });
  auto sealer = mierumux::SegmentSealer::New(found->second);
  if (!sealer) return sealer.error();
  writer_ = std::make_unique<mierumux::UnderlayWriter>(conn_, std::move(*sealer));
  // The head is already consumed from the connection, so the opener is given its nonce and opened
  // metadata to carry on from there.
  mierumux::SegmentOpener opener(found->second, mierumux::Side::kServer, (*head)->nonce, first);
  for (;;) {
    auto segment = opener.Read(*conn_);
    if (!segment) return segment.error();
    if (!*segment) return {};
    if (base::Error err = dispatch(**segment)) return err;
  }
}

base::Error ServerUnderlay::dispatch(Segment& segment) {
  const uint32_t id = segment.metadata.session;
  if (segment.metadata.type == SegmentType::kOpenRequest) {
    {
      std::lock_guard lock(mu_);
      // Ends the whole underlay, not just the session. Only ids still in the map count as
      // duplicates; after forget an id can be opened again.
      if (sessions_.contains(id)) return ErrDuplicateSession;
    }
    open(segment);
    return {};
  }
  std::shared_ptr<ServerSession> session;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) session = it->second;
  }
  // A session can finish here while the client's data or close is still on its way, so a segment
  // for an id not in the map is dropped without an error.
  if (!session) return {};
  switch (segment.metadata.type) {
    case SegmentType::kClientData:
      session->in.Push(std::move(segment.payload));
      return {};
    case SegmentType::kClientClose:
      if (segment.metadata.status == mierumux::kCloseEnd) {
        // A clean close ends only the client's direction: connectSession reads zero and
        // half-closes the target, while answers keep flowing. Another status aborts both
        // directions.
        session->in.End();
      } else {
        session->Abort(mierumux::ErrSessionReset);
      }
      return {};
    default:
      return mierumux::ErrSegmentType;
  }
}

void ServerUnderlay::open(const Segment& segment) {
  auto session = std::make_shared<ServerSession>();
  session->id = segment.metadata.session;
  {
    std::lock_guard lock(mu_);
    sessions_[session->id] = session;
  }
  // Counted before the SOCKS5 request is read, so a session whose request is refused later counts
  // too.
  server_.update(index_, [](UnderlayCount& c) { ++c.sessions; });
  if (send(SegmentType::kOpenResponse, 0, session->id)) return;
  // The open segment may itself carry request bytes. They are pushed before the reader goes back
  // to dispatch, so later data lands behind them.
  session->in.Push(segment.payload);
  auto self = shared_from_this();
  if (!server_.tasks.Go([self, session] { self->serveSession(session); })) {
    // Without a task nothing would ever serve or remove the session, so it is taken out of the map
    // here.
    forget(session->id);
  }
}

void ServerUnderlay::serveSession(std::shared_ptr<ServerSession> session) {
  mierumux::SessionByteReader reader(session->in);
  auto request = socks5::ReadRequest(reader);
  // An unreadable request gets a reset without a SOCKS5 reply, whereas an unsupported command gets
  // a reply and then a clean close.
  if (!request) {
    send(SegmentType::kServerClose, mierumux::kCloseReset, session->id);
  } else if (request->command == socks5::Command::kConnect) {
    connectSession(*session, *request);
  } else if (request->command == socks5::Command::kUdpAssociate) {
    associateSession(*session);
  } else {
    const std::string reply = socks5::EncodeReply(socks5::ReplyCode::kCommandNotSupported);
    sendData(session->id, reply);
    send(SegmentType::kServerClose, mierumux::kCloseEnd, session->id);
  }
  forget(session->id);
}

base::Result<socket::Conn> Server::State::connect(const base::Context& ctx,
                                                  const socks5::Address& target) {
  if (options.connect) return options.connect(ctx, target);
  auto ip = address(target);
  if (!ip) return base::Fail(ip.error());
  return socket::DialTcp(ctx, *ip, target.port);
}

base::Result<base::IpAddress> Server::State::address(const socks5::Address& target) const {
  // Turns an IPv4-mapped IPv6 address into plain IPv4.
  if (!target.IsDomain()) return target.ip.Unmap();
  auto it = options.hosts.find(target.domain);
  if (it == options.hosts.end()) return base::Fail(ErrUnknownHost);
  return it->second;
}

void ServerUnderlay::connectSession(ServerSession& session, const socks5::Request& request) {
  // Uses the context that Stop cancels, so that a dial in progress can be cut short.
  auto conn = server_.connect(server_.life.ctx, request.target);
  if (!conn) {
    sendData(session.id, socks5::EncodeReply(socks5::ReplyCode::kConnectionRefused));
    send(SegmentType::kServerClose, mierumux::kCloseEnd, session.id);
    return;
  }
  second::TcpConnection target(std::move(*conn));
  {
    std::lock_guard lock(session.mu);
    session.target = &target;
  }
  // Catches an abort that came during the dial, when session.target was still null and Abort had
  // nothing to break.
  if (session.gone) target.Abort();
  const base::IpAddress bound =
      request.target.IsDomain() ? base::IpAddress::V4({0, 0, 0, 0}) : request.target.ip;
  // Sent before the pump starts; otherwise target bytes could reach the client ahead of the SOCKS5
  // reply.
  sendData(session.id,
           socks5::EncodeReply(socks5::ReplyCode::kSucceeded, bound, request.target.port));
  base::Event pumped;
  auto self = shared_from_this();
  // The task borrows session, target and pumped from this frame, so this method must not return
  // before pumped is set.
  const bool started = server_.tasks.Go([&, self] {
    pumpTarget(session, target);
    pumped.Set();
  });
  // Client to target: the session's bytes until its end, passed on as a half-close.
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto n = session.in.Read(buf);
    if (!n) {
      target.Abort();
      break;
    }
    if (*n == 0) {
      target.CloseWrite();
      break;
    }
    if (target.Write(std::span(buf.data(), *n))) {
      // Aborting before the send sets gone, so the pump, whose read then fails, sees it and does
      // not add a reset of its own.
      session.Abort(lifetime::ErrConnectionClosed);
      send(SegmentType::kServerClose, mierumux::kCloseReset, session.id);
      target.Abort();
      break;
    }
  }
  // Waits on a fresh context rather than life.ctx: leaving early on Stop would destroy target
  // while the pump still uses it. If the task never started, nothing would set the event.
  if (started) pumped.Wait(base::Context());
  {
    std::lock_guard lock(session.mu);
    session.target = nullptr;
  }
  target.Close();
}

void ServerUnderlay::pumpTarget(ServerSession& session, lifetime::Connection& target) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto n = target.Read(buf);
    if (!n) {
      // With gone set, the read failed because of an abort made on this side or by the client, so
      // no reset is sent.
      if (!session.gone) send(SegmentType::kServerClose, mierumux::kCloseReset, session.id);
      session.Abort(lifetime::ErrConnectionClosed);
      return;
    }
    if (*n == 0) {
      // The target finished sending. The session is not aborted, so the client may go on writing
      // to the target.
      send(SegmentType::kServerClose, mierumux::kCloseEnd, session.id);
      return;
    }
    if (send(SegmentType::kServerData, 0, session.id, std::span(buf.data(), *n))) {
      session.Abort(lifetime::ErrConnectionClosed);
      return;
    }
  }
}

void ServerUnderlay::associateSession(ServerSession& session) {
  auto udp = socket::UdpSocket::Bind(base::IpAddress::V4({0, 0, 0, 0}), 0);
  auto poller = socket::Poller::Create();
  // Add is tried only when both the socket and the poller exist, and its error counts as failure
  // too.
  if (!udp || !poller || poller->Add(udp->handle(), 1)) {
    sendData(session.id, socks5::EncodeReply(socks5::ReplyCode::kGeneralFailure));
    send(SegmentType::kServerClose, mierumux::kCloseEnd, session.id);
    return;
  }
  {
    std::lock_guard lock(session.mu);
    session.udp = &*poller;
  }
  // As in connectSession, catches an abort that came before the poller was published.
  if (session.gone) poller->Stop();
  sendData(session.id, socks5::EncodeReply(socks5::ReplyCode::kSucceeded,
                                           base::IpAddress::V4({0, 0, 0, 0}), udp->LocalPort()));
  base::Event pumped;
  auto self = shared_from_this();
  const bool started = server_.tasks.Go([&, self] {
    pumpUdp(session, *udp, *poller);
    pumped.Set();
  });
  // Client to targets: one framed datagram at a time, sent on by its SOCKS5 header.
  std::vector<uint8_t> packet(mierumux::kMaxPacket);
  for (;;) {
    uint8_t len[2];
    if (session.in.ReadFull(len)) break;
    // The length is two bytes, high byte first: 0x01 0x2C gives 256 + 44 = 300.
    const size_t size = (size_t{len[0]} << 8) | len[1];
    if (size == 0 || session.in.ReadFull(std::span(packet.data(), size))) break;
    auto datagram = socks5::ParseUdpRequest(std::span(packet.data(), size));
    // A datagram that does not parse or names an unknown host is dropped and the association goes
    // on; a zero length or a failed read ends it.
    if (!datagram) continue;
    auto ip = server_.address(datagram->target);
    if (!ip) continue;
    // SendTo returns an error that is empty on success, so only datagrams handed to the socket are
    // counted.
    if (!udp->SendTo({*ip, datagram->target.port}, datagram->payload)) {
      {
        std::lock_guard lock(server_.mu);
        ++server_.datagrams;
      }
      server_.changed.notify_all();
    }
  }
  // Wakes the pump from its wait without a timeout; without this the wait for pumped would not
  // end.
  poller->Stop();
  if (started) pumped.Wait(base::Context());
  {
    std::lock_guard lock(session.mu);
    session.udp = nullptr;
  }
  if (!session.gone) send(SegmentType::kServerClose, mierumux::kCloseEnd, session.id);
}

void ServerUnderlay::pumpUdp(ServerSession& session, socket::UdpSocket& udp,
                             socket::Poller& poller) {
  std::vector<uint8_t> buf(mierumux::kMaxPacket);
  socket::Poller::Ready ready[1];
  while (!session.gone) {
    auto n = poller.Wait(ready, std::chrono::milliseconds(-1));
    if (!n) return;
    // One wakeup can stand for several datagrams, so the socket is read until it has nothing more
    // to give.
    for (;;) {
      auto got = udp.RecvFrom(buf);
      if (!got || !*got) break;
      // The 22 bytes are 2 reserved, 1 fragment, 1 address type, 16 for an IPv6 address and 2 for
      // the port; an IPv4 sender takes 10. A datagram too long for the rest is cut, not dropped.
      const auto& [size, from] = **got;
      // The reply's header (at most 22 bytes) and the datagram must fit one packet.
      const std::string reply = socks5::EncodeUdpResponse(
          from.ip, from.port, std::span(buf.data(), std::min(size, mierumux::kMaxPacket - 22)));
      const std::string framed = mierumux::FramePacket(
          std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
      if (sendData(session.id, framed)) return;
    }
  }
}

void Server::State::serveUnderlay(std::shared_ptr<lifetime::Connection> conn, size_t index) {
  auto underlay = std::make_shared<ServerUnderlay>(*this, conn, index);
  {
    std::lock_guard lock(mu);
    // Stop sets stopping and copies live under this same mutex, so an underlay is either in that
    // copy and gets shut, or is turned away here.
    if (stopping) return;
    live.push_back(underlay);
  }
  base::Error err = underlay->Run();
  // Run may return while sessions are still relaying; this releases their tasks, which would
  // otherwise wait for data that nobody delivers.
  underlay->Shut();
  {
    std::lock_guard lock(mu);
    std::erase(live, underlay);
  }
  update(index, [&](UnderlayCount& c) {
    c.open = false;
    // A closed or aborted connection is the normal way to end, so those two errors are left out of
    // the counter.
    if (!Is(err, lifetime::ErrConnectionClosed) && !Is(err, socket::ErrAborted)) c.error = err;
  });
  conn->Close();
}

void Server::State::acceptLoop() {
  for (;;) {
    auto accepted = listener.Accept();
    if (!accepted) return;
    auto conn = std::make_shared<second::TcpConnection>(std::move(accepted->conn));
    size_t index;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      // Reserved before the task starts, which keeps the counters in accepted order whichever task
      // runs first.
      index = counts.size();
      counts.push_back({});
    }
    changed.notify_all();
    auto self = shared_from_this();
    if (!tasks.Go([self, conn, index] { self->serveUnderlay(conn, index); })) return;
  }
}

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto listener = socket::Listener::Listen(options.address, options.port);
  if (!listener) return base::Fail(base::Wrap(listener.error(), "mieru test server: %w"));
  std::unique_ptr<Server> server(new Server());
  auto state = std::make_shared<State>();
  state->clock = options.clock ? options.clock : &base::RealClock();
  // Passwords are hashed here, before options is moved into the state below.
  for (const User& user : options.users) {
    state->users.emplace_back(user.name, mierumux::HashedPassword(user.name, user.password));
  }
  state->options = std::move(options);
  state->port = listener->port();
  state->listener = std::move(*listener);
  server->state_ = state;
  if (!state->tasks.Go([state] { state->acceptLoop(); })) return base::Fail(ErrServer);
  return server;
}

Server::~Server() { Stop(); }

uint16_t Server::port() const { return state_->port; }

socket::Address Server::endpoint() const { return {state_->options.address, state_->port}; }

std::vector<UnderlayCount> Server::Underlays() const {
  std::lock_guard lock(state_->mu);
  return state_->counts;
}

std::vector<size_t> Server::SessionsPerUnderlay() const {
  std::vector<size_t> out;
  for (const UnderlayCount& c : Underlays()) out.push_back(c.sessions);
  return out;
}

size_t Server::Sessions() const {
  size_t n = 0;
  for (size_t s : SessionsPerUnderlay()) n += s;
  return n;
}

size_t Server::UdpDatagrams() const {
  std::lock_guard lock(state_->mu);
  return state_->datagrams;
}

base::Error Server::WaitUntil(
    const base::Context& ctx,
    const std::function<bool(const std::vector<UnderlayCount>&)>& pred) const {
  std::unique_lock lock(state_->mu);
  // The predicate runs with mu held, so it must not call Underlays, Sessions or UdpDatagrams,
  // which lock the same mutex. The wait yields false only when ctx ended with the predicate still
  // unmet.
  if (!state_->changed.wait(lock, ctx.StopToken(), [&] { return pred(state_->counts); })) {
    return ctx.Err();
  }
  return {};
}

void Server::Stop() {
  if (!state_) return;
  State& s = *state_;
  s.stop.Do([&] {
    std::vector<std::shared_ptr<ServerUnderlay>> live;
    {
      std::lock_guard lock(s.mu);
      s.stopping = true;
      // Copied so that the underlays are shut without mu, which their tasks need in order to
      // unregister and update counters.
      live = s.live;
    }
    s.life.cancel();
    s.listener.Shutdown();
    for (auto& u : live) u->Shut();
    // Closing and waiting come last: the cancel, the shutdown and the aborts above are what let
    // the blocked tasks return.
    s.tasks.Close();
    return s.tasks.Wait();
  });
}

}  // namespace quilo::mieruserver
