"""Faults met by whole runs of the built tool: broken connections and
tunnels, damaged archives, a full disk, missing permissions, and children
that misbehave while their output is relayed.

A failed run ends with one line and its status, leaves what it wrote where it
was, and installs nothing: the fixture's code-server logs every call to
PREBAKE_FAKE_LOG, which must never come into being."""

import gzip
import io
import os
import random
import re
import shutil
import signal
import subprocess
import tarfile
import threading
import time
import unittest

from rig import Cut, Archive, Hangup
from server_builds import server_build
from test_load import _sanitized
from test_provision import TOP, ProvisionTest, tree

INSTALLING_ABC = ("Installing /var/init_data/quorvelin-vs-code.vsix into VS "
                  "Code server at commit abc")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class FaultTest(ProvisionTest):
    def setUp(self):
        super().setUp()
        # Anyone may write here, so that a run as another user that wrongly
        # got as far as installing would still leave its trace.
        self.log_dir = os.path.join(self.work, "log")
        os.mkdir(self.log_dir)
        os.chmod(self.log_dir, 0o777)
        self.log = os.path.join(self.log_dir, "code-server.log")

    def run_list(self, commits, base=None, env=None, prefix=(), **kwargs):
        path = os.path.join(self.work, "list.csv")
        with open(path, "w") as f:
            f.writelines(f"1.{i}.0,{c}\n" for i, c in enumerate(commits))
        os.chmod(path, 0o644)
        env = env or self.rig.env(PREBAKE_FAKE_LOG=self.log)
        return self.rig.run_tool([base or self.base, path], env=env,
                                 prefix=prefix, **kwargs)

    def check_failed(self, proc, status, lines, last_prefix=None):
        """All of stdout but the last line is `lines`; the last line is
        last_prefix followed by some cause, and nothing got installed."""
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.returncode, status, proc.stdout)
        got = proc.stdout.splitlines()
        self.assertTrue(proc.stdout.endswith("\n"), proc.stdout)
        if last_prefix is None:
            self.assertEqual(got, lines)
        else:
            self.assertEqual(got[:-1], lines)
            self.assertTrue(got[-1].startswith(last_prefix), got[-1])
            self.assertGreater(len(got[-1]), len(last_prefix), got[-1])
        self.assertFalse(os.path.exists(self.log), "something was installed")

    def archive_path(self, commit, base=None):
        return os.path.join(self.server_dir(commit, base),
                            "vscode-server.tar.gz")

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def assert_partial_archive(self, commit, base):
        """A failed download leaves its archive, and beside it at most the
        top directory that the unpack, which runs alongside, had begun."""
        left = set(os.listdir(self.server_dir(commit, base)))
        self.assertIn("vscode-server.tar.gz", left)
        self.assertLessEqual(left, {"vscode-server.tar.gz", TOP})


class ConnectionFaultTest(FaultTest):
    def test_connection_ends_early(self):
        commit = "abc123"
        data = server_build(extra=[(TOP + "/noise", "file",
                                    random.Random(3).randbytes(200000))])
        head = data[:len(data) // 3]
        cases = [
            # label, response, prefix of the last line, archive left
            ("reset mid-body", Cut(head, len(data), reset=True),
             "Error downloading binary: error saving binary: ", head),
            ("closed before any response", Hangup(),
             "Error downloading binary: error downloading binary: ", None),
            ("reset before any response", Hangup(reset=True),
             "Error downloading binary: error downloading binary: ", None),
        ]
        for label, response, prefix, left in cases:
            with self.subTest(label):
                base = self.new_base()
                self.serve(commit, response)
                proc = self.run_list([commit], base=base)
                self.check_failed(proc, 255, [self.downloading(commit)],
                                  prefix)
                if left is None:
                    self.assert_only_dirs_to(commit, base)
                else:
                    self.assert_partial_archive(commit, base)
                    self.assertEqual(self.read(self.archive_path(commit, base)),
                                     left)

    def test_proxy_refuses_the_tunnel(self):
        commit = "abc123"
        self.serve(commit, Archive(server_build()))
        for code in (403, 407):
            with self.subTest(code):
                base = self.new_base()
                self.rig.refuse_tunnel(self.rig.host, code)
                proc = self.run_list([commit], base=base)
                self.check_failed(proc, 255, [
                    self.downloading(commit),
                    "Error downloading binary: error downloading binary: "
                    f"CONNECT tunnel failed, response {code}"])
                self.assert_only_dirs_to(commit, base)
        self.assertEqual(self.rig.connects, [f"{self.rig.host}:443"] * 2)
        self.assertEqual(self.rig.requests, [])

    def test_no_proxy_naming_the_host_goes_direct(self):
        # The run goes into a network namespace of its own, which has no
        # interface but a loopback that is down, so the direct attempt can
        # reach nothing. A name service daemon would answer through a socket
        # outside that namespace, so its presence rules the test out.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a network namespace")
        if os.path.exists("/var/run/nscd/socket"):
            self.skipTest("nscd could resolve names from outside the "
                          "namespace")
        probe = subprocess.run(["unshare", "--net", "true"],
                               capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("cannot make a network namespace here: " +
                          probe.stderr.decode(errors="replace").strip())
        commit = "abc123"
        self.serve(commit, Archive(server_build()))
        for name in ("NO_PROXY", "no_proxy"):
            with self.subTest(name):
                base = self.new_base()
                env = self.rig.env(PREBAKE_FAKE_LOG=self.log,
                                   **{name: "example.test," + self.rig.host})
                proc = self.run_list([commit], base=base, env=env,
                                     prefix=["unshare", "--net"])
                self.check_failed(proc, 255, [
                    self.downloading(commit),
                    "Error downloading binary: error downloading binary: "
                    f"Could not resolve host: {self.rig.host}"])
                self.assert_only_dirs_to(commit, base)
        self.assertEqual(self.rig.connects, [])


def _tar_cut_inside(member, keep):
    """A whole gzip stream of the default build's tar, cut `keep` bytes into
    the data of `member`."""
    raw = gzip.decompress(server_build())
    with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
        info = tar.getmember(TOP + "/" + member)
    return gzip.compress(raw[:info.offset_data + keep], mtime=0)


class ArchiveFaultTest(FaultTest):
    def test_damaged_archives_leave_the_unpacked_part(self):
        commit = "abc123"
        # Noise at the end makes the build span several reads, so that the
        # members before it are unpacked before the damage comes to light.
        noise = (TOP + "/noise", "file", random.Random(4).randbytes(1 << 20))
        whole = server_build(extra=[noise])
        members = member_names(whole)
        bad_crc = bytearray(whole)
        bad_crc[-8] ^= 0xFF  # The stored CRC-32, not the data.
        cut = _tar_cut_inside("out/main.js", 100)
        cases = [
            # label, archive, cause or pattern of it, members surely unpacked
            ("cut short", whole[:len(whole) * 2 // 3],
             re.compile(r": gzip: unexpected end of file$"), [TOP]),
            # The trailer is checked with the last bytes of the noise, which
            # the tar reader never gets.
            ("corrupted CRC", bytes(bad_crc),
             "error copying file {d}/" + TOP + "/noise: "
             "gzip: checksum or length mismatch", members),
            ("tar ends inside a member", cut,
             "error copying file {d}/" + TOP + "/out/main.js: "
             "Truncated tar archive",
             members[:members.index(TOP + "/out/main.js") + 1]),
        ]
        context = "Error downloading binary: error extracting tarball: "
        for label, archive, cause, unpacked in cases:
            with self.subTest(label):
                base = self.new_base()
                self.serve(commit, Archive(archive))
                proc = self.run_list([commit], base=base)
                here = self.server_dir(commit, base)
                lines = [self.downloading(commit), self.saved(commit, base)]
                if isinstance(cause, str):
                    self.check_failed(proc, 255,
                                      lines + [context + cause.format(d=here)])
                else:
                    self.check_failed(proc, 255, lines, context)
                    self.assertRegex(proc.stdout.splitlines()[-1], cause)
                # The archive stays, beside a tree that was never renamed.
                self.assertEqual(self.read(self.archive_path(commit, base)),
                                 archive)
                left = set(tree(here)) - {"vscode-server.tar.gz"}
                self.assertLessEqual(set(unpacked), left)
                self.assertLessEqual(left, set(members))
        main_js = os.path.join(here, TOP, "out", "main.js")
        self.assertEqual(self.read(main_js), (b"// main\n" * 50)[:100])


def member_names(archive):
    """The member names of a fixture archive in archive order, without
    trailing slashes."""
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(archive))) as tar:
        return [m.name.rstrip("/") for m in tar.getmembers()]


class DiskFullTest(FaultTest):
    def small_disk(self):
        """A fresh 2 MiB tmpfs, unmounted at clean-up."""
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        mount = os.path.join(self.work, f"disk{len(os.listdir(self.work))}")
        os.mkdir(mount)
        proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m",
                               "tmpfs", mount], capture_output=True,
                              text=True, timeout=30)
        if proc.returncode != 0:
            self.skipTest("mounting a tmpfs is not allowed here: " +
                          proc.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", mount], timeout=30)
        return mount

    def test_disk_fills_up(self):
        commit = "abc123"
        noise = random.Random(5).randbytes(3 << 20)
        cases = [
            ("while saving the archive",
             server_build(extra=[(TOP + "/noise", "file", noise)]),
             "error saving binary: write {archive}: No space left on device",
             False),
            ("while unpacking",
             server_build(extra=[(TOP + "/zeros", "file", bytes(4 << 20))]),
             "error extracting tarball: error copying file {d}/" + TOP +
             "/zeros: write {d}/" + TOP + "/zeros: No space left on device",
             True),
        ]
        for label, archive, cause, saved in cases:
            with self.subTest(label):
                base = self.small_disk()
                self.serve(commit, Archive(archive))
                proc = self.run_list([commit], base=base)
                here = self.server_dir(commit, base)
                path = self.archive_path(commit, base)
                lines = [self.downloading(commit)]
                if saved:
                    lines.append(self.saved(commit, base))
                self.check_failed(proc, 255, lines + [
                    "Error downloading binary: " +
                    cause.format(archive=path, d=here)])
                kept = self.read(path)
                if saved:
                    self.assertEqual(kept, archive)
                    self.assertIn(TOP + "/zeros", tree(here))
                    self.assertNotIn("server", tree(here))
                else:
                    self.assertTrue(archive.startswith(kept))
                    self.assertLess(len(kept), len(archive))
                    self.assert_partial_archive(commit, base)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                     "needs root and setpriv to run as another user")
class PermissionTest(FaultTest):
    """Runs as nobody (65534), over paths that root owns."""

    def setUp(self):
        super().setUp()
        os.chmod(self.work, 0o755)
        probe = subprocess.run(NOBODY + ["test", "-x", os.environ[
            "PREBAKE_TOOL"]], timeout=30)
        if probe.returncode != 0:
            self.skipTest("nobody cannot reach the tool at " +
                          os.environ["PREBAKE_TOOL"])
        # The rig keeps its CA in a directory only root may enter.
        self.ca = os.path.join(self.work, "ca.pem")
        shutil.copy(self.rig.env()["SSL_CERT_FILE"], self.ca)
        os.chmod(self.ca, 0o644)
        self.env = self.rig.env(SSL_CERT_FILE=self.ca,
                                PREBAKE_FAKE_LOG=self.log)

    def as_nobody(self, commits, base):
        return self.run_list(commits, base=base, env=self.env, prefix=NOBODY)

    def test_paths_nobody_may_not_write(self):
        commit = "abc123"
        self.serve(commit, Archive(server_build()))

        def own_commit_dir(base):
            os.chmod(base, 0o777)
            os.makedirs(self.server_dir(commit, base))

        def own_top_dir(base):
            os.chmod(base, 0o777)
            d = self.server_dir(commit, base)
            os.makedirs(d)
            os.chmod(d, 0o777)
            os.mkdir(os.path.join(d, TOP))

        cases = [
            # label, set-up of base, lines before the last, last line
            ("base directory", lambda base: os.chmod(base, 0o755), [],
             "error creating directory: mkdir {base}/.vscode-server: "
             "Permission denied"),
            ("commit server directory", own_commit_dir,
             [self.downloading(commit)],
             "error creating file: open {archive}: Permission denied"),
            ("top directory of the build", own_top_dir,
             [self.downloading(commit), "saved"],
             "error extracting tarball: error creating directory "
             "{d}/" + TOP + "/bin: mkdir {d}/" + TOP + "/bin: "
             "Permission denied"),
        ]
        for label, setup, lines, last in cases:
            with self.subTest(label):
                base = self.new_base()
                setup(base)
                before = tree(base)
                proc = self.as_nobody([commit], base)
                d = self.server_dir(commit, base)
                lines = [self.saved(commit, base) if l == "saved" else l
                         for l in lines]
                self.check_failed(proc, 255, lines + [
                    "Error downloading binary: " + last.format(
                        base=base, d=d, archive=self.archive_path(commit,
                                                                  base))])
                after = tree(base)
                if lines and lines[-1].startswith("Downloaded"):
                    # Nobody's archive stays beside root's directory.
                    archive = os.path.relpath(self.archive_path(commit, base),
                                              base)
                    self.assertEqual(set(after), set(before) | {archive})
                else:
                    self.assertEqual(after, before)

    @unittest.skipUnless(shutil.which("prlimit"), "needs prlimit")
    def test_thread_limit_ends_the_run_with_one_line(self):
        # A user of its own, so that no other test's processes count against
        # the limit: the tool, and under emulation qemu's own thread, take
        # the two it allows before the workers start.
        uid = str(40000 + os.getpid() % 20000)
        limited = ["prlimit", "--nproc=2", "setpriv", f"--reuid={uid}",
                   f"--regid={uid}", "--clear-groups"]
        proc = self.run_list(["abc123"], env=self.env, prefix=limited)
        self.check_failed(proc, 255, [
            "Error starting downloads: pthread_create: "
            "Resource temporarily unavailable"])
        self.assertEqual(self.rig.connects, [])

    def test_no_thread_to_spare_for_the_unpack(self):
        # A user of its own (the limit counts every process of the user, and
        # other tests run as nobody meanwhile) may run the main thread and
        # the seven workers, and no more: each archive is then unpacked after
        # its download, as a whole file. Sanitizer runtimes and emulators
        # start threads of their own.
        if _sanitized(os.environ["PREBAKE_TOOL"]) or \
                os.environ.get("PREBAKE_EMULATOR"):
            self.skipTest("counts only the plain tool's own threads")
        # Seven commits keep every worker busy, so none of them ends and
        # frees its thread for another's unpack.
        commits = [f"c{i}" for i in range(7)]
        for c in commits:
            self.serve(c, Archive(server_build()))
        os.chmod(self.base, 0o777)
        alone = ["setpriv", "--reuid=64123", "--regid=64123",
                 "--clear-groups"]
        proc = self.run_list(commits, env=self.env, prefix=[
            "prlimit", "--nproc=8", "--", *alone])
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertCountEqual(proc.stdout.splitlines(),
                              [l for c in commits for l in self.progress(c)])
        for c in commits:
            self.assertEqual(os.listdir(self.server_dir(c)), ["server"])

    def test_release_list_nobody_may_not_read(self):
        path = os.path.join(self.work, "list.csv")
        with open(path, "w") as f:
            f.write("1.0,abc123\n")
        os.chmod(path, 0o600)
        os.chmod(self.base, 0o777)
        proc = self.rig.run_tool([self.base, path], env=self.env,
                                 prefix=NOBODY)
        self.check_failed(proc, 1, [
            f"Error opening file: open {path}: Permission denied"])
        self.assertEqual(os.listdir(self.base), [])
        self.assertEqual(self.rig.connects, [])


class ChildFaultTest(FaultTest):
    def run_two_servers(self, script):
        """Runs commits first and second, whose code-server is script; the
        run must succeed. Returns the lines relayed from the children."""
        commits = ["first", "second"]
        for c in commits:
            self.serve(c, Archive(server_build(code_server=script)))
        proc = self.run_list(commits)
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        return proc.stdout.splitlines()[6:]

    def test_process_left_holding_the_pipes_does_not_stall_the_run(self):
        pids = os.path.join(self.work, "pids")
        self.addCleanup(_kill_listed, pids)
        script = ("#!/bin/sh\n"
                  f'echo "$0 $*" >> "$PREBAKE_FAKE_LOG"\n'
                  f"sleep 120 & echo $! >> '{pids}'\n"
                  'c=${0#*Stable-}; echo "installing ${c%%/*}"\n'
                  'echo "stderr of ${c%%/*}" >&2\n')
        relayed = self.run_two_servers(script)
        # Each child's two lines come before the next child starts.
        self.assertCountEqual(relayed[:2], ["installing first",
                                            "stderr of first"])
        self.assertCountEqual(relayed[2:], ["installing second",
                                            "stderr of second"])
        with open(self.log) as f:
            self.assertEqual(len(f.read().splitlines()), 2)

    def test_partial_line_of_a_process_left_running_is_ended(self):
        # The first server leaves a process that writes without a newline;
        # the next installation's output starts on a line of its own.
        script = ("#!/bin/sh\n"
                  'c=${0#*Stable-}; c=${c%%/*}\n'
                  'if [ "$c" = first ]; then\n'
                  "  (sleep 0.3; printf grandchild-partial) &\n"
                  "else\n"
                  "  echo second-server-line\n"
                  "fi\n")
        self.assertEqual(self.run_two_servers(script),
                         ["grandchild-partial", "second-server-line"])

    def test_non_blocking_standard_output_read_late_loses_nothing(self):
        # Another process that shares the pipe made it non-blocking; the
        # reader starts only once the pipe has long been full.
        script = "#!/bin/sh\nseq 1 50000\necho last-line\nexit 3\n"
        self.serve("abc", Archive(server_build(code_server=script)))
        path = os.path.join(self.work, "list.csv")
        with open(path, "w") as f:
            f.write("1.0,abc\n")
        env = self.rig.env(TARGETPLATFORM="linux/amd64")
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        try:
            proc = subprocess.Popen([os.environ["PREBAKE_TOOL"], self.base,
                                     path], env=env, stdout=write_end,
                                    stderr=subprocess.PIPE)
        finally:
            os.close(write_end)
        try:
            time.sleep(3)
            with os.fdopen(read_end, "rb") as f:
                out = f.read()
            err = proc.stderr.read()
            proc.wait(timeout=120)
        finally:
            proc.kill()
            proc.wait()
            proc.stderr.close()
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, 255, out[-300:])
        lines = out.decode().split("\n")
        self.assertEqual(lines[-1], "")
        self.assertTrue(lines[3].startswith("Installing "), lines[3])
        self.assertTrue(lines[4:-3] == [str(i) for i in range(1, 50001)] +
                        ["last-line"], "lines lost: " + out[-300:].decode())
        self.assertTrue(lines[-3].startswith("Failed at commit abc: "),
                        lines[-3])
        self.assertTrue(lines[-2].startswith("Error installing extension: "),
                        lines[-2])
        self.assertTrue(lines[-2].endswith(": exit status 3"), lines[-2])

    def test_process_left_writing_now_and_then_does_not_stall_the_run(self):
        # A left-behind process that writes every half second never leaves
        # the pipes idle for two seconds at a stretch.
        pids = os.path.join(self.work, "pids")
        self.addCleanup(_kill_listed, pids)
        script = ("#!/bin/sh\n"
                  "(while :; do echo tick; sleep 0.5; done) &\n"
                  f"echo $! >> '{pids}'\n"
                  'echo "installed"\n')
        self.serve("abc", Archive(server_build(code_server=script)))
        proc = self.run_list(["abc"], timeout=60)
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertIn("installed\n", proc.stdout)

    def test_process_left_writing_without_pause_does_not_hold_the_run(self):
        # yes keeps the pipe full for good, since the tool's output is read
        # more slowly than yes writes; the relays stop a bounded time after
        # the child's exit, with all of the child's own output relayed. The
        # output is filtered as it arrives.
        pids = os.path.join(self.work, "pids")
        self.addCleanup(_kill_listed, pids)
        own = [f"line {i}" for i in range(1, 3001)]
        script = ("#!/bin/sh\n"
                  f"yes & echo $! >> '{pids}'\n"
                  'i=1; while [ $i -le 3000 ]; do echo "line $i"; '
                  "i=$((i+1)); done\n")
        self.serve("abc", Archive(server_build(code_server=script)))
        path = os.path.join(self.work, "list.csv")
        with open(path, "w") as f:
            f.write("1.0,abc\n")
        proc = subprocess.Popen(
            [os.environ["PREBAKE_TOOL"], self.base, path],
            env=self.rig.env(TARGETPLATFORM="linux/amd64"),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Catches a run that never ends.
        timer = threading.Timer(120, proc.kill)
        timer.start()
        kept, rest = [], b""
        try:
            while chunk := proc.stdout.read1(1 << 14):
                time.sleep(0.001)
                data = rest + chunk
                cut = data.rfind(b"\n") + 1
                rest = data[cut:]
                kept.append(data[:cut].replace(b"y\n", b""))
            err = proc.stderr.read()
            proc.wait()
        finally:
            timer.cancel()
            proc.kill()
            proc.wait()
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, 0)
        lines = b"".join(kept + [rest]).decode().splitlines()
        self.assertEqual(lines[3], INSTALLING_ABC)
        self.assertEqual(lines[4:], own)

    def test_reader_that_stalls_still_gets_every_line(self):
        # 20,000 lines fit in the two pipes between the child and the reader
        # together, so the child ends while the rest of its output waits and
        # the tool is stuck writing it out.
        ended = os.path.join(self.work, "ended")
        script = f"#!/bin/sh\nseq 1 20000\ntouch '{ended}'\n"
        self.serve("abc", Archive(server_build(code_server=script)))
        path = os.path.join(self.work, "list.csv")
        with open(path, "w") as f:
            f.write("1.0,abc\n")
        env = self.rig.env(TARGETPLATFORM="linux/amd64")
        proc = subprocess.Popen([os.environ["PREBAKE_TOOL"], self.base, path],
                                env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            for _ in range(600):
                if os.path.exists(ended) or proc.poll() is not None:
                    break
                time.sleep(0.1)
            time.sleep(6)
            out, err = proc.communicate(timeout=120)
        finally:
            proc.kill()
            proc.wait()
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, 0, out[-300:])
        *progress, installing, relayed = out.decode().split("\n", 4)
        self.assertEqual(installing, INSTALLING_ABC)
        self.assertTrue(relayed == "".join(f"{i}\n" for i in range(1, 20001)),
                        "lines lost, cut or moved: " + relayed[-100:])

    def test_megabytes_of_output_arrive_whole_and_in_order(self):
        # The two streams use disjoint characters, so that each can be picked
        # out of their chunk-by-chunk interleaving.
        out = "".join(f"{i:08x}" + "0123456789abcdef" * 3 + "\n"
                      for i in range(8 << 20 >> 6))
        err = "".join(f"G{i:X}".translate(str.maketrans("0123456789ABCDEF",
                                                        "HIJKLMNOPQRSTUVW"))
                      for i in range(1 << 17))
        for name, text in (("out", out), ("err", err)):
            with open(os.path.join(self.work, name), "w") as f:
                f.write(text)
        script = (f"#!/bin/sh\ncd '{self.work}'\n"
                  "cat out & cat err >&2\nwait\n")
        self.serve("abc", Archive(server_build(code_server=script)))
        proc = self.run_list(["abc"])
        self.assertEqual(proc.stderr, "")
        self.assertEqual(proc.returncode, 0, proc.stdout[-300:])
        relayed = proc.stdout.split("\n", 3)[3]
        # stderr ends without a newline: when its chunk came last, the tool
        # ends that line after the child.
        if len(relayed) == len(out) + len(err) + 1:
            self.assertTrue(relayed.endswith("\n"))
            self.assertNotEqual(relayed[-2], "\n")
            relayed = relayed[:-1]
        self.assertEqual(len(relayed), len(out) + len(err))
        self.assertTrue(re.sub(r"[^0-9a-f\n]", "", relayed) == out,
                        "standard output was not relayed intact")
        self.assertTrue(re.sub(r"[^G-W]", "", relayed) == err,
                        "standard error was not relayed intact")


def _kill_listed(path):
    """Ends the processes whose ids the test's children wrote down."""
    if not os.path.exists(path):
        return
    with open(path) as f:
        for pid in f.read().split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass


if __name__ == "__main__":
    unittest.main()
