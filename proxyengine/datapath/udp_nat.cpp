#include "proxyengine/datapath/udp_nat.h"

namespace quilo::datapath {
namespace {

constexpr auto kIdle = std::chrono::seconds(60);
constexpr size_t kMaxFlows = 4096;

}  // namespace

base::Result<std::unique_ptr<UdpNat>> UdpNat::Start(base::Context ctx, WriteBack write_back) {
  std::unique_ptr<UdpNat> n(new UdpNat(std::move(ctx), std::move(write_back)));
  auto poller = socket::Poller::Create();
  if (!poller) return base::Fail(poller.error());
  n->poller_ = std::move(*poller);
  n->thread_ = std::thread([p = n.get()] { p->loop(); });
  return n;
}

UdpNat::~UdpNat() { Close(); }

void UdpNat::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  poller_.Stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  by_handle_.clear();
  flows_.clear();
}

size_t UdpNat::Flows() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

base::Error UdpNat::Send(Outbound& outbound, const Endpoint& client, const Endpoint& dest,
                         std::span<const uint8_t> payload) {
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrAborted;
    auto key = std::make_pair(client, static_cast<const Outbound*>(&outbound));
    auto it = flows_.find(key);
    if (it != flows_.end()) {
      flow = it->second;
    } else {
      if (flows_.size() >= kMaxFlows) expire();
      if (flows_.size() >= kMaxFlows) return base::Wrap(ErrAborted, "too many udp flows: %w");
      auto conn = outbound.ListenPacket(ctx_);
      if (!conn) return conn.error();
      flow = std::make_shared<Flow>(Flow{client, std::move(*conn), {}});
      int handle = flow->conn->handle();
      if (base::Error err = poller_.Add(handle, static_cast<uint64_t>(handle))) return err;
      flows_[key] = flow;
      by_handle_[handle] = flow;
    }
    flow->last = std::chrono::steady_clock::now();
  }
  Destination to;
  to.ip = dest.ip;
  to.port = dest.port;
  return flow->conn->Send(to, payload);
}

void UdpNat::expire() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (now - it->second->last > kIdle) {
      poller_.Remove(it->second->conn->handle());
      by_handle_.erase(it->second->conn->handle());
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
}

void UdpNat::loop() {
  socket::Poller::Ready ready[64];
  auto last_expire = std::chrono::steady_clock::now();
  for (;;) {
    auto n = poller_.Wait(ready, std::chrono::seconds(5));
    if (!n) return;  // stopped
    for (size_t i = 0; i < *n; ++i) {
      int handle = static_cast<int>(ready[i].key);
      std::shared_ptr<Flow> flow;
      {
        std::lock_guard lock(mu_);
        auto it = by_handle_.find(handle);
        if (it == by_handle_.end()) continue;
        flow = it->second;
        flow->last = std::chrono::steady_clock::now();
      }
      for (int k = 0; k < 64; ++k) {
        auto got = flow->conn->ReadFrom();
        if (!got || !*got) break;
        auto& [from, payload] = **got;
        Endpoint src{from.ip, from.port};
        if (src.ip.family() != flow->client.ip.family()) continue;
        write_back_(src, flow->client, payload);
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now - last_expire > std::chrono::seconds(5)) {
      last_expire = now;
      std::lock_guard lock(mu_);
      expire();
    }
  }
}

}  // namespace quilo::datapath
