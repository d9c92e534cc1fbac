// The stage of the end-to-end tests that talk to a running service: the world, this tree's
// installation laid out for the principal, the filter daemon, the service manager and the
// registered service, set up in that order and taken down in reverse. SetUp skips without root;
// the service is registered, not started (StartService is the test's first step or its SetUp's).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/scm/client.h"
#include "testing/sandbox/sandbox.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {

class ServiceWorldTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Stops the service where it still runs, then the manager, the filter daemon and the world.
  void TearDown() override;

  uint32_t principal() const;
  // How SetUp lays out the installation; the build's release as it is unless a test says more.
  virtual InstallOptions installOptions() const { return {}; }
  // sessionctl as the principal with args, each of lines on its standard input, its errors in
  // the output.
  RunResult Sessionctl(const std::string& args, const std::vector<std::string>& lines = {});

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<World> world_;
  Installed installed_;
  std::optional<FilterDaemonProcess> filterd_;  // ends last, as at a machine's shutdown
  std::optional<ManagerProcess> manager_process_;
  std::optional<scm::Manager> manager_;
  std::optional<scm::Service> service_;
};

}  // namespace quilo::sandbox
