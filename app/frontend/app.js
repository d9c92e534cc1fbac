// The page controller: the page's state, the one command routine, the View and update loops,
// the language choice, painting and the event wiring. Everything the page shows is painted
// again from the last View record; the app is reached only through the bridge object, looked up
// afresh before every use. Texts from the record are written as text, never as markup.

import {
  DISPLAY_CATALOG_STORAGE_KEY,
  accountBlock,
  accountCase,
  accountLoading,
  accountLabel,
  accountTabAfterPoll,
  authenticationCommand,
  canChooseCountry,
  connectControl,
  cooldownLeft,
  countriesCount,
  countryCountLabel,
  countryNotice,
  countryOffered,
  countryRefreshEnabled,
  countryRows,
  decodeDisplayCatalog,
  displayCountryCatalog,
  keepStoredCatalog,
  passwordFormWanted,
  passwordRejection,
  sessionActions,
  validEmailAddress,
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
import { launchAtLoginAvailable, mountUpdates, presentUpdate, startupLineKey } from "./updates.mjs";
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
  countriesCached: ["Страны", "Countries"],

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
  noPlan: ["—", "—"],
  countriesCount,
};

// The text of key in language, or "" when the table has none.
function text(key, language = state.language) {
  if (typeof key !== "string" || !Object.hasOwn(TEXTS, key) || typeof TEXTS[key] === "function") return "";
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
  // An install call runs: the page shows the install under way until it answers.
  updateInstalling: false,
  updateSerial: 0,
  languagePref: "ru",
  language: "ru",
  selectedCountry: "",
  displayCatalog: null,
  storedCatalog: null,
  storedSaved: "",
  authMode: "login",
  authNotice: "",
  resetSentAt: 0,
  resendSentAt: 0,
  registrationAvailable: false,
  registrationAsked: false,
  awaitingSignIn: false,
  devices: null,
  platform: readPlatform(),
  commandPoll: null,
  // The e-mail code panel and the chooser between the sign-in methods, once mounted.
  quick: null,
  login: null,
  entry: null,
};

const bridge = () => {
  const b = globalThis.QuiloDesktop;
  return b !== null && typeof b === "object" ? b : null;
};

// ---- Display catalog -----------------------------------------------------------------------

// The stored catalog, read once at page start; a value that breaks a rule counts as none.
function readStoredCatalog() {
  try {
    return decodeDisplayCatalog(globalThis.localStorage?.getItem(DISPLAY_CATALOG_STORAGE_KEY) ?? "", Date.now());
  } catch {
    return null;
  }
}

// After each poll: the catalog to show, and the stored copy kept, renewed or removed. Storage
// errors are ignored: the catalog still holds in memory.
function updateCatalog(view) {
  state.displayCatalog = displayCountryCatalog(view, state.displayCatalog, state.storedCatalog);
  const kept = keepStoredCatalog(
    view,
    state.displayCatalog,
    { stored: state.storedCatalog, lastSaved: state.storedSaved },
    Date.now(),
  );
  state.storedCatalog = kept.keep.stored;
  state.storedSaved = kept.keep.lastSaved;
  try {
    if (kept.action === "remove") globalThis.localStorage?.removeItem(DISPLAY_CATALOG_STORAGE_KEY);
    else if (kept.action === "write") globalThis.localStorage?.setItem(DISPLAY_CATALOG_STORAGE_KEY, kept.text);
  } catch {
    // Nothing to do: the page works without its stored copy.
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
    state.commandPoll = poll();
  }
  return answer;
}

function askRegistration(b) {
  Promise.resolve()
    .then(() => b.RegistrationAvailable())
    .then(
      (available) => {
        state.registrationAvailable = available === true;
        paint();
      },
      () => {
        state.registrationAvailable = false;
        paint();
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
    resetAuthFields();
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

// Reads the update view; the newest read owns it. Without the method the updates are
// unavailable; a failed read (or an answer that is no record) keeps the last view but never a
// stale "ready": it turns "failed" with "update_unavailable".
async function readUpdates() {
  const serial = ++state.updateSerial;
  const b = bridge();
  let next;
  if (!b || typeof b.UpdateStatus !== "function") {
    next = { state: "failed", error_code: "update_unavailable" };
  } else {
    try {
      next = await b.UpdateStatus();
    } catch {
      next = null;
    }
    if (next === null || typeof next !== "object" || Array.isArray(next)) {
      next = { ...(state.updateView ?? {}), state: "failed", ready: false, error_code: "update_unavailable" };
    }
  }
  if (serial !== state.updateSerial) return;
  state.updateView = next;
  paint();
}

// The update view as the page presents it: the last check's or install's code in place of the
// view's own, and an install shown under way while its call runs.
function updatePresentation() {
  const view = { ...(state.updateView ?? {}) };
  if (state.updateNotice !== "") view.error_code = state.updateNotice;
  if (state.updateInstalling) view.state = "applying";
  return presentUpdate(view, state.language);
}

// A check or an install (kind "install", "check", or "either": what the current view offers).
// One at a time; its answer is the notice until the next one, and the view is read at once.
async function updateAction(kind) {
  const b = bridge();
  if (state.updatePending || !b) return;
  // Decided from the view at the time of the press: an install only while the view offers it.
  const install = kind !== "check" && updatePresentation().action === "install";
  if (kind === "install" && !install) return;
  const view = state.updateView ?? {};
  state.updatePending = true;
  state.updateInstalling = install;
  state.updateNotice = "";
  paint();
  try {
    const answer = install
      ? await b.InstallUpdate(
          typeof view.release_id === "string" ? view.release_id : "",
          typeof view.epoch === "string" ? view.epoch : "",
        )
      : await b.CheckForUpdates();
    if (typeof answer === "string") state.updateNotice = answer;
  } catch {
    state.updateNotice = "update_check_failed";
  }
  state.updatePending = false;
  state.updateInstalling = false;
  await readUpdates();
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
    // The two raster flags carry padding of their own: drawn larger to match the others.
    if (FLAG_IMAGES[code].endsWith(".png")) img.className = "padded-flag";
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
  const caption = connected !== "" ? text("changeCountry") : text("chooseLocation");
  setText(el.destinationCaption, caption);
  setDisabled(el.destination, bridge() === null);
}

function paintHome(control) {
  const v = state.view;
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
  paintTrafficFootnote(el.trafficFootnote, v, state.language);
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
  for (const radio of el.languageRadios) {
    const checked = radio.value === state.languagePref;
    if (radio.checked !== checked) radio.checked = checked;
  }
  setHidden(el.launchGroup, state.platform !== "windows");
  // The account row: the account's e-mail, or the sign-in label while signed out.
  const v = state.view;
  setText(el.settingsAccountText, v.account === "signed_out" ? text("signIn") : accountLabel(v, text("availableTitle")));
  const launch = state.view.launchAtLogin === true;
  if (el.launchAtLogin.checked !== launch) el.launchAtLogin.checked = launch;
  setDisabled(el.launchAtLogin, state.pending || bridge() === null || !launchAtLoginAvailable(state.updateView));
  el.paintUpdates(
    updatePresentation(),
    {
      pending: state.updatePending,
      bridge: bridge() !== null,
      known: state.updateView !== null,
      startupKey: startupLineKey(state.updateView, state.notice),
    },
    state.language,
  );
}

// ---- Account pane --------------------------------------------------------------------------

const pageBusy = () =>
  state.pending || state.view.busy === true || (state.view.loginRequest?.stage ?? "idle") !== "idle";

// The message of the pane: the sign-in notice, else the command's code, else (signed in) the
// record's error.
function accountMessage() {
  if (state.authNotice !== "") return text(state.authNotice);
  const command = codeText(state.notice);
  if (command !== "") return command;
  const v = state.view;
  return v.account !== "signed_out" && typeof v.error === "string" ? codeText(v.error) : "";
}

// What the password form's submit state reads from its fields, without their values.
function passwordFormShape() {
  const email = el.authEmail.value.trim().toLowerCase();
  const length = el.authPassword.value.length;
  return {
    email: validEmailAddress(email),
    length: length === 0 ? 0 : length < 12 ? 1 : length <= 256 ? 2 : 3,
    terms: el.authTerms.checked,
    reset: validEmailAddress(el.resetEmail.value.trim().toLowerCase()),
  };
}

function paintPasswordForm(wanted, bridgeHere) {
  const v = state.view;
  const signedOut = v.account === "signed_out";
  const recovery = needsAccountRecovery(v);
  const create = signedOut && state.authMode === "create";
  const busy = pageBusy();
  const registration = state.registrationAvailable === true;
  setHidden(el.authTabs, !(signedOut && state.authMode !== "reset" && registration));
  setHidden(el.createTab, !registration);
  setAttr(el.loginTab, "aria-pressed", String(state.authMode === "login"));
  setAttr(el.createTab, "aria-pressed", String(state.authMode === "create"));
  setDisabled(el.loginTab, busy);
  setDisabled(el.createTab, busy);
  el.passwordForm.dataset.wanted = String(wanted);
  setHidden(el.passwordHint, !create);
  setHidden(el.termsRow, !create);
  setAttr(el.authPassword, "autocomplete", create ? "new-password" : "current-password");
  setHidden(el.forgotPassword, !(state.authMode === "login" && !recovery && registration && signedOut));
  setText(el.authSubmit, text(recovery ? "relogin" : create ? "createAccount" : "signIn"));
  const shape = passwordFormShape();
  const invalid = !shape.email || shape.length === 0 || (create && (shape.length !== 2 || !shape.terms));
  setDisabled(el.authSubmit, busy || !bridgeHere || invalid);
  for (const input of [el.authEmail, el.authPassword, el.authTerms, el.authEye]) setDisabled(input, busy);
  setAttr(el.authEye, "aria-label", text(el.authPassword.type === "password" ? "showPassword" : "hidePassword"));

  const resetShown = signedOut && state.authMode === "reset";
  setHidden(el.resetForm, !resetShown);
  const resetLeft = cooldownLeft(state.resetSentAt, Date.now());
  setText(el.sendReset, resetLeft > 0 ? `${text("sendReset")} (${resetLeft})` : text("sendReset"));
  setDisabled(el.sendReset, busy || !bridgeHere || resetLeft > 0 || !shape.reset);
  setDisabled(el.resetEmail, busy);
}

function paintAccountBlock(bridgeHere) {
  const v = state.view;
  const block = accountBlock(v);
  setHidden(el.accountBlock, block === null);
  if (block !== null) {
    setText(el.accountEmail, block.identity === "" ? text("availableTitle") : block.identity);
    setText(el.accountAccess, text(block.accessKey));
    el.accountAccess.classList.toggle("ready", block.accessKey === "accountReadyStatus");
    setHidden(el.accountSummary, block.summary === null);
    if (block.summary) {
      setText(el.accountPlanValue, block.summary.planKey === "" ? text("noPlan") : text(block.summary.planKey));
      setText(el.accountDeviceValue, text(block.summary.deviceKey));
    }
  }
  const actions = sessionActions(v, bridgeHere, pageBusy());
  const resendLeft = cooldownLeft(state.resendSentAt, Date.now());
  for (const [name, action] of Object.entries(actions)) {
    const button = el[name === "refresh" ? "refreshAccount" : name];
    setHidden(button, !action.shown);
    setDisabled(button, !action.enabled || (name === "resendVerification" && resendLeft > 0));
  }
  setText(
    el.resendVerification,
    resendLeft > 0 ? `${text("resendVerification")} (${resendLeft})` : text("resendVerification"),
  );
}

function paintAccount() {
  const v = state.view;
  const bridgeHere = bridge() !== null;
  const loading = accountLoading(v, bridgeHere);
  setHidden(el.accountLoading, !loading);
  setHidden(el.accountPane, loading);
  const kind = accountCase(v, bridgeHere, state.authMode);
  setText(el.accountTitle, text(`${kind}Title`));
  setText(el.accountDetail, text(`${kind}Detail`));
  const signedOut = v.account === "signed_out";
  const wanted = bridgeHere && passwordFormWanted(v, state.authMode);
  paintPasswordForm(wanted, bridgeHere);
  paintAccountBlock(bridgeHere);
  state.quick.paint(v, state.language);
  state.login.paint(v, { language: state.language });
  const layout = state.entry.paint(v, {
    authMode: state.authMode,
    language: state.language,
    signedOut,
    passwordWanted: wanted,
    busy: v.busy === true,
  });
  // The pane's notice line: inside the form while signed out outside reset mode.
  const message = accountMessage();
  const inForm = signedOut && state.authMode !== "reset" && layout.passwordForm;
  setText(el.authNotice, inForm ? message : "");
  setText(el.accountNotice, inForm ? "" : message);
  // A sent mail is good news, not an error.
  const positive = state.authNotice === "resetSent" || state.authNotice === "verificationSent";
  el.authNotice.classList.toggle("positive", positive);
  el.accountNotice.classList.toggle("positive", positive);
  setHidden(el.privateLine, signedOut);
  setAttr(el.accountDialog, "aria-labelledby", flowTitle(layout.flow));
}

// The id of the title that names the account sheet: a flow under way has its own.
const flowTitle = (flow) => ({ quick: "quickTitle", browser: "loginRequestTitle" })[flow] ?? "accountTitle";

// Sets the sign-in mode and starts the forms afresh.
function setAuthMode(mode) {
  const emailNow = el.authEmail.value;
  state.authMode = mode;
  state.authNotice = "";
  state.notice = "";
  resetAuthFields();
  if (mode === "reset") el.resetEmail.value = emailNow.trim();
  paint();
  firstUsableInput()?.focus();
}

// The account pane's first input that is shown and enabled.
function firstUsableInput() {
  return [...el.accountPane.querySelectorAll("input:not([disabled])")].find((input) => input.checkVisibility());
}

// Empties the password and terms fields, hides the characters again, and drops invalid marks.
function resetAuthFields() {
  if (!el.authPassword) return;
  el.authPassword.value = "";
  el.authPassword.type = "password";
  el.authEye.classList.remove("shown");
  el.authTerms.checked = false;
  for (const input of el.accountPane.querySelectorAll("[aria-invalid]")) input.removeAttribute("aria-invalid");
}

function rejectField(key, field) {
  state.authNotice = key;
  const input = { email: el.authEmail, password: el.authPassword, terms: el.authTerms, reset: el.resetEmail }[field];
  input.setAttribute("aria-invalid", "true");
  paint();
  input.focus();
}

async function submitPassword() {
  const method = authenticationCommand(state.view, state.authMode);
  const email = el.authEmail.value.trim().toLowerCase();
  const rejection = passwordRejection(email, el.authPassword.value, method === "CreateAccount", el.authTerms.checked);
  if (rejection !== null) {
    rejectField(rejection.key, rejection.field);
    return;
  }
  if (pageBusy() || bridge() === null) return;
  // The password goes to the bridge and nowhere else: the field is emptied before the call.
  const password = el.authPassword.value;
  el.authPassword.value = "";
  el.authPassword.type = "password";
  el.authEye.classList.remove("shown");
  state.authNotice = "";
  const fromAccount = state.tab === "account";
  await command(method, email, password);
  await state.commandPoll;
  if (fromAccount && state.tab === "account" && signInReadyForConnection(state.view)) goHome("account");
}

async function submitReset() {
  const email = el.resetEmail.value.trim().toLowerCase();
  if (!validEmailAddress(email)) {
    rejectField("invalidEmail", "reset");
    return;
  }
  if (cooldownLeft(state.resetSentAt, Date.now()) > 0 || pageBusy()) return;
  state.authNotice = "";
  const answer = await command("RequestPasswordReset", email);
  if (answer === "") {
    state.resetSentAt = Date.now();
    state.authNotice = "resetSent";
    paint();
  }
}

async function resendVerification() {
  if (cooldownLeft(state.resendSentAt, Date.now()) > 0) return;
  state.authNotice = "";
  const answer = await command("ResendVerification");
  if (answer === "") {
    state.resendSentAt = Date.now();
    state.authNotice = "verificationSent";
    paint();
  }
}

// ---- Country sheet -------------------------------------------------------------------------

const rowNames = (code) => (code === "" ? text("automatic") : countryName(code));

function paintCountries(control) {
  const v = state.view;
  const catalog = state.displayCatalog;
  const bridgeHere = bridge() !== null;
  const phase = control.phase;
  // The state line and its stop button mirror the home screen's stop control.
  setHidden(el.countriesState, control.showConnect);
  setText(el.countriesStateText, text(phase) || text("unknown"));
  setText(el.countriesStop, text(control.stopKey));
  setDisabled(el.countriesStop, control.stopDisabled);
  setDisabled(el.refreshCountries, !countryRefreshEnabled(v, pageBusy(), bridgeHere));
  const count = countryCountLabel(v, catalog);
  // The stale list's count is the section label's own text: said once.
  const countText = count.key ? text(count.key) : count.count ? countriesCount(count.count, state.language) : "";
  setText(el.countryCount, countText === text("countriesCached") ? "" : countText);
  const selected = isCountryCode(state.selectedCountry) ? state.selectedCountry : "";
  const notice = countryNotice(v, catalog, {
    notice: state.notice,
    noticeHasText: codeText(state.notice) !== "",
    phase,
    selected,
  });
  setText(el.countriesNotice, notice === state.notice ? codeText(notice) : text(notice));
  setText(el.countriesDetail, text(selected === "" ? "automaticDetail" : "manualDetail"));
  paintCountryList(selected);
}

// The list is rebuilt only when what it shows changes.
let listKey = "";
function paintCountryList(selected) {
  const v = state.view;
  const catalog = state.displayCatalog;
  const bridgeHere = bridge() !== null;
  const lock = !canChooseCountry(v, state.pending, bridgeHere, "", catalog);
  const connected = connectedCountry(v);
  const search = el.countrySearch.value;
  const offered = catalog.countries.map((code) => countryOffered(v, code, catalog));
  const key = JSON.stringify([
    state.language,
    state.platform,
    catalog,
    selected,
    lock,
    v.countryStatus,
    search,
    connected,
    offered,
  ]);
  if (key === listKey) return;
  listKey = key;
  performance.mark("quilo-country-list-start");
  const chosen = connected !== "" ? connected : selected;
  const rows = countryRows(catalog.countries, search, rowNames, state.language).map((code) => {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "country-row";
    button.dataset.code = code;
    const glyph = document.createElement("span");
    glyph.className = "country-glyph";
    glyph.setAttribute("aria-hidden", "true");
    paintGlyph(glyph, code);
    const words = document.createElement("span");
    words.className = "country-text";
    const name = document.createElement("span");
    name.className = "country-name";
    name.textContent = rowNames(code);
    words.append(name);
    if (code === "") {
      const hint = document.createElement("span");
      hint.className = "country-hint";
      hint.textContent = text("automaticHint");
      words.append(hint);
    }
    const pill = document.createElement("span");
    pill.className = "country-pill";
    pill.textContent = code !== "" && code === connected ? text("connectedPill") : text("connect");
    button.setAttribute("aria-label", `${pill.textContent}: ${name.textContent}`);
    if (code === chosen) {
      button.classList.add("selected");
      button.setAttribute("aria-current", "true");
    }
    button.disabled = lock || !countryOffered(v, code, catalog);
    button.append(glyph, words, pill);
    item.append(button);
    return item;
  });
  el.countryList.replaceChildren(...rows);
  setHidden(el.countriesEmpty, rows.length > 0);
  performance.measure("quilo-country-list", "quilo-country-list-start");
  performance.clearMarks("quilo-country-list-start");
  performance.clearMeasures("quilo-country-list");
}

function chooseCountryRow(code) {
  if (!canChooseCountry(state.view, state.pending, bridge() !== null, code, state.displayCatalog)) return;
  void startConnection("SwitchCountry", code);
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
    state.updatePending,
    state.updateNotice,
    state.updateInstalling,
    state.authMode,
    state.authNotice,
    state.registrationAvailable,
    cooldownLeft(state.resetSentAt, Date.now()),
    cooldownLeft(state.resendSentAt, Date.now()),
    passwordFormShape(),
    el.countrySearch.value,
    state.quick.key(),
    state.login.key(),
    state.entry.key(),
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
    const control = connectControl(state.view, flags());
    paintHome(control);
    paintNotices();
    paintSettings(control.phase);
    paintAccount();
    paintCountries(control);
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
  // A newly opened country sheet starts with an empty search.
  if (tab === "countries" && fresh) el.countrySearch.value = "";
  paint();
  if (tab === "settings") {
    if (fresh) el.settingsDialog.scrollTop = 0;
    el.settingsTitle.focus();
  } else if (tab === "countries") {
    el.countrySearch.focus();
  } else if (tab === "account") {
    if (fresh) el.accountDialog.scrollTop = 0;
    const input = options.focusInput ? firstUsableInput() : undefined;
    const title = $(flowTitle(el.accountPane.dataset.flow));
    (input ?? title).focus();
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
    "countriesBanner",
    "accountTitle",
    "accountDetail",
    "accountDialog",
    "settingsDialog",
    "countriesDialog",
    "exitDialog",
    "settingsTitle",
    "settingsTab",
    "countrySearch",
    "countriesState",
    "countriesStateText",
    "countriesStop",
    "refreshCountries",
    "countryCount",
    "countryList",
    "countriesEmpty",
    "countriesNotice",
    "countriesDetail",
    "accountLoading",
    "accountPane",
    "authTabs",
    "loginTab",
    "createTab",
    "accountBlock",
    "accountEmail",
    "accountAccess",
    "accountSummary",
    "accountPlanValue",
    "accountDeviceValue",
    "providerButtons",
    "passwordForm",
    "authEmail",
    "authPassword",
    "authEye",
    "passwordHint",
    "termsRow",
    "authTerms",
    "forgotPassword",
    "authNotice",
    "authSubmit",
    "resetForm",
    "resetEmail",
    "sendReset",
    "refreshAccount",
    "resendVerification",
    "retryStorage",
    "manageDevices",
    "logout",
    "accountNotice",
    "privateLine",
    "settingsAccount",
    "settingsAccountText",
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
  wireAccount();
  wireCountries();
}

function wireAccount() {
  el.passwordForm.addEventListener("submit", () => void submitPassword());
  el.resetForm.addEventListener("submit", () => void submitReset());
  // Typing drops the field's invalid mark and the sign-in notice.
  for (const input of [el.authEmail, el.authPassword, el.authTerms, el.resetEmail]) {
    input.addEventListener("input", () => {
      input.removeAttribute("aria-invalid");
      state.authNotice = "";
      paint();
    });
  }
  el.authTerms.addEventListener("change", () => paint());
  el.authEye.addEventListener("click", () => {
    const show = el.authPassword.type === "password";
    el.authPassword.type = show ? "text" : "password";
    el.authEye.classList.toggle("shown", show);
    setAttr(el.authEye, "aria-label", text(show ? "hidePassword" : "showPassword"));
    el.authPassword.focus();
  });
  el.loginTab.addEventListener("click", () => setAuthMode("login"));
  el.createTab.addEventListener("click", () => setAuthMode("create"));
  el.forgotPassword.addEventListener("click", () => setAuthMode("reset"));
  $("backToLogin").addEventListener("click", () => setAuthMode("login"));
  $("offerLink").addEventListener("click", () => void command("OpenLegalURL", "offer", state.language));
  $("privacyLink").addEventListener("click", () => void command("OpenLegalURL", "privacy", state.language));
  el.refreshAccount.addEventListener("click", () => void command("RefreshAccount"));
  el.resendVerification.addEventListener("click", () => void resendVerification());
  el.retryStorage.addEventListener("click", () => void command("RetryStorage"));
  el.manageDevices.addEventListener("click", () => switchTab("settings"));
  el.settingsAccount.addEventListener("click", () =>
    switchTab("account", { focusInput: state.view.account === "signed_out" }),
  );
  el.logout.addEventListener("click", () => void command("Logout"));
}

function wireCountries() {
  el.countrySearch.addEventListener("input", () => paint());
  el.countryList.addEventListener("click", (event) => {
    const row = event.target.closest?.(".country-row");
    if (row && !row.disabled) chooseCountryRow(row.dataset.code ?? "");
  });
  el.countriesStop.addEventListener("click", () => void stopConnection());
  el.refreshCountries.addEventListener("click", () => void command("LoadCountries"));
}

function start() {
  state.storedCatalog = readStoredCatalog();
  state.displayCatalog = displayCountryCatalog(state.view, null, state.storedCatalog);
  collectElements();
  el.paintWindowButtons = mountWindowChrome(document, (method) => void command(method));
  mountGlobe($("globeCanvas"), $("globeFallback"));
  mountAppearance(document, globalThis);
  state.login = mountLoginRequest($("loginRequestPanel"), {
    bridge,
    poll: () => void poll(),
    repaint: () => paint(),
    providers: el.providerButtons,
  });
  state.quick = mountQuickAuth($("quickPanel"), { bridge, poll: () => void poll(), repaint: () => paint() });
  state.entry = mountCompactEntry($("compactEntry"), {
    pane: el.accountPane,
    quick: state.quick,
    quickPanel: $("quickPanel"),
    loginRequest: state.login,
    browserPanel: $("loginRequestPanel"),
    providers: el.providerButtons,
    passwordForm: el.passwordForm,
    emailInput: el.authEmail,
    passwordInput: el.authPassword,
    repaint: () => paint(),
  });
  mountProblemReport($("problemDialog"), { command });
  el.paintUpdates = mountUpdates(
    { group: el.updatesGroup, banner: el.countriesBanner, launchGroup: el.launchGroup },
    {
      install: () => void updateAction("install"),
      check: () => void updateAction("check"),
      action: () => void updateAction("either"),
    },
  );
  wireEvents();
  paint();
  void state.quick.load();
  void viewLoop();
  void updateLoop();
}

start();
