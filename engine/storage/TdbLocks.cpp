// Lock file: login and logout with race-free creation and removal, the file mutex on
// bytes 0 to 3, table and record locks, exclusive use, dead-session clearing through
// the vital-sign byte locks, the change counter and the move file.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "TdbLocks.h"

namespace tdb {

namespace {

// Coordinates sessions that share one table through a lock file: a header of counters followed by
// one fixed-size entry per session slot. Each operation enters the file mutex, which re-reads the
// header and this session's entry into FTableLockData and FSessionLockData; it then changes them,
// writes them back and leaves. Entries nest through FEntered, so only the outermost Enter and
// Leave touch the range lock. LogIn must come first: it opens or creates the file, clears dead
// entries, takes a slot whose vital-sign byte stays locked while logged in, and opens the move
// file. Table locks are header counters checked by TryLockTable, record locks are each entry's
// EditRecNo, and record moves are pairs appended to the move file and read back from FMovePos.
constexpr int32_t DefaultLockingTimeout = 20000;
// Pauses of 2 to 6 ms make 4000 attempts last 8 to 24 seconds, so with the default 20000 ms
// time-out either limit can end a wait first.
constexpr int32_t TableLockRetries = 4000;

int64_t NowMs() {
  // A steady clock, so deadlines are not moved by changes to the wall-clock time.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The pause between two attempts: a random 2 to 6 milliseconds, so that competing
// sessions do not retry in step.
void PauseRandom() {
  thread_local std::minstd_rand Generator{std::random_device{}()};
  // For example, a generator value of 13 gives 13 % 5 = 3, a pause of 5 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 + Generator() % 5));
}

// All stored numbers are little-endian: Put16(P, 0x1234) stores 0x34 then 0x12, and the Get
// functions reverse this.
void Put16(uint8_t* P, uint16_t V) {
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
}
void Put32(uint8_t* P, uint32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = uint8_t(V >> (8 * I));
}
void Put64(uint8_t* P, uint64_t V) {
  for (int I = 0; I < 8; ++I) P[I] = uint8_t(V >> (8 * I));
}
uint16_t Get16(const uint8_t* P) { return uint16_t(P[0] | P[1] << 8); }
uint32_t Get32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}
// The low four bytes come first, matching Put64.
uint64_t Get64(const uint8_t* P) { return uint64_t(Get32(P)) | uint64_t(Get32(P + 4)) << 32; }

std::u16string DirectoryOf(const std::u16string& Path) {
  // With no separator the directory is empty; u"a/b/c" gives u"a/b".
  const size_t Slash = Path.find_last_of(u"/\\");
  return Slash == std::u16string::npos ? std::u16string() : Path.substr(0, Slash);
}

}  // namespace

// ---------------------------------------------------------------------------
// Stored forms.

void TTdbTableLockData::Encode(std::span<uint8_t, Size> Out) const {
  uint8_t* P = Out.data();
  // Header layout: tag at byte 0, version at 4, change counter at 6, then eight two-byte counters
  // from byte 14.
  Put32(P, Tag);
  Put16(P + 4, Version);
  Put64(P + 6, ChangeCount);
  // The order of this list fixes the file layout and must match the list in Decode.
  const uint16_t Counters[] = {IndexCount, ReadLocks, UpgradeLocks, WriteLocks,
                               LockWaiters, WriteWaiters, ItemCount, SessionCount};
  for (int I = 0; I < 8; ++I) Put16(P + 14 + 2 * I, Counters[I]);
}

void TTdbTableLockData::Decode(std::span<const uint8_t, Size> In) {
  const uint8_t* P = In.data();
  Tag = Get32(P);
  Version = Get16(P + 4);
  ChangeCount = Get64(P + 6);
  uint16_t* Counters[] = {&IndexCount, &ReadLocks, &UpgradeLocks, &WriteLocks,
                          &LockWaiters, &WriteWaiters, &ItemCount, &SessionCount};
  for (int I = 0; I < 8; ++I) *Counters[I] = Get16(P + 14 + 2 * I);
}

void TTdbSessionLockData::Encode(std::span<uint8_t, Size> Out) const {
  uint8_t* P = Out.data();
  // Zeroing first leaves unused name bytes as zeros, so equal entries encode to equal bytes.
  std::memset(P, 0, Size);
  Put64(P, Id);
  // Longer names are cut to MaxNameLength bytes; the stored length byte says how many are valid.
  const size_t Length = std::min<size_t>(Name.size(), MaxNameLength);
  P[8] = uint8_t(Length);
  std::memcpy(P + 9, Name.data(), Length);
  P[49] = TableLock;
  P[50] = DesiredLock;
  Put32(P + 51, EditRecNo);
  P[55] = VitalSign;
}

void TTdbSessionLockData::Decode(std::span<const uint8_t, Size> In) {
  const uint8_t* P = In.data();
  Id = Get64(P);
  // The length byte is capped again, so a damaged length cannot read past the name field.
  Name.assign(reinterpret_cast<const char*>(P + 9), std::min<size_t>(P[8], MaxNameLength));
  TableLock = P[49];
  DesiredLock = P[50];
  EditRecNo = Get32(P + 51);
  VitalSign = P[55];
}

// ---------------------------------------------------------------------------
// Entering and leaving.

class TTdbLockFile::TEntered {
 public:
  // Scoped entry into the file mutex: Leave runs on every exit path, including exceptions, and
  // nested guards only move the FEntered count.
  explicit TEntered(TTdbLockFile& File) : FFile(File) { FFile.Enter(); }
  ~TEntered() { FFile.Leave(); }
  TEntered(const TEntered&) = delete;
  TEntered& operator=(const TEntered&) = delete;

 private:
  TTdbLockFile& FFile;
};

TTdbLockFile::TTdbLockFile(TdwFileSystem& FileSystem) : FFileSystem(FileSystem) {}

// LogOut returns at once when no file is open, so destroying an object that never logged in does
// nothing.
TTdbLockFile::~TTdbLockFile() { LogOut(); }

int64_t TTdbLockFile::Deadline() const {
  // A time-out of zero or below falls back to 20000 ms.
  return NowMs() + (FLockingTimeout > 0 ? FLockingTimeout : DefaultLockingTimeout);
}

bool TTdbLockFile::TryEnter(int64_t DeadlineMs) {
  // A nested entry only counts; the header is not re-read because the mutex has been held since
  // the outer entry.
  if (FEntered > 0) {
    ++FEntered;
    return true;
  }
  // Spins on the range lock of bytes 0 to 3 until it is granted or the deadline passes; false
  // means nothing is held.
  while (!FNetFile->LockRange(0, 4, true)) {
    if (NowMs() >= DeadlineMs) return false;
    PauseRandom();
  }
  // The count is set before reading so that Leave in the handler below really releases the range
  // lock.
  FEntered = 1;
  try {
    // Other sessions may have written since the last entry, so the cached header and this
    // session's entry are refreshed on every outermost entry.
    ReadHeader();
    if (FSessionDataPos >= 0) FSessionLockData = ReadEntry(FSessionDataPos);
    // Takes back waiting marks that LockTable could not remove when it last failed to enter.
    if (FPendingWait != tltNone && FSessionDataPos >= 0) {
      const TTdbTableLockType Waited = FPendingWait;
      FPendingWait = tltNone;
      SetWaiting(Waited, false);
    }
  } catch (...) {
    Leave();
    throw;
  }
  return true;
}

void TTdbLockFile::Enter() {
  if (!FNetFile) throw EdwPreconditionFailed(u"The lock file is not open");
  if (!TryEnter(Deadline())) TdbRaiseError(104, u"");
}

void TTdbLockFile::Leave() {
  // Surplus calls with no entry are ignored; the range lock is released only when the outermost
  // entry ends.
  if (FEntered <= 0 || --FEntered > 0) return;
  FNetFile->UnlockRange(0, 4, true);
}

int64_t TTdbLockFile::EntryPos(int32_t Index) const {
  // Entries follow the header back to back: slot 2 starts at the header size plus two entry sizes.
  return TTdbTableLockData::Size + int64_t(Index) * TTdbSessionLockData::Size;
}

void TTdbLockFile::ReadHeader() {
  uint8_t Bytes[TTdbTableLockData::Size] = {};
  FNetFile->Seek(0, 0);
  FNetFile->Read(Bytes, TTdbTableLockData::Size);  // a short file reads as zeros
  FTableLockData.Decode(Bytes);
}

void TTdbLockFile::WriteHeader() {
  uint8_t Bytes[TTdbTableLockData::Size];
  FTableLockData.Encode(Bytes);
  FNetFile->Seek(0, 0);
  if (FNetFile->Write(Bytes, TTdbTableLockData::Size) != TTdbTableLockData::Size) TdbRaiseError(3, FLockFileName);
}

TTdbSessionLockData TTdbLockFile::ReadEntry(int32_t Index) {
  // Zero-filled, so a slot past the end of the file decodes with Id 0, which the scans treat as
  // free.
  uint8_t Bytes[TTdbSessionLockData::Size] = {};
  FNetFile->Seek(EntryPos(Index), 0);
  FNetFile->Read(Bytes, TTdbSessionLockData::Size);
  TTdbSessionLockData Entry;
  Entry.Decode(Bytes);
  return Entry;
}

// Entries are written without their vital-sign byte except at login and clearing.
void TTdbLockFile::WriteEntry(int32_t Index, const TTdbSessionLockData& Entry, bool WithVitalSign) {
  uint8_t Bytes[TTdbSessionLockData::Size];
  Entry.Encode(Bytes);
  // Without the vital sign only the bytes before VitalSignOffset are written, so the file's
  // vital-sign byte keeps its value.
  const int32_t Count = WithVitalSign ? TTdbSessionLockData::Size : TTdbSessionLockData::VitalSignOffset;
  FNetFile->Seek(EntryPos(Index), 0);
  if (FNetFile->Write(Bytes, Count) != Count) TdbRaiseError(3, FLockFileName);
}

bool TTdbLockFile::IsUnlinked() {
  // Only operating-system files can be removed while open; the last session to leave
  // removes the file while holding bytes 0 to 3, so an opener that gets them after
  // that finds its file unlinked and starts again.
  if (!dynamic_cast<TdwOSFileSystem*>(&FFileSystem)) return false;
  struct stat St;
  return ::fstat(FNetFile->GetHandle(), &St) == 0 && St.st_nlink == 0;
}

// ---------------------------------------------------------------------------
// Login and logout.

void TTdbLockFile::OpenLockFile(int64_t DeadlineMs) {
  for (;;) {
    // Opened for read and write with no sharing denied, so every session can hold the file open at
    // once.
    const int32_t Handle = FFileSystem.OpenFile(FLockFileName, fmOpenReadWrite | fmShareDenyNone);
    if (!TdwFileSystem::IsValidHandle(Handle)) {
      const uint32_t Error = FFileSystem.GetLastError();
      // A missing file or directory leads to creating the file and trying the open again.
      if (Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND) {
        // Created empty; its header is written under the file mutex by whoever
        // enters first. Creation is refused while anybody has the file open.
        FFileSystem.ForcePath(DirectoryOf(FLockFileName));
        const int32_t Created = FFileSystem.CreateFile(FLockFileName);
        if (TdwFileSystem::IsValidHandle(Created)) {
          FFileSystem.CloseFile(Created);
          continue;
        }
        // A sharing violation during creation is retried until the deadline; any other failure
        // raises error 115.
        if (FFileSystem.GetLastError() != ERROR_SHARING_VIOLATION || NowMs() >= DeadlineMs)
          TdbRaiseError(115, FLockFileName);
      } else if (Error != ERROR_SHARING_VIOLATION || NowMs() >= DeadlineMs) {
        // Only sharing violations are retried, and only until the deadline; other open errors
        // raise error 106.
        TdbRaiseError(106, TdwFileSystem::GetErrorMessage(Error));
      }
      PauseRandom();
      continue;
    }
    FNetFile = TdwFileSystemStream::CreateFromHandle(Handle, FFileSystem);
    // On success the mutex stays entered: LogIn clears dead sessions and takes its entry before
    // leaving.
    if (!TryEnter(DeadlineMs)) {
      FNetFile.reset();
      TdbRaiseError(104, u"");
    }
    if (IsUnlinked()) {
      // The file was removed by a last session after this open; the handle is dropped and the loop
      // opens or creates the file anew.
      Leave();
      FNetFile.reset();
      continue;
    }
    // A file whose header was never written (empty, or zeros where a power cut took
    // the unsynced header back; the file is never synced) belongs to no live session:
    // every live session wrote the header before its entry.
    const bool Unwritten = FTableLockData.Tag == 0 && FTableLockData.Version == 0;
    if (FNetFile->GetSize() == 0 || Unwritten) {
      FTableLockData = TTdbTableLockData{};
      FTableLockData.Tag = TTdbTableLockData::TagValue;
      FTableLockData.Version = TTdbTableLockData::VersionValue;
      WriteHeader();
    }
    // A written header with another tag or version is refused with error 185 after giving the
    // mutex back.
    if (FTableLockData.Tag != TTdbTableLockData::TagValue || FTableLockData.Version != TTdbTableLockData::VersionValue) {
      Leave();
      FNetFile.reset();
      TdbRaiseError(185, FLockFileName);
    }
    return;
  }
}

void TTdbLockFile::TakeEntry() {
  int32_t Index = -1;
  // A free slot is taken only if its vital-sign byte can also be locked; otherwise the scan goes
  // on.
  for (int32_t I = 0; I < FTableLockData.ItemCount && Index < 0; ++I)
    if (ReadEntry(I).Id == 0 && FNetFile->LockRange(EntryPos(I) + TTdbSessionLockData::VitalSignOffset, 1, true))
      Index = I;
  // With no usable free slot the entry is appended after the last one and the item count grows.
  if (Index < 0) {
    Index = FTableLockData.ItemCount;
    if (!FNetFile->LockRange(EntryPos(Index) + TTdbSessionLockData::VitalSignOffset, 1, true))
      TdbRaiseError(106, u"The vital sign of a new entry is locked");
    ++FTableLockData.ItemCount;
  }
  TTdbSessionLockData Entry;
  Entry.Id = FSessionId;
  Entry.Name = TdbUtf16ToCp1252(FSessionName).substr(0, TTdbSessionLockData::MaxNameLength);
  // The vital-sign byte is written only here and when clearing; the byte-range lock on it, not its
  // value, marks the session as alive.
  Entry.VitalSign = 255;
  WriteEntry(Index, Entry, true);
  ++FTableLockData.SessionCount;
  // The entry is written before the header, so the header's counts never include an unwritten
  // entry.
  WriteHeader();
  FSessionDataPos = Index;
  FSessionLockData = Entry;
  FTableLock = tltNone;
}

void TTdbLockFile::OpenMoveFile() {
  if (!FFileSystem.FileExists(FMoveFileName)) {
    // A failed creation is not raised here; the Reset loop below then keeps trying until the
    // deadline.
    const int32_t Created = FFileSystem.CreateFile(FMoveFileName);
    if (TdwFileSystem::IsValidHandle(Created)) FFileSystem.CloseFile(Created);
  }
  FMovFile = std::make_unique<TdwFileSystemTdbStream>(FFileSystem);
  const int64_t DeadlineMs = Deadline();
  while (FMovFile->Reset(FMoveFileName, fmOpenReadWrite | fmShareDenyNone) < 0) {
    if (NowMs() >= DeadlineMs)
      TdbRaiseError(106, TdwFileSystem::GetErrorMessage(FFileSystem.GetLastError()));
    PauseRandom();
  }
  // A negative size counts as 0.
  FMovePos = std::max<int64_t>(0, FMovFile->Size());  // only later moves are seen
}

void TTdbLockFile::CloseFiles() {
  // Closing the handles drops every range lock they held, which is why FEntered is simply set to 0
  // rather than left through Leave.
  FMovFile.reset();
  FNetFile.reset();
  FEntered = 0;
  FExclusive = false;
  FPendingWait = tltNone;
  FSessionDataPos = -1;
  FTableLock = tltNone;
  FSessionLockData = TTdbSessionLockData{};
}

void TTdbLockFile::LogIn(const std::u16string& BaseFileName, int16_t TableLevel, bool IsRelTable) {
  // A second LogIn while logged in does nothing, not even with another table name.
  if (IsLoggedIn()) return;
  FLockFileName = TdbTableFileName(BaseFileName, TableLevel, IsRelTable, tfkLock);
  FMoveFileName = TdbTableFileName(BaseFileName, TableLevel, IsRelTable, tfkMove);
  try {
    OpenLockFile(Deadline());
    try {
      ClearDeadSessions();
      TakeEntry();
      // Starts from the current counter, so CheckUpdate reports only changes made after login.
      FChangeCount = FTableLockData.ChangeCount;
      OpenMoveFile();
    } catch (...) {
      // Closing the file drops the vital sign: others clear the entry as dead.
      CloseFiles();
      throw;
    }
    // Gives back the mutex entered by OpenLockFile.
    Leave();
  } catch (const ETdbEngine&) {
    // Engine errors pass unchanged; other exceptions are closed down and reported as error 106
    // with their message.
    throw;
  } catch (const Exception& E) {
    CloseFiles();
    TdbRaiseError(106, E.GetMessage());
  }
}

void TTdbLockFile::LogOut() {
  if (!FNetFile) return;
  try {
    while (FEntered > 0) Leave();
    if (FSessionDataPos >= 0 && TryEnter(Deadline())) {
      const int32_t Index = FSessionDataPos;
      // Unlocked and blanked while the mutex is held, so no other session sees the slot half
      // released.
      FNetFile->UnlockRange(EntryPos(Index) + TTdbSessionLockData::VitalSignOffset, 1, true);
      WriteEntry(Index, TTdbSessionLockData{}, false);
      FSessionDataPos = -1;
      if (FTableLockData.SessionCount > 0) --FTableLockData.SessionCount;
      WriteHeader();
      // Recounts from the entries, which corrects SessionCount if the decrement above was out of
      // step.
      ClearDeadSessions();
      if (FTableLockData.SessionCount == 0) {
        // Removed while bytes 0 to 3 are held: a session that opened the file
        // meanwhile finds it unlinked once it enters, and starts again.
        FMovFile.reset();
        FFileSystem.DeleteFile(FMoveFileName);
        FFileSystem.DeleteFile(FLockFileName);
      }
      // The range lock is given back on the still-open handle after both files were deleted.
      Leave();
    }
  } catch (...) {
    // Closing the files below gives up the vital sign; the entry is then cleared
    // as dead by the next session that looks.
  }
  // Runs whether or not the entry was released, also when the mutex could not be entered.
  CloseFiles();
}

// ---------------------------------------------------------------------------
// Dead sessions.

bool TTdbLockFile::ClearDeadSessions() {
  TTdbTableLockData& H = FTableLockData;
  const int64_t Size = FNetFile->GetSize();
  // Counts complete entries only, capped at 0xFFFF to fit the 16-bit item count.
  const int32_t Whole = Size < TTdbTableLockData::Size
                            ? 0
                            : int32_t(std::min<int64_t>((Size - TTdbTableLockData::Size) / TTdbSessionLockData::Size, 0xFFFF));
  TTdbTableLockData Counted = H;
  // With a header of three items but a file of two and a half entries, Whole is 2: the item count
  // drops to 2 and the file is cut after the second entry.
  if (Whole < H.ItemCount) {
    Counted.ItemCount = uint16_t(Whole);
    FFileSystem.SetFileSize(FNetFile->GetHandle(), EntryPos(Whole));
  }
  // Lock, waiter and session counts are rebuilt from live entries; the change and index counts are
  // kept.
  Counted.ReadLocks = Counted.UpgradeLocks = Counted.WriteLocks = 0;
  Counted.LockWaiters = Counted.WriteWaiters = Counted.SessionCount = 0;
  bool Cleared = false;
  for (int32_t I = 0; I < Counted.ItemCount; ++I) {
    // This session's own entry comes from the cache and is never tested, since its vital-sign byte
    // is locked by this very handle.
    TTdbSessionLockData Entry = I == FSessionDataPos ? FSessionLockData : ReadEntry(I);
    if (Entry.Id == 0) continue;
    const int64_t VitalSign = EntryPos(I) + TTdbSessionLockData::VitalSignOffset;
    // A vital-sign lock that can be taken belongs to no live session, so the entry is dead: the
    // lock is returned and the slot written as zeros.
    if (I != FSessionDataPos && FNetFile->LockRange(VitalSign, 1, true)) {
      FNetFile->UnlockRange(VitalSign, 1, true);
      WriteEntry(I, TTdbSessionLockData{}, true);
      Cleared = true;
      continue;
    }
    ++Counted.SessionCount;
    if (Entry.TableLock == tltRead) ++Counted.ReadLocks;
    if (Entry.TableLock == tltUpgrade) ++Counted.UpgradeLocks;
    if (Entry.TableLock == tltWrite) ++Counted.WriteLocks;
    if (Entry.DesiredLock != tltNone) ++Counted.LockWaiters;
    if (Entry.DesiredLock == tltWrite) ++Counted.WriteWaiters;
  }
  uint8_t Old[TTdbTableLockData::Size], New[TTdbTableLockData::Size];
  H.Encode(Old);
  Counted.Encode(New);
  // The header is written only when the recount changed some of its bytes.
  if (std::memcmp(Old, New, sizeof Old) != 0) {
    H = Counted;
    WriteHeader();
  }
  // After the recount, more than one upgrade or write holder, or a writer alongside readers or an
  // upgrader, raises error 109.
  if (H.UpgradeLocks > 1 || H.WriteLocks > 1 || (H.WriteLocks == 1 && (H.ReadLocks > 0 || H.UpgradeLocks > 0)))
    TdbRaiseError(109, u"");
  if (Cleared && FOnHijack) FOnHijack();
  return Cleared;
}

// ---------------------------------------------------------------------------
// Table locks.

bool TTdbLockFile::TryLockTable(TTdbTableLockType FromLock, TTdbTableLockType ToLock) {
  TTdbTableLockData& H = FTableLockData;
  // Read from the header that was refreshed when the mutex was entered.
  const bool NoneHeld = H.ReadLocks == 0 && H.UpgradeLocks == 0 && H.WriteLocks == 0;
  switch (ToLock) {
    case tltRead:
      // A read lock is granted only from no lock, and is held off by a writer and by anyone
      // waiting to write.
      if (FromLock != tltNone || H.WriteLocks > 0 || H.WriteWaiters > 0) return false;
      ++H.ReadLocks;
      break;
    case tltUpgrade:
      // An upgrade lock is granted from no lock or read, only when nobody holds upgrade or write;
      // from read, this session's read count is given back.
      if ((FromLock != tltNone && FromLock != tltRead) || H.UpgradeLocks > 0 || H.WriteLocks > 0) return false;
      if (FromLock == tltRead && H.ReadLocks > 0) --H.ReadLocks;
      H.UpgradeLocks = 1;
      break;
    case tltWrite:
      if (FromLock == tltNone) {
        // From no lock, writing needs the table wholly unlocked.
        if (!NoneHeld) return false;
      } else if (FromLock == tltRead) {
        // From read, this session must be the only reader, with no upgrader or writer.
        if (H.ReadLocks != 1 || H.UpgradeLocks > 0 || H.WriteLocks > 0) return false;
        H.ReadLocks = 0;
      } else if (FromLock == tltUpgrade) {
        if (H.UpgradeLocks != 1 || H.ReadLocks > 0 || H.WriteLocks > 0) return false;
        H.UpgradeLocks = 0;
        // Upgrade to write raises the change counter, which other sessions' CheckUpdate will
        // report.
        ++H.ChangeCount;
      } else {
        return false;
      }
      H.WriteLocks = 1;
      break;
    default:
      return false;
  }
  TTdbSessionLockData Entry = FSessionLockData;
  Entry.TableLock = ToLock;
  WriteEntryAndHeader(Entry);
  FTableLock = ToLock;
  // Keeps this session's own increment from being reported to itself by CheckUpdate.
  if (FromLock == tltUpgrade && ToLock == tltWrite) FChangeCount = H.ChangeCount;
  return true;
}

void TTdbLockFile::WriteEntryAndHeader(const TTdbSessionLockData& Entry) {
  // The entry is written before the header; if the header write fails, the old entry is written
  // back and the error passes on.
  WriteEntry(FSessionDataPos, Entry, false);
  try {
    WriteHeader();
  } catch (...) {
    try {
      WriteEntry(FSessionDataPos, FSessionLockData, false);
    } catch (...) {
    }
    throw;
  }
  // The cache is updated only on success, so it keeps matching what the file holds.
  FSessionLockData = Entry;
}

void TTdbLockFile::SetWaiting(TTdbTableLockType ToLock, bool Waiting) {
  TTdbTableLockData& H = FTableLockData;
  const int Delta = Waiting ? 1 : -1;
  // Clamped at zero: with LockWaiters 0 and Delta -1, max(0, -1) leaves 0.
  H.LockWaiters = uint16_t(std::max(0, H.LockWaiters + Delta));
  if (ToLock == tltWrite) H.WriteWaiters = uint16_t(std::max(0, H.WriteWaiters + Delta));
  TTdbSessionLockData Entry = FSessionLockData;
  Entry.DesiredLock = Waiting ? ToLock : tltNone;
  WriteEntryAndHeader(Entry);
}

bool TTdbLockFile::LockTable(TTdbTableLockType FromLock, TTdbTableLockType ToLock, bool Immediate) {
  // The guard keeps the mutex entered from the first attempt until return; the retry loop leaves
  // and re-enters it inside that span.
  TEntered Entered(*this);
  if (TryLockTable(FromLock, ToLock)) return true;
  // Waiting needs the file to be given back between attempts; inside an exclusive
  // or nested use it cannot be.
  if (Immediate || FEntered > 1) return false;
  // Being marked as waiting, a write request stops new read locks from being granted while it
  // waits.
  SetWaiting(ToLock, true);
  bool Granted = false;
  const int64_t DeadlineMs = Deadline();
  bool InFile = true;
  for (int32_t Attempt = 0; Attempt < TableLockRetries && !Granted && NowMs() < DeadlineMs; ++Attempt) {
    // The mutex is given back between attempts so that holders can release; each re-entry re-reads
    // the header.
    Leave();
    InFile = false;
    PauseRandom();
    if (!TryEnter(DeadlineMs)) break;
    InFile = true;
    Granted = TryLockTable(FromLock, ToLock);
  }
  if (!InFile) {
    // Entered again (for at most one more time-out) to take the waiting marks back;
    // failing that, the next entry takes them back, so that a write request that
    // gave up does not keep holding readers off.
    if (!TryEnter(Deadline())) {
      // The guard's Leave then does nothing, because the count is already zero.
      FPendingWait = ToLock;
      TdbRaiseError(104, u"");
    }
  }
  if (!Granted) {
    // A holder that died while this session waited still counts in the header; clearing drops its
    // locks before one last attempt.
    ClearDeadSessions();
    Granted = TryLockTable(FromLock, ToLock);
  }
  // Reached whether or not the lock was granted, so the waiting marks never outlive this call.
  SetWaiting(ToLock, false);
  return Granted;
}

void TTdbLockFile::UnlockTable(TTdbTableLockType FromLock, TTdbTableLockType ToLock) {
  TEntered Entered(*this);
  TTdbTableLockData& H = FTableLockData;
  // Only a lock this session holds is given up: releasing another's would break
  // the exclusion the counters stand for.
  if (FromLock != FTableLock) FromLock = tltNone;
  // For example, holding write and calling UnlockTable(tltWrite, tltRead) sets WriteLocks to 0,
  // raises the change counter and adds one read lock.
  if (FromLock == tltRead && H.ReadLocks > 0) --H.ReadLocks;
  if (FromLock == tltUpgrade) H.UpgradeLocks = 0;
  if (FromLock == tltWrite) H.WriteLocks = 0;
  // Giving up an upgrade or write lock is a change; this session's own change does
  // not count as foreign.
  if (FromLock == tltUpgrade || FromLock == tltWrite) ++H.ChangeCount;
  // The new level is counted after the old one is given up, and only for read and upgrade.
  if (ToLock == tltRead) ++H.ReadLocks;
  if (ToLock == tltUpgrade) H.UpgradeLocks = 1;
  // Failing, the session holds the level as before, in the file as here (GetTableLock).
  TTdbSessionLockData Entry = FSessionLockData;
  Entry.TableLock = ToLock;
  WriteEntryAndHeader(Entry);
  FTableLock = ToLock;
  if (FromLock == tltUpgrade || FromLock == tltWrite) FChangeCount = H.ChangeCount;
}

// Returns the new counter value, which this session has also taken as seen.
uint64_t TTdbLockFile::AnnounceChange() {
  TEntered Entered(*this);
  ++FTableLockData.ChangeCount;
  WriteHeader();
  FChangeCount = FTableLockData.ChangeCount;
  return FChangeCount;
}

bool TTdbLockFile::UnlockTableIfRequired(TTdbTableLockType FromLock, TTdbTableLockType ToLock) {
  TEntered Entered(*this);
  // Releases only when the header shows some session waiting; returns whether it did.
  if (FTableLockData.LockWaiters == 0) return false;
  UnlockTable(FromLock, ToLock);
  return true;
}

bool TTdbLockFile::CheckUpdate() {
  TEntered Entered(*this);
  // Compares the counter read at entry with the last one this session saw.
  if (FTableLockData.ChangeCount <= FChangeCount) return false;
  FChangeCount = FTableLockData.ChangeCount;  // reported once; the caller invalidates
  return true;
}

// ---------------------------------------------------------------------------
// Record locks and exclusive use.

bool TTdbLockFile::EditedElsewhere(uint32_t RecordNo) {
  // Reads other entries from the file, since only this session's own entry is cached.
  for (int32_t I = 0; I < FTableLockData.ItemCount; ++I) {
    if (I == FSessionDataPos) continue;
    const TTdbSessionLockData Entry = ReadEntry(I);
    if (Entry.Id != 0 && Entry.EditRecNo == RecordNo) return true;
  }
  return false;
}

bool TTdbLockFile::IsRecordLockedElsewhere(uint32_t RecordNo) {
  TEntered Entered(*this);
  // When a match is found, dead sessions are cleared; if none were, the match stands, else the
  // check is repeated.
  if (!EditedElsewhere(RecordNo)) return false;
  return !ClearDeadSessions() || EditedElsewhere(RecordNo);
}

// Whether the write level is held, and only by the entry this one works for.
bool TTdbLockFile::WriterIsOwner() {
  // With no owner id set, nobody counts as the owner.
  if (FOwnerId == 0) return false;
  bool Owner = false;
  for (int32_t I = 0; I < FTableLockData.ItemCount; ++I) {
    if (I == FSessionDataPos) continue;
    const TTdbSessionLockData Entry = ReadEntry(I);
    if (Entry.Id == 0 || Entry.TableLock != tltWrite) continue;
    // Any other writer entry with a different id ends the check at once.
    if (Entry.Id != FOwnerId) return false;
    Owner = true;
  }
  return Owner;
}

bool TTdbLockFile::TryLockRecord(uint32_t RecordNo) {
  // While another session holds the write level, records can be marked only by the writer itself
  // or when the writer is the owner entry.
  if (FTableLockData.WriteLocks > 0 && FTableLock != tltWrite && !WriterIsOwner()) return false;
  if (EditedElsewhere(RecordNo)) return false;
  // An entry holds one edit mark, so marking a record replaces the previous one.
  FSessionLockData.EditRecNo = RecordNo;
  WriteEntry(FSessionDataPos, FSessionLockData, false);
  return true;
}

bool TTdbLockFile::LockRecord(uint32_t RecordNo) {
  {
    TEntered Entered(*this);
    // The first guard ends before the pause, so other sessions can enter meanwhile.
    if (TryLockRecord(RecordNo)) return true;
  }
  PauseRandom();
  TEntered Entered(*this);
  if (TryLockRecord(RecordNo)) return true;
  // A third attempt is made only if clearing removed some dead entry.
  return ClearDeadSessions() && TryLockRecord(RecordNo);
}

void TTdbLockFile::UnlockRecord(uint32_t) {
  TEntered Entered(*this);
  // Clears this session's single edit mark.
  FSessionLockData.EditRecNo = 0;
  WriteEntry(FSessionDataPos, FSessionLockData, false);
}

void TTdbLockFile::SwitchRecordLock(uint32_t FromRecNo, uint32_t ToRecNo) {
  TEntered Entered(*this);
  for (int32_t I = 0; I < FTableLockData.ItemCount; ++I) {
    // Rewrites every live entry whose mark is on FromRecNo, other sessions' as well as this one's.
    TTdbSessionLockData Entry = I == FSessionDataPos ? FSessionLockData : ReadEntry(I);
    if (Entry.Id == 0 || Entry.EditRecNo != FromRecNo) continue;
    Entry.EditRecNo = ToRecNo;
    WriteEntry(I, Entry, false);
    if (I == FSessionDataPos) FSessionLockData = Entry;
  }
}

bool TTdbLockFile::LockExclusive() {
  if (FExclusive) return true;
  Enter();
  try {
    ClearDeadSessions();
  } catch (...) {
    Leave();
    throw;
  }
  // Counted after dead entries are cleared; being the only session, the mutex is kept entered, so
  // other sessions cannot enter until UnlockExclusive.
  if (FTableLockData.SessionCount == 1) {
    FExclusive = true;  // stays entered
    return true;
  }
  Leave();
  return false;
}

void TTdbLockFile::UnlockExclusive() {
  if (!FExclusive) return;
  FExclusive = false;
  // Gives back the entry kept by LockExclusive.
  Leave();
}

// ---------------------------------------------------------------------------
// Record moves and header fields.

void TTdbLockFile::AddRecordMove(uint32_t FromRecNo, uint32_t ToRecNo) {
  const uint32_t Pair[2] = {FromRecNo, ToRecNo};
  AddRecordMoves(Pair);
}

void TTdbLockFile::AddRecordMoves(std::span<const uint32_t> FromToPairs) {
  // Fewer than two values make no pair; an odd last value is ignored.
  if (FromToPairs.size() < 2) return;
  TEntered Entered(*this);  // appends of several sessions do not interleave
  // Each pair takes 8 bytes: three values give one pair and 8 bytes.
  std::vector<uint8_t> Pairs(FromToPairs.size() / 2 * 8);
  for (size_t I = 0; I + 1 < FromToPairs.size(); I += 2) {
    // Stored as target then source: {5, 9} is written as 9 followed by 5, the order ReadRecordMove
    // reads back.
    Put32(&Pairs[I * 4], FromToPairs[I + 1]);
    Put32(&Pairs[I * 4 + 4], FromToPairs[I]);
  }
  const int64_t End = FMovFile->Size();
  const int32_t Size = int32_t(Pairs.size());
  if (End < 0 || FMovFile->WriteNBytes(End, Size, Pairs.data(), false) < 0) TdbRaiseError(3, FMoveFileName);
  FMovePos = End + Size;  // a session does not read its own moves
}

bool TTdbLockFile::ReadRecordMove(uint32_t& FromRecNo, uint32_t& ToRecNo) {
  // Returns false without reading when no complete 8-byte pair remains after FMovePos.
  if (!FMovFile || FMovePos + 8 > FMovFile->Size()) return false;
  uint8_t Pair[8];
  if (FMovFile->ReadNBytes(FMovePos, 8, Pair, false) < 0) TdbRaiseError(2, FMoveFileName);
  ToRecNo = Get32(Pair);
  FromRecNo = Get32(Pair + 4);
  FMovePos += 8;
  return true;
}

TTdbTableLockData TTdbLockFile::CurrentHeader() {
  // Entering re-reads the header unless already entered, so the copy is current; each getter below
  // enters once.
  TEntered Entered(*this);
  return FTableLockData;
}

void TTdbLockFile::WriteIndexCount(uint16_t IndexCount) {
  TEntered Entered(*this);
  FTableLockData.IndexCount = IndexCount;
  WriteHeader();
}

uint16_t TTdbLockFile::GetTableIndexCount() { return CurrentHeader().IndexCount; }

uint64_t TTdbLockFile::GetTableChangeCount() { return CurrentHeader().ChangeCount; }

uint16_t TTdbLockFile::GetSessionCount() { return CurrentHeader().SessionCount; }

uint16_t TTdbLockFile::ReadLockWaiters() { return CurrentHeader().LockWaiters; }

void TTdbLockFile::GetLockInfo(TTdbTableUsage& TableUsage) {
  TEntered Entered(*this);
  const TTdbTableLockData& H = FTableLockData;
  TableUsage = TTdbTableUsage{};
  TableUsage.ItemCount = H.ItemCount;
  TableUsage.UserCount = H.SessionCount;
  TableUsage.ReadCount = H.ReadLocks;
  TableUsage.UpgradeCount = H.UpgradeLocks;
  TableUsage.WriteCount = H.WriteLocks;
  TableUsage.WaitCount = H.LockWaiters;
  TableUsage.WaitWriteCount = H.WriteWaiters;
  TableUsage.UpdateCount = H.ChangeCount;
  for (int32_t I = 0; I < H.ItemCount; ++I) {
    const TTdbSessionLockData Entry = ReadEntry(I);
    TTdbUserInfo Info;
    Info.Name = TdbCp1252ToUtf16(Entry.Name);
    Info.Id = Entry.Id;
    Info.InUse = Entry.Id != 0;
    // The write level is reported as -1; other levels keep their numeric value.
    Info.Lock = Entry.TableLock == tltWrite ? int8_t(-1) : int8_t(Entry.TableLock);
    Info.EditRecNo = Entry.EditRecNo;
    // Free slots are listed too, with InUse false.
    TableUsage.UserInfo.push_back(std::move(Info));
  }
}

}  // namespace tdb
