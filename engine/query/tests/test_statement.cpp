// Statements over a real database: scripts of INSERT, UPDATE, DELETE and SELECT
// run beside SQLite on the same rows, the result codes, parameters, record moves
// on DELETE, an UPDATE that changes an indexed column, sub-queries, results
// that outlive their statement, and a prepared query executed again after its
// parameters, its tables' definitions or their rows changed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "StatementTestUtil.h"
#include "TdbAccessor.h"
#include "TdbResultSet_Live.h"

namespace tdb {
namespace {

using namespace querytest;

// Steps a prepared SQLite statement to its end: its rows as CellText gives ours.
Rows StepAll(sqlite3_stmt* stmt) {
  Rows rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      row += std::string(text ? text : "NULL") + "|";
    }
    rows.push_back(row);
  }
  sqlite3_reset(stmt);
  return rows;
}

class StatementTest : public StatementFixture {
 protected:
  // Each of `queries` prepared in a statement of its own, for a computed result.
  void PrepareEach(std::span<const char* const> queries, std::vector<std::unique_ptr<TTdbStatement>>& prepared) {
    for (const char* sql : queries) {
      prepared.push_back(std::make_unique<TTdbStatement>(Db.Catalog(), Db.Services()));
      ASSERT_EQ(PrepareQuery(*prepared.back(), sql), 0) << sql << ": " << Db.Error();
    }
  }

  // Table T of ten rows (K, NEV "x<record>" or "y<record>", M "memo <record>") and
  // a live search result over it that holds records 3, 10 and 5, in that order.
  void RunLiveSearchOverTenRows() {
    ASSERT_EQ(Run("CREATE TABLE T (K INTEGER, NEV VARCHAR(10), M LONGVARCHAR)"), 0) << Db.Error();
    const int keys[] = {0, 0, 1, 0, 3, 0, 0, 0, 0, 2};  // records 3, 10 and 5 match, in that order
    for (int r = 1; r <= 10; ++r)
      ASSERT_EQ(Run("INSERT INTO T VALUES (" + std::to_string(keys[r - 1]) + ", '" + (keys[r - 1] ? "x" : "y") +
                    std::to_string(r) + "', 'memo " + std::to_string(r) + "')"),
                1);
    Stmt.SetRequestedCursor(2);
    ASSERT_EQ(Run("SELECT * FROM T WHERE NEV LIKE 'x%' OR M LIKE '%zz%' ORDER BY K"), 0) << Db.Error();
  }
};

// ---------------------------------------------------------------------------
// Differential: the same script of writes and reads, here and in SQLite.

class StatementDifferential : public StatementTest {
 protected:
  StatementDifferential() { EXPECT_EQ(sqlite3_open(":memory:", &Lite), SQLITE_OK); }
  ~StatementDifferential() override { sqlite3_close(Lite); }

  int Changes(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(Lite, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(Lite);
    return sqlite3_changes(Lite);
  }
  Rows Theirs(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Lite, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    Rows rows = stmt ? StepAll(stmt) : Rows{};
    sqlite3_finalize(stmt);
    return rows;
  }
  // A write in both: the same count of rows changed.
  void Write(const std::string& sql) {
    int32_t ours = Run(sql);
    EXPECT_EQ(ours, Changes(sql)) << sql << ": " << Db.Error();
  }
  // The same, through a statement of its own: Stmt stays prepared.
  void WriteAside(const std::string& sql) {
    TTdbStatement writer(Db.Catalog(), Db.Services());
    const int32_t ours = RunSql(writer, sql);
    EXPECT_EQ(ours, Changes(sql)) << sql << ": " << Db.Error();
  }
  // `sql` prepared here and in SQLite and executed once per entry of `as` (its :a,
  // where it has one), `between[run]` written through another statement after
  // execution `run`: each execution gives SQLite's rows. Unprepared at the end.
  void ExpectPreparedRunsAgree(const char* sql, const std::vector<int>& as, const std::vector<std::string>& between) {
    SCOPED_TRACE(sql);
    ASSERT_EQ(PrepareQuery(Stmt, sql), 0) << Db.Error();
    sqlite3_stmt* theirs = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(Lite, sql, -1, &theirs, nullptr), SQLITE_OK);
    const int param = sqlite3_bind_parameter_index(theirs, ":a");
    for (size_t run = 0; run < as.size(); ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      if (param > 0) {
        EXPECT_EQ(Stmt.SetParamValue(u"a", U16(std::to_string(as[run])), 1), 0);
        sqlite3_bind_int(theirs, param, as[run]);
      }
      if (Stmt.Execute() < 0) {
        ADD_FAILURE() << Db.Error();
        break;
      }
      EXPECT_EQ(RowsOf(*Stmt.GetResult()), StepAll(theirs));
      if (run < between.size()) WriteAside(between[run]);
    }
    sqlite3_finalize(theirs);
    Stmt.Unprepare();
  }
  void Compare(const std::string& sql) {
    Rows ours = Query(sql), theirs = Theirs(sql);
    auto differ = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end());
    EXPECT_TRUE(differ.first == ours.end() && differ.second == theirs.end())
        << sql << "\nours:   " << (differ.first == ours.end() ? "<end>" : *differ.first)
        << "\ntheirs: " << (differ.second == theirs.end() ? "<end>" : *differ.second);
  }

  sqlite3* Lite = nullptr;
};

TEST_F(StatementDifferential, RandomScriptsOfWritesAgreeWithSqlite) {
  const char* create = "CREATE TABLE T (ID INTEGER NOT NULL, N INTEGER, S VARCHAR(20))";
  ASSERT_EQ(Run(create), 0) << Db.Error();
  Changes(create);
  ASSERT_EQ(Run("CREATE INDEX TN ON T (N)"), 0) << Db.Error();
  const char* createU = "CREATE TABLE U (K INTEGER, V VARCHAR(10))";
  ASSERT_EQ(Run(createU), 0) << Db.Error();
  Changes(createU);
  for (int k = 0; k < 5; ++k) Write("INSERT INTO U VALUES (" + std::to_string(k) + ", 'u" + std::to_string(k) + "')");

  std::mt19937 random(7);
  auto pick = [&](int n) { return int(random() % uint32_t(n)); };
  auto value = [&] { return pick(6) == 0 ? std::string("NULL") : std::to_string(pick(8)); };
  int nextId = 1;
  for (int step = 0; step < 300; ++step) {
    switch (pick(6)) {
      case 0:
      case 1: {
        std::string id = std::to_string(nextId++);
        Write("INSERT INTO T (ID, N, S) VALUES (" + id + ", " + value() + ", 's" + std::to_string(pick(5)) + "')");
        break;
      }
      case 2: Write("UPDATE T SET N = N + 1, S = 'x' WHERE N > " + std::to_string(pick(8))); break;
      case 3: Write("DELETE FROM T WHERE N = " + std::to_string(pick(8)) + " OR ID = " + std::to_string(pick(nextId))); break;
      case 4: Write("UPDATE T SET N = (SELECT MAX(K) FROM U WHERE K < T.ID) WHERE S = 's" + std::to_string(pick(5)) + "'"); break;
      default: Write("INSERT INTO T (ID, N, S) SELECT K + 1000, K, V FROM U WHERE K = " + std::to_string(pick(6))); break;
    }
    if (step % 25 == 0) {
      Compare("SELECT ID, N, S FROM T ORDER BY ID, N, S");
      Compare("SELECT T.ID, T.N, U.V FROM T INNER JOIN U ON T.N = U.K ORDER BY T.ID, T.N, U.V");
      Compare("SELECT ID, N FROM T WHERE N IN (SELECT K FROM U WHERE K > 1) ORDER BY ID, N");
    }
  }
  Compare("SELECT ID, N, S FROM T ORDER BY ID, N, S");
}

// Writes whose sub-query reads the table being written, under an alias of its own
// (a self-join inside, or correlated to the row being changed): the same rows
// changed and left as in SQLite.
TEST_F(StatementDifferential, SelfReferencingWritesAgreeWithSqlite) {
  const char* create = "CREATE TABLE T (ID INTEGER NOT NULL, N INTEGER, S VARCHAR(20))";
  ASSERT_EQ(Run(create), 0) << Db.Error();
  Changes(create);
  for (int id = 1; id <= 12; ++id)
    Write("INSERT INTO T (ID, N, S) VALUES (" + std::to_string(id) + ", " + (id % 5 ? std::to_string(id % 4) : "NULL") +
          ", 's" + std::to_string(id % 3) + "')");
  const char* writes[] = {
      "UPDATE T SET N = (SELECT COUNT(*) FROM T b WHERE b.S = T.S AND b.ID < T.ID) WHERE ID > 6",
      "UPDATE T SET S = 'dup' WHERE ID IN (SELECT a.ID FROM T a INNER JOIN T b ON a.N = b.N AND a.ID > b.ID)",
      "DELETE FROM T WHERE ID IN (SELECT a.ID FROM T a LEFT JOIN T b ON a.S = b.S AND a.ID < b.ID WHERE b.ID IS NULL)",
      "DELETE FROM T WHERE N IN (SELECT b.N + 1 FROM T b WHERE b.S = T.S)",
      "UPDATE T SET S = 'top' WHERE (SELECT MAX(b.ID) FROM T b) < ID + 3",
      "DELETE FROM T WHERE N < (SELECT MAX(b.N) FROM T b WHERE b.S = T.S)",
  };
  for (const char* sql : writes) {
    Write(sql);
    Compare("SELECT ID, N, S FROM T ORDER BY ID");
  }
}

// ---------------------------------------------------------------------------
// Result codes.

TEST_F(StatementTest, ResultCodesOfTheSteps) {
  ASSERT_EQ(Run("CREATE TABLE T (A INTEGER, B INTEGER)"), 0) << Db.Error();

  ASSERT_EQ(Stmt.SetText(u"SELECT * FROM T"), 0);
  EXPECT_EQ(Stmt.Execute(), KStmtNotPrepared);

  EXPECT_EQ(Stmt.SetText(u"SELECT A\nFROM T WHER A = 1"), KStmtSyntaxError);
  EXPECT_EQ(Stmt.GetLastErrorRow(), 2);
  EXPECT_GT(Stmt.GetLastErrorCol(), 1);
  EXPECT_EQ(Stmt.GetCommandCount(), 0);

  EXPECT_EQ(Stmt.AddParameter(u"P", ctLongInt, 0), 0);
  EXPECT_EQ(Stmt.AddParameter(u"p", ctLongInt, 0), KStmtDuplicateParam);
  EXPECT_EQ(Stmt.SetParamValue(u"nope", u"1", 1), KStmtBadParam);
  EXPECT_EQ(Stmt.SetParamValue(u"P", u"abc", 3), KStmtBadParam);
  EXPECT_EQ(Db.Services().GetLastErrorCode(), 44);

  EXPECT_EQ(Run("INSERT INTO T (A, B) VALUES (1)"), KStmtPrepareError);
  EXPECT_EQ(Db.Services().GetLastErrorCode(), 57);
  EXPECT_EQ(Run("INSERT INTO T (A, Z) VALUES (1, 2)"), -10);
  EXPECT_EQ(Db.Services().GetLastErrorCode(), 50);
  EXPECT_LT(Run("SELECT * FROM Missing"), 0);
  EXPECT_LT(Run("SELECT Q FROM T"), 0);
}

// An error met while a query walks its rows keeps its text as it was recorded: the
// text is not put into its code's template a second time.
TEST_F(StatementTest, AnErrorDuringTheWalkKeepsItsText) {
  ASSERT_EQ(Run("CREATE TABLE T (A INTEGER, S VARCHAR(5)); INSERT INTO T VALUES (1, 'x')"), 1) << Db.Error();
  EXPECT_EQ(Run("SELECT A FROM T WHERE CAST(S AS INTEGER) = 1"), KStmtExecError);
  EXPECT_EQ(Db.Error(), "Type mismatch: String->Integer");
}

TEST_F(StatementTest, ScriptRunsEveryCommandAndKeepsTheLastQuery) {
  EXPECT_EQ(Run("CREATE TABLE T (A INTEGER, B VARCHAR(5)); INSERT INTO T VALUES (2, 'b'); "
                "INSERT INTO T VALUES (1, 'a'); SELECT A, B FROM T ORDER BY A"),
            2)
      << Db.Error();
  EXPECT_EQ(Stmt.GetCommandCount(), 4);
  ASSERT_TRUE(Stmt.GetResult());
  EXPECT_EQ(RowsOf(*Stmt.GetResult()), (Rows{"1|a|", "2|b|"}));
}

// ---------------------------------------------------------------------------
// Writes.

// An error that a table's files report reaches the statement's message in the
// engine's own words, once: not put into the template of its code again ("Memo
// storage of tables "Memo storage of tables ..." is damaged ..." is damaged ...").
TEST_F(StatementTest, AnErrorOfTheTablesFilesIsReportedInItsOwnWords) {
  ASSERT_EQ(Run("CREATE TABLE M (ID INTEGER, T LONGVARCHAR)"), 0) << Db.Error();
  ASSERT_EQ(Run("INSERT INTO M VALUES (1, '" + std::string(900, 'x') + "')"), 1) << Db.Error();
  ASSERT_EQ(Run("INSERT INTO M VALUES (2, 'rövid')"), 1) << Db.Error();
  ASSERT_EQ(Db.Session.CloseDb(), 0) << Db.Error();
  std::string Memo;
  for (const auto& Entry : std::filesystem::directory_iterator(U8(Db.Location)))
    if (Entry.path().extension() == ".tdbm") Memo = Entry.path().string();
  ASSERT_FALSE(Memo.empty());
  {
    // The header's last block is 1: the values of both rows lie beyond it.
    std::fstream File(Memo, std::ios::in | std::ios::out | std::ios::binary);
    const char One[4] = {1, 0, 0, 0};
    File.seekp(4);
    File.write(One, 4);
  }
  ASSERT_EQ(Db.Session.OpenDb(), 0) << Db.Error();
  // Row 2's text lies beyond the last block the header counts: the condition reads it.
  EXPECT_LT(Run("UPDATE M SET ID = 3 WHERE T = 'rövid'"), 0);
  EXPECT_EQ(Db.Services().GetLastErrorCode(), 112);
  const std::string Message = Db.Error();
  EXPECT_EQ(Message.find("Memo storage of tables \""), 0u) << Message;
  EXPECT_EQ(Message.find("Memo storage", 1), std::string::npos) << Message;
}

TEST_F(StatementTest, DeleteFollowsTheRecordMovesAndCountsLargeDeletes) {
  ASSERT_EQ(Run("CREATE TABLE T (N INTEGER)"), 0) << Db.Error();
  ASSERT_EQ(PrepareSql(Stmt, "INSERT INTO T VALUES (:v)"), 0) << Db.Error();
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(Stmt.SetParamValue(u"v", U16(std::to_string(i)), 0), 0);
    ASSERT_EQ(Stmt.Execute(), 1) << Db.Error();
  }
  // Record 10 moves into the number 5 frees: both must still go.
  EXPECT_EQ(Run("DELETE FROM T WHERE N = 5 OR N = 10"), 2) << Db.Error();
  EXPECT_EQ(Query("SELECT N FROM T ORDER BY N"), (Rows{"1|", "2|", "3|", "4|", "6|", "7|", "8|", "9|"}));

  // Counts beyond 16 bits are whole. The rows go in as one transaction: forty
  // thousand changes each made durable on its own would only test the disk.
  ASSERT_EQ(Run("DELETE FROM T"), 8);
  ASSERT_EQ(PrepareSql(Stmt, "INSERT INTO T VALUES (:v)"), 0);
  ASSERT_EQ(Db.Catalog().BeginTransaction(), 0) << Db.Error();
  for (int i = 0; i < 40000; ++i) {
    Stmt.SetParamValue(u"v", U16(std::to_string(i % 7)), 0);
    ASSERT_EQ(Stmt.Execute(), 1);
  }
  ASSERT_EQ(Db.Catalog().EndTransaction(true), 0) << Db.Error();
  EXPECT_EQ(Run("DELETE FROM T WHERE N >= 0"), 40000) << Db.Error();
}

// A prepared INSERT reads every parameter's value anew at each execution: bare,
// signed and inside an expression, NULL included. One never given a value is
// refused (161) and leaves no row.
TEST_F(StatementTest, PreparedInsertTakesEachExecutionsParameters) {
  ASSERT_EQ(Run("CREATE TABLE T (A INTEGER, B INTEGER, C INTEGER, S VARCHAR(10))"), 0) << Db.Error();
  ASSERT_EQ(PrepareSql(Stmt, "INSERT INTO T VALUES (:a, -:a, :a + 1, :s)"), 0) << Db.Error();
  EXPECT_EQ(Stmt.Execute(), KStmtExecError);
  EXPECT_EQ(Db.Services().GetLastErrorCode(), 161);
  const char16_t* texts[] = {u"x1", nullptr, u"x3"};
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(Stmt.SetParamValue(u"a", U16(std::to_string(i)), 0), 0);
    const char16_t* text = texts[i - 1];
    ASSERT_EQ(text ? Stmt.SetParamValue(u"s", text, 0) : Stmt.SetParamValue(u"s", u"", -1), 0);
    ASSERT_EQ(Stmt.Execute(), 1) << Db.Error();
  }
  EXPECT_EQ(Query("SELECT A, B, C, S FROM T ORDER BY A"), (Rows{"1|-1|2|x1|", "2|-2|3|NULL|", "3|-3|4|x3|"}));
}

// A SET value that is only a parameter takes its column's type, as an inserted one does.
TEST_F(StatementTest, PreparedUpdateTakesEachExecutionsParameters) {
  ASSERT_EQ(Run("CREATE TABLE T (A INTEGER, B INTEGER, S VARCHAR(10)); CREATE INDEX TA ON T (A); "
                "INSERT INTO T VALUES (1, 10, 'x'); INSERT INTO T VALUES (2, 20, 'y')"),
            2)
      << Db.Error();
  ASSERT_EQ(PrepareSql(Stmt, "UPDATE T SET B = :b, S = :s WHERE A = :a"), 0) << Db.Error();
  EXPECT_EQ(Stmt.Execute(), KStmtExecError);
  EXPECT_EQ(Db.Services().GetLastErrorCode(), 161);
  for (int a = 1; a <= 2; ++a) {
    ASSERT_EQ(Stmt.SetParamValue(u"a", U16(std::to_string(a)), 0), 0);
    ASSERT_EQ(Stmt.SetParamValue(u"b", U16(std::to_string(-a)), 0), 0);
    ASSERT_EQ(a == 1 ? Stmt.SetParamValue(u"s", u"z", 0) : Stmt.SetParamValue(u"s", u"", -1), 0);
    ASSERT_EQ(Stmt.Execute(), 1) << Db.Error();
  }
  EXPECT_EQ(Query("SELECT A, B, S FROM T ORDER BY A"), (Rows{"1|-1|z|", "2|-2|NULL|"}));
}

TEST_F(StatementTest, UpdateOfAnIndexedColumnChangesEachRowOnce) {
  ASSERT_EQ(Run("CREATE TABLE T (N INTEGER); CREATE INDEX TN ON T (N)"), 0) << Db.Error();
  for (int i = 1; i <= 50; ++i) ASSERT_EQ(Run("INSERT INTO T VALUES (" + std::to_string(i) + ")"), 1);
  EXPECT_EQ(Run("UPDATE T SET N = N + 1 WHERE N > 0"), 50) << Db.Error();
  EXPECT_EQ(Query("SELECT MIN(N), MAX(N), COUNT(*) FROM T"), (Rows{"2|51|50|"}));
}

TEST_F(StatementTest, InsertSelectCopiesValuesExactly) {
  ASSERT_EQ(Run("CREATE TABLE S (D DOUBLE, M LONGVARCHAR, G GUID); CREATE TABLE D (D DOUBLE, M LONGVARCHAR, G GUID)"), 0)
      << Db.Error();
  std::string memo(100000, 'x');
  for (size_t i = 0; i < memo.size(); i += 7) memo[i] = char('a' + i % 26);
  ASSERT_EQ(Stmt.SetText(u"INSERT INTO S VALUES (:d, :m, :g)"), 0);
  ASSERT_EQ(Stmt.AddParameter(u"d", ctFloat, 0), 0);
  ASSERT_EQ(Stmt.AddParameter(u"m", ctMemo, 0), 0);
  ASSERT_EQ(Stmt.AddParameter(u"g", ctGuid, 0), 0);
  ASSERT_EQ(Stmt.Prepare(), 0) << Db.Error();
  ASSERT_EQ(Stmt.SetParamValue(u"d", u"0.1234567890123456789", 0), 0) << Db.Error();
  ASSERT_EQ(Stmt.SetParamValue(u"m", U16(memo), 0), 0);
  ASSERT_EQ(Stmt.SetParamValue(u"g", u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", 0), 0) << Db.Error();
  ASSERT_EQ(Stmt.Execute(), 1) << Db.Error();
  ASSERT_EQ(Run("INSERT INTO D SELECT * FROM S"), 1) << Db.Error() << Db.Services().GetLastErrorCode();
  Rows source = Query("SELECT D, M, G FROM S"), copy = Query("SELECT D, M, G FROM D");
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy, source);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM S INNER JOIN D ON S.D = D.D AND S.G = D.G"), (Rows{"1|"}));
  EXPECT_NE(copy[0].find(memo), std::string::npos);
}

// A blob's type word (what kind of data its bytes are) travels with the bytes:
// copied by INSERT ... SELECT, set from another table's blob by UPDATE, and given
// in a parameter's value.
TEST_F(StatementTest, BlobsKeepTheirTypeWordWhenCopied) {
  ASSERT_EQ(Run("CREATE TABLE S (K INTEGER, B LONGVARBINARY); CREATE TABLE D (K INTEGER, B LONGVARBINARY)"), 0)
      << Db.Error();
  std::string bytes(99998, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31 % 251);
  ASSERT_EQ(Run("INSERT INTO S VALUES (1, NULL)"), 1) << Db.Error();
  TTdbRelation& source = *Db.Catalog().GetRelation(TTdbRltnIdx(Db.Catalog().FindRltnIdx(u"S")));
  {
    TTdbAccessor writer(source, u"Writer");
    ASSERT_GE(writer.First(), 0);
    ASSERT_GE(writer.Edit(), 0);
    ASSERT_GE(writer.SetBlob(2, 5, bytes), 0);
    ASSERT_GE(writer.Post(), 0) << Db.Error();
  }
  auto blobOf = [&](int key) {
    TTdbAccessor reader(*Db.Catalog().GetRelation(TTdbRltnIdx(Db.Catalog().FindRltnIdx(u"D"))), u"Reader");
    std::pair<int16_t, std::string> blob{-1, "no row"};
    for (int16_t r = reader.First(); r >= 0; r = reader.Next())
      if (reader.GetAsString(1) == U16(std::to_string(key))) {
        EXPECT_GE(reader.GetBlob(2, blob.second, blob.first), 0);
      }
    return blob;
  };
  ASSERT_EQ(Run("INSERT INTO D SELECT * FROM S"), 1) << Db.Error();
  EXPECT_EQ(blobOf(1), std::make_pair(int16_t(5), bytes));

  ASSERT_EQ(Run("INSERT INTO D VALUES (2, NULL)"), 1) << Db.Error();
  ASSERT_EQ(Run("UPDATE D SET B = (SELECT B FROM S WHERE K = 1) WHERE K = 2"), 1) << Db.Error();
  EXPECT_EQ(blobOf(2), std::make_pair(int16_t(5), bytes));

  ASSERT_EQ(PrepareSql(Stmt, "INSERT INTO D VALUES (3, :b)"), 0) << Db.Error();
  const TTdbDataType* type = source.GetColumnDef(2)->GetDataType()->GetNullableType(true);
  TTdbValue given;
  type->SetBytes(*given, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), 1000), {});
  given->BlobType = 7;
  ASSERT_EQ(Stmt.SetParamValue(u"b", *given, type), 0) << Db.Error();
  ASSERT_EQ(Stmt.Execute(), 1) << Db.Error();
  EXPECT_EQ(blobOf(3), std::make_pair(int16_t(7), bytes.substr(0, 1000)));
}

TEST_F(StatementTest, CorrelatedSetSubQueryReadsTheRowBeingChanged) {
  ASSERT_EQ(Run("CREATE TABLE T (ID INTEGER NOT NULL, N INTEGER, S VARCHAR(20)); CREATE INDEX TN ON T (N); "
                "CREATE TABLE U (K INTEGER, V VARCHAR(10)); INSERT INTO U VALUES (3, 'a'); "
                "INSERT INTO U VALUES (7, 'b'); INSERT INTO T (ID, N, S) VALUES (1, 5, 'q')"),
            3)
      << Db.Error();
  EXPECT_EQ(Run("INSERT INTO T (ID, N, S) SELECT K + 1000, K, V FROM U WHERE K = 3"), 1) << Db.Error();
  EXPECT_EQ(Run("UPDATE T SET N = (SELECT MAX(K) FROM U WHERE K < T.ID), S = 'c' WHERE S <> 'c'"), 2) << Db.Error();
  EXPECT_EQ(Query("SELECT ID, N, S FROM T ORDER BY ID"), (Rows{"1|NULL|c|", "1003|7|c|"}));
}

TEST_F(StatementTest, LockConflictGivesItsCodeAndHoldsNothing) {
  // The tables take their lock wait from the session when they are opened.
  Db.Services().SetLockingTimeout(50);
  ASSERT_EQ(Run("CREATE TABLE T (N INTEGER); INSERT INTO T VALUES (1)"), 1) << Db.Error();
  ASSERT_EQ(PrepareSql(Stmt, "UPDATE T SET N = 2"), 0) << Db.Error();
  // Another session of this process holds the table's write lock.
  TTdbLocalSession other;
  other.Initialize(2);
  other.GetCatalog().SetLocation(Db.Location);
  ASSERT_EQ(other.OpenDb(), 0);
  int16_t otherIdx = other.GetCatalog().TryOpenTable(u"T", u"", 15, false, false);
  ASSERT_GT(otherIdx, 0);
  TTdbRelation& held = *other.GetCatalog().GetRelation(TTdbRltnIdx(otherIdx));
  ASSERT_EQ(held.WaitWrite(), 0);
  EXPECT_EQ(Stmt.Execute(), KStmtLocksFailed);
  held.EndWrite();
  // Nothing of the failed attempt stays held: the other session writes, then this one.
  ASSERT_EQ(held.WaitWrite(), 0);
  held.EndWrite();
  other.CloseDb();
  EXPECT_EQ(Run("UPDATE T SET N = 2"), 1) << Db.Error();
  EXPECT_EQ(Query("SELECT N FROM T"), (Rows{"2|"}));
}

// ---------------------------------------------------------------------------
// Parameters and results.

TEST_F(StatementTest, ParametersBindByNameAndNullMatchesNothing) {
  ASSERT_EQ(Run("CREATE TABLE T (N INTEGER, S VARCHAR(10)); INSERT INTO T VALUES (1, 'a'); INSERT INTO T VALUES (2, 'b')"), 2);
  ASSERT_EQ(PrepareSql(Stmt, "SELECT S FROM T WHERE N = :n"), 0) << Db.Error();
  ASSERT_EQ(Stmt.SetParamValue(u"n", u"2", 1), 0);
  ASSERT_EQ(Stmt.Execute(), 0) << Db.Error();
  EXPECT_EQ(RowsOf(*Stmt.GetResult()), (Rows{"b|"}));
  ASSERT_EQ(Stmt.SetParamValue(u"n", u"", -1), 0);
  ASSERT_EQ(Stmt.Execute(), 0) << Db.Error();
  EXPECT_TRUE(RowsOf(*Stmt.GetResult()).empty());
  // Nor does its negation; a value bound again is read again.
  ASSERT_EQ(PrepareSql(Stmt, "SELECT S FROM T WHERE NOT (N = :n)"), 0) << Db.Error();
  for (const auto& [value, rows] : {std::pair{u"", Rows{}}, std::pair{u"1", Rows{"b|"}}, std::pair{u"", Rows{}}}) {
    ASSERT_EQ(Stmt.SetParamValue(u"n", value, *value ? 1 : -1), 0);
    ASSERT_EQ(Stmt.Execute(), 0) << Db.Error();
    EXPECT_EQ(RowsOf(*Stmt.GetResult()), rows);
  }

  Stmt.SetCompat(1);
  ASSERT_EQ(PrepareSql(Stmt, "SELECT N FROM T WHERE S = ?"), 0) << Db.Error();
  ASSERT_EQ(Stmt.SetParamValue(u"Param1", u"a", 1), 0);
  ASSERT_EQ(Stmt.Execute(), 0) << Db.Error();
  EXPECT_EQ(RowsOf(*Stmt.GetResult()), (Rows{"1|"}));
}

TEST_F(StatementTest, ResultOutlivesUnprepareAndTheStatement) {
  ASSERT_EQ(Run("CREATE TABLE T (N INTEGER); INSERT INTO T VALUES (1); INSERT INTO T VALUES (2)"), 2);
  std::shared_ptr<const TTdbQueryRows> kept;
  const int32_t relationsBefore = Db.Catalog().GetRelationCount();
  {
    TTdbStatement statement(Db.Catalog(), Db.Services());
    ASSERT_EQ(PrepareSql(statement, "SELECT N FROM T WHERE N > 0 ORDER BY N DESC"), 0);
    ASSERT_EQ(statement.Execute(), 0);
    kept = statement.GetResult();
    statement.Unprepare();
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(RowsOf(*kept), (Rows{"2|", "1|"}));
  EXPECT_EQ(Db.Catalog().GetRelationCount(), relationsBefore);
}

TEST_F(StatementTest, BareTableQueryIsLiveWhenAskedAndComputedOtherwise) {
  ASSERT_EQ(Run("CREATE TABLE Datas (NEV VARCHAR(20), K INTEGER); INSERT INTO Datas VALUES ('b', 1); "
                "INSERT INTO Datas VALUES ('a', 2)"),
            2);
  Stmt.SetRequestedCursor(2);
  ASSERT_EQ(Run("select * from Datas order by NEV"), 0) << Db.Error();
  const int16_t rltnIdx = Db.Catalog().FindRltnIdx(u"Datas");
  EXPECT_EQ(Stmt.GetResultRltnIdx(), rltnIdx);
  ASSERT_NE(Stmt.GetResultIndexNo(), KNoLiveIndex);
  EXPECT_FALSE(Stmt.GetResult());
  {
    // The index the view gives walks the rows in NEV order.
    TTdbAccessor walk(*Db.Catalog().GetRelation(TTdbRltnIdx(rltnIdx)), u"Walk");
    ASSERT_EQ(walk.SetAccess(Stmt.GetResultIndexNo(), false), 0);
    ASSERT_EQ(walk.First(), 0);
    EXPECT_EQ(walk.GetAsString(1), u"a");
  }
  Stmt.SetRequestedCursor(0);
  EXPECT_EQ(Query("select * from Datas order by NEV"), (Rows{"a|2|", "b|1|"}));
  EXPECT_EQ(Stmt.GetResultRltnIdx(), 0);
}

// A live search result holds the stored records {3, 10, 5} of ten. Another
// accessor deletes record 1 (the table moves record 10 into it) and then record 3
// (record 9 moves into it): every row left reads a record of the result, none
// names a record that is gone. An edit through the result reaches the table.
TEST_F(StatementTest, LiveResultFollowsDeletionsElsewhereAndEditsReachTheTable) {
  ASSERT_NO_FATAL_FAILURE(RunLiveSearchOverTenRows());
  EXPECT_FALSE(Stmt.GetResult());  // nothing copied
  ASSERT_EQ(Stmt.GetLiveRowCount(), 3);
  const int16_t resultIdx = Stmt.CreateResultRelation();
  ASSERT_GT(resultIdx, 0) << Db.Error();
  auto& result = dynamic_cast<TTdbLiveResult&>(*Db.Catalog().GetRelation(TTdbRltnIdx(resultIdx)));
  const int16_t tableIdx = Db.Catalog().FindRltnIdx(u"T");
  TTdbAccessor rows(result, u"Rows");
  TTdbAccessor table(*Db.Catalog().GetRelation(TTdbRltnIdx(tableIdx)), u"Elsewhere");
  auto names = [&] {
    std::vector<std::u16string> seen;
    for (int16_t r = rows.First(); r >= 0; r = rows.Next()) seen.push_back(rows.GetAsString(2));
    return seen;
  };
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"x3", u"x10", u"x5"}));

  // An edit of a memo through the result is in the stored row at once.
  ASSERT_EQ(rows.GotoRecord(2), 0);
  ASSERT_EQ(rows.Edit(), 0) << Db.Error();
  ASSERT_EQ(rows.SetMemo(3, u"edited"), 0) << Db.Error();
  ASSERT_EQ(rows.Post(), 0) << Db.Error();
  std::u16string memo;
  ASSERT_EQ(table.GotoRecord(10), 0);
  ASSERT_EQ(table.GetMemo(3, memo), 0);
  EXPECT_EQ(memo, u"edited");

  ASSERT_EQ(rows.GotoRecord(2), 0);  // stands on the old record 10 while it moves
  ASSERT_EQ(table.GotoRecord(1), 0);
  ASSERT_EQ(table.DeleteRecord(), 0) << Db.Error();
  EXPECT_EQ(result.GetBaseRecordNo(2), 1);
  EXPECT_EQ(rows.GetAsString(2), u"x10");
  ASSERT_EQ(table.GotoRecord(3), 0);
  ASSERT_EQ(table.DeleteRecord(), 0) << Db.Error();
  // Row 1 went; the last row took its number.
  EXPECT_EQ(result.GetRecordCount(), 2);
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"x5", u"x10"}));
  ASSERT_EQ(rows.GotoRecord(2), 0);
  ASSERT_EQ(rows.GetMemo(3, memo), 0);
  EXPECT_EQ(memo, u"edited");

  // A deletion through the result deletes the stored row.
  ASSERT_EQ(rows.GotoRecord(1), 0);
  ASSERT_EQ(rows.DeleteRecord(), 0) << Db.Error();
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"x10"}));
  Stmt.SetRequestedCursor(0);
  EXPECT_EQ(Query("SELECT NEV FROM T WHERE NEV LIKE 'x%'"), (Rows{"x10|"}));
}


// ---------------------------------------------------------------------------
// A prepared query executed again.

TEST_F(StatementDifferential, PreparedQueryTakesEachExecutionsValues) {
  const std::string schema[] = {"CREATE TABLE T (ID INTEGER, N INTEGER, S VARCHAR(10))",
                                "CREATE TABLE U (TID INTEGER, W VARCHAR(10))", "CREATE INDEX TI ON T (ID)",
                                "CREATE INDEX UT ON U (TID)"};
  for (const std::string& sql : schema) Write(sql);
  for (int i = 0; i < 40; ++i) {
    Write("INSERT INTO T VALUES (" + std::to_string((i * 17) % 40) + ", " + std::to_string(i % 7) + ", 's" +
          std::to_string(i) + "')");
    if (i % 3) Write("INSERT INTO U VALUES (" + std::to_string(i % 13) + ", 'w" + std::to_string(i) + "')");
  }
  struct Case {
    const char* Sql;
    std::vector<std::pair<int, int>> Values;  // :a and :b of each execution
  } cases[] = {
      {"SELECT S, N FROM T WHERE ID = :a", {{3, 0}, {17, 0}, {99, 0}, {3, 0}, {0, 0}}},
      {"SELECT ID, S FROM T WHERE ID >= :a AND ID < :b ORDER BY ID", {{5, 9}, {30, 45}, {9, 5}, {0, 3}, {-4, 1}}},
      {"SELECT T.ID, U.W FROM T INNER JOIN U ON U.TID = T.ID WHERE T.N = :a AND T.ID < :b ORDER BY T.ID, U.W",
       {{2, 40}, {6, 10}, {9, 40}, {0, 13}}},
      {"SELECT DISTINCT N FROM T WHERE ID > :a AND S <> 's' ORDER BY N DESC", {{35, 0}, {0, 0}, {39, 0}, {37, 0}}},
      {"SELECT COUNT(*), MAX(S) FROM T WHERE N = :a OR ID = :b", {{1, 2}, {8, 99}, {4, 4}}},
      // No index on N: the parameters are read again on each execution's rows.
      {"SELECT ID FROM T WHERE N <> :a AND :b > N AND NOT (N <= -:b) ORDER BY ID", {{3, 5}, {-1, 7}, {6, -3}, {3, 3}}},
      {"SELECT ID FROM T WHERE NOT (N < 2) AND NOT (N > :a) AND NOT (N = 4) AND NOT (:b <= N) ORDER BY ID",
       {{6, 6}, {3, 9}, {-1, 9}, {9, 0}}},
      {"SELECT T.ID, U.W FROM T, U WHERE U.TID = T.ID AND :a >= T.N AND U.TID < :b ORDER BY T.ID, U.W",
       {{0, 40}, {6, 5}, {-2147483647, 40}, {2147483647, 13}}},
  };
  Stmt.SetRequestedCursor(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    ASSERT_EQ(PrepareSql(Stmt, c.Sql), 0) << Db.Error();
    sqlite3_stmt* theirs = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(Lite, c.Sql, -1, &theirs, nullptr), SQLITE_OK);
    for (auto [a, b] : c.Values) {
      SCOPED_TRACE(std::to_string(a) + ", " + std::to_string(b));
      ASSERT_EQ(Stmt.SetParamValue(u"a", U16(std::to_string(a)), 1), 0);
      sqlite3_bind_int(theirs, sqlite3_bind_parameter_index(theirs, ":a"), a);
      if (int b_index = sqlite3_bind_parameter_index(theirs, ":b"); b_index > 0) {
        ASSERT_EQ(Stmt.SetParamValue(u"b", U16(std::to_string(b)), 1), 0);
        sqlite3_bind_int(theirs, b_index, b);
      }
      ASSERT_EQ(Stmt.Execute(), 0) << Db.Error();
      EXPECT_EQ(RowsOf(*Stmt.GetResult()), StepAll(theirs));
    }
    sqlite3_finalize(theirs);
  }
}

// Sub-queries of a prepared query, uncorrelated and correlated (one and two
// levels out), IN, EXISTS and scalar, executed again with new parameter values
// and after rows of the sub-queries' tables changed: each execution gives
// SQLite's rows, so nothing a sub-query computed in one execution or for one outer
// row is taken for another.
TEST_F(StatementDifferential, PreparedSubQueriesFollowEachExecution) {
  const std::string schema[] = {"CREATE TABLE T (ID INTEGER, N INTEGER, S VARCHAR(10))",
                                "CREATE TABLE U (K INTEGER, V VARCHAR(10))", "CREATE INDEX UK ON U (K)"};
  for (const std::string& sql : schema) Write(sql);
  for (int i = 0; i < 30; ++i) {
    Write("INSERT INTO T VALUES (" + std::to_string(i) + ", " + (i % 9 == 4 ? std::string("NULL") : std::to_string(i % 8)) +
          ", 's" + std::to_string(i % 4) + "')");
    if (i % 3 == 0) Write("INSERT INTO U VALUES (" + std::to_string(i % 10) + ", 'v" + std::to_string(i) + "')");
  }
  const char* queries[] = {
      "SELECT ID FROM T WHERE N IN (SELECT K FROM U WHERE K > :a) ORDER BY ID",
      "SELECT ID FROM T WHERE N NOT IN (SELECT K FROM U WHERE K <> :a) ORDER BY ID",
      "SELECT ID FROM T WHERE EXISTS (SELECT V FROM U WHERE U.K = T.N AND U.K > :a) ORDER BY ID",
      "SELECT ID FROM T WHERE NOT EXISTS (SELECT V FROM U WHERE U.K = T.N) AND ID > :a ORDER BY ID",
      "SELECT ID FROM T WHERE N > (SELECT AVG(K) FROM U WHERE K <> :a) ORDER BY ID",
      "SELECT ID, N FROM T t1 WHERE t1.N = (SELECT MAX(t2.N) FROM T t2 WHERE t2.S = t1.S AND t2.ID > :a) ORDER BY ID",
      "SELECT ID FROM T WHERE EXISTS (SELECT V FROM U WHERE U.K > :a AND EXISTS "
      "(SELECT S FROM T t3 WHERE t3.N = U.K AND t3.ID <> T.ID AND t3.S = T.S)) ORDER BY ID",
      "SELECT S, COUNT(*) FROM T WHERE N IN (SELECT K FROM U WHERE K >= :a) GROUP BY S ORDER BY S",
      "SELECT ID FROM T WHERE EXISTS (SELECT K FROM U WHERE U.K <= T.N GROUP BY K HAVING COUNT(*) > :a) ORDER BY ID",
      "SELECT ID FROM T WHERE NOT EXISTS (SELECT MAX(K) FROM U WHERE U.K = T.N + :a) ORDER BY ID",
      "SELECT ID FROM T WHERE EXISTS (SELECT DISTINCT V FROM U WHERE U.K = T.N) AND ID > :a ORDER BY ID",
  };
  // Rows of U and T change between executions, in both databases.
  const std::vector<std::string> writes = {"INSERT INTO U VALUES (5, 'x')", "DELETE FROM U WHERE K = 3",
                                           "UPDATE T SET N = 7 WHERE ID = 2", "INSERT INTO U VALUES (NULL, 'n')",
                                           "DELETE FROM U WHERE K = 6 OR K = 0"};
  for (const char* sql : queries) {
    ExpectPreparedRunsAgree(sql, {-1, 2, 5, 1, 4, 0}, writes);
    // Every query starts from the same rows.
    for (const char* sql : {"DELETE FROM U WHERE K = 5 OR K IS NULL", "INSERT INTO U VALUES (3, 'v3')",
                                   "INSERT INTO U VALUES (6, 'v6')", "INSERT INTO U VALUES (0, 'v0')",
                                   "UPDATE T SET N = 2 WHERE ID = 2"})
      WriteAside(sql);
  }
}

// Correlated EXISTS and uncorrelated IN over tables small enough to be answered
// from a set of the inner values: NULLs on either side, repeated inner keys,
// conditions on the inner table alone (one failing on a row only the gathering
// reads), a second outer reference, an inner table
// emptied and filled again between executions of the prepared query, and writes
// whose WHERE reads the very table they change (it sees the rows as they were
// before the first change). Each agrees with SQLite.
TEST_F(StatementDifferential, SemiJoinsFollowEachExecutionAndAgreeWithSqlite) {
  const std::string schema[] = {"CREATE TABLE T (ID INTEGER, N INTEGER, S VARCHAR(10))",
                                "CREATE TABLE U (K INTEGER, V VARCHAR(10), W INTEGER)", "CREATE INDEX UK ON U (K)"};
  for (const std::string& sql : schema) Write(sql);
  for (int i = 0; i < 24; ++i)
    Write("INSERT INTO T VALUES (" + std::to_string(i) + ", " + (i % 5 == 3 ? std::string("NULL") : std::to_string(i % 7)) +
          ", 's" + std::to_string(i % 3) + "')");
  const auto fillU = [&] {
    for (int i = 0; i < 12; ++i)
      Write("INSERT INTO U VALUES (" + (i % 6 == 5 ? std::string("NULL") : std::to_string(i % 4)) + ", 'v" +
            std::to_string(i) + "', " + std::to_string(i) + ")");
  };
  fillU();
  const char* queries[] = {
      "SELECT ID FROM T WHERE EXISTS (SELECT V FROM U WHERE U.K = T.N) ORDER BY ID",
      "SELECT ID FROM T WHERE NOT EXISTS (SELECT V FROM U WHERE T.N = U.K AND U.W > :a) ORDER BY ID",
      "SELECT ID FROM T WHERE EXISTS (SELECT * FROM U WHERE U.K = T.N AND (U.W < :a OR U.V = 'v9')) ORDER BY ID",
      "SELECT ID FROM T t1 WHERE EXISTS (SELECT DISTINCT u.V FROM U u WHERE u.K = t1.N AND u.W <> t1.ID + :a) ORDER BY ID",
      "SELECT ID FROM T WHERE EXISTS (SELECT V FROM U WHERE U.K = T.N) AND NOT EXISTS "
      "(SELECT V FROM U u2 WHERE u2.W = T.ID AND u2.K > :a) ORDER BY ID",
      // U's row of W 11 has no key, so no probe reads it; gathered, it would divide by zero.
      "SELECT ID FROM T WHERE EXISTS (SELECT V FROM U WHERE U.K = T.N AND 12 / (U.W - 11) < 0) ORDER BY ID",
      "SELECT ID FROM T WHERE N IN (SELECT K FROM U WHERE W > :a) ORDER BY ID",
      "SELECT ID FROM T WHERE N NOT IN (SELECT K FROM U WHERE W <> :a) ORDER BY ID",
      "SELECT ID FROM T WHERE N NOT IN (SELECT K FROM U WHERE K IS NOT NULL AND W > :a) ORDER BY ID",
      "SELECT ID FROM T WHERE ID IN (SELECT W FROM U WHERE U.K = T.N AND W > :a) ORDER BY ID",
      "SELECT ID FROM T WHERE ID - 1 NOT IN (SELECT W FROM U WHERE T.N = U.K AND U.V <> 'v3') AND ID > :a ORDER BY ID",
  };
  // The inner table changes between executions: a NULL key goes, a key repeats,
  // the table empties and fills again.
  const std::vector<std::string> writes = {"DELETE FROM U WHERE K IS NULL", "INSERT INTO U VALUES (6, 'x', 2)",
                                           "DELETE FROM U", "INSERT INTO U VALUES (NULL, 'n', 5)",
                                           "INSERT INTO U VALUES (2, 'y', 7)"};
  for (const char* sql : queries) {
    ExpectPreparedRunsAgree(sql, {0, 2, 4, 6, 8, 10}, writes);
    WriteAside("DELETE FROM U");
    fillU();
  }
  const char* selfWrites[] = {
      "UPDATE T SET S = 'hit' WHERE EXISTS (SELECT b.ID FROM T b WHERE b.N = T.ID AND b.S <> 'hit')",
      "DELETE FROM T WHERE NOT EXISTS (SELECT b.S FROM T b WHERE b.ID = T.N)",
      "DELETE FROM T WHERE EXISTS (SELECT b.S FROM T b WHERE b.N = T.ID)",
      "DELETE FROM T WHERE ID IN (SELECT N + 1 FROM T)",
  };
  for (const char* sql : selfWrites) {
    Write(sql);
    Compare("SELECT ID, N, S FROM T ORDER BY ID");
  }
}

// A scalar sub-query as a value: in arithmetic, in the select list, on both
// sides of a comparison and of BETWEEN, in HAVING, inside an IN list, with a sign,
// in SET and VALUES expressions; correlated or not, and NULL without rows. Reads
// and writes give SQLite's rows.
TEST_F(StatementDifferential, ScalarSubQueriesAsValuesAgreeWithSqlite) {
  for (const std::string& sql : {std::string("CREATE TABLE T (ID INTEGER, N INTEGER, S VARCHAR(10))"),
                                 std::string("CREATE TABLE U (K INTEGER, V VARCHAR(10))")})
    Write(sql);
  for (int i = 0; i < 20; ++i) {
    Write("INSERT INTO T VALUES (" + std::to_string(i) + ", " + (i % 7 == 3 ? std::string("NULL") : std::to_string(i % 6)) +
          ", 's" + std::to_string(i % 3) + "')");
    if (i % 4 == 0) Write("INSERT INTO U VALUES (" + std::to_string(i / 2) + ", 'v" + std::to_string(i) + "')");
  }
  const char* reads[] = {
      "SELECT ID, N * (SELECT MAX(K) FROM U) FROM T ORDER BY ID",
      "SELECT ID, (SELECT COUNT(*) FROM U WHERE U.K = T.N) FROM T ORDER BY ID",
      "SELECT ID, (SELECT V FROM U WHERE U.K = T.N + 100) FROM T ORDER BY ID",
      "SELECT ID, -(SELECT MIN(K) FROM U WHERE K > T.N) FROM T ORDER BY ID",
      "SELECT ID FROM T WHERE (SELECT MIN(K) FROM U) + N > (SELECT AVG(K) FROM U WHERE K < T.ID) ORDER BY ID",
      "SELECT ID FROM T WHERE (SELECT MAX(K) FROM U) - 4 = (SELECT MAX(t2.N) FROM T t2 WHERE t2.S = T.S) ORDER BY ID",
      "SELECT ID FROM T WHERE N BETWEEN (SELECT MIN(K) FROM U) + 1 AND (SELECT MAX(K) - 5 FROM U) ORDER BY ID",
      "SELECT ID FROM T WHERE ((SELECT MIN(K) FROM U) + 1) * 2 < N ORDER BY ID",
      "SELECT ID FROM T WHERE N IN ((SELECT MIN(K) FROM U), 5) ORDER BY ID",
      "SELECT S, SUM(N) FROM T GROUP BY S HAVING SUM(N) > (SELECT MAX(K) FROM U) + 10 ORDER BY S",
      "SELECT ID FROM T WHERE N * (SELECT COUNT(*) FROM U WHERE K > 100) IS NULL ORDER BY ID",
  };
  for (const char* sql : reads) Compare(sql);
  Write("UPDATE T SET N = N + (SELECT COUNT(*) FROM U WHERE U.K < T.N) WHERE ID < 10");
  Write("DELETE FROM T WHERE N * 2 > (SELECT MAX(K) FROM U) + ID");
  // A prepared INSERT reads the sub-query anew at each execution.
  const std::string insert = "INSERT INTO T VALUES ((SELECT MAX(ID) FROM T) + 1, (SELECT MIN(K) FROM U) * 2, 'new')";
  ASSERT_EQ(PrepareSql(Stmt, insert), 0) << Db.Error();
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(Stmt.Execute(), 1) << Db.Error();
    Changes(insert);
  }
  for (const char* sql : reads) Compare(sql);
  Compare("SELECT ID, N, S FROM T ORDER BY ID");
}

// A grouped query keeps the GROUP BY rule for scalar sub-queries: among the
// select elements one is refused (172, naming it) as a bare ungrouped column is,
// whatever it reads. In HAVING a sub-query may read the group's column (directly
// or two levels down); the groups it keeps agree with SQLite, also prepared once
// while the inner table changes between executions.
TEST_F(StatementDifferential, ScalarSubQueriesOfGroupedQueries) {
  Write("CREATE TABLE T (ID INTEGER, G INTEGER, H VARCHAR(5))");
  Write("CREATE TABLE T2 (G INTEGER, K INTEGER)");
  for (int i = 0; i < 16; ++i) {
    Write("INSERT INTO T VALUES (" + std::to_string(i) + ", " + (i % 6 == 5 ? std::string("NULL") : std::to_string(i % 4)) +
          ", 'h" + std::to_string(i % 3) + "')");
    if (i % 3 != 2) Write("INSERT INTO T2 VALUES (" + std::to_string(i % 5) + ", " + std::to_string(i * 7 % 11) + ")");
  }
  const char* reads[] = {
      "SELECT G, COUNT(*) FROM T GROUP BY G HAVING COUNT(*) > (SELECT COUNT(*) FROM T2 WHERE T2.G = T.G) - 2 ORDER BY G",
      "SELECT G, SUM(ID) FROM T GROUP BY G HAVING (SELECT MAX(K) FROM T2) > 3 ORDER BY G",
      "SELECT G, H FROM T GROUP BY G, H HAVING (SELECT MAX(K) FROM T2 WHERE T2.G = T.G AND T2.K > "
      "(SELECT MIN(K) FROM T2 t3 WHERE t3.G = T.G)) > 4 ORDER BY G, H",
  };
  for (const char* sql : reads) Compare(sql);
  const char* prepared =
      "SELECT G, COUNT(*) FROM T GROUP BY G HAVING COUNT(*) >= (SELECT COUNT(*) FROM T2 WHERE T2.G = T.G) ORDER BY G";
  ASSERT_EQ(PrepareQuery(Stmt, prepared), 0) << Db.Error();
  for (const char* write : {"", "DELETE FROM T2 WHERE G = 1", "INSERT INTO T2 VALUES (1, 3)", "DELETE FROM T2"}) {
    SCOPED_TRACE(write);
    if (*write) WriteAside(write);
    ASSERT_GE(Stmt.Execute(), 0) << Db.Error();
    EXPECT_EQ(RowsOf(*Stmt.GetResult()), Theirs(prepared));
  }
  Stmt.Unprepare();
  for (const char* sql : {"SELECT G, (SELECT MAX(K) FROM T2) FROM T GROUP BY G",
                          "SELECT G, (SELECT COUNT(*) FROM T2 WHERE T2.G = T.G) FROM T GROUP BY G",
                          "SELECT G, (SELECT COUNT(*) FROM T2 WHERE T2.K = T.ID) FROM T GROUP BY G",
                          "SELECT COUNT(*), (SELECT MAX(K) FROM T2) FROM T"}) {
    EXPECT_LT(Run(sql), 0) << sql;
    EXPECT_EQ(Db.Services().GetLastErrorCode(), 172) << sql << ": " << Db.Error();
    EXPECT_NE(Db.Error().find("(SELECT"), std::string::npos) << sql << ": " << Db.Error();
  }
}

// Sub-queries nested two deep whose innermost reads the outermost row, a text
// value, a parameter standing only inside a sub-query, and inner tables that empty
// and fill again between executions of the prepared query; then writes whose
// sub-queries read the very table they change. Each agrees with SQLite.
TEST_F(StatementDifferential, NestedScalarSubQueriesFollowOuterRowsAndEmptyTables) {
  for (const std::string& sql : {std::string("CREATE TABLE T (ID INTEGER, N INTEGER, S VARCHAR(10))"),
                                 std::string("CREATE TABLE U (K INTEGER, V VARCHAR(10))")})
    Write(sql);
  const auto fillU = [&] {
    for (int k = 0; k < 8; k += 2) Write("INSERT INTO U VALUES (" + std::to_string(k) + ", 'v" + std::to_string(k) + "')");
  };
  for (int i = 0; i < 12; ++i)
    Write("INSERT INTO T VALUES (" + std::to_string(i) + ", " + (i % 5 == 2 ? std::string("NULL") : std::to_string(i % 7)) +
          ", 's" + std::to_string(i % 3) + "')");
  fillU();
  const char* queries[] = {
      "SELECT ID, (SELECT COUNT(*) FROM U WHERE U.K < (SELECT MAX(t2.N) FROM T t2 WHERE t2.S = T.S)) FROM T ORDER BY ID",
      "SELECT ID, (SELECT MAX(V) FROM U WHERE U.K <= T.N) FROM T ORDER BY ID",
      "SELECT ID FROM T WHERE N = (SELECT MIN(K) FROM U WHERE K >= (SELECT MIN(t2.N) FROM T t2 WHERE t2.ID > T.ID)) "
      "ORDER BY ID",
      "SELECT ID, (SELECT V FROM U WHERE U.K = :a) FROM T WHERE ID < 4 ORDER BY ID",
      "SELECT ID FROM T WHERE EXISTS (SELECT K FROM U WHERE K = (SELECT MAX(t2.N) FROM T t2 WHERE t2.S = T.S)) "
      "ORDER BY ID",
      "SELECT S, MAX(N) + (SELECT COUNT(*) FROM U WHERE K > 1) FROM T GROUP BY S ORDER BY S",
  };
  for (const char* sql : queries) {
    // Full, emptied, filled again with other keys, then as at the start.
    ExpectPreparedRunsAgree(sql, {2, 3, 4, 5}, {"DELETE FROM U", "INSERT INTO U VALUES (3, 'w3')", "DELETE FROM U"});
    fillU();
  }
  // Writes reading the table they change: an uncorrelated value is taken once,
  // before the first row changes; texts reach the stored rows whole.
  const char* writes[] = {
      "UPDATE T SET N = (SELECT SUM(N) FROM T) WHERE ID < 4",
      "UPDATE T SET N = (SELECT MAX(N) FROM T) - ID WHERE S = 's1'",
      "UPDATE U SET V = (SELECT MAX(S) FROM T WHERE T.N = U.K)",
      "INSERT INTO U SELECT ID + 100, (SELECT MAX(V) FROM U) FROM T WHERE ID < 3",
      "DELETE FROM T WHERE N > (SELECT AVG(N) FROM T)",
  };
  for (const char* sql : writes) {
    Write(sql);
    Compare("SELECT ID, N, S FROM T ORDER BY ID");
    Compare("SELECT K, V FROM U ORDER BY K");
  }
}

// A scalar sub-query of more than one row has no value to give: the statement
// fails with error 161 and changes nothing. One of two columns is error 57.
// An AUTOINC column has no NULL of its own kind (its 0 reads as NULL): on the empty
// side of an outer join, and as the bound of an index range read before the
// table it comes from stands on a row, it reads NULL instead of failing.
TEST_F(StatementDifferential, AnAutoincColumnReadsNullWhereItsTableHasNoRow) {
  ASSERT_EQ(Run("CREATE TABLE K (ID INTEGER, A AUTOINC)"), 0) << Db.Error();
  Changes("CREATE TABLE K (ID INTEGER, A INTEGER)");
  ASSERT_EQ(Run("CREATE INDEX KA ON K (A)"), 0) << Db.Error();
  for (const char* sql : {"CREATE TABLE L (ID INTEGER, S SMALLINT)", "INSERT INTO L VALUES (1, 2)",
                          "INSERT INTO L VALUES (2, NULL)", "INSERT INTO L VALUES (3, 0)", "INSERT INTO L VALUES (4, 3)"})
    Write(sql);
  for (int id = 1; id <= 3; ++id) {
    ASSERT_EQ(Run("INSERT INTO K (ID) VALUES (" + std::to_string(id) + ")"), 1) << Db.Error();
    Changes("INSERT INTO K VALUES (" + std::to_string(id) + ", " + std::to_string(id) + ")");
  }
  Stmt.SetRequestedCursor(0);
  for (const char* sql : {"SELECT L.ID, K.A FROM L LEFT JOIN K ON K.ID = L.ID + 1 ORDER BY L.ID",
                          "SELECT L.ID FROM L LEFT JOIN K ON K.ID = L.ID + 1 WHERE K.A IS NULL ORDER BY L.ID",
                          "SELECT L.ID, K.A FROM K RIGHT JOIN L ON K.A = L.S ORDER BY L.ID",
                          "SELECT K.ID, L.ID FROM K, L WHERE K.A > L.S ORDER BY K.ID, L.ID",
                          // A value with no row to come from: an aggregate over none, a scalar
                          // sub-query that finds none, the other side of a union.
                          "SELECT MAX(A), MIN(A), SUM(A) FROM K WHERE ID > 100",
                          "SELECT L.ID, (SELECT A FROM K WHERE ID = 999) FROM L ORDER BY L.ID",
                          "SELECT L.ID FROM L WHERE S = (SELECT A FROM K WHERE ID = 999)",
                          "SELECT A FROM K WHERE ID = 1 UNION SELECT NULL FROM L ORDER BY 1",
                          "SELECT ID, CASE WHEN ID = 2 THEN A END FROM K ORDER BY ID"})
    Compare(sql);
}

TEST_F(StatementTest, ScalarSubQueryOfSeveralRowsOrColumnsFails) {
  for (const char* sql : {"CREATE TABLE T (ID INTEGER, N INTEGER)", "INSERT INTO T VALUES (1, 10)",
                          "INSERT INTO T VALUES (2, 20)"})
    ASSERT_GE(Run(sql), 0) << Db.Error();
  struct Case {
    const char* Sql;
    int16_t Code;
  } cases[] = {
      {"SELECT ID, (SELECT N FROM T) FROM T", 161},
      {"SELECT ID FROM T WHERE N = (SELECT N FROM T) + 0", 161},
      {"SELECT ID FROM T WHERE N > (SELECT N FROM T WHERE N > 5)", 161},
      {"UPDATE T SET N = (SELECT N FROM T t2) + 1", 161},
      {"UPDATE T SET N = (SELECT N FROM T t2)", 161},
      {"INSERT INTO T VALUES (3, (SELECT N FROM T))", 161},
      {"SELECT ID, (SELECT ID, N FROM T WHERE ID = 1) FROM T", 57},
  };
  for (const Case& c : cases) {
    EXPECT_LT(Run(c.Sql), 0) << c.Sql;
    EXPECT_EQ(Db.Services().GetLastErrorCode(), c.Code) << c.Sql << ": " << Db.Error();
  }
  EXPECT_EQ(Query("SELECT ID, N FROM T ORDER BY ID"), (Rows{"1|10|", "2|20|"}));
  // One row is a value: the same texts with a single row.
  EXPECT_EQ(Query("SELECT ID, (SELECT N FROM T WHERE ID = 2) - N FROM T ORDER BY ID"), (Rows{"1|10|", "2|0|"}));
}

// The table of a computed result is kept by its prepared statement: executed
// again with rows of the same columns, the table nobody else reads is emptied and
// filled again (the same relation, only the new rows). One a reader still has
// open keeps that reader's rows, and the next result gets a table of its own.
// Unprepare lets every such table go once its readers close.
TEST_F(StatementTest, ResultTableIsFilledAgainWhenNoOneReadsIt) {
  for (const char* sql : {"CREATE TABLE T (ID INTEGER, S VARCHAR(10))", "INSERT INTO T VALUES (1, 'a')",
                          "INSERT INTO T VALUES (2, 'b')", "INSERT INTO T VALUES (3, 'c')"})
    ASSERT_GE(Run(sql), 0) << Db.Error();
  TTdbStatement query(Db.Catalog(), Db.Services());
  ASSERT_EQ(PrepareQuery(query, "SELECT S, ID * 10 FROM T WHERE ID >= :lo ORDER BY 2 DESC"), 0) << Db.Error();
  const int baseline = [&] {
    int open = 0;
    for (int i = 1; i <= 255; ++i) open += Db.Catalog().GetRelation(TTdbRltnIdx(i)) != nullptr;
    return open;
  }();
  auto execute = [&](int lo) {
    EXPECT_EQ(query.SetParamValue(u"lo", U16(std::to_string(lo)), 1), 0);
    EXPECT_EQ(query.Execute(), 0) << Db.Error();
    int16_t rltnIdx = query.CreateResultRelation();
    EXPECT_GT(rltnIdx, 0) << Db.Error();
    return rltnIdx;
  };
  auto rowsOf = [&](int16_t rltnIdx) {
    Rows seen;
    TTdbAccessor reader(*Db.Catalog().GetRelation(TTdbRltnIdx(rltnIdx)), u"Reader");
    for (int16_t r = reader.First(); r >= 0; r = reader.Next())
      seen.push_back(U8(reader.GetAsString(1)) + "|" + U8(reader.GetAsString(2)));
    return seen;
  };
  const int16_t first = execute(1);
  EXPECT_EQ(rowsOf(first), (Rows{"c|30", "b|20", "a|10"}));
  const int16_t again = execute(2);
  EXPECT_EQ(again, first);
  EXPECT_EQ(rowsOf(again), (Rows{"c|30", "b|20"}));
  {
    // A reader holds the table: the next result is a table of its own.
    TTdbAccessor held(*Db.Catalog().GetRelation(TTdbRltnIdx(again)), u"Held");
    const int16_t other = execute(3);
    EXPECT_NE(other, again);
    EXPECT_EQ(rowsOf(other), (Rows{"c|30"}));
    EXPECT_EQ(rowsOf(again), (Rows{"c|30", "b|20"}));
  }
  Db.Catalog().CloseUnneededTables(true, false);
  query.Unprepare();
  int open = 0;
  for (int i = 1; i <= 255; ++i) open += Db.Catalog().GetRelation(TTdbRltnIdx(i)) != nullptr;
  EXPECT_LE(open, baseline);
}

TEST_F(StatementTest, PreparedQueryFollowsDefinitionsChangedByAnotherStatement) {
  ASSERT_EQ(Run("CREATE TABLE T (X VARCHAR(5), N INTEGER, S VARCHAR(10)); INSERT INTO T VALUES ('x', 1, 'a'); "
                "INSERT INTO T VALUES ('x', 2, 'b'); INSERT INTO T VALUES ('x', 1, 'c'); "
                "INSERT INTO T VALUES ('x', 3, 'd'); CREATE INDEX TN ON T (N)"),
            4)
      << Db.Error();
  TTdbStatement prepared(Db.Catalog(), Db.Services());
  ASSERT_EQ(PrepareQuery(prepared, "SELECT S FROM T WHERE N = :n ORDER BY S"), 0) << Db.Error();
  struct Step {
    const char* Change;  // through the other statement
    int N;
    Rows Expected;
  } steps[] = {
      {"", 1, {"a|", "c|"}},
      {"DROP INDEX T.TN", 2, {"b|"}},  // the index the plan walked
      {"CREATE INDEX TNS ON T (N DESC, S)", 1, {"a|", "c|"}},
      {"DROP INDEX T.TNS", 3, {"d|"}},
      {"ALTER TABLE T DROP COLUMN X", 3, {"d|"}},  // the columns move in the record
      {"ALTER TABLE T MODIFY S S VARCHAR(30)", 1, {"a|", "c|"}},
      {"UPDATE T SET S = 'hosszabb szoveg' WHERE S = 'a'", 1, {"c|", "hosszabb szoveg|"}},
      {"ALTER TABLE T ADD Z INTEGER", 2, {"b|"}},
      {"INSERT INTO T (N, S) VALUES (2, 'e')", 2, {"b|", "e|"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Change);
    if (*step.Change) { ASSERT_GE(Run(step.Change), 0) << Db.Error(); }
    EXPECT_EQ(ExecuteWith(prepared, {{u"n", step.N}}), step.Expected);
  }
}

// Sub-queries of a prepared query are planned once: a change to the inner table's
// definitions between executions (an index made or dropped, columns moved or
// added) gives the rows a query prepared afresh gives.
TEST_F(StatementTest, PreparedSubQueriesFollowDefinitionsOfTheirInnerTable) {
  ASSERT_GE(Run("CREATE TABLE T (ID INTEGER, N INTEGER); CREATE TABLE U (X VARCHAR(5), K INTEGER, V VARCHAR(10))"), 0)
      << Db.Error();
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(Run("INSERT INTO T VALUES (" + std::to_string(i) + ", " + std::to_string(i % 5) + ")"), 1) << Db.Error();
    if (i % 2) {
      ASSERT_EQ(Run("INSERT INTO U VALUES ('x', " + std::to_string(i % 4) + ", 'v" + std::to_string(i) + "')"), 1);
    }
  }
  const char* sql =
      "SELECT ID, (SELECT MAX(V) FROM U WHERE U.K = T.N) FROM T "
      "WHERE N IN (SELECT K FROM U WHERE K >= :a) OR EXISTS (SELECT V FROM U WHERE U.K = T.N + :a) ORDER BY ID";
  TTdbStatement prepared(Db.Catalog(), Db.Services());
  ASSERT_EQ(PrepareQuery(prepared, sql), 0) << Db.Error();
  const char* changes[] = {"",
                           "CREATE INDEX UK ON U (K)",
                           "CREATE INDEX UKV ON U (K DESC, V)",
                           "DROP INDEX U.UK",
                           "ALTER TABLE U DROP COLUMN X",
                           "UPDATE U SET V = 'masik' WHERE K = 1",
                           "ALTER TABLE U ADD Z INTEGER",
                           "DROP INDEX U.UKV",
                           "INSERT INTO U (K, V) VALUES (4, 'uj')"};
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    if (*change) { ASSERT_GE(Run(change), 0) << Db.Error(); }
    for (int a : {0, 2}) {
      const Rows kept = ExecuteWith(prepared, {{u"a", a}});
      std::string fresh = sql;
      fresh.replace(fresh.find(":a"), 2, std::to_string(a));
      fresh.replace(fresh.find(":a"), 2, std::to_string(a));
      EXPECT_EQ(kept, Query(fresh)) << "a = " << a;
    }
  }
}

// A scalar sub-query's value takes the width its column has when the prepared
// query runs, not the one it had when prepared: a wider text is not cut, alone or
// inside an expression.
TEST_F(StatementTest, PreparedScalarSubQueryTakesTheWidenedColumnOfItsInnerTable) {
  ASSERT_GE(Run("CREATE TABLE T (ID INTEGER, N INTEGER); CREATE TABLE U (K INTEGER, V VARCHAR(10))"), 0) << Db.Error();
  ASSERT_EQ(Run("INSERT INTO T VALUES (1, 7)"), 1) << Db.Error();
  ASSERT_EQ(Run("INSERT INTO U VALUES (7, 'rovid')"), 1) << Db.Error();
  const char* queries[] = {"SELECT ID, (SELECT MAX(V) FROM U WHERE U.K = T.N) FROM T",
                           "SELECT ID, '<' || (SELECT MAX(V) FROM U WHERE U.K = T.N) || '>' FROM T"};
  std::vector<std::unique_ptr<TTdbStatement>> prepared;
  for (const char* sql : queries) {
    prepared.push_back(std::make_unique<TTdbStatement>(Db.Catalog(), Db.Services()));
    ASSERT_EQ(PrepareQuery(*prepared.back(), sql), 0) << Db.Error();
    ASSERT_EQ(prepared.back()->Execute(), 0) << Db.Error();
  }
  ASSERT_GE(Run("ALTER TABLE U MODIFY V V VARCHAR(30)"), 0) << Db.Error();
  ASSERT_EQ(Run("UPDATE U SET V = 'hosszabb szoveg'"), 1) << Db.Error();
  const Rows expected[] = {{"1|hosszabb szoveg|"}, {"1|<hosszabb szoveg>|"}};
  for (size_t q = 0; q < prepared.size(); ++q) {
    SCOPED_TRACE(queries[q]);
    ASSERT_EQ(prepared[q]->Execute(), 0) << Db.Error();
    EXPECT_EQ(RowsOf(*prepared[q]->GetResult()), expected[q]);
    EXPECT_EQ(Query(queries[q]), expected[q]);  // as a freshly prepared query gives
  }
}

// A scalar sub-query among the values of a prepared INSERT or UPDATE reads its
// inner table as it is when the statement runs: after the columns moved and the
// text column was widened, the value is the whole new text, as a fresh statement
// writes it, alone or inside an expression.
TEST_F(StatementTest, PreparedWritesWithScalarSubQueriesFollowTheirInnerTable) {
  ASSERT_GE(Run("CREATE TABLE T (ID INTEGER, S VARCHAR(40)); CREATE TABLE U (X VARCHAR(5), K INTEGER, V VARCHAR(10))"),
            0)
      << Db.Error();
  ASSERT_EQ(Run("INSERT INTO T VALUES (1, NULL)"), 1) << Db.Error();
  ASSERT_EQ(Run("INSERT INTO U VALUES ('x', 1, 'rovid')"), 1) << Db.Error();
  struct Case {
    const char* Sql;
    const char* Written;  // the row the statement writes, read back
    const char* Expected;
  };
  const Case cases[] = {
      {"UPDATE T SET S = (SELECT MAX(V) FROM U WHERE U.K = T.ID) WHERE ID = 1", "SELECT S FROM T WHERE ID = 1",
       "hosszabb szoveg|"},
      {"UPDATE T SET S = '<' || (SELECT MAX(V) FROM U WHERE U.K = T.ID) || '>' WHERE ID = 1",
       "SELECT S FROM T WHERE ID = 1", "<hosszabb szoveg>|"},
      {"INSERT INTO T VALUES (9, (SELECT MAX(V) FROM U))", "SELECT S FROM T WHERE ID = 9", "hosszabb szoveg|"},
      {"INSERT INTO T VALUES (9, '<' || (SELECT V FROM U WHERE K = 1) || '>')", "SELECT S FROM T WHERE ID = 9",
       "<hosszabb szoveg>|"},
  };
  std::vector<std::unique_ptr<TTdbStatement>> prepared;
  for (const Case& c : cases) {
    prepared.push_back(std::make_unique<TTdbStatement>(Db.Catalog(), Db.Services()));
    ASSERT_EQ(PrepareSql(*prepared.back(), c.Sql), 0) << c.Sql << ": " << Db.Error();
    ASSERT_EQ(prepared.back()->Execute(), 1) << c.Sql << ": " << Db.Error();
    ASSERT_GE(Run("DELETE FROM T WHERE ID = 9"), 0) << Db.Error();
  }
  ASSERT_GE(Run("ALTER TABLE U DROP COLUMN X"), 0) << Db.Error();  // the columns move in the record
  ASSERT_GE(Run("ALTER TABLE U MODIFY V V VARCHAR(30)"), 0) << Db.Error();
  ASSERT_EQ(Run("UPDATE U SET V = 'hosszabb szoveg'"), 1) << Db.Error();
  for (size_t i = 0; i < prepared.size(); ++i) {
    SCOPED_TRACE(cases[i].Sql);
    ASSERT_GE(Run("DELETE FROM T WHERE ID = 9"), 0) << Db.Error();
    ASSERT_EQ(prepared[i]->Execute(), 1) << Db.Error();
    EXPECT_EQ(Query(cases[i].Written), Rows{cases[i].Expected});
  }
  // The column read is gone: each fails with the unknown column, writing nothing.
  ASSERT_GE(Run("ALTER TABLE U DROP COLUMN V"), 0) << Db.Error();
  const Rows before = Query("SELECT ID, S FROM T ORDER BY ID");
  for (size_t i = 0; i < prepared.size(); ++i) {
    SCOPED_TRACE(cases[i].Sql);
    EXPECT_LT(prepared[i]->Execute(), 0);
    EXPECT_EQ(Db.Services().GetLastErrorCode(), 50) << Db.Error();
  }
  EXPECT_EQ(Query("SELECT ID, S FROM T ORDER BY ID"), before);
}

// The other process: executes SQL (argument "sql") against the database of
// argument "db" in a session of its own.
void RunSqlElsewhere() {
  TTdbLocalSession session;
  session.Initialize(1);
  session.GetServices().SetLockingTimeout(5000);
  session.GetCatalog().SetLocation(U16(proctest::Arg("db")));
  ASSERT_EQ(session.OpenDb(), 0) << U8(session.GetServices().GetLastErrorMsg());
  {
    TTdbStatement stmt(session.GetCatalog(), session.GetServices());
    ASSERT_GE(RunSql(stmt, proctest::Arg("sql")), 0) << ErrorOf(stmt);
  }
  ASSERT_EQ(session.CloseDb(), 0);
}

// The other process's exit status (0: the SQL ran).
int InOtherProcess(const std::u16string& location, const std::string& sql) {
  return proctest::RunInChild(RunSqlElsewhere, {{"db", U8(location)}, {"sql", sql}});
}

TEST_F(StatementTest, PreparedQuerySeesRowsAnotherSessionOrProcessChanged) {
  ASSERT_EQ(Run("CREATE TABLE T (ID INTEGER, S VARCHAR(10)); CREATE INDEX TID ON T (ID); "
                "INSERT INTO T VALUES (1, 'a'); INSERT INTO T VALUES (2, 'b'); INSERT INTO T VALUES (3, 'c')"),
            3)
      << Db.Error();
  TTdbStatement prepared(Db.Catalog(), Db.Services());
  ASSERT_EQ(PrepareQuery(prepared, "SELECT S, ID FROM T WHERE ID >= :lo ORDER BY ID"), 0) << Db.Error();
  auto run = [&](int lo) { return ExecuteWith(prepared, {{u"lo", lo}}); };
  EXPECT_EQ(run(2), (Rows{"b|2|", "c|3|"}));

  // Another session of this process.
  TTdbLocalSession other;
  other.Initialize(2);
  other.GetCatalog().SetLocation(Db.Location);
  ASSERT_EQ(other.OpenDb(), 0);
  {
    TTdbStatement stmt(other.GetCatalog(), other.GetServices());
    ASSERT_EQ(PrepareSql(stmt, "INSERT INTO T VALUES (4, 'd'); DELETE FROM T WHERE ID = 2"), 0);
    ASSERT_EQ(stmt.Execute(), 2) << U8(other.GetServices().GetLastErrorMsg());
  }
  other.CloseDb();
  EXPECT_EQ(run(2), (Rows{"c|3|", "d|4|"}));

  // Another process: rows, then indexes. The index the plan walks cannot be
  // dropped while this process has the table open (103); one made there is
  // followed here.
  ASSERT_EQ(InOtherProcess(Db.Location, "INSERT INTO T VALUES (5, 'e'); UPDATE T SET S = 'C' WHERE ID = 3"), 0);
  EXPECT_EQ(run(3), (Rows{"C|3|", "d|4|", "e|5|"}));
  EXPECT_NE(InOtherProcess(Db.Location, "DROP INDEX T.TID"), 0);
  ASSERT_EQ(InOtherProcess(Db.Location, "CREATE INDEX TS ON T (S)"), 0);
  EXPECT_EQ(run(1), (Rows{"a|1|", "C|3|", "d|4|", "e|5|"}));
}

// Prepared queries whose sub-queries are answered from a set of the inner values
// (a correlated EXISTS, an uncorrelated IN of integers) or whose order an index
// range answers, executed again after another process added rows to the inner
// table (NULL keys, keys of both extremes), removed them and emptied it, and
// added an outer row: each execution gives SQLite's rows.
TEST_F(StatementDifferential, PreparedSetAnswersFollowRowsAnotherProcessChanged) {
  const char* schema[] = {"CREATE TABLE O (ID INTEGER, S SMALLINT, B BIGINT)", "CREATE TABLE I (K SMALLINT, L BIGINT)",
                          "CREATE INDEX OS ON O (S)", "CREATE INDEX IK ON I (K)"};
  for (const char* sql : schema) Write(sql);
  for (int i = 0; i < 12; ++i)
    Write("INSERT INTO O VALUES (" + std::to_string(i) + ", " + (i % 5 == 4 ? "NULL" : std::to_string(i % 4 - 1)) +
          ", " + (i % 6 == 5 ? "NULL" : std::to_string(i % 3)) + ")");
  Write("INSERT INTO I VALUES (0, 1)");
  const char* queries[] = {
      "SELECT ID FROM O WHERE EXISTS (SELECT * FROM I WHERE I.K = O.S) ORDER BY ID",
      "SELECT ID FROM O WHERE NOT EXISTS (SELECT * FROM I WHERE I.L = O.B AND I.K IS NOT NULL) ORDER BY ID",
      "SELECT ID FROM O WHERE B IN (SELECT L FROM I) ORDER BY ID",
      "SELECT ID FROM O WHERE S NOT IN (SELECT K FROM I) ORDER BY ID",
      "SELECT S, ID FROM O WHERE S >= -1 AND EXISTS (SELECT * FROM I WHERE I.K = O.S) ORDER BY S, ID",
      "SELECT ID FROM O WHERE B IN (SELECT L FROM I WHERE I.K = O.S) ORDER BY ID",
      "SELECT ID FROM O WHERE B NOT IN (SELECT L FROM I WHERE O.S = I.K) ORDER BY ID",
  };
  const std::string writes[] = {"INSERT INTO I VALUES (2, 2)", "INSERT INTO I VALUES (NULL, NULL)",
                                "INSERT INTO I VALUES (-32768, 9223372036854775807)", "DELETE FROM I WHERE K IS NULL",
                                "INSERT INTO O VALUES (20, -32768, 9223372036854775807)", "DELETE FROM I"};
  std::vector<std::unique_ptr<TTdbStatement>> prepared;
  ASSERT_NO_FATAL_FAILURE(PrepareEach(queries, prepared));
  auto expectSqlitesRows = [&](const std::string& after) {
    for (size_t q = 0; q < prepared.size(); ++q) {
      ASSERT_EQ(prepared[q]->Execute(), 0) << queries[q] << ": " << Db.Error();
      EXPECT_EQ(RowsOf(*prepared[q]->GetResult()), Theirs(queries[q])) << queries[q] << " after " << after;
    }
  };
  expectSqlitesRows("nothing");
  for (const std::string& write : writes) {
    ASSERT_EQ(InOtherProcess(Db.Location, write), 0) << write;
    Changes(write);
    expectSqlitesRows(write);
  }
}

// Prepared writes whose sub-queries read another table: the inner rows change
// between Prepare and each execution, through another statement or another
// process, and each execution reads them as they are then (the run that bound a
// sub-query at Prepare read the rows of that moment): the table is SQLite's.
TEST_F(StatementDifferential, PreparedWritesReadTheirSubQueriesAsEachExecutionFindsThem) {
  for (const char* sql : {"CREATE TABLE T (ID INTEGER, N INTEGER)", "CREATE TABLE U (K INTEGER)"}) Write(sql);
  for (int i = 0; i < 8; ++i) Write("INSERT INTO T VALUES (" + std::to_string(i) + ", " + std::to_string(i % 4) + ")");
  Write("INSERT INTO U VALUES (1)");
  const char* writes[] = {
      "INSERT INTO T VALUES (100, (SELECT MAX(K) FROM U))",
      "INSERT INTO T SELECT ID + 200, N FROM T WHERE N IN (SELECT K FROM U) AND ID < 8",
      "UPDATE T SET N = (SELECT MIN(K) FROM U) + 10 WHERE ID = 0",
      "UPDATE T SET N = N + 20 WHERE N NOT IN (SELECT K FROM U) AND ID < 8",
      "DELETE FROM T WHERE EXISTS (SELECT K FROM U WHERE K > 2) AND ID >= 200",
  };
  int key = 2;
  for (const char* sql : writes) {
    SCOPED_TRACE(sql);
    TTdbStatement prepared(Db.Catalog(), Db.Services());
    ASSERT_EQ(PrepareSql(prepared, sql), 0) << Db.Error();
    for (bool elsewhere : {false, true}) {
      const std::string change = "INSERT INTO U VALUES (" + std::to_string(key++) + ")";
      if (elsewhere) {
        ASSERT_EQ(InOtherProcess(Db.Location, change), 0);
        Changes(change);
      } else {
        WriteAside(change);
      }
      EXPECT_EQ(prepared.Execute(), Changes(sql)) << Db.Error();
      Compare("SELECT ID, N FROM T ORDER BY ID, N");
    }
  }
}

// Prepared queries answered from a set of the inner values (a correlated EXISTS
// gathered once the probes outgrow the inner table, an uncorrelated IN) follow
// every change of the inner table's definition between executions: its key
// column moved by an ALTER, a column added, its type changed, the table dropped
// and made anew with its columns in another order and other rows. Each
// execution gives the rows the same query prepared afresh gives.
TEST_F(StatementTest, PreparedSetAnswersFollowDefinitionsOfTheirInnerTable) {
  ASSERT_GE(Run("CREATE TABLE T (ID INTEGER, N INTEGER); CREATE TABLE U (X VARCHAR(5), K INTEGER, V INTEGER)"), 0)
      << Db.Error();
  for (int i = 0; i < 40; ++i) {
    const std::string n = i % 9 == 8 ? "NULL" : std::to_string(i % 7);
    ASSERT_EQ(Run("INSERT INTO T VALUES (" + std::to_string(i) + ", " + n + ")"), 1) << Db.Error();
  }
  const auto fillU = [&](int from) {
    for (int i = from; i < from + 8; ++i) {
      const std::string k = i % 6 == 5 ? "NULL" : std::to_string(i % 5);
      ASSERT_EQ(Run("INSERT INTO U (K, V) VALUES (" + k + ", " + std::to_string(i) + ")"), 1) << Db.Error();
    }
  };
  fillU(0);
  const char* queries[] = {
      "SELECT ID FROM T WHERE EXISTS (SELECT V FROM U WHERE U.K = T.N) ORDER BY ID",
      "SELECT ID FROM T WHERE NOT EXISTS (SELECT V FROM U WHERE T.N = U.K AND U.V > 3) ORDER BY ID",
      "SELECT ID FROM T WHERE N IN (SELECT K FROM U WHERE V > 2) ORDER BY ID",
      "SELECT ID FROM T WHERE N NOT IN (SELECT K FROM U WHERE K IS NOT NULL) ORDER BY ID",
  };
  std::vector<std::unique_ptr<TTdbStatement>> prepared;
  ASSERT_NO_FATAL_FAILURE(PrepareEach(queries, prepared));
  const char* changes[] = {"",
                           "ALTER TABLE U DROP COLUMN X",  // K moves in the record
                           "UPDATE U SET K = K + 1 WHERE V > 4",
                           "ALTER TABLE U ADD Y INTEGER",
                           "ALTER TABLE U MODIFY K K SMALLINT",
                           "CREATE INDEX UK ON U (K)",
                           "DROP TABLE U",
                           "CREATE TABLE U (V INTEGER, Y VARCHAR(3), K BIGINT)"};
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    if (*change) { ASSERT_GE(Run(change), 0) << Db.Error(); }
    if (std::string(change).rfind("CREATE TABLE", 0) == 0) fillU(3);
    if (std::string(change) == "DROP TABLE U") continue;
    for (size_t q = 0; q < prepared.size(); ++q) {
      ASSERT_EQ(prepared[q]->Execute(), 0) << queries[q] << ": " << Db.Error();
      const Rows kept = RowsOf(*prepared[q]->GetResult());
      EXPECT_EQ(kept, Query(queries[q])) << queries[q];
    }
  }
}

// One process walks an index through a prepared query while another tries to drop
// that index (refused while the table is open here) and makes one of its own: the
// walker reads the right rows, and neither its later work nor its close hands a
// third process a table whose list names an index file that is gone.
TEST(OtherProcess, IndexChangesElsewhereLeaveTheTableOpenable) {
  for (bool singleFile : {false, true}) {
    SCOPED_TRACE(singleFile ? "single-file database" : "directory database");
    SessionFixture db(singleFile);
    TTdbStatement stmt(db.Catalog(), db.Services());
    stmt.SetRequestedCursor(0);
    ASSERT_EQ(RunSql(stmt, "CREATE TABLE T (ID INTEGER, N VARCHAR(10)); CREATE INDEX TID ON T (ID); "
                        "INSERT INTO T VALUES (1, 'menta'); INSERT INTO T VALUES (2, 'zsalya')"),
              2)
        << db.Error();
    TTdbStatement walker(db.Catalog(), db.Services());
    ASSERT_EQ(PrepareQuery(walker, "SELECT N FROM T WHERE ID = :id"), 0) << db.Error();
    auto walk = [&](int id) { return ExecuteWith(walker, {{u"id", id}}); };
    ASSERT_EQ(walk(1), Rows{"menta|"});
    // Refused while this process has the table open: it would keep the index
    // and write it back to the list.
    EXPECT_NE(InOtherProcess(db.Location, "DROP INDEX T.TID"), 0);
    EXPECT_EQ(walk(2), Rows{"zsalya|"});
    EXPECT_EQ(InOtherProcess(db.Location, "CREATE INDEX TN ON T (N)"), 0);
    // Rows written here after the drop, and an index made and dropped here: the
    // walker's own list goes to the file.
    EXPECT_EQ(RunSql(stmt, "INSERT INTO T VALUES (3, 'kakukkfu'); CREATE INDEX TI2 ON T (ID, N); DROP INDEX T.TI2"), 1)
        << db.Error();
    EXPECT_EQ(walk(3), Rows{"kakukkfu|"});
    ASSERT_EQ(db.Session.CloseDb(), 0) << db.Error();
    EXPECT_EQ(InOtherProcess(db.Location, "INSERT INTO T VALUES (4, 'kamilla'); DROP INDEX T.TN; DROP INDEX T.TID"), 0);
    ASSERT_EQ(db.Session.OpenDb(), 0) << db.Error();
    TTdbStatement fresh(db.Catalog(), db.Services());
    fresh.SetRequestedCursor(0);
    ASSERT_EQ(RunSql(fresh, "SELECT ID, N FROM T ORDER BY ID"), 0) << db.Error();
    EXPECT_EQ(RowsOf(*fresh.GetResult()), (Rows{"1|menta|", "2|zsalya|", "3|kakukkfu|", "4|kamilla|"}));
    int16_t t = db.Catalog().FindRltnIdx(u"T");
    ASSERT_GT(t, 0);
    TTdbRelation& table = *db.Catalog().GetRelation(TTdbRltnIdx(t));
    EXPECT_LT(table.GetIndexNo(u"TID"), 0);
    EXPECT_LT(table.GetIndexNo(u"TN"), 0);
    EXPECT_LT(table.GetIndexNo(u"TI2"), 0);
    if (singleFile) continue;
    // A table whose listed index file is lost: CREATE INDEX reports the failed
    // open, not an unknown table.
    ASSERT_EQ(RunSql(fresh, "CREATE INDEX TX ON T (N)"), 0) << db.Error();
    ASSERT_EQ(db.Session.CloseDb(), 0) << db.Error();
    ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(U8(db.Location)) / "T!TX.tdbi"));
    ASSERT_EQ(db.Session.OpenDb(), 0) << db.Error();
    TTdbStatement create(db.Catalog(), db.Services());
    EXPECT_LT(RunSql(create, "CREATE INDEX TY ON T (ID)"), 0);
    EXPECT_EQ(db.Services().GetLastErrorCode(), 95) << db.Error();
  }
}

// A live search result holds the stored records {3, 10, 5} of ten while another
// process edits rows and deletes others (each deletion moving the table's last
// record into the freed number): every row still reads its own record, memo
// included, and a row whose record went leaves the result by the move rule.
TEST_F(StatementTest, LiveResultFollowsEditsAndDeletionsOfAnotherProcess) {
  ASSERT_NO_FATAL_FAILURE(RunLiveSearchOverTenRows());
  const int16_t resultIdx = Stmt.CreateResultRelation();
  ASSERT_GT(resultIdx, 0) << Db.Error();
  TTdbAccessor rows(*Db.Catalog().GetRelation(TTdbRltnIdx(resultIdx)), u"Rows");
  auto read = [&] {
    Rows seen;
    for (int16_t r = rows.First(); r >= 0; r = rows.Next()) {
      std::u16string memo;
      EXPECT_EQ(rows.GetMemo(3, memo), 0);
      seen.push_back(U8(rows.GetAsString(2)) + "|" + U8(memo));
    }
    return seen;
  };
  ASSERT_EQ(read(), (Rows{"x3|memo 3", "x10|memo 10", "x5|memo 5"}));
  struct TStep {
    const char* Sql;
    Rows Expected;
  } steps[] = {
      {"UPDATE T SET M = 'far' WHERE K = 2", {"x3|memo 3", "x10|far", "x5|memo 5"}},
      // Seven deletions, records 10 and 5 moved on the way.
      {"DELETE FROM T WHERE K = 0", {"x3|memo 3", "x10|far", "x5|memo 5"}},
      {"UPDATE T SET NEV = 'x5e' WHERE K = 3", {"x3|memo 3", "x10|far", "x5e|memo 5"}},
      // Row 1's record goes: the last row takes its number.
      {"DELETE FROM T WHERE K = 1", {"x5e|memo 5", "x10|far"}},
  };
  for (const TStep& step : steps) {
    ASSERT_EQ(InOtherProcess(Db.Location, step.Sql), 0) << step.Sql;
    EXPECT_EQ(read(), step.Expected) << step.Sql;
  }
  // An edit through the result still reaches the right stored row.
  ASSERT_EQ(rows.GotoRecord(2), 0);
  ASSERT_EQ(rows.Edit(), 0) << Db.Error();
  ASSERT_EQ(rows.SetAsStringW(2, u"x10e"), 0);
  ASSERT_EQ(rows.Post(), 0) << Db.Error();
  Stmt.SetRequestedCursor(0);
  EXPECT_EQ(Query("SELECT K, NEV FROM T ORDER BY K"), (Rows{"2|x10e|", "3|x5e|"}));
}

// A prepared query of each computed kind (grouping, DISTINCT, the set operations
// with ALL and CORRESPONDING, a full join) executed three times gives the same
// rows each time, and after rows of both tables changed it gives what a fresh
// statement gives.
TEST_F(StatementTest, PreparedComputedQueriesGiveTheSameRowsAgainAndFollowChanges) {
  ASSERT_EQ(Run("CREATE TABLE G (K INTEGER, NEV VARCHAR(20), M LONGVARCHAR); CREATE TABLE H (K INTEGER, NEV VARCHAR(40))"), 0) << Db.Error();
  const char* fill[] = {"INSERT INTO G VALUES (1, 'a', 'x')", "INSERT INTO G VALUES (2, 'b', 'y')", "INSERT INTO G VALUES (2, 'b', 'x')",
                        "INSERT INTO G VALUES (3, NULL, NULL)", "INSERT INTO H VALUES (2, 'b')", "INSERT INTO H VALUES (5, 'e')"};
  for (const char* f : fill) ASSERT_EQ(Run(f), 1) << f;
  const char* queries[] = {
      "SELECT K, COUNT(*), MAX(M) FROM G GROUP BY K",
      "SELECT TOP 2 K, COUNT(*) FROM G GROUP BY K ORDER BY K DESC",
      "SELECT DISTINCT K FROM G",
      "SELECT TOP 1 DISTINCT NEV FROM G ORDER BY NEV DESC",
      "SELECT COUNT(*) FROM G WHERE K > 3",
      "SELECT K, NEV FROM G UNION SELECT K, NEV FROM H",
      "SELECT K, NEV FROM G UNION ALL SELECT K, NEV FROM H",
      "SELECT K, NEV FROM G INTERSECT SELECT K, NEV FROM H",
      "SELECT K, NEV FROM G EXCEPT ALL SELECT K, NEV FROM H",
      "SELECT K FROM G INTERSECT ALL CORRESPONDING SELECT K FROM H",
      "SELECT DISTINCT M FROM G",
      "SELECT G.K, H.K FROM G FULL OUTER JOIN H ON G.K = H.K",
  };
  Stmt.SetRequestedCursor(0);
  auto fresh = [&](const char* sql) {
    Rows rows = Query(sql);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    TTdbStatement prepared(Db.Catalog(), Db.Services());
    ASSERT_EQ(PrepareQuery(prepared, sql), 0) << Db.Error();
    auto execute = [&] {
      EXPECT_GE(prepared.Execute(), 0) << Db.Error();
      Rows rows = prepared.GetResult() ? RowsOf(*prepared.GetResult()) : Rows{"no result"};
      std::sort(rows.begin(), rows.end());
      return rows;
    };
    const Rows expected = fresh(sql);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(execute(), expected) << "execution " << i + 1;
    ASSERT_EQ(Run("INSERT INTO G VALUES (4, 'e', 'z')"), 1);
    ASSERT_EQ(Run("INSERT INTO H VALUES (1, 'a')"), 1);
    const Rows changed = fresh(sql);
    EXPECT_NE(changed, expected);
    EXPECT_EQ(execute(), changed) << "after the change";
    ASSERT_EQ(Run("DELETE FROM G WHERE M = 'z'"), 1);
    ASSERT_EQ(Run("DELETE FROM H WHERE NEV = 'a'"), 1);
  }
}

// A delete whose cascade reaches a row that some table further down still names
// (with no action) is refused as a whole: no row of the cascade goes, those
// reached before the refusal included. Each case: the tables and rows, then the
// rows that must stay.
TEST(StatementCascade, DeleteRefusedFurtherDownDeletesNothing) {
  struct TCase {
    const char* Name;
    const char* Setup;
    const char* Delete;
    const char* Unblock;  // the delete that lets it through, if any
    std::vector<std::pair<const char*, Rows>> Kept;
  };
  const char* parentAndChild =
      "CREATE TABLE P (ID INTEGER NOT NULL, PRIMARY KEY (ID)); "
      "CREATE TABLE C (ID INTEGER NOT NULL, P_ID INTEGER, PRIMARY KEY (ID), "
      "FOREIGN KEY (P_ID) REFERENCES P (ID) ON DELETE CASCADE); "
      "INSERT INTO P VALUES (1); INSERT INTO C VALUES (10, 1); INSERT INTO C VALUES (11, 1); "
      "INSERT INTO C VALUES (12, 1); ";
  const TCase cases[] = {
      {"grandchild names the second child",
       "CREATE TABLE G (ID INTEGER, C_ID INTEGER, FOREIGN KEY (C_ID) REFERENCES C (ID)); "
       "INSERT INTO G VALUES (100, 11)",
       "DELETE FROM P WHERE ID = 1", "DELETE FROM G",
       {{"SELECT ID FROM C ORDER BY ID", {"10|", "11|", "12|"}}, {"SELECT ID FROM G", {"100|"}}}},
      {"refusal two cascades down",
       "CREATE TABLE D (ID INTEGER NOT NULL, C_ID INTEGER, PRIMARY KEY (ID), "
       "FOREIGN KEY (C_ID) REFERENCES C (ID) ON DELETE CASCADE); "
       "CREATE TABLE G (ID INTEGER, D_ID INTEGER, FOREIGN KEY (D_ID) REFERENCES D (ID)); "
       "INSERT INTO D VALUES (20, 10); INSERT INTO D VALUES (21, 12); INSERT INTO D VALUES (22, 12); "
       "INSERT INTO G VALUES (100, 22)",
       "DELETE FROM P WHERE ID = 1", "DELETE FROM G",
       {{"SELECT ID FROM C ORDER BY ID", {"10|", "11|", "12|"}}, {"SELECT ID FROM D ORDER BY ID", {"20|", "21|", "22|"}}}},
      {"cycle of cascades through a table naming itself",
       "CREATE TABLE T (ID INTEGER NOT NULL, UP INTEGER, PRIMARY KEY (ID), "
       "FOREIGN KEY (UP) REFERENCES T (ID) ON DELETE CASCADE); "
       "CREATE TABLE N (ID INTEGER, T_ID INTEGER, FOREIGN KEY (T_ID) REFERENCES T (ID)); "
       "INSERT INTO T VALUES (1, NULL); INSERT INTO T VALUES (2, 1); INSERT INTO T VALUES (3, 2); "
       "UPDATE T SET UP = 3 WHERE ID = 1; INSERT INTO N VALUES (100, 3)",
       "DELETE FROM T WHERE ID = 1", "DELETE FROM N",
       {{"SELECT ID, UP FROM T ORDER BY ID", {"1|3|", "2|1|", "3|2|"}}}},
  };
  for (bool inTransaction : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (inTransaction ? ", in a transaction" : ""));
      SessionFixture db;
      TTdbStatement stmt(db.Catalog(), db.Services());
      auto run = [&](const std::string& sql) { return RunSql(stmt, sql); };
      auto query = [&](const std::string& sql) {
        EXPECT_GE(run(sql), 0) << sql << ": " << db.Error();
        auto rows = stmt.GetResult();
        return rows ? RowsOf(*rows) : Rows{};
      };
      ASSERT_GE(run(std::string(parentAndChild) + c.Setup), 0) << db.Error();
      if (inTransaction) {
        ASSERT_EQ(db.Catalog().BeginTransaction(), 0) << db.Error();
      }
      EXPECT_LT(run(c.Delete), 0);
      EXPECT_EQ(db.Services().GetLastErrorCode(), 180);
      EXPECT_EQ(query("SELECT ID FROM P"), (Rows{"1|"}));
      for (const auto& [sql, rows] : c.Kept) EXPECT_EQ(query(sql), rows) << sql;
      if (!inTransaction || !c.Unblock) continue;
      // Within the transaction the same delete goes through once nothing names
      // the cascade's rows, and undoing the transaction brings them all back.
      ASSERT_GE(run(c.Unblock), 0) << db.Error();
      ASSERT_GE(run(c.Delete), 0) << db.Error();
      EXPECT_NE(query(c.Kept.back().first), c.Kept.back().second);
      ASSERT_EQ(db.Catalog().EndTransaction(false), 0) << db.Error();
      for (const auto& [sql, rows] : c.Kept) EXPECT_EQ(query(sql), rows) << sql;
    }
  }
}


// A cascade within one table deletes rows of the table whose row is being
// deleted; each deletion moves the last record into the freed slot, the row being
// deleted included, and that row must still be the one that goes.
TEST_F(StatementTest, DeleteCascadeWithinOneTableDeletesTheRightRows) {
  ASSERT_GE(Run("CREATE TABLE T (ID INTEGER NOT NULL, UP INTEGER, PRIMARY KEY (ID), "
                "FOREIGN KEY (UP) REFERENCES T (ID) ON DELETE CASCADE); "
                "INSERT INTO T VALUES (3, NULL); INSERT INTO T VALUES (2, NULL); INSERT INTO T VALUES (1, NULL); "
                "INSERT INTO T VALUES (4, NULL); UPDATE T SET UP = 1 WHERE ID = 2; UPDATE T SET UP = 2 WHERE ID = 4"),
            0)
      << Db.Error();
  ASSERT_GE(Run("DELETE FROM T WHERE ID = 1"), 0) << Db.Error();
  EXPECT_EQ(Query("SELECT ID, UP FROM T"), (Rows{"3|NULL|"}));
}
}  // namespace
}  // namespace tdb
