# Shared by the scripts: installs Debian packages that are missing, checked with dpkg first so a
# second run costs nothing.
ROOT=$(cd "$(dirname "$0")/.." && pwd)

# What building and testing need on a fresh Debian 12 machine.
# ser2net and python3-serial: the real RFC 2217 and raw TCP servers the network port tests
# upload through (tests/link/remote_server_test.cpp); the tests start their own, on 127.0.0.1.
# srecord: srec_cat, which writes the shapes of one image that the board's toolchain tests upload
# (tests/board/toolchain_test.cpp); gputils' gplink links their program.
BUILD_PACKAGES="cmake ninja-build g++ pkg-config libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev qt6-base-dev libsimpleini-dev fonts-dejavu-core fonts-liberation libudev-dev umockdev nlohmann-json3-dev gpsim gpsim-dev gputils libglib2.0-dev ccache ser2net python3-serial srecord"
# The clang build (scripts/clang-build) and, with clang's runtime, the fuzzers.
CLANG_PACKAGES="clang"

ensure_packages() {
  missing=""
  for pkg in "$@"; do
    dpkg -s "$pkg" 2>/dev/null | grep -q '^Status: install ok installed' || missing="$missing $pkg"
  done
  [ -z "$missing" ] && return 0
  echo "Installing:$missing"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

# configure_and_build PRESET [build arguments...]
# Compiled through ccache when it is there, with paths taken relative to the checkout, so that a
# second build of the same sources (another clone, a build folder made anew) costs little.
configure_and_build() {
  preset=$1
  shift
  cd "$ROOT"
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  if [ ! -f "build/$preset/build.ninja" ]; then
    if command -v ccache >/dev/null 2>&1; then
      cmake --preset "$preset" -DCMAKE_C_COMPILER_LAUNCHER=ccache \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
    else
      cmake --preset "$preset" >/dev/null
    fi
  fi
  cmake --build --preset "$preset" "$@"
}
