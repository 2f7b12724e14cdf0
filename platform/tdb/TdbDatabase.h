// The database component: one engine session with one open database, found by
// datasets through its DatabaseName.
//
// TTdbDatabase carries the open settings, creates the session through the call
// interface on Connected := true (the connect steps: duplicate-name check,
// session, network parameters, system settings, open flags, database info,
// settings) and deletes it on disconnect after closing its datasets. Every
// instance is in one process-wide list, which answers the lookup of a database
// by name for datasets and the duplicate-name check; both compare names the same
// way (SameDatabaseName).
//
// Ownership: the component owns its session; datasets register as clients and
// must unregister (close) before it goes. GUI thread only, apart from the list,
// which any thread may search.
#pragma once

#include "DB.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tdbc {

enum TTdbFlushMode : std::uint8_t { tfmDefault, tfmSecure, tfmFast };
enum TTdbDatabaseType : std::uint8_t { dbtDirectory, dbtSingleFile };
enum TTdbManagementLevel : std::uint8_t { tmlUnmanaged, tmlManaged };
enum TTdbEncryptionMethod : std::uint8_t {
  temDefault, temNone, temProtection, temClassic, temFastEncrypt, temBlowfish, temRijndael
};
enum TTdbTransIsolation : std::uint8_t { ttiDirtyRead, ttiReadCommitted, ttiRepeatableRead };
// Access rights asked for when opening a table.
enum TTdbAccessRight : std::uint16_t { tarAppend = 1, tarEdit = 2, tarDelete = 4, tarIndex = 8 };
constexpr std::uint16_t kAllAccessRights = tarAppend | tarEdit | tarDelete | tarIndex;

inline constexpr std::u16string_view SDisconnected = u"Cannot perform this action on a disconnected database";
inline constexpr std::u16string_view SDuplicateDatabaseName = u"Duplicate database name: \"%s\"";
inline constexpr std::u16string_view SNameChangeConnected = u"Cannot change the database name when connected";
inline constexpr std::u16string_view SLocationChangeConnected = u"Cannot change location while database is open";
inline constexpr std::u16string_view SPrivateDirChangeConnected =
    u"Cannot change private directory while database is open";

// How database names are compared everywhere (duplicates and lookups): without
// regard to case, so that "Db" and "DB" are one name.
bool SameDatabaseName(std::u16string_view a, std::u16string_view b);

// The rights word the engine takes for opening a table: the fixed high bits,
// the access rights, 256 for exclusive use, 512 for deep flushing. Sixteen
// unsigned bits: the value exceeds what a signed 16-bit number holds.
std::uint16_t TableRightsWord(std::uint16_t accessRights, bool exclusive, bool deepFlush);

class TTdbDatabase : public db::TCustomConnection {
 public:
  TTdbDatabase();
  ~TTdbDatabase() override;

  bool GetConnected() override { return FSessionHdl > 0; }
  std::int16_t GetHandle() const { return FSessionHdl; }

  const std::u16string& GetDatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(std::u16string_view value);
  const std::u16string& GetLocation() const { return FLocation; }
  void SetLocation(std::u16string_view value);
  const std::u16string& GetPrivateDir() const { return FPrivateDir; }
  void SetPrivateDir(std::u16string_view value);
  void SetName(std::u16string_view name) override;

  bool GetExclusive() const { return FExclusive; }
  void SetExclusive(bool value) { ChangeOpenSetting(FExclusive, value); }
  bool GetReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { ChangeOpenSetting(FReadOnly, value); }
  bool GetSharedReadOnly() const { return FSharedReadOnly; }
  void SetSharedReadOnly(bool value) { ChangeOpenSetting(FSharedReadOnly, value); }
  TTdbDatabaseType GetDatabaseType() const { return FDatabaseType; }
  void SetDatabaseType(TTdbDatabaseType value);
  TTdbFlushMode GetFlushMode() const { return FFlushMode; }
  void SetFlushMode(TTdbFlushMode value) { FFlushMode = value; }

  std::int32_t GetIndexPageSize() const { return FIndexPageSize; }
  void SetIndexPageSize(std::int32_t value);
  std::int32_t GetBlobBlockSize() const { return FBlobBlockSize; }
  void SetBlobBlockSize(std::int32_t value);
  bool GetCaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value);
  bool GetCaretSwitch() const { return FCaretSwitch; }
  void SetCaretSwitch(bool value);
  bool GetAutoCreateIndexes() const { return FAutoCreateIndexes; }
  void SetAutoCreateIndexes(bool value);
  std::int32_t GetLogLevel() const { return FLogLevel; }
  void SetLogLevel(std::int32_t value);
  std::int32_t GetCacheSizeKB() const { return FCacheSize; }
  void SetCacheSizeKB(std::int32_t value) { FCacheSize = value; }
  std::int32_t GetLockingTimeout() const { return FLockingTimeout; }
  void SetLockingTimeout(std::int32_t value) { FLockingTimeout = value; }
  std::int32_t GetServerTimeout() const { return FServerTimeout; }
  void SetServerTimeout(std::int32_t value) { FServerTimeout = value; }
  const std::u16string& GetConnectionName() const { return FConnectionName; }
  void SetConnectionName(std::u16string_view value) { FConnectionName = value; }
  std::int32_t GetConnectionId() const { return FConnectionId; }
  const std::u16string& GetUserName() const { return FUserName; }
  void SetUserName(std::u16string_view value) { FUserName = value; }
  const std::u16string& GetPassword() const { return FPassword; }
  void SetPassword(std::u16string_view value) { FPassword = value; }
  TTdbManagementLevel GetManagementLevel() const { return FManagementLevel; }
  TTdbEncryptionMethod GetEncryptionMethod() const { return FEncryptionMethod; }
  TTdbTransIsolation GetTransIsolation() const { return FTransIsolation; }
  void SetTransIsolation(TTdbTransIsolation value) { FTransIsolation = value; }

  // Transactions (connected only).
  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction();  // false while disconnected
  // The database's table names; connects for the question when needed and
  // disconnects again afterwards.
  std::vector<std::u16string> GetTableNames();
  // Opens a table of the session by name (or finds it open): the relation handle.
  std::int16_t OpenTable(std::u16string_view tableName, std::u16string_view key, bool exclusive,
                         std::uint16_t accessRights, TTdbFlushMode flushMode);
  void CloseDataSets();

  // Asked for the key of a table the engine cannot open with the key it has:
  // set Key and Retry to try that key. The engine is first offered the
  // database's own Password (the key its tables are usually enciphered with).
  using TTdbPasswordEvent =
      std::function<void(TTdbDatabase* sender, std::u16string_view tableName, std::u16string& key, bool& retry)>;
  TTdbPasswordEvent OnPassword;

  // The connected or disconnected database named `name`, nullptr when none;
  // raises "Database name "%s" is not unique" when more than one has the name.
  static TTdbDatabase* FindDatabase(std::u16string_view name);

 protected:
  void DoConnect() override;
  void DoDisconnect() override;

 private:
  void CheckConnected() const;
  void CheckDisconnectedFor(std::u16string_view message) const;
  void ChangeOpenSetting(bool& setting, bool value);
  std::int16_t OpenDatabase(std::int32_t flags);
  void SendSettings();
  void FailConnect(std::u16string_view context, std::int16_t code);
  static int PasswordCallback(std::int16_t sess, const char* tableName, char* key, std::int32_t keySize, void* self);
  bool AskPassword(std::u16string_view tableName, std::u16string& key);

  std::int16_t FSessionHdl = 0;
  std::u16string FConnectionName;
  std::int32_t FConnectionId = 0;
  std::u16string FPrivateDir;
  std::u16string FDatabaseName;
  std::u16string FLocation;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FCaseSensitive = false;
  bool FCaretSwitch = false;
  bool FAutoCreateIndexes = true;
  TTdbFlushMode FFlushMode = tfmDefault;
  bool FSharedReadOnly = false;
  TTdbDatabaseType FDatabaseType = dbtDirectory;
  TTdbManagementLevel FManagementLevel = tmlUnmanaged;
  TTdbEncryptionMethod FEncryptionMethod = temDefault;
  std::u16string FUserName;
  std::u16string FPassword;
  std::int32_t FBlobBlockSize = 512;
  std::int32_t FIndexPageSize = 4096;
  TTdbTransIsolation FTransIsolation = ttiDirtyRead;
  std::int32_t FLogLevel = 0;
  std::int32_t FCacheSize = 40960;
  std::int32_t FLockingTimeout = 20000;
  std::int32_t FServerTimeout = 0;
  std::u16string FPasswordOfferedFor;  // the table last offered Password as its key
};

}  // namespace tdbc
