"""Whole runs of the built tool through the rig: every commit downloaded and
laid out, then each server's code-server run in list order with its output
relayed, and the failures of the install phase."""

import gzip
import io
import os
import shutil
import signal
import tarfile
import tempfile
import unittest

from rig import Archive, Rig
from server_builds import (DATA_KEPT, FAKE_CODE_SERVER, log_lines,
                           logged_homes, server_build)

PACKAGE = "/var/init_data/quorvelin-vs-code.vsix"

# Records how it was run, then prints a line naming its commit.
RECORDING_SERVER = """#!/bin/sh
commit=${0#*Stable-}
{ echo "args $0 $*"; echo "cwd $(pwd -P)"; echo "stdin [$(cat)]"; } >> "$PREBAKE_LOG"
echo "installing ${commit%%/*}"
"""


def fail_line(cause):
    return f"Error installing extension: error installing extension: {cause}\n"


class WholeRunTest(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.addCleanup(self.rig.close)
        self.dir = tempfile.mkdtemp(prefix="prebake-run-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        self.log = os.path.join(self.dir, "log")

    def serve(self, commit, code_server=RECORDING_SERVER, **build):
        self.rig.serve(self.rig.commit_path(commit),
                       Archive(server_build(code_server=code_server, **build)))

    def run_list(self, commits, base=None, env=None, **kwargs):
        path = os.path.join(self.dir, "releases.csv")
        with open(path, "w") as f:
            f.writelines(f"1.{i}.0,{c}\n" for i, c in enumerate(commits))
        proc = self.rig.run_tool([base or self.home, path],
                                 env=env or self.rig.env(PREBAKE_LOG=self.log),
                                 **kwargs)
        self.assertEqual(proc.stderr, "")
        return proc

    def server_dir(self, commit):
        return os.path.join(self.home, ".vscode-server", "cli", "servers",
                            f"Stable-{commit}")

    def test_installs_follow_every_download_in_list_order(self):
        commits = [f"{i:02d}" + "c0ffee" * 6 for i in range(10)]
        for c in commits:
            self.serve(c)
        proc = self.run_list(commits)
        self.assertEqual(proc.returncode, 0, proc.stdout)

        lines = proc.stdout.splitlines()
        installs = [l for l in lines if l.startswith("installing ")]
        self.assertEqual(installs, [f"installing {c}" for c in commits])
        last_download = max(i for i, l in enumerate(lines)
                            if l.startswith("Renamed directory "))
        first_install = lines.index(installs[0])
        self.assertLess(last_download, first_install)
        self.assertEqual(len(lines), 3 * len(commits) + len(commits))

        want = []
        for c in commits:
            program = os.path.join(self.server_dir(c), "server", "bin",
                                   "code-server")
            want += [f"args {program} --install-extension {PACKAGE}",
                     f"cwd {os.path.realpath(os.getcwd())}", "stdin []"]
        self.assertEqual(log_lines(self.log), want)

    def test_code_server_runs_with_home_set_to_the_base_directory(self):
        self.serve("abc", code_server=FAKE_CODE_SERVER)
        here = os.path.realpath(self.dir)
        cases = [
            # label, base directory argument, HOME the child gets
            ("absolute", self.home + "//./", self.home),
            ("relative", "./home/../home/", os.path.join(here, "home")),
        ]
        for label, base, home in cases:
            with self.subTest(label):
                shutil.rmtree(os.path.join(self.home, ".vscode-server"),
                              ignore_errors=True)
                if os.path.exists(self.log):
                    os.remove(self.log)
                env = self.rig.env(HOME="/root", PREBAKE_FAKE_LOG=self.log)
                proc = self.run_list(["abc"], base=base, env=env, cwd=self.dir)
                self.assertEqual(proc.returncode, 0, proc.stdout)
                self.assertEqual(logged_homes(self.log), [home])

    def test_caller_that_ignores_sigchld(self):
        # An ignored SIGCHLD survives exec; the tool must still wait for its
        # children.
        self.serve("abc")
        proc = self.run_list(["abc"], preexec=lambda: signal.signal(
            signal.SIGCHLD, signal.SIG_IGN))
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertTrue(proc.stdout.endswith("installing abc\n"), proc.stdout)

    def test_child_output_reaches_stdout_intact(self):
        # Each stream has an alphabet of its own, so that every relayed byte
        # tells which stream it came from; chunks of the two interleave.
        def number(i, digits):
            return "".join(digits[int(d)] for d in f"{i:04d}")
        out = "".join(number(i, "abcdefghij") + "-" + "o" * 40 + "\n"
                      for i in range(100))
        err = "".join(number(i, "ABCDEFGHIJ") + "_" + "E" * 40 + ";"
                      for i in range(100))
        with open(os.path.join(self.dir, "out"), "w") as f:
            f.write(out)
        with open(os.path.join(self.dir, "err"), "w") as f:
            f.write(err)
        script = (f"#!/bin/sh\ncd '{self.dir}'\ncat out; cat err >&2\n"
                  "printf 'last words without a line break'\n")
        self.serve("abc", code_server=script)
        proc = self.run_list(["abc"])
        self.assertEqual(proc.returncode, 0, proc.stdout)
        relayed = proc.stdout.split("Renamed directory ", 1)[1].split("\n", 1)[1]
        err_chars = set("ABCDEFGHIJE_;")
        self.assertEqual("".join(c for c in relayed if c in err_chars), err)
        # The child's last line is ended by the tool, after the child.
        self.assertEqual("".join(c for c in relayed if c not in err_chars),
                         out + "last words without a line break\n")

    def test_failed_installs_end_the_run(self):
        cases = [
            ("exit 1", "#!/bin/sh\necho 'cannot install'\necho 'why' >&2\nexit 1\n",
             "cannot install\nwhy\n",
             fail_line("error waiting for command: exit status 1")),
            ("killed", "#!/bin/sh\necho 'going'\nkill -KILL $$\n", "going\n",
             fail_line("error waiting for command: signal: killed")),
            ("not a program", "\x7fELF not really\n", "",
             fail_line(start_failure("{program}", "Exec format error"))),
        ]
        for name, script, relayed, last in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.home, ".vscode-server"),
                              ignore_errors=True)
                if os.path.exists(self.log):
                    os.remove(self.log)
                self.serve("good", code_server=RECORDING_SERVER)
                self.serve("bad", code_server=script)
                self.serve("later", code_server=RECORDING_SERVER)
                proc = self.run_list(["good", "bad", "later"])
                self.assertEqual(proc.returncode, 255)
                program = os.path.join(self.server_dir("bad"), "server", "bin",
                                       "code-server")
                # Everything the child printed comes before the failure line;
                # its two streams may arrive in either order.
                last = last.format(program=program)
                self.assertTrue(proc.stdout.endswith(last), proc.stdout)
                between = proc.stdout[:-len(last)].split("installing good\n", 1)
                self.assertEqual(len(between), 2, proc.stdout)
                self.assertEqual(sorted(between[1].splitlines()),
                                 sorted(relayed.splitlines()))
                # The later commit is provisioned but never installed.
                self.assertTrue(os.path.isdir(self.server_dir("later")))
                self.assertEqual(len(log_lines(self.log)), 3)

    def test_what_the_installs_leave_in_data_goes_after_the_last(self):
        data = os.path.join(self.home, ".vscode-server", "data")
        log = "logs/20250601T120000"
        base = {"machineid": "base-id\n",
                "logs/20240101T000000/remoteCLI.log": "old\n",
                "CachedExtensionVSIXs/old.vsix": "old\n"}
        cases = [
            # label, data/ before the run, last server fails, Removed lines
            ("fresh home", {}, False,
             ["machineid", "logs", "CachedProfilesData",
              "CachedExtensionVSIXs"]),
            ("base image's data", base, False,
             [log, "CachedProfilesData", "CachedExtensionVSIXs/acme.tool"]),
            ("failed install", {}, True, []),
        ]
        for label, before, fails, removed in cases:
            with self.subTest(label):
                shutil.rmtree(os.path.join(self.home, ".vscode-server"),
                              ignore_errors=True)
                for rel, text in before.items():
                    os.makedirs(os.path.dirname(os.path.join(data, rel)),
                                exist_ok=True)
                    with open(os.path.join(data, rel), "w") as f:
                        f.write(text)
                self.serve("one", code_server=FAKE_CODE_SERVER)
                self.serve("two", code_server=FAKE_CODE_SERVER.replace(
                    "exit 0", "exit 1" if fails else "exit 0"))
                proc = self.run_list(["one", "two"], raw=True, env=self.rig.env(
                    VSCODE_PREBAKE_EXTENSIONS="acme.tool"))
                self.assertEqual(proc.returncode, 255 if fails else 0)
                lines = proc.stdout.splitlines()
                # Once, after every install's line.
                self.assertEqual(
                    [l for l in lines if l.startswith("Removed ")],
                    [f"Removed {data}/{rel}, left by the extension installs"
                     for rel in removed])
                if removed:
                    self.assertLess(lines.index(next(
                        l for l in lines if l.startswith("Installing ") and
                        l.endswith(" two"))), lines.index(
                            f"Removed {data}/{removed[0]}, left by the "
                            "extension installs"))
                left = {os.path.relpath(os.path.join(d, n), data)
                        for d, dirs, files in os.walk(data)
                        for n in dirs + files}
                if fails:
                    self.assertLessEqual(
                        {"machineid", f"{log}/remoteCLI.log",
                         "CachedExtensionVSIXs/acme.tool"}, left)
                    continue
                parents = {rel.rsplit("/", i)[0] for rel in before
                           for i in (1, 2) if rel.count("/") >= i}
                self.assertEqual(left, set(DATA_KEPT) | set(before) | parents)
                for rel, text in before.items():
                    with open(os.path.join(data, rel)) as f:
                        self.assertEqual(f.read(), text)

    def test_code_server_that_is_a_directory(self):
        self.rig.serve(self.rig.commit_path("abc"), Archive(_directory_program()))
        proc = self.run_list(["abc"])
        program = os.path.join(self.server_dir("abc"), "server", "bin",
                               "code-server")
        self.assertEqual(proc.returncode, 255)
        self.assertTrue(proc.stdout.endswith(fail_line(
            start_failure(program, "Permission denied"))), proc.stdout)


def start_failure(program, cause):
    """The installer's cause when program cannot be started."""
    return f"error starting command: execve {program}: {cause}"


def _directory_program():
    """A build whose bin/code-server is a directory: it passes the layout's
    mode changes but cannot be started."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name in ("top", "top/bin", "top/bin/code-server"):
            info = tarfile.TarInfo(name)
            info.type = tarfile.DIRTYPE
            tar.addfile(info)
        tar.addfile(tarfile.TarInfo("top/node"), io.BytesIO(b""))
    return gzip.compress(raw.getvalue(), mtime=0)


if __name__ == "__main__":
    unittest.main()
