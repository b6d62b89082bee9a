"""Whole runs of the built tool that download, unpack and lay out servers.

Every download goes through the rig's intercepting proxy on 127.0.0.1. The
fixture builds carry a bin/code-server that exits 0 silently, so a run whose
downloads all succeed also gets through the install phase."""

import gzip
import io
import os
import random
import shutil
import socket
import stat
import subprocess
import tarfile
import tempfile
import time
import unittest

from resolve_modes import MODES
from rig import Archive, Cut, Redirect, Rig, Status, Stream
from server_builds import (DATA_KEPT, RG, expected_tree, log_lines, rg_output,
                           server_build)

PACKAGE = "/var/init_data/quorvelin-vs-code.vsix"
TOP = "vscode-server-linux-x64"


def tree(root):
    """Everything below root: relative path -> (kind, permission bits)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            kind = ("dir" if stat.S_ISDIR(st.st_mode) else
                    "file" if stat.S_ISREG(st.st_mode) else "other")
            out[os.path.relpath(path, root)] = (kind, stat.S_IMODE(st.st_mode))
    return out


def lone_file_archive():
    """An archive whose only member is a file at the top."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        info = tarfile.TarInfo("lone-file")
        info.size = 1
        tar.addfile(info, io.BytesIO(b"x"))
    return gzip.compress(raw.getvalue())


class ProvisionTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="prebake-e2e-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.rig = Rig()
        self.addCleanup(self.rig.close)
        self.base = self.new_base()

    def new_base(self):
        return tempfile.mkdtemp(dir=self.work, prefix="home-")

    def server_dir(self, commit, base=None):
        return os.path.join(base or self.base, ".vscode-server", "cli",
                            "servers", "Stable-" + commit)

    def run_list(self, commits, base=None, platform="linux/amd64", env=None,
                 **kwargs):
        path = os.path.join(self.work, "list.csv")
        with open(path, "w") as f:
            f.writelines(f"1.{i}.0,{c}\n" for i, c in enumerate(commits))
        return self.rig.run_tool([base or self.base, path], platform=platform,
                                 env=env, **kwargs)

    def check(self, proc, status, lines):
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.stdout.splitlines(), lines)
        self.assertTrue(proc.stdout == "" or proc.stdout.endswith("\n"))
        self.assertEqual(proc.returncode, status)

    def downloading(self, commit):
        return (f"Downloading VS Code server binary at commit {commit} from "
                f"{self.rig.commit_url(commit)}")

    def saved(self, commit, base=None):
        archive = os.path.join(self.server_dir(commit, base),
                               "vscode-server.tar.gz")
        return f"Downloaded and saved binary to {archive}"

    def renamed(self, commit, top=TOP, base=None):
        d = self.server_dir(commit, base)
        return f"Renamed directory {d}/{top} to {d}/server"

    def progress(self, commit, top=TOP, base=None):
        return [self.downloading(commit), self.saved(commit, base),
                self.renamed(commit, top, base)]

    def serve(self, commit, response):
        self.rig.serve(self.rig.commit_path(commit), response)

    def assert_only_dirs_to(self, commit, base=None):
        """The commit server directory exists, empty, with its parents."""
        d = os.path.relpath(self.server_dir(commit, base), base or self.base)
        parts = d.split(os.sep)
        want = {os.path.join(*parts[:i]): ("dir", 0o755)
                for i in range(1, len(parts) + 1)}
        self.assertEqual(tree(base or self.base), want)


class HappyPathTest(ProvisionTest):
    def test_ten_commits_in_every_tar_form(self):
        forms = [tarfile.GNU_FORMAT, tarfile.USTAR_FORMAT, tarfile.PAX_FORMAT]
        commits = [f"{i:02d}" + "c0ffee" * 6 + "ab" for i in range(10)]
        for i, commit in enumerate(commits):
            self.serve(commit, Archive(server_build(fmt=forms[i % 3])))
        log = os.path.join(self.work, "code-server.log")
        proc = self.run_list(commits, env=self.rig.env(PREBAKE_FAKE_LOG=log))

        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.returncode, 0)
        lines = proc.stdout.splitlines()
        self.assertTrue(proc.stdout.endswith("\n"))
        self.assertCountEqual(lines, [l for c in commits
                                      for l in self.progress(c)])
        for commit in commits:  # Each commit's lines come in step order.
            mine = [l for l in lines if f"Stable-{commit}" in l or
                    f"commit {commit} " in l]
            self.assertEqual(mine, self.progress(commit))

        want = {".vscode-server": ("dir", 0o755),
                ".vscode-server/cli": ("dir", 0o755),
                ".vscode-server/cli/servers": ("dir", 0o755),
                ".vscode-server/data": ("dir", 0o755)}
        # Of what the installs left in data/, only the empty folders stay.
        for path in DATA_KEPT:
            want[f".vscode-server/data/{path}"] = ("dir", 0o755)
        for commit in commits:
            prefix = f".vscode-server/cli/servers/Stable-{commit}"
            want[prefix] = ("dir", 0o755)
            for path, entry in expected_tree().items():
                want[f"{prefix}/{path}"] = entry
        self.assertEqual(tree(self.base), want)
        main_js = os.path.join(self.server_dir(commits[0]), "server", "out",
                               "main.js")
        with open(main_js, "rb") as f:
            self.assertEqual(f.read(), b"// main\n" * 50)
        # The build's own programs still run: file search needs rg.
        rg = os.path.join(self.server_dir(commits[-1]), "server", RG)
        ran = subprocess.run([rg, "--files", "."], capture_output=True,
                             text=True, timeout=30)
        self.assertEqual((ran.returncode, ran.stdout),
                         (0, rg_output(["--files", "."])))

        self.assertCountEqual([(r.method, r.host, r.path)
                               for r in self.rig.requests],
                              [("GET", self.rig.host, self.rig.commit_path(c))
                               for c in commits])
        for r in self.rig.requests:  # No headers of the tool's own.
            self.assertEqual(sorted(n.lower() for n, _ in r.headers),
                             ["accept", "host"])
        self.assertEqual(log_lines(log), [
            f"{self.server_dir(c)}/server/bin/code-server "
            f"--install-extension {PACKAGE}" for c in commits])

    def test_layout_variants(self):
        commit = "abc123"
        d = self.server_dir
        cases = [
            ("top directory already named server",
             server_build(top="server"), "server", expected_tree()),
            ("no helpers", server_build(helpers=False), TOP,
             expected_tree(helpers=False)),
        ]
        for label, archive, top, want in cases:
            with self.subTest(label):
                base = self.new_base()
                self.serve(commit, Archive(archive))
                proc = self.run_list([commit], base=base)
                self.check(proc, 0, self.progress(commit, top, base))
                self.assertEqual(tree(d(commit, base)), want)

    def test_ten_redirects_across_hosts_are_followed(self):
        commit = "abc123"
        self.rig.redirect_chain(self.rig.commit_path(commit), 10,
                                Archive(server_build()),
                                hosts=["downloads.example.test", self.rig.host])
        self.check(self.run_list([commit]), 0, self.progress(commit))
        self.assertEqual(tree(self.server_dir(commit)), expected_tree())
        self.assertEqual(len(self.rig.requests), 11)
        self.assertEqual({r.host for r in self.rig.requests},
                         {self.rig.host, "downloads.example.test"})


class DownloadFailureTest(ProvisionTest):
    def test_failures_before_the_archive_exists(self):
        """Each case ends with no archive file: only the directories."""
        commit = "abc123"
        path = self.rig.commit_path(commit)
        url = self.rig.commit_url(commit)
        big = Status(503, b"x" * 300000)
        cases = [
            ("404", lambda: self.rig.serve(path, Status(404, b"not here")),
             "server returned status code 404"),
            ("503 with a large body", lambda: self.rig.serve(path, big),
             "server returned status code 503"),
            ("eleven redirects", lambda: self.rig.redirect_chain(
                path, 11, Archive(server_build()),
                hosts=[self.rig.host, "downloads.example.test"]),
             "Maximum (10) redirects followed"),
            ("redirect to plain http", lambda: self.rig.serve(
                path, Redirect(url.replace("https://", "http://"))),
             'Protocol "http" not supported or disabled in libcurl'),
            ("untrusted certificate", lambda: (
                self.rig.set_cert(self.rig.host, "untrusted"),
                self.rig.serve(path, Archive(server_build()))),
             "SSL certificate problem: unable to get local issuer certificate"),
            ("certificate for another host", lambda: (
                self.rig.set_cert(self.rig.host, "wrong-host"),
                self.rig.serve(path, Archive(server_build()))),
             "SSL: no alternative certificate subject name matches target "
             f"host name '{self.rig.host}'"),
        ]
        for label, setup, cause in cases:
            with self.subTest(label):
                base = self.new_base()
                self.rig.set_cert(self.rig.host, "trusted")
                setup()
                proc = self.run_list([commit], base=base)
                self.check(proc, 255, [
                    self.downloading(commit),
                    f"Error downloading binary: error downloading binary: "
                    f"{cause}"])
                self.assert_only_dirs_to(commit, base)
        self.assertEqual(self.rig.plain_requests, [])

    def test_forbidden_page_is_saved_then_fails_to_unpack(self):
        commit = "abc123"
        page = b"<html><body><h1>403 Forbidden</h1></body></html>\n"
        self.serve(commit, Status(403, page, "text/html; charset=utf-8"))
        self.check(self.run_list([commit]), 255, [
            self.downloading(commit), self.saved(commit),
            "Error downloading binary: error extracting tarball: "
            "error creating gzip reader: gzip: invalid header "
            "(the server answered 403 with text/html, 49 bytes)"])
        archive = os.path.join(self.server_dir(commit), "vscode-server.tar.gz")
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), page)
        self.assertEqual(stat.S_IMODE(os.stat(archive).st_mode), 0o644)

    def test_body_cut_midway_keeps_the_partial_file(self):
        commit = "abc123"
        data = server_build()
        half = data[:len(data) // 2]
        self.serve(commit, Cut(half, len(data)))
        self.check(self.run_list([commit]), 255, [
            self.downloading(commit),
            "Error downloading binary: error saving binary: transfer closed "
            f"with {len(data) - len(half)} bytes remaining to read"])
        archive = os.path.join(self.server_dir(commit), "vscode-server.tar.gz")
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), half)


class UnpackAlongsideTest(ProvisionTest):
    """The unpack reads the archive while the body is still arriving; the
    body is still saved whole, and every outcome reads as it would if the
    unpack came after the download."""

    def held_body(self, data, base, cut=False):
        """A Stream of data in 64 KiB pieces that stops two thirds in until
        the unpack has made the build's bin directory (30 s at most), then
        sends the rest, or closes the connection there with cut. The
        returned list records whether the unpack got there first."""
        bin_dir = os.path.join(self.server_dir("abc123", base), TOP, "bin")
        stop = len(data) * 2 // 3
        seen = []

        def chunks():
            for i in range(0, stop, 65536):
                yield data[i:min(i + 65536, stop)]
            deadline = time.monotonic() + 30
            while not os.path.isdir(bin_dir) and time.monotonic() < deadline:
                time.sleep(0.01)
            seen.append(os.path.isdir(bin_dir))
            if not cut:
                for i in range(stop, len(data), 65536):
                    yield data[i:i + 65536]
        return Stream(chunks, cut=cut), seen

    def test_outcomes_of_a_body_unpacked_as_it_arrives(self):
        commit = "abc123"
        # Noise at the end keeps the body arriving while the members before
        # it are unpacked.
        noise = (TOP + "/noise", "file", random.Random(6).randbytes(3 << 20))
        whole = server_build(extra=[noise])
        bad_crc = bytearray(whole)
        bad_crc[-8] ^= 0xFF
        context = "Error downloading binary: "
        cases = [
            # label, body, cut, last line (None: success)
            ("whole", whole, False, None),
            ("corrupted CRC", bytes(bad_crc), False,
             "error extracting tarball: error copying file {d}/" + TOP +
             "/noise: gzip: checksum or length mismatch"),
            ("cut after the unpack began", whole, True,
             "error saving binary: transfer closed with outstanding read "
             "data remaining"),
        ]
        for label, body, cut, last in cases:
            with self.subTest(label):
                base = self.new_base()
                d = self.server_dir(commit, base)
                response, seen = self.held_body(body, base, cut)
                self.serve(commit, response)
                proc = self.run_list([commit], base=base)
                self.assertEqual(seen, [True])
                if last is None:
                    self.check(proc, 0, self.progress(commit, base=base))
                    want = dict(expected_tree())
                    want["server/noise"] = ("file", 0o600)
                    self.assertEqual(tree(d), want)
                    with open(os.path.join(d, "server", "noise"), "rb") as f:
                        self.assertEqual(f.read(), noise[2])
                    continue
                lines = [self.downloading(commit)]
                if not cut:
                    lines.append(self.saved(commit, base))
                self.check(proc, 255, lines + [context + last.format(d=d)])
                saved = body[:len(body) * 2 // 3] if cut else body
                with open(os.path.join(d, "vscode-server.tar.gz"), "rb") as f:
                    self.assertEqual(f.read(), saved)
                self.assertIn(TOP, os.listdir(d))

    def test_forbidden_page_fails_to_unpack_only_once_saved(self):
        commit = "abc123"
        # The page spans several writes, so the unpack meets its first bytes,
        # and fails, while the rest is still on the way.
        page = b"<html><body>" + b"<p>Forbidden</p>" * 100000 + b"</body>\n"

        def chunks():
            yield page[:len(page) // 2]
            time.sleep(0.2)
            yield page[len(page) // 2:]
        self.serve(commit, Stream(chunks, code=403))
        self.check(self.run_list([commit]), 255, [
            self.downloading(commit), self.saved(commit),
            "Error downloading binary: error extracting tarball: "
            "error creating gzip reader: gzip: invalid header "
            f"(the server answered 403 with application/gzip, {len(page):,} "
            "bytes)"])
        d = self.server_dir(commit)
        self.assertEqual(os.listdir(d), ["vscode-server.tar.gz"])
        with open(os.path.join(d, "vscode-server.tar.gz"), "rb") as f:
            self.assertEqual(f.read(), page)


class LayoutFailureTest(ProvisionTest):
    def test_unexpected_contents(self):
        commit = "abc123"
        cases = [
            ("second top entry is a file",
             server_build(extra=[("README", "file", b"x")]), None),
            ("second top entry is a directory",
             server_build(extra=[("other", "dir", None)]), None),
            ("top entry is a file", lone_file_archive(), None),
            ("server left from an earlier run", server_build(), "earlier"),
        ]
        for label, archive, variant in cases:
            with self.subTest(label):
                base = self.new_base()
                d = self.server_dir(commit, base)
                if variant == "earlier":
                    os.makedirs(os.path.join(d, "server"))
                    with open(os.path.join(d, "server", "mine"), "w") as f:
                        f.write("from before")
                self.serve(commit, Archive(archive))
                proc = self.run_list([commit], base=base)
                self.check(proc, 255, [
                    self.downloading(commit), self.saved(commit, base),
                    f"Error downloading binary: unexpected contents in {d}, "
                    "expected exactly one directory"])
                self.assertNotIn("vscode-server.tar.gz", os.listdir(d))
                if variant == "earlier":
                    self.assertEqual(sorted(os.listdir(d)), ["server", TOP])
                    self.assertEqual(os.listdir(os.path.join(d, "server")),
                                     ["mine"])

    def test_no_node_fails_after_the_move(self):
        commit = "abc123"
        self.serve(commit, Archive(server_build(node=False)))
        d = self.server_dir(commit)
        self.check(self.run_list([commit]), 255, self.progress(commit) + [
            "Error downloading binary: error making node executable: "
            f"chmod {d}/server/node: No such file or directory"])
        self.assertEqual(os.listdir(d), ["server"])
        self.assertEqual(
            stat.S_IMODE(os.stat(f"{d}/server/bin/code-server").st_mode), 0o755)


class PlantedLinkTest(ProvisionTest):
    """Links left in a commit server directory before the run carry nothing
    out of it; a link above it is the user's choice and is followed."""

    def outside(self):
        """A directory beside the home with a file and a victim file."""
        out = tempfile.mkdtemp(dir=self.work, prefix="outside-")
        for name in ("file", "victim.json"):
            with open(os.path.join(out, name), "w") as f:
                f.write("mine")
            os.chmod(os.path.join(out, name), 0o644)
        return out

    def test_links_below_the_commit_server_directory(self):
        commit = "abc123"
        top = TOP
        link = ": a symbolic link is in the way"
        unpack = "Error downloading binary: error extracting tarball: "
        cases = [
            ("top directory", top, "",
             unpack + "error creating directory {d}/{t}: mkdir {d}/{t}" + link),
            ("inner directory", top + "/bin", "",
             unpack + "error creating directory {d}/{t}/bin: "
             "mkdir {d}/{t}/bin" + link),
            ("file", top + "/package.json", "victim.json",
             unpack + "error creating file {d}/{t}/package.json: "
             "open {d}/{t}/package.json" + link),
            ("archive file", "vscode-server.tar.gz", "victim.json",
             "Error downloading binary: error creating file: "
             "open {d}/vscode-server.tar.gz" + link),
            ("entry of bin/helpers", top + "/bin/helpers/planted", "file",
             "Error downloading binary: error making "
             "{d}/server/bin/helpers/planted executable: "
             "chmod {d}/server/bin/helpers/planted" + link),
        ]
        self.serve(commit, Archive(server_build()))
        for label, where, target, error in cases:
            with self.subTest(label):
                base = self.new_base()
                out = self.outside()
                d = self.server_dir(commit, base)
                os.makedirs(os.path.dirname(os.path.join(d, where)))
                os.symlink(os.path.join(out, target), os.path.join(d, where))
                before = tree(out)
                proc = self.run_list([commit], base=base)
                lines = [self.downloading(commit)]
                if "archive" not in label:
                    lines.append(self.saved(commit, base))
                if "helpers" in where:
                    lines.append(self.renamed(commit, base=base))
                self.check(proc, 255, lines + [error.format(d=d, t=top)])
                self.assertEqual(tree(out), before)
                for name in ("file", "victim.json"):
                    with open(os.path.join(out, name)) as f:
                        self.assertEqual(f.read(), "mine")

    def test_leftovers_that_are_not_files_of_their_own(self):
        # A killed run's partial tree is merged into, so whatever else was
        # left in it meets the unpack and the mode changes. Only a directory
        # or a file of one name is ever opened: each run is bounded, and a
        # FIFO opened for writing would block it for good.
        commit = "abc123"
        t = TOP
        unpack = "Error downloading binary: error extracting tarball: "
        archive = ("Error downloading binary: error creating file: "
                   "open {d}/vscode-server.tar.gz: ")
        helper = ("Error downloading binary: error making "
                  "{d}/server/bin/helpers/planted executable: "
                  "chmod {d}/server/bin/helpers/planted: ")
        hard, other = "the file has other hard links", "not a regular file"
        cases = [
            # label, where, what is planted, lines before the last, last
            ("archive: hard link", "vscode-server.tar.gz", "hard link", 1,
             archive + hard),
            ("archive: FIFO", "vscode-server.tar.gz", "fifo", 1,
             archive + other),
            ("archive: symbolic link", "vscode-server.tar.gz", "symlink", 1,
             archive + "a symbolic link is in the way"),
            ("helpers: hard link", t + "/bin/helpers/planted", "hard link", 3,
             helper + hard),
            ("helpers: FIFO", t + "/bin/helpers/planted", "fifo", 3,
             helper + other),
            ("helpers: socket", t + "/bin/helpers/planted", "socket", 3,
             helper + other),
            # No driver answers major 60 (local use): an open would fail
            # with "No such device or address" instead of the refusal.
            ("member: device node", t + "/node", "device", 2,
             unpack + "error creating file {d}/{t}/node: open {d}/{t}/node: "
             + other),
        ]
        self.serve(commit, Archive(server_build()))
        for mode, preexec in MODES:
            for label, where, kind, before, last in cases:
                with self.subTest(mode=mode, case=label):
                    base = self.new_base()
                    d = self.server_dir(commit, base)
                    sentinel = os.path.join(self.outside(), "secret")
                    with open(sentinel, "w") as f:
                        f.write("key")
                    os.chmod(sentinel, 0o600)
                    path = os.path.join(d, where)
                    os.makedirs(os.path.dirname(path))
                    if not self.plant(kind, path, sentinel):
                        self.skipTest("cannot make a device node here")
                    proc = self.run_list([commit], base=base, timeout=60,
                                         preexec=preexec)
                    lines = self.progress(commit, base=base)[:before]
                    self.check(proc, 255,
                               lines + [last.format(d=d, t=t)])
                    with open(sentinel) as f:
                        self.assertEqual(f.read(), "key")
                    self.assertEqual(stat.S_IMODE(os.stat(sentinel).st_mode),
                                     0o600)
        # A killed run's partial archive, a file of its own, is rewritten.
        base = self.new_base()
        os.makedirs(self.server_dir(commit, base))
        with open(os.path.join(self.server_dir(commit, base),
                               "vscode-server.tar.gz"), "wb") as f:
            f.write(b"partial" * 100000)
        self.check(self.run_list([commit], base=base, timeout=60), 0,
                   self.progress(commit, base=base))
        self.assertEqual(tree(self.server_dir(commit, base)), expected_tree())

    def plant(self, kind, path, sentinel):
        """Leaves `kind` at path; False when this system cannot."""
        if kind == "hard link":
            os.link(sentinel, path)
        elif kind == "symlink":
            os.symlink(sentinel, path)
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "socket":
            # A socket's path is short; it is made nearby and moved.
            short = os.path.join(self.work, "s")
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(short)
            os.rename(short, path)
        else:
            try:
                os.mknod(path, 0o644 | stat.S_IFCHR, os.makedev(60, 0))
            except PermissionError:
                return False
        return True

    def test_vscode_server_linked_to_a_volume(self):
        commit = "abc123"
        volume = tempfile.mkdtemp(dir=self.work, prefix="volume-")
        os.symlink(volume, os.path.join(self.base, ".vscode-server"))
        self.serve(commit, Archive(server_build()))
        self.check(self.run_list([commit]), 0, self.progress(commit))
        self.assertEqual(
            tree(os.path.join(volume, "cli", "servers", "Stable-" + commit)),
            expected_tree())


class RefusedInputTest(ProvisionTest):
    def test_unsupported_platform_ends_the_run(self):
        proc = self.run_list(["abc123"], platform="linux/arm/v7")
        self.check(proc, 1, ["Unsupported platform: linux/arm/v7"])
        self.assertEqual(self.rig.connects, [])
        self.assert_only_dirs_to("abc123")

    def test_unsupported_platform_printed_once_by_many_workers(self):
        # Workers meet the platform at nearly the same moment; before the
        # mend about one run in ten printed the line twice, so thirty runs
        # give the race its chances.
        commits = ["abc1", "abc2", "abc3"]
        for attempt in range(30):
            with self.subTest(attempt=attempt):
                proc = self.run_list(commits, platform="linux/riscv64")
                self.check(proc, 1, ["Unsupported platform: linux/riscv64"])
                # Whichever worker gets there first made its directory.
                self.assertTrue(any(os.path.isdir(self.server_dir(c))
                                    for c in commits))
        self.assertEqual(self.rig.connects, [])

    def test_commit_hash_outside_the_safe_characters(self):
        cases = [
            # label, the hash as the list holds it, as the line quotes it
            ("path", b"x/../../../../escape", "x/../../../../escape"),
            # Invalid UTF-8 that would decode to a space is not trimmed.
            ("overlong space", b"\xe0\x80\xa0abc", "\\xe0\\x80\\xa0abc"),
        ]
        for label, listed, shown in cases:
            with self.subTest(label):
                path = os.path.join(self.work, "list.csv")
                with open(path, "wb") as f:
                    f.write(b"1.0," + listed + b"\n")
                proc = self.rig.run_tool([self.base, path])
                self.check(proc, 255, [
                    "Error downloading binary: error checking commit hash "
                    f'"{shown}": ' "only A-Z, a-z, 0-9, '.', '_', '-' and '~' "
                    "may appear in it"])
                self.assertEqual(os.listdir(self.base), [])
        self.assertFalse(os.path.exists(os.path.join(self.work, "escape")))
        self.assertEqual(self.rig.connects, [])


if __name__ == "__main__":
    unittest.main()
