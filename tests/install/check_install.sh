#!/usr/bin/env bash
# Installs the built tree into a scratch prefix, then builds and runs a small
# program against it, once through the CMake package and once through pkg-config.
set -euo pipefail
src=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# --install rewrites the prefix only at configure time; the .pc file carries
# the configured one, so point pkg-config at the scratch prefix explicitly.
libdir=$(dirname "$(find "$prefix" -name 'liborvane.so.1' | head -n1)")

cmake -S "$src/tests/install/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"

PKG_CONFIG_PATH=$libdir/pkgconfig \
  c++ -std=c++17 "$src/tests/install/consumer/main.cpp" -o "$work/pc-consumer" \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --define-variable=prefix="$prefix" --cflags --libs orvane) \
  -Wl,-rpath,"$libdir"
"$work/pc-consumer"
echo "install check passed"
