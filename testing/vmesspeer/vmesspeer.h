// A VMess server for tests, over any stream the transport peer hands it (testing/wspeer): the
// sealed request checked against one user id and the time, a TCP connection to the target (a
// name only through the server's own table of hosts) or, for the UDP command, a UDP socket
// connected to it, one datagram per chunk, and bytes relayed both ways as chunks. Faults make it
// break the protocol on purpose.
#pragma once

#include <atomic>

#include "base/uuid.h"
#include "testing/vlessserver/vlessserver.h"

namespace quilo::vmesspeer {

enum class Fault {
  kNone,
  kWrongResponse,   // the response header does not echo the request's byte
  kTruncatedChunk,  // the first chunk toward the client is cut short, then the stream ends
};

struct Counts {
  std::atomic<int> refused{0};  // requests that did not open (wrong user, stale, malformed)
  std::atomic<int> served{0};
  std::atomic<int> udp_datagrams{0};
};

// Serves one VMess connection on stream until both directions have ended or it has gone.
void ServeStream(const base::Uuid& user, const vlessserver::Hosts& hosts,
                 vlessserver::Duplex& stream, Counts& counts, Fault fault = Fault::kNone);

}  // namespace quilo::vmesspeer
