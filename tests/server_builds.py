"""Fixture server builds: gzip-compressed tar archives made at test time.

server_build(**options) -> bytes, a .tar.gz laid out like a VS Code server
build: one top directory holding bin/code-server (a sh script), node,
bin/helpers/*, the build's other programs (ripgrep's rg, the remote `code`
command, git's askpass script, each a small sh script) and a few other files,
including a symbolic link, a hard link and a name longer than 100 bytes, so
that each tar form has to carry them. Modes are stored as a real build stores
them: programs 0755, other files and directories 0644 and 0755.

Options:
  top="vscode-server-linux-x64"  the top directory's name
  fmt=tarfile.GNU_FORMAT         also tarfile.USTAR_FORMAT or PAX_FORMAT
  node=True, helpers=True        leave node or bin/helpers out
  code_server=FAKE_CODE_SERVER   the script's text
  extra=[]                       more members, as (name, kind, data) with kind
                                 "dir", "file", "program" (a file stored
                                 0755), "symlink" (data is the target)

expected_tree(top="server", node=True, helpers=True) -> {relative path: (kind,
mode)} of the tree that the tool leaves in a commit server directory for the
default build (modes after a umask of 022).

version_answer(version, commit) -> the update service's JSON answer for a
version (/api/versions/<version>/... or /api/latest/...), in the shape it
has: the commit in "version", the version in "name" and "productVersion".

streamed_server_build(size, top="vscode-server-linux-x64") -> an iterator of
byte strings that together make one gzip member holding a minimal build
(bin/code-server, node) and the file big of `size` bytes: STREAM_POOL repeated,
the last copy cut short. It is made piece by piece, so that a build of
gigabytes is never held whole: the pool is deflated once, and each piece of
the stream is a run of deflate blocks that refers to nothing before it, so the
pool's compressed bytes can follow one another as often as needed.

cli_build(commit, members=None) -> bytes, a .tar.gz laid out like the
editor's CLI build: the one program `code`, a sh script that answers
--version with a line naming the commit (cli_version(commit)). members
replaces that content with (name, kind, data) tuples, kind as for extra plus
"hardlink" (data is the target).

rg_output(args) is what the rg stand-in prints when run with args.

FAKE_CODE_SERVER prints nothing and exits 0; when PREBAKE_FAKE_LOG names a
file, it appends one line "<its own path> <arguments>\tHOME=<its HOME>" to
it. An --install-extension call leaves in $HOME/.vscode-server/data what a
real server's does (DATA_LEFT): machineid, unless one is there,
logs/20250601T120000/remoteCLI.log, CachedProfilesData/..., the empty
folders Machine/, User/History/ and User/globalStorage/, and for each item
that is not a .vsix, CachedExtensionVSIXs/<item>. log_lines(path) reads such a log back: each call's "<its own path>
<arguments>", or [] when nothing was ever logged; logged_homes(path) gives
each call's HOME.
"""

import gzip
import io
import json
import os
import random
import struct
import tarfile
import zlib

FAKE_CODE_SERVER = """#!/bin/sh
if [ -n "$PREBAKE_FAKE_LOG" ]; then echo "$0 $*\tHOME=$HOME" >> "$PREBAKE_FAKE_LOG"; fi
if [ "$1" = --install-extension ] && [ -n "$HOME" ]; then
  data="$HOME/.vscode-server/data"
  mkdir -p "$data/logs/20250601T120000" "$data/Machine" "$data/User/History" \
    "$data/User/globalStorage" "$data/CachedProfilesData/__default__profile__"
  [ -e "$data/machineid" ] || echo "fake-machine-$$" > "$data/machineid"
  echo "$*" >> "$data/logs/20250601T120000/remoteCLI.log"
  echo "[]" > "$data/CachedProfilesData/__default__profile__/extensions.builtin.cache"
  for item; do
    case "$item" in
      --install-extension|*.vsix|*.VSIX) ;;
      *) mkdir -p "$data/CachedExtensionVSIXs" && echo "$item" > "$data/CachedExtensionVSIXs/$item" ;;
    esac
  done
fi
exit 0
"""
# What FAKE_CODE_SERVER's installs leave in data/ that the tool removes, and
# the empty folders it leaves.
DATA_LEFT = ("machineid", "logs", "CachedProfilesData")
DATA_KEPT = ("Machine", "User", "User/History", "User/globalStorage")
RG = "node_modules/@vscode/ripgrep/bin/rg"
PROGRAMS = {
    RG: b'#!/bin/sh\necho "ripgrep stand-in: $*"\n',
    "bin/remote-cli/code": b'#!/bin/sh\necho "code: $*"\n',
    "extensions/git/dist/askpass.sh": b'#!/bin/sh\necho ""\n',
}


def rg_output(args):
    return "ripgrep stand-in: " + " ".join(args) + "\n"


LONG_NAME = "out/" + "very-long-directory-name/" * 4 + "module-with-a-long-name.js"


def _members(node, helpers, code_server):
    members = [
        ("", "dir", None), ("bin", "dir", None),
        ("bin/code-server", "program", code_server.encode()),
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
    for program, script in PROGRAMS.items():
        dirs = program.split("/")[:-1]
        members += [("/".join(dirs[:i]), "dir", None)
                    for i in range(1, len(dirs) + 1)]
        members.append((program, "program", script))
    if node:
        members.append(("node", "program", b"#!/bin/sh\necho fake node\n"))
    if helpers:
        members += [("bin/helpers", "dir", None),
                    ("bin/helpers/check-requirements.sh", "program",
                     b"#!/bin/sh\n"),
                    ("bin/helpers/browser.sh", "program", b"#!/bin/sh\n"),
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
        info.type, info.linkname, info.mode = tarfile.SYMTYPE, data, 0o777
        tar.addfile(info)
    elif kind == "hardlink":
        info.type, info.linkname = tarfile.LNKTYPE, top + "/" + data
        tar.addfile(info)
    else:
        info.size = len(data)
        info.mode = 0o755 if kind == "program" else 0o644
        tar.addfile(info, io.BytesIO(data))


def cli_version(commit):
    """What the fixture CLI of commit prints for --version."""
    return f"code 1.0.0 (commit {commit})"


def fake_cli(commit):
    return (f'#!/bin/sh\nif [ "$1" = --version ]; then echo "{cli_version(commit)}";'
            ' exit 0; fi\necho "fake CLI: $*"\n')


def cli_build(commit, members=None):
    if members is None:
        members = [("code", "program", fake_cli(commit).encode())]
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, kind, data in members:
            if kind == "hardlink":
                info = tarfile.TarInfo(name)
                info.type, info.linkname = tarfile.LNKTYPE, data
                tar.addfile(info)
            else:
                _add(tar, "", name, kind, data)
    return gzip.compress(raw.getvalue(), mtime=0)


def expected_tree(top="server", node=True, helpers=True):
    """What the tool leaves for server_build(): path -> (kind, mode).
    Directories are the owner's alone, programs keep an owner execute bit,
    and code-server, node and the helpers are 0755."""
    tree = {}
    kinds = {"dir": ("dir", 0o700), "program": ("file", 0o700)}
    for name, kind, _ in _members(node, helpers, FAKE_CODE_SERVER):
        path = (top + "/" + name).rstrip("/")
        tree[path] = kinds.get(kind, ("file", 0o600))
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


# Four symbols: deflate gets it to about a third, and there is real work in
# inflating it.
STREAM_POOL = random.Random(1).randbytes(1 << 20).translate(
    bytes(b"ACGT"[b & 3] for b in range(256)))


def _deflated(data):
    """Deflate blocks for data, independent of what precedes them and ending
    on a byte boundary, so that they can be joined to other such runs."""
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)


def _tar_member(name, data=b"", kind="file"):
    info = tarfile.TarInfo(name)
    info.mtime = 1700000000
    if kind == "dir":
        info.type, info.mode = tarfile.DIRTYPE, 0o755
    else:
        info.size, info.mode = len(data), 0o755
    return info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape") + \
        data + b"\0" * (-len(data) % 512)


def streamed_server_build(size, top="vscode-server-linux-x64"):
    head = b"".join([
        _tar_member(top, kind="dir"), _tar_member(top + "/bin", kind="dir"),
        _tar_member(top + "/bin/code-server", FAKE_CODE_SERVER.encode()),
        _tar_member(top + "/node", b"#!/bin/sh\n"),
    ])
    big = tarfile.TarInfo(top + "/big")
    big.size, big.mode, big.mtime = size, 0o644, 1700000000
    head += big.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
    copies, rest = divmod(size, len(STREAM_POOL))
    tail = STREAM_POOL[:rest] + b"\0" * (-size % 512) + b"\0" * 1024

    yield b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"  # No name, no time.
    crc = zlib.crc32(head)
    yield _deflated(head)
    pool = _deflated(STREAM_POOL)
    for _ in range(copies):
        crc = zlib.crc32(STREAM_POOL, crc)
        yield pool
    crc = zlib.crc32(tail, crc)
    yield _deflated(tail)
    yield zlib.compressobj(6, zlib.DEFLATED, -15).flush(zlib.Z_FINISH)
    total = len(head) + copies * len(STREAM_POOL) + len(tail)
    yield struct.pack("<II", crc, total & 0xFFFFFFFF)


def _logged(path):
    """(call, HOME) for each line logged to path."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.partition("\tHOME=")[::2]
                for line in f.read().splitlines()]


def log_lines(path):
    """The calls a fake code-server logged to path; [] when none ran."""
    return [call for call, _ in _logged(path)]


def logged_homes(path):
    """The HOME of each call a fake code-server logged to path."""
    return [home for _, home in _logged(path)]


def version_answer(version, commit):
    body = {"url": f"https://example.invalid/{commit}/server.tar.gz",
            "name": version, "version": commit, "productVersion": version,
            "hash": "0" * 40, "timestamp": 1733888888888,
            "sha256hash": "0" * 64, "supportsFastUpdate": True}
    return json.dumps(body).encode()
