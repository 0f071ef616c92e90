"""Running the Windows programs here: under Wine, each build in the Wine
prefix of its own build folder (where its test suite runs too), with one
persistent Wine server per prefix started before the first run and ended
after the last, so that no run starts a server, or Wine's own services, that
would outlive it."""

import os
import subprocess

from .. import RunnerError
from ..files.folders import pinned

WINE_DIR = "/usr/lib/wine"  # where Debian puts Wine's launchers
# Quiet, and no offer to install .NET or a browser engine into the prefix.
QUIET = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


def _tool(build, name):
    path = os.path.join(WINE_DIR, name)
    if not os.access(path, os.X_OK):
        package = "wine64" if build.wine == "wine64" else "wine32:i386"
        raise RunnerError(f"Wine's {name} is not installed; the {build.arch} programs run under it: install it "
                          f"with: sudo apt-get install -y {package}")
    return path


def launcher(build):
    """The path of Wine's launcher for a build's programs."""
    return _tool(build, build.wine)


def prefix_of(bin_dir):
    """Wine's prefix for a build: beside its bin folder (a pinned folder's
    beside where the folder itself is: Wine's server holds no descriptor)."""
    folder = os.readlink(bin_dir) if pinned(bin_dir) else os.path.abspath(bin_dir)
    return os.path.join(os.path.dirname(folder), "wine")


def environment(bin_dir):
    return dict(QUIET, WINEPREFIX=prefix_of(bin_dir))


def prefix_processes(prefix):
    """The processes of this user that run in a Wine prefix: its server and
    Wine's own services, which work for every program of the prefix."""
    wanted = f"WINEPREFIX={prefix}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def version(build):
    try:
        text = subprocess.run([launcher(build), "--version"], capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    return text.strip() or "unknown"


class Servers:
    """The Wine servers of the builds a comparison runs, ready before its
    first run: persistent, and the prefix booted (its services started)."""

    def __init__(self, progress):
        self.progress = progress
        self.started = []
        self.helpers = {}  # arch -> the pids of its prefix's server and services, which serve every run

    def start(self, build, bin_dir):
        env = dict(os.environ, **environment(bin_dir))
        self.progress(f"forkbench: starting Wine for the {build.arch} programs (prefix {prefix_of(bin_dir)})")
        server = _tool(build, "wineserver")
        try:
            # A build never run under Wine has no prefix yet, and the server
            # does not start in a folder that does not exist.
            os.makedirs(prefix_of(bin_dir), exist_ok=True)
            subprocess.run([server, "-p"], env=env, check=True, timeout=60,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Boots the prefix, or makes it the first time (a minute or so).
            subprocess.run([launcher(build), "cmd", "/c", "exit"], env=env, check=True, timeout=600,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except (OSError, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
            raise RunnerError(f"Wine could not start in {prefix_of(bin_dir)}: {e}") from None
        self.started.append((server, env))
        self.helpers[build.arch] = prefix_processes(prefix_of(bin_dir))

    def stop(self):
        for server, env in self.started:
            try:
                subprocess.run([server, "-k"], env=env, timeout=60, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.started = []
