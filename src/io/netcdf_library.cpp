// The library beneath the NetCDF-4 result files, at the end of the process.
#include "io/netcdf_library.hpp"

#include <dlfcn.h>

void LeaveNetcdfFilesAtExit() {
  // The function is looked up where NetCDF loaded the library, so that no
  // HDF5 headers are needed to build.
  static const bool asked = [] {
    using DontAtExit = int (*)();
    if (void* f = ::dlsym(RTLD_DEFAULT, "H5dont_atexit")) {
      (void)reinterpret_cast<DontAtExit>(f)();
    }
    return true;
  }();
  (void)asked;
}
