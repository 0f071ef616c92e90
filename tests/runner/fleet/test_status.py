"""fleet status: each node told by its note and its job's state, a job
Slurm forgot told by its accounting or its script's end, a Slurm that does
not answer taken for no answer, another's job by the fleet's id not read as
the fleet's, and the status bounded and counted."""

import json
import os
import re
import unittest
from unittest import mock

from tests.runner.fakes import compare
from tests.runner.fleet.folders import FLEET_ID, fleet_folder, node_wrote
from tests.runner.fleet.stand_in import StandInSlurm


class Status(StandInSlurm):

    def test_a_node_that_never_wrote_is_told_by_how_its_job_ended(self):
        folder = fleet_folder({"n1": "42"}, ["--runs", "2"])
        for job_state, said, code in (("CANCELLED", "n1               never started: its job ended first (cancelled) "
                                                    "[job 42 CANCELLED]", 1),
                                      ("TIMEOUT", "never started: its job ended first (timeout)", 1),
                                      ("RUNNING", "n1               starting [job 42 RUNNING]", 3),
                                      ("PENDING Reason=BeginTime StartTime=2026-12-25T10:00:00",
                                       "n1               waiting [job 42 PENDING (BeginTime, not before "
                                       "2026-12-25T10:00:00)]", 3),
                                      ("PENDING Reason=ReqNodeNotAvail,_UnavailableNodes:n1",
                                       "waiting [job 42 PENDING (ReqNodeNotAvail, UnavailableNodes:n1)]", 3),
                                      ("COMPLETED", f"never wrote into {folder}: does the node see it? (its words are "
                                                    f"in {folder}/slurm-42.out)", 1),
                                      ("FAILED", f"never wrote into {folder}: does the node see it? (its words are in ",
                                       1)):
            with self.subTest(job_state):
                open(os.path.join(folder, "slurm-42.out"), "w").close()
                with open(self.answer, "w", encoding="utf-8") as f:
                    f.write(f"JobId=7 JobName=other JobState=RUNNING\n"
                            f"JobId=42 JobName=forkbench-fleet-{FLEET_ID} JobState={job_state} Restarts=0\n")
                rc, out, err, _ = compare(["fleet", "status", folder], None)
                self.assertEqual(rc, code, err)
                self.assertIn(said, out)

    def test_a_job_slurm_holds_by_the_fleets_id_that_is_anothers_is_not_read_as_the_fleets(self):
        folder = fleet_folder({"n1": "2"}, cluster="alpha", submit_times={"2": "2027-01-04T01:00:00"})
        node_wrote(folder, "n1", "done", True)
        with open(os.path.join(folder, "nodes", "job-2.end"), "w", encoding="utf-8") as f:
            f.write("0\n")
        ours = f"JobId=2 JobName=forkbench-fleet-{FLEET_ID} JobState=RUNNING Restarts=0"
        for cluster, answer, said in (
                ("alpha", "JobId=2 JobName=forkbench-fleet-0123456789ab JobState=RUNNING Restarts=0",
                 "(Slurm's job 2 is named 'forkbench-fleet-0123456789ab', not 'forkbench-fleet-00c0ffee0123': not "
                 "the fleet's)"),
                ("alpha", f"{ours} SubmitTime=2027-01-05T09:00:00", "(Slurm's job 2 was submitted at "
                                                                    "2027-01-05T09:00:00, and the fleet's at "),
                ("beta", f"{ours} SubmitTime=2027-01-04T01:00:00",
                 "the fleet's jobs are of cluster alpha, and Slurm here is cluster beta: nothing it says of jobs")):
            with self.subTest(cluster=cluster, answer=answer):
                with open(self.config, "w", encoding="utf-8") as f:
                    f.write(f"ClusterName = {cluster}\n")
                with open(self.answer, "w", encoding="utf-8") as f:
                    f.write(answer + "\n")
                rc, text, err, _ = compare(["fleet", "status", folder], None)
                self.assertEqual(rc, 0, err)
                self.assertRegex(text, r"n1 +done; .*\[job 2 ended: its script ran to its end")
                self.assertNotIn("RUNNING", text)
                self.assertIn(said, text)
        with open(self.answer, "w", encoding="utf-8") as f:
            f.write(f"{ours} SubmitTime=2027-01-04T01:00:00\n")
        with open(self.config, "w", encoding="utf-8") as f:
            f.write("ClusterName = alpha\n")
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertIn("[job 2 RUNNING]", text, "the fleet's own job, by its id, cluster and submit time")

    def test_status_says_how_a_job_that_slurm_forgot_ended(self):
        folder = fleet_folder({"n1": "42"})
        node_wrote(folder, "n1", "running")
        none = "echo 'sacct: error: Slurm accounting storage is disabled' >&2; exit 1"
        for accounting, end, said, node in (
                ("echo '42|TIMEOUT'", None, "[job 42 TIMEOUT (from Slurm's accounting)]",
                 "n1               stopped (timeout)"),
                ("echo '42|PREEMPTED'; echo '42|CANCELLED by 0'", None, "[job 42 CANCELLED (from Slurm's accounting)]",
                 "n1               stopped (cancelled)"),
                (none, "0", "[job 42 ended: its script ran to its end (its node's step exited 0)]",
                 "stopped (its job has ended)"),
                (none, None, "[job 42 no longer known to Slurm, which keeps no accounting here", "stopped")):
            with self.subTest(accounting=accounting, end=end):
                self.accounting(accounting)
                ended = os.path.join(folder, "nodes", "job-42.end")
                if end is None and os.path.exists(ended):
                    os.remove(ended)
                elif end is not None:
                    with open(ended, "w", encoding="utf-8") as f:
                        f.write(end + "\n")
                rc, out, err, _ = compare(["fleet", "status", folder], None)  # Slurm has forgotten job 42
                self.assertEqual(rc, 1, err)
                self.assertIn(said, out)
                self.assertIn(node, out)

    def test_a_slurm_that_does_not_answer_ends_nothing_cancels_nothing_and_submits_nothing_again(self):
        folder = fleet_folder({"n1": "7", "n2": "8"})
        node_wrote(folder, "n1", "running")
        for squeue, sacct, said in (
                ("silent", None, "Slurm did not answer (slurm_load_jobs error: Socket timed out"),
                ("", "echo 'sacct: error: slurmdbd: Connection refused' >&2; exit 1",
                 "Slurm's accounting did not answer (sacct: error: slurmdbd: Connection refused)")):
            with self.subTest(said):
                with open(self.answer, "w", encoding="utf-8") as f:
                    f.write(squeue + "\n")
                if sacct:
                    self.accounting(sacct)
                rc, out, err, _ = compare(["fleet", "status", folder], None)
                self.assertEqual(rc, 3, err)
                self.assertRegex(out, r"n1 +running \(as its note says; Slurm did not answer\)")
                self.assertIn(f"[job 7: {said}", out)
                self.assertRegex(out, r"n2 +not known: it wrote nothing yet, and Slurm did not answer")
                self.assertNotIn("ended", out)
                for action, words in (("cancel", "nothing was cancelled"), ("resubmit", "nothing was submitted")):
                    rc, _, err, _ = compare(["fleet", action, folder], None)
                    if action == "cancel" and sacct:
                        # Slurm's queue answered (it holds neither job); cancel asks nothing of accounting.
                        self.assertIn("each has ended", err)
                        continue
                    self.assertEqual(rc, 2, err)
                    self.assertIn(words, err)
                    self.assertIn("did not answer", err)
                self.assertFalse([c for c in self.calls() if c.startswith(("scancel", "sbatch"))])

    def test_the_status_of_many_nodes_ends_with_what_they_come_to(self):
        folder = fleet_folder({f"n{i}": str(40 + i) for i in range(1, 7)})
        for node, state in (("n1", "done"), ("n2", "done"), ("n3", "failed"), ("n4", "running")):
            node_wrote(folder, node, state, state == "done", why="its build failed" if state == "failed" else None)
        self.answer_state(folder, {"41": "COMPLETED", "42": "COMPLETED", "43": "FAILED", "44": "RUNNING",
                                   "45": "RUNNING", "46": "PENDING"})
        rc, out, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 3, err)
        self.assertIn(f"fleet {folder}: 6 nodes, a job each\n", out)
        self.assertIn("  comparisons: 2 done, 1 failed, 1 running, 1 starting, 1 waiting\n", out)
        self.assertEqual([c for c in self.calls() if c.startswith(("squeue", "scontrol", "sacct"))],
                         [next(c for c in self.calls() if c.startswith("squeue -h --states=all --jobs=41,42,43,44,45,46 "))],
                         "Slurm asked once, of this fleet's jobs only")
        rc, out, err, _ = compare(["fleet", "status", "--json", folder], None)
        self.assertEqual(rc, 3, err)
        view = json.loads(out)
        self.assertEqual((view["state"], view["exit"], view["counts"]), ("running", 3, {
            "done": 2, "failed": 1, "running": 1, "starting": 1, "waiting": 1}))
        self.assertEqual([(e["comparison"], e["state"], e["said"], e["job"], e["job_state"])
                          for e in view["comparisons"]][2:5],
                         [("n3", "failed", "its build failed", "43", "FAILED"), ("n4", "running", None, "44", "RUNNING"),
                          ("n5", "starting", None, "45", "RUNNING")])


class NodeFolders(unittest.TestCase):

    def test_status_counts_a_median_within_5_percent_by_its_share_whatever_its_seconds(self):
        folder = fleet_folder({}, ["--runs", "2"])
        node = os.path.join(folder, "n1")
        os.makedirs(node)
        with open(os.path.join(node, "plan.json"), "w", encoding="utf-8") as f:
            json.dump({"argv": [], "programs": {"a": {}, "b": {}, "c": {}}, "header": {}, "options": {}}, f)
        with open(os.path.join(node, "results.json"), "w", encoding="utf-8") as f:
            json.dump({"summary": [{"median": 2.0, "half_width": 0.09}, {"median": 0.2, "half_width": 0.03},
                                   {"median": 0.5, "half_width": 0.04}]}, f)
        node_wrote(folder, "n1", "running")
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 3, err)
        self.assertIn("2/3 medians within +-5%", text, "+-3% and +-4% are, +-9% is not")

    def test_a_nodes_plan_is_read_as_a_resume_reads_it_and_the_status_is_bounded(self):
        folder = fleet_folder({}, ["--runs", "2"])
        plans = {"n1": {"options": {"runs": "x" * 200000}, "selection": [0] * 20},
                 "n2": {"argv": [], "programs": {f"p{i}": {} for i in range(3)}, "header": {},
                        "options": {"runs": "x" * 200000}},
                 "n3": {"argv": [], "programs": {f"p{i}": {} for i in range(3)}, "header": {}, "options": {"runs": 4}}}
        for name, plan in plans.items():
            os.makedirs(os.path.join(folder, name))
            with open(os.path.join(folder, name, "plan.json"), "w", encoding="utf-8") as f:
                json.dump(plan, f)
            node_wrote(folder, name, "running", why="\x1b]0;retitled\x07" + "y" * 60000)
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 3, err)
        self.assertLess(max(len(line) for line in text.splitlines()), 600, "each line bounded")
        self.assertNotIn("\x1b", text)
        self.assertRegex(text, r"n1 +running: .*")
        lines = dict(re.match(r"  (n\d) +(.*)", line).groups() for line in text.splitlines()
                     if re.match(r"  n\d ", line))
        self.assertTrue(lines["n3"].endswith("..."), lines["n3"])
        # What each plan comes to, the note's long reason aside.
        node_wrote(folder, "n1", "running")
        node_wrote(folder, "n2", "running")
        node_wrote(folder, "n3", "running")
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 3, err)
        self.assertRegex(text, r"n1 +running; its plan cannot be read \(.*n1/plan.json is not the plan of a forkbench")
        self.assertRegex(text, r"n2 +running; its plan cannot be read \(.*n2/plan.json is damaged: its option runs is")
        self.assertRegex(text, r"n3 +running; 0 of 12 runs")

    def test_a_status_of_more_comparisons_than_it_shows_counts_the_rest(self):
        folder = fleet_folder({"n1": "1", "n2": "2", "n3": "3"}, ["--runs", "2"], repeats=3)
        for name in ("n1", "n2", "n3"):
            node_wrote(folder, name, "failed")
        with mock.patch("tools.runner.fleet.status.SHOWN", 4), \
                mock.patch("tools.runner.fleet.status._progress", side_effect=lambda out, state: "read") as read:
            rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 1, err)
        self.assertEqual(re.findall(r"^  (n\d-\d) ", text, re.M), ["n1-1", "n1-2", "n1-3", "n2-1"])
        self.assertIn("  ... and 5 comparisons more\n", text)
        self.assertIn("  comparisons: 9 failed\n", text, "every comparison counted")
        self.assertLessEqual(read.call_count, 6, "those past the lines shown are not read")


if __name__ == "__main__":
    unittest.main()
