// Conditions and integer arithmetic checked against SQLite: random conditions over
// a table holding every combination of NULL, -1, 0, 1 and 2 in three integer
// columns are evaluated, optimised, by the engine and by SQLite, row by row. The
// two dialects agree on three-valued logic, IN, BETWEEN, IS NULL and on integer
// +, -, *, DIV (SQLite's integer /) and MOD, so any difference is a fault of ours.
#include <sqlite3.h>

#include <random>

#include "SqlTestUtil.h"

namespace tdb {
namespace {

using namespace sqltest;

// One condition in both spellings.
struct TTexts {
  std::string Ours;
  std::string Sqlite;
  // Text common to both dialects goes into both spellings at once.
  void Add(std::string_view both) { Ours += both, Sqlite += both; }
  void Add(const TTexts& other) { Ours += other.Ours, Sqlite += other.Sqlite; }
};

// Grammar: a condition is terms joined by OR, a term is factors joined by AND, and a factor is a
// predicate or a parenthesised condition. Depth drops by one in every nested condition, CASE and
// arithmetic, and at depth 0 there are no chains or nesting, so the recursion ends.
class TConditionGenerator {
 public:
  explicit TConditionGenerator(uint32_t seed) : FRandom(seed) {}

  // At depth above 0, each further OR term is added with a 30% chance.
  TTexts Condition(int depth) {
    TTexts out = Term(depth);
    while (Chance(depth > 0 ? 3 : 0)) out.Add(" OR "), out.Add(Term(depth));
    return out;
  }

 private:
  // True with probability inTen/10: Chance(3) is 30%, and Chance(0) is never true.
  bool Chance(int inTen) { return int(FRandom() % 10) < inTen; }
  int Pick(int n) { return int(FRandom() % n); }

  TTexts Term(int depth) {
    TTexts out = Factor(depth);
    while (Chance(depth > 0 ? 3 : 0)) out.Add(" AND "), out.Add(Factor(depth));
    return out;
  }

  TTexts Factor(int depth) {
    TTexts out;
    // Kinds 0 to 6 (70% when depth is above 0) give a predicate, 7 the NULL-matching shape and 8
    // to 9 a nested condition. At depth 0 only predicates can be drawn.
    int kind = Pick(depth > 0 ? 10 : 7);
    if (kind < 7) return Predicate(depth);
    if (Chance(5)) out.Add("NOT ");
    out.Add("(");
    if (kind == 7) {
      // The shape the optimiser turns into one NULL-matching equality.
      std::string a = Column(), b = Column();
      // Writes, for example, "A = B OR (B IS NULL AND A IS NULL)", choosing at random which
      // column's IS NULL comes first.
      out.Add(a + " = " + b + " OR (" + (Chance(5) ? a + " IS NULL AND " + b : b + " IS NULL AND " + a) + " IS NULL)");
    } else {
      out.Add(Condition(depth - 1));
    }
    out.Add(")");
    return out;
  }

  TTexts Predicate(int depth) {
    TTexts out = Operand(depth);
    std::string notWord = Chance(3) ? " NOT" : "";
    // Case 0 is BETWEEN, 1 is IN, 2 is IS [NOT] NULL, and 3 to 4 (40%) a comparison.
    switch (Pick(5)) {
      case 0: out.Add(notWord + " BETWEEN "), out.Add(Operand(depth)), out.Add(" AND "), out.Add(Operand(depth)); break;
      case 1: {
        out.Add(notWord + " IN (");
        for (int i = 0, n = 1 + Pick(4); i < n; ++i) {
          if (i) out.Add(", ");
          // Each list item is a NULL literal 20% of the time, otherwise a depth-0 operand, which
          // can itself be NULL.
          out.Add(Chance(2) ? TTexts{"NULL", "NULL"} : Operand(0));
        }
        out.Add(")");
        break;
      }
      // The drawn NOT turns the predicate into IS NOT NULL.
      case 2: out.Add(notWord.empty() ? " IS NULL" : " IS NOT NULL"); break;
      default: {
        // Both <> and != are produced, so both spellings of inequality are compared.
        static const char* const ops[] = {" = ", " <> ", " != ", " < ", " <= ", " > ", " >= "};
        out.Add(ops[Pick(7)]), out.Add(Operand(depth));
      }
    }
    return out;
  }

  // One of the columns A, B or C.
  std::string Column() { return std::string(1, char('A' + Pick(3))); }

  // A NULL literal only stands alone: the type system gives NULL and a number no
  // arithmetic result type (error 44), where SQLite computes NULL.
  TTexts Operand(int depth, bool mayBeNull = true) {
    // Kinds 0 to 3 give a column, 4 to 6 a literal, 7 NULL (a column when mayBeNull is false), 8
    // to 9 + - *, 10 division and 11 CASE. At depth 0 only kinds 0 to 7 occur.
    int kind = Pick(depth > 0 ? 12 : 8);
    if (kind == 7 && !mayBeNull) kind = 0;
    if (kind < 4) {
      std::string c = Column();
      return {c, c};
    }
    if (kind < 7) {
      // Pick(5) - 2 gives the literals -2 to 2.
      std::string n = std::to_string(Pick(5) - 2);
      return {n, n};
    }
    if (kind == 7) return {"NULL", "NULL"};
    TTexts out;
    out.Add("(");
    if (kind == 11) {
      // The THEN and ELSE values may not be NULL literals. A CASE without ELSE gives NULL in both
      // dialects when nothing matches.
      out.Add("CASE WHEN "), out.Add(Condition(depth - 1)), out.Add(" THEN "), out.Add(Operand(depth - 1, false));
      if (Chance(5)) out.Add(" ELSE "), out.Add(Operand(depth - 1, false));
      out.Add(" END");
    } else if (kind == 10) {
      // Divisors are never zero: the engine raises an error where SQLite gives NULL.
      out.Add(Operand(depth - 1, false));
      // The divisor is 1 to 3 or -1 to -3, never 0.
      std::string divisor = std::to_string(Chance(5) ? 1 + Pick(3) : -1 - Pick(3));
      // The engine spells integer division DIV and SQLite spells it /; % is written the same in
      // both.
      if (Chance(5)) out.Ours += " DIV " + divisor, out.Sqlite += " / " + divisor;
      else out.Add(" % " + divisor);
    } else {
      static const char* const ops[] = {" + ", " - ", " * "};
      out.Add(Operand(depth - 1, false)), out.Add(ops[Pick(3)]), out.Add(Operand(depth - 1, false));
    }
    out.Add(")");
    return out;
  }

  std::mt19937 FRandom;
};

class SqlAgainstSqlite : public ::testing::Test {
 protected:
  // Builds the same 125 rows (5 values in each of 3 columns) in memory and in SQLite, in the same
  // order.
  SqlAgainstSqlite() {
    const TTdbDataType* integer = TTdbDataType::GetDataType(ctLongInt, true, 6);
    FTable = {u"t", u"t", {{u"A", integer}, {u"B", integer}, {u"C", integer}}, {}};
    const char* values[] = {nullptr, "-1", "0", "1", "2"};
    sqlite3_open(":memory:", &FDb);
    Exec("create table t (id integer primary key, A integer, B integer, C integer)");
    for (const char* a : values)
      for (const char* b : values)
        for (const char* c : values) {
          // A null value becomes a NULL cell.
          auto cell = [](const char* v) { return v ? TCell(U16(v)) : std::nullopt; };
          FTable.Rows.push_back({cell(a), cell(b), cell(c)});
          auto text = [](const char* v) { return std::string(v ? v : "NULL"); };
          // The id is the row count after the push, so the ids run from 1 to 125 and SQLite's
          // "order by id" matches the in-memory row order.
          Exec("insert into t values (" + std::to_string(FTable.Rows.size()) + ", " + text(a) + ", " + text(b) + ", " +
               text(c) + ")");
        }
    FResolver = std::make_unique<TTestResolver>(std::vector<TTestTable*>{&FTable});
    FContext.FAccessors = FResolver.get();
  }
  ~SqlAgainstSqlite() override { sqlite3_close(FDb); }

  using TCell = std::optional<std::u16string>;

  // On failure, the ASSERT ends only this helper, so the test goes on and later comparisons report
  // the damage.
  void Exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(FDb, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  // SQLite's truth of `condition` for every row, in row order.
  std::vector<TTdbTruth> SqliteTruths(const std::string& condition) {
    std::vector<TTdbTruth> truths;
    std::string sql = "select (" + condition + ") from t order by id";
    sqlite3_stmt* stmt = nullptr;
    // If prepare fails, the loop never runs and the empty vector fails the size comparison in the
    // test.
    EXPECT_EQ(sqlite3_prepare_v2(FDb, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(FDb);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
      truths.push_back(sqlite3_column_type(stmt, 0) == SQLITE_NULL ? ttUnknown
                       : sqlite3_column_int64(stmt, 0)              ? ttTrue
                                                                    : ttFalse);
    sqlite3_finalize(stmt);
    return truths;
  }

  // Evaluates the optimised condition row by row; the resolver reads the row at FTable.Current.
  std::vector<TTdbTruth> OurTruths(const std::string& text) {
    auto condition = PreparedCondition(text, FContext);
    std::vector<TTdbTruth> truths;
    for (FTable.Current = 0; FTable.Current < FTable.Rows.size(); ++FTable.Current) {
      TTdbRltnIdxSet tables;
      truths.push_back(condition->EvaluateTruth(tables));
    }
    return truths;
  }

  sqlite3* FDb = nullptr;
  TTestTable FTable;
  std::unique_ptr<TTestResolver> FResolver;
  TTplContext FContext;
};

TEST_F(SqlAgainstSqlite, ConditionsAgreeRowByRow) {
  // The fixed seed makes the 2000 conditions the same on every run, so a failure can be
  // reproduced.
  TConditionGenerator generator(20261213);
  for (int i = 0; i < 2000; ++i) {
    TTexts condition = generator.Condition(2);
    SCOPED_TRACE(condition.Ours);
    std::vector<TTdbTruth> ours;
    try {
      // An engine exception means the condition was refused outright, which is itself a failure
      // here.
      ours = OurTruths(condition.Ours);
    } catch (const Exception& e) {
      FAIL() << U8(e.GetMessage());
    }
    std::vector<TTdbTruth> theirs = SqliteTruths(condition.Sqlite);
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t row = 0; row < ours.size(); ++row) {
      const auto& r = FTable.Rows[row];
      auto show = [](const TCell& c) { return c ? U8(*c) : std::string("NULL"); };
      // Truths are compared as integers; the message shows the row's three values.
      ASSERT_EQ(int(ours[row]), int(theirs[row]))
          << "A=" << show(r[0]) << " B=" << show(r[1]) << " C=" << show(r[2]) << " (0 TRUE, 1 FALSE, 2 UNKNOWN)";
    }
  }
}

}  // namespace
}  // namespace tdb
