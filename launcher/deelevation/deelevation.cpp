/*
 * Decides from the current token whether the launcher goes on, is refused, or is run once more as
 * the ordinary user. The checks on the token start nothing; only a privileged token that passes
 * them reaches the re-run, which asks for the reduced token, the environment and the path in that
 * order and ends at the first failure.
 */
#include "launcher/deelevation/deelevation.h"

#include "core/windowsinstall/layout.h"
#include "core/winidentity/winidentity.h"
#include "platform/process/process.h"

namespace quilo::deelevation {

namespace {

Outcome handled(base::Error err) { return Outcome{true, std::move(err)}; }

// The re-run itself, once the current token is known to be privileged for a user.
Outcome rerunReduced(std::span<const std::string> args, Tokens& tokens) {
  base::Result<ReducedToken> reduced = tokens.NormalPrimaryToken();
  if (!reduced) return handled(reduced.error());
  // Checked here whatever the token source says: a re-run with uid 0 would be privileged again.
  if (!winidentity::ValidOwnerSID(reduced->user_sid) || reduced->uid == 0) {
    return handled(windowsinstall::ErrInstallationLayout);
  }
  base::Result<std::vector<std::string>> env = tokens.EnvironmentOf(*reduced);
  if (!env) return handled(env.error());
  base::Result<std::string> path = tokens.ExecutablePath();
  if (!path) return handled(path.error());
  base::Result<int> code = tokens.RunAndWait(*reduced, *path, args, *env);
  if (!code) return handled(code.error());
  if (*code != 0) return handled(process::ExitErr(*code));
  return handled({});
}

}  // namespace

Outcome RunAsNormalOriginalUser(std::span<const std::string> args, Tokens& tokens) {
  base::Result<ProcessToken> current = tokens.Current();
  if (!current) return handled(current.error());
  // This comes before the privilege test because session 0 is refused for an unprivileged token
  // too, which would otherwise go on.
  if (current->system || current->session_id == 0) {
    return handled(windowsinstall::ErrInstallationLayout);
  }
  if (!current->privileged) return Outcome{};
  // A re-run that is privileged again would start the next one: refuse instead.
  if (current->rerun || current->elevation != ElevationType::kDefault) {
    return handled(windowsinstall::ErrInstallationLayout);
  }
  return rerunReduced(args, tokens);
}

}  // namespace quilo::deelevation
