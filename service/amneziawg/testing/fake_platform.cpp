/*
 * Plays the network stack, the tunnel device and in-memory connections from a Script, and logs
 * dials, sends, device settings and closes in the shared Record. The functions from Make read the
 * Script when they are called, and the packet device passed to create_device is closed along with
 * the fake device. A TCP dial yields one end of a pipe and keeps the other for the test; a UDP
 * dial yields a flow whose replies, deadline and close wake its receiver through the Record's
 * condition variable. Stacks and the functions from Make point back at the FakePlatform, so it
 * must outlive them.
 */
#include "service/amneziawg/testing/fake_platform.h"

#include <algorithm>

#include "proxyengine/lifetime/connection.h"

namespace quilo::amneziawg::testing {

const base::Error ErrFakeAborted = base::Error::New("fake stream aborted");
const base::Error ErrFakeRefused = base::Error::New("fake connection refused");
const base::Error ErrFakeDeadline = base::Error::New("fake i/o timeout");
const base::Error ErrFakeUnreachable = base::Error::New("fake target unreachable");

// Both ends share this one state and mutex, so an abort or close on either side reaches the other
// at once.
struct MemoryStream::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::string data[2];       // bytes waiting to be read by side i
  bool write_ended[2] = {};  // side i's writer ended
  bool aborted = false;
  bool closed[2] = {};
};

base::Result<size_t> MemoryStream::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(shared_->mu);
  // Indexed by the reader: what side 0 writes goes to data[1], which side 1 reads here.
  std::string& in = shared_->data[side_];
  shared_->cv.wait(
      lock, [&] { return shared_->aborted || !in.empty() || shared_->write_ended[1 - side_]; });
  // An abort wins over waiting bytes: data not yet read is lost, unlike after CloseWrite, where
  // the rest is delivered before the 0.
  if (shared_->aborted) return base::Fail(ErrFakeAborted);
  // Takes what fits and keeps the rest: with 5 bytes waiting and room for 3, this read returns 3
  // and the next returns 2.
  const size_t n = std::min(buf.size(), in.size());
  std::copy_n(in.begin(), n, buf.begin());
  in.erase(0, n);
  return n;
}

base::Error MemoryStream::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(shared_->mu);
  // Only this side's own end of writing stops it; after the peer's CloseWrite this side may still
  // send.
  if (shared_->aborted || shared_->write_ended[side_]) return ErrFakeAborted;
  // The pipe has no size limit, so a write never waits for the reader.
  shared_->data[1 - side_].append(reinterpret_cast<const char*>(data.data()), data.size());
  shared_->cv.notify_all();
  return {};
}

void MemoryStream::CloseWrite() {
  std::lock_guard lock(shared_->mu);
  shared_->write_ended[side_] = true;
  shared_->cv.notify_all();
}

void MemoryStream::Abort() {
  std::lock_guard lock(shared_->mu);
  shared_->aborted = true;
  shared_->cv.notify_all();
}

// Closing one side aborts the pipe for both. A second close of the same side gives
// ErrConnectionClosed, while the other side's first close still succeeds.
base::Error MemoryStream::Close() {
  std::lock_guard lock(shared_->mu);
  if (shared_->closed[side_]) return lifetime::ErrConnectionClosed;
  shared_->closed[side_] = true;
  shared_->aborted = true;
  shared_->cv.notify_all();
  return {};
}

bool MemoryStream::Closed() const {
  std::lock_guard lock(shared_->mu);
  // Tells of this side's own Close only; a pipe aborted by the peer still counts as not closed
  // here.
  return shared_->closed[side_];
}

std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> StreamPair() {
  auto shared = std::make_shared<MemoryStream::Shared>();
  return {std::make_shared<MemoryStream>(shared, 0), std::make_shared<MemoryStream>(shared, 1)};
}

namespace {

std::string text(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A flow whose target answers from its script; its deadline runs on the platform's clock.
class FakeFlow final : public DatagramFlow, public std::enable_shared_from_this<FakeFlow> {
 public:
  // The flow guards its queue and flags with the record's mutex, not one of its own, because
  // Receive waits on the record's condition variable. clock is kept by reference and must outlive
  // the flow.
  FakeFlow(std::shared_ptr<Record> record, base::Clock& clock, socket::Address remote,
           UdpTarget target)
      : record_(std::move(record)), clock_(clock), remote_(remote), target_(std::move(target)) {}
  ~FakeFlow() override { timer_.StopAndWait(); }

  base::Error Send(std::span<const uint8_t> payload) override {
    std::lock_guard lock(record_->mu);
    if (closed_) return lifetime::ErrConnectionClosed;
    if (expired()) return ErrFakeDeadline;
    record_->udp_sends.push_back(text(payload));
    // Each datagram queues the whole script again: with two replies, three sends leave six to
    // receive. A send refused above is neither recorded nor answered.
    for (const std::string& r : target_.replies) queue_.push_back(r);
    record_->Notify();
    return {};
  }
  base::Result<size_t> Receive(std::span<uint8_t> buf) override {
    std::unique_lock lock(record_->mu);
    // Counted and announced before the wait, with the mutex released only by the wait itself. A
    // test that sees the count raised therefore knows the receive is really blocked.
    ++record_->flows_waiting;
    record_->Notify();
    record_->changed.wait(lock, [&] { return closed_ || expired() || !queue_.empty(); });
    --record_->flows_waiting;
    if (closed_) return base::Fail(lifetime::ErrConnectionClosed);
    // A close beats queued replies, but queued replies beat the deadline: after expiry they are
    // still handed out, and ErrFakeDeadline comes only once the queue is empty.
    if (queue_.empty()) return base::Fail(ErrFakeDeadline);
    const std::string reply = std::move(queue_.front());
    queue_.pop_front();
    // One reply per call, cut to the buffer: a 10-byte reply read into 4 bytes returns 4 and the
    // other 6 are gone, since the reply has already left the queue.
    const size_t n = std::min(buf.size(), reply.size());
    std::copy_n(reply.begin(), n, buf.begin());
    return n;
  }
  socket::Address RemoteAddress() const override { return remote_; }
  void SetDeadline(base::MonoTime deadline) override {
    {
      std::lock_guard lock(record_->mu);
      deadline_ = deadline;
    }
    // Wakes a waiting receive when the deadline comes.
    std::weak_ptr<Record> record = record_;
    // Set outside the mutex, which the callback takes itself. The callback changes no state: it
    // makes Receive check expired() again. It holds the record weakly, so a pending timer does not
    // keep the record alive.
    timer_ = clock_.AfterFunc(deadline - clock_.Monotonic(), [record] {
      if (auto r = record.lock()) {
        std::lock_guard lock(r->mu);
        r->Notify();
      }
    });
  }
  base::Error Close() override {
    std::lock_guard lock(record_->mu);
    if (closed_) return lifetime::ErrConnectionClosed;
    closed_ = true;
    record_->Notify();
    return {};
  }

 private:
  // Call with the record's mutex held, as deadline_ is guarded by it. Without a deadline the flow
  // never expires; at exactly the deadline it already has.
  bool expired() const { return deadline_ && clock_.Monotonic() >= *deadline_; }

  std::shared_ptr<Record> record_;
  base::Clock& clock_;
  const socket::Address remote_;
  const UdpTarget target_;
  // Under record_->mu.
  std::deque<std::string> queue_;
  bool closed_ = false;
  std::optional<base::MonoTime> deadline_;
  base::Timer timer_;
};

// Carries no packets: a read fails at once as on a closed device, so a reading loop does not hang,
// and writes are dropped.
class FakePackets final : public tun::Device {
 public:
  FakePackets(std::shared_ptr<Record> record, base::Error close_result)
      : record_(std::move(record)), close_result_(std::move(close_result)) {}
  std::string Name() const override { return "fake0"; }
  uint32_t Mtu() const override { return 1408; }
  base::Result<size_t> Read(std::span<uint8_t>) override {
    return base::Fail(tun::ErrDeviceClosed);
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  base::Error Close() override {
    std::lock_guard lock(record_->mu);
    // Counts repeated closes too, so a count of 2 exposes a double close; the result is the same
    // each time.
    ++record_->packet_closes;
    record_->Notify();
    return close_result_;
  }

 private:
  std::shared_ptr<Record> record_;
  base::Error close_result_;
};

class FakePeek final : public SocketPeek {
 public:
  FakePeek(base::Result<int> fd4, base::Result<int> fd6) : fd4_(fd4), fd6_(fd6) {}
  base::Result<int> PeekLookAtSocketFd4() override { return fd4_; }
  base::Result<int> PeekLookAtSocketFd6() override { return fd6_; }

 private:
  base::Result<int> fd4_, fd6_;
};

class FakeDevice final : public TunnelDevice {
 public:
  FakeDevice(std::shared_ptr<Record> record, const Script& script,
             std::shared_ptr<tun::Device> packets)
      : record_(std::move(record)), script_(script), packets_(std::move(packets)) {
    if (script.peekable) peek_.emplace(script.fd4, script.fd6);
  }
  base::Error IpcSet(std::string_view uapi) override {
    std::lock_guard lock(record_->mu);
    // The number of texts recorded so far picks the result: with two scripted results the third
    // call succeeds. The count lives in the shared record, so a second device goes on where the
    // first stopped.
    const size_t i = record_->uapi.size();
    record_->uapi.emplace_back(uapi);
    return i < script_.ipc_results.size() ? script_.ipc_results[i] : base::Error();
  }
  base::Error Up() override {
    std::lock_guard lock(record_->mu);
    ++record_->ups;
    return script_.up_error;
  }
  SocketPeek* Peekable() override { return peek_ ? &*peek_ : nullptr; }
  base::Error Close() override {
    // As the real device: its packet device goes with it.
    base::Error packets = packets_->Close();
    // Locked only after the packet device's close, because FakePackets::Close takes this same
    // non-recursive mutex and would deadlock inside it.
    std::lock_guard lock(record_->mu);
    ++record_->device_closes;
    record_->Notify();
    // A scripted device error hides the packet device's result; otherwise a failed packet close
    // surfaces here.
    return script_.device_close ? script_.device_close : packets;
  }

 private:
  std::shared_ptr<Record> record_;
  // A copy made at creation, so later edits of the platform's script do not reach this device.
  // FakeStack, in contrast, reads the live script.
  const Script script_;
  std::shared_ptr<tun::Device> packets_;
  std::optional<FakePeek> peek_;
};

}  // namespace

class FakeStack final : public NetStack {
 public:
  explicit FakeStack(FakePlatform& platform) : p_(platform) {
    // When the script asks for no device, packets_ stays null and Device() returns null.
    if (!p_.script.stack_without_device) {
      packets_ = std::make_shared<FakePackets>(p_.record, p_.script.packet_close);
    }
  }
  std::shared_ptr<tun::Device> Device() override { return packets_; }
  base::Result<std::shared_ptr<StreamConn>> DialTcp(const base::Context&,
                                                    std::string_view host_port) override {
    {
      std::lock_guard lock(p_.record->mu);
      // Recorded before the decision, so refused dials show up as well.
      p_.record->tcp_dials.emplace_back(host_port);
      p_.record->Notify();
    }
    const auto& reachable = p_.script.reachable_tcp;
    // Compares the whole text exactly: an entry for one port does not admit another port of the
    // same host.
    if (std::find(reachable.begin(), reachable.end(), host_port) == reachable.end()) {
      return base::Fail(ErrFakeRefused);
    }
    auto [ours, theirs] = StreamPair();
    std::lock_guard lock(p_.mu_);
    // Stored after the dial was recorded and under the platform's own mutex, so seeing the dial in
    // the record does not yet mean that upstreams() has its end.
    p_.upstreams_.push_back(theirs);
    return std::shared_ptr<StreamConn>(ours);
  }
  base::Result<std::shared_ptr<DatagramFlow>> DialUdp(const base::IpAddress& ip,
                                                      uint16_t port) override {
    const socket::Address remote{ip, port};
    {
      std::lock_guard lock(p_.record->mu);
      p_.record->udp_dials.push_back(remote);
      p_.record->Notify();
    }
    auto it = p_.script.udp_targets.find(base::HostPort{ip.String(), port}.String());
    if (it == p_.script.udp_targets.end()) return base::Fail(ErrFakeUnreachable);
    return std::shared_ptr<DatagramFlow>(
        std::make_shared<FakeFlow>(p_.record, p_.clock_, remote, it->second));
  }
  base::Result<std::vector<base::IpAddress>> LookupHost(std::string_view host) override {
    // Only literal addresses resolve; a real name fails, so no test depends on DNS.
    if (auto ip = base::IpAddress::Parse(host)) return std::vector<base::IpAddress>{*ip};
    return base::Fail(base::ErrNameNotFound);
  }
  // Only counts and reports: the packet device, pipes and flows handed out earlier stay open and
  // must be closed by their owners.
  base::Error Close() override {
    std::lock_guard lock(p_.record->mu);
    ++p_.record->stack_closes;
    p_.record->Notify();
    return p_.script.stack_close;
  }

 private:
  FakePlatform& p_;
  std::shared_ptr<FakePackets> packets_;
};

server::Server WireGuardProfile() {
  server::Server s;
  s.protocol = server::Protocol::kWireGuard;
  s.address = "192.0.2.7";
  s.port = 51820;
  s.wireguard = server::WireGuardOptions{
      .private_key = kPrivateKey, .peer_public_key = kPeerKey, .local_address = {"10.8.0.2/32"}};
  return s;
}

server::Server AmneziaWGProfile() {
  server::Server s = WireGuardProfile();
  s.protocol = server::Protocol::kAmneziaWG;
  s.amneziawg = server::AmneziaWGOptions{.jc = 4,
                                         .jmin = 40,
                                         .jmax = 70,
                                         .s1 = 10,
                                         .s2 = 20,
                                         .h1 = 1001,
                                         .h2 = 1002,
                                         .h3 = 1003,
                                         .h4 = 1004};
  return s;
}

Platform FakePlatform::Make() {
  Platform p;
  p.create_stack = [this](const StackOptions& options) -> base::Result<std::unique_ptr<NetStack>> {
    {
      std::lock_guard lock(record->mu);
      // Options are recorded even when the creation then fails with stack_error.
      record->stacks.push_back(options);
    }
    if (script.stack_error) return base::Fail(script.stack_error);
    return std::make_unique<FakeStack>(*this);
  };
  p.create_device = [this](std::shared_ptr<tun::Device> packets) -> std::unique_ptr<TunnelDevice> {
    if (script.device_fails) return nullptr;
    return std::make_unique<FakeDevice>(record, script, std::move(packets));
  };
  p.listen_tcp = ListenLoopbackTcp;
  p.listen_udp = ListenLoopbackUdp;
  return p;
}

std::vector<std::shared_ptr<MemoryStream>> FakePlatform::upstreams() const {
  std::lock_guard lock(mu_);
  return upstreams_;
}

}  // namespace quilo::amneziawg::testing
