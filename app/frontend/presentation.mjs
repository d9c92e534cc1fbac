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

// ---- Display country catalog ---------------------------------------------------------------
// The list of countries the page shows: the fresh one from the record, else the one it last saw
// for the same account (kept in this page's memory, or in local storage for up to seven days).
// A catalog is {accountID, countries, stale}.

export const DISPLAY_CATALOG_STORAGE_KEY = "quilo.display-countries.v1";
export const DISPLAY_CATALOG_MAX_AGE_MS = 604800000;
const CATALOG_MAX_COUNTRIES = 250;
const CATALOG_MAX_ACCOUNT = 128;

const EMPTY_CATALOG = Object.freeze({ accountID: "", countries: Object.freeze([]), stale: false });

const validAccountID = (id) => typeof id === "string" && id.length >= 1 && id.length <= CATALOG_MAX_ACCOUNT;
const validCountryList = (list) =>
  Array.isArray(list) && list.length >= 1 && list.length <= CATALOG_MAX_COUNTRIES && list.every(isCountryCode);
const catalogOf = (accountID, countries, stale) => ({ accountID, countries: [...countries], stale });

// The catalog to show after a poll. previous is the catalog shown before, stored the one read
// from local storage (or null).
export function displayCountryCatalog(view, previous, stored) {
  const v = record(view);
  const account = text(v.accountID);
  if (account === "" || ["signed_out", "signing_out", "logout_failed"].includes(v.account)) return EMPTY_CATALOG;
  if (v.countryStatus === "ready" || v.countryStatus === "cached") {
    // Codes that are not two capital letters are never drawn.
    const list = Array.isArray(v.countries) ? v.countries.filter(isCountryCode) : [];
    return catalogOf(account, list, v.countryStatus !== "ready");
  }
  for (const kept of [previous, stored]) {
    const c = record(kept);
    if (c.accountID === account && Array.isArray(c.countries) && c.countries.length > 0) {
      return catalogOf(account, c.countries, true);
    }
  }
  return EMPTY_CATALOG;
}

// The stored form of a fresh, valid catalog saved at now (ms since 1970), or null when the
// catalog may not be stored (stale, empty, too long, a bad code or account id).
export function encodeDisplayCatalog(catalog, now) {
  const c = record(catalog);
  if (c.stale !== false || !validAccountID(c.accountID) || !validCountryList(c.countries)) return null;
  if (!Number.isSafeInteger(now) || now < 0) return null;
  return JSON.stringify({ version: 1, accountID: c.accountID, countries: [...c.countries], savedAt: now });
}

const STORED_KEYS = ["accountID", "countries", "savedAt", "version"];

// The catalog held in a stored text, or null when it breaks a rule: not exactly the four keys,
// another version, a bad account id or list, saved in the future or more than seven days
// before now.
export function decodeDisplayCatalog(stored, now) {
  if (typeof stored !== "string" || stored === "") return null;
  let value;
  try {
    value = JSON.parse(stored);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  if (JSON.stringify(Object.keys(value).sort()) !== JSON.stringify(STORED_KEYS)) return null;
  if (value.version !== 1 || !validAccountID(value.accountID) || !validCountryList(value.countries)) return null;
  const { savedAt } = value;
  if (!Number.isSafeInteger(savedAt) || savedAt < 0 || !Number.isFinite(now)) return null;
  if (savedAt > now || now - savedAt > DISPLAY_CATALOG_MAX_AGE_MS) return null;
  return catalogOf(value.accountID, value.countries, true);
}

// What to do with the stored copy after a poll. keep: {stored, lastSaved} (lastSaved: the
// account id and list last written in this page's life, as text, or ""). Answers the new keep
// and the storage action: "none", "remove", or "write" with its text.
export function keepStoredCatalog(view, display, keep, now) {
  const v = record(view);
  const account = text(v.accountID);
  let stored = keep?.stored ?? null;
  let lastSaved = keep?.lastSaved ?? "";
  let action = "none";
  let written = "";
  const storedAccount = text(stored?.accountID);
  if (
    v.account === "signed_out" ||
    v.account === "signing_out" ||
    (account !== "" && storedAccount !== "" && storedAccount !== account)
  ) {
    // Whatever was saved belongs to nobody now; a later sign-in saves afresh.
    stored = null;
    lastSaved = "";
    action = "remove";
  }
  if (v.countryStatus === "ready" && account !== "") {
    const pair = JSON.stringify([account, record(display).countries ?? []]);
    if (pair !== lastSaved) {
      lastSaved = pair;
      const encoded = encodeDisplayCatalog({ ...record(display), accountID: account, stale: false }, now);
      if (encoded === null) {
        stored = null;
        action = "remove";
      } else {
        stored = decodeDisplayCatalog(encoded, now);
        action = "write";
        written = encoded;
      }
    }
  }
  return { keep: { stored, lastSaved }, action, text: written };
}

// ---- Country sheet -------------------------------------------------------------------------

// The plural count of countries: "21 страна", "22 страны", "12 стран"; "1 country", "2 countries".
export function countriesCount(count, language) {
  if (language === "en") return count === 1 ? "1 country" : `${count} countries`;
  const ten = count % 10;
  const hundred = count % 100;
  if (ten === 1 && hundred !== 11) return `${count} страна`;
  if (ten >= 2 && ten <= 4 && (hundred < 12 || hundred > 14)) return `${count} страны`;
  return `${count} стран`;
}

// Whether a refresh of the country list runs now.
export function countryRefreshRunning(view) {
  const v = record(view);
  return ["validating", "refreshing", "loading_countries"].includes(v.account) || v.countryStatus === "loading";
}

// The count beside the section label: {key} for a text of the table, {count} for the plural
// count, or {} for nothing.
export function countryCountLabel(view, catalog) {
  const c = record(catalog);
  const list = Array.isArray(c.countries) ? c.countries : [];
  if (c.stale === true) return { key: countryRefreshRunning(view) ? "countryLoading" : "countriesCached" };
  return list.length === 0 ? {} : { count: list.length };
}

// The key of the country sheet's notice, by the first rule that applies, or "" for none. flags:
// {notice (the last command's code), noticeHasText, phase (displayed), selected}.
export function countryNotice(view, catalog, flags) {
  const v = record(view);
  const f = flags ?? {};
  const c = record(catalog);
  const list = Array.isArray(c.countries) ? c.countries : [];
  if (typeof f.notice === "string" && f.notice !== "" && f.noticeHasText === true) return f.notice;
  if (["preparing", "connecting", "recovering", "stopping"].includes(f.phase)) return "countryBusy";
  if (c.stale === true) return countryRefreshRunning(v) ? "countryLoading" : "countryCached";
  if (deviceSetupFailed(v)) return "device_registration_failed";
  if (v.account === "registering") return "deviceSetupInProgress";
  if (v.deviceRegistered !== true || v.access !== "available") return "countryAccount";
  if (isCountryCode(f.selected) && !list.includes(f.selected)) return "countryUnavailable";
  if (v.countryStatus === "loading") return "countryLoading";
  if (v.countryStatus === "failed") return "countryFailed";
  if (v.countryStatus === "ready") return list.length === 0 ? "countryEmpty" : "";
  return "countryMissing";
}

// The rows that match a search: the automatic row (empty code) first, then the catalog's codes
// in order. nameOf(code) gives a row's name in the language.
export function countryRows(countries, search, nameOf, language) {
  const rows = ["", ...(Array.isArray(countries) ? countries : [])];
  const needle = String(search ?? "").trim().toLocaleLowerCase(language);
  if (needle === "") return rows;
  return rows.filter(
    (code) => nameOf(code).toLocaleLowerCase(language).includes(needle) || code.toLowerCase().includes(needle),
  );
}

// Whether the country refresh button works now.
export function countryRefreshEnabled(view, pageBusy, bridge) {
  const v = record(view);
  return pageBusy !== true && bridge === true && v.deviceRegistered === true && v.access === "available";
}

// ---- Account pane --------------------------------------------------------------------------

const LOADING_ACCOUNTS = Object.freeze([
  "unrestored",
  "restoring",
  "signing_in",
  "refreshing",
  "registering",
  "validating",
  "loading_countries",
  "signing_out",
]);
const ACCESS_CASES = Object.freeze([
  "available",
  "pending",
  "provisioning",
  "restricted",
  "quota_limited",
  "expired",
  "unavailable",
  "rejected",
]);
const storedAccount = (v) => v.account === "session_stored" || v.account === "request_failed";

// While the account is settling the pane shows only the brand mark and "Loading…".
export function accountLoading(view, bridge) {
  return bridge === true && LOADING_ACCOUNTS.includes(record(view).account);
}

// The case whose "Title" and "Detail" texts head the pane.
export function accountCase(view, bridge, authMode) {
  const v = record(view);
  if (bridge !== true) return "browser";
  if (storedAccount(v)) return ACCESS_CASES.includes(v.access) ? v.access : "stored";
  if (v.account === "storage_failed" || v.account === "restore_failed") return "storage";
  if (v.account === "signed_out") return authMode === "create" || authMode === "reset" ? authMode : "login";
  if (v.account === "logout_failed") return "logoutFailed";
  return "working";
}

// The account block: {identity, accessKey, summary: {planKey, deviceKey} | null}, or null when
// hidden.
export function accountBlock(view) {
  const v = record(view);
  if (v.account === "signed_out" || text(v.accountID) === "" || needsAccountRecovery(v)) return null;
  let accessKey = "accountOtherStatus";
  if (deviceSetupFailed(v)) accessKey = "deviceSetupFailedValue";
  else if (v.account === "registering") accessKey = "deviceSetupInProgress";
  else if (v.access === "available" && v.deviceRegistered === true) accessKey = "accountReadyStatus";
  else if (v.access === "pending") accessKey = "accountPendingStatus";
  let summary = null;
  if (storedAccount(v)) {
    let deviceKey = "deviceWillPrepare";
    if (v.deviceRegistered === true) deviceKey = "deviceReady";
    else if (deviceSetupFailed(v)) deviceKey = "deviceSetupFailedValue";
    else if (v.account === "registering") deviceKey = "deviceSetupInProgress";
    summary = { planKey: v.plan === "premium" || v.plan === "free" ? v.plan : "", deviceKey };
  }
  return { identity: accountLabel(v, ""), accessKey, summary };
}

// Which session actions show and which work: each {shown, enabled}.
export function sessionActions(view, bridge, pageBusy) {
  const v = record(view);
  const hidden = v.account === "signed_out" || v.account === "unrestored";
  const stored = storedAccount(v) && !needsAccountRecovery(v);
  const calm = pageBusy !== true && bridge === true;
  const action = (shown, enabled = calm) => ({ shown: !hidden && shown, enabled });
  return {
    refresh: action(stored),
    resendVerification: action(stored && v.access === "pending"),
    retryStorage: action(v.account === "storage_failed" || v.account === "restore_failed"),
    manageDevices: action(stored),
    logout: action(
      !["unrestored", "signed_out", "restoring", "restore_failed"].includes(v.account),
      bridge === true && v.account !== "signing_out",
    ),
  };
}

// Whether the password form belongs on the pane (before the chooser has its say).
export function passwordFormWanted(view, authMode) {
  const v = record(view);
  return needsAccountRecovery(v) || (v.account === "signed_out" && authMode !== "reset");
}

// An e-mail address as the sign-in forms take it: no blanks, one at sign, a point after it,
// at most max characters.
export function validEmailAddress(email, max = 254) {
  return typeof email === "string" && email.length <= max && /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email);
}

export const CREATE_PASSWORD_MIN = 12;
export const CREATE_PASSWORD_MAX = 256;

// The first reason a password form may not be sent, as {key, field}, or null when it may.
// email is already trimmed and lower-cased; create asks for the account's length and terms.
export function passwordRejection(email, password, create, terms) {
  if (!validEmailAddress(email)) return { key: "invalidEmail", field: "email" };
  const length = typeof password === "string" ? password.length : 0;
  if (length === 0) return { key: "passwordRequired", field: "password" };
  if (create && (length < CREATE_PASSWORD_MIN || length > CREATE_PASSWORD_MAX)) {
    return { key: "passwordTooShort", field: "password" };
  }
  if (create && terms !== true) return { key: "termsRequired", field: "terms" };
  return null;
}

export const COOLDOWN_MS = 60000;

// The whole seconds left of a 60 s cooldown that began at since (0: none), rounded up.
export function cooldownLeft(since, now) {
  if (!Number.isFinite(since) || since <= 0) return 0;
  const left = since + COOLDOWN_MS - now;
  return left > 0 ? Math.ceil(left / 1000) : 0;
}
