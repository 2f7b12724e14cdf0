// Live results: the result of a single-table query as a relation whose rows are
// record numbers of the stored table, in the result's order. Nothing of a row is
// copied: reading row n reads the stored record the list names, memos and blobs
// are read from the stored table when a column asks for them, and an edit, an
// append or a deletion through the result goes to the stored table at once.
//
// Rows are numbered 1 to the row count, like a table's records, and keep that
// table contract for the accessors and cursors above: when a row goes, the last
// row takes its number (so marks and filters on the result stay true). A stored
// record deleted elsewhere leaves the list the same way, and the record the table
// moved into the freed number is renumbered in the list, so no row ever names a
// record that is gone or another record than it did.
//
// The result has no indexes of its own and never computes itself again: its
// order is the list's, fixed when the statement computed it under its locks. A
// sorted result answers for its ORDER BY with that order (access 100, the rows by
// number), as a computed result does, while the rows still stand in it: an edit,
// an append or a deletion (the last row taking the freed number) that breaks it
// drops the claim, found the next time the order is asked for.
//
// Ownership and threads: the stored table is borrowed and kept open by the
// catalogue while the result is open (the result listens to it). One thread at
// a time, the session's.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "TdbAliasRelation.h"
#include "TdbResultSet.h"

namespace tdb {

// The order of a single-table result's rows as an index specification over its
// table's columns ("2, -5"): empty when the result is unsorted or a key is not a
// plain column of the table.
std::u16string ResultOrderSpecification(const TTdbResultSet& result);

class TTdbLiveResult : public TTdbVirtualRelation {
 public:
  // `recordNos`: the stored records of the rows, in row order, each once.
  TTdbLiveResult(TTdbServices& services, std::u16string name, TTdbRelation* base, std::vector<int32_t> recordNos);

  // The stored record of row `rowNo`, or 0 when there is no such row.
  int32_t GetBaseRecordNo(int32_t rowNo) const;
  // The rows stand in the order of `specification` (ResultOrderSpecification):
  // call once the result is open. An order over columns that cannot be indexed is
  // not claimed.
  void SetResultOrder(std::u16string_view specification);

  int16_t DoOpen(bool force) override;
  int32_t GetRecordCount() override { return int32_t(FRecordNos.size()); }

  // No indexes: the order is the list's.
  int16_t GetFirstIndexNo() override { return FirstIndexNo; }
  int16_t GetLastIndexNo() override { return -1; }
  int16_t GetIndexCount() override { return 0; }
  IRelationIndexFile* GetIndexFile(TTdbIndexNo) override { return nullptr; }
  int16_t NewIndex(const std::u16string& indexName, const TTdbSortDef& indexDef, int32_t capacity,
                   const TTdbProgressFunction& progFun) override;
  int16_t RemoveInd(TTdbIndexNo) override { return -82; }
  int16_t MoveIndex(TTdbIndexNo, TTdbIndexNo) override { return -82; }
  // The result's order while the rows stand in it, else nullptr.
  const TTdbSortDef* GetNativeSortDef() override;
  TTdbSortNo FindIndex(const TTdbSortDef& indexDef, TTdbIndexFindOptions options, bool& reverse) override;
  using TTdbRelation::FindIndex;
  bool FindFirstIndexInfo(TTdbIndexNo, TTdbLongIndexInfo&) override { return false; }
  bool FindNextIndexInfo(TTdbIndexNo, TTdbLongIndexInfo&) override { return false; }
  bool FindLastIndexInfo(TTdbIndexNo, TTdbLongIndexInfo&) override { return false; }
  bool FindPrevIndexInfo(TTdbIndexNo, TTdbLongIndexInfo&) override { return false; }

  // Rows by number.
  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t recNo) override;
  int32_t GetPrevRecordNo(int32_t recNo) override;
  int32_t GetLastRecordNo() override;
  int16_t ReadRecord(int32_t recNo, uint8_t* recBuffer) override;
  // A new stored record becomes the result's last row.
  int32_t AppendRecord(uint8_t* recBuffer, const TTdbBlobDataList* blobs) override;
  int16_t ReplaceRecord(uint8_t* recBuffer, const uint8_t* origRecBuffer, const TTdbBlobDataList* blobs,
                        int32_t recNo) override;
  int16_t DeleteRecord(uint8_t* recBuffer, int32_t recNo) override;
  // Deletes the stored record of every row; the number deleted or the first error.
  int16_t ClearDat() override;
  int16_t CheckEdit(int32_t recordNo, IRelationListener* excludedAccessor) override;
  int16_t SwitchEdit(int32_t recNoFrom, int32_t recNoTo) override;
  int16_t EndEdit(int32_t recordNo) override;

 protected:
  void BaseRecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) override;
  void BaseRecordChanged(int32_t recordNo) override;
  void BaseRelationEmptied() override;
  bool BaseIsEditingRecord(int32_t recordNo) override;

 private:
  // The row holding stored record `baseRecNo`, or 0.
  int32_t RowOf(int32_t baseRecNo);
  // The map from stored records to rows is made when first needed: a result
  // nobody edits and whose table nobody changes never pays for it.
  void BuildRowMap();
  // A row number the list does not hold: -19 (not recorded, as a table answers).
  static int16_t NoRow() { return int16_t(-TdbErrRecordNotFound); }
  // Removes row `rowNo`: the last row takes its number.
  void RemoveRow(int32_t rowNo);

  // The rows changed since the order claim was last checked.
  void OrderMayBreak() { FOrderChecked = false; }

  std::unique_ptr<TTdbSortDef> FOrder;  // the claimed order, none when unsorted or broken
  bool FOrderChecked = true;
  std::vector<int32_t> FRecordNos;             // row n (from 1) at n - 1
  std::unordered_map<int32_t, int32_t> FRowOf;  // stored record to row, built when first asked
  bool FRowOfBuilt = false;
  IRelationListener* FEditingAsker = nullptr;  // during CheckEdit: the accessor asking
};

}  // namespace tdb
