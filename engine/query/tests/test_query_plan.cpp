// Plans and result sets over stored tables: the access counts that show an index
// range or the cut at work, outer joins, the composite index chosen, TOP with and
// without ORDER BY, live edits through a result and deletions made elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "../../access/tests/AccessTestUtil.h"
#include "../../sql/tests/SqlTestUtil.h"
#include "TdbCollation.h"
#include "TdbSqlSetOps.h"
#include "TdbStatement.h"

namespace tdb {
namespace {

using accesstest::SessionFixture;
using sqltest::U16;
using sqltest::U8;
using Rows = std::vector<std::string>;

class QueryPlanTest : public ::testing::Test {
 protected:
  // A table of nullable columns ("NAME:S" a Hungarian string, "NAME:W" a wide one,
  // "NAME:M" a memo, "NAME:F" a float, else an integer) filled with `rows` ("" is NULL) and given `indexes`.
  TTdbRelation& MakeTable(const std::u16string& name, const std::vector<std::u16string>& columns,
                          const std::vector<std::vector<std::string>>& rows,
                          const std::vector<std::u16string>& indexes = {},
                          const std::u16string& collation = u"Hungarian") {
    std::vector<TTdbNewColumn> defs;
    for (const std::u16string& c : columns) {
      size_t colon = c.find(u':');
      std::u16string kind = colon == std::u16string::npos ? u"" : c.substr(colon + 1);
      const int16_t type = kind == u"S"   ? ctString
                           : kind == u"W" ? ctWideString
                           : kind == u"M" ? ctMemo
                           : kind == u"F" ? ctFloat
                                          : ctLongInt;
      defs.push_back({c.substr(0, colon), type, kind == u"S" || kind == u"W" ? 30 : 0});
    }
    EXPECT_EQ(Db.Catalog().CreateTable(name, defs, 2000, 6, emNone, u"", collation), 0) << Db.Error();
    int16_t idx = Db.Catalog().OpenTable(name, u"", 15, true, false, false);
    EXPECT_GT(idx, 0) << Db.Error();
    TTdbRelation& relation = *Db.Catalog().GetRelation(TTdbRltnIdx(idx));
    TTdbAccessor writer(relation, u"Fill");
    for (const auto& row : rows) {
      EXPECT_EQ(writer.Append(), 0);
      for (size_t c = 0; c < row.size(); ++c)
        if (row[c].empty()) continue;
        else if (defs[c].Type == ctMemo) EXPECT_EQ(writer.SetMemo(int16_t(c + 1), U16(row[c])), 0);
        else EXPECT_EQ(writer.SetAsStringW(int16_t(c + 1), U16(row[c])), 0);
      EXPECT_EQ(writer.Post(), 0) << Db.Error();
    }
    for (const std::u16string& index : indexes)
      EXPECT_GE(relation.CreateIndex(index + u"IDX", index, false, 0, {}), 0) << Db.Error();
    return relation;
  }

  Rows Run(const std::string& sql, TTdbPlanOptions options = {}) {
    Command = sqltest::Parse(sql);
    Runner = std::make_unique<TTdbQueryRunner>(Db.Catalog(), options);
    return Texts(Runner->Run(*static_cast<TTdbSqlQuery*>(Command.get())));
  }

  static Rows Texts(TTdbQueryRows rows) {
    Rows out;
    for (auto& values : rows.Rows) {
      std::string row;
      for (size_t c = 0; c < rows.Types.size(); ++c)
        row += (c ? "," : "") + (rows.Types[c]->IsNull(*values[c]) ? "-" : U8(rows.Types[c]->ConvertToString(*values[c])));
      out.push_back(row);
    }
    return out;
  }

  // `indexed` as planned and `scanned` without temporary indexes give the same
  // rows in any order; the number of rows.
  size_t ExpectSameRows(const std::string& indexed, const std::string& scanned, const std::string& label) {
    Rows a, b;
    try {
      a = Run(indexed);
      b = Run(scanned, {false});
    } catch (const ETdbEngine& e) {
      ADD_FAILURE() << label << ": " << U8(e.GetMessage());
      return 0;
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << label;
    return b.size();
  }

  static std::vector<std::vector<std::string>> Numbers(int from, int to) {
    std::vector<std::vector<std::string>> rows;
    for (int i = from; i <= to; ++i) rows.push_back({std::to_string(i)});
    return rows;
  }

  SessionFixture Db;
  std::unique_ptr<TTdbSqlCommand> Command;
  std::unique_ptr<TTdbQueryRunner> Runner;
};

// Datas: 1000 rows, NEV from 50 names (20 rows each), LATINNEV from 7.
std::vector<std::vector<std::string>> HerbRows() {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back({"nev" + std::to_string(i % 50), "latin" + std::to_string(i % 7)});
  return rows;
}

TEST_F(QueryPlanTest, AccessCountsShowIndexRangesAndFullScans) {
  MakeTable(u"Datas", {u"NEV:S", u"LATINNEV:S"}, HerbRows(), {u"NEV"});
  MakeTable(u"Plain", {u"NEV:S", u"LATINNEV:S"}, HerbRows());
  struct TCase {
    const char* Sql;
    bool AutoIndex;
    int32_t Accesses;
    size_t Rows;
  } cases[] = {
      {"SELECT NEV FROM Datas WHERE NEV = 'nev7'", true, 20, 20},
      {"SELECT NEV FROM Datas WHERE NEV >= 'nev7' AND NEV <= 'nev7'", true, 20, 20},
      {"SELECT NEV FROM Datas WHERE NEV = 'NEV7'", true, 20, 20},  // the key ignores case, as the order does
      // nev48, nev49 and nev5 to nev9; the range holds the bound's own 20 rows, which WHERE drops
      {"SELECT NEV FROM Datas WHERE NEV > 'nev47'", true, 160, 140},
      // The first walk of a table with a temporary index scans it (see below).
      {"SELECT NEV FROM Plain WHERE NEV = 'nev7'", true, 1000, 20},
      {"SELECT NEV FROM Plain WHERE NEV = 'nev7'", false, 1000, 20},   // a scan
      // An IN list or an OR of equalities of one column: a key range per value,
      // a key given twice (here also in another case) walked once.
      {"SELECT NEV FROM Datas WHERE NEV = 'nev1' OR NEV = 'nev2'", true, 40, 40},
      {"SELECT NEV FROM Datas WHERE NEV IN ('nev2', 'nev1', 'NEV1', NULL)", true, 40, 40},
      {"SELECT NEV FROM Datas WHERE NEV = 'nev1' OR LATINNEV = 'latin2'", true, 1000, 160},
      {"SELECT NEV FROM Datas WHERE NEV NOT IN ('nev1', 'nev2')", true, 1000, 960},
      {"SELECT NEV FROM Datas WHERE NOT (NEV = 'nev7')", true, 1000, 980},
      {"SELECT TOP 5 NEV FROM Datas", true, 5, 5},  // TOP without ORDER BY stops the walk
      {"SELECT COUNT(*) FROM Datas", true, 0, 1},   // the table's count: no row is walked
      {"SELECT COUNT(*) FROM Datas WHERE NEV = 'nev7'", true, 20, 1},
  };
  for (const TCase& c : cases) {
    Rows rows = Run(c.Sql, {c.AutoIndex});
    EXPECT_EQ(rows.size(), c.Rows) << c.Sql;
    EXPECT_EQ(Runner->GetLastRowAccessCount(), c.Accesses) << c.Sql;
  }
  // The temporary index went with its plan.
  Runner.reset();
  TTdbRelation& plain = *Db.Catalog().GetRelation(TTdbRltnIdx(Db.Catalog().FindRltnIdx(u"Plain")));
  EXPECT_EQ(plain.GetIndexCount(), 0);
}

// A table no index serves gets a temporary index of the plan's own: nothing is
// made in the table, so a statement makes it under its read lock, beside another
// session's, on a read-only table alike. Made only when the table is walked a
// second time (one walk costs less than the index), it then walks the key range
// alone, and it is made again when the table's records change.
TEST_F(QueryPlanTest, TemporaryIndexServesLaterWalksAndFollowsChanges) {
  TTdbRelation& plain = MakeTable(u"Plain", {u"NEV:S", u"LATINNEV:S"}, HerbRows());
  TTdbStatement statement(Db.Catalog(), Db.Services());
  ASSERT_GE(statement.SetText(u"SELECT NEV FROM Plain WHERE NEV = 'nev7'"), 0);
  ASSERT_GE(statement.Prepare(), 0) << Db.Error();
  auto run = [&](int32_t accesses, size_t rows) {
    ASSERT_GE(statement.Execute(), 0) << Db.Error();
    EXPECT_EQ(statement.GetResult()->GetRowCount(), rows);
    TTdbResultSet* result = statement.GetResultSet();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetRowAccessCount(), accesses);
    EXPECT_EQ(U8(result->GetPlan().Describe()), "Plain: temporary index (NEV)");
  };
  run(1000, 20);  // the first walk scans
  run(20, 20);    // then the range
  TTdbAccessor writer(plain, u"Add");
  ASSERT_EQ(writer.Append(), 0);
  ASSERT_EQ(writer.SetAsStringW(1, u"nev7"), 0);
  ASSERT_EQ(writer.Post(), 0) << Db.Error();
  run(21, 21);  // made again over the records as they are now
  EXPECT_EQ(plain.GetIndexCount(), 0);
}

// Eight and fifteen tables of ten rows chained on columns no index covers, listed
// in reverse order: every table after the first is reached through a temporary
// index on its join column, so the walk visits a few rows per table, not the
// 10^n combinations of nested scans.
TEST_F(QueryPlanTest, ChainJoinsReachEveryJoinedTableThroughATemporaryIndex) {
  for (int t = 1; t <= 15; ++t) {
    std::vector<std::vector<std::string>> rows;
    for (int r = 1; r <= 10; ++r) rows.push_back({std::to_string(r), std::to_string((r * 7 + t) % 10 + 1)});
    MakeTable(u"C" + U16(std::to_string(t)), {u"A", u"B"}, rows);
  }
  for (int n : {8, 15}) {
    std::string from, where;
    for (int t = n; t >= 1; --t) from += (t < n ? ", C" : "C") + std::to_string(t);
    for (int t = 1; t < n; ++t)
      where += (t > 1 ? " AND C" : " WHERE C") + std::to_string(t) + ".B = C" + std::to_string(t + 1) + ".A";
    Rows rows = Run("SELECT COUNT(*) FROM " + from + where);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "10") << n;  // every B names one A: one chain from each first row
    const std::string plan = U8(Runner->GetLastResultSet()->GetPlan().Describe());
    size_t temporary = 0;
    for (size_t at = plan.find("temporary index"); at != std::string::npos; at = plan.find("temporary index", at + 1))
      ++temporary;
    EXPECT_EQ(temporary, size_t(n - 1)) << plan;
    EXPECT_LE(Runner->GetLastRowAccessCount(), 30 * n) << plan;
  }
}

// An EXISTS asked again with the same binding (once per outer row) ends its walk
// at the first row of the key range; the runner's next full run of the same query
// still gives every row, read where the walk left the table.
TEST_F(QueryPlanTest, ExistsAskedAgainStopsAtItsFirstRowAndLeavesTheRowsReadable) {
  MakeTable(u"Datas", {u"NEV:S", u"LATINNEV:S"}, HerbRows(), {u"NEV"});
  struct TCase {
    const char* Sql;
    bool Exists;
    int32_t Accesses;  // of the last EXISTS
  } cases[] = {
      {"SELECT LATINNEV FROM Datas WHERE NEV = 'nev7'", true, 1},
      {"SELECT LATINNEV FROM Datas WHERE NEV = 'nev7' AND LATINNEV = 'latin3'", true, 4},
      {"SELECT LATINNEV FROM Datas WHERE NEV = 'nev70'", false, 0},
      {"SELECT LATINNEV FROM Datas WHERE NEV = 'nev7' ORDER BY LATINNEV", true, 20},  // a sort walks all
  };
  for (const TCase& c : cases) {
    Rows expected = Run(c.Sql);
    Command = sqltest::Parse(c.Sql);
    TTdbSqlQuery& query = *static_cast<TTdbSqlQuery*>(Command.get());
    Runner = std::make_unique<TTdbQueryRunner>(Db.Catalog());
    for (int ask = 0; ask < 3; ++ask) EXPECT_EQ(Runner->HasRows(query), c.Exists) << c.Sql;  // bound once
    EXPECT_EQ(Runner->GetLastRowAccessCount(), c.Accesses) << c.Sql;
    EXPECT_EQ(Texts(Runner->Run(query)), expected) << c.Sql;
  }
}

// A key range takes the place of the comparisons it was made from only where it
// holds exactly their rows; each query gives over an indexed table the rows the
// same query gives by a scan of an unindexed copy.
TEST_F(QueryPlanTest, KeyRangesKeepTheRowsOfTheirComparisons) {
  const std::string longest(30, 'z');
  std::vector<std::vector<std::string>> rows;
  const char* words[] = {"c", "cs", "csa", "Csa", "cz", "cukor", "d", "dz", "dzs", "dzsungel", "o", "ó", "ö",
                         "ő", "Ő", "ősz", "ösz", "ly", "lyuk", "lu", "ny", "nyúl", "", "kakukkfű", "Kakukkfű",
                         "zsálya", "zs", "z"};
  int k = 0;
  for (const char* w : words) rows.push_back({w, std::to_string(k * 7 % 11), std::to_string(k)}), ++k;
  rows.push_back({longest, "", "-5"});
  MakeTable(u"Indexed", {u"NEV:S", u"K", u"N"}, rows, {u"NEV", u"K", u"K,NEV"});
  MakeTable(u"Scanned", {u"NEV:S", u"K", u"N"}, rows);
  const std::string cases[] = {
      "NEV >= 'cs' AND NEV <= 'd'", "NEV = 'csa'", "NEV = 'ősz'", "NEV >= 'o' AND NEV <= 'ö'",
      "NEV BETWEEN 'ly' AND 'ny'", "'dz' <= NEV AND 'zs' >= NEV", "NEV >= 'ő'", "NEV <= 'cz'",
      "NEV > 'cs' AND NEV < 'lyuk'", "NEV >= '" + longest + "a'", "NEV <= '" + longest + "a' AND NEV >= 'z'",
      "NEV = '" + longest + "a'", "NEV >= '漢'", "NEV = 'c漢'", "NEV >= 'kakukk' AND NEV <= 'kakukkfű'",
      "K = 3", "K >= 2 AND K <= 4", "K >= 5000000000", "K <= -5000000000 AND K >= -6000000000",
      "K = 3 AND NEV >= 'c'", "K = 3 AND NEV = 'csa' AND N > 0", "K >= 4 AND K >= 6", "NOT (K < 5)",
      "K BETWEEN 2 AND 9 AND K <= 5", "K >= 1 AND K = 1 + 1",
  };
  for (const std::string& where : cases)
    ExpectSameRows("SELECT NEV, K, N FROM Indexed WHERE " + where, "SELECT NEV, K, N FROM Scanned WHERE " + where, where);
}

// An inner join's ON comparison that the inner table's key range holds exactly is
// not evaluated per pair; where the range is wider (a text cut to the column's
// length, a number the column cannot hold) the comparison still decides. Each
// join over the indexed table gives the pairs the same join gives over an
// unindexed copy. (O.K = constant rates O as high as T, so O stays the outer table.)
TEST_F(QueryPlanTest, InnerJoinKeyRangesKeepThePairsOfTheirOnComparisons) {
  const std::string longest(30, 'z');
  std::vector<std::vector<std::string>> rows;
  const char* words[] = {"c", "cs", "csa", "Csa", "cz", "ő", "Ő", "ősz", "ösz", "ly", "lyuk", "", "zsálya", "zs"};
  int k = 0;
  for (const char* w : words) rows.push_back({w, std::to_string(k * 7 % 5), std::to_string(k)}), ++k;
  rows.push_back({longest, "", "-5"});
  MakeTable(u"Indexed", {u"NEV:S", u"K", u"N"}, rows, {u"NEV", u"K"});
  MakeTable(u"Scanned", {u"NEV:S", u"K", u"N"}, rows);
  MakeTable(u"O", {u"W:S", u"K"},
            {{"csa", "3"}, {"CSA", ""}, {"ő", "0"}, {std::string(27, 'z'), "4"}, {"", "1"}, {"zs", "2"}, {"ösz", "3"}});
  const std::string cases[] = {
      "O.W = T.NEV", "O.K = T.K", "T.K = O.K AND O.W = T.NEV", "T.NEV = O.W AND T.N > 2",
      "O.K = T.K AND T.N <= 7", "T.K >= O.K AND T.K <= O.K", "O.W = T.NEV AND O.K = T.K + 0",
      "T.K = O.K * 3000000000 AND O.K = 0", "T.K = O.K * 3000000000 AND O.K = 1",
      "T.NEV = O.W + 'zzz' AND O.K = 4", "T.NEV = O.W + 'zzzz' AND O.K = 4",
  };
  size_t pairs = 0;
  for (const std::string& on : cases)
    pairs += ExpectSameRows("SELECT O.W, O.K, T.NEV, T.K, T.N FROM O INNER JOIN Indexed T ON " + on,
                            "SELECT O.W, O.K, T.NEV, T.K, T.N FROM O INNER JOIN Scanned T ON " + on, on);
  EXPECT_GT(pairs, 40u);
}

TEST_F(QueryPlanTest, CompositeIndexWinsWhenItCoversMore) {
  TTdbRelation& datas = MakeTable(u"Datas", {u"NEV:S", u"LATINNEV:S"}, HerbRows(), {u"NEV", u"LATINNEV,NEV"});
  Rows rows = Run("SELECT NEV FROM Datas WHERE LATINNEV = 'latin3' AND NEV = 'nev10'");
  // i % 50 == 10 and i % 7 == 3: i = 10 + 50k with 50k % 7 == 0 (mod 7: k = 0, 7, 14)
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(Runner->GetLastRowAccessCount(), 3);
  TTdbQueryRelationNode* node = Runner->GetLastResultSet()->GetPlan().FindRelation(0);
  EXPECT_EQ(node->GetIndexNo(), datas.GetIndexNo(u"LATINNEV,NEVIDX"));
  // An equality on the first level and a range on the second: i % 50 in {10, 11}
  // with i % 7 == 3 are i = 10 + 50k (k = 0, 7, 14) and i = 11 + 50k (k = 6, 13);
  // the range's upper bound takes in the 3 rows of nev12 too, which WHERE drops.
  rows = Run("SELECT NEV FROM Datas WHERE LATINNEV = 'latin3' AND NEV >= 'nev10' AND NEV < 'nev12'");
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(Runner->GetLastRowAccessCount(), 8);
}

TEST_F(QueryPlanTest, CutSkipsTablesTheFailureDidNotDependOn) {
  std::vector<std::vector<std::string>> a;
  for (int i = 1; i <= 10; ++i) a.push_back({std::to_string(i), "1"});
  MakeTable(u"A", {u"X", u"K"}, a);
  MakeTable(u"B", {u"Y"}, Numbers(1, 1000));
  Rows rows = Run("SELECT A.X, B.Y FROM A, B WHERE A.K = 0 AND A.X = B.Y", {false});
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(Runner->GetLastRowAccessCount(), 10);
}

TEST_F(QueryPlanTest, ConditionOverTwoTablesKeepsEveryPair) {
  MakeTable(u"A", {u"X"}, Numbers(1, 20));
  MakeTable(u"B", {u"Y"}, Numbers(1, 20));
  EXPECT_EQ(Run("SELECT A.X, B.Y FROM A, B WHERE A.X < B.Y", {false}).size(), 190u);
}

TEST_F(QueryPlanTest, OuterJoins) {
  MakeTable(u"A", {u"X", u"F"}, {{"1", "1"}, {"2", "0"}, {"3", "1"}});
  MakeTable(u"B", {u"X"}, {{"2"}, {"3"}, {"4"}}, {u"X"});
  struct TCase {
    const char* Sql;
    Rows Expected;
  } cases[] = {
      // A restriction in ON never removes a row of the preserved side.
      {"SELECT A.X, B.X FROM A LEFT JOIN B ON A.X = B.X AND A.F = 1 ORDER BY 1",
       {"1,-", "2,-", "3,3"}},
      {"SELECT A.X, B.X FROM A FULL OUTER JOIN B ON A.X = B.X ORDER BY 2, 1", {"1,-", "2,2", "3,3", "-,4"}},
      {"SELECT A.X, B.X FROM A RIGHT JOIN B ON A.X = B.X ORDER BY 2", {"2,2", "3,3", "-,4"}},
      // An inner join's ON is evaluated even where no key range enforces it.
      {"SELECT A.X, B.X FROM A INNER JOIN B ON A.X < B.X AND B.X <> 3 ORDER BY 1, 2", {"1,2", "1,4", "2,4", "3,4"}},
  };
  for (const TCase& c : cases) EXPECT_EQ(Run(c.Sql), c.Expected) << c.Sql;
}

TEST_F(QueryPlanTest, SortIsStableAndTopTakesTheFirstOfTheOrder) {
  // Sorted in memory, and walked along an index on NEV: the same rows either way.
  std::vector<std::vector<std::string>> rows = {{"c", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"},
                                                {"d", "5"}, {"a", "6"}, {"b", "7"}};
  MakeTable(u"Datas", {u"NEV:S", u"ID"}, rows);
  MakeTable(u"Indexed", {u"NEV:S", u"ID"}, rows, {u"NEV"});
  for (std::string table : {"Datas", "Indexed"}) {
    EXPECT_EQ(Run("SELECT TOP 5 NEV, ID FROM " + table + " ORDER BY NEV"), (Rows{"a,2", "a,4", "a,6", "b,3", "b,7"}));
    EXPECT_EQ(Runner->GetLastRowAccessCount(), table == "Indexed" ? 5 : 7);  // the index order stops early
    EXPECT_EQ(Run("SELECT NEV, ID FROM " + table + " ORDER BY NEV DESC"),
              (Rows{"d,5", "c,1", "b,3", "b,7", "a,2", "a,4", "a,6"}));
    EXPECT_EQ(Run("SELECT TOP 2 DISTINCT NEV FROM " + table), (Rows{"c", "a"}));
  }
  // One integer key, NULLs among its values, ties kept in scan order either way.
  MakeTable(u"Counts", {u"V", u"ID"}, {{"3", "1"}, {"", "2"}, {"-7", "3"}, {"3", "4"}, {"", "5"}, {"0", "6"}});
  EXPECT_EQ(Run("SELECT V, ID FROM Counts ORDER BY V"), (Rows{"-,2", "-,5", "-7,3", "0,6", "3,1", "3,4"}));
  EXPECT_EQ(Run("SELECT V, ID FROM Counts ORDER BY V DESC"), (Rows{"3,1", "3,4", "0,6", "-7,3", "-,2", "-,5"}));
  EXPECT_EQ(Run("SELECT TOP 3 ID, V FROM Counts ORDER BY V DESC"), (Rows{"1,3", "4,3", "6,0"}));
}

TEST_F(QueryPlanTest, OrderedIndexRangesGiveTheRowsOfASortedScan) {
  // An ordered result read whole through an index (its records read in storage
  // order and put in the index's order afterwards) must give what a stable sort of
  // the same rows without an index gives: NULL keys first, ties in record order,
  // also after deletions have moved records into freed numbers.
  const char* names[] = {"menta", "", "kamilla", "zsálya", "árnika", "bodza", "cickafark"};
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 300; ++i)
    rows.push_back({i % 40 == 0 ? "üröm" : names[(i * 5) % 7], std::to_string(i), "leírás " + std::to_string(i % 11)});
  TTdbRelation& indexed = MakeTable(u"Indexed", {u"NEV:S", u"K", u"L:M"}, rows, {u"NEV"});
  TTdbRelation& plain = MakeTable(u"Plain", {u"NEV:S", u"K", u"L:M"}, rows);
  ASSERT_GE(indexed.CreateIndex(u"NEVDESC", u"-NEV", false, 0, {}), 0) << Db.Error();
  for (TTdbRelation* table : {&indexed, &plain}) {
    TTdbAccessor eraser(*table, u"Eraser");
    for (int32_t recordNo : {3, 50, 120, 296}) {  // the last record moves into each freed number
      ASSERT_EQ(eraser.GotoRecord(recordNo), 0);
      ASSERT_EQ(eraser.DeleteRecord(), 0) << Db.Error();
    }
  }
  auto on = [](std::string sql, const std::string& table) { return sql.replace(sql.find("%T"), 2, table); };
  const std::string queries[] = {
      "SELECT NEV, K, L FROM %T ORDER BY NEV",                          // the whole index
      "SELECT NEV, K FROM %T ORDER BY NEV DESC",                        // the descending index
      "SELECT K, NEV FROM %T WHERE K > 100 AND K <> 200 ORDER BY NEV",  // a condition beside the order
      "SELECT NEV, K FROM %T WHERE NEV >= 'c' ORDER BY NEV",            // a range of most rows
      "SELECT NEV, K FROM %T WHERE NEV = 'kamilla' ORDER BY NEV",       // a range of few rows
      "SELECT NEV, K FROM %T WHERE NEV = 'üröm' ORDER BY NEV",          // very few among many
      "SELECT NEV, K, L FROM %T WHERE NEV < 'c' AND K < 150 ORDER BY NEV",
  };
  for (const std::string& sql : queries) {
    Rows expected = Run(on(sql, "Plain"));
    EXPECT_EQ(Run(on(sql, "Indexed")), expected) << sql;
  }

  // Another session changes both tables between two runs of one query kept bound.
  auto command = sqltest::Parse("SELECT NEV, K FROM Indexed ORDER BY NEV");
  auto& query = *static_cast<TTdbSqlQuery*>(command.get());
  TTdbQueryRunner kept(Db.Catalog());
  EXPECT_EQ(Texts(kept.Run(query)), Run("SELECT NEV, K FROM Plain ORDER BY NEV"));
  TTdbLocalSession other;
  other.Initialize(2);
  other.GetCatalog().SetLocation(Db.Location);
  ASSERT_EQ(other.OpenDb(), 0);
  for (const std::u16string name : {u"Indexed", u"Plain"}) {
    const int16_t idx = other.GetCatalog().TryOpenTable(name, u"", 15, false, false);
    ASSERT_GT(idx, 0);
    TTdbAccessor writer(*other.GetCatalog().GetRelation(TTdbRltnIdx(idx)), u"Other");
    ASSERT_EQ(writer.GotoRecord(7), 0);
    ASSERT_EQ(writer.DeleteRecord(), 0);
    ASSERT_EQ(writer.GotoRecord(10), 0);
    ASSERT_EQ(writer.Edit(), 0);
    ASSERT_EQ(writer.SetAsStringW(1, u"árnika"), 0);
    ASSERT_EQ(writer.Post(), 0);
    for (const char16_t* nev : {u"bodza", u""}) {
      ASSERT_EQ(writer.Append(), 0);
      if (*nev) ASSERT_EQ(writer.SetAsStringW(1, nev), 0);
      ASSERT_EQ(writer.SetAsStringW(2, u"1000"), 0);
      ASSERT_EQ(writer.Post(), 0);
    }
  }
  other.CloseDb();
  Rows again = Texts(kept.Run(query));
  EXPECT_EQ(again, Run("SELECT NEV, K FROM Plain ORDER BY NEV"));

  // Fewer rows after a second change: the run reads into the buffer the session
  // kept from the runs before, over the records those left in it.
  ASSERT_EQ(other.OpenDb(), 0);
  for (const std::u16string name : {u"Indexed", u"Plain"}) {
    const int16_t idx = other.GetCatalog().TryOpenTable(name, u"", 15, false, false);
    ASSERT_GT(idx, 0);
    TTdbAccessor writer(*other.GetCatalog().GetRelation(TTdbRltnIdx(idx)), u"Other");
    for (int32_t recordNo : {3, 3, 5}) {
      ASSERT_EQ(writer.GotoRecord(recordNo), 0);
      ASSERT_EQ(writer.DeleteRecord(), 0);
    }
    ASSERT_EQ(writer.GotoRecord(2), 0);
    ASSERT_EQ(writer.Edit(), 0);
    ASSERT_EQ(writer.SetAsStringW(1, u"zsálya"), 0);
    ASSERT_EQ(writer.Post(), 0);
  }
  other.CloseDb();
  EXPECT_EQ(Texts(kept.Run(query)), Run("SELECT NEV, K FROM Plain ORDER BY NEV"));
}

TEST_F(QueryPlanTest, TextSortAgreesWithTheCollationsComparison) {
  // Texts whose order turns on what a collation folds, ignores or decodes: case,
  // accents and where they stand, ligatures, prefixes, digraphs, texts past 256
  // characters, NULLs and repeats. The sort must give what a stable sort by the
  // collation's own comparison gives, ties in scan order.
  const std::string a300(300, 'a');
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"Ábel", ""}, {"abel", a300 + "b"}, {"Abel", a300 + "B"}, {"ab", ""}, {"abc", a300 + "á"},
      {"", "x"}, {"öt", "öt"}, {"ot", "ot"}, {"őz", ""}, {"Öt", "Öt"}, {"zz", a300},
      {"cs", "cs"}, {"cz", "cz"}, {"c", "c"}, {"^a", "^a"}, {" a", " a"}, {"ß", "ß"}, {"ss", "ss"},
      {"sS", a300 + "b"}, {"ÀÁ", "ÀÁ"}, {"AÀ", "AÀ"}, {"áá", ""}, {"aá", "aá"}, {"áa", "áa"},
      {"kamilla", "kamilla"}, {"Kamilla", ""}, {"kamilla", "kamilla"}, {"", ""}};
  for (const std::u16string collationName : {u"", u"Hungarian"}) {
    const std::u16string table = collationName.empty() ? u"EngineTexts" : u"HungarianTexts";
    const TTdbCollation& collation = TTdbCollation::Get(collationName);
    // An 8-bit column refuses a letter its code page lacks: NEV and L take each
    // text as the page holds it ("?" for such a letter), W the text itself.
    auto held = [&](const std::string& t) {
      return U8(collation.GetCodePage().ToUnicode(collation.GetCodePage().FromUnicode(U16(t))));
    };
    std::vector<std::vector<std::string>> rows;
    for (size_t r = 0; r < texts.size(); ++r)
      rows.push_back({held(texts[r].first), held(texts[r].second), std::to_string(r + 1), texts[r].first});
    MakeTable(table, {u"NEV:S", u"L:M", u"ID", u"W:W"}, rows, {}, collationName);
    auto expected = [&](bool memo, bool descending, bool idDescending, bool wide = false) {
      std::vector<size_t> order(texts.size());
      std::iota(order.begin(), order.end(), size_t(0));
      auto text = [&](size_t r) -> const std::string& { return memo ? texts[r].second : texts[r].first; };
      std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        const bool nx = text(x).empty(), ny = text(y).empty();
        int c = int(ny) - int(nx);
        if (c == 0 && !nx && wide) c = collation.CompareWide(U16(text(x)), U16(text(y)));
        if (c == 0 && !nx && !wide)
          c = collation.CompareAnsi(collation.GetCodePage().FromUnicode(U16(text(x))),
                                    collation.GetCodePage().FromUnicode(U16(text(y))));
        if (c != 0) return descending ? c > 0 : c < 0;
        return idDescending && x > y;
      });
      // As stored: a letter the code page lacks reads back as "?" (not in a wide text).
      auto stored = [&](const std::string& t) {
        return wide ? t : U8(collation.GetCodePage().ToUnicode(collation.GetCodePage().FromUnicode(U16(t))));
      };
      Rows out;
      for (size_t r : order) out.push_back((text(r).empty() ? "-" : stored(text(r))) + "," + std::to_string(r + 1));
      return out;
    };
    const std::string from = " FROM " + U8(table) + " ORDER BY ";
    EXPECT_EQ(Run("SELECT NEV, ID" + from + "NEV"), expected(false, false, false)) << U8(table);
    EXPECT_EQ(Run("SELECT NEV, ID" + from + "NEV DESC"), expected(false, true, false)) << U8(table);
    EXPECT_EQ(Run("SELECT NEV, ID" + from + "NEV, ID DESC"), expected(false, false, true)) << U8(table);
    EXPECT_EQ(Run("SELECT L, ID" + from + "L"), expected(true, false, false)) << U8(table);
    EXPECT_EQ(Run("SELECT W, ID" + from + "W DESC"), expected(false, true, false, true)) << U8(table);
  }
}

// Floats whose order turns on the type's tolerance (neighbours closer than it are
// equal and keep their scan order), NULLs, signs, zeros and repeats: the sort must
// give what a stable sort by the type's own comparison gives, and the later key
// decides only between equal first keys.
TEST_F(QueryPlanTest, FloatSortAgreesWithTheTypesComparison) {
  const std::vector<std::string> values = {"1",  "", "1.0000000000000002", "-2.5", "0",  "1e-300", "-0",
                                           "1",  "3", "0.9999999999999999", "",     "-2.5", "1e15", "1e15"};
  std::vector<std::vector<std::string>> rows;
  for (size_t r = 0; r < values.size(); ++r) rows.push_back({values[r], std::to_string(r + 1)});
  MakeTable(u"Floats", {u"F:F", u"ID"}, rows);
  const auto* type = static_cast<const TTdbFloatType*>(TTdbDataType::GetDataType(ctFloat, true, 6));
  auto expected = [&](bool descending, bool idDescending) {
    std::vector<size_t> order(values.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      const bool nx = values[x].empty(), ny = values[y].empty();
      int c = int(ny) - int(nx);
      if (c == 0 && !nx)
        c = TTdbFloatType::CompareDoubles(std::stod(values[x]), std::stod(values[y]), type->GetTolerance()) - cmpEqual;
      if (c != 0) return descending ? c > 0 : c < 0;
      return idDescending && x > y;
    });
    std::vector<std::string> ids;
    for (size_t r : order) ids.push_back(std::to_string(r + 1));
    return ids;
  };
  auto ids = [&](const std::string& sql) {
    std::vector<std::string> out;
    for (const std::string& row : Run(sql)) out.push_back(row.substr(row.rfind(',') + 1));
    return out;
  };
  EXPECT_EQ(ids("SELECT F, ID FROM Floats ORDER BY F"), expected(false, false));
  EXPECT_EQ(ids("SELECT F, ID FROM Floats ORDER BY F DESC"), expected(true, false));
  EXPECT_EQ(ids("SELECT F, ID FROM Floats ORDER BY F, ID DESC"), expected(false, true));
}

TEST_F(QueryPlanTest, GroupingEdgeCases) {
  MakeTable(u"Empty", {u"NEV:S", u"N"}, {});
  MakeTable(u"Datas", {u"NEV:S", u"N"}, {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "3"}});
  // The same rows in a table whose index gives the groups' order without a sort.
  MakeTable(u"Indexed", {u"NEV:S", u"N"}, {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "3"}}, {u"NEV"});
  struct TCase {
    const char* Sql;
    Rows Expected;
  } cases[] = {
      {"SELECT COUNT(*) FROM Empty", {"0"}},
      {"SELECT NEV, COUNT(*) FROM Empty GROUP BY NEV", {}},
      {"SELECT NEV, COUNT(*) FROM Datas GROUP BY NEV", {"a,1", "b,2", "c,1"}},
      {"SELECT NEV, COUNT(*) FROM Datas GROUP BY NEV HAVING COUNT(*) > 1", {"b,2"}},
      {"SELECT NEV, COUNT(*), SUM(N) FROM Indexed GROUP BY NEV", {"a,1,2", "b,2,4", "c,1,3"}},
      // Aggregates of one column share its values; FIRST and LAST keep the walk's order.
      {"SELECT NEV, MIN(N), MAX(N), SUM(N), FIRST(N), LAST(N), SUM(N * 2 - 1), COUNT(N) FROM Datas GROUP BY NEV "
       "HAVING MAX(N) - MIN(N) >= 0",
       {"a,2,2,2,2,2,3,1", "b,1,3,4,1,3,6,2", "c,3,3,3,3,3,5,1"}},
      {"SELECT TOP 2 NEV, MAX(N) FROM Datas GROUP BY NEV ORDER BY NEV DESC", {"c,3", "b,3"}},
      {"SELECT DISTINCT NEV, COUNT(*) FROM Datas GROUP BY NEV", {"a,1", "b,2", "c,1"}},
      {"SELECT DISTINCT COUNT(*) FROM Datas", {"4"}},
      {"SELECT TOP 2 DISTINCT NEV FROM Datas", {"a", "b"}},  // the first two values met: b, a
      {"SELECT TOP 2 DISTINCT NEV FROM Datas ORDER BY NEV DESC", {"b", "c"}},
      {"SELECT TOP 0 DISTINCT NEV FROM Datas", {}},
  };
  for (const TCase& c : cases) {
    Rows rows = Run(c.Sql);
    if (std::string(c.Sql).find("DISTINCT") != std::string::npos) std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Expected) << c.Sql;
    EXPECT_EQ(Run(c.Sql).size(), c.Expected.size()) << "second run: " << c.Sql;
  }
}

TEST_F(QueryPlanTest, MemoColumnsInDistinctAggregatesAndSetOperations) {
  // Memo texts longer than any string column, two of them alike in their first
  // 40 characters, one differing from another only in case.
  const std::string common(40, 'x');
  MakeTable(u"Notes", {u"K", u"M:M"},
            {{"1", common + "alpha"}, {"2", common + "beta"}, {"3", common + "alpha"}, {"4", "Rövid"},
             {"5", "RÖVID"}, {"6", ""}});
  MakeTable(u"Other", {u"K", u"M:M"}, {{"1", common + "beta"}, {"2", common + "gamma"}});
  struct TCase {
    std::string Sql;
    Rows Expected;  // sorted
  } cases[] = {
      {"SELECT DISTINCT M FROM Notes", {"-", "Rövid", common + "alpha", common + "beta"}},
      {"SELECT MAX(M), MIN(M) FROM Notes", {common + "beta,Rövid"}},
      {"SELECT M FROM Notes UNION SELECT M FROM Other",
       {"-", "Rövid", common + "alpha", common + "beta", common + "gamma"}},
      {"SELECT M FROM Notes INTERSECT SELECT M FROM Other", {common + "beta"}},
      {"SELECT M FROM Notes EXCEPT SELECT M FROM Other", {"-", "Rövid", common + "alpha"}},
  };
  for (TCase& c : cases) {
    Rows rows = Run(c.Sql);
    std::sort(rows.begin(), rows.end());
    // The first of equal texts is kept, whichever case it was written in.
    for (std::string& row : rows)
      if (row == "RÖVID") row = "Rövid";
    EXPECT_EQ(rows, c.Expected) << c.Sql;
  }
}

TEST_F(QueryPlanTest, SetOperationErrors) {
  MakeTable(u"A", {u"X", u"Y"}, Numbers(1, 3));
  MakeTable(u"M", {u"T:M"}, {{"x"}});
  struct TCase {
    const char* Sql;
    int16_t Code;
    const char* InMessage = "";
  } cases[] = {
      {"SELECT X FROM A UNION SELECT X, Y FROM A", 57},
      {"SELECT X FROM A UNION SELECT T FROM M", 44, "<->"},  // the right operand's type first
      {"SELECT X, Y FROM A GROUP BY X", 172, "Y"},           // a select element not grouped
      {"SELECT X FROM A GROUP BY X, Y", 172, "Y"},           // a group expression not selected
      {"SELECT Z FROM A", 0},  // an unknown column: any engine error, never a crash
      // CORRESPONDING: a left column the right lacks, a listed name either side lacks.
      {"SELECT X, Y FROM A UNION CORRESPONDING SELECT X FROM A", 50, "Y"},
      {"SELECT X FROM A INTERSECT CORRESPONDING BY (X, Y) SELECT X, Y FROM A", 50, "Y"},
      {"SELECT X, Y FROM A EXCEPT CORRESPONDING BY (Z) SELECT X, Y FROM A", 50, "Z"},
  };
  for (const TCase& c : cases) {
    try {
      Run(c.Sql);
      ADD_FAILURE() << c.Sql << " ran";
    } catch (const ETdbEngine& e) {
      if (c.Code) {
        EXPECT_EQ(e.GetCode(), c.Code) << c.Sql << ": " << U8(e.GetMessage());
        EXPECT_NE(U8(e.GetMessage()).find(c.InMessage), std::string::npos) << c.Sql << ": " << U8(e.GetMessage());
      }
    }
  }
}

TEST_F(QueryPlanTest, CorrespondingPairsColumnsByName) {
  MakeTable(u"L", {u"A", u"B", u"C"}, {{"1", "10", "100"}, {"2", "20", "200"}, {"3", "30", "300"}});
  MakeTable(u"R", {u"C", u"A"}, {{"100", "1"}, {"999", "2"}, {"300", "3"}, {"300", "3"}});
  struct TCase {
    const char* Sql;
    Rows Expected;  // sorted
  } cases[] = {
      // Without a list: the left's columns in its order, each found by name on the right.
      {"SELECT A, C FROM L UNION CORRESPONDING SELECT * FROM R", {"1,100", "2,200", "2,999", "3,300"}},
      {"SELECT A, C FROM L UNION ALL CORRESPONDING SELECT * FROM R",
       {"1,100", "1,100", "2,200", "2,999", "3,300", "3,300", "3,300"}},
      // BY: only the listed columns, in the list's order, whatever else either side has.
      {"SELECT * FROM L INTERSECT CORRESPONDING BY (c, a) SELECT * FROM R", {"100,1", "300,3"}},
      {"SELECT * FROM L EXCEPT CORRESPONDING BY (A, C) SELECT * FROM R", {"2,200"}},
      {"SELECT A FROM R INTERSECT ALL CORRESPONDING SELECT A, B FROM L", {"1", "2", "3"}},
  };
  for (const TCase& c : cases) {
    Rows rows = Run(c.Sql);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Expected) << c.Sql;
  }
}

TEST_F(QueryPlanTest, SortWithoutMemoryFailsWithNinetyNineAndReleasesTheTable) {
  TTdbRelation& table = MakeTable(u"T", {u"K"}, Numbers(1, 50));
  ASSERT_EQ(Run("SELECT K FROM T ORDER BY K DESC").front(), "50");
  TTdbResultSet& result = *Runner->GetLastResultSet();
  result.SetSortMemoryProbe([](size_t rows) {
    if (rows == 50) throw std::bad_alloc();
  });
  EXPECT_EQ(result.Recalc(), -99);
  EXPECT_EQ(Db.Services().GetLastErrorCode(), 99);
  EXPECT_EQ(result.GetRecordCount(), 0);
  // The read lock of the failed walk is given back: a writer gets in.
  TTdbAccessor writer(table, u"Writer");
  ASSERT_EQ(table.WaitWrite(), 0);
  ASSERT_EQ(writer.Append(), 0);
  ASSERT_EQ(writer.SetAsStringW(1, u"51"), 0);
  ASSERT_EQ(writer.Post(), 0) << Db.Error();
  table.EndWrite();
  // With memory again the same result computes every row, the new one first.
  result.SetSortMemoryProbe({});
  ASSERT_EQ(result.Recalc(), 0);
  EXPECT_EQ(result.GetRecordCount(), 51);
  ASSERT_EQ(result.ReadRow(1), 0);
  EXPECT_EQ(U8(result.GetColumnType(0)->ConvertToString(result.GetValue(0))), "51");
}

TEST_F(QueryPlanTest, SetOperationsOverTextsOfTwentyAndFortyKeepFortyCharacters) {
  const std::string forty = "kamillavirag-es-citromfu-teakeverek-1234";  // 40 characters
  const std::string twenty = forty.substr(0, 20);
  for (auto [name, length, value] : {std::tuple{u"Short", 20, twenty}, std::tuple{u"Long", 40, forty}}) {
    ASSERT_EQ(Db.Catalog().CreateTable(name, {{u"T", ctString, int16_t(length)}}, 10, 6, emNone, u"", u"Hungarian"), 0);
    TTdbRelation& table = *Db.Catalog().GetRelation(TTdbRltnIdx(Db.Catalog().OpenTable(name, u"", 15, true, false, false)));
    TTdbAccessor writer(table, u"Fill");
    ASSERT_EQ(writer.Append(), 0);
    ASSERT_EQ(writer.SetAsStringW(1, U16(value)), 0);
    ASSERT_EQ(writer.Post(), 0) << Db.Error();
  }
  struct TCase {
    const char* Sql;
    Rows Expected;  // sorted
  } cases[] = {
      {"SELECT T FROM Short UNION SELECT T FROM Long", {twenty, forty}},
      {"SELECT T FROM Long UNION ALL SELECT T FROM Short", {twenty, forty}},
      // The 40 characters are never cut to 20 to be compared.
      {"SELECT T FROM Short INTERSECT SELECT T FROM Long", {}},
      {"SELECT T FROM Long EXCEPT SELECT T FROM Short", {forty}},
  };
  for (const TCase& c : cases) {
    Rows rows = Run(c.Sql);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Expected) << c.Sql;
    TTdbQueryRows typed = Runner->Run(*static_cast<TTdbSqlQuery*>(Command.get()));
    ASSERT_EQ(typed.Types.size(), 1u);
    EXPECT_EQ(typed.Types[0]->GetColumnType(), ctString) << c.Sql;
    EXPECT_EQ(static_cast<const TTdbStringType*>(typed.Types[0])->GetMaxLength(), 40) << c.Sql;
  }
}

TEST_F(QueryPlanTest, LiveResultEditsReachTheStoredRow) {
  TTdbRelation& datas = MakeTable(u"Datas", {u"NEV:S", u"LEIRAS:M"}, {{"b", ""}, {"a", ""}, {"c", ""}});
  Run("SELECT NEV, LEIRAS FROM Datas ORDER BY NEV");
  TTdbResultSet& result = *Runner->GetLastResultSet();
  ASSERT_TRUE(result.IsLive());
  TTdbAccessor* editor = result.PositionForEdit(1);  // "a", record 2
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->GetRecordNo(), 2);
  ASSERT_EQ(editor->Edit(), 0) << Db.Error();
  ASSERT_EQ(editor->SetMemo(2, u"gyökér"), 0);
  ASSERT_EQ(editor->Post(), 0) << Db.Error();
  TTdbAccessor reader(datas, u"Reader");
  ASSERT_EQ(reader.GotoRecord(2), 0);
  std::u16string memo;
  EXPECT_EQ(reader.GetMemo(2, memo), 0);
  EXPECT_EQ(U8(memo), "gyökér");
}

TEST_F(QueryPlanTest, DeletionsElsewhereLeaveEveryRowReadable) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= 10; ++i) rows.push_back({std::to_string(i)});
  TTdbRelation& table = MakeTable(u"T", {u"N"}, rows);
  Run("SELECT N FROM T WHERE N = 3 OR N = 10 OR N = 5");  // records 3, 5, 10
  TTdbResultSet& result = *Runner->GetLastResultSet();
  ASSERT_EQ(result.GetRecordCount(), 3);
  TTdbAccessor other(table, u"Other");
  ASSERT_EQ(other.GotoRecord(3), 0);
  ASSERT_EQ(other.DeleteRecord(), 0) << Db.Error();  // record 10 moves into number 3
  ASSERT_EQ(result.GetRecordCount(), 2);
  std::vector<std::string> read;
  for (int32_t r = 1; r <= 2; ++r) {
    ASSERT_EQ(result.ReadRow(r), 0);
    read.push_back(U8(result.GetColumnType(0)->ConvertToString(result.GetValue(0))));
  }
  EXPECT_EQ(read, (std::vector<std::string>{"5", "10"}));
  EXPECT_EQ(result.GetRecordNo(2, 0), 3);
  // Deleting through the result moves its last row into the freed row.
  ASSERT_EQ(result.DeleteRow(1), 0) << Db.Error();
  ASSERT_EQ(result.GetRecordCount(), 1);
  ASSERT_EQ(result.ReadRow(1), 0);
  EXPECT_EQ(U8(result.GetColumnType(0)->ConvertToString(result.GetValue(0))), "10");
}

TEST_F(QueryPlanTest, JoinOverTooManyTablesIsAnError) {
  MakeTable(u"A", {u"X"}, Numbers(1, 1));
  std::string sql = "SELECT A.X FROM A";
  for (int i = 0; i < KMaxQueryTables; ++i) sql += ", A A" + std::to_string(i);
  EXPECT_THROW(Run(sql), ETdbEngine);
}

}  // namespace
}  // namespace tdb
