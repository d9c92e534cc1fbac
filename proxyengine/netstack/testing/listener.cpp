#include "proxyengine/netstack/testing/listener.h"

#include <condition_variable>
#include <deque>

#include "proxyengine/netstack/core.h"

namespace quilo::netstack::testing {

namespace {

using internal::core_lock;
using internal::CoreGuard;

class Listener final : public TcpListener, public internal::Member {
 public:
  explicit Listener(std::shared_ptr<internal::StackCore> core) : core_(std::move(core)) {}

  ~Listener() override {
    std::deque<std::shared_ptr<TcpConn>> waiting;
    {
      CoreGuard lock(core_lock);
      closePcb();
      if (member_) core_->Remove(this);
      waiting.swap(accepted_);
    }
    // Streams nobody took are closed here, outside the core lock their close takes.
  }

  base::Error Open(uint16_t port) {
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == nullptr) return ErrStackClosed;
    // As servers do: a port's earlier streams still closing do not keep a new listener off it.
    ip_set_option(pcb, SOF_REUSEADDR);
    if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
      tcp_close(pcb);
      return base::Error::New("port in use");
    }
    pcb_ = tcp_listen(pcb);
    if (pcb_ == nullptr) {
      tcp_close(pcb);
      return ErrStackClosed;
    }
    // Set on the listening pcb itself (lwIP does not carry it over from the one it replaces), so
    // that only this stack's packets reach it and the streams it accepts answer on this stack.
    tcp_bind_netif(pcb_, core_->netif());
    tcp_arg(pcb_, this);
    tcp_accept(pcb_, onAccept);
    core_->Add(this);
    member_ = true;
    return {};
  }

  base::Result<std::shared_ptr<TcpConn>> Accept(const base::Context& ctx) override {
    CoreGuard lock(core_lock);
    cv_.wait(lock, ctx.StopToken(), [&] { return !accepted_.empty() || closed_ || stack_closed_; });
    if (closed_) return base::Fail(lifetime::ErrConnectionClosed);
    if (stack_closed_) return base::Fail(ErrStackClosed);
    if (accepted_.empty()) return base::Fail(ctx.Err());
    auto conn = std::move(accepted_.front());
    accepted_.pop_front();
    return conn;
  }

  void Close() override {
    CoreGuard lock(core_lock);
    closed_ = true;
    closePcb();
    cv_.notify_all();
  }

  void StackClosed() override {
    stack_closed_ = true;
    member_ = false;
    closePcb();
    cv_.notify_all();
  }

 private:
  static err_t onAccept(void* arg, struct tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<Listener*>(arg);
    if (self == nullptr || err != ERR_OK || pcb == nullptr) return ERR_VAL;
    self->accepted_.push_back(internal::AdoptTcp(self->core_, pcb));
    self->cv_.notify_all();
    return ERR_OK;
  }

  void closePcb() {
    if (pcb_ == nullptr) return;
    tcp_arg(pcb_, nullptr);
    tcp_accept(pcb_, nullptr);
    tcp_close(pcb_);
    pcb_ = nullptr;
  }

  const std::shared_ptr<internal::StackCore> core_;
  // Under the core lock.
  std::condition_variable_any cv_;
  struct tcp_pcb* pcb_ = nullptr;
  bool member_ = false;
  bool closed_ = false;
  bool stack_closed_ = false;
  std::deque<std::shared_ptr<TcpConn>> accepted_;
};

}  // namespace

base::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(Stack& stack, uint16_t port) {
  auto listener = std::make_unique<Listener>(internal::StackAccess::Core(stack));
  CoreGuard lock(core_lock);
  if (internal::StackAccess::Core(stack)->closed()) return base::Fail(ErrStackClosed);
  if (base::Error err = listener->Open(port)) return base::Fail(err);
  return std::unique_ptr<TcpListener>(std::move(listener));
}

}  // namespace quilo::netstack::testing
