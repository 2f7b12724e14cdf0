// The session family of the call interface: creating and deleting sessions,
// opening and closing their databases, settings, the last error, transactions
// and tables by name. Relies on the session list and the catalogue.
#include <algorithm>
#include <filesystem>

#include "TdbCall.h"
#include "TdbCallHandles.h"

using namespace tdb;
using namespace tdb::call;

namespace {

// The negative codes are what this family answers. The kErr numbers are positive engine error
// numbers, and the engine reports them negated, so the comparisons below test against
// -kErrFileNotFound and the others.
constexpr int16_t kCannotOpenTable = -1;
constexpr int16_t kWrongPassword = -12;
constexpr int16_t kCannotDeleteTable = -51;
constexpr int16_t kCannotCreateSession = -53;
constexpr int16_t kCannotCreateFile = -54;
constexpr int16_t kDatabaseNotFound = -58;
constexpr int16_t kTransactionFailed = -63;
constexpr int16_t kErrFileNotFound = 37;
constexpr int16_t kErrCredentials = 38;
constexpr int16_t kErrTooManyTables = 94;
constexpr int16_t kErrNotSupported = 117;
// The bit of the rights word that asks for a table alone, the 256 of TdbSessOpenTable's flags.
constexpr uint16_t kRightExclusive = 256;
// Reported by TdbSessGetDefaultNetParams as the server timeout; TdbSessSetNetParams does not read
// that field back.
constexpr int32_t kDefaultServerTimeoutMs = 30000;
// The password callback's buffer is 4 * 80 + 1 = 321 bytes: 80 characters of up to four UTF-8
// bytes each, plus the NUL.
constexpr size_t kMaxPasswordChars = 80;

// "database@server": a server part without path delimiters after the last "@".
bool NamesServer(std::u16string_view location) {
  // The last "@" decides: "db@srv" names a server, while "C:/a@b/db" does not, because a "/"
  // follows that "@". A location with no "@", or one that ends in "@", is local.
  size_t at = location.rfind(u'@');
  if (at == std::u16string_view::npos || at + 1 == location.size()) return false;
  return location.substr(at + 1).find_first_of(u"/\\") == std::u16string_view::npos;
}

template <size_t N>
void CopyWide(const std::u16string& text, uint16_t (&field)[N]) {
  // At most N - 1 units are copied and a 0 is always written after them: StationName has N = 41,
  // so a 50-unit name keeps its first 40 units.
  size_t length = std::min(text.size(), N - 1);
  std::copy_n(text.begin(), length, field);
  field[length] = 0;
}

template <size_t N>
std::u16string ReadWide(const uint16_t (&field)[N]) {
  std::u16string text;
  // Reading stops at the first 0 or after N - 1 units, so the field's last unit is never read even
  // when the field has no terminator.
  for (size_t i = 0; i < N - 1 && field[i] != 0; ++i) text.push_back(char16_t(field[i]));
  return text;
}

// Success or one failure code for every failure.
int16_t OrCode(int16_t result, int16_t failure) { return result < 0 ? failure : result; }

}  // namespace

extern "C" {

// A server location is refused before any session exists. For a local one the handle or the
// failure code comes from CreateLocalSession, and any exception becomes -53.
int16_t TdbSessCreate(const char* location) {
  try {
    if (NamesServer(FromC(location))) return kNoServer;
    return TSessionList::Instance().CreateLocalSession();
  } catch (...) {
    return kCannotCreateSession;
  }
}

int16_t TdbSessDelete(int16_t sess) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession&) -> int16_t {
    // Statements go first, then cursors, then the session itself, so no statement or table handle
    // is left naming a deleted session.
    DeleteSessionStatements(sess);
    DeleteSessionCursors(sess);
    TSessionList::Instance().DeleteSession(sess);
    return 0;
  });
}

int16_t TdbSessGetDefaultNetParams(int16_t sess, TdbNetParams* params) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // A null `params` answers -53. Otherwise the structure is zeroed first, so the unused units
    // after each copied text are 0.
    if (params == nullptr) return kCannotCreateSession;
    TTdbServices& services = session.GetServices();
    *params = {};
    CopyWide(services.GetNetDrv(), params->NetDrv);
    CopyWide(services.GetIDName(), params->StationName);
    CopyWide(services.GetGetCD(), params->ReadOnlyDirs);
    CopyWide(services.GetPrivateDir(), params->PrivateDir);
    params->StationNo = services.GetStation();
    // The timeout is always this fixed 30000 ms, whatever the session holds.
    params->ServerTimeout = kDefaultServerTimeoutMs;
    return 0;
  });
}

int16_t TdbSessSetNetParams(int16_t sess, const TdbNetParams* params) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // A null `params` answers -53. The station number and the texts are stored before the private
    // directory is created.
    if (params == nullptr) return kCannotCreateSession;
    TTdbServices& services = session.GetServices();
    services.SetStation(params->StationNo);
    services.SetIDName(ReadWide(params->StationName));
    services.SetGetCD(ReadWide(params->ReadOnlyDirs));
    services.SetNetDrv(ReadWide(params->NetDrv));
    std::u16string privateDir = ReadWide(params->PrivateDir);
    services.SetPrivateDir(privateDir);
    if (!privateDir.empty()) {
      std::error_code ignored;
      // The directory is made together with any missing parents; the error is deliberately
      // ignored, so a directory that cannot be made does not fail the call.
      std::filesystem::create_directories(std::filesystem::path(TdbUtf16ToUtf8(privateDir)), ignored);
    }
    return 0;
  });
}

int16_t TdbSessSetPasswordCallback(int16_t sess, TdbPasswordCallback callback, void* userData) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // A null callback removes any callback set earlier, and the call answers 0.
    if (callback == nullptr) {
      session.GetServices().SetPasswordCallback({});
      return 0;
    }
    session.GetServices().SetPasswordCallback(
        [callback, userData](uint16_t sessHdl, std::u16string_view tableName, std::u16string& key) {
          std::string buffer(4 * kMaxPasswordChars + 1, '\0');
          std::string name = TdbUtf16ToUtf8(tableName);
          if (callback(int16_t(sessHdl), name.c_str(), buffer.data(), int32_t(buffer.size()), userData) == 0)
            return false;
          // The last byte is forced to NUL, so a callback that fills all 321 bytes without a
          // terminator still gives a terminated key before it is converted to UTF-16.
          buffer.back() = '\0';
          key = TdbUtf8ToUtf16(buffer.c_str());
          return true;
        });
    return 0;
  });
}

int16_t TdbSessSetSystemSettings(int16_t sess, int32_t indexPageSize, int32_t blobBlockSize) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // Both values are cast to unsigned without checks, so a negative size becomes a very large
    // one.
    session.GetServices().DefIndPageSize = uint32_t(indexPageSize);
    session.GetServices().DefBlobBlockSize = uint32_t(blobBlockSize);
    return 0;
  });
}

int16_t TdbSessOpenDb(int16_t sess, const char* location, const char* /*userName*/, const char* password,
                      int32_t cacheSizeKB, int32_t flags) {
  return WithSession(sess, kCannotCreateSession, [&](TTdbLocalSession& session) -> int16_t {
    TTdbCatalog& catalog = session.GetCatalog();
    // The location, key and flag bits are all stored on the catalogue before OpenDb, which opens
    // the database with them; `userName` is never read.
    catalog.SetLocation(FromC(location));
    catalog.SetKey(FromC(password));
    catalog.SetReadOnly((flags & 1) != 0);
    catalog.SetExclusive((flags & 2) != 0);
    catalog.SetDeepFlush((flags & 4) != 0);
    catalog.SetSharedReadOnly((flags & 8) != 0);
    catalog.SetCacheSize(cacheSizeKB);
    int16_t result = session.OpenDb();
    if (result >= 0) return int16_t(0);
    // Only the negated engine errors 37 and 38 become -58; every other negative result becomes
    // -53, and every nonnegative result answers 0.
    if (result == -kErrFileNotFound || result == -kErrCredentials) return kDatabaseNotFound;
    return kCannotCreateSession;
  });
}

int16_t TdbSessGetDbInfo(int16_t sess, TdbDbInfo* info) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // A null `info` answers kEngineError once the handle has been checked.
    if (info == nullptr) return kEngineError;
    info->ManagementLevel = session.GetCatalog().GetManagementLevel();
    info->EncryptionMethod = session.GetCatalog().GetDbEncryptionMethod();
    return 0;
  });
}

int16_t TdbSessSetSettings(int16_t sess, int32_t caseSensitive, int32_t /*caretSwitch*/, int32_t autoCreateIndexes,
                           int32_t lockingTimeout) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // `caretSwitch` is accepted and never read; the other three values are stored on the session's
    // services.
    TTdbServices& services = session.GetServices();
    services.SetCaseSensitive(caseSensitive != 0);
    services.SetAutoCreateIndexes(autoCreateIndexes != 0);
    services.SetLockingTimeout(lockingTimeout);
    return 0;
  });
}

int16_t TdbSessSetLogLevel(int16_t sess, int16_t level) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // A negative SetLogLevel result becomes kEngineError; a nonnegative one is passed on
    // unchanged.
    return OrCode(session.GetServices().SetLogLevel(level), kEngineError);
  });
}

int16_t TdbSessIsSingleFile(int16_t sess) {
  return WithSession(sess, kEngineError,
                     [&](TTdbLocalSession& session) -> int16_t { return session.GetCatalog().GetIsSingleFile() ? 1 : 0; });
}

int16_t TdbSessCloseDb(int16_t sess) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // Same order as TdbSessDelete: statements, then cursors, then the database; the session itself
    // stays usable.
    DeleteSessionStatements(sess);
    DeleteSessionCursors(sess);
    session.CloseDb();
    return 0;
  });
}

// The two readers of the last error must not clear it: no WithSession here.
int16_t TdbSessGetLastError(int16_t sess, int16_t* code, char* message, int32_t size) {
  // The outputs are cleared before the lookup, so an invalid session leaves *code at 0 and the
  // message empty.
  if (code != nullptr) *code = 0;
  ToC(std::string_view(), message, size);
  int16_t failure = 0;
  TTdbLocalSession* session = FindLocalSession(sess, failure);
  if (session == nullptr) return failure;
  // The stored engine code is negated: an engine error 38 reads back as -38.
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
  // The position is clamped to 32767, so a large position such as 40000 can never read as a
  // negative failure code.
  return int16_t(std::min<uint16_t>(session->GetServices().GetLastErrorPos(), INT16_MAX));
}

int16_t TdbSessBeginTransaction(int16_t sess) {
  return WithSession(sess, kTransactionFailed, [&](TTdbLocalSession& session) -> int16_t {
    // Any negative engine result becomes -63. End and Cancel make the same EndTransaction call,
    // with true for End and false for Cancel.
    return OrCode(session.GetCatalog().BeginTransaction(), kTransactionFailed);
  });
}

int16_t TdbSessEndTransaction(int16_t sess) {
  return WithSession(sess, kTransactionFailed, [&](TTdbLocalSession& session) -> int16_t {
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

int16_t TdbSessFindRltnHdl(int16_t sess, const char* tableName) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    int16_t rltnIdx = session.GetCatalog().FindRltnIdx(FromC(tableName));
    // 0 means no open relation of that name, not a failure code.
    return rltnIdx > 0 ? int16_t(session.GetCatalog().CalcRltnHdl(TTdbRltnIdx(rltnIdx))) : int16_t(0);
  });
}

int16_t TdbSessOpenTable(int16_t sess, const char* tableName, const char* key, int32_t flags) {
  return WithSession(sess, 0, [&](TTdbLocalSession& session) -> int16_t {
    TTdbCatalog& catalog = session.GetCatalog();
    std::u16string name = FromC(tableName);
    // The flags are narrowed to 16 bits, and 0 is replaced by RightsAllAccess; flags of 256 ask
    // for the table alone while keeping only that bit as its rights.
    uint16_t rights = uint16_t(flags) != 0 ? uint16_t(flags) : TTdbCatalog::RightsAllAccess;
    // A container holds its tables in one file: none can be held alone unless the
    // whole database is.
    if ((rights & kRightExclusive) != 0 && !catalog.GetExclusive() && catalog.GetIsSingleFile()) {
      // The refusal is recorded as engine error kErrNotSupported with the table name, so
      // TdbSessGetLastError can report it, and the call answers kEngineError.
      session.GetServices().SetLastError(kErrNotSupported, {name, u"Exlusive"});
      return kEngineError;
    }
    int16_t rltnIdx = 0;
    try {
      rltnIdx = catalog.AddTable(name, FromC(key), rights, false);
    } catch (const ETdbEngine& e) {
      // An engine exception from AddTable is recorded in the session's last-error record, and
      // SetLastError's answer takes the index's place for the mapping below.
      rltnIdx = session.GetServices().SetLastError(e);
    }
    // A positive index becomes a relation handle; -94 becomes kOutOfMemory, -38 becomes -12, and
    // anything else, 0 included, becomes -1.
    if (rltnIdx > 0) return int16_t(catalog.CalcRltnHdl(TTdbRltnIdx(rltnIdx)));
    if (rltnIdx == -kErrTooManyTables) return kOutOfMemory;
    if (rltnIdx == -kErrCredentials) return kWrongPassword;
    return kCannotOpenTable;
  });
}

int16_t TdbSessCreateDatabase(int16_t sess, const char* location, int32_t databaseType, int32_t managed,
                              int32_t encryptionMethod, const char* password) {
  return WithSession(sess, kCannotCreateFile, [&](TTdbLocalSession& session) -> int16_t {
    // Type 1 selects a single file and any other type a directory; any nonzero `managed` selects
    // managed; the encryption number is cast to the engine's enumeration unchecked.
    int16_t result = session.CreateDatabase(databaseType == 1 ? dbtSingleFile : dbtDbDirectory, FromC(location),
                                            managed != 0 ? tmlManaged : tmlUnmanaged,
                                            TdwEncryptionMethod(encryptionMethod), FromC(password));
    return OrCode(result, kCannotCreateFile);
  });
}

int16_t TdbSessDeleteDatabase(int16_t sess, const char* location, const char* password) {
  return WithSession(sess, kDatabaseNotFound, [&](TTdbLocalSession& session) -> int16_t {
    // Every negative result from DeleteDatabase answers -58.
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
    // Each name is followed by "\n"; the count covers every table, even when the text was cut to
    // fit `size`, and is capped at 32767.
    for (const std::u16string& table : tables) joined.append(table).append(u"\n");
    ToC(joined, names, size);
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
    int16_t rltnIdx = catalog.FindRltnIdx(name);
    // A table that is not open is first opened with all rights and an empty key, so that
    // DeleteTable has a relation index; when that open fails the call answers -51.
    if (rltnIdx <= 0) rltnIdx = catalog.OpenTable(name, u"", TTdbCatalog::RightsAllAccess, false, false, false);
    if (rltnIdx <= 0) return kCannotDeleteTable;
    return OrCode(catalog.DeleteTable(TTdbRltnIdx(rltnIdx)), kCannotDeleteTable);
  });
}

int16_t TdbSessCloseUnneededTables(int16_t sess) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // Asks the catalogue to close the tables it does not need; whatever it does, the answer is 0
    // once the handle is valid.
    session.GetCatalog().CloseUnneededTables(false, false);
    return 0;
  });
}

}  // extern "C"
