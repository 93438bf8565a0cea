// NetCDF result file (see netcdf_output.hpp): NetCDF-4, CF conventions with
// the UGRID mesh conventions.
#include "io/netcdf_output.hpp"

#include <netcdf.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "io/input_file.hpp"
#include "model/budget.hpp"
#include "model/fatal.hpp"
#include "model/outputs.hpp"

namespace {

// Adds the values of a slot at this output time to its sums.
void AddValues(int slot, const model_data_structure& m, const realtype* y,
               std::vector<double>& sum) {
  const int n = static_cast<int>(sum.size());
  // Each pass adds to its own sum[j] alone, so the threads need no reduction. The sums grow until
  // WriteDue has written their mean and clears them.
  const int threads = TeamFor(m.par.threads, n, m.par.fieldsPerThread);
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int j = 0; j < n; ++j) sum[j] += ResultValue(slot, m, y, j);
}

// True when every line of an interval holds a single output time of the
// run (output times as far apart as the interval): the value is then a
// sample at the time, not a mean over the interval.
bool OneSamplePerLine(const Control_Data& c, realtype start, int interval) {
  // Counts the output times since the last due line. With a line due at every second output time
  // the count is 2 at the first line and the answer is false.
  int samples = 0;
  for (int k = 1; k <= c.NumSteps; ++k) {
    if (c.Tout[k] <= start) continue;
    ++samples;
    if (!LineDue(c.Tout[k], interval)) continue;
    // The count was raised just above, so it is at least 1 here. Output times after the last due
    // line do not change the answer, and a run without a due line gives true.
    if (samples != 1) return false;
    samples = 0;
  }
  return true;
}

std::string Trim(const std::string& s) {
  const char* blank = " \t\r\n\f\v";
  // A text of blanks alone has no first character to keep and gives an empty string; past that
  // test the search from the end is sure to find one.
  const std::size_t a = s.find_first_not_of(blank);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(blank) - a + 1);
}

std::string Upper(std::string s) {
  // std::toupper is undefined for negative values, which a plain char above 127 can have. The
  // length stays the same, so ParseCrs can use one position in both the given and the upper-case
  // text.
  for (char& ch : s) ch = static_cast<char>(std::toupper((unsigned char)ch));
  return s;
}

// CF's names of the projections a catchment is commonly given in, by the
// method names of WKT 1 (underscores) and WKT 2 (blanks), upper case.
constexpr std::pair<const char*, const char*> kProjections[] = {
    {"TRANSVERSE_MERCATOR", "transverse_mercator"},
    {"TRANSVERSE MERCATOR", "transverse_mercator"},
    {"LAMBERT_CONFORMAL_CONIC_2SP", "lambert_conformal_conic"},
    {"LAMBERT_CONFORMAL_CONIC_1SP", "lambert_conformal_conic"},
    {"LAMBERT CONIC CONFORMAL (2SP)", "lambert_conformal_conic"},
    {"LAMBERT CONIC CONFORMAL (1SP)", "lambert_conformal_conic"},
    {"ALBERS_CONIC_EQUAL_AREA", "albers_conical_equal_area"},
    {"ALBERS EQUAL AREA", "albers_conical_equal_area"},
    {"LAMBERT_AZIMUTHAL_EQUAL_AREA", "lambert_azimuthal_equal_area"},
    {"LAMBERT AZIMUTHAL EQUAL AREA", "lambert_azimuthal_equal_area"},
    {"POLAR_STEREOGRAPHIC", "polar_stereographic"},
    {"OBLIQUE_STEREOGRAPHIC", "stereographic"},
    {"OBLIQUE STEREOGRAPHIC", "stereographic"},
    {"MERCATOR_1SP", "mercator"},
    {"MERCATOR_2SP", "mercator"},
    {"MERCATOR (VARIANT A)", "mercator"},
    {"MERCATOR (VARIANT B)", "mercator"},
};

// The quoted or numeric argument that follows `pos` (just after a "[").
std::string Argument(const std::string& s, std::size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == ',')) ++pos;
  // A quoted argument is returned without its quotes and may hold commas and brackets; without a
  // closing quote the result is empty.
  if (pos < s.size() && s[pos] == '"') {
    const std::size_t end = s.find('"', pos + 1);
    return end == std::string::npos ? "" : s.substr(pos + 1, end - pos - 1);
  }
  // An unquoted argument runs to the next comma, closing square bracket or the end of the text:
  // from ID["EPSG",25832] the second argument is 25832.
  std::size_t end = pos;
  while (end < s.size() && s[end] != ',' && s[end] != ']') ++end;
  return Trim(s.substr(pos, end - pos));
}

}  // namespace

// The river file's name when none is set: run.nc gives run.river.nc, and a path without the
// ending, such as run.out, gives run.out.river.nc. Both constructors derive it here, so that all
// processes name the same file.
std::string NetcdfRiverPath(const std::string& path) {
  const std::string ext = ".nc";
  if (path.size() > ext.size() &&
      path.compare(path.size() - ext.size(), ext.size(), ext) == 0) {
    return path.substr(0, path.size() - ext.size()) + ".river.nc";
  }
  return path + ".river.nc";
}

// The units text shared by the result clocks and the budget's time, so that both count from the
// same origin. The seconds are written as 00 because CalendarDate holds none.
std::string NetcdfTimeUnits(const std::optional<CalendarDate>& d) {
  if (!d) return std::string("minutes since ") + kNetcdfDefaultOrigin;
  char text[64];
  std::snprintf(text, sizeof text, "minutes since %04d-%02d-%02d %02d:%02d:00",
                d->year, d->month, d->day, d->hour, d->minute);
  return text;
}

// Takes either an EPSG code or a WKT text. The WKT is checked for its outer form only (a known
// kind of keyword and one closed list); its code and projection are then picked out by search, and
// stay at their defaults where none is found.
CrsAttributes ParseCrs(const std::string& given, const std::string& file) {
  const std::string text = Trim(given);
  CrsAttributes a;
  const std::string up = Upper(text);
  // The lines after each call count on Refuse not returning: std::stoi below would otherwise be
  // handed an empty or overlong code.
  auto refuse = [&](const std::string& why) {
    Refuse(
        file, "coordinate reference system",
        "expected a WKT definition or an EPSG code (EPSG:NNNNN), found " + why);
  };
  if (text.empty()) refuse("nothing");
  if (up.rfind("EPSG:", 0) == 0) {
    const std::string code = text.substr(5);
    // At most nine digits, so that the largest, 999999999, still fits an int. A code of zeros is
    // refused because an epsg above 0 is what marks a code as given.
    if (code.empty() || code.size() > 9 ||
        code.find_first_not_of("0123456789") != std::string::npos ||
        code.find_first_not_of('0') == std::string::npos) {
      refuse("\"" + text.substr(0, 40) + "\"");
    }
    a.epsg = std::stoi(code);
    // Only the code is set on this path; DefineHeader then writes epsg_code and epsg, and PutText
    // leaves out what is empty.
    return a;
  }
  // A WKT definition: a keyword, its bracketed list, nothing after it.
  const std::size_t open = text.find_first_of("[(");
  const std::string keyword =
      open == std::string::npos ? "" : up.substr(0, open);
  // CS covers the keywords of WKT 1 such as PROJCS and GEOGCS, CRS those of WKT 2 such as PROJCRS.
  // A blank before the bracket fails the character test. A text without a bracket leaves the
  // keyword empty and is refused below.
  const bool known_keyword =
      !keyword.empty() &&
      keyword.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") ==
          std::string::npos &&
      (keyword.find("CS") != std::string::npos ||
       keyword.find("CRS") != std::string::npos);
  int depth = 0;
  bool closed = false, in_quote = false;
  // Brackets inside quotes are part of a name and are not counted. The text was trimmed, so even a
  // blank after the closing bracket means that more text follows.
  for (std::size_t k = open == std::string::npos ? 0 : open; k < text.size();
       ++k) {
    const char ch = text[k];
    if (ch == '"') in_quote = !in_quote;
    if (in_quote) continue;
    if (closed) refuse("text after the end of the WKT definition");
    if (ch == '[' || ch == '(') ++depth;
    if (ch == ']' || ch == ')') {
      if (--depth < 0) break;
      if (depth == 0) closed = true;
    }
  }
  if (!known_keyword || !closed || depth != 0) {
    // The message quotes no more than the first 40 characters, since a definition can run to many
    // lines.
    refuse("\"" + text.substr(0, 40) + (text.size() > 40 ? "...\"" : "\""));
  }
  a.wkt = text;
  // The EPSG code of the whole system: the authority at the top level.
  depth = 0;
  in_quote = false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char ch = text[k];
    if (ch == '"') in_quote = !in_quote;
    if (in_quote) continue;
    if (ch == '[' || ch == '(') {
      ++depth;
      // Depth 2 is a direct member of the outermost list. In
      // PROJCS["a",GEOGCS["b",AUTHORITY["EPSG","4326"]],AUTHORITY["EPSG","32632"]] the authority
      // of the inner GEOGCS opens at depth 3 and is passed over, and the code is 32632.
      if (depth != 2) continue;
      // Walks back over the letters before the bracket to find the member's keyword, then reads it
      // from the upper-case copy at the same positions.
      std::size_t w = k;
      while (w > 0 && std::isalpha((unsigned char)text[w - 1])) --w;
      const std::string key = up.substr(w, k - w);
      if ((key == "AUTHORITY" || key == "ID") &&
          Upper(Argument(text, k + 1)) == "EPSG") {
        const std::size_t comma = text.find(',', k);
        const std::string code =
            comma == std::string::npos ? "" : Argument(text, comma + 1);
        // A code that is not a number of at most nine digits is passed over without an error: the
        // WKT text itself still describes the system.
        if (!code.empty() &&
            code.find_first_not_of("0123456789") == std::string::npos &&
            code.size() < 10) {
          a.epsg = std::stoi(code);
        }
      }
    }
    if (ch == ']' || ch == ')') --depth;
  }
  // Tested at the start of the keyword, because a projected system holds a GEOGCS too, inside its
  // list. A projection found below replaces this name.
  if (keyword.find("GEOG") == 0) a.grid_mapping_name = "latitude_longitude";
  for (const auto& [method, name] : kProjections) {
    // The opening and the closing quote are part of the search, so a method matches by its whole
    // name: MERCATOR_1SP is not found within a longer name that contains it.
    if (up.find("PROJECTION[\"" + std::string(method) + "\"") !=
            std::string::npos ||
        up.find("METHOD[\"" + std::string(method) + "\"") !=
            std::string::npos) {
      a.grid_mapping_name = name;
      break;
    }
  }
  return a;
}

// Returns an empty string where the project has no .crs file. A file that is there but holds
// blanks alone is not the same: ParseCrs refuses it as nothing.
std::string ReadProjectCrs(const std::string& project) {
  const std::string path = project + ".crs";
  FILE* fp = OpenInputFile(path);
  if (fp == nullptr) {
    // OpenInputFile gives nullptr for a missing file as for an unreadable one or a directory; only
    // the missing one is allowed to pass.
    if (std::filesystem::exists(path)) {
      Refuse(path, "coordinate reference system", "the file cannot be read");
    }
    return "";
  }
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, fp)) > 0;) {
    text.append(buf, n);
    // Stops reading soon after the limit, so a huge file costs no more than one buffer beyond 64
    // KiB. A file of exactly 65536 bytes is still accepted.
    if (text.size() > (1u << 16)) break;
  }
  std::fclose(fp);
  if (text.size() > (1u << 16)) {
    Refuse(path, "coordinate reference system",
           "expected a WKT definition or an EPSG code, found more than 64 "
           "KiB");
  }
  if (text.find('\0') != std::string::npos) {
    Refuse(path, "coordinate reference system",
           "expected a WKT definition or an EPSG code, found binary data");
  }
  // The parsed result is dropped: the call is here so that a bad definition is refused under the
  // name of the .crs file. The caller gets the text.
  ParseCrs(text, path);  // refuses what is neither
  return Trim(text);
}

// Asks for the directory, as the file itself may not exist yet. Returns -1 when the file system
// cannot be asked; RequireRoom and NetcdfFailureText take a negative value as unknown and not as
// full.
double FreeDiskBytes(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return -1;
  // Root may write into the blocks a file system keeps back from others.
  const auto blocks = ::geteuid() == 0 ? v.f_bfree : v.f_bavail;
  // The counts are in units of f_frsize. The product is formed in double, so it cannot overflow an
  // integer on a large disk.
  return static_cast<double>(blocks) * static_cast<double>(v.f_frsize);
}

// Picks the most telling reason in turn: a full disk, a known system error, other system errors,
// then the library's own codes. Positive statuses are errno values, negative ones belong to
// NetCDF.
std::string NetcdfFailureText(int status, int saved_errno, double free_bytes) {
  // The system's reason, where the library passes one on (a positive
  // status) or the HDF5 layer failed on a write the system refused.
  const int sys = status > 0 ? status : saved_errno;
  constexpr double kNoRoom = 64 * 1024;  // less than a block of HDF5 data
  // The HDF5 layer can report a bare NC_EHDFERR for a full disk, so little free space also counts
  // as the cause. An unknown free space (negative) does not.
  if (sys == ENOSPC ||
      (status == NC_EHDFERR && free_bytes >= 0 && free_bytes < kNoRoom)) {
    return "the disk is full (No space left on device)";
  }
  switch (sys) {
    case EDQUOT:
      return "the disk quota is used up (Disk quota exceeded)";
    case EIO:
      return "the disk failed to write (Input/output error)";
    case EACCES:
    case EPERM:
      return std::string("writing is not permitted (") + std::strerror(sys) +
             ")";
    case EROFS:
      return "the disk is read-only (Read-only file system)";
    default:
      break;
  }
  if (status > 0) return std::strerror(status);
  switch (status) {
    case NC_EHDFERR:
      return "the HDF5 layer beneath the file failed to write it";
    case NC_ENOMEM:
      return "out of memory";
    case NC_EPERM:
      return "the file is open for reading only";
    case NC_ENOTNC:
      return "not a NetCDF file";
    default:
      break;
  }
  // The library's texts begin with "NetCDF: ", eight characters, which would repeat what the fatal
  // line already says.
  std::string text = nc_strerror(status);
  if (text.rfind("NetCDF: ", 0) == 0) text.erase(0, 8);
  return text;
}

// Turns a failed status into a fatal error that names the file and the step. It has to follow the
// library call directly, because errno is read here as part of the reason.
void NetcdfOutput::Check(int status, const std::string& what, int file) const {
  if (status == NC_NOERR) return;
  // Taken before the message is built: FreeDiskBytes makes a system call and the strings allocate
  // memory, and either may change errno.
  const int saved_errno = errno;
  throw ZelmExit(
      "\n  Fatal Error: " + files_[file].path +
      ": NetCDF result file: " + what + ": " +
      NetcdfFailureText(status, saved_errno, FreeDiskBytes(files_[file].path)) +
      "\n");
}

// Check for calls that several processes make together. The status is tested inside parts_.agree,
// so that a failure in one process ends the step in all of them; each process therefore has to
// reach the same calls in the same order.
void NetcdfOutput::Agreed(int status, const std::string& what, int file) const {
  if (!Shared()) return Check(status, what, file);
  parts_.agree([&] { Check(status, what, file); });
}

void NetcdfOutput::Room(int file, double bytes, const std::string& what) const {
  if (!Shared()) return RequireRoom(file, bytes, what);
  parts_.agree([&] {
    // The first process alone looks at the disk, for the values of all processes. The others still
    // enter agree with nothing to do, so that they learn of its refusal.
    if (parts_.first) RequireRoom(file, bytes, what);
  });
}

void NetcdfOutput::RequireRoom(int file, double bytes,
                               const std::string& what) const {
  // Room for the data and for the library's own records around it (the
  // chunk index, the object headers it rewrites at a synchronisation).
  // (a quarter of a megabyte: the first synchronisation writes the
  // records of the definitions, and the chunk indexes grow in blocks that
  // double; 64 KiB proved too little for the first one).
  constexpr double kSlack = 256 * 1024;
  const double free_bytes = FreeDiskBytes(files_[file].path);
  // An unknown free space lets the write go ahead, and its own status then decides. For 1000
  // values and their time record, 8032 bytes, the disk must have 8032 + 262144 = 270176 bytes
  // free.
  if (free_bytes < 0 || free_bytes >= bytes + kSlack) return;
  throw ZelmExit(Cat(
      "\n  Fatal Error: ", files_[file].path, ": NetCDF result file: ", what,
      ": the disk is full (No space left on device: ", free_bytes,
      " bytes free, the write needs some ", bytes + kSlack, ")",
      files_[file].ncid >= 0 ? "; the file holds every time written before"
                             : "",
      "\n"));
}

namespace {

void PutText(int ncid, int var, const char* name, const std::string& value,
             int* status) {
  // An empty value writes no attribute. The tables of coordinates rely on this: an empty
  // standard_name there means that the variable has none.
  if (*status == NC_NOERR && !value.empty()) {
    *status = nc_put_att_text(ncid, var, name, value.size(), value.c_str());
  }
}

void PutInt(int ncid, int var, const char* name, int value, int* status) {
  if (*status == NC_NOERR) {
    *status = nc_put_att_int(ncid, var, name, NC_INT, 1, &value);
  }
}

// Definitions in one file, collecting the first failure.
struct Definer {
  int ncid;
  // After a failure the calls below do nothing and give -1 as the id. Callers can therefore pass
  // ids on untested and look at st once, at the end.
  int st = NC_NOERR;
  int Dim(const char* name, std::size_t len) {
    int id = -1;
    if (st == NC_NOERR) st = nc_def_dim(ncid, name, len, &id);
    return id;
  }
  // An empty list of dimensions defines a scalar; mesh, river and crs are such variables, which
  // carry attributes and are given no value.
  int Var(const std::string& name, nc_type type, std::vector<int> dims) {
    int id = -1;
    if (st == NC_NOERR) {
      st = nc_def_var(ncid, name.c_str(), type, static_cast<int>(dims.size()),
                      dims.data(), &id);
    }
    return id;
  }
  void Text(int var, const char* name, const std::string& v) {
    PutText(ncid, var, name, v, &st);
  }
  void Int(int var, const char* name, int v) {
    PutInt(ncid, var, name, v, &st);
  }
  // -1 marks a link to nothing (a boundary edge, a missing bank).
  void NoLink(int var) {
    if (st == NC_NOERR) {
      const int fill = -1;
      // The 0 keeps filling switched on, so -1 becomes the variable's fill value and readers treat
      // it as missing. This must happen before the definitions end.
      st = nc_def_var_fill(ncid, var, 0, &fill);
    }
  }
  int DimId(const char* name) {
    int id = -1;
    if (st == NC_NOERR) st = nc_inq_dimid(ncid, name, &id);
    return id;
  }
};

struct Coord {
  const char* name;
  // Looked up by name with DimId, so the dimension must be defined before the loop over the table.
  const char* dim;
  const char* long_name;
  const char* standard_name;
  const char* units;
  const char* location;  // on the file's topology; empty for none
};

}  // namespace

// Creates the files, defines everything but the budget and writes the fixed geometry. The files
// are left out of define mode, ready for Record; the budget's series, if wanted, are added
// afterwards by DeclareBudget.
NetcdfOutput::NetcdfOutput(const NetcdfSettings& settings,
                           const model_data_structure& m, const Control_Data& c)
    : settings_(settings) {
  if (settings_.deflate < 0 || settings_.deflate > 9) {
    throw ZelmExit(
        "\n  Fatal Error: NetCDF deflate level: expected 0 to 9, found " +
        std::to_string(settings_.deflate) + "\n");
  }
  if (!settings_.crs.empty()) crs_ = ParseCrs(settings_.crs, settings_.path);
  files_[0].path = settings_.path;
  files_[1].path = settings_.river_path.empty()
                       ? NetcdfRiverPath(settings_.path)
                       : settings_.river_path;
  // Without segments there is no river file: its ncid stays negative, and the other methods pass
  // over a file in that state.
  const int parts = m.NumRiv > 0 ? 2 : 1;
  // The definitions and the mesh take some 100 KiB of the library's own
  // records and the coordinates and links of every node, element and
  // segment.
  const double definitions =
      256.0 * 1024 + 128.0 * (m.NumNode + m.NumEle + m.NumRiv);
  // Both files are tested before either is created. NC_CLOBBER empties an existing file, so a disk
  // found full at this point leaves earlier results untouched.
  for (int f = 0; f < parts; ++f) {
    RequireRoom(f, definitions, "cannot be created");
  }
  for (int f = 0; f < parts; ++f) {
    // A create function in the settings takes the place of nc_create, and its status is judged in
    // the same way.
    const int st = settings_.create
                       ? settings_.create(files_[f].path, &files_[f].ncid)
                       : nc_create(files_[f].path.c_str(),
                                   NC_NETCDF4 | NC_CLOBBER, &files_[f].ncid);
    Check(st, "cannot be created", f);
  }
  try {
    // The order matters: DefineResults looks up the dimensions that DefineMesh and DefineRiver
    // define, and WriteMesh and WriteRiver end the definitions.
    DefineMesh(m);
    DefineResults(0, m, c);
    if (parts == 2) {
      DefineRiver(m);
      DefineResults(1, m, c);
    }
    WriteMesh(m);
    if (parts == 2) WriteRiver(m);
  } catch (...) {
    // A file whose definitions could not be written holds no time and
    // cannot be read: it goes.
    for (File& f : files_) {
      if (f.ncid < 0) continue;
      // The destructor does not run for an object whose constructor throws, so the files are
      // closed here. A file with a negative ncid was not opened and is not removed.
      nc_close(f.ncid);
      f.ncid = -1;
      std::remove(f.path.c_str());
    }
    throw;
  }
}

// Opens files that are already defined and finds their dimensions and variables by name. It takes
// no model, so the number of segments in parts tells whether there is a river file.
NetcdfOutput::NetcdfOutput(const NetcdfSettings& settings,
                           const Control_Data& c, NetcdfParts parts)
    : settings_(settings), parts_(std::move(parts)) {
  files_[0].path = settings_.path;
  files_[1].path = settings_.river_path.empty()
                       ? NetcdfRiverPath(settings_.path)
                       : settings_.river_path;
  const int n_files = parts_.segments > 0 ? 2 : 1;
  try {
    for (int f = 0; f < n_files; ++f) {
      int id = -1;
      const int st = parts_.open(files_[f].path, &id);
      // Noted before Agreed can throw: if another process failed to open the file, this one still
      // closes its own in the handler below.
      if (st == NC_NOERR) files_[f].ncid = id;
      Agreed(st, "cannot be opened by every process", f);
      files_[f].defining = false;
    }
    for (int f = 0; f < n_files; ++f) JoinResults(f, c);
    JoinBudget();
  } catch (...) {
    // Every process failed alike; each closes what it opened.
    for (File& f : files_) {
      // Closed but not removed, unlike in the creating constructor: the files were not made here.
      if (f.ncid >= 0) nc_close(f.ncid);
      f.ncid = -1;
    }
    throw;
  }
}

NetcdfOutput::~NetcdfOutput() {
  for (File& f : files_) {
    // The status is dropped, because an exception leaving a destructor would end the process.
    // Close is the way to learn of a failure, and to have a shared run's waiting budget rows
    // written.
    if (f.ncid >= 0) nc_close(f.ncid);
  }
}

void NetcdfOutput::Close() {
  // Shared runs hold budget rows back in memory; they must go out while the first file is still
  // open.
  if (Shared() && budget_dim_ >= 0 && files_[0].ncid >= 0) FlushBudget();
  for (int f = 0; f < 2; ++f) {
    if (files_[f].ncid < 0) continue;
    const int id = files_[f].ncid;
    // Cleared before the close is judged, so that the destructor does not close the same id again
    // if Agreed throws.
    files_[f].ncid = -1;
    Agreed(nc_close(id), "cannot be closed", f);
  }
}

// The global attributes and the crs variable, alike for both files. Each file carries its own crs,
// since a grid_mapping attribute names a variable of the same file.
void NetcdfOutput::DefineHeader(File& f, const std::string& title) {
  Definer d{f.ncid};
  d.Text(NC_GLOBAL, "Conventions", "CF-1.8 UGRID-1.0");
  d.Text(NC_GLOBAL, "title", title + " of project " + settings_.project);
  d.Text(NC_GLOBAL, "source", "zelm " ZELM_VERSION " watershed model");
  d.Text(NC_GLOBAL, "project", settings_.project);
  d.Text(NC_GLOBAL, "comment",
         "Result variables hold the mean of their values at the output times "
         "of each interval (a single value where the interval holds one "
         "output time); the interval ends at the time coordinate.");
  if (!settings_.start_date) {
    d.Text(NC_GLOBAL, "time_origin",
           std::string("no start date given: ") + kNetcdfDefaultOrigin +
               " stands for model time 0");
  }
  // The coordinate reference system of the node coordinates.
  if (!crs_.wkt.empty() || crs_.epsg > 0) {
    const int v = d.Var("crs", NC_INT, {});
    d.Text(v, "long_name", "coordinate reference system of x and y");
    d.Text(v, "grid_mapping_name", crs_.grid_mapping_name);
    d.Text(v, "crs_wkt", crs_.wkt);
    // The same text under two names: crs_wkt is the CF attribute, spatial_ref the one GDAL reads.
    d.Text(v, "spatial_ref", crs_.wkt);
    if (crs_.epsg > 0) {
      d.Text(v, "epsg_code", "EPSG:" + std::to_string(crs_.epsg));
      d.Int(v, "epsg", crs_.epsg);
    }
  }
  if (d.st != NC_NOERR) {
    Check(d.st, "writing its definitions", &f == &files_[0] ? 0 : 1);
  }
}

// Defines the dimensions, the topology and the geometry of the elements, without values. WriteMesh
// finds the variables by these names again, so a name changed here has to change there too.
void NetcdfOutput::DefineMesh(const model_data_structure& m) {
  File& f = files_[0];
  DefineHeader(f, "zelm results");
  Definer d{f.ncid};
  d.Dim("node", m.NumNode);
  d.Dim("face", m.NumEle);
  const int d_three = d.Dim("max_face_nodes", 3);
  d.Dim("two", 2);
  const int d_face = d.DimId("face");

  // Two-dimensional mesh topology.
  const int v_mesh = d.Var("mesh", NC_INT, {});
  d.Text(v_mesh, "cf_role", "mesh_topology");
  d.Text(v_mesh, "long_name", "triangular elements of the watershed");
  d.Int(v_mesh, "topology_dimension", 2);
  d.Text(v_mesh, "node_coordinates", "node_x node_y");
  d.Text(v_mesh, "node_dimension", "node");
  d.Text(v_mesh, "face_node_connectivity", "face_nodes");
  d.Text(v_mesh, "face_face_connectivity", "face_neighbours");
  d.Text(v_mesh, "face_coordinates", "face_x face_y");
  d.Text(v_mesh, "face_dimension", "face");

  const Coord coords[] = {
      {"node_x", "node", "x of the node", "projection_x_coordinate", "m", ""},
      {"node_y", "node", "y of the node", "projection_y_coordinate", "m", ""},
      {"node_zmin", "node", "aquifer bottom at the node", "", "m", "node"},
      {"node_zmax", "node", "ground surface at the node", "surface_altitude",
       "m", "node"},
      {"face_x", "face", "x of the element centroid", "projection_x_coordinate",
       "m", "face"},
      {"face_y", "face", "y of the element centroid", "projection_y_coordinate",
       "m", "face"},
      {"face_zmin", "face", "aquifer bottom of the element", "", "m", "face"},
      {"face_zmax", "face", "ground surface of the element", "surface_altitude",
       "m", "face"},
      {"face_area", "face", "plan area of the element", "cell_area", "m2",
       "face"},
  };
  for (const Coord& k : coords) {
    const int v = d.Var(k.name, NC_DOUBLE, {d.DimId(k.dim)});
    d.Text(v, "long_name", k.long_name);
    d.Text(v, "standard_name", k.standard_name);
    d.Text(v, "units", k.units);
    // The node coordinates have no location, so they skip the whole block: they define the
    // topology and are not data on it.
    if (*k.location) {
      d.Text(v, "mesh", "mesh");
      d.Text(v, "location", k.location);
      // face_x and face_y are left out because they would name themselves as their own
      // coordinates.
      if (std::strcmp(k.name, "face_x") != 0 &&
          std::strcmp(k.name, "face_y") != 0) {
        d.Text(v, "coordinates",
               std::string(k.location) == "node" ? "node_x node_y"
                                                 : "face_x face_y");
      }
    }
    if (!crs_.wkt.empty() || crs_.epsg > 0) d.Text(v, "grid_mapping", "crs");
  }
  const int v_fn = d.Var("face_nodes", NC_INT, {d_face, d_three});
  d.Text(v_fn, "cf_role", "face_node_connectivity");
  d.Text(v_fn, "long_name", "nodes of the element, counter-clockwise");
  d.Int(v_fn, "start_index", 0);
  const int v_ff = d.Var("face_neighbours", NC_INT, {d_face, d_three});
  d.Text(v_ff, "cf_role", "face_face_connectivity");
  d.Text(v_ff, "long_name",
         "neighbour across the edge opposite each node; -1 on the boundary");
  d.Int(v_ff, "start_index", 0);
  d.NoLink(v_ff);
  Check(d.st, "writing its definitions", 0);
}

// Defines the river file's topology, geometry and links. Its names are looked up again in
// WriteRiver, as those of DefineMesh are in WriteMesh.
void NetcdfOutput::DefineRiver(const model_data_structure& m) {
  File& f = files_[1];
  DefineHeader(f, "zelm river network results");
  Definer d{f.ncid};
  // The river network's own nodes: the end points of its segments.
  std::vector<char> used(m.NumNode, 0);
  int nodes = 0;
  for (int k = 0; k < m.NumRiv; ++k) {
    for (int node : {m.Riv[k].FromNode, m.Riv[k].ToNode}) {
      // Counts a node once, however many segments meet there, and passes over numbers outside 1 to
      // NumNode. Two segments 7-8 and 8-9 give three nodes. WriteRiver must apply the same rule,
      // as it writes arrays of that length into this dimension.
      if (node >= 1 && node <= m.NumNode && !used[node - 1]) {
        used[node - 1] = 1;
        ++nodes;
      }
    }
  }
  d.Dim("river_node", nodes);
  const int d_seg = d.Dim("segment", m.NumRiv);
  const int d_two = d.Dim("two", 2);

  const int v_riv = d.Var("river", NC_INT, {});
  d.Text(v_riv, "cf_role", "mesh_topology");
  d.Text(v_riv, "long_name", "river network");
  d.Int(v_riv, "topology_dimension", 1);
  d.Text(v_riv, "node_coordinates", "river_node_x river_node_y");
  d.Text(v_riv, "node_dimension", "river_node");
  d.Text(v_riv, "edge_node_connectivity", "segment_nodes");
  d.Text(v_riv, "edge_coordinates", "segment_x segment_y");
  d.Text(v_riv, "edge_dimension", "segment");

  const Coord coords[] = {
      {"river_node_x", "river_node", "x of the segment end point",
       "projection_x_coordinate", "m", ""},
      {"river_node_y", "river_node", "y of the segment end point",
       "projection_y_coordinate", "m", ""},
      {"river_node_zmax", "river_node",
       "ground surface at the segment end point", "surface_altitude", "m",
       "node"},
      {"segment_x", "segment", "x of the segment midpoint",
       "projection_x_coordinate", "m", "edge"},
      {"segment_y", "segment", "y of the segment midpoint",
       "projection_y_coordinate", "m", "edge"},
      {"segment_bed", "segment", "channel bed elevation of the segment", "",
       "m", "edge"},
      {"segment_bank", "segment", "bank elevation of the segment", "", "m",
       "edge"},
      {"segment_length", "segment", "length of the segment", "", "m", "edge"},
      {"segment_depth", "segment", "channel depth of the segment", "", "m",
       "edge"},
  };
  for (const Coord& k : coords) {
    const int v = d.Var(k.name, NC_DOUBLE, {d.DimId(k.dim)});
    d.Text(v, "long_name", k.long_name);
    d.Text(v, "standard_name", k.standard_name);
    d.Text(v, "units", k.units);
    if (*k.location) {
      d.Text(v, "mesh", "river");
      d.Text(v, "location", k.location);
      d.Text(v, "coordinates",
             std::string(k.location) == "node" ? "river_node_x river_node_y"
                                               : "segment_x segment_y");
    }
    if (!crs_.wkt.empty() || crs_.epsg > 0) d.Text(v, "grid_mapping", "crs");
  }
  const int v_map =
      d.Var("river_node_mesh_node", NC_INT, {d.DimId("river_node")});
  d.Text(v_map, "long_name",
         "the node of the element mesh (node of <project>.nc, 0-based) at the "
         "segment end point");
  d.Int(v_map, "start_index", 0);
  const int v_sn = d.Var("segment_nodes", NC_INT, {d_seg, d_two});
  d.Text(v_sn, "cf_role", "edge_node_connectivity");
  d.Text(v_sn, "long_name", "upstream and downstream node of the segment");
  d.Int(v_sn, "start_index", 0);
  const struct {
    const char* name;
    const char* long_name;
    bool links;  // -1 stands for no object
  } links[] = {
      {"segment_down", "downstream segment (0-based), or -1 for an outlet",
       true},
      {"segment_outlet",
       "outlet code of the segment as read (0 or negative), or 1 where it "
       "drains into a segment",
       false},
      {"segment_left", "left bank element (0-based), or -1 for none", true},
      {"segment_right", "right bank element (0-based), or -1 for none", true},
  };
  for (const auto& l : links) {
    const int v = d.Var(l.name, NC_INT, {d_seg});
    d.Text(v, "long_name", l.long_name);
    d.Text(v, "mesh", "river");
    d.Text(v, "location", "edge");
    d.Text(v, "coordinates", "segment_x segment_y");
    // segment_outlet gets no fill value: its codes may be negative, and a code of -1 would then
    // read as missing.
    if (l.links) d.NoLink(v);
  }
  Check(d.st, "writing its definitions", 1);
}

// Returns the sorted intervals of one file and fills `all` with those of both. Creating and
// joining processes must pass the same settings, since the names of the clocks follow from the
// result.
std::vector<int> NetcdfOutput::Intervals(const Control_Data& c, bool river,
                                         bool has_river,
                                         std::vector<int>* all) {
  // One time coordinate per distinct interval of the switched-on results
  // of this file, named as in a run of one interval ("time") or of several
  // ("time_<minutes>") over both files, so that the files merge.
  std::vector<int> intervals;
  all->clear();
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    int intv = 0;
    // River results that are switched on in a model without segments have no file and must not add
    // to the count of intervals.
    if (!ResultOn(c, slot, &intv) ||
        (kResultOutputs[slot].river && !has_river)) {
      continue;
    }
    // Filled before the file is considered. With elements at 60 and the river at 1440 minutes each
    // file has one clock, yet they are named time_60 and time_1440, not both time.
    if (std::find(all->begin(), all->end(), intv) == all->end())
      all->push_back(intv);
    if (kResultOutputs[slot].river != river) continue;
    if (std::find(intervals.begin(), intervals.end(), intv) == intervals.end())
      intervals.push_back(intv);
  }
  std::sort(intervals.begin(), intervals.end());
  return intervals;
}

// Defines one clock per interval and then the results that follow it, and sets up the running
// sums. It must run after the file's dimensions are defined and before its definitions end.
void NetcdfOutput::DefineResults(int file, const model_data_structure& m,
                                 const Control_Data& c) {
  File& f = files_[file];
  Definer d{f.ncid};
  const bool river = file == 1;
  const int ne = m.NumEle, nr = m.NumRiv;
  // NaN stands for no start time of its own, and the run's start is used.
  const realtype start =
      std::isnan(settings_.start_time) ? c.StartTime : settings_.start_time;
  std::vector<int> all;
  const std::vector<int> intervals = Intervals(c, river, nr > 0, &all);
  const int d_two = d.DimId("two");
  const std::string units = NetcdfTimeUnits(settings_.start_date);
  std::vector<bool> point;
  for (int intv : intervals) {
    Clock k;
    k.interval = intv;
    // Becomes the lower bound of the first interval written.
    k.last = start;
    const std::string name =
        all.size() == 1 ? "time" : "time_" + std::to_string(intv);
    k.dim = d.Dim(name.c_str(), NC_UNLIMITED);
    k.time_var = d.Var(name, NC_DOUBLE, {k.dim});
    d.Text(k.time_var, "standard_name", "time");
    d.Text(k.time_var, "long_name", "end of the output interval");
    d.Text(k.time_var, "axis", "T");
    d.Text(k.time_var, "units", units);
    d.Text(k.time_var, "calendar", "standard");
    d.Text(k.time_var, "bounds", name + "_bounds");
    k.bounds_var = d.Var(name + "_bounds", NC_DOUBLE, {k.dim, d_two});
    k.samples_var = d.Var(name + "_samples", NC_INT, {k.dim});
    d.Text(k.samples_var, "long_name",
           "number of output times averaged in the interval");
    d.Int(k.time_var, "output_interval_minutes", intv);
    f.clocks.push_back(k);
    // Kept in step with f.clocks, so that a clock's index also finds its answer here.
    point.push_back(OneSamplePerLine(c, start, intv));
  }

  // Result variables.
  std::size_t widest = row_.size();
  const int d_obj = d.DimId(river ? "segment" : "face");
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    int intv = 0;
    const ResultOutput& meta = kResultOutputs[slot];
    if (kResultOutputs[slot].river != river || !ResultOn(c, slot, &intv)) {
      continue;
    }
    Var v;
    v.slot = slot;
    v.file = file;
    v.count = river ? nr : ne;
    v.total = v.count;
    // The length of the sums sets how many objects AddValues goes through.
    v.sum.assign(v.count, 0.0);
    for (std::size_t k = 0; k < f.clocks.size(); ++k) {
      // Finds the clock of the result's interval. Intervals used the same tests on the slot, so
      // there is one.
      if (f.clocks[k].interval == intv) v.clock = static_cast<int>(k);
    }
    const Clock& k = f.clocks[v.clock];
    v.var = d.Var(meta.name, NC_DOUBLE, {k.dim, d_obj});
    // One written time per chunk, so each time reaches the disk on its own;
    // very large meshes split a time into chunks of 2 MiB.
    std::size_t chunks[2] = {1, std::min<std::size_t>(v.count, 262144)};
    if (d.st == NC_NOERR)
      d.st = nc_def_var_chunking(f.ncid, v.var, NC_CHUNKED, chunks);
    // Level 0 leaves the data uncompressed. Otherwise the first 1 turns on the shuffle filter,
    // which reorders the bytes of the values before they are compressed, and the second the
    // compression.
    if (d.st == NC_NOERR && settings_.deflate > 0) {
      d.st = nc_def_var_deflate(f.ncid, v.var, 1, 1, settings_.deflate);
    }
    d.Text(v.var, "long_name", meta.long_name);
    d.Text(v.var, "standard_name", meta.standard_name);
    d.Text(v.var, "units", meta.units);
    d.Text(v.var, "mesh", river ? "river" : "mesh");
    d.Text(v.var, "location", river ? "edge" : "face");
    d.Text(v.var, "coordinates",
           river ? "segment_x segment_y" : "face_x face_y");
    if (!crs_.wkt.empty() || crs_.epsg > 0)
      d.Text(v.var, "grid_mapping", "crs");
    const std::string tname =
        all.size() == 1 ? std::string("time") : "time_" + std::to_string(intv);
    d.Text(v.var, "cell_methods",
           tname + (point[v.clock] ? ": point" : ": mean"));
    d.Text(v.var, "result_file", kResultOutputs[slot].extension);
    widest = std::max<std::size_t>(widest, v.count);
    vars_.push_back(std::move(v));
  }
  row_.assign(widest, 0.0);
  Check(d.st, "writing its definitions", file);
}

// The clocks and variables of a file that the first process defined, as
// DefineResults defined them, for this process's block of its objects.
void NetcdfOutput::JoinResults(int file, const Control_Data& c) {
  File& f = files_[file];
  const bool river = file == 1;
  const realtype start =
      std::isnan(settings_.start_time) ? c.StartTime : settings_.start_time;
  std::vector<int> all;
  const std::vector<int> intervals =
      Intervals(c, river, parts_.segments > 0, &all);
  // The first failure is kept and the later lookups are skipped. Agreed judges it at the end, so
  // all processes reach the same single point of agreement even if one of them failed early.
  int st = NC_NOERR;
  auto var_id = [&](const std::string& name) {
    int id = -1;
    if (st == NC_NOERR) st = nc_inq_varid(f.ncid, name.c_str(), &id);
    return id;
  };
  for (int intv : intervals) {
    Clock k;
    k.interval = intv;
    k.last = start;
    const std::string name =
        all.size() == 1 ? "time" : "time_" + std::to_string(intv);
    if (st == NC_NOERR) st = nc_inq_dimid(f.ncid, name.c_str(), &k.dim);
    k.time_var = var_id(name);
    k.bounds_var = var_id(name + "_bounds");
    k.samples_var = var_id(name + "_samples");
    f.clocks.push_back(k);
  }
  int d_obj = -1;
  std::size_t total = 0;
  if (st == NC_NOERR) {
    st = nc_inq_dimid(f.ncid, river ? "segment" : "face", &d_obj);
  }
  if (st == NC_NOERR) st = nc_inq_dimlen(f.ncid, d_obj, &total);
  // At least one value, so that a process with an empty block still has a buffer to hand to the
  // collective writes.
  std::size_t widest = std::max<std::size_t>(row_.size(), 1);
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    int intv = 0;
    if (kResultOutputs[slot].river != river || !ResultOn(c, slot, &intv)) {
      continue;
    }
    Var v;
    v.slot = slot;
    v.file = file;
    // This process writes the objects lo to lo + count - 1; index 0 of parts holds the block of
    // elements, index 1 that of segments. No sums are set up here, as joined files are fed through
    // RecordSums.
    v.lo = parts_.lo[river ? 1 : 0];
    v.count = static_cast<int>(parts_.count[river ? 1 : 0]);
    // The length over all processes, read from the file: WriteDue needs it to ask for the room of
    // a whole row, not of one block.
    v.total = static_cast<long>(total);
    for (std::size_t k = 0; k < f.clocks.size(); ++k) {
      if (f.clocks[k].interval == intv) v.clock = static_cast<int>(k);
    }
    v.var = var_id(kResultOutputs[slot].name);
    widest = std::max<std::size_t>(widest, v.count);
    vars_.push_back(std::move(v));
  }
  row_.assign(widest, 0.0);
  Agreed(st, "reading its definitions", file);
}

// The budget's series as DeclareBudget defined them: every term's interval
// and cumulative variable, in the order of their definition.
void NetcdfOutput::JoinBudget() {
  const int ncid = files_[0].ncid;
  int st = nc_inq_varid(ncid, "budget_time", &budget_time_);
  // The file was defined without a budget. budget_dim_ is left as it was, and RecordBudget does
  // nothing while that is negative.
  if (st == NC_ENOTVAR) {
    budget_time_ = -1;
    return;
  }
  if (st == NC_NOERR) st = nc_inq_dimid(ncid, "budget_time", &budget_dim_);
  int nvars = 0;
  if (st == NC_NOERR) st = nc_inq_nvars(ncid, &nvars);
  for (int id = 0; id < nvars && st == NC_NOERR; ++id) {
    char name[NC_MAX_NAME + 1];
    st = nc_inq_varname(ncid, id, name);
    // The time variable also begins with budget_ and would otherwise be taken for a term.
    if (st != NC_NOERR || id == budget_time_) continue;
    // The longer prefix is tested first, since the shorter one matches cumulative names as well.
    // Ids follow the order of definition, so entry k of both lists belongs to the same term.
    if (std::strncmp(name, "budget_cum_", 11) == 0) {
      budget_cum_.push_back(id);
    } else if (std::strncmp(name, "budget_", 7) == 0) {
      budget_interval_.push_back(id);
    }
  }
  int storage = NC_CHUNKED;
  std::size_t chunk = 1;
  if (st == NC_NOERR &&
      nc_inq_var_chunking(ncid, budget_time_, &storage, &chunk) == NC_NOERR &&
      storage == NC_CHUNKED && chunk > 0) {
    budget_chunk_ = chunk;
  }
  // A term without its pair would shift the lists against each other, so unequal lengths are
  // treated as a missing variable.
  if (st == NC_NOERR && budget_cum_.size() != budget_interval_.size()) {
    st = NC_ENOTVAR;
  }
  Agreed(st, "reading the budget's definitions");
  budget_last_.assign(budget_cum_.size(), 0.0);
  budget_row_.assign(std::max<std::size_t>(budget_cum_.size(), 1), 0.0);
}

// Ends the definitions and writes the geometry in one go. The arrays have the full length of their
// dimensions, because nc_put_var writes a whole variable.
void NetcdfOutput::WriteMesh(const model_data_structure& m) {
  File& f = files_[0];
  Check(nc_enddef(f.ncid), "writing its definitions", 0);
  // Tells DeclareBudget that it has to reopen the definitions.
  f.defining = false;
  const int ne = m.NumEle, nn = m.NumNode;
  auto put = [&](const char* name, const std::vector<double>& v) {
    int id = -1;
    Check(nc_inq_varid(f.ncid, name, &id), name, 0);
    Check(nc_put_var_double(f.ncid, id, v.data()), name, 0);
  };
  auto put_int = [&](const char* name, const std::vector<int>& v) {
    int id = -1;
    Check(nc_inq_varid(f.ncid, name, &id), name, 0);
    Check(nc_put_var_int(f.ncid, id, v.data()), name, 0);
  };
  std::vector<double> a(nn), b(nn), zl(nn), zh(nn);
  for (int k = 0; k < nn; ++k) {
    a[k] = m.Node[k].x, b[k] = m.Node[k].y;
    zl[k] = m.Node[k].zmin, zh[k] = m.Node[k].zmax;
  }
  put("node_x", a), put("node_y", b), put("node_zmin", zl),
      put("node_zmax", zh);
  std::vector<double> fx(ne), fy(ne), fl(ne), fh(ne), fa(ne);
  std::vector<int> nodes(3 * ne), nabr(3 * ne);
  for (int i = 0; i < ne; ++i) {
    const element& e = m.Ele[i];
    fx[i] = e.x, fy[i] = e.y, fl[i] = e.zmin, fh[i] = e.zmax, fa[i] = e.area;
    for (int j = 0; j < 3; ++j) {
      // The model counts nodes and elements from 1, the file from 0. A neighbour 5 becomes 4, and
      // one below 1 becomes -1, the fill value set by NoLink.
      nodes[3 * i + j] = e.node[j] - 1;
      nabr[3 * i + j] = e.nabr[j] >= 1 ? e.nabr[j] - 1 : -1;
    }
  }
  put("face_x", fx), put("face_y", fy), put("face_zmin", fl);
  put("face_zmax", fh), put("face_area", fa);
  put_int("face_nodes", nodes), put_int("face_neighbours", nabr);
  // Puts the mesh on the disk before the first result, so that a run that stops early leaves a
  // readable file.
  Check(nc_sync(f.ncid), "writing to the disk", 0);
}

// Numbers the river nodes and writes the geometry and links of the segments, with the model's
// numbers from 1 turned into numbers from 0.
void NetcdfOutput::WriteRiver(const model_data_structure& m) {
  File& f = files_[1];
  Check(nc_enddef(f.ncid), "writing its definitions", 1);
  f.defining = false;
  const int nr = m.NumRiv;
  auto put = [&](const char* name, const std::vector<double>& v) {
    int id = -1;
    Check(nc_inq_varid(f.ncid, name, &id), name, 1);
    Check(nc_put_var_double(f.ncid, id, v.data()), name, 1);
  };
  auto put_int = [&](const char* name, const std::vector<int>& v) {
    int id = -1;
    Check(nc_inq_varid(f.ncid, name, &id), name, 1);
    Check(nc_put_var_int(f.ncid, id, v.data()), name, 1);
  };
  // River nodes in the order the segments first reach them.
  std::vector<int> river_node(m.NumNode, -1), mesh_node;
  std::vector<double> rx, ry, rz;
  // Gives a mesh node its number in the river file, adding it with its coordinates on the first
  // call. For segments 7-8 and 8-9 the nodes become 0, 1 and 2, the ends 0,1 and 1,2, and
  // mesh_node holds 6, 7, 8. A number outside the mesh gives -1.
  auto node_of = [&](int node) {
    const int k = node - 1;
    if (k < 0 || k >= m.NumNode) return -1;
    if (river_node[k] < 0) {
      river_node[k] = static_cast<int>(mesh_node.size());
      mesh_node.push_back(k);
      rx.push_back(m.Node[k].x), ry.push_back(m.Node[k].y);
      rz.push_back(m.Node[k].zmax);
    }
    return river_node[k];
  };
  std::vector<double> sx(nr), sy(nr), bed(nr), bank(nr), len(nr), dep(nr);
  std::vector<int> ends(2 * nr), down(nr), outlet(nr), left(nr), right(nr);
  for (int k = 0; k < nr; ++k) {
    const river_segment& r = m.Riv[k];
    sx[k] = r.x, sy[k] = r.y, bed[k] = r.zmin, bank[k] = r.zmax;
    len[k] = r.Length, dep[k] = r.depth;
    ends[2 * k] = node_of(r.FromNode), ends[2 * k + 1] = node_of(r.ToNode);
    // The two variables split what the model keeps in one number. With down 4 the segment drains
    // into segment 3 and the outlet code is 1; an outlet with down -3 gets the link -1 and the
    // code -3.
    down[k] = IsOutlet(r) ? -1 : r.down - 1;
    outlet[k] = IsOutlet(r) ? r.down : 1;
    left[k] = r.LeftEle >= 1 ? r.LeftEle - 1 : -1;
    right[k] = r.RightEle >= 1 ? r.RightEle - 1 : -1;
  }
  // No valid end point was found, so there is nothing to write for the nodes.
  if (!mesh_node.empty()) {
    put("river_node_x", rx), put("river_node_y", ry);
    put("river_node_zmax", rz), put_int("river_node_mesh_node", mesh_node);
  }
  put("segment_x", sx), put("segment_y", sy), put("segment_bed", bed);
  put("segment_bank", bank), put("segment_length", len);
  put("segment_depth", dep);
  put_int("segment_nodes", ends), put_int("segment_down", down);
  put_int("segment_outlet", outlet), put_int("segment_left", left);
  put_int("segment_right", right);
  Check(nc_sync(f.ncid), "writing to the disk", 1);
}

// To be called once for each output time, in order of time. The values are added before WriteDue
// looks at the clocks, so a line that falls due now includes them in its mean.
void NetcdfOutput::Record(realtype t, const model_data_structure& m,
                          N_Vector y) {
  const realtype* yy = N_VGetArrayPointer(y);
  for (Var& v : vars_) AddValues(v.slot, m, yy, v.sum);
  for (int fi = 0; fi < 2; ++fi) {
    WriteDue(fi, t, [](const Var& v) { return v.sum.data(); });
  }
}

// For a caller that keeps the sums itself. They must cover the same output times as the calls made
// here since the last line, as WriteDue divides by its own count of calls, and it does not reset
// them: the caller must.
void NetcdfOutput::RecordSums(
    realtype t, const std::array<std::vector<double>, kNumResultFiles>& sums) {
  for (int fi = 0; fi < 2; ++fi) {
    WriteDue(fi, t, [&sums](const Var& v) { return sums[v.slot].data(); });
  }
}

// Writes one row for each clock of the file that is due at t. The sums come through a function, so
// that Record and RecordSums share the division, the order of writing and the bookkeeping.
void NetcdfOutput::WriteDue(
    int fi, realtype t, const std::function<const double*(const Var&)>& sums) {
  File& f = files_[fi];
  if (f.ncid < 0) return;
  // Every call counts as one sample for all clocks, due or not, so a second call for the same time
  // would lower the means.
  for (Clock& k : f.clocks) ++k.samples;
  bool wrote = false;
  for (std::size_t c = 0; c < f.clocks.size(); ++c) {
    Clock& k = f.clocks[c];
    if (!LineDue(t, k.interval)) continue;
    const std::size_t at = k.written;
    // Covers the time (8 bytes), its two bounds (16) and the number of samples (4).
    double bytes = 32;
    for (const Var& v : vars_) {
      if (v.file == fi && v.clock == static_cast<int>(c))
        bytes += 8.0 * static_cast<double>(v.total);
    }
    const std::string when = Cat(" at model time ", t);
    Room(fi, bytes, "writing the values" + when);
    for (Var& v : vars_) {
      if (v.file != fi || v.clock != static_cast<int>(c)) continue;
      const double* sum = sums(v);
      // The mean over the interval: a sum of 30 over 3 samples gives 10. The count is at least 1,
      // as it was raised above.
      for (int j = 0; j < v.count; ++j) row_[j] = sum[j] / k.samples;
      // Only after the values are in row_, because `sum` may point into these very sums.
      std::fill(v.sum.begin(), v.sum.end(), 0.0);
      // Row `at` of the time dimension, and in it the block of this process.
      const std::size_t start[2] = {at, static_cast<std::size_t>(v.lo)};
      const std::size_t count[2] = {1, static_cast<std::size_t>(v.count)};
      Agreed(nc_put_vara_double(f.ncid, v.var, start, count, row_.data()),
             Cat("writing ", kResultOutputs[v.slot].name, when), fi);
    }
    const std::size_t one = 1, start2[2] = {at, 0}, count2[2] = {1, 2};
    // The interval runs from the last written time to this one, so neighbouring intervals meet:
    // from a start at 0, first 0 to 60, then 60 to 120.
    const double bounds[2] = {k.last, t};
    Agreed(nc_put_vara_double(f.ncid, k.bounds_var, start2, count2, bounds),
           "writing the time bounds" + when, fi);
    Agreed(nc_put_vara_int(f.ncid, k.samples_var, &at, &one, &k.samples),
           "writing the time samples" + when, fi);
    // The time last: a reader sees a time only once its values are there.
    Agreed(nc_put_vara_double(f.ncid, k.time_var, &at, &one, &t),
           "writing the time" + when, fi);
    // The clock moves on only after all writes of the row went through.
    k.written = at + 1;
    k.samples = 0;
    k.last = t;
    wrote = true;
  }
  // One synchronisation serves all clocks that were due at this time.
  if (wrote) Agreed(nc_sync(f.ncid), "writing to the disk", fi);
  // RecordBudget reads and clears this mark, so at each output time the results have to be
  // recorded before the budget if both are to reach the disk together.
  if (wrote && fi == 0) results_written_ = true;
}

// Derives the names of the budget's series from the columns of its table, so that both use the
// same terms.
std::vector<std::string> NetcdfBudgetTerms(const model_data_structure& m,
                                           const Budget& b) {
  // Columns: the time, the interval block, the cumulative block, the
  // deficit; each block ends with the discrepancy in m3 and in percent.
  const std::vector<std::string> cols = BudgetColumns(m, b.outlets);
  // Takes off the time and the deficit and halves the rest. Of 12 columns a block has 5: the loop
  // takes columns 1 to 4 and leaves out column 5, the percentage.
  const std::size_t block = (cols.size() - 2) / 2;
  std::vector<std::string> terms;
  for (std::size_t c = 1; c < block; ++c) {  // without the percentage
    std::string name = cols[c];
    // The unit is dropped from the name, as DeclareBudget writes it as an attribute.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, "_m3") == 0) {
      name.resize(name.size() - 3);
    }
    terms.push_back(name);
  }
  return terms;
}

// Adds the budget's series to the first file. Without terms budget_dim_ stays negative and
// RecordBudget does nothing; a second call returns without a change.
void NetcdfOutput::DeclareBudget(const std::vector<std::string>& terms) {
  if (terms.empty() || budget_dim_ >= 0) return;
  File& f = files_[0];
  const int ncid = f.ncid;
  // Two variables a term, each some kilobytes of the library's records.
  RequireRoom(0, 8192.0 * static_cast<double>(terms.size()),
              "writing the budget's definitions");
  // The constructor has already ended the definitions to write the mesh, so they are opened again
  // here.
  if (!f.defining) Check(nc_redef(ncid), "writing the budget's definitions");
  // The budget has a time dimension of its own, because it gets a row at every output time and not
  // just at the ends of result intervals.
  int st = nc_def_dim(ncid, "budget_time", NC_UNLIMITED, &budget_dim_);
  if (st == NC_NOERR) {
    st = nc_def_var(ncid, "budget_time", NC_DOUBLE, 1, &budget_dim_,
                    &budget_time_);
  }
  PutText(ncid, budget_time_, "standard_name", "time", &st);
  PutText(ncid, budget_time_, "long_name", "output time of the budget", &st);
  PutText(ncid, budget_time_, "axis", "T", &st);
  PutText(ncid, budget_time_, "units", NetcdfTimeUnits(settings_.start_date),
          &st);
  PutText(ncid, budget_time_, "calendar", "standard", &st);
  for (const std::string& term : terms) {
    // The interval series comes first and the cumulative one second for each term, which keeps the
    // two lists parallel; JoinBudget finds them again in this order.
    for (const bool cum : {false, true}) {
      const std::string name = (cum ? "budget_cum_" : "budget_") + term;
      int id = -1;
      if (st == NC_NOERR) {
        st = nc_def_var(ncid, name.c_str(), NC_DOUBLE, 1, &budget_dim_, &id);
      }
      PutText(ncid, id, "long_name",
              "catchment water budget: " + term +
                  (cum ? ", since the start of the run"
                       : ", over the interval ending at the time"),
              &st);
      PutText(ncid, id, "units", "m3", &st);
      PutText(ncid, id, "cell_methods", "budget_time: sum", &st);
      (cum ? budget_cum_ : budget_interval_).push_back(id);
    }
  }
  Check(st, "writing the budget's definitions");
  Check(nc_enddef(ncid), "writing the budget's definitions");
  f.defining = false;
  int storage = NC_CHUNKED;
  std::size_t chunk = 1;
  // The library chooses the chunk length, so it is asked for once the definitions have ended. It
  // is used to estimate the room that a new row takes on the disk.
  if (nc_inq_var_chunking(ncid, budget_time_, &storage, &chunk) == NC_NOERR &&
      storage == NC_CHUNKED && chunk > 0) {
    budget_chunk_ = chunk;
  }
  // Starting from zero makes the first interval's amount equal to the first cumulative value.
  budget_last_.assign(terms.size(), 0.0);
  budget_row_.assign(terms.size(), 0.0);
}

// Takes the cumulative amounts, in the order of the declared terms, and derives the interval
// amounts as differences from the row before. Alone, a process writes and synchronises each row at
// once; with several, rows are collected for FlushBudget.
void NetcdfOutput::RecordBudget(realtype t,
                                const std::vector<double>& cumulative) {
  if (budget_dim_ < 0) return;
  if (Shared()) {
    // Every collective write of the processes costs a round of the HDF5
    // layer's own messages and a synchronisation some milliseconds, and the
    // budget has two series a term at every output time: the rows go to
    // the file together, at every written time of the results and every
    // kBudgetRows output times, each series in one write.
    const std::size_t n = budget_cum_.size();
    budget_pending_.push_back(t);
    // A row is the time followed by one value for each term, with 0 where the caller gave fewer,
    // so that all rows have n + 1 numbers and FlushBudget can find them by index.
    for (std::size_t k = 0; k < n; ++k) {
      budget_pending_.push_back(k < cumulative.size() ? cumulative[k] : 0.0);
    }
    // The decision rests on the clocks and the number of rows, which are the same in all
    // processes, so that they enter the collective writes together.
    if (results_written_ || budget_pending_.size() >= kBudgetRows * (n + 1)) {
      FlushBudget();
    }
    results_written_ = false;
    return;
  }
  const int ncid = files_[0].ncid;
  const std::size_t at = budget_written_, one = 1;
  const std::size_t n = std::min(cumulative.size(), budget_cum_.size());
  const std::string what = Cat("writing the budget at model time ", t);
  // A time that opens a chunk allocates it whole, for every series.
  const double per_series =
      at % budget_chunk_ == 0 ? 8.0 * static_cast<double>(budget_chunk_) : 8.0;
  // Two series a term and the time. With chunks of 512 and 10 terms, row 512 asks for 21 * 4096 =
  // 86016 bytes and the rows up to 1023 for 168 each.
  RequireRoom(0, per_series * static_cast<double>(2 * n + 1), what);
  for (std::size_t k = 0; k < n; ++k) {
    // The difference is taken before the last value is replaced: cumulative values of 5 and then 8
    // give intervals of 5 and 3.
    budget_row_[k] = cumulative[k] - budget_last_[k];
    budget_last_[k] = cumulative[k];
    Check(nc_put_vara_double(ncid, budget_interval_[k], &at, &one,
                             &budget_row_[k]),
          what);
    Check(nc_put_vara_double(ncid, budget_cum_[k], &at, &one, &cumulative[k]),
          what);
  }
  Check(nc_put_vara_double(ncid, budget_time_, &at, &one, &t), what);
  budget_written_ = at + 1;
  Check(nc_sync(ncid), "writing to the disk");
}

// Writes the waiting rows, each series in one call. It is collective, so all processes must come
// here with the same number of rows.
void NetcdfOutput::FlushBudget() {
  const std::size_t n = budget_cum_.size();
  const std::size_t rows = budget_pending_.size() / (n + 1);
  if (rows == 0) return;
  // The first process's rows, written by every process alike.
  parts_.from_first(budget_pending_);
  const int ncid = files_[0].ncid;
  const std::size_t at = budget_written_;
  const realtype last = budget_pending_[(rows - 1) * (n + 1)];
  const std::string what = Cat("writing the budget at model time ", last);
  // Every chunk the rows open is allocated whole, for every series.
  const std::size_t c = budget_chunk_;
  // Chunks needed after the write less those needed before, both rounded up. With chunks of 512,
  // 500 rows written and 20 to come, that is 2 - 1 = 1, so each series asks for 8 * (512 + 20) =
  // 4256 bytes.
  const std::size_t opened = (at + rows + c - 1) / c - (at + c - 1) / c;
  const double per_series = 8.0 * static_cast<double>(opened * c + rows);
  Room(0, per_series * static_cast<double>(2 * n + 1), what);
  std::vector<double> interval(rows), cum(rows), times(rows);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t r = 0; r < rows; ++r) {
      // Row r starts at r * (n + 1) with its time, so term k stands 1 + k further on.
      cum[r] = budget_pending_[r * (n + 1) + 1 + k];
      interval[r] = cum[r] - budget_last_[k];
      // Carried on from row to row and into the next flush, whose first interval starts from the
      // last value written here.
      budget_last_[k] = cum[r];
    }
    Agreed(nc_put_vara_double(ncid, budget_interval_[k], &at, &rows,
                              interval.data()),
           what);
    Agreed(nc_put_vara_double(ncid, budget_cum_[k], &at, &rows, cum.data()),
           what);
  }
  for (std::size_t r = 0; r < rows; ++r) {
    times[r] = budget_pending_[r * (n + 1)];
  }
  Agreed(nc_put_vara_double(ncid, budget_time_, &at, &rows, times.data()),
         what);
  budget_written_ = at + rows;
  budget_pending_.clear();
  Agreed(nc_sync(ncid), "writing to the disk");
}
