"""What is answered before set-up and any build: --help, bad arguments and
paths, and (when a build is configured) --list and the names --only and
--baseline give."""

import os
import sys

from . import RunnerError
from .args import parse
from .commands.scale import parse_steps
from .context import Context
from .files.writing import check_output_folder
from .measuring.result_folder import refuse_taken
from .measuring.session import check_resume
from .option_values import parse_cpus
from .options import MEASURING, Options
from .programs.builds import parse_arches
from .programs.discover import MANIFEST
from .programs.selection import bin_dirs_of, list_programs, selected

ANSWERED = 3  # the command was answered (help, list); nothing more to do


def _unmakeable(path):
    """Why nothing can be made at path (the nearest folder above it that
    exists must take it), or None."""
    probe = path
    while not os.path.exists(probe):
        parent = os.path.dirname(probe)
        if parent == probe:
            break
        probe = parent
    if probe == path and not os.path.isdir(path):
        return None  # a file there: the caller decides
    if not os.path.isdir(probe):
        return f"{probe} is a file, not a folder"
    if not os.access(probe, os.W_OK | os.X_OK):
        return f"{probe} is not writable"
    if os.statvfs(probe).f_flag & os.ST_RDONLY:
        return f"{probe} is on a read-only filesystem"
    kind = filesystem_of(probe)
    if kind in SYSTEM_FILESYSTEMS:
        return f"{probe} is in the kernel's {kind} filesystem, which takes no folders"
    return None


def check_out(requested):
    """The checks of --out that need no folder to be made."""
    if not requested:
        return
    refuse_taken(requested)
    check_output_folder(requested)
    why = _unmakeable(requested)
    if why:
        raise RunnerError(f"cannot make the result folder {requested}: {why}; choose another --out")


def check_package_out(path):
    """package --out names the zip to write."""
    if os.path.isdir(path):
        raise RunnerError(f"--out {path} is a folder; give the zip's path, e.g. {os.path.join(path, 'forkbench.zip')}")
    why = _unmakeable(os.path.dirname(path) or ".")
    if why:
        raise RunnerError(f"cannot write the zip {path}: {why}; give another --out")


# Filesystems that the kernel makes up and that take no result folder, even from root.
SYSTEM_FILESYSTEMS = {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "debugfs", "tracefs",
                      "securityfs", "pstore", "bpf", "configfs", "fusectl", "mqueue", "efivarfs", "binfmt_misc"}


def filesystem_of(path):
    """The type of the filesystem path lies on, from the longest mount point above it."""
    path, best, kind = os.path.realpath(path), "", ""
    try:
        with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                fields = line.split()
                if " - " not in line or len(fields) < 5:
                    continue
                mount = fields[4].replace("\\040", " ")
                after = line.split(" - ", 1)[1].split()
                inside = path == mount or path.startswith(mount.rstrip("/") + "/")
                if inside and len(mount) >= len(best) and after:
                    best, kind = mount, after[0]
    except OSError:
        return ""
    return kind


def check_bin(folder):
    if not os.path.isfile(os.path.join(folder, MANIFEST)):
        raise RunnerError(f"--bin {folder}: no build there (no {MANIFEST}); --bin takes the bin folder of a "
                          "build, e.g. build/release/bin")


def check_options(options):
    """Every check of a measuring command's options and paths that needs no build."""
    if options.command == "scale":
        parse_steps(options.cpus_steps, os.sched_getaffinity(0))
    elif options.cpus:
        parse_cpus(options.cpus)
    check_out(options.out)
    if options.import_source:
        if not os.path.exists(options.import_source):
            raise RunnerError(f"--import {options.import_source}: no such folder or zip file")
    if options.resume:
        check_resume(options.resume, options.command, extending=bool(options.more_budget or options.more_runs))
    if options.bin:
        check_bin(options.bin)
    parse_arches(options.arch)


def checked(args):
    """Parsed arguments as their command takes them, every check that needs
    no build made: a measuring command's Options, any other's as parsed."""
    if args.command == "package" and args.out:
        check_package_out(args.out)
    if args.command not in MEASURING:
        return args
    options = Options.of(args)
    check_options(options)
    return options


def preflight(argv, context=None, out=sys.stdout):
    """Answers what can be answered before set-up and build: bad arguments
    and paths (RunnerError), --help and, when a build is configured, --list
    and the names --only and --baseline give (ANSWERED, or an error).
    Returns 0 when the command should go ahead."""
    return prepare(argv, context, out)[0]


def prepare(argv, context=None, out=sys.stdout):
    """preflight's answer, and with 0 the command's arguments as it takes
    them: the checked Options of a measuring command, the parsed ones of
    any other."""
    context = context or Context()
    try:
        options = checked(parse(argv))
    except SystemExit as e:  # --help
        return (ANSWERED if e.code == 0 else 2), None
    if options.command not in MEASURING or options.resume or options.import_source:
        return 0, options
    bin_dirs = bin_dirs_of(options, context.default_bin)
    if all(os.path.isfile(os.path.join(b, MANIFEST)) for b in bin_dirs.values()):
        deliverables = selected(options, bin_dirs, require_built=False)
        if options.list:
            list_programs(deliverables, out)
            return ANSWERED, None
    return 0, options
