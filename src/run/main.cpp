// Program entry: everything lives in the run driver of the model library.
#include <cstdio>

#include "model/model.hpp"
#include "parallel/mpi_run.hpp"
#include "run/run.hpp"

int main(int argc, char** argv) {
  // Every console line reaches a log as soon as it is complete.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // Started by an MPI launcher: the run is split over its processes.
  // An ensemble spreads its members over the processes, when there are any.
  if (LaunchedByMpi() || AsksForEnsemble(argc, argv)) {
    return ZelmParallelMain(argc, argv);
  }
  return zelm_main(argc, argv);
}
