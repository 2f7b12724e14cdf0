// Views: a second relation over an open relation.
//
// TTdbVirtualRelation has its own name, relation index, copies of the base's
// column definitions, record buffer and listeners; every row, index, lock,
// record id, memo and blob, and every write belongs to the base relation. The
// engine uses it wherever one table must appear as two relations: each table
// an SQL statement names, a live result, a link of a relation with itself.
//
// The view's column list has the base's columns in the base's order, positions
// and sizes, so record buffers, record numbers, index numbers, keys and record
// ids are interchangeable between the view and its base.
//
// Ownership and threads: the base is borrowed and must stay open while the
// view is open (the catalogue's in-use test keeps a base with views from being
// closed). A base destroyed first tells its views: they turn inactive and
// every operation that needs the base fails with an engine error. The view registers itself as a
// listener of the base on construction and unregisters on destruction; it
// hands every report of the base on to its own listeners. One thread at a time,
// the session's.
#pragma once

#include "TdbRelation.h"

namespace tdb {

class TTdbVirtualRelation : public TTdbRelation {
 public:
  TTdbVirtualRelation(TTdbServices& services, std::u16string name, TTdbRelation* baseRelation);
  ~TTdbVirtualRelation() override;

  TTdbRelation* GetBaseRelation() const { return FBaseRelation; }

  // Own behaviour.
  bool GetActive() override { return FIsOpen; }
  std::u16string GetFullName() override { return FName; }
  std::u16string GetName() override { return FName; }
  int16_t DoOpen(bool force) override;
  // Indexes are opened and created in the base only: -82, nothing recorded.
  int16_t InitIndex(const std::u16string& indexName, const TTdbSortDef* indexDef) override;
  int16_t Setup(bool force) override;
  int16_t Close() override;

  // Everything else is the base's.
  bool GetReadOnly() override;
  bool GetExclusive() override;
  int16_t GetLevel() override;
  int32_t GetRecordSize() override;
  int32_t GetRecordCount() override;
  int32_t GetConstraintCount() override;
  TTdbCheckDef* GetConstraint(int32_t index) override;
  int32_t GetIntegrityRuleCount() override;
  TTdbForeignKeyDef* GetIntegrityRule(int32_t index) override;
  int16_t GetFirstIndexNo() override;
  int16_t GetLastIndexNo() override;
  int16_t GetIndexCount() override;
  IRelationIndexFile* GetIndexFile(TTdbIndexNo indexNo) override;
  int16_t BeginRead(bool wait) override;
  int16_t BeginUpgrade(bool wait) override;
  int16_t BeginWrite(bool wait) override;
  int16_t BeginExclusive() override;
  int16_t NewIndex(const std::u16string& indexName, const TTdbSortDef& indexDef, int32_t capacity,
                   const TTdbProgressFunction& progFun) override;
  int16_t RemoveInd(TTdbIndexNo indexNo) override;
  std::u16string CalcIndexFileName(const std::u16string& indexName) override;
  void IndexAdded() override;
  TdwFileSystem* GetIndexFileSystem(TTdbIndexKind kind) override;
  int32_t GetBlobLength(int16_t fieldNo, int32_t blockIdx) override;
  int32_t GetMemoLength(int16_t fieldNo, int32_t blockIdx) override;
  int16_t ReadMemoString(int16_t fieldNo, int32_t blockIdx, int32_t maxLen, bool supressCrLf,
                         std::u16string& memoStr) override;
  int16_t GetBlobType(int16_t fieldNo, int32_t blockIdx) override;
  int16_t ReadBlobData(int16_t fieldNo, int32_t blockIdx, std::string& blobData) override;
  int16_t ReadBlobDataWide(int16_t fieldNo, int32_t blockIdx, std::u16string& blobData) override;
  const TTdbSortDef* GetNativeSortDef() override;
  int16_t Check(TTdbRelation* reportRelation, const TTdbProgressFunction& progFun) override;
  bool CanRealDelete() override;
  int16_t ClearDat() override;
  int16_t Flush(int32_t newFileSize) override;
  int16_t Undo() override;
  std::u16string GetBlobBaseDir(int16_t fieldNo) override;
  int16_t GetBaseField(int16_t fieldNo, std::u16string& tableName, std::u16string& columnName) override;
  int32_t GetCapacity() override;
  int16_t MoveIndex(TTdbIndexNo indexNoFrom, TTdbIndexNo indexNoTo) override;
  bool FindFirstIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) override;
  bool FindNextIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) override;
  bool FindLastIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) override;
  bool FindPrevIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) override;
  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t recNo) override;
  int32_t GetPrevRecordNo(int32_t recNo) override;
  int32_t GetLastRecordNo() override;
  int16_t SetAutoNum(uint8_t* recBuffer) override;
  int16_t AdjustRecordId(uint8_t* recBuffer) override;
  int16_t CancelAutoNum(int32_t recordId) override;
  int16_t ReadRecord(int32_t recNo, uint8_t* recBuffer) override;
  int16_t InitRecord(uint8_t* recBuffer, bool preset) override;
  int32_t AppendRecord(uint8_t* recBuffer, const TTdbBlobDataList* blobs) override;
  int16_t ReplaceRecord(uint8_t* recBuffer, const uint8_t* origRecBuffer, const TTdbBlobDataList* blobs,
                        int32_t recNo) override;
  int16_t DeleteRecord(uint8_t* recBuffer, int32_t recNo) override;
  int16_t BerechneFormeln(uint8_t* recordPtr, TTdbCalculationPurposes purposes) override;
  int32_t ReadNextRecordId() override;
  int16_t WriteMemoString(uint8_t* recordPtr, int16_t fieldNo, std::u16string_view memoStr) override;
  int16_t WriteBlobData(uint8_t* recordPtr, int16_t fieldNo, std::string_view blobData) override;
  int16_t WriteBlobDataWide(uint8_t* recordPtr, int16_t fieldNo, std::u16string_view blobData) override;
  int16_t DoGetLinkString(int32_t recordId, std::u16string& str) override;
  TTdbSortNo FindIndex(const TTdbSortDef& indexDef, TTdbIndexFindOptions options, bool& reverse) override;
  using TTdbRelation::FindIndex;
  int16_t FindFtIndexNo(const std::vector<int16_t>& columnNos) override;
  std::u16string GetRealIndexName(std::u16string_view indexName) override;
  int16_t GetFullTextIndexNo(std::u16string_view indexName) override;
  int16_t SearchFullText(const std::vector<int16_t>& columns, std::u16string_view searchExpression,
                         TTdbFulltextResult& fulltextResult, int32_t mode,
                         const TTdbProgressFunction& progressFun) override;
  int32_t NetUsers() override;
  int32_t CountReadLocks() override;
  int32_t CountWriteLocks() override;
  int16_t CheckUpdate() override;
  int16_t EndRead() override;
  int16_t EndUpgrade() override;
  int16_t EndWrite() override;
  int16_t EndExclusive() override;
  int16_t CheckEdit(int32_t recordNo, IRelationListener* excludedAccessor) override;
  int16_t CheckEditUnderWrite(int32_t recordNo, IRelationListener* excludedAccessor) override;
  int16_t SwitchEdit(int32_t recNoFrom, int32_t recNoTo) override;
  int16_t EndEdit(int32_t recordNo) override;
  int16_t UpdateTable(int32_t tableChangeCount, int32_t recordCount, int32_t indexCount) override;

  // The view as a listener of its base (what the base's reports reach).
  IRelationListener& GetBaseListener() { return FBaseListener; }

 protected:
  // The base's reports about its records, handed on to the view's listeners as
  // they are. A view whose rows are numbered otherwise than the base's (a live
  // query result) translates them here.
  virtual void BaseRecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo);
  virtual void BaseRecordChanged(int32_t recordNo);
  virtual void BaseRelationEmptied();
  virtual bool BaseIsEditingRecord(int32_t recordNo);

 private:
  // Hands the base's reports on to the view's listeners, whatever the view's
  // own notification counter says: suppression happens at the base. Kept apart
  // from the view so that the listener's IndexDeleted and the relation's slot
  // of the same name stay two operations.
  class TBaseListener : public IRelationListener {
   public:
    explicit TBaseListener(TTdbVirtualRelation& view) : FView(view) {}
    std::u16string GetListenerName() override;
    void RecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) override;
    void RecordChanged(int32_t recordNo) override;
    void RelationChanged() override;
    void RelationEmptied() override;
    void CanDeleteIndex(TTdbIndexNo indexNo, bool& allowed) override;
    void IndexDeleted(TTdbIndexNo indexNo) override;
    bool IsEditingRecord(int32_t recordNo) override;
    void RelationDestroyed() override;

   private:
    TTdbVirtualRelation& FView;
  };

  // The base, or an engine error when it was destroyed before the view.
  TTdbRelation& Base();

  bool FIsOpen = false;
  std::u16string FName;
  TTdbRelation* FBaseRelation;
  TBaseListener FBaseListener{*this};
};

// What opening a view needs of the session's catalogue, which owns the
// relation slots. The catalogue implements it.
class IVirtualRelationHost {
 public:
  virtual ~IVirtualRelationHost() = default;
  virtual bool IsRltnIdxFree(TTdbRltnIdx rltnIdx) = 0;
  // Connects the four integrity events to the catalogue's handlers.
  virtual void ConnectIntegrityEvents(TTdbRelation& relation) = 0;
  // Takes the opened relation into its slot and the session's legal files.
  virtual void TakeRelation(TTdbRltnIdx rltnIdx, std::unique_ptr<TTdbRelation> relation) = 0;
  // Creates the session's default accessor on the relation and lets the
  // catalogue look at its files again.
  virtual void RelationRegistered(TTdbRltnIdx rltnIdx) = 0;
};

// Opens a view of `base` under `name` in the lowest free relation index from
// FirstRltnIdx to LastOpenRltnIdx and registers it in the host and in the
// relation list. Answers the relation index, -94 (recorded) when no index is
// free, or the negative result of opening (the view is then freed).
int16_t OpenVirtualRelation(TTdbServices& services, IVirtualRelationHost& host, std::u16string name,
                            TTdbRelation* base);

// How many views over the relation with index `rltnIdx` are open among the
// relations `relationAt` gives for the indexes 1 to 254.
int32_t CountVirtualRelations(const std::function<TTdbRelation*(TTdbRltnIdx)>& relationAt, TTdbRltnIdx rltnIdx);

}  // namespace tdb
