// The chooser between the sign-in methods for a signed-out user: the e-mail code panel by
// default, the password form on request, and the other (browser and provider) methods behind a
// toggle. A flow that is under way fills the pane alone.

const TEXTS = Object.freeze({
  usePassword: ["Войти с паролем", "Sign in with a password"],
  createPassword: ["Создать с паролем", "Create with a password"],
  useCode: ["Войти по коду из письма", "Use an email code"],
  otherMethods: ["Другие способы входа", "Other sign-in methods"],
  backToForm: ["Вернуться к форме", "Back to sign in"],
});
const say = (key, language) => TEXTS[key][language === "en" ? 1 : 0];

// What shows, for one situation: {providers, quick, passwordForm, switchKey, toggleKey,
// browser, flow}; an empty key hides its button.
// situation: {quickOffered, password, expanded, quickFlow, browserFlow, create}.
export function entryLayout(situation) {
  const s = situation ?? {};
  if (s.quickFlow === true) {
    return { providers: false, quick: true, passwordForm: false, switchKey: "", toggleKey: "", browser: false, flow: "quick" };
  }
  if (s.browserFlow === true) {
    return { providers: false, quick: false, passwordForm: false, switchKey: "", toggleKey: "", browser: true, flow: "browser" };
  }
  if (s.expanded === true) {
    return { providers: false, quick: false, passwordForm: false, switchKey: "", toggleKey: "backToForm", browser: true, flow: "entry" };
  }
  if (s.quickOffered !== true) {
    return { providers: true, quick: false, passwordForm: true, switchKey: "", toggleKey: "otherMethods", browser: false, flow: "entry" };
  }
  if (s.password === true) {
    return { providers: false, quick: false, passwordForm: true, switchKey: "useCode", toggleKey: "otherMethods", browser: false, flow: "entry" };
  }
  return {
    providers: true,
    quick: true,
    passwordForm: false,
    switchKey: s.create === true ? "createPassword" : "usePassword",
    toggleKey: "otherMethods",
    browser: false,
    flow: "entry",
  };
}

const stageOf = (value) => {
  const stage = value !== null && typeof value === "object" ? value.stage : undefined;
  return typeof stage === "string" && stage !== "" ? stage : "idle";
};

// Mounts the chooser's two buttons into place. parts: {pane, quick (the e-mail code panel),
// quickPanel, browserPanel, providers, passwordForm, emailInput, passwordInput, repaint()}.
// Answers {paint(view, context), key()}; paint answers the layout it applied.
export function mountCompactEntry(place, parts) {
  const doc = place.ownerDocument;
  const chooser = { password: false, expanded: false, authMode: "", accountKey: "", view: {}, language: "ru" };
  const switcher = doc.createElement("button");
  switcher.type = "button";
  switcher.id = "authMethod";
  switcher.className = "secondary";
  const toggle = doc.createElement("button");
  toggle.type = "button";
  toggle.id = "authOtherMethods";
  toggle.className = "text-button";
  place.replaceChildren(switcher, toggle);
  // The e-mail code panel goes right after the provider buttons, the browser panel after the
  // toggle, the chooser's buttons below the password form.
  parts.providers?.after(parts.quickPanel);
  parts.passwordForm?.after(place);
  place.after(parts.browserPanel);

  const quickEmail = () => parts.quick?.emailInput ?? null;
  switcher.addEventListener("click", () => {
    const fromQuick = !chooser.password;
    const from = fromQuick ? quickEmail() : parts.emailInput;
    const to = fromQuick ? parts.emailInput : quickEmail();
    if (from && to) to.value = from.value;
    chooser.password = !chooser.password;
    if (parts.passwordInput) parts.passwordInput.value = "";
    parts.repaint?.();
    to?.focus();
  });
  toggle.addEventListener("click", () => {
    chooser.expanded = !chooser.expanded;
    parts.repaint?.();
  });

  const show = (node, shown) => {
    if (node && node.hidden === shown) node.hidden = !shown;
  };

  // context: {authMode, language, signedOut, passwordWanted, busy}.
  function paint(view, context) {
    const v = view !== null && typeof view === "object" ? view : {};
    const c = context ?? {};
    const accountKey = `${typeof v.accountID === "string" ? v.accountID : ""}:${typeof v.account === "string" ? v.account : ""}`;
    if (accountKey !== chooser.accountKey || c.authMode !== chooser.authMode) {
      chooser.accountKey = accountKey;
      chooser.authMode = c.authMode;
      chooser.password = false;
      chooser.expanded = false;
    }
    const quickStage = stageOf(v.quick);
    const browserStage = stageOf(v.loginRequest);
    const quickVisible = parts.quick?.visible() ?? false;
    let layout;
    if (c.signedOut === true && c.authMode !== "reset") {
      layout = entryLayout({
        quickOffered: parts.quick?.readiness() !== "disabled",
        password: chooser.password,
        expanded: chooser.expanded,
        quickFlow: quickStage !== "idle",
        browserFlow: browserStage !== "idle",
        create: c.authMode === "create",
      });
      layout = { ...layout, quick: layout.quick && quickVisible, passwordForm: layout.passwordForm && c.passwordWanted === true };
    } else {
      // Signed in, or resetting a password: no chooser. A flow under way still shows.
      const quickFlow = quickStage !== "idle" && c.authMode !== "reset";
      const browserFlow = browserStage !== "idle" && c.authMode !== "reset";
      layout = {
        providers: false,
        quick: quickFlow && quickVisible,
        passwordForm: c.passwordWanted === true && !quickFlow && !browserFlow,
        switchKey: "",
        toggleKey: "",
        browser: browserFlow,
        flow: quickFlow ? "quick" : browserFlow ? "browser" : "entry",
      };
    }
    show(parts.providers, layout.providers && parts.providers?.childElementCount > 0);
    show(parts.quickPanel, layout.quick);
    show(parts.passwordForm, layout.passwordForm);
    show(parts.browserPanel, layout.browser);
    show(switcher, layout.switchKey !== "");
    show(toggle, layout.toggleKey !== "");
    show(place, layout.switchKey !== "" || layout.toggleKey !== "");
    if (layout.switchKey !== "" && switcher.textContent !== say(layout.switchKey, c.language)) {
      switcher.textContent = say(layout.switchKey, c.language);
    }
    if (layout.toggleKey !== "" && toggle.textContent !== say(layout.toggleKey, c.language)) {
      toggle.textContent = say(layout.toggleKey, c.language);
    }
    switcher.disabled = v.busy === true;
    toggle.disabled = v.busy === true;
    if (parts.pane && parts.pane.dataset.flow !== layout.flow) parts.pane.dataset.flow = layout.flow;
    return layout;
  }

  return { paint, key: () => `${chooser.password}:${chooser.expanded}` };
}
