#!/usr/bin/env bash
# Runs scripts/demo against this build and checks what it shows. A third
# argument "gateway" also requires the gateway part (orvaned in the build).
set -euo pipefail
src=$1 build=$2 parts=${3:-}
out=$(ORVANE_BUILD_DIR="$build" bash "$src/scripts/demo" 2>&1)
printf '%s\n' "$out"

fail() { echo "demo check failed: $*"; exit 1; }
has() { grep -Eq -- "$1" <<<"$out" || fail "no line matching: $1"; }
# count PATTERN: how many lines match.
count() { grep -Ec -- "$1" <<<"$out" || true; }
# The lines of the section whose title matches.
section() { awk -v t="$1" '/^==== / { on = ($0 ~ t) } on' <<<"$out"; }

# The library part.
library=$(awk '/^==== the gateway/ { exit } { print }' <<<"$out")
grep -Eq '^virtual card: /dev/pts/[0-9]+$' <<<"$library" || fail "no virtual card line"
grep -Eq '^link: .*/card$' <<<"$library" || fail "no link line"
# Every command the host sent, with its six copies, as often as sent.
while read -r times line; do
  [ "$(grep -Ec -- "$line.*repeats 6$" <<<"$library")" = "$times" ] || fail "not $times times: $line"
done <<'END'
1 address 0 +E +emergency stop 
1 address 2 +B +send byte +parameter 0xA5 
2 address 1 +C +clear relay +relay 1 
1 address 1 +C +clear relay +relay 2 
1 address 2 +C +clear relay +relay 8 
1 address 1 +S +set relay +relay 1 
1 address 1 +S +set relay +relay 3 
1 address 1 +T +toggle relay +relay 3 
1 address 1 +T +toggle relay +relay 8 
1 address 2 +S +set relay +relay 2 
1 address 2 +S +set relay +relay 5 
1 address 2 +T +toggle relay +relay 5 
1 address 2 +T +toggle relay +relay 6 
END
if grep -Eq 'stray|partial|bad checksum' <<<"$out"; then fail "damage reported on a clean line"; fi
# After the stop and the raw byte the relays are cleared, so the card's view
# at the end is known: card 1 has relay 8 on, card 2 relays 2 and 6.
tail -n 3 <<<"$library" | head -n 1 | grep -qx 'relays at the end:' || fail "no relay view at the end"
tail -n 2 <<<"$library" | head -n 1 | grep -Eq 'address 1 +relays \[ \. \. \. \. \. \. \. 8 \]$' || fail "address 1"
tail -n 1 <<<"$library" | grep -Eq 'address 2 +relays \[ \. 2 \. \. \. 6 \. \. \]$' || fail "address 2"

if [ "$parts" = gateway ]; then
  has '^orvaned is listening on http://127\.0\.0\.1:[0-9]+$'
  has 'card saw .* clear relay 8 +\(the last of eight\)$'
  # set: answered once sent, with the card's relays.
  section '^==== set:' | grep -Eq '^ +200 relays \[ 1 \. \. \. \. \. \. \. \]$' || fail "set"
  section '^==== set:' | grep -Eq 'card saw .* set relay 1$' || fail "set at the card"
  # pulse: on, then off by itself.
  [ "$(section '^==== pulse:' | grep -Ec 'card saw .* (set|clear) relay 3$')" = 2 ] || fail "pulse at the card"
  section '^==== pulse:' | grep -A1 'set relay 3$' | grep -Eq 'clear relay 3$' || fail "pulse: no off after the on"
  # The interlocked pair: the other off before the relay on, both times.
  pair=$(section '^==== an interlocked pair' | grep -E 'card saw' | sed -E 's/.*card saw +[0-9:.]+ +//')
  [ "$pair" = $'clear relay 6\nset relay 5\nclear relay 5\nset relay 6' ] || fail "interlock order: $pair"
  # The stop: queued commands answered 202, the stop 200, then the card saw
  # the stop right after what was already on the line; the rest cancelled.
  stop=$(section '^==== an emergency stop')
  [ "$(grep -Ec '^ +202 queued behind [0-9]+$' <<<"$stop")" = 4 ] || fail "four queued commands"
  grep -Eq '^ +200 port line: latched true$' <<<"$stop" || fail "the stop's answer"
  grep -E 'card saw' <<<"$stop" | tail -n 1 | grep -Eq 'emergency stop$' || fail "the stop was not the next packet"
  [ "$(grep -Ec 'card saw .* set relay' <<<"$stop")" -ge 1 ] || fail "nothing was on the line before the stop"
  latched=$(section '^==== refused while latched')
  grep -Eq '^ +409 latched: port line is latched' <<<"$latched" || fail "no refusal while latched"
  grep -q 'card saw' <<<"$latched" && fail "a refused command reached the card"
  rearm=$(section '^==== re-arm')
  grep -Eq '^ +200 port line: latched false$' <<<"$rearm" || fail "re-arm"
  grep -Eq '^ +200 relays \[ 1( \?){7} \]$' <<<"$rearm" || fail "the porch light after re-arm"
  # The state: the porch light on, the relays the stop reached unknown.
  state=$(section "^==== the gateway's state")
  grep -Eq '^port line: online, not latched, queue 0$' <<<"$state" || fail "port state"
  grep -Eq '^  1  porch light +on +since [0-9T:.-]+Z  by anonymous \(sent\)$' <<<"$state" || fail "relay 1 in the state"
  grep -Eq '^  3  sprinkler +unknown +since [0-9T:.-]+Z  by anonymous \(estop\)$' <<<"$state" || fail "relay 3 in the state"
  # The events: the queued commands behind the first were cancelled.
  events=$(section '^==== the last events')
  [ "$(grep -Ec 'cancelled: cancelled by emergency stop$' <<<"$events")" -ge 1 ] || fail "no cancelled event"
  [ "$(grep -Ec 'relay [2478] on +(sent|cancelled)' <<<"$events")" = 4 ] || fail "the four queued commands"
  grep -Eq 'emergency stop +sent$' <<<"$events" || fail "the stop's event"
  grep -Eq 're-arm +done$' <<<"$events" || fail "the re-arm's event"
  has '^orvaned stopped \(exit status 0\)'
fi

# Nothing left behind: no process, no link, no scratch folder.
link=$(sed -n 's/^link: //p' <<<"$out")
# (the monitors' links and orvaned's configuration are all in that folder)
if pgrep -f -- "$(dirname "$link")/" >/dev/null; then fail "a monitor or orvaned is still running"; fi
[ ! -e "$(dirname "$link")" ] || fail "$(dirname "$link") left behind"
echo "demo check passed"
