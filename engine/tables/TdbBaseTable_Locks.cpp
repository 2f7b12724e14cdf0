// Stored tables: nested table locks, record edit locks and the lock file shared with
// other sessions, change detection and the replay of other sessions' record moves.
//
// The counts nest so that inner operations reuse an outer lock. A table with a lock
// file also holds a level there (FUnlockAction); the level is raised when a count
// needs more than it, and given up when no count needs it any more (at once, or
// later through CheckUnlock when delayed unlocking is on). All bookkeeping runs under
// the re-entrant locking mutex: a lock operation may call another one (leaving the
// write level flushes, a full request may refresh the table, which reads under a
// read lock) on the same thread.
#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "TdbBaseTable.h"

namespace tdb {

namespace {

// Both the lock file and the table answer at most "write".
TTdbTableLockType WantedLevel(int32_t Reads, int32_t Upgrades, int32_t Writes) {
  return Writes > 0 ? tltWrite : Upgrades > 0 ? tltUpgrade : Reads > 0 ? tltRead : tltNone;
}

}  // namespace

uint32_t TTdbBaseTable::TickCount() {
  using namespace std::chrono;
  return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// ---------------------------------------------------------------------------
// Login.

void TTdbBaseTable::SetLockFileSystem(TdwFileSystem* FileSystem, const std::u16string& AccessName) {
  FLockFileSystem = FileSystem;
  FAccessName = AccessName;
}

int16_t TTdbBaseTable::LogIn() {
  if (!FLockFileSystem || (FRights & (RightExclusive | 1024))) return 0;
  TTdbServices& Services = GetServices();
  if (Services.GetStation() == 0) return Fail(107, {});
  std::unique_ptr<TTdbLockFile> Lock;
  int16_t Result = NewLockFileEntry(uint64_t(uint32_t(Services.GetStation())) << 16 | Services.GetSessionHdl(), Lock);
  if (Result < 0) return Result;
  FLockFile = std::move(Lock);
  FSeenChangeCount = FLockFile->GetTableChangeCount();
  return 0;
}

int16_t TTdbBaseTable::NewLockFileEntry(uint64_t SessionId, std::unique_ptr<TTdbLockFile>& Entry) {
  TTdbServices& Services = GetServices();
  auto Lock = std::make_unique<TTdbLockFile>(*FLockFileSystem);
  Lock->SetSessionId(SessionId);
  std::u16string Name = Services.GetIDName();
  if (Name.empty()) Name = u"Conn" + Number(int32_t(std::random_device{}() % 999 + 1));
  Lock->SetSessionName(Name);
  Lock->SetLockingTimeout(Services.GetEffectiveLockingTimeout());
  // ".tdbt" tables use the current lock-file layout; ".dat" and ".rel" the old one.
  const bool OldName = FFileName.size() >= 4 && SameDefName(FFileName.substr(FFileName.size() - 4), u".dat");
  const bool Rel = FFileName.size() >= 4 && SameDefName(FFileName.substr(FFileName.size() - 4), u".rel");
  int16_t Result = int16_t(TdbGuardResult(Services, [&] {
    Lock->LogIn(FAccessName, OldName || Rel ? 2 : 6, Rel || FAccessName.find(u"!rel_") != std::u16string::npos);
    return 0;
  }));
  if (Result < 0) return Result;
  Entry = std::move(Lock);
  return 0;
}

void TTdbBaseTable::LogOut() {
  if (!FLockFile) return;
  WritePendingMoves();
  FLockFile->LogOut();
  FLockFile.reset();
  FUnlockAction = tltNone;
  FCheckedUnderLevel = false;
  FEditedElsewhereKnown = false;
}

// ---------------------------------------------------------------------------
// Lock-file levels.

int16_t TTdbBaseTable::RequestLevel(TTdbTableLockType To, bool Wait) {
  bool Granted = false;
  int16_t Result = int16_t(TdbGuardResult(GetServices(), [&] {
    // Trading an upgrade level for the write level counts as a change, this
    // object's own (no one else writes while it holds the upgrade level).
    const bool Counts = FUnlockAction == tltUpgrade && To == tltWrite;
    const uint64_t Before = Counts ? FLockFile->GetTableChangeCount() : 0;
    Granted = FLockFile->LockTable(FUnlockAction, To, !Wait);
    if (Granted && Counts && Before == FSeenChangeCount) FSeenChangeCount = Before + 1;
    return 0;
  }));
  if (Result < 0) return Result;
  if (!Granted) return Fail(104, {});
  if (To == tltWrite) FChangeAnnounced = false;
  FUnlockAction = To;
  CheckForeignChanges();
  return 0;
}

int16_t TTdbBaseTable::RaiseLevel(TTdbTableLockType To, bool Wait) {
  if (FUnlockAction == tltRead) {
    bool Granted = false;
    Raising([&] { Granted = FLockFile->LockTable(tltRead, To, true); });
    if (Granted) {
      if (To == tltWrite) FChangeAnnounced = false;
      FUnlockAction = To;  // held read all along: nothing changed meanwhile
      return 0;
    }
    SettleLocks();  // may give up a read level no count needs
  }
  return RequestLevel(To, Wait);
}

void TTdbBaseTable::SettleLocks() {
  std::lock_guard Guard(FLockingMutex);
  if (!FLockFile) return;
  const TTdbTableLockType Wanted = WantedLevel(FReadLocks, FUpgradeLocks, FWriteLocks);
  if (Wanted >= FUnlockAction) return;
  FEditedElsewhereKnown = false;  // others may take edit locks again
  if (FUnlockAction == tltWrite) WritePendingMoves();  // a failure is the writer's, not the settling's
  // Others read the table as soon as the write level is gone; the page journal goes
  // with it, while no one else can be using it (only a holder of the write level
  // writes through it).
  if (FUnlockAction == tltWrite && GetActive()) {
    Flush(0);
    ReleasePageJournal(true);
  }
  // A level that could not be given up (the lock file stayed busy for the whole
  // time-out, or could not be written) is held as the lock file says: the next
  // settling tries again.
  const int16_t Result = int16_t(TdbGuardResult(GetServices(), [&] {
    // Giving up an upgrade or write level counts one change, this object's own; no
    // one else can have changed the table while it held the level.
    const bool Counts = FUnlockAction >= tltUpgrade;
    const uint64_t Before = Counts ? FLockFile->GetTableChangeCount() : 0;
    FLockFile->UnlockTable(FUnlockAction, Wanted);
    if (Counts && Before == FSeenChangeCount) FSeenChangeCount = Before + 1;
    FUnlockAction = Wanted;
    if (Wanted == tltNone) FCheckedUnderLevel = false;
    return 0;
  }));
  if (Result < 0) FUnlockAction = FLockFile->GetTableLock();
}

// Before the first flush under a write level: the change is counted in the lock file
// now, not only when the level is given up (which may fail, or come after the process
// died), so that a change reported done is one other sessions notice. A lock file that
// cannot be written fails the flush before any file is touched.
int16_t TTdbBaseTable::AnnounceChange() {
  if (!FLockFile || FChangeAnnounced) return 0;
  uint64_t Count = 0;
  if (int16_t Result = Raising([&] { Count = FLockFile->AnnounceChange(); }); Result < 0) return Result;
  FSeenChangeCount = std::max(FSeenChangeCount, Count);
  FChangeAnnounced = true;
  return 0;
}

void TTdbBaseTable::CheckUnlock(uint32_t Ticks) {
  // A tick count wraps; the difference is taken as signed, so a moment before the
  // last End... call counts as too early.
  if (int32_t(Ticks - FUnlockTime.load()) < 10) return;
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    if (FLockingMutex.try_lock()) {
      std::lock_guard Guard(FLockingMutex, std::adopt_lock);
      ReclaimIdleReads();  // counts walkers keep between steps do not hold the level
      // A count taken for an operation (not one a transaction keeps) means the
      // session thread is reading or writing the table right now: a flush would
      // free the pages under it. The level is given up after that operation ends.
      const bool InUse = FReadLocks > FKeptReadLocks || FUpgradeLocks > 0 || FWriteLocks > FKeptWriteLocks;
      if (FLockFile && FUnlockAction != tltNone && !InUse) SettleLocks();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// After an End... call: the level is given up at once unless delayed unlocking is
// on; then, once in 3000 calls, at once anyway with a pause so that other processes
// get a turn (or, while counts of the kind remain, the table is only flushed).
//
// That flush writes the changes of a write still running: only a transaction's redo
// log can take them back should it fail later. A statement outside a transaction
// keeps its changes cached until it ends, so that the flush at its end writes all of
// them as one change, or none.
void TTdbBaseTable::NoteEnd(bool LastOfKind) {
  if (!FLockFile) return;  // nothing to give up later: no clock reading per call
  FUnlockTime = TickCount();
  if (!FUnlockActive) {
    SettleLocks();
    return;
  }
  if (!FRandom) FRandom = [Engine = std::minstd_rand(std::random_device{}())]() mutable { return uint32_t(Engine()); };
  if (FRandom() % 3000 != 0) return;
  if (!LastOfKind) {
    if (FUnlockAction == tltWrite && FRedoLog) Flush(0);  // only the write level may write
    return;
  }
  SettleLocks();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---------------------------------------------------------------------------
// Change detection.

void TTdbBaseTable::CheckForeignChanges() {
  if (!FLockFile || FUpdating || !GetActive()) return;
  uint64_t Changes = 0;
  int32_t Indexes = 0;
  if (TdbGuardResult(GetServices(), [&] {
        Changes = FLockFile->GetTableChangeCount();
        Indexes = FLockFile->GetTableIndexCount();
        return 0;
      }) < 0)
    return;
  if (Changes > FSeenChangeCount || Indexes > int32_t(FDataFile->GetIndexNames().size()))
    UpdateTable(int32_t(Changes), FLockFile->GetTableRecordCount(), Indexes);
}

// A walk checks once per start (a join starts its inner table's walk for every outer
// row): under a held level a writer of another session must wait for it to be given
// up, so what was seen at the first look under the level still holds.
int16_t TTdbBaseTable::CheckUpdate() {
  std::lock_guard Guard(FLockingMutex);
  if (!FLockFile || !GetActive()) return 0;
  if (FCheckedUnderLevel && FUnlockAction != tltNone) return 0;
  uint64_t Changes = 0;
  int16_t Result = Raising([&] { Changes = FLockFile->GetTableChangeCount(); });
  if (Result < 0) return Result;
  const int32_t Indexes = FLockFile->GetTableIndexCount();
  if (Changes <= FSeenChangeCount && Indexes <= int32_t(FDataFile->GetIndexNames().size())) {
    FCheckedUnderLevel = FUnlockAction != tltNone;
    return 0;
  }
  Result = UpdateTable(int32_t(Changes), FLockFile->GetTableRecordCount(), Indexes);
  FCheckedUnderLevel = Result >= 0 && FUnlockAction != tltNone;
  return Result < 0 ? Result : int16_t(1);
}

// Each pair the move file holds says that another session deleted record To and moved
// record From into its place; From equal to To is the deletion of the last record,
// which moved nothing.
int16_t TTdbBaseTable::ReplayMoves() {
  uint32_t From = 0, To = 0;
  for (;;) {
    bool Read = false;
    int16_t Result = Raising([&] { Read = FLockFile->ReadRecordMove(From, To); });
    if (Result < 0) return Result;
    if (!Read) return 0;
    if (int32_t(From) <= 0 || int32_t(To) <= 0) return Fail(52, {});
    NotifyRecordDeleted(int32_t(To), From == To ? 0 : int32_t(From));
  }
}

// Another session may have made indexes or dropped some: the slots follow the list
// in the file. A slot whose index left the list is closed, so that this object
// neither maintains a file that is gone (or whose place a single-file database gave
// to another member) nor writes the old list back when it adds or drops an index of
// its own. Only indexes the list held before go: a temporary index of a read-only
// object was never listed.
int16_t TTdbBaseTable::FollowListedIndexes() {
  const std::vector<std::u16string> Before = FDataFile->GetIndexNames();
  int16_t Result = OpenListedIndexes();
  if (Result < 0) return Result;
  const std::vector<std::u16string>& Listed = FDataFile->GetIndexNames();
  auto Has = [](const std::vector<std::u16string>& Names, const TTdbTableIndex& Slot) {
    return std::any_of(Names.begin(), Names.end(), [&](const std::u16string& Name) { return Slot.IsSameName(Name); });
  };
  for (int32_t No = 0; No < MaxIndexSlots(); ++No) {
    TTdbTableIndex* Slot = Index(No);
    if (!Slot || Has(Listed, *Slot) || !Has(Before, *Slot)) continue;
    Slot->File().Close(false);
    FIndexFiles[size_t(No)].reset();
    NotifyIndexDeleted(TTdbIndexNo(No));
  }
  while (FLastIndexNo >= 0 && !FIndexFiles[size_t(FLastIndexNo)]) --FLastIndexNo;
  return 0;
}

int16_t TTdbBaseTable::UpdateTable(int32_t, int32_t, int32_t) {
  std::lock_guard Guard(FLockingMutex);
  if (!GetActive() || FUpdating) return 0;
  FUpdating = true;
  // Called while a level is being raised, the held level already covers reading;
  // ending a read lock here would give it up again.
  const bool Held = !FLockFile || FUnlockAction != tltNone;
  int16_t Result = Held ? int16_t(0) : BeginRead(true);
  if (Result < 0) {
    FUpdating = false;
    return 0;  // nothing can be refreshed without a read lock
  }
  ++FReadLocks;
  FDataFile->Invalidate();
  if (FMemo) FMemo->Update();
  if (FBlob) FBlob->Update();
  for (auto& Index : FIndexFiles)
    if (Index && Index->IsOpen()) Index->File().Update();
  if (FLockFile) {
    Result = FollowListedIndexes();
    FSeenChangeCount = FLockFile->GetTableChangeCount();
    if (Result >= 0) Result = ReplayMoves();
  }
  --FReadLocks;
  if (!Held) EndRead();  // also when the replay failed
  FUpdating = false;
  NotifyRelationChanged();
  return Result;
}

// ---------------------------------------------------------------------------
// Table locks.

int16_t TTdbBaseTable::BeginRead(bool Wait) {
  std::lock_guard Guard(FLockingMutex);
  if (FLockFile && FReadLocks + FUpgradeLocks + FWriteLocks == 0 && FUnlockAction == tltNone) {
    int16_t Result = RequestLevel(tltRead, Wait);
    if (Result < 0) return Result;
  }
  ++FReadLocks;
  return 0;
}

// An upgrade lock cannot be taken inside a plain read lock: two readers that both
// upgraded would wait for each other forever.
int16_t TTdbBaseTable::BeginUpgrade(bool Wait) {
  std::lock_guard Guard(FLockingMutex);
  if (FReadLocks > FKeptReadLocks && FUpgradeLocks == 0 && FWriteLocks == 0) ReclaimIdleReads();
  if (FReadLocks > FKeptReadLocks && FUpgradeLocks == 0 && FWriteLocks == 0) return Fail(104, {});
  if (FLockFile && FUpgradeLocks == 0 && FWriteLocks == 0 && FUnlockAction < tltUpgrade) {
    int16_t Result = RaiseLevel(tltUpgrade, Wait);
    if (Result < 0) return Result;
  }
  ++FUpgradeLocks;
  return 0;
}

int16_t TTdbBaseTable::BeginWrite(bool Wait) {
  std::lock_guard Guard(FLockingMutex);
  if (FWriteError != 0) {
    int16_t Code = FWriteError;
    FWriteError = 0;
    return Fail(Code, {FFileName});
  }
  // Read counts walkers keep idle between steps give way to the write.
  if (FReadLocks > FKeptReadLocks && FUpgradeLocks == 0 && FWriteLocks == 0) ReclaimIdleReads();
  if (FReadLocks > FKeptReadLocks && FUpgradeLocks == 0 && FWriteLocks == 0) return Fail(104, {});
  if (FWriteLocks == 0) {
    if (FLockFile && FUnlockAction < tltWrite) {
      int16_t Result = RaiseLevel(tltWrite, Wait);
      if (Result < 0) return Result;
    }
    if (!FRedoLog && GetServices().GetIsolationLevel() != tilNone && !GetTemporary() && !FRollingBack) {
      int16_t Result = StartRedoLog();
      if (Result < 0) {
        if (FUpgradeLocks == 0) SettleLocks();
        return Result;
      }
    }
  }
  ++FWriteLocks;
  return 0;
}

// With a write count held no level is raised and no log started: the counts are
// all that the four calls of an append would change.
int16_t TTdbBaseTable::BeginAppendLocks() {
  std::lock_guard Guard(FLockingMutex);
  if (FWriteLocks == 0 || FWriteError != 0) return BeginUpgrade(true);
  ++FUpgradeLocks;
  ++FWriteLocks;
  return 1;
}

// The held write count stays, so no level is given up here; the holder's own
// End... call does the timing and the occasional flush.
void TTdbBaseTable::EndNestedAppend() {
  std::lock_guard Guard(FLockingMutex);
  --FWriteLocks;
  --FUpgradeLocks;
}

int16_t TTdbBaseTable::BeginExclusive() {
  std::lock_guard Guard(FLockingMutex);
  if (FExclusiveLocks == 0 && FLockFile) {
    bool Granted = false;
    int16_t Result = Raising([&] { Granted = FLockFile->LockExclusive(); });
    if (Result < 0) return Result;
    if (!Granted) return Fail(103, {GetName()});
    SettleLocks();
  }
  ++FExclusiveLocks;
  return 0;
}

// A transaction keeps its locks past the End... call: repeatable reads keep a read
// count until the end, and the last write count is kept (dirty reads keep a read
// count instead), so that no one sees or changes what the transaction read or wrote.
int16_t TTdbBaseTable::EndRead() {
  std::lock_guard Guard(FLockingMutex);
  if (FReadLocks == 0) return 0;
  if (FLockFile && FReadLocks == 1 && FWriteLocks == 0 && FKeptReadLocks == 0 &&
      GetServices().GetIsolationLevel() == tilRepeatableRead) {
    ++FKeptReadLocks;  // the count stays
    return 0;
  }
  --FReadLocks;
  NoteEnd(true);
  return 0;
}

int16_t TTdbBaseTable::EndUpgrade() {
  std::lock_guard Guard(FLockingMutex);
  if (FUpgradeLocks == 0) return 0;
  --FUpgradeLocks;
  if (FLockFile && FUpgradeLocks == 0 && FWriteLocks == 0 && FKeptReadLocks == 0 &&
      GetServices().GetIsolationLevel() == tilRepeatableRead) {
    ++FReadLocks;
    ++FKeptReadLocks;
  }
  NoteEnd(FUpgradeLocks == 0);
  return 0;
}

int16_t TTdbBaseTable::EndWrite() {
  std::lock_guard Guard(FLockingMutex);
  if (FWriteLocks == 0) return 0;
  const TTdbIsolationLevel Isolation = GetServices().GetIsolationLevel();
  if (FLockFile && FWriteLocks == 1 && FRedoLog && FKeptWriteLocks == 0 &&
      (Isolation == tilReadCommited || Isolation == tilRepeatableRead)) {
    ++FKeptWriteLocks;  // the write count stays
    return 0;
  }
  --FWriteLocks;
  if (FLockFile && FWriteLocks == 0 && FRedoLog && Isolation == tilDirtyRead && FKeptReadLocks == 0) {
    ++FReadLocks;
    ++FKeptReadLocks;
  }
  // Giving up the level flushes a shared table: a write failing there is this
  // call's answer too (and, as always, the next writer's), not only a later one's.
  const bool Clean = FWriteError == 0;
  NoteEnd(FWriteLocks == 0);
  return Clean && FWriteError != 0 ? int16_t(-FWriteError) : int16_t(0);
}

// A shared table keeps its write level a while after the last write ends (delayed
// unlocking) and writes its changes when it gives the level up, after the statement
// has answered. A statement's end writes them at once instead, so that a failing
// write is the statement's answer. A table with no change since its last flush
// writes nothing, and a transaction's changes wait for its commit.
int16_t TTdbBaseTable::FlushEndedWrites() {
  std::lock_guard Guard(FLockingMutex);
  if (!FLockFile || FWriteLocks > 0 || FRedoLog || !GetActive()) return 0;
  // A flush is one change over all the table's files (in a container one commit and
  // its syncs instead of one per file), so the statement's changes reach them all or
  // none. A statement that fails here is taken back whole: the flush put back
  // what reached the files, and the cached changes are dropped (never
  // written by a later flush) and the counters read again, so that the session, and
  // every later open, sees the table as before the statement.
  // The unlock check may have given the level up (and flushed, as one update too)
  // since the write ended; a write error since the statement began is the statement's.
  int16_t Result = 0;
  if (FWriteError != 0)
    Result = Fail(FWriteError, {FFileName});
  else if (FUnlockAction != tltWrite || FDataFile->GetStorage().GetChangeCount() == FFlushedDataChanges)
    return 0;
  // The moves go to the move file before the files: one that cannot be written
  // fails the statement while nothing of it is on disk (after the flush, the failure
  // would be answered for a statement that stands).
  else if ((Result = WritePendingMoves()) >= 0)
    Result = Flush(0);
  if (Result < 0) {
    Undo();
    FWriteError = 0;  // answered here, and nothing of it is left to write
    FPendingMoves.clear();  // the records are where they were
  }
  return Result;
}

int16_t TTdbBaseTable::NoteRecordMove(uint32_t From, uint32_t To) {
  std::lock_guard Guard(FLockingMutex);
  FPendingMoves.push_back(From);
  FPendingMoves.push_back(To);
  // Without the write level others may read the file at once; a long statement
  // writes its moves in bounded parts.
  constexpr size_t KMaxPending = 65536;
  if (FUnlockAction != tltWrite || FPendingMoves.size() >= KMaxPending) return WritePendingMoves();
  return 0;
}

int16_t TTdbBaseTable::WritePendingMoves() {
  std::lock_guard Guard(FLockingMutex);
  if (FPendingMoves.empty() || !FLockFile) return 0;
  std::vector<uint32_t> Moves;
  Moves.swap(FPendingMoves);
  return Raising([&] { FLockFile->AddRecordMoves(Moves); });
}

void TTdbBaseTable::ReleaseKeptLocks() {
  std::lock_guard Guard(FLockingMutex);
  FWriteLocks -= std::min(FWriteLocks, FKeptWriteLocks);
  FReadLocks -= std::min(FReadLocks, FKeptReadLocks);
  FKeptWriteLocks = FKeptReadLocks = 0;
  SettleLocks();
}

int16_t TTdbBaseTable::EndExclusive() {
  std::lock_guard Guard(FLockingMutex);
  if (FExclusiveLocks == 0 || --FExclusiveLocks > 0) return 0;
  int16_t Result = Flush(0);
  if (FLockFile) FLockFile->UnlockExclusive();
  return Result;
}

TTdbTableUsage TTdbBaseTable::LockUsage() {
  TTdbTableUsage Usage;
  Raising([&] { FLockFile->GetLockInfo(Usage); });
  return Usage;
}

int32_t TTdbBaseTable::NetUsers() { return FLockFile ? LockUsage().UserCount : 1; }
int32_t TTdbBaseTable::CountReadLocks() { return FLockFile ? LockUsage().ReadCount : FReadLocks; }
int32_t TTdbBaseTable::CountWriteLocks() { return FLockFile ? LockUsage().WriteCount : FWriteLocks; }

// ---------------------------------------------------------------------------
// Edit locks.

// A table object edits a record for each of its accessors and cursors; a listener
// that edits the record (other than the one asking) refuses it, and so does another
// session that holds it in the lock file. Asking again for a record this object
// already edits nests.
int16_t TTdbBaseTable::CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) {
  return TakeEdit(RecordNo, ExcludedAccessor, true);
}

// The caller keeps its write count until the edit ends, so the edit ends before
// the write level can be given up: other sessions, which cannot take an edit lock
// meanwhile, never meet it and need not learn of it.
int16_t TTdbBaseTable::CheckEditUnderWrite(int32_t RecordNo, IRelationListener* ExcludedAccessor) {
  return TakeEdit(RecordNo, ExcludedAccessor, false);
}

int16_t TTdbBaseTable::TakeEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor, bool Announce) {
  std::lock_guard Guard(FLockingMutex);
  if (!GetUseEditLocks()) {
    ++FEditLocks;
    return 0;
  }
  if (IsEditedByListener(RecordNo, ExcludedAccessor)) return Fail(105, {});
  if (auto Held = FEditedRecords.find(RecordNo); Held != FEditedRecords.end()) {
    ++Held->second;
    ++FEditLocks;
    return 0;
  }
  if (FLockFile) {
    bool Elsewhere = true;
    int16_t Result = Announce ? int16_t(0) : MayBeEditedElsewhere(RecordNo, Elsewhere);
    // A record another session may edit goes through the lock file, which refuses
    // it or finds that session gone.
    if (Result >= 0 && Elsewhere) Result = LockEditedRecord(RecordNo);
    if (Result < 0) return Result;
  }
  FEditedRecords[RecordNo] = 1;
  ++FEditLocks;
  return 0;
}

// While this object holds the write level the lock file refuses an edit lock to
// every other session, so the records they edit can only become fewer (or move with
// this object's own deletions, SwitchEdit): one look answers until the level goes.
int16_t TTdbBaseTable::MayBeEditedElsewhere(int32_t RecordNo, bool& Maybe) {
  Maybe = true;
  if (FWriteLocks == 0 || FUnlockAction != tltWrite) return 0;
  if (!FEditedElsewhereKnown) {
    TTdbTableUsage Usage;
    int16_t Result = Raising([&] { FLockFile->GetLockInfo(Usage); });
    if (Result < 0) return Result;
    FEditedElsewhere.clear();
    for (const TTdbUserInfo& User : Usage.UserInfo)
      if (User.InUse && User.Id != FLockFile->GetSessionId() && User.EditRecNo != 0)
        FEditedElsewhere.push_back(int32_t(User.EditRecNo));
    FEditedElsewhereKnown = true;
  }
  Maybe = std::find(FEditedElsewhere.begin(), FEditedElsewhere.end(), RecordNo) != FEditedElsewhere.end();
  return 0;
}

// The lock file keeps one edited record per entry: the first record goes to this
// object's entry, every further one to an entry logged in for it alone (under an id
// of its own), which other sessions see and clear as any other.
int16_t TTdbBaseTable::LockEditedRecord(int32_t RecordNo) {
  bool Granted = false;
  if (FLockedRecord == 0) {
    int16_t Result = Raising([&] { Granted = FLockFile->LockRecord(uint32_t(RecordNo)); });
    if (Result < 0) return Result;
    if (!Granted) return Fail(105, {});
    FLockedRecord = RecordNo;
    return 0;
  }
  std::unique_ptr<TTdbLockFile> Entry;
  uint64_t Slot = 1;
  for (const auto& Held : FEditEntries) Slot = std::max(Slot, (Held.second->GetSessionId() >> 48) + 1);
  int16_t Result = NewLockFileEntry(Slot << 48 | FLockFile->GetSessionId(), Entry);
  if (Result < 0) return Result;
  Entry->SetOwnerId(FLockFile->GetSessionId());
  Result = Raising([&] { Granted = Entry->LockRecord(uint32_t(RecordNo)); });
  if (Result < 0 || !Granted) {
    Raising([&] { Entry->LogOut(); });
    return Result < 0 ? Result : Fail(105, {});
  }
  FEditEntries[RecordNo] = std::move(Entry);
  return 0;
}

void TTdbBaseTable::UnlockEditedRecord(int32_t RecordNo) {
  if (RecordNo == FLockedRecord) {
    Raising([&] { FLockFile->UnlockRecord(uint32_t(RecordNo)); });
    FLockedRecord = 0;
  } else if (auto Entry = FEditEntries.find(RecordNo); Entry != FEditEntries.end()) {
    Raising([&] {
      Entry->second->UnlockRecord(uint32_t(RecordNo));
      Entry->second->LogOut();
    });
    FEditEntries.erase(Entry);
  }
}

// A deletion needs only that nobody else edits the record: it takes no edit lock,
// so an edit lock this object holds on another record (for another accessor of the
// session) neither refuses it nor is lost.
int16_t TTdbBaseTable::CheckNotEditedElsewhere(int32_t RecordNo) {
  std::lock_guard Guard(FLockingMutex);
  if (!GetUseEditLocks()) return 0;
  if (IsEditedByListener(RecordNo, nullptr)) return Fail(105, {});
  if (!FLockFile || FEditedRecords.count(RecordNo)) return 0;
  bool Elsewhere = true;
  int16_t Result = MayBeEditedElsewhere(RecordNo, Elsewhere);
  if (Result < 0 || !Elsewhere) return Result;
  Result = Raising([&] { Elsewhere = FLockFile->IsRecordLockedElsewhere(uint32_t(RecordNo)); });
  if (Result < 0) return Result;
  return Elsewhere ? Fail(105, {}) : int16_t(0);
}

int16_t TTdbBaseTable::EndEdit(int32_t RecordNo) {
  std::lock_guard Guard(FLockingMutex);
  if (!GetUseEditLocks()) {
    if (FEditLocks > 0) --FEditLocks;
    return 0;
  }
  auto Held = FEditedRecords.find(RecordNo);
  if (Held == FEditedRecords.end()) return 0;
  --FEditLocks;
  if (--Held->second > 0) return 0;
  FEditedRecords.erase(Held);
  if (FLockFile) UnlockEditedRecord(RecordNo);
  return 0;
}

// Releases every edit lock (closing).
void TTdbBaseTable::EndAllEdits() {
  std::lock_guard Guard(FLockingMutex);
  while (!FEditedRecords.empty()) {
    const int32_t RecordNo = FEditedRecords.begin()->first;
    FEditedRecords.erase(FEditedRecords.begin());
    if (FLockFile) UnlockEditedRecord(RecordNo);
  }
  FEditEntries.clear();
  FLockedRecord = 0;
  FEditLocks = 0;
}

// The lock file moves every entry's lock on the record itself.
int16_t TTdbBaseTable::SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) {
  std::lock_guard Guard(FLockingMutex);
  // The lock file is rewritten only when an entry may edit the record: one of this
  // object's, or another session's by the look under the write level held now.
  bool InFile = FLockFile && (FLockedRecord == RecNoFrom || FEditEntries.count(RecNoFrom));
  if (FLockFile && !InFile && (MayBeEditedElsewhere(RecNoFrom, InFile) < 0)) InFile = true;
  if (auto Held = FEditedRecords.find(RecNoFrom); Held != FEditedRecords.end()) {
    FEditedRecords[RecNoTo] += Held->second;
    FEditedRecords.erase(RecNoFrom);
  }
  if (FLockedRecord == RecNoFrom) FLockedRecord = RecNoTo;
  std::replace(FEditedElsewhere.begin(), FEditedElsewhere.end(), RecNoFrom, RecNoTo);
  if (auto Entry = FEditEntries.find(RecNoFrom); Entry != FEditEntries.end()) {
    FEditEntries[RecNoTo] = std::move(Entry->second);
    FEditEntries.erase(RecNoFrom);
  }
  if (InFile) return Raising([&] { FLockFile->SwitchRecordLock(uint32_t(RecNoFrom), uint32_t(RecNoTo)); });
  return 0;
}

}  // namespace tdb
