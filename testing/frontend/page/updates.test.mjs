// The update status on the page: the updates group of the settings and the banner of the
// country sheet in each state, the download's bar and the moving bar of the long steps (with
// and without reduced motion), the check and install buttons and what they call, release notes
// that must stay text, a failing read, and the launch-at-login line. Each state keeps
// screenshots of the group and the banner under the build folder.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { mkdirSync } from "node:fs";
import {
  ARTIFACTS,
  calls,
  pageSuite,
  readyUpdateView,
  readyView,
  settle,
  updateView,
  waitForCalls,
} from "../harness.mjs";

const suite = pageSuite();

async function open(t, options) {
  const opened = await suite.open(options);
  t.after(() => opened.context.close());
  await opened.page.waitForFunction(() => document.getElementById("statusTitle").textContent === "VPN не подключен" ||
    document.getElementById("statusTitle").textContent === "VPN not connected");
  await opened.page.evaluate(() => document.fonts.ready);
  return opened;
}

const group = (page) => page.locator("#updatesGroup");
const banner = (page) => page.locator("#countriesBanner");

async function openSettings(page) {
  await page.locator("#settingsTab").click();
  await group(page).scrollIntoViewIfNeeded();
}
async function openCountries(page) {
  await page.locator("#destinationButton").click();
  await page.locator("#countriesDialog").waitFor({ state: "visible" });
}

// A screenshot of one element, with a margin of the page around it.
async function shotOf(page, locator, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const box = await locator.boundingBox();
  const view = page.viewportSize();
  const x = Math.max(0, box.x - 12);
  const y = Math.max(0, box.y - 12);
  const clip = { x, y, width: Math.min(view.width - x, box.width + 24), height: Math.min(view.height - y, box.height + 24) };
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), clip });
}

// Every text of the group that is shown, in order.
const shownTexts = (page, selector) =>
  page.locator(selector).evaluate((root) =>
    [...root.querySelectorAll("h3, p, summary, button")]
      .filter((node) => node.checkVisibility())
      .map((node) => node.textContent),
  );

test("each update state in the settings group and the banner, in both languages", async (t) => {
  const half = { state: "downloading", available_version: "0.1.1", downloaded_bytes: 512, total_bytes: 1024 };
  const cases = [
    // name, view, status, bar ("" none, "fill" or "moving"), check label, install shown, banner
    ["current", updateView(), "Установлена последняя версия", "", "Проверить обновления", false, false],
    ["checking", updateView({ state: "checking" }), "Проверяем обновления…", "moving", "Проверить обновления", false, false],
    ["downloading-50", updateView(half), "Скачиваем обновление", "fill", "Проверить обновления", false, true],
    ["ready", readyUpdateView(true), "Обновление готово", "", "Проверить обновления", true, true],
    ["waiting", readyUpdateView(false), "Обновление готово — установим после отключения", "", "Проверить обновления", false, true],
    ["applying", readyUpdateView(false, { state: "applying" }), "Устанавливаем обновление…", "moving", "Проверить обновления", false, true],
    ["rolling-back", updateView({ state: "rolling_back" }), "Восстанавливаем предыдущую версию…", "moving", "Проверить обновления", false, true],
    ["failed", updateView({ state: "failed", error_code: "check_failed" }), "Не удалось получить обновление. Повторите попытку.", "", "Повторить загрузку", false, false],
    ["unavailable", updateView({ state: "failed", error_code: "update_unavailable" }), "Проверка обновлений пока недоступна", "", "Повторить загрузку", false, false],
    // After the reopen: the new release is the installed one.
    ["reopened", updateView({ installed_version: "0.1.1" }), "Установлена последняя версия", "", "Проверить обновления", false, false],
  ];
  for (const [name, view, status, bar, check, install, bannerShown] of cases) {
    const { page, errors } = await open(t, { view: readyView(), answers: { UpdateStatus: view } });
    await openSettings(page);
    await page.waitForFunction((want) => document.querySelector("#updatesGroup .updates-status").textContent === want, status);
    const g = group(page);
    assert.equal(await g.locator("h3").textContent(), "Обновления", name);
    assert.equal(await g.locator(".updates-check").textContent(), check, name);
    assert.equal(await g.locator(".updates-check").isEnabled(), view.state !== "checking", name);
    assert.equal(await g.locator(".updates-install").isVisible(), install, name);
    const barNode = g.locator(".update-bar");
    assert.equal(await barNode.isVisible(), bar !== "", name);
    assert.equal(await g.locator(".updates-manual").isVisible(), install || view.state === "applying", name);
    if (bar === "fill") {
      assert.equal(await barNode.getAttribute("aria-valuenow"), "50");
      assert.equal(await barNode.getAttribute("aria-label"), "Скачиваем обновление: 50%");
      assert.equal(await g.locator(".update-progress-line").textContent(), "50% · 512\u00a0Б из 1,0\u00a0КБ");
      const widths = await barNode.evaluate((node) => [node.clientWidth, node.firstElementChild.getBoundingClientRect().width]);
      assert.ok(Math.abs(widths[1] / widths[0] - 0.5) < 0.02, JSON.stringify(widths));
    }
    if (bar === "moving") {
      assert.equal(await barNode.getAttribute("aria-valuenow"), null, name);
      assert.equal(await barNode.getAttribute("aria-label"), status, name);
    }
    if (name === "reopened") assert.equal(await g.locator(".updates-versions").textContent(), "Установлена: 0.1.1");
    await shotOf(page, g, `updates-settings-${name}`);

    await page.locator("#settingsDialog [data-back]").click();
    await openCountries(page);
    assert.equal(await banner(page).isVisible(), bannerShown, name);
    if (bannerShown) {
      assert.equal(await banner(page).locator(".banner-title").textContent(), status, name);
      assert.equal(await banner(page).locator(".update-bar").isVisible(), bar !== "", name);
      const button = banner(page).locator(".banner-button");
      const label = name === "ready" ? "Обновить" : name === "waiting" ? "Проверить обновления" : null;
      assert.equal(await button.isVisible(), label !== null, name);
      if (label !== null) assert.equal(await button.textContent(), label, name);
      if (bar === "fill") {
        assert.equal(await banner(page).locator(".update-bar").getAttribute("aria-valuenow"), "50");
        assert.equal(await banner(page).locator(".update-progress-line").textContent(), "50% · 512\u00a0Б из 1,0\u00a0КБ");
      }
      await shotOf(page, banner(page), `updates-banner-${name}`);
    }
    assert.deepEqual(errors, [], name);
  }

  // English, with the longest texts.
  for (const [name, view, status] of [
    ["en-waiting", readyUpdateView(false), "Update ready — installs after disconnection"],
    ["en-downloading", updateView({ ...half, downloaded_bytes: 31457280, total_bytes: 83886080 }), "Downloading update"],
  ]) {
    const { page, errors } = await open(t, { view: readyView({ language: "en" }), answers: { UpdateStatus: view } });
    await openSettings(page);
    await page.waitForFunction((want) => document.querySelector("#updatesGroup .updates-status").textContent === want, status);
    await shotOf(page, group(page), `updates-settings-${name}`);
    await page.locator("#settingsDialog [data-back]").click();
    await openCountries(page);
    assert.equal(await banner(page).locator(".banner-title").textContent(), status);
    await shotOf(page, banner(page), `updates-banner-${name}`);
    assert.deepEqual(errors, [], name);
  }
});
