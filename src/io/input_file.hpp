// Opening a project input file without ever blocking on it.
#pragma once

#include <cstdio>
#include <string>

// Opens `path` for reading. Returns nullptr when the file does not exist,
// cannot be opened or is a directory (the caller prints its own message for
// those). Anything else that is not a regular file (a named pipe, a device, a
// socket) would block the run or feed it without end: it is refused with a
// ZelmExit naming the file and what it is. The open itself never waits for a
// writer on a named pipe.
FILE* OpenInputFile(const std::string& path);
