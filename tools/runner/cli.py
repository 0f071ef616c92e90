"""The runner's entry: the command line parsed, the command's run() called
with its options, a RunnerError said in one line, a stop turned into the
exit status a shell expects."""

import signal
import sys
import threading

from . import RunnerError, fleet
from .args import parse
from .commands import across, compare, diff, microbench, package, results, scale, suites
from .context import Context, to_stderr
from .files.folders import let_go
from .fleet.slurm import in_a_job
from .install import Missing, install, require
from .measuring.result_folder import last_made
from .preflight import ANSWERED, checked, prepare, preflight
from .stop import Handlers, Stopped, closed_output_status, exit_status_of, output_closed
from .terminal import complain, say, visible

# Each command and its run(options, context); the measuring ones take their
# options as a checked record, the others as parsed.
COMMANDS = {
    "compare": compare.run,
    "scale": scale.run,
    "diff": diff.run,
    "across": across.run,
    "microbench": microbench.run,
    "package": package.run,
    "results": results.run,
    "fleet": fleet.run,
}
# build and test take no options; what ./forkbench says of them.
BARE = {
    "build": "usage: ./forkbench build\n"
             "Set up (installs what is missing) and build the 35 programs, the 60 references, the launcher and the\n"
             "microbenchmark into build/release/bin/. Takes no options.",
    "test": "usage: ./forkbench test\n"
            "Set up (installs what is missing, the test tools too), build and run every test suite through CTest\n"
            "(the normal build, ThreadSanitizer, 32-bit Linux, Windows 32- and 64-bit under Wine), all of them\n"
            "even when one fails, and end with a line per suite. Takes no options.",
}
# Not shown in --help: ./forkbench starts the runner with "entry"; the tests
# ask the others.
INTERNAL = {
    "preflight": lambda argv, context: preflight(argv, context, context.out),
    "packages": suites.print_packages,
    "build": suites.build,
    "test": suites.test,
}


def main(argv, **context):
    """Runs the command argv names; context: the Context's fields (where the
    programs and results are, where the answer and progress go, the builder).
    With "entry" first, as ./forkbench gives it: answered before set-up where
    it can be, then what it needs installed, then run, in this one process."""
    context = Context(**context)
    handlers = Handlers(install=threading.current_thread() is threading.main_thread())
    try:
        if argv[:1] == ["entry"]:
            argv = argv[1:]
            if argv[:1] and argv[0] in BARE:
                return _bare(argv, context)
            status, args = prepare(argv, context, context.out)
            if status:
                return 0 if status == ANSWERED else status
            _set_up(args.command, args)
        elif argv and argv[0] in INTERNAL:
            return INTERNAL[argv[0]](argv[1:], context)
        else:
            args = checked(parse(argv))
        status = COMMANDS[args.command](args, context)
        # An answer cut short by a closed output (| head) ends as SIGPIPE would end it.
        return closed_output_status() or status
    except Missing as e:
        to_stderr(f"forkbench: {visible(e)}")
        return 1
    except RunnerError as e:
        complain(e)
        return 2
    except BrokenPipeError:
        # An output closed early (| head) that no say() caught: its reader is gone, nothing more is wanted.
        # What is still buffered goes where a closed stream's words go; nothing is added to one still open.
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except BrokenPipeError:
                output_closed(stream)
            except (OSError, ValueError):
                pass
        return closed_output_status() or exit_status_of(Stopped(signal.SIGPIPE))
    except KeyboardInterrupt as stop:
        complain("interrupted" + _resume_hint(argv))
        return exit_status_of(stop)
    finally:
        let_go()
        handlers.restore()


def _bare(argv, context):
    """build or test: help, or a usage error for any word after it, or the
    set-up and the command."""
    command = argv[0]
    for word in argv[1:]:
        if word in ("-h", "--help"):
            say(context.out, BARE[command])
            return 0
        complain(f"'{command}' takes no arguments, not '{word}' (see './forkbench --help')")
        return 2
    _set_up(command)
    return INTERNAL[command]([], context)


def _set_up(command, args=None):
    """What the command needs: installed, or, on a node of a cluster, where
    nothing is installed, looked for (a fleet's node says what it lacks in
    its own note)."""
    if not in_a_job():
        install(suites.packages_needed(command, args))
    elif not (command == "fleet" and args.action == "node"):
        require(builds=suites.builds(command, args))


def _resume_hint(argv):
    """For a stop that came too fast for the report (a second Ctrl-C): how
    to go on, when a result folder was made."""
    folder = last_made()
    if folder is None:
        return ""
    command = "scale" if argv and argv[0] == "scale" else "compare"
    return f"; the runs that finished are in {folder}/runs.csv; go on with: ./forkbench {command} --resume {folder}"
