#!/usr/bin/python3
"""The tilted V on the generator's three mesh families at several sizes.

For every run: the peak discharge at the outlet, the time at which the
outlet first passes half the equilibrium discharge (rain times the planes'
area), the share of the planes' water that enters the top and the bottom
tenth of the channel, and the ponded depth of the bank elements at the end
of the rain (the depth the bank weir needs to pass the sheet flow). Then
for each size the largest difference between the meshes' hydrographs and,
at the minute it occurs, how much of it enters each tenth of the channel.

  bench/tilted_v_convergence.py BUILD_DIR [--sizes 1000,4000,16000]
      [--meshes grid,grid-other,equilateral] [--zelm-options "..."]
      [--jobs N] [--timeout S] [--at 20,34]

--at adds, for the same two meshes, the same differences at the given
minutes (the rising limb parts for more than one reason: the water gathered
along the valley mouth early, the drift of the flow lines later).

Every run is bounded by --timeout seconds; runs go --jobs at a time.
"""
import argparse
import concurrent.futures as cf
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

RAIN = 3e-6  # m/s
AREA = 2 * 800 * 1000  # m2
EQUILIBRIUM = RAIN * AREA  # m3/s


def read_lines(path):
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields:
                rows.append([float(v) for v in fields])
    return np.array(rows)


def run(build, mesh, elements, options, work, timeout):
    d = os.path.join(work, f"{mesh}_{elements}")
    os.makedirs(d, exist_ok=True)
    subprocess.run([os.path.join(build, "tools", "zelm_gen"), "--tilted-v",
                    "--mesh", mesh, "--elements", str(elements),
                    "--reltol", "1e-5", "--abstol", "1e-6",
                    os.path.join(d, "v")],
                   check=True, capture_output=True)
    # The ponded water of the elements too, for the bank depths.
    para = os.path.join(d, "v.para")
    lines = open(para).read().split("\n")
    sw = lines[2].split()
    sw[1] = "1"
    lines[2] = " ".join(sw)
    open(para, "w").write("\n".join(lines))
    subprocess.run([os.path.join(build, "zelm"), "--quiet", "--batch",
                    "--no-budget"] + options.split() + ["v"], cwd=d,
                   check=True, capture_output=True, timeout=timeout)
    q = read_lines(os.path.join(d, "v.rivFlx1"))
    riv = open(os.path.join(d, "v.riv")).read().split()
    nseg = int(riv[0])
    # Segments: index, from, to, down, left, right and five more; the outlet drains
    # to a negative code.
    recs = [riv[1 + 11 * k:1 + 11 * (k + 1)] for k in range(nseg)]
    outlet = [k for k in range(nseg) if int(recs[k][3]) < 0][0]
    out = q[:, 1 + outlet] / 86400  # m3/s
    t = q[:, 0]
    half = np.argmax(out >= 0.5 * EQUILIBRIUM)
    # Linear between the minutes around the crossing.
    t50 = t[half - 1] + (0.5 * EQUILIBRIUM - out[half - 1]) / (
        out[half] - out[half - 1]) * (t[half] - t[half - 1])
    # Bank inflow (rivFlx2, rivFlx3 positive from the river onto the bank).
    left = read_lines(os.path.join(d, "v.rivFlx2"))[:, 1:]
    right = read_lines(os.path.join(d, "v.rivFlx3"))[:, 1:]
    lateral = -(left + right).sum(axis=0)
    # Distance of each segment from the outlet, walking downstream.
    down = [int(r[3]) - 1 for r in recs]
    order = []
    k = [s for s in range(nseg) if s not in down][0]  # the head segment
    while k >= 0:
        order.append(k)
        k = down[k]
    tenth = max(1, round(len(order) / 10))
    # The planes' inflow at every minute into each tenth of the channel,
    # head first: where the hydrographs of two meshes part.
    inflow = -(left + right) / 86400  # m3/s by minute and segment
    tenths = np.stack([inflow[:, order[k * len(order) // 10:
                                        (k + 1) * len(order) // 10]].sum(axis=1)
                       for k in range(10)], axis=1)
    total = lateral.sum()
    top = lateral[order[:tenth]].sum() / total
    bottom = lateral[order[-tenth:]].sum() / total
    # Bank elements and their depth at minute 89 (end of the rain).
    surf = read_lines(os.path.join(d, "v.surf"))
    banks = sorted({int(r[4]) for r in recs} | {int(r[5]) for r in recs})
    depth = surf[88, [b for b in banks if b > 0]] * 1000  # mm
    top_banks = [int(recs[order[0]][4]), int(recs[order[0]][5])]
    top_depth = surf[88, top_banks].mean() * 1000
    interior = surf[88, 1:] * 1000
    shutil.rmtree(d, ignore_errors=True)
    return dict(mesh=mesh, size=elements, outlet=out, tenths=tenths,
                elements=len(interior), peak=out.max(), t50=t50,
                top=top, bottom=bottom, bank=np.median(depth),
                top_bank=top_depth, plane=np.median(interior))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--sizes", default="1000,4000,16000")
    ap.add_argument("--meshes", default="grid,grid-other,equilateral")
    ap.add_argument("--zelm-options", default="")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--at", default="",
                    help="minutes at which to show the differences too")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="tilted-v-")
    jobs = [(m, int(n)) for m in a.meshes.split(",")
            for n in a.sizes.split(",")]
    print("| mesh | elements | peak (m3/s) | t50 (min) | top / bottom share "
          "| bank depth median / top (mm) | plane depth median (mm) |")
    print("|---|---|---|---|---|---|---|")
    done = []
    with cf.ThreadPoolExecutor(a.jobs) as ex:
        futs = [ex.submit(run, a.build, m, n, a.zelm_options, work, a.timeout)
                for m, n in jobs]
        for f in futs:
            try:
                r = f.result()
            except Exception as e:  # a run that failed or ran out of time
                print(f"| failed: {e} |")
                continue
            print(f"| {r['mesh']} | {r['elements']} | {r['peak']:.3f} | "
                  f"{r['t50']:.1f} | {r['top']:.3f} / {r['bottom']:.3f} | "
                  f"{r['bank']:.1f} / {r['top_bank']:.1f} | "
                  f"{r['plane']:.2f} |", flush=True)
            done.append(r)
    # How far the meshes' hydrographs lie apart at each size: the largest
    # difference between any two at any minute, over the peak.
    print()
    print("| requested elements | largest difference of the hydrographs "
          "(share of the peak) |")
    print("|---|---|")
    for n in sorted({r["size"] for r in done}):
        rs = [r for r in done if r["size"] == n]
        worst = max((np.abs(x["outlet"] - y["outlet"]).max() /
                     max(x["peak"], y["peak"])
                     for x in rs for y in rs), default=0)
        print(f"| {n} | {worst:.4f} |")
    # Where the two meshes furthest apart at each size part: at the minute
    # of their largest difference, the difference of the outlet and of the
    # inflow into each tenth of the channel (head first), over the peak.
    print()
    print("| requested elements | meshes | minute | outlet | inflow by tenth "
          "of the channel, head to outlet |")
    print("|---|---|---|---|---|")
    for n in sorted({r["size"] for r in done}):
        rs = [r for r in done if r["size"] == n]
        pairs = [(x, y) for x in rs for y in rs if x is not y]
        if not pairs:
            continue
        x, y = max(pairs, key=lambda p: (p[0]["outlet"] - p[1]["outlet"]).max())
        d = x["outlet"] - y["outlet"]
        peak = max(x["peak"], y["peak"])
        minutes = [int(np.argmax(d))] + [int(m) - 1 for m in a.at.split(",")
                                         if m and 0 < int(m) <= len(d)]
        for k in minutes:
            parts = " ".join(f"{v / peak:+.4f}"
                             for v in x["tenths"][k] - y["tenths"][k])
            print(f"| {n} | {x['mesh']} - {y['mesh']} | {k + 1} | "
                  f"{d[k] / peak:+.4f} | {parts} |")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
