// A bind for tunnel tests that passes everything to a real bind and keeps a copy of every
// datagram it received and sent, as it was on the wire, so that a test can check the wire
// format and wait for a datagram to arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "proxyengine/wireguard/bind.h"

namespace quilo::wireguard::testing {

struct Recorded {
  bool received = false;  // false: sent by the device
  socket::Address peer;   // the sender, or the destination
  std::vector<uint8_t> bytes;
};

class RecordingBind final : public Bind {
 public:
  explicit RecordingBind(std::unique_ptr<Bind> inner) : inner_(std::move(inner)) {}

  base::Error Open(uint16_t port) override { return inner_->Open(port); }
  uint16_t Port() const override { return inner_->Port(); }
  base::Error SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  base::Result<Datagram> Receive(std::span<uint8_t> buf) override;
  base::Error Send(const socket::Address& to, std::span<const uint8_t> datagram) override;
  base::Error Close() override { return inner_->Close(); }
  PeekableBind* AsPeekable() override { return inner_->AsPeekable(); }

  // Every datagram so far, in order.
  std::vector<Recorded> Log() const;
  // Waits until pred holds for the log; false when it does not within limit (a guard against a
  // hang: tests wait for the datagram, not for time).
  bool WaitFor(const std::function<bool(const std::vector<Recorded>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Drops received datagrams while set (before the device sees them), still logging them.
  void SetDropIncoming(bool drop);

 private:
  void record(Recorded r);

  std::unique_ptr<Bind> inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Recorded> log_;
  bool drop_incoming_ = false;
};

}  // namespace quilo::wireguard::testing
