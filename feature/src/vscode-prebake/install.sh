#!/bin/sh
# The Feature's step of the image build, run as root: checks the options,
# installs the tool from the package shipped beside this script, bakes the
# releases of the options into the remote user's home in one run, hands the
# tree to that user and removes what it installed, so that the layer holds
# the baked home.
set -eu
set -f  # Release items are words, never file names.

here="$(cd "$(dirname "$0")" && pwd)"
fail() {
  printf 'vscode-prebake: %s\n' "$*" >&2
  exit 1
}

# The Feature's options, as the Dev Containers CLI names their variables.
options="releases clients extensions verify dedup"

check_boolean() {
  case "$2" in
    true | false) ;;
    *) fail "the $1 option must be true or false, not \"$2\"" ;;
  esac
}

# The first name of FILE (the CLI's devcontainer-features.env: one
# NAME="value" line for each option given or defaulted) that is not an
# option, in lower case, with the option it is nearest to, at most two edits
# (insertions, removals, replacements, swaps of neighbours) away as the tool
# suggests its settings, or else the options. Nothing when every name is an
# option.
unknown_option() {
  sed -n 's/^\([A-Za-z0-9_]*\)=.*/\1/p' "$1" | awk -v options="$options" '
    function edits(a, b,   i, j, la, lb, d, cost, v) {
      la = length(a); lb = length(b)
      for (i = 0; i <= la; i++) d[i, 0] = i
      for (j = 0; j <= lb; j++) d[0, j] = j
      for (i = 1; i <= la; i++) {
        for (j = 1; j <= lb; j++) {
          cost = substr(a, i, 1) != substr(b, j, 1)
          v = d[i - 1, j - 1] + cost
          if (d[i - 1, j] + 1 < v) v = d[i - 1, j] + 1
          if (d[i, j - 1] + 1 < v) v = d[i, j - 1] + 1
          if (i > 1 && j > 1 && substr(a, i, 1) == substr(b, j - 1, 1) &&
              substr(a, i - 1, 1) == substr(b, j, 1) && d[i - 2, j - 2] + 1 < v)
            v = d[i - 2, j - 2] + 1
          d[i, j] = v
        }
      }
      return d[la, lb]
    }
    BEGIN { n = split(toupper(options), known, " ") }
    {
      for (k = 1; k <= n; k++) if ($1 == known[k]) next
      best = 3; near = ""
      for (k = 1; k <= n; k++) {
        e = edits($1, known[k])
        if (e < best) { best = e; near = known[k] }
      }
      if (near != "") print tolower($1) " (did you mean " tolower(near) "?)"
      else { gsub(/ /, ", ", options); print tolower($1) " (options: " options ")" }
      exit
    }'
}

# Every option valid, or a line and status 1, before anything is installed.
check_options() {
  env_file="$here/devcontainer-features.env"
  if [ -f "$env_file" ]; then
    unknown="$(unknown_option "$env_file")"
    [ -z "$unknown" ] || fail "unknown option $unknown"
  fi
  check_boolean verify "${VERIFY:-true}"
  check_boolean dedup "${DEDUP:-true}"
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

# The items of the releases option, one a line: split at commas and white
# space, commits in lower case (the case the clients look for).
release_items() {
  printf '%s\n' "${RELEASES:-latest}" | tr ',' ' ' | awk '{
    for (i = 1; i <= NF; i++) {
      item = $i
      if (length(item) == 40 && item !~ /[^0-9a-fA-F]/) item = tolower(item)
      print item
    }
  }'
}

# $tmp/releases.csv from the releases option: items in their order, each
# once; commits as they are (in lower case), the rest resolved in one
# --resolve run, whose failure (its own line above) ends the Feature with
# its status.
write_release_list() {
  items="" versions=""
  for item in $(release_items); do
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
  printf 'vscode-prebake: baking%s into %s for %s\n' "$items" "$home" "$owner"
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

# The tree to its owner: only the entries that are not the owner's yet are
# changed, since on overlay storage even a same-owner chown copies a file of
# a lower layer (a base's baked servers) into this layer. The top is
# followed when it is a link (to a volume-like folder), nothing below it.
hand_over() {
  uid="$(id -u "$owner")" gid="$(id -g "$owner")"
  find "$home/.vscode-server/." \( ! -user "$uid" -o ! -group "$gid" \) \
    -exec chown -h "$uid:$gid" {} +
}

# The packages, apt's cache and apt's lists removed.
remove_tool() {
  if [ -s "$tmp/added" ]; then
    # shellcheck disable=SC2046 # one argument per package
    DEBIAN_FRONTEND=noninteractive apt-get -q purge -y $(cat "$tmp/added")
  fi
  apt-get clean
  set +f
  rm -rf /var/lib/apt/lists/*
  set -f
}

check_options
find_package
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
install_tool
choose_home
write_release_list
bake
hand_over
remove_tool
