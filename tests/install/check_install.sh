#!/usr/bin/env bash
# Installs the built tree into a scratch prefix, then builds and runs small
# programs against it: through the CMake package (C++17, and a consumer at
# C++14 that the package must raise to C++17) and through a plain
# pkg-config call. The installed tool must find the installed library
# without help.
set -euo pipefail
src=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*" >&2; exit 1; }
libdir=$(dirname "$(find "$prefix" -name 'liborvane.so.*[0-9]' | head -n1)")

for standard in 17 14; do
  cmake -S "$src/tests/install/consumer" -B "$work/cmake-build-$standard" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_STANDARD="$standard" >/dev/null
  cmake --build "$work/cmake-build-$standard" >/dev/null
  "$work/cmake-build-$standard/consumer"
done

# The .pc file gives the prefix it lies in, whatever prefix was configured.
export PKG_CONFIG_PATH=$libdir/pkgconfig
same_dir() { [ "$(realpath -m "$1")" = "$(realpath -m "$2")" ]; }
same_dir "$(pkg-config --variable=includedir orvane)" "$prefix/include" ||
  fail "pkg-config gives includedir $(pkg-config --variable=includedir orvane), not in $prefix"
same_dir "$(pkg-config --variable=libdir orvane)" "$libdir" ||
  fail "pkg-config gives libdir $(pkg-config --variable=libdir orvane), not in $prefix"
c++ -std=c++17 "$src/tests/install/consumer/main.cpp" -o "$work/pc-consumer" \
  $(pkg-config --cflags --libs orvane) -Wl,-rpath,"$libdir"
"$work/pc-consumer"

# The installed tool runs without LD_LIBRARY_PATH or ldconfig, on the
# library installed beside it.
if [ -x "$prefix/bin/orvane" ]; then
  env -u LD_LIBRARY_PATH "$prefix/bin/orvane" version >/dev/null || fail "the installed tool does not start"
  used=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/orvane" | sed -n -E 's/.*liborvane\.so\.[0-9]+ => ([^ ]+) .*/\1/p')
  same_dir "$(dirname "$used")" "$libdir" ||
    fail "the installed tool uses ${used:-no liborvane}, not the one in $libdir"
fi
echo "install check passed"
