#!/bin/sh
# The Feature's step of the image build, run as root: checks the options,
# unpacks the static tool shipped beside this script into a temporary folder,
# bakes the releases of the options into the remote user's home in one run,
# hands the tree to that user and removes the tool again, so that the layer
# holds the baked home and nothing else. No package is installed: any Linux
# base with /bin/sh, amd64 or arm64, will do.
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

# This machine's architecture as Debian names it (dpkg's, else uname's
# word for it) and the tool for it, or a line and status 1.
find_tool() {
  arch="$(dpkg --print-architecture 2>/dev/null || true)"
  if [ -z "$arch" ]; then
    case "$(uname -m)" in
      x86_64) arch=amd64 ;;
      aarch64 | arm64) arch=arm64 ;;
      *) arch="$(uname -m)" ;;
    esac
  fi
  case "$arch" in
    amd64 | arm64) ;;
    *) fail "the Feature supports amd64 and arm64, not ${arch:-unknown}" ;;
  esac
  gz="$here/vscode-prebake-linux-$arch.gz"
  [ -f "$gz" ] || fail "the Feature holds no tool for $arch" \
    "(vscode-prebake-linux-$arch.gz beside install.sh)"
}

# The tool in $tmp/bin, first on this script's PATH.
unpack_tool() {
  mkdir "$tmp/bin"
  gzip -dc "$gz" >"$tmp/bin/vscode-prebake"
  chmod 0755 "$tmp/bin/vscode-prebake"
  PATH="$tmp/bin:$PATH"
}

# A musl base (a musl loader, no glibc one) takes the server builds for musl,
# unless the build's environment chooses.
choose_libc() {
  [ -z "${VSCODE_PREBAKE_LIBC:-}" ] || return 0
  case "$arch" in
    amd64) musl=/lib/ld-musl-x86_64.so.1 glibc=/lib64/ld-linux-x86-64.so.2 ;;
    arm64) musl=/lib/ld-musl-aarch64.so.1 glibc=/lib/ld-linux-aarch64.so.1 ;;
  esac
  if [ -e "$musl" ] && [ ! -e "$glibc" ]; then
    export VSCODE_PREBAKE_LIBC=musl
    echo "vscode-prebake: a musl base: baking the server builds for musl"
  fi
}

# The base's own certificate authorities, where the tool looks for them,
# else the bundle that the Feature carries (Debian's, taken when it was
# packaged).
choose_authorities() {
  [ -z "${SSL_CERT_FILE:-}${SSL_CERT_DIR:-}" ] || return 0
  for bundle in /etc/ssl/certs/ca-certificates.crt \
      /etc/pki/tls/certs/ca-bundle.crt \
      /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem \
      /etc/ssl/ca-bundle.pem /etc/ssl/cert.pem; do
    [ -f "$bundle" ] && return 0
  done
  set +f
  for cert in /etc/ssl/certs/????????.[0-9]*; do
    [ -e "$cert" ] && { set -f; return 0; }
  done
  set -f
  export SSL_CERT_FILE="$here/ca-certificates.crt"
  echo "vscode-prebake: the base has no certificate authorities;" \
    "using the bundle shipped with the Feature"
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

check_options
find_tool
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
unpack_tool
choose_libc
choose_authorities
choose_home
write_release_list
bake
hand_over
