/*
 * Prepares the sandbox from a global GoogleTest environment and keeps either the users or the
 * error text for the tests to ask about. Without root it leaves both empty and the tests decide
 * what to do.
 */
#include "testing/sandbox/testing/test_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

namespace quilo::sandbox {
namespace {

const BuildTree kBuild{QUILO_SANDBOX_BUILD_DIR};

// The sandbox is entered once per test process, before any test starts a thread.
std::optional<TestUsers> g_users;
std::string g_setup_error;

class SandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) return;
    if (base::Error err = kBuild.Check()) {
      g_setup_error = err.Text();
      return;
    }
    if (base::Error err = EnterNamespaces(nullptr)) {
      g_setup_error = err.Text();
      return;
    }
    if (base::Error err = PrivateMachineFolders(nullptr)) {
      g_setup_error = err.Text();
      return;
    }
    base::Result<TestUsers> users = AddTestUsers(nullptr);
    if (!users) {
      g_setup_error = users.error().Text();
      return;
    }
    // Set only after every step succeeded, so a non-null SandboxUsers means a complete sandbox.
    g_users = *users;
  }
};
// Registered during static initialization, ahead of RUN_ALL_TESTS; GoogleTest owns and deletes the
// object.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

}  // namespace

const TestUsers* SandboxUsers() { return g_users ? &*g_users : nullptr; }
const std::string& SandboxSetupError() { return g_setup_error; }

}  // namespace quilo::sandbox
