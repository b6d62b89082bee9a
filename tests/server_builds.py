"""Fixture server builds: gzip-compressed tar archives made at test time.

server_build(**options) -> bytes, a .tar.gz laid out like a VS Code server
build: one top directory holding bin/code-server (a sh script), node,
bin/helpers/* and a few other files, including a symbolic link, a hard link
and a name longer than 100 bytes, so that each tar form has to carry them.

Options:
  top="vscode-server-linux-x64"  the top directory's name
  fmt=tarfile.GNU_FORMAT         also tarfile.USTAR_FORMAT or PAX_FORMAT
  node=True, helpers=True        leave node or bin/helpers out
  code_server=FAKE_CODE_SERVER   the script's text
  extra=[]                       more members, as (name, kind, data) with kind
                                 "dir", "file", "symlink" (data is the target)

expected_tree(top="server", node=True, helpers=True) -> {relative path: (kind,
mode)} of the tree that the tool leaves in a commit server directory for the
default build (modes after a umask of 022).

FAKE_CODE_SERVER prints nothing and exits 0; when PREBAKE_FAKE_LOG names a
file, it appends one line "<its own path> <arguments>" to it.
"""

import gzip
import io
import tarfile

FAKE_CODE_SERVER = """#!/bin/sh
if [ -n "$PREBAKE_FAKE_LOG" ]; then echo "$0 $*" >> "$PREBAKE_FAKE_LOG"; fi
exit 0
"""
LONG_NAME = "out/" + "very-long-directory-name/" * 4 + "module-with-a-long-name.js"


def _members(node, helpers, code_server):
    members = [
        ("", "dir", None), ("bin", "dir", None),
        ("bin/code-server", "file", code_server.encode()),
        ("package.json", "file", b'{"name": "fake-server"}\n'),
        ("out", "dir", None),
        ("out/main.js", "file", b"// main\n" * 50),
        ("out/main-link.js", "symlink", "main.js"),
        ("out/main-copy.js", "hardlink", "out/main.js"),
    ]
    dirs = LONG_NAME.split("/")[:-1]
    members += [("/".join(dirs[:i]), "dir", None)
                for i in range(2, len(dirs) + 1)]
    members.append((LONG_NAME, "file", b"module.exports = 1;\n"))
    if node:
        members.append(("node", "file", b"#!/bin/sh\necho fake node\n"))
    if helpers:
        members += [("bin/helpers", "dir", None),
                    ("bin/helpers/check-requirements.sh", "file", b"#!/bin/sh\n"),
                    ("bin/helpers/browser.sh", "file", b"#!/bin/sh\n"),
                    ("bin/helpers/tools", "dir", None)]
    return members


def server_build(top="vscode-server-linux-x64", fmt=tarfile.GNU_FORMAT,
                 node=True, helpers=True, code_server=FAKE_CODE_SERVER,
                 extra=()):
    members = [((top + "/" + name).rstrip("/"), kind, data)
               for name, kind, data in _members(node, helpers, code_server)]
    members += list(extra)
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt) as tar:
        for name, kind, data in members:
            _add(tar, top, name, kind, data)
    return gzip.compress(raw.getvalue(), mtime=0)


def _add(tar, top, name, kind, data):
    info = tarfile.TarInfo(name)
    info.mtime = 1700000000
    if kind == "dir":
        info.type, info.mode = tarfile.DIRTYPE, 0o755
        tar.addfile(info)
    elif kind == "symlink":
        info.type, info.linkname = tarfile.SYMTYPE, data
        tar.addfile(info)
    elif kind == "hardlink":
        info.type, info.linkname = tarfile.LNKTYPE, top + "/" + data
        tar.addfile(info)
    else:
        info.size, info.mode = len(data), 0o644
        tar.addfile(info, io.BytesIO(data))


def expected_tree(top="server", node=True, helpers=True):
    """What the tool leaves for server_build(): path -> (kind, mode)."""
    tree = {}
    for name, kind, _ in _members(node, helpers, FAKE_CODE_SERVER):
        path = (top + "/" + name).rstrip("/")
        tree[path] = ("dir", 0o700) if kind == "dir" else ("file", 0o600)
    runnable = ["bin/code-server"]
    if node:
        runnable.append("node")
    if helpers:
        runnable += ["bin/helpers/check-requirements.sh",
                     "bin/helpers/browser.sh", "bin/helpers/tools"]
    for name in runnable:
        kind = tree[top + "/" + name][0]
        tree[top + "/" + name] = (kind, 0o755)
    return tree
