// The session, relation and table procedures beyond the basic ones, across the
// C boundary: each family's calls on valid handles (what they write read back by
// a fresh session on the same file), every procedure of a family refusing
// invalid handles with that family's code, and the procedures this build does
// not provide answering their one defined code with a message naming them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../access/tests/AccessTestUtil.h"
#include "CallTestSupport.h"
#include "TdbCallErrors.h"
#include "TdbCatalog.h"
#include "TdbData.h"

namespace tdb {
namespace {

using namespace calltest;
using ::testing::HasSubstr;
using ::testing::Not;

// The answer that a procedure absent from this build gives on a valid handle.
constexpr int16_t kNotAvailable = -19;

// Pairs a procedure's name with a call that takes only the handle, so one list can hold procedures
// with different arguments. For the missing procedures, Name must be the exact name the engine
// puts in its message.
struct TCall {
  const char* Name;
  std::function<int32_t(int16_t)> Run;
};

// Each call gives `expected` for every handle of `handles`.
void ExpectEvery(const std::vector<TCall>& calls, const std::vector<int16_t>& handles, int32_t expected) {
  // Every call is run on every handle. A mismatch names both the call and the handle.
  for (const TCall& call : calls)
    for (int16_t handle : handles) EXPECT_EQ(call.Run(handle), expected) << call.Name << " on " << handle;
}

// Each call answers -19 on a valid handle and leaves error 187 naming it.
void ExpectNotAvailable(const std::vector<TCall>& calls, int16_t handle, int16_t sess) {
  // For each call, the check is that it answers -19, that the session's message is the fixed text
  // followed by the call's Name, and that the error code is -187.
  for (const TCall& call : calls) {
    EXPECT_EQ(call.Run(handle), kNotAvailable) << call.Name;
    int16_t code = 0;
    EXPECT_EQ(LastError(sess, &code), std::string("This feature is not supported: ") + call.Name);
    EXPECT_EQ(code, -187) << call.Name;
  }
}

// Inserts one row per values text; false (with a failure) when one is refused.
void InsertRows(Db& db, const char* table, const std::vector<std::string>& rows) {
  // One INSERT per values text. An ASSERT here ends only this helper, so the calling test goes on
  // after a refused row and only the failure is recorded.
  for (const std::string& row : rows)
    ASSERT_EQ(db.Exec(("INSERT INTO " + std::string(table) + " VALUES (" + row + ")").c_str()), 1)
        << row << ": " << LastError(db.Sess);
}

// Builds a nullable column description. All other fields of the spec are zeroed first.
TdbFieldSpec Field(const char* name, int16_t type, int32_t size) {
  TdbFieldSpec spec{};
  // snprintf cuts a name that is too long to fit the Name buffer and always ends it with a zero.
  std::snprintf(spec.Name, sizeof spec.Name, "%s", name);
  spec.Type = type;
  spec.Size = size;
  spec.Flags = tcoNullable;
  return spec;
}

// Gives a session number that was valid once but is now deleted, for testing how calls treat a
// stale handle.
int16_t DeadSession() {
  int16_t sess = TdbSessCreate("nowhere");
  TdbSessDelete(sess);
  return sess;
}

TEST(CallSessionFamily, TablesMadeCheckedAndDescribedAreSeenByAFreshSession) {
  Db db;
  // A 30-character string, a long integer and a memo. The 0 given as the size of the last two is
  // what these types take here.
  const TdbFieldSpec fields[] = {Field("NEV", ctString, 30), Field("DB", ctLongInt, 0), Field("LEIRAS", ctMemo, 0)};
  const TdbCheckSpec checks[] = {{"DB_NOT_NEGATIVE", "DB >= 0"}};
  // Three columns and one check. The check must be in force at once, because a negative db is
  // refused below.
  ASSERT_EQ(TdbSessCreateTable(db.Sess, "herbs", fields, 3, 0, 0, "", checks, 1), 0) << LastError(db.Sess);
  EXPECT_EQ(TdbSessExistsTable(db.Sess, "herbs"), 1);
  // Making a table whose name exists answers -54.
  EXPECT_EQ(TdbSessCreateTable(db.Sess, "herbs", fields, 3, 0, 0, "", nullptr, 0), -54);
  // A table with no columns is refused with -14, and nothing is left behind.
  EXPECT_EQ(TdbSessCreateTable(db.Sess, "empty", fields, 0, 0, 0, "", nullptr, 0), -14);
  EXPECT_EQ(TdbSessExistsTable(db.Sess, "empty"), 0);
  InsertRows(db, "herbs", {"'Zsálya', 3, 'levél'", "'Kakukkfü', 5, NULL"});
  EXPECT_LT(db.Exec("INSERT INTO herbs VALUES ('Menta', -1, NULL)"), 0) << "the check holds";

  // Index descriptions are checked against the table's columns.
  const struct {
    const char* Spec;
    int16_t Expected;
  } descriptions[] = {{"NEV", 0}, {"NEV, DB", 0}, {"NINCS", -18}, {"", -18}};
  // One or two known columns pass with 0. An unknown column or an empty description gives -18, and
  // a missing table gives -1.
  for (const auto& c : descriptions)
    EXPECT_EQ(TdbCheckIndexDescription(db.Sess, "herbs", c.Spec, 0), c.Expected) << c.Spec;
  EXPECT_EQ(TdbCheckIndexDescription(db.Sess, "missing", "NEV", 0), -1);

  // The first call opens the table. The second must hand back the same handle rather than open it
  // again.
  int16_t rltn = TdbSessGetRltnHdl(db.Sess, "herbs", "");
  ASSERT_GT(rltn, 0) << LastError(db.Sess);
  EXPECT_EQ(TdbSessGetRltnHdl(db.Sess, "herbs", ""), rltn) << "an open table is found, not opened twice";
  EXPECT_EQ(TdbSessGetRltnHdl(db.Sess, "missing", ""), -1);
  // The index is made unique (the last argument 1). Its number is kept so it can be compared with
  // what IndexGetInfo reports after reopening.
  const int16_t indexNo = TdbRltnCreateIndex(rltn, "BY_NEV", "NEV", 1);
  ASSERT_GE(indexNo, 0) << LastError(db.Sess);
  // Closing writes everything out, so the fresh session reads only what reached the files.
  EXPECT_EQ(TdbSessCloseDb(db.Sess), 0);

  Reopened fresh(db.Location);
  char names[256];
  // Table names come back in one buffer, and the answer here is 1.
  EXPECT_EQ(TdbSessGetTableNames(fresh.Sess, names, sizeof names), 1);
  EXPECT_THAT(names, HasSubstr("herbs"));
  char report[512];
  // CheckTable answers 0 for a sound table, filling the report buffer; it answers -1 for a missing
  // one.
  EXPECT_EQ(TdbSessCheckTable(fresh.Sess, "herbs", "", report, sizeof report), 0) << report;
  EXPECT_EQ(TdbSessCheckTable(fresh.Sess, "missing", "", report, sizeof report), -1);
  TdbIndexDesc desc;
  // IndexGetInfo answers the index's number, which must equal the one CreateIndex gave. Its
  // description keeps the name, spec and uniqueness it was made with.
  EXPECT_EQ(TdbIndexGetInfo(fresh.Sess, "herbs", "BY_NEV", &desc), indexNo) << LastError(fresh.Sess);
  EXPECT_STREQ(desc.Name, "BY_NEV");
  EXPECT_STREQ(desc.Spec, "NEV");
  EXPECT_EQ(desc.Unique, 1);
  EXPECT_EQ(desc.LevelCount, 1);
  // An unknown index name answers -16.
  EXPECT_EQ(TdbIndexGetInfo(fresh.Sess, "herbs", "NO_SUCH", &desc), -16);
  EXPECT_EQ(TdbSessFindRltnHdl(fresh.Sess, "herbs"), 0) << "a table opened for one call is closed after it";

  // The table is opened again, this time to stay open, and its row and check counts are read.
  int16_t again = TdbSessGetRltnHdl(fresh.Sess, "herbs", "");
  ASSERT_GT(again, 0);
  EXPECT_EQ(TdbRltnGetRecordCount(again), 2);
  EXPECT_EQ(TdbRltnGetCheckCount(again), 1);
  char checkName[64], condition[64];
  // Checks are numbered from 1. The only check is number 1, and asking for number 2 gives -11.
  EXPECT_EQ(TdbRltnGetCheckSpec(again, 1, checkName, sizeof checkName, condition, sizeof condition), 0);
  EXPECT_STREQ(checkName, "DB_NOT_NEGATIVE");
  EXPECT_STREQ(condition, "DB >= 0");
  EXPECT_EQ(TdbRltnGetCheckSpec(again, 2, checkName, sizeof checkName, condition, sizeof condition), -11);
}

TEST(CallSessionFamily, StaticLinksAndThePrimaryRelation) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE customers (id INTEGER, name VARCHAR(20))"), 0) << LastError(db.Sess);
  ASSERT_EQ(db.Exec("CREATE TABLE orders (cust INTEGER, amount INTEGER)"), 0) << LastError(db.Sess);
  int16_t customers = TdbSessGetRltnHdl(db.Sess, "customers", "");
  int16_t orders = TdbSessGetRltnHdl(db.Sess, "orders", "");
  ASSERT_GT(customers, 0);
  ASSERT_GT(orders, 0);

  // A valid link has a table and one column on each side of the equals sign. A mismatch in column
  // count, a missing right side, an unknown table or an empty text each gives -50.
  const struct {
    const char* Link;
    int16_t Expected;
  } links[] = {{"orders[cust]=customers[id]", 0},
               {"orders[cust]=customers[name, id]", -50},
               {"orders[cust]", -50},
               {"orders[cust]=nowhere[id]", -50},
               {"", -50}};
  for (const auto& c : links) EXPECT_EQ(TdbSessCheckStaticLink(db.Sess, c.Link), c.Expected) << c.Link;
  // After the last refusal (the empty text) the session still holds a non-empty reason.
  EXPECT_NE(LastError(db.Sess), "") << "the reason of the last refusal is kept";

  // Reaches the engine's session object through the session list. The cast is null unless the
  // handle belongs to a local session, and the ASSERT stops the test in that case.
  auto* session = dynamic_cast<TTdbLocalSession*>(TSessionList::Instance().GetSession(db.Sess));
  ASSERT_NE(session, nullptr);
  // The link is added directly to the catalog's model (a UTF-16 literal) so that GetStaticLinks
  // has a link to list. A positive answer means it was taken.
  ASSERT_GT(session->GetCatalog().GetAdlModel().AddStaticLink(u"orders[cust]=customers[id]"), 0);
  char listed[256];
  // With the one link added the answer is 1, and the text names both tables.
  EXPECT_EQ(TdbSessGetStaticLinks(db.Sess, listed, sizeof listed), 1);
  EXPECT_THAT(listed, HasSubstr("orders"));
  EXPECT_THAT(listed, HasSubstr("customers"));

  // Once customers is the primary relation, orders, linked to it, reports customers as its parent.
  // The primary itself reports 0.
  EXPECT_EQ(TdbSessSetPrimaryRltn(db.Sess, customers), 0);
  EXPECT_EQ(TdbRltnGetParentRltn(orders), customers);
  EXPECT_EQ(TdbRltnGetParentRltn(customers), 0);
  // A relation handle from another session is refused with -17, and so is 0.
  Db other("other.tdbd");
  EXPECT_EQ(TdbSessSetPrimaryRltn(other.Sess, customers), -17) << "another session's relation";
  EXPECT_EQ(TdbSessSetPrimaryRltn(db.Sess, 0), -17);
}

TEST(CallSessionFamily, InvalidSessionsAndProceduresNotInThisBuild) {
  Db db;
  TdbIndexDesc desc;
  char text[64];
  TdbFieldSpec field = Field("A", ctLongInt, 0);
  // Sixteen procedures that exist in this build. The lambdas capture the local buffers by
  // reference, and those buffers outlive the vector.
  const std::vector<TCall> built = {
      {"GetRltnHdl", [](int16_t s) { return TdbSessGetRltnHdl(s, "herbs", ""); }},
      {"SetPrimaryRltn", [](int16_t s) { return TdbSessSetPrimaryRltn(s, 1); }},
      {"AddTable", [](int16_t s) { return TdbSessAddTable(s, "herbs", ""); }},
      {"CheckTable", [&](int16_t s) { return TdbSessCheckTable(s, "herbs", "", text, sizeof text); }},
      {"CheckStaticLink", [](int16_t s) { return TdbSessCheckStaticLink(s, "a[x]=b[y]"); }},
      {"GetStaticLinks", [&](int16_t s) { return TdbSessGetStaticLinks(s, text, sizeof text); }},
      {"CreateTable", [&](int16_t s) { return TdbSessCreateTable(s, "t", &field, 1, 0, 0, "", nullptr, 0); }},
      {"CheckIndexDescription", [](int16_t s) { return TdbCheckIndexDescription(s, "herbs", "A", 0); }},
      {"IndexGetInfo", [&](int16_t s) { return TdbIndexGetInfo(s, "herbs", "I", &desc); }},
      {"RenameTable", [](int16_t s) { return TdbSessRenameTable(s, "herbs", "plants", ""); }},
      {"RemoveTable", [](int16_t s) { return TdbSessRemoveTable(s, "herbs"); }},
      {"CopyStructure", [](int16_t s) { return TdbSessCopyStructure(s, "herbs", "copy", ""); }},
      {"BackupDatabase", [](int16_t s) { return TdbSessBackupDatabase(s, "/nonexistent/copy.tdbd", 1); }},
      {"Tokenize", [&](int16_t s) { return TdbSessTokenize(s, "a + b", text, sizeof text); }},
      {"TokenizeSelection", [&](int16_t s) { return TdbSessTokenizeSelection(s, "a + b", 0, 1, text, sizeof text); }},
      {"EnableBreak", [](int16_t s) { return TdbEnableBreak(s, 0); }},
  };
  // Procedures this build lacks; their names must match the engine's message.
  const std::vector<TCall> missing = {
      {"TdbSetProjectDir", [](int16_t s) { return TdbSetProjectDir(s, "/tmp"); }},
  };
  // 0, a negative number, an unused number and a deleted session.
  const std::vector<int16_t> invalid = {0, -3, 101, DeadSession()};
  // The session check comes first: a missing procedure answers -105 on an invalid session, the
  // same as the built ones, and -19 only on a valid one.
  ExpectEvery(built, invalid, -105);
  ExpectEvery(missing, invalid, -105);
  // On the valid session each missing procedure answers -19 and leaves its own message.
  ExpectNotAvailable(missing, db.Sess, db.Sess);
  // The next call clears the message: it never follows a later failure.
  EXPECT_EQ(TdbSessExistsTable(db.Sess, "herbs"), 0);
  // ExistsTable succeeded, so the message left by the last missing procedure is gone.
  EXPECT_EQ(LastError(db.Sess), "");
}

// A table made from the field descriptions of another keeps its time precision
// and scale, and numbers its rows from 1 (a record id's Size is its width).
TEST(CallSessionFamily, TableMadeFromFieldDescriptionsKeepsThem) {
  Db db;
  // Opens a short-lived cursor on the named table, copies the specs of its first three columns
  // into `fields`, and deletes the cursor. An ASSERT inside ends only the lambda.
  auto describe = [&](const char* name, TdbFieldSpec (&fields)[3]) {
    int16_t table = TdbTableCreate(TdbSessGetRltnHdl(db.Sess, name, ""), "leiras");
    ASSERT_GT(table, 0) << LastError(db.Sess);
    for (int16_t f = 1; f <= 3; ++f) ASSERT_EQ(TdbTableGetFieldSpec(table, f, &fields[f - 1]), 0);
    TdbTableDelete(table);
  };
  // An AUTOINC id, a time with precision 3 and a double with scale 3.
  ASSERT_GE(db.Exec("CREATE TABLE minta (id AUTOINC, t TIME(3), d DOUBLE(3))"), 0) << LastError(db.Sess);
  TdbFieldSpec fields[3], copied[3];
  describe("minta", fields);
  // The copy is made straight from the three specs that were read, with no changes.
  ASSERT_EQ(TdbSessCreateTable(db.Sess, "masolat", fields, 3, 0, 0, "", nullptr, 0), 0) << LastError(db.Sess);
  // The id is left out, so the table assigns it.
  ASSERT_EQ(db.Exec("INSERT INTO masolat (t, d) VALUES ('10:20:30', 1.5)"), 1) << LastError(db.Sess);
  describe("masolat", copied);
  // For TIME the spec's Size carries the precision; for DOUBLE it carries the scale. Both must
  // still be 3 in the copy.
  EXPECT_EQ(copied[1].Size, 3) << "time precision";
  EXPECT_EQ(copied[2].Size, 3) << "scale";
  int16_t stmt = 0;
  // The first row of the new table gets id 1, not some number carried over from the source.
  ASSERT_GE(ExecIn(db.Sess, "SELECT id FROM masolat", 0, &stmt), 0) << LastError(db.Sess);
  char id[16] = {};
  TdbStmtGetResultText(stmt, 1, 1, id, sizeof id);
  TdbStmtDelete(stmt);
  EXPECT_STREQ(id, "1");
}

// The table names a session lists, one a line.
std::string TableNames(int16_t sess) {
  // The zeroed buffer makes a failed call give "" rather than stray bytes.
  char names[1024] = {};
  TdbSessGetTableNames(sess, names, sizeof names);
  return names;
}

// Rows of `table` as "nev|db|leiras" lines in name order, read by a statement.
std::string RowsOf(int16_t sess, const std::string& table) {
  // ORDER BY makes the text independent of physical order. A failed statement is deleted and
  // becomes an "error: " text, so a comparison shows the engine's message.
  int16_t stmt = 0;
  if (ExecIn(sess, ("SELECT nev, db, leiras FROM " + table + " ORDER BY nev").c_str(), 0, &stmt) < 0) {
    TdbStmtDelete(stmt);
    return "error: " + LastError(sess);
  }
  std::string rows;
  char text[256];
  // Each row becomes "nev|db|leiras\n". A NULL memo reads as an empty cell, as in "Menta|1|".
  for (int32_t row = 1; row <= TdbStmtGetResultRowCount(stmt); ++row) {
    for (int16_t column = 1; column <= 3; ++column) {
      TdbStmtGetResultText(stmt, row, column, text, sizeof text);
      rows += text;
      rows += column < 3 ? "|" : "\n";
    }
  }
  TdbStmtDelete(stmt);
  return rows;
}

// A database of each kind holding "herbs" (with an index, a check and memos) and
// "other".
struct TKind {
  // Used only in SCOPED_TRACE, so a failure says which kind of database it came from.
  const char* Name;
  // Passed to Db: true for a database held in one file, false for one held in a directory.
  bool SingleFile;
  // Passed to Db. On a managed database a removed table leaves the table list, and a copied
  // structure is expected in it.
  bool Managed;
};
// Every combination of single file or directory with managed or not.
const TKind kKinds[] = {{"single file", true, false},
                        {"directory", false, false},
                        {"managed single file", true, true},
                        {"managed directory", false, true}};
// The two rows of MakeHerbs in RowsOf's name order: Kamilla before Zsálya.
const char* const kHerbRows = "Kamilla|5|virág\nZsálya|3|levél\n";

// Builds herbs with an index, a check and memo values, plus a second table "other" whose name
// later counts as taken. It then asks the session to close tables it no longer needs, so none
// stays open from these statements.
void MakeHerbs(Db& db) {
  ASSERT_EQ(db.Exec("CREATE TABLE herbs (nev VARCHAR(30), db INTEGER, leiras LONGVARCHAR, CHECK (db >= 0))"), 0)
      << LastError(db.Sess);
  ASSERT_EQ(db.Exec("CREATE INDEX BY_NEV ON herbs (nev)"), 0) << LastError(db.Sess);
  ASSERT_EQ(db.Exec("CREATE TABLE other (a INTEGER)"), 0) << LastError(db.Sess);
  InsertRows(db, "herbs", {"'Zsálya', 3, 'levél'", "'Kamilla', 5, 'virág'"});
  TdbSessCloseUnneededTables(db.Sess);
}

// A renamed table takes all of its files along: a fresh session finds its rows,
// memos, index and check under the new name only; a refused rename changes
// nothing.
TEST(CallSessionFamily, RenamedTableIsFoundWholeUnderItsNewNameByAFreshSession) {
  for (const TKind& kind : kKinds) {
    SCOPED_TRACE(kind.Name);
    Db db("herbs.tdbd", kind.SingleFile, kind.Managed);
    MakeHerbs(db);
    // Opening herbs and making a cursor on it gives the session a reader, which the first refusal
    // needs.
    int16_t rltn = TdbSessGetRltnHdl(db.Sess, "herbs", "");
    int16_t cursor = TdbTableCreate(rltn, "busy");
    const struct {
      const char* From;
      const char* To;
      int16_t Expected;
    } refusals[] = {
        {"herbs", "plants", -47},   // a cursor of the session reads it
        {"herbs", "other", -54},    // the name is taken
        {"herbs", "sub/plants", -54},
        {"herbs", "sys_UserTables", -54},
        {"herbs", "", -54},
        {"missing", "plants", -1},
    };
    // Each refusal has its code: -47 while the session's cursor reads herbs, -54 for a taken,
    // path-like, system or empty target name, and -1 for a missing source.
    for (const auto& c : refusals)
      EXPECT_EQ(TdbSessRenameTable(db.Sess, c.From, c.To, ""), c.Expected) << c.From << " -> " << c.To;
    // After every refusal the rows are read under the old name, just as before.
    EXPECT_EQ(RowsOf(db.Sess, "herbs"), kHerbRows);
    // With the cursor gone, the only holder left is the other session opened next.
    ASSERT_EQ(TdbTableDelete(cursor), 0);

    // Another session on the same database has it open.
    {
      // A second session holding herbs open is enough to refuse the rename. The table is closed
      // when the block ends.
      Reopened second(db.Location);
      ASSERT_GT(TdbSessGetRltnHdl(second.Sess, "herbs", ""), 0) << LastError(second.Sess);
      EXPECT_EQ(TdbSessRenameTable(db.Sess, "herbs", "plants", ""), -47);
    }
    // No one else has herbs open now, so the rename goes through.
    ASSERT_EQ(TdbSessRenameTable(db.Sess, "herbs", "plants", ""), 0) << LastError(db.Sess);
    // The session that renamed herbs holds the relation open under "plants".
    EXPECT_GT(TdbSessFindRltnHdl(db.Sess, "plants"), 0) << "an open table stays open under its new name";
    EXPECT_EQ(TdbSessExistsTable(db.Sess, "herbs"), 0);
    EXPECT_EQ(TdbSessCloseDb(db.Sess), 0);

    // The fresh session must find the rows, memos, index and check under the new name only.
    Reopened fresh(db.Location);
    EXPECT_THAT(TableNames(fresh.Sess), HasSubstr("plants\n"));
    EXPECT_THAT(TableNames(fresh.Sess), Not(HasSubstr("herbs")));
    EXPECT_EQ(RowsOf(fresh.Sess, "plants"), kHerbRows);
    TdbIndexDesc desc;
    EXPECT_GE(TdbIndexGetInfo(fresh.Sess, "plants", "BY_NEV", &desc), 0) << LastError(fresh.Sess);
    EXPECT_LT(ExecIn(fresh.Sess, "INSERT INTO plants VALUES ('Menta', -1, NULL)"), 0) << "the check came along";
    // A name differing only in case is not refused as taken.
    EXPECT_EQ(TdbSessRenameTable(fresh.Sess, "plants", "Plants", ""), 0) << "a change of case only";
  }
}

// A table that a foreign key names keeps its name: renamed, the key would name
// a table that is gone. The child itself may be renamed.
TEST(CallSessionFamily, ATableAForeignKeyNamesIsNotRenamed) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE szulo (id INTEGER NOT NULL, PRIMARY KEY (id))"), 0) << LastError(db.Sess);
  ASSERT_EQ(db.Exec("CREATE TABLE gyerek (id INTEGER, p INTEGER, CONSTRAINT ToSzulo FOREIGN KEY (p) REFERENCES szulo (id))"),
            0)
      << LastError(db.Sess);
  ASSERT_EQ(db.Exec("INSERT INTO szulo VALUES (1)"), 1) << LastError(db.Sess);
  TdbSessCloseUnneededTables(db.Sess);
  // The parent is refused with -100, and the message names the foreign key that refers to it.
  EXPECT_EQ(TdbSessRenameTable(db.Sess, "szulo", "parent", ""), -100);
  EXPECT_THAT(LastError(db.Sess), HasSubstr("ToSzulo"));
  // The child that holds the key may be renamed.
  ASSERT_EQ(TdbSessRenameTable(db.Sess, "gyerek", "child", ""), 0) << LastError(db.Sess);
  // The session that renamed it knows the child under its new name.
  ASSERT_EQ(db.Exec("INSERT INTO child VALUES (9, 1)"), 1) << LastError(db.Sess);
  TdbSessCloseUnneededTables(db.Sess);
  // Child row 9 refers to parent row 1, so the parent row cannot go. The key still works in the
  // session that renamed the child.
  EXPECT_LT(db.Exec("DELETE FROM szulo WHERE id = 1"), 0) << "a child row still refers to it";
  EXPECT_EQ(TdbSessCloseDb(db.Sess), 0);
  Reopened fresh(db.Location);
  // After reopening, p = 1 matches a parent row and p = 7 does not, so the key holds under the
  // child's new name.
  EXPECT_EQ(ExecIn(fresh.Sess, "INSERT INTO child VALUES (1, 1)"), 1) << LastError(fresh.Sess);
  EXPECT_LT(ExecIn(fresh.Sess, "INSERT INTO child VALUES (2, 7)"), 0) << "the key still holds";
}

// A child table another session or process makes, or renames, after this session
// last looked for the children of a parent still keeps the parent's rows it refers to.
int MakeChildInOtherProcess(const std::string& location) {
  // Forks a child through proctest::RunInChild, passing the location as the "location" argument.
  // The child makes table masik with a key on szulo and a row referring to parent 3. The answer is
  // the child's exit status.
  return proctest::RunInChild(
      [] {
        Reopened other(proctest::Arg("location"));
        ASSERT_EQ(ExecIn(other.Sess, "CREATE TABLE masik (id INTEGER, p INTEGER, "
                                     "CONSTRAINT ToSzulo2 FOREIGN KEY (p) REFERENCES szulo (id))"),
                  0)
            << LastError(other.Sess);
        ASSERT_EQ(ExecIn(other.Sess, "INSERT INTO masik VALUES (1, 3)"), 1) << LastError(other.Sess);
      },
      {{"location", location}});
}

TEST(CallSessionFamily, ChildrenMadeOrRenamedElsewhereKeepTheirParentRows) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE szulo (id INTEGER NOT NULL, PRIMARY KEY (id))"), 0) << LastError(db.Sess);
  // Parent rows 1 to 4; each one is later used by a single check.
  InsertRows(db, "szulo", {"1", "2", "3", "4"});
  // The first delete finds no child and remembers so.
  ASSERT_EQ(db.Exec("DELETE FROM szulo WHERE id = 4"), 1) << LastError(db.Sess);

  {
    // A second session makes the child table and a row that refers to parent 1. Both are in the
    // files once the block ends.
    Reopened other(db.Location);
    ASSERT_EQ(ExecIn(other.Sess, "CREATE TABLE gyerek (id INTEGER, p INTEGER, "
                                 "CONSTRAINT ToSzulo FOREIGN KEY (p) REFERENCES szulo (id))"),
              0)
        << LastError(other.Sess);
    ASSERT_EQ(ExecIn(other.Sess, "INSERT INTO gyerek VALUES (1, 1)"), 1) << LastError(other.Sess);
  }
  // Both the delete and the key change are refused because of a child this session never made.
  EXPECT_LT(db.Exec("DELETE FROM szulo WHERE id = 1"), 0) << "a child made by another session";
  EXPECT_LT(db.Exec("UPDATE szulo SET id = 10 WHERE id = 1"), 0) << "its key is referred to";

  // Renamed by another session while this one has it closed: known again by its new name.
  ASSERT_EQ(TdbSessCloseUnneededTables(db.Sess), 0);
  {
    // The other session adds a row for parent 2 and then renames the child to "child".
    Reopened other(db.Location);
    ASSERT_EQ(ExecIn(other.Sess, "INSERT INTO gyerek VALUES (2, 2)"), 1) << LastError(other.Sess);
    ASSERT_EQ(TdbSessRenameTable(other.Sess, "gyerek", "child", ""), 0) << LastError(other.Sess);
  }
  // Parent 2 is still kept, although the child now has a name this session never saw.
  EXPECT_LT(db.Exec("DELETE FROM szulo WHERE id = 2"), 0) << "a child renamed by another session";

  // A separate process adds child table masik with a row for parent 3. The exit status 0 is
  // required before the check.
  ASSERT_EQ(MakeChildInOtherProcess(db.Location), 0);
  EXPECT_LT(db.Exec("DELETE FROM szulo WHERE id = 3"), 0) << "a child made by another process";
}

// A copied structure is an empty table with the source's columns, index and
// check; a backup is a database a fresh session opens with every table's rows.
TEST(CallSessionFamily, CopiedStructuresAndBackupsAreReadByAFreshSession) {
  for (const TKind& kind : kKinds) {
    SCOPED_TRACE(kind.Name);
    Db db("herbs.tdbd", kind.SingleFile, kind.Managed);
    MakeHerbs(db);
    // Copying onto the taken name "other" gives -54, and a missing source gives -1.
    EXPECT_EQ(TdbSessCopyStructure(db.Sess, "herbs", "other", ""), -54);
    EXPECT_EQ(TdbSessCopyStructure(db.Sess, "missing", "kopia", ""), -1);
    ASSERT_EQ(TdbSessCopyStructure(db.Sess, "herbs", "kopia", ""), 0) << LastError(db.Sess);

    // Both backup targets lie inside the test's own directory.
    const std::string directoryCopy = db.Dir.File("backup_dir"), fileCopy = db.Dir.File("backup.tdbd");
    // The last argument is 0 for the target named as a directory and 1 for the one named ".tdbd".
    ASSERT_EQ(TdbSessBackupDatabase(db.Sess, directoryCopy.c_str(), 0), 0) << LastError(db.Sess);
    ASSERT_EQ(TdbSessBackupDatabase(db.Sess, fileCopy.c_str(), 1), 0) << LastError(db.Sess);
    // A second backup onto the same file is refused with -54.
    EXPECT_EQ(TdbSessBackupDatabase(db.Sess, fileCopy.c_str(), 1), -54) << "never over what exists";
    // A null target is refused with -54, and no file ".tdbd" appears in the working directory.
    EXPECT_EQ(TdbSessBackupDatabase(db.Sess, nullptr, 1), -54) << "no name, no file named \".tdbd\"";
    EXPECT_FALSE(std::filesystem::exists(".tdbd"));
    InsertRows(db, "herbs", {"'Menta', 1, NULL"});  // after the backups: not in them

    // The original and both backups are each opened by a fresh session.
    for (const std::string& location : {db.Location, directoryCopy, fileCopy}) {
      SCOPED_TRACE(location);
      Reopened fresh(location);
        // The copied structure holds no rows in any of the three.
        EXPECT_EQ(RowsOf(fresh.Sess, "kopia"), "");
      // Only the original has Menta, added after the backups; its NULL memo reads as an empty
      // cell.
      EXPECT_EQ(RowsOf(fresh.Sess, "herbs"), location == db.Location ? "Kamilla|5|virág\nMenta|1|\nZsálya|3|levél\n"
                                                                : kHerbRows);
      // The table list is checked only on managed databases.
      if (kind.Managed) {
        EXPECT_THAT(TableNames(fresh.Sess), HasSubstr("kopia\n"));
      }
      TdbIndexDesc desc;
      // The copy carries the index and the check. A valid row is accepted, which shows the copy
      // can be written.
      EXPECT_GE(TdbIndexGetInfo(fresh.Sess, "kopia", "BY_NEV", &desc), 0) << LastError(fresh.Sess);
      EXPECT_LT(ExecIn(fresh.Sess, "INSERT INTO kopia VALUES ('Menta', -1, NULL)"), 0) << "the check came along";
      EXPECT_EQ(ExecIn(fresh.Sess, "INSERT INTO kopia VALUES ('Menta', 1, 'friss')"), 1) << LastError(fresh.Sess);
    }
  }
}

// Removed from a managed database's lists, a table keeps its files and comes
// back with its rows when added again.
TEST(CallSessionFamily, RemovedTableLeavesTheListsAndComesBackWhenAdded) {
  for (const TKind& kind : kKinds) {
    SCOPED_TRACE(kind.Name);
    Db db("herbs.tdbd", kind.SingleFile, kind.Managed);
    MakeHerbs(db);
    // A cursor on herbs makes the remove answer -47 until the cursor is deleted.
    int16_t cursor = TdbTableCreate(TdbSessGetRltnHdl(db.Sess, "herbs", ""), "busy");
    EXPECT_EQ(TdbSessRemoveTable(db.Sess, "herbs"), -47);
    TdbTableDelete(cursor);
    // Removing a missing table gives -1.
    EXPECT_EQ(TdbSessRemoveTable(db.Sess, "missing"), -1);
    ASSERT_EQ(TdbSessRemoveTable(db.Sess, "herbs"), 0) << LastError(db.Sess);
    // After the remove the session no longer holds herbs open.
    EXPECT_EQ(TdbSessFindRltnHdl(db.Sess, "herbs"), 0);
    {
      Reopened fresh(db.Location);
      // A managed database drops herbs from the name list, while an unmanaged one still lists it.
      // The comparison expects "absent" exactly when Managed is true.
      EXPECT_EQ(TableNames(fresh.Sess).find("herbs") == std::string::npos, kind.Managed);
      // On either kind the table's files remain, so it still exists.
      EXPECT_EQ(TdbSessExistsTable(fresh.Sess, "herbs"), 1) << "its files stay";
    }
    // Adding it again puts it back in the lists, with the rows it had.
    ASSERT_EQ(TdbSessAddTable(db.Sess, "herbs", ""), 0) << LastError(db.Sess);
    Reopened fresh(db.Location);
    EXPECT_THAT(TableNames(fresh.Sess), HasSubstr("herbs\n"));
    EXPECT_EQ(RowsOf(fresh.Sess, "herbs"), kHerbRows);
  }
}

// A table "herbs" (NEV, DB, an index on NEV) with rows, open in the session.
int16_t HerbsWithRows(Db& db) {
  // Records follow insert order: 1 Zsálya, 2 Kömény, 3 Menta, 4 Bazsalikom. The later tests count
  // on this order.
  int16_t rltn = db.OpenHerbs();
  // BY_NEV is made non-unique (0) on the lower-case column name.
  EXPECT_GE(TdbRltnCreateIndex(rltn, "BY_NEV", "nev", 0), 0) << LastError(db.Sess);
  InsertRows(db, "herbs", {"'Zsálya', 3", "'Kömény', 5", "'Menta', 1", "'Bazsalikom', 2"});
  return rltn;
}

TEST(CallRelationFamily, DescriptionsOfAnOpenTable) {
  Db db;
  int16_t rltn = HerbsWithRows(db);
  char text[256];
  EXPECT_EQ(TdbRltnGetName(rltn, text, sizeof text), 0);
  EXPECT_STREQ(text, "herbs");
  // GetIndexNames answers the same number as GetIndexCount: one name for each index, each on its
  // own line.
  EXPECT_EQ(TdbRltnGetIndexNames(rltn, text, sizeof text), TdbRltnGetIndexCount(rltn));
  EXPECT_THAT(text, HasSubstr("BY_NEV\n"));
  EXPECT_EQ(TdbRltnRecordCount(rltn), 4);
  EXPECT_EQ(TdbRltnIsAdlRltn(rltn), 0);
  EXPECT_EQ(TdbRltnGetParentRltn(rltn), 0);
  EXPECT_EQ(TdbRltnGetIntegrityRuleCount(rltn), 0);
  // With no integrity rule, rule 1 is out of range (-11). The same buffer serves for both outputs.
  EXPECT_EQ(TdbRltnGetIntegrityRuleSpec(rltn, 1, text, sizeof text, text, sizeof text), -11);
  EXPECT_EQ(TdbRltnGetCheckCount(rltn), 0);

  int16_t indexNo = -1;
  // Finds BY_NEV's number by trying 0 to 60. GetIndexDesc answers the number itself when that
  // index exists, and the loop stops at the first match.
  for (int16_t no = 0; no <= 60 && indexNo < 0; ++no) {
    TdbIndexDesc desc;
    if (TdbRltnGetIndexDesc(rltn, no, &desc) == no && std::string(desc.Name) == "BY_NEV") indexNo = no;
  }
  ASSERT_GE(indexNo, 0);
  TdbIndexDesc desc;
  EXPECT_EQ(TdbRltnGetIndexDesc(rltn, indexNo, &desc), indexNo);
  // The spec keeps the column name as it was given, and Unique is 0 because the index was made
  // with 0.
  EXPECT_STREQ(desc.Spec, "nev");
  EXPECT_EQ(desc.Unique, 0);
  EXPECT_EQ(desc.Automatic, 0);
  EXPECT_GT(desc.KeySize, 0);
  // A number with no index answers -16.
  EXPECT_EQ(TdbRltnGetIndexDesc(rltn, 999, &desc), -16);

  TdbTableInfo info;
  ASSERT_EQ(TdbRltnGetTableInfo(rltn, &info), 0);
  // Two columns and four rows. The record size must match what a cursor on the same relation
  // reports.
  EXPECT_EQ(info.Level, 6);
  EXPECT_EQ(info.ColumnCount, 2);
  EXPECT_EQ(info.RecordCount, 4);
  EXPECT_EQ(info.EncryptionMethod, 0);
  EXPECT_EQ(info.RecordSize, TdbTableGetRecordSize(TdbTableCreate(rltn, "size")));
  // A null output answers -103.
  EXPECT_EQ(TdbRltnGetTableInfo(rltn, nullptr), -103);

  TdbRltnInfo open;
  ASSERT_EQ(TdbRltnGetInfo(rltn, &open), 0);
  EXPECT_EQ(open.ReadOnly, 0);
  EXPECT_EQ(open.Temporary, 0);
  // Switching edit locks on and then off shows up in EditLocks each time.
  EXPECT_EQ(TdbRltnActivateEditLocks(rltn, 1), 0);
  ASSERT_EQ(TdbRltnGetInfo(rltn, &open), 0);
  EXPECT_EQ(open.EditLocks, 1);
  EXPECT_EQ(TdbRltnActivateEditLocks(rltn, 0), 0);
  ASSERT_EQ(TdbRltnGetInfo(rltn, &open), 0);
  EXPECT_EQ(open.EditLocks, 0);

  // A rebuilt index still orders the rows.
  EXPECT_EQ(TdbRltnRefreshIndex(rltn, "BY_NEV"), 0) << LastError(db.Sess);
  EXPECT_EQ(TdbRltnRefreshIndex(rltn, "NO_SUCH"), -16);
  int16_t table = TdbTableCreate(rltn, "walk");
  ASSERT_EQ(TdbTableSetIndex(table, "BY_NEV", 0), 0);
  ASSERT_EQ(TdbTableFirst(table), 1);
  EXPECT_EQ(TdbTableGetFieldText(table, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "Bazsalikom");
}

// Runs `run` in a child process with a session of its own on the database at
// `location`, with the table "herbs" open; the child's exit status.
int InChildWithHerbsOpen(const std::string& location, int (*run)(int16_t rltn)) {
  // The child makes its own session on the same database and opens herbs. Its exit code is 100 if
  // the database does not open, 101 if the table does not, and otherwise what `run` answers.
  // `_exit` ends the child without running atexit handlers or static destructors.
  pid_t child = fork();
  if (child == 0) {
    int16_t sess = TdbSessCreate(location.c_str());
    int code = 100;
    if (TdbSessOpenDb(sess, location.c_str(), "", "", 4096, 0) == 0) {
      int16_t rltn = TdbSessOpenTable(sess, "herbs", "", 0);
      code = rltn > 0 ? run(rltn) : 101;
    }
    TdbSessDelete(sess);
    _exit(code);
  }
  int status = 0;
  // -1 covers a failed fork, a failed wait, and a child that did not exit normally, such as one
  // killed by a signal.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Deleting or rebuilding an index is refused (-47) while another process has
// the table open: that process kept the index list it had read and wrote it
// back, so the table came back broken at the next open. Once the table is
// closed there, the delete is done and a fresh session opens the table.
TEST(CallRelationFamily, IndexDeleteAndRebuildRefusedWhileAnotherProcessHasTheTableOpen) {
  Db db;
  int16_t rltn = HerbsWithRows(db);
  // A captureless lambda converts to the plain function pointer the helper takes.
  EXPECT_EQ(InChildWithHerbsOpen(db.Location, [](int16_t r) {
              int deleted = TdbRltnDeleteIndex(r, "BY_NEV"), rebuilt = TdbRltnRefreshIndex(r, "BY_NEV");
              // The child exits 0 only if the delete and the rebuild both answered -47, which they
              // do while this process has herbs open.
              return deleted == -47 && rebuilt == -47 ? 0 : 1;
            }),
            0);
  // A row added after the refusals still comes first through BY_NEV ("Anyarozsa" before
  // "Bazsalikom"), so the index was left whole.
  InsertRows(db, "herbs", {"'Anyarozsa', 4"});
  int16_t table = TdbTableCreate(rltn, "walk");
  ASSERT_EQ(TdbTableSetIndex(table, "BY_NEV", 0), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableFirst(table), 1);
  char text[64];
  EXPECT_EQ(TdbTableGetFieldText(table, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "Anyarozsa");
  ASSERT_EQ(TdbTableDelete(table), 0);
  // Closing the relation here lets the child's delete go through.
  ASSERT_EQ(TdbRltnClose(rltn), 0) << LastError(db.Sess);
  EXPECT_EQ(InChildWithHerbsOpen(db.Location, [](int16_t r) { return TdbRltnDeleteIndex(r, "BY_NEV") == 0 ? 0 : 1; }), 0);
  // The table reopens with all five rows and without BY_NEV.
  Reopened fresh(db.Location);
  int16_t reopened = TdbSessOpenTable(fresh.Sess, "herbs", "", 0);
  ASSERT_GT(reopened, 0) << LastError(fresh.Sess);
  EXPECT_EQ(TdbRltnRecordCount(reopened), 5);
  char names[256];
  TdbRltnGetIndexNames(reopened, names, sizeof names);
  EXPECT_THAT(names, Not(HasSubstr("BY_NEV")));
}

TEST(CallRelationFamily, InvalidRelationsAndProceduresNotInThisBuild) {
  Db db;
  int16_t rltn = HerbsWithRows(db);
  char text[64];
  TdbIndexDesc desc;
  TdbTableInfo info;
  TdbRltnInfo open;
  const std::vector<TCall> built = {
      {"GetName", [&](int16_t r) { return TdbRltnGetName(r, text, sizeof text); }},
      {"GetParentRltn", [](int16_t r) { return TdbRltnGetParentRltn(r); }},
      {"IsAdlRltn", [](int16_t r) { return TdbRltnIsAdlRltn(r); }},
      {"RecordCount", [](int16_t r) { return TdbRltnRecordCount(r); }},
      {"GetIndexNames", [&](int16_t r) { return TdbRltnGetIndexNames(r, text, sizeof text); }},
      {"GetIndexDesc", [&](int16_t r) { return TdbRltnGetIndexDesc(r, 1, &desc); }},
      {"RefreshIndex", [](int16_t r) { return TdbRltnRefreshIndex(r, "BY_NEV"); }},
      {"GetTableInfo", [&](int16_t r) { return TdbRltnGetTableInfo(r, &info); }},
      {"GetInfo", [&](int16_t r) { return TdbRltnGetInfo(r, &open); }},
      {"GetCheckCount", [](int16_t r) { return TdbRltnGetCheckCount(r); }},
      {"GetCheckSpec", [&](int16_t r) { return TdbRltnGetCheckSpec(r, 1, text, sizeof text, text, sizeof text); }},
      {"GetIntegrityRuleCount", [](int16_t r) { return TdbRltnGetIntegrityRuleCount(r); }},
      {"GetIntegrityRuleSpec",
       [&](int16_t r) { return TdbRltnGetIntegrityRuleSpec(r, 1, text, sizeof text, text, sizeof text); }},
      {"ActivateEditLocks", [](int16_t r) { return TdbRltnActivateEditLocks(r, 1); }},
      {"Restructure", [](int16_t r) { return TdbRltnRestructure(r, nullptr, 0, 6, 0, ""); }},
      {"GetMasterLink", [&](int16_t r) { return TdbRltnGetMasterLink(r, r, text, sizeof text); }},
  };
  const std::vector<TCall> missing = {
      {"TdbRltnGetFullTextIndexCount", [](int16_t r) { return TdbRltnGetFullTextIndexCount(r); }},
      {"TdbRltnGetFulltextIndexSpec", [&](int16_t r) { return TdbRltnGetFulltextIndexSpec(r, 1, text, sizeof text); }},
      {"TdbRltnFullTextIndexGetIndexNames",
       [&](int16_t r) { return TdbRltnFullTextIndexGetIndexNames(r, text, sizeof text); }},
      {"TdbRltnFullTextIndexGetRelationNames",
       [&](int16_t r) { return TdbRltnFullTextIndexGetRelationNames(r, "FT", text, sizeof text); }},
      {"TdbRltnCreateFullTextIndex", [](int16_t r) { return TdbRltnCreateFullTextIndex(r, "nev", "", 0, ""); }},
      {"TdbRltnCreateFullTextIndex2", [](int16_t r) { return TdbRltnCreateFullTextIndex2(r, "FT", "nev", "", ""); }},
      {"TdbRltnRefreshFullTextIndex", [](int16_t r) { return TdbRltnRefreshFullTextIndex(r, "FT"); }},
      {"TdbRltnDeleteFulltextIndex", [](int16_t r) { return TdbRltnDeleteFulltextIndex(r, "FT"); }},
  };
  // A handle of another database's relation, closed so that it is stale.
  Db other("other.tdbd");
  int16_t closed = other.OpenHerbs();
  ASSERT_EQ(TdbRltnClose(closed), 0);
  // Zero, a negative number, two numbers offset from the valid handle, and the closed one. Every
  // procedure must answer -17 for each of them.
  const std::vector<int16_t> invalid = {0, -3, int16_t(rltn + 200), int16_t(rltn + 256 * 60), closed};
  ExpectEvery(built, invalid, -17);
  ExpectEvery(missing, invalid, -17);
  // On the valid relation each missing procedure gives -19 and its own message.
  ExpectNotAvailable(missing, rltn, db.Sess);
  // None of the calls on invalid handles, including RefreshIndex and Restructure, reached the real
  // relation.
  EXPECT_EQ(TdbRltnRecordCount(rltn), 4) << "the relation is untouched";
}

// A table restructured through a column list keeps the rows of the columns it
// keeps; a fresh session sees the new columns, and the cipher and key it was
// given. A column ALTER cannot make is refused with nothing changed.
TEST(CallRelationFamily, RestructuredTableIsSeenByAFreshSession) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE herbs (nev VARCHAR(30), db INTEGER, leiras LONGVARCHAR)"), 0) << LastError(db.Sess);
  InsertRows(db, "herbs", {"'Zsálya', 3, 'levél'", "'Kamilla', 5, NULL"});
  int16_t rltn = TdbSessGetRltnHdl(db.Sess, "herbs", "");
  ASSERT_GT(rltn, 0);
  const TdbFieldSpec link[] = {Field("nev", ctString, 30), Field("kapcsolat", ctLink, 0)};
  // A link column cannot be made this way: the answer is -21, and the table keeps its three
  // columns.
  EXPECT_EQ(TdbRltnRestructure(rltn, link, 2, 0, 0, ""), -21);
  EXPECT_THAT(LastError(db.Sess), HasSubstr("not supported"));
  EXPECT_EQ(TdbRltnGetNumFields(rltn), 3) << "nothing changed";
  const TdbFieldSpec same[] = {Field("nev", ctString, 30), Field("db", ctLongInt, 0), Field("leiras", ctMemo, 0)};
  // A column list equal to the present one is accepted with 0.
  EXPECT_EQ(TdbRltnRestructure(rltn, same, 3, 0, 0, ""), 0) << LastError(db.Sess);

  // nev longer, leiras dropped, uj added; enciphered with a key.
  const TdbFieldSpec fields[] = {Field("nev", ctString, 40), Field("db", ctLongInt, 0), Field("uj", ctLongInt, 0)};
  // The new list widens nev to 40, keeps db, drops leiras and adds uj. The table is enciphered
  // with the key "titok".
  ASSERT_EQ(TdbRltnRestructure(rltn, fields, 3, 0, 5, "titok"), 0) << LastError(db.Sess);
  EXPECT_EQ(TdbSessCloseDb(db.Sess), 0);

  Reopened fresh(db.Location);
  // Opening with a wrong key gives -12; the right key opens the table.
  EXPECT_EQ(TdbSessGetRltnHdl(fresh.Sess, "herbs", "rossz"), -12) << "enciphered with its new key";
  int16_t again = TdbSessGetRltnHdl(fresh.Sess, "herbs", "titok");
  ASSERT_GT(again, 0) << LastError(fresh.Sess);
  int16_t table = TdbTableCreate(again, "read");
  ASSERT_GT(table, 0);
  const struct {
    const char* Name;
    int16_t Type;
    int32_t Size;
  } columns[] = {{"nev", ctString, 40}, {"db", ctLongInt, 0}, {"uj", ctLongInt, 0}};
  ASSERT_EQ(TdbTableGetNumFields(table), 3);
  for (int16_t i = 0; i < 3; ++i) {
    TdbFieldSpec spec;
    ASSERT_EQ(TdbTableGetFieldSpec(table, int16_t(i + 1), &spec), 0);
    EXPECT_STREQ(spec.Name, columns[i].Name);
    EXPECT_EQ(spec.Type, columns[i].Type) << columns[i].Name;
    // Only the string column's length is compared, through GetMaxStrLen: it must now be 40.
    if (columns[i].Type == ctString) {
      EXPECT_EQ(TdbTableGetMaxStrLen(table, int16_t(i + 1)), columns[i].Size);
    }
  }
  std::string rows;
  for (int16_t moved = TdbTableFirst(table); moved >= 0; moved = TdbTableMoveBy(table, 1)) {
    for (int16_t column = 1; column <= 3; ++column) {
      char text[64];
      TdbTableGetFieldText(table, column, text, sizeof text);
      rows += text + std::string(column < 3 ? "|" : ";");
    }
  }
  // Rows keep their physical order and values. The new column uj reads as an empty cell, and the
  // dropped memo is gone.
  EXPECT_EQ(rows, "Zsálya|3|;Kamilla|5|;");
}

// The record numbers of the rows whose NEV is one of `names`.
std::vector<int32_t> RecordsNamed(int16_t table, const std::vector<std::string>& names) {
  // Walks the whole cursor and collects the record numbers whose first field equals one of
  // `names`. The numbers come in walk order, not in the order of `names`, and the cursor is left
  // at the end of the walk.
  std::vector<int32_t> records;
  for (int16_t moved = TdbTableFirst(table); moved >= 0; moved = TdbTableMoveBy(table, 1)) {
    char text[64];
    TdbTableGetFieldText(table, 1, text, sizeof text);
    for (const std::string& name : names)
      if (name == text) records.push_back(TdbTableGetRecordNo(table));
  }
  return records;
}

std::vector<std::string> NamesInOrder(int16_t table) {
  // First fields of every row in the cursor's walk order.
  std::vector<std::string> names;
  for (int16_t moved = TdbTableFirst(table); moved >= 0; moved = TdbTableMoveBy(table, 1)) {
    char text[64];
    TdbTableGetFieldText(table, 1, text, sizeof text);
    names.push_back(text);
  }
  return names;
}

TEST(CallTableFamily, MarksDuplicatesBlobsAndEmptyingAreSeenByAFreshSession) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE herbs (nev VARCHAR(30), db INTEGER, leiras LONGVARCHAR)"), 0) << LastError(db.Sess);
  InsertRows(db, "herbs", {"'Zsálya', 3, NULL", "'Kamilla', 5, NULL", "'Menta', 1, NULL", "'Bazsalikom', 2, NULL"});
  int16_t rltn = TdbSessGetRltnHdl(db.Sess, "herbs", "");
  int16_t table = TdbTableCreate(rltn, "marks");
  ASSERT_GT(table, 0);

  // Columns by name and number.
  char text[64];
  // The name lookup ignores case ("DB" finds db). An unknown name gives -10.
  EXPECT_EQ(TdbTableGetFieldNo(table, "DB"), 2);
  EXPECT_EQ(TdbTableGetFieldNo(table, "nincs"), -10);
  EXPECT_EQ(TdbTableGetFieldName(table, 3, text, sizeof text), 0);
  EXPECT_STREQ(text, "leiras");
  // There are three columns, so number 4 gives -10.
  EXPECT_EQ(TdbTableGetFieldName(table, 4, text, sizeof text), -10);
  EXPECT_EQ(TdbTableGetMaxStrLen(table, 1), 30);
  // A maximum string length exists only for string columns. An integer gives -23, and an
  // out-of-range number gives -10.
  EXPECT_EQ(TdbTableGetMaxStrLen(table, 2), -23);
  EXPECT_EQ(TdbTableGetMaxStrLen(table, 9), -10);
  int32_t value = 7;
  EXPECT_EQ(TdbTableGetEnumValue(table, 1, "x", &value), -23);
  // The table reports version 6 here.
  EXPECT_EQ(TdbTableGetRltnVersion(table), 6);
  TdbTableUsage usage;
  EXPECT_EQ(TdbTableGetUsage(table, &usage), 0);
  // Without a record id column GotoAutoNo gives -22 and GetAutoNo gives 0.
  EXPECT_EQ(TdbTableGotoAutoNo(table, 1), -22) << "no record id column";
  EXPECT_EQ(TdbTableGetAutoNo(table), 0);

  // A duplicate of a row, and a memo written in pieces.
  std::vector<int32_t> kamilla = RecordsNamed(table, {"Kamilla"});
  ASSERT_EQ(kamilla.size(), 1u);
  ASSERT_GT(TdbTableSetRecNo(table, kamilla[0]), 0);
  // Starts an appended row carrying Kamilla's values. It is confirmed only after the memo is
  // written.
  ASSERT_EQ(TdbTableAppendDuplicate(table), 0) << LastError(db.Sess);
  const std::string memo = "Levelét teának használják; " + std::string(3000, 'x');
  // A chunk before InitSetBlob is refused with -100.
  EXPECT_EQ(TdbTableSetBlobChunk(table, 0, memo.data(), 4), -100) << "no transfer set up";
  EXPECT_EQ(TdbTableInitSetBlob(table, 2, 4), -10) << "not a memo or blob column";
  // The transfer is set up with the memo's full byte length, and the two chunks must fill it
  // exactly: bytes 0 to 999, then the rest from offset 1000.
  ASSERT_EQ(TdbTableInitSetBlob(table, 3, int32_t(memo.size())), 0) << LastError(db.Sess);
  // A null data pointer gives -103, and the transfer stays open for the real chunks.
  EXPECT_EQ(TdbTableSetBlobChunk(table, 0, nullptr, 4), -103);
  EXPECT_EQ(TdbTableSetBlobChunk(table, 0, memo.data(), 1000), 0);
  EXPECT_EQ(TdbTableSetBlobChunk(table, 1000, memo.data() + 1000, int32_t(memo.size() - 1000)), 0);
  // DoneSetBlob closes the transfer; the row is still only appended and becomes permanent at the
  // confirm.
  EXPECT_EQ(TdbTableDoneSetBlob(table), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableAppendConfirm(table), 0) << LastError(db.Sess);
  EXPECT_EQ(TdbTableGetRowCount(table), 5);

  // Marks: set, toggled, listed, replaced all or nothing, ordered.
  // In physical order: Zsálya's record, then Menta's.
  std::vector<int32_t> zsalyaMenta = RecordsNamed(table, {"Menta", "Zsálya"});
  ASSERT_EQ(zsalyaMenta.size(), 2u);
  // Mark acts on the current row, so the cursor is first placed on Zsálya's record.
  ASSERT_GE(TdbTableSetRecNo(table, zsalyaMenta[0]), 0);
  EXPECT_EQ(TdbTableMark(table), 0);
  // ToggleMark takes a record number, so Menta is marked without moving the cursor.
  EXPECT_EQ(TdbTableToggleMark(table, zsalyaMenta[1]), 0);
  EXPECT_EQ(TdbTableGetNumMarks(table), 2);
  int32_t listed[4] = {};
  // The buffer holds one number, but the answer is still the full count, 2.
  EXPECT_EQ(TdbTableGetMarks(table, listed, 1), 2) << "the count, even when the buffer holds fewer";
  EXPECT_EQ(TdbTableGetMarks(table, nullptr, 1), -103);
  const int32_t bad[] = {zsalyaMenta[0], 999};
  // Record 999 does not exist, so the whole list is refused with -11 and the old marks stay.
  EXPECT_EQ(TdbTableSetMarks(table, bad, 2), -11);
  EXPECT_EQ(TdbTableGetNumMarks(table), 2) << "a refused list leaves the marks as they were";
  EXPECT_EQ(TdbTableIsMarked(table, zsalyaMenta[1]), 1);
  EXPECT_EQ(TdbTableSetMarks(table, zsalyaMenta.data(), 2), 0);
  // Sorting by nev puts Menta's record before Zsálya's in the mark list.
  EXPECT_EQ(TdbTableSortMarkedRecs(table, "nev"), 0);
  ASSERT_EQ(TdbTableGetMarks(table, listed, 4), 2);
  EXPECT_EQ(listed[0], zsalyaMenta[1]) << "Menta before Zsálya by name";
  EXPECT_EQ(listed[1], zsalyaMenta[0]);

  // A clone stands on the same row and walks on its own.
  int16_t clone = TdbTableClone(table);
  ASSERT_GT(clone, 0) << LastError(db.Sess);
  EXPECT_EQ(TdbTableGetRecordNo(clone), TdbTableGetRecordNo(table));
  EXPECT_EQ(TdbTableFirst(clone), 1);
  EXPECT_EQ(TdbTableDelete(clone), 0);

  // The marked rows go.
  EXPECT_EQ(TdbTableDeleteMarkedRecs(table, 1), 0) << LastError(db.Sess);
  EXPECT_EQ(TdbTableGetNumMarks(table), 0);
  EXPECT_EQ(TdbSessCloseDb(db.Sess), 0);

  {
    Reopened fresh(db.Location);
    int16_t again = TdbTableCreate(TdbSessGetRltnHdl(fresh.Sess, "herbs", ""), "read");
    ASSERT_GT(again, 0) << LastError(fresh.Sess);
    std::vector<std::string> names = NamesInOrder(again);
    // Deletions can change physical order, so only the set of names is compared.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("Kamilla", "Kamilla", "Bazsalikom"));
    std::vector<int32_t> copies = RecordsNamed(again, {"Kamilla"});
    ASSERT_EQ(copies.size(), 2u);
    std::string read;
    // Both Kamilla rows must read db 5. Only the duplicate has a memo: a row with no memo is
    // skipped, so `read` ends up holding the duplicate's value.
    for (int32_t record : copies) {
      ASSERT_GT(TdbTableSetRecNo(again, record), 0);
      EXPECT_EQ(TdbTableGetFieldText(again, 2, text, sizeof text), 0);
      EXPECT_STREQ(text, "5") << "the duplicate holds the row's values";
      int16_t blobType = 0;
      int32_t size = TdbTableInitGetBlob(again, 3, -1, &blobType);
      if (size <= 0) continue;
      read.resize(size_t(size));
      EXPECT_EQ(TdbTablePerformGetBlob(again, read.data(), size), size);
    }
    EXPECT_EQ(read, memo);

    // After Empty there are no rows, and First answers -11.
    EXPECT_EQ(TdbTableEmpty(again), 0) << LastError(fresh.Sess);
    EXPECT_EQ(TdbTableGetRowCount(again), 0);
    EXPECT_EQ(TdbTableFirst(again), -11);
  }
  Reopened last(db.Location);
  // A session opened after the first one closed sees 0 records, so the emptying reached the files.
  EXPECT_EQ(TdbRltnGetRecordCount(TdbSessGetRltnHdl(last.Sess, "herbs", "")), 0);
}

// What the change callback receives, with a defaulted equality so vectors of them compare in one
// EXPECT.
struct TChange {
  int32_t Sess;
  int16_t Table;
  int32_t Deleted;
  int32_t Moved;
  bool operator==(const TChange&) const = default;
};

void RecordChange(int32_t sess, int16_t table, int32_t deleted, int32_t moved, void* userData) {
  // `userData` must point to a `std::vector<TChange>`; every call appends one entry.
  static_cast<std::vector<TChange>*>(userData)->push_back({sess, table, deleted, moved});
}

// A heap table moves its last record into a deleted one's number; a cursor with
// a change callback is told of every deletion, whoever made it, so that its
// owner can fix what it holds by record number.
TEST(CallTableFamily, ChangeCallbackIsToldOfDeletionsByOtherCursorsAndStatements) {
  Db db;
  int16_t rltn = HerbsWithRows(db);  // records 1 Zsálya, 2 Kömény, 3 Menta, 4 Bazsalikom
  int16_t watcher = TdbTableCreate(rltn, "watcher");
  int16_t editor = TdbTableCreate(rltn, "editor");
  ASSERT_GT(watcher, 0);
  ASSERT_GT(editor, 0);
  std::vector<TChange> changes;
  // Only watcher has a callback, yet it is told of deletions made through editor and by
  // statements.
  ASSERT_EQ(TdbTableSetOnChange(watcher, RecordChange, &changes), 0);

  ASSERT_EQ(TdbTableSetRecNo(editor, 2), 2);
  ASSERT_EQ(TdbTableDeleteRecord(editor), 0) << LastError(db.Sess);
  // Deleting record 2 (Kömény) moves the last record, 4 (Bazsalikom), into number 2. The callback
  // gets (2, 4) with the watcher's own handle.
  EXPECT_EQ(changes, (std::vector<TChange>{{db.Sess, watcher, 2, 4}})) << "Bazsalikom moved into record 2";

  changes.clear();
  // Now record 1 is Zsálya and record 3, the last, is Menta. Deleting Zsálya moves 3 into 1, so
  // the callback gets (1, 3).
  ASSERT_EQ(db.Exec("DELETE FROM herbs WHERE nev = 'Zsálya'"), 1) << LastError(db.Sess);
  EXPECT_EQ(changes, (std::vector<TChange>{{db.Sess, watcher, 1, 3}}));

  changes.clear();
  // Passing null removes the callback. The next deletion leaves `changes` empty, and one of the
  // four rows remains.
  ASSERT_EQ(TdbTableSetOnChange(watcher, nullptr, nullptr), 0);
  ASSERT_GE(TdbTableFirst(editor), 0);
  ASSERT_EQ(TdbTableDeleteRecord(editor), 0);
  EXPECT_TRUE(changes.empty()) << "a removed callback is not called";
  EXPECT_EQ(TdbTableGetRowCount(watcher), 1);
}

// Changes another session made reach this session's cursors when it asks for
// them: the changed table is counted once, its cursor reads anew, and the
// deletion reaches the change callback with the record moved into its place.
TEST(CallSessionFamily, ModificationsOfAnotherSessionAreRegistered) {
  Db db;
  int16_t rltn = HerbsWithRows(db);  // records 1 Zsálya, 2 Kömény, 3 Menta, 4 Bazsalikom
  int16_t table = TdbTableCreate(rltn, "watcher");
  ASSERT_GT(table, 0);
  std::vector<TChange> changes;
  ASSERT_EQ(TdbTableSetOnChange(table, RecordChange, &changes), 0);
  // With nothing changed by anyone else, the answer is 0 and the cursor sees four rows.
  EXPECT_EQ(TdbSessRegisterModifications(db.Sess), 0);
  EXPECT_EQ(TdbTableGetRowCount(table), 4);
  {
    Reopened other(db.Location);
    // The other session's insert becomes record 5. Deleting Zsálya (record 1) then moves record 5
    // into number 1.
    EXPECT_EQ(ExecIn(other.Sess, "INSERT INTO herbs VALUES ('Kamilla', 9)"), 1) << LastError(other.Sess);
    EXPECT_EQ(ExecIn(other.Sess, "DELETE FROM herbs WHERE nev = 'Zsálya'"), 1) << LastError(other.Sess);
  }
  // Two changes to one table count as one changed table.
  EXPECT_EQ(TdbSessRegisterModifications(db.Sess), 1);
  // The deletion reaches this session's callback as (1, 5), though another session made it.
  EXPECT_EQ(changes, (std::vector<TChange>{{db.Sess, table, 1, 5}})) << "Kamilla moved into record 1";
  // The cursor reads anew, answering 1, and still counts four rows: one added, one deleted.
  EXPECT_EQ(TdbTableRefresh(table, 0), 1);
  EXPECT_EQ(TdbTableGetRowCount(table), 4);
  // Once registered, the same changes are not counted again.
  EXPECT_EQ(TdbSessRegisterModifications(db.Sess), 0) << "seen already";
  // Session 0 is refused with -105.
  EXPECT_EQ(TdbSessRegisterModifications(0), -105);
}

// A blob value handed over whole carries its type word (a picture's format, or
// the mark of a link to a file); the next reader, here a fresh session, gets
// that type and the bytes after it, whatever type the row had before.
TEST(CallTableFamily, AWholeBlobValueSetsTheTypeAFreshSessionReads) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE pics (id INTEGER, kep LONGVARBINARY)"), 0) << LastError(db.Sess);
  const struct {
    std::string Value;  // as stored: type word, then data
    int16_t Type;
    std::string Data;
  } cases[] = {
      {std::string("\x0C\0JFIF", 6), 12, "JFIF"},      // an embedded JPEG
      {std::string("\x01\0\x04\0a.jp", 8), 1, std::string("\x04\0a.jp", 6)},  // a link
      {std::string("\0\0abc", 5), 0, "abc"},            // an embedded value of no known format
      {std::string("\x0E", 1), 0, ""},                   // shorter than the type word: empty
  };
  int16_t rltn = TdbSessGetRltnHdl(db.Sess, "pics", "");
  int16_t table = TdbTableCreate(rltn, "pics");
  ASSERT_GT(table, 0) << LastError(db.Sess);
  // Without Append or Edit the cursor is not editing, and SetBlob gives -57.
  EXPECT_EQ(TdbTableSetBlob(table, 2, "\x0C\0x", 3), -57) << "not editing";
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each value replaces the previous one's, so a kept type word would show.
    if (i == 0) {
      ASSERT_EQ(TdbTableAppend(table), 0);
      ASSERT_EQ(TdbTableSetFieldText(table, "id", "1"), 0);
    } else {
      ASSERT_GE(TdbTableFirst(table), 0);
      ASSERT_EQ(TdbTableEdit(table), 0) << LastError(db.Sess);
    }
    ASSERT_EQ(TdbTableSetBlob(table, 2, cases[i].Value.data(), int32_t(cases[i].Value.size())), 0)
        << i << ": " << LastError(db.Sess);
    ASSERT_EQ(i == 0 ? TdbTableAppendConfirm(table) : TdbTableEditConfirm(table), 0) << LastError(db.Sess);

    // A fresh session for each case reads only what was confirmed.
    Reopened fresh(db.Location);
    int16_t reader = TdbTableCreate(TdbSessGetRltnHdl(fresh.Sess, "pics", ""), "reader");
    ASSERT_GT(reader, 0) << LastError(fresh.Sess);
    ASSERT_GE(TdbTableFirst(reader), 0);
    int16_t type = -1;
    // The answer is the data length without the two type bytes. The one-byte value gives length 0
    // and type 0.
    ASSERT_EQ(TdbTableInitGetBlob(reader, 2, -1, &type), int32_t(cases[i].Data.size())) << i;
    EXPECT_EQ(type, cases[i].Type) << i;
    // The buffer is filled with '?' so that a short read shows up in the comparison.
    std::string data(cases[i].Data.size(), '?');
    // An empty value is not read at all.
    if (!data.empty()) {
      EXPECT_EQ(TdbTablePerformGetBlob(reader, data.data(), int32_t(data.size())), int32_t(data.size()));
    }
    EXPECT_EQ(data, cases[i].Data) << i;
    TdbTableDelete(reader);
  }
}

// A duplicated row carries the memo, wide memo and blob values of its original
// (the blob with its type word) in blocks of its own: a fresh session reads them
// in the copy, and still in the original after the copy's values are replaced.
TEST(CallTableFamily, AppendDuplicateCopiesMemoAndBlobValues) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE herbs (nev VARCHAR(30), leiras LONGVARCHAR, jegyzet LONGVARWCHAR, "
                    "kep LONGVARBINARY)"),
            0)
      << LastError(db.Sess);
  const std::string memo = "Levelét teának használják; " + std::string(3000, 'x');
  const std::string wide = "Őszi árvalányhaj, " + std::string(2000, 'w');
  // 11 bytes: two bytes of type word, then 9 bytes of data.
  const std::string picture("\f\0JFIF-data", 11);
  int16_t table = TdbTableCreate(TdbSessGetRltnHdl(db.Sess, "herbs", ""), "herbs");
  ASSERT_GT(table, 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableAppend(table), 0);
  ASSERT_EQ(TdbTableSetFieldText(table, "nev", "Kamilla"), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableSetBlob(table, 2, memo.data(), int32_t(memo.size())), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableSetWideBlob(table, 3, wide.c_str()), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableSetBlob(table, 4, picture.data(), int32_t(picture.size())), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableAppendConfirm(table), 0) << LastError(db.Sess);
  // The table has only the one row. Its duplicate is confirmed, and the cursor then stands on the
  // copy, whose record number is kept.
  ASSERT_GE(TdbTableFirst(table), 0);
  ASSERT_EQ(TdbTableAppendDuplicate(table), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableAppendConfirm(table), 0) << LastError(db.Sess);
  const int32_t copyNo = TdbTableGetRecordNo(table);
  TdbTableDelete(table);

  struct TRow {
    std::string Memo, Wide, Picture;
    int16_t PictureType = -1;
  };
  // Reads the three values of the row the cursor stands on. Memo and picture use InitGetBlob and
  // PerformGetBlob, with the picture's type kept. The wide memo's answer is taken as its byte
  // length.
  auto read = [](int16_t reader) {
    TRow row;
    int16_t type = -1;
    row.Memo.resize(size_t(std::max(TdbTableInitGetBlob(reader, 2, -1, &type), 0)));
    EXPECT_EQ(TdbTablePerformGetBlob(reader, row.Memo.data(), int32_t(row.Memo.size())), int32_t(row.Memo.size()));
    std::vector<char> text(8192);
    // The 8192-byte buffer is larger than the roughly 2000-byte wide memo, so the value is not
    // cut. A negative answer becomes an empty string.
    const int32_t wideSize = TdbTableGetWideBlob(reader, 3, text.data(), int32_t(text.size()));
    row.Wide.assign(text.data(), size_t(std::max(wideSize, 0)));
    row.Picture.resize(size_t(std::max(TdbTableInitGetBlob(reader, 4, -1, &row.PictureType), 0)));
    EXPECT_EQ(TdbTablePerformGetBlob(reader, row.Picture.data(), int32_t(row.Picture.size())),
              int32_t(row.Picture.size()));
    return row;
  };
  {
    Reopened fresh(db.Location);
    int16_t reader = TdbTableCreate(TdbSessGetRltnHdl(fresh.Sess, "herbs", ""), "reader");
    ASSERT_GT(reader, 0) << LastError(fresh.Sess);
    EXPECT_EQ(TdbTableGetRowCount(reader), 2);
    ASSERT_EQ(TdbTableSetRecNo(reader, copyNo), copyNo);
    const TRow copy = read(reader);
    EXPECT_EQ(copy.Memo, memo);
    EXPECT_EQ(copy.Wide, wide);
    // The picture reads back without its two type bytes, and its type is 12.
    EXPECT_EQ(copy.Picture, picture.substr(2));
    EXPECT_EQ(copy.PictureType, 12);
    // The copy's values are its own: replacing them leaves the original's.
    ASSERT_EQ(TdbTableEdit(reader), 0) << LastError(fresh.Sess);
    // The copy gets a 6-byte memo ("rövid" in UTF-8, with no ending zero) and a 3-byte picture.
    ASSERT_EQ(TdbTableSetBlob(reader, 2, "rövid", 6), 0) << LastError(fresh.Sess);
    ASSERT_EQ(TdbTableSetBlob(reader, 4, "\x01\0b", 3), 0) << LastError(fresh.Sess);
    ASSERT_EQ(TdbTableEditConfirm(reader), 0) << LastError(fresh.Sess);
    // First leads to the original row, which must not be the copy.
    ASSERT_GE(TdbTableFirst(reader), 0);
    ASSERT_NE(TdbTableGetRecordNo(reader), copyNo);
    const TRow original = read(reader);
    // The original's memo and picture are the ones it had, so replacing the copy's values did not
    // touch its blocks.
    EXPECT_EQ(original.Memo, memo);
    EXPECT_EQ(original.Picture, picture.substr(2));
    TdbTableDelete(reader);
  }
}

// A text a column refuses is the engine's failure (-100): the caller's message is
// the conversion's own, never the text of an unrelated code that happens to share
// the engine's number.
TEST(CallTableFamily, ARefusedFieldTextReportsTheConversionsOwnMessage) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE herbs (nev VARCHAR(30), db INTEGER, ar FLOAT, szedes DATE)"), 0)
      << LastError(db.Sess);
  int16_t table = TdbTableCreate(TdbSessGetRltnHdl(db.Sess, "herbs", ""), "herbs");
  ASSERT_GT(table, 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableAppend(table), 0);
  const struct {
    const char* Column;
    const char* Text;
    const char* Message;
  } cases[] = {
      {"db", "sok", "Number expected"},
      {"ar", "olcsó", "Number expected"},
      {"szedes", "tavasszal", "Number expected"},
  };
  for (const auto& c : cases) {
    // Each column refuses its text with -100. The session then carries the conversion's own
    // message and a negative reason code.
    EXPECT_EQ(TdbTableSetFieldText(table, c.Column, c.Text), -100) << c.Column;
    int16_t reason = 0;
    EXPECT_EQ(LastError(db.Sess, &reason), c.Message) << c.Column;
    EXPECT_LT(reason, 0) << c.Column;
    std::string raised;
    // RaiseEngineError with -100 must throw a message made of the given context, ": ", and the
    // same conversion message the session holds.
    try {
      RaiseEngineError(db.Sess, u"Writing record", -100);
    } catch (const EZazuzEVError& e) {
      raised = U8(e.GetMessage());
    }
    EXPECT_EQ(raised, std::string("Writing record: ") + c.Message) << c.Column;
  }
  // The row takes the values it accepts.
  ASSERT_EQ(TdbTableSetFieldText(table, "db", "12"), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableAppendConfirm(table), 0) << LastError(db.Sess);
  TdbTableDelete(table);
}

// Key searches on the cursor's index find the equal key or the nearest one
// after it; a search that finds nothing leaves the position.
TEST(CallTableFamily, KeySearchesFindTheKeyOrTheNearestAfterIt) {
  Db db;
  int16_t rltn = HerbsWithRows(db);  // Zsálya 3, Kömény 5, Menta 1, Bazsalikom 2
  // A second index on db and then nev, used for the row-image searches.
  ASSERT_GE(TdbRltnCreateIndex(rltn, "BY_DB_NEV", "db, nev", 0), 0) << LastError(db.Sess);
  int16_t table = TdbTableCreate(rltn, "keys");
  ASSERT_GT(table, 0);
  // Before an index is chosen the cursor is in physical order, and a key search gives -15.
  EXPECT_EQ(TdbTableLocateRec1(table, "Menta", 1), -15) << "physical order has no key";
  ASSERT_EQ(TdbTableSetIndex(table, "BY_NEV", 0), 0) << LastError(db.Sess);
  // In BY_NEV order the names are Bazsalikom, Kömény, Menta, Zsálya. Mode 1 wants the equal key,
  // and mode 0 takes the nearest at or after it. "Ka" comes before "Kömény", and "Zzz" after
  // "Zsálya". Each case starts where the one before left the cursor.
  const struct {
    const char* Key;
    int16_t Mode;
    int16_t Expected;
    const char* Current;  // the row's name afterwards
  } cases[] = {
      {"Menta", 1, 1, "Menta"},      {"Bazsalikom", 1, 1, "Bazsalikom"},
      {"Ka", 1, 0, "Bazsalikom"},    // no such key: the position stays
      {"Ka", 0, 1, "Kömény"},      // the nearest after it
      {"Zzz", 0, 0, "Kömény"},     // nothing after it
      {"Zsálya", 0, 1, "Zsálya"},
  };
  char text[64];
  for (const auto& c : cases) {
    EXPECT_EQ(TdbTableLocateRec1(table, c.Key, c.Mode), c.Expected) << c.Key << " " << c.Mode;
    TdbTableGetFieldText(table, 1, text, sizeof text);
    EXPECT_STREQ(text, c.Current) << c.Key << " " << c.Mode;
  }

  // By a row image on a two-level index: one level or both compared.
  ASSERT_EQ(TdbTableSetIndex(table, "BY_DB_NEV", 0), 0) << LastError(db.Sess);
  // The image buffer is one record long.
  std::vector<uint8_t> image(size_t(TdbTableGetRecordSize(table)));
  // The two levels of the key are given as "db;nev".
  ASSERT_EQ(TdbTableLocateRec1(table, "5;Kömény", 1), 1);
  // Copies the found row's image into the buffer for the search by image.
  ASSERT_EQ(TdbTableGetRecord(table, image.data(), int32_t(image.size())), 0);
  // An image one byte short of the record is refused with -103.
  EXPECT_EQ(TdbTableLocateRec2(table, image.data(), int32_t(image.size()) - 1, 0, 1), -103);
  // The cursor is moved away, so the found position is shown by the search itself.
  ASSERT_GE(TdbTableFirst(table), 0);
  EXPECT_EQ(TdbTableLocateRec2(table, image.data(), int32_t(image.size()), 0, 1), 1);
  TdbTableGetFieldText(table, 1, text, sizeof text);
  EXPECT_STREQ(text, "Kömény");
  // In BY_DB_NEV order db runs 1, 2, 3, 5. There is no 4 for an equal search, and the nearest
  // after 4 is 5, Kömény.
  EXPECT_EQ(TdbTableLocateRec1(table, "4", 1), 0) << "no row with db 4";
  EXPECT_EQ(TdbTableLocateRec1(table, "4", 0), 1) << "the nearest: db 5";
  TdbTableGetFieldText(table, 1, text, sizeof text);
  EXPECT_STREQ(text, "Kömény");
  // The second level must match too ("2;Nincs" finds nothing). A key with only the first level
  // ("2") finds Bazsalikom.
  EXPECT_EQ(TdbTableLocateRec1(table, "2;Nincs", 1), 0) << "the second level counts";
  EXPECT_EQ(TdbTableLocateRec1(table, "2", 1), 1) << "the first level alone";
  TdbTableGetFieldText(table, 1, text, sizeof text);
  EXPECT_STREQ(text, "Bazsalikom");
}

// Rows repeating an earlier row's values in the named columns are marked;
// a fresh session's cursor walks the same doubles.
TEST(CallTableFamily, DoublesAreMarkedAfterTheirFirstRow) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE herbs (nev VARCHAR(30), db INTEGER)"), 0) << LastError(db.Sess);
  // Records 1 to 7: Menta 1, Zsálya 2, Menta 2, Menta 1, NULL 1, '' 1, NULL 1.
  InsertRows(db, "herbs", {"'Menta', 1", "'Zsálya', 2", "'Menta', 2", "'Menta', 1", "NULL, 1", "'', 1", "NULL, 1"});
  int16_t table = TdbTableCreate(TdbSessGetRltnHdl(db.Sess, "herbs", ""), "doubles");
  ASSERT_GT(table, 0);
  // The position on record 2 must survive every MarkDoubles call.
  ASSERT_EQ(TdbTableSetRecNo(table, 2), 2);
  // An unknown column in the list gives -10.
  EXPECT_EQ(TdbTableMarkDoubles(table, "nev, nincs"), -10);
  const struct {
    // nev marks 3, 4 and 7. nev with db marks 4 (Menta 1 again) and 7 (NULL 1 again). DB, in upper
    // case, marks every row after the first 1 and the first 2. The answer is the count of rows
    // marked.
    const char* Fields;
    int16_t Count;
    std::vector<int32_t> Marked;
  } cases[] = {
      {"nev", 3, {3, 4, 7}},      // Menta twice more; NULL again ('' is no NULL)
      {"nev,db", 2, {4, 7}},      // Menta 1 and NULL 1 again
      {"DB", 5, {3, 4, 5, 6, 7}},  // db 1 and 2 first in records 1 and 2
  };
  for (const auto& c : cases) {
    // Marks are cleared before each case so they do not add up from one case to the next.
    ASSERT_EQ(TdbTableUnmark(table), 0);
    EXPECT_EQ(TdbTableMarkDoubles(table, c.Fields), c.Count) << c.Fields;
    std::vector<int32_t> marked(8);
    // The list is cut to the count GetMarks answers and sorted, since only the set of records is
    // checked.
    marked.resize(size_t(std::max(0, TdbTableGetMarks(table, marked.data(), 8))));
    std::sort(marked.begin(), marked.end());
    EXPECT_EQ(marked, c.Marked) << c.Fields;
    EXPECT_EQ(TdbTableGetRecordNo(table), 2) << "the position is kept";
  }
}

// Record ids set by the caller, a wide memo written as text and the access path
// read back; what is stored is read by a fresh session.
TEST(CallTableFamily, RecordIdsWideMemosAndTheAccessPath) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE notes (id AUTOINC, nev VARCHAR(20), szoveg LONGVARWCHAR)"), 0) << LastError(db.Sess);
  int16_t rltn = TdbSessGetRltnHdl(db.Sess, "notes", "");
  ASSERT_GE(TdbRltnCreateIndex(rltn, "BY_NEV", "nev", 0), 0) << LastError(db.Sess);
  int16_t table = TdbTableCreate(rltn, "notes");
  ASSERT_GT(table, 0) << LastError(db.Sess);

  // SetAutoNo outside an append or edit gives -57, and a next id of 0 gives -5.
  EXPECT_EQ(TdbTableSetAutoNo(table, 7), -57) << "not editing";
  EXPECT_EQ(TdbTableSetNextRecordId(table, 0), -5);
  // The next appended row takes id 500, which the fresh session finds below.
  ASSERT_EQ(TdbTableSetNextRecordId(table, 500), 0) << LastError(db.Sess);
  const std::string wide = "Ősz, ünnep: 日本";
  ASSERT_EQ(TdbTableAppend(table), 0);
  ASSERT_EQ(TdbTableSetFieldText(table, "nev", "Menta"), 0);
  // A wide memo cannot go into the string column (-23). Column 9 does not exist (-10).
  EXPECT_EQ(TdbTableSetWideBlob(table, 2, "x"), -23) << "a string column";
  EXPECT_EQ(TdbTableSetWideBlob(table, 9, "x"), -10);
  ASSERT_EQ(TdbTableSetWideBlob(table, 3, wide.c_str()), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableAppendConfirm(table), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableAppend(table), 0);
  ASSERT_EQ(TdbTableSetFieldText(table, "nev", "Kamilla"), 0);
  // An id of 0 on the row gives -5. 9000 is taken as the row's own id.
  EXPECT_EQ(TdbTableSetAutoNo(table, 0), -5);
  ASSERT_EQ(TdbTableSetAutoNo(table, 9000), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableAppendConfirm(table), 0) << LastError(db.Sess);

  char text[64];
  // Before an index is chosen the access path reads "Nummer", and GetAccessIndex gives -16.
  EXPECT_EQ(TdbTableGetAccess(table, text, sizeof text), 0);
  EXPECT_STREQ(text, "Nummer");
  EXPECT_EQ(TdbTableGetAccessIndex(table), -16);
  ASSERT_EQ(TdbTableSetAccess(table, "BY_NEV", 0), 0) << LastError(db.Sess);
  EXPECT_EQ(TdbTableGetAccess(table, text, sizeof text), 0);
  EXPECT_STREQ(text, "BY_NEV");
  char name[64];
  // GetIndexName, given the access index's number, answers that same number and names BY_NEV.
  EXPECT_EQ(TdbRltnGetIndexName(rltn, TdbTableGetAccessIndex(table), name, sizeof name), TdbTableGetAccessIndex(table));
  EXPECT_STREQ(name, "BY_NEV");
  EXPECT_EQ(TdbTableDelete(table), 0);
  EXPECT_EQ(TdbSessCloseDb(db.Sess), 0);

  Reopened fresh(db.Location);
  int16_t again = TdbTableCreate(TdbSessGetRltnHdl(fresh.Sess, "notes", ""), "again");
  ASSERT_GT(again, 0) << LastError(fresh.Sess);
  ASSERT_EQ(TdbTableGotoAutoNo(again, 500), 1) << "the id the counter was set to";
  // The answer is the UTF-8 length of the stored text, which fits the 64-byte buffer whole.
  EXPECT_EQ(TdbTableGetWideBlob(again, 3, text, sizeof text), int32_t(wide.size()));
  EXPECT_EQ(text, wide);
  // With a 5-byte buffer, "Ősz" (4 bytes) plus its ending zero fits and the next character does
  // not. The answer stays the full length.
  EXPECT_EQ(TdbTableGetWideBlob(again, 3, text, 5), int32_t(wide.size())) << "the length, though cut";
  EXPECT_STREQ(text, "Ősz") << "cut at a character's end";
  ASSERT_EQ(TdbTableGotoAutoNo(again, 9000), 1) << "the id set on the row";
  // The row with id 9000 was given no wide memo, so the answer is 0.
  EXPECT_EQ(TdbTableGetWideBlob(again, 3, text, sizeof text), 0);
}

TEST(CallTableFamily, InvalidTablesAndProceduresNotInThisBuild) {
  Db db;
  int16_t rltn = HerbsWithRows(db);
  int16_t table = TdbTableCreate(rltn, "probe");
  ASSERT_GT(table, 0);
  // A cursor deleted at once, so its number is a stale handle.
  int16_t dead = TdbTableCreate(rltn, "dead");
  ASSERT_EQ(TdbTableDelete(dead), 0);
  char text[64];
  int32_t value = 0;
  TdbTableUsage usage;
  const std::vector<TCall> built = {
      {"AppendDuplicate", [](int16_t t) { return TdbTableAppendDuplicate(t); }},
      {"Clone", [](int16_t t) { return TdbTableClone(t); }},
      {"GetFieldName", [&](int16_t t) { return TdbTableGetFieldName(t, 1, text, sizeof text); }},
      {"GetFieldNo", [](int16_t t) { return TdbTableGetFieldNo(t, "NEV"); }},
      {"GetBaseField",
       [&](int16_t t) { return TdbTableGetBaseField(t, 1, text, sizeof text, text, sizeof text); }},
      {"GetMaxStrLen", [](int16_t t) { return TdbTableGetMaxStrLen(t, 1); }},
      {"GetEnumValue", [&](int16_t t) { return TdbTableGetEnumValue(t, 1, "a", &value); }},
      {"GetRltnVersion", [](int16_t t) { return TdbTableGetRltnVersion(t); }},
      {"GetUsage", [&](int16_t t) { return TdbTableGetUsage(t, &usage); }},
      {"Empty", [](int16_t t) { return TdbTableEmpty(t); }},
      {"GetAutoNo", [](int16_t t) { return TdbTableGetAutoNo(t); }},
      {"GotoAutoNo", [](int16_t t) { return TdbTableGotoAutoNo(t, 1); }},
      {"SetAccess", [](int16_t t) { return TdbTableSetAccess(t, "", 0); }},
      {"Mark", [](int16_t t) { return TdbTableMark(t); }},
      {"ToggleMark", [](int16_t t) { return TdbTableToggleMark(t, 1); }},
      {"GetNumMarks", [](int16_t t) { return TdbTableGetNumMarks(t); }},
      {"GetMarks", [&](int16_t t) { return TdbTableGetMarks(t, &value, 1); }},
      {"SetMarks", [&](int16_t t) { return TdbTableSetMarks(t, &value, 1); }},
      {"SortMarkedRecs", [](int16_t t) { return TdbTableSortMarkedRecs(t, "nev"); }},
      {"DeleteMarkedRecs", [](int16_t t) { return TdbTableDeleteMarkedRecs(t, 0); }},
      {"InitSetBlob", [](int16_t t) { return TdbTableInitSetBlob(t, 1, 1); }},
      {"SetBlobChunk", [](int16_t t) { return TdbTableSetBlobChunk(t, 0, "x", 1); }},
      {"DoneSetBlob", [](int16_t t) { return TdbTableDoneSetBlob(t); }},
      {"SetOnChange", [](int16_t t) { return TdbTableSetOnChange(t, nullptr, nullptr); }},
      {"GetWideBlob", [&](int16_t t) { return TdbTableGetWideBlob(t, 1, text, sizeof text); }},
      {"SetWideBlob", [](int16_t t) { return TdbTableSetWideBlob(t, 1, "x"); }},
      {"SetAutoNo", [](int16_t t) { return TdbTableSetAutoNo(t, 5); }},
      {"SetNextRecordId", [](int16_t t) { return TdbTableSetNextRecordId(t, 5); }},
      {"GetAccess", [&](int16_t t) { return TdbTableGetAccess(t, text, sizeof text); }},
      {"GetAccessIndex", [](int16_t t) { return TdbTableGetAccessIndex(t); }},
      {"LocateRec1", [](int16_t t) { return TdbTableLocateRec1(t, "Menta", 1); }},
      {"MarkDoubles", [](int16_t t) { return TdbTableMarkDoubles(t, "nev"); }},
      {"LocateRec2", [](int16_t t) { return TdbTableLocateRec2(t, nullptr, 0, 1, 1); }},
      {"FindLinkedRecordId", [](int16_t t) { return TdbTableFindLinkedRecordId(t, 1, "x", 0); }},
      {"GetIdInfo", [&](int16_t t) { return TdbTableGetIdInfo(t, text, sizeof text); }},
      {"GetLinkInfo1", [&](int16_t t) { return TdbTableGetLinkInfo1(t, 1, text, sizeof text); }},
      {"Link", [](int16_t t) { return TdbTableLink(t, 0, 0, "", ""); }},
      {"AppendLinked", [](int16_t t) { return TdbTableAppendLinked(t, t); }},
      {"AppendWithIDInfo", [](int16_t t) { return TdbTableAppendWithIDInfo(t, "1"); }},
      {"CreateRelTable", [](int16_t t) { return TdbTableCreateRelTable(t, 1); }},
      {"ChangeRelEntry", [](int16_t t) { return TdbTableChangeRelEntry(t, 1, 1, 1); }},
      {"ExportToTdb", [](int16_t t) { return TdbTableExportToTdb(t, "copy", nullptr, 0, nullptr, nullptr, nullptr); }},
  };
  const std::vector<TCall> missing = {
      {"TdbTableCreateLinkedTable", [](int16_t t) { return TdbTableCreateLinkedTable(t, 1); }},
      {"TdbTableCheckReplacement", [](int16_t t) { return TdbTableCheckReplacement(t, "a", "b"); }},
      {"TdbTableReplace", [](int16_t t) { return TdbTableReplace(t, "nev", "a", "b", 0); }},
      {"TdbTableBatchMove", [](int16_t t) { return TdbTableBatchMove(t, 1, 0); }},
      {"TdbTableRecalc", [](int16_t t) { return TdbTableRecalc(t); }},
      {"TdbTableMarkFullText", [](int16_t t) { return TdbTableMarkFullText(t, "menta", 0); }},
      {"TdbTableTokenize", [&](int16_t t) { return TdbTableTokenize(t, "a b", text, sizeof text); }},
  };
  // Zero, a negative number, 255, 300 and the deleted cursor. Every built or missing procedure
  // must answer -101 for each of them.
  const std::vector<int16_t> invalid = {0, -3, 255, 300, dead};
  ExpectEvery(built, invalid, -101);
  ExpectEvery(missing, invalid, -101);
  // On the valid cursor each missing procedure gives -19 and its own message.
  ExpectNotAvailable(missing, table, db.Sess);
  // Calls such as Empty and DeleteMarkedRecs on the invalid handles left the real table's four
  // rows alone.
  EXPECT_EQ(TdbTableGetRowCount(table), 4) << "the table is untouched";
}

TEST(CallStatementFamily, PreparedStateAndCompatibility) {
  Db db;
  // A new statement is not prepared until text is set and Prepare succeeds. Unprepare makes it
  // unprepared again.
  int16_t stmt = TdbSessCreateStatement(db.Sess);
  ASSERT_GT(stmt, 0);
  EXPECT_EQ(TdbStmtIsPrepared(stmt), 0);
  ASSERT_EQ(TdbStmtSetSqlText(stmt, "CREATE TABLE t (a INTEGER)"), 0);
  ASSERT_EQ(TdbStmtPrepare(stmt, 0), 0) << LastError(db.Sess);
  EXPECT_EQ(TdbStmtIsPrepared(stmt), 1);
  EXPECT_EQ(TdbStmtUnprepare(stmt), 0);
  EXPECT_EQ(TdbStmtIsPrepared(stmt), 0);
  EXPECT_EQ(TdbStmtSetCompat(stmt, 1), 0);
  EXPECT_EQ(TdbStmtDelete(stmt), 0);
  // After TdbStmtDelete, `stmt` is as invalid as 0, -3 and 300: each one answers -104.
  for (int16_t bad : {int16_t(0), int16_t(-3), int16_t(300), stmt}) {
    EXPECT_EQ(TdbStmtIsPrepared(bad), -104);
    EXPECT_EQ(TdbStmtSetCompat(bad, 1), -104);
  }
}

}  // namespace
}  // namespace tdb
