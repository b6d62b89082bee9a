"""A realistic VS Code server build for the benchmark, made from files on
this machine and the same on every run of the same machine.

Layout: one top directory holding bin/code-server, bin/helpers/*, a large
ELF `node`, the build's other programs (ripgrep's rg, the remote `code`
command, git's askpass script) and a node_modules-like tree of a few thousand
text and binary files in about a thousand directories. Modes are a real
build's: programs 0755, other files 0644, directories 0755. At scale 1 it is close to a real
build: ~3,850 files in ~1,150 directories, a 99 MB node, ~200 MB unpacked,
a little over 50 MB as gzip level 6. `scale` multiplies the node, the file
count and the directory count.

`variant` makes one of several builds that share the node and about half of
the other files, as consecutive releases on one Node.js version do: in each
other file the variant's mark replaces the first bytes, so its size stays
and its content differs from the other variants'.

    python3 fixture.py OUT.tar.gz [--scale N] [--variant V]"""

import argparse
import gzip
import io
import os
import random
import tarfile

MB = 1024 * 1024
TOP = "vscode-server-linux-x64"
CODE_SERVER = b"#!/bin/sh\nexit 0\n"
PROGRAMS = {
    "node_modules/@vscode/ripgrep/bin/rg": b"#!/bin/sh\necho rg\n",
    "bin/remote-cli/code": b"#!/bin/sh\necho code\n",
    "extensions/git/dist/askpass.sh": b"#!/bin/sh\necho\n",
}


def _files_under(root, suffixes, limit):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if name.endswith(suffixes) and os.path.isfile(path) \
                    and not os.path.islink(path):
                found.append(path)
                if len(found) >= limit:
                    return found
    return found


def _stream_of(paths):
    """Yields the contents of paths one after another, forever."""
    while True:
        for path in paths:
            with open(path, "rb") as f:
                data = f.read()
            if data:
                yield data


class _Source:
    """Reads n bytes at a time from an endless stream of files."""

    def __init__(self, paths):
        self._it = _stream_of(paths)
        self._buf = b""

    def take(self, n):
        parts, have = [self._buf], len(self._buf)
        while have < n:
            chunk = next(self._it)
            parts.append(chunk)
            have += len(chunk)
        data = b"".join(parts)
        self._buf = data[n:]
        return data[:n]


def _add(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(f"{TOP}/{name}")
    info.size = len(data)
    info.mode = mode
    info.mtime = 1700000000
    tar.addfile(info, io.BytesIO(data))


def _add_dir(tar, name):
    info = tarfile.TarInfo(f"{TOP}/{name}" if name else TOP)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    info.mtime = 1700000000
    tar.addfile(info)


def _marked(data, variant, rng):
    """data as variant V has it: the same for about half of the files, else
    with the variant's mark over its first bytes."""
    if variant is None or rng.random() < 0.5:
        return data
    mark = b"/* build variant %d */\n" % variant
    return mark + data[len(mark):] if len(data) > len(mark) else mark


def write_build(out, scale=1, variant=None):
    rng = random.Random(1155 * scale)
    differ = random.Random(7 * (variant or 0) + 1)
    binaries = _Source(_files_under("/usr/lib/x86_64-linux-gnu", (".so",), 400)
                       or _files_under("/usr/lib", (".so",), 400))
    texts = _Source(_files_under("/usr/include", (".h",), 4000)
                    or _files_under("/usr/lib/python3", (".py",), 4000))

    dirs = ["bin", "bin/helpers", "node_modules"]
    program_dirs = ["node_modules/@vscode", "node_modules/@vscode/ripgrep",
                    "node_modules/@vscode/ripgrep/bin", "bin/remote-cli",
                    "extensions", "extensions/git", "extensions/git/dist"]
    for i in range(1150 * scale):
        parent = rng.choice(dirs[2:])
        dirs.append(f"{parent}/m{i}")
    with gzip.GzipFile(out, "wb", compresslevel=6, mtime=0) as gz, \
            tarfile.open(fileobj=gz, mode="w|", format=tarfile.GNU_FORMAT) as tar:
        _add_dir(tar, "")
        for d in dirs:
            _add_dir(tar, d)
        _add(tar, "bin/code-server", CODE_SERVER, 0o755)
        for name in ("browser.sh", "check-requirements.sh"):
            _add(tar, f"bin/helpers/{name}", texts.take(2000), 0o755)
        _add(tar, "node", binaries.take(99 * MB * scale), 0o755)
        for d in program_dirs:
            _add_dir(tar, d)
        for name, script in PROGRAMS.items():
            _add(tar, name, script, 0o755)
        for i in range(3850 * scale):
            where = rng.choice(dirs[2:])
            if rng.random() < 0.03:
                data = binaries.take(rng.randint(100_000, 500_000))
                _add(tar, f"{where}/f{i}.node", _marked(data, variant, differ))
            else:
                size = min(int(rng.expovariate(1 / 16000)) + 100, 600_000)
                _add(tar, f"{where}/f{i}.js",
                     _marked(texts.take(size), variant, differ))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--variant", type=int, default=None)
    args = ap.parse_args()
    write_build(args.out, args.scale, args.variant)


if __name__ == "__main__":
    main()
