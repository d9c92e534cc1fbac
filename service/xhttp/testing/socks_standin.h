// A stand-in for the second engine's retained start: it serves plain SOCKS5 CONNECT on the
// listener it is handed for the inbound "xhttp-in", and opens every upstream connection directly
// through the XHTTP dialer hook, as the second engine's dialer does. Enough to run a companion
// end to end where the real engine's data path does not exist yet.
#pragma once

#include <atomic>
#include <memory>

#include "base/error.h"
#include "service/xhttp/xhttp.h"

namespace quilo::xhttp::testing {

class SocksStandIn {
 public:
  // The start to put in Options::start_retained. The stand-in must outlive every start.
  StartRetainedFunc Func();

  // Starts that found the listener and served on it; every other start fails without instance.
  int served() const { return served_.load(); }
  // Upstream dials, and those the hook refused.
  int dials() const { return dials_.load(); }
  int refused() const { return refused_.load(); }

 private:
  RetainedStart start(std::string_view format, std::vector<second::HandedListener> listeners);

  std::atomic<int> served_{0};
  std::atomic<int> dials_{0};
  std::atomic<int> refused_{0};
};

}  // namespace quilo::xhttp::testing
