// The link model: how the relations a session has open are joined to each other.
//
// Two relations are linked when the values of some columns of one equal the
// values of as many columns of the other. Links come from three places: static
// links a caller adds as text ("Orders[CUSTID]=Customers[ID]"), Link columns
// (a column holding the record id of a row of another table) and Relation
// columns (pairs of record ids kept in a link table of their own, so two links:
// the table's id to the link table's first column, the link table's second
// column to the related table's id).
//
// From these links and a primary relation, TTdbAdlModel works out a tree: the
// primary relation is the root, and every relation it reaches through links has
// a parent, the relation nearest to the primary that links to it. For each such
// relation the model gives the columns of its own side of the link (its link
// index vector), the parent's columns, and an index of each side that orders by
// them when there is one. Query plans for linked cursors are built from this
// tree; relations the primary does not reach have no parent.
//
// Ownership: the catalogue owns the model and must outlive it; the model only
// reads the catalogue's relations, and records errors in the services object
// (borrowed). Threads: the session's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TdbRelation.h"

namespace tdb {

class TTdbCatalog;

// One side of a link: a relation and the columns (field numbers, in level order)
// whose values join it to the other side.
struct TTdbLinkSide {
  TTdbRltnIdx RltnIdx = 0;
  std::vector<int16_t> Columns;
};

struct TTdbStaticLink {
  TTdbLinkSide Left, Right;
  // Added for one operation (a cursor link) and removed when it ends.
  bool Temporary = false;
};

// Where a relation stands in the computed tree.
struct TTdbAdlNode {
  TTdbRltnIdx Parent = 0;              // 0: the primary relation, or not reached
  std::vector<int16_t> OwnColumns;     // this relation's side of the link to its parent
  std::vector<int16_t> ParentColumns;  // the parent's side, level for level
  int16_t Depth = -1;                  // links from the primary; -1 when not reached
};

// The parts of a link text "[$]table[spec]=[$]table[spec]".
struct TTdbLinkText {
  std::u16string LeftTable, LeftSpec, RightTable, RightSpec;
};

// Calls visit(fieldNo, column) for the Link and Relation columns of a relation in
// column order until it answers true; whether one did.
template <class TVisit>
bool ForEachAdlColumn(const TTdbRelation& relation, TVisit visit) {
  for (int16_t fieldNo = 1; fieldNo <= relation.GetColumnCount(); ++fieldNo)
    if (auto* adl = dynamic_cast<TTdbAdlColumnDef*>(relation.GetColumnDef(fieldNo)); adl && visit(fieldNo, *adl))
      return true;
  return false;
}

class TTdbAdlModel {
 public:
  // Room for static links: one more is refused with error 99.
  static constexpr int32_t KMaxStaticLinks = 254;

  TTdbAdlModel(TTdbCatalog& catalog, TTdbServices& services) : FCatalog(catalog), FServices(services) {}
  TTdbAdlModel(const TTdbAdlModel&) = delete;
  TTdbAdlModel& operator=(const TTdbAdlModel&) = delete;

  // ---- Link texts.
  // Splits a link text into its tables and index specifications (a side
  // without brackets has an empty specification; a leading "$" of a table name
  // is dropped). -151 (recorded with the text) unless there is exactly one
  // table on each side of exactly one "=".
  int16_t SplitLink(std::u16string_view text, TTdbLinkText& parts);
  // "%s[%s]=%s[%s]".
  static std::u16string ComposeLink(std::u16string_view leftTable, std::u16string_view leftSpec,
                                    std::u16string_view rightTable, std::u16string_view rightSpec);
  // Resolves a link text against the open relations: each specification is a
  // column list or the name of an index; an empty one is taken from a Link
  // column of one side that points to the other (that column against the
  // other's record id). 0, or negative (recorded): 151 for the shape, 88 for a
  // table that is not open, 98 for a specification that names no columns, 146
  // when the sides differ in their number of levels or a pair of columns cannot
  // be compared.
  int16_t ParseLink(std::u16string_view text, TTdbStaticLink& link);
  // "$%s[%s]=$%s[%s]": the tables' names and their columns, each "$" and its
  // name, joined by ",". ParseLink reads it back to the same link.
  std::u16string ListLink(const TTdbStaticLink& link) const;

  // ---- Static links.
  // Parses and adds a link; its number (1 for the first), or negative: the
  // errors of ParseLink, 99 when KMaxStaticLinks are there already. A link
  // joining the same columns as one already there is not added twice: that
  // link's number is the result (and it is no longer temporary unless both are).
  int16_t AddStaticLink(std::u16string_view text, bool temporary = false);
  int16_t AddStaticLink(const TTdbStaticLink& link);
  // The two temporary links through which a Relation column joins its table to
  // the related one: the table's record id to the link table's first column, the
  // link table's second column to the related table's record id. 0, or -154
  // (recorded with the column's name) when the column is no Relation column or
  // its link table or related table is not open.
  int16_t AddRelationColumnLinks(TTdbRltnIdx rltnIdx, std::u16string_view columnName);
  // 0, or -49 (recorded) for a number that names no link.
  int16_t RemoveStaticLink(int32_t linkNo);
  void RemoveTemporaryLinks();
  // Forgets every link that uses the relation (it is being closed).
  void RemoveLinksOf(TTdbRltnIdx rltnIdx);
  void Clear();
  int32_t GetStaticLinkCount() const { return int32_t(FStaticLinks.size()); }
  const TTdbStaticLink& GetStaticLink(int32_t linkNo) const { return FStaticLinks.at(size_t(linkNo - 1)); }
  // Every static link in listing form, in the order they were added.
  std::vector<std::u16string> GetStaticLinks() const;

  // ---- The computed model.
  TTdbRltnIdx GetPrimaryRltnIdx() const { return FPrimaryRltnIdx; }
  void SetPrimaryRltnIdx(TTdbRltnIdx rltnIdx);
  // Relations a plan joins with an outer join (kept when the parent has no match).
  const TTdbRltnIdxSet& GetShowFiles() const { return FShowFiles; }
  void SetShowFiles(const TTdbRltnIdxSet& relations) { FShowFiles = relations; }
  // The relations of the last recalculation.
  const TTdbRltnIdxSet& GetActiveRelations() { return Current().FActiveRelations; }
  // Marks the model out of date; the next question recomputes it.
  void Invalidate() { FValid = false; }
  // Computes the tree from the open relations, the links and the primary.
  void Recalc();
  TTdbRltnIdx GetParent(TTdbRltnIdx rltnIdx) { return Current().FModel[rltnIdx].Parent; }
  const TTdbAdlNode& GetNode(TTdbRltnIdx rltnIdx) { return Current().FModel[rltnIdx]; }
  // An open index of the relation whose leading levels are its link columns to
  // its parent (OwnColumns), or of the parent ordering by ParentColumns;
  // NoSortNo when the relation has no parent or no such index is open.
  TTdbSortNo GetOwnIndexNo(TTdbRltnIdx rltnIdx);
  TTdbSortNo GetParentIndexNo(TTdbRltnIdx rltnIdx);
  // The relations directly linked to one (through any link, either way).
  TTdbRltnIdxSet LinkedRltnSet(TTdbRltnIdx rltnIdx);
  // `used` with every ancestor of its members in the tree.
  TTdbRltnIdxSet AllFiles(const TTdbRltnIdxSet& used);

 private:
  // A link between two relations, from whichever source.
  struct TEdge {
    TTdbLinkSide A, B;
  };
  TTdbAdlModel& Current();
  std::vector<TEdge> CollectEdges();
  void AddColumnEdges(TTdbRltnIdx rltnIdx, std::vector<TEdge>& edges);
  int16_t ResolveSpec(TTdbRltnIdx rltnIdx, std::u16string_view spec, std::vector<int16_t>& columns);
  bool ResolveByLinkColumn(TTdbStaticLink& link);
  int16_t CheckPairs(const TTdbStaticLink& link, std::u16string_view text);
  TTdbRelation* Relation(TTdbRltnIdx rltnIdx) const;
  std::u16string SpecOf(const TTdbLinkSide& side) const;
  TTdbSortNo IndexOver(TTdbRltnIdx rltnIdx, const std::vector<int16_t>& columns);
  int16_t Fail(int16_t code, std::initializer_list<TdbFormatArg> args) { return FServices.SetLastError(code, args); }

  TTdbCatalog& FCatalog;
  TTdbServices& FServices;
  TTdbRltnIdx FPrimaryRltnIdx = 0;
  TTdbRltnIdxSet FShowFiles;
  std::vector<TTdbStaticLink> FStaticLinks;
  std::array<TTdbAdlNode, 256> FModel;
  TTdbRltnIdxSet FActiveRelations;
  bool FValid = false;
};

}  // namespace tdb
