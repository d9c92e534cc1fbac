// The home screen's status line and its traffic footnote: the allowance left on the account,
// as a line of text and a ring. Numbers that cannot be trusted hide the footnote rather than
// show a wrong allowance.

const HOME_LABELS = Object.freeze({
  blocked: ["Трафик заблокирован", "Traffic is blocked"],
  protected: ["VPN подключен", "VPN connected"],
  idle: ["VPN не подключен", "VPN not connected"],
  failed: ["VPN не подключен", "VPN not connected"],
  preparing: ["VPN подключается…", "Connecting VPN…"],
  connecting: ["VPN подключается…", "Connecting VPN…"],
  recovering: ["Восстанавливаем VPN…", "Restoring VPN…"],
  stopping: ["VPN отключается…", "Disconnecting VPN…"],
  unknown: ["Проверяем VPN…", "Checking VPN…"],
  recovery: ["Нужно восстановить VPN", "VPN recovery required"],
  cleanup: ["Отключение VPN не завершено", "VPN disconnection incomplete"],
});

const pick = (pair, language) => (language === "en" ? pair[1] : pair[0]);

// The status line for a visible phase; a phase it does not know reads as "unknown".
export function homeConnectionLabel(phase, language) {
  return pick(Object.hasOwn(HOME_LABELS, phase) ? HOME_LABELS[phase] : HOME_LABELS.unknown, language);
}

const UNITS = Object.freeze({
  ru: ["Б", "КБ", "МБ", "ГБ", "ТБ"],
  en: ["B", "KB", "MB", "GB", "TB"],
});
const NBSP = "\u00a0";

// A byte count in steps of 1024: whole bytes, one decimal above (a comma in Russian), a no-break
// space before the unit. A value that would round up to 1024.0 takes the next unit.
export function formatTrafficBytes(bytes, language) {
  const units = language === "en" ? UNITS.en : UNITS.ru;
  let value = typeof bytes === "number" && Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (unit < units.length - 1 && Math.round(value * 10) / 10 >= 1024) {
    value /= 1024;
    unit += 1;
  }
  let number = unit === 0 ? String(Math.round(value)) : (Math.round(value * 10) / 10).toFixed(1);
  if (language !== "en") number = number.replace(".", ",");
  return `${number}${NBSP}${units[unit]}`;
}

const FOOTNOTE = Object.freeze({
  unlimited: ["Безлимитный трафик", "Unlimited traffic"],
  stale: ["Данные не обновлены", "Data is not up to date"],
});

// The footnote for a record: {first, second, fraction} or null when it does not show.
export function presentHomeTraffic(view, language) {
  const v = view !== null && typeof view === "object" ? view : {};
  const t = v.traffic;
  if (typeof v.accountID !== "string" || v.accountID === "") return null;
  if (v.account !== "session_stored" && v.account !== "request_failed") return null;
  if (t === null || typeof t !== "object") return null;
  let first;
  let fraction;
  if (t.kind === "unlimited") {
    first = pick(FOOTNOTE.unlimited, language);
    fraction = 1;
  } else if (
    t.kind === "limited" &&
    Number.isSafeInteger(t.limitBytes) &&
    t.limitBytes > 0 &&
    Number.isSafeInteger(t.remainingBytes) &&
    t.remainingBytes >= 0
  ) {
    const remaining = Math.min(t.remainingBytes, t.limitBytes);
    const left = formatTrafficBytes(remaining, language);
    const limit = formatTrafficBytes(t.limitBytes, language);
    first = language === "en" ? `${left} of ${limit} left` : `Осталось ${left} из ${limit}`;
    fraction = remaining / t.limitBytes;
  } else {
    return null;
  }
  return { first, second: t.stale === true ? pick(FOOTNOTE.stale, language) : "", fraction };
}

// Paints the footnote element (ring and two lines) from a record.
export function paintTrafficFootnote(element, view, language) {
  if (!element) return;
  const shown = presentHomeTraffic(view, language);
  if (element.hidden !== (shown === null)) element.hidden = shown === null;
  if (shown === null) return;
  const set = (node, value) => {
    if (node && node.textContent !== value) node.textContent = value;
  };
  set(element.querySelector(".traffic-first"), shown.first);
  const second = element.querySelector(".traffic-second");
  set(second, shown.second);
  if (second && second.hidden !== (shown.second === "")) second.hidden = shown.second === "";
  // The arc starts at the top and runs clockwise: the circle is turned a quarter back, and its
  // dash covers the fraction of its length.
  const ring = element.querySelector(".ring-value");
  if (ring) {
    const length = 2 * Math.PI * 8;
    const dash = `${(length * shown.fraction).toFixed(3)} ${length.toFixed(3)}`;
    if (ring.getAttribute("stroke-dasharray") !== dash) ring.setAttribute("stroke-dasharray", dash);
    if (ring.getAttribute("transform") !== "rotate(-90 10 10)") ring.setAttribute("transform", "rotate(-90 10 10)");
  }
}
