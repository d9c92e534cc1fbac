/*
 * Gives tests of the update coordinator a runtime, a clock and a release feed they can control.
 * The Bind methods put callbacks into Options that capture the fake itself, so a fake must outlive
 * whatever uses those options. Feed signs and publishes releases on a local server and leads its
 * client through Relay, which can stop a download after a chosen number of bytes. StageReady needs
 * no network and leaves a verified, staged release with its ready record on disk.
 */
#include "service/updater/testing/harness.h"

#include <zip.h>

#include <array>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "core/update/stage.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"
#include "platform/socket/socket.h"

namespace quilo::updater::testing {

namespace {
// Longest wait in real time, so that a missed event ends in a failed wait instead of a hang.
// Moving the fake clock does not shorten it.
constexpr std::chrono::seconds kRealLimit{30};
}  // namespace

void FakeRuntime::Bind(Options& o) {
  o.vpn_snapshot = [this] {
    std::lock_guard lock(mu_);
    return snapshot_;
  };
  o.reserve = [this](std::string_view epoch,
                     std::string_view op) -> base::Result<runtime::MaintenanceToken> {
    std::lock_guard lock(mu_);
    if (refuse_reserve_) return base::Fail(base::Error::New("reservation refused"));
    reserved_.emplace_back(op);
    return runtime::MaintenanceToken{.epoch = std::string(epoch), .operation = std::string(op)};
  };
  o.release = [this](const runtime::MaintenanceToken& t) -> base::Error {
    std::lock_guard lock(mu_);
    if (refuse_release_) return base::Error::New("release refused");
    released_.push_back(t.operation);
    return {};
  };
  // Only fills a gap: a test that wants its own spawn sets it before Bind.
  if (!o.spawn) o.spawn = [](const base::Context&, std::string_view) { return base::Error{}; };
}

void FakeRuntime::Reset() {
  std::lock_guard lock(mu_);
  snapshot_ = runtime::Snapshot{.epoch = kEpoch, .phase = autoconnect::Phase::kIdle};
  refuse_reserve_ = refuse_release_ = false;
  reserved_.clear();
  released_.clear();
}

void FakeRuntime::SetSnapshot(runtime::Snapshot s) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(s);
}
void FakeRuntime::RefuseReserve(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_reserve_ = refuse;
}
void FakeRuntime::RefuseRelease(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_release_ = refuse;
}
std::vector<std::string> FakeRuntime::Reserved() const {
  std::lock_guard lock(mu_);
  return reserved_;
}
std::vector<std::string> FakeRuntime::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

FakeTimers::FakeTimers() : clock_(std::chrono::system_clock::now()) {}

void FakeTimers::Bind(Options& o) {
  o.now = [this] { return clock_.Now(); };
  o.after = [this](std::chrono::nanoseconds d, std::move_only_function<void()> fn) {
    // The timer is armed before it is counted. The other way round, a test woken by the count
    // could advance the clock before the timer exists.
    base::Timer t = clock_.AfterFunc(d, std::move(fn));
    {
      std::lock_guard lock(mu_);
      // The delay alone tells the two kinds apart, so a check scheduled with exactly kTick would
      // count as a tick.
      if (d == kTick) {
        ++ticks_;
      } else {
        checks_.push_back(d);
      }
    }
    cv_.notify_all();
    return t;
  };
}

// n counts all checks since construction, not new ones. On a timeout the shorter list is returned,
// so the caller has to look at its size.
std::vector<std::chrono::nanoseconds> FakeTimers::WaitChecks(size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kRealLimit, [&] { return checks_.size() >= n; });
  return checks_;
}

bool FakeTimers::WaitTicks(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kRealLimit, [&] { return ticks_ >= n; });
}

size_t FakeTimers::Ticks() const {
  std::lock_guard lock(mu_);
  return ticks_;
}

bool FakeTimers::Tick() {
  // Read before the clock moves, since the next tick may be armed during Advance. With 3 ticks
  // counted so far, this waits for the 4th and returns false if none is armed in time.
  const size_t before = Ticks();
  clock_.Advance(kTick);
  return WaitTicks(before + 1);
}

// Shared by the acceptor and two pump threads per connection, which use it through a plain
// pointer; ~Relay joins them before it lets go of the state. upstream and listener are set before
// the first thread starts, so they are read without the lock.
struct Relay::State {
  http::ConnectTo upstream;
  socket::Listener listener;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::optional<uint16_t> target;  // the server's own port
  bool held = false;
  // Bytes each connection may pass down while held, counted from its start as raw stream bytes.
  size_t after = 0;
  size_t stopped_at_hold = 0;
  bool stopping = false;
  // Keeps both ends within reach of Abort in ~Relay. As this also keeps the sockets open, a pump
  // has to pass on the end of a stream with CloseWrite.
  std::vector<std::shared_ptr<socket::Conn>> conns;
  std::vector<std::thread> threads;

  // Client to server, never held back. It closes only the write side at the end, because the
  // answer may still be flowing through pumpDown.
  void pumpUp(std::shared_ptr<socket::Conn> from, std::shared_ptr<socket::Conn> to) {
    std::array<uint8_t, 16384> buf;
    for (;;) {
      base::Result<size_t> n = from->Read(buf);
      if (!n || *n == 0 || to->Write(std::span(buf.data(), *n))) break;
    }
    to->CloseWrite();
  }

  // Server to client, with the hold applied to each connection by itself. With after = 20000 and
  // full reads of 16384, the first chunk passes whole, the second passes 3616 bytes and waits, and
  // its other 12768 follow on Resume.
  void pumpDown(std::shared_ptr<socket::Conn> from, std::shared_ptr<socket::Conn> to) {
    std::array<uint8_t, 16384> buf;
    size_t sent = 0;
    bool noted = false;
    for (;;) {
      base::Result<size_t> n = from->Read(buf);
      if (!n || *n == 0) break;
      size_t off = 0;
      while (off < *n) {
        size_t allowed = 0;
        {
          std::unique_lock lock(mu);
          while (!stopping && held && sent >= after) {
            if (!noted) {
              noted = true;
              ++stopped_at_hold;
              cv.notify_all();
            }
            cv.wait(lock);
          }
          if (stopping) return;
          // after - sent cannot wrap: a held pump gets here only while sent is below after.
          allowed = held ? std::min(*n - off, after - sent) : *n - off;
        }
        // Written without the lock, so that a slow client blocks neither Hold nor the other
        // connections.
        if (to->Write(std::span(buf.data() + off, allowed))) return;
        off += allowed;
        sent += allowed;
      }
    }
    to->CloseWrite();
  }

  void accept() {
    for (;;) {
      base::Result<socket::Listener::Accepted> a = listener.Accept();
      if (!a) return;
      auto client = std::make_shared<socket::Conn>(std::move(a->conn));
      std::optional<uint16_t> port;
      {
        std::lock_guard lock(mu);
        port = target;
      }
      if (!port) continue;
      base::Result<socket::Conn> up =
          socket::DialTcp(base::Context::Background(), base::IpAddress::V4({127, 0, 0, 1}), *port);
      if (!up) continue;
      auto server = std::make_shared<socket::Conn>(std::move(*up));
      std::lock_guard lock(mu);
      // This test and the registration share one lock with ~Relay: a pair is either in conns in
      // time to be aborted or never gets threads.
      if (stopping) return;
      conns.push_back(client);
      conns.push_back(server);
      threads.emplace_back([this, client, server] { pumpUp(client, server); });
      threads.emplace_back([this, client, server] { pumpDown(server, client); });
    }
  }
};

base::Result<std::unique_ptr<Relay>> Relay::Start(http::ConnectTo upstream) {
  auto state = std::make_shared<State>();
  state->upstream = std::move(upstream);
  base::Result<socket::Listener> l =
      socket::Listener::Listen(base::IpAddress::V4({127, 0, 0, 1}), 0);
  if (!l) return base::Fail(l.error());
  state->listener = std::move(*l);
  // Has to be the first thread, since ~Relay joins the front one as the acceptor.
  state->threads.emplace_back([s = state.get()] { s->accept(); });
  return std::unique_ptr<Relay>(new Relay(std::move(state)));
}

Relay::~Relay() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (auto& c : state_->conns) c->Abort();
  }
  // A held pump waits on cv and not in a read, so Abort alone would not wake it.
  state_->cv.notify_all();
  state_->listener.Shutdown();
  // The acceptor adds no thread once stopping is set; the list is final once it has returned.
  state_->threads.front().join();
  for (size_t i = 1; i < state_->threads.size(); ++i) state_->threads[i].join();
}

http::ConnectTo Relay::ConnectTo() {
  // Weak, because a transport may keep this callback after the relay is gone; it then answers
  // nullopt.
  std::weak_ptr<State> weak = state_;
  return [weak](std::string_view host, uint16_t port) -> std::optional<base::HostPort> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    std::optional<base::HostPort> real = s->upstream(host, port);
    if (!real) return std::nullopt;
    std::lock_guard lock(s->mu);
    // One target serves the whole relay: the last lookup decides where later connections go.
    s->target = real->port;
    return base::HostPort{real->host, s->listener.port()};
  };
}

void Relay::Hold(size_t after) {
  std::lock_guard lock(state_->mu);
  state_->held = true;
  state_->after = after;
}

void Relay::Resume() {
  {
    std::lock_guard lock(state_->mu);
    state_->held = false;
  }
  state_->cv.notify_all();
}

bool Relay::WaitHeld() {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, kRealLimit, [&] { return state_->stopped_at_hold > 0; });
}

base::Result<std::unique_ptr<Feed>> Feed::Start(windowsinstall::testing::InstallFixture& fx) {
  std::unique_ptr<Feed> f(new Feed());
  f->fx_ = &fx;
  base::Result<std::unique_ptr<releaseserver::ReleaseServer>> server =
      releaseserver::ReleaseServer::Start("https://updates.example.test");
  if (!server) return base::Fail(server.error());
  f->server_ = std::move(*server);
  http::Transport::Options o = f->server_->TransportOptions();
  base::Result<std::unique_ptr<Relay>> relay = Relay::Start(o.connect_to);
  if (!relay) return base::Fail(relay.error());
  f->relay_ = std::move(*relay);
  // The relay already holds the server's own mapping; replacing it here sends the transport's
  // connections through the relay.
  o.connect_to = f->relay_->ConnectTo();
  f->transport_ = http::Transport::Make(std::move(o));
  return f;
}

update::UpdateClient Feed::Client() const {
  return update::UpdateClient(http::Client(transport_, std::chrono::seconds(60)));
}

base::Error Feed::PublishInstalled(uint64_t seq) {
  const std::string id = fx_->InstallationFor(seq).active_release_id;
  base::Result<std::string> folder = fx_->layout().ReleasePath(id);
  if (!folder) return folder.error();
  base::Result<std::string> desc = base::ReadFileCapped(*folder + "/release.json", 1 << 20);
  base::Result<std::string> sig = base::ReadFileCapped(*folder + "/release.sig", 1 << 10);
  if (!desc) return desc.error();
  if (!sig) return sig.error();
  PublishDescriptor({*desc, *sig});
  return {};
}

base::Result<update::testing::SignedRelease> Feed::PublishRelease(
    uint64_t seq, const std::map<std::string, std::string>& overrides) {
  const std::map<std::string, std::string> files = fx_->Files(seq, overrides);
  update::Release r = fx_->ReleaseFor(seq, files);
  base::Result<std::string> zip =
      MakeZip(fx_->dir() + "/package-" + std::to_string(seq) + ".zip", files);
  if (!zip) return base::Fail(zip.error());
  const std::string path = "/feed/package-" + std::to_string(seq) + ".zip";
  r.package_url = server_->Url(path);
  // Size and hash describe the served bytes, so they are taken before zip is moved into Publish
  // and before the release is signed.
  r.package_size = static_cast<int64_t>(zip->size());
  r.package_sha256 = base::Sha256Hex(*zip);
  server_->Publish(path, std::move(*zip), "\"p" + std::to_string(seq) + "\"");
  update::testing::SignedRelease signed_release = fx_->signer().SignRelease(r);
  PublishDescriptor(signed_release);
  return signed_release;
}

void Feed::PublishDescriptor(const update::testing::SignedRelease& r, std::string etag) {
  // The signature goes first, so that a client that gets the new descriptor finds its signature
  // already in place.
  server_->Publish(std::string(kSignaturePath), r.signature, "\"s1\"");
  server_->Publish(std::string(kDescriptorPath), r.json, std::move(etag));
}

size_t Feed::DescriptorRequests() const { return server_->Requests(kDescriptorPath).size(); }
size_t Feed::SignatureRequests() const { return server_->Requests(kSignaturePath).size(); }

base::Result<StagedReady> StageReady(windowsinstall::testing::InstallFixture& fx, uint64_t seq,
                                     base::Time at) {
  const std::map<std::string, std::string> files = fx.Files(seq);
  update::Release r = fx.ReleaseFor(seq, files);
  const std::string zip_path = fx.dir() + "/package.zip";
  base::Result<std::string> zip = MakeZip(zip_path, files);
  if (!zip) return base::Fail(zip.error());
  r.package_size = static_cast<int64_t>(zip->size());
  r.package_sha256 = base::Sha256Hex(*zip);
  const update::testing::SignedRelease s = fx.signer().SignRelease(r);
  base::Result<update::VerifiedRelease> verified =
      update::Verify(s.json, s.signature, at, fx.policy(), 0);
  if (!verified) return base::Fail(verified.error());
  // Made from the same signed bytes that go into the record, since ReadReady refuses an id whose
  // digest does not match them.
  base::Result<std::string> op = NewUpdateOperation(s.json);
  if (!op) return base::Fail(op.error());
  if (base::Error err = EnsureUpdatesFolder(fx.layout(), "staging")) return base::Fail(err);
  base::Result<update::StagedRelease> staged = update::Stage(
      base::Context::Background(), zip_path, base::JoinPath(fx.layout().staging, *op),
      [&](const std::string& path, const update::File& f) {
        return windowsinstall::VerifyExecutable(path, f, *verified);
      },
      *verified);
  if (!staged) return base::Fail(staged.error());
  // Comes last, so that this call leaves a new record only once staging has succeeded.
  if (base::Error err = WriteReady(fx.layout(), ReadyRecord{*op, s.json, s.signature, at})) {
    return base::Fail(err);
  }
  return StagedReady{*op, r.release_id};
}

base::Result<std::string> MakeZip(const std::string& path,
                                  const std::map<std::string, std::string>& files) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return base::Fail(base::Error::New("zip_open failed"));
  for (const auto& [name, data] : files) {
    // The final 0 leaves the buffer with the caller. libzip reads it in zip_close, so the strings
    // in files must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    const zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      // A failed add leaves the source with the caller; after a successful one the archive owns
      // it.
      zip_source_free(src);
      zip_discard(z);
      return base::Fail(base::Error::New("zip_file_add failed"));
    }
    zip_set_file_compression(z, i, ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(z);
    return base::Fail(base::Error::New("zip_close failed"));
  }
  return base::ReadFileCapped(path, 64 << 20);
}

}  // namespace quilo::updater::testing
