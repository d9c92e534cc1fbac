// A stand-in for the elevation tool that records what it is asked to run and ends each run as
// the test says: declined, failing to start, with a given exit code, or by really running the
// program (ConsentingElevation; the test must be root for that to mean anything).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/shellenv/run_as_admin.h"

namespace quilo::shellenv {

class RecordingElevation : public Elevation {
 public:
  // One request as it was asked (the descriptor is the caller's, valid while it keeps it open).
  struct Request {
    std::vector<std::string> args;
    std::string working_dir;
    bool hidden = false;
    int image_fd = -1;
  };
  enum class Outcome { kExit, kDecline, kStartFailure, kRun };

  // Later runs end with exit code code.
  void ExitWith(int code) { set(Outcome::kExit, code); }
  // Later runs are refused at the prompt (the run's Wait gives ErrElevationDeclined).
  void Decline() { set(Outcome::kDecline, 0); }
  // Later requests fail to start the tool.
  void FailToStart() { set(Outcome::kStartFailure, 0); }
  // Later runs start the program for real (ConsentingElevation).
  void RunForReal() { set(Outcome::kRun, 0); }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  base::Result<std::unique_ptr<AdminRun>> RunAsAdministrator(const AdminCommand& command) override {
    Outcome outcome;
    int code;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({command.args, command.working_dir, command.hidden, command.image_fd});
      outcome = outcome_;
      code = code_;
    }
    switch (outcome) {
      case Outcome::kStartFailure:
        return base::Fail(ErrNoElevationTool);
      case Outcome::kRun:
        return ConsentingElevation()->RunAsAdministrator(command);
      case Outcome::kDecline:
      case Outcome::kExit:
        break;
    }
    return std::unique_ptr<AdminRun>(new Scripted(outcome == Outcome::kDecline, code));
  }

 private:
  class Scripted : public AdminRun {
   public:
    Scripted(bool declined, int code) : declined_(declined), code_(code) {}
    base::Result<int> Wait(std::chrono::milliseconds) override {
      if (declined_) return base::Fail(ErrElevationDeclined);
      return code_;
    }

   private:
    bool declined_;
    int code_;
  };
  void set(Outcome o, int code) {
    std::lock_guard lock(mu_);
    outcome_ = o;
    code_ = code;
  }

  mutable std::mutex mu_;
  std::vector<Request> requests_;
  Outcome outcome_ = Outcome::kExit;
  int code_ = 0;
};

}  // namespace quilo::shellenv
