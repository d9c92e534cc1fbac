/*
 * Finds a network adapter by name and index in a system list whose size is not known beforehand,
 * growing the buffer to the size reported by each overflow within fixed limits, and returns its
 * identity only if the first match is usable.
 */
#include "service/engine/proof_adapter.h"

#include "service/engine/errors.h"

namespace quilo::engine {

base::Result<WindowsAdapterIdentity> WindowsProofAdapter(netif::Enumerator& enumerator,
                                                         std::string_view name, uint32_t index) {
  if (name.empty() || index == 0) return base::Fail(ErrTrafficNotVerified);
  constexpr uint32_t kFlags = netif::kSkipAnycast | netif::kSkipMulticast | netif::kSkipDnsServer;
  uint32_t size = kAdapterListStart;
  netif::EnumerateResult list;
  for (int call = 0;; ++call) {
    // Calls 0, 1 and 2 enumerate; a size reported by the third is never tried.
    if (call == kAdapterListCalls) return base::Fail(ErrTrafficNotVerified);
    list = enumerator.Enumerate(kFlags, size);
    if (list.status == netif::kEnumSuccess) break;
    if (list.status != netif::kEnumBufferOverflow || list.size == 0 ||
        list.size > kAdapterListMax) {
      return base::Fail(ErrTrafficNotVerified);
    }
    size = list.size;
  }
  for (const netif::Adapter& a : list.adapters) {
    // The IPv6 index counts only when the IPv4 one is 0: an adapter with 7 and 9 matches 7, not 9.
    const uint32_t its = a.ipv4_index != 0 ? a.ipv4_index : a.ipv6_index;
    if (its != index || a.friendly_name != name) continue;
    if (a.luid == 0 || a.adapter_name.empty() || !a.up) return base::Fail(ErrTrafficNotVerified);
    return WindowsAdapterIdentity{a.ipv4_index, a.ipv6_index, a.luid, a.adapter_name};
  }
  return base::Fail(ErrTrafficNotVerified);
}

base::Result<WindowsAdapterIdentity> WindowsProofAdapter(std::string_view name, uint32_t index) {
  auto enumerator = netif::SystemEnumerator();
  if (!enumerator) return base::Fail(ErrTrafficNotVerified);
  return WindowsProofAdapter(*enumerator, name, index);
}

}  // namespace quilo::engine
