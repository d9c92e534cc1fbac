// The server side: one UDP socket, the routing of its packets to connections by connection ID,
// and the connections it makes for new clients.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

#include "proxyengine/quic/internal.h"
#include "proxyengine/quic/wire.h"

namespace quilo::quic {
namespace {

// Packets waiting for one connection's thread before more are dropped.
constexpr size_t kMaxInbox = 1024;
// Reads of the socket (kRecvSlots datagrams each) before the listener looks at its tables.
constexpr int kReadBatches = 4;

}  // namespace

// The identity check is there because a thread that joins itself would deadlock. The credentials
// go last: GnuTLS sessions made in NewConnection refer to them and hold no copy.
ListenerState::~ListenerState() {
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  if (cred) gnutls_certificate_free_credentials(cred);
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(const ServerOptions& options) {
  if (options.alpn.empty()) return base::Fail(base::Wrap(ErrSettings, "%w: no alpn"));
  auto l = std::make_shared<ListenerState>();
  l->options = options;
  l->alpn = options.alpn;
  l->clock = options.clock ? options.clock : &base::RealClock();
  if (gnutls_certificate_allocate_credentials(&l->cred) != 0) {
    return base::Fail(base::Wrap(ErrSettings, "%w: tls credentials"));
  }
  // gnutls_datum_t has no const form, hence the casts; GnuTLS only reads the PEM text here.
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(options.cert_pem.data())),
                      static_cast<unsigned>(options.cert_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(options.key_pem.data())),
                     static_cast<unsigned>(options.key_pem.size())};
  int rv = gnutls_certificate_set_x509_key_mem(l->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rv < 0) {
    return base::Fail(
        base::Wrap(ErrSettings, std::string("%w: certificate and key: ") + gnutls_strerror(rv)));
  }
  // Without a valid address the listener binds to the IPv6 unspecified address.
  base::IpAddress address = options.address.valid() ? options.address : base::IpAddress::V6({});
  auto sock = socket::UdpSocket::Bind(address, options.port);
  if (!sock) return base::Fail(sock.error());
  l->socket = std::move(*sock);
  l->socket.SetBufferSizes(kSocketBuffer, kSocketBuffer);
  // The port is read back from the socket, since a requested port of 0 lets the system choose one.
  // port() reports this value, and local_sa becomes the local end of the path of each new
  // connection.
  l->local = {address, l->socket.LocalPort()};
  l->local_len = ToSockaddr(l->local, l->local_sa);
  auto poller = socket::Poller::Create();
  if (!poller) return base::Fail(poller.error());
  l->poller = std::move(*poller);
  if (auto e = l->poller.Add(l->socket.handle(), 1)) return base::Fail(e);
  // The thread starts last because Run reads the options, credentials, socket and poller without a
  // lock, so they must be complete by now. It gets a bare pointer, as Listener::Close joins it
  // before the Listener lets go of the state.
  l->thread = std::thread([raw = l.get()] { raw->Run(); });
  return std::unique_ptr<Listener>(new Listener(std::move(l)));
}

Listener::~Listener() { Close(); }

uint16_t Listener::port() const { return state_->local.port; }

// Waits for a connection, the end of the context or Close. Closing wins: connections still in the
// queue are then not handed out. A connection that is ready wins over a context that has ended,
// because wait returns the predicate's value.
base::Result<std::shared_ptr<Connection>> Listener::Accept(const base::Context& ctx) {
  std::unique_lock lock(state_->mu);
  const bool ok = state_->cv.wait(lock, ctx.StopToken(),
                                  [&] { return state_->closed || !state_->ready.empty(); });
  if (state_->closed) return base::Fail(ErrClosed);
  if (!ok) return base::Fail(ctx.Err());
  auto c = std::move(state_->ready.front());
  state_->ready.pop_front();
  return std::shared_ptr<Connection>(new Connection(std::move(c)));
}

// Stops in a fixed order: mark closed, stop and join the listener thread, then end the
// connections. Once the thread is joined, no packet can make a connection that the copy of all
// would miss. The destructor calls this again after an explicit Close; by then the thread is no
// longer joinable and the tables are empty.
void Listener::Close() {
  ListenerState& l = *state_;
  {
    std::lock_guard lock(l.mu);
    l.closed = true;
    l.cv.notify_all();
  }
  l.poller.Stop();
  if (l.thread.joinable()) l.thread.join();
  std::vector<std::shared_ptr<ConnState>> conns;
  {
    std::lock_guard lock(l.mu);
    conns = l.all;
  }
  // Joined without holding mu, because Forget takes it: a connection thread that reports its end
  // there would otherwise wait for this one forever.
  for (auto& c : conns) c->CloseAndJoin(0, {});
  // The tables are swapped into locals declared outside the locked block, so the last references
  // are dropped after mu is released.
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::vector<std::shared_ptr<ConnState>> all, ended;
  std::deque<std::shared_ptr<ConnState>> ready;
  {
    std::lock_guard lock(l.mu);
    by_cid.swap(l.by_cid);
    all.swap(l.all);
    ended.swap(l.ended);
    ready.swap(l.ready);
  }
}

// Takes a connection out of the tables but moves its references to ended instead of dropping them,
// so that its destructor does not run here under mu. Run, or Close, releases them later. by_cid is
// searched to the end because one connection is entered under several IDs; all has it once.
void ListenerState::Forget(ConnState* c) {
  std::lock_guard lock(mu);
  for (auto it = by_cid.begin(); it != by_cid.end();) {
    if (it->second.get() == c) {
      ended.push_back(std::move(it->second));
      it = by_cid.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->get() == c) {
      ended.push_back(std::move(*it));
      all.erase(it);
      break;
    }
  }
  // Run waits without a timeout, so without this the ended connections would stay until the next
  // packet.
  poller.Wake();
}

void ListenerState::Run() {
  std::array<socket::Poller::Ready, 4> ready_handles;
  RecvSlots slots;
  std::vector<uint8_t> plain;
  std::vector<std::shared_ptr<ConnState>> woken;
  for (;;) {
    auto n = poller.Wait(ready_handles, std::chrono::milliseconds(-1));
    if (!n) return;
    // Declared outside the locked block, so ended connections are destroyed after mu is released,
    // also on the return below.
    std::vector<std::shared_ptr<ConnState>> release;
    {
      std::lock_guard lock(mu);
      release.swap(ended);
      if (closed) return;
    }
    release.clear();
    // The limit brings the loop back to ended and closed even when packets arrive without a pause.
    for (int round = 0; round < kReadBatches; ++round) {
      auto got = socket.RecvMany(slots.slots);
      if (!got || *got == 0) break;
      for (size_t i = 0; i < *got; ++i) {
        const socket::UdpSocket::Datagram& d = slots.slots[i];
        if (d.truncated) continue;  // larger than any packet a client may send
        std::span<const uint8_t> data(d.buf.data(), d.size);
        if (options.obfuscator) {
          // A packet that cannot be decoded is dropped silently. Otherwise data points into plain,
          // which the next packet overwrites; that is fine because Route copies the bytes.
          if (!options.obfuscator->Deobfuscate(data, plain)) continue;
          data = plain;
        }
        Route(data, d.from, woken);
      }
      // Each connection is woken once for what this read brought it.
      for (auto& c : woken) c->Wake();
      woken.clear();
      // A batch that is not full means the socket had nothing more to give, which saves another
      // read.
      if (*got < kRecvSlots) break;
    }
  }
}

// Puts a copy of the packet in the inbox of its connection, making the connection first if the ID
// is unknown. mu is released before NewConnection, which locks it itself. The connection is added
// to woken once, however many packets it got, and the reference there keeps it alive until Run
// wakes it.
void ListenerState::Route(std::span<const uint8_t> packet, const socket::Address& from,
                          std::vector<std::shared_ptr<ConnState>>& woken) {
  auto key = RouteKey(packet);
  if (!key) return;
  std::shared_ptr<ConnState> c;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    auto it = by_cid.find(*key);
    if (it != by_cid.end()) c = it->second;
  }
  if (!c) {
    ngtcp2_pkt_hd hd;
    // Only a packet that can open a connection passes. Others with an unknown ID, such as late
    // ones for a connection already forgotten, are dropped without an answer.
    if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;
    auto made = NewConnection(hd, from);
    if (!made) return;
    c = std::move(*made);
  }
  {
    std::lock_guard lock(c->inbox_mu);
    // To the peer a dropped packet looks like loss on the network, and QUIC sends lost stream data
    // again.
    if (c->inbox.size() >= kMaxInbox) return;
    std::vector<uint8_t> data;
    // Reusing a spare buffer keeps its capacity, so assign seldom has to allocate.
    if (!c->spare.empty()) {
      data = std::move(c->spare.back());
      c->spare.pop_back();
    }
    data.assign(packet.begin(), packet.end());
    c->inbox.push_back({std::move(data), from});
  }
  if (std::find(woken.begin(), woken.end(), c) == woken.end()) woken.push_back(std::move(c));
}

// Sets up TLS and ngtcp2 for a client's first packet, then enters the connection in the tables and
// starts it. A failure before the tables are filled leaves nothing to undo there.
base::Result<std::shared_ptr<ConnState>> ListenerState::NewConnection(const ngtcp2_pkt_hd& hd,
                                                                      const socket::Address& from) {
  auto c = std::make_shared<ConnState>();
  c->server = true;
  c->clock = clock;
  c->obfuscator = options.obfuscator;
  c->datagrams = options.datagrams;
  c->listener = shared_from_this();
  auto poller = socket::Poller::Create();
  if (!poller) return base::Fail(poller.error());
  c->poller = std::move(*poller);
  c->remote = from;
  c->remote_len = ToSockaddr(from, c->remote_sa);
  c->local_sa = local_sa;
  c->local_len = local_len;
  ConnRefInit(*c);

  // No session tickets are sent, and the TLS EndOfEarlyData message is left out because QUIC does
  // not use it.
  if (gnutls_init(&c->session, GNUTLS_SERVER | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA) !=
      0) {
    return base::Fail(base::Wrap(ErrSettings, "%w: tls session"));
  }
  if (auto e = SetPriority(c->session)) return base::Fail(e);
  if (ngtcp2_crypto_gnutls_configure_server_session(c->session) != 0) {
    return base::Fail(base::Wrap(ErrSettings, "%w: tls session for quic"));
  }
  if (gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, cred) != 0) {
    return base::Fail(base::Wrap(ErrSettings, "%w: tls credentials"));
  }
  if (auto e = SetAlpn(c->session, alpn, true)) return base::Fail(e);
  // The ngtcp2 crypto callbacks get only the TLS session and find the connection through this
  // pointer. It points into c, so c must not move.
  gnutls_session_set_ptr(c->session, &c->conn_ref);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Configure({options.congestion, options.idle_timeout, options.datagrams, options.flow,
             options.obfuscator ? options.obfuscator->Overhead() : 0},
            c->Now(), settings, params);
  // The client compares this with the ID it chose for its first packet, and the handshake fails if
  // they differ.
  params.original_dcid = hd.dcid;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
    return base::Fail(base::Wrap(ErrSettings, "%w: no random connection id"));
  }
  ngtcp2_path path{};
  path.local = {&c->local_sa.sa, c->local_len};
  path.remote = {&c->remote_sa.sa, c->remote_len};
  ngtcp2_callbacks cb = Callbacks(true);
  // The client's source ID is the destination of our packets, and the random scid is our own.
  int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) {
    return base::Fail(base::Wrap(ErrSettings, std::string("%w: ") + ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  {
    std::lock_guard lock(mu);
    // The client addresses its first packets to the ID it made up and switches to scid once it has
    // our answer, so both must lead here.
    by_cid[CidKey(hd.dcid)] = c;
    by_cid[CidKey(scid)] = c;
    all.push_back(c);
  }
  // Starts only after the tables are filled: a Forget that came earlier would find nothing and the
  // entries would stay.
  c->Start();
  return c;
}

}  // namespace quilo::quic
