"""Whole runs of the built tool with a download cache (VSCODE_PREBAKE_CACHE).

A run fills the cache with the archives it downloaded and unpacked whole; a
later run into a fresh home takes them from there without a request. Every
download goes through the rig's proxy on 127.0.0.1."""

import gzip
import io
import os
import random
import re
import shutil
import socket
import subprocess
import tarfile
import threading
import unittest

from rig import Archive, Cut, Status
from server_builds import expected_tree, server_build
from test_faults import FaultTest
from test_provision import TOP, tree

CONTEXT = "Error downloading binary: error extracting tarball: "


def closed_port():
    """A port of 127.0.0.1 that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def small_disk(test):
    """A fresh 2 MiB tmpfs below test.work, unmounted at clean-up."""
    if os.geteuid() != 0:
        test.skipTest("mounting a tmpfs needs root")
    mount = os.path.join(test.work, "disk")
    os.mkdir(mount)
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs",
                           mount], capture_output=True, text=True, timeout=30)
    if proc.returncode != 0:
        test.skipTest("mounting a tmpfs is not allowed here: " +
                      proc.stderr.strip())
    test.addCleanup(subprocess.run, ["umount", mount], timeout=30)
    return mount


def with_noise(size, seed):
    """A fixture build with `size` incompressible bytes in it."""
    noise = random.Random(seed).randbytes(size)
    return server_build(extra=[(TOP + "/noise", "file", noise)])


class CacheTest(FaultTest):
    def setUp(self):
        super().setUp()
        # The tool makes the missing parents too.
        self.cache = os.path.join(self.work, "var", "cache", "vscode-prebake")

    def run_cached(self, commits, base=None, cache=None, env=None, **kwargs):
        env = env or self.rig.env()
        env["VSCODE_PREBAKE_CACHE"] = cache or self.cache
        return self.run_list(commits, base=base, env=env, **kwargs)

    def cache_file(self, commit, arch="x64", cache=None):
        return os.path.join(cache or self.cache,
                            f"server-linux-{arch}-{commit}.tar.gz")

    def using(self, commit, base=None, cache=None):
        return [f"Using cached VS Code server binary at commit {commit} from "
                f"{self.cache_file(commit, cache=cache)}",
                self.renamed(commit, base=base)]

    def assert_cache_holds(self, files, cache=None):
        """The cache holds exactly these {name: bytes}, no temporary file."""
        cache = cache or self.cache
        self.assertEqual(sorted(os.listdir(cache)), sorted(files))
        for name, data in files.items():
            self.assertEqual(self.read(os.path.join(cache, name)), data)

    def seed(self, commit, data):
        os.makedirs(self.cache, exist_ok=True)
        with open(self.cache_file(commit), "wb") as f:
            f.write(data)


class WarmAndColdTest(CacheTest):
    def test_cold_run_fills_the_cache_and_a_warm_run_makes_no_request(self):
        commits = ["c0ffee01", "c0ffee02"]
        builds = {c: with_noise(200000, i) for i, c in enumerate(commits)}
        for commit, data in builds.items():
            self.serve(commit, Archive(data))
        cold = self.run_cached(commits)
        self.assertEqual(cold.returncode, 0, cold.stdout)
        self.assertEqual(cold.stderr, "")
        self.assertCountEqual(cold.stdout.splitlines(),
                              [l for c in commits for l in self.progress(c)])
        self.assert_cache_holds({os.path.basename(self.cache_file(c)): d
                                 for c, d in builds.items()})
        self.assertEqual(os.stat(self.cache).st_mode & 0o777, 0o755)
        for commit in commits:  # The archive left as it does without a cache.
            self.assertFalse(os.path.exists(self.archive_path(commit)))

        asked = len(self.rig.requests)
        warm_home = self.new_base()
        warm = self.run_cached(commits, base=warm_home)
        self.assertEqual(warm.returncode, 0, warm.stdout)
        self.assertEqual(warm.stderr, "")
        self.assertCountEqual(warm.stdout.splitlines(),
                              [l for c in commits
                               for l in self.using(c, base=warm_home)])
        self.assertEqual(len(self.rig.requests), asked)
        self.assertEqual(tree(warm_home), tree(self.base))
        self.assert_cache_holds({os.path.basename(self.cache_file(c)): d
                                 for c, d in builds.items()})

        # The arm64 build of the same commit is another file.
        arm64 = server_build(top="vscode-server-linux-arm64")
        self.rig.serve(self.rig.commit_path(commits[0], "arm64"),
                       Archive(arm64))
        arm_home = self.new_base()
        proc = self.run_cached(commits[:1], base=arm_home,
                               platform="linux/arm64")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertEqual(self.rig.requests[-1].path,
                         self.rig.commit_path(commits[0], "arm64"))
        self.assertEqual(len(self.rig.requests), asked + 1)
        self.assertEqual(self.read(self.cache_file(commits[0], "arm64")),
                         arm64)

    def test_seeded_cache_needs_no_network(self):
        commit = "abc123"
        self.seed(commit, server_build())
        env = self.rig.env(HTTPS_PROXY=f"http://127.0.0.1:{closed_port()}")
        proc = self.run_cached([commit], env=env)
        self.check(proc, 0, self.using(commit))
        self.assertEqual(self.rig.connects, [])
        self.assert_cache_holds({os.path.basename(self.cache_file(commit)):
                                 server_build()})

    def test_empty_variable_means_no_cache(self):
        commit = "abc123"
        self.serve(commit, Archive(server_build()))
        for home in (self.base, self.new_base()):
            proc = self.run_list([commit], base=home, env=self.rig.env(
                VSCODE_PREBAKE_CACHE=""))
            self.check(proc, 0, self.progress(commit, base=home))
        self.assertEqual(len(self.rig.requests), 2)


class CacheFaultTest(CacheTest):
    def test_failed_downloads_leave_nothing_in_the_cache(self):
        commit = "abc123"
        whole = with_noise(1 << 20, 1)
        bad_crc = bytearray(whole)
        bad_crc[-8] ^= 0xFF
        cases = [
            ("503", Status(503), "Error downloading binary: error downloading "
             "binary: server returned status code 503"),
            ("cut body", Cut(whole[:len(whole) // 2], len(whole)),
             "Error downloading binary: error saving binary: "),
            ("bad CRC", Archive(bytes(bad_crc)), CONTEXT),
        ]
        for label, response, line in cases:
            with self.subTest(label):
                self.serve(commit, response)
                base = self.new_base()
                proc = self.run_cached([commit], base=base)
                self.assertEqual(proc.returncode, 255, proc.stdout)
                self.assertTrue(proc.stdout.splitlines()[-1].startswith(line),
                                proc.stdout)
                self.assertEqual(os.listdir(self.cache), [])

    def test_damaged_cached_file_names_itself(self):
        commit = "abc123"
        bad_crc = bytearray(server_build())
        bad_crc[-8] ^= 0xFF
        self.seed(commit, bytes(bad_crc))
        proc = self.run_cached([commit])
        self.check_failed(proc, 255, self.using(commit)[:1],
                          CONTEXT + self.cache_file(commit) + ": ")
        self.assertTrue(proc.stdout.endswith(
            ": gzip: checksum or length mismatch\n"), proc.stdout)
        self.assertEqual(self.rig.connects, [])
        self.assertEqual(self.read(self.cache_file(commit)), bytes(bad_crc))

    def test_build_that_fails_the_layout_never_enters_the_cache(self):
        # A placeholder without node unpacks, then fails; a good build served
        # later is downloaded again into a fresh home.
        commit = "abc123"
        self.serve(commit, Archive(server_build(node=False)))
        proc = self.run_cached([commit])
        d = self.server_dir(commit)
        self.check_failed(proc, 255, self.progress(commit) + [
            "Error downloading binary: error making node executable: "
            f"chmod {d}/server/node: No such file or directory"])
        self.assert_cache_holds({})

        self.serve(commit, Archive(server_build()))
        home = self.new_base()
        proc = self.run_cached([commit], base=home)
        self.check(proc, 0, self.progress(commit, base=home))
        self.assertEqual(len(self.rig.requests), 2)
        self.assert_cache_holds({os.path.basename(self.cache_file(commit)):
                                 server_build()})

    def test_cached_file_that_fails_the_layout_or_is_no_file_names_itself(
            self):
        commit = "abc123"
        cases = [
            # label, what is seeded at the cache file's name (None: a FIFO),
            # lines before the last, the last
            ("no node", server_build(node=False), 2,
             "Error downloading binary: error laying out the build from "
             "{f}: error making node executable: chmod {d}/server/node: "
             "No such file or directory"),
            ("FIFO", None, 0, CONTEXT + "{f}: error opening file: open {f}: "
             "not a regular file"),
        ]
        for label, seeded, renamed, last in cases:
            with self.subTest(label):
                shutil.rmtree(self.cache, ignore_errors=True)
                if seeded is None:
                    os.makedirs(self.cache)
                    os.mkfifo(self.cache_file(commit))
                else:
                    self.seed(commit, seeded)
                home = self.new_base()
                proc = self.run_cached([commit], base=home, timeout=60)
                lines = self.using(commit, base=home)[:renamed]
                self.check_failed(proc, 255, lines + [last.format(
                    f=self.cache_file(commit), d=self.server_dir(commit, home))])
                self.assertEqual(os.listdir(self.cache),
                                 [os.path.basename(self.cache_file(commit))])
        self.assertEqual(self.rig.connects, [])

    def test_unusable_cache_ends_the_run_before_any_request(self):
        commit = "abc123"
        self.serve(commit, Archive(server_build()))
        plain = os.path.join(self.work, "plain")
        with open(plain, "w") as f:
            f.write("not a directory\n")
        missing = os.path.join(self.work, "missing-home")
        cases = [
            ("plain file", self.base, plain,
             f"Cache directory {plain} is not usable: not a directory"),
            ("below a plain file", self.base, plain + "/cache",
             f"Cache directory {plain}/cache is not usable: mkdir {plain}: "
             "File exists"),
            ("start-up checks first", missing, plain,
             f"Base directory {missing} does not exist."),
        ]
        for label, base, cache, line in cases:
            with self.subTest(label):
                proc = self.run_cached([commit], base=base, cache=cache)
                self.check_failed(proc, 1, [line])
        self.assertEqual(self.rig.connects, [])
        self.assertEqual(tree(self.base), {})
        self.assertFalse(os.path.exists(missing))

    def test_hit_beside_a_killed_runs_partial_archive(self):
        # As without a cache, the leftover goes and the run ends 0; the cache
        # file is never blamed. Anything but a file of one name there fails.
        commit = "abc123"
        self.seed(commit, server_build())
        cases = [
            ("partial archive", "file", None),
            ("hard link", "hardlink", "unlink {a}: the file has other hard "
             "links"),
            ("symbolic link", "symlink", "unlink {a}: a symbolic link is in "
             "the way"),
        ]
        for label, kind, cause in cases:
            with self.subTest(label):
                home = self.new_base()
                archive = self.archive_path(commit, home)
                os.makedirs(os.path.dirname(archive))
                other = os.path.join(self.work, "other-" + kind)
                with open(other, "wb") as f:
                    f.write(server_build()[:1000])
                if kind == "file":
                    os.rename(other, archive)
                elif kind == "hardlink":
                    os.link(other, archive)
                else:
                    os.symlink(other, archive)
                proc = self.run_cached([commit], base=home)
                if cause is None:
                    self.check(proc, 0, self.using(commit, base=home))
                    self.assertEqual(os.listdir(self.server_dir(commit, home)),
                                     ["server"])
                else:
                    self.check_failed(proc, 255, [], "")
                    self.assertEqual(proc.stdout.splitlines(), [
                        "Error downloading binary: error removing the "
                        "leftover archive: " + cause.format(a=archive)])
                    self.assertEqual(self.read(other), server_build()[:1000])
        self.assert_cache_holds({os.path.basename(self.cache_file(commit)):
                                 server_build()})
        self.assertEqual(self.rig.connects, [])

    def test_read_only_cache_serves_hits_and_reports_misses(self):
        # Seeded, then mounted read-only over itself as an image builder
        # mounts it; root ignores file modes, so only a mount shows it. The
        # mount lives in a namespace of the run's own.
        if os.geteuid() != 0:
            self.skipTest("a bind mount needs root")
        hit, miss = "4175", "3155"
        self.seed(hit, server_build())
        self.serve(miss, Archive(server_build()))
        mount = ("mount --bind \"$0\" \"$0\" && "
                 "mount -o remount,bind,ro \"$0\" \"$0\" && exec \"$@\"")
        proc = self.run_cached([hit, miss], prefix=[
            "unshare", "-m", "--propagation", "private", "sh", "-c", mount,
            self.cache])
        if proc.returncode != 0 and "mount" in proc.stderr:
            self.skipTest("bind mounts are not allowed here: " + proc.stderr)
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        lines = proc.stdout.splitlines()
        temp = re.escape(os.path.join(self.cache,
                                      f".server-linux-x64-{miss}.tar.gz"))
        not_cached = [l for l in lines if l.startswith("Could not cache")]
        self.assertEqual(len(not_cached), 1, proc.stdout)
        self.assertRegex(not_cached[0], f"^Could not cache binary at commit "
                         f"{miss}: open {temp}\\.tmp-[0-9a-f-]+: "
                         "Read-only file system$")
        self.assertCountEqual([l for l in lines if l not in not_cached],
                              self.using(hit) + self.progress(miss))
        self.assert_cache_holds({os.path.basename(self.cache_file(hit)):
                                 server_build()})
        for commit in (hit, miss):
            self.assertEqual(os.listdir(self.server_dir(commit)), ["server"])

    def test_full_cache_disk_does_not_fail_the_run(self):
        # The cache on a file system of its own: a store copies.
        disk = small_disk(self)
        cache = os.path.join(disk, "cache")
        small, big = "5a11", "b16"
        self.serve(small, Archive(server_build()))
        self.serve(big, Archive(with_noise(3 << 20, 2)))
        proc = self.run_cached([small], cache=cache)
        self.check(proc, 0, self.progress(small))
        self.assert_cache_holds({os.path.basename(
            self.cache_file(small, cache=cache)): server_build()}, cache)

        proc = self.run_cached([big], cache=cache)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        lines = proc.stdout.splitlines()
        self.assertEqual(lines[:2] + lines[3:], self.progress(big))
        temp = re.escape(os.path.join(cache, ".server-linux-x64-b16.tar.gz"))
        self.assertRegex(lines[2], f"^Could not cache binary at commit b16: "
                         f"write {temp}\\.tmp-[0-9a-f-]+: "
                         "No space left on device$")
        self.assertEqual(os.listdir(cache), [os.path.basename(
            self.cache_file(small, cache=cache))])
        self.assertEqual(os.listdir(self.server_dir(big)), ["server"])


class ClosedStreamsTest(CacheTest):
    def assert_files_hold(self, server_dir, archive):
        """Every file of the archive is in server_dir/server as stored."""
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(archive))) as tar:
            for m in tar.getmembers():
                if m.isfile():
                    path = os.path.join(server_dir, "server",
                                        m.name.split("/", 1)[1])
                    self.assertEqual(self.read(path),
                                     tar.extractfile(m).read(), m.name)

    def test_closed_standard_streams_are_not_taken_by_files(self):
        # A closed descriptor would be taken by a file the tool opens, and
        # progress lines would go into it: those of the quick downloads land
        # in the member files that the paced downloads' unpacks hold open
        # while they wait for more. The cache keeps the archives, to show
        # what they hold.
        rnd = random.Random(7)
        members = [(f"{TOP}/m{i:03d}", "file", rnd.randbytes(20000))
                   for i in range(100)]
        builds = {"quick0": server_build(), "quick1": server_build(),
                  "paced0": server_build(extra=members),
                  "paced1": server_build(extra=members)}
        for commit, data in builds.items():
            paced = commit.startswith("paced")
            self.serve(commit, Archive(data, chunk=1 << 14,
                                       pause=0.01 if paced else 0))
        commits = list(builds)
        cases = [
            ("stdin and stdout", "0<&- 1>&-", False),
            ("stderr", "2>&-", True),
        ]
        for label, closing, shown in cases:
            with self.subTest(label):
                shutil.rmtree(self.cache, ignore_errors=True)
                home = self.new_base()
                proc = self.run_cached(commits, base=home, timeout=120,
                                       prefix=["sh", "-c",
                                               f'exec "$@" {closing}', "sh"])
                self.assertEqual(proc.stderr, "")
                self.assertEqual(proc.returncode, 0, proc.stdout)
                self.assertCountEqual(proc.stdout.splitlines(), [
                    l for c in commits for l in self.progress(c, base=home)
                ] if shown else [])
                self.assert_cache_holds({os.path.basename(self.cache_file(c)):
                                         d for c, d in builds.items()})
                for commit, data in builds.items():
                    self.assert_files_hold(self.server_dir(commit, home),
                                           data)


class SharedCacheTest(CacheTest):
    def test_two_runs_at_once_over_one_cache(self):
        commits = [f"5ca1ab1e{i}" for i in range(4)]
        builds = {c: with_noise(1 << 20, 10 + i) for i, c in enumerate(commits)}
        for commit, data in builds.items():
            # Paced, so that the two runs' downloads and stores overlap.
            self.serve(commit, Archive(data, chunk=1 << 16, pause=0.005))
        homes = [self.new_base(), self.new_base()]
        procs = [None, None]

        def run(i):
            procs[i] = self.run_cached(commits, base=homes[i])

        threads = [threading.Thread(target=run, args=(i,)) for i in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for proc, home in zip(procs, homes):
            self.assertEqual(proc.returncode, 0, proc.stdout)
            self.assertEqual(proc.stderr, "")
            self.assertEqual(tree(home), tree(homes[0]))
        self.assert_cache_holds({os.path.basename(self.cache_file(c)): d
                                 for c, d in builds.items()})


if __name__ == "__main__":
    unittest.main()
