"""./forkbench package: the Windows programs, their launcher and the script
that compares them, in one zip for a Windows machine with nothing installed."""

import json
import os
import zipfile

from .. import RunnerError, plain
from ..files.writing import place
from ..measuring.machine import git_commit
from ..programs.builds import BY_ARCH, LAUNCHER, REPO, bin_dir_of
from ..programs.discover import MANIFEST, discover, select
from ..terminal import say

SCRIPT_DIR = os.path.join(REPO, "tools", "windows")


def _crlf(path):
    """A text file as Windows tools read it best: lines ending in CR LF."""
    with open(path, encoding="utf-8") as f:
        return f.read().replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def contents(bin_dir, arch, with_references=False, only=(), launcher_dir=None, kinds=()):
    """(name in the zip, bytes or a path to read) of a package, and how many
    programs it holds. launcher_dir: where the launcher is, if not beside them."""
    build = BY_ARCH[arch]
    chosen = select(discover(bin_dir, arch=arch), list(only), with_references, kinds)
    top = BY_ARCH[arch].package
    items = []
    for d in chosen:
        if not os.access(d.path, os.R_OK):
            raise RunnerError(f"{d.name}{build.suffix} is not built in {bin_dir}")
        items.append((f"{top}/programs/{d.name}{build.suffix}", d.path))
    launcher = os.path.join(launcher_dir or bin_dir, LAUNCHER + build.suffix)
    if not os.access(launcher, os.R_OK):
        raise RunnerError(f"the Windows launcher {launcher} is not built")
    items.append((f"{top}/{LAUNCHER}{build.suffix}", launcher))
    with open(os.path.join(bin_dir, MANIFEST), encoding="utf-8") as f:
        rows = f.read().splitlines()
    names = {d.name for d in chosen}
    kept = [rows[0]] + [r for r in rows[1:] if r.split("\t")[0] in names]
    items.append((f"{top}/{MANIFEST}", ("\r\n".join(kept) + "\r\n").encode()))  # as Windows' editors read it
    info = {}
    try:
        with open(os.path.join(bin_dir, "build_info.json"), encoding="utf-8") as f:
            info = json.load(f)
    except (OSError, ValueError):
        pass
    info["arch"] = arch
    info["commit"] = git_commit(REPO)  # the import's header names the code the programs were built from
    items.append((f"{top}/build_info.json", (json.dumps(info) + "\n").encode()))
    items.append((f"{top}/programs.txt", "".join(f"{d.name}\r\n" for d in chosen).encode()))
    items.append((f"{top}/forkbench.cmd", _crlf(os.path.join(SCRIPT_DIR, "forkbench.cmd"))))
    items.append((f"{top}/README.txt", _crlf(os.path.join(SCRIPT_DIR, "README.txt"))))
    return items, len(chosen)


def write_package(path, items):
    """The zip, written aside and moved into place."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(folder, exist_ok=True)

        def write_zip(aside):
            with zipfile.ZipFile(aside, "w", compression=zipfile.ZIP_DEFLATED) as z:
                for name, data in items:
                    if isinstance(data, bytes):
                        z.writestr(name, data)
                    else:
                        z.write(data, name)
        place(folder, os.path.basename(path), write_zip)
    except OSError as e:
        raise RunnerError(f"cannot write {path}: {plain(e)}; give another --out") from None


def unpack(zip_path, folder):
    """Unpacks a package into folder (for the tests and for a look)."""
    with zipfile.ZipFile(zip_path) as z:
        z.extractall(folder)


def run(args, context):
    """./forkbench package: builds the Windows programs and writes the zip."""
    build = BY_ARCH[args.arch]
    bin_dir = bin_dir_of(build)
    if context.builder is not None:
        context.builder.configure(build.preset)
        targets = [d.name for d in select(discover(bin_dir, arch=args.arch), args.only, args.with_references, args.kinds)]
        context.builder.build(build.preset, targets + [LAUNCHER])
    items, count = contents(bin_dir, args.arch, args.with_references, args.only, kinds=args.kinds)
    path = args.out or os.path.join(REPO, "dist", build.package + ".zip")
    write_package(path, items)
    say(context.out, f"forkbench: {count} programs for {build.label}, the launcher and the script in {path}; unpack "
                     "it on the Windows machine and run forkbench.cmd (see README.txt in it)")
    return 0
