// Evaluation of expressions and conditions over tables in memory: LIKE (against a
// transcription of the dialect's recursive definition), three-valued logic, IN and
// BETWEEN, arithmetic with overflow and division checks, the functions and
// aggregates with their errors, CASE, and sub-queries with NULLs and outer
// references.
#include <array>
#include <random>

#include "SqlTestUtil.h"
#include "TdbCollation.h"

namespace tdb {
namespace {

using namespace sqltest;

// Returns the engine's string type of `size` characters under the named collation; the fixture
// uses it for NEV, HU and the parameter values, and the Hungarian collation only for HU.
const TTdbDataType* Str(int32_t size, const char16_t* collation = u"") {
  return TTdbDataType::GetStringType(ctString, true, size, collation, 6);
}
// Column types for the fixture's table: Int for N and X, Big (ctInt64) for B, whose first-row
// value is the largest 64-bit integer so that `B + 1` and `B * 2` must overflow, Flt for F and Dat
// for D.
const TTdbDataType* Int() { return TTdbDataType::GetDataType(ctLongInt, true, 6); }
const TTdbDataType* Big() { return TTdbDataType::GetDataType(ctInt64, true, 6); }
const TTdbDataType* Flt() { return TTdbDataType::GetDataType(ctFloat, true, 6); }
// The memo type is built with size 0, unlike Str; column M uses it, and the long-text LIKE tests
// put 100 K characters into it.
const TTdbDataType* Memo() { return TTdbDataType::GetStringType(ctWideMemo, true, 0, u"", 6); }
const TTdbDataType* Dat() { return TTdbDataType::GetDataType(ctDate, true, 6); }

using TCell = std::optional<std::u16string>;

// One table "t" with a row per test, and a second "u" for sub-queries.
class SqlEval : public ::testing::Test {
 protected:
  // Builds table t with the eight columns NEV, HU, N, B, F, D, M, X and one row, plus an empty
  // table u. The resolver reads t and the sub-query runner serves u. The context is wired to the
  // resolver, the variable list and the runner, so every Expression and Condition below resolves
  // names against t and registers parameters in FVariables.
  SqlEval() {
    // The row every test without SetRow reads: N = 2, F = 2.5, D = 1.2.2020, B at the 64-bit
    // maximum and X NULL; ThreeValuedLogic and Arithmetic depend on exactly these values.
    FTable = {u"t", u"t",
              {{u"NEV", Str(20)}, {u"HU", Str(20, u"Hungarian")}, {u"N", Int()}, {u"B", Big()}, {u"F", Flt()},
               {u"D", Dat()}, {u"M", Memo()}, {u"X", Int()}},
              {{u"Kamilla", u"kakukkfű", u"2", u"9223372036854775807", u"2.5", u"1.2.2020", u"memo", std::nullopt}}};
    // u has no rows until a sub-query test fills FSub.Rows.
    FSub = {u"u", u"u", {{u"K", Int()}, {u"V", Int()}}, {}};
    // The resolver keeps a pointer to FTable, so SetRow and changes to Current are seen by
    // expressions already prepared; the CASE and correlated tests prepare once and then change the
    // row.
    FResolver = std::make_unique<TTestResolver>(std::vector<TTestTable*>{&FTable});
    // Sub-queries find u by name through the runner, which also counts its runs in FRuns.
    FRunner.FTables[u"u"] = &FSub;
    FContext.FAccessors = FResolver.get();
    FContext.FVariables = &FVariables;
    FContext.FSubQueries = &FRunner;
  }

  // Parses exactly one expression, with ParseEnd closing the statement after it, and prepares it
  // with no options (0). Jokers and local number formats therefore stay off here, unlike the tests
  // that call Prepare themselves.
  std::unique_ptr<TTdbExpression> Expression(std::string_view text) {
    TSqlParser parser;
    parser.SetStatementText(U16(text));
    parser.InitParsing();
    auto expression = parser.ParseExpression();
    parser.ParseEnd();
    expression->Prepare(FContext, 0, nullptr);
    return expression;
  }

  // The value of `text` for the current row as text, "NULL" for NULL.
  std::string Value(std::string_view text) {
    // Calculate hands back a reference to the value, so it is converted to text while `expression`
    // is still alive in this scope.
    auto expression = Expression(text);
    TTdbDataValue& v = expression->Calculate();
    const TTdbDataType* type = expression->GetDataType();
    return type->IsNull(v) ? "NULL" : U8(type->ConvertToString(v));
  }

  // Reads the result as a double; used where only a range or a lower bound can be checked, such as
  // random(10) and the current year.
  double Number(std::string_view text) {
    auto expression = Expression(text);
    return expression->GetDataType()->GetDouble(expression->Calculate());
  }

  // Returns the engine's error code, or 0 when preparation and evaluation both succeed (Value does
  // both). Example: `-9223372036854775807 - 1 div -1` gives 0 because div binds tighter, so it is
  // -9223372036854775807 - (-1); other exception types are not caught.
  int Code(std::string_view text) {
    try {
      Value(text);
    } catch (const ETdbEngine& e) {
      return e.GetCode();
    }
    return 0;
  }

  std::unique_ptr<TTdbSearchCondition> Condition(std::string_view text) {
    // Prepares through the test utility against the fixture's context, so the parameters it meets
    // land in FVariables.
    return PreparedCondition(text, FContext);
  }

  TTdbTruth Truth(std::string_view text) {
    TTdbRltnIdxSet tables;
    // A fresh, empty table set for each call; the tables the condition reports reading are thrown
    // away here.
    return Condition(text)->EvaluateTruth(tables);
  }

  // Replaces every row with one row whose cells must follow the column order NEV, HU, N, B, F, D,
  // M, X; nullopt is NULL.
  void SetRow(std::vector<TCell> row) { FTable.Rows = {std::move(row)}; }

  TTestTable FTable;
  TTestTable FSub;
  std::unique_ptr<TTestResolver> FResolver;
  // Also counts sub-query runs in FRuns, which the correlated test reads.
  TTestSubQueries FRunner;
  TTdbSqlVariableList FVariables;
  // Holds pointers to the resolver, FVariables and FRunner, so prepared expressions must not
  // outlive the fixture.
  TTplContext FContext;
};

// ---------------------------------------------------------------------------
// LIKE.

// The dialect's definition, recursive as written: the reference the matcher must
// agree with (the escape at the very end is an error in both).
bool ReferenceLike(std::u16string_view text, size_t t, std::u16string_view pattern, size_t p, char16_t escape,
                   const TTdbCollation& collation) {
  // The end of the pattern matches only the end of the text.
  if (p == pattern.size()) return t == text.size();
  char16_t c = pattern[p];
  // `_` takes exactly one character, so it fails once the text is used up.
  if (c == u'_') return t < text.size() && ReferenceLike(text, t + 1, pattern, p + 1, escape, collation);
  // A trailing `%` matches any rest, the empty one included. Otherwise each start from t up to the
  // last character is tried, never the empty rest, so "" LIKE "%%" and "x" LIKE "x%%" are false
  // while "xy" LIKE "x%%" is true, as the LikeCases table expects.
  if (c == u'%') {
    if (p + 1 == pattern.size()) return true;
    for (size_t i = t; i < text.size(); ++i)
      if (ReferenceLike(text, i, pattern, p + 1, escape, collation)) return true;
    return false;
  }
  // A literal run needs at least one character of text. Because this comes before the escape
  // check, an escape ending the pattern is only reported while text remains.
  if (t == text.size()) return false;
  // The escape character is skipped and the character after it starts a literal run. For example,
  // in "100!%" at the `!`, p moves to the `%`, and the run is "%" of length 1. An escape with
  // nothing after it throws code 25.
  if (escape && c == escape && ++p == pattern.size()) throw ETdbEngine(25, pattern);
  // The run starts at p whatever that character is (so an escaped `%` or `_` is literal) and
  // extends to the next `%`, `_` or escape character.
  size_t end = p + 1;
  while (end < pattern.size() && pattern[end] != u'%' && pattern[end] != u'_' && !(escape && pattern[end] == escape)) ++end;
  size_t length = end - p;
  // Run and text part are compared at equal lengths. This is why a collation that treats one
  // letter as two, like ß and ss, cannot be matched letter by letter here, and why the random
  // alphabets avoid that case.
  if (text.size() - t < length) return false;
  if (!collation.MatchesWide(pattern.substr(p, length), text.substr(t, length))) return false;
  // After a matched run, matching goes on from the pattern's next wildcard or escape character.
  return ReferenceLike(text, t + length, pattern, end, escape, collation);
}

// Each pattern is checked both as given and under NOT against NEV. The cases show the default
// collation ignoring case but not accents: "ZSÁLYA" fails "%zsalya%", while "zsálya" matches
// "%ZSÁLYA%".
TEST_F(SqlEval, LikeCases) {
  struct TCase {
    // Cells after NEV are fillers; only NEV is compared.
    const char* Text;  // nullptr: NULL
    const char* Pattern;
    TTdbTruth Expected;
    const char* Escape = nullptr;
  } cases[] = {
      {"KAMILLA", "%kam%", ttTrue}, {nullptr, "%kam%", ttUnknown}, {"", "%", ttTrue}, {"", "%%", ttFalse},
      {"x", "x%%", ttFalse}, {"xy", "x%%", ttTrue}, {"abc", "a_c", ttTrue}, {"abbc", "a_c", ttFalse},
      {"", "", ttTrue}, {"a", "", ttFalse}, {"abc", "abc", ttTrue}, {"abcd", "abc", ttFalse},
      {"100%", "100!%", ttTrue, "!"}, {"1000", "100!%", ttFalse, "!"}, {"a_b", "a!_b", ttTrue, "!"},
      {"axb", "a!_b", ttFalse, "!"}, {"ZSÁLYA", "%zsalya%", ttFalse}, {"ZSALYA", "%zsalya%", ttTrue},
      {"zsálya", "%ZSÁLYA%", ttTrue}, {"aXbXc", "%b%", ttTrue}, {"ab", "%b", ttTrue}, {"b", "%b", ttTrue},
      {"abab", "%ab", ttTrue}, {"aab", "a%ab", ttTrue}, {"ab", "a%ab", ttFalse},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text ? c.Text : "NULL") + " LIKE " + c.Pattern);
    SetRow({c.Text ? TCell(U16(c.Text)) : std::nullopt, u"", u"0", u"0", u"0", u"1.1.2000", u"", std::nullopt});
    std::string condition = std::string("NEV like '") + c.Pattern + "'";
    // Without an escape clause the statement has none, not a default escape character.
    if (c.Escape) condition += std::string(" escape '") + c.Escape + "'";
    EXPECT_EQ(Truth(condition), c.Expected);
    // NOT swaps true and false, and leaves unknown as it is, so a NULL text stays unknown both
    // ways.
    TTdbTruth negated = c.Expected == ttUnknown ? ttUnknown : c.Expected == ttTrue ? ttFalse : ttTrue;
    EXPECT_EQ(Truth("not " + condition), negated);
  }
  // An escape character that ends the pattern is an error, not a read past it.
  SetRow({u"ab", u"", u"0", u"0", u"0", u"1.1.2000", u"", std::nullopt});
  try {
    Truth("NEV like 'ab!' escape '!'");
    FAIL();
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.GetCode(), 25);
  }
}

// M uses the memo type under the default collation and HU uses the Hungarian one; both hold the
// same text, so each case compares the two collations on one input.
TEST_F(SqlEval, LikeFollowsTheColumnsCollation) {
  struct TCase {
    const char* Text;
    const char* Pattern;
    TTdbTruth Default;
    TTdbTruth Hungarian;
  } cases[] = {
      {"kakukkfű", "%fű%", ttTrue, ttTrue},
      {"KAKUKKFŰ", "%fű%", ttFalse, ttTrue},  // the engine's own collation folds code page 1252 letters only
      {"kakukkfű", "%fu%", ttFalse, ttFalse},
      {"Zsálya", "zs%", ttTrue, ttTrue},
      {"Hypericum perforatum", "%Hypericum perforatum%", ttTrue, ttTrue},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + " LIKE " + c.Pattern);
    // NEV, HU and M all get the case's text; only HU and M are queried.
    SetRow({U16(c.Text), U16(c.Text), u"0", u"0", u"0", u"1.1.2000", U16(c.Text), std::nullopt});
    EXPECT_EQ(Truth(std::string("M like '") + c.Pattern + "'"), c.Default);
    EXPECT_EQ(Truth(std::string("HU like '") + c.Pattern + "'"), c.Hungarian);
  }
  // A pattern longer than the column (20) is not cut to the column's length.
  SetRow({u"abcdefghijklmnopqrst", u"", u"0", u"0", u"0", u"1.1.2000", u"", std::nullopt});
  // The text fills all 20 characters and the pattern has 21 letters before `%`. If the pattern
  // were cut to 20 it would match, so false shows it is kept whole; the same holds for the
  // 26-letter equality.
  EXPECT_EQ(Truth("NEV like 'abcdefghijklmnopqrstu%'"), ttFalse);
  EXPECT_EQ(Truth("NEV = 'abcdefghijklmnopqrstuvwxyz'"), ttFalse);
}

// Under the engine's collation and under accent-blind ones, whose matcher skips
// to the places where a run's first character can match; and for texts held as
// 8-bit bytes, which the accent-blind collations match without widening them.
TEST(SqlLike, AgreesWithTheRecursiveDefinition) {
  // The engine's collation plus three Hungarian ones that differ in case and accent sensitivity;
  // each gets its own random run.
  for (const char16_t* name : {u"", u"Hungarian_CI_AI", u"Hungarian_CS_AI", u"Hungarian_CI_AS"}) {
  SCOPED_TRACE(U8(name));
  const TTdbCollation& collation = TTdbCollation::Get(name);
  // A fixed seed per collation, so a failing case repeats.
  std::mt19937 random(7);
  // "ß" is "ss" to the engine's collation: runs with it are not matched letter by letter.
  const std::u16string alphabet = *name ? u"a\u00c1bB\u0151O%_!" : u"aAs\u00dfb%_!";
  // Texts draw only from the letters before those three, so they hold no wildcard or escape
  // character.
  const size_t textLetters = alphabet.size() - 3;
  auto pick = [&](size_t n, size_t letters) {
    std::u16string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[random() % letters];
    return s;
  };
  int matches = 0;
  for (int i = 0; i < 20000; ++i) {
    // Text and pattern each have 0 to 6 characters.
    std::u16string text = pick(random() % 7, textLetters), pattern = pick(random() % 7, alphabet.size());
    // Half the patterns have `!` as their escape; 0 means no escape.
    char16_t escape = random() % 2 ? u'!' : 0;
    // An escape character ending the pattern is an error whatever the text (the
    // recursive form only notices it when the text reaches it).
    bool endsInEscape = false;
    // After an escape, p skips the escaped character, so "!!" is one escaped `!`. The flag keeps
    // the result of the last escape seen: "a!!!" sets it, because the third `!` is an escape with
    // nothing after it.
    for (size_t p = 0; p < pattern.size(); ++p)
      if (escape && pattern[p] == escape) endsInEscape = ++p == pattern.size();
    if (endsInEscape) {
      EXPECT_THROW(SqlLikeMatches(text, pattern, escape, collation), ETdbEngine);
      continue;
    }
    bool expected = ReferenceLike(text, 0, pattern, 0, escape, collation);
    ASSERT_EQ(SqlLikeMatches(text, pattern, escape, collation), expected)
        << U8(text) << " LIKE " << U8(pattern) << " escape " << int(escape);
    // The text is also converted to the collation's code page and back; the round trip must be
    // exact before the byte matcher's answer can be compared.
    const std::string bytes = collation.GetCodePage().FromUnicode(text);
    ASSERT_EQ(collation.GetCodePage().ToUnicode(bytes), text);  // every letter is on the page
    ASSERT_EQ(TSqlLikePattern(pattern, escape).MatchesAnsi(bytes, collation), expected)
        << "as bytes: " << U8(text) << " LIKE " << U8(pattern) << " escape " << int(escape);
    matches += expected;
  }
  // At least 1000 of the 20000 draws must match, so the agreement is not shown on false answers
  // alone.
  EXPECT_GT(matches, 1000);  // the sample holds both answers in number
  }
}

// One pattern read once and matched against many longer texts, as a LIKE over a
// table does, alternating between two collations: the per-collation tables and
// the scan for a run's first letter must not carry anything from one text (or
// one collation) to the next.
TEST(SqlLike, OnePatternOverManyTextsAgreesWithTheRecursiveDefinition) {
  const TTdbCollation& engine = TTdbCollation::Get(u"");
  const TTdbCollation& blind = TTdbCollation::Get(u"Hungarian_CI_AI");
  // Texts draw from all but the last two characters (`%` and `_`); patterns may use all, with no
  // escape.
  const std::u16string alphabet = u"abBkK\u00e1\u00c1%_";
  std::mt19937 random(18);
  auto pick = [&](size_t n, size_t letters) {
    std::u16string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[random() % letters];
    return s;
  };
  for (int i = 0; i < 400; ++i) {
    const std::u16string pattern = pick(1 + random() % 6, alphabet.size());
    // Compiled once per pattern and reused for 30 texts, so any state it keeps between calls would
    // show as a disagreement.
    TSqlLikePattern compiled(pattern, 0);
    for (int j = 0; j < 30; ++j) {
      // Odd j uses the accent-blind collation and even j the engine's, so consecutive calls always
      // switch collation.
      const TTdbCollation& collation = j % 2 ? blind : engine;
      // Texts of 0 to 23 characters, longer than the patterns, so `%` has places to choose from.
      const std::u16string text = pick(random() % 24, alphabet.size() - 2);
      const std::string bytes = collation.GetCodePage().FromUnicode(text);
      ASSERT_EQ(compiled.MatchesAnsi(bytes, collation), ReferenceLike(text, 0, pattern, 0, 0, collation))
          << U8(text) << " LIKE " << U8(pattern) << (j % 2 ? " accent-blind" : " engine");
    }
  }
}

// Over texts as long as a memo's, a run's first letter is searched for and the
// place each letter form was found at is kept while the walk rises: a run, a near
// miss or a lone first letter at every place, in either case and (accent-blind)
// with accents, must give what the recursive definition gives.
TEST(SqlLike, RunsFoundAtEveryPlaceOfLongTexts) {
  // Patterns with a leading run, a run after a literal prefix, two runs, and a single-letter run.
  const char16_t* patterns[] = {u"%kami%", u"%KA%", u"x%ka_i%", u"%ka%mi", u"%k%"};
  // Full runs in different cases and with an accent, partial runs that can only nearly match, and
  // a letter pair in the wrong order.
  const char16_t* inserts[] = {u"kami", u"KaMi", u"k\u00e1mi", u"kam", u"ka", u"k", u"ak"};
  for (const char16_t* name : {u"", u"Hungarian_CI_AI"}) {
    const TTdbCollation& collation = TTdbCollation::Get(name);
    for (const char16_t* pattern : patterns) {
      TSqlLikePattern compiled(pattern, 0);
      for (const char16_t* insert : inserts)
        for (size_t length : {16u, 17u, 33u, 47u}) {
          // The insert goes at every place from the start to the end of the filler, both ends
          // included.
          for (size_t at = 0; at <= length; ++at) {
            std::u16string text(length, u'x');
            text.insert(at, insert);
            // Index length/2 of the text after insertion is overwritten, so this `a` can also land
            // inside the inserted letters.
            if (length > 20) text[length / 2] = u'a';  // a lone letter of the run in the filler
            const std::string bytes = collation.GetCodePage().FromUnicode(text);
            ASSERT_EQ(compiled.MatchesAnsi(bytes, collation), ReferenceLike(text, 0, pattern, 0, 0, collation))
                << U8(text) << " LIKE " << U8(pattern) << " " << U8(name);
          }
        }
    }
  }
}

// A pattern taken from a column differs from row to row: each row is matched
// against its own pattern, also where two patterns differ only in a letter's case
// or where a pattern row is NULL between two equal ones.
TEST(SqlLike, PatternFromAColumnIsReadForEachRow) {
  // T is the text, P a string pattern column and W a memo pattern column; patterns are read per
  // row, not fixed at preparation.
  TTestTable table{u"p", u"p", {{u"T", Str(20)}, {u"P", Str(20)}, {u"W", Memo()}}, {}};
  const std::vector<std::array<const char16_t*, 3>> rows = {
      {u"kamilla", u"%mil%", u"%mil%"}, {u"kamilla", u"%mil%", u"%mil%"}, {u"kamilla", u"%mal%", u"k_m%"},
      {u"kamilla", nullptr, nullptr},   {u"kamilla", u"%mal%", u"%MIL%"}, {u"Kamilla", u"K%", u"_a%"},
      {u"zsálya", u"%ALY%", u"%sa%"},   {u"zsálya", u"zs_lya", u"%x%"},   {u"zsálya", u"zs_lya", u"zs%"}};
  // A null pointer in the row list becomes a NULL cell.
  for (const auto& r : rows) table.Rows.push_back({r[0], r[1] ? TCell(r[1]) : std::nullopt, r[2] ? TCell(r[2]) : std::nullopt});
  TTestResolver resolver({&table});
  // This context has only the resolver: no variables and no sub-query runner, and none are needed
  // here.
  TTplContext context;
  context.FAccessors = &resolver;
  const TTdbCollation& collation = TTdbCollation::Get(u"");
  // Names which pattern column a condition uses; kEither is the OR of both.
  enum TWhich { kP, kW, kEither };
  for (const auto& [text, which] : {std::pair{"T LIKE P", kP}, {"T LIKE W", kW}, {"T LIKE P OR T LIKE W", kEither}}) {
    SCOPED_TRACE(text);
    auto condition = PreparedCondition(text, context);
    // Each condition is prepared once and evaluated for every row by moving Current.
    for (table.Current = 0; table.Current < table.Rows.size(); ++table.Current) {
      const auto& row = table.Rows[table.Current];
      auto like = [&](const TCell& pattern) {
        // A NULL pattern makes LIKE unknown, whatever the text.
        if (!pattern) return ttUnknown;
        return ReferenceLike(*row[0], 0, *pattern, 0, 0, collation) ? ttTrue : ttFalse;
      };
      const TTdbTruth p = like(row[1]), w = like(row[2]);
      TTdbTruth expected = which == kP ? p : w;
      // OR over three values: true if either side is true, otherwise unknown if either is unknown,
      // otherwise false.
      if (which == kEither) expected = p == ttTrue || w == ttTrue ? ttTrue : p == ttUnknown || w == ttUnknown ? ttUnknown : ttFalse;
      TTdbRltnIdxSet tables;
      // Compared as int so that gtest prints the truth values as numbers.
      EXPECT_EQ(int(condition->EvaluateTruth(tables)), int(expected)) << "row " << table.Current;
    }
  }
}

// The search of HAS, Pos and EXCHANGE finds what the library's plain search finds,
// for short parts and for the long ones that take the border table.
TEST(SqlTextSearch, AgreesWithThePlainSearch) {
  std::mt19937 random(11);
  auto pick = [&](size_t n, int letters) {
    std::u16string s;
    for (size_t i = 0; i < n; ++i) s += char16_t(u'a' + random() % letters);
    return s;
  };
  for (int i = 0; i < 3000; ++i) {
    // One to three letters, so repeats and overlaps between part and text are common.
    int letters = 1 + int(random() % 3);
    std::u16string text = pick(random() % 300, letters);
    // Three draws in four make a random part of 1 to 80 letters. The fourth takes up to 40
    // characters of the text from a start within it, which can be empty at the end.
    std::u16string part = random() % 4 ? pick(1 + random() % 80, letters) : text.substr(random() % (text.size() + 1), 40);
    // `from` can be one past the text's end, where the plain find returns npos; Find must give the
    // same.
    size_t from = random() % (text.size() + 2);
    TSqlTextSearch search(part);
    // Compared with u16string_view::find, npos included.
    ASSERT_EQ(search.Find(text, from), std::u16string_view(text).find(part, from)) << U8(text) << " / " << U8(part);
  }
}

TEST_F(SqlEval, LikeOverLongMemos) {
  // 100 K `a` characters followed by one `x`, in the memo column.
  std::u16string memo(100 * 1024, u'a');
  SetRow({u"", u"", u"0", u"0", u"0", u"1.1.2000", memo + u"x", std::nullopt});
  EXPECT_EQ(Truth("M like '%x%'"), ttTrue);
  EXPECT_EQ(Truth("M like '%a%a%a%a%a%a%b'"), ttFalse);  // would not finish if backtracked
  EXPECT_EQ(Truth("M like '%a%a%a%a%a%x'"), ttTrue);
  // The run of nine `a` and a `b` occurs nowhere, so every place in the text must be rejected.
  EXPECT_EQ(Truth("M like '%aaaaaaaaab%'"), ttFalse);
}

// ---------------------------------------------------------------------------
// Three-valued logic, IN, BETWEEN.

TEST_F(SqlEval, ThreeValuedLogic) {
  // N = 2, X is NULL.
  struct TCase {
    // Notes on the cases: `N between 3 and X` is false because 2 >= 3 is already false, while `N
    // between 1 and X` stays unknown. `NEV = 'kamilla'` holds under the default collation, but HAS
    // is case-sensitive.
    const char* Condition;
    TTdbTruth Expected;
  } cases[] = {
      {"X = X", ttUnknown}, {"NULL = NULL", ttUnknown}, {"not (X = 1)", ttUnknown}, {"X <> 1", ttUnknown},
      {"N = 2 or X = 1", ttTrue}, {"X = 1 or N = 2", ttTrue}, {"N = 3 and X = 1", ttFalse}, {"X = 1 and N = 3", ttFalse},
      {"N = 2 and X = 1", ttUnknown}, {"N = 3 or X = 1", ttUnknown}, {"X is null", ttTrue}, {"X is not null", ttFalse},
      {"not X is null", ttFalse}, {"N between 1 and 3", ttTrue}, {"N between 5 and 1", ttFalse},
      {"N not between 5 and 1", ttTrue}, {"N between X and 3", ttUnknown}, {"N between 3 and X", ttFalse},
      {"not N between 3 and X", ttTrue}, {"N between 1 and X", ttUnknown},
      {"N in (1, 2)", ttTrue}, {"N in (2, NULL)", ttTrue}, {"N in (1, NULL)", ttUnknown}, {"N in (NULL, 1)", ttUnknown},
      {"N not in (1, NULL)", ttUnknown}, {"N not in (NULL, 1)", ttUnknown}, {"N not in (1, 3)", ttTrue},
      {"X in (1, 2)", ttUnknown}, {"N = 2.0", ttTrue}, {"F > N", ttTrue}, {"F >= 2.5 and F <= 2.5", ttTrue},
      {"D = 1.2.2020", ttTrue}, {"D < '2.2.2020'", ttTrue}, {"NEV = 'kamilla'", ttTrue}, {"NEV > 'Kamill'", ttTrue},
      {"NEV has 'mil'", ttTrue}, {"NEV has 'MIL'", ttFalse}, {"X = X or (X is null and X is null)", ttTrue},
      {"N = X or (N is null and X is null)", ttUnknown}, {"not (N = X or (N is null and X is null))", ttUnknown},
      {"not (X = X or X is null and X is null)", ttFalse}, {"not (N = N or N is null and N is null)", ttFalse},
      {"(N = 2) and ((F = 2.5))", ttTrue},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Condition);
    // Each case is a fresh condition on the single fixture row.
    EXPECT_EQ(Truth(c.Condition), c.Expected);
  }
}

TEST_F(SqlEval, ConditionsReportTheTablesTheyRead) {
  auto condition = Condition("N = 3 and NEV = 'x'");
  TTdbRltnIdxSet tables;
  // Evaluate is false since N is 2; it still records table t as index 0 in the set, and nothing
  // else.
  EXPECT_FALSE(condition->Evaluate(tables));
  EXPECT_TRUE(tables.test(0));
  EXPECT_EQ(tables.count(), 1u);
  auto constant = Condition("1 = 1");
  TTdbRltnIdxSet none;
  // A condition over constants reports no table.
  EXPECT_TRUE(constant->Evaluate(none));
  EXPECT_EQ(none.count(), 0u);
}

TEST_F(SqlEval, ParametersAreTypedFromTheirColumn) {
  // The parameters take their types from the columns they are compared with: :name from NEV, :n
  // from N.
  auto condition = Condition("NEV = :name and N > :n");
  // :name is found under "NAME", so the lookup here does not depend on the case it was written in.
  TTdbSqlVariable* name = FVariables.Find(u"NAME");
  TTdbSqlVariable* n = FVariables.Find(u"n");
  ASSERT_TRUE(name && n);
  EXPECT_TRUE(IsStringKind(name->GetDataType()->GetColumnType()));
  EXPECT_EQ(n->GetDataType()->GetColumnType(), ctLongInt);
  // Evaluating before the parameters have values fails with code 161.
  try {
    condition->Evaluate();
    FAIL();
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.GetCode(), 161);
  }
  TTdbValue v;
  // "KAMILLA" equals the row's "Kamilla", as the default collation compares without case; with 2 >
  // 1 the condition holds.
  Str(30)->SetWideString(*v, u"KAMILLA");
  name->SetValue(*v, Str(30));
  TTdbValue one;
  Int()->SetInteger(*one, 1);
  n->SetValue(*one, Int());
  EXPECT_TRUE(condition->Evaluate());
  // A value longer than the column is kept whole, so it does not equal a prefix.
  SetRow({u"abcdefghijklmnopqrst", u"", u"2", u"0", u"0", u"1.1.2000", u"", std::nullopt});
  // A 26-character value against a 20-character NEV: kept whole, it is unequal. The 20-character
  // upper-case value that follows is equal.
  Str(30)->SetWideString(*v, u"abcdefghijklmnopqrstuvwxyz");
  name->SetValue(*v, Str(30));
  EXPECT_FALSE(condition->Evaluate());
  Str(30)->SetWideString(*v, u"ABCDEFGHIJKLMNOPQRST");
  name->SetValue(*v, Str(30));
  EXPECT_TRUE(condition->Evaluate());
}

// Every case must throw already in Condition, which only prepares. Mismatched types and unparsable
// quoted literals give 44, unknown names 50, invalid dates 158, and a 20-digit value for B 81.
TEST_F(SqlEval, ConditionsRefusedAtPreparation) {
  struct TCase {
    const char* Condition;
    int Code;
  } cases[] = {
      {":a = :b", 144}, {":a like :b", 144}, {"N like 'x'", 44}, {"NEV like 5", 44}, {"N has 'x'", 44},
      {"N = NEV", 44}, {"N between 1 and 'x'", 44}, {"N in (1, 'x')", 44}, {"NOPE = 1", 50}, {"x.N = 1", 50},
      // A quoted literal that is no value of the column it meets.
      {"N = 'abc'", 44}, {"F = 'abc'", 44}, {"F = '2,5'", 44}, {"D = '31.2.2020'", 158}, {"D = 'x'", 158},
      {"B = '99999999999999999999'", 81},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Condition);
    try {
      Condition(c.Condition);
      ADD_FAILURE() << "no error";
    } catch (const ETdbEngine& e) {
      // The engine's message is printed alongside a wrong code.
      EXPECT_EQ(e.GetCode(), c.Code) << U8(e.GetMessage());
    }
  }
}

TEST_F(SqlEval, LocalFormatsReadTheSessionsDecimalCharacter) {
  // The session's decimal character is a comma, and it is read only when tpoLocalFormats is
  // passed.
  FContext.FDecimalChar = u',';
  struct TCase {
    const char* Condition;
    TTdbPrepareOptions Options;
    TTdbTruth Expected;  // ttUnknown here: refused at preparation
  } cases[] = {
      {"F = '2,5'", tpoLocalFormats, ttTrue}, {"F = '2.5'", tpoLocalFormats, ttTrue},
      {"F = '2,5'", 0, ttUnknown}, {"F < '10,25'", tpoLocalFormats, ttTrue}, {"NEV = 'Kamilla,5'", tpoLocalFormats, ttFalse},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Condition);
    TSqlParser parser;
    parser.SetStatementText(U16(c.Condition));
    // Parsed here rather than through Condition so that the per-case options reach Prepare.
    auto condition = parser.ParseCondition();
    try {
      condition->Prepare(FContext, c.Options, nullptr);
      TTdbRltnIdxSet tables;
      EXPECT_EQ(condition->EvaluateTruth(tables), c.Expected);
    } catch (const ETdbEngine& e) {
      EXPECT_EQ(c.Expected, ttUnknown) << U8(e.GetMessage());
    }
  }
}

TEST_F(SqlEval, JokersMakeAPrefixSearch) {
  TSqlParser parser;
  parser.SetStatementText(u"NEV = 'Kam*'");
  auto condition = parser.ParseCondition();
  // With tpoUseJokers, `=` against 'Kam*' is turned into LIKE at preparation, and Kamilla matches
  // it.
  condition->Prepare(FContext, tpoUseJokers, nullptr);
  EXPECT_EQ(condition->GetSingleFactor()->GetComparisonOperator(), tcoLike);
  EXPECT_TRUE(condition->Evaluate());
}

// ---------------------------------------------------------------------------
// Arithmetic.

TEST_F(SqlEval, Arithmetic) {
  // Operators of one level associate to the left: `100 div 7 mod 3` is 14 mod 3 = 2 and `8 / 2 *
  // 2` is 8. Integer division truncates toward zero, so -7 div 2 is -3 and -7 mod 2 is -1. `D + 1`
  // adds one day to 1.2.2020.
  struct TCase {
    const char* Expression;
    const char* Value;
  } cases[] = {
      {"8 / 2 * 2", "8"}, {"10 - 2 - 3", "5"}, {"2 + 3 * 4", "14"}, {"100 div 7 mod 3", "2"}, {"-7 div 2", "-3"},
      {"-7 mod 2", "-1"}, {"N - 1 + N", "3"}, {"-N * -N", "4"}, {"(N + 1) * 2", "6"}, {"F * 2", "5"},
      {"N + X", "NULL"}, {"'a' || NEV || 'b'", "aKamillab"}, {"NEV + cast(X as varchar(3))", "NULL"}, {"D + 1", "02.02.2020"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expression);
    EXPECT_EQ(Value(c.Expression), c.Value);
  }
  struct TError {
    const char* Expression;
    int Code;
  } errors[] = {
      {"B + 1", 43}, {"-B - 2", 43}, {"B * 2", 43}, {"1.0 / 0", 178}, {"1 / 0", 178}, {"10 div 0", 178},
      {"10 mod 0", 178}, {"-9223372036854775807 - 1 div -1", 0}, {"(-9223372036854775807 - 1) div -1", 43},
      {"1e300 * 1e300", 43}, {"NEV - 1", 44}, {"D * 2", 44}, {"-NEV", 44},
  };
  // `(-9223372036854775807 - 1) div -1` divides the 64-bit minimum by -1 and must fail with 43.
  // The same text without parentheses gives 0, since div binds first.
  for (const TError& e : errors) {
    SCOPED_TRACE(e.Expression);
    EXPECT_EQ(Code(e.Expression), e.Code);
  }
}

// ---------------------------------------------------------------------------
// Functions and aggregates.

TEST_F(SqlEval, StandardFunctions) {
  // HU is "  x  " for the trim cases, N is -2, F is 2.5 and D is 3.4.2021. Among the cases, round
  // ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2. In
  // `len(exchange(...))` two replacements of 40 `a` use up 80 of the 100, leaving 20 `a` and two
  // `b`: 22.
  SetRow({u"Kamilla", u"  x  ", u"-2", u"0", u"2.5", u"3.4.2021", u"memo", std::nullopt});
  struct TCase {
    const char* Expression;
    const char* Value;
  } cases[] = {
      {"substring(NEV from 2 for 3)", "ami"}, {"substring(NEV from 0)", ""}, {"substring(NEV from 8)", ""},
      {"substring(NEV from 5)", "lla"}, {"substring(NEV from 6 for 99)", "la"}, {"substring(NEV from 2 for -1)", "amilla"},
      {"substring(NEV from X)", "NULL"}, {"trim(leading 'x' from 'xxaxx')", "axx"}, {"trim(trailing 'x' from 'xxaxx')", "xxa"},
      {"trim(both from '   ')", ""}, {"trim(HU)", "x"}, {"ltrim(HU)", "x  "}, {"rtrim(HU)", "  x"},
      {"ltrim('yyb', 'y')", "b"}, {"upper(NEV)", "KAMILLA"}, {"lower('ŐZ')", "őz"}, {"len(NEV)", "7"},
      {"length(HU)", "5"}, {"char_length('')", "0"}, {"chr(65)", "A"}, {"exchange(NEV, 'l', 'L')", "KamiLLa"},
      {"ntimes('ab', 3)", "ababab"}, {"exchange('aaa', 'aa', 'b')", "ba"}, {"exchange(NEV, 'x', 'yy')", "Kamilla"},
      {"len(exchange(fillstr('a', 100, 'a'), fillstr('a', 40, 'a'), 'b'))", "22"}, {"fillstr('7', 3, '0')", "700"}, {"digitstr(-123)", "123"},
      {"abs(N)", "2"}, {"ceiling(2.1)", "3"}, {"floor(-2.1)", "-3"}, {"ceiling(1e10)", "NULL"},
      {"floor(-1e10)", "NULL"}, {"log(0)", "NULL"}, {"sqrt(-1)", "NULL"}, {"sqrt(16)", "4"}, {"frac(2.5)", "0.5"},
      {"int(-2.7)", "-2"}, {"round(2.5, 0)", "2"}, {"round(3.5, 0)", "4"}, {"round(-2.5, 0)", "-2"},
      {"round(1.25, 1)", "1.2"}, {"realval('2.75')", "2.75"}, {"exp(0)", "1"}, {"extract(year from D)", "2021"},
      {"extract(month from D)", "4"}, {"extract(day from D)", "3"}, {"extract(weekday from D)", "6"},
      {"extract(weekdayname from D)", "Saturday"}, {"extract(week from 1.1.2021)", "53"},
      {"extract(hour from 13:14:15.016)", "13"}, {"extract(minute from 13:14:15.016)", "14"},
      {"extract(second from 13:14:15.016)", "15"}, {"extract(millisecond from 13:14:15.016)", "16"},
      {"extract(hour from 1.1.2000_7:00)", "7"}, {"cast(N as varchar(5))", "-2"}, {"cast('12' as integer) + 1", "13"},
      {"str(2.5, 6, 2)", "  2.50"}, {"str(2.5, 0, 1, ' ,,')", "2,5"}, {"abs(X)", "NULL"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expression);
    // Every case is prepared and evaluated on its own against the row set above.
    EXPECT_EQ(Value(c.Expression), c.Value);
  }
  // random(n) lies in 0 to n-1, so random(1) can only be 0.
  int64_t r = int64_t(Number("random(10)"));
  EXPECT_TRUE(r >= 0 && r < 10);
  EXPECT_EQ(Value("random(1)"), "0");
  struct TError {
    const char* Expression;
    int Code;
  } errors[] = {
      {"int(1e30)", 81}, {"exp(1000)", 43}, {"chr(70000)", 43}, {"upper(N)", 44}, {"extract(year from 12:00)", 44},
      {"realval('x')", 46}, {"sum(NEV)", 44},
      {"cast(2.9 as integer)", 44}, {"cast(N as varchar(0))", 187}, {"cast('x' as date)", 135},
      {"cast('x' as double)", 135}, {"cast('x' as time)", 135}, {"cast('x' as enum(a, b))", 135},
      {"digitstr(NEV)", 135},
      // 16382 places each taking 16382 characters: refused before it is built.
      {"exchange(fillstr('a', 16382, 'a'), 'a', fillstr('b', 16382, 'b'))", 43},
  };
  // The last error case would build 16382 × 16382 characters, about 268 million; it must fail with
  // 43 rather than allocate.
  for (const TError& e : errors) {
    SCOPED_TRACE(e.Expression);
    EXPECT_EQ(Code(e.Expression), e.Code);
  }
}

TEST_F(SqlEval, ClockFunctions) {
  struct TCase {
    const char* Expression;
    int16_t ColumnType;
  } cases[] = {
      {"current_date", ctDate}, {"today", ctDate}, {"current_time", ctTime}, {"now", ctTime},
      {"current_timestamp", ctDateTime},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expression);
    // Each clock function has a fixed column type and is never NULL.
    auto expression = Expression(c.Expression);
    EXPECT_EQ(expression->GetDataType()->GetColumnType(), c.ColumnType);
    EXPECT_FALSE(expression->GetDataType()->IsNull(expression->Calculate()));
  }
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // Only a lower bound on the year is checked, since the engine's clock is read after `now` and
  // both are the local time.
  EXPECT_GE(Number("extract(year from current_date)"), local.tm_year + 1900);
  EXPECT_EQ(Truth("now >= 0:00 and today >= 1.1.2024 and today <= current_date"), ttTrue);
}

TEST_F(SqlEval, DataFunctions) {
  // N = 255 for HexStr: "FF", and "00FF" with four digits. HexStr(-1) gives 16 digits, the full 64
  // bits. Pos takes the part first and Scan takes the text first, both counting from 1.
  SetRow({u"Kamilla", u"", u"255", u"0", u"2.5", u"3.4.2021", u"", std::nullopt});
  struct TCase {
    const char* Expression;
    const char* Value;
  } cases[] = {
      {"Sin(0)", "0"}, {"Cos(0)", "1"}, {"ArcTan(0)", "0"}, {"Ascii(NEV)", "75"}, {"Pos('mil', NEV)", "3"},
      {"Pos('x', NEV)", "0"}, {"Scan(NEV, 'il')", "4"}, {"LeftStr(NEV, 3)", "Kam"}, {"RightStr(NEV, 3)", "lla"},
      {"LeftStr(NEV, 99)", "Kamilla"}, {"HexStr(N)", "FF"}, {"HexStr(N, 4)", "00FF"}, {"HexStr(-1)", "FFFFFFFFFFFFFFFF"},
      {"Year(D)", "2021"}, {"Month(D)", "4"}, {"Day(D)", "3"}, {"Week(D)", "13"}, {"WeekDayNo(D)", "6"},
      {"DayOfWeek(D)", "Saturday"}, {"Hour(13:14:15.016)", "13"}, {"Minute(13:14:15.016)", "14"},
      {"Second(13:14:15.016)", "15"}, {"Millisecond(13:14:15.016)", "16"}, {"TimeStr(13:14:15.016)", "13:14:15"},
      {"TimeStr(13:14:15.016, 1)", "13:14"}, {"TimeStr(13:14:15.016, 9)", "13:14:15.016"}, {"DateStr(D)", "03.04.2021"},
      {"DateTimeStr(3.4.2021_1:02, 2)", "03.04.2021 01:02"}, {"MakeDate(2020, 2, 29)", "29.02.2020"},
      {"Year(CombineDateTime(D, 12:00))", "2021"}, {"Hour(MakeTime(5, 6))", "5"},
      {"Minute(MakeDateTime(2020, 1, 2, 3, 4))", "4"}, {"LeftStr(X, 1)", "NULL"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expression);
    EXPECT_EQ(Value(c.Expression), c.Value);
  }
  // 2021 is no leap year, so 29 February is refused.
  EXPECT_EQ(Code("MakeDate(2021, 2, 29)"), 158);
  // A month or day beyond 32 bits is no valid one cut short.
  EXPECT_EQ(Code("MakeDate(2020, 4294967297, 1)"), 158);
  EXPECT_EQ(Code("MakeDateTime(2020, 1, 4294967297, 0, 0)"), 158);
  EXPECT_EQ(Code("MakeTime(24, 0)"), 158);
  EXPECT_EQ(Code("Year('x')"), 135);
  try {
    Value("cast('x' as date)");
    ADD_FAILURE();
  } catch (const ETdbEngine& e) {
    // The message text itself is checked, not only its code.
    EXPECT_EQ(U8(e.GetMessage()), "\"x\" is not a valid date");  // the type system's own words
  }
  EXPECT_EQ(Code("DateTimeStr(NEV)"), 135);
  // Two evaluations of NewGuid must differ.
  EXPECT_NE(Value("NewGuid"), Value("NewGuid"));
}

TEST_F(SqlEval, Aggregates) {
  struct TCase {
    const char* Expression;
    // Each case's rows differ only in N; an empty list is a group with no rows.
    std::vector<const char*> Rows;  // values of N, nullptr for NULL
    const char* Value;
  } cases[] = {
      {"count(*)", {}, "0"}, {"sum(N)", {}, "NULL"}, {"avg(N)", {}, "NULL"}, {"max(N)", {}, "NULL"},
      {"count(*)", {"1", nullptr}, "2"}, {"count(N)", {"1", nullptr}, "1"}, {"avg(N)", {"1", "2", nullptr}, "1.5"},
      {"sum(N)", {"1", "2", nullptr}, "3"}, {"sum(F)", {"1", "2"}, "5"}, {"max(N)", {nullptr, "3", "7", "5"}, "7"},
      {"min(N)", {"3", nullptr, "-7", "5"}, "-7"}, {"first(N)", {nullptr, "3", "7"}, "3"}, {"last(N)", {"3", "7", nullptr}, "7"},
      {"pick(N)", {nullptr}, "NULL"}, {"max(NEV)", {"1", "2"}, "Kamilla"}, {"sum(N) * 2 + count(*)", {"1", "2"}, "8"},
      {"first(N)", {}, "NULL"}, {"last(N)", {nullptr}, "NULL"}, {"min(N)", {nullptr, nullptr}, "NULL"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expression);
    FTable.Rows.clear();
    for (const char* n : c.Rows)
      FTable.Rows.push_back({u"Kamilla", u"", n ? TCell(U16(n)) : std::nullopt, u"0", u"2.5", u"1.1.2000", u"", std::nullopt});
    // Aggregates are reset, fed once per row by moving Current, and only then calculated. For
    // example `sum(N) * 2 + count(*)` over 1 and 2 gives 3 * 2 + 2 = 8.
    auto expression = Expression(c.Expression);
    expression->ResetAggregations();
    for (FTable.Current = 0; FTable.Current < FTable.Rows.size(); ++FTable.Current) expression->CalcAggregations();
    TTdbDataValue& v = expression->Calculate();
    const TTdbDataType* type = expression->GetDataType();
    EXPECT_EQ(type->IsNull(v) ? "NULL" : U8(type->ConvertToString(v)), c.Value);
    // After the loop Current equals the row count; it goes back to 0 so later reads find a row.
    FTable.Current = 0;
  }
  // Each group starts afresh: a group with nothing to take gives NULL, not the
  // value the previous group ended with.
  for (const char* function : {"first", "last", "pick", "max", "min", "sum", "avg"}) {
    SCOPED_TRACE(function);
    // One prepared expression serves all three groups, so anything ResetAggregations leaves behind
    // would show in the second or third group.
    auto expression = Expression(std::string(function) + "(N)");
    std::vector<std::string> groups;
    // A group with 4, a group with only NULL, and an empty group.
    for (std::vector<const char*> group : {std::vector<const char*>{"4"}, {nullptr}, {}}) {
      FTable.Rows.clear();
      for (const char* n : group)
        FTable.Rows.push_back({u"", u"", n ? TCell(U16(n)) : std::nullopt, u"0", u"0", u"1.1.2000", u"", std::nullopt});
      expression->ResetAggregations();
      for (FTable.Current = 0; FTable.Current < FTable.Rows.size(); ++FTable.Current) expression->CalcAggregations();
      FTable.Current = 0;
      TTdbDataValue& v = expression->Calculate();
      groups.push_back(expression->GetDataType()->IsNull(v) ? "NULL" : U8(expression->GetDataType()->ConvertToString(v)));
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"4", "NULL", "NULL"}));
  }
  // A HAVING-like condition over aggregates, accumulated by the tree visitors.
  FTable.Rows.clear();
  for (const char* n : {"1", "2", "3"})
    FTable.Rows.push_back({u"Kamilla", u"", U16(n), u"0", u"2.5", u"1.1.2000", u"", std::nullopt});
  // The CASE inside uses aggregates in both its condition and its result: max 3 > 2 picks min 1.
  auto having = Condition("count(*) = 3 and sum(N) = 6 and case when max(N) > 2 then min(N) end = 1");
  // ResetAggregates and CalcAggregates walk the condition tree and reach every aggregate in it,
  // that inside the CASE included.
  ResetAggregates(*having);
  for (FTable.Current = 0; FTable.Current < FTable.Rows.size(); ++FTable.Current) CalcAggregates(*having);
  FTable.Current = 0;
  EXPECT_TRUE(having->Evaluate());
  // SUM over 64-bit integers checks its overflow.
  FTable.Rows = {{u"", u"", u"0", u"9223372036854775807", u"0", u"1.1.2000", u"", std::nullopt},
                 {u"", u"", u"0", u"1", u"0", u"1.1.2000", u"", std::nullopt}};
  // The first row's B is the 64-bit maximum, so adding the second row's 1 must throw 43 during
  // CalcAggregations, before any Calculate.
  auto sum = Expression("sum(B)");
  sum->ResetAggregations();
  FTable.Current = 0;
  sum->CalcAggregations();
  FTable.Current = 1;
  try {
    sum->CalcAggregations();
    FAIL();
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.GetCode(), 43);
  }
  FTable.Current = 0;
}

TEST_F(SqlEval, CaseGivesNullWhenNothingMatches) {
  // Prepared once; SetRow changes N underneath it for each evaluation.
  auto expression = Expression("case when N = 1 then 'one' when N = 2 then 'two' end");
  std::vector<std::string> values;
  for (const char* n : {"1", "5", "2", "7"}) {
    SetRow({u"", u"", U16(n), u"0", u"0", u"1.1.2000", u"", std::nullopt});
    TTdbDataValue& v = expression->Calculate();
    values.push_back(expression->GetDataType()->IsNull(v) ? "NULL" : U8(expression->GetDataType()->ConvertToString(v)));
  }
  EXPECT_EQ(values, (std::vector<std::string>{"one", "NULL", "two", "NULL"}));
  SetRow({u"", u"", u"2", u"0", u"0", u"1.1.2000", u"", std::nullopt});
  EXPECT_EQ(Value("case N when 2 then 1.5 when 3 then 2 else 0 end"), "1.5");
  // X = 1 is unknown, which does not select its branch, so ELSE gives N = 2.
  EXPECT_EQ(Value("case when X = 1 then 1 else N end"), "2");
  EXPECT_EQ(Value("-case when N = 2 then 4 end"), "-4");
}

// ---------------------------------------------------------------------------
// Sub-queries.

TEST_F(SqlEval, SubQueriesFollowThreeValuedLogic) {
  // N = 2; u holds K = 1, NULL, 3.
  FSub.Rows = {{u"1", u"0"}, {std::nullopt, u"0"}, {u"3", u"0"}};
  // With K = 1, NULL, 3 and N = 2: `N < all` over {3, NULL} is unknown, since 2 < NULL is unknown;
  // `N > all` over no rows is true; IN finds no 2 but meets a NULL, so unknown; `N = any (K + 1)`
  // sees 2, NULL, 4 and is true.
  struct TCase {
    const char* Condition;
    TTdbTruth Expected;
  } cases[] = {
      {"N > all (select K from u)", ttFalse},
      {"N < all (select K from u where K > 2)", ttTrue},
      {"N < all (select K from u where K > 2 or K is null)", ttUnknown},
      {"N > any (select K from u)", ttTrue},
      {"N > some (select K from u where K > 1 or K is null)", ttUnknown},
      {"N in (select K from u)", ttUnknown},
      {"N not in (select K from u)", ttUnknown},
      {"N not in (select K from u where K is not null)", ttTrue},
      {"N in (select K from u where K = 7)", ttFalse},
      {"N > all (select K from u where K = 7)", ttTrue},
      {"exists (select K from u where K = 3)", ttTrue},
      {"not exists (select K from u where K = 7)", ttTrue},
      {"X in (select K from u)", ttUnknown},
      {"N = any (select K + 1 from u)", ttTrue},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Condition);
    EXPECT_EQ(Truth(c.Condition), c.Expected);
  }
}

TEST_F(SqlEval, CorrelatedSubQueriesRunAgainOnlyWhenTheOuterValueChanges) {
  // Only K = 1 has a row, so N = 1 finds one and N = 5 does not.
  FSub.Rows = {{u"1", u"10"}, {u"2", u"20"}};
  auto condition = Condition("exists (select V from u where u.K = t.N)");
  std::vector<bool> answers;
  FRunner.FRuns = 0;
  // N runs 1, 1, 5, 5, 5: two distinct values in a row, so two runs are expected from five
  // evaluations.
  for (const char* n : {"1", "1", "5", "5", "5"}) {
    SetRow({u"", u"", U16(n), u"0", u"0", u"1.1.2000", u"", std::nullopt});
    answers.push_back(condition->Evaluate());
  }
  EXPECT_EQ(answers, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(FRunner.FRuns, 2);
  // The EXISTS is a single factor of the condition and is reached as a sub-query comparison, whose
  // sub-query reports itself correlated through t.N.
  auto* comparison = dynamic_cast<TTdbSqlSubQueryComparison*>(condition->GetSingleFactor());
  ASSERT_NE(comparison, nullptr);
  EXPECT_TRUE(comparison->GetSubQuery().IsCorrelated());
}

}  // namespace
}  // namespace tdb
