// Randomised queries over three small tables with NULLs, run by the engine and by
// SQLite over the same rows: inner, left, right and full joins (some of them
// self-joins, a table read twice under two names) with constants in
// ON and < and = between tables, ORDER BY with ties broken by a unique column, TOP,
// GROUP BY with the aggregates and HAVING, DISTINCT and the set operations. Rows
// are compared as multisets unless an order is asked for. EXCEPT ALL and INTERSECT
// ALL, which SQLite lacks, are checked against the multiset arithmetic of SQLite's
// operand rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "StatementTestUtil.h"
#include "TdbSqlSetOps.h"
#include "TdbStatement_Commands.h"

namespace tdb {
namespace {

using accesstest::SessionFixture;
using Rows = std::vector<std::string>;
constexpr const char* KTables[] = {"TA", "TB", "TC"};

// Numbers compare by value (SUM and AVG may be integer or float on either side).
std::string Cell(const std::string& text) {
  if (text.empty()) return text;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end && *end == 0) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6g", std::fabs(d) < 1e-12 ? 0.0 : d);
    return buffer;
  }
  return text;
}

// One generated query in both dialects.
struct TGenerated {
  std::string Ours, Theirs;
  bool Ordered = false;
  // Ordered by its first column only, ties in either side's order: that column's
  // sequence must agree, the rows as a multiset.
  bool KeyOrdered = false;
};

// The first column of each row.
Rows Keys(Rows rows) {
  for (auto& row : rows) row.erase(row.find('|'));
  return rows;
}

class QueryDifferential : public ::testing::Test {
 protected:
  QueryDifferential() {
    EXPECT_EQ(sqlite3_open(":memory:", &Lite), SQLITE_OK);
    std::mt19937 random(17);
    const int sizes[] = {9, 8, 6};
    for (int t = 0; t < 3; ++t) {
      std::vector<std::vector<std::string>> rows;
      for (int r = 1; r <= sizes[t]; ++r) rows.push_back({std::to_string(r), Value(random), Value(random)});
      // Indexes on some columns, so that key ranges and join lookups are exercised.
      std::vector<std::u16string> indexes;
      if (t != 1) indexes.push_back(u"X");
      if (t != 0) indexes.push_back(u"Y,X");
      MakeTable(KTables[t], {"ID", "X", "Y"}, rows, indexes);
    }
  }

  // Integer table `name` with `columns` on both sides, holding `rows` ("NULL" is
  // NULL) and, here, `indexes` (index specifications).
  void MakeTable(const std::string& name, const std::vector<std::string>& columns,
                 const std::vector<std::vector<std::string>>& rows, const std::vector<std::u16string>& indexes = {}) {
    std::vector<TTdbNewColumn> defs;
    std::string liteColumns;
    for (const std::string& c : columns) {
      defs.push_back({sqltest::U16(c), ctLongInt, 0});
      liteColumns += (liteColumns.empty() ? "" : ", ") + c + " INTEGER";
    }
    ASSERT_EQ(Db.Catalog().CreateTable(sqltest::U16(name), defs, 100, 6, emNone, u"", u""), 0) << Db.Error();
    int16_t idx = Db.Catalog().OpenTable(sqltest::U16(name), u"", 15, true, false, false);
    ASSERT_GT(idx, 0) << Db.Error();
    TTdbRelation& relation = *Db.Catalog().GetRelation(TTdbRltnIdx(idx));
    for (const std::u16string& index : indexes) {
      std::u16string indexName = index + u"IDX";  // "Y,X" is YXIDX
      std::erase(indexName, u',');
      EXPECT_GE(relation.CreateIndex(indexName, index, false, 0, {}), 0) << Db.Error();
    }
    Exec("CREATE TABLE " + name + "(" + liteColumns + ")");
    TTdbAccessor writer(relation, u"Fill");
    for (const auto& values : rows) {
      EXPECT_EQ(writer.Append(), 0);
      std::string list;
      for (size_t c = 0; c < values.size(); ++c) {
        if (values[c] == "NULL") EXPECT_EQ(writer.SetNull(int16_t(c + 1)), 0);
        else EXPECT_EQ(writer.SetAsStringW(int16_t(c + 1), sqltest::U16(values[c])), 0);
        list += (c ? "," : "") + values[c];
      }
      EXPECT_EQ(writer.Post(), 0) << Db.Error();
      Exec("INSERT INTO " + name + " VALUES(" + list + ")");
    }
  }
  ~QueryDifferential() override { sqlite3_close(Lite); }

  // Each query of `queries` gives SQLite's rows, in any order.
  template <class Queries>
  void ExpectSqlitesRowSets(const Queries& queries) {
    for (const std::string sql : queries) {
      Rows ours = Ours(sql), theirs = Theirs(sql);
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(ours, theirs) << sql;
    }
  }

  static std::string Value(std::mt19937& random) {
    int v = int(random() % 6);
    return v == 5 ? "NULL" : std::to_string(v);
  }
  void Exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(Lite, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  Rows Theirs(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Lite, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(Lite);
    if (!stmt) return rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row += (text ? Cell(text) : "NULL") + "|";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  Rows Ours(const std::string& sql, TTdbPlanOptions options = {}) {
    Rows rows;
    auto command = sqltest::Parse(sql);
    auto* query = dynamic_cast<TTdbSqlQuery*>(command.get());
    EXPECT_NE(query, nullptr) << sql;
    if (!query) return rows;
    TTdbQueryRunner runner(Db.Catalog(), options);
    TTdbSqlVariableList parameters;
    TTdbStatementSubQueries subQueries(Db.Catalog(), parameters);
    runner.SetSubQueries(&subQueries);
    try {
      TTdbQueryRows result = runner.Run(*query);
      for (auto& values : result.Rows) {
        std::string row;
        for (size_t c = 0; c < result.Types.size(); ++c) {
          const TTdbDataType* type = result.Types[c];
          row += (type->IsNull(*values[c]) ? "NULL" : Cell(sqltest::U8(type->ConvertToString(*values[c])))) + "|";
        }
        rows.push_back(row);
      }
    } catch (const ETdbEngine& e) {
      ADD_FAILURE() << sql << ": " << sqltest::U8(e.GetMessage());
    }
    return rows;
  }

  // A kept query run once more by `runner` gives SQLite's rows of `sql` (the
  // first column, as a multiset).
  void ExpectRunLikeSqlite(TTdbQueryRunner& runner, TTdbSqlQuery& query, const std::string& sql) {
    Rows ours;
    TTdbQueryRows result = runner.Run(query);
    for (auto& values : result.Rows) ours.push_back(sqltest::U8(result.Types[0]->ConvertToString(*values[0])) + "|");
    Rows theirs = Theirs(sql);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << sql;
  }

  // `sql` executed as a statement here, then in SQLite.
  void WriteBoth(const std::string& sql) {
    EXPECT_GE(querytest::RunOnce(Db.Catalog(), Db.Services(), sql), 0) << sql << ": " << Db.Error();
    Exec(sql);
  }

  // Each of `count` generated queries gives SQLite's rows (as a multiset where no
  // order is asked for); the first ten differences are reported.
  void ExpectSqlitesRows(const std::function<TGenerated()>& next, int count) {
    int failures = 0;
    for (int i = 0; i < count && failures < 10; ++i) {
      TGenerated g = next();
      Rows ours = Ours(g.Ours), theirs = Theirs(g.Theirs);
      const bool keysDiffer = g.KeyOrdered && Keys(ours) != Keys(theirs);
      if (!g.Ordered) {
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
      }
      if (ours != theirs || keysDiffer) {
        ++failures;
        ADD_FAILURE() << "query " << i << ": " << g.Ours << "\n ours " << ::testing::PrintToString(ours)
                      << "\n sqlite " << ::testing::PrintToString(theirs);
      }
    }
  }

  SessionFixture Db;
  sqlite3* Lite = nullptr;
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : FRandom(seed) {}

  TGenerated Next() {
    switch (Pick(6)) {
      case 0: case 1: return Join();
      case 2: return Grouping();
      case 3: return Distinct();
      default: return SetOperation();
    }
  }

  // The shapes the first mix leaves out: DISTINCT with TOP and ORDER BY, grouping
  // on one or two keys with TOP, ORDER BY and HAVING on a sum, COUNT of a column,
  // aggregates without GROUP BY, and three-operand set operations (INTERSECT only
  // first, where its precedence cannot matter).
  TGenerated NextWide() {
    int tables;
    std::string from = From(tables);
    std::string where = Where(tables);
    auto anyColumn = [&] { return Column(KTables[Pick(tables)]); };
    TGenerated g;
    switch (Pick(5)) {
      case 0: {
        std::string a = anyColumn(), b = anyColumn();
        if (a == b) b = "TA.ID";
        std::string n = std::to_string(Pick(6));
        std::string tail = " FROM " + from + where + " ORDER BY " + a + (Pick(2) ? " DESC" : "") + ", " + b +
                           (Pick(2) ? " DESC" : "");
        g.Ours = "SELECT TOP " + n + " DISTINCT " + a + ", " + b + tail;
        g.Theirs = "SELECT DISTINCT " + a + ", " + b + tail + " LIMIT " + n;
        g.Ordered = true;
        return g;
      }
      case 1: {
        std::string key = anyColumn(), value = anyColumn();
        std::string select = key + ", COUNT(*), COUNT(" + value + "), SUM(" + value + "), MIN(" + value + "), MAX(" +
                             value + ")";
        static const char* orders[] = {" ORDER BY 1 DESC", " ORDER BY 2, 1", " ORDER BY 1"};
        std::string having[] = {"", " HAVING COUNT(*) > " + std::to_string(Pick(3)),
                                " HAVING SUM(" + value + ") >= " + std::to_string(Pick(6))};
        std::string n = std::to_string(Pick(5));
        std::string tail = " FROM " + from + where + " GROUP BY " + key + having[Pick(3)] + orders[Pick(3)];
        g.Ours = "SELECT TOP " + n + " " + select + tail;
        g.Theirs = "SELECT " + select + tail + " LIMIT " + n;
        g.Ordered = true;
        return g;
      }
      case 2: {
        std::string first = anyColumn(), second = anyColumn();
        if (first == second) second = "TA.ID";
        g.Ours = g.Theirs = "SELECT " + first + ", " + second + ", COUNT(*), AVG(" + first + ") FROM " + from + where +
                            " GROUP BY " + first + ", " + second;
        return g;
      }
      case 3: {
        std::string value = anyColumn();
        g.Ours = g.Theirs = "SELECT COUNT(*), COUNT(" + value + "), SUM(" + value + "), MIN(" + value + "), MAX(" +
                            value + ") FROM " + from + where;
        return g;
      }
      default: {
        static const char* ops[] = {"UNION", "UNION ALL", "EXCEPT", "INTERSECT"};
        auto operand = [&] {
          const char* table = KTables[Pick(3)];
          std::string filter = Pick(2) ? " WHERE " + Column(table) + " " + Op() + " " + Constant() : "";
          return "SELECT " + Column(table) + ", " + Column(table) + " FROM " + table + filter;
        };
        g.Ours = operand() + " " + ops[Pick(4)] + " " + operand() + " " + ops[Pick(3)] + " " + operand();
        g.Theirs = g.Ours;
        return g;
      }
    }
  }

 private:
  int Pick(int n) { return int(FRandom() % uint32_t(n)); }
  std::string Column(const char* table) { return std::string(table) + "." + (Pick(2) ? "X" : "Y"); }
  std::string Constant() { return std::to_string(Pick(5)); }
  std::string Op() { static const char* ops[] = {"=", "<", "<=", ">", ">=", "<>"}; return ops[Pick(6)]; }

  // A FROM clause over two or three tables and the names it reads them under.
  std::string From(int& tableCount) {
    static const char* joins[] = {"INNER JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL OUTER JOIN", "CROSS JOIN"};
    tableCount = 2 + Pick(2);
    std::string from = "TA";
    for (int t = 1; t < tableCount; ++t) {
      const char* table = KTables[t];
      // A CROSS JOIN only last: the dialect reads what follows it as its right operand.
      const char* join = joins[Pick(t + 1 == tableCount ? 5 : 4)];
      from += std::string(" ") + join + " ";
      // Now and then a self-join: an earlier table read again under this table's name.
      from += Pick(4) == 0 ? std::string(KTables[Pick(t)]) + " " + table : std::string(table);
      if (std::string(join) == "CROSS JOIN") continue;
      const char* other = KTables[Pick(t)];
      from += " ON " + Column(other) + (Pick(3) ? " = " : " < ") + Column(table);
      if (Pick(3) == 0) from += " AND " + Column(Pick(2) ? table : other) + " " + Op() + " " + Constant();
    }
    return from;
  }

  std::string Where(int tableCount) {
    std::string where;
    int factors = Pick(3);
    for (int f = 0; f < factors; ++f) {
      const char* table = KTables[Pick(tableCount)];
      where += where.empty() ? " WHERE " : " AND ";
      switch (Pick(3)) {
        case 0: where += Column(table) + " " + Op() + " " + Constant(); break;
        case 1: where += Column(table) + " " + Op() + " " + Column(KTables[Pick(tableCount)]); break;
        default: where += Column(table) + (Pick(2) ? " IS NULL" : " IS NOT NULL"); break;
      }
    }
    return where;
  }

  std::string Ids(int tableCount) {
    std::string ids = "TA.ID, TB.ID";
    if (tableCount == 3) ids += ", TC.ID";
    return ids;
  }

  TGenerated Join() {
    int tables;
    std::string from = From(tables);
    std::string where = Where(tables);
    std::string sortColumn = Column("TA");
    std::string select = Ids(tables) + ", " + sortColumn + ", " + Column("TB");
    TGenerated g;
    if (Pick(2)) {
      std::string order = " ORDER BY " + sortColumn + (Pick(2) ? " DESC" : "") + ", " + Ids(tables);
      g.Ordered = true;
      if (Pick(2)) {
        std::string n = std::to_string(Pick(8));
        g.Ours = "SELECT TOP " + n + " " + select + " FROM " + from + where + order;
        g.Theirs = "SELECT " + select + " FROM " + from + where + order + " LIMIT " + n;
        return g;
      }
      g.Ours = g.Theirs = "SELECT " + select + " FROM " + from + where + order;
      return g;
    }
    g.Ours = g.Theirs = "SELECT " + select + " FROM " + from + where;
    return g;
  }

  TGenerated Grouping() {
    int tables;
    std::string from = From(tables);
    std::string where = Where(tables);
    const char* table = KTables[Pick(tables)];
    std::string key = Column(table), value = Column(KTables[Pick(tables)]);
    TGenerated g;
    bool grouped = Pick(4) != 0;
    std::string select = std::string(grouped ? key + ", " : "") + "COUNT(*), SUM(" + value + "), MIN(" + value +
                         "), MAX(" + value + "), AVG(" + value + ")";
    std::string tail = grouped ? " GROUP BY " + key : "";
    if (Pick(2)) tail += " HAVING COUNT(*) > " + std::to_string(Pick(4));
    g.Ours = g.Theirs = "SELECT " + select + " FROM " + from + where + tail;
    return g;
  }

  TGenerated Distinct() {
    int tables;
    std::string from = From(tables);
    std::string select = Column("TA") + ", " + Column(KTables[1 + Pick(tables - 1)]);
    TGenerated g;
    g.Ours = g.Theirs = "SELECT DISTINCT " + select + " FROM " + from + Where(tables);
    return g;
  }

  // One table read in the order of one of its columns (an index walk where the
  // column leads an index), with conditions, a correlated EXISTS or IN beside
  // them, or DISTINCT.
  TGenerated OrderedByIndex() {
    const char* table = KTables[Pick(3)];
    const std::string key = Column(table);
    std::string where;
    for (int f = Pick(3); f > 0; --f) {
      where += where.empty() ? " WHERE " : " AND ";
      where += Pick(4) ? Column(table) + " " + Op() + " " + Constant() : Column(table) + " IS NOT NULL";
    }
    if (Pick(3) == 0) where += (where.empty() ? " WHERE " : " AND ") + SubQuery(table);
    const std::string order = " ORDER BY " + key + (Pick(2) ? " DESC" : "");
    TGenerated g;
    g.Ours = g.Theirs = Pick(4) == 0 ? "SELECT DISTINCT " + key + " FROM " + table + where + order
                                     : "SELECT " + key + ", " + table + ".ID, " + Column(table) + " FROM " + table +
                                           where + order;
    g.KeyOrdered = true;
    return g;
  }

  // EXISTS, NOT EXISTS, IN or NOT IN over another (or the same) table under the
  // name I, correlated to `outer` by equality on one column or not at all, with
  // conditions on I alone; NULLs on both sides.
  std::string SubQuery(const std::string& outer) {
    const std::string inner = std::string(KTables[Pick(3)]) + " I";
    std::string where;
    if (Pick(4)) where = "I." + std::string(Pick(2) ? "X" : "Y") + " = " + outer + "." + (Pick(2) ? "X" : "Y");
    for (int f = Pick(3); f > 0; --f) {
      where += where.empty() ? "" : " AND ";
      switch (Pick(3)) {
        case 0: where += "I." + std::string(Pick(2) ? "X" : "Y") + " " + Op() + " " + Constant(); break;
        case 1: where += "I.ID <> " + outer + ".ID"; break;
        default: where += "I." + std::string(Pick(2) ? "X" : "Y") + (Pick(2) ? " IS NULL" : " IS NOT NULL"); break;
      }
    }
    if (!where.empty()) where = " WHERE " + where;
    const std::string notWord = Pick(2) ? "NOT " : "";
    if (Pick(2)) return notWord + "EXISTS (SELECT I.ID FROM " + inner + where + ")";
    return outer + "." + (Pick(2) ? "X" : "Y") + " " + notWord + "IN (SELECT I." + (Pick(2) ? "X" : "Y") + " FROM " +
           inner + where + ")";
  }

 public:
  // The shapes of sub-queries and index orders: a sub-query as the condition of
  // a query over one or two tables, or an order an index may answer.
  TGenerated NextSubQueryOrOrder() {
    if (Pick(3) == 0) return OrderedByIndex();
    TGenerated g;
    if (Pick(3) == 0) {
      int tables;
      std::string from = From(tables);
      const char* outer = KTables[Pick(tables)];
      g.Ours = g.Theirs = "SELECT " + Ids(tables) + " FROM " + from + " WHERE " + SubQuery(outer);
      return g;
    }
    const char* table = KTables[Pick(3)];
    std::string where = " WHERE " + SubQuery(table);
    if (Pick(2)) where += std::string(Pick(2) ? " AND " : " OR ") + Column(table) + " " + Op() + " " + Constant();
    g.Ours = g.Theirs = std::string("SELECT ") + table + ".ID FROM " + table + where;
    return g;
  }

 private:
  TGenerated SetOperation() {
    static const char* ops[] = {"UNION", "UNION ALL", "EXCEPT", "INTERSECT"};
    auto operand = [&] {
      const char* table = KTables[Pick(3)];
      std::string where = Pick(2) ? " WHERE " + Column(table) + " " + Op() + " " + Constant() : "";
      return "SELECT " + Column(table) + ", " + Column(table) + " FROM " + table + where;
    };
    TGenerated g;
    g.Ours = g.Theirs = operand() + " " + ops[Pick(4)] + " " + operand();
    return g;
  }

  std::mt19937 FRandom;
};

TEST_F(QueryDifferential, GeneratedQueriesGiveSqlitesRows) {
  Generator generator(4711);
  ExpectSqlitesRows([&] { return generator.Next(); }, 5000);
}

TEST_F(QueryDifferential, MoreGeneratedShapesGiveSqlitesRows) {
  Generator generator(1717);
  ExpectSqlitesRows([&] { return generator.NextWide(); }, 1500);
}

// A table named twice binds as two tables: each alias reads its own rows, in every
// join kind, in ORDER BY and in a sub-query correlated to an aliased outer table.
TEST_F(QueryDifferential, GeneratedSubQueriesAndIndexOrdersGiveSqlitesRows) {
  Generator generator(1818);
  ExpectSqlitesRows([&] { return generator.NextSubQueryOrOrder(); }, 1500);
}

// Chains of tables joined on columns no index covers (T1.B = T2.A, T2.B = T3.A, ...
// written either way round), FROM listing them reversed or shuffled, now and then
// as INNER JOINs with ON, with IN lists, OR groups, BETWEEN and NOT IN on single
// tables beside them and OR groups between two tables: the planner reaches every
// joined table through a temporary index, and the rows are SQLite's.
TEST_F(QueryDifferential, ChainJoinsOverUnindexedColumnsGiveSqlitesRows) {
  constexpr int KChainTables = 15;
  std::mt19937 random(99);
  auto value = [&](int nullEvery) { return random() % nullEvery == 0 ? std::string("NULL") : std::to_string(1 + random() % 10); };
  for (int t = 1; t <= KChainTables; ++t) {
    std::vector<std::vector<std::string>> rows;
    for (int r = 1; r <= 10; ++r) rows.push_back({std::to_string(r), value(12), value(6)});
    MakeTable("T" + std::to_string(t), {"A", "B", "C"}, rows);
  }
  auto pick = [&](int n) { return int(random() % uint32_t(n)); };
  auto table = [](int t) { return "T" + std::to_string(t); };
  auto number = [&] { return std::to_string(1 + pick(10)); };
  auto filter = [&](int n) -> std::string {
    const std::string t = table(1 + pick(n));
    switch (pick(6)) {
      case 0: return t + ".C IN (" + number() + ", " + number() + ", " + number() + ")";
      case 1: return t + ".C NOT IN (" + number() + ", " + number() + ")";
      case 2: return "(" + t + ".A = " + number() + " OR " + t + ".C = " + number() + " OR " + t + ".B < " + number() + ")";
      case 3: return t + ".C BETWEEN " + number() + " AND " + number();
      case 4: return "(" + t + ".A IN (" + number() + ", " + number() + ") OR " + t + ".C IS NULL)";
      default: {
        const int i = 1 + pick(n - 1);
        return "(" + table(i) + ".C = " + table(i + 1) + ".A OR " + table(i) + ".B = " + table(i + 1) + ".C)";
      }
    }
  };
  auto link = [&](int i) {
    const std::string left = table(i) + ".B", right = table(i + 1) + ".A";
    return pick(2) ? left + " = " + right : right + " = " + left;
  };
  auto next = [&]() {
    static const int sizes[] = {2, 3, 4, 6, 8, 8, 15};
    const int n = sizes[pick(int(std::size(sizes)))];
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 1);
    if (pick(3) == 0) std::reverse(order.begin(), order.end());
    else std::shuffle(order.begin(), order.end(), random);
    std::vector<std::string> factors;
    for (int f = pick(4); f > 0; --f) factors.push_back(filter(n));
    std::string from;
    if (pick(4) == 0) {
      // Written as joins from the last table back to the first, each ON its link.
      from = table(n);
      for (int t = n - 1; t >= 1; --t) from += " INNER JOIN " + table(t) + " ON " + link(t);
    } else {
      for (int t : order) from += (from.empty() ? "" : ", ") + table(t);
      for (int i = 1; i < n; ++i) factors.push_back(link(i));
      std::shuffle(factors.begin(), factors.end(), random);
    }
    std::string where;
    for (const std::string& f : factors) where += (where.empty() ? " WHERE " : " AND ") + f;
    const std::string select = pick(3) == 0 ? "COUNT(*)" : table(1) + ".A, " + table(n) + ".C, " + table(1 + pick(n)) + ".B";
    TGenerated g;
    g.Ours = g.Theirs = "SELECT " + select + " FROM " + from + where;
    return g;
  };
  ExpectSqlitesRows(next, 400);
}

// IN lists and ORs of equalities on indexed columns (a key range per value,
// walked in key order, each key once) and on unindexed ones, with repeated values,
// NULLs, values of another width, sorted either way and joined.
TEST_F(QueryDifferential, InListsAndOrGroupsGiveSqlitesRows) {
  const char* queries[] = {
      "SELECT TA.ID FROM TA WHERE TA.X IN (3, 1, 3, NULL)",
      "SELECT TA.ID FROM TA WHERE TA.X = 4 OR TA.X = 0 OR TA.X IN (4, 2)",
      "SELECT TA.ID FROM TA WHERE TA.X IN (NULL)",
      "SELECT TA.ID FROM TA WHERE TA.X IN (1, 4000000000)",
      "SELECT TA.ID FROM TA WHERE TA.X IN (1, 2) AND TA.Y > 1",
      "SELECT TB.ID FROM TB WHERE TB.Y IN (0, 2, 4) AND TB.X IN (1, 3)",
      "SELECT TC.ID FROM TC WHERE TC.Y = 1 OR TC.Y = 3 OR TC.X = 2",
      "SELECT TA.ID, TB.ID FROM TA, TB WHERE TB.Y IN (TA.X, TA.Y) AND TA.X IN (1, 2, 3)",
      "SELECT TA.ID, TC.ID FROM TA, TC WHERE TC.X = TA.Y OR TC.X = TA.ID",
      "SELECT TA.ID, TB.ID FROM TA INNER JOIN TB ON TB.X IN (TA.X, 4) WHERE TA.Y IN (0, 1)",
      "SELECT TA.ID, TB.ID FROM TA LEFT JOIN TB ON TB.Y IN (TA.X, 2) WHERE TA.ID IN (1, 2, 3, 5)",
      "SELECT COUNT(*) FROM TA, TB, TC WHERE TA.X IN (1, 2) AND TB.Y = TA.X AND (TC.X = TB.X OR TC.X = TA.Y)",
  };
  ExpectSqlitesRowSets(queries);
  const char* ordered[] = {
      "SELECT TA.X, TA.ID FROM TA WHERE TA.X IN (4, 1, 2, 1) ORDER BY TA.X, TA.ID",
      "SELECT TA.X, TA.ID FROM TA WHERE TA.X IN (4, 1, 2, 1) ORDER BY TA.X DESC, TA.ID DESC",
      "SELECT TC.Y, TC.X, TC.ID FROM TC WHERE TC.Y = 3 OR TC.Y = 0 OR TC.Y = 1 ORDER BY TC.Y DESC, TC.X, TC.ID",
  };
  for (const std::string sql : ordered) EXPECT_EQ(Ours(sql), Theirs(sql)) << sql;
}

// Select lists of counts alone: a table's own count, a walk that only counts its
// rows (conditions, joins, sub-queries), constants beside the counts, and COUNT of
// NULL, over an empty table too.
TEST_F(QueryDifferential, CountsAloneGiveSqlitesRows) {
  MakeTable("TE", {"ID", "X"}, {});
  const char* queries[] = {
      "SELECT COUNT(*) FROM TA",
      "SELECT COUNT(*) FROM TE",
      "SELECT COUNT(*) FROM TA WHERE TA.X > 1",
      "SELECT COUNT(*), COUNT(*) + 1, COUNT(1), 7 FROM TA, TB",
      "SELECT COUNT(NULL), COUNT(*) FROM TA",
      "SELECT COUNT(*) FROM TA LEFT JOIN TB ON TA.X = TB.Y",
      "SELECT COUNT(*) FROM TE, TA",
      "SELECT DISTINCT COUNT(*) FROM TB",
      "SELECT COUNT(*) FROM TC WHERE TC.X IN (SELECT TA.Y FROM TA)",
      "SELECT COUNT(*) FROM TA WHERE EXISTS (SELECT TB.ID FROM TB WHERE TB.Y = TA.X)",
  };
  ExpectSqlitesRowSets(queries);
}

// INSERT ... SELECT from other tables (its rows go in as the source's walk reaches
// them: outer joins' NULLs, a column list in another order, an IN list) and from the
// target itself (read whole first: each row copied once), grouped and united
// sources, and a source of the wrong width, without rows, refused all the same.
TEST_F(QueryDifferential, InsertSelectGivesSqlitesRows) {
  MakeTable("TI", {"A", "B"}, {});
  const char* writes[] = {
      "INSERT INTO TI SELECT TA.X, TB.Y FROM TA LEFT JOIN TB ON TA.X = TB.Y",
      "INSERT INTO TI (B, A) SELECT TC.ID, TC.X FROM TC WHERE TC.X IN (1, 2)",
      "INSERT INTO TI SELECT TI.B, TI.A FROM TI",
      "INSERT INTO TI SELECT TA.X, COUNT(*) FROM TA GROUP BY TA.X",
      "INSERT INTO TI SELECT TB.X, TB.Y FROM TB UNION SELECT TC.X, TC.Y FROM TC",
      "INSERT INTO TI (A) SELECT TB.ID FROM TB WHERE TB.ID > 5",
  };
  for (const char* sql : writes) WriteBoth(sql);
  const char* check[] = {"SELECT A, B FROM TI"};
  ExpectSqlitesRowSets(check);
  TTdbStatement statement(Db.Catalog(), Db.Services());
  ASSERT_GE(statement.SetText(u"INSERT INTO TI (A) SELECT TA.X, TA.Y FROM TA WHERE TA.ID < 0"), 0);
  ASSERT_GE(statement.Prepare(), 0) << Db.Error();
  EXPECT_LT(statement.Execute(), 0);
  EXPECT_EQ(Db.Services().GetLastErrorCode(), 57);
}

TEST_F(QueryDifferential, SelfJoinsGiveSqlitesRows) {
  const char* queries[] = {
      "SELECT a.ID, b.ID FROM TA a INNER JOIN TA b ON a.X = b.X",
      "SELECT a.ID, b.ID FROM TA a, TA b WHERE a.ID = b.ID",
      "SELECT a.ID, b.ID, b.Y FROM TA a LEFT JOIN TA b ON a.X = b.Y AND b.ID > 3",
      "SELECT a.ID, b.ID FROM TA a RIGHT JOIN TA b ON a.ID < b.ID AND a.X = 1",
      "SELECT a.ID, b.ID FROM TA a FULL OUTER JOIN TA b ON a.X = b.Y",
      "SELECT a.ID, b.ID, TB.ID FROM TA a INNER JOIN TA b ON a.Y = b.X LEFT JOIN TB ON TB.X = b.ID",
      "SELECT b.ID, TA.ID FROM TA INNER JOIN TA b ON TA.X = b.Y",
      "SELECT a.X, COUNT(*), MAX(b.ID) FROM TA a INNER JOIN TA b ON a.X = b.X GROUP BY a.X",
      "SELECT DISTINCT a.X, b.Y FROM TC a CROSS JOIN TC b",
      "SELECT a.ID FROM TA a WHERE a.X IN (SELECT b.Y FROM TA b WHERE b.ID <> a.ID)",
      "SELECT a.ID, b.ID FROM TA a INNER JOIN TA b ON a.X = b.Y WHERE b.X IN (SELECT c.Y FROM TA c WHERE c.ID > a.ID)",
      "SELECT TA.ID FROM TA WHERE TA.X IN (SELECT b.Y FROM TA b WHERE b.ID > TA.ID)",
      "SELECT a.ID FROM TB a WHERE a.Y NOT IN (SELECT b.X FROM TB b WHERE b.X IS NOT NULL AND b.ID > a.ID)",
  };
  ExpectSqlitesRowSets(queries);
  const std::string ordered = "SELECT a.ID, b.ID FROM TA a INNER JOIN TA b ON a.X = b.X ORDER BY b.ID DESC, a.ID";
  EXPECT_EQ(Ours(ordered), Theirs(ordered));
}

// A column of each integer kind compared with constants on either side, under each
// operator and under NOT: NULL rows, the extremes of every kind, constants past a
// column's range, a float between two integers, a text that names a number and
// NULL give SQLite's rows. Such a comparison is read from the stored bytes, so the
// widths, signs and null flags of the kinds are what this checks.
TEST_F(QueryDifferential, IntegerColumnsComparedWithConstantsGiveSqlitesRows) {
  std::vector<TTdbNewColumn> columns = {
      {u"ID", ctLongInt, 0}, {u"S", ctInt16, 0}, {u"B", ctByte, 0},
      {u"L", ctLongInt, 0},  {u"G", ctInt64, 0}, {u"R", ctRecordId, 0}};
  ASSERT_EQ(Db.Catalog().CreateTable(u"TK", columns, 100, 6, emNone, u"", u""), 0) << Db.Error();
  const int16_t idx = Db.Catalog().OpenTable(u"TK", u"", 15, true, false, false);
  ASSERT_GT(idx, 0) << Db.Error();
  Exec("CREATE TABLE TK(ID INTEGER, S INTEGER, B INTEGER, L INTEGER, G INTEGER, R INTEGER)");
  // S, B, L, G per row; every kind holds NULL, its lowest and its highest value.
  // R, an AUTOINC (whose 0 would be NULL), numbers the rows as ID does.
  const char* rows[][4] = {
      {"NULL", "NULL", "NULL", "NULL"},
      {"-32768", "0", "-2147483648", "-9223372036854775808"},
      {"32767", "255", "2147483647", "9223372036854775807"},
      {"-1", "1", "-1", "-1"},
      {"0", "NULL", "0", "0"},
      {"1", "254", "1", "1"},
      {"NULL", "2", "NULL", "4294967296"},
  };
  TTdbAccessor writer(*Db.Catalog().GetRelation(TTdbRltnIdx(idx)), u"Fill");
  int id = 0;
  for (const auto& row : rows) {
    ASSERT_EQ(writer.Append(), 0);
    ASSERT_EQ(writer.SetAsStringW(1, sqltest::U16(std::to_string(++id))), 0);
    std::string values = std::to_string(id);
    for (int c = 0; c < 4; ++c) {
      const std::string value = row[c];
      if (value == "NULL") {
        ASSERT_EQ(writer.SetNull(int16_t(c + 2)), 0);
      } else {
        ASSERT_EQ(writer.SetAsStringW(int16_t(c + 2), sqltest::U16(value)), 0) << value;
      }
      values += "," + value;
    }
    ASSERT_EQ(writer.Post(), 0) << Db.Error();
    Exec("INSERT INTO TK VALUES(" + values + "," + std::to_string(id) + ")");
  }
  const char* constants[] = {"0",          "1",           "-1",          "2",          "255",
                             "256",        "32767",       "32768",       "-32768",     "-32769",
                             "2147483647", "2147483648",  "-2147483648", "4294967296", "9223372036854775807",
                             "1.5",        "-0.5",        "'1'",         "NULL"};
  int failures = 0;
  for (const char* column : {"S", "B", "L", "G", "R"})
    for (const char* op : {"=", "<>", "<", "<=", ">", ">="})
      for (const char* constant : constants) {
        const std::string c = column, k = constant, o = op;
        for (const std::string& where : {c + " " + o + " " + k, k + " " + o + " " + c, "NOT (" + c + " " + o + " " + k + ")"}) {
          const std::string sql = "SELECT ID FROM TK WHERE " + where;
          Rows ours = Ours(sql), theirs = Theirs(sql);
          std::sort(ours.begin(), ours.end());
          std::sort(theirs.begin(), theirs.end());
          if (ours != theirs && ++failures <= 10)
            ADD_FAILURE() << sql << "\n ours " << ::testing::PrintToString(ours) << "\n sqlite "
                          << ::testing::PrintToString(theirs);
        }
      }
  // The same comparisons among other factors of a WHERE, on the two sides of joins
  // (an outer join's empty side reads NULL), and of an enclosing query's row read
  // from inside a sub-query: a failed comparison cuts the walk back only to its own
  // table, an UNKNOWN one never lets a row through.
  const char* combined[] = {
      "SELECT ID FROM TK WHERE S > -2 AND G < 0",
      "SELECT ID FROM TK WHERE S >= 0 AND B IS NULL",
      "SELECT ID FROM TK WHERE NOT (S = -1) AND L <> 0 AND G > -9223372036854775808",
      "SELECT ID FROM TK WHERE B = 255 AND S = 32767 AND L = 2147483647 AND G = 9223372036854775807",
      "SELECT ID FROM TK WHERE G > 0 AND (L = 1 OR L IS NULL)",
      "SELECT ID FROM TK WHERE S < 0 AND ID > S AND B < 1",
      "SELECT ID FROM TK WHERE NOT (S > 0 AND B > 0)",
      "SELECT ID FROM TK WHERE S IS NULL OR G = -1",
      "SELECT a.ID, b.ID FROM TK a INNER JOIN TK b ON a.S = b.S WHERE b.G >= 0 AND a.B < 255",
      "SELECT a.ID, b.ID FROM TK a, TK b WHERE a.L = -1 AND b.G <> a.G AND b.B > 0",
      "SELECT a.ID, b.ID FROM TK a, TK b WHERE b.S < a.S AND b.L > -2 AND a.B <> 1",
      "SELECT a.ID, b.ID FROM TK a LEFT JOIN TK b ON b.ID = a.ID + 1 WHERE b.S > -32768",
      "SELECT a.ID, b.ID FROM TK a LEFT JOIN TK b ON b.R = a.B WHERE b.R > 0 OR a.ID = 1",
      "SELECT a.ID, b.ID FROM TK a LEFT JOIN TK b ON b.L = a.S WHERE NOT (b.B = 1) AND a.G <> 0",
      "SELECT a.ID FROM TK a WHERE EXISTS (SELECT b.ID FROM TK b WHERE b.S = 1 AND a.G = -1)",
      "SELECT a.ID FROM TK a WHERE a.B > 0 AND NOT EXISTS (SELECT b.ID FROM TK b WHERE b.L = a.L AND b.S >= 0)",
  };
  ExpectSqlitesRowSets(combined);
}

// A parenthesised scalar sub-query on either side of each comparison operator,
// plain and correlated, empty (NULL) and under NOT, gives SQLite's rows.
TEST_F(QueryDifferential, ScalarSubQueryComparisonsGiveSqlitesRows) {
  std::vector<std::string> queries;
  for (const char* op : {"=", "<>", "<", "<=", ">", ">="}) {
    const std::string o = op;
    queries.push_back("SELECT ID FROM TA WHERE X " + o + " (SELECT MAX(Y) - 2 FROM TB)");
    queries.push_back("SELECT ID FROM TA WHERE (SELECT MIN(Y) + 1 FROM TB) " + o + " X");
    queries.push_back("SELECT a.ID FROM TA a WHERE a.Y " + o + " (SELECT MIN(b.X) FROM TB b WHERE b.ID > a.ID)");
    queries.push_back("SELECT a.ID FROM TA a WHERE (SELECT COUNT(*) FROM TC c WHERE c.X = a.X) " + o + " 1");
    queries.push_back("SELECT ID FROM TA WHERE NOT (X " + o + " (SELECT MAX(Y) FROM TB WHERE Y > 100))");
    queries.push_back("SELECT ID FROM TB WHERE NOT ((SELECT MAX(X) FROM TC WHERE ID > 2) " + o + " Y) OR ID = 1");
  }
  queries.push_back("SELECT ID FROM TA WHERE X = ((SELECT MIN(X) FROM TC))");
  queries.push_back("SELECT ID FROM TA WHERE X + 1 > (SELECT AVG(Y) FROM TB) AND Y IS NOT NULL");
  queries.push_back("SELECT ID FROM TA WHERE X <= (SELECT Y FROM TB WHERE ID = 3) OR Y >= (SELECT X FROM TB WHERE ID = 4)");
  ExpectSqlitesRowSets(queries);
}

// A sub-query whose index range is bounded by an enclosing query's column takes
// that column's stored value from the outer row: NULLs, an outer table on the
// empty side of an outer join, the same table inside and out, a nested query
// reading the outermost row, and bounds that must still be calculated.
TEST_F(QueryDifferential, SubQueryKeysFromOuterRowsGiveSqlitesRows) {
  const char* queries[] = {
      "SELECT a.ID FROM TA a WHERE EXISTS (SELECT c.ID FROM TC c WHERE c.X = a.X)",
      "SELECT a.ID FROM TA a WHERE NOT EXISTS (SELECT c.ID FROM TC c WHERE c.X = a.Y)",
      "SELECT a.ID FROM TA a WHERE EXISTS (SELECT b.ID FROM TA b WHERE b.X = a.X AND b.ID <> a.ID)",
      "SELECT a.ID FROM TA a WHERE EXISTS (SELECT b.ID FROM TB b WHERE b.Y = a.X AND b.X = a.Y)",
      "SELECT a.ID FROM TA a WHERE EXISTS (SELECT c.ID FROM TC c WHERE c.X > a.X AND c.X <= a.Y)",
      "SELECT a.ID FROM TA a WHERE EXISTS (SELECT c.ID FROM TC c WHERE c.X = -a.Y)",
      "SELECT a.ID FROM TA a WHERE EXISTS (SELECT c.ID FROM TC c WHERE c.X = a.X + 1)",
      "SELECT a.ID, (SELECT COUNT(*) FROM TC c WHERE c.X = a.Y) FROM TA a",
      "SELECT a.ID FROM TA a WHERE a.Y IN (SELECT c.Y FROM TC c WHERE c.X = a.X)",
      "SELECT a.ID FROM TA a WHERE EXISTS (SELECT b.ID FROM TB b WHERE b.Y = a.X AND "
      "EXISTS (SELECT c.ID FROM TC c WHERE c.X = a.Y))",
      "SELECT a.ID, b.ID FROM TA a LEFT JOIN TB b ON b.X = a.X + 9 "
      "WHERE NOT EXISTS (SELECT c.ID FROM TC c WHERE c.X = b.Y)",
  };
  ExpectSqlitesRowSets(queries);
}

// A correlated EXISTS of integer keys and an uncorrelated IN of integers are
// answered from the set of the inner values while the inner table is not much
// larger than the outer one, and by running the sub-query per outer row (an
// index probe) when it is: both ways give SQLite's rows. Keys of other kinds,
// a second outer reference and a cut or grouped sub-query keep the rows' way.
TEST_F(QueryDifferential, SemiJoinIsChosenBySizeAndAgreesWithSqlite) {
  // TD: 60 rows, 4x TC's six and more; keys 0-4 and NULL, F a float of the same values.
  std::vector<TTdbNewColumn> columns = {{u"ID", ctLongInt, 0}, {u"X", ctLongInt, 0}, {u"F", ctFloat, 0}};
  ASSERT_EQ(Db.Catalog().CreateTable(u"TD", columns, 100, 6, emNone, u"", u""), 0) << Db.Error();
  int16_t idx = Db.Catalog().OpenTable(u"TD", u"", 15, true, false, false);
  ASSERT_GT(idx, 0) << Db.Error();
  TTdbRelation& relation = *Db.Catalog().GetRelation(TTdbRltnIdx(idx));
  ASSERT_GE(relation.CreateIndex(u"XIDX", u"X", false, 0, {}), 0) << Db.Error();
  Exec("CREATE TABLE TD(ID INTEGER, X INTEGER, F REAL)");
  for (int r = 1; r <= 60; ++r) {
    TTdbAccessor writer(relation, u"Fill");
    const std::string x = r % 7 == 0 ? "NULL" : std::to_string(r % 5 + (r > 30 ? 10 : 0));
    ASSERT_EQ(writer.Append(), 0);
    ASSERT_EQ(writer.SetAsStringW(1, sqltest::U16(std::to_string(r))), 0);
    for (int16_t c = 2; c <= 3; ++c) ASSERT_EQ(x == "NULL" ? writer.SetNull(c) : writer.SetAsStringW(c, sqltest::U16(x)), 0);
    ASSERT_EQ(writer.Post(), 0) << Db.Error();
    Exec("INSERT INTO TD VALUES(" + std::to_string(r) + "," + x + "," + x + ")");
  }
  using TAnswer = TTdbSqlSubQueryComparison::TAnswer;
  const TAnswer set = TTdbSqlSubQueryComparison::saValueSet, rows = TTdbSqlSubQueryComparison::saRows;
  struct TCase {
    const char* Sql;
    TAnswer Answer;
    const char* SqliteSql = nullptr;  // when SQLite spells it otherwise
  } cases[] = {
      {"SELECT a.ID FROM TA a WHERE EXISTS (SELECT c.Y FROM TC c WHERE c.X = a.Y)", set},
      {"SELECT a.ID FROM TA a WHERE NOT EXISTS (SELECT * FROM TC c WHERE a.X = c.Y AND c.ID > 2)", set},
      {"SELECT a.ID FROM TA a WHERE EXISTS (SELECT DISTINCT b.ID FROM TB b WHERE b.X = a.X AND (b.Y < 3 OR b.Y IS NULL))", set},
      {"SELECT a.ID FROM TA a WHERE EXISTS (SELECT b.ID FROM TA b WHERE b.X = a.Y AND b.ID <> 4)", set},
      {"SELECT c.ID FROM TC c WHERE EXISTS (SELECT d.ID FROM TD d WHERE d.X = c.X)", rows},        // 60 > 4 x 6
      {"SELECT c.ID FROM TC c WHERE NOT EXISTS (SELECT d.ID FROM TD d WHERE d.X = c.Y)", rows},
      {"SELECT d.ID FROM TD d WHERE EXISTS (SELECT c.ID FROM TC c WHERE c.Y = d.X)", set},
      {"SELECT d.ID FROM TD d WHERE NOT EXISTS (SELECT c.ID FROM TC c WHERE c.Y = d.X AND c.X <> 2)", set},
      {"SELECT d.ID FROM TD d WHERE EXISTS (SELECT c.ID FROM TC c WHERE c.Y = d.F)", rows},          // a float key
      {"SELECT a.ID FROM TA a WHERE EXISTS (SELECT b.ID FROM TB b WHERE b.X = a.X AND b.Y <> a.Y)", rows},
      {"SELECT a.ID FROM TA a WHERE EXISTS (SELECT b.ID FROM TB b WHERE b.X = a.X AND b.Y = a.Y)", rows},
      {"SELECT a.ID FROM TA a WHERE EXISTS (SELECT MAX(b.ID) FROM TB b WHERE b.X = a.X)", rows},  // always a row
      {"SELECT a.ID FROM TA a WHERE a.X IN (SELECT b.Y FROM TB b WHERE b.ID > 2)", set},
      {"SELECT a.ID FROM TA a WHERE a.Y NOT IN (SELECT b.X FROM TB b)", set},
      {"SELECT a.ID FROM TA a WHERE a.Y NOT IN (SELECT b.X FROM TB b WHERE b.X IS NOT NULL)", set},
      {"SELECT a.ID FROM TA a WHERE a.X + 1 IN (SELECT d.X FROM TD d WHERE d.ID > 50)", set},
      {"SELECT a.ID FROM TA a WHERE a.X NOT IN (SELECT d.X FROM TD d WHERE d.ID > 70)", set},      // no values
      {"SELECT d.ID FROM TD d WHERE d.F IN (SELECT c.Y FROM TC c)", rows},
      // Correlated IN of integers: the pairs (key, value) as a set; NULL keys,
      // values and left sides, negated.
      {"SELECT a.ID FROM TA a WHERE a.Y IN (SELECT c.Y FROM TC c WHERE c.X = a.X)", set},
      {"SELECT a.ID FROM TA a WHERE a.Y NOT IN (SELECT b.Y FROM TB b WHERE a.X = b.X)", set},
      {"SELECT a.ID FROM TA a WHERE a.X + 1 NOT IN (SELECT DISTINCT b.X FROM TB b WHERE b.Y = a.Y AND b.ID > 1)", set},
      {"SELECT d.ID FROM TD d WHERE d.X NOT IN (SELECT c.Y FROM TC c WHERE c.X = d.X)", set},
      {"SELECT c.ID FROM TC c WHERE c.ID IN (SELECT d.X FROM TD d WHERE d.ID = c.Y)", rows},    // 60 > 4 x 6
      {"SELECT d.ID FROM TD d WHERE d.F IN (SELECT c.Y FROM TC c WHERE c.X = d.X)", rows},       // a float left side
      {"SELECT d.ID FROM TD d WHERE d.X IN (SELECT c.Y FROM TC c WHERE c.X = d.F)", rows},       // a float key
      {"SELECT a.ID FROM TA a WHERE a.Y IN (SELECT a.X FROM TB b WHERE b.X = a.X)", rows},      // an outer value
      {"SELECT a.ID FROM TA a WHERE a.Y IN (SELECT b.Y + 0 FROM TB b WHERE b.X = a.X)", rows},  // not a column
      // A TOP keeps the lowest values of the first column.
      {"SELECT a.ID FROM TA a WHERE a.X IN (SELECT TOP 3 d.X FROM TD d WHERE d.X IS NOT NULL)", set,
       "SELECT a.ID FROM TA a WHERE a.X IN (SELECT d.X FROM TD d WHERE d.X IS NOT NULL ORDER BY d.X LIMIT 3)"},
      {"SELECT a.ID FROM TA a WHERE a.Y NOT IN (SELECT TOP 20 d.X FROM TD d WHERE d.ID > 20)", set,
       "SELECT a.ID FROM TA a WHERE a.Y NOT IN (SELECT d.X FROM TD d WHERE d.ID > 20 ORDER BY d.X LIMIT 20)"},
  };
  for (const TCase& c : cases) {
    auto command = sqltest::Parse(c.Sql);
    auto* query = dynamic_cast<TTdbSqlQuery*>(command.get());
    ASSERT_NE(query, nullptr) << c.Sql;
    query->Optimize();  // as a statement does: an IN's sub-query is ordered by its first column
    TTdbQueryRunner runner(Db.Catalog(), {false});
    TTdbSqlVariableList parameters;
    TTdbStatementSubQueries subQueries(Db.Catalog(), parameters);
    runner.SetSubQueries(&subQueries);
    Rows ours;
    try {
      TTdbQueryRows result = runner.Run(*query);
      for (auto& values : result.Rows) ours.push_back(sqltest::U8(result.Types[0]->ConvertToString(*values[0])) + "|");
    } catch (const ETdbEngine& e) {
      ADD_FAILURE() << c.Sql << ": " << sqltest::U8(e.GetMessage());
    }
    Rows theirs = Theirs(c.SqliteSql ? c.SqliteSql : c.Sql);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << c.Sql;
    auto* comparison =
        dynamic_cast<TTdbSqlSubQueryComparison*>(query->GetSelect()->GetSearchCondition()->GetSingleFactor());
    ASSERT_NE(comparison, nullptr) << c.Sql;
    EXPECT_EQ(comparison->GetLastAnswer(), c.Answer) << c.Sql;
  }
}

// The choice is made again for each run of a kept query: once the inner table
// has grown past four rows per outer row the sub-query runs per row, and after
// it shrank again the set is gathered afresh, each time with SQLite's rows.
TEST_F(QueryDifferential, SemiJoinChoiceFollowsTheTablesOfEachRun) {
  const char* sql = "SELECT a.ID FROM TA a WHERE EXISTS (SELECT c.ID FROM TC c WHERE c.X = a.Y)";
  auto command = sqltest::Parse(sql);
  auto& query = dynamic_cast<TTdbSqlQuery&>(*command);
  auto& exists = dynamic_cast<TTdbSqlSubQueryComparison&>(*query.GetSelect()->GetSearchCondition()->GetSingleFactor());
  TTdbQueryRunner runner(Db.Catalog(), {false});
  TTdbSqlVariableList parameters;
  TTdbStatementSubQueries subQueries(Db.Catalog(), parameters);
  runner.SetSubQueries(&subQueries);
  const auto runAndCompare = [&](TTdbSqlSubQueryComparison::TAnswer answer) {
    ExpectRunLikeSqlite(runner, query, sql);
    EXPECT_EQ(exists.GetLastAnswer(), answer);
  };
  runAndCompare(TTdbSqlSubQueryComparison::saValueSet);
  // 40 more rows of TC (9 rows of TA allow 36), keys 0-4 and 7.
  for (int r = 100; r < 140; ++r)
    WriteBoth("INSERT INTO TC VALUES (" + std::to_string(r) + ", " + (r % 2 ? "7" : std::to_string(r % 5)) + ", NULL)");
  runAndCompare(TTdbSqlSubQueryComparison::saRows);
  WriteBoth("DELETE FROM TC WHERE ID >= 100 OR X = 2");
  runAndCompare(TTdbSqlSubQueryComparison::saValueSet);
}

// A kept query whose semi-join gathered the inner values, run again after the
// inner table's definition changed and it grew past what the set pays for: the
// sub-query now probes, and no runner is left bound to the old definition (one
// would make the statement bind the whole query again at every execution).
TEST_F(QueryDifferential, SemiJoinLeavesNoRunnerOfAnOldDefinition) {
  const char* sql = "SELECT a.ID FROM TA a WHERE EXISTS (SELECT c.ID FROM TC c WHERE c.X = a.Y)";
  auto command = sqltest::Parse(sql);
  auto& query = dynamic_cast<TTdbSqlQuery&>(*command);
  auto& exists = dynamic_cast<TTdbSqlSubQueryComparison&>(*query.GetSelect()->GetSearchCondition()->GetSingleFactor());
  TTdbSqlVariableList parameters;
  TTdbStatementSubQueries subQueries(Db.Catalog(), parameters);
  auto runner = std::make_unique<TTdbQueryRunner>(Db.Catalog(), TTdbPlanOptions{false});
  runner->SetSubQueries(&subQueries);
  ExpectRunLikeSqlite(*runner, query, sql);
  EXPECT_EQ(exists.GetLastAnswer(), TTdbSqlSubQueryComparison::saValueSet);
  TTdbStatement alter(Db.Catalog(), Db.Services());
  ASSERT_GE(querytest::RunSql(alter, "ALTER TABLE TC ADD Z INTEGER"), 0) << Db.Error();
  Exec("ALTER TABLE TC ADD COLUMN Z INTEGER");
  for (int r = 100; r < 140; ++r)
    WriteBoth("INSERT INTO TC (ID, X) VALUES (" + std::to_string(r) + ", " + std::to_string(r % 3 ? 7 : r % 5) + ")");
  // As a statement executes: a sub-query bound to a table that changed binds the
  // whole query anew.
  for (int run = 0; run < 2; ++run) {
    if (!subQueries.TablesUnchanged()) {
      runner = std::make_unique<TTdbQueryRunner>(Db.Catalog(), TTdbPlanOptions{false});
      runner->SetSubQueries(&subQueries);
    }
    ExpectRunLikeSqlite(*runner, query, sql);
    EXPECT_EQ(exists.GetLastAnswer(), TTdbSqlSubQueryComparison::saRows);
    EXPECT_TRUE(subQueries.TablesUnchanged()) << "run " << run;
  }
}

// The set is gathered only once the outer rows visited have outgrown a quarter
// of the inner table, whatever the outer table's size: a point lookup of one
// outer row beside a large inner table probes (gathering there cost a thousand
// probes on every run), a whole scan gathers. A kept point query turns to the
// set when the inner table shrinks and back to probing when it grows again.
TEST_F(QueryDifferential, SemiJoinChoiceFollowsTheOuterRowsVisited) {
  const auto create = [&](const char16_t* name) -> TTdbRelation& {
    std::vector<TTdbNewColumn> columns = {{u"ID", ctLongInt, 0}, {u"K", ctLongInt, 0}};
    EXPECT_EQ(Db.Catalog().CreateTable(name, columns, 100, 6, emNone, u"", u""), 0) << Db.Error();
    int16_t idx = Db.Catalog().OpenTable(name, u"", 15, true, false, false);
    EXPECT_GT(idx, 0) << Db.Error();
    TTdbRelation& relation = *Db.Catalog().GetRelation(TTdbRltnIdx(idx));
    EXPECT_GE(relation.CreateIndex(u"IDIDX", u"ID", false, 0, {}), 0) << Db.Error();
    EXPECT_GE(relation.CreateIndex(u"KIDX", u"K", false, 0, {}), 0) << Db.Error();
    return relation;
  };
  // Rows ID from..to-1 with K = ID * step % keys, on both sides.
  const auto fill = [&](TTdbRelation& relation, const std::string& name, int from, int to, int step, int keys) {
    Exec("BEGIN");
    for (int r = from; r < to; ++r) {
      const std::string id = std::to_string(r), key = std::to_string(r * step % keys);
      TTdbAccessor writer(relation, u"Fill");
      ASSERT_EQ(writer.Append(), 0);
      ASSERT_EQ(writer.SetAsStringW(1, sqltest::U16(id)), 0);
      ASSERT_EQ(writer.SetAsStringW(2, sqltest::U16(key)), 0);
      ASSERT_EQ(writer.Post(), 0) << Db.Error();
      Exec("INSERT INTO " + name + " VALUES(" + id + "," + key + ")");
    }
    Exec("COMMIT");
  };
  Exec("CREATE TABLE BO(ID INTEGER, K INTEGER)");
  Exec("CREATE TABLE BI(ID INTEGER, K INTEGER)");
  fill(create(u"BO"), "BO", 1, 401, 2, 1000);  // 400 rows, even keys 2-800
  TTdbRelation& inner = create(u"BI");
  fill(inner, "BI", 0, 1200, 1, 600);  // keys 0-599 twice: 300 probes, then the set
  TTdbQueryRunner runner(Db.Catalog(), {false});
  TTdbSqlVariableList parameters;
  TTdbStatementSubQueries subQueries(Db.Catalog(), parameters);
  runner.SetSubQueries(&subQueries);
  const auto run = [&](TTdbSqlQuery& query, const char* sql, TTdbSqlSubQueryComparison::TAnswer answer) {
    ExpectRunLikeSqlite(runner, query, sql);
    const TTdbBooleanTerm& term = query.GetSelect()->GetSearchCondition()->GetTerm(0);
    auto& exists = dynamic_cast<const TTdbSqlSubQueryComparison&>(term.GetFactor(term.GetFactorCount() - 1));
    EXPECT_EQ(exists.GetLastAnswer(), answer) << sql;
  };
  const auto set = TTdbSqlSubQueryComparison::saValueSet, rows = TTdbSqlSubQueryComparison::saRows;
  const char* point = "SELECT o.ID FROM BO o WHERE o.ID = 5 AND EXISTS (SELECT * FROM BI i WHERE i.K = o.K)";
  const char* scan = "SELECT o.ID FROM BO o WHERE NOT EXISTS (SELECT * FROM BI i WHERE i.K = o.K)";
  auto pointCommand = sqltest::Parse(point);
  auto& pointQuery = dynamic_cast<TTdbSqlQuery&>(*pointCommand);
  run(pointQuery, point, rows);
  auto scanCommand = sqltest::Parse(scan);
  run(dynamic_cast<TTdbSqlQuery&>(*scanCommand), scan, set);
  // Three inner rows left: gathering them is cheaper than the one probe.
  WriteBoth("DELETE FROM BI WHERE ID >= 3");
  run(pointQuery, point, set);
  fill(inner, "BI", 3, 1200, 1, 600);
  run(pointQuery, point, rows);
}

// Two tables under one name cannot be told apart: refused as a duplicate identifier.
TEST_F(QueryDifferential, OneAliasForTwoTablesIsRefused) {
  for (const char* sql : {"SELECT TA.ID FROM TA, TA", "SELECT a.ID FROM TA a INNER JOIN TB a ON a.X = a.Y"}) {
    auto command = sqltest::Parse(sql);
    auto* query = dynamic_cast<TTdbSqlQuery*>(command.get());
    ASSERT_NE(query, nullptr) << sql;
    TTdbQueryRunner runner(Db.Catalog(), {false});
    try {
      runner.Run(*query);
      ADD_FAILURE() << sql << " was run";
    } catch (const ETdbEngine& e) {
      EXPECT_EQ(e.GetCode(), 71) << sql << ": " << sqltest::U8(e.GetMessage());
    }
  }
}

// EXCEPT ALL and INTERSECT ALL keep multiplicities: checked against counting the
// operands' rows as SQLite gives them.
TEST_F(QueryDifferential, AllKeepsMultiplicities) {
  const char* left = "SELECT X FROM TA";
  const char* right = "SELECT Y FROM TB";
  Rows l = Theirs(left), r = Theirs(right);
  std::map<std::string, int> leftCount, rightCount;
  for (auto& row : l) ++leftCount[row];
  for (auto& row : r) ++rightCount[row];
  Rows exceptAll, intersectAll, unionAll = l;
  unionAll.insert(unionAll.end(), r.begin(), r.end());
  for (auto& [row, n] : leftCount) {
    int m = rightCount.count(row) ? rightCount[row] : 0;
    for (int k = 0; k < std::max(0, n - m); ++k) exceptAll.push_back(row);
    for (int k = 0; k < std::min(n, m); ++k) intersectAll.push_back(row);
  }
  struct TCase {
    const char* Op;
    Rows Expected;
  } cases[] = {{"EXCEPT ALL", exceptAll}, {"INTERSECT ALL", intersectAll}, {"UNION ALL", unionAll}};
  for (auto& c : cases) {
    Rows ours = Ours(std::string(left) + " " + c.Op + " " + right);
    std::sort(ours.begin(), ours.end());
    std::sort(c.Expected.begin(), c.Expected.end());
    EXPECT_EQ(ours, c.Expected) << c.Op;
  }
}


// Integer keys of every width at their extremes, negative, repeated and NULL, in
// single-column indexes (ascending and descending) and in sub-queries correlated
// across kinds: BYTE and SMALLINT with INTEGER and BIGINT, INTEGER with DOUBLE (where a
// value such as 2.5 must not meet the integer 2), text with text. Index ranges,
// orders answered by an index, EXISTS, IN and their negations, also over an empty
// table and in UPDATE and DELETE reading their own table, give SQLite's rows.
class KeyKindsDifferential : public QueryDifferential {
 protected:
  KeyKindsDifferential() {
    const char* bigMin = "(-9223372036854775807 - 1)";
    const std::vector<std::string> pools[] = {
        {"-32768", "32767", "-1", "0", "1", "2", "NULL"},
        {"-2147483648", "2147483647", "-32768", "32767", "-1", "0", "2", "NULL"},
        {bigMin, "9223372036854775807", "-2147483648", "2147483647", "-1", "0", "2", "NULL"},
        {"-1", "0", "2", "2.5", "32767", "NULL"},
        {"'a'", "'b'", "'-1'", "''", "NULL"},
        {"0", "1", "127", "128", "255", "NULL"},
    };
    std::mt19937 random(29);
    const int sizes[] = {16, 6, 0};
    int id = 0;
    for (int t = 0; t < 3; ++t) {
      const std::string name = "KLM"[t] + std::string("T");
      Write("CREATE TABLE " + name + " (ID INTEGER, S SMALLINT, I INTEGER, B BIGINT, D DOUBLE, T VARCHAR(4), V BYTE)");
      for (const char* column : {"S", "I", "B", "D", "T", "V"})
        Write(std::string("CREATE INDEX ") + name + column + " ON " + name + " (" + column + ")");
      Write("CREATE INDEX " + name + "ID ON " + name + " (I DESC)");
      for (int r = 0; r < sizes[t]; ++r) {
        std::string values = std::to_string(++id);
        for (const auto& pool : pools) values += ", " + pool[random() % pool.size()];
        Write("INSERT INTO " + name + " VALUES (" + values + ")");
      }
    }
  }

  // `sql` here (through a statement) and in SQLite: the same count of rows changed.
  void Write(const std::string& sql) {
    const int32_t result = querytest::RunOnce(Db.Catalog(), Db.Services(), sql);
    if (sql.rfind("CREATE", 0) == 0) {
      EXPECT_EQ(result, 0) << sql << ": " << Db.Error();
      if (sql.find("INDEX") == std::string::npos) Exec(sql);
      return;
    }
    Exec(sql);
    EXPECT_EQ(result, sqlite3_changes(Lite)) << sql << ": " << Db.Error();
  }

  void ExpectSame(const std::string& sql, bool ordered) {
    Rows ours = Ours(sql), theirs = Theirs(sql);
    if (!ordered) {
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(ours, theirs) << sql;
  }
};

TEST_F(KeyKindsDifferential, IndexRangesAndOrdersOverIntegerExtremes) {
  struct TColumn {
    const char* Name;
    std::vector<std::string> Bounds;
  } columns[] = {
      {"S", {"-32768", "-32767", "-1", "0", "2", "32766", "32767", "-40000", "40000"}},
      {"I", {"-2147483648", "-2147483647", "-32768", "-1", "0", "32767", "2147483646", "2147483647"}},
      {"B", {"(-9223372036854775807 - 1)", "-9223372036854775807", "-2147483648", "-1", "0", "2147483647",
             "2147483648", "9223372036854775806", "9223372036854775807"}},
      {"V", {"-1", "0", "1", "127", "128", "254", "255", "256"}},
  };
  for (const TColumn& column : columns) {
    const std::string c = column.Name;
    for (const std::string& bound : column.Bounds) {
      for (const char* op : {"=", "<", "<=", ">", ">=", "<>"}) {
        const std::string where = " FROM KT WHERE " + c + " " + op + " " + bound;
        ExpectSame("SELECT ID" + where, false);
        // Ties within the order are left to each side: ID breaks them.
        ExpectSame("SELECT " + c + ", ID" + where + " ORDER BY " + c + ", ID", true);
        ExpectSame("SELECT " + c + ", ID" + where + " ORDER BY " + c + " DESC, ID", true);
      }
      ExpectSame("SELECT ID FROM KT WHERE " + c + " BETWEEN " + bound + " AND " + column.Bounds.back(), false);
      ExpectSame("SELECT ID FROM KT WHERE " + c + " IN (" + bound + ", NULL, -1)", false);
    }
  }
  // Orders an index answers whole: every row, with NULLs and repeated keys, both ways.
  for (const char* order : {"S", "I", "B", "D", "T", "V", "S DESC", "I DESC", "B DESC", "D DESC", "T DESC", "V DESC"}) {
    const std::string key = std::string(order).substr(0, 1);
    Rows ours = Ours(std::string("SELECT ") + key + ", ID FROM KT ORDER BY " + order);
    Rows theirs = Theirs(std::string("SELECT ") + key + ", ID FROM KT ORDER BY " + order);
    auto keysOf = [](Rows rows) {
      for (auto& row : rows) row = row.substr(0, row.find('|'));
      return rows;
    };
    EXPECT_EQ(keysOf(ours), keysOf(theirs)) << order;
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << order;
    ExpectSame(std::string("SELECT DISTINCT ") + key + " FROM KT ORDER BY " + order, true);
    ExpectSame(std::string("SELECT a.") + key + ", a.ID, b.ID FROM KT a INNER JOIN LT b ON a." + key + " = b." + key +
                   " ORDER BY a." + order + ", a.ID, b.ID",
               true);
  }
}

TEST_F(KeyKindsDifferential, SubQueriesAcrossKeyKinds) {
  const char* pairs[][2] = {{"S", "S"}, {"S", "I"}, {"I", "S"}, {"I", "B"}, {"B", "I"}, {"B", "B"},
                            {"I", "D"}, {"D", "I"}, {"D", "D"}, {"T", "T"}, {"S", "B"}, {"V", "S"}, {"S", "V"}};
  for (const char* inner : {"LT", "KT", "MT"}) {
    for (const auto& pair : pairs) {
      const std::string o = std::string("o.") + pair[0], i = std::string("i.") + pair[1];
      const std::string from = std::string(" FROM ") + inner + " i WHERE ";
      for (const char* negation : {"", "NOT "}) {
        const std::string n = negation;
        ExpectSame("SELECT o.ID FROM KT o WHERE " + n + "EXISTS (SELECT i.ID" + from + i + " = " + o + ")", false);
        ExpectSame("SELECT o.ID FROM KT o WHERE " + n + "EXISTS (SELECT *" + from + o + " = " + i +
                       " AND i.ID <> o.ID)",
                   false);
        ExpectSame("SELECT o.ID FROM KT o WHERE " + n + "EXISTS (SELECT i.ID" + from + i + " = " + o +
                       " AND i.S IS NOT NULL)",
                   false);
        ExpectSame("SELECT o.ID FROM KT o WHERE " + o + " " + n + "IN (SELECT " + i + from + "i.ID > 3)", false);
        ExpectSame("SELECT o.ID FROM KT o WHERE " + o + " " + n + "IN (SELECT " + i + " FROM " + inner + " i)", false);
        ExpectSame("SELECT o.ID FROM KT o WHERE " + o + " " + n + "IN (SELECT " + i + from + i +
                       " IS NOT NULL)",
                   false);
      }
    }
  }
}

TEST_F(KeyKindsDifferential, WritesWhoseConditionsReadTheirOwnTable) {
  const char* writes[] = {
      "UPDATE KT SET D = 7 WHERE EXISTS (SELECT * FROM KT i WHERE i.I = KT.S AND i.ID <> KT.ID)",
      "UPDATE KT SET S = 5 WHERE I IN (SELECT i.S FROM KT i WHERE i.ID > 4)",
      "UPDATE LT SET I = I - 1 WHERE NOT EXISTS (SELECT * FROM KT i WHERE i.B = LT.I)",
      "DELETE FROM KT WHERE NOT EXISTS (SELECT * FROM LT i WHERE i.S = KT.S)",
      "DELETE FROM KT WHERE EXISTS (SELECT * FROM KT i WHERE i.B = KT.I AND i.ID > KT.ID)",
      "DELETE FROM LT WHERE S NOT IN (SELECT i.S FROM KT i WHERE i.S IS NOT NULL)",
      "DELETE FROM KT WHERE EXISTS (SELECT * FROM MT i WHERE i.I = KT.I)",
  };
  for (const char* sql : writes) {
    Write(sql);
    for (const char* table : {"KT", "LT"}) ExpectSame(std::string("SELECT * FROM ") + table, false);
  }
}

}  // namespace
}  // namespace tdb
