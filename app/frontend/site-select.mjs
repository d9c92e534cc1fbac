// The sign-in website picker: a select-only list box drawn over a hidden native choice. The
// native choice stays the value the start command sends; opening the list, moving in it or
// taking an entry never starts a sign-in. The focus stays on the trigger while the list is open
// (the highlighted entry is its active descendant), so the keyboard works as on a native choice.

// Keys typed within this many milliseconds of the last one extend the type-ahead prefix.
export const TYPE_AHEAD_MS = 700;

// Where the open list goes, in window pixels. box: the trigger's {top, bottom, left, width};
// listHeight: the list's natural height. Answers {above, top, left, width, maxHeight}.
export function placeSiteList(box, listHeight, windowWidth, windowHeight) {
  const below = windowHeight - box.bottom - 16;
  const aboveSpace = box.top - 16;
  const above = below < Math.min(listHeight, 200) && aboveSpace > below;
  const maxHeight = Math.min(240, Math.max(48, above ? aboveSpace : below));
  const width = Math.max(0, Math.min(box.width, windowWidth - 24));
  const left = Math.max(12, Math.min(box.left, windowWidth - 12 - width));
  const height = Math.min(listHeight, maxHeight);
  const top = above ? Math.max(12, box.top - 8 - height) : box.bottom + 8;
  return { above, top, left, width, maxHeight };
}

// The host of an entry's address in lower case, for type-ahead; "" when it is no address.
function hostOf(value) {
  try {
    return new URL(value).host.toLowerCase();
  } catch {
    return "";
  }
}

// The index of the first entry whose host starts with prefix (ignoring case), or -1.
export function typeAheadMatch(values, prefix) {
  const wanted = prefix.toLowerCase();
  if (wanted === "") return -1;
  return values.findIndex((value) => hostOf(value).startsWith(wanted));
}

let lists = 0;

// Mounts the picker over select (which it hides). options: {label (the id of the caption that
// names the picker), now() (milliseconds; Date.now by default)}. Answers {sync, close, isOpen,
// trigger}: sync re-reads the choice's entries and state after the caller changed them.
export function mountSiteSelect(select, options = {}) {
  const doc = select.ownerDocument;
  const win = doc.defaultView;
  const now = options.now ?? (() => Date.now());
  const id = `siteList${++lists}`;
  const picker = { open: false, highlight: -1, prefix: "", typedAt: -Infinity, key: null };

  const trigger = doc.createElement("button");
  trigger.type = "button";
  trigger.className = "site-trigger";
  trigger.setAttribute("role", "combobox");
  trigger.setAttribute("aria-haspopup", "listbox");
  trigger.setAttribute("aria-expanded", "false");
  trigger.setAttribute("aria-controls", id);
  if (options.label) trigger.setAttribute("aria-labelledby", options.label);
  const globe = doc.createElement("span");
  globe.className = "mask-icon globe-icon";
  globe.setAttribute("aria-hidden", "true");
  const value = doc.createElement("span");
  value.className = "site-value";
  const chevron = doc.createElement("span");
  chevron.className = "mask-icon chevron-icon site-chevron";
  chevron.setAttribute("aria-hidden", "true");
  trigger.append(globe, value, chevron);

  const list = doc.createElement("ul");
  list.id = id;
  list.className = "site-list";
  list.setAttribute("role", "listbox");
  if (options.label) list.setAttribute("aria-labelledby", options.label);
  list.hidden = true;

  select.hidden = true;
  select.setAttribute("aria-hidden", "true");
  select.tabIndex = -1;
  select.after(trigger, list);

  const entries = () => [...select.options];
  const chosenIndex = () => entries().findIndex((o) => o.selected);

  function paintHighlight() {
    const items = [...list.children];
    items.forEach((item, i) => {
      const on = i === picker.highlight;
      if (item.classList.contains("highlighted") !== on) item.classList.toggle("highlighted", on);
      item.setAttribute("aria-selected", String(i === chosenIndex()));
    });
    const item = items[picker.highlight];
    if (picker.open && item) {
      trigger.setAttribute("aria-activedescendant", item.id);
      item.scrollIntoView?.({ block: "nearest" });
    } else {
      trigger.removeAttribute("aria-activedescendant");
    }
  }

  function place() {
    if (!picker.open) return;
    const box = trigger.getBoundingClientRect();
    list.style.maxHeight = "";
    const spot = placeSiteList(box, list.scrollHeight, win.innerWidth, win.innerHeight);
    list.style.maxHeight = `${spot.maxHeight}px`;
    list.style.width = `${spot.width}px`;
    list.style.left = `${spot.left}px`;
    const height = Math.min(list.scrollHeight, spot.maxHeight);
    list.style.top = `${spot.above ? Math.max(12, box.top - 8 - height) : spot.top}px`;
    list.dataset.side = spot.above ? "above" : "below";
  }

  function open(highlight) {
    if (trigger.disabled || select.options.length === 0) return;
    picker.open = true;
    picker.highlight = highlight;
    list.hidden = false;
    trigger.setAttribute("aria-expanded", "true");
    place();
    paintHighlight();
  }

  function close() {
    if (!picker.open) return;
    picker.open = false;
    picker.prefix = "";
    list.hidden = true;
    trigger.setAttribute("aria-expanded", "false");
    paintHighlight();
  }

  function take(index) {
    const entry = entries()[index];
    if (entry && !entry.selected) {
      select.value = entry.value;
      select.dispatchEvent(new win.Event("change", { bubbles: true }));
    }
    close();
    paintTrigger();
  }

  function paintTrigger() {
    const entry = entries()[chosenIndex()];
    const shown = entry ? entry.text : "—";
    if (value.textContent !== shown) value.textContent = shown;
    const disabled = select.disabled || select.options.length === 0;
    if (trigger.disabled !== disabled) trigger.disabled = disabled;
  }

  function typeAhead(key) {
    const at = now();
    picker.prefix = at - picker.typedAt > TYPE_AHEAD_MS ? key : picker.prefix + key;
    picker.typedAt = at;
    const found = typeAheadMatch(
      entries().map((o) => o.value),
      picker.prefix,
    );
    if (found >= 0) {
      picker.highlight = found;
      paintHighlight();
    }
  }

  trigger.addEventListener("click", () => {
    if (picker.open) close();
    else open(chosenIndex());
  });

  trigger.addEventListener("keydown", (event) => {
    const count = select.options.length;
    const last = count - 1;
    const printable = event.key.length === 1 && !event.ctrlKey && !event.altKey && !event.metaKey;
    if (!picker.open) {
      const opening = { ArrowDown: chosenIndex(), ArrowUp: chosenIndex(), Home: 0, End: last, Enter: chosenIndex(), " ": chosenIndex() };
      if (Object.hasOwn(opening, event.key)) {
        event.preventDefault();
        open(Math.max(0, opening[event.key]));
      } else if (printable) {
        open(Math.max(0, chosenIndex()));
        typeAhead(event.key);
      }
      return;
    }
    switch (event.key) {
      case "Escape":
        // Closes the list alone: the sheet around it stays open.
        event.preventDefault();
        event.stopPropagation();
        close();
        return;
      case "Enter":
      case " ":
        event.preventDefault();
        take(picker.highlight);
        return;
      case "Tab":
        take(picker.highlight);
        return;
      case "ArrowDown":
        event.preventDefault();
        picker.highlight = Math.min(last, picker.highlight + 1);
        paintHighlight();
        return;
      case "ArrowUp":
        event.preventDefault();
        picker.highlight = Math.max(0, picker.highlight - 1);
        paintHighlight();
        return;
      case "Home":
        event.preventDefault();
        picker.highlight = 0;
        paintHighlight();
        return;
      case "End":
        event.preventDefault();
        picker.highlight = last;
        paintHighlight();
        return;
      default:
        if (printable) {
          event.preventDefault();
          typeAhead(event.key);
        }
    }
  });
  trigger.addEventListener("blur", () => close());

  // A press inside the list keeps the focus on the trigger; a click takes the entry.
  list.addEventListener("mousedown", (event) => event.preventDefault());
  list.addEventListener("click", (event) => {
    const item = event.target.closest?.("[role=option]");
    if (item) take(Number(item.dataset.index));
  });
  list.addEventListener("mousemove", (event) => {
    const item = event.target.closest?.("[role=option]");
    const index = item ? Number(item.dataset.index) : -1;
    if (index >= 0 && index !== picker.highlight) {
      picker.highlight = index;
      paintHighlight();
    }
  });
  doc.addEventListener(
    "pointerdown",
    (event) => {
      if (picker.open && !trigger.contains(event.target) && !list.contains(event.target)) close();
    },
    true,
  );
  win.addEventListener("resize", place);
  doc.addEventListener("scroll", place, true);

  // Re-reads the entries: a changed list is rebuilt (and an open one closed); a disabled or
  // hidden trigger closes the list.
  function sync() {
    const key = JSON.stringify(entries().map((o) => [o.value, o.text]));
    if (key !== picker.key) {
      picker.key = key;
      close();
      list.replaceChildren(
        ...entries().map((o, i) => {
          const item = doc.createElement("li");
          item.id = `${id}-${i}`;
          item.className = "site-option";
          item.setAttribute("role", "option");
          item.dataset.index = String(i);
          item.textContent = o.text;
          return item;
        }),
      );
    }
    paintTrigger();
    if (picker.open && (trigger.disabled || !trigger.checkVisibility())) close();
    if (picker.open) place();
    paintHighlight();
  }

  sync();
  return { sync, close, isOpen: () => picker.open, trigger, list };
}
