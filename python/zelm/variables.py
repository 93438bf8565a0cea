"""The result variables of a run, in the order of the model's result slots.

Each entry names the text result file's extension, the variable name used in
the NetCDF file and in the datasets of this package, its long name, its units
and whether it lives on elements ("element") or river segments ("segment").
"""

from collections import namedtuple

Result = namedtuple("Result", "ext name long_name units location")

RESULTS = [
    Result(".GW", "groundwater_height",
           "height of the water table above the aquifer bottom", "m", "element"),
    Result(".surf", "surface_water_depth", "ponded surface water depth", "m",
           "element"),
    Result(".et0", "canopy_evaporation", "evaporation from the canopy",
           "m day-1", "element"),
    Result(".et1", "transpiration", "transpiration", "m day-1", "element"),
    Result(".et2", "ground_evaporation", "evaporation from the ground",
           "m day-1", "element"),
    Result(".is", "interception_storage", "interception storage", "m",
           "element"),
    Result(".snow", "snow_storage",
           "snow water equivalent on the ground and in the canopy", "m",
           "element"),
    Result(".rivFlx0", "channel_inflow",
           "channel inflow from upstream segments (negative into the segment)",
           "m3 day-1", "segment"),
    Result(".rivFlx1", "channel_discharge",
           "channel discharge downstream or through the outlet", "m3 day-1",
           "segment"),
    Result(".rivFlx2", "overland_exchange_left",
           "overland exchange with the left bank element (positive from river "
           "to element)", "m3 day-1", "segment"),
    Result(".rivFlx3", "overland_exchange_right",
           "overland exchange with the right bank element (positive from river "
           "to element)", "m3 day-1", "segment"),
    Result(".rivFlx4", "channel_groundwater_exchange_left",
           "groundwater exchange of the channel with the left bank element",
           "m3 day-1", "segment"),
    Result(".rivFlx5", "channel_groundwater_exchange_right",
           "groundwater exchange of the channel with the right bank element",
           "m3 day-1", "segment"),
    Result(".rivFlx6", "channel_bed_leakage",
           "leakage from the channel into its bed", "m3 day-1", "segment"),
    Result(".rivFlx7", "bed_groundwater_exchange_left",
           "groundwater exchange of the river bed with the left bank element",
           "m3 day-1", "segment"),
    Result(".rivFlx8", "bed_groundwater_exchange_right",
           "groundwater exchange of the river bed with the right bank element",
           "m3 day-1", "segment"),
    Result(".rivFlx9", "bed_outflow",
           "bed flow to the bed of the downstream segment", "m3 day-1",
           "segment"),
    Result(".rivFlx10", "bed_inflow",
           "bed inflow from upstream beds (negative into the segment)",
           "m3 day-1", "segment"),
    Result(".stage", "river_stage", "river stage above the channel bed", "m",
           "segment"),
    Result(".unsat", "unsaturated_storage",
           "unsaturated-zone storage as a thickness of filled pore space", "m",
           "element"),
    Result(".Rech", "recharge",
           "recharge from the unsaturated to the saturated zone", "m day-1",
           "element"),
    Result(".rbed", "bed_water_table",
           "water table beneath the river bed above its aquifer bottom", "m",
           "segment"),
    Result(".infil", "infiltration", "infiltration into the unsaturated zone",
           "m day-1", "element"),
]

BY_NAME = {r.name: r for r in RESULTS}
BY_EXT = {r.ext: r for r in RESULTS}


def lookup(key):
    """The result of a variable name or a file extension (with or without
    its leading point)."""
    if key in BY_NAME:
        return BY_NAME[key]
    ext = key if key.startswith(".") else "." + key
    if ext in BY_EXT:
        return BY_EXT[ext]
    raise KeyError(f"no result variable or result file '{key}'")


def interval_of(control, result):
    """Switch state and output interval (minutes) of a result in a run
    control, as the model's writer reads them; None when not written."""
    slot = RESULTS.index(result)
    if slot == 0:
        on, intv = control["gwD"], control["gwDInt"]
    elif slot == 1:
        on, intv = control["surfD"], control["surfDInt"]
    elif 2 <= slot <= 4:
        on, intv = control["et"][slot - 2], control["etInt"]
    elif slot == 5:
        on, intv = control["IsD"], control["IsDInt"]
    elif slot == 6:
        on, intv = control["snowD"], control["snowDInt"]
    elif 7 <= slot <= 16:
        on, intv = control["rivFlx"][slot - 7], control["rivFlxInt"]
    elif slot == 17:  # bed inflow: the receiving end of the bed outflow
        on, intv = control["rivFlx"][9], control["rivFlxInt"]
    elif slot in (18, 21):
        on, intv = control["rivStg"], control["rivStgInt"]
    elif slot == 19:
        on, intv = control["usD"], control["usDInt"]
    else:  # 20, 22
        on, intv = control["Rech"], control["RechInt"]
    return intv if on == 1 and intv > 0 else None
