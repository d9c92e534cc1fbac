// De-elevation: the user-facing launcher runs only as the ordinary user.
//
// The app the launcher starts inherits its rights, and the owner bridge it serves is trusted only
// when it is unprivileged, so the launch, repair, uninstall and bridge modes never go on as
// LocalSystem, in session 0 or with administrative rights. A launcher that finds itself
// privileged for a user (on this system: root started for a user by sudo) runs itself once more
// as that user, with the user's own groups and an environment built for the user, waits, and ends
// with the outcome; the re-run carries a marker, so a re-run that is privileged again is refused
// instead of starting another. A privileged token with a split twin (an elevation prompt's full
// token) is refused: the user has an ordinary token and should use it. The token source is an
// interface so the decisions run in tests on fake tokens; split tokens exist only there.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace quilo::deelevation {

// How a token relates to its twin, as the system reports it.
enum class ElevationType {
  kDefault,  // no split token: the only token of its logon
  kFull,     // the elevated half of a split token
  kLimited,  // the ordinary half of a split token
};
inline constexpr json::EnumText<ElevationType> kElevationTypeTexts[] = {
    {ElevationType::kDefault, "default"},
    {ElevationType::kFull, "full"},
    {ElevationType::kLimited, "limited"}};

// The current process's token, as far as de-elevation asks about it.
struct ProcessToken {
  std::string user_sid;
  bool system = false;  // LocalSystem
  uint32_t session_id = 0;
  bool privileged = false;  // LocalSystem or an administrator in force
  ElevationType elevation = ElevationType::kDefault;
  bool rerun = false;  // this process is itself a de-elevated re-run (the marker is set)
};

// The reduced token a re-run gets: the user it runs for, without administrative rights.
struct ReducedToken {
  std::string user_sid;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups, the primary included
};

// The marker the re-run's environment carries.
inline constexpr std::string_view kRerunMarker = "QUILO_LAUNCHER_RERUN=1";

// What de-elevation needs of the system, in the order it asks.
class Tokens {
 public:
  virtual ~Tokens() = default;
  // The token of this process as it stands now; a read failure is returned.
  virtual base::Result<ProcessToken> Current() = 0;
  // The reduced primary token of the user this privileged process runs for (only when
  // Current's elevation type is kDefault); "installation_layout" when there is no such user.
  virtual base::Result<ReducedToken> NormalPrimaryToken() = 0;
  // The environment of a process of that token, built from the user's account and not from this
  // process's environment, with kRerunMarker among it; a failure is returned.
  virtual base::Result<std::vector<std::string>> EnvironmentOf(const ReducedToken& token) = 0;
  // The path of the running executable; a failure is returned.
  virtual base::Result<std::string> ExecutablePath() = 0;
  // Starts the executable at path with args (after the program's name) under token with env and
  // waits for it: its exit code. A failure to start is returned.
  virtual base::Result<int> RunAndWait(const ReducedToken& token, const std::string& path,
                                       std::span<const std::string> args,
                                       const std::vector<std::string>& env) = 0;
};

// The system's tokens.
std::unique_ptr<Tokens> SystemTokens();

struct Outcome {
  // True when this process must end now: with 1 when err is set, else 0.
  bool handled = false;
  base::Error err;
};

// Decides whether this process may go on as it is, and when it is privileged for a user, runs the
// same command line (args, after the program's name) once more de-elevated and waits for it.
// Handled with "installation_layout" for LocalSystem, session 0, a split token, a privileged
// re-run or an invalid user; handled with the failure for any failed step and for a re-run that
// ends with a non-zero code; handled without error when the re-run succeeded; not handled for an
// ordinary unprivileged process.
Outcome RunAsNormalOriginalUser(std::span<const std::string> args, Tokens& tokens);

}  // namespace quilo::deelevation
