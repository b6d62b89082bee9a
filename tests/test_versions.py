"""`vscode-prebake --resolve <version>...`: release-list rows from version
numbers, asked of the update service's API through the rig's proxy on
127.0.0.1, and a whole run of the rows it wrote."""

import hashlib
import json
import os
import re
import subprocess
import unittest

from rig import Archive, Sequence, Stall, Status
from server_builds import log_lines, server_build, version_answer
from test_provision import ProvisionTest

# Real pairs of the stable channel.
COMMITS = {"1.94.2": "384ff7382de624fb94dbaf6da11977bba1ecd427",
           "1.95.3": "f1a4fb101478ce6ec82fe9627c43efbf9e98c813",
           "1.96.0": "138f619c86f1199955d53b4166bef66ef252935c"}
LATEST = "1.96.0"
RETRYING = ("Retrying download of 1.94.2 of server-linux-x64 in <s> s "
            "(attempt 2 of 2): {}")


LIST_PATH = "/api/releases/stable"


def commit_of(version):
    """A version's commit: the real one where known, else one made up."""
    return COMMITS.get(version) or hashlib.sha1(version.encode()).hexdigest()


def answer(version, commit=None):
    """The service's answer for a version, in the shape it has."""
    return Status(200, version_answer(version, commit or commit_of(version)),
                  content_type="application/json")


def release_list(body):
    """The service's list of stable releases; body as JSON."""
    return Status(200, json.dumps(body).encode(),
                  content_type="application/json")


def version_path(version, arch="x64"):
    return f"/api/versions/{version}/server-linux-{arch}/stable"


def latest_path(arch="x64"):
    return f"/api/latest/server-linux-{arch}/stable"


def row(version):
    return f"{version},{commit_of(version)}"


class ResolveTest(ProvisionTest):
    def serve_all(self, arch="x64"):
        for version in COMMITS:
            self.rig.serve(version_path(version, arch), answer(version))
        self.rig.serve(latest_path(arch), answer(LATEST))

    def resolve(self, *versions, platform=None):
        return self.rig.run_tool(["--resolve", *versions], platform=platform)

    def test_answers(self):
        big = json.dumps({"name": "1.2.3", "pad": "x" * (1 << 20)}).encode()
        cases = [
            # label, arguments, platform, extra routes, status, rows, errors
            ("versions and latest", ["1.96.0", "1.95.3", "latest"], None, {},
             0, [row("1.96.0"), row("1.95.3"), row(LATEST)], []),
            ("unknown version among known ones",
             ["1.95.3", "1.2.3", "latest"], "linux/amd64",
             {version_path("1.2.3"): Status(404, b"Not Found")},
             255, [row("1.95.3"), row(LATEST)],
             ["error resolving 1.2.3: the update service has no server build "
              "of it for server-linux-x64"]),
            ("arm64 target", ["1.94.2", "latest"], "linux/arm64", {},
             0, [row("1.94.2"), row(LATEST)], []),
            ("service unavailable", ["1.2.3"], None,
             {version_path("1.2.3"): Status(503, b"busy")}, 255, [],
             ["error resolving 1.2.3: server returned status code 503"]),
            ("a portal's page", ["1.2.3"], None,
             {version_path("1.2.3"): Status(200, b"<html>sign in</html>",
                                            content_type="text/html")},
             255, [], ["error resolving 1.2.3: the answer is not JSON "
                       "(Content-Type text/html)"]),
            ("answer over the size bound", ["1.2.3"], None,
             {version_path("1.2.3"): Status(200, big, "application/json")},
             255, [], ["error resolving 1.2.3: the answer is larger than "
                       "1048576 bytes"]),
            ("answer that is no object", ["1.2.3"], None,
             {version_path("1.2.3"): Status(200, b'["1.2.3"]',
                                            "application/json")},
             255, [], ["error resolving 1.2.3: the answer is not a JSON "
                       "object"]),
            ("answer without a commit", ["1.2.3"], None,
             {version_path("1.2.3"): answer("1.2.3", commit="../../x")},
             255, [], ["error resolving 1.2.3: the answer's \"version\" is "
                       "not a 40-digit commit hash"]),
            ("answer for another version", ["1.2.3"], None,
             {version_path("1.2.3"): answer("1.95.3")}, 255, [],
             ["error resolving 1.2.3: the answer is for version 1.95.3"]),
            ("unsupported platform", ["1.96.0"], "linux/s390x", {}, 1, [],
             ["Unsupported platform: linux/s390x"]),
        ]
        for label, args, platform, routes, status, rows, errors in cases:
            with self.subTest(label):
                arch = "arm64" if platform == "linux/arm64" else "x64"
                self.serve_all(arch)
                for path, response in routes.items():
                    self.rig.serve(path, response)
                before = len(self.rig.requests)
                proc = self.resolve(*args, platform=platform)
                self.assertEqual(proc.stderr.splitlines(), errors)
                self.assertEqual(proc.stdout, "".join(r + "\n" for r in rows))
                self.assertEqual(proc.returncode, status)
                # Every argument is asked, in order; nothing when refused.
                asked = [] if status == 1 else [
                    latest_path(arch) if a == "latest"
                    else version_path(a, arch) for a in args]
                self.assertEqual(
                    [r.path for r in self.rig.requests[before:]], asked)

    def test_redirect(self):
        self.rig.redirect_chain(version_path("1.95.3"), 2, answer("1.95.3"))
        proc = self.resolve("1.95.3")
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                         (0, row("1.95.3") + "\n", ""))
        self.assertEqual(len(self.rig.requests), 3)

    def test_release_list(self):
        """X.Y and recent:N pick from the service's list by the versions'
        numbers; the list is asked for once, and only when needed."""
        listed = ["1.95.3", "1.96.2", "1.96.10-insider", "1.94.2", "1.97",
                  "1.96.10", "1.96.0", "1.93.1", 1.98]
        three = ["1.96.0", "1.95.3", "1.94.2"]
        cases = [
            # label, items, list, extra routes, status, rows, errors, asked
            ("1.96: its newest patch by number", ["1.96"], listed, {}, 0,
             ["1.96.10"], [], ["1.96.10"]),
            ("recent:3 from an unsorted list, oldest first", ["recent:3"],
             listed, {}, 0, ["1.94.2", "1.95.3", "1.96.10"], [],
             ["1.94.2", "1.95.3", "1.96.10"]),
            ("recent:5 with three minor versions", ["recent:5"], three, {},
             255, ["1.94.2", "1.95.3", "1.96.0"],
             ["error resolving recent:5: the update service lists only 3 "
              "minor versions"], ["1.94.2", "1.95.3", "1.96.0"]),
            ("1.77 not listed", ["1.77", "1.95.3"], three, {}, 255,
             ["1.95.3"], ["error resolving 1.77: the update service lists "
                          "no 1.77 release"], ["1.95.3"]),
            ("the list asked for once", ["1.95", "latest", "recent:2",
                                         "1.96.0", "1.94"], three, {}, 0,
             ["1.95.3", LATEST, "1.95.3", "1.96.0", "1.96.0", "1.94.2"], [],
             ["1.95.3", "latest", "1.95.3", "1.96.0", "1.96.0", "1.94.2"]),
            ("a listed version without a build", ["recent:2"], three,
             {version_path("1.95.3"): Status(404, b"Not Found")}, 255,
             ["1.96.0"], ["error resolving 1.95.3: the update service has no "
                          "server build of it for server-linux-x64"],
             ["1.95.3", "1.96.0"]),
            ("a list that is no array", ["1.96", "1.95.3", "recent:2"],
             {"releases": three}, {}, 255, ["1.95.3"],
             ["error resolving 1.96: the release list is an object",
              "error resolving recent:2: the release list is an object"],
             ["1.95.3"]),
            ("a failing list", ["recent:1"], three,
             {LIST_PATH: Status(503, b"busy")}, 255, [],
             ["error resolving recent:1: error fetching the release list: "
              "server returned status code 503"], []),
            ("no list for versions and latest", ["1.96.0", "latest"], None,
             {}, 0, ["1.96.0", LATEST], [], ["1.96.0", "latest"]),
        ]
        for label, items, body, routes, status, rows, errors, asked in cases:
            with self.subTest(label):
                self.serve_all()
                for version in {*listed[:-1], *three}:
                    self.rig.serve(version_path(version), answer(version))
                self.rig.serve(LIST_PATH, release_list(body))
                for path, response in routes.items():
                    self.rig.serve(path, response)
                before = len(self.rig.requests)
                proc = self.resolve(*items)
                self.assertEqual(proc.stderr.splitlines(), errors)
                self.assertEqual(proc.stdout, "".join(row(v) + "\n"
                                                      for v in rows))
                self.assertEqual(proc.returncode, status)
                wanted = ([LIST_PATH] if body is not None else []) + [
                    latest_path() if v == "latest" else version_path(v)
                    for v in asked]
                self.assertEqual(
                    [r.path for r in self.rig.requests[before:]], wanted)

    def test_bad_command_lines_ask_nothing(self):
        bad = ("--resolve expects versions such as 1.96.0, 1.96, latest or "
               "recent:3, not ")
        cases = [
            (["1.96.0", "v1.96.0"], bad + "v1.96.0"),
            (["latest", COMMITS["1.96.0"]], bad + COMMITS["1.96.0"]),
            (["1.96.0.1"], bad + "1.96.0.1"),
            (["1..0"], bad + "1..0"),
            (["Latest"], bad + "Latest"),
            ([""], bad),
            (["1.96", "recent:0"], bad + "recent:0"),
            (["recent:21"], bad + "recent:21"),
            (["recent:x"], bad + "recent:x"),
            (["recent:"], bad + "recent:"),
            (["latest", "1."], bad + "1."),
            ([], "Usage: " + os.environ["PREBAKE_TOOL"] +
             " --resolve <version>..."),
        ]
        self.serve_all()
        for args, line in cases:
            with self.subTest(args=args):
                proc = self.resolve(*args)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (1, "", line + "\n"))
        self.assertEqual(self.rig.connects, [])

    def test_rows_that_cannot_be_written_fail(self):
        self.serve_all()
        env = dict(self.rig.env())
        for label, cause in [("full device", "No space left on device"),
                             ("closed", "Bad file descriptor")]:
            with self.subTest(label), open("/dev/full", "w") as full:
                before = len(self.rig.requests)
                # Closed as a shell's >&- leaves it.
                proc = subprocess.run(
                    [os.environ["PREBAKE_TOOL"], "--resolve", "1.96.0",
                     "latest"],
                    env=env, stdout=full, stderr=subprocess.PIPE, text=True,
                    timeout=120,
                    preexec_fn=(lambda: os.close(1)) if label == "closed"
                    else None)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stderr, "error writing the rows: write "
                                 f"standard output: {cause}\n")
                self.assertEqual(len(self.rig.requests) - before, 1)

    def test_requests_keep_to_the_run_settings(self):
        """A held answer ends after the stall limit, or 30 s without one,
        and the other rows are still printed; RETRIES asks again, with its
        line on standard error; a bad setting fails on standard error."""
        held = Stall(answer("1.94.2").body, hold=90)
        cases = [
            # label, settings, route for 1.94.2, status, errors
            ("stall limit", {"VSCODE_PREBAKE_STALL_SECONDS": "2"}, held, 255,
             ["error resolving 1.94.2: no data received for 2 s"]),
            ("no stall limit", {}, held, 255,
             ["error resolving 1.94.2: no data received for 30 s"]),
            ("a retry", {"VSCODE_PREBAKE_RETRIES": "1"},
             Sequence(Status(503), answer("1.94.2")), 0,
             [RETRYING.format("server returned status code 503")]),
        ]
        for label, settings, route, status, errors in cases:
            with self.subTest(label):
                self.serve_all()
                self.rig.serve(version_path("1.94.2"), route)
                proc = self.rig.run_tool(
                    ["--resolve", "1.95.3", "1.94.2", "latest"], timeout=60,
                    env=self.rig.env(**settings))
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertEqual(
                    [re.sub(r" in [0-9.]+ s ", " in <s> s ", l)
                     for l in proc.stderr.splitlines()], errors)
                rows = [row("1.95.3")] + ([row("1.94.2")] if status == 0
                                          else []) + [row(LATEST)]
                self.assertEqual(proc.stdout, "".join(r + "\n" for r in rows))
        proc = self.rig.run_tool(["--resolve", "latest"], env=self.rig.env(
            VSCODE_PREBAKE_STALL_SECONDS="2s"))
        self.assertEqual((proc.returncode, proc.stdout), (1, ""))
        self.assertEqual(proc.stderr, 'Invalid VSCODE_PREBAKE_STALL_SECONDS '
                         '"2s": expected a whole number from 1 to 3600\n')

    def test_written_rows_provision_a_home(self):
        self.serve_all()
        versions = ["1.95.3", "latest"]
        rows_path = os.path.join(self.work, "releases.csv")
        proc = self.resolve(*versions)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        with open(rows_path, "w") as f:
            f.write(proc.stdout)
        commits = [COMMITS["1.95.3"], COMMITS[LATEST]]
        for commit in commits:
            self.serve(commit, Archive(server_build()))
        log = os.path.join(self.work, "code-server.log")
        proc = self.rig.run_tool([self.base, rows_path], platform="linux/amd64",
                                 env=self.rig.env(PREBAKE_FAKE_LOG=log))
        self.assertEqual((proc.returncode, proc.stderr), (0, ""), proc.stdout)
        for commit in commits:
            self.assertIn(self.renamed(commit), proc.stdout.splitlines())
            self.assertTrue(os.path.isfile(os.path.join(
                self.server_dir(commit), "server", "bin", "code-server")))
        self.assertEqual(len(log_lines(log)), 2)


if __name__ == "__main__":
    unittest.main()
