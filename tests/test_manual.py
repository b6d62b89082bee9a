"""The manual page formats without a single groff warning, at the line
lengths of narrow, usual and wide terminals as well as groff's default."""

import os
import subprocess
import unittest

PAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "doc", "vscode-prebake.1")


class ManualPageTest(unittest.TestCase):
    def test_formats_without_warnings(self):
        cases = [("default", [])] + [
            (f"{width} columns", ["-Tutf8", f"-rLL={width}n"])
            for width in (60, 78, 120)]
        for name, options in cases:
            with self.subTest(name):
                proc = subprocess.run(
                    ["groff", "-man", "-ww", "-z"] + options + [PAGE],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (0, "", ""))


if __name__ == "__main__":
    unittest.main()
