// The database component: the connect and disconnect steps over the session
// procedures of the call interface, the setters' rules and the process-wide list
// of database components. Relies on the call interface for every engine access
// and on the engine's RaiseEngineError for the texts of its failures.
#include "TdbDatabase.h"

#include "TdbCall.h"
#include "TdbCallErrors.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tdbc {

namespace {

// Every database component of the process.
struct TDatabaseList {
  std::mutex Sync;
  std::vector<TTdbDatabase*> Items;
};

TDatabaseList& Databases() {
  static TDatabaseList list;
  return list;
}

constexpr std::int32_t kOpenReadOnly = 1;
constexpr std::int32_t kOpenExclusive = 2;
constexpr std::int32_t kOpenDeepFlush = 4;
constexpr std::int32_t kOpenSharedReadOnly = 8;
constexpr std::int16_t kDatabaseNotFound = -58;
// The engine's reason for a key that does not decipher the database.
constexpr std::int16_t kReasonWrongPassword = -38;

std::string Utf8(std::u16string_view text) { return tdb::TdbUtf16ToUtf8(text); }

void CopyWide(std::u16string_view text, std::uint16_t* target, std::size_t capacity) {
  const std::size_t count = std::min(text.size(), capacity - 1);
  std::copy_n(text.begin(), count, target);
  target[count] = 0;
}

}  // namespace

bool SameDatabaseName(std::u16string_view a, std::u16string_view b) { return db::SameText(a, b); }

std::uint16_t TableRightsWord(std::uint16_t accessRights, bool exclusive, bool deepFlush) {
  std::uint16_t word = 63728u + (accessRights & kAllAccessRights);
  if (exclusive) word += 256;
  if (deepFlush) word += 512;
  return word;
}

TTdbDatabase::TTdbDatabase() {
  TDatabaseList& list = Databases();
  std::lock_guard guard(list.Sync);
  list.Items.push_back(this);
}

TTdbDatabase::~TTdbDatabase() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; the session is gone either way.
  }
  TDatabaseList& list = Databases();
  std::lock_guard guard(list.Sync);
  std::erase(list.Items, this);
}

TTdbDatabase* TTdbDatabase::FindDatabase(std::u16string_view name) {
  TDatabaseList& list = Databases();
  std::lock_guard guard(list.Sync);
  TTdbDatabase* found = nullptr;
  for (TTdbDatabase* item : list.Items) {
    if (!SameDatabaseName(item->FDatabaseName, name)) continue;
    if (found) db::DatabaseErrorFmt(u"Database name \"%s\" is not unique", {name});
    found = item;
  }
  return found;
}

void TTdbDatabase::CheckConnected() const {
  if (FSessionHdl <= 0) db::DatabaseError(SDisconnected);
}

void TTdbDatabase::CheckDisconnectedFor(std::u16string_view message) const {
  if (FSessionHdl > 0) db::DatabaseError(message);
}

void TTdbDatabase::SetDatabaseName(std::u16string_view value) {
  CheckDisconnectedFor(SNameChangeConnected);
  FDatabaseName = value;
}

void TTdbDatabase::SetLocation(std::u16string_view value) {
  CheckDisconnectedFor(SLocationChangeConnected);
  FLocation = value;
}

void TTdbDatabase::SetPrivateDir(std::u16string_view value) {
  CheckDisconnectedFor(SPrivateDirChangeConnected);
  FPrivateDir = value;
}

void TTdbDatabase::SetName(std::u16string_view name) {
  TCustomConnection::SetName(name);
  if (FDatabaseName.empty()) FDatabaseName = name;
}

// A setting the open depends on: a change closes the connection first.
void TTdbDatabase::ChangeOpenSetting(bool& setting, bool value) {
  if (setting == value) return;
  Close();
  setting = value;
}

void TTdbDatabase::SetDatabaseType(TTdbDatabaseType value) {
  if (FDatabaseType == value) return;
  Close();
  FDatabaseType = value;
}

void TTdbDatabase::SetIndexPageSize(std::int32_t value) {
  FIndexPageSize = value;
  if (GetConnected()) TdbSessSetSystemSettings(FSessionHdl, FIndexPageSize, FBlobBlockSize);
}

void TTdbDatabase::SetBlobBlockSize(std::int32_t value) {
  FBlobBlockSize = value;
  if (GetConnected()) TdbSessSetSystemSettings(FSessionHdl, FIndexPageSize, FBlobBlockSize);
}

void TTdbDatabase::SendSettings() {
  tdb::CheckEngineResult(TdbSessSetSettings(FSessionHdl, FCaseSensitive, FCaretSwitch, FAutoCreateIndexes,
                                            FLockingTimeout),
                         FSessionHdl, u"Setting database properties");
  tdb::CheckEngineResult(TdbSessSetLogLevel(FSessionHdl, std::int16_t(FLogLevel)), FSessionHdl,
                         u"Setting database properties");
}

void TTdbDatabase::SetCaseSensitive(bool value) {
  FCaseSensitive = value;
  if (GetConnected()) SendSettings();
}

void TTdbDatabase::SetCaretSwitch(bool value) {
  FCaretSwitch = value;
  if (GetConnected()) SendSettings();
}

void TTdbDatabase::SetAutoCreateIndexes(bool value) {
  FAutoCreateIndexes = value;
  if (GetConnected()) SendSettings();
}

void TTdbDatabase::SetLogLevel(std::int32_t value) {
  FLogLevel = value;
  if (GetConnected()) TdbSessSetLogLevel(FSessionHdl, std::int16_t(value));
}

std::int16_t TTdbDatabase::OpenDatabase(std::int32_t flags) {
  return TdbSessOpenDb(FSessionHdl, Utf8(FLocation).c_str(), Utf8(FUserName).c_str(), Utf8(FPassword).c_str(),
                       FCacheSize, flags);
}

// Raises the failure of a connect step after deleting the session. The engine's
// own message is read first: once the session is deleted nobody can tell why.
// A key that does not decipher the database is reported with the engine's words,
// not as a database that is not there.
void TTdbDatabase::FailConnect(std::u16string_view context, std::int16_t code) {
  const tdb::TLastError last = tdb::QueryLastError(FSessionHdl);
  TdbSessDelete(FSessionHdl);
  const std::int16_t session = FSessionHdl;
  FSessionHdl = 0;
  if (code == kDatabaseNotFound && last.Reason == kReasonWrongPassword) code = -100;
  tdb::RaiseEngineError(session, context, code, [&](std::int16_t) { return last; });
}

void TTdbDatabase::DoConnect() {
  {
    TDatabaseList& list = Databases();
    std::lock_guard guard(list.Sync);
    for (TTdbDatabase* other : list.Items) {
      if (other != this && other->FSessionHdl > 0 && SameDatabaseName(other->FDatabaseName, FDatabaseName))
        db::DatabaseErrorFmt(SDuplicateDatabaseName, {FDatabaseName});
    }
  }
  const std::u16string locationContext = tdb::TdbFormat(u"Connecting to database \"%s\"", {FLocation});
  const std::int16_t session = TdbSessCreate(Utf8(FLocation).c_str());
  // A failed create leaves no session to ask for details: 0 stands for none.
  if (session < 0) tdb::RaiseEngineError(0, locationContext, session, [](std::int16_t) { return tdb::TLastError{}; });
  FSessionHdl = session;

  TdbNetParams net{};
  TdbSessGetDefaultNetParams(FSessionHdl, &net);
  net.NetDrv[0] = 0;
  CopyWide(FPrivateDir, net.PrivateDir, std::size(net.PrivateDir));
  // An empty station name keeps the session's own: the engine identifies its
  // users (and their locks) by it.
  if (!FConnectionName.empty()) CopyWide(FConnectionName, net.StationName, std::size(net.StationName));
  FConnectionId = net.StationNo;
  if (FServerTimeout != 0) net.ServerTimeout = FServerTimeout;
  else FServerTimeout = net.ServerTimeout;
  TdbSessSetNetParams(FSessionHdl, &net);
  TdbSessSetPasswordCallback(FSessionHdl, &TTdbDatabase::PasswordCallback, this);
  TdbSessSetSystemSettings(FSessionHdl, FIndexPageSize, FBlobBlockSize);

  std::int32_t flags = (FReadOnly ? kOpenReadOnly : 0) | (FExclusive ? kOpenExclusive : 0) |
                       (FFlushMode == tfmSecure ? kOpenDeepFlush : 0) |
                       (FSharedReadOnly ? kOpenSharedReadOnly : 0);
  std::int16_t result = OpenDatabase(flags);
  // A file that cannot be opened for writing is opened read-only and exclusive,
  // but never a database whose key was wrong: that would lock others out of it
  // for nothing.
  if (result == kDatabaseNotFound && !FReadOnly && !FExclusive &&
      tdb::QueryLastError(FSessionHdl).Reason != kReasonWrongPassword &&
      OpenDatabase(flags | kOpenReadOnly | kOpenExclusive) == 0) {
    FReadOnly = true;  // directly: the setters would close the connection
    FExclusive = true;
    result = 0;
  }
  if (result != 0) FailConnect(tdb::TdbFormat(u"Opening database \"%s\"", {FLocation}), result);

  TdbDbInfo info{};
  if (TdbSessGetDbInfo(FSessionHdl, &info) == 0) {
    FManagementLevel = info.ManagementLevel ? tmlManaged : tmlUnmanaged;
    FEncryptionMethod = TTdbEncryptionMethod(std::clamp(info.EncryptionMethod, 0, int(temRijndael)));
  }
  SendSettings();
  FDatabaseType = TdbSessIsSingleFile(FSessionHdl) == 1 ? dbtSingleFile : dbtDirectory;
}

int TTdbDatabase::PasswordCallback(std::int16_t, const char* tableName, char* key, std::int32_t keySize, void* self) {
  std::u16string answer;
  if (!static_cast<TTdbDatabase*>(self)->AskPassword(tdb::TdbUtf8ToUtf16(tableName), answer)) return 0;
  const std::string utf8 = Utf8(answer.substr(0, 80));
  if (keySize <= 0) return 0;
  const std::size_t count = std::min(utf8.size(), std::size_t(keySize - 1));
  std::memcpy(key, utf8.data(), count);
  key[count] = '\0';
  return 1;
}

// The database's Password first (once per table in a row of asks), then the
// OnPassword handler, for as long as it asks to retry.
bool TTdbDatabase::AskPassword(std::u16string_view tableName, std::u16string& key) {
  if (FPasswordOfferedFor != tableName && !FPassword.empty()) {
    FPasswordOfferedFor = tableName;
    key = FPassword;
    return true;
  }
  FPasswordOfferedFor.clear();
  if (!OnPassword) return false;
  bool retry = false;
  key.clear();
  OnPassword(nullptr, tableName, key, retry);
  return retry;
}

void TTdbDatabase::DoDisconnect() {
  CloseDataSets();
  if (FSessionHdl <= 0) return;
  TdbSessCloseDb(FSessionHdl);
  TdbSessDelete(FSessionHdl);
  FSessionHdl = 0;
}

void TTdbDatabase::CloseDataSets() {
  for (int i = GetDataSetCount() - 1; i >= 0; --i) GetDataSet(i)->Close();
}

void TTdbDatabase::StartTransaction() {
  CheckConnected();
  tdb::CheckEngineResult(TdbSessBeginTransaction(FSessionHdl), FSessionHdl, u"Starting transaction");
}

void TTdbDatabase::Commit() {
  CheckConnected();
  tdb::CheckEngineResult(TdbSessEndTransaction(FSessionHdl), FSessionHdl, u"Committing transaction");
}

void TTdbDatabase::Rollback() {
  CheckConnected();
  tdb::CheckEngineResult(TdbSessCancelTransaction(FSessionHdl), FSessionHdl, u"Rolling-back transaction");
}

bool TTdbDatabase::InTransaction() {
  if (!GetConnected()) return false;
  const std::int16_t level = TdbSessGetIsolationLevel(FSessionHdl);
  tdb::CheckEngineResult(level, FSessionHdl, u"Checking transaction state");
  return level > 0;
}

std::vector<std::u16string> TTdbDatabase::GetTableNames() {
  const bool wasConnected = GetConnected();
  if (!wasConnected) Open();
  std::vector<std::u16string> names;
  try {
    // Sized from the count the engine gives, so that no name is cut off.
    std::string buffer(4096, '\0');
    for (;;) {
      const std::int16_t count = TdbSessGetTableNames(FSessionHdl, buffer.data(), std::int32_t(buffer.size()));
      tdb::CheckEngineResult(count, FSessionHdl, u"Reading table names");
      const std::size_t used = std::strlen(buffer.c_str());
      if (used + 1 < buffer.size() || buffer.size() >= (1u << 24)) break;
      buffer.assign(buffer.size() * 4, '\0');
    }
    std::u16string all = tdb::TdbUtf8ToUtf16(buffer.c_str());
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find_first_of(u"\n;", start);
      if (end == std::u16string::npos) end = all.size();
      if (end > start) names.emplace_back(all.substr(start, end - start));
      start = end + 1;
    }
  } catch (...) {
    if (!wasConnected) Close();
    throw;
  }
  if (!wasConnected) Close();
  return names;
}

std::int16_t TTdbDatabase::OpenTable(std::u16string_view tableName, std::u16string_view key, bool exclusive,
                                     std::uint16_t accessRights, TTdbFlushMode flushMode) {
  CheckConnected();
  const std::string name = Utf8(tableName);
  const std::int16_t open = TdbSessFindRltnHdl(FSessionHdl, name.c_str());
  if (open > 0) return open;
  const bool deepFlush = flushMode == tfmSecure || (flushMode == tfmDefault && FFlushMode == tfmSecure);
  const std::uint16_t rights = TableRightsWord(accessRights, exclusive || FExclusive, deepFlush);
  std::int16_t result = TdbSessOpenTable(FSessionHdl, name.c_str(), Utf8(key).c_str(), rights);
  if (result == -2) {
    TdbSessCloseUnneededTables(FSessionHdl);
    result = TdbSessOpenTable(FSessionHdl, name.c_str(), Utf8(key).c_str(), rights);
  }
  tdb::CheckEngineResult(result, FSessionHdl, tdb::TdbFormat(u"Opening table \"%s\"", {tableName}));
  return result;
}

}  // namespace tdbc
