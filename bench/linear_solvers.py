"""Runs one project with each linear solver side by side and prints a
table row per solver: internal steps, convergence failures, Krylov
products, evaluations of f (integrator, Krylov products, Jacobians, output
times), Jacobians, wall and user time, peak memory and the closure of the
budget (cumulative discrepancy over cumulative inflow at the last line of
`.budget`). `auto` runs the run's own choice.

    /usr/bin/python3 bench/linear_solvers.py PROJECT_DIR/NAME \
        [--zelm build/zelm] [--timeout 300] [--solvers spgmr,spgmr-ilu,...] \
        [--mpi P] [ZELM OPTIONS...]

Every solver runs in its own copy of the project directory (under
PROJECT_DIR.<solver>), all of them at once, so their wall times compare
within one sitting on a shared machine. With --mpi P each run is
`mpirun -n P`, one thread a process. A run still going at --timeout is
stopped and its row says so.
"""

import argparse
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

SOLVERS = "spgmr,spgmr-ilu,spgmr-klu,klu"


def stats_of(path):
    out = {}
    if path.exists():
        for line in path.read_text().splitlines():
            parts = line.split()
            if len(parts) == 2:
                out[parts[0]] = parts[1]
    return out


def closure_of(path):
    """cum_discrepancy_m3 / cum_inflow_m3 of the last line of a budget."""
    if not path.exists():
        return None
    lines = path.read_text().splitlines()
    if len(lines) < 2:
        return None
    head, last = lines[0].split(), lines[-1].split()
    try:
        col = {name: i for i, name in enumerate(head)}
        inflow = float(last[col["cum_inflow_m3"]])
        return float(last[col["cum_discrepancy_m3"]]) / inflow
    except (KeyError, IndexError, ValueError, ZeroDivisionError):
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("project")
    ap.add_argument("--zelm", default="build/zelm")
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--solvers", default=SOLVERS)
    ap.add_argument("--mpi", type=int, default=0)
    args, extra = ap.parse_known_args()
    project = pathlib.Path(args.project)
    zelm = str(pathlib.Path(args.zelm).resolve())
    runs = []
    for solver in args.solvers.split(","):
        d = project.parent.resolve().with_name(project.parent.name + "." +
                                               solver)
        if d.exists():
            shutil.rmtree(d)
        shutil.copytree(project.parent, d)
        cmd = ["/usr/bin/time", "-f", "%M %U", "-o", str(d / "rss")]
        if args.mpi:
            cmd += ["mpirun", "--allow-run-as-root", "--oversubscribe",
                    "-x", "OMP_NUM_THREADS=1", "-n", str(args.mpi)]
        cmd += [zelm, "--quiet", "--threads=1", "--linear-solver=" + solver,
                *extra, project.name]
        env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE")
        start = time.monotonic()
        proc = subprocess.Popen(cmd, cwd=d, stdout=open(d / "stdout", "w"),
                                stderr=open(d / "stderr", "w"), env=env,
                                start_new_session=True)
        runs.append((solver, d, proc, start))
    print("| solver | steps | conv. failures | Krylov products | "
          "evaluations of f (integrator + Krylov + Jacobians + outputs) | "
          "Jacobians | wall (s) | user (s) | peak RSS (MB) | closure |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    # Each run's wall time from its own end, whichever ends first.
    ended = {}
    while len(ended) < len(runs):
        for solver, d, proc, start in runs:
            if solver in ended:
                continue
            if proc.poll() is not None:
                ended[solver] = time.monotonic() - start
            elif time.monotonic() - start > args.timeout:
                # The run and everything it started (time, mpirun, zelm).
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait()
                ended[solver] = None
        time.sleep(0.2)
    for solver, d, proc, start in runs:
        wall = ended[solver]
        done = wall is not None and proc.returncode == 0
        s = stats_of(d / (project.name + ".stats"))
        words = (d / "rss").read_text().split() if (d / "rss").exists() \
            else []
        # The last line of the time file holds "%M %U" (mpirun may write
        # above it).
        words = words[-2:] if len(words) >= 2 else ["", ""]
        rss, user = words
        if not done:
            why = ("not finished in %g s" % args.timeout) if wall is None \
                else "failed (status %d)" % proc.returncode
            print("| %s | %s ||||||||" % (solver, why))
            continue
        evals = "%s + %s + %s + %s" % (s.get("rhs_evals", "?"),
                                       s.get("lin_rhs_evals", "?"),
                                       s.get("jac_rhs_evals", "?"),
                                       s.get("output_rhs_evals", "?"))
        if s.get("linear_solver_auto") == "1":
            chosen = [k[len("linear_solver_"):] for k in s
                      if k.startswith("linear_solver_") and
                      k not in ("linear_solver_auto",
                                "linear_solver_traded_min")]
            traded = s.get("linear_solver_traded_min")
            solver += " (%s%s)" % (",".join(chosen),
                                   ", traded at min " + traded
                                   if traded else "")
        closure = closure_of(d / (project.name + ".budget"))
        print("| %s | %s | %s | %s | %s | %s | %.1f | %s | %.0f | %s |" % (
            solver, s.get("steps"), s.get("nonlin_conv_fails"),
            s.get("lin_iters"), evals, s.get("jacobians"), wall, user,
            int(rss) / 1024 if rss.isdigit() else 0,
            "%.1e" % closure if closure is not None else ""))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
