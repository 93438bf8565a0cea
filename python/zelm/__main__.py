"""Command line of the package: ``python3 -m zelm SUBCOMMAND [ARGS...]``."""

import importlib
import sys

# Subcommand -> (module, one help line).  Each module provides main(argv)
# returning the exit status; it is imported only when its subcommand runs,
# so one subcommand's missing dependencies do not break another.
SUBCOMMANDS = {
    "report": ("zelm.report", "write the figures and HTML page of a run"),
    "prepare": ("zelm.prepare", "build a project from terrain data"),
}


def usage(out):
    out.write("usage: python3 -m zelm SUBCOMMAND [ARGS...]\n\nsubcommands:\n")
    for name, (_, text) in SUBCOMMANDS.items():
        out.write(f"  {name:<10}{text}\n")


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] in ("-h", "--help"):
        usage(sys.stdout if argv else sys.stderr)
        return 0 if argv else 2
    name, rest = argv[0], argv[1:]
    if name not in SUBCOMMANDS:
        sys.stderr.write(f"zelm: unknown subcommand '{name}'\n")
        usage(sys.stderr)
        return 2
    module_name = SUBCOMMANDS[name][0]
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as err:
        # Only a missing subcommand module is reported this way; a missing
        # dependency inside it keeps its own traceback.
        if err.name is not None and module_name.startswith(err.name):
            sys.stderr.write(
                f"zelm: subcommand '{name}' is not available in this "
                f"installation (module {module_name} not found)\n")
            return 2
        raise
    return int(module.main(rest) or 0)


if __name__ == "__main__":
    sys.exit(main())
