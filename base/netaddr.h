// IP addresses and prefixes, both families, as values.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::base {

inline const Error ErrBadAddress = Error::New("malformed ip address");

class IpAddress {
 public:
  enum class Family : uint8_t { kNone, kV4, kV6 };

  IpAddress() = default;
  static IpAddress V4(std::array<uint8_t, 4> bytes);
  static IpAddress V6(std::array<uint8_t, 16> bytes, uint32_t scope_id = 0);

  // Dotted quad ("192.0.2.1", no leading zeros, no shorthand) or RFC 4291 text (with "::",
  // embedded IPv4 tail, an optional "%zone" of digits). No brackets, no port.
  static Result<IpAddress> Parse(std::string_view text);

  Family family() const { return family_; }
  bool IsV4() const { return family_ == Family::kV4; }
  bool IsV6() const { return family_ == Family::kV6; }
  bool valid() const { return family_ != Family::kNone; }
  // Network-order bytes: 4 for IPv4, 16 for IPv6.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  uint32_t scope_id() const { return scope_id_; }

  // ::ffff:a.b.c.d
  bool IsV4Mapped() const;
  // The IPv4 address of a v4-mapped IPv6 address, or the address itself.
  IpAddress Unmap() const;

  bool IsLoopback() const;     // 127.0.0.0/8, ::1
  bool IsUnspecified() const;  // 0.0.0.0, ::
  bool IsPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocal() const;    // 169.254/16, fe80::/10
  bool IsMulticast() const;    // 224/4, ff00::/8

  // Canonical text: dotted quad, or RFC 5952 for IPv6 (lower case, longest zero run as "::").
  std::string String() const;

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::kNone;
  std::array<uint8_t, 16> bytes_{};
  uint32_t scope_id_ = 0;
};

struct IpPrefix {
  IpAddress address;  // masked to the prefix length
  int bits = 0;

  // "a.b.c.d/n" or "x::y/n"; the address is masked. Fails on a length out of range for the family.
  static Result<IpPrefix> Parse(std::string_view text);
  static Result<IpPrefix> Make(IpAddress address, int bits);
  bool Contains(const IpAddress& a) const;
  std::string String() const;
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

// "host:port", "[v6]:port". The port must be 1 to 65535 written in digits only.
struct HostPort {
  std::string host;
  uint16_t port = 0;
  static Result<HostPort> Parse(std::string_view text);
  std::string String() const;  // brackets an IPv6 host
};

}  // namespace quilo::base
