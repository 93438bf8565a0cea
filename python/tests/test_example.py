"""The bundled example watershed starts from a state its weather can carry:
the first hours' outlet discharge is the base flow, not the initial
channels draining."""

import shutil
import subprocess

import numpy as np

from conftest import REPO_DIR
from zelm import project as prj
from zelm import results as res


def test_example_hydrograph_opens_at_its_base_flow(tmp_path, zelm_exe):
    src = REPO_DIR / "examples" / "valley"
    for f in src.glob("valley.*"):
        shutil.copy(f, tmp_path)
    # Its first four hours, before the first storm.
    para = tmp_path / "valley.para"
    lines = para.read_text().splitlines()
    assert lines[13].split() == ["0", "30240", "0"]
    lines[13] = "0 240 0"
    para.write_text("\n".join(lines) + "\n")
    run = subprocess.run([str(zelm_exe), "--quiet", "valley"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout[-2000:]
    outlet = np.flatnonzero(prj.read_rivers(tmp_path / "valley")["down"] < 0)
    _, q = res.read_text_file(tmp_path / "valley.rivFlx1")
    q = q[:, outlet].sum(axis=1)
    assert len(q) == 4 and q[-1] > 1000
    # Channels started far above their base flow's depth drained into the
    # first hour nearly four times the base flow.
    assert q.max() < 1.2 * q[-1], q
