// The page's state rules: pure functions of the last View record (and of the few page flags
// passed in), so that they can be tested without a page. None of them reads the document, the
// bridge or the clock. A record with missing or mistyped keys is read as "not known": it never
// throws, and it never claims a state it does not say plainly.

// The seven phases the service reports.
export const SERVICE_PHASES = Object.freeze([
  "idle",
  "preparing",
  "connecting",
  "protected",
  "recovering",
  "stopping",
  "failed",
]);

// Every visible phase: the service's seven and the page's own four.
export const VISIBLE_PHASES = Object.freeze([...SERVICE_PHASES, "recovery", "cleanup", "blocked", "unknown"]);

const record = (view) => (view !== null && typeof view === "object" ? view : {});
const text = (value) => (typeof value === "string" ? value : "");

// A country code is exactly two capital Latin letters.
export function isCountryCode(code) {
  return typeof code === "string" && /^[A-Z]{2}$/.test(code);
}

// The phase the record shows, by the first rule that holds.
export function visibleConnection(view) {
  const v = record(view);
  if (v.recovery === true) return "recovery";
  if (v.confirmed !== true) return "unknown";
  if (v.cleanupFailed === true) return "cleanup";
  if (v.trafficBlocked === true && (v.connection === "idle" || v.connection === "failed")) return "blocked";
  if (SERVICE_PHASES.includes(v.connection)) return v.connection;
  return "unknown";
}

export function signInReadyForConnection(view) {
  const v = record(view);
  return v.account === "session_stored" && v.access === "available" && v.deviceRegistered === true;
}

export function needsAccountRecovery(view) {
  const v = record(view);
  return (
    (v.account === "session_stored" || v.account === "request_failed") &&
    (v.access === "rejected" || v.access === "expired")
  );
}

// Whether country (empty for the automatic choice) may be offered. catalog is the display
// catalog: {accountID, countries}.
export function countryOffered(view, country, catalog) {
  if (country === "") return true;
  if (!isCountryCode(country)) return false;
  const v = record(view);
  if (v.countryStatus === "ready" || v.countryStatus === "cached") {
    return Array.isArray(v.countries) && v.countries.includes(country);
  }
  const account = text(v.accountID);
  return (
    account !== "" &&
    catalog !== null &&
    typeof catalog === "object" &&
    catalog.accountID === account &&
    Array.isArray(catalog.countries) &&
    catalog.countries.includes(country)
  );
}

// Everything a connection needs but the country: settings read, nothing running, a confirmed
// record without cleanup or recovery trouble.
function settledForCommand(v, pending, bridge) {
  return (
    bridge === true &&
    v.settingsReady === true &&
    pending !== true &&
    v.busy !== true &&
    v.cleanupFailed !== true &&
    v.confirmed === true &&
    v.recovery !== true
  );
}

export function canConnect(view, pending, bridge, country, catalog) {
  const v = record(view);
  return (
    countryOffered(v, country, catalog) &&
    settledForCommand(v, pending, bridge) &&
    v.connectionBusy !== true &&
    signInReadyForConnection(v) &&
    (v.connection === "idle" || v.connection === "failed")
  );
}

export function canChooseCountry(view, pending, bridge, country, catalog) {
  const v = record(view);
  const listed = v.countryStatus === "ready" || v.countryStatus === "cached";
  if (country === "" && listed && !(Array.isArray(v.countries) && v.countries.length > 0)) return false;
  if (!countryOffered(v, country, catalog) || !settledForCommand(v, pending, bridge)) return false;
  if (!signInReadyForConnection(v)) return false;
  if (v.connection === "protected") return true;
  return v.connectionBusy !== true && (v.connection === "idle" || v.connection === "failed");
}

// The server's country while protected; never the saved choice.
export function connectedCountry(view) {
  const v = record(view);
  if (visibleConnection(v) !== "protected" || v.cleanupFailed === true) return "";
  return isCountryCode(v.connectedCountry) ? v.connectedCountry : "";
}

export function attemptCountry(view) {
  const v = record(view);
  if (connectedCountry(v) !== "") return "";
  if (!["preparing", "connecting", "recovering"].includes(visibleConnection(v))) return "";
  return isCountryCode(v.attemptCountry) ? v.attemptCountry : "";
}

// Stop is offered in every phase but "idle" and "failed": an unconfirmed record loses its
// protected look but keeps its way out.
export function stopActionVisible(view) {
  const phase = visibleConnection(view);
  return phase !== "idle" && phase !== "failed";
}

export function accountTabAfterPoll(previous, next, tab) {
  const p = record(previous);
  const n = record(next);
  if (n.account === "signed_out" && p.account !== "signed_out") return "account";
  if (needsAccountRecovery(n) && !needsAccountRecovery(p)) return "account";
  return tab;
}

export function authenticationCommand(view, authMode) {
  const v = record(view);
  if (needsAccountRecovery(v)) return "Reauthenticate";
  if (v.account === "signed_out" && authMode === "create") return "CreateAccount";
  return "SignIn";
}

export function revokeOutcome(result) {
  return typeof result === "string" && result !== "" ? "deviceRevokeFailed" : undefined;
}

export function accountLabel(view, fallback) {
  const email = record(view).email;
  return typeof email === "string" && email.trim() !== "" ? email : fallback;
}

// The phase the page shows: "preparing" while a connect or switch it started waits for its
// answer over an "idle" or "failed" record, so the control reacts at once.
export function displayedPhase(view, connectWaiting) {
  const phase = visibleConnection(view);
  if (connectWaiting === true && (phase === "idle" || phase === "failed")) return "preparing";
  return phase;
}

// The home screen's connect progress: the step of three a phase stands at (stopping empties the
// bar), and whether the bar shows.
const PROGRESS_STEPS = Object.freeze({ preparing: 1, connecting: 2, recovering: 2, protected: 3, stopping: 0 });
export function progressStep(phase) {
  return Object.hasOwn(PROGRESS_STEPS, phase) ? PROGRESS_STEPS[phase] : null;
}
export function progressVisible(phase) {
  return ["preparing", "connecting", "recovering", "stopping"].includes(phase);
}

// The account flags the connect control reads.
export function deviceSetupFailed(view) {
  const v = record(view);
  return v.account === "request_failed" && v.error === "device_registration_failed" && v.deviceRegistered !== true;
}
export function accountAttention(view) {
  const v = record(view);
  return (
    typeof v.account === "string" &&
    v.account !== "signed_out" &&
    !signInReadyForConnection(v) &&
    v.busy !== true &&
    !["unrestored", "restoring", "signing_out"].includes(v.account)
  );
}

// The connect control from the record and the page's flags: {pending, bridge, connectWaiting,
// stopWaiting, country, catalog, pageBusy}. Exactly one of the two buttons shows.
export function connectControl(view, flags) {
  const v = record(view);
  const f = flags ?? {};
  const phase = displayedPhase(v, f.connectWaiting);
  const signedOut = v.account === "signed_out";
  const setupFailed = deviceSetupFailed(v);
  const attention = accountAttention(v);
  const showConnect = f.connectWaiting !== true && !stopActionVisible(v);
  let connectKey = "connect";
  if (signedOut) connectKey = "signIn";
  else if (setupFailed) connectKey = "retryConnection";
  else if (attention) connectKey = "refresh";
  else if (phase === "failed") connectKey = "retryConnection";
  let connectEnabled;
  if (signedOut) connectEnabled = f.pending !== true && v.busy !== true && f.bridge === true;
  else if (setupFailed || attention) connectEnabled = f.pageBusy !== true && f.bridge === true;
  else connectEnabled = canConnect(v, f.pending, f.bridge, f.country ?? "", f.catalog);
  let stopKey = "stopConnection";
  if (phase === "recovery") stopKey = "recovery";
  else if (phase === "protected" || phase === "blocked") stopKey = "disconnect";
  else if (phase === "stopping") stopKey = "stopping";
  const stopDisabled =
    f.stopWaiting === true ||
    f.bridge !== true ||
    v.recovery === true ||
    (phase === "stopping" && f.connectWaiting !== true);
  return { phase, showConnect, connectKey, connectEnabled, stopKey, stopDisabled };
}

// What pressing the connect button does: "account" (open the account screen with focus),
// "RefreshAccount", "accountScreen" (open it without), "Connect", or "" (nothing).
export function connectPressAction(view, flags) {
  const v = record(view);
  const f = flags ?? {};
  if (v.account === "signed_out") return "account";
  if (deviceSetupFailed(v)) return "RefreshAccount";
  if (!signInReadyForConnection(v)) return "accountScreen";
  return canConnect(v, f.pending, f.bridge, f.country ?? "", f.catalog) ? "Connect" : "";
}

const PHASE_DETAIL = Object.freeze({
  recovering: "recoveringDetail",
  stopping: "stoppingDetail",
  unknown: "unknownDetail",
  recovery: "recoveryDetail",
  cleanup: "cleanupDetail",
  blocked: "blockedDetail",
});
const ACCESS_DETAIL = Object.freeze([
  "pending",
  "provisioning",
  "restricted",
  "quota_limited",
  "expired",
  "unavailable",
  "rejected",
]);

// The home screen's screen-reader detail line: {key, hidden}.
export function detailLine(view, phase) {
  const v = record(view);
  let key;
  let early = true;
  if (v.account === "signed_out") key = "signInToConnect";
  else if (deviceSetupFailed(v)) key = "device_registration_failed";
  else if (v.account === "registering") key = "deviceSetupInProgress";
  else {
    early = false;
    if (phase === "failed") key = "failedDetail";
    else if (["idle", "preparing", "connecting", "protected"].includes(phase)) key = "destination";
    else key = PHASE_DETAIL[phase] ?? "unknownDetail";
  }
  let hidden = !early && ["idle", "protected", "preparing", "connecting", "stopping"].includes(phase);
  const access = text(v.access);
  if (v.account !== "signed_out" && !signInReadyForConnection(v) && v.busy !== true && access !== "" && access !== "available") {
    key = ACCESS_DETAIL.includes(access) ? `${access}Detail` : "storedDetail";
    hidden = false;
  }
  return { key, hidden };
}

// The home screen's screen-reader location line: {key, country} or null when hidden.
export function locationLine(view) {
  const connected = connectedCountry(view);
  if (connected !== "") return { key: "serverCountry", country: connected };
  const attempt = attemptCountry(view);
  if (attempt !== "") return { key: "checkingLabel", country: attempt };
  return null;
}

// The UI codes that carry no text of their own: they act instead.
export const SILENT_CODES = Object.freeze(["open_settings", "choose_exit", "choose_exit_explain"]);
