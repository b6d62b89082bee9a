#!/bin/sh
# The Feature's step of the image build, run as root: installs the tool from
# the package shipped beside this script, bakes the releases of the options
# into the remote user's home in one run, hands the tree to that user and
# removes what it installed, so that the layer holds the baked home.
set -eu
set -f  # Release items are words, never file names.

here="$(cd "$(dirname "$0")" && pwd)"
fail() {
  echo "vscode-prebake: $*" >&2
  exit 1
}

# The package for this machine's architecture, or a line and status 1.
find_package() {
  command -v apt-get >/dev/null 2>&1 ||
    fail "the Feature needs a Debian or Ubuntu base with apt-get"
  arch="$(dpkg --print-architecture 2>/dev/null || true)"
  case "$arch" in
    amd64 | arm64) ;;
    *) fail "the Feature supports amd64 and arm64, not ${arch:-unknown}" ;;
  esac
  set +f
  for deb in "$here"/vscode-prebake_*_"$arch".deb; do :; done
  set -f
  [ -f "$deb" ] || fail "the Feature holds no package for $arch" \
    "(vscode-prebake_<version>_$arch.deb beside install.sh)"
}

installed_packages() {
  dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' |
    awk '$1 == "ii" { print $2 }' | sort -u
}

# Installs the package (with ca-certificates, which makes the base's own
# certificate authorities the system store libcurl reads) and keeps in
# $tmp/added the packages that this added.
install_tool() {
  installed_packages >"$tmp/before"
  if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -type f ! -name lock \
      2>/dev/null | head -n 1)" ]; then
    apt-get -q update
  fi
  DEBIAN_FRONTEND=noninteractive apt-get -q install -y \
    --no-install-recommends ca-certificates "$deb"
  installed_packages | comm -13 "$tmp/before" - >"$tmp/added"
}

# The home and its owner: the remote user's, else root's.
choose_home() {
  owner="${_REMOTE_USER:-root}"
  id -u "$owner" >/dev/null 2>&1 ||
    fail "the remote user $owner is not a user of the image"
  home="${_REMOTE_USER_HOME:-}"
  [ -n "$home" ] || home="$(getent passwd "$owner" | cut -d: -f6)"
  [ -n "$home" ] || home=/root
}

is_commit() {
  case "$1" in *[!0-9a-fA-F]*) return 1 ;; esac
  [ "${#1}" -eq 40 ]
}

# $tmp/releases.csv from the releases option: items in their order, each
# once; commits as they are, the rest resolved in one --resolve run, whose
# failure (its own line above) ends the Feature with its status.
write_release_list() {
  items="" versions=""
  for item in $(echo "${RELEASES:-latest}" | tr ',' ' '); do
    case " $items " in *" $item "*) continue ;; esac
    items="$items $item"
    is_commit "$item" || versions="$versions $item"
  done
  [ -n "$items" ] || fail "the releases option names no release"
  : >"$tmp/resolved.csv"
  if [ -n "$versions" ]; then
    # shellcheck disable=SC2086 # one argument per version
    TARGETPLATFORM="linux/$arch" vscode-prebake --resolve $versions \
      >"$tmp/resolved.csv" || exit $?
  fi
  for item in $items; do
    if is_commit "$item"; then echo "commit,$item"; fi
  done >"$tmp/commits.csv"
  # Rows in the items' order; a commit that two items name is kept once.
  n=0
  for item in $items; do
    if is_commit "$item"; then
      grep -m1 ",$item\$" "$tmp/commits.csv"
    else
      # recent:N has N rows, every other version one.
      case "$item" in recent:*) k="${item#recent:}" ;; *) k=1 ;; esac
      sed -n "$((n + 1)),$((n + k))p" "$tmp/resolved.csv"
      n=$((n + k))
    fi
  done | awk -F, '!seen[$2]++' >"$tmp/releases.csv"
}

flag() {
  if [ "$1" = true ]; then echo 1; fi
}

bake() {
  echo "vscode-prebake: baking$items into $home for $owner"
  status=0
  TARGETPLATFORM="linux/$arch" \
    VSCODE_PREBAKE_CLIENTS="${CLIENTS-dev-containers}" \
    VSCODE_PREBAKE_EXTENSIONS="${EXTENSIONS:-none}" \
    VSCODE_PREBAKE_VERIFY="$(flag "${VERIFY:-true}")" \
    VSCODE_PREBAKE_DEDUP="$(flag "${DEDUP:-true}")" \
    VSCODE_PREBAKE_KEEP_EXISTING=1 \
    vscode-prebake "$home" "$tmp/releases.csv" || status=$?
  [ "$status" -eq 0 ] || exit "$status"
}

# The tree to its owner; the packages, apt's cache and apt's lists removed.
hand_over() {
  chown -R "$owner:$(id -g "$owner")" "$home/.vscode-server"
  if [ -s "$tmp/added" ]; then
    # shellcheck disable=SC2046 # one argument per package
    DEBIAN_FRONTEND=noninteractive apt-get -q purge -y $(cat "$tmp/added")
  fi
  apt-get clean
  set +f
  rm -rf /var/lib/apt/lists/*
  set -f
}

find_package
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
install_tool
choose_home
write_release_list
bake
hand_over
