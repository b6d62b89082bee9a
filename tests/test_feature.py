"""The Dev Container Feature's metadata: the project's version, options of
the kinds Features may have, each documented in the README's option table,
and nothing that makes the CLI reach another Feature's registry."""

import json
import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FEATURE = os.path.join(ROOT, "feature", "src", "vscode-prebake")


def read(*path):
    with open(os.path.join(ROOT, *path)) as f:
        return f.read()


class FeatureTest(unittest.TestCase):
    def setUp(self):
        self.meta = json.loads(read(FEATURE, "devcontainer-feature.json"))

    def test_id_version_and_no_outside_feature(self):
        version = re.search(r"project\(vscode-prebake VERSION (\S+)",
                            read("CMakeLists.txt")).group(1)
        self.assertEqual((self.meta["id"], self.meta["version"]),
                         ("vscode-prebake", version))
        self.assertNotIn("installsAfter", self.meta)
        self.assertNotIn("dependsOn", self.meta)

    def test_options_are_typed_and_documented(self):
        readme = read("README.md")
        section = readme[readme.index("### A Dev Container Feature"):
                         readme.index("### A plain Dockerfile")]
        rows = dict(re.findall(r"^\| `(\w+)` \| (`[^`]*`|empty) \|", section,
                               re.M))
        defaults = {}
        for name, option in self.meta["options"].items():
            with self.subTest(option=name):
                self.assertIn(option["type"], ("string", "boolean"))
                self.assertTrue(option["description"])
                default = option["default"]
                defaults[name] = ("empty" if default == "" else
                                  f"`{json.dumps(default).strip(chr(34))}`")
        self.assertEqual(rows, defaults)


if __name__ == "__main__":
    unittest.main()
