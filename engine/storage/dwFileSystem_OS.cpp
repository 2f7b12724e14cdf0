// File-system layer over POSIX: ordinary files of the operating system with the
// behaviour the engine expects of them. Windows system error codes (mapped from errno
// in WinErrorFromErrno only), sharing modes emulated with flock, exclusive byte-range
// locks as open-file-description locks, case-insensitive name lookup, and the
// directory search with Windows wildcard rules.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "TdbCommon.h"
#include "dwFileSystem.h"

namespace tdb {

// ---------------------------------------------------------------------------
// System error codes.

uint32_t WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EWOULDBLOCK: return ERROR_LOCK_VIOLATION;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_GEN_FAILURE;
  }
}

std::u16string SysErrorMessage(uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS: return u"The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return u"Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return u"The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return u"The system cannot find the path specified.";
    case ERROR_TOO_MANY_OPEN_FILES: return u"The system cannot open the file.";
    case ERROR_ACCESS_DENIED: return u"Access is denied.";
    case ERROR_INVALID_HANDLE: return u"The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return u"Not enough storage is available to process this command.";
    case ERROR_NOT_SAME_DEVICE: return u"The system cannot move the file to a different disk drive.";
    case ERROR_NO_MORE_FILES: return u"There are no more files.";
    case ERROR_WRITE_PROTECT: return u"The media is write protected.";
    case ERROR_GEN_FAILURE: return u"A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION:
      return u"The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
      return u"The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_HANDLE_DISK_FULL: return u"The disk is full.";
    case ERROR_NOT_SUPPORTED: return u"The request is not supported.";
    case ERROR_FILE_EXISTS: return u"The file exists.";
    case ERROR_INVALID_PARAMETER: return u"The parameter is incorrect.";
    case ERROR_DISK_FULL: return u"There is not enough space on the disk.";
    case ERROR_NEGATIVE_SEEK:
      return u"An attempt was made to move the file pointer before the beginning of the file.";
    case ERROR_DIR_NOT_EMPTY: return u"The directory is not empty.";
    case ERROR_BUSY: return u"The requested resource is in use.";
    case ERROR_ALREADY_EXISTS: return u"Cannot create a file when that file already exists.";
    case ERROR_FILENAME_EXCED_RANGE: return u"The filename or extension is too long.";
    case ERROR_DIRECTORY: return u"The directory name is invalid.";
    default: return TdbFormat(u"System error %d.", {static_cast<int64_t>(code)});
  }
}

namespace {
// Each thread keeps its own last error, so one thread's failure never shows up in another thread's
// GetOSLastError; it starts at zero.
thread_local uint32_t gOSLastError = 0;
}  // namespace

uint32_t GetOSLastError() { return gOSLastError; }
void SetOSLastError(uint32_t code) { gOSLastError = code; }

namespace {

// Records errno as the last error; returns `result` for tail calls.
template <class T>
T FailWithErrno(T result) {
  // errno is read at call time, so this must run before anything else that could change errno,
  // such as close or stat.
  SetOSLastError(WinErrorFromErrno(errno));
  return result;
}

template <class T>
T FailWith(uint32_t code, T result) {
  SetOSLastError(code);
  return result;
}

// ---------------------------------------------------------------------------
// Names: case folding, case-insensitive lookup, wildcards.

// Simple case folding of the Latin letters (ASCII, Latin-1, Latin Extended-A), which
// covers the names the engine generates and the Hungarian accented letters.
char16_t FoldChar(char16_t c) {
  // Worked case: 'A' (0x41) becomes 'a' (0x61); the 0xC0 to 0xDE block below shifts by the same
  // 32, skipping 0xD7, which has no lowercase pair.
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  // In these two ranges uppercase letters sit at even code points with their lowercase pair one
  // above, so setting bit 0 folds: 0x150 becomes 0x151, and 0x151 stays 0x151.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return static_cast<char16_t>(c | 1);
  // In these ranges the pairing is shifted by one (odd upper, even lower), so only odd code points
  // move up by one: 0x139 becomes 0x13A.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
    return static_cast<char16_t>((c % 2 == 1) ? c + 1 : c);
  // 0x178 has its lowercase counterpart outside its own block, at 0xFF, so it is mapped
  // explicitly.
  if (c == 0x178) return 0xFF;
  return c;
}

std::u16string Fold(std::u16string_view text) {
  std::u16string result(text);
  for (char16_t& c : result) c = FoldChar(c);
  return result;
}

// The operating-system name is UTF-8 and is converted before folding, while the other side must
// already be folded by the caller.
bool SameNameIgnoringCase(std::string_view osName, const std::u16string& foldedName) {
  return Fold(TdbUtf8ToUtf16(osName)) == foldedName;
}

// lstat does not follow symbolic links, so a dangling link still counts as an existing path.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The existing entry of `dir` whose name equals `name` ignoring case; empty when none.
std::string FindEntryIgnoringCase(const std::string& dir, std::string_view name) {
  // An empty directory means the working directory; a directory that cannot be opened yields an
  // empty result just like "no match".
  DIR* handle = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!handle) return std::string();
  const std::u16string folded = Fold(TdbUtf8ToUtf16(name));
  std::string found;
  // The first entry in readdir order wins when several names fold to the same text, for example
  // "Data" and "DATA".
  while (const dirent* entry = ::readdir(handle)) {
    if (SameNameIgnoringCase(entry->d_name, folded)) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(handle);
  return found;
}

// The path as it exists on disk: a path that exists as given is used unchanged;
// otherwise every component that is missing is looked up ignoring case. Components
// that cannot be found stay as given, so the caller's operation reports the cause.
std::string LocateIgnoringCase(const std::string& path) {
  // Worked case: for "Data/Sub/f.DB" with disk names "data/sub/f.db", "Data" is missing, so "data"
  // is found in "."; then "data/Sub" is missing and "sub" is found; the result is "data/sub/f.db".
  if (path.empty() || PathExists(path)) return path;
  // A leading slash is copied once and skipped, so absolute paths stay absolute and the first
  // component starts after it.
  std::string result = path[0] == '/' ? "/" : "";
  size_t pos = path[0] == '/' ? 1 : 0;
  bool searching = true;
  // The bound is "<=" so the last component, which has no slash after it, is still handled; a
  // trailing slash gives one last empty component.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string component = path.substr(pos, next - pos);
    pos = next + 1;
    // Empty components from "//" or a trailing slash are dropped; the trailing slash is restored
    // at the end.
    if (component.empty()) continue;
    const bool isLast = next == path.size();
    std::string candidate = result + component;
    // "." and ".." are never searched for, and once one component is not found, all later ones are
    // copied as given without further directory reads.
    if (searching && component != "." && component != ".." && !PathExists(candidate)) {
      std::string found = FindEntryIgnoringCase(result.empty() ? std::string(".") : result, component);
      if (found.empty()) searching = false;
      else candidate = result + found;
    }
    result = isLast ? candidate : candidate + "/";
  }
  // A trailing slash in the input is kept so that callers that rely on it still see a directory
  // path.
  if (!path.empty() && path.back() == '/' && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

// The directory part of an operating-system path ("" for the working directory).
std::string DirectoryPart(const std::string& path) {
  // Worked cases: "a/b/c" gives "a/b", "/a" gives "/", and "a" gives "".
  const size_t pos = path.find_last_of('/');
  if (pos == std::string::npos) return std::string();
  return pos == 0 ? std::string("/") : path.substr(0, pos);
}

// Windows wildcard matching on folded text: '*' any run, '?' any one character.
bool GlobMatch(std::u16string_view pattern, std::u16string_view name) {
  // Backtracking matcher that remembers only the latest '*': on a mismatch it lets that star
  // swallow one more character and retries from just after it.
  size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      // Worked case: pattern "a*c" on "abxc" records the star at 1, fails 'c' against 'b' and 'x',
      // then matches 'c' at name index 3 and succeeds.
      starP = p++, starN = n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1, n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // Trailing stars were skipped above, so "ab*" matches "ab"; any other pattern character left
  // over means no match.
  return p == pattern.size();
}

// "*.*" and "*" match every name; "name.*" also matches "name" without an extension;
// a pattern ending in "." matches names without an extension.
bool WildcardMatch(const std::u16string& foldedPattern, const std::u16string& name) {
  // The two universal patterns are answered without folding the name at all.
  if (foldedPattern == u"*" || foldedPattern == u"*.*") return true;
  const std::u16string folded = Fold(name);
  if (GlobMatch(foldedPattern, folded)) return true;
  const size_t length = foldedPattern.size();
  // Worked case: "data.*" fails on "data" by plain matching, then the ".*" is dropped and "data"
  // matches "data".
  if (length >= 2 && foldedPattern.compare(length - 2, 2, u".*") == 0)
    return GlobMatch(std::u16string_view(foldedPattern).substr(0, length - 2), folded);
  // Worked case: "readme." matches "readme" but not "readme.txt", because a name containing a dot
  // is rejected here.
  if (length >= 1 && foldedPattern.back() == u'.' && folded.find(u'.') == std::u16string::npos)
    return GlobMatch(std::u16string_view(foldedPattern).substr(0, length - 1), folded);
  return false;
}

bool HasWildcards(std::u16string_view name) { return name.find_first_of(u"*?") != std::u16string_view::npos; }

// Modification time as a packed date and time in local time (years before 1980 are
// clamped to 1980-01-01).
int32_t PackedFileTime(time_t mtime) {
  tm local{};
  // The fallback (1 << 21) | (1 << 16) puts year offset 0, month 1 and day 1 into the date half
  // with a zero time half.
  if (!::localtime_r(&mtime, &local) || local.tm_year < 80) return (1 << 21) | (1 << 16);
  // Date half layout: years since 1980 in bits 9 and up, month in bits 5 to 8, day in bits 0 to 4.
  const uint32_t date = ((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday;
  // Seconds are stored halved, so the packed time has two-second resolution: 59 seconds is stored
  // as 29.
  const uint32_t time = (local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2);
  return static_cast<int32_t>((date << 16) | time);
}

uint32_t AttributesOf(const struct stat& st) {
  // Only three attributes are ever produced: directories get faDirectory alone; files get
  // faArchive, plus faReadOnly when the owner write bit is clear.
  if (S_ISDIR(st.st_mode)) return faDirectory;
  return (st.st_mode & S_IWUSR) ? faArchive : (faArchive | faReadOnly);
}

// One operating-system search: the open directory and the folded name pattern.
class TdwOSFindState final : public TdwFindState {
 public:
  // Takes ownership of `dir`; the destructor closes it, which is why copying is deleted.
  TdwOSFindState(DIR* dir, std::u16string pattern) : FDir(dir), FPattern(std::move(pattern)) {}
  ~TdwOSFindState() override {
    if (FDir) ::closedir(FDir);
  }
  TdwOSFindState(const TdwOSFindState&) = delete;
  TdwOSFindState& operator=(const TdwOSFindState&) = delete;

  // Fills `rec` with the next entry that matches and is not excluded.
  bool Next(TdwFindFileRec& rec) {
    // The directory stays open until the state is destroyed; a state without one simply reports no
    // more entries.
    if (!FDir) return false;
    while (const dirent* entry = ::readdir(FDir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::u16string name16 = TdbUtf8ToUtf16(name);
      if (!WildcardMatch(FPattern, name16)) continue;
      // stat follows symbolic links first; a dangling link falls back to the link's own data
      // instead of being dropped.
      struct stat st;
      if (::fstatat(::dirfd(FDir), entry->d_name, &st, 0) != 0 &&
          ::fstatat(::dirfd(FDir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;  // vanished meanwhile
      const uint32_t attr = AttributesOf(st);
      // Because AttributesOf never yields hidden, system or volume bits, in practice this only
      // filters out directories when they were not asked for.
      if (attr & rec.ExcludeAttr) continue;
      rec.Name = name16;
      rec.Attr = attr;
      // Directories always report size 0, whatever the file system gives for them.
      rec.Size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
      rec.Time = PackedFileTime(st.st_mtime);
      return true;
    }
    return false;
  }

 private:
  DIR* FDir;
  // Already folded by FindFirstFile, so WildcardMatch folds only the entry names.
  std::u16string FPattern;
};

// The attributes a search leaves out: those of the special kinds not asked for.
uint32_t ExcludedAttributes(uint32_t attr) { return ~attr & (faHidden | faSysFile | faVolumeID | faDirectory); }

}  // namespace

// ---------------------------------------------------------------------------
// TdwOSFileSystem: paths.

std::u16string TdwOSFileSystem::GetBaseDirectory() {
  // An empty base directory means the working directory, returned as "./".
  if (FBaseDirectory.empty()) return u"./";
  return FBaseDirectory.back() == u'/' ? FBaseDirectory : FBaseDirectory + u'/';
}

std::u16string TdwOSFileSystem::ResolvePath(const std::u16string& Path) const {
  // With no base directory set, paths are used exactly as given; absolute paths ignore the base.
  if (FBaseDirectory.empty()) return Path;
  if (!Path.empty() && Path[0] == u'/') return Path;
  // Trailing slashes are stripped so that each "../" below removes one whole component.
  std::u16string base = FBaseDirectory;
  while (base.size() > 1 && base.back() == u'/') base.pop_back();
  std::u16string_view rest = Path;
  // Only one leading "./" is removed, and only leading "../" parts are resolved; inner ones are
  // left for the operating system.
  if (rest.starts_with(u"./")) rest.remove_prefix(2);
  while (rest.starts_with(u"../")) {
    rest.remove_prefix(3);
    const size_t slash = base.find_last_of(u'/');
    // Worked case: base "/data/db" with "../x" drops to "/data" and yields "/data/x"; from base
    // "/" the base becomes "" and the slash added below still gives "/x".
    base = slash == std::u16string::npos ? std::u16string() : base.substr(0, slash);
  }
  if (base != u"/") base += u'/';
  return base + std::u16string(rest);
}

std::u16string TdwOSFileSystem::ExpandFileName(const std::u16string& FileName) {
  std::error_code error;
  // The base directory is applied first; std::filesystem::absolute then prefixes the working
  // directory to anything still relative.
  std::filesystem::path path(TdbUtf16ToUtf8(ResolvePath(FileName)));
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // If the working directory cannot be determined, the resolved but unnormalized path is returned
  // instead.
  if (error) return ResolvePath(FileName);
  return TdbUtf8ToUtf16(absolute.lexically_normal().string());
}

// ---------------------------------------------------------------------------
// TdwOSFileSystem: last error.

void TdwOSFileSystem::SetLastError(uint32_t Value) { SetOSLastError(Value); }
uint32_t TdwOSFileSystem::GetLastError() { return GetOSLastError(); }

// ---------------------------------------------------------------------------
// TdwOSFileSystem: opening files.

namespace {

// A failed open of `path`: a missing file in a missing directory is "path not found".
int32_t FailOpen(const std::string& path) {
  // errno is saved because the stat below overwrites it when the directory is missing.
  const int err = errno;
  if (err == ENOENT) {
    // Worked case: "/nope/a.db" with "/nope" missing gives ERROR_PATH_NOT_FOUND, while "a.db" in
    // the working directory has no directory part and stays ERROR_FILE_NOT_FOUND.
    const std::string dir = DirectoryPart(path);
    struct stat st;
    if (!dir.empty() && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
      return FailWith(ERROR_PATH_NOT_FOUND, -1);
  }
  errno = err;
  return FailWithErrno(-1);
}

// Closes `fd` and records `code`.
int32_t DiscardWith(int fd, uint32_t code) {
  ::close(fd);
  return FailWith(code, -1);
}

bool IsDirectoryDescriptor(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes the flock that stands for a sharing mode; a refusal is a sharing violation.
bool TakeShareLock(int fd, bool exclusive) {
  // LOCK_NB makes a conflicting holder an immediate refusal instead of a wait; EINTR retries.
  while (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK is mapped here to a sharing violation, not the lock violation WinErrorFromErrno
    // would give, since the conflict is over the whole file.
    SetOSLastError(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : WinErrorFromErrno(errno));
    return false;
  }
  return true;
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  // Every descriptor gets O_CLOEXEC, so child processes started by exec never inherit open
  // database files or their flocks.
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int32_t TdwOSFileSystem::CreateFile(const std::u16string& FilePath) {
  // The file name is located ignoring case, so creating "DATA.DB" over an existing "data.db"
  // reuses the existing entry instead of making a second one.
  const std::string path = LocateIgnoringCase(TdbUtf16ToUtf8(ResolvePath(FilePath)));
  // Opened without truncation first: the file is emptied only once no one else has
  // it open, as creating a file in use is refused.
  const int fd = OpenRetrying(path.c_str(), O_RDWR | O_CREAT, 0666);
  if (fd < 0) return FailOpen(path);
  // A directory is refused as access denied, not opened.
  if (IsDirectoryDescriptor(fd)) return DiscardWith(fd, ERROR_ACCESS_DENIED);
  // Lock before truncate: if another opener holds the file, it fails here with its contents
  // untouched.
  if (!TakeShareLock(fd, true)) return DiscardWith(fd, GetOSLastError());
  // An existing file keeps its inode and permissions; only its length is reset to zero.
  if (::ftruncate(fd, 0) != 0) return DiscardWith(fd, WinErrorFromErrno(errno));
  SetOSLastError(ERROR_SUCCESS);
  return fd;
}

int32_t TdwOSFileSystem::OpenFile(const std::u16string& FilePath, uint32_t Mode) {
  // A physically exclusive file system removes the deny-none bits and adds fmShareExclusive, so
  // the share mode no longer reads as deny-none.
  if (FPhysicallyExclusive) Mode = (Mode & ~uint32_t{fmShareDenyNone}) | fmShareExclusive;
  const uint32_t access = Mode & fmAccessMask;
  // The access field must be one of read, write or read-write; anything larger is rejected before
  // the file is touched.
  if (access > fmOpenReadWrite) return FailWith(ERROR_INVALID_PARAMETER, -1);
  const std::string path = LocateIgnoringCase(TdbUtf16ToUtf8(ResolvePath(FilePath)));

  int fd = -1;
  bool readOnly = false;
  if (access == fmOpenRead) {
    // Opened for writing too where permitted, so that exclusive byte-range locks can
    // be taken on it; writes through it are refused by FileWrite.
    fd = OpenRetrying(path.c_str(), O_RDWR);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == ETXTBSY || errno == EPERM))
      fd = OpenRetrying(path.c_str(), O_RDONLY);
    // The handle is marked read-only even when the read-write open succeeded, because the caller
    // asked only for reading.
    readOnly = true;
  } else {
    fd = OpenRetrying(path.c_str(), access == fmOpenWrite ? O_WRONLY : O_RDWR);
  }
  if (fd < 0) return FailOpen(path);
  if (IsDirectoryDescriptor(fd)) return DiscardWith(fd, ERROR_ACCESS_DENIED);
  // flock has no mode that refuses writers only: a deny-write or deny-read open takes
  // the file exclusively, which errs on the safe side (it also refuses readers).
  const uint32_t share = (Mode & fmShareMask);
  // Compat and deny-none take a shared flock, which coexists with other shared holders; every
  // other share mode takes it exclusively.
  if (!TakeShareLock(fd, share != fmShareCompat && share != fmShareDenyNone))
    return DiscardWith(fd, GetOSLastError());
  // The set is shared across threads, so it is changed only under FHandleLock; FileWrite,
  // SetFileSize, SetFileLength and FileWriteGather consult it.
  if (readOnly) {
    std::lock_guard<std::mutex> guard(FHandleLock);
    FReadOnlyHandles.insert(fd);
  }
  SetOSLastError(ERROR_SUCCESS);
  return fd;
}

bool TdwOSFileSystem::IsReadOnlyHandle(int32_t Handle) {
  std::lock_guard<std::mutex> guard(FHandleLock);
  return FReadOnlyHandles.count(Handle) != 0;
}

void TdwOSFileSystem::CloseFile(int32_t Handle) {
  // IsValidHandle decides up front; a handle it rejects sets ERROR_INVALID_HANDLE and is neither
  // removed from the set nor closed.
  if (!IsValidHandle(Handle)) {
    SetOSLastError(ERROR_INVALID_HANDLE);
    return;
  }
  {
    // The read-only mark is dropped before close, because once closed the descriptor number can be
    // handed out again by another thread's open and must not inherit the mark.
    std::lock_guard<std::mutex> guard(FHandleLock);
    FReadOnlyHandles.erase(Handle);
  }
  // An EINTR from close is not reported as an error; other failures set the last error.
  if (::close(Handle) != 0 && errno != EINTR) FailWithErrno(0);
}

// ---------------------------------------------------------------------------
// TdwOSFileSystem: reading, writing, size.

int32_t TdwOSFileSystem::FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) {
  // Count is bounded by int32_t, so the loop never returns more than the requested count.
  if (Pos < 0) return FailWith(ERROR_NEGATIVE_SEEK, 0);
  if (Count < 0) return FailWith(ERROR_INVALID_PARAMETER, 0);
  auto* p = static_cast<unsigned char*>(Data);
  int32_t done = 0;
  while (done < Count) {
    const ssize_t n = ::pread(Handle, p + done, Count - done, Pos + done);
    if (n < 0 && errno == EINTR) continue;
    // A failed read is an error, never a short count: callers would take the missing
    // bytes for the end of the file and fill them with zeros.
    if (n < 0) return FailWithErrno(-1);
    // A short result means end of file: 100 bytes asked at a position with 60 left returns 60 with
    // no error.
    if (n == 0) break;  // end of file
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t TdwOSFileSystem::FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) {
  if (Pos < 0) return FailWith(ERROR_NEGATIVE_SEEK, 0);
  if (Count < 0) return FailWith(ERROR_INVALID_PARAMETER, 0);
  // Read-only handles are usually open for writing underneath, so the refusal is made here, not by
  // the operating system.
  if (IsReadOnlyHandle(Handle)) return FailWith(ERROR_ACCESS_DENIED, 0);
  const auto* p = static_cast<const unsigned char*>(Data);
  int32_t done = 0;
  while (done < Count) {
    const ssize_t n = ::pwrite(Handle, p + done, Count - done, Pos + done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as a full disk; unlike FileRead, a failure returns the bytes
    // already written, not -1.
    if (n <= 0) return n < 0 ? FailWithErrno(done) : FailWith(ERROR_DISK_FULL, done);
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t TdwOSFileSystem::GetFileSize(int32_t Handle) {
  struct stat st;
  // Unlike most methods here, a failure throws after recording the last error instead of returning
  // a code.
  if (::fstat(Handle, &st) != 0) {
    const uint32_t code = WinErrorFromErrno(errno);
    SetOSLastError(code);
    throw Exception(TdbFormat(u"Windows cannot determine file size (%d).", {static_cast<int64_t>(code)}));
  }
  return st.st_size;
}

void TdwOSFileSystem::SetFileSize(int32_t Handle, int64_t Size) {
  // Only shrinks: a file of 24593 bytes is left as is for a size of 40000 and cut to 100 for a
  // size of 100.
  if (Size >= GetFileSize(Handle)) return;
  // A negative size always passes the comparison above and lands here, so it throws
  // ERROR_NEGATIVE_SEEK.
  if (Size < 0 || IsReadOnlyHandle(Handle) || ::ftruncate(Handle, Size) != 0) {
    const uint32_t code = Size < 0 ? ERROR_NEGATIVE_SEEK
                          : IsReadOnlyHandle(Handle) ? ERROR_ACCESS_DENIED
                                                     : WinErrorFromErrno(errno);
    SetOSLastError(code);
    throw EInOutError(u"Cannot set end of of file", static_cast<int>(code));
  }
}

// Throws through GetFileSize if the handle cannot be examined.
bool TdwOSFileSystem::EndOfFile(int32_t Handle, int64_t Pos) { return Pos >= GetFileSize(Handle); }

bool TdwOSFileSystem::SetFileLength(int32_t Handle, int64_t Size) {
  if (Size < 0) return FailWith(ERROR_NEGATIVE_SEEK, false);
  // Unlike SetFileSize, this can also grow the file, and it reports failure by return value
  // instead of throwing.
  if (IsReadOnlyHandle(Handle)) return FailWith(ERROR_ACCESS_DENIED, false);
  while (::ftruncate(Handle, Size) != 0)
    if (errno != EINTR) return FailWithErrno(false);
  return true;
}

int64_t TdwOSFileSystem::FileWriteGather(int32_t Handle, int64_t Pos, const TWriteBuffer* Buffers,
                                         int32_t Count) {
  // Returns the total bytes written, or -1 with the last error set.
  if (Pos < 0) return FailWith(ERROR_NEGATIVE_SEEK, int64_t(-1));
  if (IsReadOnlyHandle(Handle)) return FailWith(ERROR_ACCESS_DENIED, int64_t(-1));
  int64_t Done = 0;
  // Worked case: 150 buffers go out as runs of 64, 64 and 22, each a single pwritev at the running
  // offset.
  for (int32_t First = 0; First < Count;) {
    // The run size bounds the iovec array on the stack.
    constexpr int32_t MaxRun = 64;  // iovec entries per call
    const int32_t Run = std::min(MaxRun, Count - First);
    iovec Parts[MaxRun];
    int64_t Want = 0;
    for (int32_t I = 0; I < Run; ++I) {
      Parts[I] = {const_cast<void*>(Buffers[First + I].Data), size_t(Buffers[First + I].Count)};
      Want += Buffers[First + I].Count;
    }
    // Positional writing leaves the descriptor's file offset untouched.
    const ssize_t N = ::pwritev(Handle, Parts, Run, Pos + Done);
    if (N == Want) {
      Done += N;
      First += Run;
      continue;
    }
    // Only EINTR and short writes reach the fallback; other errors end the call at once.
    if (N < 0 && errno != EINTR) return FailWithErrno(int64_t(-1));
    // Interrupted or short (a full disk): the rest goes buffer by buffer, which stops
    // at the first buffer that cannot be written whole.
    for (int32_t I = 0; I < Run; ++I) {
      const TWriteBuffer& B = Buffers[First + I];
      // The fallback restarts at the first buffer of the run, so bytes a short pwritev already
      // wrote are written again at the same offsets with the same data.
      if (FileWrite(Handle, Pos + Done, B.Data, B.Count) != B.Count) return -1;
      Done += B.Count;
    }
    First += Run;
  }
  return Done;
}

bool TdwOSFileSystem::SyncFile(int32_t Handle) {
  // fdatasync flushes the data and the metadata needed to read it back, which can skip timestamps;
  // EINTR retries.
  while (::fdatasync(Handle) != 0)
    if (errno != EINTR) return FailWithErrno(false);
  return true;
}

bool TdwOSFileSystem::SyncDirectory(const std::u16string& DirPath) {
  // An empty path means the working directory; a directory must itself be synced for a new or
  // renamed entry in it to be durable.
  const std::string Path = TdbUtf16ToUtf8(ResolvePath(DirPath.empty() ? u"." : DirPath));
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return FailWithErrno(false);
  const bool Ok = ::fsync(Fd) == 0;
  // errno is saved before close, which could overwrite it.
  const int Err = errno;
  ::close(Fd);
  if (!Ok) return FailWith(WinErrorFromErrno(Err), false);
  return true;
}

// ---------------------------------------------------------------------------
// TdwOSFileSystem: byte-range locks.

namespace {

// One open-file-description lock request over [start, end).
int FcntlRange(int fd, short type, int64_t start, int64_t end) {
  // F_OFD_SETLK locks belong to the open file description, not the process, so two descriptors
  // opened separately in one process conflict with each other, and closing an unrelated descriptor
  // for the same file does not release them.
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  // The range is half-open: start 100 and end 200 lock bytes 100 to 199.
  lock.l_len = end - start;
  // F_OFD_SETLK does not wait: a conflicting lock fails at once, and EINTR retries.
  int result;
  do result = ::fcntl(fd, F_OFD_SETLK, &lock);
  while (result != 0 && errno == EINTR);
  return result;
}

// Requiring end > start keeps a zero length from reaching fcntl, where an l_len of 0 would lock
// through the end of the file.
bool IsValidRange(int64_t start, int64_t end) { return start >= 0 && end > start; }

}  // namespace

// Returns 1 when the lock is held, 0 when another description holds a conflicting lock, and -1 for
// other errors; the last parameter is not used.
int32_t TdwOSFileSystem::LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool) {
  if (!IsValidRange(StartPos, EndPos)) return FailWith(ERROR_INVALID_PARAMETER, -1);
  // Always an exclusive lock. A descriptor that could only be opened for reading
  // cannot hold one; it takes a shared lock, which still excludes every writer.
  if (FcntlRange(Handle, F_WRLCK, StartPos, EndPos) == 0) return 1;
  // F_GETFD separates a truly invalid descriptor, which keeps its EBADF, from one opened
  // read-only, which may take the shared lock.
  if (errno == EBADF && ::fcntl(Handle, F_GETFD) != -1 && FcntlRange(Handle, F_RDLCK, StartPos, EndPos) == 0)
    return 1;
  // EAGAIN and EACCES are the two ways fcntl reports a conflicting lock.
  if (errno == EAGAIN || errno == EACCES) return FailWith(ERROR_LOCK_VIOLATION, 0);
  return FailWithErrno(-1);
}

bool TdwOSFileSystem::LockShared(int32_t Handle, int64_t StartPos, int64_t EndPos) {
  if (!IsValidRange(StartPos, EndPos)) return FailWith(ERROR_INVALID_PARAMETER, false);
  // Unlike LockFile, a conflict is not told apart from other errors: both return false with errno
  // mapped.
  if (FcntlRange(Handle, F_RDLCK, StartPos, EndPos) != 0) return FailWithErrno(false);
  return true;
}

bool TdwOSFileSystem::UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool) {
  if (!IsValidRange(StartPos, EndPos)) return FailWith(ERROR_INVALID_PARAMETER, false);
  if (FcntlRange(Handle, F_UNLCK, StartPos, EndPos) != 0) return FailWithErrno(false);
  return true;
}

// Any failure, including an invalid range, answers true, so a caller treats the range as
// unavailable.
bool TdwOSFileSystem::IsRangeLockedByOther(int32_t Handle, int64_t StartPos, int64_t EndPos) {
  if (!IsValidRange(StartPos, EndPos)) return FailWith(ERROR_INVALID_PARAMETER, true);
  struct flock lock{};
  // Asking about a write lock reports a conflict with any lock another description holds, shared
  // or exclusive; locks held through this handle's own description are not reported.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = StartPos;
  lock.l_len = EndPos - StartPos;
  if (::fcntl(Handle, F_OFD_GETLK, &lock) != 0) return FailWithErrno(true);
  // F_OFD_GETLK turns l_type into F_UNLCK when no conflicting lock exists.
  if (lock.l_type == F_UNLCK) return false;
  return FailWith(ERROR_LOCK_VIOLATION, true);
}

// ---------------------------------------------------------------------------
// TdwOSFileSystem: directories and names.

bool TdwOSFileSystem::CreateDir(const std::u16string& DirPath) {
  const std::string path = TdbUtf16ToUtf8(ResolvePath(DirPath));
  const std::string dir = DirectoryPart(path);
  // Only the parent is located ignoring case: with "data" on disk, "Data/New" becomes "data/New",
  // and the new leaf keeps its given spelling instead of matching an existing entry.
  const std::string located = dir.empty() ? path : LocateIgnoringCase(dir) + path.substr(dir.size());
  if (::mkdir(located.c_str(), 0777) != 0) return FailWithErrno(false);
  return true;
}

bool TdwOSFileSystem::RemoveDir(const std::u16string& DirPath) {
  // Locating ignoring case lets "Sub" remove an existing "sub".
  const std::string path = LocateIgnoringCase(TdbUtf16ToUtf8(ResolvePath(DirPath)));
  if (::rmdir(path.c_str()) != 0) return FailWithErrno(false);
  return true;
}

bool TdwOSFileSystem::DeleteFile(const std::u16string& FileName) {
  const std::string path = LocateIgnoringCase(TdbUtf16ToUtf8(ResolvePath(FileName)));
  if (::unlink(path.c_str()) != 0) return FailWithErrno(false);
  return true;
}

bool TdwOSFileSystem::RenameFile(const std::u16string& OldName, const std::u16string& NewName) {
  const std::string oldPath = LocateIgnoringCase(TdbUtf16ToUtf8(ResolvePath(OldName)));
  // The target is not located, so the new name is created exactly as spelled.
  const std::string newPath = TdbUtf16ToUtf8(ResolvePath(NewName));
  // Renaming never replaces an existing file.
  if (::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL and ENOSYS mean the no-replace flag itself is not available; any other error is real.
  if (errno != EINVAL && errno != ENOSYS) return FailWithErrno(false);
  // Without the flag, a target found by lstat is refused before a plain rename, which would
  // otherwise replace it.
  if (PathExists(newPath)) return FailWith(ERROR_ALREADY_EXISTS, false);
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0) return FailWithErrno(false);
  return true;
}

bool TdwOSFileSystem::LinkFile(const std::u16string& Existing, const std::u16string& NewName) {
  const std::string oldPath = LocateIgnoringCase(TdbUtf16ToUtf8(ResolvePath(Existing)));
  // The new name is used as given; only the existing file is located ignoring case.
  const std::string newPath = TdbUtf16ToUtf8(ResolvePath(NewName));
  if (::link(oldPath.c_str(), newPath.c_str()) == 0) return true;
  // Refusals that mean "no hard links on this file system", not a failure of this one.
  if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK || errno == EXDEV)
    return FailWith(ERROR_NOT_SUPPORTED, false);
  return FailWithErrno(false);
}

bool TdwOSFileSystem::RenameOver(const std::u16string& OldName, const std::u16string& NewName) {
  const std::string oldPath = LocateIgnoringCase(TdbUtf16ToUtf8(ResolvePath(OldName)));
  // Both names are located, so "A.DB" onto an existing "a.db" replaces that file instead of adding
  // a second one; plain rename replaces an existing target.
  const std::string newPath = LocateIgnoringCase(TdbUtf16ToUtf8(ResolvePath(NewName)));
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0) return FailWithErrno(false);
  return true;
}

bool TdwOSFileSystem::ForcePath(const std::u16string& DirPath) {
  std::error_code error;
  const std::filesystem::path path(TdbUtf16ToUtf8(ResolvePath(DirPath)));
  // The error is ignored here: success is judged below by whether a directory exists afterwards,
  // so one that already existed counts.
  std::filesystem::create_directories(path, error);
  if (std::filesystem::is_directory(path)) return true;
  // On POSIX the error_code carries the errno value, so it maps like errno; with no error code the
  // path exists but is not a directory.
  SetOSLastError(error ? WinErrorFromErrno(error.value()) : ERROR_PATH_NOT_FOUND);
  return false;
}

bool TdwOSFileSystem::FindFirstFile(const std::u16string& Path, uint32_t Attr, TdwFindFileRec& FindFileRec) {
  // Any earlier search on this record is closed first, so reusing a record never leaks an open
  // directory.
  FindFileClose(FindFileRec);
  // Worked case: Attr 0 excludes all four special kinds, so directories are skipped; passing
  // faDirectory lets them through.
  FindFileRec.ExcludeAttr = ExcludedAttributes(Attr);
  // Trailing slashes are trimmed except a lone "/", so "dir/" searches for the entry "dir" itself.
  std::string path = TdbUtf16ToUtf8(ResolvePath(Path));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? std::string() : (slash == 0 ? "/" : path.substr(0, slash));
  const std::u16string name16 = TdbUtf8ToUtf16(name);
  FindFileRec.PathPattern = name16;

  if (!HasWildcards(name16)) {
    // A plain name: look the entry up directly instead of reading the directory.
    const std::string located = LocateIgnoringCase(path);
    struct stat st;
    // An empty path names no entry at all.
    if (path.empty()) return FailWith(ERROR_FILE_NOT_FOUND, false);
    // stat follows links; FailOpen then picks file-not-found or path-not-found from the parent
    // directory.
    if (::stat(located.c_str(), &st) != 0) {
      FailOpen(located);
      return false;
    }
    const uint32_t attr = AttributesOf(st);
    if (attr & FindFileRec.ExcludeAttr) return FailWith(ERROR_FILE_NOT_FOUND, false);
    const size_t pos = located.find_last_of('/');
    // The name is taken from the located path, so it carries the on-disk case; the root "/" is
    // kept whole.
    FindFileRec.Name = TdbUtf8ToUtf16(pos == std::string::npos || located.size() == 1 ? located : located.substr(pos + 1));
    FindFileRec.Attr = attr;
    FindFileRec.Size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    FindFileRec.Time = PackedFileTime(st.st_mtime);
    return true;
  }

  // The directory part is located ignoring case, but the name pattern is matched by folding in
  // Next, not located.
  const std::string located = dir.empty() ? std::string(".") : LocateIgnoringCase(dir);
  DIR* handle = ::opendir(located.c_str());
  // A missing or non-directory parent is path-not-found, matching FailOpen's plain-name case.
  if (!handle) return FailWith(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(errno), false);
  auto state = std::make_unique<TdwOSFindState>(handle, Fold(name16));
  const bool found = state->Next(FindFileRec);
  // The state is stored even when nothing matched, so FindFileClose still releases the directory.
  FindFileRec.FindHandle = std::move(state);
  if (!found) return FailWith(ERROR_FILE_NOT_FOUND, false);
  return true;
}

bool TdwOSFileSystem::FindNextFile(TdwFindFileRec& FindFileRec) {
  // A record with no search state, or state from another find-state type, reports no more files
  // instead of failing.
  auto* state = dynamic_cast<TdwOSFindState*>(FindFileRec.FindHandle.get());
  if (!state || !state->Next(FindFileRec)) return FailWith(ERROR_NO_MORE_FILES, false);
  return true;
}

// Destroying the state closes the directory; calling this twice or on an unused record is
// harmless.
void TdwOSFileSystem::FindFileClose(TdwFindFileRec& FindFileRec) { FindFileRec.FindHandle.reset(); }

}  // namespace tdb
