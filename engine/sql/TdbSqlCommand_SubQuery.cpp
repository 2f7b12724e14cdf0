// Sub-queries: IN, EXISTS, the quantified comparisons (ANY, SOME, ALL) and the
// scalar sub-query as a value, with their outer references and three-valued
// results. The statement runs the sub-query (TTdbSqlSubQueryRunner); this layer
// decides when it must run again and what its rows mean.
#include "TdbSqlCommand.h"

namespace tdb {

// ---------------------------------------------------------------------------
// The values of a sub-query.

void TTdbSqlSubQueryValues::Prepare(TTdbSqlQuery& query, TTplContext& context, TTdbPrepareOptions options,
                                    const TOuterReferenceCallback& outer) {
  FContext = &context;
  FHaveRows = false;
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
}

bool TTdbSqlSubQueryValues::Stale(TTdbSqlQuery& query) {
  if (FContext->FAccessors) query.UpdateOuterReferences(*FContext->FAccessors);
  return !FHaveRows || FRowsRunNo != FContext->FRunNo || query.MustRecalc();
}

void TTdbSqlSubQueryValues::Computed(TTdbSqlQuery& query) {
  query.Recalc();
  FHaveRows = true;
  FRowsRunNo = FContext->FRunNo;
}

const std::vector<std::unique_ptr<TTdbValue>>& TTdbSqlSubQueryValues::Get(TTdbSqlQuery& query) {
  if (Stale(query)) {
    FRows.clear();
    FContext->FSubQueries->Run(query, FType, FRows);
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
  FValues.Prepare(*FSubQuery, context, options, outer);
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
  if (FComparisonOperator == tcoExists) {
    result = FValues.Exists(*FSubQuery) ? ttTrue : ttFalse;
  } else {
    const std::vector<std::unique_ptr<TTdbValue>>& rows = FValues.Get(*FSubQuery);
    TTdbDataValue& left = FExpressionLeft->Calculate(rltnIdxs);
    result = Quantify(left, FExpressionLeft->GetDataType(), rows);
  }
  return FIsNot ? Negate(result) : result;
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
  FDataType = FValues.GetType() ? FValues.GetType()->GetNullableType(true) : nullptr;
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
