#!/usr/bin/env bash
# The library alone, in a scratch copy of the sources whose release version
# is set to 2.0.0:
# - it configures, builds and installs with nothing but a compiler and CMake
#   (CLI11, nlohmann-json, GoogleTest, Python and Google Benchmark hidden
#   from CMake), and
#   asking for the tool without CLI11 stops the configure with a clear message;
# - the release version moves the package's version and nothing else: the
#   SONAME, GetDllVersion and the library the Python package loads keep the
#   interface version.
# Usage: check_library_alone.sh SOURCE_DIR WORK_DIR PYTHON
set -euo pipefail
src=$1 work=$2 python=$3
rm -rf "$work"
mkdir -p "$work/src"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The tracked files, as they are in the working tree.
git -C "$src" ls-files -z | (cd "$src" && xargs -0 cp --parents -t "$work/src")
sed -i -E 's/^(project\(Orvane VERSION )[0-9.]+/\12.0.0/' "$work/src/CMakeLists.txt"
grep -q '^project(Orvane VERSION 2.0.0 ' "$work/src/CMakeLists.txt" || fail "could not set the release version"
interface=$(sed -n -E 's/^#define ORVANE_INTERFACE_VERSION ([0-9]+)$/\1/p' "$src/include/orvane.h")

hidden=(--no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

if out=$(cmake -S "$work/src" -B "$work/asked" -DORVANE_BUILD_TOOLS=ON -DBUILD_TESTING=OFF "${hidden[@]}" 2>&1); then
  fail "the tool was asked for without CLI11 and the configure went on"
fi
grep -q "ORVANE_BUILD_TOOLS is ON, but it needs CLI11" <<<"$out" || fail "no clear message: $out"

cmake -S "$work/src" -B "$work/build" -DORVANE_BUILD_TOOLS=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=Release "${hidden[@]}" >/dev/null
cmake --build "$work/build" -j2 >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
[ ! -e "$work/prefix/bin/orvane" ] || fail "the tool was built"

lib=$(find "$work/prefix" -name "liborvane.so.2.0.0")
[ -n "$lib" ] || fail "no liborvane.so.2.0.0 installed"
libdir=$(dirname "$lib")
soname=$(readelf -d "$lib" | sed -n -E 's/.*\(SONAME\).*\[(.*)\]/\1/p')
[ "$soname" = "liborvane.so.$interface" ] || fail "SONAME $soname, expected liborvane.so.$interface"

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
[ "$(pkg-config --modversion orvane)" = 2.0.0 ] || fail "pkg-config version $(pkg-config --modversion orvane)"
printf '#include <orvane.h>\n#include <stdio.h>\nint main(void) { printf("%%d\\n", (int)GetDllVersion()); return 0; }\n' \
  >"$work/version.c"
cc "$work/version.c" -o "$work/version" $(pkg-config --cflags --libs orvane) -Wl,-rpath,"$libdir"
[ "$("$work/version")" = "$interface" ] || fail "GetDllVersion gives $("$work/version")"

# The Python package of this copy: release 2.0.0, and it loads liborvane.so.N.
(cd "$work/src/python" && "$python" setup.py -q build_py --build-lib "$work/python" >/dev/null 2>&1)
probe='import orvane; print(orvane.__version__, orvane.dll_version())'
got=$(env -u ORVANE_LIBRARY PYTHONPATH="$work/python" LD_LIBRARY_PATH="$libdir" "$python" -c "$probe")
[ "$got" = "2.0.0 $interface" ] || fail "the Python package says: $got"
echo "library alone: built and installed; release 2.0.0, SONAME $soname, GetDllVersion $interface"
