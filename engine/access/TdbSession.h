// Sessions: one connection of a client to one database.
//
// A local session owns the services object that carries its settings, last error
// and file systems, and the catalogue of the database it has open. It decides from
// a location whether the database is a single container file (".tdbd") or a
// directory of table files, binds the file systems through the page manager's
// process-wide registry (two sessions of one process opening the same location
// share one registered file system), and creates and deletes databases.
// Sessions are numbered by small handles (1 to 100, reused) in the process-wide
// session list, so that callers can name them without holding pointers.
//
// The procedural language's objects are not part of this build: calculations and
// conditions of that kind are answered with nothing.
//
// Ownership and threads: the session list owns its sessions and may be used from
// any thread (every operation holds its mutex); a session is used by one thread at
// a time. The page manager is borrowed and outlives every session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "TdbCatalog.h"
#include "TdbServices.h"

namespace tdb {

class TTdbSession {
 public:
  virtual ~TTdbSession() = default;
  virtual bool GetIsOpen() const = 0;
  virtual int16_t Initialize(int16_t sessionHdl) = 0;
  virtual void Uninitialize() = 0;
  int32_t GetConnectionId() const { return FConnectionId; }

 protected:
  int32_t FConnectionId = -1;
};

class TTdbLocalSession : public TTdbSession {
 public:
  // The text the control file of a directory database holds (no line end).
  static constexpr const char* ControlFileText = "ZazuzEV database control file for directory-based database";
  static constexpr int32_t NewContainerPageSize = 8192;
  static constexpr int16_t SystemTableLevel = 6;

  explicit TTdbLocalSession(TTdbPageManager& pageManager = TTdbPageManager::Instance());
  ~TTdbLocalSession() override;

  bool GetIsOpen() const override;
  int16_t Initialize(int16_t sessionHdl) override;
  void Uninitialize() override;

  TTdbServices& GetServices() { return *FServices; }
  TTdbCatalog& GetCatalog() { return *FCatalog; }
  int16_t GetHandle() const { return FHandle; }

  // Opens the database at the catalogue's location with the catalogue's open mode:
  // 0, -37 (no database there), -130 (the container is held exclusively by another
  // session or process, or exclusive access is asked while it is in use) or the
  // code of the failure opening the catalogue. A failure
  // leaves the session closed with no file system bound or registered.
  int16_t OpenDb();
  int16_t CloseDb();
  // A new, empty database: 0, or -72 when something exists under the name, -37
  // when it cannot be made. A managed database gets its two system tables.
  int16_t CreateDatabase(TTdbDatabaseType databaseType, const std::u16string& databaseName,
                         TTdbManagementLevel managementLevel, TdwEncryptionMethod encryptionMethod,
                         const std::u16string& key);
  // Deletes a database with all its tables. Only a container file or a directory
  // with its control file counts as a database; any other path is refused (-37).
  int16_t DeleteDatabase(const std::u16string& databasePath, const std::u16string& key);
  // A copy of the open database as a new database of `databaseType` at
  // `targetLocation` (a single file gets ".tdbd" when it has no extension): every
  // table's files, each table copied under its read lock. 0, -72 when something
  // exists there, -37 when it cannot be made, or the code of the table that
  // could not be copied; a failed backup leaves nothing at the target.
  int16_t BackupDatabase(const std::u16string& targetLocation, TTdbDatabaseType databaseType);
  // Set by another thread (the user interface) to stop a running operation.
  void RequestBreak() { FServices->RequestBreak(); }
  bool UserBreak() { return FServices->TakeBreak(); }

  // Where a location leads: the database kind and the path it is opened under.
  struct TLocation {
    TTdbDatabaseType Type = dbtDbDirectory;
    std::u16string Path;
  };
  // -37 (recorded) for a missing location with an extension or an empty one.
  int16_t ResolveLocation(const std::u16string& location, TLocation& resolved);
  static std::u16string ControlFileName(const std::u16string& directory);

 private:
  void CloseServices();
  int16_t BindFileSystems(const TLocation& location);
  int16_t CreateSystemTables(TdwEncryptionMethod encryptionMethod, const std::u16string& key);
  // An empty container file or directory database at `name` (completed as
  // CreateDatabase does): 0, -72 or -37.
  int16_t MakeEmptyDatabase(TTdbDatabaseType databaseType, std::u16string& name);

  TTdbPageManager& FPageManager;
  int16_t FHandle = 0;
  std::unique_ptr<TTdbServices> FServices;
  std::unique_ptr<TTdbCatalog> FCatalog;
  // Registry references this session holds.
  TdwFileSystem* FDataFileSystem = nullptr;
  TdwFileSystem* FOSFileSystem = nullptr;
  std::u16string FContainerInUse;  // the container this session counts as a user of
};

// The process-wide list of sessions; position p holds handle p + 1.
class TSessionList {
 public:
  static constexpr int32_t MaxSessions = 100;
  static TSessionList& Instance();
  ~TSessionList();

  // The new handle (the first free position, else appended), or -1 when full.
  int16_t AddSession(std::unique_ptr<TTdbSession> item);
  // Adds a local session and initialises it: its handle, or -53 when the list is full.
  int16_t CreateLocalSession();
  void DeleteSession(int16_t sessHdl);
  bool ExistsSessionHdl(int16_t sessHdl);
  TTdbSession* GetSession(int16_t sessHdl);
  bool ValidSessionHdl(int16_t sessHdl);
  int32_t GetCount();

  // The sessions of this process that use a container share the first one's open:
  // one that holds it alone, or asks for it alone while it is in use, or wants to
  // write into a container opened for reading, is refused (false) instead of
  // silently getting the first one's mode.
  bool UseContainer(const std::u16string& location, bool exclusive, bool readOnly);
  void LeaveContainer(const std::u16string& location);

 private:
  std::recursive_mutex FCriticalSection;
  std::vector<std::unique_ptr<TTdbSession>> FSessions;
  struct TContainerUse {
    bool Exclusive = false;
    bool ReadOnly = false;
    int32_t Users = 0;
  };
  std::map<std::u16string, TContainerUse> FContainers;
};

}  // namespace tdb
