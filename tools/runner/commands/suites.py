"""What ./forkbench asks before and besides the commands: the Debian packages
a command needs (the entry point installs them, as Python's libraries may
not be there yet), building everything, and the test suites."""

import os
import re
import subprocess
import time

from .. import RunnerError
from ..args import parse
from ..measuring.journal import read_plan
from ..measuring.result_folder import PLAN
from ..options import MEASURING, Options
from ..programs.builds import BUILDS, BY_ARCH, DEFAULT, PACKAGES, SUITES, TEST_PACKAGES, CMake, parse_arches
from ..terminal import complain
from ..units import clock


def packages_for(argv):
    """The packages the command argv needs, in order, each once."""
    command = argv[0] if argv else ""
    args = parse(argv) if command in MEASURING or command in ("package", "fleet") else None
    if command in MEASURING:
        args = Options.of(args)
    return packages_needed(command, args)


def builds(command, args=None):
    """Whether the command, with its arguments as it takes them, may build
    programs (and so needs the build's tools)."""
    if command in MEASURING:
        return not (args.no_build or args.resume or args.import_source)
    return command in ("build", "test", "package", "microbench")


def packages_needed(command, args=None):
    """The packages a command needs with its arguments as it takes them
    (Options for a measuring command, parsed ones for package and fleet)."""
    named = list(PACKAGES)
    if command == "test":
        named += [p for b in BUILDS for p in b.packages] + list(TEST_PACKAGES)
    elif command in MEASURING:
        options = args
        if options.resume and os.path.isfile(os.path.join(options.resume, PLAN)):
            plan = read_plan(options.resume)
            options = Options.from_plan(plan.get("options"), os.path.join(options.resume, PLAN))
        named += [p for b in parse_arches(options.arch) for p in b.packages]
    elif command == "package":
        named += BY_ARCH[args.arch].packages
    elif command == "fleet" and args.action == "local" and args.rest[:1] == ["start"]:
        named += ["slurm-wlm", "munge"] + (["iproute2", "util-linux"] if "--hosts" in args.rest else [])
    return list(dict.fromkeys(named))


def print_packages(argv, context):
    print("\n".join(packages_for(argv)), file=context.out)
    return 0


def build(argv, context):
    """./forkbench build: every program of the default build, the launcher and the microbenchmark."""
    (context.builder or CMake()).build(DEFAULT.preset)
    context.progress(f"forkbench: deliverables in build/{DEFAULT.preset}/bin/")
    return 0


# Tests run beside those that fill the processors: much of the suites' time
# is spent waiting (on fake programs that sleep, on Slurm's nodes, on Wine),
# which on two processors left them idle for minutes. A few, not one more
# a processor: the suites that start a thread a processor would then load a
# large machine far past its processors. The tests that read the machine's
# load run alone (RUN_SERIAL in tests/CMakeLists.txt).
WAITING_TESTS = 2

_COUNTS = re.compile(r"[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+")


def _suite(suite, builder, out):
    """Builds one suite and runs it through CTest, its output passed on.
    Returns (passed, its summary line)."""
    started = time.monotonic()
    try:
        builder.build(suite.preset, [suite.target])
    except RunnerError as e:
        complain(e)
        return False, f"{suite.preset:<10} the build failed"
    counts = None
    with subprocess.Popen(["ctest", "--preset", suite.preset, "-j", str(builder.jobs + WAITING_TESTS)],
                          cwd=builder.repo,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, errors="replace") as ctest:
        for line in ctest.stdout:
            out.write(line)
            out.flush()
            found = _COUNTS.search(line)
            counts = found.group(0) if found else counts
    passed = ctest.returncode == 0
    counts = (counts or "no test result (see above)") + ("" if passed else ": FAILED")
    return passed, f"{suite.preset:<10} {counts}, {clock(time.monotonic() - started)}"


def test(argv, context):
    """./forkbench test: every suite, all of them even when one fails, then a line each."""
    builder = context.builder or CMake()
    started = time.monotonic()
    results = [_suite(s, builder, context.out) for s in SUITES]
    print(f"\nforkbench test: {clock(time.monotonic() - started)} in all", file=context.out)
    for _, line in results:
        print(f"  {line}", file=context.out)
    if not all(passed for passed, _ in results):
        raise RunnerError("some suites failed (see above)")
    return 0
