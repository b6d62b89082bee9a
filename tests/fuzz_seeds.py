"""Writes the seed corpus of one fuzz target into a folder: small valid (and a
few nearly valid) inputs, made afresh each time rather than committed.

    python3 fuzz_seeds.py <target> <folder>"""

import gzip
import io
import os
import sys
import tarfile


def release_list_seeds():
    return [
        b"1.0,abc\n1.1,def\n",
        b"1.0, abc \r\n\r\n\"1,1\",\"d\"\"e\nf\"\n",
        b"tag,commit\n1.0,\n",
        b"abc\n",
        b"1.0,abc,x\n",
        b"1,ab\"c\n",
        b"1,\"ab\"c\n",
        "1.0,\u00a0abc\u3000\n".encode(),
    ]


def path_seeds():
    return [
        b"/home/u/.vscode-server\nserver/bin/code-server",
        b"dest\n../x",
        b"dest\na/../../x",
        b"/\n/a/./b//c/",
        b".\n..",
        b"../d\n../../d/x",
    ]


def tar_gz(members, fmt=tarfile.GNU_FORMAT):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt) as tar:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            info.type = kind
            if kind == tarfile.SYMTYPE or kind == tarfile.LNKTYPE:
                info.linkname = "target"
            if data is not None:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                tar.addfile(info)
    return gzip.compress(raw.getvalue(), mtime=0)


def extract_seeds():
    d, f = tarfile.DIRTYPE, tarfile.REGTYPE
    build = [("vscode-server-linux-x64", d, None),
             ("vscode-server-linux-x64/bin", d, None),
             ("vscode-server-linux-x64/bin/code-server", f, b"#!/bin/sh\n"),
             ("vscode-server-linux-x64/node", f, b"\x7fELF"),
             ("vscode-server-linux-x64/bin/helpers", d, None),
             ("vscode-server-linux-x64/bin/helpers/a.sh", f, b"x")]
    odd = [("./", d, None), ("/abs", f, b"a"), ("../up", f, b"b"),
           ("l", tarfile.SYMTYPE, None), ("h", tarfile.LNKTYPE, None),
           ("fifo", tarfile.FIFOTYPE, None), ("x" * 150, f, b"long")]
    return [tar_gz(build), tar_gz(build, tarfile.PAX_FORMAT),
            tar_gz(build, tarfile.USTAR_FORMAT), tar_gz(odd),
            tar_gz(odd, tarfile.PAX_FORMAT),
            tar_gz(build) + tar_gz(odd), b"", b"not gzip"]


SEEDS = {
    "release_list_fuzz": release_list_seeds,
    "path_fuzz": path_seeds,
    "extract_fuzz": extract_seeds,
}


def main():
    target, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    for i, seed in enumerate(SEEDS[target]()):
        with open(os.path.join(folder, f"seed{i}"), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
