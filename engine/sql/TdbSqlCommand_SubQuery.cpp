// Sub-query comparisons: IN, EXISTS, the quantified comparisons (ANY, SOME,
// ALL) and the comparison with a scalar sub-query, with its outer references and three-valued results. The
// statement runs the sub-query (TTdbSqlSubQueryRunner); this layer decides when it
// must run again and what its rows mean.
#include "TdbSqlCommand.h"

namespace tdb {

TTdbSqlSubQueryComparison::TTdbSqlSubQueryComparison(TTdbComparisonOperator op, std::unique_ptr<TTdbExpression> left,
                                                     std::unique_ptr<TTdbSqlQuery> query, bool isAll)
    : FSubQuery(std::move(query)), FIsAll(isAll) {
  FComparisonOperator = op;
  FExpressionLeft = std::move(left);
}

std::unique_ptr<TTdbSqlSubQueryComparison> TTdbSqlSubQueryComparison::CreateScalar(TTdbComparisonOperator op,
                                                                                std::unique_ptr<TTdbExpression> left,
                                                                                std::unique_ptr<TTdbSqlQuery> query) {
  auto c = std::make_unique<TTdbSqlSubQueryComparison>(op, std::move(left), std::move(query), false);
  c->FIsScalar = true;
  return c;
}

std::unique_ptr<TTdbBooleanFactor> TTdbSqlSubQueryComparison::Clone() const {
  auto c = std::make_unique<TTdbSqlSubQueryComparison>(FComparisonOperator, FExpressionLeft ? FExpressionLeft->Clone() : nullptr,
                                                       FSubQuery->Clone(), FIsAll);
  c->FIsScalar = FIsScalar;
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
  else out += u' ', out += FindComparisonString(FComparisonOperator), out += FIsScalar ? u" (" : FIsAll ? u" ALL (" : u" ANY (";
  FSubQuery->SqlText(out);
  out += u')';
}

void TTdbSqlSubQueryComparison::TreeText(std::u16string& out) const {
  if (FIsNot) out += u"(not ";
  static constexpr const char16_t* KNames[] = {u"", u"", u"", u"=", u"", u"!=", u"<", u"<=", u">", u">=", u"in",
                                               u"", u"like", u"has", u"", u"", u"exists"};
  out += u"(sub ";
  out += KNames[FComparisonOperator];
  if (FComparisonOperator != tcoIn && FComparisonOperator != tcoExists)
    out += FIsScalar ? u" scalar" : FIsAll ? u" all" : u" any";
  if (FExpressionLeft) out += u' ', FExpressionLeft->TreeText(out);
  out += u' ';
  FSubQuery->TreeText(out);
  out += u')';
  if (FIsNot) out += u')';
}

void TTdbSqlSubQueryComparison::Normalize() {
  FSubQuery->Optimize();
  if (FIsScalar) return;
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
  FContext = &context;
  FOptions = options;
  FHaveRows = false;
  if (FExpressionLeft) FExpressionLeft->Prepare(context, options, outer);
  if (!context.FSubQueries) throw ETdbEngine(187, u"sub-query in this context");
  // Names the sub-query cannot bind are columns of this query (or of one further
  // out): each becomes an outer reference read through a variable.
  TOuterReferenceCallback inner = [this, &context, outer](std::u16string_view qualifier,
                                                          std::u16string_view column) -> TTdbSqlVariable* {
    TTdbSqlColumnBinding binding;
    if (context.FAccessors && context.FAccessors->FindColumn(qualifier, column, binding))
      return &FSubQuery->AddOuterReference(binding.RltnPos, binding.FieldNo, binding.DataType);
    return outer ? outer(qualifier, column) : nullptr;
  };
  context.FSubQueries->Prepare(*FSubQuery, options, inner);
}

// The comparison of `left` with every row: ANY is TRUE when one row holds, ALL
// FALSE when one row fails; otherwise a NULL row makes the answer UNKNOWN.
TTdbTruth TTdbSqlSubQueryComparison::Quantify(TTdbDataValue& left, const TTdbDataType* leftType) {
  // A scalar sub-query without rows is NULL; of several rows the first counts.
  if (FIsScalar) return FRows.empty() ? ttUnknown : Compare(FComparisonOperator, left, leftType, **FRows.front(), FRowType);
  bool all = FIsAll;
  TTdbComparisonOperator op = FComparisonOperator == tcoIn ? tcoEqual : FComparisonOperator;
  TTdbTruth result = all ? ttTrue : ttFalse;
  for (auto& row : FRows) {
    TTdbTruth t = Compare(op, left, leftType, **row, FRowType);
    if (all && t == ttFalse) return ttFalse;
    if (!all && t == ttTrue) return ttTrue;
    if (t == ttUnknown) result = ttUnknown;
  }
  return result;
}

TTdbTruth TTdbSqlSubQueryComparison::DoEvaluate(TTdbRltnIdxSet& rltnIdxs) {
  if (FContext->FAccessors) FSubQuery->UpdateOuterReferences(*FContext->FAccessors);
  // Computed once per evaluation of the enclosing query, and again for an outer
  // row whose values it reads have changed.
  if (!FHaveRows || FRowsRunNo != FContext->FRunNo || FSubQuery->MustRecalc()) {
    FRows.clear();
    FContext->FSubQueries->Run(*FSubQuery, FRowType, FRows);
    FSubQuery->Recalc();
    FHaveRows = true;
    FRowsRunNo = FContext->FRunNo;
  }
  TTdbTruth result;
  if (FComparisonOperator == tcoExists) {
    result = FRows.empty() ? ttFalse : ttTrue;
  } else {
    TTdbDataValue& left = FExpressionLeft->Calculate(rltnIdxs);
    result = Quantify(left, FExpressionLeft->GetDataType());
  }
  return FIsNot ? Negate(result) : result;
}

}  // namespace tdb
