// The theme choice: "dark", "light" or "system", kept in the web view's local storage. Storage
// that cannot be read or written is ignored and the theme falls back to "dark". After every
// change the document hears the "quilo-appearance" event, on which the globe redraws.

export const APPEARANCE_KEY = "quilo.desktop.appearance";
const CHOICES = ["dark", "light", "system"];

export function readAppearance(storage) {
  try {
    const value = storage?.getItem(APPEARANCE_KEY);
    return CHOICES.includes(value) ? value : "dark";
  } catch {
    return "dark";
  }
}

// The theme a choice stands for; "system" follows the system's colour scheme.
export function resolveTheme(choice, prefersLight) {
  if (choice === "light" || choice === "dark") return choice;
  return prefersLight ? "light" : "dark";
}

export function mountAppearance(doc, win) {
  const query = win.matchMedia ? win.matchMedia("(prefers-color-scheme: light)") : null;
  let choice = readAppearance(win.localStorage);
  const apply = () => {
    const theme = resolveTheme(choice, query?.matches === true);
    if (doc.documentElement.getAttribute("data-signal-theme") !== theme) {
      doc.documentElement.setAttribute("data-signal-theme", theme);
    }
    doc.dispatchEvent(new Event("quilo-appearance"));
  };
  query?.addEventListener?.("change", () => {
    if (choice === "system") apply();
  });
  apply();
  return {
    choice: () => choice,
    set(next) {
      if (!CHOICES.includes(next)) return;
      choice = next;
      try {
        win.localStorage?.setItem(APPEARANCE_KEY, next);
      } catch {
        // The choice still holds for this page's life.
      }
      apply();
    },
  };
}
