"""Whole runs of the built tool with VSCODE_PREBAKE_CLIENTS: the editor's CLI
beside each server for Remote-SSH (code-<commit>), and the bin/<commit> link
for Dev Containers, checked the way those clients check a home on connect
(home_check.py). Every download goes through the rig's proxy on 127.0.0.1."""

import gzip
import os
import re
import shutil
import stat
import time
import unittest

from home_check import check_home
from rig import Archive, Status
from server_builds import cli_build, cli_version, log_lines, server_build
from test_cache import CacheTest
from test_faults import FaultTest, _kill_listed

BOTH = "remote-ssh,dev-containers"
FAIL = "Error downloading binary: "


class ClientTest(FaultTest):
    def run_clients(self, commits, clients=BOTH, base=None, **env):
        env = self.rig.env(PREBAKE_FAKE_LOG=self.log,
                           VSCODE_PREBAKE_CLIENTS=clients, **env)
        return self.run_list(commits, base=base, env=env)

    def serve_both(self, commit, cli=None):
        self.serve(commit, Archive(server_build()))
        self.rig.serve(self.rig.cli_path(commit),
                       Archive(cli if cli is not None else cli_build(commit)))

    def vscode(self, base=None):
        return os.path.join(base or self.base, ".vscode-server")

    def cli_file(self, commit, base=None):
        return os.path.join(self.vscode(base), "code-" + commit)

    def link_path(self, commit, base=None):
        return os.path.join(self.vscode(base), "bin", commit)

    def cli_lines(self, commit, base=None):
        return [f"Downloading VS Code CLI at commit {commit} from "
                f"{self.rig.cli_url(commit)}",
                f"Saved VS Code CLI to {self.cli_file(commit, base)}"]

    def linked(self, commit, base=None):
        return (f"Linked {self.link_path(commit, base)} to "
                f"../cli/servers/Stable-{commit}/server")

    def lines_of(self, stdout, commit):
        return [l for l in stdout.splitlines()
                if f"commit {commit} " in l or f"Stable-{commit}" in l
                or l.endswith(f"code-{commit}") or f"/bin/{commit} " in l]

    def assert_no_leftovers(self, base=None):
        """No temporary CLI file is left in .vscode-server."""
        self.assertEqual([n for n in os.listdir(self.vscode(base))
                          if n.startswith(".")], [])


class LayoutTest(ClientTest):
    def test_both_clients_find_their_server(self):
        # Seven at once: the CLI checks start while other CLIs are written.
        commits = [f"c11e000{i}" for i in range(7)]
        for commit in commits:
            self.serve_both(commit)
        proc = self.run_clients(commits)
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        for commit in commits:
            self.assertEqual(self.lines_of(proc.stdout, commit),
                             self.progress(commit) + [self.linked(commit)] +
                             self.cli_lines(commit))
        # Six lines a commit, and the note of seven CLIs for Remote-SSH.
        self.assertEqual(len(proc.stdout.splitlines()), 6 * len(commits) + 1)
        self.assertEqual(len(log_lines(self.log)), len(commits))
        self.assertCountEqual(
            [r.path for r in self.rig.requests],
            [p for c in commits
             for p in (self.rig.commit_path(c), self.rig.cli_path(c))])

        for commit in commits:
            st = os.lstat(self.cli_file(commit))
            self.assertTrue(stat.S_ISREG(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
            self.assertEqual(os.readlink(self.link_path(commit)),
                             f"../cli/servers/Stable-{commit}/server")
            # The CLI archive does not stay beside the server.
            self.assertEqual(os.listdir(self.server_dir(commit)), ["server"])
        self.assert_no_leftovers()
        lines = check_home(self.base, BOTH, commits)
        self.assertIn(f"remote-ssh: ~/.vscode-server/code-{commits[0]} "
                      f"--version: {cli_version(commits[0])}", lines)

        # As after COPY --from into another home: the link still resolves.
        moved = os.path.join(self.work, "elsewhere")
        shutil.copytree(self.vscode(), os.path.join(moved, ".vscode-server"),
                        symlinks=True)
        shutil.rmtree(self.vscode())
        check_home(moved, BOTH, commits)

    def test_cli_times_follow_the_list(self):
        def note(commits):
            return ("Remote-SSH keeps the 5 newest CLIs: connecting may "
                    f"remove the {len(commits)} oldest ({', '.join(commits)})")

        def mtimes(commits):
            return [os.lstat(self.cli_file(c)).st_mtime_ns for c in commits]

        commits = [f"71e0000{i}" for i in range(7)]
        for i, commit in enumerate(commits):
            self.serve(commit, Archive(server_build()))
            # The first rows' CLIs come slowest, so they are placed last.
            self.rig.serve(self.rig.cli_path(commit),
                           Archive(cli_build(commit), chunk=64,
                                   pause=0.05 * (len(commits) - i)))
        proc = self.run_clients(commits, "remote-ssh")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""), proc.stdout)
        saved = [l for l in proc.stdout.splitlines()
                 if l.startswith("Saved VS Code CLI")]
        self.assertNotEqual(saved, [self.cli_lines(c)[1] for c in commits])
        times = mtimes(commits)
        self.assertEqual([b - a for a, b in zip(times, times[1:])],
                         [10**9] * 6)
        self.assertIn(note(commits[:2]), proc.stdout.splitlines())

        # A re-run keeps those seven untouched; the new CLI, listed first, is
        # still the newest, and a commit listed twice counts at its later row.
        # The note names the oldest CLIs: kept ones, listed after the new
        # rows, and one that the list does not name.
        new, again = "71e00007", "71e00008"
        self.serve_both(new)
        self.serve_both(again)
        proc = self.run_clients([new, again] + commits[1:] + [again],
                                "remote-ssh", VSCODE_PREBAKE_KEEP_EXISTING="1")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""), proc.stdout)
        self.assertEqual(mtimes(commits), times)
        first, last = mtimes([new, again])
        self.assertGreater(first, times[-1])
        self.assertEqual(last - first, 10**9)
        self.assertIn(note(commits[:4]), proc.stdout.splitlines())

    def test_each_client_alone(self):
        commit = "c11e0013"
        self.serve_both(commit)
        cases = [("remote-ssh", self.cli_lines(commit), ["code-" + commit]),
                 (" dev-containers ,", [self.linked(commit)], ["bin"]),
                 ("remote-ssh,dev-containers,remote-ssh",
                  [self.linked(commit)] + self.cli_lines(commit),
                  ["bin", "code-" + commit])]
        for clients, extra, made in cases:
            with self.subTest(clients):
                base = self.new_base()
                asked = len(self.rig.requests)
                proc = self.run_clients([commit], clients, base=base)
                self.check(proc, 0, self.progress(commit, base=base) + [
                    l.replace(self.base, base) for l in extra])
                self.assertEqual(sorted(os.listdir(self.vscode(base))),
                                 sorted(["cli", "data"] + made))
                self.assertEqual(len(self.rig.requests) - asked,
                                 1 + ("remote-ssh" in clients))
                check_home(base, clients, [commit])

    def test_unknown_client_ends_the_run_at_start(self):
        cache = os.path.join(self.work, "cache")
        for clients, word in [("ssh", "ssh"),
                              ("remote-ssh, Dev-Containers", "Dev-Containers")]:
            with self.subTest(clients):
                proc = self.run_clients(["abc"], clients,
                                        VSCODE_PREBAKE_CACHE=cache)
                self.check_failed(proc, 1, [
                    f"VSCODE_PREBAKE_CLIENTS names an unknown client: {word} "
                    "(known: remote-ssh, dev-containers)"])
        self.assertEqual(self.rig.connects, [])
        self.assertEqual(os.listdir(self.base), [])
        self.assertFalse(os.path.exists(cache))


def process_gone(pid):
    """The process has ended, or is a zombie that nobody reaps; a killed one
    may take a moment to die."""
    for _ in range(1000):
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return True
        if state in ("Z", "X"):
            return True
        time.sleep(0.01)
    return False


def tar_gz(members):
    return cli_build("unused", members=members)


class ClientFaultTest(ClientTest):
    def test_failures(self):
        commit = "badc0de1"
        code = b"#!/bin/sh\nexit 0\n"
        # A CLI whose --version never ends, and a process it started.
        pids = os.path.join(self.work, "cli-pids")
        endless = (f"#!/bin/sh\necho $$ >> '{pids}'\nsleep 1000 &\n"
                   f"echo $! >> '{pids}'\nwait\n").encode()
        self.addCleanup(_kill_listed, pids)
        target = f"../cli/servers/Stable-{commit}/server"
        cases = [
            # label, CLI response, thing at bin/<commit>, line or prefix
            ("404", Status(404), None, FAIL + "error downloading CLI: server "
             "returned status code 404"),
            ("two members",
             Archive(tar_gz([("code", "program", code),
                             ("README", "file", b"hi\n")])), None,
             FAIL + 'error extracting CLI: the archive holds a second member '
             '"README" after "code"'),
            ("another name",
             Archive(tar_gz([("bin/code", "program", code)])), None,
             FAIL + 'error extracting CLI: the archive holds "bin/code", '
             'expected only "code"'),
            ("a link", Archive(tar_gz([("code", "symlink", "/bin/sh")])),
             None, FAIL + 'error extracting CLI: "code" is a symbolic link to '
             '"/bin/sh", expected a regular file'),
            ("a hard link", Archive(tar_gz([("code", "hardlink", "x")])),
             None, FAIL + 'error extracting CLI: "code" is a hard link to "x", '
             'expected a regular file'),
            ("cut archive", Archive(cli_build(commit)[:-6]), None,
             FAIL + "error extracting CLI: "),
            ("exits 1 on --version",
             Archive(tar_gz([("code", "program", b"#!/bin/sh\nexit 1\n")])),
             None, re.compile(re.escape(FAIL) + r"error checking CLI: \S+/"
                              r"\.vscode-server/\.code-badc0de1\.tmp-\w+ "
                              r"--version: exit status 1$")),
            ("never ends on --version",
             Archive(tar_gz([("code", "program", endless)])),
             None, re.compile(re.escape(FAIL) + r"error checking CLI: \S+/"
                              r"\.vscode-server/\.code-badc0de1\.tmp-\w+ "
                              r"--version: still running after 30 s, "
                              r"killed$")),
            ("a file at bin/<c>", None, "file",
             f"{FAIL}error linking server: {{link}} is a regular file, not a "
             f"link to {target}"),
            ("another link at bin/<c>", None, "link",
             f"{FAIL}error linking server: {{link}} is a link to ../elsewhere, "
             f"not a link to {target}"),
        ]
        for label, response, in_the_way, want in cases:
            with self.subTest(label):
                base = self.new_base()
                self.serve_both(commit)
                if response is not None:
                    self.rig.serve(self.rig.cli_path(commit), response)
                link = self.link_path(commit, base)
                if in_the_way:
                    os.makedirs(os.path.dirname(link))
                    if in_the_way == "file":
                        with open(link, "w") as f:
                            f.write("mine\n")
                    else:
                        os.symlink("../elsewhere", link)
                proc = self.run_clients([commit], base=base)
                self.assertEqual(proc.returncode, 255, proc.stdout)
                self.assertEqual(proc.stderr, "")
                last = proc.stdout.splitlines()[-1]
                if isinstance(want, str):
                    want = want.replace("{link}", link)
                    self.assertTrue(last.startswith(want), last)
                    if not want.endswith(": "):
                        self.assertEqual(last, want)
                else:
                    self.assertRegex(last, want)
                self.assertFalse(os.path.lexists(self.cli_file(commit, base)))
                self.assert_no_leftovers(base)
                self.assertFalse(os.path.exists(self.log))
                if in_the_way == "file":
                    with open(link) as f:
                        self.assertEqual(f.read(), "mine\n")
                elif in_the_way == "link":
                    self.assertEqual(os.readlink(link), "../elsewhere")
        with open(pids) as f:
            listed = [int(p) for p in f.read().split()]
        self.assertEqual(len(listed), 2)
        for pid in listed:
            self.assertTrue(process_gone(pid), f"process {pid} left running")

    def test_failed_check_leaves_no_other_cli_behind(self):
        # One CLI fails its check while another is still in its own: the
        # run ends at once, and neither temporary file stays.
        pids = os.path.join(self.work, "cli-pids")
        self.addCleanup(_kill_listed, pids)
        started = os.path.join(self.work, "started")
        endless = (f"#!/bin/sh\necho $$ >> '{pids}'\ntouch '{started}'\n"
                   "sleep 1000 &\n"
                   f"echo $! >> '{pids}'\nwait\n").encode()
        failing = (f"#!/bin/sh\nwhile [ ! -e '{started}' ]; do sleep 0.1; "
                   "done\nexit 1\n").encode()
        for commit, code in (("badc0de2", failing), ("badc0de3", endless)):
            self.serve(commit, Archive(server_build()))
            self.rig.serve(self.rig.cli_path(commit),
                           Archive(tar_gz([("code", "program", code)])))
        proc = self.run_clients(["badc0de2", "badc0de3"])
        self.assertEqual(proc.returncode, 255, proc.stdout)
        self.assertRegex(proc.stdout.splitlines()[-1],
                         re.escape(FAIL) + r"error checking CLI: \S+"
                         r"\.code-badc0de2\.tmp-\w+ --version: exit status 1$")
        self.assert_no_leftovers()

    def test_link_already_in_place_is_kept(self):
        commit = "c11e0014"
        self.serve(commit, Archive(server_build()))
        link = self.link_path(commit)
        os.makedirs(os.path.dirname(link))
        os.symlink(f"../cli/servers/Stable-{commit}/server", link)
        proc = self.run_clients([commit], "dev-containers")
        self.check(proc, 0, self.progress(commit) + [self.linked(commit)])
        check_home(self.base, "dev-containers", [commit])


class ClientCacheTest(CacheTest, ClientTest):
    def cli_cache_file(self, commit):
        return os.path.join(self.cache, f"cli-alpine-x64-{commit}.tar.gz")

    def run_cached_clients(self, commits, base=None):
        return self.run_clients(commits, base=base,
                                VSCODE_PREBAKE_CACHE=self.cache)

    def test_warm_run_makes_no_cli_request(self):
        commit = "c11e0015"
        self.serve_both(commit)
        cold = self.run_cached_clients([commit])
        self.assertEqual(cold.returncode, 0, cold.stdout)
        self.assert_cache_holds({
            os.path.basename(self.cache_file(commit)): server_build(),
            os.path.basename(self.cli_cache_file(commit)): cli_build(commit)})
        asked = len(self.rig.requests)
        home = self.new_base()
        warm = self.run_cached_clients([commit], base=home)
        self.check(warm, 0, self.using(commit, base=home) + [
            self.linked(commit, home),
            f"Using cached VS Code CLI at commit {commit} from "
            f"{self.cli_cache_file(commit)}",
            f"Saved VS Code CLI to {self.cli_file(commit, home)}"])
        self.assertEqual(len(self.rig.requests), asked)
        check_home(home, BOTH, [commit])

    def test_damaged_or_failing_cli_archives(self):
        commit = "c11e0016"
        self.serve(commit, Archive(server_build()))
        bad_crc = bytearray(cli_build(commit))
        bad_crc[-8] ^= 0xFF
        self.seed(commit, server_build())
        with open(self.cli_cache_file(commit), "wb") as f:
            f.write(bad_crc)
        proc = self.run_cached_clients([commit])
        self.check_failed(proc, 255, self.using(commit) + [
            self.linked(commit),
            f"Using cached VS Code CLI at commit {commit} from "
            f"{self.cli_cache_file(commit)}"],
            f"{FAIL}error extracting CLI: {self.cli_cache_file(commit)}: ")
        self.assertEqual(self.rig.connects, [])
        self.assertFalse(os.path.lexists(self.cli_file(commit)))

        # A cached CLI that does not run names its file too.
        with open(self.cli_cache_file(commit), "wb") as f:
            f.write(tar_gz([("code", "program", b"#!/bin/sh\nexit 1\n")]))
        proc = self.run_cached_clients([commit], base=self.new_base())
        self.assertEqual(proc.returncode, 255, proc.stdout)
        self.assertIn(f"error checking CLI: {self.cli_cache_file(commit)}: ",
                      proc.stdout)

        # A downloaded CLI that fails its check keeps the commit's server
        # archive out of the cache as well as its own.
        shutil.rmtree(self.cache)
        self.rig.serve(self.rig.cli_path(commit), Archive(
            tar_gz([("code", "program", b"#!/bin/sh\nexit 1\n")])))
        proc = self.run_cached_clients([commit], base=self.new_base())
        self.assertEqual(proc.returncode, 255, proc.stdout)
        self.assertIn("error checking CLI: ", proc.stdout)
        self.assertEqual(os.listdir(self.cache), [])


if __name__ == "__main__":
    unittest.main()
