#!/usr/bin/env python3
"""Independent evaluation of the hydrologic right-hand side on the test
catchment of tests/model/f_fixture.hpp (four triangles around an interior node,
three river segments), written separately from the C++ code so that the two
can be compared to many decimals.

Run from this directory:  python3 reference.py
It rewrites the files golden_*.txt that tests/model/f_golden_test.cpp reads.
Each line is "<table> <row> <column> <value>".
"""
import math

T_EVAL = 1000.0  # minutes


# --------------------------------------------------------------------------
# Series
# --------------------------------------------------------------------------
def interp(rows, t):
    d = t / 1440.0
    i = 0
    while i < len(rows) and d > rows[i][0]:
        i += 1
    if i == 0:
        return rows[0][1]
    if i == len(rows):
        return rows[-1][1]
    (t0, v0), (t1, v1) = rows[i - 1], rows[i]
    if t1 == t0:
        return v1
    return ((t1 - d) * v0 + (d - t0) * v1) / (t1 - t0)


# --------------------------------------------------------------------------
# Elementary laws
# --------------------------------------------------------------------------
def section(order, d, c, sel):
    if order == 1:
        A, P, W = d * c, 2 * d + c, c
    elif order == 2:
        A = d ** 2 / c
        P = 2 * d * math.sqrt(1 + c ** 2) / c
        W = 2 * (d + 0.05) / c
    elif order == 3:
        A = 4 * d ** 1.5 / (3 * c ** 0.5)
        P = (math.sqrt((4 * c * d + 1) * d / c)
             + math.log(math.sqrt(4 * c * d + 1) + 2 * math.sqrt(c * d))
             / (2 * c))
        W = 2 * (d + 0.05) ** 0.5 / c ** 0.5
    elif order == 4:
        c3 = c ** (1.0 / 3)
        A = 3 * d ** (4.0 / 3) / (2 * c3)
        P = 2 * (math.sqrt((9 * c ** (2.0 / 3) * d + 1) * d) / 3
                 + math.log(math.sqrt(9 * c ** (2.0 / 3) * d + 1)
                            + 3 * c3 * math.sqrt(d)) / (9 * c3))
        W = 2 * (d + 0.05) ** (1.0 / 3) / c3
    else:
        return 0.0
    return A if sel == 1.0 else P if sel == 2.0 else W


def manning(avg_y, grad, sf, area, rough):
    return area * avg_y ** (2.0 / 3) * grad / (rough * math.sqrt(abs(sf)))


BAND = 0.001  # level band of upwinding (m)
WEIR_BAND = 0.0005  # band of the bank weir (m)


def weir(ele_y, ele_z, cwr, riv_zmax, riv_y, length):
    """Bank weir: the drowned weir's square root a cubic within the band
    (or the lower head, if less) of a level surface."""
    crest = ele_z if ele_z > riv_zmax else riv_zmax
    K = 2 * cwr * math.sqrt(2 * 73156608000.0) * length / 3
    ra, rb = riv_y - crest, ele_y - crest

    def rounded(h, band):
        if h <= 0:
            return 0.0
        if band <= 0 or h >= band:
            return h
        u = h / band
        return h * u * u * (3 - 2 * u)

    a = rounded(ra, min(WEIR_BAND, rb) if rb > 0 else 0.0)
    b = rounded(rb, min(WEIR_BAND, ra) if ra > 0 else 0.0)
    e = min(a, b, WEIR_BAND)
    d = a - b
    if abs(d) >= e:
        root = math.copysign(math.sqrt(abs(d)), d)
    else:
        root = d * (5 - d * d / e ** 2) / (4 * math.sqrt(e))
    return K * max(a, b) * root


def blend(diff, yi, yn, band=BAND):
    """Upstream value, through the harmonic mean at a level surface."""
    half = band / 2
    if diff >= half:
        return yi
    if diff <= -half:
        return yn
    level = 2 * yi * yn / (yi + yn) if yi + yn > 0 else 0.0
    u = abs(diff) / half
    w = u * (2 - u)
    return w * (yi if diff > 0 else yn) + (1 - w) * level


def upwind(diff, yi, yn):
    y = yi if diff > 0 else yn
    return y if y > 0.0005 else 0.0


def k_vertical(kf, grad, mac, kv, af):
    m = (1 - af) * kv * kf
    g = abs(grad) * kf * kv
    if kf >= 0.98:
        return mac * af + m
    if kv * kf >= g:
        return kv * kf
    if mac * af + m > g:
        return m + mac * af * kf
    return m + mac * af


def k_horizontal(mp, y, aq, macd, mack, af, k):
    if mp != 1 or y <= aq - macd:
        return k
    if y > aq:
        return (mack * macd * af + k * (aq - macd * af)) / aq
    e = y - (aq - macd)
    return (mack * af * e + k * ((aq - macd) + (1 - af) * e)) / y


# --------------------------------------------------------------------------
# The catchment
# --------------------------------------------------------------------------
class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def catchment(cx, cy, bc, outlet, surf_mode, riv_mode, mixed=False):
    M = Obj()
    M.surf_mode, M.riv_mode = surf_mode, riv_mode
    M.nodes = [Obj(x=0.0, y=0.0, zmin=6.0, zmax=12.0),
               Obj(x=100.0, y=0.0, zmin=2.0, zmax=8.0),
               Obj(x=100.0, y=100.0, zmin=8.0, zmax=14.0),
               Obj(x=0.0, y=100.0, zmin=8.5, zmax=15.0),
               Obj(x=cx, y=cy, zmin=3.5, zmax=10.0)]
    tri = [((1, 2, 5), (2, 4, 0)), ((2, 3, 5), (3, 1, 0)),
           ((3, 4, 5), (4, 2, 0)), ((4, 1, 5), (1, 3, 0))]
    M.ele = []
    for k, (v, nb) in enumerate(tri):
        e = Obj(node=list(v), nabr=list(nb), BC=[0, 0, bc[k]],
                KsatH=1.0, KsatV=0.5, infKsatV=0.3, Porosity=0.4, infD=0.5,
                Alpha=2.0, Beta=1.6, RzD=1.0, macD=1.0, macKsatH=10.0,
                macKsatV=5.0, vAreaF=0.01, hAreaF=0.02, Macropore=0,
                VegFrac=0.6, Rs_ref=1e7, Rmin=0.001, Rough=2e-6, windH=10.0)
        n0, n1, n2 = (M.nodes[i - 1] for i in v)
        e.area = 0.5 * ((n2.y - n0.y) * (n1.x - n0.x)
                        - (n2.x - n0.x) * (n1.y - n0.y))
        e.zmax = (n0.zmax + n1.zmax + n2.zmax) / 3
        e.zmin = (n0.zmin + n1.zmin + n2.zmin) / 3
        e.edge = [math.hypot(n1.x - n2.x, n1.y - n2.y),
                  math.hypot(n2.x - n0.x, n2.y - n0.y),
                  math.hypot(n0.x - n1.x, n0.y - n1.y)]
        e.x = (n0.x + n1.x + n2.x) / 3
        e.y = (n0.y + n1.y + n2.y) / 3
        M.ele.append(e)
    M.ele[1].Macropore = 1
    M.ele[3].Macropore = 1
    M.ele[2].macD = 9.0
    # Soil classes (ThetaS, ThetaR) by element; with `mixed` the eastern
    # elements 3 and 4 hold a second soil.
    M.soil = [(0.45, 0.05)] * 4
    if mixed:
        M.soil = [(0.45, 0.05), (0.45, 0.05), (0.38, 0.08), (0.38, 0.08)]
    shapes = {1: (1.5, 1, 5.0), 2: (1.5, 2, 2.0), 3: (1.5, 3, 0.2)}
    mats = [Obj(Rough=4e-7, Cwr=0.6, KsatH=0.5, KsatV=0.1, bedThick=0.5),
            Obj(Rough=9e-7, Cwr=0.4, KsatH=0.8, KsatV=0.05, bedThick=0.8)]
    # Channel material by segment; with `mixed` the lower two segments are
    # of the second material.
    seg_mat = [0, 1, 1] if mixed else [0, 0, 0]
    segs = [(4, 5, 3, 3, 4, 1), (3, 5, 3, 2, 3, 2), (5, 2, outlet, 1, 2, 3)]
    M.riv, M.bed = [], []
    for k, (fr, to, down, left, right, shape) in enumerate(segs):
        F, T = M.nodes[fr - 1], M.nodes[to - 1]
        depth, order, coeff = shapes[shape]
        mat = mats[seg_mat[k]]
        r = Obj(FromNode=fr, ToNode=to, down=down, Left=left, Right=right,
                order=order, depth=depth, coeff=coeff, BC=1,
                Rough=mat.Rough, KsatH=mat.KsatH, KsatV=mat.KsatV,
                bedThick=mat.bedThick, cwr=mat.Cwr)
        r.x, r.y = (T.x + F.x) / 2, (T.y + F.y) / 2
        r.zmax = (T.zmax + F.zmax) / 2
        r.zmin = r.zmax - depth
        r.Length = math.hypot(F.x - T.x, F.y - T.y)
        L, R = M.ele[left - 1], M.ele[right - 1]
        for j in range(3):
            if L.nabr[j] == right:
                L.BC[j] = -4 * (k + 1)
            if R.nabr[j] == left:
                R.BC[j] = -4 * (k + 1)
        md = 0.5 * (L.macD + R.macD)
        M.bed.append(Obj(zmax=r.zmin,
                         zmin=r.zmax - (0.5 * (L.zmax + R.zmax)
                                        - 0.5 * (L.zmin + R.zmin)),
                         macD=md - depth if md > depth else 0.0,
                         Porosity=0.5 * (L.Porosity + R.Porosity)))
        M.riv.append(r)
    # Plane points.
    for e in M.ele:
        ends = [(1, 2), (2, 0), (0, 1)]
        e.sx, e.sy, e.sh = [0.0] * 3, [0.0] * 3, [0.0] * 3
        for j in range(3):
            a, b = (M.nodes[e.node[q] - 1] for q in ends[j])
            mx, my = (a.x + b.x) / 2, (a.y + b.y) / 2
            if e.nabr[j] >= 1 and e.BC[j] >= -3:
                n = M.ele[e.nabr[j] - 1]
                e.sx[j], e.sy[j], e.sh[j] = n.x, n.y, n.zmax
            elif e.nabr[j] >= 1:
                s = M.riv[int(-e.BC[j] / 4) - 1]
                e.sx[j], e.sy[j], e.sh[j] = s.x, s.y, s.zmax
            else:
                e.sx[j], e.sy[j] = e.x - 2 * (e.x - mx), e.y - 2 * (e.y - my)
                e.sh[j] = e.zmax
        e.dhdx, e.dhdy = plane(e)
    M.netprep = [0.01] * 4
    M.IS = [0.0004] * 4
    M.ISmax = [0.001] * 4
    M.ISsnowmax = [0.0] * 4
    M.snowcanopy = [0.0] * 4
    M.Rn = [(0, 1.2e7), (1, 1.8e7)]
    M.Temp = [(0, 14.0), (1, 18.0)]
    M.Wind = [(0, 150000.0), (1, 200000.0)]
    M.RH = [(0, 0.7), (1, 0.5)]
    M.LAI = [(0, 2.0), (1, 3.0)]
    M.RL = [(0, 0.1)]
    M.EleBC = [[(0, 5.0), (1, 7.0)], [(0, -3.0)], [(0, 2.0), (1, -4.0)]]
    M.RivBC = [[(0, 0.4), (1, 0.8)]]
    return M


def plane(e):
    x0, x1, x2 = e.sx
    y0, y1, y2 = e.sy
    h0, h1, h2 = e.sh
    dx = -((h2 - h1) * y0 + y2 * (h1 - h0) + (h0 - h2) * y1) / \
        ((y2 - y1) * x0 + x2 * (y1 - y0) + (y0 - y2) * x1)
    dy = -((h2 - h1) * x0 + x2 * (h1 - h0) + (h0 - h2) * x1) / \
        ((x2 - x1) * y0 + y2 * (x1 - x0) + (x0 - x2) * y1)
    return dx, dy


# --------------------------------------------------------------------------
# The right-hand side
# --------------------------------------------------------------------------
def rhs(M, Y, t):
    N, R = len(M.ele), len(M.riv)
    Yd = [y if (y >= 0 and y != math.inf) else 0.0 for y in Y]
    DY = [0.0] * len(Y)
    FS = [[0.0] * 3 for _ in range(N)]
    FG = [[0.0] * 3 for _ in range(N)]
    FR = [[0.0] * 11 for _ in range(R)]
    ET = [[0.0, 0.0] for _ in range(N)]
    ViR, Rech = [0.0] * N, [0.0] * N
    H = interp(M.EleBC[0], t)
    for e in M.ele:
        e.macD = min(e.macD, e.zmax - e.zmin)
    if M.surf_mode == 2:
        for i, e in enumerate(M.ele):
            for j in range(3):
                if e.nabr[j] >= 1 and e.BC[j] >= -3:
                    n = e.nabr[j] - 1
                    e.sh[j] = M.ele[n].zmax + Yd[n]
                elif e.nabr[j] >= 1:
                    k = int(-e.BC[j] / 4) - 1
                    st = Yd[3 * N + k]
                    e.sh[j] = (M.riv[k].zmin + st if st > M.riv[k].depth
                               else M.riv[k].zmax)
                elif e.BC[j] == 1:
                    e.sh[j] = H
                else:
                    e.sh[j] = e.zmax + Yd[i]
            e.dhdx, e.dhdy = plane(e)

    def KH(i):
        e = M.ele[i]
        return k_horizontal(e.Macropore, Yd[2 * N + i], e.zmax - e.zmin,
                            e.macD, e.macKsatH, e.vAreaF, e.KsatH)

    for i, e in enumerate(M.ele):
        aq = e.zmax - e.zmin
        s, u, g = Yd[i], Yd[N + i], Yd[2 * N + i]
        for j in range(3):
            if e.nabr[j] >= 1:
                n = e.nabr[j] - 1
                en = M.ele[n]
                dif = (e.zmin + g) - (en.zmin + Yd[2 * N + n])
                gn = Yd[2 * N + n]
                avg = blend(dif, upwind(1, g, gn), upwind(-1, g, gn))
                dist = math.sqrt((e.x - en.x) ** 2 + (e.y - en.y) ** 2)
                kavg = (KH(i) + KH(n)) * 0.5
                FG[i][j] = kavg * (dif / dist) * avg * e.edge[j]
                if M.surf_mode == 1:
                    difs = e.zmax - en.zmax
                else:
                    difs = (e.zmax + s) - (en.zmax + Yd[n])
                avgs = (blend(difs, upwind(1, s, Yd[n]), upwind(-1, s, Yd[n]))
                        if M.surf_mode == 2 else upwind(difs, s, Yd[n]))
                grad = difs / dist
                if M.surf_mode == 1:
                    sf = abs(grad)
                else:
                    sf = 0.5 * (math.sqrt(en.dhdx ** 2 + en.dhdy ** 2)
                                + math.sqrt(e.dhdx ** 2 + e.dhdy ** 2))
                sf = sf if sf > 5e-8 else 5e-8
                FS[i][j] = manning(avgs, grad, sf, e.edge[j] * avgs,
                                   (en.Rough + e.Rough) * 0.5)
            elif e.BC[j] == 0:
                pass
            elif e.BC[j] == 1:
                dif = (g + e.zmin) - H
                avg = upwind(dif, g, H - e.zmin)
                e0, e1, e2 = e.edge
                rc = e0 * e1 * e2 / (4 * e.area)
                sq = rc ** 2 - (e.edge[j] / 2) ** 2
                dist = math.sqrt(sq) if sq > 0 else 0.0
                if not dist > 1e-6 * e.edge[j]:
                    dist = 2 * abs(e.area) / e.edge[j] / 3
                FG[i][j] = KH(i) * (dif / dist) * avg * e.edge[j]
            elif e.BC[j] >= 2:
                FS[i][j] = interp(M.EleBC[e.BC[j] - 1], t)
            else:
                FG[i][j] = interp(M.EleBC[-e.BC[j] - 1], t)

        # Potential evapotranspiration.
        Rn = interp(M.Rn, t)
        T = interp(M.Temp, t)
        Vel = interp(M.Wind, t)
        RH = interp(M.RH, t)
        es = 611.2 * math.exp(17.67 * T / (T + 243.5))
        VP = es * RH
        P = 101325 * ((293 - 0.0065 * e.zmax) / 293) ** 5.26
        qv, qvs = 0.622 * VP / P, 0.622 * es / P
        LAI, rl = interp(M.LAI, t), interp(M.RL, t)
        ra = 56.64 * math.log(e.windH / rl) / (1 + 0.54 * Vel / 1440 / 60) \
            / 1440 / 60
        Gamma = 1 + 0.003921602233625498 * (T + 273.15) ** 4 / (P / ra)
        Delta = 8410206.62312829 / (T + 273.15) ** 2 * qvs
        ETp = (Rn * Delta + Gamma * 3003600 * (qvs - qv) / ra) / \
            (2503000000 * (Delta + Gamma))
        # Soil evaporation.
        if e.RzD > aq - g:
            sat = 1.0
        else:
            r = u / (aq - g)
            sat = 1.0 if r > 1 else 0.0 if r < 0 else \
                0.5 * (1 - math.cos(3.14 * r))
        thetaS, thetaR = M.soil[i]
        tref, tw = 0.7 * thetaS, 1.05 * thetaR
        beta = (e.Porosity * sat + thetaR - tw) / (tref - tw)
        beta = 0.0001 if beta < 0.0001 else 1.0 if beta > 1 else beta
        et2 = max((1 - e.VegFrac) * 1.0 * beta * ETp, 0.0)
        # Transpiration.
        et1 = 0.0
        if LAI > 0:
            Rmax = 5000.0 / 86400
            fr = max(1.65 * Rn / (e.Rs_ref * LAI), 0.0)
            ar = min((1 + fr) / (e.Rmin / Rmax + fr), 10000.0)
            eta = max(1 - 0.0016 * (24.85 - T) ** 2, 0.0001)
            gam = max(1 / (1 + 0.00025 * (es - VP)), 0.01)
            rs = min(e.Rmin * ar / (beta * LAI * eta * gam), Rmax)
            Pc = (1 + Delta / Gamma) / (1 + rs / ra + Delta / Gamma)
            c = max(M.snowcanopy[i] + M.IS[i], 0.0)
            cap = M.ISsnowmax[i] + M.ISmax[i]
            w = c / cap if cap > 0 else 0.0
            et1 = max(e.VegFrac * 1.0 * Pc * (1 - math.sqrt(w)) * ETp, 0.0)
            if aq - e.RzD > g and u <= 0:
                et1 = 0.0
        dry = s < 0.0005

        def relk(x):
            b = e.Beta
            return x ** 0.5 * ((1 - x ** (b / (b - 1))) ** ((b - 1) / b) - 1) ** 2

        if g > aq - e.infD:
            grad = ((e.zmax + s) - (e.zmin + g)) / e.infD
            if dry and grad > 0:
                grad = 0.0
            k = k_vertical(relk(1.0), grad, e.macKsatV, e.infKsatV, e.hAreaF)
            vir = k * grad
            rech = vir
            DY[N + i] += vir - rech
            DY[2 * N + i] += rech - (et2 if dry else 0.0)
        else:
            deficit = aq - g
            satn = min(max(u / deficit, 0.1), 1.0)
            h = ((1 / satn) ** (e.Beta / (e.Beta - 1)) - 1) ** (1 / e.Beta) \
                / e.Alpha
            head = -70.0 if h > 70 else -h
            tot = e.zmin + head + aq - e.infD
            grad = ((e.zmax + s) - tot) / e.infD
            if dry and grad > 0:
                grad = 0.0
            kf = relk(satn)
            k = k_vertical(kf, grad, e.macKsatV, e.infKsatV, e.hAreaF)
            vir = 0.5 * k * grad
            if not (e.Macropore == 1 and g > aq - e.macD):
                k = e.KsatV * kf
            rech = 0.0
            if deficit > 0:
                rech = (e.KsatV * g + k * deficit) * \
                    (e.Alpha * deficit
                     - 2 * ((satn ** (e.Beta / (1 - e.Beta)) - 1)
                            ** (1 / e.Beta))) / (e.Alpha * (g + deficit) ** 2)
            if rech > 0 and u <= 0:
                rech = 0.0
            if rech < 0 and g <= 0:
                rech = 0.0
            if dry:
                et2 *= satn
                if satn <= 0.1:
                    et2 = 0.0
            DY[N + i] += vir - rech - (et2 if dry else 0.0)
            DY[2 * N + i] += rech
        DY[i] += M.netprep[i] - vir - (0.0 if dry else et2)
        if g > aq - e.RzD:
            DY[2 * N + i] -= et1
        else:
            DY[N + i] -= et1
        ET[i] = [et1, et2]
        ViR[i], Rech[i] = vir, rech

    def KB(k):
        r = M.riv[k]
        return 0.5 * (KH(r.Right - 1) + KH(r.Left - 1))

    for i, r in enumerate(M.riv):
        h, b = Yd[3 * N + i], Yd[3 * N + R + i]
        tot = r.zmin + h
        perem = section(r.order, h, r.coeff, 2.0)
        if r.down >= 1:
            d = r.down - 1
            rd = M.riv[d]
            hd, bd = Yd[3 * N + d], Yd[3 * N + R + d]
            pd = section(rd.order, hd, rd.coeff, 2.0)
            ap = (perem + pd) / 2
            rough = (rd.Rough + r.Rough) / 2
            dist = (rd.Length + r.Length) * 0.5
            dif = r.zmin - rd.zmin if M.riv_mode == 1 else tot - (rd.zmin + hd)
            grad = dif / dist
            sf = grad if grad > 0 else 0.05
            A = section(r.order, h, r.coeff, 1.0)
            Ad = section(rd.order, hd, rd.coeff, 1.0)
            y = 0.0 if ap == 0 else (A + Ad) * 0.5 / ap
            frm = blend(dif, A, Ad) if M.riv_mode == 2 else A
            FR[i][1] = manning(y, grad, sf, frm, rough)
            FR[d][0] -= FR[i][1]
            te = M.bed[i].zmin + b
            ted = M.bed[d].zmin + bd
            wid = (section(r.order, r.depth, r.coeff, 3.0)
                   + section(rd.order, rd.depth, rd.coeff, 3.0)) / 2
            dif = te - ted
            FR[i][9] = (KB(i) + KB(d)) * 0.5 * (dif / dist) * \
                upwind(dif, b, bd) * wid
            FR[d][10] -= FR[i][9]
        else:
            q = M.nodes[r.ToNode - 1]
            zq = q.zmax - r.depth
            dist = math.sqrt((r.x - q.x) ** 2 + (r.y - q.y) ** 2)
            A = section(r.order, h, r.coeff, 1.0)
            if r.down == -1:
                grad = (tot - (interp(M.RivBC[r.BC - 1], t) + zq)) / dist
                y = 0.0 if perem == 0 else A / perem
                FR[i][1] = 0.0 if grad == 0 else \
                    manning(y, grad, grad, A, r.Rough)
            elif r.down == -2:
                FR[i][1] = interp(M.RivBC[r.BC - 1], t)
            elif r.down == -3:
                grad = (r.zmin - zq) / dist
                rh = A / perem if perem > 0 else 0.0
                FR[i][1] = math.sqrt(grad) * A * rh ** (2.0 / 3) / r.Rough \
                    if grad > 0 else 0.0
            elif r.down == -4:
                FR[i][1] = A * math.sqrt(73156608000.0 * h)
            FR[i][9] = 0.0
        for bank, other, s1, s2, s3 in ((r.Left, r.Right, 2, 4, 7),
                                        (r.Right, r.Left, 3, 5, 8)):
            L = bank - 1
            el = M.ele[L]
            gL = Yd[2 * N + L]
            FR[i][s1] = weir(el.zmax + Yd[L], el.zmax, r.cwr, r.zmax, tot,
                             r.Length)
            dif = (r.zmin + h) - (el.zmin + gL)
            if el.zmin > r.zmin:
                side = gL
            elif gL + el.zmin - r.zmin > 0:
                side = gL + el.zmin - r.zmin
            else:
                side = 0.0
            dist = math.sqrt((r.x - el.x) ** 2 + (r.y - el.y) ** 2)
            FR[i][s2] = r.Length * (r.KsatH + KH(L)) * 0.5 * (dif / dist) * \
                upwind(dif, h, side)
            dif = (M.bed[i].zmin + b) - (el.zmin + gL)
            if el.zmin > r.zmin:
                side = 0.0
            elif gL + el.zmin > r.zmin:
                side = r.zmin - el.zmin
            else:
                side = gL
            FR[i][s3] = r.Length * (KB(i) + KH(L)) * 0.5 * (dif / dist) * \
                upwind(dif, b, side)
            for j in range(3):
                if el.nabr[j] == other:
                    FS[L][j] = -FR[i][s1]
                    FG[L][j] = -FR[i][s2] - FR[i][s3]
                    break
        wid = section(r.order, h, r.coeff, 3.0)
        top = M.bed[i].zmin + b
        dif = h if r.zmin - top > 0 else (r.zmin + h) - top
        FR[i][6] = r.KsatV * wid * r.Length * (dif / r.bedThick)

    for i, e in enumerate(M.ele):
        a = abs(e.area)
        for j in range(3):
            DY[i] -= FS[i][j] / a
            DY[2 * N + i] -= FG[i][j] / a
        DY[N + i] /= 1440 * e.Porosity
        DY[2 * N + i] /= 1440 * e.Porosity
        DY[i] /= 1440
    for k, r in enumerate(M.riv):
        W = section(r.order, r.depth, r.coeff, 3.0)
        for j in range(7):
            DY[3 * N + k] -= FR[k][j] / (W * r.Length)
        DY[3 * N + k] /= 1440
        DY[3 * N + R + k] = (DY[3 * N + R + k] - FR[k][7] - FR[k][8]
                             - FR[k][9] - FR[k][10] + FR[k][6]) / \
            (W * M.bed[k].Porosity * r.Length * 1440)
    return dict(DY=[DY], FluxSurf=FS, FluxSub=FG, FluxRiv=FR, EleET=ET,
                EleViR=[ViR], Recharge=[Rech],
                dhBYdx=[[e.dhdx for e in M.ele]],
                dhBYdy=[[e.dhdy for e in M.ele]])


# The state of the comparison: surface, unsaturated, groundwater, stage, bed.
STATE = ([0.0, 0.012, 0.0003, 0.04]
         + [0.8, -0.01, 1.5, 0.3]
         + [5.9, 2.0, 6.0, 5.5]
         + [0.6, 0.0, 1.1]
         + [3.0, 5.5, 4.2])

CASES = {
    # name: interior node, boundary codes, outlet, surface mode, river mode
    "golden_diffusive": ((55.0, 45.0), (0, 1, 3, -2), -1, 2, 2),
    "golden_kinematic": ((50.0, 50.0), (1, -2, 0, 3), -3, 1, 1),
    # Two soils and two channel materials.
    "golden_mixed": ((52.0, 47.0), (0, 3, -2, 1), -1, 2, 2),
}

if __name__ == "__main__":
    for name, (c, bc, outlet, sm, rm) in CASES.items():
        M = catchment(c[0], c[1], bc, outlet, sm, rm, name == "golden_mixed")
        out = rhs(M, STATE, T_EVAL)
        with open(name + ".txt", "w") as fh:
            for table in ("DY", "FluxSurf", "FluxSub", "FluxRiv", "EleET",
                          "EleViR", "Recharge", "dhBYdx", "dhBYdy"):
                for r, row in enumerate(out[table]):
                    for col, v in enumerate(row):
                        fh.write("%s %d %d %.17g\n" % (table, r, col, v))
