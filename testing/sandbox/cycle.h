// One connection cycle of the installed service in the sandbox, as the end-to-end test and the
// memory benchmark drive it: connect, peer loss and the way back to "protected", a kill of the
// service and the resume after its restart, and stop. Each step waits for the state it needs
// (snapshots over the control pipe, the service manager's status); the capture's counts are the
// caller's to read between cycles.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/scm/client.h"
#include "testing/sandbox/control.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {

struct CycleOptions {
  bool kill_service = true;  // the service kill and the resume after its restart
  // Start the killed service as soon as the manager shows it stopped, rather than wait for the
  // manager's own restart (after 2 s, 5 s, then 10 s for every later crash of the day); the
  // restart the manager has scheduled then finds it running and does nothing.
  bool restart_at_once = true;
  // Limit of each wait for a state (the re-proof that notices a peer loss comes every 10 s).
  std::chrono::milliseconds patience = std::chrono::seconds(120);
  std::chrono::milliseconds poll = std::chrono::milliseconds(20);  // between two snapshots
};

// What one cycle saw: each step's snapshot, right after the step's failure where it had one.
struct CycleRecord {
  ControlReply protected_first;  // after "connect"
  ControlReply after_peer_loss;  // the first snapshot that left "protected"
  ControlReply protected_again;  // once the peers were back
  ControlReply after_restart;    // the restarted service's first snapshot
  ControlReply resumed;          // after "connect" of the resume
  ControlReply stopped;          // idle after "stop"
  uint32_t killed_pid = 0;
  uint32_t restarted_pid = 0;
  std::vector<std::string> steps;  // one line per step, for a log
};

// Runs one cycle from an idle service; the error names the step that did not behave (the
// record holds what was seen until then).
base::Error RunCycle(World& world, const ControlClient& control, const scm::Service& service,
                     std::string_view device_token, const CycleOptions& options,
                     CycleRecord& record);

// The resident size of a process (VmRSS), in bytes; 0 when it cannot be read.
uint64_t ResidentBytes(uint32_t pid);

}  // namespace quilo::sandbox
