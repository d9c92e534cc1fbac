// The country switch: the user picked a country (or the best one) and the app must end up
// connected through it with as little disruption as possible, the choice saved as the user's
// preference. And the glue the quick sign-in methods share: a quick step that finished a sign-in
// prepares the account for connecting.
//
// The switch decides on a first snapshot S1 of the account and the connection:
//   idle or failed, not busy  -> re-check, save, connect
//   protected, same country   -> re-check the same run, save, nothing or pin the country
//   protected, traffic blocked -> save, re-check the account, change the selection in place
//   protected otherwise       -> disconnect, re-check idle, save, connect
//   anything else, or busy    -> ErrConnectionBusy
// Every re-check takes a second snapshot S2 that must still show the same signed-in account at
// the same session generation; otherwise ErrStateUnconfirmed and no command is sent. The saved
// country is written before the service hears of the new selection, and stays saved when a
// later step fails.
#pragma once

#include <functional>
#include <string_view>

#include "app/application/controller.h"
#include "app/session/quick.h"
#include "base/context.h"
#include "base/error.h"
#include "core/autoconnect/candidates.h"

namespace quilo::desktop {

inline const base::Error ErrInvalidCountry = base::Error::New("invalid country");
inline const base::Error ErrConnectionBusy = base::Error::New("connection busy");

// What the switch needs of the connection; the application controller is one (ControllerLink).
class CountryConnection {
 public:
  virtual ~CountryConnection() = default;
  // The account and the connection now (read one after the other).
  virtual application::Snapshot Snapshot() = 0;
  // Stops the connection and returns once the service reports it down.
  virtual base::Error Disconnect(const base::Context& ctx) = 0;
  // Connects with selection once the session allows it.
  virtual base::Error Connect(const base::Context& ctx, const autoconnect::Selection& selection,
                              bool map_origin) = 0;
  // Pins the country of the tunnel that is up.
  virtual base::Error PinCountry(const base::Context& ctx, std::string_view country_code) = 0;
  // Whether ChangeSelection is offered; a connection without it cannot switch in place.
  virtual bool OffersChangeSelection() const = 0;
  // Changes a protected connection's selection without tearing the tunnel down.
  virtual base::Error ChangeSelection(const base::Context& ctx,
                                      const autoconnect::Selection& selection) = 0;
};

// The application controller as the switch's connection (it offers ChangeSelection).
class ControllerLink final : public CountryConnection {
 public:
  explicit ControllerLink(application::Controller& c) : c_(c) {}
  application::Snapshot Snapshot() override { return c_.Snapshot(); }
  base::Error Disconnect(const base::Context& ctx) override { return c_.Disconnect(ctx); }
  base::Error Connect(const base::Context& ctx, const autoconnect::Selection& selection,
                      bool map_origin) override {
    return c_.Connect(ctx, selection, map_origin);
  }
  base::Error PinCountry(const base::Context& ctx, std::string_view country_code) override {
    return c_.PinCountry(ctx, country_code);
  }
  bool OffersChangeSelection() const override { return true; }
  base::Error ChangeSelection(const base::Context& ctx,
                              const autoconnect::Selection& selection) override {
    return c_.ChangeSelection(ctx, selection);
  }

 private:
  application::Controller& c_;
};

// Saves the new country (every other preference kept) and returns the saved map-origin flag.
using PersistCountry = std::function<base::Result<bool>(const base::Context& ctx)>;

// Whether text is a country code the switch takes: "" (the best) or two letters "A" to "Z".
bool ValidSwitchCountry(std::string_view country);

// The selection a country code stands for: mode "best" for "", else mode "country".
autoconnect::Selection SelectionFor(std::string_view country);

// Whether s allows a switch: a stored session of an account, not busy, access available, the
// device registered; the connection confirmed, no recovery due and no cleanup failure.
bool SwitchAllowed(const application::Snapshot& s);

// Runs the switch described above. ErrInvalidCountry before any snapshot for a bad code;
// ErrStateUnconfirmed when a snapshot fails the precondition; ErrConnectionBusy for a connection
// in any other phase than idle, failed or protected, or busy while not protected; the context's,
// the persist step's and the connection's errors as they come.
base::Error switchConnectionCountry(const base::Context& ctx, CountryConnection& connection,
                                    std::string_view country, const PersistCountry& persist);

// What completeQuickAccount needs of the session; the session Owner is one (OwnerQuickLink).
class QuickAccountOwner {
 public:
  virtual ~QuickAccountOwner() = default;
  // The quick flow as shown ("idle" when none is active).
  virtual session::QuickPresentation QuickSnapshot() const = 0;
  // The session now.
  virtual session::Snapshot Snapshot() const = 0;
  // Validates, registers a device-less session, loads the countries.
  virtual base::Error SyncCatalog(const base::Context& ctx) = 0;
  // One poll of the browser login request, when it is due.
  virtual base::Error PollLoginRequest(const base::Context& ctx) = 0;
};

// The session Owner as a QuickAccountOwner, syncing with the app's platform and label.
class OwnerQuickLink final : public QuickAccountOwner {
 public:
  explicit OwnerQuickLink(session::Owner& o) : o_(o) {}
  session::QuickPresentation QuickSnapshot() const override { return o_.QuickSnapshot(); }
  session::Snapshot Snapshot() const override { return o_.Snapshot(); }
  base::Error SyncCatalog(const base::Context& ctx) override;
  base::Error PollLoginRequest(const base::Context& ctx) override {
    return o_.PollLoginRequest(ctx);
  }

 private:
  session::Owner& o_;
};

// Runs step (its error returned as it came); when that left a stored session and no active
// quick flow, the sign-in is finished: the catalogue sync's result is returned. Otherwise the
// flow goes on on the page and this succeeds.
base::Error completeQuickAccount(const base::Context& ctx, QuickAccountOwner& owner,
                                 const std::function<base::Error(const base::Context&)>& step);

// One poll of the login request (its error returned); when this poll signed an account in
// (none before, one after), the catalogue sync's result is returned.
base::Error pollLoginRequest(const base::Context& ctx, QuickAccountOwner& owner);

}  // namespace quilo::desktop
