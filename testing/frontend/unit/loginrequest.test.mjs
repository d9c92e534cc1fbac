// The browser sign-in's rules, straight from the modules: which verification addresses may be
// shown and drawn, which websites and provider options are offered, when the request's details
// show, the state line's order, the picker's placement and type-ahead, and the QR drawing.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  admittedOrigin,
  admittedOrigins,
  admittedProviderOptions,
  providerOption,
  requestPresentation,
  stateLine,
  validPublicLoginUri,
  validUserCode,
} from "../../../app/frontend/login-request.mjs";
import { placeSiteList, typeAheadMatch } from "../../../app/frontend/site-select.mjs";
import { renderLoginQr } from "../../../app/frontend/vendor/qr-encoder.mjs";

const ORIGIN = "https://account.quilo-test.net";
const CODE = "ABCD-EFGH";
const URI = `${ORIGIN}/app/auth/device?code=${CODE}`;

test("validPublicLoginUri admits the request's own device page with its code and nothing else", () => {
  const cases = [
    [URI, ORIGIN, CODE, true],
    [`https://mirror.quilo-test.net:8443/app/auth/device?code=${CODE}`, "https://mirror.quilo-test.net:8443", CODE, true],
    [`${URI}&next=1`, ORIGIN, CODE, false], // a second parameter
    [`${URI}&code=${CODE}`, ORIGIN, CODE, false], // the code twice
    [`${URI}#top`, ORIGIN, CODE, false], // a fragment
    [`${URI}#`, ORIGIN, CODE, false], // an empty fragment
    [`https://evil.test/app/auth/device?code=${CODE}`, ORIGIN, CODE, false], // a foreign host
    [`https://account.quilo-test.net.evil.test/app/auth/device?code=${CODE}`, ORIGIN, CODE, false],
    [`https://evil.test@account.quilo-test.net/app/auth/device?code=${CODE}`, ORIGIN, CODE, false], // an at sign
    [`${ORIGIN}/app/auth/device/?code=${CODE}`, ORIGIN, CODE, false], // a trailing "/"
    [`${ORIGIN}/app/auth/Device?code=${CODE}`, ORIGIN, CODE, false],
    [`${ORIGIN}/app/auth/../auth/device?code=${CODE}`, ORIGIN, CODE, false],
    [`${ORIGIN}/app/auth/device?code=WXYZ-2345`, ORIGIN, CODE, false], // another code
    [`${ORIGIN}/app/auth/device?code=abcd-efgh`, ORIGIN, CODE, false],
    [`${ORIGIN}/app/auth/device?user_code=${CODE}`, ORIGIN, CODE, false],
    [`${ORIGIN}/app/auth/device`, ORIGIN, CODE, false], // no query
    [`http://account.quilo-test.net/app/auth/device?code=${CODE}`, "http://account.quilo-test.net", CODE, false],
    [` ${URI}`, ORIGIN, CODE, false], // blanks around it
    [`${URI}\n`, ORIGIN, CODE, false],
    [`https://account.quilo-test.net\\app/auth/device?code=${CODE}`, ORIGIN, CODE, false], // a backslash
    [`${ORIGIN}/app/auth/device?code=ABC1-EFGH`, ORIGIN, "ABC1-EFGH", false], // a "1" in the code
    [`${ORIGIN}/app/auth/device?code=ABCO-EFGH`, ORIGIN, "ABCO-EFGH", false], // an "O"
    [`${ORIGIN}/app/auth/device?code=ABCDEFGH`, ORIGIN, "ABCDEFGH", false], // no hyphen
    [URI, `${ORIGIN}/`, CODE, false], // an origin with a trailing "/" is no origin
    [null, ORIGIN, CODE, false],
    [URI, undefined, CODE, false],
  ];
  for (const [uri, origin, code, want] of cases) {
    assert.equal(validPublicLoginUri(uri, origin, code), want, `${JSON.stringify(uri)} at ${origin} with ${code}`);
  }
  for (const [code, want] of [["ABCD-EFGH", true], ["2345-6789", true], ["ABCD-EFG1", false], ["ABCD-EFGI", false], ["ABCD-EFGHJ", false], ["abcd-efgh", false], ["", false], [42, false]]) {
    assert.equal(validUserCode(code), want, String(code));
  }
});

test("the websites and provider options offered: https and a host with an optional port, nothing else", () => {
  const origins = [
    ["https://account.quilo-test.net", true],
    ["https://account.quilo-test.net:8443", true],
    ["https://198.18.0.10", true],
    ["https://account.quilo-test.net/", false],
    ["https://account.quilo-test.net/login", false],
    ["https://user@account.quilo-test.net", false],
    ["https://account.quilo-test.net?x", false],
    ["https://account.quilo-test.net#x", false],
    ["https://account .quilo-test.net", false],
    ["https://account.quilo-test.net\\x", false],
    ["http://account.quilo-test.net", false],
    ["https://", false],
    ["https://:443", false],
    ["account.quilo-test.net", false],
    ["", false],
    [null, false],
    [["https://account.quilo-test.net"], false],
  ];
  for (const [origin, want] of origins) assert.equal(admittedOrigin(origin), want, JSON.stringify(origin));
  assert.deepEqual(admittedOrigins(["https://b.test/x", "https://b.test", "https://a.test", 7]), ["https://b.test", "https://a.test"]);
  assert.deepEqual(admittedOrigins(null), []);

  const options = admittedProviderOptions([
    { origin: "https://a.test/path", providers: ["google"] },
    { origin: "https://b.test", providers: "google" },
    { origin: "https://c.test", providers: ["apple", "google", "Google", "telegram"] },
    { origin: "https://d.test", providers: ["google"] },
    null,
  ]);
  assert.deepEqual(options, [
    { origin: "https://c.test", providers: ["google", "telegram"] },
    { origin: "https://d.test", providers: ["google"] },
  ]);
  // The first option that lists a provider is the one used.
  assert.equal(providerOption(options, "google").origin, "https://c.test");
  assert.equal(providerOption(options, "telegram").origin, "https://c.test");
  assert.equal(providerOption(options, "apple"), null);
  assert.deepEqual(admittedProviderOptions({ origin: "https://c.test", providers: ["google"] }), []);
});

test("the request's details show only while it can be approved at a valid address", () => {
  const now = Date.parse("2026-01-05T09:00:00Z");
  const live = { stage: "pending", origin: ORIGIN, verificationUri: URI, userCode: CODE, expiresAt: "2026-01-05T09:05:00Z", paused: false };
  const cases = [
    [live, true],
    [{ ...live, stage: "completing" }, true],
    [{ ...live, stage: "starting" }, false],
    [{ ...live, stage: "unknown" }, false],
    [{ ...live, paused: true }, false],
    [{ ...live, expiresAt: "2026-01-05T09:00:00Z" }, false], // expires this instant
    [{ ...live, expiresAt: "2026-01-05T08:59:00Z" }, false],
    [{ ...live, expiresAt: "" }, false],
    [{ ...live, userCode: "ABC1-EFGH", verificationUri: `${ORIGIN}/app/auth/device?code=ABC1-EFGH` }, false],
    [{ ...live, origin: "https://mirror.quilo-test.net" }, false],
  ];
  for (const [request, safe] of cases) {
    const shown = requestPresentation(request, now);
    assert.equal(shown.safe, safe, JSON.stringify(request));
    assert.equal(shown.uri, safe ? URI : "");
  }
  assert.deepEqual(requestPresentation({}, now), { stage: "idle", underWay: false, safe: false, uri: "" });
  assert.equal(requestPresentation({ ...live, stage: "unknown" }, now).underWay, true);
});

test("the state line: the first of the errors, then the stage, then the lookup", () => {
  const base = { providerError: false, commandError: "", recordError: false, stage: "idle", underWay: false, lookup: "ready" };
  const cases = [
    [{ providerError: true, commandError: "startFailed", recordError: true }, "browserFailed", true],
    [{ commandError: "cancelFailed", recordError: true, stage: "unknown", underWay: true }, "cancelFailed", true],
    [{ recordError: true, stage: "pending", underWay: true }, "error", true],
    [{ stage: "unknown", underWay: true }, "unknown", false],
    [{ stage: "pending", underWay: true, lookup: "unavailable" }, "waiting", false],
    [{ lookup: "unavailable" }, "unavailable", false],
    [{ lookup: "loading" }, "loading", false],
    [{}, "", false],
  ];
  for (const [over, key, danger] of cases) assert.deepEqual(stateLine({ ...base, ...over }), { key, danger }, JSON.stringify(over));
});

test("the picker's list: below unless it does not fit there, 48 to 240 pixels high, inside the window", () => {
  const trigger = (top, left = 24, width = 432) => ({ top, bottom: top + 54, left, width });
  const cases = [
    // Room below: 8 pixels under the trigger, as high as the space allows up to 240.
    [trigger(100), 120, 480, 760, { above: false, top: 162, left: 24, width: 432, maxHeight: 240 }],
    // Little room below, more above: above, 8 pixels over the trigger.
    [trigger(600), 160, 480, 760, { above: true, top: 432, left: 24, width: 432, maxHeight: 240 }],
    // Little room below but less above: stays below, at least 48 high.
    [trigger(20), 400, 480, 110, { above: false, top: 82, left: 24, width: 432, maxHeight: 48 }],
    // A short list that fits below stays below even with more room above.
    [trigger(600), 80, 480, 760, { above: false, top: 662, left: 24, width: 432, maxHeight: 90 }],
    // Above near the top: never closer than 12 pixels to it.
    [trigger(120), 200, 480, 200, { above: true, top: 12, left: 24, width: 432, maxHeight: 104 }],
    // A narrow window: the width shrinks and the left edge keeps 12 pixels.
    [trigger(100, 0, 432), 120, 300, 760, { above: false, top: 162, left: 12, width: 276, maxHeight: 240 }],
    [trigger(100, 200, 300), 120, 480, 760, { above: false, top: 162, left: 168, width: 300, maxHeight: 240 }],
  ];
  for (const [box, height, w, h, want] of cases) {
    assert.deepEqual(placeSiteList(box, height, w, h), want, JSON.stringify([box, height, w, h]));
  }
});

test("type-ahead finds the first website whose host starts with the prefix, ignoring case", () => {
  const sites = ["https://alpha.quilo-test.net", "https://sigma.quilo-test.net:8443", "https://Sierra.test", "nonsense"];
  const cases = [["s", 1], ["SI", 1], ["sie", 2], ["sigma.quilo-test.net:8", 1], ["b", -1], ["", -1], ["n", -1]];
  for (const [prefix, want] of cases) assert.equal(typeAheadMatch(sites, prefix), want, prefix);
});

// A canvas that records what is drawn on it.
function fakeCanvas() {
  const rects = [];
  const context = {
    fillStyle: "",
    imageSmoothingEnabled: true,
    fillRect(x, y, w, h) {
      rects.push({ x, y, w, h, style: this.fillStyle });
    },
  };
  return { width: 300, height: 150, rects, getContext: (kind) => (kind === "2d" ? context : null) };
}

test("renderLoginQr draws black modules on white on 256 by 256, whole pixels, a quiet zone of four modules", () => {
  for (const text of [URI, "x", `${ORIGIN}/app/auth/device?code=${CODE}&${"p".repeat(300)}`]) {
    const canvas = fakeCanvas();
    assert.equal(renderLoginQr(canvas, text), true, text);
    assert.equal(canvas.width, 256);
    assert.equal(canvas.height, 256);
    const [background, ...modules] = canvas.rects;
    assert.deepEqual(background, { x: 0, y: 0, w: 256, h: 256, style: "#ffffff" });
    assert.ok(modules.length > 0);
    const scale = modules[0].w;
    const lowest = Math.min(...modules.map((m) => Math.min(m.x, m.y)));
    const highest = Math.max(...modules.map((m) => Math.max(m.x, m.y) + scale));
    for (const m of modules) {
      assert.equal(m.style, "#000000");
      assert.ok(Number.isInteger(m.x) && Number.isInteger(m.y) && m.w === scale && m.h === scale);
    }
    // The code's finder patterns reach its corners: what lies outside them is the quiet zone.
    assert.ok(lowest >= 4 * scale, `quiet zone ${lowest} px at ${scale} px a module`);
    assert.ok(256 - highest >= 4 * scale, `quiet zone ${256 - highest} px at ${scale} px a module`);
  }
});

test("renderLoginQr refuses what it cannot draw and leaves the canvas alone", () => {
  const cases = [
    [fakeCanvas(), ""],
    [fakeCanvas(), null],
    [fakeCanvas(), "x".repeat(3000)], // more than a QR code holds
    [{ getContext: () => null }, URI],
    [null, URI],
  ];
  for (const [canvas, text] of cases) {
    assert.equal(renderLoginQr(canvas, text), false, String(text).slice(0, 20));
    if (canvas?.rects) assert.deepEqual(canvas.rects, []);
  }
});
