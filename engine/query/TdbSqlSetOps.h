// Rows of values and what works on them: grouping with aggregates and HAVING,
// DISTINCT, UNION, EXCEPT and INTERSECT (with or without ALL), ORDER BY and TOP
// over a finished result, and the runner that evaluates a whole query over the
// tables of a catalogue.
//
// A simple SELECT stays a result set of record numbers (TdbResultSet.h); grouped
// and combined results hold values of their own, since their rows are no longer
// rows of a table. Duplicates are found by sorting the rows in memory, never
// through a unique index on a stored table, and values keep their full width:
// the rows of both operands are compared as they are, so no value matches after
// being cut to the other operand's length.
//
// Ownership: TTdbQueryRows owns its cells. The runner borrows the catalogue and
// owns the accessors, plans and result sets of the query it runs until the next
// run. One thread (the statement's).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TdbCatalog.h"
#include "TdbResultSet.h"
#include "TdbRowArena.h"
#include "TdbSqlCommand.h"
#include "TdbSqlPlan.h"

namespace tdb {

// The cells of one row, carved from its result's arena.
using TTdbRow = std::vector<TTdbValue, TTdbRowAllocator<TTdbValue>>;

class TTdbQueryRows {
 public:
  TTdbQueryRows() = default;
  explicit TTdbQueryRows(std::vector<const TTdbDataType*> types) : Types(std::move(types)) {}
  TTdbQueryRows(TTdbQueryRows&&) = default;
  TTdbQueryRows& operator=(TTdbQueryRows&&) = default;

  size_t GetColumnCount() const { return Types.size(); }
  size_t GetRowCount() const { return Rows.size(); }
  TTdbRow& AppendRow() {
    if (!FArena) {
      FArena = TTdbArenaRef::Make();
      FAllocator = TTdbRowAllocator<TTdbValue>(FArena);
    }
    return Rows.emplace_back(Types.size(), FAllocator);  // one count of the arena per row, no temporary
  }
  // Copies `value` of `type` into a cell of a row of these rows, converted to the
  // column's type; the characters of a text go to the rows' store.
  void Store(TTdbRow& row, size_t column, const TTdbDataValue& value, const TTdbDataType* type);
  // The store of the rows' cells and of their texts' characters (nullptr before
  // the first row). Cells of a row appended here borrow only from it, and a row
  // leaves these rows only with the store (the rows object moved, or its rows
  // moved into rows sharing it).
  TTdbRowArena* GetStore() const { return FArena.get(); }
  // Rows compared column by column (CompareCells).
  int CompareRows(size_t x, const TTdbQueryRows& other, size_t y) const;

  std::vector<const TTdbDataType*> Types;
  std::vector<std::u16string> Names;
  std::vector<std::u16string> Qualifiers;  // the table a column is read from, where it is one
  std::deque<TTdbRow> Rows;
  std::vector<TTdbResultSortKey> Order;  // the ORDER BY the rows stand in; empty when none was asked

 private:
  TTdbArenaRef FArena;  // made with the first row; shared by the rows' allocators
  TTdbRowAllocator<TTdbValue> FAllocator;  // over FArena, copied into every row
};

// Lets `table`, which holds `rows` record by record in their order, answer for
// their ORDER BY with its native order (access 100): a cursor asking for that order
// then walks the records instead of building an index. Nothing is claimed for an
// order over a column that cannot be indexed.
void ClaimResultOrder(TTdbRelation& table, const TTdbQueryRows& rows);

enum TTdbSetOperator : uint8_t { tsoUnion, tsoExcept, tsoIntersect };

// Keeps the first of every run of equal rows, in their order.
void RemoveDuplicateRows(TTdbQueryRows& rows);

// Removes duplicates while rows are being appended, so that a repeated row is
// never kept (DISTINCT over many rows with few values holds only the values).
// Rows are compared as CompareRows compares them. Rows of integer columns alone
// are found through an open-addressing table of the kept rows' numbers, hashed
// from the numbers the cells hold; other rows through an ordered set. A repeated
// row gives back what its cells took from the rows' store. The rows object is
// borrowed and must outlive the filter; rows are added only through NextRow
// meanwhile.
class TTdbDistinctRows {
 public:
  explicit TTdbDistinctRows(TTdbQueryRows& rows);
  // The row to fill next, at the end of the rows: a new one, or the row that
  // repeated an earlier one again (its cells are reused, not freed and made anew).
  TTdbRow& NextRow();
  // Keeps the row filled last when no earlier row equals it; otherwise answers
  // false and leaves it to be filled again.
  bool KeepLast();
  // The same, answering the number of the row that holds these values: the row
  // filled last when it was kept, else the earlier row equal to it.
  size_t FindOrKeepLast();
  // The rows kept so far.
  size_t GetKeptCount() const { return FLast + (FSpare ? 0 : 1); }
  // Removes a repeated row left at the end; the rows then hold the kept ones alone.
  void DropRepeat();

 private:
  struct TLess {
    const TTdbQueryRows* Rows;
    bool operator()(size_t x, size_t y) const { return Rows->CompareRows(x, *Rows, y) < 0; }
  };
  // Integer columns alone: a hash of the row's numbers and NULLs (equal rows as
  // CompareRows has them hash alike), and their equality.
  uint64_t HashNumbers(const TTdbRow& row) const;
  bool EqualNumbers(const TTdbRow& a, const TTdbRow& b) const;
  size_t FindOrKeepHashed(size_t last);
  size_t FindOrKeepNumber(size_t last);
  // The slot a key starts its search at (see FSlotKeys).
  size_t SlotOf(uint64_t key) const { return size_t((FOneNumber ? key * 0x9e3779b97f4a7c15u : key) >> (64 - FSlotBits)); }
  void GrowTable();
  TTdbQueryRows& FRows;
  bool FHashed;
  bool FOneNumber;  // a single integer column: the slots hold the numbers themselves
  bool FSpare = false;  // the last row repeated an earlier one
  std::set<size_t, TLess> FSeen;  // numbers of the kept rows, in row order
  // The table: a kept row's number + 1 (0: a free slot) and its key, slot by
  // slot; at most half full. The key is the row's hash, or with a single column
  // its number (the row with NULL is kept aside), so that rows are compared
  // without being read.
  std::vector<size_t> FSlots;
  std::vector<uint64_t> FSlotKeys;
  size_t FNullRow = 0;  // the row with NULL + 1 (a single column)
  int FSlotBits = 0;
  size_t FHashedCount = 0;
  TTdbRowArena::TMark FMark{};  // the store before the row filled last took from it
  // The row filled last and its number (kept here: the rows' deque is slow to ask).
  TTdbRow* FLastRow = nullptr;
  size_t FLast = size_t(-1);
};
// Stable sort by the keys' columns.
void SortRows(TTdbQueryRows& rows, const std::vector<TTdbResultSortKey>& keys);
// Keeps the first `topCount` rows (negative: all).
void ApplyTop(TTdbQueryRows& rows, int32_t topCount);
// `left` op `right`. Column counts must agree (error 57), and paired columns must
// be comparable (error 44 naming both types). The result takes the wider type of
// each pair. Without ALL every row appears once; with ALL, UNION keeps every row,
// EXCEPT keeps a left row as often as it outnumbers the right, INTERSECT as often
// as it appears in both.
TTdbQueryRows CombineRows(TTdbSetOperator op, bool all, TTdbQueryRows left, const TTdbQueryRows& right);
// CORRESPONDING: both operands cut down to the columns they pair by name (case
// does not matter), in the order of `byNames` or, when it is empty, of the left
// operand's columns. A name missing on either side is error 50 with that name.
void PairCorrespondingColumns(const std::vector<std::u16string>& byNames, TTdbQueryRows& left,
                              TTdbQueryRows& right);

class TTdbQueryRunner {
 public:
  explicit TTdbQueryRunner(TTdbCatalog& catalog, TTdbPlanOptions options = {});
  ~TTdbQueryRunner();
  // What the query's expressions bind to beside its tables, all borrowed: the
  // statement's parameters (default: a list of the runner's own), the runner of
  // its sub-queries (default: none) and, for a correlated sub-query, the callback
  // that turns names of the enclosing query into outer references.
  void SetVariables(TTdbSqlVariableList* variables) { FBoundVariables = variables; }
  void SetSubQueries(TTdbSqlSubQueryRunner* subQueries) { FSubQueries = subQueries; }
  void SetOuterReferences(TOuterReferenceCallback outer) { FOuter = std::move(outer); }
  // A single SELECT without grouping or DISTINCT then only computes its result
  // set (GetLastResultSet) and Run gives no rows, only the columns: a caller that
  // reads the rows through the record numbers copies nothing.
  void SetRecordNumbersOnly(bool value) { FRecordNumbersOnly = value; }
  // A single SELECT without grouping, DISTINCT or ORDER BY then hands each row to
  // `sink` as the walk stands on it (its values through the result set's GetValue)
  // instead of keeping it, and Run gives no rows; a sink answering false ends the
  // walk. Any other query is run as always (SunkLastRun tells which happened).
  using TRowSink = std::function<bool(TTdbResultSet& result)>;
  void SetRowSink(TRowSink sink) { FRowSink = std::move(sink); }
  bool SunkLastRun() const { return FSunk; }
  // Prepares and evaluates `query` (the runner binds it to the catalogue's tables);
  // raises the engine error that stops it. Run again on the same single SELECT, it
  // keeps the accessors, binding and plan of the run before while the tables
  // (slots, columns, indexes) and the parameters' types are as they were.
  TTdbQueryRows Run(TTdbSqlQuery& query);
  // Whether `query` gives any row, bound and planned (and kept) as Run does. A
  // single SELECT without grouping or DISTINCT only computes its result set's
  // records: no row of values is made.
  bool HasRows(TTdbSqlQuery& query);
  // The row combinations the last simple SELECT's plan produced.
  int32_t GetLastRowAccessCount() const { return FLastRowAccessCount; }
  // The result set of the last SELECT run (kept until the next run), or nullptr.
  TTdbResultSet* GetLastResultSet() const;
  // The column types of the last SELECT bound, known once it is bound even when
  // its walk then failed; empty when none was.
  std::vector<const TTdbDataType*> GetBoundColumnTypes() const;
  // How many rows the tables of the last SELECT bound hold together (the product
  // over a join): what a plan weighs; -1 when none was bound.
  int64_t GetBoundRowEstimate() const;
  // Whether every table the last binding read (grouped selects included) is still
  // open in its slot with the shape it was bound against; true before any binding.
  bool TablesUnchanged() const;

 private:
  struct TSelectState;
  TTdbQueryRows RunExpression(TTdbSqlTableExpression& expression);
  TTdbQueryRows RunTerm(TTdbSqlTableTerm& term);
  TTdbQueryRows RunPrimitive(TTdbSqlTablePrimitive& primitive);
  TTdbQueryRows RunSelect(TTdbSqlSelectExpression& select);
  // A new state for `select`: accessors, binding, select list and plan.
  TSelectState& BindSelect(TTdbSqlSelectExpression& select);
  void StampSelect(TSelectState& state, TTdbSqlSelectExpression& select);
  // Whether the last run's state for `select` still holds: the same tables in
  // their slots with the same columns and indexes, the same parameter types.
  bool MayReuse(TTdbSqlSelectExpression& select);
  // Computes an ungrouped SELECT over its bound state.
  TTdbQueryRows EvaluateSelect(TSelectState& state, TTdbSqlSelectExpression& select);
  TTdbQueryRows Group(TSelectState& state, TTdbSqlSelectExpression& select);
  // Group for a select list of counts of constants (see CountsOnly): the rows are
  // counted, none is read.
  TTdbQueryRows CountRows(TSelectState& state, TTdbSqlSelectExpression& select,
                          const std::vector<TTdbFunction*>& counts);
  // Computes the SELECT's result set (raising its error), holding the tables'
  // read locks afterwards when the rows are to be read; the tables' services.
  TTdbServices& Compute(TSelectState& state, bool readAfter);
  // The rows a result set's observer took in walk order, put in the result's order.
  static TTdbQueryRows InResultOrder(TTdbQueryRows walked, const TTdbResultSet& result);
  // No rows yet, with the SELECT's column types and names.
  static TTdbQueryRows EmptyRows(const TSelectState& state);
  // DISTINCT (unless the rows are `unique` already), then the ORDER BY of a
  // single SELECT, then TOP.
  void Finish(TTdbQueryRows& rows, TTdbSqlSelectExpression& select, bool unique = false);

  TTdbCatalog& FCatalog;
  TTdbPlanOptions FOptions;
  std::vector<std::unique_ptr<TSelectState>> FStates;
  TTdbSqlVariableList FVariables;
  TTdbSqlVariableList* FBoundVariables = nullptr;
  TTdbSqlSubQueryRunner* FSubQueries = nullptr;
  TOuterReferenceCallback FOuter;
  int32_t FLastRowAccessCount = 0;
  TTdbSqlQuery* FOrderQuery = nullptr;  // the query whose ORDER BY the single SELECT applies
  bool FRecordNumbersOnly = false;
  TRowSink FRowSink;
  bool FSinking = false;  // this run's query is one the sink may take
  bool FSunk = false;
};

}  // namespace tdb
