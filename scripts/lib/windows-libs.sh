# Sourced by scripts/windows-build: the recipe of the Windows libraries, built with MinGW-w64
# from Debian's own source packages into one prefix. The prefix is keyed on this file, the
# toolchain file, the compiler and the source package versions, so any change here builds anew.

packsync_win_sources="wxwidgets3.2 nghttp2 curl fmtlib spdlog libsodium"
# Taken from bookworm-backports, as the upstream tarball its index names (apt checks it against
# the index's hash): libcurl 8.x, whose HTTP/2 receive path ends a body without content-length as
# soon as its stream ends (7.88 waits for another stream's frame).
packsync_win_backports="curl"
# Packages whose files end up in, or shape, the prefix.
packsync_win_packages="g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev nlohmann-json3-dev libboost1.74-dev
  autoconf automake libtool"

# packsync_win_build_libs SRC PREFIX STAGE: builds every library from the unpacked sources in SRC
# and installs them for PREFIX, staged under STAGE (so PREFIX itself appears only once complete).
packsync_win_build_libs() {
  local src=$1 prefix=$2 stage=$3
  local jobs
  jobs=$(nproc)
  # The same DLLs from any machine and any cache folder: no link time in the PE headers, and no
  # path of this build (sources, stage, prefix) in the code, as __FILE__ in assertions would put it.
  local repro="-ffile-prefix-map=$src=/src -ffile-prefix-map=$stage$prefix=/prefix -ffile-prefix-map=$prefix=/prefix"
  local nostamp=-Wl,--no-insert-timestamp
  # and no build time: the compiler takes __DATE__ and __TIME__ (wx's version information) from here
  export SOURCE_DATE_EPOCH=315532800
  local common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
    -DCMAKE_TOOLCHAIN_FILE="$packsync_root/cmake/mingw-w64-dll.cmake"
    -DPACKSYNC_WINDOWS_PREFIX="$stage$prefix" -DCMAKE_PREFIX_PATH="$stage$prefix"
    -DCMAKE_C_FLAGS="$repro" -DCMAKE_CXX_FLAGS="$repro"
    -DCMAKE_SHARED_LINKER_FLAGS="$nostamp" -DCMAKE_EXE_LINKER_FLAGS="$nostamp")

  # fmt and spdlog as DLLs: one spdlog for the program and the reporter, so that both log through
  # one registry.
  cmake -S "$src"/fmtlib-* -B "$src/build-fmt" "${common[@]}" -DBUILD_SHARED_LIBS=ON \
    -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
  cmake --build "$src/build-fmt" -j "$jobs"
  DESTDIR="$stage" cmake --install "$src/build-fmt"

  cmake -S "$src"/spdlog-* -B "$src/build-spdlog" "${common[@]}" -DSPDLOG_BUILD_SHARED=ON \
    -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
    -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON
  cmake --build "$src/build-spdlog" -j "$jobs"
  DESTDIR="$stage" cmake --install "$src/build-spdlog"

  # nghttp2, the library only, for libcurl's HTTP/2. A DLL like the other libraries, so that its
  # headers' default (dllimport) holds and the folder to hand out shows what the program carries.
  # Its clock is GetTickCount64: 1.52 does not build when it finds winpthreads' clock_gettime too.
  cmake -S "$src"/nghttp2-* -B "$src/build-nghttp2" "${common[@]}" -DENABLE_LIB_ONLY=ON \
    -DENABLE_SHARED_LIB=ON -DENABLE_STATIC_LIB=OFF -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF \
    -DHAVE_CLOCK_GETTIME=0
  cmake --build "$src/build-nghttp2" -j "$jobs"
  DESTDIR="$stage" cmake --install "$src/build-nghttp2"

  # libcurl over Schannel (Windows' own TLS and certificate store), HTTP(S) only, HTTP/2 through
  # nghttp2, gzip and deflate bodies through zlib (the zlib1.dll that wx uses too), so that a
  # server that compresses the pack list sends a tenth of its bytes. No CA file or folder of the
  # build machine is baked in.
  # (curl 8's Schannel offers ALPN when built with MinGW-w64 9 or later, and under wine 6 or later.)
  cmake -S "$src"/curl-* -B "$src/build-curl" "${common[@]}" -DBUILD_SHARED_LIBS=ON \
    -DBUILD_STATIC_LIBS=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_GSSAPI=OFF -DCURL_ZLIB=ON \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=ON -DUSE_NGTCP2=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF -DCURL_DISABLE_LDAP=ON -DHTTP_ONLY=ON -DENABLE_CURL_MANUAL=OFF \
    -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DBUILD_EXAMPLES=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_SEARCH_SAFE=OFF
  cmake --build "$src/build-curl" -j "$jobs"
  DESTDIR="$stage" cmake --install "$src/build-curl"

  # wxMSW names no install prefix (it would be this cache's folder, baked into wxbase's code; on
  # Windows wxGetInstallPrefix has no use).
  perl -0pi -e 's/^set\(wxINSTALL_PREFIX "\$\{CMAKE_INSTALL_PREFIX\}"\)$/set(wxINSTALL_PREFIX "")/m or die "no wxINSTALL_PREFIX\n"' \
    "$src"/wxwidgets3.2-*/build/cmake/setup.cmake
  # wxMSW: base, core and what they need. Debian's source drops the bundled image and XML
  # libraries, so those are off, and with them what depends on them.
  cmake -S "$src"/wxwidgets3.2-* -B "$src/build-wx" "${common[@]}" -DwxBUILD_SHARED=ON \
    -DwxBUILD_SAMPLES=OFF -DwxBUILD_TESTS=OFF -DwxBUILD_DEMOS=OFF -DwxBUILD_BENCHMARKS=OFF \
    -DwxBUILD_INSTALL=ON -DwxBUILD_PRECOMP=OFF -DwxUSE_ZLIB=sys -DwxUSE_LIBPNG=OFF \
    -DwxUSE_LIBJPEG=OFF -DwxUSE_LIBTIFF=OFF -DwxUSE_EXPAT=OFF -DwxUSE_XML=OFF -DwxUSE_XRC=OFF \
    -DwxUSE_REGEX=OFF -DwxUSE_LIBLZMA=OFF -DwxUSE_SVG=OFF -DwxUSE_ARTPROVIDER_TANGO=OFF \
    -DwxUSE_WXHTML_HELP=OFF -DwxUSE_HTML=OFF -DwxUSE_AUI=OFF -DwxUSE_PROPGRID=OFF \
    -DwxUSE_RIBBON=OFF -DwxUSE_RICHTEXT=OFF -DwxUSE_STC=OFF -DwxUSE_WEBVIEW=OFF \
    -DwxUSE_MEDIACTRL=OFF -DwxUSE_OPENGL=OFF -DwxUSE_DEBUGREPORT=OFF -DwxUSE_SOUND=ON
  cmake --build "$src/build-wx" -j "$jobs"
  DESTDIR="$stage" cmake --install "$src/build-wx"

  # libsodium, which verifies the game host's signatures: a DLL like the others, built with its
  # own configure, which Debian's source leaves to autoreconf (stack protector off, so that it
  # needs no libssp DLL).
  (
    cd "$src"/libsodium-*
    autoreconf -fi >/dev/null 2>&1
    ./configure -q --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-static --enable-shared \
      --disable-ssp CFLAGS="-O2 $repro" LDFLAGS="$nostamp"
    make -j "$jobs"
    make install DESTDIR="$stage"
  )

  # Header-only libraries from the build machine's Debian packages, with their CMake files laid
  # out so that each finds its headers in the prefix. Boost's 160 MB of headers are linked, not
  # copied; the key holds their package version.
  local p=$stage$prefix
  mkdir -p "$p/include" "$p/share/cmake" "$p/lib/boost/cmake"
  cp -a /usr/include/nlohmann "$p/include/"
  cp -a /usr/share/cmake/nlohmann_json "$p/share/cmake/"
  ln -s /usr/include/boost "$p/include/boost"
  cp -a /usr/lib/x86_64-linux-gnu/cmake/Boost-1.74.0 /usr/lib/x86_64-linux-gnu/cmake/boost_headers-1.74.0 \
    /usr/lib/x86_64-linux-gnu/cmake/BoostDetectToolset-1.74.0.cmake "$p/lib/boost/cmake/"
}
