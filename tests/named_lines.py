"""The lines that name a failed commit and each install, checked where they
stand and taken out of a run's output, so that a test of the other lines
reads them as they always were:

    Installing <package or list> into VS Code server at commit <c>
        before each server's code-server runs;
    Failed at commit <c>: <what>
        right before the last line, when that line is "Error downloading
        binary: ..." or "Error installing extension: ...", and only there;
    Removed <path>, left by the extension installs
        after every install, for a path below a .vscode-server/data that is
        gone, and never in a run that failed.

rig.run_tool applies take_named_lines unless called with raw=True; tests of
these lines themselves run raw."""

import os
import re

PACKAGE = "/var/init_data/quorvelin-vs-code.vsix"
INSTALLING = re.compile(r"Installing (.+) into VS Code server at commit (.*)$")
FAILED_AT = re.compile(r'Failed at commit ("(?:[^"\\]|\\.)*"|[^:]*): (.*)$')
FAILURES = ("Error downloading binary: ", "Error installing extension: ")
REMOVED = re.compile(r"Removed (/.+/\.vscode-server/data/.+), left by the "
                     r"extension installs$")


def _check_failed_at(commit, what, last, installs):
    if last.startswith("Error installing extension: "):
        assert installs and installs[-1] == commit, (commit, installs)
        assert what.startswith("installing extensions into "), what
        assert what.endswith(f"/Stable-{commit}/server"), what
    else:
        source = what.removeprefix("metadata of ")
        # A failed metadata request is named by its own address.
        assert what == source or "/api/versions/commit:" in what, what
        assert (source.startswith(("VS Code server binary from ",
                                   "VS Code CLI from ")) or
                what == "checking the commit hash" or
                what.endswith(f"/Stable-{commit}")), what


def take_named_lines(stdout, package=PACKAGE):
    """stdout without those kinds of line, after checking that each kind
    stands where it must and that each install names `package` (what the
    run installs); raises AssertionError naming the output."""
    lines = stdout.splitlines(keepends=True)
    kept, installs, removed = [], [], False
    for i, line in enumerate(lines):
        text = line.rstrip("\n")
        m = INSTALLING.match(text)
        if m:
            assert m.group(1) == package and not removed, stdout
            installs.append(m.group(2))
            continue
        m = REMOVED.match(text)
        if m:
            assert installs and not os.path.lexists(m.group(1)), stdout
            assert not any(l.startswith(FAILURES) for l in lines), stdout
            removed = True
            continue
        m = FAILED_AT.match(text)
        if m:
            last = lines[i + 1] if i + 1 < len(lines) else ""
            assert i + 2 == len(lines) and last.startswith(FAILURES), stdout
            _check_failed_at(m.group(1), m.group(2), last, installs)
            continue
        if text.startswith(FAILURES):
            assert i > 0 and FAILED_AT.match(lines[i - 1]), stdout
        kept.append(line)
    return "".join(kept)
