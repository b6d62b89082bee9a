"""Whole runs of the built tool with VSCODE_PREBAKE_KEEP_EXISTING=1 over a
home that a first run already baked, as a re-run or a derived image does:
servers in place are kept (their programs made executable again), a CLI in
place that runs is kept, and only what the home lacks is downloaded. Every
request goes through the rig's proxy on 127.0.0.1 and is counted."""

import collections
import os
import unittest

from server_builds import log_lines
from test_clients import BOTH, FAIL, ClientTest
from test_provision import TOP, tree

CHECKING = FAIL + "error checking the server in place: "


class KeepTest(ClientTest):
    def keeping(self, commit, base):
        return (f"Keeping VS Code server at commit {commit} in "
                f"{self.server_dir(commit, base)}/server")

    def keeping_cli(self, commit, base):
        return (f"Keeping VS Code CLI at commit {commit} in "
                f"{self.cli_file(commit, base)}")

    def bake(self, commits, clients=""):
        """A fresh home with commits provisioned by a run of its own."""
        base = self.new_base()
        proc = self.run_clients(commits, clients, base=base)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        return base

    def test_runs_over_a_baked_home(self):
        c1, c2, c3 = "4ee90001", "4ee90002", "4ee90003"
        for commit in (c1, c2, c3):
            self.serve_both(commit)

        def three_more(base):
            # c2's CLI no longer runs: it is downloaded again.
            with open(self.cli_file(c2, base), "w") as f:
                f.write("#!/bin/sh\nexit 1\n")
            return [c1, c2, c3], BOTH

        def node_not_runnable(base):
            server = os.path.join(self.server_dir(c1, base), "server")
            os.chmod(os.path.join(server, "node"), 0o644)
            os.chmod(os.path.join(server, "bin", "code-server"), 0o600)
            os.chmod(os.path.join(server, "bin", "helpers", "browser.sh"), 0)
            return [c1], ""

        def server_a_link(base):
            d = self.server_dir(c1, base)
            os.rename(os.path.join(d, "server"), os.path.join(d, "real"))
            os.symlink("real", os.path.join(d, "server"))
            return [c1], ""

        def server_without_node(base):
            os.remove(os.path.join(self.server_dir(c1, base), "server/node"))
            return [c1], ""

        def listed_twice(base):
            return [c1, c1], ""

        def unset(base):
            return [c1], ""

        d1 = "{d1}"
        cases = [
            # label, set-up (or None: an empty home), value, status,
            # {commit: its lines}, requests, installs
            ("two baked, a third row", [c1, c2], three_more, "1", 0,
             {c1: ["keep:" + c1, "link:" + c1, "keepcli:" + c1],
              c2: ["keep:" + c2, "link:" + c2, "cli:" + c2],
              c3: ["progress:" + c3, "link:" + c3, "cli:" + c3]},
             [self.rig.commit_path(c3), self.rig.cli_path(c3),
              self.rig.cli_path(c2)], 3),
            ("node lost its execute bit", [c1], node_not_runnable, "1", 0,
             {c1: ["keep:" + c1]}, [], 1),
            ("server is a link", [c1], server_a_link, "1", 255,
             {c1: [CHECKING + d1 + "/server is a symbolic link, not a "
                   "directory"]}, [], 0),
            ("server without node", [c1], server_without_node, "1", 255,
             {c1: [CHECKING + "lstat " + d1 + "/server/node: No such file or "
                   "directory"]}, [], 0),
            ("listed twice", None, listed_twice, "1", 0,
             {c1: ["progress:" + c1, "keep:" + c1]},
             [self.rig.commit_path(c1)], 2),
            # The hint comes right before the Failed at line, whose place
            # named_lines checks.
            ("unset", [c1], unset, None, 255,
             {c1: [self.downloading(c1), "saved:" + c1,
                   "A VS Code server is already in place at " + d1 +
                   "/server; VSCODE_PREBAKE_KEEP_EXISTING=1 keeps it",
                   FAIL + "unexpected contents in " + d1 + ", expected "
                   "exactly one directory"]},
             [self.rig.commit_path(c1)], 0),
        ]
        for label, baked, set_up, value, status, lines, asked, installs \
                in cases:
            with self.subTest(label):
                base = self.bake(baked, BOTH) if baked else self.new_base()
                commits, clients = set_up(base)
                before = tree(self.server_dir(c1, base)) if status else None
                runnable = self.runnable(base, lines)
                requests, calls = len(self.rig.requests), len(log_lines(self.log))
                proc = self.run_clients(commits, clients, base=base,
                                        VSCODE_PREBAKE_KEEP_EXISTING=value)
                self.assertEqual(proc.stderr, "")
                self.assertEqual(proc.returncode, status, proc.stdout)
                for commit, want in lines.items():
                    self.assertEqual(self.lines_of(proc.stdout, commit),
                                     [l for w in want
                                      for l in self.expand(w, commit, base)])
                self.assertEqual(
                    collections.Counter(r.path for r in
                                        self.rig.requests[requests:]),
                    collections.Counter(asked))
                self.assertEqual(len(log_lines(self.log)) - calls, installs)
                if status:
                    # Left untouched; without the setting the unpack adds its
                    # second tree beside the first, as it always did.
                    after = tree(self.server_dir(c1, base))
                    if value is None:
                        after = {k: after.get(k) for k in before}
                    self.assertEqual(after, before)
                else:
                    self.assertEqual(proc.stdout.count("\n"),
                                     sum(len(self.expand(w, c, base))
                                         for c, ws in lines.items()
                                         for w in ws))
                    after = self.runnable(base, lines)
                    self.assertEqual({m for m, _ in after.values()}, {0o755})
                    # What was runnable already is not even chmodded again,
                    # which would copy it up into an image's new layer.
                    for path, (mode, ctime) in runnable.items():
                        if mode == 0o755:
                            self.assertEqual(os.stat(path).st_ctime_ns,
                                             ctime, path)

    def test_a_commit_listed_twice_is_one_server_in_the_summary(self):
        commit = "4ee90004"
        self.serve_both(commit)
        proc = self.run_clients([commit, commit], "", base=self.new_base(),
                                VSCODE_PREBAKE_KEEP_EXISTING="1",
                                VSCODE_PREBAKE_PROGRESS="0")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertRegex(proc.stdout.splitlines()[-1],
                         r"^Provisioned 1 VS Code server \(0 from the cache, "
                         r"1 downloaded, [0-9.]+ MB in [0-9.]+ s\) and "
                         r"installed into each$")

    def runnable(self, base, commits):
        """{path: (mode, ctime)} of the programs that get 0755."""
        out = {}
        for commit in commits:
            server = os.path.join(self.server_dir(commit, base), "server")
            for rel in ("node", "bin/code-server", "bin/helpers/browser.sh",
                        "bin/helpers/check-requirements.sh"):
                path = os.path.join(server, rel)
                if os.path.exists(path):
                    st = os.stat(path)
                    out[path] = (st.st_mode & 0o7777, st.st_ctime_ns)
        return out

    def expand(self, word, commit, base):
        """The lines a short word in the table stands for."""
        kind, _, rest = word.partition(":")
        if kind == "keep":
            return [self.keeping(rest, base)]
        if kind == "keepcli":
            return [self.keeping_cli(rest, base)]
        if kind == "link":
            return [self.linked(rest, base)]
        if kind == "cli":
            return self.cli_lines(rest, base)
        if kind == "progress":
            return self.progress(rest, base=base)
        if kind == "saved":
            return [self.saved(rest, base)]
        return [word.replace("{d1}", self.server_dir(commit, base))]

    def test_kept_server_leaves_no_leftovers(self):
        # A re-run without the setting leaves a second tree beside server;
        # a killed one, a partial archive; a link there points elsewhere.
        c1 = "4ee90004"
        self.serve_both(c1)
        base = self.bake([c1])
        d1 = self.server_dir(c1, base)
        proc = self.run_clients([c1], "", base=base)
        self.assertEqual(proc.returncode, 255, proc.stdout)
        outside = os.path.join(self.work, "outside")
        os.mkdir(outside)
        with open(os.path.join(d1, "vscode-server.tar.gz"), "wb") as f:
            f.write(b"\x1f\x8b partial")
        os.symlink(outside, os.path.join(d1, "link"))
        os.mkfifo(os.path.join(d1, "fifo"))
        self.assertEqual(sorted(os.listdir(d1)), [
            "fifo", "link", "server", TOP, "vscode-server.tar.gz"])
        requests = len(self.rig.requests)
        proc = self.run_clients([c1], "", base=base,
                                VSCODE_PREBAKE_KEEP_EXISTING="1")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""), proc.stdout)
        lines = proc.stdout.splitlines()
        self.assertEqual(lines[0], self.keeping(c1, base))
        self.assertCountEqual(lines[1:], [
            f"Removed leftover {name} at commit {c1}"
            for name in ("fifo", "link", TOP, "vscode-server.tar.gz")])
        self.assertEqual(os.listdir(d1), ["server"])
        self.assertTrue(os.path.isdir(outside))
        self.assertEqual(len(self.rig.requests), requests)

    def test_a_value_other_than_1_or_0_ends_the_run_at_start(self):
        for value in ("yes", "true", " 1"):
            with self.subTest(value):
                proc = self.run_clients(["abc"], VSCODE_PREBAKE_KEEP_EXISTING=value)
                self.check_failed(proc, 1, [
                    f'Invalid VSCODE_PREBAKE_KEEP_EXISTING "{value}": '
                    "expected 1 or 0"])
        self.assertEqual(self.rig.connects, [])
        self.assertEqual(os.listdir(self.base), [])


if __name__ == "__main__":
    unittest.main()
