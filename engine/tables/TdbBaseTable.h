// Stored tables: the relation over one heap data file, its memo and blob files and
// its index files.
//
// TTdbBaseTable creates and opens the files of a table, reads and enumerates its
// records, appends, replaces and deletes them while keeping every open index in
// step, checks unique indexes and check conditions before it writes, and keeps memo
// and blob values in the memo file (8-bit texts) and the blob file (bytes and
// UTF-16 wide memos). Deleting a record moves the last record into its number, so
// record numbers stay 1 to RecordCount; listeners hear of it as RecordDeleted(n,
// moved). The files are found through one file system, given at construction: an
// operating-system file system for a directory database (names resolved without
// regard to case where the file system does so), or the container of a single-file
// database, whose members the table's files then are.
//
// Order of a write, so that a failure leaves the table consistent: memo and blob
// values are written first (a failure leaves at most unreferenced blocks), then the
// data file, then the indexes; an index insertion that fails removes what was
// inserted before it and gives the data-file change back. Values a write or a
// deletion no longer needs are freed last.
//
// Locks are nested counters kept by this object (an upgrade inside a plain read is
// refused with 104). A table given a lock file system (SetLockFileSystem) shares its
// files with other sessions and processes through the table's lock file: the counts
// map onto a level held in the lock file (read, upgrade, write), record edit locks
// are entered there, deletions that move a record are written to the move file, and
// each full lock request looks for changes made by others (the caches are then
// dropped and the moves replayed to the listeners). Without one the object assumes
// it is the table's only user.
//
// Flushes: a flush writes every file of the table that changed (memo, blob, data,
// indexes) as one change, whole or not at all when the process dies, a write fails or
// the power goes. The page journal (TdbPageJournal.h) takes the stored bytes of every
// tile the flush overwrites first; a container, whose updates are whole already, needs
// it only when the redo log is written too. With a syncing file system (the default;
// see TdwFileSystem::SetSynchronous) the change is on disk when the flush answers.
//
// Transactions: while the session's isolation level is not tilNone, the first write
// lock starts a redo log, and every insertion, update and deletion is kept with its
// before-image. Entries reach the log file within the flush that writes their pages,
// after the page journal and before any page, so the log on disk always covers what
// is on disk. CommitModifications flushes and erases the log (a transaction that never
// flushed before its commit needs no entry on disk at all: its commit is one change);
// UndoModifications replays it backwards; a table opened over a log left by a dead
// session rolls it back, and a rollback that fails keeps the log and reports the
// failure.
//
// Ownership: the table owns its data, memo, blob and index files, its cipher, its
// lock file login and its redo log; the services, the page manager and the file
// systems are borrowed and must outlive it. One session's thread uses it at a time,
// except CheckUnlock, which the session's unlock thread may call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "TdbBlobFile.h"
#include "TdbDataFile.h"
#include "TdbIndexFile.h"
#include "TdbLocks.h"
#include "TdbPageJournal.h"
#include "TdbRelation.h"
#include "dwCrypt.h"

namespace tdb {

class TTdbBaseTable;

// One index of a table over its index file: the relation builds and compares the
// keys; the file keeps the items (record number, then key) in the relation's order.
class TTdbTableIndex : public IRelationIndexFile {
 public:
  TTdbTableIndex(TTdbBaseTable& Table, std::unique_ptr<TTdbIndexFile> File);
  const TTdbSortDef& GetIndexDef() const override { return *FFile->GetIndexDef(); }
  const std::u16string& GetName() const override { return FFile->GetName(); }
  bool IsSameName(std::u16string_view Name) const override { return FFile->IsSameName(Name); }
  bool IsOpen() const override { return FFile->IsOpen(); }
  bool IsAutomatic() const override { return FFile->IsAutomatic(); }
  int32_t GetKeySize() const override { return FFile->GetKeySize(); }
  TTdbLongIndexInfo& GetWorkInfo(int N) override { return FWork[size_t(N & 1)]; }
  bool Suche_Index(const TTdbLongIndexInfo& Key, TTdbLongIndexInfo& Found) override;
  bool ClearEntries() override { return FFile->Clear_Index() >= 0; }
  bool AddEntry(const TTdbLongIndexInfo& Entry) override { return FFile->Add_Index(ItemOf(Entry)) >= 0; }

  TTdbIndexFile& File() { return *FFile; }
  // The item of an entry and back.
  static std::vector<uint8_t> ItemOf(const TTdbLongIndexInfo& Info);
  static void InfoOf(std::span<const uint8_t> Item, TTdbLongIndexInfo& Info);
  // The entry of a record for this index.
  std::vector<uint8_t> ItemOfRecord(const uint8_t* Record, int32_t RecNo);
  // 0 inserted, or a negative code (already recorded).
  int16_t Insert(const uint8_t* Record, int32_t RecNo);
  int16_t Remove(const uint8_t* Record, int32_t RecNo);
  // Walks: 0 found, 1 none further, negative on error.
  int16_t First(TTdbLongIndexInfo& Info);
  int16_t Last(TTdbLongIndexInfo& Info);
  int16_t Next(TTdbLongIndexInfo& Info);
  int16_t Prev(TTdbLongIndexInfo& Info);
  // Writes the file's changed pages; 0 or the file's negative code. Changed tells
  // whether the file may hold changes no flush wrote yet (a change by any client of
  // its storage since this object's last flush counts).
  int16_t Flush() { return FFile->Flush(); }

 private:
  static bool Less(const uint8_t* X, int32_t XSize, const uint8_t* Y, int32_t YSize, bool& Unique, void* Param);
  int16_t Walk(TTdbLongIndexInfo& Info, int16_t (TTdbIndexFile::*Step)(std::vector<uint8_t>&));
  // For the length of one search or walk step: integer keys compare through
  // FIntegerOrder. Only this index's keys are compared meanwhile, and its
  // definition cannot change.
  class TIntegerOrderPin {
   public:
    explicit TIntegerOrderPin(TTdbTableIndex& Index);
    ~TIntegerOrderPin();

   private:
    TTdbTableIndex& FIndex;
  };

  TTdbBaseTable& FTable;
  std::unique_ptr<TTdbIndexFile> FFile;
  TTdbLongIndexInfo FWork[2];
  TTdbKeyCompareParam FOrder;
  TTdbRelation::TIntegerKeyOrder FIntegerOrder;  // Count 0 outside a pinned operation
  std::vector<uint8_t> FItem;
};

class TTdbBaseTable : public TTdbRelation {
 public:
  static constexpr int32_t KMaxIndexSlots = 50;
  static constexpr int32_t KMaxIndexSlotsBelow4 = 15;
  static constexpr uint16_t RightRecordIds = 1;
  static constexpr uint16_t RightReplace = 2;
  static constexpr uint16_t RightExclusive = 256;

  TTdbBaseTable(TTdbServices& Services, TTdbPageManager& PageManager, TdwFileSystem& FileSystem);
  ~TTdbBaseTable() override;

  // ---- Definition (before NewFile).
  void SetFileName(const std::u16string& Value) { FFileName = Value; }
  const std::u16string& GetFileName() const { return FFileName; }
  void SetLevel(int16_t Value) { FLevel = Value; }
  void SetCapacity(int32_t Value) { FCapacity = Value; }
  const std::u16string& GetCollationName() const { return FCollationName; }
  void SetCollationName(const std::u16string& Value) { FCollationName = Value; }
  TdwCryptor& GetCryptor() { return FCryptor; }
  TTdbColumnDefs& ColumnDefs() { return FColumnDefs; }
  // Adds a column at the table's level: a type code, an expression (a default value,
  // or with option tcoCalculation a calculation; for Link and Relation columns the
  // linked table), a collation (for a record id its index specification), option
  // bits and a size (string length, float scale, time precision, record id start
  // value). 0, or the negated error: 59, 65, 71, 73, 117, 138, 143, 173.
  int16_t AddColumn(const std::u16string& Name, int16_t ColumnType, const std::u16string& Source,
                    const std::u16string& CollationName, uint32_t Options, int32_t Size);
  TTdbNamedDefs& CheckDefs() { return FChecks; }
  TTdbNamedDefs& KeyDefs() { return FKeyDefs; }
  // The name of the index of `Key`, candidate key number `KeyNo` from 0 (the
  // key's own name, else "sys_Primary", or "sys_Unique" and KeyNo + 1), and the
  // slot of the index that keeps key `KeyNo` of this open table (NoIndexNo when
  // none does).
  static std::u16string KeyIndexName(const TTdbCandidateKeyDef& Key, int32_t KeyNo);
  int16_t KeyIndexNo(int32_t KeyNo);
  TTdbNamedDefs& ForeignKeyDefs() { return FForeignKeyDefs; }
  // Creates data file, memo and blob files as the columns ask, with no records;
  // the table is then active with the rights of its creator.
  int16_t NewFile();
  // A fingerprint of the definitions stored in table file `FileName` of `Files`
  // (columns, keys, checks, foreign keys), read without opening the table: it
  // changes whenever another session or process gives the table new definitions
  // (an ALTER writes a new file). 0 when the file cannot be read: unknown. Reads
  // the header and the structure block only, without the key of an enciphered table.
  static uint64_t DefinitionStamp(TdwFileSystem& Files, const std::u16string& FileName);

  // The memo and blob files and the data file (for checks and tools).
  TTdbMemoFile* GetMemoFile() { return FMemo.get(); }
  TTdbBlobFile* GetBlobFile() { return FBlob.get(); }
  TTdbDataFile* GetDataFile() { return FDataFile.get(); }
  TdwFileSystem& GetFileSystem() { return FFileSystem; }

  // ---- Sharing with other sessions and processes (set before Open or NewFile).
  // The lock, move and redo files are kept in FileSystem under AccessName, a path
  // without extension: the table file's own for a directory database, and
  // "<container without extension>!<table>" in the directory of the container for a
  // single-file database. Tables opened exclusively (rights 256) or with rights 1024
  // use no lock file. The session needs a station number (else error 107).
  void SetLockFileSystem(TdwFileSystem* FileSystem, const std::u16string& AccessName);
  TTdbLockFile* GetLockFile() { return FLockFile.get(); }
  // The level this object holds in the lock file.
  TTdbTableLockType GetHeldLock() const { return FUnlockAction; }
  // Off (the default): a lock-file level no count needs is given up at once. On:
  // End... calls keep it, and the session's unlock thread calls CheckUnlock.
  // With delayed unlocking the unlock thread also takes back the read counts walkers
  // keep between their steps, so walkers may keep them.
  void SetUnlockDelayed(bool Value) {
    FUnlockActive = Value;
    GetWalkReads()->SetKeepBetweenSteps(Value);
  }
  // Gives up lock-file levels no count needs when at least 10 ms passed since the
  // last End... call (Ticks: a millisecond count as from TickCount). Any thread.
  void CheckUnlock(uint32_t Ticks);
  static uint32_t TickCount();
  // The 1-in-3000 early release of End... calls draws from this (default: a
  // generator of the object's own); the answer is taken modulo 3000.
  void SetRandom(std::function<uint32_t()> Value) { FRandom = std::move(Value); }

  // ---- Transactions.
  bool HasRedoLog() const { return FRedoLog != nullptr; }
  // Inside a transaction, a table whose write count is held already (a
  // statement's) starts its redo log now, as its first write lock would have: the
  // changes from here on can be undone. 0, or the log's error.
  int16_t JoinTransaction();
  // Flushes the table (entries first, then pages), erases the redo log and gives up
  // the locks the isolation level kept.
  int16_t CommitModifications();
  // Undoes every logged change from the newest back, erases the log and gives up
  // the kept locks. A step that fails ends the undo with its error and keeps the log
  // on disk, so that the next open tries again. A write error still waiting to be
  // reported is settled by it: the undo takes back what that write lost.
  int16_t UndoModifications();
  // A transaction over several tables commits as one (TdbCommitRecord.h). Once the
  // table is flushed, its redo log gets the group's mark and is synced: 0 or the error.
  int16_t MarkCommitGroup(uint32_t GroupId);
  // Once the group's commit record is durable: the log goes, and the kept locks. A log
  // that cannot be removed is left unheld, for the record to settle at the next open.
  void EndCommittedGroup();
  // The redo log's file and its file system (the log must be open).
  const std::u16string& GetRedoLogName() const { return FRedoLog->GetFileName(); }
  TdwFileSystem& GetRedoLogFileSystem() { return RedoLogFileSystem(); }
  // The names of every file of the table: data, indexes, memo, blob.
  std::vector<std::u16string> GetFileNames();
  // Lock counts held by this object.
  int32_t GetReadLocks() const { return FReadLocks; }
  int32_t GetEditLocks() const { return FEditLocks; }
  int32_t GetUpgradeLocks() const { return FUpgradeLocks; }
  int32_t GetWriteLocks() const { return FWriteLocks; }

  // ---- Relation operations.
  void ClearStructure() override;
  std::u16string GetIndexDirectory(TTdbIndexKind Kind) override;
  TTdbEncryption* GetEncryption() override;
  bool GetActive() override { return FDataFile && FDataFile->IsOpen(); }
  bool GetReadOnly() override { return (FRights & 15) == 0; }
  bool GetExclusive() override { return (FRights & RightExclusive) != 0; }
  std::u16string GetFullName() override { return FFileName; }
  std::u16string GetName() override { return CalcStdTableName(FFileName); }
  int16_t GetLevel() override { return FLevel; }
  int32_t GetRecordSize() override { return FColumnDefs.RecordSize(); }
  int32_t GetRecordCount() override { return FDataFile ? FDataFile->GetRecordCount() : 0; }
  int32_t GetConstraintCount() override { return FChecks.Count(); }
  TTdbCheckDef* GetConstraint(int32_t Index) override;
  int32_t GetIntegrityRuleCount() override { return FForeignKeyDefs.Count(); }
  TTdbForeignKeyDef* GetIntegrityRule(int32_t Index) override;
  void IndexDeleted(TTdbIndexNo IndexNo) override;
  int16_t DoOpen(bool Force) override;
  int16_t DoClose() override;
  int16_t InitIndex(const std::u16string& IndexName, const TTdbSortDef* IndexDef) override;
  IRelationIndexFile* GetIndexFile(TTdbIndexNo IndexNo) override;
  int16_t BeginRead(bool Wait) override;
  int16_t BeginUpgrade(bool Wait) override;
  int16_t BeginWrite(bool Wait) override;
  int16_t BeginExclusive() override;
  int16_t NewIndex(const std::u16string& IndexName, const TTdbSortDef& IndexDef, int32_t Capacity,
                   const TTdbProgressFunction& ProgFun) override;
  int16_t RemoveInd(TTdbIndexNo IndexNo) override;
  void IndexAdded() override;
  TdwFileSystem* GetIndexFileSystem(TTdbIndexKind) override { return &FFileSystem; }
  int32_t GetBlobLength(int16_t FieldNo, int32_t BlockIdx) override;
  int32_t GetMemoLength(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                         std::u16string& MemoStr) override;
  // The stored bytes of a memo (in its column's code page) that ReadMemoString
  // widens: a reader that keeps 8-bit text takes them as they are.
  int16_t ReadMemoBytes(int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf, std::string& Bytes);
  int16_t GetBlobType(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadBlobData(int16_t FieldNo, int32_t BlockIdx, std::string& BlobData) override;
  int16_t ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, std::u16string& BlobData) override;
  const TTdbSortDef* GetNativeSortDef() override { return &FNativeSortDef; }
  int16_t Check(TTdbRelation* ReportRelation, const TTdbProgressFunction& ProgFun) override;
  bool CanRealDelete() override { return FDataFile && FDataFile->CanDelete(); }
  int16_t Setup(bool Force) override;
  int16_t ClearDat() override;
  int16_t Flush(int32_t NewFileSize) override;
  // Drops this object's unwritten changes of every file; a flush that failed among
  // the files is put back first (from the page journal it left), so that the files
  // and the cache hold the state before it. A write error still to be reported is
  // settled with it.
  int16_t Undo() override;
  std::u16string GetBlobBaseDir(int16_t) override { return GetIndexDirectory(tikUser); }
  int16_t GetBaseField(int16_t FieldNo, std::u16string& TableName, std::u16string& ColumnName) override;
  int32_t GetCapacity() override { return FCapacity; }
  int16_t MoveIndex(TTdbIndexNo IndexNoFrom, TTdbIndexNo IndexNoTo) override;
  bool FindFirstIndexInfo(TTdbIndexNo IndexNo, TTdbLongIndexInfo& Value) override;
  bool FindNextIndexInfo(TTdbIndexNo IndexNo, TTdbLongIndexInfo& Value) override;
  bool FindLastIndexInfo(TTdbIndexNo IndexNo, TTdbLongIndexInfo& Value) override;
  bool FindPrevIndexInfo(TTdbIndexNo IndexNo, TTdbLongIndexInfo& Value) override;
  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t RecNo) override;
  int32_t GetPrevRecordNo(int32_t RecNo) override;
  int32_t GetLastRecordNo() override;
  int16_t SetAutoNum(uint8_t* RecBuffer) override;
  int16_t AdjustRecordId(uint8_t* RecBuffer) override;
  int16_t CancelAutoNum(int32_t RecordId) override;
  int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) override;
  int16_t ReadRecordCounted(int32_t RecNo, uint8_t* RecBuffer) override;
  bool GetRecordsChangeCount(uint64_t& Count) override;
  int32_t ReadRecordRunCounted(int32_t RecNo, int32_t Count, uint8_t* Records) override {
    return FDataFile->ReadRecordRun(RecNo, Count, Records);
  }
  int16_t InitRecord(uint8_t* RecBuffer, bool Preset) override;
  int32_t AppendRecord(uint8_t* RecBuffer, const TTdbBlobDataList* Blobs) override;
  int16_t ReplaceRecord(uint8_t* RecBuffer, const uint8_t* OrigRecBuffer, const TTdbBlobDataList* Blobs,
                        int32_t RecNo) override;
  int16_t DeleteRecord(uint8_t* RecBuffer, int32_t RecNo) override;
  int16_t BerechneFormeln(uint8_t* RecordPtr, TTdbCalculationPurposes Purposes) override;
  int32_t ReadNextRecordId() override;
  int16_t WriteMemoString(uint8_t* RecordPtr, int16_t FieldNo, std::u16string_view MemoStr) override;
  int16_t WriteBlobData(uint8_t* RecordPtr, int16_t FieldNo, std::string_view BlobData) override;
  int16_t WriteBlobDataWide(uint8_t* RecordPtr, int16_t FieldNo, std::u16string_view BlobData) override;
  int16_t DoGetLinkString(int32_t RecordId, std::u16string& Str) override;
  TTdbSortNo FindIndex(const TTdbSortDef& IndexDef, TTdbIndexFindOptions Options, bool& Reverse) override;
  using TTdbRelation::FindIndex;
  // The records were written in the order of `Order` (a definition made for this
  // table), as a computed result is: the native order (access 100) answers for it
  // while no record is added, changed or deleted. The claim is checked against the
  // keys the first time it is asked for (a text column may compare otherwise here
  // than where the rows were ordered) and dropped when it does not hold.
  void SetRecordOrder(const TTdbSortDef& Order);
  int16_t FindFtIndexNo(const std::vector<int16_t>&) override { return -1; }
  std::u16string GetRealIndexName(std::u16string_view IndexName) override { return std::u16string(IndexName); }
  int16_t GetFullTextIndexNo(std::u16string_view) override { return -1; }
  int16_t SearchFullText(const std::vector<int16_t>& Columns, std::u16string_view SearchExpression,
                         TTdbFulltextResult& FulltextResult, int32_t Mode,
                         const TTdbProgressFunction& ProgressFun) override;
  int32_t NetUsers() override;
  int32_t CountReadLocks() override;
  int32_t CountWriteLocks() override;
  // 1 when another session changed the table since this object last looked (it is
  // then refreshed), else 0; always 0 without a lock file. While this object holds
  // a level in the lock file no other session can write, so after one look under
  // the level the lock file is not read again until the level is given up.
  int16_t CheckUpdate() override;
  int16_t EndRead() override;
  int16_t EndUpgrade() override;
  int16_t EndWrite() override;
  // After a statement's last write: writes a shared table's changes that delayed
  // unlocking would write later; the flush's result. The session's thread.
  int16_t FlushEndedWrites();
  int16_t EndExclusive() override;
  int16_t CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) override;
  int16_t CheckEditUnderWrite(int32_t RecordNo, IRelationListener* ExcludedAccessor) override;
  int16_t SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) override;
  int16_t EndEdit(int32_t RecordNo) override;
  int16_t UpdateTable(int32_t TableChangeCount, int32_t RecordCount, int32_t IndexCount) override;

  // Every record readable, memo and blob chains valid and not shared, every index
  // holding exactly the table's records in order. Each defect is one line.
  std::vector<std::u16string> CheckTable();

 private:
  friend class TTdbTableIndex;
  std::unique_ptr<TTdbClientStorage> MakeStorage(const std::u16string& Name, TdwCryptor* Cryptor);
  // The data file of this table's name: B+ organised or a heap.
  std::unique_ptr<TTdbDataFile> MakeDataFile(bool BPlus);
  std::u16string SiblingName(std::u16string_view Extension) const;
  int16_t OpenBinaryFiles(bool Force);
  int16_t OpenListedIndexes();
  int16_t FollowListedIndexes();
  // Reads every record in physical order and hands it to Visit until Visit answers
  // a negative code; 0 or that code (or the data file's).
  int16_t ForEachRecord(const std::function<int16_t(int32_t RecNo, const uint8_t* Record)>& Visit);
  // Inserts the entries of every record into Index, in physical order.
  int16_t FillIndex(TTdbTableIndex& Index, const TTdbProgressFunction& ProgFun);
  // Fills every index again when the data file's mark says a flush died before the
  // index files followed the records (an older version's flush: the mark is only
  // cleared now).
  int16_t RebuildIndexesLeftBehind();
  // System indexes made or found at set-up. SystemIndex answers the slot of the
  // index, NoIndexNo when a read-only table has none, or a negative error.
  int16_t SystemIndex(const std::u16string& Name, const std::u16string& Specification, bool Unique);
  int16_t SetupKeyIndexes();
  int16_t SetupIdIndexes(bool Force);
  int16_t SetupLinkIndexes();
  int16_t SetupForeignKeys(bool Force);
  int32_t MaxIndexSlots() const { return FLevel >= 4 ? KMaxIndexSlots : KMaxIndexSlotsBelow4; }
  bool HasFreeIndexSlot() const;
  bool FreeIndexSlots();
  TTdbTableIndex* Index(int32_t IndexNo) const;
  // The data file's errors and memo/blob errors with the table's name.
  int16_t FailFile(int32_t Result, const TTdbBlockedBinaryFile& File);
  // Validation before a write: unique indexes (error 30) and checks (error 167).
  int16_t ValidateRecord(const uint8_t* Record, int32_t RecNo);
  // Writes the given memo and blob values into the record; the old block numbers
  // of the values replaced are collected for freeing after the write succeeded.
  int16_t WriteValues(uint8_t* Record, const TTdbBlobDataList* Blobs);
  int32_t WriteValue(uint8_t* Record, int16_t FieldNo, std::string_view Bytes);
  TTdbBlockedBinaryFile* FileOfField(int16_t FieldNo);
  void FreeValues(const uint8_t* Record, const uint8_t* Keep);
  // Frees a value once the records that referred to it are flushed (Flush does, in
  // the same change as the records).
  void FreeAfterFlush(TTdbBlockedBinaryFile& File, int32_t Block);
  void FreeReplacedValues();
  // The flush (see the top of this file): every changed file as one change.
  int16_t WriteChanges();
  // The storages of the table's files it may write, and those with changes to write.
  std::vector<TTdbClientStorage*> Storages();
  std::vector<TTdbClientStorage*> ChangedStorages();
  // Writes the changed files (in a container as one update).
  int16_t WriteFiles(const std::vector<TTdbClientStorage*>& Files);
  // Cuts trees to the pages they use before a journaled flush sees their sizes.
  int16_t TrimFiles();
  // The files live in a container, whose updates are whole by themselves.
  bool InContainer();
  // The flush's changes are synced (the file system's setting; temporary tables never).
  bool Durable();
  // Counts a change in the lock file before the first flush under a write level.
  int16_t AnnounceChange();
  // Lets the page journal go when the write level is given up or the table closes
  // (Remove: its file too, which only the holder of the write level may remove). One
  // that holds a change stays held.
  void ReleasePageJournal(bool Remove);
  // Inserts the record's entries into every open index; on failure removes those
  // already inserted and answers the error.
  int16_t InsertKeys(const uint8_t* Record, int32_t RecNo);
  // Removes the record's entries from every open index; on failure puts back those
  // already removed and answers the error.
  int16_t RemoveKeys(const uint8_t* Record, int32_t RecNo);
  // The stored memo and blob values of a record, one per column that has one.
  int16_t CollectValues(const uint8_t* Record, TTdbBlobDataList& Values);

  // Lock file (TdbBaseTable_Locks.cpp).
  int16_t LogIn();
  void LogOut();
  // Raises the held lock-file level to To: one attempt without waiting from the
  // read level, then settling and a full request.
  int16_t RaiseLevel(TTdbTableLockType To, bool Wait);
  int16_t RequestLevel(TTdbTableLockType To, bool Wait);
  // Gives up the lock-file level down to what the counts need (flushing when
  // leaving the write level).
  void SettleLocks();
  // 105 when a listener or another session edits the record; takes no lock.
  // A login to the lock file under this session's name and the given id.
  int16_t NewLockFileEntry(uint64_t SessionId, std::unique_ptr<TTdbLockFile>& Entry);
  // The record's edit lock in the lock file (105 when another session holds it), and
  // its release.
  int16_t LockEditedRecord(int32_t RecordNo);
  // CheckEdit and CheckEditUnderWrite: Announce says whether the lock file learns of
  // the edit (it always does when this object holds no write count).
  int16_t TakeEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor, bool Announce);
  // Whether another session may edit the record: false only while this object holds
  // the write level for a write count and the record was not edited elsewhere when
  // the lock file was last looked at under that level (else true).
  int16_t MayBeEditedElsewhere(int32_t RecordNo, bool& Maybe);
  // Tells other sessions that a deletion moved record From to To (From == To: the
  // last record went): at once, or with the next WritePendingMoves while this object
  // holds the write level.
  int16_t NoteRecordMove(uint32_t From, uint32_t To);
  int16_t WritePendingMoves();
  void EndAllEdits();
  void UnlockEditedRecord(int32_t RecordNo);
  // 117 (or 173 for a long name at level 6) when an enumeration's items break the
  // level's limits.
  int16_t CheckEnumItems(const std::u16string& Name, const std::u16string& Source, int32_t Count);
  int16_t CheckNotEditedElsewhere(int32_t RecordNo);
  // After a full request: refreshes the table when others changed it.
  void CheckForeignChanges();
  void NoteEnd(bool LastOfKind);
  // The counts an append starts with. Under a write count already held (a
  // statement's, a transaction's kept one) both its upgrade and write counts are
  // taken in one step: 1, given back by EndNestedAppend. Otherwise (none held, or
  // a write error waiting to be reported) BeginUpgrade's result: 0 or an error.
  int16_t BeginAppendLocks();
  void EndNestedAppend();
  int16_t ReplayMoves();
  uint64_t FSeenChangeCount = 0;
  bool FCheckedUnderLevel = false;  // CheckUpdate looked since the held level was taken

  // Redo log (TdbBaseTable_Transactions.cpp).
  struct TLoggedAction {
    TTdbTableActionKind Kind;
    int32_t RecNo;
    std::vector<uint8_t> Image;
    TTdbBlobDataList Values;
  };
  bool Logging() const { return FRedoLog && !FRollingBack; }
  int16_t StartRedoLog();
  // The commit of a transaction whose log holds entries, and of one whose log holds
  // none (see CommitModifications).
  int16_t CommitLogged();
  int16_t CommitUnlogged();
  void LogAction(TTdbTableActionKind Kind, int32_t RecNo, const uint8_t* Image, TTdbBlobDataList Values);
  // Within a flush, after the page journal and before any page: the pending entries
  // and a flush mark (or the mark of an undo's flush), written and, when Durable,
  // synced with the log's directory.
  int16_t WriteLogAhead(bool Durable);
  // Marks in the log that the files hold its undo (FMarkUndone's flush).
  int16_t MarkLogUndone();
  // Opens a log left by a session that is gone and rolls it back.
  int16_t RollBackHotLog();
  // While the data file's index mark says its record pages are in doubt: a log left
  // by a session that is gone gets a flush mark, before the repair clears the index
  // mark, so that every later open takes its entries for written, as this one does.
  int16_t MarkHotLogOnDisk();
  // Undoes the open log from its newest entry back. FilesMayDisagree: the log was
  // left by a process that died, maybe between the flushes of the table's files, so
  // the memo and blob files are written append-only meanwhile and their free lists
  // settled from the records afterwards.
  int16_t ReplayLog(bool FilesMayDisagree);
  // Frees exactly the memo and blob blocks that no record's value reaches.
  int16_t ReclaimValueBlocks();
  int16_t UndoAction(const TTdbRedoLog& Log);
  void ReleaseKeptLocks();
  // Runs an operation that raises engine errors (the lock file, record ids): 0, or
  // the error recorded and answered negated.
  template <class TBody>
  int16_t Raising(TBody&& Body) {
    return int16_t(TdbGuardResult(GetServices(), [&] {
      Body();
      return 0;
    }));
  }
  TTdbTableUsage LockUsage();
  std::unique_ptr<TTdbRedoLog> MakeRedoLog();
  bool IsRelTable() const;
  // The page journal beside the redo log (TdbPageJournal.h).
  std::u16string PageJournalName();
  // At the open, before the data file is read: puts back a journal left by a flush
  // that did not finish.
  int16_t RestorePageJournal();
  // Where the redo log lives: with the lock file, or beside the table.
  TdwFileSystem& RedoLogFileSystem() { return FLockFileSystem ? *FLockFileSystem : FFileSystem; }

  TdwFileSystem& FFileSystem;
  TTdbPageManager& FPageManager;
  std::u16string FFileName;
  int16_t FLevel = 6;
  int32_t FCapacity = 10000;  // the capacity a table gets unless set
  std::u16string FCollationName;
  TdwCryptor FCryptor;
  TTdbNamedDefs FKeyDefs, FChecks, FForeignKeyDefs;
  TTdbSortDef FNativeSortDef{u"Table_Default"};  // levels only while SetRecordOrder's claim holds
  bool FRecordOrderChecked = false;
  bool RecordOrderHolds();
  void ForgetRecordOrder() { FNativeSortDef.LevelCount = 0; }
  std::unique_ptr<TTdbDataFile> FDataFile;
  std::unique_ptr<TTdbMemoFile> FMemo;
  std::unique_ptr<TTdbBlobFile> FBlob;
  std::array<std::unique_ptr<TTdbTableIndex>, 52> FIndexFiles;
  std::recursive_mutex FLockingMutex;  // re-entrant: lock bookkeeping calls itself
  int32_t FReadLocks = 0, FUpgradeLocks = 0, FWriteLocks = 0, FExclusiveLocks = 0;
  // Counts an isolation level kept beyond their End... call, given up at the end
  // of the transaction.
  int32_t FKeptReadLocks = 0, FKeptWriteLocks = 0;
  TdwFileSystem* FLockFileSystem = nullptr;
  std::u16string FAccessName;
  std::unique_ptr<TTdbLockFile> FLockFile;
  TTdbTableLockType FUnlockAction = tltNone;
  bool FUnlockActive = false;
  std::atomic<uint32_t> FUnlockTime{0};
  std::function<uint32_t()> FRandom;
  bool FUpdating = false;  // UpdateTable is not re-entered
  std::unique_ptr<TTdbRedoLog> FRedoLog;
  std::vector<TLoggedAction> FPendingActions;
  bool FLogHoldsEntries = false;  // a flush wrote entries to the log: the files may hold its changes
  bool FLogDirSynced = false;     // the log's name is on disk (its directory synced)
  bool FCommitUnlogged = false;   // the commit's flush writes no entry: its log holds none
  bool FRecordPagesInDoubt = false;  // the index mark was found set at the open
  std::unique_ptr<TTdbPageJournal> FPageJournal;  // open while this object may write
  bool FPagesRestored = false;  // the open put an older journal back: the log's marks hold exactly
  bool FFilesMade = false;      // files were made since the last flush: their directory is synced
  bool FChangeAnnounced = false;  // counted in the lock file since the write level was taken
  bool FJournalStuck = false;  // a journal could not be put back: it holds until the next open
  uint64_t FFlushedDataChanges = 0;  // the data file's change count at the last flush
  bool FRollingBack = false;
  bool FMarkUndone = false;  // the flush ends an undo: its log is marked undone after the record pages
  bool FKeepReplacedValues = false;
  int32_t FEditLocks = 0;
  // The records this object edits (one accessor or cursor each), with their nesting
  // counts. In the lock file the first is held by this object's own entry
  // (FLockedRecord); each further one by an entry of its own, logged in for it.
  std::map<int32_t, int32_t> FEditedRecords;
  int32_t FLockedRecord = 0;
  std::map<int32_t, std::unique_ptr<TTdbLockFile>> FEditEntries;
  // The records other sessions' entries edited at the first look under the write
  // level held now (FEditedElsewhereKnown); forgotten when the level is given up.
  std::vector<int32_t> FEditedElsewhere;
  bool FEditedElsewhereKnown = false;
  // Record moves (From, To, ...) of deletions made under the write level held now,
  // appended to the move file before the level is given up (no other session reads
  // it before): one append for many deletions instead of one each.
  std::vector<uint32_t> FPendingMoves;
  int16_t FWriteError = 0;
  int32_t FFlushCounter = 0;
  std::vector<int32_t> FFreedAfterWrite;  // (field, block) pairs flattened
  std::vector<std::pair<TTdbBlockedBinaryFile*, int32_t>> FFreeAfterFlush;
  std::vector<uint8_t> FMoved, FOld;      // record images of a delete and a replace
  std::vector<uint8_t> FAppended;         // the caller's record as an append got it
};

}  // namespace tdb
