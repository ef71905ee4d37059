# Sourced by scripts/windows-build: the recipe of the Windows libraries, built with MinGW-w64
# from Debian's own source packages into one prefix. The prefix is keyed on this file, the
# toolchain file, the compiler and the source package versions, so any change here builds anew.

packsync_win_sources="wxwidgets3.2 nghttp2 curl fmtlib spdlog"
# Packages whose files end up in, or shape, the prefix.
packsync_win_packages="g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev nlohmann-json3-dev libboost1.74-dev"

# packsync_win_build_libs SRC PREFIX STAGE: builds every library from the unpacked sources in SRC
# and installs them for PREFIX, staged under STAGE (so PREFIX itself appears only once complete).
packsync_win_build_libs() {
  local src=$1 prefix=$2 stage=$3
  local jobs
  jobs=$(nproc)
  local common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
    -DCMAKE_TOOLCHAIN_FILE="$packsync_root/cmake/mingw-w64-dll.cmake"
    -DPACKSYNC_WINDOWS_PREFIX="$stage$prefix" -DCMAKE_PREFIX_PATH="$stage$prefix")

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

  # curl 7.88's Schannel offers ALPN, without which no server speaks HTTP/2 over TLS, only when
  # built by MSVC, though MinGW-w64's sspi.h (10.0) declares all it uses; and it never offers it
  # under wine, whose Schannel has negotiated ALPN since wine 6 (as later curl releases assume).
  # Both conditions are lifted here, and the build stops if either is not where it was.
  local schannel=("$src"/curl-*/lib/vtls/schannel.c)
  perl -0pi -e 's/#if defined\(_MSC_VER\) && \(_MSC_VER >= 1800\) && !defined\(_USING_V110_SDK71_\)\n#  define HAS_ALPN 1/#if defined(__MINGW64_VERSION_MAJOR) && __MINGW64_VERSION_MAJOR >= 9\n#  define HAS_ALPN 1/ or die "no ALPN condition\n";
    s/!GetProcAddress\(GetModuleHandle\(TEXT\("ntdll"\)\),\s*"wine_get_version"\) &&\s*// or die "no wine condition\n"' "$schannel"

  # libcurl over Schannel (Windows' own TLS and certificate store), HTTP(S) only, HTTP/2 through
  # nghttp2, gzip and deflate bodies through zlib (the zlib1.dll that wx uses too), so that a
  # server that compresses the pack list sends a tenth of its bytes. No CA file or folder of the
  # build machine is baked in.
  cmake -S "$src"/curl-* -B "$src/build-curl" "${common[@]}" -DBUILD_SHARED_LIBS=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=ON -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF -DCURL_DISABLE_LDAP=ON -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  cmake --build "$src/build-curl" -j "$jobs"
  DESTDIR="$stage" cmake --install "$src/build-curl"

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
