// The scanner and parser: tokens, literals, golden trees of the program's queries
// and of the grammar's corners, syntax errors with their codes and positions,
// scripts, and input that must be refused without exhausting the stack or time.
#include "SqlTestUtil.h"

namespace tdb {
namespace {

using namespace sqltest;

struct TToken {
  TSqlTokenType Type;
  const char* Text;
};

// Runs only the scanner over text and returns every token before sqltEndOfStatement. InitParsing
// reads the first token, each loop pass records the current token's type and text, and NextToken
// reads the next. The odbc flag goes to SetIsOdbcCompatible, which ParametersFollowTheMode shows
// decides whether "?" or ":name" is accepted as a parameter.
std::vector<TToken> Scan(std::string_view text, bool odbc = false) {
  TSqlParser parser;
  parser.SetIsOdbcCompatible(odbc);
  parser.SetStatementText(U16(text));
  parser.InitParsing();
  std::vector<TToken> tokens;
  std::vector<std::string> texts;
  static std::vector<std::string> keep;  // the texts outlive the parser
  while (parser.GetLastTokenType() != sqltEndOfStatement) {
    keep.push_back(U8(parser.GetLastTokenString()));
    tokens.push_back({parser.GetLastTokenType(), nullptr});
    parser.NextToken();
  }
  // The texts of this call are the last tokens.size() entries of keep, so the pointers are set
  // only after the loop has added all of them. For example, if keep already held 3 strings and
  // this call scanned 2 tokens, tokens[0] takes keep[3] and tokens[1] takes keep[4].
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i].Text = keep[keep.size() - tokens.size() + i].c_str();
  return tokens;
}

TEST(SqlScanner, TokensOfEveryClass) {
  struct TCase {
    const char* Text;
    std::vector<std::pair<TSqlTokenType, std::string>> Expected;
  } cases[] = {
      {"a-b", {{sqltIdentifier, "a-b"}}},
      {"a /* x\ny */ b", {{sqltIdentifier, "a"}, {sqltIdentifier, "b"}}},
      {"a -- c\nb // d\nc", {{sqltIdentifier, "a"}, {sqltIdentifier, "b"}, {sqltIdentifier, "c"}}},
      {"x /* never closed", {{sqltIdentifier, "x"}}},
      {"'O''Brien'", {{sqltString, "O'Brien"}}},
      {"\"a \"\"b\"\"\" [c\"]", {{sqltReference, "a \"b\""}, {sqltReference, "c\""}}},
      {"$NEV$x", {{sqltReference, "NEV"}, {sqltReference, "x"}}},
      {"<> <= >= != ! < > = <=>", {{sqltNotEqual, "<>"}, {sqltEqualOrLess, "<="}, {sqltEqualOrGreater, ">="},
                                   {sqltNotEqual, "!="}, {sqltExclamationMark, "!"}, {sqltLess, "<"},
                                   {sqltGreater, ">"}, {sqltEqual, "="}, {sqltNotEqual, "<=>"}}},
      {"a||b | c", {{sqltIdentifier, "a"}, {sqltPlus, "||"}, {sqltIdentifier, "b"}, {sqltPipe, "|"}, {sqltIdentifier, "c"}}},
      {"% ( ) * + , . ; / -", {{sqltMod, "%"}, {sqltLeftParenthesis, "("}, {sqltRightParenthesis, ")"},
                               {sqltAsterisk, "*"}, {sqltPlus, "+"}, {sqltComma, ","}, {sqltDot, "."},
                               {sqltSemicolon, ";"}, {sqltDivisor, "/"}, {sqltMinus, "-"}}},
      {"1.2.2020_12:30 1e5 2E-3 7", {{sqltNumber, "1.2.2020_12:30"}, {sqltNumber, "1e5"}, {sqltNumber, "2E-3"}, {sqltNumber, "7"}}},
      {"ORDER By order ascending DESCENDING", {{sqltOrder, "ORDER"}, {sqltBy, "By"}, {sqltOrder, "order"},
                                               {sqltAsc, "ascending"}, {sqltDesc, "DESCENDING"}}},
      {"Numeric NULL all", {{sqltIdentifier, "Numeric"}, {sqltNull, "NULL"}, {sqltAll, "all"}}},
      {"Äpfel_ß9 üb", {{sqltIdentifier, "Äpfel_ß9"}, {sqltIdentifier, "üb"}}},
      {":name", {{sqltParameter, "name"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    std::vector<TToken> tokens = Scan(c.Text);
    // An ASSERT here stops the test before the inner loop could index past the shorter of the two
    // vectors.
    ASSERT_EQ(tokens.size(), c.Expected.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
      EXPECT_EQ(tokens[i].Type, c.Expected[i].first) << i;
      EXPECT_EQ(tokens[i].Text, c.Expected[i].second) << i;
    }
  }
}

// In ODBC mode each "?" gets a generated name numbered in order of appearance, Param1, Param2 and
// so on. Each mode refuses the other mode's parameter form with ESqlParser.
TEST(SqlScanner, ParametersFollowTheMode) {
  std::vector<TToken> odbc = Scan("? = ?", true);
  ASSERT_EQ(odbc.size(), 3u);
  EXPECT_EQ(std::string(odbc[0].Text), "Param1");
  EXPECT_EQ(std::string(odbc[2].Text), "Param2");
  EXPECT_THROW(Scan(":a", true), ESqlParser);
  EXPECT_THROW(Scan("?", false), ESqlParser);
  // A snapshot restores the parameter count: the retried "(?" keeps its number.
  TSqlParser parser;
  parser.SetIsOdbcCompatible(true);
  parser.SetStatementText(u"(? + 1) * 2 = ?");
  // As in LocalDecimalSeparator, ParseCondition is called here without an explicit InitParsing. In
  // the expected tree the second "?" is Param2, not Param3, so the first "?" was counted only
  // once.
  auto condition = parser.ParseCondition();
  EXPECT_EQ(U8(condition->GetTreeText()),
            "(= (term (paren (expr (param Param1) + (lit 20 1))) * (lit 20 2)) (param Param2))");
}

// The number after "lit" is the column type code from the table in TablesOfTheDialect: 6 DATE, 13
// TIME, 17 TIMESTAMP, 20 BIGINT, 3 DECIMAL, 5 BOOLEAN, and -1 for NULL. Two-digit years split at
// 30, so 29 reads as 2029 and 30 as 1930. An integer one above the 64-bit maximum falls back to
// DECIMAL, as does any exponent form. DATE, TIME and TIMESTAMP also accept a quoted string.
TEST(SqlScanner, LiteralsAreClassifiedAndConverted) {
  struct TCase {
    const char* Text;
    const char* Tree;
  } cases[] = {
      {"1.2.2020", "(lit 6 1.2.2020)"},
      {"1.2.29", "(lit 6 1.2.2029)"},
      {"1.2.30", "(lit 6 1.2.1930)"},
      {"12:30", "(lit 13 12:30:00.000)"},
      {"23:59:58.5", "(lit 13 23:59:58.500)"},
      {"1.2.2020_12:30", "(lit 17 1.2.2020_12:30:00.000)"},
      {"5", "(lit 20 5)"},
      {"9223372036854775807", "(lit 20 9223372036854775807)"},
      {"9223372036854775808", "(lit 3 9223372036854775808.0)"},
      {"2.5", "(lit 3 2.5)"},
      {"1e3", "(lit 3 1000.0)"},
      {"'abc'", "(lit str 'abc')"},
      {"'ő'", "(lit str 'ő')"},
      {"TRUE", "(lit 5 TRUE)"},
      {"false", "(lit 5 FALSE)"},
      {"NULL", "(lit -1 NULL)"},
      {"DATE '3.4.2021'", "(lit 6 3.4.2021)"},
      {"TIME '1:02:03'", "(lit 13 1:02:03.000)"},
      {"TIMESTAMP '3.4.2021_5:06'", "(lit 17 3.4.2021_5:06:00.000)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TSqlParser parser;
    parser.SetStatementText(U16(c.Text));
    parser.InitParsing();
    auto expression = parser.ParseExpression();
    // ParseEnd follows the expression, so the whole text has to be read as that one expression for
    // the case to pass.
    parser.ParseEnd();
    EXPECT_EQ(U8(expression->GetTreeText()), c.Tree);
  }
  // 12:30 is 45 000 000 ms after midnight.
  TSqlParser parser;
  parser.SetStatementText(u"12:30");
  parser.InitParsing();
  auto time = parser.ParseExpression();
  TTplContext context;
  // The literal is prepared against a fresh context before Calculate is asked for its value. The
  // 45 000 000 ms comes from 12 × 3 600 000 + 30 × 60 000, which is then scaled to ticks for the
  // comparison.
  time->Prepare(context, 0, nullptr);
  EXPECT_EQ(time->GetDataType()->GetTime(time->Calculate()), 45000000 * TicksPerMillisecond);
}

// With local formats allowed and ',' as the decimal character, "2,5" reads as the single number
// 2.5. Inside the IN list, "1, 2", with a space after the comma, still gives two items.
TEST(SqlScanner, LocalDecimalSeparator) {
  TSqlParser parser;
  parser.SetAllowLocalFormats(true);
  parser.SetDecimalChar(u',');
  parser.SetStatementText(u"a = 2,5 AND b IN (1, 2)");
  auto condition = parser.ParseCondition();
  EXPECT_EQ(U8(condition->GetTreeText()),
            "(and (= (col a) (lit 3 2.5)) (in (col b) (set (lit 20 1) (lit 20 2))))");
}

// The keyword, token text, data type and comparison tables of the dialect.
TEST(SqlScanner, TablesOfTheDialect) {
  // ASCENDING and DESCENDING map to the same tokens as ASC and DESC. NUMERIC maps to
  // sqltIdentifier rather than a keyword of its own; DataDefinition shows it is then read as a
  // type name.
  struct TKeyword {
    const char16_t* Text;
    TSqlTokenType Token;
  } keywords[] = {
      {u"ACTION", sqltAction}, {u"ADD", sqltAdd}, {u"ALL", sqltAll}, {u"ALTER", sqltAlter}, {u"AND", sqltAnd},
      {u"ANY", sqltAny}, {u"AS", sqltAs}, {u"ASC", sqltAsc}, {u"ASCENDING", sqltAsc}, {u"AT", sqltAt},
      {u"BETWEEN", sqltBetween}, {u"BOTH", sqltBoth}, {u"BY", sqltBy}, {u"CASCADE", sqltCascade},
      {u"CASE", sqltCase}, {u"CHECK", sqltCheck}, {u"COLLATE", sqltCollate}, {u"COLUMN", sqltColumn},
      {u"CONSTRAINT", sqltConstraint}, {u"CONTAINING", sqltContaining}, {u"CONTAINS", sqltContains},
      {u"CORRESPONDING", sqltCorresponding}, {u"CREATE", sqltCreate}, {u"CROSS", sqltCross}, {u"DAT", sqltDat},
      {u"DEFAULT", sqltDefault}, {u"DELETE", sqltDelete}, {u"DESC", sqltDesc}, {u"DESCENDING", sqltDesc},
      {u"DICTIONARY", sqltDictionary}, {u"DIV", sqltDiv}, {u"DISTINCT", sqltDistinct}, {u"DROP", sqltDrop},
      {u"ENCRYPTION", sqltEncryption}, {u"ELSE", sqltElse}, {u"END", sqltEnd}, {u"ESCAPE", sqltEscape},
      {u"EXCEPT", sqltExcept}, {u"EXISTS", sqltExists}, {u"FALSE", sqltFalse}, {u"FOR", sqltFor},
      {u"FOREIGN", sqltForeign}, {u"FROM", sqltFrom}, {u"FULL", sqltFull}, {u"FULLTEXTINDEX", sqltFulltextIndex},
      {u"GROUP", sqltGroup}, {u"HAS", sqltHas}, {u"HAVING", sqltHaving}, {u"IN", sqltIn}, {u"INDEX", sqltIndex},
      {u"INNER", sqltInner}, {u"INSERT", sqltInsert}, {u"INTERSECT", sqltIntersect}, {u"INTO", sqltInto},
      {u"IS", sqltIs}, {u"JOIN", sqltJoin}, {u"KEY", sqltKey}, {u"LEADING", sqltLeading}, {u"LEFT", sqltLeft},
      {u"LEVEL", sqltLevel}, {u"LIKE", sqltLike}, {u"MOD", sqltMod}, {u"MODIFY", sqltModify}, {u"NO", sqltNo},
      {u"NOT", sqltNot}, {u"NULL", sqltNull}, {u"NUMERIC", sqltIdentifier}, {u"ON", sqltOn}, {u"OR", sqltOr},
      {u"ORDER", sqltOrder}, {u"OUTER", sqltOuter}, {u"PASSWORD", sqltPassword}, {u"PRECISION", sqltPrecision},
      {u"PRIMARY", sqltPrimary}, {u"REFERENCES", sqltReferences}, {u"RENAME", sqltRename}, {u"RIGHT", sqltRight},
      {u"SELECT", sqltSelect}, {u"SET", sqltSet}, {u"SOME", sqltSome}, {u"TABLE", sqltTable}, {u"THEN", sqltThen},
      {u"TO", sqltTo}, {u"TOP", sqltTop}, {u"TRAILING", sqltTrailing}, {u"TRUE", sqltTrue}, {u"UNION", sqltUnion},
      {u"UNIQUE", sqltUnique}, {u"UPDATE", sqltUpdate}, {u"VALUES", sqltValues}, {u"WHEN", sqltWhen},
      {u"WHERE", sqltWhere},
  };
  // Each keyword is checked twice: through FindKeyword on its upper-case text, and by scanning a
  // lower-case copy, which has to yield exactly one token of the same type. The per-char tolower
  // is enough here because every keyword is ASCII.
  for (const TKeyword& k : keywords) {
    SCOPED_TRACE(U8(k.Text));
    EXPECT_EQ(FindKeyword(k.Text), k.Token);
    std::string lower = U8(k.Text);
    for (char& c : lower) c = char(tolower(c));
    std::vector<TToken> scanned = Scan(lower);  // keywords are read in any case
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned[0].Type, k.Token);
  }
  // A keyword followed by further letters is no longer that keyword, so FindKeyword matches whole
  // words only.
  EXPECT_EQ(FindKeyword(u"SELECTX"), sqltIdentifier);
  // GetTokenText gives the printable form used in "expected ... found" messages. Token classes
  // print as descriptions in angle brackets, which are the same texts that appear in
  // SyntaxErrorsWithCodesAndPositions.
  struct TText {
    TSqlTokenType Token;
    const char* Text;
  } texts[] = {
      {sqltAsc, "ASC"}, {sqltDesc, "DESC"}, {sqltFulltextIndex, "FULLTEXTINDEX"}, {sqltMod, "MOD"},
      {sqltDataType, "<data type>"}, {sqltEndOfStatement, "<end of statement>"}, {sqltIdentifier, "<identifier>"},
      {sqltReference, "<name of table, index, column etc.>"}, {sqltString, "<string>"}, {sqltNumber, "<number>"},
      {sqltNotEqual, "!="}, {sqltDivisor, "/"}, {sqltExclamationMark, "!"}, {sqltEqualOrLess, "<="},
      {sqltPipe, "|"}, {sqltParameter, ":"},
  };
  for (const TText& t : texts) EXPECT_EQ(U8(GetTokenText(t.Token)), t.Text) << int(t.Token);
  // Each token type from 0 up to SqlTokenTypeCount has to have some text, so an error message
  // never shows an empty token name.
  for (int token = 0; token < SqlTokenTypeCount; ++token)
    EXPECT_FALSE(GetTokenText(TSqlTokenType(token)).empty()) << token;
  // SQL type: column type code and printed name.
  struct TType {
    // GetTdbType maps each SQL type to a column type code. Several SQL types share a code: CHAR
    // and VARCHAR are both 1, WCHAR and VARWCHAR both 18. sqlNone gives -1 and an empty name, and
    // sqlDouble prints as DECIMAL.
    TTdbSqlType Type;
    int8_t TdbType;
    const char* Name;
  } types[] = {
      {sqlNone, -1, ""}, {sqlInteger, 16, "INTEGER"}, {sqlSmallInt, 2, "SMALLINT"}, {sqlByte, 4, "BYTE"},
      {sqlDouble, 3, "DECIMAL"}, {sqlChar, 1, "CHAR"}, {sqlVarChar, 1, "VARCHAR"}, {sqlTime, 13, "TIME"},
      {sqlDate, 6, "DATE"}, {sqlTimeStamp, 17, "TIMESTAMP"}, {sqlBoolean, 5, "BOOLEAN"}, {sqlAutoInc, 9, "AUTOINC"},
      {sqlLongVarChar, 7, "LONGVARCHAR"}, {sqlLongVarBinary, 11, "LONGVARBINARY"}, {sqlWChar, 18, "WCHAR"},
      {sqlVarWChar, 18, "VARWCHAR"}, {sqlLongVarWChar, 19, "LONGVARWCHAR"}, {sqlBigInt, 20, "BIGINT"},
      {sqlLink, 10, "LINK"}, {sqlRelation, 12, "RELATION"}, {sqlEnum, 8, "ENUM"}, {sqlGuid, 21, "GUID"},
  };
  for (const TType& t : types) {
    SCOPED_TRACE(t.Name);
    EXPECT_EQ(GetTdbType(t.Type), t.TdbType);
    EXPECT_EQ(U8(GetSqlTypeName(t.Type)), t.Name);
  }
  // Five spellings in mixed case are all accepted as sqlDouble, so the type-name lookup ignores
  // case.
  for (const char16_t* name : {u"double", u"Float", u"REAL", u"decimal", u"numeric"}) {
    TTdbSqlType type = sqlNone;
    EXPECT_TRUE(FindSqlDataType(name, type));
    EXPECT_EQ(type, sqlDouble);
  }
  TTdbSqlType unknown = sqlNone;
  // An unknown type name makes FindSqlDataType return false.
  EXPECT_FALSE(FindSqlDataType(u"MONEY", unknown));
  // Operators written as their own construct rather than as one word have an empty text here:
  // None, EqualNull, In and Exists. FullTextRank gives only "FULL".
  struct TComparison {
    TTdbComparisonOperator Op;
    const char* Text;
  } comparisons[] = {
      {tcoNone, ""}, {tcoIsNull, "IS NULL"}, {tcoIsNotNull, "IS NOT NULL"}, {tcoEqual, "="}, {tcoEqualNull, ""},
      {tcoUnequal, "!="}, {tcoLess, "<"}, {tcoLessOrEqual, "<="}, {tcoGreater, ">"}, {tcoGreaterOrEqual, ">="},
      {tcoIn, ""}, {tcoBetween, "BETWEEN"}, {tcoLike, "LIKE"}, {tcoHas, "HAS"}, {tcoContains, "CONTAINS"},
      {tcoFullTextRank, "FULL"}, {tcoExists, ""},
  };
  for (const TComparison& c : comparisons) EXPECT_EQ(U8(FindComparisonString(c.Op)), c.Text) << int(c.Op);
  // FindFunction returns a table index, or -1 when the function has no row in that table.
  EXPECT_GE(FindFunction(sftLen), 0);
  EXPECT_EQ(FindFunction(sftExtractYear), -1);  // EXTRACT's parts are not rows of the table
}

// ---------------------------------------------------------------------------
// Golden trees.

TEST(SqlParser, GoldenTreesOfTheProgramsQueries) {
  // Tree returns the printed parse tree. A table without an alias is printed with its own name as
  // the alias, and ORDER BY without a direction is shown as asc.
  EXPECT_EQ(Tree("select * from Datas order by NEV"),
            "(query (select (element *) (from (table Datas Datas))) (order (NEV asc)))");
  EXPECT_EQ(Tree("Select * FROM Datas Data ORDER By NEV"),
            "(query (select (element *) (from (table Datas Data))) (order (NEV asc)))");
  std::string p = "'%O''B%'";
  // No space comes before "ORDER", but the closing quote of the pattern ends that token, so the
  // text still scans.
  std::string search = "Select * FROM Datas WHERE NEV like " + p + " or LATINNEV like " + p + " or EGYEBNEVEK like " +
                       p + " or LEIRAS like " + p + " or HATOANYAG like " + p + " or FELHASZNALAS like " + p +
                       "ORDER By NEV";
  std::string like = " (lit str '%O''B%'))";
  // The six OR'ed LIKEs print as one flat or node with six children, not as nested pairs. Each
  // pattern keeps its doubled quote in the tree text.
  EXPECT_EQ(Tree(search), "(query (select (element *) (from (table Datas Datas)) (where (or (like (col NEV)" + like +
                              " (like (col LATINNEV)" + like + " (like (col EGYEBNEVEK)" + like +
                              " (like (col LEIRAS)" + like + " (like (col HATOANYAG)" + like +
                              " (like (col FELHASZNALAS)" + like + "))) (order (NEV asc)))");
  // The pattern is the narrow literal %O'B%.
  auto query = Parse(search);
  auto* select = static_cast<TTdbSqlQuery&>(*query).GetSelect();
  // In the search condition the first term's first factor is the LIKE on NEV, and its right-hand
  // expression is the pattern literal.
  auto* right = select->GetSearchCondition()->GetTerm(0).GetFactor(0).GetExpressionRight();
  auto* literal = static_cast<TTdbSimpleFactor*>(right->GetSimpleFactor());
  // The literal's value has the doubled quote reduced to one, while GetSqlText keeps the source
  // spelling.
  EXPECT_EQ(U8(literal->GetColumnNameOrLiteral()), "%O'B%");
  EXPECT_EQ(U8(literal->GetSqlText()), "'%O''B%'");
}

// The trees show what the parser rewrites. count(*) becomes COUNT of the INTEGER literal 1, and
// NOW becomes CURRENT_TIME. Additive and multiplicative chains are flat, and a product nests
// inside a sum only where precedence calls for it. NOT before BETWEEN, IN or LIKE wraps the
// comparison. A simple CASE is rewritten into searched WHENs that compare a, and TRIM without a
// side trims both ends of ' '. Joins nest to the left, while EXCEPT and INTERSECT nest to the
// right under UNION ALL.
TEST(SqlParser, GoldenTreesOfTheGrammar) {
  struct TCase {
    const char* Text;
    const char* Tree;
  } cases[] = {
      {"select a from t as x", "(query (select (element (col a)) (from (table t x))))"},
      {"select x.a, t.* , b c, d AS e.f from t x",
       "(query (select (element (col x.a)) (element t.*) (element (col b) (label c)) (element (col d) (label e.f)) "
       "(from (table t x))))"},
      {"select count(*), NOW, abs(-a) from t",
       "(query (select (element (fn COUNT (lit 16 1))) (element (fn CURRENT_TIME)) (element (fn ABS (neg (col a)))) "
       "(from (table t t))))"},
      {"select a - b + c, 8 / 2 * 2, 100 div 7 mod 3, 2 + 3 * 4 from t",
       "(query (select (element (expr (col a) - (col b) + (col c))) (element (term (lit 20 8) / (lit 20 2) * (lit 20 2))) "
       "(element (term (lit 20 100) DIV (lit 20 7) MOD (lit 20 3))) (element (expr (lit 20 2) + (term (lit 20 3) * (lit 20 4)))) "
       "(from (table t t))))"},
      {"select * from t where ((a)) = 1", "(query (select (element *) (from (table t t)) (where (= (paren (paren (col a))) (lit 20 1)))))"},
      {"select * from t where ((a+1)*2) = 4",
       "(query (select (element *) (from (table t t)) (where (= (paren (term (paren (expr (col a) + (lit 20 1))) * (lit 20 2))) (lit 20 4)))))"},
      {"select * from t where not (a = 1 or b = 2) and c is not null",
       "(query (select (element *) (from (table t t)) (where (and (not (cond (or (= (col a) (lit 20 1)) (= (col b) (lit 20 2))))) (isnotnull (col c))))))"},
      {"select * from t where a not between 1 and 5 and b not in (1, null) and c not like 'x!%' escape '!'",
       "(query (select (element *) (from (table t t)) (where (and (not (between (col a) (lit 20 1) (lit 20 5))) "
       "(not (in (col b) (set (lit 20 1) (lit -1 NULL)))) (not (like (col c) (lit str 'x!%') (escape !)))))))"},
      {"select case a when 1 then 'x' when 2 then 'y' end, case when b > 0 then 1 else 0 end from t",
       "(query (select (element (case (when (= (col a) (lit 20 1)) (lit str 'x')) (when (= (col a) (lit 20 2)) (lit str 'y')))) "
       "(element (case (when (> (col b) (lit 20 0)) (lit 20 1)) (else (lit 20 0)))) (from (table t t))))"},
      {"select extract(year from d), substring(s from 2 for 3), trim(leading 'x' from s), trim(s), cast(a as varchar(10)) from t",
       "(query (select (element (fn YEAR (col d))) (element (fn SUBSTRING (col s) (lit 20 2) (lit 20 3))) "
       "(element (fn TRIM-LEADING (col s) (lit str 'x'))) (element (fn TRIM-BOTH (col s) (lit str ' '))) "
       "(element (cast (col a) VARCHAR(10))) (from (table t t))))"},
      {"select top 0 distinct a from t", "(query (select (top 0) distinct (element (col a)) (from (table t t))))"},
      {"select a from t1 inner join t2 on t1.k = t2.k left join t3 on t3.k = t1.k cross join t4",
       "(query (select (element (col a)) (from (join cross (join left (join inner (table t1 t1) (table t2 t2) (on (= (col t1.k) (col t2.k)))) "
       "(table t3 t3) (on (= (col t3.k) (col t1.k)))) (table t4 t4)))))"},
      {"select a from t union all select a from u except select a from v intersect select a from w order by 1 desc asc",
       "(query (union all (select (element (col a)) (from (table t t))) (except (select (element (col a)) (from (table u u))) "
       "(intersect (select (element (col a)) (from (table v v))) (select (element (col a)) (from (table w w)))))) (order (1 desc)))"},
      {"select a from t where a > all (select b from u) and exists (select * from u) and a in (select b from u)",
       "(query (select (element (col a)) (from (table t t)) (where (and (sub > all (col a) (query (select (element (col b)) (from (table u u))))) "
       "(sub exists (query (select (element *) (from (table u u))))) (sub in (col a) (query (select (element (col b)) (from (table u u)))))))))"},
      {"select a from 'C:\\data\\t.dat' where t.a = 1 and \"x.dat\".b = 2 and [y.data].c = 3",
       "(query (select (element (col a)) (from (table C:\\data\\t.dat C:\\data\\t.dat)) (where (and (= (col t.a) (lit 20 1)) "
       "(= (col x.b) (lit 20 2)) (= (col y.data.c) (lit 20 3))))))"},
      {"select a from t group by a having count(*) > 1",
       "(query (select (element (col a)) (from (table t t)) (group (col a)) (having (> (fn COUNT (lit 16 1)) (lit 20 1)))))"},
      {"select LeftStr(a, 2), NewGuid, HexStr(5) from t",
       "(query (select (element (data LeftStr (col a) (lit 20 2))) (element (data NewGuid)) (element (data HexStr (lit 20 5))) (from (table t t))))"},
      {"select * from t where contains('x' in *, t.a, t.*) ", "(query (select (element *) (from (table t t)) (where (contains (lit str 'x')))))"},
      {"delete from t where a = :p", "(delete t (where (= (col a) (param p))))"},
      {"update t set a = a + 1, b = (select max(c) from u) where c has 'x'",
       "(update t (set (col a) (expr (col a) + (lit 20 1))) (set (col b) (query (select (element (fn MAX (col c))) (from (table u u))))) "
       "(where (has (col c) (lit str 'x'))))"},
      {"insert into t (a, b) values (1, 'x')", "(insert t (columns (col a) (col b)) (values (lit 20 1) (lit str 'x')))"},
      {"insert into t select * from u", "(insert t (columns) (values) (query (select (element *) (from (table u u)))))"},
  };
  // More rewrites from the cases: a quoted file name becomes the table name. "x.dat".b is printed
  // as x.b, while [y.data].c keeps y.data.c. CONTAINS keeps only its search string. LeftStr,
  // NewGuid and HexStr print as data nodes. INSERT ... SELECT prints empty columns and values
  // lists.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Tree(c.Text), c.Tree);
  }
}

// ParseFirstStatement starts a script, and ParseNextStatement returns each following statement
// until it returns null. The comment after the last semicolon produces no third, empty statement,
// and a DELETE without WHERE prints as just its table.
TEST(SqlParser, ScriptsYieldEveryStatement) {
  TSqlParser parser;
  parser.SetStatementText(u"select * from a; delete from b;\n-- done\n");
  std::vector<std::string> trees;
  for (auto command = parser.ParseFirstStatement(); command; command = parser.ParseNextStatement())
    trees.push_back(U8(command->GetTreeText()));
  EXPECT_EQ(trees, (std::vector<std::string>{"(query (select (element *) (from (table a a))))", "(delete b)"}));
}

// ---------------------------------------------------------------------------
// Errors.

struct TErrorCase {
  // Row and Column are 1-based and point to where the offending token begins, so the empty text
  // reports 1, 1.
  const char* Text;
  int Code;
  const char* Message;
  int Row;
  int Column;
};

// For example, in "select *\nfrom t\nwhere a = = 1" the error is on row 3. "where a = " takes 10
// characters, so the second "=" is at column 11. In "select 'ab" the unclosed string begins at
// column 8. Code 56 marks an unexpected token and 45 a character that is not allowed. Other codes
// cover bad numbers, timestamps, unknown identifiers and value-list length. NOW takes no
// parentheses, so "NOW(" fails at the "(".
TEST(SqlParser, SyntaxErrorsWithCodesAndPositions) {
  TErrorCase cases[] = {
      {"", 56, "\"SELECT\" expected but \"<end of statement>\" found", 1, 1},
      {"select 'ab", 56, "\"'\" expected but \"<end of statement>\" found", 1, 8},
      {"select 5-3 from t", 45, "The character \"-\" is not allowed here", 1, 8},
      {"select é from t", 45, "The character \"é\" is not allowed here", 1, 8},
      {"select NOW() from t", 56, "\"FROM\" expected but \"(\" found", 1, 11},
      {"select 1.2.3.4 from t", 41, "Expression not complete", 1, 8},
      {"select 31.2.2020 from t", 158, "\"31.2.2020\" is not a valid timestamp", 1, 8},
      {"select 25:00 from t", 158, "\"25:00\" is not a valid timestamp", 1, 8},
      {"select 1e from t", 46, "\"1e\" is not a valid number", 1, 8},
      {"select top 1.5 * from t", 25, "Syntax error in expression \"1.5\"", 1, 12},
      {"select * from t where a like 'x' escape 'ab'", 25, "Syntax error in expression \"ab\"", 1, 41},
      {"select extract(foo from d) from t", 50, "Unknown identifier \"foo\"", 1, 16},
      {"insert into t (a) values (1, 2)", 150, "The value list contains more items the the column list", 1, 30},
      {"create table t encryption Blowfish (a integer)", 56, "\"PASSWORD\" expected but \"(\" found", 1, 36},
      {"create table t password 'x' (a integer)", 56, "\"ENCRYPTION\" expected but \"(\" found", 1, 29},
      {"create table t encryption Zigzag password 'x' (a integer)", 50, "Unknown identifier \"Zigzag\"", 1, 27},
      {"select *\nfrom t\nwhere a = = 1", 56, "\"<identifier>\" expected but \"=\" found", 3, 11},
      {"select abs from t", 56, "\"(\" expected but \"from\" found", 1, 12},
      {"select abs(1, 2) from t", 56, "\")\" expected but \",\" found", 1, 13},
      {"select round(1) from t", 56, "\",\" expected but \")\" found", 1, 15},
      {"select * from t where a", 56, "\"=\" expected but \"<end of statement>\" found", 1, 24},
      {"create view v", 56, "\"TABLE\" expected but \"view\" found", 1, 8},
      {"select * from t where :p = ?", 45, "The character \"?\" is not allowed here", 1, 28},
      {"select * from (t", 56, "\")\" expected but \"<end of statement>\" found", 1, 17},
      {"select a from t x y", 56, "\"<end of statement>\" expected but \"y\" found", 1, 19},
      {"drop view v", 56, "\"TABLE\" expected but \"view\" found", 1, 6},
      {"select date 5 from t", 56, "\"<string>\" expected but \"5\" found", 1, 13},
      {"insert into t (a, b + 1) values (1, 2)", 56,
       "\"<name of table, index, column etc.>\" expected but \")\" found", 1, 24},
      {"update t set -a = 2", 56, "\"<name of table, index, column etc.>\" expected but \"=\" found", 1, 17},
      {"insert into t (1) values (1)", 56, "\"<name of table, index, column etc.>\" expected but \")\" found", 1, 17},
  };
  // Every text has to throw ESqlParser. If Parse returns normally, ADD_FAILURE records it and the
  // loop goes on to the next case.
  for (const TErrorCase& c : cases) {
    SCOPED_TRACE(c.Text);
    try {
      Parse(c.Text);
      ADD_FAILURE() << "no error";
    } catch (const ESqlParser& e) {
      EXPECT_EQ(e.GetCode(), c.Code);
      EXPECT_EQ(U8(e.GetMessage()), c.Message);
      EXPECT_EQ(e.GetErrorLineNo(), c.Row);
      EXPECT_EQ(e.GetErrorCharNo(), c.Column);
      EXPECT_EQ(U8(e.GetErrorUnitName()), "SQL command");
    }
  }
}

// The text mixes "\r\n" and "\n" line ends. GetErrorLine returns only the third line, without its
// terminator and without the line after it. ETdbSqlUnexpectedToken also exposes the expected and
// found token texts in their GetTokenText forms.
TEST(SqlParser, ErrorCarriesTheLineOfTheToken) {
  try {
    Parse("select *\r\nfrom t\nwhere a = = 1\nand b = 2");
    FAIL();
  } catch (const ETdbSqlUnexpectedToken& e) {
    EXPECT_EQ(U8(e.GetErrorLine()), "where a = = 1");
    EXPECT_EQ(U8(e.GetTokenExpected()), "<identifier>");
    EXPECT_EQ(U8(e.GetTokenFound()), "=");
  }
}

// The argument to currentrecordid has to be a table name. The tree shows that name bare, not as a
// column.
TEST(SqlParser, CurrentRecordIdNeedsATableName) {
  EXPECT_EQ(Tree("select currentrecordid(Datas) from Datas"),
            "(query (select (element (fn CURRENTRECORDID Datas)) (from (table Datas Datas))))");
  try {
    Parse("select currentrecordid(1 + 2) from Datas");
    FAIL();
  } catch (const ETdbEngine&) {
    FAIL() << "an engine error instead of the plain one";
  } catch (const Exception& e) {
    EXPECT_EQ(U8(e.GetMessage()), "Argument to CurrentRecordId must be a table name literal");
  }
}

// Deep nesting is refused with an error, and nested parentheses that are tried as
// conditions first cost linear, not exponential, time.
TEST(SqlParser, DeepNestingIsAnErrorNotACrash) {
  // 10 000 parentheses around one column have to give error 187 instead of overflowing the stack.
  std::string deep = "select * from t where " + std::string(10000, '(') + "a" + std::string(10000, ')') + " = 1";
  try {
    Parse(deep);
    FAIL();
  } catch (const ESqlParser& e) {
    EXPECT_EQ(e.GetCode(), 187);
  }
  // Every form of nesting counts: the trees are walked recursively.
  auto repeat = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  // A chain of joins nests too, but goes as far as a query's 255 tables: more
  // tables than that is error 94, as for a FROM list, and a chain inside deep
  // parentheses still stops at the nesting limit.
  for (const char* join : {" join t on a = 1", " cross join t", " left join t on a = 1"}) {
    SCOPED_TRACE(join);
    EXPECT_NE(Tree("select a from t" + repeat(join, 255)).find("(from"), std::string::npos);
    for (int joins : {256, 10000}) {
      try {
        Parse("select a from t" + repeat(join, joins));
        ADD_FAILURE() << joins << " joins: no error";
      } catch (const ESqlParser& e) {
        EXPECT_EQ(e.GetCode(), 94);
      }
    }
    try {
      // 150 parentheses around t and 200 joins, then 200 more joins outside, make 400 joins in
      // all; the expected code is 94.
      Parse("select a from " + std::string(150, '(') + "t" + repeat(join, 200) + std::string(150, ')') +
            repeat(join, 200));
      ADD_FAILURE() << "no error";
    } catch (const ESqlParser& e) {
      EXPECT_EQ(e.GetCode(), 94);
    }
  }
  // Seven constructs, each taken to 10 000 levels, have to give error 187: parenthesized joins, a
  // UNION chain, nested function calls, nested CASE, nested IN subqueries, a parenthesized table
  // and a parenthesized query.
  const std::string deepForms[] = {
      "select a from " + repeat("(t join ", 10000) + "t" + repeat(" on a = 1)", 10000),
      "select a from t" + repeat(" union select a from t", 10000),
      "select " + repeat("abs(", 10000) + "a" + std::string(10000, ')') + " from t",
      "select " + repeat("case when a = 1 then ", 10000) + "1" + repeat(" end", 10000) + " from t",
      "select a from t where " + repeat("a in (select a from t where ", 10000) + "a = 1" + std::string(10000, ')'),
      "select a from " + std::string(10000, '(') + "t" + std::string(10000, ')'),
      repeat("(", 10000) + "select a from t" + repeat(")", 10000),
  };
  for (const std::string& text : deepForms) {
    SCOPED_TRACE(text.substr(0, 40));
    try {
      Parse(text);
      ADD_FAILURE() << "no error";
    } catch (const ESqlParser& e) {
      EXPECT_EQ(e.GetCode(), 187);
    }
  }
  // 50 levels of parentheses are accepted, so the nesting limit lies above that depth.
  std::string fifty = "select * from t where " + std::string(50, '(') + "a" + std::string(50, ')') + " = 1";
  EXPECT_NE(Tree(fifty).find("(= (paren"), std::string::npos);
  // 60 nested "(a = 1 or" levels parse as conditions and print under cond nodes.
  std::string conditions = "select * from t where ";
  for (int i = 0; i < 60; ++i) conditions += "(a = 1 or ";
  conditions += "b = 2" + std::string(60, ')');
  EXPECT_NE(Tree(conditions).find("(cond (or"), std::string::npos);
  // Each level is tried as a condition first and read again as an expression: the
  // attempts are remembered, so 20 levels do not cost 2^20 parses.
  std::string cases = "a = 1";
  // After one pass the text is "(CASE WHEN a = 1 THEN 1 END) = 1", and each further pass wraps the
  // previous one, giving 20 levels. Only the first 62 characters of the tree are compared.
  for (int i = 0; i < 20; ++i) cases = "(CASE WHEN " + cases + " THEN 1 END) = 1";
  EXPECT_EQ(Tree("select * from t where " + cases).substr(0, 62),
            "(query (select (element *) (from (table t t)) (where (= (paren");
  // 20 000 additions and 20 000 ORs are accepted, so long flat chains do not count toward the
  // nesting limit.
  std::string longChain = "select a";
  for (int i = 0; i < 20000; ++i) longChain += " + a";
  longChain += " from t where a = 1";
  for (int i = 0; i < 20000; ++i) longChain += " or a = 1";
  EXPECT_NE(Tree(longChain).find("(or"), std::string::npos);
}

// The golden DDL tree shows the normalizations. The encryption name is printed in the tree's own
// spelling, and DOUBLE PRECISION prints as DECIMAL. Enum items may be separated by spaces or
// commas, and a default of 12:00 becomes a TIME literal. The table's ON UPDATE NO ACTION does not
// appear in the tree, while ON DELETE CASCADE does.
TEST(SqlParser, DataDefinition) {
  struct TCase {
    const char* Text;
    const char* Tree;
  } cases[] = {
      {"create table Datas level 5 encryption 'AES' password 'pw' collate Hungarian "
       "(ID autoinc('id', 10) unique, NEV varchar(20) collate Hungarian not null, P double precision (2), "
       "E enum(a b, c), L link(Other), T time(3) default 12:00, constraint pk primary key (ID), "
       "check (N > 0), unique (NEV), foreign key (L) references Other (ID) on delete cascade on update no action)",
       "(create-table Datas (options LEVEL 5 ENCRYPTION Rijndael PASSWORD 'pw' COLLATE Hungarian) "
       "(column ID AUTOINC('id', 10) UNIQUE) (column NEV VARCHAR(20) COLLATE Hungarian NOT NULL) "
       "(column P DECIMAL(2)) (column E ENUM(a, b, c)) (column L LINK(Other)) "
       "(column T TIME(3) (default (lit 13 12:00:00.000))) (constraint CONSTRAINT pk PRIMARY KEY (ID)) "
       "(constraint CHECK (N > 0)) (constraint UNIQUE (NEV)) (constraint FOREIGN KEY (L) REFERENCES Other (ID) ON DELETE CASCADE))"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Tree(c.Text), c.Tree);
  // NUMERIC is a type (DECIMAL's standard name), not the NULL literal; an unknown
  // type name is refused.
  EXPECT_EQ(Tree("create table t (N numeric, M Numeric(2) not null)"),
            "(create-table t (options) (column N DECIMAL) (column M DECIMAL(2) NOT NULL))");
  // The same word is read as a column inside the expression and as the DECIMAL type after AS.
  EXPECT_EQ(Tree("select cast(numeric as numeric) from t"),
            "(query (select (element (cast (col numeric) DECIMAL)) (from (table t t))))");
  // An unknown type name fails as an unexpected token, with "<data type>" expected and the name as
  // found.
  try {
    Parse("create table t (N money)");
    FAIL();
  } catch (const ETdbSqlUnexpectedToken& e) {
    EXPECT_EQ(U8(e.GetTokenExpected()), "<data type>");
    EXPECT_EQ(U8(e.GetTokenFound()), "money");
  }
  EXPECT_EQ(Tree("create unique index ix on t (a desc, b)"), "(create-index CREATE UNIQUE INDEX ix ON t (a DESC, b))");
  // The ALTER tree prints each action in full: "drop d" becomes DROP COLUMN d. The actions are
  // separated by commas, even though the input has no comma between MODIFY and RENAME.
  EXPECT_EQ(Tree("alter table t add column c integer, drop d, modify e e2 bigint not null rename f to g"),
            "(alter-table ALTER TABLE t ADD COLUMN c INTEGER, DROP COLUMN d, MODIFY COLUMN e e2 BIGINT NOT NULL, "
            "RENAME COLUMN f TO g)");
  EXPECT_EQ(Tree("drop index t.ix"), "(drop DROP INDEX t.ix)");
  EXPECT_EQ(Tree("update fulltextindex t.*"), "(update-index UPDATE FULLTEXTINDEX t.*)");
  EXPECT_EQ(Tree("create fulltextindex f on t (a, b) dictionary d create separators ' ,'"),
            "(create-fulltext CREATE FULLTEXTINDEX f ON t (a, b) DICTIONARY d CREATE SEPARATORS ' ,')");
  // An ALTER without ENCRYPTION keeps the table's method: nothing is recorded.
  auto alter = Parse("alter table t add c integer");
  // The options of the parsed command carry the flag directly, and it stays false when the text
  // names no encryption.
  EXPECT_FALSE(static_cast<TTdbSqlAlterTableCommand&>(*alter).FOptions.FHasEncryption);
}

}  // namespace
}  // namespace tdb
