// A packet device: the IP side of a user-space tunnel. The tunnel reads from it the packets it is
// to carry and writes to it the packets it received. The user-space network stack offers one to
// its tunnel, and an adapter over a kernel interface (Tun) offers one to a tunnel that serves
// real routes.
//
// Failures: once Close has begun, a blocked Read returns ErrDeviceClosed at once, as do later
// reads and writes; Close runs once and every caller gets its first result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace quilo::tun {

inline const base::Error ErrDeviceClosed = base::Error::New("packet device closed");

class Device {
 public:
  virtual ~Device() = default;

  // The name the device is known by in logs.
  virtual std::string Name() const = 0;
  // The largest IP packet the device carries.
  virtual uint32_t Mtu() const = 0;
  // Blocks until a packet is waiting and copies it into packet: its size. A packet longer than
  // packet is dropped and the next one read. ErrDeviceClosed once Close has begun.
  virtual base::Result<size_t> Read(std::span<uint8_t> packet) = 0;
  // Hands one received IP packet to the device; a full device may drop it (no error).
  virtual base::Error Write(std::span<const uint8_t> packet) = 0;
  // Wakes every blocked Read and makes later calls fail with ErrDeviceClosed; releases what the
  // device holds. Runs once: every caller gets the first result.
  virtual base::Error Close() = 0;
};

}  // namespace quilo::tun
