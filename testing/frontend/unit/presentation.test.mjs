// The page's state rules, straight from the module, over tables of records.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  VISIBLE_PHASES,
  accountTabAfterPoll,
  attemptCountry,
  canChooseCountry,
  canConnect,
  connectControl,
  connectPressAction,
  connectedCountry,
  countryOffered,
  detailLine,
  displayedPhase,
  progressStep,
  progressVisible,
  stopActionVisible,
  visibleConnection,
} from "../../../app/frontend/presentation.mjs";
import { homeConnectionLabel } from "../../../app/frontend/home-traffic.mjs";
import { readyView, signedOutView } from "../harness.mjs";

const base = (o = {}) => readyView(o);

test("visibleConnection: each of the eleven phases, and the order of its rules", () => {
  const cases = [
    [{ connection: "idle" }, "idle"],
    [{ connection: "preparing" }, "preparing"],
    [{ connection: "connecting" }, "connecting"],
    [{ connection: "protected" }, "protected"],
    [{ connection: "recovering" }, "recovering"],
    [{ connection: "stopping" }, "stopping"],
    [{ connection: "failed" }, "failed"],
    [{ recovery: true, connection: "protected" }, "recovery"],
    [{ cleanupFailed: true, connection: "protected" }, "cleanup"],
    [{ trafficBlocked: true, connection: "idle" }, "blocked"],
    [{ connection: "protected", confirmed: false }, "unknown"],
    // precedence
    [{ recovery: true, confirmed: false }, "recovery"],
    [{ recovery: true, cleanupFailed: true, trafficBlocked: true, connection: "idle" }, "recovery"],
    [{ cleanupFailed: true, trafficBlocked: true, connection: "idle" }, "cleanup"],
    [{ cleanupFailed: true, confirmed: false, connection: "idle" }, "unknown"],
    [{ trafficBlocked: true, connection: "failed" }, "blocked"],
    [{ trafficBlocked: true, connection: "protected" }, "protected"],
    [{ trafficBlocked: true, connection: "idle", confirmed: false }, "unknown"],
    // what the record does not say plainly is not known
    [{ connection: "bogus" }, "unknown"],
    [{ connection: "unknown" }, "unknown"],
    [{ confirmed: "true", connection: "protected" }, "unknown"],
    [{ confirmed: 1, connection: "protected" }, "unknown"],
  ];
  const seen = new Set();
  for (const [overrides, phase] of cases) {
    assert.equal(visibleConnection(base(overrides)), phase, JSON.stringify(overrides));
    seen.add(phase);
  }
  assert.deepEqual([...seen].sort(), [...VISIBLE_PHASES].sort());
  for (const junk of [null, undefined, 7, "protected", [], {}]) assert.equal(visibleConnection(junk), "unknown");
});

test("canConnect: every condition on its own stops it", () => {
  const catalog = { accountID: "acct-1", countries: ["DE"] };
  assert.equal(canConnect(base(), false, true, "", null), true);
  assert.equal(canConnect(base({ connection: "failed" }), false, true, "DE", null), true);
  const blockers = [
    ["pending", [base(), true, true, "", null]],
    ["no bridge", [base(), false, false, "", null]],
    ["settings unread", [base({ settingsReady: false }), false, true, "", null]],
    ["settings not exactly true", [base({ settingsReady: "yes" }), false, true, "", null]],
    ["busy", [base({ busy: true }), false, true, "", null]],
    ["connection busy", [base({ connectionBusy: true }), false, true, "", null]],
    ["cleanup failed", [base({ cleanupFailed: true }), false, true, "", null]],
    ["not confirmed", [base({ confirmed: false }), false, true, "", null]],
    ["recovery", [base({ recovery: true }), false, true, "", null]],
    ["signed out", [signedOutView(), false, true, "", null]],
    ["access pending", [base({ access: "pending" }), false, true, "", null]],
    ["device not registered", [base({ deviceRegistered: false }), false, true, "", null]],
    ["protected", [base({ connection: "protected" }), false, true, "", null]],
    ["connecting", [base({ connection: "connecting" }), false, true, "", null]],
    ["country not listed", [base(), false, true, "FR", null]],
    ["country not a code", [base({ countries: ["de"] }), false, true, "de", null]],
    ["catalog of another account", [base({ countryStatus: "loading" }), false, true, "DE", { ...catalog, accountID: "x" }]],
  ];
  for (const [name, args] of blockers) assert.equal(canConnect(...args), false, name);
  // Outside "ready" and "cached" the display catalog of the same account decides.
  assert.equal(canConnect(base({ countryStatus: "loading", countries: null }), false, true, "DE", catalog), true);
  assert.equal(canConnect(base({ countryStatus: "loading", accountID: "" }), false, true, "DE", { ...catalog, accountID: "" }), false);
});

test("canChooseCountry: a live tunnel may be replaced; an empty list offers nothing", () => {
  assert.equal(canChooseCountry(base({ connection: "protected" }), false, true, "DE", null), true);
  assert.equal(canChooseCountry(base({ connection: "protected", connectionBusy: true }), false, true, "DE", null), true);
  assert.equal(canChooseCountry(base({ connection: "idle", connectionBusy: true }), false, true, "DE", null), false);
  assert.equal(canChooseCountry(base({ connection: "connecting" }), false, true, "DE", null), false);
  assert.equal(canChooseCountry(base(), false, true, "", null), true);
  assert.equal(canChooseCountry(base({ countries: [] }), false, true, "", null), false);
  assert.equal(canChooseCountry(base({ countries: null, countryStatus: "cached" }), false, true, "", null), false);
  assert.equal(canChooseCountry(base({ countries: [], countryStatus: "missing" }), false, true, "", null), true);
  assert.equal(canChooseCountry(base({ connection: "protected", recovery: true }), false, true, "DE", null), false);
  assert.equal(canChooseCountry(base({ connection: "protected" }), true, true, "DE", null), false);
  assert.equal(canChooseCountry(base({ connection: "protected", access: "expired" }), false, true, "DE", null), false);
});

test("stopActionVisible: everything but idle and failed", () => {
  const shown = {
    idle: false, failed: false, preparing: true, connecting: true, protected: true,
    recovering: true, stopping: true,
  };
  for (const [connection, visible] of Object.entries(shown)) {
    assert.equal(stopActionVisible(base({ connection })), visible, connection);
  }
  assert.equal(stopActionVisible(base({ connection: "idle", confirmed: false })), true, "unknown");
  assert.equal(stopActionVisible(base({ connection: "idle", trafficBlocked: true })), true, "blocked");
  assert.equal(stopActionVisible(base({ connection: "idle", cleanupFailed: true })), true, "cleanup");
  assert.equal(stopActionVisible(base({ recovery: true })), true, "recovery");
  assert.equal(stopActionVisible({}), true, "an empty record");
});

test("accountTabAfterPoll: moves to the account once, when signed out or recovery starts", () => {
  const out = signedOutView();
  const stored = base();
  const expired = base({ access: "expired" });
  const cases = [
    [stored, out, "connect", "account"],
    [{ account: "unrestored" }, out, "settings", "account"],
    [out, out, "connect", "connect"],
    [stored, expired, "countries", "account"],
    [expired, expired, "connect", "connect"],
    [expired, base({ account: "request_failed", access: "rejected" }), "connect", "connect"],
    [stored, stored, "settings", "settings"],
    [null, out, "connect", "account"],
  ];
  for (const [previous, next, tab, want] of cases) {
    assert.equal(accountTabAfterPoll(previous, next, tab), want, `${previous?.account} -> ${next.account}`);
  }
});

test("homeConnectionLabel in both languages, an unknown phase reading as unknown", () => {
  assert.equal(homeConnectionLabel("blocked", "ru"), "Трафик заблокирован");
  assert.equal(homeConnectionLabel("protected", "ru"), "VPN подключен");
  assert.equal(homeConnectionLabel("protected", "en"), "VPN connected");
  assert.equal(homeConnectionLabel("failed", "en"), "VPN not connected");
  assert.equal(homeConnectionLabel("preparing", "ru"), homeConnectionLabel("connecting", "ru"));
  assert.equal(homeConnectionLabel("cleanup", "en"), "VPN disconnection incomplete");
  assert.equal(homeConnectionLabel("nonsense", "ru"), "Проверяем VPN…");
  assert.equal(homeConnectionLabel("toString", "en"), "Checking VPN…");
  for (const phase of VISIBLE_PHASES) {
    assert.notEqual(homeConnectionLabel(phase, "ru"), homeConnectionLabel(phase, "en"), phase);
  }
});

test("the progress step of each phase; the bar shows only while something moves", () => {
  const want = {
    preparing: [1, true], connecting: [2, true], recovering: [2, true], stopping: [0, true],
    protected: [3, false], idle: [null, false], failed: [null, false], unknown: [null, false],
    recovery: [null, false], cleanup: [null, false], blocked: [null, false],
  };
  for (const phase of VISIBLE_PHASES) {
    assert.deepEqual([progressStep(phase), progressVisible(phase)], want[phase], phase);
  }
  assert.equal(progressStep("constructor"), null);
});

test("countries: only two capital letters, the server's country only while protected", () => {
  for (const code of ["de", "DEU", "D", "", " DE", "1A", null, 7]) {
    assert.equal(countryOffered(base({ countries: [code] }), code, null), code === "", String(code));
  }
  assert.equal(connectedCountry(base({ connection: "protected", connectedCountry: "DE" })), "DE");
  assert.equal(connectedCountry(base({ connection: "protected", connectedCountry: "de" })), "");
  assert.equal(connectedCountry(base({ connection: "protected", confirmed: false, connectedCountry: "DE" })), "");
  assert.equal(connectedCountry(base({ connection: "connecting", connectedCountry: "DE" })), "");
  assert.equal(attemptCountry(base({ connection: "connecting", attemptCountry: "NL" })), "NL");
  assert.equal(attemptCountry(base({ connection: "protected", connectedCountry: "DE", attemptCountry: "NL" })), "");
  assert.equal(attemptCountry(base({ connection: "idle", attemptCountry: "NL" })), "");
});

test("the connect control: texts, which button shows, what pressing does", () => {
  const f = (o = {}) => ({ pending: false, bridge: true, connectWaiting: false, stopWaiting: false, country: "", catalog: null, pageBusy: false, ...o });
  const cases = [
    ["idle", base(), f(), { showConnect: true, connectKey: "connect", connectEnabled: true }, "Connect"],
    ["failed", base({ connection: "failed" }), f(), { connectKey: "retryConnection", connectEnabled: true }, "Connect"],
    ["signed out", signedOutView(), f(), { showConnect: true, connectKey: "signIn", connectEnabled: true }, "account"],
    ["signed out, no bridge", signedOutView(), f({ bridge: false }), { connectEnabled: false }, "account"],
    ["device setup failed", base({ account: "request_failed", error: "device_registration_failed", deviceRegistered: false }), f(),
      { connectKey: "retryConnection", connectEnabled: true }, "RefreshAccount"],
    ["access pending", base({ access: "pending" }), f(), { connectKey: "refresh", connectEnabled: true }, "accountScreen"],
    ["waiting connect", base(), f({ connectWaiting: true }), { phase: "preparing", showConnect: false, stopKey: "stopConnection", stopDisabled: false }, "Connect"],
    ["protected", base({ connection: "protected" }), f(), { showConnect: false, stopKey: "disconnect", stopDisabled: false }, ""],
    ["blocked", base({ trafficBlocked: true }), f(), { phase: "blocked", stopKey: "disconnect", stopDisabled: false }, "Connect"],
    ["stopping", base({ connection: "stopping" }), f(), { stopKey: "stopping", stopDisabled: true }, ""],
    ["stopping under a waiting connect", base({ connection: "stopping" }), f({ connectWaiting: true }), { stopDisabled: false }, ""],
    ["recovery", base({ recovery: true }), f(), { stopKey: "recovery", stopDisabled: true }, ""],
    ["cleanup", base({ cleanupFailed: true }), f(), { phase: "cleanup", showConnect: false, stopKey: "stopConnection", stopDisabled: false }, ""],
    ["unknown", base({ confirmed: false }), f(), { phase: "unknown", showConnect: false, stopDisabled: false }, ""],
    ["a stop waiting", base({ connection: "protected" }), f({ stopWaiting: true }), { stopDisabled: true }, ""],
    ["an empty record", {}, f(), { phase: "unknown", showConnect: false, connectKey: "connect" }, "accountScreen"],
  ];
  for (const [name, view, flags, want, press] of cases) {
    const got = connectControl(view, flags);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${name}: ${k}`);
    assert.equal(connectPressAction(view, flags), press, `${name}: press`);
  }
  assert.equal(displayedPhase(base({ connection: "failed" }), true), "preparing");
  assert.equal(displayedPhase(base({ connection: "protected" }), true), "protected");
});

test("the screen-reader detail line", () => {
  const cases = [
    [signedOutView(), "idle", "signInToConnect", false],
    [base({ account: "request_failed", error: "device_registration_failed", deviceRegistered: false, access: "available" }), "idle", "device_registration_failed", false],
    [base({ account: "registering", deviceRegistered: false, access: "available" }), "idle", "deviceSetupInProgress", false],
    [base({ connection: "failed" }), "failed", "failedDetail", false],
    [base(), "idle", "destination", true],
    [base({ connection: "protected" }), "protected", "destination", true],
    [base({ connection: "stopping" }), "stopping", "stoppingDetail", true],
    [base({ connection: "recovering" }), "recovering", "recoveringDetail", false],
    [base({ trafficBlocked: true }), "blocked", "blockedDetail", false],
    [base({ confirmed: false }), "unknown", "unknownDetail", false],
    [base({ access: "quota_limited" }), "idle", "quota_limitedDetail", false],
    [base({ access: "unchecked" }), "idle", "storedDetail", false],
    [base({ access: "pending", busy: true }), "idle", "destination", true],
  ];
  for (const [view, phase, key, hidden] of cases) {
    assert.deepEqual(detailLine(view, phase), { key, hidden }, `${view.account}/${view.access}/${phase}`);
  }
});
