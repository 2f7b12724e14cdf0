// Relations: the one row-source interface of stored tables, views and result sets.
//
// TTdbRelation owns the column definitions and a record buffer, knows its indexes
// by number, builds and compares index keys, moves field values between record
// buffers and value cells, names its index and link files, and carries the
// locking and notification protocol through which sessions, cursors and
// accessors use a relation. Everything above the table layer reaches rows only
// through it. The virtual operations are declared in the order of their slots
// (the numbers in the comments); views group their behaviour by those numbers.
//
// Index files are reached through IRelationIndexFile, a narrow interface that
// the stored table implements over its trees: the relation builds and compares
// the keys itself, through the data types, and never depends on how a tree
// stores them.
//
// Ownership and threads: a relation belongs to one session and is used by the
// session's thread only. It borrows the services object (which must outlive it)
// and its listeners (each removes itself before it goes). The relation list at
// the end of this file is process-wide and may be read from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TdbBookmarks.h"
#include "TdbData.h"
#include "TdbDefinitions.h"
#include "TdbIndexFile.h"
#include "TdbServices.h"

namespace tdb {

class TTdbEncryption;
class TdwFileSystem;
class TTdbRelation;

// Relation indexes number a session's open relations. One rule holds for the
// whole engine: 1 to 253 are handed out to tables and views (the lowest free
// one first), 254 is the session's temporary relation and is never handed out,
// 255 is never used (a set of relation indexes still spans 0 to 255). So a
// session holds at most 253 relations of its own beside the temporary one.
using TTdbRltnIdx = uint8_t;
constexpr TTdbRltnIdx FirstRltnIdx = 1;
constexpr TTdbRltnIdx LastOpenRltnIdx = 253;
constexpr TTdbRltnIdx TemporaryRltnIdx = 254;

// Index numbers (255: none) and access identifiers (0-99 an index, 100 the
// native order, -1 no suitable order).
using TTdbIndexNo = uint8_t;
using TTdbSortNo = int16_t;
constexpr TTdbIndexNo FirstIndexNo = 0;
constexpr TTdbIndexNo NoIndexNo = 255;
constexpr TTdbSortNo LastIndexSortNo = 99;
constexpr TTdbSortNo NativeSortNo = 100;
constexpr TTdbSortNo NoSortNo = -1;

// The rights bit that allows dropping indexes that are not temporary, and the
// rights of tables a session created.
constexpr uint16_t RightDropIndex = 8;
constexpr uint16_t RightsOfCreator = 271;

// The level type code that stores, instead of a Link column's record id, the
// record number of the linked record.
constexpr int8_t LinkMarkerType = 25;

// An index entry: the record number, then the key bytes (at most 32768).
constexpr int32_t MaxIndexKeyBytes = 32768;
struct TTdbLongIndexInfo {
  int32_t DateiVerweis = 0;
  std::vector<uint8_t> Key;
};

// TTdbIndexKind (tikUnknown, tikUser, tikTemporary, tikAdl, tikConstraint) comes
// with the index files (TdbIndexFile.h), so that a table can use both.

enum TTdbIndexFindOption : uint8_t {
  tifoExact = 1,
  tifoNoOpen = 2,
  tifoCreate = 4,
  tifoNoReverse = 8,
  tifoIncludeSpecial = 16,
};
using TTdbIndexFindOptions = uint8_t;

// Answers of FindSortInfo.
constexpr int16_t FindSortInfoNone = 0;
constexpr int16_t FindSortInfoGreater = 1;
constexpr int16_t FindSortInfoSame = 3;

// GetSysIndexNo's index types; a type k above 0 is the k-th index after the
// system indexes.
constexpr int16_t sitPrimary = -3;
constexpr int16_t sitId = -2;
constexpr int16_t sitInr = -1;

// A memo or blob value written with a record.
struct TTdbBlobData {
  int16_t FieldNo = 0;
  std::string AnsiData;
  std::u16string WideData;
};
using TTdbBlobDataList = std::vector<TTdbBlobData>;

// Progress of long work in percent; answering false cancels it.
using TTdbProgressFunction = std::function<bool(int32_t percent)>;

struct TTdbFulltextResult {
  std::vector<int16_t> Columns;
  std::u16string SearchText;
  std::vector<uint8_t> Hits;  // one bit per record
  int32_t MaxRecordCount = 0;
};

// The generic export forms of GetRecordField.
enum TTdbGenericType : uint8_t {
  tgtStored = 0,      // the column's stored image
  tgtInt32 = 1,       // 32-bit integer
  tgtDouble = 2,      // double
  tgtAnsiZ = 3,       // 8-bit text ending in a 0 byte
  tgtAnsiCounted = 4, // 16-bit length, then the 8-bit characters
  tgtWideZ = 5,       // UTF-16 text ending in a 0 unit
};

// A column as the dataset layer sees it.
struct TTdbFieldSpec {
  int16_t No = 0;
  std::u16string Name;            // up to 40 characters
  uint32_t Options = 0;
  std::u16string RangeOrFormula;  // the calculation or default, up to 255 characters
  std::u16string SelectOrLink;    // enumeration items, linked table or id index, up to 2000
  int16_t FldType = 0;            // the column type code
  int32_t Param = 0;              // characters of a string, scale of a float, precision of a time, else size
  int32_t InternalPosition = 0;
  int32_t InternalSize = 0;
};

// Told by a relation about changes. Accessors and cursors implement it, and
// views, which pass the reports on to their own listeners. Listeners are
// borrowed: one that goes away removes itself first.
class IRelationListener {
 public:
  virtual ~IRelationListener() = default;
  virtual std::u16string GetListenerName() = 0;
  // MovedRecordNo is the number the record moved into DeletedRecordNo had (0: none moved).
  virtual void RecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) = 0;
  virtual void RecordChanged(int32_t recordNo) = 0;
  virtual void RelationChanged() = 0;
  virtual void RelationEmptied() = 0;
  // A listener walking the index sets allowed to false.
  virtual void CanDeleteIndex(TTdbIndexNo indexNo, bool& allowed) = 0;
  virtual void IndexDeleted(TTdbIndexNo indexNo) = 0;
  virtual bool IsEditingRecord(int32_t recordNo) = 0;
  // The relation is being destroyed: a listener must not reach it again.
  virtual void RelationDestroyed() {}
  // Whether its holder, finding the relation destroyed, lets it go and binds
  // again to what the catalogue then holds (a prepared query's): dropping or
  // remaking the relation need not wait for it.
  virtual bool Rebinds() const { return false; }
};

// What a relation needs of one of its index files. The stored table implements
// it over its trees; the object belongs to the table.
class IRelationIndexFile {
 public:
  virtual ~IRelationIndexFile() = default;
  virtual const TTdbSortDef& GetIndexDef() const = 0;
  virtual const std::u16string& GetName() const = 0;
  virtual bool IsSameName(std::u16string_view name) const = 0;
  virtual bool IsOpen() const = 0;
  virtual bool IsAutomatic() const = 0;  // kept by the system, never dropped by users
  virtual int32_t GetKeySize() const = 0;
  virtual TTdbLongIndexInfo& GetWorkInfo(int n) = 0;
  // Whether an entry at or after `key` (key, then record number) exists; fills `found`.
  virtual bool Suche_Index(const TTdbLongIndexInfo& key, TTdbLongIndexInfo& found) = 0;
  // Rebuilding from the records (TTdbRelation::ErzeugeIndexFile): drop every
  // entry, then add them one by one. False: the file cannot (or failed to).
  virtual bool ClearEntries() { return false; }
  virtual bool AddEntry(const TTdbLongIndexInfo& entry) { return (void)entry, false; }
};

// The direction of an index walk that asks for a range bound.
enum TTdbRangeDirection : uint8_t { tatForward = 0, tatBackward = 1 };

// The read counts walkers keep between their steps.
//
// Every read of a relation's files runs under a read count: it keeps the table's
// lock level (no other process writes meanwhile) and tells the unlock thread that the
// table is in use, so that it neither flushes nor frees the pages a search stands on.
// A walk (an accessor moving along its path, a scan) takes one count at its first
// step and keeps it while it goes on, instead of taking and giving back one per step
// (a mutex and a clock read each time). Between steps the kept count is idle, and
// whoever needs it gone takes it back: the unlock thread before it looks whether the
// table is in use (so the level is still given up soon after the last step), the
// table before it raises its level for writing (a read count would refuse that),
// and the end of a transaction. A walker inside a step is never robbed: taking back
// gives up at once when one is, and tries again at its next turn.
//
// A relation and its views share one record, since a view's counts are its base's.
// Counts are kept only where something takes them back in time (the table says so
// with SetKeepBetweenSteps); elsewhere each step takes a count of its own.
//
// Threads: walkers run on the session's thread; ReclaimIdle may run on any thread,
// with the owner's locking mutex held (EndRead is called under it).
class TTdbWalkReads {
 public:
  explicit TTdbWalkReads(TTdbRelation& owner) : FOwner(&owner) {}
  TTdbWalkReads(const TTdbWalkReads&) = delete;
  TTdbWalkReads& operator=(const TTdbWalkReads&) = delete;

  void SetKeepBetweenSteps(bool value) { FKeep.store(value); }
  // Ends every idle kept count (the owner's EndRead for each) unless a walker is
  // inside a step; whether none is kept any more.
  bool ReclaimIdle();
  // The counts are gone without EndRead (`relation`, the owner, closed); with
  // `ownerGone` it is destroyed too and walkers fall back to counts of their own.
  // Nothing happens when `relation` is not the owner (a view).
  void Forget(const TTdbRelation& relation, bool ownerGone);
  int32_t GetKeptCount();

 private:
  friend class TTdbWalkCount;
  std::mutex FSync;
  TTdbRelation* FOwner;  // under FSync; nullptr once the owner is destroyed
  std::atomic<bool> FKeep{false};
  std::atomic<int32_t> FStepping{0};    // walkers inside a step
  std::atomic<bool> FReclaiming{false};  // ReclaimIdle is deciding
  std::atomic<uint32_t> FEpoch{0};       // moves on whenever kept counts are taken back
  int32_t FKept = 0;                     // under FSync
};

// One walker's read count (see TTdbWalkReads): Enter before each step, Leave after
// it, Release when the walk stops. Steps nest (a step may reposition another walker,
// or this one, through a report of the relation). Owned by the walker; the relation
// must outlive every step (Release alone may come after it is gone).
class TTdbWalkCount {
 public:
  explicit TTdbWalkCount(TTdbRelation& relation) : FRelation(&relation) {}
  ~TTdbWalkCount() { Release(); }
  TTdbWalkCount(const TTdbWalkCount&) = delete;
  TTdbWalkCount& operator=(const TTdbWalkCount&) = delete;

  // 0, or the negated code of taking the count (then the step must not run).
  int16_t Enter();
  void Leave();
  // Gives the kept count back, if it is still this walker's (through the owner of
  // the counts, so also while a view the walker used is being destroyed).
  void Release();
  bool IsKept() const { return FHeld; }

 private:
  int16_t EnterSlow();
  TTdbRelation* FRelation;
  std::shared_ptr<TTdbWalkReads> FReads;  // the record the kept count lives in
  int32_t FDepth = 0;
  bool FHeld = false;     // a kept count is ours, unless taken back since FEpoch
  bool FPerStep = false;  // the step in progress took a count of its own
  uint32_t FEpoch = 0;
};

// What DataFileOnCompareKeys compares with: the relation and the index's
// definition, both kept alive by the owner of the index file.
struct TTdbKeyCompareParam {
  TTdbRelation* Relation = nullptr;
  const TTdbSortDef* IndexDef = nullptr;
};

class TTdbRelation {
 public:
  explicit TTdbRelation(TTdbServices& services);
  virtual ~TTdbRelation();
  TTdbRelation(const TTdbRelation&) = delete;
  TTdbRelation& operator=(const TTdbRelation&) = delete;

  // ---- Virtual operations, in slot order.
  virtual void ClearStructure();                                           // 0
  virtual std::u16string GetIndexDirectory(TTdbIndexKind kind);            // 1
  virtual TTdbEncryption* GetEncryption();                                 // 2
  virtual bool GetActive() = 0;                                            // 3
  virtual bool GetReadOnly() = 0;                                          // 4
  virtual bool GetExclusive() = 0;                                         // 5
  virtual std::u16string GetFullName() = 0;                                // 6
  virtual std::u16string GetName() = 0;                                    // 7
  virtual int16_t GetLevel() = 0;                                          // 8
  virtual int32_t GetRecordSize() = 0;                                     // 9
  virtual int32_t GetRecordCount() = 0;                                    // 10
  virtual int32_t GetConstraintCount() = 0;                                // 11
  virtual TTdbCheckDef* GetConstraint(int32_t index) = 0;                  // 12
  virtual int32_t GetIntegrityRuleCount() = 0;                             // 13
  virtual TTdbForeignKeyDef* GetIntegrityRule(int32_t index) = 0;          // 14
  virtual void IndexDeleted(TTdbIndexNo indexNo);                          // 15
  virtual int16_t DoOpen(bool force) = 0;                                  // 16
  virtual void AnalyzeColumns();                                           // 17
  virtual int16_t DoClose();                                               // 18
  virtual int16_t InitIndex(const std::u16string& indexName, const TTdbSortDef* indexDef) = 0;  // 19
  virtual int16_t GetFirstIndexNo();                                       // 20
  virtual int16_t GetLastIndexNo();                                        // 21
  virtual int16_t GetIndexCount();                                         // 22
  virtual IRelationIndexFile* GetIndexFile(TTdbIndexNo indexNo) = 0;       // 23
  virtual int16_t BeginRead(bool wait) = 0;                                // 24
  virtual int16_t BeginUpgrade(bool wait) = 0;                             // 25
  virtual int16_t BeginWrite(bool wait) = 0;                               // 26
  virtual int16_t BeginExclusive() = 0;                                    // 27
  virtual int16_t NewIndex(const std::u16string& indexName, const TTdbSortDef& indexDef, int32_t capacity,
                           const TTdbProgressFunction& progFun) = 0;       // 28
  virtual int16_t RemoveInd(TTdbIndexNo indexNo) = 0;                      // 29
  virtual std::u16string CalcIndexFileName(const std::u16string& indexName);  // 30
  virtual void IndexAdded();                                               // 31
  virtual TdwFileSystem* GetIndexFileSystem(TTdbIndexKind kind);           // 32
  virtual int32_t GetBlobLength(int16_t fieldNo, int32_t blockIdx) = 0;    // 33
  virtual int32_t GetMemoLength(int16_t fieldNo, int32_t blockIdx) = 0;    // 34
  virtual int16_t ReadMemoString(int16_t fieldNo, int32_t blockIdx, int32_t maxLen, bool supressCrLf,
                                 std::u16string& memoStr) = 0;             // 35
  virtual int16_t GetBlobType(int16_t fieldNo, int32_t blockIdx) = 0;      // 36
  virtual int16_t ReadBlobData(int16_t fieldNo, int32_t blockIdx, std::string& blobData) = 0;  // 37
  virtual int16_t ReadBlobDataWide(int16_t fieldNo, int32_t blockIdx, std::u16string& blobData) = 0;  // 38
  virtual const TTdbSortDef* GetNativeSortDef() = 0;                       // 39
  virtual bool IsSameTableName(std::u16string_view tableName);             // 40
  virtual int16_t Check(TTdbRelation* reportRelation, const TTdbProgressFunction& progFun) = 0;  // 41
  virtual bool CanRealDelete() = 0;                                        // 42
  virtual int16_t OpenForTranslate();                                      // 43
  virtual int16_t Setup(bool force);                                       // 44
  virtual int16_t Close();                                                 // 45
  virtual int16_t CloseForTranslate();                                     // 46
  virtual int16_t ClearDat() = 0;                                          // 47
  virtual int16_t Flush(int32_t newFileSize) = 0;                          // 48
  virtual int16_t Undo() = 0;                                              // 49
  virtual std::u16string GetBlobBaseDir(int16_t fieldNo) = 0;              // 50
  virtual int16_t GetBaseField(int16_t fieldNo, std::u16string& tableName, std::u16string& columnName) = 0;  // 51
  virtual int32_t GetCapacity() = 0;                                       // 52
  virtual int16_t FindColumn(std::u16string_view name, bool caseSensitive);  // 53
  virtual std::u16string CalcRelTableFileName(std::u16string_view relFieldName);  // 54
  virtual std::u16string GetPhysicalColumnName(int16_t fieldNo);           // 55
  virtual TTdbLongIndexInfo* GetIndexWorkInfo(TTdbSortNo accessId, int workInfoIndex);  // 56
  virtual int16_t MoveIndex(TTdbIndexNo indexNoFrom, TTdbIndexNo indexNoTo) = 0;  // 57
  // The index and record-number steps (58, 60-62, 64-67) read the files as they
  // stand: the caller holds a read count across them (a walker its TTdbWalkCount).
  // FindSortInfo and the searches built on it take one of their own.
  virtual bool FindFirstIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) = 0;  // 58
  // FindSortInfoNone: no entry at or after the searched one; FindSortInfoSame:
  // the found entry has the same key; FindSortInfoGreater: a greater key.
  // Negative: an error. Every relation answers with these three, result sets
  // included, so that a caller tests one set of values whatever it searches.
  virtual int16_t FindSortInfo(TTdbSortNo accessId, const TTdbLongIndexInfo& searchInfo,
                               TTdbLongIndexInfo& foundInfo);              // 59
  virtual bool FindNextIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) = 0;  // 60
  virtual bool FindLastIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) = 0;  // 61
  virtual bool FindPrevIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) = 0;  // 62
  virtual void GetNativeSortInfo(int32_t recordNo, TTdbLongIndexInfo& sortInfo);  // 63
  virtual int32_t GetFirstRecordNo() = 0;                                  // 64
  virtual int32_t GetNextRecordNo(int32_t recNo) = 0;                      // 65
  virtual int32_t GetPrevRecordNo(int32_t recNo) = 0;                      // 66
  virtual int32_t GetLastRecordNo() = 0;                                   // 67
  virtual int16_t SetAutoNum(uint8_t* recBuffer) = 0;                      // 68
  virtual int16_t AdjustRecordId(uint8_t* recBuffer) = 0;                  // 69
  virtual int16_t CancelAutoNum(int32_t recordId) = 0;                     // 70
  virtual int16_t ReadRecord(int32_t recNo, uint8_t* recBuffer) = 0;       // 71
  virtual int16_t InitRecord(uint8_t* recBuffer, bool preset) = 0;         // 72
  // The new record's number, or a negated error code.
  virtual int32_t AppendRecord(uint8_t* recBuffer, const TTdbBlobDataList* blobs) = 0;  // 73
  virtual int16_t ReplaceRecord(uint8_t* recBuffer, const uint8_t* origRecBuffer, const TTdbBlobDataList* blobs,
                                int32_t recNo) = 0;                        // 74
  virtual int16_t DeleteRecord(uint8_t* recBuffer, int32_t recNo) = 0;     // 75
  virtual int16_t BerechneFormeln(uint8_t* recordPtr, TTdbCalculationPurposes purposes) = 0;  // 76
  virtual int32_t ReadNextRecordId() = 0;                                  // 77
  virtual int16_t WriteMemoString(uint8_t* recordPtr, int16_t fieldNo, std::u16string_view memoStr) = 0;  // 78
  virtual int16_t WriteBlobData(uint8_t* recordPtr, int16_t fieldNo, std::string_view blobData) = 0;  // 79
  virtual int16_t WriteBlobDataWide(uint8_t* recordPtr, int16_t fieldNo, std::u16string_view blobData) = 0;  // 80
  virtual int16_t DoGetLinkString(int32_t recordId, std::u16string& str) = 0;  // 81
  virtual TTdbSortNo FindIndex(const TTdbSortDef& indexDef, TTdbIndexFindOptions options, bool& reverse);  // 82
  virtual int16_t FindFtIndexNo(const std::vector<int16_t>& columnNos) = 0;  // 83
  virtual std::u16string GetRealIndexName(std::u16string_view indexName) = 0;  // 84
  virtual int16_t GetFullTextIndexNo(std::u16string_view indexName) = 0;   // 85
  virtual int16_t SearchFullText(const std::vector<int16_t>& columns, std::u16string_view searchExpression,
                                 TTdbFulltextResult& fulltextResult, int32_t mode,
                                 const TTdbProgressFunction& progressFun) = 0;  // 86
  virtual int32_t NetUsers() = 0;                                          // 87
  virtual int32_t CountReadLocks() = 0;                                    // 88
  virtual int32_t CountWriteLocks() = 0;                                   // 89
  virtual int16_t CheckUpdate() = 0;                                       // 90
  virtual int16_t EndRead() = 0;                                           // 91
  virtual int16_t EndUpgrade() = 0;                                        // 92
  virtual int16_t EndWrite() = 0;                                          // 93
  virtual int16_t EndExclusive() = 0;                                      // 94
  virtual int16_t CheckEdit(int32_t recordNo, IRelationListener* excludedAccessor) = 0;  // 95
  virtual int16_t SwitchEdit(int32_t recNoFrom, int32_t recNoTo) = 0;      // 96
  virtual int16_t EndEdit(int32_t recordNo) = 0;                           // 97
  virtual int16_t UpdateTable(int32_t tableChangeCount, int32_t recordCount, int32_t indexCount) = 0;  // 98
  // CheckEdit for a caller that holds a write count on the relation from before
  // this call until after the record's EndEdit (the rows one statement changes):
  // no other session can take an edit lock while the write level is held, so the
  // edit need not be announced to them; a record another session edited when the
  // level was taken is still refused. Without such a write count, CheckEdit.
  virtual int16_t CheckEditUnderWrite(int32_t recordNo, IRelationListener* excludedAccessor) {
    return CheckEdit(recordNo, excludedAccessor);
  }

  // ---- Beyond the slots.
  // ReadRecord for a caller that already holds a read count on the relation (a
  // walk inside its TTdbWalkCount): the relation need not count the read itself.
  virtual int16_t ReadRecordCounted(int32_t recNo, uint8_t* recBuffer) { return ReadRecord(recNo, recBuffer); }
  // A number that moves on whenever the stored records may have changed (a write of
  // this process, or another's change seen when a read count is entered): copies of
  // records read under one value still hold while it is unchanged. False when the
  // relation cannot tell; then no copy may be kept beyond its read.
  virtual bool GetRecordsChangeCount(uint64_t& count) { return (void)count, false; }
  // Records recNo, recNo + 1, ... (at most count) back to back into `records`, for a
  // caller that holds a read count: how many were read, 0 when the relation does not
  // number its records so or cannot read them in one go, or a negative code.
  virtual int32_t ReadRecordRunCounted(int32_t recNo, int32_t count, uint8_t* records) {
    return (void)recNo, (void)count, (void)records, 0;
  }

  // ---- Life cycle.
  // DoOpen, then the standard name from FullName and the standard names of the
  // linked tables; a failed DoOpen closes the relation and returns its error.
  int16_t Open(bool force);
  TTdbRltnIdx GetRltnIdx() const { return FRltnIdx; }
  void SetRltnIdx(TTdbRltnIdx rltnIdx) { FRltnIdx = rltnIdx; }
  uint16_t GetRights() const { return FRights; }
  void SetRights(uint16_t rights) { FRights = rights; }
  void ColumnDefChanged(int16_t fieldNo);
  TTdbServices& GetServices() const { return FServices; }
  const std::u16string& GetStdName() const { return FStdName; }
  bool GetTemporary() const { return FTemporary; }
  void SetTemporary(bool value) { FTemporary = value; }
  const TTdbRltnIdxSet& GetBaseRelations() const { return FBaseRelations; }
  uint8_t* GetRecBuffer() const { return FRecBuffer.get(); }

  // ---- Listeners.
  void AddAccessor(IRelationListener* accessor);
  void RemoveAccessor(IRelationListener* accessor);
  int32_t GetCountAccessors() const { return int32_t(FClientAccessors.size()); }
  // Expires when the relation is destroyed: a holder of its slot number tells it
  // from a relation opened later in the same slot (even at the same address).
  std::weak_ptr<const bool> GetAliveToken() const { return FAlive; }
  // The listeners `counted` answers true for.
  template <class TPred>
  int32_t CountAccessors(TPred counted) const {
    return int32_t(std::count_if(FClientAccessors.begin(), FClientAccessors.end(), counted));
  }
  // Nestable: disabling counts up; the enable that brings the count back to 0
  // sends one RelationChanged to every listener. Reports suppressed meanwhile
  // are not replayed.
  void EnableNotifications(bool enabled);
  bool GetNotificationsEnabled() const { return FNotificationDisableCount == 0; }
  void ActivateEditLocks(bool value) { FUseEditLocks = value; }
  bool GetUseEditLocks() const { return FUseEditLocks; }

  // Reports to the listeners, in list order. The first four are held back while
  // notifications are disabled; the others are not.
  void NotifyRecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo);
  void NotifyRecordChanged(int32_t recordNo);
  void NotifyRelationChanged();
  void NotifyRelationEmptied();
  void NotifyIndexDeleted(TTdbIndexNo indexNo);
  // Asks every listener (none is skipped once one refused); false: refused.
  bool AskCanDeleteIndex(TTdbIndexNo indexNo);
  // Whether a listener other than `excluded` edits the record.
  bool IsEditedByListener(int32_t recordNo, IRelationListener* excluded);
  // Whether the index may be dropped: 0, -34 (an automatic index, or a user
  // index without the right to drop it), or -116 (a listener walks it; every
  // listener is asked while the relation is active). Errors are recorded.
  int16_t CheckDeleteIndex(TTdbIndexNo indexNo);
  // 0, or -103 (recorded as error 103) while another session or process has
  // the relation open: that one keeps the index list it read and writes it back,
  // so an index dropped or made again here would come back broken there.
  int16_t CheckSoleUser();

  // ---- Lock shortcuts.
  int16_t CheckRead() { return BeginRead(false); }
  int16_t CheckUpgrade() { return BeginUpgrade(false); }
  int16_t CheckWrite() { return BeginWrite(false); }
  int16_t WaitRead() { return BeginRead(true); }
  int16_t WaitUpgrade() { return BeginUpgrade(true); }
  int16_t WaitWrite() { return BeginWrite(true); }
  int16_t CheckExclusive() { return BeginExclusive(); }
  // The read counts walkers keep between steps (shared with the views over this
  // relation), and taking back the idle ones: whether none is kept any more.
  const std::shared_ptr<TTdbWalkReads>& GetWalkReads() const { return FWalkReads; }
  bool ReclaimIdleReads() { return FWalkReads->ReclaimIdle(); }

  // ---- Columns (1-based numbers).
  const TTdbColumnDefs& GetColumnDefs() const { return FColumnDefs; }
  TTdbColumnDefs& GetColumnDefs() { return FColumnDefs; }
  TTdbColumnDef* GetColumnDef(int16_t fieldNo) const { return FColumnDefs.GetColumnDef(fieldNo - 1); }
  int16_t GetColumnCount() const { return int16_t(FColumnDefs.Count()); }
  std::u16string GetFieldName(int16_t fieldNo) const;
  int32_t GetFieldPos(int16_t fieldNo) const;
  int16_t GetFieldSize(int16_t fieldNo) const;
  int16_t GetDataType(int16_t fieldNo) const;  // the type code, -1 for no such column
  bool GetHasNullByte(int16_t fieldNo) const;
  bool IsOptionSet(int16_t fieldNo, uint32_t option) const;
  bool GetCalculated(int16_t fieldNo) const { return IsOptionSet(fieldNo, tcoCalculation); }
  bool GetHasMemo() const { return FHasMemo; }
  bool GetHasBlob() const { return FHasBlob; }
  bool GetHasRecordId() const { return FRecordIdFieldNo > 0; }
  int16_t GetRecordIdFieldNo() const { return FRecordIdFieldNo; }
  TTdbCalculationPurposes GetCalculationPurposes() const { return FCalculationPurposes; }
  // False for a number outside 1 to the column count.
  bool GetFieldSpec(int16_t fieldNo, TTdbFieldSpec& fieldSpec) const;
  static void ConvertColumnDefToFieldSpec(int16_t fieldNo, const TTdbColumnDef& columnDef, int16_t tableLevel,
                                          TTdbFieldSpec& fieldSpec);
  std::u16string GetLinkedTableName(int16_t fieldNo) const;
  // The item name of an enumeration field (empty for NULL or an unknown value).
  std::u16string GetEnumString(const uint8_t* buffer, int16_t fieldNo) const;
  // The value of an item name (or of a single character 1 to 15); recorded error when unknown.
  int16_t GetEnumValue(int16_t fieldNo, std::u16string_view enumText, int32_t& value);
  TTdbIndexNo GetInrIndexNo() const { return FInrIndexNo; }
  TTdbIndexNo GetIdIndexNo() const { return FIdIndexNo; }
  TTdbIndexNo GetPrimIndexNo() const { return FPrimIndexNo; }

  // ---- Field access on any record buffer of this relation.
  // A reference cell onto the field (raises an engine error for a bad number).
  void GetFieldRef(const uint8_t* buffer, int16_t fieldNo, TTdbDataValue& ref) const;
  // Whether the field holds a value, and the value converted to `dataType`.
  bool GetValue(const uint8_t* buffer, int16_t fieldNo, TTdbDataValue& value, const TTdbDataType* dataType) const;
  // Converts `value` into the field; a failed conversion is recorded and its
  // negated code returned.
  int16_t SetValue(uint8_t* buffer, int16_t fieldNo, const TTdbDataValue& value, const TTdbDataType* dataType);
  // Stores with the column's rules: NULL into a column that accepts none is
  // error 47; memo and blob columns are skipped (their contents travel apart).
  // A Link column takes a record id as an integer, a float (rounded) or a
  // text: "(id)", or the link text of a record of the linked table (error 88
  // when that table is not open, 19 when no record has that text and the text
  // is no number either).
  int16_t PutValue(uint8_t* buffer, int16_t fieldNo, const TTdbDataValue& value, const TTdbDataType* dataType);
  // Typed reads: false for NULL (the value is then left as it was). The
  // integer forms raise an engine error for a value outside their range.
  bool GetUInt8(const uint8_t* buffer, int16_t fieldNo, uint8_t& value) const;
  bool GetInt16(const uint8_t* buffer, int16_t fieldNo, int16_t& value) const;
  bool GetInt32(const uint8_t* buffer, int16_t fieldNo, int32_t& value) const;
  bool GetInt64(const uint8_t* buffer, int16_t fieldNo, int64_t& value) const;
  bool GetDouble(const uint8_t* buffer, int16_t fieldNo, double& value) const;
  bool GetBoolean(const uint8_t* buffer, int16_t fieldNo, bool& value) const;
  bool GetGuid(const uint8_t* buffer, int16_t fieldNo, TTdbGuid& value) const;
  bool GetTicks(const uint8_t* buffer, int16_t fieldNo, int64_t& value) const;
  bool GetTimeStamp(const uint8_t* buffer, int16_t fieldNo, TTdbTimeStamp& value) const;
  bool GetLink(const uint8_t* buffer, int16_t fieldNo, int32_t& value) const { return GetInt32(buffer, fieldNo, value); }
  bool GetWideString(const uint8_t* buffer, int16_t fieldNo, std::u16string& value) const;
  bool GetAnsiString(const uint8_t* buffer, int16_t fieldNo, std::string& value) const;
  // Typed writes: the value and its null flag; an engine error when the type refuses it.
  void SetInt64(uint8_t* buffer, int16_t fieldNo, int64_t value) const;
  void SetDouble(uint8_t* buffer, int16_t fieldNo, double value) const;
  void SetBoolean(uint8_t* buffer, int16_t fieldNo, bool value) const { SetInt64(buffer, fieldNo, value ? 1 : 0); }
  void SetGuid(uint8_t* buffer, int16_t fieldNo, const TTdbGuid& value) const;
  void SetTicks(uint8_t* buffer, int16_t fieldNo, int64_t value) const;
  void SetTimeStamp(uint8_t* buffer, int16_t fieldNo, TTdbTimeStamp value) const;
  void SetWideString(uint8_t* buffer, int16_t fieldNo, std::u16string_view value) const;
  void SetAnsiString(uint8_t* buffer, int16_t fieldNo, std::string_view value) const;
  void SetNull(uint8_t* buffer, int16_t fieldNo) const;
  // Copies a field of another relation (its column and level given) into a
  // field of this one, converting as SetValue does.
  int16_t CopyField(const uint8_t* fromRecordPtr, const TTdbColumnDef& fromColumnDef, int16_t fromTableLevel,
                    uint8_t* toRecordPtr, int16_t toFieldNo);
  // Whether two records hold the same values: the same NULLs, strings of the
  // same characters (whatever lies after them), other fields of the same bytes.
  bool RecordFieldsEqual(const uint8_t* recordPtr1, const uint8_t* recordPtr2) const;
  // Text forms of a field (NULL reads as an empty text). A text that does not
  // convert is error 55.
  std::u16string GetAsStringW(const uint8_t* buffer, int16_t fieldNo) const;
  int16_t SetAsStringW(uint8_t* buffer, int16_t fieldNo, std::u16string_view text);
  // Copies a field into `buffer` in a generic form; -14 when the column cannot
  // give that form or the buffer is too small. `indicator` is -1 for NULL,
  // otherwise the bytes written.
  int16_t GetRecordField(const uint8_t* recordPtr, int16_t fieldNo, TTdbGenericType genericType,
                         std::span<uint8_t> buffer, int32_t& indicator);

  // ---- Names.
  // A number as text, for messages.
  static std::u16string Number(int64_t value);
  // The name without directory and without a ".dat" or ".tdbt" extension.
  static std::u16string CalcStdTableName(std::u16string_view tableName);
  static std::u16string CalcRelTableFileName(std::u16string_view tableStdName, std::u16string_view relationColumnName,
                                             int16_t level);
  static TTdbIndexKind GetIndexKind(std::u16string_view indexName, int16_t level);
  TTdbIndexKind GetIndexKind(std::u16string_view indexName) { return GetIndexKind(indexName, GetLevel()); }
  // "sys_Primary", "sys_Id", "sys_Inr" for the types -3 to -1, "sys_In" and 1
  // to 9 for a link index k; the table's name and an extension below level 4.
  static std::u16string GetSysIndexName(int16_t indexType, int16_t level, std::u16string_view tableName);
  int16_t GetSysIndexNo(int16_t indexType) const;
  // The number of an index by name, or -36 (recorded).
  int16_t GetIndexNo(std::u16string_view indexName);

  // ---- Index definitions and keys.
  static int16_t GetMaxIndLevelCount(int16_t level);
  static int32_t GetMaxIndSize(int16_t level);
  // The longest expression source an index keeps whole: 44 characters below
  // level 5 (the room of a fixed definition), a 16-bit length from level 5.
  static int32_t GetMaxIndexExpressionLength(int16_t level);
  static bool CanIndexColumnType(int16_t columnType);
  // Parses a specification into a definition for this relation: a column list
  // or "(expression)". Errors 98 and 61 are recorded and returned negated.
  int16_t CalcIndexDefinition(std::u16string_view specification, bool unique, std::unique_ptr<TTdbSortDef>& indexDef);
  // Completes a definition read from a file for this relation: an expression
  // index gets its calculation prepared and its result normalised (as above);
  // each column level takes its column's type code. Errors 98 and 61.
  int16_t CalcIndexDefinition(TTdbSortDef& indexDef);
  // The index to search a column by: one whose first level is the column,
  // ascending before descending, the lowest number first; -1 when none.
  TTdbSortNo FindIndexField(int16_t fieldNo);
  // Verifies a definition (read from an index file, or just parsed) against the
  // columns, the level and the key-size limit: errors 98, 117, 11.
  int16_t CheckIndexDefinition(const TTdbSortDef& indexDef);
  int16_t CreateIndex(const std::u16string& indexName, std::u16string_view specification, bool unique,
                      int32_t capacity, const TTdbProgressFunction& progFun);
  // The same for a definition made elsewhere (its name is the index name).
  int16_t CreateIndex(const TTdbSortDef& indexDef, int32_t capacity, const TTdbProgressFunction& progFun);
  // Tries "tmp001" to "tmp099" until NewIndex answers something other than
  // errors 22 or 23; the index number or the error.
  int16_t CreateTempIndex(const TTdbSortDef& indexDef);

  std::u16string CalcIndexSpecification(const TTdbSortDef& indexDef, bool readable, bool fieldNumbers, int withSize,
                                        bool reverse);
  int16_t GetIndexSpecification(TTdbIndexNo indexNo, bool readable, bool fieldNumbers, int withSize, bool reverse,
                                std::u16string& specification);
  // 0 when the index is there and open, else -28 (recorded).
  int16_t CheckIndexOpen(TTdbIndexNo indexNo);
  // The search entry of a record id in the id index (the record number 0).
  int16_t CalcRecordIdIndexInfo(int32_t recordId, TTdbLongIndexInfo& indexInfo);

  // The key of a record for an index definition.
  void CalcIndexInfo(const uint8_t* recBuffer, const TTdbSortDef& indexDef, int32_t recordNo,
                     TTdbLongIndexInfo& indexInfo);
  // The image of column `fieldNo` taken back from a key of `indexDef` into its place
  // in `recBuffer` (other columns untouched): whether the key holds the whole value
  // (a string cut to its level's size, a calculated key, a key that does not fit
  // its definition, or a column no level holds give false and write nothing).
  bool ColumnFromIndexKey(const TTdbSortDef& indexDef, std::span<const uint8_t> key, int16_t fieldNo,
                          uint8_t* recBuffer);
  // The level-by-level comparison of two keys (cmpLess, cmpEqual, cmpGreater),
  // record numbers not considered.
  int CompareKeys(const TTdbSortDef& indexDef, const TTdbLongIndexInfo& x, const TTdbLongIndexInfo& y,
                  TTdbStrCmpOptions options);
  int CompareKeys(const TTdbSortDef& indexDef, std::span<const uint8_t> x, std::span<const uint8_t> y,
                  TTdbStrCmpOptions options);
  // Whether records 1 to the record count stand in `order` (no record's key
  // greater than the next one's); reads every record.
  bool RecordsFollow(const TTdbSortDef& order);
  // The first level (from 1) at which two keys differ, 0 when they are the same.
  int16_t FindSortKeyDiff(const TTdbLongIndexInfo& value1, const TTdbLongIndexInfo& value2, const TTdbSortDef& sortDef);
  // The order of an index file's items (the record number in 4 bytes, then the
  // key), for TTdbIndexFile::SetCompareFunction with a TTdbKeyCompareParam: the
  // key bytes are compared where they lie, ties go by record number and set
  // `unique`. A damaged key raises error 95.
  static bool DataFileOnCompareKeys(const uint8_t* x, int32_t xSize, const uint8_t* y, int32_t ySize, bool& unique,
                                    void* param);
  // The order of an index's keys whose every level is an integer compared by its
  // whole image, worked out once for a tree operation (a search compares its key
  // with some twenty items): its comparisons then skip finding the definition's
  // plan and the general level walk.
  struct TIntegerKeyOrder;
  // Fills `order` for `indexDef`; false (and `order` unusable) when a level needs
  // the general comparison. `order` holds no reference into the relation.
  bool IntegerKeyOrderOf(const TTdbSortDef& indexDef, TIntegerKeyOrder& order);
  // Whether x sorts before y: keys first, then record numbers (lower first);
  // `unique` reports that the keys tie.
  bool IndexLess(const TTdbLongIndexInfo& x, const TTdbLongIndexInfo& y, const TTdbSortDef& indexDef,
                 TTdbStrCmpOptions options, bool& unique);
  // Integer, float and string levels are compared straight from the key bytes;
  // false sends every level through the types instead (the reference the
  // direct comparison is tested and measured against). The results are equal.
  void SetDirectKeyCompare(bool value) { FDirectKeyCompare = value; }
  // The record number of an entry with exactly the record's key, or 0.
  int32_t LocateRecord(const uint8_t* recBuffer, TTdbIndexNo indexNo);
  // A search entry from text: parts split at `separator`, converted with each
  // level's type; missing parts are the minimum, or the maximum for an upper
  // bound (ascending levels with recordNo INT32_MAX, descending with 1).
  int16_t StringToIndex(TTdbIndexNo indexNo, std::u16string_view str, int32_t recordNo, char16_t separator,
                        TTdbLongIndexInfo& indexInfo);
  // Keeps the first `levelCount` levels of a search entry and fills the others
  // with their lowest values, or their highest for an upper bound (descending
  // levels the other way round); an upper bound's record number is the largest.
  int16_t CompleteIndexInfo(TTdbLongIndexInfo& indexInfo, TTdbIndexNo indexNo, int16_t levelCount, bool upper);
  // The same for a definition that is no index of the relation (a query's own).
  int16_t CompleteIndexInfo(TTdbLongIndexInfo& indexInfo, const TTdbSortDef& indexDef, int16_t levelCount,
                            bool upper);
  // Whether the key lies within the bounds (inclusive; a missing bound is open).
  bool TestFilterRange(TTdbIndexNo indexNo, const TTdbLongIndexInfo* rangeLowerIndexInfo,
                       const TTdbLongIndexInfo* rangeUpperIndexInfo, const TTdbLongIndexInfo& testIndexInfo,
                       TTdbStrCmpOptions options);
  bool IsSameIndexKey(const TTdbSortDef& indexDef, const TTdbLongIndexInfo& x, const TTdbLongIndexInfo& y);
  // An entry never filled: no record and no key.
  static bool IsSortInfoNull(const TTdbLongIndexInfo& sortInfo) {
    return sortInfo.DateiVerweis == 0 && sortInfo.Key.empty();
  }
  // Writes the column values an entry holds into a record buffer (a shortened
  // string gives the characters the key kept); expression and link-marker
  // levels are skipped. -36 for an unknown index, a conversion's error.
  int16_t WriteIndexInfo(TTdbIndexNo indexNo, const TTdbLongIndexInfo& indexInfo, uint8_t* buffer);
  // A bound of a key range given as text (parts split at `separator`): the
  // first bound of a forward walk and the last of a backward one are the
  // lower bound (missing parts the lowest keys, before every record), the
  // others the upper bound (missing parts the highest keys, after every
  // record). An empty text leaves that end of the range open.
  int16_t CalcRangeInfo(TTdbRangeDirection accessType, TTdbIndexNo indexNo, std::u16string_view indStr,
                        TTdbLongIndexInfo& indexInfo, char16_t separator, bool first);
  // Rebuilds an index file from every record, in native order, under a write
  // lock. With `repair` a record that cannot be read is left out; otherwise its
  // error ends the build. A progress function answering false cancels (114).
  // The capacity is a hint the index files do not need.
  int16_t ErzeugeIndexFile(TTdbIndexNo indexNo, int32_t capacity, bool repair, const TTdbProgressFunction& progFun);
  // The value a key holds for a column (as cut short by its level), or -14.
  int16_t GetValueFromIndex(TTdbIndexNo indexNo, const TTdbLongIndexInfo& indexInfo, int16_t fieldNo,
                            TTdbDataValue& value);
  // The key of a record as text, levels joined by ", ".
  int16_t IndString(const uint8_t* recBuffer, TTdbIndexNo indexNo, std::u16string& str);
  // Parses the order text and looks for an index giving it: -6 (recorded) when
  // there is none.
  TTdbSortNo FindIndex(std::u16string_view sortOrder, TTdbIndexFindOptions options, bool& reverse);

  // ---- Bookmark lists.
  // Orders the list by an index expression. Entries whose record cannot be
  // read keep their place after the ordered ones, and the first such error is
  // returned; the list is always rebuilt once reading has begun.
  int16_t SortBookmarks(std::u16string_view indexExpression, TTdbBookmarkList& bookmarks);
  // Inserts a record at its place in a list ordered by the index.
  int16_t InsertRecordIntoBookmarks(int32_t recNo, TTdbBookmarkList& bookmarks, TTdbIndexNo indexNo);

  // ---- Record ids.
  bool GetRecordId(const uint8_t* buffer, int32_t& recordId) const;
  void SetRecordId(uint8_t* buffer, int32_t recordId) const;
  // The record id of a stored record: the id, 0 when the relation has none or
  // the record holds none, or the negated error of reading it.
  int32_t ReadRecordId(int32_t recordNo);

  // ---- Memo and blob references: the 4-byte block index a Memo, Blob or
  // WideMemo field holds; -1 for a field of another kind.
  int32_t GetBlockIdx(const uint8_t* buffer, int16_t fieldNo) const;
  void SetBlockIdx(uint8_t* buffer, int16_t fieldNo, int32_t blockIdx) const;
  // The memo and blob operations for the value a record refers to.
  int32_t GetRecordMemoLength(const uint8_t* recordPtr, int16_t fieldNo);
  int32_t GetRecordBlobLength(const uint8_t* recordPtr, int16_t fieldNo);
  int16_t GetRecordBlobType(const uint8_t* recordPtr, int16_t fieldNo);
  int16_t ReadRecordMemoString(const uint8_t* recordPtr, int16_t fieldNo, int32_t maxLen, bool supressCrLf,
                               std::u16string& memoStr);
  int16_t ReadRecordBlobData(const uint8_t* recordPtr, int16_t fieldNo, std::string& blobData);
  int16_t ReadRecordBlobDataWide(const uint8_t* recordPtr, int16_t fieldNo, std::u16string& blobData);
  // The record number of a record id through the id index, or 0.
  int32_t FindRecordId(int32_t recordId);

  // Integrity events the catalogue installs.
  std::function<int16_t(TTdbRelation*, const uint8_t*)> OnCheckReferentialIntegrity;
  std::function<int16_t(TTdbRelation*, uint8_t*)> OnExecuteInsertIntegrityRules;
  std::function<int16_t(TTdbRelation*, uint8_t*, const uint8_t*)> OnExecuteUpdateIntegrityRules;
  std::function<int16_t(TTdbRelation*, const uint8_t*)> OnExecuteDeleteIntegrityRules;
  // After an update or a deletion whose rules ran (whatever they answered), with
  // the result of the whole operation: rows the rules changed are kept or taken
  // back with the row itself. Answers the operation's result.
  std::function<int16_t(TTdbRelation*, int16_t)> OnIntegrityRulesEnded;

 protected:
  void AllocRecBuffer(int32_t size);
  void FreeRecBuffer() { FRecBuffer.reset(); }
  // Copies the flags and index numbers a view takes over from its base.
  void TakeOverFrom(const TTdbRelation& base);
  // Asks the listeners registered when the call starts, in list order, until
  // one answers true (whether one did); a listener removed meanwhile is
  // skipped, one added meanwhile is not asked. When a listener destroys the
  // relation itself (a cursor closing the statement view it was told about),
  // the walk ends there without touching the relation again. The usual few
  // listeners are copied to the stack: a record append tells them every time.
  template <class TAsk>
  bool AskListeners(TAsk ask) const {
    if (FClientAccessors.empty()) return false;
    std::weak_ptr<const bool> alive = FAlive;
    std::array<IRelationListener*, 8> few;
    std::vector<IRelationListener*> many;
    std::span<IRelationListener* const> listeners;
    if (FClientAccessors.size() <= few.size()) {
      std::copy(FClientAccessors.begin(), FClientAccessors.end(), few.begin());
      listeners = std::span<IRelationListener* const>(few.data(), FClientAccessors.size());
    } else {
      many = FClientAccessors;
      listeners = many;
    }
    for (IRelationListener* listener : listeners) {
      if (alive.expired()) return false;
      if (std::find(FClientAccessors.begin(), FClientAccessors.end(), listener) != FClientAccessors.end() &&
          ask(listener))
        return true;
    }
    return false;
  }
  template <class TTell>
  void TellListeners(TTell tell) const {
    AskListeners([&tell](IRelationListener* listener) { return tell(listener), false; });
  }
  // Records `code` with the arguments and answers its negation.
  int16_t Fail(int16_t code, std::initializer_list<TdbFormatArg> args);

  TTdbColumnDefs FColumnDefs;
  uint16_t FRights = 0;
  bool FUseEditLocks = true;
  int16_t FRecordIdFieldNo = 0;
  bool FHasMemo = false;
  bool FHasBlob = false;
  TTdbCalculationPurposes FCalculationPurposes = 0;
  TTdbIndexNo FInrIndexNo = NoIndexNo;
  TTdbIndexNo FIdIndexNo = NoIndexNo;
  TTdbIndexNo FPrimIndexNo = NoIndexNo;
  int16_t FLastIndexNo = -1;
  TTdbRltnIdxSet FBaseRelations;
  bool FUpdating = false;

  template <class TGetter>
  bool ReadField(const uint8_t* buffer, int16_t fieldNo, TGetter getter) const;
  template <class TSetter>
  void WriteField(uint8_t* buffer, int16_t fieldNo, TSetter setter) const;
  template <class TInt>
  bool GetInteger(const uint8_t* buffer, int16_t fieldNo, TInt& value) const;

 private:
  // One level of a key: where it starts in the key and its bytes.
  struct TLevelSpan {
    const uint8_t* Bytes;
    int32_t Length;
  };
  void CalcIndexInfoH(const uint8_t* recBuffer, const TTdbSortDef& indexDef, TTdbLongIndexInfo& indexInfo);
  void CalcIndexInfoC(const uint8_t* recBuffer, const TTdbSortDef& indexDef, TTdbLongIndexInfo& indexInfo);
  // Writes a column image as the key level at `key`; the bytes it occupies.
  int32_t PutLevel(const TTdbSortDef& indexDef, int level, const TTdbColumnDef& column, const uint8_t* image,
                   uint8_t* key);
  // How one level of a definition is laid out and compared (see PlanOf).
  struct TLevelPlan {
    const TTdbDataType* Type = nullptr;
    int32_t Size = 0;       // the level's bytes in a fixed-size key
    int32_t ImageSize = 0;  // the type's stored image
    int32_t MaxChars = 0;
    int Flag = 0, Prefix = 0, Char = 1;  // string levels: null flag, length prefix, character bytes
    bool String = false;
    bool VarSize = false;
    bool Calculated = false;
    bool Direct = false;     // a level-6 string level: readable as it stands
    bool MovedFlag = false;  // a shortened string level below level 6: the flag is its last byte
    bool Float = false;
    bool Descending = false;
    // How the type reads an image of this level, for comparing the stored bytes
    // directly (see CompareImages); Fast None leaves a level to the types.
    enum class TFast : uint8_t { None, Integer, Float, Ansi, Wide };
    TFast Fast = TFast::None;
    bool WholeInteger = false;  // an integer level holding its whole image: compared in the level loop
    bool HasFlag = false;      // a null flag byte, at FlagPos (0 means NULL)
    bool ZeroIsNull = false;   // no flag: a value of 0 is NULL
    bool Signed = true;
    int32_t FlagPos = 0;
    int32_t ValuePos = 0;      // integers, floats: the value; strings: the length prefix
    int32_t Width = 0;         // integers: bytes of the value; strings: bytes of the prefix
    const TTdbCollation* Collation = nullptr;
  };
  const std::vector<TLevelPlan>& PlanOf(const TTdbSortDef& indexDef);
  const std::vector<TLevelPlan>& Replan(const TTdbSortDef& indexDef);
  TLevelSpan LevelAt(const TLevelPlan& plan, const uint8_t* key, int32_t keyLength, int32_t offset) const;
  TLevelSpan LevelAt(const TTdbSortDef& indexDef, int level, const uint8_t* key, int32_t keyLength, int32_t offset);
  // The level as a stored image the type can read in place, or nullptr when it
  // must be rebuilt first (cut short, or its flag moved).
  static const uint8_t* DirectImage(const TLevelPlan& plan, TLevelSpan span);
  const uint8_t* LevelImage(const TLevelPlan& plan, TLevelSpan span, std::vector<uint8_t>& scratch);
  // Compares two images of a level as the level's type does, straight from the
  // bytes; cmpNull when only the type can decide.
  static int CompareImages(const TLevelPlan& plan, const uint8_t* x, const uint8_t* y, TTdbStrCmpOptions options);
  static int CompareIntegerImages(const TLevelPlan& plan, const uint8_t* x, const uint8_t* y);
  static bool NullImages(const TLevelPlan& plan, const uint8_t* x, const uint8_t* y, int& order);
  static void PlanDirectCompare(TLevelPlan& plan);
  const uint8_t* LevelImage(const TTdbSortDef& indexDef, int level, TLevelSpan span, std::vector<uint8_t>& scratch);
  int CompareLevel(const TLevelPlan& plan, TLevelSpan x, TLevelSpan y, TTdbStrCmpOptions options);
  int CompareThroughType(const TLevelPlan& plan, TLevelSpan x, TLevelSpan y, TTdbStrCmpOptions options);
  // The comparison of two keys, and the level (from 1) that decided it (0: equal).
  int CompareKeyBytes(const TTdbSortDef& indexDef, std::span<const uint8_t> x, std::span<const uint8_t> y,
                      TTdbStrCmpOptions options, int16_t& level);
  int32_t PutLevelValue(const TTdbSortDef& indexDef, int level, const TTdbDataValue& value, uint8_t* key);
  int32_t PutLevelBound(const TTdbSortDef& indexDef, int level, bool upper, uint8_t* key);
  static bool IsUpperBound(const TTdbSortLevel& item, int32_t recordNo);
  const TTdbDataType* LevelType(const TTdbSortDef& indexDef, int level) const;
  int32_t LinkedRecordNo(const TTdbColumnDef& column, const uint8_t* image);
  // The linked relation of a Link column: this one for "@", else the one open
  // under its relation index in this session (nullptr when none is).
  TTdbRelation* LinkedRelation(const TTdbAdlColumnDef& column);
  // The record id whose link text is `text` in the linked relation, 0 when no
  // record has it; negative: an error.
  int32_t FindLinkedId(const TTdbAdlColumnDef& column, std::u16string_view text);
  int16_t NormaliseExpressionIndex(TTdbSortDef& indexDef, std::u16string_view specification);

  TTdbServices& FServices;
  std::shared_ptr<TTdbWalkReads> FWalkReads = std::make_shared<TTdbWalkReads>(*this);
  // Expires when the relation goes: a walk over the listeners watches it.
  std::shared_ptr<const bool> FAlive = std::make_shared<const bool>(true);
  int32_t FNotificationDisableCount = 0;
  std::vector<IRelationListener*> FClientAccessors;
  std::u16string FStdName;
  std::unique_ptr<uint8_t[]> FRecBuffer;
  TTdbRltnIdx FRltnIdx = 0;
  bool FTemporary = false;
  std::vector<uint8_t> FScratchX, FScratchY;  // column images rebuilt from key levels
  std::vector<uint8_t> FKeyScratch;           // a key being built
  bool FDirectKeyCompare = true;
  // The plans of the definitions compared last, and what each was made from.
  // Several are kept: a table inserts a record's keys into each of its indexes
  // in turn, and one slot would be planned again at every switch.
  struct TPlanSlot {
    const TTdbSortDef* Def = nullptr;
    int16_t Level = 0;
    bool VarSize = false;
    const TTdbCalculation* Calculation = nullptr;
    std::vector<TTdbSortLevel> Items;
    std::vector<TLevelPlan> Levels;
  };
  // After the columns or the level changed: every plan is made again.
  void ForgetKeyPlans() {
    for (TPlanSlot& slot : FPlans) slot.Def = nullptr;
  }
  static constexpr size_t KPlanSlots = 4;
  std::array<TPlanSlot, KPlanSlots> FPlans;
  size_t FPlanNext = 0;  // the slot planned over next (round robin)
};

// The process-wide map from relation handles to relations. A handle is
// (session handle - 1) x 256 + relation index for sessions 1 to 100; a
// relation index of 0 or below is its own handle. Each session writes only the
// slots of its own handles; any thread may read.
struct TTdbRelation::TIntegerKeyOrder {
  static constexpr int KMaxLevels = 4;
  // What CompareKeyBytes answers for the two keys (cmpLess, cmpEqual or
  // cmpGreater), or cmpNull when a key is too short for its levels and only the
  // general comparison can decide.
  int Compare(const uint8_t* x, size_t xSize, const uint8_t* y, size_t ySize) const;
  // The order DataFileOnCompareKeys gives two index items (the record number in 4
  // bytes, then the key): 1 when x sorts first, 0 when not, -1 when only the
  // general comparison can decide.
  int ItemLess(const uint8_t* x, int32_t xSize, const uint8_t* y, int32_t ySize, bool& unique) const {
    return Count > 0 ? Order(*this, x, xSize, y, ySize, unique) : -1;
  }
  using TItemOrder = int (*)(const TIntegerKeyOrder& order, const uint8_t* x, int32_t xSize, const uint8_t* y,
                             int32_t ySize, bool& unique);
  // Both chosen once for the key's layout: a single level of a usual width is one
  // load and compare per side, without the level walk (a search makes some
  // twenty comparisons). Order is ItemLess's; Less is the whole order of the
  // items for an index file (a TVglFun whose parameter is this object), handing
  // what Order cannot decide to DataFileOnCompareKeys with General.
  TItemOrder Order = nullptr;
  TVglFun Less = nullptr;
  TTdbKeyCompareParam General;
  TLevelPlan Levels[KMaxLevels];
  int Count = 0;  // 0: not usable

 private:
  friend class TTdbRelation;
  static int LevelsOrder(const TIntegerKeyOrder& order, const uint8_t* x, int32_t xSize, const uint8_t* y,
                         int32_t ySize, bool& unique);
  // NullKind: 0 no NULL, 1 a flag byte, 2 a value of 0 is NULL.
  template <int Width, bool Signed, int NullKind>
  static int OneLevelOrder(const TIntegerKeyOrder& order, const uint8_t* x, int32_t xSize, const uint8_t* y,
                           int32_t ySize, bool& unique);
  template <TItemOrder Decide>
  static bool LessBy(const uint8_t* x, int32_t xSize, const uint8_t* y, int32_t ySize, bool& unique, void* param);
  void ChooseFunctions();
};

class TRelationList {
 public:
  static constexpr int32_t MaxSessions = 100;
  // The highest handle: session 100, relation index 255.
  static constexpr int32_t MaxRltnHdl = (MaxSessions - 1) * 256 + 255;

  static int32_t CalcRltnHdl(int32_t sessHdl, int32_t rltnIdx);
  static int32_t GetSessionHandle(int32_t rltnHdl) { return rltnHdl / 256 + 1; }
  static int32_t GetRltnIdx(int32_t rltnHdl) { return rltnHdl % 256; }
  static int32_t GetTemporaryHandle(int32_t sessHdl) { return CalcRltnHdl(sessHdl, TemporaryRltnIdx); }
  static TTdbRelation* GetRelation(int32_t rltnHdl);
  static void SetRelation(int32_t rltnHdl, TTdbRelation* relation);
  static void RemoveRelation(int32_t rltnHdl) { SetRelation(rltnHdl, nullptr); }
  static TTdbRelation* GetSessionRelation(int32_t sessHdl, int32_t rltnIdx);
  // Above 0, not above MaxRltnHdl, registered and active.
  static bool IsValidRltnHdl(int32_t rltnHdl);
  static bool IsValidRelation(int32_t sessHdl, int32_t rltnIdx);
};

}  // namespace tdb
