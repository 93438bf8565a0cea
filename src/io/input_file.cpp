// Opening a project input file without ever blocking on it.
#include "io/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/fatal.hpp"
#include "model/model.hpp"

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file that is not a regular file";
}

}  // namespace

FILE* OpenInputFile(const std::string& path) {
  // O_NONBLOCK lets the open of a named pipe return at once instead of
  // waiting for a writer; the file type is then known before any read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ZelmExit("\n  Fatal Error: " + path +
                   ": file type: expected a regular file, found " +
                   KindOf(st.st_mode) + "\n");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* fp = ::fdopen(fd, "r");
  if (fp == nullptr) ::close(fd);
  return fp;
}
