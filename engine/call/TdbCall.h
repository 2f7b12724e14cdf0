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

/* An index as TdbRltnGetIndexDesc and TdbIndexGetInfo describe it. */
typedef struct TdbIndexDesc {
  char Name[256];
  char Spec[2048]; /* its column list or "(expression)", as CREATE INDEX takes it */
  int16_t IndexNo;
  int16_t LevelCount;
  int32_t KeySize;   /* bytes of a key */
  int32_t Unique;    /* 1 unique */
  int32_t Automatic; /* 1 kept by the engine itself (never dropped by users) */
} TdbIndexDesc;

/* The stored definition of a table (TdbRltnGetTableInfo). */
typedef struct TdbTableInfo {
  char Collation[256]; /* empty: the default collation */
  int16_t Level;
  int16_t ColumnCount;
  int16_t IndexCount;
  int32_t EncryptionMethod; /* 0 none */
  int32_t Capacity;
  int32_t RecordSize;
  int32_t RecordCount;
} TdbTableInfo;

/* How a relation is open (TdbRltnGetInfo). */
typedef struct TdbRltnInfo {
  int32_t ReadOnly;
  int32_t Exclusive;
  int32_t Temporary; /* a result or work table, deleted when closed */
  int32_t Rights;    /* the rights word it was opened with */
  int32_t Accessors; /* walkers and cursors on it */
  int32_t EditLocks; /* 1 when edits take lock-file entries others see */
} TdbRltnInfo;

/* Who uses a table besides the caller (TdbTableGetUsage). */
typedef struct TdbTableUsage {
  int32_t NetUsers;
  int32_t ReadLocks;
  int32_t WriteLocks;
} TdbTableUsage;

/* A check of a table created by TdbSessCreateTable: a name and an SQL search
 * condition over its columns. */
typedef struct TdbCheckSpec {
  const char* Name;
  const char* Condition;
} TdbCheckSpec;

/* One column of a table described by TdbTableGetFieldSpec. */
typedef struct TdbFieldSpec {
  char Name[256];
  int16_t Type; /* the engine's column type code */
  int32_t Size;
  int16_t Precision;
  uint32_t Flags; /* column option bits */
} TdbFieldSpec;

/* ---- Procedures this build does not provide.
 * Some procedures stand on engine parts this build lacks (full-text indexes,
 * linked tables, replacing through the procedural language, export and batch
 * moves) or have no defined behaviour yet (tokenising, ...). Each
 * checks its handle like every procedure (an invalid one gives its family's
 * code) and then answers -19 ("Function can not be called in this context"),
 * with engine error 187 ("This feature is not supported: %s", naming the
 * procedure) in the session's last error. They are marked "Not available" below. */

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
/* The relation handle of the open table of that name, the table opened with every
 * access right (and `key`) when it is not open yet: -1 when it cannot be opened,
 * -12 for a wrong key. */
TDB_API int16_t TdbSessGetRltnHdl(int16_t sess, const char* tableName, const char* key);
/* Makes the relation the root of the session's links between open tables: 0, -17
 * for a relation that is not one of the session's. */
TDB_API int16_t TdbSessSetPrimaryRltn(int16_t sess, int16_t rltn);
/* Adds an existing table to the database (a managed database lists it in its
 * system tables); the table is left as open as it was. 0; -1 when it cannot be
 * opened, -12 for a wrong key. */
TDB_API int16_t TdbSessAddTable(int16_t sess, const char* tableName, const char* key);
/* Checks a table's files: the count of defects found (0 for a sound table), their
 * descriptions one a line in `report`. -1 when the table cannot be opened. */
TDB_API int16_t TdbSessCheckTable(int16_t sess, const char* tableName, const char* key, char* report, int32_t size);
/* Whether `link` ("Left[a,b]=Right[c,d]": tables open in the session, each side
 * a column list or an index name) is a valid static link: 0, -50 when it is not. */
TDB_API int16_t TdbSessCheckStaticLink(int16_t sess, const char* link);
/* The static links of the session, one a line; the result is their count. */
TDB_API int16_t TdbSessGetStaticLinks(int16_t sess, char* links, int32_t size);
/* A new table: `fieldCount` columns (Name, Type as the engine's type code, Size
 * for string lengths, a time's precision and a float's scale as
 * TdbTableGetFieldSpec gives them, 0 for the plain ones; a record id numbers from
 * 1 whatever its Size; Flags as column option bits; Precision unused), the table
 * level (0: the newest), the encryption method (0 none) and its password, and
 * `checkCount` checks. 0; -14 when the table cannot be created (the reason in
 * the last error), -54 when a table of that name exists. */
TDB_API int16_t TdbSessCreateTable(int16_t sess, const char* tableName, const TdbFieldSpec* fields, int16_t fieldCount,
                                   int16_t level, int32_t encryptionMethod, const char* password,
                                   const TdbCheckSpec* checks, int16_t checkCount);
/* Whether `spec` (a column list or "(expression)") is a valid index of the table
 * `tableName` (opened when not open): 0, -18 when it is not, -1 no such table. */
TDB_API int16_t TdbCheckIndexDescription(int16_t sess, const char* tableName, const char* spec, int32_t unique);
/* The description of an index of a table (opened when not open): its number;
 * -16 no such index, -1 no such table. */
TDB_API int16_t TdbIndexGetInfo(int16_t sess, const char* tableName, const char* indexName, TdbIndexDesc* desc);
/* Looks whether another session or process changed any of the session's open
 * tables since the session last looked: the count of changed tables. The
 * cursors on a changed table are told (a deletion reaches their change
 * callbacks) and TdbTableRefresh then answers 1 for them and reads anew. */
TDB_API int16_t TdbSessRegisterModifications(int16_t sess);
/* Table maintenance. A table is the session's open one of that name or is opened
 * with `key`; the answers: 0, -1 no such table (or it cannot be opened), -12 a
 * wrong key, -47 the table is in use (another cursor or statement of the
 * session, another session or process), -54 a target name that is taken or is
 * no plain table name (a directory part, a system table's name).
 * Renaming moves every file of the table (indexes, memo, blob, link tables) to
 * the new name, all or none; a managed database lists it under the new name; an
 * open table stays open under it. A table that a foreign key names (its own
 * included) is refused with -100 (error 180 naming the key): the key would name
 * a table that is gone. */
TDB_API int16_t TdbSessRenameTable(int16_t sess, const char* oldName, const char* newName, const char* key);
/* Takes the table out of a managed database's lists, its files kept
 * (TdbSessAddTable brings it back); in an unmanaged database it is only closed. */
TDB_API int16_t TdbSessRemoveTable(int16_t sess, const char* tableName);
/* A new, empty table with the structure of `sourceTable`: columns, checks,
 * foreign keys, indexes, level, collation, cipher and key; -14 when it cannot be
 * made (nothing of it is left then). */
TDB_API int16_t TdbSessCopyStructure(int16_t sess, const char* sourceTable, const char* targetTable, const char* key);
/* A copy of the open database as a new database (databaseType 0 directory, 1
 * single file, ".tdbd" added to a name without extension), each table copied
 * under its read lock: 0; -54 when something exists at the target or it cannot
 * be made; -19 without an open database. A failed backup leaves nothing. */
TDB_API int16_t TdbSessBackupDatabase(int16_t sess, const char* targetLocation, int32_t databaseType);
/* The tokens of an SQL text or expression as the engine's scanner reads them
 * (";" between statements included), one a line as they are written
 * (quotes kept, comments and blanks left out): the count; -7 for a text the
 * scanner refuses (the error and its place in TdbSessGetLastError and
 * TdbSessGetLastErrorPos). The selection form lists only the tokens that
 * overlap the bytes [start, start + length) of the text (a length of 0: the
 * token at `start`); -5 for a start outside the text or a negative length. */
TDB_API int16_t TdbSessTokenize(int16_t sess, const char* text, char* tokens, int32_t size);
TDB_API int16_t TdbSessTokenizeSelection(int16_t sess, const char* text, int32_t start, int32_t length, char* tokens,
                                         int32_t size);
/* Stops the session's running statement: with `enable` nonzero the statement
 * that runs (or the next one, when none does) stops at the next row its query
 * walk reads, and its TdbStmtExecute fails (-60) with engine error 114
 * ("Operation canceled"); 0 withdraws a request not yet taken. May be called from any
 * thread, also while another thread runs the session's statement (it touches
 * nothing else of the session); the session must not be deleted meanwhile. 0. */
TDB_API int16_t TdbEnableBreak(int16_t sess, int32_t enable);
/* Not available: the directory of the procedural language's modules, which this
 * build does not have. */
TDB_API int16_t TdbSetProjectDir(int16_t sess, const char* directory);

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
/* The table's standard name (no directory, no extension). */
TDB_API int16_t TdbRltnGetName(int16_t rltn, char* name, int32_t size);
/* The relation above this one in the session's links between tables, 0 for none. */
TDB_API int16_t TdbRltnGetParentRltn(int16_t rltn);
/* 1 when the table has Link or Relation columns, 0 otherwise. */
TDB_API int16_t TdbRltnIsAdlRltn(int16_t rltn);
/* Same as TdbRltnGetRecordCount. */
TDB_API int32_t TdbRltnRecordCount(int16_t rltn);
/* The names of the relation's indexes, one a line; the result is their count. */
TDB_API int16_t TdbRltnGetIndexNames(int16_t rltn, char* names, int32_t size);
/* Index `indexNo` (as TdbRltnGetIndexName numbers them): its number, -16 none. */
TDB_API int16_t TdbRltnGetIndexDesc(int16_t rltn, int16_t indexNo, TdbIndexDesc* desc);
/* Rebuilds the index from the rows: 0, -16 no such index, -32 when it cannot be built. */
TDB_API int16_t TdbRltnRefreshIndex(int16_t rltn, const char* indexName);
TDB_API int16_t TdbRltnGetTableInfo(int16_t rltn, TdbTableInfo* info);
TDB_API int16_t TdbRltnGetInfo(int16_t rltn, TdbRltnInfo* info);
/* Checks (numbered from 1): the count; a check's name and SQL condition, -11 for
 * no such check. */
TDB_API int16_t TdbRltnGetCheckCount(int16_t rltn);
TDB_API int16_t TdbRltnGetCheckSpec(int16_t rltn, int16_t checkNo, char* name, int32_t nameSize, char* condition,
                                    int32_t conditionSize);
/* Integrity rules (foreign keys, numbered from 1): the count; a rule's name and
 * its text "FOREIGN KEY (a, b) REFERENCES Parent (c, d) ON UPDATE action ON
 * DELETE action" (actions NO ACTION, SET NULL, SET DEFAULT, CASCADE), -11 for no
 * such rule. */
TDB_API int16_t TdbRltnGetIntegrityRuleCount(int16_t rltn);
TDB_API int16_t TdbRltnGetIntegrityRuleSpec(int16_t rltn, int16_t ruleNo, char* name, int32_t nameSize, char* spec,
                                            int32_t specSize);
/* Whether edits of the table take lock-file entries other processes see: 0. */
TDB_API int16_t TdbRltnActivateEditLocks(int16_t rltn, int32_t active);
/* Gives the table the columns `fields` (as TdbSessCreateTable takes them; matched
 * to the stored columns by name: a stored column not listed is dropped, one
 * listed with another type, size or NOT NULL is changed, a new one is added at
 * the end; the stored ones keep their places), the level (0: unchanged) and the
 * encryption method with its password (0 or 1 unenciphered), keeping the rows
 * of the columns it keeps, as ALTER TABLE does (all or nothing). 0; -21 when it
 * fails, among others for a column kind ALTER cannot make (enumerations, links,
 * computed columns: error 187). The table is opened anew: find its relation
 * handle again with TdbSessFindRltnHdl. */
TDB_API int16_t TdbRltnRestructure(int16_t rltn, const TdbFieldSpec* fields, int16_t fieldCount, int16_t level,
                                   int32_t encryptionMethod, const char* password);
/* The link through which the session's links (static links and Link columns)
 * join relation `rltn` directly to `masterRltn`, as a link text
 * "$detail[$a,$b]=$master[$c,$d]": 1, or 0 (and an empty text) when they do not
 * join the two directly. -17 for a master that is not a relation of the session. */
TDB_API int16_t TdbRltnGetMasterLink(int16_t rltn, int16_t masterRltn, char* link, int32_t size);
/* Not available until full-text indexes are built: each answers -19 with engine
 * error 187 naming it. */
TDB_API int16_t TdbRltnGetFullTextIndexCount(int16_t rltn);
TDB_API int16_t TdbRltnGetFulltextIndexSpec(int16_t rltn, int16_t indexNo, char* spec, int32_t size);
TDB_API int16_t TdbRltnFullTextIndexGetIndexNames(int16_t rltn, char* names, int32_t size);
TDB_API int16_t TdbRltnFullTextIndexGetRelationNames(int16_t rltn, const char* indexName, char* names, int32_t size);
TDB_API int16_t TdbRltnCreateFullTextIndex(int16_t rltn, const char* columns, const char* relationColumn,
                                           int32_t limit, const char* counterIndexFile);
TDB_API int16_t TdbRltnCreateFullTextIndex2(int16_t rltn, const char* indexName, const char* columns,
                                            const char* separators, const char* dictionary);
TDB_API int16_t TdbRltnRefreshFullTextIndex(int16_t rltn, const char* indexName);
TDB_API int16_t TdbRltnDeleteFulltextIndex(int16_t rltn, const char* indexName);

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
 * or appended. A blob's value is stored as given: its first two bytes are its
 * type word, which TdbTableInitGetBlob then reports (a value shorter than two
 * bytes is empty, type 0). -103 for a negative size or no data, -57 when not
 * editing. */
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
/* Told when a row of the cursor's table was deleted (through any cursor or
 * statement of the process, or found deleted by another process): the session
 * handle, the table handle, the deleted record number and the number of the
 * record the table moved into the freed place (0 for none). Called on the thread
 * that deleted; it must not delete the table handle. */
typedef void (*TdbChangeCallback)(int32_t sess, int16_t table, int32_t deletedRecordNo, int32_t movedRecordNo,
                                  void* userData);
/* Sets the table's change callback (NULL removes it): 0. */
TDB_API int16_t TdbTableSetOnChange(int16_t table, TdbChangeCallback callback, void* userData);
/* A new row holding the values of the current one (memos and blobs copied), being
 * appended: 0, -25. */
TDB_API int16_t TdbTableAppendDuplicate(int16_t table);
/* A second cursor on the same relation, at the same row in the same order: its
 * handle, -2 when every slot is taken. */
TDB_API int16_t TdbTableClone(int16_t table);
/* Names and numbers of columns (1 = first): -10 for none of that number or name. */
TDB_API int16_t TdbTableGetFieldName(int16_t table, int16_t fieldNo, char* name, int32_t size);
TDB_API int16_t TdbTableGetFieldNo(int16_t table, const char* fieldName);
/* The table and column a column of a result comes from (its own for a stored
 * table), -10 for no such column. */
TDB_API int16_t TdbTableGetBaseField(int16_t table, int16_t fieldNo, char* tableName, int32_t tableSize,
                                     char* columnName, int32_t columnSize);
/* The characters a string column holds at most; -23 for a column of another kind,
 * -10 for no such column. */
TDB_API int16_t TdbTableGetMaxStrLen(int16_t table, int16_t fieldNo);
/* The value of an enumeration's item name: 0 and *value, -23 for an unknown name
 * or a column that is no enumeration. */
TDB_API int16_t TdbTableGetEnumValue(int16_t table, int16_t fieldNo, const char* itemName, int32_t* value);
/* The table's level (its file format version). */
TDB_API int16_t TdbTableGetRltnVersion(int16_t table);
TDB_API int16_t TdbTableGetUsage(int16_t table, TdbTableUsage* usage);
/* Deletes every row of the table: 0; -47 when the table cannot be locked. */
TDB_API int16_t TdbTableEmpty(int16_t table);
/* Auto-numbers (record ids): the current row's id (0 for a table without ids);
 * the row with an id made current (1 found, -11 not, -22 without an id column). */
TDB_API int32_t TdbTableGetAutoNo(int16_t table);
TDB_API int16_t TdbTableGotoAutoNo(int16_t table, int32_t recordId);
/* Order by an access name: "" or "Nummer" physical order, "Markierung" the marks
 * (switchMarks 1), else an index. 0 or -15. */
TDB_API int16_t TdbTableSetAccess(int16_t table, const char* accessName, int32_t switchMarks);
/* Marks: the current row marked; a mark toggled; the count; the marked record
 * numbers copied (at most `count`; the result is how many there are); the marks
 * replaced by a list (-11 for a number no record has, nothing changed then);
 * the marks ordered by an order text; the marked rows deleted (transaction 1:
 * all or none). */
TDB_API int16_t TdbTableMark(int16_t table);
TDB_API int16_t TdbTableToggleMark(int16_t table, int32_t recordNo);
TDB_API int32_t TdbTableGetNumMarks(int16_t table);
TDB_API int32_t TdbTableGetMarks(int16_t table, int32_t* recordNos, int32_t count);
TDB_API int16_t TdbTableSetMarks(int16_t table, const int32_t* recordNos, int32_t count);
TDB_API int16_t TdbTableSortMarkedRecs(int16_t table, const char* sortOrder);
TDB_API int16_t TdbTableDeleteMarkedRecs(int16_t table, int32_t transaction);
/* A memo or blob written in pieces into the row being edited or appended: set up
 * for `size` bytes (a new set-up starts the value again), chunks at byte offsets
 * (0 when stored), then done; the value is stored when the row is posted. A
 * blob's pieces are its data after the type word: the type it had is kept. -10 for
 * a column that holds none, -57 when not editing, -100 for a chunk or end
 * without a set-up (the reason in the last error), -103 for a negative size or
 * no data. */
TDB_API int16_t TdbTableInitSetBlob(int16_t table, int16_t fieldNo, int32_t size);
TDB_API int32_t TdbTableSetBlobChunk(int16_t table, int32_t start, const void* data, int32_t size);
TDB_API int16_t TdbTableDoneSetBlob(int16_t table);
/* The access path read back, as TdbTableSetAccess takes it: "Nummer" physical
 * order, "Markierung" the marks, else the index's name; the index's number, -16
 * when the cursor walks no index. */
TDB_API int16_t TdbTableGetAccess(int16_t table, char* accessName, int32_t size);
TDB_API int16_t TdbTableGetAccessIndex(int16_t table);
/* Record ids: the id of the row being edited or appended (posted with it; -57 not
 * editing); the table's next id to hand out, kept in its file. -22 without a
 * record id column, -5 for an id below 1. */
TDB_API int16_t TdbTableSetAutoNo(int16_t table, int32_t recordId);
TDB_API int16_t TdbTableSetNextRecordId(int16_t table, int32_t recordId);
/* A wide memo as UTF-8 text: read from the current row (cut to `size`; the
 * result is the whole text's length in bytes), written into the row being
 * edited or appended (0, -57 not editing). -10 no such column, -23 a column of
 * another kind. */
TDB_API int32_t TdbTableGetWideBlob(int16_t table, int16_t fieldNo, char* text, int32_t size);
TDB_API int32_t TdbTableSetWideBlob(int16_t table, int16_t fieldNo, const char* text);
/* Key searches on the index the cursor walks (-15 when it walks none): the key
 * as text, its levels' values separated by ";" (as many levels compared as
 * given), or as a row image (at least TdbTableGetRecordSize bytes, -103
 * otherwise) with the count of levels compared (0 or more than the index has:
 * all). The cursor moves to the first row whose key is at or after the searched
 * one; with mode bit 1 set only to one whose compared levels are equal to it.
 * 1 found and moved, 0 none (the position kept). */
TDB_API int16_t TdbTableLocateRec1(int16_t table, const char* keyText, int16_t mode);
TDB_API int16_t TdbTableLocateRec2(int16_t table, const uint8_t* keyRecord, int32_t size, int16_t levels,
                                   int16_t mode);
/* Marks every row whose values in the columns `fieldNames` (separated by ",")
 * equal those of an earlier row in the cursor's order (NULL equals NULL only;
 * texts compared exactly): the count of rows marked; -10 for an unknown column.
 * The position is kept. */
TDB_API int16_t TdbTableMarkDoubles(int16_t table, const char* fieldNames);
/* Master and detail: the cursor walks only the rows of its table that belong to
 * row `masterRecNo` of cursor `masterTable`, joined through `link` (a link text
 * "detail[a,b]=master[c,d]", each side a column list or an index name, the
 * detail on the left when both sides are one table; "table[column]=master[]"
 * follows a Relation column; NULL or empty: the session's static links and Link
 * columns, also through tables in between), in the order of the index
 * specification `sortBy` (NULL or empty: the order the link finds them), each
 * row once. A `masterTable` of 0 removes the link. The cursor stands on its
 * first row. It reads the link again when its table changes; moving the master
 * needs a new call. 0; -101 for an invalid master handle; -50 for a link that
 * cannot be made (engine error 16 for a master of another session, the link
 * text's errors); -100 for other engine errors (a refused read lock). */
TDB_API int16_t TdbTableLink(int16_t table, int16_t masterTable, int32_t masterRecNo, const char* link,
                             const char* sortBy);
/* A new row being appended whose link columns hold the values of the columns
 * they are linked to in the current row of cursor `primaryTable` (the cursor's
 * link of TdbTableLink, the session's links and Link columns): 0, -25 when no
 * row can be appended, -101 for an invalid primary handle. */
TDB_API int16_t TdbTableAppendLinked(int16_t table, int16_t primaryTable);
/* A new row being appended whose record-id index columns hold the key `idInfo`
 * (its levels' values separated by ","): 0, -22 without a record id column,
 * -25 when no row can be appended, -100 for a value a column refuses. */
TDB_API int16_t TdbTableAppendWithIDInfo(int16_t table, const char* idInfo);
/* The record number of the row whose record-id index key is `idInfo` (levels
 * separated by ",") in the table Link column `fieldNo` points to (a Relation
 * column: its related table); nearest nonzero: the first row at or after that
 * key. -11 none, -1 when that table is not open, -10 for a column of another
 * kind. */
TDB_API int32_t TdbTableFindLinkedRecordId(int16_t table, int16_t fieldNo, const char* idInfo, int32_t nearest);
/* The current row's record-id index key as TdbTableAppendWithIDInfo takes it: 0,
 * -22 without a record id column, -11 without a current row. */
TDB_API int16_t TdbTableGetIdInfo(int16_t table, char* info, int32_t size);
/* The text under which the current row's Link column `fieldNo` shows the row it
 * points to (the first column of that row; empty for NULL): 0, -10 for a column
 * that is no Link column, -11 when the row is gone or its table is not open. */
TDB_API int16_t TdbTableGetLinkInfo1(int16_t table, int16_t fieldNo, char* info, int32_t size);
/* Makes the link table of Relation column `fieldNo` when it is missing (with
 * the table's cipher and key) and opens it, so that pairs can be kept: 0, -10
 * for a column that is no Relation column, -14 when it cannot be made or opened. */
TDB_API int16_t TdbTableCreateRelTable(int16_t table, int16_t fieldNo);
/* Relates the current row to row `recordId` (a record id) of the table its
 * Relation column `fieldNo` relates to (add nonzero), or no longer (add 0): the
 * pair of ids in the column's link table, kept once. 0; -10 for a column that
 * is no Relation column; -1 when its link table or related table is not open;
 * -11 without a current row or, adding, for an id no row has; -25 or -20 when
 * the link table refuses the change. */
TDB_API int16_t TdbTableChangeRelEntry(int16_t table, int16_t fieldNo, int32_t recordId, int32_t add);
/* Told how far a long operation has come (done of total); answering 1 stops it. */
typedef int16_t (*TdbProgressCallback)(int32_t done, int32_t total, void* userData);
/* Copies the cursor's rows, in its order, into a new table `targetTable` of the
 * session's database made with the cursor's columns (computed ones as plain
 * values, no indexes or checks) at the cursor table's level, enciphered with the
 * database's cipher and key (a database made with a password), else with those
 * of the cursor's enciphered table, if it has one: column i of the
 * cursor goes to column targetColumns[i - 1] (NULL: to column i; every entry 1
 * to the column count, -10 otherwise). `condition` (an SQL search condition
 * over the cursor's columns; NULL or empty: every row) picks the rows; one that
 * does not compile exports nothing (-100, the reason in the last error). Values
 * are copied as they are, memos and blobs whole; record ids are numbered anew.
 * `progress` (may be NULL) is told (0, rows) first, then every rows/100 rows (at
 * least every row), then (rows looked at, rows); answering 1 stops the export
 * (engine error 114 recorded, the rows written so far stay). The count of rows
 * written; -54 when the name is taken or cannot be a table's; -204 when a row
 * cannot be copied (error 52 naming the cause and the rows written before it).
 * The cursor's position is kept. */
TDB_API int32_t TdbTableExportToTdb(int16_t table, const char* targetTable, const int16_t* targetColumns,
                                    int16_t columnCount, const char* condition, TdbProgressCallback progress,
                                    void* userData);
/* Not available: the linked table of a Link column made through the cursor,
 * replacing (it needs the procedural language), imports, recalculation and
 * full-text marks. */
TDB_API int16_t TdbTableCreateLinkedTable(int16_t table, int16_t fieldNo);
TDB_API int16_t TdbTableCheckReplacement(int16_t table, const char* search, const char* replacement);
TDB_API int16_t TdbTableReplace(int16_t table, const char* fieldNames, const char* search, const char* replacement,
                                int32_t options);
TDB_API int16_t TdbTableBatchMove(int16_t table, int16_t sourceTable, int32_t mode);
TDB_API int16_t TdbTableRecalc(int16_t table);
TDB_API int16_t TdbTableMarkFullText(int16_t table, const char* words, int32_t mode);
TDB_API int16_t TdbTableTokenize(int16_t table, const char* text, char* tokens, int32_t size);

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
/* The engine type code of a result column (as TdbTableGetDataType gives a table's). */
TDB_API int16_t TdbStmtGetResultDataType(int16_t stmt, int16_t column);
/* The content of a blob value of the result: copies up to `size` bytes into
 * `blob` and answers the content's whole length in bytes (0 for NULL);
 * *blobType := the value's stored type word, as TdbTableInitGetBlob reports it.
 * -100 with engine error 168 for a column that is not a blob. */
TDB_API int32_t TdbStmtGetResultBlob(int16_t stmt, int32_t row, int16_t column, void* blob, int32_t size,
                                     int16_t* blobType);
/* 1 when the statement is prepared, 0 when not. */
TDB_API int16_t TdbStmtIsPrepared(int16_t stmt);
/* Keeps the compatibility setting of older SQL dialects with the statement: 0. */
TDB_API int16_t TdbStmtSetCompat(int16_t stmt, int32_t compat);
TDB_API int16_t TdbStmtDelete(int16_t stmt);

#ifdef __cplusplus
}
#endif

#endif /* QUILLORY_TDBCALL_H */
