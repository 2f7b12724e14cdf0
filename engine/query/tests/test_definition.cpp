// Data definition through statements: a table with every column kind the tables
// store, indexes and keys, read back by a fresh process; an enciphered table that
// only opens with its password; the statements not built yet refuse clearly and
// leave the table's files as they were; index names and their codes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "../../storage/tests/ProcessTestSupport.h"
#include "StatementTestUtil.h"
#include "TdbPageMan.h"
#include "dwFaultFileSystem.h"

namespace tdb {
namespace {

using namespace querytest;

// Every file under `dir` with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().string()] = bytes.str();
  }
  return files;
}

// What a child process checks on its fresh open of the database: 0 when it holds.
using TSessionCheck = int (*)(TTdbLocalSession&);

// The child's side: opens the database of argument "location" in a session of its
// own and runs the check of argument "check" on it.
int FreshSessionBody() {
  TTdbLocalSession session;
  session.Initialize(2);
  session.GetCatalog().SetLocation(U16(proctest::Arg("location")));
  if (session.OpenDb() != 0) return 100;
  int code = proctest::ArgFunction<int(TTdbLocalSession&)>("check")(session);
  session.CloseDb();
  return code;
}

proctest::TArgs FreshSessionArgs(const std::u16string& location, TSessionCheck check, proctest::TArgs more) {
  more.push_back({"location", U8(location)});
  more.push_back(proctest::FunctionArg("check", check));
  return more;
}

// Runs `check` in a child process on a fresh open of the database (with `more`
// arguments for it); its exit status.
int InFreshProcess(const std::u16string& location, TSessionCheck check, proctest::TArgs more = {}) {
  return proctest::RunInChild(FreshSessionBody, FreshSessionArgs(location, check, std::move(more)));
}

const char* KAllKinds =
    "CREATE TABLE K (I INTEGER NOT NULL, SI SMALLINT, BT BYTE, D DOUBLE, C CHAR(4), V VARCHAR(20), "
    "TI TIME, DA DATE, TS TIMESTAMP, BO BOOLEAN, AI AUTOINC, M LONGVARCHAR, BL LONGVARBINARY, "
    "WC WCHAR(5), WV VARWCHAR(12), WM LONGVARWCHAR, BI BIGINT, G GUID, PRIMARY KEY (I))";

// What a fresh process reads back: the column types, nullability and the rows.
void CheckAllKindsTable(accesstest::SessionFixture& db) {
  TTdbStatement stmt(db.Catalog(), db.Services());
  int16_t rltnIdx = db.Catalog().TryOpenTable(u"K", u"", 15, false, false);
  ASSERT_GT(rltnIdx, 0) << db.Error();
  TTdbRelation& k = *db.Catalog().GetRelation(TTdbRltnIdx(rltnIdx));
  EXPECT_EQ(k.GetLevel(), 6);
  const int16_t types[] = {ctLongInt, 2, ctByte, ctFloat, ctString, ctString, ctTime, ctDate, ctDateTime, ctBoolean,
                           ctRecordId, ctMemo, ctBlob, ctWideString, ctWideString, ctWideMemo, 20, ctGuid};
  ASSERT_EQ(k.GetColumnCount(), int16_t(std::size(types)));
  for (int16_t f = 1; f <= k.GetColumnCount(); ++f) EXPECT_EQ(k.GetDataType(f), types[f - 1]) << U8(k.GetFieldName(f));
  EXPECT_FALSE(k.GetColumnDef(1)->GetNullable());
  EXPECT_TRUE(k.GetColumnDef(6)->GetNullable());
  EXPECT_GE(k.GetIndexNo(u"sys_Primary"), 0);
  stmt.SetRequestedCursor(0);
  ASSERT_EQ(RunSql(stmt, "SELECT I, V, D, WV, M, BO FROM K ORDER BY I"), 0) << db.Error();
  auto rows = stmt.GetResult();
  ASSERT_EQ(rows->GetRowCount(), 2u);
  auto& first = const_cast<TTdbQueryRows&>(*rows).Rows.front();
  EXPECT_EQ(U8(rows->Types[1]->ConvertToString(*first[1])), "alma");
  EXPECT_EQ(U8(rows->Types[3]->ConvertToString(*first[3])), "őszibarack");
  EXPECT_EQ(U8(rows->Types[4]->ConvertToString(*first[4])), "hosszú leírás");
}

TEST(Definition, EveryColumnKindSurvivesAFreshProcess) {
  SqlSession db;
  ASSERT_EQ(db.Run(KAllKinds), 0) << db.Error();
  ASSERT_EQ(db.Run("INSERT INTO K (I, V, D, WV, M, BO) VALUES (1, 'alma', 2.5, 'őszibarack', 'hosszú leírás', TRUE); "
                   "INSERT INTO K (I, V) VALUES (2, 'körte')"),
            2)
      << db.Error();
  // The primary key keeps its values unique.
  EXPECT_LT(db.Run("INSERT INTO K (I) VALUES (1)"), 0);
  CheckAllKindsTable(db);
  ASSERT_EQ(db.Session.CloseDb(), 0);
  // The child opens the database anew and reports failures by its exit status.
  EXPECT_EQ(InFreshProcess(db.Location,
                           [](TTdbLocalSession& session) {
                             int16_t rltnIdx = session.GetCatalog().TryOpenTable(u"K", u"", 15, false, false);
                             if (rltnIdx <= 0) return 3;
                             TTdbStatement stmt(session.GetCatalog(), session.GetServices());
                             stmt.SetRequestedCursor(0);
                             if (RunSql(stmt, "SELECT I, V, WV FROM K WHERE I = 1") != 0 ||
                                 stmt.GetResult()->GetRowCount() != 1)
                               return 4;
                             auto& row = const_cast<TTdbQueryRows&>(*stmt.GetResult()).Rows.front();
                             if (stmt.GetResult()->Types[2]->ConvertToString(*row[2]) != u"őszibarack") return 5;
                             TTdbRelation& k = *session.GetCatalog().GetRelation(TTdbRltnIdx(rltnIdx));
                             if (k.GetDataType(17) != 20 || k.GetColumnDef(1)->GetNullable() ||
                                 k.GetIndexNo(u"sys_Primary") < 0)
                               return 6;
                             return 0;
                           }),
            0);
}

// PRIMARY KEY and UNIQUE are keys of the table, kept in its structure: each has a
// unique index ("sys_Primary", "sys_Unique" and its position, or the
// constraint's name) that DROP INDEX refuses, so duplicates never get in; only
// ALTER TABLE ... DROP CONSTRAINT removes a key, and a fresh process finds the
// keys and their indexes as they were left.
TEST(Definition, CandidateKeysAreKeptAndTheirIndexesCannotBeDropped) {
  SqlSession db;
  ASSERT_EQ(db.Run("CREATE TABLE K (ID INTEGER, NAME VARCHAR(10), CODE INTEGER, PRIMARY KEY (ID), UNIQUE (NAME), "
                   "CONSTRAINT ByCode UNIQUE (CODE))"),
            0)
      << db.Error();
  ASSERT_EQ(db.Run("INSERT INTO K VALUES (1, 'a', 10); INSERT INTO K VALUES (2, 'b', 20)"), 2) << db.Error();
  auto keyNames = [](TTdbRelation& table) {
    std::string names;
    auto& base = dynamic_cast<TTdbBaseTable&>(table);
    for (int32_t k = 0; k < base.KeyDefs().Count(); ++k) {
      auto* key = static_cast<const TTdbCandidateKeyDef*>(base.KeyDefs().GetNamedDef(k));
      names += (key->IsPrimaryKey() ? "primary " : "unique ") + U8(base.KeyIndexName(*key, k)) + "(" +
               U8(key->ColumnNamesStr()) + ") ";
    }
    return names;
  };
  TTdbRelation& k = *db.Catalog().GetRelation(TTdbRltnIdx(db.Catalog().FindRltnIdx(u"K")));
  EXPECT_EQ(keyNames(k), "primary sys_Primary(ID) unique sys_Unique2(NAME) unique ByCode(CODE) ");
  struct TCase {
    const char* Sql;
    int32_t Result;
    int16_t Error;
  } cases[] = {
      {"INSERT INTO K VALUES (1, 'c', 30)", KStmtExecError, 30},
      {"INSERT INTO K VALUES (3, 'a', 30)", KStmtExecError, 30},
      {"INSERT INTO K VALUES (3, 'c', 10)", KStmtExecError, 30},
      {"DROP INDEX K.sys_Primary", KStmtExecError, 116},
      {"DROP INDEX K.sys_Unique2", KStmtExecError, 116},
      {"DROP INDEX K.ByCode", KStmtExecError, 116},
      {"INSERT INTO K VALUES (1, 'd', 40)", KStmtExecError, 30},
      {"UPDATE K SET ID = 2 WHERE ID = 1", KStmtExecError, 30},
  };
  for (const TCase& c : cases) {
    db.Services().ClearLastError();
    EXPECT_EQ(db.Run(c.Sql), c.Result) << c.Sql;
    EXPECT_EQ(db.Services().GetLastErrorCode(), c.Error) << c.Sql << ": " << db.Error();
  }
  // Renamed, the key follows its column; a dropped column takes its key along.
  ASSERT_EQ(db.Run("ALTER TABLE K RENAME COLUMN ID TO NR"), 0) << db.Error();
  ASSERT_EQ(db.Run("ALTER TABLE K DROP COLUMN CODE"), 0) << db.Error();
  TTdbRelation& altered = *db.Catalog().GetRelation(TTdbRltnIdx(db.Catalog().FindRltnIdx(u"K")));
  EXPECT_EQ(keyNames(altered), "primary sys_Primary(NR) unique sys_Unique2(NAME) ");
  EXPECT_LT(db.Run("INSERT INTO K VALUES (2, 'e')"), 0);
  ASSERT_EQ(db.Session.CloseDb(), 0);
  EXPECT_EQ(InFreshProcess(db.Location,
                           [](TTdbLocalSession& session) {
                             TTdbStatement stmt(session.GetCatalog(), session.GetServices());
                             if (RunSql(stmt, "INSERT INTO K VALUES (2, 'f')") >= 0) return 1;
                             if (RunSql(stmt, "DROP INDEX K.sys_Primary") >= 0) return 2;
                             // Only the constraint goes with its index.
                             if (RunSql(stmt, "ALTER TABLE K DROP CONSTRAINT sys_Primary") < 0) return 3;
                             if (RunSql(stmt, "INSERT INTO K VALUES (2, 'f')") != 1) return 4;
                             if (RunSql(stmt, "INSERT INTO K VALUES (9, 'f')") >= 0) return 5;  // NAME still unique
                             TTdbRelation& k = *session.GetCatalog().GetRelation(
                                 TTdbRltnIdx(session.GetCatalog().FindRltnIdx(u"K")));
                             if (k.GetIndexNo(u"sys_Primary") >= 0) return 6;
                             return 0;
                           }),
            0);
}

// A key added by ALTER TABLE over rows that repeat it is refused and changes
// nothing; over distinct rows it is kept, and a foreign key without a column list
// refers to it. A table made when keys were unique indexes named "PrimaryKey"
// still serves as the parent of such a foreign key.
TEST(Definition, KeysAddedLaterAndTheOldPrimaryKeyIndex) {
  SqlSession db;
  ASSERT_GE(db.Run("CREATE TABLE P (ID INTEGER, N INTEGER); INSERT INTO P VALUES (1, 5); INSERT INTO P VALUES (2, 5); "
                   "CREATE TABLE Old (ID INTEGER); CREATE UNIQUE INDEX PrimaryKey ON Old (ID); "
                   "INSERT INTO Old VALUES (7)"),
            0)
      << db.Error();
  db.Services().ClearLastError();
  EXPECT_LT(db.Run("ALTER TABLE P ADD PRIMARY KEY (N)"), 0);
  EXPECT_EQ(db.Services().GetLastErrorCode(), 30) << db.Error();
  ASSERT_EQ(db.Run("ALTER TABLE P ADD PRIMARY KEY (ID)"), 0) << db.Error();
  EXPECT_LT(db.Run("INSERT INTO P VALUES (1, 6)"), 0);
  ASSERT_EQ(db.Run("CREATE TABLE C (ID INTEGER, P_ID INTEGER, FOREIGN KEY (P_ID) REFERENCES P); "
                   "CREATE TABLE D (ID INTEGER, O_ID INTEGER, FOREIGN KEY (O_ID) REFERENCES Old)"),
            0)
      << db.Error();
  EXPECT_EQ(db.Run("INSERT INTO C VALUES (1, 2)"), 1) << db.Error();
  EXPECT_LT(db.Run("INSERT INTO C VALUES (2, 3)"), 0) << "no parent 3";
  EXPECT_EQ(db.Run("INSERT INTO D VALUES (1, 7)"), 1) << db.Error();
  EXPECT_LT(db.Run("INSERT INTO D VALUES (2, 8)"), 0) << "no parent 8";
}

// A table below level 6 is stored under the names of those levels (t.dat, t.mmo),
// is found again under its name, and is the same table as one of that name at
// level 6: CREATE TABLE of either refuses the other.
TEST(Definition, ALevelFiveTableIsStoredAsDat) {
  SqlSession db;
  ASSERT_EQ(db.Run("CREATE TABLE L5 LEVEL 5 (A INTEGER, M LONGVARCHAR)"), 0) << db.Error();
  ASSERT_EQ(db.Run("INSERT INTO L5 VALUES (1, 'szöveg')"), 1) << db.Error();
  const std::filesystem::path dir(U8(db.Location));
  EXPECT_TRUE(std::filesystem::exists(dir / "L5.dat"));
  EXPECT_TRUE(std::filesystem::exists(dir / "L5.mmo"));
  EXPECT_FALSE(std::filesystem::exists(dir / "L5.tdbt"));
  db.Services().ClearLastError();
  EXPECT_LT(db.Run("CREATE TABLE L5 (A INTEGER)"), 0);
  EXPECT_EQ(db.Services().GetLastErrorCode(), 72) << db.Error();
  ASSERT_EQ(db.Run("CREATE TABLE L6 (A INTEGER)"), 0) << db.Error();
  EXPECT_LT(db.Run("CREATE TABLE L6 LEVEL 5 (A INTEGER)"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "L6.dat"));
  ASSERT_EQ(db.Session.CloseDb(), 0);
  ASSERT_EQ(db.Session.OpenDb(), 0);
  TTdbStatement stmt(db.Catalog(), db.Services());
  stmt.SetRequestedCursor(0);
  ASSERT_EQ(RunSql(stmt, "SELECT M FROM L5 WHERE A = 1"), 0) << db.Error();
  ASSERT_EQ(stmt.GetResult()->GetRowCount(), 1u);
  int16_t rltnIdx = db.Catalog().FindRltnIdx(u"L5");
  ASSERT_GT(rltnIdx, 0);
  EXPECT_EQ(db.Catalog().GetRelation(TTdbRltnIdx(rltnIdx))->GetLevel(), 5);
}

TEST(Definition, EncipheredTableOpensOnlyWithItsPassword) {
  SqlSession db;
  ASSERT_EQ(db.Run("CREATE TABLE E ENCRYPTION Blowfish PASSWORD 'titok' (A VARCHAR(10))"), 0) << db.Error();
  ASSERT_EQ(db.Run("INSERT INTO E VALUES ('rejtett')"), 1) << db.Error();
  ASSERT_EQ(db.Session.CloseDb(), 0);
  ASSERT_EQ(db.Session.OpenDb(), 0);
  EXPECT_LT(db.Catalog().TryOpenTable(u"E", u"rossz", 15, false, false), 0);
  int16_t rltnIdx = db.Catalog().TryOpenTable(u"E", u"titok", 15, false, false);
  ASSERT_GT(rltnIdx, 0) << db.Error();
  TTdbAccessor read(*db.Catalog().GetRelation(TTdbRltnIdx(rltnIdx)), u"Read");
  ASSERT_EQ(read.First(), 0);
  EXPECT_EQ(read.GetAsString(1), u"rejtett");
}

TEST(Definition, IndexesTheirNamesAndCodes) {
  SqlSession db;
  ASSERT_EQ(db.Run("CREATE TABLE T (A VARCHAR(20), B INTEGER NOT NULL); CREATE UNIQUE INDEX I ON T (A DESC, B)"), 0)
      << db.Error();
  TTdbRelation& t = *db.Catalog().GetRelation(TTdbRltnIdx(db.Catalog().FindRltnIdx(u"T")));
  int16_t indexNo = t.GetIndexNo(u"I");
  ASSERT_GE(indexNo, 0);
  EXPECT_TRUE(t.GetIndexFile(TTdbIndexNo(indexNo))->GetIndexDef().IsUnique);
  EXPECT_TRUE(t.GetColumnDef(1)->GetNullable());
  EXPECT_FALSE(t.GetColumnDef(2)->GetNullable());
  EXPECT_EQ(db.Run("INSERT INTO T VALUES ('x', 1)"), 1) << db.Error();
  EXPECT_LT(db.Run("INSERT INTO T VALUES ('x', 1)"), 0);
  EXPECT_EQ(db.Run("INSERT INTO T VALUES ('x', 2)"), 1) << db.Error();

  struct TCase {
    const char* Sql;
    int32_t Result;
    int16_t Error;
  } cases[] = {
      {"UPDATE INDEX T.*", 0, 0},
      {"UPDATE INDEX T.I", 0, 0},
      {"UPDATE INDEX T.nope", KStmtExecError, 36},
      {"DROP INDEX T.nope", KStmtExecError, 36},
      {"CREATE INDEX J ON Missing (A)", KStmtExecError, 50},
      // Full-text indexes do not exist yet: refused, and never a plain index dropped instead.
      {"DROP FULLTEXTINDEX T.I", KStmtExecError, 187},
      {"CREATE FULLTEXTINDEX F ON T (A) DICTIONARY D", KStmtPrepareError, 187},
      // Definitions the table cannot hold leave no table behind.
      {"CREATE TABLE D (A INTEGER DEFAULT B + 1)", KStmtExecError, 50},
      {"CREATE TABLE D (A INTEGER, CHECK (Missing > 0))", KStmtExecError, 50},
      {"CREATE TABLE D (A VARCHAR(5) COLLATE Klingon)", KStmtExecError, 138},
      {"CREATE TABLE D LEVEL 4 (A INTEGER DEFAULT 1)", KStmtExecError, 117},
      {"CREATE TABLE D (M LONGVARCHAR DEFAULT 'x')", KStmtExecError, 117},
      {"CREATE TABLE D (M LONGVARCHAR, CHECK (M <> 'x'))", KStmtExecError, 187},
      {"CREATE TABLE D (A INTEGER, FOREIGN KEY (A) REFERENCES Nowhere (ID))", KStmtExecError, 184},
  };
  for (const TCase& c : cases) {
    db.Services().ClearLastError();
    EXPECT_EQ(db.Run(c.Sql), c.Result) << c.Sql;
    EXPECT_EQ(db.Services().GetLastErrorCode(), c.Error) << c.Sql << ": " << db.Error();
  }
  EXPECT_FALSE(db.Catalog().ExistsTable(u"D"));
  EXPECT_GE(t.GetIndexNo(u"I"), 0);
  EXPECT_EQ(db.Run("DROP INDEX T.I"), 0) << db.Error();
  db.Services().ClearLastError();
  EXPECT_LT(t.GetIndexNo(u"I"), 0);
  EXPECT_EQ(db.Run("DROP TABLE T"), 0) << db.Error();
  EXPECT_LE(db.Catalog().FindRltnIdx(u"T"), 0);
}

TEST(Definition, FailedAlterLeavesTheFilesAsTheyWere) {
  SqlSession db;
  ASSERT_EQ(db.Run("CREATE TABLE T (A VARCHAR(20), B INTEGER); CREATE INDEX TA ON T (A); "
                   "INSERT INTO T VALUES ('abc', 1); INSERT INTO T VALUES ('abc', 2)"),
            2)
      << db.Error();
  ASSERT_EQ(db.Session.CloseDb(), 0);
  auto before = Snapshot(U8(db.Location));
  ASSERT_EQ(db.Session.OpenDb(), 0);
  struct TCase {
    const char* Sql;
    int16_t Error;
  } cases[] = {
      {"ALTER TABLE T DROP COLUMN X", 14},
      {"ALTER TABLE T ADD C INTEGER, DROP COLUMN X", 14},
      // The text cannot become a number: the copy fails half way.
      {"ALTER TABLE T MODIFY A A INTEGER", 0},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(db.Run(c.Sql), KStmtExecError) << c.Sql;
    if (c.Error) { EXPECT_EQ(db.Services().GetLastErrorCode(), c.Error) << c.Sql; }
  }
  ASSERT_EQ(db.Session.CloseDb(), 0);
  auto after = Snapshot(U8(db.Location));
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, bytes] : before) EXPECT_TRUE(after[name] == bytes) << name << " changed";
}

TEST(Definition, AlterEachWayKeepsTheDataAcrossAFreshProcess) {
  SqlSession db;
  ASSERT_EQ(db.Run("CREATE TABLE T (A VARCHAR(20), B INTEGER, C DOUBLE, M LONGVARCHAR); "
                   "CREATE INDEX TA ON T (A DESC); CREATE INDEX TC ON T (C); "
                   "INSERT INTO T VALUES ('alma', 1, 1.5, 'alsó'); INSERT INTO T VALUES ('körte', 2, 2.5, 'második')"),
            2)
      << db.Error();
  // Applied in order: the added column is renamed, the renamed one modified.
  ASSERT_EQ(db.Run("ALTER TABLE T ADD D INTEGER, DROP COLUMN C, RENAME COLUMN A TO NEV, "
                   "MODIFY B B VARCHAR(5), RENAME COLUMN D TO E"),
            0)
      << db.Error();
  ASSERT_EQ(db.Session.CloseDb(), 0);
  int status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    int16_t rltnIdx = session.GetCatalog().TryOpenTable(u"T", u"", 15, false, false);
    if (rltnIdx <= 0) return 1;
    TTdbRelation& t = *session.GetCatalog().GetRelation(TTdbRltnIdx(rltnIdx));
    if (t.GetColumnCount() != 4 || t.GetFieldName(1) != u"NEV" || t.GetFieldName(2) != u"B" ||
        t.GetFieldName(3) != u"M" || t.GetFieldName(4) != u"E" || t.GetDataType(2) != ctString)
      return 2;
    // The index of the renamed column follows it; the dropped column's index is gone.
    if (t.GetIndexNo(u"TA") < 0) return 3;
    session.GetServices().ClearLastError();
    if (t.GetIndexNo(u"TC") >= 0) return 4;
    TTdbStatement stmt(session.GetCatalog(), session.GetServices());
    stmt.SetRequestedCursor(0);
    if (RunSql(stmt, "SELECT NEV, B, M, E FROM T ORDER BY NEV") != 0) return 5;
    auto rows = stmt.GetResult();
    if (rows->GetRowCount() != 2) return 6;
    auto& first = const_cast<TTdbQueryRows&>(*rows).Rows.front();
    if (rows->Types[0]->ConvertToString(*first[0]) != u"alma" || rows->Types[1]->ConvertToString(*first[1]) != u"1" ||
        rows->Types[2]->ConvertToString(*first[2]) != u"alsó" || !rows->Types[3]->IsNull(*first[3]))
      return 7;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(Definition, AlterWithoutEncryptionKeepsTheCipherAndPassword) {
  SqlSession db;
  ASSERT_EQ(db.Run("CREATE TABLE E ENCRYPTION Blowfish PASSWORD 'titok' (A VARCHAR(10)); "
                   "INSERT INTO E VALUES ('rejtett')"),
            1)
      << db.Error();
  ASSERT_EQ(db.Run("ALTER TABLE E ADD B INTEGER"), 0) << db.Error();
  ASSERT_EQ(db.Session.CloseDb(), 0);
  int status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    if (session.GetCatalog().TryOpenTable(u"E", u"", 15, false, false) > 0) return 1;
    int16_t rltnIdx = session.GetCatalog().TryOpenTable(u"E", u"titok", 15, false, false);
    if (rltnIdx <= 0) return 2;
    TTdbRelation& e = *session.GetCatalog().GetRelation(TTdbRltnIdx(rltnIdx));
    if (e.GetColumnCount() != 2) return 3;
    TTdbAccessor read(e, u"Read");
    if (read.First() != 0 || read.GetAsString(1) != u"rejtett") return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace

// The count of rows and the column count of table `name` as a fresh open sees them.
std::pair<int64_t, int16_t> RowsAndColumns(accesstest::SessionFixture& db, const char* name) {
  TTdbStatement stmt(db.Catalog(), db.Services());
  stmt.SetRequestedCursor(0);
  if (RunSql(stmt, std::string("SELECT * FROM ") + name) != 0) return {-1, 0};
  return {int64_t(stmt.GetResult()->GetRowCount()), int16_t(stmt.GetResult()->Types.size())};
}

// What an ALTER leaves when its process dies at each step of the swap, set up by
// hand: the next statement finishes or undoes it and no row is lost.
TEST(Definition, AlterThatDiedHalfWayLosesNoRows) {
  struct TCase {
    const char* Name;
    const char* Leftover;  // what the dead ALTER left besides T
    bool KeepT;            // T still there (original or half made)
    const char* Next;      // the statement run next
    int64_t Rows;
    int16_t Columns;
    const char* Deleted = nullptr;  // a file of the leftover already gone
  } cases[] = {
      // Died while copying: the copy is incomplete and unmarked, T is intact.
      {"copy unfinished", "CREATE TABLE T_altered (A INTEGER, B VARCHAR(10), C INTEGER); "
                          "INSERT INTO T_altered VALUES (1, 'x', NULL)",
       true, "ALTER TABLE T ADD C INTEGER", 3, 3},
      // Died after deleting T: only the complete, marked copy is left.
      {"original deleted", "CREATE TABLE T_altered (A INTEGER, B VARCHAR(10), C INTEGER); "
                           "INSERT INTO T_altered VALUES (1, 'a', NULL); INSERT INTO T_altered VALUES (2, 'b', NULL); "
                           "INSERT INTO T_altered VALUES (3, 'c', NULL); CREATE INDEX TB ON T_altered (B); "
                           "CREATE TABLE T_altered_complete (Complete INTEGER)",
       false, "SELECT * FROM T", 3, 3},
      // Died while making T again: T is half made, the marked copy complete.
      {"remake unfinished", "CREATE TABLE T_altered (A INTEGER, B VARCHAR(10), C INTEGER); "
                            "INSERT INTO T_altered VALUES (1, 'a', NULL); INSERT INTO T_altered VALUES (2, 'b', NULL); "
                            "INSERT INTO T_altered VALUES (3, 'c', NULL); CREATE INDEX TB ON T_altered (B); "
                            "CREATE TABLE T_altered_complete (Complete INTEGER)",
       true, "ALTER TABLE T ADD D INTEGER", 3, 4},
      // Died while deleting the complete copy: its data file is gone, its index file left.
      {"copy half deleted", "CREATE TABLE T_altered (A INTEGER, B VARCHAR(10)); CREATE INDEX TB ON T_altered (B); "
                            "CREATE TABLE T_altered_complete (Complete INTEGER)",
       true, "ALTER TABLE T ADD C INTEGER", 3, 3, "T_altered.tdbt"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SqlSession db;
    if (c.KeepT) {
      const char* t = std::string(c.Name) == "remake unfinished"
                          ? "CREATE TABLE T (A INTEGER, B VARCHAR(10), C INTEGER); INSERT INTO T VALUES (1, 'a', NULL)"
                          : "CREATE TABLE T (A INTEGER, B VARCHAR(10)); CREATE INDEX TB ON T (B); "
                            "INSERT INTO T VALUES (1, 'a'); INSERT INTO T VALUES (2, 'b'); INSERT INTO T VALUES (3, 'c')";
      ASSERT_GE(db.Run(t), 0) << db.Error();
    }
    ASSERT_GE(db.Run(c.Leftover), 0) << db.Error();
    ASSERT_EQ(db.Session.CloseDb(), 0);
    if (c.Deleted) { ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(U8(db.Location)) / c.Deleted)); }
    ASSERT_EQ(db.Session.OpenDb(), 0);
    ASSERT_GE(db.Run(c.Next), 0) << db.Error();
    ASSERT_EQ(db.Session.CloseDb(), 0);
    ASSERT_EQ(db.Session.OpenDb(), 0);
    EXPECT_EQ(RowsAndColumns(db, "T"), std::make_pair(c.Rows, c.Columns)) << db.Error();
    EXPECT_FALSE(db.Catalog().ExistsTable(u"T_altered"));
    EXPECT_FALSE(db.Catalog().ExistsTable(u"T_altered_complete"));
    int16_t rltnIdx = db.Catalog().TryOpenTable(u"T", u"", 15, false, false);
    ASSERT_GT(rltnIdx, 0);
    EXPECT_GE(db.Catalog().GetRelation(TTdbRltnIdx(rltnIdx))->GetIndexNo(u"TB"), c.KeepT && c.Columns == 4 ? -1 : 0);
  }
}

// A process killed at some moment of an ALTER: a fresh process finds every row,
// in the old shape or the new.
TEST(Definition, AlterKilledAtAnyMomentKeepsEveryRow) {
  constexpr int64_t KRows = 2048;
  SqlSession db;
  ASSERT_EQ(db.Run("CREATE TABLE T (A INTEGER, B VARCHAR(20)); CREATE INDEX TB ON T (B)"), 0) << db.Error();
  ASSERT_EQ(db.Run("INSERT INTO T VALUES (0, 'row')"), 1) << db.Error();
  for (int64_t count = 1; count < KRows; count *= 2)
    ASSERT_EQ(db.Run("INSERT INTO T SELECT A + " + std::to_string(count) + ", B FROM T"), count) << db.Error();
  ASSERT_EQ(db.Session.CloseDb(), 0);
  // Kills spread over the ALTER's run: before it starts, in the copy, in the swap.
  int16_t columnsBefore = 2;
  for (int delayUs : {0, 20000, 60000, 120000, 250000, 500000}) {
    SCOPED_TRACE(delayUs);
    const TSessionCheck alter = [](TTdbLocalSession& session) {
      const std::string sql = "ALTER TABLE T ADD C" + proctest::Arg("delay") + " INTEGER";
      return RunOnce(session.GetCatalog(), session.GetServices(), sql) == 0 ? 0 : 1;
    };
    proctest::Child child(FreshSessionBody, FreshSessionArgs(db.Location, alter, {{"delay", std::to_string(delayUs)}}));
    ASSERT_GT(child.Pid(), 0);
    usleep(useconds_t(delayUs));
    kill(child.Pid(), SIGKILL);
    child.Join();
    ASSERT_EQ(db.Session.OpenDb(), 0);
    // The next ALTER settles what the killed one left.
    EXPECT_EQ(db.Run("ALTER TABLE T ADD Y" + std::to_string(delayUs) + " INTEGER"), 0) << db.Error();
    auto [rows, columns] = RowsAndColumns(db, "T");
    EXPECT_EQ(rows, KRows) << db.Error();
    // The killed ALTER either finished or left the table as it was.
    EXPECT_TRUE(columns == columnsBefore + 1 || columns == columnsBefore + 2) << columns;
    columnsBefore = columns;
    EXPECT_FALSE(db.Catalog().ExistsTable(u"T_altered"));
    EXPECT_FALSE(db.Catalog().ExistsTable(u"T_altered_complete"));
    ASSERT_EQ(db.Session.CloseDb(), 0);
  }
}


namespace {

// The text of the first column of the first row `sql` selects ("<null>" for NULL,
// "<none>" without a row, "<error N>" when it fails).
std::string FirstValue(TTdbCatalog& catalog, TTdbServices& services, const std::string& sql) {
  TTdbStatement stmt(catalog, services);
  stmt.SetRequestedCursor(0);
  if (RunSql(stmt, sql) < 0) return "<error " + std::to_string(services.GetLastErrorCode()) + ">";
  auto rows = stmt.GetResult();
  if (rows->GetRowCount() == 0) return "<none>";
  auto& cell = const_cast<TTdbQueryRows&>(*rows).Rows.front()[0];
  return rows->Types[0]->IsNull(*cell) ? "<null>" : U8(rows->Types[0]->ConvertToString(*cell));
}

// One statement with what it must give: a row count (>= 0) or a failure with
// its error code; `Probe` (a SELECT) then reads `Expected`.
struct TStep {
  const char* Sql;
  int32_t Result;
  int16_t Error;
  const char* Probe = nullptr;
  const char* Expected = nullptr;
};

// Runs the steps; the text of every mismatch, one a line (empty: all held).
std::string RunSteps(TTdbCatalog& catalog, TTdbServices& services, std::initializer_list<TStep> steps) {
  std::string mismatches;
  for (const TStep& step : steps) {
    services.ClearLastError();
    const int32_t result = RunOnce(catalog, services, step.Sql);
    const bool failed = step.Result < 0;
    if (failed ? result >= 0 || services.GetLastErrorCode() != step.Error : result != step.Result)
      mismatches += std::string(step.Sql) + ": " + std::to_string(result) + " error " +
                    std::to_string(services.GetLastErrorCode()) + " " + U8(services.GetLastErrorMsg()) + "\n";
    if (step.Probe) {
      std::string value = FirstValue(catalog, services, step.Probe);
      if (value != step.Expected) mismatches += std::string(step.Probe) + ": " + value + "\n";
    }
  }
  return mismatches;
}

// A child's exit status: 0 when there were no mismatches, else `code` with the
// mismatches on standard error.
int ChildStatus(const std::string& mismatches, int code) {
  if (mismatches.empty()) return 0;
  fprintf(stderr, "%s", mismatches.c_str());
  return code;
}

// Runs `sql`, which must succeed, in a child process on a fresh open of the
// database; its exit status.
int SqlInFreshProcess(const std::u16string& location, const std::string& sql) {
  return InFreshProcess(
      location,
      [](TTdbLocalSession& session) {
        const std::string sql = proctest::Arg("sql");
        return ChildStatus(RunSteps(session.GetCatalog(), session.GetServices(), {{sql.c_str(), 0, 0}}), 1);
      },
      {{"sql", sql}});
}

const char* KRulesTables =
    "CREATE TABLE P (ID INTEGER NOT NULL, NEV VARCHAR(20), PRIMARY KEY (ID)); "
    "CREATE TABLE T (ID INTEGER NOT NULL, QTY INTEGER DEFAULT 5, PRICE DOUBLE DEFAULT 1.5, "
    "TOTAL DOUBLE SET QTY * PRICE, NAME VARCHAR(20) DEFAULT 'névtelen', KIND ENUM(Fu, Fa, Cserje), P_ID INTEGER, "
    "CONSTRAINT QtyPositive CHECK (QTY > 0), CHECK (PRICE < 1000), "
    "CONSTRAINT ToParent FOREIGN KEY (P_ID) REFERENCES P, PRIMARY KEY (ID)); "
    "CREATE TABLE K (ID INTEGER, P_ID INTEGER, FOREIGN KEY (P_ID) REFERENCES P (ID) ON DELETE CASCADE); "
    "INSERT INTO P VALUES (99, 'anyanövény')";

// What the rules of the tables above make of writes, the same in the session
// that made them and in a fresh process.
std::string WritesUnderTheRules(TTdbCatalog& catalog, TTdbServices& services, int base) {
  auto id = [base](int n) { return std::to_string(base + n); };
  const std::string inserted = "INSERT INTO T (ID) VALUES (" + id(1) + ")";
  const std::string zero = "INSERT INTO T (ID, QTY) VALUES (" + id(2) + ", 0)";
  const std::string priced = "INSERT INTO T (ID, QTY, PRICE, KIND) VALUES (" + id(3) + ", 2, 10, 'Fa')";
  const std::string orphan = "INSERT INTO T (ID, P_ID) VALUES (" + id(4) + ", 98)";
  const std::string child = "INSERT INTO T (ID, P_ID) VALUES (" + id(4) + ", 99)";
  const std::string nulls = "INSERT INTO T (ID, QTY) VALUES (" + id(5) + ", NULL)";
  const std::string raise = "UPDATE T SET QTY = 3 WHERE ID = " + id(3);
  const std::string negative = "UPDATE T SET QTY = -1 WHERE ID = " + id(1);
  const std::string reparent = "UPDATE T SET P_ID = 97 WHERE ID = " + id(4);
  const std::string where1 = " FROM T WHERE ID = " + id(1), where3 = " FROM T WHERE ID = " + id(3),
                    where5 = " FROM T WHERE ID = " + id(5);
  const std::string s1 = "SELECT NAME" + where1, s1q = "SELECT QTY" + where1, s3 = "SELECT TOTAL" + where3,
                    s3k = "SELECT KIND" + where3, s5 = "SELECT TOTAL" + where5, s4 = "SELECT COUNT(*) FROM T WHERE P_ID = 99 AND ID > " + id(0);
  const std::string p99 = "SELECT COUNT(*) FROM P WHERE ID = 99";
  const std::string parent50 = "INSERT INTO P VALUES (" + id(50) + ", 'x')";
  const std::string kids50 = "INSERT INTO K VALUES (" + id(1) + ", " + id(50) + "); INSERT INTO K VALUES (" + id(2) +
                             ", " + id(50) + "); INSERT INTO K VALUES (" + id(3) + ", 99)";
  const std::string drop50 = "DELETE FROM P WHERE ID = " + id(50);
  const std::string k50 = "SELECT COUNT(*) FROM K WHERE P_ID = " + id(50);
  const std::string k99 = "SELECT COUNT(*) FROM K WHERE P_ID = 99 AND ID > " + id(0);
  return RunSteps(catalog, services,
                  {
                      // Defaults fill what the INSERT leaves out; the computed column follows.
                      {inserted.c_str(), 1, 0, s1.c_str(), "névtelen"},
                      {s1q.c_str(), 0, 0, ("SELECT TOTAL" + where1).c_str(), "7.5"},
                      {zero.c_str(), -1, 167},
                      {priced.c_str(), 1, 0, s3.c_str(), "20"},
                      {s3k.c_str(), 0, 0, s3k.c_str(), "Fa"},
                      {orphan.c_str(), -1, 179},
                      {child.c_str(), 1, 0, s4.c_str(), "1"},
                      // A NULL given is kept: the check is unknown, not false.
                      {nulls.c_str(), 1, 0, s5.c_str(), "<null>"},
                      {raise.c_str(), 1, 0, s3.c_str(), "30"},
                      {negative.c_str(), -1, 167, s1q.c_str(), "5"},
                      {reparent.c_str(), -1, 179, s4.c_str(), "1"},
                      // Children that cascade go with their parent row.
                      {parent50.c_str(), 1, 0},
                      {kids50.c_str(), 3, 0, k50.c_str(), "2"},
                      {drop50.c_str(), 1, 0, k50.c_str(), "0"},
                      // A parent row still referred to stays, and takes no cascading child with it.
                      {"DELETE FROM P WHERE ID = 99", -1, 180, k99.c_str(), "1"},
                      {"SELECT ID FROM P", 0, 0, p99.c_str(), "1"},
                      {"UPDATE P SET ID = 100 WHERE ID = 99", -1, 180, p99.c_str(), "1"},
                      {"UPDATE P SET NEV = 'más' WHERE ID = 99", 1, 0},
                  });
}

}  // namespace

// In a child: the database of argument "location" opened in `session` over a
// file system that fails on request; nullptr when it cannot be.
TdwFaultFileSystem* OpenUnderFaults(TTdbLocalSession& session) {
  const std::u16string location = U16(proctest::Arg("location"));
  TTdbPageManager& pm = TTdbPageManager::Instance();
  if (!pm.AddFileSystem(location, std::make_unique<TdwFaultFileSystem>(location))) return nullptr;
  session.Initialize(2);
  session.GetCatalog().SetLocation(location);
  if (session.OpenDb() != 0) return nullptr;
  return static_cast<TdwFaultFileSystem*>(pm.GetFileSystem(location));
}

// The child of the test below: an ALTER on the database of argument "location"
// whose file system fails at write "write" in the way of "kind"; 0 when the ALTER
// was done before that write came.
int AlterUnderFaultsBody() {
  const int64_t n = proctest::ArgInt("write");
  const auto kind = TdwFaultKind(proctest::ArgInt("kind"));
  TTdbLocalSession session;
  TdwFaultFileSystem* faults = OpenUnderFaults(session);
  if (!faults) return 100;
  const int64_t before = faults->GetWriteCount();
  faults->FailWrite(n, kind);
  TTdbStatement stmt(session.GetCatalog(), session.GetServices());
  const bool done = RunSql(stmt, "ALTER TABLE T ADD C" + std::to_string(n) + " INTEGER") == 0 &&
                    faults->GetWriteCount() - before < n;
  if (kind == fkPowerCut) _exit(done ? 0 : 1);  // the machine went down with it
  faults->Heal();
  session.CloseDb();
  return done ? 0 : 1;
}

// An ALTER whose file system fails at one of its write steps, by an error or by
// a power cut that loses every write not yet synced (the process then dies): the
// next process finds every row, in the old shape or the new.
TEST(Definition, AlterFailingAtAnyWriteKeepsTheOldOrTheNewTable) {
  constexpr int64_t KRows = 40;
  SqlSession db;
  ASSERT_EQ(db.Run("CREATE TABLE T (A INTEGER, B VARCHAR(20)); CREATE INDEX TB ON T (B)"), 0) << db.Error();
  for (int64_t i = 0; i < KRows; ++i)
    ASSERT_EQ(db.Run("INSERT INTO T VALUES (" + std::to_string(i) + ", 'sor" + std::to_string(i) + "')"), 1);
  ASSERT_EQ(db.Session.CloseDb(), 0);
  int16_t columnsBefore = 2;
  for (TdwFaultKind kind : {fkIOError, fkPowerCut}) {
    bool completed = false;
    for (int64_t n = 1; !completed && n < 2000; ++n) {
      SCOPED_TRACE((kind == fkIOError ? "error at write " : "power cut at write ") + std::to_string(n));
      const int status = proctest::RunInChild(AlterUnderFaultsBody, {{"location", U8(db.Location)},
                                                                     {"write", std::to_string(n)},
                                                                     {"kind", std::to_string(int(kind))}});
      ASSERT_TRUE(status == 0 || status == 1) << status;
      completed = status == 0;
      ASSERT_EQ(db.Session.OpenDb(), 0);
      auto [rows, columns] = RowsAndColumns(db, "T");
      EXPECT_EQ(rows, KRows) << db.Error();
      EXPECT_TRUE(columns == columnsBefore || columns == columnsBefore + 1) << columns;
      columnsBefore = columns;
      EXPECT_EQ(FirstValue(db.Catalog(), db.Services(), "SELECT SUM(A) FROM T WHERE B LIKE 'sor%'"),
                std::to_string(KRows * (KRows - 1) / 2));
      ASSERT_EQ(db.Session.CloseDb(), 0);
      if (HasFailure()) return;
    }
    EXPECT_TRUE(completed);
  }
}

TEST(Definition, DefaultsChecksComputedColumnsAndForeignKeysHoldInAFreshProcess) {
  SqlSession db;
  ASSERT_GE(db.Run(KRulesTables), 0) << db.Error();
  EXPECT_EQ(WritesUnderTheRules(db.Catalog(), db.Services(), 0), "");
  ASSERT_EQ(db.Session.CloseDb(), 0);
  // Only T is opened by the statements: its parent is found by its foreign key.
  int status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    return ChildStatus(WritesUnderTheRules(session.GetCatalog(), session.GetServices(), 10), 1);
  });
  EXPECT_EQ(status, 0);
}

namespace {

// A parent P with children that follow its key (C, and G below C), one that
// refuses (N) and one below C that refuses (H).
const char* KFamilyTables =
    "CREATE TABLE P (ID INTEGER NOT NULL, PRIMARY KEY (ID)); "
    "CREATE TABLE C (ID INTEGER, P_ID INTEGER, FOREIGN KEY (P_ID) REFERENCES P ON UPDATE CASCADE); "
    "CREATE TABLE N (ID INTEGER, P_ID INTEGER, FOREIGN KEY (P_ID) REFERENCES P (ID)); "
    "CREATE TABLE G (ID INTEGER, CP INTEGER, FOREIGN KEY (CP) REFERENCES C (P_ID) ON UPDATE CASCADE); "
    "CREATE TABLE H (ID INTEGER, CP INTEGER, FOREIGN KEY (CP) REFERENCES C (P_ID) ON UPDATE NO ACTION); "
    "INSERT INTO P VALUES (1); INSERT INTO P VALUES (2); INSERT INTO P VALUES (3); "
    "INSERT INTO C VALUES (10, 1); INSERT INTO C VALUES (11, 1); INSERT INTO C VALUES (12, 3); "
    "INSERT INTO N VALUES (20, 2); INSERT INTO G VALUES (30, 1); INSERT INTO H VALUES (40, 3)";

}  // namespace

// Foreign keys hold when only one side is open: a fresh process whose statements
// name only the parent finds the children that refuse or follow its changes, and
// a child whose parent was closed finds it again. ON UPDATE CASCADE moves the
// children (and theirs) with the key; a refusal anywhere down the cascade leaves
// every row as it was. A renamed parent column is renamed in the children's keys.
TEST(Definition, ForeignKeysFindTheOtherSideAndUpdatesCascade) {
  for (bool singleFile : {false, true}) {
    SCOPED_TRACE(singleFile ? "single file" : "directory");
    SqlSession db(singleFile);
    ASSERT_GE(db.Run(KFamilyTables), 0) << db.Error();
    ASSERT_EQ(db.Session.CloseDb(), 0);
    int status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
      TTdbCatalog& catalog = session.GetCatalog();
      std::string mismatches = RunSteps(
          catalog, session.GetServices(),
          {
              {"DELETE FROM P WHERE ID = 2", -1, 180, "SELECT COUNT(*) FROM P", "3"},
              {"UPDATE P SET ID = 6 WHERE ID = 2", -1, 180},
              // H refuses C's change two levels down: neither P nor C moves.
              {"UPDATE P SET ID = 7 WHERE ID = 3", -1, 180, "SELECT COUNT(*) FROM C WHERE P_ID = 3", "1"},
              {"SELECT ID FROM P WHERE ID = 3", 0, 0, "SELECT COUNT(*) FROM P WHERE ID = 3", "1"},
              {"UPDATE P SET ID = 5 WHERE ID = 1", 1, 0, "SELECT COUNT(*) FROM C WHERE P_ID = 5", "2"},
              {"SELECT CP FROM G", 0, 0, "SELECT CP FROM G WHERE ID = 30", "5"},
              {"SELECT ID FROM C", 0, 0, "SELECT COUNT(*) FROM C WHERE P_ID = 1", "0"},
          });
      // The parent closed under its open child is found again by name.
      int16_t parent = catalog.FindRltnIdx(u"P");
      if (parent <= 0 || catalog.CloseRelation(TTdbRltnIdx(parent), false, true) < 0) return 2;
      mismatches += RunSteps(catalog, session.GetServices(),
                             {
                                 {"INSERT INTO C VALUES (13, 98)", -1, 179},
                                 {"INSERT INTO C VALUES (13, 5)", 1, 0, "SELECT COUNT(*) FROM C WHERE P_ID = 5", "3"},
                             });
      return ChildStatus(mismatches, 1);
    });
    EXPECT_EQ(status, 0);
    // Renaming the parent's key column rewrites the children's keys, open or not.
    status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
      return ChildStatus(RunSteps(session.GetCatalog(), session.GetServices(),
                                  {{"ALTER TABLE P RENAME COLUMN ID TO PID", 0, 0}}),
                         1);
    });
    EXPECT_EQ(status, 0);
    status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
      TTdbCatalog& catalog = session.GetCatalog();
      int16_t n = catalog.TryOpenTable(u"N", u"", 15, false, false);
      if (n <= 0) return 2;
      if (catalog.GetRelation(TTdbRltnIdx(n))->GetIntegrityRule(0)->GetParentColumnName(0) != u"PID") return 3;
      return ChildStatus(RunSteps(catalog, session.GetServices(),
                                  {
                                      {"INSERT INTO C VALUES (14, 97)", -1, 179},
                                      {"DELETE FROM P WHERE PID = 2", -1, 180},
                                      {"UPDATE P SET PID = 8 WHERE PID = 5", 1, 0, "SELECT COUNT(*) FROM C WHERE P_ID = 8", "3"},
                                  }),
                         1);
    });
    EXPECT_EQ(status, 0);
  }
}

namespace {

// Children that lose their parent's key rather than follow it, made through the
// definitions (SQL offers only CASCADE and NO ACTION): SN takes NULL, SD its
// default 1, NN cannot take NULL, and SC's check refuses NULL from ID 50 up.
void CreateKeyLosers(accesstest::SessionFixture& db) {
  ASSERT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {{"CREATE TABLE P (ID INTEGER NOT NULL, PRIMARY KEY (ID))", 0, 0}}),
            "");
  struct TChild {
    const char16_t* Name;
    TTdbReferentialAction Action;
    uint32_t KeyOptions;
    const char16_t* Default;
    const char16_t* Check;
  };
  for (const TChild& c : {TChild{u"SN", traSetNull, tcoNullable, u"", u""},
                          TChild{u"SD", traSetDefault, tcoNullable, u"1", u""},
                          TChild{u"NN", traSetNull, 0, u"", u""},
                          TChild{u"SC", traSetNull, tcoNullable, u"", u"P_ID IS NOT NULL OR ID < 50"}}) {
    TTdbNewTableRules rules;
    rules.ForeignKeys.emplace_back(u"Lose" + std::u16string(c.Name), std::vector<std::u16string>{u"P_ID"}, u"P",
                                   std::vector<std::u16string>{u"ID"}, c.Action, c.Action);
    if (*c.Check) rules.Checks.push_back({u"Kept", c.Check});
    std::vector<TTdbNewColumn> columns{{u"ID", ctLongInt, 0, tcoNullable}, {u"P_ID", ctLongInt, 0, c.KeyOptions, c.Default}};
    ASSERT_EQ(db.Catalog().CreateTable(c.Name, columns, 1000, 6, emNone, u"", u"", rules), 0) << db.Error();
  }
  ASSERT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {{"INSERT INTO P VALUES (1); INSERT INTO P VALUES (2); INSERT INTO P VALUES (3); "
                       "INSERT INTO P VALUES (4); INSERT INTO P VALUES (5); INSERT INTO P VALUES (6); "
                       "INSERT INTO P VALUES (9); "
                       "INSERT INTO SN VALUES (10, 2); INSERT INTO SN VALUES (11, 2); INSERT INTO SN VALUES (12, 3); "
                       "INSERT INTO SN VALUES (13, 6); INSERT INTO SD VALUES (20, 2); INSERT INTO SD VALUES (21, 4); "
                       "INSERT INTO NN VALUES (30, 5); INSERT INTO NN VALUES (31, 6); "
                       "INSERT INTO SC VALUES (40, 9); INSERT INTO SC VALUES (60, 9)",
                       17, 0}}),
            "");
}

// What deleting and re-keying parents makes of the children above; each refusal
// leaves every row of every table as it was.
std::string LoseKeys(TTdbCatalog& catalog, TTdbServices& services) {
  return RunSteps(catalog, services,
                  {
                      // NN cannot take NULL: refused with its column's own error.
                      {"DELETE FROM P WHERE ID = 5", -1, 47, "SELECT P_ID FROM NN WHERE ID = 30", "5"},
                      // SN could, NN cannot: SN is refused before it changes.
                      {"DELETE FROM P WHERE ID = 6", -1, 47, "SELECT P_ID FROM SN WHERE ID = 13", "6"},
                      {"UPDATE P SET ID = 16 WHERE ID = 6", -1, 47, "SELECT COUNT(*) FROM P WHERE ID = 6", "1"},
                      // SC refuses its second row late: the first is put back.
                      {"DELETE FROM P WHERE ID = 9", -1, 167, "SELECT COUNT(*) FROM SC WHERE P_ID = 9", "2"},
                      {"DELETE FROM P WHERE ID = 2", 1, 0, "SELECT COUNT(*) FROM SN WHERE P_ID IS NULL", "2"},
                      {"SELECT P_ID FROM SD", 0, 0, "SELECT P_ID FROM SD WHERE ID = 20", "1"},
                      {"UPDATE P SET ID = 7 WHERE ID = 3", 1, 0, "SELECT P_ID FROM SN WHERE ID = 12", "<null>"},
                      // SD's default names the row being deleted: refused as an insert would be.
                      {"DELETE FROM P WHERE ID = 1", -1, 179, "SELECT COUNT(*) FROM P WHERE ID = 1", "1"},
                      {"UPDATE P SET ID = 8 WHERE ID = 1", -1, 179, "SELECT P_ID FROM SD WHERE ID = 20", "1"},
                      {"UPDATE P SET ID = 8 WHERE ID = 4", 1, 0, "SELECT COUNT(*) FROM SD WHERE P_ID = 1", "2"},
                      {"SELECT ID FROM P", 0, 0, "SELECT COUNT(*) FROM SN WHERE P_ID IS NOT NULL", "1"},
                  });
}

}  // namespace

// A foreign key that another process adds to a child table, or drops from it,
// holds in a session that had already looked at the parent's children: with the
// child closed in that session meanwhile, and with it opened again before the
// parent's rows change. (ALTER needs the child to itself, so the session cannot
// hold it open across the change.)
TEST(Definition, ForeignKeysAddedOrDroppedByAnotherProcessHold) {
  for (bool singleFile : {false, true}) {
    for (bool childOpen : {false, true}) {
      SCOPED_TRACE(std::string(singleFile ? "single file, " : "directory, ") + (childOpen ? "child open" : "child closed"));
      accesstest::SessionFixture db(singleFile);
      ASSERT_EQ(RunSteps(db.Catalog(), db.Services(),
                         {{"CREATE TABLE P (ID INTEGER NOT NULL, PRIMARY KEY (ID)); CREATE TABLE C (ID INTEGER, P_ID INTEGER); "
                           "INSERT INTO P VALUES (1); INSERT INTO P VALUES (2); INSERT INTO P VALUES (3); "
                           "INSERT INTO C VALUES (10, 1); INSERT INTO C VALUES (11, 3)",
                           5, 0},
                          // The first delete looks for P's children: C has no key yet.
                          {"DELETE FROM P WHERE ID = 2", 1, 0}}),
                "");
      // Gives C up for another process to alter, and afterwards takes it again
      // when the session is to have it open.
      auto alterElsewhere = [&](const char* sql) {
        int16_t c = db.Catalog().FindRltnIdx(u"C");
        if (c > 0) {
          EXPECT_EQ(db.Catalog().CloseRelation(TTdbRltnIdx(c), false, true), 0) << db.Error();
        }
        EXPECT_EQ(SqlInFreshProcess(db.Location, sql), 0) << sql;
        if (childOpen) {
          EXPECT_GT(db.Catalog().TryOpenTable(u"C", u"", 15, false, false), 0) << db.Error();
        }
      };
      alterElsewhere("ALTER TABLE C ADD CONSTRAINT ToParent FOREIGN KEY (P_ID) REFERENCES P");
      EXPECT_EQ(RunSteps(db.Catalog(), db.Services(),
                         {{"DELETE FROM P WHERE ID = 1", -1, 180, "SELECT COUNT(*) FROM P WHERE ID = 1", "1"},
                          {"UPDATE P SET ID = 4 WHERE ID = 3", -1, 180, "SELECT COUNT(*) FROM P WHERE ID = 3", "1"},
                          {"INSERT INTO C VALUES (12, 7)", -1, 179, "SELECT COUNT(*) FROM C", "2"}}),
                "");
      alterElsewhere("ALTER TABLE C DROP CONSTRAINT ToParent");
      EXPECT_EQ(RunSteps(db.Catalog(), db.Services(),
                         {{"INSERT INTO C VALUES (12, 7)", 1, 0},
                          {"DELETE FROM P WHERE ID = 1", 1, 0, "SELECT COUNT(*) FROM C WHERE P_ID = 1", "1"}}),
                "");
    }
  }
}

// A session that looked at a closed child table a while ago keeps what it read
// only while the table's files stay as they were: a key another process adds or
// drops afterwards is still seen (the pauses let the file times settle, so that
// what was read is taken from the session's last look, not read anew).
TEST(Definition, ForeignKeysAlteredElsewhereLongAfterTheLastLookHold) {
  accesstest::SessionFixture db(false);
  ASSERT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {{"CREATE TABLE P (ID INTEGER NOT NULL, PRIMARY KEY (ID)); CREATE TABLE C (ID INTEGER, P_ID INTEGER); "
                       "INSERT INTO P VALUES (1); INSERT INTO P VALUES (2); INSERT INTO P VALUES (3); "
                       "INSERT INTO C VALUES (10, 1)",
                       4, 0}}),
            "");
  ASSERT_EQ(db.Catalog().CloseRelation(TTdbRltnIdx(db.Catalog().FindRltnIdx(u"C")), false, true), 0) << db.Error();
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  struct TCase {
    const char* Alter;
    TStep Step;
  };
  for (const TCase& c : {TCase{"ALTER TABLE C ADD CONSTRAINT ToParent FOREIGN KEY (P_ID) REFERENCES P",
                               {"DELETE FROM P WHERE ID = 1", -1, 180, "SELECT COUNT(*) FROM P WHERE ID = 1", "1"}},
                         TCase{"ALTER TABLE C DROP CONSTRAINT ToParent",
                               {"DELETE FROM P WHERE ID = 1", 1, 0, "SELECT COUNT(*) FROM C WHERE P_ID = 1", "1"}}}) {
    SCOPED_TRACE(c.Alter);
    // Two looks: the second one after the files settled.
    settle();
    EXPECT_EQ(RunSteps(db.Catalog(), db.Services(), {{"UPDATE P SET ID = 5 WHERE ID = 3", 1, 0}}), "");
    settle();
    EXPECT_EQ(RunSteps(db.Catalog(), db.Services(), {{"UPDATE P SET ID = 3 WHERE ID = 5", 1, 0}}), "");
    if (int16_t open = db.Catalog().FindRltnIdx(u"C"); open > 0) {
      EXPECT_EQ(db.Catalog().CloseRelation(TTdbRltnIdx(open), false, true), 0) << db.Error();
    }
    EXPECT_EQ(SqlInFreshProcess(db.Location, c.Alter), 0);
    EXPECT_EQ(RunSteps(db.Catalog(), db.Services(), {c.Step}), "");
  }
}

namespace {

// Every row of the tables a cascade reaches, in key order: "P:1|C:10,1|...".
std::string CascadeTables(TTdbCatalog& catalog, TTdbServices& services) {
  std::string text;
  for (const char* sql : {"SELECT ID FROM P ORDER BY ID", "SELECT ID, P_ID FROM C ORDER BY ID",
                          "SELECT ID, C_ID, NOTE FROM G ORDER BY ID"}) {
    TTdbStatement stmt(catalog, services);
    stmt.SetRequestedCursor(0);
    if (RunSql(stmt, sql) < 0) return "<error " + std::to_string(services.GetLastErrorCode()) + ">";
    auto rows = stmt.GetResult();
    text += "|";
    for (auto& row : const_cast<TTdbQueryRows&>(*rows).Rows) {
      for (size_t c = 0; c < row.size(); ++c)
        text += (c ? "," : "") + (rows->Types[c]->IsNull(*row[c]) ? "null" : U8(rows->Types[c]->ConvertToString(*row[c])));
      text += ";";
    }
  }
  return text;
}

// The child's side: the statement of argument "sql" on a database whose file
// system fails its "write"th write (0: none) from the statement's start, once or
// ("persistent") from then on. Exits 1 when the statement failed, 2 when it
// succeeded although the fault was met (by it, or by the close after it), else 0;
// argument "count" names a file that takes the number of writes made.
int CascadeUnderFaultsBody() {
  TTdbLocalSession session;
  TdwFaultFileSystem* faults = OpenUnderFaults(session);
  if (!faults) return 100;
  const int64_t n = proctest::ArgInt("write");
  const int64_t before = faults->GetWriteCount();
  faults->FailWrite(n, fkIOError, proctest::Arg("persistent") == "1");
  const bool done = RunOnce(session.GetCatalog(), session.GetServices(), proctest::Arg("sql")) >= 0;
  session.CloseDb();
  const int64_t writes = faults->GetWriteCount() - before;
  if (!proctest::Arg("count").empty()) std::ofstream(proctest::Arg("count")) << writes;
  return !done ? 1 : n > 0 && writes >= n ? 2 : 0;
}

}  // namespace

// A cascade (ON DELETE, ON UPDATE) outside a transaction whose writes fail at the
// first, a middle or the last write of the statement: it fails, and a fresh open
// finds the parent and every child row exactly as before it. A failure that goes
// on for every later write fails the put-back too; the next open's roll-back then
// takes the rows back.
TEST(Definition, CascadeFailingAtAWriteChangesAllOrNothing) {
  accesstest::SessionFixture db;
  ASSERT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {{"CREATE TABLE P (ID INTEGER NOT NULL, PRIMARY KEY (ID)); "
                       "CREATE TABLE C (ID INTEGER NOT NULL, P_ID INTEGER, PRIMARY KEY (ID), "
                       "FOREIGN KEY (P_ID) REFERENCES P ON DELETE CASCADE ON UPDATE CASCADE); "
                       "CREATE TABLE G (ID INTEGER, C_ID INTEGER, NOTE LONGVARCHAR, "
                       "FOREIGN KEY (C_ID) REFERENCES C ON DELETE CASCADE ON UPDATE CASCADE); "
                       "INSERT INTO P VALUES (1); INSERT INTO P VALUES (2); "
                       "INSERT INTO C VALUES (10, 1); INSERT INTO C VALUES (11, 2); INSERT INTO C VALUES (12, 1); "
                       "INSERT INTO C VALUES (13, 1); INSERT INTO G VALUES (100, 10, 'alma'); "
                       "INSERT INTO G VALUES (101, 11, 'körte'); INSERT INTO G VALUES (102, 13, 'szilva'); "
                       "INSERT INTO G VALUES (103, 12, NULL)",
                       10, 0}}),
            "");
  const std::string before = CascadeTables(db.Catalog(), db.Services());
  ASSERT_EQ(db.Session.CloseDb(), 0);
  const std::filesystem::path location(U8(db.Location)), pristine(U8(db.Location) + "_pristine");
  std::filesystem::copy(location, pristine, std::filesystem::copy_options::recursive);
  auto restore = [&] {
    std::filesystem::remove_all(location);
    std::filesystem::copy(pristine, location, std::filesystem::copy_options::recursive);
  };
  auto run = [&](const char* sql, int64_t n, bool persistent, const std::string& count) {
    return proctest::RunInChild(CascadeUnderFaultsBody, {{"location", U8(db.Location)},
                                                         {"sql", sql},
                                                         {"write", std::to_string(n)},
                                                         {"persistent", persistent ? "1" : "0"},
                                                         {"count", count}});
  };
  auto tablesNow = [&] {
    EXPECT_EQ(db.Session.OpenDb(), 0) << db.Error();
    std::string tables = CascadeTables(db.Catalog(), db.Services());
    EXPECT_EQ(db.Session.CloseDb(), 0) << db.Error();
    return tables;
  };
  // P 1 takes C 10, 12, 13 and G 100, 102, 103 with it, or moves them to 5.
  const struct {
    const char* Sql;
    std::vector<bool> Persistent;
  } cases[] = {
      {"DELETE FROM P WHERE ID = 1", {false, true}},
      {"UPDATE P SET ID = 5 WHERE ID = 1", {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    restore();
    const std::string count = U8(db.Location) + "_writes";
    ASSERT_EQ(run(c.Sql, 0, false, count), 0);
    const std::string after = tablesNow();
    ASSERT_NE(after, before);
    int64_t writes = 0;
    std::ifstream(count) >> writes;
    ASSERT_GT(writes, 0);
    for (bool persistent : c.Persistent) {
      for (int64_t n : {int64_t(1), (writes + 1) / 2, writes}) {
        SCOPED_TRACE((persistent ? "every write failing from write " : "write failing: ") + std::to_string(n) + " of " +
                     std::to_string(writes));
        restore();
        const int status = run(c.Sql, n, persistent, "");
        ASSERT_TRUE(status == 1 || status == 2) << status;
        EXPECT_EQ(tablesNow(), status == 1 ? before : after);
      }
    }
  }
}

namespace {

// The child's side: the statement of argument "sql" on a database whose file system
// fails every write from the statement's start. Exits 0 when it succeeded, 1 when it
// failed with the write error (3), 2 when it failed otherwise; the error code and
// text it leaves go, one a line, into the file of argument "out" when one is named.
int StatementOnAFailingDiskBody() {
  TTdbLocalSession session;
  TdwFaultFileSystem* faults = OpenUnderFaults(session);
  if (!faults) return 100;
  faults->FailWrite(1, fkIOError, /*Persistent=*/true);
  const int32_t result = RunOnce(session.GetCatalog(), session.GetServices(), proctest::Arg("sql"));
  const int16_t code = session.GetServices().GetLastErrorCode();
  if (!proctest::Arg("out").empty())
    std::ofstream(proctest::Arg("out")) << code << "\n" << U8(session.GetServices().GetLastErrorMsg());
  faults->Heal();
  session.CloseDb();
  return result >= 0 ? 0 : code == 3 ? 1 : 2;
}

}  // namespace

// A shared table writes a statement's changes as the statement gives up its lock:
// when that write fails, the statement fails with the write error rather than
// answering success for data that is not in the file. A statement that changes
// nothing writes nothing, and succeeds on the same disk.
TEST(Definition, AStatementWhoseChangesCannotBeWrittenFails) {
  accesstest::SessionFixture db;
  ASSERT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {{"CREATE TABLE P (ID INTEGER NOT NULL, NEV VARCHAR(20), LEIRAS LONGVARCHAR, PRIMARY KEY (ID)); "
                       "INSERT INTO P VALUES (1, 'kamilla', 'virág')",
                       1, 0}}),
            "");
  ASSERT_EQ(db.Session.CloseDb(), 0);
  const struct {
    const char* Sql;
    int Status;
  } cases[] = {
      {"INSERT INTO P VALUES (2, 'menta', 'levél')", 1},
      {"UPDATE P SET NEV = 'zsálya' WHERE ID = 1", 1},
      {"DELETE FROM P WHERE ID = 1", 1},
      {"UPDATE P SET NEV = 'zsálya' WHERE ID = 99", 0},
      {"DELETE FROM P WHERE ID = 99", 0},
      {"SELECT * FROM P", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proctest::RunInChild(StatementOnAFailingDiskBody, {{"location", U8(db.Location)}, {"sql", c.Sql}}),
              c.Status)
        << c.Sql;
  }
}

// A statement that fails after changing rows (a second row breaking the key the
// first one took) on a disk that fails its writes: the statement's own error stays
// its answer, code and text, and the write error follows the text.
TEST(Definition, AStatementsOwnErrorOutlivesTheWriteErrorAfterIt) {
  accesstest::SessionFixture db;
  const char* failing = "INSERT INTO P SELECT 3, NEV, LEIRAS FROM P";
  ASSERT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {{"CREATE TABLE P (ID INTEGER NOT NULL, NEV VARCHAR(20), LEIRAS LONGVARCHAR, PRIMARY KEY (ID)); "
                       "INSERT INTO P VALUES (1, 'kamilla', 'virág'); INSERT INTO P VALUES (2, 'menta', 'levél')",
                       2, 0}}),
            "");
  // The statement's error on a sound disk, then its first row taken away again.
  TTdbStatement stmt(db.Catalog(), db.Services());
  ASSERT_LT(RunSql(stmt, failing), 0);
  const int16_t ownCode = db.Services().GetLastErrorCode();
  const std::string ownText = U8(db.Services().GetLastErrorMsg());
  ASSERT_NE(ownCode, 3);
  ASSERT_EQ(RunSteps(db.Catalog(), db.Services(), {{"DELETE FROM P WHERE ID = 3", 1, 0}}), "");
  ASSERT_EQ(db.Session.CloseDb(), 0);

  const std::string out = U8(db.Dir.File16("error.txt"));
  ASSERT_EQ(
      proctest::RunInChild(StatementOnAFailingDiskBody, {{"location", U8(db.Location)}, {"sql", failing}, {"out", out}}),
      2);
  std::ifstream in(out);
  int code = 0;
  std::string text;
  in >> code;
  in.ignore();
  std::getline(in, text, '\0');
  EXPECT_EQ(code, ownCode);
  EXPECT_EQ(text.substr(0, ownText.size() + 2), ownText + ". ");
  EXPECT_NE(text.find("P."), std::string::npos) << text;  // the write error names the table's file
}

// ON DELETE and ON UPDATE SET NULL and SET DEFAULT, in a fresh process that
// opens only the parent; undone in a transaction, and kept for the next open.
TEST(Definition, ForeignKeysSetNullAndSetDefault) {
  accesstest::SessionFixture db;
  ASSERT_NO_FATAL_FAILURE(CreateKeyLosers(db));
  ASSERT_EQ(db.Session.CloseDb(), 0);
  static constexpr const char* unchanged = "SELECT COUNT(*) FROM SN WHERE P_ID IS NOT NULL";
  int status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    TTdbCatalog& catalog = session.GetCatalog();
    if (catalog.BeginTransaction() < 0) return 2;
    std::string mismatches = LoseKeys(catalog, session.GetServices());
    if (catalog.EndTransaction(false) < 0) return 3;
    if (FirstValue(catalog, session.GetServices(), unchanged) != "4") mismatches += "not undone\n";
    return ChildStatus(mismatches + LoseKeys(catalog, session.GetServices()), 1);
  });
  EXPECT_EQ(status, 0);
  status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    return ChildStatus(RunSteps(session.GetCatalog(), session.GetServices(),
                                {{"SELECT ID FROM SD", 0, 0, "SELECT COUNT(*) FROM SD WHERE P_ID = 1", "2"},
                                 {unchanged, 0, 0, unchanged, "1"},
                                 {"SELECT ID FROM SC", 0, 0, "SELECT COUNT(*) FROM SC WHERE P_ID = 9", "2"}}),
                       1);
  });
  EXPECT_EQ(status, 0);
}

namespace {

// Asks the session to stop (as Ctrl-C in the shell does) once the table it
// listens to has told it of `after` written rows.
class TStopAfter : public IRelationListener {
 public:
  TStopAfter(TTdbRelation& table, TTdbServices& services, int after)
      : FTable(table), FServices(services), FLeft(after) {
    FTable.AddAccessor(this);
  }
  ~TStopAfter() override { FTable.RemoveAccessor(this); }
  std::u16string GetListenerName() override { return u"StopAfter"; }
  void RecordDeleted(int32_t, int32_t) override { Count(); }
  void RecordChanged(int32_t) override { Count(); }
  void RelationChanged() override { Count(); }
  void RelationEmptied() override {}
  void CanDeleteIndex(TTdbIndexNo, bool&) override {}
  void IndexDeleted(TTdbIndexNo) override {}
  bool IsEditingRecord(int32_t) override { return false; }

 private:
  void Count() {
    if (--FLeft == 0) FServices.RequestBreak();
  }
  TTdbRelation& FTable;
  TTdbServices& FServices;
  int FLeft;
};

}  // namespace

// A write stopped between two rows fails with 114: out of a transaction the rows
// written before the stop stay written, in one the caller undoes them all. ALTER
// and CREATE INDEX stopped leave the table's files as they were.
TEST(Definition, StoppedWritesLeaveTheTableSound) {
  accesstest::SessionFixture db;
  std::string rows = "CREATE TABLE N (I INTEGER, J INTEGER); CREATE TABLE M (I INTEGER, J INTEGER)";
  for (int i = 0; i < 1500; ++i) rows += "; INSERT INTO N VALUES (" + std::to_string(i) + ", 0)";
  ASSERT_EQ(RunSteps(db.Catalog(), db.Services(), {{rows.c_str(), 1500, 0}}), "");
  struct TCase {
    const char* Sql;
    const char* Table;  // the table whose writes count
    const char* Probe;
    const char* Stopped;  // what the probe reads after a stop on the fifth write
  } cases[] = {
      {"UPDATE N SET J = 1", "N", "SELECT COUNT(*) FROM N WHERE J = 1", "5"},
      {"INSERT INTO M SELECT I, J FROM N", "M", "SELECT COUNT(*) FROM M", "5"},
      {"DELETE FROM N WHERE I >= 1000", "N", "SELECT COUNT(*) FROM N", "1495"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    const std::string before = FirstValue(db.Catalog(), db.Services(), c.Probe);
    int16_t rltnIdx = db.Catalog().FindRltnIdx(U16(c.Table));
    ASSERT_GT(rltnIdx, 0);
    for (bool inTransaction : {true, false}) {
      TStopAfter stop(*db.Catalog().GetRelation(TTdbRltnIdx(rltnIdx)), db.Services(), 5);
      if (inTransaction) {
        ASSERT_EQ(db.Catalog().BeginTransaction(), 0) << db.Error();
      }
      EXPECT_EQ(RunSteps(db.Catalog(), db.Services(), {{c.Sql, -1, 114}}), "");
      if (inTransaction) {
        ASSERT_EQ(db.Catalog().EndTransaction(false), 0) << db.Error();
      }
      EXPECT_EQ(FirstValue(db.Catalog(), db.Services(), c.Probe), inTransaction ? before : c.Stopped);
    }
  }
  // The stop asked before these is seen as they fill the new index or copy the
  // first row: nothing of them stays.
  ASSERT_EQ(db.Session.CloseDb(), 0);
  const auto files = Snapshot(U8(db.Location));
  ASSERT_EQ(db.Session.OpenDb(), 0);
  for (const char* sql : {"CREATE INDEX NI ON N (I)", "ALTER TABLE N ADD K INTEGER"}) {
    db.Services().RequestBreak();
    EXPECT_EQ(RunSteps(db.Catalog(), db.Services(), {{sql, -1, 114}}), "");
  }
  ASSERT_EQ(db.Session.CloseDb(), 0);
  EXPECT_TRUE(Snapshot(U8(db.Location)) == files);
  ASSERT_EQ(db.Session.OpenDb(), 0);
  EXPECT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {{"CREATE INDEX NI ON N (I)", 0, 0}, {"ALTER TABLE N ADD K INTEGER", 0, 0, "SELECT COUNT(*) FROM N", "1495"}}),
            "");
}

// ALTER replaces a table's files, so it is refused (103) while another process
// has the table open, whose writes would otherwise go to the files replaced: the
// other process goes on with the table and its rows as they were.
TEST(Definition, AlterRefusedWhileAnotherProcessHasTheTableOpen) {
  accesstest::SessionFixture db;
  ASSERT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {{"CREATE TABLE P (ID INTEGER NOT NULL, PRIMARY KEY (ID)); CREATE TABLE C (ID INTEGER, P_ID INTEGER); "
                       "INSERT INTO P VALUES (1); INSERT INTO C VALUES (10, 1)",
                       2, 0}}),
            "");
  int status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    return ChildStatus(RunSteps(session.GetCatalog(), session.GetServices(),
                                {{"ALTER TABLE C ADD CONSTRAINT ToParent FOREIGN KEY (P_ID) REFERENCES P", -1, 103},
                                 {"ALTER TABLE P ADD NEV VARCHAR(10)", -1, 103}}),
                       1);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {{"INSERT INTO C VALUES (12, 7)", 1, 0, "SELECT COUNT(*) FROM C", "2"},
                      {"ALTER TABLE C ADD K INTEGER", 0, 0, "SELECT COUNT(*) FROM C WHERE K IS NULL", "2"}}),
            "");
  ASSERT_EQ(db.Session.CloseDb(), 0);
  status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    return ChildStatus(RunSteps(session.GetCatalog(), session.GetServices(),
                                {{"SELECT ID FROM C", 0, 0, "SELECT COUNT(*) FROM C WHERE ID = 12", "1"}}),
                       1);
  });
  EXPECT_EQ(status, 0);
}

// DROP TABLE deletes a table's files, so it is refused (103) while another
// process has the table open, whose later writes would go to files that are gone.
// Once that process has closed it, the same DROP deletes the table.
TEST(Definition, DropTableRefusedWhileAnotherProcessHasTheTableOpen) {
  accesstest::SessionFixture db;
  ASSERT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {{"CREATE TABLE C (ID INTEGER, P_ID INTEGER); INSERT INTO C VALUES (10, 1)", 1, 0}}),
            "");
  int status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    return ChildStatus(RunSteps(session.GetCatalog(), session.GetServices(), {{"DROP TABLE C", -1, 103}}), 1);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(RunSteps(db.Catalog(), db.Services(), {{"INSERT INTO C VALUES (12, 7)", 1, 0, "SELECT COUNT(*) FROM C", "2"}}),
            "");
  ASSERT_EQ(db.Session.CloseDb(), 0);
  status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    return ChildStatus(RunSteps(session.GetCatalog(), session.GetServices(),
                                {{"SELECT ID FROM C", 0, 0, "SELECT COUNT(*) FROM C WHERE ID = 12", "1"},
                                 {"DROP TABLE C", 0, 0},
                                 {"CREATE TABLE C (X INTEGER)", 0, 0}}),
                       1);
  });
  EXPECT_EQ(status, 0);
}

// DROP INDEX and UPDATE INDEX (a drop and a create) are refused (103) while
// another process has the table open: that process kept the index it had read
// through, and wrote the list back with it, so that a fresh open found the
// index broken. Once the table is closed there,
// the DROP is done.
TEST(Definition, DropIndexRefusedWhileAnotherProcessHasTheTableOpen) {
  accesstest::SessionFixture db;
  ASSERT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {{"CREATE TABLE T (ID INTEGER, N VARCHAR(10)); CREATE INDEX ByN ON T (N); CREATE UNIQUE INDEX ById ON T (ID); "
                       "INSERT INTO T VALUES (1, 'a'); INSERT INTO T VALUES (2, 'b')",
                       2, 0, "SELECT ID FROM T WHERE N = 'b'", "2"}}),
            "");
  int status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    return ChildStatus(RunSteps(session.GetCatalog(), session.GetServices(),
                                {{"DROP INDEX T.ByN", -1, 103}, {"DROP INDEX T.ById", -1, 103},
                                 {"UPDATE INDEX T.ByN", -1, 103}, {"UPDATE INDEX T.*", -1, 103}}),
                       1);
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {{"INSERT INTO T VALUES (3, 'c')", 1, 0, "SELECT ID FROM T WHERE N = 'c'", "3"},
                      {"INSERT INTO T VALUES (3, 'd')", -1, 30},
                      {"UPDATE T SET N = 'e' WHERE N = 'a'", 1, 0, "SELECT ID FROM T WHERE N = 'e'", "1"}}),
            "");
  ASSERT_EQ(db.Session.CloseDb(), 0);
  status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    return ChildStatus(RunSteps(session.GetCatalog(), session.GetServices(),
                                {{"DROP INDEX T.ByN", 0, 0, "SELECT COUNT(*) FROM T WHERE N = 'e' OR N = 'c'", "2"},
                                 {"INSERT INTO T VALUES (3, 'd')", -1, 30, "SELECT COUNT(*) FROM T", "3"}}),
                       1);
  });
  EXPECT_EQ(status, 0);
}

// An index dropped or made by another process while this one has the table
// closed, after writing to it, is what this one finds when it opens the table
// again: the other process's change of the index list reaches the file, and this
// one reads the list anew instead of keeping the one it had.
TEST(Definition, IndexChangedByAnotherProcessWhileTheTableIsClosedHereIsSeen) {
  for (bool singleFile : {false, true}) {
    SCOPED_TRACE(singleFile ? "single-file database" : "directory database");
    accesstest::SessionFixture db(singleFile);
    auto elsewhere = [&](const char* sql) {
      int16_t t = db.Catalog().FindRltnIdx(u"T");
      ASSERT_GT(t, 0);
      ASSERT_EQ(db.Catalog().CloseRelation(TTdbRltnIdx(t), false, true), 0) << db.Error();
      ASSERT_EQ(SqlInFreshProcess(db.Location, sql), 0) << sql;
      ASSERT_GT(db.Catalog().TryOpenTable(u"T", u"", 15, false, false), 0) << db.Error();
    };
    auto indexNo = [&](const char16_t* name) {
      return db.Catalog().GetRelation(TTdbRltnIdx(db.Catalog().FindRltnIdx(u"T")))->GetIndexNo(name);
    };
    ASSERT_EQ(RunSteps(db.Catalog(), db.Services(),
                       {{"CREATE TABLE T (ID INTEGER, N VARCHAR(10)); CREATE INDEX ByN ON T (N); "
                         "INSERT INTO T VALUES (1, 'a'); INSERT INTO T VALUES (2, 'b')",
                         2, 0}}),
              "");
    ASSERT_NO_FATAL_FAILURE(elsewhere("DROP INDEX T.ByN"));
    EXPECT_LT(indexNo(u"ByN"), 0);
    ASSERT_EQ(RunSteps(db.Catalog(), db.Services(), {{"INSERT INTO T VALUES (3, 'c')", 1, 0}}), "");
    ASSERT_NO_FATAL_FAILURE(elsewhere("CREATE UNIQUE INDEX ById ON T (ID)"));
    EXPECT_GE(indexNo(u"ById"), 0);
    // The index made elsewhere holds here: it refuses a second row 3 and finds rows.
    EXPECT_EQ(RunSteps(db.Catalog(), db.Services(),
                       {{"INSERT INTO T VALUES (3, 'd')", -1, 30, "SELECT N FROM T WHERE ID = 3", "c"},
                        {"INSERT INTO T VALUES (4, 'd')", 1, 0}}),
              "");
    ASSERT_NO_FATAL_FAILURE(elsewhere("DROP INDEX T.ById; CREATE INDEX ByN ON T (N)"));
    EXPECT_LT(indexNo(u"ById"), 0);
    EXPECT_GE(indexNo(u"ByN"), 0);
    ASSERT_EQ(db.Session.CloseDb(), 0);
    EXPECT_EQ(InFreshProcess(db.Location,
                             [](TTdbLocalSession& session) {
                               return ChildStatus(RunSteps(session.GetCatalog(), session.GetServices(),
                                                           {{"INSERT INTO T VALUES (3, 'e')", 1, 0,
                                                             "SELECT COUNT(*) FROM T WHERE N = 'd'", "1"}}),
                                                  1);
                             }),
              0);
  }
}

// A foreign key of a table to its own key (a tree of rows) is made with the
// table, though the key's index is made only after the table: it holds at once
// and after a fresh open. One naming columns no key of its own covers leaves no
// table behind.
TEST(Definition, SelfReferencingForeignKeyMadeWithTheTable) {
  accesstest::SessionFixture db;
  ASSERT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {{"CREATE TABLE E (ID INTEGER NOT NULL, BOSS INTEGER, PRIMARY KEY (ID), FOREIGN KEY (BOSS) REFERENCES E (ID))", 0, 0},
                      {"INSERT INTO E VALUES (1, NULL)", 1, 0},
                      {"INSERT INTO E VALUES (2, 1)", 1, 0},
                      {"INSERT INTO E VALUES (3, 9)", -1, 179},
                      {"DELETE FROM E WHERE ID = 1", -1, 180, "SELECT COUNT(*) FROM E", "2"},
                      {"CREATE TABLE F (ID INTEGER, BOSS INTEGER, FOREIGN KEY (BOSS) REFERENCES F (ID))", -1, 6},
                      {"CREATE TABLE F (ID INTEGER)", 0, 0}}),
            "");
  ASSERT_EQ(db.Session.CloseDb(), 0);
  int status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    return ChildStatus(RunSteps(session.GetCatalog(), session.GetServices(),
                                {{"INSERT INTO E VALUES (3, 9)", -1, 179},
                                 {"INSERT INTO E VALUES (3, 2)", 1, 0},
                                 {"DELETE FROM E WHERE ID = 2", -1, 180},
                                 {"DELETE FROM E WHERE ID = 3", 1, 0},
                                 {"DELETE FROM E WHERE ID = 1", -1, 180, "SELECT COUNT(*) FROM E WHERE BOSS = 1", "1"}}),
                       1);
  });
  EXPECT_EQ(status, 0);
}

// A record id's index specification and uniqueness survive ALTER and follow a
// renamed column, and the rows keep their ids, as a fresh process reads them.
TEST(Definition, AutoIncIndexSpecificationSurvivesAlter) {
  accesstest::SessionFixture db;
  EXPECT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {
                         {"CREATE TABLE A (ID AUTOINC('[NEV],-[KOD]', 10) UNIQUE, NEV VARCHAR(20), KOD INTEGER)", 0, 0},
                         {"INSERT INTO A (NEV, KOD) VALUES ('zsálya', 1)", 1, 0},
                         {"INSERT INTO A (NEV, KOD) VALUES ('menta', 2)", 1, 0},
                         {"INSERT INTO A (NEV, KOD) VALUES ('kakukk', 3)", 1, 0},
                         {"DELETE FROM A WHERE KOD = 3", 1, 0},
                         {"ALTER TABLE A ADD X INTEGER", 0, 0},
                         {"ALTER TABLE A RENAME COLUMN NEV TO NAME", 0, 0},
                     }),
            "");
  ASSERT_EQ(db.Session.CloseDb(), 0);
  int status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    int16_t rltnIdx = session.GetCatalog().TryOpenTable(u"A", u"", 15, false, false);
    if (rltnIdx <= 0) return 1;
    auto* id = dynamic_cast<const TTdbRecordIdColumnDef*>(session.GetCatalog().GetRelation(TTdbRltnIdx(rltnIdx))->GetColumnDef(1));
    if (!id) return 2;
    if (id->GetIndexSpec() != u"{NAME},-{KOD}" || !id->GetUniqueIdInfo())
      return fprintf(stderr, "%s %d %d\n", U8(id->GetIndexSpec()).c_str(), id->GetUniqueIdInfo(), id->GetStartValue()), 3;
    return ChildStatus(RunSteps(session.GetCatalog(), session.GetServices(),
                                {
                                    // Rows keep their ids, and a deleted row's id is not given again.
                                    {"SELECT ID FROM A", 0, 0, "SELECT ID FROM A WHERE NAME = 'menta'", "11"},
                                    {"INSERT INTO A (NAME, KOD) VALUES ('levendula', 4)", 1, 0,
                                     "SELECT ID FROM A WHERE KOD = 4", "13"},
                                }),
                       4);
  });
  EXPECT_EQ(status, 0);
}

TEST(Definition, ColumnCollationEnumerationAndLinksAreKept) {
  SqlSession db;
  ASSERT_GE(db.Run("CREATE TABLE C COLLATE Hungarian (CS VARCHAR(10) COLLATE Hungarian_CS, CI VARCHAR(10), "
                   "E ENUM(Piros, Zold), L LINK(C), R RELATION(C)); "
                   "INSERT INTO C (CS, CI, E) VALUES ('alma', 'alma', 'Zold')"),
            0)
      << db.Error();
  ASSERT_EQ(db.Session.CloseDb(), 0);
  int status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    TTdbCatalog& catalog = session.GetCatalog();
    TTdbServices& services = session.GetServices();
    int16_t rltnIdx = catalog.TryOpenTable(u"C", u"", 15, false, false);
    if (rltnIdx <= 0) return 1;
    TTdbRelation& c = *catalog.GetRelation(TTdbRltnIdx(rltnIdx));
    if (static_cast<const TTdbTextColumnDef*>(c.GetColumnDef(1))->GetCollationName() != u"Hungarian_CS") return 2;
    if (c.GetDataType(3) != ctEnum || c.GetDataType(4) != ctLink || c.GetDataType(5) != ctRelation) return 3;
    for (int16_t f : {4, 5})
      if (static_cast<const TTdbAdlColumnDef*>(c.GetColumnDef(f))->GetLinkedTable() != u"C") return 3;
    // The column's own collation tells case apart; the table's does not.
    std::string mismatches = RunSteps(catalog, services,
                                      {
                                          {"SELECT CS FROM C WHERE CS = 'ALMA'", 0, 0, "SELECT COUNT(*) FROM C WHERE CS = 'ALMA'", "0"},
                                          {"SELECT CI FROM C WHERE CI = 'ALMA'", 0, 0, "SELECT COUNT(*) FROM C WHERE CI = 'ALMA'", "1"},
                                          {"SELECT E FROM C", 0, 0, "SELECT E FROM C", "Zold"},
                                          // An unknown item is the type layer's plain error, which SQL
                                          // reports as an unknown error with its text; the row keeps its value.
                                          {"INSERT INTO C (E) VALUES ('Kek')", -1, 52},
                                          {"INSERT INTO C (E) VALUES ('7')", -1, 52},
                                          {"UPDATE C SET E = 'Kek'", -1, 52, "SELECT E FROM C", "Zold"},
                                      });
    return ChildStatus(mismatches, 4);
  });
  EXPECT_EQ(status, 0);
}


namespace {

const char* KAlterTables =
    "CREATE TABLE P (ID INTEGER NOT NULL, PRIMARY KEY (ID)); "
    "CREATE TABLE T ENCRYPTION Blowfish PASSWORD 'titok' (ID INTEGER NOT NULL, QTY INTEGER DEFAULT 5, "
    "PRICE DOUBLE DEFAULT 1.5, TOTAL DOUBLE SET QTY * PRICE, NAME VARCHAR(20) COLLATE Hungarian_CS, "
    "KIND ENUM(Fu, Fa), P_ID INTEGER, M LONGVARCHAR, CONSTRAINT QtyPositive CHECK (QTY > 0), "
    "CONSTRAINT ToParent FOREIGN KEY (P_ID) REFERENCES P, PRIMARY KEY (ID)); "
    "CREATE INDEX TQ ON T (QTY DESC); "
    "INSERT INTO P VALUES (1); INSERT INTO T (ID, QTY, P_ID, M, KIND) VALUES (1, 2, 1, 'hosszú', 'Fa'); "
    "INSERT INTO T (ID, NAME) VALUES (2, 'Zsálya')";

// The name of check `i` of `table` and its condition's text.
std::string CheckText(TTdbRelation& table, int32_t i) {
  TTdbCheckDef* check = table.GetConstraint(i);
  return U8(check->GetName()) + ":" + U8(check->GetCondition()->GetSource());
}

}  // namespace

// Every way of ALTER on a table with defaults, computed columns, checks, a
// foreign key, a column collation, an enumeration and a memo, enciphered: the
// failing ones leave the files byte for byte, the others keep the data and the
// rules follow renamed columns, as a fresh process sees them.
TEST(Definition, AlterOfRulesRoundTripsThroughAFreshProcess) {
  SqlSession db;
  ASSERT_GE(db.Run(KAlterTables), 0) << db.Error();
  ASSERT_EQ(db.Session.CloseDb(), 0);
  auto before = Snapshot(U8(db.Location));
  ASSERT_EQ(db.Session.OpenDb(), 0);
  ASSERT_GT(db.Catalog().TryOpenTable(u"T", u"titok", 15, false, false), 0) << db.Error();
  EXPECT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {
                         {"ALTER TABLE T ADD CONSTRAINT Big CHECK (QTY > 1000)", -1, 167},
                         {"ALTER TABLE T DROP COLUMN PRICE", -1, 50},
                         {"ALTER TABLE T ADD FOREIGN KEY (QTY) REFERENCES P", -1, 179},
                         {"ALTER TABLE T ADD X INTEGER DEFAULT Missing + 1", -1, 50},
                         {"ALTER TABLE T DROP CONSTRAINT Nope", -1, 36},
                         {"ALTER TABLE T ADD UNIQUE (PRICE)", -1, 30},
                         {"ALTER TABLE T MODIFY NAME NAME VARCHAR(20) COLLATE Klingon", -1, 138},
                     }),
            "");
  ASSERT_EQ(db.Session.CloseDb(), 0);
  auto after = Snapshot(U8(db.Location));
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, bytes] : before) EXPECT_TRUE(after[name] == bytes) << name << " changed";

  ASSERT_EQ(db.Session.OpenDb(), 0);
  ASSERT_GT(db.Catalog().TryOpenTable(u"T", u"titok", 15, false, false), 0) << db.Error();
  EXPECT_EQ(RunSteps(db.Catalog(), db.Services(),
                     {
                         // New rows of an added column take its default.
                         {"ALTER TABLE T ADD EXTRA INTEGER DEFAULT 7", 0, 0, "SELECT EXTRA FROM T WHERE ID = 1", "7"},
                         {"ALTER TABLE T ADD CONSTRAINT Cap CHECK (QTY < 100)", 0, 0},
                         {"ALTER TABLE T DROP CONSTRAINT QtyPositive", 0, 0},
                         {"ALTER TABLE T RENAME COLUMN QTY TO MENNY", 0, 0, "SELECT TOTAL FROM T WHERE ID = 1", "3"},
                         {"ALTER TABLE T MODIFY TOTAL TOTAL DOUBLE SET MENNY * PRICE * 2", 0, 0,
                          "SELECT TOTAL FROM T WHERE ID = 1", "6"},
                         {"ALTER TABLE T DROP CONSTRAINT ToParent", 0, 0},
                         {"ALTER TABLE T DROP COLUMN KIND", 0, 0, "SELECT M FROM T WHERE ID = 1", "hosszú"},
                     }),
            "");
  ASSERT_EQ(db.Session.CloseDb(), 0);
  int status = InFreshProcess(db.Location, [](TTdbLocalSession& session) {
    TTdbCatalog& catalog = session.GetCatalog();
    if (catalog.TryOpenTable(u"T", u"", 15, false, false) > 0) return 1;  // still enciphered
    int16_t rltnIdx = catalog.TryOpenTable(u"T", u"titok", 15, false, false);
    if (rltnIdx <= 0) return 2;
    TTdbRelation& t = *catalog.GetRelation(TTdbRltnIdx(rltnIdx));
    std::string columns;
    for (int16_t f = 1; f <= t.GetColumnCount(); ++f) columns += U8(t.GetFieldName(f)) + " ";
    if (columns != "ID MENNY PRICE TOTAL NAME P_ID M EXTRA ") return fprintf(stderr, "%s\n", columns.c_str()), 3;
    if (static_cast<const TTdbTextColumnDef*>(t.GetColumnDef(5))->GetCollationName() != u"Hungarian_CS") return 4;
    if (U8(t.GetColumnDef(4)->GetCalculationSource()).find("MENNY") == std::string::npos) return 5;
    // A default is a calculation without option bit 1, a computed column one with it.
    if (U8(t.GetColumnDef(2)->GetCalculationSource()) != "5" || (t.GetColumnDef(2)->GetOptions() & tcoCalculation) ||
        !(t.GetColumnDef(4)->GetOptions() & tcoCalculation) || t.GetIntegrityRuleCount() != 0)
      return 6;
    if (t.GetConstraintCount() != 1) return 7;
    if (CheckText(t, 0).find("Cap:") != 0 || CheckText(t, 0).find("MENNY") == std::string::npos)
      return fprintf(stderr, "%s\n", CheckText(t, 0).c_str()), 7;
    int16_t tq = t.GetIndexNo(u"TQ");
    if (tq < 0 || t.GetIndexFile(TTdbIndexNo(tq))->GetIndexDef().Items[0].ColumnNo != 2 ||
        !t.GetIndexFile(TTdbIndexNo(tq))->GetIndexDef().Items[0].Descending)
      return 8;
    std::string mismatches = RunSteps(catalog, session.GetServices(),
                                      {
                                          {"INSERT INTO T (ID, MENNY) VALUES (3, 0)", 1, 0, "SELECT TOTAL FROM T WHERE ID = 3", "0"},
                                          {"INSERT INTO T (ID, MENNY) VALUES (4, 200)", -1, 167},
                                          {"SELECT NAME FROM T", 0, 0, "SELECT NAME FROM T WHERE ID = 2", "Zsálya"},
                                          {"SELECT EXTRA FROM T", 0, 0, "SELECT EXTRA FROM T WHERE ID = 2", "7"},
                                          {"DELETE FROM P WHERE ID = 1", 1, 0},
                                      });
    return ChildStatus(mismatches, 9);
  });
  EXPECT_EQ(status, 0);
}

// A unique index over duplicate values is refused and leaves no index; a failed
// statement of any kind leaves no lock behind: the session's next UPDATE and a
// second session's writes go through.
TEST(Definition, FailedStatementsLeaveNoIndexAndNoLock) {
  SqlSession db;
  ASSERT_GE(db.Run("CREATE TABLE T (A INTEGER, B VARCHAR(10), CHECK (A < 100)); "
                   "INSERT INTO T VALUES (1, 'x'); INSERT INTO T VALUES (2, 'x'); "
                   "CREATE TABLE Z (A INTEGER, R DOUBLE SET 10 / A, CHECK (100 / A > 1)); INSERT INTO Z VALUES (5); "
                   "CREATE TABLE Y (A INTEGER, R INTEGER SET 1000000 * A * A)"),
            0)
      << db.Error();
  TTdbRelation& t = *db.Catalog().GetRelation(TTdbRltnIdx(db.Catalog().FindRltnIdx(u"T")));
  accesstest::SessionFixture* first = &db;
  TTdbLocalSession second;
  second.Initialize(3);
  second.GetCatalog().SetLocation(db.Location);
  ASSERT_EQ(second.OpenDb(), 0);
  const char* failing[] = {
      "CREATE UNIQUE INDEX UB ON T (B)",
      "INSERT INTO T VALUES (500, 'y')",
      "UPDATE T SET A = A + 1000",
      "UPDATE T SET A = 'szöveg'",
      "INSERT INTO T SELECT A + 200, B FROM T",
      "DELETE FROM Missing",
      "SELECT CAST(B AS INTEGER) FROM T",
      "SELECT A FROM T WHERE A = 'szöveg' ORDER BY B",
      "ALTER TABLE T ADD CONSTRAINT Small CHECK (A < 2)",
      "ALTER TABLE T DROP COLUMN Missing",
      "CREATE TABLE T (A INTEGER)",
      "DROP INDEX T.Missing",
      // Expressions of the table that cannot be evaluated for the row.
      "INSERT INTO Z VALUES (0)",
      "INSERT INTO Y VALUES (100000)",
  };
  int32_t bump = 0;
  for (const char* sql : failing) {
    SCOPED_TRACE(sql);
    TTdbStatement stmt(first->Catalog(), first->Services());
    EXPECT_LT(RunSql(stmt, sql), 0);
    EXPECT_EQ(RunSql(stmt, "UPDATE T SET A = A + 1"), 2) << first->Error();
    ++bump;
    TTdbStatement other(second.GetCatalog(), second.GetServices());
    EXPECT_EQ(RunSql(other, "UPDATE T SET A = A - 1"), 2) << U8(second.GetServices().GetLastErrorMsg());
    second.GetCatalog().CloseUnneededTables(false, false);
  }
  db.Services().ClearLastError();
  EXPECT_LT(t.GetIndexNo(u"UB"), 0);
  EXPECT_EQ(FirstValue(db.Catalog(), db.Services(), "SELECT SUM(A) FROM T"), "3");
  // Definitions that close a table and open one in its slot: the locks the
  // statement took are given back to the tables that had them, not to the new
  // tables in their slots.
  const char* reshaping[] = {
      "DROP TABLE Y; CREATE TABLE Y (A INTEGER); INSERT INTO Y SELECT A FROM Z",
      "ALTER TABLE Y ADD C INTEGER; UPDATE Y SET A = A + 1",
      "DROP TABLE Z; CREATE TABLE Z (A INTEGER); INSERT INTO Z SELECT A FROM Y",
  };
  for (const char* sql : reshaping) {
    SCOPED_TRACE(sql);
    TTdbStatement stmt(first->Catalog(), first->Services());
    EXPECT_EQ(RunSql(stmt, sql), 1) << first->Error();
    for (const char* table : {"Y", "Z"}) {
      EXPECT_EQ(RunSql(stmt, std::string("UPDATE ") + table + " SET A = A + 1"), 1) << table << ": " << first->Error();
      {
        TTdbStatement other(second.GetCatalog(), second.GetServices());
        EXPECT_EQ(RunSql(other, std::string("UPDATE ") + table + " SET A = A - 1"), 1)
            << table << ": " << U8(second.GetServices().GetLastErrorMsg());
      }
      // The statement gone, the second session gives the table up: a table
      // another session holds cannot be dropped or altered.
      second.GetCatalog().CloseUnneededTables(false, false);
    }
  }
  EXPECT_EQ(RunSql(*std::make_unique<TTdbStatement>(db.Catalog(), db.Services()), "CREATE UNIQUE INDEX UA ON T (A)"), 0)
      << db.Error();
  EXPECT_GE(t.GetIndexNo(u"UA"), 0);
  second.CloseDb();
  (void)bump;
}

}  // namespace tdb
