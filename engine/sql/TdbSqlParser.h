// Scanner and recursive-descent parser of the SQL dialect.
//
// TSqlParser reads UTF-16 text into command trees (TdbSqlCommand.h) and expression
// and condition trees (TdbExpression.h). It resolves no names. Every syntax error
// is an ESqlParser (code 56 as ETdbSqlUnexpectedToken) carrying the row, column and
// text of the line where the offending token starts; the trees built for the
// failing statement are freed.
//
// Backtracking takes a snapshot per attempt, and attempts that failed at a position
// are remembered, so nested parentheses parse in linear time. Nesting deeper than
// MaxNesting levels is refused with error 187 rather than exhausting the stack.
//
// A parser serves one parse job on one thread; its tables are constant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "TdbCommon.h"
#include "TdbSqlCommand.h"

namespace tdb {

enum TSqlTokenType : uint8_t {
  sqltAction, sqltAdd, sqltAll, sqltAlter, sqltAnd, sqltAny, sqltAs, sqltAsc, sqltAsterisk, sqltAt,
  sqltBetween, sqltBoth, sqltBy, sqltCascade, sqltCase, sqltCheck, sqltCollate, sqltColumn, sqltComma,
  sqltConstraint, sqltContains, sqltContaining, sqltCorresponding, sqltCreate, sqltCross, sqltDat,
  sqltDataType, sqltDefault, sqltDelete, sqltDesc, sqltDictionary, sqltDistinct, sqltDiv, sqltDivisor,
  sqltDot, sqltDrop, sqltElse, sqltEncryption, sqltEnd, sqltEndOfStatement, sqltEqual,
  sqltEqualOrGreater, sqltEqualOrLess, sqltEscape, sqltExcept, sqltExclamationMark, sqltExists,
  sqltFalse, sqltFor, sqltForeign, sqltFrom, sqltFull, sqltFulltextIndex, sqltGroup, sqltGreater,
  sqltHas, sqltHaving, sqltIdentifier, sqltIn, sqltIndex, sqltInner, sqltInsert, sqltIntersect,
  sqltInto, sqltIs, sqltJoin, sqltKey, sqltLeading, sqltLeftParenthesis, sqltLeft, sqltLess, sqltLevel,
  sqltLike, sqltMinus, sqltMod, sqltModify, sqltNo, sqltNot, sqltNotEqual, sqltNull, sqltNumber,
  sqltOn, sqltOr, sqltOrder, sqltOuter, sqltParameter, sqltPassword, sqltPipe, sqltPlus,
  sqltPrecision, sqltPrimary, sqltReference, sqltReferences, sqltRename, sqltRight,
  sqltRightParenthesis, sqltSelect, sqltSemicolon, sqltSet, sqltSome, sqltString, sqltTable, sqltThen,
  sqltTo, sqltTop, sqltTrailing, sqltTrue, sqltUnion, sqltUnique, sqltUpdate, sqltValues, sqltWhen,
  sqltWhere
};
constexpr int SqlTokenTypeCount = sqltWhere + 1;

// The token of a keyword (upper case), or sqltIdentifier.
TSqlTokenType FindKeyword(std::u16string_view upperText);
// The display text of a token in error messages ("<end of statement>", "SELECT").
std::u16string_view GetTokenText(TSqlTokenType token);

// The data type table.
bool FindSqlDataType(std::u16string_view name, TTdbSqlType& type);  // case-insensitive
std::u16string GetSqlTypeName(TTdbSqlType type);                     // first row's name
int8_t GetTdbType(TTdbSqlType type);                                  // column type code

// A syntax error: the message of `code`, and where it was found.
class ESqlParser : public ETdbCompilerError {
 public:
  ESqlParser(int16_t code, int32_t row, int32_t column, std::u16string_view desc, std::u16string line);
  ESqlParser(int16_t code, int32_t row, int32_t column, std::u16string line, std::initializer_list<TdbFormatArg> args);
  const std::u16string& GetDesc() const { return FDesc; }

 private:
  std::u16string FDesc;
};

class ETdbSqlUnexpectedToken : public ESqlParser {
 public:
  ETdbSqlUnexpectedToken(int32_t row, int32_t column, std::u16string_view tokenExpected, std::u16string line,
                         std::u16string tokenFound);
  const std::u16string& GetTokenExpected() const { return FTokenExpected; }
  const std::u16string& GetTokenFound() const { return FTokenFound; }

 private:
  std::u16string FTokenExpected;
  std::u16string FTokenFound;
};

class TSqlParser {
 public:
  static constexpr int MaxNesting = 200;
  // Joins open at once: a query reads at most 255 tables, so more joins than that
  // can never run (error 94, as for a FROM list of too many tables).
  static constexpr int MaxJoins = 255;

  TSqlParser() = default;
  const std::u16string& GetStatementText() const { return FStatementText; }
  void SetStatementText(std::u16string text) { FStatementText = std::move(text); }
  bool GetIsOdbcCompatible() const { return FIsOdbcCompatible; }
  void SetIsOdbcCompatible(bool on) { FIsOdbcCompatible = on; }
  bool GetAllowLocalFormats() const { return FAllowLocalFormats; }
  void SetAllowLocalFormats(bool on) { FAllowLocalFormats = on; }
  // The locale's decimal separator accepted in numbers when local formats are on.
  void SetDecimalChar(char16_t c) { FDecimalChar = c; }

  void InitParsing();
  std::unique_ptr<TTdbSqlCommand> ParseFirstStatement();
  // nullptr at the end of the text.
  std::unique_ptr<TTdbSqlCommand> ParseNextStatement();
  std::unique_ptr<TTdbExpression> ParseExpression();
  std::unique_ptr<TTdbSearchCondition> ParseCondition();
  void ParseEnd();
  // From the first character: one factor (a parameter's value, for instance).
  std::unique_ptr<TTdbFactor> ParseParameter();

  // Where the current token is: 1-based row and column, and its line's text.
  int32_t GetLastTokenRow() const;
  int32_t GetLastTokenColumn() const;
  std::u16string GetCurrentStatementLine() const;
  TSqlTokenType GetLastTokenType() const { return FLastTokenType; }
  // Where the current token starts in the text and where the scan stands after it
  // (1-based), so that a caller can rewrite a token in place.
  int32_t GetLastTokenPos() const { return FLastTokenPos; }
  int32_t GetScanPos() const { return FStatementPos; }
  const std::u16string& GetLastTokenString() const { return FLastTokenString; }

  // Reads the next token (public for the scanner's tests).
  void NextToken();

 private:
  struct TSnapshot {
    int32_t StatementPos;
    TSqlTokenType LastTokenType;
    std::u16string LastTokenString;
    int32_t LastTokenPos;
    int32_t ParameterCount;
  };
  TSnapshot Save() const;
  void Restore(const TSnapshot& snapshot);

  // Scanner pieces.
  char16_t Peek(int offset = 0) const;
  void ScanQuoted(char16_t close, bool doubling, TSqlTokenType token);
  void ScanNumber();
  void ScanIdentifier();
  bool SkipComment();
  [[noreturn]] void RaiseCharacter(int32_t pos);

  // Errors at the current token.
  [[noreturn]] void RaiseUnexpected(std::u16string_view expected);
  [[noreturn]] void Raise(int16_t code, std::u16string_view desc);
  void Expect(TSqlTokenType token);
  bool Accept(TSqlTokenType token);
  bool IsName() const;
  std::u16string ExpectName(bool allowString = false);
  std::u16string ParseLabel();

  // Grammar.
  std::unique_ptr<TTdbSqlCommand> ParseStatement();
  std::unique_ptr<TTdbSqlQuery> ParseQuery();
  std::unique_ptr<TTdbSqlTableExpression> ParseTableExpression();
  std::unique_ptr<TTdbSqlTableTerm> ParseTableTerm();
  TTdbSqlSetOperation ParseSetOperation();
  std::unique_ptr<TTdbSqlTablePrimitive> ParseTablePrimitive();
  std::unique_ptr<TTdbSqlSelectExpression> ParseSelect();
  std::vector<std::u16string> ParseColumnList();
  TTdbSqlSortSpecification ParseSortSpec();
  std::unique_ptr<TTdbSqlTableReference> ParseTableReference();
  std::unique_ptr<TTdbSqlTableReference> ParseJoinedReference();
  void CountJoin();
  std::unique_ptr<TTdbSearchCondition> ParseSearchCondition();
  std::unique_ptr<TTdbBooleanFactor> ParseBooleanFactor();
  std::unique_ptr<TTdbBooleanFactor> ParsePredicate(bool isNot);
  bool AtParenthesisedQuery();
  std::unique_ptr<TTdbSqlQuery> ParseParenthesisedQuery();
  // At "(" that opens a query (a scalar sub-query among the factors): the query;
  // else nullptr with nothing read.
  std::unique_ptr<TTdbSqlQuery> TryParseParenthesisedQuery();
  std::unique_ptr<TTdbTerm> ParseTerm();
  std::unique_ptr<TTdbFactor> ParseFactor();
  std::unique_ptr<TTdbFactor> ParseSimpleFactor();
  std::unique_ptr<TTdbFactor> ParseCase();
  std::unique_ptr<TTdbFactor> ParseFunctionCall(const TSqlFunctionInfo& info);
  std::unique_ptr<TTdbFactor> ParseDataFunctionCall(const TTdbDataFunc& func);
  std::unique_ptr<TTdbFactor> ParseNumber();
  TTdbSqlColumnDefinition ParseDataType();
  TTdbSqlColumnDefinition ParseColumnDefinition();
  TTdbSqlTableOptions ParseTableOptions(bool isAlter);
  TTdbSqlConstraint ParseConstraintBody(std::u16string name);
  bool StartsConstraint() const;
  std::unique_ptr<TTdbSqlCommand> ParseCreate();
  std::unique_ptr<TTdbSqlCommand> ParseAlterTable();
  std::unique_ptr<TTdbSqlCommand> ParseDrop();
  std::unique_ptr<TTdbSqlCommand> ParseUpdateIndex();
  std::unique_ptr<TTdbSqlCommand> ParseInsert();
  std::unique_ptr<TTdbSqlCommand> ParseUpdate();
  std::unique_ptr<TTdbSqlCommand> ParseDelete();
  std::unique_ptr<TTdbExpression> ParsePlainColumn();

  // Guards recursion; one per nesting level entered.
  class TNesting {
   public:
    explicit TNesting(TSqlParser& parser);
    ~TNesting() { --FParser.FNesting; }

   private:
    TSqlParser& FParser;
  };
  // One per FROM item being read: the joins inside it, parenthesised or on either
  // side, build one tree that the plan and the tree's walks recurse along, so they
  // are counted together (and with those of the items enclosing a sub-query),
  // apart from the other nesting. The count given back when the item is read.
  class TJoinCount {
   public:
    explicit TJoinCount(TSqlParser& parser) : FParser(parser), FSaved(parser.FJoinDepth) {}
    ~TJoinCount() { FParser.FJoinDepth = FSaved; }

   private:
    TSqlParser& FParser;
    int FSaved;
  };

  bool FIsOdbcCompatible = false;
  bool FAllowLocalFormats = false;
  char16_t FDecimalChar = u'.';
  std::u16string FStatementText;
  int32_t FParameterCount = 0;
  int32_t FStatementPos = 1;
  std::u16string FLastTokenString;
  int32_t FLastTokenPos = 1;
  TSqlTokenType FLastTokenType = sqltEndOfStatement;
  int FNesting = 0;
  int FJoinDepth = 0;
  bool FNestingExceeded = false;  // never backtracked over
  // What "( search-condition )" gave at a position: nothing (it failed), or the
  // condition and where it ended. A position is tried once, however many ways of
  // reading the text around it are tried, so backtracking stays polynomial.
  struct TConditionAttempt {
    std::unique_ptr<TTdbSearchCondition> Condition;
    TSnapshot End;
  };
  std::unordered_map<int32_t, TConditionAttempt> FConditionAt;
};

}  // namespace tdb
