"""The checker of the documentation's blocks: a checker that accepts anything would make every
document pass, so its comparisons and its reading of Markdown are tested on their own."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import command_blocks  # noqa: E402


class Comparison(unittest.TestCase):
    def test_numbers_agree_to_the_digits_printed(self):
        cases = [  # expected as printed, actual, agrees
            ("0.23", "0.2251", True), ("0.23", "0.2349", True), ("0.23", "0.2351", False),
            ("4.869e-12", "4.8694e-12", True), ("4.869e-12", "4.871e-12", False),
            ("196", "196", True), ("196", "197", False), ("1.35", "1.3500000000028", True),
            ("4508.", "4508.3", True), ("-0.983", "-0.9834", True), ("-0.983", "0.983", False),
            ("4.887440151572853E-006", "4.887440151572853E-006", True),
        ]
        for expected, actual, agrees in cases:
            with self.subTest(expected=expected, actual=actual):
                self.assertEqual(command_blocks.number_agrees(expected, actual), agrees)

    def test_lines_are_found_in_order_with_their_numbers(self):
        output = "start 1 F = 5.5565e-26\n  E0   V   1.35   1.35   1.35  determined\nWrote x (0.169 s)\n"
        cases = [  # expected block, found
            ("E0 V 1.35 1.35 1.35 determined", True),
            ("start 1 F = 5.557e-26\nWrote x (... s)", True),
            ("Wrote x\nstart 1", False),            # out of order
            ("E0 V 1.36", False),                    # a wrong figure
            ("E0 V 1", True),                        # fewer digits: rounded to them
            ("E0 V 2", False),
            ("1.35   1.35  determined", True),
            ("E0 V 11.35", False),
            ("5 F", False),                          # a number matches whole numbers only
            ("no such line", False),
        ]
        for expected, found in cases:
            with self.subTest(expected=expected):
                self.assertEqual(command_blocks.find_lines(expected, output) is None, found)


class Reading(unittest.TestCase):
    def test_blocks_markers_and_list_items(self):
        text = "\n".join([
            "Prose.", "", "    cellfit --least-squares", "",
            "<!-- test: output -->", "", "    Wrote", "",
            "1. A step:", "", "   <!-- test: setup: cp a b -->", "", "       cellfit-prepare x",
            "", "   continued prose of the item, no block", "",
            "<!-- test: text -->", "    F = a / b", "",
            "| a | b |", "", "    echo after a table",
        ])
        with tempfile.NamedTemporaryFile("w", suffix=".md", delete=False) as f:
            f.write(text + "\n")
        try:
            blocks = command_blocks.read_blocks(f.name, "doc.md")
        finally:
            os.remove(f.name)
        got = [(b.line, b.kind(), b.text.strip(), b.marker("setup")) for b in blocks]
        self.assertEqual(got, [
            (3, "shell", "cellfit --least-squares", None),
            (7, "output", "Wrote", None),
            (13, "shell", "cellfit-prepare x", "cp a b"),
            (18, "text", "F = a / b", None),
            (22, "shell", "echo after a table", None),
        ])


if __name__ == "__main__":
    unittest.main()
