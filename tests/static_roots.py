"""The static tool where nothing else is: --version and a bake of fixture
servers, through the rig's proxy on 127.0.0.1, in a root that holds only
busybox (and /dev/null, as a container has it) and the rig's certificate
authority at the usual bundle path, and in a Debian 11 minbase root with the
authority where RHEL keeps its bundle. Neither root sets SSL_CERT_FILE: the
tool finds the bundle itself.

    python3 -m unittest static_roots

run as root (the roots are entered with chroot) by scripts/test-static, with
PREBAKE_TOOL the static file itself (no wrapper), PREBAKE_STATIC_ARCH its
architecture (amd64 or arm64), PREBAKE_QEMU_STATIC a statically linked
qemu-user that runs it inside the roots when it is not this machine's,
PREBAKE_BUSYBOX a statically linked busybox, and PREBAKE_DEBIAN_11_TAR the
minbase root file system as a tar file."""

import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

from home_check import check_home
from rig import Archive, Rig
from server_builds import cli_build, log_lines, server_build

COMMITS = ["5ea71c00", "5ea71c01"]
PLATFORM = {"amd64": "linux/amd64", "arm64": "linux/arm64"}
WORD = {"amd64": "x64", "arm64": "arm64"}
VERSION = re.compile(r"vscode-prebake \S+\ncurl \S+, OpenSSL \S+, "
                     r"libarchive \S+, ISA-L \S+, zlib \S+, c-ares \S+\n$")


class StaticRootTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("entering a root with chroot needs root")
        self.arch = os.environ["PREBAKE_STATIC_ARCH"]
        self.work = tempfile.mkdtemp(prefix="static-roots-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.rig = Rig()
        self.addCleanup(self.rig.close)
        word = WORD[self.arch]
        for commit in COMMITS:
            self.rig.serve(self.rig.commit_path(commit, word),
                           Archive(server_build(top=f"vscode-server-{word}")))
            self.rig.serve(self.rig.cli_path(commit, word),
                           Archive(cli_build(commit)))

    def make_root(self, name, ca_path):
        root = os.path.join(self.work, name)
        os.makedirs(os.path.join(root, "usr/local/bin"), exist_ok=True)
        shutil.copy(os.environ["PREBAKE_TOOL"],
                    os.path.join(root, "usr/local/bin/vscode-prebake"))
        self.command = ["/usr/local/bin/vscode-prebake"]
        qemu = os.environ.get("PREBAKE_QEMU_STATIC")
        if qemu:
            shutil.copy(qemu, os.path.join(root, "qemu-static"))
            self.command = ["/qemu-static", "-0", self.command[0]] + \
                self.command
        ca = os.path.join(root, ca_path.lstrip("/"))
        os.makedirs(os.path.dirname(ca), exist_ok=True)
        shutil.copy(self.rig.env()["SSL_CERT_FILE"], ca)
        os.makedirs(os.path.join(root, "home/dev"))
        with open(os.path.join(root, "releases.csv"), "w") as f:
            f.writelines(f"1.{i}.0,{c}\n" for i, c in enumerate(COMMITS))
        return root

    def run_in(self, root, args, **env):
        full = self.rig.env(SSL_CERT_FILE=None, PATH="/usr/bin:/bin",
                            TARGETPLATFORM=PLATFORM[self.arch], **env)
        chroot = shutil.which("chroot") or "/usr/sbin/chroot"
        return subprocess.run([chroot, root] + self.command + args,
                              env=full, capture_output=True, text=True,
                              timeout=300)

    def check_root(self, root, clients):
        proc = self.run_in(root, ["--version"])
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertRegex(proc.stdout, VERSION)
        proc = self.run_in(root, ["/home/dev", "/releases.csv"],
                           PREBAKE_FAKE_LOG="/fake.log",
                           VSCODE_PREBAKE_CLIENTS=clients)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""), proc.stdout)
        home = os.path.join(root, "home/dev")
        for commit in COMMITS:
            server = os.path.join(home, ".vscode-server/cli/servers",
                                  f"Stable-{commit}", "server")
            self.assertTrue(os.path.isfile(os.path.join(server,
                                                        "bin/code-server")))
        self.assertEqual(len(log_lines(os.path.join(root, "fake.log"))),
                         len(COMMITS))
        if clients:
            check_home(home, clients, COMMITS)

    def test_busybox_root(self):
        root = self.make_root("busybox", "/etc/ssl/certs/ca-certificates.crt")
        os.makedirs(os.path.join(root, "bin"))
        shutil.copy(os.environ["PREBAKE_BUSYBOX"],
                    os.path.join(root, "bin/busybox"))
        os.symlink("busybox", os.path.join(root, "bin/sh"))
        # What every container runtime provides: the children's stdin.
        os.makedirs(os.path.join(root, "dev"))
        os.mknod(os.path.join(root, "dev/null"), 0o666 | stat.S_IFCHR,
                 os.makedev(1, 3))
        self.check_root(root, "remote-ssh,dev-containers")

    def test_debian_11_minbase_root(self):
        root = os.path.join(self.work, "debian-11")
        os.makedirs(root)
        with tarfile.open(os.environ["PREBAKE_DEBIAN_11_TAR"]) as tar:
            tar.extractall(root)
        self.make_root("debian-11", "/etc/pki/tls/certs/ca-bundle.crt")
        # The hosts line that made glibc's own resolver load NSS modules
        # and abort in a static binary; c-ares reads only the file.
        with open(os.path.join(root, "etc/nsswitch.conf"), "w") as f:
            f.write("passwd: files\nhosts: hesiod files dns\n")
        self.check_root(root, "remote-ssh,dev-containers")


if __name__ == "__main__":
    unittest.main()
