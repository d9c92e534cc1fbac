// The ClientHello: browser-like shapes built from a few parts, and a reader of any ClientHello
// (for the test peers, which must find the parts again, and for the fuzz target).
//
// The chrome shape (Reality's only one), in order: legacy version 0x0303, the random, the
// session id, cipher suites (a GREASE value, the three TLS 1.3 suites, then the usual TLS 1.2
// ECDHE suites), null compression, then the extensions: GREASE, server_name,
// extended_master_secret, renegotiation_info, supported_groups (GREASE, x25519, secp256r1,
// secp384r1), ec_point_formats, session_ticket, application_layer_protocol_negotiation,
// status_request, signature_algorithms, signed_certificate_timestamp, key_share (a GREASE share
// of one byte, then x25519), psk_key_exchange_modes, supported_versions (GREASE, TLS 1.3,
// TLS 1.2), a second GREASE, and padding that brings a hello of 256 to 511 bytes up to 512.
// The other shapes (Shape) differ in their suites, extension order, groups, signature schemes,
// versions and GREASE, as the browser each is named after does. Every shape carries one key
// share, x25519; a server that wants another group must retry the hello, which the client
// refuses. Extensions whose answers the client could not honour (certificate compression,
// application settings, delegated credentials) are never offered.
//
// Reading is strict about lengths (nothing read past its vector, every vector fully used) and
// lenient about content (unknown extensions are skipped); a malformed hello is ErrHello.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quilo::reality {

inline const base::Error ErrHello = base::Error::New("malformed ClientHello");

inline constexpr size_t kRandomSize = 32;
inline constexpr size_t kSessionIdSize = 32;
inline constexpr uint16_t kTls13 = 0x0304;
inline constexpr uint16_t kTls12 = 0x0303;
inline constexpr uint16_t kGroupX25519 = 0x001d;

// The hello shapes, by the browser each looks like. kRandom is one of the fixed shapes picked
// per hello; kRandomized is the chrome shape with its extensions in an order picked per hello.
enum class Shape {
  kChrome,
  kFirefox,
  kSafari,
  kIos,
  kAndroid,
  kEdge,
  k360,
  kQq,
  kRandom,
  kRandomized
};

// The shape a profile's fingerprint names: "" and the chrome variants give kChrome (a variant's
// pre-shared key or post-quantum share is not offered), any other name ErrUnknownFingerprint.
inline const base::Error ErrUnknownFingerprint = base::Error::New("unknown TLS fingerprint");
base::Result<Shape> ShapeOf(std::string_view fingerprint);

// What varies between two hellos of the shape.
struct HelloSpec {
  std::string random;             // kRandomSize bytes
  std::string session_id;         // 0 to 32 bytes (Reality: kSessionIdSize, zero until sealed)
  std::string server_name;        // SNI; empty: no server_name extension
  std::vector<std::string> alpn;  // in order; empty: no ALPN extension
  std::string x25519_share;       // 32 bytes
  // Two bytes from which the GREASE values are picked (any bytes; random for a real hello).
  std::string grease;
  // The browser the profile names; recorded only (shape decides what is sent).
  std::string fingerprint;
  Shape shape = Shape::kChrome;
  // Bytes from which kRandom's pick and kRandomized's order are taken (any bytes; random for a
  // real hello; empty picks the first).
  std::string order_seed;
};

// The handshake message (type 1, three-byte length, body) and where its session id sits in it.
struct BuiltHello {
  std::string message;
  size_t session_id_offset = 0;  // of the session id's first byte within message
};

// ErrHello when a part has the wrong size or does not fit its length field.
base::Result<BuiltHello> BuildClientHello(const HelloSpec& spec);

struct ParsedHello {
  uint16_t legacy_version = 0;
  std::string random;
  std::string session_id;
  size_t session_id_offset = 0;  // within the message given
  std::vector<uint16_t> cipher_suites;
  std::string server_name;  // the first host_name entry; empty when none
  std::vector<std::string> alpn;
  std::vector<uint16_t> supported_versions;
  std::vector<uint16_t> supported_groups;
  std::vector<uint16_t> signature_algorithms;
  std::string x25519_share;          // empty when the hello carries none
  std::vector<uint16_t> extensions;  // types in the order sent
};

// message is one whole handshake message of type ClientHello, header included.
base::Result<ParsedHello> ParseClientHello(std::string_view message);

}  // namespace quilo::reality
