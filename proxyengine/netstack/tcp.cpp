// TCP streams on lwIP's raw API: lwIP calls back (under the core lock) with received data, sent
// acknowledgements and errors; the stream keeps its own receive buffer and wakes its blocked
// reader and writer through a condition variable on the core lock.
#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "proxyengine/datapath/stream.h"
#include "proxyengine/netstack/core.h"

namespace quilo::netstack::internal {

namespace {

class TcpConnImpl final : public TcpConn, public Member {
 public:
  explicit TcpConnImpl(std::shared_ptr<StackCore> core) : core_(std::move(core)) {}
  ~TcpConnImpl() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  using Stream::Write;
  void CloseWrite() override;
  void Abort() override;
  base::Error Close() override;
  void SetDeadline(base::MonoTime deadline) override;
  Endpoint LocalAddress() const override { return local_; }
  Endpoint RemoteAddress() const override { return remote_; }
  void StackClosed() override;

  // Under the core lock: takes over pcb's callbacks and joins the stack's members.
  void Attach(struct tcp_pcb* pcb);
  // Under the core lock: the attached pcb is an accepted, connected one.
  void Accepted() {
    connected_ = true;
    fillAddresses();
  }
  // Under the core lock: connects the attached pcb and waits for the connect to finish, ctx to
  // end or the stack to close.
  base::Error Connect(CoreGuard& lock, const base::Context& ctx, const ip_addr_t& remote,
                      uint16_t port);

 private:
  static err_t onConnected(void* arg, struct tcp_pcb* pcb, err_t err);
  static err_t onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
  static err_t onSent(void* arg, struct tcp_pcb* pcb, u16_t len);
  static void onError(void* arg, err_t err);

  // Under the core lock: why calls fail now, empty while they may go on.
  base::Error failure() const;
  // Under the core lock: waits until ready() holds or a failure or the deadline ends the wait.
  template <typename Ready>
  base::Error waitFor(CoreGuard& lock, Ready ready);
  // Under the core lock: clears the pcb's callbacks and forgets it.
  struct tcp_pcb* detach();
  // Under the core lock: closes the pcb (a reset when lwIP cannot close it) and forgets it;
  // true when it was reset.
  bool closePcb();
  void fillAddresses();

  const std::shared_ptr<StackCore> core_;
  Endpoint local_;
  Endpoint remote_;

  // Under the core lock.
  std::condition_variable_any cv_;
  struct tcp_pcb* pcb_ = nullptr;
  bool connected_ = false;
  bool member_ = false;
  std::vector<uint8_t> received_;  // bytes not yet read, from received_pos_
  size_t received_pos_ = 0;
  bool fin_ = false;           // the peer has ended its side
  bool write_closed_ = false;  // CloseWrite was called
  bool closed_ = false;
  bool aborted_ = false;
  bool stack_closed_ = false;
  base::Error error_;  // reset, refused or timed out by lwIP
  uint64_t sent_events_ = 0;
  base::MonoTime deadline_ = base::MonoTime::max();
};

base::Error mapError(err_t err, bool connecting) {
  switch (err) {
    case ERR_RST:
      return connecting ? ErrConnectionRefused : ErrConnectionReset;
    case ERR_ABRT:
    case ERR_TIMEOUT:
      return ErrConnectionTimedOut;
    default:
      return ErrConnectionReset;
  }
}

TcpConnImpl::~TcpConnImpl() {
  CoreGuard lock(core_lock);
  if (!closed_ && !aborted_) closePcb();
  if (pcb_ != nullptr) tcp_abort(detach());
  if (member_) core_->Remove(this);
}

void TcpConnImpl::Attach(struct tcp_pcb* pcb) {
  pcb_ = pcb;
  tcp_arg(pcb, this);
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onError);
  // A relay's small writes go out at once, as on the system's sockets of the engine.
  tcp_nagle_disable(pcb);
  core_->Add(this);
  member_ = true;
}

void TcpConnImpl::fillAddresses() {
  local_ = Endpoint{FromLwip(pcb_->local_ip), pcb_->local_port};
  remote_ = Endpoint{FromLwip(pcb_->remote_ip), pcb_->remote_port};
}

struct tcp_pcb* TcpConnImpl::detach() {
  struct tcp_pcb* pcb = pcb_;
  if (pcb != nullptr) {
    tcp_arg(pcb, nullptr);
    tcp_err(pcb, nullptr);
    if (pcb->state != LISTEN) {
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
    }
  }
  pcb_ = nullptr;
  return pcb;
}

bool TcpConnImpl::closePcb() {
  struct tcp_pcb* pcb = detach();
  if (pcb == nullptr || tcp_close(pcb) == ERR_OK) return false;
  tcp_abort(pcb);
  return true;
}

err_t TcpConnImpl::onConnected(void* arg, struct tcp_pcb*, err_t) {
  auto* self = static_cast<TcpConnImpl*>(arg);
  if (self == nullptr) return ERR_OK;
  self->connected_ = true;
  self->cv_.notify_all();
  return ERR_OK;
}

err_t TcpConnImpl::onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  auto* self = static_cast<TcpConnImpl*>(arg);
  if (self == nullptr) {
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  bool reset = false;
  if (p == nullptr) {
    self->fin_ = true;
    // Both sides have ended: what is left (the last acknowledgements, time-wait) is lwIP's, which
    // frees the pcb without telling anyone.
    if (self->write_closed_) reset = self->closePcb();
  } else {
    if (self->received_pos_ > 0 && self->received_pos_ * 2 >= self->received_.size()) {
      self->received_.erase(self->received_.begin(),
                            self->received_.begin() + static_cast<ptrdiff_t>(self->received_pos_));
      self->received_pos_ = 0;
    }
    const size_t at = self->received_.size();
    self->received_.resize(at + p->tot_len);
    pbuf_copy_partial(p, self->received_.data() + at, p->tot_len, 0);
    // The window opens again only as the reader takes the bytes (Read).
    pbuf_free(p);
  }
  self->cv_.notify_all();
  return reset ? ERR_ABRT : ERR_OK;
}

err_t TcpConnImpl::onSent(void* arg, struct tcp_pcb*, u16_t) {
  auto* self = static_cast<TcpConnImpl*>(arg);
  if (self == nullptr) return ERR_OK;
  ++self->sent_events_;
  self->cv_.notify_all();
  return ERR_OK;
}

void TcpConnImpl::onError(void* arg, err_t err) {
  auto* self = static_cast<TcpConnImpl*>(arg);
  if (self == nullptr) return;
  // lwIP has freed the pcb already.
  self->pcb_ = nullptr;
  // The last acknowledgement of a connection both sides ended is reported as "closed".
  if (err != ERR_CLSD) self->error_ = mapError(err, !self->connected_);
  self->cv_.notify_all();
}

base::Error TcpConnImpl::failure() const {
  if (closed_) return lifetime::ErrConnectionClosed;
  if (aborted_) return datapath::ErrAborted;
  if (stack_closed_) return ErrStackClosed;
  return error_;
}

template <typename Ready>
base::Error TcpConnImpl::waitFor(CoreGuard& lock, Ready ready) {
  for (;;) {
    if (base::Error err = failure()) return err;
    if (Now() >= deadline_) return ErrIoDeadline;
    if (ready()) return {};
    if (deadline_ == base::MonoTime::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, deadline_);
    }
  }
}

base::Error TcpConnImpl::Connect(CoreGuard& lock, const base::Context& ctx, const ip_addr_t& remote,
                                 uint16_t port) {
  if (tcp_connect(pcb_, &remote, port, onConnected) != ERR_OK) {
    tcp_abort(detach());
    return ErrUnreachableTarget;
  }
  const bool done = cv_.wait(lock, ctx.StopToken(),
                             [&] { return connected_ || pcb_ == nullptr || stack_closed_; });
  if (connected_) {
    fillAddresses();
    return {};
  }
  if (stack_closed_) return ErrStackClosed;
  if (pcb_ == nullptr) return error_ ? error_ : ErrConnectionReset;
  if (!done) {
    tcp_abort(detach());
    return ctx.Err();
  }
  return ErrConnectionReset;
}

base::Result<size_t> TcpConnImpl::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  CoreGuard lock(core_lock);
  const base::Error err =
      waitFor(lock, [&] { return received_pos_ < received_.size() || fin_ || pcb_ == nullptr; });
  if (err) return base::Fail(err);
  const size_t n = std::min(buf.size(), received_.size() - received_pos_);
  if (n == 0) return size_t{0};  // the end of the stream
  std::memcpy(buf.data(), received_.data() + received_pos_, n);
  received_pos_ += n;
  if (received_pos_ == received_.size()) {
    received_.clear();
    received_pos_ = 0;
  }
  if (pcb_ != nullptr) {
    for (size_t left = n; left > 0;) {
      const auto step = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
      tcp_recved(pcb_, step);
      left -= step;
    }
  }
  return n;
}

base::Error TcpConnImpl::Write(std::span<const uint8_t> data) {
  CoreGuard lock(core_lock);
  size_t done = 0;
  while (done < data.size()) {
    if (base::Error err = failure()) return err;
    if (write_closed_ || pcb_ == nullptr) return lifetime::ErrConnectionClosed;
    const uint64_t seen = sent_events_;
    base::Error err = waitFor(lock, [&] {
      return pcb_ == nullptr || write_closed_ ||
             (tcp_sndbuf(pcb_) > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN);
    });
    if (err) return err;
    if (write_closed_ || pcb_ == nullptr) continue;
    const size_t n = std::min<size_t>({data.size() - done, tcp_sndbuf(pcb_), 0xffff});
    const err_t werr =
        tcp_write(pcb_, data.data() + done, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
    if (werr == ERR_MEM) {
      // The segment queue is full: wait for the peer to acknowledge some of it.
      tcp_output(pcb_);
      if (tcp_sndqueuelen(pcb_) == 0) return ErrConnectionReset;
      err = waitFor(lock, [&] { return pcb_ == nullptr || sent_events_ != seen; });
      if (err) return err;
      continue;
    }
    if (werr != ERR_OK) return mapError(werr, false);
    done += n;
    tcp_output(pcb_);
  }
  return {};
}

void TcpConnImpl::CloseWrite() {
  CoreGuard lock(core_lock);
  if (write_closed_) return;
  write_closed_ = true;
  // The end of stream follows what is queued. In a state that has sent it already there is
  // nothing to do.
  if (pcb_ != nullptr) tcp_shutdown(pcb_, 0, 1);
  cv_.notify_all();
}

void TcpConnImpl::Abort() {
  CoreGuard lock(core_lock);
  if (aborted_ || closed_) return;
  aborted_ = true;
  if (pcb_ != nullptr) tcp_abort(detach());
  cv_.notify_all();
}

base::Error TcpConnImpl::Close() {
  CoreGuard lock(core_lock);
  if (closed_) return lifetime::ErrConnectionClosed;
  closed_ = true;
  closePcb();
  if (member_) {
    core_->Remove(this);
    member_ = false;
  }
  cv_.notify_all();
  return {};
}

void TcpConnImpl::SetDeadline(base::MonoTime deadline) {
  CoreGuard lock(core_lock);
  deadline_ = deadline;
  cv_.notify_all();
}

void TcpConnImpl::StackClosed() {
  stack_closed_ = true;
  member_ = false;
  if (pcb_ != nullptr) tcp_abort(detach());
  cv_.notify_all();
}

}  // namespace

std::shared_ptr<TcpConn> AdoptTcp(std::shared_ptr<StackCore> core, struct tcp_pcb* pcb) {
  auto conn = std::make_shared<TcpConnImpl>(std::move(core));
  conn->Attach(pcb);
  conn->Accepted();
  return conn;
}

base::Result<std::shared_ptr<TcpConn>> DialTcp(const std::shared_ptr<StackCore>& core,
                                               const base::Context& ctx, const base::IpAddress& ip,
                                               uint16_t port) {
  auto conn = std::make_shared<TcpConnImpl>(core);
  CoreGuard lock(core_lock);
  if (core->closed()) return base::Fail(ErrStackClosed);
  auto local = core->LocalAddressFor(ip);
  if (!local) return base::Fail(local.error());
  const ip_addr_t remote = ToLwip(ip);
  struct tcp_pcb* pcb = tcp_new_ip_type(IP_GET_TYPE(&remote));
  if (pcb == nullptr) return base::Fail(ErrConnectionReset);
  if (tcp_bind(pcb, &*local, 0) != ERR_OK) {
    tcp_abort(pcb);
    return base::Fail(ErrUnreachableTarget);
  }
  tcp_bind_netif(pcb, core->netif());
  conn->Attach(pcb);
  if (base::Error err = conn->Connect(lock, ctx, remote, port)) return base::Fail(err);
  return std::shared_ptr<TcpConn>(conn);
}

}  // namespace quilo::netstack::internal
