"""A real editor server installs real extension packages through the tool.

    python3 real_server.py --tool TOOL --build ARCHIVE --vsce VSCE

Meant to run in a network namespace of its own with only the loopback up
(scripts/test-real-server runs it so), so that a stray gallery query fails
instead of reaching out. ARCHIVE is a server build (.tar.gz) made from a
real editor server; VSCE the packaging tool. It writes two tiny extensions,
packages them, and serves ARCHIVE through the rig as the build of two
commits. Then:
  - a run with both packages in VSCODE_PREBAKE_EXTENSIONS ends with status 0,
    and both extensions are in the home's extensions.json, once each, and in
    its extensions folder; the home's .vscode-server/data holds no machineid
    and no logs (what it holds is printed);
  - a run that adds a package asking for a newer editor than the server's
    ends with status 255 and the server's own reason relayed;
  - a run with a package that depends on an extension no package holds,
    which the server installs all the same, ends with status 255 and the
    tool's line naming the dependency;
  - a run with a package and the package it depends on, given in the
    reverse order, ends with status 0 and both installed.
Each check prints "PASS <what>" or "FAIL <what>: <expected> / <found>"; the
runs' output is printed indented, for the record."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from rig import Rig, Stream

COMMITS = ("a1" * 20, "b2" * 20)
PUBLISHER = "prebake-test"
failures = 0


def check(what, expected, found):
    global failures
    if expected == found:
        print(f"PASS {what}", flush=True)
    else:
        failures += 1
        print(f"FAIL {what}: {expected!r} / {found!r}", flush=True)


def package(vsce, workdir, name, engine, **declared):
    """A .vsix of an extension that contributes nothing, with the declared
    extensionDependencies or extensionPack."""
    src = os.path.join(workdir, "src", name)
    os.makedirs(src)
    manifest = {"name": name, "displayName": f"Prebake test {name}",
                "description": "An empty extension for a test.",
                "publisher": PUBLISHER, "version": "1.0.0", "license": "MIT",
                "engines": {"vscode": engine}, "contributes": {}, **declared}
    with open(os.path.join(src, "package.json"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(src, "README.md"), "w") as f:
        f.write(f"# {name}\n")
    with open(os.path.join(src, ".vscodeignore"), "w") as f:
        f.write(".vscodeignore\n")
    out = os.path.join(workdir, f"{name}.vsix")
    proc = subprocess.run([vsce, "package", "--allow-missing-repository",
                           "--skip-license", "-o", out], cwd=src,
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "HOME": workdir})
    if proc.returncode != 0:
        sys.exit(f"vsce could not package {name}: {proc.stdout}{proc.stderr}")
    return out


def file_chunks(path):
    def chunks():
        with open(path, "rb") as f:
            while piece := f.read(1 << 20):
                yield piece
    return chunks


def bake(rig, tool, workdir, name, value):
    home = os.path.join(workdir, name)
    os.mkdir(home)
    releases = os.path.join(workdir, "releases.csv")
    with open(releases, "w") as f:
        f.writelines(f"1.{i}.0,{c}\n" for i, c in enumerate(COMMITS))
    env = rig.env(VSCODE_PREBAKE_EXTENSIONS=value)
    start = time.monotonic()
    proc = subprocess.run([tool, home, releases], env={
        **env, "TARGETPLATFORM": "linux/amd64"}, cwd=workdir,
        capture_output=True, text=True, timeout=600)
    seconds = time.monotonic() - start
    print(f"     {name}: VSCODE_PREBAKE_EXTENSIONS={value}, status "
          f"{proc.returncode}, {seconds:.1f} s; its output:")
    for line in proc.stdout.splitlines():
        print(f"       {line}")
    check(f"{name}: nothing on standard error", "", proc.stderr)
    return proc, os.path.join(home, ".vscode-server", "extensions")


def installed(extensions):
    """(ids in extensions.json, folders) of an extensions folder."""
    try:
        with open(os.path.join(extensions, "extensions.json")) as f:
            entries = json.load(f)
        ids = sorted(e["identifier"]["id"] for e in entries)
    except (OSError, ValueError, KeyError, TypeError) as e:
        ids = f"no readable extensions.json: {e}"
    folders = sorted(n for n in os.listdir(extensions)
                     if os.path.isfile(os.path.join(extensions, n,
                                                    "package.json")))
    return ids, folders


def data_listing(data):
    """What `find <data>` lists, paths below the home's .vscode-server."""
    top = os.path.dirname(data)
    found = [data]
    for dirpath, dirnames, filenames in os.walk(data):
        found += [os.path.join(dirpath, n) for n in dirnames + filenames]
    return [os.path.relpath(p, top) for p in found]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--vsce", required=True)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="prebake-real-server-")
    try:
        alpha = package(args.vsce, workdir, "alpha", "^1.60.0")
        beta = package(args.vsce, workdir, "beta", "^1.60.0")
        future = package(args.vsce, workdir, "future", "^99.0.0")
        base = package(args.vsce, workdir, "base", "^1.60.0")
        needs_base = package(args.vsce, workdir, "needs-base", "^1.60.0",
                             extensionDependencies=[f"{PUBLISHER}.base"])
        needs_missing = package(args.vsce, workdir, "needs-missing", "^1.60.0",
                                extensionDependencies=[f"{PUBLISHER}.gone"])
        with Rig() as rig:
            for commit in COMMITS:
                rig.serve(rig.commit_path(commit),
                          Stream(file_chunks(args.build)))
            # One absolute path and one relative to the working directory.
            proc, extensions = bake(rig, args.tool, workdir, "two-packages",
                                    f"{alpha}, beta.vsix")
            check("two-packages: status", 0, proc.returncode)
            ids, folders = installed(extensions)
            check("two-packages: both in extensions.json, once each",
                  [f"{PUBLISHER}.alpha", f"{PUBLISHER}.beta"], ids)
            check("two-packages: both in the extensions folder",
                  [f"{PUBLISHER}.alpha-1.0.0", f"{PUBLISHER}.beta-1.0.0"],
                  folders)
            data = os.path.join(os.path.dirname(extensions), "data")
            print(f"     two-packages: find {data}:")
            for line in sorted(data_listing(data)):
                print(f"       {line}")
            check("two-packages: no machine id or logs in data/", [],
                  [n for n in ("machineid", "logs")
                   if os.path.lexists(os.path.join(data, n))])
            with open(os.path.join(extensions, "extensions.json")) as f:
                print("     two-packages: extensions.json:")
                for line in json.dumps(json.load(f), indent=1).splitlines():
                    print(f"       {line}")

            proc, _ = bake(rig, args.tool, workdir, "incompatible",
                           f"{alpha},{future}")
            check("incompatible: status", 255, proc.returncode)
            check("incompatible: the server's reason is relayed", True,
                  "not compatible" in proc.stdout)
            check("incompatible: the failure line ends the output",
                  "Error installing extension: error installing extension: "
                  "error waiting for command: exit status 1",
                  proc.stdout.splitlines()[-1] if proc.stdout else "")

            proc, extensions = bake(rig, args.tool, workdir, "needs-missing",
                                    needs_missing)
            check("needs-missing: status", 255, proc.returncode)
            check("needs-missing: the line naming the dependency ends the "
                  "output",
                  f"Error installing extension: {PUBLISHER}.needs-missing "
                  f"needs {PUBLISHER}.gone, which is not installed; list its "
                  "package or ID in VSCODE_PREBAKE_EXTENSIONS",
                  proc.stdout.splitlines()[-1] if proc.stdout else "")
            check("needs-missing: the server installed it all the same",
                  [f"{PUBLISHER}.needs-missing"], installed(extensions)[0])

            proc, extensions = bake(rig, args.tool, workdir, "needs-base",
                                    f"{needs_base},{base}")
            check("needs-base: status", 0, proc.returncode)
            check("needs-base: the dependency passed first", True,
                  f"Installing {base}, {needs_base} into VS Code server at "
                  f"commit {COMMITS[0]}" in proc.stdout.splitlines())
            check("needs-base: both in extensions.json",
                  [f"{PUBLISHER}.base", f"{PUBLISHER}.needs-base"],
                  installed(extensions)[0])
            check("no request but the two builds, once for each run",
                  sorted(rig.commit_path(c) for c in COMMITS * 4),
                  sorted(r.path for r in rig.requests))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
