/*
 * Starts the service host for one kind of development build and refuses the others.
 * StartManagedWindows compares the build's release info with a fixed channel and revision; on a
 * match it starts the control server and wraps it in a host that forwards Done and Shutdown to it.
 * ExecutablePath goes from the process token to the pid, and from there to the image path.
 */
#include "core/desktop/servicehost/host.h"

#include "core/desktop/releaseinfo/releaseinfo.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"

namespace quilo::servicehost {

namespace {

// A host that holds only the control server.
class ControlOnlyHost final : public ManagedService {
 public:
  explicit ControlOnlyHost(std::unique_ptr<service::Server> server) : server_(std::move(server)) {}
  base::Queue<int>& Done() override { return server_->Done(); }
  base::Error Shutdown(const base::Context& ctx) override { return server_->Shutdown(ctx); }

 private:
  std::unique_ptr<service::Server> server_;
};

}  // namespace

base::Result<std::unique_ptr<ManagedService>> StartManagedWindows(std::string_view principal,
                                                                  const HostOptions& options) {
  const releaseinfo::Info info = releaseinfo::Current();
  // Both values must match: channel "development" with another revision ends in
  // ErrInstalledStartUnavailable, and no server is started.
  if (info.Channel == "development" && info.Revision == "unpackaged") {
    base::Result<std::unique_ptr<service::Server>> server =
        service::Start(principal, options.server);
    if (!server) return base::Fail(server.error());
    return std::unique_ptr<ManagedService>(new ControlOnlyHost(std::move(*server)));
  }
  return base::Fail(ErrInstalledStartUnavailable);
}

base::Result<std::string> ExecutablePath() {
  base::Result<identity::Token> self = identity::Token::OfCurrentProcess();
  if (!self) return base::Fail(self.error());
  base::Result<process::Process> p = process::Process::Open(self->Pid());
  if (!p) return base::Fail(p.error());
  return p->ImagePath();
}

}  // namespace quilo::servicehost
