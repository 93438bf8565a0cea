// Synthetic watershed projects for examples, tests and benchmarks.
//
// The catchment is a V-shaped valley: two hillslopes fall towards a channel
// that runs down the middle of the valley to an outlet at the valley mouth.
// A side valley on the left hillslope carries a tributary that joins the main
// channel. The mesh is a regular grid of cells, each split into two
// counter-clockwise triangles, so every river segment lies on an element edge
// with one bank element on either side. Classes, macropores, boundary
// conditions and a synthetic but plausible weather record complete the
// project. Everything is deterministic for a given set of options and seed,
// and the land-cover and soil maps and the weather do not depend on the mesh
// resolution, so projects of different sizes describe the same catchment.
//
// Generate() builds the project in the records the input reader fills;
// Write() puts it into the ten project files. Tests may change the records
// between the two calls. The library zelm_gen_lib holds them, linked by the
// generator program, the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "model/zelm.hpp"

namespace zelm_gen {

// Kinds of mesh: right triangles in square cells (the default; the
// diagonals of the cells mirror about the channel), the same cells split
// along their other diagonal, or equilateral triangles in staggered columns.
enum class Mesh { kGrid, kGridOtherDiagonal, kEquilateral };

// What to build. Lengths in metres, times in days unless stated.
struct Options {
  int elements = 300;  // requested number of triangles (about)
  Mesh mesh = Mesh::kGrid;
  int columns = 0, rows = 0;   // grid size; 0: from elements and the shape
  std::uint64_t seed = 1;      // weather, class patches, terrain roughness
  double days = 21;            // simulated span
  double start_doy = 60;       // calendar day at model time 0 (1 March)
  double width = 1000;         // ridge to ridge, across the valley
  double length = 1500;        // valley head to valley mouth
  double hill_slope = 0.15;    // slope of the hillslopes towards the channel
  double valley_slope = 0.02;  // slope of the valley floor towards the mouth
  bool tributary = true;       // side valley with a tributary channel
  bool terrain_noise = true;   // small random roughness of the ground surface
  int surf_mode = 2;           // overland flow: 1 kinematic, 2 diffusion wave
  int riv_mode = 2;            // channel flow: 1 kinematic, 2 diffusion wave
  int outlet_code = -3;        // -1 depth, -2 discharge, -3 normal, -4 critical
  double et_step = 60;         // land-surface step, minutes
  int output_interval = 60;    // averaging interval of the result files, min
  // Minutes between output times; 0 takes the interval. The result files
  // hold interval means only at a spacing of 1 (each line is the sum over
  // the output times of its interval divided by the interval in minutes);
  // the zelm_gen program takes 1 unless told otherwise.
  int output_spacing = 0;
  double reltol = 1e-3;  // solver relative tolerance
  double abstol = 1e-4;  // solver absolute tolerance, metres
  double init_step = 1;  // first solver step, minutes
  double max_step = 30;  // largest solver step, minutes
};

// A generated project: the records as the input reader will fill them (the
// element table holds the mesh elements only, no bed records) and a few
// facts about the layout.
struct Project {
  model_data_structure model;
  Control_Data control;
  int nx = 0, ny = 0;  // grid cells across and along the valley
  int outlet = 0;      // 1-based number of the outlet segment
  int junction = 0;    // 1-based segment that receives the tributary
  double area = 0;     // plan area of the catchment, m2
};

namespace detail {
// A number uniformly distributed in [0, 1), fixed by the seed, the stream
// and the index: the generator's source of every random choice.
double Uniform(std::uint64_t seed, std::uint64_t stream, std::uint64_t n);
}  // namespace detail

// The project of the options.
Project Generate(const Options& o);
// Writes the ten project files, each named prefix followed by its extension.
void Write(const Project& p, const std::string& prefix);

}  // namespace zelm_gen
