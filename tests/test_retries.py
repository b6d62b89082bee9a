"""Retries of a failed download (VSCODE_PREBAKE_RETRIES) and the stall limit
(VSCODE_PREBAKE_STALL_SECONDS) in whole runs of the built tool.

The waits between attempts are the real ones (1 s, then 2 s, each with up to
half again at random), so every row keeps its number of retries small."""

import os
import random
import re
import time
import unittest

from rig import Archive, Cut, Hangup, Sequence, Stall, Status
from server_builds import cli_build, expected_tree, fake_cli, server_build
from test_faults import FaultTest
from test_provision import TOP, tree

STATUS = "error downloading binary: server returned status code {}"
STATUS_LINE = "Error downloading binary: " + STATUS
RETRY = re.compile(r"Retrying download of VS Code server binary at commit "
                   r"(\S+) in (\d+)\.(\d) s \(attempt (\d+) of (\d+)\): (.*)")
CLI_RETRY = re.compile(r"Retrying download of VS Code CLI at commit (\S+) in "
                       r"(\d+)\.(\d) s \(attempt (\d+) of (\d+)\): (.*)")


def wait_for(path, seen, timeout=60):
    """A callable that waits until path exists and records in seen whether
    it did."""
    def until():
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not os.path.exists(path):
            time.sleep(0.01)
        seen.append(os.path.exists(path))
    return until


class RetryTest(FaultTest):
    commit = "abc123"

    def run_with(self, base, retries=None, stall=None, **extra):
        settings = {"VSCODE_PREBAKE_RETRIES": retries,
                    "VSCODE_PREBAKE_STALL_SECONDS": stall, **extra}
        env = self.rig.env(PREBAKE_FAKE_LOG=self.log, **settings)
        before = len(self.rig.requests)
        proc = self.run_list([self.commit], base=base, env=env)
        return proc, len(self.rig.requests) - before

    def split_retries(self, proc, attempts, pattern=RETRY):
        """Checks the retry lines (the waits double from 1 s, with up to half
        again) and returns their causes and the other lines."""
        causes, others = [], []
        for line in proc.stdout.splitlines():
            m = pattern.fullmatch(line)
            if m is None:
                others.append(line)
                continue
            commit, whole, tenth, k, of, cause = m.groups()
            self.assertEqual((commit, int(k), int(of)),
                             (self.commit, len(causes) + 2, attempts), line)
            wait, nominal = int(whole) + int(tenth) / 10, 2 ** len(causes)
            self.assertTrue(nominal <= wait <= 1.5 * nominal, line)
            causes.append(cause)
        return causes, others


class PassingFailureTest(RetryTest):
    def test_failures_that_can_pass_are_tried_again(self):
        build = server_build()
        # The first body holds members that the second lacks; the reset
        # comes once the unpack has written one of them.
        first = server_build(extra=[
            (TOP + "/first-only", "dir", None),
            (TOP + "/first-only/file", "file", b"from the first attempt\n"),
            (TOP + "/noise", "file", random.Random(5).randbytes(1 << 20))])
        noisy = server_build(extra=[
            (TOP + "/noise", "file", random.Random(6).randbytes(300000))])
        cache = os.path.join(self.work, "cache")
        rows = [
            # label, first answers, retries, stall, expected causes (a cause
            # ending in "*" is a prefix)
            ("503 twice", [Status(503), Status(503)], "3", None,
             [STATUS.format(503)] * 2),
            ("reset mid-body", ["reset"], "1", None,
             ["error saving binary: *"]),
            # The update service redirects to a download host, which resets
            # the connection before answering.
            ("reset at byte 0 behind a redirect", [Hangup(reset=True)], "1",
             None, ["error downloading binary: *"]),
            ("stall after half a body", [Stall(noisy)], "1", "2",
             ["error downloading binary: no data received for 2 s"]),
        ]
        for label, answers, retries, stall, want in rows:
            with self.subTest(label):
                base = self.new_base()
                server_dir = self.server_dir(self.commit, base)
                seen = []
                if answers == ["reset"]:
                    # A tree left by a killed run, which the unpack merges
                    # into: what it held stays through the retry.
                    os.makedirs(os.path.join(server_dir, TOP))
                    with open(os.path.join(server_dir, TOP, "kept"), "w"):
                        pass
                    answers = [Cut(first[:len(first) // 2], len(first),
                                   reset=True, until=wait_for(os.path.join(
                                       server_dir, TOP, "first-only/file"),
                                       seen))]
                final = Sequence(*answers, Archive(build))
                hops = 1 if "redirect" in label else 0
                # Another host: a fresh connection, which libcurl does not
                # try again by itself as it does a reused one.
                self.rig.redirect_chain(self.rig.commit_path(self.commit),
                                        hops, final, hosts=["cdn.rig.test"])
                proc, requests = self.run_with(
                    base, retries, stall,
                    VSCODE_PREBAKE_CACHE=os.path.join(cache, label))
                self.assertEqual((proc.stderr, proc.returncode), ("", 0),
                                 proc.stdout)
                causes, others = self.split_retries(proc, int(retries) + 1)
                self.assertEqual(len(causes), len(want), proc.stdout)
                for cause, pattern in zip(causes, want):
                    if pattern.endswith("*"):
                        self.assertTrue(cause.startswith(pattern[:-1]), cause)
                        self.assertGreater(len(cause), len(pattern), cause)
                    else:
                        self.assertEqual(cause, pattern)
                # Each attempt announces itself; the last one's lines are the
                # usual ones.
                self.assertEqual(others, [self.downloading(self.commit)] *
                                 len(want) + self.progress(self.commit, base=base))
                self.assertEqual(requests, (len(want) + 1) * (hops + 1))
                want_tree = {p: e for p, e in expected_tree().items()}
                if seen:
                    self.assertEqual(seen, [True])
                    want_tree["server"] = ("dir", 0o755)
                    want_tree["server/kept"] = ("file", 0o644)
                self.assertEqual(tree(server_dir), want_tree)
                # The cache holds what finally unpacked.
                self.assertEqual(self.read(os.path.join(
                    cache, label, f"server-linux-x64-{self.commit}.tar.gz")),
                    build)


class CLIRetryTest(RetryTest):
    def test_cli_download_is_tried_again(self):
        commit = self.commit
        # A CLI large enough that the cut comes after part of it is written.
        rand = random.Random(7)
        padding = "".join(f"# {rand.randbytes(32).hex()}\n"
                          for _ in range(60000))
        big_cli = fake_cli(commit) + padding
        cli = cli_build(commit, [("code", "program", big_cli.encode())])
        rows = [
            # label, first answer, expected cause (prefix when ending in "*")
            ("CLI 503", Status(503),
             "error downloading CLI: server returned status code 503"),
            ("CLI reset mid-body", "reset", "error saving CLI: *"),
        ]
        for label, answer, want in rows:
            with self.subTest(label):
                base = self.new_base()
                vscode = os.path.join(base, ".vscode-server")
                seen = []
                if answer == "reset":
                    def cli_written():
                        return any(n.startswith(f".code-{commit}.tmp-") and
                                   os.path.getsize(os.path.join(vscode, n))
                                   for n in os.listdir(vscode))

                    def until():
                        deadline = time.monotonic() + 60
                        while (time.monotonic() < deadline and
                               not cli_written()):
                            time.sleep(0.01)
                        seen.append(cli_written())
                    answer = Cut(cli[:len(cli) // 2], len(cli), reset=True,
                                 until=until)
                self.serve(commit, Archive(server_build()))
                self.rig.serve(self.rig.cli_path(commit),
                               Sequence(answer, Archive(cli)))
                proc, requests = self.run_with(
                    base, "1", VSCODE_PREBAKE_CLIENTS="remote-ssh")
                self.assertEqual((proc.stderr, proc.returncode), ("", 0),
                                 proc.stdout)
                causes, others = self.split_retries(proc, 2, CLI_RETRY)
                self.assertEqual(len(causes), 1, proc.stdout)
                if want.endswith("*"):
                    self.assertTrue(causes[0].startswith(want[:-1]), causes)
                else:
                    self.assertEqual(causes[0], want)
                downloading = (f"Downloading VS Code CLI at commit {commit} "
                               f"from {self.rig.cli_url(commit)}")
                cli_path = os.path.join(vscode, "code-" + commit)
                self.assertEqual(others, self.progress(commit, base=base) + [
                    downloading, downloading, f"Saved VS Code CLI to {cli_path}"])
                self.assertEqual(requests, 3)
                if label == "CLI reset mid-body":
                    self.assertEqual(seen, [True])
                # The second attempt's program alone, from its first byte.
                self.assertEqual(self.read(cli_path), big_cli.encode())
                self.assertEqual(sorted(os.listdir(vscode)),
                                 ["cli", "code-" + commit, "data"])
                self.assertEqual(sorted(os.listdir(self.server_dir(
                    commit, base))), ["server"])


class FinalFailureTest(RetryTest):
    def test_final_failures_and_spent_retries(self):
        rows = [
            # label, answer, retries, requests, last line (a prefix when it
            # ends in ": ")
            ("404", Status(404), "2", 1, STATUS_LINE.format(404)),
            ("403 saved as the archive does not unpack", Status(403), "2", 1,
             "Error downloading binary: error extracting tarball: "),
            ("503 on every attempt", Status(503), "2", 3,
             STATUS_LINE.format(503)),
            ("no retries set", Status(503), None, 1, STATUS_LINE.format(503)),
            ("empty setting", Status(503), "", 1, STATUS_LINE.format(503)),
            ("no retries asked for", Status(503), "0", 1,
             STATUS_LINE.format(503)),
        ]
        for label, answer, retries, want_requests, last in rows:
            with self.subTest(label):
                base = self.new_base()
                self.serve(self.commit, answer)
                proc, requests = self.run_with(base, retries)
                causes, others = self.split_retries(
                    proc, int(retries or 0) + 1)
                self.assertEqual(requests, want_requests)
                self.assertEqual(len(causes), want_requests - 1)
                for cause in causes:
                    self.assertEqual(cause, STATUS.format(503))
                proc.stdout = "".join(l + "\n" for l in others)
                lines = [self.downloading(self.commit)] * want_requests
                if last.endswith(": "):  # The body was saved, then unpacked.
                    self.check_failed(proc, 255, lines + [self.saved(
                        self.commit, base)], last)
                else:
                    self.check_failed(proc, 255, lines + [last])


class BadSettingTest(RetryTest):
    def test_bad_values_end_the_run_before_any_work(self):
        cache = os.path.join(self.work, "cache")
        rows = [
            ("VSCODE_PREBAKE_RETRIES", "x", "0 to 10"),
            ("VSCODE_PREBAKE_RETRIES", "11", "0 to 10"),
            ("VSCODE_PREBAKE_RETRIES", "-1", "0 to 10"),
            ("VSCODE_PREBAKE_RETRIES", " 2", "0 to 10"),
            ("VSCODE_PREBAKE_STALL_SECONDS", "0", "1 to 3600"),
            ("VSCODE_PREBAKE_STALL_SECONDS", "3601", "1 to 3600"),
            ("VSCODE_PREBAKE_STALL_SECONDS", "2s", "1 to 3600"),
        ]
        self.serve(self.commit, Archive(server_build()))
        for name, value, bounds in rows:
            with self.subTest(f"{name}={value}"):
                proc, _ = self.run_with(self.base, VSCODE_PREBAKE_CACHE=cache,
                                        **{name: value})
                self.check_failed(proc, 1, [
                    f'Invalid {name} "{value}": expected a whole number from '
                    f"{bounds}"])
        self.assertEqual(self.rig.connects, [])
        self.assertEqual(tree(self.base), {})
        self.assertFalse(os.path.exists(cache))


if __name__ == "__main__":
    unittest.main()
