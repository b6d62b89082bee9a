# Shared by the scripts: the Debian packages the project needs, and a check
# that installs the missing ones (as root) or says how to (otherwise).

# Build and run: the build machine's packages whatever the target (a cross
# build needs only these besides its cross packages; nlohmann-json3-dev is
# header-only, so the package does not depend on it), then the compiler and
# the libraries.
PREBAKE_BUILD_HOST_PKGS=(cmake ninja-build pkg-config nlohmann-json3-dev
  ca-certificates)
PREBAKE_BUILD_PKGS=(g++ "${PREBAKE_BUILD_HOST_PKGS[@]}" libcurl4-openssl-dev
  libarchive-dev libisal-dev libxxhash-dev nettle-dev)
# The Debian package: dpkg-shlibdeps computes its dependencies.
PREBAKE_PACKAGE_PKGS=(dpkg-dev)
# Tests on top of the build and package ones; groff checks the manual page,
# lintian the package.
PREBAKE_TEST_PKGS=(libgtest-dev libgmock-dev python3 openssl groff-base time
  lintian)

# The benchmark's peers and its timer.
PREBAKE_BENCH_PKGS=(curl libarchive-tools isal time python3 openssl)

# run_logged LOG CMD...: runs CMD with its output appended to LOG. When it
# fails, shows the last lines of LOG on stderr and returns its status.
run_logged() {
  local log="$1" status=0
  shift
  mkdir -p "$(dirname "$log")"
  "$@" >>"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "Failed ($status): $*; the last lines of $log:" >&2
    tail -n 40 "$log" >&2
  fi
  return "$status"
}

# apt_logged LOG ARGS...: apt-get ARGS without questions, its output (and
# dpkg's) in LOG. Another apt run may hold the lock for a while.
apt_logged() {
  local log="$1"
  shift
  (export DEBIAN_FRONTEND=noninteractive
   run_logged "$log" apt-get -q -o DPkg::Lock::Timeout=300 "$@")
}

# ensure_packages LOG WHAT PKG...: installs the packages that are missing
# (as root) or prints the apt-get line that would (otherwise). It says which
# in one line on stderr, "Installing WHAT packages: ..."; apt-get's output
# goes to LOG.
ensure_packages() {
  local log="$1" what="$2" missing=() pkg
  shift 2
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null |
        grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing $what packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing $what packages: ${missing[*]} (log: $log)" >&2
  apt_logged "$log" update &&
    apt_logged "$log" install -y --no-install-recommends "${missing[@]}"
}

# The Dev Containers CLI that packages and tests the Feature, from npm, at
# this one version (the newest that runs on Debian 12's Node.js 18).
PREBAKE_DEVCONTAINERS_CLI=@devcontainers/cli@0.83.0

# ensure_devcontainers_cli DIR LOG: installs PREBAKE_DEVCONTAINERS_CLI into
# DIR with npm (Node.js and npm from Debian when missing), unless it is
# there already, and prints the path of its devcontainer program.
ensure_devcontainers_cli() {
  local dir="$1" log="$2" bin="$1/node_modules/.bin/devcontainer"
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    ensure_packages "$log" "Dev Containers CLI" nodejs npm || return 1
  fi
  if [ "$("$bin" --version 2>/dev/null)" != "${PREBAKE_DEVCONTAINERS_CLI##*@}" ]; then
    echo "Installing $PREBAKE_DEVCONTAINERS_CLI with npm (log: $log)" >&2
    mkdir -p "$dir"
    run_logged "$log" npm install --prefix "$dir" --no-audit --no-fund \
      --no-save "$PREBAKE_DEVCONTAINERS_CLI" || return 1
  fi
  echo "$bin"
}
