// The country sheet against the stub bridge: search, the rows' names and states, the glyph by
// platform, a row that starts the switch, the list kept from local storage while the fresh one
// loads, and a list that is not rebuilt for an unchanged record. Screenshots in both languages.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, launch, openPage, readyView, serveFrontend, setView, shot, signedOutView, waitForCalls } from "../harness.mjs";

let server;
let browser;
before(async () => {
  server = await serveFrontend();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const KEY = "quilo.display-countries.v1";
const rowNames = (page) => page.locator("#countryList .country-row").evaluateAll((rows) => rows.map((r) => r.getAttribute("aria-label")));
const roundTrip = (page) => page.evaluate(() => Promise.resolve());

// The page with the country sheet open.
async function sheet(t, options, firstRow = "Подключить: Автоматически") {
  const opened = await openPage(browser, server.url, options);
  t.after(() => opened.context.close());
  const { page } = opened;
  await waitForCalls(page, "View", 1);
  await page.waitForFunction(() => document.getElementById("statusTitle").textContent !== "Проверяем VPN…");
  await page.locator("#destinationButton").click();
  await page.waitForFunction(() => document.getElementById("countriesDialog").open);
  await page.waitForFunction((name) => document.querySelector("#countryList .country-row")?.getAttribute("aria-label") === name, firstRow);
  await page.evaluate(() => document.fonts.ready);
  return opened;
}

test("search by name and by code, the plural count, in both languages", async (t) => {
  const countries = ["DE", "NL", "SE", "IT", "JP"];
  const { page, errors } = await sheet(t, { view: readyView({ countries, selectedCountry: "SE" }) });
  assert.equal(await page.evaluate(() => document.activeElement?.id), "countrySearch");
  assert.deepEqual(await rowNames(page), [
    "Подключить: Автоматически",
    "Подключить: Германия",
    "Подключить: Нидерланды",
    "Подключить: Швеция",
    "Подключить: Италия",
    "Подключить: Япония",
  ]);
  assert.equal(await page.locator("#countryCount").textContent(), "5 стран");
  assert.equal(await page.locator("#countriesDetail").textContent(), "VPN будет подключаться только в выбранной стране.");
  assert.deepEqual(await page.locator("#countryList .selected").evaluateAll((r) => r.map((x) => x.dataset.code)), ["SE"]);
  await shot(page, "countries-ru");

  const search = page.getByRole("searchbox", { name: "Поиск страны" });
  for (const [typed, want] of [
    ["  ГЕРМ", ["Подключить: Германия"]],
    ["de", ["Подключить: Германия"]],
    ["ия", ["Подключить: Германия", "Подключить: Швеция", "Подключить: Италия", "Подключить: Япония"]],
    ["jp", ["Подключить: Япония"]],
    ["авто", ["Подключить: Автоматически"]],
  ]) {
    await search.fill(typed);
    assert.deepEqual(await rowNames(page), want, typed);
    assert.equal(await page.locator("#countriesEmpty").isHidden(), true);
  }
  await search.fill("zz");
  assert.deepEqual(await rowNames(page), []);
  assert.equal(await page.locator("#countriesEmpty").textContent(), "Страны не найдены");
  await shot(page, "countries-ru-nothing-found");

  await setView(page, readyView({ countries: countries.slice(0, 2), selectedCountry: "", language: "en" }));
  await page.clock.runFor(700);
  await page.waitForFunction(() => document.getElementById("countriesTitle").textContent === "Choose a country");
  const english = page.getByRole("searchbox", { name: "Search countries" });
  await english.fill("");
  assert.deepEqual(await rowNames(page), ["Connect: Automatic", "Connect: Germany", "Connect: Netherlands"]);
  assert.equal(await page.locator("#countryCount").textContent(), "2 countries");
  assert.equal(await page.locator("#countriesDetail").textContent(), "VPN selects a suitable connection from those available to your account.");
  await shot(page, "countries-en");
  assert.deepEqual(errors, []);
});

test("while connecting every row is disabled and the notice asks to wait or stop", async (t) => {
  const view = readyView({ connection: "connecting", attemptCountry: "DE" });
  const { page, errors } = await sheet(t, { view });
  const disabled = await page.locator("#countryList .country-row").evaluateAll((rows) => rows.map((r) => r.disabled));
  assert.deepEqual(disabled, [true, true, true, true]);
  assert.equal(
    await page.locator("#countriesNotice").textContent(),
    "Дождитесь подключения или остановите его, чтобы выбрать страну.",
  );
  assert.equal(await page.locator("#countriesStateText").textContent(), "Ищем лучшее соединение…");
  const stop = page.locator("#countriesStop");
  assert.equal(await stop.textContent(), "Остановить");
  assert.equal(await page.locator("#refreshCountries").isEnabled(), true);
  await shot(page, "countries-connecting");
  await page.locator("#countryList .country-row").nth(1).click({ force: true });
  await stop.click();
  await waitForCalls(page, "StopConnection", 1);
  assert.deepEqual(await calls(page, "SwitchCountry"), []);
  assert.deepEqual(errors, []);
});

test("a row starts the switch and goes home; the connected country's pill says so", async (t) => {
  const { page, errors } = await sheet(t, { view: readyView({ connection: "protected", connectedCountry: "NL" }) });
  assert.equal(await page.locator("#countriesState").isVisible(), true);
  assert.equal(await page.locator("#countriesStop").textContent(), "Отключиться");
  const connected = page.getByRole("button", { name: "Подключено: Нидерланды" });
  assert.equal(await connected.getAttribute("aria-current"), "true");
  await shot(page, "countries-protected");
  await page.getByRole("button", { name: "Подключить: Швеция" }).click();
  await waitForCalls(page, "SwitchCountry", 1);
  assert.deepEqual((await calls(page, "SwitchCountry"))[0].args, ["SE"]);
  await page.waitForFunction(() => !document.getElementById("countriesDialog").open);
  assert.deepEqual(errors, []);
});

test("the glyph by platform: flag characters, flag images on Windows, a badge without an image", async (t) => {
  const view = readyView({ countries: ["DE", "BR", "US"] });
  const linux = await sheet(t, { view });
  const glyph = (page, code) => page.locator(`#countryList .country-row[data-code="${code}"] .country-glyph`);
  assert.equal(await glyph(linux.page, "DE").textContent(), "🇩🇪");
  assert.equal(await glyph(linux.page, "US").textContent(), "🇺🇸");
  assert.equal(await glyph(linux.page, "DE").locator("img").count(), 0);
  assert.equal(await glyph(linux.page, "").locator(".globe-icon").count(), 1);

  const windows = await sheet(t, { view, platform: "Win32" });
  const de = glyph(windows.page, "DE").locator("img");
  assert.equal(await de.getAttribute("src"), "flags/de.svg");
  assert.equal(await de.evaluate((img) => img.complete && img.naturalWidth > 0), true);
  const br = glyph(windows.page, "BR").locator("img");
  await windows.page.waitForFunction(() => document.querySelector('[data-code="BR"] img')?.complete);
  assert.equal(await br.getAttribute("src"), "flags/br.png");
  const sizes = await br.evaluate((img) => [img.getBoundingClientRect().width, img.parentElement.getBoundingClientRect().width]);
  assert.ok(Math.abs(sizes[0] / sizes[1] - 1.45) < 0.01, JSON.stringify(sizes));
  assert.equal(await glyph(windows.page, "US").locator(".country-badge").textContent(), "US");
  await shot(windows.page, "countries-windows");
  assert.deepEqual([...linux.errors, ...windows.errors], []);
});

// An init script that stores a catalog saved ageMs before the page's start.
const storeCatalog = (value, ageMs) =>
  `localStorage.setItem(${JSON.stringify(KEY)}, JSON.stringify({version: 1, savedAt: Date.now() - ${ageMs}, ...${JSON.stringify(value)}}));`;

test("the stored list shows while the fresh one loads; one that breaks a rule never shows", async (t) => {
  const loading = readyView({ countryStatus: "loading", countries: null });
  const kept = { accountID: "acct-1", countries: ["JP", "TR"] };
  const { page, errors } = await sheet(t, { view: loading, setup: storeCatalog(kept, 60000) });
  assert.deepEqual(await rowNames(page), ["Подключить: Автоматически", "Подключить: Япония", "Подключить: Турция"]);
  assert.equal(await page.locator("#countryCount").textContent(), "Загружаем страны…");
  assert.equal(await page.locator("#countriesNotice").textContent(), "Загружаем страны…");
  await shot(page, "countries-stored");

  // The fresh list replaces it, in the page and in storage.
  await setView(page, readyView());
  await page.clock.runFor(700);
  await page.waitForFunction(() => document.querySelectorAll("#countryList .country-row").length === 4);
  const saved = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), KEY));
  assert.deepEqual([saved.accountID, saved.countries, saved.version], ["acct-1", ["DE", "NL", "SE"], 1]);
  // Signing out removes it.
  await setView(page, signedOutView());
  await page.clock.runFor(700);
  await page.waitForFunction((k) => localStorage.getItem(k) === null, KEY);

  const refused = [
    ["another account", { accountID: "acct-2", countries: ["JP"] }, 60000],
    ["7 days and 1 ms old", kept, 604800001],
    ["saved in the future", kept, -60000],
    ["a lower-case code", { accountID: "acct-1", countries: ["JP", "tr"] }, 60000],
  ];
  for (const [name, value, age] of refused) {
    const other = await sheet(t, { view: loading, setup: storeCatalog(value, age) });
    await roundTrip(other.page);
    assert.deepEqual(await rowNames(other.page), ["Подключить: Автоматически"], name);
    assert.equal(await other.page.locator("#countriesNotice").textContent(), "Загружаем страны…", name);
    errors.push(...other.errors);
  }
  assert.deepEqual(errors, []);
});

test("an unchanged record keeps the list's rows; a new selection rebuilds them", async (t) => {
  const { page, errors } = await sheet(t, { view: readyView() });
  await page.evaluate(() => {
    window.__row = document.querySelector("#countryList .country-row");
  });
  const polls = (await calls(page, "View")).length;
  await page.clock.runFor(700);
  await waitForCalls(page, "View", polls + 1);
  await roundTrip(page);
  assert.equal(await page.evaluate(() => window.__row === document.querySelector("#countryList .country-row")), true);
  await setView(page, readyView({ selectedCountry: "NL" }));
  await page.clock.runFor(700);
  await page.waitForFunction(() => document.querySelector("#countryList .selected")?.dataset.code === "NL");
  assert.equal(await page.evaluate(() => window.__row === document.querySelector("#countryList .country-row")), false);
  assert.deepEqual(errors, []);
});
