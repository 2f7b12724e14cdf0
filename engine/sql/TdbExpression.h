// Expression and condition nodes of the SQL dialect.
//
// The parser (TdbSqlParser) builds these trees; commands (TdbSqlCommand) own them.
// A node is created unprepared; Prepare binds its column names through the
// context's name resolver and types literals and parameters from the column they
// meet; then it is evaluated any number of times against the resolver's current
// row. Values are cells of the type system (TdbData.h); every node keeps its own
// cells, so evaluation allocates nothing for columns, literals and comparisons
// beyond what string values themselves need.
//
// Chains of the same precedence (a + b - c, a * b, a AND b, a OR b) are held as
// flat lists applied from left to right, so long chains neither nest nor recurse.
//
// Truth values are bytes: 0 TRUE, 1 FALSE, 2 UNKNOWN. A row qualifies only on TRUE.
//
// Ownership: a node owns its children (std::unique_ptr). The context, its resolver
// and its variable list are borrowed and must outlive the prepared tree. One thread
// uses a tree at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TdbData.h"
#include "TdbDefinitions.h"

namespace tdb {

class TTdbSqlQuery;
class TTdbSqlSubQueryComparison;
class TTdbSqlFulltextPredicate;
class TSqlLikePattern;

enum TTdbTruth : uint8_t { ttTrue = 0, ttFalse = 1, ttUnknown = 2 };

enum TTdbComparisonOperator : uint8_t {
  tcoNone, tcoIsNull, tcoIsNotNull, tcoEqual, tcoEqualNull, tcoUnequal, tcoLess, tcoLessOrEqual,
  tcoGreater, tcoGreaterOrEqual, tcoIn, tcoBetween, tcoLike, tcoHas, tcoContains, tcoFullTextRank,
  tcoExists
};

enum TSqlFactorSign : uint8_t { sfsNone, sfsMinus, sfsPlus };

enum TTdbSimpleFactorType : uint8_t {
  sftUnknown, sftFunction, sftExpression, sftLiteral, sftColumn, sftParameter, sftOuterReference
};

enum TFunctionId : uint8_t {
  sftAbs, sftAvg, sftCast, sftCeiling, sftChar_Length, sftChr, sftCount, sftCurrent_Date,
  sftCurrent_Time, sftCurrent_Timestamp, sftCurrentRecordId, sftDigitStr, sftExchange, sftExp,
  sftExtract, sftFillStr, sftFirst, sftFloor, sftSum, sftFrac, sftInt, sftLast, sftLen, sftLog,
  sftLower, sftTrimLeading, sftMax, sftMin, sftNTimes, sftRandom, sftRealVal, sftRound,
  sftTrimTrailing, sftSqrt, sftStr, sftSubString, sftTrim, sftUpper, sftPick, sftTrimBoth,
  sftExtractYear, sftExtractMonth, sftExtractDay, sftExtractWeekDay, sftExtractWeekDayName,
  sftExtractWeek, sftExtractHour, sftExtractMinute, sftExtractSecond, sftExtractMillisecond
};

// One row of the standard function table.
struct TSqlFunctionInfo {
  const char16_t* Name;
  TFunctionId Id;
  int8_t MinArgs;
  int8_t MaxArgs;
};
// The table in its lookup order; first match wins.
std::span<const TSqlFunctionInfo> SqlFunctionTable();
const TSqlFunctionInfo* FindSqlFunction(std::u16string_view name);  // case-insensitive
int FindFunction(TFunctionId id);  // row of the first entry with `id`, or -1
std::u16string GetFunctionName(TFunctionId id);  // EXTRACT parts by their part name

// The data functions borrowed from the procedural language.
enum TTdbDataFuncId : uint8_t {
  dfSin, dfCos, dfArcTan, dfAscii, dfPos, dfScan, dfLeftStr, dfRightStr, dfFillStr, dfHexStr,
  dfYear, dfMonth, dfWeek, dfNewGuid, dfDay, dfDayOfWeek, dfWeekDayNo, dfHour, dfMinute, dfSecond,
  dfMillisecond, dfCombineDateTime, dfMakeTime, dfMakeDate, dfMakeDateTime, dfTimeStr, dfDateStr,
  dfDateTimeStr
};
struct TTdbDataFunc {
  TTdbDataFuncId FId;
  const char16_t* FName;
  int8_t FMinParameters;
  int8_t FMaxParameters;
  int16_t FParameterColumnType;  // the column type given to untyped arguments
  int16_t FResultColumnType;
};
const TTdbDataFunc* FindDataFunc(std::u16string_view name);  // case-insensitive

// SQL spelling of a comparison operator ("" for those without one).
std::u16string_view FindComparisonString(TTdbComparisonOperator op);
// The operator that holds with the operands exchanged (a < b is b > a); any
// other operator is its own mirror.
TTdbComparisonOperator MirroredComparison(TTdbComparisonOperator op);
// The comparison that holds of two known values exactly where `op` does not
// (a < b against a >= b); tcoNone for an operator that is no such comparison.
TTdbComparisonOperator NegatedComparison(TTdbComparisonOperator op);

// ---------------------------------------------------------------------------
// What binding needs from the tables of a statement. The accessors of a session
// implement it; tests implement it over rows in memory.

struct TTdbSqlColumnBinding {
  int16_t RltnPos = -1;                      // position of the table in the statement
  int16_t FieldNo = -1;                      // column number in that table
  const TTdbDataType* DataType = nullptr;    // the column's type
};

class TTdbSqlNameResolver {
 public:
  virtual ~TTdbSqlNameResolver() = default;
  // Finds `column`, qualified by a table alias or internal name (`qualifier` empty:
  // any table of the statement).
  virtual bool FindColumn(std::u16string_view qualifier, std::u16string_view column,
                          TTdbSqlColumnBinding& binding) const = 0;
  // Reads the column's value of the current row of table `rltnPos` into `value`
  // (of the column's type; the cell becomes the caller's).
  virtual void ReadColumn(int16_t rltnPos, int16_t fieldNo, TTdbDataValue& value) const = 0;
  // Reads an integer column of the current row of table `rltnPos` in place, without
  // a value cell: 1 with `number` set, 0 for NULL, -1 when it cannot be read so
  // (the caller then goes through ReadColumn).
  virtual int ReadInteger(int16_t rltnPos, int16_t fieldNo, int64_t& number) const {
    (void)rltnPos, (void)fieldNo, (void)number;
    return -1;
  }
};

class TTdbSqlVariable;
// Asked for a name the statement's own tables do not have: gives the variable of
// an outer query's column, or nullptr.
using TOuterReferenceCallback =
    std::function<TTdbSqlVariable*(std::u16string_view qualifier, std::u16string_view column)>;

// Runs a sub-query for the current outer row and gives the values of its first
// result column (all rows: EXISTS needs only their count). Supplied by the
// statement; absent in contexts without sub-queries.
class TTdbSqlSubQueryRunner {
 public:
  virtual ~TTdbSqlSubQueryRunner() = default;
  // Opens the sub-query's tables and prepares it (both phases) in a context of its
  // own; names it cannot bind go to `outer`.
  virtual void Prepare(TTdbSqlQuery& query, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) = 0;
  virtual void Run(TTdbSqlQuery& query, const TTdbDataType*& firstColumnType,
                   std::vector<std::unique_ptr<TTdbValue>>& rows) = 0;
  // The first `columns` columns of the rows, row after row in `cells`, and their
  // types. A runner that keeps only the first column gives that alone.
  virtual void RunColumns(TTdbSqlQuery& query, size_t columns, std::vector<const TTdbDataType*>& types,
                          std::vector<std::unique_ptr<TTdbValue>>& cells) {
    types.assign(1, nullptr);
    if (columns != 1) throw ETdbEngine(57, u"");
    Run(query, types[0], cells);
  }
  // Whether the query gives any row for the current outer row.
  virtual bool HasRows(TTdbSqlQuery& query) {
    const TTdbDataType* type = nullptr;
    std::vector<std::unique_ptr<TTdbValue>> rows;
    Run(query, type, rows);
    return !rows.empty();
  }
  // After Prepare: the type of the query's first result column and the number of
  // its columns, or nullptr when the runner cannot tell before a run.
  virtual const TTdbDataType* GetColumnType(TTdbSqlQuery& query, size_t& columnCount) {
    (void)query;
    columnCount = 0;
    return nullptr;
  }
  // After Prepare: how many rows the query's tables hold (a join multiplies them),
  // what a plan weighs; -1 when the runner cannot tell.
  virtual int64_t GetRowEstimate(TTdbSqlQuery& query) {
    (void)query;
    return -1;
  }
  // After Prepare, once: the rows the run that bound an uncorrelated query gave,
  // as RunColumns gives them; false when there are none to give (a correlated
  // query, a run that failed, taken already).
  virtual bool TakeBoundRows(TTdbSqlQuery& query, size_t columns, std::vector<const TTdbDataType*>& types,
                             std::vector<std::unique_ptr<TTdbValue>>& cells) {
    (void)query, (void)columns, (void)types, (void)cells;
    return false;
  }
  // Lets go of what Prepare made for `query`, which is not run again unless
  // prepared anew (its owner's binding has gone).
  virtual void Forget(TTdbSqlQuery& query) { (void)query; }
};

// A named cell: a parameter of a statement or the outer value a correlated
// sub-query reads.
class TTdbSqlVariable {
 public:
  explicit TTdbSqlVariable(std::u16string name) : FName(std::move(name)) {}
  const std::u16string& GetName() const { return FName; }
  const TTdbDataType* GetDataType() const { return FDataType; }
  void SetDataType(const TTdbDataType* dataType) { FDataType = dataType; }
  bool HasValue() const { return FHasValue; }
  TTdbDataValue& GetValue() { return *FValue; }
  // Copies `value` of `type` into the cell, converted to the variable's type.
  void SetValue(const TTdbDataValue& value, const TTdbDataType* type);
  void Clear();
  // An outer query's column: the tables it is read from (kept alive by the outer
  // statement) and its place there, so that a key can take its stored image
  // from the outer row directly. Null tables: the variable has no such column.
  struct TColumnSource {
    const TTdbSqlNameResolver* Tables = nullptr;
    int16_t RltnPos = -1;
    int16_t FieldNo = -1;
  };
  void SetColumnSource(const TColumnSource& source) { FColumnSource = source; }
  const TColumnSource& GetColumnSource() const { return FColumnSource; }

 private:
  std::u16string FName;
  const TTdbDataType* FDataType = nullptr;
  TColumnSource FColumnSource;
  TTdbValue FValue;
  bool FHasValue = false;
};

class TTdbSqlVariableList {
 public:
  TTdbSqlVariable* Find(std::u16string_view name) const;  // case-insensitive
  TTdbSqlVariable& Add(std::u16string name);
  int GetCount() const { return int(FItems.size()); }
  TTdbSqlVariable& GetItem(int index) { return *FItems[index]; }

 private:
  std::vector<std::unique_ptr<TTdbSqlVariable>> FItems;
};

// What preparation binds against. All pointers are borrowed.
struct TTplContext {
  const TTdbSqlNameResolver* FAccessors = nullptr;
  TTdbSqlVariableList* FVariables = nullptr;
  TTdbSqlSubQueryRunner* FSubQueries = nullptr;
  char16_t FDecimalChar = u'.';
  // Counts the evaluations of the query bound in this context. What a sub-query
  // computed belongs to one of them: the next one (a new execution, or a new row
  // of a query further out) computes it again.
  uint32_t FRunNo = 0;
  // Nothing writes to a table while one evaluation runs (a query; not the SET
  // values of an UPDATE, computed between its writes): what a sub-query's tables
  // hold may be gathered once for the whole evaluation.
  bool FReadOnly = false;
};


class TTdbSyntaxNode;
class TTdbSyntaxNodeVisitor {
 public:
  virtual ~TTdbSyntaxNodeVisitor() = default;
  virtual void PerformOperation(TTdbSyntaxNode& node) = 0;
};

// Base of every node: the structural text (one form per node kind, with names,
// operators and literal values) serves equality and the tests' golden trees.
class TTdbSyntaxNode {
 public:
  virtual ~TTdbSyntaxNode() = default;
  virtual void TreeText(std::u16string& out) const = 0;
  std::u16string GetTreeText() const;
  // Visits this node and then every child, depth first.
  virtual void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) = 0;
};

class TTdbExpression;
class TTdbSearchCondition;
class TTdbFunction;

// ---------------------------------------------------------------------------
// Values and arithmetic.

class TTdbFactor : public TTdbSyntaxNode {
 public:
  virtual std::unique_ptr<TTdbFactor> Clone() const = 0;
  virtual void SqlText(std::u16string& out) const = 0;
  virtual void Prepare(TTplContext& context, TTdbPrepareOptions options,
                       const TOuterReferenceCallback& outer) = 0;
  // Computes the value (of the type before the sign) and adds the tables read; the
  // cell returned belongs to the node and stays valid until its next evaluation.
  virtual TTdbDataValue& DoCalculate(TTdbRltnIdxSet& rltnIdxs) = 0;
  virtual bool IsAggregated() const { return false; }
  virtual bool IsConstant() const { return false; }
  virtual bool IsColumnName() const { return false; }
  virtual bool IsLiteral() const { return false; }
  virtual bool IsParam() const { return false; }
  virtual bool IsOuterReference() const { return false; }
  virtual void ReplaceAlias(std::u16string_view alias, std::u16string_view internalName) = 0;
  virtual void SetReferenceExpression(const TTdbExpression*) {}
  virtual void ConvertColumnsToOuterRefs() {}
  virtual void ResetAggregations() {}
  virtual void CalcAggregations() {}

  TSqlFactorSign GetSign() const { return FSign; }
  void SetSign(TSqlFactorSign sign) { FSign = sign; }
  const TTdbDataType* GetDataType() const { return FDataType; }
  bool IsSyntacticallyEqual(const TTdbFactor& other) const;
  std::u16string GetSqlText() const;

  // The value of the current row with the sign applied (a cell of the node).
  TTdbDataValue& Calculate(TTdbRltnIdxSet& rltnIdxs);

 protected:
  // Called at the end of each Prepare: types the sign (error 44 when the type has
  // no unary minus).
  void PrepareSign();
  const TTdbDataType* FUnsignedType = nullptr;
  void SignText(std::u16string& out) const;
  void CopySignFrom(const TTdbFactor& source) { FSign = source.FSign; }
  TSqlFactorSign FSign = sfsNone;
  const TTdbDataType* FDataType = nullptr;
  TTdbValue FValue;
};

// factor {(* / DIV MOD) factor}
class TTdbTerm : public TTdbSyntaxNode {
 public:
  explicit TTdbTerm(std::unique_ptr<TTdbFactor> factor);
  void Append(TTdbDataBinaryOperator op, std::unique_ptr<TTdbFactor> factor);
  std::unique_ptr<TTdbTerm> Clone() const;
  void SqlText(std::u16string& out) const;
  void TreeText(std::u16string& out) const override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer);
  TTdbDataValue& Calculate(TTdbRltnIdxSet& rltnIdxs);
  TTdbFactor& GetFactor(int index) { return *FFactors[index].Operand; }
  int GetFactorCount() const { return int(FFactors.size()); }
  const TTdbDataType* GetDataType() const { return FDataType; }

 private:
  friend class TTdbExpression;
  struct TItem {
    TTdbDataBinaryOperator Op;  // unused for the first item
    std::unique_ptr<TTdbFactor> Operand;
  };
  std::vector<TItem> FFactors;
  std::vector<const TTdbDataType*> FStepTypes;  // result type after each operator
  const TTdbDataType* FDataType = nullptr;
  TTdbValue FValue;
  TTdbValue FScratch;
};

// term {(+ -) term}
class TTdbExpression : public TTdbSyntaxNode {
 public:
  explicit TTdbExpression(std::unique_ptr<TTdbTerm> term);
  static std::unique_ptr<TTdbExpression> CreateSimple(std::unique_ptr<TTdbFactor> factor);
  static std::unique_ptr<TTdbExpression> CreateLiteral(std::u16string_view text, int16_t columnType);
  void Append(TTdbDataBinaryOperator op, std::unique_ptr<TTdbTerm> term);
  std::unique_ptr<TTdbExpression> Clone() const;
  void SqlText(std::u16string& out) const;
  std::u16string GetSqlText() const;
  void TreeText(std::u16string& out) const override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer);
  // The value of the current row, in the expression's own cell.
  TTdbDataValue& Calculate(TTdbRltnIdxSet& rltnIdxs);
  TTdbDataValue& Calculate();
  const TTdbDataType* GetDataType() const { return FDataType; }
  bool IsSyntacticallyEqual(const TTdbExpression& other) const;

  // The single factor when the expression is nothing else (no operator).
  TTdbFactor* GetSimpleFactor() const;
  bool IsColumnName() const;
  bool IsAggregated() const;
  void ReplaceAlias(std::u16string_view alias, std::u16string_view internalName);
  void SetReferenceExpression(const TTdbExpression* reference);
  void ConvertColumnsToOuterRefs();
  void ResetAggregations();
  void CalcAggregations();
  void ForEachFactorPublic(const std::function<void(TTdbFactor&)>& f);

 private:
  struct TItem {
    TTdbDataBinaryOperator Op;  // unused for the first item
    std::unique_ptr<TTdbTerm> Operand;
  };
  template <class F> void ForEachFactor(F&& f) const;
  std::vector<TItem> FTerms;
  std::vector<const TTdbDataType*> FStepTypes;
  const TTdbDataType* FDataType = nullptr;
  TTdbValue FValue;
  TTdbValue FScratch;
};

// A literal, a column, a parameter, an outer reference, a parenthesised expression
// or a function call.
class TTdbSimpleFactor : public TTdbFactor {
 public:
  static std::unique_ptr<TTdbSimpleFactor> CreateColumn(std::u16string qualifier, std::u16string column);
  // A literal from its text; `columnType` -1 is NULL, 1/18 strings, 5 Boolean,
  // 6/13/17 date/time/timestamp texts, 20 and 3 numbers.
  static std::unique_ptr<TTdbSimpleFactor> CreateLiteral(std::u16string_view text, int16_t columnType);
  // A literal holding `value` of `type` (copied).
  static std::unique_ptr<TTdbSimpleFactor> CreateLiteral(const TTdbDataValue& value, const TTdbDataType* type);
  static std::unique_ptr<TTdbSimpleFactor> CreateParameter(std::u16string name);
  static std::unique_ptr<TTdbSimpleFactor> CreateExpression(std::unique_ptr<TTdbExpression> expression);
  static std::unique_ptr<TTdbSimpleFactor> CreateFunction(std::unique_ptr<TTdbFunction> function);

  TTdbSimpleFactorType GetType() const { return FType; }
  const std::u16string& GetQualifier() const { return FQualifier; }
  const std::u16string& GetColumnName() const { return FColumnName; }
  // "qualifier.column" or the column alone; for literals the text as written.
  std::u16string GetColumnNameOrLiteral() const;
  const std::u16string& GetParameterName() const { return FColumnName; }
  TTdbExpression* GetExpression() const { return FExpression.get(); }
  TTdbFunction* GetFunction() const { return FSqlFunction.get(); }
  const TTdbSqlColumnBinding& GetBinding() const { return FBinding; }
  const TTdbDataValue& GetLiteralValue() { return *FLiteralValue; }
  // A bound column's integer of the current row read in place, its table added to
  // `rltnIdxs`: as TTdbSqlNameResolver::ReadInteger answers.
  int ReadInteger(int64_t& number, TTdbRltnIdxSet& rltnIdxs) const;
  // What a column was bound against at Prepare (its binding's RltnPos counts there).
  const TTdbSqlNameResolver* GetResolver() const { return FContext ? FContext->FAccessors : nullptr; }
  TTdbSqlVariable* GetVariable() const { return FVariable; }

  std::unique_ptr<TTdbFactor> Clone() const override;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  TTdbDataValue& DoCalculate(TTdbRltnIdxSet& rltnIdxs) override;
  bool IsAggregated() const override;
  bool IsConstant() const override;
  bool IsColumnName() const override { return FType == sftColumn && FSign == sfsNone; }
  bool IsLiteral() const override { return FType == sftLiteral; }
  bool IsParam() const override { return FType == sftParameter; }
  bool IsOuterReference() const override { return FType == sftOuterReference; }
  void ReplaceAlias(std::u16string_view alias, std::u16string_view internalName) override;
  void SetReferenceExpression(const TTdbExpression* reference) override { FReference = reference; }
  void ConvertColumnsToOuterRefs() override;
  void ResetAggregations() override;
  void CalcAggregations() override;

 private:
  TTdbSimpleFactor() = default;
  void PrepareColumn(TTplContext& context, const TOuterReferenceCallback& outer);
  void PrepareLiteral(const TTplContext& context, TTdbPrepareOptions options);
  void PrepareParameter(TTplContext& context);
  // The column a bare literal or parameter is compared with, or nullptr.
  const TTdbDataType* ReferenceColumnType() const;

  TTdbSimpleFactorType FType = sftUnknown;
  std::u16string FQualifier;
  std::u16string FColumnName;       // column, parameter name or literal text
  int16_t FLiteralColumnType = -1;  // kind of a literal as written
  const TTdbDataType* FLiteralType = nullptr;
  mutable TTdbValue FLiteralValue;  // read by the const text forms
  std::unique_ptr<TTdbExpression> FExpression;
  std::unique_ptr<TTdbFunction> FSqlFunction;
  TTdbSqlVariable* FVariable = nullptr;
  const TTplContext* FContext = nullptr;
  TTdbSqlColumnBinding FBinding;
  const TTdbExpression* FReference = nullptr;  // borrowed, the other side of a comparison
  bool FWasOuterColumn = false;  // an outer reference made from a column (prints as one)
};

// ---------------------------------------------------------------------------
// Functions.

class TTdbFunction : public TTdbSyntaxNode {
 public:
  void AddArgument(std::unique_ptr<TTdbExpression> argument) { FArgumentList.push_back(std::move(argument)); }
  TTdbExpression& GetArgument(int index) const { return *FArgumentList[index]; }
  int GetArgumentCount() const { return int(FArgumentList.size()); }
  const TTdbDataType* GetResultType() const { return FResultType; }

  virtual std::unique_ptr<TTdbFunction> Clone() const = 0;
  virtual void SqlText(std::u16string& out) const = 0;
  virtual bool IsAggregation() const { return false; }
  bool IsAggregated() const;
  virtual bool IsConstant() const;
  virtual void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer);
  virtual void DoCalculate(TTdbDataValue& result, TTdbRltnIdxSet& rltnIdxs) = 0;
  virtual void ResetAggregations();
  virtual void CalcAggregations();
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  void ReplaceAlias(std::u16string_view alias, std::u16string_view internalName);
  void ConvertColumnsToOuterRefs();

 protected:
  void CopyArgumentsTo(TTdbFunction& target) const;
  // The arguments' values of the current row; false when one is NULL.
  bool CalculateArguments(std::vector<TTdbDataValue*>& values, TTdbRltnIdxSet& rltnIdxs);
  void ArgumentsText(std::u16string& out) const;       // "a, b"
  void ArgumentsTreeText(std::u16string& out) const;   // " (a) (b)"
  std::vector<std::unique_ptr<TTdbExpression>> FArgumentList;
  const TTdbDataType* FResultType = nullptr;
  char16_t FDecimalChar = u'.';
};

class TSqlStdFunction : public TTdbFunction {
 public:
  explicit TSqlStdFunction(TFunctionId id) : FSqlFunction(id) {}
  TFunctionId GetFunctionId() const { return FSqlFunction; }
  std::unique_ptr<TTdbFunction> Clone() const override;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  bool IsAggregation() const override;
  bool IsConstant() const override;
  void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  void DoCalculate(TTdbDataValue& result, TTdbRltnIdxSet& rltnIdxs) override;
  void ResetAggregations() override;
  void CalcAggregations() override;
  // Adds one row's value `v` of the argument (of the argument's type) to the
  // aggregate, as CalcAggregations does with the value it computes.
  void AddAggregateValue(TTdbDataValue& v);
  // Adds `rows` rows whose argument is `v` each: a COUNT counts them at once.
  void AddAggregateRows(int64_t rows, TTdbDataValue& v);

 protected:
  TFunctionId FSqlFunction;
  // Aggregate accumulators.
  TTdbValue FValue1;
  const TTdbDataType* FDataType1 = nullptr;
  int64_t FCount = 0;
  double FSum = 0;  // AVG
  bool FHasValue = false;
  // SUM, MIN and MAX of an integer argument keep their value as a number here
  // rather than in a cell: no type lookup or conversion per row.
  bool FIntegerAggregate = false;
  int64_t FInteger = 0;

 private:
  void CalculateScalar(TTdbDataValue& result, TTdbRltnIdxSet& rltnIdxs);
  void AggregateInteger(int64_t v);
};

class TSqlCastFunction : public TSqlStdFunction {
 public:
  TSqlCastFunction(std::unique_ptr<TTdbExpression> argument, const TTdbDataType* targetType,
                   std::u16string targetTypeText);
  std::unique_ptr<TTdbFunction> Clone() const override;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  void DoCalculate(TTdbDataValue& result, TTdbRltnIdxSet& rltnIdxs) override;

 private:
  const TTdbDataType* FTargetType;
  std::u16string FTargetTypeText;  // the data type as written, for SqlText
};

// CURRENTRECORDID(table): the record id of the table's current row (read from the
// table's record-id column through the resolver).
class TSqlCurrentRecordIdFunction : public TSqlStdFunction {
 public:
  explicit TSqlCurrentRecordIdFunction(std::u16string tableName);
  std::unique_ptr<TTdbFunction> Clone() const override;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  void DoCalculate(TTdbDataValue& result, TTdbRltnIdxSet& rltnIdxs) override;

 private:
  std::u16string FTableName;
  const TTplContext* FContext = nullptr;
  TTdbSqlColumnBinding FBinding;
};

class TVevavOzFunction : public TTdbFunction {
 public:
  explicit TVevavOzFunction(const TTdbDataFunc& dataFunc) : FDataFunc(&dataFunc) {}
  std::unique_ptr<TTdbFunction> Clone() const override;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  void DoCalculate(TTdbDataValue& result, TTdbRltnIdxSet& rltnIdxs) override;
  bool IsConstant() const override;

 private:
  const TTdbDataFunc* FDataFunc;
};

// CASE WHEN c THEN e ... [ELSE e] END; the ELSE is one THEN more than WHENs.
class TTdbSqlCaseOperation : public TTdbFactor {
 public:
  void AddWhen(std::unique_ptr<TTdbSearchCondition> when, std::unique_ptr<TTdbExpression> then);
  void SetElse(std::unique_ptr<TTdbExpression> elseExpression);
  std::unique_ptr<TTdbFactor> Clone() const override;
  void SqlText(std::u16string& out) const override;
  void TreeText(std::u16string& out) const override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  TTdbDataValue& DoCalculate(TTdbRltnIdxSet& rltnIdxs) override;
  bool IsAggregated() const override;
  void ReplaceAlias(std::u16string_view alias, std::u16string_view internalName) override;
  void ConvertColumnsToOuterRefs() override;
  void ResetAggregations() override;
  void CalcAggregations() override;

 private:
  std::vector<std::unique_ptr<TTdbSearchCondition>> FWhenConditions;
  std::vector<std::unique_ptr<TTdbExpression>> FThenExpressions;
};

// ---------------------------------------------------------------------------
// Conditions.

class TTdbSqlValueSet {
 public:
  void AddExpression(std::unique_ptr<TTdbExpression> expression) { FExpressions.push_back(std::move(expression)); }
  TTdbExpression& GetExpressions(int index) const { return *FExpressions[index]; }
  int GetExpressionCount() const { return int(FExpressions.size()); }
  std::unique_ptr<TTdbSqlValueSet> Clone() const;
  void SqlText(std::u16string& out) const;
  void TreeText(std::u16string& out) const;

 private:
  std::vector<std::unique_ptr<TTdbExpression>> FExpressions;
};

class TTdbBooleanFactor : public TTdbSyntaxNode {
 public:
  TTdbBooleanFactor() = default;
  // A parenthesised condition, negated when `isNot`.
  static std::unique_ptr<TTdbBooleanFactor> CreateSearchCondition(std::unique_ptr<TTdbSearchCondition> condition,
                                                                  bool isNot);
  // left op [right]; BETWEEN takes the lower bound as `rightEx`.
  static std::unique_ptr<TTdbBooleanFactor> CreateComparison(TTdbComparisonOperator op,
                                                             std::unique_ptr<TTdbExpression> left,
                                                             std::unique_ptr<TTdbExpression> right = nullptr,
                                                             std::unique_ptr<TTdbExpression> rightEx = nullptr);

  virtual std::unique_ptr<TTdbBooleanFactor> Clone() const;
  virtual void SqlText(std::u16string& out) const;
  std::u16string GetSqlText() const {
    std::u16string out;
    SqlText(out);
    return out;
  }
  void TreeText(std::u16string& out) const override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  virtual void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer);
  virtual TTdbTruth DoEvaluate(TTdbRltnIdxSet& rltnIdxs);
  virtual void ReplaceAlias(std::u16string_view alias, std::u16string_view internalName);
  virtual void ConvertColumnsToOuterRefs();
  virtual void Normalize();
  bool IsAggregated() const;

  TTdbComparisonOperator GetComparisonOperator() const { return FComparisonOperator; }
  void SetComparisonOperator(TTdbComparisonOperator op) { FComparisonOperator = op; }
  bool GetIsNot() const { return FIsNot; }
  void SetIsNot(bool isNot) { FIsNot = isNot; }
  char16_t GetLikeEscapeChar() const { return FLikeEscapeChar; }
  void SetLikeEscapeChar(char16_t c) { FLikeEscapeChar = c; }
  TTdbExpression* GetExpressionLeft() const { return FExpressionLeft.get(); }
  TTdbExpression* GetExpressionRight() const { return FExpressionRight.get(); }
  TTdbExpression* GetExpressionRightEx() const { return FExpressionRightEx.get(); }
  TTdbSearchCondition* GetSearchCondition() const { return FSearchCondition.get(); }
  std::unique_ptr<TTdbSearchCondition> ExtractSearchCondition() { return std::move(FSearchCondition); }
  void SetValueSet(std::unique_ptr<TTdbSqlValueSet> valueSet) { FValueSet = std::move(valueSet); }
  TTdbSqlValueSet* GetValueSet() const { return FValueSet.get(); }
  void SetExpressionLeft(std::unique_ptr<TTdbExpression> e) { FExpressionLeft = std::move(e); }
  void SetExpressionRight(std::unique_ptr<TTdbExpression> e) { FExpressionRight = std::move(e); }
  void SetExpressionRightEx(std::unique_ptr<TTdbExpression> e) { FExpressionRightEx = std::move(e); }

  bool Evaluate(TTdbRltnIdxSet& rltnIdxs) { return DoEvaluate(rltnIdxs) == ttTrue; }

  // An integer column compared with a literal or parameter of an integer kind, the
  // commonest filter of a scan: found at Prepare and evaluated as two numbers, the
  // column's read in place, with no value cells or type dispatch per row. Kept with
  // the operands and operator it was found for: if either is replaced later the
  // general path answers.
  struct TIntegerTest {
    const TTdbExpression* Left = nullptr;
    const TTdbExpression* Right = nullptr;
    TTdbComparisonOperator FoundFor = tcoNone;
    const TTdbSimpleFactor* Column = nullptr;
    TTdbSimpleFactor* Constant = nullptr;
    TTdbComparisonOperator Op = tcoNone;  // with the column on the left
    // A literal's number, read once: only a parameter is read per row.
    bool Fixed = false;
    bool FixedNull = false;
    int64_t FixedNumber = 0;

    // The constant's number now (a parameter's as bound): false for NULL. Raises
    // 161 for a parameter without a value, as reading it anywhere else does.
    bool ReadConstant(int64_t& number) const {
      number = FixedNumber;
      return Fixed ? !FixedNull : ReadParameter(number);
    }
    bool ReadParameter(int64_t& number) const;
    // Whether `column` `op` `constant` holds, `op` one of the six found.
    static bool Holds(TTdbComparisonOperator op, int64_t column, int64_t constant) {
      switch (op) {
        case tcoEqual: return column == constant;
        case tcoUnequal: return column != constant;
        case tcoLess: return column < constant;
        case tcoLessOrEqual: return column <= constant;
        case tcoGreater: return column > constant;
        default: return column >= constant;  // tcoGreaterOrEqual: no other is found
      }
    }
  };
  // The factor's integer test while it still stands for the factor as it is, or
  // null (not such a comparison, or its operands replaced since Prepare). The
  // truth of the factor is then the test's, negated under NOT.
  const TIntegerTest* GetIntegerTest() const {
    const TIntegerTest& test = FIntegerTest;
    return test.Column && test.Left == FExpressionLeft.get() && test.Right == FExpressionRight.get() &&
                   test.FoundFor == FComparisonOperator && !FSearchCondition
               ? &test
               : nullptr;
  }
  static TTdbTruth Negate(TTdbTruth t) { return t == ttUnknown ? t : t == ttTrue ? ttFalse : ttTrue; }

 protected:
  void CopyTo(TTdbBooleanFactor& target) const;
  TTdbTruth Compare(TTdbComparisonOperator op, TTdbDataValue& left, const TTdbDataType* leftType,
                    TTdbDataValue& right, const TTdbDataType* rightType) const;
  void CheckComparable(const TTdbExpression& a, const TTdbExpression& b) const;

  std::unique_ptr<TTdbExpression> FExpressionLeft;
  std::unique_ptr<TTdbExpression> FExpressionRight;
  std::unique_ptr<TTdbExpression> FExpressionRightEx;
  std::unique_ptr<TTdbSqlValueSet> FValueSet;
  std::unique_ptr<TTdbSearchCondition> FSearchCondition;
  TTdbPrepareOptions FOptions = 0;
  bool FIsNot = false;
  TTdbComparisonOperator FComparisonOperator = tcoNone;
  char16_t FLikeEscapeChar = 0;

 private:
  TTdbTruth EvaluateLike(TTdbDataValue& left, TTdbDataValue& right);
  bool SameLikePattern(const TTdbDataValue& right, const TTdbDataType* rightType) const;
  void RememberLikePattern(const TTdbDataValue& right, const TTdbDataType* rightType);
  std::unique_ptr<TSqlLikePattern> FLikePattern;  // the last pattern matched, read
  // What FLikePattern was read from, when that was a text: its type and stored characters.
  const TTdbDataType* FLikePatternType = nullptr;
  std::vector<uint8_t> FLikePatternChars;
  TTdbTruth EvaluateHas(TTdbDataValue& left, TTdbDataValue& right);
  void PrepareOperands(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer);
  void CheckTypes() const;
  void ApplyJokers(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer);

  TIntegerTest FIntegerTest;
  void PrepareIntegerTest();
  // False when the general path must answer; else the truth in `result`.
  bool EvaluateIntegerTest(TTdbRltnIdxSet& rltnIdxs, TTdbTruth& result);
};

// CONTAINS (text IN columns): answered by the full-text machinery, which is not
// part of this layer; evaluating one here raises error 187.
class TTdbSqlFulltextPredicate : public TTdbBooleanFactor {
 public:
  struct TSearchColumn {
    std::u16string Table;   // empty when not given
    std::u16string Column;  // "*" for all columns
  };
  void AddSearchColumn(std::u16string table, std::u16string column);
  std::unique_ptr<TTdbBooleanFactor> Clone() const override;
  void SqlText(std::u16string& out) const override;
  void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) override;
  TTdbTruth DoEvaluate(TTdbRltnIdxSet& rltnIdxs) override;

 private:
  std::vector<TSearchColumn> FSearchColumns;
};

// factor AND factor AND ...
class TTdbBooleanTerm : public TTdbSyntaxNode {
 public:
  explicit TTdbBooleanTerm(std::unique_ptr<TTdbBooleanFactor> factor) { Append(std::move(factor)); }
  void Append(std::unique_ptr<TTdbBooleanFactor> factor) { FFactors.push_back(std::move(factor)); }
  int GetFactorCount() const { return int(FFactors.size()); }
  TTdbBooleanFactor& GetFactor(int index) const { return *FFactors[index]; }
  std::unique_ptr<TTdbBooleanFactor> ReplaceFactor(int index, std::unique_ptr<TTdbBooleanFactor> factor);
  std::unique_ptr<TTdbBooleanTerm> Clone() const;
  void SqlText(std::u16string& out) const;
  void TreeText(std::u16string& out) const override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  TTdbTruth Evaluate(TTdbRltnIdxSet& rltnIdxs);

 private:
  friend class TTdbSearchCondition;
  std::vector<std::unique_ptr<TTdbBooleanFactor>> FFactors;
};

// term OR term OR ...
class TTdbSearchCondition : public TTdbSyntaxNode {
 public:
  explicit TTdbSearchCondition(std::unique_ptr<TTdbBooleanTerm> term) { Append(std::move(term)); }
  static std::unique_ptr<TTdbSearchCondition> CreateSimple(std::unique_ptr<TTdbBooleanFactor> factor);
  void Append(std::unique_ptr<TTdbBooleanTerm> term) { FTerms.push_back(std::move(term)); }
  int GetTermCount() const { return int(FTerms.size()); }
  TTdbBooleanTerm& GetTerm(int index) const { return *FTerms[index]; }
  // AND-appends `other` (as a parenthesised factor when it has several terms).
  void AppendFactor(std::unique_ptr<TTdbSearchCondition> other);
  // The single factor when the condition is nothing else.
  TTdbBooleanFactor* GetSingleFactor() const;

  std::unique_ptr<TTdbSearchCondition> Clone() const;
  void SqlText(std::u16string& out) const;
  std::u16string GetSqlText() const;
  void TreeText(std::u16string& out) const override;
  void TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) override;
  bool IsSyntacticallyEqual(const TTdbSearchCondition& other) const;
  void Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer);
  TTdbTruth EvaluateTruth(TTdbRltnIdxSet& rltnIdxs);
  bool Evaluate(TTdbRltnIdxSet& rltnIdxs) { return EvaluateTruth(rltnIdxs) == ttTrue; }
  bool Evaluate();
  void ReplaceAlias(std::u16string_view alias, std::u16string_view internalName);
  void ConvertColumnsToOuterRefs();
  bool IsAggregated() const;
  // The `index`-th full-text predicate (0-based, depth first), or nullptr.
  TTdbSqlFulltextPredicate* GetFullTextSearchCondition(int index);
  // Removes needless parentheses and rewrites A = B OR (A IS NULL AND B IS NULL)
  // into A tcoEqualNull B. Bottom-up; may replace this condition's content.
  void Optimize();

 private:
  bool TryEqualNullRewrite(int index);
  std::vector<std::unique_ptr<TTdbBooleanTerm>> FTerms;
};

// Clear or accumulate (for the current row) every aggregate function of a tree,
// each once; sub-queries keep their own.
void ResetAggregates(TTdbSyntaxNode& root);
void CalcAggregates(TTdbSyntaxNode& root);

// LIKE as the dialect defines it, over characters: `%` any run, `_` one character,
// literal runs compared by `collation` as whole runs of equal length. `%` followed
// by more pattern needs at least one character left (so '%%' does not match '').
// Iterative; an escape character that ends the pattern raises error 25.
bool SqlLikeMatches(std::u16string_view text, std::u16string_view pattern, char16_t escape,
                    const class TTdbCollation& collation);

// The same pattern read once and matched against many texts (a LIKE over a table
// reads its constant pattern for the first row only). Neither copied nor moved:
// the segments view the pattern it owns.
class TSqlLikePattern {
 public:
  TSqlLikePattern(std::u16string pattern, char16_t escape);
  TSqlLikePattern(const TSqlLikePattern&) = delete;
  TSqlLikePattern& operator=(const TSqlLikePattern&) = delete;
  bool Matches(std::u16string_view text, const TTdbCollation& collation) const;
  // The same for an 8-bit text in the collation's code page. Where the collation
  // matches the pattern's runs character by character, the text is matched in its
  // bytes: each pattern character is turned once into the set of bytes it
  // matches, so a text is never widened.
  bool MatchesAnsi(std::string_view text, const TTdbCollation& collation) const;
  bool Is(std::u16string_view pattern, char16_t escape) const { return pattern == FPattern && escape == FEscape; }
  char16_t GetEscape() const { return FEscape; }

 private:
  struct TItem {
    bool Single;              // `_`
    std::u16string_view Run;  // a literal run otherwise
    size_t FirstChar = 0;     // of the run, counted over every run of the pattern
  };
  using TSegment = std::vector<TItem>;
  using TByteSet = std::array<bool, 256>;
  static size_t SegmentLength(const TSegment& segment);
  // The matching walk, over any text: `runAt(item, at)` tells whether a literal
  // run matches at `at`, `findStart(item, from)` gives the first place from `from`
  // where it may start (the text's size when none).
  template <class TRunAt, class TFindStart>
  bool Walk(size_t textSize, TRunAt runAt, TFindStart findStart) const;
  // Whether `collation` matches the runs byte by byte; the answer (and the byte
  // sets when it is yes) is worked out once per collation, not once per text.
  bool UsesByteSets(const TTdbCollation& collation) const;
  void MakeByteSets(const TTdbCollation& collation) const;

  // The members of a byte set when it has at most three (a letter in its cases),
  // so that the text is scanned for them with memchr instead of byte by byte.
  struct TFewBytes {
    uint8_t Count = 0;  // 0: more than three, scan through the set
    std::array<uint8_t, 3> Byte{};
  };

  const std::u16string FPattern;
  const char16_t FEscape;
  std::vector<TSegment> FSegments;  // between the `%`, one more than there are
  size_t FRunChars = 0;
  // Per run character, the bytes it matches, for FByteCollation (made on first use).
  mutable std::vector<TByteSet> FByteSets;
  mutable std::vector<TFewBytes> FFewBytes;  // per run character, as FByteSets
  mutable const TTdbCollation* FByteCollation = nullptr;
  mutable const TTdbCollation* FCheckedCollation = nullptr;  // the last one asked about
  mutable bool FCheckedUsesByteSets = false;
};

// Exact search for one text in others (HAS, Pos, EXCHANGE), in time linear in
// both lengths: a plain search compares the part again at every place, which a
// long part over a memo makes quadratic. The caller keeps `part` alive.
class TSqlTextSearch {
 public:
  explicit TSqlTextSearch(std::u16string_view part);
  // The first place at or after `from` where the part starts, or npos.
  size_t Find(std::u16string_view text, size_t from = 0) const;

 private:
  std::u16string_view FPart;
  std::vector<uint32_t> FBorder;  // KMP: the longest proper border of each prefix
};

// The longest text a function builds (EXCHANGE): 64 Mi characters. Beyond it the
// function fails with error 43 instead of exhausting the memory.
constexpr size_t SqlMaxComputedText = size_t(1) << 26;

// The column type of a number token's text: 17 timestamp (has '_'), 6 date (two
// dots), 13 time (':'), else 20 or 3 by its form; three or more dots raise 41.
int16_t ClassifySqlNumber(std::u16string_view text);

// A string type holding `length` characters in `collation`: a wide string, or a
// wide memo beyond the longest string.
const TTdbDataType* SqlTextType(int32_t length, const std::u16string& collation);

// The type of a value that may be NULL although its source column may not: a
// record id is never nullable (its NULL is the number 0, which a result could not
// tell apart), so such a value takes the nullable LongInt, which holds its numbers.
const TTdbDataType* SqlNullableType(const TTdbDataType* type);

// Texts shared by the nodes and the commands.
void AppendSqlName(std::u16string& out, std::u16string_view name);  // quoted when needed
void AppendSqlString(std::u16string& out, std::u16string_view text); // 'text' with '' doubled
bool EqualText(std::u16string_view a, std::u16string_view b);        // ASCII and umlauts without case
std::u16string UpperText(std::u16string_view text);                  // ASCII and umlauts

}  // namespace tdb
