#!/usr/bin/env python3
"""Runs every command block of the documentation on the built programs and checks the output
the text shows, to the digits it prints.

The documents are README.md, docs/*.md, examples/README.md and examples/*/README.md; the
convention their blocks follow is docs/command-blocks.md. Each document runs in a scratch copy
of the repository's examples (with build/release pointing at the build), block after block, as
a reader would type them: a shell block in bash, a Python session (">>>") in one
interpreter per document.

    command_blocks.py SOURCE_DIR BUILD_DIR [DOCUMENT ...]
"""

import contextlib
import doctest
import glob
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback

MARKER = re.compile(r"^\s*<!--\s*test:\s*(.*?)\s*-->\s*$")
NUMBER = r"[-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?"
# A shell block that has not ended after this long has hung; the slowest runs in seconds.
BLOCK_TIMEOUT_S = 300


class Block:
    def __init__(self, document, line, text, markers):
        self.document = document
        self.line = line
        self.text = text
        self.markers = markers

    def where(self):
        return f"{self.document}:{self.line}"

    def marker(self, key):
        """The argument of the marker KEY (or KEY: ARG), "" for a bare one, None if absent."""
        for m in self.markers:
            name, _, arg = m.partition(":")
            if name.strip() == key:
                return arg.strip()
        return None

    def kind(self):
        if self.marker("output") is not None:
            return "output"
        if self.marker("text") is not None:
            return "text"
        if self.marker("not run") is not None:
            return "not run"
        if self.text.lstrip().startswith(">>>"):
            return "python"
        return "shell"


def read_blocks(path, name):
    """The indented blocks of a Markdown file with the markers on the lines before each. Inside
    a list item a block is indented four columns past the item's text."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks, markers, item_indent, i = [], [], 0, 0
    previous_blank = True
    while i < len(lines):
        line = lines[i]
        marker = MARKER.match(line)
        if marker:
            markers.append(marker.group(1))
            if not line.startswith(" "):
                item_indent = 0
            previous_blank = True
            i += 1
            continue
        depth = item_indent + 4
        if previous_blank and line.startswith(" " * depth) and line.strip():
            start, body = i, []
            while i < len(lines) and (lines[i].startswith(" " * depth) or not lines[i].strip()):
                body.append(lines[i][depth:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
            blocks.append(Block(name, start + 1, "\n".join(body) + "\n", markers))
            markers, previous_blank = [], True
            continue
        if line.strip():
            item = re.match(r"^\s*(?:[-*]|\d+\.)\s+", line)
            if item:
                item_indent = len(item.group(0))
            elif not line.startswith(" "):
                item_indent = 0
            markers = []
        previous_blank = not line.strip()
        i += 1
    return blocks


def decimals_and_exponent(token):
    mantissa, _, exponent = token.lower().partition("e")
    decimals = len(mantissa.partition(".")[2])
    return decimals, int(exponent) if exponent else 0


def number_agrees(expected, actual):
    """True when ACTUAL, rounded to the digits EXPECTED prints, is EXPECTED."""
    decimals, exponent = decimals_and_exponent(expected)
    half_unit = 0.5 * 10.0 ** (exponent - decimals)
    return abs(float(actual) - float(expected)) <= half_unit * (1 + 1e-9)


def line_pattern(expected):
    """A pattern for one expected line: its text as written, blanks as any run of blanks, each
    number as any number (checked afterwards), "..." as anything."""
    parts, numbers = [], []
    for piece in re.split(r"(\.\.\.|\s+|" + NUMBER + ")", expected.strip()):
        if not piece:
            continue
        if piece == "...":
            parts.append(".*?")
        elif piece.isspace():
            parts.append(r"\s+")
        elif re.fullmatch(NUMBER, piece):
            parts.append("(" + NUMBER + ")")
            numbers.append(piece)
        else:
            parts.append(re.escape(piece))
    # A number of the text must be a whole number of the output (1.35 must not match 11.35).
    return re.compile(r"(?<![\d.])" + "".join(parts) + r"(?![\d])"), numbers


def find_lines(expected_text, actual_text):
    """Each expected line, in order, in a later line of the output; the first that is not
    found (with the nearest candidate), or None."""
    actual = actual_text.split("\n")
    position = 0
    for expected in expected_text.split("\n"):
        if not expected.strip():
            continue
        pattern, numbers = line_pattern(expected)
        nearest = None
        for k in range(position, len(actual)):
            for match in pattern.finditer(actual[k]):
                if all(number_agrees(e, a) for e, a in zip(numbers, match.groups())):
                    break
                nearest = nearest or actual[k]
            else:
                continue
            position = k + 1
            break
        else:
            return expected, nearest
    return None


class Document:
    def __init__(self, name, source_dir, build_dir, scratch):
        self.name = name
        self.source_dir = source_dir
        self.root = scratch
        self.cwd = scratch
        self.env = dict(os.environ)
        programs = [os.path.join(build_dir, p) for p in (
            "app", "tools/cellfit-prepare", "tools/cellfit-report", "tools/cellfit-simulate")]
        self.env["PATH"] = os.pathsep.join(programs + [self.env.get("PATH", "")])
        python_dir = self.python_dir = os.path.join(build_dir, "python")
        # The module as a package (cellfit/ with its extension inside) or as the extension alone.
        self.has_python_module = bool(
            glob.glob(os.path.join(python_dir, "cellfit", "_cellfit*.so"))
            or glob.glob(os.path.join(python_dir, "cellfit*.so")))
        self.env["PYTHONPATH"] = os.pathsep.join(
            [python_dir] + [p for p in [self.env.get("PYTHONPATH")] if p])
        self.env["CELLFIT_SOURCE_DIR"] = source_dir
        self.env["LC_ALL"] = "C.UTF-8"
        self.python_namespace = {"__name__": "__doc__"}
        self.last_output = None
        self.failures = []
        self.ran = 0

    def fail(self, block, message):
        self.failures.append(f"{block.where()}: {message}")

    def run_shell(self, block, script):
        state = os.path.join(self.root, ".doc-test-cwd")
        wrapped = (f"cd {shlex_quote(self.cwd)}\nset -e -o pipefail\n{script}\n"
                   f"pwd > {shlex_quote(state)}\n")
        try:
            run = subprocess.run(["bash", "-c", wrapped], env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, errors="replace",
                                 timeout=BLOCK_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.fail(block, f"did not end within {BLOCK_TIMEOUT_S} s")
            return None, ""
        if os.path.exists(state):
            with open(state) as f:
                self.cwd = f.read().strip()
            os.remove(state)
        return run.returncode, run.stdout

    def shell(self, block):
        if block.marker("continues") is None:
            self.cwd = self.root
        instead = block.marker("instead")
        script = "\n".join(filter(None, [block.marker("setup"),
                                         instead if instead is not None else block.text]))
        expected_status = int(block.marker("exit") or 0)
        # The shell stops at the first failing command, so a block that is meant to end with
        # another status runs as its last command alone.
        if expected_status:
            script = script.rstrip("\n") + " || status=$?\n(exit ${status:-0})"
        status, output = self.run_shell(block, script)
        self.ran += 1
        self.last_output = output
        if status is None:
            return
        if status != expected_status:
            self.fail(block, f"exit status {status}, expected {expected_status}; output:\n"
                      + indent(tail(output)))
            return
        check = block.marker("check")
        if check:
            status, check_output = self.run_shell(block, check)
            if status != 0:
                self.fail(block, f"check `{check}` failed:\n" + indent(tail(check_output)))

    def python(self, block):
        if not self.has_python_module:
            print(f"{block.where()}: skipped, the Python module is not built")
            return
        self.ran += 1
        examples = doctest.DocTestParser().get_examples(block.text)
        os.chdir(self.root if block.marker("continues") is None else self.cwd)
        for example in examples:
            got = io.StringIO()
            try:
                with contextlib.redirect_stdout(got):
                    exec(compile(example.source, block.where(), "single"),
                         self.python_namespace)
            except Exception:
                self.fail(block, f"{example.source.strip()} raised:\n"
                          + indent(traceback.format_exc()))
                return
            missing = find_lines(example.want, got.getvalue()) if example.want else None
            if missing:
                self.fail(block, f"{example.source.strip()}\n  shows: {missing[0].strip()}\n"
                          f"  gave:\n" + indent(got.getvalue()))

    def output(self, block):
        if self.last_output is None:
            self.fail(block, "an output block with no command block before it")
            return
        missing = find_lines(block.text, self.last_output)
        if missing:
            expected, nearest = missing
            self.fail(block, f"the output shows\n    {expected.strip()}\nbut the command printed "
                      + (f"at best\n    {nearest.strip()}" if nearest else "no such line")
                      + "\n  whole output:\n" + indent(tail(self.last_output)))

    def run(self, blocks):
        if self.has_python_module:
            sys.path.insert(0, self.python_dir)
        for block in blocks:
            kind = block.kind()
            if kind == "shell":
                self.shell(block)
            elif kind == "python":
                self.python(block)
            elif kind == "output":
                self.output(block)


def shlex_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def indent(text):
    return "".join("    " + line + "\n" for line in text.rstrip("\n").split("\n"))


def tail(text, lines=40):
    return "\n".join(text.rstrip("\n").split("\n")[-lines:])


def documents(source_dir):
    names = ["README.md"]
    for pattern in ("docs/*.md", "examples/README.md", "examples/*/README.md"):
        names += sorted(os.path.relpath(p, source_dir)
                        for p in glob.glob(os.path.join(source_dir, pattern)))
    return names


def main():
    source_dir, build_dir = (os.path.abspath(a) for a in sys.argv[1:3])
    names = sys.argv[3:] or documents(source_dir)
    failures, ran = [], 0
    for name in names:
        with tempfile.TemporaryDirectory(prefix="cellfit-docs-") as scratch:
            shutil.copytree(os.path.join(source_dir, "examples"), os.path.join(scratch, "examples"))
            os.makedirs(os.path.join(scratch, "build"))
            os.symlink(build_dir, os.path.join(scratch, "build", "release"))
            document = Document(name, source_dir, build_dir, scratch)
            here = os.getcwd()
            try:
                document.run(read_blocks(os.path.join(source_dir, name), name))
            finally:
                os.chdir(here)
            failures += document.failures
            ran += document.ran
            print(f"{name}: {document.ran} blocks run, {len(document.failures)} failed")
    for failure in failures:
        print("\nFAILED " + failure)
    print(f"\n{ran} blocks run, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
