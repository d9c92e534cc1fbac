// The identity of a network adapter as the traffic proof, the guarded proof and the companion
// socket protector need it: its two interface indexes, its LUID and its GUID name, looked up by
// name and index in the adapter list and only while the adapter is up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/netif/netif.h"

namespace quilo::engine {

struct WindowsAdapterIdentity {
  uint32_t ipv4 = 0;  // the adapter's IPv4 interface index
  uint32_t ipv6 = 0;  // its IPv6 interface index
  uint64_t luid = 0;
  std::string adapter_name;  // the GUID name
  friend bool operator==(const WindowsAdapterIdentity&, const WindowsAdapterIdentity&) = default;
};

// How the adapter list is asked for: the first buffer size, the calls at most, the largest size
// accepted, and the flags (no anycast, multicast or DNS-server entries).
inline constexpr uint32_t kAdapterListFirstBytes = 15'000;
inline constexpr int kAdapterListCalls = 3;
inline constexpr uint32_t kAdapterListMaxBytes = 1'048'576;
inline constexpr uint32_t kAdapterListFlags =
    netif::kSkipAnycast | netif::kSkipMulticast | netif::kSkipDnsServer;

// The adapter named name whose index is index, over the system's adapter list of the calling
// thread's namespace. It must have a non-zero LUID, a GUID name and be up. Every failure is
// ErrTrafficNotVerified.
base::Result<WindowsAdapterIdentity> windowsProofAdapter(std::string_view name, uint32_t index);
// The same over a given enumerator.
base::Result<WindowsAdapterIdentity> windowsProofAdapterWith(netif::Enumerator& enumerator,
                                                             std::string_view name,
                                                             uint32_t index);

}  // namespace quilo::engine
