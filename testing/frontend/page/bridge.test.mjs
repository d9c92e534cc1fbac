// The page against a stub bridge in chromium: the browser mode, the command routine, a failing
// View, the language choice, codes without a text, and records it must not trust.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  calls,
  pageSuite,
  readyView,
  setView,
  settle,
  signedOutView,
  waitForCalls,
} from "../harness.mjs";

const suite = pageSuite();

const statusTitle = (page) => page.locator("#statusTitle");
const notice = (page) => page.locator("#notice");
// One round trip to the page: every answer settled before it has been taken in.
const roundTrip = (page) => page.evaluate(() => Promise.resolve());

async function open(options) {
  const opened = await suite.open(options);
  return opened;
}

test("outside the app the page says so, and nothing reaches anything", async (t) => {
  const { page, context, errors } = await open({ bridge: false });
  t.after(() => context.close());
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  await page.waitForFunction(() => document.getElementById("notice").textContent.includes("Quilo"));
  assert.equal(
    await notice(page).textContent(),
    "Этот экран работает внутри приложения Quilo. Откройте установленный клиент.",
  );
  assert.equal(await page.evaluate(() => "QuiloDesktop" in window), false);
  assert.equal(await page.locator("#connect").isVisible() || (await page.locator("#disconnect").isDisabled()), true);
  assert.equal(await page.locator("#destinationButton").isDisabled(), true);
  // A window button goes through the command routine, which only says "browser".
  await page.locator("#caption .window-button.minimise").click();
  await page.locator("#settingsTab").click();
  await page.locator("#settingsDialog input[value=en]").check();
  await page.waitForFunction(() => document.documentElement.lang === "en");
  assert.equal(await page.locator("#settingsTitle").textContent(), "Settings");
  await page.locator("#settingsDialog [data-back]").click();
  assert.equal(await statusTitle(page).textContent(), "Checking VPN…");
  assert.equal(
    await notice(page).textContent(),
    "This screen runs inside Quilo. Open the installed desktop application.",
  );
  assert.deepEqual(requests.filter((u) => !u.startsWith(suite.url.replace("index.html", ""))), []);
  assert.deepEqual(errors, []);
});

test("two quick commands: only the second answer counts, and one poll follows it", async (t) => {
  const { page, context, errors } = await open({ view: readyView(), defer: ["Connect", "StopConnection"] });
  t.after(() => context.close());
  await page.waitForFunction(() => document.getElementById("statusTitle").textContent === "VPN не подключен");
  await page.locator("#connect").click();
  // The connect shows at once as "preparing", with Stop in its place.
  await page.waitForFunction(() => document.getElementById("mapPanel").dataset.phase === "preparing");
  assert.equal(await page.locator("#connect").isHidden(), true);
  await page.locator("#disconnect").click();
  await waitForCalls(page, "StopConnection", 1);
  const polls = (await calls(page, "View")).length;

  await settle(page, "Connect", "unavailable");
  await roundTrip(page);
  assert.equal((await calls(page, "View")).length, polls, "the older command polls nothing");
  assert.equal(await notice(page).isHidden(), true, "the older command's code is dropped");
  assert.equal(await page.locator("#disconnect").isDisabled(), true, "the stop still waits");

  await settle(page, "StopConnection", "");
  await waitForCalls(page, "View", polls + 1);
  await roundTrip(page);
  assert.equal((await calls(page, "View")).length, polls + 1, "exactly one poll");
  assert.equal(await notice(page).isHidden(), true);
  assert.deepEqual((await calls(page, "Connect")).map((c) => c.args), [[""]]);
  assert.equal(await page.locator("#connect").isVisible(), true);
  assert.deepEqual(errors, []);
});

test("a failing View shows unknown with the service's text until a good answer comes", async (t) => {
  const { page, context, errors } = await open({ view: readyView({ connection: "protected", connectedCountry: "DE" }) });
  t.after(() => context.close());
  await page.waitForFunction(() => document.getElementById("statusTitle").textContent === "VPN подключен");
  await page.evaluate(() => {
    window.__stub.viewFails = true;
  });
  await page.clock.runFor(700);
  await page.waitForFunction(() => document.getElementById("statusTitle").textContent === "Проверяем VPN…");
  assert.equal(
    await notice(page).textContent(),
    "Служба VPN недоступна. Установите и запустите компонент подключения.",
  );
  assert.equal(await page.locator("#mapPanel").getAttribute("data-phase"), "unknown");
  assert.equal(await page.locator("#disconnect").isEnabled(), true, "Stop stays offered");
  assert.equal(await page.locator("#statusLocation").isHidden(), true, "no server country");
  // Still failing: still unknown, every 700 ms after the last answer.
  await page.clock.runFor(700);
  await waitForCalls(page, "View", 3);
  assert.equal(await statusTitle(page).textContent(), "Проверяем VPN…");
  await page.evaluate(() => {
    window.__stub.viewFails = false;
  });
  await page.clock.runFor(700);
  await page.waitForFunction(() => document.getElementById("statusTitle").textContent === "VPN подключен");
  assert.equal(await notice(page).isHidden(), true);
  assert.deepEqual(errors, []);
});

test("the language: auto follows the web view, and the saved choice is what goes back", async (t) => {
  const ru = await open({ view: readyView({ language: "auto" }), locale: "ru-RU" });
  t.after(() => ru.context.close());
  await ru.page.waitForFunction(() => document.getElementById("statusTitle").textContent === "VPN не подключен");
  assert.equal(await ru.page.evaluate(() => document.documentElement.lang), "ru");

  const de = await open({ view: readyView({ language: "auto", selectedCountry: "NL" }), locale: "de-DE" });
  t.after(() => de.context.close());
  const { page, errors } = de;
  await page.waitForFunction(() => document.getElementById("statusTitle").textContent === "VPN not connected");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  assert.equal(await page.locator("#connect .power-text").textContent(), "Connect");

  await page.locator("#settingsTab").click();
  await page.locator("#settingsDialog input[value=ru]").click();
  await waitForCalls(page, "SetPreferences", 1);
  assert.deepEqual((await calls(page, "SetPreferences"))[0].args, ["ru", "NL"]);
  // The page switches only when the record reports the new choice.
  await roundTrip(page);
  assert.equal(await page.locator("#settingsTitle").textContent(), "Settings");
  assert.equal(await page.locator("#settingsDialog input[value=auto]").isChecked(), true);
  await setView(page, readyView({ language: "ru", selectedCountry: "NL" }));
  await page.clock.runFor(700);
  await page.waitForFunction(() => document.getElementById("settingsTitle").textContent === "Настройки");
  await page.locator("#settingsDialog input[value=auto]").click();
  await waitForCalls(page, "SetPreferences", 2);
  assert.deepEqual((await calls(page, "SetPreferences"))[1].args, ["auto", "NL"]);
  // A record without a language keeps the current one.
  await setView(page, readyView({ language: "", selectedCountry: "NL" }));
  await page.clock.runFor(700);
  await waitForCalls(page, "View", 5);
  await roundTrip(page);
  assert.equal(await page.evaluate(() => document.documentElement.lang), "ru");
  assert.deepEqual([...ru.errors, ...errors], []);
});

test("a code without a text leaves the notice empty; the settings line falls back", async (t) => {
  const { page, context, errors } = await open({ view: readyView(), answers: { Connect: "no_such_code" } });
  t.after(() => context.close());
  await page.waitForFunction(() => document.getElementById("statusTitle").textContent === "VPN не подключен");
  await page.locator("#connect").click();
  await waitForCalls(page, "View", 2);
  await roundTrip(page);
  assert.equal(await notice(page).isHidden(), true);
  assert.equal(await notice(page).textContent(), "");
  assert.equal(
    await page.locator("#settingsNotice").textContent(),
    "Действие не завершено. Проверьте состояние аккаунта и службы VPN, затем повторите попытку.",
  );
  // A code with a text shows it, and the record's error shows when no command's code is held.
  await setView(page, readyView({ error: "choose_exit" }));
  await page.clock.runFor(700);
  await page.waitForFunction(() => document.getElementById("exitDialog").open);
  assert.equal(await notice(page).isHidden(), true);
  assert.deepEqual(errors, []);
});

test("a connect answered with a code returns to Connect and shows the code's text", async (t) => {
  const { page, context, errors } = await open({ view: readyView(), defer: ["Connect"] });
  t.after(() => context.close());
  await page.waitForFunction(() => document.getElementById("statusTitle").textContent === "VPN не подключен");
  await page.locator("#connect").click();
  await page.waitForFunction(() => document.getElementById("statusTitle").textContent === "VPN подключается…");
  assert.equal(await page.locator("#connectProgress").isVisible(), true);
  await settle(page, "Connect", "service_unavailable");
  await page.waitForFunction(() => !document.getElementById("connect").hidden);
  assert.equal(await statusTitle(page).textContent(), "VPN не подключен");
  assert.equal(
    await notice(page).textContent(),
    "Служба VPN недоступна. Установите и запустите компонент подключения.",
  );
  assert.deepEqual(errors, []);
});

test("records the page must not trust: missing keys, wrong types, markup", async (t) => {
  const hostile = {
    connection: "protected",
    error: "<img src=x onerror=window.__owned=1>",
    language: 5,
    selectedCountry: "<b>DE</b>",
    account: { toString: 1 },
    access: "__proto__",
    countries: "DE",
  };
  const cases = [{}, { connection: "protected" }, hostile, readyView({ confirmed: "true", connection: "protected" })];
  for (const view of cases) {
    const { page, context, errors } = await open({ view });
    t.after(() => context.close());
    await waitForCalls(page, "View", 1);
    await roundTrip(page);
    assert.equal(await statusTitle(page).textContent(), "Проверяем VPN…", JSON.stringify(view));
    assert.equal(await page.locator("#mapPanel").getAttribute("data-phase"), "unknown");
    assert.equal(await page.locator("#destinationButton .destination-name").textContent(), "Автоматически");
    assert.equal(await page.evaluate(() => document.querySelectorAll("main img[src=x], b").length), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.deepEqual(errors, [], JSON.stringify(view));
  }
  // Not a record at all: kept as the service being unreachable.
  const { page, context, errors } = await open({ view: null });
  t.after(() => context.close());
  await page.waitForFunction(() => document.getElementById("notice").textContent.startsWith("Служба VPN"));
  assert.deepEqual(errors, []);
});

test("signed out: the account screen opens once, Connect reads Sign in", async (t) => {
  const { page, context, errors } = await open({ view: signedOutView() });
  t.after(() => context.close());
  await page.waitForFunction(() => document.getElementById("accountDialog").open);
  assert.equal(await page.locator("#accountTitle").textContent(), "Войти в Quilo");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("accountDialog").open);
  await page.clock.runFor(700);
  await waitForCalls(page, "View", 2);
  await roundTrip(page);
  assert.equal(await page.evaluate(() => document.getElementById("accountDialog").open), false);
  assert.equal(await page.locator("#connect .power-text").textContent(), "Войти");
  assert.equal(await notice(page).isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement?.id), "connectTab");
  assert.deepEqual(errors, []);
});
