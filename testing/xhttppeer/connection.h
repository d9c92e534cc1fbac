// The XHTTP test peer's connections: how a request is routed, and the HTTP/1.1 and HTTP/2
// serving of one connection (each on the connection's own thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proxyengine/httpwire/h1.h"
#include "testing/xhttppeer/xhttppeer.h"

namespace quilo::xhttppeer {

struct Route {
  enum Kind { kNone, kDownload, kPacket, kStreamUp, kStreamOne };
  Kind kind = kNone;
  std::string session;
  uint64_t seq = 0;
};

// Where a request with this method and target (path and query) goes, below base_path.
Route RouteRequest(std::string_view base_path, std::string_view method, std::string_view target);
// Whether the Referer carries the client's "x_padding" query parameter.
bool HasPadding(const httpwire::Headers& headers);

}  // namespace quilo::xhttppeer
