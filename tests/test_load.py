"""Whole runs of the built tool under load: long release lists, and an
archive of gigabytes that the rig makes as it sends it."""

import gzip
import io
import os
import shutil
import tarfile
import tempfile
import unittest

from rig import Archive, Status, Stream
from server_builds import (STREAM_POOL, log_lines, server_build,
                           streamed_server_build)
from test_provision import ProvisionTest

PACKAGE = "/var/init_data/quorvelin-vs-code.vsix"
TOP = "vscode-server-linux-x64"
TIME = "/usr/bin/time"


def _sanitized(tool):
    """Whether tool is a sanitizer build, whose memory use says nothing about
    the tool's own."""
    with open(tool, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


class LoadTest(ProvisionTest):
    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.work, "code-server.log")
        self.env = self.rig.env(PREBAKE_FAKE_LOG=self.log)

    def write_list(self, commits):
        path = os.path.join(self.work, "list.csv")
        with open(path, "w") as f:
            f.writelines(f"1.{i}.0,{c}\n" for i, c in enumerate(commits))
        return path

    def test_two_hundred_rows_seven_downloads_at_a_time(self):
        commits = [f"{i:03d}" + "ab" * 19 for i in range(200)]
        # Small pieces with pauses keep each download open long enough for
        # the others to overlap it.
        slow = Archive(server_build(), chunk=512, pause=0.01)
        for c in commits:
            self.serve(c, slow)
        proc = self.rig.run_tool([self.base, self.write_list(commits)],
                                 env=self.env, timeout=300)
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.returncode, 0, proc.stdout[-2000:])
        self.assertCountEqual(proc.stdout.splitlines(),
                              [l for c in commits for l in self.progress(c)])
        self.assertEqual(log_lines(self.log), [
            f"{self.server_dir(c)}/server/bin/code-server "
            f"--install-extension {PACKAGE}" for c in commits])
        for c in commits:
            self.assertEqual(os.listdir(self.server_dir(c)), ["server"])
        self.assertEqual(len(self.rig.requests), 200)
        self.assertLessEqual(self.rig.max_in_flight, 7)
        # Checks the measurement itself: with seven workers and slow bodies
        # the downloads cannot all have run one after another.
        self.assertGreater(self.rig.max_in_flight, 1)

    def test_long_list_whose_first_row_fails_ends_at_once(self):
        commits = [f"{i:06d}" + "cd" * 17 for i in range(100000)]
        self.serve(commits[0], Status(404, b"not here"))
        # The rows that workers can take before the first fails stay in the
        # middle of their downloads.
        stuck = Archive(server_build(), chunk=64, pause=1)
        for c in commits[1:50]:
            self.serve(c, stuck)
        proc = self.rig.run_tool([self.base, self.write_list(commits)],
                                 env=self.env, timeout=120)
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.returncode, 255)
        lines = proc.stdout.splitlines()
        failure = ("Error downloading binary: error downloading binary: "
                   "server returned status code 404")
        self.assertEqual(lines.count(failure), 1, proc.stdout)
        self.assertTrue(all(l == failure or l.startswith("Downloading ")
                            for l in lines), proc.stdout)
        self.assertIn(self.downloading(commits[0]), lines)
        self.assertLessEqual(len(self.rig.requests), 8)
        servers = os.path.join(self.base, ".vscode-server", "cli", "servers")
        self.assertLessEqual(len(os.listdir(servers)), 8)
        self.assertEqual(log_lines(self.log), [])

    @unittest.skipIf(_sanitized(os.environ["PREBAKE_TOOL"]),
                     "peak memory is measured on the plain build only")
    @unittest.skipUnless(os.path.exists(TIME),
                         f"{TIME} (Debian package time) measures peak memory")
    def test_peak_memory_does_not_grow_with_the_archive(self):
        small = self.unpacked_peak_kib(50 << 20)
        big = self.unpacked_peak_kib(2 << 30)
        # Under an emulator the resident set is mostly the emulator's own, so
        # only the growth says something about the tool there.
        if not os.environ.get("PREBAKE_EMULATOR"):
            self.assertLess(small, 32 * 1024)
            self.assertLess(big, 32 * 1024)
        self.assertLessEqual(big, small * 1.10 + 2048, (small, big))

    def test_member_thirty_thousand_levels_deep(self):
        """A 300-byte archive whose one directory member is 60 KB of "a/"
        ends the run with one line, having created nothing for it."""
        commit = "abc123"
        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w",
                          format=tarfile.PAX_FORMAT) as tar:
            info = tarfile.TarInfo("a/" * 30000)
            info.type = tarfile.DIRTYPE
            tar.addfile(info)
        archive = gzip.compress(raw.getvalue(), mtime=0)
        self.assertLess(len(archive), 400)
        self.serve(commit, Archive(archive))
        measured = os.path.exists(TIME) and not _sanitized(
            os.environ["PREBAKE_TOOL"])
        rss = os.path.join(self.work, "rss")
        proc = self.rig.run_tool(
            [self.base, self.write_list([commit])], env=self.env,
            prefix=[TIME, "-f", "%M", "-o", rss] if measured else [])
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.returncode, 255, proc.stdout)
        self.assertEqual(proc.stdout.splitlines(), [
            self.downloading(commit), self.saved(commit),
            "Error downloading binary: error extracting tarball: error "
            f'checking member "{"a/" * 50}"...: its path is longer than '
            "4095 bytes"])
        self.assertEqual(os.listdir(self.server_dir(commit)),
                         ["vscode-server.tar.gz"])
        if measured and not os.environ.get("PREBAKE_EMULATOR"):
            with open(rss) as f:
                self.assertLess(int(f.read().split()[-1]), 32 * 1024)

    def unpacked_peak_kib(self, size):
        """Unpacks a streamed build with `size` bytes in its big file and
        returns the tool's peak resident set in KiB."""
        base = tempfile.mkdtemp(dir=self.work, prefix="home-")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        commit = f"size{size}"
        self.serve(commit, Stream(lambda: streamed_server_build(size)))
        rss = os.path.join(self.work, "rss")
        proc = self.rig.run_tool(
            [base, self.write_list([commit])], env=self.env, timeout=400,
            prefix=[TIME, "-f", "%M", "-o", rss])
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        big = os.path.join(self.server_dir(commit, base), "server", "big")
        self.assertEqual(os.path.getsize(big), size)
        with open(big, "rb") as f:  # The pool over and over, cut at the end.
            for start in range(0, size, len(STREAM_POOL)):
                want = STREAM_POOL[:min(len(STREAM_POOL), size - start)]
                if f.read(len(want)) != want:
                    self.fail(f"big differs from the pool at {start}")
        shutil.rmtree(base)
        with open(rss) as f:
            return int(f.read().split()[-1])


if __name__ == "__main__":
    unittest.main()
