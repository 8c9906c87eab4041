#!/usr/bin/env bash
# Runs scripts/demo against this build and checks what it shows.
set -euo pipefail
src=$1 build=$2
out=$(ORVANE_BUILD_DIR="$build" bash "$src/scripts/demo" 2>&1)
printf '%s\n' "$out"

fail() { echo "demo check failed: $*"; exit 1; }
has() { grep -Eq -- "$1" <<<"$out" || fail "no line matching: $1"; }

has '^virtual card: /dev/pts/[0-9]+$'
has '^link: .*/card$'
# Every command the host sent, once, with its six copies.
for line in 'address 1 +S +set relay +relay 1 ' 'address 1 +S +set relay +relay 3 ' \
            'address 1 +T +toggle relay +relay 3 ' 'address 1 +T +toggle relay +relay 8 ' \
            'address 2 +S +set relay +relay 2 ' 'address 2 +S +set relay +relay 5 ' \
            'address 1 +C +clear relay +relay 1 ' 'address 2 +T +toggle relay +relay 5 ' \
            'address 2 +T +toggle relay +relay 6 ' 'address 0 +E +emergency stop ' \
            'address 2 +B +send byte +parameter 0xA5 '; do
  [ "$(grep -Ec -- "$line.*repeats 6$" <<<"$out")" = 1 ] || fail "not exactly once: $line"
done
if grep -Eq 'stray|partial|bad checksum' <<<"$out"; then fail "damage reported on a clean line"; fi
# The relays after each command that switched one.
has 'address 1  relays \[ \. \. \. \. \. \. \. 8 \]$'
has 'address 2  relays \[ \. 2 \. \. \. 6 \. \. \]$'
# It ends with the relay view: after the emergency stop, none is known.
tail -n 3 <<<"$out" | head -n 1 | grep -qx 'relays at the end:' || fail "no relay view at the end"
tail -n 2 <<<"$out" | head -n 1 | grep -Eq 'address 1  relays \[( \?){8} \]$' || fail "address 1"
tail -n 1 <<<"$out" | grep -Eq 'address 2  relays \[( \?){8} \]$' || fail "address 2"
# Nothing left behind: no monitor on that link, no link, no scratch folder.
link=$(sed -n 's/^link: //p' <<<"$out")
if pgrep -f -- "--link $link" >/dev/null; then fail "the monitor is still running"; fi
[ ! -e "$(dirname "$link")" ] || fail "$(dirname "$link") left behind"
echo "demo check passed"
