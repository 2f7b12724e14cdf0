/* A C program that uses the engine through its installed call interface only:
 * it creates a single-file database, a table, inserts rows (one through
 * parameters), queries them and reads the error of a failing statement.
 * Usage: tdbcall_program DATABASE-FILE. Prints what it reads; exit 1 on an
 * unexpected result. */
#include <stdio.h>
#include <stdlib.h>

#include <TdbCall.h>

/* Drives the engine through its call interface in a fixed order, with the global session handle
   shared by every step and by fail. The session is created, then the database is created and
   opened. A table is made and filled, and rows are read back ordered by name. An index is added,
   the table info is read, and the table is renamed. A failing statement's error is printed before
   the session closes. */
static int16_t sess;

/* Reads the session's last error so the printout pairs the call's own result code with the
   engine's code and message. */
static void fail(const char* what, long result) {
  int16_t code = 0;
  char message[512];
  TdbSessGetLastError(sess, &code, message, sizeof message);
  printf("FAILED %s: %ld %s (%d %s)\n", what, result, TdbErrorText((int16_t)result), code, message);
  exit(1);
}

/* Runs one statement; its handle (kept for reading a result). */
static int16_t run(const char* sql, int32_t expected) {
  int16_t stmt = TdbSessCreateStatement(sess);
  int32_t result;
  /* Statement handles are positive, so zero or a negative value is an error code. */
  if (stmt <= 0) fail("create statement", stmt);
  if ((result = TdbStmtSetSqlText(stmt, sql)) < 0) fail(sql, result);
  if ((result = TdbStmtPrepare(stmt, 0)) < 0) fail(sql, result);
  /* The expected value is the number of affected rows for an INSERT (1) and 0 for CREATE TABLE and
     SELECT. */
  if ((result = TdbStmtExecute(stmt)) != expected) fail(sql, result);
  return stmt;
}

int main(int argc, char** argv) {
  int16_t stmt;
  int32_t rows, row, result;
  char text[256], name[64];
  /* Exit code 2 marks a wrong argument count, apart from fail's 1. */
  if (argc != 2) return 2;
  sess = TdbSessCreate(argv[1]);
  if (sess <= 0) fail("create session", sess);
  if ((result = TdbSessCreateDatabase(sess, argv[1], 1, 0, 0, "")) != 0) fail("create database", result);
  if ((result = TdbSessOpenDb(sess, argv[1], "", "", 4096, 0)) != 0) fail("open database", result);

  TdbStmtDelete(run("CREATE TABLE herbs (nev VARCHAR(30), db INTEGER)", 0));
  TdbStmtDelete(run("INSERT INTO herbs VALUES ('Kamilla', 4)", 1));
  TdbStmtDelete(run("INSERT INTO herbs VALUES ('Menta', NULL)", 1));

  stmt = TdbSessCreateStatement(sess);
  if ((result = TdbStmtSetSqlText(stmt, "INSERT INTO herbs VALUES (:nev, :db)")) < 0) fail("insert text", result);
  if ((result = TdbStmtPrepare(stmt, 0)) < 0) fail("insert prepare", result);
  /* Both values are bound as text, the integer "7" included, and the name is given as UTF-8 bytes. */
  if ((result = TdbStmtSetParam(stmt, "nev", "Zs\xc3\xa1lya", 0)) < 0) fail("set nev", result);
  if ((result = TdbStmtSetParam(stmt, "db", "7", 0)) < 0) fail("set db", result);
  if ((result = TdbStmtExecute(stmt)) != 1) fail("insert execute", result);
  TdbStmtDelete(stmt);

  stmt = run("SELECT nev, db FROM herbs ORDER BY nev DESC", 0);
  rows = TdbStmtGetResultRowCount(stmt);
  TdbStmtGetResultColumnName(stmt, 1, name, sizeof name);
  printf("rows %ld, first column %s\n", (long)rows, name);
  /* Result rows and columns are numbered from 1. */
  for (row = 1; row <= rows; ++row) {
    TdbStmtGetResultText(stmt, row, 1, text, sizeof text);
    printf("%s|", text);
    /* A return of 1 marks a NULL column value, so NULL is printed in place of the buffer. */
    if (TdbStmtGetResultText(stmt, row, 2, text, sizeof text) == 1) printf("NULL\n");
    else printf("%s\n", text);
  }
  TdbStmtDelete(stmt);

  {
    TdbTableInfo info;
    TdbIndexDesc desc;
    int16_t code = 0;
    char message[512];
    int16_t rltn = TdbSessGetRltnHdl(sess, "herbs", "");
    if (rltn <= 0) fail("relation", rltn);
    if ((result = TdbRltnCreateIndex(rltn, "by_nev", "nev", 0)) < 0) fail("create index", result);
    if ((result = TdbRltnGetTableInfo(rltn, &info)) != 0) fail("table info", result);
    printf("level %d, %d columns, %ld rows\n", info.Level, info.ColumnCount, (long)info.RecordCount);
    if ((result = TdbIndexGetInfo(sess, "herbs", "by_nev", &desc)) < 0) fail("index info", result);
    printf("index %s on %s, unique %ld\n", desc.Name, desc.Spec, (long)desc.Unique);
    /* The rename result is printed, not checked, together with whether each table name exists
       afterwards. */
    result = TdbSessRenameTable(sess, "herbs", "plants", "");
    TdbSessGetLastError(sess, &code, message, sizeof message);
    printf("rename: %ld %s (%s), plants %d, herbs %d\n", (long)result, TdbErrorText((int16_t)result), message,
           TdbSessExistsTable(sess, "plants"), TdbSessExistsTable(sess, "herbs"));
  }

  stmt = TdbSessCreateStatement(sess);
  TdbStmtSetSqlText(stmt, "SELECT nincs FROM plants");
  result = TdbStmtPrepare(stmt, 0);
  /* Execute runs only if prepare succeeded, so result holds the code of whichever step failed. */
  if (result >= 0) result = TdbStmtExecute(stmt);
  {
    int16_t code = 0;
    char message[512];
    TdbSessGetLastError(sess, &code, message, sizeof message);
    printf("failing statement: %ld %s\n", (long)result, TdbErrorText((int16_t)result));
    printf("engine says: %d %s\n", code, message);
  }
  TdbStmtDelete(stmt);
  /* Handle 0 is passed only to print what closing an invalid session returns. */
  printf("invalid session: %d\n", TdbSessCloseDb(0));
  /* Because of short-circuit evaluation, the session is deleted only if closing it returned 0. */
  if (TdbSessCloseDb(sess) != 0 || TdbSessDelete(sess) != 0) fail("close", -1);
  return 0;
}
