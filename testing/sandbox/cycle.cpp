/*
 * Drives the service through a connect, a loss of the world's peers and their return, an optional
 * kill and restart, and a stop, checking the state reached at each stage. The order matters,
 * because each connect or stop request is stamped from a reply of the stage before it. The reply a
 * stage ends in goes into the record before it is judged, so a failed run still shows the state
 * that broke it. The first deviation ends the run with an error. Apart from the cycle, a process's
 * resident memory is read from /proc.
 */
#include "testing/sandbox/cycle.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"

namespace quilo::sandbox {

namespace {

using controlproto::Failure;

// "failed" counts as settled, so a connect that fails ends the wait early. "idle" counts only when
// not busy, since a busy service may still be on its way elsewhere.
bool settled(const ControlReply& r) {
  return r.phase == "protected" || r.phase == "failed" || (r.phase == "idle" && !r.busy);
}

base::Error unexpected(const std::string& step, const ControlReply& r) {
  return base::Error::New(step + ": " + r.text);
}

// "connect" from the state in last, then the wait for the state it settles in.
base::Result<ControlReply> connect(const ControlClient& control, const ControlReply& last,
                                   std::string_view device_token, const CycleOptions& o) {
  // An "ok" only means the request was taken. If patience runs out, the unsettled reply is
  // returned as a value, so callers still check the phase.
  base::Result<ControlReply> sent = control.Send(ConnectRequest(last, device_token));
  if (!sent) return sent;
  if (sent->code != "ok") return base::Fail(base::Error::New("connect refused: " + sent->text));
  return control.WaitFor(settled, o.patience, o.poll);
}

}  // namespace

// An empty error means every stage passed. An early return sends no stop, so the service is left
// in the state it had reached, and record.steps holds only the stages completed.
base::Error RunCycle(World& world, const ControlClient& control, const scm::Service& service,
                     std::string_view device_token, const CycleOptions& o, CycleRecord& record) {
  const base::Context ctx = base::Context::Background();
  auto step = [&](std::string line) { record.steps.push_back(std::move(line)); };

  base::Result<ControlReply> idle = control.Snapshot();
  if (!idle) return base::Wrap(idle.error(), "snapshot at the start: %w");
  if (idle->phase != "idle" || idle->busy) return unexpected("not idle at the start", *idle);

  base::Result<ControlReply> up = connect(control, *idle, device_token, o);
  if (!up) return base::Wrap(up.error(), "connect: %w");
  record.protected_first = *up;
  if (up->phase != "protected" || !up->failure_code.empty()) return unexpected("connect", *up);
  step("connect: protected through " + up->candidate);

  // The peer loss: the service notices at its next re-proof and looks for a way back.
  world.StopPeers();
  base::Result<ControlReply> lost = control.WaitFor(
      [](const ControlReply& r) { return r.phase != "protected"; }, o.patience, o.poll);
  // The peers are started again before the wait's result is looked at, so a failed wait does not
  // leave the world without them.
  if (base::Error err = world.StartPeers()) return err;
  if (!lost) return base::Wrap(lost.error(), "peer loss: %w");
  record.after_peer_loss = *lost;
  const bool recheck = lost->failure_code == Failure::kRecheck;
  // The service must still be trying: "recovering" with kNetworkWait passes, while "idle" fails
  // whatever its code. A wait that ran out also ends up here, its phase still "protected", and
  // fails unless it carries one of the two codes.
  if (lost->phase == "idle" || (!recheck && lost->failure_code != Failure::kNetworkWait)) {
    return unexpected("peer loss", *lost);
  }
  step("peer loss: " + lost->phase + ", failure code " + lost->failure_code.text());
  // Unlike settled, this wait looks past "failed", which gives the service the whole patience to
  // come back on its own. No request is sent to help it.
  base::Result<ControlReply> back = control.WaitFor(
      [](const ControlReply& r) {
        return r.phase == "protected" || (r.phase == "idle" && !r.busy);
      },
      o.patience, o.poll);
  if (!back) return base::Wrap(back.error(), "back after the peer loss: %w");
  record.protected_again = *back;
  if (back->phase != "protected" || !back->failure_code.empty()) {
    return unexpected("back after the peer loss", *back);
  }
  step("peers back: protected through " + back->candidate);

  // The newest reply, whose stamp the stop request needs. A resume replaces it, because the
  // restarted service has a new epoch.
  ControlReply last = *back;
  if (o.kill_service) {
    base::Result<scm::ServiceStatus> running = service.QueryStatus(ctx);
    if (!running) return running.error();
    // A process id of 0 must not get as far as kill, which would signal the caller's own process
    // group.
    if (running->current_state != scm::kRunning || running->process_id == 0) {
      return base::Error::New("the service does not run: " + DescribeStatus(*running));
    }
    record.killed_pid = running->process_id;
    if (::kill(static_cast<pid_t>(record.killed_pid), SIGKILL) != 0) {
      return base::Error::New("kill of the service failed");
    }
    // The process id must differ from the killed one, because a status that still describes the
    // old process can also read as running.
    auto restarted = [&](const scm::ServiceStatus& s) {
      return s.current_state == scm::kRunning && s.process_id != 0 &&
             s.process_id != record.killed_pid;
    };
    if (o.restart_at_once) {
      // Either state ends this wait, since the service may already have been started again between
      // two looks at its status.
      base::Result<scm::ServiceStatus> ended = WaitForStatus(
          ctx, service,
          [&](const scm::ServiceStatus& s) { return s.current_state == scm::kStopped || restarted(s); },
          o.patience);
      if (!ended) return base::Wrap(ended.error(), "after the kill: %w");
      if (ended->current_state == scm::kStopped) {
        // Something else may start the service between the status and this call, so finding it
        // already running is as good as having started it. Without restart_at_once nothing here
        // starts it, and the wait below relies on it being restarted from elsewhere.
        if (base::Error err = service.Start(ctx); err && !base::Is(err, scm::ErrServiceAlreadyRunning)) {
          return base::Wrap(err, "start after the kill: %w");
        }
      }
    }
    // A new process that serves its pipe again.
    base::Result<scm::ServiceStatus> again = WaitForStatus(
        ctx, service,
        [&](const scm::ServiceStatus& s) {
          return s.current_state == scm::kRunning && s.process_id != 0 &&
                 s.process_id != record.killed_pid;
        },
        o.patience);
    if (!again) return again.error();
    if (again->current_state != scm::kRunning || again->process_id == record.killed_pid) {
      return base::Error::New("the service was not restarted: " + DescribeStatus(*again));
    }
    record.restarted_pid = again->process_id;
    base::Result<ControlReply> first = control.Snapshot();
    // A running process may not answer on its pipe yet, so failed snapshots are retried here.
    // ControlClient::WaitFor would give up at the first one.
    for (auto until = std::chrono::steady_clock::now() + o.patience;
         !first && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(o.poll);
      first = control.Snapshot();
    }
    if (!first) return base::Wrap(first.error(), "after the restart: %w");
    // The check below also wants a changed epoch, which shows that a new runtime answered, and
    // traffic still blocked, which shows that the block outlived the killed process.
    record.after_restart = *first;
    // A fresh runtime that finds the block reads "failed" with the block's code.
    if (first->phase != "failed" || !first->resume_required || !first->traffic_blocked ||
        first->failure_code != Failure::kTrafficBlocked || first->epoch == last.epoch) {
      return unexpected("after the restart", *first);
    }
    step("service killed and restarted: failed, traffic_blocked, resume required");

    // Resuming is an ordinary connect, stamped with the new process's epoch and generation.
    base::Result<ControlReply> resumed = connect(control, *first, device_token, o);
    if (!resumed) return base::Wrap(resumed.error(), "resume: %w");
    record.resumed = *resumed;
    if (resumed->phase != "protected" || !resumed->failure_code.empty()) {
      return unexpected("resume", *resumed);
    }
    step("resumed: protected through " + resumed->candidate);
    last = *resumed;
  }

  base::Result<ControlReply> stop = control.Send(StopRequest(last));
  if (!stop) return base::Wrap(stop.error(), "stop: %w");
  if (stop->code != "ok") return unexpected("stop", *stop);
  base::Result<ControlReply> down = control.WaitFor(
      [](const ControlReply& r) { return r.phase == "idle" && !r.busy; }, o.patience, o.poll);
  if (!down) return base::Wrap(down.error(), "after the stop: %w");
  record.stopped = *down;
  // The phase is tested again because the wait may have run out. A stop must also clear the block,
  // the resume flag and the failure code.
  if (down->phase != "idle" || down->busy || down->traffic_blocked || down->resume_required ||
      !down->failure_code.empty()) {
    return unexpected("after the stop", *down);
  }
  step("stopped: idle, traffic not blocked");
  return {};
}

// Gives 0 when the process is gone or its status has no VmRSS line.
uint64_t ResidentBytes(uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) {
      // Skips the six characters of the label; the kernel counts in kB, so "VmRSS: 2048 kB" gives
      // 2048 * 1024 = 2097152 bytes.
      std::istringstream in(line.substr(6));
      uint64_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

}  // namespace quilo::sandbox
