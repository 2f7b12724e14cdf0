// Stored SQL expressions (defaults, computed columns, checks) bound to the record
// of the table that owns them. Relies on the parser for the text, on the
// expression nodes for binding and evaluation, and on the process-wide relation
// list to find the table behind a relation index.
#include "TdbSqlCalculation.h"

#include <vector>

#include "TdbExpression.h"
#include "TdbRelation.h"
#include "TdbSqlParser.h"

namespace tdb {

namespace {

// The columns of one relation, read from a record buffer the caller sets before
// each evaluation.
class TRecordColumns : public TTdbSqlNameResolver {
 public:
  explicit TRecordColumns(TTdbRelation& relation) : FRelation(relation) {}
  void SetRecord(const uint8_t* record) { FRecord = record; }

  bool FindColumn(std::u16string_view qualifier, std::u16string_view column,
                  TTdbSqlColumnBinding& binding) const override {
    if (!qualifier.empty() && !FRelation.IsSameTableName(qualifier)) return false;
    int16_t fieldNo = column.empty() ? FRelation.GetRecordIdFieldNo() : FRelation.FindColumn(column, false);
    if (fieldNo <= 0) return false;
    const TTdbDataType* type = FRelation.GetColumnDef(fieldNo)->GetDataType();
    const int16_t kind = type->GetColumnType();
    // Their values are stored apart, after the record has been validated.
    if (kind == ctMemo || kind == ctWideMemo || kind == ctBlob)
      throw ETdbEngine(187, {u"memo and blob columns in a default, computed column or check (" +
                             std::u16string(column) + u")"});
    binding = {0, fieldNo, type};
    return true;
  }

  void ReadColumn(int16_t, int16_t fieldNo, TTdbDataValue& value) const override {
    const TTdbDataType* type = FRelation.GetColumnDef(fieldNo)->GetDataType();
    TTdbValue field;
    FRelation.GetFieldRef(FRecord, fieldNo, *field);
    if (type->IsNull(*field)) return type->GetNullableType(true)->SetNull(value);
    type->CopyTo(*field, value);
  }

 private:
  TTdbRelation& FRelation;
  const uint8_t* FRecord = nullptr;
};

TTdbRelation& RelationOf(const TTdbServices& services, uint8_t rltnIdx) {
  TTdbRelation* relation = TRelationList::GetSessionRelation(services.GetSessionHdl(), rltnIdx);
  if (!relation) throw ETdbEngine(88, {u"#" + TTdbRelation::Number(rltnIdx)});
  return *relation;
}

// What a stored expression needs once bound: the relation it reads, the reader of
// its record and the context its tree was prepared in.
struct TBinding {
  TBinding(TTdbRelation& relation, uint8_t rltnIdx) : Relation(&relation), RltnIdx(rltnIdx), Columns(relation) {
    Context.FAccessors = &Columns;
    Context.FVariables = &Variables;
  }
  bool IsFor(const TTdbServices& services, uint8_t rltnIdx) const {
    return rltnIdx == RltnIdx && TRelationList::GetSessionRelation(services.GetSessionHdl(), rltnIdx) == Relation;
  }
  TTdbRelation* Relation;
  uint8_t RltnIdx;
  TRecordColumns Columns;
  TTdbSqlVariableList Variables;
  TTplContext Context;
};

template <class TTree>
std::unique_ptr<TTree> ParseStored(const std::u16string& source);

template <>
std::unique_ptr<TTdbExpression> ParseStored<TTdbExpression>(const std::u16string& source) {
  TSqlParser parser;
  parser.SetStatementText(source);
  parser.InitParsing();
  std::unique_ptr<TTdbExpression> expression = parser.ParseExpression();
  parser.ParseEnd();
  return expression;
}

template <>
std::unique_ptr<TTdbSearchCondition> ParseStored<TTdbSearchCondition>(const std::u16string& source) {
  TSqlParser parser;
  parser.SetStatementText(source);
  std::unique_ptr<TTdbSearchCondition> condition = parser.ParseCondition();
  parser.ParseEnd();
  return condition;
}

// The tree of `source` bound to relation `rltnIdx`, made again only when the
// relation behind the index changed.
template <class TTree>
class TStoredTree {
 public:
  TTree& Bind(const TTdbServices& services, const std::u16string& source, uint8_t rltnIdx) {
    if (FTree && FBinding && FBinding->IsFor(services, rltnIdx)) return *FTree;
    FTree.reset();
    FBinding = std::make_unique<TBinding>(RelationOf(services, rltnIdx), rltnIdx);
    std::unique_ptr<TTree> tree = ParseStored<TTree>(source);
    tree->Prepare(FBinding->Context, services.GetCaseSensitive() ? 0 : tpoCaseInsensitive, nullptr);
    FTree = std::move(tree);
    return *FTree;
  }
  void SetRecord(const uint8_t* record) { FBinding->Columns.SetRecord(record); }
  void Reset() {
    FTree.reset();
    FBinding.reset();
  }

 private:
  std::unique_ptr<TBinding> FBinding;
  std::unique_ptr<TTree> FTree;
};

class TTdbSqlCalculation : public TTdbCalculation {
 public:
  TTdbSqlCalculation(TTdbServices& services, std::u16string source)
      : TTdbCalculation(std::move(source)), FServices(services) {}

  TTdbExpressionSyntax GetKind() const override { return tesViruzIZA; }
  std::unique_ptr<TTdbCalculation> Clone() const override {
    return std::make_unique<TTdbSqlCalculation>(FServices, FSource);
  }
  void Prepare(uint8_t rltnIdx, TTdbPrepareOptions) override {
    FResultType = FTree.Bind(FServices, FSource, rltnIdx).GetDataType();
    FUsedRelations.reset();
    FUsedRelations.set(rltnIdx);
  }
  void Unprepare() override { FTree.Reset(); }
  bool IsSame(const TTdbCalculation& other) const override {
    return other.GetKind() == tesViruzIZA && other.GetSource() == FSource;
  }
  void Calculate(TTdbDataValue&) override {
    throw ETdbEngine(187, {u"a column's calculation without its record"});
  }
  // Raises engine errors only, the kind the table turns into a result code.
  void Calculate(uint8_t rltnIdx, const uint8_t* recBuffer, TTdbDataValue& result) override {
    try {
      Prepare(rltnIdx, 0);
      FTree.SetRecord(recBuffer);
      TTdbRltnIdxSet read;
      TTdbDataValue& value = FTree.Bind(FServices, FSource, rltnIdx).Calculate(read);
      if (FResultType->IsNull(value)) return FResultType->GetNullableType(true)->SetNull(result);
      FResultType->CopyTo(value, result);
    } catch (const ETdbEngine&) {
      throw;
    } catch (const Exception& error) {
      throw ETdbEngine(52, {error.GetMessage()});
    }
  }

 private:
  TTdbServices& FServices;
  TStoredTree<TTdbExpression> FTree;
};

// A CHECK: violated only when the condition is FALSE (UNKNOWN passes, as SQL has it).
class TTdbSqlCondition : public TTdbCondition {
 public:
  TTdbSqlCondition(TTdbServices& services, std::u16string source)
      : TTdbCondition(std::move(source)), FServices(services) {}

  TTdbExpressionSyntax GetSyntax() const override { return tesViruzIZA; }
  std::unique_ptr<TTdbCondition> Clone() const override {
    return std::make_unique<TTdbSqlCondition>(FServices, FSource);
  }
  void Prepare(const TTdbRltnIdxSet&, uint8_t primaryRltnIdx, TTdbPrepareOptions) override {
    FTree.Bind(FServices, FSource, primaryRltnIdx);
  }
  void Unprepare() override { FTree.Reset(); }
  bool Evaluate() override { throw ETdbEngine(187, {u"a check without its record"}); }
  bool Evaluate(const TTdbRltnIdxSet&) override { return Evaluate(); }
  // The table calls this between taking and giving back its write lock, so
  // nothing is raised through it: a condition that cannot be evaluated for the
  // record is not satisfied (its error is recorded).
  bool Evaluate(uint8_t rltnIdx, const uint8_t* recBuffer) override {
    try {
      TTdbSearchCondition& condition = FTree.Bind(FServices, FSource, rltnIdx);
      FTree.SetRecord(recBuffer);
      TTdbRltnIdxSet read;
      return condition.EvaluateTruth(read) != ttFalse;
    } catch (const ETdbEngine& error) {
      FServices.SetLastError(error);
    } catch (const Exception& error) {
      FServices.SetLastError(52, {error.GetMessage()});
    }
    return false;
  }
  uint8_t FindBestIndexAndBounds(uint8_t, std::vector<uint8_t>&, std::vector<uint8_t>&) override {
    return NoIndexNo;
  }

 private:
  TTdbServices& FServices;
  TStoredTree<TTdbSearchCondition> FTree;
};

bool IsColumnToken(TSqlTokenType type) { return type == sqltIdentifier || type == sqltReference; }

}  // namespace

std::unique_ptr<TTdbCalculation> CreateSqlCalculation(TTdbServices& services, std::u16string source) {
  return std::make_unique<TTdbSqlCalculation>(services, std::move(source));
}

std::unique_ptr<TTdbCondition> CreateSqlCondition(TTdbServices& services, std::u16string source) {
  return std::make_unique<TTdbSqlCondition>(services, std::move(source));
}

void InstallSqlExpressions(TTdbServices& services) {
  services.SetOnCreateCalculation(
      [&services](TTdbExpressionSyntax kind, std::u16string_view source) -> std::unique_ptr<TTdbCalculation> {
        if (kind != tesViruzIZA) return nullptr;
        return CreateSqlCalculation(services, std::u16string(source));
      });
  services.SetOnCreateCondition(
      [&services](TTdbExpressionSyntax kind, std::u16string_view source) -> std::unique_ptr<TTdbCondition> {
        if (kind != tesViruzIZA) return nullptr;
        return CreateSqlCondition(services, std::u16string(source));
      });
}

void CheckSqlExpressionText(const std::u16string& source, bool isCondition) {
  if (isCondition) ParseStored<TTdbSearchCondition>(source);
  else ParseStored<TTdbExpression>(source);
}

std::u16string RenameColumnInSql(const std::u16string& source, const std::u16string& oldName,
                                 const std::u16string& newName) {
  struct TToken {
    TSqlTokenType Type;
    std::u16string Text;
    int32_t Start, End;  // 1-based, end exclusive
  };
  std::vector<TToken> tokens;
  TSqlParser scanner;
  scanner.SetStatementText(source);
  scanner.InitParsing();
  for (;;) {
    tokens.push_back({scanner.GetLastTokenType(), scanner.GetLastTokenString(), scanner.GetLastTokenPos(),
                      scanner.GetScanPos()});
    if (scanner.GetLastTokenType() == sqltEndOfStatement) break;
    scanner.NextToken();
  }
  std::u16string quoted = u"\"";
  for (char16_t c : newName) quoted += c == u'"' ? u"\"\"" : std::u16string(1, c);
  quoted += u'"';
  std::u16string result = source;
  // From the end, so the earlier positions stay valid. A name before "(" is a
  // function, before "." a table.
  for (size_t t = tokens.size(); t-- > 0;) {
    const TToken& token = tokens[t];
    if (!IsColumnToken(token.Type) || !EqualText(token.Text, oldName)) continue;
    const TSqlTokenType next = t + 1 < tokens.size() ? tokens[t + 1].Type : sqltEndOfStatement;
    if (next == sqltLeftParenthesis || next == sqltDot) continue;
    result.replace(size_t(token.Start - 1), size_t(token.End - token.Start), quoted);
  }
  return result;
}

}  // namespace tdb
