// Command trees: construction, copies, SQL and structural texts, Optimize (with the
// trivial TABLE rewrite), alias replacement, the preparation phases, ORDER BY of
// TABLE queries and the GROUP BY rule. The data definition texts are in
// TdbSqlCommand_Ddl.cpp, sub-query comparisons in TdbSqlCommand_SubQuery.cpp.
#include "TdbSqlCommand.h"

#include <algorithm>

namespace tdb {

namespace {

// A label or alias with dots: each part as a name.
void AppendDottedName(std::u16string& out, std::u16string_view name) {
  // Walks the name one dot at a time. For "T.Name" it writes T's name form, a dot, then Name's.
  // With no dot, the whole name goes through AppendSqlName once. A trailing dot, as in "a.",
  // leaves an empty last part.
  size_t start = 0;
  for (;;) {
    size_t dot = name.find(u'.', start);
    // A substr with npos takes the rest of the name, so the last part needs no length of its own.
    AppendSqlName(out, name.substr(start, dot == std::u16string_view::npos ? std::u16string_view::npos : dot - start));
    if (dot == std::u16string_view::npos) return;
    out += u'.';
    start = dot + 1;
  }
}

// Writes the names in parentheses, separated by a comma and a space, e.g. (Id, Name). An empty
// list still gives ().
void AppendNameList(std::u16string& out, const std::vector<std::u16string>& names) {
  out += u'(';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += u", ";
    AppendSqlName(out, names[i]);
  }
  out += u')';
}

// Places the name between double quotes as it stands, without passing it through AppendSqlName.
// The table, alias and internal-name list texts below are built from this form.
std::u16string Quoted(std::u16string_view name) { return u"\"" + std::u16string(name) + u"\""; }

// A null condition writes nothing, not even the keyword, so an optional WHERE, HAVING or ON clause
// simply drops out of the text.
void AppendCondition(std::u16string& out, const char16_t* keyword, const TTdbSearchCondition* condition) {
  if (!condition) return;
  out += keyword;
  condition->SqlText(out);
}

// Follows the same rule for the tree form: a missing condition adds nothing, otherwise it adds "
// (tag <tree>)" with a leading space.
void TreeCondition(std::u16string& out, const char16_t* tag, const TTdbSearchCondition* condition) {
  if (!condition) return;
  out += u" (";
  out += tag;
  out += u' ';
  condition->TreeText(out);
  out += u')';
}

// True only for a non-empty run of ASCII digits. An empty string is not a number here, so an empty
// sort item is written as a name.
bool AllDigits(std::u16string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

}  // namespace

// ---------------------------------------------------------------------------
// Sort specifications.

void TTdbSqlSortSpecification::SqlText(std::u16string& out) const {
  // The parser joins at most one "." and the text of the token after it, which may
  // itself hold dots (a number such as 2.2020): split at the first dot only.
  size_t dot = FColumnNameOrIdx.find(u'.');
  // For "T.Name" this writes T's name form, a dot and Name's name form. The part after the dot
  // goes through AppendSqlName even when it is all digits.
  if (dot != std::u16string::npos) {
    AppendSqlName(out, std::u16string_view(FColumnNameOrIdx).substr(0, dot));
    out += u'.';
    AppendSqlName(out, std::u16string_view(FColumnNameOrIdx).substr(dot + 1));
  } else if (AllDigits(FColumnNameOrIdx)) {
    out += FColumnNameOrIdx;
  } else {
    AppendSqlName(out, FColumnNameOrIdx);
  }
  // Ascending is the default, so only DESC is spelled out.
  if (!FAsc) out += u" DESC";
}

// Builds the engine form of one sort item: a minus for descending, then the column text unchanged
// inside ${...}. For example, descending "T.Name" becomes -${T.Name}.
void TTdbSqlSortSpecification::EngineText(std::u16string& out) const {
  if (!FAsc) out += u'-';
  out += u"${" + FColumnNameOrIdx + u"}";
}

// Joins the items' engine forms with ", ", e.g. ${1}, -${Name}. An empty list gives an empty
// string.
std::u16string TTdbSqlSortSpecificationList::GetEngineText() const {
  std::u16string out;
  for (size_t i = 0; i < FSortSpecifications.size(); ++i) {
    if (i) out += u", ";
    FSortSpecifications[i].EngineText(out);
  }
  return out;
}

// Writes the items in list order with ", " between them. The caller writes ORDER BY only when the
// list is not empty.
static void SortListSqlText(std::u16string& out, const TTdbSqlSortSpecificationList& list) {
  for (int i = 0; i < list.GetCount(); ++i) {
    if (i) out += u", ";
    list.GetItem(i).SqlText(out);
  }
}

// Writes each item as " (text asc)" or " (text desc)", using the raw column text, not the name
// form.
static void SortListTreeText(std::u16string& out, const TTdbSqlSortSpecificationList& list) {
  for (int i = 0; i < list.GetCount(); ++i)
    out += u" (" + list.GetItem(i).GetColumnNameOrIdx() + (list.GetItem(i).GetAsc() ? u" asc)" : u" desc)");
}

// ---------------------------------------------------------------------------
// Table references.

TTdbSqlTableReference::TTdbSqlTableReference(std::u16string tableName, std::u16string alias)
    : FIsJoinedTable(false), FTableAlias(alias.empty() ? tableName : std::move(alias)), FTableName(std::move(tableName)) {}

// Builds a join node, which owns both sides and the ON condition; the condition may be null. The
// node keeps no table name or alias of its own.
TTdbSqlTableReference::TTdbSqlTableReference(TTdbJoinType joinType, std::unique_ptr<TTdbSqlTableReference> left,
                                             std::unique_ptr<TTdbSqlTableReference> right,
                                             std::unique_ptr<TTdbSearchCondition> condition)
    : FIsJoinedTable(true),
      FJoinType(joinType),
      FSqlTableReferenceLeft(std::move(left)),
      FSqlTableReferenceRight(std::move(right)),
      FSearchCondition(std::move(condition)) {}

// A leaf copies its name, alias and internal name. The alias it passes is never empty (the leaf
// constructor already replaced an empty one), so the copy keeps it as is.
std::unique_ptr<TTdbSqlTableReference> TTdbSqlTableReference::Clone() const {
  if (!FIsJoinedTable) {
    auto r = std::make_unique<TTdbSqlTableReference>(FTableName, FTableAlias);
    r->FInternalName = FInternalName;
    return r;
  }
  // A join clones both sides deeply, and clones the condition only when there is one.
  return std::make_unique<TTdbSqlTableReference>(FJoinType, FSqlTableReferenceLeft->Clone(),
                                                 FSqlTableReferenceRight->Clone(),
                                                 FSearchCondition ? FSearchCondition->Clone() : nullptr);
}

// For a leaf, the alias is written only when it differs exactly from the table name. Because the
// constructor sets an empty alias to the table name, FROM Cust gives back "Cust" alone, while FROM
// Cust C gives "Cust C".
void TTdbSqlTableReference::SqlText(std::u16string& out) const {
  if (!FIsJoinedTable) {
    AppendSqlName(out, FTableName);
    if (FTableAlias != FTableName) out += u' ', AppendDottedName(out, FTableAlias);
    return;
  }
  // Indexed by FJoinType, so the entries must follow the order of its values. Entry 0 is empty,
  // and each other entry carries its own surrounding spaces.
  static constexpr const char16_t* KJoins[] = {u"", u" CROSS JOIN ", u" INNER JOIN ", u" LEFT OUTER JOIN ",
                                               u" RIGHT OUTER JOIN ", u" FULL OUTER JOIN "};
  FSqlTableReferenceLeft->SqlText(out);
  out += KJoins[FJoinType];
  // A joined right side gets parentheses so that its own ON stays with it when the text is parsed
  // again. The left side is written bare.
  bool parenthesise = FSqlTableReferenceRight->FIsJoinedTable;
  if (parenthesise) out += u'(';
  FSqlTableReferenceRight->SqlText(out);
  if (parenthesise) out += u')';
  // ON comes last, after the right side, and is left out when there is no condition.
  AppendCondition(out, u" ON ", FSearchCondition.get());
}

// The tree form is (table name alias) for a leaf, with raw names, and (join kind left right (on
// ...)) for a join.
void TTdbSqlTableReference::TreeText(std::u16string& out) const {
  if (!FIsJoinedTable) {
    out += u"(table " + FTableName + u" " + FTableAlias + u")";
    return;
  }
  // Uses the same indexing by FJoinType as SqlText, so both tables must keep one order.
  static constexpr const char16_t* KJoins[] = {u"", u"cross", u"inner", u"left", u"right", u"full"};
  out += u"(join ";
  out += KJoins[FJoinType];
  out += u' ';
  FSqlTableReferenceLeft->TreeText(out);
  out += u' ';
  FSqlTableReferenceRight->TreeText(out);
  TreeCondition(out, u"on", FSearchCondition.get());
  out += u')';
}

// Leaves hold no expressions, so only joins pass the visitor on: left side, right side, then the
// ON condition.
void TTdbSqlTableReference::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  if (!FIsJoinedTable) return;
  FSqlTableReferenceLeft->TraverseDepthFirst(visitor);
  FSqlTableReferenceRight->TraverseDepthFirst(visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(visitor);
}

// Prepares ON conditions depth-first, left before right. It passes nullptr as the outer-reference
// callback, so an ON condition is bound without one.
void TTdbSqlTableReference::PreparePhase2(TTplContext& context, TTdbPrepareOptions options) {
  if (!FIsJoinedTable) return;
  FSqlTableReferenceLeft->PreparePhase2(context, options);
  FSqlTableReferenceRight->PreparePhase2(context, options);
  if (FSearchCondition) FSearchCondition->Prepare(context, options, nullptr);
}

// Rewrites qualifiers only inside ON conditions. The leaves' own alias and internal name are left
// untouched here; AssignInternalNames sets them.
void TTdbSqlTableReference::ReplaceAlias(std::u16string_view alias, std::u16string_view internalName) {
  if (!FIsJoinedTable) return;
  FSqlTableReferenceLeft->ReplaceAlias(alias, internalName);
  FSqlTableReferenceRight->ReplaceAlias(alias, internalName);
  if (FSearchCondition) FSearchCondition->ReplaceAlias(alias, internalName);
}

// ---------------------------------------------------------------------------
// SELECT.

void TTdbSqlSelectExpression::AddSelectElement(TTdbSqlSelectElement element, std::u16string label) {
  // Keeps elements and labels in two parallel vectors. The text writers index FLabelList by the
  // element's position, so both vectors must grow together; an unlabelled element is added with an
  // empty label.
  FSelectElements.push_back(std::move(element));
  FLabelList.push_back(std::move(label));
}

void TTdbSqlSelectExpression::AddTableReference(std::unique_ptr<TTdbSqlTableReference> reference) {
  FTableReferences.push_back(std::move(reference));
}

void TTdbSqlSelectExpression::AddGroupByExpression(std::unique_ptr<TTdbExpression> expression) {
  FGroupByExpressions.push_back(std::move(expression));
}

// Rebuilds element by element. A scalar element's expression is cloned, while an asterisk element
// is rebuilt from its table name alone. Labels, FROM entries, conditions, group items, DISTINCT
// and TOP are copied after it.
std::unique_ptr<TTdbSqlTablePrimitive> TTdbSqlSelectExpression::Clone() const {
  auto s = std::make_unique<TTdbSqlSelectExpression>();
  for (size_t i = 0; i < FSelectElements.size(); ++i) {
    const TTdbSqlSelectElement& e = FSelectElements[i];
    s->AddSelectElement(e.IsScalarExpression() ? TTdbSqlSelectElement(e.GetScalarExpression()->Clone())
                                               : TTdbSqlSelectElement(e.GetTableName()),
                        FLabelList[i]);
  }
  for (const auto& r : FTableReferences) s->AddTableReference(r->Clone());
  if (FSearchCondition) s->FSearchCondition = FSearchCondition->Clone();
  for (const auto& g : FGroupByExpressions) s->AddGroupByExpression(g->Clone());
  if (FHavingCondition) s->FHavingCondition = FHavingCondition->Clone();
  s->FDistinct = FDistinct;
  s->FHasTop = FHasTop;
  s->FTopCount = FTopCount;
  return s;
}

void TTdbSqlSelectExpression::SqlText(std::u16string& out) const {
  out += u"SELECT ";
  // Writes the clauses in the order SELECT TOP n DISTINCT list FROM ... WHERE ... GROUP BY ...
  // HAVING, e.g. SELECT TOP 5 DISTINCT a AS x FROM T.
  if (FHasTop) out += TdbFormat(u"TOP %d ", {FTopCount});
  if (FDistinct) out += u"DISTINCT ";
  for (size_t i = 0; i < FSelectElements.size(); ++i) {
    if (i) out += u", ";
    const TTdbSqlSelectElement& e = FSelectElements[i];
    if (e.IsUnqualifiedAsterisk()) out += u'*';
    else if (e.IsQualifiedAsterisk()) AppendSqlName(out, e.GetTableName()), out += u".*";
    else e.GetScalarExpression()->SqlText(out);
    // A label with dots is written part by part, so label T.Name becomes two names joined by a
    // dot.
    if (!FLabelList[i].empty()) out += u" AS ", AppendDottedName(out, FLabelList[i]);
  }
  out += u" FROM ";
  // Separates FROM entries with commas; each entry may itself be a chain of joins.
  for (size_t i = 0; i < FTableReferences.size(); ++i) {
    if (i) out += u", ";
    FTableReferences[i]->SqlText(out);
  }
  AppendCondition(out, u" WHERE ", FSearchCondition.get());
  for (size_t i = 0; i < FGroupByExpressions.size(); ++i) {
    // The first group item brings the GROUP BY keyword; later items bring only a comma.
    out += i ? u", " : u" GROUP BY ";
    FGroupByExpressions[i]->SqlText(out);
  }
  AppendCondition(out, u" HAVING ", FHavingCondition.get());
}

// The tree form is (select (top n) distinct (element ...)... (from ...) (where ...) (group ...)
// (having ...)). The group node is left out when there are no group items.
void TTdbSqlSelectExpression::TreeText(std::u16string& out) const {
  out += u"(select";
  if (FHasTop) out += TdbFormat(u" (top %d)", {FTopCount});
  if (FDistinct) out += u" distinct";
  for (size_t i = 0; i < FSelectElements.size(); ++i) {
    const TTdbSqlSelectElement& e = FSelectElements[i];
    out += u" (element ";
    if (e.IsUnqualifiedAsterisk()) out += u'*';
    else if (e.IsQualifiedAsterisk()) out += e.GetTableName() + u".*";
    else e.GetScalarExpression()->TreeText(out);
    if (!FLabelList[i].empty()) out += u" (label " + FLabelList[i] + u")";
    out += u')';
  }
  out += u" (from";
  for (const auto& r : FTableReferences) out += u' ', r->TreeText(out);
  out += u')';
  TreeCondition(out, u"where", FSearchCondition.get());
  if (!FGroupByExpressions.empty()) {
    out += u" (group";
    for (const auto& g : FGroupByExpressions) out += u' ', g->TreeText(out);
    out += u')';
  }
  TreeCondition(out, u"having", FHavingCondition.get());
  out += u')';
}

// True only for exactly SELECT * FROM one unjoined table, with no TOP, DISTINCT, WHERE, GROUP BY
// or HAVING. TTdbSqlTableTerm::Optimize turns such a select into TABLE name.
bool TTdbSqlSelectExpression::IsTrivial() const {
  return !FDistinct && !FHasTop && FSelectElements.size() == 1 && FSelectElements[0].IsUnqualifiedAsterisk() &&
         FTableReferences.size() == 1 && !FTableReferences[0]->GetIsJoinedTable() && !FSearchCondition &&
         FGroupByExpressions.empty() && !FHavingCondition;
}

// Optimizes only the WHERE and HAVING conditions; select elements and group items stay as written.
void TTdbSqlSelectExpression::Optimize() {
  if (FSearchCondition) FSearchCondition->Optimize();
  if (FHavingCondition) FHavingCondition->Optimize();
}

// True when any scalar element contains an aggregate, and asterisks never count. For example,
// SELECT COUNT(*), a makes it true.
bool TTdbSqlSelectExpression::IsAggregated() const {
  return std::any_of(FSelectElements.begin(), FSelectElements.end(), [](const TTdbSqlSelectElement& e) {
    return e.IsScalarExpression() && e.GetScalarExpression()->IsAggregated();
  });
}

void TTdbSqlSelectExpression::CheckGroupBy() const {
  // Applies only to a grouped query, one with an aggregate in its list or any GROUP BY item. Then
  // * and T.* are refused outright, and every other element must be an aggregate, a single
  // constant factor, or equal to a GROUP BY item.
  if (!IsAggregated() && FGroupByExpressions.empty()) return;
  for (const TTdbSqlSelectElement& e : FSelectElements) {
    if (!e.IsScalarExpression()) throw ESqlCommand(172, e.IsQualifiedAsterisk() ? e.GetTableName() + u".*" : u"*");
    const TTdbExpression& expression = *e.GetScalarExpression();
    TTdbFactor* single = expression.GetSimpleFactor();
    // For example, SELECT a, 1, SUM(b) FROM T GROUP BY a passes: 1 is constant, SUM(b) is
    // aggregated, and a matches the group item.
    if (expression.IsAggregated() || (single && single->IsConstant())) continue;
    // Compared as bound trees: Datas.NEV and NEV are one column, 'a' and 'A' differ.
    bool grouped = std::any_of(FGroupByExpressions.begin(), FGroupByExpressions.end(),
                               [&](const auto& g) { return g->IsSyntacticallyEqual(expression); });
    // The error carries the element's SQL text, so SELECT b FROM T GROUP BY a reports b.
    if (!grouped) throw ESqlCommand(172, expression.GetSqlText());
  }
}

// Visits elements first, then FROM entries, WHERE, GROUP BY items and HAVING.
void TTdbSqlSelectExpression::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  for (auto& e : FSelectElements)
    if (e.IsScalarExpression()) e.GetScalarExpression()->TraverseDepthFirst(visitor);
  for (auto& r : FTableReferences) r->TraverseDepthFirst(visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(visitor);
  for (auto& g : FGroupByExpressions) g->TraverseDepthFirst(visitor);
  if (FHavingCondition) FHavingCondition->TraverseDepthFirst(visitor);
}

void TTdbSqlSelectExpression::PreparePhase1(TTplContext& context, TTdbPrepareOptions options,
                                            const TOuterReferenceCallback& outer) {
  // The first phase binds only the select list and the GROUP BY items; WHERE, HAVING and ON wait
  // for PreparePhase2.
  for (auto& e : FSelectElements) {
    if (!e.IsScalarExpression()) continue;
    TTdbExpression& expression = *e.GetScalarExpression();
    expression.Prepare(context, options, outer);
    // An element whose type is still unknown after binding is refused, with its SQL text in the
    // error.
    if (!expression.GetDataType()) throw ESqlCommand(144, expression.GetSqlText());
  }
  for (auto& g : FGroupByExpressions) g->Prepare(context, options, outer);
}

// The second phase binds the joins' ON conditions (without the outer callback), then WHERE and
// HAVING (with it).
void TTdbSqlSelectExpression::PreparePhase2(TTplContext& context, TTdbPrepareOptions options,
                                            const TOuterReferenceCallback& outer) {
  for (auto& r : FTableReferences) r->PreparePhase2(context, options);
  if (FSearchCondition) FSearchCondition->Prepare(context, options, outer);
  if (FHavingCondition) FHavingCondition->Prepare(context, options, outer);
}

// Passes the rename to every part that can hold a qualified column: elements, ON conditions,
// WHERE, GROUP BY items and HAVING.
void TTdbSqlSelectExpression::ReplaceAlias(std::u16string_view alias, std::u16string_view internalName) {
  for (auto& e : FSelectElements)
    if (e.IsScalarExpression()) e.GetScalarExpression()->ReplaceAlias(alias, internalName);
  for (auto& r : FTableReferences) r->ReplaceAlias(alias, internalName);
  if (FSearchCondition) FSearchCondition->ReplaceAlias(alias, internalName);
  for (auto& g : FGroupByExpressions) g->ReplaceAlias(alias, internalName);
  if (FHavingCondition) FHavingCondition->ReplaceAlias(alias, internalName);
}

void TTdbSqlSelectExpression::AssignInternalNames() {
  // Collects every leaf of every FROM entry, joined or not, in left-to-right order. The duplicate
  // check and the naming below both work on this list.
  std::vector<TTdbSqlTableReference*> leaves;
  for (auto& r : FTableReferences) r->ForEachLeaf([&](TTdbSqlTableReference& leaf) { leaves.push_back(&leaf); });
  // A name counts as taken when another leaf has it as its alias or its internal name, compared
  // with EqualText. The leaf being named is skipped, so its own current name never blocks it.
  auto taken = [&](std::u16string_view name, const TTdbSqlTableReference* self) {
    for (const TTdbSqlTableReference* other : leaves)
      if (other != self && (EqualText(other->GetTableAlias(), name) || EqualText(other->GetInternalName(), name)))
        return true;
    return false;
  };
  // Refuses two leaves with the same alias before any naming takes place, e.g. FROM T, T or FROM A
  // X, B X.
  for (size_t i = 0; i < leaves.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (EqualText(leaves[i]->GetTableAlias(), leaves[j]->GetTableAlias()))
        throw ESqlCommand(71, leaves[i]->GetTableAlias());
  // Each leaf is checked against the names given so far, so two leaves of one
  // table never end up with the same internal name. An alias hides the table's
  // name: an aliased table keeps no internal name that a qualifier written with the
  // table's name would reach (in a sub-query such a qualifier means the outer table).
  for (TTdbSqlTableReference* leaf : leaves) {
    const std::u16string& internalName = leaf->GetInternalName();
    // A leaf is hidden when its internal name equals its table name but its alias does not, e.g.
    // FROM Cust C while the internal name is Cust.
    bool hidden = EqualText(internalName, leaf->GetTableName()) && !EqualText(leaf->GetTableAlias(), internalName);
    // A leaf keeps its internal name when it is neither hidden nor used by another leaf.
    if (!hidden && !taken(internalName, leaf)) continue;
    std::u16string base = u"AliasFor" + leaf->GetTableName() + u"_";
    // Otherwise the leaf gets AliasFor<table>_<n> with the smallest n not taken. For FROM Cust C,
    // Cust D where both hold internal name Cust, C gets AliasForCust_1; D then finds _1 taken by C
    // and gets AliasForCust_2.
    for (int n = 1;; ++n) {
      std::u16string name = base;
      // std::to_string gives ASCII digits, which are widened one by one to char16_t.
      for (char digit : std::to_string(n)) name += char16_t(digit);
      if (!taken(name, leaf)) {
        leaf->SetInternalName(std::move(name));
        break;
      }
    }
  }
}

// Rewrites the alias of each leaf to its internal name throughout this SELECT. A leaf whose alias
// is already exactly its internal name is skipped.
void TTdbSqlSelectExpression::ReplaceAliases() {
  for (auto& r : FTableReferences)
    r->ForEachLeaf([&](const TTdbSqlTableReference& leaf) {
      if (leaf.GetTableAlias() != leaf.GetInternalName()) ReplaceAlias(leaf.GetTableAlias(), leaf.GetInternalName());
    });
}

// Lists the quoted table names of all leaves in FROM order, separated by commas without spaces,
// e.g. "Cust","Orders".
std::u16string TTdbSqlSelectExpression::GetTableListText() const {
  std::u16string out;
  for (auto& r : FTableReferences)
    r->ForEachLeaf([&](const TTdbSqlTableReference& leaf) {
      if (!out.empty()) out += u',';
      out += Quoted(leaf.GetTableName());
    });
  return out;
}

// Uses the same leaf order and form as GetTableListText, one quoted alias per leaf, so positions
// match across the lists.
std::u16string TTdbSqlSelectExpression::GetAliasListText() const {
  std::u16string out;
  for (auto& r : FTableReferences)
    r->ForEachLeaf([&](const TTdbSqlTableReference& leaf) {
      if (!out.empty()) out += u',';
      out += Quoted(leaf.GetTableAlias());
    });
  return out;
}

// Gives one quoted internal name per leaf, in the same positions as the table and alias lists.
std::u16string TTdbSqlSelectExpression::GetInternalNameListText() const {
  std::u16string out;
  for (auto& r : FTableReferences)
    r->ForEachLeaf([&](const TTdbSqlTableReference& leaf) {
      if (!out.empty()) out += u',';
      out += Quoted(leaf.GetInternalName());
    });
  return out;
}

// sequenceNo counts leaves from 0, in the same order as the list texts. A number out of range
// gives nullptr. The walk does not stop at the match; later leaves only raise the counter.
const TTdbSqlTableReference* TTdbSqlSelectExpression::FindTableReferenceBySequenceNo(int sequenceNo) const {
  const TTdbSqlTableReference* found = nullptr;
  int at = 0;
  for (auto& r : FTableReferences)
    r->ForEachLeaf([&](const TTdbSqlTableReference& leaf) {
      if (at++ == sequenceNo) found = &leaf;
    });
  return found;
}

// ---------------------------------------------------------------------------
// TABLE name and parenthesised table expressions.

TTdbSqlTableSimplePrimitive::TTdbSqlTableSimplePrimitive(std::u16string tableName, std::u16string aliasName)
    : FTableName(std::move(tableName)), FAliasName(std::move(aliasName)) {}

// Builds the parenthesised form, which holds a nested table expression and no table name.
TTdbSqlTableSimplePrimitive::TTdbSqlTableSimplePrimitive(std::unique_ptr<TTdbSqlTableExpression> expression)
    : FTableExpression(std::move(expression)) {}

TTdbSqlTableSimplePrimitive::~TTdbSqlTableSimplePrimitive() = default;

// A nested expression is cloned deeply; a TABLE name keeps its table and alias names.
std::unique_ptr<TTdbSqlTablePrimitive> TTdbSqlTableSimplePrimitive::Clone() const {
  if (FTableExpression) return std::make_unique<TTdbSqlTableSimplePrimitive>(FTableExpression->Clone());
  return std::make_unique<TTdbSqlTableSimplePrimitive>(FTableName, FAliasName);
}

// The parenthesised form is written as (inner SQL), the other as TABLE name. The alias is not
// written in either form.
void TTdbSqlTableSimplePrimitive::SqlText(std::u16string& out) const {
  if (FTableExpression) {
    out += u'(', FTableExpression->SqlText(out), out += u')';
    return;
  }
  out += u"TABLE ";
  AppendSqlName(out, FTableName);
}

// The tree form keeps the alias, as (tablename name alias), so it differs from the SQL text.
void TTdbSqlTableSimplePrimitive::TreeText(std::u16string& out) const {
  if (FTableExpression) {
    out += u"(paren ", FTableExpression->TreeText(out), out += u')';
    return;
  }
  out += u"(tablename " + FTableName + u" " + GetAliasName() + u")";
}

void TTdbSqlTableSimplePrimitive::Optimize() {
  if (FTableExpression) FTableExpression->Optimize();
}

void TTdbSqlTableSimplePrimitive::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  if (FTableExpression) FTableExpression->TraverseDepthFirst(visitor);
}

// A TABLE name has nothing to bind, and ForEachPrimitiveOf opens a parenthesised expression
// instead of passing it on, so neither phase has work here.
void TTdbSqlTableSimplePrimitive::PreparePhase1(TTplContext&, TTdbPrepareOptions, const TOuterReferenceCallback&) {}
void TTdbSqlTableSimplePrimitive::PreparePhase2(TTplContext&, TTdbPrepareOptions, const TOuterReferenceCallback&) {}

// Each list holds one quoted entry, in the same form as TTdbSqlSelectExpression's lists.
std::u16string TTdbSqlTableSimplePrimitive::GetTableListText() const { return Quoted(FTableName); }
std::u16string TTdbSqlTableSimplePrimitive::GetAliasListText() const { return Quoted(GetAliasName()); }

// ---------------------------------------------------------------------------
// Set operations.

void TTdbSqlSetOperation::SqlText(std::u16string& out) const {
  // Writes the modifiers that follow the operator keyword: ALL, then CORRESPONDING. A null field
  // list means no CORRESPONDING; an empty one means CORRESPONDING without BY.
  if (FAll) out += u" ALL";
  if (!FCorrespondingFields) return;
  out += u" CORRESPONDING";
  if (!FCorrespondingFields->empty()) out += u" BY ", AppendNameList(out, *FCorrespondingFields);
}

// The tree form follows the same rule: no list gives no node, and an empty list gives
// (corresponding).
void TTdbSqlSetOperation::TreeText(std::u16string& out) const {
  if (FAll) out += u" all";
  if (!FCorrespondingFields) return;
  out += u" (corresponding";
  for (const auto& f : *FCorrespondingFields) out += u' ' + f;
  out += u')';
}

// Makes this term "primitive INTERSECT right". Terms chain to the right, so A INTERSECT B
// INTERSECT C is A with term B, whose own term is C.
void TTdbSqlTableTerm::SetIntersect(TTdbSqlSetOperation operation, std::unique_ptr<TTdbSqlTableTerm> right) {
  FOperation = std::move(operation);
  FTableTerm = std::move(right);
}

// Clones the primitive and, when present, the operation with a deep copy of the right-hand term.
std::unique_ptr<TTdbSqlTableTerm> TTdbSqlTableTerm::Clone() const {
  auto t = std::make_unique<TTdbSqlTableTerm>(FTablePrimitive->Clone());
  if (FTableTerm) t->SetIntersect(FOperation, FTableTerm->Clone());
  return t;
}

// Writes the primitive, then " INTERSECT", its ALL or CORRESPONDING modifiers and the right term,
// recursively.
void TTdbSqlTableTerm::SqlText(std::u16string& out) const {
  FTablePrimitive->SqlText(out);
  if (!FTableTerm) return;
  out += u" INTERSECT";
  FOperation.SqlText(out);
  out += u' ';
  FTableTerm->SqlText(out);
}

void TTdbSqlTableTerm::TreeText(std::u16string& out) const {
  if (!FTableTerm) return FTablePrimitive->TreeText(out);
  out += u"(intersect";
  FOperation.TreeText(out);
  out += u' ';
  FTablePrimitive->TreeText(out);
  out += u' ';
  FTableTerm->TreeText(out);
  out += u')';
}

// Optimizes the primitive first and tests it afterwards. For example, SELECT * FROM Cust C becomes
// a TABLE primitive Cust with alias C.
void TTdbSqlTableTerm::Optimize() {
  FTablePrimitive->Optimize();
  if (FTablePrimitive->IsTrivial()) {
    // SELECT * FROM one table, nothing else: TABLE name, keeping the alias.
    auto& select = static_cast<TTdbSqlSelectExpression&>(*FTablePrimitive);
    const TTdbSqlTableReference& table = select.GetTableReference(0);
    // table refers into the old primitive, which this assignment destroys. Its names are copied
    // into the new primitive by make_unique, before the old one goes.
    FTablePrimitive = std::make_unique<TTdbSqlTableSimplePrimitive>(table.GetTableName(), table.GetTableAlias());
  }
  if (FTableTerm) FTableTerm->Optimize();
}

void TTdbSqlTableTerm::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  FTablePrimitive->TraverseDepthFirst(visitor);
  if (FTableTerm) FTableTerm->TraverseDepthFirst(visitor);
}

void TTdbSqlTableExpression::SetRight(bool isUnion, TTdbSqlSetOperation operation,
                                      std::unique_ptr<TTdbSqlTableExpression> right) {
  FIsUnion = isUnion;
  FOperation = std::move(operation);
  FTableExpression = std::move(right);
}

// Returns non-null only for one term holding one primitive: no UNION or EXCEPT and no INTERSECT.
TTdbSqlTablePrimitive* TTdbSqlTableExpression::GetSinglePrimitive() const {
  if (FTableExpression || FTableTerm->GetTableTerm()) return nullptr;
  return &FTableTerm->GetTablePrimitive();
}

// Clones the term and, when present, the union or except operation with a deep copy of the
// right-hand expression.
std::unique_ptr<TTdbSqlTableExpression> TTdbSqlTableExpression::Clone() const {
  auto e = std::make_unique<TTdbSqlTableExpression>(FTableTerm->Clone());
  if (FTableExpression) e->SetRight(FIsUnion, FOperation, FTableExpression->Clone());
  return e;
}

// Writes " UNION" or " EXCEPT", the modifiers, then the right expression. Expressions chain to the
// right as terms do.
void TTdbSqlTableExpression::SqlText(std::u16string& out) const {
  FTableTerm->SqlText(out);
  if (!FTableExpression) return;
  out += FIsUnion ? u" UNION" : u" EXCEPT";
  FOperation.SqlText(out);
  out += u' ';
  FTableExpression->SqlText(out);
}

void TTdbSqlTableExpression::TreeText(std::u16string& out) const {
  if (!FTableExpression) return FTableTerm->TreeText(out);
  out += FIsUnion ? u"(union" : u"(except";
  FOperation.TreeText(out);
  out += u' ';
  FTableTerm->TreeText(out);
  out += u' ';
  FTableExpression->TreeText(out);
  out += u')';
}

void TTdbSqlTableExpression::Optimize() {
  // ( expression ) alone: the parentheses go.
  while (TTdbSqlTablePrimitive* single = GetSinglePrimitive()) {
    auto* simple = dynamic_cast<TTdbSqlTableSimplePrimitive*>(single);
    if (!simple || !simple->GetTableExpression()) break;
    // Moves the inner expression's term, right side and operation into this one; the emptied inner
    // expression is discarded at the end of the pass.
    std::unique_ptr<TTdbSqlTableExpression> inner = simple->ExtractTableExpression();
    FTableTerm = std::move(inner->FTableTerm);
    FTableExpression = std::move(inner->FTableExpression);
    FIsUnion = inner->FIsUnion;
    FOperation = std::move(inner->FOperation);
  }
  // Optimizes the term and the right-hand side only after unwrapping, so the trivial-TABLE rewrite
  // also reaches what was inside the parentheses.
  FTableTerm->Optimize();
  if (FTableExpression) FTableExpression->Optimize();
}

void TTdbSqlTableExpression::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  FTableTerm->TraverseDepthFirst(visitor);
  if (FTableExpression) FTableExpression->TraverseDepthFirst(visitor);
}

// ---------------------------------------------------------------------------
// Commands.

void TTdbSqlCommand::PreparePhase1(TTplContext& context, TTdbPrepareOptions, const TOuterReferenceCallback&) {
  // The base first phase only records the context the command is prepared in.
  FContext = &context;
}

// Records the context again and marks the command prepared. The derived commands call this after
// binding their own parts.
void TTdbSqlCommand::PreparePhase2(TTplContext& context, TTdbPrepareOptions, const TOuterReferenceCallback&) {
  FContext = &context;
  FIsPrepared = true;
}

// A command refers to the table named in FTableName, compared with EqualText; queries answer from
// their FROM instead.
bool TTdbSqlCommand::RefersToTable(std::u16string_view tableName) const { return EqualText(FTableName, tableName); }

std::u16string TTdbSqlCommand::GetSqlText() const {
  std::u16string out;
  SqlText(out);
  return out;
}

std::u16string TTdbSqlCommand::GetTreeText() const {
  std::u16string out;
  TreeText(out);
  return out;
}

// Queries.

static void ForEachPrimitiveOf(const TTdbSqlTableExpression& e, const std::function<void(TTdbSqlTablePrimitive&)>& f) {
  // Visits every primitive of a table expression in text order: each UNION or EXCEPT operand and,
  // within it, each INTERSECT operand. A parenthesised expression is opened, and its primitives
  // are visited instead of itself. For (A UNION B) EXCEPT C, the callback sees A, B, then C.
  for (const TTdbSqlTableExpression* x = &e; x; x = x->GetTableExpression())
    for (const TTdbSqlTableTerm* t = &x->GetTableTerm(); t; t = t->GetTableTerm()) {
      auto* simple = dynamic_cast<TTdbSqlTableSimplePrimitive*>(&t->GetTablePrimitive());
      if (simple && simple->GetTableExpression()) ForEachPrimitiveOf(*simple->GetTableExpression(), f);
      else f(t->GetTablePrimitive());
    }
}

void TTdbSqlQuery::ForEachPrimitive(const std::function<void(TTdbSqlTablePrimitive&)>& f) const {
  ForEachPrimitiveOf(*FTableExpression, f);
}

TTdbSqlSelectExpression* TTdbSqlQuery::GetSelect() const {
  // Returns the SELECT only when the query is a single primitive that is one; set operations or a
  // TABLE name give nullptr.
  return dynamic_cast<TTdbSqlSelectExpression*>(FTableExpression->GetSinglePrimitive());
}

TTdbSqlTableSimplePrimitive* TTdbSqlQuery::GetTrivialTable() const {
  auto* simple = dynamic_cast<TTdbSqlTableSimplePrimitive*>(FTableExpression->GetSinglePrimitive());
  // Returns only a bare TABLE name; a parenthesised single primitive gives nullptr.
  return simple && !simple->GetTableExpression() ? simple : nullptr;
}

std::unique_ptr<TTdbSqlQuery> TTdbSqlQuery::Clone() const {
  auto q = std::make_unique<TTdbSqlQuery>(FTableExpression->Clone());
  // Copies the ORDER BY list along with a deep copy of the table expression.
  q->FSortSpecificationList = FSortSpecificationList;
  return q;
}

void TTdbSqlQuery::SqlText(std::u16string& out) const {
  FTableExpression->SqlText(out);
  // ORDER BY follows the whole table expression, so it applies to the result of any set operation.
  if (FSortSpecificationList.GetCount() == 0) return;
  out += u" ORDER BY ";
  SortListSqlText(out, FSortSpecificationList);
}

void TTdbSqlQuery::TreeText(std::u16string& out) const {
  out += u"(query ";
  FTableExpression->TreeText(out);
  if (FSortSpecificationList.GetCount()) {
    out += u" (order";
    SortListTreeText(out, FSortSpecificationList);
    out += u')';
  }
  out += u')';
}

void TTdbSqlQuery::Optimize() {
  FTableExpression->Optimize();
}

void TTdbSqlQuery::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) { FTableExpression->TraverseDepthFirst(visitor); }

bool TTdbSqlQuery::RefersToTable(std::u16string_view tableName) const {
  // Looks only at a single TABLE name or at the FROM leaves of a single SELECT. Anything built
  // with UNION, INTERSECT or EXCEPT gives false.
  if (TTdbSqlTableSimplePrimitive* table = GetTrivialTable()) return EqualText(table->GetTableName(), tableName);
  TTdbSqlSelectExpression* select = GetSelect();
  if (!select) return false;
  bool found = false;
  for (int i = 0; i < select->GetTableReferenceCount(); ++i)
    select->GetTableReference(i).ForEachLeaf(
        [&](const TTdbSqlTableReference& leaf) { found = found || EqualText(leaf.GetTableName(), tableName); });
  return found;
}

void TTdbSqlQuery::ReplaceAliases() {
  // For each primitive, first lets it rewrite its own expressions, then renames the ORDER BY items
  // qualified with its aliases. With FROM Cust C and internal name AliasForCust_1, ORDER BY C.Name
  // becomes AliasForCust_1.Name.
  ForEachPrimitive([&](TTdbSqlTablePrimitive& p) {
    p.ReplaceAliases();
    auto renameSortItems = [&](std::u16string_view alias, std::u16string_view internalName) {
      if (alias == internalName) return;
      for (int i = 0; i < FSortSpecificationList.GetCount(); ++i) {
        TTdbSqlSortSpecification& spec = FSortSpecificationList.GetItem(i);
        const std::u16string& text = spec.GetColumnNameOrIdx();
        // Matches only the alias followed directly by a dot, so alias C leaves CX.Name alone, as
        // well as unqualified names and position numbers.
        if (text.size() > alias.size() && text[alias.size()] == u'.' && EqualText(text.substr(0, alias.size()), alias))
          spec.SetColumnNameOrIdx(std::u16string(internalName) + text.substr(alias.size()));
      }
    };
    if (auto* select = dynamic_cast<TTdbSqlSelectExpression*>(&p)) {
      for (int i = 0; i < select->GetTableReferenceCount(); ++i)
        select->GetTableReference(i).ForEachLeaf(
            [&](const TTdbSqlTableReference& leaf) { renameSortItems(leaf.GetTableAlias(), leaf.GetInternalName()); });
    } else if (auto* table = dynamic_cast<TTdbSqlTableSimplePrimitive*>(&p)) {
      // A TABLE primitive has no internal name, so ORDER BY items qualified with its alias are
      // pointed at the table name.
      renameSortItems(table->GetAliasName(), table->GetTableName());
    }
  });
}

// Records the context, replaces the aliases, then binds each primitive's first phase, so the
// expressions are bound with the internal names already in place.
void TTdbSqlQuery::PreparePhase1(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  TTdbSqlCommand::PreparePhase1(context, options, outer);
  ReplaceAliases();
  ForEachPrimitive([&](TTdbSqlTablePrimitive& p) { p.PreparePhase1(context, options, outer); });
}

// Binds each primitive's second phase before the base marks the query prepared, then flags the
// result for Recalc.
void TTdbSqlQuery::PreparePhase2(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  FContext = &context;
  ForEachPrimitive([&](TTdbSqlTablePrimitive& p) { p.PreparePhase2(context, options, outer); });
  TTdbSqlCommand::PreparePhase2(context, options, outer);
  FMustRecalc = true;
}

// Maps each ORDER BY item of a TABLE query to a 0-based column position. A name is tried before a
// number, so a column literally named 2 is taken by name before position 2 is considered.
std::vector<int> TTdbSqlQuery::ResolveTableOrder(std::u16string_view internalName,
                                                 const std::vector<std::u16string>& columnNames) const {
  std::vector<int> columns;
  for (int i = 0; i < FSortSpecificationList.GetCount(); ++i) {
    const std::u16string& item = FSortSpecificationList.GetItem(i).GetColumnNameOrIdx();
    std::u16string_view column = item;
    size_t dot = item.find(u'.');
    if (dot != std::u16string::npos) {
      // A qualified item must use internalName, e.g. T.Name for table T. Any other qualifier is
      // refused with the item's text.
      if (!EqualText(std::u16string_view(item).substr(0, dot), internalName)) throw ETdbEngine(50, item);
      column = std::u16string_view(item).substr(dot + 1);
    }
    auto named = std::find_if(columnNames.begin(), columnNames.end(),
                              [&](const std::u16string& name) { return EqualText(name, column); });
    if (named != columnNames.end()) {
      columns.push_back(int(named - columnNames.begin()));
      continue;
    }
    // Positions are 1-based, and capping them at 9 digits keeps std::stoi within int. With columns
    // (Id, Name), item 2 gives index 1, while item 0 or 3 is refused.
    if (dot == std::u16string::npos && AllDigits(item) && item.size() <= 9) {
      int number = std::stoi(std::string(item.begin(), item.end()));
      if (number >= 1 && number <= int(columnNames.size())) {
        columns.push_back(number - 1);
        continue;
      }
    }
    throw ETdbEngine(50, item);
  }
  return columns;
}

// Makes one variable per (relation, field) pair: a second reference to the same column returns the
// variable made the first time. A new variable is named Outer<rltnIdx>_<fieldNo>, e.g. Outer2_5,
// and typed from the column.
TTdbSqlVariable& TTdbSqlQuery::AddOuterReference(int16_t rltnIdx, int16_t fieldNo, const TTdbDataType* type) {
  for (const TSqlOuterReference& r : FOuterReferences)
    if (r.FRltnIdx == rltnIdx && r.FFieldNo == fieldNo) return *r.FVariable;
  TTdbSqlVariable& variable = FOuterVariables.Add(TdbFormat(u"Outer%d_%d", {rltnIdx, fieldNo}));
  variable.SetDataType(type);
  FOuterReferences.push_back({rltnIdx, fieldNo, &variable});
  return variable;
}

void TTdbSqlQuery::UpdateOuterReferences(const TTdbSqlNameResolver& outer) {
  // Reads each outer column from the current outer row and stores it only when it changed. A
  // variable that never had a value always counts as changed, and OuterReferenceModified runs once
  // for each changed reference.
  for (const TSqlOuterReference& r : FOuterReferences) {
    TTdbValue current;
    outer.ReadColumn(r.FRltnIdx, r.FFieldNo, *current);
    const TTdbDataType* type = r.FVariable->GetDataType();
    // Null-ness is compared on its own as well, so a switch between NULL and a value counts as a
    // change whatever Compare reports.
    bool changed = !r.FVariable->HasValue() ||
                   TTdbDataType::Compare(*current, r.FVariable->GetValue(), type, type) != cmpEqual ||
                   type->IsNull(*current) != type->IsNull(r.FVariable->GetValue());
    if (!changed) continue;
    r.FVariable->SetValue(*current, type);
    OuterReferenceModified();
  }
}

void TTdbSqlQuery::Recalc() {
  // Runs the hook when one is set and clears the flag that PreparePhase2 sets.
  if (FOnRecalc) FOnRecalc();
  FMustRecalc = false;
}

// INSERT, UPDATE, DELETE.

void TTdbSqlInsertCommand::SqlText(std::u16string& out) const {
  // Writes INSERT INTO name and the optional column list, then either the source query or a VALUES
  // list. When a source query is present, the values are not written.
  out += u"INSERT INTO ";
  AppendSqlName(out, FTableName);
  if (!FColumns.empty()) {
    out += u" (";
    for (size_t i = 0; i < FColumns.size(); ++i) {
      if (i) out += u", ";
      FColumns[i]->SqlText(out);
    }
    out += u')';
  }
  if (FSourceQuery) {
    out += u' ';
    FSourceQuery->SqlText(out);
    return;
  }
  out += u" VALUES (";
  for (size_t i = 0; i < FValues.size(); ++i) {
    if (i) out += u", ";
    FValues[i]->SqlText(out);
  }
  out += u')';
}

void TTdbSqlInsertCommand::TreeText(std::u16string& out) const {
  // Always writes both the columns node and the values node, even when empty, and then the source
  // query if there is one.
  out += u"(insert " + FTableName + u" (columns";
  for (const auto& c : FColumns) out += u' ', c->TreeText(out);
  out += u") (values";
  for (const auto& v : FValues) out += u' ', v->TreeText(out);
  out += u')';
  if (FSourceQuery) out += u' ', FSourceQuery->TreeText(out);
  out += u')';
}

void TTdbSqlInsertCommand::Optimize() {
  // Only the source query has anything to optimize; the values are left as written.
  if (FSourceQuery) FSourceQuery->Optimize();
}

// Visits the columns, then the values, then the source query.
void TTdbSqlInsertCommand::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  for (auto& c : FColumns) c->TraverseDepthFirst(visitor);
  for (auto& v : FValues) v->TraverseDepthFirst(visitor);
  if (FSourceQuery) FSourceQuery->TraverseDepthFirst(visitor);
}

// A value written to a column is typed from that column, as in a comparison.
static void PrepareAssigned(TTdbExpression& column, TTdbExpression& value, TTplContext& context,
                            TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  // Binds the column first so its type is known when the value is typed against it.
  column.Prepare(context, options, outer);
  TTdbFactor* f = value.GetSimpleFactor();
  // Only a bare unsigned literal or parameter takes the column as its reference. For Price = 5,
  // the 5 is typed as Price's type, whereas -5 or 5 + 1 are typed on their own.
  if (f && f->GetSign() == sfsNone && (f->IsLiteral() || f->IsParam())) value.SetReferenceExpression(&column);
  value.Prepare(context, options, outer);
}

void TTdbSqlInsertCommand::PreparePhase2(TTplContext& context, TTdbPrepareOptions options,
                                         const TOuterReferenceCallback& outer) {
  // Values beyond the column list, including all values of an INSERT without columns, are bound
  // with no column to type them.
  for (size_t i = 0; i < FValues.size(); ++i) {
    if (i < FColumns.size()) PrepareAssigned(*FColumns[i], *FValues[i], context, options, outer);
    else FValues[i]->Prepare(context, options, outer);
  }
  TTdbSqlCommand::PreparePhase2(context, options, outer);
}

// Keeps three parallel vectors indexed by assignment, which must stay the same length. Each entry
// holds either an expression or a sub-query, and the text and tree writers check the sub-query
// first.
void TTdbSqlUpdateCommand::AddAssignment(std::unique_ptr<TTdbExpression> column, std::unique_ptr<TTdbExpression> expression,
                                         std::unique_ptr<TTdbSqlQuery> subQuery) {
  FColumns.push_back(std::move(column));
  FExpressions.push_back(std::move(expression));
  FSubQueries.push_back(std::move(subQuery));
}

void TTdbSqlUpdateCommand::SqlText(std::u16string& out) const {
  out += u"UPDATE ";
  AppendSqlName(out, FTableName);
  for (size_t i = 0; i < FColumns.size(); ++i) {
    // The first assignment brings the SET keyword; later ones bring only a comma.
    out += i ? u", " : u" SET ";
    FColumns[i]->SqlText(out);
    out += u" = ";
    // A sub-query value is written in parentheses.
    if (FSubQueries[i]) out += u'(', FSubQueries[i]->SqlText(out), out += u')';
    else FExpressions[i]->SqlText(out);
  }
  AppendCondition(out, u" WHERE ", FSearchCondition.get());
}

void TTdbSqlUpdateCommand::TreeText(std::u16string& out) const {
  out += u"(update " + FTableName;
  for (size_t i = 0; i < FColumns.size(); ++i) {
    out += u" (set ";
    FColumns[i]->TreeText(out);
    out += u' ';
    if (FSubQueries[i]) FSubQueries[i]->TreeText(out);
    else FExpressions[i]->TreeText(out);
    out += u')';
  }
  TreeCondition(out, u"where", FSearchCondition.get());
  out += u')';
}

// Optimizes WHERE and the sub-queries; the assigned expressions are left as written.
void TTdbSqlUpdateCommand::Optimize() {
  if (FSearchCondition) FSearchCondition->Optimize();
  for (auto& q : FSubQueries)
    if (q) q->Optimize();
}

// Visits each assignment's column and then its expression or sub-query, in order, followed by
// WHERE.
void TTdbSqlUpdateCommand::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  for (size_t i = 0; i < FColumns.size(); ++i) {
    FColumns[i]->TraverseDepthFirst(visitor);
    if (FExpressions[i]) FExpressions[i]->TraverseDepthFirst(visitor);
    if (FSubQueries[i]) FSubQueries[i]->TraverseDepthFirst(visitor);
  }
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(visitor);
}

void TTdbSqlUpdateCommand::PreparePhase2(TTplContext& context, TTdbPrepareOptions options,
                                         const TOuterReferenceCallback& outer) {
  // An assignment without an expression still binds its column. Its sub-query is not bound in this
  // loop.
  for (size_t i = 0; i < FColumns.size(); ++i) {
    if (FExpressions[i]) PrepareAssigned(*FColumns[i], *FExpressions[i], context, options, outer);
    else FColumns[i]->Prepare(context, options, outer);
  }
  if (FSearchCondition) FSearchCondition->Prepare(context, options, outer);
  TTdbSqlCommand::PreparePhase2(context, options, outer);
}

// Writes DELETE FROM name, with WHERE only when there is a condition.
void TTdbSqlDeleteCommand::SqlText(std::u16string& out) const {
  out += u"DELETE FROM ";
  AppendSqlName(out, FTableName);
  AppendCondition(out, u" WHERE ", FSearchCondition.get());
}

void TTdbSqlDeleteCommand::TreeText(std::u16string& out) const {
  out += u"(delete " + FTableName;
  TreeCondition(out, u"where", FSearchCondition.get());
  out += u')';
}

void TTdbSqlDeleteCommand::Optimize() {
  if (FSearchCondition) FSearchCondition->Optimize();
}

void TTdbSqlDeleteCommand::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(visitor);
}

// Binds the WHERE condition, if any, and then lets the base mark the command prepared.
void TTdbSqlDeleteCommand::PreparePhase2(TTplContext& context, TTdbPrepareOptions options,
                                         const TOuterReferenceCallback& outer) {
  if (FSearchCondition) FSearchCondition->Prepare(context, options, outer);
  TTdbSqlCommand::PreparePhase2(context, options, outer);
}

}  // namespace tdb
