// A user-space tunnel device: IP packets read from a packet device (tun::Device) are encrypted
// to the peer whose allowed IPs hold their destination and sent through a Bind; datagrams from
// the bind are authenticated, decrypted and, when their source lies in the sending peer's
// allowed IPs, written to the packet device. It is configured with the key=value text of
// uapi.h, and plays both roles: it starts handshakes for peers with an endpoint (initiator) and
// answers peers that reach it first (responder), learning their endpoint.
//
// Failures: IpcSet refuses a malformed or out-of-range text as a whole and changes nothing. Up
// fails when the bind cannot open. Close runs once (every caller gets its first result): it
// stops the loops, closes the packet device and the bind, and joins every thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "platform/tun/device.h"
#include "proxyengine/wireguard/bind.h"

namespace quilo::wireguard {

inline const base::Error ErrDeviceClosed = base::Error::New("wireguard device closed");
inline const base::Error ErrDeviceAlreadyUp = base::Error::New("wireguard device is already up");
inline const base::Error ErrDeviceCloseIncomplete =
    base::Error::New("wireguard device cleanup incomplete");

struct DeviceOptions {
  // Every timer of the device (handshake retries, rekeying, keepalives) runs on this clock, and
  // handshake timestamps come from its wall time.
  base::Clock* clock = &base::RealClock();
};

class Device {
 public:
  virtual ~Device() = default;

  // A device that is down, with no key and no peers. It owns tun and bind from now on.
  static std::unique_ptr<Device> Create(std::shared_ptr<tun::Device> tun,
                                        std::unique_ptr<Bind> bind, DeviceOptions options = {});

  // Applies a configuration text (uapi.h), before or after Up. The whole text is checked first:
  // an unknown key, a bad value or a peer key before any public_key refuses it with
  // ErrUapiRejected (uapi.h) naming the line, and nothing is applied; so does a listen_port
  // change while up. A packet mark the system refuses is its error. ErrDeviceClosed after Close.
  virtual base::Error IpcSet(std::string_view uapi) = 0;
  // Opens the bind on the configured listen port and starts the loops (packet device reader,
  // bind receiver, timers). ErrDeviceAlreadyUp the second time, ErrDeviceClosed after Close.
  virtual base::Error Up() = 0;
  // The device's bind, for pinning its sockets after Up. Valid until the device is destroyed.
  virtual Bind& GetBind() = 0;
  // Stops the loops, closes the packet device and the bind, and waits for every thread of the
  // device. Runs once; the first failing close is the result.
  virtual base::Error Close() = 0;
};

}  // namespace quilo::wireguard
