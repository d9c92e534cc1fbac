// The state behind Connection, Stream and Listener, shared by the client and the server side.
//
// Lock rules: ConnState::mu guards the ngtcp2 connection, its TLS session and every StreamState
// of the connection; the connection's thread holds it while it runs ngtcp2, and callers hold it
// for the few ngtcp2 calls they make (opening, crediting, shutting down streams). ngtcp2's
// callbacks therefore run under it. ListenerState::mu guards the listener's tables and may be
// taken under a ConnState::mu, never the other way round. No lock is held while a thread is
// joined.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/socket/poller.h"
#include "proxyengine/quic/quic.h"

namespace quilo::quic {

// Sending data of one stream: ngtcp2 refers to it until the peer acknowledged it, so a chunk
// never moves or grows past its capacity.
struct Chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  size_t capacity = 0;
};

struct StreamState {
  std::shared_ptr<ConnState> conn;
  int64_t id = -1;
  bool can_read = false;
  bool can_write = false;
  bool local = false;          // opened by this side
  std::condition_variable cv;  // waits on conn->mu: data, credit, the end

  // Everything below is guarded by conn->mu.
  std::string rx;  // received and not yet read, from rx_pos
  size_t rx_pos = 0;
  bool rx_fin = false;
  base::Error rx_err;
  std::deque<Chunk> tx;        // written, not yet acknowledged
  uint64_t tx_front = 0;       // the stream offset of tx.front()'s first byte
  uint64_t tx_sent = 0;        // handed to ngtcp2 up to here
  uint64_t tx_end = 0;         // written up to here
  bool fin_requested = false;  // CloseWrite
  bool fin_sent = false;
  base::Error tx_err;
  bool queued = false;     // in the connection's sending queue
  bool blocked = false;    // waits for the peer's MAX_STREAM_DATA
  bool closed = false;     // ngtcp2 closed the stream
  bool abandoned = false;  // the Stream was dropped: data that arrives is discarded
  bool to_wake = false;    // in the connection's wake list for this round

  bool HasPending() const {
    return !closed && !tx_err && (tx_sent < tx_end || (fin_requested && !fin_sent));
  }
};

struct ListenerState;

// The largest UDP payload a connection receives (the peer is told so), and the room a slot of
// the receiving side has for it with an obfuscator's bytes.
inline constexpr size_t kMaxUdpPayload = 3840;
inline constexpr size_t kRecvSlot = 4096;
// Datagrams read in one system call.
inline constexpr size_t kRecvSlots = 64;
// The socket buffers asked for, so that a burst is not dropped at the socket.
inline constexpr int kSocketBuffer = 4 << 20;

// Receive slots for one reading thread: kRecvSlots buffers of kRecvSlot bytes.
struct RecvSlots {
  RecvSlots();
  std::vector<uint8_t> memory;
  std::vector<socket::UdpSocket::Datagram> slots;
};

// Packets written and not yet sent, back to back, to one address: each `segment` bytes but the
// last, so that they leave in one system call.
struct TxBatch {
  std::vector<uint8_t> buf;
  size_t size = 0;
  size_t segment = 0;
  size_t count = 0;
  bool closed = false;  // the last one is shorter than the segment: nothing more joins
  socket::Address to;
};

// A packet the listener routed to a connection; its buffer is reused.
struct InboxPacket {
  std::vector<uint8_t> data;
  socket::Address from;
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  ~ConnState();

  // Fixed before the thread starts.
  bool server = false;
  base::Clock* clock = nullptr;
  std::shared_ptr<PacketObfuscator> obfuscator;
  bool datagrams = false;
  socket::Poller poller;
  socket::UdpSocket socket;                 // the client's own
  std::shared_ptr<ListenerState> listener;  // the server's
  ngtcp2_sockaddr_union local_sa{};
  ngtcp2_socklen local_len = 0;
  ngtcp2_crypto_conn_ref conn_ref{};
  gnutls_certificate_credentials_t own_cred = nullptr;  // the client's

  mutable std::mutex mu;           // see the lock rules above
  std::condition_variable_any cv;  // handshake, the end, streams and datagrams to take, credit
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  socket::Address remote;
  ngtcp2_sockaddr_union remote_sa{};
  ngtcp2_socklen remote_len = 0;
  bool handshake_done = false;
  std::string alpn;
  base::Error err;  // why the connection ended; empty while it runs
  bool ended = false;
  bool close_requested = false;
  uint64_t close_code = 0;
  std::string close_reason;
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> accept_bidi, accept_uni;
  std::deque<int64_t> sendable;
  std::deque<std::vector<uint8_t>> dgram_out, dgram_in;
  ngtcp2_tstamp armed = UINT64_MAX;  // when the timer is due
  base::Timer timer;
  // Waiters to wake once the thread's round is over, rather than for every packet: streams
  // that got data or room to write, and the connection's cv for datagrams.
  std::vector<std::shared_ptr<StreamState>> wake;
  bool wake_conn = false;
  TxBatch tx;  // the connection's thread's only

  // The packets the listener routed here, for the server side, and spent buffers for it to
  // reuse.
  std::mutex inbox_mu;
  std::deque<InboxPacket> inbox;
  std::vector<std::vector<uint8_t>> spare;

  // Joins the thread once (Close, the listener, the destructor); never from the thread itself.
  std::mutex join_mu;
  std::thread thread;

  ngtcp2_tstamp Now() const;
  void Wake() { poller.Wake(); }
  void Start();
  void Run();
  // Asks the thread to send CONNECTION_CLOSE and end, and waits for it.
  void CloseAndJoin(uint64_t code, std::string_view reason);
  void Join();

  // The rest run under mu.
  void Schedule(StreamState& s);
  // Writes what is due; true when it stopped at its limit for one round with more to write.
  bool Flush(ngtcp2_tstamp now);
  void Fail(int liberr, ngtcp2_tstamp now);
  void End(base::Error why);
  // Sends the packets batched so far and then this one, at once.
  void SendPacket(const uint8_t* data, size_t size, const ngtcp2_path& path);
  // The room for the next packet at the batch's end, for at most `max` bytes.
  uint8_t* BatchRoom();
  // Adds the n bytes written at BatchRoom to the batch (through the obfuscator), sending the
  // batch when it is full or the packet cannot join it.
  void Commit(size_t n, const ngtcp2_path& path);
  void SendBatch();
  // Stream s has news for its waiters (data, room); they are woken at the round's end.
  void WakeLater(const std::shared_ptr<StreamState>& s);
  void WakeWaiters();
  void ReadPacket(const uint8_t* data, size_t size, const socket::Address& from, ngtcp2_tstamp now);
  void SendClose(const ngtcp2_connection_close_error& ccerr, ngtcp2_tstamp now);
  void ArmTimer(ngtcp2_tstamp now);
  size_t MaxDatagramLocked() const;
  std::shared_ptr<StreamState> NewStream(int64_t id, bool local);
  static std::unique_ptr<Stream> Hand(std::shared_ptr<StreamState> s) {
    return std::unique_ptr<Stream>(new Stream(std::move(s)));
  }
};

struct ListenerState : std::enable_shared_from_this<ListenerState> {
  ~ListenerState();

  ServerOptions options;
  base::Clock* clock = nullptr;
  socket::UdpSocket socket;
  socket::Address local;
  ngtcp2_sockaddr_union local_sa{};
  ngtcp2_socklen local_len = 0;
  gnutls_certificate_credentials_t cred = nullptr;
  std::vector<std::string> alpn;  // kept for the sessions' ALPN lists
  socket::Poller poller;
  std::thread thread;

  std::mutex mu;                   // guards everything below
  std::condition_variable_any cv;  // a connection is ready, or the listener closed
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::vector<std::shared_ptr<ConnState>> all;    // every connection not yet ended
  std::deque<std::shared_ptr<ConnState>> ready;   // handshake done, not yet accepted
  std::vector<std::shared_ptr<ConnState>> ended;  // released on the listener's thread
  bool closed = false;

  void Run();
  // Hands one packet to its connection (making one for a new client); the connection goes into
  // woken to be woken once the batch of packets is routed.
  void Route(std::span<const uint8_t> packet, const socket::Address& from,
             std::vector<std::shared_ptr<ConnState>>& woken);
  base::Result<std::shared_ptr<ConnState>> NewConnection(const ngtcp2_pkt_hd& hd,
                                                         const socket::Address& from);
  // Called by a connection as it ends: its IDs and its entry go.
  void Forget(ConnState* c);
};

// ngtcp2's callbacks for one side.
ngtcp2_callbacks Callbacks(bool server);
// Points the crypto helper's reference (the TLS session's pointer) at the connection.
void ConnRefInit(ConnState& c);

// What both sides set up alike.
struct Tuning {
  Congestion congestion = Congestion::kCubic;
  std::chrono::milliseconds idle_timeout{0};
  bool datagrams = false;
  FlowLimits flow;
  size_t overhead = 0;  // the obfuscator's
};
void Configure(const Tuning& t, ngtcp2_tstamp now, ngtcp2_settings& settings,
               ngtcp2_transport_params& params);
// The TLS 1.3 priorities QUIC needs; an error names GnuTLS's reason.
base::Error SetPriority(gnutls_session_t session);
// ALPN protocols for a session (mandatory: no common protocol ends the handshake).
base::Error SetAlpn(gnutls_session_t session, const std::vector<std::string>& alpn, bool server);

}  // namespace quilo::quic
