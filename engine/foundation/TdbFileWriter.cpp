// Append-only log files over POSIX descriptors. See TdbFileWriter.h.
#include "TdbFileWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tdb {

TTdbFileWriter::TTdbFileWriter(TTdbFileWriter&& other) noexcept
    : FFd(std::exchange(other.FFd, -1)) {}

TTdbFileWriter& TTdbFileWriter::operator=(TTdbFileWriter&& other) noexcept {
  if (this != &other) {
    Close();
    FFd = std::exchange(other.FFd, -1);
  }
  return *this;
}

bool TTdbFileWriter::Create(const std::string& path, bool denyWrite) {
  Close();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Exclusive use is announced with an advisory lock that cooperating writers test;
  // the file is emptied only once that lock is held.
  if ((denyWrite && ::flock(fd, LOCK_EX | LOCK_NB) != 0) || ::ftruncate(fd, 0) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  FFd = fd;
  return true;
}

bool TTdbFileWriter::Write(std::string_view bytes) {
  if (FFd < 0) {
    errno = EBADF;
    return false;
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(FFd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TTdbFileWriter::Close() {
  if (FFd >= 0) ::close(std::exchange(FFd, -1));
}

}  // namespace tdb
