// The browser and QR sign-in against the stub bridge: the QR drawn for a waiting request and
// read back from a screenshot by zbarimg, addresses that are neither shown nor drawn, the
// website picker's keyboard, type-ahead and Escape, the provider buttons, and the automatic
// check on the fake clock. Screenshots of the panel with its QR in both themes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { calls, pageSuite, settle, setView, shot, signedOutView, waitForCalls } from "../harness.mjs";

const suite = pageSuite();

const ORIGIN = "https://account.quilo-test.net";
const MIRROR = "https://mirror.quilo-test.net";
const CODE = "K7MW-Q4XR";
const URI = `${ORIGIN}/app/auth/device?code=${CODE}`;
// The page's clock stands at 2026-01-06T09:00:00Z once it has loaded (harness.mjs pauses it a
// day after its start).
const at = (seconds) => new Date(Date.parse("2026-01-06T09:00:00Z") + seconds * 1000).toISOString();

const ORIGINS = [ORIGIN, MIRROR, "https://mirror2.quilo-test.net:8443", "https://alt.quilo-test.net", "https://bad.test/path", "https://user@bad.test"];
const OPTIONS = [
  { origin: MIRROR, providers: ["google"] },
  { origin: ORIGIN, providers: ["telegram", "google", "apple"] },
];
const answers = { QuickEmailAvailability: "ready", LoginRequestOrigins: ORIGINS, BrowserProviderOptions: OPTIONS };

const waiting = (extra = {}) =>
  signedOutView({
    loginRequest: {
      provider: "",
      stage: "pending",
      origin: ORIGIN,
      verificationUri: URI,
      userCode: CODE,
      expiresAt: at(300),
      nextPollAt: at(5),
      error: false,
      paused: false,
      ...extra,
    },
  });

async function open(t, options) {
  const opened = await suite.open({ answers, ...options });
  t.after(() => opened.context.close());
  await opened.page.waitForFunction(() => document.getElementById("accountDialog").open);
  await opened.page.evaluate(() => document.fonts.ready);
  return opened;
}

// The next record, taken in by the next poll.
async function next(page, view) {
  const polls = await page.evaluate((v) => {
    window.__stub.view = v;
    return window.__stub.calls.filter((c) => c.method === "View").length;
  }, view);
  await page.clock.runFor(700);
  await waitForCalls(page, "View", polls + 1);
}

// Moves the page's clock on by ms in the View loop's own steps, so that each poll's answer
// schedules the next before the clock moves again.
async function advance(page, ms) {
  for (let left = ms; left > 0; left -= 700) await page.clock.runFor(Math.min(700, left));
}

// What zbarimg reads in a PNG: the texts of the codes it finds, [] when none.
function decode(path) {
  const run = spawnSync("zbarimg", ["--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", path], { encoding: "utf8" });
  if (run.status === 4) return [];
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.split("\n").filter((l) => l !== "");
}

const details = (page) =>
  page.evaluate(() => {
    const panel = document.getElementById("loginRequestPanel");
    const shown = (sel) => panel.querySelector(sel).checkVisibility();
    const canvas = panel.querySelector("canvas");
    const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    return {
      details: shown(".login-details"),
      code: panel.querySelector(".login-code").textContent,
      drawn: pixels.some((v, i) => i % 4 === 3 && v !== 0),
      state: panel.querySelector(".login-state").textContent,
    };
  });

test("a waiting request's QR reads back as the exact address, in both themes", async (t) => {
  execFileSync("zbarimg", ["--version"]);
  for (const appearance of ["dark", "light"]) {
    const { page, errors } = await open(t, { view: waiting(), appearance });
    await page.waitForFunction(() => document.querySelector("#loginRequestPanel .login-qr")?.checkVisibility());
    const panel = page.locator("#loginRequestPanel");
    assert.equal(await page.locator("#accountPane").getAttribute("data-flow"), "browser");
    assert.equal(await page.locator("#accountDialog").getAttribute("aria-labelledby"), "loginRequestTitle");
    assert.equal(await page.locator("#loginRequestTitle").textContent(), "Войти через браузер");
    assert.equal(await panel.locator(".login-code").textContent(), CODE);
    const local = await page.evaluate((t) => {
      const d = new Date(t);
      return `${d.getHours()}:${String(d.getMinutes()).padStart(2, "0")}`;
    }, at(300));
    assert.equal(await panel.locator(".login-expiry").textContent(), local);
    assert.equal(await panel.locator(".login-state").textContent(), "Ждём подтверждения");
    const box = await panel.locator(".login-qr-canvas").boundingBox();
    assert.deepEqual([box.width, box.height], [180, 180]);
    const path = await shot(page, `login-request-qr-${appearance}`);
    assert.deepEqual(decode(path), [URI]);
    // Nothing was sent on the page's own: the first automatic check is 5 s ahead.
    assert.deepEqual(await calls(page, "LoginRequestPoll"), []);
    assert.deepEqual(errors, []);
  }
});

test("an address or code that fails the checks, and an expired request, are neither shown nor drawn", async (t) => {
  const { page, errors } = await open(t, { view: waiting() });
  await page.waitForFunction(() => document.querySelector("#loginRequestPanel .login-qr")?.checkVisibility());
  const cases = [
    ["a second parameter", { verificationUri: `${URI}&lang=en` }],
    ["a fragment", { verificationUri: `${URI}#x` }],
    ["a foreign host", { verificationUri: `https://evil.test/app/auth/device?code=${CODE}` }],
    ["a trailing slash", { verificationUri: `${ORIGIN}/app/auth/device/?code=${CODE}` }],
    ["a 1 in the code", { userCode: "K7MW-Q41R", verificationUri: `${ORIGIN}/app/auth/device?code=K7MW-Q41R` }],
    ["paused", { paused: true }],
    ["expired", { expiresAt: at(-1) }],
  ];
  for (const [name, extra] of cases) {
    await next(page, waiting(extra));
    await page.waitForFunction(() => !document.querySelector("#loginRequestPanel .login-details").checkVisibility());
    assert.deepEqual(await details(page), { details: false, code: "", drawn: false, state: "Ждём подтверждения" }, name);
    assert.deepEqual(decode(await shot(page, "login-request-hidden")), [], name);
    // The browser button is gone with the details; check again and cancel stay.
    assert.deepEqual(
      await page.locator("#loginRequestPanel button").evaluateAll((bs) => bs.filter((b) => b.checkVisibility()).map((b) => b.textContent)),
      ["Проверить ещё раз", "Отменить вход"],
      name,
    );
    // A good record again draws it again.
    await next(page, waiting());
    await page.waitForFunction(() => document.querySelector("#loginRequestPanel .login-details").checkVisibility());
    assert.equal((await details(page)).drawn, true, name);
  }
  // A request that expires while shown hides its details at that instant.
  await next(page, waiting({ expiresAt: at(3) }));
  await page.clock.runFor(3000);
  await page.waitForFunction(() => !document.querySelector("#loginRequestPanel .login-details").checkVisibility());
  assert.equal((await details(page)).state, "Ждём подтверждения");
  assert.deepEqual(await calls(page, "OpenLoginRequestBrowser"), []);
  assert.deepEqual(errors, []);
});

// The panel of a signed-out user, shown through the chooser's toggle, once its lookup answered.
async function entry(t, options = {}) {
  const opened = await open(t, { view: signedOutView(), ...options });
  await opened.page.locator("#authOtherMethods").click();
  await opened.page.waitForFunction(() => document.querySelector("#loginRequestPanel .site-trigger")?.checkVisibility());
  return opened;
}

const picker = (page) =>
  page.evaluate(() => {
    const trigger = document.querySelector("#loginRequestPanel .site-trigger");
    const list = document.getElementById(trigger.getAttribute("aria-controls"));
    const highlighted = list.querySelector(".highlighted");
    return {
      open: trigger.getAttribute("aria-expanded") === "true" && list.checkVisibility(),
      highlighted: highlighted?.textContent ?? "",
      active: trigger.getAttribute("aria-activedescendant") === (highlighted?.id ?? null),
      shown: trigger.querySelector(".site-value").textContent,
      value: document.getElementById("loginRequestSite").value,
      entries: [...list.children].map((o) => o.textContent),
      dialog: document.getElementById("accountDialog").open,
    };
  });

test("the website picker: keyboard, type-ahead 700 ms apart, Escape closing only the list", async (t) => {
  const { page, errors } = await entry(t);
  const trigger = page.getByRole("combobox", { name: "Сайт для входа" });
  let p = await picker(page);
  // Only the admitted websites, in the order given; the first is chosen.
  assert.deepEqual(p.entries, ORIGINS.slice(0, 4));
  assert.deepEqual([p.open, p.shown, p.value], [false, ORIGIN, ORIGIN]);

  await trigger.focus();
  await trigger.press("ArrowDown");
  p = await picker(page);
  assert.deepEqual([p.open, p.highlighted, p.active], [true, ORIGIN, true]);
  await trigger.press("ArrowDown");
  await trigger.press("ArrowDown");
  assert.equal((await picker(page)).highlighted, "https://mirror2.quilo-test.net:8443");
  await trigger.press("End");
  await trigger.press("ArrowDown"); // stays on the last
  assert.equal((await picker(page)).highlighted, "https://alt.quilo-test.net");
  await trigger.press("Home");
  await trigger.press("ArrowUp"); // stays on the first
  assert.equal((await picker(page)).highlighted, ORIGIN);

  // Escape closes the list and nothing else; the next one closes the sheet.
  await trigger.press("ArrowDown");
  await trigger.press("Escape");
  p = await picker(page);
  assert.deepEqual([p.open, p.dialog, p.value], [false, true, ORIGIN]);

  // Type-ahead: keys within 700 ms build one prefix; a later key starts afresh.
  await trigger.press("Enter");
  await page.keyboard.type("mirror2");
  assert.equal((await picker(page)).highlighted, "https://mirror2.quilo-test.net:8443");
  await page.clock.runFor(701);
  await page.keyboard.type("a");
  assert.equal((await picker(page)).highlighted, ORIGIN);
  await page.keyboard.type("l");
  assert.equal((await picker(page)).highlighted, "https://alt.quilo-test.net");
  await page.clock.runFor(701);
  await page.keyboard.type("m");
  assert.equal((await picker(page)).highlighted, MIRROR); // "m" alone, not "alm"
  await trigger.press("Enter");
  p = await picker(page);
  assert.deepEqual([p.open, p.shown, p.value], [false, MIRROR, MIRROR]);

  // A click opens it, pointer movement highlights, a click takes; a press outside closes it.
  await trigger.click();
  const option = page.getByRole("option", { name: "https://alt.quilo-test.net" });
  await option.hover();
  assert.equal((await picker(page)).highlighted, "https://alt.quilo-test.net");
  await option.click();
  assert.equal((await picker(page)).value, "https://alt.quilo-test.net");
  await trigger.press("Space");
  assert.equal((await picker(page)).open, true);
  await page.mouse.click(5, 700);
  assert.equal((await picker(page)).open, false);
  await trigger.press("Space");
  await trigger.press("Tab"); // Tab takes the highlighted entry
  assert.equal((await picker(page)).value, "https://alt.quilo-test.net");

  // Picking started nothing; the start button sends the website chosen.
  assert.deepEqual(await calls(page, "LoginRequestStart"), []);
  await page.getByRole("button", { name: "Браузер или QR-код" }).click();
  await waitForCalls(page, "LoginRequestStart", 1);
  assert.deepEqual((await calls(page, "LoginRequestStart"))[0].args, ["https://alt.quilo-test.net"]);

  await trigger.press("Escape");
  await page.waitForFunction(() => !document.getElementById("accountDialog").open);
  assert.deepEqual(errors, []);
});

test("the picker opens above the trigger when there is no room below, and inside the window", async (t) => {
  const { page, errors } = await entry(t, { viewport: { width: 360, height: 560 } });
  const trigger = page.getByRole("combobox", { name: "Сайт для входа" });
  await trigger.evaluate((node) => node.scrollIntoView({ block: "end" }));
  await trigger.click();
  const spot = await page.evaluate(() => {
    const trigger = document.querySelector("#loginRequestPanel .site-trigger").getBoundingClientRect();
    const list = document.querySelector("#loginRequestPanel .site-list");
    const box = list.getBoundingClientRect();
    return { side: list.dataset.side, trigger: { top: trigger.top, bottom: trigger.bottom }, list: { top: box.top, bottom: box.bottom, left: box.left, right: box.right } };
  });
  const below = 560 - spot.trigger.bottom - 16;
  assert.equal(spot.side, below < 160 ? "above" : "below", JSON.stringify(spot));
  if (spot.side === "above") assert.equal(Math.round(spot.trigger.top - spot.list.bottom), 8);
  else assert.equal(Math.round(spot.list.top - spot.trigger.bottom), 8);
  assert.ok(spot.list.left >= 12 && spot.list.right <= 348, JSON.stringify(spot));
  await shot(page, "login-request-picker");
  assert.deepEqual(errors, []);
});

test("provider buttons: the first option that lists the provider, the browser opened, failures marked", async (t) => {
  const { page, errors } = await open(t, { view: signedOutView(), defer: ["LoginRequestProviderStart"] });
  const google = page.getByRole("button", { name: "Вход через Google" });
  const telegram = page.getByRole("button", { name: "Вход через Telegram" });
  const apple = page.getByRole("button", { name: "Вход с Apple доступен в приложении для iPhone и iPad" });
  await page.waitForFunction(() => document.querySelector(".provider-google")?.checkVisibility() && !document.querySelector(".provider-google").disabled);
  assert.equal(await apple.isDisabled(), true);
  assert.equal(await page.locator(".provider-divider").textContent(), "или по почте");

  await google.click();
  await settle(page, "LoginRequestProviderStart", "");
  await waitForCalls(page, "OpenLoginRequestBrowser", 1);
  assert.deepEqual((await calls(page, "LoginRequestProviderStart"))[0].args, [MIRROR, "google"]);

  // While one start runs the buttons wait; a refused start marks the provider error and opens
  // nothing.
  await page.waitForFunction(() => !document.querySelector(".provider-telegram").disabled);
  await telegram.click();
  assert.equal(await google.isDisabled(), true);
  await settle(page, "LoginRequestProviderStart", "unavailable");
  await page.waitForFunction(() => document.querySelector(".provider-status").textContent !== "");
  assert.deepEqual((await calls(page, "LoginRequestProviderStart"))[1].args, [ORIGIN, "telegram"]);
  assert.equal((await calls(page, "OpenLoginRequestBrowser")).length, 1);
  assert.equal(await page.locator(".provider-status").textContent(), "Вход через браузер недоступен. Повторите попытку.");
  assert.equal(await page.locator(".provider-status").evaluate((n) => n.classList.contains("danger")), true);

  await shot(page, "login-request-providers");
  assert.deepEqual(errors, []);
});

test("without an admitted provider option the provider buttons stay disabled, and the line says so", async (t) => {
  for (const options of [[{ origin: "https://x.test/p", providers: ["google"] }, { origin: MIRROR, providers: ["apple"] }], "rejects"]) {
    const { page, errors } = await open(t, {
      view: signedOutView(),
      answers: { ...answers, BrowserProviderOptions: options },
      defer: options === "rejects" ? ["BrowserProviderOptions"] : [],
    });
    if (options === "rejects") {
      await page.waitForFunction(() => document.querySelector(".provider-status").textContent === "Проверяем способы входа…");
      await settle(page, "BrowserProviderOptions", null, true);
    }
    await page.waitForFunction(() => document.querySelector(".provider-status").textContent === "Вход через соцсети сейчас недоступен.");
    for (const name of ["Вход через Google", "Вход через Telegram"]) {
      assert.equal(await page.getByRole("button", { name }).isDisabled(), true, name);
    }
    assert.deepEqual(errors, []);
  }
});

test("the automatic check at nextPollAt, once per time; check again and cancel; a failed start", async (t) => {
  const { page, errors } = await open(t, { view: waiting() });
  await page.waitForFunction(() => document.querySelector("#loginRequestPanel .login-qr")?.checkVisibility());
  await advance(page, 4200);
  assert.deepEqual(await calls(page, "LoginRequestPoll"), []);
  await advance(page, 1400);
  await waitForCalls(page, "LoginRequestPoll", 1);
  // The record still names the same time: no second automatic check for it.
  await advance(page, 2100);
  assert.equal((await calls(page, "LoginRequestPoll")).length, 1);
  // The app's next time: one more check when it comes.
  await next(page, waiting({ nextPollAt: at(15) }));
  await advance(page, 4200);
  assert.equal((await calls(page, "LoginRequestPoll")).length, 1);
  await advance(page, 4200);
  await waitForCalls(page, "LoginRequestPoll", 2);
  // Paused or busy: no automatic check.
  await next(page, waiting({ nextPollAt: at(20), paused: true }));
  await advance(page, 4200);
  await next(page, { ...waiting({ nextPollAt: at(20) }), busy: true });
  await advance(page, 2100);
  assert.equal((await calls(page, "LoginRequestPoll")).length, 2);
  await next(page, waiting({ nextPollAt: at(21), stage: "completing" }));
  await waitForCalls(page, "LoginRequestPoll", 3);
  assert.equal((await calls(page, "LoginRequestPoll")).length, 3);

  // Check again and cancel by hand; a failed check says so.
  await page.evaluate(() => {
    window.__stub.answers.LoginRequestPoll = "operation_failed";
  });
  await page.getByRole("button", { name: "Проверить ещё раз" }).click();
  await waitForCalls(page, "LoginRequestPoll", 4);
  await page.waitForFunction(() => document.querySelector("#loginRequestPanel .login-state").textContent === "Не удалось проверить вход. Повторите попытку.");
  await page.getByRole("button", { name: "Отменить вход" }).click();
  await waitForCalls(page, "LoginRequestCancel", 1);

  // The start result unknown: only cancel, and the line asks for it.
  await next(page, waiting({ stage: "unknown", verificationUri: "", userCode: "" }));
  await page.waitForFunction(() => document.querySelector("#loginRequestPanel .login-state").textContent.startsWith("Результат"));
  assert.deepEqual(
    await page.locator("#loginRequestPanel button").evaluateAll((bs) => bs.filter((b) => b.checkVisibility()).map((b) => b.textContent)),
    ["Отменить вход"],
  );

  // Back to idle: a start that fails says so, in the danger colour.
  await page.evaluate(() => {
    window.__stub.answers.LoginRequestStart = "operation_failed";
  });
  await next(page, signedOutView());
  await page.locator("#authOtherMethods").click();
  const start = page.getByRole("button", { name: "Браузер или QR-код" });
  await page.waitForFunction(() => !document.querySelector("#loginRequestPanel .login-start").disabled);
  await start.click();
  await waitForCalls(page, "LoginRequestStart", 1);
  await page.waitForFunction(() => document.querySelector("#loginRequestPanel .login-state").textContent === "Не удалось начать вход. Повторите попытку.");
  assert.equal(await page.locator("#loginRequestPanel .login-state").evaluate((n) => n.classList.contains("danger")), true);
  assert.deepEqual(errors, []);
});

test("the lookup: a refused website list offers a retry, which looks again", async (t) => {
  const { page, errors } = await open(t, { view: signedOutView(), defer: ["LoginRequestOrigins"] });
  await page.locator("#authOtherMethods").click();
  await page.waitForFunction(() => document.querySelector("#loginRequestPanel .login-state").textContent === "Проверяем вход через браузер…");
  assert.equal(await page.locator("#loginRequestPanel .login-start").isVisible(), false);
  await settle(page, "LoginRequestOrigins", null, true);
  const retry = page.getByRole("button", { name: "Повторить попытку" });
  await retry.waitFor();
  assert.equal(await page.locator("#loginRequestPanel .login-state").textContent(), "Вход через браузер недоступен. Повторите попытку.");
  await retry.click();
  await settle(page, "LoginRequestOrigins", ["https://only.bad.test/x"]);
  await page.waitForFunction(() => document.querySelector("#loginRequestPanel .login-state").textContent.startsWith("Вход через браузер недоступен"));
  await retry.click();
  await settle(page, "LoginRequestOrigins", [MIRROR]);
  await page.getByRole("combobox", { name: "Сайт для входа" }).waitFor();
  assert.equal(await page.locator("#loginRequestPanel .login-start").isEnabled(), true);
  // In English.
  await next(page, signedOutView({ language: "en" }));
  await page.waitForFunction(() => document.querySelector("#loginRequestPanel .login-start").textContent === "Browser or QR code");
  assert.deepEqual(errors, []);
});
