// The e-mail code sign-in panel: an e-mail address, a six-digit code from the mail, and the few
// extra steps some accounts need (terms, recovery consent, proof of an existing sign-in, a new
// password). The flow itself lives in the app; the record's `quick` field names the step, and
// the panel shows it and sends the user's input with one bridge call per action. Codes and
// passwords are read from their fields at the moment of sending and the fields are cleared at
// once: the panel keeps neither.

const TEXTS = Object.freeze({
  title: ["Быстрый вход", "Quick sign-in"],
  help: [
    "Введите код из письма. Если письма нет, проверьте «Спам» или измените email.",
    "Enter the code from your email. If it is missing, check Spam or change your email.",
  ],
  change: ["Изменить email", "Change email"],
  wait: ["Повтор через <n> сек.", "Resend in <n> sec."],
  pending: ["Проверяем состояние входа…", "Checking sign-in status…"],
  code: ["Код из 6 цифр", "Six-digit code"],
  start: ["Отправить код", "Send code"],
  submit: ["Продолжить", "Continue"],
  resend: ["Отправить код ещё раз", "Send another code"],
  terms: ["Принимаю условия", "I accept the terms"],
  recovery: [
    "Отключить старый пароль и отозвать прежние сессии аккаунта и ключи входа устройств",
    "Disable the old password and revoke previous account sessions and device sign-in keys",
  ],
  cancel: ["Отмена", "Cancel"],
  retry: ["Повторить", "Try again"],
  sendError: ["Не удалось отправить код. Повторите попытку.", "Could not send the code. Try again."],
  error: [
    "Действие не завершено. Проверьте код или повторите попытку.",
    "The action did not finish. Check the code or try again.",
  ],
  proof: ["Подтвердите существующим способом входа", "Confirm with an existing sign-in method"],
  password: ["Текущий пароль", "Current password"],
  newPassword: ["Новый пароль", "New password"],
  email: ["Email", "Email"],
  deviceProof: ["Подтвердить ключом этого устройства", "Confirm with this device key"],
  emailProof: ["Подтвердить кодом почты", "Confirm with an email code"],
  loading: ["Проверяем вход по коду…", "Checking email sign-in…"],
  unavailable: [
    "Не удалось проверить вход по коду. Повторите попытку или войдите с паролем.",
    "Could not check email sign-in. Try again or sign in with a password.",
  ],
  showPassword: ["Показать пароль", "Show password"],
  hidePassword: ["Скрыть пароль", "Hide password"],
  termsVersion: ["Версия условий: <v>", "Terms version: <v>"],
});

// Unknown languages read English.
const say = (key, language) => TEXTS[key][language === "ru" ? 0 : 1];

// The inputs, buttons and lines each stage shows.
const STAGES = Object.freeze({
  idle: { inputs: ["email"], main: "start", others: [] },
  code: { inputs: ["code"], main: "submit", others: ["resend", "change", "cancel"], help: true },
  terms: { inputs: ["consent"], main: "submit", others: ["cancel"] },
  recovery: { inputs: ["consent"], main: "submit", others: ["cancel"] },
  proof: { inputs: ["password"], main: "submit", others: ["deviceProof", "emailProof", "cancel"] },
  password: { inputs: ["password"], main: "submit", others: ["cancel"] },
  completing: { inputs: [], main: "", others: ["retry", "cancel"], pending: true },
});
const WAITING = Object.freeze({ inputs: [], main: "", others: ["cancel"], pending: true });
const stageOf = (stage) => (Object.hasOwn(STAGES, stage) ? STAGES[stage] : WAITING);

export const QUICK_EMAIL_MAX = 320;
export const QUICK_PASSWORD_MAX = 256;

// A code is exactly six digits.
export function validQuickCode(code) {
  return typeof code === "string" && /^[0-9]{6}$/.test(code);
}

// Whether the main button may send. values: {email, code, consent, password}.
export function quickSubmitAllowed(stage, values, busy) {
  if (busy === true) return false;
  const v = values ?? {};
  switch (stage) {
    case "idle":
      return typeof v.email === "string" && /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(v.email.trim());
    case "code":
      return validQuickCode(v.code);
    case "terms":
    case "recovery":
      return v.consent === true;
    case "proof":
      return typeof v.password === "string" && v.password.length > 0;
    case "password":
      return typeof v.password === "string" && v.password.length >= 12 && v.password.length <= QUICK_PASSWORD_MAX;
    default:
      return false;
  }
}

// The whole seconds until resendAt (a time text), rounded up, never below 0.
export function resendSecondsLeft(resendAt, now) {
  const at = typeof resendAt === "string" ? Date.parse(resendAt) : Number.NaN;
  if (!Number.isFinite(at) || !Number.isFinite(now)) return 0;
  return Math.max(0, Math.ceil((at - now) / 1000));
}

function quickOf(view) {
  const q = view !== null && typeof view === "object" ? view.quick : null;
  return q !== null && typeof q === "object" ? q : {};
}
export function quickStage(view) {
  const stage = quickOf(view).stage;
  return typeof stage === "string" && stage !== "" ? stage : "idle";
}

function make(doc, tag, props = {}) {
  const node = doc.createElement(tag);
  Object.assign(node, props);
  return node;
}

// Builds the panel inside container. hooks: {bridge() (the bridge or null), poll() (an
// immediate View poll), repaint()}. Answers {load, readiness, paint, stage, emailInput, key}.
export function mountQuickAuth(container, hooks) {
  const doc = container.ownerDocument;
  const panel = {
    availability: "loading",
    epoch: 0,
    lastStage: null,
    running: 0,
    localError: false,
    view: {},
    language: "ru",
  };

  const title = make(doc, "h3", { id: "quickTitle", className: "quick-title", tabIndex: -1 });
  const status = make(doc, "p", { className: "quick-status" });
  const statusRetry = make(doc, "button", { type: "button", className: "secondary quick-retry-check" });
  const form = make(doc, "form", { className: "quick-form", noValidate: true });

  const field = (input, labelNode) => {
    const wrap = make(doc, "label", { className: "field" });
    wrap.append(labelNode, input);
    return wrap;
  };
  const emailLabel = make(doc, "span", { className: "field-label" });
  const email = make(doc, "input", {
    id: "quickEmail",
    type: "email",
    name: "email",
    autocomplete: "email",
    maxLength: QUICK_EMAIL_MAX,
    className: "email-input",
  });
  const emailField = field(email, emailLabel);
  const codeLabel = make(doc, "span", { className: "field-label" });
  const code = make(doc, "input", {
    id: "quickCode",
    type: "text",
    name: "code",
    inputMode: "numeric",
    autocomplete: "one-time-code",
    maxLength: 6,
    className: "code-input",
  });
  const codeField = field(code, codeLabel);
  const consent = make(doc, "input", { id: "quickConsent", type: "checkbox" });
  const consentText = make(doc, "span");
  const consentRow = make(doc, "label", { className: "check-row" });
  consentRow.append(consent, consentText);
  const termsVersion = make(doc, "p", { className: "quick-line" });
  const proofLine = make(doc, "p", { className: "quick-line" });
  const passwordLabel = make(doc, "span", { className: "field-label" });
  const password = make(doc, "input", {
    id: "quickPassword",
    type: "password",
    name: "password",
    maxLength: QUICK_PASSWORD_MAX,
    className: "password-input",
  });
  const eye = make(doc, "button", { type: "button", className: "eye-button" });
  eye.append(make(doc, "span", { className: "mask-icon eye-icon" }));
  eye.firstChild.setAttribute("aria-hidden", "true");
  const passwordField = field(password, passwordLabel);
  passwordField.append(eye);
  const help = make(doc, "p", { className: "quick-help" });
  const pending = make(doc, "p", { className: "quick-line", role: "status" });
  const error = make(doc, "p", { className: "sheet-notice quick-error" });
  error.setAttribute("aria-live", "polite");
  const main = make(doc, "button", { type: "submit", className: "primary form-submit" });
  const buttons = {};
  for (const name of ["resend", "change", "deviceProof", "emailProof", "retry", "cancel"]) {
    buttons[name] = make(doc, "button", { type: "button", className: name === "cancel" ? "text-button" : "secondary" });
  }
  form.append(
    emailField,
    codeField,
    consentRow,
    termsVersion,
    proofLine,
    passwordField,
    help,
    pending,
    error,
    main,
    ...Object.values(buttons),
  );
  container.replaceChildren(title, status, statusRetry, form);
  container.classList.add("quick-panel");

  const setText = (node, value) => {
    if (node.textContent !== value) node.textContent = value;
  };
  const setHidden = (node, hidden) => {
    if (node.hidden !== hidden) node.hidden = hidden;
  };
  const setDisabled = (node, disabled) => {
    if (node.disabled !== disabled) node.disabled = disabled;
  };
  const bridge = () => hooks.bridge?.() ?? null;
  const busy = () => panel.running > 0 || panel.view?.busy === true;
  const stage = () => quickStage(panel.view);
  const values = () => ({ email: email.value, code: code.value, consent: consent.checked, password: password.value });
  const hidePassword = () => {
    password.type = "password";
    eye.setAttribute("aria-label", say("showPassword", panel.language));
  };

  // One bridge call at a time; cancel always goes through. Any answer but "" (or a rejection)
  // is a failure, never a success.
  async function call(method, ...args) {
    if (panel.running > 0 && method !== "QuickCancel") return;
    const b = bridge();
    panel.running += 1;
    panel.localError = false;
    hooks.repaint?.();
    let failed = true;
    try {
      if (b && typeof b[method] === "function") failed = (await b[method](...args)) !== "";
    } catch {
      failed = true;
    }
    panel.running -= 1;
    if (failed) panel.localError = true;
    hooks.repaint?.();
    hooks.poll?.();
  }

  function submit() {
    const s = stage();
    if (!quickSubmitAllowed(s, values(), busy()) && s !== "code") return;
    if (s === "idle") void call("QuickEmail", email.value.trim(), "login");
    else if (s === "code") {
      const typed = code.value;
      code.value = "";
      refreshSubmit();
      if (!busy() && validQuickCode(typed)) void call("QuickComplete", typed, false, false);
    } else if (s === "terms" && consent.checked) void call("QuickComplete", "", true, false);
    else if (s === "recovery" && consent.checked) void call("QuickComplete", "", false, true);
    else if (s === "proof" || s === "password") {
      const typed = password.value;
      password.value = "";
      refreshSubmit();
      void call(s === "proof" ? "QuickPassword" : "QuickSetupPassword", typed);
    }
  }

  function refreshSubmit() {
    setDisabled(main, !quickSubmitAllowed(stage(), values(), busy()));
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    submit();
  });
  code.addEventListener("input", () => {
    const digits = code.value.replace(/[^0-9]/g, "").slice(0, 6);
    if (digits !== code.value) code.value = digits;
    refreshSubmit();
  });
  for (const input of [email, consent, password]) input.addEventListener("input", refreshSubmit);
  consent.addEventListener("change", refreshSubmit);
  eye.addEventListener("click", () => {
    const show = password.type === "password";
    password.type = show ? "text" : "password";
    eye.setAttribute("aria-label", say(show ? "hidePassword" : "showPassword", panel.language));
    eye.classList.toggle("shown", show);
    password.focus();
  });
  buttons.resend.addEventListener("click", () => void call("QuickResend"));
  buttons.change.addEventListener("click", () => void call("QuickCancel"));
  buttons.cancel.addEventListener("click", () => void call("QuickCancel"));
  buttons.retry.addEventListener("click", () => void call("QuickRetry"));
  buttons.deviceProof.addEventListener("click", () => void call("QuickDeviceProof"));
  buttons.emailProof.addEventListener("click", () => {
    const address = typeof panel.view.email === "string" ? panel.view.email : "";
    void call("QuickEmail", address, "reauth");
  });
  statusRetry.addEventListener("click", () => void load());

  // Asks whether e-mail codes are offered; only the newest check's answer counts.
  async function load() {
    const epoch = ++panel.epoch;
    panel.availability = "loading";
    hooks.repaint?.();
    let answer = "unavailable";
    const b = bridge();
    try {
      if (b && typeof b.QuickEmailAvailability === "function") {
        const got = await b.QuickEmailAvailability();
        answer = got === "ready" || got === "disabled" ? got : "unavailable";
      } else if (b && typeof b.QuickAuthAvailable === "function") {
        answer = (await b.QuickAuthAvailable()) === true ? "ready" : "disabled";
      }
    } catch {
      answer = "unavailable";
    }
    if (epoch !== panel.epoch) return;
    panel.availability = answer;
    hooks.repaint?.();
  }

  // Whether the panel shows at all (the chooser may hide it further).
  function visible() {
    const s = stage();
    return !(s === "idle" && (panel.availability === "disabled" || panel.view?.account !== "signed_out"));
  }

  function paint(view, language) {
    panel.view = view !== null && typeof view === "object" ? view : {};
    panel.language = language;
    const s = stage();
    const shape = stageOf(s);
    const q = quickOf(panel.view);
    const fresh = s !== panel.lastStage;
    if (fresh) {
      panel.lastStage = s;
      panel.localError = false;
      consent.checked = false;
      code.value = "";
      password.value = "";
      hidePassword();
    }
    const isBusy = busy();
    container.dataset.stage = s;
    setText(title, say("title", language));
    setHidden(title, s === "idle");
    const checking = s === "idle" && (panel.availability === "loading" || panel.availability === "unavailable");
    setHidden(status, !checking);
    setText(status, panel.availability === "loading" ? say("loading", language) : say("unavailable", language));
    setHidden(statusRetry, !(checking && panel.availability === "unavailable"));
    setText(statusRetry, say("retry", language));
    setHidden(form, checking);

    setText(emailLabel, say("email", language));
    setText(codeLabel, say("code", language));
    setText(consentText, say(s === "recovery" ? "recovery" : "terms", language));
    const version = typeof q.termsVersion === "string" ? q.termsVersion : "";
    setText(termsVersion, version === "" ? "" : say("termsVersion", language).replace("<v>", version));
    setText(proofLine, say("proof", language));
    setText(passwordLabel, say(s === "password" ? "newPassword" : "password", language));
    password.autocomplete = s === "password" ? "new-password" : "current-password";
    if (password.type === "password") eye.setAttribute("aria-label", say("showPassword", language));
    else eye.setAttribute("aria-label", say("hidePassword", language));
    setHidden(emailField, !shape.inputs.includes("email"));
    setHidden(codeField, !shape.inputs.includes("code"));
    setHidden(consentRow, !shape.inputs.includes("consent"));
    setHidden(termsVersion, s !== "terms" || version === "");
    setHidden(proofLine, s !== "proof");
    setHidden(passwordField, !shape.inputs.includes("password"));
    email.readOnly = s !== "idle";
    for (const input of [email, code, consent, password, eye]) setDisabled(input, isBusy);

    setHidden(help, shape.help !== true);
    setText(help, say("help", language));
    setHidden(pending, shape.pending !== true);
    setText(pending, say("pending", language));
    setHidden(main, shape.main === "");
    if (shape.main !== "") setText(main, say(shape.main, language));
    refreshSubmit();

    const wait = resendSecondsLeft(q.resendAt, Date.now());
    setText(buttons.resend, wait > 0 ? say("wait", language).replace("<n>", String(wait)) : say("resend", language));
    setDisabled(buttons.resend, wait > 0 || isBusy);
    const identities = Array.isArray(panel.view.identities) ? panel.view.identities : [];
    const hasEmail = typeof panel.view.email === "string" && panel.view.email.trim() !== "";
    const emailProof =
      hasEmail && identities.some((i) => i !== null && typeof i === "object" && i.provider === "email" && i.verified === true);
    const shownOthers = new Set(shape.others);
    if (panel.view.quickDeviceProofAvailable !== true) shownOthers.delete("deviceProof");
    if (!emailProof) shownOthers.delete("emailProof");
    for (const [name, button] of Object.entries(buttons)) {
      setHidden(button, !shownOthers.has(name));
      setText(button, say(name, language));
      if (name !== "cancel" && name !== "resend") setDisabled(button, isBusy);
    }
    setText(buttons.resend, wait > 0 ? say("wait", language).replace("<n>", String(wait)) : say("resend", language));
    setDisabled(buttons.cancel, false);

    const errorShown = panel.view.quick?.error === true || panel.localError;
    setText(error, errorShown ? say(s === "idle" ? "sendError" : "error", language) : "");

    if (fresh) {
      const target = { idle: email, code, proof: password, password }[s];
      if (target) queueMicrotask(() => target.checkVisibility?.() && target.focus());
    }
    return visible();
  }

  return {
    load,
    readiness: () => panel.availability,
    paint,
    visible,
    stage,
    emailInput: email,
    // Everything of the panel's own that painting reads, for the page's repaint check.
    key: () => `${panel.availability}:${panel.running}:${panel.localError}:${resendSecondsLeft(quickOf(panel.view).resendAt, Date.now())}`,
  };
}
