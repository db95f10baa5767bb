#!/usr/bin/env bash
# Cross-builds the program for 64-bit Windows into build-windows/ with Debian's
# MinGW-w64. libcurl, OpenSSL, libarchive and GoogleTest have no MinGW packages:
# they are built statically from Debian's own source packages, at the versions
# of the machine's binary packages, into a cache folder outside the clone
# (QUILLON_MINGW_CACHE, default /var/cache/quillon-mingw) keyed by those
# versions, so a second run reuses them. Arguments go to the program's CMake
# configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 8)
triple=x86_64-w64-mingw32
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Toolchain and Wine.
packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine64 wine dpkg-dev
          cmake make perl libboost1.81-dev nlohmann-json3-dev
          libcurl4-openssl-dev libssl-dev libarchive-dev googletest)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "build-windows: installing ${missing[*]}"
  $SUDO apt-get update -qq

  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Source entries for the same archive as the binary ones, in a list file of our own.
list=/etc/apt/sources.list.d/quillon-mingw-src.sources
if [[ ! -f $list ]]; then
  echo "build-windows: adding $list"
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' |
      $SUDO tee "${list%.sources}.list" >/dev/null
    list=${list%.sources}.list
  fi
  $SUDO apt-get update -qq
fi

cache_root=${QUILLON_MINGW_CACHE:-/var/cache/quillon-mingw}
$SUDO mkdir -p "$cache_root/sources"
$SUDO chown "$(id -u):$(id -g)" "$cache_root" "$cache_root/sources"

# Downloads the Debian source package `src` at the source version of the
# installed binary package `bin` into the cache and prints the version. When the
# archive no longer serves that version (a security update replaced it), the
# newest version it does serve is taken instead, with a note.
fetch_source() {
  local bin=$1 src=$2 installed v
  installed=$(dpkg-query -W -f='${source:Version}' "$bin")
  for v in "$installed" $(apt-cache showsrc "$src" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV); do
    local dir=$cache_root/sources/$src=$v
    if [[ ! -f $dir/.complete ]]; then
      rm -rf "$dir" && mkdir -p "$dir"
      if ! (cd "$dir" && apt-get source -qq --download-only "$src=$v" >download.log 2>&1); then
        rm -rf "$dir"
        continue
      fi
      touch "$dir/.complete"
    fi
    if [[ $v != "$installed" ]]; then
      echo "build-windows: $src $installed is not available from the archive; using $v" >&2
    fi
    echo "$v"
    return 0
  done
  echo "build-windows: cannot download the source package $src" >&2
  return 1
}
curl_v=$(fetch_source libcurl4-openssl-dev curl)
openssl_v=$(fetch_source libssl-dev openssl)
archive_v=$(fetch_source libarchive-dev libarchive)
gtest_v=$(fetch_source googletest googletest)
zlib_v=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
gcc_v=$($triple-g++-posix -dumpfullversion)
key=$(printf 'curl %s openssl %s libarchive %s googletest %s zlib %s gcc %s recipe 1\n' \
        "$curl_v" "$openssl_v" "$archive_v" "$gtest_v" "$zlib_v" "$gcc_v" | sha256sum | cut -c1-16)
cache=$cache_root/$key
prefix=$cache/prefix

build_dependencies() {

  local work=$cache.work
  # Each finished step leaves a stamp in the work folder, so an interrupted
  # run goes on where it stopped.
  mkdir -p "$work"
  cd "$work"
  local pkg
  for pkg in "curl=$curl_v" "openssl=$openssl_v" "libarchive=$archive_v" "googletest=$gtest_v"; do
    if [[ ! -f .unpacked-${pkg%%=*} ]]; then
      rm -rf "src-${pkg%%=*}"
      dpkg-source --no-check -x "$cache_root"/sources/"$pkg"/*.dsc "src-${pkg%%=*}" >>unpack.log 2>&1 ||
        { cat unpack.log; exit 1; }
      touch ".unpacked-${pkg%%=*}"
    fi
  done
  local p=$prefix
  rm -f "$cache/.complete"
  local tc=$root/cmake/mingw-w64.cmake
  export QUILLON_MINGW_PREFIX=$p QUILLON_WINE_PREFIX=$work/wineprefix
  local zlib=/usr/$triple/lib/libz.a
  local cmake_common=(-G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_BUILD_TYPE=Release
                      -DCMAKE_INSTALL_PREFIX="$p" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)

  if [[ ! -f .built-openssl ]]; then
    echo "build-windows: OpenSSL"
    (cd src-openssl &&
      ./Configure mingw64 no-shared no-module no-tests --cross-compile-prefix=$triple- \
        CC=gcc-posix CXX=g++-posix --prefix="$p" --libdir=lib >"$work/openssl.log" 2>&1 &&
      make -j"$jobs" build_libs >>"$work/openssl.log" 2>&1 &&
      make install_dev >>"$work/openssl.log" 2>&1) || { tail -40 "$work/openssl.log"; exit 1; }
    touch .built-openssl
  fi

  if [[ ! -f .built-curl ]]; then
    echo "build-windows: curl"
    (cmake -S src-curl -B build-curl "${cmake_common[@]}" -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$p" \
       -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_ZLIB=ON \
       -DZLIB_LIBRARY="$zlib" -DZLIB_LIBRARY_RELEASE="$zlib" -DZLIB_INCLUDE_DIR=/usr/$triple/include -DBUILD_CURL_EXE=OFF \
       -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF \
       -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF -DCURL_USE_LIBPSL=OFF \
       -DCURL_STATICLIB=ON -DENABLE_UNIX_SOCKETS=OFF >"$work/curl.log" 2>&1 &&
     cmake --build build-curl -j "$jobs" >>"$work/curl.log" 2>&1 &&
     cmake --install build-curl >>"$work/curl.log" 2>&1) || { tail -40 "$work/curl.log"; exit 1; }
    touch .built-curl
  fi

  if [[ ! -f .built-libarchive ]]; then
    echo "build-windows: libarchive"
    (cmake -S src-libarchive -B build-archive "${cmake_common[@]}" -DPOSIX_REGEX_LIB=NONE -DENABLE_LIBGCC=OFF \
       -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_OPENSSL=OFF \
       -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
       -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_ICONV=OFF -DENABLE_PCREPOSIX=OFF \
       -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=ON \
       -DENABLE_ZLIB=ON -DZLIB_LIBRARY="$zlib" -DZLIB_LIBRARY_RELEASE="$zlib" -DZLIB_INCLUDE_DIR=/usr/$triple/include \
       >"$work/archive.log" 2>&1 &&
     cmake --build build-archive -j "$jobs" --target archive_static >>"$work/archive.log" 2>&1 &&
     mkdir -p "$p/lib" "$p/include" &&
     cp build-archive/libarchive/libarchive.a "$p/lib/libarchive_static.a" 2>/dev/null ||
     cp build-archive/libarchive/libarchive_static.a "$p/lib/libarchive_static.a" &&
     cp src-libarchive/libarchive/archive.h src-libarchive/libarchive/archive_entry.h "$p/include/") ||
      { tail -40 "$work/archive.log"; exit 1; }
    touch .built-libarchive
  fi

  if [[ ! -f .built-googletest ]]; then
    echo "build-windows: googletest"
    (cmake -S src-googletest -B build-gtest "${cmake_common[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
       -Dgtest_disable_pthreads=ON >"$work/gtest.log" 2>&1 &&
     cmake --build build-gtest -j "$jobs" >>"$work/gtest.log" 2>&1 &&
     cmake --install build-gtest >>"$work/gtest.log" 2>&1) || { tail -40 "$work/gtest.log"; exit 1; }
    touch .built-googletest
  fi

  # Only the installed prefix is kept (its CMake files name it by its path).
  cd "$root"
  rm -rf "$work"
  touch "$cache/.complete"
  echo "build-windows: dependencies cached in $cache"
}

if [[ ! -f $cache/.complete ]]; then
  build_dependencies
fi

# Boost.Asio/Beast and nlohmann-json come from Debian's headers, through a
# folder that holds only links to them, so no glibc header enters the build.
headers=$root/build-windows/host-headers
mkdir -p "$headers"
ln -sfn /usr/include/boost "$headers/boost"
ln -sfn /usr/include/nlohmann "$headers/nlohmann"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
export QUILLON_MINGW_PREFIX=$prefix
export QUILLON_WINE_PREFIX=$root/build-windows/wineprefix
# Test discovery and ctest start programs through Wine: create the prefix once
# here (it takes a while the first time) rather than inside a timed step.
if [[ ! -f $QUILLON_WINE_PREFIX/system.reg ]]; then
  echo "build-windows: creating the Wine prefix"
  WINEPREFIX=$QUILLON_WINE_PREFIX WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= wineboot -i >/dev/null 2>&1 || true
  WINEPREFIX=$QUILLON_WINE_PREFIX wineserver -w || true
fi
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WERROR=ON -DQUILLON_BUILD_UI=OFF \
  -DQUILLON_MINGW_PREFIX="$prefix" -DQUILLON_HOST_HEADERS="$headers" "${launcher[@]}" "$@" >/dev/null
cmake --build build-windows -j "$jobs"
