#!/bin/bash
# 1.0.1 and 1.0.2 resolved, a commit as it is, a duplicate dropped; the
# package and the ID installed into each server.
set -e
source dev-container-features-test-lib
source "$(dirname "$0")/lib.sh"
commits="f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1 f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2 f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3"
check_servers /home/vscode vscode $commits
for c in $commits; do
  check "$c: the fake server recorded the installs" test \
    "$(cat /home/vscode/.vscode-server/bin/$c/installs.log)" = \
    "--install-extension /opt/extensions/team-tools.vsix --install-extension quorvelin.fixture"
done
reportResults
