#include "proxyengine/datapath/stream.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "base/event.h"

namespace quilo::datapath {

base::Error Stream::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return base::Wrap(ErrProtocol, "connection closed early: %w");
    got += *n;
  }
  return {};
}

base::Result<size_t> PrefixedStream::Read(std::span<uint8_t> buf) {
  if (pos_ < prefix_.size()) {
    size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
    return n;
  }
  return inner_->Read(buf);
}

std::string Destination::String() const {
  base::HostPort hp{domain.empty() ? ip.String() : domain, port};
  return hp.String();
}

base::Result<std::unique_ptr<Stream>> DialTcp(const base::Context& ctx,
                                              const base::IpAddress& address, uint16_t port,
                                              const SocketOptions& options) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  // Loopback never enters the tunnel, and a socket pinned to the physical interface cannot reach
  // it at all: a companion's loopback proxy is dialled unpinned.
  uint32_t bind_interface = address.IsLoopback() ? 0 : options.bind_interface;
  if (!address.IsLoopback() && options.pin_required && bind_interface == 0) {
    return base::Fail(ErrNoInterface);
  }
  auto conn = socket::DialTcp(ctx, address, port, bind_interface);
  if (!conn) return base::Fail(conn.error());
  return std::unique_ptr<Stream>(std::make_unique<SocketStream>(std::move(*conn)));
}

namespace {

// Copies from one stream to the other until the end or a failure; true at a clean end. Between
// two sockets the bytes move inside the kernel.
bool copy(Stream& from, Stream& to) {
  socket::Conn* sf = from.Socket();
  socket::Conn* st = to.Socket();
  if (sf != nullptr && st != nullptr) return socket::Splice(*sf, *st);
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = from.Read(buf);
    if (!n) return false;
    if (*n == 0) return true;
    if (to.Write(std::span<const uint8_t>(buf.data(), *n))) return false;
  }
}

}  // namespace

void Relay(Stream& a, Stream& b, WorkerPool& workers) {
  std::atomic<bool> failed{false};
  auto direction = [&](Stream& from, Stream& to) {
    if (copy(from, to)) {
      to.CloseWrite();
    } else if (!failed.exchange(true)) {
      a.Abort();
      b.Abort();
    }
  };
  // Shared with the task: it may still be returning from Set when this side has seen it.
  auto other_done = std::make_shared<base::Event>();
  if (!workers.Go([&, other_done] {
        direction(b, a);
        other_done->Set();
      })) {
    a.Abort();
    b.Abort();
    return;
  }
  direction(a, b);
  (void)other_done->Wait(base::Context::Background());
}

}  // namespace quilo::datapath
