// Reading a project into the model and run-control records, the output-time
// list, refusal of bad input, and release of the tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/zelm.hpp"

namespace {

namespace fs = std::filesystem;

// The ten files that make up a project. Demo loads one fixture file for each entry, and the
// missing-file test takes the entries away one at a time. An extension added here therefore needs
// a fixture under reader/demo and a reader that refuses to run without that file.
const char* const kExts[] = {".riv", ".mesh", ".att", ".soil", ".geol",
                             ".lc",  ".forc", ".ibc", ".para", ".calib"};

using Files = std::map<std::string, std::string>;  // extension -> content

// Binary mode keeps line ends exactly as they are on disk. A file that cannot be opened yields an
// empty string instead of an error, so a missing fixture shows up later, as an edit that finds no
// match or a reading that is refused.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns a fresh copy on each call, so a test can edit or erase entries without touching another
// test's input. ZELM_TEST_DATA has to be supplied by the build as the path of the test data
// directory.
Files Demo() {
  Files files;
  for (const char* ext : kExts) {
    files[ext] = Slurp(fs::path(ZELM_TEST_DATA) / "reader" / "demo" /
                       (std::string("demo") + ext));
  }
  return files;
}

// Replaces the one occurrence of `from` in `text`; a fixture edit that no
// longer matches exactly once fails the test instead of testing nothing.
std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  // The text is searched as raw characters, spaces and line ends included, so `from` has to repeat
  // the fixture's column spacing exactly. "2   5 1" does not match "2 5 1", although the reader
  // would take both for the same values.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no \"" << from << "\" in the fixture";
  // EXPECT_NE records the failure but does not stop the function. Without this return, replace()
  // would get npos as its position and throw std::out_of_range.
  if (at == std::string::npos) return text;
  // The second search starts one character after the first match, so overlapping occurrences count
  // as duplicates too. A duplicate marks the test as failed, and the first occurrence is still
  // replaced.
  EXPECT_EQ(text.find(from, at + 1), std::string::npos)
      << "\"" << from << "\" occurs more than once";
  return text.replace(at, from.size(), to);
}

// Splits at any white space: blanks, tabs, line feeds and carriage returns alike. Runs of white
// space give no empty tokens, and a text without any token gives an empty vector.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string t; s >> t;) out.push_back(t);
  return out;
}

// Puts `sep` between tokens and none after the last one; callers that want a closing line end add
// it themselves. An empty list gives an empty string.
std::string Join(const std::vector<std::string>& tokens, const char* sep) {
  std::string s;
  for (size_t i = 0; i < tokens.size(); ++i) s += (i ? sep : "") + tokens[i];
  return s;
}

// A project written to a fresh directory; the project name carries the
// directory part, as a user running from elsewhere would give it.
class Project {
 public:
  // mkdtemp overwrites the six X characters in the buffer it is given, so the template has to be a
  // writable string, and dir_ may be set from it only after the call. The unique directory lets
  // tests run side by side without sharing files.
  explicit Project(const Files& files) {
    std::string tmpl = (fs::temp_directory_path() / "zelm-reader-XXXXXX");
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    dir_ = tmpl;
    for (const auto& [ext, text] : files) {
      // The stream is a temporary that is destroyed at the end of this statement, which flushes
      // and closes the file before anything reads it. Binary mode lets the CR LF variant reach the
      // disk unchanged.
      std::ofstream(dir_ / ("demo" + ext), std::ios::binary) << text;
    }
  }
  // Removes whatever the directory holds by then, including the directory, named pipe or symbolic
  // link a test has put in place of a file. For a link, remove_all deletes the link itself and
  // leaves its target alone. It also runs when a refused reading throws.
  ~Project() { fs::remove_all(dir_); }
  // The project name is the common path without an extension; the extension, dot included, is
  // appended to it. The reader's messages repeat this name, so expected texts are built from
  // name() and not from a fixed path.
  std::string name() const { return (dir_ / "demo").string(); }
  std::string path(const char* ext) const { return name() + ext; }

 private:
  // Owned by this object: the directory exists from construction to destruction, so a Project has
  // to stay in scope for as long as its files are to be read.
  fs::path dir_;
};

// Keeps the two records that read_alloc fills side by side, so that one reading can be returned,
// dumped and compared as a unit.
struct Model {
  model_data_structure m;
  Control_Data c;
};

// For input that should be accepted. A refusal leaves here as a ZelmExit, which fails the calling
// test as an uncaught exception. The project directory is gone when this returns, so the tests see
// what was stored in the records and cannot depend on the files. Tests that inspect a message or
// the error stream call read_alloc themselves.
std::unique_ptr<Model> Read(const Files& files) {
  Project p(files);
  auto r = std::make_unique<Model>();
  read_alloc(p.name().c_str(), &r->m, &r->c, RunConsole{});
  return r;
}

// Every field that the reader fills, as text, so that two readings can be
// compared whole.
std::string Dump(const Model& r) {
  std::ostringstream o;
  // Seventeen significant digits are enough to tell any two different doubles apart, so equal
  // texts mean equal values. At the default six digits, 0.3 and 0.30000001 would print alike and a
  // small reading error would go unnoticed.
  o.precision(17);
  const model_data_structure& m = r.m;
  const Control_Data& c = r.c;
  // Writes the number of series first, then a line per series with its head and its rows as
  // time:value. Printing length beside the rows that are really stored makes a mismatch between
  // the two visible in the comparison.
  auto series = [&](const char* what, const std::vector<TSD>& t) {
    o << what << " " << t.size() << "\n";
    for (const TSD& s : t) {
      o << s.name << " " << s.index << " " << s.length << " " << s.iCounter;
      for (const auto& row : s.TS) o << " " << row[0] << ":" << row[1];
      o << "\n";
    }
  };
  o << m.NumRiv << " " << m.NumRivShape << " " << m.NumRivMaterial << " "
    << m.NumRivIC << " " << m.NumRivBC << " " << m.NumRes << "\n";
  for (const auto& s : m.Riv) {
    o << s.index << " " << s.FromNode << " " << s.ToNode << " " << s.down << " "
      << s.LeftEle << " " << s.RightEle << " " << s.shape << " " << s.material
      << " " << s.IC << " " << s.BC << " " << s.reservoir << "\n";
  }
  for (const auto& s : m.Riv_Shape) {
    o << s.index << " " << s.depth << " " << s.interpOrd << " " << s.coeff
      << "\n";
  }
  for (const auto& s : m.Riv_Mat) {
    o << s.index << " " << s.Rough << " " << s.Cwr << " " << s.KsatH << " "
      << s.KsatV << " " << s.bedThick << "\n";
  }
  for (const auto& s : m.Riv_IC) o << s.index << " " << s.value << "\n";
  series("riv", m.TSD_Riv);
  o << m.NumEle << " " << m.NumNode << " " << m.Ele.size() << "\n";
  // Goes over the whole vector and not up to NumEle, so the bed records that follow the elements
  // are compared as well. Their fields must come out the same for each reading of the same values,
  // or the layout test fails.
  for (const auto& e : m.Ele) {
    o << e.index;
    for (int j = 0; j < 3; ++j) o << " " << e.node[j] << " " << e.nabr[j];
    o << " " << e.soil << " " << e.geol << " " << e.LC << " " << e.prep << " "
      << e.temp << " " << e.humidity << " " << e.WindVel << " " << e.Rn << " "
      << e.G << " " << e.pressure << " " << e.source << " " << e.meltF;
    for (int j = 0; j < 3; ++j) o << " " << e.BC[j];
    o << " " << e.Macropore << "\n";
  }
  for (const auto& n : m.Node) {
    o << n.index << " " << n.x << " " << n.y << " " << n.zmin << " " << n.zmax
      << "\n";
  }
  // The initial storages have a table of their own with one entry per element and none for the bed
  // records, so they cannot be printed inside the element loop above.
  for (const auto& i : m.Ele_IC) {
    o << i.interception << " " << i.snow << " " << i.surf << " " << i.unsat
      << " " << i.sat << "\n";
  }
  o << m.NumSoil << " " << m.NumGeol << " " << m.NumLC << " " << m.LandC.size()
    << "\n";
  for (const auto& s : m.Soil) {
    o << s.index << " " << s.KsatV << " " << s.ThetaS << " " << s.ThetaR << " "
      << s.infD << " " << s.Alpha << " " << s.Beta << " " << s.hAreaF << " "
      << s.macKsatV << "\n";
  }
  for (const auto& g : m.Geol) {
    o << g.index << " " << g.KsatH << " " << g.KsatV << " " << g.ThetaS << " "
      << g.ThetaR << " " << g.Alpha << " " << g.Beta << " " << g.vAreaF << " "
      << g.macKsatH << " " << g.macD << "\n";
  }
  for (const auto& l : m.LandC) {
    o << l.index << " " << l.LAImax << " " << l.Rmin << " " << l.Rs_ref << " "
      << l.Albedo << " " << l.VegFrac << " " << l.Rough << " " << l.RzD << "\n";
  }
  o << m.NumPrep << " " << m.NumTemp << " " << m.NumHumidity << " "
    << m.NumWindVel << " " << m.NumRn << " " << m.NumG << " " << m.NumP << " "
    << m.NumMeltF << " " << m.NumSource << " " << m.Num1BC << " " << m.Num2BC
    << "\n";
  series("prep", m.TSD_Prep);
  series("temp", m.TSD_Temp);
  series("hum", m.TSD_Humidity);
  series("wind", m.TSD_WindVel);
  series("rn", m.TSD_Rn);
  series("g", m.TSD_G);
  series("p", m.TSD_Pressure);
  series("lai", m.TSD_LAI);
  series("rl", m.TSD_RL);
  series("mf", m.TSD_MeltF);
  series("src", m.TSD_Source);
  series("elebc", m.TSD_EleBC);
  for (double v : m.windH) o << "windH " << v << "\n";
  for (double v : m.ISFactor) o << "isf " << v << "\n";
  o << m.UnsatMode << " " << m.SurfMode << " " << m.RivMode << "\n";
  o << c.Verbose << " " << c.Debug << " " << c.init_type << " " << c.Solver
    << " " << c.gwD << " " << c.surfD << " " << c.snowD << " " << c.rivStg
    << " " << c.Rech << " " << c.IsD << " " << c.usD;
  for (int v : c.et) o << " " << v;
  for (int v : c.rivFlx) o << " " << v;
  o << " " << c.gwDInt << " " << c.surfDInt << " " << c.snowDInt << " "
    << c.rivStgInt << " " << c.RechInt << " " << c.IsDInt << " " << c.usDInt
    << " " << c.etInt << " " << c.rivFlxInt << " " << c.GSType << " " << c.MaxK
    << " " << c.delt << " " << c.abstol << " " << c.reltol << " " << c.InitStep
    << " " << c.MaxStep << " " << c.ETStep << " " << c.StartTime << " "
    << c.EndTime << " " << c.outtype << " " << c.a << " " << c.b << " "
    << c.NumSteps << "\n";
  // The output times are derived from StartTime, EndTime, a and b rather than read, and are
  // included so that a change in that calculation shows up here too.
  for (double t : c.Tout) o << t << " ";
  const globalCal& k = c.Cal;
  // The 24 multipliers of the run-control record and the three evapotranspiration multipliers of
  // the model record. Their order here is free, since both sides of a comparison use it. A field
  // added to the reader has to be added to this function as well, or the layout test will not
  // notice when it is misread.
  for (double v :
       {k.KsatH,     k.KsatV,       k.infKsatV, k.macKsatH,      k.macKsatV,
        k.infD,      k.RzD,         k.macD,     k.Porosity,      k.Alpha,
        k.Beta,      k.vAreaF,      k.hAreaF,   k.Temp,          k.Prep,
        k.VegFrac,   k.Albedo,      k.Rough,    k.rivRough,      k.rivKsatH,
        k.rivKsatV,  k.rivbedThick, k.rivDepth, k.rivShapeCoeff, m.pcCal.Et0,
        m.pcCal.Et1, m.pcCal.Et2}) {
    o << "\n" << v;
  }
  return o.str();
}

// ---------------------------------------------------------------------------
// Layouts.
// ---------------------------------------------------------------------------

TEST(ReadAlloc, DemoProjectFillsEveryLayout) {
  const auto r = Read(Demo());
  const model_data_structure& m = r->m;
  const Control_Data& c = r->c;

  // River network.
  ASSERT_EQ(m.NumRiv, 2);
  // Numbers in the files count from 1 and the tables from 0, so Riv[1] is the second segment. Its
  // row reads 2, 5 1, -1, 4 1, 1 2 1, 1, 0: number, the two nodes, downstream segment, left and
  // right bank, shape, material, initial condition, boundary series, reservoir. The ASSERT on the
  // count keeps a short table from being indexed past its end.
  EXPECT_EQ(m.Riv[1].index, 2);
  EXPECT_EQ(m.Riv[1].FromNode, 5);
  EXPECT_EQ(m.Riv[1].ToNode, 1);
  // A downstream number below 1 marks an outlet. For such a segment the boundary series number is
  // checked against the river series, which is why BC is 1 on this row and TSD_Riv holds one
  // series.
  EXPECT_EQ(m.Riv[1].down, -1);
  EXPECT_EQ(m.Riv[1].LeftEle, 4);
  EXPECT_EQ(m.Riv[1].RightEle, 1);
  EXPECT_EQ(m.Riv[1].shape, 1);
  EXPECT_EQ(m.Riv[1].material, 2);
  EXPECT_EQ(m.Riv[1].IC, 1);
  EXPECT_EQ(m.Riv[1].BC, 1);
  ASSERT_EQ(m.Riv_Shape.size(), 1u);
  EXPECT_EQ(m.Riv_Shape[0].depth, 2.0);
  EXPECT_EQ(m.Riv_Shape[0].interpOrd, 1);
  EXPECT_EQ(m.Riv_Shape[0].coeff, 0.5);
  ASSERT_EQ(m.Riv_Mat.size(), 2u);
  EXPECT_EQ(m.Riv_Mat[1].Rough, 0.05);
  EXPECT_EQ(m.Riv_Mat[1].Cwr, 0.7);
  EXPECT_EQ(m.Riv_Mat[1].KsatH, 2.5);
  EXPECT_EQ(m.Riv_Mat[1].KsatV, 0.4);
  EXPECT_EQ(m.Riv_Mat[1].bedThick, 0.6);
  ASSERT_EQ(m.Riv_IC.size(), 1u);
  EXPECT_EQ(m.Riv_IC[0].value, 0.25);
  ASSERT_EQ(m.TSD_Riv.size(), 1u);
  EXPECT_STREQ(m.TSD_Riv[0].name, "Outl");  // "Outlet", 4 characters kept
  EXPECT_EQ(m.TSD_Riv[0].index, 1);
  ASSERT_EQ(m.TSD_Riv[0].length, 3);
  // The first column of a row is the time stamp and the second the value, so the last of the three
  // rows, "2.0 1.0", lands in TS[2]. Time stamps are in days, while the run-control times are in
  // minutes.
  EXPECT_EQ(m.TSD_Riv[0].TS[2][0], 2.0);
  EXPECT_EQ(m.TSD_Riv[0].TS[2][1], 1.0);
  EXPECT_EQ(m.NumRes, 0);

  // Mesh: element numbers kept as written, room for one bed record per
  // segment after the elements.
  ASSERT_EQ(m.NumEle, 4);
  ASSERT_EQ(m.NumNode, 5);
  // Four elements plus two segments give six entries. NumEle stays 4, so a loop over the elements
  // has to stop at NumEle and not at the size of the vector.
  ASSERT_EQ(m.Ele.size(), 6u);
  // The written number 103 is kept, but references go by position: neighbour 4 is the fourth
  // record, although that one is numbered 104. A neighbour of 0 marks an edge on the boundary of
  // the mesh.
  EXPECT_EQ(m.Ele[2].index, 103);
  EXPECT_EQ(m.Ele[2].node[0], 3);
  EXPECT_EQ(m.Ele[2].node[2], 5);
  EXPECT_EQ(m.Ele[2].nabr[0], 4);
  EXPECT_EQ(m.Ele[2].nabr[2], 0);
  EXPECT_EQ(m.Node[3].x, 0.0);
  EXPECT_EQ(m.Node[3].y, 100.0);
  EXPECT_EQ(m.Node[3].zmin, 1.5);
  EXPECT_EQ(m.Node[3].zmax, 11.5);

  // Attributes fill the elements in file order, whatever numbers the records
  // carry (here 4, 3, 2, 1).
  EXPECT_EQ(m.Ele[1].soil, 2);
  EXPECT_EQ(m.Ele[1].LC, 2);
  EXPECT_EQ(m.Ele[1].BC[2], 2);
  EXPECT_EQ(m.Ele[1].Macropore, 1);
  // Boundary codes are signed and must be stored with their sign. This one belongs to the third
  // edge of the third element, an edge without a neighbour.
  EXPECT_EQ(m.Ele[2].BC[2], -3);
  ASSERT_EQ(m.Ele_IC.size(), 4u);
  EXPECT_EQ(m.Ele_IC[1].interception, 0.002);
  EXPECT_EQ(m.Ele_IC[1].snow, 0.1);
  EXPECT_EQ(m.Ele_IC[1].surf, 0.01);
  EXPECT_EQ(m.Ele_IC[1].unsat, 0.6);
  EXPECT_EQ(m.Ele_IC[1].sat, 9.6);

  // Soil: the fifth value is the infiltration depth, not Alpha.
  ASSERT_EQ(m.NumSoil, 2);
  // The soil row is 1, 0.5, 0.45, 0.05, 0.1, 2.0, 1.5, 0.01, 10.0. All eight values after the
  // class number differ, so any two columns exchanged by the reader break at least two of these
  // checks.
  const soils& s = m.Soil[0];
  EXPECT_EQ(s.KsatV, 0.5);
  EXPECT_EQ(s.ThetaS, 0.45);
  EXPECT_EQ(s.ThetaR, 0.05);
  EXPECT_EQ(s.infD, 0.1);
  EXPECT_EQ(s.Alpha, 2.0);
  EXPECT_EQ(s.Beta, 1.5);
  EXPECT_EQ(s.hAreaF, 0.01);
  EXPECT_EQ(s.macKsatV, 10.0);
  ASSERT_EQ(m.NumGeol, 1);
  const geol& g = m.Geol[0];
  EXPECT_EQ(g.KsatH, 1.1);
  EXPECT_EQ(g.KsatV, 1.2);
  EXPECT_EQ(g.ThetaS, 0.43);
  EXPECT_EQ(g.ThetaR, 0.04);
  EXPECT_EQ(g.Alpha, 2.1);
  EXPECT_EQ(g.Beta, 1.7);
  EXPECT_EQ(g.vAreaF, 0.03);
  EXPECT_EQ(g.macKsatH, 12.0);
  EXPECT_EQ(g.macD, 0.9);
  // Land cover: Rmin and Rs_ref before Albedo, VegFrac before Rough.
  ASSERT_EQ(m.LandC.size(), 2u);
  // The row is 1, 4.0, 50, 30, 0.2, 0.8, 0.1, 0.5. As with the soil, no value after the class
  // number occurs twice, so a swap of columns cannot pass.
  const LC& l = m.LandC[0];
  EXPECT_EQ(l.LAImax, 4.0);
  EXPECT_EQ(l.Rmin, 50);
  EXPECT_EQ(l.Rs_ref, 30);
  EXPECT_EQ(l.Albedo, 0.2);
  EXPECT_EQ(l.VegFrac, 0.8);
  EXPECT_EQ(l.Rough, 0.1);
  EXPECT_EQ(l.RzD, 0.5);

  // Forcing: head 1 1 1 1 1 1 1 2 1 1 gives thirteen series in group order;
  // the wind and leaf-area heads carry a fourth value.
  EXPECT_EQ(m.NumLC, 2);
  // Pairs each forcing table with the names it should hold, in file order. The head gives one
  // series to each of the first seven groups, then two land-cover classes, then one melt and one
  // source series. The class count serves two groups, leaf area and roughness, so the total is 7 +
  // 2 + 2 + 1 + 1 = 13.
  const std::vector<
      std::pair<const std::vector<TSD>*, std::vector<const char*>>>
      groups = {{&m.TSD_Prep, {"Rain"}},     {&m.TSD_Temp, {"Temp"}},
                {&m.TSD_Humidity, {"RH"}},   {&m.TSD_WindVel, {"Wind"}},
                {&m.TSD_Rn, {"Rn"}},         {&m.TSD_G, {"G"}},
                {&m.TSD_Pressure, {"Pres"}}, {&m.TSD_LAI, {"LAI1", "LAI2"}},
                {&m.TSD_RL, {"RL1", "RL2"}}, {&m.TSD_MeltF, {"Melt"}},
                {&m.TSD_Source, {"Src"}}};
  for (const auto& [table, names] : groups) {
    // Has to be an ASSERT: the loop below indexes the table by the expected names, and a table
    // that came out too short would be read past its end.
    ASSERT_EQ(table->size(), names.size());
    for (size_t k = 0; k < names.size(); ++k) {
      EXPECT_STREQ((*table)[k].name, names[k]);
      // A freshly read series has to start with its counter at 0, and its stored rows have to
      // agree with the length given in its head.
      EXPECT_EQ((*table)[k].iCounter, 0);
      EXPECT_EQ((*table)[k].TS.size(), size_t((*table)[k].length));
    }
  }
  EXPECT_EQ(m.TSD_Temp[0].TS[1][0], 10);
  EXPECT_EQ(m.TSD_Temp[0].TS[1][1], 6);
  ASSERT_EQ(m.windH.size(), 1u);
  EXPECT_EQ(m.windH[0], 10.0);
  ASSERT_EQ(m.ISFactor.size(), 2u);
  // The interception factor is the fourth value of a leaf-area head and goes to a list that runs
  // parallel to TSD_LAI. The head "LAI2 7 1 0.0003" is the second of its group, so its factor is
  // stored at position 1; the 7 is kept in `index` and does not place anything.
  EXPECT_EQ(m.ISFactor[0], 0.00025);
  EXPECT_EQ(m.ISFactor[1], 0.0003);  // its head says index 7
  EXPECT_EQ(m.TSD_LAI[1].index, 7);

  // Boundary series: the first kind first, the second kind after it.
  EXPECT_EQ(m.Num1BC, 1);
  EXPECT_EQ(m.Num2BC, 2);
  ASSERT_EQ(m.TSD_EleBC.size(), 3u);
  EXPECT_STREQ(m.TSD_EleBC[0].name, "Head");
  EXPECT_STREQ(m.TSD_EleBC[1].name, "Flux");
  EXPECT_STREQ(m.TSD_EleBC[2].name, "GwFl");
  EXPECT_EQ(m.TSD_EleBC[2].TS[1][1], -0.3);

  // Run control.
  EXPECT_EQ(c.init_type, 0);
  EXPECT_EQ(c.gwD, 1);
  EXPECT_EQ(c.snowD, 0);
  EXPECT_EQ(c.rivStg, 1);
  EXPECT_EQ(c.et[2], 1);
  EXPECT_EQ(c.rivFlx[9], 1);
  // The intervals stand in the order of their switches: the line "60 60 1440 60" is gwDInt,
  // surfDInt, snowDInt, rivStgInt. The one odd value in it shows that the reader has not slipped
  // by a place.
  EXPECT_EQ(c.snowDInt, 1440);
  EXPECT_EQ(c.IsDInt, 1440);
  EXPECT_EQ(c.etInt, 60);
  // The three modes share the line "2 1 2", in the order unsaturated, surface, river. As the first
  // and last are equal, the surface mode is the one that reveals a shift.
  EXPECT_EQ(m.UnsatMode, 2);
  EXPECT_EQ(m.SurfMode, 1);
  EXPECT_EQ(m.RivMode, 2);
  EXPECT_EQ(c.abstol, 1e-4);
  EXPECT_EQ(c.reltol, 1e-3);
  EXPECT_EQ(c.InitStep, 0.1);
  EXPECT_EQ(c.MaxStep, 30);
  EXPECT_EQ(c.ETStep, 60);
  EXPECT_EQ(c.EndTime, 1440);
  // Derived, not read: a span of 1440 minutes in intervals of 60 makes 24 steps, and so 25 output
  // times with the start included.
  EXPECT_EQ(c.NumSteps, 24);

  // Calibration: VegFrac, Albedo, Rough before Prep, Prep before Temp, the
  // evapotranspiration multipliers to the model record.
  const globalCal& k = c.Cal;
  // Lists the fields in the order in which the file gives their values, which differs from the
  // order used in Dump. The position in this array is what ties a field to its expected number, so
  // a new multiplier has to be inserted at its place in the file.
  const double in_file_order[] = {
      k.KsatH,     k.KsatV,        k.infKsatV, k.macKsatH,  k.macKsatV,
      k.infD,      k.RzD,          k.macD,     k.Porosity,  k.Alpha,
      k.Beta,      k.vAreaF,       k.hAreaF,   k.VegFrac,   k.Albedo,
      k.Rough,     k.Prep,         k.Temp,     m.pcCal.Et0, m.pcCal.Et1,
      m.pcCal.Et2, k.rivRough,     k.rivKsatH, k.rivKsatV,  k.rivbedThick,
      k.rivDepth,  k.rivShapeCoeff};
  for (int i = 0; i < 27; ++i) {
    // The fixture counts up from 1.01 in steps of 0.01, so each field has a value of its own: at i
    // = 8 Porosity is 1.09, at i = 16 Prep is 1.17 and at i = 17 Temp is 1.18. The comparison
    // allows for rounding because 1.01 + 0.01 * i need not equal the parsed decimal to the last
    // bit.
    EXPECT_DOUBLE_EQ(in_file_order[i], 1.01 + 0.01 * i) << "value " << i + 1;
  }
}

// Lines carry no meaning; section keywords and trailing text neither.
TEST(ReadAlloc, LayoutOfTokensDoesNotMatter) {
  const Files demo = Demo();
  // The reading of the untouched project is the yardstick. What each value should be is settled by
  // the test before; here the point is that rearranged files give the same text from Dump.
  const std::string expected = Dump(*Read(demo));
  struct Variant {
    const char* what;
    Files files;
  };
  std::vector<Variant> variants;
  Files per_line, one_line, spaced;
  for (const auto& [ext, text] : demo) {
    // The tokens are taken apart and joined again, so the values and their order stay the same and
    // the white space alone differs between the variants. The second variant ends without a line
    // end, which covers a last value that runs up to the end of the file.
    per_line[ext] = Join(Tokens(text), "\n") + "\n";
    one_line[ext] = Join(Tokens(text), " ");
    spaced[ext] = "\n\n\t" + Join(Tokens(text), " \t\r\n\n  ") + "\n\n";
  }
  variants.push_back({"one value per line", per_line});
  variants.push_back({"all values on one line", one_line});
  variants.push_back({"tabs, blank lines, CR LF", spaced});
  Files keywords = demo;
  for (const char* kw : {"SHAPE", "MATERIAL", "IC", "BC", "RES"}) {
    // The leading line feed and the closing blank tie the match to a keyword at the start of a
    // line, so that short ones such as IC or BC are not found elsewhere. The keyword is still
    // replaced by one token, because the reader steps over exactly one there; dropping it would
    // shift the counts.
    keywords[".riv"] =
        Replace(keywords[".riv"], std::string("\n") + kw + " ", "\nx ");
  }
  variants.push_back({"one-letter section keywords", keywords});
  Files trailing = demo;
  // The added line contains numbers as well as words, so a reader that went on until the end of
  // the file, and did not stop after the announced counts, would pick up extra values or refuse
  // the text.
  for (auto& [ext, text] : trailing) text += "\n999 trailing words -1 x 1.5\n";
  variants.push_back({"trailing text in every file", trailing});
  for (const auto& v : variants) {
    EXPECT_EQ(Dump(*Read(v.files)), expected) << v.what;
  }
}

TEST(ReadAlloc, ZeroCountsAndOptionalGroups) {
  Files f = Demo();
  // A network without rivers: the count 0 and five keyword-count pairs.
  f[".riv"] = "0 S 0 M 0 I 0 B 0 R 0";
  // No element boundary series: the boundary edges carry code 0.
  f[".ibc"] = "0 0";
  // With both boundary counts at 0, the codes 1, 2 and -3 of the fixture would name series that do
  // not exist and be refused. All three edges therefore have to be set to 0 along with the counts.
  f[".att"] = Replace(f[".att"], "0 0 1    0", "0 0 0    0");
  f[".att"] = Replace(f[".att"], "0 0 2    1", "0 0 0    1");
  f[".att"] = Replace(f[".att"], "0 0 -3   0", "0 0 0    0");
  // No ground-heat, pressure or source series: those element numbers select
  // nothing that is read, so they are not refused.
  f[".forc"] = Replace(f[".forc"], "1 1\n1 1\n1 1\n1 2\n1\n1\nRain",
                       "1 1\n1 1\n1 0\n0 2\n1\n0\nRain");
  // The rows have to go together with their counts. If the G and Pres blocks stayed while the head
  // says 0, the reader would take the G block for the first leaf-area series.
  f[".forc"] = Replace(f[".forc"], "G 1 1\n0   0\nPres 1 1\n0   101\n", "");
  f[".forc"] = Replace(f[".forc"], "Src 1 1\n0   0\n", "");
  const auto r = Read(f);
  EXPECT_EQ(r->m.NumRiv, 0);
  // The river series table is checked along with the segments, because the counts for shapes,
  // materials, initial conditions, boundary series and reservoirs are read even when there are no
  // segments.
  EXPECT_EQ(r->m.Riv.size(), 0u);
  EXPECT_EQ(r->m.TSD_Riv.size(), 0u);
  EXPECT_EQ(r->m.Ele.size(), 4u);  // no bed records
  EXPECT_EQ(r->m.TSD_EleBC.size(), 0u);
  EXPECT_EQ(r->m.NumG, 0);
  EXPECT_EQ(r->m.NumP, 0);
  EXPECT_EQ(r->m.NumSource, 0);
  EXPECT_TRUE(r->m.TSD_G.empty());
  EXPECT_STREQ(r->m.TSD_LAI[0].name, "LAI1");  // the next group follows on
  EXPECT_STREQ(r->m.TSD_MeltF[0].name, "Melt");
}

TEST(ReadAlloc, ForcingRestatesTheLandCoverCount) {
  Files f = Demo();
  // Raises the class count to 3 and appends a complete third row, a number and seven values. The
  // attribute file still uses classes 1 and 2, so no element refers to a class that the forcing
  // file has no series for; such an element is refused in the bad-input table.
  f[".lc"] = Replace(f[".lc"], "2\n", "3\n") + "3  1 1 1 0.1 0.1 0.1 0.1\n";
  const auto r = Read(f);
  EXPECT_EQ(r->m.NumLC, 2);  // the forcing file's count
  EXPECT_EQ(r->m.LandC.size(), 3u);
  EXPECT_EQ(r->m.TSD_LAI.size(), 2u);
  EXPECT_EQ(r->m.TSD_RL.size(), 2u);
  EXPECT_EQ(r->m.ISFactor.size(), 2u);
}

TEST(ReadAlloc, OddButSoundInputIsAccepted) {
  Files f = Demo();
  // Solver 2: three more values stand before the tolerances.
  f[".para"] = Replace(f[".para"], "\n1\n1e-4", "\n2\n3 7 0.5\n1e-4");
  // A segment with one bank only; an initial-condition class that only
  // init_type 1 would read; an edge that the river loop will code anyway.
  f[".riv"] = Replace(f[".riv"], "2   2 3   1 1 1", "2   0 3   1 1 9");
  // Edge j of an element lies opposite its vertex j. Element 4 has the vertices 4, 1 and 5, so its
  // first edge joins nodes 1 and 5, which is where segment 2 runs with elements 4 and 1 on its
  // banks. The code -400 would be refused on an ordinary edge but is accepted here.
  f[".att"] = Replace(f[".att"], "1 1 1   0 0 0    1", "1 1 1   -400 0 0    1");
  // An output interval of 0 for a variable that is switched off.
  f[".para"] = Replace(f[".para"], "60 60 1440 60\n", "60 60 0 60\n");
  // Repeated time stamps: a step change.
  f[".forc"] = Replace(f[".forc"], "0   5\n10  6", "0   5\n0  6");
  // Every bank profile of the cross-section law; a low wind measurement
  // height and a small roughness length, both above 0.
  f[".riv"] = Replace(f[".riv"], "SHAPE 1\n1   2.0  1  0.5",
                      "SHAPE 4\n1 2.0 1 0.5\n2 2.0 2 0.5\n3 2.0 3 0.5\n"
                      "4 2.0 4 0.5");
  // The height and the two roughness lengths are changed together because they are checked against
  // each other: lowering the height to 0.01 alone would leave the fixture's 0.05 and 0.07 above
  // it, which is refused.
  f[".forc"] = Replace(f[".forc"], "Wind 1 2 10.0", "Wind 1 2 0.01");
  f[".forc"] = Replace(f[".forc"], "0   0.05", "0   1e-9");
  // Both roughness lengths below the measurement height, as they must be.
  f[".forc"] = Replace(f[".forc"], "0   0.07", "0   2e-9");
  // Values at the edges of their ranges: saturated air, no rain, an
  // impermeable soil without macropores and with the least porosity,
  // whose moisture contents differ by a rounded 0.001, a class without roots,
  // an empty channel, a dry start.
  f[".forc"] = Replace(f[".forc"], "0   0.7", "0   1");
  f[".forc"] = Replace(f[".forc"], "10  0.002", "10  0");
  // Sets KsatV, hAreaF and macKsatV to 0 and ThetaR to 0.399. In binary, 0.40 - 0.399 is not
  // exactly 0.001, so the limit on the porosity has to leave room for rounding.
  f[".soil"] = Replace(f[".soil"], "2   0.6 0.40 0.08 0.2 3.0 1.6 0.02 11.0",
                       "2   0 0.40 0.399 0.2 3.0 1.6 0 0");
  f[".lc"] = Replace(f[".lc"], "0.2 0.8 0.1 0.5", "0.2 0.8 0.1 0");
  f[".riv"] = Replace(f[".riv"], "1   0.25", "1   0");
  f[".att"] = Replace(f[".att"], "0.004 0.3 0.03 0.8 9.8", "0 0 0 0 0");
  // What the run-control file gives a meaning to: any river mode other than
  // 1 takes water-surface gradients, a switch other than 1 is off.
  f[".para"] = Replace(f[".para"], "2 1 2", "2 2 7");
  // This line holds the switches Rech, IsD and usD. They become 3, 0 and -1, none of which is 1,
  // so none needs an output interval above 0.
  f[".para"] = Replace(f[".para"], "1 0 0\n", "3 0 -1\n");
  // Geology moisture contents and retention parameters are used by nothing.
  f[".geol"] = Replace(f[".geol"], "0.43 0.04 2.1 1.7", "-1 -1 -2.1 0.5");
  // A calibration multiplier of 0 switches a conductivity off.
  f[".calib"] = Replace(f[".calib"], "1.01 1.02", "0 1.02");
  const auto r = Read(f);
  // Modes and switches are stored as written and not reduced to the values they act like. Code
  // that uses them has to compare with 1 as described above, and not test for nonzero.
  EXPECT_EQ(r->m.SurfMode, 2);
  EXPECT_EQ(r->m.RivMode, 7);
  EXPECT_EQ(r->c.Rech, 3);
  EXPECT_EQ(r->m.Soil[1].ThetaR, 0.399);
  EXPECT_EQ(r->m.LandC[0].RzD, 0);
  EXPECT_EQ(r->m.Geol[0].Beta, 0.5);
  EXPECT_EQ(r->c.Cal.KsatH, 0);
  // The extra line "3 7 0.5" goes to GSType, MaxK and delt. The tolerances are checked as well,
  // because a reader that did not take these three values for solver 2 would read 3 as abstol.
  EXPECT_EQ(r->c.Solver, 2);
  EXPECT_EQ(r->c.GSType, 3);
  EXPECT_EQ(r->c.MaxK, 7);
  EXPECT_EQ(r->c.delt, 0.5);
  EXPECT_EQ(r->c.abstol, 1e-4);
  EXPECT_EQ(r->c.reltol, 1e-3);
  EXPECT_EQ(r->m.Riv[0].LeftEle, 0);
  // The fixture defines one initial-condition class, so class 9 does not exist. It passes because
  // init_type is 0; with init_type 1 the same kind of reference is refused, as the bad-input table
  // shows.
  EXPECT_EQ(r->m.Riv[0].IC, 9);
  EXPECT_EQ(r->m.Ele[3].BC[0], -400);
  ASSERT_EQ(r->m.Riv_Shape.size(), 4u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(r->m.Riv_Shape[k].interpOrd, k + 1);
  EXPECT_EQ(r->m.windH[0], 0.01);
  EXPECT_EQ(r->m.TSD_RL[0].TS[0][1], 1e-9);
}

// A run that outlasts a series it reads holds the series' last value; the
// user is told once per series, on the error stream, and not for a series of
// one row (a constant) or one that nothing reads.
TEST(ReadAlloc, WarnsOnceForEverySeriesTheRunOutlasts) {
  Files f = Demo();
  // The run now lasts 28800 minutes, which is 20 days. The fixture's series with more than one row
  // end at day 10 or before, so each of them falls short of it.
  f[".para"] = Replace(f[".para"], "0 1440 0", "0 28800 0");
  // A second precipitation series, ending early too, that no element reads.
  f[".forc"] = Replace(f[".forc"], "1 1\n1 1\n1 1\n1 2", "2 1\n1 1\n1 1\n1 2");
  // Inserts the block right after the last row of Rain, since the second precipitation series has
  // to come before the temperature group. The head count raised above and this block belong
  // together.
  f[".forc"] =
      Replace(f[".forc"], "10  0.002\n", "10  0.002\nSnow 2 2\n0 0\n1 0\n");
  Project p(f);
  model_data_structure m;
  Control_Data c;
  // A temporary file serves as the error stream, so the real code path writes through a FILE
  // pointer and the test can read the result. The file disappears when it is closed, which the
  // deleter does even if the reading throws.
  std::unique_ptr<FILE, int (*)(FILE*)> err(std::tmpfile(), &std::fclose);
  RunConsole con;
  con.err = err.get();
  read_alloc(p.name().c_str(), &m, &c, con);
  // The stream has just been written to; it has to be repositioned before reading, both to start
  // at the beginning and because C requires that step between output and input on one stream.
  std::rewind(err.get());
  std::vector<std::string> lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, err.get())) lines.emplace_back(buf);
  // Builds the complete expected line, closing line end included, because fgets keeps it. The day
  // is the time stamp in the file and the minute is that number times 1440: day 10 is 14400, day 5
  // is 7200 and day 2 is 2880.
  auto line = [&](const char* ext, const char* series, const char* day,
                  const char* minute) {
    return "Warning: " + p.name() + ext + ": " + series + ": its record ends " +
           "at day " + day + " (minute " + minute +
           "), before the run ends at minute 28800: its last value is held "
           "from then on\n";
  };
  // ElementsAre fixes the number and the order of the lines: forcing, then element boundaries,
  // then the river. That also proves what is absent: Snow, which no element names, and one-row
  // series such as LAI2 and Flux.
  EXPECT_THAT(
      lines,
      testing::ElementsAre(
          line(".forc", "precipitation series 1 (Rain)", "10", "14400"),
          line(".forc", "temperature series 1 (Temp)", "10", "14400"),
          line(".forc", "wind velocity series 1 (Wind)", "10", "14400"),
          line(".forc", "leaf-area index series 1 (LAI1)", "10", "14400"),
          line(".ibc", "first-kind series 1 (Head)", "10", "14400"),
          line(".ibc", "second-kind series 2 (GwFl)", "5", "7200"),
          line(".riv", "river boundary series 1 (Outl)", "2", "2880")));
}

// ---------------------------------------------------------------------------
// Output times.
// ---------------------------------------------------------------------------

TEST(ReadAlloc, OutputTimesFollowTheProgression) {
  // The end time and the two progression values are kept as text because they are pasted into the
  // run-control file. An empty `tail` means that `head` already lists the whole sequence.
  struct Case {
    const char* end;
    const char* a;
    const char* b;
    int steps;
    std::vector<double> head, tail;  // first and last entries of Tout
  };
  const Case cases[] = {
      {"1440", "1", "60", 24, {0, 60, 120}, {1380, 1440}},
      // A span that is not a whole number of intervals stretches the last.
      {"1470", "1", "60", 24, {0, 60}, {1380, 1470}},
      // A span with a fractional minute gives one more time, at the end
      // (it lay after the end, where the run went on to).
      {"100.5", "1", "10", 11, {0, 10}, {90, 100, 100.5}},
      // Intervals grow by a from the first interval a * b; the time that
      // would lie past the end is the end (the run went on to 300).
      {"75", "2", "10", 3, {0, 20, 60, 75}, {}},
      // Shrinking intervals; the last time is raised to the end.
      {"12", "0.5", "10", 2, {0, 5, 12}, {}},
  };
  for (const Case& c : cases) {
    Files f = Demo();
    // One replacement covers two lines of the file: StartTime, EndTime and outtype, then a and b.
    // Together they form a text that occurs once, which "1 60" on its own would not ensure.
    f[".para"] =
        Replace(f[".para"], "0 1440 0\n1 60\n",
                std::string("0 ") + c.end + " 0\n" + c.a + " " + c.b + "\n");
    const auto r = Read(f);
    // Adds the end time and growth factor to each failure message below. Without it, a failure
    // inside the loop would not tell which case it came from.
    SCOPED_TRACE(std::string("E = ") + c.end + ", a = " + c.a);
    ASSERT_EQ(r->c.NumSteps, c.steps);
    const std::vector<double>& t = r->c.Tout;
    // The list holds the start time as well as one entry per step, hence steps + 1. As an ASSERT
    // it also protects the indexing that follows.
    ASSERT_EQ(t.size(), size_t(c.steps + 1));
    // For E = 75, a = 2, b = 10 the first interval is 20 and the next 40, giving 0, 20 and 60; the
    // third, 80, would reach 140 and is cut to 75. For E = 12, a = 0.5 the first is 5, and the
    // second time, 7.5, is raised to 12.
    for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(t[i], c.head[i]);
    for (size_t i = 0; i < c.tail.size(); ++i) {
      // Aligns the expected tail with the end of the list. In the first case Tout has 25 entries
      // and the tail two, so the checks fall on t[23] = 1380 and t[24] = 1440.
      EXPECT_EQ(t[t.size() - c.tail.size() + i], c.tail[i]);
    }
  }
}

// ---------------------------------------------------------------------------
// Files that cannot be opened.
// ---------------------------------------------------------------------------

// Every missing file, the river and land-cover files included, is named as
// it is on disk.
TEST(ReadAlloc, MissingFilesStopWithTheFixedMessages) {
  for (const char* ext : kExts) {
    Files f = Demo();
    // Project writes the files that are in the map, so erasing the entry leaves the other nine in
    // place and exactly one missing.
    f.erase(ext);
    Project p(f);
    model_data_structure m;
    Control_Data c;
    const std::string expected = "\n  Fatal Error: " + p.name() + ext +
                                 " is in use or does not exist!\n";
    try {
      read_alloc(p.name().c_str(), &m, &c, RunConsole{});
      // Reached when read_alloc returns although a file is missing. It records a failure and does
      // not stop the loop, so one run reports every extension that goes wrong.
      ADD_FAILURE() << ext << " missing was read";
    } catch (const ZelmExit& e) {
      EXPECT_EQ(e.message(), expected) << ext;
      EXPECT_EQ(e.status(), 1) << ext;
    }
  }
}

TEST(ReadAlloc, AFileThatIsADirectoryCannotBeOpened) {
  Project p(Demo());
  fs::remove(p.path(".soil"));
  // On Linux a directory can be opened for reading and the error comes with the first read.
  // Testing whether the open succeeded is therefore not enough for the reader; it has to end in
  // the same message as for a missing file.
  fs::create_directory(p.path(".soil"));
  model_data_structure m;
  Control_Data c;
  try {
    read_alloc(p.name().c_str(), &m, &c, RunConsole{});
    ADD_FAILURE() << "read a directory";
  } catch (const ZelmExit& e) {
    EXPECT_EQ(e.message(), "\n  Fatal Error: " + p.name() +
                               ".soil is in use or does not exist!\n");
  }
}

// A named pipe would block the open until a writer comes, a device would
// feed the reader without end: neither is read.
TEST(ReadAlloc, InputsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  const struct {
    const char* ext;
    const char* kind;
  } cases[] = {{".soil", "a named pipe (FIFO)"},
               {".forc", "a character device"}};
  for (const auto& t : cases) {
    Project p(Demo());
    // The regular file has to go first, because neither mkfifo nor create_symlink replaces an
    // existing name.
    fs::remove(p.path(t.ext));
    if (std::string(t.ext) == ".soil") {
      ASSERT_EQ(mkfifo(p.path(t.ext).c_str(), 0600), 0);
    } else {
      // A link to an existing device is used because creating a device node needs special rights.
      // The expected text names a character device and not a link, so the reader has to judge the
      // target of the link.
      fs::create_symlink("/dev/zero", p.path(t.ext));
    }
    model_data_structure m;
    Control_Data c;
    try {
      read_alloc(p.name().c_str(), &m, &c, RunConsole{});
      ADD_FAILURE() << "read " << t.kind;
    } catch (const ZelmExit& e) {
      // The whole message is compared here, not a part of it. It uses the same form as for bad
      // values: path, item, what was expected and what was found.
      EXPECT_EQ(e.message(),
                "\n  Fatal Error: " + p.path(t.ext) +
                    ": file type: expected a regular file, found " + t.kind +
                    "\n");
      EXPECT_EQ(e.status(), 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Bad input: one line naming file, item and what was expected; status 1.
// ---------------------------------------------------------------------------

struct Edit {
  // The file to change, given as the extension that is its key in Files.
  const char* ext;
  const char* from;  // nullptr: replace the whole file
  // The replacement, or the complete new content when `from` is null. An empty string deletes the
  // matched text.
  const char* to;
};

// One way to spoil the demo project and a piece of the message it must cause. The edits are
// applied in order, each to the result of the one before, so several edits can change the same
// file or keep related files consistent with each other.
struct BadCase {
  std::vector<Edit> edits;
  const char* fragment;
};

// Each entry starts from the good project, so the fault it introduces is the one to be reported.
// Fragments begin at "demo." because the directory before it changes with each run; where a
// message goes on to name a second file, the fragment stops just before that path, as in "(the
// nodes of ". Items are numbered by position from 1: the mesh record written as 104 is reported as
// element 4. Where one change would trip an earlier check, further edits clear the way, as for the
// outlet segment without any boundary series.
const BadCase kBad[] = {
    // River file.
    {{{".riv", "2   5 1  -1", "2   5 1  x"}},
     "demo.riv: segment 2, downstream segment: expected an integer, found "
     "\"x\""},
    {{{".riv", nullptr, "2\n1 3 5 2 2 3 1 1 1 0 0\n2 5 1"}},
     "demo.riv: segment 2, downstream segment: expected an integer, found the "
     "end of the file"},
    {{{".riv", "2\n1   3 5", "-3\n1   3 5"}},
     "demo.riv: number of river segments: expected a count of 0 or more"},
    {{{".riv", "SHAPE 1", "SHAPE -1"}},
     "demo.riv: number of shapes: expected a count of 0 or more, found \"-1\""},
    {{{".riv", "RES 0", "RES"}},
     "demo.riv: number of reservoirs: expected an integer, found \"notes\""},
    {{{".riv", "Outlet 1 3", "Outlet 1 0"}},
     "demo.riv: river boundary series 1, length: expected a series length of "
     "1 or more, found \"0\""},
    {{{".riv", "2.0  1.0", "0.5  1.0"}},
     "demo.riv: river boundary series 1, row 3, time stamp: expected a time "
     "stamp at or after 1 (row 2), found \"0.5\""},
    // A shape order outside the four bank profiles of the cross-section law.
    {{{".riv", "1   2.0  1  0.5", "1   2.0  0  0.5"}},
     "demo.riv: shape 1, interpolation order: expected an order from 1 to 4 "
     "(rectangular, triangular, parabolic or cubic section), found \"0\""},
    {{{".riv", "1   2.0  1  0.5", "1   2.0  5  0.5"}},
     "demo.riv: shape 1, interpolation order: expected an order from 1 to 4"},
    {{{".riv", "1   2.0  1  0.5", "1   2.0  1  0"}},
     "demo.riv: shape 1, coefficient: expected a section coefficient above 0, "
     "found \"0\""},
    {{{".mesh", "102   2 3 5   3 1 0", "102   2 3 5   3 2 0"}},
     "demo.mesh: element 2, neighbour 2: expected another element or a "
     "number below 1 for a boundary edge, found the element itself (2)"},
    {{{".riv", "1   0.25", "1   0,25"}},
     "demo.riv: initial condition 1, stage: expected a real number, found "
     "\"0,25\""},
    {{{".riv", "1   3 5   2", "1   3 6   2"}},
     "demo.riv: segment 1, to node: expected a node number from 1 to 5 (the "
     "nodes of "},
    {{{".riv", "1   3 5   2", "1   0 5   2"}},
     "demo.riv: segment 1, from node: expected a node number from 1 to 5"},
    {{{".riv", "2   2 3   1", "2   5 3   1"}},
     "demo.riv: segment 1, left bank element: expected an element number from "
     "1 to 4"},
    {{{".riv", "2   2 3   1", "2   0 -1   1"}},
     "demo.riv: segment 1, bank elements: expected an element on at least one "
     "bank, found 0 and -1"},
    {{{".riv", "1   3 5   2", "1   3 5   3"}},
     "demo.riv: segment 1, downstream segment: expected a segment number from "
     "1 to 2"},
    {{{".riv", "2 3   1 1 1", "2 3   2 1 1"}},
     "demo.riv: segment 1, shape: expected a shape number from 1 to 1"},
    {{{".riv", "4 1   1 2 1", "4 1   1 3 1"}},
     "demo.riv: segment 2, material: expected a material number from 1 to 2"},
    {{{".riv", "1 2 1   1   0", "1 2 1   2   0"}},
     "demo.riv: segment 2, boundary series: expected a river boundary series "
     "number from 1 to 1"},
    {{{".riv", "2   5 1  -1", "2   5 1  -2"},
      {".riv", "BC 1", "BC 0"},
      {".riv", "Outlet 1 3\n0.0  0.5\n1.0  0.75\n2.0  1.0\n", ""}},
     "demo.riv: segment 2, boundary series: expected a river boundary series "
     "number, but there is none"},
    {{{".riv", "1 2 1   1   0", "1 2 2   1   0"},
      {".para", "0\n0\n1 1", "0\n1\n1 1"}},
     "demo.riv: segment 2, initial condition: expected an initial-condition "
     "class number from 1 to 1"},
    // Values outside their physical range in the river file.
    {{{".riv", "1   2.0  1  0.5", "1   0  1  0.5"}},
     "demo.riv: shape 1, depth: expected a bank-full depth in metres above 0, "
     "found \"0\""},
    {{{".riv", "1   0.04  0.6  1.5", "1   0.04  0.6  -1.5"}},
     "demo.riv: material 1, KsatH: expected a conductivity in m/day of 0 or "
     "more, found \"-1.5\""},
    {{{".riv", "2   0.05  0.7  2.5  0.4  0.6",
       "2   0.05  0.7  2.5  -0.4  0.6"}},
     "demo.riv: material 2, KsatV: expected a conductivity in m/day of 0 or "
     "more"},
    {{{".riv", "2   0.05  0.7", "2   0  0.7"}},
     "demo.riv: material 2, Rough: expected a Manning roughness above 0, "
     "found \"0\""},
    {{{".riv", "2.5  0.4  0.6", "2.5  0.4  0"}},
     "demo.riv: material 2, bedThick: expected a bed thickness in metres "
     "above 0"},
    {{{".riv", "1   0.25", "1   -0.25"}},
     "demo.riv: initial condition 1, stage: expected an initial stage in "
     "metres of 0 or more, found \"-0.25\""},
    {{{".riv", "0.0  0.5", "0.0  -0.5"}},
     "demo.riv: river boundary series 1, row 1, value: expected an outlet "
     "water depth in metres of 0 or more (segment 2 has outlet code -1), "
     "found -0.5"},
    // One element on both banks; downstream chains that never reach an
    // outlet, through one segment or two.
    {{{".riv", "1   3 5   2   2 3", "1   3 5   2   3 3"}},
     "demo.riv: segment 1, bank elements: expected two different elements on "
     "the two banks, found element 3 on both"},
    {{{".riv", "1   3 5   2", "1   3 5   1"}},
     "demo.riv: segment 1, downstream segment: expected a chain of downstream "
     "segments that ends at an outlet (a number below 1), found the loop "
     "1 -> 1"},
    {{{".riv", "2   5 1  -1", "2   5 1  1"}}, "found the loop 1 -> 2 -> 1"},
    // Mesh file.
    {{{".mesh", "0.5   9.0", "0.5   0.4"}},
     "demo.mesh: node 5, zmax: expected a ground surface at or above the "
     "aquifer bottom zmin (0.5), found \"0.4\""},
    {{{".mesh", "4 5\n", "-4 5\n"}},
     "demo.mesh: number of elements: expected a count of 0 or more"},
    {{{".mesh", "104   4 1 5", "104   4 1 6"}},
     "demo.mesh: element 4, vertex 3: expected a node number from 1 to 5"},
    {{{".mesh", "104   4 1 5", "104   4 1.0 5"}},
     "demo.mesh: element 4, vertex 2: expected an integer, found \"1.0\""},
    {{{".mesh", "3 4 5   4 2 0", "3 4 5   4 2 5"}},
     "demo.mesh: element 3, neighbour 3: expected an element number from 1 "
     "to 4"},
    {{{".mesh", "50.0   50.0", "5O.0   50.0"}},
     "demo.mesh: node 5, x: expected a real number, found \"5O.0\""},
    {{{".mesh", "0.5   9.0", "0.5"}},
     "demo.mesh: node 5, zmax: expected a real number, found the end of the "
     "file"},
    // Attribute file.
    {{{".att", "0 0 -3", "0 0 x"}},
     "demo.att: element 3, boundary code 3: expected an integer, found \"x\""},
    {{{".att", "4   1 1 1", "4   3 1 1"}},
     "demo.att: element 1, soil class: expected a soil class number from 1 to "
     "2 (the classes of "},
    {{{".att", "3   2 1 2", "3   2 2 2"}},
     "demo.att: element 2, geology class: expected a geology class number "
     "from 1 to 1"},
    {{{".att", "2   1 1 2", "2   1 1 3"}},
     "demo.att: element 3, land-cover class: expected a land-cover class "
     "number from 1 to 2"},
    {{{".att", "2   1 1 2", "2   1 1 3"},
      {".lc", "2\n", "3\n"},
      {".lc", "0.2 0.6\n", "0.2 0.6\n3 1 1 1 1 1 1 1\n"}},
     "defines 3 classes and "},
    {{{".att", "9.8    1 1", "9.8    2 1"}},
     "demo.att: element 4, precipitation series: expected a precipitation "
     "series number from 1 to 1"},
    {{{".att", "9.5    1 1   1 1   1 1   1 1 1",
       "9.5    1 1   1 1   1 1   1 1 0"}},
     "demo.att: element 1, melt factor series: expected a melt factor series "
     "number from 1 to 1"},
    {{{".att", "0 0 2", "0 0 4"}},
     "demo.att: element 2, boundary code 3: expected a code naming one of the "
     "3 boundary series of "},
    // A segment with one bank codes no edge: the bank's own codes are read.
    {{{".riv", "2   2 3   1 1 1", "2   0 3   1 1 1"},
      {".att", "0 0 -3", "0 0 7"}},
     "demo.att: element 3, boundary code 3: expected a code naming one of the "
     "3 boundary series"},
    {{{".att", "0 0 -3", "0 0 -5"}},
     "demo.att: element 3, boundary code 3: expected a code naming one of the "
     "3 boundary series"},
    {{{".att", "0.001 0.0 0.0  0.5 9.5    1 1   1 1   1 1   1 1 1   0 0 1",
       "0.001 0.0 0.0  0.5 9.5    1 1   1 1   1 1   1 1 1   -12 0 1"}},
     "demo.att: element 1, boundary code 1: expected a code above -4 or a "
     "river code from -4 to -11"},
    {{{".att", "0 0 0    1\n", "0 0 0"}},
     "demo.att: element 4, macropore switch: expected an integer, found the "
     "end of the file"},
    // Initial storages.
    {{{".att", "0.002 0.1 0.01", "0.002 0.1 -0.01"}},
     "demo.att: element 2, initial surface water: expected a water storage "
     "in metres of 0 or more, found \"-0.01\""},
    {{{".att", "0.8 9.8", "0.8 -9.8"}},
     "demo.att: element 4, initial saturated height: expected a water "
     "storage in metres of 0 or more"},
    {{{".att", "0.003 0.2", "-0.003 0.2"}},
     "demo.att: element 3, initial interception: expected a water storage"},
    // Stores beyond any lake or ice sheet: their volumes overflow the budget.
    {{{".att", "0.002 0.1 0.01", "0.002 0.1 1e308"}},
     "demo.att: element 2, initial surface water: expected a water storage "
     "in metres at most 10000, found \"1e308\""},
    {{{".att", "0.003 0.2", "0.003 2e4"}},
     "demo.att: element 3, initial snow: expected a water storage in metres "
     "at most 10000"},
    // Class values outside their physical range, in every class file.
    {{{".soil", "2   0.6 0.40", "2   -0.6 0.40"}},
     "demo.soil: soil class 2, KsatV: expected a conductivity in m/day of 0 "
     "or more, found \"-0.6\""},
    {{{".soil", "2.0 1.5", "2.0 1.0"}},
     "demo.soil: soil class 1, Beta: expected a retention exponent above 1, "
     "found \"1.0\""},
    {{{".soil", "0.2 3.0", "0.2 0"}},
     "demo.soil: soil class 2, Alpha: expected a retention parameter in 1/m "
     "above 0, found \"0\""},
    {{{".soil", "1.6 0.02", "1.6 1.02"}},
     "demo.soil: soil class 2, hAreaF: expected a macropore area fraction "
     "from 0 to 1, found \"1.02\""},
    {{{".soil", "1.5 0.01", "1.5 -0.01"}},
     "demo.soil: soil class 1, hAreaF: expected a macropore area fraction"},
    {{{".soil", "11.0", "-11.0"}},
     "demo.soil: soil class 2, macKsatV: expected a conductivity"},
    {{{".soil", "0.05 0.1 2.0", "0.05 0 2.0"}},
     "demo.soil: soil class 1, infD: expected an infiltration depth in metres "
     "above 0"},
    {{{".soil", "0.45 0.05", "0.45 0.5"}},
     "demo.soil: soil class 1, ThetaR: expected a residual moisture content "
     "at least 0.001 below ThetaS (0.45), the least porosity that drains, "
     "found 0.5"},
    {{{".geol", "1   1.1", "1   -1.1"}},
     "demo.geol: geology class 1, KsatH: expected a conductivity in m/day of "
     "0 or more"},
    {{{".geol", "1.1 1.2", "1.1 -1e-9"}},
     "demo.geol: geology class 1, KsatV: expected a conductivity"},
    {{{".geol", "0.03 12.0", "1.03 12.0"}},
     "demo.geol: geology class 1, vAreaF: expected a macropore area fraction "
     "from 0 to 1"},
    {{{".geol", "12.0 0.9", "-12.0 0.9"}},
     "demo.geol: geology class 1, macKsatH: expected a conductivity"},
    {{{".geol", "12.0 0.9", "12.0 -0.9"}},
     "demo.geol: geology class 1, macD: expected a macropore depth in metres "
     "of 0 or more"},
    {{{".lc", "0.2 0.8 0.1 0.5", "0.2 1.8 0.1 0.5"}},
     "demo.lc: land-cover class 1, VegFrac: expected a vegetated fraction "
     "from 0 to 1, found \"1.8\""},
    {{{".lc", "0.2 0.6\n", "0.2 -0.6\n"}},
     "demo.lc: land-cover class 2, RzD: expected a root-zone depth in metres "
     "of 0 or more"},
    {{{".lc", "0.8 0.1 0.5", "0.8 0 0.5"}},
     "demo.lc: land-cover class 1, Rough: expected a Manning roughness above "
     "0"},
    {{{".lc", "3.0 60 40", "3.0 60 0"}},
     "demo.lc: land-cover class 2, Rs_ref: expected a reference radiation "
     "above 0"},
    {{{".lc", "3.0 60 40", "3.0 -60 40"}},
     "demo.lc: land-cover class 2, Rmin: expected a minimum stomatal "
     "resistance in day/m of 0 or more"},
    // Class files.
    {{{".soil", "2\n", "two\n"}},
     "demo.soil: number of soil classes: expected an integer, found \"two\""},
    {{{".soil", "0.1 2.0", "0.1 2.0.0"}},
     "demo.soil: soil class 1, Alpha: expected a real number"},
    {{{".geol", "0.9", "nan"}},
     "demo.geol: geology class 1, macD: expected a real number, found \"nan\""},
    {{{".lc", "0.7 0.2 0.6", "0.7 0.2 1e999"}},
     "demo.lc: land-cover class 2, RzD: expected a real number within the "
     "range of a double, found \"1e999\""},
    // Forcing file.
    {{{".forc", "Rain 1 2", "Rain 1 -1"}},
     "demo.forc: precipitation series 1, length: expected a series length of "
     "1 or more, found \"-1\""},
    {{{".forc", "Wind 1 2 10.0", "Wind 1 2 ten"}},
     "demo.forc: wind velocity series 1, measurement height: expected a real "
     "number, found \"ten\""},
    // Height and roughness enter the aerodynamic resistance as a logarithm.
    {{{".forc", "Wind 1 2 10.0", "Wind 1 2 0"}},
     "demo.forc: wind velocity series 1, measurement height: expected a "
     "measurement height in metres above 0, found \"0\""},
    {{{".forc", "Wind 1 2 10.0", "Wind 1 2 -10.0"}},
     "demo.forc: wind velocity series 1, measurement height: expected a "
     "measurement height in metres above 0, found \"-10.0\""},
    {{{".forc", "0   0.05", "0   0"}},
     "demo.forc: roughness length series 1, row 1, value: expected a "
     "roughness length in metres above 0, found \"0\""},
    {{{".forc", "0   0.07", "0   -0.07"}},
     "demo.forc: roughness length series 2, row 1, value: expected a "
     "roughness length in metres above 0, found \"-0.07\""},
    {{{".forc", "0   5\n10  6", "0   5\n-1  6"}},
     "demo.forc: temperature series 1, row 2, time stamp: expected a time "
     "stamp at or after 0 (row 1), found \"-1\""},
    {{{".forc", "1 2\n1\n1\n", "1 -2\n1\n1\n"}},
     "demo.forc: number of land-cover classes: expected a count of 0 or more"},
    {{{".forc", "Src 1 1\n0   0\n", "Src 1 1\n0"}},
     "demo.forc: source series 1, row 1, value: expected a real number, found "
     "the end of the file"},
    {{{".forc", "0   0.002", "0x10   0.002"}},
     "demo.forc: melt factor series 1, row 1, time stamp: expected a real "
     "number, found \"0x10\""},
    // Forcing values outside their physical range.
    {{{".forc", "10  0.002", "10  -0.002"}},
     "demo.forc: precipitation series 1, row 2, value: expected a "
     "precipitation rate in m/day of 0 or more, found \"-0.002\""},
    {{{".forc", "0   0.7", "0   1.7"}},
     "demo.forc: humidity series 1, row 1, value: expected a relative "
     "humidity from 0 to 1, found \"1.7\""},
    {{{".forc", "0   0.7", "0   -0.1"}},
     "demo.forc: humidity series 1, row 1, value: expected a relative "
     "humidity"},
    {{{".forc", "10  3", "10  -3"}},
     "demo.forc: wind velocity series 1, row 2, value: expected a wind speed "
     "in m/day of 0 or more"},
    {{{".forc", "0   3.5", "0   -3.5"}},
     "demo.forc: leaf-area index series 2, row 1, value: expected a leaf-area "
     "index of 0 or more"},
    {{{".forc", "LAI2 7 1 0.0003", "LAI2 7 1 -0.0003"}},
     "demo.forc: leaf-area index series 2, interception factor: expected an "
     "interception factor in metres of 0 or more"},
    {{{".forc", "0   0.002", "0   -0.002"}},
     "demo.forc: melt factor series 1, row 1, value: expected a melt factor "
     "of 0 or more"},
    // Boundary-condition file.
    {{{".ibc", "1 2\nHead", "1 -2\nHead"}},
     "demo.ibc: number of second-kind series: expected a count of 0 or more"},
    {{{".ibc", "Flux 1 1", "Flux 1 0"}},
     "demo.ibc: second-kind series 1, length: expected a series length of 1 "
     "or more"},
    {{{".ibc", "5   -0.3", "-5   -0.3"}},
     "demo.ibc: second-kind series 2, row 2, time stamp: expected a time "
     "stamp at or after 0"},
    // Run-control file.
    {{{".para", "0 0\n0\n", "0.5 0\n0\n"}},
     "demo.para: Verbose: expected an integer, found \"0.5\""},
    {{{".para", "0 1440 0", "0 1440 1"}}, "demo.para: outtype: expected 0"},
    {{{".para", "1 60\n", "1 0\n"}},
     "demo.para: b: expected an output interval base above 0 minutes, found "
     "\"0\""},
    {{{".para", "1 60\n", "-2 60\n"}},
     "demo.para: a: expected a growth factor of the output intervals above 0"},
    {{{".para", "1 60\n", "0.5 60\n"}},
     "demo.para: a: expected a growth factor whose output times reach EndTime "
     "(with a = 0.5 they stay below 120)"},
    {{{".para", "1 60\n", "1 1e-6\n"}},
     "demo.para: output times: expected at most 100000000 output times"},
    {{{".para", "1 60\n", "1e300 60\n"}},
     "demo.para: output times: expected output times within the range of a "
     "double"},
    // Values without a hydrologic meaning.
    {{{".soil", "1   0.5 0.45", "1   0.5 1.2"}},
     "demo.soil: soil class 1, ThetaS: expected a moisture content from 0 to "
     "1, found 1.2"},
    {{{".calib", "1.09 1.10", "2.5 1.10"}},
     "demo.calib: Porosity: expected a multiplier that keeps ThetaS of soil "
     "class 1 from 0 to 1 (0.45 times 2.5 is 1.125), found 2.5"},
    // A soil without pores to drain: its saturated height, the stored water
    // over the porosity, has no value, and the solver fails at the start.
    {{{".soil", "0.45 0.05", "0.45 0.45"}},
     "demo.soil: soil class 1, ThetaR: expected a residual moisture content "
     "at least 0.001 below ThetaS (0.45)"},
    {{{".soil", "1   0.5 0.45 0.05", "1   0.5 0 0"}},
     "demo.soil: soil class 1, ThetaR: expected a residual moisture content "
     "at least 0.001 below ThetaS (0), the least porosity that drains, found "
     "0"},
    {{{".soil", "0.45 0.05", "0.45 0.4495"}},
     "demo.soil: soil class 1, ThetaR: expected a residual moisture content "
     "at least 0.001 below ThetaS (0.45)"},
    {{{".calib", "1.09 1.10", "0 1.10"}},
     "demo.calib: Porosity: expected a multiplier that keeps the porosity "
     "(ThetaS - ThetaR) of soil class 1 at least 0.001 (0.4 times 0 is 0), "
     "found 0"},
    {{{".calib", "1.09 1.10", "1e-300 1.10"}},
     "demo.calib: Porosity: expected a multiplier that keeps the porosity "
     "(ThetaS - ThetaR) of soil class 1 at least 0.001 (0.4 times 1e-300 is "
     "4e-301), found 1e-300"},
    {{{".riv", "2   5 1  -1", "2   5 3  -1"}},
     "demo.riv: segment 2, from node: expected a segment on an edge of its "
     "own, found the edge of nodes 3 and 5 taken by segment 1"},
    {{{".forc", "0   5\n10  6", "0   5\n10  1e5"}},
     "demo.forc: temperature series 1, row 2, value: expected an air "
     "temperature in °C from -100 to 70, found \"1e5\""},
    {{{".forc", "0   5\n10  6", "0   -300\n10  6"}},
     "demo.forc: temperature series 1, row 1, value: expected an air "
     "temperature in °C from -100 to 70, found \"-300\""},
    {{{".forc", "0   5\n10  6", "0   5\n10  1e308"}},
     "demo.forc: temperature series 1, row 2, value: expected an air "
     "temperature"},
    {{{".calib", "1.17 1.18", "1.17 100"}},
     "demo.calib: Temp: expected a multiplier that keeps temperatures from "
     "-100 to 70 °C (temperature series 1, row 1: 5 times 100 is 500), found "
     "100"},
    {{{".forc", "RL2 2 1\n0   0.07", "RL2 2 1\n0   10.0"}},
     "demo.forc: roughness length series 2, row 1, value: expected a "
     "roughness length below the measurement height of wind velocity series "
     "1 (10 m"},
    {{{".forc", "RL2 2 1\n0   0.07", "RL2 2 1\n0   1e308"}},
     "demo.forc: roughness length series 2, row 1, value: expected a "
     "roughness length below the measurement height"},
    {{{".para", "1e-4 1e-3", "1e-4 10"}},
     "demo.para: reltol: expected a relative tolerance below 1, found \"10\""},
    {{{".para", "1e-4 1e-3", "1 1e-3"}},
     "demo.para: abstol: expected an absolute tolerance below 0.1 m, found "
     "\"1\""},
    // Output spacings that put no output time within the run.
    {{{".para", "1 60\n", "1 2000\n"}},
     "demo.para: b: expected an output spacing that puts an output time "
     "within the run (the first, StartTime + b·a = 2000, lies after EndTime "
     "= 1440), found b = 2000 with a = 1"},
    {{{".para", "1 60\n", "1 1e6\n"}},
     "demo.para: b: expected an output spacing"},
    {{{".para", "1 60\n", "1 1e308\n"}},
     "demo.para: b: expected an output spacing"},
    {{{".para", "60 60 1440 60\n", "0 60 1440 60\n"}},
     "demo.para: gwDInt: expected an output interval above 0 minutes, as gwD "
     "is 1, found \"0\""},
    {{{".para", "\n60\n2 1 2", "\n-60\n2 1 2"}},
     "demo.para: rivFlxInt: expected an output interval above 0 minutes, as a "
     "rivFlx switch is 1, found \"-60\""},
    {{{".para", "0.1 30 60", "0.1 30 0"}},
     "demo.para: ETStep: expected a land-surface step above 0 minutes"},
    {{{".para", "0 1440 0", "1440 0 0"}},
     "demo.para: EndTime: expected a time at or after StartTime (1440), found "
     "\"0\""},
    {{{".para", "1 60\nvalues", "1\nvalues"}},
     "demo.para: b: expected a real number, found \"values\""},
    // Surface modes: ground or water surface, nothing in between.
    {{{".para", "2 1 2", "2 3 2"}},
     "demo.para: SurfMode: expected 1 (gradients of the ground surface) or 2 "
     "(gradients of the water surface), found \"3\""},
    {{{".para", "2 1 2", "2 0 2"}}, "demo.para: SurfMode: expected 1"},
    // A land-surface step that would take more than a billion steps.
    {{{".para", "0.1 30 60", "0.1 30 1e-6"}},
     "demo.para: ETStep: expected a land-surface step that takes at most "
     "1000000000 steps from StartTime to the last output time (1440), found "
     "1e-06 minutes, which takes 1440000000 steps"},
    // Multipliers that carry a valid class value out of its range.
    {{{".calib", "1.09 1.10 1.11", "1.09 1.10 0.5"}},
     "demo.calib: Beta: expected a multiplier that keeps Beta of soil class 1 "
     "above 1 (1.5 times 0.5 is 0.75), found 0.5"},
    {{{".calib", "1.14 1.15 1.16", "2 1.15 1.16"}},
     "demo.calib: VegFrac: expected a multiplier that keeps VegFrac of "
     "land-cover class 1 from 0 to 1 (0.8 times 2 is 1.6), found 2"},
    {{{".calib", "1.01 1.02", "-1.01 1.02"}},
     "demo.calib: KsatH: expected a multiplier that keeps KsatH of geology "
     "class 1 of 0 or more"},
    {{{".calib", "1.22 1.23", "0 1.23"}},
     "demo.calib: rivRough: expected a multiplier that keeps Rough of "
     "material 1 above 0"},
    {{{".calib", "1.26 1.27", "0 1.27"}},
     "demo.calib: rivDepth: expected a multiplier that keeps depth of shape 1 "
     "above 0 (2 times 0 is 0), found 0"},
    {{{".calib", "1.09 1.10", "-1 1.10"}},
     "demo.calib: Porosity: expected a multiplier that keeps ThetaS of soil "
     "class 1 of 0 or more"},
    {{{".calib", "1.19 1.20 1.21", "1.19 -1.20 1.21"}},
     "demo.calib: Et1: expected an evapotranspiration multiplier of 0 or "
     "more, found \"-1.20\""},
    {{{".calib", "1.17 1.18", "-1 1.18"}},
     "demo.calib: Prep: expected a multiplier that keeps precipitation of 0 "
     "or more (precipitation series 1, row 1: 0.001 times -1 is -0.001), "
     "found -1"},
    // Magnitudes no watershed reaches, before the solver crawls on them.
    {{{".geol", "1.1 1.2 0.43", "2e5 1.2 0.43"}},
     "demo.geol: geology class 1, KsatH: expected a conductivity in m/day at "
     "most 100000, found \"2e5\""},
    {{{".calib", "1.01 1.02", "2e9 1.02"}},
     "demo.calib: KsatH: expected a multiplier that keeps KsatH of geology "
     "class 1 at most 100000 (1.1 times 2000000000 is 2200000000), found "
     "2000000000"},
    {{{".forc", "10  0.002", "10  1000"}},
     "demo.forc: precipitation series 1, row 2, value: expected a "
     "precipitation rate in m/day at most 100, found \"1000\""},
    {{{".calib", "1.17 1.18", "1e6 1.18"}},
     "demo.calib: Prep: expected a multiplier that keeps precipitation at "
     "most 100 (precipitation series 1, row 1: 0.001 times 1000000 is 1000), "
     "found 1000000"},
    {{{".forc", "Wind 1 2 10.0", "Wind 1 2 1e308"}},
     "demo.forc: wind velocity series 1, measurement height: expected a "
     "measurement height in metres at most 1000, found \"1e308\""},
    {{{".forc", "10  3\n", "10  1e308\n"}},
     "demo.forc: wind velocity series 1, row 2, value: expected a wind speed "
     "in m/day at most 10000000, found \"1e308\""},
    {{{".forc", "0   0.05", "0   1e308"}},
     "demo.forc: roughness length series 1, row 1, value: expected a "
     "roughness length below the measurement height"},
    {{{".ibc", "0   5.0", "0   1e6"}},
     "demo.ibc: first-kind series 1, row 1, value: expected a head (an "
     "elevation) in metres from -100000 to 100000, found \"1e6\""},
    {{{".ibc", "0   -0.2", "0   -1e9"}},
     "demo.ibc: second-kind series 2, row 1, value: expected a flux across the "
     "edge in m3/day from -100000000 to 100000000, found \"-1e9\""},
    {{{".geol", "12.0 0.9", "12.0 2000"}},
     "demo.geol: geology class 1, macD: expected a macropore depth in metres "
     "at most 1000, found \"2000\""},
    {{{".soil", "0.05 0.1 2.0", "0.05 1e4 2.0"}},
     "demo.soil: soil class 1, infD: expected an infiltration depth in metres "
     "at most 1000, found \"1e4\""},
    // Albedo: the reflected part of the radiation, also once calibrated.
    {{{".lc", "0.2 0.8 0.1 0.5", "1.5 0.8 0.1 0.5"}},
     "demo.lc: land-cover class 1, Albedo: expected an albedo from 0 to 1, "
     "found \"1.5\""},
    {{{".lc", "0.2 0.8 0.1 0.5", "-0.5 0.8 0.1 0.5"}},
     "demo.lc: land-cover class 1, Albedo: expected an albedo from 0 to 1, "
     "found \"-0.5\""},
    {{{".calib", "1.14 1.15 1.16", "1.14 4 1.16"}},
     "demo.calib: Albedo: expected a multiplier that keeps Albedo of "
     "land-cover class 2 from 0 to 1 (0.3 times 4 is 1.2), found 4"},
    // Roots and the infiltration layer within the column of their element.
    {{{".lc", "0.8 0.1 0.5", "0.8 0.1 50"}},
     "demo.lc: land-cover class 1, RzD: expected a root-zone depth at most "
     "the depth of the soil column of its elements (element 1: 9.5 m from "
     "the aquifer bottom to the ground), found 50"},
    {{{".calib", "1.06 1.07", "100 1.07"}},
     "demo.calib: infD: expected a multiplier that keeps infD of soil class 1 "
     "at most the depth of the soil column of its elements (element 1: 9.5 m "
     "from the aquifer bottom to the ground; 0.1 times 100 is 10), found 100"},
    // Banks of a segment away from its nodes.
    {{{".riv", "1   3 5   2   2 3", "1   3 5   2   2 4"}},
     "demo.riv: segment 1, right bank element: expected an element at the "
     "segment's nodes 3 and 5 (within half its longest edge), found element "
     "4, 70.71067812 m from node 3 (its longest edge 100 m)"},
    // Calibration file.
    {{{".calib", "1.26 1.27\n9 9 9\n", "1.26"}},
     "demo.calib: rivShapeCoeff: expected a real number, found the end of the "
     "file"},
    {{{".calib", "1.17 1.18", "1.17 inf"}},
     "demo.calib: Temp: expected a real number, found \"inf\""},
};

TEST(ReadAlloc, BadInputStopsWithOneLineNamingFileAndItem) {
  for (const BadCase& c : kBad) {
    Files f = Demo();
    for (const Edit& e : c.edits) {
      // Without a `from` the file is replaced as a whole, which is how the river file cut off
      // after "2 5 1" is made. In that entry the number, from node and to node of segment 2 are
      // present, so the downstream segment is the first value that meets the end of the file.
      f[e.ext] = e.from ? Replace(f[e.ext], e.from, e.to) : e.to;
    }
    Project p(f);
    // New records for each case, so that values left behind by one refused reading cannot
    // influence the next.
    model_data_structure m;
    Control_Data ctl;
    try {
      read_alloc(p.name().c_str(), &m, &ctl, RunConsole{});
      // Names the expected fragment, because a case that is wrongly accepted has no message of its
      // own to identify it by. The loop then goes on with the remaining entries.
      ADD_FAILURE() << "accepted; expected: " << c.fragment;
    } catch (const ZelmExit& e) {
      EXPECT_EQ(e.status(), 1);
      EXPECT_THAT(e.message(), testing::HasSubstr(c.fragment));
      // The dot after the project name marks the start of an extension, so the message has to open
      // with the path of one of the project's files.
      EXPECT_THAT(e.message(),
                  testing::StartsWith("\n  Fatal Error: " + p.name() + "."));
      EXPECT_THAT(e.message(), testing::EndsWith("\n"));
      // One line: the leading and the closing line end only.
      EXPECT_EQ(std::count(e.message().begin(), e.message().end(), '\n'), 2)
          << e.message();
    }
  }
}

TEST(ReadAlloc, MessagesQuoteWhatWasFoundReadably) {
  Files f = Demo();
  // Builds one token of 62 characters, two unprintable ones followed by 60 letters, in place of
  // the second vertex of the fourth element. It contains no white space, so the reader sees it as
  // a single value.
  f[".mesh"] =
      Replace(f[".mesh"], "104   4 1 5",
              std::string("104   4 \x01\x7f") + std::string(60, 'z') + " 5");
  Project p(f);
  model_data_structure m;
  Control_Data c;
  try {
    read_alloc(p.name().c_str(), &m, &c, RunConsole{});
    ADD_FAILURE();
  } catch (const ZelmExit& e) {
    // The quotation keeps the first 40 characters of the token: the two control characters and 38
    // of the 60 letters. Each control character counts as one, although it is shown as four, and
    // the dots that mark the cut stand inside the quotation marks.
    EXPECT_THAT(e.message(),
                testing::HasSubstr("found \"\\x01\\x7f" + std::string(38, 'z') +
                                   "...\"\n"));
  }
}

// ---------------------------------------------------------------------------
// Release.
// ---------------------------------------------------------------------------

TEST(FreeData, ReleasesEveryTableOfBothRecords) {
  auto r = Read(Demo());
  model_data_structure& m = r->m;
  // The tables that initialization and the driver add.
  m.FluxSurf.resize(4);
  // Reading leaves these tables without the entries a run would give them, so they are filled by
  // hand. The sizes follow the demo project, four elements and two segments; what matters for the
  // test is that each one owns memory before the release.
  m.FluxSub.resize(4);
  m.EleET.resize(4);
  m.FluxRiv.resize(2);
  m.EleRhs.resize(4);
  // Pointers and not copies, so that the same list can fill the vectors now and check the members
  // of the model itself after the release. A per-element vector added to the model has to be
  // entered here to be covered.
  std::vector<std::vector<realtype>*> arrays = {
      &m.ElePrep,       &m.EleViR,       &m.Recharge,  &m.EleIS,
      &m.EleISmax,      &m.EleISsnowmax, &m.EleSnow,   &m.EleSnowGrnd,
      &m.EleSnowCanopy, &m.EleTF,        &m.EleETloss, &m.EleNetPrep,
      &m.DummyY};
  for (auto* a : arrays) a->resize(4);
  for (auto& v : m.PrintVar) v.resize(4);
  // What the run set around the model outlives the release.
  m.UnlimitedExchanges = true;

  FreeData(&m, &r->c);

  // The flag was set after the reading and must survive. If the release is ever changed to reset
  // the whole record at once, this value has to be carried across.
  EXPECT_TRUE(m.UnlimitedExchanges);

  // Checks capacity and not size, because clear() would bring the size to 0 and still hold the
  // memory. Capacities are unsigned and cannot cancel out, so a sum of 0 means that each of these
  // tables has given its storage back.
  EXPECT_EQ(
      m.Ele.capacity() + m.Node.capacity() + m.Ele_IC.capacity() +
          m.Soil.capacity() + m.Geol.capacity() + m.LandC.capacity() +
          m.Riv.capacity() + m.Riv_Shape.capacity() + m.Riv_Mat.capacity() +
          m.Riv_IC.capacity() + m.ISFactor.capacity() + m.windH.capacity() +
          m.FluxSurf.capacity() + m.FluxSub.capacity() + m.FluxRiv.capacity() +
          m.EleET.capacity() + m.EleRhs.capacity() + r->c.Tout.capacity(),
      0u);
  // The thirteen series tables: eleven of forcing, one of element boundaries and one of the river.
  // The rows belong to the series stored in each table, so they go when the table's own storage is
  // released.
  for (const auto* t :
       {&m.TSD_Prep, &m.TSD_Temp, &m.TSD_Humidity, &m.TSD_WindVel, &m.TSD_Rn,
        &m.TSD_G, &m.TSD_Pressure, &m.TSD_LAI, &m.TSD_RL, &m.TSD_MeltF,
        &m.TSD_Source, &m.TSD_EleBC, &m.TSD_Riv}) {
    EXPECT_EQ(t->capacity(), 0u);
  }
  for (const auto* a : arrays) EXPECT_EQ(a->capacity(), 0u);
  // PrintVar is a fixed array of vectors; the array itself stays part of the model, and it is the
  // storage of each vector in it that has to be gone.
  for (const auto& v : m.PrintVar) EXPECT_EQ(v.capacity(), 0u);
}

}  // namespace
