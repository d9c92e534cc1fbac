/*
 * Starts the maintenance program of an operation and remembers its process id while it runs.
 * SpawnMaintenance walks the candidate images until one passes the check, starts that opened file
 * and hands the process to the registry's Track. Track stores the id under mu_ and leaves a waiter
 * task that removes it again, while ctx_ lets the destructor end those waits early.
 */
#include "service/servicehost/spawn.h"

#include <utility>

#include "base/files.h"
#include "base/ids.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"

namespace quilo::servicehost {

namespace wi = windowsinstall;

SpawnRegistry::SpawnRegistry() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// The order matters: cancelling ctx_ first makes the waiters return without their programs having
// ended, and the final wait is needed because each waiter uses this registry's members.
SpawnRegistry::~SpawnRegistry() {
  cancel_();
  waiters_.Close();
  (void)waiters_.Wait();
}

void SpawnRegistry::Track(std::string_view operation, process::Process program) {
  const uint32_t pid = program.Pid();
  {
    // The entry goes in before the waiter starts, so that the waiter of a program that ends at
    // once still finds an entry to remove.
    std::lock_guard lock(mu_);
    pids_.insert_or_assign(std::string(operation), pid);
  }
  auto watched = std::make_shared<process::Process>(std::move(program));
  const bool started = waiters_.Go([this, op = std::string(operation), pid, watched] {
    // Ends with the program or when the registry goes away; only the first removes the entry.
    if (!watched->Wait(ctx_)) return;
    std::lock_guard lock(mu_);
    auto it = pids_.find(op);
    // A later Track for the same operation replaces the id. With 100 replaced by 200, the waiter
    // of 100 finds 200 here and leaves it alone.
    if (it != pids_.end() && it->second == pid) pids_.erase(it);
  });
  if (!started) {
    // No waiter could be started: the entry would never be removed, so do not keep it.
    std::lock_guard lock(mu_);
    auto it = pids_.find(operation);
    if (it != pids_.end() && it->second == pid) pids_.erase(it);
  }
}

bool SpawnRegistry::Alive(std::string_view operation) const { return Pid(operation) != 0; }

uint32_t SpawnRegistry::Pid(std::string_view operation) const {
  std::lock_guard lock(mu_);
  auto it = pids_.find(operation);
  return it == pids_.end() ? 0 : it->second;
}

std::vector<std::string> MaintenanceCandidates(const MaintenanceSource& source,
                                               std::string_view operation) {
  // The id becomes a folder name below, so an unsuitable one yields no candidates at all.
  if (!base::IsFileSafeId(operation)) return {};
  const std::string name(wi::kMaintenanceImage);
  return {std::string(base::ParentPath(source.service_exe)) + "/" + name,
          source.layout.staging + "/" + std::string(operation) + "/" + name};
}

namespace {

constexpr std::string_view kManual = "manual";

// The hand-off file asks for the app to be reopened after the update; a missing or unreadable
// file, or any other content, does not.
bool manualHandoff(const wi::Layout& layout, std::string_view operation) {
  if (!base::IsFileSafeId(operation)) return false;
  // The limit is 7 bytes, one more than the word itself, so "manual" followed by a newline is read
  // with the newline and does not match.
  base::Result<std::string> content =
      wi::ReadBounded(wi::HandoffPath(layout, operation), kManual.size() + 1);
  return content && *content == kManual;
}

}  // namespace

std::vector<std::string> MaintenanceArguments(const wi::Layout& layout, MaintenanceMode mode,
                                              std::string_view operation) {
  std::vector<std::string> args = {mode == MaintenanceMode::kUpdate ? "--update" : "--recover",
                                   "--operation", std::string(operation)};
  if (mode == MaintenanceMode::kUpdate && manualHandoff(layout, operation)) {
    args.emplace_back("--reopen");
  }
  return args;
}

base::Error SpawnMaintenance(const MaintenanceSource& source, SpawnRegistry& registry,
                             MaintenanceMode mode, std::string_view operation) {
  if (!base::IsFileSafeId(operation)) return wi::ErrInstallationLayout;
  for (const std::string& candidate : MaintenanceCandidates(source, operation)) {
    base::Result<base::UniqueFd> image = wi::OpenAuthenticatedImage(
        candidate, wi::kMaintenanceImage, operation, source.layout, source.policy);
    // Only a failed check moves on to the next candidate; once an image passes, a start error ends
    // the search.
    if (!image) continue;
    process::SpawnOptions options;
    options.args.push_back(candidate);
    for (std::string& a : MaintenanceArguments(source.layout, mode, operation)) {
      options.args.push_back(std::move(a));
    }
    options.working_dir = std::string(base::ParentPath(candidate));
    options.new_session = true;
    options.null_stdio = true;
    base::Result<process::Process> program = process::Spawn(image->get(), options);
    if (!program) return program.error();
    registry.Track(operation, std::move(*program));
    return {};
  }
  return wi::ErrInstallationSignature;
}

}  // namespace quilo::servicehost
