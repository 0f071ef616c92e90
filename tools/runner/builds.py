"""The builds a comparison can run, and making them: which processor and word
size the programs were compiled for, the CMake preset that makes them, and
where they land. The default build comes first; everything that names a
build (--arch, the bin folders, the build effects, the charts) reads it here."""

import os
import subprocess
import sys
from dataclasses import dataclass

from . import RunnerError

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCHER = "run_measured"


@dataclass(frozen=True)
class Build:
    arch: str         # what --arch calls it
    preset: str       # the CMake preset that makes its programs
    label: str        # how tables and charts name it
    wine: str = ""    # Wine's launcher for its programs, for a Windows build

    @property
    def suffix(self):
        return ".exe" if self.wine else ""


BUILDS = (
    Build("x86_64", "release", "64-bit"),
    Build("i686", "linux32", "32-bit"),
    Build("win32", "windows32", "Windows 32-bit", wine="wine"),
    Build("win64", "windows", "Windows 64-bit", wine="wine64"),
)
DEFAULT = BUILDS[0]
ARCHES = tuple(b.arch for b in BUILDS)
ARCH_LABELS = {b.arch: b.label for b in BUILDS}
BY_ARCH = {b.arch: b for b in BUILDS}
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


def arch_choices():
    return ", ".join(ARCHES + tuple(GROUPS))


def parse_arches(text):
    """'x86_64,i686' or 'both' -> the builds, in the table's order."""
    named = []
    for part in (p.strip() for p in text.split(",")):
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


class CMake:
    """Configures and builds presets of the repo, the build's own output on
    standard error, so that standard output carries only the answer."""

    def __init__(self, repo=REPO, jobs=None):
        self.repo = repo
        self.jobs = jobs or len(os.sched_getaffinity(0)) or 2

    def _run(self, argv, what, quiet=False):
        try:
            proc = subprocess.run(argv, cwd=self.repo, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL if quiet else sys.stderr.fileno(),
                                  stderr=sys.stderr.fileno())
        except FileNotFoundError:
            raise RunnerError(f"{argv[0]} is not installed; run './forkbench build' once to set up") from None
        if proc.returncode != 0:
            raise RunnerError(what)

    def configured(self, preset):
        return os.path.isfile(os.path.join(self.repo, "build", preset, "build.ninja"))

    def configure(self, preset):
        """Configures the preset once; a configured one regenerates itself when built."""
        if self.configured(preset):
            return
        print(f"forkbench: configuring preset '{preset}'", file=sys.stderr, flush=True)
        self._run(["cmake", "--preset", preset], f"cmake could not configure preset '{preset}' (see above)",
                  quiet=True)

    def build(self, preset, targets):
        self.configure(preset)
        print(f"forkbench: building {len(targets)} target{'s' if len(targets) != 1 else ''} of preset "
              f"'{preset}'", file=sys.stderr, flush=True)
        self._run(["cmake", "--build", "--preset", preset, "-j", str(self.jobs), "--", "--quiet", *targets],
                  f"the '{preset}' build failed (see above)")
