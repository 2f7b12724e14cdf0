// Sub-queries: IN, EXISTS, the quantified comparisons (ANY, SOME, ALL) and the
// scalar sub-query as a value, with their outer references and three-valued
// results. The statement runs the sub-query (TTdbSqlSubQueryRunner); this layer
// decides when it must run again and what its rows mean, and where a set of the
// values, gathered once per evaluation of the enclosing query, answers each outer
// row instead: an uncorrelated IN of integers, and a correlated EXISTS or IN on
// one integer key (an IN of integer values) run as a semi-join once the outer
// rows probed have outgrown a fraction of its inner table. Text keys stay on the
// probe: a set of them would have to hold each column's collation keys.
#include <algorithm>
#include <typeinfo>

#include "TdbSqlCommand.h"

namespace tdb {

// ---------------------------------------------------------------------------
// Integer values as a set.

bool TTdbSqlIntegerKeys::Fits(const TTdbDataType* a, const TTdbDataType* b) {
  auto plain = [](const TTdbDataType* t) {
    const int16_t kind = t ? t->GetColumnType() : int16_t(-1);
    return IsIntegerKind(kind) && kind != ctRecordId && kind != ctLink;
  };
  return plain(a) && plain(b) && TTdbDataType::CanCompare(a, b);
}

void TTdbSqlIntegerKeys::Assign(const std::vector<std::unique_ptr<TTdbValue>>& rows, const TTdbDataType* type) {
  FKeys.clear();
  FHasNull = false;
  FKeys.reserve(rows.size());
  for (const auto& row : rows) {
    if (type->IsNull(**row)) FHasNull = true;
    else FKeys.push_back(type->GetInteger(**row));
  }
  std::sort(FKeys.begin(), FKeys.end());
  FKeys.erase(std::unique(FKeys.begin(), FKeys.end()), FKeys.end());
}

// As the comparison with each value in turn answers IN: no value, FALSE (even
// for NULL); a NULL on either side of every comparison that does not hold, UNKNOWN.
TTdbTruth TTdbSqlIntegerKeys::In(const TTdbDataValue& value, const TTdbDataType* type) const {
  if (FKeys.empty() && !FHasNull) return ttFalse;
  if (type->IsNull(value)) return ttUnknown;
  if (std::binary_search(FKeys.begin(), FKeys.end(), type->GetInteger(value))) return ttTrue;
  return FHasNull ? ttUnknown : ttFalse;
}

void TTdbSqlIntegerPairs::Assign(const std::vector<std::unique_ptr<TTdbValue>>& cells, const TTdbDataType* keyType,
                                 const TTdbDataType* valueType) {
  FPairs.clear();
  FKeys.clear();
  FKeysOfNull.clear();
  for (size_t i = 0; i + 1 < cells.size(); i += 2) {
    if (keyType->IsNull(**cells[i])) continue;
    const int64_t key = keyType->GetInteger(**cells[i]);
    FKeys.push_back(key);
    if (valueType->IsNull(**cells[i + 1])) FKeysOfNull.push_back(key);
    else FPairs.emplace_back(key, valueType->GetInteger(**cells[i + 1]));
  }
  const auto sortUnique = [](auto& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  sortUnique(FPairs);
  sortUnique(FKeys);
  sortUnique(FKeysOfNull);
}

TTdbTruth TTdbSqlIntegerPairs::In(const TTdbDataValue& key, const TTdbDataType* keyType, const TTdbDataValue& value,
                                  const TTdbDataType* valueType) const {
  if (keyType->IsNull(key)) return ttFalse;
  const int64_t k = keyType->GetInteger(key);
  if (!std::binary_search(FKeys.begin(), FKeys.end(), k)) return ttFalse;
  if (valueType->IsNull(value)) return ttUnknown;
  if (std::binary_search(FPairs.begin(), FPairs.end(), std::pair(k, valueType->GetInteger(value)))) return ttTrue;
  return std::binary_search(FKeysOfNull.begin(), FKeysOfNull.end(), k) ? ttUnknown : ttFalse;
}

// ---------------------------------------------------------------------------
// The values of a sub-query.

void TTdbSqlSubQueryValues::Prepare(TTdbSqlQuery& query, TTplContext& context, TTdbPrepareOptions options,
                                    const TOuterReferenceCallback& outer) {
  FContext = &context;
  FHaveRows = false;
  FKeysCurrent = false;
  FRows.clear();
  if (!context.FSubQueries) throw ETdbEngine(187, u"sub-query in this context");
  // Names the sub-query cannot bind are columns of this query (or of one further
  // out): each becomes an outer reference read through a variable.
  TOuterReferenceCallback inner = [&query, &context, outer](std::u16string_view qualifier,
                                                            std::u16string_view column) -> TTdbSqlVariable* {
    TTdbSqlColumnBinding binding;
    if (context.FAccessors && context.FAccessors->FindColumn(qualifier, column, binding)) {
      TTdbSqlVariable& variable = query.AddOuterReference(binding.RltnPos, binding.FieldNo, binding.DataType);
      variable.SetColumnSource({context.FAccessors, binding.RltnPos, binding.FieldNo});
      return &variable;
    }
    return outer ? outer(qualifier, column) : nullptr;
  };
  context.FSubQueries->Prepare(query, options, inner);
  size_t columns = 0;
  FType = context.FSubQueries->GetColumnType(query, columns);
  // The run that bound an uncorrelated query read its rows. In a query's context
  // nothing is written before the evaluation that follows, which takes them
  // instead of reading the tables again: the one under way, or for a context
  // bound in this very run and not yet evaluated (0), the first (1).
  if (context.FSubQueries->TakeBoundRows(query, FColumns, FTypes, FRows) && context.FReadOnly && FTypes[0] == FType) {
    FExists = !FRows.empty();
    Computed(query);
    FRowsRunNo = context.FRunNo ? context.FRunNo : 1;
  } else {
    FRows.clear();
  }
}

const TTdbSqlIntegerKeys& TTdbSqlSubQueryValues::GetIntegerKeys(TTdbSqlQuery& query) {
  Get(query);
  if (!FKeysCurrent) FKeys.Assign(FRows, FType);
  FKeysCurrent = true;
  return FKeys;
}

const TTdbSqlIntegerPairs& TTdbSqlSubQueryValues::GetIntegerPairs(TTdbSqlQuery& query) {
  Get(query);
  if (!FKeysCurrent) FPairs.Assign(FRows, FTypes[0], FTypes[1]);
  FKeysCurrent = true;
  return FPairs;
}

bool TTdbSqlSubQueryValues::Stale(TTdbSqlQuery& query) {
  if (FContext->FAccessors) query.UpdateOuterReferences(*FContext->FAccessors);
  return !FHaveRows || FRowsRunNo != FContext->FRunNo || query.MustRecalc();
}

void TTdbSqlSubQueryValues::Computed(TTdbSqlQuery& query) {
  query.Recalc();
  FKeysCurrent = false;
  FHaveRows = true;
  FRowsRunNo = FContext->FRunNo;
}

const std::vector<std::unique_ptr<TTdbValue>>& TTdbSqlSubQueryValues::Get(TTdbSqlQuery& query) {
  if (Stale(query)) {
    FRows.clear();
    FContext->FSubQueries->RunColumns(query, FColumns, FTypes, FRows);
    FType = FTypes[0];
    FExists = !FRows.empty();
    Computed(query);
  }
  return FRows;
}

bool TTdbSqlSubQueryValues::Exists(TTdbSqlQuery& query) {
  if (Stale(query)) {
    FRows.clear();
    FExists = FContext->FSubQueries->HasRows(query);
    Computed(query);
  }
  return FExists;
}

// ---------------------------------------------------------------------------
// A correlated EXISTS as a semi-join.

namespace {

// An inner row is worth gathering while it costs less than a few index probes
// do: each outer row spares one probe (a key set up, a search, the locks).
constexpr int64_t KInnerRowsPerProbe = 4;

// I.K = O.G among the AND-ed conditions of a one-table SELECT that neither
// groups, aggregates nor cuts its rows, I.K a column of the table and O.G an
// enclosing query's column, both integers a set can hold. For an IN the SELECT
// gives one column of the table (I.V), whose values the set holds beside I.K.
struct TCorrelatedKey {
  int Factor = -1;         // the comparison's place among the conditions
  bool InnerLeft = false;  // I.K stands on its left
  const TTdbSqlVariable* Outer = nullptr;
};

TTdbSimpleFactor* PlainFactor(const TTdbExpression* e) {
  auto* factor = e ? dynamic_cast<TTdbSimpleFactor*>(e->GetSimpleFactor()) : nullptr;
  return factor && factor->GetSign() == sfsNone ? factor : nullptr;
}

// The I.V an IN's sub-query gives: its single select element, a plain column.
const TTdbExpression* InnerValueColumn(const TTdbSqlSelectExpression& select) {
  if (select.SelectElementCount() != 1) return nullptr;
  const TTdbExpression* e = const_cast<TTdbSqlSelectExpression&>(select).GetSelectElement(0).GetScalarExpression();
  const TTdbSimpleFactor* column = e && e->IsColumnName() ? PlainFactor(e) : nullptr;
  return column && !column->IsOuterReference() ? e : nullptr;
}

std::optional<TCorrelatedKey> FindCorrelatedKey(const TTdbSqlQuery& query, bool in) {
  const TTdbSqlSelectExpression* select = query.GetSelect();
  if (!select || select->GetTableReferenceCount() != 1 || select->GetTableReference(0).GetIsJoinedTable() ||
      select->IsAggregated() || select->GetGroupByCount() > 0 || select->GetHavingCondition() || select->HasTop())
    return std::nullopt;
  if (in && !InnerValueColumn(*select)) return std::nullopt;
  const TTdbSearchCondition* where = select->GetSearchCondition();
  if (!where || where->GetTermCount() != 1) return std::nullopt;
  const TTdbBooleanTerm& term = where->GetTerm(0);
  std::optional<TCorrelatedKey> found;
  for (int i = 0; i < term.GetFactorCount(); ++i) {
    const TTdbBooleanFactor& factor = term.GetFactor(i);
    if (typeid(factor) != typeid(TTdbBooleanFactor) || factor.GetComparisonOperator() != tcoEqual ||
        factor.GetIsNot())
      continue;
    TTdbSimpleFactor* left = PlainFactor(factor.GetExpressionLeft());
    TTdbSimpleFactor* right = PlainFactor(factor.GetExpressionRight());
    if (!left || !right) continue;
    const bool innerLeft = left->IsColumnName() && right->IsOuterReference();
    if (!innerLeft && !(right->IsColumnName() && left->IsOuterReference())) continue;
    const TTdbSimpleFactor& inner = innerLeft ? *left : *right;
    const TTdbSqlVariable* outer = (innerLeft ? right : left)->GetVariable();
    if (!outer || !outer->GetColumnSource().Tables ||
        !TTdbSqlIntegerKeys::Fits(inner.GetBinding().DataType, outer->GetDataType()))
      continue;
    if (found) return std::nullopt;  // two keys: a set of single values cannot answer
    found = TCorrelatedKey{i, innerLeft, outer};
  }
  return found;
}

// SELECT I.K [, I.V] FROM I WHERE <the other conditions>, made from the
// sub-query as written (`source`, whose conditions stand as in the bound one);
// nullptr when they do not.
std::unique_ptr<TTdbSqlQuery> InnerKeysQuery(const TTdbSqlQuery& source, const TCorrelatedKey& key, bool in) {
  const TTdbSqlSelectExpression* from = source.GetSelect();
  const TTdbSearchCondition* where = from ? from->GetSearchCondition() : nullptr;
  if (!where || where->GetTermCount() != 1 || from->GetTableReferenceCount() != 1) return nullptr;
  const TTdbBooleanTerm& term = where->GetTerm(0);
  if (key.Factor >= term.GetFactorCount()) return nullptr;
  const TTdbBooleanFactor& equal = term.GetFactor(key.Factor);
  const TTdbExpression* inner = key.InnerLeft ? equal.GetExpressionLeft() : equal.GetExpressionRight();
  if (equal.GetComparisonOperator() != tcoEqual || !inner || !inner->IsColumnName()) return nullptr;
  const TTdbExpression* value = in ? InnerValueColumn(*from) : nullptr;
  if (in && !value) return nullptr;
  auto select = std::make_unique<TTdbSqlSelectExpression>();
  select->AddSelectElement(TTdbSqlSelectElement(inner->Clone()));
  if (value) select->AddSelectElement(TTdbSqlSelectElement(value->Clone()));
  select->AddTableReference(from->GetTableReference(0).Clone());
  std::unique_ptr<TTdbBooleanTerm> rest;
  for (int i = 0; i < term.GetFactorCount(); ++i) {
    if (i == key.Factor) continue;
    std::unique_ptr<TTdbBooleanFactor> factor = term.GetFactor(i).Clone();
    if (rest) rest->Append(std::move(factor));
    else rest = std::make_unique<TTdbBooleanTerm>(std::move(factor));
  }
  if (rest) select->SetSearchCondition(std::make_unique<TTdbSearchCondition>(std::move(rest)));
  auto tableTerm = std::make_unique<TTdbSqlTableTerm>(std::move(select));
  return std::make_unique<TTdbSqlQuery>(std::make_unique<TTdbSqlTableExpression>(std::move(tableTerm)));
}

}  // namespace

// EXISTS (SELECT ... FROM I WHERE I.K = O.G AND <conditions on I alone>) holds
// for an outer row exactly when its O.G is among the values of SELECT I.K FROM I
// WHERE <those conditions>, NULL matching nothing. That query runs once per
// evaluation of the enclosing query, and each outer row looks its O.G up in the
// set of its values instead of running the sub-query (an index probe) anew.
// Likewise L IN (SELECT I.V FROM I WHERE I.K = O.G AND ...) is L IN the values V
// of the pairs (K, V) of SELECT I.K, I.V FROM I WHERE ... whose K is O.G: no
// such pair (O.G NULL among them) is FALSE, a NULL L or V otherwise UNKNOWN.
struct TTdbSqlSubQueryComparison::TSemiJoin {
  std::unique_ptr<TTdbSqlQuery> Source;  // the sub-query as written, never bound
  bool In = false;                       // an IN: Keys gives I.K, I.V
  int Factor = -1;                       // where I.K = O.G stood when Keys was made
  bool InnerLeft = false;
  std::unique_ptr<TTdbSqlQuery> Keys;    // SELECT I.K ...; kept, since the runner knows it by address
  TTdbSqlSubQueryValues Values;          // the values of Keys
  TTdbPrepareOptions Options = 0;
  bool KeysBound = false;                // Values is prepared for the current binding
  bool Unfit = false;                    // Keys reads an enclosing row after all
  const TTdbSqlVariable* Outer = nullptr;  // O.G of the current binding; null: not this shape
  TTdbValue OuterValue;
  bool HaveChoice = false;
  bool Chosen = false;
  uint32_t ChoiceRunNo = 0;              // the enclosing evaluation the choice is for
  int64_t Probes = 0;                    // sub-query runs of that evaluation so far
  int64_t ProbesBeforeSet = -1;          // then the set is gathered; -1: never
};

TTdbSqlSubQueryComparison::~TTdbSqlSubQueryComparison() = default;

void TTdbSqlSubQueryComparison::PlanSemiJoin() {
  TSemiJoin& semi = *FSemiJoin;
  // The inner values' query was bound with the sub-query's binding before this
  // one: it binds again only if a run gathers them. Until then its runner would
  // keep the tables as they were and tell the statement they changed, at every
  // execution.
  if (semi.KeysBound) FValues.GetContext().FSubQueries->Forget(*semi.Keys);
  semi.KeysBound = semi.Unfit = semi.HaveChoice = false;
  semi.Outer = nullptr;
  std::optional<TCorrelatedKey> key = FindCorrelatedKey(*FSubQuery, semi.In);
  if (!key) return;
  if (!semi.Keys) {
    semi.Keys = InnerKeysQuery(*semi.Source, *key, semi.In);
    semi.Factor = key->Factor;
    semi.InnerLeft = key->InnerLeft;
  }
  if (semi.Keys && semi.Factor == key->Factor && semi.InnerLeft == key->InnerLeft) semi.Outer = key->Outer;
}

// Chosen anew in each evaluation of the enclosing query, by the probes it
// makes: how many outer rows it will visit is not known beforehand (a key or a
// range may restrict it to a few of a large table), so the first outer rows are
// answered by probing, and the inner values are gathered once the probes made
// pass what gathering costs (about a row read per inner row, a probe costing
// several). Whatever the outer rows, that costs at most about twice the better way.
bool TTdbSqlSubQueryComparison::SemiJoinChosen() {
  if (!FSemiJoin || !FSemiJoin->Outer || FSemiJoin->Unfit) return false;
  TSemiJoin& semi = *FSemiJoin;
  TTplContext& context = FValues.GetContext();
  if (!context.FReadOnly) return false;
  if (!semi.HaveChoice || semi.ChoiceRunNo != context.FRunNo) {
    semi.HaveChoice = true;
    semi.ChoiceRunNo = context.FRunNo;
    semi.Chosen = false;
    semi.Probes = 0;
    const int64_t inner = context.FSubQueries->GetRowEstimate(*FSubQuery);
    semi.ProbesBeforeSet = inner < 0 ? -1 : inner / KInnerRowsPerProbe;
  }
  if (semi.Chosen) return true;
  if (semi.ProbesBeforeSet < 0 || semi.Probes < semi.ProbesBeforeSet) {
    ++semi.Probes;
    return false;
  }
  if (!semi.KeysBound) {
    // A name Keys cannot bind in its table belongs to an enclosing query: then the
    // values would differ from row to row, and the sub-query runs per row.
    TSemiJoin* unfit = &semi;
    auto reachesOut = [unfit](std::u16string_view, std::u16string_view) -> TTdbSqlVariable* {
      unfit->Unfit = true;
      return nullptr;
    };
    try {
      if (semi.In) semi.Values.KeepTwoColumns();
      semi.Values.Prepare(*semi.Keys, context, semi.Options, reachesOut);
    } catch (const ETdbEngine&) {
      semi.Unfit = true;
    }
    semi.KeysBound = true;
    if (semi.Keys->IsCorrelated() || !TTdbSqlIntegerKeys::Fits(semi.Values.GetType(), semi.Outer->GetDataType()))
      semi.Unfit = true;
    if (semi.Unfit) return false;
  }
  return semi.Chosen = true;
}

// Whether the outer row's O.G is among the inner values (for an IN, its L among
// the values of that key). False when they could not be gathered: a condition
// may fail on a row that no outer row's probe reads, and the sub-query then runs
// per row, as written, from now on; so too for an I.V a set cannot hold beside L.
bool TTdbSqlSubQueryComparison::SemiJoinAnswer(TTdbRltnIdxSet& rltnIdxs, TTdbTruth& result) {
  TSemiJoin& semi = *FSemiJoin;
  const TTdbSqlIntegerKeys* keys = nullptr;
  const TTdbSqlIntegerPairs* pairs = nullptr;
  try {
    if (semi.In) pairs = &semi.Values.GetIntegerPairs(*semi.Keys);
    else keys = &semi.Values.GetIntegerKeys(*semi.Keys);
  } catch (const ETdbEngine&) {
    semi.Unfit = true;
    return false;
  }
  const TTdbSqlVariable::TColumnSource& source = semi.Outer->GetColumnSource();
  source.Tables->ReadColumn(source.RltnPos, source.FieldNo, *semi.OuterValue);
  if (!pairs) {
    result = keys->In(*semi.OuterValue, semi.Outer->GetDataType()) == ttTrue ? ttTrue : ttFalse;
    return true;
  }
  const TTdbDataType* leftType = FExpressionLeft->GetDataType();
  if (!TTdbSqlIntegerKeys::Fits(semi.Values.GetTypes()[1], leftType)) {
    semi.Unfit = true;
    return false;
  }
  TTdbDataValue& left = FExpressionLeft->Calculate(rltnIdxs);
  result = pairs->In(*semi.OuterValue, semi.Outer->GetDataType(), left, leftType);
  return true;
}

// ---------------------------------------------------------------------------
// Comparisons with a sub-query.

TTdbSqlSubQueryComparison::TTdbSqlSubQueryComparison(TTdbComparisonOperator op, std::unique_ptr<TTdbExpression> left,
                                                     std::unique_ptr<TTdbSqlQuery> query, bool isAll)
    : FSubQuery(std::move(query)), FIsAll(isAll) {
  FComparisonOperator = op;
  FExpressionLeft = std::move(left);
}

std::unique_ptr<TTdbBooleanFactor> TTdbSqlSubQueryComparison::Clone() const {
  auto c = std::make_unique<TTdbSqlSubQueryComparison>(FComparisonOperator, FExpressionLeft ? FExpressionLeft->Clone() : nullptr,
                                                       FSubQuery->Clone(), FIsAll);
  c->SetIsNot(FIsNot);
  return c;
}

void TTdbSqlSubQueryComparison::SqlText(std::u16string& out) const {
  if (FIsNot) out += u"NOT ";
  if (FComparisonOperator == tcoExists) {
    out += u"EXISTS (", FSubQuery->SqlText(out), out += u')';
    return;
  }
  FExpressionLeft->SqlText(out);
  if (FComparisonOperator == tcoIn) out += u" IN (";
  else out += u' ', out += FindComparisonString(FComparisonOperator), out += FIsAll ? u" ALL (" : u" ANY (";
  FSubQuery->SqlText(out);
  out += u')';
}

void TTdbSqlSubQueryComparison::TreeText(std::u16string& out) const {
  if (FIsNot) out += u"(not ";
  static constexpr const char16_t* KNames[] = {u"", u"", u"", u"=", u"", u"!=", u"<", u"<=", u">", u">=", u"in",
                                               u"", u"like", u"has", u"", u"", u"exists"};
  out += u"(sub ";
  out += KNames[FComparisonOperator];
  if (FComparisonOperator != tcoIn && FComparisonOperator != tcoExists) out += FIsAll ? u" all" : u" any";
  if (FExpressionLeft) out += u' ', FExpressionLeft->TreeText(out);
  out += u' ';
  FSubQuery->TreeText(out);
  out += u')';
  if (FIsNot) out += u')';
}

void TTdbSqlSubQueryComparison::Normalize() {
  FSubQuery->Optimize();
  if (FComparisonOperator == tcoEqual && !FIsAll) FComparisonOperator = tcoIn;
  if (FComparisonOperator != tcoIn) return;
  TTdbSqlSortSpecificationList& order = FSubQuery->GetSortSpecificationList();
  TTdbSqlSelectExpression* select = FSubQuery->GetSelect();
  if (select && select->HasTop() && order.GetCount()) throw ETdbEngine(187, u"TOP in sub-query");
  // An IN looks its value up in the sub-query's first column: order by that.
  order.Clear();
  order.Add(TTdbSqlSortSpecification(u"1", true));
}

void TTdbSqlSubQueryComparison::Prepare(TTplContext& context, TTdbPrepareOptions options,
                                        const TOuterReferenceCallback& outer) {
  if (FExpressionLeft) FExpressionLeft->Prepare(context, options, outer);
  // The order an IN's values are given in decides nothing here (they are looked
  // up in a set or compared one by one) except which values a TOP keeps: without
  // one the sub-query is not sorted.
  TTdbSqlSelectExpression* select = FSubQuery->GetSelect();
  if (FComparisonOperator == tcoIn && !(select && select->HasTop())) FSubQuery->GetSortSpecificationList().Clear();
  // A semi-join's query is made from the sub-query as written: binding renames
  // the tables of FROM.
  if ((FComparisonOperator == tcoExists || (FComparisonOperator == tcoIn && !FIsAll)) && !FSemiJoin) {
    FSemiJoin = std::make_unique<TSemiJoin>();
    FSemiJoin->Source = FSubQuery->Clone();
    FSemiJoin->In = FComparisonOperator == tcoIn;
  }
  FValues.Prepare(*FSubQuery, context, options, outer);
  FLastAnswer = saNone;
  if (FSemiJoin) {
    FSemiJoin->Options = options;
    PlanSemiJoin();
  }
}

// The comparison of `left` with every row: ANY is TRUE when one row holds, ALL
// FALSE when one row fails; otherwise a NULL row makes the answer UNKNOWN.
TTdbTruth TTdbSqlSubQueryComparison::Quantify(TTdbDataValue& left, const TTdbDataType* leftType,
                                              const std::vector<std::unique_ptr<TTdbValue>>& rows) {
  bool all = FIsAll;
  TTdbComparisonOperator op = FComparisonOperator == tcoIn ? tcoEqual : FComparisonOperator;
  TTdbTruth result = all ? ttTrue : ttFalse;
  for (auto& row : rows) {
    TTdbTruth t = Compare(op, left, leftType, **row, FValues.GetType());
    if (all && t == ttFalse) return ttFalse;
    if (!all && t == ttTrue) return ttTrue;
    if (t == ttUnknown) result = ttUnknown;
  }
  return result;
}

TTdbTruth TTdbSqlSubQueryComparison::DoEvaluate(TTdbRltnIdxSet& rltnIdxs) {
  TTdbTruth result;
  // Asked per outer row: a sub-query of no semi-join's shape (an uncorrelated
  // IN, say) goes its way without a call.
  const bool semiJoin = FSemiJoin && FSemiJoin->Outer && !FSemiJoin->Unfit;
  if (semiJoin && SemiJoinChosen() && SemiJoinAnswer(rltnIdxs, result)) {
    FLastAnswer = saValueSet;
  } else if (FComparisonOperator != tcoExists) {
    result = EvaluateIn(rltnIdxs);
  } else {
    result = FValues.Exists(*FSubQuery) ? ttTrue : ttFalse;
    FLastAnswer = saRows;
  }
  return FIsNot ? Negate(result) : result;
}

// IN and the quantified comparisons. An uncorrelated IN keeps its values for the
// whole evaluation: where they are integers, a set answers each row.
TTdbTruth TTdbSqlSubQueryComparison::EvaluateIn(TTdbRltnIdxSet& rltnIdxs) {
  const std::vector<std::unique_ptr<TTdbValue>>& rows = FValues.Get(*FSubQuery);
  TTdbDataValue& left = FExpressionLeft->Calculate(rltnIdxs);
  const TTdbDataType* leftType = FExpressionLeft->GetDataType();
  if (FComparisonOperator == tcoIn && !FSubQuery->IsCorrelated() &&
      TTdbSqlIntegerKeys::Fits(leftType, FValues.GetType())) {
    FLastAnswer = saValueSet;
    return FValues.GetIntegerKeys(*FSubQuery).In(left, leftType);
  }
  FLastAnswer = saRows;
  return Quantify(left, leftType, rows);
}

// ---------------------------------------------------------------------------
// The scalar sub-query.

std::unique_ptr<TTdbFactor> TTdbSqlScalarSubQuery::Clone() const {
  auto c = std::make_unique<TTdbSqlScalarSubQuery>(FSubQuery->Clone());
  c->CopySignFrom(*this);
  return c;
}

void TTdbSqlScalarSubQuery::SqlText(std::u16string& out) const {
  SignText(out);
  out += u'(';
  FSubQuery->SqlText(out);
  out += u')';
}

void TTdbSqlScalarSubQuery::TreeText(std::u16string& out) const {
  out += FSign == sfsMinus ? u"(scalar - " : u"(scalar ";
  FSubQuery->TreeText(out);
  out += u')';
}

void TTdbSqlScalarSubQuery::Prepare(TTplContext& context, TTdbPrepareOptions options,
                                    const TOuterReferenceCallback& outer) {
  FValues.Prepare(*FSubQuery, context, options, outer);
  size_t columns = 0;
  context.FSubQueries->GetColumnType(*FSubQuery, columns);
  if (columns > 1) throw ETdbEngine(57, u"");
  // Without a row the value is NULL, whatever the column allows.
  FDataType = FValues.GetType() ? SqlNullableType(FValues.GetType()) : nullptr;
  if (!FDataType) throw ETdbEngine(161, u"");
  PrepareSign();
}

TTdbDataValue& TTdbSqlScalarSubQuery::DoCalculate(TTdbRltnIdxSet&) {
  const std::vector<std::unique_ptr<TTdbValue>>& rows = FValues.Get(*FSubQuery);
  if (rows.size() > 1) throw ETdbEngine(161, u"");
  if (rows.empty()) FUnsignedType->SetNull(*FCell);
  else FValues.GetType()->CopyTo(**rows.front(), *FCell);
  return *FCell;
}

}  // namespace tdb
