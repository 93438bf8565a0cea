import subprocess
import sys

from conftest import PYTHON_DIR

import zelm.__main__ as cli


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "zelm", *args], cwd=PYTHON_DIR,
                          capture_output=True, text=True)


def test_dispatch_errors_are_clear(monkeypatch, capsys):
    # An unknown subcommand and a subcommand whose module is absent both end
    # with status 2 and one line naming what is wrong.
    assert cli.main(["nosuch"]) == 2
    assert "unknown subcommand 'nosuch'" in capsys.readouterr().err
    monkeypatch.setitem(cli.SUBCOMMANDS, "ghost", ("zelm.ghost_module", "x"))
    assert cli.main(["ghost"]) == 2
    assert "module zelm.ghost_module not found" in capsys.readouterr().err


def test_help_lists_subcommands():
    res = run_cli("--help")
    assert res.returncode == 0
    assert "report" in res.stdout and "prepare" in res.stdout
