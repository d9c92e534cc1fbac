// The update presentation, straight from the module, over tables of update views.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  presentUpdate,
  progressLabel,
  progressLine,
  startupLineKey,
  versionsLine,
} from "../../../app/frontend/updates.mjs";
import { readyUpdateView, updateView } from "../harness.mjs";

test("presentUpdate: progress is a whole percentage of finite numbers with a total above 0", () => {
  const cases = [
    [512, 1024, 50],
    [0, 1024, 0],
    [1024, 1024, 100],
    [1, 3, 33],
    [2, 3, 67],
    [512, 0, 0],
    [0, 0, 0],
    [2048, 1024, 100],
    [-5, 1024, 0],
    [512, -1024, 0],
    [Number.NaN, 1024, 0],
    [512, Number.POSITIVE_INFINITY, 0],
    ["512", 1024, 0],
    [512, "1024", 0],
    [undefined, undefined, 0],
  ];
  for (const [downloaded, total, want] of cases) {
    const p = presentUpdate(updateView({ state: "downloading", downloaded_bytes: downloaded, total_bytes: total }), "ru");
    assert.equal(p.progress, want, `${downloaded} of ${total}`);
  }
  const half = presentUpdate(updateView({ state: "downloading", downloaded_bytes: 512, total_bytes: 1024 }), "ru");
  assert.equal(progressLabel(half, "ru"), "Скачиваем обновление: 50%");
  assert.equal(progressLabel(half, "en"), "Downloading update: 50%");
  assert.equal(progressLine(half, "ru"), "50% · 512\u00a0Б из 1,0\u00a0КБ");
  const big = presentUpdate(updateView({ state: "downloading", downloaded_bytes: 31457280, total_bytes: 83886080 }), "en");
  assert.equal(progressLine(big, "en"), "38% · 30.0\u00a0MB of 80.0\u00a0MB");
});

test("presentUpdate: the status text of each state, in both languages, and the error codes over it", () => {
  const cases = [
    [{ state: "checking" }, "checking", "Проверяем обновления…", "Checking for updates…"],
    [{ state: "up_to_date" }, "current", "Установлена последняя версия", "You have the latest version"],
    [{ state: "downloading" }, "downloading", "Скачиваем обновление", "Downloading update"],
    [readyUpdateView(true), "ready", "Обновление готово", "Update ready"],
    [readyUpdateView(true, { state: "waiting_for_idle" }), "ready", "Обновление готово", "Update ready"],
    [
      readyUpdateView(false),
      "waiting",
      "Обновление готово — установим после отключения",
      "Update ready — installs after disconnection",
    ],
    [{ state: "applying" }, "applying", "Устанавливаем обновление…", "Installing update…"],
    [{ state: "rolling_back" }, "rolling_back", "Восстанавливаем предыдущую версию…", "Restoring the previous version…"],
    [{ state: "failed" }, "failed", "Не удалось получить обновление. Повторите попытку.", "Could not download the update. Try again."],
    [{ state: "paused" }, "failed", "Не удалось получить обновление. Повторите попытку.", "Could not download the update. Try again."],
    [{ state: 7 }, "failed", "Не удалось получить обновление. Повторите попытку.", "Could not download the update. Try again."],
    [{ state: "failed", error_code: "update_unavailable" }, "unavailable", "Проверка обновлений пока недоступна", "Update checks are currently unavailable"],
    [
      readyUpdateView(true, { error_code: "update_busy" }),
      "busy",
      "Отключите VPN и дождитесь завершения действия, затем повторите.",
      "Disconnect VPN and wait for the current action to finish, then retry.",
    ],
    [
      readyUpdateView(true, { error_code: "update_bridge_failed" }),
      "bridge",
      "Не удалось подготовить обновление. Попробуйте ещё раз.",
      "Could not prepare the update. Try again.",
    ],
    // A failed check shows the state's own text; so do the service's own codes.
    [{ state: "up_to_date", error_code: "update_check_failed" }, "current", "Установлена последняя версия", "You have the latest version"],
    [{ state: "failed", error_code: "check_failed" }, "failed", "Не удалось получить обновление. Повторите попытку.", "Could not download the update. Try again."],
  ];
  for (const [overrides, key, ru, en] of cases) {
    const view = updateView(overrides);
    const label = JSON.stringify(overrides);
    assert.equal(presentUpdate(view, "ru").statusKey, key, label);
    assert.equal(presentUpdate(view, "ru").status, ru, label);
    assert.equal(presentUpdate(view, "en").status, en, label);
    // Any language but English reads Russian.
    assert.equal(presentUpdate(view, "de").status, ru, label);
  }
  for (const view of [null, undefined, "ready", 5, [], {}]) {
    const p = presentUpdate(view, "ru");
    assert.equal(p.state, "failed");
    assert.equal(p.canInstall, false);
    assert.equal(p.banner, false);
    assert.equal(p.notes, "");
  }
});

test("presentUpdate: can install, the banner, the action and its label", () => {
  const cases = [
    // view, canInstall, banner, bannerStep, action, actionLabel, manual
    [readyUpdateView(true), true, true, false, "install", "install", true],
    [readyUpdateView(true, { state: "waiting_for_idle" }), true, true, false, "install", "install", true],
    [readyUpdateView(false), false, true, false, "check", "check", false],
    // A ready flag outside the two states, or canInstall without a ready release, offers nothing.
    [readyUpdateView(true, { state: "applying" }), false, false, true, "check", "check", true],
    [readyUpdateView(true, { ready: false }), false, false, false, "check", "check", false],
    [readyUpdateView(true, { canInstall: "true" }), false, true, false, "check", "check", false],
    [updateView({ state: "downloading" }), false, false, true, "check", "check", false],
    [updateView({ state: "rolling_back" }), false, false, true, "check", "check", false],
    [updateView({ state: "checking" }), false, false, false, "check", "check", false],
    [updateView({ state: "failed" }), false, false, false, "check", "retry", false],
    [updateView({ state: "up_to_date" }), false, false, false, "check", "check", false],
  ];
  for (const [view, canInstall, banner, bannerStep, action, actionLabel, manual] of cases) {
    const p = presentUpdate(view, "ru");
    const label = `${view.state} ready=${view.ready} canInstall=${view.canInstall}`;
    assert.deepEqual(
      [p.canInstall, p.banner, p.bannerStep, p.action, p.actionLabel, p.manual],
      [canInstall, banner, bannerStep, action, actionLabel, manual],
      label,
    );
  }
  for (const state of ["checking", "applying", "rolling_back"]) assert.equal(presentUpdate({ state }, "ru").moving, true);
  for (const state of ["downloading", "ready", "up_to_date", "failed"]) assert.equal(presentUpdate({ state }, "ru").moving, false);
});

test("presentUpdate: notes by language cut to 1024 characters, versions cut to 80", () => {
  const view = readyUpdateView(true, { notes_ru: "я".repeat(5000), notes_en: "e".repeat(5000) });
  assert.equal(presentUpdate(view, "ru").notes, "я".repeat(1024));
  assert.equal(presentUpdate(view, "en").notes, "e".repeat(1024));
  // Characters, not code units: a character outside the basic plane is never split.
  assert.equal(presentUpdate({ notes_ru: "🙂".repeat(2000) }, "ru").notes, "🙂".repeat(1024));
  assert.equal(presentUpdate({ notes_ru: "a\n\tb" }, "ru").notes, "a\n\tb");
  assert.equal(presentUpdate({ notes_ru: 5 }, "ru").notes, "");
  assert.equal(presentUpdate({}, "en").notes, "");

  const long = presentUpdate({ installed_version: "1".repeat(200), available_version: "2".repeat(81) }, "ru");
  assert.equal(long.installedVersion, "1".repeat(80));
  assert.equal(long.availableVersion, "2".repeat(80));
  assert.equal(presentUpdate({ installed_version: 1 }, "ru").installedVersion, "");
  assert.equal(versionsLine(presentUpdate(readyUpdateView(true), "ru"), "ru"), "Установлена: 0.1.0 · Доступна: 0.1.1");
  assert.equal(versionsLine(presentUpdate(updateView({ installed_version: "0.1.1" }), "en"), "en"), "Installed: 0.1.1");
  assert.equal(versionsLine(presentUpdate({ available_version: "0.2.0" }, "en"), "en"), "Available: 0.2.0");
  assert.equal(versionsLine(presentUpdate({}, "en"), "en"), "");
});

test("startupLineKey: the view's startup error first, then the command's, then availability", () => {
  const cases = [
    [{ launchAtLoginAvailable: true, startupError: "" }, "", ""],
    [{ launchAtLoginAvailable: false, startupError: "" }, "", "startupUnavailable"],
    [{ launchAtLoginAvailable: true, startupError: "autostart_failed" }, "", "startupFailed"],
    [{ launchAtLoginAvailable: true, startupError: "autostart_rollback_failed" }, "", "startupRollback"],
    [{ launchAtLoginAvailable: false, startupError: "autostart_failed" }, "", "startupFailed"],
    [{ launchAtLoginAvailable: true, startupError: "something_else" }, "", "startupFailed"],
    [{ launchAtLoginAvailable: true, startupError: "" }, "autostart_failed", "startupFailed"],
    [{ launchAtLoginAvailable: true, startupError: "" }, "autostart_rollback_failed", "startupRollback"],
    [{ launchAtLoginAvailable: true, startupError: "autostart_failed" }, "autostart_rollback_failed", "startupFailed"],
    // Other command codes are not the line's.
    [{ launchAtLoginAvailable: true, startupError: "" }, "preferences_failed", ""],
    [{ launchAtLoginAvailable: "yes", startupError: 3 }, "", "startupUnavailable"],
  ];
  for (const [view, notice, want] of cases) {
    assert.equal(startupLineKey(view, notice), want, `${JSON.stringify(view)} ${notice}`);
  }
  assert.equal(startupLineKey(null, ""), "startupUnavailable");
});
