// Result lines: their values in the text printf gave them; on a full disk
// every file stays complete up to its last line, and the run ends with
// status 1 naming the file. The disk is a small tmpfs mounted by the test
// (root only; skipped elsewhere).
#include "io/result_io.hpp"

#include <gtest/gtest.h>
#include <netcdf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/zelm_driver_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using zelm_test::Console;
using zelm_test::Lines;
using zelm_test::ReadFile;
using zelm_test::ScratchDir;
using zelm_test::WriteFile;

// Moves this process into a mount namespace of its own, once, so that a
// tmpfs it mounts disappears with it even when it is killed before it can
// unmount. Not possible once the process runs threads; the mount is then
// made where the process stands, and unmounted by SmallDisk.
void PrivateMounts() {
  static const bool done = [] {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  (void)done;
}

// A tmpfs of `bytes` mounted on a scratch directory for the lifetime of the
// object; `reason` says why not when mounting is not allowed.
class SmallDisk {
 public:
  explicit SmallDisk(long bytes) {
    PrivateMounts();
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, size.c_str()) == 0) {
      mounted_ = true;
    } else {
      reason_ = std::string("a tmpfs cannot be mounted here (") +
                std::strerror(errno) +
                "): mounting needs root or CAP_SYS_ADMIN, as in CI";
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  // Fills the disk, then gives back `pages` pages of it.
  void LeaveFree(int pages) {
    const std::string filler = dir_ / "filler";
    FILE* fp = std::fopen(filler.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::setvbuf(fp, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    long written = 0;
    while (std::fwrite(block.data(), 1, block.size(), fp) == block.size()) {
      written += 4096;
    }
    std::fclose(fp);
    fs::resize_file(filler, written - 4096L * pages);
  }

 private:
  ScratchDir dir_;
  bool mounted_ = false;
  std::string reason_;
};

// Lines longer than what is left on the disk: the one that crosses the end
// reaches the file in part, and is cut off again.
// A result value is written as "%lf" writes it, character for character: the
// files of a run stay what they were with the faster formatter.
TEST(FormatFixed6, WritesWhatPrintfWrites) {
  auto printf_text = [](double v) {
    char text[kFixed6Chars];
    std::snprintf(text, sizeof text, "%lf", v);
    return std::string(text);
  };
  auto ours = [](double v) {
    char text[kFixed6Chars];
    return std::string(text, FormatFixed6(text, v));
  };
  const double edges[] = {0.0,
                          -0.0,
                          1.0,
                          -1.0,
                          1e-7,
                          -1e-7,  // negatives rounding to "-0.000000"
                          4.9999999e-7,
                          5.0000001e-7,  // either side of half a unit
                          1.0 / 128,
                          3.0 / 128,
                          -5.0 / 128,  // exact ties at the sixth decimal:
                          0.5,
                          2.5,
                          1.0000005,
                          0.9999995,  // to even, as printf
                          123456789.1234565,
                          9007199254740993.0,
                          1e22,
                          -1e22,
                          1e300,
                          std::numeric_limits<double>::max(),
                          -std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN(),
                          -std::numeric_limits<double>::quiet_NaN()};
  for (const double v : edges) EXPECT_EQ(ours(v), printf_text(v)) << v;
  // Values as result files hold them (stores, rates, discharges over many
  // decades), and any bits at all.
  std::mt19937_64 random(7);
  for (int k = 0; k < 200000; ++k) {
    const double mantissa = static_cast<double>(random() % 2000001) - 1e6;
    const double v = std::ldexp(mantissa, -static_cast<int>(random() % 60));
    ASSERT_EQ(ours(v), printf_text(v)) << v;
    const double bits = std::bit_cast<double>(random());
    ASSERT_EQ(ours(bits), printf_text(bits)) << bits;
  }
}

TEST(AppendWholeLines, AFullDiskLeavesTheFileAtItsLastCompleteLine) {
  SmallDisk disk(4096);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  FILE* fp = std::fopen((disk / "lines").c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::setvbuf(fp, nullptr, _IONBF, 0);
  const std::string line = std::string(99, '7') + "\n";
  int complete = 0, err = 0;
  while ((err = AppendWholeLines(fp, line)) == 0) ++complete;
  EXPECT_EQ(err, ENOSPC);
  EXPECT_EQ(complete, 4096 / 100);  // the 41st line crossed the end
  // A later line that fits nowhere changes nothing either; closing writes
  // nothing that was held back.
  EXPECT_EQ(AppendWholeLines(fp, line), ENOSPC);
  EXPECT_EQ(std::fclose(fp), 0);
  std::string whole;
  for (int k = 0; k < complete; ++k) whole += line;
  EXPECT_EQ(ReadFile(disk / "lines"), whole);
}

// The tiny watershed writing a line every minute onto a disk that fills up
// part way through the run.
TEST(RunProject, AFullDiskEndsTheRunWithEveryResultFileCompleteToItsLastLine) {
  SmallDisk disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::string name = disk / "tiny";
  for (const char* ext : {".riv", ".mesh", ".att", ".soil", ".geol", ".lc",
                          ".forc", ".ibc", ".calib"}) {
    fs::copy_file(std::string(ZELM_TEST_DATA) + "/driver/tiny" + ext,
                  name + ext);
  }
  // Every output switched on, an output time and a line every minute.
  WriteFile(name + ".para",
            "0 0\n1\n1 1 1 1\n1 1 1\n1 1 1\n1 1 1 1 1 1 1 1 1 1\n"
            "1 1 1 1\n1 1 1 1\n1\n2 2 2\n1\n1e-4 1e-3\n1e-3 30 60\n"
            "0 480 0\n1 1\n");
  // A first page for every file and a few more: 480 lines take about four
  // pages a file, so the disk fills part way through the run, where a line
  // crosses into a page there is no room for.
  disk.LeaveFree(30);
  Console console;
  int status = 0;
  std::string message;
  try {
    RunProject(name, nullptr, console.get());
  } catch (const ZelmExit& e) {
    status = e.status();
    message = e.message();
  }
  EXPECT_EQ(status, 1);
  EXPECT_NE(message.find("(No space left on device)"), std::string::npos)
      << message;
  EXPECT_EQ(message.rfind("\n  Fatal Error: ", 0), 0u) << message;
  // The line names the path of the file that filled the disk.
  EXPECT_EQ(message.rfind("\n  Fatal Error: " + name + ".", 0), 0u) << message;
  int lines = 0;
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    const std::string text = ReadFile(ResultFileName(name, slot));
    SCOPED_TRACE(ResultFileName(name, slot));
    if (text.empty()) continue;
    EXPECT_EQ(text.back(), '\n');
    // Every line the time and one field per element or segment, each
    // ended by a tab: as many fields as the first line.
    const std::vector<std::string> rows = Lines(text);
    const auto tabs = [](const std::string& s) {
      return std::count(s.begin(), s.end(), '\t');
    };
    for (const std::string& row : rows) {
      EXPECT_EQ(tabs(row), tabs(rows.front())) << row;
      EXPECT_EQ(row.back(), '\t') << row;
    }
    lines += static_cast<int>(rows.size());
  }
  EXPECT_GT(lines, 0);
  EXPECT_LT(lines, 23 * 480);
}

// A disk that fills during the NetCDF file's first writes ends the run
// with one line and status 1, and the process ends without a crash (the
// library beneath NetCDF crashed closing the file it could not finish).
// The run goes in a fresh process of this program (the library must not
// have started in it before), which ends as a run ends.
TEST(RunProject, AFullDiskDuringTheFirstNetcdfWritesEndsWithStatus1) {
  if (const char* child = std::getenv("ZELM_TEST_NETCDF_RUN")) {
    // In the fresh process: the run, its console to the file named.
    const std::string given = child;
    const std::string name = given.substr(0, given.find('\n'));
    FILE* out = std::fopen(given.substr(given.find('\n') + 1).c_str(), "w");
    std::vector<std::string> args{"zelm", "--netcdf", "--quiet", name};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    const int status = ZelmMain(static_cast<int>(argv.size()), argv.data(),
                                ModelRoles(), out != nullptr ? out : stdout);
    if (out != nullptr) std::fclose(out);
    std::exit(status);  // the library's clean-up at exit runs here
  }
  for (int kb : {160, 320}) {
    SCOPED_TRACE(kb);
    SmallDisk disk(kb * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    const std::string name = disk / "tiny";
    for (const char* ext : {".riv", ".mesh", ".att", ".soil", ".geol", ".lc",
                            ".forc", ".ibc", ".para", ".calib"}) {
      fs::copy_file(std::string(ZELM_TEST_DATA) + "/driver/tiny" + ext,
                    name + ext);
    }
    ScratchDir elsewhere;  // the console, off the full disk
    const std::string log = elsewhere / "console";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string run = name + "\n" + log;
      ::setenv("ZELM_TEST_NETCDF_RUN", run.c_str(), 1);
      std::string filter =
          "--gtest_filter=RunProject."
          "AFullDiskDuringTheFirstNetcdfWritesEndsWithStatus1";
      char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
      ::execv(self.c_str(), argv);
      _exit(127);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    const std::string console = ReadFile(log);
    EXPECT_NE(console.find("\n  Fatal Error: " + name + "."), std::string::npos)
        << console;
  }
}

// Every variable of a NetCDF file read whole, or the reason it cannot be;
// the number of times it holds in *times.
std::string ReadWholeNetcdf(const std::string& path, std::size_t* times) {
  int id = -1;
  if (int st = nc_open(path.c_str(), NC_NOWRITE, &id); st != NC_NOERR) {
    return path + ": " + nc_strerror(st);
  }
  std::string fault;
  int nvars = 0;
  nc_inq_nvars(id, &nvars);
  for (int v = 0; v < nvars && fault.empty(); ++v) {
    int ndims = 0, dims[NC_MAX_VAR_DIMS];
    nc_type type = NC_NAT;
    char name[NC_MAX_NAME + 1] = "";
    nc_inq_var(id, v, name, &type, &ndims, dims, nullptr);
    if (type == NC_CHAR || type == NC_STRING) continue;
    std::size_t n = 1;
    for (int d = 0; d < ndims; ++d) {
      std::size_t len = 0;
      nc_inq_dimlen(id, dims[d], &len);
      n *= len;
    }
    if (std::string(name) == "time") *times = n;
    std::vector<double> data(n + 1);
    if (int st = nc_get_var_double(id, v, data.data()); st != NC_NOERR) {
      fault = path + ": " + name + ": " + nc_strerror(st);
    }
  }
  nc_close(id);
  return fault;
}

// A disk that fills while the NetCDF files are written ends the run before
// a write the disk has no room for: one line saying the disk is full (not
// "HDF error"), status 1, and files that open and read whole up to their
// last time (a write cut by the full disk left them unreadable before).
// Sizes from a disk that takes the definitions but not the first time to
// one that fills after some hundred times. The runs go in fresh processes,
// as above.
TEST(RunProject,
     AFullDiskDuringNetcdfWritesLeavesFilesReadableToTheirLastTime) {
  for (int kb : {600, 700, 900, 1300}) {
    SCOPED_TRACE(kb);
    SmallDisk disk(kb * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    const std::string name = disk / "tiny";
    for (const char* ext : {".riv", ".mesh", ".att", ".soil", ".geol", ".lc",
                            ".forc", ".ibc", ".calib"}) {
      fs::copy_file(std::string(ZELM_TEST_DATA) + "/driver/tiny" + ext,
                    name + ext);
    }
    // Every output on, a line every minute, for eight hours.
    WriteFile(name + ".para",
              "0 0\n1\n1 1 1 1\n1 1 1\n1 1 1\n1 1 1 1 1 1 1 1 1 1\n"
              "1 1 1 1\n1 1 1 1\n1\n2 2 2\n1\n1e-4 1e-3\n1e-3 30 60\n"
              "0 480 0\n1 1\n");
    ScratchDir elsewhere;
    const std::string log = elsewhere / "console";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string run = name + "\n" + log;
      ::setenv("ZELM_TEST_NETCDF_RUN", run.c_str(), 1);
      std::string filter =
          "--gtest_filter=RunProject."
          "AFullDiskDuringTheFirstNetcdfWritesEndsWithStatus1";
      char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
      ::execv(self.c_str(), argv);
      _exit(127);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    const std::string console = ReadFile(log);
    EXPECT_NE(console.find("\n  Fatal Error: " + name), std::string::npos)
        << console;
    EXPECT_NE(console.find(": the disk is full (No space left on device"),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("HDF error"), std::string::npos) << console;
    for (const char* ext : {".nc", ".river.nc"}) {
      std::size_t times = 0;
      EXPECT_EQ(ReadWholeNetcdf(name + ext, &times), "") << ext;
      EXPECT_LT(times, 480u) << ext;
    }
  }
}

// The budget beside the results is written like them: a budget file that
// cannot be created ends the run with one line naming it and status 1.
TEST(RunProject, ABudgetFileThatCannotBeWrittenEndsTheRun) {
  ScratchDir dir;
  const std::string name = dir / "tiny";
  for (const char* ext : {".riv", ".mesh", ".att", ".soil", ".geol", ".lc",
                          ".forc", ".ibc", ".para", ".calib"}) {
    fs::copy_file(std::string(ZELM_TEST_DATA) + "/driver/tiny" + ext,
                  name + ext);
  }
  fs::create_directory(name + ".budget");
  Console console;
  try {
    RunProject(name, nullptr, console.get());
    ADD_FAILURE() << "the lost budget went unreported";
  } catch (const ZelmExit& e) {
    EXPECT_EQ(e.message(), "\n  Fatal Error: " + name +
                               ".budget: budget file: cannot be created (Is "
                               "a directory)\n");
    EXPECT_EQ(e.status(), 1);
  }
}

}  // namespace
