#include "proxyengine/datapath/udp_nat.h"

namespace quilo::datapath {
namespace {

// How long opening a flow's channel (a proxy handshake) may take.
constexpr auto kOpenTimeout = std::chrono::seconds(15);
// Datagrams a flow holds while its channel opens or its stream is slow; more are dropped, as a
// congested network would.
constexpr size_t kMaxQueued = 256;
// Answers taken from one socket per wake-up, so that one busy flow does not starve the others.
constexpr int kReadBatch = 64;

int64_t monoNanos(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock.Monotonic().time_since_epoch())
      .count();
}

}  // namespace

UdpNat::UdpNat(base::Context ctx, WriteBack wb, Options o)
    : write_back_(std::move(wb)),
      options_(o),
      clock_(o.clock != nullptr ? *o.clock : base::RealClock()) {
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

base::Result<std::unique_ptr<UdpNat>> UdpNat::Start(base::Context ctx, WriteBack write_back,
                                                    Options options) {
  std::unique_ptr<UdpNat> n(new UdpNat(std::move(ctx), std::move(write_back), options));
  auto poller = socket::Poller::Create();
  if (!poller) return base::Fail(poller.error());
  n->poller_ = std::move(*poller);
  n->thread_ = std::thread([p = n.get()] { p->loop(); });
  // Idle flows are looked for a few times per idle period.
  auto tick = std::max<std::chrono::nanoseconds>(options.idle / 4, std::chrono::milliseconds(1));
  n->ticker_ = n->clock_.NewTicker(tick, [p = n.get()] {
    std::lock_guard lock(p->mu_);
    p->expireLocked();
  });
  return n;
}

UdpNat::~UdpNat() { Close(); }

void UdpNat::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cancel_();
  ticker_.StopAndWait();
  poller_.Stop();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& [key, f] : std::map<Key, std::shared_ptr<Flow>>(flows_)) dropLocked(f);
  }
  tasks_.Close();
  tasks_.Wait();
  std::lock_guard lock(mu_);
  by_handle_.clear();
  flows_.clear();
}

size_t UdpNat::Flows() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

void UdpNat::touch(Flow& f) { f.last.store(monoNanos(clock_)); }

base::Error UdpNat::Send(Outbound& outbound, const Endpoint& client, const Endpoint& dest,
                         std::span<const uint8_t> payload) {
  Destination to;
  to.ip = dest.ip;
  to.port = dest.port;
  std::shared_ptr<Flow> f;
  bool open_here = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrAborted;
    Key key{client, &outbound, outbound.UdpPerDestination() ? dest : Endpoint{}};
    auto it = flows_.find(key);
    if (it != flows_.end()) {
      f = it->second;
    } else {
      if (flows_.size() >= options_.max_flows) expireLocked();
      if (flows_.size() >= options_.max_flows) return ErrUdpFlows;
      f = std::make_shared<Flow>();
      f->key = key;
      f->client = client;
      touch(*f);
      // The first datagram waits in the queue until the channel is open.
      f->queue.push_back(Datagram{to, std::vector<uint8_t>(payload.begin(), payload.end())});
      flows_[key] = f;
      // Only a local socket to open: opened here, with no hand-off to another thread whose
      // wake-up would delay the flow's first datagram.
      open_here = outbound.ListensAtOnce();
      if (!open_here) {
        if (!tasks_.Go([this, f, o = &outbound, to] {
              if (openFlow(f, o, to)) writeStream(f);
            })) {
          dropLocked(f);
          return ErrAborted;
        }
        return {};
      }
    }
  }
  if (open_here) {
    if (openFlow(f, &outbound, to) && !tasks_.Go([this, f] { writeStream(f); })) drop(f);
    return {};
  }
  touch(*f);
  std::lock_guard fl(f->mu);
  if (f->dead) return ErrAborted;
  if (f->open && !f->stream && f->queue.empty()) return f->conn->Send(to, payload);
  if (f->queue.size() >= kMaxQueued) return base::Wrap(ErrAborted, "udp flow queue full: %w");
  f->queue.push_back(Datagram{to, std::vector<uint8_t>(payload.begin(), payload.end())});
  f->cv.notify_one();
  return {};
}

bool UdpNat::openFlow(const std::shared_ptr<Flow>& f, Outbound* outbound,
                      const Destination& first) {
  auto [octx, cancel] = base::WithTimeout(ctx_, clock_, kOpenTimeout);
  auto conn = outbound->ListenPacket(octx, first);
  cancel();
  if (!conn) {
    drop(f);  // its datagrams are lost, as on a network without a route
    return false;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      dropLocked(f);  // the channel is closed as it goes
      return false;
    }
    std::lock_guard fl(f->mu);
    if (f->dead) return false;
    f->conn = std::move(*conn);
    f->stream = f->conn->handle() < 0;
    f->open = true;
    if (!f->stream) {
      // A datagram socket: watched by the poller, and what waited goes out now, in order.
      f->handle = f->conn->handle();
      if (poller_.Add(f->handle, static_cast<uint64_t>(f->handle))) {
        f->handle = -1;
        dropLocked(f);
        return false;
      }
      by_handle_[f->handle] = f;
      while (!f->queue.empty()) {
        (void)f->conn->Send(f->queue.front().addr, f->queue.front().payload);
        f->queue.pop_front();
      }
      return false;
    }
  }
  // A stream: answers on a task of their own; the queue is written by writeStream.
  if (!tasks_.Go([this, f] { readStream(f); })) {
    drop(f);
    return false;
  }
  return true;
}

void UdpNat::writeStream(const std::shared_ptr<Flow>& f) {
  for (;;) {
    Datagram d;
    {
      std::unique_lock fl(f->mu);
      f->cv.wait(fl, [&] { return f->dead || !f->queue.empty(); });
      if (f->dead) return;
      d = std::move(f->queue.front());
      f->queue.pop_front();
    }
    if (f->conn->Send(d.addr, d.payload)) {
      drop(f);
      return;
    }
  }
}

void UdpNat::readStream(const std::shared_ptr<Flow>& f) {
  for (;;) {
    auto d = f->conn->Receive();
    if (!d) {
      drop(f);
      return;
    }
    touch(*f);
    deliver(*f, *d);
  }
}

void UdpNat::deliver(Flow& f, const Datagram& d) {
  if (!d.addr.ip.valid()) return;  // an answer from a name cannot be written as a packet
  Endpoint src{d.addr.ip, d.addr.port};
  if (f.client.ip.IsV4() && src.ip.IsV4Mapped()) src.ip = src.ip.Unmap();
  if (src.ip.family() != f.client.ip.family()) return;
  write_back_(src, f.client, d.payload);
}

void UdpNat::drop(const std::shared_ptr<Flow>& f) {
  std::lock_guard lock(mu_);
  dropLocked(f);
}

void UdpNat::dropLocked(const std::shared_ptr<Flow>& f) {
  auto it = flows_.find(f->key);
  if (it != flows_.end() && it->second == f) flows_.erase(it);
  std::lock_guard fl(f->mu);
  if (f->handle >= 0) {
    poller_.Remove(f->handle);
    by_handle_.erase(f->handle);
    f->handle = -1;
  }
  f->dead = true;
  f->queue.clear();
  if (f->conn) f->conn->Abort();
  f->cv.notify_all();
}

void UdpNat::expireLocked() {
  int64_t now = monoNanos(clock_);
  int64_t idle = options_.idle.count();
  std::vector<std::shared_ptr<Flow>> idle_flows;
  for (auto& [key, f] : flows_) {
    if (now - f->last.load() >= idle) idle_flows.push_back(f);
  }
  for (const auto& f : idle_flows) dropLocked(f);
}

void UdpNat::loop() {
  socket::Poller::Ready ready[64];
  for (;;) {
    auto n = poller_.Wait(ready, std::chrono::milliseconds(-1));
    if (!n) return;  // stopped
    for (size_t i = 0; i < *n; ++i) {
      int handle = static_cast<int>(ready[i].key);
      std::shared_ptr<Flow> f;
      {
        std::lock_guard lock(mu_);
        auto it = by_handle_.find(handle);
        if (it == by_handle_.end()) continue;
        f = it->second;
      }
      touch(*f);
      for (int k = 0; k < kReadBatch; ++k) {
        auto got = f->conn->ReadFrom();
        if (!got || !*got) break;
        deliver(*f, **got);
      }
    }
  }
}

}  // namespace quilo::datapath
