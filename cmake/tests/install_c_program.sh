#!/bin/sh
# Installs the build into a scratch prefix, then builds a C program against the
# installed library and header twice, through pkg-config and through
# find_package(Quillory), and runs both against a new database.
# Usage: install_c_program.sh BUILD-DIR CMAKE C-COMPILER PROGRAM.c
# CFLAGS and LDFLAGS in the environment reach every build of the program (a
# sanitizer build's library needs the sanitizers' run-time in the program).
set -eu
build=$1 cmake=$2 cc=$3 program=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
prefix=$scratch/prefix
libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -1)
libdir=${libdir%/pkgconfig}

expected="rows 3, first column nev
Zsálya|7
Menta|NULL
Kamilla|4
level 6, 2 columns, 3 rows
index by_nev on nev, unique 0
rename: 0 No error (), plants 1, herbs 0
failing statement: -60 Cannot execute SQL command
engine says: -50 Unknown identifier \"nincs\"
invalid session: -105"

check() {
  out=$(LD_LIBRARY_PATH="$libdir" "$1" "$scratch/$2.tdbd")
  if [ "$out" != "$expected" ]; then
    echo "$2: unexpected output:"; echo "$out"; exit 1
  fi
}

# The shared library exports the call interface's procedures and nothing else.
others=$(nm -D --defined-only "$libdir"/libquillory.so | awk '{print $3}' | grep -v '^Tdb' || true)
if [ -n "$others" ]; then
  echo "libquillory.so exports more than Tdb* names:"; echo "$others"; exit 1
fi

# pkg-config
PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists quillory
"$cc" -std=c99 -Wall -Werror ${CFLAGS:-} ${LDFLAGS:-} -o "$scratch/by_pkgconfig" "$program" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quillory)
check "$scratch/by_pkgconfig" pc

# pkg-config, the static archive: nothing of the engine is loaded at run time
PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists quillory-static
"$cc" -std=c99 -Wall -Werror ${CFLAGS:-} ${LDFLAGS:-} -o "$scratch/by_static_pc" "$program" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quillory-static)
if ldd "$scratch/by_static_pc" | grep -q libquillory; then
  echo "by_static_pc loads the shared library"; exit 1
fi
check "$scratch/by_static_pc" spc

# find_package
mkdir "$scratch/project"
cat > "$scratch/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(uses_quillory C)
find_package(Quillory REQUIRED)
add_executable(by_package $program)
target_link_libraries(by_package PRIVATE Quillory::engine)
add_executable(by_static_package $program)
target_link_libraries(by_static_package PRIVATE Quillory::engine_static)
CMAKE
"$cmake" -S "$scratch/project" -B "$scratch/project/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" >/dev/null
"$cmake" --build "$scratch/project/build" >/dev/null
check "$scratch/project/build/by_package" pkg
check "$scratch/project/build/by_static_package" spkg
echo "every build ran"
