// The traffic proof's one HTTPS request, on HTTP/1.1 of our own: the request it sends and how it
// reads the answer (a capped header block, never more than the fact that a body byte is there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proxyengine/datapath/stream.h"

namespace quilo::engine {

// The most the response's header blocks may take, status lines included.
inline constexpr size_t kProofHeaderLimit = 16'384;

// The answer was not HTTP/1.x, or broke the header limit.
inline const base::Error ErrProofResponse = base::Error::New("malformed proof response");

// Where the request goes, from its https URL.
struct ProofTarget {
  std::string hostname;        // looked up, and the TLS server name
  uint16_t port = 443;
  std::string authority;       // the Host header: the URL's host and port as written
  std::string request_target;  // the path ("/" when empty) and query
};

// The target of url: an https URL without user information (ErrBadUrl otherwise).
base::Result<ProofTarget> ProofTargetOf(std::string_view url);

// The request: GET with Host, a user agent, "Cache-Control: no-cache, no-store" and the close
// that a client without keep-alive must send.
std::string ProofRequestText(const ProofTarget& target);

struct ProofAnswer {
  int status = 0;
  // The answer carries a body: a 204 with a length or coding of a body, or bytes after its
  // headers. Other statuses fail the proof anyway and their bodies are not looked at.
  bool body_byte = false;
};

// Reads the answer from conn: interim 1xx answers are passed over, the final status line and
// header fields must fit kProofHeaderLimit with the interim ones. ErrProofResponse for an answer
// that is not HTTP/1.x or too large; the stream's error when it fails or ends first.
base::Result<ProofAnswer> ReadProofAnswer(datapath::Stream& conn);

}  // namespace quilo::engine
