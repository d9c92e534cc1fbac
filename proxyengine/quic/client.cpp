// The client side: the UDP socket, the TLS session with its certificate check, and the
// handshake that Dial waits for.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "proxyengine/datapath/outbound.h"
#include "proxyengine/quic/internal.h"
#include "proxyengine/quic/wire.h"

namespace quilo::quic {

// The switch has no default, so a compiler can point out a new enumerator; a value outside the
// enum ends up as Cubic.
ngtcp2_cc_algo CcAlgo(Congestion c) {
  switch (c) {
    case Congestion::kNewReno:
      return NGTCP2_CC_ALGO_RENO;
    case Congestion::kBbr:
      return NGTCP2_CC_ALGO_BBR;
    case Congestion::kCubic:
      break;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

// Fills in settings, which steer this end, and params, which are announced to the peer. now must
// come from the same clock as the timestamps given to ngtcp2 later, because it becomes the
// connection's starting time.
void Configure(const Tuning& t, ngtcp2_tstamp now, ngtcp2_settings& settings,
               ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.cc_algo = CcAlgo(t.congestion);
  // Room for the obfuscator's bytes inside a 1500-byte path; no probing past it.
  settings.max_tx_udp_payload_size = 1452 - std::min<size_t>(t.overhead, 256);
  settings.no_pmtud = 1;
  // The same values as the initial limits announced below, so ngtcp2's automatic tuning has no
  // room to widen the windows.
  settings.max_window = t.flow.connection_window;
  settings.max_stream_window = t.flow.stream_window;
  // The handshake lasts as long as the caller's context allows (and the idle timeout).
  settings.handshake_timeout = UINT64_MAX;

  ngtcp2_transport_params_default(&params);
  // "Local" is seen from this end: the first limit covers streams opened here, the second those
  // the peer opens. Both get the same window.
  params.initial_max_stream_data_bidi_local = t.flow.stream_window;
  params.initial_max_stream_data_bidi_remote = t.flow.stream_window;
  params.initial_max_stream_data_uni = t.flow.stream_window;
  params.initial_max_data = t.flow.connection_window;
  params.initial_max_streams_bidi = t.flow.max_incoming_bidi;
  params.initial_max_streams_uni = t.flow.max_incoming_uni;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.idle_timeout).count());
  // Zero tells the peer that DATAGRAM frames are not accepted.
  params.max_datagram_frame_size = t.datagrams ? 65535 : 0;
  // What a receiving slot holds (with the obfuscator's bytes), so that no packet is cut.
  params.max_udp_payload_size = kMaxUdpPayload;
}

// QUIC runs on TLS 1.3 only, and it forbids the middlebox compatibility mode that TLS over TCP may
// use, so both are fixed here.
base::Error SetPriority(gnutls_session_t session) {
  const char* where = nullptr;
  int rv = gnutls_priority_set_direct(
      session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", &where);
  if (rv != 0) return base::Wrap(ErrSettings, std::string("%w: tls: ") + gnutls_strerror(rv));
  return {};
}

base::Error SetAlpn(gnutls_session_t session, const std::vector<std::string>& alpn, bool server) {
  std::vector<gnutls_datum_t> protos;
  for (const std::string& p : alpn) {
    // The entries only point into alpn's strings, which is enough because GnuTLS copies the names.
    // The const_cast is there because gnutls_datum_t has no const form.
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                      static_cast<unsigned>(p.size())});
  }
  // Mandatory: the handshake fails when the two sides share no protocol. On a server its own order
  // of preference decides.
  unsigned flags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  int rv = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                     flags);
  if (rv != 0) return base::Wrap(ErrSettings, std::string("%w: alpn: ") + gnutls_strerror(rv));
  return {};
}

namespace {

// Whatever is created is stored in c at once, so an early return needs no cleanup: ~ConnState
// frees the credentials and the session if they exist.
base::Error SetupClientTls(ConnState& c, const TlsClient& tls) {
  if (gnutls_certificate_allocate_credentials(&c.own_cred) != 0) {
    return base::Wrap(ErrSettings, "%w: tls credentials");
  }
  if (!tls.insecure) {
    // Roots given by the caller replace the system's; they are not added to them.
    if (tls.roots) {
      for (const base::Certificate& cert : tls.roots->certificates()) {
        std::string der = cert.Der();
        gnutls_datum_t d{reinterpret_cast<unsigned char*>(der.data()),
                         static_cast<unsigned>(der.size())};
        // Returns the number of certificates loaded, so only a negative value is an error.
        if (gnutls_certificate_set_x509_trust_mem(c.own_cred, &d, GNUTLS_X509_FMT_DER) < 0) {
          return base::Wrap(ErrSettings, "%w: a root certificate does not load");
        }
      }
    } else if (gnutls_certificate_set_x509_system_trust(c.own_cred) < 0) {
      return base::Wrap(ErrSettings, "%w: the system's roots do not load");
    }
  }
  // QUIC has no EndOfEarlyData message, so GnuTLS is told to leave it out.
  if (gnutls_init(&c.session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    return base::Wrap(ErrSettings, "%w: tls session");
  }
  if (auto e = SetPriority(c.session)) return e;
  if (ngtcp2_crypto_gnutls_configure_client_session(c.session) != 0) {
    return base::Wrap(ErrSettings, "%w: tls session for quic");
  }
  // ngtcp2's GnuTLS glue gets from the session to the connection through this pointer. conn_ref is
  // a member of c, so it lives as long as the session.
  gnutls_session_set_ptr(c.session, &c.conn_ref);
  if (gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, c.own_cred) != 0) {
    return base::Wrap(ErrSettings, "%w: tls credentials");
  }
  if (auto e = SetAlpn(c.session, tls.alpn, false)) return e;
  const bool is_ip = base::IpAddress::Parse(tls.server_name).has_value();
  // The server name extension carries DNS names only. An IP literal is not sent, but it is still
  // checked against the certificate below.
  if (!tls.server_name.empty() && !is_ip) {
    gnutls_server_name_set(c.session, GNUTLS_NAME_DNS, tls.server_name.data(),
                           tls.server_name.size());
  }
  // The chain must lead to a root and name the server (a DNS name, or an IP literal as an
  // address), as for TLS over TCP.
  if (!tls.insecure) gnutls_session_set_verify_cert(c.session, tls.server_name.c_str(), 0);
  return {};
}

}  // namespace

// Checks the options before it opens anything, then builds the socket, TLS session and ngtcp2
// connection without locking, since no other thread knows c yet. From Start on, the connection's
// thread works on c, and Dial touches it only under mu.
base::Result<std::shared_ptr<Connection>> Connection::Dial(const base::Context& ctx,
                                                           const ClientOptions& options) {
  if (!options.address.valid() || options.port == 0) {
    return base::Fail(base::Wrap(ErrSettings, "%w: no server address"));
  }
  if (options.tls.alpn.empty()) return base::Fail(base::Wrap(ErrSettings, "%w: no alpn"));
  if (options.tls.server_name.empty() && !options.tls.insecure) {
    return base::Fail(base::Wrap(ErrHandshake, "%w: no server name to verify"));
  }
  auto c = std::make_shared<ConnState>();
  c->clock = options.clock ? options.clock : &base::RealClock();
  c->obfuscator = options.obfuscator;
  c->datagrams = options.datagrams;
  c->remote = {options.address.Unmap(), options.port};

  // A server on this machine is reached without the pin, as DialTcp does.
  auto sock = datapath::OpenEngineUdp(options.address.IsLoopback() ? datapath::SocketOptions{}
                                                                   : options.socket);
  if (!sock) return base::Fail(sock.error());
  c->socket = std::move(*sock);
  c->socket.SetBufferSizes(kSocketBuffer, kSocketBuffer);
  auto poller = socket::Poller::Create();
  if (!poller) return base::Fail(poller.error());
  c->poller = std::move(*poller);
  if (auto e = c->poller.Add(c->socket.handle(), 1)) return base::Fail(e);

  // conn is still null here. GetConn reads it at the time of the call, so the reference can be set
  // up first.
  ConnRefInit(*c);
  if (auto e = SetupClientTls(*c, options.tls)) return base::Fail(e);

  c->remote_len = ToSockaddr(c->remote, c->remote_sa);
  // The local end as ngtcp2 sees it: the unspecified address of the server's family. Every
  // packet of the connection goes through this one socket, so the path never changes.
  socket::Address local{
      c->remote.ip.IsV4() ? base::IpAddress::V4({0, 0, 0, 0}) : base::IpAddress::V6({}),
      c->socket.LocalPort()};
  c->local_len = ToSockaddr(local, c->local_sa);
  ngtcp2_path path{};
  path.local = {&c->local_sa.sa, c->local_len};
  path.remote = {&c->remote_sa.sa, c->remote_len};

  // dcid is a provisional name for the server, used until it picks its own; scid is the ID the
  // server puts on its packets to this client.
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
    return base::Fail(base::Wrap(ErrSettings, "%w: no random connection id"));
  }
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Configure({options.congestion, options.idle_timeout, options.datagrams, options.flow,
             options.obfuscator ? options.obfuscator->Overhead() : 0},
            c->Now(), settings, params);
  ngtcp2_callbacks cb = Callbacks(false);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, c.get());
  if (rv != 0) {
    return base::Fail(base::Wrap(ErrSettings, std::string("%w: ") + ngtcp2_strerror(rv)));
  }
  // Has to happen before Start: the crypto callbacks take the TLS session from the connection.
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  // Zero or less leaves ngtcp2's keep-alive off.
  if (options.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn,
        static_cast<ngtcp2_duration>(std::chrono::nanoseconds(options.keep_alive).count()));
  }
  c->Start();
  // From here conn's destructor closes the connection and joins its thread, so the error returns
  // below stop the thread as well.
  std::shared_ptr<Connection> conn(new Connection(c));
  std::unique_lock lock(c->mu);
  const bool ok = c->cv.wait(lock, ctx.StopToken(), [&] { return c->handshake_done || c->ended; });
  // Checked first, because a connection can finish its handshake and end before this thread wakes.
  // If it has not ended and ok is false, the context ran out.
  if (c->ended) {
    base::Error why = c->err;
    lock.unlock();
    return base::Fail(why);
  }
  if (!ok) {
    // Close takes mu and waits for a thread that needs mu, so the lock must be released first.
    lock.unlock();
    conn->Close();
    return base::Fail(base::Wrap(ErrHandshake, "%w: " + ctx.Err().Text()));
  }
  return conn;
}

}  // namespace quilo::quic
