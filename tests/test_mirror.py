"""VSCODE_PREBAKE_UPDATE_URL: the update service's base address, such as an
artifact proxy that mirrors the service below a path. Archives, their
published digests and --resolve's questions all go below it, through the
rig's proxy on 127.0.0.1."""

import hashlib
import json
import os
import unittest

from rig import Archive, Status
from server_builds import cli_build, server_build
from test_clients import ClientTest

HOST = "mirror.test"
BASE = f"https://{HOST}:8443/vscode/update"
PATH = "/vscode/update"
FORM = ": expected https://<host>[:<port>][/<path>]"


def json_answer(body):
    return Status(200, json.dumps(body).encode(),
                  content_type="application/json")


def metadata(commit, data):
    return json_answer({"name": "1.96.0", "version": commit,
                        "sha256hash": hashlib.sha256(data).hexdigest()})


class MirrorTest(ClientTest):
    def asked(self):
        return sorted((r.host, r.path) for r in self.rig.requests)

    def test_archives_and_metadata_below_the_base(self):
        commit = "3e7a0001"
        builds = {"server-linux-x64": server_build(),
                  "cli-alpine-x64": cli_build(commit)}
        paths = []
        for build, data in builds.items():
            archive = f"{PATH}/commit:{commit}/{build}/stable"
            meta = f"{PATH}/api/versions/commit:{commit}/{build}/stable"
            self.rig.serve(archive, Archive(data), host=HOST)
            self.rig.serve(meta, metadata(commit, data), host=HOST)
            paths += [(HOST, archive), (HOST, meta)]
        # A trailing "/" is dropped, so no address has "//".
        proc = self.run_clients([commit], "remote-ssh",
                                VSCODE_PREBAKE_UPDATE_URL=BASE + "/",
                                VSCODE_PREBAKE_VERIFY="1")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""), proc.stdout)
        lines = proc.stdout.splitlines()
        for what, build in (("VS Code server binary", "server-linux-x64"),
                            ("VS Code CLI", "cli-alpine-x64")):
            self.assertIn(f"Downloading {what} at commit {commit} from "
                          f"{BASE}/commit:{commit}/{build}/stable", lines)
        self.assertEqual(self.asked(), sorted(paths))
        self.assertEqual(set(self.rig.connects), {HOST + ":8443"})

    def test_resolve_below_the_base(self):
        commit = "138f619c86f1199955d53b4166bef66ef252935c"
        for asked in ("versions/1.96.0", "latest"):
            self.rig.serve(f"{PATH}/api/{asked}/server-linux-x64/stable",
                           json_answer({"name": "1.96.0", "version": commit}),
                           host=HOST)
        self.rig.serve(f"{PATH}/api/releases/stable",
                       json_answer(["1.96.0"]), host=HOST)
        proc = self.rig.run_tool(
            ["--resolve", "1.96.0", "latest", "1.96"], platform=None,
            env=self.rig.env(VSCODE_PREBAKE_UPDATE_URL=BASE))
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertEqual(proc.stdout, f"1.96.0,{commit}\n" * 3)
        self.assertEqual(self.asked(), sorted(
            [(HOST, f"{PATH}/api/releases/stable")] +
            [(HOST, f"{PATH}/api/{a}/server-linux-x64/stable")
             for a in ("versions/1.96.0", "latest", "versions/1.96.0")]))

    def test_bad_values_end_the_run_at_start(self):
        for value in ("http://mirror.test/vscode", "https://",
                      "https://mirror.test/vscode?channel=stable"):
            line = f'Invalid VSCODE_PREBAKE_UPDATE_URL "{value}"{FORM}\n'
            with self.subTest(value):
                base = self.new_base()
                proc = self.run_clients(["3e7a0002"], base=base,
                                        VSCODE_PREBAKE_UPDATE_URL=value)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (1, line, ""))
                self.assertEqual(os.listdir(base), [])
                proc = self.rig.run_tool(
                    ["--resolve", "latest"],
                    env=self.rig.env(VSCODE_PREBAKE_UPDATE_URL=value))
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (1, "", line))
        self.assertEqual(self.rig.connects, [])


if __name__ == "__main__":
    unittest.main()
