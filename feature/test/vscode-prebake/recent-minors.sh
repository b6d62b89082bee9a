#!/bin/bash
# recent:2 from the service's release list (1.0.2, 1.0.1, 0.9.3): the newest
# patch of each of the two newest minor versions, 0.9.3 and 1.0.2.
set -e
source dev-container-features-test-lib
source "$(dirname "$0")/lib.sh"
check_servers /home/vscode vscode f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2 \
  f4f4f4f4f4f4f4f4f4f4f4f4f4f4f4f4f4f4f4f4
reportResults
