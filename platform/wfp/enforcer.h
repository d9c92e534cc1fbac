// The seam between the object model and the kernel: an Enforcer makes the kernel decide
// connections the way Evaluate does over a policy.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/wfp/evaluate.h"

namespace quilo::wfp {

// Which sockets the app-id conditions naming one program mean: those of processes in the
// program's own cgroup (v2).
struct AppIdentity {
  std::string app_id;  // the blob the filters name (AppIdOfFile)
  std::string cgroup;  // relative to the v2 root, without the leading "/" ("a/b")
  friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
};

class Enforcer {
 public:
  virtual ~Enforcer() = default;
  // Puts policy in force as one atomic change: on failure the rules in force stay as they were.
  // Called with the machine's transaction lock held, so changes of all processes come in commit
  // order. Errors Is ErrEngineFailure.
  virtual base::Error Apply(const Policy& policy) = 0;
  // Whether this enforcer has put a policy in force and its last Apply succeeded. Until then a
  // session opened with it applies the stored policy even when nothing changed (a process that
  // starts brings the kernel in line with the state); afterwards only changes are applied.
  virtual bool InForce() const = 0;
  // The programs the app-id conditions mean from the next Apply on (the filter daemon learns them
  // from its clients). An enforcer that cannot tell programs apart ignores them.
  virtual void SetApps(std::vector<AppIdentity> apps) { (void)apps; }
};

}  // namespace quilo::wfp
