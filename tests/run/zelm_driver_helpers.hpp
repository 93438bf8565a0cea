// Helpers of the run-driver tests: scratch directories, console capture and
// whole-file reads.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelm_test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zelm-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a scratch directory");
    }
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

// Makes `dir` the working directory for the lifetime of the object.
class WorkingDir {
 public:
  explicit WorkingDir(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;
  ~WorkingDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }

 private:
  std::filesystem::path previous_;
};

// An anonymous temporary file standing in for the console.
class Console {
 public:
  Console() : fp_(std::tmpfile()) {
    if (fp_ == nullptr) throw std::runtime_error("cannot create a tmpfile");
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  ~Console() { std::fclose(fp_); }
  FILE* get() const { return fp_; }
  // Everything written so far.
  std::string text() const {
    std::fflush(fp_);
    const long end = std::ftell(fp_);
    std::string s(end > 0 ? end : 0, '\0');
    std::rewind(fp_);
    const std::size_t n = std::fread(s.data(), 1, s.size(), fp_);
    s.resize(n);
    std::fseek(fp_, 0, SEEK_END);
    return s;
  }

 private:
  FILE* fp_;
};

// A console that swallows a run's banner, progress and warnings and
// answers nothing: output and input streams of their own.
struct QuietConsole {
  Console out, in;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The lines of a text file, each without its line feed.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The two-element project of the driver tests (one segment between the
// elements, four hourly output times), copied to `dir` (over an earlier
// copy); returns its name.
inline std::string Tiny(const ScratchDir& dir) {
  const std::string name = dir / "tiny";
  for (const char* ext : {".riv", ".mesh", ".att", ".soil", ".geol", ".lc",
                          ".forc", ".ibc", ".para", ".calib"}) {
    std::filesystem::copy_file(
        std::string(ZELM_TEST_DATA "/driver/tiny") + ext, name + ext,
        std::filesystem::copy_options::overwrite_existing);
  }
  return name;
}

// The example valley's inputs copied to `dir` with the run control `para`
// in place of its own; returns its name.
inline std::string ExampleValley(const ScratchDir& dir,
                                 const std::string& para) {
  const std::string src = ZELM_SOURCE_DIR "/examples/valley/valley";
  const std::string name = dir / "valley";
  for (const char* ext : {".riv", ".mesh", ".att", ".soil", ".geol", ".lc",
                          ".forc", ".ibc", ".calib"}) {
    std::filesystem::copy_file(src + ext, name + ext);
  }
  WriteFile(name + ".para", para);
  return name;
}

}  // namespace zelm_test
