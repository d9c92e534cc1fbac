#!/bin/sh
# The sandbox program end to end: the principal gets "status" from the installed service inside it
# while the world's capture counts no leaked packet, the principal connects ("protected" with no
# leak, the world's web host reached through the tunnel, back to "idle" on "stop"), an
# installation with one byte changed never starts, and no run leaves anything on the host (its
# trust roots and resolver file included).
# Exit 77 (skipped) when not root.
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
state() {
  echo "$machine" | while IFS= read -r f; do ls -ld "$f" 2>&1; done
  sha256sum /etc/ssl/certs/ca-certificates.crt /etc/resolv.conf 2>&1
}
before=$(state)
fail=0

out=$("$sandbox" --build "$build" --user principal -- pipectl --management status 2>&1)
rc=$?
echo "$out"
case $out in *'"code":"ok"'*) ;; *) echo "!! no ok status"; fail=1 ;; esac
case $out in *'world: '*' 198.18.1.1: fake account API on 443 (web origin)'*) ;;
  *) echo "!! the world's hosts were not shown"; fail=1 ;; esac
case $out in *'capture: '*' 0 leaked, 0 not counted'*) ;;
  *) echo "!! the capture did not end with no leak"; fail=1 ;; esac
[ "$rc" -eq 0 ] || { echo "!! exit $rc"; fail=1; }

out=$("$sandbox" --build "$build" --connect 2>&1)
rc=$?
echo "$out"
case $out in *'connect: protected after '*' ms through candidate '*) ;;
  *) echo "!! the connection was not protected"; fail=1 ;; esac
case $out in *'capture at protected: '*' 0 leaked, 0 not counted'*) ;;
  *) echo "!! the capture saw a leak before protected"; fail=1 ;; esac
case $out in *'"hello from the world", through the tunnel'*) ;;
  *) echo "!! the web host was not reached through the tunnel"; fail=1 ;; esac
case $out in *'connect: idle again, traffic not blocked'*) ;;
  *) echo "!! stop did not return to idle"; fail=1 ;; esac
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
