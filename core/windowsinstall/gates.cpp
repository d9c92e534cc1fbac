/*
 * Takes and releases the lock-file holds by which processes keep out of each other's way.
 * AcquireGate does the waiting for both Acquire functions here that take an operation id, and its
 * result is a GateHandle that owns the open descriptor. A MaintenanceAdmission wraps such a handle
 * with the layout and operation it was taken for, so that Owns can later be asked about them. Both
 * types keep their data behind a pointer, and a null pointer means that nothing is held.
 */
#include "core/windowsinstall/gates.h"

#include <mutex>

#include "base/files.h"
#include "base/ids.h"
#include "platform/fileinfo/fileinfo.h"

namespace quilo::windowsinstall {

// On the heap because a mutex cannot be moved: moving a handle passes on the pointer and leaves
// the source null.
struct GateHandle::State {
  std::mutex mu;
  base::UniqueFd fd;  // guarded by mu
};

GateHandle::GateHandle(base::UniqueFd fd) : state_(std::make_unique<State>()) {
  state_->fd = std::move(fd);
}

// Defaulted here and not in the header, where State is still an incomplete type that unique_ptr
// could not destroy.
GateHandle::GateHandle() = default;
GateHandle::GateHandle(GateHandle&&) noexcept = default;
GateHandle& GateHandle::operator=(GateHandle&&) noexcept = default;
// A close error is lost here; a caller that needs it must call Close itself first.
GateHandle::~GateHandle() { Close(); }

bool GateHandle::Held() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->fd.valid();
}

base::Error GateHandle::Close() {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->fd.Close();
}

struct MaintenanceAdmission::State {
  std::mutex mu;
  GateHandle gate;  // guarded by mu
  // Set once by the constructor and not changed afterwards, like operation_id.
  Layout layout;
  std::string operation_id;
};

MaintenanceAdmission::MaintenanceAdmission(GateHandle gate, Layout layout, std::string operation_id)
    : state_(std::make_unique<State>()) {
  state_->gate = std::move(gate);
  state_->layout = std::move(layout);
  state_->operation_id = std::move(operation_id);
}

MaintenanceAdmission::MaintenanceAdmission() = default;
MaintenanceAdmission::MaintenanceAdmission(MaintenanceAdmission&&) noexcept = default;
MaintenanceAdmission& MaintenanceAdmission::operator=(MaintenanceAdmission&&) noexcept = default;
MaintenanceAdmission::~MaintenanceAdmission() { Close(); }

bool MaintenanceAdmission::Owns(const Layout& layout, std::string_view operation_id) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  // After Close the layout and id are still stored, so the gate has to be asked as well. The
  // handle's own mutex is taken inside this one, in the same order as in Close.
  return state_->gate.Held() && state_->layout == layout && state_->operation_id == operation_id;
}

base::Error MaintenanceAdmission::Close() {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->gate.Close();
}

base::Result<GateHandle> AcquireGate(const base::Context& ctx, const Layout& layout,
                                     std::string_view path, bool write, bool exclusive,
                                     base::Clock& clock) {
  if (base::Error err = layout.Validate()) return base::Fail(err);
  while (true) {
    // Checked before each open, so a context that has already ended takes no hold even when the
    // gate is free.
    if (base::Error err = ctx.Err()) return base::Fail(err);
    base::Result<base::UniqueFd> fd = fileinfo::OpenHeld(path, write, exclusive);
    if (fd) return GateHandle(std::move(*fd));
    // Only a sharing violation means "held by another" and is worth waiting for; other errors
    // would not go away by retrying.
    if (!base::Is(fd.error(), fileinfo::ErrSharingViolation)) {
      if (base::Is(fd.error(), base::ErrUnsafePath) ||
          base::Is(fd.error(), base::ErrNotRegularFile)) {
        return base::Fail(ErrInstallationLayout);
      }
      return base::Fail(fd.error());
    }
    // Tries come about 25 ms apart: a gate freed 60 ms after the first try is taken by the fourth,
    // at about 75 ms. Sleep fails when ctx ends, which breaks off the wait.
    if (base::Error err = clock.Sleep(ctx, kGateRetry)) return base::Fail(err);
  }
}

base::Result<GateHandle> AcquireMaintenance(const base::Context& ctx, const Layout& layout,
                                            std::string_view operation_id, base::Clock& clock) {
  // "." and ".." are refused too: an operation id also names folders and files.
  if (!base::IsFileSafeId(operation_id)) return base::Fail(ErrInstallationLayout);
  // The id is only checked, not kept: the plain handle does not know its operation, unlike an
  // admission.
  return AcquireGate(ctx, layout, layout.gate, true, true, clock);
}

base::Result<MaintenanceAdmission> AcquireMaintenanceAdmission(const base::Context& ctx,
                                                               const Layout& layout,
                                                               std::string_view operation_id,
                                                               base::Clock& clock) {
  if (!base::IsFileSafeId(operation_id)) return base::Fail(ErrInstallationLayout);
  base::Result<GateHandle> gate = AcquireGate(ctx, layout, layout.admission, true, true, clock);
  if (!gate) return base::Fail(gate.error());
  return MaintenanceAdmission(std::move(*gate), layout, std::string(operation_id));
}

}  // namespace quilo::windowsinstall
