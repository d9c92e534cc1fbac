#include "proxyengine/datapath/udp_nat.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quilo::datapath {
namespace {

constexpr auto kIdle = std::chrono::seconds(60);
constexpr size_t kMaxFlows = 4096;

}  // namespace

base::Result<std::unique_ptr<UdpNat>> UdpNat::Start(base::Context ctx, WriteBack write_back) {
  std::unique_ptr<UdpNat> n(new UdpNat(std::move(ctx), std::move(write_back)));
  n->epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!n->epoll_) return base::Fail(base::OsErr("epoll_create1", "", errno));
  n->wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!n->wake_) return base::Fail(base::OsErr("eventfd", "", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = n->wake_.get();
  if (epoll_ctl(n->epoll_.get(), EPOLL_CTL_ADD, n->wake_.get(), &ev) != 0) {
    return base::Fail(base::OsErr("epoll_ctl", "", errno));
  }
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
  uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof(one)) < 0) {
    // Cannot overflow with one write.
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  by_fd_.clear();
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
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = flow->conn->fd();
      if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, flow->conn->fd(), &ev) != 0) {
        return base::OsErr("epoll_ctl", "", errno);
      }
      flows_[key] = flow;
      by_fd_[flow->conn->fd()] = flow;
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
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second->conn->fd(), nullptr);
      by_fd_.erase(it->second->conn->fd());
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
}

void UdpNat::loop() {
  epoll_event events[64];
  auto last_expire = std::chrono::steady_clock::now();
  for (;;) {
    int n = epoll_wait(epoll_.get(), events, 64, 5000);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_.get()) return;
      std::shared_ptr<Flow> flow;
      {
        std::lock_guard lock(mu_);
        auto it = by_fd_.find(fd);
        if (it == by_fd_.end()) continue;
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
