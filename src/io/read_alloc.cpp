// Input reader: turns the ten project files into the model and run-control
// records, builds the list of output times, reads the initial-state file
// when the run starts from one, and releases every table at the end of the
// run.
//
// Project files are edited by hand and by scripts, so nothing in them is
// trusted: every token is converted strictly, every count, series length and
// reference is checked against the table it sizes or names, and the first
// fault stops the run with one line naming the file, the item and what was
// expected. Later stages index tables with the references checked here.
#include "io/read_alloc.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "io/input_file.hpp"
#include "model/fatal.hpp"
#include "model/model.hpp"

namespace {

// Most output times one run may have: a century at one output per minute
// fits well within it; beyond it the progression in the run-control file is
// surely mistyped, and the list alone would take gigabytes.
constexpr double kMaxOutputTimes = 1e8;

// Most land-surface steps one run may take: each is a solver call and a
// progress line, so beyond this a run would not end in days.
constexpr double kMaxLandSurfaceSteps = 1e9;

// ---------------------------------------------------------------------------
// Message text.
// ---------------------------------------------------------------------------

// A token as the user wrote it, quoted, cut to a readable length and with
// control bytes made visible so that the message stays on one line.
std::string Quote(std::string_view tok) {
  constexpr size_t kShown = 40;
  std::string s = "\"";
  for (size_t i = 0; i < tok.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(tok[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    } else {
      s += static_cast<char>(c);
    }
  }
  if (tok.size() > kShown) s += "...";
  s += "\"";
  return s;
}

// ---------------------------------------------------------------------------
// Token conversion.
// ---------------------------------------------------------------------------

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

enum class IntResult { kOk, kNotInteger, kOutOfRange };

// An optional sign and decimal digits, nothing else, within 32 bits.
IntResult ParseInt(std::string_view t, int* out) {
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return IntResult::kNotInteger;
  long long v = 0;
  bool too_big = false;
  for (; i < t.size(); ++i) {
    if (!IsDigit(t[i])) return IntResult::kNotInteger;
    if (!too_big) {
      v = v * 10 + (t[i] - '0');
      if (v > 2147483648LL) too_big = true;
    }
  }
  if (negative) v = -v;
  if (too_big || v > std::numeric_limits<int>::max() ||
      v < std::numeric_limits<int>::min()) {
    return IntResult::kOutOfRange;
  }
  *out = static_cast<int>(v);
  return IntResult::kOk;
}

// The decimal form of a real: optional sign, digits with or without a
// decimal point (at least one digit), optional exponent with digits.
bool IsDecimalReal(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && IsDigit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

// ---------------------------------------------------------------------------
// One project file, held in memory and read token by token. Lines carry no
// meaning: tokens are separated by any white space.
// ---------------------------------------------------------------------------
class Source {
 public:
  Source(std::string name, std::string text)
      : name_(std::move(name)), text_(std::move(text)) {}

  const std::string& name() const { return name_; }

  // Moves to the next token; false at the end of the file.
  bool Next() {
    const size_t n = text_.size();
    while (pos_ < n && IsSpace(text_[pos_])) ++pos_;
    if (pos_ == n) {
      tok_ = {};
      at_end_ = true;
      return false;
    }
    const size_t start = pos_;
    while (pos_ < n && !IsSpace(text_[pos_])) ++pos_;
    tok_ = std::string_view(text_).substr(start, pos_ - start);
    at_end_ = false;
    return true;
  }

  std::string_view token() const { return tok_; }
  const char* token_start() const { return tok_.data(); }

  // What was met where a value was expected, for a message.
  std::string Found() const {
    return at_end_ ? std::string("the end of the file") : Quote(tok_);
  }

  // Room to reserve for `count` records of `tokens` tokens each: never more
  // than the rest of the file could hold (a token and its separator take at
  // least two bytes), so a mistyped count cannot claim memory by itself.
  size_t Capacity(long long count, int tokens) const {
    const long long fit =
        static_cast<long long>((text_.size() - pos_) / (2 * tokens)) + 1;
    return static_cast<size_t>(count < fit ? count : fit);
  }

  [[noreturn]] void Fail(const std::string& item,
                         const std::string& expected) const {
    Refuse(name_, item, expected);
  }

 private:
  std::string name_;
  std::string text_;
  size_t pos_ = 0;
  std::string_view tok_;
  bool at_end_ = false;
};

// The item callables build the item's description only when a message needs
// it, so reading a long forcing file costs no string work.
template <class Item>
int ReadInt(Source& in, const Item& item) {
  int v = 0;
  if (!in.Next()) in.Fail(item(), "expected an integer, found " + in.Found());
  switch (ParseInt(in.token(), &v)) {
    case IntResult::kOk:
      return v;
    case IntResult::kOutOfRange:
      in.Fail(item(),
              "expected an integer from -2147483648 to 2147483647, found " +
                  in.Found());
    case IntResult::kNotInteger:
      break;
  }
  in.Fail(item(), "expected an integer, found " + in.Found());
}

template <class Item>
double ReadReal(Source& in, const Item& item) {
  if (!in.Next() || !IsDecimalReal(in.token())) {
    in.Fail(item(), "expected a real number, found " + in.Found());
  }
  // The token is followed by white space or the end of the text, so strtod
  // stops exactly at its end.
  char* end = nullptr;
  const double v = std::strtod(in.token_start(), &end);
  if (end != in.token_start() + in.token().size()) {
    in.Fail(item(), "expected a real number, found " + in.Found());
  }
  if (!std::isfinite(v)) {
    in.Fail(item(),
            "expected a real number within the range of a double, found " +
                in.Found());
  }
  return v;
}

template <class Item>
std::string_view ReadWord(Source& in, const Item& item) {
  if (!in.Next()) in.Fail(item(), "expected a word, found " + in.Found());
  return in.token();
}

template <class Item>
int ReadCount(Source& in, const Item& item) {
  const int v = ReadInt(in, item);
  if (v < 0)
    in.Fail(item(), "expected a count of 0 or more, found " + in.Found());
  return v;
}

auto Label(const char* text) {
  return [text] { return std::string(text); };
}

// ---------------------------------------------------------------------------
// Ranges of physical meaning. A value outside its range would run to the end
// with a plainly wrong result (a negative conductivity pumps water uphill, a
// fraction above 1 creates area, a retention exponent at or below 1 has no
// moisture curve), so it stops the run where it is read.
// ---------------------------------------------------------------------------

enum class Range {
  kAny,
  kAtLeast0,
  kAbove0,
  kAbove1,
  kFraction,
  kAirTemp,
  kConductivity,
  kDepth,
  kDepthOrNone,
  kRain,
  kWindHeight,
  kWindSpeed,
  kHead,
  kEdgeFlux,
  kStore
};

// Air temperatures beyond those ever met near the ground (-89 and 57 °C
// measured) have no hydrologic meaning.
constexpr double kMinAirTemp = -100, kMaxAirTemp = 70;

// Magnitudes no watershed reaches. Beyond them a value describes nothing
// that flows through soil, falls from the sky or stands in an aquifer, and
// the solver, asked to follow it, crawls for hours or never ends.
// Conductivity: open-work gravel conducts some 10^3 m/day; 10^5 m/day
// (above 1 m/s) is no porous medium.
constexpr double kMaxConductivity = 1e5;
// Depths of a soil layer, of the roots or of macropores: no soil column is
// a kilometre deep.
constexpr double kMaxLayerDepth = 1000;
// Rain: the heaviest minute ever measured fell at some 55 m/day.
constexpr double kMaxRain = 100;
// Wind: measured at most some hundreds of metres up a mast, and never
// faster than some 113 m/s (about 10^7 m/day).
constexpr double kMaxWindHeight = 1000, kMaxWindSpeed = 1e7;
// A prescribed head is an elevation: the deepest trench and the highest
// summit lie within 11 km of sea level; 10^5 m leaves room for any datum.
constexpr double kMaxHead = 1e5;
// A prescribed flux across one edge: 10^8 m3/day is above 1 000 m3/s, a
// great river's discharge through a single element edge.
constexpr double kMaxEdgeFlux = 1e8;
// Porosity: the densest clays drain some 0.01 of their volume. Below a
// thousandth, the water table of a soil leaps to the ground and back with
// every millimetre of recharge, and the solver fails on it or crawls; at 0
// the saturated height, stored water over porosity, has no value.
constexpr double kMinPorosity = 1e-3;

// A porosity at or above the least that drains, forgiving the rounding of a
// difference of two moisture contents written to three digits.
bool HasPores(double porosity) { return porosity >= kMinPorosity * (1 - 1e-9); }

bool InRange(double v, Range r) {
  switch (r) {
    case Range::kAny:
      return true;
    case Range::kAtLeast0:
      return v >= 0;
    case Range::kAbove0:
      return v > 0;
    case Range::kAbove1:
      return v > 1;
    case Range::kFraction:
      return v >= 0 && v <= 1;
    case Range::kAirTemp:
      return v >= kMinAirTemp && v <= kMaxAirTemp;
    case Range::kConductivity:
      return v >= 0 && v <= kMaxConductivity;
    case Range::kDepth:
      return v > 0 && v <= kMaxLayerDepth;
    case Range::kDepthOrNone:
      return v >= 0 && v <= kMaxLayerDepth;
    case Range::kRain:
      return v >= 0 && v <= kMaxRain;
    case Range::kWindHeight:
      return v > 0 && v <= kMaxWindHeight;
    case Range::kWindSpeed:
      return v >= 0 && v <= kMaxWindSpeed;
    case Range::kHead:
      return v >= -kMaxHead && v <= kMaxHead;
    case Range::kEdgeFlux:
      return v >= -kMaxEdgeFlux && v <= kMaxEdgeFlux;
    case Range::kStore:
      return v >= 0 && v <= kMaxStoreDepth;
  }
  return true;
}

// What the range asks, as the message gives it: a bounded range states the
// side the value `v` is on, so that a negative conductivity reads "of 0 or
// more" and a huge one "at most 100000".
std::string RangeText(Range r, double v) {
  struct Bounds {
    const char* lower;  // the range's lower side, as written
    double upper;       // the largest value taken, or 0 for none
  };
  auto bounds = [](Range k) -> Bounds {
    switch (k) {
      case Range::kConductivity:
        return {"of 0 or more", kMaxConductivity};
      case Range::kDepth:
        return {"above 0", kMaxLayerDepth};
      case Range::kDepthOrNone:
        return {"of 0 or more", kMaxLayerDepth};
      case Range::kRain:
        return {"of 0 or more", kMaxRain};
      case Range::kWindHeight:
        return {"above 0", kMaxWindHeight};
      case Range::kWindSpeed:
        return {"of 0 or more", kMaxWindSpeed};
      case Range::kStore:
        return {"of 0 or more", kMaxStoreDepth};
      default:
        return {nullptr, 0};
    }
  };
  switch (r) {
    case Range::kAny:
      return "";
    case Range::kAtLeast0:
      return "of 0 or more";
    case Range::kAbove0:
      return "above 0";
    case Range::kAbove1:
      return "above 1";
    case Range::kFraction:
      return "from 0 to 1";
    case Range::kAirTemp:
      return "from -100 to 70";
    case Range::kHead:
      return Cat("from ", -kMaxHead, " to ", kMaxHead);
    case Range::kEdgeFlux:
      return Cat("from ", -kMaxEdgeFlux, " to ", kMaxEdgeFlux);
    default:
      break;
  }
  const Bounds b = bounds(r);
  if (b.lower == nullptr) return "";
  return v > b.upper ? Cat("at most ", b.upper) : std::string(b.lower);
}

// "expected <what> <range>, found <token>", for the value just read.
void RequireRange(Source& in, const std::string& item, double v, Range r,
                  const char* what) {
  if (InRange(v, r)) return;
  in.Fail(item,
          Cat("expected ", what, " ", RangeText(r, v), ", found ", in.Found()));
}

// The range of a meteorological forcing and what a message calls its value,
// for the forcing file and for the values a coupler sets.
struct ForcingRange {
  Range range;
  const char* what;
};
ForcingRange RangeOf(ForcingQuantity q) {
  switch (q) {
    case ForcingQuantity::kPrecipitation:
      return {Range::kRain, "a precipitation rate in m/day"};
    case ForcingQuantity::kAirTemperature:
      return {Range::kAirTemp, "an air temperature in °C"};
    case ForcingQuantity::kHumidity:
      return {Range::kFraction, "a relative humidity"};
    case ForcingQuantity::kWindSpeed:
      break;
  }
  return {Range::kWindSpeed, "a wind speed in m/day"};
}

// What a series group asks of its heads and values beyond the layout.
struct SeriesRules {
  // The fourth head value of the group (wind measurement height, leaf-area
  // interception factor), or none, and the range it must lie in.
  const char* extra_name = nullptr;
  Range extra_range = Range::kAny;
  const char* extra_what = nullptr;
  // The range of every value of the group's series (heights and roughness
  // lengths enter the aerodynamic resistance as the logarithm of their
  // ratio; rain, humidity, leaf area and melt factors have natural bounds).
  Range value_range = Range::kAny;
  const char* value_what = nullptr;
};

// A real field of a class record: its name, its range and what it is (for
// the message), and the calibration multiplier that scales it into the
// element or segment, if any.
template <class Record>
struct ClassField {
  const char* name;
  realtype Record::*member;
  Range range;
  const char* what;
  realtype globalCal::*cal = nullptr;
  const char* cal_name = nullptr;
};

constexpr char kConductivity[] = "a conductivity in m/day";
constexpr char kAreaFraction[] = "a macropore area fraction";
constexpr char kRoughness[] = "a Manning roughness";

// Soil classes, in file order. The moisture contents are bounded further by
// each other (a residual content above the saturated one leaves a negative
// porosity); a saturated moisture content above 1 (more water than the
// soil's volume), also through the porosity multiplier, is refused.
constexpr ClassField<soils> kSoilFields[] = {
    {"KsatV", &soils::KsatV, Range::kConductivity, kConductivity,
     &globalCal::infKsatV, "infKsatV"},
    {"ThetaS", &soils::ThetaS, Range::kAtLeast0, "a moisture content",
     &globalCal::Porosity, "Porosity"},
    {"ThetaR", &soils::ThetaR, Range::kAtLeast0, "a moisture content",
     &globalCal::Porosity, "Porosity"},
    {"infD", &soils::infD, Range::kDepth, "an infiltration depth in metres",
     &globalCal::infD, "infD"},
    {"Alpha", &soils::Alpha, Range::kAbove0, "a retention parameter in 1/m",
     &globalCal::Alpha, "Alpha"},
    {"Beta", &soils::Beta, Range::kAbove1, "a retention exponent",
     &globalCal::Beta, "Beta"},
    {"hAreaF", &soils::hAreaF, Range::kFraction, kAreaFraction,
     &globalCal::hAreaF, "hAreaF"},
    {"macKsatV", &soils::macKsatV, Range::kConductivity, kConductivity,
     &globalCal::macKsatV, "macKsatV"}};

// Geology classes. Their moisture contents and retention parameters are
// read and used by nothing, so any value stands.
constexpr ClassField<geol> kGeolFields[] = {
    {"KsatH", &geol::KsatH, Range::kConductivity, kConductivity,
     &globalCal::KsatH, "KsatH"},
    {"KsatV", &geol::KsatV, Range::kConductivity, kConductivity,
     &globalCal::KsatV, "KsatV"},
    {"ThetaS", &geol::ThetaS, Range::kAny, ""},
    {"ThetaR", &geol::ThetaR, Range::kAny, ""},
    {"Alpha", &geol::Alpha, Range::kAny, ""},
    {"Beta", &geol::Beta, Range::kAny, ""},
    {"vAreaF", &geol::vAreaF, Range::kFraction, kAreaFraction,
     &globalCal::vAreaF, "vAreaF"},
    {"macKsatH", &geol::macKsatH, Range::kConductivity, kConductivity,
     &globalCal::macKsatH, "macKsatH"},
    {"macD", &geol::macD, Range::kDepthOrNone, "a macropore depth in metres",
     &globalCal::macD, "macD"}};

// Land-cover classes. The leaf-area maximum is stored and read by nothing.
// An albedo is the reflected part of the incoming radiation: above 1 the
// ground would radiate more than it receives.
constexpr ClassField<LC> kLandCoverFields[] = {
    {"LAImax", &LC::LAImax, Range::kAny, ""},
    {"Rmin", &LC::Rmin, Range::kAtLeast0,
     "a minimum stomatal resistance in day/m"},
    {"Rs_ref", &LC::Rs_ref, Range::kAbove0, "a reference radiation"},
    {"Albedo", &LC::Albedo, Range::kFraction, "an albedo", &globalCal::Albedo,
     "Albedo"},
    {"VegFrac", &LC::VegFrac, Range::kFraction, "a vegetated fraction",
     &globalCal::VegFrac, "VegFrac"},
    {"Rough", &LC::Rough, Range::kAbove0, kRoughness, &globalCal::Rough,
     "Rough"},
    {"RzD", &LC::RzD, Range::kDepthOrNone, "a root-zone depth in metres",
     &globalCal::RzD, "RzD"}};

// Channel materials.
constexpr ClassField<river_material> kMaterialFields[] = {
    {"Rough", &river_material::Rough, Range::kAbove0, kRoughness,
     &globalCal::rivRough, "rivRough"},
    {"Cwr", &river_material::Cwr, Range::kAtLeast0, "a weir coefficient"},
    {"KsatH", &river_material::KsatH, Range::kConductivity, kConductivity,
     &globalCal::rivKsatH, "rivKsatH"},
    {"KsatV", &river_material::KsatV, Range::kConductivity, kConductivity,
     &globalCal::rivKsatV, "rivKsatV"},
    {"bedThick", &river_material::bedThick, Range::kAbove0,
     "a bed thickness in metres", &globalCal::rivbedThick, "rivbedThick"}};

// The two calibrated reals of a channel shape (its order is an integer).
constexpr ClassField<river_shape> kShapeFields[] = {
    {"depth", &river_shape::depth, Range::kAbove0,
     "a bank-full depth in metres", &globalCal::rivDepth, "rivDepth"},
    {"coefficient", &river_shape::coeff, Range::kAbove0,
     "a section coefficient", &globalCal::rivShapeCoeff, "rivShapeCoeff"}};

// A time series: name (first 4 characters kept, the whole word consumed),
// number, length, for two groups one more value in `extra`, then `length`
// rows of day stamp and value. Stamps may repeat (a step change) but never
// decrease: the lookup walks forward through them.
void ReadSeries(Source& in, const std::string& label, TSD& s,
                const SeriesRules& rules = {}, double* extra = nullptr) {
  const std::string_view name = ReadWord(in, [&] { return label + ", name"; });
  const size_t kept = name.size() < 4 ? name.size() : 4;
  for (size_t c = 0; c < 5; ++c) s.name[c] = c < kept ? name[c] : '\0';
  s.index = ReadInt(in, [&] { return label + ", number"; });
  s.length = ReadInt(in, [&] { return label + ", length"; });
  if (s.length < 1) {
    in.Fail(label + ", length",
            "expected a series length of 1 or more, found " + in.Found());
  }
  if (extra != nullptr) {
    *extra = ReadReal(in, [&] { return Cat(label, ", ", rules.extra_name); });
    if (!InRange(*extra, rules.extra_range)) {
      RequireRange(in, Cat(label, ", ", rules.extra_name), *extra,
                   rules.extra_range, rules.extra_what);
    }
  }
  s.iCounter = 0;
  s.TS.clear();
  s.TS.reserve(in.Capacity(s.length, 2));
  for (int j = 0; j < s.length; ++j) {
    const double stamp = ReadReal(
        in, [&] { return Cat(label, ", row ", j + 1, ", time stamp"); });
    if (j > 0 && stamp < s.TS[j - 1][0]) {
      in.Fail(Cat(label, ", row ", j + 1, ", time stamp"),
              Cat("expected a time stamp at or after ", s.TS[j - 1][0],
                  " (row ", j, "), found ", in.Found()));
    }
    const double value =
        ReadReal(in, [&] { return Cat(label, ", row ", j + 1, ", value"); });
    if (!InRange(value, rules.value_range)) {
      RequireRange(in, Cat(label, ", row ", j + 1, ", value"), value,
                   rules.value_range, rules.value_what);
    }
    s.TS.push_back({stamp, value});
  }
}

// A table of `count` series, grown as they are read.
void ReadSeriesTable(Source& in, const char* group, int count,
                     std::vector<TSD>& table, const SeriesRules& rules = {},
                     std::vector<realtype>* extra = nullptr) {
  table.clear();
  table.reserve(in.Capacity(count, 4));
  if (extra != nullptr) {
    extra->clear();
    extra->reserve(in.Capacity(count, 4));
  }
  for (int k = 0; k < count; ++k) {
    table.emplace_back();
    double x = 0;
    ReadSeries(in, Cat(group, " ", k + 1), table.back(), rules,
               extra != nullptr ? &x : nullptr);
    if (extra != nullptr) extra->push_back(x);
  }
}

// ---------------------------------------------------------------------------
// Reference checks.
// ---------------------------------------------------------------------------

const char* Article(const char* noun) {
  return std::string_view("aeiou").find(noun[0]) != std::string_view::npos
             ? "an "
             : "a ";
}

// A 1-based reference into a table of `size` records that `owner` defines.
template <class Item>
void CheckRef(const std::string& file, const Item& item, int value, int size,
              const char* noun, const std::string& owner) {
  if (value >= 1 && value <= size) return;
  if (size == 0) {
    Refuse(file, item(),
           Cat("expected ", Article(noun), noun, " number, but there is none (",
               owner, "), found ", value));
  }
  Refuse(file, item(),
         Cat("expected ", Article(noun), noun, " number from 1 to ", size, " (",
             owner, "), found ", value));
}

// ---------------------------------------------------------------------------
// File loading.
// ---------------------------------------------------------------------------

// Reads a whole project file into memory and closes it. `open_failure` is the
// fixed text printed when the file cannot be opened or read.
Source Load(const std::string& project, const char* ext,
            const std::string& open_failure) {
  const std::string path = project + ext;
  FILE* fp = OpenInputFile(path);
  if (fp == nullptr) throw ZelmExit(open_failure, 1);
  std::string text;
  char buf[65536];
  size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, got);
  const bool failed = std::ferror(fp) != 0;
  std::fclose(fp);
  if (failed) throw ZelmExit(open_failure, 1);  // e.g. a directory
  return Source(path, std::move(text));
}

std::string OpenFailure(const std::string& project, const char* shown_ext) {
  return Cat("\n  Fatal Error: ", project, shown_ext,
             " is in use or does not exist!\n");
}

// ---------------------------------------------------------------------------
// River network file.
// ---------------------------------------------------------------------------

// Every chain of downstream segments must end at an outlet: water routed
// round a loop never leaves the network, and a segment draining into itself
// takes its own stage as the one downstream.
void CheckDownstreamChains(const std::string& file,
                           const std::vector<river_segment>& riv) {
  const int n = static_cast<int>(riv.size());
  enum : char { kUnseen, kOnPath, kEnds };
  std::vector<char> state(n, kUnseen);
  std::vector<int> path;
  for (int first = 0; first < n; ++first) {
    path.clear();
    int c = first;
    while (c >= 0 && state[c] == kUnseen) {
      state[c] = kOnPath;
      path.push_back(c);
      c = IsOutlet(riv[c]) ? -1 : riv[c].down - 1;
    }
    if (c >= 0 && state[c] == kOnPath) {
      // The loop runs from c along the path and back to c.
      size_t at = 0;
      while (path[at] != c) ++at;
      constexpr size_t kShown = 12;
      std::string loop;
      for (size_t p = at; p < path.size(); ++p) {
        if (p - at == kShown) {
          loop += " -> ...";
          break;
        }
        loop += Cat(p == at ? "" : " -> ", path[p] + 1);
      }
      loop += Cat(" -> ", c + 1);
      Refuse(file, Cat("segment ", c + 1, ", downstream segment"),
             Cat("expected a chain of downstream segments that ends at an "
                 "outlet (a number below 1), found the loop ",
                 loop));
    }
    for (int p : path) state[p] = kEnds;
  }
}

void ReadRiver(Source& in, Model_Data DS) {
  static constexpr std::pair<const char*, int river_segment::*> kFields[] = {
      {"number", &river_segment::index},
      {"from node", &river_segment::FromNode},
      {"to node", &river_segment::ToNode},
      {"downstream segment", &river_segment::down},
      {"left bank element", &river_segment::LeftEle},
      {"right bank element", &river_segment::RightEle},
      {"shape", &river_segment::shape},
      {"material", &river_segment::material},
      {"initial condition", &river_segment::IC},
      {"boundary series", &river_segment::BC},
      {"reservoir", &river_segment::reservoir},
  };
  DS->NumRiv = ReadCount(in, Label("number of river segments"));
  DS->Riv.clear();
  DS->Riv.reserve(in.Capacity(DS->NumRiv, 11));
  for (int k = 0; k < DS->NumRiv; ++k) {
    river_segment& s = DS->Riv.emplace_back();
    for (const auto& f : kFields) {
      s.*f.second =
          ReadInt(in, [&] { return Cat("segment ", k + 1, ", ", f.first); });
    }
  }

  ReadWord(in, Label("keyword of the shape section"));
  DS->NumRivShape = ReadCount(in, Label("number of shapes"));
  DS->Riv_Shape.clear();
  DS->Riv_Shape.reserve(in.Capacity(DS->NumRivShape, 4));
  for (int k = 0; k < DS->NumRivShape; ++k) {
    auto item = [&](const char* f) {
      return [&, f] { return Cat("shape ", k + 1, ", ", f); };
    };
    river_shape& r = DS->Riv_Shape.emplace_back();
    r.index = ReadInt(in, item("number"));
    r.depth = ReadReal(in, item("depth"));
    RequireRange(in, Cat("shape ", k + 1, ", depth"), r.depth,
                 kShapeFields[0].range, kShapeFields[0].what);
    r.interpOrd = ReadInt(in, item("interpolation order"));
    // The order selects the bank profile of the cross-section law; any other
    // value gives the channel no width and the stage an infinite rate.
    if (r.interpOrd < 1 || r.interpOrd > 4) {
      in.Fail(Cat("shape ", k + 1, ", interpolation order"),
              "expected an order from 1 to 4 (rectangular, triangular, "
              "parabolic or cubic section), found " +
                  in.Found());
    }
    r.coeff = ReadReal(in, item("coefficient"));
    // The coefficient is the width of a rectangular section and divides the
    // depth in every other profile: it must be positive.
    if (!(r.coeff > 0)) {
      in.Fail(Cat("shape ", k + 1, ", coefficient"),
              "expected a section coefficient above 0, found " + in.Found());
    }
  }

  ReadWord(in, Label("keyword of the material section"));
  DS->NumRivMaterial = ReadCount(in, Label("number of materials"));
  DS->Riv_Mat.clear();
  DS->Riv_Mat.reserve(in.Capacity(DS->NumRivMaterial, 6));
  for (int k = 0; k < DS->NumRivMaterial; ++k) {
    river_material& r = DS->Riv_Mat.emplace_back();
    r.index = ReadInt(in, [&] { return Cat("material ", k + 1, ", number"); });
    for (const auto& f : kMaterialFields) {
      r.*f.member =
          ReadReal(in, [&] { return Cat("material ", k + 1, ", ", f.name); });
      if (!InRange(r.*f.member, f.range)) {
        RequireRange(in, Cat("material ", k + 1, ", ", f.name), r.*f.member,
                     f.range, f.what);
      }
    }
  }

  ReadWord(in, Label("keyword of the initial-condition section"));
  DS->NumRivIC = ReadCount(in, Label("number of initial conditions"));
  DS->Riv_IC.clear();
  DS->Riv_IC.reserve(in.Capacity(DS->NumRivIC, 2));
  for (int k = 0; k < DS->NumRivIC; ++k) {
    river_IC& r = DS->Riv_IC.emplace_back();
    r.index = ReadInt(
        in, [&] { return Cat("initial condition ", k + 1, ", number"); });
    r.value = ReadReal(
        in, [&] { return Cat("initial condition ", k + 1, ", stage"); });
    RequireRange(in, Cat("initial condition ", k + 1, ", stage"), r.value,
                 Range::kAtLeast0, "an initial stage in metres");
  }

  ReadWord(in, Label("keyword of the boundary-series section"));
  DS->NumRivBC = ReadCount(in, Label("number of river boundary series"));
  ReadSeriesTable(in, "river boundary series", DS->NumRivBC, DS->TSD_Riv);

  ReadWord(in, Label("keyword of the reservoir section"));
  DS->NumRes = ReadCount(in, Label("number of reservoirs"));

  // References within the river file itself.
  const std::string& f = in.name();
  for (int k = 0; k < DS->NumRiv; ++k) {
    const river_segment& s = DS->Riv[k];
    auto seg = [k] { return Cat("segment ", k + 1, ", "); };
    if (!IsOutlet(s)) {
      CheckRef(
          f, [&] { return seg() + "downstream segment"; }, s.down, DS->NumRiv,
          "segment", Cat("the segments of ", f, "; below 1 for an outlet"));
    } else if (s.down < -4 || s.down == 0) {
      Refuse(f, seg() + "downstream segment",
             Cat("expected a segment number from 1 to ", DS->NumRiv,
                 ", or an outlet code -1 (depth), -2 (discharge), -3 (normal "
                 "depth) or -4 (critical depth), found ",
                 s.down));
    }
    CheckRef(
        f, [&] { return seg() + "shape"; }, s.shape, DS->NumRivShape, "shape",
        "the shapes of " + f);
    CheckRef(
        f, [&] { return seg() + "material"; }, s.material, DS->NumRivMaterial,
        "material", "the materials of " + f);
    // Outlets with a prescribed depth (-1) or discharge (-2) read a series.
    if (s.down == -1 || s.down == -2) {
      CheckRef(
          f, [&] { return seg() + "boundary series"; }, s.BC, DS->NumRivBC,
          "river boundary series",
          Cat("the boundary series of ", f, ", read by outlet code ", s.down));
    }
    // A prescribed outlet depth is a depth of water.
    if (s.down == -1) {
      const TSD& series = DS->TSD_Riv[s.BC - 1];
      for (int j = 0; j < series.length; ++j) {
        if (series.TS[j][1] >= 0) continue;
        Refuse(f,
               Cat("river boundary series ", s.BC, ", row ", j + 1, ", value"),
               Cat("expected an outlet water depth in metres of 0 or more (",
                   "segment ", k + 1, " has outlet code -1), found ",
                   series.TS[j][1]));
      }
    }
  }
  CheckDownstreamChains(f, DS->Riv);
}

// ---------------------------------------------------------------------------
// Mesh and attribute files.
// ---------------------------------------------------------------------------

// Distance in the plane from node p to the triangle a b c (0 inside it).
double DistanceToTriangle(const nodes& p, const nodes& a, const nodes& b,
                          const nodes& c) {
  auto cross = [](const nodes& o, const nodes& u, const nodes& w) {
    return (u.x - o.x) * (w.y - o.y) - (u.y - o.y) * (w.x - o.x);
  };
  const double d1 = cross(a, b, p), d2 = cross(b, c, p), d3 = cross(c, a, p);
  const bool has_neg = d1 < 0 || d2 < 0 || d3 < 0;
  const bool has_pos = d1 > 0 || d2 > 0 || d3 > 0;
  if (!(has_neg && has_pos)) return 0;
  auto to_edge = [&p](const nodes& u, const nodes& w) {
    const double ex = w.x - u.x, ey = w.y - u.y;
    const double len2 = ex * ex + ey * ey;
    double t = len2 > 0 ? ((p.x - u.x) * ex + (p.y - u.y) * ey) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p.x - (u.x + t * ex), p.y - (u.y + t * ey));
  };
  return std::min({to_edge(a, b), to_edge(b, c), to_edge(c, a)});
}

void ReadMesh(Source& in, Model_Data DS, const std::string& river_file) {
  DS->NumEle = ReadCount(in, Label("number of elements"));
  DS->NumNode = ReadCount(in, Label("number of nodes"));
  if (3LL * DS->NumEle + 2LL * DS->NumRiv > std::numeric_limits<int>::max()) {
    in.Fail("number of elements",
            Cat("expected a model of at most ", std::numeric_limits<int>::max(),
                " state entries, found ", DS->NumEle, " elements and ",
                DS->NumRiv, " river segments"));
  }
  DS->Ele.clear();
  DS->Ele.reserve(in.Capacity(DS->NumEle, 7) + DS->NumRiv);
  for (int k = 0; k < DS->NumEle; ++k) {
    element& e = DS->Ele.emplace_back();
    e.index = ReadInt(in, [&] { return Cat("element ", k + 1, ", number"); });
    for (int j = 0; j < 3; ++j) {
      e.node[j] = ReadInt(
          in, [&] { return Cat("element ", k + 1, ", vertex ", j + 1); });
    }
    for (int j = 0; j < 3; ++j) {
      e.nabr[j] = ReadInt(
          in, [&] { return Cat("element ", k + 1, ", neighbour ", j + 1); });
    }
  }
  // Room for the bed records, one per river segment, filled at initialization.
  DS->Ele.resize(static_cast<size_t>(DS->NumEle) + DS->NumRiv);

  static constexpr std::pair<const char*, realtype nodes::*> kNode[] = {
      {"x", &nodes::x},
      {"y", &nodes::y},
      {"zmin", &nodes::zmin},
      {"zmax", &nodes::zmax}};
  DS->Node.clear();
  DS->Node.reserve(in.Capacity(DS->NumNode, 5));
  for (int k = 0; k < DS->NumNode; ++k) {
    nodes& n = DS->Node.emplace_back();
    n.index = ReadInt(in, [&] { return Cat("node ", k + 1, ", number"); });
    for (const auto& f : kNode) {
      n.*f.second =
          ReadReal(in, [&] { return Cat("node ", k + 1, ", ", f.first); });
    }
    // The aquifer lies between its bottom and the ground surface.
    if (n.zmax < n.zmin) {
      in.Fail(Cat("node ", k + 1, ", zmax"),
              Cat("expected a ground surface at or above the aquifer bottom "
                  "zmin (",
                  n.zmin, "), found ", in.Found()));
    }
  }

  const std::string& f = in.name();
  for (int k = 0; k < DS->NumEle; ++k) {
    const element& e = DS->Ele[k];
    for (int j = 0; j < 3; ++j) {
      CheckRef(
          f, [&] { return Cat("element ", k + 1, ", vertex ", j + 1); },
          e.node[j], DS->NumNode, "node", "the nodes of " + f);
    }
    for (int j = 0; j < 3; ++j) {
      if (e.nabr[j] >= 1) {
        CheckRef(
            f, [&] { return Cat("element ", k + 1, ", neighbour ", j + 1); },
            e.nabr[j], DS->NumEle, "element",
            Cat("the elements of ", f, "; below 1 for a boundary edge"));
        // Flow between an element and itself has no distance to run over.
        if (e.nabr[j] == k + 1) {
          throw ZelmExit(Cat("\n  Fatal Error: ", f, ": element ", k + 1,
                             ", neighbour ", j + 1,
                             ": expected another element or a number below 1 "
                             "for a boundary edge, found the element itself (",
                             e.nabr[j], ")\n"));
        }
      }
    }
  }

  // The river network rests on the mesh: its nodes and bank elements.
  for (int k = 0; k < DS->NumRiv; ++k) {
    const river_segment& s = DS->Riv[k];
    auto seg = [k] { return Cat("segment ", k + 1, ", "); };
    CheckRef(
        river_file, [&] { return seg() + "from node"; }, s.FromNode,
        DS->NumNode, "node", "the nodes of " + f);
    CheckRef(
        river_file, [&] { return seg() + "to node"; }, s.ToNode, DS->NumNode,
        "node", "the nodes of " + f);
    const std::string banks =
        Cat("the elements of ", f, "; below 1 for no element on that side");
    if (s.LeftEle >= 1) {
      CheckRef(
          river_file, [&] { return seg() + "left bank element"; }, s.LeftEle,
          DS->NumEle, "element", banks);
    }
    if (s.RightEle >= 1) {
      CheckRef(
          river_file, [&] { return seg() + "right bank element"; }, s.RightEle,
          DS->NumEle, "element", banks);
    }
    if (s.LeftEle < 1 && s.RightEle < 1) {
      Refuse(river_file, seg() + "bank elements",
             Cat("expected an element on at least one bank, found ", s.LeftEle,
                 " and ", s.RightEle));
    }
    // One element on both banks would exchange with the channel twice.
    if (s.LeftEle == s.RightEle) {
      Refuse(river_file, seg() + "bank elements",
             Cat("expected two different elements on the two banks, found "
                 "element ",
                 s.LeftEle, " on both"));
    }
  }
  // Two segments on one edge would both exchange with its banks and carry
  // the same channel twice.
  std::map<std::pair<int, int>, int> edges;
  for (int k = 0; k < DS->NumRiv; ++k) {
    const river_segment& s = DS->Riv[k];
    const auto edge = std::minmax(s.FromNode, s.ToNode);
    const auto [at, fresh] = edges.emplace(edge, k + 1);
    if (!fresh) {
      Refuse(river_file, Cat("segment ", k + 1, ", from node"),
             Cat("expected a segment on an edge of its own, found the edge "
                 "of nodes ",
                 edge.first, " and ", edge.second, " taken by segment ",
                 at->second));
    }
  }
  // A segment exchanges with its bank elements across the edge it runs
  // along: a bank element away from the segment's nodes would take water
  // from a channel that does not touch it. The tolerance is half the
  // element's longest edge, so meshes whose nodes do not meet exactly
  // still pass.
  for (int k = 0; k < DS->NumRiv; ++k) {
    const river_segment& s = DS->Riv[k];
    const std::pair<const char*, int> banks[] = {{"left", s.LeftEle},
                                                 {"right", s.RightEle}};
    for (const auto& [side, ele] : banks) {
      if (ele < 1) continue;
      const element& e = DS->Ele[ele - 1];
      const nodes* v[3] = {&DS->Node[e.node[0] - 1], &DS->Node[e.node[1] - 1],
                           &DS->Node[e.node[2] - 1]};
      double longest = 0;
      for (int j = 0; j < 3; ++j) {
        longest = std::max(longest, std::hypot(v[j]->x - v[(j + 1) % 3]->x,
                                               v[j]->y - v[(j + 1) % 3]->y));
      }
      for (const int node : {s.FromNode, s.ToNode}) {
        const double d =
            DistanceToTriangle(DS->Node[node - 1], *v[0], *v[1], *v[2]);
        if (d <= 0.5 * longest) continue;
        Refuse(
            river_file, Cat("segment ", k + 1, ", ", side, " bank element"),
            Cat("expected an element at the segment's nodes ", s.FromNode,
                " and ", s.ToNode,
                " (within half its longest edge), found element ", ele, ", ", d,
                " m from node ", node, " (its longest edge ", longest, " m)"));
      }
    }
  }
}

void ReadAttributes(Source& in, Model_Data DS) {
  static constexpr std::pair<const char*, int element::*> kClasses[] = {
      {"soil class", &element::soil},
      {"geology class", &element::geol},
      {"land-cover class", &element::LC}};
  static constexpr std::pair<const char*, realtype element_IC::*> kIC[] = {
      {"initial interception", &element_IC::interception},
      {"initial snow", &element_IC::snow},
      {"initial surface water", &element_IC::surf},
      {"initial unsaturated storage", &element_IC::unsat},
      {"initial saturated height", &element_IC::sat}};
  static constexpr std::pair<const char*, int element::*> kSeries[] = {
      {"precipitation series", &element::prep},
      {"temperature series", &element::temp},
      {"humidity series", &element::humidity},
      {"wind velocity series", &element::WindVel},
      {"net radiation series", &element::Rn},
      {"ground heat series", &element::G},
      {"pressure series", &element::pressure},
      {"source series", &element::source},
      {"melt factor series", &element::meltF}};
  DS->Ele_IC.assign(DS->NumEle, element_IC{});
  for (int k = 0; k < DS->NumEle; ++k) {
    element& e = DS->Ele[k];
    auto item = [&](const char* f) {
      return [&, f] { return Cat("element ", k + 1, ", ", f); };
    };
    // The record's own element number is read and dropped: its position
    // decides which element it describes.
    ReadInt(in, item("number"));
    for (const auto& f : kClasses) e.*f.second = ReadInt(in, item(f.first));
    for (const auto& f : kIC) {
      DS->Ele_IC[k].*f.second = ReadReal(in, item(f.first));
      // Storages and heights of water: none holds less than nothing, nor
      // more than a lake or an ice sheet.
      RequireRange(in, Cat("element ", k + 1, ", ", f.first),
                   DS->Ele_IC[k].*f.second, Range::kStore,
                   "a water storage in metres");
    }
    for (const auto& f : kSeries) e.*f.second = ReadInt(in, item(f.first));
    for (int j = 0; j < 3; ++j) {
      e.BC[j] = ReadInt(in, [&] {
        return Cat("element ", k + 1, ", boundary code ", j + 1);
      });
    }
    e.Macropore = ReadInt(in, item("macropore switch"));
  }
}

// ---------------------------------------------------------------------------
// Class files.
// ---------------------------------------------------------------------------

template <class Record, size_t N>
void ReadClasses(Source& in, const char* count_name, const char* noun,
                 int* count, std::vector<Record>& table,
                 const ClassField<Record> (&fields)[N]) {
  *count = ReadCount(in, Label(count_name));
  table.clear();
  table.reserve(in.Capacity(*count, 1 + static_cast<int>(N)));
  for (int k = 0; k < *count; ++k) {
    Record& r = table.emplace_back();
    r.index = ReadInt(in, [&] { return Cat(noun, " ", k + 1, ", number"); });
    for (const auto& f : fields) {
      r.*f.member =
          ReadReal(in, [&] { return Cat(noun, " ", k + 1, ", ", f.name); });
      if (!InRange(r.*f.member, f.range)) {
        RequireRange(in, Cat(noun, " ", k + 1, ", ", f.name), r.*f.member,
                     f.range, f.what);
      }
    }
    if constexpr (std::is_same_v<Record, soils>) {
      // No more water than the soil's volume.
      if (r.ThetaS > 1) {
        in.Fail(
            Cat(noun, " ", k + 1, ", ThetaS"),
            Cat("expected a moisture content from 0 to 1, found ", r.ThetaS));
      }
      // Porosity is the saturated minus the residual moisture content, the
      // water a soil gives up as its water table falls.
      if (!HasPores(r.ThetaS - r.ThetaR)) {
        in.Fail(Cat(noun, " ", k + 1, ", ThetaR"),
                Cat("expected a residual moisture content at least ",
                    kMinPorosity, " below ThetaS (", r.ThetaS,
                    "), the least porosity that drains, found ", r.ThetaR));
      }
    }
  }
}

// A multiplier of the calibration file scales a class value into every
// element or segment of the class: it must keep the value in its range.
template <class Record, size_t N>
void CheckCalibrated(const std::string& calib_file, const globalCal& cal,
                     const char* noun, const std::vector<Record>& table,
                     const ClassField<Record> (&fields)[N]) {
  for (size_t k = 0; k < table.size(); ++k) {
    for (const auto& f : fields) {
      if (f.cal == nullptr) continue;
      const double value = table[k].*f.member, m = cal.*f.cal;
      if (InRange(value * m, f.range)) continue;
      Refuse(
          calib_file, f.cal_name,
          Cat("expected a multiplier that keeps ", f.name, " of ", noun, " ",
              static_cast<long long>(k + 1), " ", RangeText(f.range, value * m),
              " (", value, " times ", m, " is ", value * m, "), found ", m));
    }
  }
}

// Element class numbers against a class table.
void CheckClasses(Model_Data DS, const std::string& att_file, int element::*ref,
                  const char* item, const char* noun, int size,
                  const std::string& owner) {
  for (int k = 0; k < DS->NumEle; ++k) {
    CheckRef(
        att_file, [&] { return Cat("element ", k + 1, ", ", item); },
        DS->Ele[k].*ref, size, noun, owner);
  }
}

// ---------------------------------------------------------------------------
// Forcing and boundary-condition files.
// ---------------------------------------------------------------------------

void ReadForcing(Source& in, Model_Data DS) {
  DS->NumPrep = ReadCount(in, Label("number of precipitation series"));
  DS->NumTemp = ReadCount(in, Label("number of temperature series"));
  DS->NumHumidity = ReadCount(in, Label("number of humidity series"));
  DS->NumWindVel = ReadCount(in, Label("number of wind velocity series"));
  DS->NumRn = ReadCount(in, Label("number of net radiation series"));
  DS->NumG = ReadCount(in, Label("number of ground heat series"));
  DS->NumP = ReadCount(in, Label("number of pressure series"));
  // The land-cover count stated again: from here on it counts the leaf-area
  // and roughness series and the interception factors.
  DS->NumLC = ReadCount(in, Label("number of land-cover classes"));
  DS->NumMeltF = ReadCount(in, Label("number of melt factor series"));
  DS->NumSource = ReadCount(in, Label("number of source series"));

  const ForcingRange rain = RangeOf(ForcingQuantity::kPrecipitation),
                     temp = RangeOf(ForcingQuantity::kAirTemperature),
                     humidity = RangeOf(ForcingQuantity::kHumidity),
                     wind = RangeOf(ForcingQuantity::kWindSpeed);
  ReadSeriesTable(in, "precipitation series", DS->NumPrep, DS->TSD_Prep,
                  {.value_range = rain.range, .value_what = rain.what});
  ReadSeriesTable(in, "temperature series", DS->NumTemp, DS->TSD_Temp,
                  {.value_range = temp.range, .value_what = temp.what});
  ReadSeriesTable(in, "humidity series", DS->NumHumidity, DS->TSD_Humidity,
                  {.value_range = humidity.range, .value_what = humidity.what});
  // Heights and roughness lengths enter the aerodynamic resistance as the
  // logarithm of their ratio, which needs both above 0.
  ReadSeriesTable(in, "wind velocity series", DS->NumWindVel, DS->TSD_WindVel,
                  {.extra_name = "measurement height",
                   .extra_range = Range::kWindHeight,
                   .extra_what = "a measurement height in metres",
                   .value_range = wind.range,
                   .value_what = wind.what},
                  &DS->windH);
  ReadSeriesTable(in, "net radiation series", DS->NumRn, DS->TSD_Rn);
  ReadSeriesTable(in, "ground heat series", DS->NumG, DS->TSD_G);
  ReadSeriesTable(in, "pressure series", DS->NumP, DS->TSD_Pressure);
  ReadSeriesTable(in, "leaf-area index series", DS->NumLC, DS->TSD_LAI,
                  {.extra_name = "interception factor",
                   .extra_range = Range::kAtLeast0,
                   .extra_what = "an interception factor in metres",
                   .value_range = Range::kAtLeast0,
                   .value_what = "a leaf-area index"},
                  &DS->ISFactor);
  ReadSeriesTable(in, "roughness length series", DS->NumLC, DS->TSD_RL,
                  {.value_range = Range::kAbove0,
                   .value_what = "a roughness length in metres"});
  ReadSeriesTable(
      in, "melt factor series", DS->NumMeltF, DS->TSD_MeltF,
      {.value_range = Range::kAtLeast0, .value_what = "a melt factor"});
  ReadSeriesTable(in, "source series", DS->NumSource, DS->TSD_Source);
}

void ReadBoundary(Source& in, Model_Data DS) {
  DS->Num1BC = ReadCount(in, Label("number of first-kind series"));
  DS->Num2BC = ReadCount(in, Label("number of second-kind series"));
  if (static_cast<long long>(DS->Num1BC) + DS->Num2BC >
      std::numeric_limits<int>::max()) {
    in.Fail("number of second-kind series",
            Cat("expected at most ", std::numeric_limits<int>::max(),
                " series in all, found ", DS->Num1BC, " and ", DS->Num2BC));
  }
  std::vector<TSD> second;
  ReadSeriesTable(in, "first-kind series", DS->Num1BC, DS->TSD_EleBC,
                  {.value_range = Range::kHead,
                   .value_what = "a head (an elevation) in metres"});
  ReadSeriesTable(in, "second-kind series", DS->Num2BC, second,
                  {.value_range = Range::kEdgeFlux,
                   .value_what = "a flux across the edge in m3/day"});
  for (TSD& s : second) DS->TSD_EleBC.push_back(std::move(s));
}

// Edge codes, as initialization will leave them: where both banks of a
// segment exist, the river loop codes the edge between them with
// -4 * segment, whatever was read. A code of -4 or less names a river
// segment; on a domain-boundary edge the codes 1, 2 or more and -1 to -3 name
// an element boundary series (1 the first; c >= 2 series c; c <= -1 series
// -c), and so does a code of -4 or less that the river loop does not set.
void CheckEdgeCodes(Model_Data DS, const std::string& att_file,
                    const std::string& ibc_file, const std::string& riv_file) {
  const int n = DS->NumEle;
  std::vector<std::array<bool, 3>> river_coded(n, {false, false, false});
  for (int m = 1; m <= DS->NumRiv; ++m) {
    const river_segment& s = DS->Riv[m - 1];
    if (s.LeftEle < 1 || s.RightEle < 1) continue;
    for (int j = 0; j < 3; ++j) {
      if (DS->Ele[s.LeftEle - 1].nabr[j] == s.RightEle) {
        river_coded[s.LeftEle - 1][j] = true;
      }
      if (DS->Ele[s.RightEle - 1].nabr[j] == s.LeftEle) {
        river_coded[s.RightEle - 1][j] = true;
      }
    }
  }
  const int num_series = DS->Num1BC + DS->Num2BC;
  for (int k = 0; k < n; ++k) {
    const element& e = DS->Ele[k];
    for (int j = 0; j < 3; ++j) {
      if (river_coded[k][j]) continue;
      const int c = e.BC[j];
      auto item = [&] {
        return Cat("element ", k + 1, ", boundary code ", j + 1);
      };
      if (c <= -4 && -(c / 4) > DS->NumRiv) {
        Refuse(att_file, item(),
               DS->NumRiv == 0
                   ? Cat("expected a code above -4 (a code of -4 or less names "
                         "a river segment, and ",
                         riv_file, " defines none), found ", c)
                   : Cat("expected a code above -4 or a river code from -4 to ",
                         -4LL * DS->NumRiv - 3, " (the segments of ", riv_file,
                         "), found ", c));
      }
      if (e.nabr[j] >= 1 || c == 0) continue;
      const long long series = c > 0 ? c : -static_cast<long long>(c);
      if (series > num_series) {
        Refuse(att_file, item(),
               num_series == 0
                   ? Cat("expected 0 on a boundary edge (", ibc_file,
                         " holds no boundary series), found ", c)
                   : Cat("expected a code naming one of the ", num_series,
                         " boundary series of ", ibc_file, ", found ", c,
                         " (series ", series, ")"));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Run-control and calibration files.
// ---------------------------------------------------------------------------

// The output times: Tout[0] = StartTime and Tout[i] = Tout[i-1] + b * a^i
// for i = 1 .. NumSteps, the last raised to EndTime when it falls short and
// cut back to it when it lies beyond.
void BuildOutputTimes(const std::string& file, Control_Data* CS) {
  const double S = CS->StartTime, E = CS->EndTime, a = CS->a, b = CS->b;
  double n = 0;
  if (a != 1) {
    n = std::log(1 - (1 - a) * (E - S) / b) / std::log(a);
  } else {
    const double r = (E - S) / b;
    const double w = std::trunc(E - S);  // the span cut to whole minutes
    n = (r - w / b > 0) ? std::trunc(r) : std::trunc(r - 1);
  }
  // The run-control checks (a > 0, b > 0, EndTime >= StartTime, a positive
  // logarithm argument) leave n at -1 or more unless it overflowed.
  if (!std::isfinite(n) || std::trunc(n) + 1 > kMaxOutputTimes) {
    Refuse(file, "output times",
           Cat("expected at most ", static_cast<long long>(kMaxOutputTimes),
               " output times from StartTime, EndTime, a and b, found ",
               std::isfinite(n) ? Cat(std::trunc(n) + 1)
                                : std::string("no finite number")));
  }
  const int num_tout = static_cast<int>(n);
  CS->NumSteps = num_tout + 1;
  try {
    CS->Tout.assign(static_cast<size_t>(CS->NumSteps) + 1, 0.0);
  } catch (const std::bad_alloc&) {
    Refuse(file, "output times",
           Cat("not enough memory for ", CS->NumSteps, " output times"));
  }
  CS->Tout[0] = S;
  for (int i = 1; i <= CS->NumSteps; ++i) {
    CS->Tout[i] = CS->Tout[i - 1] + b * std::pow(a, static_cast<double>(i));
  }
  if (!std::isfinite(CS->Tout[CS->NumSteps])) {
    Refuse(file, "output times",
           "expected output times within the range of a double, found the "
           "last one beyond it");
  }
  // The first output time lies b·a after the start: beyond the end, the run
  // would have no output time of its own (and a spacing far beyond it none
  // at all).
  if (E > S && S + b * a > E) {
    Refuse(file, "b",
           Cat("expected an output spacing that puts an output time within "
               "the run (the first, StartTime + b·a = ",
               S + b * a, ", lies after EndTime = ", E, "), found b = ", b,
               " with a = ", a));
  }
  // The run ends at EndTime: an output time past it (growing intervals
  // overshoot, a last interval longer than what is left) becomes EndTime
  // and closes the output times, so the run never integrates past its end.
  for (int i = 1; i <= CS->NumSteps; ++i) {
    if (CS->Tout[i] >= E) {
      CS->Tout[i] = E;
      CS->NumSteps = i;
      CS->Tout.resize(static_cast<size_t>(i) + 1);
      break;
    }
  }
  if (E > CS->Tout[CS->NumSteps]) CS->Tout[CS->NumSteps] = E;
}

// The run takes a land-surface step of at most ETStep minutes at a time and
// never steps across an output time. A step so short that the run would take
// more steps than kMaxLandSurfaceSteps would not end in any useful time.
void CheckLandSurfaceSteps(const std::string& file, const Control_Data& c) {
  const double span = c.Tout[c.NumSteps] - c.Tout[0];
  double steps = span / c.ETStep;  // a lower bound of the count
  if (steps <= kMaxLandSurfaceSteps - c.NumSteps) return;  // below any count
  if (steps <= kMaxLandSurfaceSteps) {
    // Close to the bound: count the steps of each output interval.
    steps = 0;
    for (int i = 0; i < c.NumSteps; ++i) {
      const double gap = c.Tout[i + 1] - c.Tout[i];
      if (gap > 0) steps += std::ceil(gap / c.ETStep);
    }
    if (steps <= kMaxLandSurfaceSteps) return;
  }
  Refuse(
      file, "ETStep",
      Cat("expected a land-surface step that takes at most ",
          static_cast<long long>(kMaxLandSurfaceSteps),
          " steps from StartTime to the last output time (", c.Tout[c.NumSteps],
          "), found ", c.ETStep, " minutes, which takes ",
          steps < 1e18 ? Cat(static_cast<long long>(steps)) : Cat(steps),
          " steps"));
}

void ReadControl(Source& in, Model_Data DS, Control_Data* CS) {
  auto I = [&](const char* name) { return ReadInt(in, Label(name)); };
  auto R = [&](const char* name) { return ReadReal(in, Label(name)); };
  CS->Verbose = I("Verbose");
  CS->Debug = I("Debug");
  CS->init_type = I("init_type");
  CS->gwD = I("gwD");
  CS->surfD = I("surfD");
  CS->snowD = I("snowD");
  CS->rivStg = I("rivStg");
  CS->Rech = I("Rech");
  CS->IsD = I("IsD");
  CS->usD = I("usD");
  for (int k = 0; k < 3; ++k) {
    CS->et[k] = ReadInt(in, [&] { return Cat("et ", k); });
  }
  for (int k = 0; k < 10; ++k) {
    CS->rivFlx[k] = ReadInt(in, [&] { return Cat("rivFlx ", k); });
  }
  // Output intervals: a switched-on variable (switch 1) writes whenever the
  // time is a whole multiple of its interval, which needs a positive one.
  const bool et_on = CS->et[0] == 1 || CS->et[1] == 1 || CS->et[2] == 1;
  bool riv_on = false;
  for (int k = 0; k < 10; ++k) riv_on = riv_on || CS->rivFlx[k] == 1;
  struct Interval {
    const char* name;
    int* value;
    bool on;
    const char* by;  // the switch that turns the output on
  };
  const Interval kIntervals[] = {
      {"gwDInt", &CS->gwDInt, CS->gwD == 1, "gwD is 1"},
      {"surfDInt", &CS->surfDInt, CS->surfD == 1, "surfD is 1"},
      {"snowDInt", &CS->snowDInt, CS->snowD == 1, "snowD is 1"},
      {"rivStgInt", &CS->rivStgInt, CS->rivStg == 1, "rivStg is 1"},
      {"RechInt", &CS->RechInt, CS->Rech == 1, "Rech is 1"},
      {"IsDInt", &CS->IsDInt, CS->IsD == 1, "IsD is 1"},
      {"usDInt", &CS->usDInt, CS->usD == 1, "usD is 1"},
      {"etInt", &CS->etInt, et_on, "an et switch is 1"},
      {"rivFlxInt", &CS->rivFlxInt, riv_on, "a rivFlx switch is 1"}};
  for (const Interval& v : kIntervals) {
    *v.value = ReadInt(in, Label(v.name));
    if (v.on && *v.value <= 0) {
      in.Fail(v.name, Cat("expected an output interval above 0 minutes, as ",
                          v.by, ", found ", in.Found()));
    }
  }
  DS->UnsatMode = I("UnsatMode");
  DS->SurfMode = I("SurfMode");
  // Overland flow follows the ground surface (1) or the water surface (2);
  // any other value would mix the two from one law to the next.
  if (DS->SurfMode != 1 && DS->SurfMode != 2) {
    in.Fail("SurfMode",
            "expected 1 (gradients of the ground surface) or 2 (gradients of "
            "the water surface), found " +
                in.Found());
  }
  DS->RivMode = I("RivMode");
  CS->Solver = I("Solver");
  if (CS->Solver == 2) {
    CS->GSType = I("GSType");
    CS->MaxK = I("MaxK");
    CS->delt = R("delt");
  }
  CS->abstol = R("abstol");
  // A tolerance of a decimetre of water, or a relative error of 100 %, lets
  // the solver step anywhere: stores far below 0, water created.
  if (CS->abstol >= 0.1) {
    in.Fail("abstol",
            "expected an absolute tolerance below 0.1 m, found " + in.Found());
  }
  CS->reltol = R("reltol");
  if (CS->reltol >= 1) {
    in.Fail("reltol",
            "expected a relative tolerance below 1, found " + in.Found());
  }
  CS->InitStep = R("InitStep");
  CS->MaxStep = R("MaxStep");
  CS->ETStep = R("ETStep");
  // The run advances by land-surface steps of at most ETStep minutes.
  if (CS->ETStep <= 0) {
    in.Fail("ETStep", "expected a land-surface step above 0 minutes, found " +
                          in.Found());
  }
  CS->StartTime = R("StartTime");
  CS->EndTime = R("EndTime");
  if (CS->EndTime < CS->StartTime) {
    in.Fail("EndTime", Cat("expected a time at or after StartTime (",
                           CS->StartTime, "), found ", in.Found()));
  }
  CS->outtype = I("outtype");
  if (CS->outtype != 0) {
    in.Fail("outtype",
            "expected 0 (output times from a and b, the only progression "
            "there is), found " +
                in.Found());
  }
  CS->a = R("a");
  if (CS->a <= 0) {
    in.Fail("a",
            "expected a growth factor of the output intervals above 0, "
            "found " +
                in.Found());
  }
  CS->b = R("b");
  if (CS->b <= 0) {
    in.Fail("b", "expected an output interval base above 0 minutes, found " +
                     in.Found());
  }
  // With a below 1 the intervals shrink and the output times approach
  // StartTime + b / (1 - a), which must lie beyond EndTime.
  if (CS->a < 1 &&
      !(1 - (1 - CS->a) * (CS->EndTime - CS->StartTime) / CS->b > 0)) {
    in.Fail("a", Cat("expected a growth factor whose output times reach "
                     "EndTime (with a = ",
                     CS->a, " they stay below ",
                     CS->StartTime + CS->b / (1 - CS->a), "), found ", CS->a));
  }
  BuildOutputTimes(in.name(), CS);
  CheckLandSurfaceSteps(in.name(), *CS);
}

void ReadCalibration(Source& in, Model_Data DS, Control_Data* CS) {
  for (const auto& f : CalibrationFields(DS, CS)) {
    *f.second = ReadReal(in, Label(f.first));
    // A negative evapotranspiration multiplier would turn evaporation into
    // water drawn from the air; 0 switches the component off.
    if (f.second == &DS->pcCal.Et0 || f.second == &DS->pcCal.Et1 ||
        f.second == &DS->pcCal.Et2) {
      RequireRange(in, f.first, *f.second, Range::kAtLeast0,
                   "an evapotranspiration multiplier");
    }
  }
}

// The precipitation multiplier scales every value of every precipitation
// series: rain times a negative multiplier would draw water from the sky,
// and a large one would rain more than any storm.
void CheckCalibratedRain(const std::string& calib_file, double prep,
                         const std::vector<TSD>& series) {
  for (size_t k = 0; k < series.size(); ++k) {
    for (size_t j = 0; j < series[k].TS.size(); ++j) {
      const double v = series[k].TS[j][1];
      if (InRange(v * prep, Range::kRain)) continue;
      Refuse(calib_file, "Prep",
             Cat("expected a multiplier that keeps precipitation ",
                 RangeText(Range::kRain, v * prep), " (precipitation series ",
                 static_cast<long long>(k + 1), ", row ",
                 static_cast<long long>(j + 1), ": ", v, " times ", prep,
                 " is ", v * prep, "), found ", prep));
    }
  }
}

// The temperature multiplier scales every value of every temperature
// series: it must keep them air temperatures.
void CheckCalibratedTemperature(const std::string& calib_file, double temp,
                                const std::vector<TSD>& series) {
  for (size_t k = 0; k < series.size(); ++k) {
    for (size_t j = 0; j < series[k].TS.size(); ++j) {
      const double v = series[k].TS[j][1];
      if (InRange(v * temp, Range::kAirTemp)) continue;
      Refuse(calib_file, "Temp",
             Cat("expected a multiplier that keeps temperatures from ",
                 kMinAirTemp, " to ", kMaxAirTemp, " °C (temperature series ",
                 static_cast<long long>(k + 1), ", row ",
                 static_cast<long long>(j + 1), ": ", v, " times ", temp,
                 " is ", v * temp, "), found ", temp));
    }
  }
}

// The aerodynamic resistance takes the logarithm of the wind measurement
// height over the roughness length: a roughness length at or above the
// height the wind is measured at has no meaning (and ends the solver).
void CheckRoughnessBelowWindHeight(const std::string& forc_file,
                                   const model_data_structure& m) {
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    if (e.WindVel < 1 || static_cast<size_t>(e.WindVel) > m.windH.size() ||
        e.LC < 1 || static_cast<size_t>(e.LC) > m.TSD_RL.size()) {
      continue;
    }
    const double height = m.windH[e.WindVel - 1];
    const TSD& rl = m.TSD_RL[e.LC - 1];
    for (size_t j = 0; j < rl.TS.size(); ++j) {
      if (rl.TS[j][1] < height) continue;
      Refuse(forc_file,
             Cat("roughness length series ", e.LC, ", row ",
                 static_cast<long long>(j + 1), ", value"),
             Cat("expected a roughness length below the measurement height of "
                 "wind velocity series ",
                 e.WindVel, " (", height, " m, the wind of element ", i + 1,
                 "), found ", rl.TS[j][1]));
    }
  }
}

// The infiltration layer and the root zone lie within the soil column, the
// aquifer from its bottom to the ground: a layer deeper than the column it
// belongs to has no water to draw on below the aquifer's bottom. The file
// named is the class's, or the calibration file's where the multiplier
// takes a class depth that fits below the ground.
void CheckLayersWithinColumns(const std::string& project,
                              const model_data_structure& m,
                              const globalCal& cal) {
  struct Layer {
    const char* ext;
    const char* noun;
    const char* field;
    const char* what;
    int element::*cls;
    double multiplier;
  };
  const Layer kLayers[] = {{".soil", "soil class", "infD",
                            "an infiltration depth", &element::soil, cal.infD},
                           {".lc", "land-cover class", "RzD",
                            "a root-zone depth", &element::LC, cal.RzD}};
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    double top = 0, bottom = 0;
    for (int j = 0; j < 3; ++j) {
      top += m.Node[e.node[j] - 1].zmax / 3;
      bottom += m.Node[e.node[j] - 1].zmin / 3;
    }
    const double column = top - bottom;
    for (const Layer& l : kLayers) {
      const int c = e.*l.cls;
      const double depth =
          l.ext[1] == 's' ? m.Soil[c - 1].infD : m.LandC[c - 1].RzD;
      if (depth * l.multiplier <= column) continue;
      const bool by_class = depth > column;
      Refuse(project + (by_class ? l.ext : ".calib"),
             by_class ? Cat(l.noun, " ", c, ", ", l.field) : l.field,
             Cat("expected ", by_class ? l.what : "a multiplier that keeps ",
                 by_class ? " " : Cat(l.field, " of ", l.noun, " ", c, " "),
                 "at most the depth of the soil column of its elements "
                 "(element ",
                 i + 1, ": ", column, " m from the aquifer bottom to the ",
                 "ground",
                 by_class ? ""
                          : Cat("; ", depth, " times ", l.multiplier, " is ",
                                depth * l.multiplier),
                 "), found ", by_class ? depth : l.multiplier));
    }
  }
}

// A series whose record ends before the run does holds its last value from
// then on. The run can go on, but the user should know: one warning on the
// console's error stream per series that the model reads, naming the series
// and the time its record ends.
void WarnSeriesEnds(const model_data_structure& m, const Control_Data& c,
                    const std::string& project, FILE* err) {
  if (err == nullptr || c.Tout.empty()) return;
  const double run_end = c.Tout.back();
  auto warn = [&](const char* ext, const char* group, size_t k, const TSD& s) {
    // A series of one row is a constant, and meant to be held.
    if (s.TS.size() < 2) return;
    const double last_day = s.TS.back()[0];
    if (!(last_day * 1440 < run_end)) return;
    std::fprintf(err,
                 "Warning: %s%s: %s %zu (%s): its record ends at day %s "
                 "(minute %s), before the run ends at minute %s: its last "
                 "value is held from then on\n",
                 project.c_str(), ext, group, k + 1, s.name,
                 Cat(last_day).c_str(), Cat(last_day * 1440).c_str(),
                 Cat(run_end).c_str());
  };
  // Forcing series that the elements select by number, and the leaf-area and
  // roughness series that they select by land cover.
  const std::tuple<int element::*, const char*, const std::vector<TSD>*>
      kByNumber[] = {
          {&element::prep, "precipitation series", &m.TSD_Prep},
          {&element::temp, "temperature series", &m.TSD_Temp},
          {&element::humidity, "humidity series", &m.TSD_Humidity},
          {&element::WindVel, "wind velocity series", &m.TSD_WindVel},
          {&element::Rn, "net radiation series", &m.TSD_Rn},
          {&element::LC, "leaf-area index series", &m.TSD_LAI},
          {&element::LC, "roughness length series", &m.TSD_RL},
          {&element::meltF, "melt factor series", &m.TSD_MeltF}};
  for (const auto& [ref, group, table] : kByNumber) {
    std::vector<char> used(table->size(), 0);
    for (int i = 0; i < m.NumEle; ++i) {
      const int n = m.Ele[i].*ref;
      if (n >= 1 && static_cast<size_t>(n) <= used.size()) used[n - 1] = 1;
    }
    for (size_t k = 0; k < table->size(); ++k) {
      if (used[k]) warn(".forc", group, k, (*table)[k]);
    }
  }
  // Boundary series of the domain's edges: code 1 reads the first series (a
  // head), codes 2 and above series c, codes -1 to -3 series -c.
  std::vector<char> used(m.TSD_EleBC.size(), 0);
  for (int i = 0; i < m.NumEle; ++i) {
    for (int j = 0; j < 3; ++j) {
      const int code = m.Ele[i].BC[j];
      if (m.Ele[i].nabr[j] >= 1 || code == 0 || code <= -4) continue;
      const size_t series = code > 0 ? code : -code;
      if (series <= used.size()) used[series - 1] = 1;
    }
  }
  const int first_kind = m.Num1BC;
  for (size_t k = 0; k < m.TSD_EleBC.size(); ++k) {
    if (!used[k]) continue;
    const bool first = static_cast<int>(k) < first_kind;
    warn(".ibc", first ? "first-kind series" : "second-kind series",
         first ? k : k - first_kind, m.TSD_EleBC[k]);
  }
  // Outlet series: a prescribed depth (-1) or discharge (-2).
  std::vector<char> outlet(m.TSD_Riv.size(), 0);
  for (const river_segment& r : m.Riv) {
    if ((r.down == -1 || r.down == -2) && r.BC >= 1 &&
        static_cast<size_t>(r.BC) <= outlet.size()) {
      outlet[r.BC - 1] = 1;
    }
  }
  for (size_t k = 0; k < m.TSD_Riv.size(); ++k) {
    if (outlet[k]) warn(".riv", "river boundary series", k, m.TSD_Riv[k]);
  }
}

}  // namespace

void read_alloc(const char* filename, Model_Data DS, Control_Data* CS,
                const RunConsole& console) {
  const std::string project = filename;
  auto name = [&](const char* ext) { return project + ext; };
  const std::string riv = name(".riv"), mesh = name(".mesh"),
                    att = name(".att"), soil = name(".soil"),
                    geo = name(".geol"), lc = name(".lc"), forc = name(".forc"),
                    ibc = name(".ibc");

  // The river file comes first: its segment count sizes the element table.
  {
    Source in = Load(project, ".riv", OpenFailure(project, ".riv"));
    ReadRiver(in, DS);
  }
  {
    Source in = Load(project, ".mesh", OpenFailure(project, ".mesh"));
    ReadMesh(in, DS, riv);
  }
  {
    Source in = Load(project, ".att", OpenFailure(project, ".att"));
    ReadAttributes(in, DS);
  }
  {
    Source in = Load(project, ".soil", OpenFailure(project, ".soil"));
    ReadClasses(in, "number of soil classes", "soil class", &DS->NumSoil,
                DS->Soil, kSoilFields);
    CheckClasses(DS, att, &element::soil, "soil class", "soil class",
                 DS->NumSoil, "the classes of " + soil);
  }
  {
    Source in = Load(project, ".geol", OpenFailure(project, ".geol"));
    ReadClasses(in, "number of geology classes", "geology class", &DS->NumGeol,
                DS->Geol, kGeolFields);
    CheckClasses(DS, att, &element::geol, "geology class", "geology class",
                 DS->NumGeol, "the classes of " + geo);
  }
  {
    Source in = Load(project, ".lc", OpenFailure(project, ".lc"));
    ReadClasses(in, "number of land-cover classes", "land-cover class",
                &DS->NumLC, DS->LandC, kLandCoverFields);
    CheckClasses(DS, att, &element::LC, "land-cover class", "land-cover class",
                 DS->NumLC, "the classes of " + lc);
  }
  {
    Source in = Load(project, ".forc", OpenFailure(project, ".forc"));
    ReadForcing(in, DS);
  }
  // A land-cover class selects a class record and, by the restated count, a
  // leaf-area series, a roughness series and an interception factor.
  const int lc_size = static_cast<int>(DS->LandC.size());
  if (DS->NumLC < lc_size) {
    CheckClasses(DS, att, &element::LC, "land-cover class", "land-cover class",
                 DS->NumLC,
                 Cat(lc, " defines ", lc_size, " classes and ", forc,
                     " states ", DS->NumLC));
  }
  // Series that the land-surface step and the right-hand side interpolate.
  // Ground heat, pressure and source numbers select nothing that is read.
  const std::tuple<int element::*, const char*, int> kSeriesRefs[] = {
      {&element::prep, "precipitation series", DS->NumPrep},
      {&element::temp, "temperature series", DS->NumTemp},
      {&element::humidity, "humidity series", DS->NumHumidity},
      {&element::WindVel, "wind velocity series", DS->NumWindVel},
      {&element::Rn, "net radiation series", DS->NumRn},
      {&element::meltF, "melt factor series", DS->NumMeltF}};
  for (const auto& [ref, noun, size] : kSeriesRefs) {
    CheckClasses(DS, att, ref, noun, noun, size,
                 Cat("the ", noun, " of ", forc));
  }
  {
    Source in = Load(project, ".ibc", OpenFailure(project, ".ibc"));
    ReadBoundary(in, DS);
  }
  CheckEdgeCodes(DS, att, ibc, riv);
  {
    Source in = Load(project, ".para", OpenFailure(project, ".para"));
    ReadControl(in, DS, CS);
  }
  // The river initial-condition classes are read only when the initial state
  // comes from the tables.
  if (CS->init_type == 1) {
    for (int k = 0; k < DS->NumRiv; ++k) {
      CheckRef(
          riv, [&] { return Cat("segment ", k + 1, ", initial condition"); },
          DS->Riv[k].IC, DS->NumRivIC, "initial-condition class",
          Cat("the initial conditions of ", riv, ", read under init_type 1"));
    }
  }
  {
    Source in = Load(project, ".calib", OpenFailure(project, ".calib"));
    ReadCalibration(in, DS, CS);
  }
  const std::string calib = name(".calib");
  CheckCalibrated(calib, CS->Cal, "soil class", DS->Soil, kSoilFields);
  CheckCalibrated(calib, CS->Cal, "geology class", DS->Geol, kGeolFields);
  CheckCalibrated(calib, CS->Cal, "land-cover class", DS->LandC,
                  kLandCoverFields);
  CheckCalibrated(calib, CS->Cal, "material", DS->Riv_Mat, kMaterialFields);
  CheckCalibrated(calib, CS->Cal, "shape", DS->Riv_Shape, kShapeFields);
  CheckCalibratedRain(calib, CS->Cal.Prep, DS->TSD_Prep);
  for (size_t k = 0; k < DS->Soil.size(); ++k) {
    const double theta = DS->Soil[k].ThetaS * CS->Cal.Porosity;
    // The multiplier scales both moisture contents, and with them the
    // porosity.
    const double pores = DS->Soil[k].ThetaS - DS->Soil[k].ThetaR;
    if (!HasPores(pores * CS->Cal.Porosity)) {
      Refuse(calib, "Porosity",
             Cat("expected a multiplier that keeps the porosity (ThetaS - "
                 "ThetaR) of soil class ",
                 static_cast<long long>(k + 1), " at least ", kMinPorosity,
                 " (", pores, " times ", CS->Cal.Porosity, " is ",
                 pores * CS->Cal.Porosity, "), found ", CS->Cal.Porosity));
    }
    if (theta > 1) {
      Refuse(calib, "Porosity",
             Cat("expected a multiplier that keeps ThetaS of soil class ",
                 static_cast<long long>(k + 1), " from 0 to 1 (",
                 DS->Soil[k].ThetaS, " times ", CS->Cal.Porosity, " is ", theta,
                 "), found ", CS->Cal.Porosity));
    }
  }
  CheckCalibratedTemperature(calib, CS->Cal.Temp, DS->TSD_Temp);
  CheckRoughnessBelowWindHeight(name(".forc"), *DS);
  CheckLayersWithinColumns(project, *DS, CS->Cal);
  WarnSeriesEnds(*DS, *CS, project, console.err);
}

void ReadRunControl(const std::string& project, Control_Data* CS) {
  model_data_structure scratch;  // takes the modes the run control names
  Source in = Load(project, ".para", OpenFailure(project, ".para"));
  ReadControl(in, &scratch, CS);
}

// ---------------------------------------------------------------------------
// Initial-state file.
// ---------------------------------------------------------------------------

namespace {

struct InitFileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The next white-space-delimited word, empty at the end of the file.
std::string NextWord(FILE* fp) {
  int c = std::fgetc(fp);
  while (c != EOF && std::isspace(static_cast<unsigned char>(c))) {
    c = std::fgetc(fp);
  }
  std::string token;
  while (c != EOF && !std::isspace(static_cast<unsigned char>(c))) {
    token.push_back(static_cast<char>(c));
    c = std::fgetc(fp);
  }
  return token;
}

// Reads the next white-space-delimited number of an initial-state file.
// Anything but a finite decimal number, and the end of the file, stop the
// run naming the record, so that no state entry is left undefined.
realtype ReadStateValue(FILE* fp, const std::string& file,
                        const std::string& item, std::string* negative,
                        std::string* negative_what) {
  const std::string token = NextWord(fp);
  if (token.empty()) Refuse(file, item, "expected a number, found end of file");
  char* end = nullptr;
  const realtype value = std::strtod(token.c_str(), &end);
  if (end != token.c_str() + token.size() || !std::isfinite(value)) {
    std::string shown;
    for (char ch : token.substr(0, 40)) {
      shown.push_back(std::isprint(static_cast<unsigned char>(ch)) ? ch : '?');
    }
    if (token.size() > 40) shown += "...";
    Refuse(file, item, "expected a number, found \"" + shown + "\"");
  }
  // Every value is a storage or a height of water; the first that holds
  // less than nothing is kept for the message.
  if (value < 0 && negative->empty()) {
    *negative = item;
    *negative_what =
        "expected a water storage in metres of 0 or more, found \"" + token +
        "\"";
  }
  return value;
}

// Initial-state file: per element interception, snow, surface water,
// unsaturated storage and saturated height; per segment stage and bed
// store. Every value is read before any is stored.
}  // namespace

InitFileState ReadInitFile(const char* filename,
                           const model_data_structure& m) {
  const std::string file = std::string(filename) + ".init";
  std::unique_ptr<FILE, InitFileClose> fp(OpenInputFile(file));
  if (!fp) {
    throw ZelmExit("\n  Fatal Error: " + std::string(filename) +
                       ".init is in use or does not exist!\n",
                   1);
  }
  static constexpr const char* kElementValues[5] = {
      "interception storage", "snow storage", "surface water depth",
      "unsaturated storage", "saturated-zone height"};
  static constexpr const char* kSegmentValues[2] = {"river stage",
                                                    "bed-store height"};
  const int N = m.NumEle, R = m.NumRiv;
  InitFileState st;
  st.ele.resize(N);
  st.riv.resize(R);
  auto& ele = st.ele;
  auto& riv = st.riv;
  std::string negative, negative_what;  // the first negative value
  for (int i = 0; i < N; ++i) {
    for (int v = 0; v < 5; ++v) {
      ele[i][v] = ReadStateValue(
          fp.get(), file,
          "element " + std::to_string(i + 1) + ", " + kElementValues[v],
          &negative, &negative_what);
    }
  }
  for (int k = 0; k < R; ++k) {
    for (int v = 0; v < 2; ++v) {
      riv[k][v] = ReadStateValue(
          fp.get(), file,
          "segment " + std::to_string(k + 1) + ", " + kSegmentValues[v],
          &negative, &negative_what);
    }
  }
  // A state that zelm saved itself (its records are followed by the time of
  // the state) is the solver's own, which may dip below 0 by its tolerance
  // and runs on from there; a state written by hand holds no negative
  // storage.
  if (!negative.empty() && NextWord(fp.get()) != "time") {
    Refuse(file, negative, negative_what);
  }
  // No store holds more than a lake or an ice sheet.
  auto at_most = [&](const std::string& item, realtype v) {
    if (v <= kMaxStoreDepth) return;
    Refuse(file, item,
           Cat("expected at most ", kMaxStoreDepth, " metres, found ", v));
  };
  for (int i = 0; i < N; ++i) {
    for (int v = 0; v < 5; ++v) {
      at_most(Cat("element ", i + 1, ", ", kElementValues[v]), ele[i][v]);
    }
  }
  for (int k = 0; k < R; ++k) {
    for (int v = 0; v < 2; ++v) {
      at_most(Cat("segment ", k + 1, ", ", kSegmentValues[v]), riv[k][v]);
    }
  }
  return st;
}

std::string ForcingOutOfRange(ForcingQuantity q, double v) {
  const ForcingRange r = RangeOf(q);
  if (InRange(v, r.range)) return "";
  return Cat(r.what, " ", RangeText(r.range, v));
}

void FreeData(Model_Data DS, Control_Data* CS) {
  // A fresh record in place of the filled one releases every table that the
  // reader, initialization and the run filled, whichever they are. What the
  // run set around the model stays: the exchange mode and the solver
  // callback.
  model_data_structure fresh;
  fresh.UnlimitedExchanges = DS->UnlimitedExchanges;
  fresh.rhs = std::move(DS->rhs);
  *DS = std::move(fresh);
  std::vector<realtype>().swap(CS->Tout);
}

std::vector<std::pair<const char*, realtype*>> CalibrationFields(
    Model_Data DS, Control_Data* CS) {
  globalCal& c = CS->Cal;
  return {{"KsatH", &c.KsatH},
          {"KsatV", &c.KsatV},
          {"infKsatV", &c.infKsatV},
          {"macKsatH", &c.macKsatH},
          {"macKsatV", &c.macKsatV},
          {"infD", &c.infD},
          {"RzD", &c.RzD},
          {"macD", &c.macD},
          {"Porosity", &c.Porosity},
          {"Alpha", &c.Alpha},
          {"Beta", &c.Beta},
          {"vAreaF", &c.vAreaF},
          {"hAreaF", &c.hAreaF},
          {"VegFrac", &c.VegFrac},
          {"Albedo", &c.Albedo},
          {"Rough", &c.Rough},
          {"Prep", &c.Prep},
          {"Temp", &c.Temp},
          {"Et0", &DS->pcCal.Et0},
          {"Et1", &DS->pcCal.Et1},
          {"Et2", &DS->pcCal.Et2},
          {"rivRough", &c.rivRough},
          {"rivKsatH", &c.rivKsatH},
          {"rivKsatV", &c.rivKsatV},
          {"rivbedThick", &c.rivbedThick},
          {"rivDepth", &c.rivDepth},
          {"rivShapeCoeff", &c.rivShapeCoeff}};
}
