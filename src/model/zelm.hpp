// Every part of the watershed model at once, for the tests, tools and
// benchmarks that reach into all of them: the records (model.hpp), fatal
// conditions, the reader, initialization, the right-hand side, the land
// surface, the series, the result files and the run driver. The program's
// own sources include only the parts they use.
#pragma once

#include "io/print.hpp"
#include "io/read_alloc.hpp"
#include "model/fatal.hpp"
#include "model/flux_laws.hpp"
#include "model/initialize.hpp"
#include "model/is_sm_et.hpp"
#include "model/model.hpp"
#include "model/outputs.hpp"
#include "model/rhs.hpp"
#include "model/series.hpp"
#include "run/run.hpp"
#include "solver/guarded_rhs.hpp"
#include "solver/threads.hpp"
