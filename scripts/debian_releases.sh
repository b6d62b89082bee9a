# Sourced by scripts/package: which Debian releases a package's Depends
# allows, from the versions of its runtime libraries in each release.

# Per release, each library package with its version at the release's first
# point release (stable updates only raise them), as the archive lists them
# (apt-cache show). On Debian 13 libcurl4t64, libarchive13t64 and
# libnettle8t64 provide libcurl4, libarchive13 and libnettle8 at their own
# versions.
PREBAKE_DEBIAN_RELEASES=("11 (bullseye)" "12 (bookworm)" "13 (trixie)")
declare -A PREBAKE_DEBIAN_LIBS=(
  ["11 (bullseye)"]="libc6=2.31-13 libcurl4=7.74.0-1.3 libarchive13=3.4.3-2
    libisal2=2.30.0-2 libxxhash0=0.8.0-2 libnettle8=3.7.3-1 libstdc++6=10.2.1-6 libgcc-s1=10.2.1-6"
  ["12 (bookworm)"]="libc6=2.36-9 libcurl4=7.88.1-10 libarchive13=3.6.2-1
    libisal2=2.30.0-5 libxxhash0=0.8.1-1 libnettle8=3.8.1-2 libstdc++6=12.2.0-14 libgcc-s1=12.2.0-14"
  ["13 (trixie)"]="libc6=2.41-12 libcurl4=8.14.1-2 libarchive13=3.7.4-4
    libisal2=2.31.1-1.1 libxxhash0=0.8.3-2 libnettle8=3.10.1-1 libstdc++6=14.2.0-19 libgcc-s1=14.2.0-19")

# debian_release_allows RELEASE DEPENDS: status 0 when every entry of
# DEPENDS ("name" or "name (>= version)", comma-separated) is met by
# RELEASE's version of that package, 1 when one is not, 2 (with the entry on
# stdout) when an entry is not of that form or names a package the table
# does not know.
debian_release_allows() {
  local release="$1" entry name floor have
  local -A libs=()
  for entry in ${PREBAKE_DEBIAN_LIBS[$release]}; do
    libs[${entry%%=*}]="${entry#*=}"
  done
  local IFS=,
  for entry in $2; do
    entry="$(echo "$entry" | sed 's/^ *//; s/ *$//')"
    if [[ "$entry" =~ ^([a-z0-9.+-]+)( \(\>= ([^ ()]+)\))?$ ]]; then
      name="${BASH_REMATCH[1]}" floor="${BASH_REMATCH[3]}"
    else
      echo "$entry"
      return 2
    fi
    have="${libs[$name]:-}"
    if [ -z "$have" ]; then
      echo "$entry"
      return 2
    fi
    if [ -n "$floor" ] && dpkg --compare-versions "$have" lt "$floor"; then
      return 1
    fi
  done
}

# debian_releases_for DEPENDS: the releases DEPENDS allows, as one line of
# text: "Debian 11 (bullseye), 12 (bookworm)", "no Debian release of 11, 12,
# 13" or 'cannot tell from "<entry>"'.
debian_releases_for() {
  local release out="" status unknown
  for release in "${PREBAKE_DEBIAN_RELEASES[@]}"; do
    status=0
    unknown="$(debian_release_allows "$release" "$1")" || status=$?
    if [ "$status" -eq 2 ]; then
      echo "cannot tell from \"$unknown\" (see scripts/debian_releases.sh)"
      return 0
    fi
    [ "$status" -eq 0 ] && out+="${out:+, }$release"
  done
  if [ -n "$out" ]; then
    echo "Debian $out"
  else
    echo "no Debian release of 11, 12, 13"
  fi
}
