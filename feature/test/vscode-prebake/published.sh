#!/bin/bash
# The Feature from the registry, by its OCI name.
set -e
source dev-container-features-test-lib
source "$(dirname "$0")/lib.sh"
check_servers /home/vscode vscode f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3
reportResults
