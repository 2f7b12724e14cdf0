// The session family of the call interface: creating and deleting sessions,
// opening and closing their databases, settings, the last error, transactions
// and tables by name. Relies on the session list and the catalogue.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "TdbBaseTable.h"
#include "TdbCall.h"
#include "TdbCallHandles.h"
#include "TdbSqlParser.h"

using namespace tdb;
using namespace tdb::call;

namespace {

// The negative constants here are the answers this interface gives its callers. The kErr constants
// are engine error numbers: engine results carry them negated, so a missing file comes back as -37
// and is tested as -kErrFileNotFound.
constexpr int16_t kCannotOpenTable = -1;
constexpr int16_t kWrongPassword = -12;
constexpr int16_t kCannotCreateTable = -14;
constexpr int16_t kIndexMissing = -16;
constexpr int16_t kInvalidIndexDefinition = -18;
constexpr int16_t kInvalidLink = -50;
constexpr int16_t kCannotDeleteTable = -51;
constexpr int16_t kCannotCreateSession = -53;
constexpr int16_t kCannotCreateFile = -54;
constexpr int16_t kDatabaseNotFound = -58;
constexpr int16_t kTransactionFailed = -63;
constexpr int16_t kErrFileNotFound = 37;
constexpr int16_t kErrCredentials = 38;
constexpr int16_t kErrInvalidName = 58;
constexpr int16_t kErrExists = 72;
constexpr int16_t kErrInUse = 103;
constexpr int16_t kTableLocked = -47;
constexpr int16_t kErrNotSupported = 117;
// The bit in a table's rights that asks for exclusive use. TdbSessOpenTable tests it before it
// adds the table.
constexpr uint16_t kRightExclusive = 256;
// Written into TdbNetParams as a fixed default. It is not read from the session's services.
constexpr int32_t kDefaultServerTimeoutMs = 30000;
// The password callback gets 4 * 80 + 1 = 321 bytes: room for 80 characters at up to four UTF-8
// bytes each, plus a terminator.
constexpr size_t kMaxPasswordChars = 80;
// The capacity that TdbSessCreateTable gives every new table. Callers have no way to choose it.
constexpr int32_t kDefaultCapacity = 10000000;
// The table level used when TdbSessCreateTable receives a level of 0 or less.
constexpr int16_t kNewestLevel = 6;

// "database@server": a server part without path delimiters after the last "@".
bool NamesServer(std::u16string_view location) {
  // The search is for the last "@". "db@host" has "host" after it, with no slash, so it names a
  // server. "C:\a@b\db" has "b\db" after it, which holds a backslash, so it does not. A location
  // with no "@" or ending in "@" never names a server.
  size_t at = location.rfind(u'@');
  if (at == std::u16string_view::npos || at + 1 == location.size()) return false;
  return location.substr(at + 1).find_first_of(u"/\\") == std::u16string_view::npos;
}

// The text is cut to N - 1 units and a 0 always follows it. With N = 4, "abcde" is stored as "abc"
// and a terminator.
template <size_t N>
void CopyWide(const std::u16string& text, uint16_t (&field)[N]) {
  size_t length = std::min(text.size(), N - 1);
  std::copy_n(text.begin(), length, field);
  field[length] = 0;
}

// Reading stops at the first 0 or after N - 1 units, whichever comes first. A field with no
// terminator gives N - 1 characters, and its last element is never read.
template <size_t N>
std::u16string ReadWide(const uint16_t (&field)[N]) {
  std::u16string text;
  for (size_t i = 0; i < N - 1 && field[i] != 0; ++i) text.push_back(char16_t(field[i]));
  return text;
}

// Success or one failure code for every failure.
int16_t OrCode(int16_t result, int16_t failure) { return result < 0 ? failure : result; }

// The answer of a table maintenance operation of the catalogue: a table that is
// not there or cannot be opened -1 (-12 for a wrong key), one in use -47, a
// target name that is taken or cannot be a table's -54, else `failure`.
int16_t MaintenanceCode(int16_t result, int16_t failure) {
  if (result >= 0) return 0;
  // The engine result is negated back to an error number. For example, RenameTable giving -103
  // becomes 103 and is answered with -47.
  switch (-result) {
    case kErrFileNotFound: return kCannotOpenTable;
    case kErrCredentials: return kWrongPassword;
    case kErrInUse: return kTableLocked;
    case kErrExists:
    case kErrInvalidName: return kCannotCreateFile;
    default: return failure;
  }
}

// The call interface's answer to a table that could not be opened.
int16_t OpenFailure(int16_t engineResult) { return engineResult == -kErrCredentials ? kWrongPassword : kCannotOpenTable; }

// A table of the session for the length of one procedure: the open relation of
// that name, or the table opened for the procedure and closed again after it.
class TTableUse {
 public:
  // A relation the catalogue already has open is used as it is and is never closed here. Only a
  // table this object opened itself sets FOpened. If the open fails, FRltnIdx keeps the negative
  // result.
  TTableUse(TTdbCatalog& catalog, const std::u16string& name, const std::u16string& key) : FCatalog(catalog) {
    FRltnIdx = catalog.FindRltnIdx(name);
    if (FRltnIdx > 0) return;
    FRltnIdx = catalog.OpenTable(name, key, TTdbCatalog::RightsAllAccess, false, false, false);
    FOpened = FRltnIdx > 0;
  }
  // The destructor closes only a relation this object opened, so a relation the caller had open
  // stays open.
  ~TTableUse() {
    if (FOpened) FCatalog.CloseRelation(TTdbRltnIdx(FRltnIdx), true, true);
  }
  // Copying is disabled because a copy would close the same relation a second time.
  TTableUse(const TTableUse&) = delete;
  TTableUse& operator=(const TTableUse&) = delete;
  // The relation index, or the negated engine error of the open.
  int16_t RltnIdx() const { return FRltnIdx; }
  // Only valid when RltnIdx() > 0. Otherwise there is no relation to dereference.
  TTdbRelation& Relation() const { return *FCatalog.GetRelation(TTdbRltnIdx(FRltnIdx)); }

 private:
  // The catalogue must outlive this object, because the destructor calls it.
  TTdbCatalog& FCatalog;
  // 0 until the constructor sets it. After that it is positive for a relation and zero or negative
  // when there is none.
  int16_t FRltnIdx = 0;
  // True only when the constructor opened the table, which makes this object the one that must
  // close it.
  bool FOpened = false;
};

// Each item is followed by "\n", the last one included. An empty list gives an empty string.
std::u16string JoinLines(const std::vector<std::u16string>& items) {
  std::u16string joined;
  for (const std::u16string& item : items) joined.append(item).append(u"\n");
  return joined;
}

// Counts are cut to 32767, so 40000 items are reported as 32767. A large count can then never turn
// negative and look like a failure code.
int16_t CountOf(size_t count) { return int16_t(std::min<size_t>(count, INT16_MAX)); }

// A null array or a count of 0 or less gives no columns.
std::vector<TTdbNewColumn> NewColumns(const TdbFieldSpec* fields, int16_t count) {
  std::vector<TTdbNewColumn> columns;
  for (int16_t i = 0; fields != nullptr && i < count; ++i) {
    TTdbNewColumn column;
    // Each name is read only up to the width of its fixed array. A name that fills the array
    // without a terminator is taken whole and never read past.
    column.Name = TdbUtf8ToUtf16(std::string(fields[i].Name, strnlen(fields[i].Name, sizeof fields[i].Name)));
    column.Type = fields[i].Type;
    // A record id's Size, as a field description gives it, is its width in bytes,
    // not where its numbering starts: the table numbers from 1.
    column.Size = column.Type == ctRecordId ? 0 : fields[i].Size;
    // A float of size 0 has been made with the default decimals here; callers
    // may rely on it (the catalogue takes a scale of 0 as given).
    if (column.Type == ctFloat && column.Size == 0) column.Size = TTdbCatalog::KPlainFloatScale;
    // The field's flags are passed on unchanged as the column options.
    column.Options = fields[i].Flags;
    columns.push_back(std::move(column));
  }
  return columns;
}

// A null array or a count of 0 or less gives rules with no checks.
TTdbNewTableRules NewRules(const TdbCheckSpec* checks, int16_t count) {
  TTdbNewTableRules rules;
  for (int16_t i = 0; checks != nullptr && i < count; ++i)
    rules.Checks.push_back({FromC(checks[i].Name), FromC(checks[i].Condition)});
  return rules;
}

// These two codes are answered by the tokenizing procedures: -7 when the scanner refuses the text,
// -5 for a selection that lies outside it.
constexpr int16_t kInvalidExpression = -7;
constexpr int16_t kInvalidRecord = -5;

// The SQL scanner's tokens of `text` that overlap the places [from, to) of the text, one a line as they stand in it:
// the count, -7 for a text the scanner refuses (the error and its place kept).
int16_t TokenizeInto(TTdbServices& services, const std::u16string& text, int32_t from, int32_t to, char* tokens,
                     int32_t size) {
  // A scanner of its own is made for each call, so nothing is kept between calls or shared with
  // statements.
  TSqlParser scanner;
  scanner.SetStatementText(text);
  std::u16string lines;
  int32_t count = 0;
  try {
    // The scanner reads on past a ";" (a token of its own) to the text's end.
    for (scanner.InitParsing(); scanner.GetLastTokenType() != sqltEndOfStatement; scanner.NextToken()) {
      // The scanner's positions start at 1, so both are lowered to 0-based places in `text`. `end`
      // is where scanning stopped after the token, which can lie past blanks that follow the
      // token.
      const int32_t begin = scanner.GetLastTokenPos() - 1, end = scanner.GetScanPos() - 1;
      // A token is kept when it starts before `to` and ends after `from`. With from = 0 and to =
      // INT32_MAX, every token is kept.
      const bool overlaps = begin < to && (end > from || (from == to && begin == from));
      // Tokens with no width or with places outside the text are skipped, as are those outside the
      // range, so the count covers only the written lines.
      if (!overlaps || begin < 0 || end > int32_t(text.size()) || end <= begin) continue;
      // The token as written, without the blanks the scanner stepped over after it.
      std::u16string token = text.substr(size_t(begin), size_t(end - begin));
      // Trailing spaces, tabs and line breaks are removed, so "select  " is written as "select".
      while (!token.empty() && (token.back() == u' ' || token.back() == u'\t' || token.back() == u'\r' ||
                                token.back() == u'\n'))
        token.pop_back();
      lines.append(token).append(u"\n");
      ++count;
    }
  } catch (const ETdbCompilerError& e) {
    // The scanner's error, with its place, is kept in the services. This lets TdbSessGetLastError
    // and TdbSessGetLastErrorPos report it.
    services.SetLastCompilerError(e);
    return kInvalidExpression;
  }
  // Nothing reaches `tokens` until the whole text has been scanned. A refused text therefore
  // leaves the buffer as the caller cleared it.
  ToC(lines, tokens, size);
  return CountOf(size_t(count));
}

// The session procedures this build has no engine part for: the handle is
// checked, then kNotAvailable.
#define TDB_SESS_NOT_AVAILABLE(procedure, ...)                                            \
  int16_t procedure(int16_t sess, __VA_ARGS__) {                                          \
    return WithSession(sess, kEngineError, [](TTdbLocalSession& session) -> int16_t {    \
      return RecordNotAvailable(session.GetServices(), #procedure);                       \
    });                                                                                   \
  }

}  // namespace

extern "C" {

// Only local sessions exist. A server location is answered with kNoServer, and any exception while
// the session is created is answered with -53. On success, the result is the handle from the
// session list.
int16_t TdbSessCreate(const char* location) {
  try {
    if (NamesServer(FromC(location))) return kNoServer;
    return TSessionList::Instance().CreateLocalSession();
  } catch (...) {
    return kCannotCreateSession;
  }
}

int16_t TdbSessDelete(int16_t sess) {
  // The session's statements and cursors are deleted first, so none stays tied to a handle that no
  // longer exists.
  return WithSession(sess, kEngineError, [&](TTdbLocalSession&) -> int16_t {
    DeleteSessionStatements(sess);
    DeleteSessionCursors(sess);
    TSessionList::Instance().DeleteSession(sess);
    return 0;
  });
}

int16_t TdbSessGetDefaultNetParams(int16_t sess, TdbNetParams* params) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // A null pointer is answered with -53, the code used for failures of these network settings.
    if (params == nullptr) return kCannotCreateSession;
    TTdbServices& services = session.GetServices();
    *params = {};
    CopyWide(services.GetNetDrv(), params->NetDrv);
    CopyWide(services.GetIDName(), params->StationName);
    CopyWide(services.GetGetCD(), params->ReadOnlyDirs);
    CopyWide(services.GetPrivateDir(), params->PrivateDir);
    params->StationNo = services.GetStation();
    params->ServerTimeout = kDefaultServerTimeoutMs;
    return 0;
  });
}

// Each wide field is read up to its terminator or its array's width, and replaces the current
// setting, even when it is empty.
int16_t TdbSessSetNetParams(int16_t sess, const TdbNetParams* params) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    if (params == nullptr) return kCannotCreateSession;
    TTdbServices& services = session.GetServices();
    services.SetStation(params->StationNo);
    services.SetIDName(ReadWide(params->StationName));
    services.SetGetCD(ReadWide(params->ReadOnlyDirs));
    services.SetNetDrv(ReadWide(params->NetDrv));
    std::u16string privateDir = ReadWide(params->PrivateDir);
    services.SetPrivateDir(privateDir);
    // A private directory that is not empty is created along with any missing parents. A failure
    // to create it is ignored, and the call still answers 0.
    if (!privateDir.empty()) {
      std::error_code ignored;
      std::filesystem::create_directories(std::filesystem::path(TdbUtf16ToUtf8(privateDir)), ignored);
    }
    return 0;
  });
}

int16_t TdbSessSetPasswordCallback(int16_t sess, TdbPasswordCallback callback, void* userData) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // A null callback removes the current one, and tables are then opened without asking for a
    // key.
    if (callback == nullptr) {
      session.GetServices().SetPasswordCallback({});
      return 0;
    }
    // The wrapper turns the table name into UTF-8 and gives the callback a zeroed 321-byte buffer.
    // A callback answering 0 means no key was given.
    session.GetServices().SetPasswordCallback(
        [callback, userData](uint16_t sessHdl, std::u16string_view tableName, std::u16string& key) {
          std::string buffer(4 * kMaxPasswordChars + 1, '\0');
          std::string name = TdbUtf16ToUtf8(tableName);
          if (callback(int16_t(sessHdl), name.c_str(), buffer.data(), int32_t(buffer.size()), userData) == 0)
            return false;
          // The last byte is forced to 0, so a callback that fills the whole buffer still leaves a
          // terminated string.
          buffer.back() = '\0';
          key = TdbUtf8ToUtf16(buffer.c_str());
          return true;
        });
    return 0;
  });
}

// Both sizes are stored as unsigned with no range check, so -1 becomes 4294967295. New defaults
// affect only what is made after the call.
int16_t TdbSessSetSystemSettings(int16_t sess, int32_t indexPageSize, int32_t blobBlockSize) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    session.GetServices().DefIndPageSize = uint32_t(indexPageSize);
    session.GetServices().DefBlobBlockSize = uint32_t(blobBlockSize);
    return 0;
  });
}

int16_t TdbSessOpenDb(int16_t sess, const char* location, const char* /*userName*/, const char* password,
                      int32_t cacheSizeKB, int32_t flags) {
  return WithSession(sess, kCannotCreateSession, [&](TTdbLocalSession& session) -> int16_t {
    TTdbCatalog& catalog = session.GetCatalog();
    catalog.SetLocation(FromC(location));
    catalog.SetKey(FromC(password));
    catalog.SetReadOnly((flags & 1) != 0);
    catalog.SetExclusive((flags & 2) != 0);
    catalog.SetDeepFlush((flags & 4) != 0);
    catalog.SetSharedReadOnly((flags & 8) != 0);
    catalog.SetCacheSize(cacheSizeKB);
    // Location, key, modes and cache size must all be set before OpenDb, which reads them from the
    // catalogue.
    int16_t result = session.OpenDb();
    if (result >= 0) return int16_t(0);
    // A missing file and wrong credentials are both answered with -58. Every other failure is
    // answered with -53.
    if (result == -kErrFileNotFound || result == -kErrCredentials) return kDatabaseNotFound;
    return kCannotCreateSession;
  });
}

int16_t TdbSessGetDbInfo(int16_t sess, TdbDbInfo* info) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // A null pointer is answered with kEngineError, and nothing is read.
    if (info == nullptr) return kEngineError;
    info->ManagementLevel = session.GetCatalog().GetManagementLevel();
    info->EncryptionMethod = session.GetCatalog().GetDbEncryptionMethod();
    return 0;
  });
}

// The caret switch is accepted and ignored. The other three values go straight into the services,
// and any nonzero value counts as true.
int16_t TdbSessSetSettings(int16_t sess, int32_t caseSensitive, int32_t /*caretSwitch*/, int32_t autoCreateIndexes,
                           int32_t lockingTimeout) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    TTdbServices& services = session.GetServices();
    services.SetCaseSensitive(caseSensitive != 0);
    services.SetAutoCreateIndexes(autoCreateIndexes != 0);
    services.SetLockingTimeout(lockingTimeout);
    return 0;
  });
}

int16_t TdbSessSetLogLevel(int16_t sess, int16_t level) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // Any negative answer from SetLogLevel becomes kEngineError. Other answers pass through
    // unchanged.
    return OrCode(session.GetServices().SetLogLevel(level), kEngineError);
  });
}

int16_t TdbSessIsSingleFile(int16_t sess) {
  return WithSession(sess, kEngineError,
                     [&](TTdbLocalSession& session) -> int16_t { return session.GetCatalog().GetIsSingleFile() ? 1 : 0; });
}

int16_t TdbSessCloseDb(int16_t sess) {
  // As with deleting a session, statements and cursors go before the database closes. The session
  // handle stays valid for another TdbSessOpenDb.
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    DeleteSessionStatements(sess);
    DeleteSessionCursors(sess);
    session.CloseDb();
    return 0;
  });
}

// The two readers of the last error must not clear it: no WithSession here.
int16_t TdbSessGetLastError(int16_t sess, int16_t* code, char* message, int32_t size) {
  // The outputs are cleared before the handle is looked up. A bad handle therefore leaves code 0
  // and an empty message, and the failure is returned.
  if (code != nullptr) *code = 0;
  ToC(std::string_view(), message, size);
  int16_t failure = 0;
  TTdbLocalSession* session = FindLocalSession(sess, failure);
  if (session == nullptr) return failure;
  // The stored error code is negated before it is handed to the caller.
  if (code != nullptr) *code = int16_t(-session->GetServices().GetLastErrorCode());
  ToC(session->GetServices().GetLastErrorMsg(), message, size);
  return 0;
}

int16_t TdbSessGetLastErrorPos(int16_t sess, char* line, int32_t size) {
  ToC(std::string_view(), line, size);
  int16_t failure = 0;
  TTdbLocalSession* session = FindLocalSession(sess, failure);
  if (session == nullptr) return failure;
  ToC(session->GetServices().GetLastErrorLine(), line, size);
  // The position is cut to 32767 and returned as the result. The text of the line goes into
  // `line`.
  return int16_t(std::min<uint16_t>(session->GetServices().GetLastErrorPos(), INT16_MAX));
}

int16_t TdbSessBeginTransaction(int16_t sess) {
  return WithSession(sess, kTransactionFailed, [&](TTdbLocalSession& session) -> int16_t {
    // Any negative answer of the catalogue becomes -63. The same holds for ending and cancelling.
    return OrCode(session.GetCatalog().BeginTransaction(), kTransactionFailed);
  });
}

int16_t TdbSessEndTransaction(int16_t sess) {
  return WithSession(sess, kTransactionFailed, [&](TTdbLocalSession& session) -> int16_t {
    // EndTransaction is given true here. The cancel below passes false.
    return OrCode(session.GetCatalog().EndTransaction(true), kTransactionFailed);
  });
}

int16_t TdbSessCancelTransaction(int16_t sess) {
  return WithSession(sess, kTransactionFailed, [&](TTdbLocalSession& session) -> int16_t {
    return OrCode(session.GetCatalog().EndTransaction(false), kTransactionFailed);
  });
}

int16_t TdbSessGetIsolationLevel(int16_t sess) {
  return WithSession(sess, kEngineError,
                     [&](TTdbLocalSession& session) -> int16_t { return session.GetServices().GetIsolationLevel(); });
}

// Only a relation that is already open gives a handle. An unknown or closed table gives 0, and
// nothing is opened.
int16_t TdbSessFindRltnHdl(int16_t sess, const char* tableName) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    int16_t rltnIdx = session.GetCatalog().FindRltnIdx(FromC(tableName));
    return rltnIdx > 0 ? int16_t(session.GetCatalog().CalcRltnHdl(TTdbRltnIdx(rltnIdx))) : int16_t(0);
  });
}

int16_t TdbSessOpenTable(int16_t sess, const char* tableName, const char* key, int32_t flags) {
  // Failures here are answered with 0, never with a handle, so 0 tells the caller there is no
  // table.
  return WithSession(sess, 0, [&](TTdbLocalSession& session) -> int16_t {
    TTdbCatalog& catalog = session.GetCatalog();
    std::u16string name = FromC(tableName);
    // Flags of 0 ask for all access rights. Any other value is used as the rights, cut to 16 bits.
    uint16_t rights = uint16_t(flags) != 0 ? uint16_t(flags) : TTdbCatalog::RightsAllAccess;
    // A container holds its tables in one file: none can be held alone unless the
    // whole database is.
    if ((rights & kRightExclusive) != 0 && !catalog.GetExclusive() && catalog.GetIsSingleFile()) {
      session.GetServices().SetLastError(kErrNotSupported, {name, u"Exlusive"});
      return kEngineError;
    }
    int16_t rltnIdx = 0;
    try {
      rltnIdx = catalog.AddTable(name, FromC(key), rights, false);
    } catch (const ETdbEngine& e) {
      // An engine exception is recorded as the last error. The value SetLastError returns is then
      // treated as the result of AddTable.
      rltnIdx = session.GetServices().SetLastError(e);
    }
    if (rltnIdx > 0) return int16_t(catalog.CalcRltnHdl(TTdbRltnIdx(rltnIdx)));
    // Too many open tables is answered with kOutOfMemory, and a wrong key with -12. Every other
    // failure is answered with -1.
    if (rltnIdx == -kErrTooManyTables) return kOutOfMemory;
    if (rltnIdx == -kErrCredentials) return kWrongPassword;
    return kCannotOpenTable;
  });
}

int16_t TdbSessCreateDatabase(int16_t sess, const char* location, int32_t databaseType, int32_t managed,
                              int32_t encryptionMethod, const char* password) {
  return WithSession(sess, kCannotCreateFile, [&](TTdbLocalSession& session) -> int16_t {
    // A type of 1 makes a single file, and any other value makes a directory. Any nonzero
    // `managed` asks for a managed database.
    int16_t result = session.CreateDatabase(databaseType == 1 ? dbtSingleFile : dbtDbDirectory, FromC(location),
                                            managed != 0 ? tmlManaged : tmlUnmanaged,
                                            TdwEncryptionMethod(encryptionMethod), FromC(password));
    return OrCode(result, kCannotCreateFile);
  });
}

int16_t TdbSessDeleteDatabase(int16_t sess, const char* location, const char* password) {
  return WithSession(sess, kDatabaseNotFound, [&](TTdbLocalSession& session) -> int16_t {
    // Every failure of the deletion, whatever its cause, is answered with -58.
    return OrCode(session.DeleteDatabase(FromC(location), FromC(password)), kDatabaseNotFound);
  });
}

int16_t TdbSessCompressDatabase(int16_t sess) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    return OrCode(session.GetCatalog().CompressDatabase(), kEngineError);
  });
}

int16_t TdbSessGetTableNames(int16_t sess, char* names, int32_t size) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    std::vector<std::u16string> tables = session.GetCatalog().GetTableNames();
    std::u16string joined;
    for (const std::u16string& table : tables) joined.append(table).append(u"\n");
    ToC(joined, names, size);
    // The names are written one to a line in the order the catalogue lists them. The result is
    // their count, cut to 32767.
    return int16_t(std::min<size_t>(tables.size(), INT16_MAX));
  });
}

int16_t TdbSessExistsTable(int16_t sess, const char* tableName) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    return session.GetCatalog().ExistsTable(FromC(tableName)) ? 1 : 0;
  });
}

int16_t TdbSessDeleteTable(int16_t sess, const char* tableName) {
  return WithSession(sess, kCannotDeleteTable, [&](TTdbLocalSession& session) -> int16_t {
    TTdbCatalog& catalog = session.GetCatalog();
    std::u16string name = FromC(tableName);
    // A table that is not open is opened with an empty key before it is deleted. If that open
    // fails, for example because a key is needed, the answer is -51.
    int16_t rltnIdx = catalog.FindRltnIdx(name);
    if (rltnIdx <= 0) rltnIdx = catalog.OpenTable(name, u"", TTdbCatalog::RightsAllAccess, false, false, false);
    if (rltnIdx <= 0) return kCannotDeleteTable;
    return OrCode(catalog.DeleteTable(TTdbRltnIdx(rltnIdx)), kCannotDeleteTable);
  });
}

int16_t TdbSessCloseUnneededTables(int16_t sess) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // Both arguments are false. The call always answers 0, as nothing it returns is checked.
    session.GetCatalog().CloseUnneededTables(false, false);
    return 0;
  });
}

int16_t TdbSessGetRltnHdl(int16_t sess, const char* tableName, const char* key) {
  return WithSession(sess, kCannotOpenTable, [&](TTdbLocalSession& session) -> int16_t {
    TTdbCatalog& catalog = session.GetCatalog();
    std::u16string name = FromC(tableName);
    int16_t rltnIdx = catalog.FindRltnIdx(name);
    // Unlike TTableUse, a table opened here stays open, because its handle is given to the caller.
    // A failed open gives -1, or -12 for a wrong key.
    if (rltnIdx <= 0) rltnIdx = catalog.OpenTable(name, FromC(key), TTdbCatalog::RightsAllAccess, true, false, false);
    if (rltnIdx <= 0) return OpenFailure(rltnIdx);
    return int16_t(catalog.CalcRltnHdl(TTdbRltnIdx(rltnIdx)));
  });
}

int16_t TdbSessSetPrimaryRltn(int16_t sess, int16_t rltn) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    TTdbCatalog& catalog = session.GetCatalog();
    int32_t rltnIdx = rltn > 0 ? TRelationList::GetRltnIdx(rltn) : 0;
    // The handle must be positive, must belong to this session and must name a valid relation.
    // Otherwise kRelationInvalid is answered and the primary relation is not changed.
    if (rltn <= 0 || TRelationList::GetSessionHandle(rltn) != sess || !catalog.IsValidRltnIdx(rltnIdx))
      return kRelationInvalid;
    catalog.GetAdlModel().SetPrimaryRltnIdx(TTdbRltnIdx(rltnIdx));
    return 0;
  });
}

int16_t TdbSessAddTable(int16_t sess, const char* tableName, const char* key) {
  return WithSession(sess, kCannotOpenTable, [&](TTdbLocalSession& session) -> int16_t {
    TTdbCatalog& catalog = session.GetCatalog();
    std::u16string name = FromC(tableName);
    // The table's state is noted before AddTable, so that only a table opened by this call is
    // closed again.
    bool wasOpen = catalog.FindRltnIdx(name) > 0;
    int16_t rltnIdx = catalog.AddTable(name, FromC(key), TTdbCatalog::RightsAllAccess, false);
    if (rltnIdx <= 0) return OpenFailure(rltnIdx);
    // The open is only a test that the table can be added. A table the session already had stays
    // open.
    if (!wasOpen) catalog.CloseRelation(TTdbRltnIdx(rltnIdx), true, true);
    return 0;
  });
}

int16_t TdbSessCheckTable(int16_t sess, const char* tableName, const char* key, char* report, int32_t size) {
  // The report is cleared before the handle is checked, so a bad session leaves it empty.
  ToC(std::string_view(), report, size);
  return WithSession(sess, kCannotOpenTable, [&](TTdbLocalSession& session) -> int16_t {
    TTableUse table(session.GetCatalog(), FromC(tableName), FromC(key));
    if (table.RltnIdx() <= 0) return OpenFailure(table.RltnIdx());
    auto* stored = dynamic_cast<TTdbBaseTable*>(&table.Relation());
    if (stored == nullptr) return kCannotOpenTable;  // a result or view has no files of its own
    // Each defect found becomes one line of the report, and their count is the result. A result of
    // 0 means none were found.
    std::vector<std::u16string> defects = stored->CheckTable();
    ToC(JoinLines(defects), report, size);
    return CountOf(defects.size());
  });
}

int16_t TdbSessCheckStaticLink(int16_t sess, const char* link) {
  return WithSession(sess, kInvalidLink, [&](TTdbLocalSession& session) -> int16_t {
    TTdbStaticLink parsed;
    // The parsed link is thrown away. Only whether the text parses decides between 0 and -50.
    return session.GetCatalog().ParseLink(FromC(link), parsed) < 0 ? kInvalidLink : int16_t(0);
  });
}

int16_t TdbSessGetStaticLinks(int16_t sess, char* links, int32_t size) {
  // Cleared before the handle check, as with the table check.
  ToC(std::string_view(), links, size);
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    std::vector<std::u16string> listed = session.GetCatalog().GetAdlModel().GetStaticLinks();
    ToC(JoinLines(listed), links, size);
    return CountOf(listed.size());
  });
}

int16_t TdbSessCreateTable(int16_t sess, const char* tableName, const TdbFieldSpec* fields, int16_t fieldCount,
                           int16_t level, int32_t encryptionMethod, const char* password, const TdbCheckSpec* checks,
                           int16_t checkCount) {
  return WithSession(sess, kCannotCreateTable, [&](TTdbLocalSession& session) -> int16_t {
    TTdbCatalog& catalog = session.GetCatalog();
    std::u16string name = FromC(tableName);
    // At least one field is needed. An empty or null list is answered with -14 before the
    // catalogue is asked anything.
    if (fieldCount <= 0 || fields == nullptr) return kCannotCreateTable;
    // An existing table of that name is answered with -54, and CreateTable is never called for it.
    if (catalog.ExistsTable(name)) return kCannotCreateFile;
    // The table's name goes in as given, with an empty string in the sixth place. Field and check
    // lists are converted by NewColumns and NewRules.
    int16_t result = catalog.CreateTable(name, NewColumns(fields, fieldCount), kDefaultCapacity,
                                         level > 0 ? level : kNewestLevel, TdwEncryptionMethod(encryptionMethod),
                                         FromC(password), u"", NewRules(checks, checkCount));
    return OrCode(result, kCannotCreateTable);
  });
}

int16_t TdbCheckIndexDescription(int16_t sess, const char* tableName, const char* spec, int32_t unique) {
  return WithSession(sess, kInvalidIndexDefinition, [&](TTdbLocalSession& session) -> int16_t {
    // The table is opened with an empty key if the session does not have it open. A table that
    // needs a key therefore fails with -12.
    TTableUse table(session.GetCatalog(), FromC(tableName), u"");
    if (table.RltnIdx() <= 0) return OpenFailure(table.RltnIdx());
    std::unique_ptr<TTdbSortDef> definition;
    // The check has two steps. The text must first give a definition, then the relation must
    // accept that definition. A failure at either step, or a null definition, is answered with
    // -18.
    if (table.Relation().CalcIndexDefinition(FromC(spec), unique != 0, definition) < 0 || !definition)
      return kInvalidIndexDefinition;
    return table.Relation().CheckIndexDefinition(*definition) < 0 ? kInvalidIndexDefinition : int16_t(0);
  });
}

int16_t TdbIndexGetInfo(int16_t sess, const char* tableName, const char* indexName, TdbIndexDesc* desc) {
  // The description is zeroed before the handle check, so every failure leaves it empty.
  if (desc != nullptr) *desc = {};
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    TTableUse table(session.GetCatalog(), FromC(tableName), u"");
    if (table.RltnIdx() <= 0) return OpenFailure(table.RltnIdx());
    // A negative index number means the relation has no index of that name, which is answered with
    // -16.
    int16_t indexNo = table.Relation().GetIndexNo(FromC(indexName));
    if (indexNo < 0) return kIndexMissing;
    return DescribeIndex(table.Relation(), indexNo, desc);
  });
}

int16_t TdbSessRegisterModifications(int16_t sess) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // The number CheckModifications gives is returned as a count, cut to 32767.
    return CountOf(size_t(session.GetCatalog().CheckModifications()));
  });
}

int16_t TdbSessRenameTable(int16_t sess, const char* oldName, const char* newName, const char* key) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // The answers are mapped by MaintenanceCode: -1, -12, -47 or -54 where they fit, else
    // kEngineError.
    return MaintenanceCode(session.GetCatalog().RenameTable(FromC(oldName), FromC(newName), FromC(key)),
                           kEngineError);
  });
}

int16_t TdbSessRemoveTable(int16_t sess, const char* tableName) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // RemoveTable's answers go through the same mapping as a rename.
    return MaintenanceCode(session.GetCatalog().RemoveTable(FromC(tableName)), kEngineError);
  });
}

int16_t TdbSessCopyStructure(int16_t sess, const char* sourceTable, const char* targetTable, const char* key) {
  return WithSession(sess, kCannotCreateTable, [&](TTdbLocalSession& session) -> int16_t {
    // Here a failure that has no mapping of its own becomes -14, not kEngineError.
    return MaintenanceCode(session.GetCatalog().CopyStructure(FromC(sourceTable), FromC(targetTable), FromC(key)),
                           kCannotCreateTable);
  });
}

int16_t TdbSessBackupDatabase(int16_t sess, const char* targetLocation, int32_t databaseType) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // A backup needs an open database. Without one the answer is kNotAvailable.
    if (!session.GetIsOpen()) return kNotAvailable;
    int16_t result =
        session.BackupDatabase(FromC(targetLocation), databaseType == 1 ? dbtSingleFile : dbtDbDirectory);
    // A target that already exists, or a path that is not found, is answered with -54. Other
    // failures become kEngineError.
    return result == -kErrExists || result == -kErrFileNotFound ? kCannotCreateFile : OrCode(result, kEngineError);
  });
}

int16_t TdbSessTokenize(int16_t sess, const char* text, char* tokens, int32_t size) {
  ToC(std::string_view(), tokens, size);
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) {
    // The range runs from 0 to INT32_MAX, so every token of the text is listed.
    return TokenizeInto(session.GetServices(), FromC(text), 0, INT32_MAX, tokens, size);
  });
}

int16_t TdbSessTokenizeSelection(int16_t sess, const char* text, int32_t start, int32_t length, char* tokens,
                                 int32_t size) {
  ToC(std::string_view(), tokens, size);
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // `start` and `length` count UTF-8 bytes of `text`, while the scanner counts UTF-16 units.
    // Null text counts as empty.
    const std::string utf8 = text == nullptr ? std::string() : std::string(text);
    // A start past the end of the text, or a negative value, is answered with -5. A length that
    // runs past the end is cut at the end.
    if (start < 0 || length < 0 || size_t(start) > utf8.size()) return kInvalidRecord;
    // The selection's bounds as places in the text the scanner reads.
    const size_t end = std::min(utf8.size(), size_t(start) + size_t(length));
    // Each bound is converted by turning the text before it into UTF-16 and measuring that. For "é
    // a" with start = 3, the prefix is "é " (3 bytes), which gives from = 2.
    const auto from = int32_t(TdbUtf8ToUtf16(utf8.substr(0, size_t(start))).size());
    const auto to = int32_t(TdbUtf8ToUtf16(utf8.substr(0, end)).size());
    return TokenizeInto(session.GetServices(), TdbUtf8ToUtf16(utf8), from, to, tokens, size);
  });
}

int16_t TdbEnableBreak(int16_t sess, int32_t enable) {
  // Meant to be called from another thread while one of the session's
  // statements runs: only the request flag is touched (the last error stays
  // the running statement's).
  int16_t code = 0;
  // The session is looked up without WithSession, so the last error is left alone.
  TTdbLocalSession* session = FindLocalSession(sess, code);
  if (session == nullptr) return code;
  // Any nonzero value calls RequestBreak on the session. Zero calls TakeBreak on its services.
  if (enable != 0)
    session->RequestBreak();
  else
    session->GetServices().TakeBreak();
  return 0;
}

// TdbSetProjectDir takes a session and one string. It answers as the macro above describes. The
// macro is undefined right after this use.
TDB_SESS_NOT_AVAILABLE(TdbSetProjectDir, const char*)
#undef TDB_SESS_NOT_AVAILABLE

}  // extern "C"
