// The system's tokens: a root launcher is privileged for the user whose sudo started it (its
// SUDO_* variables checked against passwd); root without them is LocalSystem. The re-run is that
// user with the groups the group database gives, started from the running executable.
#include <cstdlib>

#include "base/files.h"
#include "core/windowsinstall/layout.h"
#include "launcher/deelevation/deelevation.h"
#include "platform/identity/identity.h"
#include "platform/identity/original_user.h"
#include "platform/process/process.h"

namespace quilo::deelevation {

namespace {

// There are three answers: an error, which the callers pass on; no entry, when sudo did not start
// this process; and the passwd entry of the user who ran sudo.
base::Result<std::optional<identity::PasswdEntry>> sudoOrigin() {
  return identity::CheckSudoOrigin(identity::CurrentSudoVariables(), identity::LookupPasswd);
}

// Splits the marker at its equals sign and asks the environment for the name. The value must match
// exactly: "1" counts, while "0", "11" or an empty value does not.
bool markedRerun() {
  const std::string_view marker = kRerunMarker;
  const size_t eq = marker.find('=');
  const std::string name(marker.substr(0, eq));
  const char* value = std::getenv(name.c_str());
  return value != nullptr && std::string_view(value) == marker.substr(eq + 1);
}

class SystemTokensImpl : public Tokens {
 public:
  // For root started by sudo, the answer mixes two sources: the session is this process's own,
  // while the SID is that of the sudo user. Elevation stays at kDefault on each path, so split
  // tokens do not occur here.
  base::Result<ProcessToken> Current() override {
    auto token = identity::Token::OfCurrentProcess();
    if (!token) return base::Fail(token.error());
    auto info = token->Query();
    if (!info) return base::Fail(info.error());
    ProcessToken out;
    out.user_sid = info->user_sid;
    out.session_id = info->session_id;
    out.rerun = markedRerun();
    // A process whose effective uid is not 0 returns before the sudo variables are read, so they
    // cannot change its answer.
    if (info->effective_uid != 0) {
      out.privileged = info->elevated;
      return out;
    }
    auto origin = sudoOrigin();
    if (!origin) return base::Fail(origin.error());
    if (!*origin) {
      // Real uid 0 makes this LocalSystem, which is refused at once. With effective uid 0 but
      // another real uid, it is only privileged; the re-run is then tried and ends in
      // NormalPrimaryToken, which finds no sudo user.
      out.system = info->real_uid == 0;
      out.privileged = true;
      return out;
    }
    auto sid = identity::SidForUid((*origin)->uid);
    if (!sid) return base::Fail(sid.error());
    out.user_sid = *sid;
    out.privileged = true;
    return out;
  }

  base::Result<ReducedToken> NormalPrimaryToken() override {
    auto origin = sudoOrigin();
    if (!origin) return base::Fail(origin.error());
    if (!*origin) return base::Fail(windowsinstall::ErrInstallationLayout);
    auto sid = identity::SidForUid((*origin)->uid);
    if (!sid) return base::Fail(sid.error());
    auto groups = identity::UserGroups(**origin);
    if (!groups) return base::Fail(groups.error());
    // Kept for EnvironmentOf, which needs the whole account and not only the ids in the token, so
    // this method has to succeed first.
    user_ = **origin;
    return ReducedToken{*sid, (*origin)->uid, (*origin)->gid, std::move(*groups)};
  }

  base::Result<std::vector<std::string>> EnvironmentOf(const ReducedToken& token) override {
    // Guards that order: a token of another uid than the remembered one would otherwise get the
    // environment of the wrong account.
    if (token.uid != user_.uid) return base::Fail(windowsinstall::ErrInstallationLayout);
    return identity::UserEnvironment(user_, identity::CurrentSessionDisplay(),
                                     identity::UserRuntimeFolder(token.uid),
                                     {std::string(kRerunMarker)});
  }

  base::Result<std::string> ExecutablePath() override {
    auto self = process::Process::Open(process::CurrentPid());
    if (!self) return base::Fail(self.error());
    return self->ImagePath();
  }

  base::Result<int> RunAndWait(const ReducedToken& token, const std::string& path,
                               std::span<const std::string> args,
                               const std::vector<std::string>& env) override {
    // Opened by this process, with its own rights, before the child exists; the spawn then works
    // from the open file.
    auto image = base::OpenForReading(path);
    if (!image) return base::Fail(image.error());
    process::SpawnOptions options;
    options.args.push_back(path);
    options.args.insert(options.args.end(), args.begin(), args.end());
    // The groups are given along with the ids, so that the child has the user's groups and not
    // those of root.
    options.run_as = process::SpawnOptions::User{token.uid, token.gid, token.groups};
    options.environment = env;
    auto child = process::Spawn(image->get(), options);
    if (!child) return base::Fail(child.error());
    return child->Wait();
  }

 private:
  identity::PasswdEntry user_;
};

}  // namespace

std::unique_ptr<Tokens> SystemTokens() { return std::make_unique<SystemTokensImpl>(); }

}  // namespace quilo::deelevation
