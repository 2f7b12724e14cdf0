// Evaluating a whole query over a catalogue's tables: every SELECT gets accessors
// of its own, is bound against them, planned and computed as a result set; grouped,
// DISTINCT and combined results continue as rows of values. Relies on the plan
// builder, the result set and the row operations of TdbSqlSetOps.cpp.
#include <algorithm>
#include <numeric>
#include <optional>
#include <typeinfo>

#include "TdbSqlSetOps.h"

namespace tdb {

struct TTdbQueryRunner::TSelectState {
  std::vector<std::unique_ptr<TTdbAccessor>> Accessors;
  TTdbQueryTables Tables;
  TTplContext Context;
  std::vector<std::unique_ptr<TTdbExpression>> StarColumns;
  std::vector<TTdbExpression*> Columns;
  std::vector<std::u16string> Names;
  std::vector<std::u16string> Qualifiers;
  std::unique_ptr<TTdbResultSet> Result;
  // What the binding and the plan were made against, so that a later run of the
  // same SELECT can tell whether it may walk them again.
  TTdbSqlSelectExpression* Select = nullptr;
  struct TTableStamp {
    TTdbRltnIdx RltnIdx;
    const TTdbRelation* Relation;
    uint64_t Shape;
  };
  std::vector<TTableStamp> Stamps;
  std::vector<const TTdbDataType*> VariableTypes;
  bool Grouped = false;
  bool Reusable = false;  // set once the plan is built and nothing rules reuse out
};

namespace {

// The name of a result column computed by an expression without a label: the
// expression's SQL text, cut to the 40 characters of an identifier.
std::u16string ExpressionColumnName(const TTdbExpression& expression) {
  constexpr size_t KMaxNameLength = 40;
  std::u16string text = expression.GetSqlText();
  if (text.size() > KMaxNameLength) {
    text.resize(KMaxNameLength);
    if ((text.back() & 0xFC00) == 0xD800) text.pop_back();  // never half a character
  }
  return text;
}

// Drops a result set's row observer (and the kept walk access that goes with a
// walk that reads no row) on leaving the frame it refers to.
struct TObserving {
  TTdbResultSet& Result;
  ~TObserving() {
    Result.SetRowObserver({});
    Result.SetKeepWalkAccess(false);
  }
};

// The ORDER BY of `query` as columns of a result named `names`: a name, a
// qualified name or a 1-based column number; error 50 otherwise.
std::vector<TTdbResultSortKey> ResolveOrder(TTdbSqlQuery& query, const std::vector<std::u16string>& names,
                                            const std::vector<std::u16string>& qualifiers) {
  std::vector<TTdbResultSortKey> keys;
  TTdbSqlSortSpecificationList& list = query.GetSortSpecificationList();
  for (int i = 0; i < list.GetCount(); ++i) {
    const std::u16string& item = list.GetItem(i).GetColumnNameOrIdx();
    std::u16string_view column = item, qualifier;
    size_t dot = item.find(u'.');
    if (dot != std::u16string::npos) qualifier = column.substr(0, dot), column = column.substr(dot + 1);
    int16_t index = -1;
    for (size_t c = 0; c < names.size() && index < 0; ++c)
      if (EqualText(names[c], column) &&
          (qualifier.empty() || (c < qualifiers.size() && EqualText(qualifiers[c], qualifier))))
        index = int16_t(c);
    if (index >= 0) {
    } else if (!item.empty() && item.size() <= 4 &&
               std::all_of(item.begin(), item.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
      int number = 0;
      for (char16_t c : item) number = number * 10 + (c - u'0');
      if (number >= 1 && size_t(number) <= names.size()) index = int16_t(number - 1);
    }
    if (index < 0) throw ETdbEngine(50, item);
    keys.push_back({index, list.GetItem(i).GetAsc()});
  }
  return keys;
}

// `left` op `right` as the operation asks: with CORRESPONDING, over the columns
// both sides pair by name.
TTdbQueryRows Combine(TTdbSetOperator op, const TTdbSqlSetOperation& operation, TTdbQueryRows left,
                      TTdbQueryRows right) {
  if (operation.FCorrespondingFields) PairCorrespondingColumns(*operation.FCorrespondingFields, left, right);
  return CombineRows(op, operation.FAll, std::move(left), right);
}

// Appends the aggregate functions of an expression tree, in the order of a
// depth-first walk.
void CollectAggregates(TTdbSyntaxNode& root, std::vector<TTdbFunction*>& out) {
  struct TCollector : TTdbSyntaxNodeVisitor {
    std::vector<TTdbFunction*>* Out;
    void PerformOperation(TTdbSyntaxNode& node) override {
      auto* function = dynamic_cast<TTdbFunction*>(&node);
      if (function && function->IsAggregation()) Out->push_back(function);
    }
  } collector;
  collector.Out = &out;
  root.TraverseDepthFirst(collector);
}

// Whether `columns` read nothing but counts of a constant (COUNT(*) among them),
// constants and parameters: such a select list needs the number of rows alone,
// never a row's values.
bool CountsOnly(const std::vector<TTdbExpression*>& columns, const std::vector<TTdbFunction*>& aggregates) {
  for (TTdbFunction* f : aggregates) {
    auto* function = dynamic_cast<TSqlStdFunction*>(f);
    if (!function || function->GetFunctionId() != sftCount) return false;
    TTdbFactor* argument = function->GetArgument(0).GetSimpleFactor();
    if (!argument || !argument->IsConstant()) return false;
  }
  struct TVisitor : TTdbSyntaxNodeVisitor {
    bool Ok = true;
    void PerformOperation(TTdbSyntaxNode& node) override {
      if (auto* factor = dynamic_cast<TTdbSimpleFactor*>(&node)) {
        const TTdbSimpleFactorType type = factor->GetType();
        Ok = Ok && (type == sftFunction || type == sftExpression || type == sftLiteral || type == sftParameter);
      } else if (auto* function = dynamic_cast<TTdbFunction*>(&node)) {
        // Plain functions of constants and of the counts; none that reads the row
        // it stands on.
        Ok = Ok && (typeid(*function) == typeid(TSqlStdFunction) || typeid(*function) == typeid(TSqlCastFunction));
      } else if (!dynamic_cast<TTdbExpression*>(&node) && !dynamic_cast<TTdbTerm*>(&node)) {
        Ok = false;
      }
    }
  } visitor;
  for (TTdbExpression* e : columns) e->TraverseDepthFirst(visitor);
  return visitor.Ok;
}

// A digest of what a bound SELECT relies on in a table: its columns (number,
// kind, size and place in the record) and its indexes (which exist, open, and the
// levels they order by). A definition change, or an index made or dropped, moves it.
uint64_t TableShape(TTdbRelation& relation) {
  uint64_t hash = 0xcbf29ce484222325u;
  auto mix = [&](uint64_t v) { hash = (hash ^ v) * 0x100000001b3u; };
  const int16_t columns = relation.GetColumnCount();
  mix(uint64_t(columns));
  for (int16_t f = 1; f <= columns; ++f) {
    mix(reinterpret_cast<uintptr_t>(relation.GetColumnDef(f)));
    mix(uint64_t(uint16_t(relation.GetDataType(f))) << 32 | uint32_t(relation.GetFieldSize(f)));
    mix(uint64_t(relation.GetFieldPos(f)));
  }
  const int16_t first = relation.GetFirstIndexNo(), last = relation.GetLastIndexNo();
  mix(uint64_t(uint16_t(first)) << 16 | uint16_t(last));
  for (int16_t no = std::max<int16_t>(first, 0); no <= last && no < NoIndexNo; ++no) {
    IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(no));
    mix(reinterpret_cast<uintptr_t>(file));
    if (!file) continue;
    mix(file->IsOpen());
    const TTdbSortDef& def = file->GetIndexDef();
    mix(uint64_t(uint16_t(def.LevelCount)) << 1 | def.IsCalculated);
    for (int16_t l = 0; l < def.LevelCount; ++l)
      mix(uint64_t(uint16_t(def.Items[l].ColumnNo)) << 16 | uint64_t(def.Items[l].Descending) << 8 |
          uint8_t(def.Items[l].ColumnType));
  }
  return hash;
}

// The recorded text is whole already: it does not go into the code's template again.
[[noreturn]] void RaiseRecorded(TTdbServices& services, int16_t code) {
  throw ETdbEngine::CreateMsg(int16_t(-code), services.GetLastErrorMsg());
}

}  // namespace

TTdbQueryRunner::TTdbQueryRunner(TTdbCatalog& catalog, TTdbPlanOptions options)
    : FCatalog(catalog), FOptions(options) {}
TTdbQueryRunner::~TTdbQueryRunner() = default;

TTdbResultSet* TTdbQueryRunner::GetLastResultSet() const {
  return FStates.empty() ? nullptr : FStates.back()->Result.get();
}

std::vector<const TTdbDataType*> TTdbQueryRunner::GetBoundColumnTypes() const {
  return FStates.empty() ? std::vector<const TTdbDataType*>{} : EmptyRows(*FStates.back()).Types;
}

TTdbQueryRows TTdbQueryRunner::Run(TTdbSqlQuery& query) {
  FSunk = false;
  FSinking = FRowSink && query.GetSelect();  // a single SELECT, never an operand
  const bool ordered = query.GetSortSpecificationList().GetCount() > 0;
  if (TTdbSqlSelectExpression* single = query.GetSelect(); single && MayReuse(*single)) {
    // Executed again with nothing it relies on changed: the accessors, the bound
    // expressions and the plan stay; the walk takes the parameters' new values
    // when it sets the key ranges.
    FOrderQuery = ordered ? &query : nullptr;
    TTdbQueryRows rows = EvaluateSelect(*FStates.front(), *single);
    if (ordered) rows.Order = ResolveOrder(query, rows.Names, rows.Qualifiers);
    return rows;
  }
  FStates.clear();
  // Every table of FROM binds under a name of its own: a self-join reads two tables.
  query.ForEachPrimitive([](TTdbSqlTablePrimitive& p) {
    if (auto* select = dynamic_cast<TTdbSqlSelectExpression*>(&p)) select->AssignInternalNames();
  });
  query.ReplaceAliases();
  if (TTdbSqlSelectExpression* single = query.GetSelect()) {
    // A single SELECT sorts before its TOP takes the first rows.
    FOrderQuery = ordered ? &query : nullptr;
    TTdbQueryRows rows = RunSelect(*single);
    if (ordered) rows.Order = ResolveOrder(query, rows.Names, rows.Qualifiers);
    return rows;
  }
  FOrderQuery = nullptr;
  TTdbQueryRows rows = RunExpression(query.GetTableExpression());
  if (ordered) {
    rows.Order = ResolveOrder(query, rows.Names, rows.Qualifiers);
    SortRows(rows, rows.Order);
  }
  return rows;
}

bool TTdbQueryRunner::HasRows(TTdbSqlQuery& query) {
  TTdbSqlSelectExpression* single = query.GetSelect();
  if (!single || single->GetDistinct() || single->IsAggregated() || single->GetGroupByCount() > 0 ||
      single->GetHavingCondition())
    return Run(query).GetRowCount() > 0;
  if (!MayReuse(*single)) {
    const bool recordNumbersOnly = FRecordNumbersOnly;
    FRecordNumbersOnly = true;
    Run(query);  // binds and plans
    FRecordNumbersOnly = recordNumbersOnly;
    return GetLastResultSet()->GetRecordCount() > 0;
  }
  TSelectState& state = *FStates.front();
  ++state.Context.FRunNo;  // sub-queries of this SELECT compute afresh
  // The first row answers: the walk ends there (an ordered walk still sorts all,
  // which gives the same answer). No row is read afterwards, so the tables stay
  // on the walk's index for the next outer row.
  state.Result->SetRowObserver([] { return false; });
  state.Result->SetKeepWalkAccess(true);
  TObserving observing{*state.Result};
  Compute(state, false);
  return state.Result->GetRecordCount() > 0;
}

void TTdbQueryRunner::Finish(TTdbQueryRows& rows, TTdbSqlSelectExpression& select, bool unique) {
  if (select.GetDistinct() && !unique) RemoveDuplicateRows(rows);
  if (FOrderQuery) SortRows(rows, ResolveOrder(*FOrderQuery, rows.Names, rows.Qualifiers));
  if (select.HasTop()) ApplyTop(rows, select.GetTopCount());
}

TTdbQueryRows TTdbQueryRunner::RunExpression(TTdbSqlTableExpression& expression) {
  // UNION and EXCEPT chains are held right-nested; they apply from left to right.
  TTdbQueryRows rows = RunTerm(expression.GetTableTerm());
  for (TTdbSqlTableExpression* e = &expression; e->GetTableExpression(); e = e->GetTableExpression()) {
    TTdbQueryRows right = RunTerm(e->GetTableExpression()->GetTableTerm());
    rows = Combine(e->GetIsUnion() ? tsoUnion : tsoExcept, e->GetOperation(), std::move(rows), std::move(right));
  }
  return rows;
}

TTdbQueryRows TTdbQueryRunner::RunTerm(TTdbSqlTableTerm& term) {
  TTdbQueryRows rows = RunPrimitive(term.GetTablePrimitive());
  for (TTdbSqlTableTerm* t = &term; t->GetTableTerm(); t = t->GetTableTerm()) {
    TTdbQueryRows right = RunPrimitive(t->GetTableTerm()->GetTablePrimitive());
    rows = Combine(tsoIntersect, t->GetOperation(), std::move(rows), std::move(right));
  }
  return rows;
}

TTdbQueryRows TTdbQueryRunner::RunPrimitive(TTdbSqlTablePrimitive& primitive) {
  if (auto* select = dynamic_cast<TTdbSqlSelectExpression*>(&primitive)) return RunSelect(*select);
  auto* simple = dynamic_cast<TTdbSqlTableSimplePrimitive*>(&primitive);
  if (simple && simple->GetTableExpression()) return RunExpression(*simple->GetTableExpression());
  throw ETdbEngine(9999, u"TABLE queries are served by the statements");
}

bool TTdbQueryRunner::MayReuse(TTdbSqlSelectExpression& select) {
  if (FStates.size() != 1) return false;
  TSelectState& state = *FStates.front();
  if (!state.Reusable || state.Select != &select) return false;
  if (!TablesUnchanged()) return false;
  TTdbSqlVariableList& variables = *state.Context.FVariables;
  if (size_t(variables.GetCount()) != state.VariableTypes.size()) return false;
  for (int i = 0; i < variables.GetCount(); ++i)
    if (variables.GetItem(i).GetDataType() != state.VariableTypes[size_t(i)]) return false;
  return true;
}

int64_t TTdbQueryRunner::GetBoundRowEstimate() const {
  if (FStates.empty()) return -1;
  int64_t rows = 1;
  for (const auto& accessor : FStates.back()->Accessors)
    rows = std::min<int64_t>(rows * std::max<int32_t>(accessor->GetRelation().GetRecordCount(), 0), INT32_MAX);
  return rows;
}

bool TTdbQueryRunner::TablesUnchanged() const {
  for (const auto& state : FStates) {
    // A table made anew may be given the memory of the one dropped: the slot and
    // the pointer alone would not tell them apart.
    for (const auto& accessor : state->Accessors)
      if (accessor->IsRelationGone()) return false;
    for (const TSelectState::TTableStamp& stamp : state->Stamps) {
      // Closed (or closed and opened again) since: the slot holds another table.
      TTdbRelation* relation = FCatalog.GetRelation(stamp.RltnIdx);
      if (relation != stamp.Relation || TableShape(*relation) != stamp.Shape) return false;
    }
  }
  return true;
}

// Notes what the state was bound against (a plan's temporary indexes follow the
// changes of their tables themselves, see TTdbQueryTempIndex). A sub-query
// correlated to an enclosing query reads its outer values through variables that
// stay while the enclosing binding stays, and a new binding of that query prepares
// the sub-query with a runner of its own: so the sub-query is bound and planned
// once and only walked again for each outer row.
void TTdbQueryRunner::StampSelect(TSelectState& state, TTdbSqlSelectExpression& select) {
  state.Select = &select;
  for (const auto& accessor : state.Accessors) {
    TTdbRelation& relation = accessor->GetRelation();
    state.Stamps.push_back({relation.GetRltnIdx(), &relation, TableShape(relation)});
  }
  TTdbSqlVariableList& variables = *state.Context.FVariables;
  for (int i = 0; i < variables.GetCount(); ++i) state.VariableTypes.push_back(variables.GetItem(i).GetDataType());
  state.Reusable = true;
}

TTdbQueryRows TTdbQueryRunner::RunSelect(TTdbSqlSelectExpression& select) {
  TSelectState& state = BindSelect(select);
  if (state.Grouped) return Group(state, select);
  return EvaluateSelect(state, select);
}

TTdbQueryRunner::TSelectState& TTdbQueryRunner::BindSelect(TTdbSqlSelectExpression& select) {
  FStates.push_back(std::make_unique<TSelectState>());
  TSelectState& state = *FStates.back();
  // Accessors of its own for every table of FROM, left to right.
  for (int i = 0; i < select.GetTableReferenceCount(); ++i) {
    select.GetTableReference(i).ForEachLeaf([&](const TTdbSqlTableReference& leaf) {
      int16_t rltnIdx = FCatalog.FindRltnIdx(leaf.GetTableName());
      if (rltnIdx <= 0) rltnIdx = FCatalog.TryOpenTable(leaf.GetTableName(), u"", TTdbCatalog::RightsAllAccess, false, false);
      if (rltnIdx <= 0) throw ETdbEngine(int16_t(rltnIdx < 0 ? -rltnIdx : 9999), leaf.GetTableName());
      TTdbRelation& relation = *FCatalog.GetRelation(TTdbRltnIdx(rltnIdx));
      state.Accessors.push_back(std::make_unique<TTdbAccessor>(relation, u"Query"));
      state.Accessors.back()->SetRebinds(true);
      state.Tables.Add(leaf.GetInternalName(), leaf.GetTableAlias(), *state.Accessors.back());
    });
  }
  state.Context.FAccessors = &state.Tables;
  state.Context.FVariables = FBoundVariables ? FBoundVariables : &FVariables;
  state.Context.FSubQueries = FSubQueries;
  state.Context.FReadOnly = true;  // a query's rows are taken before anything is written
  select.PreparePhase1(state.Context, 0, FOuter);
  select.PreparePhase2(state.Context, 0, FOuter);
  // The select list, * and t.* spelt out as the tables' columns.
  for (int i = 0; i < select.SelectElementCount(); ++i) {
    TTdbSqlSelectElement& element = select.GetSelectElement(i);
    if (element.IsScalarExpression()) {
      TTdbExpression* e = element.GetScalarExpression();
      state.Columns.push_back(e);
      std::u16string name = select.GetLabel(i), qualifier;
      if (e->IsColumnName()) {
        auto* column = static_cast<TTdbSimpleFactor*>(e->GetSimpleFactor());
        if (name.empty()) name = column->GetColumnName();
        qualifier = column->GetQualifier();
      } else if (name.empty()) {
        name = ExpressionColumnName(*e);
      }
      state.Names.push_back(name);
      state.Qualifiers.push_back(qualifier);
      continue;
    }
    for (int16_t t = 0; t < state.Tables.GetCount(); ++t) {
      if (element.IsQualifiedAsterisk() && state.Tables.FindTable(element.GetTableName()) != t) continue;
      TTdbRelation& relation = state.Tables.GetAccessor(t).GetRelation();
      for (int16_t f = 1; f <= relation.GetColumnCount(); ++f) {
        if (relation.GetDataType(f) == ctRecordId) continue;
        auto column = TTdbExpression::CreateSimple(TTdbSimpleFactor::CreateColumn(state.Tables.GetName(t), relation.GetFieldName(f)));
        column->Prepare(state.Context, 0, nullptr);
        state.Columns.push_back(column.get());
        state.Names.push_back(relation.GetFieldName(f));
        state.Qualifiers.push_back(state.Tables.GetName(t));
        state.StarColumns.push_back(std::move(column));
      }
    }
  }
  const bool grouped = select.IsAggregated() || select.GetGroupByCount() > 0;
  if (grouped) select.CheckGroupBy();
  state.Result = std::make_unique<TTdbResultSet>(BuildSelectPlan(select, state.Tables, FOptions));
  state.Grouped = grouped;
  if (grouped) {
    // Bound afresh on each run, but its tables are noted all the same: they tell an
    // enclosing query that this one's columns may have changed (TablesUnchanged).
    StampSelect(state, select);
    state.Reusable = false;
    return state;
  }

  TTdbResultSet& result = *state.Result;
  result.SetColumns(state.Columns);
  // Without DISTINCT the record-number rows are sorted and cut to TOP as they are.
  if (!select.GetDistinct()) {
    if (select.HasTop()) result.SetTopCount(select.GetTopCount());
    if (FOrderQuery) result.SetSortOrder(ResolveOrder(*FOrderQuery, state.Names, state.Qualifiers));
  }
  StampSelect(state, select);
  return state;
}

TTdbQueryRows TTdbQueryRunner::EvaluateSelect(TSelectState& state, TTdbSqlSelectExpression& select) {
  ++state.Context.FRunNo;  // sub-queries of this SELECT compute afresh
  TTdbResultSet& result = *state.Result;
  const bool distinct = select.GetDistinct();
  if (!distinct && FRecordNumbersOnly && FStates.size() == 1) {
    Compute(state, false);
    return EmptyRows(state);
  }
  if (!distinct && FSinking && FStates.size() == 1 && result.GetSortOrder().empty()) {
    result.SetRowObserver([&] { return FRowSink(result); });
    TObserving observing{result};
    FSunk = true;
    Compute(state, false);
    return EmptyRows(state);
  }
  // The values are taken as the walk stands on each row, so no record is read
  // twice; a sorted result then puts them in its order. DISTINCT drops a repeated
  // row as soon as it is seen; without ORDER BY, TOP distinct rows end the walk.
  TTdbQueryRows walked = EmptyRows(state);
  std::optional<TTdbDistinctRows> unique;
  if (distinct) unique.emplace(walked);
  const int32_t enough = distinct && !FOrderQuery && select.HasTop() ? select.GetTopCount() : -1;
  // A plain column goes from the record into the row's cell without the
  // expression's own cell in between.
  std::vector<const TTdbSqlColumnBinding*> direct(state.Columns.size(), nullptr);
  for (size_t c = 0; c < state.Columns.size(); ++c) {
    TTdbExpression& e = *state.Columns[c];
    auto* factor = e.IsColumnName() ? static_cast<TTdbSimpleFactor*>(e.GetSimpleFactor()) : nullptr;
    if (factor && factor->GetType() == sftColumn && factor->GetSign() == sfsNone &&
        factor->GetBinding().DataType == e.GetDataType())
      direct[c] = &factor->GetBinding();
  }
  result.SetRowObserver([&] {
    TTdbRow& row = unique ? unique->NextRow() : walked.AppendRow();
    TTdbRowArena* store = walked.GetStore();
    for (int16_t c = 0; c < result.GetColumnCount(); ++c) {
      if (const TTdbSqlColumnBinding* b = direct[size_t(c)])
        state.Tables.ReadColumn(b->RltnPos, b->FieldNo, *row[size_t(c)], store);
      else
        walked.Store(row, size_t(c), result.GetValue(c), result.GetColumnType(c));
    }
    if (unique) unique->KeepLast();
    return enough < 0 || unique->GetKeptCount() < size_t(enough);
  });
  TObserving observing{result};
  Compute(state, false);
  if (distinct) {
    unique->DropRepeat();
    Finish(walked, select, true);
    return walked;
  }
  return InResultOrder(std::move(walked), result);
}

TTdbQueryRows TTdbQueryRunner::InResultOrder(TTdbQueryRows walked, const TTdbResultSet& result) {
  const int32_t count = result.GetRecordCount();
  bool same = size_t(count) == walked.GetRowCount();
  for (int32_t r = 1; same && r <= count; ++r) same = result.GetWalkPosition(r) == r - 1;
  if (same) return walked;
  TTdbQueryRows rows = std::move(walked);
  std::deque<TTdbRow> all = std::move(rows.Rows);
  rows.Rows.clear();
  for (int32_t r = 1; r <= count; ++r) rows.Rows.push_back(std::move(all[size_t(result.GetWalkPosition(r))]));
  return rows;
}

TTdbServices& TTdbQueryRunner::Compute(TSelectState& state, bool readAfter) {
  TTdbServices& services = state.Accessors[0]->GetRelation().GetServices();
  int16_t code = state.Result->Recalc();
  FLastRowAccessCount = state.Result->GetRowAccessCount();
  if (code < 0) RaiseRecorded(services, code);
  if (!readAfter) return services;
  // The rows are read next: once under the locks rather than locking per row.
  code = state.Result->LockTables();
  if (code < 0) RaiseRecorded(services, code);
  return services;
}

TTdbQueryRows TTdbQueryRunner::EmptyRows(const TSelectState& state) {
  std::vector<const TTdbDataType*> types;
  for (TTdbExpression* e : state.Columns) types.push_back(e->GetDataType()->GetNullableType(true));
  TTdbQueryRows rows(std::move(types));
  rows.Names = state.Names;
  rows.Qualifiers = state.Qualifiers;
  return rows;
}

TTdbQueryRows TTdbQueryRunner::CountRows(TSelectState& state, TTdbSqlSelectExpression& select,
                                         const std::vector<TTdbFunction*>& counts) {
  int64_t rows = 0;
  if (state.Tables.GetCount() == 1 && !select.GetSearchCondition()) {
    // Every record of one table: its count, under its read lock.
    TTdbRelation& relation = state.Tables.GetAccessor(0).GetRelation();
    if (int16_t code = relation.WaitRead(); code < 0) RaiseRecorded(relation.GetServices(), code);
    rows = relation.GetRecordCount();
    relation.EndRead();
    FLastRowAccessCount = 0;
  } else {
    // The plan's walk, keeping no value of its rows.
    state.Result->SetColumns({});
    state.Result->SetKeepSortKeys(false);
    Compute(state, false);
    rows = state.Result->GetRecordCount();
  }
  for (TTdbFunction* f : counts) {
    f->ResetAggregations();
    static_cast<TSqlStdFunction*>(f)->AddAggregateRows(rows, f->GetArgument(0).Calculate());
  }
  for (int16_t t = 0; t < state.Tables.GetCount(); ++t) state.Tables.SetEmpty(t, true);
  TTdbQueryRows result = EmptyRows(state);
  TTdbRow& row = result.AppendRow();
  for (size_t c = 0; c < state.Columns.size(); ++c)
    result.Store(row, c, state.Columns[c]->Calculate(), state.Columns[c]->GetDataType());
  Finish(result, select);
  return result;
}

TTdbQueryRows TTdbQueryRunner::Group(TSelectState& state, TTdbSqlSelectExpression& select) {
  ++state.Context.FRunNo;  // sub-queries of this SELECT compute afresh
  TTdbResultSet& result = *state.Result;
  std::vector<TTdbExpression*> columns = state.Columns;
  std::vector<TTdbExpression*> groupBy;
  std::vector<const TTdbDataType*> groupTypes;
  for (int g = 0; g < select.GetGroupByCount(); ++g) {
    TTdbExpression& group = select.GetGroupByExpression(g);
    // Every group expression is one of the non-aggregated select elements.
    std::u16string text = group.GetSqlText();
    if (std::none_of(state.Columns.begin(), state.Columns.end(),
                     [&](TTdbExpression* e) { return !e->IsAggregated() && EqualText(e->GetSqlText(), text); }))
      throw ETdbEngine(172, text);
    groupBy.push_back(&group);
    groupTypes.push_back(group.GetDataType()->GetNullableType(true));
  }
  TTdbSearchCondition* having = select.GetHavingCondition();
  // The aggregate functions of the select list and HAVING, found once: a row
  // then feeds them directly instead of a walk over every expression tree.
  std::vector<TTdbFunction*> aggregates;
  for (TTdbExpression* e : state.Columns) CollectAggregates(*e, aggregates);
  if (having) CollectAggregates(*having, aggregates);
  if (select.GetGroupByCount() == 0 && !having && CountsOnly(state.Columns, aggregates))
    return CountRows(state, select, aggregates);
  // Their arguments are taken as the walk stands on each row and kept beside the
  // keys, so that the pass over the groups reads only one row per group.
  const bool fed = std::all_of(aggregates.begin(), aggregates.end(), [](TTdbFunction* f) {
    return dynamic_cast<TSqlStdFunction*>(f) && f->GetArgumentCount() == 1;
  });
  // An aggregate's place among the kept values; aggregates of one plain column
  // share theirs.
  std::vector<size_t> keptOf;
  if (fed) {
    std::vector<int16_t> kept;
    for (TTdbFunction* f : aggregates) {
      TTdbExpression& argument = f->GetArgument(0);
      size_t place = kept.size();
      for (size_t k = 0; k < kept.size() && argument.IsColumnName(); ++k) {
        TTdbExpression& other = *columns[size_t(kept[k])];
        if (other.IsColumnName() && EqualText(other.GetSqlText(), argument.GetSqlText())) place = k;
      }
      keptOf.push_back(place);
      if (place < kept.size()) continue;
      kept.push_back(int16_t(columns.size()));
      columns.push_back(&argument);
    }
    result.SetKeptColumns(std::move(kept));
  }
  result.SetColumns(columns);
  result.SetKeepSortKeys(true);
  // Each walked row finds its group by the group values at once (a hash of them
  // when they are all numbers), so only the groups are put in order afterwards,
  // never the rows.
  TTdbQueryRows groupKeys(groupTypes);
  TTdbDistinctRows groups(groupKeys);
  std::vector<int32_t> groupOfRow;
  result.SetRowObserver([&] {
    TTdbRow& key = groups.NextRow();
    for (size_t g = 0; g < groupBy.size(); ++g)
      groupKeys.Store(key, g, groupBy[g]->Calculate(), groupBy[g]->GetDataType());
    groupOfRow.push_back(int32_t(groups.FindOrKeepLast()));
    return true;
  });
  struct TForget {
    TTdbResultSet& Result;
    ~TForget() { Result.SetRowObserver({}); }  // it refers to this frame
  } forget{result};
  TTdbServices& services = Compute(state, true);
  groups.DropRepeat();

  TTdbQueryRows rows = EmptyRows(state);
  auto startGroup = [&] {
    for (TTdbFunction* f : aggregates) f->ResetAggregations();
  };
  // The tables stand on a row of the group (or on the empty side) here.
  auto emitGroup = [&] {
    if (having && !having->Evaluate()) return;
    TTdbRow& row = rows.AppendRow();
    for (size_t c = 0; c < state.Columns.size(); ++c)
      rows.Store(row, c, state.Columns[c]->Calculate(), state.Columns[c]->GetDataType());
  };
  auto readRow = [&](int32_t r) {
    if (int16_t read = result.ReadRow(r); read < 0) RaiseRecorded(services, read);
  };
  const int32_t count = result.GetRecordCount();
  if (count == 0) {
    // Without GROUP BY an empty input is one group of no rows; with it, no group.
    if (select.GetGroupByCount() == 0) {
      for (int16_t t = 0; t < state.Tables.GetCount(); ++t) state.Tables.SetEmpty(t, true);
      startGroup();
      emitGroup();
    }
  } else {
    // The groups in the order of their values; the rows of each in walk order
    // (a counting pass), so that a group is emitted from its last row.
    const size_t groupCount = groupKeys.GetRowCount();
    std::vector<size_t> groupOrder(groupCount);
    std::iota(groupOrder.begin(), groupOrder.end(), size_t(0));
    std::sort(groupOrder.begin(), groupOrder.end(),
              [&](size_t x, size_t y) { return groupKeys.CompareRows(x, groupKeys, y) < 0; });
    std::vector<int32_t> start(groupCount + 1, 0);
    for (int32_t g : groupOfRow) ++start[size_t(g) + 1];
    for (size_t g = 0; g < groupCount; ++g) start[g + 1] += start[g];
    std::vector<int32_t> byGroup(groupOfRow.size());
    std::vector<int32_t> next(start.begin(), start.end() - 1);
    for (size_t w = 0; w < groupOfRow.size(); ++w) byGroup[size_t(next[size_t(groupOfRow[w])]++)] = int32_t(w);
    // Without a sort the result's row r is the walk's row r - 1.
    for (size_t g : groupOrder) {
      startGroup();
      for (int32_t w = start[g]; w < start[g + 1]; ++w) {
        const int32_t r = byGroup[size_t(w)] + 1;
        if (!fed) {
          readRow(r);
          for (TTdbFunction* f : aggregates) f->CalcAggregations();
          continue;
        }
        for (size_t a = 0; a < aggregates.size(); ++a)
          static_cast<TSqlStdFunction*>(aggregates[a])->AddAggregateValue(result.GetKeptValue(r, keptOf[a]));
      }
      readRow(byGroup[size_t(start[g + 1] - 1)] + 1);
      emitGroup();
    }
  }
  result.UnlockTables();
  Finish(rows, select);
  return rows;
}

}  // namespace tdb
