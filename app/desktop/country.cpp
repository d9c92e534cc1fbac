/*
 * Moves the connection to a chosen country and runs the quick-account steps that end in a catalog
 * sync. A switch takes one of three routes: pin the country on the tunnel that already uses it,
 * change the selection in place while traffic is blocked, or disconnect and connect anew. Each
 * route compares a second snapshot with the first before it applies the selection, since the
 * account or the connection may have changed during the slow steps between them.
 */
#include "app/desktop/country.h"

#include "app/desktop/desktop.h"

namespace quilo::desktop {
namespace {

// The same signed-in run as s1: the same account at the same session generation, still allowed
// to switch.
bool sameRun(const application::Snapshot& s1, const application::Snapshot& s2) {
  // The account id alone would also match after signing out and in again; the generation tells the
  // two runs apart.
  return SwitchAllowed(s2) && s2.account.account_id == s1.account.account_id &&
         s2.account.generation == s1.account.generation;
}

bool candidateIn(const control::Snapshot& s, std::string_view country) {
  return s.candidate && s.candidate->country_code == country;
}

// The in-place path: the tunnel stays up while traffic is blocked, so the new selection is
// given to the running connection once the choice is saved.
base::Error changeInPlace(const base::Context& ctx, CountryConnection& connection,
                          std::string_view country, const PersistCountry& persist,
                          const application::Snapshot& s1) {
  if (ctx.Done()) return ctx.Err();
  // Only the error matters here: the saved value is the map origin, which Connect takes and
  // ChangeSelection does not.
  if (base::Result<bool> saved = persist(ctx); !saved) return saved.error();
  if (ctx.Done()) return ctx.Err();
  // Read after the save, which can take time. A failure from here on leaves the choice saved but
  // not applied.
  const application::Snapshot s2 = connection.Snapshot();
  if (!sameRun(s1, s2) || !connection.OffersChangeSelection()) {
    return application::ErrStateUnconfirmed;
  }
  return connection.ChangeSelection(ctx, SelectionFor(country));
}

// What S2 must show before the choice is saved: for the same country the very tunnel of S1;
// otherwise a connection that is down and free.
bool readyAfter(const application::Snapshot& s1, const application::Snapshot& s2, bool same,
                std::string_view country) {
  if (!sameRun(s1, s2)) return false;
  const control::Snapshot& a = s1.connection.state;
  const control::Snapshot& b = s2.connection.state;
  // The country alone could also match a tunnel that was rebuilt meanwhile, so epoch and
  // generation must be unchanged too.
  if (same) {
    return b.phase == autoconnect::Phase::kProtected && candidateIn(b, country) &&
           b.epoch == a.epoch && b.generation == a.generation;
  }
  return !b.busy &&
         (b.phase == autoconnect::Phase::kIdle || b.phase == autoconnect::Phase::kFailed) &&
         !b.candidate;
}

}  // namespace

// Empty stands for the best choice. "DE" passes, "de" and "DEU" do not; whether such a country is
// offered is not checked.
bool ValidSwitchCountry(std::string_view country) {
  if (country.empty()) return true;
  return country.size() == 2 && country[0] >= 'A' && country[0] <= 'Z' && country[1] >= 'A' &&
         country[1] <= 'Z';
}

autoconnect::Selection SelectionFor(std::string_view country) {
  if (country.empty()) return {.mode = "best"};
  return {.mode = "country", .country_code = std::string(country)};
}

// Asked of the first snapshot and, through sameRun, of the later one.
bool SwitchAllowed(const application::Snapshot& s) {
  const session::Snapshot& a = s.account;
  const application::ConnectionSnapshot& c = s.connection;
  return !a.account_id.empty() && a.phase == session::Phase::kSessionStored && !a.busy &&
         a.access == session::Access::kAvailable && a.device_registered && c.confirmed &&
         !c.recovery_required && !c.state.cleanup_failed;
}

base::Error switchConnectionCountry(const base::Context& ctx, CountryConnection& connection,
                                    std::string_view country, const PersistCountry& persist) {
  if (!ValidSwitchCountry(country)) return ErrInvalidCountry;
  const application::Snapshot s1 = connection.Snapshot();
  if (!SwitchAllowed(s1)) return application::ErrStateUnconfirmed;
  const control::Snapshot& state = s1.connection.state;
  const autoconnect::Phase p = state.phase;
  const bool protected_now = p == autoconnect::Phase::kProtected;
  // A protected tunnel goes on even while busy; any other state must be idle or failed, and not
  // busy.
  if (!protected_now &&
      (state.busy || (p != autoconnect::Phase::kIdle && p != autoconnect::Phase::kFailed))) {
    return ErrConnectionBusy;
  }
  // An empty country never counts as the same, so asking for the best choice on a protected tunnel
  // leads to a new selection.
  const bool same = protected_now && !country.empty() && candidateIn(state, country);
  if (protected_now && !same) {
    if (state.traffic_blocked) return changeInPlace(ctx, connection, country, persist, s1);
    // Comes before the save, so a failed disconnect leaves the old choice stored.
    if (base::Error err = connection.Disconnect(ctx)) return err;
  }
  if (ctx.Done()) return ctx.Err();
  const application::Snapshot s2 = connection.Snapshot();
  if (!readyAfter(s1, s2, same, country)) return application::ErrStateUnconfirmed;
  base::Result<bool> map_origin = persist(ctx);
  if (!map_origin) return map_origin.error();
  if (same) {
    const autoconnect::Selection& now = s2.connection.state.selection;
    // Nothing to do if the country is already selected. With mode "best" that happened to land on
    // it, the running tunnel is pinned instead of being reconnected.
    if (now.mode == "country" && now.country_code == country) return {};
    return connection.PinCountry(ctx, country);
  }
  // A cancel here leaves the choice saved and the connection down.
  if (ctx.Done()) return ctx.Err();
  return connection.Connect(ctx, SelectionFor(country), *map_origin);
}

base::Error OwnerQuickLink::SyncCatalog(const base::Context& ctx) {
  return o_.SyncCatalog(ctx, account::DesktopPlatform::kWindows, kClientLabel);
}

base::Error completeQuickAccount(const base::Context& ctx, QuickAccountOwner& owner,
                                 const std::function<base::Error(const base::Context&)>& step) {
  if (base::Error err = step(ctx)) return err;
  // Both must hold: a stored session with a quick stage still open is not synced yet.
  if (owner.Snapshot().phase == session::Phase::kSessionStored &&
      owner.QuickSnapshot().stage == session::QuickStage::kIdle) {
    return owner.SyncCatalog(ctx);
  }
  return {};
}

base::Error pollLoginRequest(const base::Context& ctx, QuickAccountOwner& owner) {
  // Read before the poll, so the catalog is synced only when this very poll brought the account
  // in.
  const bool had_account = !owner.Snapshot().account_id.empty();
  if (base::Error err = owner.PollLoginRequest(ctx)) return err;
  if (had_account || owner.Snapshot().account_id.empty()) return {};
  return owner.SyncCatalog(ctx);
}

}  // namespace quilo::desktop
