// The companion's real pieces: the user-space stack of proxyengine/netstack and the device of
// proxyengine/wireguard with its standard bind, each behind the companion's small interfaces.
#include "proxyengine/netstack/netstack.h"
#include "proxyengine/wireguard/bind.h"
#include "proxyengine/wireguard/device.h"
#include "service/amneziawg/platform.h"

namespace quilo::amneziawg {
namespace {

// Lets the relay treat a stream inside the stack like a loopback client. Results and errors pass
// through unchanged.
class StackStream final : public StreamConn {
 public:
  explicit StackStream(std::shared_ptr<netstack::TcpConn> conn) : conn_(std::move(conn)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  using StreamConn::Write;
  void Abort() override { conn_->Abort(); }
  // No closed flag is kept here, unlike in the loopback sockets. What a second Close reports is
  // decided by the stack's connection.
  base::Error Close() override { return conn_->Close(); }

 private:
  std::shared_ptr<netstack::TcpConn> conn_;
};

class StackFlow final : public DatagramFlow {
 public:
  explicit StackFlow(std::shared_ptr<netstack::UdpFlow> flow) : flow_(std::move(flow)) {}
  base::Error Send(std::span<const uint8_t> payload) override { return flow_->Send(payload); }
  base::Result<size_t> Receive(std::span<uint8_t> buf) override { return flow_->Receive(buf); }
  // Converts the stack's endpoint type to the socket address type used by the relay, so that
  // callers need not know the stack's types.
  socket::Address RemoteAddress() const override {
    const netstack::Endpoint remote = flow_->RemoteAddress();
    return {remote.ip, remote.port};
  }
  void SetDeadline(base::MonoTime deadline) override { flow_->SetDeadline(deadline); }
  base::Error Close() override { return flow_->Close(); }

 private:
  std::shared_ptr<netstack::UdpFlow> flow_;
};

// Owns the stack alone but hands out its packet side as a shared pointer, which the tunnel device
// can hold as well.
class Stack final : public NetStack {
 public:
  explicit Stack(std::unique_ptr<netstack::Stack> stack) : stack_(std::move(stack)) {}
  std::shared_ptr<tun::Device> Device() override { return stack_->Device(); }
  base::Result<std::shared_ptr<StreamConn>> DialTcp(const base::Context& ctx,
                                                    std::string_view host_port) override {
    // Only a successful dial is wrapped; a failure goes back with the stack's own error.
    auto conn = stack_->DialTcp(ctx, host_port);
    if (!conn) return base::Fail(conn.error());
    return std::make_shared<StackStream>(std::move(*conn));
  }
  base::Result<std::shared_ptr<DatagramFlow>> DialUdp(const base::IpAddress& ip,
                                                      uint16_t port) override {
    auto flow = stack_->DialUdp(ip, port);
    if (!flow) return base::Fail(flow.error());
    return std::make_shared<StackFlow>(std::move(*flow));
  }
  base::Result<std::vector<base::IpAddress>> LookupHost(std::string_view host) override {
    return stack_->LookupHost(host);
  }
  base::Error Close() override { return stack_->Close(); }

 private:
  std::unique_ptr<netstack::Stack> stack_;
};

// Holds a plain reference to the bind and owns nothing, so it must not outlive the device that the
// bind belongs to.
class BindPeek final : public SocketPeek {
 public:
  explicit BindPeek(wireguard::PeekableBind& bind) : bind_(bind) {}
  base::Result<int> PeekLookAtSocketFd4() override { return bind_.PeekLookAtSocketFd4(); }
  base::Result<int> PeekLookAtSocketFd6() override { return bind_.PeekLookAtSocketFd6(); }

 private:
  wireguard::PeekableBind& bind_;
};

class Device final : public TunnelDevice {
 public:
  explicit Device(std::unique_ptr<wireguard::Device> device) : device_(std::move(device)) {
    // Uses device_ because the parameter has been moved from by now. A bind without peeking leaves
    // peek_ empty, and Peekable() then returns null.
    if (wireguard::PeekableBind* peekable = device_->GetBind().AsPeekable()) {
      peek_.emplace(*peekable);
    }
  }
  base::Error IpcSet(std::string_view uapi) override { return device_->IpcSet(uapi); }
  base::Error Up() override { return device_->Up(); }
  // The pointer leads into this object, so it is valid only while the Device exists.
  SocketPeek* Peekable() override { return peek_ ? &*peek_ : nullptr; }
  base::Error Close() override { return device_->Close(); }

 private:
  std::unique_ptr<wireguard::Device> device_;
  // Must stay below device_: members are destroyed in reverse order, so the reference into the
  // bind goes before the bind does.
  std::optional<BindPeek> peek_;
};

}  // namespace

// The factories capture nothing, so each call builds a fresh object and the returned Platform can
// be copied freely. A caller may also replace single members and keep the rest.
Platform DefaultPlatform() {
  Platform p;
  p.create_stack = [](const StackOptions& options) -> base::Result<std::unique_ptr<NetStack>> {
    auto stack = netstack::Stack::Create({.addresses = options.addresses, .mtu = options.mtu});
    if (!stack) return base::Fail(stack.error());
    return std::make_unique<Stack>(std::move(*stack));
  };
  p.create_device = [](std::shared_ptr<tun::Device> packets) -> std::unique_ptr<TunnelDevice> {
    // Each device gets a bind of its own and takes ownership of it. The bind is made first, so
    // that packets is moved on only when there is a bind to go with it; otherwise this share of
    // the packet device is released on return.
    std::unique_ptr<wireguard::StandardBind> bind = wireguard::StandardBind::Create();
    if (!bind) return nullptr;
    std::unique_ptr<wireguard::Device> device =
        wireguard::Device::Create(std::move(packets), std::move(bind));
    // This interface has no error value, so a failed bind and a failed device both reach the
    // caller as null.
    if (!device) return nullptr;
    return std::make_unique<Device>(std::move(device));
  };
  p.listen_tcp = ListenLoopbackTcp;
  p.listen_udp = ListenLoopbackUdp;
  return p;
}

}  // namespace quilo::amneziawg
