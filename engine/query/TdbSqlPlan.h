// Query execution plans: the nested-loop walk over the tables of a SELECT.
//
// A plan is a tree of relation leaves (one table each, walked through its own
// accessor in record order, along an index restricted to a key range, or along a
// temporary index the plan made for itself in memory) and join
// nodes (cross, inner, left and full outer joins; a right join is built as a left
// join with its sides exchanged). `FindNext` positions every accessor on the next
// row combination that satisfies the WHERE condition. When the condition fails, the
// walk cuts back to the latest table among those that decided the failure: tables
// placed after it cannot change the outcome, so their remaining rows are skipped.
//
// TTdbQueryTables is the name resolver the query's expressions are bound against:
// table position n of the statement reads the current record of accessor n, or
// NULL while that table stands on the empty side of an outer join.
//
// Ownership: the plan owns its nodes. The tables object, its accessors and every
// condition handed to the plan are borrowed and must outlive it. One thread (the
// statement's) uses a plan and its tables.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TdbAccessor.h"
#include "TdbExpression.h"
#include "TdbSqlCommand.h"

namespace tdb {

class TTdbQueryTables : public TTdbSqlNameResolver {
 public:
  // Adds a table read through `accessor`; its position (from 0).
  int16_t Add(std::u16string name, std::u16string alias, TTdbAccessor& accessor);
  int16_t GetCount() const { return int16_t(FTables.size()); }
  TTdbAccessor& GetAccessor(int16_t pos) const { return *FTables[size_t(pos)].Accessor; }
  const std::u16string& GetName(int16_t pos) const { return FTables[size_t(pos)].Name; }
  // The table's position by alias or name, or -1.
  int16_t FindTable(std::u16string_view qualifier) const;
  void SetEmpty(int16_t pos, bool empty) { FTables[size_t(pos)].Empty = empty; }
  bool IsEmpty(int16_t pos) const { return FTables[size_t(pos)].Empty; }
  // The record the table stands on for a result row: 0 on the empty side.
  int32_t GetCurrentRecordNo(int16_t pos) const;

  bool FindColumn(std::u16string_view qualifier, std::u16string_view column,
                  TTdbSqlColumnBinding& binding) const override;
  void ReadColumn(int16_t rltnPos, int16_t fieldNo, TTdbDataValue& value) const override;
  int ReadInteger(int16_t rltnPos, int16_t fieldNo, int64_t& number) const override;
  // The integer of `type` stored at `position` of table `rltnPos`'s current record,
  // read in place: false (0) for NULL, and on the empty side of an outer join.
  bool ReadStoredInteger(int16_t rltnPos, const TTdbIntegerType& type, int32_t position, int64_t& number) const {
    const TTable& table = FTables[size_t(rltnPos)];
    if (table.Empty || !table.Accessor->IsValidRecord()) return number = 0, false;
    return type.ReadStored(table.Accessor->GetRecordPtrExc() + position, number);
  }
  // The same, the characters of a text kept in `store` (a result's row store),
  // which `value` then borrows (see TTdbDataType::CopyInto).
  void ReadColumn(int16_t rltnPos, int16_t fieldNo, TTdbDataValue& value, TTdbByteStore* store) const;

 private:
  struct TTable {
    std::u16string Name;
    std::u16string Alias;
    TTdbAccessor* Accessor;
    bool Empty = false;
  };
  std::vector<TTable> FTables;
};

// The most tables one query reads (their positions share a relation set).
constexpr int16_t KMaxQueryTables = 255;

// Step results of the nodes.
constexpr int16_t KStepFound = 1;
constexpr int16_t KStepExhausted = 2;
// The cut position that cuts nothing.
constexpr int16_t KNoCut = 0x7fff;

// One bound of an index level: an expression of constants and parameters,
// evaluated when the node is reset.
struct TTdbLevelBound {
  TTdbExpression* Lower = nullptr;
  TTdbExpression* Upper = nullptr;
  // The bounds may stand in for the comparisons that gave them: the index orders
  // this level exactly as those comparisons compare (see CanEnforce).
  bool MayEnforce = false;
  // Instead of Lower and Upper, on an index's first level only: one key range per
  // value (an IN list, or an OR of equalities of one column), walked one after the
  // other in key order, each key once.
  std::vector<TTdbExpression*> Points;
};

class TTdbQueryRelationNode;

// An accessor's failure inside a walk becomes the engine error it recorded.
[[noreturn]] void RaiseAccessError(TTdbAccessor& accessor, int16_t code);

// A temporary index a plan makes for one of its tables where none of the table's
// indexes fits the conditions that bound it: the ideal definition's key of every
// record, sorted in memory beside the record's number (and the record itself, when
// the table's records fit KMaxImageBytes). It is the plan's alone: nothing is
// written to the table, so it needs no lock, works on a read-only database and goes
// with the plan. It is built when first asked for and built again when the table's
// records have changed since (GetRecordsChangeCount; a relation that cannot tell is
// read again at every Reset of the plan).
//
// Ownership: owns its definition, keys and copies. The accessor (the table's in the
// plan) is borrowed and must outlive it. Used by the plan's thread only.
class TTdbQueryTempIndex {
 public:
  static constexpr size_t KMaxImageBytes = size_t(64) << 20;
  TTdbQueryTempIndex(TTdbAccessor& accessor, std::unique_ptr<TTdbSortDef> def);
  const TTdbSortDef& GetIndexDef() const { return *FDef; }
  bool IsBuilt() const { return FBuilt; }
  // Marks a new walk of the plan: a relation that cannot tell its changes is read again.
  void PlanReset() { FPlanReset = true; }
  // Builds the index unless what it holds still stands; the accessor is left before
  // its first row. Raises the accessor's error.
  void Refresh();
  // The entries [first, end) whose keys lie within the bounds (inclusive; null: open).
  std::pair<size_t, size_t> Range(const TTdbLongIndexInfo* lower, const TTdbLongIndexInfo* upper) const;
  size_t GetEntryCount() const { return FEntries.size(); }
  // Stands the accessor on the record of entry `at`. Raises the accessor's error.
  void StandOn(size_t at) const;

 private:
  struct TEntry {
    size_t Offset;  // of the item in FItems: the record number (4 bytes) and the key
    int32_t Size;
    int32_t Row;  // the record's place in FImages, -1 without images
  };
  void Build();
  int32_t RecordNoOf(const TEntry& entry) const;
  // The index files' item order over the definition (keys, then record numbers).
  bool ItemLess(const uint8_t* x, int32_t xSize, const uint8_t* y, int32_t ySize) const;

  TTdbAccessor& FAccessor;
  std::unique_ptr<TTdbSortDef> FDef;
  TTdbRelation::TIntegerKeyOrder FIntegerOrder;  // when every level is an integer
  TTdbKeyCompareParam FGeneralOrder;
  std::vector<uint8_t> FItems;
  std::vector<TEntry> FEntries;  // in key order
  std::vector<uint8_t> FImages;  // record images in record order, or empty
  size_t FRecordSize = 0;
  bool FBuilt = false;
  bool FKnowsChanges = false;
  uint64_t FChangeCount = 0;
  bool FPlanReset = false;
};

class TTdbQueryExecNode {
 public:
  virtual ~TTdbQueryExecNode() = default;
  // Positions the subtree before its first row combination.
  virtual void Reset() = 0;
  // Steps to the next combination: KStepFound or KStepExhausted. Leaves placed
  // after `cutPos` that already stand on a row report themselves exhausted.
  virtual int16_t FindNext(int16_t cutPos) = 0;
  // Puts every table of the subtree on (or off) the empty side of an outer join.
  virtual void SetEmpty(bool empty) = 0;
  // Appends the record numbers the subtree's tables stand on, in plan order.
  virtual void AppendRecordNos(std::vector<int32_t>& out) const = 0;
  // Appends the subtree's leaves in plan order.
  virtual void AppendLeaves(std::vector<TTdbQueryRelationNode*>& out) = 0;
  // The plan position of the subtree's first leaf.
  virtual int16_t GetFirstPlanPos() const = 0;
  // Finds `factor` in the ON condition of an inner join of the subtree and lets
  // the key range of `leaf` stand in for it while exact; false when none holds it.
  virtual bool SetEnforcedOnFactor(TTdbBooleanFactor*, const TTdbQueryRelationNode*) { return false; }
};

class TTdbQueryRelationNode : public TTdbQueryExecNode {
 public:
  TTdbQueryRelationNode(TTdbQueryTables& tables, int16_t tablePos) : FTables(tables), FTablePos(tablePos) {}
  int16_t GetTablePos() const { return FTablePos; }
  void SetPlanPos(int16_t planPos) { FPlanPos = planPos; }
  int16_t GetPlanPos() const { return FPlanPos; }
  // Walks index `indexNo` (reversed when asked) restricted by `bounds`, one entry
  // per leading level; an empty list walks the whole index.
  void SetIndexRange(TTdbIndexNo indexNo, std::vector<TTdbLevelBound> bounds, bool reverse);
  // Walks the entries of the plan's temporary index `index` (borrowed) restricted by
  // `bounds`. The first walk of the table scans it in record order instead: an index
  // costs more to make than one walk, and pays once the table is walked again (the
  // inner table of a join, for its second outer row; a sub-query or a statement run
  // again).
  void SetTempIndexRange(TTdbQueryTempIndex& index, std::vector<TTdbLevelBound> bounds);
  // Walks the table in record order (the default).
  void SetRecordOrder();
  int16_t GetIndexNo() const { return FIndexNo; }
  TTdbQueryTempIndex* GetTempIndex() const { return FTempIndex; }
  // How the table is walked, for a plan's description: "record order",
  // "index NAME" (with "reversed" and the number of levels bounded), "temporary
  // index (SPECIFICATION)".
  std::u16string DescribeAccess() const;
  // Whether the table walks an index forwards (its range, or the whole index).
  bool WalksIndexForward() const { return FIndexNo >= 0 && !FReverse && !HasPointRanges(); }
  bool HasPointRanges() const { return !FBounds.empty() && !FBounds[0].Points.empty(); }
  // After Reset: a NULL bound leaves the range without rows.
  bool HasNoRows() const { return FNoRows; }
  // True while the table stands on a row of a key range that holds exactly the
  // rows the comparisons of its bounds accept (every bound value went into the
  // key unchanged); never on the empty side of an outer join.
  bool IsRangeExact() const { return FRangeExact && !FNoRows && !FTables.IsEmpty(FTablePos); }
  // Walks the index chosen, or index `indexNo` in full when the table had none,
  // in the direction asked; false when the table walks another index.
  bool UseIndexOrder(TTdbIndexNo indexNo, bool reverse);

  void Reset() override;
  int16_t FindNext(int16_t cutPos) override;
  void SetEmpty(bool empty) override { FTables.SetEmpty(FTablePos, empty); }
  void AppendRecordNos(std::vector<int32_t>& out) const override;
  void AppendLeaves(std::vector<TTdbQueryRelationNode*>& out) override { out.push_back(this); }
  int16_t GetFirstPlanPos() const override { return FPlanPos; }

 private:
  // Reset and FindNext of a table with a temporary index.
  void ResetOnTempIndex();
  int16_t NextOnTempIndex(int16_t cutPos);
  // Sets the accessor's key range (or the temporary index's entries) from the
  // bounds; false when a bound is NULL (no row can then satisfy the condition that
  // gave it).
  bool ApplyRange();
  // ApplyRange for bounds of points: the key range of each value, in key order,
  // each key once, the first (or, walking backwards, the last) set; false when
  // every value is NULL.
  bool ApplyPointRanges(const TTdbSortDef& def);
  // Sets the next key range of the points to walk; false after the last.
  bool NextPointRange();
  // The definition of the index walked: the table's index or the temporary one.
  const TTdbSortDef* WalkedIndexDef() const;
  // Sets the range, on the accessor or in the temporary index; null bounds are open.
  void SetWalkRange(const TTdbLongIndexInfo* lower, const TTdbLongIndexInfo* upper);
  // The same through the bounds' texts, for an index whose file is not at hand.
  bool ApplyRangeAsText();
  // Whether the bound just stored into the key record for `level` reads back as
  // the very value `e` computed (no conversion, truncation or lost character).
  bool StoredExactly(const TTdbSortDef& def, size_t level, TTdbExpression& e, TTdbDataValue& value);
  // A bound that is nothing but a column of another table (the join's outer key,
  // or an enclosing query's column read by a sub-query): where both columns have
  // the same integer type its stored image goes into the key record as it lies.
  // 1 copied, 0 the value is NULL, -1 not so (calculate it).
  struct TColumnSource {
    const TTdbQueryTables* Tables = nullptr;  // whose table; null: none
    int16_t RltnPos = -1;
    int16_t FieldNo = -1;
  };
  int CopyColumnImage(TColumnSource source, int16_t columnNo);
  void FindColumnSources();

  TTdbQueryTables& FTables;
  int16_t FTablePos;
  int16_t FPlanPos = 0;
  int16_t FIndexNo = -1;  // -1: record order
  TTdbQueryTempIndex* FTempIndex = nullptr;  // the plan's, or null
  bool FOnTempIndex = false;  // this walk goes along it (else the table is scanned)
  int32_t FWalks = 0;         // walks begun over the plan's life
  size_t FTempAt = 0, FTempEnd = 0;  // this walk's entries of the temporary index
  bool FReverse = false;
  std::vector<TTdbLevelBound> FBounds;
  bool FStarted = false;
  bool FNoRows = false;
  bool FRangeExact = false;
  std::vector<uint8_t> FKeyRecord;  // scratch record the range keys are made from
  std::vector<TColumnSource> FColumnSources;  // per bound level, lower then upper; found at the first reset
  TTdbLongIndexInfo FRangeKeys[2];  // the range's lower and upper key, kept for their buffers
  std::vector<std::pair<TTdbLongIndexInfo, TTdbLongIndexInfo>> FPointRanges;  // ascending
  size_t FPointRangeAt = 0;  // the ranges walked so far, this one included
};

class TTdbQueryOperatorNode : public TTdbQueryExecNode {
 public:
  // `on` (borrowed, may be null) is evaluated for every pair the operands give.
  // For left and full joins it only decides which pairs match: it never removes a
  // row of the preserved side.
  TTdbQueryOperatorNode(TTdbJoinType joinType, std::unique_ptr<TTdbQueryExecNode> left,
                        std::unique_ptr<TTdbQueryExecNode> right, TTdbSearchCondition* on);
  void Reset() override;
  int16_t FindNext(int16_t cutPos) override;
  void SetEmpty(bool empty) override;
  void AppendRecordNos(std::vector<int32_t>& out) const override;
  void AppendLeaves(std::vector<TTdbQueryRelationNode*>& out) override;
  int16_t GetFirstPlanPos() const override { return FLeft->GetFirstPlanPos(); }
  bool SetEnforcedOnFactor(TTdbBooleanFactor* factor, const TTdbQueryRelationNode* leaf) override;

 private:
  bool OnHolds();
  int16_t NextUnmatchedRight();
  void MarkRightMatched();

  TTdbJoinType FJoinType;
  std::unique_ptr<TTdbQueryExecNode> FLeft;
  std::unique_ptr<TTdbQueryExecNode> FRight;
  TTdbSearchCondition* FOn;
  // Per factor of the ON condition's single AND term: the leaf whose exact key
  // range enforces it (inner joins only), or null.
  std::vector<const TTdbQueryRelationNode*> FOnEnforcedBy;
  bool FLeftValid = false;      // the left operand stands on a row
  bool FLeftMatched = false;    // ... that has had a partner
  bool FOuterPhase = false;     // full join: delivering the right rows nobody matched
  bool FDone = false;
  // The right operand's matched row combinations, by record numbers (the right
  // side is walked afresh for every left row, so positions would not identify them).
  std::set<std::vector<int32_t>> FMatchedRight;
  std::vector<int32_t> FScratch;
};

class TTdbQueryExecutionPlan {
 public:
  explicit TTdbQueryExecutionPlan(TTdbQueryTables& tables) : FTables(tables) {}
  TTdbQueryTables& GetTables() const { return FTables; }

  // Construction: a postfix build as the FROM clause is read.
  void BeginBuild();
  void AddRelation(int16_t tablePos);
  // Pops the right and the left operand and pushes their join.
  void AddOperator(TTdbJoinType joinType, TTdbSearchCondition* on);
  // The single node left becomes the tree; plan positions are numbered.
  void EndBuild();
  void SetSearchCondition(TTdbSearchCondition* condition) { FSearchCondition = condition; }
  // A factor of the condition's single AND term, or of the single AND term of an
  // inner join's ON condition, that the key range of `leaf` enforces whenever that
  // range is exact: it is then not evaluated.
  void SetEnforcedFactor(TTdbBooleanFactor* factor, const TTdbQueryRelationNode* leaf);

  // Raises the plain exception "Could not open indexes." when a table is to walk
  // an index that is missing or not open (never there, or deleted since the plan
  // chose it).
  void CheckIndexesOpen() const;

  // The walk (Reset checks the indexes first).
  void Reset();
  bool FindNext();
  int32_t GetRowAccessCount() const { return FRowAccessCount; }
  // The walk of a single table along an index range read to its end at once: the
  // range's record numbers are taken from the index in one pass, the records are
  // read in storage order into memory, and the rows are then visited in the
  // index's order, `accept` called for every row the condition accepts with the
  // tables standing on it. The same rows, order and access count as Reset and
  // FindNext to the end. False, having called nothing, when the plan is not such a
  // walk, the index cannot be read so, or the records would take too much memory.
  using TAcceptedRow = std::function<void()>;
  bool WalkRangeInBulk(const TAcceptedRow& accept);

  // Table positions in plan order.
  const std::vector<int16_t>& GetRltnIdxVector() const { return FRltnIdxVector; }
  int16_t GetRltnPos(int16_t tablePos) const;
  TTdbQueryRelationNode* FindRelation(int16_t tablePos) const;
  // The current record numbers of all tables in plan order (0: empty side).
  void GetRecordNos(std::vector<int32_t>& out) const;
  // A temporary index made for this plan alone, kept with it.
  TTdbQueryTempIndex& AdoptTemporaryIndex(std::unique_ptr<TTdbQueryTempIndex> index) {
    FTemporaryIndexes.push_back(std::move(index));
    return *FTemporaryIndexes.back();
  }
  size_t GetTemporaryIndexCount() const { return FTemporaryIndexes.size(); }
  // How each table is walked, in plan order: "NAME: ACCESS" (see
  // TTdbQueryRelationNode::DescribeAccess), joined by "; ".
  std::u16string Describe() const;
  // Bound expressions made for the plan (not taken from its conditions), kept
  // alive with it.
  void AdoptBoundExpression(std::unique_ptr<TTdbExpression> e) { FBoundExpressions.push_back(std::move(e)); }

 private:
  // Whether the row the tables stand on satisfies the condition; when not, `cut`
  // is the plan position to cut back to (KNoCut: nothing).
  bool Accepts(int16_t& cut);
  // Splits the condition's single AND term, at every Reset, into the integer
  // filters below and the factors left for the general evaluation.
  void CompileCondition();
  // A factor comparing an integer column of one of the plan's own tables with a
  // literal or parameter: the column's type and place in the record are looked up
  // once, and per row the number is read where it lies and compared. Such filters
  // run before the other factors: they are the cheapest to fail.
  struct TIntegerFilter {
    // The factor's own (see GetIntegerTest) when the constant is a parameter, read
    // per row; null for a literal, read once into ConstantKnown and Constant.
    const TTdbBooleanFactor::TIntegerTest* Test;
    const TTdbIntegerType* Type;
    int32_t Position;  // in the record
    int16_t TablePos;
    int16_t PlanPos;   // where a failure cuts back to
    TTdbComparisonOperator Op;  // the column on the left, a NOT of the factor applied
    bool ConstantKnown;         // not NULL
    int64_t Constant;
  };
  TTdbTruth EvaluateFilter(const TIntegerFilter& filter) const;
  // The rest of Accepts, past filters that gave no FALSE (`unknown`: one gave UNKNOWN).
  bool AcceptsBeyondFilters(bool unknown, int16_t& cut);
  // A factor of the term left to the general evaluation, with the leaf whose exact
  // key range may stand in for it (or null).
  struct TResidualFactor {
    TTdbBooleanFactor* Factor;
    const TTdbQueryRelationNode* EnforcedBy;
  };
  TTdbTruth EvaluateResidual(TTdbRltnIdxSet& deciding) const;
  // Raises 114 when a stop was asked while the statement runs.
  void CheckBreak();
  // The records of `recordNos` read in ascending numbers into `records` (room for
  // all of them), the record of recordNos[i] at i times the record size.
  void ReadInStorageOrder(TTdbAccessor& accessor, const std::vector<int32_t>& recordNos, uint8_t* records);
  std::vector<std::unique_ptr<TTdbQueryTempIndex>> FTemporaryIndexes;
  std::vector<std::unique_ptr<TTdbExpression>> FBoundExpressions;
  TTdbQueryTables& FTables;
  std::vector<std::unique_ptr<TTdbQueryExecNode>> FBuildingStack;
  std::unique_ptr<TTdbQueryExecNode> FRoot;
  std::vector<TTdbQueryRelationNode*> FLeaves;  // plan order
  std::vector<int16_t> FRltnIdxVector;
  std::vector<int16_t> FPlanPosOfTable;

  TTdbSearchCondition* FSearchCondition = nullptr;
  // Per factor of the condition's term: the leaf whose range enforces it, or null.
  std::vector<const TTdbQueryRelationNode*> FEnforcedBy;
  // The single AND term split by CompileCondition: empty both for a condition of
  // several terms, which is evaluated whole.
  std::vector<TIntegerFilter> FIntegerFilters;
  std::vector<TResidualFactor> FResidual;
  int16_t FLatestFilterPos = -1;  // the latest plan position a filter reads
  TTdbSearchCondition* FCompiledFor = nullptr;  // the condition split so
  int32_t FRowAccessCount = 0;
  TTdbServices* FServices = nullptr;  // of the first table: asked whether to stop
};

// Key bounds that every text of an 8-bit text column matching LIKE `pattern`
// (with `escape`) lies within, in the column's index order; either may be
// missing. False when the pattern's fixed start gives no safe bound (no fixed
// start, a wide column, an accent-sensitive locale collation, or a stem whose
// letters the collation may join with what follows).
struct TTdbLikeKeyBounds {
  std::u16string Lower, Upper;
  bool HasLower = false, HasUpper = false;
};
bool LikeKeyBounds(const TTdbStringType& column, std::u16string_view pattern, char16_t escape,
                   TTdbLikeKeyBounds& bounds);

// How a SELECT's plan chooses its access paths.
struct TTdbPlanOptions {
  bool AutoIndex = true;  // make a temporary index when none fits the condition
  bool UseIndexes = true;  // false: every table walks in record order
};

// Builds the plan of `select` (prepared against `tables`, whose positions follow
// the FROM clause's tables from left to right): the FROM references ordered by how
// well the conditions restrict them, each table's index and key range chosen from
// the WHERE condition and the ON conditions of inner joins.
std::unique_ptr<TTdbQueryExecutionPlan> BuildSelectPlan(TTdbSqlSelectExpression& select, TTdbQueryTables& tables,
                                                        const TTdbPlanOptions& options = {});

// A plan walking the single table of `tables` along the index and key range that
// fit `condition` (borrowed) best, or in record order, and testing `condition` on
// every row: the search of a filter list or of Locate.
std::unique_ptr<TTdbQueryExecutionPlan> BuildConditionPlan(TTdbSearchCondition& condition, TTdbQueryTables& tables,
                                                           const TTdbPlanOptions& options = {});

}  // namespace tdb
