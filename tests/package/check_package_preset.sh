#!/usr/bin/env bash
# Configures the package preset (no build) into scratch folders: it must
# stop, naming the Debian package, when a library of a packaged part is
# missing (hidden here behind a pkg-config that does not find it), and with
# everything there it must turn every packaged part on and configure the
# gateway's unit as the service needs it.
# Usage: check_package_preset.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$(realpath "$1") work=$2

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf -- '-- %s\n' "$*"; }
source "$src/tests/package/unit_checks.sh"

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
real_pkg_config=$(command -v pkg-config) || fail "no pkg-config"

# configure DIR HIDDEN_MODULE: the package preset into DIR, with
# pkg-config blind to HIDDEN_MODULE (none: sees everything).
configure() {
  local wrapper="$work/pkg-config-without-$2"
  # shellcheck disable=SC2016 # "$@" is the wrapper's own
  printf '#!/bin/sh\nfor a in "$@"; do case $a in %s|%s[\\ \\<\\>=]*) exit 1;; esac; done\nexec %s "$@"\n' \
    "$2" "$2" "$real_pkg_config" >"$wrapper"
  chmod +x "$wrapper"
  (cd "$src" && cmake --preset package -S "$src" -B "$1" -DPKG_CONFIG_EXECUTABLE="$wrapper") >"$1.log" 2>&1
}

# module hidden | Debian package the refusal must name | option that refuses
# (an extended regular expression: uriparser is needed by the tool's --server
# and by the gateway, and whichever is checked first refuses)
cases=(
  "libudev libudev-dev ORVANE_WITH_UDEV"
  "liburiparser liburiparser-dev ORVANE_(TOOL_SERVER|BUILD_GATEWAY)"
)
for c in "${cases[@]}"; do
  read -r module debian option <<<"$c"
  step "without $module the package preset stops and names $debian"
  if configure "$work/without-$module" "$module"; then
    fail "the package preset configured without $module: the packages would lack what $option builds"
  fi
  # CMake wraps its messages; the lines are joined before looking.
  tr -s ' \n' '  ' <"$work/without-$module.log" | grep -qE "$option is ON, but it needs .*\\(Debian: $debian\\)" ||
    { cat "$work/without-$module.log" >&2; fail "the refusal does not name $option and $debian"; }
done

step "with everything there: every packaged part on, the unit as the service needs it"
configure "$work/complete" none || { cat "$work/complete.log" >&2; fail "the package preset does not configure"; }
for option in ORVANE_BUILD_TOOLS ORVANE_BUILD_GATEWAY ORVANE_WITH_UDEV ORVANE_TOOL_SERVER; do
  grep -qE "^$option:BOOL=ON\$" "$work/complete/CMakeCache.txt" || fail "the package preset leaves $option off"
done
check_unit "$work/complete/gateway/orvaned.service"
echo "package preset check passed"
