"""Whole runs of the built tool that check each archive's SHA-256: against a
pinned list (VSCODE_PREBAKE_SHA256SUMS), against the digest file beside a
cache file, and (VSCODE_PREBAKE_VERIFY=1) against the digest that the update
service publishes in its metadata. Every request goes through the rig's
proxy on 127.0.0.1."""

import hashlib
import json
import os
import re
import unittest

from rig import Archive, Sequence, Status
from server_builds import cli_build, expected_tree, server_build
from test_clients import BOTH, FAIL, ClientTest
from test_cache import CacheTest
from test_provision import TOP, tree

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

    def meta_path(self, commit, build="server-linux-x64"):
        return f"/api/versions/commit:{commit}/{build}/stable"

    def meta_url(self, commit, build="server-linux-x64"):
        return f"https://{self.rig.host}{self.meta_path(commit, build)}"

    def publish(self, commit, data, build="server-linux-x64", **fields):
        """Serves the build's metadata, its fields as the service has them,
        with `fields` in place of them (None leaves one out)."""
        body = {"url": "https://example.invalid/x.tar.gz", "name": "1.96.0",
                "version": commit, "productVersion": "1.96.0",
                "hash": hashlib.sha1(data).hexdigest(), "timestamp": 1,
                "sha256hash": sha(data), "supportsFastUpdate": True}
        body.update(fields)
        body = {k: v for k, v in body.items() if v is not None}
        self.rig.serve(self.meta_path(commit, build), self.json(body))

    def json(self, body):
        return Status(200, json.dumps(body).encode(),
                      content_type="application/json")

    def paths_since(self, asked):
        return [r.path for r in self.rig.requests[asked:]]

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


class PublishedDigestTest(VerifyTest):
    def test_archives_checked_against_the_metadata(self):
        good = server_build()
        bad = server_build(extra=[("vscode-server-linux-x64/x", "file", b"x")])
        self.serve("abc6", Archive(good))
        self.publish("abc6", good)
        asked = len(self.rig.requests)
        proc = self.run_verified(["abc6"], VSCODE_PREBAKE_VERIFY="1")
        self.check(proc, 0, self.downloaded("abc6", good))
        self.assertEqual(self.paths_since(asked),
                         [self.meta_path("abc6"), self.rig.commit_path("abc6")])

        self.serve("abc7", Archive(bad))
        self.publish("abc7", good)
        proc = self.run_verified(["abc7"], VSCODE_PREBAKE_VERIFY="1")
        self.check_failed(proc, 255, [
            self.downloading("abc7"), self.saved("abc7"),
            self.mismatch(bad, self.archive_path("abc7"), sha(good),
                          f"published at {self.meta_url('abc7')}")])
        self.assertFalse(os.path.exists(
            os.path.join(self.server_dir("abc7"), "server")))

    def test_unusable_metadata_fails_the_commit(self):
        good = server_build()

        def deep(field, depth=200000):
            body = (f'{{"{field}":' + "[" * depth + "]" * depth + "}").encode()
            return Status(200, body, "application/json")

        for label, answer, cause in [
                ("404", Status(404), "server returned status code 404"),
                ("not JSON", Status(200, b"<html>sign in</html>", "text/html"),
                 "the answer is not JSON (Content-Type text/html)"),
                ("no sha256hash", {"sha256hash": None}, "no sha256hash"),
                ("short sha256hash", {"sha256hash": sha(good)[:40]},
                 f'sha256hash "{sha(good)[:40]}" is not a SHA-256 digest'),
                ("another commit", {"version": "0ther"},
                 'version "0ther" is not the commit {c}'),
                # Values that are no strings are named by their type.
                ("version no string", {"version": [["0ther"]]},
                 "version an array is not the commit {c}"),
                ("sha256hash no string", {"sha256hash": {"hex": sha(good)}},
                 "sha256hash an object is not a SHA-256 digest"),
                # Nesting far beyond any parser's or printer's recursion.
                ("version nested deep", deep("version"),
                 "the answer is nested deeper than 64 levels"),
                ("sha256hash nested deep", deep("sha256hash"),
                 "the answer is nested deeper than 64 levels")]:
            with self.subTest(label):
                commit = f"abc8{len(label):02d}"
                self.serve(commit, Archive(good))
                if isinstance(answer, dict):
                    self.publish(commit, good, **answer)
                else:
                    self.rig.serve(self.meta_path(commit), answer)
                asked = len(self.rig.requests)
                proc = self.run_verified([commit], base=self.new_base(),
                                         VSCODE_PREBAKE_VERIFY="1")
                self.check_failed(proc, 255, [
                    f"{FAIL}error verifying binary: {self.meta_url(commit)}: "
                    + cause.format(c=commit)])
                # No archive was asked for.
                self.assertEqual(self.paths_since(asked),
                                 [self.meta_path(commit)])

    def test_metadata_failures_follow_the_retry_rules(self):
        good = server_build()
        commit = "abc9"
        self.serve(commit, Archive(good))
        body = {"version": commit, "sha256hash": sha(good)}
        self.rig.serve(self.meta_path(commit),
                       Sequence(Status(503), self.json(body)))
        asked = len(self.rig.requests)
        proc = self.run_verified([commit], VSCODE_PREBAKE_VERIFY="1",
                                 VSCODE_PREBAKE_RETRIES="1")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertEqual(self.paths_since(asked), [self.meta_path(commit)] * 2
                         + [self.rig.commit_path(commit)])
        # A 404 is final.
        self.rig.serve(self.meta_path(commit), Status(404))
        asked = len(self.rig.requests)
        proc = self.run_verified([commit], base=self.new_base(),
                                 VSCODE_PREBAKE_VERIFY="1",
                                 VSCODE_PREBAKE_RETRIES="1")
        self.assertEqual(proc.returncode, 255, proc.stdout)
        self.assertEqual(self.paths_since(asked), [self.meta_path(commit)])


class VerifiedCacheTest(VerifyTest):
    def test_hit_without_digest_file_is_checked_against_the_metadata(self):
        commit = "abca"
        build = server_build()
        self.seed(commit, build)
        self.publish(commit, build)
        asked = len(self.rig.requests)
        proc = self.run_verified([commit], VSCODE_PREBAKE_VERIFY="1",
                                 VSCODE_PREBAKE_CACHE=self.cache)
        self.check(proc, 0, [self.using(commit)[0],
                             self.verified(commit, build),
                             self.renamed(commit)])
        self.assertEqual(self.paths_since(asked), [self.meta_path(commit)])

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

        # The digest file is what the next pinned list is made of. A hit is
        # checked against the published digest (one metadata request, no
        # download) or the pinned list (nothing asked).
        with open(self.sums, "wb") as f:
            f.write(self.read(os.path.join(self.cache, digest_file)))
        self.publish(commit, build)
        for env, asks in [({"VSCODE_PREBAKE_VERIFY": "1"},
                           [self.meta_path(commit)]),
                          ({"VSCODE_PREBAKE_SHA256SUMS": self.sums}, [])]:
            with self.subTest(env):
                home = self.new_base()
                asked = len(self.rig.requests)
                warm = self.run_verified([commit], base=home,
                                         VSCODE_PREBAKE_CACHE=self.cache,
                                         **env)
                self.check(warm, 0, [self.using(commit, base=home)[0],
                                     self.verified(commit, build),
                                     self.renamed(commit, base=home)])
                self.assertEqual(self.paths_since(asked), asks)

    def test_hit_is_never_taken_on_its_recorded_digest(self):
        """A cache file altered after it was stored, with its record left or
        rewritten to match it, fails against the authority, naming what
        disagrees; none of it is laid out or called verified."""
        commit = "abc4d"
        build = server_build()
        tampered = server_build(
            extra=[("vscode-server-linux-x64/bin/helpers/x.sh", "file", b"x")])
        self.publish(commit, build)
        self.pin({self.name(commit): sha(build)})
        record = self.cache_file(commit) + ".sha256"
        published = f"published at {self.meta_url(commit)}"
        listed = f"listed in {self.sums}"
        for label, env, recorded, where in [
                ("record left, published", {"VSCODE_PREBAKE_VERIFY": "1"},
                 build, published),
                ("record left, pinned", {"VSCODE_PREBAKE_SHA256SUMS": self.sums},
                 build, listed),
                ("record rewritten, published", {"VSCODE_PREBAKE_VERIFY": "1"},
                 tampered, published),
                ("record rewritten, pinned",
                 {"VSCODE_PREBAKE_SHA256SUMS": self.sums}, tampered, listed)]:
            with self.subTest(label):
                self.seed(commit, tampered)
                with open(record, "w") as f:
                    f.write(f"{sha(recorded)}  {self.name(commit)}\n")
                home = self.new_base()
                proc = self.run_verified([commit], base=home,
                                         VSCODE_PREBAKE_CACHE=self.cache,
                                         **env)
                if recorded is build:
                    failure = self.mismatch(tampered, self.cache_file(commit),
                                            sha(build), where)
                else:
                    failure = (f"{FAIL}error verifying binary: sha256 "
                               f"{sha(tampered)} recorded in {record} does not "
                               f"match {sha(build)} {where}")
                self.check_failed(proc, 255, [self.using(commit, base=home)[0],
                                              failure])
                self.assertNotIn("Verified", proc.stdout)
                self.assertEqual(os.listdir(self.server_dir(commit, home)), [])


class CleanStartTest(VerifyTest):
    def test_checked_tree_holds_the_archive_members_exactly(self):
        """A rejected archive with two extra files, then the right one: the
        second run lays out the right archive's members and nothing else,
        whatever the first left (and whatever RETRIES says)."""
        good = server_build()
        bad = server_build(extra=[
            (f"{TOP}/bin/helpers/extra.sh", "program", b"#!/bin/sh\n"),
            (f"{TOP}/out/extra.js", "file", b"x")])
        top = f"Removed leftover {TOP} at commit {{c}}"
        archive = "Removed leftover vscode-server.tar.gz at commit {c}"
        link = "Removed leftover link at commit {c}"
        for label, env, first, removed in [
                ("published", {"VSCODE_PREBAKE_VERIFY": "1"}, "download",
                 [archive]),
                ("pinned", {"VSCODE_PREBAKE_SHA256SUMS": self.sums},
                 "download", [archive]),
                ("through the cache", {"VSCODE_PREBAKE_VERIFY": "1"}, "cache",
                 []),
                ("left by a killed run", {"VSCODE_PREBAKE_VERIFY": "1"},
                 "planted", [link, top]),
                ("rejected twice", {"VSCODE_PREBAKE_VERIFY": "1",
                                    "VSCODE_PREBAKE_RETRIES": "1"},
                 "download", [archive])]:
            with self.subTest(label):
                commit = "abcd" + label.replace(" ", "-").replace(",", "")
                base = self.new_base()
                cache = os.path.join(self.work, "cache-" + commit)
                self.publish(commit, good)
                self.pin({self.name(commit): sha(good)})
                server_dir = self.server_dir(commit, base)
                if first == "planted":
                    os.makedirs(os.path.join(server_dir, TOP, "out"))
                    with open(os.path.join(server_dir, TOP, "out", "extra.js"),
                              "w") as f:
                        f.write("x")
                    os.symlink(self.work, os.path.join(server_dir, "link"))
                else:
                    if first == "cache":
                        os.makedirs(cache)
                        with open(os.path.join(cache, self.name(commit)),
                                  "wb") as f:
                            f.write(bad)
                    self.serve(commit, Archive(bad))
                    proc = self.run_verified([commit], base=base,
                                             VSCODE_PREBAKE_CACHE=cache, **env)
                    self.assertEqual(proc.returncode, 255, proc.stdout)
                    self.assertIn("does not match", proc.stdout)
                    # As the README advises: the cache file goes.
                    if first == "cache":
                        os.remove(os.path.join(cache, self.name(commit)))
                self.serve(commit, Archive(good))
                proc = self.run_verified([commit], base=base,
                                         VSCODE_PREBAKE_CACHE=cache, **env)
                self.check(proc, 0, [l.format(c=commit) for l in removed] +
                           self.downloaded(commit, good, base))
                self.assertEqual(tree(server_dir), expected_tree())
                self.assertTrue(os.path.isdir(self.work))


class VerifiedCLITest(VerifyTest):
    def test_cli_checked_against_its_metadata(self):
        commit = "abcb"
        build, cli = server_build(), cli_build(commit)
        self.serve_both(commit)
        self.publish(commit, build)
        self.publish(commit, cli, build="cli-alpine-x64")
        asked = len(self.rig.requests)
        proc = self.run_clients([commit], VSCODE_PREBAKE_VERIFY="1")
        self.check(proc, 0, self.downloaded(commit, build) + [
            self.linked(commit), self.cli_lines(commit)[0],
            self.verified(commit, cli, "VS Code CLI"),
            self.cli_lines(commit)[1]])
        self.assertEqual(self.paths_since(asked), [
            self.meta_path(commit), self.rig.commit_path(commit),
            self.meta_path(commit, "cli-alpine-x64"), self.rig.cli_path(commit)])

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
