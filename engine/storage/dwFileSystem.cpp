// File-system layer, the parts common to every file system: the helpers built on the
// virtual operations (existence tests, copies), the raising byte stream and the
// engine's result-code stream with lazy reopening, the cipher hook and the whole-file
// lock. The operating-system implementation is in dwFileSystem_OS.cpp.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "TdbCommon.h"
#include "dwCrypt.h"
#include "dwFileSystem.h"

namespace tdb {

namespace {

// The file name part of a path of either kind of file system.
std::u16string ExtractFileName(const std::u16string& path) {
  const size_t pos = path.find_last_of(u"/\\:");
  return pos == std::u16string::npos ? path : path.substr(pos + 1);
}

bool EndsWithDelimiter(const std::u16string& path) {
  return !path.empty() && (path.back() == u'/' || path.back() == u'\\');
}

// A file system's path delimiter, as its base directory ends with it.
char16_t DelimiterOf(TdwFileSystem& fileSystem) {
  const std::u16string base = fileSystem.GetBaseDirectory();
  return base.empty() ? u'/' : base.back();
}

// Closes a handle without letting the close change the last error.
void CloseKeepingError(TdwFileSystem& fileSystem, int32_t handle) {
  if (!TdwFileSystem::IsValidHandle(handle)) return;
  const uint32_t saved = fileSystem.GetLastError();
  fileSystem.CloseFile(handle);
  fileSystem.SetLastError(saved);
}

// Owns a handle of a file system for the length of a scope.
class THandleGuard {
 public:
  THandleGuard(TdwFileSystem& fileSystem, int32_t handle) : FFileSystem(fileSystem), FHandle(handle) {}
  ~THandleGuard() { CloseKeepingError(FFileSystem, FHandle); }
  THandleGuard(const THandleGuard&) = delete;
  THandleGuard& operator=(const THandleGuard&) = delete;
  int32_t Get() const { return FHandle; }

 private:
  TdwFileSystem& FFileSystem;
  int32_t FHandle;
};

// Keeps a directory search open for the length of a scope.
class TSearchGuard {
 public:
  explicit TSearchGuard(TdwFileSystem& fileSystem) : FFileSystem(fileSystem) {}
  ~TSearchGuard() { FFileSystem.FindFileClose(FRec); }
  TSearchGuard(const TSearchGuard&) = delete;
  TSearchGuard& operator=(const TSearchGuard&) = delete;
  TdwFindFileRec& Rec() { return FRec; }

 private:
  TdwFileSystem& FFileSystem;
  TdwFindFileRec FRec;
};

// Whether another holder has a lock on the range: tries a write lock and gives it
// back at once when granted. Only a granted lock is released (an error result held
// nothing). Operating-system files are only asked: their locks belong to the open
// file, so a probe through a handle that holds the range itself would be granted,
// and releasing it would drop that handle's own lock.
bool ProbeRangeLocked(TdwFileSystem& fileSystem, int32_t handle, int64_t start, int64_t length) {
  if (auto* osFileSystem = dynamic_cast<TdwOSFileSystem*>(&fileSystem))
    return osFileSystem->IsRangeLockedByOther(handle, start, start + length);
  const int32_t result = fileSystem.LockFile(handle, start, start + length, true);
  if (result <= 0) return true;
  if (result == 1) fileSystem.UnlockFile(handle, start, start + length, true);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// TdwFileSystem

std::u16string TdwFileSystem::GetBaseDirectory() { return u"\\"; }

bool TdwFileSystem::ForcePath(const std::u16string&) { return true; }

bool TdwFileSystem::SyncFile(int32_t) { return true; }

bool TdwFileSystem::LinkFile(const std::u16string&, const std::u16string&) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool TdwFileSystem::RenameOver(const std::u16string&, const std::u16string&) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

TdwFileSystem::TReplaceResult TdwFileSystem::ReplaceFile(const std::u16string& FileName,
                                                         const std::u16string& Replacement,
                                                         const std::u16string& Backup) {
  DeleteFile(Backup);  // a backup of an earlier replacement
  if (LinkFile(FileName, Backup)) {
    if (RenameOver(Replacement, FileName)) return rrDone;
    const uint32_t Error = GetLastError();
    DeleteFile(Backup);  // only a second name: the old file stays under FileName
    SetLastError(Error);
    return rrReplaceFailed;
  }
  if (GetLastError() != ERROR_NOT_SUPPORTED) return rrBackupFailed;
  // No second names here: the old file must leave FileName before the new one comes.
  if (!RenameFile(FileName, Backup)) return rrBackupFailed;
  if (RenameFile(Replacement, FileName)) return rrDone;
  const uint32_t Error = GetLastError();
  RenameFile(Backup, FileName);
  SetLastError(Error);
  return rrReplaceFailed;
}

void TdwFileSystem::EndUpdate(bool) {}

bool TdwFileSystem::DirectoryExists(const std::u16string& DirName) {
  std::u16string name = DirName;
  if (EndsWithDelimiter(name) && name.size() > 1) name.pop_back();
  TSearchGuard search(*this);
  return FindFirstFile(name, faDirectory, search.Rec()) && (search.Rec().Attr & faDirectory) != 0;
}

bool TdwFileSystem::FileExists(const std::u16string& FileName) {
  TSearchGuard search(*this);
  return FindFirstFile(FileName, 0, search.Rec()) && (search.Rec().Attr & faDirectory) == 0;
}

std::u16string TdwFileSystem::GetErrorMessage(uint32_t ErrorCode) {
  if (ErrorCode < 1000) return SysErrorMessage(ErrorCode);
  if (ErrorCode == 1000) return u"No locking support";
  return u"Unknown reason";
}

bool TdwFileSystem::CopyFile(const std::u16string& Source, const std::u16string& Target) {
  std::u16string target = Target;
  if (DirectoryExists(Target)) {
    if (!EndsWithDelimiter(target)) target += DelimiterOf(*this);
    target += ExtractFileName(Source);
  }
  THandleGuard source(*this, OpenFile(Source, fmOpenRead));
  if (!IsValidHandle(source.Get())) return false;
  THandleGuard copy(*this, CreateFile(target));
  if (!IsValidHandle(copy.Get())) return false;

  constexpr int32_t kBlock = 4096;
  std::vector<unsigned char> buffer(kBlock);
  int64_t pos = 0;
  for (;;) {
    const int32_t read = FileRead(source.Get(), pos, buffer.data(), kBlock);
    if (read < 0 || FileWrite(copy.Get(), pos, buffer.data(), read) != read) return false;
    pos += read;
    if (read < kBlock) break;
  }
  // A short block is the end only when it ends at the source's size; otherwise the
  // read failed and the copy is incomplete.
  return pos == GetFileSize(source.Get());
}

void TdwFileSystem::CopyFrom(TdwFileSystem& FileSystem, const std::u16string& SrcDirName,
                             const std::u16string& DstDirName) {
  const char16_t srcDelimiter = DelimiterOf(FileSystem);
  const char16_t dstDelimiter = DelimiterOf(*this);
  constexpr int32_t kBlock = 32768;
  std::vector<unsigned char> buffer(kBlock);

  TSearchGuard search(FileSystem);
  bool found = FileSystem.FindFirstFile(SrcDirName + u"*.*", faAnyFile, search.Rec());
  for (; found; found = FileSystem.FindNextFile(search.Rec())) {
    const TdwFindFileRec& entry = search.Rec();
    if (entry.Name.empty() || entry.Name == u"." || entry.Name == u"..") continue;
    const std::u16string source = SrcDirName + entry.Name;
    const std::u16string target = DstDirName + entry.Name;
    if (entry.Attr & faDirectory) {
      if (!CreateDir(target))
        throw EInOutError(TdbFormat(u"Cannot create directory \"%s\".", {target}),
                          static_cast<int>(GetLastError()));
      CopyFrom(FileSystem, source + srcDelimiter, target + dstDelimiter);
      continue;
    }
    THandleGuard input(FileSystem, FileSystem.OpenFile(source, fmOpenRead));
    if (!IsValidHandle(input.Get()))
      throw EInOutError(TdbFormat(u"Cannot open source file \"%s\".", {source}),
                        static_cast<int>(FileSystem.GetLastError()));
    THandleGuard output(*this, CreateFile(target));
    if (!IsValidHandle(output.Get()))
      throw EInOutError(TdbFormat(u"Cannot create file \"%s\".", {target}), static_cast<int>(GetLastError()));
    const int64_t size = FileSystem.GetFileSize(input.Get());
    for (int64_t pos = 0; pos < size;) {
      const auto count = static_cast<int32_t>(std::min<int64_t>(kBlock, size - pos));
      if (FileSystem.FileRead(input.Get(), pos, buffer.data(), count) != count) TdbRaiseError(2, source);
      if (FileWrite(output.Get(), pos, buffer.data(), count) != count) TdbRaiseError(3, target);
      pos += count;
    }
  }
}

// ---------------------------------------------------------------------------
// TdwFileSystemStream

namespace {

int32_t OpenOrRaise(const std::u16string& fileName, uint32_t mode, TdwFileSystem& fileSystem) {
  if (mode == fmCreate) {
    const int32_t handle = fileSystem.CreateFile(fileName);
    if (TdwFileSystem::IsValidHandle(handle)) return handle;
    const uint32_t error = fileSystem.GetLastError();
    std::u16string message = TdbFormat(u"Cannot create file \"%s\". %s",
                                       {fileSystem.ExpandFileName(fileName), SysErrorMessage(error)});
    if (error == ERROR_ALREADY_EXISTS) throw EdwFileAlreadyExistsError(std::move(message));
    throw EFCreateError(std::move(message));
  }
  const int32_t handle = fileSystem.OpenFile(fileName, mode);
  if (TdwFileSystem::IsValidHandle(handle)) return handle;
  const uint32_t error = fileSystem.GetLastError();
  std::u16string message = TdbFormat(u"Cannot open file \"%s\". %s",
                                     {fileSystem.ExpandFileName(fileName), SysErrorMessage(error)});
  if (error == ERROR_FILE_NOT_FOUND) throw EdwFileNotFoundError(std::move(message));
  throw EFOpenError(std::move(message));
}

}  // namespace

TdwFileSystemStream::TdwFileSystemStream(const std::u16string& FileName, uint32_t Mode, TdwFileSystem& FileSystem)
    : FFileName(FileName), FHandle(OpenOrRaise(FileName, Mode, FileSystem)), FFileSystem(FileSystem) {}

TdwFileSystemStream::TdwFileSystemStream(int32_t Handle, TdwFileSystem& FileSystem)
    : FHandle(Handle), FFileSystem(FileSystem) {}

std::unique_ptr<TdwFileSystemStream> TdwFileSystemStream::CreateFromHandle(int32_t Handle,
                                                                           TdwFileSystem& FileSystem) {
  return std::unique_ptr<TdwFileSystemStream>(new TdwFileSystemStream(Handle, FileSystem));
}

TdwFileSystemStream::~TdwFileSystemStream() {
  if (TdwFileSystem::IsValidHandle(FHandle)) FFileSystem.CloseFile(FHandle);
}

int32_t TdwFileSystemStream::Read(void* Buffer, int32_t Count) {
  const int32_t count = FFileSystem.FileRead(FHandle, FPosition, Buffer, Count);
  if (count > 0) FPosition += count;
  return count;
}

int32_t TdwFileSystemStream::Write(const void* Buffer, int32_t Count) {
  const int32_t count = FFileSystem.FileWrite(FHandle, FPosition, Buffer, Count);
  if (count > 0) FPosition += count;
  return count;
}

int64_t TdwFileSystemStream::Seek(int64_t Offset, int32_t Origin) {
  switch (Origin) {
    case 0: FPosition = Offset; break;
    case 1: FPosition += Offset; break;
    case 2: FPosition = GetSize() + Offset; break;
    default: break;
  }
  return FPosition;
}

int64_t TdwFileSystemStream::GetSize() { return FFileSystem.GetFileSize(FHandle); }

bool TdwFileSystemStream::LockRange(int64_t StartPos, int64_t Length, bool ForWrite) {
  const int32_t result = FFileSystem.LockFile(FHandle, StartPos, StartPos + Length, ForWrite);
  if (result == 1) return true;
  if (result == 0) return false;
  throw EStreamError(TdbFormat(u"Cannot lock storage \"%s\"; error code = %d",
                               {FFileName, static_cast<int64_t>(FFileSystem.GetLastError())}));
}

void TdwFileSystemStream::UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite) {
  FFileSystem.UnlockFile(FHandle, StartPos, StartPos + Length, ForWrite);
}

bool TdwFileSystemStream::IsRangeLocked(int64_t StartPos, int64_t Length) {
  return ProbeRangeLocked(FFileSystem, FHandle, StartPos, Length);
}

// ---------------------------------------------------------------------------
// TdwFileSystemTdbStream

namespace {

void SleepMilliseconds(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int32_t RandomLockPause() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return 100 + static_cast<int32_t>(generator() % 100);
}

}  // namespace

TdwFileSystemTdbStream::TdwFileSystemTdbStream(TdwFileSystem& FileSystem)
    : FFileSystem(FileSystem), FLockPause(SleepMilliseconds) {}

TdwFileSystemTdbStream::~TdwFileSystemTdbStream() { Close(); }

int16_t TdwFileSystemTdbStream::Reset(const std::u16string& Name, uint32_t Access) {
  Close();
  FFileName = Name;
  FFileMode = Access;
  FHandle = FFileSystem.OpenFile(Name, Access);
  if (!TdwFileSystem::IsValidHandle(FHandle)) {
    FHandle = -1;
    return Fail(tseCannotOpen);
  }
  return Succeed();
}

int16_t TdwFileSystemTdbStream::Rewrite(const std::u16string& Name, uint32_t Access, uint32_t) {
  Close();
  FFileName = Name;
  FFileMode = Access;
  const int32_t created = FFileSystem.CreateFile(Name);
  if (!TdwFileSystem::IsValidHandle(created)) return Fail(tseWriteFailed);
  FFileSystem.CloseFile(created);
  return Reset(Name, Access);
}

int16_t TdwFileSystemTdbStream::Close() {
  if (TdwFileSystem::IsValidHandle(FHandle)) FFileSystem.CloseFile(FHandle);
  FHandle = -1;
  FLockCount = 0;  // closing the file gave its locks back
  return 0;
}

bool TdwFileSystemTdbStream::EnsureOpen() {
  if (TdwFileSystem::IsValidHandle(FHandle)) return true;
  FHandle = FFileSystem.OpenFile(FFileName, FFileMode);
  if (TdwFileSystem::IsValidHandle(FHandle)) return true;
  FHandle = -1;
  FError = tseCannotOpen;
  return false;
}

// A transfer that failed: a lock violation is reported as such and keeps the file
// open; any other failure closes it so that the next call reopens it.
int16_t TdwFileSystemTdbStream::FailTransfer(int16_t Code) {
  if (FFileSystem.GetLastError() == ERROR_LOCK_VIOLATION) return Fail(tseLockTimeout);
  FFileSystem.CloseFile(FHandle);
  FHandle = -1;
  FLockCount = 0;
  return Fail(Code);
}

int16_t TdwFileSystemTdbStream::ReadNBytes(int64_t Ab, int32_t N, void* V, bool Encrypted) {
  if (!EnsureOpen()) return static_cast<int16_t>(-FError);
  FFileSystem.SetLastError(ERROR_SUCCESS);  // a short read at the end sets no error of its own
  if (N < 0 || FFileSystem.FileRead(FHandle, Ab, V, N) != N) return FailTransfer(tseShortRead);
  if (Encrypted && FEncryption && N > 0) FEncryption->DecryptBlock(V, N);
  return Succeed();
}

int16_t TdwFileSystemTdbStream::Write(int64_t Ab, int32_t N, const void* V) {
  if (!EnsureOpen()) return static_cast<int16_t>(-FError);
  FFileSystem.SetLastError(ERROR_SUCCESS);
  if (N < 0 || FFileSystem.FileWrite(FHandle, Ab, V, N) != N) return FailTransfer(tseWriteFailed);
  return Succeed();
}

int16_t TdwFileSystemTdbStream::WriteNBytes(int64_t Ab, int32_t N, const void* V, bool Encrypted) {
  if (!Encrypted || !FEncryption || N <= 0) return Write(Ab, N, V);
  // Encipher a copy so that the caller's buffer stays plain; the work buffer grows to
  // the unit at hand.
  if (FEncryptBuffer.size() < static_cast<size_t>(N)) FEncryptBuffer.resize(N);
  std::memcpy(FEncryptBuffer.data(), V, N);
  FEncryption->EncryptBlock(FEncryptBuffer.data(), N);
  return Write(Ab, N, FEncryptBuffer.data());
}

int16_t TdwFileSystemTdbStream::TestNBytes(int64_t Ab, int32_t N, const void* V) { return Write(Ab, N, V); }

int64_t TdwFileSystemTdbStream::Size() {
  if (!EnsureOpen()) return -FError;
  try {
    const int64_t size = FFileSystem.GetFileSize(FHandle);
    FError = 0;
    return size;
  } catch (const Exception&) {
    FFileSystem.CloseFile(FHandle);
    FHandle = -1;
    FLockCount = 0;
    return Fail(tseCannotOpen);
  }
}

int16_t TdwFileSystemTdbStream::Cut(int64_t Pos) {
  if (!EnsureOpen()) return static_cast<int16_t>(-FError);
  try {
    FFileSystem.SetFileSize(FHandle, Pos);
  } catch (const Exception&) {
    return Fail(tseWriteFailed);
  }
  return Succeed();
}

int16_t TdwFileSystemTdbStream::Erase() {
  Close();
  if (!FFileSystem.DeleteFile(FFileName)) return Fail(tseWriteFailed);
  return Succeed();
}

bool TdwFileSystemTdbStream::WantsWriteLock() const { return (FFileMode & fmAccessMask) != fmOpenRead; }

int16_t TdwFileSystemTdbStream::Lock() {
  if (FLockCount > 0) {
    ++FLockCount;
    return 1;
  }
  if (!EnsureOpen()) return static_cast<int16_t>(-FError);
  // The count only rises once the lock is held: a failed lock leaves the stream
  // unlocked, so the next Lock tries again instead of believing it is nested.
  // The wait is bounded by the locking time-out, in pauses and in time (an attempt on a
  // container handle may itself take a second or two).
  const auto Start = std::chrono::steady_clock::now();
  int64_t Paused = 0;
  for (int32_t retry = 0;; ++retry) {
    const int32_t result = FFileSystem.LockFile(FHandle, 0, 1, WantsWriteLock());
    if (result == 1) {
      FLockCount = 1;
      FError = 0;
      return 1;
    }
    if (result != 0) return Fail(tseLockError);
    const int32_t Pause = RandomLockPause();
    const auto Elapsed = std::chrono::steady_clock::now() - Start;
    if (retry >= FLockRetries || Paused + Pause > FLockTimeout ||
        Elapsed + std::chrono::milliseconds(Pause) > std::chrono::milliseconds(FLockTimeout))
      return Fail(tseLockTimeout);
    Paused += Pause;
    FLockPause(Pause);
  }
}

int16_t TdwFileSystemTdbStream::Unlock() {
  if (FLockCount <= 0) return 0;
  if (--FLockCount == 0 && TdwFileSystem::IsValidHandle(FHandle))
    FFileSystem.UnlockFile(FHandle, 0, 1, WantsWriteLock());
  return 0;
}

bool TdwFileSystemTdbStream::LockRange(int64_t StartPos, int64_t Length, bool ForWrite) {
  if (!EnsureOpen()) return false;
  return FFileSystem.LockFile(FHandle, StartPos, StartPos + Length, ForWrite) == 1;
}

void TdwFileSystemTdbStream::UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite) {
  if (TdwFileSystem::IsValidHandle(FHandle)) FFileSystem.UnlockFile(FHandle, StartPos, StartPos + Length, ForWrite);
}

bool TdwFileSystemTdbStream::IsRangeLocked(int64_t StartPos, int64_t Length) {
  if (!EnsureOpen()) return false;
  return ProbeRangeLocked(FFileSystem, FHandle, StartPos, Length);
}

}  // namespace tdb
