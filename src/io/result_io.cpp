// Writing result files so that a result file is complete up to its last
// line at every moment, also when the disk fills up, and never through a
// link.
#include "io/result_io.hpp"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "model/fatal.hpp"
#include "model/model.hpp"

char* FormatFixed6(char* out, double v) {
  // The shortest-round-trip machinery of to_chars with a fixed precision
  // rounds the exact binary value, as printf does.
  const std::to_chars_result r =
      std::to_chars(out, out + kFixed6Chars, v, std::chars_format::fixed, 6);
  if (r.ec == std::errc()) return r.ptr;
  // Not reached for a double (kFixed6Chars holds the longest); printf then.
  return out + std::snprintf(out, kFixed6Chars, "%lf", v);
}

namespace {

[[noreturn]] void CannotWrite(const std::string& path, const std::string& what,
                              const std::string& why) {
  throw ZelmExit("\n  Fatal Error: " + path + ": " + what + ": " + why + "\n");
}

std::string Found(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file that is not a regular file";
}

// Opens `path` for writing without following a link at its last component
// and without waiting on a named pipe; refuses anything but a regular file.
int OpenRegular(const std::string& path, const std::string& what,
                bool truncate) {
  RefuseLinkedResult(path, what);
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
                            O_CLOEXEC | (truncate ? O_TRUNC : 0),
                        0644);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      CannotWrite(path, what,
                  "expected a regular file or none, found a symbolic link "
                  "(nothing was written)");
    }
    CannotWrite(path, what,
                std::string("cannot be created (") + std::strerror(err) + ")");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    CannotWrite(path, what,
                "expected a regular file or none, found " + Found(st.st_mode));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int AppendWholeLines(FILE* fp, std::string_view text) {
  // Every call ends with a flush, so nothing is pending in the stream's
  // buffer and its position is where the file ends.
  const off_t start = ftello(fp);
  errno = 0;
  const bool written =
      std::fwrite(text.data(), 1, text.size(), fp) == text.size() &&
      std::fflush(fp) == 0;
  if (written) return 0;
  const int err = errno != 0 ? errno : EIO;
  // Drop what the stream still holds, so that closing it later writes
  // nothing, and cut off the part of the line that reached the file.
  __fpurge(fp);
  if (start >= 0) {
    (void)::ftruncate(fileno(fp), start);
    (void)fseeko(fp, start, SEEK_SET);
  }
  std::clearerr(fp);
  return err;
}

FILE* OpenResultFile(const std::string& path, const std::string& what,
                     bool unbuffered) {
  const int fd = OpenRegular(path, what, true);
  FILE* fp = ::fdopen(fd, "w");
  if (fp == nullptr) {
    const int err = errno;
    ::close(fd);
    CannotWrite(path, what,
                std::string("cannot be created (") + std::strerror(err) + ")");
  }
  // Each line goes to the file in one write, with nothing held back in the
  // stream that a failed write could leave half written.
  if (unbuffered) std::setvbuf(fp, nullptr, _IONBF, 0);
  return fp;
}

void CheckResultsWritable(const std::vector<ResultPath>& outputs) {
  for (const ResultPath& o : outputs) {
    if (o.at_end) {
      RefuseLinkedResult(o.path, o.what);
    } else {
      ::close(OpenRegular(o.path, o.what, false));
    }
  }
}

void RefuseLinkedResult(const std::string& path, const std::string& what) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    CannotWrite(path, what,
                "expected a regular file or none, found a symbolic link "
                "(nothing was written)");
  }
}

std::string LineNotWrittenText(const std::string& path, double t, int err) {
  char when[64];
  std::snprintf(when, sizeof when, "%lf", t);
  if (err == EDOM) {
    return "\n  Fatal Error: " + path + ": line at time " + when +
           ": expected finite values, found one that is not a number (the "
           "run went wrong); the file ends at its last complete line\n";
  }
  return "\n  Fatal Error: " + path + ": line at time " + when +
         ": could not be written (" + std::strerror(err) +
         "); the file ends at its last complete line\n";
}
