/* The engine call interface: flat procedures over small integer handles.
 *
 * Programs (and the engine's own data-access components) never hold pointers to
 * engine objects. They name sessions, relations (open tables of a session),
 * tables (open cursors) and statements by 16-bit handles and get 16-bit results:
 * 0 for success, a positive value for a result (a handle, a count, a record
 * number), a negative value for one of the codes whose texts TdbErrorText gives.
 * The engine's own error behind a failure stays in the session's last-error
 * record (TdbSessGetLastError). No procedure lets an exception or a crash out:
 * an invalid handle of any kind gives its code (-105 session, -17 relation,
 * -101 table, -104 statement).
 *
 * Handles: a session 1 to 100; a relation (session - 1) * 256 + index (index 1 to
 * 255); a local table or statement 1 to 255. Handles of 256 and above belong to
 * sessions on a database server (session = handle / 256); this build has no
 * server client, so those answer -107.
 *
 * Texts cross this interface as NUL-terminated UTF-8, except the fixed fields of
 * TdbNetParams, which are UTF-16. A text copied out is cut to the buffer's size
 * (always NUL-terminated when the size is positive) at a character boundary.
 *
 * Threads: the handle tables may be used from any thread; the work on one handle
 * is done by one thread at a time.
 *
 * Plain C: this header is what C programs include. */
#ifndef QUILLORY_TDBCALL_H
#define QUILLORY_TDBCALL_H

#include <stdint.h>

#if defined(_WIN32)
#define TDB_API
#else
#define TDB_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TdbNetParams {
  uint16_t NetDrv[256];     /* network drive, up to 255 UTF-16 units */
  uint16_t StationName[41]; /* up to 40 */
  uint16_t ReadOnlyDirs[256];
  uint16_t PrivateDir[256];
  int32_t StationNo;
  int32_t ServerTimeout; /* milliseconds; used by server sessions */
} TdbNetParams;

typedef struct TdbDbInfo {
  int32_t ManagementLevel;  /* 0 unmanaged, 1 managed */
  int32_t EncryptionMethod; /* 0 none */
} TdbDbInfo;

/* Asked for the key of a table the engine cannot open with the key it has: write
 * the key (UTF-8, NUL-terminated, at most keySize bytes) and answer nonzero to
 * try it, or answer 0 to give up. */
typedef int (*TdbPasswordCallback)(int16_t sess, const char* tableName, char* key, int32_t keySize,
                                   void* userData);

/* One column of a table described by TdbTableGetFieldSpec. */
typedef struct TdbFieldSpec {
  char Name[256];
  int16_t Type; /* the engine's column type code */
  int32_t Size;
  int16_t Precision;
  uint32_t Flags; /* column option bits */
} TdbFieldSpec;

/* ---- Texts of the result codes. */
/* The text of `code`; "Unknown error" for a code the table does not hold. The
 * text lives as long as the library is loaded. */
TDB_API const char* TdbErrorText(int16_t code);

/* ---- Session family. */
/* A new session for `location` (a database path; "database@server" names a
 * server): its handle, -53 when 100 sessions exist, -108 for a server. */
TDB_API int16_t TdbSessCreate(const char* location);
/* Closes the session's statements and cursors and deletes it: 0. */
TDB_API int16_t TdbSessDelete(int16_t sess);
TDB_API int16_t TdbSessGetDefaultNetParams(int16_t sess, TdbNetParams* params);
TDB_API int16_t TdbSessSetNetParams(int16_t sess, const TdbNetParams* params);
TDB_API int16_t TdbSessSetPasswordCallback(int16_t sess, TdbPasswordCallback callback, void* userData);
TDB_API int16_t TdbSessSetSystemSettings(int16_t sess, int32_t indexPageSize, int32_t blobBlockSize);
/* flags: bit 0 read-only, bit 1 exclusive, bit 2 deep flush, bit 3 shared read-only.
 * 0, -58 (no database there, or a wrong password), -53 (any other failure). */
TDB_API int16_t TdbSessOpenDb(int16_t sess, const char* location, const char* userName, const char* password,
                              int32_t cacheSizeKB, int32_t flags);
TDB_API int16_t TdbSessGetDbInfo(int16_t sess, TdbDbInfo* info);
TDB_API int16_t TdbSessSetSettings(int16_t sess, int32_t caseSensitive, int32_t caretSwitch,
                                   int32_t autoCreateIndexes, int32_t lockingTimeout);
TDB_API int16_t TdbSessSetLogLevel(int16_t sess, int16_t level);
TDB_API int16_t TdbSessIsSingleFile(int16_t sess);
/* Deletes the session's statements, closes its cursors, then the database: 0. */
TDB_API int16_t TdbSessCloseDb(int16_t sess);
/* *code := the negated engine error code (0: none); the message cut to `size`. */
TDB_API int16_t TdbSessGetLastError(int16_t sess, int16_t* code, char* message, int32_t size);
/* Copies the line of the last error; the result is the error's position in it. */
TDB_API int16_t TdbSessGetLastErrorPos(int16_t sess, char* line, int32_t size);
TDB_API int16_t TdbSessBeginTransaction(int16_t sess);
TDB_API int16_t TdbSessEndTransaction(int16_t sess);
TDB_API int16_t TdbSessCancelTransaction(int16_t sess);
TDB_API int16_t TdbSessGetIsolationLevel(int16_t sess);
/* A statement handle, -2 when 255 statements exist. */
TDB_API int16_t TdbSessCreateStatement(int16_t sess);
TDB_API int16_t TdbSessFindRltnHdl(int16_t sess, const char* tableName);
/* The relation handle; -2 no free relation slot, -12 wrong key, -1 other failure.
 * flags: the rights word (0 gives all four access rights); 256 asks for the table
 * alone. */
TDB_API int16_t TdbSessOpenTable(int16_t sess, const char* tableName, const char* key, int32_t flags);
/* A new empty database (type 0 directory, 1 single file; managed 0 or 1; the
 * engine's encryption method number, 0 none, with its password): 0, or -54 when
 * something exists under the name or it cannot be made. */
TDB_API int16_t TdbSessCreateDatabase(int16_t sess, const char* location, int32_t databaseType,
                                      int32_t managed, int32_t encryptionMethod, const char* password);
TDB_API int16_t TdbSessDeleteDatabase(int16_t sess, const char* location, const char* password);
TDB_API int16_t TdbSessCompressDatabase(int16_t sess);
/* The names of the database's tables, one a line; the result is the count. */
TDB_API int16_t TdbSessGetTableNames(int16_t sess, char* names, int32_t size);
/* 1 when a table of that name exists, 0 when not. */
TDB_API int16_t TdbSessExistsTable(int16_t sess, const char* tableName);
TDB_API int16_t TdbSessDeleteTable(int16_t sess, const char* tableName);
TDB_API int16_t TdbSessCloseUnneededTables(int16_t sess);

/* ---- Relation family. */
TDB_API int16_t TdbRltnClose(int16_t rltn);
TDB_API int16_t TdbRltnGetRelationTableName(int16_t rltn, char* name, int32_t size);
/* Records of the relation (deleted ones left out); negative on failure. */
TDB_API int32_t TdbRltnGetRecordCount(int16_t rltn);
TDB_API int16_t TdbRltnGetNumFields(int16_t rltn);
TDB_API int16_t TdbRltnGetIndexCount(int16_t rltn);
/* Name of index `indexNo` (1 = first); the result is its number, -16 none. */
TDB_API int16_t TdbRltnGetIndexName(int16_t rltn, int16_t indexNo, char* name, int32_t size);
/* An index on the column list `spec` (columns separated by ","): its number. */
TDB_API int16_t TdbRltnCreateIndex(int16_t rltn, const char* indexName, const char* spec, int32_t unique);
TDB_API int16_t TdbRltnDeleteIndex(int16_t rltn, const char* indexName);

/* ---- Table family (an open cursor). */
TDB_API int16_t TdbTableCreate(int16_t rltn, const char* name);
TDB_API int16_t TdbTableDelete(int16_t table);
TDB_API int16_t TdbTableGetNumFields(int16_t table);
TDB_API int16_t TdbTableGetFieldSpec(int16_t table, int16_t fieldNo, TdbFieldSpec* spec);
TDB_API int32_t TdbTableGetRowCount(int16_t table);
TDB_API int16_t TdbTableFirst(int16_t table);
TDB_API int16_t TdbTableLast(int16_t table);
TDB_API int16_t TdbTableMoveBy(int16_t table, int32_t delta);
TDB_API int32_t TdbTableGetRecordNo(int16_t table);
TDB_API int32_t TdbTableSetRecNo(int16_t table, int32_t recordNo);
TDB_API int32_t TdbTableGetSequenceNo(int16_t table);
TDB_API int32_t TdbTableSetSequenceNo(int16_t table, int32_t sequenceNo);
/* The text form of field `fieldNo` (1 = first) of the current row; the result is
 * 1 for a NULL value, 0 otherwise. */
TDB_API int16_t TdbTableGetFieldText(int16_t table, int16_t fieldNo, char* text, int32_t size);
/* The engine type code of column `fieldNo` (1 = first), -10 for no such column. */
TDB_API int16_t TdbTableGetDataType(int16_t table, int16_t fieldNo);
/* The 8-bit code page of a string or memo column's text (1250, 1252, ...), 0 for
 * a column of another kind, -10 for no such column. */
TDB_API int16_t TdbTableGetCodePage(int16_t table, int16_t fieldNo);
/* Starts reading the memo, wide memo or blob of column `fieldNo` of the current
 * row: the value's size in bytes (0 for none), *blobType := the blob's stored
 * type word (0 for a memo). maxSize -1: no limit. */
TDB_API int32_t TdbTableInitGetBlob(int16_t table, int16_t fieldNo, int32_t maxSize, int16_t* blobType);
/* Copies up to `size` bytes of the value TdbTableInitGetBlob set up, from its
 * start, into `blob` and ends the transfer: the count copied. -103 (the
 * transfer left set up) for a negative size or no buffer. */
TDB_API int32_t TdbTablePerformGetBlob(int16_t table, void* blob, int32_t size);
/* Stores `size` bytes as the value of column `fieldNo` of the row being edited
 * or appended (a blob's first two bytes are its type word); -103 for a negative
 * size or no data. */
TDB_API int32_t TdbTableSetBlob(int16_t table, int16_t fieldNo, const void* blob, int32_t size);
TDB_API int16_t TdbTableCanModify(int16_t table);
TDB_API int16_t TdbTableIsSequenced(int16_t table);
TDB_API int16_t TdbTableGetRltnHdl(int16_t table);
TDB_API int16_t TdbTableGetRltnName(int16_t table, char* name, int32_t size);
TDB_API int16_t TdbTableRefresh(int16_t table, int32_t checkNet);
/* lockType 1 read, other write; waitForLock 0 only tests the lock. -47 refused. */
TDB_API int16_t TdbTableLock(int16_t table, int16_t lockType, int32_t waitForLock);
/* Gives back a lock TdbTableLock took. */
TDB_API int16_t TdbTableUnlock(int16_t table, int16_t lockType);
/* Row images (TdbTableGetRecordSize bytes; -103 for a smaller buffer). */
TDB_API int32_t TdbTableGetRecordSize(int16_t table);
TDB_API int16_t TdbTableGetRecord(int16_t table, uint8_t* buffer, int32_t size);
TDB_API int16_t TdbTableSetRecord(int16_t table, const uint8_t* buffer, int32_t size);
/* Order: an index by name (reverse walks it backwards; -16 no such index), or an
 * order text ("nev", "db DESC, nev"), an index for it made when missing; an
 * empty text is physical order (-18 when no index can give the order). */
TDB_API int16_t TdbTableSetIndex(int16_t table, const char* indexName, int32_t reverse);
TDB_API int16_t TdbTableSetSortOrder(int16_t table, const char* sortOrder);
/* Keeps the rows of the current index between two bounds given as row images
 * (each `size` bytes, at least TdbTableGetRecordSize: -103 otherwise), the first
 * lowerLevels / upperLevels key levels of each (0 or less: all). -15 unless the
 * cursor walks an index. */
TDB_API int16_t TdbTableSetRange(int16_t table, const uint8_t* lower, const uint8_t* upper, int32_t size,
                                 int16_t lowerLevels, int16_t upperLevels);
TDB_API int16_t TdbTableClearRange(int16_t table);
/* Writes a field of the row being edited or appended from its text form. */
TDB_API int16_t TdbTableSetFieldText(int16_t table, const char* fieldName, const char* text);
/* Editing: -57 when not editing or appending, -25 when the row cannot be written. */
TDB_API int16_t TdbTableAppend(int16_t table);
TDB_API int16_t TdbTableAppendConfirm(int16_t table);
TDB_API int16_t TdbTableAppendCancel(int16_t table);
TDB_API int16_t TdbTableEdit(int16_t table);
TDB_API int16_t TdbTableEditConfirm(int16_t table);
TDB_API int16_t TdbTableEditCancel(int16_t table);
TDB_API int16_t TdbTableDeleteRecord(int16_t table);
/* Filters (an SQL condition; mode 1 static, 15 incremental; background prepares
 * it for TdbTableActivateFilter), the search of a row (1 found, 0 not; mode 5
 * moves there) and the marks. An empty condition prepared in the background
 * clears the prepared filter (activating it then shows every row); set at once
 * as a static filter (mode 1, background 0) it is a filter no row satisfies. */
TDB_API int16_t TdbTableSetSQLFilter(int16_t table, const char* condition, int16_t mode, int32_t background);
TDB_API int16_t TdbTableSetWordFilter(int16_t table, const char* words, int16_t mode, int32_t background);
TDB_API int16_t TdbTableActivateFilter(int16_t table);
TDB_API int16_t TdbTableLocateRec3(int16_t table, const char* condition, int16_t mode);
TDB_API int16_t TdbTableAddMark(int16_t table, int32_t recordNo);
TDB_API int16_t TdbTableRemoveMark(int16_t table, int32_t recordNo);
TDB_API int16_t TdbTableIsMarked(int16_t table, int32_t recordNo);
TDB_API int16_t TdbTableUnmark(int16_t table);
TDB_API int16_t TdbTableGotoMark(int16_t table, int32_t delta, int32_t restart);
/* 0 A before B, 1 the same, 2 A after B. */
TDB_API int16_t TdbTableCompareBookmarks(int16_t table, int32_t recordA, int32_t recordB);

/* ---- Statement family. */
TDB_API int16_t TdbStmtSetSqlText(int16_t stmt, const char* text);
/* cursorType 0 static, 1 key set, 2 live result. -64 when it cannot be prepared. */
TDB_API int16_t TdbStmtPrepare(int16_t stmt, int16_t cursorType);
/* Rows affected (or a count), or a negative code; -102 on an exception. 32 bits,
 * so that a count above 32767 is not taken for a failure. */
TDB_API int32_t TdbStmtExecute(int16_t stmt);
/* A table handle on the statement's result ("ResultTable"), or 0 without one. */
TDB_API int16_t TdbStmtCreateResultTableHdl(int16_t stmt);
TDB_API int16_t TdbStmtGetErrorPos(int16_t stmt, int32_t* row, int32_t* column);
TDB_API int16_t TdbStmtAddParam(int16_t stmt, const char* name, int16_t type, int32_t spec);
TDB_API int16_t TdbStmtClearParams(int16_t stmt);
/* size -1 sets NULL. */
TDB_API int16_t TdbStmtSetParam(int16_t stmt, const char* name, const char* value, int32_t size);
TDB_API int16_t TdbStmtUnprepare(int16_t stmt);
/* A computed (not live) query result, read after TdbStmtExecute: rows and columns
 * count from 1; -11 when the statement holds no computed result. The text of a
 * value is its type's own text form; TdbStmtGetResultText answers 1 for NULL. */
TDB_API int32_t TdbStmtGetResultRowCount(int16_t stmt);
TDB_API int16_t TdbStmtGetResultColumnCount(int16_t stmt);
TDB_API int16_t TdbStmtGetResultColumnName(int16_t stmt, int16_t column, char* name, int32_t size);
TDB_API int16_t TdbStmtGetResultText(int16_t stmt, int32_t row, int16_t column, char* text, int32_t size);
TDB_API int16_t TdbStmtDelete(int16_t stmt);

#ifdef __cplusplus
}
#endif

#endif /* QUILLORY_TDBCALL_H */
