// Program entry: everything lives in the run driver of the model library.
#include <cstdio>

#include "zelm.hpp"

int main(int argc, char** argv) {
  // Every console line reaches a log as soon as it is complete.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  return zelm_main(argc, argv);
}
