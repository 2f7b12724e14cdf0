// The catalogue's maintenance of whole stored tables: renaming a table with its
// files, removing it from a managed database's lists, copying its structure, and
// copying every table's files into another database (a backup).
//
// A table's files all begin with its standard name followed by "." (data, memo,
// blob) or "!" (indexes, the link tables of its Relation columns and their
// files), in the database's data file system; these operations work on that set
// of files, so that nothing of a table is left behind under the old name.
#include <algorithm>

#include "TdbCatalog.h"

namespace tdb {

namespace {

constexpr int16_t KErrInvalidName = 58;
constexpr int16_t KErrExists = 72;
constexpr int16_t KErrInUse = 103;
constexpr int16_t KErrIntegrityRule = 180;
constexpr int16_t KErrCannotRead = 2;
constexpr int16_t KErrCannotWrite = 3;

// The files through which sessions share a table (lock, move and redo files):
// they belong to its users of the moment, not to the table.
bool IsSharingFile(std::u16string_view name) {
  size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return false;
  const std::u16string_view extension = name.substr(dot);
  for (const char16_t* sharing : {u".tdbl", u".tdbv", u".tdbr", u".tdbj", u".rnt", u".rmv", u".rtr", u".rtj", u".net",
                                  u".mov", u".tra", u".trj"})
    if (SameDefName(extension, sharing)) return true;
  return false;
}

// The names of the files of the table `stem` (its standard name).
std::vector<std::u16string> FilesOfTable(TdwFileSystem& fs, std::u16string_view stem) {
  std::vector<std::u16string> files;
  TdwFindFileRec found;
  for (bool ok = fs.FindFirstFile(u"*.*", faAnyFile & ~faDirectory, found); ok; ok = fs.FindNextFile(found)) {
    const std::u16string& name = found.Name;
    if ((found.Attr & faDirectory) || name.size() <= stem.size() || IsSharingFile(name)) continue;
    if (SameDefName(std::u16string_view(name).substr(0, stem.size()), stem) &&
        (name[stem.size()] == u'.' || name[stem.size()] == u'!'))
      files.push_back(name);
  }
  fs.FindFileClose(found);
  return files;
}

// `file` of table `stem` under the table name `newStem`.
std::u16string Renamed(const std::u16string& file, size_t stemLength, const std::u16string& newStem) {
  return newStem + file.substr(stemLength);
}

// Copies one file between two file systems (or within one); false when any of
// it could not be copied.
bool CopyBetween(TdwFileSystem& from, const std::u16string& source, TdwFileSystem& to, const std::u16string& target) {
  int32_t input = from.OpenFile(source, fmOpenRead);
  if (!TdwFileSystem::IsValidHandle(input)) return false;
  int32_t output = to.CreateFile(target);
  bool ok = TdwFileSystem::IsValidHandle(output);
  constexpr int32_t KBlock = 65536;
  std::vector<uint8_t> buffer(KBlock);
  const int64_t size = from.GetFileSize(input);
  for (int64_t pos = 0; ok && pos < size;) {
    const auto count = int32_t(std::min<int64_t>(KBlock, size - pos));
    ok = from.FileRead(input, pos, buffer.data(), count) == count && to.FileWrite(output, pos, buffer.data(), count) == count;
    pos += count;
  }
  from.CloseFile(input);
  if (TdwFileSystem::IsValidHandle(output)) to.CloseFile(output);
  return ok;
}

}  // namespace

bool TTdbCatalog::IsPlainTableName(std::u16string_view name) {
  if (name.empty() || name.find_first_of(u"/\\:!*?\"<>|") != std::u16string_view::npos) return false;
  return name.find_first_not_of(u" .") != std::u16string_view::npos;
}

// ---------------------------------------------------------------------------
// A table taken for maintenance: found open in the session or opened for it,
// refused while anyone else uses it.

int16_t TTdbCatalog::TakeTableAlone(const std::u16string& tableName, const std::u16string& key, bool& wasOpen) {
  int16_t rltnIdx = FindRltnIdx(tableName);
  wasOpen = rltnIdx > 0;
  if (!wasOpen) rltnIdx = OpenTable(tableName, key, RightsAllAccess, true, false, false);
  if (rltnIdx <= 0) return rltnIdx < 0 ? rltnIdx : Fail(37, {tableName});
  auto* table = dynamic_cast<TTdbBaseTable*>(GetRelation(TTdbRltnIdx(rltnIdx)));
  if (table == nullptr || table->GetTemporary() || &table->GetFileSystem() != FServices.GetDataFileSystem()) {
    if (!wasOpen) CloseRelation(TTdbRltnIdx(rltnIdx), true, true);
    return Fail(37, {tableName});
  }
  // Another cursor or statement of this session, a Link column pointing to it, or
  // another session or process logged in at its lock file.
  if (IsInUse(TTdbRltnIdx(rltnIdx)) || table->NetUsers() > 1) {
    if (!wasOpen) CloseRelation(TTdbRltnIdx(rltnIdx), true, true);
    return Fail(KErrInUse, {tableName});
  }
  return rltnIdx;
}

int16_t TTdbCatalog::RenameTable(const std::u16string& oldName, const std::u16string& newName,
                                 const std::u16string& key) {
  TdwFileSystem* fs = FServices.GetDataFileSystem();
  if (fs == nullptr) return Fail(37, {oldName});
  if (!IsPlainTableName(newName) || IsSystemTableName(newName) || IsSystemTableName(oldName))
    return Fail(KErrInvalidName, {newName});
  // A change of the letters' case only renames the files onto themselves.
  const bool sameTable = SameDefName(TTdbRelation::CalcStdTableName(oldName), newName);
  if (!sameTable && !FilesOfTable(*fs, newName).empty()) return Fail(KErrExists, {newName});
  bool wasOpen = false;
  int16_t rltnIdx = TakeTableAlone(oldName, key, wasOpen);
  if (rltnIdx <= 0) return rltnIdx;
  auto& table = static_cast<TTdbBaseTable&>(*GetRelation(TTdbRltnIdx(rltnIdx)));
  const std::u16string stem = table.GetName(), tableKey = table.GetCryptor().GetKey();
  // A foreign key naming the table (its own included) would name a table that
  // is gone, and its table could no longer be opened.
  if (const auto children = ChildKeysOf(table); !children.empty()) {
    if (!wasOpen) CloseRelation(TTdbRltnIdx(rltnIdx), true, true);
    return Fail(KErrIntegrityRule, {children.front().second->GetName()});
  }
  CloseRelation(TTdbRltnIdx(rltnIdx), true, true);

  // Every file, or none: a rename that fails puts back the ones done.
  std::vector<std::pair<std::u16string, std::u16string>> done;
  for (const std::u16string& file : FilesOfTable(*fs, stem)) {
    std::u16string target = Renamed(file, stem.size(), newName);
    if (!fs->RenameFile(file, target)) {
      for (auto it = done.rbegin(); it != done.rend(); ++it) fs->RenameFile(it->second, it->first);
      if (wasOpen) OpenTable(stem, tableKey, RightsAllAccess, true, false, false);
      return Fail(KErrCannotWrite, {file});
    }
    done.emplace_back(file, std::move(target));
  }
  // The tables known to refer to a parent are known by name: looked for again.
  FChildTables.clear();
  int16_t result = RenameListed(stem, newName);
  if (wasOpen) {
    int16_t reopened = OpenTable(newName, tableKey, RightsAllAccess, true, false, false);
    if (result >= 0 && reopened < 0) result = reopened;
  }
  return result < 0 ? result : int16_t(0);
}

int16_t TTdbCatalog::RemoveTable(const std::u16string& tableName) {
  int16_t rltnIdx = FindRltnIdx(tableName);
  if (rltnIdx > 0) {
    if (IsInUse(TTdbRltnIdx(rltnIdx))) return Fail(KErrInUse, {tableName});
    CloseRelation(TTdbRltnIdx(rltnIdx), true, true);
  } else if (!ExistsTable(tableName)) {
    return Fail(37, {tableName});
  }
  return FManagementLevel == tmlManaged ? Unlist(TTdbRelation::CalcStdTableName(tableName)) : int16_t(0);
}

int16_t TTdbCatalog::CopyStructure(const std::u16string& sourceName, const std::u16string& targetName,
                                   const std::u16string& key) {
  TdwFileSystem* fs = FServices.GetDataFileSystem();
  if (fs == nullptr) return Fail(37, {sourceName});
  if (!IsPlainTableName(targetName) || IsSystemTableName(targetName)) return Fail(KErrInvalidName, {targetName});
  if (!FilesOfTable(*fs, targetName).empty()) return Fail(KErrExists, {targetName});
  int16_t sourceIdx = FindRltnIdx(sourceName);
  const bool wasOpen = sourceIdx > 0;
  if (!wasOpen) sourceIdx = OpenTable(sourceName, key, RightsAllAccess, true, false, false);
  if (sourceIdx <= 0) return sourceIdx < 0 ? sourceIdx : Fail(37, {sourceName});
  auto* source = dynamic_cast<TTdbBaseTable*>(GetRelation(TTdbRltnIdx(sourceIdx)));
  if (source == nullptr || &source->GetFileSystem() != fs) {
    if (!wasOpen) CloseRelation(TTdbRltnIdx(sourceIdx), true, true);
    return Fail(37, {sourceName});
  }
  const std::u16string stem = source->GetName(), tableKey = source->GetCryptor().GetKey();

  // The source's files as they stand under its read lock, written out first: the
  // copy is the whole table (definitions, indexes, cipher, link tables), then
  // emptied, so that it has exactly the source's structure.
  int16_t result = source->WaitRead();
  if (result >= 0) {
    result = source->Flush(0);
    for (const std::u16string& file : FilesOfTable(*fs, stem)) {
      if (result < 0) break;
      if (!CopyBetween(*fs, file, *fs, Renamed(file, stem.size(), targetName))) result = Fail(KErrCannotWrite, {file});
    }
    source->EndRead();
  }
  if (!wasOpen) CloseRelation(TTdbRltnIdx(sourceIdx), true, true);
  int16_t copyIdx = result < 0 ? result : AddTable(targetName, tableKey, RightsAllAccess, false);
  // A copy of a child table is a child too: the parents' children are looked for again.
  FChildTables.clear();
  if (copyIdx > 0) {
    TTdbRltnIdxSet emptied = LinkTablesOf(TTdbRltnIdx(copyIdx));
    emptied.set(size_t(copyIdx));
    for (int32_t i = 1; result >= 0 && i <= 255; ++i)
      if (emptied.test(size_t(i)) && GetRelation(TTdbRltnIdx(i))) result = GetRelation(TTdbRltnIdx(i))->ClearDat();
    CloseRelation(TTdbRltnIdx(copyIdx), true, true);
  } else if (result >= 0) {
    result = copyIdx < 0 ? copyIdx : Fail(37, {targetName});
  }
  if (result < 0) {
    // Nothing of a failed copy stays behind.
    if (FManagementLevel == tmlManaged) Unlist(targetName);
    for (const std::u16string& file : FilesOfTable(*fs, targetName)) fs->DeleteFile(file);
    return result;
  }
  return 0;
}

int16_t TTdbCatalog::CopyTablesTo(TdwFileSystem& target) {
  TdwFileSystem* fs = FServices.GetDataFileSystem();
  if (fs == nullptr) return Fail(37, {FLocation});
  // Every table open and held for reading, its changes written out, while its files
  // are copied: each table is copied as one consistent state.
  std::vector<std::u16string> names = GetTableNames();
  for (const char16_t* system : {u"sys_UserTables", u"sys_UserColumns"})
    if (FManagementLevel == tmlManaged) names.emplace_back(system);
  for (const std::u16string& name : names) {
    bool wasOpen = false;
    int16_t rltnIdx = FindRltnIdx(name);
    wasOpen = rltnIdx > 0;
    if (!wasOpen) rltnIdx = OpenTable(name, u"", RightsAllAccess, true, false, false);
    if (rltnIdx <= 0) return rltnIdx < 0 ? rltnIdx : Fail(37, {name});
    auto* table = dynamic_cast<TTdbBaseTable*>(GetRelation(TTdbRltnIdx(rltnIdx)));
    int16_t result = table != nullptr ? table->WaitRead() : Fail(37, {name});
    if (result >= 0) {
      result = table->Flush(0);
      const std::u16string stem = table->GetName();
      for (const std::u16string& file : FilesOfTable(*fs, stem)) {
        if (result < 0) break;
        if (!CopyBetween(*fs, file, target, file)) result = Fail(KErrCannotRead, {file});
      }
      table->EndRead();
    }
    if (!wasOpen) CloseRelation(TTdbRltnIdx(rltnIdx), true, true);
    if (result < 0) return result;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The lists of a managed database ("sys_UserTables": name, file name, key;
// "sys_UserColumns": table name first).

int16_t TTdbCatalog::RenameListed(const std::u16string& oldName, const std::u16string& newName) {
  if (FManagementLevel != tmlManaged) return 0;
  for (TTdbRltnIdx list : {TTdbRltnIdx(1), TTdbRltnIdx(2)}) {
    TTdbAccessor* rows = GetAccessor(list);
    if (rows == nullptr) continue;
    for (int16_t step = rows->First(); step == 0; step = rows->Next()) {
      if (!SameDefName(rows->GetAsString(1), oldName)) continue;
      int16_t result = rows->Edit();
      if (result >= 0) result = rows->SetAsStringW(1, newName);
      if (result >= 0 && list == 1) {
        std::u16string file = rows->GetAsString(2);
        size_t at = file.rfind(oldName);
        if (at != std::u16string::npos) result = rows->SetAsStringW(2, file.replace(at, oldName.size(), newName));
      }
      if (result >= 0) result = rows->Post();
      if (result < 0) {
        rows->Cancel();
        return result;
      }
    }
  }
  return 0;
}

int16_t TTdbCatalog::Unlist(const std::u16string& tableName) {
  for (TTdbRltnIdx list : {TTdbRltnIdx(1), TTdbRltnIdx(2)}) {
    TTdbAccessor* rows = GetAccessor(list);
    if (rows == nullptr) continue;
    // A deletion moves another row into the freed place: the walk starts again.
    for (bool found = true; found;) {
      found = false;
      for (int16_t step = rows->First(); step == 0; step = rows->Next()) {
        if (!SameDefName(rows->GetAsString(1), tableName)) continue;
        if (int16_t result = rows->DeleteRecord(); result < 0) return result;
        found = true;
        break;
      }
    }
  }
  return 0;
}

}  // namespace tdb
