// Building the text of a fatal condition (fatal.hpp).
#include "model/fatal.hpp"

#include <cstdarg>
#include <cstdio>

namespace fatal_detail {
// Cat picks one overload per piece by its type; a long or unsigned argument matches none better
// than another and does not compile.
void Append(std::string& s, const char* v) { s.append(v); }
void Append(std::string& s, const std::string& v) { s.append(v); }
void Append(std::string& s, int v) { s.append(std::to_string(v)); }
void Append(std::string& s, long long v) { s.append(std::to_string(v)); }
void Append(std::string& s, double v) {
  char buf[32];
  // 1234567.891234 becomes 1234567.891; the longest result, with sign and exponent, is 17
  // characters, well inside buf.
  std::snprintf(buf, sizeof buf, "%.10g", v);
  s.append(buf);
}
}  // namespace fatal_detail

std::string FatalText(const std::string& file, const std::string& item,
                      const std::string& what) {
  return "\n  Fatal Error: " + file + ": " + item + ": " + what + "\n";
}

void Refuse(const std::string& file, const std::string& item,
            const std::string& what) {
  throw ZelmExit(FatalText(file, item, what), 1);
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  // A negative n, an encoding error, gives an empty text.
  std::string text(n > 0 ? n : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  return text;
}
