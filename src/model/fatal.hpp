// Fatal conditions and the text they carry. Every message about an input or a
// result file has one frame, "\n  Fatal Error: FILE: ITEM: WHAT\n", where
// WHAT says what was expected and what was found; Refuse raises it as the
// typed error that main turns into the message and status 1. Cat joins the
// pieces of a text (integers as written, reals to ten significant digits);
// Format fills a printf-style pattern, for messages that show numbers the
// way the console lines show them.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

// A fatal condition. Library code never exits the process: it throws a
// ZelmExit carrying the exact text to print on standard output and the exit
// status; main prints the text and returns the status.
class ZelmExit : public std::runtime_error {
 public:
  explicit ZelmExit(std::string message, int status = 1)
      : std::runtime_error(message), text(std::move(message)), code(status) {}
  const std::string& message() const { return text; }
  int status() const { return code; }

 private:
  std::string text;
  int code;
};

namespace fatal_detail {
void Append(std::string& s, const char* v);
void Append(std::string& s, const std::string& v);
void Append(std::string& s, int v);
void Append(std::string& s, long long v);
void Append(std::string& s, double v);
}  // namespace fatal_detail

template <class... P>
std::string Cat(const P&... parts) {
  std::string s;
  (fatal_detail::Append(s, parts), ...);
  return s;
}

// The framed message of a fatal condition at ITEM of FILE.
std::string FatalText(const std::string& file, const std::string& item,
                      const std::string& what);

// Raises the framed message as ZelmExit with status 1.
[[noreturn]] void Refuse(const std::string& file, const std::string& item,
                         const std::string& what);

// A printf-style pattern filled in.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
