"""Serves fixture server builds through the rig for image builds.

    python3 serve_images.py <workdir> [--refuse COMMIT] [--shared COMMIT]
                            [--version VERSION=COMMIT] [--latest VERSION]
                            [--unknown VERSION] [--big COMMIT] [--record]
                            <commit>...

starts a Rig that answers each commit's download address, for x64 and arm64
and their musl builds (server-linux-alpine, server-alpine-arm64), with a
fixture server build whose bin/code-server says that it installed the
extension, each commit's editor CLI address (cli-alpine-<arch>) with an
archive of one program, code, that answers --version with the commit, and
the address of each --refuse commit with a redirect to a plain http address
(which the tool must refuse to follow). A --shared commit (also one of
the commits) is served a build with a 4 MiB node and an about 64 KiB
out/shared.js that every --shared commit's build has the same, and an
about 64 KiB out/commit.js of its own. A --big commit's build has beside the
fixture server a 30 MB out/big.bin of its own, which makes its share of an
image layer plain to see. Each --version is answered at the update
service's API for that version (what `vscode-prebake --resolve` asks), and
the one named by --latest also for `latest`; the versions, newest first,
are the list of stable releases at /api/releases/stable; an --unknown version gets the
404 that the service gives a version it has no build of; each build's metadata, with
its SHA-256, at /api/versions/commit:<commit>/<build>/stable (what
VSCODE_PREBAKE_VERIFY=1 asks). With --record, each build's
bin/code-server also appends its arguments, one line per install call, to
installs.log at the top of its server. Once it is ready it
writes <workdir>/rig.env, lines NAME=value: HTTPS_PROXY, SSL_CERT_FILE and
PORT. Every request that comes through is appended to
<workdir>/requests.log as "GET https://<host><path>" within a fraction of a
second. It stops on SIGTERM or SIGINT, or after --lifetime seconds (default
2400). Used by scripts/test-images and scripts/test-feature."""

import argparse
import gzip
import hashlib
import io
import json
import os
import random
import signal
import sys
import tarfile
import threading

from rig import Archive, Redirect, Rig, Status
from serve_fixtures import CODE_SERVER
from server_builds import server_build, version_answer

ARCHS = ("x64", "arm64")
# The builds for musl bases (VSCODE_PREBAKE_LIBC=musl) of each architecture.
MUSL_BUILDS = {"x64": "server-linux-alpine", "arm64": "server-alpine-arm64"}
# What the --shared commits' builds have in common: a node that runs, made
# large by bytes it never reaches, and a file well over 4 KiB.
SHARED_NODE = (b"#!/bin/sh\necho fake node\nexit 0\n" +
               random.Random(33).randbytes(4 << 20))
SHARED_JS = b"// shared\n" * 6554  # About 64 KiB.


# What --record adds to bin/code-server.
RECORD = ('[ "$1" != --install-extension ] ||\n'
          '  echo "$*" >>"$(dirname "$0")/../installs.log"\n')


def shared_build(arch, commit, code_server):
    """A build with node and out/shared.js as every --shared commit's, and
    out/commit.js of its own."""
    top = f"vscode-server-linux-{arch}"
    own = f"// {commit}\n".encode() * 1490  # About 64 KiB.
    return server_build(top=top, code_server=code_server, node=False, extra=[
        (top + "/node", "program", SHARED_NODE),
        (top + "/out/shared.js", "file", SHARED_JS),
        (top + "/out/commit.js", "file", own)])


def big_build(arch, commit, code_server):
    """The fixture server with 30 MB of bytes of this commit's own."""
    top = f"vscode-server-linux-{arch}"
    big = random.Random(commit).randbytes(30_000_000)
    return server_build(top=top, code_server=code_server, extra=[
        (top + "/out/big.bin", "file", big)])


def cli_build(commit):
    """The editor CLI's archive: one program, code."""
    script = (f'#!/bin/sh\nif [ "$1" = --version ]; then\n'
              f'  echo "code 1.0.0 (commit {commit})"\nfi\n').encode()
    info = tarfile.TarInfo("code")
    info.size, info.mode, info.mtime = len(script), 0o755, 1700000000
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        tar.addfile(info, io.BytesIO(script))
    return gzip.compress(raw.getvalue(), mtime=0)


def log_requests(rig, path, stop):
    """Appends the rig's requests to path as they arrive, until stop."""
    written = 0
    with open(path, "a") as f:
        while True:
            stopping = stop.wait(0.1)
            requests = list(rig.requests)
            for r in requests[written:]:
                f.write(f"{r.method} https://{r.host}{r.path}\n")
            written = len(requests)
            f.flush()
            if stopping:
                return


def publish(rig, path, data):
    """Serves the archive at path, and its metadata with its SHA-256."""
    rig.serve(path, Archive(data))
    commit = path.split("/")[1][len("commit:"):]
    meta = dict(json.loads(version_answer("1.0.0", commit)),
                sha256hash=hashlib.sha256(data).hexdigest())
    rig.serve("/api/versions" + path, Status(
        200, json.dumps(meta).encode(), content_type="application/json"))


def serve_versions(rig, arch, pairs, latest):
    """The API's answers for VERSION=COMMIT pairs, and for latest."""
    for pair in pairs:
        version, commit = pair.split("=", 1)
        names = [version] + (["latest"] if version == latest else [])
        for name in names:
            path = (f"/api/latest/server-linux-{arch}/stable" if name == "latest"
                    else f"/api/versions/{version}/server-linux-{arch}/stable")
            rig.serve(path, Status(200, version_answer(version, commit),
                                   content_type="application/json"))


def serve_release_list(rig, pairs):
    """The list of stable releases: the versions of VERSION=COMMIT pairs,
    newest first, as the service lists them."""
    versions = sorted({pair.split("=", 1)[0] for pair in pairs},
                      key=lambda v: [int(n) for n in v.split(".")],
                      reverse=True)
    rig.serve("/api/releases/stable", Status(
        200, json.dumps(versions).encode(), content_type="application/json"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("workdir")
    parser.add_argument("commits", nargs="+")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--shared", action="append", default=[])
    parser.add_argument("--version", action="append", default=[])
    parser.add_argument("--latest")
    parser.add_argument("--unknown", action="append", default=[])
    parser.add_argument("--big", action="append", default=[])
    parser.add_argument("--record", action="store_true")
    parser.add_argument("--lifetime", type=float, default=2400)
    args = parser.parse_args()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    with Rig() as rig:
        code_server = CODE_SERVER + (RECORD if args.record else "")
        for arch in ARCHS:
            build = server_build(top=f"vscode-server-linux-{arch}",
                                 code_server=code_server)
            musl_build = server_build(top=f"vscode-{MUSL_BUILDS[arch]}",
                                      code_server=code_server)
            for commit in args.commits:
                served = build
                if commit in args.shared:
                    served = shared_build(arch, commit, code_server)
                elif commit in args.big:
                    served = big_build(arch, commit, code_server)
                publish(rig, rig.commit_path(commit, arch), served)
                publish(rig, f"/commit:{commit}/{MUSL_BUILDS[arch]}/stable",
                        musl_build)
                publish(rig, f"/commit:{commit}/cli-alpine-{arch}/stable",
                        cli_build(commit))
            for commit in args.refuse:
                url = rig.commit_url(commit, arch)
                rig.serve(rig.commit_path(commit, arch),
                          Redirect(url.replace("https://", "http://")))
            serve_versions(rig, arch, args.version, args.latest)
            for version in args.unknown:
                rig.serve(f"/api/versions/{version}/server-linux-{arch}/stable",
                          Status(404, b"Not Found"))
        serve_release_list(rig, args.version)
        logger = threading.Thread(
            target=log_requests,
            args=(rig, os.path.join(args.workdir, "requests.log"), stop))
        logger.start()
        env = rig.env()
        ready = os.path.join(args.workdir, "rig.env")
        with open(ready + ".tmp", "w") as f:
            for name in ("HTTPS_PROXY", "SSL_CERT_FILE"):
                f.write(f"{name}={env[name]}\n")
            f.write(f"PORT={rig.port}\n")
        os.rename(ready + ".tmp", ready)
        stop.wait(args.lifetime)
        stop.set()
        logger.join()
    sys.exit(0)


if __name__ == "__main__":
    main()
