#include "core/control/dial.h"

#include <string>

#include "core/localipc/localipc.h"
#include "platform/identity/identity.h"
#include "platform/scm/client.h"
#include "platform/scm/scm.h"

namespace quilo::control {
namespace {

// The token user of this process.
base::Result<std::string> ownSid() {
  auto token = identity::Token::OfCurrentProcess();
  if (!token) return base::Fail(localipc::ErrPeerIdentityRejected);
  auto info = token->Query();
  if (!info || info->user_sid.empty()) return base::Fail(localipc::ErrPeerIdentityRejected);
  return info->user_sid;
}

// The proof that the service serves conn: its server end is the running service's process and
// runs as LocalSystem.
base::Error proveServer(const base::Context& ctx, const pipe::Connection& conn,
                        const DialOptions& options) {
  auto server = localipc::pipePID(conn, true);
  if (!server) return localipc::ErrPeerIdentityRejected;
  auto service =
      options.service_pid ? options.service_pid(ctx) : RunningServicePid(ctx, options.paths.run);
  if (!service || *service == 0 || *service != *server) return localipc::ErrPeerIdentityRejected;
  // The server's process as pinned through the socket, so an id that was reused meanwhile by
  // another process is not taken for the service.
  auto user = localipc::pipePeer(conn, true);
  if (!user || *user != localipc::kLocalSystemSID) return localipc::ErrPeerIdentityRejected;
  return {};
}

}  // namespace

base::Result<uint32_t> RunningServicePid(const base::Context& ctx, std::string_view run_folder) {
  auto manager = scm::Manager::Connect(run_folder);
  if (!manager) return base::Fail(localipc::ErrPeerIdentityRejected);
  auto service = manager->Open(ctx, kServiceName);
  if (!service) return base::Fail(localipc::ErrPeerIdentityRejected);
  auto status = service->QueryStatus(ctx);
  if (!status || status->current_state != scm::kRunning || status->process_id == 0) {
    return base::Fail(localipc::ErrPeerIdentityRejected);
  }
  return status->process_id;
}

base::Result<pipe::Connection> Dial(const base::Context& ctx, std::string_view path,
                                    const DialOptions& options) {
  auto sid = ownSid();
  if (!sid) return base::Fail(sid.error());
  auto expected = localipc::Endpoint("", *sid);
  if (!expected || *expected != path) return base::Fail(localipc::ErrEndpointRejected);

  auto conn = pipe::Dial(ctx, options.paths, path);
  if (!conn) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(localipc::ErrTransportUnavailable);
  }
  if (base::Error err = proveServer(ctx, *conn, options)) {
    conn->Close();
    return base::Fail(err);
  }
  return std::move(*conn);
}

}  // namespace quilo::control
