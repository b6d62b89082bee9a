"""The lines that make a build log followable: the line that names a failed
commit right before the failure line, the line that announces each install,
and the progress lines and summary of VSCODE_PREBAKE_PROGRESS.

These runs keep the whole output (rig.run_tool with raw=True)."""

import os
import re
import unittest

from rig import Archive, Hangup, Rig, Status, Stream
from server_builds import (DATA_LEFT, cli_build, server_build,
                           streamed_server_build)
from test_provision import PACKAGE, ProvisionTest, lone_file_archive

FAIL_DL = "Error downloading binary: "
FAIL_INSTALL = ("Error installing extension: error installing extension: "
                "error waiting for command: exit status 1")


def slow(data):
    """An archive that takes a few seconds, so that the run ends first."""
    return Archive(data, chunk=256, pause=1)


class FailureLineTest(ProvisionTest):
    def test_failure_names_its_commit_right_before_the_failure_line(self):
        url, cli_url = self.rig.commit_url, self.rig.cli_url
        cases = [
            # label, commits, commit -> response, commit -> CLI response,
            # failed commit, what it names, last line or its prefix (...)
            ("404 among three", ["a1", "b2", "c3"],
             {"a1": slow(server_build()), "b2": Status(404),
              "c3": slow(server_build())}, {},
             "b2", lambda: f"VS Code server binary from {url('b2')}",
             FAIL_DL + "error downloading binary: server returned status "
             "code 404"),
            ("reset", ["d4"], {"d4": Hangup(reset=True)}, {},
             "d4", lambda: f"VS Code server binary from {url('d4')}",
             FAIL_DL + "error downloading binary: ..."),
            ("layout", ["e5"], {"e5": Archive(lone_file_archive())}, {},
             "e5", lambda: self.server_dir("e5"),
             FAIL_DL + f"unexpected contents in {self.server_dir('e5')}, "
             "expected exactly one directory"),
            ("CLI", ["f6"], {"f6": Archive(server_build())},
             {"f6": Status(404)},
             "f6", lambda: f"VS Code CLI from {cli_url('f6')}",
             FAIL_DL + "error downloading CLI: server returned status code "
             "404"),
            ("install", ["a7", "b8"],
             {"a7": Archive(server_build()),
              "b8": Archive(server_build(
                  code_server="#!/bin/sh\necho refused\nexit 1\n"))}, {},
             "b8", lambda: "installing extensions into "
             f"{self.server_dir('b8')}/server", FAIL_INSTALL),
        ]
        for label, commits, responses, cli, failed, what, last in cases:
            with self.subTest(label):
                for commit, response in responses.items():
                    self.serve(commit, response)
                for commit, response in cli.items():
                    self.rig.serve(self.rig.cli_path(commit), response)
                env = self.rig.env(
                    VSCODE_PREBAKE_CLIENTS="remote-ssh" if cli else None)
                proc = self.run_list(commits, env=env, raw=True)
                self.assertEqual(proc.stderr, "")
                self.assertEqual(proc.returncode, 255, proc.stdout)
                lines = proc.stdout.splitlines()
                self.assertTrue(proc.stdout.endswith("\n"))
                self.assertEqual(lines[-2], f"Failed at commit {failed}: "
                                 f"{what()}")
                if last.endswith("..."):
                    self.assertTrue(lines[-1].startswith(last[:-3]), lines)
                else:
                    self.assertEqual(lines[-1], last)
                self.assertEqual(
                    [l for l in lines if l.startswith("Failed at")], [lines[-2]])


class InstallLineTest(ProvisionTest):
    def test_each_install_is_announced_in_list_order(self):
        commits = ["c1", "a2", "b3"]
        for commit in commits:
            self.serve(commit, Archive(server_build(
                code_server='#!/bin/sh\necho "ran $0"\n')))
        proc = self.run_list(commits, raw=True)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        lines = proc.stdout.splitlines()
        want = []
        for commit in commits:
            want += [f"Installing {PACKAGE} into VS Code server at commit "
                     f"{commit}",
                     f"ran {self.server_dir(commit)}/server/bin/code-server"]
        self.assertEqual(lines[-len(want):], want)
        self.assertEqual(len(lines), 3 * len(commits) + len(want))


PROGRESS = re.compile(r"Downloading VS Code server binary at commit (\w+): "
                      r"(\d+\.\d) of (\d+\.\d) MB, \d+\.\d MB/s$")
# Before the answer's head has come, the length is not known yet (seen on a
# slow machine, under emulation).
SO_FAR = re.compile(r"Downloading VS Code server binary at commit (\w+): "
                    r"\d+\.\d MB so far, \d+\.\d MB/s$")
SUMMARY = re.compile(r"Provisioned 3 VS Code servers \(0 from the cache, 3 "
                     r"downloaded, (\d+\.\d) MB in \d+\.\d s\) and installed "
                     r"into each$")


class ProgressTest(ProvisionTest):
    def setUp(self):
        super().setUp()
        # About 440 kB a commit at 150 kB/s: three seconds or so each.
        self.rig.close()
        self.rig = Rig(rate=150_000)
        self.addCleanup(self.rig.close)
        self.build = b"".join(streamed_server_build(1_500_000))

    def run_paced(self, setting):
        commits = ["p1", "p2", "p3"]
        for commit in commits:
            self.serve(commit, Archive(self.build))
        env = self.rig.env(VSCODE_PREBAKE_PROGRESS=setting)
        proc = self.run_list(commits, base=self.new_base(), env=env, raw=True)
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        return commits, proc.stdout.splitlines()

    def test_lines_every_second_grow_and_end_in_the_summary(self):
        commits, lines = self.run_paced("1")
        total = f"{len(self.build) / 1e6:.1f}"
        for commit in commits:
            with self.subTest(commit):
                got = [PROGRESS.match(l) for l in lines]
                got = [m for m in got if m and m.group(1) == commit]
                self.assertGreaterEqual(len(got), 1, lines)
                done = [float(m.group(2)) for m in got]
                self.assertEqual(done, sorted(done))
                self.assertLess(done[0], float(total))
                self.assertEqual({m.group(3) for m in got}, {total})
                # Each comes after its commit's first line, before its saved
                # line.
                mine = [l for l in lines if f" {commit}" in l or
                        f"Stable-{commit}/" in l]
                self.assertTrue(mine[0].startswith("Downloading VS Code "
                                                   "server binary at commit "
                                                   f"{commit} from "), mine)
                early = [l for l in lines if (m := SO_FAR.match(l)) and
                         m.group(1) == commit]
                self.assertTrue(mine[len(got) + len(early) + 1].startswith(
                    "Downloaded "), mine)
        summary = SUMMARY.match(lines[-1])
        self.assertIsNotNone(summary, lines[-1])
        self.assertEqual(summary.group(1), f"{3 * len(self.build) / 1e6:.1f}")

    def test_no_lines_when_off_or_when_downloads_are_short(self):
        for setting, summary in [("0", True), (None, False)]:
            with self.subTest(setting=setting):
                _, lines = self.run_paced(setting)
                self.assertEqual(
                    [l for l in lines if PROGRESS.match(l)], [], lines)
                self.assertEqual(bool(SUMMARY.match(lines[-1])), summary)
                self.assertEqual(len(lines), 3 * 3 + 3 + len(DATA_LEFT) + summary,
                                 lines)

    def test_bad_value_ends_the_run_at_start(self):
        for value in ["abc", "3601", "-1", "1.5"]:
            with self.subTest(value):
                proc = self.run_list(["p1"], raw=True, env=self.rig.env(
                    VSCODE_PREBAKE_PROGRESS=value))
                self.check(proc, 1, [
                    f'Invalid VSCODE_PREBAKE_PROGRESS "{value}": expected a '
                    "whole number from 0 to 3600"])
        self.assertEqual(self.rig.connects, [])


if __name__ == "__main__":
    unittest.main()
