"""scripts/demo runs the tool through the local rig and cleans up after
itself: the tool succeeds for all three fixture commits, with the layouts of
both remote clients, and neither the temporary folder it names nor its proxy
process outlives it."""

import os
import re
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class DemoTest(unittest.TestCase):
    def test_runs_offline_and_cleans_up(self):
        env = dict(os.environ)
        env.pop("TARGETPLATFORM", None)
        proc = subprocess.run([os.path.join(ROOT, "scripts", "demo")], env=env,
                              capture_output=True, text=True, timeout=540)
        out = proc.stdout
        self.assertEqual(proc.returncode, 0, out + proc.stderr)
        self.assertIn("\nExit status: 0\n", out)
        self.assertEqual(out.count("was successfully installed."), 3, out)
        self.assertEqual(len(re.findall(r"^  GET https://", out, re.M)), 6, out)
        self.assertEqual(
            len(re.findall(r"^  -rwxr-xr-x  \S+/server/bin/code-server$", out,
                           re.M)), 3, out)
        # Both clients' layouts, shown and walked.
        for layout in (r"^  -rwx------  \.vscode-server/code-\w+$",
                       r"^  lrwxrwxrwx  \.vscode-server/bin/(\w+) -> "
                       r"\.\./cli/servers/Stable-\1/server$",
                       r"^  remote-ssh: ~/\.vscode-server/code-(\w+) "
                       r"--version: code \S+ \(commit \1\)$",
                       r"^  dev-containers: test -d ~/\.vscode-server/bin/\w+ "
                       r"holds and its bin/code-server runs$"):
            self.assertEqual(len(re.findall(layout, out, re.M)), 3, layout)
        work = re.search(r"^Done; the proxy is stopped and (\S+) is removed\.$",
                         out, re.M).group(1)
        self.assertFalse(os.path.exists(work))
        self.assertEqual(processes_naming(work), [])


def processes_naming(text):
    """Command lines of the running processes that hold text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().decode(errors="replace").replace("\0", " ")
        except OSError:
            continue
        if text in cmdline:
            found.append(cmdline)
    return found


if __name__ == "__main__":
    unittest.main()
