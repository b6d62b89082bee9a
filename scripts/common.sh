# Shared by the scripts: the Debian packages the project needs, and a check
# that installs the missing ones (as root) or says how to (otherwise).

# Build and run.
PREBAKE_BUILD_PKGS=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev
  libarchive-dev libisal-dev ca-certificates)
# The Debian package: dpkg-shlibdeps computes its dependencies.
PREBAKE_PACKAGE_PKGS=(dpkg-dev)
# Tests on top of the build and package ones; groff checks the manual page,
# lintian the package.
PREBAKE_TEST_PKGS=(libgtest-dev libgmock-dev python3 openssl groff-base time
  lintian)

# The benchmark's peers and its timer.
PREBAKE_BENCH_PKGS=(curl libarchive-tools isal time python3 openssl)

# ensure_packages PKG...: installs what is missing; messages go to stderr.
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null |
        grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # Another apt run may hold the lock for a while.
  apt-get -o DPkg::Lock::Timeout=300 update -qq >&2 &&
    apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
      --no-install-recommends "${missing[@]}" >&2
}
