// Writing result lines so that a result file is complete up to its last
// line at every moment, also when the disk fills up.
#include "io/result_io.hpp"

#include <stdio_ext.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

char* FormatFixed6(char* out, double v) {
  // The shortest-round-trip machinery of to_chars with a fixed precision
  // rounds the exact binary value, as printf does.
  const std::to_chars_result r =
      std::to_chars(out, out + kFixed6Chars, v, std::chars_format::fixed, 6);
  if (r.ec == std::errc()) return r.ptr;
  // Not reached for a double (kFixed6Chars holds the longest); printf then.
  return out + std::snprintf(out, kFixed6Chars, "%lf", v);
}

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
