// The home screen's status line, and its traffic footnote (which shows nothing yet).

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

// The status line for a visible phase; a phase it does not know reads as "unknown".
export function homeConnectionLabel(phase, language) {
  const pair = Object.hasOwn(HOME_LABELS, phase) ? HOME_LABELS[phase] : HOME_LABELS.unknown;
  return language === "en" ? pair[1] : pair[0];
}

// The traffic footnote: hidden until the summary's presentation comes.
export function paintTrafficFootnote(element) {
  if (element && !element.hidden) element.hidden = true;
}
