// The link model: link texts, static links, and the tree of parent relations
// computed from them and from the Link and Relation columns of the open tables.
//
// Relies on the catalogue for the open relations and their names, and on the
// relations for index specifications, index files and column types.
#include "TdbAdlModel.h"

#include <algorithm>
#include <deque>

#include "TdbCatalog.h"

namespace tdb {

namespace {

// Strips only spaces and tabs from both ends, so u"\t Orders " becomes u"Orders"; other whitespace
// stays in the name.
std::u16string_view TrimmedView(std::u16string_view text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  return text;
}

// One side of a link text: "[$]table[spec]" or "[$]table".
bool SplitSide(std::u16string_view side, std::u16string& table, std::u16string& spec) {
  side = TrimmedView(side);
  // Only one leading "$" is dropped; a second one stays in the name and is refused by the final
  // check.
  if (!side.empty() && side.front() == u'$') side.remove_prefix(1);
  const size_t open = side.find(u'[');
  if (open == std::u16string_view::npos) {
    // Without a "[", a stray "]" makes the side malformed.
    if (side.find(u']') != std::u16string_view::npos) return false;
    table = std::u16string(TrimmedView(side));
    spec.clear();
  } else {
    // With a "[", the side must end in "]" and hold no second "["; `back()` is reached only when
    // `open` was found, so the side is not empty.
    if (side.back() != u']' || side.find(u'[', open + 1) != std::u16string_view::npos) return false;
    table = std::u16string(TrimmedView(side.substr(0, open)));
    // The specification is the trimmed text between the first "[" and the final "]": "Orders[
    // CUSTID ]" gives table "Orders" and spec "CUSTID"; "Orders[]" gives an empty spec.
    spec = std::u16string(TrimmedView(side.substr(open + 1, side.size() - open - 2)));
  }
  // An empty table name, or one still holding "=" or "$", is refused; an empty specification is
  // allowed.
  return !table.empty() && table.find_first_of(u"=$") == std::u16string::npos;
}

// Letters, digits, underscore and any code unit from 0x80 up count as plain; a name with a space
// or punctuation gets braces in SpecOf.
bool IsPlainName(std::u16string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c >= 0x80;
  });
}

// Column lists compare in order, so sides over [3,5] and [5,3] are different sides.
bool SameSide(const TTdbLinkSide& x, const TTdbLinkSide& y) {
  return x.RltnIdx == y.RltnIdx && x.Columns == y.Columns;
}

// The first Link column of `from` that points to `to` (as the catalogue connected
// it); 0 when none does.
int16_t LinkColumnTo(TTdbRelation& from, TTdbRelation& to) {
  // Field numbers start at 1, so 0 means no match; answering true stops the visit at the first
  // matching column.
  int16_t found = 0;
  ForEachAdlColumn(from, [&](int16_t fieldNo, const TTdbAdlColumnDef& adl) {
    if (adl.GetColumnType() == ctLink && adl.LinkedRltnIdx == to.GetRltnIdx()) found = fieldNo;
    return found != 0;
  });
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Link texts.

int16_t TTdbAdlModel::SplitLink(std::u16string_view text, TTdbLinkText& parts) {
  // The "=" that separates the sides lies outside brackets and braces.
  size_t equals = std::u16string_view::npos;
  // `depth` counts brackets and braces together; `count` counts "=" signs at depth 0, and `equals`
  // keeps the position of the first.
  int32_t depth = 0, count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'[' || c == u'{') ++depth;
    else if (c == u']' || c == u'}') --depth;
    else if (c == u'=' && depth == 0 && ++count == 1) equals = i;
  }
  // Exactly one top-level "=" and balanced brackets at the end: "A[x]=B[y]=C" has count 2, and
  // "A[p=q]=B" has count 1, because the inner "=" lies at depth 1.
  const bool split = count == 1 && depth == 0 &&
                     SplitSide(text.substr(0, equals), parts.LeftTable, parts.LeftSpec) &&
                     SplitSide(text.substr(equals + 1), parts.RightTable, parts.RightSpec);
  // The failure value is what Fail returns after recording error 151 with the whole text.
  return split ? 0 : Fail(151, {text});
}

// Both sides are always bracketed, even with an empty spec: ("A", "", "B", "x") gives "A[]=B[x]",
// which SplitSide reads back as an empty spec.
std::u16string TTdbAdlModel::ComposeLink(std::u16string_view leftTable, std::u16string_view leftSpec,
                                         std::u16string_view rightTable, std::u16string_view rightSpec) {
  std::u16string text(leftTable);
  text.append(u"[").append(leftSpec).append(u"]=").append(rightTable);
  return text.append(u"[").append(rightSpec).append(u"]");
}

// Indices of 0 or below give null without asking the catalogue; Recalc also relies on a null
// result for relations that are not open.
TTdbRelation* TTdbAdlModel::Relation(TTdbRltnIdx rltnIdx) const {
  return rltnIdx > 0 ? FCatalog.GetRelation(rltnIdx) : nullptr;
}

// A column list first; failing that, the name of an index and its columns.
int16_t TTdbAdlModel::ResolveSpec(TTdbRltnIdx rltnIdx, std::u16string_view spec, std::vector<int16_t>& columns) {
  columns.clear();
  // An empty spec succeeds with no columns; ParseLink then turns to ResolveByLinkColumn.
  if (spec.empty()) return 0;
  // The relation must be open; ParseLink passes only indices that FindRltnIdx returned.
  TTdbRelation& relation = *Relation(rltnIdx);
  std::unique_ptr<TTdbSortDef> parsed;
  const TTdbSortDef* def = nullptr;
  // A spec not starting with "(" is first tried as an index definition (a column list). If that
  // fails, or the spec starts with "(", it is looked up only as an index name.
  if (spec.front() != u'(' && relation.CalcIndexDefinition(spec, false, parsed) >= 0) {
    def = parsed.get();
  } else if (int16_t indexNo = relation.GetIndexNo(spec); indexNo >= 0) {
    // An index known by number whose file is not open leaves `def` null, which becomes error 98.
    if (IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(indexNo))) def = &file->GetIndexDef();
  }
  // A join compares column values: an expression level has none to take.
  if (!def || def->IsCalculated) return Fail(98, {spec});
  // Each level gives one column, in level order: an index over CUSTID then DATE gives two columns.
  for (int16_t level = 0; level < def->LevelCount; ++level) {
    if (def->Items[level].ColumnNo <= 0) return Fail(98, {spec});
    columns.push_back(def->Items[level].ColumnNo);
  }
  return 0;
}

// Empty specifications: a Link column of one side that points to the other
// joins that column with the other's record id.
bool TTdbAdlModel::ResolveByLinkColumn(TTdbStaticLink& link) {
  // Example: in "Orders=Customers", where Orders' field 3 is a Link column to Customers and
  // Customers' record id is field 1, this sets Left.Columns={3} and Right.Columns={1}.
  TTdbRelation& left = *Relation(link.Left.RltnIdx);
  TTdbRelation& right = *Relation(link.Right.RltnIdx);
  auto resolve = [](TTdbLinkSide& from, TTdbRelation& fromRelation, TTdbLinkSide& to, TTdbRelation& toRelation) {
    const int16_t column = LinkColumnTo(fromRelation, toRelation);
    const int16_t id = toRelation.GetRecordIdFieldNo();
    // Both the Link column and the target's record id field are needed.
    if (column == 0 || id <= 0) return false;
    // A side given must be what the link column gives it.
    if (!from.Columns.empty() && from.Columns != std::vector<int16_t>{column}) return false;
    if (!to.Columns.empty() && to.Columns != std::vector<int16_t>{id}) return false;
    // Columns are written only once both checks have passed, so a failed first direction leaves
    // the link untouched for the second.
    from.Columns = {column};
    to.Columns = {id};
    return true;
  };
  // Left pointing to right is tried first; right pointing to left is tried only if that fails.
  return resolve(link.Left, left, link.Right, right) || resolve(link.Right, right, link.Left, left);
}

int16_t TTdbAdlModel::CheckPairs(const TTdbStaticLink& link, std::u16string_view text) {
  TTdbRelation& left = *Relation(link.Left.RltnIdx);
  TTdbRelation& right = *Relation(link.Right.RltnIdx);
  // Error 146 is also raised when no columns were resolved at all.
  if (link.Left.Columns.empty() || link.Left.Columns.size() != link.Right.Columns.size()) return Fail(146, {text});
  for (size_t level = 0; level < link.Left.Columns.size(); ++level) {
    const TTdbDataType* x = left.GetColumnDef(link.Left.Columns[level])->GetDataType();
    const TTdbDataType* y = right.GetColumnDef(link.Right.Columns[level])->GetDataType();
    // Memos, blobs and relation columns hold no value a key could match.
    const bool joinable = TTdbRelation::CanIndexColumnType(x->GetColumnType()) &&
                          TTdbRelation::CanIndexColumnType(y->GetColumnType());
    // Level by level, both columns must be of an indexable type and their data types must be
    // comparable.
    if (!joinable || !x->CanCompareTo(y)) return Fail(146, {text});
  }
  return 0;
}

int16_t TTdbAdlModel::ParseLink(std::u16string_view text, TTdbStaticLink& link) {
  TTdbLinkText parts;
  if (int16_t result = SplitLink(text, parts); result < 0) return result;
  // The output is reset so that columns from an earlier use of `link` cannot carry over.
  link = TTdbStaticLink{};
  for (auto [side, name] : {std::pair{&link.Left, &parts.LeftTable}, std::pair{&link.Right, &parts.RightTable}}) {
    // Names are normalised by CalcStdTableName before the lookup; error 88 reports the name as it
    // was written.
    const int16_t rltnIdx = FCatalog.FindRltnIdx(TTdbRelation::CalcStdTableName(*name));
    if (rltnIdx <= 0) return Fail(88, {*name});
    side->RltnIdx = TTdbRltnIdx(rltnIdx);
  }
  if (int16_t result = ResolveSpec(link.Left.RltnIdx, parts.LeftSpec, link.Left.Columns); result < 0) return result;
  if (int16_t result = ResolveSpec(link.Right.RltnIdx, parts.RightSpec, link.Right.Columns); result < 0)
    return result;
  // An empty side on either part triggers the Link-column fallback; when only one side was given,
  // that side must match the column the fallback finds.
  if ((link.Left.Columns.empty() || link.Right.Columns.empty()) && !ResolveByLinkColumn(link))
    return Fail(146, {text});
  return CheckPairs(link, text);
}

std::u16string TTdbAdlModel::SpecOf(const TTdbLinkSide& side) const {
  TTdbRelation& relation = *Relation(side.RltnIdx);
  std::u16string spec;
  for (int16_t fieldNo : side.Columns) {
    const std::u16string name = relation.GetFieldName(fieldNo);
    if (!spec.empty()) spec += u',';
    // Fields CUSTID and "Order Date" give "$CUSTID,${Order Date}"; a side with no columns gives an
    // empty spec.
    spec += IsPlainName(name) ? u"$" + name : u"${" + name + u"}";
  }
  return spec;
}

std::u16string TTdbAdlModel::ListLink(const TTdbStaticLink& link) const {
  // Example: "$Orders[$CUSTID]=$Customers[$ID]"; the left "$" is put before the whole text, the
  // right one before the table name.
  return u"$" + ComposeLink(Relation(link.Left.RltnIdx)->GetName(), SpecOf(link.Left),
                            u"$" + Relation(link.Right.RltnIdx)->GetName(), SpecOf(link.Right));
}

// ---------------------------------------------------------------------------
// Static links.

int16_t TTdbAdlModel::AddStaticLink(std::u16string_view text, bool temporary) {
  TTdbStaticLink link;
  if (int16_t result = ParseLink(text, link); result < 0) return result;
  // Set after parsing, because ParseLink resets the whole link.
  link.Temporary = temporary;
  return AddStaticLink(link);
}

int16_t TTdbAdlModel::AddStaticLink(const TTdbStaticLink& link) {
  for (size_t i = 0; i < FStaticLinks.size(); ++i) {
    TTdbStaticLink& known = FStaticLinks[i];
    // A match in either orientation is a duplicate, but the column order must agree.
    if ((SameSide(known.Left, link.Left) && SameSide(known.Right, link.Right)) ||
        (SameSide(known.Left, link.Right) && SameSide(known.Right, link.Left))) {
      // Asked for for good, a link first added for one operation stays.
      known.Temporary = known.Temporary && link.Temporary;
      // Link numbers are 1-based positions, so removing a link renumbers the links after it.
      return int16_t(i + 1);
    }
  }
  if (int32_t(FStaticLinks.size()) >= KMaxStaticLinks) return Fail(99, {});
  FStaticLinks.push_back(link);
  // Only a new link makes the tree stale; a duplicate changes nothing the tree uses.
  FValid = false;
  return int16_t(FStaticLinks.size());
}

int16_t TTdbAdlModel::AddRelationColumnLinks(TTdbRltnIdx rltnIdx, std::u16string_view columnName) {
  TTdbRelation* relation = Relation(rltnIdx);
  const int16_t fieldNo = relation ? relation->FindColumn(columnName, false) : 0;
  // A column that is neither a Link nor a Relation column casts to null and gives error 154.
  auto* adl = fieldNo > 0 ? dynamic_cast<const TTdbAdlColumnDef*>(relation->GetColumnDef(fieldNo)) : nullptr;
  TTdbRelation* pairs = adl ? Relation(adl->LinkedRltnIdx) : nullptr;
  TTdbRelation* related = adl ? Relation(adl->RelatedRltnIdx) : nullptr;
  if (!adl || adl->GetColumnType() != ctRelation || !pairs || !related || pairs->GetColumnCount() < 2 ||
      relation->GetRecordIdFieldNo() <= 0 || related->GetRecordIdFieldNo() <= 0)
    return Fail(154, {columnName});
  // The trailing `true` marks the link temporary. With the record id in field 1, the first link is
  // {rltnIdx,{1}} = {link table,{1}}.
  int16_t result = AddStaticLink(
      {{rltnIdx, {relation->GetRecordIdFieldNo()}}, {adl->LinkedRltnIdx, {1}}, true});
  // The second link is added only when the first succeeded.
  if (result >= 0)
    result = AddStaticLink({{adl->LinkedRltnIdx, {2}}, {adl->RelatedRltnIdx, {related->GetRecordIdFieldNo()}}, true});
  // Success gives 0, not the numbers of the links.
  return result < 0 ? result : 0;
}

int16_t TTdbAdlModel::RemoveStaticLink(int32_t linkNo) {
  // Link numbers run from 1 to the count; error 49 shows the number as "#n".
  if (linkNo < 1 || linkNo > int32_t(FStaticLinks.size())) return Fail(49, {u"#" + TTdbRelation::Number(linkNo)});
  FStaticLinks.erase(FStaticLinks.begin() + (linkNo - 1));
  FValid = false;
  return 0;
}

void TTdbAdlModel::RemoveTemporaryLinks() {
  // `erase_if` returns how many were removed, so the model stays valid when no link was temporary.
  if (std::erase_if(FStaticLinks, [](const TTdbStaticLink& link) { return link.Temporary; }) > 0) FValid = false;
}

void TTdbAdlModel::RemoveLinksOf(TTdbRltnIdx rltnIdx) {
  std::erase_if(FStaticLinks, [rltnIdx](const TTdbStaticLink& link) {
    return link.Left.RltnIdx == rltnIdx || link.Right.RltnIdx == rltnIdx;
  });
  // The closing relation also loses its show-file flag and, if it was the primary, its primary
  // role.
  FShowFiles.reset(rltnIdx);
  if (FPrimaryRltnIdx == rltnIdx) FPrimaryRltnIdx = 0;
  FValid = false;
}

void TTdbAdlModel::Clear() {
  FStaticLinks.clear();
  FShowFiles.reset();
  FPrimaryRltnIdx = 0;
  FValid = false;
}

std::vector<std::u16string> TTdbAdlModel::GetStaticLinks() const {
  std::vector<std::u16string> texts;
  for (const TTdbStaticLink& link : FStaticLinks) texts.push_back(ListLink(link));
  return texts;
}

// ---------------------------------------------------------------------------
// The computed model.

void TTdbAdlModel::SetPrimaryRltnIdx(TTdbRltnIdx rltnIdx) {
  // Setting the same primary again keeps the computed tree.
  if (rltnIdx == FPrimaryRltnIdx) return;
  FPrimaryRltnIdx = rltnIdx;
  FValid = false;
}

TTdbAdlModel& TTdbAdlModel::Current() {
  // Every question about the tree goes through here, so the tree is rebuilt lazily, at most once
  // per change.
  if (!FValid) Recalc();
  return *this;
}

// Link columns: the column against the linked table's record id. Relation
// columns: the table's record id against the link table's first column, and the
// link table's second column against the related table's record id.
void TTdbAdlModel::AddColumnEdges(TTdbRltnIdx rltnIdx, std::vector<TEdge>& edges) {
  TTdbRelation& relation = *Relation(rltnIdx);
  const int16_t ownId = relation.GetRecordIdFieldNo();
  ForEachAdlColumn(relation, [&](int16_t fieldNo, const TTdbAdlColumnDef& adl) {
    const bool link = adl.GetColumnType() == ctLink;
    const TTdbRltnIdx target = link ? adl.LinkedRltnIdx : adl.RelatedRltnIdx;
    TTdbRelation* targetRelation = Relation(target);
    const int16_t targetId = targetRelation ? targetRelation->GetRecordIdFieldNo() : 0;
    // Only Relation columns have a link table; for Link columns `LinkedRltnIdx` is already the
    // target.
    TTdbRelation* pairs = link ? nullptr : Relation(adl.LinkedRltnIdx);
    if (link && targetId > 0) edges.push_back({{rltnIdx, {fieldNo}}, {target, {targetId}}});
    // The two Relation edges are checked separately, so one of them may be added without the
    // other.
    if (pairs && pairs->GetColumnCount() >= 2) {
      if (ownId > 0) edges.push_back({{rltnIdx, {ownId}}, {adl.LinkedRltnIdx, {1}}});
      if (targetId > 0) edges.push_back({{adl.LinkedRltnIdx, {2}}, {target, {targetId}}});
    }
    // Answering false visits every column.
    return false;
  });
}

// Static links come first, the newest first (a link added for one operation
// outweighs older ones), then the links of the columns in relation order.
std::vector<TTdbAdlModel::TEdge> TTdbAdlModel::CollectEdges() {
  std::vector<TEdge> edges;
  // The newest link comes first, so in Recalc it wins among equally near parents.
  for (auto link = FStaticLinks.rbegin(); link != FStaticLinks.rend(); ++link) edges.push_back({link->Left, link->Right});
  // This uses FActiveRelations from the last Recalc, so it must run after the active set is
  // filled.
  for (int32_t i = FirstRltnIdx; i < 256; ++i)
    if (FActiveRelations.test(size_t(i))) AddColumnEdges(TTdbRltnIdx(i), edges);
  return edges;
}

// A walk outwards from the primary relation: each relation reached gets as its
// parent the relation the walk came from, so parents are as near the primary as
// links allow, and among equally near ones the earlier link decides.
void TTdbAdlModel::Recalc() {
  // Set first, so the early return below still leaves a valid model in which no relation is
  // reached.
  FValid = true;
  // Every node goes back to Parent 0 and Depth -1.
  FModel.fill(TTdbAdlNode{});
  FActiveRelations.reset();
  for (int32_t i = FirstRltnIdx; i < 256; ++i)
    if (Relation(TTdbRltnIdx(i))) FActiveRelations.set(size_t(i));
  // With no primary, or a primary that is not open, every relation stays unreached.
  if (FPrimaryRltnIdx == 0 || !FActiveRelations.test(FPrimaryRltnIdx)) return;
  const std::vector<TEdge> edges = CollectEdges();
  // Depth 0 marks the primary as reached, so no edge can make it a child.
  FModel[FPrimaryRltnIdx].Depth = 0;
  // A FIFO queue takes relations in order of depth, so the first time a relation is reached is
  // along a shortest path.
  std::deque<TTdbRltnIdx> reached{FPrimaryRltnIdx};
  while (!reached.empty()) {
    const TTdbRltnIdx from = reached.front();
    reached.pop_front();
    for (const TEdge& edge : edges) {
      // Edges have no direction; each is tried from both ends.
      for (auto [near, far] : {std::pair{&edge.A, &edge.B}, std::pair{&edge.B, &edge.A}}) {
        TTdbAdlNode& node = FModel[far->RltnIdx];
        // Self-links are skipped too, since `from` already has a depth. Example: with primary
        // Orders and Orders[CUSTID]=Customers[ID], Customers gets Parent Orders, Depth 1,
        // OwnColumns {ID} and ParentColumns {CUSTID}.
        if (near->RltnIdx != from || node.Depth >= 0 || !FActiveRelations.test(far->RltnIdx)) continue;
        node.Parent = from;
        node.Depth = int16_t(FModel[from].Depth + 1);
        node.OwnColumns = far->Columns;
        node.ParentColumns = near->Columns;
        reached.push_back(far->RltnIdx);
      }
    }
  }
}

TTdbSortNo TTdbAdlModel::IndexOver(TTdbRltnIdx rltnIdx, const std::vector<int16_t>& columns) {
  TTdbRelation* relation = Relation(rltnIdx);
  // A relation that is not open, or an empty column list, gives NoSortNo.
  if (!relation || columns.empty()) return NoSortNo;
  TTdbSortDef def(u"");
  for (int16_t fieldNo : columns) {
    // One sort level per column, in the link's level order.
    TTdbSortLevel& level = def.Items[def.LevelCount++];
    level.ColumnNo = fieldNo;
    level.ColumnType = int8_t(relation->GetDataType(fieldNo));
    level.Size = relation->GetFieldSize(fieldNo);
  }
  bool reverse = false;
  // `reverse` is required by the call, but its answer is not used here.
  const TTdbSortNo found = relation->FindIndex(def, tifoNoReverse, reverse);
  // Only results from 0 to LastIndexSortNo count as an index; anything else becomes NoSortNo.
  return found >= 0 && found <= LastIndexSortNo ? found : NoSortNo;
}

TTdbSortNo TTdbAdlModel::GetOwnIndexNo(TTdbRltnIdx rltnIdx) {
  const TTdbAdlNode& node = GetNode(rltnIdx);
  // Parent 0 means the primary or an unreached relation, so neither has a link index.
  return node.Parent ? IndexOver(rltnIdx, node.OwnColumns) : NoSortNo;
}

TTdbSortNo TTdbAdlModel::GetParentIndexNo(TTdbRltnIdx rltnIdx) {
  const TTdbAdlNode& node = GetNode(rltnIdx);
  // Looks at the parent's side of the same link, in the parent's relation.
  return node.Parent ? IndexOver(node.Parent, node.ParentColumns) : NoSortNo;
}

TTdbRltnIdxSet TTdbAdlModel::LinkedRltnSet(TTdbRltnIdx rltnIdx) {
  // Refreshes FActiveRelations, which CollectEdges reads, before the edges are collected.
  Current();
  TTdbRltnIdxSet linked;
  for (const TEdge& edge : CollectEdges()) {
    // Self-links are ignored; links count whether or not the tree uses them.
    if (edge.A.RltnIdx == rltnIdx && edge.B.RltnIdx != rltnIdx) linked.set(edge.B.RltnIdx);
    if (edge.B.RltnIdx == rltnIdx && edge.A.RltnIdx != rltnIdx) linked.set(edge.A.RltnIdx);
  }
  return linked;
}

TTdbRltnIdxSet TTdbAdlModel::AllFiles(const TTdbRltnIdxSet& used) {
  Current();
  TTdbRltnIdxSet all = used;
  for (int32_t i = FirstRltnIdx; i < 256; ++i)
    if (used.test(size_t(i)))
      for (TTdbRltnIdx parent = FModel[size_t(i)].Parent; parent != 0 && !all.test(parent);
           parent = FModel[parent].Parent)
        all.set(parent);
  return all;
}

}  // namespace tdb
