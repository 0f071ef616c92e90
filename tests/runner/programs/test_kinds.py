import os
import unittest

from tools.runner import RunnerError
from tools.runner.programs.discover import discover, select
from tools.runner.programs.kinds import PALETTE, REFERENCE_PALETTE, comparisons, from_manifest, kinds_of
from tests.runner.fakes import make_bin


def table(*rows):
    return from_manifest(rows)


class FromTheManifest(unittest.TestCase):
    def test_order_roles_labels_and_colours_come_from_the_rows(self):
        kinds = table(("count", "program", "counting"), ("count", "program", "counting"), ("bts", "program", ""),
                      ("std", "reference", "std::mutex"), ("spin", "extra", "outside::spin_mutex"))
        self.assertEqual(list(kinds), ["count", "bts", "std", "spin"])
        self.assertEqual([k.rank for k in kinds.values()], [0, 1, 2, 3])
        self.assertEqual(kinds["bts"].label, "bts", "no label: the name")
        self.assertEqual(kinds["spin"].label, "outside::spin_mutex")
        self.assertEqual(kinds["std"].colour, REFERENCE_PALETTE[0])
        self.assertEqual([kinds[k].colour for k in ("count", "bts", "spin")], list(PALETTE[:3]),
                         "the reference takes no colour of the palette")

    def test_references_have_colours_of_their_own_apart_from_the_palettes(self):
        names = ("std", "ticket", "mcs", "ttas", "futex")
        kinds = table(("count", "program", ""), *[(n, "reference", "") for n in names], ("spin", "extra", ""))
        colours = [kinds[n].colour for n in names]
        self.assertEqual(len(set(colours)), len(names), "each reference its own")
        self.assertFalse(set(colours) & set(PALETTE))
        self.assertEqual(kinds["spin"].colour, PALETTE[1], "references take none of the palette's turns")

    def test_every_kind_gets_a_colour_however_many(self):
        kinds = table(*[(f"k{i}", "extra", "") for i in range(len(PALETTE) + 3)])
        self.assertTrue(all(k.colour in PALETTE for k in kinds.values()))
        first = list(kinds.values())[:len(PALETTE)]
        self.assertEqual(len({k.colour for k in first}), len(PALETTE), "distinct until the palette runs out")

    def test_comparisons_pair_each_kind_with_the_kinds_of_the_programs(self):
        kinds = list(table(("count", "program", ""), ("bts", "program", ""), ("cs", "program", ""),
                           ("std", "reference", ""), ("spin", "extra", ""), ("ticket", "extra", "")).values())
        got = [(name, needs) for name, _, _, needs in comparisons(kinds)]
        self.assertEqual(got, [("bts vs count", False), ("cs vs count", False), ("cs vs bts", False),
                               ("spin vs count", True), ("spin vs bts", True), ("spin vs cs", True),
                               ("ticket vs count", True), ("ticket vs bts", True), ("ticket vs cs", True),
                               ("std vs count", True), ("std vs bts", True), ("std vs cs", True)])


class Discovered(unittest.TestCase):
    def bin(self):
        return make_bin([
            ("forkbench_bts", "good", "bts", False, 5, 8000, 0.01),
            ("forkbench_nopad", "good", "count", False, 5, 0, 0.01),
            ("forkbench_std", "good", "std", False, 5, 8000, 0.01),
            ("forkbench_spin_yield_with_a_long_name", "good", "spin", True, 5, 8000, 0.01),
        ])

    def test_the_manifests_order_not_the_names_orders_the_deliverables(self):
        found = discover(self.bin())
        self.assertEqual([d.lock_kind for d in found], ["bts", "count", "std", "spin"])
        self.assertEqual([k.name for k in kinds_of(found)], ["bts", "count", "std", "spin"])

    def test_a_users_kind_is_selected_by_default_and_the_reference_is_not(self):
        found = discover(self.bin())
        self.assertEqual([d.name for d in select(found, [])],
                         ["forkbench_bts", "forkbench_nopad", "forkbench_spin_yield_with_a_long_name"])
        self.assertIn("your kind: spin label", found[-1].list_line())

    def test_a_manifest_of_an_older_build_asks_for_a_rebuild(self):
        folder = self.bin()
        path = os.path.join(folder, "deliverables.tsv")
        with open(path, encoding="utf-8") as f:
            rows = [line.split("\t") for line in f.read().splitlines()]
        kept = [i for i, column in enumerate(rows[0]) if column not in ("lock_role", "lock_label")]
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join("\t".join(r[i] for i in kept) for r in rows) + "\n")  # as before roles were listed
        with self.assertRaises(RunnerError) as raised:
            discover(folder)
        self.assertIn("older build", str(raised.exception))
        self.assertIn("./forkbench build", str(raised.exception))

    def test_a_value_no_build_writes_is_a_damaged_manifest(self):
        for column, value, said in (("lock_role", "favourite", "(role 'favourite')"),
                                    ("yield_between_attempts", "maybe", "(yield 'maybe', not off or on)"),
                                    ("lock_kind", "", "(lock kind '')"),
                                    ("lock_kind", "Spin Lock", "(lock kind 'Spin Lock')")):
            with self.subTest(column=column, value=value):
                folder = self.bin()
                path = os.path.join(folder, "deliverables.tsv")
                with open(path, encoding="utf-8") as f:
                    rows = [line.split("\t") for line in f.read().splitlines()]
                at = rows[0].index(column)
                rows[-1][at] = value
                with open(path, "w", encoding="utf-8") as f:
                    f.write("\n".join("\t".join(r) for r in rows) + "\n")
                with self.assertRaises(RunnerError) as raised:
                    discover(folder)
                self.assertIn(f"damaged at forkbench_spin_yield_with_a_long_name {said}", str(raised.exception))
                self.assertIn("./forkbench build", str(raised.exception))

if __name__ == "__main__":
    unittest.main()
