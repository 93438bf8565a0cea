// Results are never lost to a second run: one run of a project at a time,
// and a rerun that cannot run leaves the earlier results as they were.
#include "run/run_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/options.hpp"
#include "run/run.hpp"
#include "run/zelm_driver_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using zelm_test::Console;
using zelm_test::ReadFile;
using zelm_test::ScratchDir;
using zelm_test::WriteFile;

const char* const kInputs[] = {".riv", ".mesh", ".att", ".soil", ".geol",
                               ".lc",  ".forc", ".ibc", ".para", ".calib"};

// The tiny watershed (two elements, one segment, four hourly outputs) in a
// scratch directory.
struct Tiny {
  ScratchDir dir;
  std::string name = dir / "tiny";
  Tiny() {
    for (const char* ext : kInputs) {
      fs::copy_file(std::string(ZELM_TEST_DATA) + "/driver/tiny" + ext,
                    name + ext);
    }
  }
  // Status and console of one run.
  std::pair<int, std::string> Run(const RunOptions& options = {}) const {
    Console console;
    int status = 0;
    try {
      RunProject(name, ModelRoles(), nullptr, console.get(), stdin, options);
    } catch (const ZelmExit& e) {
      std::fputs(e.message().c_str(), console.get());
      status = e.status();
    }
    return {status, console.text()};
  }
  // Every result file, the statistics and the budget, as they stand.
  std::vector<std::string> Results() const {
    std::vector<std::string> r;
    for (int slot = 0; slot < kNumResultFiles; ++slot) {
      r.push_back(ReadFile(ResultFileName(name, slot)));
    }
    r.push_back(ReadFile(name + ".stats"));
    r.push_back(ReadFile(name + ".budget"));
    return r;
  }
  // Results() with the entry of the file at `ext` (what stands in its
  // way) taken from `before`.
  std::vector<std::string> ResultsBut(
      const std::string& ext, const std::vector<std::string>& before) const {
    std::vector<std::string> r = Results();
    for (int slot = 0; slot < kNumResultFiles; ++slot) {
      if (ResultFileName(name, slot) == name + ext) r[slot] = before[slot];
    }
    if (ext == ".stats") r[kNumResultFiles] = before[kNumResultFiles];
    if (ext == ".budget") r[kNumResultFiles + 1] = before[kNumResultFiles + 1];
    return r;
  }
  void Edit(const char* ext, const std::string& from,
            const std::string& to) const {
    std::string text = ReadFile(name + ext);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    WriteFile(name + ext, text.replace(at, from.size(), to));
  }
};

// A project that cannot run, for whatever reason the reader, the
// initialization or the solver set-up finds, leaves the results of the last
// run that could, byte for byte.
TEST(Rerun, AProjectThatCannotRunLeavesEarlierResultsAsTheyWere) {
  const struct {
    const char* what;
    const char* ext;
    const char* from;
    const char* to;  // nullptr: remove the file
    const char* message;
  } cases[] = {
      {"a missing river file", ".riv", "", nullptr,
       "tiny.riv is in use or does not exist!"},
      {"a value without meaning", ".soil", "2.0 1.5", "2.0 1.0",
       "tiny.soil: soil class 1, Beta: expected a retention exponent"},
      {"clockwise vertices", ".mesh", "1 1 2 3 0 2 0", "1 1 3 2 2 0 0",
       "tiny.mesh: element 1, vertices: expected nodes in counter-clockwise "
       "order"},
      {"an initial-state file that is missing", ".para", "0 0\n1\n", "0 0\n2\n",
       "tiny.init is in use or does not exist!"},
      {"a tolerance the solver refuses", ".para", "1e-4 1e-3", "1e-4 -1",
       "tiny.para: reltol, abstol: expected a value the solver accepts"},
      {"a water table far above the ground", ".att", "0 1.0 3.0", "0 1.0 50",
       "tiny.att: element 1, initial saturated height: expected a height at "
       "most twice the element's aquifer thickness (5 m from its bottom to "
       "its ground), found 50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tiny p;
    ASSERT_EQ(p.Run().first, 0);
    const std::vector<std::string> before = p.Results();
    ASSERT_FALSE(before[0].empty());
    if (c.to == nullptr) {
      fs::remove(p.name + c.ext);
    } else {
      p.Edit(c.ext, c.from, c.to);
    }
    const auto [status, console] = p.Run();
    EXPECT_EQ(status, 1);
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
    EXPECT_EQ(p.Results(), before);
  }
}

// A result path that is a symbolic link is never written through: the run
// is refused with one line, the file the link points at stays as it was, and
// so do the results of the earlier run.
TEST(Rerun, AResultThatIsALinkIsRefusedAndWhatItPointsAtKept) {
  RunOptions netcdf;
  netcdf.netcdf = true;
  RunOptions saving;
  saving.save_state = {60};
  const struct {
    const char* ext;
    RunOptions options;
  } cases[] = {{".GW", {}},
               {".rbed", {}},
               {".budget", {}},
               {".stats", {}},
               {".lock", {}},
               {".end.init", {}},
               {".end.init.partial", {}},
               {".nc", netcdf},
               {".60.init", saving}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    Tiny p;
    ASSERT_EQ(p.Run(c.options).first, 0);
    const std::vector<std::string> before = p.Results();
    const std::string target = p.dir / "elsewhere.txt";
    WriteFile(target, "not a result\n");
    fs::remove(p.name + c.ext);
    fs::create_symlink(target, p.name + c.ext);
    const auto [status, console] = p.Run(c.options);
    EXPECT_EQ(status, 1);
    EXPECT_NE(console.find(p.name + c.ext + ": "), std::string::npos)
        << console;
    EXPECT_NE(console.find("expected a regular file or none, found a "
                           "symbolic link"),
              std::string::npos)
        << console;
    EXPECT_EQ(ReadFile(target), "not a result\n");
    EXPECT_TRUE(fs::is_symlink(p.name + c.ext));
    EXPECT_EQ(p.ResultsBut(c.ext, before), before);
  }
}

// A run that cannot write one of its outputs (a directory in the way, a
// file that cannot be opened for writing) is refused before it empties any:
// every result of the earlier run stays as it was, whichever output fails.
TEST(Rerun, AnOutputThatCannotBeWrittenLeavesEveryEarlierResult) {
  RunOptions netcdf;
  netcdf.netcdf = true;
  const struct {
    const char* ext;
    RunOptions options;
    bool read_only;  // the file kept but not writable, else a directory
  } cases[] = {{".GW", {}, false},     {".stage", {}, false},
               {".infil", {}, false},  {".budget", {}, false},
               {".nc", netcdf, false}, {".rivFlx3", {}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    Tiny p;
    ASSERT_EQ(p.Run(c.options).first, 0);
    const std::vector<std::string> before = p.Results();
    const std::string path = p.name + c.ext;
    if (c.read_only) {
      fs::permissions(path, fs::perms::owner_read);
      // Root writes through file permissions: nothing to show there.
      if (::access(path.c_str(), W_OK) == 0) continue;
    } else {
      fs::remove(path);
      fs::create_directory(path);
    }
    const auto [status, console] = p.Run(c.options);
    EXPECT_EQ(status, 1);
    EXPECT_NE(console.find(path + ": "), std::string::npos) << console;
    EXPECT_NE(console.find("cannot be created ("), std::string::npos)
        << console;
    EXPECT_EQ(p.ResultsBut(c.ext, before), before);
  }
}

// While one run holds the project's lock a second is refused, in this
// process or another, and leaves the first's results alone; the lock ends
// with the run, also when its process is killed.
TEST(RunLock, OneRunOfAProjectAtATime) {
  Tiny p;
  ASSERT_EQ(p.Run().first, 0);
  const std::vector<std::string> before = p.Results();
  const std::string refused = "\n  Fatal Error: " + p.name +
                              ".lock: run lock: expected no other run of " +
                              p.name +
                              ", found one running (it holds the lock until "
                              "it ends)\n";
  {
    ProjectLock held(p.name);
    const auto [status, console] = p.Run();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(console.substr(console.size() - refused.size()), refused);
    EXPECT_EQ(p.Results(), before);
  }
  EXPECT_EQ(p.Run().first, 0);

  // Another process takes the lock, says so, and waits to be killed.
  std::array<int, 2> ready{};
  ASSERT_EQ(pipe(ready.data()), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ProjectLock held(p.name);
    if (write(ready[1], "x", 1) != 1) _exit(2);
    for (;;) pause();
  }
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  const auto [status, console] = p.Run();
  EXPECT_EQ(status, 1);
  EXPECT_NE(console.find(refused), std::string::npos) << console;
  kill(child, SIGKILL);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(p.Run().first, 0);
}

// The immutable flag of the file system refuses writing even to root, where
// file permissions do not: a result file so flagged ends the run before it
// empties any output, and every earlier result stays as it was. Skipped
// where the scratch directory's file system (or the process's capabilities)
// does not allow the flag.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      set_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!set_) reason_ = std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  ~Immutable() {
    if (!set_) return;
    const int fd = ::open(path_.c_str(), O_RDONLY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool set() const { return set_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  bool set_ = false;
  std::string reason_;
};

TEST(Rerun, AnImmutableResultFileLeavesEveryEarlierResult) {
  RunOptions netcdf;
  netcdf.netcdf = true;
  const struct {
    const char* ext;
    RunOptions options;
  } cases[] = {{".GW", {}}, {".rivFlx3", {}}, {".budget", {}}, {".nc", netcdf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    Tiny p;
    ASSERT_EQ(p.Run(c.options).first, 0);
    const std::vector<std::string> before = p.Results();
    const std::string path = p.name + c.ext;
    const Immutable flag(path);
    if (!flag.set()) {
      GTEST_SKIP() << "the immutable flag cannot be set on " << path << " ("
                   << flag.reason()
                   << "): it needs a file system that has it (ext4, xfs, "
                      "tmpfs) and CAP_LINUX_IMMUTABLE";
    }
    const auto [status, console] = p.Run(c.options);
    EXPECT_EQ(status, 1);
    EXPECT_NE(console.find(path + ": "), std::string::npos) << console;
    EXPECT_NE(console.find("(Operation not permitted)"), std::string::npos)
        << console;
    EXPECT_EQ(p.Results(), before);
  }
}

}  // namespace
