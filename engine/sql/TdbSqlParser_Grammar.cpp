// Recursive-descent grammar of the SQL dialect: statements, queries, conditions,
// expressions and the data definition statements. See TdbSqlParser.h.
#include <charconv>
#include <memory>
#include <vector>

#include "TdbSqlParser.h"

namespace tdb {

namespace {

// Converts a token's text to int32 through ASCII: any code unit above 0x7F fails at once. Success
// needs the whole text consumed and a value within int32. For example, "42" gives 42, "12abc"
// fails because parsing stops before the end, "3000000000" fails the range check, and "" fails in
// from_chars. On failure it returns 0 with ok false.
int32_t ToInt32(std::u16string_view text, bool& ok) {
  std::string ascii;
  for (char16_t c : text) {
    if (c > 0x7F) return ok = false, 0;
    ascii += char(c);
  }
  // Parsing into int64 first lets values just outside int32 be rejected by the range test below.
  // Text too large even for int64 comes back from from_chars as an error instead.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
  ok = ec == std::errc() && p == ascii.data() + ascii.size() && v >= INT32_MIN && v <= INT32_MAX;
  return ok ? int32_t(v) : 0;
}

// A table qualifier keeps only its file name, without a final ".dat".
std::u16string StripQualifier(std::u16string name) {
  // Everything up to the last slash or backslash is dropped, then a trailing ".dat" if EqualText
  // matches it. For example, "data/Orders.dat" becomes "Orders", and "Orders" stays as it is.
  size_t slash = name.find_last_of(u"\\/");
  if (slash != std::u16string::npos) name.erase(0, slash + 1);
  if (name.size() >= 4 && EqualText(std::u16string_view(name).substr(name.size() - 4), u".dat"))
    name.resize(name.size() - 4);
  return name;
}

}  // namespace

// Each instance holds one level of FNesting until its destructor runs. Entering level 201 raises
// error 187.
TSqlParser::TNesting::TNesting(TSqlParser& parser) : FParser(parser) {
  if (++FParser.FNesting > MaxNesting) {
    FParser.FNestingExceeded = true;
    // The destructor of an object whose constructor throws never runs, so the increment is undone
    // here by hand. FNestingExceeded is set first so that the backtracking catch blocks rethrow
    // this error instead of trying another reading.
    --FParser.FNesting;
    FParser.Raise(187, u"nesting deeper than 200 levels");
  }
}

// A join tree of more joins than a query has tables could never run; refusing it
// here also bounds the depth the tree's walks recurse to.
void TSqlParser::CountJoin() {
  // FJoinDepth only grows here; TJoinCount puts back the saved value when the FROM item is
  // finished. So every join in one FROM item counts, including joins in items whose sub-queries
  // hold it, and the 256th join raises 94.
  if (++FJoinDepth > MaxJoins) {
    FNestingExceeded = true;  // no other reading of the text can help
    Raise(94, u"");
  }
}

// ---------------------------------------------------------------------------
// Helpers.

void TSqlParser::Expect(TSqlTokenType token) {
  // On a mismatch the error names the wanted token and the current token stays unread. On a match
  // the token is consumed.
  if (FLastTokenType != token) RaiseUnexpected(GetTokenText(token));
  NextToken();
}

// The non-throwing form of Expect: the token is consumed only when it matches.
bool TSqlParser::Accept(TSqlTokenType token) {
  if (FLastTokenType != token) return false;
  NextToken();
  return true;
}

// Both identifier tokens and reference tokens count as names wherever a name is expected.
bool TSqlParser::IsName() const { return FLastTokenType == sqltIdentifier || FLastTokenType == sqltReference; }

// With allowString, a string token may stand for the name, as the table names in FROM, INSERT,
// UPDATE and DDL allow. The name text is taken before NextToken replaces FLastTokenString.
std::u16string TSqlParser::ExpectName(bool allowString) {
  if (!IsName() && !(allowString && FLastTokenType == sqltString)) RaiseUnexpected(GetTokenText(sqltIdentifier));
  std::u16string name = FLastTokenString;
  NextToken();
  return name;
}

// Joins dotted names into one label, for example "a.b.c". Each part after a dot must itself be a
// name.
std::u16string TSqlParser::ParseLabel() {
  std::u16string label = ExpectName();
  while (FLastTokenType == sqltDot) {
    NextToken();
    label += u'.';
    label += ExpectName();
  }
  return label;
}

// ---------------------------------------------------------------------------
// Entry points.

void TSqlParser::InitParsing() {
  // Resets the scan to the start of FStatementText and clears the counters. The statement text and
  // the option flags are kept. Reading the first token here leaves every grammar method able to
  // assume that FLastTokenType holds the current token.
  FStatementPos = 1;
  FParameterCount = 0;
  FNesting = 0;
  FJoinDepth = 0;
  FNestingExceeded = false;
  // Cached attempts are keyed by text position, so entries from an earlier parse would match wrong
  // positions in the new one.
  FConditionAt.clear();
  NextToken();
}

// Starts a new parse. Calls that follow go to ParseNextStatement, which carries on from where this
// one stopped.
std::unique_ptr<TTdbSqlCommand> TSqlParser::ParseFirstStatement() {
  InitParsing();
  return ParseStatement();
}

// The previous statement ended at a semicolon or at the end of the text. For example, "SELECT
// ...;" leaves the end token, so the next call returns nullptr.
std::unique_ptr<TTdbSqlCommand> TSqlParser::ParseNextStatement() {
  if (FLastTokenType == sqltEndOfStatement) return nullptr;
  return ParseStatement();
}

// A left-associative chain of terms joined by + and -: "a - b + c" is appended in order as (a - b)
// + c. The scan is not reset here, so InitParsing must come before the first call on a text.
std::unique_ptr<TTdbExpression> TSqlParser::ParseExpression() {
  TNesting nesting(*this);
  auto expression = std::make_unique<TTdbExpression>(ParseTerm());
  for (;;) {
    TTdbDataBinaryOperator op;
    if (FLastTokenType == sqltPlus) op = dboPlus;
    else if (FLastTokenType == sqltMinus) op = dboMinus;
    else break;
    NextToken();
    expression->Append(op, ParseTerm());
  }
  return expression;
}

// Resets the scan and reads one signed factor from the start of the text. ParseEnd is not called,
// so the caller decides whether trailing text is an error.
std::unique_ptr<TTdbFactor> TSqlParser::ParseParameter() {
  InitParsing();
  return ParseFactor();
}

// Resets the scan and reads one OR/AND condition. As with ParseParameter, checking the end is left
// to ParseEnd.
std::unique_ptr<TTdbSearchCondition> TSqlParser::ParseCondition() {
  InitParsing();
  return ParseSearchCondition();
}

// Checks only; it consumes nothing. The error names "<end of statement>" as the expected token.
void TSqlParser::ParseEnd() {
  if (FLastTokenType != sqltEndOfStatement) RaiseUnexpected(GetTokenText(sqltEndOfStatement));
}

// ---------------------------------------------------------------------------
// Statements and queries.

std::unique_ptr<TTdbSqlCommand> TSqlParser::ParseStatement() {
  std::unique_ptr<TTdbSqlCommand> command;
  // The leading keyword chooses the statement. Any other token is read as a query, whose first
  // primitive must be SELECT, TABLE or "(".
  switch (FLastTokenType) {
    case sqltAlter: NextToken(); Expect(sqltTable); command = ParseAlterTable(); break;
    case sqltCreate: NextToken(); command = ParseCreate(); break;
    case sqltDelete: NextToken(); command = ParseDelete(); break;
    case sqltDrop: NextToken(); command = ParseDrop(); break;
    case sqltInsert: NextToken(); command = ParseInsert(); break;
    case sqltUpdate:
      NextToken();
      // UPDATE INDEX and UPDATE FULLTEXT INDEX rebuild indexes; any other UPDATE is a row update.
      command = FLastTokenType == sqltIndex || FLastTokenType == sqltFulltextIndex ? ParseUpdateIndex() : ParseUpdate();
      break;
    default: command = ParseQuery(); break;
  }
  // A statement ends at an optional ";" or at the end of the text. Anything else left over is
  // reported as expecting the end.
  if (!Accept(sqltSemicolon) && FLastTokenType != sqltEndOfStatement) RaiseUnexpected(GetTokenText(sqltEndOfStatement));
  return command;
}

std::unique_ptr<TTdbSqlQuery> TSqlParser::ParseQuery() {
  // ORDER BY applies only here, after every UNION, EXCEPT and INTERSECT has been read. So it sorts
  // the whole combined result, not one of its SELECTs.
  TNesting nesting(*this);
  auto query = std::make_unique<TTdbSqlQuery>(ParseTableExpression());
  if (Accept(sqltOrder)) {
    Expect(sqltBy);
    query->GetSortSpecificationList().Add(ParseSortSpec());
    while (Accept(sqltComma)) query->GetSortSpecificationList().Add(ParseSortSpec());
  }
  return query;
}

TTdbSqlSortSpecification TSqlParser::ParseSortSpec() {
  // Any token names a sort item (a column, a label or a column number), except
  // the end of the text, which would otherwise become an item of its own.
  if (FLastTokenType == sqltEndOfStatement) RaiseUnexpected(GetTokenText(sqltIdentifier));
  // Any token's text is taken as the sort item, such as a column name, a label or a column number.
  // A following ".name" appends a qualified part.
  std::u16string text = FLastTokenString;
  NextToken();
  if (FLastTokenType == sqltDot) {
    NextToken();
    if (FLastTokenType == sqltEndOfStatement) RaiseUnexpected(GetTokenText(sqltIdentifier));
    text += u'.';
    text += FLastTokenString;
    NextToken();
  }
  // DESC makes the order descending; an ASC after that is skipped. The default is ascending.
  bool asc = !Accept(sqltDesc);
  Accept(sqltAsc);
  return TTdbSqlSortSpecification(std::move(text), asc);
}

TTdbSqlSetOperation TSqlParser::ParseSetOperation() {
  TTdbSqlSetOperation operation;
  // Reads the ALL and CORRESPONDING [BY (columns)] modifiers that follow UNION, EXCEPT or
  // INTERSECT.
  operation.FAll = Accept(sqltAll);
  if (Accept(sqltCorresponding)) {
    // CORRESPONDING without BY still sets the field, as an empty list, which tells it apart from a
    // plain set operation.
    operation.FCorrespondingFields.emplace();
    if (Accept(sqltBy)) operation.FCorrespondingFields = ParseColumnList();
  }
  return operation;
}

std::unique_ptr<TTdbSqlTableExpression> TSqlParser::ParseTableExpression() {
  TNesting nesting(*this);
  auto expression = std::make_unique<TTdbSqlTableExpression>(ParseTableTerm());
  // The right side is a whole table expression, so "A UNION B EXCEPT C" nests as A UNION (B EXCEPT
  // C). INTERSECT is read inside the terms and binds tighter.
  if (FLastTokenType == sqltUnion || FLastTokenType == sqltExcept) {
    bool isUnion = FLastTokenType == sqltUnion;
    NextToken();
    TTdbSqlSetOperation operation = ParseSetOperation();
    expression->SetRight(isUnion, std::move(operation), ParseTableExpression());
  }
  return expression;
}

std::unique_ptr<TTdbSqlTableTerm> TSqlParser::ParseTableTerm() {
  TNesting nesting(*this);
  auto term = std::make_unique<TTdbSqlTableTerm>(ParseTablePrimitive());
  // INTERSECT chains to the right in the same way, over table primitives.
  if (Accept(sqltIntersect)) {
    TTdbSqlSetOperation operation = ParseSetOperation();
    term->SetIntersect(std::move(operation), ParseTableTerm());
  }
  return term;
}

std::unique_ptr<TTdbSqlTablePrimitive> TSqlParser::ParseTablePrimitive() {
  // A parenthesised operand takes its own table expression, so set operations can be grouped.
  if (Accept(sqltLeftParenthesis)) {
    auto inner = ParseTableExpression();
    Expect(sqltRightParenthesis);
    return std::make_unique<TTdbSqlTableSimplePrimitive>(std::move(inner));
  }
  // "TABLE name" reads a whole table; the second argument is left empty.
  if (Accept(sqltTable)) return std::make_unique<TTdbSqlTableSimplePrimitive>(ExpectName(true), u"");
  if (FLastTokenType != sqltSelect) RaiseUnexpected(GetTokenText(sqltSelect));
  return ParseSelect();
}

std::vector<std::u16string> TSqlParser::ParseColumnList() {
  // Used by CORRESPONDING BY. For a qualified "t.c" only "c" is kept.
  Expect(sqltLeftParenthesis);
  std::vector<std::u16string> columns;
  do {
    std::u16string name = ExpectName();
    if (Accept(sqltDot)) name = ExpectName();
    columns.push_back(std::move(name));
  } while (Accept(sqltComma));
  Expect(sqltRightParenthesis);
  return columns;
}

std::unique_ptr<TTdbSqlSelectExpression> TSqlParser::ParseSelect() {
  Expect(sqltSelect);
  auto select = std::make_unique<TTdbSqlSelectExpression>();
  // TOP needs a number token that fits int32 and is not negative, else error 25 with the token's
  // text. TOP 0 is accepted.
  if (Accept(sqltTop)) {
    bool ok = false;
    int32_t count = FLastTokenType == sqltNumber ? ToInt32(FLastTokenString, ok) : 0;
    if (!ok || count < 0) Raise(25, FLastTokenString);
    select->SetTopCount(count);
    NextToken();
  }
  if (Accept(sqltDistinct)) select->SetDistinct(true);
  // A bare "*" becomes one default element and ends the select list; no label can follow it.
  if (Accept(sqltAsterisk)) {
    select->AddSelectElement(TTdbSqlSelectElement());
  } else {
    do {
      TTdbSqlSelectElement element;
      bool qualifiedAsterisk = false;
      if (IsName()) {
        // "t.*" has to be told apart from "t.col", which starts an expression. The snapshot lets
        // the expression be read again from "t".
        TSnapshot snapshot = Save();
        std::u16string table = FLastTokenString;
        NextToken();
        if (Accept(sqltDot) && FLastTokenType == sqltAsterisk) {
          NextToken();
          element = TTdbSqlSelectElement(std::move(table));
          qualifiedAsterisk = true;
        } else {
          // Restoring rewinds the scan to the name, so ParseExpression reads "t.col" whole.
          Restore(snapshot);
        }
      }
      if (!qualifiedAsterisk) element = TTdbSqlSelectElement(ParseExpression());
      std::u16string label;
      // A label follows AS, or is any name written straight after the element, as in "price p".
      if (Accept(sqltAs)) label = ParseLabel();
      else if (IsName()) label = ParseLabel();
      select->AddSelectElement(std::move(element), std::move(label));
    } while (Accept(sqltComma));
  }
  // FROM is required, with one or more comma-separated table references, each counting its joins
  // separately.
  Expect(sqltFrom);
  do select->AddTableReference(ParseTableReference());
  while (Accept(sqltComma));
  // WHERE, GROUP BY and HAVING are optional but accepted only in this order.
  if (Accept(sqltWhere)) select->SetSearchCondition(ParseSearchCondition());
  if (Accept(sqltGroup)) {
    Expect(sqltBy);
    do select->AddGroupByExpression(ParseExpression());
    while (Accept(sqltComma));
  }
  if (Accept(sqltHaving)) select->SetHavingCondition(ParseSearchCondition());
  return select;
}

std::unique_ptr<TTdbSqlTableReference> TSqlParser::ParseTableReference() {
  // Each FROM item opens a fresh count scope; its destructor restores the count of the enclosing
  // item when the item is done.
  TJoinCount joins(*this);
  return ParseJoinedReference();
}

// Parentheses nest; a join's right side read here recurses too (a chain of cross
// joins nests to the right), bounded by the count of joins.
std::unique_ptr<TTdbSqlTableReference> TSqlParser::ParseJoinedReference() {
  std::unique_ptr<TTdbSqlTableReference> reference;
  // A parenthesised reference takes a nesting level, so deep "((((t))))" is bounded by MaxNesting.
  if (Accept(sqltLeftParenthesis)) {
    TNesting nesting(*this);
    reference = ParseJoinedReference();
    Expect(sqltRightParenthesis);
  } else {
    // A table name or a string, followed by an optional alias as in the select list.
    std::u16string table = ExpectName(true);
    std::u16string alias;
    if (Accept(sqltAs)) alias = ParseLabel();
    else if (IsName()) alias = ParseLabel();
    reference = std::make_unique<TTdbSqlTableReference>(std::move(table), std::move(alias));
  }
  // Each join nests the reference read so far one level deeper, and the tree's
  // walks recurse along it: the joins are counted (TJoinCount).
  for (;;) {
    TTdbJoinType join;
    // The loop ends at the first token that cannot start a join, giving back the reference built
    // so far.
    switch (FLastTokenType) {
      case sqltCross: NextToken(); join = tjtCrossJoin; break;
      case sqltInner: NextToken(); join = tjtInnerJoin; break;
      // A bare JOIN is an inner join; the JOIN token itself is left for the Expect below.
      case sqltJoin: join = tjtInnerJoin; break;
      case sqltLeft: NextToken(); Accept(sqltOuter); join = tjtLeftOuterJoin; break;
      case sqltRight: NextToken(); Accept(sqltOuter); join = tjtRightOuterJoin; break;
      case sqltFull: NextToken(); Accept(sqltOuter); join = tjtFullOuterJoin; break;
      default: return reference;
    }
    // Counted before the right side is read, so a long chain stops at the limit before recursing
    // further.
    CountJoin();
    Expect(sqltJoin);
    // The right side may carry joins of its own. For example, "a CROSS JOIN b CROSS JOIN c" builds
    // a CROSS (b CROSS c).
    auto right = ParseJoinedReference();
    std::unique_ptr<TTdbSearchCondition> condition;
    if (join != tjtCrossJoin) {
      Expect(sqltOn);
      condition = ParseSearchCondition();
      // Only joins other than CROSS have an ON condition, and that condition is optimized as soon
      // as it is read.
      condition->Optimize();
    }
    // The reference read so far becomes the left side, so joins after a parenthesised group nest
    // to the left.
    reference = std::make_unique<TTdbSqlTableReference>(join, std::move(reference), std::move(right),
                                                        std::move(condition));
  }
}

// ---------------------------------------------------------------------------
// Conditions.

std::unique_ptr<TTdbSearchCondition> TSqlParser::ParseSearchCondition() {
  TNesting nesting(*this);
  // AND binds tighter than OR. For example, "x OR y AND z" gives two terms, x and (y AND z).
  auto readTerm = [this] {
    auto term = std::make_unique<TTdbBooleanTerm>(ParseBooleanFactor());
    while (Accept(sqltAnd)) term->Append(ParseBooleanFactor());
    return term;
  };
  // The condition always holds at least one term, and each term at least one factor.
  auto condition = std::make_unique<TTdbSearchCondition>(readTerm());
  while (Accept(sqltOr)) condition->Append(readTerm());
  return condition;
}

std::unique_ptr<TTdbBooleanFactor> TSqlParser::ParseBooleanFactor() {
  TNesting nesting(*this);
  // A leading NOT is passed into whatever this factor turns out to be. The cached conditions are
  // stored without it.
  bool isNot = Accept(sqltNot);
  if (FLastTokenType == sqltLeftParenthesis) {
    // Either a parenthesised condition or the start of an expression: try the
    // condition first, from a snapshot of its own.
    int32_t at = FLastTokenPos;
    // The key is where the "(" starts. In "((a + 1) > 2)", the inner "(" fails as a condition once
    // and is then read as an expression. Any later reading that reaches that "(" again finds the
    // failure here and does not parse it a second time.
    auto known = FConditionAt.find(at);
    if (known == FConditionAt.end()) {
      TSnapshot snapshot = Save();
      TConditionAttempt attempt;
      // Save and Restore cover the scan position, the current token and the parameter count, so a
      // failed try leaves no trace.
      try {
        NextToken();
        auto inner = ParseSearchCondition();
        Expect(sqltRightParenthesis);
        attempt.Condition = std::move(inner);
        attempt.End = Save();
      } catch (const ESqlParser&) {
        // Once nesting or join limits are exceeded, no other reading can succeed, so the error
        // goes out instead of being backtracked over.
        if (FNestingExceeded) throw;
        Restore(snapshot);
      }
      // Failures are cached too: the entry holds no condition, and the code falls through to read
      // a predicate.
      known = FConditionAt.emplace(at, std::move(attempt)).first;
      // The map keeps its tree for later lookups, so the factor is built from Clone().
      if (known->second.Condition)
        return TTdbBooleanFactor::CreateSearchCondition(known->second.Condition->Clone(), isNot);
    } else if (known->second.Condition) {
      // A cached success jumps the scan to where that condition ended, after its ")".
      Restore(known->second.End);
      return TTdbBooleanFactor::CreateSearchCondition(known->second.Condition->Clone(), isNot);
    }
  }
  // CONTAINS ('text' IN columns). The search text must start with a string or a parameter.
  if (Accept(sqltContains)) {
    Expect(sqltLeftParenthesis);
    if (FLastTokenType != sqltString && FLastTokenType != sqltParameter) RaiseUnexpected(GetTokenText(sqltString));
    auto predicate = std::make_unique<TTdbSqlFulltextPredicate>();
    predicate->SetComparisonOperator(tcoContains);
    predicate->SetIsNot(isNot);
    predicate->SetExpressionLeft(ParseExpression());
    Expect(sqltIn);
    do {
      // "*" searches all columns and "t.*" all columns of t; an unqualified column gets an empty
      // qualifier.
      if (Accept(sqltAsterisk)) {
        predicate->AddSearchColumn(u"", u"*");
        continue;
      }
      std::u16string first = ExpectName();
      if (Accept(sqltDot)) {
        if (Accept(sqltAsterisk)) predicate->AddSearchColumn(std::move(first), u"*");
        else predicate->AddSearchColumn(std::move(first), ExpectName());
      } else {
        predicate->AddSearchColumn(u"", std::move(first));
      }
    } while (Accept(sqltComma));
    Expect(sqltRightParenthesis);
    return predicate;
  }
  // EXISTS compares with no left operand, and its sub-query must sit in parentheses.
  if (Accept(sqltExists)) {
    Expect(sqltLeftParenthesis);
    auto query = ParseQuery();
    Expect(sqltRightParenthesis);
    auto factor = std::make_unique<TTdbSqlSubQueryComparison>(tcoExists, nullptr, std::move(query), false);
    factor->SetIsNot(isNot);
    return factor;
  }
  // Every other factor starts with an expression followed by a comparison.
  return ParsePredicate(isNot);
}

namespace {

// The relational operator a token stands for, tcoNone for any other token.
TTdbComparisonOperator RelationalOperator(TSqlTokenType token) {
  // Maps the six relational tokens to their operators; every other token maps to tcoNone.
  switch (token) {
    case sqltEqual: return tcoEqual;
    case sqltNotEqual: return tcoUnequal;
    case sqltLess: return tcoLess;
    case sqltEqualOrLess: return tcoLessOrEqual;
    case sqltGreater: return tcoGreater;
    case sqltEqualOrGreater: return tcoGreaterOrEqual;
    default: return tcoNone;
  }
}

}  // namespace

bool TSqlParser::AtParenthesisedQuery() {
  // Looks past any number of "(" for SELECT or TABLE, then restores, so the caller sees the scan
  // unchanged.
  if (FLastTokenType != sqltLeftParenthesis) return false;
  // A query starts, after any parentheses, with SELECT or TABLE.
  TSnapshot snapshot = Save();
  while (FLastTokenType == sqltLeftParenthesis) NextToken();
  bool isQuery = FLastTokenType == sqltSelect || FLastTokenType == sqltTable;
  Restore(snapshot);
  return isQuery;
}

std::unique_ptr<TTdbSqlQuery> TSqlParser::ParseParenthesisedQuery() {
  Expect(sqltLeftParenthesis);
  auto query = ParseQuery();
  Expect(sqltRightParenthesis);
  return query;
}

std::unique_ptr<TTdbSqlQuery> TSqlParser::TryParseParenthesisedQuery() {
  // Returns nullptr, having read nothing, for a "(" that leads to no query.
  if (!AtParenthesisedQuery()) return nullptr;
  TSnapshot snapshot = Save();
  NextToken();
  // "Direct" means the query keyword comes right after the first "(".
  const bool direct = FLastTokenType != sqltLeftParenthesis;
  Restore(snapshot);
  // "(SELECT" is a query, and its errors are reported where they are.
  if (direct) return ParseParenthesisedQuery();
  // "((SELECT ...) + 1)" is an expression around one: tried as a query first.
  try {
    return ParseParenthesisedQuery();
  } catch (const ESqlParser&) {
    if (FNestingExceeded) throw;
    Restore(snapshot);
    return nullptr;
  }
}

std::unique_ptr<TTdbBooleanFactor> TSqlParser::ParsePredicate(bool isNot) {
  // The left operand is read before the operator is known, which is why a NOT can also appear
  // after it.
  auto left = ParseExpression();
  // A NOT here toggles a leading one: "NOT a NOT LIKE b" ends with isNot false.
  if (Accept(sqltNot)) isNot = !isNot;
  std::unique_ptr<TTdbBooleanFactor> factor;
  TTdbComparisonOperator op = tcoNone;
  switch (FLastTokenType) {
    case sqltBetween: {
      NextToken();
      auto lower = ParseExpression();
      Expect(sqltAnd);
      auto upper = ParseExpression();
      // The upper bound is passed in the second operand slot and the lower bound in the third.
      factor = TTdbBooleanFactor::CreateComparison(tcoBetween, std::move(left), std::move(upper), std::move(lower));
      break;
    }
    case sqltEqual:
    case sqltNotEqual:
    case sqltLess:
    case sqltEqualOrLess:
    case sqltGreater:
    // Relational operators, LIKE and HAS only note op here. Their token is consumed below, where
    // ALL/ANY/SOME or a plain right operand is chosen.
    case sqltEqualOrGreater: op = RelationalOperator(FLastTokenType); break;
    case sqltLike: op = tcoLike; break;
    case sqltHas: op = tcoHas; break;
    case sqltIn: {
      NextToken();
      // IN ((SELECT ...), 5) is a list whose first value is a scalar sub-query.
      if (std::unique_ptr<TTdbSqlQuery> query = TryParseParenthesisedQuery()) {
        factor = std::make_unique<TTdbSqlSubQueryComparison>(tcoIn, std::move(left), std::move(query), false);
        break;
      }
      // A value list needs at least one expression.
      Expect(sqltLeftParenthesis);
      auto values = std::make_unique<TTdbSqlValueSet>();
      do values->AddExpression(ParseExpression());
      while (Accept(sqltComma));
      factor = TTdbBooleanFactor::CreateComparison(tcoIn, std::move(left));
      factor->SetValueSet(std::move(values));
      Expect(sqltRightParenthesis);
      break;
    }
    case sqltIs: {
      NextToken();
      // IS [NOT] NULL; the NOT becomes part of the operator itself instead of the isNot flag.
      bool isNotNull = Accept(sqltNot);
      Expect(sqltNull);
      factor = TTdbBooleanFactor::CreateComparison(isNotNull ? tcoIsNotNull : tcoIsNull, std::move(left));
      break;
    }
    // The error names "=" as the expected token, since a comparison operator was the likeliest one
    // missing.
    default: RaiseUnexpected(GetTokenText(sqltEqual));
  }
  // Reached only by the relational operators, LIKE and HAS; the other cases built their factor
  // above.
  if (op != tcoNone) {
    NextToken();
    // "a > ALL (SELECT ...)" compares with every row and ANY or SOME with at least one. isAll
    // tells them apart.
    if (FLastTokenType == sqltAll || FLastTokenType == sqltAny || FLastTokenType == sqltSome) {
      bool isAll = FLastTokenType == sqltAll;
      NextToken();
      Expect(sqltLeftParenthesis);
      factor = std::make_unique<TTdbSqlSubQueryComparison>(op, std::move(left), ParseQuery(), isAll);
      Expect(sqltRightParenthesis);
    } else {
      factor = TTdbBooleanFactor::CreateComparison(op, std::move(left), ParseExpression());
      // The ESCAPE text must be a string of exactly one character, else error 25 with the token's
      // text.
      if (op == tcoLike && Accept(sqltEscape)) {
        if (FLastTokenType != sqltString || FLastTokenString.size() != 1) Raise(25, FLastTokenString);
        factor->SetLikeEscapeChar(FLastTokenString[0]);
        NextToken();
      }
    }
  }
  // Every path reaching here has set factor, because the default case raises.
  factor->SetIsNot(isNot);
  return factor;
}

// ---------------------------------------------------------------------------
// Expressions.

std::unique_ptr<TTdbTerm> TSqlParser::ParseTerm() {
  // *, /, DIV and MOD bind tighter than + and -, and chain from left to right. For example, "a * b
  // / c" appends b, then c.
  auto term = std::make_unique<TTdbTerm>(ParseFactor());
  for (;;) {
    TTdbDataBinaryOperator op;
    switch (FLastTokenType) {
      case sqltAsterisk: op = dboMultiply; break;
      case sqltDivisor: op = dboDivide; break;
      case sqltDiv: op = dboDiv; break;
      case sqltMod: op = dboMod; break;
      default: return term;
    }
    NextToken();
    term->Append(op, ParseFactor());
  }
}

// Each factor takes a nesting level, which bounds the recursion through parentheses and
// sub-queries.
std::unique_ptr<TTdbFactor> TSqlParser::ParseFactor() {
  TNesting nesting(*this);
  TSqlFactorSign sign = sfsNone;
  // Only one leading + or - is taken per factor.
  if (Accept(sqltPlus)) sign = sfsPlus;
  else if (Accept(sqltMinus)) sign = sfsMinus;
  // CASE is read whole before the sign is set on the result.
  std::unique_ptr<TTdbFactor> factor = FLastTokenType == sqltCase ? ParseCase() : ParseSimpleFactor();
  factor->SetSign(sign);
  return factor;
}

std::unique_ptr<TTdbFactor> TSqlParser::ParseSimpleFactor() {
  switch (FLastTokenType) {
    case sqltLeftParenthesis: {
      // "(SELECT ...)" becomes a scalar sub-query; otherwise the parentheses hold an expression.
      if (std::unique_ptr<TTdbSqlQuery> query = TryParseParenthesisedQuery())
        return std::make_unique<TTdbSqlScalarSubQuery>(std::move(query));
      NextToken();
      auto inner = ParseExpression();
      Expect(sqltRightParenthesis);
      return TTdbSimpleFactor::CreateExpression(std::move(inner));
    }
    case sqltTrue:
    case sqltFalse: {
      // TRUE and FALSE literals keep their text in upper case.
      auto literal = TTdbSimpleFactor::CreateLiteral(UpperText(FLastTokenString), ctBoolean);
      NextToken();
      return literal;
    }
    // NULL is a literal with empty text and the null type.
    case sqltNull: NextToken(); return TTdbSimpleFactor::CreateLiteral(u"", ctNullType);
    case sqltNumber: return ParseNumber();
    case sqltParameter: {
      auto parameter = TTdbSimpleFactor::CreateParameter(FLastTokenString);
      NextToken();
      return parameter;
    }
    case sqltString: {
      // A string whose every code unit is below 0x100 is narrow. For example, "café" is narrow,
      // but any character above U+00FF, such as "€", makes the whole literal wide.
      bool narrow = std::all_of(FLastTokenString.begin(), FLastTokenString.end(), [](char16_t c) { return c < 0x100; });
      auto literal = TTdbSimpleFactor::CreateLiteral(FLastTokenString, narrow ? ctString : ctWideString);
      NextToken();
      return literal;
    }
    case sqltIdentifier: {
      TTdbSqlType type;
      // A date or time type name followed by a string is a typed literal, as in TIMESTAMP 'text'.
      // Such a name must be followed by a string.
      if (FindSqlDataType(FLastTokenString, type) && (type == sqlDate || type == sqlTime || type == sqlTimeStamp)) {
        NextToken();
        if (FLastTokenType != sqltString) RaiseUnexpected(GetTokenText(sqltString));
        int16_t columnType = type == sqlDate ? ctDate : type == sqlTime ? ctTime : ctDateTime;
        std::unique_ptr<TTdbSimpleFactor> literal;
        try {
          literal = TTdbSimpleFactor::CreateLiteral(FLastTokenString, columnType);
        } catch (const ETdbEngine& e) {
          // A literal the engine rejects becomes a syntax error with the engine's code and the
          // literal's text.
          Raise(e.GetCode(), FLastTokenString);
        }
        NextToken();
        return literal;
      }
      // The SQL function table is searched before the data functions; a name found in neither is a
      // column.
      if (const TSqlFunctionInfo* info = FindSqlFunction(FLastTokenString)) return ParseFunctionCall(*info);
      if (const TTdbDataFunc* func = FindDataFunc(FLastTokenString)) return ParseDataFunctionCall(*func);
      // Falls through so that an identifier that is neither a type literal nor a function is read
      // as a column, like a reference token.
      [[fallthrough]];
    }
    case sqltReference: {
      std::u16string first = FLastTokenString;
      NextToken();
      if (FLastTokenType == sqltDot) {
        NextToken();
        // For "q.c", the qualifier is cut down to its file name without ".dat", and the column may
        // also be a string.
        return TTdbSimpleFactor::CreateColumn(StripQualifier(std::move(first)), ExpectName(true));
      }
      return TTdbSimpleFactor::CreateColumn(u"", std::move(first));
    }
    default: RaiseUnexpected(GetTokenText(sqltIdentifier));
  }
}

std::unique_ptr<TTdbFactor> TSqlParser::ParseNumber() {
  std::u16string text = FLastTokenString;
  // With local formats on and a decimal character other than ".", that character is turned into
  // "." before classifying. For example, with "," the text "3,5" is read as "3.5".
  if (FAllowLocalFormats && FDecimalChar != u'.')
    for (char16_t& c : text)
      if (c == FDecimalChar) c = u'.';
  std::unique_ptr<TTdbSimpleFactor> literal;
  try {
    // The number type comes from the text's shape, and the error reports the text as it was
    // written.
    literal = TTdbSimpleFactor::CreateLiteral(text, ClassifySqlNumber(text));
  } catch (const ETdbEngine& e) {
    Raise(e.GetCode(), FLastTokenString);
  }
  NextToken();
  return literal;
}

std::unique_ptr<TTdbFactor> TSqlParser::ParseCase() {
  Expect(sqltCase);
  auto caseOperation = std::make_unique<TTdbSqlCaseOperation>();
  // A searched CASE starts with WHEN. A simple one starts with an operand, which must be followed
  // by at least one WHEN.
  if (FLastTokenType == sqltWhen) {
    while (Accept(sqltWhen)) {
      auto when = ParseSearchCondition();
      Expect(sqltThen);
      caseOperation->AddWhen(std::move(when), ParseExpression());
    }
  } else {
    auto operand = ParseExpression();
    if (FLastTokenType != sqltWhen) RaiseUnexpected(GetTokenText(sqltWhen));
    while (Accept(sqltWhen)) {
      auto value = ParseExpression();
      Expect(sqltThen);
      // "CASE x WHEN 1 THEN a" becomes the condition x = 1. Each WHEN gets its own Clone of the
      // operand, because the comparison takes ownership of it.
      auto when = TTdbSearchCondition::CreateSimple(
          TTdbBooleanFactor::CreateComparison(tcoEqual, operand->Clone(), std::move(value)));
      caseOperation->AddWhen(std::move(when), ParseExpression());
    }
  }
  // ELSE is optional; END is required.
  if (Accept(sqltElse)) caseOperation->SetElse(ParseExpression());
  Expect(sqltEnd);
  return caseOperation;
}

std::unique_ptr<TTdbFactor> TSqlParser::ParseFunctionCall(const TSqlFunctionInfo& info) {
  // The function name is consumed; info says which form of call to read.
  NextToken();
  std::unique_ptr<TTdbFunction> function;
  switch (info.Id) {
    case sftExtract: {
      Expect(sqltLeftParenthesis);
      if (FLastTokenType != sqltIdentifier) RaiseUnexpected(GetTokenText(sqltIdentifier));
      // EXTRACT(part FROM expr). The part name must be one of these words as EqualText compares
      // them, else error 50.
      static constexpr std::pair<const char16_t*, TFunctionId> KParts[] = {
          {u"YEAR", sftExtractYear}, {u"MONTH", sftExtractMonth}, {u"DAY", sftExtractDay},
          {u"WEEKDAY", sftExtractWeekDay}, {u"WEEKDAYNAME", sftExtractWeekDayName}, {u"WEEK", sftExtractWeek},
          {u"HOUR", sftExtractHour}, {u"MINUTE", sftExtractMinute}, {u"SECOND", sftExtractSecond},
          {u"MILLISECOND", sftExtractMillisecond}};
      const auto* part = std::find_if(std::begin(KParts), std::end(KParts),
                                      [&](const auto& p) { return EqualText(p.first, FLastTokenString); });
      if (part == std::end(KParts)) Raise(50, FLastTokenString);
      NextToken();
      Expect(sqltFrom);
      function = std::make_unique<TSqlStdFunction>(part->second);
      function->AddArgument(ParseExpression());
      Expect(sqltRightParenthesis);
      break;
    }
    case sftSubString: {
      Expect(sqltLeftParenthesis);
      function = std::make_unique<TSqlStdFunction>(sftSubString);
      function->AddArgument(ParseExpression());
      Expect(sqltFrom);
      function->AddArgument(ParseExpression());
      if (Accept(sqltFor)) function->AddArgument(ParseExpression());
      Expect(sqltRightParenthesis);
      break;
    }
    // TRIM([BOTH|LEADING|TRAILING [chars]] FROM expr) or TRIM(expr). Without a keyword, FROM is
    // neither read nor allowed.
    case sftTrim: {
      Expect(sqltLeftParenthesis);
      TFunctionId id = sftTrimBoth;
      std::unique_ptr<TTdbExpression> characters;
      bool keyword = true;
      switch (FLastTokenType) {
        case sqltBoth: id = sftTrimBoth; break;
        case sqltLeading: id = sftTrimLeading; break;
        case sqltTrailing: id = sftTrimTrailing; break;
        default: keyword = false; break;
      }
      if (keyword) {
        NextToken();
        // The characters are optional even after the keyword: "TRIM(LEADING FROM x)".
        if (FLastTokenType != sqltFrom) characters = ParseExpression();
        Expect(sqltFrom);
      }
      function = std::make_unique<TSqlStdFunction>(id);
      function->AddArgument(ParseExpression());
      // The second argument is always present and defaults to one space. For example, "TRIM(x)"
      // gets the arguments x and ' ', with sftTrimBoth.
      function->AddArgument(characters ? std::move(characters) : TTdbExpression::CreateLiteral(u" ", ctWideString));
      Expect(sqltRightParenthesis);
      break;
    }
    case sftCast: {
      // CAST(expr AS type): the type is read like a column type, and its text is rendered for the
      // function.
      Expect(sqltLeftParenthesis);
      auto argument = ParseExpression();
      Expect(sqltAs);
      TTdbSqlColumnDefinition target = ParseDataType();
      std::u16string text;
      target.DataTypeText(text);
      function = std::make_unique<TSqlCastFunction>(std::move(argument), target.GetDataType(), std::move(text));
      Expect(sqltRightParenthesis);
      break;
    }
    case sftCurrentRecordId: {
      Expect(sqltLeftParenthesis);
      auto argument = ParseExpression();
      auto* column = static_cast<TTdbSimpleFactor*>(argument->GetSimpleFactor());
      // The argument must be an unqualified plain name; column is dereferenced only after
      // IsColumnName holds, by short-circuit.
      if (!argument->IsColumnName() || !column->GetQualifier().empty())
        throw Exception(u"Argument to CurrentRecordId must be a table name literal");
      function = std::make_unique<TSqlCurrentRecordIdFunction>(column->GetColumnName());
      Expect(sqltRightParenthesis);
      break;
    }
    default: {
      function = std::make_unique<TSqlStdFunction>(info.Id);
      // A function without arguments reads no parentheses at all.
      if (info.MaxArgs == 0) break;
      // A function that needs arguments needs its parentheses.
      if (FLastTokenType != sqltLeftParenthesis) {
        if (info.MinArgs > 0) RaiseUnexpected(GetTokenText(sqltLeftParenthesis));
        break;
      }
      NextToken();
      // COUNT(*) becomes COUNT with the literal 1 as its argument.
      if (info.Id == sftCount && FLastTokenType == sqltAsterisk) {
        NextToken();
        function->AddArgument(TTdbExpression::CreateLiteral(u"1", ctLongInt));
      } else {
        function->AddArgument(ParseExpression());
        while (FLastTokenType == sqltComma) {
          // A comma past MaxArgs is refused. With MaxArgs 3, "f(a, b, c, d)" fails at the third
          // comma, expecting ")".
          if (function->GetArgumentCount() >= info.MaxArgs) RaiseUnexpected(GetTokenText(sqltRightParenthesis));
          NextToken();
          function->AddArgument(ParseExpression());
        }
      }
      // With MinArgs 2, "f(a)" stops at ")" and fails, expecting ",".
      if (FLastTokenType == sqltRightParenthesis && function->GetArgumentCount() < info.MinArgs)
        RaiseUnexpected(GetTokenText(sqltComma));
      Expect(sqltRightParenthesis);
      break;
    }
  }
  return TTdbSimpleFactor::CreateFunction(std::move(function));
}

std::unique_ptr<TTdbFactor> TSqlParser::ParseDataFunctionCall(const TTdbDataFunc& func) {
  NextToken();
  auto function = std::make_unique<TVevavOzFunction>(func);
  // A data function with no required parameter reads no parentheses, even when optional ones
  // exist.
  if (func.FMinParameters > 0) {
    Expect(sqltLeftParenthesis);
    function->AddArgument(ParseExpression());
    // Reads the required arguments, each after a mandatory comma. Up to FMaxParameters more follow
    // while commas come. With min 1 and max 3, "f(a, b)" takes the optional b.
    while (function->GetArgumentCount() < func.FMinParameters) {
      Expect(sqltComma);
      function->AddArgument(ParseExpression());
    }
    while (function->GetArgumentCount() < func.FMaxParameters && Accept(sqltComma))
      function->AddArgument(ParseExpression());
    Expect(sqltRightParenthesis);
  }
  return TTdbSimpleFactor::CreateFunction(std::move(function));
}

// ---------------------------------------------------------------------------
// Data definition.

TTdbSqlColumnDefinition TSqlParser::ParseDataType() {
  // The type name must be an identifier found in the data type table; an unknown name raises
  // naming a data type.
  TTdbSqlColumnDefinition definition;
  if (FLastTokenType != sqltIdentifier) RaiseUnexpected(GetTokenText(sqltIdentifier));
  if (!FindSqlDataType(FLastTokenString, definition.FSqlType)) RaiseUnexpected(GetTokenText(sqltDataType));
  NextToken();
  // Reads one int32 number token, else error 25 with the token's text.
  auto number = [this] {
    bool ok = false;
    int32_t n = FLastTokenType == sqltNumber ? ToInt32(FLastTokenString, ok) : 0;
    if (!ok) Raise(25, FLastTokenString);
    NextToken();
    return n;
  };
  switch (definition.FSqlType) {
    case sqlDouble:
      Accept(sqltPrecision);
      // DOUBLE [PRECISION] [(n)]: precision 4 unless a number is given. A number outside int32
      // also keeps 4.
      definition.FPrecision = 4;
      if (Accept(sqltLeftParenthesis)) {
        bool ok = false;
        int32_t n = FLastTokenType == sqltNumber ? ToInt32(FLastTokenString, ok) : 0;
        if (FLastTokenType != sqltNumber) RaiseUnexpected(GetTokenText(sqltNumber));
        definition.FPrecision = ok ? n : 4;
        definition.FHasPrecision = true;
        NextToken();
        Expect(sqltRightParenthesis);
      }
      break;
    case sqlChar: case sqlVarChar: case sqlWChar: case sqlVarWChar:
      // Character types need (size), with an optional COLLATE name after it.
      Expect(sqltLeftParenthesis);
      definition.FSize = number();
      Expect(sqltRightParenthesis);
      if (Accept(sqltCollate)) {
        if (FLastTokenType != sqltIdentifier) RaiseUnexpected(GetTokenText(sqltIdentifier));
        definition.FStringParam = FLastTokenString;
        NextToken();
      }
      break;
    case sqlTime:
      if (Accept(sqltLeftParenthesis)) {
        definition.FPrecision = number();
        definition.FHasPrecision = true;
        Expect(sqltRightParenthesis);
      }
      break;
    case sqlAutoInc:
      // AUTOINC defaults to 1. It may take ('text'[,] [n]), where a number replaces the 1. Its NOT
      // NULL is optional and changes nothing, since it is never null.
      definition.FPrecision = 1;
      if (Accept(sqltLeftParenthesis)) {
        if (FLastTokenType == sqltString) {
          definition.FStringParam = FLastTokenString;
          NextToken();
          Accept(sqltComma);
        }
        if (FLastTokenType == sqltNumber) definition.FPrecision = number();
        definition.FHasPrecision = true;
        Expect(sqltRightParenthesis);
      }
      if (Accept(sqltNot)) Expect(sqltNull);
      break;
    case sqlLink: case sqlRelation:
      Expect(sqltLeftParenthesis);
      definition.FStringParam = ExpectName(true);
      Expect(sqltRightParenthesis);
      break;
    case sqlEnum:
      Expect(sqltLeftParenthesis);
      definition.FStringParam = ExpectName(true);
      // ENUM values are names or strings, and the commas between them are optional. They are
      // joined with "," either way: "ENUM(a, b)" gives "a,b".
      while (!Accept(sqltRightParenthesis)) {
        Accept(sqltComma);
        definition.FStringParam += u',';
        definition.FStringParam += ExpectName(true);
      }
      break;
    default: break;
  }
  if (definition.FSqlType == sqlAutoInc) {
    // A record id is never NULL; UNIQUE is kept so the text reads back the same.
    definition.FAutoIncUnique = Accept(sqltUnique);
    definition.FMayBeNull = false;
  } else if (FLastTokenType == sqltNot) {
    NextToken();
    Expect(sqltNull);
    definition.FMayBeNull = false;
  }
  return definition;
}

TTdbSqlColumnDefinition TSqlParser::ParseColumnDefinition() {
  std::u16string name = ExpectName();
  TTdbSqlColumnDefinition definition = ParseDataType();
  definition.FName = std::move(name);
  // DEFAULT marks the expression as a default value. SET stores an expression without that mark.
  if (Accept(sqltDefault)) {
    definition.FExpression = ParseExpression();
    definition.FExpressionIsDefault = true;
  } else if (Accept(sqltSet)) {
    definition.FExpression = ParseExpression();
  }
  return definition;
}

TTdbSqlTableOptions TSqlParser::ParseTableOptions(bool isAlter) {
  TTdbSqlTableOptions options;
  // Without LEVEL, CREATE uses 6 and ALTER 0. Options come in any order and may repeat, and the
  // last one wins.
  options.FLevel = isAlter ? 0 : 6;
  for (;;) {
    if (Accept(sqltLevel)) {
      bool ok = false;
      options.FLevel = FLastTokenType == sqltNumber ? ToInt32(FLastTokenString, ok) : 0;
      if (!ok) Raise(25, FLastTokenString);
      options.FHasLevel = true;
      NextToken();
    } else if (Accept(sqltEncryption)) {
      // The method is a string or a name; Default is a keyword besides.
      if (FLastTokenType != sqltString && FLastTokenType != sqltIdentifier && FLastTokenType != sqltDefault)
        RaiseUnexpected(GetTokenText(sqltString));
      // Methods are matched with EqualText and stored as their index, except Rijndael, which gets
      // the index of AES, 6. For example, "Fast" gives 4.
      static constexpr const char16_t* KMethods[] = {u"Default", u"None", u"Protection", u"Classic",
                                                     u"Fast", u"Blowfish", u"AES", u"Rijndael"};
      int method = -1;
      for (int i = 0; i < 8 && method < 0; ++i)
        if (EqualText(KMethods[i], FLastTokenString)) method = i == 7 ? 6 : i;
      // An unknown method name is error 50.
      if (method < 0) Raise(50, FLastTokenString);
      options.FEncryption = int8_t(method);
      options.FHasEncryption = true;
      NextToken();
    } else if (Accept(sqltPassword)) {
      if (FLastTokenType != sqltString) RaiseUnexpected(GetTokenText(sqltString));
      options.FPassword = FLastTokenString;
      options.FHasPassword = true;
      NextToken();
    } else if (Accept(sqltCollate)) {
      if (FLastTokenType != sqltIdentifier) RaiseUnexpected(GetTokenText(sqltIdentifier));
      options.FCollation = FLastTokenString;
      NextToken();
    } else {
      break;
    }
  }
  // An ALTER without ENCRYPTION keeps the table's method (FHasEncryption clear).
  if (options.FEncryption > 1 && !options.FHasPassword) RaiseUnexpected(GetTokenText(sqltPassword));
  // Together with the check above, a method beyond the first two entries and a PASSWORD must come
  // as a pair. For example, ENCRYPTION 'AES' alone raises, naming PASSWORD.
  if (options.FHasPassword && options.FEncryption <= 1) RaiseUnexpected(GetTokenText(sqltEncryption));
  return options;
}

// Tells a table constraint from a column definition in the CREATE or ALTER item lists.
bool TSqlParser::StartsConstraint() const {
  return FLastTokenType == sqltCheck || FLastTokenType == sqltForeign || FLastTokenType == sqltPrimary ||
         FLastTokenType == sqltUnique;
}

// Reads the body after an optional CONSTRAINT name; an empty name stands for an unnamed
// constraint.
TTdbSqlConstraint TSqlParser::ParseConstraintBody(std::u16string name) {
  TTdbSqlConstraint constraint;
  constraint.FName = std::move(name);
  auto names = [this] {
    std::vector<std::u16string> list;
    Expect(sqltLeftParenthesis);
    do list.push_back(ExpectName());
    while (Accept(sqltComma));
    Expect(sqltRightParenthesis);
    return list;
  };
  // CHECK takes a parenthesised search condition.
  if (Accept(sqltCheck)) {
    constraint.FKind = TTdbSqlConstraint::ckCheck;
    Expect(sqltLeftParenthesis);
    constraint.FCheck = ParseSearchCondition();
    Expect(sqltRightParenthesis);
  } else if (Accept(sqltForeign)) {
    Expect(sqltKey);
    constraint.FKind = TTdbSqlConstraint::ckForeignKey;
    TTdbSqlForeignKey& key = constraint.FForeignKey;
    key.FColumns = names();
    Expect(sqltReferences);
    key.FReferencedTable = ExpectName(true);
    if (FLastTokenType == sqltLeftParenthesis) key.FReferencedColumns = names();
    // ON DELETE and ON UPDATE may appear in any number, and the last one of each wins. CASCADE
    // stores 3 and NO ACTION 0.
    while (Accept(sqltOn)) {
      bool onDelete = FLastTokenType == sqltDelete;
      if (!onDelete && FLastTokenType != sqltUpdate) RaiseUnexpected(GetTokenText(sqltDelete));
      NextToken();
      uint8_t action = 0;
      if (Accept(sqltCascade)) {
        action = 3;
      } else {
        Expect(sqltNo);
        Expect(sqltAction);
      }
      (onDelete ? key.FDeleteAction : key.FUpdateAction) = action;
    }
  } else if (Accept(sqltPrimary)) {
    Expect(sqltKey);
    constraint.FKind = TTdbSqlConstraint::ckPrimaryKey;
    constraint.FColumns = names();
  } else if (Accept(sqltUnique)) {
    constraint.FKind = TTdbSqlConstraint::ckUnique;
    constraint.FColumns = names();
  } else {
    RaiseUnexpected(GetTokenText(sqltPrimary));
  }
  return constraint;
}

std::unique_ptr<TTdbSqlCommand> TSqlParser::ParseCreate() {
  // FULLTEXT INDEX name ON table (columns) DICTIONARY name [CREATE] [UPDATE] [separators 'text'].
  if (Accept(sqltFulltextIndex)) {
    std::u16string index = ExpectName();
    Expect(sqltOn);
    auto command = std::make_unique<TTdbSqlCreateFulltextIndexCommand>(std::move(index), ExpectName(true));
    Expect(sqltLeftParenthesis);
    do {
      if (FLastTokenType != sqltIdentifier) RaiseUnexpected(GetTokenText(sqltIdentifier));
      command->FColumns.push_back(FLastTokenString);
      NextToken();
    } while (Accept(sqltComma));
    Expect(sqltRightParenthesis);
    Expect(sqltDictionary);
    if (FLastTokenType != sqltIdentifier) RaiseUnexpected(GetTokenText(sqltIdentifier));
    command->FDictionary = FLastTokenString;
    NextToken();
    command->FCreateDictionary = Accept(sqltCreate);
    command->FUpdateDictionary = Accept(sqltUpdate);
    // "separators" is no keyword, so it is matched as an identifier's text.
    if (FLastTokenType == sqltIdentifier && EqualText(FLastTokenString, u"separators")) {
      NextToken();
      if (FLastTokenType != sqltString) RaiseUnexpected(GetTokenText(sqltString));
      command->FSeparators = FLastTokenString;
      command->FHasSeparators = true;
      NextToken();
    }
    return command;
  }
  bool unique = Accept(sqltUnique);
  // [UNIQUE] INDEX name ON table (sort specs). The commas between index columns are optional.
  if (unique || FLastTokenType == sqltIndex) {
    Expect(sqltIndex);
    std::u16string index = ExpectName();
    Expect(sqltOn);
    auto command = std::make_unique<TTdbSqlCreateIndexCommand>(std::move(index), ExpectName(true), unique);
    Expect(sqltLeftParenthesis);
    command->FColumns.Add(ParseSortSpec());
    // The loop ends at ")". At the end of the text ParseSortSpec raises, so it cannot run on
    // forever.
    while (!Accept(sqltRightParenthesis)) {
      Accept(sqltComma);
      command->FColumns.Add(ParseSortSpec());
    }
    return command;
  }
  // TABLE name [options] (items). Each item is a named constraint, an unnamed one or a column.
  Expect(sqltTable);
  auto command = std::make_unique<TTdbSqlCreateTableCommand>(ExpectName(true));
  command->FOptions = ParseTableOptions(false);
  Expect(sqltLeftParenthesis);
  do {
    if (Accept(sqltConstraint)) {
      std::u16string name = ExpectName();
      command->FConstraints.push_back(ParseConstraintBody(std::move(name)));
    } else if (StartsConstraint()) {
      command->FConstraints.push_back(ParseConstraintBody(u""));
    } else {
      command->FColumns.push_back(ParseColumnDefinition());
    }
  } while (Accept(sqltComma));
  Expect(sqltRightParenthesis);
  return command;
}

std::unique_ptr<TTdbSqlCommand> TSqlParser::ParseAlterTable() {
  // Options come first. Then the actions follow, separated by optional commas; zero actions is
  // accepted.
  auto command = std::make_unique<TTdbSqlAlterTableCommand>(ExpectName(true));
  command->FOptions = ParseTableOptions(true);
  using TAction = TTdbSqlAlterTableCommand::TAction;
  for (;;) {
    TAction action{};
    if (Accept(sqltAdd)) {
      std::u16string name;
      if (Accept(sqltConstraint)) name = ExpectName();
      Accept(sqltColumn);
      // ADD CONSTRAINT name, or a token that starts a constraint, adds a constraint; anything else
      // adds a column.
      if (!name.empty() || StartsConstraint()) {
        action.FKind = TAction::aaAddConstraint;
        action.FConstraint = ParseConstraintBody(std::move(name));
      } else {
        action.FKind = TAction::aaAddColumn;
        action.FColumn = ParseColumnDefinition();
      }
    } else if (Accept(sqltDrop)) {
      // The comma operator skips an optional COLUMN before yielding aaDropColumn.
      action.FKind = Accept(sqltConstraint) ? TAction::aaDropConstraint : (Accept(sqltColumn), TAction::aaDropColumn);
      action.FName = ExpectName();
    } else if (Accept(sqltModify)) {
      Accept(sqltColumn);
      action.FKind = TAction::aaModifyColumn;
      action.FName = ExpectName();
      // MODIFY names the column, then reads a full definition, which starts with a name of its
      // own.
      action.FColumn = ParseColumnDefinition();
    } else if (Accept(sqltRename)) {
      Accept(sqltColumn);
      action.FKind = TAction::aaRenameColumn;
      action.FName = ExpectName();
      Expect(sqltTo);
      action.FNewName = ExpectName();
    } else {
      break;
    }
    command->FActions.push_back(std::move(action));
    // One comma between actions is optional.
    Accept(sqltComma);
  }
  return command;
}

std::unique_ptr<TTdbSqlCommand> TSqlParser::ParseDrop() {
  // DROP [FULLTEXT] INDEX table.index, or DROP TABLE name.
  if (FLastTokenType == sqltIndex || FLastTokenType == sqltFulltextIndex) {
    auto kind = FLastTokenType == sqltIndex ? TTdbSqlDropCommand::dkIndex : TTdbSqlDropCommand::dkFulltextIndex;
    NextToken();
    std::u16string table = ExpectName(true);
    Expect(sqltDot);
    return std::make_unique<TTdbSqlDropCommand>(kind, std::move(table), ExpectName());
  }
  Expect(sqltTable);
  return std::make_unique<TTdbSqlDropCommand>(TTdbSqlDropCommand::dkTable, ExpectName(true), u"");
}

std::unique_ptr<TTdbSqlCommand> TSqlParser::ParseUpdateIndex() {
  bool isFulltext = FLastTokenType == sqltFulltextIndex;
  NextToken();
  std::u16string table = ExpectName(true);
  Expect(sqltDot);
  // "table.*" names every index of the table.
  std::u16string index = Accept(sqltAsterisk) ? std::u16string(u"*") : ExpectName();
  return std::make_unique<TTdbSqlUpdateIndexCommand>(std::move(table), std::move(index), isFulltext);
}

// A column of INSERT or UPDATE: read as an expression, which must then be a plain
// column reference; the error names the token after what was read.
std::unique_ptr<TTdbExpression> TSqlParser::ParsePlainColumn() {
  // The column is read as a whole expression and then checked, so the error points after what was
  // read.
  auto column = ParseExpression();
  if (!column->IsColumnName()) RaiseUnexpected(GetTokenText(sqltReference));
  return column;
}

std::unique_ptr<TTdbSqlCommand> TSqlParser::ParseInsert() {
  Expect(sqltInto);
  auto command = std::make_unique<TTdbSqlInsertCommand>(ExpectName(true));
  auto values = [&](bool limited) {
    Expect(sqltLeftParenthesis);
    do {
      // With a column list, a value past the column count raises 150. For example, with "(a, b)
      // VALUES (1, 2, 3)", the check fails at 3, since 2 values already match 2 columns.
      if (limited && command->GetValueCount() >= command->GetColumnCount()) Raise(150, FLastTokenString);
      command->AddValue(ParseExpression());
    } while (Accept(sqltComma));
    Expect(sqltRightParenthesis);
  };
  // With a column list, VALUES or a SELECT query must follow; without one, either comes at once,
  // and VALUES has no limit.
  if (Accept(sqltLeftParenthesis)) {
    do command->AddColumn(ParsePlainColumn());
    while (Accept(sqltComma));
    Expect(sqltRightParenthesis);
    if (Accept(sqltValues)) values(true);
    else if (FLastTokenType == sqltSelect) command->SetSourceQuery(ParseQuery());
    else RaiseUnexpected(GetTokenText(sqltValues));
  } else if (Accept(sqltValues)) {
    values(false);
  } else if (FLastTokenType == sqltSelect) {
    command->SetSourceQuery(ParseQuery());
  } else {
    RaiseUnexpected(GetTokenText(sqltValues));
  }
  return command;
}

std::unique_ptr<TTdbSqlCommand> TSqlParser::ParseUpdate() {
  // UPDATE table SET col = value, ... [WHERE condition].
  auto command = std::make_unique<TTdbSqlUpdateCommand>(ExpectName(true));
  Expect(sqltSet);
  do {
    auto column = ParsePlainColumn();
    Expect(sqltEqual);
    // A value that is a sub-query and nothing else is assigned as one; one inside
    // arithmetic is a value of the expression.
    auto value = ParseExpression();
    // dynamic_cast gives null unless the value's lone factor is a scalar sub-query. A signed one,
    // as in "-(SELECT ...)", stays an expression.
    auto* scalar = dynamic_cast<TTdbSqlScalarSubQuery*>(value->GetSimpleFactor());
    if (scalar && scalar->GetSign() == sfsNone) {
      command->AddAssignment(std::move(column), nullptr, scalar->GetSubQuery().Clone());
    } else {
      command->AddAssignment(std::move(column), std::move(value), nullptr);
    }
  } while (Accept(sqltComma));
  if (Accept(sqltWhere)) command->SetSearchCondition(ParseSearchCondition());
  return command;
}

// DELETE FROM table [WHERE condition]; without WHERE the command has no condition.
std::unique_ptr<TTdbSqlCommand> TSqlParser::ParseDelete() {
  Expect(sqltFrom);
  auto command = std::make_unique<TTdbSqlDeleteCommand>(ExpectName(true));
  if (Accept(sqltWhere)) command->SetSearchCondition(ParseSearchCondition());
  return command;
}

}  // namespace tdb
