// Foreign keys between the catalogue's tables: a child row needs its parent row;
// a parent row that child rows refer to is deleted only with them (ON DELETE
// CASCADE) and changes its key only when they follow it (ON UPDATE CASCADE); with
// SET NULL or SET DEFAULT the child rows lose the key instead, taking NULL or
// their columns' defaults; otherwise the change is refused (180).
//
// The other side of a key need not be open: a child opens its parent by name, and
// a parent's first delete or update opens the database's tables it has not looked
// at yet and keeps those that refer to it open (the others are closed again).
// Every refusal, down the whole cascade, is found before any row changes; a
// cascade that fails later puts back the rows it changed.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <set>

#include "TdbBaseTable.h"
#include "TdbCatalog.h"
#include "TdbCommitRecord.h"

namespace tdb {

namespace {

// Cascades deeper than this are refused: only a cycle of keys gets there.
constexpr int KMaxCascadeDepth = 16;

std::vector<std::u16string> ChildColumns(const TTdbForeignKeyDef& key) {
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < key.ColumnCount(); ++i) names.push_back(key.GetColumnName(i));
  return names;
}

std::vector<std::u16string> ParentColumns(const TTdbForeignKeyDef& key) {
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < key.ColumnCount(); ++i) names.push_back(key.GetParentColumnName(i));
  return names;
}

// Into `target` (a record of `to`) the values of `fromColumns` of `record` (a
// record of `from`), stored into `toColumns`: false when one of them is NULL,
// which needs no matching row.
bool SetKeyColumns(TTdbRelation& from, const uint8_t* record, const std::vector<std::u16string>& fromColumns,
                   TTdbRelation& to, const std::vector<std::u16string>& toColumns, uint8_t* target) {
  for (size_t i = 0; i < fromColumns.size() && i < toColumns.size(); ++i) {
    int16_t source = from.FindColumn(fromColumns[i], false), destination = to.FindColumn(toColumns[i], false);
    if (source <= 0) throw ETdbEngine(14, {fromColumns[i]});
    if (destination <= 0) throw ETdbEngine(14, {toColumns[i]});
    TTdbValue value;
    const TTdbDataType* type = from.GetColumnDef(source)->GetDataType();
    if (!from.GetValue(record, source, *value, type)) return false;
    if (to.SetValue(target, destination, *value, type) < 0) throw ETdbEngine(44, {toColumns[i]});
  }
  return true;
}

// A fresh record of `to` holding only the key (see SetKeyColumns).
bool CopyKeyColumns(TTdbRelation& from, const uint8_t* record, const std::vector<std::u16string>& fromColumns,
                    TTdbRelation& to, const std::vector<std::u16string>& toColumns, std::vector<uint8_t>& target) {
  target.assign(size_t(to.GetRecordSize()), 0);
  to.InitRecord(target.data(), false);
  return SetKeyColumns(from, record, fromColumns, to, toColumns, target.data());
}

// The record numbers of the entries of index `indexNo` of `table` with the key of
// `record`, in index order, at most `limit` of them.
std::vector<int32_t> RowsWithKey(TTdbRelation& table, TTdbIndexNo indexNo, const uint8_t* record,
                                 size_t limit = SIZE_MAX) {
  IRelationIndexFile* file = table.GetIndexFile(indexNo);
  if (!file) throw ETdbEngine(28, {table.GetName()});
  const TTdbSortDef& definition = file->GetIndexDef();
  TTdbLongIndexInfo key, found;
  table.CalcIndexInfo(record, definition, 0, key);
  int16_t result = table.FindSortInfo(TTdbSortNo(indexNo), key, found);
  if (result < 0) throw ETdbEngine::CreateMsg(int16_t(-result), table.GetServices().GetLastErrorMsg());
  std::vector<int32_t> rows;
  for (bool more = result == FindSortInfoSame; more && rows.size() < limit; more = table.FindNextIndexInfo(indexNo, found)) {
    if (!rows.empty() && table.CompareKeys(definition, key, found, 0) != cmpEqual) break;
    rows.push_back(found.DateiVerweis);
  }
  return rows;
}

// The first such record, or 0.
int32_t FirstRowWithKey(TTdbRelation& table, TTdbIndexNo indexNo, const std::vector<uint8_t>& record) {
  std::vector<int32_t> rows = RowsWithKey(table, indexNo, record.data(), 1);
  return rows.empty() ? 0 : rows.front();
}

// Whether records `a` and `b` of `table` have equal keys under index `indexNo`.
bool SameKey(TTdbRelation& table, TTdbIndexNo indexNo, const uint8_t* a, const uint8_t* b) {
  const TTdbSortDef& definition = table.GetIndexFile(indexNo)->GetIndexDef();
  TTdbLongIndexInfo first, second;
  table.CalcIndexInfo(a, definition, 0, first);
  table.CalcIndexInfo(b, definition, 0, second);
  return table.CompareKeys(definition, first, second, 0) == cmpEqual;
}

std::u16string Joined(const std::vector<std::u16string>& names) {
  std::u16string text;
  for (const std::u16string& name : names) text += (text.empty() ? u"" : u",") + name;
  return text;
}

bool NamesParent(const TTdbForeignKeyDef& key, TTdbRelation& parent) {
  return parent.IsSameTableName(TTdbRelation::CalcStdTableName(key.GetParentTableName()));
}

// Whether the tables `now` are those `seen` with the same definitions: the same
// names, and each table closed here the same stamp as when last seen closed. A
// table open now needs none (its keys are read from it); one seen open and closed
// now has no stamp to compare with.
template <class TSeen>
bool StillAsSeen(const TSeen& seen, const TSeen& now) {
  if (seen.Location != now.Location || seen.Names != now.Names) return false;
  for (size_t i = 0; i < now.Names.size(); ++i)
    if (!now.Open[i] && (seen.Open[i] || now.Stamps[i] == 0 || now.Stamps[i] != seen.Stamps[i])) return false;
  return true;
}

int64_t Nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The mark of the file or directory at `path` (Size -1 when there is none). The
// times come from the kernel's coarse clock: a change within the same tick can
// leave them as they were, so only times older than the look by a few ticks vouch
// for a file untouched since; a file system that keeps whole seconds needs more.
// An ALTER writes a new file and renames it over the table's, which changes the
// inode (and the directory) whatever the times. The clock is read before the file.
TTdbFileMark FileMarkOf(const std::u16string& path) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct stat found {};
  if (::stat(TdbUtf16ToUtf8(path).c_str(), &found) != 0) return {};
  TTdbFileMark mark{uint64_t(found.st_dev), uint64_t(found.st_ino), int64_t(found.st_size),
                              Nanoseconds(found.st_mtim), Nanoseconds(found.st_ctim), false};
  int64_t window = 3'000'000'000;
  if (found.st_mtim.tv_nsec != 0 || found.st_ctim.tv_nsec != 0) {
    timespec tick{};
    clock_getres(CLOCK_REALTIME_COARSE, &tick);
    window = std::max<int64_t>(4 * Nanoseconds(tick), 20'000'000);
  }
  mark.Settled = std::max(mark.Modified, mark.Changed) < Nanoseconds(now) - window;
  return mark;
}

// Whether a file marked `before` is still the one marked `now`, untouched.
bool Unchanged(const TTdbFileMark& before, const TTdbFileMark& now) {
  return before.Settled && before.Size >= 0 && before.Device == now.Device && before.Inode == now.Inode &&
         before.Size == now.Size && before.Modified == now.Modified && before.Changed == now.Changed;
}

ETdbEngine LastError(TTdbServices& services) {
  return ETdbEngine::CreateMsg(services.GetLastErrorCode(), services.GetLastErrorMsg());
}

// Into `row` (a record of `child`) NULL (SET NULL) or each column's default (SET
// DEFAULT, NULL where it has none) for the columns of `key`. A column that takes
// no NULL refuses with its own error (47) here, before any row changes.
void ClearKeyColumns(TTdbRelation& child, const TTdbForeignKeyDef& key, TTdbReferentialAction action,
                     uint8_t* row) {
  std::vector<uint8_t> defaults(size_t(child.GetRecordSize()));
  if (action == traSetDefault &&
      (child.InitRecord(defaults.data(), false) < 0 || child.BerechneFormeln(defaults.data(), clpInitialization) < 0))
    throw LastError(child.GetServices());
  for (const std::u16string& name : ChildColumns(key)) {
    const int16_t fieldNo = child.FindColumn(name, false);
    if (fieldNo <= 0) throw ETdbEngine(14, {name});
    const TTdbColumnDef& column = *child.GetColumnDef(fieldNo);
    TTdbValue value;
    if (action == traSetDefault && child.GetValue(defaults.data(), fieldNo, *value, column.GetDataType())) {
      if (child.SetValue(row, fieldNo, *value, column.GetDataType()) < 0) throw LastError(child.GetServices());
      continue;
    }
    if (!column.GetNullable()) throw ETdbEngine(47, {column.GetName()});
    child.SetNull(row, fieldNo);
  }
}

}  // namespace

int16_t TTdbCatalog::FindOrOpenTable(std::u16string_view tableName) {
  int16_t rltnIdx = FindRltnIdx(tableName);
  if (rltnIdx > 0 || !FOpen || !ExistsTable(std::u16string(tableName))) return rltnIdx;
  return TryOpenTable(std::u16string(tableName), u"", RightsAllAccess, false, false);
}

void TTdbCatalog::ConnectIntegrityRules(TTdbRelation& table) {
  table.OnCheckReferentialIntegrity = [this](TTdbRelation* child, const uint8_t* record) {
    return CheckParentRows(*child, record);
  };
  table.OnExecuteDeleteIntegrityRules = [this](TTdbRelation* parent, const uint8_t* record) {
    return ApplyDeleteRules(*parent, record);
  };
  table.OnExecuteUpdateIntegrityRules = [this](TTdbRelation* parent, uint8_t* record, const uint8_t* oldRecord) {
    return ApplyUpdateRules(*parent, record, oldRecord);
  };
  table.OnIntegrityRulesEnded = [this](TTdbRelation*, int16_t result) { return EndRulesOfRow(result); };
}

// The parent a key names, found again by name when the one resolved at the
// child's open is no longer in its slot (closed, or the slot reused), and opened
// when it is not open; its index over the parent columns is looked up again then.
TTdbRelation& TTdbCatalog::ParentOf(TTdbRelation& child, TTdbForeignKeyDef& key) {
  TTdbRelation* parent = key.ParentRltnIdx ? GetRelation(TTdbRltnIdx(key.ParentRltnIdx)) : nullptr;
  if (parent && NamesParent(key, *parent) && key.ParentIndexNo != NoIndexNo) return *parent;
  const std::u16string& name = key.GetParentTableName();
  int16_t rltnIdx = NamesParent(key, child) ? int16_t(child.GetRltnIdx()) : FindOrOpenTable(name);
  parent = rltnIdx > 0 ? GetRelation(TTdbRltnIdx(rltnIdx)) : nullptr;
  if (!parent) throw ETdbEngine(184, {name});
  std::unique_ptr<TTdbSortDef> definition;
  bool reverse = false;
  const std::u16string columns = Joined(ParentColumns(key));
  int16_t indexNo = parent->CalcIndexDefinition(columns, false, definition) < 0
                        ? int16_t(-1)
                        : int16_t(parent->FindIndex(*definition, tifoNoReverse, reverse));
  if (indexNo < 0 || indexNo > LastIndexSortNo) throw ETdbEngine(6, {name + u"." + columns});
  key.ParentRltnIdx = uint8_t(rltnIdx);
  key.ParentIndexNo = uint8_t(indexNo);
  return *parent;
}

// The database's tables as ChildKeysOf looks at them: names sorted, and the
// stamp of the stored definitions of each one not open here (0 where it cannot
// be read: such a table is looked at anew every time). Of a directory database
// the list is taken again only when the directory changed, and a closed table's
// stamp only when its data file did: each changing statement looks, and reading
// every closed table's definitions for it cost more than the statement's own work.
// A container's tables and a managed database's list are read every time.
TTdbCatalog::TTablesSeen TTdbCatalog::TablesNow() {
  TdwFileSystem* fs = FServices.GetDataFileSystem();
  auto* directory = FManagementLevel == tmlManaged ? nullptr : dynamic_cast<TdwOSFileSystem*>(fs);
  const TDefinitionMarks& last = FDefinitionMarks;
  const bool marked = directory && last.Location == FLocation;
  TDefinitionMarks marks{FLocation, {}, {}, {}, {}};
  if (directory) marks.Directory = FileMarkOf(directory->ResolvePath(u""));
  TTablesSeen now{FLocation, {}, {}, {}};
  if (marked && Unchanged(last.Directory, marks.Directory)) {
    now.Names = last.Names;
  } else {
    now.Names = GetTableNames();
    std::sort(now.Names.begin(), now.Names.end());
  }
  for (const std::u16string& name : now.Names) {
    const bool open = FindRltnIdx(name) > 0;
    uint64_t stamp = 0;
    TTdbFileMark mark;
    // Most tables have the current extension: opened at once, not looked for.
    std::u16string file = name + u".tdbt";
    if (!open && directory) {
      mark = FileMarkOf(directory->ResolvePath(file));
      if (mark.Size < 0 && !(file = ResolveTableFile(name)).empty()) mark = FileMarkOf(directory->ResolvePath(file));
      const auto at = std::lower_bound(last.Names.begin(), last.Names.end(), name);
      const size_t i = size_t(at - last.Names.begin());
      if (marked && at != last.Names.end() && *at == name && Unchanged(last.Files[i], mark)) stamp = last.Stamps[i];
    }
    if (!open && fs && stamp == 0 && (stamp = TTdbBaseTable::DefinitionStamp(*fs, name + u".tdbt")) == 0) {
      file = ResolveTableFile(name);
      if (!file.empty()) stamp = TTdbBaseTable::DefinitionStamp(*fs, file);
    }
    now.Open.push_back(open);
    now.Stamps.push_back(stamp);
    marks.Files.push_back(mark);
  }
  if (directory) {
    marks.Names = now.Names;
    marks.Stamps = now.Stamps;
    FDefinitionMarks = std::move(marks);
  }
  return now;
}

// Every foreign key of the session's tables that names `parent`. The database's
// tables are looked at once per parent: those with such a key are remembered and
// kept open (opened again should they be closed), the others closed again. A
// table that cannot be opened (a wrong key, another process holding it alone)
// cannot be checked and is passed over.
std::vector<std::pair<TTdbRelation*, TTdbForeignKeyDef*>> TTdbCatalog::ChildKeysOf(TTdbRelation& parent) {
  const std::u16string parentName = FLocation + u"|" + TTdbRelation::CalcStdTableName(parent.GetName());
  // Another session or process may have made, renamed or altered a table since
  // the last look (a key added to a closed table, or dropped from it): a table
  // list or a stored definition unlike the ones then seen has every parent looked
  // at anew. Within a statement that holds write locks the list is looked at
  // once, not for every row it changes or deletes (an ALTER needs its table to
  // itself, and a new child of a held parent can have no row of it yet); so it
  // is within the rules of one row, not again for each row they change.
  const bool inStatement = !FStatementWriteLocked.empty();
  const bool looked = (inStatement && FChildTablesCheckedWhileLocked) || (FRowsUnderRules > 0 && FChildTablesCheckedInRow);
  std::vector<std::u16string> tableNames;
  if (!looked) {
    TTablesSeen now = TablesNow();
    tableNames = now.Names;
    if (!StillAsSeen(FChildTablesSeen, now)) {
      FChildTables.clear();
      FChildTablesSeen = std::move(now);
    }
    FChildTablesCheckedWhileLocked = inStatement;
    FChildTablesCheckedInRow = FRowsUnderRules > 0;
  }
  auto known = std::find_if(FChildTables.begin(), FChildTables.end(),
                            [&](const auto& entry) { return SameDefName(entry.first, parentName); });
  auto refersToParent = [&](TTdbRelation& table) {
    for (int32_t i = 0; i < table.GetIntegrityRuleCount(); ++i)
      if (NamesParent(*table.GetIntegrityRule(i), parent)) return true;
    return false;
  };
  if (known == FChildTables.end()) {
    std::vector<std::u16string> children;
    if (tableNames.empty()) tableNames = GetTableNames();
    for (const std::u16string& name : tableNames) {
      if (FindRltnIdx(name) > 0) continue;
      const TTdbRltnIdxSet before = FLegalFiles;
      int16_t rltnIdx = TryOpenTable(name, u"", RightsAllAccess, false, false);
      if (rltnIdx > 0 && refersToParent(*GetRelation(TTdbRltnIdx(rltnIdx)))) {
        children.push_back(name);
        continue;
      }
      FServices.ClearLastError();
      CloseRelationsOpenedSince(before);
    }
    known = FChildTables.emplace(FChildTables.end(), parentName, std::move(children));
  } else {
    for (const std::u16string& name : known->second) FindOrOpenTable(name);
    FServices.ClearLastError();
  }
  std::vector<std::pair<TTdbRelation*, TTdbForeignKeyDef*>> keys;
  // Only the open slots are looked at: this runs for every row a statement
  // changes or deletes.
  for (size_t c = FLegalFiles._Find_first(); c < FLegalFiles.size(); c = FLegalFiles._Find_next(c)) {
    TTdbRelation* child = GetRelation(TTdbRltnIdx(c));
    for (int32_t i = 0; child && i < child->GetIntegrityRuleCount(); ++i) {
      TTdbForeignKeyDef* key = child->GetIntegrityRule(i);
      if (!NamesParent(*key, parent) || key->ChildIndexNo == NoIndexNo) continue;
      keys.emplace_back(child, key);
      // A child made or opened since the first look is kept in mind too.
      const std::u16string name = TTdbRelation::CalcStdTableName(child->GetName());
      auto& children = known->second;
      if (child != &parent && std::none_of(children.begin(), children.end(), [&](auto& n) { return SameDefName(n, name); }))
        children.push_back(name);
    }
  }
  return keys;
}

int16_t TTdbCatalog::CheckParentRows(TTdbRelation& child, const uint8_t* record) {
  return TdbGuardResult(FServices, [&]() -> int16_t {
    std::vector<uint8_t> parentRecord;
    for (int32_t i = 0; i < child.GetIntegrityRuleCount(); ++i) {
      TTdbForeignKeyDef& key = *child.GetIntegrityRule(i);
      TTdbRelation& parent = ParentOf(child, key);
      if (!CopyKeyColumns(child, record, ChildColumns(key), parent, ParentColumns(key), parentRecord)) continue;
      // A parent row whose key is being changed, and whose children follow it
      // before it is written, counts with its new key.
      const TTdbIndexNo indexNo = TTdbIndexNo(key.ParentIndexNo);
      const bool pending = std::any_of(FPendingParents.begin(), FPendingParents.end(), [&](const TPendingParent& p) {
        return p.Parent == &parent && SameKey(parent, indexNo, p.Record, parentRecord.data());
      });
      if (!pending && FirstRowWithKey(parent, indexNo, parentRecord) == 0)
        return Fail(179, {key.GetName()});
    }
    return 0;
  });
}

// Refusals first, changes after: a delete that one table refuses takes no row of
// another with it. Rows that lose their key are changed before the cascades, so
// that a cascade that fails can put them back.
int16_t TTdbCatalog::ApplyDeleteRules(TTdbRelation& parent, const uint8_t* record) {
  ++FRowsUnderRules;
  return TdbGuardResult(FServices, [&]() -> int16_t {
    const TChildKeys keys = ChildKeysOf(parent);
    if (keys.empty()) return 0;
    std::vector<TFollower> followers = FollowersOf(parent, nullptr, record, 0, keys);
    // The deletions below come back here for each cascaded row; the first call
    // has looked down the whole cascade already.
    if (!FDeleteCascadeChecked) CheckDeleteCascade(parent, record, keys);
    std::vector<uint8_t> childKey;
    const bool cascades = std::any_of(keys.begin(), keys.end(), [&](const auto& entry) {
      auto [child, key] = entry;
      return key->GetDeleteAction() == traCascade &&
             CopyKeyColumns(parent, record, ParentColumns(*key), *child, ChildColumns(*key), childKey) &&
             FirstRowWithKey(*child, TTdbIndexNo(key->ChildIndexNo), childKey) != 0;
    });
    if (!followers.empty() || cascades) {
      if (int16_t joined = JoinCascade(parent, keys); joined < 0) return joined;
    }
    struct TChecked {
      bool& Flag;
      const bool Was;
      ~TChecked() { Flag = Was; }
    } checked{FDeleteCascadeChecked, FDeleteCascadeChecked};
    FDeleteCascadeChecked = true;
    FDeletingRows.push_back({&parent, record});
    struct TPop {
      std::vector<TPendingParent>& Stack;
      ~TPop() { Stack.pop_back(); }
    } pop{FDeletingRows};
    int16_t result = WriteFollowers(followers);
    if (result < 0) return result;
    std::vector<uint8_t> childRecord;
    for (auto [child, key] : keys) {
      if (key->GetDeleteAction() != traCascade) continue;
      if (!CopyKeyColumns(parent, record, ParentColumns(*key), *child, ChildColumns(*key), childRecord)) continue;
      // A deletion moves the last record into the freed slot: search again each
      // time. Rows whose deletion is under way further up (a cycle of keys) are
      // passed over; they go when their own deletion ends.
      std::vector<uint8_t> doomed(size_t(child->GetRecordSize()));
      for (;;) {
        const size_t deleting = size_t(std::count_if(FDeletingRows.begin(), FDeletingRows.end(),
                                                     [&](const TPendingParent& d) { return d.Parent == child; }));
        int32_t recNo = 0;
        for (int32_t candidate : RowsWithKey(*child, TTdbIndexNo(key->ChildIndexNo), childRecord.data(), deleting + 1)) {
          result = child->ReadRecord(candidate, doomed.data());
          if (result < 0) break;
          if (std::none_of(FDeletingRows.begin(), FDeletingRows.end(), [&](const TPendingParent& d) {
                return d.Parent == child && std::equal(doomed.begin(), doomed.end(), d.Record);
              })) {
            recNo = candidate;
            break;
          }
        }
        if (result >= 0 && recNo == 0) break;
        if (result >= 0) result = child->DeleteRecord(doomed.data(), recNo);
        if (result < 0) {
          const ETdbEngine failure = LastError(FServices);
          PutBackFollowers(followers, followers.size());
          FServices.SetLastError(failure);
          return result;
        }
      }
    }
    return 0;
  });
}

// Every refusal the deletion of `parent`'s row `record` meets further down its
// cascade, thrown before any row goes: each row the cascade would delete is
// looked at once (so a cycle of keys ends) as its own deletion will look at it,
// its rows that would lose their key or refuse included.
void TTdbCatalog::CheckDeleteCascade(TTdbRelation& parent, const uint8_t* record, const TChildKeys& keys) {
  struct TDoomed {
    TTdbRelation* Table;
    std::vector<uint8_t> Row;
  };
  std::vector<TDoomed> pending;
  std::set<std::pair<TTdbRelation*, int32_t>> seen;
  std::vector<uint8_t> childKey;
  auto collect = [&](TTdbRelation& table, const uint8_t* row, const TChildKeys& tableKeys) {
    for (auto [child, key] : tableKeys) {
      if (key->GetDeleteAction() != traCascade) continue;
      if (!CopyKeyColumns(table, row, ParentColumns(*key), *child, ChildColumns(*key), childKey)) continue;
      for (int32_t recNo : RowsWithKey(*child, TTdbIndexNo(key->ChildIndexNo), childKey.data())) {
        if (!seen.insert({child, recNo}).second) continue;
        std::vector<uint8_t> doomed(size_t(child->GetRecordSize()));
        const int16_t result = child->ReadRecord(recNo, doomed.data());
        if (result < 0) throw ETdbEngine::CreateMsg(int16_t(-result), FServices.GetLastErrorMsg());
        // The row being deleted, referring to itself, is not deleted twice.
        if (child == &parent && std::equal(doomed.begin(), doomed.end(), record)) continue;
        pending.push_back({child, std::move(doomed)});
      }
    }
  };
  collect(parent, record, keys);
  while (!pending.empty()) {
    const TDoomed next = std::move(pending.back());
    pending.pop_back();
    const TChildKeys nextKeys = ChildKeysOf(*next.Table);
    FollowersOf(*next.Table, nullptr, next.Row.data(), 0, nextKeys);
    collect(*next.Table, next.Row.data(), nextKeys);
  }
}

// The child rows a change of `parent`'s row from `oldRecord` to `record` (nullptr:
// its deletion) changes: for each key whose value changes, its rows with the old
// value, following the new key (ON UPDATE CASCADE) or given NULL or their
// defaults (SET NULL, SET DEFAULT; a default must name a parent row that stays,
// 179). A key without such an action that still has rows refuses the change
// (180), and so does any key further down, before anything changes. A row
// under two such keys is one follower with both changes.
std::vector<TTdbCatalog::TFollower> TTdbCatalog::FollowersOf(TTdbRelation& parent, const uint8_t* record,
                                                            const uint8_t* oldRecord, int depth,
                                                            const TChildKeys& keys) {
  std::vector<TFollower> followers;
  std::vector<uint8_t> oldKey, newKey, parentKey;
  for (auto [child, key] : keys) {
    const TTdbReferentialAction action = record ? key->GetUpdateAction() : key->GetDeleteAction();
    if (!record && action == traCascade) continue;  // the caller deletes those rows
    if (!CopyKeyColumns(parent, oldRecord, ParentColumns(*key), *child, ChildColumns(*key), oldKey)) continue;
    const TTdbIndexNo indexNo = TTdbIndexNo(key->ChildIndexNo);
    if (record && CopyKeyColumns(parent, record, ParentColumns(*key), *child, ChildColumns(*key), newKey)) {
      if (SameKey(*child, indexNo, oldKey.data(), newKey.data())) continue;
    } else {
      newKey.clear();  // the parent's key becomes NULL, or the row goes: nothing to follow to
    }
    const std::vector<int32_t> rows = RowsWithKey(*child, indexNo, oldKey.data());
    if (rows.empty()) continue;
    if (action == traNone || (action == traCascade && newKey.empty()) || depth >= KMaxCascadeDepth)
      throw ETdbEngine(180, {key->GetName()});
    for (int32_t recNo : rows) {
      auto follower = std::find_if(followers.begin(), followers.end(),
                                   [&](const TFollower& f) { return f.Child == child && f.RecNo == recNo; });
      if (follower == followers.end()) {
        follower = followers.insert(followers.end(), {child, recNo, std::vector<uint8_t>(size_t(child->GetRecordSize())), {}});
        int16_t result = child->ReadRecord(recNo, follower->Old.data());
        if (result < 0) throw ETdbEngine::CreateMsg(int16_t(-result), FServices.GetLastErrorMsg());
        follower->New = follower->Old;
      }
      // The row being changed or deleted itself (a table referring to itself):
      // a deleted row needs no change, a changed one cannot follow its own
      // change before it is written.
      if (child == &parent && std::equal(follower->Old.begin(), follower->Old.end(), oldRecord)) {
        if (!record) {
          followers.erase(follower);
          continue;
        }
        throw ETdbEngine(180, {key->GetName()});
      }
      if (action == traCascade) {
        SetKeyColumns(parent, record, ParentColumns(*key), *child, ChildColumns(*key), follower->New.data());
      } else {
        ClearKeyColumns(*child, *key, action, follower->New.data());
        // A default names a parent row as an insert's key would; the parent's row
        // that goes away (or moves to another key) does not count.
        ParentOf(*child, *key);
        const TTdbIndexNo parentIndex = TTdbIndexNo(key->ParentIndexNo);
        if (CopyKeyColumns(*child, follower->New.data(), ChildColumns(*key), parent, ParentColumns(*key), parentKey) &&
            !(record && SameKey(parent, parentIndex, record, parentKey.data())) &&
            (SameKey(parent, parentIndex, oldRecord, parentKey.data()) || FirstRowWithKey(parent, parentIndex, parentKey) == 0))
          throw ETdbEngine(179, {key->GetName()});
      }
      FollowersOf(*child, follower->New.data(), follower->Old.data(), depth + 1, ChildKeysOf(*child));
    }
  }
  return followers;
}

// The rows that refer to a changing parent key follow it or lose it, each through
// its own table's rules, so that their own children follow in turn; any refusal
// down the cascade is found first, and a row that fails to change puts back the
// rows that did. The parent row is written after this, so it counts with its new
// key while its children follow.
int16_t TTdbCatalog::ApplyUpdateRules(TTdbRelation& parent, uint8_t* record, const uint8_t* oldRecord) {
  ++FRowsUnderRules;
  return TdbGuardResult(FServices, [&]() -> int16_t {
    const TChildKeys keys = ChildKeysOf(parent);
    std::vector<TFollower> followers = FollowersOf(parent, record, oldRecord, 0, keys);
    if (followers.empty()) return 0;
    if (int16_t joined = JoinCascade(parent, keys); joined < 0) return joined;
    FPendingParents.push_back({&parent, record});
    struct TPop {
      std::vector<TPendingParent>& Stack;
      ~TPop() { Stack.pop_back(); }
    } pop{FPendingParents};
    return WriteFollowers(followers);
  });
}

int16_t TTdbCatalog::WriteFollowers(std::vector<TFollower>& followers) {
  for (size_t i = 0; i < followers.size(); ++i) {
    TFollower& f = followers[i];
    std::vector<uint8_t> row = f.New;
    int16_t result = f.Child->ReplaceRecord(row.data(), f.Old.data(), nullptr, f.RecNo);
    if (result >= 0) continue;
    const ETdbEngine failure = LastError(FServices);
    PutBackFollowers(followers, i);
    FServices.SetLastError(failure);
    return result;
  }
  return 0;
}

int16_t TTdbCatalog::JoinCascade(TTdbRelation& parent, const TChildKeys& keys) {
  if (!FCascadeTransaction) {
    if (FServices.GetIsolationLevel() != tilNone) return 0;  // the session's own transaction holds it
    FServices.SetIsolationLevel(tilReadCommited);
    FCascadeTransaction = true;
  }
  // A table whose write count is held (the statement's) logs from here on; the
  // others start their logs with their first write lock.
  auto join = [](TTdbRelation& table) {
    auto* stored = dynamic_cast<TTdbBaseTable*>(&table);
    return stored ? stored->JoinTransaction() : int16_t(0);
  };
  int16_t result = join(parent);
  for (size_t i = 0; result >= 0 && i < keys.size(); ++i) result = join(*keys[i].first);
  return result;
}

int16_t TTdbCatalog::EndRulesOfRow(int16_t result) {
  if (FRowsUnderRules > 0) --FRowsUnderRules;
  if (FRowsUnderRules == 0) FChildTablesCheckedInRow = false;
  if (FRowsUnderRules > 0 || !FCascadeTransaction) return result;
  FCascadeTransaction = false;
  return EndCascade(result);
}

// The cascade's tables commit as one change (TdbCommitRecord.h): a write that fails
// on the way takes the whole cascade back (here, or by the next open should the
// undo fail as well).
int16_t TTdbCatalog::EndCascade(int16_t result) {
  FServices.SetIsolationLevel(tilNone);
  std::vector<TTdbBaseTable*> logged;
  for (int32_t i = FirstRltnIdx; i <= 255; ++i)
    if (auto* table = dynamic_cast<TTdbBaseTable*>(GetRelation(TTdbRltnIdx(i))); table && table->HasRedoLog())
      logged.push_back(table);
  if (result < 0) {
    const ETdbEngine failure = LastError(FServices);
    TdbEndTransactionOf(FServices, logged, false);
    FServices.SetLastError(failure);
    return result;
  }
  return TdbEndTransactionOf(FServices, logged, true);
}

// The first `written` followers, newest first, back as they were.
void TTdbCatalog::PutBackFollowers(std::vector<TFollower>& followers, size_t written) {
  for (size_t j = written; j-- > 0;) {
    std::vector<uint8_t> back = followers[j].Old;
    followers[j].Child->ReplaceRecord(back.data(), followers[j].New.data(), nullptr, followers[j].RecNo);
  }
}

}  // namespace tdb
