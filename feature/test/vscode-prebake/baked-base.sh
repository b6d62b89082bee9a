#!/bin/bash
# The base's release kept beside the new one (scripts/test-feature counts
# the downloads).
set -e
source dev-container-features-test-lib
source "$(dirname "$0")/lib.sh"
check_servers /home/vscode vscode f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5f5 \
  f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6
reportResults
