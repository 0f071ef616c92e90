"""What a command needs of Debian, installed before the command runs: the
packages the runner names for it (commands/suites.py), looked up in dpkg's
database at once, and installed with apt-get when this is root, or named
with the exact command to install them when it is not. Inside a Slurm job
(a node of a cluster, as fleet/slurm/inside.py tells) nothing is ever
installed, and dpkg is not asked:
what the runner needs is looked for in this Python and on the PATH, and
what is lacking is named. Only the standard library is used here: the
libraries a command imports may be among what is installed."""

import importlib
import importlib.util
import os
import shutil
import subprocess
import sys


class Missing(Exception):
    """What is missing cannot be installed here; its text says how to."""


def _native():
    try:
        return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL).stdout.strip() or "amd64"
    except OSError:
        return "amd64"


def missing(packages):
    """The packages named that are not installed, in their order."""
    if shutil.which("dpkg-query") is None:
        raise Missing("this needs a Debian-based system (dpkg-query not found)")
    native = ":" + _native()

    def bare(name):  # dpkg names a package of the machine's own architecture with or without it
        return name[:-len(native)] if name.endswith(native) else name

    proc = subprocess.run(["dpkg-query", "-W", "-f=${binary:Package} ${db:Status-Status}\n", *packages],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    installed = {bare(fields[0]) for fields in map(str.split, proc.stdout.splitlines())
                 if len(fields) == 2 and fields[1] == "installed"}
    return [p for p in packages if bare(p) not in installed]


def _i386_to_add(packages):
    """Whether Debian's i386 architecture must be added for these (32-bit
    Wine and the 32-bit Linux build's libraries come from it)."""
    if not any(":i386" in p for p in packages):
        return False
    proc = subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    return "i386" not in proc.stdout.split()


def _quietly(argv):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL).returncode == 0


def install(packages, err=sys.stderr):
    """Installs what is missing of packages; raises Missing with the command
    to run when this is not root, or with what failed."""
    needed = missing(packages)
    if not needed:
        return
    add_i386 = _i386_to_add(needed)
    names = " ".join(needed)
    if os.geteuid() != 0:
        first = "sudo dpkg --add-architecture i386 && " if add_i386 else ""
        raise Missing(f"missing packages {names}; install them with: {first}sudo apt-get update && "
                      f"sudo apt-get install -y {names}")
    print(f"forkbench: installing {names}", file=err, flush=True)
    os.environ["DEBIAN_FRONTEND"] = "noninteractive"
    if add_i386 and not _quietly(["dpkg", "--add-architecture", "i386"]):
        raise Missing("dpkg could not add the i386 architecture (needed for the 32-bit builds)")
    if not _quietly(["apt-get", "update", "-qq"]):
        raise Missing("apt-get update failed; check the network and the apt sources")
    if not _quietly(["apt-get", "install", "-y", "-qq", *needed]):
        raise Missing(f"apt-get install {names} failed")
    # The libraries just installed are found by the imports still to come.
    importlib.invalidate_caches()


# What the runner imports, as modules of the Python it runs on, and the
# tools a build runs.
MODULES = ("matplotlib", "scipy", "statsmodels", "jinja2")
BUILD_TOOLS = ("cmake", "ninja", "g++")


def lacking(builds=True):
    """What this Python and the PATH lack of what the runner needs (the
    build's tools too, when it builds), in the order named."""
    found = [m for m in MODULES if importlib.util.find_spec(m) is None]
    return found + ([t for t in BUILD_TOOLS if shutil.which(t) is None] if builds else [])


def lacking_said(lack, where):
    """What a node lacks, in the words of its error and of a fleet's note."""
    return (f"{' '.join(lack)} missing on {where} ({sys.executable}); a node of a cluster installs nothing: give "
            "its Python these modules and tools (its image, a module or a virtual environment, named by "
            "FORKBENCH_PYTHON)")


def require(builds=True):
    """Raises Missing, naming what is lacking, where anything is: on a node,
    in place of installing it."""
    lack = lacking(builds)
    if lack:
        raise Missing(lacking_said(lack, os.uname().nodename))
