"""./forkbench compare and ./forkbench diff."""

import argparse
import datetime
import os
import sys
import time

from . import RunnerError
from .chart import write_chart
from .check import check_run
from .diff import diff_report
from .discover import discover, select
from .execute import run_program
from .export import effect_rows, write_results
from .machine import describe_machine
from .microbench import medians, report, run_microbench
from .report import terminal_report
from .summary import Run, summarise

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_BIN = os.path.join(REPO, "build", "release", "bin")
INTERRUPTED = 130


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise RunnerError(f"{message} (see './forkbench compare --help')")


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"takes a whole number, not {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"takes seconds, not {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be more than 0 seconds, not {text}")
    return value


def parse_cpus(text):
    """'0-1,4' -> {0, 1, 4}, limited to the processors this process may use."""
    cpus = set()
    try:
        for part in text.split(","):
            lo, _, hi = part.strip().partition("-")
            lo, hi = int(lo), int(hi or lo)
            if lo < 0 or hi < lo:
                raise ValueError
            cpus.update(range(lo, hi + 1))
    except ValueError:
        raise RunnerError(f"--cpus takes a list like 0-1 or 0,2,4, not {text!r}") from None
    allowed = os.sched_getaffinity(0)
    if not cpus <= allowed:
        extra = ",".join(str(c) for c in sorted(cpus - allowed))
        raise RunnerError(f"--cpus names processors {extra} that this machine does not offer "
                          f"(available: {_ranges(allowed)})")
    return cpus


def _ranges(cpus):
    cpus = sorted(cpus)
    out, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            out.append(str(start) if start == c else f"{start}-{c}")
            start = None
    return ",".join(out)


def _parser():
    p = _Parser(prog="forkbench", description="Build, run and compare the forkbench deliverables.")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    c = sub.add_parser("compare", help="run the deliverables and compare their times")
    c.add_argument("--only", action="append", default=[], metavar="GLOB",
                   help="deliverables to run, by name (repeatable), e.g. 'forkbench_cs*'")
    c.add_argument("--runs", type=_positive_int, default=3, help="runs of each deliverable (default 3)")
    c.add_argument("--timeout", type=_positive_seconds, default=600.0,
                   help="seconds before a run is killed (default 600)")
    c.add_argument("--cpus", metavar="LIST", help="run restricted to these processors, e.g. 0-1")
    c.add_argument("--baseline", metavar="NAME", help="deliverable for the ratio column (default: fastest)")
    c.add_argument("--out", metavar="DIR", help="result folder (default results/<UTC date and time>)")
    c.add_argument("--no-build", action="store_true", help="use the existing build as it is")
    c.add_argument("--list", action="store_true", help="list the deliverables with their settings and exit")
    m = sub.add_parser("microbench", help="run lock_microbench and show its ratios and targets")
    m.add_argument("--repetitions", type=_positive_int, default=5, help="repetitions of each case (default 5)")
    m.add_argument("--min-time", type=_positive_seconds, default=0.5, help="seconds per repetition (default 0.5)")
    d = sub.add_parser("diff", help="compare two saved result folders")
    d.add_argument("old")
    d.add_argument("new")
    return p


def _prepare_out(requested, results_root):
    if requested:
        out = os.path.abspath(requested)
    else:
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
        out = os.path.join(results_root, stamp)
    if os.path.exists(os.path.join(out, "results.json")):
        raise RunnerError(f"{out} already holds results; choose another --out")
    try:
        os.makedirs(out, exist_ok=True)
        probe = os.path.join(out, ".write-probe")
        with open(probe, "w", encoding="utf-8"):
            pass
        os.remove(probe)
    except OSError as e:
        raise RunnerError(f"cannot write the result folder {out}: {e.strerror}; choose another --out") from None
    return out


def _point_latest(results_root, out):
    latest = os.path.join(results_root, "latest")
    try:
        if os.path.islink(latest) or not os.path.exists(latest):
            tmp = latest + ".tmp"
            if os.path.lexists(tmp):
                os.remove(tmp)
            os.symlink(os.path.relpath(out, results_root), tmp)
            os.replace(tmp, latest)
    except OSError:
        pass


def _eta(seconds):
    seconds = int(round(seconds))
    return f"{seconds // 60}m{seconds % 60:02d}s" if seconds >= 60 else f"{seconds}s"


def run_all(selected, runs, timeout, cpus, progress):
    """Round-robin passes over the selection. Returns (runs, interrupted)."""
    done, total, spent = [], len(selected) * runs, 0.0
    try:
        for pass_number in range(1, runs + 1):
            for d in selected:
                outcome = run_program(d.path, timeout, cpus)
                printed, reason = check_run(outcome, d.philosopher_count)
                done.append(Run(d, pass_number, printed, reason, outcome))
                spent += outcome.wall_seconds
                left = spent / len(done) * (total - len(done))
                shown = f"{printed:.4g} s" if reason is None else f"INVALID: {reason}"
                progress(f"[{len(done):>{len(str(total))}}/{total}] {d.name:<28} run {pass_number}/{runs}  "
                         f"{shown:<24} ~{_eta(left)} left")
    except KeyboardInterrupt:
        return done, True
    return done, False


def compare(args, bin_dir, results_root, out=sys.stdout, progress=None):
    if progress is None:
        def progress(line):
            print(line, file=sys.stderr, flush=True)
    cpus = parse_cpus(args.cpus) if args.cpus else None
    deliverables = select(discover(bin_dir), args.only)
    if args.list:
        for d in deliverables:
            print(f"{d.name:<28} {d.describe()}", file=out)
        return 0
    if args.baseline and args.baseline not in {d.name for d in deliverables}:
        raise RunnerError(f"--baseline {args.baseline!r} is not among the selected deliverables: "
                          + " ".join(d.name for d in deliverables))
    out_dir = _prepare_out(args.out, results_root)
    header = describe_machine(bin_dir, REPO, cpus)
    progress(f"forkbench: {len(deliverables)} deliverables x {args.runs} runs, results in {out_dir}")
    runs, interrupted = run_all(deliverables, args.runs, args.timeout, cpus, progress)

    rows, baseline = summarise(deliverables, runs, args.baseline)
    print(terminal_report(header, rows, baseline, effect_rows(rows), args.runs, interrupted), file=out)
    write_results(out_dir, header, runs, rows, baseline, args.runs, interrupted)
    measured = any(r.times for r in rows)
    if measured:
        write_chart(os.path.join(out_dir, "chart.png"), rows,
                    f"forkbench, {args.runs} run{'s' if args.runs > 1 else ''} of each, {header['date']}" + (" (partial)" if interrupted else ""))
    else:
        progress("forkbench: no valid run, so no chart")
    if not args.out:
        _point_latest(results_root, out_dir)
    print(f"\nfiles: {out_dir}/ (runs.csv summary.csv results.md results.json"
          + (" chart.png)" if measured else ")"), file=out)
    if interrupted:
        progress("forkbench: interrupted; the runs that finished are saved, marked partial")
        return INTERRUPTED
    invalid = sum(1 for r in runs if not r.valid)
    if invalid:
        progress(f"forkbench: {invalid} invalid run(s), named in the table; they are left out of the figures")
        return 1
    return 0


def main(argv, bin_dir=DEFAULT_BIN, results_root=os.path.join(REPO, "results"), out=sys.stdout, progress=None):
    try:
        args = _parser().parse_args(argv)
        if args.command == "microbench":
            text, missed = report(medians(run_microbench(os.path.join(bin_dir, "lock_microbench"),
                                                         args.repetitions, args.min_time)))
            print(text, file=out)
            return 1 if missed else 0
        if args.command == "diff":
            print(diff_report(args.old, args.new), file=out)
            return 0
        return compare(args, bin_dir, results_root, out, progress)
    except RunnerError as e:
        print(f"forkbench: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("forkbench: interrupted", file=sys.stderr)
        return INTERRUPTED
