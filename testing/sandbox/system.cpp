/*
 * Brings up the parts of the sandboxed system one after another, each started on what the earlier
 * ones left ready. A step that fails returns its error at once and leaves the parts already
 * started in their members. Stop tests each member before using it, so it also cleans up after a
 * Start that ended halfway.
 */
#include "testing/sandbox/system.h"

#include <chrono>
#include <utility>

#include "base/context.h"

namespace quilo::sandbox {

base::Error RunningSystem::Start(const BuildTree& build) {
  if (base::Error err = build.Check()) return err;
  if (base::Error err = EnterNamespaces(nullptr)) return err;
  if (base::Error err = PrivateMachineFolders(nullptr)) return err;
  base::Result<TestUsers> u = AddTestUsers(nullptr);
  if (!u) return u.error();
  users = *u;
  base::Result<std::unique_ptr<World>> w = World::Start(nullptr);
  if (!w) return w.error();
  world = std::move(*w);
  base::Result<Installed> installed = LayOutInstallation(build, users->principal.sid, {}, nullptr);
  if (!installed) return installed.error();
  base::Result<FilterDaemonProcess> f = FilterDaemonProcess::Start(build, nullptr);
  if (!f) return f.error();
  filterd.emplace(std::move(*f));
  base::Result<ManagerProcess> m = ManagerProcess::Start(build, nullptr);
  if (!m) return m.error();
  manager.emplace(std::move(*m));
  // The service manager has just been launched as a separate process, so the connection is given
  // up to five seconds.
  base::Result<scm::Manager> c = ConnectManager(std::chrono::seconds(5));
  if (!c) return c.error();
  client.emplace(std::move(*c));
  const base::Context ctx = base::Context::Background();
  base::Result<scm::Service> s = RegisterService(ctx, *client, *installed, nullptr);
  if (!s) return s.error();
  service.emplace(std::move(*s));
  base::Result<scm::ServiceStatus> st = StartService(ctx, *service, nullptr);
  if (!st) return st.error();
  // StartService can succeed and still report another state, so the state itself decides.
  if (st->current_state != scm::kRunning) {
    return base::Error::New("the service did not start: " + DescribeStatus(*st));
  }
  return {};
}

// Asks the manager on each call; before registration and after Stop there is no handle, and the
// answer is 0.
uint32_t RunningSystem::ServicePid() const {
  if (!service) return 0;
  base::Result<scm::ServiceStatus> st = service->QueryStatus(base::Context::Background());
  return st ? st->process_id : 0;
}

void RunningSystem::Stop() {
  const base::Context ctx = base::Context::Background();
  if (service) (void)StopService(ctx, *service, nullptr);
  // Both handles go before the manager process they talk to is stopped.
  service.reset();
  client.reset();
  if (manager) (void)manager->Stop(nullptr);
  if (filterd) (void)filterd->Stop(nullptr);
  if (world) (void)world->Stop();
}

}  // namespace quilo::sandbox
