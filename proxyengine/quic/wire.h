// Small pure pieces of the QUIC package: stream ID kinds, addresses in ngtcp2's form, and the
// texts of close reasons and certificate failures.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <string>

#include "platform/socket/socket.h"

namespace quilo::quic {

// The length of the connection IDs this side chooses.
inline constexpr size_t kCidLen = 18;

inline bool IsBidi(int64_t id) { return (id & 0x2) == 0; }
// Whether the stream was opened by this side (the server opens the odd IDs).
inline bool IsLocal(int64_t id, bool server) { return ((id & 0x1) != 0) == server; }

inline std::string CidKey(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}
inline std::string CidKey(const ngtcp2_cid& cid) { return CidKey(cid.data, cid.datalen); }

// The address in ngtcp2's form (IPv4 or IPv6 as the address is); its length.
ngtcp2_socklen ToSockaddr(const socket::Address& address, ngtcp2_sockaddr_union& out);
// The address of an ngtcp2 path end (IPv4-mapped addresses come back as IPv4).
socket::Address FromSockaddr(const ngtcp2_sockaddr* sa);

// "application code 7: bye", "transport code 0x178 (tls alert 120)": a CONNECTION_CLOSE told.
std::string CloseText(const ngtcp2_connection_close_error& cc);

// Why the session's certificate check failed; empty when it did not.
std::string VerifyText(gnutls_session_t session);

}  // namespace quilo::quic
