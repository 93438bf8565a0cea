// Saved states of a run, and the start from one.
#include "io/saved_state.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "io/input_file.hpp"
#include "io/read_alloc.hpp"
#include "io/result_io.hpp"
#include "model/fatal.hpp"

namespace {

// Writes the shortest decimal text that reads back as the same value, so 1440 becomes "1440" and
// 100000 becomes "1e+05". 64 characters are ample for that form, so the error code of to_chars is
// not looked at.
std::string Shortest(realtype v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The tokens of a state file, read one by one.
class Tokens {
 public:
  // Holds the whole text and one read position, which every read moves forward and none moves
  // back. A line end counts as a space like any other, so the layout in lines carries no meaning
  // to the reader.
  Tokens(std::string file, std::string text)
      : file_(std::move(file)), text_(std::move(text)) {}
  bool AtEnd() {
    Skip();
    return pos_ == text_.size();
  }
  // The word is a view into text_, which does not change after construction, so it stays valid
  // through later reads for as long as this object lives. It is empty only at the end of the text.
  std::string_view Word() {
    Skip();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !Space(text_[pos_])) ++pos_;
    return std::string_view(text_).substr(start, pos_ - start);
  }
  realtype Number(const std::string& item) {
    const std::string_view w = Word();
    if (w.empty()) Refuse(file_, item, "expected a number, found end of file");
    // strtod needs a terminated string, which a view into the text is not.
    const std::string token(w);
    char* end = nullptr;
    const realtype v = std::strtod(token.c_str(), &end);
    // The whole word must be used up, which refuses "1.5m". The test for a finite value refuses
    // "nan" and "inf" as well as "1e999", which overflows to infinity.
    if (end != token.c_str() + token.size() || !std::isfinite(v)) {
      Refuse(file_, item,
             "expected a number, found \"" + token.substr(0, 40) + "\"");
    }
    return v;
  }
  // Reads through Number, so "3.0" and "3e0" pass as 3 while 2.5 is refused. The range is tested
  // before the cast, since casting a value outside the range of int is undefined. With lo equal to
  // hi it demands one exact value.
  int Integer(const std::string& item, int lo, int hi) {
    const realtype v = Number(item);
    if (!(v >= lo && v <= hi) || v != std::floor(v)) {
      Refuse(file_, item,
             "expected a whole number from " + std::to_string(lo) + " to " +
                 std::to_string(hi) + ", found " + Shortest(v));
    }
    return static_cast<int>(v);
  }
  const std::string& file() const { return file_; }

 private:
  static bool Space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
           c == '\f';
  }
  void Skip() {
    while (pos_ < text_.size() && Space(text_[pos_])) ++pos_;
  }
  std::string file_, text_;
  std::size_t pos_ = 0;
};

// Number of objects in the result slot's accumulator (river slots hold one
// entry per segment).
int SlotSize(const model_data_structure& m, int slot) {
  return static_cast<int>(m.PrintVar[slot].size());
}

}  // namespace

// For the prefix "basin" and t = 1440 the name is "basin.1440.init".
std::string StateFileName(const std::string& prefix, realtype t) {
  return prefix + "." + Shortest(t) + ".init";
}

namespace {

// `fmt` must take exactly two floating-point values. snprintf returns the length the full text
// would have, so the length is capped at what buf really holds.
void AppendFormatted(std::string& text, const char* fmt, realtype a,
                     realtype b) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, fmt, a, b);
  if (n > 0) text.append(buf, std::min<std::size_t>(n, sizeof buf - 1));
}

}  // namespace

// 17 significant digits bring a double back bit for bit. A value then takes at most 24 characters,
// so five with their separators need at most 125 of the 160.
void AppendStateElement(std::string& text, realtype interception, realtype snow,
                        realtype surface, realtype unsat, realtype saturated) {
  char buf[160];
  const int n =
      std::snprintf(buf, sizeof buf, "%.17g %.17g %.17g %.17g %.17g\n",
                    interception, snow, surface, unsat, saturated);
  if (n > 0) text.append(buf, std::min<std::size_t>(n, sizeof buf - 1));
}

void AppendStateSegment(std::string& text, realtype stage, realtype bed) {
  AppendFormatted(text, "%.17g %.17g\n", stage, bed);
}

// Ends with the head of the snow split, so the caller must append one AppendSnowSplit line per
// element directly after it, before any accumulator or the end marker.
std::string StateTrailer(realtype t, int elements, int segments) {
  char buf[96];
  const int n =
      std::snprintf(buf, sizeof buf, "time %.17g\ncounts %d %d\nsnow_split\n",
                    t, elements, segments);
  return std::string(buf, std::max(0, n));
}

void AppendSnowSplit(std::string& text, realtype ground, realtype canopy) {
  AppendFormatted(text, "%.17g %.17g\n", ground, canopy);
}

// Leaves the line open: each value brings its own leading space, and the caller adds the line end
// after the last. `count` must be the size of the slot's accumulator, which ReadStateFile compares
// with its own.
std::string AccumulatorHead(int slot, std::size_t count) {
  return "accumulator " + std::to_string(slot) + " " + std::to_string(count);
}

void AppendAccumulatorValue(std::string& text, realtype v) {
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, " %.17g", v);
  if (n > 0) text.append(buf, std::min<std::size_t>(n, sizeof buf - 1));
}

// The message counts entries from 1, so entry 0 is reported as entry 1.
void RefuseNonFiniteState(const std::string& path, long entry, realtype v) {
  Refuse(path, "saved state",
         "expected finite stores, found " + Shortest(v) + " in entry " +
             std::to_string(entry + 1) +
             " of the state (the run went wrong before this point)");
}

StateFileWriter::StateFileWriter(const std::string& path)
    : path_(path), partial_(path + ".partial") {
  // Neither name may be a link: the state would be written into whatever
  // the link points at, or the link replaced by the state.
  RefuseLinkedResult(path_, "saved state");
  // OpenResultFile makes the link check for the partial name itself. The stream is buffered, as
  // the state goes out in many pieces and success is judged once, in Finish.
  fp_ = OpenResultFile(partial_, "saved state", false);
}

// fp_ is still set only when Finish did not get to close the stream, for instance when an
// exception passed through. The partial file is then dropped, and whatever stood at path_ remains.
StateFileWriter::~StateFileWriter() {
  if (fp_ == nullptr) return;
  std::fclose(fp_);
  std::remove(partial_.c_str());
}

void StateFileWriter::Write(const std::string& text) {
  if (text.empty()) return;
  // The write stands before `&& ok_`, so it is tried even after a failure, and one failure keeps
  // ok_ false for good. Nothing is thrown here; Finish reports it.
  ok_ = std::fwrite(text.data(), 1, text.size(), fp_) == text.size() && ok_;
}

// Call it once, after the last Write: it leaves no stream to write to. The rename comes last, so
// path_ never names a file that is still being filled.
void StateFileWriter::Finish() {
  bool ok = std::fflush(fp_) == 0 && ok_;
  const int err = errno;
  // fclose stands first in the condition so that the stream is closed even after a failed write.
  // Clearing fp_ then keeps the destructor from closing it again or removing a file.
  ok = std::fclose(fp_) == 0 && ok;
  fp_ = nullptr;
  if (!ok || std::rename(partial_.c_str(), path_.c_str()) != 0) {
    // If ok is still true here, the rename is what failed and errno is its own; otherwise the
    // value kept from before the close is used.
    const int why = ok ? errno : err;
    std::remove(partial_.c_str());
    Refuse(path_, "saved state",
           std::string("expected a file that can be written (") +
               std::strerror(why) + ")");
  }
}

// The solver's stores come from y, interception and snow from the model record. The check of y
// runs before the writer is opened, so a refused state touches no file.
void WriteStateFile(const std::string& path, const model_data_structure& m,
                    const realtype* y, realtype t) {
  // A state that holds a value that is not a number would start every run
  // from it on garbage: the run ends instead, naming the store.
  for (int i = 0; i < StateSize(m); ++i) {
    if (!std::isfinite(y[i])) RefuseNonFiniteState(path, i, y[i]);
  }
  StateFileWriter out(path);
  // The lines go out a few at a time, so the text of the whole state is
  // never held at once.
  std::string text;
  // Passes the text on once it has reached 65536 characters, or whatever its length when `always`
  // is set, which the last call needs for the remainder.
  auto flush = [&](bool always) {
    if (!always && text.size() < 65536) return;
    out.Write(text);
    text.clear();
  };
  for (int i = 0; i < m.NumEle; ++i) {
    // The snow total is summed from its two parts because the land-surface step updates those and
    // not EleSnow. The column order must match kElement in ReadStateFile.
    AppendStateElement(text, m.EleIS[i], m.EleSnowGrnd[i] + m.EleSnowCanopy[i],
                       y[SurfIdx(m, i)], y[UnsatIdx(m, i)], y[GWIdx(m, i)]);
    flush(false);
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    AppendStateSegment(text, y[RivStgIdx(m, k)], y[RivBedIdx(m, k)]);
    flush(false);
  }
  // The time, then the counts of the project the state belongs to, which
  // tell a state zelm saved from one written by hand; an end marker closes
  // the file, so that a cut state is told from a whole one.
  text += StateTrailer(t, m.NumEle, m.NumRiv);
  for (int i = 0; i < m.NumEle; ++i) {
    AppendSnowSplit(text, m.EleSnowGrnd[i], m.EleSnowCanopy[i]);
    flush(false);
  }
  for (int slot = 0; slot < kNumAccumulators; ++slot) {
    const std::vector<realtype>& acc = m.PrintVar[slot];
    // A slot whose sums are all 0 gets no line, so a slot absent from the file means sums of 0.
    bool open = false;
    for (realtype v : acc) open = open || v != 0;
    if (!open) continue;
    text += AccumulatorHead(slot, acc.size());
    for (realtype v : acc) {
      AppendAccumulatorValue(text, v);
      flush(false);
    }
    text += '\n';
  }
  text += kStateEnd;
  flush(true);
  out.Finish();
}

// Works in three passes: parse everything into local vectors, check the ranges, then store. The
// model and y are written only after the last check, so a refused file changes neither. The
// counts, each element's VegFrac and the sizes of PrintVar must be set before the call.
SavedState ReadStateFile(const std::string& path, Model_Data DS, realtype* y,
                         realtype negative_floor) {
  FILE* fp = OpenInputFile(path);
  if (fp == nullptr) {
    throw ZelmExit("\n  Fatal Error: " + path +
                   " is in use or does not exist!\n");
  }
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, fp)) > 0;) {
    text.append(buf, n);
  }
  // The read loop ends alike at the end of the file and on an error; only ferror tells them apart,
  // and it must be asked before the stream is closed.
  const bool failed = std::ferror(fp) != 0;
  std::fclose(fp);
  if (failed) {
    throw ZelmExit("\n  Fatal Error: " + path +
                   " is in use or does not exist!\n");
  }
  Tokens in(path, std::move(text));
  model_data_structure& m = *DS;
  // The order is that of the columns in the file, as `v` picks both the value and its name.
  static const char* const kElement[5] = {
      "interception storage", "snow storage", "surface water depth",
      "unsaturated storage", "saturated-zone height"};
  static const char* const kSegment[2] = {"river stage", "bed-store height"};
  std::vector<realtype> ele(5 * static_cast<std::size_t>(m.NumEle));
  std::vector<realtype> riv(2 * static_cast<std::size_t>(m.NumRiv));
  // The project's counts decide how many numbers are read. A short file is refused inside Number;
  // in a long one the first surplus word is taken as the key below. With 2 elements and no
  // segments, that is the 11th number.
  for (int i = 0; i < m.NumEle; ++i) {
    for (int v = 0; v < 5; ++v) {
      ele[5 * i + v] =
          in.Number("element " + std::to_string(i + 1) + ", " + kElement[v]);
    }
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    for (int v = 0; v < 2; ++v) {
      riv[2 * k + v] =
          in.Number("segment " + std::to_string(k + 1) + ", " + kSegment[v]);
    }
  }
  SavedState s;
  const std::string counts_text = "a project of " + std::to_string(m.NumEle) +
                                  " elements and " + std::to_string(m.NumRiv) +
                                  " segments";
  // Only the records: a state written by hand, which holds no negative
  // storage.
  realtype floor = 0;
  if (!in.AtEnd()) {
    // What follows the records in a state zelm saved: the time, the counts
    // of its project, the split of the snow, the open sums and the end
    // marker, each checked, so that a cut state, a stray word or the state of
    // another project is refused rather than run from.
    std::string_view key = in.Word();
    // A missing time is not refused at once but after the end marker, so a wrong count or a cut
    // file is reported first.
    if (key == "time") {
      s.time = in.Number("time");
      s.has_time = true;
      key = in.Word();
    }
    if (key != "counts") {
      // The text was not at its end before the first key, so an empty key can only follow a time.
      if (key.empty()) {
        Refuse(path, "counts",
               "expected the counts of the project after the time of a saved "
               "state, found end of file (the state is cut short)");
      }
      if (key == "snow_split" || key == "accumulator") {
        Refuse(path, "counts",
               "expected the counts of the project and an end marker, found a "
               "state without them (saved by an earlier zelm, which cannot be "
               "told from a cut one: start the run again from its own "
               "initial state)");
      }
      Refuse(path, "after the records",
             "expected the end of the records of " + counts_text +
                 ", found \"" + std::string(key.substr(0, 40)) +
                 "\" (more records, another project's state, or a word "
                 "that is not part of a state)");
    }
    const int elements = in.Integer("counts, elements", 0, 2147483647);
    const int segments = in.Integer("counts, segments", 0, 2147483647);
    if (elements != m.NumEle || segments != m.NumRiv) {
      Refuse(path, "counts",
             "expected the state of " + counts_text + ", found one of " +
                 std::to_string(elements) + " elements and " +
                 std::to_string(segments) + " segments");
    }
    // The lower floor applies only once the counts have matched. With a negative_floor of -0.001,
    // a store of -0.0005 passes and one of -0.002 is refused.
    floor = negative_floor;
    bool ended = false;
    // The sections may come in either order; only the end marker or a refusal leaves the loop.
    while (!ended) {
      const std::string_view section = in.Word();
      if (section == "snow_split") {
        s.snow_ground.resize(m.NumEle);
        s.snow_canopy.resize(m.NumEle);
        for (int i = 0; i < m.NumEle; ++i) {
          const std::string e = "snow_split, element " + std::to_string(i + 1);
          s.snow_ground[i] = in.Number(e + ", snow on the ground");
          s.snow_canopy[i] = in.Number(e + ", snow on the canopy");
          if (s.snow_ground[i] < floor || s.snow_canopy[i] < floor) {
            Refuse(path, e,
                   "expected 0 or more metres of snow, found " +
                       Shortest(std::min(s.snow_ground[i], s.snow_canopy[i])));
          }
          if (s.snow_ground[i] > kMaxStoreDepth ||
              s.snow_canopy[i] > kMaxStoreDepth) {
            Refuse(path, e,
                   "expected at most " + Shortest(kMaxStoreDepth) +
                       " metres of snow, found " +
                       Shortest(std::max(s.snow_ground[i], s.snow_canopy[i])));
          }
        }
      } else if (section == "accumulator") {
        // The slot must be held to its range before SlotSize uses it as an index into PrintVar.
        const int slot =
            in.Integer("accumulator, slot", 0, kNumAccumulators - 1);
        const std::string item = "accumulator " + std::to_string(slot);
        const int n = SlotSize(m, slot);
        // Lower and upper bound are both n, so any other size is refused before a value is read.
        in.Integer(item + ", size", n, n);
        std::vector<realtype> acc(n);
        for (int j = 0; j < n; ++j) {
          acc[j] = in.Number(item + ", value " + std::to_string(j + 1));
        }
        s.accumulators.emplace_back(slot, std::move(acc));
      } else if (section == "end") {
        ended = true;
      } else if (section.empty()) {
        Refuse(path, "end",
               "expected the end marker of a saved state, found end of file "
               "(the state is cut short)");
      } else {
        Refuse(path, "end",
               "expected snow_split, accumulator or the end marker, found \"" +
                   std::string(section.substr(0, 40)) + "\"");
      }
    }
    if (!s.has_time) {
      Refuse(path, "time",
             "expected the model time of the saved state, found none");
    }
    if (s.snow_ground.empty()) {
      Refuse(path, "snow_split",
             "expected the split of the snow of the saved state, found none");
    }
    if (!in.AtEnd()) {
      Refuse(path, "after end",
             "expected nothing after the end marker, found \"" +
                 std::string(in.Word().substr(0, 40)) + "\"");
    }
  }
  // No store below 0: a state zelm saved may dip below 0 by the solver's
  // tolerance (the floor the caller gives), one written by hand not at all.
  // None above what a lake or an ice sheet holds.
  auto within = [&](const std::string& item, realtype v) {
    if (v < floor) {
      Refuse(path, item, "expected 0 or more metres, found " + Shortest(v));
    }
    if (v > kMaxStoreDepth) {
      Refuse(path, item,
             "expected at most " + Shortest(kMaxStoreDepth) +
                 " metres, found " + Shortest(v));
    }
  };
  for (int i = 0; i < m.NumEle; ++i) {
    for (int v = 0; v < 5; ++v) {
      within("element " + std::to_string(i + 1) + ", " + kElement[v],
             ele[5 * i + v]);
    }
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    for (int v = 0; v < 2; ++v) {
      within("segment " + std::to_string(k + 1) + ", " + kSegment[v],
             riv[2 * k + v]);
    }
  }
  for (int i = 0; i < m.NumEle; ++i) {
    m.EleIS[i] = ele[5 * i];
    m.EleSnow[i] = ele[5 * i + 1];
    // Without a split, the total is shared by vegetation fraction: 0.04 m of snow at VegFrac 0.25
    // gives 0.03 m on the ground and 0.01 m on the canopy. A saved split is taken as it stands,
    // since capacity and melt move the shares away from that ratio.
    if (s.snow_ground.empty()) {
      const realtype v = m.Ele[i].VegFrac;
      m.EleSnowGrnd[i] = (1 - v) * m.EleSnow[i];
      m.EleSnowCanopy[i] = m.EleSnow[i] * v;
    } else {
      m.EleSnowGrnd[i] = s.snow_ground[i];
      m.EleSnowCanopy[i] = s.snow_canopy[i];
    }
    y[SurfIdx(m, i)] = ele[5 * i + 2];
    y[UnsatIdx(m, i)] = ele[5 * i + 3];
    y[GWIdx(m, i)] = ele[5 * i + 4];
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    y[RivStgIdx(m, k)] = riv[2 * k];
    y[RivBedIdx(m, k)] = riv[2 * k + 1];
  }
  // The time and the running sums are only handed back; PrintVar is not filled here, so putting
  // them to use is left to the caller.
  return s;
}
