#!/usr/bin/env bash
# Builds the libraries the Windows build links against, for x86_64-w64-mingw32, from
# Debian's own source packages: OpenSSL, libcurl, libarchive, libplist, simdjson,
# GoogleTest, and the header-only cpp-httplib. zlib comes from libz-mingw-w64-dev; nlohmann-json and
# CLI11 are the Debian headers as they are.
#
# Everything goes into a cache folder outside the source tree and is reused when
# present: each library is built once per machine (and again only when its recipe
# below changes). The sources are fetched with `apt-get source` through a private apt
# configuration inside the cache; the machine's own apt setup is never changed.
#
#   scripts/build-windows-deps.sh            build what is missing, print the prefix
#   KRL_WINDOWS_DEPS=/some/folder ...        use another cache folder
#
# Heavy work runs under `nice -n 19` with at most two jobs.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
if [ -n "${KRL_WINDOWS_DEPS:-}" ]; then
  cache="$KRL_WINDOWS_DEPS"
elif [ -w /var/cache ]; then
  cache=/var/cache/krl-windows-deps
else
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/krl-windows-deps"
fi
prefix="$cache/prefix"
jobs="${KRL_JOBS:-2}"
host=x86_64-w64-mingw32
toolchain="$here/../cmake/toolchain-mingw64.cmake"
nice_cmd=(nice -n 19)

mkdir -p "$cache/src" "$cache/build" "$prefix/lib/pkgconfig" "$prefix/include" "$prefix/bin"

log() { printf '[windows-deps] %s\n' "$*" >&2; }

# --- private apt configuration: deb-src entries for the suites the machine uses --------
apt_dir="$cache/apt"
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root"
  -o "Acquire::Languages=none"
)
apt_ready() { [ -f "$apt_dir/.updated" ]; }
prepare_apt() {
  apt_ready && return 0
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$apt_dir/sources.list" <<SOURCES
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
SOURCES
  log "fetching source indices (private apt configuration in $apt_dir)"
  apt-get "${apt_opts[@]}" update >&2
  touch "$apt_dir/.updated"
}

# Unpacks the source of a Debian package once and prints its folder. The version that
# matches the machine's own binary package is tried first, then the others newest first
# (a mirror may lack the files of one version).
fetch_source() {
  local package="$1" binary="$2" dir installed version
  dir="$(find "$cache/src" -maxdepth 1 -type d -name "$package-[0-9]*" | sort -V | tail -n 1)"
  if [ -z "$dir" ]; then
    prepare_apt
    installed="$(dpkg-query -W -f='${source:Version}' "$binary" 2>/dev/null || true)"
    local versions=()
    [ -n "$installed" ] && versions+=("$installed")
    while read -r version; do
      [ "$version" = "$installed" ] || versions+=("$version")
    done < <(apt-cache "${apt_opts[@]}" showsrc "$package" | sed -n 's/^Version: //p' | sort -rV)
    for version in "${versions[@]}"; do
      log "fetching the source of $package $version"
      if (cd "$cache/src" && apt-get "${apt_opts[@]}" source --only-source "$package=$version" >&2); then
        break
      fi
      rm -rf "$cache/src/$package"[-_]*
    done
    dir="$(find "$cache/src" -maxdepth 1 -type d -name "$package-[0-9]*" | sort -V | tail -n 1)"
  fi
  [ -n "$dir" ] || { log "no source of $package could be fetched"; exit 1; }
  printf '%s\n' "$dir"
}

# A library counts as built when its stamp names the same recipe; a changed recipe
# builds it again.
stamp_of() { printf '%s/.built-%s' "$prefix" "$1"; }
is_built() { [ -f "$(stamp_of "$1")" ] && [ "$(cat "$(stamp_of "$1")")" = "$2" ]; }
mark_built() { printf '%s' "$2" >"$(stamp_of "$1")"; }

cmake_cross() {
  "${nice_cmd[@]}" cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DKRL_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >&2
}

# --- the libraries ------------------------------------------------------------------------

# OpenSSL is there for two jobs: the TLS 1.2/1.3 client under libcurl, and the release
# signature (Ed25519 with SHA-512 inside) and Base64 of the core. Everything else is left
# out of the build, which keeps the first build of a fresh machine short: no engines or
# providers as modules, no legacy ciphers, no certificate transparency, CMS, OCSP,
# timestamps or CMP, no DTLS or SSL 3, no SRP or PSK. TLS keeps its whole modern set:
# ECDHE (X25519, P-256, P-384) and DHE, RSA, RSA-PSS and ECDSA, AES-GCM, AES-CBC and
# ChaCha20-Poly1305, SHA-1/2.
openssl_recipe="openssl-2"
build_openssl() {
  local recipe="$openssl_recipe" src
  is_built openssl "$recipe" && return 0
  src="$(fetch_source openssl libssl3)"
  log "building OpenSSL from $(basename "$src")"
  local build="$cache/build/openssl"
  rm -rf "$build" && cp -a "$src" "$build"
  (cd "$build" &&
    "${nice_cmd[@]}" ./Configure mingw64 --cross-compile-prefix="$host-" \
      --prefix="$prefix" --libdir=lib no-shared no-tests no-module no-legacy no-engine \
      no-dso no-ui-console no-async no-comp no-ct no-cms no-ocsp no-ts \
      no-cmp no-srp no-psk no-srtp no-ssl3 no-dtls no-nextprotoneg no-ssl-trace \
      no-aria no-bf no-blake2 no-camellia no-cast no-des no-idea no-md4 no-mdc2 no-ocb \
      no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 \
      no-sm4 no-whirlpool no-gost no-ec2m no-dsa no-multiblock no-cmac no-fips >&2 &&
    "${nice_cmd[@]}" make -j"$jobs" build_libs >&2 &&
    make install_dev >&2)
  rm -rf "$build"
  mark_built openssl "$recipe"
}

build_curl() {
  # Built against the OpenSSL above: a new OpenSSL recipe builds it again.
  local recipe="curl-2+$openssl_recipe" src
  is_built curl "$recipe" && return 0
  src="$(fetch_source curl libcurl4)"
  log "building libcurl from $(basename "$src")"
  local build="$cache/build/curl"
  rm -rf "$build"
  # HTTP and HTTPS over OpenSSL only; the program hands libcurl its own root
  # certificates, so no bundle path is built in. No NTLM (it would need DES and MD4),
  # no Kerberos, no alternative services or HSTS files, no IDN.
  cmake_cross -S "$src" -B "$build" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DCURL_USE_SCHANNEL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON \
    -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_KERBEROS_AUTH=ON -DCURL_DISABLE_NEGOTIATE_AUTH=ON \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DUSE_WIN32_IDN=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_MANUAL=OFF
  "${nice_cmd[@]}" cmake --build "$build" -j"$jobs" >&2
  cmake --install "$build" >&2
  rm -rf "$build"
  mark_built curl "$recipe"
}

build_libarchive() {
  local recipe="libarchive-3" src
  is_built libarchive "$recipe" && return 0
  src="$(fetch_source libarchive libarchive13)"
  log "building libarchive from $(basename "$src")"
  local build="$cache/build/libarchive"
  rm -rf "$build"
  # On Windows the program unpacks with the system's tar.exe; libarchive is there for
  # that tar program (which the tests under Wine, where there is none, give the
  # program as the system's) and for the tests' own archives. Only the static library
  # and bsdtar are built (the project would build every source twice for its DLL too),
  # with zlib as the only filter library: .zip, .tar and .tar.gz.
  cmake_cross -S "$src" -B "$build" -DENABLE_TEST=OFF -DENABLE_TAR=ON -DENABLE_CPIO=OFF \
    -DENABLE_CAT=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_LibGCC=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_WERROR=OFF -DENABLE_ZLIB=ON -DENABLE_CNG=ON -DENABLE_TAR_SHARED=OFF
  "${nice_cmd[@]}" cmake --build "$build" -j"$jobs" --target archive_static bsdtar >&2
  install -m 644 "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$prefix/include/"
  install -m 644 "$build/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
  install -m 755 "$build/bin/bsdtar.exe" "$prefix/bin/tar.exe"
  rm -rf "$build"
  mark_built libarchive "$recipe"
}

build_libplist() {
  local recipe="libplist-1" src
  is_built libplist "$recipe" && return 0
  src="$(fetch_source libplist libplist3)"
  log "building libplist from $(basename "$src")"
  local build="$cache/build/libplist"
  rm -rf "$build" && cp -a "$src" "$build"
  (cd "$build" &&
    NOCONFIGURE=1 "${nice_cmd[@]}" autoreconf -fi >&2 &&
    "${nice_cmd[@]}" ./configure --host="$host" --prefix="$prefix" --enable-static \
      --disable-shared --without-cython CC="$host-gcc-posix" CXX="$host-g++-posix" >&2 &&
    "${nice_cmd[@]}" make -j"$jobs" -C libcnary >&2 &&
    "${nice_cmd[@]}" make -j"$jobs" -C src >&2 &&
    make -C src install >&2 && make -C include install >&2)
  rm -rf "$build"
  mark_built libplist "$recipe"
}

# simdjson from its own CMake project, as a static library with its package files, so that
# find_package(simdjson) finds it as on Linux. Its parts for each processor are chosen
# when the program runs, as in Debian's build.
build_simdjson() {
  local recipe="simdjson-1" src
  is_built simdjson "$recipe" && return 0
  src="$(fetch_source simdjson libsimdjson-dev)"
  log "building simdjson from $(basename "$src")"
  local build="$cache/build/simdjson"
  rm -rf "$build"
  cmake_cross -S "$src" -B "$build" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=OFF
  "${nice_cmd[@]}" cmake --build "$build" -j"$jobs" >&2
  cmake --install "$build" >&2
  rm -rf "$build"
  mark_built simdjson "$recipe"
}

build_googletest() {
  local recipe="googletest-1" src=/usr/src/googletest
  is_built googletest "$recipe" && return 0
  log "building GoogleTest from $src"
  local build="$cache/build/googletest"
  rm -rf "$build"
  cmake_cross -S "$src" -B "$build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  "${nice_cmd[@]}" cmake --build "$build" -j"$jobs" >&2
  cmake --install "$build" >&2
  rm -rf "$build"
  mark_built googletest "$recipe"
}

install_headers() {
  local recipe="headers-1" src
  is_built headers "$recipe" && return 0
  # Debian's cpp-httplib is split into a shared library; its source holds the original
  # header-only form, which is what a Windows build compiles in.
  src="$(fetch_source cpp-httplib libcpp-httplib-dev)"
  install -m 644 "$src/httplib.h" "$prefix/include/httplib.h"
  local version
  version="$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$src/httplib.h")"
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header-only)
Version: $version
Libs: -lws2_32
Cflags: -I\${includedir}
PC
  # Header-only libraries: Debian's headers and package files serve any target.
  rm -rf "$prefix/include/nlohmann" "$prefix/include/CLI"
  cp -a /usr/include/nlohmann /usr/include/CLI "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  rm -rf "$prefix/share/cmake/nlohmann_json" "$prefix/share/cmake/CLI11"
  cp -a /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 "$prefix/share/cmake/"
  mark_built headers "$recipe"
}

main() {
  for tool in "$host-gcc-posix" "$host-g++-posix" cmake ninja autoreconf dpkg-source; do
    command -v "$tool" >/dev/null || { log "missing program: $tool (see scripts/packages.txt)"; exit 1; }
  done
  [ -f "/usr/$host/lib/libz.a" ] || { log "missing libz-mingw-w64-dev"; exit 1; }
  local started=$SECONDS
  install_headers
  build_openssl
  build_curl
  build_libarchive
  build_libplist
  build_simdjson
  build_googletest
  log "ready in $((SECONDS - started)) s: $prefix"
  printf '%s\n' "$prefix"
}

# Sourcing the file gives the functions alone.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
