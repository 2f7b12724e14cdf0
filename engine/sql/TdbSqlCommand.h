// Command trees of the SQL dialect: queries with their table expressions, INSERT,
// UPDATE, DELETE and the data definition statements.
//
// The parser builds one tree per statement; `Optimize` rewrites it once (a bare
// SELECT * of one table becomes TABLE name, which statements serve as a live view);
// `PreparePhase1` and `PreparePhase2` bind its expressions through the context
// (TdbExpression.h). Trees open and execute nothing: the statements do.
//
// Ownership: a command owns its whole tree. The context is borrowed for as long as
// the tree stays prepared. One thread uses a tree at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TdbCommon.h"
#include "TdbExpression.h"

namespace tdb {

class TTdbSqlQuery;
class TTdbSqlTableExpression;

// A preparation error of a command.
class ESqlCommand : public ETdbEngine {
 public:
  using ETdbEngine::ETdbEngine;
};

class TTdbSqlSortSpecification {
 public:
  TTdbSqlSortSpecification(std::u16string columnNameOrIdx, bool asc)
      : FColumnNameOrIdx(std::move(columnNameOrIdx)), FAsc(asc) {}
  const std::u16string& GetColumnNameOrIdx() const { return FColumnNameOrIdx; }
  void SetColumnNameOrIdx(std::u16string text) { FColumnNameOrIdx = std::move(text); }
  bool GetAsc() const { return FAsc; }
  void SqlText(std::u16string& out) const;
  void EngineText(std::u16string& out) const;  // ${NEV} or -${NEV}

 private:
  std::u16string FColumnNameOrIdx;
  bool FAsc;
};

class TTdbSqlSortSpecificationList {
 public:
  void Add(TTdbSqlSortSpecification spec) { FSortSpecifications.push_back(std::move(spec)); }
  int GetCount() const { return int(FSortSpecifications.size()); }
  TTdbSqlSortSpecification& GetItem(int index) { return FSortSpecifications[index]; }
  const TTdbSqlSortSpecification& GetItem(int index) const { return FSortSpecifications[index]; }
  void DeleteAt(int index) { FSortSpecifications.erase(FSortSpecifications.begin() + index); }
  void Clear() { FSortSpecifications.clear(); }
  std::u16string GetEngineText() const;  // items joined by ", "

 private:
  std::vector<TTdbSqlSortSpecification> FSortSpecifications;
};

enum TTdbJoinType : uint8_t {
  tjtNone, tjtCrossJoin, tjtInnerJoin, tjtLeftOuterJoin, tjtRightOuterJoin, tjtFullOuterJoin
};

class TTdbSqlTableReference {
 public:
  // A plain table.
  TTdbSqlTableReference(std::u16string tableName, std::u16string alias);
  // A join of `left` and `right`.
  TTdbSqlTableReference(TTdbJoinType joinType, std::unique_ptr<TTdbSqlTableReference> left,
                        std::unique_ptr<TTdbSqlTableReference> right,
                        std::unique_ptr<TTdbSearchCondition> condition);
  bool GetIsJoinedTable() const { return FIsJoinedTable; }
  TTdbJoinType GetJoinType() const { return FJoinType; }
  const std::u16string& GetTableName() const { return FTableName; }
  const std::u16string& GetTableAlias() const { return FTableAlias; }
  const std::u16string& GetInternalName() const { return FInternalName.empty() ? FTableName : FInternalName; }
  void SetInternalName(std::u16string name) { FInternalName = std::move(name); }
  TTdbSqlTableReference* GetLeft() const { return FSqlTableReferenceLeft.get(); }
  TTdbSqlTableReference* GetRight() const { return FSqlTableReferenceRight.get(); }
  TTdbSearchCondition* GetSearchCondition() const { return FSearchCondition.get(); }

  std::unique_ptr<TTdbSqlTableReference> Clone() const;
  void SqlText(std::u16string& out) const;
  void TreeText(std::u16string& out) const;
  // Calls `f(reference)` for every plain table, left to right.
  template <class F> void ForEachLeaf(F&& f) const {
    if (!FIsJoinedTable) return f(*this);
    FSqlTableReferenceLeft->ForEachLeaf(f);
    FSqlTableReferenceRight->ForEachLeaf(f);
  }
  template <class F> void ForEachLeaf(F&& f) {
    if (!FIsJoinedTable) return f(*this);
    FSqlTableReferenceLeft->ForEachLeaf(f);
    FSqlTableReferenceRight->ForEachLeaf(f);
  }
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor);
  void PreparePhase2(TTplContext& context, TTdbPrepareOptions options);
  void ReplaceAlias(std::u16string_view alias, std::u16string_view internalName);

 private:
  bool FIsJoinedTable;
  std::u16string FTableAlias;
  std::u16string FInternalName;
  std::u16string FTableName;
  TTdbJoinType FJoinType = tjtNone;
  std::unique_ptr<TTdbSqlTableReference> FSqlTableReferenceLeft;
  std::unique_ptr<TTdbSqlTableReference> FSqlTableReferenceRight;
  std::unique_ptr<TTdbSearchCondition> FSearchCondition;
};

// One element of a select list: *, t.* or an expression.
class TTdbSqlSelectElement {
 public:
  TTdbSqlSelectElement() = default;  // *
  explicit TTdbSqlSelectElement(std::u16string tableName) : FTableName(std::move(tableName)) {}
  explicit TTdbSqlSelectElement(std::unique_ptr<TTdbExpression> expression)
      : FScalarExpression(std::move(expression)) {}
  bool IsUnqualifiedAsterisk() const { return !FScalarExpression && FTableName.empty(); }
  bool IsQualifiedAsterisk() const { return !FScalarExpression && !FTableName.empty(); }
  bool IsScalarExpression() const { return FScalarExpression != nullptr; }
  const std::u16string& GetTableName() const { return FTableName; }
  TTdbExpression* GetScalarExpression() const { return FScalarExpression.get(); }

 private:
  std::u16string FTableName;
  std::unique_ptr<TTdbExpression> FScalarExpression;
};

// Base of the primaries of a table expression: a SELECT, or TABLE name, or a
// parenthesised table expression.
class TTdbSqlTablePrimitive {
 public:
  virtual ~TTdbSqlTablePrimitive() = default;
  virtual std::unique_ptr<TTdbSqlTablePrimitive> Clone() const = 0;
  virtual void SqlText(std::u16string& out) const = 0;
  virtual void TreeText(std::u16string& out) const = 0;
  virtual bool IsTrivial() const { return false; }
  virtual void Optimize() {}
  virtual void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) = 0;
  virtual void PreparePhase1(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) = 0;
  virtual void PreparePhase2(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) = 0;
  virtual void ReplaceAliases() {}
  virtual std::u16string GetTableListText() const = 0;
  virtual std::u16string GetAliasListText() const = 0;
};

class TTdbSqlTableSimplePrimitive : public TTdbSqlTablePrimitive {
 public:
  TTdbSqlTableSimplePrimitive(std::u16string tableName, std::u16string aliasName);
  explicit TTdbSqlTableSimplePrimitive(std::unique_ptr<TTdbSqlTableExpression> expression);
  ~TTdbSqlTableSimplePrimitive() override;
  const std::u16string& GetTableName() const { return FTableName; }
  const std::u16string& GetAliasName() const { return FAliasName.empty() ? FTableName : FAliasName; }
  TTdbSqlTableExpression* GetTableExpression() const { return FTableExpression.get(); }
  std::unique_ptr<TTdbSqlTableExpression> ExtractTableExpression() { return std::move(FTableExpression); }

  std::unique_ptr<TTdbSqlTablePrimitive> Clone() const override;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  void Optimize() override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  void PreparePhase1(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  void PreparePhase2(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  std::u16string GetTableListText() const override;
  std::u16string GetAliasListText() const override;

 private:
  std::u16string FTableName;
  std::u16string FAliasName;
  std::unique_ptr<TTdbSqlTableExpression> FTableExpression;
};

class TTdbSqlSelectExpression : public TTdbSqlTablePrimitive {
 public:
  void AddSelectElement(TTdbSqlSelectElement element, std::u16string label = {});
  int SelectElementCount() const { return int(FSelectElements.size()); }
  TTdbSqlSelectElement& GetSelectElement(int index) { return FSelectElements[index]; }
  const std::u16string& GetLabel(int index) const { return FLabelList[index]; }
  void AddTableReference(std::unique_ptr<TTdbSqlTableReference> reference);
  int GetTableReferenceCount() const { return int(FTableReferences.size()); }
  TTdbSqlTableReference& GetTableReference(int index) const { return *FTableReferences[index]; }
  void AddGroupByExpression(std::unique_ptr<TTdbExpression> expression);
  int GetGroupByCount() const { return int(FGroupByExpressions.size()); }
  TTdbExpression& GetGroupByExpression(int index) const { return *FGroupByExpressions[index]; }
  void SetSearchCondition(std::unique_ptr<TTdbSearchCondition> c) { FSearchCondition = std::move(c); }
  TTdbSearchCondition* GetSearchCondition() const { return FSearchCondition.get(); }
  std::unique_ptr<TTdbSearchCondition> ExtractSearchCondition() { return std::move(FSearchCondition); }
  void SetHavingCondition(std::unique_ptr<TTdbSearchCondition> c) { FHavingCondition = std::move(c); }
  TTdbSearchCondition* GetHavingCondition() const { return FHavingCondition.get(); }
  bool GetDistinct() const { return FDistinct; }
  void SetDistinct(bool distinct) { FDistinct = distinct; }
  int32_t GetTopCount() const { return FTopCount; }
  bool HasTop() const { return FHasTop; }
  void SetTopCount(int32_t count) { FTopCount = count, FHasTop = true; }
  bool IsAggregated() const;
  // The GROUP BY rule: every non-aggregated element of an aggregated SELECT is one
  // of the GROUP BY expressions (compared as bound trees); raises error 172.
  // Called once the elements are bound.
  void CheckGroupBy() const;
  void ReplaceAlias(std::u16string_view alias, std::u16string_view internalName);
  // Gives every plain table of FROM an internal name no other table of FROM and no
  // alias shares, so that a table named twice (a self-join) binds as two tables.
  // An unaliased table keeps its name when it is the only one so named; an aliased
  // one never keeps it (the alias hides it). Two tables under one alias raise
  // error 71.
  void AssignInternalNames();

  std::unique_ptr<TTdbSqlTablePrimitive> Clone() const override;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  bool IsTrivial() const override;
  void Optimize() override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  void PreparePhase1(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  void PreparePhase2(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  void ReplaceAliases() override;
  std::u16string GetTableListText() const override;
  std::u16string GetAliasListText() const override;
  std::u16string GetInternalNameListText() const;
  // The plain table at 0-based place `sequenceNo` of FROM (joins read left to
  // right), or nullptr.
  const TTdbSqlTableReference* FindTableReferenceBySequenceNo(int sequenceNo) const;

 private:
  std::vector<TTdbSqlSelectElement> FSelectElements;
  std::vector<std::u16string> FLabelList;
  std::vector<std::unique_ptr<TTdbSqlTableReference>> FTableReferences;
  std::unique_ptr<TTdbSearchCondition> FSearchCondition;
  std::vector<std::unique_ptr<TTdbExpression>> FGroupByExpressions;
  std::unique_ptr<TTdbSearchCondition> FHavingCondition;
  bool FDistinct = false;
  bool FHasTop = false;  // TOP 0 is a TOP of no rows, not "no TOP"
  int32_t FTopCount = 0;
};

// UNION / EXCEPT / INTERSECT carry these.
struct TTdbSqlSetOperation {
  bool FAll = false;
  std::optional<std::vector<std::u16string>> FCorrespondingFields;  // CORRESPONDING [BY (...)]
  void SqlText(std::u16string& out) const;
  void TreeText(std::u16string& out) const;
};

// primitive [INTERSECT term]
class TTdbSqlTableTerm {
 public:
  explicit TTdbSqlTableTerm(std::unique_ptr<TTdbSqlTablePrimitive> primitive) : FTablePrimitive(std::move(primitive)) {}
  TTdbSqlTablePrimitive& GetTablePrimitive() const { return *FTablePrimitive; }
  void SetTablePrimitive(std::unique_ptr<TTdbSqlTablePrimitive> p) { FTablePrimitive = std::move(p); }
  TTdbSqlTableTerm* GetTableTerm() const { return FTableTerm.get(); }
  void SetIntersect(TTdbSqlSetOperation operation, std::unique_ptr<TTdbSqlTableTerm> right);
  // ALL and CORRESPONDING of the INTERSECT with the right operand.
  const TTdbSqlSetOperation& GetOperation() const { return FOperation; }
  std::unique_ptr<TTdbSqlTableTerm> Clone() const;
  void SqlText(std::u16string& out) const;
  void TreeText(std::u16string& out) const;
  void Optimize();
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor);

 private:
  std::unique_ptr<TTdbSqlTablePrimitive> FTablePrimitive;
  std::unique_ptr<TTdbSqlTableTerm> FTableTerm;
  TTdbSqlSetOperation FOperation;
};

// term [(UNION | EXCEPT) expression]
class TTdbSqlTableExpression {
 public:
  explicit TTdbSqlTableExpression(std::unique_ptr<TTdbSqlTableTerm> term) : FTableTerm(std::move(term)) {}
  TTdbSqlTableTerm& GetTableTerm() const { return *FTableTerm; }
  TTdbSqlTableExpression* GetTableExpression() const { return FTableExpression.get(); }
  bool GetIsUnion() const { return FIsUnion; }
  void SetRight(bool isUnion, TTdbSqlSetOperation operation, std::unique_ptr<TTdbSqlTableExpression> right);
  // ALL and CORRESPONDING of the UNION or EXCEPT with the right operand.
  const TTdbSqlSetOperation& GetOperation() const { return FOperation; }
  // The single SELECT or TABLE primitive when the expression has no set operation.
  TTdbSqlTablePrimitive* GetSinglePrimitive() const;
  std::unique_ptr<TTdbSqlTableExpression> Clone() const;
  void SqlText(std::u16string& out) const;
  void TreeText(std::u16string& out) const;
  void Optimize();
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor);

 private:
  std::unique_ptr<TTdbSqlTableTerm> FTableTerm;
  std::unique_ptr<TTdbSqlTableExpression> FTableExpression;
  bool FIsUnion = false;
  TTdbSqlSetOperation FOperation;
};

// ---------------------------------------------------------------------------
// Commands.

class TTdbSqlCommand {
 public:
  virtual ~TTdbSqlCommand() = default;
  virtual void SqlText(std::u16string& out) const = 0;
  virtual void TreeText(std::u16string& out) const = 0;
  virtual void Optimize() {}
  virtual void TraverseDepthFirst(TTdbSyntaxNodeVisitor&) {}
  virtual void PreparePhase1(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer);
  virtual void PreparePhase2(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer);
  virtual bool RefersToTable(std::u16string_view tableName) const;
  std::u16string GetSqlText() const;
  std::u16string GetTreeText() const;
  bool IsSyntacticallyEqual(const TTdbSqlCommand& other) const { return GetTreeText() == other.GetTreeText(); }
  const std::u16string& GetTableName() const { return FTableName; }
  bool GetIsPrepared() const { return FIsPrepared; }

 protected:
  TTplContext* FContext = nullptr;
  std::u16string FTableName;
  bool FIsPrepared = false;
};

class TTdbSqlQuery : public TTdbSqlCommand {
 public:
  explicit TTdbSqlQuery(std::unique_ptr<TTdbSqlTableExpression> expression) : FTableExpression(std::move(expression)) {}
  TTdbSqlTableExpression& GetTableExpression() const { return *FTableExpression; }
  TTdbSqlSortSpecificationList& GetSortSpecificationList() { return FSortSpecificationList; }
  // The SELECT when the query is one SELECT, else nullptr.
  TTdbSqlSelectExpression* GetSelect() const;
  // TABLE name (after Optimize of a trivial query), else nullptr.
  TTdbSqlTableSimplePrimitive* GetTrivialTable() const;
  bool IsPrimitiveQuery() const { return FTableExpression->GetSinglePrimitive() != nullptr; }
  std::unique_ptr<TTdbSqlQuery> Clone() const;

  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  void Optimize() override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  void PreparePhase1(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  void PreparePhase2(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  bool RefersToTable(std::u16string_view tableName) const override;
  void ReplaceAliases();
  // Calls `f(primitive)` for every SELECT or TABLE primitive, left to right.
  void ForEachPrimitive(const std::function<void(TTdbSqlTablePrimitive&)>& f) const;

  // ORDER BY of a trivial TABLE query: each item as a 0-based column of the table
  // with `columnNames`, qualified at most by `internalName`; error 50 otherwise.
  std::vector<int> ResolveTableOrder(std::u16string_view internalName,
                                     const std::vector<std::u16string>& columnNames) const;

  // Correlated sub-queries: the outer values they read.
  struct TSqlOuterReference {
    int16_t FRltnIdx;
    int16_t FFieldNo;
    TTdbSqlVariable* FVariable;
  };
  bool IsCorrelated() const { return !FOuterReferences.empty(); }
  // The variable through which the query reads column `fieldNo` of the outer table
  // `rltnIdx` (made on first request).
  TTdbSqlVariable& AddOuterReference(int16_t rltnIdx, int16_t fieldNo, const TTdbDataType* type);
  // Copies the current outer values into the variables; a change marks the query
  // for recalculation.
  void UpdateOuterReferences(const TTdbSqlNameResolver& outer);
  bool MustRecalc() const { return FMustRecalc; }
  void OuterReferenceModified() { FMustRecalc = true; }
  void SetOnRecalc(std::function<void()> onRecalc) { FOnRecalc = std::move(onRecalc); }
  void Recalc();

 private:
  std::unique_ptr<TTdbSqlTableExpression> FTableExpression;
  TTdbSqlSortSpecificationList FSortSpecificationList;
  std::vector<TSqlOuterReference> FOuterReferences;
  TTdbSqlVariableList FOuterVariables;
  std::function<void()> FOnRecalc;
  bool FMustRecalc = false;
};

// The values of a sub-query's first column held as a sorted set of integers, so
// that an outer row's value is looked up rather than compared with every value.
// NULLs are only noted: they equal nothing, but leave a failed IN unknown.
class TTdbSqlIntegerKeys {
 public:
  // Whether values of `a` and of `b` compare as plain integers, exactly as a set
  // of them can follow: integer kinds whose NULL is not the value 0.
  static bool Fits(const TTdbDataType* a, const TTdbDataType* b);
  // Holds the values of `rows` (of `type`, which fits).
  void Assign(const std::vector<std::unique_ptr<TTdbValue>>& rows, const TTdbDataType* type);
  // `value` of `type` IN the values: TRUE, FALSE or (NULL involved) UNKNOWN.
  TTdbTruth In(const TTdbDataValue& value, const TTdbDataType* type) const;

 private:
  std::vector<int64_t> FKeys;  // sorted, each once
  bool FHasNull = false;
};

// Rows of two integer columns (K, V) as a set: for each key K the values V of
// its rows, as `y IN (SELECT V ... WHERE K = x)` would read them for each x. A
// row whose K is NULL matches no x; a NULL V is only noted for its K.
class TTdbSqlIntegerPairs {
 public:
  // Holds the pairs of `cells` (K and V of each row in turn, of `keyType` and
  // `valueType`, both fitting TTdbSqlIntegerKeys).
  void Assign(const std::vector<std::unique_ptr<TTdbValue>>& cells, const TTdbDataType* keyType,
              const TTdbDataType* valueType);
  // `value` IN the values V of the rows whose K equals `key`: FALSE without such
  // a row (a NULL key has none), else as TTdbSqlIntegerKeys::In over their V.
  TTdbTruth In(const TTdbDataValue& key, const TTdbDataType* keyType, const TTdbDataValue& value,
               const TTdbDataType* valueType) const;

 private:
  std::vector<std::pair<int64_t, int64_t>> FPairs;  // (K, V) of V not NULL, sorted, each once
  std::vector<int64_t> FKeys;                       // every K not NULL, sorted, each once
  std::vector<int64_t> FKeysOfNull;                 // the K of a NULL V, sorted, each once
};

// The values of a sub-query's first column as the enclosing query's current row
// sees them. The sub-query is bound and planned once with the enclosing query; its
// values are computed once per evaluation of that query (a new execution, or a
// new row of a query further out) and again for an outer row whose values it
// reads have changed. The query is borrowed from the node that owns it.
class TTdbSqlSubQueryValues {
 public:
  // Binds `query` in a context of its own; names it cannot bind are columns of
  // the query bound in `context` (outer references) or of one further out.
  void Prepare(TTdbSqlQuery& query, TTplContext& context, TTdbPrepareOptions options,
               const TOuterReferenceCallback& outer);
  // The values for the enclosing query's current row.
  const std::vector<std::unique_ptr<TTdbValue>>& Get(TTdbSqlQuery& query);
  // Whether there is any for it (EXISTS: no value is read).
  bool Exists(TTdbSqlQuery& query);
  // The values Get gives, as a set; only for a type that fits TTdbSqlIntegerKeys.
  const TTdbSqlIntegerKeys& GetIntegerKeys(TTdbSqlQuery& query);
  // Before Prepare: Get keeps the first two columns, row after row, instead of
  // the first alone; GetIntegerPairs then holds them as pairs.
  void KeepTwoColumns() { FColumns = 2; }
  // The rows Get gives as pairs; only for types that fit TTdbSqlIntegerKeys.
  const TTdbSqlIntegerPairs& GetIntegerPairs(TTdbSqlQuery& query);
  // Their type; nullptr before the first Get when the runner cannot tell.
  const TTdbDataType* GetType() const { return FType; }
  // The types of the columns kept, known once Get has run.
  const std::vector<const TTdbDataType*>& GetTypes() const { return FTypes; }
  TTplContext& GetContext() const { return *FContext; }

 private:
  // Whether what was computed last no longer holds for the current outer row.
  bool Stale(TTdbSqlQuery& query);
  void Computed(TTdbSqlQuery& query);
  TTplContext* FContext = nullptr;
  const TTdbDataType* FType = nullptr;
  size_t FColumns = 1;
  std::vector<const TTdbDataType*> FTypes;
  std::vector<std::unique_ptr<TTdbValue>> FRows;  // FColumns cells a row
  TTdbSqlIntegerKeys FKeys;
  TTdbSqlIntegerPairs FPairs;
  bool FKeysCurrent = false;  // FKeys or FPairs holds FRows
  bool FExists = false;
  bool FHaveRows = false;
  uint32_t FRowsRunNo = 0;  // the enclosing query's evaluation they were computed in
};

// left op ANY/SOME/ALL (query), left IN (query) and EXISTS (query). Owns the
// sub-query and, for an EXISTS or IN that may run as a semi-join, the query of its inner
// values made from it: the statement's sub-query runner binds both and knows them
// by address, so neither is replaced while the node lives. One thread.
class TTdbSqlSubQueryComparison : public TTdbBooleanFactor {
 public:
  TTdbSqlSubQueryComparison(TTdbComparisonOperator op, std::unique_ptr<TTdbExpression> left,
                            std::unique_ptr<TTdbSqlQuery> query, bool isAll);
  ~TTdbSqlSubQueryComparison() override;
  TTdbSqlQuery& GetSubQuery() const { return *FSubQuery; }
  bool GetIsAll() const { return FIsAll; }
  // How the last evaluation was answered: from the sub-query's rows (run for the
  // outer row, an index probe where it has one, or kept from the run before), or
  // by looking the outer value up in the set of the sub-query's values, gathered
  // once per evaluation of the enclosing query (an uncorrelated IN of integers; a
  // correlated EXISTS or IN of an integer key, as a semi-join).
  enum TAnswer : uint8_t { saNone, saRows, saValueSet };
  TAnswer GetLastAnswer() const { return FLastAnswer; }
  std::unique_ptr<TTdbBooleanFactor> Clone() const override;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  TTdbTruth DoEvaluate(TTdbRltnIdxSet& rltnIdxs) override;
  void Normalize() override;

 private:
  TTdbTruth Quantify(TTdbDataValue& left, const TTdbDataType* leftType,
                     const std::vector<std::unique_ptr<TTdbValue>>& rows);
  struct TSemiJoin;
  void PlanSemiJoin();
  bool SemiJoinChosen();
  bool SemiJoinAnswer(TTdbRltnIdxSet& rltnIdxs, TTdbTruth& result);
  TTdbTruth EvaluateIn(TTdbRltnIdxSet& rltnIdxs);
  std::unique_ptr<TTdbSqlQuery> FSubQuery;
  bool FIsAll;
  TTdbSqlSubQueryValues FValues;
  std::unique_ptr<TSemiJoin> FSemiJoin;  // EXISTS and IN only
  TAnswer FLastAnswer = saNone;
};

// (query) as a value: a scalar sub-query anywhere an expression may stand (in
// arithmetic, the select list, either side of a comparison, VALUES, SET). Its
// value is that of its single row, NULL without rows; more than one row is
// error 161, since no one value can be chosen among them. A query of more than
// one column is error 57.
class TTdbSqlScalarSubQuery : public TTdbFactor {
 public:
  explicit TTdbSqlScalarSubQuery(std::unique_ptr<TTdbSqlQuery> query) : FSubQuery(std::move(query)) {}
  TTdbSqlQuery& GetSubQuery() const { return *FSubQuery; }
  std::unique_ptr<TTdbFactor> Clone() const override;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override { visitor.PerformOperation(*this); }
  void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  TTdbDataValue& DoCalculate(TTdbRltnIdxSet& rltnIdxs) override;
  void ReplaceAlias(std::u16string_view, std::u16string_view) override {}

 private:
  std::unique_ptr<TTdbSqlQuery> FSubQuery;
  TTdbSqlSubQueryValues FValues;
  TTdbValue FCell;  // the value before the sign
};

class TTdbSqlInsertCommand : public TTdbSqlCommand {
 public:
  explicit TTdbSqlInsertCommand(std::u16string tableName) { FTableName = std::move(tableName); }
  void AddColumn(std::unique_ptr<TTdbExpression> column) { FColumns.push_back(std::move(column)); }
  void AddValue(std::unique_ptr<TTdbExpression> value) { FValues.push_back(std::move(value)); }
  int GetColumnCount() const { return int(FColumns.size()); }
  TTdbExpression& GetColumn(int index) const { return *FColumns[index]; }
  int GetValueCount() const { return int(FValues.size()); }
  TTdbExpression& GetValue(int index) const { return *FValues[index]; }
  void SetSourceQuery(std::unique_ptr<TTdbSqlQuery> query) { FSourceQuery = std::move(query); }
  TTdbSqlQuery* GetSourceQuery() const { return FSourceQuery.get(); }
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  void Optimize() override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  void PreparePhase2(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;

 private:
  std::vector<std::unique_ptr<TTdbExpression>> FColumns;
  std::vector<std::unique_ptr<TTdbExpression>> FValues;
  std::unique_ptr<TTdbSqlQuery> FSourceQuery;
};

class TTdbSqlUpdateCommand : public TTdbSqlCommand {
 public:
  explicit TTdbSqlUpdateCommand(std::u16string tableName) { FTableName = std::move(tableName); }
  // column = expression, or column = (query) when `subQuery` is given.
  void AddAssignment(std::unique_ptr<TTdbExpression> column, std::unique_ptr<TTdbExpression> expression,
                     std::unique_ptr<TTdbSqlQuery> subQuery);
  void SetSearchCondition(std::unique_ptr<TTdbSearchCondition> c) { FSearchCondition = std::move(c); }
  TTdbSearchCondition* GetSearchCondition() const { return FSearchCondition.get(); }
  int GetAssignmentCount() const { return int(FColumns.size()); }
  TTdbExpression& GetColumn(int index) const { return *FColumns[index]; }
  // The assigned expression, or nullptr where a sub-query is assigned.
  TTdbExpression* GetExpression(int index) const { return FExpressions[index].get(); }
  TTdbSqlQuery* GetSubQuery(int index) const { return FSubQueries[index].get(); }
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  void Optimize() override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  void PreparePhase2(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;

 private:
  std::vector<std::unique_ptr<TTdbExpression>> FColumns;
  std::vector<std::unique_ptr<TTdbExpression>> FExpressions;
  std::vector<std::unique_ptr<TTdbSqlQuery>> FSubQueries;
  std::unique_ptr<TTdbSearchCondition> FSearchCondition;
};

class TTdbSqlDeleteCommand : public TTdbSqlCommand {
 public:
  explicit TTdbSqlDeleteCommand(std::u16string tableName) { FTableName = std::move(tableName); }
  void SetSearchCondition(std::unique_ptr<TTdbSearchCondition> c) { FSearchCondition = std::move(c); }
  TTdbSearchCondition* GetSearchCondition() const { return FSearchCondition.get(); }
  std::unique_ptr<TTdbSearchCondition> ExtractSearchCondition() { return std::move(FSearchCondition); }
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  void Optimize() override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  void PreparePhase2(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;

 private:
  std::unique_ptr<TTdbSearchCondition> FSearchCondition;
};

// ---------------------------------------------------------------------------
// Data definition.

enum TTdbSqlType : uint8_t {
  sqlNone, sqlInteger, sqlSmallInt, sqlByte, sqlDouble, sqlChar, sqlVarChar, sqlTime, sqlDate,
  sqlTimeStamp, sqlBoolean, sqlAutoInc, sqlLongVarChar, sqlLongVarBinary, sqlWChar, sqlVarWChar,
  sqlLongVarWChar, sqlBigInt, sqlLink, sqlRelation, sqlEnum, sqlGuid
};

class TTdbSqlColumnDefinition {
 public:
  std::u16string FName;
  TTdbSqlType FSqlType = sqlNone;
  int32_t FSize = 0;
  int32_t FPrecision = 0;
  std::u16string FStringParam;  // collation, AUTOINC name, LINK/RELATION table, ENUM names
  bool FMayBeNull = true;
  bool FHasPrecision = false;   // given in parentheses
  bool FAutoIncUnique = false;  // AUTOINC ... UNIQUE
  std::unique_ptr<TTdbExpression> FExpression;
  bool FExpressionIsDefault = false;
  void DataTypeText(std::u16string& out) const;
  void SqlText(std::u16string& out) const;
  void TreeText(std::u16string& out) const;
  // The engine type of the column (for CAST and the definitions).
  const TTdbDataType* GetDataType() const;
};

struct TTdbSqlForeignKey {
  std::vector<std::u16string> FColumns;
  std::u16string FReferencedTable;
  std::vector<std::u16string> FReferencedColumns;
  uint8_t FDeleteAction = 0;  // 0 no action, 3 cascade
  uint8_t FUpdateAction = 0;
};

// A table constraint: CHECK, FOREIGN KEY, PRIMARY KEY or UNIQUE.
struct TTdbSqlConstraint {
  enum TKind : uint8_t { ckCheck, ckForeignKey, ckPrimaryKey, ckUnique } FKind = ckCheck;
  std::u16string FName;
  std::unique_ptr<TTdbSearchCondition> FCheck;
  std::vector<std::u16string> FColumns;
  TTdbSqlForeignKey FForeignKey;
  void SqlText(std::u16string& out) const;
};

struct TTdbSqlTableOptions {
  int32_t FLevel = 0;
  bool FHasLevel = false;
  int8_t FEncryption = 0;   // 0 Default .. 6 Rijndael
  bool FHasEncryption = false;
  std::u16string FPassword;
  bool FHasPassword = false;
  std::u16string FCollation;
  void SqlText(std::u16string& out) const;
};

class TTdbSqlCreateTableCommand : public TTdbSqlCommand {
 public:
  explicit TTdbSqlCreateTableCommand(std::u16string tableName) { FTableName = std::move(tableName); }
  TTdbSqlTableOptions FOptions;
  std::vector<TTdbSqlColumnDefinition> FColumns;
  std::vector<TTdbSqlConstraint> FConstraints;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
};

class TTdbSqlAlterTableCommand : public TTdbSqlCommand {
 public:
  explicit TTdbSqlAlterTableCommand(std::u16string tableName) { FTableName = std::move(tableName); }
  struct TAction {
    enum TKind : uint8_t { aaAddColumn, aaAddConstraint, aaDropConstraint, aaDropColumn, aaModifyColumn, aaRenameColumn } FKind;
    std::u16string FName;     // dropped, modified or renamed column or constraint
    std::u16string FNewName;  // RENAME ... TO
    TTdbSqlColumnDefinition FColumn;
    TTdbSqlConstraint FConstraint;
  };
  TTdbSqlTableOptions FOptions;
  std::vector<TAction> FActions;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
};

class TTdbSqlCreateIndexCommand : public TTdbSqlCommand {
 public:
  TTdbSqlCreateIndexCommand(std::u16string indexName, std::u16string tableName, bool unique)
      : FIndexName(std::move(indexName)), FUnique(unique) { FTableName = std::move(tableName); }
  std::u16string FIndexName;
  bool FUnique;
  TTdbSqlSortSpecificationList FColumns;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
};

class TTdbSqlCreateFulltextIndexCommand : public TTdbSqlCommand {
 public:
  TTdbSqlCreateFulltextIndexCommand(std::u16string indexName, std::u16string tableName)
      : FIndexName(std::move(indexName)) { FTableName = std::move(tableName); }
  std::u16string FIndexName;
  std::vector<std::u16string> FColumns;
  std::u16string FDictionary;
  bool FCreateDictionary = false;
  bool FUpdateDictionary = false;
  std::u16string FSeparators;
  bool FHasSeparators = false;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
};

class TTdbSqlUpdateIndexCommand : public TTdbSqlCommand {
 public:
  TTdbSqlUpdateIndexCommand(std::u16string tableName, std::u16string indexName, bool isFulltext)
      : FIndexName(std::move(indexName)), FIsFulltext(isFulltext) { FTableName = std::move(tableName); }
  std::u16string FIndexName;  // "*" for every index
  bool FIsFulltext;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
};

class TTdbSqlDropCommand : public TTdbSqlCommand {
 public:
  enum TKind : uint8_t { dkTable, dkIndex, dkFulltextIndex };
  TTdbSqlDropCommand(TKind kind, std::u16string tableName, std::u16string indexName)
      : FKind(kind), FIndexName(std::move(indexName)) { FTableName = std::move(tableName); }
  TKind FKind;
  std::u16string FIndexName;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
};

}  // namespace tdb
