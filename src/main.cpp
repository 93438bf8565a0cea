// Program entry: everything lives in the run driver of the model library.
#include "zelm.hpp"

int main(int argc, char** argv) { return zelm_main(argc, argv); }
