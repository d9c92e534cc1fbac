// The browser and QR sign-in: a row of provider buttons (Telegram, Google, and Apple, which is
// offered only on phones), and the panel that starts a login request at one of the account
// service's sign-in websites and shows it: the user code, the address as a QR code for a
// signed-in phone, its expiry, and buttons to open the browser, check again or cancel. The
// request itself, its polling and its completion are the app's; the page sees only the record's
// `loginRequest` field and never shows or draws an address that does not belong to the
// request's website.
import { mountSiteSelect } from "./site-select.mjs";
import { renderLoginQr } from "./vendor/qr-encoder.mjs";

const TEXTS = Object.freeze({
  title: ["Войти через браузер", "Sign in in your browser"],
  start: ["Браузер или QR-код", "Browser or QR code"],
  browser: ["Открыть браузер", "Open browser"],
  cancel: ["Отменить вход", "Cancel sign-in"],
  retry: ["Проверить ещё раз", "Check again"],
  instruction: [
    "Отсканируйте QR-код устройством с аккаунтом Quilo или откройте браузер. Подтвердите свой аккаунт, этот компьютер и код сравнения.",
    "Scan this QR code with your signed-in Quilo device, or open the browser. Confirm your account, this computer and the comparison code.",
  ],
  unknown: [
    "Результат начала входа неизвестен. Отмените его перед новой попыткой.",
    "The start result is unknown. Cancel before trying again.",
  ],
  error: ["Не удалось проверить вход. Повторите попытку.", "Could not check sign-in. Try again."],
  waiting: ["Ждём подтверждения", "Waiting for confirmation"],
  mirror: ["Сайт для входа", "Sign-in website"],
  qr: ["QR-код для входа", "Sign-in QR code"],
  unavailable: ["Вход через браузер недоступен. Повторите попытку.", "Browser sign-in is unavailable. Try again."],
  loading: ["Проверяем вход через браузер…", "Checking browser sign-in…"],
  lookupRetry: ["Повторить попытку", "Try again"],
  startFailed: ["Не удалось начать вход. Повторите попытку.", "Could not start sign-in. Try again."],
  cancelFailed: ["Не удалось отменить вход. Повторите попытку.", "Could not cancel sign-in. Try again."],
  google: ["Вход через Google", "Sign in with Google"],
  telegram: ["Вход через Telegram", "Sign in with Telegram"],
  divider: ["или по почте", "or with email"],
  providersLoading: ["Проверяем способы входа…", "Checking sign-in methods…"],
  providersNone: ["Вход через соцсети сейчас недоступен.", "Social sign-in is currently unavailable."],
  browserFailed: ["Не удалось открыть браузер. Повторите попытку.", "Could not open your browser. Try again."],
  apple: ["Вход с Apple доступен в приложении для iPhone и iPad", "Sign in with Apple is available on iPhone and iPad"],
});

// Unknown languages read English.
const say = (key, language) => TEXTS[key][language === "ru" ? 0 : 1];

// The providers a login request may go through, in the row's order.
export const PROVIDERS = Object.freeze(["telegram", "google"]);

// A sign-in website: https, a host with an optional port, and nothing else.
export function admittedOrigin(origin) {
  if (typeof origin !== "string" || !/^https:\/\/[^\s/@?#\\]+$/.test(origin)) return false;
  try {
    const url = new URL(origin);
    return url.protocol === "https:" && url.hostname !== "" && url.username === "" && url.password === "";
  } catch {
    return false;
  }
}

// The admitted websites of a lookup's answer, in the order given.
export function admittedOrigins(answer) {
  return Array.isArray(answer) ? answer.filter(admittedOrigin) : [];
}

// The admitted provider options of an answer: records whose origin is an admitted website and
// whose providers are a list, with only "google" and "telegram" kept of it.
export function admittedProviderOptions(answer) {
  if (!Array.isArray(answer)) return [];
  const out = [];
  for (const option of answer) {
    if (option === null || typeof option !== "object" || !admittedOrigin(option.origin)) continue;
    if (!Array.isArray(option.providers)) continue;
    out.push({ origin: option.origin, providers: option.providers.filter((p) => PROVIDERS.includes(p)) });
  }
  return out;
}

// The option a provider button uses: the first that lists the provider, or null.
export function providerOption(options, provider) {
  return options.find((o) => o.providers.includes(provider)) ?? null;
}

// Four characters, a hyphen and four more, from capital letters without I and O and the digits
// 2 to 9: what a person can read back without mistaking one character for another.
export function validUserCode(code) {
  return typeof code === "string" && /^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$/.test(code);
}

// Whether uri is the request's own device page with its code and nothing else, so that showing
// it, drawing it and opening it can only lead to the request's website.
export function validPublicLoginUri(uri, origin, userCode) {
  if (typeof uri !== "string" || typeof origin !== "string" || !validUserCode(userCode)) return false;
  if (uri !== uri.trim() || uri.includes("\\")) return false;
  if (!/^https:\/\/[^/@?#]+\/app\/auth\/device\?[^#]*$/.test(uri)) return false;
  let url;
  try {
    url = new URL(uri);
  } catch {
    return false;
  }
  if (url.origin !== origin || url.pathname !== "/app/auth/device" || url.hash !== "") return false;
  const params = [...url.searchParams];
  return params.length === 1 && params[0][0] === "code" && params[0][1] === userCode;
}

function requestOf(view) {
  const r = view !== null && typeof view === "object" ? view.loginRequest : null;
  return r !== null && typeof r === "object" ? r : {};
}
const stageOf = (r) => (typeof r.stage === "string" && r.stage !== "" ? r.stage : "idle");
const timeOf = (text) => (typeof text === "string" ? Date.parse(text) : Number.NaN);

// What the record's request allows to be shown at time now: {underWay, safe, uri}; uri is the
// verification address when safe, else "".
export function requestPresentation(request, now) {
  const r = request ?? {};
  const stage = stageOf(r);
  const expires = timeOf(r.expiresAt);
  const safe =
    r.paused !== true &&
    (stage === "pending" || stage === "completing") &&
    validPublicLoginUri(r.verificationUri, r.origin, r.userCode) &&
    Number.isFinite(expires) &&
    expires > now;
  return { stage, underWay: stage !== "idle", safe, uri: safe ? r.verificationUri : "" };
}

// The state line's key and whether it is an error, first that applies. s: {providerError,
// commandError, recordError, stage, underWay, lookup}.
export function stateLine(s) {
  if (s.providerError) return { key: "browserFailed", danger: true };
  if (s.commandError) return { key: s.commandError, danger: true };
  if (s.recordError) return { key: "error", danger: true };
  if (s.stage === "unknown") return { key: "unknown", danger: false };
  if (s.underWay) return { key: "waiting", danger: false };
  if (s.lookup === "unavailable") return { key: "unavailable", danger: false };
  if (s.lookup === "loading") return { key: "loading", danger: false };
  return { key: "", danger: false };
}

function make(doc, tag, props = {}) {
  const node = doc.createElement(tag);
  Object.assign(node, props);
  return node;
}

// Builds the provider row into hooks.providers and the panel into container. hooks: {bridge()
// (the bridge or null), poll() (an immediate View poll), repaint(), providers (the row's
// element)}. Answers {load, paint, eligible, key}.
export function mountLoginRequest(container, hooks) {
  const doc = container.ownerDocument;
  const panel = {
    origins: [],
    options: [],
    lookup: "idle",
    lookupRunning: false,
    epoch: 0,
    eligible: false,
    running: 0,
    serial: 0,
    accountKey: null,
    providerError: false,
    commandError: "",
    drawn: "",
    drawFailed: false,
    autoPolledFor: "",
    view: {},
    language: "ru",
  };

  // The provider row: three buttons, a status line and the divider.
  const row = hooks.providers ?? null;
  const providerButtons = {};
  const providerStatus = make(doc, "p", { className: "provider-status" });
  const divider = make(doc, "p", { className: "provider-divider" });
  if (row) {
    const buttons = make(doc, "div", { className: "provider-row" });
    for (const provider of PROVIDERS) {
      const button = make(doc, "button", { type: "button", className: `provider-button provider-${provider}` });
      button.dataset.provider = provider;
      const logo = make(doc, "img", { src: `auth-${provider}.svg`, alt: "", width: 24, height: 24 });
      button.append(logo);
      button.addEventListener("click", () => void startProvider(provider));
      providerButtons[provider] = button;
      buttons.append(button);
    }
    const apple = make(doc, "button", { type: "button", className: "provider-button provider-apple", disabled: true });
    const mark = make(doc, "span", { className: "mask-icon apple-icon" });
    mark.setAttribute("aria-hidden", "true");
    apple.append(mark);
    providerButtons.apple = apple;
    buttons.append(apple);
    row.replaceChildren(buttons, providerStatus, divider);
  }

  // The panel.
  const root = make(doc, "section", { className: "login-request" });
  const title = make(doc, "h3", { id: "loginRequestTitle", className: "login-request-title", tabIndex: -1 });
  const siteRow = make(doc, "div", { className: "site-row" });
  const caption = make(doc, "span", { id: "loginRequestSiteCaption", className: "field-label site-caption" });
  const choice = make(doc, "select", { id: "loginRequestSite" });
  siteRow.append(caption, choice);
  const lookupRetry = make(doc, "button", { type: "button", className: "secondary login-lookup-retry" });
  const start = make(doc, "button", { type: "button", className: "primary form-submit login-start" });
  const details = make(doc, "div", { className: "login-details" });
  const instruction = make(doc, "p", { className: "login-instruction" });
  const userCode = make(doc, "p", { className: "login-code" });
  const qrCard = make(doc, "div", { className: "login-qr" });
  const canvas = make(doc, "canvas", { width: 256, height: 256, className: "login-qr-canvas" });
  canvas.setAttribute("role", "img");
  qrCard.append(canvas);
  const expiry = make(doc, "time", { className: "login-expiry" });
  const browser = make(doc, "button", { type: "button", className: "primary form-submit login-browser" });
  details.append(instruction, userCode, qrCard, expiry, browser);
  const line = make(doc, "p", { className: "sheet-notice login-state" });
  line.setAttribute("aria-live", "polite");
  const actions = make(doc, "div", { className: "login-actions" });
  const retry = make(doc, "button", { type: "button", className: "secondary login-retry" });
  const cancel = make(doc, "button", { type: "button", className: "secondary login-cancel" });
  actions.append(retry, cancel);
  root.append(title, siteRow, lookupRetry, start, details, line, actions);
  container.replaceChildren(root);
  container.classList.add("login-request-panel");
  const picker = mountSiteSelect(choice, { label: caption.id });

  const bridge = () => hooks.bridge?.() ?? null;
  const repaint = () => hooks.repaint?.();
  const askPoll = () => void hooks.poll?.();
  const busy = () => panel.running > 0;
  const request = () => requestOf(panel.view);
  const keyOf = (v) => `${typeof v.accountID === "string" ? v.accountID : ""}:${v.account === "signed_out"}`;

  // Eligible: signed out, the record not busy, no e-mail code flow and no request under way.
  function eligibleFor(v) {
    const quick = v.quick !== null && typeof v.quick === "object" ? v.quick.stage : "idle";
    const quickIdle = quick === undefined || quick === "" || quick === "idle";
    return v.account === "signed_out" && v.busy !== true && quickIdle && stageOf(requestOf(v)) === "idle";
  }

  async function ask(method, ...args) {
    const b = bridge();
    if (!b || typeof b[method] !== "function") throw new Error(`${method} is missing`);
    return b[method](...args);
  }

  // Looks the websites and providers up, one lookup at a time; an answer that arrives after
  // the eligible period it belongs to ended counts for nothing.
  async function load() {
    if (panel.lookupRunning) return;
    panel.lookupRunning = true;
    try {
      for (;;) {
        const epoch = panel.epoch;
        await lookupOnce(epoch);
        if (epoch === panel.epoch || !panel.eligible) break;
      }
    } finally {
      panel.lookupRunning = false;
      repaint();
    }
  }

  async function lookupOnce(epoch) {
    panel.lookup = "loading";
    repaint();
    let origins;
    try {
      origins = await ask("LoginRequestOrigins");
      if (!Array.isArray(origins)) throw new Error("no list");
    } catch {
      if (epoch === panel.epoch && panel.eligible) panel.lookup = "unavailable";
      return;
    }
    if (epoch !== panel.epoch || !panel.eligible) return;
    panel.origins = admittedOrigins(origins);
    fillChoice();
    panel.lookup = panel.origins.length > 0 ? "ready" : "unavailable";
    repaint();
    let options;
    try {
      options = await ask("BrowserProviderOptions");
    } catch {
      options = [];
    }
    if (epoch !== panel.epoch) return;
    panel.options = admittedProviderOptions(options);
  }

  // One entry per website; the choice made before stays when its website is still offered.
  function fillChoice() {
    const before = choice.value;
    choice.replaceChildren(...panel.origins.map((o) => make(doc, "option", { value: o, textContent: o })));
    if (panel.origins.includes(before)) choice.value = before;
    picker.sync();
  }

  // Runs one panel command: the newest counts, and only for the account it started with. A
  // non-empty answer or a failure sets errorKey (or the provider error when errorKey is "").
  async function command(method, args, errorKey) {
    if (busy() && method !== "LoginRequestCancel") return;
    const serial = ++panel.serial;
    const account = panel.accountKey;
    if (method === "LoginRequestStart" || method === "LoginRequestCancel") panel.providerError = false;
    panel.running += 1;
    repaint();
    askPoll();
    let failed = true;
    try {
      failed = (await ask(method, ...args)) !== "";
    } catch {
      failed = true;
    }
    panel.running -= 1;
    if (serial === panel.serial && account === panel.accountKey) {
      if (errorKey === "") panel.providerError = failed;
      else panel.commandError = failed ? errorKey : "";
    }
    repaint();
    askPoll();
  }

  // A provider button: the request goes through the first website that offers the provider,
  // and the provider's page opens in the browser.
  async function startProvider(provider) {
    const option = providerOption(panel.options, provider);
    if (!panel.eligible || busy() || option === null) return;
    const serial = ++panel.serial;
    const account = panel.accountKey;
    panel.running += 1;
    repaint();
    askPoll();
    let failed = true;
    try {
      if ((await ask("LoginRequestProviderStart", option.origin, provider)) === "") {
        failed = (await ask("OpenLoginRequestBrowser")) !== "";
      }
    } catch {
      failed = true;
    }
    panel.running -= 1;
    if (serial === panel.serial && account === panel.accountKey) panel.providerError = failed;
    repaint();
    askPoll();
  }

  start.addEventListener("click", () => {
    if (start.disabled || choice.value === "") return;
    picker.close();
    void command("LoginRequestStart", [choice.value], "startFailed");
  });
  lookupRetry.addEventListener("click", () => {
    panel.epoch += 1;
    void load();
  });
  browser.addEventListener("click", () => {
    if (busy() || !requestPresentation(request(), Date.now()).safe) return;
    void command("OpenLoginRequestBrowser", [], "");
  });
  retry.addEventListener("click", () => void command("LoginRequestPoll", [], "error"));
  cancel.addEventListener("click", () => void command("LoginRequestCancel", [], "cancelFailed"));

  const setText = (node, value) => {
    if (node.textContent !== value) node.textContent = value;
  };
  const setHidden = (node, hidden) => {
    if (node.hidden !== hidden) node.hidden = hidden;
  };
  const setDisabled = (node, disabled) => {
    if (node.disabled !== disabled) node.disabled = disabled;
  };

  // Draws uri as the QR code when it is not the one drawn already; "" clears the canvas.
  function draw(uri) {
    if (uri === panel.drawn) return;
    panel.drawn = uri;
    canvas.getContext("2d")?.clearRect(0, 0, canvas.width, canvas.height);
    panel.drawFailed = uri !== "" && !renderLoginQr(canvas, uri);
  }

  // The local hour and two-digit minute of a time text.
  function clock(text) {
    const at = new Date(timeOf(text));
    return `${at.getHours()}:${String(at.getMinutes()).padStart(2, "0")}`;
  }

  // Follows the record: eligibility, the account key and the checks that run on a repaint.
  function follow(v) {
    const account = keyOf(v);
    if (account !== panel.accountKey) {
      panel.accountKey = account;
      panel.providerError = false;
      panel.commandError = "";
    }
    const eligible = eligibleFor(v);
    if (eligible !== panel.eligible) {
      panel.eligible = eligible;
      panel.epoch += 1;
      if (eligible) queueMicrotask(() => void load());
    }
  }

  // Whether the record's request is waiting and its next poll time has come.
  function pollDue(r) {
    const stage = stageOf(r);
    const due = timeOf(r.nextPollAt);
    return (stage === "pending" || stage === "completing") && r.paused !== true && Number.isFinite(due) && due <= Date.now();
  }

  // Sends the automatic check once for each time the app asks to be polled at.
  function autoPoll(r, v) {
    if (!pollDue(r) || busy() || v.busy === true || panel.autoPolledFor === r.nextPollAt) return;
    panel.autoPolledFor = r.nextPollAt;
    queueMicrotask(() => void command("LoginRequestPoll", [], "error"));
  }

  function paintProviders(language) {
    if (!row) return;
    for (const provider of PROVIDERS) {
      const button = providerButtons[provider];
      const label = say(provider, language);
      if (button.getAttribute("aria-label") !== label) button.setAttribute("aria-label", label);
      if (button.title !== label) button.title = label;
      setDisabled(button, busy() || !panel.eligible || providerOption(panel.options, provider) === null);
    }
    const apple = say("apple", language);
    if (providerButtons.apple.title !== apple) providerButtons.apple.title = apple;
    if (providerButtons.apple.getAttribute("aria-label") !== apple) providerButtons.apple.setAttribute("aria-label", apple);
    let status = "";
    if (panel.providerError) status = say("unavailable", language);
    else if (panel.lookupRunning) status = say("providersLoading", language);
    else if (!panel.options.some((o) => o.providers.length > 0)) status = say("providersNone", language);
    setText(providerStatus, status);
    setHidden(providerStatus, status === "");
    providerStatus.classList.toggle("danger", panel.providerError);
    setText(divider, say("divider", language));
  }

  // Repaints from the record. context: {language}.
  function paint(view, context = {}) {
    const v = view !== null && typeof view === "object" ? view : {};
    const language = context.language ?? "ru";
    panel.view = v;
    panel.language = language;
    follow(v);
    const r = requestOf(v);
    const now = Date.now();
    const shown = requestPresentation(r, now);
    const stage = shown.stage;
    autoPoll(r, v);

    setHidden(root, !(panel.eligible || shown.underWay));
    container.dataset.stage = stage;
    const provider = PROVIDERS.includes(r.provider) ? r.provider : "";
    setText(title, shown.underWay && provider !== "" ? say(provider, language) : say("title", language));
    setText(caption, say("mirror", language));
    const pickerShown = !shown.underWay && panel.origins.length > 0;
    setHidden(siteRow, !pickerShown);
    if (!pickerShown) picker.close();
    const quick = v.quick !== null && typeof v.quick === "object" ? v.quick.stage : "idle";
    const quickRuns = typeof quick === "string" && quick !== "" && quick !== "idle";
    setDisabled(choice, busy() || v.busy === true);
    picker.sync();
    setText(lookupRetry, say("lookupRetry", language));
    setHidden(lookupRetry, !(panel.eligible && panel.lookup === "unavailable" && !panel.lookupRunning));
    setText(start, say("start", language));
    setHidden(start, !pickerShown);
    setDisabled(start, busy() || panel.lookupRunning || panel.lookup !== "ready" || v.busy === true || quickRuns);

    setHidden(details, !shown.safe);
    draw(shown.uri);
    setHidden(qrCard, !shown.safe || panel.drawFailed);
    setText(instruction, say("instruction", language));
    setText(userCode, shown.safe ? r.userCode : "");
    if (canvas.getAttribute("aria-label") !== say("qr", language)) canvas.setAttribute("aria-label", say("qr", language));
    const until = shown.safe ? clock(r.expiresAt) : "";
    setText(expiry, until);
    if (expiry.dateTime !== (shown.safe ? r.expiresAt : "")) expiry.dateTime = shown.safe ? r.expiresAt : "";
    setText(browser, say("browser", language));
    setDisabled(browser, busy());

    const pendingish = stage === "pending" || stage === "completing";
    setText(retry, say("retry", language));
    setHidden(retry, !pendingish);
    setDisabled(retry, busy());
    setText(cancel, say("cancel", language));
    setHidden(cancel, !shown.underWay);
    setHidden(actions, !shown.underWay);

    const state = stateLine({
      providerError: panel.providerError,
      commandError: panel.commandError,
      recordError: r.error === true,
      stage,
      underWay: shown.underWay,
      lookup: panel.lookup,
    });
    setText(line, state.key === "" ? "" : say(state.key, language));
    line.classList.toggle("danger", state.danger);
    paintProviders(language);
    return shown;
  }

  return {
    load,
    paint,
    eligible: () => panel.eligible,
    // Everything of the panel's own that painting reads, for the page's repaint check.
    key: () =>
      [
        panel.lookup,
        panel.lookupRunning,
        panel.running,
        panel.serial,
        panel.providerError,
        panel.commandError,
        panel.origins.join(" "),
        JSON.stringify(panel.options),
        choice.value,
        picker.isOpen(),
        // Time alone changes these two: the details hide at expiry, and a poll falls due.
        requestPresentation(request(), Date.now()).safe,
        pollDue(request()),
      ].join("|"),
  };
}
