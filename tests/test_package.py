"""The Debian package, built with the README's command.

The package is built once for the module in a build folder kept beside the
test build (reused between runs, so later builds are incremental) and
examined with dpkg-deb: its name, control fields and dependencies, its file
list, its copyright and changelog files, that what it carries works once
unpacked, and, when lintian is installed, that lintian finds no error.

A cross build's test run sets PREBAKE_PACKAGE_OPTIONS (CMake options of the
same cross build), PREBAKE_PACKAGE_ARCH (the architecture the package must
name) and PREBAKE_PACKAGE_EMULATOR (the command that runs the packaged
binary), so that the same checks hold for the other architecture's
package."""

import gzip
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.environ["PREBAKE_TOOL"]
BUILD = os.environ.get("PREBAKE_PACKAGE_BUILD_DIR",
                       os.path.join(os.path.dirname(TOOL), "package-test"))
OPTIONS = shlex.split(os.environ.get("PREBAKE_PACKAGE_OPTIONS", ""))
EMULATOR = shlex.split(os.environ.get("PREBAKE_PACKAGE_EMULATOR", ""))

BINARY = "usr/bin/vscode-prebake"
MANUAL = "usr/share/man/man1/vscode-prebake.1.gz"
README = "usr/share/doc/vscode-prebake/README.md"
COPYRIGHT = "usr/share/doc/vscode-prebake/copyright"
CHANGELOG = "usr/share/doc/vscode-prebake/changelog.gz"
# The runtime libraries the tool links against, as dpkg-shlibdeps names them.
RUNTIME_PACKAGES = {"libc6", "libcurl4", "libarchive13", "libisal2",
                    "libnettle8", "libxxhash0", "libstdc++6", "libgcc-s1"}
# Entries raised above what the binary's symbols show: libcurl for the
# protocol options given as strings (as protocol bitmasks when built against
# a libcurl older than 7.85, for the newest option then set), ISA-L for gzip
# handling in its inflater.
RAISED = {"libisal2": "2.24.0"}
# Entries without a version: every release of the library's soname has the
# functions the tool calls (Nettle's SHA-256, in libnettle8 from 3.7 on).
UNVERSIONED = {"libnettle8"}


def curl_floor():
    version = subprocess.run(["pkg-config", "--modversion", "libcurl"],
                             check=True, capture_output=True, text=True,
                             timeout=60).stdout.strip()
    parts = tuple(int(p) for p in version.split(".")[:3])
    return "7.85.0" if parts >= (7, 85, 0) else "7.54.0"


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(vscode-prebake VERSION ([0-9.]+)",
                         f.read()).group(1)


def output(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True,
                          timeout=60).stdout


def os_release():
    fields = {}
    with open("/etc/os-release") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            fields[key] = value.strip('"')
    return fields


class DebianReleasesTest(unittest.TestCase):
    """The releases line of scripts/package, from a package's Depends."""

    def releases(self, depends):
        script = os.path.join(ROOT, "scripts", "debian_releases.sh")
        return subprocess.run(
            ["bash", "-c", '. "$0" && debian_releases_for "$1"', script,
             depends], check=True, capture_output=True, text=True,
            timeout=60).stdout.strip()

    def test_releases_from_depends(self):
        libs = ("libarchive13 (>= 3.2.1), libgcc-s1 (>= 3.0), "
                "libisal2 (>= 2.24.0)")
        all_three = "Debian 11 (bullseye), 12 (bookworm), 13 (trixie)"
        cases = [
            # What a build on Debian 11 and one on Debian 12 ask for.
            (f"{libs}, libc6 (>= 2.30), libcurl4 (>= 7.54.0), libnettle8, "
             "libstdc++6 (>= 9.1), libxxhash0 (>= 0.7.1)", all_three),
            (f"{libs}, libc6 (>= 2.34), libcurl4 (>= 7.85.0), "
             "libstdc++6 (>= 12)", "Debian 12 (bookworm), 13 (trixie)"),
            # Debian 13 provides libcurl4 from libcurl4t64.
            ("libcurl4 (>= 8.0)", "Debian 13 (trixie)"),
            ("libc6", all_three),
            ("libc6 (>= 2.36-9)", "Debian 12 (bookworm), 13 (trixie)"),
            ("libc6 (>= 3.0)", "no Debian release of 11, 12, 13"),
            # What the table cannot answer is said, not guessed.
            ("libc6 (>= 2.30), libfoo1 (>= 1.0)",
             'cannot tell from "libfoo1 (>= 1.0)" '
             "(see scripts/debian_releases.sh)"),
            ("libc6 (<< 2.40)",
             'cannot tell from "libc6 (<< 2.40)" '
             "(see scripts/debian_releases.sh)"),
        ]
        for depends, want in cases:
            with self.subTest(depends):
                self.assertEqual(self.releases(depends), want)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        proc = subprocess.run([os.path.join(ROOT, "scripts", "package"), BUILD,
                               *OPTIONS],
                              capture_output=True, text=True, timeout=540)
        if proc.returncode != 0:
            raise AssertionError("scripts/package failed:\n" + proc.stderr)
        cls.deb = proc.stdout.strip()
        cls.stderr = proc.stderr
        cls.unpacked = tempfile.mkdtemp()
        output("dpkg-deb", "-x", cls.deb, cls.unpacked)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.unpacked, ignore_errors=True)

    def field(self, name):
        return output("dpkg-deb", "-f", self.deb, name).strip()

    def test_name_and_control_fields(self):
        version = project_version()
        arch = (os.environ.get("PREBAKE_PACKAGE_ARCH") or
                output("dpkg", "--print-architecture").strip())
        self.assertEqual(os.path.basename(self.deb),
                         f"vscode-prebake_{version}_{arch}.deb")
        for name, want in [("Package", "vscode-prebake"), ("Version", version),
                           ("Architecture", arch)]:
            with self.subTest(name):
                self.assertEqual(self.field(name), want)
        for name in ("Maintainer", "Section", "Description"):
            with self.subTest(name):
                self.assertNotEqual(self.field(name), "")

    def test_depends_on_exactly_the_runtime_libraries(self):
        depends = self.field("Depends")
        entries = {}
        for dep in depends.split(", "):
            # One entry per library, each with its lowest version.
            m = re.fullmatch(r"([a-z0-9+.-]+) \(>= ([0-9][^)]*)\)", dep)
            if m is None and dep in UNVERSIONED:
                m = re.fullmatch(r"([a-z0-9+.-]+)()", dep)
            self.assertIsNotNone(m, depends)
            self.assertNotIn(m.group(1), entries, depends)
            entries[m.group(1)] = m.group(2)
        self.assertEqual(set(entries), RUNTIME_PACKAGES, depends)
        for name, version in {**RAISED, "libcurl4": curl_floor()}.items():
            with self.subTest(name):
                self.assertEqual(entries[name], version, depends)

    def test_names_the_release_it_was_built_on(self):
        # The last line says where the package installs; a package built on
        # a Debian release installs there.
        last = self.stderr.splitlines()[-1]
        self.assertRegex(last, r"^Installs on: Debian [0-9]")
        release = os_release()
        if release.get("ID") == "debian" and "VERSION_ID" in release:
            self.assertIn(f"{release['VERSION_ID']} (", last)

    def test_file_list(self):
        files, dirs = {}, set()
        for line in output("dpkg-deb", "-c", self.deb).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            path = path.removeprefix("./").rstrip("/")
            with self.subTest(path):
                self.assertEqual(owner, "root/root")
            if mode.startswith("d"):
                dirs.add(path)
            else:
                files[path] = mode
        pages = {os.path.join(os.path.dirname(README), "doc", name):
                 "-rw-r--r--"
                 for name in os.listdir(os.path.join(ROOT, "doc"))
                 if name.endswith(".md")}
        self.assertEqual(files, {BINARY: "-rwxr-xr-x", MANUAL: "-rw-r--r--",
                                 README: "-rw-r--r--", COPYRIGHT: "-rw-r--r--",
                                 CHANGELOG: "-rw-r--r--", **pages})
        parents = {os.path.dirname(p) for p in files}
        while "" not in parents:
            parents |= {os.path.dirname(p) for p in parents}
        self.assertEqual(dirs, parents - {""})

    def test_unpacked_contents_work(self):
        with open(os.path.join(ROOT, "doc", "vscode-prebake.1"), "rb") as f:
            page = f.read()
        with gzip.open(os.path.join(self.unpacked, MANUAL)) as f:
            self.assertEqual(f.read(), page)
        with open(os.path.join(ROOT, "README.md"), "rb") as f, \
                open(os.path.join(self.unpacked, README), "rb") as g:
            self.assertEqual(g.read(), f.read())
        with open(os.path.join(self.unpacked, COPYRIGHT)) as f:
            copyright = f.read()
        self.assertTrue(copyright.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/"
            "copyright-format/1.0/\n"), copyright)
        self.assertIn("\nLicense: Expat\n", copyright)
        with open(os.path.join(ROOT, "LICENSE")) as f:
            notice = f.read().split("\n\n", 2)[2]
        # The licence text itself, as the copyright format indents it.
        self.assertIn("\n".join(" " + (line or ".")
                                for line in notice.splitlines()), copyright)
        with gzip.open(os.path.join(self.unpacked, CHANGELOG), "rt") as f:
            first = f.readline()
        self.assertTrue(
            first.startswith(f"vscode-prebake ({project_version()}) "), first)
        # The packaged (stripped) binary starts and makes its first check.
        proc = subprocess.run([*EMULATOR, os.path.join(self.unpacked, BINARY)],
                              env={},
                              capture_output=True, text=True, timeout=30)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                         (1, "TARGETPLATFORM environment variable not set.\n",
                          ""))

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_error(self):
        proc = subprocess.run(["lintian", "--fail-on", "error", self.deb],
                              capture_output=True, text=True, timeout=300)
        errors = [line for line in proc.stdout.splitlines()
                  if line.startswith("E: ")]
        self.assertEqual((proc.returncode, errors), (0, []), proc.stdout)


if __name__ == "__main__":
    unittest.main()
