"""VSCODE_PREBAKE_LIBC: musl takes the update service's builds for musl bases
(server-linux-alpine, server-alpine-arm64), their published digests, their
cache files and --resolve's questions included; glibc or unset, today's
builds. Every request goes through the rig's proxy on 127.0.0.1."""

import json
import os
import unittest

from rig import Archive, Status
from server_builds import server_build
from test_verify import VerifyTest

BUILDS = {("linux/amd64", "musl"): "server-linux-alpine",
          ("linux/arm64", "musl"): "server-alpine-arm64",
          ("linux/amd64", "glibc"): "server-linux-x64",
          ("linux/arm64", ""): "server-linux-arm64"}


class LibcTest(VerifyTest):
    def test_builds_digests_and_cache_files_by_libc(self):
        data = server_build()
        for n, ((platform, libc), build) in enumerate(BUILDS.items()):
            with self.subTest(platform=platform, libc=libc):
                commit = f"11bc000{n}"
                archive = f"/commit:{commit}/{build}/stable"
                self.rig.serve(archive, Archive(data))
                self.publish(commit, data, build=build)
                asked = len(self.rig.requests)
                base = self.new_base()
                proc = self.run_list(
                    [commit], base=base, platform=platform,
                    env=self.rig.env(PREBAKE_FAKE_LOG=self.log,
                                     VSCODE_PREBAKE_LIBC=libc,
                                     VSCODE_PREBAKE_VERIFY="1",
                                     VSCODE_PREBAKE_CACHE=self.cache))
                self.assertEqual((proc.returncode, proc.stderr), (0, ""),
                                 proc.stdout)
                self.assertEqual(proc.stdout.splitlines()[0],
                                 f"Downloading VS Code server binary at "
                                 f"commit {commit} from https://"
                                 f"{self.rig.host}{archive}")
                self.assertEqual(self.paths_since(asked),
                                 [self.meta_path(commit, build), archive])
                self.assertTrue(os.path.isfile(os.path.join(
                    self.cache, f"{build}-{commit}.tar.gz")))

    def test_resolve_asks_for_the_build(self):
        commit = "138f619c86f1199955d53b4166bef66ef252935c"
        for (platform, libc), build in BUILDS.items():
            with self.subTest(platform=platform, libc=libc):
                path = f"/api/latest/{build}/stable"
                self.rig.serve(path, Status(200, json.dumps(
                    {"name": "1.96.0", "version": commit}).encode(),
                    content_type="application/json"))
                asked = len(self.rig.requests)
                proc = self.rig.run_tool(
                    ["--resolve", "latest"], platform=platform,
                    env=self.rig.env(VSCODE_PREBAKE_LIBC=libc))
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (0, f"1.96.0,{commit}\n", ""))
                self.assertEqual(self.paths_since(asked), [path])

    def test_other_values_end_the_run_at_start(self):
        for value in ("MUSL", "alpine", "glibc "):
            line = (f'Invalid VSCODE_PREBAKE_LIBC "{value}": expected glibc '
                    "or musl\n")
            with self.subTest(value):
                base = self.new_base()
                proc = self.run_list(["11bc0009"], base=base, env=self.rig.env(
                    VSCODE_PREBAKE_LIBC=value))
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (1, line, ""))
                self.assertEqual(os.listdir(base), [])
                proc = self.rig.run_tool(
                    ["--resolve", "latest"],
                    env=self.rig.env(VSCODE_PREBAKE_LIBC=value))
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (1, "", line))
        self.assertEqual(self.rig.connects, [])


if __name__ == "__main__":
    unittest.main()
