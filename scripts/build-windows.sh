#!/usr/bin/env bash
# Builds the Windows x64 server on this Debian machine: build/windows/ with kivo-server.exe, the
# conformance server, the unit tests as a Windows program, the zip and the MSI.
#
# Everything comes from Debian's archive: the MinGW-w64 cross compiler, Wine (to run the tests), msitools
# (wixl, for the MSI), Boost's and nlohmann's headers, and the Debian source packages of OpenSSL, SQLite,
# curl and GoogleTest, cross-built here. The cross-built libraries are cached outside the repository, one
# prefix per library and Debian version (~/.cache/kivo-windows/<name>-<version>, or $KIVO_WINDOWS_CACHE), so a
# second run rebuilds none of them. As root it installs missing Debian packages itself; otherwise it prints
# the apt-get line to run.
#
#   scripts/build-windows.sh            dependencies, build, zip and MSI
#   scripts/build-windows.sh --deps     only the dependencies (prints the cache prefixes)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cache=${KIVO_WINDOWS_CACHE:-$HOME/.cache/kivo-windows}
jobs=${KIVO_JOBS:-$(($(nproc) < 6 ? $(nproc) : 6))}
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib

say() { echo "[windows] $*"; }

# --- Debian packages --------------------------------------------------------------------------------------
pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 msitools wixl dpkg-dev
  libboost-dev nlohmann-json3-dev googletest cmake make tcl zip)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    say "installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing Debian packages. Run:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi
[ -f node_modules/socket.io-client/dist/socket.io.min.js ] || npm ci --no-audit --no-fund --loglevel=error

# --- Debian source packages, through an apt configuration of our own ---------------------------------------
# The machine's own apt sources are left as they are: a private list with deb-src lines for Debian's archive,
# and private state and cache directories under the cache.
apt_dir=$cache/apt
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
  -o "APT::Sandbox::User=$(id -un)")
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$cache/src"
cat >"$apt_dir/sources.list.new" <<EOF
deb-src http://deb.debian.org/debian $suite main
deb-src http://deb.debian.org/debian-security $suite-security main
EOF
mv "$apt_dir/sources.list.new" "$apt_dir/sources.list"
apt_updated=
# The Debian version of source package $1 (the newest the archive offers).
source_version() {
  if [ -z "$apt_updated" ]; then
    apt-get "${apt_opts[@]}" update -qq >/dev/null
    apt_updated=1
  fi
  apt-cache "${apt_opts[@]}" showsrc "$1" | awk '/^Version:/ {print $2}' | sort -V | tail -1
}
# Unpacks source package $1 at version $2, Debian's patches applied, into directory $3.
unpack_source() {
  local name=$1 version=$2 dir=$3
  (cd "$cache/src" && apt-get "${apt_opts[@]}" source --download-only -qq "$name=$version" >/dev/null)
  rm -rf "$dir"
  dpkg-source -x "$cache/src/${name}_${version#*:}.dsc" "$dir" >/dev/null
}

# Builds dependency $1 (function build_$1 PREFIX SRC) once per Debian version.
roots=()
dependency() {
  local name=$1 source=$2 version prefix
  version=$(source_version "$source")
  [ -n "$version" ] || {
    echo "no Debian source package $source" >&2
    exit 1
  }
  prefix=$cache/$name-${version//:/_}
  if [ ! -f "$prefix/.built" ]; then
    say "cross-building $name $version"
    rm -rf "$prefix"
    local src=$cache/src/$source-${version//:/_}
    unpack_source "$source" "$version" "$src"
    "build_$name" "$prefix" "$src" >"$cache/$name.log" 2>&1 || {
      echo "building $name failed; see $cache/$name.log" >&2
      exit 1
    }
    touch "$prefix/.built"
  fi
  roots+=("$prefix")
}

build_openssl() {
  local prefix=$1 src=$2
  cd "$src"
  ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib no-shared no-tests \
    no-module no-engine no-dso -O2 CC=gcc AR=ar RANLIB=ranlib
  make -j"$jobs" build_libs
  make install_dev
}

# The amalgamation is made by SQLite's own native build (tclsh), then compiled for Windows with Debian's
# options for the library.
build_sqlite3() {
  local prefix=$1 src=$2 native
  native=$(mktemp -d)
  (cd "$native" && CC=gcc AR=ar RANLIB=ranlib "$src/configure" --disable-tcl && make sqlite3.c)
  mkdir -p "$prefix/include" "$prefix/lib"
  $CC -O2 -fno-strict-aliasing -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 \
    -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY \
    -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1 \
    -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_OMIT_LOAD_EXTENSION \
    -c "$native/sqlite3.c" -o "$native/sqlite3.o"
  $AR rcs "$prefix/lib/libsqlite3.a" "$native/sqlite3.o"
  cp "$native/sqlite3.h" "$src/src/sqlite3ext.h" "$prefix/include/"
  rm -rf "$native"
}

# HTTP and HTTPS only, on Schannel: Windows' own TLS and certificate store, so a clinic's own certificate
# authorities (a proxy's) are trusted as by every other program on the PC.
build_curl() {
  local prefix=$1 src=$2
  cd "$src"
  ./configure --host=$host --prefix="$prefix" --with-schannel --without-openssl --disable-shared \
    --enable-static --without-libpsl --without-brotli --without-zstd --without-zlib --without-nghttp2 \
    --without-libidn2 --without-librtmp --without-libssh2 --disable-ldap --disable-ldaps --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp \
    --disable-gopher --disable-mqtt --disable-smb --disable-manual --disable-ftp --disable-file --disable-docs
  make -j"$jobs" -C lib
  make -C lib install
  make -C include install
}

# GoogleTest from Debian's own source tree of it (package googletest), for the unit tests.
build_googletest() {
  local prefix=$1
  cmake -S /usr/src/googletest -B "$prefix.build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF
  cmake --build "$prefix.build" -j"$jobs"
  cmake --install "$prefix.build"
  rm -rf "$prefix.build"
}

dependency openssl openssl
dependency sqlite3 sqlite3
dependency curl curl
# GoogleTest's version is that of the installed googletest package (its source is on the machine).
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest_prefix=$cache/googletest-$gtest_version
if [ ! -f "$gtest_prefix/.built" ]; then
  say "cross-building googletest $gtest_version"
  rm -rf "$gtest_prefix"
  build_googletest "$gtest_prefix" >"$cache/googletest.log" 2>&1 || {
    echo "building googletest failed; see $cache/googletest.log" >&2
    exit 1
  }
  touch "$gtest_prefix/.built"
fi
roots+=("$gtest_prefix")

# Boost's and nlohmann's headers (and nlohmann's CMake package) from the Debian packages, seen through a
# directory of their own, so the cross compiler never sees the rest of /usr/include.
boost_version=$(dpkg-query -W -f='${Version}' libboost-dev)
json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
headers=$cache/headers-boost$boost_version-nlohmann$json_version
if [ ! -d "$headers" ]; then
  mkdir -p "$headers/include" "$headers/share/cmake"
  ln -s /usr/include/boost "$headers/include/boost"
  ln -s /usr/include/nlohmann "$headers/include/nlohmann"
  ln -s /usr/share/cmake/nlohmann_json "$headers/share/cmake/nlohmann_json"
fi
roots+=("$headers")

if [ "${1:-}" = "--deps" ]; then
  printf '%s\n' "${roots[@]}"
  exit 0
fi

# --- The build --------------------------------------------------------------------------------------------
unset CC CXX AR RANLIB
roots_list=$(
  IFS=';'
  echo "${roots[*]}"
)
say "building build/windows"
mkdir -p build
cmake --preset windows -DKIVO_WINDOWS_ROOTS="$roots_list" >build/windows-configure.log 2>&1 || {
  cat build/windows-configure.log >&2
  exit 1
}
cmake --build build/windows -j"$jobs"
cmake --build build/windows --target kivo-packages
say "made: $(cd build/windows && ls kivo-server.exe socketio-conformance-server.exe *.zip *.msi 2>/dev/null | tr '\n' ' ')"
