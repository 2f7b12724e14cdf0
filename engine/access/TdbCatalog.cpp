// The catalogue: relation slots, opening tables with rights and keys, managed
// databases, lock sets, transactions and the unlock thread.
//
// Relies on the stored tables for everything about a table's files; the sharing
// of a table with other processes (lock file, delayed unlock, redo log) is used
// where the table offers it.
#include "TdbCatalog.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "TdbCommitRecord.h"
#include "dwCompoundFile.h"

namespace tdb {

namespace {

constexpr const char16_t* KDefaultTag = u"Session_Default";
constexpr const char16_t* KSystemTables[] = {
    u"sys_UserTables",       u"sys_UserColumns",  u"sys_UserTableConstraints", u"sys_UserKeyColumns",
    u"sys_UserCheckConstraints", u"sys_UserReferentialConstraints", u"sys_UserIndexes", u"sys_UserIndexColumns"};
constexpr uint16_t KLowAccessBits = 15;

std::u16string FilePart(std::u16string_view path) {
  size_t slash = path.find_last_of(u"/\\");
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::u16string Extension(std::u16string_view path) {
  std::u16string file = FilePart(path);
  size_t dot = file.rfind(u'.');
  return dot == std::u16string::npos ? std::u16string() : file.substr(dot);
}

bool IsSystemName(std::u16string_view name) {
  std::u16string file = FilePart(name);
  return file.size() >= 4 && SameDefName(std::u16string_view(file).substr(0, 4), u"sys_");
}

// The sharing services of the stored table, used as far as the table offers them.
template <class TTable>
void ShareTable(TTable& table, TdwFileSystem* lockFileSystem, const std::u16string& accessName) {
  if constexpr (requires { table.SetLockFileSystem(lockFileSystem, accessName); }) {
    if (lockFileSystem) table.SetLockFileSystem(lockFileSystem, accessName);
    if constexpr (requires { table.SetUnlockDelayed(true); }) table.SetUnlockDelayed(lockFileSystem != nullptr);
  }
}

template <class TTable>
void CheckUnlock(TTable& table, uint32_t ticks) {
  if constexpr (requires { table.CheckUnlock(ticks); }) table.CheckUnlock(ticks);
}

template <class TTable>
uint32_t TickCount() {
  if constexpr (requires { TTable::TickCount(); }) return TTable::TickCount();
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The locks this session holds on a relation: a stored table counts its own (the
// relation's counts of a shared table report every user of its lock file).
int32_t OwnReadLocks(TTdbRelation& relation) {
  relation.ReclaimIdleReads();  // counts walkers keep idle between steps are not held by the user
  auto* table = dynamic_cast<TTdbBaseTable*>(&relation);
  return table ? table->GetReadLocks() : relation.CountReadLocks();
}

int32_t OwnWriteLocks(TTdbRelation& relation) {
  auto* table = dynamic_cast<TTdbBaseTable*>(&relation);
  return table ? table->GetWriteLocks() : relation.CountWriteLocks();
}

}  // namespace

bool TTdbCatalog::IsSystemTableName(std::u16string_view name) { return IsSystemName(name); }

// ---------------------------------------------------------------------------
// Accessor sets.

TTdbAccessor* TTdbAccessorSet::Add(TTdbRltnIdx rltnIdx, TTdbRelation& relation, const std::u16string& tag) {
  Remove(rltnIdx);
  FAccessors[rltnIdx] = std::make_unique<TTdbAccessor>(relation, tag);
  FRltnIdxVector.push_back(rltnIdx);
  if (FRltnIdxVector.size() == 1) FPrimaryRltnIdx = rltnIdx;
  return FAccessors[rltnIdx].get();
}

void TTdbAccessorSet::Remove(TTdbRltnIdx rltnIdx) {
  if (!FAccessors[rltnIdx]) return;
  FAccessors[rltnIdx].reset();
  std::erase(FRltnIdxVector, rltnIdx);
  FPrimaryRltnIdx = FRltnIdxVector.empty() ? 0 : FRltnIdxVector.front();
}

void TTdbAccessorSet::Clear() {
  for (auto& accessor : FAccessors) accessor.reset();
  FRltnIdxVector.clear();
  FPrimaryRltnIdx = 0;
}

// ---------------------------------------------------------------------------
// Opening and closing.

TTdbCatalog::TTdbCatalog(TTdbServices& services, TTdbPageManager& pageManager)
    : FServices(services), FPageManager(pageManager) {
  services.SetOnFindRltnIdx([this](std::u16string_view name) { return FindOrOpenTable(name); });
  services.SetOnCalcRltnHdl([this](int16_t rltnIdx) { return CalcRltnHdl(TTdbRltnIdx(rltnIdx)); });
}

TTdbCatalog::~TTdbCatalog() {
  Close();
  FServices.SetOnFindRltnIdx({});
  FServices.SetOnCalcRltnHdl({});
}

void TTdbCatalog::SetLocation(const std::u16string& value) {
  std::u16string trimmed = value;
  while (!trimmed.empty() && trimmed.back() == u' ') trimmed.pop_back();
  while (!trimmed.empty() && trimmed.front() == u' ') trimmed.erase(trimmed.begin());
  if (trimmed.empty() || trimmed.front() == u'/' || trimmed.front() == u'\\') {
    FLocation = value;
    return;
  }
  // A relative name ("x.tdbd", "sub/x.tdbd", "./x.tdbd") names a place below the
  // working directory, as it does for every other program. It is made absolute
  // now, once: a later change of directory must not make it name another
  // database, and two sessions that name one database differently share its open.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(TdbUtf16ToUtf8(trimmed), error);
  if (error) throw ETdbEngine(191, {value});
  FLocation = TdbUtf8ToUtf16(absolute.lexically_normal().string());
}

bool TTdbCatalog::IsManagedLayout() {
  TdwFileSystem* fs = FServices.GetDataFileSystem();
  if (!fs) return false;
  for (const char16_t* extension : {u".tdbt", u".dat"})
    if (fs->FileExists(std::u16string(u"sys_UserTables") + extension) &&
        fs->FileExists(std::u16string(u"sys_UserColumns") + extension))
      return true;
  return false;
}

void TTdbCatalog::Open() {
  if (FOpen) return;
  FOpen = true;
  FManagementLevel = tmlUnmanaged;
  // Commit records of transactions over several tables that a crash left behind.
  if (TdwFileSystem* logs = FServices.GetLockFileSystem(); logs && !GetReadOnly())
    TdbRemoveSpentCommitRecords(*logs, AccessPrefix());
  try {
    if (IsManagedLayout()) {
      int16_t result = TryOpenTable(u"sys_UserTables", FKey, RightsAllAccess, true, false);
      if (result < 0) throw ETdbEngine(TdbErrNonCritical, {});
      FManagementLevel = tmlManaged;
      result = OpenTable(u"sys_UserColumns", GetKey(), RightsAllAccess, true, false, false);
      if (result < 0) throw ETdbEngine(TdbErrNonCritical, {});
      OpenAllTables();
    }
  } catch (...) {
    Close();
    throw;
  }
  FPageManager.RegisterClient(FServices.GetSessionHdl(), FCacheSize);
  FCacheRegistered = true;
  StartUnlockThread();
}

void TTdbCatalog::Close() {
  if (!FOpen) return;
  StopUnlockThread();
  CloseRelations(FLegalFiles);
  if (FCacheRegistered) FPageManager.UnregisterClient(FServices.GetSessionHdl(), FCacheSize);
  FCacheRegistered = false;
  FAccessorSet.Clear();
  FAdlModel.Clear();
  std::lock_guard guard(FRelationListSync);
  for (auto& relation : FRelations) relation.reset();
  FStatementWriteLocked.clear();
  FLegalFiles.reset();
  FManagementLevel = tmlUnmanaged;
  FOpen = false;
}

std::u16string TTdbCatalog::GetKey() {
  if (!FOpen) return FKey;
  if (FManagementLevel != tmlManaged) return u"";
  auto* table = dynamic_cast<TTdbBaseTable*>(GetRelation(1));
  return table ? table->GetCryptor().GetKey() : FKey;
}

TdwEncryptionMethod TTdbCatalog::GetDbEncryptionMethod() {
  auto* table = FManagementLevel == tmlManaged ? dynamic_cast<TTdbBaseTable*>(GetRelation(1)) : nullptr;
  return table ? table->GetCryptor().GetEncryptionMethod() : emNone;
}

TTdbCatalog::TCipherChoice TTdbCatalog::GetDefaultCipher() {
  const TdwEncryptionMethod method = GetDbEncryptionMethod();
  return {method, method == emNone ? std::u16string() : GetKey()};
}

bool TTdbCatalog::HasEncipheredTables() {
  std::lock_guard guard(FRelationListSync);
  for (const auto& relation : FRelations) {
    auto* table = dynamic_cast<TTdbBaseTable*>(relation.get());
    const TdwEncryptionMethod method = table ? table->GetCryptor().GetEncryptionMethod() : emNone;
    if (method != emNone && method != emProtection) return true;
  }
  return false;
}

int16_t TTdbCatalog::CompressDatabase() {
  auto* container = dynamic_cast<TdwCompoundFileIntf*>(FServices.GetDataFileSystem());
  if (!container) return 0;
  CloseUnneededTables(false, true);
  try {
    container->Compress();
  } catch (const ETdbEngine& e) {
    return FServices.SetLastError(e);
  } catch (const Exception&) {
    // The result says what the message says.
    return Fail(3, {container->GetFileName()});
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Relation slots.

int16_t TTdbCatalog::GetFreeRltnIdx() const {
  for (int32_t i = FirstRltnIdx; i <= LastOpenRltnIdx; ++i)
    if (!FRelations[size_t(i)]) return int16_t(i);
  return 0;
}

int16_t TTdbCatalog::FreeSlotOrClose(bool temporaryFirst) {
  int16_t rltnIdx = GetFreeRltnIdx();
  if (rltnIdx == 0 && temporaryFirst) {
    CloseUnneededTables(true, false);
    rltnIdx = GetFreeRltnIdx();
  }
  if (rltnIdx == 0) {
    CloseUnneededTables(false, false);
    rltnIdx = GetFreeRltnIdx();
  }
  if (rltnIdx == 0 && ReleaseKeptSlots()) rltnIdx = GetFreeRltnIdx();
  return rltnIdx != 0 ? rltnIdx : Fail(94, {});
}

void TTdbCatalog::AddSlotKeeper(const void* owner, TSlotRelease release) {
  RemoveSlotKeeper(owner);
  FSlotKeepers.emplace_back(owner, std::move(release));
}

void TTdbCatalog::RemoveSlotKeeper(const void* owner) {
  std::erase_if(FSlotKeepers, [owner](const auto& keeper) { return keeper.first == owner; });
}

bool TTdbCatalog::ReleaseKeptSlots() {
  // The oldest keeper first, and only as many as the open needs: one slot. A
  // release removes its keeper from the list, so it runs on a copy.
  const std::vector<std::pair<const void*, TSlotRelease>> keepers = FSlotKeepers;
  for (const auto& keeper : keepers) {
    if (!keeper.second()) continue;
    CloseUnneededTables(true, false);
    if (GetFreeRltnIdx() != 0) return true;
  }
  return false;
}

void TTdbCatalog::StoreSlot(TTdbRltnIdx rltnIdx, std::unique_ptr<TTdbRelation> relation) {
  {
    std::lock_guard guard(FRelationListSync);
    relation->SetRltnIdx(rltnIdx);
    FRelations[rltnIdx] = std::move(relation);
    FLegalFiles.set(rltnIdx);
    TRelationList::SetRelation(CalcRltnHdl(rltnIdx), FRelations[rltnIdx].get());
  }
  LinksChanged();
}

int16_t TTdbCatalog::AddRelation(std::unique_ptr<TTdbRelation> relation) {
  int16_t rltnIdx = FreeSlotOrClose(true);
  if (rltnIdx < 0) return rltnIdx;
  TTdbRelation& stored = *relation;
  StoreSlot(TTdbRltnIdx(rltnIdx), std::move(relation));
  FAccessorSet.Add(TTdbRltnIdx(rltnIdx), stored, KDefaultTag);
  return rltnIdx;
}

void TTdbCatalog::FreeRelation(TTdbRltnIdx rltnIdx) {
  if (!FRelations[rltnIdx]) return;
  std::erase(FStatementWriteLocked, FRelations[rltnIdx].get());
  FAccessorSet.Remove(rltnIdx);
  {
    std::lock_guard guard(FRelationListSync);
    TRelationList::RemoveRelation(CalcRltnHdl(rltnIdx));
    FLegalFiles.reset(rltnIdx);
    FRelations[rltnIdx].reset();
  }
  FAdlModel.RemoveLinksOf(rltnIdx);
  LinksChanged();
}

int32_t TTdbCatalog::CalcRltnHdl(TTdbRltnIdx rltnIdx) const {
  return TRelationList::CalcRltnHdl(FServices.GetSessionHdl(), rltnIdx);
}

bool TTdbCatalog::IsValidRltnIdx(int32_t rltnIdx) const {
  return rltnIdx >= 1 && rltnIdx <= 255 && FRelations[size_t(rltnIdx)] != nullptr;
}

TTdbRltnIdx TTdbCatalog::GetMaxRltnIdx() const {
  for (int32_t i = 255; i >= 1; --i)
    if (FRelations[size_t(i)]) return TTdbRltnIdx(i);
  return 0;
}

int16_t TTdbCatalog::FindRltnIdx(std::u16string_view relationName) {
  for (int32_t i = 1; i <= 255; ++i)
    if (FRelations[size_t(i)] && FRelations[size_t(i)]->IsSameTableName(relationName)) return int16_t(i);
  return 0;
}

// ---------------------------------------------------------------------------
// Opening tables.

std::u16string TTdbCatalog::ResolveTableFile(const std::u16string& storagePath) {
  TdwFileSystem* fs = FServices.GetDataFileSystem();
  if (!fs) return u"";
  if (!Extension(storagePath).empty()) return fs->FileExists(storagePath) ? storagePath : u"";
  for (const char16_t* extension : {u".tdbt", u".dat"})
    if (fs->FileExists(storagePath + extension)) return storagePath + extension;
  return u"";
}

bool TTdbCatalog::ExistsTable(const std::u16string& tablePath) { return !ResolveTableFile(tablePath).empty(); }

// Where a table logs in beside its database: its own path without extension in a
// directory database, "<container>!<table>" beside a single-file one.
std::u16string TTdbCatalog::AccessPrefix() const {
  return GetIsSingleFile() ? TTdbRelation::CalcStdTableName(FilePart(FLocation)).append(u"!") : std::u16string();
}

std::u16string TTdbCatalog::AccessNameOf(const std::u16string& fileName) const {
  return AccessPrefix() + TTdbRelation::CalcStdTableName(fileName);
}

int16_t TTdbCatalog::OpenBaseTable(TTdbRltnIdx rltnIdx, TdwFileSystem& fs, const std::u16string& fileName,
                                   const std::u16string& key, uint16_t rights, bool force, bool withRelTables) {
  auto table = std::make_unique<TTdbBaseTable>(FServices, FPageManager, fs);
  table->SetRltnIdx(rltnIdx);
  ConnectIntegrityRules(*table);
  table->SetFileName(fileName);
  table->SetRights(rights);
  table->GetCryptor().SetKey(key);
  if (&fs == FServices.GetDataFileSystem()) ShareTable(*table, FServices.GetLockFileSystem(), AccessNameOf(fileName));
  // Opened before it enters its slot: the unlock thread only ever sees open tables.
  int16_t result = table->Open(force);
  if (result == -115 && (rights & KLowAccessBits)) {
    table->SetRights(uint16_t(rights & ~KLowAccessBits));
    result = table->Open(force);
  }
  if (result < 0) return result;
  // The table takes rights 0 for "not set" and opens with its creator's rights: a
  // table meant for reading only gets its rights again once open.
  if ((table->GetRights() & KLowAccessBits) != (rights & KLowAccessBits) && !(rights & KLowAccessBits))
    table->SetRights(uint16_t(rights & ~KLowAccessBits));
  TTdbBaseTable& stored = *table;
  const TTdbRltnIdxSet before = FLegalFiles;
  StoreSlot(rltnIdx, std::move(table));
  if (withRelTables) {
    result = OpenRelTables(rltnIdx, rights, force);
    if (result < 0 && !force) {
      CloseRelationsOpenedSince(before);
      return result;
    }
  }
  FAccessorSet.Add(rltnIdx, stored, KDefaultTag)->First();
  result = stored.Setup(force);
  if (result < 0 && !force) {
    // Nothing of a failed open stays registered, the tables it opened neither.
    CloseRelationsOpenedSince(before);
    return result;
  }
  return 0;
}

void TTdbCatalog::CloseRelationsOpenedSince(const TTdbRltnIdxSet& before) {
  for (int32_t i = 255; i >= 1; --i)
    if (FLegalFiles.test(size_t(i)) && !before.test(size_t(i))) CloseRelation(TTdbRltnIdx(i), false, true);
}

// A table named by a link that has no file is left out: the table itself is
// whole, and the link answers "not found" when it is followed. A table that is
// there but cannot be opened (a wrong key, damage, another process's lock) fails
// the open.
int16_t TTdbCatalog::OpenRelTables(TTdbRltnIdx rltnIdx, uint16_t rights, bool force) {
  TTdbRelation& relation = *GetRelation(rltnIdx);
  auto* table = dynamic_cast<TTdbBaseTable*>(&relation);
  const std::u16string ownKey = table ? table->GetCryptor().GetKey() : u"";
  rights &= KLowAccessBits;
  int16_t failure = 0;
  auto open = [&](const std::u16string& name, const std::u16string& key, bool withRelTables) {
    if (int16_t result = TryOpenTable(name, key, rights, withRelTables, false); result < 0 && !force) failure = result;
  };
  ForEachAdlColumn(relation, [&](int16_t, const TTdbAdlColumnDef& adl) {
    const std::u16string linkTable = relation.CalcRelTableFileName(adl.GetName());
    if (adl.GetColumnType() == ctRelation && ExistsTable(linkTable)) open(linkTable, ownKey, false);
    if (failure == 0 && adl.GetLinkedTable() != u"@" && ExistsTable(adl.GetLinkedTable()))
      open(adl.GetLinkedTable(), u"", true);
    return failure < 0;
  });
  return failure;
}

TTdbRltnIdxSet TTdbCatalog::LinkTablesOf(TTdbRltnIdx rltnIdx) const {
  TTdbRltnIdxSet tables;
  if (TTdbRelation* relation = GetRelation(rltnIdx))
    ForEachAdlColumn(*relation, [&](int16_t, const TTdbAdlColumnDef& adl) {
      if (adl.GetColumnType() == ctRelation && adl.LinkedRltnIdx != 0) tables.set(adl.LinkedRltnIdx);
      return false;
    });
  return tables;
}

void TTdbCatalog::CheckFiles(TTdbRltnIdx from) {
  auto openIdx = [this](std::u16string_view name) { return TTdbRltnIdx(std::max<int16_t>(FindRltnIdx(name), 0)); };
  for (int32_t i = from; i <= 255; ++i) {
    TTdbRelation* relation = GetRelation(TTdbRltnIdx(i));
    if (!relation) continue;
    ForEachAdlColumn(*relation, [&](int16_t, TTdbAdlColumnDef& adl) {
      const TTdbRltnIdx target = adl.GetLinkedTable() == u"@" ? TTdbRltnIdx(i) : openIdx(adl.GetLinkedTable());
      if (adl.GetColumnType() == ctLink) {
        adl.LinkedRltnIdx = target;
        return false;
      }
      const TTdbRltnIdx linkTable =
          openIdx(TTdbRelation::CalcStdTableName(relation->CalcRelTableFileName(adl.GetName())));
      adl.LinkedRltnIdx = linkTable;
      adl.RelatedRltnIdx = target;
      const TTdbSortNo pairsIndex = linkTable ? GetRelation(linkTable)->FindIndexField(1) : NoSortNo;
      adl.LinkIndexNo = pairsIndex >= 0 && pairsIndex <= LastIndexSortNo ? TTdbIndexNo(pairsIndex) : NoIndexNo;
      return false;
    });
  }
  FAdlModel.Invalidate();
}

void TTdbCatalog::LinksChanged() { CheckFiles(FirstRltnIdx); }

int16_t TTdbCatalog::OpenTable(const std::u16string& storagePath, const std::u16string& key, uint16_t rights,
                               bool withRelTables, bool force, bool internal) {
  if (!FOpen) return Fail(37, {storagePath});
  int16_t rltnIdx = FreeSlotOrClose(false);
  if (rltnIdx < 0) return rltnIdx;
  const std::u16string name = TTdbRelation::CalcStdTableName(storagePath);
  if (FindRltnIdx(name) > 0) return Fail(35, {name});
  const std::u16string fileName = ResolveTableFile(storagePath);
  if (fileName.empty()) {
    // The virtual system tables of an unmanaged database are not built: every
    // missing table is "not found".
    return Fail(37, {storagePath});
  }
  if (!internal) {
    if (FReadOnly) rights &= uint16_t(~KLowAccessBits);
    if (FExclusive) rights |= TTdbBaseTable::RightExclusive;
    if (FSharedReadOnly && (rights & KLowAccessBits) == 0) rights |= RightSharedReadOnly;
    else rights &= uint16_t(~RightSharedReadOnly);
  }
  int16_t result = OpenBaseTable(TTdbRltnIdx(rltnIdx), *FServices.GetDataFileSystem(), fileName,
                                 key.empty() ? GetKey() : key, rights, force, withRelTables);
  return result < 0 ? result : rltnIdx;
}

int16_t TTdbCatalog::OpenTableWaiting(const std::u16string& tableName, const std::u16string& key, uint16_t rights,
                                      bool withRelTables) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FServices.GetEffectiveLockingTimeout());
  std::minstd_rand random{std::random_device{}()};
  for (;;) {
    const int16_t result = OpenTable(tableName, key, rights, withRelTables, false, false);
    if (result != -37 || !TableFileMayBeThere(tableName) || std::chrono::steady_clock::now() >= deadline) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 10));
  }
}

// -37 in a single-file database for a table whose member file is there, or
// could not be looked for because another process held the container (a
// sharing violation): no missing or forbidden file, but another process's change
// in the way. Taken for "no access", the table would be opened for reading only,
// and every write of this session refused. (A directory database's files are
// never busy so: there -37 is what it says.)
bool TTdbCatalog::TableFileMayBeThere(const std::u16string& storagePath) {
  TdwFileSystem* fs = FServices.GetDataFileSystem();
  if (!fs || !GetIsSingleFile()) return false;
  std::vector<std::u16string> names{storagePath};
  if (Extension(storagePath).empty()) names = {storagePath + u".tdbt", storagePath + u".dat"};
  for (const std::u16string& name : names) {
    const bool exists = fs->FileExists(name);
    if (exists || fs->GetLastError() == ERROR_SHARING_VIOLATION) return true;
  }
  return false;
}

int16_t TTdbCatalog::TryOpenTable(const std::u16string& tableName, const std::u16string& key, uint16_t rights,
                                  bool withRelTables, bool mustBeWritable) {
  if (int16_t open = FindRltnIdx(TTdbRelation::CalcStdTableName(tableName)); open > 0) return open;
  if (FDeepFlush) rights |= RightDeepFlush;
  int16_t result = OpenTableWaiting(tableName, key, rights, withRelTables);
  if (result == -37 && !mustBeWritable && (rights & KLowAccessBits)) {
    rights &= uint16_t(~KLowAccessBits);
    result = OpenTable(tableName, key, rights, withRelTables, false, false);
  }
  const TTdbPasswordCallback& ask = FServices.GetPasswordCallback();
  // A callback that never gives up must not keep the session here for ever.
  for (int32_t asked = 0; result == -38 && ask && asked < KMaxPasswordAsks; ++asked) {
    std::u16string newKey;
    newKey.reserve(256);
    if (!ask(FServices.GetSessionHdl(), tableName, newKey)) break;
    if (newKey.size() > 256) newKey.resize(256);
    result = OpenTable(tableName, newKey, rights, withRelTables, false, false);
  }
  return result;
}

int16_t TTdbCatalog::AddTable(const std::u16string& tableFileName, const std::u16string& key, uint16_t rights,
                              bool force) {
  int16_t rltnIdx = OpenTable(tableFileName, key, rights, true, force, false);
  if (rltnIdx < 0 || FManagementLevel != tmlManaged) return rltnIdx;
  TTdbRelation& table = *GetRelation(TTdbRltnIdx(rltnIdx));
  const std::u16string name = table.GetName();
  if (IsSystemName(name)) return rltnIdx;
  for (const std::u16string& listed : GetTableNames())
    if (SameDefName(listed, name)) return rltnIdx;
  TTdbAccessor* tables = GetAccessor(1);
  TTdbAccessor* columns = GetAccessor(2);
  if (!tables || !columns) return rltnIdx;
  auto appendRow = [](TTdbAccessor& accessor, std::initializer_list<std::u16string> values) -> int16_t {
    int16_t result = accessor.Append();
    int16_t fieldNo = 1;
    for (const std::u16string& value : values)
      if (result >= 0) result = accessor.SetAsStringW(fieldNo++, value);
    if (result >= 0) return accessor.Post();
    accessor.Cancel();
    return result;
  };
  auto* stored = dynamic_cast<TTdbBaseTable*>(&table);
  int16_t result = appendRow(*tables, {name, table.GetFullName(), stored ? stored->GetCryptor().GetKey() : u""});
  for (int16_t fieldNo = 1; result >= 0 && fieldNo <= table.GetColumnCount(); ++fieldNo)
    result = appendRow(*columns, {name, table.GetFieldName(fieldNo), TTdbRelation::Number(table.GetDataType(fieldNo))});
  return result < 0 ? result : rltnIdx;
}

void TTdbCatalog::OpenAllTables() {
  for (const std::u16string& name : GetTableNames()) TryOpenTable(name, u"", RightsAllAccess, true, false);
}

std::vector<std::u16string> TTdbCatalog::GetTableNames() {
  std::vector<std::u16string> names;
  if (FManagementLevel == tmlManaged && GetRelation(1)) {
    TTdbRelation& tables = *GetRelation(1);
    std::vector<uint8_t> record(size_t(std::max(tables.GetRecordSize(), 1)));
    for (int32_t no = 1; no <= tables.GetRecordCount(); ++no)
      if (tables.ReadRecord(no, record.data()) >= 0) names.push_back(tables.GetAsStringW(record.data(), 1));
    return names;
  }
  TdwFileSystem* fs = FServices.GetDataFileSystem();
  if (!fs) return names;
  TdwFindFileRec found;
  for (bool ok = fs->FindFirstFile(u"*.*", faAnyFile & ~faDirectory, found); ok; ok = fs->FindNextFile(found)) {
    if (found.Attr & faDirectory) continue;
    std::u16string extension = Extension(found.Name);
    bool table = SameDefName(extension, u".dat") || SameDefName(extension, u".tdbt") || SameDefName(extension, u".rel");
    if (table && !IsSystemName(found.Name)) names.push_back(TTdbRelation::CalcStdTableName(found.Name));
  }
  fs->FindFileClose(found);
  return names;
}

// ---------------------------------------------------------------------------
// Closing tables.

bool TTdbCatalog::IsInUse(TTdbRltnIdx rltnIdx) {
  TTdbRelation* relation = GetRelation(rltnIdx);
  if (!relation) return false;
  return relation->GetCountAccessors() >= 2 || IsLinkedFrom(rltnIdx);
}

bool TTdbCatalog::IsHeld(TTdbRltnIdx rltnIdx) {
  TTdbRelation* relation = GetRelation(rltnIdx);
  if (!relation) return false;
  // A link column of another open table is no holder: the links are found again
  // by name when the table goes (FreeRelation), so it does not keep DROP or ALTER off.
  const int32_t holders =
      relation->CountAccessors([](const IRelationListener* listener) { return !listener->Rebinds(); });
  return holders >= 2;
}

bool TTdbCatalog::IsLinkedFrom(TTdbRltnIdx rltnIdx) {
  for (int32_t i = 1; i <= 255; ++i) {
    TTdbRelation* other = i == rltnIdx ? nullptr : GetRelation(TTdbRltnIdx(i));
    if (other && ForEachAdlColumn(*other, [rltnIdx](int16_t, const TTdbAdlColumnDef& adl) {
          return adl.LinkedRltnIdx == rltnIdx || adl.RelatedRltnIdx == rltnIdx;
        }))
      return true;
  }
  return false;
}

int16_t TTdbCatalog::CloseRelation(TTdbRltnIdx rltnIdx, bool withRelFields, bool remove) {
  TTdbRelation* relation = GetRelation(rltnIdx);
  if (!relation) return 0;
  // A temporary table goes with its files; a temporary view (a live query
  // result) is only closed and freed.
  if (relation->GetTemporary() && dynamic_cast<TTdbBaseTable*>(relation)) return DeleteTable(rltnIdx);
  const TTdbRltnIdxSet linkTables = withRelFields ? LinkTablesOf(rltnIdx) : TTdbRltnIdxSet();
  // A close that reports a lost write (its own flush, or one that failed when the
  // table gave up its write level) is passed on: the relation goes all the same.
  int16_t closed = 0;
  {
    std::lock_guard guard(FRelationListSync);
    closed = relation->Close();
  }
  if (remove) FreeRelation(rltnIdx);
  else LinksChanged();
  // The link tables of its Relation columns go with it unless another relation still uses them.
  for (int32_t i = 1; i <= 255; ++i)
    if (linkTables.test(size_t(i)) && i != rltnIdx && GetRelation(TTdbRltnIdx(i)) && !IsInUse(TTdbRltnIdx(i)))
      CloseRelation(TTdbRltnIdx(i), false, true);
  return closed;
}

int16_t TTdbCatalog::TryCloseRelation(TTdbRltnIdx rltnIdx, bool withRelFields, bool remove) {
  if (IsInUse(rltnIdx)) {
    CloseUnneededTables(true, false);
    if (IsInUse(rltnIdx)) return Fail(175, {GetRelation(rltnIdx)->GetName()});
  }
  return CloseRelation(rltnIdx, withRelFields, remove);
}

void TTdbCatalog::CloseRelations(TTdbRltnIdxSet relations) {
  for (int32_t pass = 0; pass < 254 && relations.any(); ++pass)
    for (int32_t i = 1; i <= 255; ++i) {
      if (!relations.test(size_t(i))) continue;
      if (GetRelation(TTdbRltnIdx(i))) CloseRelation(TTdbRltnIdx(i), true, true);
      if (!GetRelation(TTdbRltnIdx(i))) relations.reset(size_t(i));
    }
}

void TTdbCatalog::CloseUnneededTables(bool temporaryOnly, bool includeSystem) {
  for (bool closed = true; closed;) {
    closed = false;
    for (int32_t i = 1; i <= LastOpenRltnIdx; ++i) {
      TTdbRelation* relation = GetRelation(TTdbRltnIdx(i));
      if (!relation || (temporaryOnly && !relation->GetTemporary())) continue;
      if (!includeSystem && IsSystemName(relation->GetName())) continue;
      if (IsInUse(TTdbRltnIdx(i))) continue;
      CloseRelation(TTdbRltnIdx(i), true, true);
      closed = true;
    }
  }
}

// ---------------------------------------------------------------------------
// Creating and deleting tables.

int16_t TTdbCatalog::CreateTable(const std::u16string& tableName, const std::vector<TTdbNewColumn>& columns,
                                 int32_t capacity, int16_t level, TdwEncryptionMethod method,
                                 const std::u16string& key, const std::u16string& collationName,
                                 const TTdbNewTableRules& rules) {
  TdwFileSystem* fs = FServices.GetDataFileSystem();
  if (!fs) return Fail(37, {tableName});
  // A table below level 6 has the data file name of those levels (t.dat), so that
  // its lock-file entry and every reader take it for what it is.
  std::u16string fileName = !Extension(tableName).empty() ? tableName
                            : tableName + (level >= 6 ? u".tdbt" : u".dat");
  // Named as the caller named it: the file behind a table is not the user's word.
  // A table of that name under the other extension is the same table.
  if (fs->FileExists(fileName) || ExistsTable(tableName))
    return FServices.SetLastError(ETdbEngine::CreateMsg(72, u"Table \"" + tableName + u"\" already exists"));
  return CreateTableIn(*fs, fileName, columns, capacity, level, method, key, collationName, rules);
}

namespace {

// A column the plain path cannot make: it goes through the table's own checks.
// The plain path knows no size beyond a text's length, so a time precision, a
// float scale or a record id's start value given would be dropped there (a time
// size of 0 keeps the plain default, as does a start of 1). A float's scale is
// always the one given: 0 is a scale of its own (no decimals), which the plain
// path's two decimals would change.
bool NeedsColumnRules(const TTdbNewColumn& column) {
  const bool sized = (column.Type == ctTime && column.Size != 0) ||
                     (column.Type == ctFloat && column.Size != TTdbCatalog::KPlainFloatScale) ||
                     (column.Type == ctRecordId && column.Size > 1);
  return sized || !column.Source.empty() || !column.Collation.empty() || column.Type == ctEnum ||
         column.Type == ctLink || column.Type == ctRelation;
}

}  // namespace

int16_t TTdbCatalog::CreateTableIn(TdwFileSystem& fs, const std::u16string& fileName,
                                   const std::vector<TTdbNewColumn>& columns, int32_t capacity, int16_t level,
                                   TdwEncryptionMethod method, const std::u16string& key,
                                   const std::u16string& collationName, const TTdbNewTableRules& rules) {
  if (fs.FileExists(fileName)) return Fail(72, {fileName});
  return TdbGuardResult(FServices, [&]() -> int16_t {
    TTdbBaseTable table(FServices, FPageManager, fs);
    table.SetFileName(fileName);
    table.SetLevel(level);
    table.SetCapacity(capacity);
    table.SetCollationName(collationName);
    table.GetCryptor().SetEncryptionMethod(method);
    table.GetCryptor().SetKey(key);
    for (const TTdbNewColumn& column : columns) {
      if (NeedsColumnRules(column)) {
        int16_t result = table.AddColumn(column.Name, column.Type, column.Source, column.Collation, column.Options,
                                         column.Size);
        if (result < 0) return result;
        continue;
      }
      bool text = column.Type == ctString || column.Type == ctWideString || column.Type == ctMemo ||
                  column.Type == ctWideMemo;
      bool nullable = column.Options & tcoNullable;
      if (text)
        table.ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(
            column.Name, TTdbDataType::GetStringType(column.Type, nullable, column.Size, collationName, level),
            column.Options, u""));
      else
        table.ColumnDefs().Add(column.Name, TTdbDataType::GetDataType(column.Type, nullable, level), column.Options);
    }
    for (const TTdbNewCheck& check : rules.Checks) {
      std::unique_ptr<TTdbCondition> condition = FServices.CreateCondition(tesViruzIZA, check.Condition);
      if (!condition) return Fail(187, {u"CHECK"});
      table.CheckDefs().Add(std::make_unique<TTdbCheckDef>(check.Name, std::move(condition)));
    }
    for (const TTdbForeignKeyDef& foreignKey : rules.ForeignKeys)
      table.ForeignKeyDefs().Add(foreignKey.Clone());
    for (const TTdbCandidateKeyDef& key : rules.Keys) table.KeyDefs().Add(key.Clone());
    int16_t result = table.NewFile();
    if (result >= 0) table.Close();
    return result;
  });
}

int16_t TTdbCatalog::CreateAndOpenTempTable(const std::u16string& tableName,
                                            const std::vector<TTdbNewColumn>& columns) {
  if (!FOpen) return Fail(37, {tableName});
  if (FServices.GetPrivateDir().empty()) FServices.SetPrivateDir(u"");
  if (!FPrivateFileSystem) FPrivateFileSystem = std::make_unique<TdwOSFileSystem>();
  std::mt19937 random{std::random_device{}()};
  const bool encipher = HasEncipheredTables();
  if (encipher && FTemporaryKey.empty()) {
    std::random_device entropy;
    for (int i = 0; i < 32; ++i) FTemporaryKey += char16_t(u'a' + entropy() % 26);
  }
  const TdwEncryptionMethod method = encipher ? emRijndael : emNone;
  const std::u16string key = encipher ? FTemporaryKey : u"";
  std::u16string fileName;
  int16_t result = -72;
  // A name taken, or a directory that cannot be written, is tried a bounded number of times.
  for (int32_t attempt = 0; attempt < KMaxTempNameAttempts && (result == -72 || result == -35 || result == -3);
       ++attempt) {
    std::u16string name = tableName + u"_";
    for (int i = 0; i < 8; ++i) name += char16_t(u'a' + random() % 26);
    fileName = FServices.GetPrivateDir() + name + u".tdbt";
    result = CreateTableIn(*FPrivateFileSystem, fileName, columns, 1000000, 6, method, key, u"");
  }
  if (result < 0) return result;
  int16_t rltnIdx = FreeSlotOrClose(true);
  if (rltnIdx < 0) {
    FPrivateFileSystem->DeleteFile(fileName);
    return rltnIdx;
  }
  result = OpenBaseTable(TTdbRltnIdx(rltnIdx), *FPrivateFileSystem, fileName, key, RightsOfTemporary, true);
  if (result < 0) {
    FPrivateFileSystem->DeleteFile(fileName);
    return Fail(60, {});
  }
  GetRelation(TTdbRltnIdx(rltnIdx))->SetTemporary(true);
  return rltnIdx;
}

int16_t TTdbCatalog::DeleteTable(TTdbRltnIdx rltnIdx) {
  auto* table = dynamic_cast<TTdbBaseTable*>(GetRelation(rltnIdx));
  if (!table) return Fail(37, {u"#" + TTdbRelation::Number(rltnIdx)});
  // Another session or process with the table open would go on reading and
  // writing files that are gone (or made anew under the same name): its rows
  // would be lost without a word. The table is deleted only when no one else has it.
  if (table->NetUsers() > 1) return Fail(103, {table->GetName()});
  // So would a statement, result or cursor of this session holding it: freeing
  // the table under them leaves each pointing into freed memory.
  if (IsHeld(rltnIdx)) return Fail(103, {table->GetName()});
  std::vector<std::u16string> files = table->GetFileNames();
  TdwFileSystem& fs = table->GetFileSystem();
  {
    std::lock_guard guard(FRelationListSync);
    table->Close();
  }
  FreeRelation(rltnIdx);
  for (const std::u16string& file : files) fs.DeleteFile(file);
  return 0;
}

// ---------------------------------------------------------------------------
// Locks and transactions.

// Called for every execution of a statement: the relations taken are found again
// from the list rather than kept in a list of their own.
int16_t TTdbCatalog::AcquireLocks(const TTdbRltnIdxVector& relations, bool write) {
  auto relationAt = [&](size_t i) { return relations[i] > 0 ? GetRelation(TTdbRltnIdx(relations[i])) : nullptr; };
  size_t count = 0;
  for (; count < relations.size() && relations[count] >= 0; ++count) {
    TTdbRelation* relation = relationAt(count);
    if (!relation) continue;
    int16_t result = write ? relation->WaitWrite() : relation->WaitRead();
    if (result < 0) {
      // All or nothing: give back what this call took, newest first.
      while (count-- > 0)
        if (TTdbRelation* taken = relationAt(count)) write ? taken->EndWrite() : taken->EndRead();
      return result;
    }
  }
  if (write) {
    for (size_t i = 0; i < count; ++i)
      if (TTdbRelation* taken = relationAt(i)) FStatementWriteLocked.push_back(taken);
    FChildTablesCheckedWhileLocked = false;
  }
  return 0;
}

int16_t TTdbCatalog::AcquireReadLocks(const TTdbRltnIdxVector& relations) { return AcquireLocks(relations, false); }
int16_t TTdbCatalog::AcquireWriteLocks(const TTdbRltnIdxVector& relations) { return AcquireLocks(relations, true); }

void TTdbCatalog::ReleaseReadLocks(const TTdbRltnIdxVector& relations) {
  for (int16_t rltnIdx : relations) {
    if (rltnIdx < 0) break;
    if (TTdbRelation* relation = rltnIdx > 0 ? GetRelation(TTdbRltnIdx(rltnIdx)) : nullptr) relation->EndRead();
  }
}

int16_t TTdbCatalog::ReleaseWriteLocks(const TTdbRltnIdxVector& relations) {
  int16_t first = 0;
  for (int16_t rltnIdx : relations) {
    if (rltnIdx < 0) break;
    TTdbRelation* relation = rltnIdx > 0 ? GetRelation(TTdbRltnIdx(rltnIdx)) : nullptr;
    if (!relation) continue;
    int16_t result = relation->EndWrite();
    if (auto* table = dynamic_cast<TTdbBaseTable*>(relation); table && result >= 0) result = table->FlushEndedWrites();
    if (result < 0 && first == 0) first = result;
    if (auto held = std::find(FStatementWriteLocked.begin(), FStatementWriteLocked.end(), relation);
        held != FStatementWriteLocked.end())
      FStatementWriteLocked.erase(held);
  }
  return first;
}

namespace {
TTdbRltnIdxVector VectorOf(const TTdbRltnIdxSet& relations) {
  TTdbRltnIdxVector vector;
  for (int32_t i = 1; i <= 255; ++i)
    if (relations.test(size_t(i))) vector.push_back(int16_t(i));
  return vector;
}
}  // namespace

int16_t TTdbCatalog::WaitReadFiles(const TTdbRltnIdxSet& relations) { return AcquireReadLocks(VectorOf(relations)); }
int16_t TTdbCatalog::WaitWriteFiles(const TTdbRltnIdxSet& relations) { return AcquireWriteLocks(VectorOf(relations)); }

int16_t TTdbCatalog::EndReadFiles(const TTdbRltnIdxSet& relations) {
  for (int16_t rltnIdx : VectorOf(relations))
    if (TTdbRelation* relation = GetRelation(TTdbRltnIdx(rltnIdx)))
      if (int16_t result = relation->EndRead(); result < 0) return result;
  return 0;
}

int16_t TTdbCatalog::EndWriteFiles(const TTdbRltnIdxSet& relations) {
  for (int16_t rltnIdx : VectorOf(relations))
    if (TTdbRelation* relation = GetRelation(TTdbRltnIdx(rltnIdx)))
      if (int16_t result = relation->EndWrite(); result < 0) return result;
  return 0;
}

int32_t TTdbCatalog::CheckModifications() {
  int32_t changed = 0;
  for (int32_t i = FirstRltnIdx; i <= 254; ++i)
    if (TTdbRelation* relation = IsValidRltnIdx(i) ? GetRelation(TTdbRltnIdx(i)) : nullptr)
      if (relation->CheckUpdate() > 0) ++changed;
  return changed;
}

int16_t TTdbCatalog::BeginTransaction() {
  if (FServices.GetIsolationLevel() != tilNone) return Fail(183, {});
  // A database opened for reading is never written: a transaction's redo logs
  // and its commit would be the only writes, and could not be made.
  if (FReadOnly) return Fail(34, {});
  FServices.SetIsolationLevel(tilReadCommited);
  return 0;
}

int16_t TTdbCatalog::EndTransaction(bool commit) {
  if (FServices.GetIsolationLevel() == tilNone) return 0;
  for (int32_t i = 1; i <= 255; ++i) {
    TTdbRelation* relation = GetRelation(TTdbRltnIdx(i));
    if (relation && (OwnReadLocks(*relation) > 0 || OwnWriteLocks(*relation) > 1))
      return Fail(170, {relation->GetName()});
  }
  FServices.SetIsolationLevel(tilNone);
  // Every table of the transaction is committed together (or taken back together).
  std::vector<TTdbBaseTable*> tables;
  for (int32_t i = 1; i <= 255; ++i)
    if (auto* table = dynamic_cast<TTdbBaseTable*>(GetRelation(TTdbRltnIdx(i))); table && table->GetActive())
      tables.push_back(table);
  const int16_t first = TdbEndTransactionOf(FServices, tables, commit);
  for (int32_t i = 1; i <= 255; ++i)
    if (TTdbRelation* relation = GetRelation(TTdbRltnIdx(i)); relation && OwnWriteLocks(*relation) > 0)
      relation->EndWrite();
  return first;
}

// ---------------------------------------------------------------------------
// The unlock thread.

void TTdbCatalog::StartUnlockThread() {
  FUnlockStop = false;
  FUnlockThread = std::thread([this] { UnlockThreadLoop(); });
}

void TTdbCatalog::StopUnlockThread() {
  if (!FUnlockThread.joinable()) return;
  {
    std::lock_guard guard(FUnlockWait);
    FUnlockStop = true;
  }
  FUnlockWake.notify_all();
  FUnlockThread.join();
}

void TTdbCatalog::UnlockThreadLoop() {
  std::unique_lock wait(FUnlockWait);
  while (!FUnlockWake.wait_for(wait, std::chrono::milliseconds(KUnlockIntervalMs), [this] { return FUnlockStop; })) {
    wait.unlock();
    const uint32_t ticks = TickCount<TTdbBaseTable>();
    // The slots in use are found under one hold of the list (taking it for each of
    // the 255 slots, every few milliseconds, was most of an idle session's work),
    // then held one table at a time, so that opening and closing tables waits for
    // one table's check at the most. A table opened meanwhile waits for the next round.
    std::array<uint8_t, 255> used;
    size_t count = 0;
    {
      std::lock_guard guard(FRelationListSync);
      for (int32_t i = 1; i <= 255; ++i)
        if (FRelations[size_t(i)]) used[count++] = uint8_t(i);
    }
    for (size_t k = 0; k < count; ++k) {
      std::lock_guard guard(FRelationListSync);
      if (auto* table = dynamic_cast<TTdbBaseTable*>(FRelations[used[k]].get())) {
        try {
          CheckUnlock(*table, ticks);
        } catch (...) {
        }
      }
    }
    wait.lock();
  }
}

// ---------------------------------------------------------------------------
// Foreign keys: TdbCatalog_Integrity.cpp.

}  // namespace tdb
