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
  await opened.page.waitForFunction(() =>
    ["VPN не подключен", "VPN not connected"].includes(document.getElementById("statusTitle").textContent),
  );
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
      assert.equal(await barNode.getAttribute("aria-valuetext"), "50% · 512\u00a0Б из 1,0\u00a0КБ");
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

test("the banner installs a release the app may install, and shows the install under way", async (t) => {
  const { page, errors } = await open(t, {
    view: readyView(),
    answers: { UpdateStatus: readyUpdateView(true) },
    defer: ["InstallUpdate"],
  });
  await openCountries(page);
  const button = banner(page).locator(".banner-button");
  await button.waitFor({ state: "visible" });
  assert.equal(await button.textContent(), "Обновить");
  const reads = (await calls(page, "UpdateStatus")).length;
  await button.click();
  await waitForCalls(page, "InstallUpdate", 1);
  assert.deepEqual((await calls(page, "InstallUpdate"))[0].args, ["rel-0.1.1", "e1"]);
  // While the call runs: the install under way, the window's closing announced, a moving bar.
  await page.waitForFunction(() => document.querySelector("#countriesBanner .banner-title").textContent === "Устанавливаем обновление…");
  assert.equal(await banner(page).locator(".banner-manual").textContent(), "Приложение закроется для установки и откроется снова.");
  assert.equal(await banner(page).locator(".update-bar").getAttribute("data-moving"), "true");
  assert.equal(await button.isVisible(), false);
  await shotOf(page, banner(page), "updates-banner-installing");
  // The tunnel is in the way: the answer's text until the next action, and a fresh read at once.
  await settle(page, "InstallUpdate", "update_busy");
  await page.waitForFunction(() =>
    document.querySelector("#countriesBanner .banner-title").textContent.startsWith("Отключите VPN"));
  await waitForCalls(page, "UpdateStatus", reads + 1);
  assert.equal(await button.isEnabled(), true);
  assert.equal(await button.textContent(), "Обновить");
  await shotOf(page, banner(page), "updates-banner-busy");

  // The owner bridge could not be prepared: the app stays, and so does the offer.
  await button.click();
  await settle(page, "InstallUpdate", "update_bridge_failed");
  await page.waitForFunction(() =>
    document.querySelector("#countriesBanner .banner-title").textContent === "Не удалось подготовить обновление. Попробуйте ещё раз.");
  assert.equal(await calls(page, "CheckForUpdates").then((c) => c.length), 0);
  assert.deepEqual(errors, []);
});

test("ready without canInstall shows waiting, no install button, and the banner checks again", async (t) => {
  const { page, errors } = await open(t, { view: readyView(), answers: { UpdateStatus: readyUpdateView(false) } });
  await openSettings(page);
  const status = group(page).locator(".updates-status");
  await page.waitForFunction(() => document.querySelector("#updatesGroup .updates-status").textContent !== "");
  assert.equal(await status.textContent(), "Обновление готово — установим после отключения");
  assert.equal(await group(page).locator(".updates-install").isVisible(), false);
  assert.equal(await group(page).locator(".updates-manual").isVisible(), false);
  await page.locator("#settingsDialog [data-back]").click();
  await openCountries(page);
  const button = banner(page).locator(".banner-button");
  assert.equal(await button.textContent(), "Проверить обновления");
  await button.click();
  await waitForCalls(page, "CheckForUpdates", 1);
  assert.equal((await calls(page, "InstallUpdate")).length, 0);
  assert.deepEqual(errors, []);
});

test("the settings' check: disabled while it runs, its code shown, a failure reads the state's own text", async (t) => {
  const { page, errors } = await open(t, {
    view: readyView(),
    answers: { UpdateStatus: updateView() },
    defer: ["CheckForUpdates"],
  });
  await openSettings(page);
  const check = group(page).locator(".updates-check");
  const status = group(page).locator(".updates-status");
  await page.waitForFunction(() => document.querySelector("#updatesGroup .updates-status").textContent !== "");
  await check.click();
  await waitForCalls(page, "CheckForUpdates", 1);
  assert.equal(await check.isDisabled(), true);
  await settle(page, "CheckForUpdates", "update_unavailable");
  await page.waitForFunction(() =>
    document.querySelector("#updatesGroup .updates-status").textContent === "Проверка обновлений пока недоступна");
  assert.equal(await check.isEnabled(), true);
  // A rejected call is "update_check_failed", which shows the state's text.
  await check.click();
  await settle(page, "CheckForUpdates", null, true);
  await page.waitForFunction(() =>
    document.querySelector("#updatesGroup .updates-status").textContent === "Установлена последняя версия");
  assert.equal(await check.isEnabled(), true);
  assert.equal((await calls(page, "CheckForUpdates")).length, 2);
  assert.equal(await status.isVisible(), true);
  assert.deepEqual(errors, []);
});

test("release notes holding markup show as text and run nothing", async (t) => {
  const markup = '<img src=x onerror="window.__ran=1"><script>window.__ran=2</script><b>bold</b>\nline two';
  const { page, errors } = await open(t, {
    view: readyView(),
    answers: { UpdateStatus: readyUpdateView(true, { notes_ru: markup }) },
  });
  const requests = [];
  page.on("request", (r) => requests.push(new URL(r.url()).pathname));
  await openSettings(page);
  const notes = group(page).locator(".updates-notes");
  await notes.waitFor({ state: "visible" });
  assert.equal(await notes.locator("summary").textContent(), "Что нового");
  await notes.locator("summary").click();
  const text = notes.locator(".updates-notes-text");
  await text.waitFor({ state: "visible" });
  assert.equal(await text.textContent(), markup);
  assert.equal(await text.innerText(), markup);
  // No element came of the notes, nothing was fetched for them, nothing ran.
  assert.equal(await page.locator("#updatesGroup img, #updatesGroup script, #updatesGroup b").count(), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(requests.filter((p) => p === "/x"), []);
  await group(page).scrollIntoViewIfNeeded();
  await shotOf(page, group(page), "updates-settings-notes");
  assert.deepEqual(errors, []);
});

test("the long steps show a moving bar, also under reduced motion", async (t) => {
  for (const reducedMotion of ["no-preference", "reduce"]) {
    for (const state of ["checking", "applying", "rolling_back"]) {
      const { page, errors } = await open(t, {
        view: readyView(),
        reducedMotion,
        answers: { UpdateStatus: updateView({ state }) },
      });
      await openSettings(page);
      const fill = group(page).locator(".update-bar-fill");
      await fill.waitFor({ state: "visible" });
      const running = await fill.evaluate((node) =>
        node.getAnimations().filter((a) => a.playState === "running" && a.animationName === "update-moving").length,
      );
      assert.equal(running, 1, `${state} ${reducedMotion}`);
      assert.deepEqual(errors, []);
    }
  }
  // The download's bar fills instead; nothing moves.
  const { page } = await open(t, {
    view: readyView(),
    reducedMotion: "reduce",
    answers: { UpdateStatus: updateView({ state: "downloading", downloaded_bytes: 1, total_bytes: 4 }) },
  });
  await openSettings(page);
  const fill = group(page).locator(".update-bar-fill");
  await fill.waitFor({ state: "visible" });
  assert.equal(await fill.evaluate((node) => node.getAnimations().length), 0);
});

test("a failing read leaves no stale ready: the banner goes and the status reads unavailable", async (t) => {
  const { page, errors } = await open(t, { view: readyView(), defer: ["UpdateStatus"] });
  await settle(page, "UpdateStatus", readyUpdateView(true));
  await openCountries(page);
  await banner(page).waitFor({ state: "visible" });
  await page.clock.runFor(3000);
  await settle(page, "UpdateStatus", null, true);
  await banner(page).waitFor({ state: "hidden" });
  await page.locator("#countriesDialog [data-back]").click();
  await openSettings(page);
  assert.equal(await group(page).locator(".updates-status").textContent(), "Проверка обновлений пока недоступна");
  assert.equal(await group(page).locator(".updates-install").isVisible(), false);
  // The versions of the last good view stay.
  assert.equal(await group(page).locator(".updates-versions").textContent(), "Установлена: 0.1.0 · Доступна: 0.1.1");
  // An answer that is no record counts the same.
  await page.clock.runFor(3000);
  await settle(page, "UpdateStatus", readyUpdateView(true));
  await page.waitForFunction(() => document.querySelector("#updatesGroup .updates-status").textContent === "Обновление готово");
  await page.clock.runFor(3000);
  await settle(page, "UpdateStatus", "ready");
  await page.waitForFunction(() =>
    document.querySelector("#updatesGroup .updates-status").textContent === "Проверка обновлений пока недоступна");
  assert.deepEqual(errors, []);
});

test("the launch-at-login line: unavailable, failed and rollback, and hidden when all is well", async (t) => {
  const cases = [
    [{ launchAtLoginAvailable: false }, "Автозапуск доступен после установки приложения.", false],
    [{ launchAtLoginAvailable: true }, "", true],
    [{ startupError: "autostart_failed" }, "Не удалось изменить автозапуск. Повторите попытку.", true],
    [
      { startupError: "autostart_rollback_failed" },
      "Не удалось восстановить автозапуск. Проверьте его в параметрах Windows.",
      true,
    ],
  ];
  for (const [overrides, line, enabled] of cases) {
    const { page, errors } = await open(t, {
      view: readyView(),
      platform: "Win32",
      answers: { UpdateStatus: updateView(overrides) },
    });
    await waitForCalls(page, "UpdateStatus", 1);
    await page.locator("#settingsTab").click();
    const launchLine = page.locator("#launchGroup .launch-line");
    await page.waitForFunction((want) => document.querySelector("#launchGroup .launch-line").textContent === want, line);
    assert.equal(await launchLine.isVisible(), line !== "", line);
    assert.equal(await page.locator("#launchAtLogin").isEnabled(), enabled, line);
    if (line !== "") await shotOf(page, page.locator("#launchGroup"), `updates-launch-${overrides.startupError || "unavailable"}`);
    assert.deepEqual(errors, []);
  }
});

test("the banner and the group in place, in the dark and the light theme", async (t) => {
  for (const appearance of ["dark", "light"]) {
    const { page, errors } = await open(t, {
      view: readyView(),
      appearance,
      answers: { UpdateStatus: readyUpdateView(true) },
    });
    await openCountries(page);
    await banner(page).waitFor({ state: "visible" });
    // The banner heads the sheet, above the country list, inside the sheet's width.
    const [bannerBox, listBox] = [await banner(page).boundingBox(), await page.locator("#countryList").boundingBox()];
    assert.ok(bannerBox.y + bannerBox.height <= listBox.y, JSON.stringify([bannerBox, listBox]));
    assert.ok(bannerBox.x >= 0 && bannerBox.x + bannerBox.width <= 480, JSON.stringify(bannerBox));
    await page.screenshot({ path: join(ARTIFACTS, `updates-countries-${appearance}.png`) });
    await page.locator("#countriesDialog [data-back]").click();
    await openSettings(page);
    await page.screenshot({ path: join(ARTIFACTS, `updates-settings-page-${appearance}.png`) });
    assert.deepEqual(errors, []);
  }
});

test("the settings' install button sends the view's release and epoch and waits for its answer", async (t) => {
  const { page, errors } = await open(t, {
    view: readyView(),
    answers: { UpdateStatus: readyUpdateView(true, { epoch: "e7", release_id: "rel-2" }) },
    defer: ["InstallUpdate"],
  });
  await openSettings(page);
  const install = group(page).locator(".updates-install");
  await install.waitFor({ state: "visible" });
  assert.equal(await install.textContent(), "Обновить");
  await install.click();
  await waitForCalls(page, "InstallUpdate", 1);
  assert.deepEqual((await calls(page, "InstallUpdate"))[0].args, ["rel-2", "e7"]);
  assert.equal(await group(page).locator(".updates-check").isDisabled(), true);
  assert.equal(await group(page).locator(".updates-status").textContent(), "Устанавливаем обновление…");
  assert.equal(await group(page).locator(".updates-manual").isVisible(), true);
  await shotOf(page, group(page), "updates-settings-installing");
  await settle(page, "InstallUpdate", "");
  await page.waitForFunction(() => document.querySelector("#updatesGroup .updates-status").textContent === "Обновление готово");
  assert.equal((await calls(page, "InstallUpdate")).length, 1);
  assert.deepEqual(errors, []);
});
