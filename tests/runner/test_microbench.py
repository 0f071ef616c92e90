import unittest

from tools.runner.microbench import medians, reference_for, report


def bench(name, ns, aggregate="median", unit="ns"):
    return {"name": name + "_" + aggregate, "run_name": name, "run_type": "aggregate",
            "aggregate_name": aggregate, "real_time": ns, "time_unit": unit}


class Microbench(unittest.TestCase):
    def test_reads_the_medians_only(self):
        doc = {"benchmarks": [bench("uncontended/std", 9.0), bench("uncontended/std", 99.0, "mean"),
                              bench("pingpong/event/real_time", 24.0, unit="us")]}
        self.assertEqual(medians(doc), {"uncontended/std": 9.0, "pingpong/event": 24000.0})

    def test_each_case_is_read_against_its_floor(self):
        self.assertEqual(reference_for("uncontended/bts"), "uncontended/atomic_pair")
        self.assertEqual(reference_for("meal/counting"), "meal/atomic_pair")
        self.assertEqual(reference_for("pingpong/event"), "pingpong/futex")
        self.assertEqual(reference_for("contended/bts/threads:4"), "contended/std/threads:4")

    def test_targets_hold_or_are_missed(self):
        found = {"uncontended/counting": 7.0, "uncontended/std": 9.0, "uncontended/bts": 9.5,
                 "uncontended/atomic_pair": 6.5, "pingpong/event": 24.0, "pingpong/futex": 23.0,
                 "contended/bts/threads:2": 40.0, "contended/std/threads:2": 50.0,
                 "meal/bts": 12.0, "meal/counting": 11.0, "meal/atomic_pair": 10.0}
        text, missed = report(found)
        self.assertEqual(missed, 2)
        self.assertIn("meal/bts / meal/atomic_pair = 1.20x (at most 1.15x): MISSED", text)
        self.assertIn("meal/counting / meal/atomic_pair = 1.10x (at most 1.15x): holds", text)
        self.assertIn("uncontended/bts / uncontended/std = 1.06x (at most 1.00x): MISSED", text)
        self.assertIn("uncontended/counting / uncontended/std = 0.78x (at most 1.10x): holds", text)
        self.assertIn("pingpong/event / pingpong/futex = 1.04x (at most 1.15x): holds", text)
        self.assertIn("uncontended/bts / uncontended/atomic_pair = 1.46x (at most 1.50x): holds", text)
        row = next(l for l in text.splitlines() if l.startswith("contended/bts/threads:2"))
        self.assertIn("0.80x", row)

    def test_a_target_without_its_cases_is_not_measured(self):
        text, missed = report({"uncontended/std": 9.0})
        self.assertEqual(missed, 0)
        self.assertIn("not measured", text)


if __name__ == "__main__":
    unittest.main()
