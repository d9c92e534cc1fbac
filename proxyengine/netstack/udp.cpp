// Connected UDP flows on lwIP's raw API: received datagrams are copied into a bounded queue by
// lwIP's callback (under the core lock) and taken by Receive.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "proxyengine/netstack/core.h"

namespace quilo::netstack::internal {

namespace {

// Datagrams waiting for Receive: at most this many, and beyond the first at most kMaxQueuedBytes.
constexpr size_t kMaxQueued = 64;
constexpr size_t kMaxQueuedBytes = 256 * 1024;

// One connected flow. Its mutable fields are guarded by core_lock: Send, Receive, SetDeadline,
// Close and the destructor take it themselves, while Open, onRecv and StackClosed rely on their
// caller holding it. Close and StackClosed both drop the pcb and leave a flag that failure() turns
// into the error of later calls.
class UdpFlowImpl final : public UdpFlow, public Member {
 public:
  UdpFlowImpl(std::shared_ptr<StackCore> core, Endpoint remote)
      : core_(std::move(core)), remote_(std::move(remote)) {}
  ~UdpFlowImpl() override;

  base::Error Send(std::span<const uint8_t> payload) override;
  base::Result<size_t> Receive(std::span<uint8_t> buf) override;
  Endpoint RemoteAddress() const override { return remote_; }
  void SetDeadline(base::MonoTime deadline) override;
  base::Error Close() override;
  void StackClosed() override;

  // Under the core lock: a pcb bound to local on the stack's interface and connected to the
  // remote endpoint.
  base::Error Open(const ip_addr_t& local);

 private:
  static void onRecv(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr,
                     u16_t port);
  // Under the core lock.
  base::Error failure() const;
  void dropPcb();

  const std::shared_ptr<StackCore> core_;
  const Endpoint remote_;

  // Under the core lock.
  std::condition_variable_any cv_;
  struct udp_pcb* pcb_ = nullptr;
  // True while core_ lists this flow, so that Remove is called at most once for the Add in Open.
  bool member_ = false;
  std::deque<std::vector<uint8_t>> queued_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool stack_closed_ = false;
  base::MonoTime deadline_ = base::MonoTime::max();
};

// Removing the pcb keeps lwIP from calling onRecv with a pointer to a dead object. After Close or
// StackClosed both steps find nothing to do.
UdpFlowImpl::~UdpFlowImpl() {
  CoreGuard lock(core_lock);
  dropPcb();
  if (member_) core_->Remove(this);
}

// A failure part way returns at once and leaves pcb_ and member_ set; the destructor undoes both.
base::Error UdpFlowImpl::Open(const ip_addr_t& local) {
  const ip_addr_t remote = ToLwip(remote_.ip);
  pcb_ = udp_new_ip_type(IP_GET_TYPE(&remote));
  if (pcb_ == nullptr) return ErrUnreachableTarget;
  core_->Add(this);
  member_ = true;
  // Port 0 lets lwIP pick a free local port.
  if (udp_bind(pcb_, &local, 0) != ERR_OK) return ErrUnreachableTarget;
  udp_bind_netif(pcb_, core_->netif());
  if (udp_connect(pcb_, &remote, remote_.port) != ERR_OK) return ErrUnreachableTarget;
  udp_recv(pcb_, onRecv, this);
  return {};
}

void UdpFlowImpl::dropPcb() {
  if (pcb_ == nullptr) return;
  udp_remove(pcb_);
  pcb_ = nullptr;
}

void UdpFlowImpl::onRecv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
  auto* self = static_cast<UdpFlowImpl*>(arg);
  // An empty queue takes a datagram of any size. With 240,000 bytes queued, 22,144 more still fit
  // (262,144 in all), and a larger datagram is dropped.
  const bool room = self->queued_.empty() || (self->queued_.size() < kMaxQueued &&
                                              self->queued_bytes_ + p->tot_len <= kMaxQueuedBytes);
  if (room) {
    std::vector<uint8_t> datagram(p->tot_len);
    // p may be a chain of buffers; the copy joins them into one block.
    pbuf_copy_partial(p, datagram.data(), p->tot_len, 0);
    self->queued_bytes_ += datagram.size();
    self->queued_.push_back(std::move(datagram));
  }
  // The receive callback owns p, so it is freed whether the datagram was kept or not.
  pbuf_free(p);
  if (room) self->cv_.notify_all();
}

base::Error UdpFlowImpl::failure() const {
  if (closed_) return lifetime::ErrConnectionClosed;
  if (stack_closed_) return ErrStackClosed;
  return {};
}

base::Error UdpFlowImpl::Send(std::span<const uint8_t> payload) {
  // The largest payload an IP packet of the family can carry.
  const size_t limit = remote_.ip.Unmap().IsV4() ? 65535 - 20 - 8 : 65535 - 8;
  // 65,507 bytes for IPv4 and 65,527 for IPv6, so the casts to u16_t below lose nothing.
  if (payload.size() > limit) return ErrDatagramTooLarge;
  CoreGuard lock(core_lock);
  // Also guards pcb_, which Close and StackClosed set to null together with their flags.
  if (base::Error err = failure()) return err;
  if (Now() >= deadline_) return ErrIoDeadline;
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
  if (p == nullptr) return base::Wrap(ErrDatagramTooLarge, "no memory for the datagram: %w");
  pbuf_take(p, payload.data(), static_cast<u16_t>(payload.size()));
  const err_t err = udp_send(pcb_, p);
  // udp_send leaves p with the caller, so it is freed on success and failure alike.
  pbuf_free(p);
  if (err != ERR_OK) return ErrUnreachableTarget;
  return {};
}

base::Result<size_t> UdpFlowImpl::Receive(std::span<uint8_t> buf) {
  CoreGuard lock(core_lock);
  for (;;) {
    // Failure and deadline come before the queue: once either applies, waiting datagrams are not
    // handed out. Each wake runs all the checks again, since SetDeadline may have moved the
    // deadline.
    if (base::Error err = failure()) return base::Fail(err);
    if (Now() >= deadline_) return base::Fail(ErrIoDeadline);
    if (!queued_.empty()) break;
    if (deadline_ == base::MonoTime::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, deadline_);
    }
  }
  const std::vector<uint8_t> datagram = std::move(queued_.front());
  queued_.pop_front();
  queued_bytes_ -= datagram.size();
  // One call takes one datagram. A 1,200-byte datagram read into 1,000 bytes returns 1,000 and the
  // rest is gone; 0 can mean an empty datagram.
  const size_t n = std::min(buf.size(), datagram.size());
  if (n > 0) std::memcpy(buf.data(), datagram.data(), n);
  return n;
}

void UdpFlowImpl::SetDeadline(base::MonoTime deadline) {
  CoreGuard lock(core_lock);
  deadline_ = deadline;
  // A blocked Receive has to wake to wait for the new deadline instead of the old one.
  cv_.notify_all();
}

base::Error UdpFlowImpl::Close() {
  CoreGuard lock(core_lock);
  if (closed_) return lifetime::ErrConnectionClosed;
  closed_ = true;
  dropPcb();
  queued_.clear();
  queued_bytes_ = 0;
  if (member_) {
    core_->Remove(this);
    member_ = false;
  }
  cv_.notify_all();
  return {};
}

void UdpFlowImpl::StackClosed() {
  stack_closed_ = true;
  member_ = false;
  dropPcb();
  cv_.notify_all();
}

}  // namespace

base::Result<std::shared_ptr<UdpFlow>> DialUdp(const std::shared_ptr<StackCore>& core,
                                               const base::IpAddress& ip, uint16_t port) {
  if (port == 0) return base::Fail(ErrUnreachableTarget);
  // Declared before the guard, so a failed dial destroys the flow after core_lock is released; the
  // destructor takes that lock itself.
  auto flow = std::make_shared<UdpFlowImpl>(core, Endpoint{ip.Unmap(), port});
  CoreGuard lock(core_lock);
  if (core->closed()) return base::Fail(ErrStackClosed);
  auto local = core->LocalAddressFor(ip);
  if (!local) return base::Fail(local.error());
  if (base::Error err = flow->Open(*local)) return base::Fail(err);
  return std::shared_ptr<UdpFlow>(flow);
}

}  // namespace quilo::netstack::internal
