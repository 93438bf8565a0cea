// Result files: what each slot holds, when a line is due, the divisor, the
// line format, and files that cannot take a line.
#include <gtest/gtest.h>
#include <sundials/sundials_context.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "model/outputs.hpp"
#include "model/zelm.hpp"

namespace {

// Slots whose objects are river segments.
bool RiverSlot(int slot) {
  return slot < kNumResultFiles && kResultOutputs[slot].river;
}

// A model with ne elements and nr segments, its state vector, a run control
// with every switch off, and 23 temporary result files.
class Output {
 public:
  Output(int ne, int nr) {
    SUNContext_Create(nullptr, &ctx_);
    m.NumEle = ne;
    m.NumRiv = nr;
    y = N_VNew_Serial(StateSize(m), ctx_);
    N_VConst(0.0, y);
    for (auto* v :
         {&m.EleIS, &m.EleSnowGrnd, &m.EleSnowCanopy, &m.Recharge, &m.EleViR}) {
      v->assign(ne, 0.0);
    }
    m.EleET.assign(ne, {0, 0, 0});
    m.FluxRiv.assign(nr, {});
    for (int s = 0; s < kNumAccumulators; ++s) {
      m.PrintVar[s].assign(RiverSlot(s) ? nr : ne, 0.0);
    }
    for (FILE*& f : files) f = std::tmpfile();
  }
  ~Output() {
    for (FILE* f : files) {
      if (f != nullptr) std::fclose(f);
    }
    N_VDestroy(y);
    SUNContext_Free(&ctx_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Print(double t) { PrintData(files.data(), &c, &m, y, t); }
  realtype& Y(int k) { return N_VGetArrayPointer(y)[k]; }

  // What has reached the file itself, read beside the stream's buffer: a
  // line that was not flushed is not there.
  std::string Read(int slot) const {
    std::string text;
    char buf[4096];
    const int fd = fileno(files[slot]);
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

  model_data_structure m;
  Control_Data c;
  N_Vector y = nullptr;
  std::array<FILE*, kNumResultFiles> files{};

 private:
  SUNContext ctx_ = nullptr;
};

std::string Fields(std::initializer_list<double> values) {
  std::string s;
  char buf[64];
  for (double v : values) {
    std::snprintf(buf, sizeof buf, "%lf\t", v);
    s += buf;
  }
  return s;
}

TEST(PrintData, LineTimesAndIntervalValues) {
  // The state value written is the output time itself, so each field is
  // the sum of the times since the file's last line over the interval.
  struct Row {
    const char* name;
    std::vector<double> times;
    int interval;
    std::string expected;
  };
  std::vector<double> minutes, hours;
  for (int t = 1; t <= 120; ++t) minutes.push_back(t);
  for (int t = 60; t <= 1440; t += 60) hours.push_back(t);
  const Row rows[] = {
      {"one-minute values, mean over an hour", minutes, 60,
       "60.000000\t30.500000\t\n120.000000\t90.500000\t\n"},
      {"hourly values over a day: sum over 1440", hours, 1440,
       "1440.000000\t12.500000\t\n"},
      {"the integer part of the time is tested",
       {720, 1440.5},
       1440,
       "1440.500000\t1.500347\t\n"},
      {"unaligned first interval",
       {30, 60, 90, 120, 150},
       60,
       "60.000000\t1.500000\t\n120.000000\t3.500000\t\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Output o(1, 0);
    o.c.gwD = 1;
    o.c.gwDInt = r.interval;
    for (double t : r.times) {
      o.Y(GWIdx(o.m, 0)) = t;
      o.Print(t);
    }
    EXPECT_EQ(o.Read(0), r.expected);
  }
}

TEST(PrintData, EverySlotWritesItsOwnVariable) {
  // More segments than elements; every switch on, intervals of one minute
  // so that a field is the value itself. Object j of slot s holds 10 s + j.
  const int ne = 2, nr = 3;
  Output o(ne, nr);
  Control_Data& c = o.c;
  c.gwD = c.surfD = c.snowD = c.rivStg = c.Rech = c.IsD = c.usD = 1;
  for (int& s : c.et) s = 1;
  for (int& s : c.rivFlx) s = 1;
  c.gwDInt = c.surfDInt = c.snowDInt = c.rivStgInt = c.RechInt = c.IsDInt =
      c.usDInt = c.etInt = c.rivFlxInt = 1;
  auto v = [](int slot, int j) { return 10.0 * slot + j; };
  for (int j = 0; j < ne; ++j) {
    o.Y(GWIdx(o.m, j)) = v(0, j);
    o.Y(SurfIdx(o.m, j)) = v(1, j);
    for (int k = 0; k < 3; ++k) o.m.EleET[j][k] = v(2 + k, j);
    o.m.EleIS[j] = v(5, j);
    o.m.EleSnowGrnd[j] = 50;
    o.m.EleSnowCanopy[j] = v(6, j) - 50;
    o.Y(UnsatIdx(o.m, j)) = v(19, j);
    o.m.Recharge[j] = v(20, j);
    o.m.EleViR[j] = v(22, j);
  }
  for (int j = 0; j < nr; ++j) {
    for (int k = 0; k < 11; ++k) o.m.FluxRiv[j][k] = v(7 + k, j);
    o.Y(RivStgIdx(o.m, j)) = v(18, j);
    o.Y(RivBedIdx(o.m, j)) = v(21, j);
  }
  o.Print(7);
  o.Print(8);
  for (int s = 0; s < kNumResultFiles; ++s) {
    SCOPED_TRACE(s);
    std::string line;
    for (int j = 0; j < (RiverSlot(s) ? nr : ne); ++j) {
      line += Fields({v(s, j)});
    }
    EXPECT_EQ(o.Read(s), Fields({7}) + line + "\n" + Fields({8}) + line + "\n");
  }
}

TEST(PrintData, OnlyASwitchOfOneWrites) {
  // Every switch at 2 (or 0): nothing is written and nothing accumulates.
  for (int value : {0, 2}) {
    SCOPED_TRACE(value);
    Output o(2, 2);
    Control_Data& c = o.c;
    c.gwD = c.surfD = c.snowD = c.rivStg = c.Rech = c.IsD = c.usD = value;
    for (int& s : c.et) s = value;
    for (int& s : c.rivFlx) s = value;
    c.gwDInt = c.surfDInt = c.snowDInt = c.rivStgInt = c.RechInt = c.IsDInt =
        c.usDInt = c.etInt = c.rivFlxInt = 1;
    N_VConst(1.0, o.y);
    o.m.EleIS.assign(2, 1.0);
    o.Print(1);
    for (int s = 0; s < kNumResultFiles; ++s) {
      EXPECT_EQ(o.Read(s), "") << s;
      for (double a : o.m.PrintVar[s]) EXPECT_EQ(a, 0) << s;
    }
  }
}

TEST(PrintData, BedFlowSwitchAlsoWritesTheBedInflowFile) {
  // River flux 10 (bed inflow from upstream beds) follows the switch of
  // river flux 9 (bed outflow downstream); the other switches leave it.
  Output off(1, 2);
  for (int& s : off.c.rivFlx) s = 1;
  off.c.rivFlx[9] = 0;
  off.c.rivFlxInt = 1;
  off.Print(1);
  EXPECT_NE(off.Read(15), "");
  EXPECT_EQ(off.Read(16), "");
  EXPECT_EQ(off.Read(17), "");

  Output on(1, 2);
  on.c.rivFlx[9] = 1;
  on.c.rivFlxInt = 1;
  for (int j = 0; j < 2; ++j) on.m.FluxRiv[j][10] = -2.5 * (j + 1);
  on.Print(1);
  EXPECT_EQ(on.Read(15), "");
  EXPECT_EQ(on.Read(16), Fields({1, 0, 0}) + "\n");
  EXPECT_EQ(on.Read(17), Fields({1, -2.5, -5}) + "\n");
}

TEST(PrintData, EachGroupKeepsItsOwnInterval) {
  Output o(1, 1);
  Control_Data& c = o.c;
  c.gwD = c.surfD = c.snowD = c.rivStg = c.Rech = c.IsD = c.usD = 1;
  for (int& s : c.et) s = 1;
  for (int& s : c.rivFlx) s = 1;
  c.gwDInt = 2;
  c.surfDInt = 3;
  c.snowDInt = 4;
  c.rivStgInt = 5;
  c.RechInt = 6;
  c.IsDInt = 7;
  c.usDInt = 8;
  c.etInt = 9;
  c.rivFlxInt = 10;
  // Interval of each slot.
  const int interval[kNumResultFiles] = {2,  3,  9,  9,  9,  7,  4,  10,
                                         10, 10, 10, 10, 10, 10, 10, 10,
                                         10, 10, 5,  8,  6,  5,  6};
  for (int t = 1; t <= 12; ++t) o.Print(t);
  for (int s = 0; s < kNumResultFiles; ++s) {
    SCOPED_TRACE(s);
    const std::string text = o.Read(s);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12 / interval[s]);
    char first[32];
    std::snprintf(first, sizeof first, "%lf\t", double(interval[s]));
    EXPECT_EQ(text.rfind(first, 0), 0u);
  }
}

TEST(PrintData, ModelWithoutRiversWritesTimeOnlyLines) {
  Output o(2, 0);
  o.c.rivStg = 1;
  o.c.rivStgInt = 5;
  for (int& s : o.c.rivFlx) s = 1;
  o.c.rivFlxInt = 5;
  o.Print(5);
  for (int s : {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 21}) {
    EXPECT_EQ(o.Read(s), "5.000000\t\n") << s;
  }
}

TEST(PrintData, IntervalBelowOneLeavesTheVariableUnwritten) {
  Output o(1, 0);
  o.c.gwD = o.c.surfD = 1;
  o.c.gwDInt = 0;
  o.c.surfDInt = -60;
  N_VConst(1.0, o.y);
  o.Print(60);
  EXPECT_EQ(o.Read(0), "");
  EXPECT_EQ(o.Read(1), "");
  EXPECT_EQ(o.m.PrintVar[0][0], 0);
}

TEST(PrintData, MissingFileIsSkippedAndOthersStillWritten) {
  Output o(1, 0);
  std::fclose(o.files[3]);
  o.files[3] = nullptr;
  o.c.et[0] = o.c.et[1] = o.c.et[2] = 1;
  o.c.etInt = 1;
  o.Print(1);
  EXPECT_EQ(o.Read(2), Fields({1, 0}) + "\n");
  EXPECT_EQ(o.Read(4), Fields({1, 0}) + "\n");
}

TEST(PrintData, LineThatCannotBeWrittenStopsTheRun) {
  Output o(1, 0);
  std::fclose(o.files[20]);
  o.files[20] = std::fopen("/dev/full", "w");
  if (o.files[20] == nullptr) GTEST_SKIP() << "no /dev/full";
  o.c.Rech = 1;
  o.c.RechInt = 60;
  o.Print(30);  // nothing due yet
  try {
    o.Print(60);
    FAIL() << "a lost line went unreported";
  } catch (const ZelmExit& e) {
    EXPECT_EQ(e.message(),
              "\n  Fatal Error: .Rech result file: line at time 60.000000: "
              "could not be written (No space left on device); the file ends "
              "at its last complete line\n");
    EXPECT_EQ(e.status(), 1);
  }
}

// A value that is not a number never reaches a result file: the run stops
// with one line naming the file and the time, the file at its last line.
TEST(PrintData, AValueThatIsNotANumberStopsTheRun) {
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Output o(2, 0);
    o.c.IsD = 1;
    o.c.IsDInt = 1;
    o.m.EleIS[0] = 0.5;
    o.Print(1);
    const std::string first = o.Read(5);
    o.m.EleIS[1] = bad;
    try {
      o.Print(2);
      ADD_FAILURE() << "wrote " << bad;
    } catch (const ZelmExit& e) {
      EXPECT_EQ(e.message(),
                "\n  Fatal Error: .is result file: line at time 2.000000: "
                "expected finite values, found one that is not a number (the "
                "run went wrong); the file ends at its last complete line\n");
    }
    EXPECT_EQ(o.Read(5), first);
  }
}

TEST(AvgResults, UnknownVariableCodeStillWritesAndClears) {
  Output o(2, 0);
  std::vector<realtype> acc = {6, 12};
  avgResults_MD(o.files[0], acc.data(), &o.m, 3, 2, 3, 20);
  EXPECT_EQ(o.Read(0), Fields({3, 2, 4}) + "\n");
  EXPECT_EQ(acc, (std::vector<realtype>{0, 0}));
}

}  // namespace
