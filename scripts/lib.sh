# Shared pieces of the project's scripts. Sourced, not run.

# Debian packages the build and the tests need.
# PACKAGE:armhf is Debian's package of the board's architecture (multiarch).
UT_PACKAGES=(
  cmake ninja-build g++ binutils dpkg-dev
  libgtest-dev googletest libbenchmark-dev libboost-dev
  crossbuild-essential-armhf qemu-user libbenchmark-dev:armhf
  python3 python3-pytest python3-pytest-xdist faketime util-linux sqlite3
  earlyoom valgrind clang libclang-rt-14-dev
  libsodium-dev libsodium-dev:armhf minisign cmark-gfm
  systemd lintian
)
# Debian packages of the web step (scripts/web): emscripten, the source
# package tools for libsodium's source, headless Chromium for the tests and
# ip for their network namespace without a network.
UT_WEB_PACKAGES=(emscripten dpkg-dev iproute2 chromium chromium-driver python3-selenium)

# What git shows of the checkout: every file that is changed, new or gone,
# whatever is not ignored, and a digest of the changes' contents.
ut_checkout_state() {
  git -C "$UT_ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 0
  git -C "$UT_ROOT" status --porcelain=v1 --untracked-files=all
  git -C "$UT_ROOT" diff --binary HEAD | sha256sum
}

ut_log() { printf '\n==> %s  [%s]\n' "$*" "$(date +%T)"; }

# Installs the packages that are missing (as root, with apt-get).
ut_install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "run as root, or install them with: apt-get install ${missing[*]}" >&2
    return 1
  fi
  ut_log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Packages of another architecture need it added to dpkg first.
  local arch
  for p in "${missing[@]}"; do
    arch=${p#*:}
    if [ "$arch" != "$p" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      dpkg --add-architecture "$arch"
    fi
  done
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Lanes: steps that run side by side. ut_lane NAME COMMAND... starts the
# command in the background, its lines (standard output and error) led by
# "[NAME] "; ut_wait_lanes waits for every lane started and fails when any
# of them failed, naming it.
UT_LANE_PIDS=()
UT_LANE_NAMES=()
ut_lane() {
  local name=$1
  shift
  (
    started=$SECONDS
    # The lane's commands run with errexit (-e): the first that fails ends
    # the lane. It is not run where a status is tested (with || or if),
    # which would turn errexit off inside it.
    set +e
    (
      set -e
      "$@"
    ) 2>&1 | sed -u "s/^/[$name] /"
    status=${PIPESTATUS[0]}
    printf '[%s] lane %s %s after %d s  [%s]\n' "$name" "$name" \
      "$([ "$status" = 0 ] && echo ended || echo failed)" $((SECONDS - started)) "$(date +%T)"
    exit "$status"
  ) &
  UT_LANE_PIDS+=($!)
  UT_LANE_NAMES+=("$name")
}
# ut_lower_priority COMMAND...: the command at nice 10, in this (sub)shell
# and all it starts.
ut_lower_priority() {
  renice -n 10 -p "$BASHPID" >/dev/null
  "$@"
}
# ut_lane_ended: 0 once the lane started last has ended (its process gone,
# or a zombie not yet waited for).
ut_lane_ended() {
  local stat
  stat=$(cat "/proc/${UT_LANE_PIDS[-1]}/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}
ut_wait_lanes() {
  local status=0 i
  for i in "${!UT_LANE_PIDS[@]}"; do
    if ! wait "${UT_LANE_PIDS[$i]}"; then
      echo "lane ${UT_LANE_NAMES[$i]} failed" >&2
      status=1
    fi
  done
  UT_LANE_PIDS=()
  UT_LANE_NAMES=()
  return $status
}

# apt-get source needs the source lines of the suites the machine installs
# from. They are added once, in a file of the project's own, only when
# apt-get source does not find libsodium yet.
ut_source_lines() {
  local list=/etc/apt/sources.list.d/usb-tools-deb-src.sources
  if apt-get source --print-uris -qq libsodium >/dev/null 2>&1; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "apt-get source finds no libsodium: add deb-src lines for Debian's" \
      "suites (as root: ./scripts/test and ./scripts/web do it)" >&2
    return 1
  fi
  local suite
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  ut_log "adding Debian's source lines for $suite to $list"
  cat >"$list" <<EOF
# Added by usb_tools' scripts: Debian's source packages, for apt-get source
# libsodium (the WebAssembly build of ut_pack).
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -q
}

# The unpacked source of Debian's libsodium, of the version installed
# (libsodium-dev), kept once for each version in the web build's cache, from
# which the page's build compiles the library (web/CMakeLists.txt): the only
# build of libsodium the project makes, since the page cannot link a
# Debian archive. Sets UT_SODIUM_SOURCE and UT_SODIUM_VERSION.
ut_sodium_source() {
  local cache=${UT_WEB_CACHE:-$UT_ROOT/.cache/web}
  # The host's and the board's libsodium-dev have one version (multiarch).
  UT_SODIUM_VERSION=$(dpkg-query -W -f='${source:Version}\n' libsodium-dev 2>/dev/null | head -1)
  [ -n "$UT_SODIUM_VERSION" ] || { echo "libsodium-dev is not installed" >&2; return 1; }
  UT_SODIUM_SOURCE=$cache/libsodium-source-${UT_SODIUM_VERSION//[:~]/_}
  [ -f "$UT_SODIUM_SOURCE/src/libsodium/crypto_sign/ed25519/ref10/open.c" ] && return 0
  ut_source_lines
  ut_log "libsodium $UT_SODIUM_VERSION: Debian's source package into $UT_SODIUM_SOURCE"
  local work=$UT_SODIUM_SOURCE.part
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$work" && apt-get source -q --download-only "libsodium=$UT_SODIUM_VERSION" >/dev/null &&
    dpkg-source -x ./*.dsc tree >/dev/null) || {
    rm -rf "$work"
    echo "cannot unpack libsodium's source" >&2
    return 1
  }
  mv "$work/tree" "$UT_SODIUM_SOURCE"
  rm -rf "$work"
}

# ut_configure DIR [cmake options...]: configures one build folder (at the
# top of the repository) as README.md gives it, with warnings as errors.
ut_configure() {
  local dir=$1
  shift
  cmake -S "$UT_ROOT" -B "$UT_ROOT/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUT_WERROR=ON \
    "$@" >/dev/null
}

# ut_build DIR [cmake options...]: configures and builds one build folder.
ut_build() {
  ut_configure "$@"
  cmake --build "$UT_ROOT/$1"
}

UT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
UT_ARMHF_TOOLCHAIN="$UT_ROOT/cmake/arm-linux-gnueabihf.cmake"
