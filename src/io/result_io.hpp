// Writing result lines so that a result file is complete up to its last
// line at every moment, also when the disk fills up.
#pragma once

#include <cstdio>
#include <string_view>

// Longest text of FormatFixed6: the largest double has 309 digits before the
// point, then the point, six decimals and a sign.
inline constexpr int kFixed6Chars = 320;

// Writes `v` into `out` exactly as printf's "%lf" writes it in the default
// rounding mode (six decimals, correctly rounded, ties to even; "-0.000000"
// for negative values that round to zero; "inf", "-nan" and the like), and
// returns the end of the text. `out` must hold kFixed6Chars characters. It
// is several times faster than printf, which the result lines of large
// meshes feel.
char* FormatFixed6(char* out, double v);

// Appends `text`, one or more whole lines, to `fp` with one write and a
// flush. When the write or the flush fails (a full disk, a file-size limit,
// an I/O error), nothing of `text` stays: the file is cut back to where it
// stood before the call, so it still ends at its last complete line. Returns
// 0 on success, otherwise the errno of the failure (EIO when none was set).
int AppendWholeLines(FILE* fp, std::string_view text);
