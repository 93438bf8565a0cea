// The library beneath the NetCDF-4 result files, at the end of the process.
#pragma once

// The HDF5 library beneath NetCDF-4 closes the files it still holds when
// the process ends. A file whose last write failed (a full disk) cannot be
// closed, and that clean-up then crashed the process after its fatal line.
// Asked before the library starts (before the first NetCDF call), it leaves
// the files as they stand on disk, each synchronised up to its last complete
// time. Calling it again, or after the library started, changes nothing.
void LeaveNetcdfFilesAtExit();
