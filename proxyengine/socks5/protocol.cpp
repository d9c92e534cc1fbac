/*
 * Turns SOCKS5 addresses, greetings, requests, replies and UDP headers into bytes and back,
 * keeping no state between calls. ParseAddress is the one decoder of the address form:
 * ParseRequest and ParseUdpRequest check their own leading bytes and hand it the rest, while
 * ReadAddress collects a form from a stream and then passes it on. EncodeAddress is the
 * counterpart for requests and UDP headers; replies write their IP through putIp, since they carry
 * no host name. The stream readers stop at the last byte of their message, so what follows stays
 * in the stream for the next reader.
 */
#include "proxyengine/socks5/protocol.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quilo::socks5 {
namespace {

// Exactly out.size() bytes from in; false when the stream fails or ends first.
bool readExact(base::ByteReader& in, std::span<uint8_t> out) {
  // A stream may give fewer bytes than asked for, so the rest is asked for again until out is
  // full. An empty out succeeds without a read, as for a greeting with no methods.
  size_t at = 0;
  while (at < out.size()) {
    auto n =
        in.ReadSome(std::span<char>(reinterpret_cast<char*>(out.data()) + at, out.size() - at));
    // A count of 0 is taken as the end, or the loop could spin for ever. A count above the room
    // left is refused, since at would pass out.size() and the subtraction would wrap.
    if (!n || *n == 0 || *n > out.size() - at) return false;
    at += *n;
  }
  return true;
}

// Big-endian: the bytes 01 BB give 0x0100 | 0xBB = 443. The caller has to know that two bytes are
// there.
uint16_t port16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void putPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

// An IPv4-mapped address is not IsV4(), so it goes out as 16 bytes with ATYP 4 unless the caller
// unmaps it first, as the reply encoders do.
void putIp(std::string& out, const base::IpAddress& ip) {
  if (ip.IsV4()) {
    out.push_back(static_cast<char>(AddressType::kIpv4));
    out.append(reinterpret_cast<const char*>(ip.bytes().data()), 4);
  } else {
    out.push_back(static_cast<char>(AddressType::kIpv6));
    out.append(reinterpret_cast<const char*>(ip.bytes().data()), 16);
  }
}

// Everything but kIpv4 is read as 16 bytes, so the caller passes one of the two IP types and
// checks the length beforehand.
base::IpAddress ipOf(AddressType type, const uint8_t* p) {
  if (type == AddressType::kIpv4) return base::IpAddress::V4({p[0], p[1], p[2], p[3]});
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return base::IpAddress::V6(b);
}

}  // namespace

std::string Address::String() const {
  if (IsDomain()) return base::HostPort{domain, port}.String();
  // Only the text is unmapped; ip keeps its mapped form, so a parsed address encodes back to the
  // bytes it came from.
  return base::HostPort{ip.IsV4Mapped() ? ip.Unmap().String() : ip.String(), port}.String();
}

base::Result<std::string> EncodeAddress(const Address& address) {
  std::string out;
  if (address.IsDomain()) {
    // The length must fit its single byte: 256 would be cast to 0. An empty name does not get
    // here, as it makes IsDomain() false and leads to the check of ip.
    if (address.domain.size() > 255) return base::Fail(ErrUnencodableAddress);
    out.push_back(static_cast<char>(AddressType::kDomain));
    out.push_back(static_cast<char>(address.domain.size()));
    out += address.domain;
  } else {
    if (!address.ip.valid()) return base::Fail(ErrUnencodableAddress);
    putIp(out, address.ip);
  }
  putPort(out, address.port);
  return out;
}

base::Result<ParsedAddress> ParseAddress(std::span<const uint8_t> in) {
  if (in.empty()) return base::Fail(ErrInvalidAddress);
  ParsedAddress out;
  size_t at = 1;
  const auto type = static_cast<AddressType>(in[0]);
  switch (type) {
    case AddressType::kIpv4:
    case AddressType::kIpv6: {
      const size_t n = type == AddressType::kIpv4 ? 4 : 16;
      if (in.size() < at + n) return base::Fail(ErrInvalidAddress);
      out.address.ip = ipOf(type, in.data() + at);
      at += n;
      break;
    }
    case AddressType::kDomain: {
      // The order of the tests matters: in[1] is read only once two bytes are known to be there.
      if (in.size() < 2 || in[1] == 0 || in.size() < 2 + size_t{in[1]}) {
        return base::Fail(ErrInvalidHostname);
      }
      out.address.domain.assign(reinterpret_cast<const char*>(in.data() + 2), in[1]);
      at = 2 + size_t{in[1]};
      break;
    }
    default:
      return base::Fail(ErrUnknownAddressType);
  }
  // The address is complete at this point, so running short is the port's error.
  if (in.size() < at + 2) return base::Fail(ErrInvalidPort);
  out.address.port = port16(in.data() + at);
  // For IPv4 this is 1 + 4 + 2 = 7, and for the name "a.b" 2 + 3 + 2 = 7. Callers use it to find
  // what follows the address.
  out.size = at + 2;
  return out;
}

base::Result<Address> ReadAddress(base::ByteReader& in) {
  // Room for the longest form: ATYP, length byte, 255 bytes of name and the port, 259 bytes. A
  // one-byte length cannot ask for more, so the reads below stay inside buf.
  uint8_t buf[1 + 1 + 255 + 2];
  if (!readExact(in, std::span(buf, 1))) return base::Fail(ErrInvalidAddress);
  size_t at = 1;
  // How much to read is known only from the bytes before it, so the form is taken part by part;
  // one large read could swallow bytes that belong to the next message.
  switch (static_cast<AddressType>(buf[0])) {
    case AddressType::kIpv4:
    case AddressType::kIpv6: {
      const size_t n = buf[0] == static_cast<uint8_t>(AddressType::kIpv4) ? 4 : 16;
      if (!readExact(in, std::span(buf + at, n))) return base::Fail(ErrInvalidAddress);
      at += n;
      break;
    }
    case AddressType::kDomain:
      if (!readExact(in, std::span(buf + 1, 1)) || buf[1] == 0 ||
          !readExact(in, std::span(buf + 2, buf[1]))) {
        return base::Fail(ErrInvalidHostname);
      }
      at = 2 + size_t{buf[1]};
      break;
    default:
      return base::Fail(ErrUnknownAddressType);
  }
  if (!readExact(in, std::span(buf + at, 2))) return base::Fail(ErrInvalidPort);
  // buf now holds a whole form, and decoding it here gives stream and buffer callers the same
  // Address for the same bytes.
  auto parsed = ParseAddress(std::span<const uint8_t>(buf, at + 2));
  if (!parsed) return base::Fail(parsed.error());
  return parsed->address;
}

base::Result<std::vector<uint8_t>> ReadGreeting(base::ByteReader& in) {
  uint8_t head[2];
  if (!readExact(in, head) || head[0] != kVersion) return base::Fail(ErrInvalidGreeting);
  // NMETHODS may be 0: the list is then empty and no error, and MethodReply finds nothing
  // acceptable in it.
  std::vector<uint8_t> methods(head[1]);
  if (!readExact(in, methods)) return base::Fail(ErrInvalidGreeting);
  return methods;
}

std::string MethodReply(std::span<const uint8_t> offered) {
  const bool no_auth = std::ranges::find(offered, kMethodNoAuth) != offered.end();
  return {static_cast<char>(kVersion),
          static_cast<char>(no_auth ? kMethodNoAuth : kMethodNoneAcceptable)};
}

base::Result<ParsedRequest> ParseRequest(std::span<const uint8_t> in) {
  // Four bytes include ATYP, so a request that lacks it is a short header and not an address
  // error.
  if (in.size() < 4 || in[0] != kVersion) return base::Fail(ErrInvalidRequest);
  auto address = ParseAddress(in.subspan(3));
  if (!address) return base::Fail(address.error());
  return ParsedRequest{{static_cast<Command>(in[1]), std::move(address->address)},
                       3 + address->size};
}

base::Result<Request> ReadRequest(base::ByteReader& in) {
  uint8_t head[3];
  if (!readExact(in, head) || head[0] != kVersion) return base::Fail(ErrInvalidRequest);
  // The header is four bytes with ATYP: a request cut off before it is a short header.
  uint8_t type;
  if (!readExact(in, std::span(&type, 1))) return base::Fail(ErrInvalidRequest);
  // ReadAddress wants to read ATYP itself, but that byte has already left the stream. This reader
  // gives it back first and then passes each read on to inner, so nothing is buffered or read
  // ahead.
  struct Prefixed : base::ByteReader {
    base::ByteReader& inner;
    uint8_t first;
    bool given = false;
    Prefixed(base::ByteReader& i, uint8_t f) : inner(i), first(f) {}
    base::Result<size_t> ReadSome(std::span<char> buffer) override {
      if (given) return inner.ReadSome(buffer);
      given = true;
      // Needs room for one byte; the first read of ReadAddress asks for exactly one.
      buffer[0] = static_cast<char>(first);
      return 1;
    }
  } rest(in, type);
  auto target = ReadAddress(rest);
  if (!target) return base::Fail(target.error());
  return Request{static_cast<Command>(head[1]), std::move(*target)};
}

base::Result<std::string> EncodeRequest(const Request& request) {
  auto address = EncodeAddress(request.target);
  if (!address) return address;
  // A list of characters keeps the zero RSV byte, where a string literal would end at it.
  return std::string{static_cast<char>(kVersion), static_cast<char>(request.command), 0} + *address;
}

std::string EncodeReply(ReplyCode code, const base::IpAddress& ip, uint16_t port) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(code), 0};
  // The default ip is not valid, so a bare reply is 05, the code, 00, ATYP 01 and six zero bytes:
  // ten in all.
  if (!ip.valid()) {
    putIp(out, base::IpAddress::V4({0, 0, 0, 0}));
  } else {
    putIp(out, ip.IsV4Mapped() ? ip.Unmap() : ip);
  }
  putPort(out, port);
  return out;
}

base::Result<UdpDatagram> ParseUdpRequest(std::span<const uint8_t> datagram) {
  // A FRAG other than 0 is refused: fragments are not put together here.
  if (datagram.size() < 4 || datagram[0] != 0 || datagram[1] != 0 || datagram[2] != 0) {
    return base::Fail(ErrInvalidUdpRequest);
  }
  auto address = ParseAddress(datagram.subspan(3));
  // ParseAddress answers with the errors of the TCP side, so each is exchanged for its UDP twin.
  // What remains, a short IPv4 or IPv6, becomes ErrInvalidUdpAddress.
  if (!address) {
    const base::Error& e = address.error();
    if (e == ErrInvalidHostname) return base::Fail(ErrInvalidUdpHostname);
    if (e == ErrUnknownAddressType) return base::Fail(ErrUnknownUdpAddressType);
    if (e == ErrInvalidPort) return base::Fail(ErrInvalidUdpPort);
    return base::Fail(ErrInvalidUdpAddress);
  }
  // The target owns its data, but the payload points into datagram, whose buffer must outlive it.
  return UdpDatagram{std::move(address->address), datagram.subspan(3 + address->size)};
}

base::Result<std::string> EncodeUdpHeader(const Address& target) {
  auto address = EncodeAddress(target);
  if (!address) return address;
  return std::string(3, '\0') + *address;
}

std::string EncodeUdpResponse(const base::IpAddress& ip, uint16_t port,
                              std::span<const uint8_t> payload) {
  std::string out(3, '\0');
  putIp(out, ip.IsV4Mapped() ? ip.Unmap() : ip);
  putPort(out, port);
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

}  // namespace quilo::socks5
