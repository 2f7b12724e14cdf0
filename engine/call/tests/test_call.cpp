// The engine call interface across its C boundary: the code texts byte for
// byte, handle exhaustion and reuse, invalid and server handles of every family,
// the raise routines' messages, no stale message after a second failure, the
// close order between two sessions, SQL through statements and cursors, and rows
// edited through a table handle, each written by one session and read by a fresh
// one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CallTestSupport.h"
#include "TdbCall.h"
#include "TdbCallErrors.h"
#include "TdbSession.h"

namespace tdb {
namespace {

using namespace calltest;

// The texts of the codes, as callers and the program's users see them.
TEST(CallCodes, EveryCodeHasItsTextByteForByte) {
  const std::vector<std::pair<int16_t, std::string>> expected = {
      {1, "Unknown error"},
      {0, "No error"},
      {-1, "Cannot open table"},
      {-2, "Out of memory"},
      {-3, "Cannot open module"},
      {-5, "Record is invalid"},
      {-7, "Invalid expression"},
      {-10, "Unknown table column"},
      {-11, "The record does not exist"},
      {-12, "Wrong password"},
      {-14, "Could not create table"},
      {-15, "Invalid access"},
      {-16, "The index does not exist"},
      {-17, "Invalid relation handle"},
      {-18, "Invalid index definition"},
      {-19, "Function can not be called in this context"},
      {-20, "Cannot delete record"},
      {-21, "Restructuring of table failed"},
      {-22, "Relation does not have a record id column"},
      {-23, "Column has not the correct data type"},
      {-25, "Could not write record to table"},
      {-26, "Record violates unique constraint"},
      {-27, "The index is still in use"},
      {-30, "The database table is read-only"},
      {-31, "Table access not possible at this time"},
      {-32, "Index is not available"},
      {-33, "Record is null"},
      {-38, "Record is unchanged"},
      {-40, "The procedure does not exist"},
      {-41, "The module does not exist"},
      {-42, "The procedure already exists"},
      {-43, "The identifier is not a valid ZazuzEV identifier"},
      {-44, "Search-condition is invalid"},
      {-45, "The relation is already open"},
      {-46, "Error while executing SQL command"},
      {-47, "The database table is locked"},
      {-48, "Cannot delete index"},
      {-49, "Could not close relation"},
      {-50, "Invalid equate join"},
      {-51, "Could not delete table"},
      {-52, "Relation table (*.rel) not found"},
      {-53, "Could not create session"},
      {-54, "File already exists, directory not found or no write access"},
      {-55, "There is already a blob/memo transfer active"},
      {-56, "There is no active blob/memo transfer"},
      {-57, "Record is not in edit mode"},
      {-58, "Database not found"},
      {-59, "The SQL command has an error at row %d, column %d"},
      {-60, "Cannot execute SQL command"},
      {-61, "Compiler error"},
      {-62, "Error while executing program"},
      {-63, "Cannot begin or end the transaction"},
      {-64, "SQL command could not be prepared"},
      {-100, "Error in ZazuzEV Engine"},
      {-101, "The table handle is invalid"},
      {-102, "An error occured in the database engine. Please save your work and re-start the application"},
      {-103, "The passed buffer is too small for the data."},
      {-104, "The statement handle is invalid"},
      {-105, "The session handle is invalid"},
      {-106, "A timeout occured during the server communication. Check whether the server is available and the timeout setting is correct"},
      {-107, "This function is not supported by the remote server"},
      {-108, "A communication error with the remote server has been detected"},
      {-201, "Error while reading from table"},
      {-202, "The program versions of ZazuzEV server and client are not compatible"},
      {-203, "Unspecified error"},
      {-204, "Export failed"},
      {-205, "Import failed"},
  };
  auto table = EngErrorMessages();
  ASSERT_EQ(table.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table[i].Code, expected[i].first) << i;
    EXPECT_EQ(std::string(table[i].Message), expected[i].second) << expected[i].first;
    EXPECT_EQ(std::string(TdbErrorText(expected[i].first)), expected[i].second);
  }
  for (int16_t unknown : {int16_t(-999), int16_t(-4), int16_t(2), int16_t(-300)})
    EXPECT_STREQ(TdbErrorText(unknown), "Unknown error");
}

// A stand-in for a session on a database server: the call interface must route
// its handles away from the local engine objects.
class ServerSession : public TTdbSession {
 public:
  bool GetIsOpen() const override { return true; }
  int16_t Initialize(int16_t) override { return 0; }
  void Uninitialize() override {}
};

TEST(CallHandles, InvalidAndServerHandlesOfEveryFamilyGiveTheirCodes) {
  Db db;
  int16_t rltn = db.OpenHerbs();
  int16_t table = TdbTableCreate(rltn, "probe");
  ASSERT_GT(table, 0);
  int16_t stmt = TdbSessCreateStatement(db.Sess);
  ASSERT_GT(stmt, 0);
  int16_t deadSess = TdbSessCreate(db.Dir.File("other").c_str());
  ASSERT_GT(deadSess, 0);
  int16_t deadTable = TdbTableCreate(rltn, "gone");
  int16_t deadStmt = TdbSessCreateStatement(db.Sess);
  int16_t deadRltn = TdbSessFindRltnHdl(db.Sess, "herbs");
  ASSERT_EQ(TdbSessDelete(deadSess), 0);
  ASSERT_EQ(TdbTableDelete(deadTable), 0);
  ASSERT_EQ(TdbStmtDelete(deadStmt), 0);
  EXPECT_EQ(deadRltn, rltn);

  for (int16_t bad : {int16_t(0), int16_t(-3), int16_t(300), deadSess}) {
    char text[16];
    int16_t code = 7;
    EXPECT_EQ(TdbSessGetLastError(bad, &code, text, sizeof text), -105) << bad;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(TdbSessCloseDb(bad), -105);
    EXPECT_EQ(TdbSessOpenTable(bad, "herbs", "", 0), -105);
    EXPECT_EQ(TdbSessCreateStatement(bad), -105);
  }
  for (int16_t bad : {int16_t(0), int16_t(-3), int16_t(rltn + 256 * 50), int16_t(rltn + 1)}) {
    EXPECT_EQ(TdbRltnGetNumFields(bad), -17) << bad;
    EXPECT_EQ(TdbTableCreate(bad, "x"), -17) << bad;
  }
  for (int16_t bad : {int16_t(0), int16_t(-3), int16_t(300), deadTable}) {
    EXPECT_EQ(TdbTableFirst(bad), -101) << bad;
    EXPECT_EQ(TdbTableGetRowCount(bad), -101) << bad;
    EXPECT_EQ(TdbTableDelete(bad), -101) << bad;
  }
  for (int16_t bad : {int16_t(0), int16_t(-3), int16_t(300), deadStmt}) {
    EXPECT_EQ(TdbStmtSetSqlText(bad, "SELECT 1"), -104) << bad;
    EXPECT_EQ(TdbStmtExecute(bad), -104) << bad;
    EXPECT_EQ(TdbStmtDelete(bad), -104) << bad;
  }

  // A server's session: its handles are never served by local objects.
  int16_t server = TSessionList::Instance().AddSession(std::make_unique<ServerSession>());
  ASSERT_GT(server, 0);
  EXPECT_EQ(TdbSessCloseDb(server), -107);
  EXPECT_EQ(TdbSessGetIsolationLevel(server), -107);
  EXPECT_EQ(TdbRltnGetNumFields(int16_t((server - 1) * 256 + 1)), -107);
  EXPECT_EQ(TdbTableFirst(int16_t(server * 256 + 1)), -107);
  EXPECT_EQ(TdbStmtExecute(int16_t(server * 256 + 1)), -107);
  TSessionList::Instance().DeleteSession(server);
  EXPECT_EQ(TdbSessCreate("herbs@dbserver"), -108);

  EXPECT_EQ(TdbTableDelete(table), 0);
  EXPECT_EQ(TdbStmtDelete(stmt), 0);
}

TEST(CallHandles, SessionsCursorsAndStatementsAreCappedAndNumbersReused) {
  Db db;
  int16_t rltn = db.OpenHerbs();

  std::vector<int16_t> sessions;
  for (int16_t sess; (sess = TdbSessCreate(db.Dir.File("s").c_str())) > 0;) sessions.push_back(sess);
  EXPECT_EQ(TdbSessCreate(db.Dir.File("s").c_str()), -53);
  EXPECT_EQ(sessions.size() + 1, 100u);  // the fixture holds one
  int16_t fifth = sessions[4];
  ASSERT_EQ(TdbSessDelete(fifth), 0);
  EXPECT_EQ(TdbSessCreate(db.Dir.File("s").c_str()), fifth);
  for (int16_t sess : sessions) EXPECT_EQ(TdbSessDelete(sess), 0);

  std::vector<int16_t> tables;
  for (int i = 0; i < 255; ++i) tables.push_back(TdbTableCreate(rltn, "t"));
  EXPECT_EQ(tables.front(), 1);
  EXPECT_EQ(tables.back(), 255);
  EXPECT_EQ(TdbTableCreate(rltn, "t"), -2);
  ASSERT_EQ(TdbTableDelete(17), 0);
  EXPECT_EQ(TdbTableCreate(rltn, "t"), 17);

  std::vector<int16_t> statements;
  for (int i = 0; i < 255; ++i) statements.push_back(TdbSessCreateStatement(db.Sess));
  EXPECT_EQ(statements.back(), 255);
  EXPECT_EQ(TdbSessCreateStatement(db.Sess), -2);
  ASSERT_EQ(TdbStmtDelete(40), 0);
  EXPECT_EQ(TdbSessCreateStatement(db.Sess), 40);

  // Closing the database lets go of all of them.
  EXPECT_EQ(TdbSessCloseDb(db.Sess), 0);
  EXPECT_EQ(TdbTableFirst(17), -101);
  EXPECT_EQ(TdbStmtExecute(40), -104);
  // A statement needs an open database: without one it is refused at once, with
  // no stale engine message behind the code.
  EXPECT_EQ(TdbSessCreateStatement(db.Sess), -19);
  EXPECT_EQ(LastError(db.Sess), "");
  ASSERT_EQ(TdbSessOpenDb(db.Sess, db.Location.c_str(), "", "", 4096, 0), 0) << LastError(db.Sess);
  EXPECT_EQ(TdbSessCreateStatement(db.Sess), 1);
}

// Each cursor on a computed result holds a temporary relation of the session, and
// those slots run out before the cursor slots: the code is the call interface's
// own, as for a table that cannot be opened for want of slots.
TEST(CallHandles, ResultCursorsBeyondTheSessionsRelationSlotsGiveOutOfMemory) {
  Db db;
  db.OpenHerbs();
  ASSERT_EQ(db.Exec("INSERT INTO herbs VALUES ('Kamilla', 1)"), 1) << LastError(db.Sess);
  int16_t stmt = 0;
  ASSERT_EQ(db.Exec("SELECT nev, db FROM herbs ORDER BY nev", 0, &stmt), 0) << LastError(db.Sess);
  std::vector<int16_t> cursors;
  int16_t code = 0;
  while ((code = TdbStmtCreateResultTableHdl(stmt)) > 0) cursors.push_back(code);
  EXPECT_EQ(code, -2);
  EXPECT_EQ(std::string(TdbErrorText(code)), "Out of memory");
  EXPECT_GT(cursors.size(), 200u);
  ASSERT_EQ(TdbTableDelete(cursors.back()), 0);
  EXPECT_GT(TdbStmtCreateResultTableHdl(stmt), 0) << LastError(db.Sess);
}

// A statement keeps its computed result's table for its next execution. Once
// the cursors on them are closed, the kept tables give way to new results rather
// than use up the session's table slots (more statements than free slots here);
// one a cursor still reads stays.
TEST(CallHandles, KeptResultTablesGiveWayOnceTheirCursorsClose) {
  Db db;
  db.OpenHerbs();
  ASSERT_EQ(db.Exec("INSERT INTO herbs VALUES ('Kamilla', 1)"), 1) << LastError(db.Sess);
  char text[64];
  int16_t held = 0;
  for (int i = 0; i < 254; ++i) {
    int16_t stmt = 0;
    ASSERT_EQ(db.Exec("SELECT nev, db FROM herbs ORDER BY nev", 0, &stmt), 0) << i << ": " << LastError(db.Sess);
    const int16_t cursor = TdbStmtCreateResultTableHdl(stmt);
    ASSERT_GT(cursor, 0) << "statement " << i << ": " << LastError(db.Sess);
    ASSERT_GE(TdbTableFirst(cursor), 0);
    ASSERT_EQ(TdbTableGetFieldText(cursor, 1, text, sizeof text), 0);
    EXPECT_STREQ(text, "Kamilla");
    if (i == 0) held = cursor;
    else ASSERT_EQ(TdbTableDelete(cursor), 0);
  }
  ASSERT_GE(TdbTableFirst(held), 0);
  EXPECT_EQ(TdbTableGetFieldText(held, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "Kamilla");
  EXPECT_EQ(TdbTableDelete(held), 0);
}

// With the session's table slots all taken by kept result tables and a table a
// cursor holds, a plain open of another table (not only a new result) takes a
// kept table's slot; a kept table a cursor reads stays, and so do the others.
TEST(CallHandles, KeptResultTablesGiveWayToAPlainTableOpen) {
  Db db;
  const int16_t herbs = db.OpenHerbs();
  ASSERT_EQ(db.Exec("INSERT INTO herbs VALUES ('Kamilla', 1)"), 1) << LastError(db.Sess);
  ASSERT_EQ(db.Exec("CREATE TABLE other (nev VARCHAR(30))"), 0) << LastError(db.Sess);
  ASSERT_EQ(db.Exec("INSERT INTO other VALUES ('Zsalya')"), 1) << LastError(db.Sess);
  const int16_t herbsCursor = TdbTableCreate(herbs, "herbs");
  ASSERT_GT(herbsCursor, 0) << LastError(db.Sess);
  char text[64];
  // More statements than free slots: afterwards every slot is taken.
  std::vector<int16_t> stmts;
  int16_t held = 0;
  for (int i = 0; i < 254; ++i) {
    int16_t stmt = 0;
    ASSERT_EQ(db.Exec("SELECT nev, db FROM herbs ORDER BY nev", 0, &stmt), 0) << i << ": " << LastError(db.Sess);
    stmts.push_back(stmt);
    const int16_t cursor = TdbStmtCreateResultTableHdl(stmt);
    ASSERT_GT(cursor, 0) << "statement " << i << ": " << LastError(db.Sess);
    if (i == 0) held = cursor;
    else ASSERT_EQ(TdbTableDelete(cursor), 0);
  }
  const int16_t other = TdbSessOpenTable(db.Sess, "other", "", 0);
  ASSERT_GT(other, 0) << LastError(db.Sess);
  const int16_t otherCursor = TdbTableCreate(other, "other");
  ASSERT_GT(otherCursor, 0) << LastError(db.Sess);
  ASSERT_GE(TdbTableFirst(otherCursor), 0);
  EXPECT_EQ(TdbTableGetFieldText(otherCursor, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "Zsalya");
  // The read result and every statement still answer.
  ASSERT_GE(TdbTableFirst(held), 0);
  EXPECT_EQ(TdbTableGetFieldText(held, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "Kamilla");
  for (int16_t stmt : {stmts[1], stmts.back()}) {
    ASSERT_EQ(TdbStmtExecute(stmt), 0) << LastError(db.Sess);
    const int16_t cursor = TdbStmtCreateResultTableHdl(stmt);
    ASSERT_GT(cursor, 0) << LastError(db.Sess);
    ASSERT_GE(TdbTableFirst(cursor), 0);
    EXPECT_EQ(TdbTableGetFieldText(cursor, 1, text, sizeof text), 0);
    EXPECT_STREQ(text, "Kamilla");
    EXPECT_EQ(TdbTableDelete(cursor), 0);
  }
}

TEST(CallErrors, RaiseEngineErrorJoinsContextTextAndEngineMessage) {
  Db db;
  // No session detail for the codes that say the session or connection is gone.
  for (int16_t code : {int16_t(-105), int16_t(-104), int16_t(-101), int16_t(-108)}) {
    bool asked = false;
    try {
      RaiseEngineError(db.Sess, u"ctx", code, [&](int16_t) {
        asked = true;
        return TLastError{-37, u"detail"};
      });
    } catch (const EZazuzEVError&) {
      ADD_FAILURE() << "a plain database error is expected";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(U8(e.GetMessage()), "ctx: " + std::string(TdbErrorText(code)));
    }
    EXPECT_FALSE(asked) << code;
  }

  // An engine failure: the context, the code's text and the engine's message.
  EXPECT_EQ(TdbSessOpenTable(db.Sess, "nincs", "", 0), -1);
  int16_t reason = 0;
  std::string engine = LastError(db.Sess, &reason);
  EXPECT_THAT(engine, testing::HasSubstr("nincs"));
  try {
    RaiseEngineError(db.Sess, u"Opening table \"nincs\"", -1);
  } catch (const EZazuzEVError& e) {
    EXPECT_EQ(U8(e.GetMessage()), "Opening table \"nincs\": Cannot open table. " + engine);
    EXPECT_EQ(e.GetTdbError(), -1);
    EXPECT_EQ(e.GetReason(), reason);
    EXPECT_LT(reason, 0);
  }
  // -100 shows the engine's message alone.
  try {
    RaiseEngineError(db.Sess, u"ctx", -100);
  } catch (const EZazuzEVError& e) {
    EXPECT_EQ(U8(e.GetMessage()), "ctx: " + engine);
  }

  // A second failure with no engine error of its own carries no earlier message.
  int16_t rltn = db.OpenHerbs();
  char name[64];
  EXPECT_EQ(TdbRltnGetIndexName(rltn, 99, name, sizeof name), -16);
  try {
    RaiseEngineError(db.Sess, u"ctx", -16);
  } catch (const EZazuzEVError& e) {
    EXPECT_EQ(U8(e.GetMessage()), "ctx: The index does not exist");
    EXPECT_EQ(e.GetReason(), 0);
  }
}

TEST(CallErrors, ExceptionDetailAndSyntaxErrorPosition) {
  Db db;
  int16_t stmt = 0;
  EXPECT_EQ(db.Exec("SELEKT * FROM herbs", 0, &stmt), -59);
  int32_t row = 0, column = 0;
  EXPECT_EQ(TdbStmtGetErrorPos(stmt, &row, &column), 0);
  EXPECT_EQ(row, 1);
  EXPECT_EQ(column, 1);
  try {
    RaiseEngineError(db.Sess, u"ctx", -59);
  } catch (const EZazuzEVError& e) {
    EXPECT_THAT(U8(e.GetMessage()), testing::StartsWith("ctx: The SQL command has an error at row %d, column %d. "));
  }
  // -102 shows what the recorded exception was.
  try {
    RaiseEngineError(db.Sess, u"ctx", -102, [](int16_t) { return TLastError{-123, u"Exception: disk gone"}; });
  } catch (const EZazuzEVError& e) {
    EXPECT_EQ(U8(e.GetMessage()),
              "ctx: An error occured in the database engine. Please save your work and re-start the application. "
              "Exception: disk gone");
  }
  // The expression error's lines.
  db.Exec("SELECT nev FROM herbs WHERE nev = ", 0);
  try {
    RaiseExpressionError(db.Sess, u"nev = ", -7);
  } catch (const EZazuzEVExpressionError& e) {
    EXPECT_THAT(U8(e.GetMessage()), testing::StartsWith("Invalid expression\r\nnev = \r\nHinter\r\n"));
    EXPECT_EQ(e.GetExpression(), u"nev = ");
    EXPECT_EQ(e.GetTdbError(), -7);
  }
  TdbStmtDelete(stmt);
}

TEST(CallClose, ClosingOneSessionLeavesAnothersCursorsAndStatements) {
  Db a("a.tdbd"), b("b.tdbd");
  int16_t rltnA = a.OpenHerbs(), rltnB = b.OpenHerbs();
  ASSERT_EQ(b.Exec("INSERT INTO herbs VALUES ('Kamilla', 1)"), 1) << LastError(b.Sess);
  ASSERT_EQ(b.Exec("INSERT INTO herbs VALUES ('Menta', 2)"), 1);
  int16_t tableA = TdbTableCreate(rltnA, "a"), tableB = TdbTableCreate(rltnB, "b");
  int16_t stmtA = TdbSessCreateStatement(a.Sess), stmtB = TdbSessCreateStatement(b.Sess);
  ASSERT_GT(tableA, 0);
  ASSERT_GT(tableB, 0);

  EXPECT_EQ(TdbSessCloseDb(a.Sess), 0);
  EXPECT_EQ(TdbTableFirst(tableA), -101);
  EXPECT_EQ(TdbStmtSetSqlText(stmtA, "SELECT 1"), -104);
  EXPECT_EQ(TdbTableFirst(tableB), 1);
  EXPECT_EQ(TdbTableMoveBy(tableB, 1), 0);
  char text[64];
  EXPECT_EQ(TdbTableGetFieldText(tableB, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "Menta");
  EXPECT_EQ(TdbStmtSetSqlText(stmtB, "SELECT nev FROM herbs"), 0);

  // Deleting a session deletes its statements too.
  EXPECT_EQ(TdbSessDelete(b.Sess), 0);
  EXPECT_EQ(TdbStmtSetSqlText(stmtB, "SELECT 1"), -104);
  EXPECT_EQ(TdbTableFirst(tableB), -101);
  b.Sess = 0;
}

// Written through one session, read by a fresh session of the same process after
// the first closed: the rows arrive as static rows and through a live cursor.
TEST(CallSql, RowsWrittenByOneSessionAreReadByAFreshOne) {
  Db db("herbs", false);
  db.OpenHerbs();
  ASSERT_EQ(db.Exec("INSERT INTO herbs VALUES ('Zsálya', 3)"), 1) << LastError(db.Sess);
  ASSERT_EQ(db.Exec("INSERT INTO herbs VALUES ('Árnika', NULL)"), 1);
  ASSERT_EQ(db.Exec("UPDATE herbs SET db = db + 10 WHERE nev = 'Zsálya'"), 1) << LastError(db.Sess);
  ASSERT_EQ(TdbSessDelete(db.Sess), 0);

  db.Sess = TdbSessCreate(db.Location.c_str());
  ASSERT_EQ(TdbSessOpenDb(db.Sess, db.Location.c_str(), "", "", 4096, 0), 0) << LastError(db.Sess);
  EXPECT_EQ(TdbSessIsSingleFile(db.Sess), 0);

  int16_t stmt = 0;
  ASSERT_EQ(db.Exec("SELECT nev, db FROM herbs ORDER BY nev", 0, &stmt), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbStmtGetResultRowCount(stmt), 2);
  ASSERT_EQ(TdbStmtGetResultColumnCount(stmt), 2);
  char text[64];
  EXPECT_EQ(TdbStmtGetResultColumnName(stmt, 2, text, sizeof text), 0);
  EXPECT_STREQ(text, "db");
  EXPECT_EQ(TdbStmtGetResultText(stmt, 1, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "Árnika");
  EXPECT_EQ(TdbStmtGetResultText(stmt, 1, 2, text, sizeof text), 1);  // NULL
  EXPECT_EQ(TdbStmtGetResultText(stmt, 2, 2, text, sizeof text), 0);
  EXPECT_STREQ(text, "13");
  // A computed result is read through a cursor too, over a temporary copy of its rows.
  const int16_t computed = TdbStmtCreateResultTableHdl(stmt);
  ASSERT_GT(computed, 0) << LastError(db.Sess);
  EXPECT_EQ(TdbTableGetRowCount(computed), 2);
  ASSERT_GE(TdbTableFirst(computed), 0);
  EXPECT_EQ(TdbTableGetFieldText(computed, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "Árnika");
  EXPECT_EQ(TdbTableGetFieldText(computed, 2, text, sizeof text), 1);  // NULL
  EXPECT_EQ(TdbTableDelete(computed), 0);
  TdbStmtDelete(stmt);

  // A live result is read through a cursor on the stored table, in index order.
  ASSERT_EQ(db.Exec("SELECT * FROM herbs ORDER BY nev", 2, &stmt), 0) << LastError(db.Sess);
  EXPECT_EQ(TdbStmtGetResultRowCount(stmt), -11);
  int16_t table = TdbStmtCreateResultTableHdl(stmt);
  ASSERT_GT(table, 0) << LastError(db.Sess);
  EXPECT_EQ(TdbTableGetRowCount(table), 2);
  EXPECT_EQ(TdbTableFirst(table), 1);
  EXPECT_EQ(TdbTableGetFieldText(table, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "Árnika");
  EXPECT_EQ(TdbTableGetRltnName(table, text, sizeof text), 0);
  EXPECT_EQ(TdbTableMoveBy(table, 5), -11);
  EXPECT_EQ(TdbTableDelete(table), 0);
  TdbStmtDelete(stmt);
}

// The rows of a result cursor, "name|number" each; NULL for a NULL field.
std::vector<std::string> CursorRows(int16_t table) {
  std::vector<std::string> rows;
  char a[64], b[64];
  for (int32_t r = TdbTableFirst(table); r >= 0; r = TdbTableMoveBy(table, 1)) {
    const bool nullA = TdbTableGetFieldText(table, 1, a, sizeof a) == 1;
    const bool nullB = TdbTableGetFieldText(table, 2, b, sizeof b) == 1;
    rows.push_back(std::string(nullA ? "NULL" : a) + "|" + (nullB ? "NULL" : b));
  }
  return rows;
}

// A prepared query executed again while cursors on its earlier computed results
// stay open: each cursor keeps the rows of its own execution, through the next
// executions, Unprepare and the statement's deletion; a later statement of another
// column shape in the same session reads its own rows.
TEST(CallSql, ResultCursorsKeepTheirRowsAcrossExecutionsAndTheStatementsEnd) {
  Db db("herbs", false);
  db.OpenHerbs();
  for (const char* sql : {"INSERT INTO herbs VALUES ('Kamilla', 4)", "INSERT INTO herbs VALUES ('Menta', 2)",
                          "INSERT INTO herbs VALUES ('Zsálya', 7)", "INSERT INTO herbs VALUES ('Árnika', NULL)"})
    ASSERT_EQ(db.Exec(sql), 1) << LastError(db.Sess);
  int16_t stmt = 0;
  ASSERT_EQ(calltest::PrepareIn(db.Sess, "SELECT nev, db * 10 FROM herbs WHERE db >= :lo ORDER BY 2 DESC", 0, stmt), 0)
      << LastError(db.Sess);
  ASSERT_GT(stmt, 0);
  auto execute = [&](const char* lo) {
    EXPECT_EQ(TdbStmtSetParam(stmt, "lo", lo, int32_t(std::strlen(lo))), 0) << LastError(db.Sess);
    EXPECT_GE(TdbStmtExecute(stmt), 0) << LastError(db.Sess);
    const int16_t table = TdbStmtCreateResultTableHdl(stmt);
    EXPECT_GT(table, 0) << LastError(db.Sess);
    return table;
  };
  using Rows = std::vector<std::string>;
  const int16_t a = execute("1");
  EXPECT_EQ(CursorRows(a), (Rows{"Zsálya|70", "Kamilla|40", "Menta|20"}));
  const int16_t b = execute("3");
  EXPECT_EQ(CursorRows(b), (Rows{"Zsálya|70", "Kamilla|40"}));
  EXPECT_EQ(CursorRows(a), (Rows{"Zsálya|70", "Kamilla|40", "Menta|20"}));
  EXPECT_EQ(TdbTableDelete(a), 0);
  const int16_t c = execute("5");
  EXPECT_EQ(CursorRows(c), (Rows{"Zsálya|70"}));
  EXPECT_EQ(CursorRows(b), (Rows{"Zsálya|70", "Kamilla|40"}));
  // The same execution asked twice: the second cursor gets the same rows, the
  // first keeps them.
  const int16_t c2 = TdbStmtCreateResultTableHdl(stmt);
  ASSERT_GT(c2, 0) << LastError(db.Sess);
  EXPECT_EQ(CursorRows(c2), (Rows{"Zsálya|70"}));
  EXPECT_EQ(CursorRows(c), (Rows{"Zsálya|70"}));
  EXPECT_EQ(TdbStmtUnprepare(stmt), 0);
  EXPECT_EQ(CursorRows(b), (Rows{"Zsálya|70", "Kamilla|40"}));
  EXPECT_EQ(TdbStmtDelete(stmt), 0);
  EXPECT_EQ(CursorRows(c), (Rows{"Zsálya|70"}));
  EXPECT_EQ(CursorRows(c2), (Rows{"Zsálya|70"}));
  for (int16_t table : {b, c, c2}) EXPECT_EQ(TdbTableDelete(table), 0);

  int16_t other = 0;
  ASSERT_EQ(db.Exec("SELECT db, nev FROM herbs WHERE db < 5 ORDER BY nev", 0, &other), 0) << LastError(db.Sess);
  const int16_t d = TdbStmtCreateResultTableHdl(other);
  ASSERT_GT(d, 0) << LastError(db.Sess);
  EXPECT_EQ(CursorRows(d), (Rows{"4|Kamilla", "2|Menta"}));
  EXPECT_EQ(TdbTableDelete(d), 0);
  TdbStmtDelete(other);
}

// Editing, searching, filtering and marking through a table handle; the rows
// are then read by a fresh session.
TEST(CallTable, EditSearchFilterAndMarkThroughAHandle) {
  Db db("herbs", false);
  int16_t rltn = db.OpenHerbs();
  int16_t table = TdbTableCreate(rltn, "edit");
  ASSERT_GT(table, 0);
  const char* herbs[][2] = {{"Kamilla", "4"}, {"Menta", "2"}, {"Zsálya", "7"}};
  for (const auto& herb : herbs) {
    ASSERT_EQ(TdbTableAppend(table), 0) << LastError(db.Sess);
    EXPECT_EQ(TdbTableSetFieldText(table, "nev", herb[0]), 0) << LastError(db.Sess);
    EXPECT_EQ(TdbTableSetFieldText(table, "db", herb[1]), 0);
    ASSERT_EQ(TdbTableAppendConfirm(table), 0) << LastError(db.Sess);
  }
  EXPECT_EQ(TdbTableAppendConfirm(table), -57);  // not appending any more
  EXPECT_EQ(TdbTableSetFieldText(table, "nincs", "x"), -10);
  EXPECT_EQ(TdbTableGetRowCount(table), 3);

  char text[64];
  EXPECT_EQ(TdbTableLocateRec3(table, "nev = 'Menta'", 5), 1) << LastError(db.Sess);
  EXPECT_EQ(TdbTableGetFieldText(table, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "Menta");
  EXPECT_EQ(TdbTableLocateRec3(table, "nev = 'Árnika'", 5), 0);
  EXPECT_EQ(TdbTableLocateRec3(table, "nev = = 1", 5), -44);
  EXPECT_FALSE(LastError(db.Sess).empty());

  ASSERT_EQ(TdbTableEdit(table), 0);
  EXPECT_EQ(TdbTableSetFieldText(table, "db", "12"), 0);
  ASSERT_EQ(TdbTableEditConfirm(table), 0) << LastError(db.Sess);

  uint8_t small[2];
  EXPECT_EQ(TdbTableGetRecord(table, small, sizeof small), -103);
  std::vector<uint8_t> row(size_t(TdbTableGetRecordSize(table)));
  EXPECT_EQ(TdbTableGetRecord(table, row.data(), int32_t(row.size())), 0);

  EXPECT_EQ(TdbTableSetSQLFilter(table, "db > 5", 1, 0), 0) << LastError(db.Sess);
  EXPECT_EQ(TdbTableGetRowCount(table), 2);  // Menta (12) and Zsálya (7)
  EXPECT_EQ(TdbTableAddMark(table, 1), 0);
  EXPECT_EQ(TdbTableIsMarked(table, 1), 1);
  EXPECT_EQ(TdbTableIsMarked(table, 2), 0);
  EXPECT_EQ(TdbTableAddMark(table, 99), -100);  // no such record: the engine's error 19
  EXPECT_EQ(TdbTableUnmark(table), 0);
  EXPECT_EQ(TdbTableIsMarked(table, 1), 0);

  EXPECT_EQ(TdbTableDelete(table), 0);
  table = TdbTableCreate(rltn, "delete");
  ASSERT_EQ(TdbTableFirst(table), 1);
  ASSERT_EQ(TdbTableDeleteRecord(table), 0) << LastError(db.Sess);  // Kamilla
  EXPECT_EQ(TdbTableDelete(table), 0);
  ASSERT_EQ(TdbSessDelete(db.Sess), 0);

  db.Sess = TdbSessCreate(db.Location.c_str());
  ASSERT_EQ(TdbSessOpenDb(db.Sess, db.Location.c_str(), "", "", 4096, 0), 0) << LastError(db.Sess);
  int16_t stmt = 0;
  ASSERT_EQ(db.Exec("SELECT nev, db FROM herbs ORDER BY db", 0, &stmt), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbStmtGetResultRowCount(stmt), 2);
  EXPECT_EQ(TdbStmtGetResultText(stmt, 1, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "Zsálya");
  EXPECT_EQ(TdbStmtGetResultText(stmt, 2, 2, text, sizeof text), 0);
  EXPECT_STREQ(text, "12");
  TdbStmtDelete(stmt);
}

// Order, key ranges and an emptied filter through a table handle.
TEST(CallTable, IndexOrderRangeAndEmptyFilter) {
  Db db("order.tdbd");
  int16_t rltn = db.OpenHerbs();
  for (const char* row : {"'Zsálya', 7", "'Kamilla', 4", "'Menta', 2", "'Bodza', 9"})
    ASSERT_EQ(db.Exec(("INSERT INTO herbs VALUES (" + std::string(row) + ")").c_str()), 1) << LastError(db.Sess);
  ASSERT_GE(TdbRltnCreateIndex(rltn, "by_nev", "nev", 0), 0) << LastError(db.Sess);
  int16_t table = TdbTableCreate(rltn, "order");
  ASSERT_GT(table, 0);
  auto names = [&] {
    std::string seen;
    char text[64];
    for (int16_t moved = TdbTableFirst(table); moved >= 0; moved = TdbTableMoveBy(table, 1)) {
      TdbTableGetFieldText(table, 1, text, sizeof text);
      seen += std::string(text) + " ";
    }
    return seen;
  };
  EXPECT_EQ(names(), "Zsálya Kamilla Menta Bodza ");
  EXPECT_EQ(TdbTableSetIndex(table, "by_nev", 0), 0) << LastError(db.Sess);
  EXPECT_EQ(names(), "Bodza Kamilla Menta Zsálya ");
  EXPECT_EQ(TdbTableSetIndex(table, "by_nev", 1), 0);
  EXPECT_EQ(names(), "Zsálya Menta Kamilla Bodza ");
  EXPECT_EQ(TdbTableSetIndex(table, "nincs", 0), -16);
  EXPECT_EQ(TdbTableSetSortOrder(table, "db"), 0) << LastError(db.Sess);  // an index made for it
  EXPECT_EQ(names(), "Menta Kamilla Zsálya Bodza ");
  EXPECT_EQ(TdbTableSetSortOrder(table, ""), 0);
  EXPECT_EQ(names(), "Zsálya Kamilla Menta Bodza ");

  // A range from the row images of Kamilla and Menta on the name index.
  ASSERT_EQ(TdbTableSetIndex(table, "by_nev", 0), 0);
  int32_t size = TdbTableGetRecordSize(table);
  ASSERT_GT(size, 0);
  std::vector<uint8_t> kamilla(static_cast<size_t>(size)), menta(static_cast<size_t>(size));
  ASSERT_EQ(TdbTableLocateRec3(table, "nev = 'Kamilla'", 5), 1);
  ASSERT_EQ(TdbTableGetRecord(table, kamilla.data(), size), 0);
  ASSERT_EQ(TdbTableLocateRec3(table, "nev = 'Menta'", 5), 1);
  ASSERT_EQ(TdbTableGetRecord(table, menta.data(), size), 0);
  EXPECT_EQ(TdbTableSetRange(table, kamilla.data(), menta.data(), size - 1, 0, 0), -103);
  EXPECT_EQ(TdbTableSetRange(table, kamilla.data(), menta.data(), size, 0, 0), 0) << LastError(db.Sess);
  EXPECT_EQ(names(), "Kamilla Menta ");
  EXPECT_EQ(TdbTableClearRange(table), 0);
  EXPECT_EQ(names(), "Bodza Kamilla Menta Zsálya ");
  ASSERT_EQ(TdbTableSetSortOrder(table, ""), 0);
  EXPECT_EQ(TdbTableSetRange(table, kamilla.data(), menta.data(), size, 0, 0), -15);  // no index walked

  // An empty condition: prepared (background) and activated, it lifts the filter;
  // set at once as a static filter it is a filter that no row satisfies.
  EXPECT_EQ(TdbTableSetSQLFilter(table, "db > 5", 1, 0), 0);
  EXPECT_EQ(TdbTableGetRowCount(table), 2);
  EXPECT_EQ(TdbTableSetSQLFilter(table, "", 1, 1), 0);
  EXPECT_EQ(TdbTableActivateFilter(table), 0);
  EXPECT_EQ(TdbTableGetRowCount(table), 4);
  EXPECT_EQ(TdbTableSetSQLFilter(table, "", 1, 0), 0);
  EXPECT_EQ(TdbTableGetRowCount(table), 0);
  EXPECT_EQ(TdbTableDelete(table), 0);
}

// A memo written and read through a table handle; a missing buffer or a
// negative size is refused with -103 instead of being written or read through.
TEST(CallTable, MemoBuffersAreCheckedAtTheBoundary) {
  Db db("memo.tdbd");
  ASSERT_EQ(db.Exec("CREATE TABLE notes (id INTEGER, m LONGVARCHAR)"), 0) << LastError(db.Sess);
  int16_t rltn = TdbSessFindRltnHdl(db.Sess, "notes");
  if (rltn == 0) rltn = TdbSessOpenTable(db.Sess, "notes", "", 0);
  int16_t table = TdbTableCreate(rltn, "memo");
  ASSERT_GT(table, 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableAppend(table), 0);
  EXPECT_EQ(TdbTableSetBlob(table, 2, nullptr, 10), -103);
  EXPECT_EQ(TdbTableSetBlob(table, 2, "x", -1), -103);
  EXPECT_EQ(TdbTableSetBlob(table, 2, "kamilla", 7), 0) << LastError(db.Sess);
  ASSERT_EQ(TdbTableAppendConfirm(table), 0) << LastError(db.Sess);
  ASSERT_GE(TdbTableFirst(table), 0);
  int16_t blobType = -1;
  ASSERT_EQ(TdbTableInitGetBlob(table, 2, -1, &blobType), 7) << LastError(db.Sess);
  EXPECT_EQ(TdbTablePerformGetBlob(table, nullptr, 7), -103);
  char text[8] = {};
  EXPECT_EQ(TdbTablePerformGetBlob(table, text, -5), -103);
  EXPECT_EQ(TdbTablePerformGetBlob(table, text, 7), 7) << LastError(db.Sess);
  EXPECT_STREQ(text, "kamilla");
  EXPECT_EQ(TdbTableDelete(table), 0);
}

// A computed result's columns, as a caller reads them without a cursor: an
// expression's column is named by its text (cut to 40 characters), each column
// tells its engine type, and a blob's bytes and type word are read whole (or as
// much as the buffer holds), NULL as no bytes; a column that is no blob is refused.
TEST(CallSql, ComputedColumnsAreNamedTypedAndTheirBlobsRead) {
  Db db;
  ASSERT_EQ(db.Exec("CREATE TABLE k (id INTEGER, kep LONGVARBINARY)"), 0) << LastError(db.Sess);
  const std::string jpg("\x0c\x00\xff\xd8\xff\xe0" "abc", 9);
  int16_t table = TdbTableCreate(TdbSessFindRltnHdl(db.Sess, "k") > 0 ? TdbSessFindRltnHdl(db.Sess, "k")
                                                                     : TdbSessOpenTable(db.Sess, "k", "", 0), "k");
  ASSERT_GT(table, 0) << LastError(db.Sess);
  for (const char* id : {"1", "2"}) {
    ASSERT_EQ(TdbTableAppend(table), 0);
    ASSERT_EQ(TdbTableSetFieldText(table, "id", id), 0);
    if (id[0] == '1') ASSERT_EQ(TdbTableSetBlob(table, 2, jpg.data(), int32_t(jpg.size())), 0);
    ASSERT_EQ(TdbTableAppendConfirm(table), 0) << LastError(db.Sess);
  }
  ASSERT_EQ(TdbTableDelete(table), 0);

  int16_t stmt = 0;
  ASSERT_EQ(db.Exec("SELECT id, kep, id * 2, 'a fairly long text that is cut at forty characters' FROM k ORDER BY id",
                    0, &stmt),
            0)
      << LastError(db.Sess);
  char name[64];
  const char* names[] = {"id", "kep", "id * 2", "'a fairly long text that is cut at forty"};
  for (int16_t c = 1; c <= 4; ++c) {
    EXPECT_EQ(TdbStmtGetResultColumnName(stmt, c, name, sizeof name), 0);
    EXPECT_STREQ(name, names[c - 1]);
  }
  EXPECT_EQ(TdbStmtGetResultDataType(stmt, 1), ctLongInt);
  EXPECT_EQ(TdbStmtGetResultDataType(stmt, 2), ctBlob);
  EXPECT_EQ(TdbStmtGetResultDataType(stmt, 5), -10);
  char bytes[16] = {};
  int16_t type = -1;
  EXPECT_EQ(TdbStmtGetResultBlob(stmt, 1, 2, bytes, sizeof bytes, &type), 7);
  EXPECT_EQ(type, 12);
  EXPECT_EQ(std::string(bytes, 7), jpg.substr(2));
  std::memset(bytes, 0, sizeof bytes);
  EXPECT_EQ(TdbStmtGetResultBlob(stmt, 1, 2, bytes, 3, &type), 7);  // the whole length, three bytes copied
  EXPECT_EQ(std::string(bytes, 4), std::string("\xff\xd8\xff\0", 4));
  EXPECT_EQ(TdbStmtGetResultBlob(stmt, 2, 2, bytes, sizeof bytes, &type), 0);  // NULL
  EXPECT_EQ(type, 0);
  EXPECT_EQ(TdbStmtGetResultBlob(stmt, 1, 1, bytes, sizeof bytes, &type), -100);
  EXPECT_THAT(LastError(db.Sess), ::testing::HasSubstr("Blob field expected"));
  EXPECT_EQ(TdbStmtGetResultBlob(stmt, 3, 2, bytes, sizeof bytes, &type), -11);
  TdbStmtDelete(stmt);

  ASSERT_EQ(db.Exec("SELECT COUNT(*), MAX(id) + 1 FROM k", 0, &stmt), 0) << LastError(db.Sess);
  EXPECT_EQ(TdbStmtGetResultColumnName(stmt, 1, name, sizeof name), 0);
  EXPECT_STREQ(name, "COUNT(*)");
  EXPECT_EQ(TdbStmtGetResultColumnName(stmt, 2, name, sizeof name), 0);
  EXPECT_STREQ(name, "MAX(id) + 1");
  TdbStmtDelete(stmt);
}

// A database named relative to the working directory, with or without a folder
// in the name, is made and opened where that names; the session keeps it when the
// working directory changes.
TEST(CallSession, ARelativeLocationIsTakenFromTheWorkingDirectory) {
  ScratchDir dir;
  struct TRestore {
    std::filesystem::path Before = std::filesystem::current_path();
    ~TRestore() { std::filesystem::current_path(Before); }
  } restore;
  std::filesystem::current_path(dir.File(""));
  const int16_t sess = TdbSessCreate("sub/rel.tdbd");
  ASSERT_GT(sess, 0);
  EXPECT_EQ(TdbSessCreateDatabase(sess, "sub/rel.tdbd", 1, 0, 0, ""), 0) << LastError(sess);
  for (const char* location : {"sub/rel.tdbd", "./sub/rel.tdbd", "sub/../sub/rel"}) {
    EXPECT_EQ(TdbSessOpenDb(sess, location, "", "", 1024, 0), 0) << location << ": " << LastError(sess);
    EXPECT_EQ(TdbSessCloseDb(sess), 0);
  }
  EXPECT_EQ(TdbSessOpenDb(sess, "./sub/rel.tdbd", "", "", 1024, 0), 0) << LastError(sess);
  std::filesystem::current_path(restore.Before);
  EXPECT_EQ(ExecIn(sess, "CREATE TABLE t (a INTEGER)"), 0) << LastError(sess);
  EXPECT_TRUE(std::filesystem::exists(dir.File("sub/rel.tdbd")));
  EXPECT_EQ(TdbSessDelete(sess), 0);
}

}  // namespace
}  // namespace tdb
