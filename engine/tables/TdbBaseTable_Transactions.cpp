// Stored tables: transactions through the redo log.
//
// While a transaction runs, each insertion, update and deletion is kept in memory
// with the record's before-image and its memo and blob values, and written to the
// redo log within the flush that writes the table's pages, before them (see Flush in
// TdbBaseTable.cpp). The page manager writes modified pages only when they are
// flushed, so the log on disk always covers the changes on disk: undoing it from the
// newest entry back gives the state before the transaction, whether the session
// undoes it itself or a later open finds the log of a session that died.
//
// The log takes back whole records, so the pages it is undone over must not be torn:
// every flush is one change (the page journal, TdbPageJournal.h, or a container's
// update), and an open that finds a journal puts it back first, the log cut to its
// length before that flush. The log's entries are kept as the files keep them,
// enciphered with the table's cipher.
//
// Relies on the record operations (TdbBaseTable_Records.cpp), which skip validation,
// calculations and logging while FRollingBack is set.
#include <algorithm>

#include "TdbBaseTable.h"
#include "TdbCommitRecord.h"

namespace tdb {

bool TTdbBaseTable::IsRelTable() const {
  return FFileName.find(u"!rel_") != std::u16string::npos ||
         (FFileName.size() >= 4 && SameDefName(FFileName.substr(FFileName.size() - 4), u".rel"));
}

std::unique_ptr<TTdbRedoLog> TTdbBaseTable::MakeRedoLog() {
  auto Log = std::make_unique<TTdbRedoLog>(RedoLogFileSystem(), FLockFileSystem ? FAccessName : SiblingName(u""),
                                           FLevel, IsRelTable(), GetRecordSize());
  Log->SetEncryption(FCryptor.GetEncryption());
  return Log;
}

// Beside the log: ".tdbj" beside ".tdbr".
std::u16string TTdbBaseTable::PageJournalName() {
  return TdbTableFileName(FLockFileSystem ? FAccessName : SiblingName(u""), FLevel, IsRelTable(), tfkJournal);
}

int16_t TTdbBaseTable::RestorePageJournal() {
  FPagesRestored = false;
  const std::u16string Name = PageJournalName();
  const bool Synced = FFileSystem.GetSynchronous();
  // The log of the flush that did not finish is cut back to its length before it: its
  // entries after that took back pages that never reached the files.
  auto CutLog = [&](int64_t Length) {
    auto Log = MakeRedoLog();
    if (!RedoLogFileSystem().FileExists(Log->GetFileName())) return true;
    TdwFileSystemTdbStream File(RedoLogFileSystem());
    if (File.Reset(Log->GetFileName(), fmOpenReadWrite | fmShareDenyNone) < 0) return false;
    return File.Size() <= Length ||
           (File.Cut(Length) >= 0 && (!Synced || RedoLogFileSystem().SyncFile(File.GetHandle())));
  };
  bool Old = false;
  switch (TTdbPageJournal::Restore(RedoLogFileSystem(), Name, FFileSystem, FFileName, CutLog, Synced, &Old)) {
    case TTdbPageJournal::jrRestored:
      FPagesRestored = Old;
      return 0;
    case TTdbPageJournal::jrFailed:
      return Fail(3, {Name});
    case TTdbPageJournal::jrHeld:
      // A shared table is flushed only under the write level, and this open holds the
      // read level: the live session that holds the journal had a flush fail among
      // the tiles, which may be torn until it closes and the next open puts them back.
      return FLockFile ? Fail(104, {}) : int16_t(0);
    default:
      return 0;
  }
}

// A log already on disk is one an undo could not finish (or a forced open left):
// it alone can take its changes back, so no transaction starts over it.
int16_t TTdbBaseTable::StartRedoLog() {
  auto Log = MakeRedoLog();
  if (RedoLogFileSystem().FileExists(Log->GetFileName()) || Log->NewFile() < 0) return Fail(3, {Log->GetFileName()});
  // The first mark says that the log's marks count (a later open takes back only
  // entries whose record pages were flushed) and that its images are enciphered.
  if (TdbGuardResult(GetServices(), [&] { Log->LogFirstMark(); return 0; }) < 0) {
    Log->Erase();
    return Fail(3, {Log->GetFileName()});
  }
  FRedoLog = std::move(Log);
  FPendingActions.clear();
  FLogHoldsEntries = false;
  FLogDirSynced = false;
  return 0;
}

int16_t TTdbBaseTable::MarkLogUndone() {
  if (TdbGuardResult(GetServices(), [&] { FRedoLog->LogUndone(); return 0; }) < 0)
    return Fail(3, {FRedoLog->GetFileName()});
  return 0;
}

int16_t TTdbBaseTable::CollectValues(const uint8_t* Record, TTdbBlobDataList& Values) {
  Values.clear();
  for (int16_t FieldNo = 1; FieldNo <= FColumnDefs.Count(); ++FieldNo) {
    TTdbBlockedBinaryFile* File = FileOfField(FieldNo);
    const int32_t Block = GetBlockIdx(Record, FieldNo);
    if (!File || Block <= 0) continue;
    TTdbBlobData Value;
    Value.FieldNo = FieldNo;
    std::string Bytes;
    int16_t Result = File->ReadString(Block, Bytes);
    if (Result < 0) return FailFile(Result, *File);
    if (FColumnDefs.GetColumnDef(FieldNo - 1)->GetColumnType() == ctWideMemo) {
      Value.WideData.resize((Bytes.size() + 1) / 2);
      for (size_t I = 0; I < Bytes.size(); ++I)
        Value.WideData[I / 2] = char16_t(Value.WideData[I / 2] | uint8_t(Bytes[I]) << (I % 2 ? 8 : 0));
    } else {
      Value.AnsiData = std::move(Bytes);
    }
    Values.push_back(std::move(Value));
  }
  return 0;
}

void TTdbBaseTable::LogAction(TTdbTableActionKind Kind, int32_t RecNo, const uint8_t* Image,
                              TTdbBlobDataList Values) {
  TLoggedAction Action{Kind, RecNo, {}, std::move(Values)};
  if (Image) Action.Image.assign(Image, Image + GetRecordSize());
  FPendingActions.push_back(std::move(Action));
}

int16_t TTdbBaseTable::WriteLogAhead(bool Synced) {
  // An undo's flush writes no entry: its mark says that the files hold the undo.
  // Otherwise the entries, and the mark with them: the page journal, on disk before
  // both, takes both back when the pages do not follow.
  int16_t Result = 0;
  if (FMarkUndone) {
    Result = MarkLogUndone();
  } else {
    Result = int16_t(TdbGuardResult(GetServices(), [&] {
      TTdbRedoLog::TBatch Batch(*FRedoLog);
      for (const TLoggedAction& Action : FPendingActions) {
        TTdbRedoBlobList Values;
        for (const TTdbBlobData& Value : Action.Values)
          Values.push_back({Value.FieldNo, FColumnDefs.GetColumnDef(Value.FieldNo - 1)->GetColumnType() == ctWideMemo,
                            Value.AnsiData, Value.WideData});
        if (Action.Kind == takInsert) FRedoLog->LogInsert(uint32_t(Action.RecNo));
        else if (Action.Kind == takUpdate) FRedoLog->LogUpdate(uint32_t(Action.RecNo), Action.Image, Values);
        else FRedoLog->LogDelete(uint32_t(Action.RecNo), Action.Image, Values);
      }
      FRedoLog->LogFlushed();
      Batch.Write();
      return 0;
    }));
    if (Result < 0) return Fail(3, {FRedoLog->GetFileName()});
    FPendingActions.clear();
    FLogHoldsEntries = true;
  }
  if (Result < 0 || !Synced) return Result;
  // On disk before the pages, and the log's name with it the first time.
  const std::u16string& Name = FRedoLog->GetFileName();
  if (!FRedoLog->Sync() || (!FLogDirSynced && !TTdbPageJournal::SyncDirectoryOf(RedoLogFileSystem(), Name)))
    return Fail(3, {Name});
  FLogDirSynced = true;
  return 0;
}

// ---------------------------------------------------------------------------
// Undo.

// Every memo and blob column gets a value: the logged one, or none (a column that
// had no value before the change loses the one it got).
static TTdbBlobDataList AllValues(const TTdbRedoBlobList& Logged, const std::vector<int16_t>& Columns) {
  TTdbBlobDataList Values;
  for (int16_t FieldNo : Columns) {
    auto Found = std::find_if(Logged.begin(), Logged.end(), [&](const TTdbRedoBlob& V) { return V.FieldNo == FieldNo; });
    if (Found != Logged.end()) Values.push_back({FieldNo, Found->AnsiData, Found->WideData});
    else Values.push_back({FieldNo, {}, {}});
  }
  return Values;
}

int16_t TTdbBaseTable::UndoAction(const TTdbRedoLog& Log) {
  const int32_t RecNo = int32_t(Log.GetLastActionRecordNo());
  const int32_t Count = GetRecordCount();
  std::vector<int16_t> ValueColumns;
  for (int16_t FieldNo = 1; FieldNo <= FColumnDefs.Count(); ++FieldNo)
    if (FileOfField(FieldNo)) ValueColumns.push_back(FieldNo);
  std::vector<uint8_t> Image(Log.GetLastActionRecBuffer().begin(), Log.GetLastActionRecBuffer().end());
  Image.resize(size_t(GetRecordSize()));
  const TTdbBlobDataList Values = AllValues(Log.GetLastActionBlobs(), ValueColumns);
  std::vector<uint8_t> Current(static_cast<size_t>(GetRecordSize()));
  switch (Log.GetLastActionKind()) {
    case takInsert:
      // An insertion that never reached the file leaves nothing to take back.
      if (FDataFile->CanDelete()) return FDataFile->ReadRecord(RecNo, Current.data()) >= 0 ? DeleteRecord(nullptr, RecNo) : int16_t(0);
      return RecNo >= 1 && RecNo <= Count ? DeleteRecord(nullptr, RecNo) : int16_t(0);
    case takUpdate: {
      if (!FDataFile->CanDelete() && (RecNo < 1 || RecNo > Count)) return Fail(TdbErrRecordNotFound, {});
      int16_t Result = FDataFile->ReadRecord(RecNo, Current.data());
      if (Result < 0) return Result;
      // The record's present values are the ones replaced (and freed).
      for (int16_t FieldNo : ValueColumns) SetBlockIdx(Image.data(), FieldNo, GetBlockIdx(Current.data(), FieldNo));
      return ReplaceRecord(Image.data(), nullptr, &Values, RecNo);
    }
    case takDelete: {
      for (int16_t FieldNo : ValueColumns) SetBlockIdx(Image.data(), FieldNo, 0);  // freed by the deletion
      // A record of a B+ organised table goes back under its id; nothing moved.
      if (FDataFile->CanDelete() || RecNo > Count) {
        int32_t Appended = AppendRecord(Image.data(), &Values);
        return Appended < 0 ? int16_t(Appended) : Appended == RecNo ? int16_t(0) : Fail(TdbErrRecordNotFound, {});
      }
      // The record moved into the deleted one's number goes back to the end, and the
      // deleted record back to its number; the moved record keeps its values.
      int16_t Result = FDataFile->ReadRecord(RecNo, Current.data());
      if (Result < 0) return Result;
      int32_t Appended = AppendRecord(Current.data(), nullptr);
      if (Appended < 0) return int16_t(Appended);
      FKeepReplacedValues = true;
      Result = ReplaceRecord(Image.data(), nullptr, &Values, RecNo);
      FKeepReplacedValues = false;
      return Result;
    }
    default:
      return Fail(2, {Log.GetFileName()});
  }
}

int16_t TTdbBaseTable::ReplayLog(bool FilesMayDisagree) {
  int16_t Result = BeginWrite(true);
  if (Result < 0) return Result;
  FRollingBack = true;
  auto AppendOnly = [&](bool Value) {
    if (FMemo) FMemo->SetAppendOnly(Value);
    if (FBlob) FBlob->SetAppendOnly(Value);
  };
  // The memo file may hold a later flush than the records (or the other way round):
  // blocks its free list offers may be the values of records on disk, and chains
  // the undo would free may be shared with live ones.
  if (FilesMayDisagree) AppendOnly(true);
  // An open that undid this log and died before removing it left the mark that its
  // undo is on disk; unless a page journal was put back, which takes the pages back
  // to before that undo, there is nothing left to take back.
  const bool Undone = FilesMayDisagree && !FPagesRestored && FRedoLog->EndsUndone();
  Result = int16_t(TdbGuardResult(GetServices(), [&]() -> int16_t {
    // Entries after the log's last mark were written for a flush that never reached
    // the files: taking back what never happened would undo it twice (a deleted row
    // would come back twice). A flush writes its entries with their mark, after the
    // page journal; a journal put back at the open cut both away. An older version
    // marked after the pages and set the data file's index mark, on its own, before
    // any record page: a set mark (or an older log, without marks) leaves every entry
    // taken for written. In the session the pages hold them all.
    bool OnDisk = !FilesMayDisagree || FRecordPagesInDoubt || !FRedoLog->MarksFlushes();
    while (!Undone && FRedoLog->ReadPriorAction()) {
      if (FRedoLog->GetLastActionKind() == takFlushed) {
        // An undone mark the journal overrode says nothing of the entries.
        if (FRedoLog->GetLastActionRecordNo() != TTdbRedoLog::UndoneMarkNo) OnDisk = true;
        continue;
      }
      if (!OnDisk) continue;
      int16_t Step = UndoAction(*FRedoLog);
      if (Step < 0) return Step;
    }
    return 0;
  }));
  FRollingBack = false;
  if (FilesMayDisagree) {
    AppendOnly(false);
    FFreeAfterFlush.clear();  // the reclaim below frees exactly what no record uses
    if (Result >= 0) Result = ReclaimValueBlocks();
  }
  FMarkUndone = !Undone;
  if (Result >= 0) Result = Flush(0);
  FMarkUndone = false;
  if (Result >= 0) {
    if (FRedoLog->Erase() < 0) Result = Fail(3, {FRedoLog->GetFileName()});
  } else {
    // What the undo changed is dropped, so that the pages on disk and the log that is
    // kept still agree, and the next open can try again.
    Undo();
    FRedoLog->Close();
    FPageJournal.reset();  // kept on disk, for the next open
  }
  FRedoLog.reset();
  EndWrite();
  NotifyRelationChanged();
  return Result;
}

int16_t TTdbBaseTable::JoinTransaction() {
  std::lock_guard Guard(FLockingMutex);
  if (FRedoLog || FWriteLocks == 0 || GetServices().GetIsolationLevel() == tilNone || GetTemporary() || FRollingBack)
    return 0;
  return StartRedoLog();
}

int16_t TTdbBaseTable::UndoModifications() {
  std::lock_guard Guard(FLockingMutex);
  int16_t Result = 0;
  if (FRedoLog) {
    FWriteError = 0;
    // Afterwards the log covers every change, and the pages on disk match it.
    Result = Flush(0);
    if (Result >= 0) Result = ReplayLog(false);
  }
  ReleaseKeptLocks();
  return Result;
}

// While its log is on disk the transaction is not committed (the next open would
// take it back): a log that cannot be removed leaves it open, log held and locks
// kept, to be committed again or undone.
int16_t TTdbBaseTable::CommitModifications() {
  std::lock_guard Guard(FLockingMutex);
  if (FRedoLog) {
    const int16_t Result = FLogHoldsEntries ? CommitLogged() : CommitUnlogged();
    if (Result < 0) return Result;
    FRedoLog.reset();
    FPendingActions.clear();
    FWriteError = 0;  // every change written: an earlier failed flush is settled
  }
  ReleaseKeptLocks();
  return 0;
}

// Some of the transaction's pages are on disk, taken back by the entries logged:
// every page first (a session that dies before the log is gone is rolled back), then
// the log, whose removal is made durable before the commit answers.
int16_t TTdbBaseTable::CommitLogged() {
  if (int16_t Result = Flush(0); Result < 0) return Result;
  const std::u16string Name = FRedoLog->GetFileName();
  if (FRedoLog->Erase() < 0) return Fail(3, {Name});
  if (Durable() && !TTdbPageJournal::SyncDirectoryOf(RedoLogFileSystem(), Name)) return Fail(3, {Name});
  return 0;
}

// Nothing of the transaction is on disk yet, and its log holds no entry: the commit's
// flush is one change by itself (all or nothing), which needs no entry on disk. The
// log goes first: a log that cannot go leaves nothing changed; one that comes back
// after a power cut holds nothing to take back. A flush that fails leaves the
// transaction open over a new log, as before.
int16_t TTdbBaseTable::CommitUnlogged() {
  if (FRedoLog->Erase() < 0) return Fail(3, {FRedoLog->GetFileName()});
  FCommitUnlogged = true;
  const int16_t Result = Flush(0);
  FCommitUnlogged = false;
  if (Result < 0) {
    // Made again without touching the error the flush left: failing, no entry can be
    // logged, and an undo has only cached changes to drop (and a journal to put back).
    try {
      if (FRedoLog->NewFile() >= 0) FRedoLog->LogFirstMark();
    } catch (const ETdbEngine&) {
    }
    FLogDirSynced = false;
  }
  return Result;
}

int16_t TTdbBaseTable::MarkCommitGroup(uint32_t GroupId) {
  std::lock_guard Guard(FLockingMutex);
  if (!FRedoLog) return 0;
  if (!FPendingActions.empty()) return Fail(3, {FRedoLog->GetFileName()});  // not flushed whole
  if (TdbGuardResult(GetServices(), [&] { FRedoLog->LogGroupMark(GroupId); return 0; }) < 0 || !FRedoLog->Sync())
    return Fail(3, {FRedoLog->GetFileName()});
  return 0;
}

void TTdbBaseTable::EndCommittedGroup() {
  std::lock_guard Guard(FLockingMutex);
  if (FRedoLog) {
    if (FRedoLog->Erase() < 0) FRedoLog->Close();
    FRedoLog.reset();
    FPendingActions.clear();
  }
  ReleaseKeptLocks();
}

int16_t TTdbBaseTable::ReclaimValueBlocks() {
  if (!FMemo && !FBlob) return 0;
  std::vector<int32_t> MemoFirsts, BlobFirsts;
  int16_t Result = ForEachRecord([&](int32_t, const uint8_t* Record) {
    for (int16_t FieldNo = 1; FieldNo <= FColumnDefs.Count(); ++FieldNo) {
      TTdbBlockedBinaryFile* File = FileOfField(FieldNo);
      const int32_t Block = File ? GetBlockIdx(Record, FieldNo) : 0;
      if (Block > 0) (File == FMemo.get() ? MemoFirsts : BlobFirsts).push_back(Block);
    }
    return int16_t(0);
  });
  if (Result >= 0 && FMemo && (Result = FMemo->ReclaimUnreachable(MemoFirsts)) < 0) return FailFile(Result, *FMemo);
  if (Result >= 0 && FBlob && (Result = FBlob->ReclaimUnreachable(BlobFirsts)) < 0) return FailFile(Result, *FBlob);
  return Result;
}

int16_t TTdbBaseTable::MarkHotLogOnDisk() {
  if (!FRecordPagesInDoubt) return 0;
  auto Log = MakeRedoLog();
  // A log marked undone needs no more marks (and would lose that one's meaning).
  if (!RedoLogFileSystem().FileExists(Log->GetFileName()) || Log->Open() < 0 || !Log->MarksFlushes() ||
      Log->EndsUndone())
    return 0;
  if (TdbGuardResult(GetServices(), [&] { Log->LogFlushed(); return 0; }) < 0) return Fail(3, {Log->GetFileName()});
  return 0;
}

// A log whose file can be opened for exclusive use belongs to no live session: its
// session died within a transaction, and the table is taken back to the state
// before it. The log of a live transaction stays open in its session.
int16_t TTdbBaseTable::RollBackHotLog() {
  auto Log = MakeRedoLog();
  if (!RedoLogFileSystem().FileExists(Log->GetFileName()) || GetReadOnly()) return 0;
  // One that holds no entry (made by a session that died before its header was on
  // disk, or cut back with a journal put back) has nothing to take back.
  if (Log->EraseIfEmpty() || Log->Open() < 0) return 0;
  // The log of a transaction over several tables whose commit record is on disk was
  // committed: the pages hold it, and only the log is left to remove.
  if (const uint32_t Group = Log->EndingGroupMark();
      Group && TdbGroupCommitted(RedoLogFileSystem(), Log->GetFileName(), Group)) {
    if (Log->Erase() < 0) return Fail(3, {Log->GetFileName()});
    TdbForgetCommittedLog(RedoLogFileSystem(), Log->GetFileName(), Group);
    return 0;
  }
  FRedoLog = std::move(Log);
  FPendingActions.clear();
  TTdbServices& Services = GetServices();
  const TTdbIsolationLevel Isolation = Services.GetIsolationLevel();
  Services.SetIsolationLevel(tilNone);
  int16_t Result = ReplayLog(true);
  Services.SetIsolationLevel(Isolation);
  return Result;
}

}  // namespace tdb
