// The lock that keeps two runs of one project from writing into the same
// result files.
#pragma once

#include <string>

// An advisory lock on "<project>.lock", held from construction until
// destruction. The system releases it when the process ends in any way, so
// a run that was killed leaves nothing to clean up; the (empty) lock file
// itself stays beside the results. A second run of the same project while
// the first holds the lock is refused with a ZelmExit naming the lock file.
class ProjectLock {
 public:
  explicit ProjectLock(const std::string& project);
  ~ProjectLock();
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;

 private:
  int fd_ = -1;
};
