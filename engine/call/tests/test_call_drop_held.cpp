// DROP TABLE and ALTER TABLE while something of the same session holds the
// table: a prepared statement (with a live or a kept computed result, a
// parameterised UPDATE, DELETE or INSERT, a sub-query reading it) or a cursor
// open on it. A prepared query binds again to what the table has become (or
// fails clearly when it is gone), so it lets the change through; any other
// holder has the change refused with "in use" and goes on with the table's own
// rows, and once it is gone the same change goes through. Run under the
// sanitizers too: before, the refused cases read and wrote a freed table.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "CallTestSupport.h"

namespace tdb {
namespace {

using calltest::Db;
using calltest::LastError;

enum class Holder { LiveResult, KeptResult, Update, Delete, Insert, SubQuery, Cursor };
enum class Change { Drop, Alter, DropCreate };

struct HolderCase {
  Holder Kind;
  const char* Name;
  const char* Sql;  // nullptr: a cursor on the table
  int16_t CursorType;
  int32_t Affected;  // rows its execution after the refused change affects
  bool Rebinds;      // a prepared query: the change goes through
};

const HolderCase KHolders[] = {
    {Holder::LiveResult, "live", "SELECT * FROM t WHERE n >= 2", 2, 0, false},
    {Holder::KeptResult, "kept", "SELECT n, s FROM t ORDER BY n", 0, 0, true},
    {Holder::Update, "update", "UPDATE t SET s = :v WHERE n = :k", 0, 1, false},
    {Holder::Delete, "delete", "DELETE FROM t WHERE n = :k", 0, 1, false},
    {Holder::Insert, "insert", "INSERT INTO t (n, s) VALUES (:k, :v)", 0, 1, false},
    {Holder::SubQuery, "subquery", "SELECT n FROM u WHERE n IN (SELECT n FROM t)", 0, 0, true},
    {Holder::Cursor, "cursor", nullptr, 0, 0, false},
};

std::string FieldText(int16_t table, int16_t field) {
  char text[64] = "";
  return TdbTableGetFieldText(table, field, text, sizeof text) < 0 ? "<error>" : text;
}

std::string ResultText(int16_t stmt, int32_t row, int16_t column) {
  char text[64] = "";
  return TdbStmtGetResultText(stmt, row, column, text, sizeof text) < 0 ? "<error>" : text;
}

// The rows of t as "n:s;" in the order of n, read by a statement of its own.
std::string RowsOfT(int16_t sess) {
  int16_t stmt = 0;
  EXPECT_GE(calltest::ExecIn(sess, "SELECT n, s FROM t ORDER BY n", 0, &stmt), 0) << LastError(sess);
  std::string rows;
  for (int32_t r = 1; r <= TdbStmtGetResultRowCount(stmt); ++r)
    rows += ResultText(stmt, r, 1) + ":" + ResultText(stmt, r, 2) + ";";
  TdbStmtDelete(stmt);
  return rows;
}

// Runs `change` on t: its result, and the error text it left.
int32_t ApplyChange(Db& db, Change change, std::string& error) {
  std::vector<const char*> script;
  switch (change) {
    case Change::Drop: script = {"DROP TABLE t"}; break;
    case Change::Alter: script = {"ALTER TABLE t ADD x INTEGER"}; break;
    case Change::DropCreate:
      script = {"DROP TABLE t", "CREATE TABLE t (n INTEGER, s VARCHAR(20))", "INSERT INTO t (n, s) VALUES (7, 'z')"};
      break;
  }
  for (const char* sql : script) {
    int16_t stmt = 0;
    int32_t result = calltest::ExecIn(db.Sess, sql, 0, &stmt);
    error = result < 0 ? LastError(db.Sess) : "";
    TdbStmtDelete(stmt);
    if (result < 0) return result;
  }
  return 0;
}

class DropHeldTest : public ::testing::TestWithParam<std::tuple<HolderCase, Change>> {};

TEST_P(DropHeldTest, ChangeIsRefusedWhileHeldAndHoldersKeepTheirTable) {
  const auto [holder, change] = GetParam();
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE t (n INTEGER, s VARCHAR(20))"), 0) << LastError(db.Sess);
  for (const char* row : {"(1, 'a')", "(2, 'b')", "(3, 'c')"})
    ASSERT_EQ(db.Exec((std::string("INSERT INTO t (n, s) VALUES ") + row).c_str()), 1) << LastError(db.Sess);
  ASSERT_EQ(db.Exec("CREATE TABLE u (n INTEGER)"), 0);
  ASSERT_EQ(db.Exec("INSERT INTO u (n) VALUES (2)"), 1);

  int16_t stmt = 0, cursor = 0;
  if (holder.Sql) {
    ASSERT_EQ(calltest::PrepareIn(db.Sess, holder.Sql, holder.CursorType, stmt, {"k", "v"}), 0) << LastError(db.Sess);
    if (holder.Kind == Holder::LiveResult || holder.Kind == Holder::KeptResult || holder.Kind == Holder::SubQuery) {
      ASSERT_GE(TdbStmtExecute(stmt), 0) << LastError(db.Sess);
    }
    if (holder.Kind == Holder::LiveResult) cursor = TdbStmtCreateResultTableHdl(stmt);
  } else {
    int16_t rltn = TdbSessFindRltnHdl(db.Sess, "t");
    if (rltn == 0) rltn = TdbSessOpenTable(db.Sess, "t", "", 0);
    cursor = TdbTableCreate(rltn, "Held");
  }
  if (holder.Kind == Holder::LiveResult || holder.Kind == Holder::Cursor) {
    ASSERT_GT(cursor, 0) << LastError(db.Sess);
  }

  std::string error;
  const int32_t changed = ApplyChange(db, change, error);
  if (holder.Rebinds) {
    ASSERT_EQ(changed, 0) << error;
  } else {
    EXPECT_LT(changed, 0);
    EXPECT_NE(error.find("\"t\" is still in use"), std::string::npos) << error;
  }

  // Every holder still reads what it had: a kept result its own rows, a refused
  // holder the table it was made on.
  if (cursor > 0) {
    TdbTableFirst(cursor);
    EXPECT_EQ(FieldText(cursor, 2), holder.Kind == Holder::LiveResult ? "b" : "a");
    EXPECT_EQ(TdbTableGetRowCount(cursor), holder.Kind == Holder::LiveResult ? 2 : 3);
  }
  if (holder.Kind == Holder::KeptResult) {
    EXPECT_EQ(ResultText(stmt, 3, 2), "c");
  }
  if (holder.Kind == Holder::SubQuery) {
    EXPECT_EQ(ResultText(stmt, 1, 1), "2");
  }
  if (stmt > 0) {
    TdbStmtSetParam(stmt, "k", holder.Kind == Holder::Insert ? "4" : "3", 1);
    TdbStmtSetParam(stmt, "v", "x", 1);
    const int32_t executed = TdbStmtExecute(stmt);
    if (holder.Rebinds && change == Change::Drop) {
      EXPECT_LT(executed, 0);
      EXPECT_NE(LastError(db.Sess).find("\"t\""), std::string::npos) << LastError(db.Sess);
    } else {
      EXPECT_EQ(executed, holder.Affected) << LastError(db.Sess);
    }
  }
  if (holder.Rebinds) {
    // Bound again, a query reads the table as it now is.
    if (change == Change::Alter) {
      EXPECT_EQ(ResultText(stmt, 1, holder.Kind == Holder::KeptResult ? 2 : 1),
                holder.Kind == Holder::KeptResult ? "a" : "2");
    } else if (change == Change::DropCreate) {
      EXPECT_EQ(TdbStmtGetResultRowCount(stmt), holder.Kind == Holder::KeptResult ? 1 : 0);
      if (holder.Kind == Holder::KeptResult) {
        EXPECT_EQ(ResultText(stmt, 1, 2), "z");
      }
    }
    EXPECT_EQ(TdbStmtDelete(stmt), 0);
    return;
  }
  const char* expected = holder.Kind == Holder::Update   ? "1:a;2:b;3:x;"
                         : holder.Kind == Holder::Delete ? "1:a;2:b;"
                         : holder.Kind == Holder::Insert ? "1:a;2:b;3:c;4:x;"
                                                         : "1:a;2:b;3:c;";
  EXPECT_EQ(RowsOfT(db.Sess), expected);

  // Let go, the table can be changed, and the change is the one asked for.
  if (cursor > 0) {
    EXPECT_EQ(TdbTableDelete(cursor), 0);
  }
  if (stmt > 0) {
    EXPECT_EQ(TdbStmtDelete(stmt), 0);
  }
  ASSERT_EQ(ApplyChange(db, change, error), 0) << error;
  switch (change) {
    case Change::Drop: EXPECT_EQ(TdbSessExistsTable(db.Sess, "t"), 0); break;
    case Change::Alter: EXPECT_EQ(db.Exec("SELECT x FROM t"), 0) << LastError(db.Sess); break;
    case Change::DropCreate: EXPECT_EQ(RowsOfT(db.Sess), "7:z;"); break;
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<HolderCase, Change>>& info) {
  const char* const changes[] = {"Drop", "Alter", "DropCreate"};
  return std::string(std::get<0>(info.param).Name) + "_" + changes[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(HolderByChange, DropHeldTest,
                         ::testing::Combine(::testing::ValuesIn(KHolders),
                                            ::testing::Values(Change::Drop, Change::Alter, Change::DropCreate)),
                         CaseName);

// A live result asked for a cursor only after its table was dropped and another
// made in the freed slot: the cursor must not open on the other table.
TEST(DropHeldLiveResult, CursorAfterTheTableWasDroppedIsRefused) {
  for (const char* sql : {"SELECT * FROM t", "SELECT * FROM t WHERE n >= 1"}) {
    SCOPED_TRACE(sql);
    Db db;
    ASSERT_EQ(db.Exec("CREATE TABLE t (n INTEGER)"), 0) << LastError(db.Sess);
    ASSERT_EQ(db.Exec("INSERT INTO t (n) VALUES (1)"), 1) << LastError(db.Sess);
    int16_t stmt = 0;
    ASSERT_GE(db.Exec(sql, 2, &stmt), 0) << LastError(db.Sess);
    ASSERT_EQ(db.Exec("DROP TABLE t"), 0) << LastError(db.Sess);
    ASSERT_EQ(db.Exec("CREATE TABLE w (m VARCHAR(10))"), 0) << LastError(db.Sess);
    ASSERT_EQ(db.Exec("INSERT INTO w (m) VALUES ('other')"), 1) << LastError(db.Sess);
    const int16_t cursor = TdbStmtCreateResultTableHdl(stmt);
    EXPECT_LT(cursor, 0) << (cursor > 0 ? FieldText(cursor, 1) : "");
    if (cursor > 0) TdbTableDelete(cursor);
    EXPECT_LT(TdbStmtExecute(stmt), 0);
    EXPECT_EQ(TdbStmtDelete(stmt), 0);
  }
}

// A prepared live SELECT whose table was made anew (ALTER, or DROP and CREATE)
// between two executions shows the table as it now is; one whose table is gone
// fails clearly, and works again once the table is back.
TEST(DropHeldLiveResult, ExecuteAfterTheTableWasMadeAnewReadsItAsItIsNow) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE t (n INTEGER)"), 0) << LastError(db.Sess);
  ASSERT_EQ(db.Exec("INSERT INTO t (n) VALUES (1)"), 1) << LastError(db.Sess);
  int16_t stmt = 0;
  ASSERT_GE(db.Exec("SELECT * FROM t", 2, &stmt), 0) << LastError(db.Sess);
  struct Step {
    const char* Sql;
    bool Executes;
    const char* Second;  // the second field's text on the first row
  } steps[] = {
      {"ALTER TABLE t ADD x INTEGER; UPDATE t SET x = 5", true, "5"},
      {"DROP TABLE t", false, ""},
      {"CREATE TABLE t (n INTEGER, y VARCHAR(5)); INSERT INTO t (n, y) VALUES (2, 'uj')", true, "uj"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Sql);
    ASSERT_GE(db.Exec(step.Sql), 0) << LastError(db.Sess);
    const int32_t executed = TdbStmtExecute(stmt);
    if (!step.Executes) {
      EXPECT_LT(executed, 0);
      EXPECT_NE(LastError(db.Sess).find("\"t\""), std::string::npos) << LastError(db.Sess);
      continue;
    }
    ASSERT_GE(executed, 0) << LastError(db.Sess);
    const int16_t cursor = TdbStmtCreateResultTableHdl(stmt);
    ASSERT_GT(cursor, 0) << LastError(db.Sess);
    EXPECT_EQ(FieldText(cursor, 2), step.Second);
    TdbTableDelete(cursor);
  }
  EXPECT_EQ(TdbStmtDelete(stmt), 0);
}

// A link column of another open table does not keep DROP or ALTER off the table
// it points to: the link is found again by name.
TEST(DropHeldLinks, ATableALinkPointsToCanBeAlteredAndDropped) {
  Db db;
  for (const char* sql : {"CREATE TABLE fajta (nev VARCHAR(20), id AUTOINC('[NEV]'))",
                          "CREATE TABLE noveny (nev VARCHAR(20), fajta LINK(fajta), hid AUTOINC)",
                          "INSERT INTO fajta (nev) VALUES ('menta')", "SELECT * FROM noveny"})
    ASSERT_GE(db.Exec(sql), 0) << sql << ": " << LastError(db.Sess);
  EXPECT_GE(db.Exec("ALTER TABLE fajta ADD x INTEGER"), 0) << LastError(db.Sess);
  int16_t read = 0;
  ASSERT_GE(db.Exec("SELECT nev, x FROM fajta", 0, &read), 0) << LastError(db.Sess);
  EXPECT_EQ(ResultText(read, 1, 1), "menta");
  TdbStmtDelete(read);
  EXPECT_GE(db.Exec("DROP TABLE fajta"), 0) << LastError(db.Sess);
}

}  // namespace
}  // namespace tdb
