#include "proxyengine/mierumux/mux.h"

#include <condition_variable>
#include <map>

#include "base/event.h"
#include "base/once.h"
#include "base/task_group.h"
#include "proxyengine/mierumux/codec.h"
#include "proxyengine/mierumux/session.h"

namespace quilo::mierumux {

size_t SessionsPerUnderlay(Multiplexing level) {
  switch (level) {
    case Multiplexing::kOff:
      return 1;
    case Multiplexing::kLow:
      return 4;
    case Multiplexing::kMiddle:
      return 16;
    case Multiplexing::kHigh:
      return 64;
  }
  return 1;
}

namespace {

constexpr size_t kMaxUserName = 255;

class Core;
class Underlay;

// One session on an underlay, as the client's stream or association uses it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Underlay> underlay, uint32_t id, std::weak_ptr<Core> owner)
      : underlay_(std::move(underlay)), id_(id), owner_(std::move(owner)) {}

  SessionBuffer in;

  // Bytes that the open request carries ahead of the first data (a no-wait request).
  void SetPendingOpen(std::string bytes) { pending_open_ = std::move(bytes); }
  // Sends the open request unless it has been sent.
  base::Error EnsureOpen();
  // Waits for the server's open response; its refusal, the session's failure or ctx's error.
  base::Error WaitOpened(const base::Context& ctx);
  // Sends data (after the open request, which it sends first when it has not gone yet).
  base::Error SendData(std::span<const uint8_t> data);
  // Ends the sending side.
  base::Error SendEnd();
  // Makes reads and sends fail with why (ErrAborted when empty). Any thread.
  void Abort(const base::Error& why);
  // Abort, reset at the server unless both sides ended, release the session's place.
  base::Error Close();
  socket::Address Remote() const;

  // From the underlay's reader (and its end).
  void OnOpened(bool ok);
  void OnRemoteEnd();
  // The server side of the session is gone: reads and sends fail with why; the place is given
  // back.
  void Fail(const base::Error& why);

 private:
  base::Error sendLocked(std::span<const uint8_t> data);
  void maybeRelease();

  const std::shared_ptr<Underlay> underlay_;
  const uint32_t id_;
  const std::weak_ptr<Core> owner_;
  std::string pending_open_;

  std::mutex send_mu_;     // orders the stream's sends so that the open request goes first
  mutable std::mutex mu_;  // guards the flags below; taken after send_mu_, never across a call out
  std::condition_variable_any cv_;
  bool open_sent_ = false;
  bool opened_ = false;
  bool local_end_ = false;
  bool remote_end_ = false;
  bool closed_ = false;
  bool released_ = false;
  bool server_gone_ = false;  // refused, reset or its underlay ended: nothing to tell the server
  base::Error failure_;
};

// One TCP connection to the server with the sessions it carries.
class Underlay : public std::enable_shared_from_this<Underlay> {
 public:
  explicit Underlay(std::weak_ptr<Core> owner) : owner_(std::move(owner)) {}

  // Under the client's mu: places taken (sessions and opens waiting for it), and whether new
  // sessions may come.
  size_t load = 0;
  bool usable = true;
  // Set once the dial has ended (well or not); dial_error before it is set.
  base::Event ready;
  base::Error dial_error;

  // Takes on the dialled connection; false when the underlay ended meanwhile (the caller closes
  // conn).
  bool Attach(std::shared_ptr<lifetime::Connection> conn, socket::Address remote,
              SegmentSealer sealer, SegmentOpener opener);
  base::Result<std::shared_ptr<Session>> NewSession();
  base::Error Send(const Metadata& metadata, std::span<const uint8_t> payload);
  void Forget(uint32_t id);
  socket::Address Remote() const {
    std::lock_guard lock(mu_);
    return remote_;
  }
  // The reader task: segments until the connection ends or fails.
  void ReadLoop();
  // Ends the underlay once: its sessions fail with why (ErrUnderlayClosed when empty), the
  // connection is closed and its result recorded with the client.
  void End(const base::Error& why);

 private:
  base::Error dispatch(Segment& segment);

  const std::weak_ptr<Core> owner_;
  mutable std::mutex mu_;  // guards the members below; never held across a call out
  std::shared_ptr<lifetime::Connection> conn_;
  socket::Address remote_;
  std::unique_ptr<UnderlayWriter> writer_;
  std::unique_ptr<SegmentOpener> opener_;
  std::map<uint32_t, std::shared_ptr<Session>> sessions_;
  uint32_t next_id_ = 1;
  bool ended_ = false;
  base::Error end_error_;
  base::Once<base::Error> end_once_{ErrCleanupIncomplete};
};

// The client's shared state: what its sessions, underlays and tasks refer to.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Profile profile, Options options)
      : profile_(std::move(profile)),
        dial_(std::move(options.dial)),
        clock_(options.clock ? *options.clock : base::RealClock()),
        hashed_(HashedPassword(profile_.user, profile_.password)),
        cap_(SessionsPerUnderlay(profile_.multiplexing)),
        life_(base::WithCancel(base::Context())) {}

  const Profile& profile() const { return profile_; }

  // An underlay with a place taken for a new session: one with room, or a new one dialled.
  base::Result<std::shared_ptr<Underlay>> Acquire(const base::Context& ctx);
  // Gives a place back; an underlay left without sessions is closed unless it is the one kept.
  void Release(const std::shared_ptr<Underlay>& underlay);
  // The underlay has ended: no session goes to it any more.
  void Forget(const Underlay* underlay);
  // Folds a close result into the close errors (closed-connection errors count as success).
  void Record(const base::Error& err);
  size_t Underlays() const;
  base::Error Close();

 private:
  base::Error dialInto(const base::Context& ctx, const std::shared_ptr<Underlay>& underlay);
  base::Result<std::shared_ptr<lifetime::Connection>> dialAny(const base::Context& ctx,
                                                              socket::Address& remote);
  bool otherIdleLocked(const Underlay* underlay) const;

  const Profile profile_;
  const Dialer dial_;
  base::Clock& clock_;
  const base::Secret hashed_;
  const size_t cap_;
  base::WithCancelResult life_;  // ends at Close: cancels dials in flight

  mutable std::mutex mu_;  // guards the members below and each underlay's load and usable;
                           // taken before an underlay's or session's mu, never across I/O
  std::condition_variable dials_done_;
  bool closed_ = false;
  size_t dials_ = 0;
  std::vector<std::shared_ptr<Underlay>> underlays_;
  std::vector<base::Error> errors_;
  base::TaskGroup tasks_;  // one reader per underlay
  base::Once<base::Error> close_{ErrCleanupIncomplete};
};

// ---- Session ----

base::Error Session::sendLocked(std::span<const uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return failure_;
    if (closed_) return lifetime::ErrConnectionClosed;
    if (local_end_) return lifetime::ErrConnectionClosed;
  }
  bool open;
  {
    std::lock_guard lock(mu_);
    open = open_sent_;
  }
  if (open) return underlay_->Send({.type = SegmentType::kClientData, .session = id_}, data);
  std::string first = std::move(pending_open_);
  pending_open_.clear();
  first.append(reinterpret_cast<const char*>(data.data()), data.size());
  base::Error err =
      underlay_->Send({.type = SegmentType::kOpenRequest, .session = id_},
                      std::span(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
  if (!err) {
    std::lock_guard lock(mu_);
    open_sent_ = true;
  }
  return err;
}

base::Error Session::EnsureOpen() {
  std::lock_guard send(send_mu_);
  {
    std::lock_guard lock(mu_);
    if (open_sent_) return {};
  }
  return sendLocked({});
}

base::Error Session::WaitOpened(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, ctx.StopToken(), [&] { return opened_ || failure_ || closed_; });
  if (failure_) return failure_;
  if (closed_) return lifetime::ErrConnectionClosed;
  if (!opened_) return ctx.Err();
  return {};
}

base::Error Session::SendData(std::span<const uint8_t> data) {
  if (data.empty()) return EnsureOpen();
  std::lock_guard send(send_mu_);
  return sendLocked(data);
}

base::Error Session::SendEnd() {
  std::lock_guard send(send_mu_);
  bool open;
  {
    std::lock_guard lock(mu_);
    if (failure_) return failure_;
    if (closed_ || local_end_) return lifetime::ErrConnectionClosed;
    open = open_sent_;
  }
  if (!open) {
    if (base::Error err = sendLocked({})) return err;
  }
  base::Error err =
      underlay_->Send({.type = SegmentType::kClientClose, .status = kCloseEnd, .session = id_}, {});
  if (err) return err;
  {
    std::lock_guard lock(mu_);
    local_end_ = true;
  }
  maybeRelease();
  return {};
}

void Session::Abort(const base::Error& why) {
  const base::Error err = why ? why : socket::ErrAborted;
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = err;
  }
  cv_.notify_all();
  in.Fail(err);
}

base::Error Session::Close() {
  bool reset;
  {
    std::lock_guard lock(mu_);
    if (closed_) return lifetime::ErrConnectionClosed;
    closed_ = true;
    reset = open_sent_ && !(local_end_ && remote_end_) && !server_gone_;
  }
  cv_.notify_all();
  in.Fail(lifetime::ErrConnectionClosed);
  if (reset) {
    // Best effort: the session goes either way, and an underlay that cannot take the reset is
    // failing already.
    (void)underlay_->Send(
        {.type = SegmentType::kClientClose, .status = kCloseReset, .session = id_}, {});
  }
  maybeRelease();
  return {};
}

socket::Address Session::Remote() const { return underlay_->Remote(); }

void Session::OnOpened(bool ok) {
  if (!ok) return Fail(ErrSessionRefused);
  {
    std::lock_guard lock(mu_);
    opened_ = true;
  }
  cv_.notify_all();
}

void Session::OnRemoteEnd() {
  {
    std::lock_guard lock(mu_);
    remote_end_ = true;
    opened_ = true;  // a session the server ended was open there
  }
  cv_.notify_all();
  in.End();
  maybeRelease();
}

void Session::Fail(const base::Error& why) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = why;
    server_gone_ = true;
  }
  cv_.notify_all();
  // What the server sent before it went is still read.
  in.FailAfterData(why);
  maybeRelease();
}

void Session::maybeRelease() {
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    if (!closed_ && !(local_end_ && remote_end_) && !server_gone_) return;
    released_ = true;
  }
  underlay_->Forget(id_);
  if (auto owner = owner_.lock()) owner->Release(underlay_);
}

// ---- Underlay ----

bool Underlay::Attach(std::shared_ptr<lifetime::Connection> conn, socket::Address remote,
                      SegmentSealer sealer, SegmentOpener opener) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  writer_ = std::make_unique<UnderlayWriter>(conn, std::move(sealer));
  opener_ = std::make_unique<SegmentOpener>(std::move(opener));
  conn_ = std::move(conn);
  remote_ = remote;
  return true;
}

base::Result<std::shared_ptr<Session>> Underlay::NewSession() {
  std::lock_guard lock(mu_);
  if (ended_) return base::Fail(end_error_ ? end_error_ : ErrUnderlayClosed);
  while (next_id_ == 0 || sessions_.contains(next_id_)) ++next_id_;
  const uint32_t id = next_id_++;
  auto session = std::make_shared<Session>(shared_from_this(), id, owner_);
  sessions_[id] = session;
  return session;
}

base::Error Underlay::Send(const Metadata& metadata, std::span<const uint8_t> payload) {
  UnderlayWriter* writer;
  {
    std::lock_guard lock(mu_);
    if (ended_) return end_error_ ? end_error_ : ErrUnderlayClosed;
    writer = writer_.get();
  }
  // The writer lives as long as the underlay; End only closes the connection under it.
  base::Error err = writer->Send(metadata, payload);
  if (err) End(err);
  return err;
}

void Underlay::Forget(uint32_t id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

void Underlay::ReadLoop() {
  std::shared_ptr<lifetime::Connection> conn;
  SegmentOpener* opener;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    opener = opener_.get();
  }
  for (;;) {
    auto segment = opener->Read(*conn);
    if (!segment) return End(segment.error());
    if (!*segment) return End(ErrUnderlayClosed);
    if (base::Error err = dispatch(**segment)) return End(err);
  }
}

base::Error Underlay::dispatch(Segment& segment) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(segment.metadata.session);
    if (it != sessions_.end()) session = it->second;
  }
  // Segments of a session this end has already let go of are dropped.
  if (!session) return {};
  switch (segment.metadata.type) {
    case SegmentType::kOpenResponse:
      session->OnOpened(segment.metadata.status == 0);
      return {};
    case SegmentType::kServerData:
      session->in.Push(std::move(segment.payload));
      return {};
    case SegmentType::kServerClose:
      if (segment.metadata.status == kCloseEnd) {
        session->OnRemoteEnd();
      } else {
        session->Fail(ErrSessionReset);
      }
      return {};
    default:
      return ErrSegmentType;
  }
}

void Underlay::End(const base::Error& why) {
  end_once_.Do([&]() -> base::Error {
    std::vector<std::shared_ptr<Session>> sessions;
    std::shared_ptr<lifetime::Connection> conn;
    const base::Error reason = why ? why : ErrUnderlayClosed;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      end_error_ = reason;
      for (auto& [id, session] : sessions_) sessions.push_back(session);
      sessions_.clear();
      conn = conn_;
    }
    auto owner = owner_.lock();
    if (owner) owner->Forget(this);
    for (auto& session : sessions) session->Fail(reason);
    base::Error closed;
    if (conn) closed = conn->Close();
    if (owner) owner->Record(closed);
    ready.Set();
    return closed;
  });
}

// ---- Core ----

base::Result<std::shared_ptr<Underlay>> Core::Acquire(const base::Context& ctx) {
  std::shared_ptr<Underlay> chosen;
  bool dial = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(lifetime::ErrConnectionClosed);
    // The fullest underlay with room: sessions gather on few underlays, and the idle one kept
    // for reuse is taken first when it is the only one.
    for (const auto& u : underlays_) {
      if (u->usable && u->load < cap_ && (!chosen || u->load > chosen->load)) chosen = u;
    }
    if (!chosen) {
      chosen = std::make_shared<Underlay>(weak_from_this());
      underlays_.push_back(chosen);
      dial = true;
      ++dials_;
    }
    ++chosen->load;
  }
  if (dial) {
    base::Error err = dialInto(ctx, chosen);
    {
      std::lock_guard lock(mu_);
      --dials_;
    }
    dials_done_.notify_all();
    if (err) {
      Release(chosen);
      return base::Fail(err);
    }
    return chosen;
  }
  if (base::Error err = chosen->ready.Wait(ctx)) {
    Release(chosen);
    return base::Fail(err);
  }
  if (chosen->dial_error) {
    Release(chosen);
    return base::Fail(chosen->dial_error);
  }
  return chosen;
}

base::Result<std::shared_ptr<lifetime::Connection>> Core::dialAny(const base::Context& ctx,
                                                                  socket::Address& remote) {
  base::Error last;
  for (const socket::Address& address : profile_.servers) {
    auto conn = dial_(ctx, address);
    if (conn && *conn) {
      remote = address;
      return conn;
    }
    last = conn ? ErrUnderlayClosed : conn.error();
    if (ctx.Done()) break;
  }
  return base::Fail(base::Wrap(last, "mieru underlay could not be dialled: %w"));
}

base::Error Core::dialInto(const base::Context& ctx, const std::shared_ptr<Underlay>& underlay) {
  auto [dial_ctx, cancel] = base::WithCancel(ctx);
  base::AfterHook hook = base::AfterFunc(life_.ctx, [cancel = cancel] { cancel(); });
  socket::Address remote;
  auto conn = dialAny(dial_ctx, remote);
  hook.StopAndWait();
  cancel();
  base::Error err;
  if (!conn) {
    err = conn.error();
  } else {
    const base::Secret key = DeriveKey(hashed_, TimeSlot(clock_.Now()));
    auto sealer = SegmentSealer::New(key);
    bool closing;
    {
      std::lock_guard lock(mu_);
      closing = closed_;
    }
    if (!sealer) {
      err = sealer.error();
    } else if (closing) {
      // The client closed while the dial was in flight: the socket goes at once.
      err = lifetime::ErrConnectionClosed;
    } else if (underlay->Attach(*conn, remote, std::move(*sealer),
                                SegmentOpener(key, Side::kClient))) {
      // From here the underlay owns the connection and its End closes it.
      if (tasks_.Go([underlay] { underlay->ReadLoop(); })) {
        underlay->ready.Set();
        return {};
      }
      err = lifetime::ErrConnectionClosed;
      conn->reset();
    } else {
      err = lifetime::ErrConnectionClosed;  // the underlay was ended meanwhile
    }
    if (*conn) Record((*conn)->Close());
  }
  underlay->dial_error = err;
  underlay->End(err);
  return err;
}

bool Core::otherIdleLocked(const Underlay* underlay) const {
  for (const auto& u : underlays_) {
    if (u.get() != underlay && u->usable && u->load == 0) return true;
  }
  return false;
}

void Core::Release(const std::shared_ptr<Underlay>& underlay) {
  bool end = false;
  {
    std::lock_guard lock(mu_);
    if (underlay->load > 0) --underlay->load;
    if (underlay->load == 0 && underlay->usable && !closed_ &&
        (cap_ == 1 || otherIdleLocked(underlay.get()))) {
      underlay->usable = false;
      end = true;
    }
  }
  if (end) underlay->End({});
}

void Core::Forget(const Underlay* underlay) {
  std::lock_guard lock(mu_);
  for (auto it = underlays_.begin(); it != underlays_.end(); ++it) {
    if (it->get() == underlay) {
      (*it)->usable = false;
      underlays_.erase(it);
      return;
    }
  }
}

void Core::Record(const base::Error& err) {
  if (!err || Is(err, lifetime::ErrConnectionClosed)) return;
  std::lock_guard lock(mu_);
  errors_.push_back(err);
}

size_t Core::Underlays() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& u : underlays_) {
    if (u->ready.IsSet()) ++n;
  }
  return n;
}

base::Error Core::Close() {
  return close_.Do([&] {
    std::vector<std::shared_ptr<Underlay>> underlays;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      underlays = underlays_;
    }
    life_.cancel();
    for (auto& u : underlays) u->End(lifetime::ErrConnectionClosed);
    {
      std::unique_lock lock(mu_);
      dials_done_.wait(lock, [&] { return dials_ == 0; });
    }
    tasks_.Close();
    base::Error tasks = tasks_.Wait();
    std::lock_guard lock(mu_);
    std::vector<base::Error> all = errors_;
    all.push_back(tasks);
    return base::Join(std::move(all));
  });
}

// ---- streams and associations ----

// The server's SOCKS5 reply at the start of a session: its bound address.
base::Result<socks5::Address> readReply(SessionBuffer& in) {
  uint8_t head[3];
  if (base::Error err = in.ReadFull(head)) {
    return base::Fail(Is(err, ErrTruncated) ? ErrBadReply : err);
  }
  if (head[0] != socks5::kVersion) return base::Fail(ErrBadReply);
  SessionByteReader reader(in);
  auto bound = socks5::ReadAddress(reader);
  if (!bound) {
    // A read that failed under the codec reports the session's own failure.
    if (base::Error failure = in.Failure()) return base::Fail(failure);
    return base::Fail(base::Join({ErrBadReply, bound.error()}));
  }
  if (head[1] != static_cast<uint8_t>(socks5::ReplyCode::kSucceeded)) {
    return base::Fail(ErrRequestRefused);
  }
  return *bound;
}

// Runs a standard request on an opened session: open, wait, request, reply, all within ctx.
base::Result<socks5::Address> standardRequest(const base::Context& ctx, Session& session,
                                              std::string_view request) {
  if (base::Error err = session.EnsureOpen()) return base::Fail(err);
  if (base::Error err = session.WaitOpened(ctx)) return base::Fail(err);
  if (base::Error err = session.SendData(
          std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()))) {
    return base::Fail(err);
  }
  base::AfterHook hook = base::AfterFunc(ctx, [&session, ctx] { session.Abort(ctx.Err()); });
  auto bound = readReply(session.in);
  hook.StopAndWait();
  return bound;
}

class StreamImpl final : public Stream {
 public:
  StreamImpl(std::shared_ptr<Session> session, std::optional<socks5::Address> bound)
      : session_(std::move(session)), reply_pending_(!bound), bound_(std::move(bound)) {}
  ~StreamImpl() override { session_->Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (reply_pending_) {
      if (base::Error err = session_->EnsureOpen()) return base::Fail(err);
      auto bound = readReply(session_->in);
      if (!bound) {
        // The stream cannot go on: the bytes after a bad reply mean nothing.
        session_->Abort(bound.error());
        return base::Fail(bound.error());
      }
      std::lock_guard lock(mu_);
      bound_ = *bound;
      reply_pending_ = false;
    }
    return session_->in.Read(buf);
  }
  base::Error Write(std::span<const uint8_t> data) override { return session_->SendData(data); }
  using Stream::Write;
  void CloseWrite() override { (void)session_->SendEnd(); }
  void Abort() override { session_->Abort({}); }
  base::Error Close() override { return session_->Close(); }
  socket::Address RemoteAddress() const override { return session_->Remote(); }
  std::optional<socks5::Address> BoundAddress() const override {
    std::lock_guard lock(mu_);
    return bound_;
  }

 private:
  const std::shared_ptr<Session> session_;
  std::atomic<bool> reply_pending_;
  mutable std::mutex mu_;  // guards bound_
  std::optional<socks5::Address> bound_;
};

class AssociationImpl final : public Association {
 public:
  AssociationImpl(std::shared_ptr<Session> session, socks5::Address bound)
      : session_(std::move(session)), bound_(std::move(bound)) {}
  ~AssociationImpl() override { session_->Close(); }

  base::Error WritePacket(std::span<const uint8_t> packet) override {
    if (packet.empty() || packet.size() > kMaxPacket) return ErrPacketSize;
    const std::string framed = FramePacket(packet);
    return session_->SendData(
        std::span(reinterpret_cast<const uint8_t*>(framed.data()), framed.size()));
  }
  base::Result<size_t> ReadPacket(std::span<uint8_t> buf) override;
  socks5::Address BoundAddress() const override { return bound_; }
  socket::Address RemoteAddress() const override { return session_->Remote(); }
  void Abort() override { session_->Abort({}); }
  base::Error Close() override { return session_->Close(); }

 private:
  const std::shared_ptr<Session> session_;
  const socks5::Address bound_;
};

base::Result<size_t> AssociationImpl::ReadPacket(std::span<uint8_t> buf) {
  uint8_t len[2];
  auto first = session_->in.Read(std::span(len, 1));
  if (!first) return base::Fail(first.error());
  if (*first == 0) return 0;
  if (base::Error err = session_->in.ReadFull(std::span(len + 1, 1))) return base::Fail(err);
  const size_t size = (size_t{len[0]} << 8) | len[1];
  if (size == 0) return base::Fail(ErrPacketSize);
  if (size > buf.size()) {
    std::string drop(size, '\0');
    if (base::Error err = session_->in.ReadFull(
            std::span(reinterpret_cast<uint8_t*>(drop.data()), drop.size()))) {
      return base::Fail(err);
    }
    return base::Fail(ErrPacketSize);
  }
  if (base::Error err = session_->in.ReadFull(buf.first(size))) return base::Fail(err);
  return size;
}

}  // namespace

base::Error CheckProfile(const Profile& profile) {
  if (profile.servers.empty()) return ErrInvalidProfile;
  for (const socket::Address& server : profile.servers) {
    if (!server.ip.valid() || server.port == 0) return ErrInvalidProfile;
  }
  if (profile.user.empty() || profile.user.size() > kMaxUserName) return ErrInvalidProfile;
  if (profile.password.empty()) return ErrInvalidProfile;
  if (profile.mtu != 0 && (profile.mtu < kMinMtu || profile.mtu > kMaxMtu)) {
    return ErrInvalidProfile;
  }
  if (static_cast<uint8_t>(profile.multiplexing) > static_cast<uint8_t>(Multiplexing::kHigh) ||
      static_cast<uint8_t>(profile.handshake) > static_cast<uint8_t>(Handshake::kNoWait)) {
    return ErrInvalidProfile;
  }
  return {};
}

namespace {

// An underlay place and a new session on it.
base::Result<std::shared_ptr<Session>> openSession(Core& core, const base::Context& ctx) {
  auto underlay = core.Acquire(ctx);
  if (!underlay) return base::Fail(underlay.error());
  auto session = (*underlay)->NewSession();
  if (!session) {
    core.Release(*underlay);
    return base::Fail(session.error());
  }
  return session;
}

}  // namespace

struct Client::State {
  std::shared_ptr<Core> core;
};

Client::Client(Profile profile, Options options)
    : state_(std::make_shared<State>(
          State{std::make_shared<Core>(std::move(profile), std::move(options))})) {}

Client::~Client() { Close(); }

base::Result<std::unique_ptr<Client>> Client::New(Profile profile, Options options) {
  if (base::Error err = CheckProfile(profile)) return base::Fail(err);
  if (!options.dial) return base::Fail(ErrNoDialer);
  return std::unique_ptr<Client>(new Client(std::move(profile), std::move(options)));
}

base::Result<std::shared_ptr<Stream>> Client::OpenStream(const base::Context& ctx,
                                                         const socks5::Address& destination) {
  auto request = socks5::EncodeRequest({socks5::Command::kConnect, destination});
  if (!request) return base::Fail(request.error());
  Core& core = *state_->core;
  auto session = openSession(core, ctx);
  if (!session) return base::Fail(session.error());
  if (core.profile().handshake == Handshake::kNoWait) {
    (*session)->SetPendingOpen(std::move(*request));
    return std::shared_ptr<Stream>(std::make_shared<StreamImpl>(*session, std::nullopt));
  }
  auto bound = standardRequest(ctx, **session, *request);
  if (!bound) {
    (*session)->Close();
    return base::Fail(bound.error());
  }
  return std::shared_ptr<Stream>(std::make_shared<StreamImpl>(*session, *bound));
}

base::Result<std::shared_ptr<Association>> Client::OpenAssociation(const base::Context& ctx) {
  socks5::Address any{.ip = base::IpAddress::V4({0, 0, 0, 0}), .port = 0};
  auto request = socks5::EncodeRequest({socks5::Command::kUdpAssociate, any});
  if (!request) return base::Fail(request.error());
  Core& core = *state_->core;
  auto session = openSession(core, ctx);
  if (!session) return base::Fail(session.error());
  auto bound = standardRequest(ctx, **session, *request);
  if (!bound) {
    (*session)->Close();
    return base::Fail(bound.error());
  }
  return std::shared_ptr<Association>(std::make_shared<AssociationImpl>(*session, *bound));
}

size_t Client::Underlays() const { return state_->core->Underlays(); }

base::Error Client::Close() { return state_->core->Close(); }

}  // namespace quilo::mierumux
