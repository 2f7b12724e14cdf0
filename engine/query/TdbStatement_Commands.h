// The engine commands behind a statement: one per parsed command tree. Internal
// to the statements (TdbStatement*.cpp); callers use TTdbStatement.
//
// A command opens the tables its tree names at Prepare (their relation indexes
// are what Execute locks), binds the tree, and at Execute reads or writes the
// tables through accessors of its own. Queries are evaluated by the query runner;
// sub-queries by a runner per sub-query (TTdbStatementSubQueries).
//
// Ownership: a command owns its tree, accessors and runners; the statement (and
// its catalogue) is borrowed and outlives it. One thread (the statement's).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TdbStatement.h"

namespace tdb {

// Runs the sub-queries of one command, each with a query runner of its own bound
// to the statement's parameters.
class TTdbStatementSubQueries : public TTdbSqlSubQueryRunner {
 public:
  TTdbStatementSubQueries(TTdbCatalog& catalog, TTdbSqlVariableList& parameters)
      : FCatalog(catalog), FParameters(parameters) {}
  void Prepare(TTdbSqlQuery& query, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  void Run(TTdbSqlQuery& query, const TTdbDataType*& firstColumnType,
           std::vector<std::unique_ptr<TTdbValue>>& rows) override;
  const TTdbDataType* GetColumnType(TTdbSqlQuery& query, size_t& columnCount) override;
  bool HasRows(TTdbSqlQuery& query) override;
  int64_t GetRowEstimate(TTdbSqlQuery& query) override;
  void RunColumns(TTdbSqlQuery& query, size_t columns, std::vector<const TTdbDataType*>& types,
                  std::vector<std::unique_ptr<TTdbValue>>& cells) override;
  bool TakeBoundRows(TTdbSqlQuery& query, size_t columns, std::vector<const TTdbDataType*>& types,
                     std::vector<std::unique_ptr<TTdbValue>>& cells) override;
  void Forget(TTdbSqlQuery& query) override;
  // The whole result of `query`, prepared through Prepare.
  TTdbQueryRows RunRows(TTdbSqlQuery& query);
  // Whether every sub-query still reads its tables as bound. When one does not,
  // the enclosing query binds again: a scalar sub-query's value takes the type
  // its query has now (a text column made wider, say).
  bool TablesUnchanged() const;

 private:
  struct TSubQuery {
    std::unique_ptr<TTdbQueryRunner> Runner;
    std::vector<const TTdbDataType*> Types;  // of the result's columns, from the binding run
    std::optional<TTdbQueryRows> BoundRows;  // that run's rows, uncorrelated, until taken
  };
  // The first `columns` columns of `result` as RunColumns gives them.
  static void Columns(TTdbQueryRows& result, size_t columns, std::vector<const TTdbDataType*>& types,
                      std::vector<std::unique_ptr<TTdbValue>>& cells);
  TSubQuery& Find(TTdbSqlQuery& query);
  TTdbCatalog& FCatalog;
  TTdbSqlVariableList& FParameters;
  std::map<TTdbSqlQuery*, TSubQuery> FSubQueries;
};

class TTdbCommand {
 public:
  TTdbCommand(TTdbStatement& statement, std::unique_ptr<TTdbSqlCommand> tree);
  virtual ~TTdbCommand();
  // Opens the tables and binds the tree: 0, or a negative code with the error
  // recorded. May raise engine errors (the statement records them).
  virtual int16_t Prepare() = 0;
  virtual void Unprepare();
  // Rows affected, or a negative code with the error recorded; may raise.
  virtual int32_t Execute() = 0;
  virtual bool IsQuery() const { return false; }
  // Data definition: later commands of the script may name what it makes.
  virtual bool IsDefinition() const { return false; }
  bool GetPrepared() const { return FPrepared; }
  // Adds every parameter the tree names to the statement's list.
  void DeclareParameters();
  void SetPrepared(bool prepared) { FPrepared = prepared; }
  virtual TTdbResultSet* GetResultSet() const { return nullptr; }
  // The relations Execute reads and writes (or manages).
  const TTdbRltnIdxVector& GetReadRelations() const { return FRead; }
  const TTdbRltnIdxVector& GetWriteRelations() const { return FWritten; }

 protected:
  TTdbCatalog& Catalog() const { return FStatement.GetCatalog(); }
  TTdbServices& Services() const { return FStatement.GetServices(); }
  TTdbSqlVariableList& Parameters() const { return FStatement.Parameters(); }
  TTdbCursorType RequestedCursor() const { return FStatement.GetRequestedCursorType(); }
  void SetResult(std::shared_ptr<const TTdbQueryRows> rows, int16_t rltnIdx, uint8_t indexNo) {
    FStatement.SetResult(std::move(rows), rltnIdx, indexNo);
  }
  void SetLiveRows(int16_t baseRltnIdx, std::vector<int32_t> recordNos, std::u16string order) {
    FStatement.SetLiveRows(baseRltnIdx, std::move(recordNos), std::move(order));
  }
  // Records error `code` and gives `result`.
  int16_t Fail(int16_t result, int16_t code, std::initializer_list<TdbFormatArg> args) {
    return FStatement.Fail(result, code, args);
  }
  // The relation index of table `name`, opened through the catalogue when it is
  // not open yet; a negative code (error 88 recorded) when there is none.
  int16_t OpenTable(const std::u16string& name);
  // The tables every SELECT of `query` names, opened, added to the read set.
  int16_t OpenQueryTables(const TTdbSqlQuery& query);
  TTdbStatementSubQueries& SubQueries();
  // A query runner bound to the statement's parameters and this command's
  // sub-queries.
  std::unique_ptr<TTdbQueryRunner> NewRunner();

  TTdbStatement& FStatement;
  std::unique_ptr<TTdbSqlCommand> FTree;
  TTdbRltnIdxVector FRead, FWritten;

 private:
  std::unique_ptr<TTdbStatementSubQueries> FSubQueries;
  bool FPrepared = false;
};

// Makes the engine command of a parsed tree; nullptr for trees no command serves.
std::unique_ptr<TTdbCommand> CreateEngineCommand(TTdbStatement& statement, std::unique_ptr<TTdbSqlCommand> tree);
// The data definition commands (TdbStatement_Ddl.cpp).
std::unique_ptr<TTdbCommand> CreateDdlCommand(TTdbStatement& statement, std::unique_ptr<TTdbSqlCommand> tree);

// A stored column as a table is made anew with it: its kind, size, options,
// calculation, enumeration items, linked table, collation and id index
// (TdbStatement_Ddl.cpp).
TTdbNewColumn CurrentColumn(const TTdbColumnDef& definition);

// Makes table `name` again from the complete copy an ALTER of it left when its
// process died half way through the swap; 0 when there is nothing to finish.
int16_t FinishInterruptedAlter(TTdbCatalog& catalog, TTdbServices& services, const std::u16string& name);

// Ends a long write between two rows when a stop was asked (Ctrl-C in the
// shell), taking the request: error 114, as a walk of rows stops.
inline void StopIfAsked(TTdbServices& services) {
  if (services.BreakRequested() && services.TakeBreak()) throw ETdbEngine(114, u"");
}

// Writes `value` of `type` into field `fieldNo` of the record `accessor` edits or
// appends: memo and blob values as the accessor's pending values, other columns
// through the relation's storing rules. 0 or a negative code (recorded).
int16_t StoreField(TTdbAccessor& accessor, int16_t fieldNo, const TTdbDataValue& value, const TTdbDataType* type);

}  // namespace tdb
