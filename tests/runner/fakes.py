"""Small fake deliverables, written by the tests into a folder of their own.
Each one takes as long as it says, unless it is meant to lie."""

import contextlib
import csv
import io
import json
import os
import stat
import subprocess
import sys
import tempfile
import time
from contextlib import redirect_stderr
from unittest import mock

from tools.runner.cli import main
from tools.simulation.programs import LINES, MANIFEST_HEAD


PYTHON = sys.executable
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The launcher the runner measures programs with; CTest names the one it built.
LAUNCHER = os.environ.get("FORKBENCH_LAUNCHER") or os.path.join(REPO, "build", "release", "bin", "run_measured")

GOOD = "import time\ntime.sleep({seconds})\n" + LINES + 'print(" time = {seconds}")\n'


def timed_endings(endings):
    """A fake that prints every philosopher's starting line, then runs
    `endings` (which may sleep), and prints the time from before its first
    line to after its last, as the programs do."""
    starting = LINES[:LINES.index('for i in range(1, n + 1):\n    print("Thread", i, "ending")')]
    return ("import time\nclock = time.monotonic()\n" + starting + endings
            + 'print(" time = %.6f" % (time.monotonic() - clock))\n')


# The start of an escape: a child in a session of its own, its output
# closed, that notes its progress in a trace beside the script; the program
# ends once the trace is there (TRACED).
DETACHED = """
import os, sys, time
sys.stdout.flush()
trace = os.path.abspath(__file__) + ".trace"
if os.fork() == 0:
    os.setsid()
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)
"""
TRACED = """
while not os.path.exists(trace):
    time.sleep(0.01)
"""

STAMPED = ("import os, time\nstart = time.time()\ntime.sleep({seconds})\n" + LINES
           + 'print(" time = {seconds}")\n'
           + "with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'stamps'), 'a') as f:\n"
           + "    f.write('%f %f\\n' % (start, time.time()))\n")
# Counts its runs beside itself; each after the first {free} waits until a
# file named "gate" is in the folder, which the test makes once it has seen
# what it holds the comparison for: at most the watchdog of a test's waits,
# so that a test that died leaves no fake behind for long.
GATE = """
import os, time
here = os.path.dirname(os.path.abspath(__file__))
counter = os.path.join(here, os.path.basename(__file__) + ".runs")
with open(counter, "a") as f:
    f.write("x")
deadline = time.monotonic() + {watchdog}
while os.path.getsize(counter) > {free} and not os.path.exists(os.path.join(here, "gate")) \\
        and time.monotonic() < deadline:
    time.sleep(0.01)
"""

SCRIPTS = {
    "good": GOOD,
    # Spins its time, prints half of it.
    "half": "import time\nend = time.monotonic() + {seconds}\nwhile time.monotonic() < end:\n    pass\n" + LINES
            + 'print(" time = %.6f" % ({seconds} / 2))\n',
    "missing_line": """
import time
time.sleep({seconds})
n = {count}
for i in range(1, n + 1):
    print("Thread", i, "starting")
for i in range(1, n):
    print("Thread", i, "ending")
print(" time = {seconds}")
""",
    "stderr": GOOD + "\nimport sys\nprint('oops', file=sys.stderr)\n",
    "crash": "import os, signal\nprint('Thread 1 starting', flush=True)\nos.kill(os.getpid(), signal.SIGSEGV)\n",
    "hang": "import time\nprint('Thread 1 starting', flush=True)\ntime.sleep(600)\n",
    "busy": GOOD + "\nx = 0\nfor i in range(300000):\n    x += i\n",
    # Printed times that cannot be true of the run.
    "negative": LINES + 'print(" time = -2.5")\n',
    "zero": LINES + 'print(" time = 0")\n',
    "too_large": LINES + 'print(" time = 30")\n',
    "too_small": "import time\ntime.sleep({seconds})\n" + LINES + 'print(" time = 0.000001")\n',
    # A child that keeps standard output open long after the program ended.
    "holder": GOOD + "\nimport subprocess\nsubprocess.Popen(['sleep', '60'])\n",
    # A child left behind that holds no output.
    "leaver": GOOD + "\nimport subprocess\nsubprocess.Popen(['sleep', '60'], stdout=subprocess.DEVNULL, "
                     "stderr=subprocess.DEVNULL)\n",
    # Escapes after a valid output: a process in a session of its own (and,
    # with double, behind an intermediate that exits), with the output closed
    # or held open; its pid goes to a file beside the script.
    "escaper": GOOD + """
import os, sys, time
sys.stdout.flush()
pidfile = os.path.abspath(__file__) + ".escaped"
if os.fork() == 0:
    if {double} and os.fork() != 0:
        os._exit(0)
    os.setsid()
    if not {hold}:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
    with open(pidfile + ".tmp", "w") as f:
        f.write(os.readlink("/proc/self"))  # the pid as the machine sees it, whatever namespace the run has
    os.rename(pidfile + ".tmp", pidfile)
    time.sleep(60)
    os._exit(0)
while not os.path.exists(pidfile):
    time.sleep(0.01)
""",
    # Escapes that a scan of the processes misses: a process in a session of
    # its own whose first thread ends while another runs (it shows as a
    # zombie), and one that forks and exits in a loop, a new pid each hop.
    # Either notes its progress beside the script, one line a second or hop.
    "zombie_leader": GOOD + DETACHED + """
    import threading
    def beat():
        while True:
            with open(trace, "a") as f:
                f.write("beat\\n")
            time.sleep(0.2)
    threading.Thread(target=beat).start()
    import ctypes
    ctypes.CDLL(None).pthread_exit(None)  # the first thread only
""" + TRACED,
    "hopper": GOOD + DETACHED + """
    started = time.monotonic()
    while time.monotonic() - started < 20:
        if os.fork() != 0:
            os._exit(0)
        with open(trace, "a") as f:
            f.write("hop\\n")
    os._exit(0)
""" + TRACED,
    # Writes to the launcher's report, which it finds through /proc: a line
    # like the launcher's, or {mib} MiB of them; then exits {status}.
    "forger": GOOD + """
import os, sys
sys.stdout.flush()
pid = int(os.readlink("/proc/self"))
while pid > 1:
    with open(f"/proc/{{pid}}/stat") as f:
        pid = int(f.read().rsplit(")", 1)[1].split()[1])
    with open(f"/proc/{{pid}}/cmdline", "rb") as f:
        args = f.read().split(b"\\0")
    if args[0].endswith(b"run_measured"):
        fd = int(args[2] if args[1] == b"--shared-pids" else args[1])
        line = b"status=0 user_us=1 system_us=1 max_rss_kib=1 voluntary=1 involuntary=1 aslr=off left=0 contained=namespace\\n"
        with open(f"/proc/{{pid}}/fd/{{fd}}", "wb") as report:
            report.write(line * max(1, {mib} * 1024 * 1024 // len(line)))
        break
sys.exit({status})
""",
    # Far more output than any valid run: {mib} MiB of short lines, or one
    # line of {mib} MiB without a newline.
    "flood": "import sys\nline = b'Thread 1 starting\\n'\nfor i in range({mib} * 1024 * 1024 // len(line)):\n"
             "    sys.stdout.buffer.write(line)\n",
    "long_line": "import sys\nsys.stdout.buffer.write(b'x' * ({mib} * 1024 * 1024))\n",
    # Times drawn around {seconds}: spread {spread} either way, from a seed of
    # its own per run (the file counts its runs).
    "noisy": """
import os, random, time
counter = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.path.basename(__file__) + ".runs")
with open(counter, "a") as f:
    f.write("x")
random.seed(os.path.getsize(counter))
t = {seconds} * (1 + {spread} * random.uniform(-1, 1))
time.sleep(t)
""" + LINES + 'print(" time = %.6f" % t)\n',
    # Lines that a checker must refuse, however they travel.
    "split": GOOD.replace('print("Thread", i, "starting")', 'print("Thread", i, "Thread" if i == 2 else "starting")'),
    "order": "import time\ntime.sleep({seconds})\nprint('Thread 1 ending')\nprint('Thread 1 starting')\n"
             + LINES.replace("range(1, n + 1)", "range(2, n + 1)") + 'print(" time = {seconds}")\n',
    # Philosophers that end at chosen moments: all together after {seconds},
    # or all but the last after a fifth of it. Each times itself, as the
    # programs do, from before its first line to after its last: a busy
    # machine stretches the sleeps, and a printed {seconds} would then be
    # shorter than its own lines took to come.
    "together": timed_endings("time.sleep({seconds})\nfor i in range(1, n + 1):\n    print('Thread', i, 'ending')\n"),
    "straggler": timed_endings("time.sleep({seconds} / 5)\nfor i in range(1, n):\n    print('Thread', i, 'ending')\n"
                               "time.sleep({seconds} * 4 / 5)\nprint('Thread', n, 'ending')\n"),
    # Notes when it began and ended beside itself, one line a run.
    "stamped": STAMPED,
    # As stamped, but its runs after the first {free} wait for a gate as gated's do.
    "stamped_gated": GATE + STAMPED,
    # Notes the processors it may run on beside itself, one line a run.
    "affinity": GOOD + """
import os
with open(os.path.abspath(__file__) + ".affinity", "a") as f:
    f.write(",".join(str(c) for c in sorted(os.sched_getaffinity(0))) + "\\n")
""",
    # Its first {free} runs as good's; each later one waits until a file
    # named "gate" is in the folder, so that a test can hold a comparison
    # between two runs.
    "gated": GATE + "time.sleep({seconds})\n" + LINES + 'print(" time = {seconds}")\n',
    # Slower by {spread} of its time with every run it makes.
    "drifting": """
import os, time
counter = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.path.basename(__file__) + ".runs")
with open(counter, "a") as f:
    f.write("x")
t = {seconds} * (1 + {spread} * os.path.getsize(counter))
time.sleep(t)
""" + LINES + 'print(" time = %.6f" % t)\n',
}


def run_fake(bin_dir, name, timeout=60, **options):
    """Runs one fake of bin_dir through the runner, as a comparison would."""
    from tools.runner.measuring.execute import run_program
    return run_program(os.path.join(bin_dir, name), timeout, launcher=LAUNCHER, **options)


# The roles of the fakes' kinds; any other is a kind of the programs. A kind
# named spin or ticket stands for a user's own; std, mcs and futex are references.
ROLES = {"std": "reference", "mcs": "reference", "futex": "reference", "spin": "extra", "ticket": "extra"}


# The fakes are Python scripts: each starts in tens of milliseconds, and in
# several tenths of a second beside the other suites on a loaded machine, where
# a program of the build starts in a few milliseconds. Their manifest says so,
# as a build of slow starters would, so that their runs are judged by it.
FAKES_START_AND_EXIT = 1.0


def make_bin(entries, **extra):
    """entries: (name, script key, lock_kind, yield, count, padding, seconds).
    extra fills other fields of the scripts (spread). Returns the folder,
    with a manifest like the build's (100 meals per philosopher)."""
    folder = tempfile.mkdtemp(prefix="forkbench-fake-")
    return _write_bin(folder, [(name, SCRIPTS[key], kind, yields, count, padding, seconds)
                               for name, key, kind, yields, count, padding, seconds in entries], "", extra)


def _write_bin(folder, entries, suffix, extra=None):
    """The programs of entries (name, script, kind, yield, count, padding,
    seconds) in folder, each its name with suffix, and their manifest."""
    lines = [MANIFEST_HEAD]
    for name, script, kind, yields, count, padding, seconds in entries:
        path = os.path.join(folder, name + suffix)
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"#!{PYTHON}\n" + script.format(count=count, seconds=seconds, watchdog=WATCHDOG, **(extra or {})))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        lines.append(f"{name}\t{kind}\t{'on' if yields else 'off'}\t{count}\t{padding}\t100"
                     f"\t{ROLES.get(kind, 'program')}\t{kind} label\t{FAKES_START_AND_EXIT}")
    with open(os.path.join(folder, "deliverables.tsv"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return folder


def as_a_build_writes_it(bin_dir):
    """Takes the fakes' start_and_exit_seconds out of bin_dir's manifest, as
    a build writes it: their runs are then judged as the programs' are."""
    manifest = os.path.join(bin_dir, "deliverables.tsv")
    with open(manifest, encoding="utf-8") as f:
        rows = [line.split("\t")[:-1] for line in f.read().splitlines()]
    with open(manifest, "w", encoding="utf-8") as f:
        f.write("\n".join("\t".join(r) for r in rows) + "\n")


# A Windows program as Wine runs it: its text stream ends every line with CR LF.
WINDOWS_GOOD = ("import sys, time\ntime.sleep({seconds})\nout = sys.stdout.buffer\n"
                "for i in range(1, {count} + 1):\n    out.write(b'Thread %d starting\\r\\n' % i)\n"
                "for i in range(1, {count} + 1):\n    out.write(b'Thread %d ending\\r\\n' % i)\n"
                "out.write(b' time = {seconds}\\r\\n')\n")


def make_wine(folder):
    """Stand-ins for Wine's launchers and server in folder: the launchers
    run the program they are given, noting the prefix; the server notes how
    it was called and, as the real one, refuses a prefix folder that does
    not exist."""
    os.makedirs(folder, exist_ok=True)
    log = os.path.join(folder, "calls")
    run = 'echo "{name} $WINEPREFIX $*" >> {log}\n[ "$1" = cmd ] && exit 0\nexec "$@"\n'
    for name, body in (("wine", run), ("wine64", run),
                       ("wineserver", 'echo "wineserver $WINEPREFIX $*" >> {log}\n[ -d "$WINEPREFIX" ] || exit 1\n')):
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n" + body.format(log=log, name=name))
        os.chmod(path, 0o755)
    return log


def make_windows_bin(folder, entries):
    """A Windows build's bin folder: a manifest like the build's and .exe
    programs (scripts that Wine's stand-in runs). entries as make_bin's,
    without the script key."""
    os.makedirs(folder)
    return _write_bin(folder, [(name, WINDOWS_GOOD, kind, yields, count, padding, seconds)
                               for name, kind, yields, count, padding, seconds in entries], ".exe")


def as_it_comes(argv):
    """The runner's tests measure fakes as the machine comes (their own
    suites run beside them); a test of the waiting names --quiet-below. A
    resume goes on as its comparison began; an import and a list measure nothing."""
    argv = list(argv)
    at = 1 if argv[:1] == ["preflight"] else 0
    if argv[at:at + 1] in (["compare"], ["scale"]) and not {"--quiet-below", "--as-it-comes", "--resume",
                                                             "--import", "--list"} & set(argv):
        argv.insert(at + 1, "--as-it-comes")
    return argv
def compare(argv, bin_dir, results_root=None, builder=None):
    """Runs the runner's command argv in this process: (exit status,
    standard output, standard error, progress lines)."""
    out, err = io.StringIO(), io.StringIO()
    lines = []
    with redirect_stderr(err):
        rc = main(as_it_comes(argv), bin_dir=bin_dir, results_root=results_root or tempfile.mkdtemp(), out=out,
                  progress=lines.append, launcher=LAUNCHER, builder=builder)
    return rc, out.getvalue(), err.getvalue(), lines


def run_lines(progress):
    """The progress lines of the runs themselves, one a run, without the notices between them."""
    return [line for line in progress if line.startswith("[")]


def load(out_dir, name="results.json"):
    """A file of a result folder: a JSON one as it is, a CSV one as its rows."""
    with open(os.path.join(out_dir, name), newline="", encoding="utf-8") as f:
        return json.load(f) if name.endswith(".json") else list(csv.DictReader(f))


def runs_of(folder):
    return load(folder, "runs.csv")


def results_of(folder):
    return load(folder)


def start_driver(argv, bin_dir, results_root, **popen):
    driver = ("import sys; from tools.runner.cli import main; "
              f"sys.exit(main({as_it_comes(argv)!r}, bin_dir={bin_dir!r}, results_root={results_root!r}, "
              f"launcher={LAUNCHER!r}))")
    return subprocess.Popen([sys.executable, "-c", driver], cwd=REPO, text=True, **popen)


# The bound of a wait for an event: it only catches a hang, so it is far
# beyond what the slowest loaded machine takes for any event waited for
# here, and within CTest's ten minutes so that the hang is named.
WATCHDOG = 300.0


def wait_until(ready, what, proc=None, watchdog=WATCHDOG):
    """Waits for the event that ready() tells of and returns ready()'s value.
    Fails at once, saying so, if proc (a Popen) has ended without it, and
    after the watchdog otherwise: `what` names the event."""
    deadline = time.monotonic() + watchdog
    while True:
        value = ready()
        if value:
            return value
        if proc is not None and proc.poll() is not None:
            value = ready()  # it may have come just before the end
            if value:
                return value
            raise AssertionError(f"{what}: the process waited on ended first, with status {proc.returncode}")
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not after {watchdog:g} s, a hang")
        time.sleep(0.02)


def wait_for_runs(folder_of, count, proc=None):
    """Waits until the journal holds `count` runs (while proc, the comparison, runs); returns the folder."""
    def reached():
        folder = folder_of()
        if folder and os.path.exists(os.path.join(folder, "runs.csv")) and len(runs_of(folder)) >= count:
            return folder
        return None
    return wait_until(reached, f"the journal never reached {count} runs", proc)


def runner_start_seconds():
    """What this machine, as loaded as it is now, takes to start the
    interpreter and import the runner: the least any command of it takes,
    for the bounds that say a command answers at once."""
    start = time.monotonic()
    subprocess.run([PYTHON, "-c", "import tools.runner.cli"], cwd=REPO, check=True, timeout=WATCHDOG)
    return time.monotonic() - start


def program_running(program):
    """Whether a process runs the fake at the path `program` (its interpreter's first argument)."""
    wanted = os.fsencode(program)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if len(args) > 1 and args[1] == wanted and still_running(int(entry)):
                return True
    return False


def still_running(pid):
    """Whether the process runs: one that has ended may wait as a zombie for
    a parent that is not this process."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def fakes_running(bin_dir):
    """Processes still running one of bin_dir's programs (whose command line names it)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if bin_dir.encode() in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


def only_folder(root):
    names = [n for n in os.listdir(root) if not n.startswith("latest")]
    return os.path.join(root, names[0]) if len(names) == 1 else None


def fake_tools():
    """A folder of stand-ins for the set-up and build tools, and a function
    that says which of them were started."""
    tools = tempfile.mkdtemp()
    marker = os.path.join(tools, "called")
    for tool in ("cmake", "ninja", "apt-get", "ctest"):
        path = os.path.join(tools, tool)
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\necho {tool} >> {marker}\nexit 1\n")
        os.chmod(path, 0o755)

    def called():
        try:
            with open(marker, encoding="utf-8") as f:
                return f.read().split()
        except FileNotFoundError:
            return []
    return tools, called


# A Windows package's programs, as its results folder names them: (name, kind, padding, seconds).
PROGRAMS = (("forkbench_cs", "cs", 8000, 0.2), ("forkbench_cs_nopad", "cs", 0, 0.4),
            ("forkbench_bts", "bts", 8000, 0.1), ("forkbench_bts_nopad", "bts", 0, 0.3))
MACHINE = ("windows=Windows 10.0.19045\ncpu=Some Processor @ 3.00GHz\nlogical_processors=8\nmemory_mib=16000\n"
           "machine=0123456789ab\npointer_bits=32\n")


def report(wall, user=0.5, status=0, left=0, timed_out=0, flooded=""):
    # 8 processors, 1 s of the machine: 8e7 units; half of it idle.
    return (f"status={status}\ntimed_out={timed_out}\nflooded={flooded}\nleft={left}\nwall_us={int(wall * 1e6)}\n"
            f"user_us={int(user * 1e6)}\nsystem_us=0\npeak_kib=2048\nidle_before=0\nkernel_before=0\n"
            f"user_before=0\nidle_after=40000000\nkernel_after=60000000\nuser_after=20000000\n")


def output(count, seconds):
    lines = [f"Thread {n} starting" for n in range(1, count + 1)] + [f"Thread {n} ending" for n in range(1, count + 1)]
    return ("\r\n".join(lines + [f" time = {seconds}"]) + "\r\n").encode()


def script_folder(passes=2, skip=(), machine=MACHINE, label=None):
    """A folder as the Windows package's forkbench.cmd leaves it after
    `passes` passes; the runs in skip ((pass, name)) were not made; label:
    the lock kinds' label in its manifest (default each kind's name)."""
    folder = tempfile.mkdtemp(prefix="forkbench-results-")
    with open(os.path.join(folder, "plan.txt"), "w", encoding="ascii") as f:
        f.write(f"passes={passes}\r\n" + "".join(f"program={p[0]}\r\n" for p in PROGRAMS))
    with open(os.path.join(folder, "machine.txt"), "w", encoding="ascii") as f:
        f.write(machine)
    rows = ["name\tlock_kind\tyield_between_attempts\tphilosopher_count\tchopstick_padding\tmeal_count\tlock_role"
            "\tlock_label"] + [f"{n}\t{k}\toff\t5\t{pad}\t100\tprogram\t{label or k}" for n, k, pad, _ in PROGRAMS]
    with open(os.path.join(folder, "deliverables.tsv"), "w", encoding="ascii") as f:
        f.write("\n".join(rows) + "\n")
    with open(os.path.join(folder, "build_info.json"), "w", encoding="ascii") as f:
        json.dump({"compiler": "GNU 12", "flags": "-O3", "arch": "win32"}, f)
    for p in range(1, passes + 1):
        os.makedirs(os.path.join(folder, f"pass{p}"))
        for name, _, _, seconds in PROGRAMS:
            if (p, name) in skip:
                continue
            prefix = os.path.join(folder, f"pass{p}", name)
            with open(prefix + ".out", "wb") as f:
                f.write(output(5, seconds))
            open(prefix + ".err", "wb").close()
            with open(prefix + ".report", "w", encoding="ascii") as f:
                f.write(report(seconds + 0.01))
    return folder


def stopped_after(runs):
    """The runner stopped as by Ctrl-C once `runs` runs have been made (it
    looks for a stop before each run), in this process."""
    import signal
    from tools.runner.stop import Stopped
    looks = []

    def look():
        looks.append(1)
        if len(looks) > runs:
            raise Stopped(signal.SIGINT)
    return mock.patch("tools.runner.measuring.passes.check_stop", look)


@contextlib.contextmanager
def budget_spent_by_runs(step):
    """The budget's clock moves `step` seconds a run started, so that how many runs fit a budget does not
    depend on how fast the machine is. Yields the list of runs started."""
    from tools.runner.measuring import budget, execute
    started, real_run = [], execute.run_program

    def counted_run(*args, **kwargs):
        started.append(1)
        return real_run(*args, **kwargs)
    with mock.patch.object(execute, "run_program", counted_run), \
            mock.patch.object(budget, "budget_clock", lambda: step * len(started)):
        yield started
