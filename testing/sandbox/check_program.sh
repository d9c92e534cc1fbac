#!/bin/sh
# The sandbox program end to end: the principal gets "status" from the installed service inside it,
# an installation with one byte changed never starts, and neither run leaves anything on the
# host. Exit 77 (skipped) when not root.
# Usage: check_program.sh QUILO_SANDBOX BUILD_DIR
set -u
sandbox=$1
build=$2
[ "$(id -u)" -eq 0 ] || { echo "the sandbox needs root"; exit 77; }
machine="/opt/Quilo VPN
/var/lib/Quilo VPN
/run/quilo
/etc/quilo
/var/lib/quilo-registry"
state() { echo "$machine" | while IFS= read -r f; do ls -ld "$f" 2>&1; done; }
before=$(state)
fail=0

out=$("$sandbox" --build "$build" --user principal -- pipectl --management status 2>&1)
rc=$?
echo "$out"
case $out in *'"code":"ok"'*) ;; *) echo "!! no ok status"; fail=1 ;; esac
[ "$rc" -eq 0 ] || { echo "!! exit $rc"; fail=1; }

out=$("$sandbox" --build "$build" --alter quilo-service.exe --described -- quilo-sc query QuiloVPN 2>&1)
rc=$?
echo "$out"
case $out in *'STOPPED, pid 0, win32_exit_code 1066, service_exit_code 1'*) ;;
  *) echo "!! the altered installation did not stop with code 1"; fail=1 ;; esac
[ "$rc" -eq 0 ] || { echo "!! exit $rc"; fail=1; }

after=$(state)
[ "$before" = "$after" ] || { echo "!! left on the host:"; echo "$after"; fail=1; }
exit $fail
