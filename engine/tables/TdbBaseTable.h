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
// refused with 104); the lock file shared between processes, the redo log and the
// change detection between processes are not part of this class yet.
//
// Ownership: the table owns its data, memo, blob and index files and its cipher; the
// services, the page manager and the file system are borrowed and must outlive it.
// One session's thread uses it at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TdbBlobFile.h"
#include "TdbDataFile.h"
#include "TdbIndexFile.h"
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

  TTdbIndexFile& File() { return *FFile; }
  // The item of an entry and back.
  static std::vector<uint8_t> ItemOf(const TTdbLongIndexInfo& Info);
  static void InfoOf(const std::vector<uint8_t>& Item, TTdbLongIndexInfo& Info);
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

 private:
  static bool Less(const uint8_t* X, int32_t XSize, const uint8_t* Y, int32_t YSize, bool& Unique, void* Param);
  int16_t Walk(TTdbLongIndexInfo& Info, int16_t (TTdbIndexFile::*Step)(std::vector<uint8_t>&));

  TTdbBaseTable& FTable;
  std::unique_ptr<TTdbIndexFile> FFile;
  TTdbLongIndexInfo FWork[2];
  TTdbLongIndexInfo FX, FY;  // comparison scratch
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
  TTdbNamedDefs& CheckDefs() { return FChecks; }
  TTdbNamedDefs& KeyDefs() { return FKeyDefs; }
  TTdbNamedDefs& ForeignKeyDefs() { return FForeignKeyDefs; }
  // Creates data file, memo and blob files as the columns ask, with no records;
  // the table is then active with the rights of its creator.
  int16_t NewFile();

  // The memo and blob files and the data file (for checks and tools).
  TTdbMemoFile* GetMemoFile() { return FMemo.get(); }
  TTdbBlobFile* GetBlobFile() { return FBlob.get(); }
  TTdbDataFile* GetDataFile() { return FDataFile.get(); }
  TdwFileSystem& GetFileSystem() { return FFileSystem; }
  // The names of every file of the table: data, indexes, memo, blob.
  std::vector<std::u16string> GetFileNames();
  // Lock counts held by this object.
  int32_t GetReadLocks() const { return FReadLocks; }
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
  TdwFileSystem* GetIndexFileSystem(TTdbIndexKind Kind) override { return &FFileSystem; }
  int32_t GetBlobLength(int16_t FieldNo, int32_t BlockIdx) override;
  int32_t GetMemoLength(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                         std::u16string& MemoStr) override;
  int16_t GetBlobType(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadBlobData(int16_t FieldNo, int32_t BlockIdx, std::string& BlobData) override;
  int16_t ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, std::u16string& BlobData) override;
  const TTdbSortDef* GetNativeSortDef() override { return &FNativeSortDef; }
  int16_t Check(TTdbRelation* ReportRelation, const TTdbProgressFunction& ProgFun) override;
  bool CanRealDelete() override { return FDataFile && FDataFile->CanDelete(); }
  int16_t Setup(bool Force) override;
  int16_t ClearDat() override;
  int16_t Flush(int32_t NewFileSize) override;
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
  int16_t FindFtIndexNo(const std::vector<int16_t>&) override { return -1; }
  std::u16string GetRealIndexName(std::u16string_view IndexName) override { return std::u16string(IndexName); }
  int16_t GetFullTextIndexNo(std::u16string_view) override { return -1; }
  int16_t SearchFullText(const std::vector<int16_t>& Columns, std::u16string_view SearchExpression,
                         TTdbFulltextResult& FulltextResult, int32_t Mode,
                         const TTdbProgressFunction& ProgressFun) override;
  int32_t NetUsers() override { return 1; }
  int32_t CountReadLocks() override { return FReadLocks; }
  int32_t CountWriteLocks() override { return FWriteLocks; }
  int16_t CheckUpdate() override { return 0; }
  int16_t EndRead() override;
  int16_t EndUpgrade() override;
  int16_t EndWrite() override;
  int16_t EndExclusive() override;
  int16_t CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) override;
  int16_t SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) override;
  int16_t EndEdit(int32_t RecordNo) override;
  int16_t UpdateTable(int32_t TableChangeCount, int32_t RecordCount, int32_t IndexCount) override;

  // Every record readable, memo and blob chains valid and not shared, every index
  // holding exactly the table's records in order. Each defect is one line.
  std::vector<std::u16string> CheckTable();

 private:
  friend class TTdbTableIndex;
  std::unique_ptr<TTdbClientStorage> MakeStorage(const std::u16string& Name, TdwCryptor* Cryptor);
  std::u16string SiblingName(std::u16string_view Extension) const;
  int16_t OpenBinaryFiles(bool Force);
  int16_t OpenListedIndexes();
  int32_t MaxIndexSlots() const { return FLevel >= 4 ? KMaxIndexSlots : KMaxIndexSlotsBelow4; }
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
  // Inserts the record's entries into every open index; on failure removes those
  // already inserted and answers the error.
  int16_t InsertKeys(const uint8_t* Record, int32_t RecNo);
  void RemoveKeys(const uint8_t* Record, int32_t RecNo);

  TdwFileSystem& FFileSystem;
  TTdbPageManager& FPageManager;
  std::u16string FFileName;
  int16_t FLevel = 6;
  int32_t FCapacity = 10000;  // the capacity a table gets unless set
  std::u16string FCollationName;
  TdwCryptor FCryptor;
  TTdbNamedDefs FKeyDefs, FChecks, FForeignKeyDefs;
  TTdbSortDef FNativeSortDef{u"Table_Default"};
  std::unique_ptr<TTdbDataFile> FDataFile;
  std::unique_ptr<TTdbMemoFile> FMemo;
  std::unique_ptr<TTdbBlobFile> FBlob;
  std::array<std::unique_ptr<TTdbTableIndex>, 52> FIndexFiles;
  std::recursive_mutex FLockingMutex;  // re-entrant: lock bookkeeping calls itself
  int32_t FReadLocks = 0, FUpgradeLocks = 0, FWriteLocks = 0, FExclusiveLocks = 0;
  int32_t FEditLocks = 0;
  int32_t FEditedRecord = 0;
  int16_t FWriteError = 0;
  int32_t FFlushCounter = 0;
  std::vector<int32_t> FFreedAfterWrite;  // (field, block) pairs flattened
  std::vector<uint8_t> FMoved, FOld;      // record images of a delete and a replace
};

}  // namespace tdb
