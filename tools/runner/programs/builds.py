"""The builds a comparison can run, and making them: which processor and word
size the programs were compiled for, the CMake preset that makes them, and
where they land. The default build comes first; everything that names a
build (--arch, the bin folders, the build effects, the charts) reads it here."""

import os
import subprocess
import sys
from dataclasses import dataclass

from .. import RunnerError

# This file is tools/runner/programs/builds.py of the checkout.
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
LAUNCHER = "run_measured"


# What building and comparing need, whatever the build.
PACKAGES = ("g++", "cmake", "ninja-build", "libboost-thread-dev", "libboost-date-time-dev", "libbenchmark-dev",
            "binutils", "python3", "python3-matplotlib", "python3-scipy", "python3-statsmodels",
            "python3-jinja2")


@dataclass(frozen=True)
class Build:
    arch: str         # what --arch calls it
    preset: str       # the CMake preset that makes its programs
    label: str        # how tables and charts name it
    wine: str = ""    # Wine's launcher for its programs, for a Windows build
    packages: tuple = ()  # what its compiler, libraries and runs need besides PACKAGES
    pointer_bits: int = 64
    package: str = ""     # the Windows package's name, for a Windows build

    @property
    def suffix(self):
        return ".exe" if self.wine else ""


BUILDS = (
    Build("x86_64", "release", "64-bit"),
    # Debian's i686 cross compiler and i386 Boost.
    Build("i686", "linux32", "32-bit", pointer_bits=32, packages=("g++-i686-linux-gnu", "libboost-thread-dev:i386",
                                                 "libboost-date-time-dev:i386")),
    # MinGW-w64, the suites' GoogleTest from its sources, and the Wine that runs the programs here.
    Build("win32", "windows32", "Windows 32-bit", wine="wine", pointer_bits=32, package="forkbench-windows-x86",
          packages=("g++-mingw-w64-i686-posix", "wine32:i386", "googletest")),
    Build("win64", "windows", "Windows 64-bit", wine="wine64", package="forkbench-windows-x64",
          packages=("g++-mingw-w64-x86-64-posix", "wine64", "googletest")),
)
DEFAULT = BUILDS[0]
ARCHES = tuple(b.arch for b in BUILDS)
ARCH_LABELS = {b.arch: b.label for b in BUILDS}
BY_ARCH = {b.arch: b for b in BUILDS}
WINDOWS_ARCHES = tuple(b.arch for b in BUILDS if b.wine)
# What the test suites need besides every build's packages.
TEST_PACKAGES = ("clang", "libclang-rt-dev", "libgtest-dev", "spin", "stress-ng", "chromium", "chromium-driver",
                 "python3-selenium", "slurm-wlm", "munge", "iproute2", "util-linux")


@dataclass(frozen=True)
class Suite:
    preset: str
    target: str = "forkbench_tests"  # what the suite's tests need, not every program


# What ./forkbench test runs: the tests as the release is compiled, under
# ThreadSanitizer (compiled with clang), and in every other build. The
# `clang` preset (everything compiled with clang) is left out: the tsan suite
# already compiles every test with clang and runs it, and a second clang
# build of the same sources would cost minutes on two processors.
SUITES = (Suite("test"), Suite("tsan")) + tuple(Suite(b.preset) for b in BUILDS[1:])

# Names that stand for several builds.
GROUPS = {"both": ("x86_64", "i686")}
# The effect of one build against an earlier one of the table, by the names
# the reports have always given it.
_EFFECT_NAMES = {("i686", "x86_64"): "32-bit vs 64-bit"}


def build_comparisons():
    """(name, build, against) for every pair of builds: each against every
    earlier one of the table."""
    return [(_EFFECT_NAMES.get((b.arch, a.arch), f"{b.arch} vs {a.arch}"), b.arch, a.arch)
            for i, b in enumerate(BUILDS) for a in BUILDS[:i]]


def program_label(name, arch=None):
    """A program's name, and its build when that is not the default."""
    arch = arch or DEFAULT.arch
    return name if arch == DEFAULT.arch else f"{name} ({arch})"


def arch_choices():
    return ", ".join(ARCHES + tuple(GROUPS))


def build_help():
    """The builds as --help describes them."""
    described = [f"{b.arch} ({b.label}, build/{b.preset}{', run under Wine' if b.wine else ''})" for b in BUILDS]
    groups = "; ".join(f"{name} is {','.join(arches)}" for name, arches in GROUPS.items())
    return ", ".join(described) + f"; {groups}"


def parse_arches(text):
    """'x86_64,i686' or 'both' -> the builds, in the table's order."""
    named = []
    for part in (p.strip() for p in text.split(",")):
        if part in named or part in GROUPS and set(GROUPS[part]) & set(named):
            raise RunnerError(f"--arch names {part} twice ({text}); give each build once")
        if part in GROUPS:
            named += GROUPS[part]
        elif part in BY_ARCH:
            named.append(part)
        else:
            raise RunnerError(f"--arch takes {arch_choices()} (several with commas), not {part!r}")
    return [b for b in BUILDS if b.arch in named]


def bin_dir_of(build, repo=REPO):
    return os.path.join(repo, "build", build.preset, "bin")


def launcher_path(repo=REPO):
    """The launcher every build's programs run from: the native one."""
    return os.path.join(bin_dir_of(DEFAULT, repo), LAUNCHER)


# What ninja says of a build that is up to date.
NOTHING_TO_DO = b"ninja: no work to do."


class CMake:
    """Configures and builds presets of the repo, the build's own output on
    standard error, so that standard output carries only the answer. Each
    preset builds in build/<preset>, or in build_root/<preset> when given (a
    node of a fleet builds in a folder of its own)."""

    def __init__(self, repo=REPO, jobs=None, build_root=None):
        self.repo = repo
        self.jobs = jobs or len(os.sched_getaffinity(0)) or 2
        self.build_root = build_root

    def binary_dir(self, preset):
        return os.path.join(self.build_root or os.path.join(self.repo, "build"), preset)

    def _run(self, argv, what, quiet=False):
        """Runs a step of the build, its errors on standard error as they come,
        its output there too (unless quiet) but for a build that had nothing
        to do saying so: that is no news to the user."""
        try:
            proc = subprocess.Popen(argv, cwd=self.repo, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL if quiet else subprocess.PIPE,
                                    stderr=sys.stderr.fileno())
        except FileNotFoundError:
            raise RunnerError(f"{argv[0]} is not installed; run './forkbench build' once to set up") from None
        with proc:
            for line in proc.stdout or ():
                if line.strip() != NOTHING_TO_DO:
                    os.write(sys.stderr.fileno(), line)
        if proc.returncode != 0:
            raise RunnerError(what)

    def configured(self, preset):
        return os.path.isfile(os.path.join(self.binary_dir(preset), "build.ninja"))

    def configure(self, preset):
        """Configures the preset once; a configured one regenerates itself when built."""
        if self.configured(preset):
            return
        print(f"forkbench: configuring preset '{preset}'", file=sys.stderr, flush=True)
        elsewhere = ["-B", self.binary_dir(preset)] if self.build_root else []
        self._run(["cmake", "--preset", preset, *elsewhere], f"cmake could not configure preset '{preset}' (see above)",
                  quiet=True)

    def build(self, preset, targets=()):
        """Builds the targets of the preset (none named: all of them)."""
        self.configure(preset)
        what = (f"{len(targets)} target{'s' if len(targets) != 1 else ''} of preset '{preset}'" if targets
                else f"preset '{preset}'")
        print(f"forkbench: building {what}", file=sys.stderr, flush=True)
        where = ["--build", self.binary_dir(preset)] if self.build_root else ["--build", "--preset", preset]
        self._run(["cmake", *where, "-j", str(self.jobs), "--", "--quiet", *targets],
                  f"the '{preset}' build failed (see above)")
