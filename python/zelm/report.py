"""Report of a run: figures as PNG files and one self-contained HTML page."""

import sys


def main(argv):
    sys.stderr.write("zelm report: not available yet\n")
    return 2
