"""Whole runs of the built tool with VSCODE_PREBAKE_EXTENSIONS, through the
rig: each server's code-server is called once with every listed package and
ID in order, or not at all for "none"; a bad value stops the run before any
request. The fake code-server records each call's argument list."""

import os
import shutil
import tempfile
import unittest

from named_lines import take_named_lines
from rig import Archive, Rig
from server_builds import server_build

FIXED = "/var/init_data/quorvelin-vs-code.vsix"
SEP = "\x1f"

# One line per call: its path and arguments, joined by SEP so that an
# argument holding a space stays whole. The server of commit "bad" fails.
RECORDING_SERVER = """#!/bin/sh
IFS=$(printf '\\037')
echo "$0$IFS$*" >> "$PREBAKE_LOG"
case "$0" in */Stable-bad/*) echo "cannot install $# arguments" >&2; exit 3;; esac
echo "installed $# arguments"
"""

# Runs the tool with the fixed package in place: a tmpfs on /var in a mount
# namespace of its own.
WITH_FIXED_PACKAGE = (
    "unshare", "-rm", "sh", "-c",
    f"mount -t tmpfs tmpfs /var && mkdir {os.path.dirname(FIXED)} && "
    f': > {FIXED} && exec "$@"', "sh")


def flags(*items):
    return [arg for item in items for arg in ("--install-extension", item)]


class ExtensionsTest(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.addCleanup(self.rig.close)
        self.dir = tempfile.mkdtemp(prefix="prebake-ext-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.home = os.path.join(self.dir, "home")
        self.log = os.path.join(self.dir, "log")
        self.pkg_a = os.path.join(self.dir, "team a.vsix")
        self.pkg_b = os.path.join(self.dir, "pkgs", "b-1.0.0.vsix")
        os.mkdir(os.path.dirname(self.pkg_b))
        # A package is what ends in .vsix, in any case; a real package
        # without the suffix is none, as for code-server.
        for path in (self.pkg_a, self.pkg_b, os.path.join(self.dir, "-x.vsix"),
                     os.path.join(self.dir, "x.VSIX"),
                     os.path.join(self.dir, "team-notes")):
            with open(path, "wb") as f:
                f.write(b"PK\x03\x04")
        for commit in ("one", "two", "bad", "three"):
            self.rig.serve(self.rig.commit_path(commit),
                           Archive(server_build(code_server=RECORDING_SERVER)))

    def run_list(self, commits, value, prefix=(), listed=FIXED, **extra):
        """Runs the tool; proc.stdout is without the lines that announce each
        install (checked to name `listed`) and name a failed commit, and
        proc.installs lists the commits announced."""
        shutil.rmtree(self.home, ignore_errors=True)
        os.mkdir(self.home)
        if os.path.exists(self.log):
            os.remove(self.log)
        path = os.path.join(self.dir, "releases.csv")
        with open(path, "w") as f:
            f.writelines(f"1.{i}.0,{c}\n" for i, c in enumerate(commits))
        env = self.rig.env(PREBAKE_LOG=self.log,
                           VSCODE_PREBAKE_EXTENSIONS=value, **extra)
        proc = self.rig.run_tool([self.home, path], env=env, prefix=prefix,
                                 cwd=self.dir, raw=True)
        self.assertEqual(proc.stderr, "")
        proc.installs = [line.rsplit(" ", 1)[1]
                         for line in proc.stdout.splitlines()
                         if line.startswith("Installing ")]
        proc.stdout = take_named_lines(proc.stdout, package=listed)
        return proc

    def program(self, commit):
        return os.path.join(self.home, ".vscode-server", "cli", "servers",
                            f"Stable-{commit}", "server", "bin", "code-server")

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line.split(SEP) for line in f.read().splitlines()]

    def test_one_call_per_server_with_every_item_in_order(self):
        commits = ["one", "two", "three"]
        cases = [
            # label, value (None: unset), the items passed on, in order
            ("unset", None, [FIXED]),
            ("empty", "", [FIXED]),
            ("two paths and an ID",
             f" {self.pkg_a} ,ms-python.python@2024.2.0,\tpkgs/b-1.0.0.vsix ",
             [self.pkg_a, "ms-python.python@2024.2.0", "pkgs/b-1.0.0.vsix"]),
            ("a package named like an option", "-x.vsix,a.b",
             ["./-x.vsix", "a.b"]),
            ("the suffix in capitals", "x.VSIX", ["x.VSIX"]),
            ("none", "none", []),
        ]
        for label, value, items in cases:
            with self.subTest(label):
                proc = self.run_list(commits, value, listed=", ".join(items))
                self.assertEqual(proc.returncode, 0, proc.stdout)
                want = [[self.program(c), *flags(*items)]
                        for c in commits] if items else []
                self.assertEqual(self.calls(), want)
                self.assertEqual(proc.installs, commits if items else [])
                for c in commits:
                    self.assertTrue(os.path.isfile(self.program(c)), c)
                installed = [l for l in proc.stdout.splitlines()
                             if l.startswith("installed ")]
                self.assertEqual(len(installed), len(want))

    def test_summary_of_a_run_that_installs_nothing(self):
        proc = self.run_list(["one", "two"], "none",
                             VSCODE_PREBAKE_PROGRESS="0")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertRegex(proc.stdout.splitlines()[-1],
                         r"^Provisioned 2 VS Code servers \(0 from the cache, "
                         r"2 downloaded, [0-9.]+ MB in [0-9.]+ s\)$")

    def test_fixed_package_listed_with_others(self):
        proc = self.run_list(["one", "two"], f"a.b,{FIXED},{self.pkg_a}",
                             prefix=WITH_FIXED_PACKAGE,
                             listed=f"a.b, {FIXED}, {self.pkg_a}")
        if "unshare" in proc.stdout or "mount" in proc.stdout:
            self.skipTest(f"no mount namespace here: {proc.stdout.strip()}")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertEqual(self.calls(), [
            [self.program(c), *flags("a.b", FIXED, self.pkg_a)]
            for c in ("one", "two")])

    def test_bad_value_stops_the_run_before_any_request(self):
        missing = os.path.join(self.dir, "missing.vsix")
        cases = [
            (f"a.b,{missing}", "VSCODE_PREBAKE_EXTENSIONS names a package that "
             f"cannot be read: {missing}: No such file or directory"),
            ("a.b,python", "VSCODE_PREBAKE_EXTENSIONS names neither a package "
             "file nor an extension ID: python"),
            ("a.b,./team-notes", "VSCODE_PREBAKE_EXTENSIONS names neither a "
             "package file nor an extension ID: ./team-notes"),
            ("gone.VSIX", "VSCODE_PREBAKE_EXTENSIONS names a package that "
             "cannot be read: gone.VSIX: No such file or directory"),
            ("a.b\nc.d", "VSCODE_PREBAKE_EXTENSIONS names neither a package "
             'file nor an extension ID: "a.b\\x0ac.d"'),
            ("a.b,,c.d", "VSCODE_PREBAKE_EXTENSIONS has an empty item (item 2)"),
            ("none,a.b", "VSCODE_PREBAKE_EXTENSIONS lists none beside other "
             "items; none stands alone"),
        ]
        for value, line in cases:
            with self.subTest(value):
                before = len(self.rig.connects)
                proc = self.run_list(["one"], value)
                self.assertEqual((proc.returncode, proc.stdout), (1, line + "\n"))
                self.assertEqual(len(self.rig.connects), before)
                self.assertEqual(os.listdir(self.home), [])

    def test_failure_on_the_second_server_ends_the_run(self):
        proc = self.run_list(["one", "bad", "three"], f"{self.pkg_a},a.b",
                             listed=f"{self.pkg_a}, a.b")
        self.assertEqual(proc.returncode, 255)
        self.assertTrue(proc.stdout.endswith(
            "cannot install 4 arguments\n"
            "Error installing extension: error installing extension: "
            "error waiting for command: exit status 3\n"), proc.stdout)
        self.assertEqual([call[0] for call in self.calls()],
                         [self.program("one"), self.program("bad")])
        self.assertEqual(proc.installs, ["one", "bad"])
        self.assertTrue(os.path.isfile(self.program("three")))


if __name__ == "__main__":
    unittest.main()
