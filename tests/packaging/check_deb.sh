#!/usr/bin/env bash
# Builds the .deb from a built tree (argument: the build folder) and checks
# what a user installs: files, metadata, dependencies, the unit and the entry.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb")"

passed=0 failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAIL: $what"
    failed=$((failed + 1))
  fi
}
has() { grep -qE -- "$1" <<<"$2"; }

contents=$(dpkg-deb -c "$deb")
for f in usr/bin/ravik-daemon usr/share/applications/ravik-daemon.desktop \
  usr/share/icons/hicolor/48x48/apps/ravik-daemon.png usr/share/icons/hicolor/256x256/apps/ravik-daemon.png \
  usr/lib/systemd/user/ravik-daemon.service usr/share/doc/ravik-daemon/README.md; do
  check "package holds /$f" has " \./$f\$" "$contents"
done
check "executable is installed 0755" has '^-rwxr-xr-x .* \./usr/bin/ravik-daemon$' "$contents"
check "nothing from the build tree (tests, benchmarks, fakes)" \
  bash -c '! grep -qE "_test|bench|fake" <<<"$1"' _ "$contents"

field() { dpkg-deb -f "$deb" "$1"; }
check "package name" test "$(field Package)" = ravik-daemon
check "version" test "$(field Version)" = 0.8.0
check "architecture" test "$(field Architecture)" = "$(dpkg --print-architecture)"
check "maintainer set" test -n "$(field Maintainer)"
check "description set" test -n "$(field Description)"
depends=$(field Depends)
echo "Depends: $depends"
# From the shared libraries the executable links, and the tray's libsystemd.
for lib in libc6 libstdc\\+\\+6 libcurl4 libssl3 libsystemd0; do
  check "depends on $lib" has "(^|, )$lib( |,|$)" "$depends"
done
check "recommends the desktop helpers" has "xdg-utils" "$(field Recommends)"

dpkg-deb -x "$deb" "$work/root"
unit=$(cat "$work/root/usr/lib/systemd/user/ravik-daemon.service")
check "unit starts the installed executable" has '^ExecStart=/usr/bin/ravik-daemon( |$)' "$unit"
check "unit restarts on failure" has '^Restart=on-failure$' "$unit"
check "unit stops with SIGTERM" has '^KillSignal=SIGTERM$' "$unit"
check "unit belongs to the graphical session" has '^WantedBy=graphical-session.target$' "$unit"
check "unit ends with the graphical session" has '^PartOf=graphical-session.target$' "$unit"
entry=$(cat "$work/root/usr/share/applications/ravik-daemon.desktop")
check "entry runs the installed executable" has '^Exec=/usr/bin/ravik-daemon$' "$entry"
check "entry names the icon" has '^Icon=ravik-daemon$' "$entry"
if command -v desktop-file-validate >/dev/null; then
  check "entry is valid" desktop-file-validate "$work/root/usr/share/applications/ravik-daemon.desktop"
fi
for size in 48 256; do
  png="$work/root/usr/share/icons/hicolor/${size}x${size}/apps/ravik-daemon.png"
  check "${size}px icon is a ${size}x${size} PNG" has "PNG image data, $size x $size, 8-bit/color RGBA" "$(file -b "$png")"
done
check "packaged executable runs" bash -c '"$1" -h 2>&1 | grep -q -- "-port"' _ "$work/root/usr/bin/ravik-daemon"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
