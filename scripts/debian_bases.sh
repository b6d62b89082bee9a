# Sourced by scripts/test-images and scripts/test-feature: the local Debian
# base images they build on. Root file systems are made with mmdebstrap from
# the mirror that apt's own sources name and kept as tar files; images are
# made from them with the caller's buildah command, the array bh.

# debian_mirror: the first Debian mirror in apt's sources (deb822 .sources
# files, then one-line sources.list entries), security archives aside. With
# none, a line on stderr and status 1: a mirror of our own choosing could be
# one this machine must not or cannot reach.
debian_mirror() {
  local uri
  uri="$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '
    function stanza() {
      if (!done && deb && uri != "" && uri !~ /security/) { print uri; done = 1; exit }
    }
    /^[ \t]*$/ { stanza(); deb = 0; uri = ""; next }
    /^Types:/ { deb = ($0 ~ /[: \t]deb([ \t]|$)/) }
    /^URIs:/ { uri = $2 }
    END { stanza() }')"
  [ -n "$uri" ] || uri="$(cat /etc/apt/sources.list \
    /etc/apt/sources.list.d/*.list 2>/dev/null | awk '
    $1 == "deb" { sub(/^deb[ \t]+(\[[^]]*\][ \t]+)?/, "")
                  if ($1 !~ /security/) { print $1; exit } }')"
  if [ -z "$uri" ]; then
    echo "No Debian mirror in apt's sources (/etc/apt/sources.list," \
      "/etc/apt/sources.list.d/); add the one this machine uses" >&2
    return 1
  fi
  echo "$uri"
}

# make_base_roots DIR TIMEOUT SUITE:ARCH...: DIR/<suite>-<arch>.tar for each
# one missing, made side by side, each within TIMEOUT seconds (its log beside
# it). While they run their processes are in bg_pids, the caller's list of
# what its cleanup stops. Status 1 when one failed.
make_base_roots() {
  local dir="$1" limit="$2" mirror root suite arch tar pid pids=() status=0
  shift 2
  mirror="$(debian_mirror)" || return 1
  mkdir -p "$dir"
  for root in "$@"; do
    suite="${root%:*}" arch="${root#*:}"
    tar="$dir/$suite-$arch.tar"
    [ -s "$tar" ] && continue
    echo "Making the $suite $arch root with mmdebstrap from $mirror" \
      "(log: $tar.log)" >&2
    (timeout -k 30 "$limit" mmdebstrap --variant=minbase \
       --architectures="$arch" --format=tar "$suite" "$tar.part" "$mirror" \
       >"$tar.log" 2>&1 && mv "$tar.part" "$tar") &
    pids+=($!)
  done
  bg_pids=("${pids[@]}")
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  bg_pids=()
  return $status
}

# import_base TAR ARCH IMAGE CA [ENV...]: the root file system as an image
# that trusts the certificate authority CA (the way a site adds its
# proxy's: the image's own ca-certificates step puts it into the system
# store), with the environment settings ENV (NAME=value).
import_base() {
  local ctr env=() setting
  for setting in "${@:5}"; do env+=(--env "$setting"); done
  ctr="$("${bh[@]}" from scratch)"
  "${bh[@]}" add "$ctr" "$1" / >/dev/null
  "${bh[@]}" copy "$ctr" "$4" \
    /usr/local/share/ca-certificates/prebake-rig.crt >/dev/null
  "${bh[@]}" config --os linux --arch "$2" --cmd /bin/bash "${env[@]}" "$ctr"
  "${bh[@]}" commit -q --rm "$ctr" "$3" >/dev/null
}

# make_devcontainer_base FROM IMAGE: a devcontainer base as such images are:
# FROM (an amd64 Debian) with the user vscode, UID 1000, and a home of its
# own.
make_devcontainer_base() {
  local ctr
  ctr="$("${bh[@]}" from --pull=never --arch amd64 "$1")"
  "${bh[@]}" run --isolation chroot "$ctr" -- \
    useradd --uid 1000 --create-home --shell /bin/bash vscode >/dev/null
  "${bh[@]}" commit -q --rm "$ctr" "$2" >/dev/null
}
