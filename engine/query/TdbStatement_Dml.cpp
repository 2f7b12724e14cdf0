// The engine commands of queries, INSERT, UPDATE and DELETE, and the runner of
// their sub-queries. Queries are evaluated by the query runner (TdbSqlSetOps.h);
// UPDATE and DELETE fix the record numbers of the rows they change with a
// selection query before the first change, so that a changed row never qualifies
// twice and the record moves of deletion never skip a row.
#include <algorithm>

#include "TdbResultSet_Live.h"
#include "TdbStatement_Commands.h"

namespace tdb {

namespace {

// SELECT <first> FROM table [WHERE condition]: the rows an UPDATE or DELETE
// changes, whose record numbers the result set keeps.
std::unique_ptr<TTdbSqlQuery> SelectionQuery(const std::u16string& table, std::unique_ptr<TTdbSearchCondition> condition) {
  auto select = std::make_unique<TTdbSqlSelectExpression>();
  select->AddSelectElement(TTdbSqlSelectElement(TTdbExpression::CreateLiteral(u"1", ctLongInt)));
  select->AddTableReference(std::make_unique<TTdbSqlTableReference>(table, u""));
  select->SetSearchCondition(std::move(condition));
  auto term = std::make_unique<TTdbSqlTableTerm>(std::move(select));
  return std::make_unique<TTdbSqlQuery>(std::make_unique<TTdbSqlTableExpression>(std::move(term)));
}

// SELECT * FROM table [alias] with the ORDER BY of `trivial`: a TABLE query
// computed as rows.
std::unique_ptr<TTdbSqlQuery> ComputedTableQuery(TTdbSqlQuery& trivial) {
  TTdbSqlTableSimplePrimitive& table = *trivial.GetTrivialTable();
  auto select = std::make_unique<TTdbSqlSelectExpression>();
  select->AddSelectElement(TTdbSqlSelectElement());
  std::u16string alias = table.GetAliasName() == table.GetTableName() ? u"" : table.GetAliasName();
  select->AddTableReference(std::make_unique<TTdbSqlTableReference>(table.GetTableName(), alias));
  auto term = std::make_unique<TTdbSqlTableTerm>(std::move(select));
  auto query = std::make_unique<TTdbSqlQuery>(std::make_unique<TTdbSqlTableExpression>(std::move(term)));
  TTdbSqlSortSpecificationList& order = trivial.GetSortSpecificationList();
  for (int i = 0; i < order.GetCount(); ++i) query->GetSortSpecificationList().Add(order.GetItem(i));
  return query;
}

const std::u16string& ColumnNameOf(const TTdbExpression& column) {
  return static_cast<const TTdbSimpleFactor*>(column.GetSimpleFactor())->GetColumnName();
}

// The record numbers of the result of the last SELECT `runner` ran, from the plan's
// first table.
std::vector<int32_t> SelectedRecords(TTdbQueryRunner& runner) {
  std::vector<int32_t> records;
  TTdbResultSet* result = runner.GetLastResultSet();
  if (!result) return records;
  records.reserve(size_t(result->GetRecordCount()));
  for (int32_t r = 1; r <= result->GetRecordCount(); ++r) records.push_back(result->GetRecordNo(r, 0));
  return records;
}

}  // namespace

// ---------------------------------------------------------------------------
// Storing values.

int16_t StoreField(TTdbAccessor& accessor, int16_t fieldNo, const TTdbDataValue& value, const TTdbDataType* type) {
  TTdbRelation& relation = accessor.GetRelation();
  const int16_t columnType = relation.GetDataType(fieldNo);
  const bool isNull = type->IsNull(value);
  if (columnType == ctMemo || columnType == ctWideMemo) {
    if (isNull) return accessor.SetNull(fieldNo);
    return accessor.SetMemo(fieldNo, type->ConvertToString(value));
  }
  if (columnType == ctBlob) {
    if (isNull) return accessor.SetNull(fieldNo);
    std::vector<uint8_t> bytes = type->GetBytes(value);
    // A blob read from a table keeps its type word; other bytes have none (0).
    const int16_t blobType = !IsReference(value) && ValueKind(value) == ctBlob ? value.BlobType : int16_t(0);
    return accessor.SetBlob(fieldNo, blobType,
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // While appending or editing the record pointer is the work record; the value
  // goes in as it is, never through its text form.
  uint8_t* record = accessor.GetRecordPtr();
  if (!record) return int16_t(-relation.GetServices().GetLastErrorCode());
  return relation.PutValue(record, fieldNo, value, type);
}

// ---------------------------------------------------------------------------
// Sub-queries.

void TTdbStatementSubQueries::Prepare(TTdbSqlQuery& query, TTdbPrepareOptions, const TOuterReferenceCallback& outer) {
  auto runner = std::make_unique<TTdbQueryRunner>(FCatalog);
  runner->SetVariables(&FParameters);
  runner->SetSubQueries(this);
  runner->SetOuterReferences(outer);
  TSubQuery& sub = FSubQueries[&query];
  sub = {std::move(runner), {}, {}};
  // Binding happens as the runner runs: a first run registers the outer
  // references the enclosing query must give before each later run, and tells
  // the result's column types. The outer rows are not positioned yet, so this run
  // may fail on their values; a real error shows again at the first run that counts.
  try {
    TTdbQueryRows rows = sub.Runner->Run(query);
    sub.Types = rows.Types;
    // An uncorrelated query's rows answer the evaluation that follows the
    // binding as well (TakeBoundRows): its inner table is read once, not twice.
    if (!query.IsCorrelated()) sub.BoundRows = std::move(rows);
  } catch (const ETdbEngine&) {
    if (!query.GetSelect()) return;
    sub.Types = sub.Runner->GetBoundColumnTypes();
    // A SELECT that did not even bind (a column or table that is not there, say
    // after an ALTER dropped it) fails on no outer value: that error is the one
    // to give, not a missing value the enclosing expression would report.
    if (sub.Types.empty()) throw;
  }
}

TTdbStatementSubQueries::TSubQuery& TTdbStatementSubQueries::Find(TTdbSqlQuery& query) {
  auto found = FSubQueries.find(&query);
  if (found == FSubQueries.end()) throw ETdbEngine(187, u"sub-query not prepared");
  return found->second;
}

const TTdbDataType* TTdbStatementSubQueries::GetColumnType(TTdbSqlQuery& query, size_t& columnCount) {
  TSubQuery& sub = Find(query);
  columnCount = sub.Types.size();
  return sub.Types.empty() ? nullptr : sub.Types[0];
}

TTdbQueryRows TTdbStatementSubQueries::RunRows(TTdbSqlQuery& query) { return Find(query).Runner->Run(query); }

bool TTdbStatementSubQueries::TablesUnchanged() const {
  return std::all_of(FSubQueries.begin(), FSubQueries.end(),
                     [](const auto& sub) { return sub.second.Runner->TablesUnchanged(); });
}

bool TTdbStatementSubQueries::HasRows(TTdbSqlQuery& query) { return Find(query).Runner->HasRows(query); }

int64_t TTdbStatementSubQueries::GetRowEstimate(TTdbSqlQuery& query) {
  return Find(query).Runner->GetBoundRowEstimate();
}

bool TTdbStatementSubQueries::TakeBoundRows(TTdbSqlQuery& query, size_t columns, std::vector<const TTdbDataType*>& types,
                                            std::vector<std::unique_ptr<TTdbValue>>& cells) {
  TSubQuery& sub = Find(query);
  if (!sub.BoundRows) return false;
  TTdbQueryRows result = std::move(*sub.BoundRows);
  sub.BoundRows.reset();
  Columns(result, columns, types, cells);
  return true;
}

void TTdbStatementSubQueries::Forget(TTdbSqlQuery& query) { FSubQueries.erase(&query); }

void TTdbStatementSubQueries::Run(TTdbSqlQuery& query, const TTdbDataType*& firstColumnType,
                                  std::vector<std::unique_ptr<TTdbValue>>& rows) {
  std::vector<const TTdbDataType*> types;
  RunColumns(query, 1, types, rows);
  firstColumnType = types[0];
}

void TTdbStatementSubQueries::RunColumns(TTdbSqlQuery& query, size_t columns, std::vector<const TTdbDataType*>& types,
                                         std::vector<std::unique_ptr<TTdbValue>>& cells) {
  TTdbQueryRows result = RunRows(query);
  Columns(result, columns, types, cells);
}

void TTdbStatementSubQueries::Columns(TTdbQueryRows& result, size_t columns, std::vector<const TTdbDataType*>& types,
                                      std::vector<std::unique_ptr<TTdbValue>>& cells) {
  if (result.GetColumnCount() < columns || columns == 0) throw ETdbEngine(57, u"");
  types.assign(result.Types.begin(), result.Types.begin() + std::ptrdiff_t(columns));
  cells.reserve(result.GetRowCount() * columns);
  for (auto& row : result.Rows)
    for (size_t c = 0; c < columns; ++c) {
      auto cell = std::make_unique<TTdbValue>();
      types[c]->CopyTo(*row[c], **cell);
      cells.push_back(std::move(cell));
    }
}

// ---------------------------------------------------------------------------
// The base command.

TTdbCommand::TTdbCommand(TTdbStatement& statement, std::unique_ptr<TTdbSqlCommand> tree)
    : FStatement(statement), FTree(std::move(tree)) {}

TTdbCommand::~TTdbCommand() = default;

void TTdbCommand::Unprepare() {
  FRead.clear();
  FWritten.clear();
  FSubQueries.reset();
}

void TTdbCommand::DeclareParameters() {
  // Parameters are found by name when a query is bound, which for queries is at
  // each run: every one the text names exists (untyped) from Prepare on, so
  // that values can be given before the first run.
  class TCollector : public TTdbSyntaxNodeVisitor {
   public:
    explicit TCollector(TTdbSqlVariableList& parameters) : FParameters(parameters) {}
    void PerformOperation(TTdbSyntaxNode& node) override {
      auto* factor = dynamic_cast<TTdbSimpleFactor*>(&node);
      if (factor && factor->IsParam() && !FParameters.Find(factor->GetColumnName())) FParameters.Add(factor->GetColumnName());
      // A walk of a condition stops at its sub-queries; their parameters are the
      // statement's too.
      if (auto* sub = dynamic_cast<TTdbSqlSubQueryComparison*>(&node)) sub->GetSubQuery().TraverseDepthFirst(*this);
      if (auto* sub = dynamic_cast<TTdbSqlScalarSubQuery*>(&node)) sub->GetSubQuery().TraverseDepthFirst(*this);
    }

   private:
    TTdbSqlVariableList& FParameters;
  } collector(Parameters());
  FTree->TraverseDepthFirst(collector);
}

std::unique_ptr<TTdbQueryRunner> TTdbCommand::NewRunner() {
  auto runner = std::make_unique<TTdbQueryRunner>(Catalog());
  runner->SetVariables(&Parameters());
  runner->SetSubQueries(&SubQueries());
  return runner;
}

TTdbStatementSubQueries& TTdbCommand::SubQueries() {
  if (!FSubQueries) FSubQueries = std::make_unique<TTdbStatementSubQueries>(Catalog(), Parameters());
  return *FSubQueries;
}

int16_t TTdbCommand::OpenTable(const std::u16string& name) {
  int16_t rltnIdx = Catalog().FindRltnIdx(name);
  if (rltnIdx <= 0) {
    // An ALTER that died during its swap left the table missing or half made:
    // it is made from the complete copy before anyone reads it.
    if (int16_t finished = FinishInterruptedAlter(Catalog(), Services(), name); finished < 0) return finished;
    rltnIdx = Catalog().TryOpenTable(name, u"", TTdbCatalog::RightsAllAccess, false, false);
  }
  if (rltnIdx <= 0) return rltnIdx < 0 ? rltnIdx : Fail(-88, 88, {name});
  return rltnIdx;
}

int16_t TTdbCommand::OpenQueryTables(const TTdbSqlQuery& query) {
  int16_t failure = 0;
  query.ForEachPrimitive([&](TTdbSqlTablePrimitive& primitive) {
    auto open = [&](const std::u16string& name) {
      if (failure < 0) return;
      int16_t rltnIdx = OpenTable(name);
      if (rltnIdx < 0) failure = rltnIdx;
      else if (std::find(FRead.begin(), FRead.end(), rltnIdx) == FRead.end()) FRead.push_back(rltnIdx);
    };
    if (auto* select = dynamic_cast<TTdbSqlSelectExpression*>(&primitive)) {
      for (int i = 0; i < select->GetTableReferenceCount(); ++i)
        select->GetTableReference(i).ForEachLeaf([&](const TTdbSqlTableReference& leaf) { open(leaf.GetTableName()); });
    } else if (auto* table = dynamic_cast<TTdbSqlTableSimplePrimitive*>(&primitive)) {
      if (!table->GetTableExpression()) open(table->GetTableName());
    }
  });
  return failure;
}

// ---------------------------------------------------------------------------
// Queries.

class TTdbQueryCommand : public TTdbCommand {
 public:
  using TTdbCommand::TTdbCommand;
  bool IsQuery() const override { return true; }
  TTdbResultSet* GetResultSet() const override { return FRunner ? FRunner->GetLastResultSet() : nullptr; }

  int16_t Prepare() override {
    TTdbSqlQuery& query = Query();
    int16_t result = OpenQueryTables(query);
    if (result < 0) return result;
    FRunner = NewRunner();
    if (!query.GetTrivialTable()) {
      FLiveSelect = RequestedCursor() == tctLiveResult && IsStoredRowsQuery(query);
      FRunner->SetRecordNumbersOnly(FLiveSelect);
      return 0;
    }
    if (RequestedCursor() != tctLiveResult) {
      FComputedTable = ComputedTableQuery(query);
      return 0;
    }
    return PrepareLiveView(*query.GetTrivialTable());
  }

  void Unprepare() override {
    FRunner.reset();
    FComputedTable.reset();
    FLiveRltnIdx = 0;
    FLiveIndexNo = KNoLiveIndex;
    FLiveSelect = false;
    TTdbCommand::Unprepare();
  }

  int32_t Execute() override {
    if (FLiveRltnIdx > 0) {
      // Dropped, or made anew by ALTER, since it was prepared: its slot may hold
      // another table now, so the view is made again on what the name names (a
      // table gone fails there). Failed, the command is prepared at the next run.
      if (FLiveTableAlive.expired()) {
        Unprepare();
        SetPrepared(false);
        if (int16_t result = Prepare(); result < 0) return result;
        SetPrepared(true);
      }
      SetResult(nullptr, FLiveRltnIdx, FLiveIndexNo);
      return 0;
    }
    if (FLiveSelect) {
      // Only the record numbers are computed, under the statement's locks; the
      // rows are read from the stored table through them.
      FRunner->Run(Query());
      TTdbResultSet& result = *FRunner->GetLastResultSet();
      TTdbQueryExecutionPlan& plan = result.GetPlan();
      TTdbRelation& table = plan.GetTables().GetAccessor(plan.GetRltnIdxVector()[0]).GetRelation();
      SetLiveRows(table.GetRltnIdx(), SelectedRecords(*FRunner), ResultOrderSpecification(result));
      return 0;
    }
    TTdbSqlQuery& query = FComputedTable ? *FComputedTable : Query();
    if (!SubQueries().TablesUnchanged()) FRunner = NewRunner();
    SetResult(std::make_shared<TTdbQueryRows>(FRunner->Run(query)), 0, KNoLiveIndex);
    return 0;
  }

 private:
  TTdbSqlQuery& Query() const { return static_cast<TTdbSqlQuery&>(*FTree); }

  // A live result names the stored table; its ORDER BY is given by an index of
  // the table whose leading levels are the ORDER BY items, made when none is.
  int16_t PrepareLiveView(TTdbSqlTableSimplePrimitive& table) {
    FLiveRltnIdx = FRead.front();
    TTdbRelation& relation = *Catalog().GetRelation(TTdbRltnIdx(FLiveRltnIdx));
    FLiveTableAlive = relation.GetAliveToken();
    TTdbSqlQuery& query = Query();
    if (query.GetSortSpecificationList().GetCount() == 0) return 0;
    std::vector<std::u16string> names;
    for (int16_t f = 1; f <= relation.GetColumnCount(); ++f) names.push_back(relation.GetFieldName(f));
    std::vector<int> columns = query.ResolveTableOrder(table.GetAliasName(), names);
    std::u16string order;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) order += u',';
      if (!query.GetSortSpecificationList().GetItem(int(i)).GetAsc()) order += u'-';
      order += u'{' + names[size_t(columns[i])] + u'}';
    }
    bool reverse = false;
    TTdbSortNo indexNo = relation.FindIndex(order, tifoCreate | tifoNoReverse, reverse);
    if (indexNo < 0) {
      FLiveRltnIdx = 0;
      return int16_t(indexNo);
    }
    FLiveIndexNo = uint8_t(indexNo);
    return 0;
  }

  // A SELECT whose rows are rows of one stored table, whole and unchanged: all
  // its columns (*), one table without joins, no grouping, no DISTINCT. Its
  // result can be those rows themselves.
  static bool IsStoredRowsQuery(TTdbSqlQuery& query) {
    TTdbSqlSelectExpression* select = query.GetSelect();
    if (!select || select->GetDistinct() || select->IsAggregated() || select->GetGroupByCount() > 0 ||
        select->GetHavingCondition() || select->GetTableReferenceCount() != 1 ||
        select->GetTableReference(0).GetIsJoinedTable() || select->SelectElementCount() != 1)
      return false;
    return !select->GetSelectElement(0).IsScalarExpression();
  }

  std::unique_ptr<TTdbQueryRunner> FRunner;
  std::unique_ptr<TTdbSqlQuery> FComputedTable;
  int16_t FLiveRltnIdx = 0;
  std::weak_ptr<const bool> FLiveTableAlive;  // expires when that table is dropped
  uint8_t FLiveIndexNo = KNoLiveIndex;
  bool FLiveSelect = false;
};

// ---------------------------------------------------------------------------
// Writing commands share the target table, its accessor and the selection.

class TTdbWriteCommand : public TTdbCommand {
 public:
  using TTdbCommand::TTdbCommand;

  void Unprepare() override {
    FAccessor.reset();
    FTables = TTdbQueryTables();
    FContext = TTplContext();
    FSelection.reset();
    FSelectionRunner.reset();
    FTarget = nullptr;
    TTdbCommand::Unprepare();
  }

 protected:
  // Opens the target table with an accessor of its own and a context that binds
  // names to its columns.
  int16_t OpenTarget() {
    int16_t rltnIdx = OpenTable(FTree->GetTableName());
    if (rltnIdx < 0) return rltnIdx;
    FWritten.push_back(rltnIdx);
    FTarget = Catalog().GetRelation(TTdbRltnIdx(rltnIdx));
    FAccessor = std::make_unique<TTdbAccessor>(*FTarget, u"Statement_Context");
    FTables.Add(FTree->GetTableName(), FTree->GetTableName(), *FAccessor);
    FContext.FAccessors = &FTables;
    FContext.FVariables = &Parameters();
    FContext.FSubQueries = &SubQueries();
    return 0;
  }

  // The field number of a column of the target, or -10 with error 50 recorded.
  int16_t TargetField(const std::u16string& name) {
    int16_t fieldNo = FTarget->FindColumn(name, false);
    return fieldNo > 0 ? fieldNo : Fail(-10, 50, {name});
  }

  // Binds the values the command writes (their expressions and sub-queries);
  // DELETE has none.
  virtual int16_t BindValues() { return 0; }

  // A value that is only a parameter meets no column to take its type from:
  // an untyped one takes the type of the column it fills. Gives the parameter,
  // nullptr when the value is more than a parameter (a sign included).
  TTdbSqlVariable* TypeBareParameter(TTdbExpression& value, int16_t fieldNo) {
    TTdbFactor* factor = value.GetSimpleFactor();
    if (!factor || !factor->IsParam()) return nullptr;
    const std::u16string& name = static_cast<TTdbSimpleFactor*>(factor)->GetColumnName();
    TTdbSqlVariable* variable = Parameters().Find(name);
    if (!variable) variable = &Parameters().Add(name);
    if (!variable->GetDataType())
      variable->SetDataType(TTdbDataType::GetVariableType(FTarget->GetColumnDef(fieldNo)->GetDataType())->GetNullableType(true));
    return factor->GetSign() == sfsNone ? variable : nullptr;
  }

  // A sub-query among the values was bound against its tables' columns: when one
  // of those tables changed since (an ALTER here or in another session), the
  // values bind again, so that no value is read by the old columns' places and
  // types (a widened text cut to its old width, another column's bytes).
  int16_t BindValuesAgainIfChanged() { return SubQueries().TablesUnchanged() ? 0 : BindValues(); }

  void PrepareSelection(std::unique_ptr<TTdbSearchCondition> condition) {
    FSelection = SelectionQuery(FTree->GetTableName(), std::move(condition));
    FSelectionRunner = NewRunner();
  }

  // The record numbers of the rows to change, fixed before any change.
  std::vector<int32_t> SelectRecords() {
    FSelectionRunner->Run(*FSelection);
    std::vector<int32_t> records = SelectedRecords(*FSelectionRunner);
    // The runner's last result set holds its tables' read locks; the writes
    // that follow must not meet them.
    FSelectionRunner = NewRunner();
    return records;
  }

  TTdbRelation* FTarget = nullptr;
  std::unique_ptr<TTdbAccessor> FAccessor;
  TTdbQueryTables FTables;
  TTplContext FContext;
  std::unique_ptr<TTdbSqlQuery> FSelection;
  std::unique_ptr<TTdbQueryRunner> FSelectionRunner;
};

class TTdbInsertCommand : public TTdbWriteCommand {
 public:
  using TTdbWriteCommand::TTdbWriteCommand;

  int16_t Prepare() override {
    TTdbSqlInsertCommand& tree = Tree();
    int16_t result = OpenTarget();
    if (result < 0) return result;
    if (TTdbSqlQuery* source = tree.GetSourceQuery()) {
      result = OpenQueryTables(*source);
      if (result < 0) return result;
      if (source->GetTrivialTable()) FComputedSource = ComputedTableQuery(*source);
      FSourceRunner = NewRunner();
    } else {
      if (tree.GetValueCount() == 0 || (tree.GetColumnCount() > 0 && tree.GetColumnCount() != tree.GetValueCount()))
        return Fail(KStmtPrepareError, 57, {});
    }
    // Without a column list: the table's first columns, as many as are given
    // (for INSERT ... SELECT fixed when the source's width is known).
    FFields.clear();
    for (int i = 0; i < tree.GetColumnCount(); ++i) {
      int16_t fieldNo = TargetField(ColumnNameOf(tree.GetColumn(i)));
      if (fieldNo < 0) return fieldNo;
      FFields.push_back(fieldNo);
    }
    if (FFields.empty() && !tree.GetSourceQuery()) {
      if (tree.GetValueCount() > FTarget->GetColumnCount()) return Fail(KStmtPrepareError, 57, {});
      for (int16_t f = 1; f <= tree.GetValueCount(); ++f) FFields.push_back(f);
    }
    return BindValues();
  }

  void Unprepare() override {
    FBareParameters.clear();
    FSourceRunner.reset();
    FComputedSource.reset();
    TTdbWriteCommand::Unprepare();
  }

  int32_t Execute() override {
    TTdbSqlInsertCommand& tree = Tree();
    ++FContext.FRunNo;  // sub-queries among the values compute afresh
    if (!tree.GetSourceQuery()) {
      if (int16_t result = BindValuesAgainIfChanged(); result < 0) return result;
      // Each value goes from its expression's cell into the new record.
      int16_t result = AppendRow(FFields, [&](size_t c) -> std::pair<const TTdbDataValue*, const TTdbDataType*> {
        // A value that is only a parameter is the parameter's cell itself.
        if (TTdbSqlVariable* parameter = FBareParameters[c]; parameter && parameter->HasValue())
          return {&parameter->GetValue(), parameter->GetDataType()};
        TTdbExpression& e = tree.GetValue(int(c));
        return {&e.Calculate(), e.GetDataType()};
      });
      return result < 0 ? result : 1;
    }
    TTdbSqlQuery& source = FComputedSource ? *FComputedSource : *tree.GetSourceQuery();
    // A source that does not read the target goes into it row by row as its walk
    // stands on each (no copy of every row first); one that does is read whole
    // first, so that it never meets a row it added itself.
    int32_t count = 0;
    int16_t failed = 0;
    std::vector<int16_t> fields;
    if (std::find(FRead.begin(), FRead.end(), FTarget->GetRltnIdx()) == FRead.end()) {
      FSourceRunner->SetRowSink([&](TTdbResultSet& result) {
        if (count == 0 && (failed = FieldsFor(size_t(result.GetColumnCount()), fields)) < 0) return false;
        StopIfAsked(Services());  // the rows appended so far stay
        failed = AppendRow(fields, [&](size_t c) -> std::pair<const TTdbDataValue*, const TTdbDataType*> {
          // As a row of values would hold it: the empty side of an outer join is NULL.
          return {&result.GetValue(int16_t(c)), result.GetColumnType(int16_t(c))->GetNullableType(true)};
        });
        if (failed < 0) return false;
        ++count;
        return true;
      });
    }
    TTdbQueryRows rows = FSourceRunner->Run(source);
    const bool sunk = FSourceRunner->SunkLastRun();
    FSourceRunner = NewRunner();
    if (failed < 0) return failed;
    if (sunk) return count == 0 && FieldsFor(rows.GetColumnCount(), fields) < 0 ? KStmtExecError : count;
    if (int16_t result = FieldsFor(rows.GetColumnCount(), fields); result < 0) return result;
    for (auto& row : rows.Rows) {
      StopIfAsked(Services());  // the rows appended so far stay
      int16_t result = AppendRow(fields, [&](size_t c) -> std::pair<const TTdbDataValue*, const TTdbDataType*> {
        return {&*row[c], rows.Types[c]};
      });
      if (result < 0) return result;
      ++count;
    }
    return count;
  }

 private:
  TTdbSqlInsertCommand& Tree() const { return static_cast<TTdbSqlInsertCommand&>(*FTree); }

  int16_t BindValues() override {
    TTdbSqlInsertCommand& tree = Tree();
    FBareParameters.clear();
    for (int i = 0; i < tree.GetValueCount(); ++i) {
      TTdbExpression& value = tree.GetValue(i);
      FBareParameters.push_back(TypeBareParameter(value, FFields[size_t(i)]));
      value.Prepare(FContext, 0, nullptr);
      if (!value.GetDataType()) return Fail(KStmtPrepareError, 161, {});
    }
    return 0;
  }

  // Appends one row; auto-increment columns keep the number the table gives.
  template <class F>
  int16_t AppendRow(const std::vector<int16_t>& fields, F&& valueOf) {
    int16_t result = FAccessor->Append();
    if (result < 0) return result;
    try {
      for (size_t c = 0; c < fields.size() && result >= 0; ++c) {
        if (FTarget->GetDataType(fields[c]) == ctRecordId) continue;
        auto [value, type] = valueOf(c);
        result = StoreField(*FAccessor, fields[c], *value, type);
      }
    } catch (...) {
      FAccessor->Cancel();
      throw;
    }
    if (result < 0) {
      FAccessor->Cancel();
      return result;
    }
    result = FAccessor->Post();
    if (result < 0) FAccessor->Cancel();
    return result;
  }

  // The target's fields the source's `columns` fill: those listed, else the first
  // ones; error 57 (KStmtExecError) when the counts differ.
  int16_t FieldsFor(size_t columns, std::vector<int16_t>& fields) {
    fields = FFields;
    if (fields.empty()) {
      if (columns > size_t(FTarget->GetColumnCount())) return Fail(KStmtExecError, 57, {});
      for (int16_t f = 1; f <= int16_t(columns); ++f) fields.push_back(f);
    } else if (fields.size() != columns) {
      return Fail(KStmtExecError, 57, {});
    }
    return 0;
  }

  std::vector<int16_t> FFields;
  std::vector<TTdbSqlVariable*> FBareParameters;  // per value, its parameter when it is only that
  std::unique_ptr<TTdbQueryRunner> FSourceRunner;
  std::unique_ptr<TTdbSqlQuery> FComputedSource;  // a bare TABLE source, as SELECT *
};

class TTdbUpdateCommand : public TTdbWriteCommand {
 public:
  using TTdbWriteCommand::TTdbWriteCommand;

  int16_t Prepare() override {
    TTdbSqlUpdateCommand& tree = Tree();
    int16_t result = OpenTarget();
    if (result < 0) return result;
    FFields.clear();
    FSetValues.clear();
    for (int i = 0; i < tree.GetAssignmentCount(); ++i) FSetValues.push_back(std::make_unique<TSetValue>());
    for (int i = 0; i < tree.GetAssignmentCount(); ++i) {
      int16_t fieldNo = TargetField(ColumnNameOf(tree.GetColumn(i)));
      if (fieldNo < 0) return fieldNo;
      FFields.push_back(fieldNo);
      if (TTdbSqlQuery* sub = tree.GetSubQuery(i)) {
        result = OpenQueryTables(*sub);
        if (result < 0) return result;
      }
    }
    result = BindValues();
    if (result < 0) return result;
    PrepareSelection(tree.GetSearchCondition() ? tree.GetSearchCondition()->Clone() : nullptr);
    // The statement holds the target's write count for the whole execution, and
    // every row is posted or cancelled within it.
    FAccessor->SetEditsUnderWrite(true);
    return 0;
  }

  int32_t Execute() override {
    TTdbSqlUpdateCommand& tree = Tree();
    ++FContext.FRunNo;  // sub-queries inside SET expressions compute afresh
    if (int16_t result = BindValuesAgainIfChanged(); result < 0) return result;
    std::vector<int32_t> records = SelectRecords();
    std::vector<std::unique_ptr<TTdbValue>> values;
    std::vector<const TTdbDataType*> types(FFields.size());
    for (size_t i = 0; i < FFields.size(); ++i) values.push_back(std::make_unique<TTdbValue>());
    int32_t count = 0;
    for (int32_t recordNo : records) {
      StopIfAsked(Services());  // the rows changed so far stay changed
      int16_t result = FAccessor->GotoRecord(recordNo);
      if (result < 0) return result;
      // Every SET reads the row as it was: all values first, then the writes.
      for (size_t i = 0; i < FFields.size(); ++i) ComputeAssignment(tree, int(i), *values[i], types[i]);
      if (FAccessor->Edit() < 0) return -31;
      try {
        for (size_t i = 0; i < FFields.size(); ++i) {
          result = StoreField(*FAccessor, FFields[i], **values[i], types[i]);
          if (result < 0) break;
        }
        if (result >= 0) result = FAccessor->Post();
      } catch (...) {
        FAccessor->Cancel();  // no edit outlives the statement's write count
        throw;
      }
      if (result < 0) {
        FAccessor->Cancel();
        return -25;
      }
      ++count;
    }
    return count;
  }

 private:
  TTdbSqlUpdateCommand& Tree() const { return static_cast<TTdbSqlUpdateCommand&>(*FTree); }

  int16_t BindValues() override {
    TTdbSqlUpdateCommand& tree = Tree();
    for (int i = 0; i < tree.GetAssignmentCount(); ++i) {
      TTdbExpression* e = tree.GetExpression(i);
      if (!e) {
        SubQueries().Prepare(*tree.GetSubQuery(i), 0, OuterOfTarget(*tree.GetSubQuery(i)));
        continue;
      }
      TypeBareParameter(*e, FFields[size_t(i)]);
      e->Prepare(FContext, 0, nullptr);
      if (!e->GetDataType()) return Fail(KStmtPrepareError, 161, {});
    }
    return 0;
  }

  // Names of the target's columns inside a SET sub-query read the row being
  // changed.
  TOuterReferenceCallback OuterOfTarget(TTdbSqlQuery& sub) {
    return [this, &sub](std::u16string_view qualifier, std::u16string_view column) -> TTdbSqlVariable* {
      TTdbSqlColumnBinding binding;
      if (!FTables.FindColumn(qualifier, column, binding)) return nullptr;
      return &sub.AddOuterReference(binding.RltnPos, binding.FieldNo, binding.DataType);
    };
  }

  void ComputeAssignment(TTdbSqlUpdateCommand& tree, int i, TTdbValue& cell, const TTdbDataType*& type) {
    if (TTdbExpression* e = tree.GetExpression(i)) {
      type = e->GetDataType();
      type->CopyTo(e->Calculate(), *cell);
      return;
    }
    // A sub-query gives its one row's first column, NULL when it has no row; of
    // several rows none can be chosen. It reads the table as it was before this
    // execution's first write: its value is kept and computed again only for a row
    // whose outer values differ (else a sub-query over the target, as in
    // SET N = (SELECT SUM(N) FROM T), would see the rows already changed).
    TTdbSqlQuery& sub = *tree.GetSubQuery(i);
    sub.UpdateOuterReferences(FTables);
    TSetValue& kept = *FSetValues[size_t(i)];
    if (kept.RunNo != FContext.FRunNo || sub.MustRecalc()) {
      TTdbQueryRows rows = SubQueries().RunRows(sub);
      if (rows.GetRowCount() > 1) throw ETdbEngine(161, u"");
      kept.Type = rows.Types.at(0);
      if (rows.GetRowCount() == 0) {
        kept.Type = kept.Type->GetNullableType(true);
        kept.Type->SetNull(*kept.Value);
      } else {
        kept.Type->CopyTo(*rows.Rows.front()[0], *kept.Value);
      }
      sub.Recalc();
      kept.RunNo = FContext.FRunNo;
    }
    type = kept.Type;
    type->CopyTo(*kept.Value, *cell);
  }

  // The value a SET sub-query gave, for the execution (FRunNo) it was computed in.
  struct TSetValue {
    TTdbValue Value;
    const TTdbDataType* Type = nullptr;
    uint32_t RunNo = 0;
  };
  std::vector<int16_t> FFields;
  std::vector<std::unique_ptr<TSetValue>> FSetValues;  // one per assignment
};

class TTdbDeleteCommand : public TTdbWriteCommand {
 public:
  using TTdbWriteCommand::TTdbWriteCommand;

  int16_t Prepare() override {
    int16_t result = OpenTarget();
    if (result < 0) return result;
    TTdbSqlDeleteCommand& tree = static_cast<TTdbSqlDeleteCommand&>(*FTree);
    PrepareSelection(tree.GetSearchCondition() ? tree.GetSearchCondition()->Clone() : nullptr);
    return 0;
  }

  int32_t Execute() override {
    std::vector<int32_t> records = SelectRecords();
    // Deleting a record moves the table's last record into its number. From the
    // highest number down, every record still to delete lies below the ones
    // deleted so far and keeps its number.
    std::sort(records.begin(), records.end(), std::greater<>());
    int32_t count = 0;
    for (int32_t recordNo : records) {
      StopIfAsked(Services());  // the rows deleted so far stay deleted
      int16_t result = FAccessor->GotoRecord(recordNo);
      if (result >= 0) result = FAccessor->DeleteRecord();
      if (result < 0) return result;
      ++count;
    }
    return count;
  }
};

// ---------------------------------------------------------------------------

std::unique_ptr<TTdbCommand> CreateEngineCommand(TTdbStatement& statement, std::unique_ptr<TTdbSqlCommand> tree) {
  TTdbSqlCommand* raw = tree.get();
  if (dynamic_cast<TTdbSqlQuery*>(raw)) return std::make_unique<TTdbQueryCommand>(statement, std::move(tree));
  if (dynamic_cast<TTdbSqlInsertCommand*>(raw)) return std::make_unique<TTdbInsertCommand>(statement, std::move(tree));
  if (dynamic_cast<TTdbSqlUpdateCommand*>(raw)) return std::make_unique<TTdbUpdateCommand>(statement, std::move(tree));
  if (dynamic_cast<TTdbSqlDeleteCommand*>(raw)) return std::make_unique<TTdbDeleteCommand>(statement, std::move(tree));
  return CreateDdlCommand(statement, std::move(tree));
}

}  // namespace tdb
