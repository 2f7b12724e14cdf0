// libcrashcut: a preloaded library that cuts the power under a process.
//
// It watches every system call the process makes on the files below one
// directory (CRASHCUT_DIR) through the C library: writes, size changes, syncs,
// file creation, removal, renaming and linking. It remembers what each change
// replaced until a sync makes it durable: fsync or fdatasync of a file makes the
// file's contents durable, fsync of a directory makes the names made, removed or
// renamed in it durable. At the Nth of these calls (CRASHCUT_AT) the power goes:
// the call is not made (a write in progress is torn: a random whole number of
// 512-byte sectors of it reaches the file), every change not yet durable is taken
// back (newest first), and the process is killed with SIGKILL, so that nothing
// after the cut happens. With CRASHCUT_KEEP_SEED a random half of the writes not
// yet durable survives instead (a disk that wrote some of its cache), the names
// still as the last directory sync left them.
//
// This is what a disk promises across processes and machines, and nothing more:
// a file created and synced, but whose directory was not synced, is gone.
//
// Environment: CRASHCUT_DIR (required; the files below it are watched),
// CRASHCUT_AT (the call to cut at; none: count only), CRASHCUT_KEEP_SEED,
// CRASHCUT_COUNT (a file that receives the number of watched calls made when the
// process ends normally), CRASHCUT_STASH (a directory on the same file system
// where removed and replaced files are kept until the cut or the directory sync;
// default: CRASHCUT_DIR with ".stash" appended).
//
// Threads: any; one lock serialises the watched calls of all threads.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CrashRandom.h"

namespace {

// ---- The C library's own functions.
template <class F>
F Real(const char* Name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, Name));
}
using TOpen = int (*)(const char*, int, ...);
using TOpenAt = int (*)(int, const char*, int, ...);
using TPwrite = ssize_t (*)(int, const void*, size_t, off_t);
using TPwritev = ssize_t (*)(int, const struct iovec*, int, off_t);
using TWrite = ssize_t (*)(int, const void*, size_t);
using TTruncate = int (*)(int, off_t);
using TSync = int (*)(int);
using TUnlink = int (*)(const char*);
using TRename = int (*)(const char*, const char*);
using TRenameAt2 = int (*)(int, const char*, int, const char*, unsigned);
using TLink = int (*)(const char*, const char*);

struct TReal {
  TOpen Open = Real<TOpen>("open");
  TOpen Open64 = Real<TOpen>("open64");
  TOpenAt OpenAt = Real<TOpenAt>("openat");
  TPwrite Pwrite = Real<TPwrite>("pwrite");
  TPwritev Pwritev = Real<TPwritev>("pwritev");
  TWrite Write = Real<TWrite>("write");
  TTruncate Ftruncate = Real<TTruncate>("ftruncate");
  TSync Fsync = Real<TSync>("fsync");
  TSync Fdatasync = Real<TSync>("fdatasync");
  TUnlink Unlink = Real<TUnlink>("unlink");
  TRename Rename = Real<TRename>("rename");
  TRenameAt2 RenameAt2 = Real<TRenameAt2>("renameat2");
  TLink Link = Real<TLink>("link");
};

TReal& Sys() {
  static TReal R;
  return R;
}

// ---- What is remembered.
using TInode = std::pair<dev_t, ino_t>;

enum class TKind { Write, Size, Create, Remove, Rename, Link };

// One change not durable yet.
struct TChange {
  TKind Kind = TKind::Write;
  TInode File{};            // Write, Size: the file; Create/Remove/Rename/Link: the directory
  int Fd = -1;              // Write, Size: the private descriptor of the file
  off_t Pos = 0, OldSize = 0, NewSize = 0;
  std::vector<char> Old;    // the bytes it replaced (within the old size)
  std::vector<char> New;    // Write: the bytes written
  std::string Path, Other;  // names: Create/Remove/Link Path; Rename Path -> Other
  std::string Stash;        // Remove, Rename: where the removed or replaced file waits
};

TChange Change(TKind Kind, const TInode& File, const std::string& Path = "") {
  TChange C;
  C.Kind = Kind;
  C.File = File;
  C.Path = Path;
  return C;
}

struct TState {
  pthread_mutex_t Lock = PTHREAD_MUTEX_INITIALIZER;
  std::string Dir, StashDir;
  long long CutAt = 0, Calls = 0;
  bool KeepSome = false;
  uint64_t KeepSeed = 0;
  std::string CountFile;
  std::map<TInode, int> Private;  // a descriptor of our own per written file
  std::vector<TChange> Pending;
  long long Stashed = 0;
};

TState& St() {
  static TState* S = [] {
    auto* N = new TState;
    if (const char* D = getenv("CRASHCUT_DIR")) {
      char Resolved[PATH_MAX];
      N->Dir = realpath(D, Resolved) ? Resolved : D;
    }
    const char* Stash = getenv("CRASHCUT_STASH");
    N->StashDir = Stash ? Stash : N->Dir + ".stash";
    if (const char* At = getenv("CRASHCUT_AT")) N->CutAt = atoll(At);
    if (const char* Seed = getenv("CRASHCUT_KEEP_SEED")) {
      N->KeepSome = true;
      N->KeepSeed = strtoull(Seed, nullptr, 10);
    }
    if (const char* Count = getenv("CRASHCUT_COUNT")) N->CountFile = Count;
    return N;
  }();
  return *S;
}

struct TGuard {
  TGuard() { pthread_mutex_lock(&St().Lock); }
  ~TGuard() { pthread_mutex_unlock(&St().Lock); }
};


// The absolute path of `Path` with its directory resolved ("" when it cannot be).
std::string Absolute(int DirFd, const char* Path) {
  std::string P = Path;
  if (P.empty()) return "";
  if (P[0] != '/') {
    char Base[PATH_MAX];
    if (DirFd == AT_FDCWD) {
      if (!getcwd(Base, sizeof Base)) return "";
    } else {
      const std::string Link = "/proc/self/fd/" + std::to_string(DirFd);
      const ssize_t N = readlink(Link.c_str(), Base, sizeof Base - 1);
      if (N <= 0) return "";
      Base[N] = 0;
    }
    P = std::string(Base) + "/" + P;
  }
  const size_t Slash = P.find_last_of('/');
  const std::string Parent = Slash == 0 ? "/" : P.substr(0, Slash);
  char Resolved[PATH_MAX];
  if (!realpath(Parent.c_str(), Resolved)) return "";
  return std::string(Resolved) + "/" + P.substr(Slash + 1);
}

bool Watched(const std::string& Absolute) {
  const TState& S = St();
  return !S.Dir.empty() && Absolute.size() > S.Dir.size() && Absolute.compare(0, S.Dir.size(), S.Dir) == 0 &&
         Absolute[S.Dir.size()] == '/';
}

bool WatchedFd(int Fd, TInode& Inode, bool& IsDir) {
  const std::string Link = "/proc/self/fd/" + std::to_string(Fd);
  char Target[PATH_MAX];
  const ssize_t N = readlink(Link.c_str(), Target, sizeof Target - 1);
  if (N <= 0) return false;
  Target[N] = 0;
  struct stat Info;
  if (fstat(Fd, &Info) != 0) return false;
  Inode = {Info.st_dev, Info.st_ino};
  IsDir = S_ISDIR(Info.st_mode);
  const std::string Path = Target;
  return Watched(Path) || Path == St().Dir;
}

TInode DirOf(const std::string& Path) {
  struct stat Info {};
  stat(Path.substr(0, Path.find_last_of('/')).c_str(), &Info);
  return {Info.st_dev, Info.st_ino};
}

bool Exists(const std::string& Path) {
  struct stat Info;
  return lstat(Path.c_str(), &Info) == 0;
}

int PrivateFd(int Fd, const TInode& Inode) {
  auto It = St().Private.find(Inode);
  if (It != St().Private.end()) return It->second;
  const std::string Link = "/proc/self/fd/" + std::to_string(Fd);
  const int Own = Sys().Open(Link.c_str(), O_RDWR | O_CLOEXEC);
  St().Private[Inode] = Own;
  return Own;
}

off_t SizeOf(int Fd) {
  struct stat Info;
  return fstat(Fd, &Info) == 0 ? Info.st_size : 0;
}

std::vector<char> ReadAt(int Fd, off_t Pos, off_t Count) {
  std::vector<char> Bytes(size_t(Count > 0 ? Count : 0));
  if (!Bytes.empty()) {
    const ssize_t N = pread(Fd, Bytes.data(), Bytes.size(), Pos);
    Bytes.resize(N > 0 ? size_t(N) : 0);
  }
  return Bytes;
}

std::string StashName() {
  TState& S = St();
  mkdir(S.StashDir.c_str(), 0755);
  return S.StashDir + "/" + std::to_string(getpid()) + "-" + std::to_string(++S.Stashed);
}

// ---- The cut.
void Undo(const TChange& C) {
  TReal& R = Sys();
  switch (C.Kind) {
    case TKind::Write:
    case TKind::Size:
      if (C.Fd < 0) break;
      if (R.Ftruncate(C.Fd, C.OldSize) != 0) break;
      if (!C.Old.empty()) R.Pwrite(C.Fd, C.Old.data(), C.Old.size(), C.Pos);
      break;
    case TKind::Create:
    case TKind::Link: R.Unlink(C.Path.c_str()); break;
    case TKind::Remove: R.Rename(C.Stash.c_str(), C.Path.c_str()); break;
    case TKind::Rename:
      R.Rename(C.Other.c_str(), C.Path.c_str());
      if (!C.Stash.empty()) R.Rename(C.Stash.c_str(), C.Other.c_str());
      break;
  }
}

void Redo(const TChange& C) {
  if (C.Fd < 0) return;
  if (C.Kind == TKind::Write) Sys().Pwrite(C.Fd, C.New.data(), C.New.size(), C.Pos);
  if (C.Kind == TKind::Size) Sys().Ftruncate(C.Fd, C.NewSize);
}

[[noreturn]] void CutNow(int TornFd, const void* Torn, size_t TornCount, off_t TornPos) {
  TState& S = St();
  for (auto It = S.Pending.rbegin(); It != S.Pending.rend(); ++It) Undo(*It);
  crashtest::TRandom Random(S.KeepSeed);
  if (S.KeepSome)
    for (const TChange& C : S.Pending)
      if ((C.Kind == TKind::Write || C.Kind == TKind::Size) && Random.OneIn(2)) Redo(C);
  if (TornFd >= 0 && TornCount > 0) {
    const size_t Sectors = (TornCount + 511) / 512;
    const size_t Kept = std::min(TornCount, size_t(Random.Below(Sectors)) * 512);
    if (Kept > 0) Sys().Pwrite(TornFd, Torn, Kept, TornPos);
  }
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

// Counts one watched call; cuts the power when it is the chosen one (a write is
// then torn as given).
void Tick(int TornFd = -1, const void* Torn = nullptr, size_t TornCount = 0, off_t TornPos = 0) {
  TState& S = St();
  ++S.Calls;
  if (S.CutAt > 0 && S.Calls == S.CutAt) CutNow(TornFd, Torn, TornCount, TornPos);
}

void Durable(const TInode& Inode, bool IsDir) {
  std::vector<TChange>& P = St().Pending;
  std::vector<TChange> Left;
  for (TChange& C : P) {
    const bool Content = C.Kind == TKind::Write || C.Kind == TKind::Size;
    if (C.File == Inode && Content != IsDir) continue;
    Left.push_back(std::move(C));
  }
  P.swap(Left);
}

void RecordWrite(int Fd, const TInode& Inode, const void* Data, size_t Count, off_t Pos) {
  TChange C = Change(TKind::Write, Inode);
  C.Fd = PrivateFd(Fd, Inode);
  C.Pos = Pos;
  C.OldSize = SizeOf(Fd);
  C.Old = ReadAt(Fd, Pos, std::min<off_t>(off_t(Count), C.OldSize - Pos));
  C.New.assign(static_cast<const char*>(Data), static_cast<const char*>(Data) + Count);
  St().Pending.push_back(std::move(C));
}

ssize_t WatchedPwrite(int Fd, const void* Data, size_t Count, off_t Pos, bool Positioned) {
  TReal& R = Sys();
  TInode Inode;
  bool IsDir = false;
  TGuard G;
  if (!WatchedFd(Fd, Inode, IsDir)) return Positioned ? R.Pwrite(Fd, Data, Count, Pos) : R.Write(Fd, Data, Count);
  if (!Positioned) Pos = (fcntl(Fd, F_GETFL) & O_APPEND) ? SizeOf(Fd) : lseek(Fd, 0, SEEK_CUR);
  Tick(PrivateFd(Fd, Inode), Data, Count, Pos);
  RecordWrite(Fd, Inode, Data, Count, Pos);
  return Positioned ? R.Pwrite(Fd, Data, Count, Pos) : R.Write(Fd, Data, Count);
}

int WatchedOpen(int DirFd, const char* Path, int Flags, mode_t Mode, bool At, bool Large) {
  TReal& R = Sys();
  auto Call = [&] {
    if (At) return R.OpenAt(DirFd, Path, Flags, Mode);
    return (Large ? R.Open64 : R.Open)(Path, Flags, Mode);
  };
  if (!(Flags & (O_CREAT | O_TRUNC)) || (Flags & O_ACCMODE) == O_RDONLY) return Call();
  TGuard G;
  const std::string Abs = Absolute(DirFd, Path);
  if (!Watched(Abs)) return Call();
  const bool Existed = Exists(Abs);
  if (!Existed && (Flags & O_CREAT)) {
    Tick();
    const int Fd = Call();
    if (Fd >= 0) St().Pending.push_back(Change(TKind::Create, DirOf(Abs), Abs));
    return Fd;
  }
  if (Existed && (Flags & O_TRUNC)) {
    // Emptied on opening: a size change like ftruncate's.
    const int Own = R.Open(Abs.c_str(), O_RDWR | O_CLOEXEC);
    struct stat Info;
    if (Own >= 0 && fstat(Own, &Info) == 0 && S_ISREG(Info.st_mode)) {
      Tick();
      const TInode Inode{Info.st_dev, Info.st_ino};
      TChange C = Change(TKind::Size, Inode);
      C.Fd = PrivateFd(Own, Inode);
      C.OldSize = Info.st_size;
      C.Old = ReadAt(Own, 0, Info.st_size);
      St().Pending.push_back(std::move(C));
    }
    if (Own >= 0) close(Own);
  }
  return Call();
}

}  // namespace

// ---- The intercepted calls.
extern "C" {

// The mode argument exists only with O_CREAT or O_TMPFILE.
#define CRASHCUT_MODE(Flags)              \
  mode_t Mode = 0;                        \
  if ((Flags) & (O_CREAT | O_TMPFILE)) {  \
    va_list A;                            \
    va_start(A, Flags);                   \
    Mode = mode_t(va_arg(A, int));        \
    va_end(A);                            \
  }

int open(const char* Path, int Flags, ...) {
  CRASHCUT_MODE(Flags)
  return WatchedOpen(AT_FDCWD, Path, Flags, Mode, false, false);
}

int open64(const char* Path, int Flags, ...) {
  CRASHCUT_MODE(Flags)
  return WatchedOpen(AT_FDCWD, Path, Flags, Mode, false, true);
}

int openat(int DirFd, const char* Path, int Flags, ...) {
  CRASHCUT_MODE(Flags)
  return WatchedOpen(DirFd, Path, Flags, Mode, true, false);
}

ssize_t pwrite(int Fd, const void* Data, size_t Count, off_t Pos) { return WatchedPwrite(Fd, Data, Count, Pos, true); }
ssize_t pwrite64(int Fd, const void* Data, size_t Count, off_t Pos) { return WatchedPwrite(Fd, Data, Count, Pos, true); }
ssize_t write(int Fd, const void* Data, size_t Count) { return WatchedPwrite(Fd, Data, Count, 0, false); }

ssize_t pwritev(int Fd, const struct iovec* Parts, int PartCount, off_t Pos) {
  TInode Inode;
  bool IsDir = false;
  {
    TGuard G;
    if (!WatchedFd(Fd, Inode, IsDir)) return Sys().Pwritev(Fd, Parts, PartCount, Pos);
  }
  // One write of the gathered bytes: what the disk sees is the same.
  std::vector<char> Bytes;
  for (int I = 0; I < PartCount; ++I)
    Bytes.insert(Bytes.end(), static_cast<const char*>(Parts[I].iov_base),
                 static_cast<const char*>(Parts[I].iov_base) + Parts[I].iov_len);
  return WatchedPwrite(Fd, Bytes.data(), Bytes.size(), Pos, true);
}
ssize_t pwritev64(int Fd, const struct iovec* Parts, int PartCount, off_t Pos) {
  return pwritev(Fd, Parts, PartCount, Pos);
}

int ftruncate(int Fd, off_t Size) {
  TInode Inode;
  bool IsDir = false;
  TGuard G;
  if (!WatchedFd(Fd, Inode, IsDir)) return Sys().Ftruncate(Fd, Size);
  Tick();
  TChange C = Change(TKind::Size, Inode);
  C.Fd = PrivateFd(Fd, Inode);
  C.OldSize = SizeOf(Fd);
  C.NewSize = Size;
  C.Pos = Size;
  if (Size < C.OldSize) C.Old = ReadAt(Fd, Size, C.OldSize - Size);
  St().Pending.push_back(std::move(C));
  return Sys().Ftruncate(Fd, Size);
}
int ftruncate64(int Fd, off_t Size) { return ftruncate(Fd, Size); }

static int SyncCall(int Fd, TSync Call) {
  TInode Inode;
  bool IsDir = false;
  TGuard G;
  if (!WatchedFd(Fd, Inode, IsDir)) return Call(Fd);
  Tick();
  const int Result = Call(Fd);
  if (Result == 0) Durable(Inode, IsDir);
  return Result;
}
int fsync(int Fd) { return SyncCall(Fd, Sys().Fsync); }
int fdatasync(int Fd) { return SyncCall(Fd, Sys().Fdatasync); }

int unlink(const char* Path) {
  TGuard G;
  const std::string Abs = Absolute(AT_FDCWD, Path);
  if (!Watched(Abs) || !Exists(Abs)) return Sys().Unlink(Path);
  Tick();
  TChange C = Change(TKind::Remove, DirOf(Abs), Abs);
  C.Stash = StashName();
  if (Sys().Link(Abs.c_str(), C.Stash.c_str()) != 0) C.Stash.clear();
  const int Result = Sys().Unlink(Path);
  if (Result == 0 && !C.Stash.empty()) St().Pending.push_back(std::move(C));
  return Result;
}

static int WatchedRename(const char* From, const char* To, unsigned Flags) {
  TGuard G;
  const std::string A = Absolute(AT_FDCWD, From), B = Absolute(AT_FDCWD, To);
  auto Call = [&] { return Flags ? Sys().RenameAt2(AT_FDCWD, From, AT_FDCWD, To, Flags) : Sys().Rename(From, To); };
  if (!Watched(A) && !Watched(B)) return Call();
  Tick();
  TChange C = Change(TKind::Rename, DirOf(B), A);
  C.Other = B;
  if (Exists(B)) {
    C.Stash = StashName();
    if (Sys().Link(B.c_str(), C.Stash.c_str()) != 0) C.Stash.clear();
  }
  const int Result = Call();
  if (Result == 0) St().Pending.push_back(std::move(C));
  else if (!C.Stash.empty()) Sys().Unlink(C.Stash.c_str());
  return Result;
}
int rename(const char* From, const char* To) { return WatchedRename(From, To, 0); }
int renameat2(int FromDir, const char* From, int ToDir, const char* To, unsigned Flags) {
  if (FromDir != AT_FDCWD || ToDir != AT_FDCWD) return Sys().RenameAt2(FromDir, From, ToDir, To, Flags);
  return WatchedRename(From, To, Flags);
}

int link(const char* From, const char* To) {
  TGuard G;
  const std::string B = Absolute(AT_FDCWD, To);
  if (!Watched(B)) return Sys().Link(From, To);
  Tick();
  const int Result = Sys().Link(From, To);
  if (Result == 0) St().Pending.push_back(Change(TKind::Link, DirOf(B), B));
  return Result;
}

}  // extern "C"

namespace {

// The number of watched calls, for the runner that picks the cut points.
__attribute__((destructor)) void ReportCount() {
  TState& S = St();
  if (S.CountFile.empty()) return;
  TGuard G;
  if (FILE* F = fopen(S.CountFile.c_str(), "w")) {
    fprintf(F, "%lld\n", S.Calls);
    fclose(F);
  }
}

}  // namespace
