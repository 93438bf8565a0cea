// Writing result lines so that a result file is complete up to its last
// line at every moment, also when the disk fills up.
#pragma once

#include <cstdio>
#include <string_view>

// Appends `text`, one or more whole lines, to `fp` with one write and a
// flush. When the write or the flush fails (a full disk, a file-size limit,
// an I/O error), nothing of `text` stays: the file is cut back to where it
// stood before the call, so it still ends at its last complete line. Returns
// 0 on success, otherwise the errno of the failure (EIO when none was set).
int AppendWholeLines(FILE* fp, std::string_view text);
