// Result sets: a computed query result held as references, one record number per
// table of the plan for every row (0 for the empty side of an outer join), never
// as copies of the rows. Reading a row repositions the tables' accessors on its
// records and evaluates the select list there, so memo text is read from the
// stored table only when a column asks for it.
//
// The rows come from the plan's walk in its order; with a sort order they are
// sorted once per computation (stable: equal keys keep the walk's order) and TOP
// takes the first rows of the final order. Without a sort order the walk stops as
// soon as TOP rows are found.
//
// A result over one table is live: a row can be edited or deleted, and the change
// goes to the stored record at once. Deletions made elsewhere reach the result
// through the tables' notifications: the deleted record's rows leave the list,
// and rows of the record the table moved into the freed number are renumbered.
//
// Ownership: the result set owns its plan; the plan's tables, their accessors and
// the select-list expressions are borrowed and must outlive it. One thread (the
// statement's) uses it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "TdbSqlPlan.h"

namespace tdb {

struct TTdbResultSortKey {
  int16_t Column;  // 0-based column of the select list
  bool Ascending = true;
};

// Compares two cells for ordering: NULL before every value; equal NULLs compare
// equal. Shared by sorting, grouping, DISTINCT and the set operations.
int CompareCells(const TTdbDataValue& a, const TTdbDataType* aType, const TTdbDataValue& b,
                 const TTdbDataType* bType);

class TTdbResultSet {
 public:
  explicit TTdbResultSet(std::unique_ptr<TTdbQueryExecutionPlan> plan);
  ~TTdbResultSet();  // gives back the read locks still held
  TTdbResultSet(const TTdbResultSet&) = delete;
  TTdbResultSet& operator=(const TTdbResultSet&) = delete;

  void SetColumns(std::vector<TTdbExpression*> columns) { FColumns = std::move(columns); }
  void SetSortOrder(std::vector<TTdbResultSortKey> keys) { FSortKeys = std::move(keys); }
  const std::vector<TTdbResultSortKey>& GetSortOrder() const { return FSortKeys; }
  void SetTopCount(int32_t topCount) { FTopCount = topCount; }  // negative: no limit
  void SetReadOnly(bool readOnly) { FReadOnly = readOnly; }
  // Called during Recalc for every row the walk accepts, in walk order, while the
  // tables stand on it (under their read locks), so that a caller can take the
  // row's values without reading its records again; answering false ends the walk
  // (only honoured when no sort order is set). Empty: no observer.
  using TRowObserver = std::function<bool()>;
  void SetRowObserver(TRowObserver observer) { FObserver = std::move(observer); }
  // Leaves the tables on the walk's access after Recalc instead of setting them
  // back to record order: a caller that walks again at once and reads no row
  // (an EXISTS asked per outer row) spares changing the access twice per walk.
  void SetKeepWalkAccess(bool keep) { FKeepWalkAccess = keep; }
  // After Recalc: for result row r (from 1) the walk position (from 0) at which
  // the observer saw it. Stale once rows are deleted.
  int32_t GetWalkPosition(int32_t rowNo) const { return FWalkPositions[size_t(rowNo - 1)]; }
  // Keeps the sort keys of every row for GetSortKey, even when the order comes
  // from an index walk and no sort is needed.
  void SetKeepSortKeys(bool keep) { FKeepSortKeys = keep; }
  // Columns whose values are kept beside the sort keys (GetKeptValue), so that a
  // reader of the rows in their order need not read their records again.
  void SetKeptColumns(std::vector<int16_t> columns) { FKeptColumns = std::move(columns); }
  // After a Recalc that sorted or kept its keys: the value of sort key `key` (from
  // 0) of row `rowNo` (from 1), of its column's type. Stale once rows are deleted.
  TTdbDataValue& GetSortKey(int32_t rowNo, size_t key) { return *FKeys[KeyStart(rowNo) + key]; }
  // Likewise the value of kept column `kept` (from 0, in SetKeptColumns' order).
  TTdbDataValue& GetKeptValue(int32_t rowNo, size_t kept) {
    return *FKeys[KeyStart(rowNo) + FSortKeys.size() + kept];
  }

  // Computes the rows: 0, or the negated code of the engine error (recorded in
  // the services' last error; -99 when the sort runs out of memory).
  int16_t Recalc();
  // Called with the row count before the sort takes its memory; a probe that
  // throws std::bad_alloc stands for an allocation that fails (tests use it).
  using TSortMemoryProbe = std::function<void(size_t rows)>;
  void SetSortMemoryProbe(TSortMemoryProbe probe) { FSortMemoryProbe = std::move(probe); }
  int32_t GetRecordCount() const { return int32_t(FRows.size() / FWidth); }
  int32_t GetRowAccessCount() const { return FPlan->GetRowAccessCount(); }
  TTdbQueryExecutionPlan& GetPlan() const { return *FPlan; }

  // Takes the read locks of the plan's tables (a negative code when one cannot be
  // had: none is then held) and gives them back; a reader of many rows holds them
  // around its reads, which otherwise lock each table once per row.
  int16_t LockTables();
  void UnlockTables();
  // Positions the tables on row `rowNo` (from 1): 0, or -11 when there is none.
  int16_t ReadRow(int32_t rowNo);
  int16_t GetColumnCount() const { return int16_t(FColumns.size()); }
  // The column's value of the row last read (a cell of the expression).
  TTdbDataValue& GetValue(int16_t column) { return FColumns[size_t(column)]->Calculate(); }
  const TTdbDataType* GetColumnType(int16_t column) const { return FColumns[size_t(column)]->GetDataType(); }
  TTdbExpression& GetColumn(int16_t column) const { return *FColumns[size_t(column)]; }
  // The record number row `rowNo` holds for the table at plan position `planPos`.
  int32_t GetRecordNo(int32_t rowNo, int16_t planPos) const {
    return FRows[size_t(rowNo - 1) * FWidth + size_t(planPos)];
  }

  // Live editing (one table, not read-only).
  bool IsLive() const { return !FReadOnly && FWidth == 1; }
  // The stored table's accessor standing on row `rowNo`, ready for Edit/Post;
  // nullptr when the result is not live or the row does not exist.
  TTdbAccessor* PositionForEdit(int32_t rowNo);
  // Deletes the stored record of row `rowNo`; the last row moves into its number,
  // as the last record of a table does. 0 or a negative code.
  int16_t DeleteRow(int32_t rowNo);

 private:
  class TTableWatch;
  void RecordDeleted(int16_t planPos, int32_t deletedRecordNo, int32_t movedRecordNo);
  void Walk();
  // The walk of a whole index range at once (see WalkRangeInBulk); false when the
  // plan cannot walk so (nothing done).
  bool WalkInBulk();
  // Keeps the sort keys and kept columns of the row the tables stand on.
  void KeepRowValues();
  // With one table and an index whose leading levels are the sort keys, the plan
  // walks that index and no sort is needed; true when it does.
  bool OrderThroughIndex();
  // The walk positions of `count` walked rows in the order of the sort keys.
  std::vector<int32_t> SortOrder(size_t count);
  // SortOrder when the first key is a text: sorts `order` by each row's collation
  // key, `less` deciding between equal keys; false when a key cannot be made.
  bool SortByTextKey(std::vector<int32_t>& order, const std::function<bool(int32_t, int32_t)>& less);
  void ResetAccessors();
  // Values kept per walked row: the sort keys, then the kept columns.
  size_t KeyStride() const { return FSortKeys.size() + FKeptColumns.size(); }
  size_t KeyStart(int32_t rowNo) const { return size_t(GetWalkPosition(rowNo)) * KeyStride(); }

  std::unique_ptr<TTdbQueryExecutionPlan> FPlan;
  std::vector<TTdbExpression*> FColumns;
  std::vector<TTdbResultSortKey> FSortKeys;
  int32_t FTopCount = -1;
  bool FReadOnly = false;
  size_t FWidth;                // tables per row
  std::vector<int32_t> FRows;   // FWidth record numbers per row
  TRowObserver FObserver;
  bool FKeepWalkAccess = false;
  TSortMemoryProbe FSortMemoryProbe;
  std::vector<int32_t> FWalkPositions;  // per row, its position in the walk
  std::deque<TTdbValue> FKeys;          // the kept values of every walked row, row by row
  bool FKeepSortKeys = false;
  std::vector<int16_t> FKeptColumns;
  std::vector<std::unique_ptr<TTableWatch>> FWatches;
  std::vector<TTdbRelation*> FLocked;  // read locks held, in the order taken
};

}  // namespace tdb
