// Program entry: everything lives in the run driver of the model library.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "model/model.hpp"
#include "parallel/mpi_run.hpp"
#include "run/run.hpp"

int main(int argc, char** argv) {
  // Threads waiting for work sleep rather than spin, unless the environment
  // asks otherwise: on a machine shared with other work a spinning thread
  // takes the core of the thread it waits for. The OpenMP runtime reads the
  // policy when it is loaded, before main, so the program starts itself
  // again with it set (once: the variable is then there).
  if (std::getenv("OMP_WAIT_POLICY") == nullptr &&
      setenv("OMP_WAIT_POLICY", "PASSIVE", 0) == 0) {
    execv("/proc/self/exe", argv);
    // Not started again (no /proc): run with the runtime's own policy.
  }
  // Every console line reaches a log as soon as it is complete.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // Started by an MPI launcher: the run is split over its processes.
  // An ensemble spreads its members over the processes, when there are any.
  if (LaunchedByMpi() || AsksForEnsemble(argc, argv)) {
    return ZelmParallelMain(argc, argv);
  }
  return zelm_main(argc, argv);
}
