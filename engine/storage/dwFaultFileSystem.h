// A file system that misbehaves on request, for testing what the storage layers do
// when the system fails them: the operating-system file system with injected faults.
//
// It can fail the Nth read or write (once, or from then on), fill the disk (writes that
// would grow a file fail, after writing what fits), cut reads short, and cut the
// power: every write that was not synced since it was made is discarded (all of them,
// or a chosen random part), the write in progress is torn (only its first part
// reaches the file), and from then on every operation fails, as if the process had
// died with the machine. Files created or removed stay so; only their contents are
// rolled back; a rename or link the fault hits is not made (a full disk does not
// stop them). Handles, locks and sharing modes are those of the operating system.
//
// Relies on: TdwOSFileSystem and POSIX (pread/pwrite/ftruncate on a private
// descriptor per file to save and restore unsynced bytes).
//
// Threads: any; its own state has a mutex.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dwFileSystem.h"

namespace tdb {

enum TdwFaultKind : uint8_t {
  fkIOError,   // the operation fails with an input/output error
  fkDiskFull,  // writes that grow a file fail (a short write), others succeed
  fkPowerCut,  // unsynced writes are lost, the write in progress is torn
};

class TdwFaultFileSystem : public TdwOSFileSystem {
 public:
  TdwFaultFileSystem() = default;
  explicit TdwFaultFileSystem(std::u16string BaseDirectory) : TdwOSFileSystem(std::move(BaseDirectory)) {}
  ~TdwFaultFileSystem() override;

  // The Nth write operation from now (1 = the next; writes, gathered writes, size
  // changes, syncs, renames and links count) fails with Kind; Persistent keeps failing every later
  // one (a full disk stays full). N <= 0 removes the write fault.
  void FailWrite(int64_t N, TdwFaultKind Kind, bool Persistent = false);
  // The Nth read from now fails with an input/output error (from then on when
  // Persistent).
  void FailRead(int64_t N, bool Persistent = false);
  // Reads of more than one byte return only their first half.
  void SetShortReads(bool Value);
  // Faults are no longer injected (the power stays cut once cut).
  void Heal();
  // Cuts the power now (see the top of this file).
  void PowerCut();
  bool GetPoweredOff();
  // With a seed, a power cut keeps each unsynced write with probability one half
  // (chosen by the seed) instead of discarding them all.
  void SetKeepSeed(uint32_t Seed);

  int64_t GetWriteCount();
  int64_t GetReadCount();
  int64_t GetSyncCount();

  int32_t CreateFile(const std::u16string& FilePath) override;
  int32_t OpenFile(const std::u16string& FilePath, uint32_t Mode) override;
  void CloseFile(int32_t Handle) override;
  int32_t FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) override;
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override;
  int64_t FileWriteGather(int32_t Handle, int64_t Pos, const TWriteBuffer* Buffers, int32_t Count) override;
  void SetFileSize(int32_t Handle, int64_t Size) override;
  bool SetFileLength(int32_t Handle, int64_t Size) override;
  bool SyncFile(int32_t Handle) override;
  bool DeleteFile(const std::u16string& FileName) override;
  bool RenameFile(const std::u16string& OldName, const std::u16string& NewName) override;
  bool RenameOver(const std::u16string& OldName, const std::u16string& NewName) override;
  bool LinkFile(const std::u16string& Existing, const std::u16string& NewName) override;
  // Links are refused as "not supported" (a file system without them).
  void SetNoLinks(bool Value);

 private:
  // One change not synced yet: enough to take it back and to make it again.
  struct TPending {
    int64_t Pos = 0;
    int64_t OldSize = 0;
    std::vector<uint8_t> Old;   // bytes that were at Pos (inside OldSize)
    bool IsLength = false;      // a length change to NewSize, else a write of New at Pos
    int64_t NewSize = 0;
    std::vector<uint8_t> New;
  };
  struct TFile {
    int Fd = -1;  // private descriptor for saving and restoring bytes
    std::vector<TPending> Pending;
  };
  enum TWriteOutcome { woProceed, woFail, woDiskFull, woTear };

  TWriteOutcome NextWriteLocked(int32_t Handle, int64_t Pos, int64_t Count, bool Grows);
  TFile* FileOfLocked(int32_t Handle);
  void RememberLocked(int32_t Handle, const std::u16string& Path);
  void RecordWriteLocked(int32_t Handle, int64_t Pos, const uint8_t* Data, int64_t Count);
  void RecordLengthLocked(int32_t Handle, int64_t Size);
  void PowerCutLocked();
  // Counts a rename or link as a write: false (with the error set) when a fault hits it.
  // Records of the names it touches start afresh.
  bool NameStepLocked(std::initializer_list<const std::u16string*> Names);
  int64_t SizeOf(int32_t Handle);

  std::mutex FLock;
  std::map<std::string, TFile> FFiles;        // by resolved path
  std::map<int32_t, std::string> FHandles;    // open handles and their paths
  int64_t FWrites = 0, FReads = 0, FSyncs = 0;
  int64_t FWriteFaultAt = 0, FReadFaultAt = 0;
  TdwFaultKind FWriteFault = fkIOError;
  bool FWritePersistent = false, FReadPersistent = false;
  bool FShortReads = false;
  bool FPoweredOff = false;
  bool FNoLinks = false;
  bool FKeepSome = false;
  uint32_t FKeepSeed = 0;
};

}  // namespace tdb
