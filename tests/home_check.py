"""Walks a baked home the way the editor's remote clients do on connect.

    python3 home_check.py <home> <clients> <commit>...

<clients> is a comma-separated list out of remote-ssh and dev-containers, as
VSCODE_PREBAKE_CLIENTS takes it. For each commit it makes the checks that the
client's install script makes before it would download anything, prints one
line per check passed, and exits 1 at the first that fails:

  remote-ssh      ~/.vscode-server/code-<commit> is a file it may run, and
                  running it with --version exits 0 and names the commit;
                  then the CLI's server, cli/servers/Stable-<commit>/server,
                  is a directory whose bin/code-server it may run.
  dev-containers  `test -d ~/.vscode-server/bin/<commit>` holds (links are
                  followed, as test does), and bin/<commit>/bin/code-server
                  runs (with --version) and exits 0.

check_home(home, clients, commits) -> the lines, or raises CheckFailed. The
programs run with HOME=<home> and PATH only, so a fixture's code-server does
not log the call as an installation. Used by the end-to-end tests and by
scripts/demo.
"""

import os
import subprocess
import sys


class CheckFailed(Exception):
    pass


def _run(home, program, *args):
    """program's exit status and standard output, run as a client would."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
    proc = subprocess.run([program, *args], env=env, cwd=home,
                          stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)
    return proc.returncode, proc.stdout


def _shown(home, path):
    """path as a line shows it: below the home, as ~/..."""
    return "~/" + os.path.relpath(path, home)


def _runnable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def _check_remote_ssh(home, commit):
    vscode = os.path.join(home, ".vscode-server")
    cli = os.path.join(vscode, "code-" + commit)
    if not _runnable(cli):
        raise CheckFailed(f"remote-ssh: {cli} is not a file it may run")
    status, out = _run(home, cli, "--version")
    if status != 0 or commit not in out:
        raise CheckFailed(f"remote-ssh: {cli} --version exited {status} "
                          f"with {out.strip()!r}, not naming {commit}")
    yield f"remote-ssh: {_shown(home, cli)} --version: {out.strip()}"
    server = os.path.join(vscode, "cli", "servers", "Stable-" + commit,
                          "server")
    if not _runnable(os.path.join(server, "bin", "code-server")):
        raise CheckFailed(f"remote-ssh: {server}/bin/code-server is not a "
                          "file it may run")
    yield f"remote-ssh: the CLI's server {_shown(home, server)} is there"


def _check_dev_containers(home, commit):
    server = os.path.join(home, ".vscode-server", "bin", commit)
    if not os.path.isdir(server):
        raise CheckFailed(f"dev-containers: test -d {server} fails")
    code_server = os.path.join(server, "bin", "code-server")
    status = _run(home, code_server, "--version")[0] if _runnable(
        code_server) else None
    if status != 0:
        raise CheckFailed(f"dev-containers: {code_server} does not run "
                          f"(status {status})")
    yield (f"dev-containers: test -d {_shown(home, server)} holds and its "
           "bin/code-server runs")


CHECKS = {"remote-ssh": _check_remote_ssh,
          "dev-containers": _check_dev_containers}


def check_home(home, clients, commits):
    if isinstance(clients, str):
        clients = [c.strip() for c in clients.split(",") if c.strip()]
    lines = []
    for commit in commits:
        for client in clients:
            lines += CHECKS[client](home, commit)
    return lines


def main():
    if len(sys.argv) < 4:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        for line in check_home(sys.argv[1], sys.argv[2], sys.argv[3:]):
            print(line)
    except CheckFailed as e:
        print(f"FAILED {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
