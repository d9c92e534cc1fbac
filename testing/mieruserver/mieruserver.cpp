#include "testing/mieruserver/mieruserver.h"

namespace quilo::mieruserver {

struct Server::State {
  uint16_t port = 0;
};

base::Result<std::unique_ptr<Server>> Server::Start(Options) { return base::Fail(ErrServer); }
Server::~Server() { Stop(); }
uint16_t Server::port() const { return state_ ? state_->port : 0; }
socket::Address Server::endpoint() const { return {}; }
std::vector<UnderlayCount> Server::Underlays() const { return {}; }
std::vector<size_t> Server::SessionsPerUnderlay() const { return {}; }
size_t Server::Sessions() const { return 0; }
size_t Server::UdpDatagrams() const { return 0; }
base::Error Server::WaitUntil(const base::Context&,
                              const std::function<bool(const std::vector<UnderlayCount>&)>&) const {
  return ErrServer;
}
void Server::Stop() {}

}  // namespace quilo::mieruserver
