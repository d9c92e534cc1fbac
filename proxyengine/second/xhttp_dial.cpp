/*
 * Carries one proxy connection over HTTP requests and shares the HTTP clients behind them. A dial
 * borrows a client and its lease from the cache, opens the requests its mode needs, and hands back
 * a SplitConnection wired to a writer, a reader and a close callback that returns the lease. The
 * connection counts calls in progress, so its close can end both sides, wait for the count to
 * reach zero and only then give the lease back. Connections refer to the transport's task group
 * and packet uploads call back into its lookup, so the transport must outlive both.
 */
#include "proxyengine/second/xhttp_dial.h"

#include <thread>

#include "base/uuid.h"
#include "proxyengine/lifetime/cleanup.h"
#include "proxyengine/second/xhttp_h1.h"

namespace quilo::second {
namespace {

// The error goes in twice, as the failure and as its cleanup result, so a caught exception is also
// reported as unfinished cleanup.
base::Error panickedCleanup(const base::Error& err) { return WithStreamCleanup(err, err); }

// The upload side of an in-memory pipe as the connection's writer (stream-up, stream-one).
class PipeWriter final : public SplitWriter {
 public:
  explicit PipeWriter(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  base::Error Write(std::span<const uint8_t> data) override {
    // The pipe's result tests true on failure. Whatever the pipe reported, the caller sees
    // ErrClosedPipe.
    return pipe_->Write(data) ? httpwire::ErrClosedPipe : base::Error();
  }
  void CloseWrite() override { pipe_->Close(); }
  base::Error Close() override {
    pipe_->Close();
    return {};
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

// The reading side of that pipe as a request body: its close fails the writer too.
class PipeBody final : public httpwire::Body {
 public:
  explicit PipeBody(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = pipe_->Read(buf);
    // The pipe's own error is replaced here too, so the HTTP side sees one error for each way the
    // pipe can fail.
    if (!n) return base::Fail(httpwire::ErrClosedPipe);
    return n;
  }
  base::Error Close() override {
    pipe_->Interrupt();
    return {};
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

// The packet upload as the connection's writer (packet-up).
class PacketWriter final : public SplitWriter {
 public:
  explicit PacketWriter(std::shared_ptr<PacketUpload> upload) : upload_(std::move(upload)) {}
  base::Error Write(std::span<const uint8_t> data) override { return upload_->Write(data); }
  void CloseWrite() override {}  // posts cannot tell the server the upload has ended
  base::Error Close() override { return upload_->Close(); }

 private:
  std::shared_ptr<PacketUpload> upload_;
};

}  // namespace

// ---- split connection ----

SplitConnection::~SplitConnection() {
  // The owner closes it; one that was dropped without a close still lets go of everything.
  std::unique_lock lock(mu_);
  if (!retired_) {
    lock.unlock();
    (void)Close();
  }
}

// The check and the increment share one lock with the setting of retired_. Once that flag is set
// active_ can only fall, which makes the wait for zero in finishClose final.
bool SplitConnection::admit() {
  std::lock_guard lock(mu_);
  if (retired_) return false;
  ++active_;
  return true;
}

// Must follow each successful admit exactly once, on the exception path too, or finishClose waits
// forever. Just the cleanup part of err is kept for the result of Close; an ordinary I/O failure
// goes to the caller alone.
void SplitConnection::returned(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (base::Error cause = lifetime::CleanupCause(err)) cleanup_ = base::Join({cleanup_, cause});
  --active_;
  cv_.notify_all();
}

base::Result<size_t> SplitConnection::Read(std::span<uint8_t> buf) {
  // Without client ownership the call goes straight to the reader: it is not counted, and
  // finishClose does not wait for it.
  if (!client_owned_) return reader->Read(buf);
  if (!admit()) return base::Fail(httpwire::ErrClosedPipe);
  base::Result<size_t> n = base::Fail(ErrConnIoPanicked);
  try {
    n = reader->Read(buf);
  } catch (...) {
    // The exception stops here so that returned still runs. The error also fills the cleanup
    // position, where returned looks for something to add to the result of Close.
    n = base::Fail(lifetime::WithCleanup(ErrConnIoPanicked, ErrConnIoPanicked));
  }
  returned(n ? base::Error() : n.error());
  return n;
}

base::Error SplitConnection::Write(std::span<const uint8_t> data) {
  if (!client_owned_) return writer->Write(data);
  if (!admit()) return httpwire::ErrClosedPipe;
  base::Error err;
  try {
    err = writer->Write(data);
  } catch (...) {
    err = lifetime::WithCleanup(ErrConnIoPanicked, ErrConnIoPanicked);
  }
  returned(err);
  return err;
}

// There is no return value to carry a failure, so an exception from the writer surfaces only
// through Close. After the close has started this does nothing.
void SplitConnection::CloseWrite() {
  if (!admit()) return;
  try {
    writer->CloseWrite();
  } catch (...) {
    returned(lifetime::WithCleanup(ErrConnIoPanicked, ErrConnIoPanicked));
    return;
  }
  returned({});
}

void SplitConnection::Retire() {
  {
    std::lock_guard lock(mu_);
    // The first caller alone starts the close. A later one returns at once, perhaps while the
    // close is still running; Close waits on done_ for that reason.
    if (retired_) return;
    retired_ = true;
  }
  // The task holds a reference to the connection, so the object stays alive until finishClose ends
  // even if its owner drops it meanwhile.
  auto run = [self = shared_from_this()] { self->finishClose(); };
  // The close tasks belong to the transport, which is closed only after its connections; a
  // connection closed after that closes on the caller's thread.
  if (!tasks_.Go(run)) run();
}

void SplitConnection::finishClose() {
  std::vector<std::function<base::Error()>> closers;
  const httpwire::Body* reader_body = reader.get();
  if (writer) closers.push_back([w = writer] { return w->Close(); });
  if (reader) closers.push_back([r = reader] { return r->Close(); });
  // The upload needs its own close only when it is a different stream from the reader; the same
  // resource must not get two closers.
  if (client_owned_ && upload && !SameStreamResource(upload.get(), reader_body)) {
    closers.push_back([u = upload] { return u->Close(); });
  }
  // All at once: closing one side can wait for another.
  std::vector<base::Error> results(closers.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < closers.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        // Each thread writes its own slot of a vector that already has its full size, so no lock
        // is needed. The results are read only after the joins.
        results[i] = closers[i]();
      } catch (...) {
        // An exception leaving a thread's function would end the whole process, so it becomes that
        // closer's result.
        results[i] = ErrConnClosePanicked;
      }
    });
  }
  for (auto& t : threads) t.join();
  // This wait comes after the closers because ending the streams is what releases a call blocked
  // in them. It comes before on_close so that the lease is not given back while a call still uses
  // the borrowed client.
  if (client_owned_) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0; });
  }
  base::Error callback;
  if (on_close) {
    try {
      callback = on_close();
    } catch (...) {
      callback = ErrConnCallbackPanicked;
    }
  }
  std::lock_guard lock(mu_);
  // The result joins what earlier calls left in cleanup_, the closers' errors and the callback's.
  // It is stored under the same lock as done_, so a waiter that sees done_ also sees the whole
  // result.
  cleanup_ = base::Join({cleanup_, base::Join(std::move(results)), callback});
  done_ = true;
  cv_.notify_all();
}

// Must not be called from inside an admitted Read, Write or CloseWrite: finishClose waits for that
// call, which would be waiting for finishClose.
base::Error SplitConnection::Close() {
  Retire();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return cleanup_;
}

// ---- client cache ----

XhttpClientCache::~XhttpClientCache() { (void)Close(); }

base::Result<XhttpClientCache::Borrowed> XhttpClientCache::Lookup(const base::Context& ctx,
                                                                  const std::string& key,
                                                                  const XmuxSettings& settings,
                                                                  const CreateFn& create) {
  if (base::Error e = ctx.Err()) return base::Fail(e);
  XmuxManager* manager = nullptr;
  XmuxManager::Borrowed borrowed;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrXhttpTransportClosed);
    try {
      // The slot starts out null and is filled on the first lookup of a key. Later lookups reuse
      // that manager, and the settings and create they pass are ignored.
      auto& slot = managers_[key];
      if (!slot) slot = std::make_unique<XmuxManager>(settings, create, clock_);
      manager = slot.get();
      borrowed = manager->BorrowSelected(ctx);
    } catch (...) {
      // Drops anything half filled before the exception. The manager may still be null at this
      // point, which is why the settling below tests it.
      borrowed = XmuxManager::Borrowed{};
      borrowed.err = panickedCleanup(ErrPacketAllocationFailed);
    }
  }
  // Managers live as long as the cache, so manager stays valid without the lock.
  base::Error settle = manager ? manager->SettleRetirements(borrowed.dropped) : base::Error();
  // Settling can take time, so the context is looked at again. A failed borrow takes precedence
  // over a context that ended, and either over a settling error, which is enough by itself to
  // refuse the lease.
  base::Error err = borrowed.err ? borrowed.err : ctx.Err();
  if (err || settle) {
    base::Error closed = CloseXmuxLeases({borrowed.lease});
    return base::Fail(WithStreamCleanup(err ? err : settle, base::Join({settle, closed})));
  }
  // The cache's managers only ever make dialer clients.
  auto client = std::static_pointer_cast<DialerClient>(borrowed.lease->Client().SharedConnection());
  // A failed makeClient yields null, and the cast keeps it null. The lease is returned before the
  // error goes out.
  if (!client) {
    base::Error closed = CloseXmuxLeases({borrowed.lease});
    return base::Fail(WithStreamCleanup(ErrPacketAllocationFailed, closed));
  }
  return Borrowed{std::move(client), std::move(borrowed.lease)};
}

base::Error XhttpClientCache::Close() {
  return close_.Do([&] {
    std::map<std::string, std::unique_ptr<XmuxManager>> managers;
    {
      // Setting closed_ and emptying the map in one locked step means no lookup can add a manager
      // afterwards. Retiring then runs without the lock, since it may wait.
      std::lock_guard lock(mu_);
      closed_ = true;
      managers.swap(managers_);
    }
    std::vector<base::Error> errs;
    for (auto& [key, m] : managers) errs.push_back(m->RetireAll());
    managers.clear();  // each waits for its retirement tasks
    return base::Join(std::move(errs));
  });
}

// ---- transport ----

struct XhttpTransport::Parts {
  XhttpTransportConfig config;
  std::shared_ptr<const XhttpTransportConfig> shared_config;
  datapath::Destination server;
  OutboundEnv env;
  bool reality = false;
  datapath::TlsSettings tls;
  reality::Options reality_options;
  httpwire::Version version = httpwire::Version::k2;
  StreamTarget url;
  base::Error refused;  // every dial fails with it (a bad target, HTTP/3)
  std::string key;
  // Declared last and so destroyed first: its managers keep a create function that reads the
  // members above.
  XhttpClientCache cache;

  explicit Parts(base::Clock& clock) : cache(clock) {}
  std::shared_ptr<XmuxConnection> makeClient() const;
};

std::shared_ptr<XmuxConnection> XhttpTransport::Parts::makeClient() const {
  // Server and environment are captured by value, so a dial does not reach back into this object.
  httpwire::RawDialFunc raw =
      [server = server,
       env = env](const base::Context& ctx) -> base::Result<std::unique_ptr<datapath::Stream>> {
    auto conn = DialThrough(ctx, env, server);
    if (!conn) return base::Fail(conn.error());
    return std::unique_ptr<datapath::Stream>(std::move(*conn));
  };
  DialerClient::Options o;
  o.version = version;
  o.uplink_method = config.uplink_method;
  o.config = shared_config;
  // Only the TLS settings are used in this branch; Reality is handled in the HTTP/2 one. The same
  // dial function serves the pooled transport and raw_dial, which passes on just the stream of the
  // result.
  if (version == httpwire::Version::k11) {
    httpwire::DialFunc dial = H1TlsDial(raw, tls);
    o.transport = std::make_shared<H1Transport>(dial);
    o.raw_dial =
        [dial](const base::Context& ctx) -> base::Result<std::unique_ptr<datapath::Stream>> {
      auto d = dial(ctx);
      if (!d) return base::Fail(d.error());
      return std::move(d->stream);
    };
  } else {
    httpwire::H2Options h2;
    h2.clock = env.clock;
    h2.dial = reality ? httpwire::RealityDial(raw, reality_options) : httpwire::TlsDial(raw, tls);
    o.transport = std::make_shared<httpwire::H2Client>(std::move(h2));
  }
  auto made = DialerClient::Make(std::move(o));
  if (!made) return nullptr;  // the manager reports an allocation failure
  return *made;
}

XhttpTransport::XhttpTransport(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

XhttpTransport::~XhttpTransport() { (void)Close(); }

base::Error XhttpTransport::Close() {
  return close_.Do([&] {
    // From here the group takes no new tasks, and a later Retire closes on its caller's thread.
    // The tasks are awaited before the cache closes because they are what gives the leases back.
    close_tasks_.Close();
    (void)close_tasks_.Wait();
    return parts_->cache.Close();
  });
}

base::Result<XhttpClientCache::Borrowed> XhttpTransport::lookup(const base::Context& ctx) {
  // The raw pointer is enough: the managers that keep this function live in the cache inside the
  // same Parts.
  return parts_->cache.Lookup(ctx, parts_->key, parts_->config.xmux,
                              [p = parts_.get()] { return p->makeClient(); });
}

base::Result<std::shared_ptr<lifetime::Connection>> XhttpTransport::Dial(const base::Context& ctx) {
  if (parts_->refused) return base::Fail(parts_->refused);
  auto got = lookup(ctx);
  if (!got) return base::Fail(got.error());
  std::shared_ptr<SplitConnection> conn;
  // Copied before got is moved away, so the handler below can still release the lease. conn is
  // filled through a reference for the same purpose: the handler sees a connection that dialSteps
  // made but never returned.
  std::shared_ptr<XmuxLease> lease = got->lease;
  try {
    return dialSteps(ctx, std::move(*got), conn);
  } catch (...) {
    const base::Error cleanup = conn ? conn->Close() : CloseXmuxLeases({lease});
    return base::Fail(WithStreamCleanup(panickedCleanup(ErrPacketProducerPanicked), cleanup));
  }
}

namespace {

XhttpMode effectiveMode(XhttpMode mode, bool reality) {
  if (mode != XhttpMode::kAuto) return mode;
  return reality ? XhttpMode::kStreamOne : XhttpMode::kPacketUp;
}

}  // namespace

base::Result<std::shared_ptr<lifetime::Connection>> XhttpTransport::dialSteps(
    const base::Context& ctx, XhttpClientCache::Borrowed got,
    std::shared_ptr<SplitConnection>& conn) {
  const XhttpMode mode = effectiveMode(parts_->config.mode, parts_->reality);
  std::string session;
  if (mode != XhttpMode::kStreamOne) {
    auto id = base::NewUuidV4();
    if (!id) {
      // No connection exists yet to own the lease, so it is released by hand. After on_close is
      // set, failures go through fail instead.
      base::Error closed = CloseXmuxLeases({got.lease});
      return base::Fail(WithStreamCleanup(id.error(), closed));
    }
    session = id->String();
  }
  auto pipe = std::make_shared<Pipe>();
  // The connection keeps a reference to close_tasks_, not a copy.
  conn = std::make_shared<SplitConnection>(close_tasks_, true);
  // Packet-up replaces this writer further down. Until then the pipe stands in, so a failed open
  // is closed the same way in each mode.
  conn->writer = std::make_shared<PipeWriter>(pipe);
  conn->on_close = [lease = got.lease] { return CloseXmuxLeases({lease}); };
  // The pipe is interrupted first, so a request body still reading from it is let go before the
  // close waits.
  auto fail = [&](const base::Error& err) -> base::Result<std::shared_ptr<lifetime::Connection>> {
    pipe->Interrupt();
    return base::Fail(WithStreamCleanup(err, conn->Close()));
  };
  XmuxClient& xmux = got.lease->Client();
  DialerClient& client = *got.client;
  const StreamTarget& url = parts_->url;

  if (mode == XhttpMode::kStreamOne) {
    // Counted before the request is opened, so a failed open counts against the client as well.
    xmux.CountRequest();
    auto opened = client.OpenStream(ctx, url, "", std::make_shared<PipeBody>(pipe), false);
    if (!opened) return fail(opened.error());
    conn->reader = opened->stream;
    conn->remote_addr = opened->remote;
    conn->local_addr = opened->local;
    return std::shared_ptr<lifetime::Connection>(conn);
  }
  xmux.CountRequest();
  auto download = client.OpenStream(ctx, url, session, nullptr, false);
  if (!download) return fail(download.error());
  // The connection's addresses are those of the download, also when the upload travels on another
  // socket.
  conn->reader = download->stream;
  conn->remote_addr = download->remote;
  conn->local_addr = download->local;

  if (mode == XhttpMode::kStreamUp) {
    xmux.CountRequest();
    auto up = client.OpenStream(ctx, url, session, std::make_shared<PipeBody>(pipe), true);
    if (!up) return fail(up.error());
    // Kept only so that finishClose can end it; Read takes its data from the download.
    conn->upload = up->stream;
    return std::shared_ptr<lifetime::Connection>(conn);
  }

  // Checked with the download already open, hence the exit through fail, which closes it. A lower
  // bound of 0 is refused, 1 is accepted.
  if (PostSizeRange(parts_->config).from < 1) return fail(ErrPacketUploadSize);
  pipe->Interrupt();  // posts do not use it
  PacketUpload::Options o;
  o.config = parts_->config;
  o.url = url;
  o.session = session;
  o.client = got.client;
  o.xmux = xmux.shared_from_this();
  o.clock = parts_->env.clock;
  // Further clients come from the same cache, each with its own lease, and a closed transport
  // answers with ErrXhttpTransportClosed. The captured pointer requires the transport to outlive
  // the upload.
  o.lookup = [this](const base::Context& c) -> base::Result<UploadClient> {
    auto next = lookup(c);
    if (!next) return base::Fail(next.error());
    return UploadClient{next->client, next->lease};
  };
  auto upload = PacketUpload::New(std::move(o));
  // Installed before the context check and before Start, so that a failed dial or an early end of
  // the upload closes the packet upload and not the unused pipe.
  conn->writer = std::make_shared<PacketWriter>(upload);
  if (base::Error e = ctx.Err()) return fail(e);
  // The connection owns the upload through its writer, so a strong pointer here would be a cycle
  // that keeps both alive. Retire is used because Close would wait for the upload that is making
  // this call.
  upload->Start([weak = std::weak_ptr<SplitConnection>(conn)] {
    if (auto c = weak.lock()) c->Retire();
  });
  return std::shared_ptr<lifetime::Connection>(conn);
}

XhttpTransportConfig XhttpConfigFrom(const XhttpSettings& settings) {
  XhttpTransportConfig c;
  c.path = settings.path.empty() ? "/" : settings.path;
  c.host = settings.host;
  c.mode = settings.mode;
  return c;
}

namespace {

// The host must come without a port, since a colon outside brackets is read as IPv6. Host "a::b"
// with port 8443 gives "[a::b]:8443"; "peer.test" with 443 gives "peer.test".
std::string authorityOf(const std::string& host, uint16_t port) {
  std::string out =
      host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
  if (port != 443) out += ":" + std::to_string(port);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<XhttpTransport>> NewXhttpTransport(XhttpTransportConfig config,
                                                                XhttpEndpoint endpoint,
                                                                const OutboundEnv& env) {
  if (!endpoint.server.ip.valid() && endpoint.server.domain.empty()) {
    return base::Fail(base::Wrap(ErrHandlerConfig, "%w: XHTTP server without an address"));
  }
  // The clock is dereferenced, so env must carry one.
  auto parts = std::make_unique<XhttpTransport::Parts>(*env.clock);
  parts->env = env;
  parts->server = endpoint.server;
  parts->tls = std::move(endpoint.tls);
  parts->reality = endpoint.reality.has_value();
  if (endpoint.reality) parts->reality_options = std::move(*endpoint.reality);
  parts->version = httpwire::DecideVersion(parts->reality, true, parts->tls.alpn);
  const std::string address =
      endpoint.server.ip.valid() ? endpoint.server.ip.String() : endpoint.server.domain;
  // Read from parts because the endpoint's TLS and Reality settings have been moved there. The
  // reference stays valid while parts lives.
  const std::string& server_name =
      parts->reality ? parts->reality_options.server_name : parts->tls.server_name;
  std::string host = !config.host.empty()   ? config.host
                     : !server_name.empty() ? server_name
                                            : address;
  // "x" becomes "/x", and an empty path becomes "/".
  if (!config.path.starts_with('/')) config.path = "/" + config.path;
  // Each text is checked, even one the URL does not use: a bad server name refuses the dials
  // although a configured host takes its place.
  for (const std::string* text : std::initializer_list<const std::string*>{
           &config.host, &config.path, &server_name, &address}) {
    if (base::Error e = CheckRequestText(*text, false)) parts->refused = e;
  }
  // Set after the loop, so HTTP/3 is the error reported when a text is bad too.
  if (parts->version == httpwire::Version::k3) parts->refused = httpwire::ErrHttp3Unsupported;
  parts->url = StreamTarget{"https", authorityOf(host, endpoint.server.port), config.path};
  // For example "peer.test 443 tcp". It never changes within a transport, so its cache holds a
  // single manager.
  parts->key = address + " " + std::to_string(endpoint.server.port) + " tcp";
  // The copy must come before the move on the next line, which empties config.
  parts->config = config;
  parts->shared_config = std::make_shared<const XhttpTransportConfig>(std::move(config));
  return std::make_unique<XhttpTransport>(std::move(parts));
}

}  // namespace quilo::second
