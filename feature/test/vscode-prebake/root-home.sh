#!/bin/bash
# Defaults as root: latest (1.0.2) baked into /root, no extension installed.
set -e
source dev-container-features-test-lib
source "$(dirname "$0")/lib.sh"
c=f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2
check_servers /root root "$c"
check "no extension installed" test ! -e /root/.vscode-server/bin/$c/installs.log
check "nothing in vscode's home" test ! -e /home/vscode/.vscode-server
reportResults
