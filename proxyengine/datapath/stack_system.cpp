#include "proxyengine/datapath/stack_system.h"

#include <algorithm>
#include <cstring>

namespace quilo::datapath {
namespace {

// Translations that were never accepted, or were released, are kept this long: long enough for
// a connection's last segments to pass.
constexpr auto kLinger = std::chrono::seconds(60);

// Frame buffers in use at once (about 4 MiB): the writers' queues are bounded by them, and full
// queues hold the reader back rather than dropping frames.
constexpr size_t kBuffers = 64;
// A frame at most this long is written by the reader itself when nothing waits before it.
constexpr size_t kDirectWrite = 2048;

// What the stack's poller reports.
enum class Source : uint64_t { kTun, kListenerV4, kListenerV6 };

// The address after (or, at the prefix's end, before) address inside its prefix.
base::Result<base::IpAddress> fakeAddress(const tun::Address& a) {
  int width = a.address.IsV4() ? 32 : 128;
  if (a.bits > width - 2) {
    return base::Fail(base::Wrap(ErrStack, "tun prefix " + a.address.String() + "/" +
                                               std::to_string(a.bits) +
                                               " has no room for the stack: %w"));
  }
  auto bytes = a.address.bytes();
  size_t n = a.address.IsV4() ? 4 : 16;
  // Add one; if that leaves the prefix or hits its last address, take the one before instead.
  auto next = bytes;
  for (size_t i = n; i-- > 0;) {
    if (++next[i] != 0) break;
  }
  auto make = [&](const std::array<uint8_t, 16>& b) {
    if (a.address.IsV4()) return base::IpAddress::V4({b[0], b[1], b[2], b[3]});
    return base::IpAddress::V6(b);
  };
  auto prefix = base::IpPrefix::Make(a.address, a.bits);
  base::IpAddress candidate = make(next);
  auto last = prefix->address.bytes();
  for (size_t bit = static_cast<size_t>(a.bits); bit < n * 8; ++bit) {
    last[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  }
  if (prefix->Contains(candidate) && candidate != make(last)) return candidate;
  auto prev = bytes;
  for (size_t i = n; i-- > 0;) {
    if (prev[i]-- != 0) break;
  }
  return make(prev);
}

}  // namespace

base::Result<std::unique_ptr<SystemStack>> SystemStack::Start(tun::Tun& tun,
                                                              StackHandler& handler) {
  std::unique_ptr<SystemStack> s(new SystemStack(tun, handler));
  for (const tun::Address& a : tun.options().addresses) {
    Family& f = a.address.IsV4() ? s->v4_ : s->v6_;
    if (f.address.valid()) continue;  // the first address of a family serves
    auto fake = fakeAddress(a);
    if (!fake) return base::Fail(fake.error());
    // The address may still be settling on the new interface: freebind.
    auto l = socket::Listener::Listen(a.address, 0, {.freebind = true, .nonblocking = true});
    if (!l) return base::Fail(base::Wrap(l.error(), "tun stack listener: %w"));
    f.address = a.address;
    f.fake = *fake;
    f.listen_port = l->port();
    f.listener = std::move(*l);
  }
  if (!s->v4_.address.valid() && !s->v6_.address.valid()) {
    return base::Fail(base::Wrap(ErrStack, "tun has no address: %w"));
  }
  for (size_t i = 0; i < tun.queues(); ++i) {
    auto poller = socket::Poller::Create();
    if (!poller) return base::Fail(poller.error());
    auto q = std::make_unique<Queue>();
    q->index = i;
    q->poller = std::move(*poller);
    if (base::Error err = q->poller.Add(tun.fd(i), static_cast<uint64_t>(Source::kTun))) {
      return base::Fail(err);
    }
    s->queues_.push_back(std::move(q));
  }
  // The first queue's reader serves the listeners.
  socket::Poller& first = s->queues_[0]->poller;
  for (Family* f : {&s->v4_, &s->v6_}) {
    if (!f->listener.valid()) continue;
    Source source = f == &s->v4_ ? Source::kListenerV4 : Source::kListenerV6;
    if (base::Error err = first.Add(f->listener.handle(), static_cast<uint64_t>(source))) {
      return base::Fail(err);
    }
  }
  for (auto& q : s->queues_) {
    for (Lane& lane : q->lanes) {
      lane.thread = std::thread([p = s.get(), q = q.get(), l = &lane] { p->writeLoop(*q, *l); });
    }
    q->reader = std::thread([p = s.get(), q = q.get()] { p->loop(*q); });
  }
  return s;
}

SystemStack::~SystemStack() { Close(); }

void SystemStack::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  {
    std::lock_guard lock(wmu_);
    stopping_ = true;
  }
  for (auto& q : queues_) {
    for (Lane& lane : q->lanes) lane.frames_ready.notify_all();
  }
  buffer_free_.notify_all();
  for (auto& q : queues_) {
    if (q->reader.joinable()) {
      q->poller.Stop();
      q->reader.join();
    }
    for (Lane& lane : q->lanes) {
      if (lane.thread.joinable()) lane.thread.join();
    }
  }
  v4_.listener = {};
  v6_.listener = {};
}

size_t SystemStack::Sessions() const {
  std::lock_guard lock(mu_);
  return t4_.by_port.size() + t6_.by_port.size();
}

void SystemStack::loop(Queue& q) {
  const size_t header = tun_.options().offload ? tun::kVnetHeaderSize : 0;
  const size_t size = header + 65536 + 256;
  socket::Poller::Ready ready[4];  // the TUN, two listeners, and the stop
  for (;;) {
    auto n = q.poller.Wait(ready, std::chrono::milliseconds(-1));
    if (!n) return;  // stopped
    bool packets = false;
    for (size_t i = 0; i < *n; ++i) {
      switch (static_cast<Source>(ready[i].key)) {
        case Source::kTun:
          if (ready[i].error) return;
          packets = true;
          break;
        case Source::kListenerV4:
          accept(v4_, t4_);
          break;
        case Source::kListenerV6:
          accept(v6_, t6_);
          break;
      }
    }
    if (!packets) continue;
    // Take what is waiting, a bounded batch at a time, so the listeners are served too; once the
    // TUN runs dry the reader sleeps in the poller until the next frame arrives.
    std::vector<uint8_t> buf;
    for (int i = 0; i < 256; ++i) {
      if (buf.empty()) buf = takeBuffer(size);
      if (buf.empty()) return;  // closing
      size_t got = tun_.ReadFrame(q.index, buf);
      if (got <= header) break;
      Direction direction = kToListener;
      size_t out = onPacket(std::span<uint8_t>(buf.data(), got), header, direction);
      if (out != 0) submit(std::move(buf), out, q, q.lanes[direction]);
    }
    if (!buf.empty()) giveBack(std::move(buf));
  }
}

std::vector<uint8_t> SystemStack::takeBuffer(size_t size) {
  std::unique_lock lock(wmu_);
  buffer_free_.wait(lock, [&] { return stopping_ || !free_.empty() || buffers_ < kBuffers; });
  if (stopping_) return {};
  if (!free_.empty()) {
    std::vector<uint8_t> buf = std::move(free_.back());
    free_.pop_back();
    return buf;
  }
  ++buffers_;
  lock.unlock();
  return std::vector<uint8_t>(size);
}

void SystemStack::giveBack(std::vector<uint8_t> buf) {
  std::lock_guard lock(wmu_);
  free_.push_back(std::move(buf));
}

void SystemStack::submit(std::vector<uint8_t> buf, size_t length, Queue& q, Lane& lane) {
  {
    std::unique_lock lock(wmu_);
    // Only the reader adds frames, so with none queued in the lane and its writer idle a frame
    // written here cannot overtake one written there.
    if (length > kDirectWrite || !lane.pending.empty() || lane.writing) {
      lane.pending.push_back(Frame{std::move(buf), length});
      lock.unlock();
      lane.frames_ready.notify_one();
      return;
    }
  }
  // A full queue drops the packet; TCP sends it again.
  (void)tun_.WriteFrame(q.index, std::span<const uint8_t>(buf.data(), length));
  giveBack(std::move(buf));
}

void SystemStack::writeLoop(Queue& q, Lane& lane) {
  std::unique_lock lock(wmu_);
  std::deque<Frame> batch;
  for (;;) {
    lane.frames_ready.wait(lock, [&] { return stopping_ || !lane.pending.empty(); });
    if (stopping_) return;  // what is queued is dropped with the stack
    batch.swap(lane.pending);
    lane.writing = true;
    lock.unlock();
    for (const Frame& f : batch) {
      (void)tun_.WriteFrame(q.index, std::span<const uint8_t>(f.buf.data(), f.length));
    }
    lock.lock();
    for (Frame& f : batch) free_.push_back(std::move(f.buf));
    batch.clear();
    lane.writing = false;
    buffer_free_.notify_one();
  }
}

size_t SystemStack::onPacket(std::span<uint8_t> frame, size_t header, Direction& direction) {
  // virtio_net_hdr flags: bit 0 says the TCP checksum field holds the pseudo-header sum only.
  bool partial = header != 0 && (frame[0] & 0x01) != 0;
  std::span<uint8_t> packet = frame.subspan(header);
  auto info = ParsePacket(packet);
  if (!info) return 0;
  bool v4 = info->src.ip.IsV4();
  Family& f = v4 ? v4_ : v6_;
  if (!f.address.valid()) return 0;
  if (info->protocol == kProtoUdp) {
    const size_t segment = header != 0 ? UdpSegmentSize(frame.first(header)) : 0;
    std::span<const uint8_t> payload = info->payload;
    if (segment == 0) {
      handler_.HandleUdp(info->src, info->dst, payload);
      return 0;
    }
    // Segmented by the sender's socket: each segment-size piece is one datagram, the last one
    // possibly shorter.
    for (size_t at = 0; at < payload.size(); at += segment) {
      handler_.HandleUdp(info->src, info->dst,
                         payload.subspan(at, std::min(segment, payload.size() - at)));
    }
    return 0;
  }
  if (info->protocol != kProtoTcp) return 0;
  Table& table = v4 ? t4_ : t6_;
  std::span<uint8_t> pkt = packet.first(info->length);
  if (info->src.ip == f.address && info->src.port == f.listen_port && info->dst.ip == f.fake) {
    // The listener answering: back to the client, as if from the destination.
    Session s;
    {
      std::lock_guard lock(mu_);
      auto it = table.by_port.find(info->dst.port);
      if (it == table.by_port.end()) return 0;
      s = it->second;
    }
    RewriteTcp(pkt, *info, s.dest, s.client, partial);
    direction = kToClient;
  } else {
    std::optional<uint16_t> port;
    bool opened = false;
    {
      std::lock_guard lock(mu_);
      bool syn = (info->tcp_flags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
      auto it = table.by_flow.find({info->src, info->dst});
      if (it != table.by_flow.end() && syn && table.by_port[it->second].released) {
        // The client opens the same flow again: a new connection, with a port of its own.
        table.by_port.erase(it->second);
        table.by_flow.erase(it);
        it = table.by_flow.end();
      }
      if (it != table.by_flow.end()) {
        port = it->second;
      } else if (syn) {
        port = allocate(table, info->src, info->dst);
        opened = port.has_value();
      }
    }
    if (!port) return 0;  // not a connection of ours, or the table is full
    if (opened) handler_.TcpOpening(info->src, info->dst);
    RewriteTcp(pkt, *info, Endpoint{f.fake, *port}, Endpoint{f.address, f.listen_port}, partial);
    direction = kToListener;
  }
  // Back with its own offload header: the kernel segments and checksums it as it said.
  return header + info->length;
}

std::optional<uint16_t> SystemStack::allocate(Table& table, const Endpoint& client,
                                              const Endpoint& dest) {
  constexpr size_t kPorts = 65536 - kFirstPort;
  if (table.by_port.size() >= kPorts / 2) expire(table);
  if (table.by_port.size() >= kPorts) return std::nullopt;
  for (;;) {
    uint16_t port = table.next;
    table.next = port == 65535 ? kFirstPort : static_cast<uint16_t>(port + 1);
    if (table.by_port.count(port) != 0) continue;
    table.by_port[port] = Session{client, dest, false, false, std::chrono::steady_clock::now()};
    table.by_flow[{client, dest}] = port;
    return port;
  }
}

void SystemStack::expire(Table& table) {
  auto now = std::chrono::steady_clock::now();
  for (auto it = table.by_port.begin(); it != table.by_port.end();) {
    const Session& s = it->second;
    if ((s.released || !s.accepted) && now - s.since > kLinger) {
      table.by_flow.erase({s.client, s.dest});
      it = table.by_port.erase(it);
    } else {
      ++it;
    }
  }
}

void SystemStack::release(bool v4, uint16_t port) {
  std::lock_guard lock(mu_);
  Table& table = v4 ? t4_ : t6_;
  auto it = table.by_port.find(port);
  if (it == table.by_port.end()) return;
  it->second.released = true;
  it->second.since = std::chrono::steady_clock::now();
}

void SystemStack::accept(Family& f, Table& table) {
  for (;;) {
    auto accepted = f.listener.Accept();
    if (!accepted) return;  // none waiting
    Endpoint peer{accepted->peer.ip, accepted->peer.port};
    if (peer.ip != f.fake) continue;  // only translated connections are served
    Session s;
    {
      std::lock_guard lock(mu_);
      auto it = table.by_port.find(peer.port);
      if (it == table.by_port.end() || it->second.accepted) continue;
      it->second.accepted = true;
      s = it->second;
    }
    accepted->conn.SetNoDelay();
    bool v4 = f.address.IsV4();
    uint16_t port = peer.port;
    handler_.HandleTcp(std::make_unique<SocketStream>(std::move(accepted->conn)), s.client, s.dest,
                       [this, v4, port] { release(v4, port); });
  }
}

base::Error SystemStack::WriteUdp(const Endpoint& from, const Endpoint& to,
                                  std::span<const uint8_t> payload) {
  if (from.ip.family() != to.ip.family()) return base::Wrap(ErrStack, "udp answer family: %w");
  if (payload.size() > 65535 - 48) return base::Wrap(ErrStack, "udp answer too long: %w");
  std::vector<uint8_t> pkt = BuildUdp(from, to, payload);
  return tun_.Write(pkt);
}

}  // namespace quilo::datapath
