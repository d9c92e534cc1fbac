// The SOCKS5 wire forms (RFC 1928, no-authentication subset) shared by every SOCKS5 server and
// client of the system: addresses, the greeting, requests, replies and the UDP request header.
//
// Parsing never trusts a length it has not checked: a short or malformed input is a fixed
// sentinel error naming the part that is wrong, and nothing past the input is read. The texts
// only end the handling of one connection or datagram; servers answer malformed input with
// silence, never with a SOCKS error reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/frames.h"
#include "base/netaddr.h"

namespace quilo::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kMethodNoneAcceptable = 0xFF;

// A request's command byte. Other values arrive on the wire too; they are kept as they came and
// refused with ReplyCode::kCommandNotSupported.
enum class Command : uint8_t { kConnect = 1, kBind = 2, kUdpAssociate = 3 };

enum class AddressType : uint8_t { kIpv4 = 1, kDomain = 3, kIpv6 = 4 };

enum class ReplyCode : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
};

// Malformed requests (greeting and request on the TCP connection).
inline const base::Error ErrInvalidGreeting = base::Error::New("invalid SOCKS greeting");
inline const base::Error ErrNoAcceptableMethod =
    base::Error::New("no acceptable SOCKS authentication method");
inline const base::Error ErrInvalidRequest = base::Error::New("invalid SOCKS request");
inline const base::Error ErrUnknownAddressType = base::Error::New("unknown SOCKS address type");
inline const base::Error ErrInvalidAddress = base::Error::New("invalid SOCKS address");
inline const base::Error ErrInvalidHostname = base::Error::New("invalid SOCKS hostname");
inline const base::Error ErrInvalidPort = base::Error::New("invalid SOCKS port");
// Malformed UDP request headers.
inline const base::Error ErrInvalidUdpRequest = base::Error::New("invalid SOCKS UDP request");
inline const base::Error ErrInvalidUdpAddress = base::Error::New("invalid SOCKS UDP address");
inline const base::Error ErrInvalidUdpHostname = base::Error::New("invalid SOCKS UDP hostname");
inline const base::Error ErrUnknownUdpAddressType =
    base::Error::New("unknown SOCKS UDP address type");
inline const base::Error ErrInvalidUdpPort = base::Error::New("invalid SOCKS UDP port");
// An address that has no SOCKS5 form: a host name that is empty or longer than 255 bytes, or
// neither a name nor an IP address.
inline const base::Error ErrUnencodableAddress = base::Error::New("address has no SOCKS form");

// A SOCKS5 address: a host name, or an IP address when the name is empty; and a port.
struct Address {
  base::IpAddress ip;
  std::string domain;
  uint16_t port = 0;

  bool IsDomain() const { return !domain.empty(); }
  // host:port, the host in brackets when it holds ":"; an IPv4-mapped address prints as IPv4.
  std::string String() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// The address form ATYP, address, port (big-endian). ErrUnencodableAddress for a name of 0 or
// more than 255 bytes, or an address that is neither a name nor a valid IP.
base::Result<std::string> EncodeAddress(const Address& address);

struct ParsedAddress {
  Address address;
  size_t size = 0;  // bytes the address form took
};
// The address form at the start of in (more bytes may follow). Errors: ErrUnknownAddressType,
// ErrInvalidAddress (short IPv4 or IPv6), ErrInvalidHostname (no or zero length byte, short
// name), ErrInvalidPort (fewer than 2 bytes after the address).
base::Result<ParsedAddress> ParseAddress(std::span<const uint8_t> in);
// The same, read from a stream: exactly the address form's bytes are taken. A read that fails
// or ends early is the error of the part it was reading.
base::Result<Address> ReadAddress(base::ByteReader& in);

// The methods a client offers in its greeting: VER (5), NMETHODS, the methods. ErrInvalidGreeting
// for a short greeting or another version.
base::Result<std::vector<uint8_t>> ReadGreeting(base::ByteReader& in);
// The method reply to a greeting: 05 00 when any offered method is "no authentication", else
// 05 FF (and the server closes the connection).
std::string MethodReply(std::span<const uint8_t> offered);

struct Request {
  Command command = Command::kConnect;
  Address target;
  friend bool operator==(const Request&, const Request&) = default;
};
struct ParsedRequest {
  Request request;
  size_t size = 0;
};
// A request VER CMD RSV ATYP DST.ADDR DST.PORT (RSV is ignored). ErrInvalidRequest for a short
// header or a version other than 5, then the errors of ParseAddress.
base::Result<ParsedRequest> ParseRequest(std::span<const uint8_t> in);
base::Result<Request> ReadRequest(base::ByteReader& in);
// A request's bytes (RSV 0): what a client sends.
base::Result<std::string> EncodeRequest(const Request& request);

// A reply VER REP RSV ATYP BND.ADDR BND.PORT. The bound address is IPv4 (ATYP 1) when ip is
// IPv4 or IPv4-mapped, IPv6 (ATYP 4) when it is IPv6, and 0.0.0.0 when it is not valid.
std::string EncodeReply(ReplyCode code, const base::IpAddress& ip = {}, uint16_t port = 0);

// One UDP request datagram: RSV (0 0), FRAG (0), the address form, the payload (may be empty).
struct UdpDatagram {
  Address target;
  std::span<const uint8_t> payload;  // a view into the parsed datagram
};
// Errors: ErrInvalidUdpRequest (shorter than 4 bytes, RSV or FRAG not zero), ErrInvalidUdpAddress,
// ErrInvalidUdpHostname, ErrUnknownUdpAddressType, ErrInvalidUdpPort (as ParseAddress's).
base::Result<UdpDatagram> ParseUdpRequest(std::span<const uint8_t> datagram);
// The UDP header (RSV, FRAG, address form) for target, to put before a payload.
base::Result<std::string> EncodeUdpHeader(const Address& target);
// A reply datagram from source ip:port: ATYP 1 for an IPv4 or IPv4-mapped source, else ATYP 4.
std::string EncodeUdpResponse(const base::IpAddress& ip, uint16_t port,
                              std::span<const uint8_t> payload);

}  // namespace quilo::socks5
