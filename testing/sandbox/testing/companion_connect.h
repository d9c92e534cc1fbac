// "connect" to a country whose one server the service carries through a companion, end to end:
// the service reaches "protected" with that server as its candidate, the web host answers through
// the tunnel, every TCP socket the service holds to the server is bound to the veth (the
// companion's protector pinned it), and the capture on the world's side counts no leak from the
// connect to the stop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"
#include "testing/sandbox/control.h"
#include "testing/sandbox/testing/service_world.h"

namespace quilo::sandbox {

// The local addresses of process pid's established TCP sockets to address:port, as `ss` shows
// them: "198.19.255.1%world0:40123" for one bound to the veth.
std::vector<std::string> TcpSocketsTo(uint32_t pid, const base::IpAddress& address, uint16_t port);
// The local addresses of process pid's UDP sockets bound to ifname: "0.0.0.0%world0:40123".
std::vector<std::string> UdpSocketsBoundTo(uint32_t pid, std::string_view ifname);

class CompanionConnectTest : public ServiceWorldTest {
 protected:
  ControlReply Control(const std::string& request);
  ControlReply WaitFor(const std::function<bool(const ControlReply&)>& pred);
  // The web host's answer to the principal's curl, or what went wrong.
  std::string FetchWebHost();

  // Starts the service, connects to country, whose one candidate is profile, and checks the run
  // as the header says (for a server reached over UDP alone, its UDP sockets are the ones bound);
  // while it is protected (after the fetch) calls while_protected, then stops and checks that the
  // sockets to the server are gone and nothing leaked.
  void ConnectThroughCompanion(std::string_view profile, std::string_view country,
                               const std::function<void()>& while_protected = nullptr);
};

}  // namespace quilo::sandbox
