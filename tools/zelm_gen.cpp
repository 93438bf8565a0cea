// zelm_gen: writes a synthetic V-shaped valley project of a requested size.
//
//   zelm_gen [options] PREFIX
//
// writes PREFIX.riv, PREFIX.mesh, ... PREFIX.calib (the ten project files).
#include "zelm_gen.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tilted_v.hpp"

namespace {

// The bracketed defaults are plain text, repeated by hand from Options and TiltedVOptions, so a
// changed default has to be changed here too. The 1 for --output-spacing is the exception: it
// matches the value main() sets, not the 0 in Options.
const char kUsage[] =
    "Usage: zelm_gen [options] PREFIX\n"
    "Writes the ten files of a synthetic valley project, each named PREFIX\n"
    "followed by its extension (PREFIX may hold a directory part).\n"
    "Options (defaults in brackets):\n"
    "  --elements N        number of triangles, about (300; 24 to 4000000)\n"
    "  --seed S            weather, class patches and terrain roughness (1)\n"
    "  --days D            simulated span in days (21)\n"
    "  --start-doy D       calendar day at the start of the run (60)\n"
    "  --surf-mode M       overland flow: 1 kinematic, 2 diffusion wave (2)\n"
    "  --riv-mode M        channel flow: 1 kinematic, 2 diffusion wave (2)\n"
    "  --outlet C          outlet condition: -1 depth, -2 discharge,\n"
    "                      -3 normal depth, -4 critical depth (-3)\n"
    "  --et-step MIN       land-surface step in minutes (60)\n"
    "  --output MIN        averaging interval of the result files, min (60)\n"
    "  --output-spacing MIN  minutes between output times (1: every line of\n"
    "                      a result file holds the mean over its interval)\n"
    "  --reltol R          solver relative tolerance (1e-3)\n"
    "  --abstol A          solver absolute tolerance in metres (1e-4)\n"
    "  --init-step MIN     first solver step in minutes (1)\n"
    "  --max-step MIN      largest solver step in minutes (30)\n"
    "  --width M           ridge to ridge in metres (1000)\n"
    "  --length M          valley head to mouth in metres (1500)\n"
    "  --no-tributary      no side valley and no tributary\n"
    "  --mesh KIND         grid: right triangles in square cells, their\n"
    "                      diagonals mirrored about the channel (default);\n"
    "                      grid-other: the cells split along the other\n"
    "                      diagonal; equilateral: equilateral triangles in\n"
    "                      staggered columns (needs --no-tributary; the\n"
    "                      default of --tilted-v)\n"
    "  --equilateral       the same as --mesh equilateral\n"
    "  --smooth            no terrain roughness\n"
    "  --tilted-v          instead of the valley, the tilted V catchment:\n"
    "                      two impermeable planes 800 m x 1000 m sloping\n"
    "                      0.05 to a channel sloping 0.02, rain of 3e-6 m/s\n"
    "                      for 90 of 180 minutes, output every minute\n"
    "                      (--elements default 4000; --mesh, --surf-mode,\n"
    "                      --riv-mode, --reltol and --abstol apply)\n"
    "  --help              this text\n";

// Accepts the text only when strtod consumes all of it: "12x" leaves end at the x, and an empty
// text leaves end at s. strtod reports out-of-range values through errno alone, which is why it is
// cleared first.
bool ParseDouble(const char* s, double* v) {
  char* end = nullptr;
  errno = 0;
  *v = std::strtod(s, &end);
  return end != s && *end == '\0' && errno == 0;
}

// Whole decimal numbers only, by the same tests as ParseDouble: "1e3" stops at the e and is
// refused here, although --days would take it.
bool ParseLong(const char* s, long long* v) {
  char* end = nullptr;
  errno = 0;
  *v = std::strtoll(s, &end, 10);
  return end != s && *end == '\0' && errno == 0;
}

}  // namespace

// Exit status: 0 after success or --help, 2 for a bad command line or options the generator
// refuses, 1 for other failures such as a file that cannot be written.
int main(int argc, char** argv) {
  zelm_gen::Options o;
  // These flags record what was given explicitly, because the tilted V has its own defaults for
  // elements and mesh and the values in o cannot tell a default from a request.
  bool tilted_v = false, elements_given = false, mesh_given = false;
  // One output time a minute: the result lines are interval means.
  o.output_spacing = 1;
  std::string prefix;
  // Options and PREFIX may come in any order. A repeated option overwrites the earlier value,
  // while a second PREFIX is an error.
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--no-tributary") {
      o.tributary = false;
      continue;
    }
    // Outside --tilted-v this also needs --no-tributary, since Generate() refuses a tributary on
    // the equilateral mesh; TiltedV() turns the tributary off itself.
    if (a == "--equilateral") {
      o.mesh = zelm_gen::Mesh::kEquilateral;
      mesh_given = true;
      continue;
    }
    if (a == "--smooth") {
      o.terrain_noise = false;
      continue;
    }
    if (a == "--tilted-v") {
      tilted_v = true;
      continue;
    }
    // Whatever does not start with two dashes is taken as the PREFIX.
    if (a.rfind("--", 0) != 0) {
      if (!prefix.empty()) {
        std::fprintf(stderr, "zelm_gen: more than one PREFIX given\n%s",
                     kUsage);
        return 2;
      }
      prefix = a;
      continue;
    }
    // The options without a value have all been handled above, so what remains must be followed by
    // one.
    if (k + 1 >= argc) {
      std::fprintf(stderr, "zelm_gen: %s needs a value\n", a.c_str());
      return 2;
    }
    // The next argument is taken whatever it looks like: in "--seed --days 5" the seed's value is
    // "--days", which then fails as a number.
    const char* val = argv[++k];
    double d = 0;
    long long n = 0;
    bool ok = true;
    if (a == "--mesh") {
      const std::string kind = val;
      if (kind == "grid") {
        o.mesh = zelm_gen::Mesh::kGrid;
      } else if (kind == "grid-other") {
        o.mesh = zelm_gen::Mesh::kGridOtherDiagonal;
      } else if (kind == "equilateral") {
        o.mesh = zelm_gen::Mesh::kEquilateral;
      } else {
        std::fprintf(stderr,
                     "zelm_gen: --mesh: expected grid, grid-other or "
                     "equilateral, found \"%s\"\n",
                     val);
        return 2;
      }
      // Needed even for "grid": o.mesh already holds that value, and only the flag makes it
      // replace the equilateral default of the tilted V.
      mesh_given = true;
      continue;
    }
    if (a == "--elements" || a == "--surf-mode" || a == "--riv-mode" ||
        a == "--outlet" || a == "--output" || a == "--output-spacing" ||
        a == "--seed") {
      ok = ParseLong(val, &n);
      if (ok && a == "--seed") {
        // The seed keeps the full non-negative range of long long and skips the limit that applies
        // to the int options.
        ok = n >= 0;
        o.seed = static_cast<std::uint64_t>(n);
      } else if (ok) {
        // Keeps the value within a 32-bit int before it is used. The real limits of each option,
        // such as 24 to 4000000 elements, are checked by Generate().
        ok = n >= -1000000000LL && n <= 1000000000LL;
        const int i = static_cast<int>(n);
        if (a == "--elements") {
          o.elements = i;
          elements_given = true;
        }
        if (a == "--surf-mode") o.surf_mode = i;
        if (a == "--riv-mode") o.riv_mode = i;
        if (a == "--outlet") o.outlet_code = i;
        if (a == "--output") o.output_interval = i;
        if (a == "--output-spacing") o.output_spacing = i;
      }
    } else if (a == "--days" || a == "--start-doy" || a == "--et-step" ||
               a == "--reltol" || a == "--abstol" || a == "--init-step" ||
               a == "--max-step" || a == "--width" || a == "--length") {
      // The fields are assigned even when parsing failed; the check of ok below ends the program
      // before they are used.
      ok = ParseDouble(val, &d);
      if (a == "--days") o.days = d;
      if (a == "--start-doy") o.start_doy = d;
      if (a == "--et-step") o.et_step = d;
      if (a == "--reltol") o.reltol = d;
      if (a == "--abstol") o.abstol = d;
      if (a == "--init-step") o.init_step = d;
      if (a == "--max-step") o.max_step = d;
      if (a == "--width") o.width = d;
      if (a == "--length") o.length = d;
    } else {
      std::fprintf(stderr, "zelm_gen: unknown option %s\n%s", a.c_str(),
                   kUsage);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "zelm_gen: %s: not a valid number: \"%s\"\n",
                   a.c_str(), val);
      return 2;
    }
  }
  if (prefix.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    zelm_gen::TiltedVOptions v;
    if (tilted_v) {
      // Without --elements the tilted V keeps its 4000; copying o.elements regardless would bring
      // in the valley's 300.
      if (elements_given) v.elements = o.elements;
      if (mesh_given) v.mesh = o.mesh;
      // These four have equal defaults in both structures, so they can be copied without knowing
      // whether they were given.
      v.surf_mode = o.surf_mode;
      v.riv_mode = o.riv_mode;
      v.reltol = o.reltol;
      v.abstol = o.abstol;
    }
    // The project is built before anything touches the disk, so refused options leave no directory
    // or file behind.
    const zelm_gen::Project p =
        tilted_v ? zelm_gen::TiltedV(v) : zelm_gen::Generate(o);
    // The directory of the prefix is created when it does not exist yet.
    const std::filesystem::path dir =
        std::filesystem::path(prefix).parent_path();
    // For "out/v" the parent is "out"; a bare "v" has an empty parent path and needs no directory.
    if (!dir.empty()) std::filesystem::create_directories(dir);
    zelm_gen::Write(p, prefix);
    // The span comes from v for the tilted V, as o.days still holds the valley's value: 180 / 1440
    // prints as 0.125 days. Its area of 1600 m by 1000 m prints as 1.600 km2.
    std::printf(
        "%s: %d elements (%d x %d cells), %d nodes, %d river segments "
        "(outlet %d), %.3f km2, %g days\n",
        prefix.c_str(), p.model.NumEle, p.nx, p.ny, p.model.NumNode,
        p.model.NumRiv, p.outlet, p.area / 1e6,
        tilted_v ? v.minutes / 1440 : o.days);
  } catch (const std::invalid_argument& e) {
    // This handler must precede the one for std::exception, the base class, which would otherwise
    // catch refused options and return 1.
    std::fprintf(stderr, "zelm_gen: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelm_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
