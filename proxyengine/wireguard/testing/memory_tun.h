// A packet device in memory for tunnel tests: the test injects the packets the tunnel is to
// carry and waits for the packets the tunnel delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tun/device.h"

namespace quilo::wireguard::testing {

class MemoryTun final : public tun::Device {
 public:
  explicit MemoryTun(uint32_t mtu = 1420) : mtu_(mtu) {}

  std::string Name() const override { return "memtun"; }
  uint32_t Mtu() const override { return mtu_; }
  base::Result<size_t> Read(std::span<uint8_t> packet) override;
  base::Error Write(std::span<const uint8_t> packet) override;
  base::Error Close() override;

  // Queues a packet for the tunnel to read.
  void Inject(std::vector<uint8_t> packet);
  // The next packet the tunnel wrote, waiting for it up to limit (a guard against a hang, not a
  // measure: tests wait for the packet).
  std::optional<std::vector<uint8_t>> NextWritten(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // How many packets the tunnel has written so far.
  size_t WrittenCount() const;
  // How many injected packets the tunnel has not read yet.
  size_t Pending() const;
  bool Closed() const;

 private:
  const uint32_t mtu_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> inbound_;
  std::deque<std::vector<uint8_t>> written_;
  size_t written_count_ = 0;
  bool closed_ = false;
};

// An IPv4 UDP packet from src:sport to dst:dport carrying payload (checksums left zero: the
// tunnel does not read them).
std::vector<uint8_t> Ipv4Udp(std::string_view src, uint16_t sport, std::string_view dst,
                             uint16_t dport, std::span<const uint8_t> payload);
// The same for IPv6.
std::vector<uint8_t> Ipv6Udp(std::string_view src, uint16_t sport, std::string_view dst,
                             uint16_t dport, std::span<const uint8_t> payload);

}  // namespace quilo::wireguard::testing
