#!/usr/bin/env bash
# Sign-in end to end in the real window: the release's QuiloApp in the principal's desktop session
# inside the sandbox (tools/demo/desktop), its page worked through the accessibility bus by the
# demo's window driver (tools/demo/window), the app's own dispatcher and session against the
# world's fake account API over TLS. From the signed-out account pane to the signed-in one by
# e-mail and password; signed out again in the pane; then by the code the world's e-mail flows
# take. Each sign-in is checked where the
# window stored it: sessionctl in the same desktop session finds the account in the keyring. The
# screenshot of the signed-in account pane goes to the build folder's artifacts/screenshots.
#
#   window_signin.sh BUILD_DIR   runs the sandbox program of BUILD_DIR with this script inside
# Exit status: 0 passed, 77 skipped (not root), else the number of failed checks.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${QUILO_SANDBOX_USER_UID:-} ]]; then
  build=${1:?usage: window_signin.sh BUILD_DIR}
  ((EUID == 0)) || { echo "the sandbox needs root"; exit 77; }
  exec "$build/bin/quilo-sandbox" --build "$build" -- "$here/window_signin.sh"
fi

user=$QUILO_SANDBOX_USER_UID
release=$QUILO_SANDBOX_RELEASE
code=${QUILO_SANDBOX_EMAIL_CODE:?the sandbox names no e-mail code}
shots="$QUILO_SANDBOX_BUILD/artifacts/screenshots"
failures=0
source "$here/../../tools/demo/desktop"
trap 'desktop_stop >/dev/null 2>&1' EXIT

say() { printf '\n-- %s\n' "$*"; }
fail() { echo "!! $*"; failures=$((failures + 1)); }
# win <driver arguments...>: one window driver command, printed; a failure is counted.
win() {
  printf '$ window %s\n' "$*"
  desktop_window "$@" || { fail "the window did not behave as expected"; return 1; }
}
# stored <text>: sessionctl in the desktop session reads the stored session; its output must hold
# the text.
stored() {
  local out
  out=$(desktop_run "$user" sessionctl status 2>&1)
  printf '%s\n' "$out" | sed -n '1,2p'
  [[ $out == *"$1"* ]] || fail "the stored session is not \"$1\""
}
finish() {
  [[ -n ${app_pid:-} ]] && kill -TERM "$app_pid" 2>/dev/null && wait "$app_pid"
  local rc=$?
  ((rc == 0)) || fail "QuiloApp exited with $rc"
  desktop_stop || failures=$((failures + 1))
  echo "window sign-in: $failures failed check(s)"
  exit "$failures"
}

pane="Войти в Quilo"
say "the principal's desktop session and the app's window, signed out"
desktop_start "$user" || { fail "no desktop session"; finish; }
# GTK and WebKit keep allocations for the process's life: a sanitizer build reports no leaks.
(exec setpriv --reuid="$user" --regid="$user" --init-groups env HOME="$(desktop_home "$user")" \
  DISPLAY="$desktop_display" DBUS_SESSION_BUS_ADDRESS="$desktop_bus" \
  AT_SPI_BUS_ADDRESS="$desktop_a11y_address" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  "$release/QuiloApp.exe") &
app_pid=$!
win --limit 180 wait "$pane" || finish
stored "session: signed_out"

say "by e-mail and password: the pane's password form"
win --in "$pane" press "Войти с паролем" || finish
echo user@quilo-test.net | win --in "$pane" fill "Почта*"
echo 'correct horse battery' | win --in "$pane" fill "Пароль*"
win --in "$pane" --role "push button" press Войти
win --limit 120 wait Подключить || finish
stored "session: session_stored, access available"

say "the signed-in account pane, opened from the settings"
win press Настройки
win press user@quilo-test.net
win wait Выйти
win text "user@quilo-test.net"
desktop_shot "$shots/window-account-signed-in.png" &&
  echo "screenshot: $shots/window-account-signed-in.png"

say "signed out in the pane: the sign-in pane again"
win press Выйти
win --limit 120 wait "$pane" || win press Войти
win wait "$pane" || finish
stored "session: signed_out"

say "by e-mail code: the code the world mails signs in"
echo user@quilo-test.net | win --in "$pane" fill "Email*"
win --in "$pane" press "Отправить код" || finish
win --limit 120 wait "Код из 6 цифр*" || finish
echo "$code" | win fill "Код из 6 цифр*"
win press Продолжить
win --limit 120 wait Подключить || finish
stored "session: session_stored, access available"

finish
