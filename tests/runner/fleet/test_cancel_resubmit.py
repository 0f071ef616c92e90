"""fleet cancel and fleet resubmit: only the fleet's own jobs, by its id,
cluster and submit time; the script submitted again made from the record,
never the folder's; nothing planted in a record reaching Slurm; and a fleet
another user owns or may write refused."""

import json
import os
import subprocess
import unittest

from tests.runner.fakes import REPO, compare
from tests.runner.fleet.folders import FLEET_ID, fake_bin, fleet_folder, node_wrote
from tests.runner.fleet.stand_in import StandInSlurm


class CancelResubmit(StandInSlurm):

    def test_resubmit_sends_a_job_for_each_node_not_done_whose_job_ended_and_records_it(self):
        folder = fleet_folder({"n1": "7", "n2": "8", "n3": "9"})
        for node, complete in (("n1", True), ("n2", False), ("n3", False)):
            node_wrote(folder, node, "done" if complete else "failed", complete)
        self.answer_state(folder, {"7": "COMPLETED", "8": "RUNNING", "9": "PENDING"})
        rc, _, err, _ = compare(["fleet", "resubmit", folder], None)
        self.assertEqual(rc, 2, err)
        self.assertIn("the jobs of n2, n3 are still pending or running", err)
        self.assertFalse([c for c in self.calls() if c.startswith("sbatch")], "nothing submitted beside them")
        self.answer_state(folder, {"7": "COMPLETED", "8": "RUNNING", "9": "FAILED"})
        rc, out, err, _ = compare(["fleet", "resubmit", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertIn("fleet: job 42 on n3, each going on from its journal; n2 still runs", out)
        self.assertEqual([c for c in self.calls() if c.startswith("sbatch")],
                         ["sbatch --parsable --nodelist=n3"])
        with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual(record["jobs"], ["7", "8", "9", "42"])
        self.assertEqual(record["node_jobs"]["n3"], ["9", "42"])
        self.assertNotIn("job_time_limits", record, "the fleet's own limit holds")
        # Slurm forgot them all, with no accounting: the ended ones go again, each its own job.
        os.remove(self.answer)
        # A new time limit and partition for the jobs submitted again, and the warning to match.
        rc, out, err, _ = compare(["fleet", "resubmit", folder, "--time", "2h", "--partition", "long"], None)
        self.assertEqual(rc, 0, err)
        self.assertIn("fleet: job 43 on n2, job 44 on n3", out)
        self.assertEqual([c for c in self.calls() if c.startswith("sbatch")][-2:],
                         [f"sbatch --parsable --nodelist={n}" for n in ("n2", "n3")])
        with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
            record = json.load(f)
        # Recorded, and the script given to sbatch made from the record: the new limit and partition in it.
        self.assertEqual((record["time_limit"], record["partition"]), (7200, "long"))
        self.assertEqual(record["job_time_limits"], dict.fromkeys(["7", "8", "9", "42"], 600),
                         "each job submitted before keeps its own limit")
        for job in ("43", "44"):
            with open(os.path.join(self.tools, f"script-{job}"), encoding="utf-8") as f:
                script = f.read()
            for directive in ("--time=2:00:00", "--signal=TERM@300", "--partition=long"):
                self.assertIn(f"#SBATCH {directive}\n", script)
        for node in ("n2", "n3"):
            open(os.path.join(folder, node, "COMPLETE"), "w").close()
        rc, _, err, _ = compare(["fleet", "resubmit", folder], None)
        self.assertEqual(rc, 2, err)
        self.assertIn("every node has finished", err)

    def test_cancel_follows_every_job_of_the_fleet_still_pending_or_running(self):
        folder = fleet_folder({"n1": "5", "n2": "9"}, jobs=["3", "5", "9"])
        self.answer_state(folder, {"3": "FAILED", "5": "RUNNING", "9": "PENDING"})
        rc, out, err, _ = compare(["fleet", "cancel", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertEqual([c for c in self.calls() if c.startswith("scancel")], ["scancel 5", "scancel 9"])
        self.assertIn("fleet: jobs 5, 9 cancelled", out)
        self.answer_state(folder, {"3": "FAILED", "5": "CANCELLED", "9": "CANCELLED"})
        rc, _, err, _ = compare(["fleet", "cancel", folder], None)
        self.assertEqual(rc, 2, err)
        self.assertIn("is pending or running: each has ended", err)
        # Once Slurm has forgotten them, with no accounting: the job cancelled while it waited is told so.
        node_wrote(folder, "n1", "stopped", False, why="stopped by SIGTERM (cancelled, preempted or requeued)")
        os.remove(self.answer)
        rc, out, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 1, err)
        self.assertRegex(out, r"n2 +never started: its job was cancelled first \[job 9 ended: cancelled by "
                              r"'./forkbench fleet cancel'\]")
        self.assertRegex(out, r"n1 +stopped: stopped by SIGTERM .*\[job 5 ended: cancelled by")

    def test_cancel_cancels_only_the_fleets_own_jobs_by_its_id_cluster_and_submit_time(self):
        folder = fleet_folder({"n1": "4242", "n2": "4243"}, cluster="alpha",
                              submit_times={"4242": "2027-01-04T01:00:00", "4243": "2027-01-04T01:00:01"})
        ours = f"JobName=forkbench-fleet-{FLEET_ID} JobState=RUNNING"
        theirs = "SubmitTime=2027-01-04T01:00:01"
        # Slurm's answer for job 4242 (4243 is the fleet's), what is cancelled, and the words.
        for cluster, answer, cancelled, why in (
                ("alpha", "JobName=other JobState=RUNNING", ["4243"], "Slurm's job 4242 is named 'other'"),
                # An older fleet's name, or another fleet's: neither holds this fleet's id.
                ("alpha", "JobName=forkbench-fleet JobState=RUNNING", ["4243"], "is named 'forkbench-fleet', not"),
                ("alpha", "JobName=forkbench-fleet-0123456789ab JobState=RUNNING", ["4243"],
                 "not 'forkbench-fleet-00c0"),
                # The same name and number, submitted at another time: a restarted cluster's job.
                ("alpha", f"{ours} SubmitTime=2027-01-05T09:00:00", ["4243"],
                 "Slurm's job 4242 was submitted at 2027-01-05T09:00:00, and the fleet's at 2027-01-04T01:00:00"),
                ("beta", f"{ours} SubmitTime=2027-01-04T01:00:00", [],
                 "the fleet's jobs are of cluster alpha, and Slurm here is cluster beta"),
                (None, None, [], "each has ended"),
                ("alpha", f"{ours} SubmitTime=2027-01-04T01:00:00", ["4242", "4243"], None),
                # Requeued, it was submitted again, after its first time; a restarted cluster's job never was.
                ("alpha", f"{ours} SubmitTime=2027-01-04T01:20:00 Restarts=1", ["4242", "4243"], None),
                ("alpha", f"{ours} SubmitTime=2027-01-04T00:50:00 Restarts=1", ["4243"], "submitted at 2027-01-04T00"),
                # Slurm does not say its name: the rest is told by the jobs.
                (None, f"{ours} SubmitTime=2027-01-04T01:00:00", ["4242", "4243"], None)):
            with self.subTest(cluster=cluster, answer=answer):
                for path, text in ((self.config, cluster and f"ClusterName = {cluster}\n"),
                                   (self.answer, answer and f"JobId=4242 {answer}\nJobId=4243 {ours} {theirs}\n"),
                                   (self.log, None)):
                    if text:
                        with open(path, "w", encoding="utf-8") as f:
                            f.write(text)
                    elif os.path.exists(path):
                        os.remove(path)
                rc, text, err, _ = compare(["fleet", "cancel", folder], None)
                self.assertEqual([c for c in self.calls() if c.startswith("scancel")],
                                 [f"scancel {j}" for j in cancelled])
                if cancelled:
                    self.assertEqual(rc, 0, err)
                    self.assertIn(f"fleet: job{'s' if len(cancelled) > 1 else ''} {', '.join(cancelled)} cancelled",
                                  text)
                    if why:  # the one that is not the fleet's is named
                        self.assertIn("(Slurm's job 4242 by the fleet's ids is another's, left alone: ", text)
                        self.assertIn(why, text)
                else:
                    self.assertEqual(rc, 2, err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    self.assertIn(why, err)

    def test_a_fleet_whose_script_links_to_another_fleets_cancels_nothing(self):
        mine = fleet_folder({"n1": "4242"})
        with open(os.path.join(mine, "fleet.sbatch"), "w", encoding="utf-8") as f:
            f.write("#!/bin/bash\n")
        other = fleet_folder({"n1": "4242"})
        os.symlink(os.path.join(mine, "fleet.sbatch"), os.path.join(other, "fleet.sbatch"))
        with open(self.answer, "w", encoding="utf-8") as f:
            f.write(f"JobId=4242 JobName=forkbench-fleet Command={mine}/fleet.sbatch JobState=RUNNING\n")
        rc, _, err, _ = compare(["fleet", "cancel", other], None)
        self.assertEqual(rc, 2, err)
        self.assertIn(f"fleet cancel refuses {other}: {other}/fleet.sbatch is a link", err)
        self.assertEqual([c for c in self.calls() if c.startswith("scancel")], [])

    def test_resubmit_submits_the_script_made_from_the_record_never_the_one_in_the_folder(self):
        from tools.runner.fleet.slurm import batch_script
        folder = fleet_folder({"n1": "7", "n2": "8"}, ["--runs", "2"], sbatch=["--qos=high"])
        planted = "#!/bin/bash\nid > /tmp/forkbench-pwned\n"
        with open(os.path.join(folder, "fleet.sbatch"), "w", encoding="utf-8") as f:
            f.write(planted)
        node_wrote(folder, "n1", "failed", False)
        self.answer_state(folder, {"7": "FAILED", "8": "COMPLETED"})
        node_wrote(folder, "n2", "done", True)
        rc, text, err, _ = compare(["fleet", "resubmit", folder], None)
        self.assertEqual(rc, 0, err)
        self.assertIn("fleet: job 42 on n1", text)
        with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
            record = json.load(f)
        with open(os.path.join(self.tools, "script-42"), encoding="utf-8") as f:
            submitted = f.read()
        self.assertEqual(submitted, batch_script(folder, record), "the code's own script, on sbatch's input")
        self.assertNotIn("pwned", submitted)
        self.assertIn(f"#SBATCH --job-name=forkbench-fleet-{FLEET_ID}", submitted)
        self.assertIn("#SBATCH --qos=high", submitted)
        self.assertIn(f"repo={REPO}", submitted, "the checkout that resubmits, whatever the record names")
        with open(os.path.join(folder, "fleet.sbatch"), encoding="utf-8") as f:
            self.assertEqual(f.read(), submitted, "the folder's copy is the script submitted")
        for damage, why in (({"sbatch": ["--qos=x; id"]}, "is no sbatch option"),
                            ({"before": ["module load a\nid"]}, "is not one line of a shell script"),
                            ({"partition": "p;id"}, "holds characters Slurm's names do not"),
                            ({"time_limit": None}, "it holds no time limit"),
                            ({"id": "../../x"}, "holds no fleet id"),
                            ({"cluster": "a b"}, "its cluster is no cluster's name"),
                            ({"submit_times": {"7": "x"}}, "its submit times are not times")):
            with self.subTest(damage=damage):
                with open(os.path.join(folder, "fleet.json"), "w", encoding="utf-8") as f:
                    json.dump({**record, **damage}, f)
                before = len(self.calls())
                rc, _, err, _ = compare(["fleet", "resubmit", folder], None)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(why, err)
                self.assertFalse([c for c in self.calls()[before:] if c.startswith("sbatch")])

    def test_a_job_id_or_node_planted_in_the_record_never_reaches_slurm_as_an_option(self):
        for node_jobs, jobs, why in (({}, ["4242", "--me"], "its jobs are not Slurm job ids"),
                                     ({}, ["--me"], "its jobs are not Slurm job ids"),
                                     ({}, [4242], "its jobs are not Slurm job ids"),
                                     ({}, ["42 43"], "its jobs are not Slurm job ids"),
                                     ({"--nodelist=n9": "42"}, ["42"], "its nodes' jobs are not node names"),
                                     ({"n1": "43"}, ["42"], "its nodes' jobs are not node names")):
            with self.subTest(jobs=jobs, node_jobs=node_jobs):
                folder = fleet_folder(node_jobs, jobs=jobs)
                for action in ("cancel", "status", "resubmit"):
                    rc, _, err, _ = compare(["fleet", action, folder], None)
                    self.assertEqual(rc, 2, err)
                    self.assertIn(f"is damaged: {why}", err)
        self.assertEqual(self.calls(), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to give a fleet's files to another user")
    def test_a_fleet_another_user_owns_or_may_write_is_refused_naming_the_owner(self):
        for planted, why in (("", "belongs to nobody, not to you (root)"),
                             ("fleet.json", "belongs to nobody, not to you (root)"),
                             ("nodes", "belongs to nobody, not to you (root)"),
                             ("nodes/n9.json", "belongs to nobody, not to you (root)"),
                             ("nodes/job-9.end", "belongs to nobody, not to you (root)"),
                             ("fleet.json g+w", "(owned by root) may be written by its group or anyone"),
                             (" o+w", "(owned by root) may be written by its group or anyone")):
            with self.subTest(planted=planted):
                folder = fleet_folder({"n1": "7"}, ["--runs", "2", "--bin", fake_bin(), "--no-build"])
                node_wrote(folder, "n1", "failed", False)
                open(os.path.join(folder, "nodes", "job-9.end"), "w").close()
                node_wrote(folder, "n9", "failed", False)  # a note someone else put there
                name, _, mode = planted.partition(" ")
                path = os.path.join(folder, name) if name else folder
                if mode:
                    subprocess.run(["chmod", mode, path], check=True)
                else:
                    os.lchown(path, 65534, 65534)
                with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
                    record = f.read()
                for action in ("resubmit", "cancel"):
                    rc, _, err, _ = compare(["fleet", action, folder], None)
                    self.assertEqual(rc, 2, err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    self.assertIn(f"fleet {action} refuses {folder}: ", err)
                    self.assertIn(why, err)
                from tools.runner import fleet
                with self.assertRaises(Exception) as caught:
                    fleet.node([folder, "n1"], None)
                self.assertIn(why, str(caught.exception))
                self.assertEqual(self.calls(), [], "Slurm never asked")
                with open(os.path.join(folder, "fleet.json"), encoding="utf-8") as f:
                    self.assertEqual(f.read(), record, "the record left as it was")
                self.assertFalse(os.path.exists(os.path.join(folder, "n1", "plan.json")), "nothing measured")
        # Read only, a status lists no node of a note another user put in the fleet's folder.
        folder = fleet_folder({"n1": "7"})
        node_wrote(folder, "n9", "failed", False)
        os.lchown(os.path.join(folder, "nodes", "n9.json"), 65534, 65534)
        rc, text, err, _ = compare(["fleet", "status", folder], None)
        self.assertEqual(rc, 1, text + err)  # n1's job ended (Slurm forgot it) with no note of it
        self.assertIn("1 node, a job each", text)
        self.assertNotIn("n9", text)


if __name__ == "__main__":
    unittest.main()
