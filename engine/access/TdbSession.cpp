// Sessions: location rules, binding the file systems through the page manager's
// registry, creating and deleting databases, and the process-wide session list.
//
// Relies on the container (its magic tells a single-file database), the
// operating system's file system and the catalogue.
#include "TdbSession.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "TdbSqlCalculation.h"
#include "dwCompoundFile.h"

namespace tdb {

namespace {

namespace fs = std::filesystem;

fs::path PathOf(const std::u16string& name) { return fs::path(TdbUtf16ToUtf8(name)); }
std::u16string NameOf(const fs::path& path) { return TdbUtf8ToUtf16(path.string()); }

// A registry entry is shared; the services only borrow it.
std::shared_ptr<TdwFileSystem> Borrowed(TdwFileSystem* fileSystem) {
  return std::shared_ptr<TdwFileSystem>(fileSystem, [](TdwFileSystem*) {});
}

bool IsContainerFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && TdwCompoundFileIntf::IsCompoundFile(NameOf(path));
}

// The control file a directory database keeps, holding its text and nothing else.
bool IsControlFile(const fs::path& path) {
  const std::string_view expected = TTdbLocalSession::ControlFileText;
  std::ifstream file(path, std::ios::binary);
  std::string content(expected.size() + 1, '\0');
  file.read(content.data(), std::streamsize(content.size()));
  return file.gcount() == std::streamsize(expected.size()) && content.compare(0, expected.size(), expected) == 0;
}

// Opens the container, waiting while another process holds it: its lock bytes
// while it writes, or the whole file while it compresses it or has it alone.
// Each refused open has already tried for a while; it is tried again until
// `timeoutMs` has passed since the first try, as a table's lock is waited for.
void OpenWaiting(TdwCompoundFileIntf& container, int32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::minstd_rand random{std::random_device{}()};
  for (;;) {
    try {
      container.Open();
      return;
    } catch (const EInOutError& e) {
      if (e.GetErrorCode() != int(ERROR_SHARING_VIOLATION) || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 10));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle.

TTdbLocalSession::TTdbLocalSession(TTdbPageManager& pageManager) : FPageManager(pageManager) {}

TTdbLocalSession::~TTdbLocalSession() { Uninitialize(); }

bool TTdbLocalSession::GetIsOpen() const {
  return FServices && FServices->GetDataFileSystem() && FCatalog && FCatalog->IsOpen();
}

int16_t TTdbLocalSession::Initialize(int16_t sessionHdl) {
  FConnectionId = -1;
  FHandle = sessionHdl;
  FServices = std::make_unique<TTdbServices>(uint16_t(sessionHdl));
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int32_t> stations(0, 2147483646);
  int32_t station = 0;
  while (station == 0) station = stations(random);
  FServices->SetStation(station);
  FServices->SetIDName(TTdbRelation::Number(station));
  FConnectionId = station;
  FServices->SetLogLevel(0);
  FServices->SetPrivateDir(u"");
  // Defaults, computed columns and checks stored in SQL syntax.
  InstallSqlExpressions(*FServices);
  FCatalog = std::make_unique<TTdbCatalog>(*FServices, FPageManager);
  return 0;
}

void TTdbLocalSession::Uninitialize() {
  if (FCatalog) CloseDb();
  FCatalog.reset();
  FServices.reset();
}

// ---------------------------------------------------------------------------
// Locations and file systems.

std::u16string TTdbLocalSession::ControlFileName(const std::u16string& directory) {
  fs::path dir = PathOf(directory);
  if (!dir.has_filename()) dir = dir.parent_path();
  return NameOf(dir / (dir.filename().string() + ".tdbd"));
}

int16_t TTdbLocalSession::ResolveLocation(const std::u16string& location, TLocation& resolved) {
  std::error_code error;
  fs::path path = PathOf(location);
  // An empty location would be the working directory: never taken for a database.
  if (location.empty()) return FServices->SetLastError(37, {location});
  if (fs::is_regular_file(path, error)) {
    if (TdwCompoundFileIntf::IsCompoundFile(location)) {
      resolved = {dbtSingleFile, location};
      return 0;
    }
    // Any other file names the directory database it lies in, if its directory is
    // one. A foreign file (a damaged container, a document) is no database: taking
    // its directory instead would seem to open and fail only at the first table.
    const std::u16string directory = NameOf(path.parent_path());
    if (!IsControlFile(PathOf(ControlFileName(directory)))) return FServices->SetLastError(37, {location});
    resolved = {dbtDbDirectory, directory};
    return 0;
  }
  if (fs::is_directory(path, error)) {
    resolved = {dbtDbDirectory, location};
    return 0;
  }
  if (path.has_extension()) return FServices->SetLastError(37, {location});
  resolved = {dbtSingleFile, location + u".tdbd"};
  return 0;
}

int16_t TTdbLocalSession::BindFileSystems(const TLocation& location) {
  const bool single = location.Type == dbtSingleFile;
  const std::u16string osName = single ? std::u16string() : location.Path;
  FOSFileSystem = FPageManager.GetFileSystem(osName);
  if (!FOSFileSystem) {
    FPageManager.AddFileSystem(osName, std::make_unique<TdwOSFileSystem>(single ? u"" : location.Path));
    FOSFileSystem = FPageManager.GetFileSystem(osName);
  }
  FServices->SetOSFileSystem(Borrowed(FOSFileSystem));

  auto& sessions = TSessionList::Instance();
  const bool exclusive = FCatalog->GetExclusive(), readOnly = FCatalog->GetReadOnly();
  FDataFileSystem = FPageManager.GetFileSystem(location.Path);
  if (FDataFileSystem && single) {
    // The container is open in this process already: its open is shared as it is.
    if (!sessions.UseContainer(location.Path, exclusive, readOnly)) {
      FPageManager.ReleaseFileSystem(FDataFileSystem);
      FDataFileSystem = nullptr;
      return FServices->SetLastError(130, {});
    }
    FContainerInUse = location.Path;
  }
  if (!FDataFileSystem) {
    auto container = std::make_unique<TdwCompoundFileIntf>(location.Path);
    container->SetReadOnly(readOnly);
    container->SetExclusive(exclusive);
    try {
      OpenWaiting(*container, FServices->GetEffectiveLockingTimeout());
    } catch (const EInOutError& e) {
      // Another process holds the container alone (or we asked for it alone while
      // it is in use): the same answer as within this process.
      if (e.GetErrorCode() == int(ERROR_SHARING_VIOLATION)) return FServices->SetLastError(130, {});
      return FServices->SetLastError(37, {location.Path});
    } catch (...) {
      return FServices->SetLastError(37, {location.Path});
    }
    FPageManager.AddFileSystem(location.Path, std::move(container));
    FDataFileSystem = FPageManager.GetFileSystem(location.Path);
    if (!FDataFileSystem) return FServices->SetLastError(37, {location.Path});
    sessions.UseContainer(location.Path, exclusive, readOnly);
    FContainerInUse = location.Path;
  }
  FServices->SetDataFileSystem(Borrowed(FDataFileSystem));
  FServices->SetDatabaseType(location.Type);
  const std::u16string lockBase = single ? NameOf(PathOf(location.Path).parent_path()) : location.Path;
  FServices->SetLockFileSystem(std::make_shared<TdwOSFileSystem>(lockBase));
  if (!single) {
    fs::path control = PathOf(ControlFileName(location.Path));
    std::error_code error;
    if (!fs::exists(control, error)) std::ofstream(control, std::ios::binary) << ControlFileText;
  }
  return 0;
}

void TTdbLocalSession::CloseServices() {
  if (!FServices) return;
  FServices->SetDataFileSystem(nullptr);
  FServices->SetOSFileSystem(nullptr);
  if (FServices->GetLockFileSystem()) FServices->GetLockFileSystem()->Close();
  FServices->SetLockFileSystem(nullptr);
  if (FDataFileSystem) FPageManager.ReleaseFileSystem(FDataFileSystem);
  if (FOSFileSystem) FPageManager.ReleaseFileSystem(FOSFileSystem);
  FDataFileSystem = FOSFileSystem = nullptr;
  if (!FContainerInUse.empty()) TSessionList::Instance().LeaveContainer(FContainerInUse);
  FContainerInUse.clear();
}

// ---------------------------------------------------------------------------
// Opening and closing.

int16_t TTdbLocalSession::OpenDb() {
  if (GetIsOpen()) CloseDb();
  TLocation location;
  int16_t result = ResolveLocation(FCatalog->GetLocation(), location);
  if (result >= 0) result = BindFileSystems(location);
  if (result >= 0) {
    try {
      FCatalog->Open();
    } catch (const ETdbEngine& e) {
      result = FServices->GetLastErrorCode() != 0 && e.GetCode() == TdbErrNonCritical
                   ? int16_t(-FServices->GetLastErrorCode())
                   : FServices->SetLastError(e);
    } catch (...) {
      CloseServices();  // nothing stays bound or registered, whatever went wrong
      throw;
    }
  }
  if (result < 0) CloseServices();
  return result < 0 ? result : int16_t(0);
}

int16_t TTdbLocalSession::CloseDb() {
  if (FCatalog) FCatalog->Close();
  CloseServices();
  return 0;
}

// ---------------------------------------------------------------------------
// Creating and deleting databases.

int16_t TTdbLocalSession::CreateSystemTables(TdwEncryptionMethod encryptionMethod, const std::u16string& key) {
  // The key column carries option 16, as every managed database has it.
  const std::vector<TTdbNewColumn> tables = {
      {u"Name", ctWideString, 44}, {u"FileName", ctWideString, 255}, {u"Key", ctWideString, 40, tcoNullable | 16}};
  const std::vector<TTdbNewColumn> columns = {
      {u"Table", ctWideString, 44},          {u"Name", ctWideString, 40},
      {u"DataType", ctInt16, 0},             {u"Param", ctLongInt, 0},
      {u"SelectOfLink", ctWideString, 128},  {u"RangeOrFormula", ctWideString, 128},
      {u"Default", ctWideString, 128}};
  int16_t result =
      FCatalog->CreateTable(u"sys_UserTables", tables, 1000, SystemTableLevel, encryptionMethod, key);
  if (result >= 0)
    result = FCatalog->CreateTable(u"sys_UserColumns", columns, 10000, SystemTableLevel, encryptionMethod, key);
  return result;
}

int16_t TTdbLocalSession::CreateDatabase(TTdbDatabaseType databaseType, const std::u16string& databaseName,
                                         TTdbManagementLevel managementLevel, TdwEncryptionMethod encryptionMethod,
                                         const std::u16string& key) {
  if (GetIsOpen()) throw ETdbEngine::CreateMsg(TdbErrNonCritical, u"Session must not be open to create a new database.");
  std::u16string name = databaseName;
  int16_t result = MakeEmptyDatabase(databaseType, name);
  if (result < 0 || managementLevel != tmlManaged) return result;
  FCatalog->SetLocation(name);
  result = OpenDb();
  if (result < 0) return result;
  result = CreateSystemTables(encryptionMethod, key);
  CloseDb();
  return result < 0 ? result : int16_t(0);
}

int16_t TTdbLocalSession::MakeEmptyDatabase(TTdbDatabaseType databaseType, std::u16string& name) {
  std::error_code error;
  // No name would be the working directory, or a file named only ".tdbd" in it.
  if (name.empty()) return FServices->SetLastError(37, {name});
  if (databaseType == dbtSingleFile && !PathOf(name).has_extension()) name += u".tdbd";
  const fs::path path = PathOf(name);
  // Nothing is ever created over what exists.
  if (fs::exists(path, error)) return FServices->SetLastError(72, {name});
  if (databaseType == dbtSingleFile) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
    try {
      TdwCompoundFileIntf container(name);
      container.SetPageSize(NewContainerPageSize);
      container.NewFile();
    } catch (...) {
      return FServices->SetLastError(37, {name});
    }
  } else {
    if (!fs::create_directories(path, error)) return FServices->SetLastError(37, {name});
    std::ofstream(PathOf(ControlFileName(name)), std::ios::binary) << ControlFileText;
  }
  return 0;
}

int16_t TTdbLocalSession::BackupDatabase(const std::u16string& targetLocation, TTdbDatabaseType databaseType) {
  if (!GetIsOpen()) return FServices->SetLastError(37, {FCatalog->GetLocation()});
  std::u16string name = targetLocation;
  int16_t result = MakeEmptyDatabase(databaseType, name);
  if (result < 0) return result;
  try {
    if (databaseType == dbtSingleFile) {
      TdwCompoundFileIntf container(name);
      container.SetExclusive(true);
      container.Open();
      // One change of the container: a backup that fails leaves it empty.
      container.BeginUpdate();
      try {
        result = FCatalog->CopyTablesTo(container);
      } catch (...) {
        container.EndUpdate(false);
        throw;
      }
      container.EndUpdate(result >= 0);
      container.Close();
    } else {
      TdwOSFileSystem directory(name);
      result = FCatalog->CopyTablesTo(directory);
    }
  } catch (const ETdbEngine& e) {
    result = FServices->SetLastError(e);
  } catch (...) {
    result = FServices->SetLastError(37, {name});
  }
  if (result < 0) {
    // The target is this call's own making: nothing of a failed backup stays.
    std::error_code error;
    if (databaseType == dbtSingleFile) fs::remove(PathOf(name), error);
    else fs::remove_all(PathOf(name), error);
  }
  return result < 0 ? result : int16_t(0);
}

int16_t TTdbLocalSession::DeleteDatabase(const std::u16string& databasePath, const std::u16string& key) {
  std::error_code error;
  const fs::path path = PathOf(databasePath);
  const bool container = IsContainerFile(path);
  const bool directory = fs::is_directory(path, error) && fs::exists(PathOf(ControlFileName(databasePath)), error);
  if (!container && !directory) return FServices->SetLastError(37, {databasePath});
  FCatalog->SetLocation(databasePath);
  FCatalog->SetKey(key);
  FCatalog->SetExclusive(true);
  FCatalog->SetReadOnly(false);
  FCatalog->SetDeepFlush(false);
  int16_t result = OpenDb();
  if (result < 0) return result;
  // Every table must be ours alone before anything goes: a table another session or
  // process has open (or one that cannot be opened) would be removed from under it.
  for (const std::u16string& table : FCatalog->GetTableNames()) {
    result = FCatalog->TryOpenTable(table, u"", TTdbCatalog::RightsAllAccess, true, false);
    if (result < 0) {
      CloseDb();
      FCatalog->SetExclusive(false);
      return result;
    }
  }
  const int32_t passes = FCatalog->GetRelationCount();
  for (int32_t pass = 0; pass <= passes && FCatalog->GetRelationCount() > 0; ++pass)
    for (int32_t i = FCatalog->GetMaxRltnIdx(); i >= 1; --i)
      if (FCatalog->GetRelation(TTdbRltnIdx(i))) FCatalog->DeleteTable(TTdbRltnIdx(i));
  CloseDb();
  FCatalog->SetExclusive(false);
  if (container) fs::remove(path, error);
  else fs::remove_all(path, error);
  return error ? FServices->SetLastError(37, {databasePath}) : int16_t(0);
}

// ---------------------------------------------------------------------------
// The session list.

TSessionList& TSessionList::Instance() {
  // Made first, the page manager is destroyed after the list, whose sessions still
  // release their file systems in it at exit.
  TTdbPageManager::Instance();
  static TSessionList list;
  return list;
}

TSessionList::~TSessionList() {
  std::lock_guard guard(FCriticalSection);
  for (auto& session : FSessions)
    if (session) session->Uninitialize();
}

int16_t TSessionList::AddSession(std::unique_ptr<TTdbSession> item) {
  std::lock_guard guard(FCriticalSection);
  for (size_t p = 0; p < FSessions.size(); ++p)
    if (!FSessions[p]) {
      FSessions[p] = std::move(item);
      return int16_t(p + 1);
    }
  if (FSessions.size() >= size_t(MaxSessions)) return -1;
  FSessions.push_back(std::move(item));
  return int16_t(FSessions.size());
}

int16_t TSessionList::CreateLocalSession() {
  std::lock_guard guard(FCriticalSection);
  int16_t handle = AddSession(std::make_unique<TTdbLocalSession>());
  if (handle < 0) return -53;
  FSessions[size_t(handle - 1)]->Initialize(handle);
  return handle;
}

void TSessionList::DeleteSession(int16_t sessHdl) {
  std::lock_guard guard(FCriticalSection);
  if (!ExistsSessionHdl(sessHdl)) return;
  FSessions[size_t(sessHdl - 1)]->Uninitialize();
  FSessions[size_t(sessHdl - 1)].reset();
}

bool TSessionList::ExistsSessionHdl(int16_t sessHdl) {
  std::lock_guard guard(FCriticalSection);
  return sessHdl >= 1 && size_t(sessHdl) <= FSessions.size() && FSessions[size_t(sessHdl - 1)] != nullptr;
}

TTdbSession* TSessionList::GetSession(int16_t sessHdl) {
  std::lock_guard guard(FCriticalSection);
  return ExistsSessionHdl(sessHdl) ? FSessions[size_t(sessHdl - 1)].get() : nullptr;
}

bool TSessionList::ValidSessionHdl(int16_t sessHdl) {
  std::lock_guard guard(FCriticalSection);
  return ExistsSessionHdl(sessHdl) && FSessions[size_t(sessHdl - 1)]->GetIsOpen();
}

int32_t TSessionList::GetCount() {
  std::lock_guard guard(FCriticalSection);
  return int32_t(FSessions.size());
}

bool TSessionList::UseContainer(const std::u16string& location, bool exclusive, bool readOnly) {
  std::lock_guard guard(FCriticalSection);
  TContainerUse& use = FContainers[location];
  if (use.Users > 0 && (use.Exclusive || exclusive || (use.ReadOnly && !readOnly))) return false;
  if (use.Users == 0) use = {exclusive, readOnly, 0};
  ++use.Users;
  return true;
}

void TSessionList::LeaveContainer(const std::u16string& location) {
  std::lock_guard guard(FCriticalSection);
  auto found = FContainers.find(location);
  if (found != FContainers.end() && --found->second.Users <= 0) FContainers.erase(found);
}

}  // namespace tdb
