#include "proxyengine/wireguard/device.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/once.h"
#include "base/random.h"
#include "proxyengine/wireguard/cookie.h"
#include "proxyengine/wireguard/messages.h"
#include "proxyengine/wireguard/noise.h"
#include "proxyengine/wireguard/obfuscation.h"
#include "proxyengine/wireguard/peer.h"
#include "proxyengine/wireguard/timers.h"
#include "proxyengine/wireguard/uapi.h"

namespace quilo::wireguard {

namespace {

// The largest IP packet read from the packet device, and the room a sealed datagram needs
// around it.
constexpr size_t kMaxPacket = 65535;
constexpr size_t kBufferSize = kTransportHeaderSize + kMaxPacket + 16 + kTagSize;

// More initiations than this within one second put the responder under load: it then wants
// proof of the sender's address (a cookie) before it does the costly part of a handshake.
constexpr uint32_t kUnderLoadInitiations = 64;

// A random delay of 0 to 333 ms added to each resend, so that peers do not resend in step.
std::chrono::milliseconds resendJitter() {
  auto bytes = base::RandomBytes(4);
  if (!bytes) return std::chrono::milliseconds(0);
  const uint32_t r = LoadLe32(reinterpret_cast<const uint8_t*>(bytes->data()));
  return std::chrono::milliseconds(r % (kRekeyTimeoutJitterMax.count() + 1));
}

// What IpcSet will do, worked out before anything changes: everything that can fail.
struct Plan {
  ObfuscationParams params;
  bool identity_changes = false;
  std::optional<LocalIdentity> identity;  // the new key (none: the key is removed)
  // Handshakes of the peers that stay, under the new key.
  std::map<PublicKey, std::unique_ptr<Handshake>> rekeyed;
  // Per peer line of the text: the new handshake of a new peer or a new pre-shared key (null:
  // the peer keeps its own).
  std::vector<std::unique_ptr<Handshake>> handshakes;
};

base::Error refuse(std::string_view why) {
  return base::Wrap(ErrUapiRejected, "%w: " + std::string(why));
}

// What the index table knows of a local index: the peer, and the session when it is one
// (null for our initiation in progress).
struct IndexEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
};

class TunnelDevice final : public Device {
 public:
  TunnelDevice(std::shared_ptr<tun::Device> tun, std::unique_ptr<Bind> bind, DeviceOptions options)
      : tun_(std::move(tun)), bind_(std::move(bind)), clock_(*options.clock) {}
  ~TunnelDevice() override { Close(); }

  base::Error IpcSet(std::string_view uapi) override;
  base::Error Up() override;
  Bind& GetBind() override { return *bind_; }
  base::Error Close() override {
    return close_.Do([&] { return closeAll(); });
  }

 private:
  base::Error closeAll();

  // ---- configuration
  base::Error applyChange(ConfigChange change);
  base::Result<Plan> planChange(const ConfigChange& change);
  base::Error planIdentity(const ConfigChange& change, Plan& plan);
  base::Error planPeers(const ConfigChange& change, Plan& plan);
  base::Error applyPeer(PeerChange& change, std::unique_ptr<Handshake> handshake);
  void removePeerLocked(const PublicKey& key);
  void resetSessionLocked(Peer& peer);
  std::shared_ptr<Peer> peerByKey(std::string_view key_bytes);

  // ---- the loops
  void tunLoop();
  void bindLoop();
  void timerLoop();
  void wakeTimers();
  void runTimers(Peer& peer, base::MonoTime now);

  // ---- sending
  // Seals buffer's payload (at kTransportHeaderSize) on the current session and sends it; when
  // there is none, queues a copy and starts a handshake.
  void sendPacket(Peer& peer, std::span<uint8_t> buffer, size_t size);
  bool sealAndSend(Peer& peer, Keypair& keypair, const socket::Address& to,
                   std::span<uint8_t> buffer, size_t size);
  void sendKeepalive(Peer& peer);
  void sendQueued(Peer& peer, std::deque<QueuedPacket> queued);
  // Starts (or resends) a handshake: the junk datagrams, then the initiation. False when the
  // peer cannot be reached (no endpoint or no key) or the message could not be made.
  bool sendInitiation(Peer& peer);
  void noteTimers(const Peer& peer);

  // ---- receiving
  void handleInitiation(std::span<uint8_t> message, const socket::Address& from);
  void handleResponse(std::span<uint8_t> message, const socket::Address& from);
  void handleCookieReply(std::span<uint8_t> message);
  void handleTransport(std::span<uint8_t> message, const socket::Address& from);
  // The MAC verdict for a handshake message; sends the cookie reply itself when one is due.
  bool admitHandshake(MessageType type, std::span<uint8_t> message, const socket::Address& from);
  bool underLoad(base::MonoTime now);

  // ---- the index table
  uint32_t reserveIndex(const std::shared_ptr<Peer>& peer, std::shared_ptr<Keypair> keypair);
  void setIndexKeypair(uint32_t index, std::shared_ptr<Keypair> keypair);
  void releaseIndex(uint32_t index);
  std::optional<IndexEntry> lookupIndex(uint32_t index);

  ObfuscationParams params() const {
    std::shared_lock lock(config_mu_);
    return params_;
  }

  const std::shared_ptr<tun::Device> tun_;
  const std::unique_ptr<Bind> bind_;
  base::Clock& clock_;

  // Lock order: config_mu_, then a peer's mu, then index_mu_; load_mu_ and timer_mu_ alone.
  // config_mu_ guards the configuration: the fields up to peers_ (shared for reading on the
  // data path, exclusive while IpcSet applies a change or Up and Close change the state).
  mutable std::shared_mutex config_mu_;
  bool up_ = false;
  bool closed_ = false;
  std::optional<LocalIdentity> local_;
  std::unique_ptr<CookieChecker> checker_;
  uint16_t listen_port_ = 0;
  uint32_t fwmark_ = 0;
  ObfuscationParams params_;
  std::map<PublicKey, std::shared_ptr<Peer>> peers_;
  AllowedIps allowed_;

  std::mutex index_mu_;  // guards indices_
  std::unordered_map<uint32_t, IndexEntry> indices_;

  std::mutex load_mu_;  // guards the load window
  base::MonoTime load_window_start_{};
  uint32_t load_count_ = 0;
  uint32_t load_previous_ = 0;

  std::mutex timer_mu_;  // guards the timer thread's wake-up
  std::condition_variable timer_cv_;
  bool timer_wake_ = false;
  bool timer_stop_ = false;
  std::atomic<int64_t> timer_armed_at_{INT64_MAX};  // monotonic ns of the armed wake-up
  base::Timer timer_;

  std::vector<std::thread> threads_;
  base::Once<base::Error> close_{ErrDeviceCloseIncomplete};
};

// ---- configuration ---------------------------------------------------------------------------

base::Error TunnelDevice::IpcSet(std::string_view uapi) {
  auto change = ParseUapi(uapi);
  if (!change) return change.error();
  return applyChange(std::move(*change));
}

base::Error TunnelDevice::applyChange(ConfigChange change) {
  std::unique_lock lock(config_mu_);
  if (closed_) return ErrDeviceClosed;
  // Everything that can fail is done first, on the side: the device changes only once the
  // whole text has passed.
  auto plan = planChange(change);
  if (!plan) return plan.error();
  if (change.fwmark && *change.fwmark != fwmark_) {
    if (base::Error err = bind_->SetMark(*change.fwmark)) {
      return base::Wrap(err, "wireguard fwmark: %w");
    }
    fwmark_ = *change.fwmark;
  }
  if (change.listen_port) listen_port_ = *change.listen_port;
  params_ = plan->params;
  if (plan->identity_changes) {
    local_ = std::move(plan->identity);
    checker_ = local_ ? std::make_unique<CookieChecker>(local_->public_key, clock_) : nullptr;
    // Sessions made under the old key end; the peers get handshakes under the new one.
    for (auto& [key, peer] : peers_) {
      std::lock_guard peer_lock(peer->mu);
      resetSessionLocked(*peer);
      peer->handshake = std::move(plan->rekeyed[key]);
    }
  }
  if (change.replace_peers) {
    while (!peers_.empty()) removePeerLocked(peers_.begin()->first);
  }
  for (size_t i = 0; i < change.peers.size(); ++i) {
    PeerChange& p = change.peers[i];
    if (p.remove) {
      removePeerLocked(p.public_key);
      continue;
    }
    applyPeer(p, std::move(plan->handshakes[i]));
  }
  lock.unlock();
  wakeTimers();
  return {};
}

base::Result<Plan> TunnelDevice::planChange(const ConfigChange& change) {
  Plan plan;
  auto params = MergeObfuscation(params_, change.obfuscation);
  if (!params) return base::Fail(params.error());
  plan.params = *params;
  if (change.listen_port && up_ && *change.listen_port != listen_port_ &&
      *change.listen_port != bind_->Port()) {
    return base::Fail(refuse("listen_port cannot change while the device is up"));
  }
  if (base::Error err = planIdentity(change, plan)) return base::Fail(err);
  if (base::Error err = planPeers(change, plan)) return base::Fail(err);
  return plan;
}

base::Error TunnelDevice::planIdentity(const ConfigChange& change, Plan& plan) {
  if (!change.private_key) return {};
  const std::string& raw = change.private_key->Reveal();
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return c == 0; })) {
    plan.identity_changes = local_.has_value();
    return {};
  }
  auto identity = LocalIdentity::FromPrivateKey(*change.private_key);
  if (!identity) return refuse("private_key is not a usable key");
  if (local_ && local_->private_key.Equals(identity->private_key)) return {};
  plan.identity_changes = true;
  plan.identity = std::move(*identity);
  if (change.replace_peers) return {};
  for (auto& [key, peer] : peers_) {
    if (peer->KeyBytes() == plan.identity->public_key) {
      return refuse("a peer's public_key is the device's own");
    }
    std::lock_guard lock(peer->mu);
    auto hs = Handshake::Create(*plan.identity, peer->KeyBytes(), peer->preshared_key);
    if (!hs) return refuse("a peer's public_key is not usable with the new private_key");
    plan.rekeyed[key] = std::move(*hs);
  }
  return {};
}

base::Error TunnelDevice::planPeers(const ConfigChange& change, Plan& plan) {
  const LocalIdentity* identity = plan.identity_changes
                                      ? (plan.identity ? &*plan.identity : nullptr)
                                      : (local_ ? &*local_ : nullptr);
  // Which keys name a peer that exists at that point of the text, and its pre-shared key.
  std::map<PublicKey, base::Secret> present;
  if (!change.replace_peers) {
    for (auto& [key, peer] : peers_) {
      std::lock_guard lock(peer->mu);
      present[key] = peer->preshared_key;
    }
  }
  plan.handshakes.resize(change.peers.size());
  for (size_t i = 0; i < change.peers.size(); ++i) {
    const PeerChange& p = change.peers[i];
    if (p.remove) {
      present.erase(p.public_key);
      continue;
    }
    const std::string key(reinterpret_cast<const char*>(p.public_key.data()), p.public_key.size());
    if (identity && key == identity->public_key) {
      return refuse("a peer's public_key is the device's own");
    }
    auto it = present.find(p.public_key);
    const bool fresh = it == present.end();
    const bool new_psk = p.preshared_key && (fresh || !it->second.Equals(*p.preshared_key));
    base::Secret psk = p.preshared_key ? *p.preshared_key : (fresh ? base::Secret() : it->second);
    present[p.public_key] = psk;
    if (!identity || !(fresh || new_psk || plan.identity_changes)) continue;
    auto hs = Handshake::Create(*identity, key, psk);
    if (!hs) return refuse("a peer's public_key is not a usable key");
    plan.handshakes[i] = std::move(*hs);
  }
  return {};
}

base::Error TunnelDevice::applyPeer(PeerChange& change, std::unique_ptr<Handshake> handshake) {
  auto& slot = peers_[change.public_key];
  if (!slot) slot = std::make_shared<Peer>(change.public_key, clock_);
  Peer& peer = *slot;
  std::lock_guard lock(peer.mu);
  if (handshake) {
    resetSessionLocked(peer);
    peer.handshake = std::move(handshake);
  }
  if (change.preshared_key) peer.preshared_key = std::move(*change.preshared_key);
  if (change.endpoint) peer.endpoint = *change.endpoint;
  if (change.persistent_keepalive_interval) {
    peer.persistent_keepalive = *change.persistent_keepalive_interval;
    peer.timers.persistent_keepalive = std::chrono::seconds(peer.persistent_keepalive);
  }
  if (change.replace_allowed_ips) allowed_.RemovePeer(&peer);
  for (const base::IpPrefix& prefix : change.allowed_ips) allowed_.Insert(prefix, &peer);
  return {};
}

void TunnelDevice::removePeerLocked(const PublicKey& key) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  std::shared_ptr<Peer> peer = it->second;
  peers_.erase(it);
  allowed_.RemovePeer(peer.get());
  std::lock_guard lock(peer->mu);
  resetSessionLocked(*peer);
  peer->queue.clear();
  peer->endpoint.reset();
  peer->handshake.reset();
}

// Forgets the peer's sessions and handshake in progress (under the peer's lock).
void TunnelDevice::resetSessionLocked(Peer& peer) {
  for (auto* kp : {&peer.current, &peer.previous, &peer.next}) {
    if (*kp) releaseIndex((*kp)->LocalIndex());
    kp->reset();
  }
  if (peer.initiation_index != 0) releaseIndex(peer.initiation_index);
  peer.initiation_index = 0;
  if (peer.handshake) peer.handshake->Clear();
  OnGiveUp(peer.timers);
  OnKeysZeroed(peer.timers);
}

std::shared_ptr<Peer> TunnelDevice::peerByKey(std::string_view key_bytes) {
  if (key_bytes.size() != 32) return nullptr;
  PublicKey key;
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  std::shared_lock lock(config_mu_);
  auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : it->second;
}

// ---- up and close ----------------------------------------------------------------------------

base::Error TunnelDevice::Up() {
  std::unique_lock lock(config_mu_);
  if (closed_) return ErrDeviceClosed;
  if (up_) return ErrDeviceAlreadyUp;
  if (base::Error err = bind_->Open(listen_port_)) return err;
  up_ = true;
  timer_ = clock_.AfterFunc(std::chrono::hours(24 * 365), [this] { wakeTimers(); });
  timer_.Stop();
  threads_.emplace_back([this] { tunLoop(); });
  threads_.emplace_back([this] { bindLoop(); });
  threads_.emplace_back([this] { timerLoop(); });
  lock.unlock();
  wakeTimers();
  return {};
}

base::Error TunnelDevice::closeAll() {
  {
    std::unique_lock lock(config_mu_);
    closed_ = true;
  }
  // Closing the packet device and the bind wakes the two reading loops.
  base::Error tun_err = tun_->Close();
  base::Error bind_err = bind_->Close();
  {
    std::lock_guard lock(timer_mu_);
    timer_stop_ = true;
  }
  timer_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // Only now: the timer thread re-arms the timer until it has ended.
  timer_.StopAndWait();
  {
    std::unique_lock lock(config_mu_);
    while (!peers_.empty()) removePeerLocked(peers_.begin()->first);
    local_.reset();
    checker_.reset();
  }
  return tun_err ? tun_err : bind_err;
}

// ---- the loops -------------------------------------------------------------------------------

void TunnelDevice::tunLoop() {
  std::vector<uint8_t> buffer(kBufferSize);
  const std::span<uint8_t> in = std::span(buffer).subspan(kTransportHeaderSize, kMaxPacket);
  for (;;) {
    auto n = tun_->Read(in);
    // The packet device ends only by closing (or failing for good): either way the loop ends.
    if (!n) return;
    auto addresses = ReadPacketAddresses(in.first(*n));
    if (!addresses) continue;
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock lock(config_mu_);
      if (Peer* p = allowed_.Lookup(addresses->destination)) peer = p->shared_from_this();
    }
    if (peer) sendPacket(*peer, buffer, *n);
  }
}

void TunnelDevice::bindLoop() {
  std::vector<uint8_t> buffer(kBufferSize);
  for (;;) {
    auto got = bind_->Receive(buffer);
    if (!got) return;  // closed, or a failure the bind cannot recover from
    auto classified = Classify(params(), std::span(buffer).first(got->size));
    if (!classified) continue;
    switch (classified->type) {
      case MessageType::kInitiation:
        handleInitiation(classified->message, got->from);
        break;
      case MessageType::kResponse:
        handleResponse(classified->message, got->from);
        break;
      case MessageType::kCookieReply:
        handleCookieReply(classified->message);
        break;
      case MessageType::kTransport:
        handleTransport(classified->message, got->from);
        break;
    }
  }
}

void TunnelDevice::wakeTimers() {
  {
    std::lock_guard lock(timer_mu_);
    timer_wake_ = true;
  }
  timer_cv_.notify_one();
}

// Called after an event changed a peer's timers: wakes the timer thread when that peer now
// needs it sooner than the wake-up that is armed.
void TunnelDevice::noteTimers(const Peer& peer) {
  std::optional<base::MonoTime> next = WhenNext(peer.timers);
  if (next && next->time_since_epoch().count() < timer_armed_at_.load()) wakeTimers();
}

void TunnelDevice::timerLoop() {
  for (;;) {
    {
      std::unique_lock lock(timer_mu_);
      timer_cv_.wait(lock, [&] { return timer_wake_ || timer_stop_; });
      if (timer_stop_) return;
      timer_wake_ = false;
    }
    // While the pass runs no wake-up counts as armed, so that an event that needs one sooner
    // than what this pass will arm wakes the thread for another pass.
    timer_armed_at_.store(INT64_MIN);
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::shared_lock lock(config_mu_);
      for (auto& [key, peer] : peers_) peers.push_back(peer);
    }
    const base::MonoTime now = clock_.Monotonic();
    std::optional<base::MonoTime> next;
    for (auto& peer : peers) {
      runTimers(*peer, now);
      std::lock_guard lock(peer->mu);
      auto at = WhenNext(peer->timers);
      if (at && (!next || *at < *next)) next = at;
    }
    if (next) {
      // Never due in the past: what is due now has just been handled.
      const base::MonoTime at = std::max(*next, now + std::chrono::milliseconds(1));
      timer_armed_at_.store(at.time_since_epoch().count());
      timer_.Reset(at - now);
    } else {
      timer_armed_at_.store(INT64_MAX);
      timer_.Stop();
    }
  }
}

void TunnelDevice::runTimers(Peer& peer, base::MonoTime now) {
  Due due;
  {
    std::lock_guard lock(peer.mu);
    due = WhatIsDue(peer.timers, now);
    if (due.zero_keys) resetSessionLocked(peer);
    if (due.give_up) {
      // Nothing came back in time: the attempt ends and the packets that waited for it go.
      if (peer.initiation_index != 0) releaseIndex(peer.initiation_index);
      peer.initiation_index = 0;
      if (peer.handshake) peer.handshake->Clear();
      peer.queue.clear();
      OnGiveUp(peer.timers);
    }
  }
  if (due.send_initiation && !sendInitiation(peer)) {
    // A peer that cannot be reached (no endpoint: it must reach us) is not retried.
    std::lock_guard lock(peer.mu);
    OnGiveUp(peer.timers);
  }
  if (due.send_keepalive) sendKeepalive(peer);
}

// ---- sending ---------------------------------------------------------------------------------

void TunnelDevice::sendPacket(Peer& peer, std::span<uint8_t> buffer, size_t size) {
  const base::MonoTime now = clock_.Monotonic();
  std::shared_ptr<Keypair> keypair;
  socket::Address to;
  bool handshake = false;
  {
    std::lock_guard lock(peer.mu);
    if (peer.current && peer.endpoint &&
        SessionUsable(peer.timers, now, peer.current->MessagesSent())) {
      keypair = peer.current;
      to = *peer.endpoint;
      handshake = NeedsRekeyOnSend(peer.timers, now, keypair->MessagesSent());
    } else {
      if (peer.queue.size() >= kMaxQueuedPackets) peer.queue.pop_front();
      QueuedPacket q;
      q.buffer.assign(buffer.begin(), buffer.begin() + kTransportHeaderSize + size + 16 + kTagSize);
      q.size = size;
      peer.queue.push_back(std::move(q));
      // A responder's fresh session becomes usable with the initiator's first packet, which is
      // on its way: no crossing handshake for that.
      const bool confirming = peer.next && now - peer.next->Created() < kRekeyTimeout;
      handshake = !peer.timers.attempt_started && !confirming;
    }
  }
  if (keypair && !sealAndSend(peer, *keypair, to, buffer, size)) handshake = true;
  if (handshake) sendInitiation(peer);
}

bool TunnelDevice::sealAndSend(Peer& peer, Keypair& keypair, const socket::Address& to,
                               std::span<uint8_t> buffer, size_t size) {
  const uint32_t mtu = tun_->Mtu();
  auto sealed = keypair.Seal(buffer, size, PaddedSize(size, std::max<size_t>(mtu, size)));
  if (!sealed) return false;
  SetTypeField(params(), MessageType::kTransport, buffer);
  bind_->Send(to, buffer.first(*sealed));
  const base::MonoTime now = clock_.Monotonic();
  std::lock_guard lock(peer.mu);
  if (size == 0) {
    OnKeepaliveSent(peer.timers, now);
  } else {
    OnDataSent(peer.timers, now);
  }
  noteTimers(peer);
  return true;
}

void TunnelDevice::sendKeepalive(Peer& peer) {
  const base::MonoTime now = clock_.Monotonic();
  std::shared_ptr<Keypair> keypair;
  socket::Address to;
  bool handshake = false;
  {
    std::lock_guard lock(peer.mu);
    if (peer.current && peer.endpoint &&
        SessionUsable(peer.timers, now, peer.current->MessagesSent())) {
      keypair = peer.current;
      to = *peer.endpoint;
    } else {
      // No session to carry it: a handshake is the keepalive (when one can be made), and the
      // keepalive counts as sent so that it is not due again at once.
      handshake = !peer.timers.attempt_started && peer.endpoint.has_value();
      OnKeepaliveSent(peer.timers, now);
    }
  }
  std::array<uint8_t, kTransportMinSize> buffer{};
  if (keypair && !sealAndSend(peer, *keypair, to, buffer, 0)) handshake = true;
  if (handshake) sendInitiation(peer);
}

void TunnelDevice::sendQueued(Peer& peer, std::deque<QueuedPacket> queued) {
  if (queued.empty()) {
    // The initiator confirms a new session at once, so the responder may use it.
    sendKeepalive(peer);
    return;
  }
  for (QueuedPacket& q : queued) sendPacket(peer, q.buffer, q.size);
}

bool TunnelDevice::sendInitiation(Peer& peer) {
  const ObfuscationParams p = params();
  auto junk = MakeJunk(p);
  if (!junk) return false;
  std::shared_ptr<Peer> self = peer.shared_from_this();
  std::string datagram;
  socket::Address to;
  {
    std::lock_guard lock(peer.mu);
    // A removed peer has neither.
    if (!peer.handshake || !peer.endpoint) return false;
    const uint32_t index = reserveIndex(self, nullptr);
    if (index == 0) return false;
    auto message = peer.handshake->CreateInitiation(index, clock_.Now());
    if (!message) {
      releaseIndex(index);
      return false;
    }
    if (peer.initiation_index != 0) releaseIndex(peer.initiation_index);
    peer.initiation_index = index;
    SetTypeField(p, MessageType::kInitiation, *message);
    peer.cookies.AddMacs(MessageType::kInitiation, *message);
    auto framed = Frame(p, MessageType::kInitiation, *message);
    if (!framed) return false;
    datagram = std::move(*framed);
    to = *peer.endpoint;
    OnInitiationSent(peer.timers, clock_.Monotonic(), resendJitter());
    noteTimers(peer);
  }
  for (const std::string& j : *junk) {
    bind_->Send(to, std::span(reinterpret_cast<const uint8_t*>(j.data()), j.size()));
  }
  bind_->Send(to, std::span(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()));
  return true;
}

// ---- receiving -------------------------------------------------------------------------------

bool TunnelDevice::underLoad(base::MonoTime now) {
  std::lock_guard lock(load_mu_);
  if (now - load_window_start_ >= std::chrono::seconds(1)) {
    load_previous_ = now - load_window_start_ >= std::chrono::seconds(2) ? 0 : load_count_;
    load_window_start_ = now;
    load_count_ = 0;
  }
  ++load_count_;
  return load_count_ > kUnderLoadInitiations || load_previous_ > kUnderLoadInitiations;
}

bool TunnelDevice::admitHandshake(MessageType type, std::span<uint8_t> message,
                                  const socket::Address& from) {
  const bool load = type == MessageType::kInitiation && underLoad(clock_.Monotonic());
  std::shared_lock lock(config_mu_);
  if (!checker_) return false;
  switch (checker_->Check(type, message, from.ip, from.port, load)) {
    case MacVerdict::kDrop:
      return false;
    case MacVerdict::kAccept:
      return true;
    case MacVerdict::kSendCookie:
      break;
  }
  auto reply =
      checker_->CreateReply(type, message, LoadLe32(message.data() + 4), from.ip, from.port);
  if (!reply) return false;
  auto framed = Frame(params_, MessageType::kCookieReply, *reply);
  lock.unlock();
  if (framed) {
    bind_->Send(from, std::span(reinterpret_cast<const uint8_t*>(framed->data()), framed->size()));
  }
  return false;
}

void TunnelDevice::handleInitiation(std::span<uint8_t> message, const socket::Address& from) {
  if (!admitHandshake(MessageType::kInitiation, message, from)) return;
  base::Result<ConsumedInitiation> consumed = base::Fail(ErrHandshakeFailed);
  {
    std::shared_lock lock(config_mu_);
    if (!local_) return;
    consumed = ConsumeInitiation(*local_, message);
  }
  if (!consumed) return;
  std::shared_ptr<Peer> peer = peerByKey(consumed->peer_public_key);
  if (!peer) return;
  const ObfuscationParams p = params();
  const base::MonoTime now = clock_.Monotonic();
  std::string datagram;
  {
    std::lock_guard lock(peer->mu);
    if (!peer->handshake) return;
    if (peer->handshake->AcceptInitiation(std::move(*consumed), now)) return;
    // Their handshake wins over ours in progress, as the handshake state now holds theirs.
    if (peer->initiation_index != 0) releaseIndex(peer->initiation_index);
    peer->initiation_index = 0;
    const uint32_t index = reserveIndex(peer, nullptr);
    if (index == 0) return;
    auto response = peer->handshake->CreateResponse(index, now);
    if (!response) {
      releaseIndex(index);
      return;
    }
    std::shared_ptr<Keypair> keypair = std::move(response->keypair);
    setIndexKeypair(index, keypair);
    if (peer->next) releaseIndex(peer->next->LocalIndex());
    peer->next = keypair;
    SetTypeField(p, MessageType::kResponse, response->message);
    peer->cookies.AddMacs(MessageType::kResponse, response->message);
    auto framed = Frame(p, MessageType::kResponse, response->message);
    if (!framed) return;
    datagram = std::move(*framed);
    peer->endpoint = from;
    peer->timers.last_sent = now;
  }
  bind_->Send(from, std::span(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()));
}

void TunnelDevice::handleResponse(std::span<uint8_t> message, const socket::Address& from) {
  if (!admitHandshake(MessageType::kResponse, message, from)) return;
  auto index = ReceiverIndexOf(MessageType::kResponse, message);
  if (!index) return;
  auto entry = lookupIndex(*index);
  if (!entry || entry->keypair) return;
  Peer& peer = *entry->peer;
  const base::MonoTime now = clock_.Monotonic();
  std::deque<QueuedPacket> queued;
  {
    std::lock_guard lock(peer.mu);
    if (!peer.handshake || peer.initiation_index != *index) return;
    auto made = peer.handshake->ConsumeResponse(message, now);
    if (!made) return;
    std::shared_ptr<Keypair> keypair = std::move(*made);
    peer.initiation_index = 0;
    setIndexKeypair(*index, keypair);
    if (peer.previous) releaseIndex(peer.previous->LocalIndex());
    if (peer.next) releaseIndex(peer.next->LocalIndex());
    peer.next.reset();
    peer.previous = std::move(peer.current);
    peer.current = keypair;
    OnHandshakeComplete(peer.timers, now, true);
    peer.endpoint = from;
    queued.swap(peer.queue);
  }
  sendQueued(peer, std::move(queued));
}

void TunnelDevice::handleCookieReply(std::span<uint8_t> message) {
  auto index = ReceiverIndexOf(MessageType::kCookieReply, message);
  if (!index) return;
  auto entry = lookupIndex(*index);
  if (!entry) return;
  entry->peer->cookies.ConsumeReply(message);
}

void TunnelDevice::handleTransport(std::span<uint8_t> message, const socket::Address& from) {
  auto header = ReadTransportHeader(message);
  if (!header) return;
  auto entry = lookupIndex(header->receiver_index);
  if (!entry || !entry->keypair) return;
  const base::MonoTime now = clock_.Monotonic();
  if (now - entry->keypair->Created() >= kRejectAfterTime) return;
  auto plain = entry->keypair->Open(message);
  if (!plain) return;
  Peer& peer = *entry->peer;
  const bool keepalive = plain->empty();
  // Made only when a session is confirmed: an empty deque allocates, and this is the data path.
  std::optional<std::deque<QueuedPacket>> queued;
  bool rekey = false;
  {
    std::lock_guard lock(peer.mu);
    if (entry->keypair != peer.current && entry->keypair != peer.previous &&
        entry->keypair != peer.next) {
      return;  // the session ended while the packet was opened
    }
    if (entry->keypair == peer.next) {
      // The initiator used the session we answered with: it is confirmed and becomes current.
      if (peer.previous) releaseIndex(peer.previous->LocalIndex());
      peer.previous = std::move(peer.current);
      peer.current = std::move(peer.next);
      OnHandshakeComplete(peer.timers, now, false);
      queued.emplace().swap(peer.queue);
    }
    peer.endpoint = from;
    if (keepalive) {
      OnKeepaliveReceived(peer.timers, now);
    } else {
      OnDataReceived(peer.timers, now);
    }
    rekey = NeedsRekeyOnReceive(peer.timers, now);
    noteTimers(peer);
  }
  if (queued) {
    for (QueuedPacket& q : *queued) sendPacket(peer, q.buffer, q.size);
  }
  if (rekey) sendInitiation(peer);
  if (keepalive) return;
  auto addresses = ReadPacketAddresses(*plain);
  if (!addresses || addresses->length > plain->size() || addresses->length == 0) return;
  {
    // A peer may only send from the addresses it was given.
    std::shared_lock lock(config_mu_);
    if (allowed_.Lookup(addresses->source) != &peer) return;
  }
  tun_->Write(plain->first(addresses->length));
}

// ---- the index table -------------------------------------------------------------------------

uint32_t TunnelDevice::reserveIndex(const std::shared_ptr<Peer>& peer,
                                    std::shared_ptr<Keypair> keypair) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto bytes = base::RandomBytes(4);
    if (!bytes) return 0;
    const uint32_t index = LoadLe32(reinterpret_cast<const uint8_t*>(bytes->data()));
    if (index == 0) continue;
    std::lock_guard lock(index_mu_);
    if (indices_.emplace(index, IndexEntry{peer, keypair}).second) return index;
  }
  return 0;
}

void TunnelDevice::setIndexKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  std::lock_guard lock(index_mu_);
  auto it = indices_.find(index);
  if (it != indices_.end()) it->second.keypair = std::move(keypair);
}

void TunnelDevice::releaseIndex(uint32_t index) {
  std::lock_guard lock(index_mu_);
  indices_.erase(index);
}

std::optional<IndexEntry> TunnelDevice::lookupIndex(uint32_t index) {
  std::lock_guard lock(index_mu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::unique_ptr<Device> Device::Create(std::shared_ptr<tun::Device> tun, std::unique_ptr<Bind> bind,
                                       DeviceOptions options) {
  return std::make_unique<TunnelDevice>(std::move(tun), std::move(bind), options);
}

}  // namespace quilo::wireguard
