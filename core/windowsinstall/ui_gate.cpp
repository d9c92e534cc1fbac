// The desktop programs' side of the gates: the admission hold of a starting program, the UI hold
// of a running window or launcher, and the wait until every UI has let go.
#include "core/windowsinstall/gates.h"
#include "core/windowsinstall/records.h"

namespace quilo::windowsinstall {

base::Result<GateHandle> AcquireUIAdmission(const base::Context& ctx, const Layout& layout,
                                            base::Clock& clock) {
  return AcquireGate(ctx, layout, layout.admission, false, false, clock);
}

base::Result<GateHandle> AcquireUI(const base::Context& ctx, const Layout& layout,
                                   base::Clock& clock) {
  if (HasPendingJournal(layout)) return base::Fail(ErrInstallationRecoveryRequired);
  base::Result<GateHandle> hold = AcquireGate(ctx, layout, layout.gate, false, false, clock);
  if (!hold) return hold;
  // A transaction may have written its journal while this open waited.
  if (HasPendingJournal(layout)) {
    hold->Close();
    return base::Fail(ErrInstallationRecoveryRequired);
  }
  return hold;
}

base::Error WaitUIRetired(const base::Context& ctx, const Layout& layout, base::Clock& clock) {
  base::Result<GateHandle> probe = AcquireGate(ctx, layout, layout.gate, false, true, clock);
  if (!probe) return probe.error();
  return probe->Close();
}

}  // namespace quilo::windowsinstall
