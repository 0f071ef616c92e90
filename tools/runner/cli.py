"""The runner's entry: the command line parsed, the command's run() called
with its options, a RunnerError said in one line, a stop turned into the
exit status a shell expects."""

import sys
import threading

from . import RunnerError, fleet
from .args import parse
from .commands import across, compare, diff, microbench, package, results, scale, suites
from .context import Context
from .measuring.result_folder import last_made
from .options import MEASURING, Options
from .output import say
from .ownfiles import let_go
from .preflight import check_options, check_package_out, preflight
from .stop import Handlers, exit_status_of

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
# Asked by ./forkbench before Python's libraries are installed: never shown in --help.
INTERNAL = {
    "preflight": lambda argv, context: preflight(argv, context, context.out),
    "packages": suites.print_packages,
    "build": suites.build,
    "test": suites.test,
}


def main(argv, **context):
    """Runs the command argv names; context: the Context's fields (where the
    programs and results are, where the answer and progress go, the builder)."""
    context = Context(**context)
    handlers = Handlers(install=threading.current_thread() is threading.main_thread())
    try:
        if argv and argv[0] in INTERNAL:
            return INTERNAL[argv[0]](argv[1:], context)
        args = parse(argv)
        if args.command in MEASURING:
            args = Options.of(args)
            check_options(args)
        elif args.command == "package" and args.out:
            check_package_out(args.out)
        return COMMANDS[args.command](args, context)
    except RunnerError as e:
        print(f"forkbench: {e}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # Standard output closed early (| head): what was asked for is answered, the rest is not wanted.
        say(sys.stdout, "")
        return 0
    except KeyboardInterrupt as stop:
        print("forkbench: interrupted" + _resume_hint(argv), file=sys.stderr)
        return exit_status_of(stop)
    finally:
        let_go()
        handlers.restore()


def _resume_hint(argv):
    """For a stop that came too fast for the report (a second Ctrl-C): how
    to go on, when a result folder was made."""
    folder = last_made()
    if folder is None:
        return ""
    command = "scale" if argv and argv[0] == "scale" else "compare"
    return f"; the runs that finished are in {folder}/runs.csv; go on with: ./forkbench {command} --resume {folder}"
