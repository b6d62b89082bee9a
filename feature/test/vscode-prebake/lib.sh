# Shared by the scenarios' checks: what every baked home must show.
# check_servers HOME OWNER COMMIT...: exactly those servers, each reached
# through bin/<commit>, everything below HOME/.vscode-server OWNER's, each
# code-server running as the user; no marker that would stop Dev Containers'
# own installs; no tool left behind, and nothing installed.
check_servers() {
  local vs="$1/.vscode-server" owner="$2" c
  shift 2
  check "the servers are exactly $*" test "$(ls "$vs/cli/servers" | sort | tr '\n' ' ')" = \
    "$(for c in "$@"; do printf 'Stable-%s ' "$c"; done)"
  for c in "$@"; do
    check "bin/$c leads to its server" test "$(readlink "$vs/bin/$c")" = \
      "../cli/servers/Stable-$c/server"
    check "$c's code-server --version runs as $owner" \
      sh -c "test \"\$(id -un)\" = $owner && $vs/bin/$c/bin/code-server --version"
  done
  check "everything below .vscode-server is $owner's" \
    test "$(find "$vs" ! -user "$owner" | wc -l)" = 0
  check "no .installExtensionsMarker" test ! -e "$vs/data/Machine/.installExtensionsMarker"
  check "no vscode-prebake left on PATH or in /tmp" sh -c \
    '! command -v vscode-prebake && test -z "$(find /tmp -type f -name vscode-prebake)"'
  check "no package installed" sh -c '! dpkg -s vscode-prebake >/dev/null 2>&1'
}
