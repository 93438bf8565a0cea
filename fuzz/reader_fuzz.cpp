// Fuzz target for the input reader. An input is the ten project files in
// reading order (.riv .mesh .att .soil .geol .lc .forc .ibc .para .calib)
// joined by '|' bytes; a file whose part is missing is missing on disk.
//
// A read must either stop with a ZelmExit or leave records that every later
// stage may index without checking anything itself: that promise is verified
// here, then the series are looked up and advanced and the tables released.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "model/zelm.hpp"

namespace {

// Turns one byte string into project files on disk, has read_alloc read them, and traps when the
// outcome breaks the reader's contract. Project supplies one path prefix for the whole process, so
// each input overwrites or removes the files of the one before. After a normal return CheckRecords
// has to pass before Exercise runs its lookups over the tables, and FreeData comes last. A
// ZelmExit ends the input early, once its status and message have been checked.
const char* const kExts[] = {".riv", ".mesh", ".att", ".soil", ".geol",
                             ".lc",  ".forc", ".ibc", ".para", ".calib"};

// The static is set up on the first call only, so mkdtemp runs once per process and processes
// fuzzing side by side do not share files.
const std::string& Project() {
  static const std::string name = [] {
    char dir[] = "/tmp/zelm-reader-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    return std::string(dir) + "/p";
  }();
  return name;
}

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "reader left a broken record: %s\n", what);
  __builtin_trap();
}

void Expect(bool ok, const char* what) {
  if (!ok) Broken(what);
}

// Record numbers count from 1: with size 3, 1 to 3 pass while 0 and 4 fail, and an empty table
// accepts no number.
bool In(int v, int size) { return v >= 1 && v <= size; }

void CheckSeries(const std::vector<TSD>& table, int count, const char* what) {
  Expect(table.size() == static_cast<size_t>(count), what);
  for (const TSD& s : table) {
    Expect(s.length >= 1 && s.TS.size() == static_cast<size_t>(s.length) &&
               s.iCounter == 0,
           what);
    for (int j = 1; j < s.length; ++j) {
      // Equal neighbouring times pass; a falling or NaN time does not. A series of one row skips
      // this loop, so the finite test below is what covers it.
      Expect(s.TS[j][0] >= s.TS[j - 1][0], what);
    }
    for (const auto& row : s.TS) {
      Expect(std::isfinite(row[0]) && std::isfinite(row[1]), what);
    }
  }
}

// Table sizes are compared first because the loops further down index by the counts. A negative
// count cast to size_t becomes huge and matches no table.
void CheckRecords(const model_data_structure& m, const Control_Data& c) {
  Expect(m.Riv.size() == size_t(m.NumRiv), "Riv size");
  Expect(m.Riv_Shape.size() == size_t(m.NumRivShape), "Riv_Shape size");
  Expect(m.Riv_Mat.size() == size_t(m.NumRivMaterial), "Riv_Mat size");
  Expect(m.Riv_IC.size() == size_t(m.NumRivIC), "Riv_IC size");
  Expect(m.Ele.size() == size_t(m.NumEle) + size_t(m.NumRiv), "Ele size");
  Expect(m.Node.size() == size_t(m.NumNode), "Node size");
  Expect(m.Ele_IC.size() == size_t(m.NumEle), "Ele_IC size");
  Expect(m.Soil.size() == size_t(m.NumSoil), "Soil size");
  Expect(m.Geol.size() == size_t(m.NumGeol), "Geol size");
  Expect(m.windH.size() == size_t(m.NumWindVel), "windH size");
  Expect(m.ISFactor.size() == size_t(m.NumLC), "ISFactor size");
  CheckSeries(m.TSD_Riv, m.NumRivBC, "TSD_Riv");
  CheckSeries(m.TSD_Prep, m.NumPrep, "TSD_Prep");
  CheckSeries(m.TSD_Temp, m.NumTemp, "TSD_Temp");
  CheckSeries(m.TSD_Humidity, m.NumHumidity, "TSD_Humidity");
  CheckSeries(m.TSD_WindVel, m.NumWindVel, "TSD_WindVel");
  CheckSeries(m.TSD_Rn, m.NumRn, "TSD_Rn");
  CheckSeries(m.TSD_G, m.NumG, "TSD_G");
  CheckSeries(m.TSD_Pressure, m.NumP, "TSD_Pressure");
  CheckSeries(m.TSD_LAI, m.NumLC, "TSD_LAI");
  CheckSeries(m.TSD_RL, m.NumLC, "TSD_RL");
  CheckSeries(m.TSD_MeltF, m.NumMeltF, "TSD_MeltF");
  CheckSeries(m.TSD_Source, m.NumSource, "TSD_Source");
  CheckSeries(m.TSD_EleBC, m.Num1BC + m.Num2BC, "TSD_EleBC");

  for (const river_shape& r : m.Riv_Shape) {
    Expect(r.interpOrd >= 1 && r.interpOrd <= 4, "river shape order");
  }
  for (double h : m.windH) Expect(h > 0, "wind measurement height");
  for (const TSD& s : m.TSD_RL) {
    for (const auto& row : s.TS) Expect(row[1] > 0, "roughness length");
  }

  // A class must lie within both the per-class series and LandC, so the smaller bounds it: with
  // NumLC 5 and 3 entries in LandC, class 4 fails.
  const int lc = std::min(m.NumLC, static_cast<int>(m.LandC.size()));
  for (int k = 0; k < m.NumEle; ++k) {
    const element& e = m.Ele[k];
    for (int j = 0; j < 3; ++j) {
      Expect(In(e.node[j], m.NumNode), "element vertex");
      // Only the upper end is tested: a number below 1 names no element and is let through.
      Expect(e.nabr[j] <= m.NumEle, "element neighbour");
    }
    Expect(In(e.soil, m.NumSoil), "soil class");
    Expect(In(e.geol, m.NumGeol), "geology class");
    Expect(In(e.LC, lc), "land-cover class");
    Expect(In(e.prep, m.NumPrep) && In(e.temp, m.NumTemp) &&
               In(e.humidity, m.NumHumidity) && In(e.WindVel, m.NumWindVel) &&
               In(e.Rn, m.NumRn) && In(e.meltF, m.NumMeltF),
           "element series");
  }
  for (const river_segment& s : m.Riv) {
    Expect(In(s.FromNode, m.NumNode) && In(s.ToNode, m.NumNode), "river node");
    Expect(s.LeftEle <= m.NumEle && s.RightEle <= m.NumEle, "river bank");
    Expect(s.LeftEle >= 1 || s.RightEle >= 1, "river banks");
    Expect(s.down <= m.NumRiv, "downstream segment");
    Expect(In(s.shape, m.NumRivShape), "river shape");
    Expect(In(s.material, m.NumRivMaterial), "river material");
    if (s.down == -1 || s.down == -2) {
      Expect(In(s.BC, m.NumRivBC), "river boundary series");
    }
    if (c.init_type == 1) Expect(In(s.IC, m.NumRivIC), "river IC");
  }

  Expect(c.outtype == 0 && c.a > 0 && c.b > 0 && c.ETStep > 0, "run control");
  // Ten steps need eleven times. This also makes sure Tout[0] exists before the next check reads
  // it.
  Expect(c.NumSteps >= 0 && c.Tout.size() == size_t(c.NumSteps) + 1,
         "Tout size");
  Expect(c.Tout[0] == c.StartTime, "Tout start");
  for (size_t i = 0; i < c.Tout.size(); ++i) {
    Expect(std::isfinite(c.Tout[i]), "Tout finite");
    if (i > 0) Expect(c.Tout[i] >= c.Tout[i - 1], "Tout order");
  }
}

// Looks every series up and advances the cursors over the run, as the right-
// hand side, the land-surface step and the driver will.
void Exercise(model_data_structure& m, const Control_Data& c) {
  double sink = 0;
  auto look = [&](const std::vector<TSD>& t, double time) {
    for (const TSD& s : t) sink += Interpolation(&s, time);
  };
  // Caps the run at 64 sampled times: 1000 entries give stride 16 and 63 samples, 63 entries give
  // stride 1 and are all used. The last entry can be skipped.
  const size_t stride = c.Tout.size() / 64 + 1;
  for (size_t i = 0; i < c.Tout.size(); i += stride) {
    const double t = c.Tout[i];
    for (const auto* table :
         {&m.TSD_Prep, &m.TSD_Temp, &m.TSD_Humidity, &m.TSD_WindVel, &m.TSD_Rn,
          &m.TSD_G, &m.TSD_Pressure, &m.TSD_LAI, &m.TSD_RL, &m.TSD_MeltF,
          &m.TSD_Source, &m.TSD_EleBC, &m.TSD_Riv}) {
      look(*table, t);
    }
    update(t, &m);
  }
  if (sink == 12345.6789) std::fputc(' ', stderr);  // keep the lookups
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& project = Project();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  bool more = true;
  for (const char* ext : kExts) {
    const std::string path = project + ext;
    if (!more) {
      // A file left by an earlier input would otherwise be read as part of this one; it may not
      // exist, so the result is not looked at.
      unlink(path.c_str());
      continue;
    }
    const size_t bar = rest.find('|');
    // Without a further bar this takes all that remains. For a|b the .riv file gets a, .mesh gets
    // b and the other eight are removed; bytes after a tenth bar are dropped.
    const std::string_view part = rest.substr(0, bar);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    std::fwrite(part.data(), 1, part.size(), f);
    std::fclose(f);
    if (bar == std::string_view::npos) {
      more = false;
    } else {
      rest.remove_prefix(bar + 1);
    }
  }

  model_data_structure m;
  Control_Data c;
  // The dialogue of a batch run: nothing waits for the operator.
  RunConsole console;
  console.dialogue = RunConsole::Dialogue::kBatch;
  // Only a ZelmExit counts as an orderly stop; any other exception leaves the function and ends
  // the process, which the fuzzer reports.
  try {
    read_alloc(project.c_str(), &m, &c, console);
  } catch (const ZelmExit& e) {
    const std::string& text = e.message();
    // Every stop is status 1 with a single line (or silent, river file).
    Expect(e.status() == 1, "exit status");
    if (!text.empty()) {
      Expect(text.rfind("\n  Fatal Error: ", 0) == 0 && text.back() == '\n',
             "message shape");
      // The search starts at 1 to step over the leading newline, so the first one found has to be
      // the last character.
      Expect(text.find('\n', 1) == text.size() - 1, "message on one line");
    }
    return 0;
  }
  CheckRecords(m, c);
  Exercise(m, c);
  FreeData(&m, &c);
  return 0;
}
