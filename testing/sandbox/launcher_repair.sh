#!/usr/bin/env bash
# The launcher end to end in the sandbox: the principal runs the installation's Quilo.exe in its
# desktop session (tools/demo/desktop); the launcher gets a UI lease from the service, starts the
# release's QuiloApp with it and exits 0 once the app has taken the lease over, the app's window
# staying. Then "Quilo --repair" on an installation with one altered byte: with the
# administrator's consent declined it exits 1 and nothing runs; with the consent given but a
# repair that cannot finish (this sandbox's feed does not carry the installed release) it exits 1
# and no app is started. The altered byte stays in both cases.
#
#   launcher_repair.sh BUILD_DIR   runs the sandbox program of BUILD_DIR with this script inside
# Exit status: 0 passed, 77 skipped (not root), else the number of failed checks.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${QUILO_SANDBOX_USER_UID:-} ]]; then
  build=${1:?usage: launcher_repair.sh BUILD_DIR}
  ((EUID == 0)) || { echo "the sandbox needs root"; exit 77; }
  exec "$build/bin/quilo-sandbox" --build "$build" -- "$here/launcher_repair.sh"
fi

user=$QUILO_SANDBOX_USER_UID
release=$QUILO_SANDBOX_RELEASE
root="/opt/Quilo VPN"
data="/var/lib/Quilo VPN"
decline=/run/.quilo-sandbox/consent-declined
log=$(mktemp)  # one per run: runs may go on at once
failures=0
source "$here/../../tools/demo/desktop"
trap 'desktop_stop >/dev/null 2>&1' EXIT

say() { printf '\n-- %s\n' "$*"; }
fail() { echo "!! $*"; failures=$((failures + 1)); }
# The running processes of the principal started from the release's QuiloApp.exe.
apps() {
  local p
  for p in /proc/[0-9]*; do
    [[ $(stat -c %u "$p" 2>/dev/null) == "$user" &&
      $(readlink "$p/exe" 2>/dev/null) == "$release/QuiloApp.exe" &&
      $(ps -o stat= -p "${p#/proc/}" 2>/dev/null) != Z* ]] && echo "${p#/proc/}"
  done
}
# Ends the app (not this script's child: the launcher started it) and waits until it has exited.
end_app() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 600); do
    [[ -d /proc/$pid && $(ps -o stat= -p "$pid" 2>/dev/null) != Z* ]] || return 0
    sleep 0.05
  done
  fail "QuiloApp $pid still runs after its termination signal"
}
# launcher <arguments...>: the installation's launcher as the principal in its desktop session;
# its exit code, in a session of its own as a desktop login gives it (the sandbox's session leader
# is outside its PID namespace, where a session reads as 0, the services' session, which the
# launcher refuses). What it and the app it starts print goes to the log (the app outlives it). GTK and WebKit keep allocations for the app's life: a sanitizer build reports
# no leaks of the app.
launcher() {
  printf '$ %q %s   # as uid %s\n' "$root/Quilo.exe" "$*" "$user"
  desktop_run "$user" setsid -w env ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
    "$root/Quilo.exe" "$@" >>"$log" 2>&1
  local rc=$?
  printf '(exit %d)\n' "$rc"
  return "$rc"
}
finish() {
  local pid
  for pid in $(apps); do end_app "$pid"; done
  rm -f "$decline"
  echo "what the launcher and the app printed:"
  sed 's/^/  /' "$log"
  rm -f "$log"
  desktop_stop || failures=$((failures + 1))
  echo "launcher: $failures failed check(s)"
  exit "$failures"
}

say "the principal's desktop session"
desktop_start "$user" || { fail "no desktop session"; finish; }

say "the principal starts the app through Quilo: the lease is handed over and the launcher exits 0"
launcher || fail "the launcher did not exit 0"
app=$(apps)
if [[ $(wc -w <<<"$app") -ne 1 ]]; then
  fail "expected one QuiloApp of the release running, found: ${app:-none}"
else
  args=$(tr '\0' ' ' <"/proc/$app/cmdline")
  echo "the app: pid $app, $args"
  [[ $args =~ ^"$release/QuiloApp.exe --launcher-lease "[^\ ]+" "$ ]] ||
    fail "the app was not started with the launcher's lease"
  desktop_window --limit 180 wait '*' >/dev/null || fail "the app shows no window"
  status=$(desktop_run "$user" pipectl --management status)
  echo "status: $status"
  [[ $status == *'"code":"ok"'* ]] || fail "the service does not answer the principal"
  end_app "$app"
fi

# One byte of the release's QuiloApp.exe changed, in a copy put in its place.
app_image="$release/QuiloApp.exe"
want=$(sha256sum "$app_image" | cut -d' ' -f1)
cp -p "$app_image" "$app_image.altered"
size=$(stat -c %s "$app_image.altered")
last=$(tail -c 1 "$app_image.altered" | od -An -tu1 | tr -d ' ')
# shellcheck disable=SC2059
printf "\\$(printf '%03o' $((last ^ 1)))" |
  dd of="$app_image.altered" bs=1 seek=$((size - 1)) conv=notrunc status=none
mv "$app_image.altered" "$app_image"
altered=$(sha256sum "$app_image" | cut -d' ' -f1)
[[ $altered != "$want" ]] || fail "the byte was not changed"
journals() { find "$data/updates/transactions" -name '*.json' 2>/dev/null | sort; }
before=$(journals)

say "Quilo --repair with the administrator's consent declined: exit 1, nothing run, nothing started"
touch "$decline"
launcher --repair && fail "a declined repair exited 0"
rm -f "$decline"
grep -q '"ErrorCode"' "$log" && fail "the maintenance program ran without the consent"
[[ $(journals) == "$before" ]] || fail "a declined repair left a transaction record"
[[ $(sha256sum "$app_image" | cut -d' ' -f1) == "$altered" ]] || fail "the app image changed"
[[ -z $(apps) ]] || fail "an app was started after a declined repair"

say "Quilo --repair consented, the installed release not on the feed: the repair fails, exit 1, no launch"
launcher --repair && fail "a failed repair exited 0"
result=$(grep '"ErrorCode"' "$log")
echo "the maintenance program's result: ${result:-none}"
[[ $result == *'"ErrorCode":"recovery_required"'* ]] ||
  fail "expected the elevated maintenance program's result with recovery_required"
[[ -z $(apps) ]] || fail "an app was started after a failed repair"
[[ $(sha256sum "$app_image" | cut -d' ' -f1) == "$altered" ]] || fail "the app image changed"
status=$(desktop_run "$user" pipectl --management status)
[[ $status == *'"code":"ok"'* ]] || fail "the service no longer answers: $status"

finish
