/*
 * Moves packets between a test and a tunnel through two queues, one for each direction, and builds
 * UDP packets to put in them. Inject feeds Read, and Write feeds NextWritten. One mutex guards the
 * queues, the count and the closed flag, and one condition variable serves both kinds of waiter,
 * so changes wake all of them and each rechecks its own condition.
 */
#include "proxyengine/wireguard/testing/memory_tun.h"

#include <algorithm>

#include "base/netaddr.h"

namespace quilo::wireguard::testing {

// Blocks until a packet or a close arrives. Closing wins: packets still queued are not delivered
// afterwards.
base::Result<size_t> MemoryTun::Read(std::span<uint8_t> packet) {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
    if (closed_) return base::Fail(tun::ErrDeviceClosed);
    std::vector<uint8_t> p = std::move(inbound_.front());
    inbound_.pop_front();
    // A packet too big for the caller's buffer is dropped whole, not cut, and the wait starts
    // again.
    if (p.size() > packet.size()) continue;
    std::copy(p.begin(), p.end(), packet.begin());
    return p.size();
  }
}

base::Error MemoryTun::Write(std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  if (closed_) return tun::ErrDeviceClosed;
  written_.emplace_back(packet.begin(), packet.end());
  // Counted apart from the queue, because NextWritten takes packets out and the total must not
  // shrink.
  ++written_count_;
  changed_.notify_all();
  return {};
}

base::Error MemoryTun::Close() {
  std::lock_guard lock(mu_);
  // Wakes a blocked Read. NextWritten does not look at this flag, so it can still drain earlier
  // packets, but on an empty queue it waits out its limit.
  closed_ = true;
  changed_.notify_all();
  return {};
}

void MemoryTun::Inject(std::vector<uint8_t> packet) {
  std::lock_guard lock(mu_);
  inbound_.push_back(std::move(packet));
  changed_.notify_all();
}

std::optional<std::vector<uint8_t>> MemoryTun::NextWritten(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, limit, [&] { return !written_.empty(); })) return std::nullopt;
  std::vector<uint8_t> p = std::move(written_.front());
  written_.pop_front();
  return p;
}

size_t MemoryTun::WrittenCount() const {
  std::lock_guard lock(mu_);
  return written_count_;
}

size_t MemoryTun::Pending() const {
  std::lock_guard lock(mu_);
  return inbound_.size();
}

bool MemoryTun::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

// Writes the UDP header and payload at offset at; p must already have room for 8 bytes plus the
// payload. Ports and length are big-endian, and the length includes the header, so 5 bytes of
// payload give 13.
void putUdp(std::vector<uint8_t>& p, size_t at, uint16_t sport, uint16_t dport,
            std::span<const uint8_t> payload) {
  const size_t len = 8 + payload.size();
  p[at] = static_cast<uint8_t>(sport >> 8);
  p[at + 1] = static_cast<uint8_t>(sport);
  p[at + 2] = static_cast<uint8_t>(dport >> 8);
  p[at + 3] = static_cast<uint8_t>(dport);
  p[at + 4] = static_cast<uint8_t>(len >> 8);
  p[at + 5] = static_cast<uint8_t>(len);
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(at + 8));
}

}  // namespace

std::vector<uint8_t> Ipv4Udp(std::string_view src, uint16_t sport, std::string_view dst,
                             uint16_t dport, std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(20 + 8 + payload.size());
  const size_t total = p.size();
  // Version 4 with a header of five 32-bit words, which is 20 bytes, so UDP starts at offset 20.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  // Protocol 17 is UDP.
  p[9] = 17;
  auto s = base::IpAddress::Parse(src);
  auto d = base::IpAddress::Parse(dst);
  // The parse result is used unchecked: src and dst must be valid IPv4 text.
  std::copy_n(s->bytes().begin(), 4, p.begin() + 12);
  std::copy_n(d->bytes().begin(), 4, p.begin() + 16);
  putUdp(p, 20, sport, dport, payload);
  return p;
}

std::vector<uint8_t> Ipv6Udp(std::string_view src, uint16_t sport, std::string_view dst,
                             uint16_t dport, std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(40 + 8 + payload.size());
  // Unlike the IPv4 total, the IPv6 length leaves out the fixed 40-byte header: 5 bytes of payload
  // give 13 here and 33 there.
  const size_t len = 8 + payload.size();
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(len >> 8);
  p[5] = static_cast<uint8_t>(len);
  p[6] = 17;
  p[7] = 64;
  auto s = base::IpAddress::Parse(src);
  auto d = base::IpAddress::Parse(dst);
  std::copy_n(s->bytes().begin(), 16, p.begin() + 8);
  std::copy_n(d->bytes().begin(), 16, p.begin() + 24);
  putUdp(p, 40, sport, dport, payload);
  return p;
}

}  // namespace quilo::wireguard::testing
