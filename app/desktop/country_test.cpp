// The country switch's decisions on a scripted connection, and the quick sign-in glue on a
// scripted session.
#include "app/desktop/country.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/application/testing/script.h"
#include "app/desktop/desktop.h"

namespace quilo::desktop {
namespace {

using namespace application::scripted;

// The account and connection a switch may work with: signed in, available, registered, the
// service's state confirmed.
application::Snapshot ready(control::Snapshot state, std::string account = "acc-1",
                            uint64_t generation = 7) {
  // These values meet the switch's precondition on their own, and the fields not set here keep
  // their defaults. A refusal case therefore starts from this snapshot and spoils a single field,
  // so that nothing else can explain the refusal. Account "acc-1" at generation 7 is the identity
  // the second snapshot is compared with.
  application::Snapshot s;
  s.account.account_id = std::move(account);
  s.account.generation = generation;
  s.account.phase = session::Phase::kSessionStored;
  s.account.access = session::Access::kAvailable;
  s.account.device_registered = true;
  s.connection.confirmed = true;
  s.connection.state = std::move(state);
  return s;
}

// Gives the connection a country selection in place of the one the state came with. It separates
// the two same-country cases: a run in "DE" already pinned to "DE" needs no further command, while
// one with another selection must be sent "pin DE".
control::Snapshot pinned(control::Snapshot s, const std::string& country) {
  s.selection = {.mode = "country", .country_code = country};
  return s;
}

// Only the flag changes and the phase stays protected, so a case built with this shows that the
// flag alone moves the switch from disconnecting to changing in place.
control::Snapshot blocked(control::Snapshot s) {
  s.traffic_blocked = true;
  return s;
}

// A connection that answers the snapshots it is given, in order (the last one again when they
// run out), records every command, and answers each command with the error set for it.
class ScriptedConnection final : public CountryConnection {
 public:
  // Must hold at least one snapshot before the switch runs, because Snapshot() reads the front
  // without checking for an empty queue.
  std::deque<application::Snapshot> snapshots;
  // One log for the whole run. The test's persist function writes "persist" into it as well, so
  // the place of the save among the snapshots and commands is compared too.
  std::vector<std::string> calls;
  base::Error connect_err, disconnect_err, pin_err, change_err;
  // Asking for this leaves no entry in calls, so a test sees its effect only through a missing
  // "change".
  bool offers_change = true;
  // Written by both Connect and ChangeSelection, so one expectation covers either way of sending a
  // selection. It stays at its default when neither is called.
  autoconnect::Selection sent_selection;
  bool sent_map_origin = false;

  application::Snapshot Snapshot() override {
    calls.push_back("snapshot");
    // Copied before the pop, which destroys the front element. The last snapshot is kept, so a
    // script with one entry answers every later call with the same state.
    application::Snapshot s = snapshots.front();
    if (snapshots.size() > 1) snapshots.pop_front();
    return s;
  }
  base::Error Disconnect(const base::Context&) override {
    calls.push_back("disconnect");
    return disconnect_err;
  }
  base::Error Connect(const base::Context&, const autoconnect::Selection& selection,
                      bool map_origin) override {
    calls.push_back("connect");
    sent_selection = selection;
    sent_map_origin = map_origin;
    return connect_err;
  }
  base::Error PinCountry(const base::Context&, std::string_view country) override {
    // The code goes into the entry, so comparing the log also checks which country was pinned.
    calls.push_back("pin " + std::string(country));
    return pin_err;
  }
  bool OffersChangeSelection() const override { return offers_change; }
  base::Error ChangeSelection(const base::Context&,
                              const autoconnect::Selection& selection) override {
    calls.push_back("change");
    sent_selection = selection;
    return change_err;
  }
};

// One row of the table. An empty want means the switch must succeed, an empty persist_err means
// the save succeeds, and a want_selection without a mode means no selection is checked.
struct SwitchCase {
  std::string name;
  std::vector<application::Snapshot> snapshots;  // S1, S2, ...
  std::string country;
  base::Error persist_err;
  bool offers_change = true;
  base::Error want;
  std::vector<std::string> want_calls;  // "persist" marks the save
  autoconnect::Selection want_selection = {};
};

// Each row scripts the snapshots and then checks both the returned error and the exact list of
// calls. The number of "snapshot" entries tells where a refusal fell: one means it was decided on
// S1, two mean the re-check refused, and none means the country code was rejected first.
TEST(SwitchConnectionCountry, DecidesOnTheFirstSnapshotAndRechecksTheSecond) {
  const auto idle = state(kE, 3, Phase::kIdle);
  const auto failed = state(kE, 3, Phase::kFailed);
  // The run that later snapshots are measured against. The same country under kE with 5, or under
  // kF with 4, must both count as a different run and be refused.
  const auto de = protectedIn(kE, 4, "DE");
  const auto S = [](control::Snapshot s) { return ready(std::move(s)); };
  application::Snapshot other_account = ready(idle, "acc-2");
  // Same account id with generation 8 instead of 7, so only the comparison of generations can
  // refuse it.
  application::Snapshot other_generation = ready(idle, "acc-1", 8);
  // The phase is idle, yet a candidate is still set. It shows that after a disconnect the idle
  // phase alone is not enough to go on to the save and the connect.
  application::Snapshot leftover = ready(state(kE, 5, Phase::kIdle));
  leftover.connection.state.candidate = autoconnect::Candidate{"p", "n", "DE", "k"};
  // Only the account id is empty; the phase still says a session is stored. The missing id must be
  // enough for a refusal.
  application::Snapshot signed_out = ready(idle, "");
  // From here to the unregistered device, each snapshot breaks one condition of SwitchAllowed
  // while the connection is idle, a phase that would otherwise lead to a connect.
  application::Snapshot unconfirmed = ready(idle);
  unconfirmed.connection.confirmed = false;
  application::Snapshot cleanup = ready(idle);
  cleanup.connection.state.cleanup_failed = true;
  application::Snapshot recovery = ready(idle);
  recovery.connection.recovery_required = true;
  application::Snapshot session_busy = ready(idle);
  session_busy.account.busy = true;
  application::Snapshot restricted = ready(idle);
  restricted.account.access = session::Access::kRestricted;
  application::Snapshot unregistered = ready(idle);
  unregistered.account.device_registered = false;
  const autoconnect::Selection best{.mode = "best"};
  const autoconnect::Selection to_jp{.mode = "country", .country_code = "JP"};

  // The rows are positional, in the field order of SwitchCase. For example, "protected, to another
  // country" gives S1 protected in "DE" and S2 idle, asks for "JP", and expects a disconnect, a
  // second snapshot, the save and then a connect with to_jp. In the blocked rows "persist" comes
  // before the second snapshot, so the choice is already saved when the re-check refuses; in the
  // other rows a refused re-check leaves no "persist" in the log.
  const std::vector<SwitchCase> cases = {
      // Idle or failed: re-check, save, connect.
      {"idle",
       {S(idle), S(idle)},
       "JP",
       {},
       true,
       {},
       {"snapshot", "snapshot", "persist", "connect"},
       to_jp},
      {"failed, to the best",
       {S(failed), S(failed)},
       "",
       {},
       true,
       {},
       {"snapshot", "snapshot", "persist", "connect"},
       best},
      // Protected in the same country: nothing, or the pin.
      {"same country, pinned",
       {S(pinned(de, "DE")), S(pinned(de, "DE"))},
       "DE",
       {},
       true,
       {},
       {"snapshot", "snapshot", "persist"}},
      {"same country, best selected",
       {S(de), S(de)},
       "DE",
       {},
       true,
       {},
       {"snapshot", "snapshot", "persist", "pin DE"}},
      {"same country, another run by then",
       {S(de), S(protectedIn(kE, 5, "DE"))},
       "DE",
       {},
       true,
       application::ErrStateUnconfirmed,
       {"snapshot", "snapshot"}},
      {"same country, another service by then",
       {S(de), S(protectedIn(kF, 4, "DE"))},
       "DE",
       {},
       true,
       application::ErrStateUnconfirmed,
       {"snapshot", "snapshot"}},
      // Protected with traffic blocked: in place, never torn down.
      {"blocked, in place",
       {S(blocked(de)), S(blocked(de))},
       "JP",
       {},
       true,
       {},
       {"snapshot", "persist", "snapshot", "change"},
       to_jp},
      {"blocked, another account by then",
       {S(blocked(de)), other_account},
       "JP",
       {},
       true,
       application::ErrStateUnconfirmed,
       {"snapshot", "persist", "snapshot"}},
      {"blocked, no in-place change offered",
       {S(blocked(de)), S(blocked(de))},
       "JP",
       {},
       false,
       application::ErrStateUnconfirmed,
       {"snapshot", "persist", "snapshot"}},
      {"blocked, the save fails",
       {S(blocked(de))},
       "JP",
       ErrPreferencesUnavailable,
       true,
       ErrPreferencesUnavailable,
       {"snapshot", "persist"}},
      // Protected otherwise: disconnect, re-check idle, save, connect.
      {"protected, to the best",
       {S(de), S(idle)},
       "",
       {},
       true,
       {},
       {"snapshot", "disconnect", "snapshot", "persist", "connect"},
       best},
      {"protected, to another country",
       {S(de), S(idle)},
       "JP",
       {},
       true,
       {},
       {"snapshot", "disconnect", "snapshot", "persist", "connect"},
       to_jp},
      {"after the stop, another account",
       {S(de), other_account},
       "JP",
       {},
       true,
       application::ErrStateUnconfirmed,
       {"snapshot", "disconnect", "snapshot"}},
      {"after the stop, another generation",
       {S(de), other_generation},
       "JP",
       {},
       true,
       application::ErrStateUnconfirmed,
       {"snapshot", "disconnect", "snapshot"}},
      {"after the stop, a candidate left",
       {S(de), leftover},
       "JP",
       {},
       true,
       application::ErrStateUnconfirmed,
       {"snapshot", "disconnect", "snapshot"}},
      {"after the stop, still busy",
       {S(de), S(state(kE, 5, Phase::kIdle, true))},
       "JP",
       {},
       true,
       application::ErrStateUnconfirmed,
       {"snapshot", "disconnect", "snapshot"}},
      {"unreadable preferences",
       {S(idle), S(idle)},
       "JP",
       ErrPreferencesUnavailable,
       true,
       ErrPreferencesUnavailable,
       {"snapshot", "snapshot", "persist"}},
      // Any other phase, or busy while not protected.
      {"connecting",
       {S(state(kE, 3, Phase::kConnecting))},
       "JP",
       {},
       true,
       ErrConnectionBusy,
       {"snapshot"}},
      {"preparing",
       {S(state(kE, 3, Phase::kPreparing))},
       "JP",
       {},
       true,
       ErrConnectionBusy,
       {"snapshot"}},
      {"recovering",
       {S(state(kE, 3, Phase::kRecovering))},
       "JP",
       {},
       true,
       ErrConnectionBusy,
       {"snapshot"}},
      {"stopping",
       {S(state(kE, 3, Phase::kStopping))},
       "JP",
       {},
       true,
       ErrConnectionBusy,
       {"snapshot"}},
      {"idle but busy",
       {S(state(kE, 3, Phase::kIdle, true))},
       "JP",
       {},
       true,
       ErrConnectionBusy,
       {"snapshot"}},
      {"protected and busy still switches",
       {S([&] {
          // A copy, because de is const and shared by other rows. Busy stops a switch from idle
          // with ErrConnectionBusy, but a protected connection must still go through the
          // disconnect.
          auto s = de;
          s.busy = true;
          return s;
        }()),
        S(idle)},
       "JP",
       {},
       true,
       {},
       {"snapshot", "disconnect", "snapshot", "persist", "connect"},
       to_jp},
      // The precondition on S1.
      {"signed out", {signed_out}, "JP", {}, true, application::ErrStateUnconfirmed, {"snapshot"}},
      {"unconfirmed",
       {unconfirmed},
       "JP",
       {},
       true,
       application::ErrStateUnconfirmed,
       {"snapshot"}},
      {"cleanup failed", {cleanup}, "JP", {}, true, application::ErrStateUnconfirmed, {"snapshot"}},
      {"recovery due", {recovery}, "JP", {}, true, application::ErrStateUnconfirmed, {"snapshot"}},
      {"session busy",
       {session_busy},
       "JP",
       {},
       true,
       application::ErrStateUnconfirmed,
       {"snapshot"}},
      {"access restricted",
       {restricted},
       "JP",
       {},
       true,
       application::ErrStateUnconfirmed,
       {"snapshot"}},
      {"device not registered",
       {unregistered},
       "JP",
       {},
       true,
       application::ErrStateUnconfirmed,
       {"snapshot"}},
      // Codes refused before any snapshot.
      {"lower case", {S(idle)}, "jp", {}, true, ErrInvalidCountry, {}},
      {"three letters", {S(idle)}, "JPN", {}, true, ErrInvalidCountry, {}},
      {"a digit", {S(idle)}, "J1", {}, true, ErrInvalidCountry, {}},
  };
  // Every row gets a new connection, so no calls or selection carry over from the row before.
  for (const SwitchCase& c : cases) {
    ScriptedConnection conn;
    conn.snapshots.assign(c.snapshots.begin(), c.snapshots.end());
    conn.offers_change = c.offers_change;
    // Stands in for saving the preferences. It logs itself before it fails, so a row whose save
    // fails still expects "persist" as its last entry.
    const PersistCountry persist = [&](const base::Context&) -> base::Result<bool> {
      conn.calls.push_back("persist");
      if (c.persist_err) return base::Fail(c.persist_err);
      return false;
    };
    const base::Error err =
        switchConnectionCountry(base::Context::Background(), conn, c.country, persist);
    // An empty error converts to false, so rows without a wanted error require success and the
    // others require a match through base::Is.
    EXPECT_TRUE(c.want ? base::Is(err, c.want) : !err) << c.name << ": " << err.Text();
    // The whole list must match, so a command sent after a refusal fails the row even when the
    // returned error is right.
    EXPECT_EQ(conn.calls, c.want_calls) << c.name;
    // The best selection has the mode "best", not an empty one, so rows that switch to the best
    // country are checked here as well.
    if (!c.want_selection.mode.empty()) {
      EXPECT_EQ(conn.sent_selection, c.want_selection) << c.name;
    }
  }
}

// The connect carries the map-origin flag the save returned; an ended context stops the switch
// before the second snapshot.
TEST(SwitchConnectionCountry, ConnectsWithTheSavedMapOriginAndStopsAtAnEndedContext) {
  ScriptedConnection conn;
  // This one snapshot serves as both S1 and S2, since the connection repeats its last entry.
  conn.snapshots = {ready(state(kE, 3, Phase::kIdle))};
  ASSERT_FALSE(switchConnectionCountry(base::Context::Background(), conn, "",
                                       [](const base::Context&) { return true; }));
  // The field starts as false and the persist function returned true, so the value can only have
  // come through the switch.
  EXPECT_TRUE(conn.sent_map_origin);

  ScriptedConnection stopped;
  // The second snapshot would allow the connect. If the switch ignored the ended context, it would
  // go on to the save and hit the failure in the persist function.
  stopped.snapshots = {ready(protectedIn(kE, 4, "DE")), ready(state(kE, 5, Phase::kIdle))};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The scripted disconnect ignores its context and succeeds, so the cancellation error expected
  // below has to come from the switch's own look at the context.
  stopped.disconnect_err = {};
  // Cancelled before the switch starts. The expected calls still hold the first snapshot and the
  // disconnect, because the context is looked at only after them.
  cancel();
  const base::Error err = switchConnectionCountry(ctx, stopped, "JP", [](const base::Context&) {
    ADD_FAILURE() << "saved after the end";
    return false;
  });
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(stopped.calls, (std::vector<std::string>{"snapshot", "disconnect"}));
}

// A session as completeQuickAccount and pollLoginRequest see it.
class ScriptedOwner final : public QuickAccountOwner {
 public:
  // Snapshot() answers before until stepped is set and after from then on, which imitates a step
  // that changes the session.
  session::Snapshot before, after;
  session::QuickStage stage_after = session::QuickStage::kIdle;
  bool stepped = false;
  int syncs = 0;
  base::Error poll_err;

  session::QuickPresentation QuickSnapshot() const override {
    session::QuickPresentation p;
    // Until the step has run, a flow waiting for a code is shown. Code that read the stage too
    // early would find an active flow and skip the sync.
    p.stage = stepped ? stage_after : session::QuickStage::kCode;
    return p;
  }
  session::Snapshot Snapshot() const override { return stepped ? after : before; }
  base::Error SyncCatalog(const base::Context&) override {
    ++syncs;
    return {};
  }
  base::Error PollLoginRequest(const base::Context&) override {
    // Set even when the poll is to fail, so the account appears in either case. In the failing row
    // only the returned error can hold back the sync.
    stepped = true;
    return poll_err;
  }
};

session::Snapshot stored(std::string account) {
  session::Snapshot s;
  s.phase = session::Phase::kSessionStored;
  s.account_id = std::move(account);
  return s;
}

// The first row meets all the conditions, and each other row takes away one: the flow is still
// active, no session is stored, or the step returned an error.
TEST(CompleteQuickAccount, SyncsOnlyWhenTheStepFinishedTheSignIn) {
  struct Case {
    std::string name;
    session::Snapshot after;
    session::QuickStage stage;
    base::Error step_err;
    int want_syncs;
  };
  const std::vector<Case> cases = {
      {"signed in, flow done", stored("acc-1"), session::QuickStage::kIdle, {}, 1},
      {"waiting for a code", stored("acc-1"), session::QuickStage::kCode, {}, 0},
      {"signed out still", session::Snapshot{}, session::QuickStage::kIdle, {}, 0},
      {"the step failed", stored("acc-1"), session::QuickStage::kIdle, session::ErrInvalidLogin, 0},
  };
  for (const Case& c : cases) {
    ScriptedOwner owner;
    owner.after = c.after;
    owner.stage_after = c.stage;
    const base::Error err =
        completeQuickAccount(base::Context::Background(), owner, [&](const base::Context&) {
          // The step itself flips the session to its later state, so the sync depends on what is
          // read after the step has returned.
          owner.stepped = true;
          return c.step_err;
        });
    // SyncCatalog succeeds here, so a finished sign-in also answers the empty error and one
    // comparison serves all rows.
    EXPECT_EQ(err, c.step_err) << c.name;
    EXPECT_EQ(owner.syncs, c.want_syncs) << c.name;
  }
}

// The sync hangs on the change from no account to an account across a single poll. An account that
// was there before the poll must not cause one.
TEST(PollLoginRequest, APollThatSignsInSyncsTheCatalogueOnce) {
  struct Case {
    std::string name;
    session::Snapshot before, after;
    base::Error poll_err;
    int want_syncs;
  };
  const std::vector<Case> cases = {
      {"this poll signed in", {}, stored("acc-1"), {}, 1},
      {"already signed in", stored("acc-1"), stored("acc-1"), {}, 0},
      {"still waiting", {}, {}, {}, 0},
      {"the poll failed", {}, stored("acc-1"), session::ErrRequestFailed, 0},
  };
  for (const Case& c : cases) {
    ScriptedOwner owner;
    owner.before = c.before;
    owner.after = c.after;
    owner.poll_err = c.poll_err;
    EXPECT_EQ(pollLoginRequest(base::Context::Background(), owner), c.poll_err) << c.name;
    // A later poll with the account there does not sync again.
    owner.before = owner.after;
    // The owner still counts as stepped, so the account looks the same before and after this poll.
    EXPECT_EQ(pollLoginRequest(base::Context::Background(), owner), c.poll_err) << c.name;
    // Counted over both polls: the first row's single sync comes from the first poll, and the
    // second adds none.
    EXPECT_EQ(owner.syncs, c.want_syncs) << c.name;
  }
}

}  // namespace
}  // namespace quilo::desktop
