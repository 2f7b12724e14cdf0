// Statements: the engine's unit of SQL work.
//
// A statement holds the commands of one SQL text (several statements separated by
// ";" make a script), the parameters they read, and the kind of result a caller
// asks for. It prepares the commands against the catalogue's tables, executes them
// under the tables' locks and keeps the result of the last query of the script.
//
// Results of a query:
//   - a live result: a bare "SELECT * FROM t [ORDER BY ...]" asked for live names
//     the stored table itself (GetResultRltnIdx) and the index that gives the order
//     (GetResultIndexNo, 255 when none was asked);
//   - a SELECT * over one table (with WHERE, ORDER BY, TOP) asked for live keeps
//     only the record numbers of its rows, in their order, computed at each
//     Execute: CreateResultRelation makes them a relation over the stored table
//     (TdbResultSet_Live.h), whose edits reach the stored rows at once;
//   - any other query is computed at each Execute into rows of values
//     (GetResult). The rows are shared: a reader that keeps the pointer keeps them
//     readable after Unprepare and after the statement is gone, and they are freed
//     when the last holder lets go.
//
// Results are 0 or a positive count on success and negative codes on failure, with
// the message in the session's last-error record:
//   -59 syntax error in SetText (row and column kept),
//   -46 Execute while not prepared,
//   -47 the tables' locks could not be had (none stays held),
//   -60 an execution error,
//   -64 a preparation error of a command (its error recorded),
//   -71 a duplicate parameter name,
//   -43 an unknown parameter name or a value of the wrong type,
//   -100 a parameter value the engine cannot convert;
//   negative results of the tables and the catalogue pass through.
// Execute returns the rows affected as 32 bits: a 16-bit count would wrap to a
// negative "failure" after more than 32767 rows had in fact been changed.
//
// Data definition (CREATE TABLE, CREATE [UNIQUE] INDEX, ALTER TABLE, UPDATE INDEX,
// DROP) runs through the same Prepare/Execute; full-text index statements are
// refused with error 187 until full-text indexing exists.
//
// Ownership and threads: the catalogue and the services of its session (whose
// last-error record the statement writes) are borrowed and must outlive it; the statement owns its command trees, parameters
// and the accessors it opens. One thread (the session's) uses a statement.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TdbCatalog.h"
#include "TdbSqlCommand.h"
#include "TdbSqlSetOps.h"

namespace tdb {

enum TTdbCursorType : uint8_t { tctUnspecified, tctStatic, tctFirehouse, tctKeySet, tctLiveResult };

// Statement-level result codes.
constexpr int16_t KStmtSyntaxError = -59;
constexpr int16_t KStmtNotPrepared = -46;
constexpr int16_t KStmtLocksFailed = -47;
constexpr int16_t KStmtExecError = -60;
constexpr int16_t KStmtPrepareError = -64;
constexpr int16_t KStmtDuplicateParam = -71;
constexpr int16_t KStmtBadParam = -43;
constexpr int16_t KStmtParamConversion = -100;
constexpr uint8_t KNoLiveIndex = 255;

class TTdbCommand;
class TTdbAccessor;

class TTdbStatement {
 public:
  TTdbStatement(TTdbCatalog& catalog, TTdbServices& services);
  ~TTdbStatement();
  TTdbStatement(const TTdbStatement&) = delete;
  TTdbStatement& operator=(const TTdbStatement&) = delete;

  TTdbCatalog& GetCatalog() const { return FCatalog; }
  TTdbServices& GetServices() const { return FServices; }

  // ---- Text.
  // Greater than 0: parameters are written "?" and named "Param1", "Param2"... in
  // order; otherwise they are written ":name".
  void SetCompat(int16_t compat) { FCompat = compat; }
  // Empties the command list and parses every statement of `text`: 0, or -59 with
  // the error recorded and its row and column kept. Unprepares first.
  int16_t SetText(std::u16string_view text);
  int32_t GetLastErrorRow() const { return FLastErrorRow; }
  int32_t GetLastErrorCol() const { return FLastErrorCol; }
  int GetCommandCount() const { return int(FCommands.size()); }

  // ---- Result kind, asked before Prepare: 0 static, 1 key set, 2 live; any
  // other value keeps the previous request (live by default).
  void SetRequestedCursor(int32_t requested);
  TTdbCursorType GetRequestedCursorType() const { return FRequestedCursorType; }

  // ---- Parameters (by name, compared without regard to case).
  // `paramType`: an engine column type code, or 0 (and 157) for untyped; a string
  // type takes `paramSpec` characters (255 when not positive). 0 or -71.
  int16_t AddParameter(std::u16string_view name, int16_t paramType, int32_t paramSpec);
  void ClearParams();
  int GetParamCount() const { return FParameters.GetCount(); }
  // From text. `size` -1 sets NULL; a blob parameter takes `size` bytes of the text's
  // UTF-8 form. An untyped parameter takes the type the text reads as (a literal),
  // else a wide string. 0, -43 or -100.
  int16_t SetParamValue(std::u16string_view name, std::u16string_view text, int32_t size);
  // A value of a given type (nullptr or a NULL value: NULL). 0, -43 or -100.
  int16_t SetParamValue(std::u16string_view name, const TTdbDataValue& value, const TTdbDataType* type);

  // ---- Life cycle.
  // Opens the tables every command names and binds the commands: 0 or the
  // failing command's negative result (nothing stays prepared then).
  int16_t Prepare();
  bool IsPrepared() const { return FPrepared; }
  // Releases the statement's accessors and prepared state; results handed out stay
  // valid for their holders.
  void Unprepare();
  // Runs the commands in order, stopping at the first failure: the sum of the
  // rows affected, or a negative code.
  int32_t Execute();

  // ---- Result of the last query of the script (after Execute).
  bool HasQuery() const;
  // Rows of a computed result, or nullptr (no query, a live result, or not run).
  std::shared_ptr<const TTdbQueryRows> GetResult() const { return FResult; }
  // The stored table a live result reads, or 0 (also when that table has been
  // dropped since: CreateResultRelation then fails).
  int16_t GetResultRltnIdx() const { return FResultTableAlive.expired() ? int16_t(0) : FResultRltnIdx; }
  // The index giving a live result's order, KNoLiveIndex when none.
  uint8_t GetResultIndexNo() const { return FResultIndexNo; }
  // The result set behind the last computed single SELECT while prepared, or
  // nullptr: over one table it is live (edits reach the stored rows).
  TTdbResultSet* GetResultSet() const;
  // The number of rows of a live SELECT's result, -1 when the last query was
  // not one.
  int32_t GetLiveRowCount() const { return FLiveBaseRltnIdx > 0 ? int32_t(FLiveRecords.size()) : -1; }
  // A temporary relation for a cursor to read the result like a table, closed
  // once nothing has it open: for a live SELECT the live result over the stored
  // table; for a computed result a table in the session's private directory
  // holding its rows in their order, memos and blobs included. Its relation
  // index, 0 without such a result, or a negative code (nothing left behind).
  // The table of a computed result stays with the statement until the next
  // call, Unprepare or the statement's end: asked again for rows of the same
  // columns while no one else has it open, it is emptied and filled again
  // instead of a new file being made.
  int16_t CreateResultRelation();

 private:
  friend class TTdbCommand;
  int16_t PrepareCommand(TTdbCommand& command);
  int16_t Fail(int16_t result, const ETdbEngine& error);
  int16_t Fail(int16_t result, int16_t code, std::initializer_list<TdbFormatArg> args);
  TTdbSqlVariableList& Parameters() { return FParameters; }
  void SetResult(std::shared_ptr<const TTdbQueryRows> rows, int16_t rltnIdx, uint8_t indexNo);
  // `order`: the rows' order as an index specification (ResultOrderSpecification).
  void SetLiveRows(int16_t baseRltnIdx, std::vector<int32_t> recordNos, std::u16string order);
  int16_t CreateLiveResultRelation();
  // The result table of the call before, emptied, when no one else has it open
  // and its columns are `columns`; else 0 (and it is let go).
  int16_t ReuseResultTable(const std::vector<TTdbNewColumn>& columns);
  void ReleaseResultTable();
  // The tables one execution locks, with the table object that held each slot
  // when it was locked. Kept between executions: a repeated one allocates nothing.
  struct TLockSet {
    TTdbRltnIdxVector Relations;
    std::vector<const TTdbRelation*> Tables;
  };
  void CollectLocks();
  int16_t ReleaseLocks(TLockSet& locks, bool write);

  TTdbCatalog& FCatalog;
  TTdbServices& FServices;
  TTdbCursorType FRequestedCursorType = tctLiveResult;
  int16_t FCompat = 0;
  TTdbSqlVariableList FParameters;
  std::vector<std::unique_ptr<TTdbCommand>> FCommands;
  int32_t FLastErrorRow = 0;
  int32_t FLastErrorCol = 0;
  bool FPrepared = false;
  std::shared_ptr<const TTdbQueryRows> FResult;
  int16_t FResultRltnIdx = 0;
  uint8_t FResultIndexNo = KNoLiveIndex;
  int16_t FLiveBaseRltnIdx = 0;       // the stored table of a live SELECT's result
  std::vector<int32_t> FLiveRecords;  // its records, in result order
  std::u16string FLiveOrder;          // that order as an index specification, empty when unsorted
  // Expires with the table FResultRltnIdx or FLiveBaseRltnIdx names, whose slot
  // may hold another table after a DROP.
  std::weak_ptr<const bool> FResultTableAlive;
  TLockSet FWriteLocks, FReadLocks;
  // The computed result's table this statement keeps for its next result, held
  // open by an accessor of its own, with the columns it was made with.
  int16_t FResultTableIdx = 0;
  std::unique_ptr<TTdbAccessor> FResultTableHolder;
  std::vector<TTdbNewColumn> FResultTableColumns;
};

}  // namespace tdb
