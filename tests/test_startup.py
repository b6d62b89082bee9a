"""Start-up checks and release list failures of the built tool.

No download is ever started here: every list either is empty or fails on its
first row. HTTPS_PROXY points at a closed local port all the same, so that a
regression could never reach out."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

TOOL = os.environ["PREBAKE_TOOL"]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_HOST = "update.code.visualstudio.com"
INVALID = "Invalid CSV format, expecting <tag>, <commit hash>\n"


def run(args, platform="linux/amd64", cwd=None, preexec=None, extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "HTTPS_PROXY": "http://127.0.0.1:9", "https_proxy": "http://127.0.0.1:9"}
    env.update(extra or {})
    if platform is not None:
        env["TARGETPLATFORM"] = platform
    return subprocess.run([TOOL] + args, env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=30, preexec_fn=preexec)


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def write(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(content)
        return path

    def check(self, proc, status, stdout):
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.stdout, stdout)
        self.assertEqual(proc.returncode, status)

    def test_start_up_lines_in_order(self):
        empty = self.write("empty.csv", "")
        missing_base = os.path.join(self.dir, "nope")
        missing_list = os.path.join(self.dir, "nope.csv")
        usage = f"Usage: {TOOL} <baseDir> <filename>\n"
        cases = [
            ("nothing set", [], None, "TARGETPLATFORM environment variable not set.\n"),
            ("empty platform", [self.dir, empty], "",
             "TARGETPLATFORM environment variable not set.\n"),
            ("no arguments", [], "linux/amd64", usage),
            ("one argument", [self.dir], "linux/amd64", usage),
            ("missing base", [missing_base, missing_list], "linux/amd64",
             f"Base directory {missing_base} does not exist.\n"),
            ("missing list", [self.dir, missing_list], "linux/amd64",
             f"Error opening file: open {missing_list}: No such file or directory\n"),
        ]
        for name, args, platform, want in cases:
            with self.subTest(name):
                self.check(run(args, platform), 1, want)

    def test_help_and_version_as_the_only_argument(self):
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            version = re.search(r"project\(vscode-prebake VERSION ([0-9.]+)",
                                f.read()).group(1)
        host = os.environ.get("PREBAKE_UPDATE_HOST", DEFAULT_HOST)
        want_version = f"vscode-prebake {version}\n"
        if host != DEFAULT_HOST:
            want_version += f"update host: {host}\n"
        # Answered before TARGETPLATFORM is looked at, set or not, and
        # before any setting is read.
        settings = {"VSCODE_PREBAKE_VERFIY": "1",
                    "VSCODE_PREBAKE_UPDATE_URL": "ftp://mirror"}
        # Then the linked libraries' versions, c-ares only where curl
        # resolves with it.
        libraries = re.compile(
            r"curl [0-9.]+(-\S+)?, OpenSSL [0-9.]+\S*, libarchive [0-9.]+, "
            r"ISA-L [0-9.]+, zlib [0-9.]+\S*(, c-ares [0-9.]+)?\n$")
        for platform in (None, "linux/amd64"):
            with self.subTest("--version", platform=platform):
                proc = run(["--version"], platform, extra=settings)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                self.assertTrue(proc.stdout.startswith(want_version),
                                proc.stdout)
                self.assertRegex(proc.stdout[len(want_version):], libraries)
            with self.subTest("--help", platform=platform):
                proc = run(["--help"], platform, extra=settings)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                self.assertEqual(proc.stdout.splitlines()[0],
                                 f"Usage: {TOOL} <baseDir> <filename>")
                for word in ("TARGETPLATFORM", "VSCODE_PREBAKE_CACHE",
                             "VSCODE_PREBAKE_CLIENTS",
                             "VSCODE_PREBAKE_EXTENSIONS",
                             "VSCODE_PREBAKE_RETRIES",
                             "VSCODE_PREBAKE_STALL_SECONDS",
                             "VSCODE_PREBAKE_DEDUP",
                             "VSCODE_PREBAKE_PROGRESS",
                             "<baseDir>", "<filename>", "255",
                             f"{TOOL} --resolve <version>...",
                             "man vscode-prebake"):
                    self.assertIn(word, proc.stdout)

    def test_every_setting_is_documented(self):
        names = sorted(set(re.findall(r"^  (VSCODE_PREBAKE_[A-Z0-9_]+)",
                                      run(["--help"]).stdout, re.M)))
        self.assertIn("VSCODE_PREBAKE_CACHE", names)
        for doc in ("README.md", os.path.join("doc", "vscode-prebake.1")):
            with open(os.path.join(ROOT, doc)) as f:
                text = f.read().replace("\\-", "-").replace("\\fB", "")
            for name in names:
                with self.subTest(doc=doc, name=name):
                    self.assertIn(name, text)

    def test_unknown_settings_end_the_run_at_start(self):
        # A row to download: a run that went on would ask the closed proxy.
        listed = self.write("list.csv", "1.0.0,abc\n")
        home = os.path.join(self.dir, "home")
        os.mkdir(home)
        cache = os.path.join(self.dir, "cache")
        known = run(["--help"]).stdout
        names = ", ".join(sorted(set(re.findall(
            r"^  (VSCODE_PREBAKE_[A-Z0-9_]+)", known, re.M))))
        verify = ("Unknown setting VSCODE_PREBAKE_VERFIY "
                  "(did you mean VSCODE_PREBAKE_VERIFY?)\n")
        far = f"Unknown setting VSCODE_PREBAKE_RETRY (known: {names})\n"
        run_args = [home, listed]
        resolve = ["--resolve", "1.96.0"]
        cases = [
            # name, arguments, settings, stdout, stderr
            ("a near miss", run_args, {"VSCODE_PREBAKE_VERFIY": "1"},
             verify, ""),
            ("a far one", run_args, {"VSCODE_PREBAKE_RETRY": "3"}, far, ""),
            ("two at once, sorted, beside known ones", run_args,
             {"VSCODE_PREBAKE_VERFIY": "1", "VSCODE_PREBAKE_RETRIES": "1",
              "VSCODE_PREBAKE_CLIENT": "remote-ssh", "PREBAKE_OTHER": "x"},
             "Unknown setting VSCODE_PREBAKE_CLIENT (did you mean "
             "VSCODE_PREBAKE_CLIENTS?)\n" + verify, ""),
            ("in --resolve", resolve, {"VSCODE_PREBAKE_RETRY": "3"}, "", far),
        ]
        for name, args, extra, stdout, stderr in cases:
            with self.subTest(name):
                extra = dict(extra, VSCODE_PREBAKE_CACHE=cache)
                proc = run(args, extra=extra)
                self.assertEqual((proc.stdout, proc.stderr, proc.returncode),
                                 (stdout, stderr, 1))
                self.assertEqual(os.listdir(home), [])
                self.assertFalse(os.path.exists(cache))

    def test_answer_that_cannot_be_written_fails(self):
        for option in ("--help", "--version"):
            with self.subTest(option), open("/dev/full", "w") as full:
                proc = subprocess.run([TOOL, option], stdout=full,
                                      stderr=subprocess.PIPE, timeout=30)
                self.assertEqual((proc.returncode, proc.stderr), (1, b""))

    def test_options_beside_other_arguments_are_ordinary_runs(self):
        empty = self.write("empty.csv", "")
        usage = f"Usage: {TOOL} <baseDir> <filename>\n"
        cases = [
            ("both options", ["--help", "--version"], None, 1,
             "TARGETPLATFORM environment variable not set.\n"),
            ("short -h", ["-h"], "linux/amd64", 1, usage),
            ("--help first of two", ["--help", empty], "linux/amd64", 1,
             "Base directory --help does not exist.\n"),
            ("--version second", [self.dir, "--version"], "linux/amd64", 1,
             "Error opening file: open --version: No such file or directory\n"),
            ("--version third", [self.dir, empty, "--version"], "linux/amd64",
             0, ""),
        ]
        for name, args, platform, status, want in cases:
            with self.subTest(name):
                self.check(run(args, platform), status, want)

    def test_base_directory_only_fails_when_missing(self):
        plain = self.write("plain", "x")
        empty = self.write("empty.csv", "")
        for base in (plain, os.path.join(plain, "below")):
            with self.subTest(base):
                self.check(run([base, empty]), 0, "")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root to run as another user")
    def test_base_directory_without_permission_passes(self):
        locked = os.path.join(self.dir, "locked")
        os.mkdir(locked, 0o700)
        empty = self.write("empty.csv", "")
        os.chmod(self.dir, 0o755)
        os.chmod(empty, 0o644)
        proc = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
             TOOL, os.path.join(locked, "home"), empty],
            env={"TARGETPLATFORM": "linux/amd64"}, capture_output=True,
            text=True, timeout=30)
        self.check(proc, 0, "")

    def test_lists_that_download_nothing(self):
        cases = [
            ("empty", ""),
            ("blank lines", "\n\n\r\n\n"),
        ]
        for name, content in cases:
            with self.subTest(name):
                path = self.write("list.csv", content)
                # An unsupported platform matters only once a hash is handed on.
                self.check(run([self.dir, path, "extra", "args"], "windows/386"),
                           0, "")

    def test_bad_first_rows(self):
        cases = [
            ("one field", "abc\n", INVALID),
            ("three fields", "1.0,abc,def\n", INVALID),
            ("spaces only", "   \n1.0,abc\n", INVALID),
            ("bare quote", "1.0,ab\"c\n",
             "Error reading CSV: parse error on line 1, column 7: "
             "bare \" in non-quoted field\n"),
            ("unclosed quote", "\n1.0,\"abc\n",
             "Error reading CSV: parse error on line 2, column 9: "
             "extraneous or missing \" in quoted field\n"),
        ]
        for name, content, want in cases:
            with self.subTest(name):
                path = self.write("list.csv", content)
                self.check(run([self.dir, path]), 1, want)

    def test_list_that_is_a_directory(self):
        proc = run([self.dir, self.dir])
        self.check(proc, 1, "Error reading CSV: read error on line 1: Is a directory\n")


if __name__ == "__main__":
    unittest.main()
