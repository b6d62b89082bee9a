# Shared by scripts/package and scripts/cross-test: building for the other
# Debian architecture (amd64 or arm64) with Debian's cross toolchain, from
# either one. Sourced after scripts/common.sh.

# The GNU triplet and the qemu-user program of each architecture we build
# for; cmake/<triplet>.cmake is its toolchain file.
declare -A PREBAKE_TRIPLET=([amd64]=x86_64-linux-gnu [arm64]=aarch64-linux-gnu)
declare -A PREBAKE_QEMU=([amd64]=qemu-x86_64 [arm64]=qemu-aarch64)

# The target's libraries that the tool links, installed beside the
# machine's own (Multi-Arch: same). libisal-dev is not Multi-Arch: same, so
# dpkg cannot install a foreign version of it beside the native one; its
# packages are unpacked into the build folder instead (cross_unpack_root).
PREBAKE_CROSS_LIB_PKGS=(libcurl4-openssl-dev libarchive-dev libxxhash-dev
  nettle-dev)
PREBAKE_CROSS_ROOT_PKGS=(libisal2 libisal-dev)

# cross_check_arch ARCH: whether ARCH is one we build for, and not this
# machine's own; says why not on stderr.
cross_check_arch() {
  local host
  host="$(dpkg --print-architecture)"
  if [ -z "${PREBAKE_TRIPLET[$1]:-}" ]; then
    echo "Unknown architecture $1 (known: amd64, arm64)" >&2
    return 2
  fi
  if [ "$1" = "$host" ]; then
    echo "$1 is this machine's own architecture: there is nothing to cross build" >&2
    return 2
  fi
}

# cross_add_architecture ARCH LOG: dpkg's foreign architecture ARCH, enabled
# (announced first, since it changes the machine beyond installing
# packages) when it is not yet.
cross_add_architecture() {
  local arch="$1" log="$2"
  dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "The $arch architecture is not enabled. Enable it with:" >&2
    echo "  sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
    return 1
  fi
  echo "Enabling dpkg's $arch architecture for the cross build" \
    "(dpkg --add-architecture $arch)" >&2
  dpkg --add-architecture "$arch"
  apt_logged "$log" update
}

# cross_unpack_root ARCH ROOT LOG: the packages of PREBAKE_CROSS_ROOT_PKGS
# for ARCH unpacked into ROOT, with the library package's control files
# (DEBIAN/symbols names the dependency for dpkg-shlibdeps) and the pkg-config
# files pointed at the unpacked tree. Kept while it is the archive's version
# unpacked at this very path (a copied tree names another).
cross_unpack_root() {
  local arch="$1" root_dir="$2" log="$3" want have deb pkgs=() pkg
  for pkg in "${PREBAKE_CROSS_ROOT_PKGS[@]}"; do pkgs+=("$pkg:$arch"); done
  want="$(apt-cache show --no-all-versions "${pkgs[0]}" |
    sed -n 's/^Version: //p') $root_dir"
  have="$(cat "$root_dir.stamp" 2>/dev/null || true)"
  [ "$want" = "$have" ] && return 0
  echo "Unpacking ${pkgs[*]} into $root_dir (log: $log)" >&2
  local debs="$root_dir.debs"
  rm -rf "$root_dir" "$debs" "$root_dir.stamp"
  mkdir -p "$debs"
  # apt's download sandbox user must be able to write there.
  chmod 0777 "$debs"
  (cd "$debs" && apt_logged "$log" download "${pkgs[@]}")
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$root_dir"
  done
  dpkg-deb -e "$debs/${PREBAKE_CROSS_ROOT_PKGS[0]}"_*.deb "$root_dir/DEBIAN"
  sed -i "s|^prefix=.*|prefix=$root_dir/usr|" \
    "$root_dir/usr/lib/${PREBAKE_TRIPLET[$arch]}"/pkgconfig/*.pc
  rm -rf "$debs"
  echo "$want" >"$root_dir.stamp"
}

# cross_prepare ARCH ROOT LOG [PKG...]: everything a cross build for ARCH
# needs on this machine: the architecture, the cross compilers, the target's
# libraries (and the further packages named, e.g. :ARCH test libraries), and
# the unpacked root in ROOT.
cross_prepare() {
  local arch="$1" root_dir="$2" log="$3" pkgs=() pkg
  shift 3
  cross_add_architecture "$arch" "$log"
  for pkg in "${PREBAKE_CROSS_LIB_PKGS[@]}"; do pkgs+=("$pkg:$arch"); done
  ensure_packages "$log" "$arch cross build" "crossbuild-essential-$arch" \
    "${pkgs[@]}" "$@"
  cross_unpack_root "$arch" "$root_dir" "$log"
}

# cross_cmake_options ARCH ROOT: the CMake options of that cross build, one
# a line.
cross_cmake_options() {
  echo "-DCMAKE_TOOLCHAIN_FILE=$root/cmake/${PREBAKE_TRIPLET[$1]}.cmake"
  echo "-DPREBAKE_CROSS_ROOT=$2"
}
