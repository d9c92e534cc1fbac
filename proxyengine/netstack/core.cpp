#include "proxyengine/netstack/core.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

namespace quilo::netstack::internal {

namespace {

// Numbers the stacks for their device names.
std::atomic<int> next_number{0};

}  // namespace

void StartCore() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The core thread calls back once it runs; lwIP asserts the core lock from then on, so no
    // stack is made before.
    std::promise<void> started;
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &started);
    started.get_future().wait();
  });
}

base::MonoTime Now() { return std::chrono::steady_clock::now(); }

ip_addr_t ToLwip(const base::IpAddress& address) {
  const base::IpAddress ip = address.Unmap();
  ip_addr_t out{};
  if (ip.IsV4()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, ip.bytes().data(), 4);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, ip.bytes().data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

base::IpAddress FromLwip(const ip_addr_t& ip) {
  if (IP_IS_V4_VAL(ip)) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &ip_2_ip4(&ip)->addr, 4);
    return base::IpAddress::V4(b);
  }
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), ip_2_ip6(&ip)->addr, 16);
  return base::IpAddress::V6(b).Unmap();
}

void PacketQueue::Push(const struct pbuf* p) {
  std::vector<uint8_t> packet(p->tot_len);
  pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  {
    std::lock_guard lock(mu_);
    if (closed_ || packets_.size() >= kCapacity || bytes_ + packet.size() > kCapacityBytes) return;
    bytes_ += packet.size();
    packets_.push_back(std::move(packet));
  }
  cv_.notify_one();
}

base::Result<size_t> PacketQueue::Pop(std::span<uint8_t> packet) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !packets_.empty(); });
    if (closed_) return base::Fail(tun::ErrDeviceClosed);
    std::vector<uint8_t> next = std::move(packets_.front());
    packets_.pop_front();
    bytes_ -= next.size();
    if (next.size() > packet.size()) continue;
    std::copy(next.begin(), next.end(), packet.begin());
    return next.size();
  }
}

void PacketQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    packets_.clear();
    bytes_ = 0;
  }
  cv_.notify_all();
}

bool PacketQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

std::optional<base::IpAddress> firstV4(const Options& options) {
  for (const auto& a : options.addresses) {
    if (a.Unmap().IsV4()) return a.Unmap();
  }
  return std::nullopt;
}

std::vector<base::IpAddress> allV6(const Options& options) {
  std::vector<base::IpAddress> out;
  for (const auto& a : options.addresses) {
    if (a.Unmap().IsV6()) out.push_back(a);
  }
  return out;
}

}  // namespace

StackCore::StackCore(const Options& options)
    : v4_(firstV4(options)), v6_(allV6(options)), mtu_(options.mtu), number_(next_number++) {}

StackCore::~StackCore() { Close(); }

err_t StackCore::initNetif(struct netif* n) {
  auto* self = static_cast<StackCore*>(n->state);
  n->name[0] = 'q';
  n->name[1] = 's';
  n->output = output4;
  n->output_ip6 = output6;
  n->mtu = static_cast<u16_t>(self->mtu_);
  // A point-to-point interface: no link layer, no broadcast, no address resolution.
  n->flags = 0;
  return ERR_OK;
}

err_t StackCore::output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
  static_cast<StackCore*>(n->state)->queue_.Push(p);
  return ERR_OK;
}

err_t StackCore::output6(struct netif* n, struct pbuf* p, const ip6_addr_t*) {
  static_cast<StackCore*>(n->state)->queue_.Push(p);
  return ERR_OK;
}

base::Error StackCore::Open() {
  CoreGuard lock(core_lock);
  ip4_addr_t addr{}, mask{}, gw{};
  if (v4_) {
    std::memcpy(&addr.addr, v4_->bytes().data(), 4);
    // A host route of its own: lwIP then routes nothing of other stacks to this interface but
    // what is addressed to this very address.
    mask.addr = PP_HTONL(0xffffffffUL);
  }
  if (netif_add(&netif_, &addr, &mask, &gw, this, initNetif, ip_input) == nullptr) {
    return base::Wrap(ErrBadOptions, "the interface could not be added: %w");
  }
  added_ = true;
  for (const auto& a : v6_) {
    ip_addr_t ip = ToLwip(a);
    s8_t index = -1;
    if (netif_add_ip6_address(&netif_, ip_2_ip6(&ip), &index) != ERR_OK || index < 0) {
      removeNetif();
      return base::Wrap(ErrBadOptions, "an IPv6 address could not be added: %w");
    }
    // The tunnel's addresses are assigned, not discovered: no duplicate detection.
    netif_ip6_addr_set_state(&netif_, index, IP6_ADDR_PREFERRED);
  }
  netif_set_up(&netif_);
  netif_set_link_up(&netif_);
  // No router to solicit on a tunnel.
  netif_.rs_count = 0;
  return {};
}

bool StackCore::isOwn(const base::IpAddress& ip) const {
  if (v4_ && ip == *v4_) return true;
  return std::find(v6_.begin(), v6_.end(), ip) != v6_.end();
}

base::Result<ip_addr_t> StackCore::LocalAddressFor(const base::IpAddress& address) const {
  const base::IpAddress ip = address.Unmap();
  if (!ip.valid() || ip.IsUnspecified() || ip.IsMulticast() || ip.IsLoopback() || isOwn(ip)) {
    return base::Fail(ErrUnreachableTarget);
  }
  if (ip.IsV4()) {
    if (!v4_ || ip.bytes()[0] == 255) return base::Fail(ErrUnreachableTarget);
    return ToLwip(*v4_);
  }
  if (v6_.empty()) return base::Fail(ErrUnreachableTarget);
  // The first global address for a global target; a link-local one for a link-local target when
  // the stack has one.
  for (const auto& a : v6_) {
    if (a.IsLinkLocal() == ip.IsLinkLocal()) return ToLwip(a);
  }
  return ToLwip(v6_.front());
}

bool StackCore::addressedToUs(std::span<const uint8_t> packet) const {
  if (packet.empty()) return false;
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20 && v4_) {
    return std::equal(packet.begin() + 16, packet.begin() + 20, v4_->bytes().begin());
  }
  if (version == 6 && packet.size() >= 40) {
    for (const auto& a : v6_) {
      if (std::equal(packet.begin() + 24, packet.begin() + 40, a.bytes().begin())) return true;
    }
  }
  return false;
}

base::Error StackCore::Input(std::span<const uint8_t> packet) {
  // Only what is addressed to this stack goes in: lwIP would otherwise forward a packet for any
  // other address, into another stack's interface among them.
  if (packet.size() > 0xffff || !addressedToUs(packet)) {
    return queue_.closed() ? tun::ErrDeviceClosed : base::Error{};
  }
  CoreGuard lock(core_lock);
  if (closed_) return tun::ErrDeviceClosed;
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return {};  // out of memory: dropped, as a full interface would
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  return {};
}

base::Error StackCore::Close() {
  return close_.Do([this] {
    bool had_netif = false;
    {
      CoreGuard lock(core_lock);
      closed_ = true;
      had_netif = added_;
      endMembers();
      dropPcbs();
      removeNetif();
    }
    // A loopback delivery lwIP scheduled on its core thread may still name the interface; once a
    // call posted after it has run, none does, and the interface's memory may go.
    std::promise<void> flushed;
    if (had_netif &&
        tcpip_callback([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); },
                       &flushed) == ERR_OK) {
      flushed.get_future().wait();
    }
    queue_.Close();
    return base::Error{};
  });
}

void StackCore::endMembers() {
  // A member leaves the set while it ends; end a copy.
  const std::set<Member*> members = members_;
  for (Member* m : members) m->StackClosed();
  members_.clear();
}

void StackCore::dropPcbs() {
  if (!added_) return;
  const u8_t index = netif_get_index(&netif_);
  // What lwIP still carries for the stack without an owner (closing and time-wait connections)
  // goes with it.
  for (struct tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    for (;;) {
      struct tcp_pcb* found = *list;
      while (found != nullptr && found->netif_idx != index) found = found->next;
      if (found == nullptr) break;
      tcp_arg(found, nullptr);
      tcp_err(found, nullptr);
      tcp_abort(found);
    }
  }
  for (;;) {
    struct udp_pcb* found = udp_pcbs;
    while (found != nullptr && found->netif_idx != index) found = found->next;
    if (found == nullptr) break;
    udp_remove(found);
  }
}

void StackCore::removeNetif() {
  if (!added_) return;
  netif_set_down(&netif_);
  // Packets looped back to the stack's own addresses and not delivered yet.
  if (netif_.loop_first != nullptr) {
    pbuf_free(netif_.loop_first);
    netif_.loop_first = nullptr;
    netif_.loop_last = nullptr;
  }
  netif_remove(&netif_);
  added_ = false;
}

std::string PacketDevice::Name() const { return "netstack" + std::to_string(core_->number()); }

}  // namespace quilo::netstack::internal
