# Shared by the scripts: the parallel jobs, installing packages and running
# Wine safely.

# The one knob for parallel jobs: QUASTOR_JOBS, the machine's cores unless
# set. Builds (cmake --build) and test runs (ctest --preset ...) take it from
# the variables CMake and CTest read when no -j is given.
QUASTOR_JOBS=${QUASTOR_JOBS:-$(nproc)}
export QUASTOR_JOBS
export CMAKE_BUILD_PARALLEL_LEVEL=$QUASTOR_JOBS CTEST_PARALLEL_LEVEL=$QUASTOR_JOBS

# Installs the Debian packages that are missing; apt-get update runs at most once.
APT_UPDATED=${APT_UPDATED:-}  # exported so later stages skip the update
export APT_UPDATED
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (install them as root): ${missing[*]}" >&2
    return 1
  fi
  if [ -z "$APT_UPDATED" ]; then
    apt-get update -qq || return 1
    export APT_UPDATED=1
  fi
  echo "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Lets apt install i386 packages beside the amd64 ones (32-bit Wine needs
# them); the next ensure_packages then reads the package lists afresh.
ensure_i386_architecture() {
  dpkg --print-foreign-architectures | grep -qx i386 && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "the i386 architecture is not enabled (as root: dpkg --add-architecture i386)" >&2
    return 1
  fi
  echo "enabling the i386 architecture"
  dpkg --add-architecture i386 || return 1
  export APT_UPDATED=
}

# Starts a Wine server of our own on a new prefix, warmed up with its services
# started away from ctest's pipes (otherwise ctest waits on them, or hangs).
wine_start() {
  export WINEPREFIX
  WINEPREFIX=$(mktemp -d /tmp/quastor-wine.XXXXXX)
  export WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
  unset DISPLAY
  wineserver -p </dev/null >/dev/null 2>&1 || true
  timeout 180 wineboot -i </dev/null >/dev/null 2>&1 || { echo "wineboot failed" >&2; return 1; }
}

# Stops the server wine_start started and removes its prefix.
wine_stop() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  timeout 30 wineserver -k </dev/null >/dev/null 2>&1
  timeout 30 wineserver -w </dev/null >/dev/null 2>&1
  rm -rf "$WINEPREFIX"
  unset WINEPREFIX
}

# Every package any stage or script needs, installed in one step before the
# first build: the 32-bit Wine (wine32 on the i386 architecture) upgrades
# libc6-dev and libssl-dev on a machine whose packages are older than the
# registry's, so nothing may be built before it is in.
ALL_PACKAGES=(cmake g++ gcc ninja-build googletest nlohmann-json3-dev e2fsprogs util-linux coreutils time dpkg
  libssl-dev libbearssl-dev python3 openssl binutils valgrind clang-14 libclang-rt-14-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine64 wine32:i386)
ensure_all_packages() {
  ensure_i386_architecture || return 1
  local wanted=("${ALL_PACKAGES[@]}")
  command -v node >/dev/null || wanted+=(nodejs)
  command -v npm >/dev/null || wanted+=(npm)
  ensure_packages "${wanted[@]}" || return 1
  # An upgrade only: packages already installed but older than the registry's
  # are brought up to date now, not by a later install's dependencies.
  if [ "$(id -u)" -eq 0 ] && [ -n "$APT_UPDATED" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --only-upgrade libc6-dev libssl-dev >/dev/null || return 1
  fi
}
