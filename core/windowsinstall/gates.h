// The gates between processes: two empty lock files of the layout, held by keeping them open.
//
// The admission gate ("admission.lock") decides whether a desktop program may start at all; the
// maintenance gate ("maintenance.lock") is held by every running user interface and by a
// maintenance transaction. A maintenance transaction holds both exclusively, admission first;
// starting programs hold the admission gate shared and running user interfaces the maintenance
// gate shared, so any number of them go together while none can go beside a transaction. An
// open that another hold excludes is tried again every 25 ms until it succeeds or the caller's
// context ends. A hold ends when it is closed or when its process ends, so a crashed holder never
// leaves a gate stuck.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "core/windowsinstall/layout.h"

namespace quilo::windowsinstall {

// How long an excluded open waits before it tries again.
inline constexpr std::chrono::milliseconds kGateRetry{25};

// A hold on a lock file. Movable; closing is idempotent and safe from any thread; the hold is
// closed when the value goes away.
class GateHandle {
 public:
  GateHandle();
  explicit GateHandle(base::UniqueFd fd);
  GateHandle(GateHandle&&) noexcept;
  GateHandle& operator=(GateHandle&&) noexcept;
  ~GateHandle();

  // Whether the hold is still open.
  bool Held() const;
  // Releases the hold; the close error the first time, success every later time.
  base::Error Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Proof that this process holds the admission gate exclusively for one operation of one layout.
// Movable; an empty (default or moved-from) admission owns nothing.
class MaintenanceAdmission {
 public:
  MaintenanceAdmission();
  MaintenanceAdmission(GateHandle gate, Layout layout, std::string operation_id);
  MaintenanceAdmission(MaintenanceAdmission&&) noexcept;
  MaintenanceAdmission& operator=(MaintenanceAdmission&&) noexcept;
  ~MaintenanceAdmission();

  // Still held, and taken for exactly this layout (all eight paths) and operation.
  bool Owns(const Layout& layout, std::string_view operation_id) const;
  // Releases the gate; the close error the first time, success every later time.
  base::Error Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Opens the lock file at path of a valid layout (its error otherwise) for reading, or reading and
// writing, exclusively or shared with other shared holds, and holds it. While another hold
// excludes it, tries again every kGateRetry as clock tells time, and gives up with ctx's error
// when ctx ends (an ended ctx before any try). Any other failure at once: a missing lock file is
// the system's "not found"; a link or anything but a plain file is "installation_layout".
base::Result<GateHandle> AcquireGate(const base::Context& ctx, const Layout& layout,
                                     std::string_view path, bool write, bool exclusive,
                                     base::Clock& clock = base::RealClock());

// The maintenance gate, exclusively, for operation_id (a valid operation id, "." and ".."
// refused: "installation_layout").
base::Result<GateHandle> AcquireMaintenance(const base::Context& ctx, const Layout& layout,
                                            std::string_view operation_id,
                                            base::Clock& clock = base::RealClock());
// The admission gate, exclusively, for operation_id (checked as above). A transaction takes it
// before the maintenance gate and releases it after.
base::Result<MaintenanceAdmission> AcquireMaintenanceAdmission(
    const base::Context& ctx, const Layout& layout, std::string_view operation_id,
    base::Clock& clock = base::RealClock());

// A starting desktop program's hold of the admission gate: read, shared.
base::Result<GateHandle> AcquireUIAdmission(const base::Context& ctx, const Layout& layout,
                                            base::Clock& clock = base::RealClock());
// A running user interface's hold of the maintenance gate: read, shared. "installation_recovery_
// required" when a journal is pending, before the open or once it has succeeded (the hold is then
// released again).
base::Result<GateHandle> AcquireUI(const base::Context& ctx, const Layout& layout,
                                   base::Clock& clock = base::RealClock());
// Waits until no process holds the maintenance gate (an exclusive read open that is closed at
// once); the close's result, or AcquireGate's error.
base::Error WaitUIRetired(const base::Context& ctx, const Layout& layout,
                          base::Clock& clock = base::RealClock());

}  // namespace quilo::windowsinstall
