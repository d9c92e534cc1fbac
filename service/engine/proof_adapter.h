// The adapter behind a tunnel interface, as the proof and the traffic guard identify it: looked
// up by name and index together, and only while it is up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/netif/netif.h"

namespace quilo::engine {

struct WindowsAdapterIdentity {
  uint32_t ipv4 = 0;  // the adapter's IPv4 interface index
  uint32_t ipv6 = 0;  // its IPv6 interface index (0 with IPv6 off)
  uint64_t luid = 0;
  std::string adapter_name;  // the GUID name
  friend bool operator==(const WindowsAdapterIdentity&, const WindowsAdapterIdentity&) = default;
};

// The first buffer offered to the adapter list, the largest one asked for, and the calls made
// at most.
inline constexpr uint32_t kAdapterListStart = 15'000;
inline constexpr uint32_t kAdapterListMax = 1'048'576;
inline constexpr int kAdapterListCalls = 3;

// The identity of the adapter named name whose index (its IPv4 index, else its IPv6 one) is
// index, from the list enumerator gives. The first adapter that matches both decides: it must
// have a LUID and a GUID name and be up. Every failure (no such adapter, one that is down, a list
// that cannot be had within three calls or asks for a buffer of 0 or more than 1 MiB) is
// ErrTrafficNotVerified.
base::Result<WindowsAdapterIdentity> WindowsProofAdapter(netif::Enumerator& enumerator,
                                                         std::string_view name, uint32_t index);
// The same over the calling thread's network namespace.
base::Result<WindowsAdapterIdentity> WindowsProofAdapter(std::string_view name, uint32_t index);

}  // namespace quilo::engine
