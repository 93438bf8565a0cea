#!/usr/bin/env python3
"""Reference values of the land-surface step for tests/model/is_sm_et_test.cpp.

An independent evaluation, in IEEE doubles, of one element over one step:
rain/snow split, snow accumulation and melt, interception capacity, the
combination-formula canopy evaporation, drip and the interception balance.
Prints one C++ initialiser row per case, in the order of the test table.
"""
import math


def step(prep, T, RH, Vel, Rn, LAI, rl, meltf, vegfrac, isfactor, zmax,
         windh, et0cal, IS, snow_g, snow_c, minutes):
    dt = minutes / 1440.0
    es = 611.2 * math.exp(17.67 * T / (243.5 + T))
    P = 101325.0 * math.pow((293.0 - 0.0065 * zmax) / 293.0, 5.26)
    qv = 0.622 * (es * RH) / P
    qvs = 0.622 * es / P
    MF = 5.0 * meltf
    frac = 1.0 if T < -3 else (0.0 if T > 1 else (1.0 - T) / 4.0)
    snow = prep * frac
    snow_g += (1.0 - vegfrac) * snow * dt
    snow_c += vegfrac * snow * dt
    snowmax = 0.003 * LAI * vegfrac if snow_c > 0 else 0.0
    if snow_c > snowmax:
        snow_g = snow_c + snow_g - snowmax
        snow_c = snowmax
    melt = (T - 0.0) * MF if T > 0 else 0.0
    mg, mc = melt, melt
    if snow_g > mg * dt:
        snow_g -= mg * dt
    else:
        mg, snow_g = snow_g / dt, 0.0
    if snow_c > mc * dt:
        snow_c -= mc * dt
    else:
        mc, snow_c = snow_c / dt, 0.0
    ismax = isfactor * LAI * vegfrac
    E = TF = 0.0
    if LAI > 0 and ismax != 0:
        ra = ((math.log(windh / rl) * 56.64) /
              (0.54 * Vel / 1440 / 60 + 1)) / 1440 / 60
        tk = T + 273.15
        c1 = 5.67e-8 * 60 * 2.8 * 1440 * 287.04 / 1004
        c2 = 2.503e6 * 2.503e6 * 0.622 / 461.5 / 1004
        gamma = 1 + c1 * tk ** 4 / (P / ra)
        delta = c2 / tk ** 2 * qvs
        etp = ((qvs - qv) * 3003600 / ra * gamma + Rn * delta) / (
            (delta + gamma) * 2503000000)
        S = min(max(IS, 0.0), ismax)
        E = max(et0cal * vegfrac * math.sqrt(S / ismax) * etp, 0.0)
        TF = 0.0565 * ismax * math.exp(3.89 * IS / ismax) if IS > 0 else 0.0
    TF = max(TF, 0.0)
    if TF * dt > IS:
        TF = IS / dt
    Pc = (1 - frac) * prep * vegfrac + mc
    X = ((Pc - E) - TF) * dt + IS
    if IS >= ismax and Pc >= TF + E:
        case, isval, ret, loss = 1, ismax, (Pc - (TF + E)) + (TF + (IS - ismax) / dt), E
    elif IS >= ismax and X <= 0:
        case, isval = 2, 0.0
        ret = (Pc + IS / dt) * TF / (TF + E)
        E = loss = (Pc + IS / dt) * E / (TF + E)
    elif IS >= ismax:
        case, isval, ret, loss = 3, X, TF, E
    elif X >= ismax:
        case, isval, ret, loss = 4, ismax, (X - ismax) / dt + TF, E
    elif X <= 0:
        case, isval = 5, 0.0
        if E > 0 or TF > 0:
            ret = (Pc + IS / dt) * TF / (TF + E)
            E = (Pc + IS / dt) * E / (TF + E)
        else:
            ret = E = 0.0
        loss = E
    else:
        case, isval, ret, loss = 6, X, TF, E
    net = (1 - frac) * (1 - vegfrac) * prep + ret + mg
    return case, dict(ET0=E, ETloss=loss, TF=ret, IS=isval, NetPrep=net,
                      ISmax=ismax, ISsnowmax=snowmax, SnowGrnd=snow_g,
                      SnowCanopy=snow_c)


# Warm, half-humid day at 500 m with a 2 m/s wind; the canopy holds 2 mm.
warm = dict(T=20.0, RH=0.5, Vel=172800.0, Rn=1.0e7, LAI=4.0, rl=0.1,
            meltf=0.0, vegfrac=0.8, isfactor=0.000625, zmax=500.0,
            windh=10.0, et0cal=1.0, snow_g=0.0, snow_c=0.0)
cases = [
    # name, changes to the warm day
    ("full canopy, heavy rain", dict(prep=0.2, IS=0.003, minutes=60)),
    ("full canopy drains out", dict(prep=0.0, IS=0.002, minutes=720)),
    ("full canopy, dry hour", dict(prep=0.0, IS=0.002, minutes=60)),
    ("half canopy fills", dict(prep=0.1, IS=0.001, minutes=60)),
    ("small store drains out", dict(prep=0.0, IS=0.0001, minutes=720)),
    ("empty canopy, nothing falls", dict(prep=0.0, IS=0.0, minutes=60)),
    ("half canopy, light rain", dict(prep=0.002, IS=0.001, minutes=60)),
    ("dry air", dict(prep=0.0, IS=0.001, minutes=60, RH=0.0)),
    ("melting canopy snow", dict(prep=0.0, IS=0.0005, minutes=180, T=2.0,
                                 meltf=0.01, snow_g=0.3, snow_c=0.002)),
    ("snowfall overloads the canopy", dict(prep=0.1, IS=0.0005, minutes=1440,
                                           T=-5.0)),
]
for name, change in cases:
    args = dict(warm)
    args.update(change)
    case, out = step(**args)
    keys = ["prep", "T", "RH", "meltf", "IS", "snow_g", "snow_c", "minutes"]
    inputs = ", ".join(repr(float(args[k])) for k in keys)
    outs = ", ".join(repr(out[k]) for k in
                     ["ET0", "ETloss", "TF", "IS", "NetPrep", "ISmax",
                      "ISsnowmax", "SnowGrnd", "SnowCanopy"])
    print(f'    {{"{name}", {case}, {inputs},\n     {outs}}},')
