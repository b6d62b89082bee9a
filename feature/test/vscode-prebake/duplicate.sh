#!/bin/bash
# The Feature installed twice, with the defaults and with every boolean
# turned round: latest (1.0.2) baked once, the second run keeping it.
set -e
source dev-container-features-test-lib
source "$(dirname "$0")/lib.sh"
check_servers /home/vscode vscode f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2
reportResults
