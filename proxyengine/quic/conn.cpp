// The connection's engine: its thread, ngtcp2's callbacks, sending and receiving packets, and
// the stream and datagram calls of the public classes.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "proxyengine/quic/internal.h"
#include "proxyengine/quic/wire.h"

namespace quilo::quic {
namespace {

// Bytes written to a stream and not yet handed to ngtcp2 before Write waits.
constexpr uint64_t kMaxUnsent = 256 << 10;
// Chunk sizes for Write: small writes share a chunk of at least 16 KiB, large ones are split at 64
// KiB. kMaxChunk is also how much of an already read prefix Read tolerates before it shifts the
// buffer.
constexpr size_t kMinChunk = 16 << 10;
constexpr size_t kMaxChunk = 64 << 10;
// Applies to each direction. Datagrams beyond it are dropped without an error.
constexpr size_t kMaxQueuedDatagrams = 1024;
// Reads of the socket (kRecvSlots datagrams each) before the connection sends again.
constexpr int kReadBatches = 4;
// Batches of packets written in one round before the connection reads again; ngtcp2's pacing
// is told after each batch, so that a round sends a burst its congestion controller allows.
constexpr int kMaxBatchesPerFlush = 8;
// The largest packet written (the settings cap it further), and the room for an obfuscator's.
constexpr size_t kMaxPacket = 1500;
constexpr size_t kMaxOverhead = 256;

ConnState* Of(void* user_data) { return static_cast<ConnState*>(user_data); }

// Returns a shared pointer, so the stream outlives its removal from the table while a callback
// still uses it. Null once the stream has closed.
std::shared_ptr<StreamState> Find(ConnState* c, int64_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second;
}

// Credits bytes that will never be read, so that the peer's window does not shrink for good.
void Credit(ConnState* c, int64_t id, uint64_t n, bool stream_too) {
  if (n == 0) return;
  // Left out for a stream the peer has reset: nothing more can arrive on it, so only the
  // connection's window still matters.
  if (stream_too) ngtcp2_conn_extend_max_stream_offset(c->conn, id, n);
  ngtcp2_conn_extend_max_offset(c->conn, n);
}

// ngtcp2 delivers a stream's bytes in order, so the offset is not needed. Stored bytes earn no
// credit until Read takes them, which keeps rx within the window. Bytes for a stream nobody will
// read are credited at once; otherwise they would hold back the connection's other streams.
int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                     size_t size, void* user_data, void*) {
  ConnState* c = Of(user_data);
  auto s = Find(c, id);
  if (!s || s->abandoned || s->rx_err) {
    Credit(c, id, size, true);
    return 0;
  }
  // rx_pos counts the bytes already read at the front of rx. Once all are read, the buffer starts
  // over instead of growing.
  if (s->rx_pos > 0 && s->rx_pos == s->rx.size()) {
    s->rx.clear();
    s->rx_pos = 0;
  }
  s->rx.append(reinterpret_cast<const char*>(data), size);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  c->WakeLater(s);
  return 0;
}

// The stream goes into the table and into the queue that Accept waits on. cv is shared by waiters
// of different kinds, so all of them are woken to check their own condition.
int OnStreamOpen(ngtcp2_conn*, int64_t id, void* user_data) {
  ConnState* c = Of(user_data);
  auto s = c->NewStream(id, false);
  (IsBidi(id) ? c->accept_bidi : c->accept_uni).push_back(std::move(s));
  c->cv.notify_all();
  return 0;
}

// Frees chunks that are acknowledged to their end. ngtcp2 keeps pointers to stream data for
// retransmission, so a chunk has to stay in place until then. With a front chunk of 16,384 bytes
// at tx_front 0, an acknowledgement up to 10,000 frees nothing; one up to 16,384 pops it and moves
// tx_front there.
int OnAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t size, void* user_data, void*) {
  auto s = Find(Of(user_data), id);
  if (!s) return 0;
  const uint64_t acked = offset + size;
  while (!s->tx.empty() && s->tx_front + s->tx.front().size <= acked &&
         s->tx_front + s->tx.front().size <= s->tx_sent) {
    s->tx_front += s->tx.front().size;
    s->tx.pop_front();
  }
  return 0;
}

int OnStreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* user_data,
                  void*) {
  ConnState* c = Of(user_data);
  auto s = Find(c, id);
  if (s) {
    // From now on the Stream's methods no longer pass this id to ngtcp2.
    s->closed = true;
    const bool coded = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
    base::Error reset =
        base::Wrap(ErrStreamReset, coded ? "%w: code " + std::to_string(code) : std::string("%w"));
    // A side that finished properly gets no error: after a FIN the buffered bytes stay readable,
    // and a writer whose bytes were all taken is not told of a reset.
    if (s->can_read && !s->rx_fin && !s->rx_err) s->rx_err = reset;
    if (s->can_write && s->tx_sent < s->tx_end && !s->tx_err) s->tx_err = reset;
    s->cv.notify_all();
    // Only the table's reference goes; the application's Stream keeps the state alive.
    c->streams.erase(id);
  }
  // A stream the peer opened has ended, so the peer may open one more. The number it may have open
  // at a time stays what Configure announced.
  if (!IsLocal(id, c->server)) {
    if (IsBidi(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  return 0;
}

int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user_data, void*) {
  auto s = Find(Of(user_data), id);
  if (s && !s->rx_err) {
    // What arrived and was not read is dropped with the stream; its credit goes back.
    Credit(Of(user_data), id, s->rx.size() - s->rx_pos, false);
    s->rx.clear();
    s->rx_pos = 0;
    s->rx_err = base::Wrap(ErrStreamReset, "%w: code " + std::to_string(code));
    s->cv.notify_all();
  }
  return 0;
}

// Ends only the sending side: a blocked Write wakes and returns the error, while reading goes on.
int OnStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user_data, void*) {
  auto s = Find(Of(user_data), id);
  if (s && !s->tx_err) {
    s->tx_err = base::Wrap(ErrStreamReset,
                           "%w: the peer stopped reading (code " + std::to_string(code) + ")");
    s->cv.notify_all();
  }
  return 0;
}

int OnExtendMaxStreams(ngtcp2_conn*, uint64_t, void* user_data) {
  // Wakes the callers of Open that wait for the peer to allow more streams.
  Of(user_data)->cv.notify_all();
  return 0;
}

int OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user_data, void*) {
  ConnState* c = Of(user_data);
  auto s = Find(c, id);
  if (s) {
    // Flush set the flag when the peer's window was used up. It must be cleared before Schedule,
    // which skips blocked streams.
    s->blocked = false;
    c->Schedule(*s);
  }
  return 0;
}

int OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t size, void* user_data) {
  ConnState* c = Of(user_data);
  if (!c->datagrams) return 0;
  // A reader that falls behind loses the newest datagrams, as a full socket queue would.
  if (c->dgram_in.size() < kMaxQueuedDatagrams) c->dgram_in.emplace_back(data, data + size);
  // Waiters are notified once by WakeWaiters, not once per datagram.
  c->wake_conn = true;
  return 0;
}

// Runs with mu held, so whoever waits for handshake_done sees alpn filled in as well.
int OnHandshakeCompleted(ngtcp2_conn*, void* user_data) {
  ConnState* c = Of(user_data);
  c->handshake_done = true;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->session, &proto) == 0) {
    c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  c->cv.notify_all();
  if (c->server && c->listener) {
    // Taken while the connection's mu is held. The order is connection first, then listener;
    // taking them the other way round could deadlock.
    std::lock_guard lock(c->listener->mu);
    if (!c->listener->closed) {
      c->listener->ready.push_back(c->shared_from_this());
      c->listener->cv.notify_all();
    }
  }
  return 0;
}

void OnRand(uint8_t* dest, size_t size, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
}

int OnNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t size, void* user_data) {
  // Both the ID and its stateless reset token must be unpredictable, so a failing random source is
  // reported to ngtcp2 as an error.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, size) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = size;
  ConnState* c = Of(user_data);
  if (c->server && c->listener) {
    std::lock_guard lock(c->listener->mu);
    // Lets the listener find this connection by the new ID. A connection has one entry for each ID
    // in use.
    c->listener->by_cid[CidKey(*cid)] = c->shared_from_this();
  }
  return 0;
}

int OnRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  ConnState* c = Of(user_data);
  if (c->server && c->listener) {
    std::shared_ptr<ConnState> dropped;  // released after the lock, never the last reference
    std::lock_guard lock(c->listener->mu);
    auto it = c->listener->by_cid.find(CidKey(*cid));
    // The entry is touched only if it still belongs to this connection.
    if (it != c->listener->by_cid.end() && it->second.get() == c) {
      // The reference is moved to the listener rather than released here: were it the last one,
      // ~ConnState would run in the middle of an ngtcp2 callback.
      c->listener->ended.push_back(std::move(it->second));
      c->listener->by_cid.erase(it);
      c->listener->poller.Wake();
    }
  }
  return 0;
}

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->conn;
}

}  // namespace

// ---- Shared setup ----

ngtcp2_callbacks Callbacks(bool server) {
  // The cryptographic work is left to ngtcp2's own helpers; the On functions connect the rest to
  // ConnState. They run inside ngtcp2 calls that Run makes with mu held, so they change the state
  // freely and must not lock mu themselves.
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAcked;
  cb.stream_open = OnStreamOpen;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.stream_stop_sending = OnStopSending;
  cb.extend_max_local_streams_bidi = OnExtendMaxStreams;
  cb.extend_max_local_streams_uni = OnExtendMaxStreams;
  cb.extend_max_stream_data = OnExtendMaxStreamData;
  cb.recv_datagram = OnRecvDatagram;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnNewConnectionId;
  cb.remove_connection_id = OnRemoveConnectionId;
  return cb;
}

void ConnRefInit(ConnState& c) {
  c.conn_ref.get_conn = GetConn;
  c.conn_ref.user_data = &c;
}

// ---- ConnState ----

RecvSlots::RecvSlots() : memory(kRecvSlots * kRecvSlot), slots(kRecvSlots) {
  // The slots are views into one allocation: slot i starts at byte i * kRecvSlot, so memory must
  // not be resized afterwards.
  for (size_t i = 0; i < kRecvSlots; ++i) slots[i].buf = {memory.data() + i * kRecvSlot, kRecvSlot};
}

// The order matters: first the thread ends, then a running timer callback, as both use this
// object. The ngtcp2 connection goes before the TLS session it refers to.
ConnState::~ConnState() {
  Join();
  timer.StopAndWait();
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
  if (own_cred) gnutls_certificate_free_credentials(own_cred);
}

ngtcp2_tstamp ConnState::Now() const {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Monotonic().time_since_epoch())
          .count());
}

// A bidirectional stream works both ways; a unidirectional one is written by the side that opened
// it and read by the other. The stream and the table refer to each other's owner, a cycle that Run
// breaks when it ends.
std::shared_ptr<StreamState> ConnState::NewStream(int64_t id, bool local) {
  auto s = std::make_shared<StreamState>();
  s->conn = shared_from_this();
  s->id = id;
  s->local = local;
  const bool bidi = IsBidi(id);
  s->can_write = bidi || local;
  s->can_read = bidi || !local;
  streams[id] = s;
  return s;
}

// queued is true exactly while the id is in sendable, so a stream stands in the line once. The
// caller holds mu.
void ConnState::Schedule(StreamState& s) {
  if (s.queued || s.blocked || !s.HasPending()) return;
  s.queued = true;
  sendable.push_back(s.id);
}

void ConnState::Start() {
  // Creates the timer with a far-off time and stops it at once, so that ArmTimer only needs Reset.
  // It exists before the thread starts, because Run uses it.
  timer = clock->AfterFunc(std::chrono::hours(24 * 365), [this] { Wake(); });
  timer.Stop();
  thread = std::thread([this] { Run(); });
}

// join_mu lets several closers call this together: the first joins, the others wait and find
// nothing left to join. A thread cannot join itself, so a call from the connection's own thread
// returns at once.
void ConnState::Join() {
  std::lock_guard lock(join_mu);
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

// The first caller's code and reason are kept; later callers just wait. The connection's thread
// sends the close, and it needs mu to do so, hence the inner scope.
void ConnState::CloseAndJoin(uint64_t code, std::string_view reason) {
  {
    std::lock_guard lock(mu);
    if (!close_requested) {
      close_requested = true;
      close_code = code;
      close_reason = std::string(reason);
    }
  }
  Wake();
  Join();
}

void ConnState::SendPacket(const uint8_t* data, size_t size, const ngtcp2_path& path) {
  // data was not built in the batch buffer. Sending the pending batch first keeps the order of
  // packets and leaves the buffer's start free.
  SendBatch();
  std::memcpy(BatchRoom(), data, size);
  Commit(size, path);
  SendBatch();
}

// Where the next packet is to be written: right behind the packets already in the batch. The
// buffer has room for one more packet with its overhead beyond a full batch, so a packet can be
// built before it is known whether it joins.
uint8_t* ConnState::BatchRoom() {
  if (tx.buf.empty()) tx.buf.resize(socket::UdpSocket::kMaxBatchBytes + kMaxPacket + kMaxOverhead);
  return tx.buf.data() + tx.size;
}

void ConnState::Commit(size_t n, const ngtcp2_path& path) {
  thread_local std::vector<uint8_t> masked;
  uint8_t* p = tx.buf.data() + tx.size;
  size_t len = n;
  const socket::Address to = server ? FromSockaddr(path.remote.addr) : remote;
  if (obfuscator) {
    obfuscator->Obfuscate({p, n}, masked);
    len = masked.size();
    if (len > tx.buf.size() - tx.size) {
      // More than the obfuscator said it adds: this one goes on its own.
      SendBatch();
      socket::UdpSocket& out = server ? listener->socket : socket;
      (void)out.SendSegments(to, masked, masked.size());
      return;
    }
    std::memcpy(p, masked.data(), len);
  }
  const bool joins = tx.count > 0 && !tx.closed && to == tx.to && len <= tx.segment &&
                     tx.size + len <= socket::UdpSocket::kMaxBatchBytes;
  if (tx.count > 0 && !joins) {
    // SendBatch resets the counters but leaves the bytes, so the packet can still be moved to the
    // front from its old place. The two ranges may overlap, hence memmove.
    const size_t at = tx.size;
    SendBatch();
    std::memmove(tx.buf.data(), tx.buf.data() + at, len);
  }
  if (tx.count == 0) {
    tx.segment = len;
    tx.to = to;
  }
  tx.size += len;
  ++tx.count;
  if (len < tx.segment) tx.closed = true;
  if (tx.count == socket::UdpSocket::kMaxSegments || tx.closed) SendBatch();
}

void ConnState::SendBatch() {
  if (tx.count == 0) return;
  // The connections of a server share the listener's socket; a client has its own.
  socket::UdpSocket& out = server ? listener->socket : socket;
  // A batch the system refuses is lost like any other packets; the peer's recovery resends it.
  (void)out.SendSegments(tx.to, {tx.buf.data(), tx.size}, tx.segment);
  tx.size = 0;
  tx.count = 0;
  tx.closed = false;
}

// Collects a stream for WakeWaiters. to_wake keeps it from being listed twice when many packets of
// one round carry its data.
void ConnState::WakeLater(const std::shared_ptr<StreamState>& s) {
  if (s->to_wake) return;
  s->to_wake = true;
  wake.push_back(s);
}

void ConnState::WakeWaiters() {
  for (auto& s : wake) {
    s->to_wake = false;
    s->cv.notify_all();
  }
  wake.clear();
  if (wake_conn) {
    wake_conn = false;
    cv.notify_all();
  }
}

void ConnState::SendClose(const ngtcp2_connection_close_error& ccerr, ngtcp2_tstamp now) {
  std::array<uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn, &ps.path, &pi, buf.data(), ngtcp2_conn_get_max_tx_udp_payload_size(conn), &ccerr, now);
  if (n > 0) SendPacket(buf.data(), static_cast<size_t>(n), ps.path);
}

// The first reason stays; later calls change nothing. Blocked callers wake here, while the thread
// itself stops when Run next looks at ended.
void ConnState::End(base::Error why) {
  if (ended) return;
  ended = true;
  err = std::move(why);
  cv.notify_all();
  for (auto& [id, s] : streams) s->cv.notify_all();
}

// Turns an ngtcp2 error into the connection's end. Before the handshake is done most errors are
// wrapped in ErrHandshake, with the cause as text, which is what Dial returns.
void ConnState::Fail(int liberr, ngtcp2_tstamp now) {
  switch (liberr) {
    // The peer has closed the connection. A draining endpoint must not send, so there is no
    // SendClose.
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      base::Error peer = base::Wrap(ErrPeerClosed, "%w: " + CloseText(cc));
      End(handshake_done ? peer : base::Wrap(ErrHandshake, "%w: " + peer.Text()));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      End(handshake_done ? ErrIdleTimeout
                         : base::Wrap(ErrHandshake, "%w: " + ErrIdleTimeout.Text()));
      return;
    case NGTCP2_ERR_DROP_CONN:
      End(base::Wrap(ErrQuic, "%w: dropped"));
      return;
    case NGTCP2_ERR_CRYPTO: {
      // The reason the certificate check gives is preferred; the alert's number is used only when
      // there is none.
      std::string why = VerifyText(session);
      if (why.empty()) why = "tls alert " + std::to_string(ngtcp2_conn_get_tls_alert(conn));
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
      SendClose(cc, now);
      End(base::Wrap(handshake_done ? ErrQuic : ErrHandshake, "%w: " + why));
      return;
    }
    default: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
      SendClose(cc, now);
      base::Error e = base::Wrap(ErrQuic, std::string("%w: ") + ngtcp2_strerror(liberr));
      End(handshake_done ? e : base::Wrap(ErrHandshake, "%w: " + e.Text()));
      return;
    }
  }
}

void ConnState::ReadPacket(const uint8_t* data, size_t size, const socket::Address& from,
                           ngtcp2_tstamp now) {
  thread_local std::vector<uint8_t> plain;
  // The listener took the server's packets out of their disguise already, to route them.
  if (obfuscator && !server) {
    // A packet that does not decode is dropped and the connection goes on.
    if (!obfuscator->Deobfuscate({data, size}, plain)) return;
    data = plain.data();
    size = plain.size();
  }
  ngtcp2_sockaddr_union from_sa{};
  ngtcp2_path path{};
  path.local.addr = &local_sa.sa;
  path.local.addrlen = local_len;
  // A server takes the address the packet really came from, so ngtcp2 can notice that the client
  // has moved. A client has a single fixed path.
  if (server) {
    path.remote.addrlen = ToSockaddr(from, from_sa);
    path.remote.addr = &from_sa.sa;
  } else {
    path.remote.addr = &remote_sa.sa;
    path.remote.addrlen = remote_len;
  }
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, size, now);
  if (rv != 0) Fail(rv, now);
}

// Returns 0 when no datagram can be sent. The caller holds mu.
size_t ConnState::MaxDatagramLocked() const {
  if (!datagrams || !handshake_done || ended) return 0;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  // A short header (flags, the peer's connection ID, a packet number of up to 4 bytes), the
  // AEAD tag, and the frame's type and length.
  const size_t header = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16;
  const size_t frame = 1 + 8;
  const size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  if (packet <= header + frame) return 0;
  // With packets of 1452 bytes and an 8-byte connection ID the header takes 1 + 8 + 4 + 16 = 29
  // and the frame 9, which leaves 1414 for the payload.
  const size_t by_packet = packet - header - frame;
  const uint64_t by_peer =
      rp->max_datagram_frame_size > frame ? rp->max_datagram_frame_size - frame : 0;
  return static_cast<size_t>(std::min<uint64_t>(by_packet, by_peer));
}

// Writes what may leave now: datagrams first, then streams in turn. True means that the round's
// limit stopped it with work possibly left, and Run comes back without waiting. After a failure it
// returns false and ended is set.
bool ConnState::Flush(ngtcp2_tstamp now) {
  const size_t max = std::min(kMaxPacket, ngtcp2_conn_get_max_tx_udp_payload_size(conn));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  size_t unpaced = 0;  // packets written since ngtcp2's pacing was last told
  int batches = 0;
  // After each packet: a full batch goes out and ngtcp2 learns when the next may leave, which
  // ends the round once the limit is reached.
  auto written = [&](size_t n) {
    Commit(n, ps.path);
    if (++unpaced < socket::UdpSocket::kMaxSegments) return true;
    SendBatch();
    ngtcp2_conn_update_pkt_tx_time(conn, now);
    unpaced = 0;
    return ++batches < kMaxBatchesPerFlush;
  };
  bool more = false;

  int missed = 0;  // packets in a row that the first datagram did not fit into
  for (int guard = 0; handshake_done && !dgram_out.empty() && guard < 4096; ++guard) {
    int accepted = 0;
    ngtcp2_vec v{dgram_out.front().data(), dgram_out.front().size()};
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, BatchRoom(), max, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, now);
    if (n < 0) {
      // These errors concern the datagram, not the connection, so only the datagram is dropped.
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        dgram_out.pop_front();
        continue;
      }
      SendBatch();
      Fail(static_cast<int>(n), now);
      return false;
    }
    if (accepted) {
      dgram_out.pop_front();
      missed = 0;
    } else if (n > 0 && ++missed == 2) {
      // It does not fit even into a packet of its own: it is lost, as on a smaller path.
      dgram_out.pop_front();
      missed = 0;
    }
    // Nothing may be written at present, so the remaining datagrams wait for a later round.
    if (n == 0) break;
    if (!written(static_cast<size_t>(n))) {
      more = true;
      break;
    }
  }

  // Each pass offers ngtcp2 the data of one stream. With none ready it passes id -1, which lets
  // ngtcp2 write acknowledgements and other control frames and finish a packet begun earlier. The
  // loop ends when there is nothing to write or the round's limit is reached.
  for (int guard = 0; !more && guard < 1 << 16; ++guard) {
    std::shared_ptr<StreamState> s;
    // Skips ids whose stream has closed, is blocked or has nothing left to send since it was
    // queued.
    while (!sendable.empty() && !s) {
      s = Find(this, sendable.front());
      sendable.pop_front();
      if (s) {
        s->queued = false;
        if (s->blocked || !s->HasPending()) s = nullptr;
      }
    }
    std::array<ngtcp2_vec, 4> vec;
    size_t count = 0;
    uint64_t pending = 0;
    bool fin = false;
    int64_t id = -1;
    if (s) {
      id = s->id;
      uint64_t off = s->tx_front;
      for (const Chunk& c : s->tx) {
        if (count == vec.size()) break;
        const uint64_t chunk_end = off + c.size;
        if (chunk_end > s->tx_sent) {
          // Leaves out what ngtcp2 already took. With chunks of 16,384 and 5,000 bytes from offset
          // 0 and tx_sent at 10,000, the first vector holds the last 6,384 bytes of its chunk, the
          // second all 5,000, and pending is 11,384.
          const uint64_t skip = s->tx_sent > off ? s->tx_sent - off : 0;
          vec[count++] = {c.data.get() + skip, static_cast<size_t>(c.size - skip)};
          pending += c.size - skip;
        }
        off = chunk_end;
      }
      // The end is announced only if these vectors reach it. A stream with more chunks than vec
      // holds must send the rest first.
      fin = s->fin_requested && s->tx_sent + pending == s->tx_end;
    }
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize datalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, BatchRoom(), max, &datalen,
                                               flags, id, vec.data(), count, now);
    // -1 means that no stream frame was written; 0 is a valid result, for a FIN without data.
    // ngtcp2 may take only part of what was offered, so tx_sent moves by datalen. A Write waiting
    // for room is woken.
    if (s && datalen >= 0) {
      s->tx_sent += static_cast<uint64_t>(datalen);
      if (fin && s->tx_sent == s->tx_end) s->fin_sent = true;
      WakeLater(s);
    }
    if (n < 0) {
      // The peer's flow control allows no more. The stream stays out of sendable until
      // OnExtendMaxStreamData clears the flag.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (s) s->blocked = true;
        continue;
      }
      // Only this stream can no longer send; the connection and its other streams go on.
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s && !s->tx_err) {
          s->tx_err = base::Wrap(ErrStreamReset, "%w: stream shut");
          WakeLater(s);
        }
        continue;
      }
      // The packet still has room and stays open inside ngtcp2. Nothing is committed, so BatchRoom
      // returns the same place and the next pass continues that packet.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (s) Schedule(*s);
        continue;
      }
      SendBatch();
      Fail(static_cast<int>(n), now);
      return false;
    }
    if (s) {
      // Not taken (the congestion window is full): it goes first next time.
      if (datalen < 0 && s->HasPending() && !s->blocked) {
        s->queued = true;
        sendable.push_front(s->id);
      } else {
        // To the back of the line if it has more, so that streams take turns.
        Schedule(*s);
      }
    }
    if (n == 0) break;
    if (!written(static_cast<size_t>(n))) more = true;
  }
  // The last batch is usually not full; it must not wait for the next round.
  SendBatch();
  if (unpaced > 0) ngtcp2_conn_update_pkt_tx_time(conn, now);
  return more;
}

// Moves the timer only to an earlier time. If it is armed for 50 ms and the expiry is now 80 ms,
// it stays: it wakes Run early, and the next call arms it anew. An expiry of 30 ms resets it.
// UINT64_MAX in armed means that no timer is pending.
void ConnState::ArmTimer(ngtcp2_tstamp now) {
  if (armed != UINT64_MAX && armed <= now) armed = UINT64_MAX;  // it fired, or is about to
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == UINT64_MAX || expiry >= armed) return;
  armed = expiry;
  // The clock moved on while the packets were handled: the delay counts from its reading now.
  const ngtcp2_tstamp current = std::max(now, Now());
  timer.Reset(std::chrono::nanoseconds(expiry > current ? expiry - current : 0));
}

// The connection's thread. Each round handles a close request, incoming packets, expired timers
// and outgoing packets in this order, holding mu throughout; it is released only while waiting in
// the poller. Every way out of the loop leads to the cleanup below.
void ConnState::Run() {
  std::array<socket::Poller::Ready, 4> ready;
  std::unique_ptr<RecvSlots> slots;
  if (!server) slots = std::make_unique<RecvSlots>();
  std::deque<InboxPacket> packets;
  bool wait = false;  // the first round sends the client's first packet
  for (;;) {
    if (wait) {
      // Waits without a limit of its own: the socket, a call to Wake or the timer, which calls
      // Wake, ends it.
      auto n = poller.Wait(ready, std::chrono::milliseconds(-1));
      if (!n) {
        std::lock_guard lock(mu);
        End(base::Wrap(ErrQuic, "%w: " + n.error().Text()));
        break;
      }
    }
    wait = true;
    std::unique_lock lock(mu);
    if (ended) break;
    ngtcp2_tstamp now = Now();
    if (close_requested) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_application_error(
          &cc, close_code, reinterpret_cast<const uint8_t*>(close_reason.data()),
          close_reason.size());
      // In these periods the connection is already being closed, and a new close frame is not due.
      if (!ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
        SendClose(cc, now);
      }
      End(ErrClosed);
      break;
    }
    if (server) {
      {
        std::lock_guard in(inbox_mu);
        // Takes all waiting packets in one step, so inbox_mu is not held while they are processed.
        packets.swap(inbox);
      }
      for (auto& p : packets) {
        if (ended) break;
        ReadPacket(p.data.data(), p.data.size(), p.from, now);
      }
      std::lock_guard in(inbox_mu);
      for (auto& p : packets) {
        // Used buffers are kept for later packets, up to a fixed number.
        if (spare.size() < kRecvSlots * 4) spare.push_back(std::move(p.data));
      }
      packets.clear();
    } else {
      // The number of reads is limited, so that a steady stream of packets cannot hold off
      // acknowledgements and data going out.
      for (int round = 0; round < kReadBatches && !ended; ++round) {
        auto got = socket.RecvMany(slots->slots);
        if (!got || *got == 0) break;
        for (size_t i = 0; i < *got && !ended; ++i) {
          const socket::UdpSocket::Datagram& d = slots->slots[i];
          // Not from the server, or larger than any packet the server may send.
          if (d.from.ip.Unmap() != remote.ip.Unmap() || d.from.port != remote.port) continue;
          if (d.truncated) continue;
          ReadPacket(d.buf.data(), d.size, d.from, now);
        }
        // A batch that is not full means that the socket has been emptied.
        if (*got < kRecvSlots) break;
      }
    }
    WakeWaiters();
    if (ended) break;
    // Handling one expiry can leave another that is already due, so a few are handled in a row.
    for (int i = 0; i < 8 && !ended; ++i) {
      if (ngtcp2_conn_get_expiry(conn) > now) break;
      int rv = ngtcp2_conn_handle_expiry(conn, now);
      if (rv != 0) Fail(rv, now);
    }
    if (ended) break;
    const bool more = Flush(now);
    WakeWaiters();
    if (ended) break;
    ArmTimer(now);
    // A timer that fell due meanwhile is handled at once rather than left to the clock, and so
    // is what the round's limit left to write.
    if (more || ngtcp2_conn_get_expiry(conn) <= Now()) wait = false;
  }
  timer.Stop();
  {
    std::lock_guard lock(mu);
    // A round that ended early may have left streams in wake; this notifies them and drops the
    // references.
    WakeWaiters();
  }
  // Holds the streams past the lock, so that they are notified and released without mu.
  std::vector<std::shared_ptr<StreamState>> streams_left;
  {
    std::lock_guard lock(mu);
    // The streams refer back to the connection: the tables go, so that the last Stream and the
    // Connection free it.
    for (auto& [id, s] : streams) streams_left.push_back(s);
    streams.clear();
    accept_bidi.clear();
    accept_uni.clear();
    sendable.clear();
  }
  for (auto& s : streams_left) s->cv.notify_all();
  streams_left.clear();
  if (server && listener) listener->Forget(this);
}

// ---- Connection ----

Connection::~Connection() { Close(); }

// Returns only after the connection's thread has ended, except on that thread itself. The
// destructor calls it too.
void Connection::Close(uint64_t app_code, std::string_view reason) {
  state_->CloseAndJoin(app_code, reason);
}

// Empty while the connection is alive.
base::Error Connection::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

base::Error Connection::Wait(const base::Context& ctx) const {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait(lock, ctx.StopToken(), [&] { return state_->ended; })) return ctx.Err();
  return state_->err;
}

std::string Connection::NegotiatedAlpn() const {
  std::lock_guard lock(state_->mu);
  return state_->alpn;
}

socket::Address Connection::RemoteAddress() const {
  std::lock_guard lock(state_->mu);
  return state_->remote;
}

namespace {

// Waits until the peer allows another stream of this kind. Opening sends nothing by itself: the
// peer learns of the stream with its first frame.
base::Result<std::unique_ptr<Stream>> Open(ConnState& c, const base::Context& ctx, bool bidi) {
  std::unique_lock lock(c.mu);
  for (;;) {
    const bool ok = c.cv.wait(lock, ctx.StopToken(), [&] {
      // ended is tested first, so ngtcp2 is not asked about a connection that is over.
      return c.ended || (bidi ? ngtcp2_conn_get_streams_bidi_left(c.conn)
                              : ngtcp2_conn_get_streams_uni_left(c.conn)) > 0;
    });
    if (c.ended) return base::Fail(c.err);
    if (!ok) return base::Fail(ctx.Err());
    int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) continue;
    if (rv != 0) return base::Fail(base::Wrap(ErrQuic, std::string("%w: ") + ngtcp2_strerror(rv)));
    return ConnState::Hand(c.NewStream(id, true));
  }
}

base::Result<std::unique_ptr<Stream>> Accept(ConnState& c, const base::Context& ctx, bool bidi) {
  std::unique_lock lock(c.mu);
  auto& queue = bidi ? c.accept_bidi : c.accept_uni;
  const bool ok = c.cv.wait(lock, ctx.StopToken(), [&] { return c.ended || !queue.empty(); });
  // The queue comes before ended and the context, so a stream that has already arrived is handed
  // out in either case.
  if (!queue.empty()) {
    auto s = std::move(queue.front());
    queue.pop_front();
    return ConnState::Hand(std::move(s));
  }
  if (c.ended) return base::Fail(c.err);
  if (!ok) return base::Fail(ctx.Err());
  return base::Fail(ErrQuic);
}

}  // namespace

base::Result<std::unique_ptr<Stream>> Connection::OpenBidi(const base::Context& ctx) {
  return Open(*state_, ctx, true);
}
base::Result<std::unique_ptr<Stream>> Connection::OpenUni(const base::Context& ctx) {
  return Open(*state_, ctx, false);
}
base::Result<std::unique_ptr<Stream>> Connection::AcceptBidi(const base::Context& ctx) {
  return Accept(*state_, ctx, true);
}
base::Result<std::unique_ptr<Stream>> Connection::AcceptUni(const base::Context& ctx) {
  return Accept(*state_, ctx, false);
}

base::Error Connection::SendDatagram(std::span<const uint8_t> payload) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->ended) return state_->err;
    if (!state_->datagrams) return ErrNoDatagrams;
    const size_t max = state_->MaxDatagramLocked();
    if (max == 0) return ErrNoDatagrams;
    if (payload.size() > max) {
      return base::Wrap(ErrDatagramTooLarge, "%w: " + std::to_string(payload.size()) +
                                                 " bytes, at most " + std::to_string(max));
    }
    // A full queue drops the datagram and still reports success: delivery is not promised, so an
    // empty error means no more than that the call was valid.
    if (state_->dgram_out.size() >= kMaxQueuedDatagrams) return {};
    state_->dgram_out.emplace_back(payload.begin(), payload.end());
  }
  state_->Wake();
  return {};
}

base::Result<std::vector<uint8_t>> Connection::ReceiveDatagram(const base::Context& ctx) {
  std::unique_lock lock(state_->mu);
  if (!state_->datagrams) return base::Fail(ErrNoDatagrams);
  const bool ok = state_->cv.wait(lock, ctx.StopToken(),
                                  [&] { return state_->ended || !state_->dgram_in.empty(); });
  // Run leaves dgram_in alone when it ends, so datagrams that arrived before the end can still be
  // taken.
  if (!state_->dgram_in.empty()) {
    auto d = std::move(state_->dgram_in.front());
    state_->dgram_in.pop_front();
    return d;
  }
  if (state_->ended) return base::Fail(state_->err);
  if (!ok) return base::Fail(ctx.Err());
  return base::Fail(ErrQuic);
}

size_t Connection::MaxDatagramPayload() const {
  std::lock_guard lock(state_->mu);
  return state_->MaxDatagramLocked();
}

base::Result<std::vector<uint8_t>> Connection::ExportKeyingMaterial(
    std::string_view label, std::span<const uint8_t> context, size_t size) {
  // The connection's thread uses the same TLS session, so the export happens under mu.
  std::lock_guard lock(state_->mu);
  if (!state_->handshake_done) return base::Fail(base::Wrap(ErrQuic, "%w: no handshake yet"));
  std::vector<uint8_t> out(size);
  int rv = gnutls_prf_rfc5705(state_->session, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), size,
                              reinterpret_cast<char*>(out.data()));
  if (rv != 0) {
    return base::Fail(
        base::Wrap(ErrQuic, std::string("%w: exporting keying material: ") + gnutls_strerror(rv)));
  }
  return out;
}

// ---- Stream ----

Stream::~Stream() {
  StreamState& s = *state_;
  ConnState& c = *s.conn;
  {
    std::lock_guard lock(c.mu);
    // Makes OnRecvStreamData discard and credit whatever still arrives.
    s.abandoned = true;
    if (!c.ended && !s.closed) {
      Credit(&c, s.id, s.rx.size() - s.rx_pos, true);
      s.rx.clear();
      s.rx_pos = 0;
      if (s.can_read && !s.rx_fin && !s.rx_err) ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
      if (s.can_write && !s.fin_requested && !s.tx_err) {
        ngtcp2_conn_shutdown_stream_write(c.conn, s.id, 0);
      }
    }
  }
  c.Wake();
}

int64_t Stream::id() const { return state_->id; }

// Returns 0 at the end of the stream, or for an empty buf when no data is waiting. Buffered bytes
// come before the FIN and the connection's end, so data that arrived in time is still read; a
// stream error comes before the data.
base::Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  StreamState& s = *state_;
  ConnState& c = *s.conn;
  std::unique_lock lock(c.mu);
  if (!s.can_read) return base::Fail(base::Wrap(datapath::ErrProtocol, "%w: a send-only stream"));
  for (;;) {
    if (s.rx_err) return base::Fail(s.rx_err);
    if (s.rx_pos < s.rx.size()) break;
    if (s.rx_fin) return 0;
    if (c.ended) return base::Fail(c.err);
    if (s.closed) return base::Fail(base::Wrap(ErrStreamReset, "%w: stream closed"));
    if (buf.empty()) return 0;
    s.cv.wait(lock);
  }
  const size_t n = std::min(buf.size(), s.rx.size() - s.rx_pos);
  std::memcpy(buf.data(), s.rx.data() + s.rx_pos, n);
  s.rx_pos += n;
  if (s.rx_pos == s.rx.size()) {
    s.rx.clear();
    s.rx_pos = 0;
  } else if (s.rx_pos >= kMaxChunk) {
    s.rx.erase(0, s.rx_pos);
    s.rx_pos = 0;
  }
  if (!c.ended && !s.closed) {
    // The bytes have left the buffer, so the peer may send as many again. The thread is woken to
    // send it the larger window.
    Credit(&c, s.id, n, true);
    lock.unlock();
    c.Wake();
  }
  return n;
}

// Returns once data is copied into chunks, not when it is sent or acknowledged. After an error,
// part of the data may already be queued or sent.
base::Error Stream::Write(std::span<const uint8_t> data) {
  StreamState& s = *state_;
  ConnState& c = *s.conn;
  std::unique_lock lock(c.mu);
  if (!s.can_write) return base::Wrap(datapath::ErrProtocol, "%w: a receive-only stream");
  size_t off = 0;
  while (off < data.size()) {
    if (s.tx_err) return s.tx_err;
    if (c.ended) return c.err;
    if (s.fin_requested) return base::Wrap(datapath::ErrProtocol, "%w: write after CloseWrite");
    const uint64_t unsent = s.tx_end - s.tx_sent;
    if (unsent >= kMaxUnsent) {
      s.cv.wait(lock);
      continue;
    }
    // With 200,000 bytes unsent there is room for 62,144 more. Bytes that were sent and await
    // acknowledgement do not count.
    size_t n = std::min<uint64_t>(data.size() - off, kMaxUnsent - unsent);
    while (n > 0) {
      if (s.tx.empty() || s.tx.back().size == s.tx.back().capacity) {
        Chunk chunk;
        // 100 bytes get a chunk of 16,384, which later writes fill up. 100,000 bytes get one of
        // 65,536 and then one of 34,464.
        chunk.capacity = std::clamp(n, kMinChunk, kMaxChunk);
        chunk.data = std::make_unique<uint8_t[]>(chunk.capacity);
        // With no chunks left, the next one starts at the stream offset tx_end. Flush and OnAcked
        // count the chunks' positions from tx_front.
        if (s.tx.empty()) s.tx_front = s.tx_end;
        s.tx.push_back(std::move(chunk));
      }
      Chunk& last = s.tx.back();
      const size_t take = std::min(n, last.capacity - last.size);
      std::memcpy(last.data.get() + last.size, data.data() + off, take);
      last.size += take;
      s.tx_end += take;
      off += take;
      n -= take;
    }
    c.Schedule(s);
    // The thread needs mu to send. After it is locked again, the loop repeats the checks, since
    // the stream may have failed meanwhile.
    lock.unlock();
    c.Wake();
    lock.lock();
  }
  return {};
}

// Does not wait: the FIN follows the bytes already queued. Further calls do nothing.
void Stream::CloseWrite() {
  StreamState& s = *state_;
  ConnState& c = *s.conn;
  {
    std::lock_guard lock(c.mu);
    if (!s.can_write || s.fin_requested) return;
    s.fin_requested = true;
    c.Schedule(s);
  }
  c.Wake();
}

// Ends both directions at once. An error that is already set stays; otherwise later calls return
// ErrAborted. Unread bytes are dropped and credited, and the peer gets the code.
void Stream::Reset(uint64_t code) {
  StreamState& s = *state_;
  ConnState& c = *s.conn;
  {
    std::lock_guard lock(c.mu);
    if (!s.rx_err) s.rx_err = datapath::ErrAborted;
    if (!s.tx_err) s.tx_err = datapath::ErrAborted;
    if (!c.ended && !s.closed) {
      Credit(&c, s.id, s.rx.size() - s.rx_pos, true);
      s.rx.clear();
      s.rx_pos = 0;
      ngtcp2_conn_shutdown_stream(c.conn, s.id, code);
    }
    // A Read or Write blocked in another thread has to wake to see the error.
    s.cv.notify_all();
  }
  c.Wake();
}

void Stream::Abort() { Reset(0); }

}  // namespace quilo::quic
