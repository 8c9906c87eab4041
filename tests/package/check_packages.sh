#!/usr/bin/env bash
# Installs the Debian packages that scripts/package made into this machine's
# real system, checks what they installed, removes them and checks that
# nothing but configuration is left, then purges them. A trap purges them
# (and the gateway's user, when this test made it) even when a check fails.
# Root only: it skips, saying so, for anyone else.
# Usage: check_packages.sh SOURCE_DIR DEB_DIR WORK_DIR
set -euo pipefail
src=$(realpath "$1") debs=$(realpath "$2") work=$3

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the package test installs into the system and needs root (run scripts/test as root)"
  exit 0
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf -- '-- %s\n' "$*"; }
source "$src/tests/package/unit_checks.sh"

shopt -s nullglob
files=("$debs"/*.deb)
((${#files[@]} == 4)) || fail "expected the four packages in $debs, found ${#files[@]}"
version=$(sed -n -E 's/^project\(Orvane VERSION ([0-9.]+) .*/\1/p' "$src/CMakeLists.txt")
interface=$(sed -n -E 's/^#define ORVANE_INTERFACE_VERSION ([0-9]+)$/\1/p' "$src/include/orvane.h")
lib=liborvane$interface
packages=("$lib" liborvane-dev orvane orvaned)
for p in "${packages[@]}"; do
  [ -f "$debs/${p}_${version}_$(dpkg --print-architecture).deb" ] ||
    fail "no ${p}_${version}_*.deb in $debs: the package names follow the SONAME, the version project()"
  if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
    fail "$p is already on this machine; the test would remove it: dpkg --purge $p first"
  fi
done
for d in /etc/orvane /var/lib/orvane; do
  [ ! -e "$d" ] || fail "$d is already there; the test's purge would remove it"
done
user_before=no
getent passwd orvane >/dev/null && user_before=yes

cleanup() {
  local installed=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$' && installed+=("$p")
  done
  ((${#installed[@]} == 0)) || dpkg --purge "${installed[@]}" >/dev/null 2>&1 || true
  if [ "$user_before" = no ] && getent passwd orvane >/dev/null; then
    userdel orvane 2>/dev/null || true
    if getent group orvane >/dev/null; then groupdel orvane 2>/dev/null || true; fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"

step "installing ${packages[*]} with their Depends"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${files[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install of the packages failed"; }
for p in "${packages[@]}"; do
  dpkg-query -L "$p" >"$work/$p.list"
  [ "$(dpkg-query -W -f='${Version}' "$p")" = "$version" ] || fail "$p is not at version $version"
done

# The packaged files, wherever /usr/local or the library cache point.
libfile=$(grep -E "/liborvane\.so\.$interface\$" "$work/$lib.list") || fail "$lib holds no liborvane.so.$interface"
libdir=$(dirname "$libfile")
loaded() { ldd "$1" | sed -n -E "s/.*liborvane\.so\.$interface => ([^ ]+) .*/\1/p"; }
resolves_to_package() { # PROGRAM: its liborvane is the packaged one
  local used
  used=$(loaded "$1")
  [ "$(realpath -m "$used")" = "$(realpath "$libfile")" ] || fail "$1 loads ${used:-no liborvane}, not $libfile"
}
# A library installed into /usr/local (and in the loader's cache) comes
# before the packaged one; the checks are about the packaged files.
unset LD_LIBRARY_PATH
shadow=$(loaded /usr/bin/orvane)
if [ "$(realpath -m "$shadow")" != "$(realpath "$libfile")" ]; then
  echo "NOTE: programs here load ${shadow:-no liborvane} before the package's; the checks name $libdir"
  export LD_LIBRARY_PATH=$libdir
fi

step "the tool: /usr/bin/orvane"
resolves_to_package /usr/bin/orvane
out=$(/usr/bin/orvane --version)
[ "$out" = "orvane $version (library interface version $interface)" ] || fail "orvane --version says: $out"
for f in /usr/share/man/man1/orvane.1.gz /usr/share/bash-completion/completions/orvane \
         /usr/share/zsh/site-functions/_orvane; do
  grep -qx "$f" "$work/orvane.list" || fail "the orvane package lacks $f"
done
zcat /usr/share/man/man1/orvane.1.gz | grep -q '^\.TH' || fail "orvane.1.gz is not a man page"
grep -q "$lib (= $version)" <(dpkg-query -W -f='${Depends}' orvane) || fail "orvane does not depend on $lib (= $version)"
# The parts that need more than the library (libudev, Beast and uriparser)
# are in: a build without them would only say so when used.
/usr/bin/orvane help | grep -qE '^  ports ' || fail "orvane has no ports subcommand (built without libudev)"
/usr/bin/orvane ports --help >/dev/null || fail "orvane ports --help fails"
# Nothing listens on the discard port: a built --server tries to connect.
out=$(ORVANE_TOKEN=unused /usr/bin/orvane --server http://127.0.0.1:9 set 1 1 2>&1) && fail "orvane --server to nothing worked: $out"
grep -q "cannot connect to the gateway at http://127.0.0.1:9" <<<"$out" || fail "orvane --server is not built: $out"

step "pkg-config and a consumer built with find_package(Orvane)"
pcfile=$(grep -E '/pkgconfig/orvane\.pc$' "$work/liborvane-dev.list") || fail "liborvane-dev holds no orvane.pc"
PKG_CONFIG_LIBDIR=$(dirname "$pcfile")
export PKG_CONFIG_LIBDIR
[ "$(pkg-config --modversion orvane)" = "$version" ] || fail "pkg-config --modversion orvane: $(pkg-config --modversion orvane)"
# shellcheck disable=SC2046
c++ -std=c++17 "$src/tests/install/consumer/main.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs orvane)
resolves_to_package "$work/pc-consumer"
"$work/pc-consumer" >/dev/null || fail "the pkg-config consumer fails"
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH=/usr >/dev/null
grep -qx "Orvane_DIR:PATH=$libdir/cmake/Orvane" "$work/consumer/CMakeCache.txt" ||
  fail "find_package(Orvane) found $(grep '^Orvane_DIR' "$work/consumer/CMakeCache.txt"), not the package's"
cmake --build "$work/consumer" >/dev/null
resolves_to_package "$work/consumer/consumer"
"$work/consumer/consumer" >/dev/null || fail "the CMake consumer fails"
# A package of the consumer would get its Depends from the library's shlibs.
mkdir -p "$work/shlibs/debian/consumer/usr/bin" "$work/shlibs/debian/consumer/DEBIAN"
: >"$work/shlibs/debian/control"
cp "$work/consumer/consumer" "$work/shlibs/debian/consumer/usr/bin/"
deps=$(cd "$work/shlibs" && dpkg-shlibdeps -O debian/consumer/usr/bin/consumer)
grep -q "$lib (>= $version)" <<<"$deps" || fail "dpkg-shlibdeps on a consumer gives: $deps"

step "the gateway: orvaned --check, its user, its unit"
grep -qw tzdata <(dpkg-query -W -f='${Depends}' orvaned) || fail "orvaned does not depend on tzdata (schedules' time zones)"
out=$(/usr/sbin/orvaned --check --config /etc/orvane/orvaned.toml 2>&1) || fail "orvaned --check: $out"
# Installed, it is not ready yet, and says why: no token, no such port.
grep -q "warning: /etc/orvane/tokens: no tokens in it" <<<"$out" || fail "orvaned --check misses the empty tokens file: $out"
out=$(runuser -u orvane -- /usr/sbin/orvaned --check --config /etc/orvane/orvaned.toml) ||
  fail "orvaned --check as the orvane user: $out"
id -nG orvane | tr ' ' '\n' | grep -qx dialout || fail "the orvane user is not in dialout: $(id orvane)"
[ "$(stat -c '%a %U' /etc/orvane/tokens)" = "600 orvane" ] ||
  fail "/etc/orvane/tokens is $(stat -c '%a %U' /etc/orvane/tokens), not 600 orvane"
grep -qx /etc/orvane/orvaned.toml /var/lib/dpkg/info/orvaned.conffiles || fail "orvaned.toml is no conffile"
unit=$(grep -E '/systemd/system/orvaned\.service$' "$work/orvaned.list") || fail "orvaned holds no unit"
systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify $unit"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify $unit has findings"; }
check_unit "$unit"
[ "$(systemctl is-enabled orvaned.service 2>/dev/null || true)" = disabled ] ||
  fail "the unit is $(systemctl is-enabled orvaned.service 2>&1 || true) after install, not disabled"
for f in /usr/share/man/man8/orvaned.8.gz /usr/share/doc/orvaned/examples/70-orvane.rules \
         /usr/share/doc/orvaned/examples/orvaned.example.toml /usr/lib/sysusers.d/orvaned.conf \
         /usr/share/doc/orvaned/README.md.gz; do
  grep -qx "$f" "$work/orvaned.list" || fail "the orvaned package lacks $f"
done
zcat /usr/share/doc/orvaned/README.md.gz | grep -q '^# `orvaned`' || fail "README.md.gz is not the gateway's README"
[ ! -e /etc/udev/rules.d/70-orvane.rules ] && ! compgen -G '/usr/lib/udev/rules.d/*orvane*' >/dev/null ||
  fail "a udev rule is active; the package ships an example only"

step "reinstalling keeps the administrator's configuration and tokens"
secret=$(/usr/sbin/orvaned token add admin admin --config /etc/orvane/orvaned.toml 2>"$work/token.log") ||
  fail "orvaned token add: $(cat "$work/token.log")"
[[ $secret =~ ^[0-9a-f]{64}$ ]] || fail "orvaned token add printed no secret of 64 hex digits"
[ "$(stat -c '%a %U' /etc/orvane/tokens)" = "600 orvane" ] ||
  fail "orvaned token add left /etc/orvane/tokens $(stat -c '%a %U' /etc/orvane/tokens), not 600 orvane"
sed -i 's/^name = .*/name = "edited"/' /etc/orvane/orvaned.toml
dpkg --force-confdef --force-confold -i "$debs/orvaned_${version}_$(dpkg --print-architecture).deb" >/dev/null
grep -q '^name = "edited"$' /etc/orvane/orvaned.toml || fail "reinstalling replaced the edited orvaned.toml"
out=$(runuser -u orvane -- /usr/sbin/orvaned --check --config /etc/orvane/orvaned.toml) ||
  fail "orvaned --check after reinstalling: $out"
grep -q ", 1 token)" <<<"$out" || fail "the token did not survive reinstalling: $out"

step "removing: only configuration stays"
dpkg --remove orvaned orvane liborvane-dev "$lib" >/dev/null
status() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || echo not-installed; }
for p in "${packages[@]}"; do
  # A package with a conffile or a postrm stays known until it is purged.
  case $(status "$p") in
    config-files | not-installed) ;;
    *) fail "$p is $(status "$p") after dpkg --remove" ;;
  esac
  while read -r f; do
    [ -d "$f" ] && continue
    [ "$f" = /etc/orvane/orvaned.toml ] && continue
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f of $p is still there after dpkg --remove"
  done <"$work/$p.list"
done
[ "$(status orvaned)" = config-files ] || fail "orvaned is $(status orvaned) after dpkg --remove, not config-files"
[ -f /etc/orvane/orvaned.toml ] && [ -f /etc/orvane/tokens ] || fail "the configuration went with dpkg --remove"
getent passwd orvane >/dev/null || fail "dpkg --remove took the orvane user"

step "purging: the configuration and the state go, the user stays"
mkdir -p /var/lib/orvane && : >/var/lib/orvane/state.db   # as a service that ran leaves it
known=()
for p in "${packages[@]}"; do [ "$(status "$p")" = not-installed ] || known+=("$p"); done
dpkg --purge "${known[@]}" >/dev/null
for p in "${packages[@]}"; do
  [ "$(status "$p")" = not-installed ] || fail "$p is $(status "$p") after dpkg --purge"
done
[ ! -e /etc/orvane ] || fail "/etc/orvane is still there after purge: $(ls -A /etc/orvane)"
[ ! -e /var/lib/orvane ] || fail "/var/lib/orvane is still there after purge"
getent passwd orvane >/dev/null || fail "the purge took the orvane user, which Debian leaves in place"

echo "package check passed: ${packages[*]} $version installed, checked, removed and purged"
