// The page controller: the page's state, the one command routine, the View and update loops,
// the language choice, painting and the event wiring. Everything the page shows is painted
// again from the last View record; the app is reached only through the bridge object, looked up
// afresh before every use. Texts from the record are written as text, never as markup.

import {
  accountTabAfterPoll,
  connectControl,
  connectPressAction,
  connectedCountry,
  attemptCountry,
  detailLine,
  displayedPhase,
  isCountryCode,
  locationLine,
  needsAccountRecovery,
  progressStep,
  progressVisible,
  signInReadyForConnection,
  SILENT_CODES,
} from "./presentation.mjs";
import { homeConnectionLabel, paintTrafficFootnote } from "./home-traffic.mjs";
import { mountQuickAuth } from "./quick-auth.mjs";
import { mountLoginRequest } from "./login-request.mjs";
import { mountCompactEntry } from "./compact-entry.mjs";
import { mountProblemReport } from "./problem-report.mjs";
import { paintUpdates } from "./updates.mjs";
import { mountGlobe } from "./globe.mjs";
import { mountAppearance } from "./appearance.mjs";
import { mountWindowChrome } from "./window-chrome.mjs";

// ---- Texts --------------------------------------------------------------------------------

// Key: [Russian, English]. "countriesCount" is the one function.
const TEXTS = {
  // UI codes
  operation_failed: [
    "Действие не завершено. Проверьте состояние аккаунта и службы VPN, затем повторите попытку.",
    "The operation did not finish. Check your account and VPN service, then try again.",
  ],
  service_unavailable: [
    "Служба VPN недоступна. Установите и запустите компонент подключения.",
    "The VPN service is unavailable. Install and start the connection component.",
  ],
  service_outdated: [
    "Служба VPN устарела: перезапустите приложение после обновления",
    "The VPN service is out of date: restart the app after updating",
  ],
  starting: ["Открываем приложение…", "Opening the application…"],
  browser: [
    "Этот экран работает внутри приложения Quilo. Откройте установленный клиент.",
    "This screen runs inside Quilo. Open the installed desktop application.",
  ],
  unavailable: ["Действие пока недоступно.", "This action is currently unavailable."],
  preferences_failed: [
    "Не удалось сохранить настройки. Проверьте доступ к папке настроек и повторите выбор.",
    "Settings could not be saved. Check access to the settings folder and try again.",
  ],
  closing_disconnect: ["Отключаемся и закрываем Quilo…", "Disconnecting and closing Quilo…"],
  invalid_credentials: ["Неверная почта или пароль.", "Incorrect email or password."],
  email_taken: [
    "Эта почта уже зарегистрирована. Войдите или восстановите пароль.",
    "This email is already registered. Sign in or reset your password.",
  ],
  rate_limited: [
    "Слишком много запросов. Подождите немного и повторите попытку.",
    "Too many requests. Wait a moment and try again.",
  ],
  device_registration_failed: [
    "Не удалось автоматически настроить устройство. Нажмите «Повторить».",
    "Could not set up this device automatically. Select Try again.",
  ],
  session_rejected: [
    "Сервер отклонил сохранённый вход. Войдите заново.",
    "The server rejected the saved sign-in. Sign in again.",
  ],
  account_mismatch: [
    "Указан другой аккаунт. Войдите в прежний аккаунт или выйдите, чтобы сменить его.",
    "This is a different account. Sign in to the original account or sign out to switch.",
  ],
  deviceRevokeFailed: ["Не удалось отозвать устройство. Повторите попытку.", "Could not revoke the device. Try again."],

  // Visible phases and their details
  unknown: ["Состояние неизвестно", "Status unknown"],
  unknownDetail: [
    "Не удалось связаться со службой VPN. Это не подтверждает отключение.",
    "The VPN service could not be reached. This does not confirm disconnection.",
  ],
  idle: ["Не подключён", "Not connected"],
  preparing: ["Ищем лучшее соединение…", "Finding the best connection…"],
  connecting: ["Ищем лучшее соединение…", "Finding the best connection…"],
  protected: ["Соединение установлено", "Connection established"],
  recovering: ["Восстанавливаем связь", "Restoring connection"],
  recoveringDetail: ["Прежнее соединение больше не подтверждено.", "The previous connection is no longer confirmed."],
  stopping: ["Отключаемся", "Disconnecting"],
  stoppingDetail: ["Ждём завершения работы VPN.", "Waiting for VPN cleanup to finish."],
  failed: ["Не удалось подключиться. Попробуйте ещё раз.", "Could not connect. Please try again."],
  failedDetail: [
    "Попробуйте ещё раз или проверьте доступность службы VPN.",
    "Try again or check whether the VPN service is available.",
  ],
  recovery: ["Нужно восстановление", "Recovery required"],
  recoveryDetail: [
    "Состояние службы VPN изменилось. Завершение прежнего соединения пока не подтверждено.",
    "The VPN service state changed. Cleanup of the previous connection is not yet confirmed.",
  ],
  cleanup: ["Отключение не завершено", "Disconnection incomplete"],
  cleanupDetail: [
    "Не удалось подтвердить завершение работы VPN. Новое подключение заблокировано до восстановления.",
    "VPN cleanup could not be confirmed. New connections are blocked until recovery is complete.",
  ],
  blocked: ["Трафик заблокирован", "Traffic is blocked"],
  blockedDetail: [
    "VPN не подключён. Повторите подключение или нажмите «Отключиться», чтобы вернуть обычный интернет.",
    "VPN is not connected. Retry connecting or select Disconnect to restore normal internet.",
  ],

  // Account pane titles and texts
  browserTitle: ["Откройте приложение", "Open the application"],
  browserDetail: [
    "Управление аккаунтом доступно в установленном клиенте Quilo.",
    "Account controls are available in the installed Quilo client.",
  ],
  loginTitle: ["Войти в Quilo", "Sign in to Quilo"],
  loginDetail: ["Выберите удобный способ входа.", "Choose how you’d like to sign in."],
  createTitle: ["Создать аккаунт", "Create an account"],
  createDetail: ["Один аккаунт Quilo для ваших устройств.", "One Quilo account for your devices."],
  resetTitle: ["Восстановление пароля", "Reset your password"],
  resetDetail: ["Восстановите доступ к своему аккаунту.", "Recover access to your account."],
  storedTitle: ["Аккаунт сохранён", "Account saved"],
  storedDetail: [
    "Проверяем доступ и автоматически настраиваем это устройство.",
    "Checking access and setting up this device automatically.",
  ],
  storageTitle: ["Хранилище недоступно", "Storage unavailable"],
  storageDetail: [
    "Разблокируйте системное хранилище и повторите попытку.",
    "Unlock your system credential store and try again.",
  ],
  workingTitle: ["Подождите немного", "One moment"],
  workingDetail: ["Завершаем действие с аккаунтом.", "Finishing your account operation."],
  logoutFailedTitle: ["Выход не завершён", "Sign-out incomplete"],
  logoutFailedDetail: [
    "Не удалось подтвердить остановку VPN или удалить запись. Повторите выход.",
    "VPN cleanup or credential deletion was not confirmed. Retry signing out.",
  ],
  availableTitle: ["Ваш аккаунт", "Your account"],
  availableDetail: ["Управляйте аккаунтом и устройствами.", "Manage your account and devices."],
  pendingTitle: ["Подтвердите почту", "Verify your email"],
  pendingDetail: [
    "Откройте ссылку в письме подтверждения, затем нажмите «Проверить доступ».",
    "Open the verification link in your email, then select Check access.",
  ],
  provisioningTitle: ["Готовим аккаунт", "Preparing your account"],
  provisioningDetail: [
    "Сервер ещё готовит доступ. Повторите проверку немного позже.",
    "The server is still preparing access. Check again shortly.",
  ],
  restrictedTitle: ["Доступ ограничен", "Access restricted"],
  restrictedDetail: [
    "Сервер пока не разрешает подключение для этого аккаунта.",
    "The server does not currently allow connections for this account.",
  ],
  quota_limitedTitle: ["Лимит трафика исчерпан", "Traffic limit reached"],
  quota_limitedDetail: ["Повторите проверку после обновления лимита.", "Check again after the traffic limit resets."],
  expiredTitle: ["Нужно подтвердить вход", "Sign-in needs confirmation"],
  expiredDetail: [
    "Сохранённый вход больше нельзя обновить. Войдите заново: настройки и это устройство сохранятся.",
    "The saved sign-in can no longer be renewed. Sign in again; settings and this device will be preserved.",
  ],
  unavailableTitle: ["Доступ не проверен", "Access not verified"],
  unavailableDetail: [
    "Не удалось получить ответ сервера. Повторите проверку.",
    "The server could not be reached. Try checking again.",
  ],
  rejectedTitle: ["Нужно подтвердить вход", "Sign-in needs confirmation"],
  rejectedDetail: [
    "Сервер отклонил сохранённый вход. Войдите заново: настройки и это устройство сохранятся.",
    "The server rejected the saved sign-in. Sign in again; settings and this device will be preserved.",
  ],

  // Sign-in notices
  invalidEmail: ["Введите корректный адрес почты.", "Enter a valid email address."],
  passwordRequired: ["Введите пароль.", "Enter your password."],
  passwordTooShort: ["Пароль должен содержать от 12 до 256 символов.", "Password must be 12–256 characters."],
  termsRequired: [
    "Примите условия использования и политику конфиденциальности.",
    "Accept the terms of service and privacy policy.",
  ],
  resetSent: [
    "Если аккаунт существует, письмо для восстановления отправлено.",
    "If the account exists, a reset email has been sent.",
  ],
  verificationSent: ["Письмо подтверждения отправлено, проверьте почту.", "Verification email sent. Check your inbox."],

  // Country notices
  countryAccount: [
    "Страны загрузятся автоматически после проверки доступа.",
    "Countries will load automatically after access is verified.",
  ],
  countryMissing: [
    "Нажмите «Обновить страны», чтобы загрузить список для аккаунта.",
    "Refresh countries to load locations for your account.",
  ],
  countryLoading: ["Загружаем страны…", "Loading countries…"],
  countryFailed: ["Список стран не загружен. Повторите обновление.", "Countries could not be loaded. Try refreshing again."],
  countryEmpty: ["Сервер пока не передал список стран.", "The server has not supplied a country list yet."],
  countryUnavailable: [
    "Выбранная страна пока недоступна. Обновите список или выберите другую.",
    "The selected country is currently unavailable. Refresh or choose another country.",
  ],
  countryCached: [
    "Выберите страну. Её доступность проверим при подключении.",
    "Choose a country. We will check its availability when connecting.",
  ],

  // Other lines with a rule behind them
  signInToConnect: ["Войдите в аккаунт, чтобы подключить VPN.", "Sign in to connect to VPN."],
  settingsMissing: [
    "Настройки не прочитаны. Выберите язык и подтвердите настройки перед подключением.",
    "Settings could not be read. Choose your language and confirm settings before connecting.",
  ],
  exitFirstDetail: [
    "Обычно достаточно просто закрыть окно — VPN останется подключён.",
    "Normally, just closing the window is enough — the VPN stays connected.",
  ],
  private: ["Пароль не сохраняется на компьютере.", "Your password is not saved on this computer."],
  automaticDetail: [
    "VPN выберет подходящее подключение из доступных для вашего аккаунта.",
    "VPN selects a suitable connection from those available to your account.",
  ],
  manualDetail: ["VPN будет подключаться только в выбранной стране.", "VPN will connect only within the selected country."],

  // Home screen and connect control
  connect: ["Подключить", "Connect"],
  disconnect: ["Отключиться", "Disconnect"],
  stopConnection: ["Остановить", "Stop"],
  retryConnection: ["Повторить", "Try again"],
  signIn: ["Войти", "Sign in"],
  refresh: ["Проверить доступ", "Check access"],
  destination: ["Куда подключаться", "Where to connect"],
  automatic: ["Автоматически", "Automatic"],
  automaticHint: ["Подберём страну за вас", "We’ll choose a country for you"],
  chooseLocation: ["Выбрать страну", "Choose a country"],
  serverCountry: ["Страна сервера", "Server country"],
  checkingLabel: ["Проверяем", "Checking"],

  // Country sheet
  chooseCountry: ["Выберите страну", "Choose a country"],
  loadCountries: ["Обновить страны", "Refresh countries"],
  countriesCached: ["Список сохранён ранее", "Saved earlier"],

  // Account pane
  account: ["Аккаунт", "Account"],
  email: ["Почта", "Email"],
  password: ["Пароль", "Password"],
  loginTab: ["Вход", "Sign in"],
  createTab: ["Регистрация", "Sign up"],
  createAccount: ["Создать аккаунт", "Create account"],
  relogin: ["Войти заново", "Sign in again"],
  termsAgree: [
    "Я принимаю условия использования и политику конфиденциальности",
    "I accept the terms of service and privacy policy",
  ],
  offer: ["Условия использования", "Terms of service"],
  privacy: ["Политика конфиденциальности", "Privacy policy"],
  forgotPassword: ["Забыли пароль?", "Forgot password?"],
  resetHelp: ["Мы отправим письмо со ссылкой для нового пароля.", "We will email you a link to set a new password."],
  sendReset: ["Отправить письмо", "Send email"],
  backToLogin: ["Вернуться ко входу", "Back to sign in"],
  showPassword: ["Показать пароль", "Show password"],
  hidePassword: ["Скрыть пароль", "Hide password"],
  passwordHint: ["Не менее 12 символов", "At least 12 characters"],
  retryStorage: ["Повторить", "Try again"],
  logout: ["Выйти", "Sign out"],
  resendVerification: ["Отправить письмо ещё раз", "Resend email"],
  manageDevices: ["Устройства", "Devices"],
  accountPlan: ["Тариф", "Plan"],
  accountDevice: ["Это устройство", "This device"],
  premium: ["Премиум", "Premium"],
  free: ["Бесплатный", "Free"],
  deviceReady: ["Настроено", "Set up"],
  deviceSetupFailedValue: ["Не настроено", "Not set up"],
  deviceSetupInProgress: ["Настраиваем это устройство…", "Setting up this device…"],
  deviceWillPrepare: ["Настроим после проверки доступа", "Will be set up after access is verified"],
  accountReadyStatus: ["Доступ подтверждён", "Access verified"],
  accountPendingStatus: ["Ждём подтверждения почты", "Waiting for email verification"],
  accountOtherStatus: ["Доступ не подтверждён", "Access not verified"],

  // Settings sheet
  settings: ["Настройки", "Settings"],
  appearance: ["Оформление", "Appearance"],
  themeDark: ["Тёмное", "Dark"],
  themeLight: ["Светлое", "Light"],
  themeSystem: ["Как в системе", "System"],
  language: ["Язык", "Language"],
  languageAuto: ["Как в системе", "System language"],
  protectedLegend: ["Защита", "Protection"],
  protectedYes: ["Трафик этого устройства защищён Quilo.", "Quilo protects traffic on this device."],
  protectedNo: ["Подключите VPN, чтобы защитить трафик этого устройства.", "Connect to VPN to protect traffic on this device."],
  desktopSettings: ["Приложение", "Application"],
  selectedLabel: ["Выбрано", "Selected"],
  destinationSettingsHint: ["Страну можно сменить на главном экране.", "Change the country on the home screen."],
  closeBehaviorLegend: ["При закрытии окна", "When the window closes"],
  closeKeepRunning: ["Оставить VPN работающим", "Keep VPN running"],
  closeDisconnectAndQuit: ["Отключить VPN и выйти", "Disconnect VPN and quit"],
  launchLegend: ["Запуск", "Start-up"],
  launchAtLoginLabel: ["Запускать при входе в систему", "Start when you sign in to the computer"],
  mapOriginLegend: ["Карта", "Map"],
  mapOriginLabel: ["Регион сети при подключении", "Network region when connecting"],
  mapOriginDetail: [
    "Приблизительно, по данным нашего сервера о запросе подключения; может отличаться от вашего фактического местоположения. Без GPS и сторонних сервисов, без слежения. Это не включает и не заменяет функцию определения местоположения.",
    "Approximate, based on our server’s view of the connection request; may differ from your actual location. No GPS, no third-party services, no tracking. This does not enable or replace any location feature.",
  ],
  accountSection: ["Аккаунт", "Account"],
  accountActions: ["Действия с аккаунтом", "Account actions"],
  settingsDevices: ["Устройства", "Devices"],
  refreshDevices: ["Обновить", "Refresh"],
  revokeDevice: ["Отозвать", "Revoke"],
  deviceRevoking: ["Отзываем…", "Revoking…"],
  devicesLoading: ["Загружаем устройства…", "Loading devices…"],
  devicesFailed: ["Список устройств не загружен.", "Devices could not be loaded."],
  devicesEmpty: ["Других устройств нет.", "No other devices."],
  deviceListLabel: ["Устройства аккаунта", "Devices of the account"],
  deleteAccount: ["Удалить аккаунт", "Delete account"],
  deleteDetail: ["Подтвердите аккаунт и удаление в браузере.", "Confirm your account and deletion in the browser."],
  diagnostics: ["Диагностика", "Diagnostics"],
  copyDiagnostics: ["Скопировать", "Copy"],
  diagnosticsCopied: ["Скопировано", "Copied"],
  diagnosticsCopyFailed: ["Не удалось скопировать. Выделите текст вручную.", "Could not copy. Select the text manually."],
  diagnosticsTextLabel: ["Текст диагностики", "Diagnostics text"],
  aboutLegend: ["О приложении", "About"],
  versionLabel: ["Версия", "Version"],
  thirdPartyNotices: ["Сторонние компоненты", "Third-party notices"],
  closeNotices: ["Закрыть", "Close"],
  exit: ["Выйти из Quilo", "Quit Quilo"],
  saveSettings: ["Сохранить", "Save"],

  // Exit dialog
  exitTitle: ["Закрыть Quilo?", "Close Quilo?"],
  exitDetail: [
    "Можно оставить VPN работающим или сначала дождаться отключения.",
    "You can leave VPN running or wait for it to disconnect first.",
  ],
  stopExit: ["Отключиться и выйти", "Disconnect and exit"],
  leave: ["Закрыть окно, оставив VPN", "Close window, leave VPN running"],
  cancel: ["Отмена", "Cancel"],

  // Written in the page itself (accessible names and the like)
  loading: ["Загрузка…", "Loading…"],
  back: ["Назад", "Back"],
  authTabs: ["Способ входа", "Sign-in method"],
  navLabel: ["Разделы приложения", "Application sections"],
  brandLabel: ["Quilo — главный экран", "Quilo — home"],
  searchCountries: ["Поиск страны", "Search countries"],
  connectedPill: ["Подключено", "Connected"],
  noCountries: ["Страны не найдены", "No countries found"],
  countryBusy: [
    "Дождитесь подключения или остановите его, чтобы выбрать страну.",
    "Wait for the connection or stop it to choose a country.",
  ],
  changeCountry: ["Изменить страну", "Change country"],
  connectProgress: ["Ход подключения", "Connection progress"],
};

// The plural count of countries.
function countriesCount(count, language) {
  if (language === "en") return count === 1 ? "1 country" : `${count} countries`;
  const ten = count % 10;
  const hundred = count % 100;
  let word = "стран";
  if (ten === 1 && hundred !== 11) word = "страна";
  else if (ten >= 2 && ten <= 4 && (hundred < 12 || hundred > 14)) word = "страны";
  return `${count} ${word}`;
}

// The text of key in language, or "" when the table has none.
function text(key, language = state.language) {
  if (typeof key !== "string" || !Object.hasOwn(TEXTS, key)) return "";
  return TEXTS[key][language === "en" ? 1 : 0];
}

// ---- Platform and language -----------------------------------------------------------------

// The one place that reads the platform: "windows", "macos" or "linux". The window reports the
// platform the build stands for.
function readPlatform() {
  const nav = globalThis.navigator ?? {};
  const hint = `${nav.userAgentData?.platform ?? ""} ${nav.platform ?? ""} ${nav.userAgent ?? ""}`;
  if (/Win/i.test(hint)) return "windows";
  if (/Mac/i.test(hint)) return "macos";
  return "linux";
}

// "ru" and "en" stand for themselves; anything else follows the web view's preferred language.
function resolveLanguage(choice) {
  if (choice === "ru" || choice === "en") return choice;
  try {
    const preferred = globalThis.navigator?.language;
    if (typeof preferred !== "string" || preferred === "") return "ru";
    return preferred.toLowerCase().startsWith("ru") ? "ru" : "en";
  } catch {
    return "ru";
  }
}

// ---- Page state ----------------------------------------------------------------------------

const INITIAL_VIEW = Object.freeze({
  account: "unrestored",
  connection: "unknown",
  confirmed: false,
  recovery: false,
  busy: false,
  error: "starting",
});
const CATALOG_KEY = "quilo.display-countries.v1";
const VIEW_INTERVAL_MS = 700;
const UPDATE_INTERVAL_MS = 3000;

const state = {
  view: INITIAL_VIEW,
  tab: "connect",
  pending: false,
  notice: "",
  commandSerial: 0,
  pollSerial: 0,
  connectionAction: "",
  connectionActionSerial: 0,
  stopPending: false,
  updateView: null,
  updatePending: false,
  updateNotice: "",
  languagePref: "ru",
  language: "ru",
  selectedCountry: "",
  displayCatalog: null,
  storedCatalog: null,
  authMode: "login",
  authNotice: "",
  registrationAvailable: false,
  registrationAsked: false,
  awaitingSignIn: false,
  devices: null,
  platform: readPlatform(),
};

const bridge = () => {
  const b = globalThis.QuiloDesktop;
  return b !== null && typeof b === "object" ? b : null;
};

// ---- Display catalog -----------------------------------------------------------------------

function readStoredCatalog() {
  try {
    const raw = globalThis.localStorage?.getItem(CATALOG_KEY);
    if (!raw) return null;
    const value = JSON.parse(raw);
    if (typeof value?.accountID !== "string" || !Array.isArray(value.countries)) return null;
    return { accountID: value.accountID, countries: value.countries.filter(isCountryCode) };
  } catch {
    return null;
  }
}

function updateCatalog(view) {
  const account = typeof view.accountID === "string" ? view.accountID : "";
  const listed = view.countryStatus === "ready" || view.countryStatus === "cached";
  if (listed && account !== "" && Array.isArray(view.countries)) {
    const catalog = { accountID: account, countries: view.countries.filter(isCountryCode) };
    state.displayCatalog = catalog;
    const serialised = JSON.stringify(catalog);
    if (JSON.stringify(state.storedCatalog) !== serialised) {
      state.storedCatalog = catalog;
      try {
        globalThis.localStorage?.setItem(CATALOG_KEY, serialised);
      } catch {
        // The catalog still holds in memory.
      }
    }
  } else if (state.storedCatalog?.accountID === account && account !== "") {
    state.displayCatalog = state.storedCatalog;
  } else {
    state.displayCatalog = null;
  }
}

// ---- Commands and polls --------------------------------------------------------------------

// The one road for state-changing calls: the newest command owns pending and notice.
async function command(method, ...args) {
  const serial = ++state.commandSerial;
  const b = bridge();
  if (!b) {
    state.notice = "browser";
    paint();
    return undefined;
  }
  state.pending = true;
  state.notice = "";
  paint();
  let answer;
  try {
    answer = await b[method](...args);
    if (serial === state.commandSerial && typeof answer === "string") state.notice = answer;
  } catch {
    if (serial === state.commandSerial) state.notice = "operation_failed";
  }
  if (serial === state.commandSerial) {
    state.pending = false;
    void poll();
  }
  return answer;
}

function askRegistration(b) {
  Promise.resolve()
    .then(() => b.RegistrationAvailable())
    .then(
      (available) => {
        state.registrationAvailable = available === true;
      },
      () => {
        state.registrationAvailable = false;
      },
    );
}

// Takes a record the bridge answered: the screen rules, the catalog, language and country.
function applyView(next) {
  const previous = state.view;
  const tab = accountTabAfterPoll(previous, next, state.tab);
  if (tab !== state.tab) state.tab = tab;
  if (next.account === "signed_out") state.awaitingSignIn = true;
  if (signInReadyForConnection(next)) {
    if (state.awaitingSignIn && state.tab === "account") state.tab = "connect";
    state.awaitingSignIn = false;
  }
  if (next.account === "signed_out" && previous.account !== "signed_out") {
    state.authMode = "login";
    state.authNotice = "";
  }
  if (next.accountID !== previous.accountID) state.devices = null;
  state.view = next;
  updateCatalog(next);
  if (["auto", "ru", "en"].includes(next.language)) {
    state.languagePref = next.language;
    state.language = resolveLanguage(next.language);
  }
  if (typeof next.selectedCountry === "string") state.selectedCountry = next.selectedCountry;
}

// Reads the View; the newest poll owns the record.
async function poll() {
  const serial = ++state.pollSerial;
  const b = bridge();
  if (!b) {
    state.view = { ...state.view, error: "browser" };
    paint();
    return;
  }
  if (!state.registrationAsked) {
    state.registrationAsked = true;
    askRegistration(b);
  }
  let next;
  let failed = false;
  try {
    next = await b.View();
    failed = next === null || typeof next !== "object" || Array.isArray(next);
  } catch {
    failed = true;
  }
  if (serial !== state.pollSerial) return;
  if (failed) {
    state.view = { ...state.view, confirmed: false, error: "service_unavailable" };
  } else {
    applyView(next);
    if (next.error === "open_settings") {
      if (!needsAccountRecovery(next)) state.tab = "settings";
      Promise.resolve()
        .then(() => b.AcknowledgeOpenSettings())
        .catch(() => {});
    }
  }
  paint();
}

async function readUpdates() {
  const b = bridge();
  if (!b || typeof b.UpdateStatus !== "function") return;
  try {
    state.updateView = await b.UpdateStatus();
  } catch {
    // The last update view stays.
  }
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Each loop waits its interval after the previous read has finished, for ever.
async function viewLoop() {
  for (;;) {
    await poll();
    await wait(VIEW_INTERVAL_MS);
  }
}
async function updateLoop() {
  for (;;) {
    await readUpdates();
    await wait(UPDATE_INTERVAL_MS);
  }
}

// ---- Connection actions --------------------------------------------------------------------

async function startConnection(method, country) {
  const serial = ++state.connectionActionSerial;
  state.connectionAction = method;
  switchTab("connect");
  await command(method, country);
  if (serial === state.connectionActionSerial) {
    state.connectionAction = "";
    paint();
  }
}

async function stopConnection() {
  if (state.stopPending || !bridge()) return;
  state.connectionActionSerial++;
  state.connectionAction = "";
  state.stopPending = true;
  paint();
  await command("StopConnection");
  state.stopPending = false;
  paint();
}

function flags() {
  return {
    pending: state.pending,
    bridge: bridge() !== null,
    connectWaiting: state.connectionAction !== "",
    stopWaiting: state.stopPending,
    country: state.selectedCountry,
    catalog: state.displayCatalog,
    pageBusy: state.pending || state.view.busy === true,
  };
}

function pressConnect() {
  const action = connectPressAction(state.view, flags());
  if (action === "account") switchTab("account", { focusInput: true });
  else if (action === "accountScreen") switchTab("account");
  else if (action === "RefreshAccount") void command("RefreshAccount");
  else if (action === "Connect") void startConnection("Connect", state.selectedCountry);
}

// ---- Painting ------------------------------------------------------------------------------

const $ = (id) => document.getElementById(id);
const el = {};

function setText(node, value) {
  if (node && node.textContent !== value) node.textContent = value;
}
function setHidden(node, hidden) {
  if (node && node.hidden !== hidden) node.hidden = hidden;
}
function setDisabled(node, disabled) {
  if (node && node.disabled !== disabled) node.disabled = disabled;
}
function setAttr(node, name, value) {
  if (node && node.getAttribute(name) !== value) node.setAttribute(name, value);
}

// Country names in the page's language; the name table is made once per language.
const regionNames = new Map();
function countryName(code) {
  try {
    let names = regionNames.get(state.language);
    if (!names) {
      names = new Intl.DisplayNames([state.language], { type: "region" });
      regionNames.set(state.language, names);
    }
    return names.of(code) ?? code;
  } catch {
    return code;
  }
}

const FLAG_IMAGES = Object.freeze({
  DE: "flags/de.svg",
  SE: "flags/se.svg",
  FR: "flags/fr.svg",
  NL: "flags/nl.svg",
  JP: "flags/jp.svg",
  GB: "flags/gb.svg",
  TR: "flags/tr.svg",
  BR: "flags/br.png",
  MK: "flags/mk.png",
});

// A country's glyph: flag images on Windows (which draws no flag characters), the flag
// characters elsewhere, the code as a badge where there is neither.
function paintGlyph(node, code) {
  const key = `${state.platform}:${code}`;
  if (node.dataset.glyph === key) return;
  node.dataset.glyph = key;
  if (code === "") {
    const icon = document.createElement("span");
    icon.className = "mask-icon globe-icon";
    node.replaceChildren(icon);
  } else if (state.platform === "windows" && Object.hasOwn(FLAG_IMAGES, code)) {
    const img = document.createElement("img");
    img.src = FLAG_IMAGES[code];
    img.alt = "";
    node.replaceChildren(img);
  } else if (state.platform === "windows") {
    const badge = document.createElement("span");
    badge.className = "country-badge";
    badge.textContent = code;
    node.replaceChildren(badge);
  } else {
    node.replaceChildren(String.fromCodePoint(...[...code].map((c) => 0x1f1a5 + c.charCodeAt(0))));
  }
}

// The skeleton's own texts change only with the language.
let staticLanguage = "";
function paintStaticTexts() {
  if (staticLanguage === state.language) return;
  staticLanguage = state.language;
  for (const node of el.texts) setText(node, text(node.dataset.text));
  for (const node of el.labels) setAttr(node, "aria-label", text(node.dataset.label));
  for (const node of el.placeholders) setAttr(node, "placeholder", text(node.dataset.placeholder));
  el.paintWindowButtons(state.language);
  setAttr(el.progressBar, "aria-label", text("connectProgress"));
}

function paintConnectControl(control) {
  setHidden(el.connect, !control.showConnect);
  setHidden(el.disconnect, control.showConnect);
  setText(el.connectText, text(control.connectKey));
  setDisabled(el.connect, !control.connectEnabled);
  setText(el.disconnectText, text(control.stopKey));
  setDisabled(el.disconnect, control.stopDisabled);
}

function paintProgress(phase, country) {
  const visible = progressVisible(phase);
  setHidden(el.progress, !visible);
  if (!visible) return;
  const step = String(progressStep(phase));
  setAttr(el.progressBar, "data-step", step);
  setAttr(el.progressBar, "aria-valuenow", step);
  setAttr(el.progressBar, "aria-valuetext", text(phase));
  setText(el.progressPhase, text(phase));
  setText(el.progressCountry, country === "" ? text("automatic") : countryName(country));
}

function paintDestination() {
  const connected = connectedCountry(state.view);
  const attempt = attemptCountry(state.view);
  const code = connected || attempt || (isCountryCode(state.selectedCountry) ? state.selectedCountry : "");
  paintGlyph(el.destinationGlyph, code);
  setText(el.destinationName, code === "" ? text("automatic") : countryName(code));
  let caption = code === "" ? text("automaticHint") : text("chooseLocation");
  if (connected !== "") caption = text("changeCountry");
  setText(el.destinationCaption, caption);
  setDisabled(el.destination, bridge() === null);
}

function paintHome() {
  const v = state.view;
  const control = connectControl(v, flags());
  const phase = control.phase;
  setAttr(el.mapPanel, "data-phase", phase);
  setText(el.statusTitle, homeConnectionLabel(phase, state.language));
  paintConnectControl(control);
  const attempt = attemptCountry(v);
  paintProgress(phase, attempt || (phase === "preparing" ? state.selectedCountry : ""));
  paintDestination();
  const detail = detailLine(v, phase);
  setText(el.statusDetail, text(detail.key));
  setHidden(el.statusDetail, detail.hidden);
  const location = locationLine(v);
  setHidden(el.statusLocation, location === null);
  setText(el.statusLocation, location ? `${text(location.key)}: ${countryName(location.country)}` : "");
  paintTrafficFootnote(el.trafficFootnote);
}

// The code whose text the notice lines show: the command's, else the record's.
function codeText(code) {
  return SILENT_CODES.includes(code) ? "" : text(code);
}

function paintNotices() {
  const v = state.view;
  const error = typeof v.error === "string" ? v.error : "";
  const shown = codeText(state.notice !== "" ? state.notice : error);
  const pageLine = v.account === "signed_out" ? "" : shown;
  setText(el.notice, pageLine);
  setHidden(el.notice, pageLine === "");
  setText(el.exitNotice, shown);
  let settings = "";
  if (state.notice !== "") settings = codeText(state.notice) || text("operation_failed");
  else if (v.settingsReady === false) settings = text("settingsMissing");
  setText(el.settingsNotice, settings);
}

function paintSettings(phase) {
  setText(el.protectionLine, phase === "protected" ? text("protectedYes") : text("protectedNo"));
  // The launch-at-login switch shows the saved value until its settings can save it.
  el.launchAtLogin.addEventListener("change", () => {
    paintedInputs = "";
    paint();
  });
  for (const radio of el.languageRadios) {
    const checked = radio.value === state.languagePref;
    if (radio.checked !== checked) radio.checked = checked;
  }
  setHidden(el.launchGroup, state.platform !== "windows");
  const launch = state.view.launchAtLogin === true;
  if (el.launchAtLogin.checked !== launch) el.launchAtLogin.checked = launch;
  setDisabled(el.launchAtLogin, bridge() === null);
  paintUpdates(el.updatesGroup, state.updateView, state.language);
}

function paintAccount() {
  const v = state.view;
  let kind = "login";
  if (!bridge()) kind = "browser";
  else if (v.account === "signed_out") kind = state.authMode;
  else if (needsAccountRecovery(v)) kind = v.access;
  else if (signInReadyForConnection(v)) kind = "available";
  else if (v.busy === true) kind = "working";
  else if (v.account === "unrestored" || v.account === "restoring") kind = "";
  else if (typeof v.access === "string" && Object.hasOwn(TEXTS, `${v.access}Title`)) kind = v.access;
  else kind = "stored";
  setText(el.accountTitle, kind === "" ? text("loading") : text(`${kind}Title`));
  setText(el.accountDetail, kind === "" ? "" : text(`${kind}Detail`));
}

// Closes every sheet that does not belong to the screen and opens the one that does; the exit
// dialog follows the record's error.
function paintDialogs() {
  const wanted = { account: el.accountDialog, settings: el.settingsDialog, countries: el.countriesDialog };
  for (const [tab, dialog] of Object.entries(wanted)) {
    if (tab !== state.tab && dialog.open) dialog.close();
  }
  const sheet = wanted[state.tab];
  if (sheet && !sheet.open) sheet.showModal();
  const error = state.view.error;
  const exit = error === "choose_exit" || error === "choose_exit_explain";
  setHidden(el.exitFirst, error !== "choose_exit_explain");
  if (exit && !el.exitDialog.open) el.exitDialog.showModal();
  if (!exit && el.exitDialog.open) el.exitDialog.close();
}

// Everything painting reads, as one text: a repaint whose inputs are all unchanged (the usual
// 700 ms poll) has nothing to write and stops there.
let paintedInputs = "";
function paintInputs() {
  return JSON.stringify([
    state.view,
    state.tab,
    state.pending,
    state.notice,
    state.connectionAction,
    state.stopPending,
    state.language,
    state.languagePref,
    state.selectedCountry,
    state.displayCatalog,
    state.updateView,
    state.authMode,
    state.platform,
    bridge() !== null,
  ]);
}

// Recomputes every visible text, state and enabled flag; writes only what changed.
function paint() {
  performance.mark("quilo-paint-start");
  const inputs = paintInputs();
  if (inputs !== paintedInputs) {
    paintedInputs = inputs;
    setAttr(document.documentElement, "lang", state.language);
    paintStaticTexts();
    paintHome();
    paintNotices();
    paintSettings(displayedPhase(state.view, state.connectionAction !== ""));
    paintAccount();
    paintDialogs();
  }
  // A trace for profiling the page (a performance observer sees it); it leaves the timeline at
  // once, so that a page that lives for days keeps no list of them.
  performance.measure("quilo-paint", "quilo-paint-start");
  performance.clearMarks("quilo-paint-start");
  performance.clearMeasures("quilo-paint");
}

// ---- Screens -------------------------------------------------------------------------------

function switchTab(tab, options = {}) {
  const fresh = state.tab !== tab;
  state.tab = tab;
  paint();
  if (tab === "settings") {
    if (fresh) el.settingsDialog.scrollTop = 0;
    el.settingsTitle.focus();
  } else if (tab === "countries") {
    if (fresh) el.countrySearch.value = "";
    el.countrySearch.focus();
  } else if (tab === "account") {
    if (fresh) el.accountDialog.scrollTop = 0;
    const input = options.focusInput ? el.accountDialog.querySelector("input:not([disabled])") : null;
    (input ?? el.accountTitle).focus();
  }
}

function goHome(from) {
  switchTab("connect");
  const target = { account: el.brand, settings: el.settingsTab, countries: el.destination }[from];
  target?.focus();
}

function chooseLanguage(choice) {
  if (!bridge()) {
    state.languagePref = choice;
    state.language = resolveLanguage(choice);
    paint();
    return;
  }
  void command("SetPreferences", choice, state.selectedCountry);
}

// ---- Start-up ------------------------------------------------------------------------------

function collectElements() {
  for (const id of [
    "mapPanel",
    "statusTitle",
    "statusDetail",
    "statusLocation",
    "connect",
    "disconnect",
    "notice",
    "exitNotice",
    "settingsNotice",
    "protectionLine",
    "launchGroup",
    "launchAtLogin",
    "updatesGroup",
    "accountTitle",
    "accountDetail",
    "accountDialog",
    "settingsDialog",
    "countriesDialog",
    "exitDialog",
    "settingsTitle",
    "settingsTab",
    "countrySearch",
    "progressBar",
    "progressPhase",
    "progressCountry",
    "trafficFootnote",
  ]) {
    el[id] = $(id);
  }
  el.brand = $("connectTab");
  el.progress = $("connectProgress");
  el.exitFirst = $("exitFirstDetail");
  el.destination = $("destinationButton");
  el.destinationGlyph = el.destination.querySelector(".destination-glyph");
  el.destinationName = el.destination.querySelector(".destination-name");
  el.destinationCaption = el.destination.querySelector(".destination-caption");
  el.connectText = el.connect.querySelector(".power-text");
  el.disconnectText = el.disconnect.querySelector(".power-text");
  el.texts = [...document.querySelectorAll("[data-text]")];
  el.labels = [...document.querySelectorAll("[data-label]")];
  el.placeholders = [...document.querySelectorAll("[data-placeholder]")];
  el.languageRadios = [...document.querySelectorAll("input[name=language]")];
}

function wireEvents() {
  el.connect.addEventListener("click", pressConnect);
  el.disconnect.addEventListener("click", () => void stopConnection());
  el.brand.addEventListener("click", () => {
    const v = state.view;
    if (v.account === "signed_out" || needsAccountRecovery(v)) switchTab("account", { focusInput: true });
    else switchTab("connect");
  });
  el.settingsTab.addEventListener("click", () => switchTab("settings"));
  $("accountTab").addEventListener("click", () => switchTab("account"));
  el.destination.addEventListener("click", () => {
    if (state.view.account === "signed_out") switchTab("account", { focusInput: true });
    else switchTab("countries");
  });
  for (const dialog of [el.accountDialog, el.settingsDialog, el.countriesDialog]) {
    const from = dialog === el.accountDialog ? "account" : dialog === el.settingsDialog ? "settings" : "countries";
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      goHome(from);
    });
    dialog.querySelector("[data-back]").addEventListener("click", () => goHome(from));
  }
  // The launch-at-login switch shows the saved value until its settings can save it.
  el.launchAtLogin.addEventListener("change", () => {
    paintedInputs = "";
    paint();
  });
  for (const radio of el.languageRadios) {
    radio.addEventListener("change", () => {
      if (radio.checked) chooseLanguage(radio.value);
    });
  }
  $("stopExit").addEventListener("click", () => void command("StopAndExit"));
  $("leaveRunning").addEventListener("click", () => void command("LeaveRunning"));
  $("cancelExit").addEventListener("click", () => void command("CancelExit"));
  el.exitDialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    void command("CancelExit");
  });
  for (const form of document.querySelectorAll("form")) {
    form.addEventListener("submit", (event) => event.preventDefault());
  }
}

function start() {
  state.storedCatalog = readStoredCatalog();
  collectElements();
  el.paintWindowButtons = mountWindowChrome(document, (method) => void command(method));
  mountGlobe($("globeCanvas"), $("globeFallback"));
  mountAppearance(document, globalThis);
  const quick = mountQuickAuth($("quickPanel"), { poll });
  void quick.checkAvailability().then(() => paint());
  const loginRequest = mountLoginRequest($("loginRequestPanel"), { poll });
  mountCompactEntry($("compactEntry"), { quick, loginRequest });
  mountProblemReport($("problemDialog"), { command });
  wireEvents();
  paint();
  void viewLoop();
  void updateLoop();
}

start();
