// Network adapters as the product code sees them: enumeration with a stable identity, sockets
// pinned to one interface, and the interface that carries the default route.
//
// Identity: an adapter has one index for both families (the interface index), a LUID made from
// its interface type and index (never zero), and a GUID name derived from its name and index that
// stays the same for as long as that interface exists.
//
// Enumeration follows the adapter-list call the product code was written against: the caller
// offers a buffer size and the enumerator either fills the list or says how many bytes it needs.
// The retry protocol (starting size, number of calls, largest size) stays with the caller, so it
// can be tested over a fake enumerator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace quilo::netif {

inline const base::Error ErrNotFound = base::Error::New("network interface not found");
inline const base::Error ErrNoDefaultRoute = base::Error::New("no default route");
// A socket option was set but reading it back gave another value.
inline const base::Error ErrBindMismatch = base::Error::New("socket interface binding not held");

// IANA interface types used for the LUID.
inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypeLoopback = 24;
inline constexpr uint32_t kIfTypeVirtual = 53;  // point-to-point virtual links such as a TUN
inline constexpr uint32_t kIfTypeTunnel = 131;

struct AdapterAddress {
  base::IpAddress address;
  int bits = 0;
};

struct Adapter {
  uint32_t ipv4_index = 0;  // the interface index
  uint32_t ipv6_index = 0;  // the same index (zero when IPv6 is off on the interface)
  uint64_t luid = 0;
  std::string adapter_name;   // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  std::string friendly_name;  // the interface name
  uint32_t if_type = kIfTypeOther;
  uint32_t mtu = 0;
  bool up = false;  // administratively up and running
  std::vector<AdapterAddress> addresses;
};

// Status values of an enumeration, as the adapter-list call reports them.
inline constexpr uint32_t kEnumSuccess = 0;
inline constexpr uint32_t kEnumBufferOverflow = 111;
inline constexpr uint32_t kEnumNoData = 232;
inline constexpr uint32_t kEnumFailed = 31;

// Flags of an enumeration (accepted as the adapter-list call takes them; Linux lists no
// anycast, multicast or DNS-server entries, so they change nothing here).
inline constexpr uint32_t kSkipAnycast = 0x2;
inline constexpr uint32_t kSkipMulticast = 0x4;
inline constexpr uint32_t kSkipDnsServer = 0x8;

struct EnumerateResult {
  uint32_t status = kEnumFailed;
  uint32_t size = 0;  // bytes the list takes; on kEnumBufferOverflow, the size to offer next
  std::vector<Adapter> adapters;  // only with kEnumSuccess, in interface-index order
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // Lists the adapters into a buffer of buffer_size bytes: kEnumSuccess with the list when it
  // fits, kEnumBufferOverflow with the needed size when it does not, kEnumNoData when there is
  // no adapter, kEnumFailed when the system could not be asked.
  virtual EnumerateResult Enumerate(uint32_t flags, uint32_t buffer_size) = 0;
};

// The enumerator over the calling thread's network namespace (rtnetlink dumps).
std::shared_ptr<Enumerator> SystemEnumerator();

// The bytes one adapter takes in a list, as the system enumerator counts them.
uint32_t AdapterListBytes(const Adapter& adapter);

// The LUID of an interface: (type << 48) | (index << 24), never zero for a valid index.
uint64_t LuidOf(uint32_t if_type, uint32_t index);
// The GUID name of an interface, derived from its name and index.
std::string AdapterGuidName(std::string_view name, uint32_t index);

// Interfaces by name, in the calling thread's namespace.
bool Exists(std::string_view name);
base::Result<uint32_t> IndexByName(std::string_view name);
base::Result<std::string> NameByIndex(uint32_t index);

// The family of a socket, from the socket itself.
enum class Family { kV4, kV6, kOther };
base::Result<Family> SocketFamily(int fd);

// Pins a socket to one interface (its traffic leaves and is accepted only there) and reads the
// binding back; a binding that does not read back as index fails with ErrBindMismatch.
base::Error BindSocketToInterface(int fd, uint32_t index);
// The interface a socket is pinned to (0: none).
base::Result<uint32_t> SocketInterface(int fd);

struct DefaultInterface {
  std::string name;
  uint32_t index = 0;
  Family family = Family::kV4;  // the family of the chosen default route
  uint32_t metric = 0;
  friend bool operator==(const DefaultInterface&, const DefaultInterface&) = default;
};

// The interface of the default route with the lowest metric over both families of the main
// table (IPv4 first on a tie), ignoring routes over interfaces that are down. ErrNoDefaultRoute
// when there is none.
base::Result<DefaultInterface> DefaultRouteInterface();

// Follows the default-route interface: reads it at Start and again on every route or link
// change, and calls the callback (on the monitor's own thread) when it changed. The callback must
// not call Close.
class DefaultRouteMonitor {
 public:
  using Callback = std::function<void(const std::optional<DefaultInterface>&)>;
  static base::Result<std::unique_ptr<DefaultRouteMonitor>> Start(Callback callback = {});
  virtual ~DefaultRouteMonitor() = default;
  // The interface as last read; empty when there is no default route.
  virtual std::optional<DefaultInterface> Current() const = 0;
  // Stops the thread and closes the sockets; later calls return the same result.
  virtual base::Error Close() = 0;
};

}  // namespace quilo::netif
