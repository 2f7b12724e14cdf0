// The fault-injecting file system (see dwFaultFileSystem.h). Every write that is not
// synced yet is recorded with the bytes it replaced, so that a power cut can take it
// back exactly; a sync of a file forgets that file's records.
#include "dwFaultFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "TdbCommon.h"

namespace tdb {

namespace {

// A torn write keeps half of its bytes, rounded down to whole sectors: 3000 bytes keep 1500,
// rounded to 1024; 1000 bytes keep 500, rounded to 0, so nothing reaches the file.
constexpr int64_t TornUnit = 512;  // a torn write keeps whole sectors of its start

// Sets the error and returns -1, so integer callers return it directly and boolean callers turn it
// into false with ">= 0".
int32_t Failed(uint32_t Code) {
  SetOSLastError(Code);
  return -1;
}

}  // namespace

// Closes only the private descriptors; the handles given to callers belong to the operating-system
// file system.
TdwFaultFileSystem::~TdwFaultFileSystem() {
  for (auto& [Path, File] : FFiles)
    if (File.Fd >= 0) ::close(File.Fd);
}

// ---------------------------------------------------------------------------
// Settings and counters.

void TdwFaultFileSystem::FailWrite(int64_t N, TdwFaultKind Kind, bool Persistent) {
  std::lock_guard Guard(FLock);
  // N counts from the current write count: with 10 writes done, N = 3 makes the 13th write the
  // faulty one; 0 disables the check in NextWriteLocked.
  FWriteFaultAt = N > 0 ? FWrites + N : 0;
  FWriteFault = Kind;
  FWritePersistent = Persistent;
}

void TdwFaultFileSystem::FailRead(int64_t N, bool Persistent) {
  std::lock_guard Guard(FLock);
  FReadFaultAt = N > 0 ? FReads + N : 0;
  FReadPersistent = Persistent;
}

void TdwFaultFileSystem::SetShortReads(bool Value) {
  std::lock_guard Guard(FLock);
  FShortReads = Value;
}

void TdwFaultFileSystem::Heal() {
  std::lock_guard Guard(FLock);
  // A zero fault position turns the persistent flags inert, since a fault is only due when its
  // position is above zero; FPoweredOff is left as it is.
  FWriteFaultAt = FReadFaultAt = 0;
  FShortReads = false;
}

void TdwFaultFileSystem::PowerCut() {
  std::lock_guard Guard(FLock);
  PowerCutLocked();
}

bool TdwFaultFileSystem::GetPoweredOff() {
  std::lock_guard Guard(FLock);
  return FPoweredOff;
}

void TdwFaultFileSystem::SetKeepSeed(uint32_t Seed) {
  std::lock_guard Guard(FLock);
  FKeepSome = true;
  FKeepSeed = Seed;
}

int64_t TdwFaultFileSystem::GetWriteCount() {
  std::lock_guard Guard(FLock);
  return FWrites;
}
int64_t TdwFaultFileSystem::GetReadCount() {
  std::lock_guard Guard(FLock);
  return FReads;
}
int64_t TdwFaultFileSystem::GetSyncCount() {
  std::lock_guard Guard(FLock);
  return FSyncs;
}

// ---------------------------------------------------------------------------
// Bookkeeping.

void TdwFaultFileSystem::RememberLocked(int32_t Handle, const std::u16string& Path) {
  // Records are keyed by resolved path, so every handle to one file shares one pending list and
  // one private read-write descriptor; if that open fails, Fd stays -1 and the file's writes go
  // unrecorded.
  const std::string Key = TdbUtf16ToUtf8(ResolvePath(Path));
  FHandles[Handle] = Key;
  TFile& File = FFiles[Key];
  if (File.Fd < 0) File.Fd = ::open(Key.c_str(), O_RDWR | O_CLOEXEC);
}

TdwFaultFileSystem::TFile* TdwFaultFileSystem::FileOfLocked(int32_t Handle) {
  const auto It = FHandles.find(Handle);
  if (It == FHandles.end()) return nullptr;
  // operator[] recreates an entry with Fd -1 when a delete or rename dropped the path, so a handle
  // still open on it gets null and its writes are not recorded.
  TFile& File = FFiles[It->second];
  return File.Fd >= 0 ? &File : nullptr;
}

// Calls fstat on whatever number it is given, private descriptor or caller's handle, and reports 0
// when fstat fails.
int64_t TdwFaultFileSystem::SizeOf(int32_t Handle) {
  struct stat St {};
  return ::fstat(Handle, &St) == 0 ? int64_t(St.st_size) : 0;
}

void TdwFaultFileSystem::RecordWriteLocked(int32_t Handle, int64_t Pos, const uint8_t* Data, int64_t Count) {
  TFile* File = FileOfLocked(Handle);
  if (!File || Count <= 0) return;
  TPending P;
  P.Pos = Pos;
  P.OldSize = SizeOf(File->Fd);
  // Saves only the bytes the write overwrites inside the old size: OldSize 1000, Pos 900, Count
  // 300 saves 100 bytes; Pos 1200 saves none, and truncating to OldSize removes the growth.
  const int64_t Kept = std::max<int64_t>(0, std::min(Pos + Count, P.OldSize) - Pos);
  P.Old.resize(size_t(Kept));
  if (Kept > 0 && ::pread(File->Fd, P.Old.data(), size_t(Kept), Pos) != Kept) P.Old.clear();
  // The new bytes are kept whole so that a cut with a keep seed can write them again.
  P.New.assign(Data, Data + Count);
  File->Pending.push_back(std::move(P));
}

void TdwFaultFileSystem::RecordLengthLocked(int32_t Handle, int64_t Size) {
  TFile* File = FileOfLocked(Handle);
  if (!File) return;
  TPending P;
  P.IsLength = true;
  P.NewSize = Size;
  P.OldSize = SizeOf(File->Fd);
  // A shrink from 4096 to 1000 saves bytes 1000 to 4095; a growth to 8192 gives Pos 4096 and saves
  // nothing, since truncating back undoes it.
  P.Pos = std::min(Size, P.OldSize);
  P.Old.resize(size_t(P.OldSize - P.Pos));
  if (!P.Old.empty() && ::pread(File->Fd, P.Old.data(), P.Old.size(), P.Pos) != int64_t(P.Old.size())) P.Old.clear();
  File->Pending.push_back(std::move(P));
}

TdwFaultFileSystem::TWriteOutcome TdwFaultFileSystem::NextWriteLocked(int32_t, int64_t, int64_t, bool Grows) {
  ++FWrites;
  // The counter advances on every write operation, faulty or not, so positions set later are
  // relative to all earlier writes.
  const bool Due = FWriteFaultAt > 0 && (FWrites == FWriteFaultAt || (FWritePersistent && FWrites > FWriteFaultAt));
  if (!Due) return woProceed;
  switch (FWriteFault) {
    case fkIOError: return woFail;
    // A full disk only stops operations that would make the file longer.
    case fkDiskFull: return Grows ? woDiskFull : woProceed;
    case fkPowerCut: return woTear;
  }
  return woProceed;
}

void TdwFaultFileSystem::PowerCutLocked() {
  // A second cut does nothing; the first already emptied every pending list.
  if (FPoweredOff) return;
  FPoweredOff = true;
  // Files are walked in path order and records in their order, so the same seed keeps the same
  // writes.
  std::minstd_rand Random(FKeepSeed + 1);
  for (auto& [Path, File] : FFiles) {
    if (File.Fd < 0) continue;
    // Back to the synced state, newest change first...
    for (auto It = File.Pending.rbegin(); It != File.Pending.rend(); ++It) {
      // Truncating first drops growth and, for a shrink, re-extends the file so that the saved
      // tail can be written back at Pos.
      if (::ftruncate(File.Fd, It->OldSize) != 0) continue;
      if (!It->Old.empty() && ::pwrite(File.Fd, It->Old.data(), It->Old.size(), It->Pos) < 0) continue;
    }
    // ...then, when asked, some of the changes again, in their order.
    if (FKeepSome)
      for (const TPending& P : File.Pending) {
        // Each record is kept or dropped independently, so a kept write may follow a dropped one.
        if (Random() % 2 == 0) continue;
        if (P.IsLength) {
          if (::ftruncate(File.Fd, P.NewSize) != 0) continue;
        } else if (::pwrite(File.Fd, P.New.data(), P.New.size(), P.Pos) < 0) {
          continue;
        }
      }
    File.Pending.clear();
  }
}

// ---------------------------------------------------------------------------
// Operations.

int32_t TdwFaultFileSystem::CreateFile(const std::u16string& FilePath) {
  std::lock_guard Guard(FLock);
  if (FPoweredOff) return Failed(ERROR_GEN_FAILURE);
  const int32_t Handle = TdwOSFileSystem::CreateFile(FilePath);
  if (Handle >= 0) RememberLocked(Handle, FilePath);
  return Handle;
}

int32_t TdwFaultFileSystem::OpenFile(const std::u16string& FilePath, uint32_t Mode) {
  std::lock_guard Guard(FLock);
  if (FPoweredOff) return Failed(ERROR_GEN_FAILURE);
  const int32_t Handle = TdwOSFileSystem::OpenFile(FilePath, Mode);
  if (Handle >= 0) RememberLocked(Handle, FilePath);
  return Handle;
}

void TdwFaultFileSystem::CloseFile(int32_t Handle) {
  std::lock_guard Guard(FLock);
  // Only the handle is forgotten: the path's record stays, so writes not synced before the close
  // are still undone by a later cut. Closing also works after a cut.
  FHandles.erase(Handle);
  TdwOSFileSystem::CloseFile(Handle);
}

int32_t TdwFaultFileSystem::FileRead(int32_t Handle, int64_t Pos, void* Data, int32_t Count) {
  std::unique_lock Guard(FLock);
  if (FPoweredOff) return Failed(ERROR_GEN_FAILURE);
  ++FReads;
  if (FReadFaultAt > 0 && (FReads == FReadFaultAt || (FReadPersistent && FReads > FReadFaultAt)))
    return Failed(ERROR_GEN_FAILURE);
  // Halves the request, 4096 to 2048; one-byte reads are left whole.
  const bool Short = FShortReads && Count > 1;
  // The counter and fault check happen under the lock; the read itself runs without it.
  Guard.unlock();
  return TdwOSFileSystem::FileRead(Handle, Pos, Data, Short ? Count / 2 : Count);
}

int32_t TdwFaultFileSystem::FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) {
  const TWriteBuffer Buffer{Data, Count};
  // Single writes go through the gathered path so both count as one operation and share the fault
  // handling.
  const int64_t Done = FileWriteGather(Handle, Pos, &Buffer, 1);
  return Done < 0 ? -1 : int32_t(Done);
}

int64_t TdwFaultFileSystem::FileWriteGather(int32_t Handle, int64_t Pos, const TWriteBuffer* Buffers, int32_t Count) {
  std::lock_guard Guard(FLock);
  if (FPoweredOff) return Failed(ERROR_GEN_FAILURE);
  // The buffers are joined so that a gathered write is one counted operation and one pending
  // record.
  std::vector<uint8_t> Bytes;
  for (int32_t I = 0; I < Count; ++I) {
    const auto* P = static_cast<const uint8_t*>(Buffers[I].Data);
    Bytes.insert(Bytes.end(), P, P + Buffers[I].Count);
  }
  const int64_t Total = int64_t(Bytes.size());
  const int64_t OldSize = SizeOf(Handle);
  int64_t Allowed = Total;
  switch (NextWriteLocked(Handle, Pos, Total, Pos + Total > OldSize)) {
    case woProceed: break;
    case woFail: return Failed(ERROR_GEN_FAILURE);
    // Writes only what fits inside the old size: OldSize 4096, Pos 4000 allows 96 of 200 bytes.
    case woDiskFull: Allowed = std::max<int64_t>(0, OldSize - Pos); break;
    case woTear: {
      // The cut first rolls back every file, this one included; the torn prefix is then written
      // through the private descriptor and is not recorded, so it stays.
      PowerCutLocked();
      const int64_t Torn = (Total / 2) / TornUnit * TornUnit;
      if (TFile* File = FileOfLocked(Handle); File && Torn > 0)
        if (::pwrite(File->Fd, Bytes.data(), size_t(Torn), Pos) < 0) { /* the power is gone anyway */ }
      return Failed(ERROR_GEN_FAILURE);
    }
  }
  // Recording must come before the write, because it reads the bytes the write is about to
  // replace.
  RecordWriteLocked(Handle, Pos, Bytes.data(), Allowed);
  int64_t Done = 0;
  while (Done < Allowed) {
    // Parts of at most 1 GiB keep each count within the int32 of the underlying write.
    const int32_t Part = int32_t(std::min<int64_t>(Allowed - Done, int64_t(1) << 30));
    const int32_t N = TdwOSFileSystem::FileWrite(Handle, Pos + Done, Bytes.data() + Done, Part);
    if (N != Part) return -1;
    Done += N;
  }
  // A full disk shows as a count below the total with ERROR_DISK_FULL set.
  if (Allowed < Total) SetOSLastError(ERROR_DISK_FULL);  // a short write
  return Done;
}

void TdwFaultFileSystem::SetFileSize(int32_t Handle, int64_t Size) {
  // Only shrinks are carried out; a size at or above the current one is ignored.
  if (Size >= TdwOSFileSystem::GetFileSize(Handle)) return;
  if (!SetFileLength(Handle, Size)) throw EInOutError(u"Cannot set end of of file", int(GetOSLastError()));
}

bool TdwFaultFileSystem::SetFileLength(int32_t Handle, int64_t Size) {
  std::lock_guard Guard(FLock);
  if (FPoweredOff) return Failed(ERROR_GEN_FAILURE) >= 0;
  // A length change is one counted write; a full disk fails it outright instead of in part.
  switch (NextWriteLocked(Handle, Size, 0, Size > SizeOf(Handle))) {
    case woProceed: break;
    case woFail: return Failed(ERROR_GEN_FAILURE) >= 0;
    case woDiskFull: return Failed(ERROR_DISK_FULL) >= 0;
    case woTear: PowerCutLocked(); return Failed(ERROR_GEN_FAILURE) >= 0;
  }
  RecordLengthLocked(Handle, Size);
  return TdwOSFileSystem::SetFileLength(Handle, Size);
}

bool TdwFaultFileSystem::SyncFile(int32_t Handle) {
  std::lock_guard Guard(FLock);
  if (FPoweredOff) return Failed(ERROR_GEN_FAILURE) >= 0;
  switch (NextWriteLocked(Handle, 0, 0, false)) {
    case woProceed:
    case woDiskFull: break;
    case woFail: return Failed(ERROR_GEN_FAILURE) >= 0;
    case woTear: PowerCutLocked(); return Failed(ERROR_GEN_FAILURE) >= 0;
  }
  // The power cut is simulated, so the system's own sync is not needed: the records
  // of unsynced writes are what a cut takes back.
  ++FSyncs;
  // Clearing the path's list makes the writes of every handle to that file survive a later cut.
  if (TFile* File = FileOfLocked(Handle)) File->Pending.clear();
  return true;
}

bool TdwFaultFileSystem::DeleteFile(const std::u16string& FileName) {
  std::lock_guard Guard(FLock);
  if (FPoweredOff) return Failed(ERROR_GEN_FAILURE) >= 0;
  const std::string Key = TdbUtf16ToUtf8(ResolvePath(FileName));
  // A deleted file loses its records and is not brought back by a cut; deletes are not counted and
  // no fault hits them.
  if (auto It = FFiles.find(Key); It != FFiles.end()) {
    if (It->second.Fd >= 0) ::close(It->second.Fd);
    FFiles.erase(It);
  }
  return TdwOSFileSystem::DeleteFile(FileName);
}

bool TdwFaultFileSystem::NameStepLocked(std::initializer_list<const std::u16string*> Names) {
  if (FPoweredOff) return Failed(ERROR_GEN_FAILURE) >= 0;
  switch (NextWriteLocked(-1, 0, 0, false)) {
    case woProceed:
    case woDiskFull: break;
    case woFail: return Failed(ERROR_GEN_FAILURE) >= 0;
    case woTear: PowerCutLocked(); return Failed(ERROR_GEN_FAILURE) >= 0;
  }
  // Records follow the path: the names start afresh.
  for (const std::u16string* Name : Names)
    if (auto It = FFiles.find(TdbUtf16ToUtf8(ResolvePath(*Name))); It != FFiles.end()) {
      if (It->second.Fd >= 0) ::close(It->second.Fd);
      FFiles.erase(It);
    }
  return true;
}

bool TdwFaultFileSystem::RenameFile(const std::u16string& OldName, const std::u16string& NewName) {
  std::lock_guard Guard(FLock);
  // The records are dropped even when the system rename then fails.
  return NameStepLocked({&OldName, &NewName}) && TdwOSFileSystem::RenameFile(OldName, NewName);
}

bool TdwFaultFileSystem::RenameOver(const std::u16string& OldName, const std::u16string& NewName) {
  std::lock_guard Guard(FLock);
  return NameStepLocked({&OldName, &NewName}) && TdwOSFileSystem::RenameOver(OldName, NewName);
}

bool TdwFaultFileSystem::LinkFile(const std::u16string& Existing, const std::u16string& NewName) {
  std::lock_guard Guard(FLock);
  // The refusal comes before counting, so it does not advance the write count, and its
  // ERROR_NOT_SUPPORTED sends ReplaceFile to its rename fallback.
  if (FNoLinks) return Failed(ERROR_NOT_SUPPORTED) >= 0;
  // Only the new name starts afresh; the existing file keeps its records.
  return NameStepLocked({&NewName}) && TdwOSFileSystem::LinkFile(Existing, NewName);
}

void TdwFaultFileSystem::SetNoLinks(bool Value) {
  std::lock_guard Guard(FLock);
  FNoLinks = Value;
}

}  // namespace tdb
