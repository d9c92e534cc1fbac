/*
 * Translates between the engine's types and those of ngtcp2 and GnuTLS: socket addresses in both
 * directions, and close reasons and certificate failures into text. Both address functions unmap,
 * so an IPv4 address written as IPv6 is treated as plain IPv4 either way. No state is shared.
 */
#include "proxyengine/quic/wire.h"

#include <cstring>

namespace quilo::quic {
namespace {

// Takes the lowest four bits each time and puts their digit in front: 300 gives c, 2, 1 and so
// 0x12c. The loop runs at least once, so 0 gives 0x0.
std::string Hex(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  return "0x" + out;
}

}  // namespace

// Returns the size of the structure it filled, which differs by family. Port 4433 is stored as the
// bytes 0x11 and 0x51.
ngtcp2_socklen ToSockaddr(const socket::Address& address, ngtcp2_sockaddr_union& out) {
  out = {};
  const base::IpAddress ip = address.ip.Unmap();
  // The port in network order, whatever the host's order is.
  const uint8_t port[2] = {static_cast<uint8_t>(address.port >> 8),
                           static_cast<uint8_t>(address.port & 0xff)};
  if (ip.IsV4()) {
    out.in.sin_family = NGTCP2_AF_INET;
    std::memcpy(&out.in.sin_port, port, 2);
    std::memcpy(&out.in.sin_addr, ip.bytes().data(), 4);
    return sizeof(out.in);
  }
  out.in6.sin6_family = NGTCP2_AF_INET6;
  std::memcpy(&out.in6.sin6_port, port, 2);
  std::memcpy(&out.in6.sin6_addr, ip.bytes().data(), 16);
  out.in6.sin6_scope_id = ip.scope_id();
  return sizeof(out.in6);
}

// Whatever is not IPv4 is read as IPv6, so the caller must pass one of these two families.
socket::Address FromSockaddr(const ngtcp2_sockaddr* sa) {
  socket::Address a;
  uint8_t port[2];
  if (sa->sa_family == NGTCP2_AF_INET) {
    const auto* in = reinterpret_cast<const ngtcp2_sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    std::memcpy(port, &in->sin_port, 2);
    a.ip = base::IpAddress::V4(b);
  } else {
    const auto* in6 = reinterpret_cast<const ngtcp2_sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    std::memcpy(port, &in6->sin6_port, 2);
    a.ip = base::IpAddress::V6(b, in6->sin6_scope_id).Unmap();
  }
  a.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  return a;
}

// Code 0x128 without a reason gives "transport code 0x128 (tls alert 40)", since 0x128 - 0x100 is
// 40. The reason is not zero terminated, so its length is used.
std::string CloseText(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  std::string text;
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      text = "application code " + std::to_string(cc.error_code);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      text = "idle";
      break;
    default:
      text = "transport code " + Hex(cc.error_code);
      // 0x100 to 0x1ff carry a TLS alert.
      if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff) {
        text += " (tls alert " + std::to_string(cc.error_code - 0x100) + ")";
      }
      break;
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

// Returns an empty string when there is no session or the status has no failure bits.
std::string VerifyText(gnutls_session_t session) {
  if (!session) return {};
  const unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status == 0) return {};
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) {
    return "certificate not trusted";
  }
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  // GnuTLS allocated this text, so it is freed here, after the copy.
  gnutls_free(out.data);
  return "certificate: " + text;
}

}  // namespace quilo::quic
