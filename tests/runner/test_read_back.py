"""Values read back from files are taken as what a run can have, or refused
with a line naming them: never a crash on a value of the wrong kind."""

import unittest

from tools.runner import read_back


class Counts(unittest.TestCase):
    def test_counts_from_text_and_from_json(self):
        cases = [
            # what, value, the count or None where it is refused
            ("text", "5", 5),
            ("a JSON integer", 5, 5),
            ("a JSON number that is whole", 5.0, 5),
            ("a count past a float's 53 bits, exactly", "123456789012345678901", 123456789012345678901),
            ("a JSON number that is not whole", 5.5, None),
            ("text that is no number", "abc", None),
            ("a JSON true", True, None),
            ("below zero", "-1", None),
        ]
        for what, value, expected in cases:
            with self.subTest(what):
                if expected is None:
                    with self.assertRaises(read_back.Bad):
                        read_back.count(value, "x", high=10 ** 30)
                else:
                    self.assertEqual(read_back.count(value, "x", high=10 ** 30), expected)


if __name__ == "__main__":
    unittest.main()
