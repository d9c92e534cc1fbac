// The sandbox the end-to-end tests run in: a test program linked with this enters it once per
// process, before any test starts a thread, and adds the test users.
#pragma once

#include <string>

#include "testing/sandbox/sandbox.h"

namespace quilo::sandbox {

// The test users; nullptr when the sandbox could not be entered (SandboxSetupError says why) or
// the process is not root.
const TestUsers* SandboxUsers();
const std::string& SandboxSetupError();

}  // namespace quilo::sandbox
