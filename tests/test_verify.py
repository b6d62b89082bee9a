"""Whole runs of the built tool that check each archive's SHA-256: against a
pinned list (VSCODE_PREBAKE_SHA256SUMS), against the digest file beside a
cache file, and (VSCODE_PREBAKE_VERIFY=1) against the digest that the update
service publishes in its metadata. Every request goes through the rig's
proxy on 127.0.0.1."""

import hashlib
import os
import re
import unittest

from rig import Archive, Sequence
from server_builds import cli_build, server_build
from test_clients import BOTH, FAIL, ClientTest
from test_cache import CacheTest

RETRY = re.compile(r"Retrying download of VS Code server binary at commit "
                   r"(\S+) in [0-9.]+ s \(attempt 2 of 2\): (.*)")


def sha(data):
    return hashlib.sha256(data).hexdigest()


class VerifyTest(CacheTest, ClientTest):
    def setUp(self):
        super().setUp()
        self.sums = os.path.join(self.work, "SHA256SUMS")

    def run_list(self, commits, **kwargs):
        # Each run of a test starts without the installer's log, so that a
        # failed run is seen to install nothing after a good one.
        if os.path.exists(self.log):
            os.remove(self.log)
        return super().run_list(commits, **kwargs)

    def name(self, commit):
        return f"server-linux-x64-{commit}.tar.gz"

    def cli_name(self, commit):
        return f"cli-alpine-x64-{commit}.tar.gz"

    def pin(self, entries, extra=""):
        """Writes the pinned list: {name: hex} in sha256sum's format."""
        with open(self.sums, "w") as f:
            f.write("# pinned digests\n\n" + extra)
            f.writelines(f"{h}  {n}\n" for n, h in entries.items())

    def run_verified(self, commits, base=None, **env):
        env = self.rig.env(PREBAKE_FAKE_LOG=self.log, **env)
        return self.run_list(commits, base=base, env=env)

    def verified(self, commit, data, what="VS Code server binary"):
        return f"Verified {what} at commit {commit}: sha256 {sha(data)}"

    def mismatch(self, got, archive, want, where):
        return (f"{FAIL}error verifying binary: sha256 {sha(got)} of "
                f"{archive} does not match {want} {where}")

    def downloaded(self, commit, data, base=None):
        return [self.downloading(commit), self.saved(commit, base),
                self.verified(commit, data), self.renamed(commit, base=base)]


class PinnedListTest(VerifyTest):
    def test_archives_checked_against_the_list(self):
        good = server_build()
        bad = server_build(extra=[("vscode-server-linux-x64/x", "file", b"x")])
        for label, served, pinned, status in [
                ("listed digest", good, {"_": sha(good)}, 0),
                ("another digest", bad, {"_": sha(good)}, 255),
                ("name not listed", good, {}, 255),
                ("upper-case digest", good, {"_": sha(good).upper()}, 0)]:
            with self.subTest(label):
                commit = f"abc{len(label):03d}"
                self.serve(commit, Archive(served))
                self.pin({self.name(commit) if n == "_" else n: h
                          for n, h in pinned.items()})
                asked = len(self.rig.requests)
                base = self.new_base()
                proc = self.run_verified([commit], base=base,
                                         VSCODE_PREBAKE_SHA256SUMS=self.sums)
                server = os.path.join(self.server_dir(commit, base), "server")
                if label == "name not listed":
                    self.check_failed(proc, 255, [
                        f"{FAIL}error verifying binary: no sha256 for "
                        f"{self.name(commit)} in {self.sums}"])
                    self.assertEqual(len(self.rig.requests), asked)
                elif status == 0:
                    self.check(proc, 0, self.downloaded(commit, good, base))
                    # The archive alone: no metadata request.
                    self.assertEqual(
                        [r.path for r in self.rig.requests[asked:]],
                        [self.rig.commit_path(commit)])
                    self.assertTrue(os.path.isdir(server))
                else:
                    self.check_failed(proc, 255, [
                        self.downloading(commit), self.saved(commit, base),
                        self.mismatch(bad, self.archive_path(commit, base),
                                      sha(good), f"listed in {self.sums}")])
                    self.assertFalse(os.path.exists(server))

    def test_mismatch_is_retried_from_a_clean_start(self):
        commit = "abc1e7"
        good = server_build()
        bad = server_build(extra=[("vscode-server-linux-x64/x", "file", b"x")])
        self.serve(commit, Sequence(Archive(bad), Archive(good)))
        self.pin({self.name(commit): sha(good)})
        proc = self.run_verified([commit], VSCODE_PREBAKE_SHA256SUMS=self.sums,
                                 VSCODE_PREBAKE_RETRIES="1")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        lines = proc.stdout.splitlines()
        retry = [RETRY.fullmatch(l) for l in lines if RETRY.fullmatch(l)]
        self.assertEqual(len(retry), 1, proc.stdout)
        self.assertEqual(
            "Error downloading binary: " + retry[0].group(2),
            self.mismatch(bad, self.archive_path(commit), sha(good),
                          f"listed in {self.sums}"))
        self.assertEqual([l for l in lines if not RETRY.fullmatch(l)],
                         [self.downloading(commit), self.saved(commit)] +
                         self.downloaded(commit, good))
        # The bad attempt's extra file went with its clean start.
        self.assertFalse(os.path.exists(os.path.join(
            self.server_dir(commit), "server", "x")))

    def test_unusable_settings_end_the_run_at_start(self):
        digest = "ab" * 32
        for label, text, env, line in [
                ("malformed line", f"{digest}  a.tar.gz\n{digest} b\n", {},
                 f"Invalid VSCODE_PREBAKE_SHA256SUMS: {self.sums}: line 2: "
                 "expected \"<64 hex digits>  <name>\""),
                ("short digest", f"{digest[:-1]}  a.tar.gz\n", {},
                 f"Invalid VSCODE_PREBAKE_SHA256SUMS: {self.sums}: line 1: "
                 "expected \"<64 hex digits>  <name>\""),
                ("two digests", f"{digest}  a\n{'cd' * 32} *a\n", {},
                 f"Invalid VSCODE_PREBAKE_SHA256SUMS: {self.sums}: line 2: "
                 "a is listed again with another digest"),
                ("missing file", None, {},
                 f"Invalid VSCODE_PREBAKE_SHA256SUMS: open {self.sums}: "
                 "No such file or directory"),
                ("bad switch", f"{digest}  a\n", {"VSCODE_PREBAKE_VERIFY":
                                                 "yes"},
                 'Invalid VSCODE_PREBAKE_VERIFY "yes": expected 0 or 1')]:
            with self.subTest(label):
                if os.path.exists(self.sums):
                    os.remove(self.sums)
                if text is not None:
                    with open(self.sums, "w") as f:
                        f.write(text)
                proc = self.run_verified(["abc2"],
                                         VSCODE_PREBAKE_SHA256SUMS=self.sums,
                                         **env)
                self.check(proc, 1, [line])
                self.assertEqual(self.rig.connects, [])

    def test_unset_or_off_is_todays_run(self):
        for env in [{}, {"VSCODE_PREBAKE_VERIFY": "",
                         "VSCODE_PREBAKE_SHA256SUMS": ""},
                    {"VSCODE_PREBAKE_VERIFY": "0"}]:
            with self.subTest(env):
                commit = f"abc3{len(env)}{len(''.join(env.values()))}"
                self.serve(commit, Archive(server_build()))
                asked = len(self.rig.requests)
                base = self.new_base()
                proc = self.run_verified([commit], base=base, **env)
                self.check(proc, 0, self.progress(commit, base=base))
                self.assertEqual([r.path for r in self.rig.requests[asked:]],
                                 [self.rig.commit_path(commit)])


class VerifiedCacheTest(VerifyTest):
    def test_store_records_the_digest_and_hits_are_checked(self):
        commit = "abc4"
        build = server_build()
        self.serve(commit, Archive(build))
        self.pin({self.name(commit): sha(build)})
        cold = self.run_verified([commit], VSCODE_PREBAKE_SHA256SUMS=self.sums,
                                 VSCODE_PREBAKE_CACHE=self.cache)
        self.check(cold, 0, self.downloaded(commit, build))
        digest_file = self.name(commit) + ".sha256"
        self.assert_cache_holds({
            self.name(commit): build,
            digest_file: f"{sha(build)}  {self.name(commit)}\n".encode()})

        # The digest file is what the next pinned list is made of.
        with open(self.sums, "wb") as f:
            f.write(self.read(os.path.join(self.cache, digest_file)))
        asked = len(self.rig.requests)
        for env in [{"VSCODE_PREBAKE_VERIFY": "1"},
                    {"VSCODE_PREBAKE_SHA256SUMS": self.sums}]:
            with self.subTest(env):
                home = self.new_base()
                warm = self.run_verified([commit], base=home,
                                         VSCODE_PREBAKE_CACHE=self.cache,
                                         **env)
                self.check(warm, 0, [self.using(commit, base=home)[0],
                                     self.verified(commit, build),
                                     self.renamed(commit, base=home)])
        self.assertEqual(len(self.rig.requests), asked)

        # A cache file altered after it was stored fails, naming it.
        altered = bytearray(build)
        altered[100] ^= 0x01
        self.seed(commit, bytes(altered))
        for env, where in [
                ({"VSCODE_PREBAKE_VERIFY": "1"},
                 f"recorded in {self.cache_file(commit)}.sha256"),
                ({"VSCODE_PREBAKE_SHA256SUMS": self.sums},
                 f"listed in {self.sums}")]:
            with self.subTest(where):
                home = self.new_base()
                proc = self.run_verified([commit], base=home,
                                         VSCODE_PREBAKE_CACHE=self.cache,
                                         **env)
                self.check_failed(proc, 255, [self.using(commit, base=home)[0],
                    self.mismatch(bytes(altered), self.cache_file(commit),
                                  sha(build), where)])
                self.assertFalse(os.path.exists(
                    os.path.join(self.server_dir(commit, home), "server")))
        self.assertEqual(len(self.rig.requests), asked)


class VerifiedCLITest(VerifyTest):
    def test_cli_checked_before_it_takes_its_place(self):
        commit = "abc5"
        build, cli = server_build(), cli_build(commit)
        self.serve_both(commit)
        for label, cli_digest in [("listed", sha(cli)),
                                  ("another", sha(build))]:
            with self.subTest(label):
                self.pin({self.name(commit): sha(build),
                          self.cli_name(commit): cli_digest})
                base = self.new_base()
                proc = self.run_clients([commit], base=base,
                                        VSCODE_PREBAKE_SHA256SUMS=self.sums)
                head = self.downloaded(commit, build, base) + [
                    self.linked(commit, base),
                    self.cli_lines(commit, base)[0]]
                if label == "listed":
                    self.check(proc, 0, head + [
                        self.verified(commit, cli, "VS Code CLI"),
                        self.cli_lines(commit, base)[1]])
                    self.assertTrue(os.path.isfile(self.cli_file(commit,
                                                                 base)))
                else:
                    archive = os.path.join(self.server_dir(commit, base),
                                           "vscode-cli.tar.gz")
                    self.check_failed(proc, 255, head + [
                        f"{FAIL}error verifying CLI: sha256 {sha(cli)} of "
                        f"{archive} does not match {sha(build)} listed in "
                        f"{self.sums}"])
                    self.assertFalse(os.path.lexists(self.cli_file(commit,
                                                                   base)))
                    self.assert_no_leftovers(base)


if __name__ == "__main__":
    unittest.main()
