// File-system layer: the abstract file system through which the engine reaches every
// file, its operating-system implementation over POSIX, and the two streams that sit
// on top of any file system (a raising byte stream and the engine's result-code
// stream with whole-file locking and the page-cipher hook).
//
// Relies on: POSIX (open, pread/pwrite, fcntl open-file-description locks, flock,
// opendir) and the engine errors of the foundation layer.
//
// Error codes: every failure leaves a Windows system error code (2 file not found,
// 3 path not found, 5 access denied, 6 invalid handle, 32 sharing violation, 33 lock
// violation, 183 already exists, ...) retrievable through GetLastError. errno is
// mapped to these codes in one place, WinErrorFromErrno.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace tdb {

class TTdbEncryption;       // page cipher (dwCrypt.h)
class TdwVirtualDirectory;  // container directory (dwCompoundFile.h)

// Open-mode bits of OpenFile: access in bits 0 and 1, sharing in bits 4 to 6.
// fmCreate is the stream's "create the file" mode, never passed to OpenFile.
enum TdwOpenMode : uint32_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmAccessMask = 0x0003,
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
  fmShareMask = 0x0070,
  fmCreate = 0xFF00,
};

// Attribute bits of a directory entry.
enum TdwFileAttr : uint32_t {
  faReadOnly = 0x01,
  faHidden = 0x02,
  faSysFile = 0x04,
  faVolumeID = 0x08,
  faDirectory = 0x10,
  faArchive = 0x20,
  faAnyFile = 0x1FF,
};

// Windows system error codes the engine reacts to or reports.
enum TdwSystemError : uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_NO_MORE_FILES = 18,
  ERROR_WRITE_PROTECT = 19,
  ERROR_GEN_FAILURE = 31,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_LOCK_VIOLATION = 33,
  ERROR_HANDLE_DISK_FULL = 39,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_DISK_FULL = 112,
  ERROR_NEGATIVE_SEEK = 131,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_BUSY = 170,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_DIRECTORY = 267,
};

// Maps an errno value to the Windows system error code the engine expects.
uint32_t WinErrorFromErrno(int err);
// Text of a Windows system error code (as the operating system would give it).
std::u16string SysErrorMessage(uint32_t code);

// The calling thread's last system error, as the operating system keeps it per thread.
uint32_t GetOSLastError();
void SetOSLastError(uint32_t code);

// Search state an operating-system search keeps between FindFirstFile and
// FindFileClose (owned by the search record).
class TdwFindState {
 public:
  virtual ~TdwFindState() = default;
};

// Directory search record, shared by both file-system implementations. Move-only: it
// owns the search state of an open operating-system search.
struct TdwFindFileRec {
  int32_t Time = 0;         // packed date and time of last modification (local time)
  int64_t Size = 0;
  uint32_t Attr = 0;        // faDirectory for directories
  std::u16string Name;      // name without path
  uint32_t ExcludeAttr = 0;
  std::unique_ptr<TdwFindState> FindHandle;  // operating-system search state
  int32_t DirIndex = -1;    // index of the found entry in its container directory
  TdwVirtualDirectory* VirtDir = nullptr;    // container directory searched; borrowed
  std::u16string PathPattern;                // name pattern being searched
};

// The abstract file system. Handles are 32-bit and valid when zero or positive;
// handles of different file systems are unrelated. Operations report failure by
// result (-1 handle, false, short count) and leave a system error code for
// GetLastError. An object and the handles it issued are used by one thread at a time.
class TdwFileSystem {
 public:
  TdwFileSystem() = default;
  virtual ~TdwFileSystem() = default;
  TdwFileSystem(const TdwFileSystem&) = delete;
  TdwFileSystem& operator=(const TdwFileSystem&) = delete;

  // Slots in their fixed order.
  virtual std::u16string GetBaseDirectory();
  virtual int32_t GetPageSize() = 0;
  virtual void SetPageSize(int32_t Value) = 0;
  virtual void SetLastError(uint32_t Value) = 0;
  virtual void Open() {}
  virtual void Close() {}
  virtual bool SupportsExclusiveFiles() = 0;
  virtual uint32_t GetLastError() = 0;
  virtual int32_t CreateFile(const std::u16string& FilePath) = 0;
  virtual int32_t OpenFile(const std::u16string& FilePath, uint32_t Mode) = 0;
  virtual int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) = 0;
  virtual int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) = 0;
  virtual int64_t GetFileSize(int32_t Handle) = 0;
  virtual void SetFileSize(int32_t Handle, int64_t Size) = 0;
  virtual bool EndOfFile(int32_t Handle, int64_t Pos) = 0;
  virtual void CloseFile(int32_t Handle) = 0;
  // Locks [StartPos, EndPos): 1 locked, 0 held by another, any other value an error.
  virtual int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) = 0;
  virtual bool UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) = 0;
  virtual bool CreateDir(const std::u16string& DirPath) = 0;
  virtual bool RemoveDir(const std::u16string& DirPath) = 0;
  virtual bool FindFirstFile(const std::u16string& Path, uint32_t Attr, TdwFindFileRec& FindFileRec) = 0;
  virtual bool FindNextFile(TdwFindFileRec& FindFileRec) = 0;
  virtual void FindFileClose(TdwFindFileRec& FindFileRec) = 0;
  virtual bool DeleteFile(const std::u16string& FileName) = 0;
  virtual int32_t Clear() = 0;
  virtual bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) = 0;
  virtual std::u16string ExpandFileName(const std::u16string& FileName) = 0;
  virtual bool ForcePath(const std::u16string& DirPath);
  // Makes NewName a second name of the file Existing (a hard link); false on failure,
  // with ERROR_NOT_SUPPORTED where the file system has no such names.
  virtual bool LinkFile(const std::u16string& Existing, const std::u16string& NewName);
  // Renames OldName to NewName, replacing a file of that name in one step; false on
  // failure, with ERROR_NOT_SUPPORTED where the file system cannot.
  virtual bool RenameOver(const std::u16string& OldName, const std::u16string& NewName);
  // Puts Replacement under FileName in place of the file there, which is kept as Backup
  // (an older Backup goes). Where names can be linked, FileName names the old or the
  // new file at every moment, so a crash at any step leaves one of them under it: the
  // old file is linked as Backup, then Replacement is renamed over FileName. Elsewhere
  // the two renames follow each other, and a crash between them leaves the old file
  // as Backup only. On failure (the error for GetLastError) the step that failed is
  // answered and FileName names the old file again, unless even renaming it back failed.
  enum TReplaceResult { rrDone, rrBackupFailed, rrReplaceFailed };
  TReplaceResult ReplaceFile(const std::u16string& FileName, const std::u16string& Replacement,
                             const std::u16string& Backup);
  // Makes what was written to the file durable (its data and its length); false on
  // failure, with the error for GetLastError. A file system without a cache of its own
  // has nothing to do.
  virtual bool SyncFile(int32_t Handle);
  // Whether the engine syncs what it writes through this file system at the points
  // that make a change durable (on, the default), or never (off, for speed). Off gives
  // up survival of power loss: a change is still all or nothing when the process dies,
  // but after a power cut changes reported done may be missing, and a database may be
  // left that does not open. The operating system's file system keeps the setting for
  // the table layer, which syncs its files; a container syncs its own commits.
  virtual bool GetSynchronous() const { return true; }
  virtual void SetSynchronous(bool) {}
  // Groups the changes between BeginUpdate and EndUpdate into one change, which
  // EndUpdate(true) makes durable and EndUpdate(false) takes back, as far as the file
  // system can (the container can; operating-system files are written as they come).
  // Pairs nest; only the outermost pair commits. Both raise on failure; EndUpdate
  // always ends the pair, also when it raises.
  virtual void BeginUpdate() {}
  virtual void EndUpdate(bool Commit);
  // Called once the outermost pair open now ends, with whether it committed. A
  // client whose own pair ended inside another learns here whether its writes
  // stayed: what it took as written may yet be taken back. False (and Done is not
  // kept) when no pair is open. Done runs on the thread that ends the pair, with no
  // lock of the file system held.
  using TUpdateEnd = std::function<void(bool Committed)>;
  virtual bool WhenUpdateEnds(TUpdateEnd) { return false; }

  static bool IsValidHandle(int32_t Handle) { return Handle >= 0; }
  bool DirectoryExists(const std::u16string& DirName);
  bool FileExists(const std::u16string& FileName);
  // Below 1000 the system's text for the code; 1000 "No locking support"; above,
  // "Unknown reason".
  static std::u16string GetErrorMessage(uint32_t ErrorCode);
  // Copies one file within this file system in 4096-byte blocks; true only when the
  // whole source was copied. Both handles are closed; the last error survives them.
  bool CopyFile(const std::u16string& Source, const std::u16string& Target);
  // Copies the directory tree SrcDirName of FileSystem into DstDirName of this file
  // system; raises on failure.
  void CopyFrom(TdwFileSystem& FileSystem, const std::u16string& SrcDirName,
                const std::u16string& DstDirName);

  bool GetPhysicallyExclusive() const { return FPhysicallyExclusive; }
  void SetPhysicallyExclusive(bool Value) { FPhysicallyExclusive = Value; }

 protected:
  bool FPhysicallyExclusive = false;
};

// Ordinary files of the operating system. Handles are file descriptors. Byte-range
// locks are open-file-description locks (always exclusive, 64-bit ranges), so two
// opens of one file in the same process exclude each other and closing another
// descriptor of the file keeps the lock. Windows sharing modes are emulated with
// flock on the same open file: exclusive, deny-write and deny-read opens take it
// exclusively (flock cannot refuse writers only, so those refuse readers too),
// deny-none and compatibility opens share it; a refusal is error 32. Names that do not exist as
// given are looked up ignoring case, component by component. Paths use '/'; with an
// empty base directory they are passed to the system unchanged (relative to the
// working directory, reported as "./").
class TdwOSFileSystem : public TdwFileSystem {
 public:
  TdwOSFileSystem() = default;
  explicit TdwOSFileSystem(std::u16string BaseDirectory) : FBaseDirectory(std::move(BaseDirectory)) {}

  std::u16string GetBaseDirectory() override;
  void SetBaseDirectory(const std::u16string& Value) { FBaseDirectory = Value; }
  int32_t GetPageSize() override { return 8192; }
  void SetPageSize(int32_t) override {}
  void SetLastError(uint32_t Value) override;
  bool SupportsExclusiveFiles() override { return true; }
  uint32_t GetLastError() override;
  int32_t CreateFile(const std::u16string& FilePath) override;
  int32_t OpenFile(const std::u16string& FilePath, uint32_t Mode) override;
  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override;
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override;
  int64_t GetFileSize(int32_t Handle) override;
  void SetFileSize(int32_t Handle, int64_t Size) override;
  bool EndOfFile(int32_t Handle, int64_t Pos) override;
  void CloseFile(int32_t Handle) override;
  int32_t LockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  bool UnlockFile(int32_t Handle, int64_t StartPos, int64_t EndPos, bool WriteLock) override;
  // A shared lock on [StartPos, EndPos), without waiting: true when granted. Held
  // together with other opens' shared locks; turns an exclusive lock of Handle's into
  // a shared one (and LockFile turns it back, keeping it shared when refused).
  bool LockShared(int32_t Handle, int64_t StartPos, int64_t EndPos);
  // Whether another open of the file holds a lock on [StartPos, EndPos); an error
  // answers true. Only asks: a lock that Handle itself holds is neither reported nor
  // touched (a probing lock through the same handle would be granted and its release
  // would drop the holder's own lock).
  bool IsRangeLockedByOther(int32_t Handle, int64_t StartPos, int64_t EndPos);
  bool CreateDir(const std::u16string& DirPath) override;
  bool RemoveDir(const std::u16string& DirPath) override;
  bool FindFirstFile(const std::u16string& Path, uint32_t Attr, TdwFindFileRec& FindFileRec) override;
  bool FindNextFile(TdwFindFileRec& FindFileRec) override;
  void FindFileClose(TdwFindFileRec& FindFileRec) override;
  bool DeleteFile(const std::u16string& FileName) override;
  int32_t Clear() override { return 0; }
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override;
  std::u16string ExpandFileName(const std::u16string& FileName) override;
  bool ForcePath(const std::u16string& DirPath) override;
  bool LinkFile(const std::u16string& Existing, const std::u16string& NewName) override;
  bool RenameOver(const std::u16string& OldName, const std::u16string& NewName) override;
  // fdatasync.
  bool SyncFile(int32_t Handle) override;
  bool GetSynchronous() const override { return FSynchronous; }
  void SetSynchronous(bool Value) override { FSynchronous = Value; }
  // Makes a file's creation or removal in directory DirPath durable (fsync of the
  // directory); false on failure.
  virtual bool SyncDirectory(const std::u16string& DirPath);
  // Sets the file's length, growing (with zeros) or shrinking; false on failure.
  virtual bool SetFileLength(int32_t Handle, int64_t Size);
  // Writes the buffers one after another from Pos (one call where the system allows);
  // the bytes written, -1 on failure.
  struct TWriteBuffer {
    const void* Data;
    int32_t Count;
  };
  virtual int64_t FileWriteGather(int32_t Handle, int64_t Pos, const TWriteBuffer* Buffers, int32_t Count);

  // The path an engine name denotes: relative names are resolved against the base
  // directory (leading "./" dropped, each leading "../" removes one directory).
  std::u16string ResolvePath(const std::u16string& Path) const;

 private:
  bool IsReadOnlyHandle(int32_t Handle);

  std::u16string FBaseDirectory;
  bool FSynchronous = true;
  // Handles opened for reading only. Such files are opened for reading and writing
  // where permitted so that they can take exclusive byte-range locks; writes through
  // them are refused here. Guarded: the container's idle thread may close handles.
  std::mutex FHandleLock;
  std::unordered_set<int32_t> FReadOnlyHandles;
};

// A byte stream over a file of any file system that raises on failure. Owns its
// handle; the file system is borrowed and must outlive the stream.
class TdwFileSystemStream {
 public:
  // Mode fmCreate creates (truncates) the file; any other mode opens it.
  TdwFileSystemStream(const std::u16string& FileName, uint32_t Mode, TdwFileSystem& FileSystem);
  // Wraps an open handle, which the stream then owns.
  static std::unique_ptr<TdwFileSystemStream> CreateFromHandle(int32_t Handle, TdwFileSystem& FileSystem);
  ~TdwFileSystemStream();
  TdwFileSystemStream(const TdwFileSystemStream&) = delete;
  TdwFileSystemStream& operator=(const TdwFileSystemStream&) = delete;

  int32_t Read(void* Buffer, int32_t Count);
  int32_t Write(const void* Buffer, int32_t Count);
  // Origin 0 from the beginning, 1 from the current position, 2 from the end.
  int64_t Seek(int64_t Offset, int32_t Origin);
  int64_t GetSize();
  int64_t GetPosition() const { return FPosition; }
  bool LockRange(int64_t StartPos, int64_t Length, bool ForWrite);
  void UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite);
  bool IsRangeLocked(int64_t StartPos, int64_t Length);
  int32_t GetHandle() const { return FHandle; }
  const std::u16string& GetFileName() const { return FFileName; }

 private:
  TdwFileSystemStream(int32_t Handle, TdwFileSystem& FileSystem);

  std::u16string FFileName;
  int32_t FHandle = -1;
  int64_t FPosition = 0;
  TdwFileSystem& FFileSystem;
};

// Result codes of the engine stream (kept in FError, returned negated).
enum TTdbStreamError : int16_t {
  tseOk = 0,
  tseCannotOpen = 1,
  tseShortRead = 2,
  tseWriteFailed = 3,
  tseLockError = 6,
  tseLockTimeout = 9,
};

// The engine's stream: 16-bit results (0 or positive success, the negated error code
// on failure), never raises for file errors. The cipher is borrowed.
class TTdbStream {
 public:
  virtual ~TTdbStream() = default;

  virtual int16_t Reset(const std::u16string& Name, uint32_t Access) = 0;
  virtual int16_t Rewrite(const std::u16string& Name, uint32_t Access, uint32_t Rights) = 0;
  virtual int16_t Close() = 0;
  virtual int16_t ReadNBytes(int64_t Ab, int32_t N, void* V, bool Encrypted) = 0;
  virtual int16_t WriteNBytes(int64_t Ab, int32_t N, const void* V, bool Encrypted) = 0;
  virtual int16_t TestNBytes(int64_t Ab, int32_t N, const void* V) = 0;
  virtual int64_t Size() = 0;
  virtual int16_t Cut(int64_t Pos) = 0;
  virtual int16_t Erase() = 0;
  virtual int16_t Lock() = 0;
  virtual int16_t Unlock() = 0;
  virtual bool LockRange(int64_t StartPos, int64_t Length, bool ForWrite) = 0;
  virtual void UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite) = 0;
  virtual bool IsRangeLocked(int64_t StartPos, int64_t Length) = 0;

  int16_t GetError() const { return FError; }
  TTdbEncryption* GetEncryption() const { return FEncryption; }
  void SetEncryption(TTdbEncryption* Value) { FEncryption = Value; }

 protected:
  int16_t Fail(int16_t Code) { FError = Code; return static_cast<int16_t>(-Code); }
  int16_t Succeed() { FError = 0; return 0; }

  int16_t FError = 0;
  TTdbEncryption* FEncryption = nullptr;
  std::vector<unsigned char> FEncryptBuffer;  // grows to the largest unit written
};

// The engine stream over a file of any file system (borrowed; must outlive the
// stream). Reopens the file by name when its handle was closed after a failure.
class TdwFileSystemTdbStream : public TTdbStream {
 public:
  explicit TdwFileSystemTdbStream(TdwFileSystem& FileSystem);
  ~TdwFileSystemTdbStream() override;

  int16_t Reset(const std::u16string& Name, uint32_t Access) override;
  int16_t Rewrite(const std::u16string& Name, uint32_t Access, uint32_t Rights) override;
  int16_t Close() override;
  int16_t ReadNBytes(int64_t Ab, int32_t N, void* V, bool Encrypted) override;
  int16_t WriteNBytes(int64_t Ab, int32_t N, const void* V, bool Encrypted) override;
  int16_t TestNBytes(int64_t Ab, int32_t N, const void* V) override;
  int64_t Size() override;
  int16_t Cut(int64_t Pos) override;
  int16_t Erase() override;
  int16_t Lock() override;
  int16_t Unlock() override;
  bool LockRange(int64_t StartPos, int64_t Length, bool ForWrite) override;
  void UnlockRange(int64_t StartPos, int64_t Length, bool ForWrite) override;
  bool IsRangeLocked(int64_t StartPos, int64_t Length) override;

  int32_t GetHandle() const { return FHandle; }
  const std::u16string& GetFileName() const { return FFileName; }
  int32_t GetLockCount() const { return FLockCount; }

  // Whole-file lock retries: by default 1000 retries after pauses of 100 to 199 ms.
  // Tests shorten them; the pause function receives the milliseconds to wait.
  void SetLockRetries(int32_t Retries) { FLockRetries = Retries; }
  // Bound of the whole wait in milliseconds: the session's locking time-out (the
  // engine's default, 20000 ms, until the owner sets it).
  void SetLockTimeout(int32_t Milliseconds) { FLockTimeout = Milliseconds; }
  int32_t GetLockTimeout() const { return FLockTimeout; }
  void SetLockPause(std::function<void(int32_t)> Pause) { FLockPause = std::move(Pause); }

 private:
  bool EnsureOpen();
  int16_t FailTransfer(int16_t Code);
  int16_t Write(int64_t Ab, int32_t N, const void* V);
  bool WantsWriteLock() const;

  TdwFileSystem& FFileSystem;
  int32_t FHandle = -1;
  std::u16string FFileName;
  uint32_t FFileMode = 0;
  int32_t FLockCount = 0;
  int32_t FLockRetries = 1000;
  int32_t FLockTimeout = 20000;
  std::function<void(int32_t)> FLockPause;
};

}  // namespace tdb
