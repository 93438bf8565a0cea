// The lock that keeps two runs of one project from writing into the same
// result files.
#include "run/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "model/fatal.hpp"
#include "model/model.hpp"

ProjectLock::ProjectLock(const std::string& project) {
  const std::string path = project + ".lock";
  // Never through a link: the lock file would be created or taken wherever
  // the link points.
  fd_ = ::open(path.c_str(),
               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd_ < 0) {
    const int err = errno;
    if (err == ELOOP) {
      throw ZelmExit("\n  Fatal Error: " + path +
                     ": run lock: expected a regular file or none, found a "
                     "symbolic link\n");
    }
    throw ZelmExit("\n  Fatal Error: " + path +
                   ": run lock: cannot be created (" + std::strerror(err) +
                   ")\n");
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw ZelmExit("\n  Fatal Error: " + path +
                   ": run lock: expected a regular file or none, found "
                   "something else\n");
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err == EWOULDBLOCK) {
      throw ZelmExit("\n  Fatal Error: " + path +
                     ": run lock: expected no other run of " + project +
                     ", found one running (it holds the lock until it "
                     "ends)\n");
    }
    throw ZelmExit("\n  Fatal Error: " + path +
                   ": run lock: cannot be taken (" + std::strerror(err) +
                   ")\n");
  }
}

ProjectLock::~ProjectLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the file releases the lock
}
