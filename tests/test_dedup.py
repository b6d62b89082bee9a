"""Identical files across the servers of one run stored once, as hard links
(VSCODE_PREBAKE_DEDUP), in whole runs of the built tool."""

import os
import random
import shutil
import stat
import time
import unittest

from rig import Archive, Cut, Sequence, Stream
from server_builds import server_build
from test_provision import TOP, ProvisionTest, tree

COMMITS = ["d1" * 20, "d2" * 20, "d3" * 20]
SHARED = random.Random(33).randbytes(1 << 20)
NODE = b"#!/bin/sh\n" + random.Random(34).randbytes(256 << 10)


def build(i):
    """A fixture build with the 1 MiB shared.bin and the 256 KiB node of
    every build, and own.bin and bin/own-tool that differ from build to
    build."""
    own = random.Random(i).randbytes(64 << 10)
    return server_build(node=False, extra=[
        (TOP + "/node", "program", NODE),
        (TOP + "/shared.bin", "file", SHARED),
        (TOP + "/own.bin", "file", own),
        (TOP + "/bin/own-tool", "program", own[:8192]),
    ])


def contents(root):
    """Each file below root: relative path -> bytes."""
    out = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            if stat.S_ISREG(os.lstat(path).st_mode):
                with open(path, "rb") as f:
                    out[os.path.relpath(path, root)] = f.read()
    return out


def human(size):
    """A size as the Linked line gives it."""
    if size < 1024:
        return f"{size} bytes"
    value, unit = size / 1024, 0
    while value >= 1024 and unit < 3:
        value, unit = value / 1024, unit + 1
    return f"{value:.1f} {['KiB', 'MiB', 'GiB', 'TiB'][unit]}"


def walked(servers):
    """The Linked line that a walk of servers gives (names beyond each
    file's first, their bytes, the servers that hold a name of a file of
    several), and the groups of paths that name one file."""
    names = {}
    for dirpath, _, filenames in os.walk(servers):
        for name in filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
                names.setdefault(st.st_ino, (st, []))[1].append(
                    os.path.relpath(path, servers))
    # Every name of a linked file is in the home.
    assert all(st.st_nlink == len(p) for st, p in names.values()), names
    links = sum(len(p) - 1 for _, p in names.values())
    saved = sum((len(p) - 1) * st.st_size for st, p in names.values())
    holders = {path.split("/")[0] for _, p in names.values() for path in p}
    line = (f"Linked {links} identical files across {len(holders)} "
            f"server{'' if len(holders) == 1 else 's'}, saving {human(saved)}")
    return line, sorted(sorted(p) for _, p in names.values())


def wait_for(ready):
    """Returns once ready() holds, or after 60 s."""
    deadline = time.monotonic() + 60
    while not ready() and time.monotonic() < deadline:
        time.sleep(0.02)


def held_until(data, ready):
    """A response whose body waits until ready() holds."""
    def chunks():
        wait_for(ready)
        yield data
    return Stream(chunks)


def inodes(root):
    """Regular file's inode -> the paths below root that name it."""
    out = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                out.setdefault(st.st_ino, []).append(
                    os.path.relpath(path, root))
    return out


class DedupTest(ProvisionTest):
    def setUp(self):
        super().setUp()
        for i, commit in enumerate(COMMITS):
            self.serve(commit, Archive(build(i)))

    def run_dedup(self, base, value, commits=COMMITS, **extra):
        env = self.rig.env(VSCODE_PREBAKE_DEDUP=value, **extra)
        return self.run_list(commits, base=base, env=env)

    def servers(self, base):
        return os.path.join(base, ".vscode-server", "cli", "servers")

    def test_shared_file_is_one_inode_and_the_rest_as_without(self):
        plain = self.new_base()
        proc = self.run_dedup(plain, "0")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertCountEqual(proc.stdout.splitlines(),
                              [l for c in COMMITS
                               for l in self.progress(c, base=plain)])
        self.assertTrue(all(len(p) == 1
                            for p in inodes(self.servers(plain)).values()))
        cache = os.path.join(self.work, "cache")
        for source in ("download", "cache"):
            with self.subTest(source):
                base = self.new_base()
                proc = self.run_dedup(base, "1", VSCODE_PREBAKE_CACHE=cache)
                lines = proc.stdout.splitlines()
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                # The line comes once, after every download's lines.
                self.assertEqual(lines[-1], "Linked 4 identical files across "
                                            "3 servers, saving 2.5 MiB")
                self.assertEqual(len(lines), 1 + 3 * (3 if source ==
                                                      "download" else 2))
                self.assertEqual(tree(base), tree(plain))
                self.assertEqual(contents(base), contents(plain))
                shared = sorted(sorted(p) for p in
                                inodes(self.servers(base)).values()
                                if len(p) > 1)
                self.assertEqual(shared, [
                    [f"Stable-{c}/server/{name}" for c in COMMITS]
                    for name in ("node", "shared.bin")])

    def test_rerun_keeping_the_linked_servers(self):
        # The kept servers' linked node already has its mode, so keeping
        # them changes nothing; a new server is not linked to kept ones.
        proc = self.run_dedup(self.base, "1")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        new = "d4" * 20
        self.serve(new, Archive(build(3)))
        proc = self.run_list(COMMITS + [new], env=self.rig.env(
            VSCODE_PREBAKE_DEDUP="1", VSCODE_PREBAKE_KEEP_EXISTING="1"))
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        # One server laid out has nothing to share with: no Linked line.
        self.assertNotIn("Linked 0 identical", proc.stdout)
        shared = sorted(sorted(p) for p in
                        inodes(self.servers(self.base)).values() if len(p) > 1)
        self.assertEqual(shared, [
            [f"Stable-{c}/server/{name}" for c in COMMITS]
            for name in ("node", "shared.bin")])

    def test_linked_line_matches_the_disk_whatever_the_order(self):
        x, y = "e1" * 20, "e2" * 20
        tail = random.Random(35).randbytes(2 << 20)

        def built(*names, own=b""):
            return server_build(extra=[
                (f"{TOP}/{name}", "file", SHARED) for name in names] + [
                (f"{TOP}/own.bin", "file", own)])

        def there(base, commit, path):
            return lambda: os.path.exists(
                os.path.join(self.servers(base), f"Stable-{commit}", path))

        def retried(base):
            # x names shared.bin first; its first body stops in its last
            # file and is held open until y, which then names the same
            # file, is laid out; x's second attempt names it again.
            data = built("shared.bin", own=tail)
            return {x: Sequence(Cut(data[:-(64 << 10)], len(data),
                                    until=lambda: wait_for(
                                        there(base, y, "server"))),
                                Archive(data)),
                    y: held_until(built("shared.bin", own=tail[:4096]),
                                  there(base, x, f"{TOP}/shared.bin"))}

        def slow(first):
            # x holds p.bin and q.bin alike, y the same p.bin; the one not
            # named first is held until the other is laid out.
            def make(base):
                other = {x: y, y: x}[first]
                data = {x: built("p.bin", "q.bin"), y: built("p.bin")}
                return {first: Archive(data[first]),
                        other: held_until(data[other],
                                          there(base, first, "server"))}
            return make

        one_file = [[f"Stable-{x}/server/p.bin", f"Stable-{x}/server/q.bin",
                     f"Stable-{y}/server/p.bin"]]
        cases = [
            # label, responses for a base, settings, groups of one file
            ("a retry names its first name again", retried,
             {"VSCODE_PREBAKE_RETRIES": "1"},
             [[f"Stable-{c}/server/shared.bin" for c in (x, y)]]),
            ("the server with two copies first", slow(x), {}, one_file),
            ("the server with one copy first", slow(y), {}, one_file),
        ]
        for label, responses, settings, groups in cases:
            with self.subTest(label):
                base = self.new_base()
                for commit, response in responses(base).items():
                    self.serve(commit, response)
                proc = self.run_dedup(base, "1", [x, y], **settings)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""),
                                 proc.stdout)
                line, linked = walked(self.servers(base))
                self.assertEqual(linked, groups)
                self.assertEqual(proc.stdout.splitlines()[-1], line)

    def test_bad_value_ends_the_run_before_any_work(self):
        for value in ("yes", "2", " 1"):
            with self.subTest(value):
                proc = self.run_dedup(self.base, value)
                self.check(proc, 1, [f'Invalid VSCODE_PREBAKE_DEDUP "{value}":'
                                     " expected 1 or 0"])
        self.assertEqual(self.rig.connects, [])
        self.assertEqual(tree(self.base), {})


if __name__ == "__main__":
    unittest.main()
