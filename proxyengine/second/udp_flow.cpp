/*
 * Moves the datagrams of one UDP flow between a link and a carrier. RunUdpFlow registers the flow
 * with its owner, has a carrier made and pumps the uplink into Send on the calling thread, while
 * the carrier's own threads bring answers back through the deliver callback. One carrier uses a
 * single socket for all targets; the other opens a stream per target and frames the datagrams in
 * it. Ending takes two steps in fixed order: Abort closes what the threads are blocked on, then
 * Wait joins them.
 */
#include "proxyengine/second/udp_flow.h"

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "proxyengine/lifetime/cleanup.h"
#include "proxyengine/vless/vless.h"

namespace quilo::second {
namespace {

bool validUdp(const base::Context& ctx, const Destination& dest, const Link& link) {
  if (ctx.Done() || !link.reader || !link.writer) return false;
  if (dest.network != TargetNetwork::kUdp) return false;
  return (dest.address.ip.valid() || !dest.address.domain.empty()) && dest.address.port != 0;
}

// The uplink's datagrams to the carrier until the link ends or fails.
base::Error pump(ProcessEntry& entry, const base::Context& ctx, const Destination& dest,
                 UdpCarrier& carrier) {
  // The target carries over: with dest A, buffers naming nothing, B and nothing go to A, B and B.
  datapath::Destination to = dest.address;
  for (;;) {
    base::Result<MultiBuffer> mb = entry.Reader().ReadMulti();
    if (!mb) return mb.error();
    if (mb->empty()) return {};
    // The result of Send is ignored, so a failed lookup, dial or write costs that datagram and the
    // flow goes on.
    for (BufferPtr& b : *mb) {
      if (!b) continue;
      if (b->target) to = *b->target;
      if (ctx.Done()) return ctx.Err();
      (void)carrier.Send(ctx, to, std::span<const uint8_t>(b->Bytes()));
    }
  }
}

class SocketCarrier final : public UdpCarrier {
 public:
  SocketCarrier(std::unique_ptr<PacketSocket> socket, datapath::ResolveFn resolve,
                UdpDeliver deliver)
      : socket_(std::move(socket)), resolve_(std::move(resolve)), deliver_(std::move(deliver)) {
    reader_ = std::thread([this] { read(); });
  }
  ~SocketCarrier() override {
    Abort();
    Wait();
  }

  base::Error Send(const base::Context& ctx, const datapath::Destination& to,
                   std::span<const uint8_t> payload) override {
    base::IpAddress ip = to.ip;
    if (!ip.valid()) {
      std::lock_guard lock(mu_);
      // The last name looked up is remembered: ten datagrams to one name need one lookup, but
      // names a, b, a need three.
      if (to.domain == name_) ip = named_;
    }
    if (!ip.valid()) {
      if (!resolve_) return datapath::ErrDial;
      auto ips = resolve_(ctx, to.domain);
      if (!ips) return ips.error();
      if (ips->empty()) return datapath::ErrDial;
      ip = ips->front();
      std::lock_guard lock(mu_);
      name_ = to.domain;
      named_ = ip;
    }
    const socket::Address at{ip.Unmap(), to.port};
    {
      std::lock_guard lock(mu_);
      // Noted before the write, so that even a very quick answer finds its address in the set.
      sent_to_.insert({at.ip.String(), at.port});
    }
    return socket_->WriteTo(payload, at);
  }
  void Abort() override { (void)socket_->Close(); }
  void Wait() override {
    // Called by RunUdpFlow and again by the destructor; the second call finds nothing to join.
    std::lock_guard lock(join_mu_);
    if (reader_.joinable()) reader_.join();
  }

 private:
  void read() {
    std::vector<uint8_t> buf(vless::kMaxDatagram);
    for (;;) {
      auto got = socket_->ReadFrom(buf);
      if (!got) return;
      {
        // Only a host the flow sent to may answer.
        std::lock_guard lock(mu_);
        // Address and port must both match: after a datagram to port 5000, an answer from port
        // 5001 of the same host is dropped.
        if (!sent_to_.contains({got->second.ip.String(), got->second.port})) continue;
      }
      datapath::Destination from;
      from.ip = got->second.ip;
      from.port = got->second.port;
      // An error means the downlink takes no more answers, so the socket is closed and later sends
      // meet a closed socket.
      if (deliver_(from, std::span<const uint8_t>(buf.data(), got->first))) {
        (void)socket_->Close();
        return;
      }
    }
  }

  std::unique_ptr<PacketSocket> socket_;
  datapath::ResolveFn resolve_;
  UdpDeliver deliver_;
  std::mutex mu_;  // guards the last name looked up and sent_to_
  std::string name_;
  base::IpAddress named_;
  std::set<std::pair<std::string, uint16_t>> sent_to_;  // every address a datagram went to
  std::mutex join_mu_;                                  // guards reader_'s join
  std::thread reader_;
};

// One target's stream and its answer task.
struct VlessTarget {
  std::shared_ptr<lifetime::Connection> conn;
  // Guarded by the carrier's mu_ and never reset: Send puts a new target in the map instead.
  bool broken = false;
};

class VlessCarrier final : public UdpCarrier {
 public:
  VlessCarrier(StreamDialFn dial,
               std::function<base::Result<std::string>(const datapath::Destination&)> header,
               UdpDeliver deliver)
      : dial_(std::move(dial)), header_(std::move(header)), deliver_(std::move(deliver)) {}
  ~VlessCarrier() override {
    Abort();
    Wait();
  }

  // Meant for one caller at a time, as pump is: two overlapping calls for the same new target
  // would each dial.
  base::Error Send(const base::Context& ctx, const datapath::Destination& to,
                   std::span<const uint8_t> payload) override {
    std::string frame;
    // Framed first, so a payload that cannot be framed fails before anything is dialled.
    if (base::Error err = vless::AppendFrame(frame, payload)) return err;
    const std::string key = to.String();
    std::shared_ptr<VlessTarget> target;
    {
      std::lock_guard lock(mu_);
      if (aborted_) return lifetime::ErrConnectionClosed;
      auto it = targets_.find(key);
      if (it != targets_.end() && !it->second->broken) target = it->second;
    }
    if (!target) {
      // A new target (or one whose stream failed): its own stream, the header in front of the
      // first datagram.
      auto header = header_(to);
      if (!header) return header.error();
      auto conn = dial_(ctx);
      if (!conn) return conn.error();
      target = std::make_shared<VlessTarget>();
      target->conn = *conn;
      {
        std::lock_guard lock(mu_);
        // mu_ was free during the dial, so Abort may have run meanwhile without seeing this
        // stream; it has to be closed here.
        if (aborted_) {
          (void)target->conn->Close();
          return lifetime::ErrConnectionClosed;
        }
        targets_[key] = target;
        // Added under the same lock as the aborted_ check, so a Wait that follows Abort finds
        // every reader. The thread holds its target, which may be replaced in the map later.
        readers_.emplace_back([this, target, to] { read(*target, to); });
      }
      frame.insert(0, *header);
    }
    base::Error err = target->conn->Write(frame);
    // This datagram is lost. Closing the stream also ends its reader, and the next datagram to the
    // target dials again.
    if (err) {
      std::lock_guard lock(mu_);
      target->broken = true;
      (void)target->conn->Close();
    }
    return err;
  }
  void Abort() override {
    std::vector<std::shared_ptr<VlessTarget>> all;
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
      // Streams already replaced in the map were closed when they were marked broken, so those
      // still in it are enough.
      for (auto& [key, t] : targets_) all.push_back(t);
    }
    for (auto& t : all) (void)t->conn->Close();
  }
  void Wait() override {
    std::vector<std::thread> readers;
    {
      std::lock_guard lock(mu_);
      // The threads are taken out and joined without mu_, because each reader takes mu_ as it ends
      // and would otherwise never finish.
      readers.swap(readers_);
    }
    for (auto& t : readers) t.join();
  }

 private:
  void read(VlessTarget& target, const datapath::Destination& from) {
    vless::AnswerStripper strip;
    vless::FrameDecoder frames;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = target.conn->Read(buf);
      if (!n || *n == 0) break;
      std::span<const uint8_t> in(buf.data(), *n);
      // The answer header may arrive over several reads. If Consume takes 2 of 12 bytes, the other
      // 10 go on to the frame decoder.
      if (!strip.Done()) {
        auto taken = strip.Consume(in);
        if (!taken) break;
        in = in.subspan(*taken);
      }
      frames.Feed(in);
      bool failed = false;
      // One read may complete several datagrams or none.
      while (auto datagram = frames.Next()) {
        if (deliver_(from, *datagram)) {
          failed = true;
          break;
        }
      }
      if (failed) break;
    }
    // Every way out of the loop ends here, so a stream without a reader is not used again.
    std::lock_guard lock(mu_);
    target.broken = true;
    (void)target.conn->Close();
  }

  StreamDialFn dial_;
  std::function<base::Result<std::string>(const datapath::Destination&)> header_;
  UdpDeliver deliver_;
  std::mutex mu_;  // guards everything below
  bool aborted_ = false;
  std::map<std::string, std::shared_ptr<VlessTarget>> targets_;
  std::vector<std::thread> readers_;
};

}  // namespace

base::Error RunUdpFlow(ProcessLifetime& owner, const base::Context& ctx, const Destination& dest,
                       const Link& link, const MakeUdpCarrier& make) {
  if (!validUdp(ctx, dest, link) || !make) return ErrInvalidProcessInput;
  auto begun = owner.Begin(ctx, link);
  if (!begun) return begun.error();
  // From here on each path, thrown errors included, must reach Finish; the returns above come
  // before there is an entry.
  std::shared_ptr<ProcessEntry> entry = *begun;
  entry->WithoutDial();
  base::Error result;
  try {
    const base::Context flow = entry->Context();
    // Answers go into the downlink one datagram per buffer, each naming its source.
    UdpDeliver deliver = [&entry](const datapath::Destination& from,
                                  std::span<const uint8_t> payload) -> base::Error {
      // Returns no error, since an error would make the carrier stop reading. Several stream
      // readers may be in this callback at once.
      if (payload.size() > kBufferSize) return {};  // larger than a link buffer: dropped
      BufferPtr b = NewBuffer();
      std::copy(payload.begin(), payload.end(), b->data.begin());
      b->end = payload.size();
      b->target = from;
      MultiBuffer mb;
      mb.push_back(std::move(b));
      base::Error err = entry->Writer().WriteMulti(std::move(mb));
      entry->Record(lifetime::CleanupCause(err));
      return err;
    };
    // deliver refers to entry by reference, so no carrier thread may outlive this function. Wait
    // sees to that, and if something throws, the carrier's destructor does at the end of the try
    // block.
    auto carrier = make(flow, deliver);
    if (!carrier) {
      result = carrier.error();
    } else {
      UdpCarrier& c = **carrier;
      // Cancelling the flow aborts the carrier, which frees a Send blocked in a write.
      base::AfterHook hook = base::AfterFunc(flow, [&c] { c.Abort(); });
      result = pump(*entry, flow, dest, c);
      hook.StopAndWait();
      c.Abort();
      c.Wait();
    }
  } catch (...) {
    entry->Record(ErrPreparationPanicked);
    result = ErrProcessFailed;
  }
  return owner.Finish(entry, result);
}

base::Result<std::unique_ptr<UdpCarrier>> NewSocketCarrier(std::unique_ptr<PacketSocket> socket,
                                                           datapath::ResolveFn resolve,
                                                           UdpDeliver deliver) {
  // Reading starts at once, but answers are dropped until Send has noted an address.
  return std::unique_ptr<UdpCarrier>(
      std::make_unique<SocketCarrier>(std::move(socket), std::move(resolve), std::move(deliver)));
}

base::Result<std::unique_ptr<UdpCarrier>> NewVlessCarrier(
    StreamDialFn dial,
    std::function<base::Result<std::string>(const datapath::Destination&)> header,
    UdpDeliver deliver) {
  // Nothing is dialled until the first datagram.
  return std::unique_ptr<UdpCarrier>(
      std::make_unique<VlessCarrier>(std::move(dial), std::move(header), std::move(deliver)));
}

}  // namespace quilo::second
