// Runs over several processes: one watershed split into parts, each part's
// stores integrated by its own process as a piece of one distributed state
// (mpirun -n P zelm PROJECT), and ensembles of one project whose members
// differ in their calibration multipliers, spread over the processes
// (zelm --ensemble=MEMBERS PROJECT, with or without mpirun).
#pragma once

// True when the process was started by an MPI launcher.
bool LaunchedByMpi();

// True when the command line asks for an ensemble (--ensemble=MEMBERS).
bool AsksForEnsemble(int argc, char** argv);

// The whole program for a process started by an MPI launcher, or for an
// ensemble: parses the options, runs the project split over the processes
// or the ensemble's members, and returns the process status. Standard
// output carries exactly what a run in one process writes, from the first
// process alone; every process ends with the same status.
int ZelmParallelMain(int argc, char** argv);
