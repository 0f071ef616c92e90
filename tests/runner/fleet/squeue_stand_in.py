"""squeue as the fleet's tests stand it in: ANSWER [squeue's options].
ANSWER holds jobs as scontrol writes them (a line each, Key=Value words);
the jobs named by --jobs are printed in the fields -O names, each ending in
the suffix it gives. No ANSWER: Slurm holds none of them. An ANSWER of
'silent': a controller that does not answer. Asked for the queue (-o),
ANSWER.queue is printed as it stands."""

import re
import sys


def main(answer, argv):
    if "-o" in argv:
        try:
            with open(answer + ".queue", encoding="utf-8") as f:
                sys.stdout.write(f.read())
        except FileNotFoundError:
            pass
        return 0
    jobs = next((a.split("=", 1)[1].split(",") for a in argv if a.startswith("--jobs=")), None)
    fields = next((argv[i + 1] for i, a in enumerate(argv) if a == "-O"), "")
    try:
        with open(answer, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        lines = []
    if lines == ["silent"]:
        print("slurm_load_jobs error: Socket timed out on send/recv operation", file=sys.stderr)
        return 1
    held = [dict(re.findall(r"(\w+)=(\S*)", line)) for line in lines]
    held = [job for job in held if jobs is None or job.get("JobId") in jobs]
    if jobs is not None and len(jobs) == 1 and not held:
        print("slurm_load_jobs error: Invalid job id specified", file=sys.stderr)
        return 1
    # squeue's field names to scontrol's
    names = {"JobID": "JobId", "Name": "JobName", "State": "JobState", "RestartCnt": "Restarts"}
    for job in held:
        out = ""
        for asked in fields.split(","):
            field, _, suffix = asked.partition(":")
            out += job.get(names.get(field, field), "") + suffix.lstrip("0123456789")
        print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
