// The home screen's traffic footnote and the country picker's rules, straight from the modules:
// byte formatting, the display catalog and its stored copy, the plural count, the notice and
// the search.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  DISPLAY_CATALOG_MAX_AGE_MS,
  DISPLAY_CATALOG_STORAGE_KEY,
  countriesCount,
  countryCountLabel,
  countryNotice,
  countryRows,
  decodeDisplayCatalog,
  displayCountryCatalog,
  encodeDisplayCatalog,
  keepStoredCatalog,
} from "../../../app/frontend/presentation.mjs";
import { formatTrafficBytes, presentHomeTraffic } from "../../../app/frontend/home-traffic.mjs";
import { readyView, signedOutView } from "../harness.mjs";

const NBSP = "\u00a0";

test("formatTrafficBytes: steps of 1024, one decimal, the language's mark and a no-break space", () => {
  const cases = [
    [1048525, "ru", "1,0 МБ"],
    [1048525, "en", "1.0 MB"],
    [1048524, "ru", "1023,9 КБ"],
    [1023, "ru", "1023 Б"],
    [1024, "en", "1.0 KB"],
    [0, "en", "0 B"],
    [-5, "ru", "0 Б"],
    [Number.NaN, "en", "0 B"],
    [1536 * 1024 ** 3, "en", "1.5 TB"],
    // Past the last unit the number grows instead.
    [2048 * 1024 ** 4, "ru", "2048,0 ТБ"],
  ];
  for (const [bytes, language, want] of cases) {
    assert.equal(formatTrafficBytes(bytes, language), want.replace(" ", NBSP), `${bytes} ${language}`);
  }
});

test("presentHomeTraffic: unlimited, limited, stale, and numbers it must not show", () => {
  const at = (traffic, overrides = {}) => presentHomeTraffic(readyView({ traffic, ...overrides }), "ru");
  assert.deepEqual(at({ kind: "unlimited", stale: false }), { first: "Безлимитный трафик", second: "", fraction: 1 });
  assert.deepEqual(at({ kind: "limited", limitBytes: 4096, remainingBytes: 1024, stale: true }), {
    first: `Осталось 1,0${NBSP}КБ из 4,0${NBSP}КБ`,
    second: "Данные не обновлены",
    fraction: 0.25,
  });
  const en = presentHomeTraffic(readyView({ traffic: { kind: "limited", limitBytes: 2048, remainingBytes: 0 } }), "en");
  assert.equal(en.first, `0${NBSP}B of 2.0${NBSP}KB left`);
  // A remainder larger than the limit shows the limit and a full ring.
  assert.equal(at({ kind: "limited", limitBytes: 1024, remainingBytes: 5000 }).fraction, 1);
  assert.equal(at({ kind: "limited", limitBytes: 1024, remainingBytes: 5000 }).first, `Осталось 1,0${NBSP}КБ из 1,0${NBSP}КБ`);
  const hidden = [
    [{ kind: "limited", limitBytes: 0, remainingBytes: 0 }],
    [{ kind: "limited", limitBytes: 1024, remainingBytes: -1 }],
    [{ kind: "limited", limitBytes: 2 ** 53, remainingBytes: 1 }],
    [{ kind: "limited", limitBytes: "1024", remainingBytes: 1 }],
    [{ kind: "limited", limitBytes: 1024.5, remainingBytes: 1 }],
    [{ kind: "metered" }],
    [null],
    [{ kind: "unlimited" }, { account: "validating" }],
    [{ kind: "unlimited" }, { accountID: "" }],
  ];
  for (const [traffic, overrides] of hidden) assert.equal(at(traffic, overrides), null, JSON.stringify([traffic, overrides]));
  assert.notEqual(at({ kind: "unlimited" }, { account: "request_failed" }), null);
});

test("countriesCount: the Russian plural forms and the English ones", () => {
  const cases = [
    [1, "1 страна", "1 country"],
    [21, "21 страна", "21 countries"],
    [11, "11 стран", "11 countries"],
    [12, "12 стран", "12 countries"],
    [22, "22 страны", "22 countries"],
    [4, "4 страны", "4 countries"],
    [14, "14 стран", "14 countries"],
    [111, "111 стран", "111 countries"],
    [112, "112 стран", "112 countries"],
    [101, "101 страна", "101 countries"],
    [5, "5 стран", "5 countries"],
  ];
  for (const [n, ru, en] of cases) {
    assert.equal(countriesCount(n, "ru"), ru);
    assert.equal(countriesCount(n, "en"), en);
  }
});

const NOW = Date.UTC(2026, 0, 5, 9);
const stored = (value) => JSON.stringify({ version: 1, accountID: "acct-1", countries: ["DE", "NL"], savedAt: NOW, ...value });

test("decodeDisplayCatalog: a stored catalog that breaks a rule is none", () => {
  assert.equal(DISPLAY_CATALOG_STORAGE_KEY, "quilo.display-countries.v1");
  const good = { accountID: "acct-1", countries: ["DE", "NL"], stale: true };
  assert.deepEqual(decodeDisplayCatalog(stored({}), NOW), good);
  assert.deepEqual(decodeDisplayCatalog(stored({ savedAt: NOW - DISPLAY_CATALOG_MAX_AGE_MS }), NOW), good);
  const codes = (n) => Array.from({ length: n }, (_, i) => String.fromCharCode(65 + Math.floor(i / 26), 65 + (i % 26)));
  assert.equal(decodeDisplayCatalog(stored({ countries: codes(250) }), NOW).countries.length, 250);
  const refused = [
    ["7 days and 1 ms old", stored({ savedAt: NOW - DISPLAY_CATALOG_MAX_AGE_MS - 1 })],
    ["saved in the future", stored({ savedAt: NOW + 1 })],
    ["251 codes", stored({ countries: codes(251) })],
    ["a lower-case code", stored({ countries: ["DE", "de"] })],
    ["a three-letter code", stored({ countries: ["DEU"] })],
    ["no codes", stored({ countries: [] })],
    ["an empty account id", stored({ accountID: "" })],
    ["an account id of 129 characters", stored({ accountID: "a".repeat(129) })],
    ["another version", stored({ version: 2 })],
    ["savedAt as text", stored({ savedAt: String(NOW) })],
    ["an unknown key", stored({ extra: 1 })],
    ["a missing key", JSON.stringify({ version: 1, accountID: "acct-1", countries: ["DE"] })],
    ["not JSON", "{version:1"],
    ["a list", "[]"],
    ["empty", ""],
  ];
  for (const [name, text] of refused) assert.equal(decodeDisplayCatalog(text, NOW), null, name);
  assert.equal(decodeDisplayCatalog(stored({ accountID: "a".repeat(128) }), NOW).accountID.length, 128);
});

test("encodeDisplayCatalog: only a fresh, valid catalog is stored, with the time of saving", () => {
  const catalog = { accountID: "acct-1", countries: ["DE"], stale: false };
  assert.deepEqual(JSON.parse(encodeDisplayCatalog(catalog, NOW)), {
    version: 1,
    accountID: "acct-1",
    countries: ["DE"],
    savedAt: NOW,
  });
  assert.equal(encodeDisplayCatalog({ ...catalog, stale: true }, NOW), null);
  assert.equal(encodeDisplayCatalog({ ...catalog, countries: [] }, NOW), null);
  assert.equal(encodeDisplayCatalog({ ...catalog, accountID: "" }, NOW), null);
  // What it writes, it reads back.
  assert.deepEqual(decodeDisplayCatalog(encodeDisplayCatalog(catalog, NOW), NOW), { ...catalog, stale: true });
});

test("displayCountryCatalog: the record's list, else the one last seen for the same account", () => {
  const previous = { accountID: "acct-1", countries: ["SE"], stale: false };
  const kept = { accountID: "acct-1", countries: ["FR"], stale: true };
  const other = { accountID: "acct-2", countries: ["JP"], stale: true };
  const loading = { countryStatus: "loading", countries: null };
  const cases = [
    [readyView(), null, null, ["DE", "NL", "SE"], false],
    [readyView({ countryStatus: "cached" }), null, null, ["DE", "NL", "SE"], true],
    [readyView({ countries: ["DE", "xx", "<b>"] }), null, null, ["DE"], false],
    [readyView(loading), previous, kept, ["SE"], true],
    [readyView(loading), null, kept, ["FR"], true],
    [readyView(loading), { ...previous, countries: [] }, kept, ["FR"], true],
    [readyView(loading), other, other, [], false],
    [readyView({ ...loading, accountID: "" }), previous, kept, [], false],
    [signedOutView(), previous, kept, [], false],
    [readyView({ account: "signing_out" }), previous, kept, [], false],
    [readyView({ account: "logout_failed" }), previous, kept, [], false],
  ];
  for (const [view, prev, store, countries, stale] of cases) {
    const got = displayCountryCatalog(view, prev, store);
    assert.deepEqual([got.countries, got.stale], [countries, stale], JSON.stringify([view.account, view.countryStatus, prev, store]));
  }
});

test("keepStoredCatalog: written once per new list, removed on sign-out or another account", () => {
  const view = readyView();
  const display = displayCountryCatalog(view, null, null);
  let step = keepStoredCatalog(view, display, { stored: null, lastSaved: "" }, NOW);
  assert.equal(step.action, "write");
  assert.deepEqual(decodeDisplayCatalog(step.text, NOW).countries, ["DE", "NL", "SE"]);
  // The same pair again: nothing to write.
  step = keepStoredCatalog(view, display, step.keep, NOW + 700);
  assert.equal(step.action, "none");
  // Signing out forgets it, and a sign-in to the same account with the same list saves afresh.
  step = keepStoredCatalog(signedOutView(), displayCountryCatalog(signedOutView(), null, null), step.keep, NOW);
  assert.deepEqual([step.action, step.keep.stored], ["remove", null]);
  step = keepStoredCatalog(view, display, step.keep, NOW);
  assert.equal(step.action, "write");
  // A stored catalog of another account goes while the record's list is still loading.
  const theirs = { accountID: "acct-2", countries: ["JP"], stale: true };
  const loading = readyView({ countryStatus: "loading", countries: null });
  step = keepStoredCatalog(loading, displayCountryCatalog(loading, null, theirs), { stored: theirs, lastSaved: "" }, NOW);
  assert.deepEqual([step.action, step.keep.stored], ["remove", null]);
  // A ready but empty list cannot be stored: the key goes.
  const empty = readyView({ countries: [] });
  step = keepStoredCatalog(empty, displayCountryCatalog(empty, null, null), { stored: null, lastSaved: "" }, NOW);
  assert.equal(step.action, "remove");
  // A stale ("cached") list is never written.
  const cached = readyView({ countryStatus: "cached" });
  assert.equal(keepStoredCatalog(cached, displayCountryCatalog(cached, null, null), { stored: null, lastSaved: "" }, NOW).action, "none");
});

test("the country count and notice, by the first rule that applies", () => {
  const fresh = (view) => displayCountryCatalog(view, null, null);
  const stale = { accountID: "acct-1", countries: ["DE"], stale: true };
  assert.deepEqual(countryCountLabel(readyView(), fresh(readyView())), { count: 3 });
  assert.deepEqual(countryCountLabel(readyView({ countryStatus: "loading" }), stale), { key: "countryLoading" });
  assert.deepEqual(countryCountLabel(readyView({ countryStatus: "missing" }), stale), { key: "countriesCached" });
  assert.deepEqual(countryCountLabel(readyView({ countries: [] }), fresh(readyView({ countries: [] }))), {});

  const notice = (view, catalog, flags = {}) => countryNotice(view, catalog ?? fresh(view), { phase: "idle", ...flags });
  const cases = [
    [notice(readyView(), null, { notice: "rate_limited", noticeHasText: true }), "rate_limited"],
    // A code without a text falls through to the next rule.
    [notice(readyView(), null, { notice: "choose_exit", noticeHasText: false }), ""],
    [notice(readyView({ connection: "connecting" }), null, { phase: "connecting" }), "countryBusy"],
    [notice(readyView(), stale, { phase: "stopping" }), "countryBusy"],
    [notice(readyView({ countryStatus: "loading" }), stale), "countryLoading"],
    [notice(readyView({ countryStatus: "missing" }), stale), "countryCached"],
    [
      notice(readyView({ account: "request_failed", error: "device_registration_failed", deviceRegistered: false })),
      "device_registration_failed",
    ],
    [notice(readyView({ account: "registering", deviceRegistered: false })), "deviceSetupInProgress"],
    [notice(readyView({ access: "pending" })), "countryAccount"],
    [notice(readyView(), null, { selected: "FR" }), "countryUnavailable"],
    [notice(readyView({ countryStatus: "loading", countries: null }), { accountID: "", countries: [], stale: false }), "countryLoading"],
    [notice(readyView({ countryStatus: "failed", countries: null })), "countryFailed"],
    [notice(readyView({ countries: [] })), "countryEmpty"],
    [notice(readyView()), ""],
    [notice(readyView({ countryStatus: "missing", countries: null })), "countryMissing"],
  ];
  cases.forEach(([got, want], i) => assert.equal(got, want, `case ${i}`));
});

test("countryRows: the automatic row first, then search by name or by code", () => {
  const names = { "": "Автоматически", DE: "Германия", NL: "Нидерланды", SE: "Швеция", IT: "Италия" };
  const nameOf = (code) => names[code];
  const list = ["DE", "NL", "SE", "IT"];
  assert.deepEqual(countryRows(list, "", nameOf, "ru"), ["", "DE", "NL", "SE", "IT"]);
  assert.deepEqual(countryRows(list, "  ГЕРМ ", nameOf, "ru"), ["DE"]);
  // "de" is in no name here, but it is the code of Germany.
  assert.deepEqual(countryRows(list, "de", nameOf, "ru"), ["DE"]);
  assert.deepEqual(countryRows(list, "ия", nameOf, "ru"), ["DE", "SE", "IT"]);
  assert.deepEqual(countryRows(list, "авто", nameOf, "ru"), [""]);
  assert.deepEqual(countryRows(list, "xyz", nameOf, "ru"), []);
});
