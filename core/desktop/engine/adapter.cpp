/*
 * Finds one adapter in the system's list and returns its identity, or ErrTrafficNotVerified. The
 * list is fetched first, with a buffer that grows to the size the system asks for, then searched
 * by name and index.
 */
#include "core/desktop/engine/adapter.h"

#include "core/desktop/engine/errors.h"

namespace quilo::engine {

base::Result<WindowsAdapterIdentity> windowsProofAdapterWith(netif::Enumerator& enumerator,
                                                             std::string_view name,
                                                             uint32_t index) {
  if (name.empty() || index == 0) return base::Fail(ErrTrafficNotVerified);
  uint32_t size = kAdapterListFirstBytes;
  netif::EnumerateResult list;
  // The limit counts calls, not growths: after a third overflow the fourth pass fails before
  // calling again.
  for (int call = 0;; ++call) {
    if (call == kAdapterListCalls) return base::Fail(ErrTrafficNotVerified);
    list = enumerator.Enumerate(kAdapterListFlags, size);
    if (list.status == netif::kEnumSuccess) break;
    if (list.status != netif::kEnumBufferOverflow) return base::Fail(ErrTrafficNotVerified);
    if (list.size == 0 || list.size > kAdapterListMaxBytes) {
      return base::Fail(ErrTrafficNotVerified);
    }
    size = list.size;
  }
  for (const netif::Adapter& a : list.adapters) {
    // The IPv6 index counts only when the IPv4 one is 0: an adapter with indexes 5 and 7 is found
    // by 5, not by 7.
    const uint32_t a_index = a.ipv4_index != 0 ? a.ipv4_index : a.ipv6_index;
    if (a_index != index || a.friendly_name != name) continue;
    // The first match decides.
    if (a.luid == 0 || a.adapter_name.empty() || !a.up) return base::Fail(ErrTrafficNotVerified);
    return WindowsAdapterIdentity{a.ipv4_index, a.ipv6_index, a.luid, a.adapter_name};
  }
  return base::Fail(ErrTrafficNotVerified);
}

base::Result<WindowsAdapterIdentity> windowsProofAdapter(std::string_view name, uint32_t index) {
  std::shared_ptr<netif::Enumerator> system = netif::SystemEnumerator();
  if (!system) return base::Fail(ErrTrafficNotVerified);
  return windowsProofAdapterWith(*system, name, index);
}

}  // namespace quilo::engine
