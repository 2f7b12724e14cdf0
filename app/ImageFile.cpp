// Shared use of the extracted database image through open-file-description locks
// (F_OFD_SETLK), which convert atomically between shared and exclusive and belong
// to the descriptor, not the process, so the engine's own descriptors of the same
// file neither take nor drop them.
#include "ImageFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The byte that running copies lock; far beyond any data the engine locks.
constexpr off_t kUseMarker = std::numeric_limits<off_t>::max() - 1;
constexpr int kClaimAttempts = 50;

enum TLockResult : int { lrTaken, lrBusy, lrUnsupported };

TLockResult LockMarker(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kUseMarker;
  lock.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return lrTaken;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EACCES) ? lrBusy : lrUnsupported;
  }
}

// True when `path` still names the file open on `fd`.
bool PathNamesDescriptor(const std::string& path, int fd) {
  struct stat byPath {}, byFd {};
  if (::stat(path.c_str(), &byPath) != 0 || ::fstat(fd, &byFd) != 0) return false;
  return byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

[[noreturn]] void RaiseWriteError(const std::string& path, int error) {
  throw EImageWriteError("Cannot create file \"" + path + "\". " + std::strerror(error));
}

// True when the file open on `fd` is empty, the image, or the start of it (a copy
// stopped while writing it leaves that).
bool HoldsOwnImage(int fd, std::span<const std::byte> image, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) RaiseWriteError(path, errno);
  if (static_cast<std::uintmax_t>(info.st_size) > image.size()) return false;
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  std::byte buffer[65536];
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, buffer, std::min(sizeof buffer, size - done), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseWriteError(path, errno);
    if (n == 0) return false;  // shrunk under us: not a file we wrote
    if (std::memcmp(buffer, image.data() + done, static_cast<std::size_t>(n)) != 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void WriteAll(int fd, std::span<const std::byte> image, const std::string& path) {
  if (::ftruncate(fd, 0) != 0) RaiseWriteError(path, errno);
  std::size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = ::pwrite(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) RaiseWriteError(path, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) RaiseWriteError(path, errno);
}

}  // namespace

TImageFile::~TImageFile() { Close(); }

void TImageFile::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool TImageFile::Claim(std::span<const std::byte> image) {
  Close();
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const int fd = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) RaiseWriteError(FPath, errno);
    FFd = fd;
    const TLockResult exclusive = LockMarker(fd, F_WRLCK, false);
    if (exclusive == lrBusy) {
      // Another copy uses the file. Wait out a copy that is just writing or
      // deleting it (it holds the marker exclusively for that moment), then share.
      if (LockMarker(fd, F_RDLCK, true) == lrTaken && PathNamesDescriptor(FPath, fd)) return false;
      Close();
      continue;
    }
    if (exclusive == lrTaken && !PathNamesDescriptor(FPath, fd)) {
      Close();  // deleted by an exiting copy between our open and our lock
      continue;
    }
    if (!HoldsOwnImage(fd, image, FPath)) {
      Close();
      throw EImageForeignFile("\"" + FPath + "\" is not this program's database image (another file of that name): "
                              "it is left as it is");
    }
    WriteAll(fd, image, FPath);
    if (exclusive == lrTaken) LockMarker(fd, F_RDLCK, false);  // atomic downgrade
    return true;
  }
  RaiseWriteError(FPath, EBUSY);
}

bool TImageFile::ReleaseAndDelete() {
  if (FFd < 0) return false;
  bool deleted = false;
  const TLockResult exclusive = LockMarker(FFd, F_WRLCK, false);
  if (exclusive != lrBusy && PathNamesDescriptor(FPath, FFd)) {
    deleted = ::unlink(FPath.c_str()) == 0;
  }
  Close();
  return deleted;
}
