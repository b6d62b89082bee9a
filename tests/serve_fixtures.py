"""Serves fixture server builds through the rig until it is told to stop.

    python3 serve_fixtures.py <workdir> <arch> <commit>...

starts a Rig that answers each commit's download address with a fixture
server build whose bin/code-server says that it installed the extension, and
the commit's CLI address with a fixture CLI build, and
writes <workdir>/rig.env, lines NAME=value of the environment the tool needs
to go through the rig (HTTPS_PROXY, SSL_CERT_FILE), once it is ready. On
SIGTERM or SIGINT, or after --lifetime seconds (default 300), it writes the
requests that came through to <workdir>/requests.txt, stops the rig and
exits. Used by scripts/demo."""

import argparse
import os
import signal
import sys
import time

from rig import Archive, Rig
from server_builds import cli_build, server_build

CODE_SERVER = """#!/bin/sh
# Stands in for a VS Code server's own extension installer.
echo "Installing extensions..."
echo "Extension '$2' was successfully installed."
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("workdir")
    parser.add_argument("arch")
    parser.add_argument("commits", nargs="+")
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    with Rig() as rig:
        try:
            build = server_build(top=f"vscode-server-linux-{args.arch}",
                                 code_server=CODE_SERVER)
            for commit in args.commits:
                rig.serve(rig.commit_path(commit, args.arch), Archive(build))
                rig.serve(rig.cli_path(commit, args.arch),
                          Archive(cli_build(commit)))
            env = rig.env()
            ready = os.path.join(args.workdir, "rig.env")
            with open(ready + ".tmp", "w") as f:
                for name in ("HTTPS_PROXY", "SSL_CERT_FILE"):
                    f.write(f"{name}={env[name]}\n")
            os.rename(ready + ".tmp", ready)
            time.sleep(args.lifetime)
        finally:
            with open(os.path.join(args.workdir, "requests.txt"), "w") as f:
                for r in list(rig.requests):
                    f.write(f"{r.method} https://{r.host}{r.path}\n")


if __name__ == "__main__":
    main()
