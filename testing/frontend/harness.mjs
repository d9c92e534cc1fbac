// The page test kit: app/frontend served by a loopback server, the system's chromium driven by
// playwright-core, and a stub bridge that an init script installs before the page's own script
// runs. The stub records every call and answers from a table the test controls; a method named
// in `defer` answers only when the test settles it.
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const FRONTEND = resolve(here, "../../app/frontend");
// Screenshots go under the build folder only (QUILO_FRONTEND_ARTIFACTS, set by CTest).
export const ARTIFACTS = process.env.QUILO_FRONTEND_ARTIFACTS ?? resolve(here, "../../build/frontend-artifacts");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".ttf": "font/ttf",
  ".txt": "text/plain",
};

// Serves the front end's files on 127.0.0.1 at a free port; exact file paths only. An isolated
// page (cross-origin isolation headers) gets the finer timer a benchmark needs.
export async function serveFrontend(root = FRONTEND, { isolated = false } = {}) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    let body;
    try {
      if (!file.startsWith(root + sep) || !statSync(file).isFile()) throw new Error("not a file");
      body = readFileSync(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    const ext = file.slice(file.lastIndexOf("."));
    const headers = { "Content-Type": TYPES[ext] ?? "application/octet-stream", "Cache-Control": "no-store" };
    if (isolated) {
      headers["Cross-Origin-Opener-Policy"] = "same-origin";
      headers["Cross-Origin-Embedder-Policy"] = "require-corp";
    }
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((done) => server.close(done)) };
}

export function chromiumPath() {
  return execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"], { encoding: "utf8" }).trim();
}

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-gpu",
    ],
  });
}

// One server and one browser for a test file's page tests, started before its first test and
// ended after its last. open(options) is openPage on them; url is the page's address.
export function pageSuite() {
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
  return {
    open: (options = {}) => openPage(browser, server.url, options),
    get url() {
      return server.url;
    },
  };
}

// Every method the page may call, as the app binds them.
export const METHODS = [
  "View", "UpdateStatus", "Connect", "SwitchCountry", "StopConnection", "SignIn", "CreateAccount",
  "Reauthenticate", "RequestPasswordReset", "ResendVerification", "RefreshAccount", "RetryStorage",
  "Logout", "LoadCountries", "StopAndExit", "LeaveRunning", "CancelExit", "MinimiseWindow",
  "RequestWindowClose", "SetPreferences", "SaveSettings", "OpenLegalURL", "OpenAccountDeletion",
  "Devices", "RevokeDevice", "Diagnostics", "Notices", "AppVersion", "RegistrationAvailable",
  "AcknowledgeOpenSettings", "CheckForUpdates", "InstallUpdate", "QuickEmailAvailability", "QuickEmail",
  "QuickComplete", "QuickPassword", "QuickSetupPassword", "QuickDeviceProof", "QuickResend", "QuickRetry",
  "QuickCancel", "LoginRequestOrigins", "BrowserProviderOptions", "LoginRequestStart",
  "LoginRequestProviderStart", "OpenLoginRequestBrowser", "LoginRequestPoll", "LoginRequestCancel",
];

// Runs in the page before its scripts: platform, appearance and the stub bridge.
function installStub(config) {
  if (config.platform) {
    Object.defineProperty(Navigator.prototype, "platform", { get: () => config.platform, configurable: true });
    Object.defineProperty(Navigator.prototype, "userAgentData", { get: () => undefined, configurable: true });
  }
  if (config.appearance) localStorage.setItem("quilo.desktop.appearance", config.appearance);
  if (!config.bridge) return;
  const stub = {
    calls: [],
    view: config.view,
    viewFails: false,
    answers: config.answers ?? {},
    defer: new Set(config.defer ?? []),
    deferred: [],
  };
  window.__stub = stub;
  const api = {};
  for (const name of config.methods) {
    api[name] = (...args) => {
      stub.calls.push({ method: name, args, at: performance.now() });
      if (stub.defer.has(name)) {
        return new Promise((resolve, reject) => stub.deferred.push({ method: name, resolve, reject }));
      }
      if (name === "View") {
        if (stub.viewFails) return Promise.reject(new Error("view failed"));
        const call = stub.calls[stub.calls.length - 1];
        return Promise.resolve(structuredClone(stub.view)).then((view) => {
          call.answered = performance.now();
          return view;
        });
      }
      if (Object.hasOwn(stub.answers, name)) return Promise.resolve(stub.answers[name]);
      if (name === "UpdateStatus" || name === "Devices") return Promise.resolve(null);
      if (name === "RegistrationAvailable") return Promise.resolve(false);
      return Promise.resolve("");
    };
  }
  Object.defineProperty(window, "QuiloDesktop", { value: Object.freeze(api), configurable: false });
}

// A page at the front end with the given stub, platform, language, theme and size. Time is
// Playwright's clock: the loops' timers fire only when a test runs the clock on.
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 480, height: 760 },
    locale: options.locale ?? "ru-RU",
    reducedMotion: options.reducedMotion ?? "no-preference",
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => {
    if (msg.type() === "error") errors.push(msg.text());
  });
  // Time stands still from here on: only runFor and the like move it. It flows between install
  // and pauseAt, so the pause lies a day ahead, past whatever a loaded machine takes between
  // the two (nothing is scheduled before the page loads, so the jump fires nothing).
  // (A benchmark keeps real time: the fake clock's performance object times nothing.)
  if (options.realTime !== true) {
    const start = new Date("2026-01-05T09:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 86400000));
  }
  await page.addInitScript(installStub, {
    bridge: options.bridge !== false,
    view: options.view ?? null,
    answers: options.answers,
    defer: options.defer,
    platform: options.platform ?? "Linux x86_64",
    appearance: options.appearance,
    methods: METHODS,
  });
  if (options.setup) await page.addInitScript(options.setup);
  await page.goto(url);
  return { page, context, errors };
}

// The calls the stub recorded, optionally of one method.
export async function calls(page, method) {
  const all = await page.evaluate(() => window.__stub.calls);
  return method ? all.filter((c) => c.method === method) : all;
}

// Waits until the stub has recorded count calls of method.
export async function waitForCalls(page, method, count) {
  await page.waitForFunction(
    ([m, n]) => window.__stub.calls.filter((c) => c.method === m).length >= n,
    [method, count],
  );
}

// Settles the oldest deferred call of method with value (or rejects it when reject is set).
export async function settle(page, method, value, reject = false) {
  await page.waitForFunction((m) => window.__stub.deferred.some((d) => d.method === m), method);
  await page.evaluate(
    ([m, v, r]) => {
      const i = window.__stub.deferred.findIndex((d) => d.method === m);
      const [d] = window.__stub.deferred.splice(i, 1);
      if (r) d.reject(new Error("rejected"));
      else d.resolve(v);
    },
    [method, value, reject],
  );
}

export async function setView(page, view) {
  await page.evaluate((v) => {
    window.__stub.view = v;
  }, view);
}

export async function shot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const path = join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

// A signed-in, registered, idle account with settings read: a record that may connect.
export function readyView(overrides = {}) {
  return {
    trafficBlocked: false,
    loginRequest: { stage: "idle", expiresAt: "0001-01-01T00:00:00Z", nextPollAt: "0001-01-01T00:00:00Z", error: "", paused: false },
    quickDeviceProofAvailable: false,
    quick: { stage: "idle", purpose: "", termsVersion: "", resendAt: "0001-01-01T00:00:00Z", error: "" },
    identities: null,
    connectedCountry: "",
    attemptCountry: "",
    originCountryCode: "",
    originLatitude: 0,
    originLongitude: 0,
    language: "ru",
    closeAction: "keep_running",
    launchAtLogin: false,
    connectAtLaunch: false,
    mapOriginEnabled: false,
    selectedCountry: "",
    settingsReady: true,
    countries: ["DE", "NL", "SE"],
    countryStatus: "ready",
    account: "session_stored",
    accountID: "acct-1",
    email: "user@example.test",
    deviceID: "dev-1",
    access: "available",
    plan: "premium",
    deviceRegistered: true,
    connection: "idle",
    confirmed: true,
    recovery: false,
    busy: false,
    connectionBusy: false,
    cleanupFailed: false,
    epoch: "e1",
    generation: 1,
    error: "",
    ...overrides,
  };
}

export function signedOutView(overrides = {}) {
  return readyView({
    account: "signed_out",
    accountID: "",
    email: "",
    deviceID: "",
    access: "unchecked",
    plan: "",
    deviceRegistered: false,
    countries: null,
    countryStatus: "missing",
    ...overrides,
  });
}

// An update view as the app answers it: an installed release, nothing to do, launch at login
// available.
export function updateView(overrides = {}) {
  return {
    state: "up_to_date",
    installed_version: "0.1.0",
    available_version: "",
    release_id: "",
    error_code: "",
    notes_ru: "",
    notes_en: "",
    downloaded_bytes: 0,
    total_bytes: 0,
    ready: false,
    epoch: "e1",
    canInstall: false,
    launchAtLoginAvailable: true,
    startupError: "",
    ...overrides,
  };
}

// A verified release 0.1.1 waiting to be installed; canInstall as given.
export function readyUpdateView(canInstall, overrides = {}) {
  return updateView({
    state: "ready",
    available_version: "0.1.1",
    release_id: "rel-0.1.1",
    notes_ru: "Быстрее подключение.\nИсправлены ошибки.",
    notes_en: "Faster connection.\nBug fixes.",
    downloaded_bytes: 1048576,
    total_bytes: 1048576,
    ready: true,
    canInstall,
    ...overrides,
  });
}
