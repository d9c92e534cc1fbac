// The update state on the page: the banner at the top of the country sheet, the "Updates"
// group of the settings and the line under the launch-at-login switch. All of it is painted
// from the last update view the app answered (its keys as the bridge sends them) through
// `presentUpdate`. Release notes and versions come from the signed release descriptor but are
// still free text: they are written with textContent only, never as markup.
import { formatTrafficBytes } from "./home-traffic.mjs";

const TEXTS = Object.freeze({
  legend: ["Обновления", "Updates"],
  check: ["Проверить обновления", "Check for updates"],
  install: ["Обновить", "Update"],
  retry: ["Повторить загрузку", "Retry download"],
  checking: ["Проверяем обновления…", "Checking for updates…"],
  current: ["Установлена последняя версия", "You have the latest version"],
  downloading: ["Скачиваем обновление", "Downloading update"],
  ready: ["Обновление готово", "Update ready"],
  waiting: ["Обновление готово — установим после отключения", "Update ready — installs after disconnection"],
  applying: ["Устанавливаем обновление…", "Installing update…"],
  rolling_back: ["Восстанавливаем предыдущую версию…", "Restoring the previous version…"],
  failed: ["Не удалось получить обновление. Повторите попытку.", "Could not download the update. Try again."],
  unavailable: ["Проверка обновлений пока недоступна", "Update checks are currently unavailable"],
  manual: ["Приложение закроется для установки и откроется снова.", "The app will close to update, then reopen."],
  busy: [
    "Отключите VPN и дождитесь завершения действия, затем повторите.",
    "Disconnect VPN and wait for the current action to finish, then retry.",
  ],
  bridge: ["Не удалось подготовить обновление. Попробуйте ещё раз.", "Could not prepare the update. Try again."],
  startupUnavailable: ["Автозапуск доступен после установки приложения.", "Launch at login is available after installation."],
  startupFailed: ["Не удалось изменить автозапуск. Повторите попытку.", "Could not change launch at login. Try again."],
  startupRollback: [
    "Не удалось восстановить автозапуск. Проверьте его в параметрах Windows.",
    "Could not restore launch at login. Check it in Windows settings.",
  ],
  installed: ["Установлена", "Installed"],
  available: ["Доступна", "Available"],
  notes: ["Что нового", "What’s new"],
  // The bytes of a download: "<done> of <total>".
  of: ["из", "of"],
});

// The text of key; Russian unless the language is "en".
export function updateText(key, language) {
  return Object.hasOwn(TEXTS, key) ? TEXTS[key][language === "en" ? 1 : 0] : "";
}

const NOTES_LIMIT = 1024;
const VERSION_LIMIT = 80;
const INSTALLABLE = Object.freeze(["ready", "waiting_for_idle"]);
// The long steps whose length nobody knows: a bar that moves, not one that fills.
const MOVING = Object.freeze(["checking", "applying", "rolling_back"]);
// The steps of an install already under way, which the banner follows until the window closes.
const BANNER_STEPS = Object.freeze(["downloading", "applying", "rolling_back"]);
const STATUS = Object.freeze({
  checking: "checking",
  up_to_date: "current",
  downloading: "downloading",
  applying: "applying",
  rolling_back: "rolling_back",
});
// Status texts that report a fault, shown in the danger colour in the settings.
const DANGER = Object.freeze(["failed", "busy", "bridge"]);
const ERROR_STATUS = Object.freeze({
  update_unavailable: "unavailable",
  update_busy: "busy",
  update_bridge_failed: "bridge",
});

// The first limit characters of a text (whole code points), "" for anything else.
function cut(value, limit) {
  if (typeof value !== "string") return "";
  if (value.length <= limit) return value;
  return Array.from(value).slice(0, limit).join("");
}

const finite = (n) => typeof n === "number" && Number.isFinite(n);

// What the page shows of an update view: {state, canInstall, progress, moving, downloaded,
// total, notes, installedVersion, availableVersion, banner, bannerStep, manual, action,
// actionLabel, statusKey, status}. Keys name texts of updateText. Any value is accepted: a
// missing or malformed field reads as absent.
export function presentUpdate(view, language) {
  const v = view !== null && typeof view === "object" ? view : {};
  const state = typeof v.state === "string" ? v.state : "failed";
  const installable = INSTALLABLE.includes(state);
  const canInstall = v.ready === true && v.canInstall === true && installable;
  let progress = 0;
  const downloaded = finite(v.downloaded_bytes) ? v.downloaded_bytes : 0;
  const total = finite(v.total_bytes) ? v.total_bytes : 0;
  if (finite(v.downloaded_bytes) && finite(v.total_bytes) && v.total_bytes > 0) {
    progress = Math.round(Math.min(100, Math.max(0, (v.downloaded_bytes / v.total_bytes) * 100)));
  }
  const banner = v.ready === true && installable;
  let statusKey;
  if (installable) statusKey = canInstall ? "ready" : "waiting";
  else statusKey = Object.hasOwn(STATUS, state) ? STATUS[state] : "failed";
  if (typeof v.error_code === "string" && Object.hasOwn(ERROR_STATUS, v.error_code)) {
    statusKey = ERROR_STATUS[v.error_code];
  }
  return {
    state,
    canInstall,
    progress,
    moving: MOVING.includes(state),
    downloaded: Math.max(0, Math.min(downloaded, total)),
    total: Math.max(0, total),
    notes: cut(language === "en" ? v.notes_en : v.notes_ru, NOTES_LIMIT),
    installedVersion: cut(v.installed_version, VERSION_LIMIT),
    availableVersion: cut(v.available_version, VERSION_LIMIT),
    banner,
    // The banner also follows a download and an install, with the bar and without a button.
    bannerStep: !banner && BANNER_STEPS.includes(state),
    // The app closes for the install and reopens: said before and while it happens.
    manual: canInstall || state === "applying",
    action: canInstall ? "install" : "check",
    actionLabel: canInstall ? "install" : state === "failed" ? "retry" : "check",
    statusKey,
    status: updateText(statusKey, language),
  };
}

// The accessible name of the download bar: "<downloading>: <percent>%".
export function progressLabel(p, language) {
  return `${updateText("downloading", language)}: ${p.progress}%`;
}

// The line under the bar while downloading: "<percent>% · <done> of <total>".
export function progressLine(p, language) {
  const done = formatTrafficBytes(p.downloaded, language);
  const total = formatTrafficBytes(p.total, language);
  return `${p.progress}% · ${done} ${updateText("of", language)} ${total}`;
}

// The versions line: "installed: <v>" and "available: <v>", each only when present.
export function versionsLine(p, language) {
  const parts = [];
  if (p.installedVersion !== "") parts.push(`${updateText("installed", language)}: ${p.installedVersion}`);
  if (p.availableVersion !== "") parts.push(`${updateText("available", language)}: ${p.availableVersion}`);
  return parts.join(" · ");
}

const STARTUP_CODES = Object.freeze(["autostart_failed", "autostart_rollback_failed"]);

// The launch-at-login line's text key, or "" when the line is hidden. view: the update view;
// notice: the command routine's last code.
export function startupLineKey(view, notice) {
  const v = view !== null && typeof view === "object" ? view : {};
  let error = typeof v.startupError === "string" ? v.startupError : "";
  if (error === "" && STARTUP_CODES.includes(notice)) error = notice;
  if (error === "autostart_rollback_failed") return "startupRollback";
  if (error !== "") return "startupFailed";
  return v.launchAtLoginAvailable === true ? "" : "startupUnavailable";
}

// Launch at login can be switched: the app found its authentic, installed launcher.
export const launchAtLoginAvailable = (view) =>
  view !== null && typeof view === "object" && view.launchAtLoginAvailable === true;

function make(doc, tag, className) {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  return node;
}

function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}
function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}
function setDisabled(node, disabled) {
  if (node.disabled !== disabled) node.disabled = disabled;
}
function setAttr(node, name, value) {
  if (value === null) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== value) {
    node.setAttribute(name, value);
  }
}

// A bar of 0 to 100: filled to the percentage while downloading, a moving stripe for the steps
// of unknown length. Answers {root, line, paint(p, language)}; the line under the bar shows the
// bytes of a download.
function makeBar(doc) {
  const root = make(doc, "div", "update-bar");
  root.setAttribute("role", "progressbar");
  root.setAttribute("aria-valuemin", "0");
  root.setAttribute("aria-valuemax", "100");
  const fill = make(doc, "span", "update-bar-fill");
  root.append(fill);
  const line = make(doc, "p", "update-progress-line");
  return {
    root,
    line,
    paint(p, language) {
      const downloading = p.state === "downloading";
      setHidden(root, !(downloading || p.moving));
      setHidden(line, !downloading);
      setAttr(root, "data-moving", p.moving ? "true" : null);
      if (downloading) {
        setAttr(root, "aria-valuenow", String(p.progress));
        setAttr(root, "aria-label", progressLabel(p, language));
        setAttr(root, "aria-valuetext", progressLine(p, language));
        fill.style.width = `${p.progress}%`;
        setText(line, progressLine(p, language));
      } else {
        // A moving bar has no value: it only says that the step is running.
        setAttr(root, "aria-valuenow", null);
        setAttr(root, "aria-valuetext", null);
        setAttr(root, "aria-label", p.status);
        fill.style.width = "";
        setText(line, "");
      }
    },
  };
}

// Builds the updates group into group, the banner into banner and the launch-at-login line
// into launchGroup. hooks: {install(), check(), action()} run the group's install and check
// buttons and the banner's button. Answers paint(p, flags, language) with p from presentUpdate
// and flags {pending, bridge, known, startupKey}; known is false until a first view is read.
export function mountUpdates({ group, banner, launchGroup }, hooks) {
  const doc = group.ownerDocument;

  const legend = make(doc, "h3", "updates-legend");
  const status = make(doc, "p", "updates-status");
  status.setAttribute("aria-live", "polite");
  const versions = make(doc, "p", "settings-line updates-versions");
  const bar = makeBar(doc);
  const manual = make(doc, "p", "settings-line updates-manual");
  const actions = make(doc, "div", "updates-actions");
  const checkButton = make(doc, "button", "secondary updates-check");
  checkButton.type = "button";
  const installButton = make(doc, "button", "primary updates-install");
  installButton.type = "button";
  // Stable names for whoever drives the window from outside (the demo presses "Update").
  status.id = "updateStatusText";
  bar.root.id = "updateProgress";
  checkButton.id = "updateCheck";
  installButton.id = "updateInstall";
  actions.append(installButton, checkButton);
  const notes = make(doc, "details", "updates-notes");
  const notesTitle = make(doc, "summary");
  const notesText = make(doc, "p", "updates-notes-text");
  notes.append(notesTitle, notesText);
  group.replaceChildren(legend, status, versions, bar.root, bar.line, manual, notes, actions);
  group.classList.add("updates-group");
  checkButton.addEventListener("click", () => hooks.check());
  installButton.addEventListener("click", () => hooks.install());

  const bannerTitle = make(doc, "p", "banner-title");
  bannerTitle.setAttribute("aria-live", "polite");
  const bannerVersion = make(doc, "p", "banner-version");
  const bannerBar = makeBar(doc);
  const bannerManual = make(doc, "p", "banner-manual");
  const bannerText = make(doc, "div", "banner-text");
  bannerText.append(bannerTitle, bannerVersion, bannerBar.root, bannerBar.line, bannerManual);
  const bannerButton = make(doc, "button", "primary banner-button");
  bannerButton.type = "button";
  bannerTitle.id = "updateBannerTitle";
  bannerBar.root.id = "updateBannerProgress";
  bannerButton.id = "updateBannerButton";
  const bannerMark = make(doc, "span", "mask-icon brand-mark banner-mark");
  bannerMark.setAttribute("aria-hidden", "true");
  banner.replaceChildren(bannerMark, bannerText, bannerButton);
  bannerButton.addEventListener("click", () => hooks.action());

  let launchLine = null;
  if (launchGroup) {
    launchLine = make(doc, "p", "settings-line launch-line");
    launchGroup.append(launchLine);
  }

  return function paint(p, flags, language) {
    setText(legend, updateText("legend", language));
    setText(status, flags.known ? p.status : "");
    status.classList.toggle("danger", DANGER.includes(p.statusKey));
    const line = versionsLine(p, language);
    setText(versions, line);
    setHidden(versions, line === "");
    bar.paint(p, language);
    setText(manual, updateText("manual", language));
    setHidden(manual, !p.manual);
    setText(checkButton, updateText(p.action === "check" ? p.actionLabel : "check", language));
    setDisabled(checkButton, flags.pending || p.state === "checking" || !flags.bridge);
    setText(installButton, updateText("install", language));
    setHidden(installButton, !p.canInstall);
    setDisabled(installButton, flags.pending);
    setText(notesTitle, updateText("notes", language));
    setText(notesText, p.notes);
    setHidden(notes, p.notes === "");

    const shown = flags.known && (p.banner || p.bannerStep);
    setHidden(banner, !shown);
    setAttr(banner, "data-state", p.state);
    setText(bannerTitle, p.status);
    const available = p.availableVersion === "" ? "" : `${updateText("available", language)}: ${p.availableVersion}`;
    setText(bannerVersion, available);
    setHidden(bannerVersion, available === "");
    bannerBar.paint(p, language);
    setText(bannerManual, updateText("manual", language));
    setHidden(bannerManual, !p.manual);
    setText(bannerButton, updateText(p.canInstall ? "install" : "check", language));
    // Installing is the banner's offer; checking again is the lesser action.
    bannerButton.classList.toggle("primary", p.canInstall);
    bannerButton.classList.toggle("secondary", !p.canInstall);
    setHidden(bannerButton, !p.banner);
    setDisabled(bannerButton, flags.pending);

    if (launchLine) {
      // Said only once the app has answered: before that nothing is known either way.
      const key = flags.known ? flags.startupKey : "";
      setText(launchLine, key === "" ? "" : updateText(key, language));
      setHidden(launchLine, key === "");
    }
  };
}
