// The principal's side of the control pipe inside the sandbox, for the end-to-end tests, the demo
// and the benchmark: one request per run of the build's pipectl as the principal (the service
// answers only the principal on its control pipe), and the reply's state as they read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/controlproto/protocol.h"
#include "testing/sandbox/sandbox.h"

namespace quilo::sandbox {

// A control reply: its code and the snapshot it carries.
struct ControlReply {
  std::string text;  // the reply as printed
  std::string code;  // "ok", "stale", "busy", "rejected"
  std::string epoch;
  int64_t generation = -1;
  std::string phase;  // "idle", "preparing", "connecting", "protected", ...
  bool busy = false;
  bool traffic_blocked = false;
  bool resume_required = false;
  controlproto::FailureCode failure_code;
  std::string candidate;  // the candidate's profile id; empty when there is none
  std::string country;    // the candidate's country code
};

// Reads a reply's JSON text; an error when it is no reply with a state.
base::Result<ControlReply> ParseControlReply(std::string_view text);

// The requests, stamped with the epoch and generation of the last reply seen.
std::string SnapshotRequest();
std::string ConnectRequest(const ControlReply& last, std::string_view device_token);
std::string StopRequest(const ControlReply& last);
// "connect" to a country's servers.
std::string ConnectToCountryRequest(const ControlReply& last, std::string_view device_token,
                                    std::string_view country);
// "change_selection" to the best server ("" country) or to a country.
std::string ChangeSelectionRequest(const ControlReply& last, std::string_view country);

class ControlClient {
 public:
  ControlClient(BuildTree build, uint32_t uid) : build_(std::move(build)), uid_(uid) {}

  // Sends request and reads the reply; an error when pipectl got none.
  base::Result<ControlReply> Send(const std::string& request) const;
  base::Result<ControlReply> Snapshot() const { return Send(SnapshotRequest()); }
  // Takes snapshots (the state moves on the service's own time) until pred holds for one, or
  // patience runs out: the last one either way.
  // pause is the gap between two snapshots.
  base::Result<ControlReply> WaitFor(const std::function<bool(const ControlReply&)>& pred,
                                     std::chrono::milliseconds patience,
                                     std::chrono::milliseconds pause = std::chrono::milliseconds(5)) const;

 private:
  BuildTree build_;
  uint32_t uid_;
};

// The names of the calling thread's network interfaces.
std::vector<std::string> NetworkInterfaces();

}  // namespace quilo::sandbox
