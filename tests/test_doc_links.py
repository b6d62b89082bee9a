"""The README and the documents under doc/ link only to files and headings
that exist, and the README's Dockerfile markers, from which the image tests
take their Dockerfiles, each enclose one fenced block."""

import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = ["README.md"] + sorted(
    os.path.join("doc", name) for name in os.listdir(os.path.join(ROOT, "doc"))
    if name.endswith(".md"))


def read(doc):
    with open(os.path.join(ROOT, doc)) as f:
        return f.read()


def prose(text):
    """The lines outside fenced code blocks."""
    fence = False
    for line in text.splitlines():
        if line.startswith("```"):
            fence = not fence
        elif not fence:
            yield line


def anchor(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(text):
    return {anchor(m.group(1)) for line in prose(text)
            if (m := re.match(r"#{1,6} (.*)", line))}


class DocLinksTest(unittest.TestCase):
    def test_every_relative_link_resolves(self):
        for doc in DOCS:
            here = os.path.dirname(doc)
            for line in prose(read(doc)):
                for target in re.findall(r"\]\(([^)\s]+)\)", line):
                    if re.match(r"[a-z]+:", target):
                        continue
                    path, _, frag = target.partition("#")
                    dest = os.path.normpath(os.path.join(here, path)) if path else doc
                    with self.subTest(doc=doc, link=target):
                        self.assertTrue(os.path.exists(os.path.join(ROOT, dest)))
                        if frag and dest.endswith(".md"):
                            self.assertIn(frag, anchors(read(dest)))

    def test_dockerfile_markers_enclose_one_block(self):
        lines = read("README.md").splitlines()
        names = []
        for i, line in enumerate(lines):
            m = re.fullmatch(r"<!-- dockerfile: (\S+) -->", line)
            if not m:
                continue
            names.append(m.group(1))
            end = lines.index("<!-- /dockerfile -->", i)
            body = lines[i + 1:end]
            with self.subTest(name=m.group(1)):
                self.assertTrue(body[0].startswith("```"))
                self.assertEqual(body[-1], "```")
                self.assertEqual(sum(l.startswith("```") for l in body), 2)
        self.assertEqual(len(names), len(set(names)))
        for name in ("context-ignore", "plain", "cache", "air-gapped",
                     "multi-platform", "derived", "devcontainer"):
            self.assertIn(name, names)


if __name__ == "__main__":
    unittest.main()
