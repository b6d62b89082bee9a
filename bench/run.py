"""Benchmark: the tool against the shell loops that image builders write
today, side by side in one run.

Every way provisions N commits of a realistic server build (bench/fixture.py)
served through the test rig's local HTTPS proxy, each commit behind one 302
hop: download, unpack, rename the top directory to server, make the programs
executable. The peers run `xargs -P7` over

  (a) curl -o f && tar -xzf f          (GNU tar spawning gzip)
  (b) curl -o f && bsdtar -xzf f       (libarchive, zlib in process)
  (e) curl -o f && tar -I igzip -xf f  (ISA-L)
  (g) curl | tar -I igzip -x           (ISA-L, unpacking as the body arrives)
  (d) curl -o f                        (the download alone: the floor)

and the tool runs with a release list of the same commits (its install phase
runs each server's code-server, a script that exits at once). Two more ways
run the tool with a download cache (VSCODE_PREBAKE_CACHE): "cold" starts each
run from an empty cache, which it fills; "warm" finds every build in a cache
that an untimed cold run filled, and so makes no request. "dedup" runs the
tool with VSCODE_PREBAKE_DEDUP=1. "verified" and "warm-verified" are "tool"
and "warm" with a pinned list of the builds' SHA-256
(VSCODE_PREBAKE_SHA256SUMS), checked as each archive is written or read;
they are not in the default ways. Ways alternate
within each round and the order rotates from round to round; the first round
is a warm-up and is not counted. Reported: medians of wall time, CPU
(user+system of the whole process tree) and peak RSS of the largest process
(GNU time's %M), with wall-time ratios to (a), (e), (g) and (d) and CPU
ratios to (a), (e) and the tool (what deduplication or a pinned digest
costs), and the size of the home the way left (du -sk, which counts a file
of several names once).

    python3 bench/run.py [--tool build/vscode-prebake] [--rounds 5]
                         [--sizes 7,21] [--scale 1]
                         [--ways tool,cold,warm,a,b,e,g,d]
                         [--rate MBPS] [--other NAME=PATH]... [--builds K]

--rate paces every response body at MBPS (10^6 bytes per second) per
connection, as a CDN serves each download; without it the bodies go at
loopback speed. --other runs another build of the tool side by side as way
NAME, to measure what a change buys. --builds K serves K different fixture
builds (commit i gets build i mod K) that share the node and about half of
the other files, as releases on one Node.js version do; with K = 1, the one
build for every commit."""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, HERE)

from rig import Archive, Rig  # noqa: E402
import fixture  # noqa: E402

FETCH = ('curl -sS --fail -L --proxy "$PROXY" --cacert "$CA" '
         '"https://$HOST/commit:$c/server-linux-x64/stable"')
LAYOUT = ('mv "$d"/* "$d/server"\n'
          'chmod 755 "$d/server/bin/code-server" "$d/server/node" '
          '"$d"/server/bin/helpers/*')
PEER_STEPS = {
    "a": f'{FETCH} -o "$f"\ntar -xzf "$f" -C "$d"\nrm "$f"\n{LAYOUT}',
    "b": f'{FETCH} -o "$f"\nbsdtar -xzf "$f" -C "$d"\nrm "$f"\n{LAYOUT}',
    "e": f'{FETCH} -o "$f"\ntar -I igzip -xf "$f" -C "$d"\nrm "$f"\n{LAYOUT}',
    "g": f'{FETCH} | tar -I igzip -x -C "$d"\n{LAYOUT}',
    "d": f'{FETCH} -o "$f"',
}
LABELS = {
    "a": "(a) curl + tar -xzf",
    "b": "(b) curl + bsdtar -xzf",
    "e": "(e) curl + tar -I igzip",
    "g": "(g) curl \\| tar -I igzip -x",
    "d": "(d) curl -o f alone",
    "tool": "vscode-prebake",
    "cold": "vscode-prebake, cold cache",
    "warm": "vscode-prebake, warm cache",
    "dedup": "vscode-prebake, VSCODE_PREBAKE_DEDUP=1",
    "verified": "vscode-prebake, verified",
    "warm-verified": "vscode-prebake, warm cache, verified",
}
CACHE_WAYS = ("cold", "warm", "warm-verified")
WARM_WAYS = ("warm", "warm-verified")
VERIFIED_WAYS = ("verified", "warm-verified")
# Ways whose trees are not provisioned servers.
UNCHECKED = {"d"}

# One commit the way a shell loop does it; $1 is the commit hash.
PEER_JOB = r'''
set -e
c="$1"
d="$HOME_DIR/.vscode-server/cli/servers/Stable-$c"
f="$d/vscode-server.tar.gz"
mkdir -p "$d"
STEPS
'''


def fixture_path(work, scale, variant=None):
    name = f"server-build-x{scale}" + (f"-v{variant}" if variant is not None
                                       else "")
    path = os.path.join(work, name + ".tar.gz")
    if not os.path.exists(path):
        print(f"making the fixture {name} ...", file=sys.stderr)
        tmp = path + ".part"
        fixture.write_build(tmp, scale, variant)
        os.rename(tmp, path)
    return path


def home_size(home):
    """Kilobytes below home as du counts them: each inode once."""
    out = subprocess.run(["du", "-sk", home], check=True, capture_output=True,
                         text=True, timeout=300).stdout
    return int(out.split()[0])


def timed(cmd, env, home):
    """Runs cmd under GNU time; returns (wall s, cpu s, max RSS kB)."""
    out = os.path.join(home, "..", "time.txt")
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", out, *cmd],
                          env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=900)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed ({proc.returncode}): {proc.stderr}")
    with open(out) as f:
        user, system, rss = f.read().split()[-3:]
    return wall, float(user) + float(system), int(rss)


OTHER_TOOLS = {}


def command_for(way, commits, rig, tool, home, work):
    env = rig.env(HOME_DIR=home, PROXY=f"http://127.0.0.1:{rig.port}",
                  CA=rig.env()["SSL_CERT_FILE"], HOST=rig.host,
                  TARGETPLATFORM="linux/amd64")
    if way in CACHE_WAYS:
        env["VSCODE_PREBAKE_CACHE"] = cache_dir(work, way)
    if way == "dedup":
        env["VSCODE_PREBAKE_DEDUP"] = "1"
    if way in VERIFIED_WAYS:
        env["VSCODE_PREBAKE_SHA256SUMS"] = pinned_list(work, commits)
    if (way in ("tool", "dedup", "verified") or way in OTHER_TOOLS or
            way in CACHE_WAYS):
        tool = OTHER_TOOLS.get(way, tool)
        listing = os.path.join(work, "releases.csv")
        with open(listing, "w") as f:
            f.writelines(f"1.{i}.0,{c}\n" for i, c in enumerate(commits))
        return [tool, home, listing], env
    job = PEER_JOB.replace("STEPS", PEER_STEPS[way])
    script = (f"printf '%s\\n' {' '.join(commits)} | "
              f"xargs -P7 -n1 sh -c '{job}' job")
    return ["sh", "-c", script], env


def pinned_list(work, commits):
    path = os.path.join(work, "SHA256SUMS")
    with open(path, "w") as f:
        f.writelines(f"{rig_digests[i % len(rig_digests)]}  "
                     f"server-linux-x64-{c}.tar.gz\n"
                     for i, c in enumerate(commits))
    return path


def cache_dir(work, way):
    return os.path.join(work, "cache-" + way)


def prepare_cache(way, commits, rig, tool, work):
    """Empties the cold way's cache before each of its runs; fills the warm
    way's once, with an untimed cold run into a scratch home."""
    if way not in CACHE_WAYS:
        return
    cache = cache_dir(work, way)
    if way in WARM_WAYS and os.path.isdir(cache):
        return
    shutil.rmtree(cache, ignore_errors=True)
    if way in WARM_WAYS:
        home = os.path.join(work, "fill", "home")
        shutil.rmtree(os.path.dirname(home), ignore_errors=True)
        os.makedirs(home)
        cmd, env = command_for("cold", commits, rig, tool, home, work)
        env["VSCODE_PREBAKE_CACHE"] = cache
        timed(cmd, env, home)
        check_tree(home, commits)
        shutil.rmtree(os.path.dirname(home), ignore_errors=True)


def check_tree(home, commits):
    for c in commits:
        server = os.path.join(home, ".vscode-server", "cli", "servers",
                              f"Stable-{c}", "server")
        if not os.access(os.path.join(server, "node"), os.X_OK):
            raise SystemExit(f"{server} was not provisioned")


def measure(ways, n, rounds, rig, tool, work):
    commits = [f"{i:04d}" + "be9c4" * 8 for i in range(n)]
    for i, c in enumerate(commits):
        rig.redirect_chain(rig.commit_path(c), 1,
                           rig_archives[i % len(rig_archives)])
    results = {w: [] for w in ways}
    for way in CACHE_WAYS:  # Each size fills its warm cache afresh.
        shutil.rmtree(cache_dir(work, way), ignore_errors=True)
    for r in range(rounds + 1):
        order = ways[r % len(ways):] + ways[:r % len(ways)]
        for way in order:
            home = os.path.join(work, "run", "home")
            shutil.rmtree(os.path.join(work, "run"), ignore_errors=True)
            os.makedirs(home)
            prepare_cache(way, commits, rig, tool, work)
            subprocess.run(["sync"])
            cmd, env = command_for(way, commits, rig, tool, home, work)
            got = timed(cmd, env, home) + (home_size(home),)
            if way not in UNCHECKED:
                check_tree(home, commits)
            if r > 0:
                results[way].append(got)
            print(f"  N={n} round {r}{' (warm-up)' if r == 0 else ''} "
                  f"{way}: {got[0]:.2f} s wall, {got[1]:.2f} s CPU, "
                  f"{got[2] / 1024:.1f} MB, home {got[3] / 1024:.1f} MB",
                  file=sys.stderr)
    shutil.rmtree(os.path.join(work, "run"), ignore_errors=True)
    for way in CACHE_WAYS:
        shutil.rmtree(cache_dir(work, way), ignore_errors=True)
    return {w: tuple(statistics.median(x[i] for x in v) for i in range(4))
            for w, v in results.items()}


def table(n, med, link):
    # (reference way, measure index) for each ratio column.
    refs = [(w, 0) for w in ("a", "e", "g", "d") if w in med]
    refs += [(w, 1) for w in ("a", "e", "tool") if w in med]
    names = [f"{'wall' if i == 0 else 'CPU'} /({w})" if len(w) == 1 else
             f"{'wall' if i == 0 else 'CPU'} /{w}" for w, i in refs]
    def row(cells):
        return "| " + " | ".join(cells) + " |"
    rows = [f"N = {n}, {link}", "",
            row(["way", "wall s", "CPU s", "peak RSS MB", "home MB (du)"] +
                names),
            "|---" * (5 + len(refs)) + "|"]
    for way, got in med.items():
        rows.append(row([LABELS.get(way, way), f"{got[0]:.2f}",
                         f"{got[1]:.2f}", f"{got[2] / 1024:.1f}",
                         f"{got[3] / 1024:.1f}"] +
                        [f"{got[i] / med[w][i]:.2f}" for w, i in refs]))
    return "\n".join(rows)


rig_archives = []
rig_digests = []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "vscode-prebake"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sizes", default="7,21")
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--ways", default="tool,cold,warm,a,b,e,g,d")
    ap.add_argument("--rate", type=float, default=None)
    ap.add_argument("--work", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--other", action="append", default=[])
    ap.add_argument("--builds", type=int, default=1)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    ways = args.ways.split(",")
    for other in args.other:
        name, path = other.split("=", 1)
        OTHER_TOOLS[name] = path
        ways.append(name)
    variants = [None] if args.builds == 1 else range(args.builds)
    sizes = []
    for v in variants:
        with open(fixture_path(args.work, args.scale, v), "rb") as f:
            data = f.read()
        rig_archives.append(Archive(data, chunk=1 << 20))
        rig_digests.append(hashlib.sha256(data).hexdigest())
        sizes.append(f"{len(data) / 1e6:.1f}")
    link = (f"paced at {args.rate:g} MB/s per connection" if args.rate
            else "loopback")
    builds = f" ({args.builds} builds)" if args.builds > 1 else ""
    print(f"fixture: {' + '.join(sizes)} MB gzip{builds}, scale "
          f"{args.scale}; {os.cpu_count()} cores; {args.rounds} counted "
          f"rounds; {link}")
    with Rig(rate=args.rate * 1e6 if args.rate else None) as rig:
        for n in (int(s) for s in args.sizes.split(",")):
            med = measure(ways, n, args.rounds, rig, args.tool, args.work)
            print()
            print(table(n, med, link))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
