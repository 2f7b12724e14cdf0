// The engine commands of data definition: CREATE TABLE, CREATE [UNIQUE] INDEX,
// ALTER TABLE, UPDATE INDEX and DROP, translated into the catalogue's and the
// tables' own operations. Default values, computed columns and CHECK conditions
// are stored as SQL text and bound to the new table before it takes a row, so a
// condition naming a missing column fails the statement instead of every later
// INSERT. Full-text indexes, which do not exist yet, are refused with error 187
// naming the feature, never half done.
#include <algorithm>

#include "TdbBaseTable.h"
#include "TdbSqlCalculation.h"
#include "TdbSqlParser.h"
#include "TdbStatement_Commands.h"

namespace tdb {

namespace {

constexpr int32_t KDefaultCapacity = 1000000;
constexpr int16_t KDefaultLevel = 6;
constexpr uint32_t KKeptColumnOptions = uint32_t(tcoCalculation) | tcoAppendOnly | tcoNullable | tcoUniqueIdInfo;

TdwEncryptionMethod StorageMethod(const TTdbSqlTableOptions& options) {
  switch (options.FEncryption) {
    case temNone: return emNone;
    case temProtection: return emProtection;
    case temClassic: return emClassic5;
    case temFastEncrypt: return emFast;
    case temBlowfish: return emBlowfish;
    case temRijndael: return emRijndael;
    default: return options.FHasPassword ? emBlowfish : emNone;
  }
}

// The cipher and key of a table made or altered with `options`: what they name;
// with the Default method, the database's.
TTdbCatalog::TCipherChoice CipherOf(TTdbCatalog& catalog, const TTdbSqlTableOptions& options) {
  if (options.FEncryption == temDefault) return catalog.GetDefaultCipher();
  return {StorageMethod(options), options.FPassword};
}

// "{A},-{B}": the index specification of a list of columns.
std::u16string IndexSpecification(const std::vector<std::pair<std::u16string, bool>>& levels) {
  std::u16string spec;
  for (const auto& [column, ascending] : levels) {
    if (!spec.empty()) spec += u',';
    if (!ascending) spec += u'-';
    spec += u'{' + column + u'}';
  }
  return spec;
}

int16_t Unsupported(TTdbServices& services, int16_t result, std::u16string_view feature) {
  services.SetLastError(187, {std::u16string(feature)});
  return result;
}

// The stored column a parsed definition asks for; -1 with the error recorded for
// what the level cannot store.
int16_t NewColumnOf(TTdbServices& services, const TTdbSqlColumnDefinition& definition,
                    const std::u16string& tableCollation, int16_t level, TTdbNewColumn& column) {
  column.Name = definition.FName;
  column.Type = GetTdbType(definition.FSqlType);
  column.Size = definition.FSqlType == sqlDouble || definition.FSqlType == sqlTime ? definition.FPrecision : definition.FSize;
  column.Options = definition.FSqlType == sqlAutoInc ? (definition.FAutoIncUnique ? 64u : 0u)
                                                     : (definition.FMayBeNull ? uint32_t(tcoNullable) : 0u);
  switch (definition.FSqlType) {
    case sqlEnum:
    case sqlLink:
    case sqlRelation:
      // The item names or the table pointed to: the column's source.
      if (definition.FExpression) return services.SetLastError(117, {definition.FName, u"Default value"}), -1;
      column.Source = definition.FStringParam;
      return 0;
    case sqlAutoInc:
      // The record id's index specification ("[A],[B]" written, "{A},{B}" kept)
      // and its start value.
      column.Collation = definition.FStringParam;
      std::replace(column.Collation.begin(), column.Collation.end(), u'[', u'{');
      std::replace(column.Collation.begin(), column.Collation.end(), u']', u'}');
      column.Size = definition.FPrecision;
      break;
    default:
      if (!definition.FStringParam.empty() && !EqualText(definition.FStringParam, tableCollation))
        column.Collation = definition.FStringParam;
  }
  if (definition.FExpression) {
    // Up to level 4 a stored expression is read back as procedural source.
    if (level <= 4) return services.SetLastError(117, {definition.FName, u"SQL expressions"}), -1;
    column.Source = definition.FExpression->GetSqlText();
    if (!definition.FExpressionIsDefault) column.Options |= tcoCalculation;
  }
  return 0;
}

// An index specification ("{A},-{B}", braces optional) with column `oldName`
// named `newName`.
std::u16string RenameColumnInIndexSpec(std::u16string_view spec, std::u16string_view oldName,
                                       std::u16string_view newName) {
  std::u16string renamed;
  for (size_t start = 0; start <= spec.size();) {
    size_t end = std::min(spec.find(u',', start), spec.size());
    std::u16string_view level = spec.substr(start, end - start);
    size_t first = level.find_first_not_of(u"-{ "), last = level.find_last_not_of(u"} ");
    if (first != std::u16string_view::npos && last >= first && EqualText(level.substr(first, last - first + 1), oldName))
      renamed.append(level.substr(0, first)).append(newName).append(level.substr(last + 1));
    else
      renamed.append(level);
    if (end < spec.size()) renamed += u',';
    start = end + 1;
  }
  return renamed;
}

}  // namespace

TTdbNewColumn CurrentColumn(const TTdbColumnDef& definition) {
  TTdbNewColumn column;
  column.Name = definition.GetName();
  column.Type = definition.GetColumnType();
  column.Options = definition.GetOptions() & KKeptColumnOptions;
  switch (column.Type) {
    case ctString:
    case ctWideString: column.Size = static_cast<const TTdbTextColumnDef&>(definition).GetMaxLen(); break;
    case ctFloat: column.Size = static_cast<const TTdbNumberColumnDef&>(definition).GetScale(); break;
    case ctTime: column.Size = static_cast<const TTdbTimeColumnDef&>(definition).GetPrecision(); break;
    default: column.Size = 0;
  }
  if (const auto* text = dynamic_cast<const TTdbTextColumnDef*>(&definition)) column.Collation = text->GetCollationName();
  if (const auto* id = dynamic_cast<const TTdbRecordIdColumnDef*>(&definition)) {
    column.Collation = id->GetIndexSpec();
    column.Size = id->GetStartValue();
  }
  if (const auto* items = dynamic_cast<const TTdbEnumColumnDef*>(&definition)) column.Source = items->CalcEnumValueList(u",");
  if (const auto* link = dynamic_cast<const TTdbAdlColumnDef*>(&definition)) column.Source = link->GetLinkedTable();
  if (const TTdbCalculation* calculation = definition.GetCalculation()) column.Source = calculation->GetSource();
  return column;
}

namespace {

// The checks, foreign keys and candidate keys of an open table, as a table is
// made anew with them.
TTdbNewTableRules CurrentRules(TTdbRelation& table) {
  TTdbNewTableRules rules;
  if (auto* base = dynamic_cast<TTdbBaseTable*>(&table))
    for (int32_t i = 0; i < base->KeyDefs().Count(); ++i)
      rules.Keys.push_back(*static_cast<const TTdbCandidateKeyDef*>(base->KeyDefs().GetNamedDef(i)));
  for (int32_t i = 0; i < table.GetConstraintCount(); ++i)
    if (const TTdbCheckDef* check = table.GetConstraint(i))
      rules.Checks.push_back({check->GetName(), check->GetCondition() ? check->GetCondition()->GetSource() : u""});
  for (int32_t i = 0; i < table.GetIntegrityRuleCount(); ++i)
    if (const TTdbForeignKeyDef* key = table.GetIntegrityRule(i)) rules.ForeignKeys.push_back(*key);
  return rules;
}

// The column names of `table`'s primary key, or none. Tables made before keys
// were kept as such hold it as a unique index named "PrimaryKey".
std::vector<std::u16string> PrimaryKeyColumns(TTdbRelation& table) {
  std::vector<std::u16string> names;
  for (const TTdbCandidateKeyDef& key : CurrentRules(table).Keys) {
    if (!key.IsPrimaryKey()) continue;
    for (int32_t c = 0; c < key.ColumnCount(); ++c) names.push_back(key.GetColumnName(c));
    return names;
  }
  int16_t indexNo = table.GetIndexNo(u"PrimaryKey");
  IRelationIndexFile* file = indexNo >= 0 ? table.GetIndexFile(TTdbIndexNo(indexNo)) : nullptr;
  table.GetServices().ClearLastError();
  if (!file) return names;
  const TTdbSortDef& definition = file->GetIndexDef();
  for (int l = 0; l < definition.LevelCount; ++l) names.push_back(table.GetFieldName(definition.Items[l].ColumnNo));
  return names;
}

// A CHECK or FOREIGN KEY of a statement added to the rules: 0, or -1 with the
// error recorded. `tableName` is the table the rules belong to.
int16_t AddRule(TTdbCatalog& catalog, TTdbServices& services, const std::u16string& tableName,
                const TTdbSqlConstraint& constraint, TTdbNewTableRules& rules) {
  if (constraint.FKind == TTdbSqlConstraint::ckCheck) {
    std::u16string name = !constraint.FName.empty() ? constraint.FName
                                                    : u"Check" + TTdbRelation::Number(int32_t(rules.Checks.size()) + 1);
    rules.Checks.push_back({std::move(name), constraint.FCheck->GetSqlText()});
    return 0;
  }
  const TTdbSqlForeignKey& key = constraint.FForeignKey;
  std::vector<std::u16string> parentColumns = key.FReferencedColumns;
  if (!EqualText(TTdbRelation::CalcStdTableName(key.FReferencedTable), TTdbRelation::CalcStdTableName(tableName))) {
    int16_t parentIdx = catalog.FindRltnIdx(TTdbRelation::CalcStdTableName(key.FReferencedTable));
    if (parentIdx <= 0 && catalog.ExistsTable(key.FReferencedTable))
      parentIdx = catalog.TryOpenTable(key.FReferencedTable, u"", TTdbCatalog::RightsAllAccess, false, false);
    if (parentIdx <= 0) return services.SetLastError(184, {key.FReferencedTable}), -1;
    // Without a column list the key refers to the parent's primary key.
    if (parentColumns.empty()) parentColumns = PrimaryKeyColumns(*catalog.GetRelation(TTdbRltnIdx(parentIdx)));
  }
  if (parentColumns.empty()) parentColumns = key.FColumns;
  if (parentColumns.size() != key.FColumns.size())
    return services.SetLastError(6, {key.FReferencedTable + u"." + parentColumns.front()}), -1;
  std::u16string name = !constraint.FName.empty() ? constraint.FName
                                                  : u"FK" + TTdbRelation::Number(int32_t(rules.ForeignKeys.size()) + 1);
  rules.ForeignKeys.emplace_back(std::move(name), key.FColumns, key.FReferencedTable, std::move(parentColumns),
                                 TTdbReferentialAction(key.FUpdateAction), TTdbReferentialAction(key.FDeleteAction));
  return 0;
}

// The candidate key a PRIMARY KEY or UNIQUE constraint declares.
TTdbCandidateKeyDef KeyOf(const TTdbSqlConstraint& constraint) {
  TTdbCandidateKeyDef key(constraint.FName, u"", constraint.FKind == TTdbSqlConstraint::ckPrimaryKey);
  for (const std::u16string& column : constraint.FColumns) key.AddColumnName(column);
  return key;
}

// Whether index `indexNo` of `table` keeps one of its candidate keys: such an
// index goes only with its key (ALTER TABLE ... DROP CONSTRAINT).
bool KeepsKey(TTdbRelation& table, int16_t indexNo) {
  auto* base = dynamic_cast<TTdbBaseTable*>(&table);
  if (!base) return false;
  for (int32_t k = 0; k < base->KeyDefs().Count(); ++k)
    if (base->KeyIndexNo(k) == indexNo) return true;
  return false;
}

// Binds every default, computed column and check of an open table to its
// columns: 0, or -1 with the binding's error recorded.
int16_t BindStoredExpressions(TTdbServices& services, TTdbRelation& table) {
  try {
    for (int16_t f = 1; f <= table.GetColumnCount(); ++f)
      if (TTdbCalculation* calculation = table.GetColumnDef(f)->GetCalculation())
        calculation->Prepare(table.GetRltnIdx(), 0);
    TTdbRltnIdxSet own;
    own.set(table.GetRltnIdx());
    for (int32_t i = 0; i < table.GetConstraintCount(); ++i)
      if (TTdbCheckDef* check = table.GetConstraint(i); check && check->GetCondition())
        check->GetCondition()->Prepare(own, table.GetRltnIdx(), 0);
  } catch (const ETdbEngine& error) {
    services.SetLastError(error);
    return -1;
  }
  return 0;
}

// Index `name` of `spec` on `table`, refused when unique and two records share a
// key (error 30, and no index left behind): 0, or the negative code. When
// `stoppable`, a stop asked while it is filled (114) drops what was made.
int16_t CreateIndexOf(TTdbServices& services, TTdbRelation& table, const std::u16string& name,
                      const std::u16string& spec, bool unique, bool stoppable) {
  bool stopped = false;
  int16_t indexNo = table.CreateIndex(name, spec, unique, 0, [&](int32_t) {
    stopped = stoppable && services.BreakRequested() && services.TakeBreak();
    return !stopped;
  });
  if (indexNo < 0 && stopped) return services.SetLastError(114, {});
  if (indexNo < 0 || !unique) return indexNo < 0 ? indexNo : int16_t(0);
  IRelationIndexFile* file = table.GetIndexFile(TTdbIndexNo(indexNo));
  if (!file) return 0;
  // Entries with equal keys lie next to each other.
  const TTdbSortDef& definition = file->GetIndexDef();
  TTdbLongIndexInfo previous, current;
  bool duplicate = false;
  for (bool more = table.FindFirstIndexInfo(TTdbIndexNo(indexNo), current); more && !duplicate;
       more = table.FindNextIndexInfo(TTdbIndexNo(indexNo), current)) {
    if (previous.DateiVerweis > 0 && table.CompareKeys(definition, previous, current, 0) == cmpEqual) duplicate = true;
    previous = current;
  }
  if (!duplicate) return 0;
  table.RemoveInd(TTdbIndexNo(indexNo));
  return services.SetLastError(30, {spec});
}

// The names of every file of table `table` on `fs`, index files not yet entered
// in its structure among them: the table need not open.
std::vector<std::u16string> FilesOf(TdwFileSystem& fs, const std::u16string& table) {
  auto isFileOfTable = [&](const std::u16string& file) {
    return file.size() > table.size() && EqualText(file.substr(0, table.size()), table) &&
           (file[table.size()] == u'.' || file[table.size()] == u'!');
  };
  std::vector<std::u16string> files;
  TdwFindFileRec found;
  for (bool ok = fs.FindFirstFile(u"*.*", faAnyFile & ~faDirectory, found); ok; ok = fs.FindNextFile(found))
    if (!(found.Attr & faDirectory) && isFileOfTable(found.Name)) files.push_back(found.Name);
  fs.FindFileClose(found);
  return files;
}

// Every file of table `table`, whether it opens or not.
void DropFilesOf(TTdbCatalog& catalog, TTdbServices& services, const std::u16string& table) {
  if (int16_t open = catalog.FindRltnIdx(table); open > 0) catalog.DeleteTable(TTdbRltnIdx(open));
  TdwFileSystem* fs = services.GetDataFileSystem();
  if (!fs) return;
  for (const std::u16string& file : FilesOf(*fs, table)) fs->DeleteFile(file);
}

// Makes every file of the closed table `table` durable, and their entries in the
// directory, so that what follows may count on them after a crash: 0, or -60 with
// error 3 recorded (the file that could not be synced).
int16_t SyncFilesOf(TTdbServices& services, const std::u16string& table) {
  TdwFileSystem* fs = services.GetDataFileSystem();
  if (!fs) return 0;
  for (const std::u16string& file : FilesOf(*fs, table)) {
    int32_t handle = fs->OpenFile(file, fmOpenRead | fmShareDenyNone);
    bool synced = handle >= 0 && fs->SyncFile(handle);
    if (handle >= 0) fs->CloseFile(handle);
    if (!synced) return services.SetLastError(3, {file}), int16_t(-60);
  }
  if (auto* os = dynamic_cast<TdwOSFileSystem*>(fs); os && !os->SyncDirectory(u""))
    return services.SetLastError(3, {fs->GetBaseDirectory()}), int16_t(-60);
  return 0;
}

}  // namespace

class TTdbDdlCommand : public TTdbCommand {
 public:
  using TTdbCommand::TTdbCommand;
  int16_t Prepare() override { return 0; }
  bool IsDefinition() const override { return true; }

 protected:
  // An open stored table named by the tree, added to the managed relations; -1
  // (error 88 recorded) when there is none.
  int16_t ManagedTable(const std::u16string& name) {
    int16_t rltnIdx = OpenTable(name);
    return rltnIdx < 0 ? Fail(-1, 88, {name}) : rltnIdx;
  }
};

class TTdbCreateTableCommand : public TTdbDdlCommand {
 public:
  using TTdbDdlCommand::TTdbDdlCommand;

  int32_t Execute() override {
    auto& tree = static_cast<TTdbSqlCreateTableCommand&>(*FTree);
    const std::u16string name = tree.GetTableName();
    const int16_t level = tree.FOptions.FHasLevel ? int16_t(tree.FOptions.FLevel) : KDefaultLevel;
    std::vector<TTdbNewColumn> columns;
    for (const TTdbSqlColumnDefinition& definition : tree.FColumns)
      if (NewColumnOf(Services(), definition, tree.FOptions.FCollation, level, columns.emplace_back()) < 0) return -14;
    TTdbNewTableRules rules;
    for (const TTdbSqlConstraint& constraint : tree.FConstraints) {
      if (constraint.FKind == TTdbSqlConstraint::ckPrimaryKey || constraint.FKind == TTdbSqlConstraint::ckUnique)
        rules.Keys.push_back(KeyOf(constraint));
      else if (AddRule(Catalog(), Services(), name, constraint, rules) < 0)
        return -14;
    }
    const TTdbCatalog::TCipherChoice cipher = CipherOf(Catalog(), tree.FOptions);
    int16_t result = Catalog().CreateTable(name, columns, KDefaultCapacity, level, cipher.Method, cipher.Key,
                                           tree.FOptions.FCollation, rules);
    if (result < 0) return -14;
    // A key referring to the table itself names the table's own PRIMARY KEY or
    // UNIQUE columns, whose indexes the first open makes: that open takes the
    // key as it is, and the table is opened again once its keys' indexes exist.
    const bool selfReference = std::any_of(tree.FConstraints.begin(), tree.FConstraints.end(), [&](const auto& c) {
      return c.FKind == TTdbSqlConstraint::ckForeignKey &&
             EqualText(TTdbRelation::CalcStdTableName(c.FForeignKey.FReferencedTable), TTdbRelation::CalcStdTableName(name));
    });
    // The open makes each candidate key's unique index. A table that cannot be
    // opened (a key naming a column it lacks), or whose expressions name what it
    // lacks, is not left behind.
    int16_t rltnIdx = Catalog().AddTable(name, cipher.Key, TTdbCatalog::RightsAllAccess, selfReference);
    if (rltnIdx <= 0 || BindStoredExpressions(Services(), *Catalog().GetRelation(TTdbRltnIdx(rltnIdx))) < 0) {
      DropFilesOf(Catalog(), Services(), TTdbRelation::CalcStdTableName(name));
      return -14;
    }
    return selfReference ? ReopenWithOwnKeys(name, cipher.Key, rltnIdx) : 0;
  }

 private:
  // The open that checks every foreign key against its parent's index: a
  // reference to columns of its own that no key covers (6) leaves no table behind.
  int16_t ReopenWithOwnKeys(const std::u16string& name, const std::u16string& key, int16_t rltnIdx) {
    if (Catalog().CloseRelation(TTdbRltnIdx(rltnIdx), true, true) < 0) return -14;
    if (Catalog().OpenTable(name, key, TTdbCatalog::RightsAllAccess, true, false, false) > 0) return 0;
    DropFilesOf(Catalog(), Services(), TTdbRelation::CalcStdTableName(name));
    return -14;
  }
};

class TTdbCreateIndexCommand : public TTdbDdlCommand {
 public:
  using TTdbDdlCommand::TTdbDdlCommand;

  int32_t Execute() override {
    auto& tree = static_cast<TTdbSqlCreateIndexCommand&>(*FTree);
    int16_t rltnIdx = OpenTable(tree.GetTableName());
    // A table that is there but does not open reports why, not that it is unknown.
    if (rltnIdx < 0) return Catalog().ExistsTable(tree.GetTableName()) ? rltnIdx : Fail(-50, 50, {tree.GetTableName()});
    std::vector<std::pair<std::u16string, bool>> levels;
    for (int i = 0; i < tree.FColumns.GetCount(); ++i)
      levels.emplace_back(tree.FColumns.GetItem(i).GetColumnNameOrIdx(), tree.FColumns.GetItem(i).GetAsc());
    return CreateIndexOf(Services(), *Catalog().GetRelation(TTdbRltnIdx(rltnIdx)), tree.FIndexName,
                         IndexSpecification(levels), tree.FUnique, true);
  }
};

class TTdbUpdateIndexCommand : public TTdbDdlCommand {
 public:
  using TTdbDdlCommand::TTdbDdlCommand;

  int32_t Execute() override {
    auto& tree = static_cast<TTdbSqlUpdateIndexCommand&>(*FTree);
    if (tree.FIsFulltext) return Unsupported(Services(), -60, u"UPDATE FULLTEXTINDEX");
    int16_t rltnIdx = ManagedTable(tree.GetTableName());
    if (rltnIdx < 0) return rltnIdx;
    TTdbRelation& relation = *Catalog().GetRelation(TTdbRltnIdx(rltnIdx));
    std::vector<TTdbIndexNo> indexes;
    if (tree.FIndexName == u"*") {
      for (int16_t i = relation.GetFirstIndexNo(); i >= 0 && i <= relation.GetLastIndexNo(); ++i)
        if (IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(i)); file && !file->IsAutomatic()) indexes.push_back(TTdbIndexNo(i));
    } else {
      int16_t indexNo = relation.GetIndexNo(tree.FIndexName);
      if (indexNo < 0) return Fail(-16, 36, {tree.FIndexName});
      indexes.push_back(TTdbIndexNo(indexNo));
    }
    // A rebuild is the index made again from the records under its definition:
    // a drop and a create, which another user of the table would not follow.
    if (relation.CheckSoleUser() < 0) return -60;
    for (TTdbIndexNo indexNo : indexes) {
      IRelationIndexFile* file = relation.GetIndexFile(indexNo);
      if (!file) continue;
      TTdbSortDef definition(file->GetIndexDef());
      std::u16string name = file->GetName();
      if (relation.RemoveInd(indexNo) < 0) return -60;
      definition.SetName(name);
      if (relation.CreateIndex(definition, 0, {}) < 0) return -60;
    }
    return 0;
  }
};

class TTdbDropCommand : public TTdbDdlCommand {
 public:
  using TTdbDdlCommand::TTdbDdlCommand;

  int32_t Execute() override {
    auto& tree = static_cast<TTdbSqlDropCommand&>(*FTree);
    // Full-text indexes do not exist yet: DROP FULLTEXTINDEX never falls back
    // on a plain index of the same name.
    if (tree.FKind == TTdbSqlDropCommand::dkFulltextIndex) return Unsupported(Services(), -16, u"DROP FULLTEXTINDEX");
    int16_t rltnIdx = ManagedTable(tree.GetTableName());
    if (rltnIdx < 0) return rltnIdx;
    if (tree.FKind == TTdbSqlDropCommand::dkTable) {
      int16_t result = Catalog().DeleteTable(TTdbRltnIdx(rltnIdx));
      return result < 0 ? result : 0;
    }
    TTdbRelation& relation = *Catalog().GetRelation(TTdbRltnIdx(rltnIdx));
    int16_t indexNo = relation.GetIndexNo(tree.FIndexName);
    if (indexNo < 0) return Fail(-16, 36, {tree.FIndexName});
    // Dropped, it would let duplicate keys in.
    if (KeepsKey(relation, indexNo))
      return Services().SetLastError(ETdbEngine::CreateMsg(
                 116, u"Index \"" + tree.FIndexName + u"\" keeps a PRIMARY KEY or UNIQUE constraint of table \"" +
                          tree.GetTableName() + u"\": ALTER TABLE ... DROP CONSTRAINT removes it")),
             int16_t(-60);
    if (relation.CheckSoleUser() < 0) return -60;
    return relation.RemoveInd(TTdbIndexNo(indexNo)) < 0 ? -60 : 0;
  }
};

// ALTER TABLE builds the changed table aside, under a name of its own, and copies
// the rows into it: until that copy and its indexes are complete the table's own
// files are not touched, so a failure leaves them as they were. Only then is the
// table made anew from the copy. Without ENCRYPTION or PASSWORD the table keeps
// its cipher and key.
//
// The swap is not atomic, so a process that dies half way must not lose the rows:
// once the copy is complete an empty marker table says so, and only then is the
// original deleted. Whoever finds the marker next (an ALTER of the table, or any
// statement opening it while the table itself is gone) makes the table again from
// the complete copy; a copy without the marker is an ALTER that died before its
// end, which the next ALTER of the table throws away.
class TTdbAlterSwap {
 public:
  TTdbAlterSwap(TTdbCatalog& catalog, TTdbServices& services) : FCatalog(catalog), FServices(services) {}

  static std::u16string AsideName(const std::u16string& name) { return name + u"_altered"; }
  static std::u16string MarkerName(const std::u16string& name) { return name + u"_altered_complete"; }

  struct TIndex {
    std::u16string Name;
    bool Unique = false;
    std::vector<std::pair<int16_t, bool>> Columns;     // old column numbers, descending
    std::vector<std::pair<int16_t, bool>> NewColumns;  // their numbers in the new table
    bool Dropped = false;                               // a column of it was dropped
  };
  struct TTable {
    std::vector<TTdbNewColumn> Columns;
    int16_t Level = 6;
    int32_t Capacity = 0;
    std::u16string Collation;
    TdwEncryptionMethod Method = emNone;
    std::u16string Key;
    TTdbNewTableRules Rules;
  };

  static std::vector<TIndex> CurrentIndexes(TTdbRelation& table) {
    std::vector<TIndex> indexes;
    for (int16_t i = table.GetFirstIndexNo(); i >= 0 && i <= table.GetLastIndexNo(); ++i) {
      IRelationIndexFile* file = table.GetIndexFile(TTdbIndexNo(i));
      // A key's index comes with the key (the table's rules).
      if (!file || file->IsAutomatic() || KeepsKey(table, i)) continue;
      const TTdbSortDef& definition = file->GetIndexDef();
      TIndex index;
      index.Name = file->GetName();
      index.Unique = definition.IsUnique;
      for (int l = 0; l < definition.LevelCount; ++l)
        index.Columns.emplace_back(definition.Items[l].ColumnNo, definition.Items[l].Descending);
      indexes.push_back(std::move(index));
    }
    return indexes;
  }

  // The shape of an open stored table, as a table is made anew from it.
  static TTable ShapeOf(TTdbBaseTable& table) {
    TTable shape;
    for (int16_t f = 1; f <= table.GetColumnCount(); ++f) {
      shape.Columns.push_back(CurrentColumn(*table.GetColumnDef(f)));
      // The record id counter goes on where it stood (ids of deleted rows are not given again).
      if (shape.Columns.back().Type == ctRecordId) shape.Columns.back().Size = std::max(1, table.ReadNextRecordId());
    }
    shape.Level = table.GetLevel();
    shape.Capacity = table.GetCapacity();
    shape.Collation = table.GetCollationName();
    shape.Method = table.GetCryptor().GetEncryptionMethod();
    shape.Key = table.GetCryptor().GetKey();
    shape.Rules = CurrentRules(table);
    return shape;
  }

  // Table `name` made from `shape` and filled from `source` (see Build), the
  // original deleted only once the copy is complete and marked so. 0 or -60.
  // `stoppable`: a stop asked while the copy is made ends the ALTER (114) with the
  // original untouched.
  int16_t Run(const std::u16string& name, TTdbRltnIdx original, const TTable& shape,
              const std::vector<int16_t>& sources, std::vector<TIndex>& indexes, bool stoppable = false) {
    TTdbRelation& table = *FCatalog.GetRelation(original);
    FStoppable = stoppable;
    int16_t asideIdx = Build(AsideName(name), shape, table, sources, indexes);
    FStoppable = false;
    if (asideIdx < 0) return asideIdx;
    // Closed and synced, the copy is whole on disk before the marker vouches for
    // it, and the marker is before the original goes.
    if (FCatalog.CloseRelation(TTdbRltnIdx(asideIdx), false, true) < 0 ||
        SyncFilesOf(FServices, AsideName(name)) < 0) {
      DropFilesOf(FCatalog, FServices, AsideName(name));
      return -60;
    }
    // Read back from its files, the copy must hold every row: a write the file
    // system lost without a word must not cost the original.
    asideIdx = OpenOwn(AsideName(name), shape.Key);
    if (asideIdx <= 0 || FCatalog.GetRelation(TTdbRltnIdx(asideIdx))->GetRecordCount() != table.GetRecordCount()) {
      if (asideIdx > 0) FServices.SetLastError(3, {AsideName(name)});
      DropFilesOf(FCatalog, FServices, AsideName(name));
      return -60;
    }
    if (FCatalog.CreateTable(MarkerName(name), {TTdbNewColumn{u"Complete", ctLongInt, 0, tcoNullable}}, 1, 6, emNone,
                             u"") < 0 ||
        SyncFilesOf(FServices, MarkerName(name)) < 0) {
      DropFilesOf(FCatalog, FServices, MarkerName(name));
      FCatalog.DeleteTable(TTdbRltnIdx(asideIdx));
      return -60;
    }
    if (FCatalog.DeleteTable(original) < 0) return -60;
    int16_t result = FinishFrom(name, TTdbRltnIdx(asideIdx), shape, indexes);
    // The table stays open, as it was: an enciphered one is not reopened without its key.
    if (result >= 0) OpenOwn(name, shape.Key);
    return result;
  }

  // Settles what an ALTER of `name` that died left behind: with the marker the
  // complete copy becomes the table (a half-made table of that name is replaced);
  // without it a copy is a leftover, deleted when `dropLeftover`. 0, or a negative
  // code when a complete copy could not be made the table (it is kept then).
  int16_t Recover(const std::u16string& name, bool dropLeftover) {
    const std::u16string aside = AsideName(name), marker = MarkerName(name);
    if (!FCatalog.ExistsTable(marker)) {
      if (dropLeftover) DropFilesOf(FCatalog, FServices, aside);
      return 0;
    }
    // A marker that does not open died while it was being made: the original is
    // deleted only once the marker is on disk, so the table is still whole.
    if (OpenOwn(marker, u"") <= 0 && FCatalog.ExistsTable(name) && OpenOwn(name, u"") > 0) {
      FServices.ClearLastError();
      DropFilesOf(FCatalog, FServices, marker);
      DropFilesOf(FCatalog, FServices, aside);
      return 0;
    }
    if (!FCatalog.ExistsTable(aside)) {
      // Died while the copy was being deleted: its data file went first, some of
      // its index files may be left.
      DropFilesOf(FCatalog, FServices, aside);
      return DropMarker(name);
    }
    int16_t asideIdx = OpenOwn(aside, u"");
    if (asideIdx <= 0) return -60;
    auto* copy = dynamic_cast<TTdbBaseTable*>(FCatalog.GetRelation(TTdbRltnIdx(asideIdx)));
    if (!copy) return -60;
    DropFilesOf(FCatalog, FServices, name);  // a half-made table, if the swap died making it
    std::vector<TIndex> indexes = CurrentIndexes(*copy);
    return FinishFrom(name, TTdbRltnIdx(asideIdx), ShapeOf(*copy), indexes);
  }

 private:
  // The table made again from the complete copy, then the copy and the marker gone.
  int16_t FinishFrom(const std::u16string& name, TTdbRltnIdx asideIdx, const TTable& shape,
                     std::vector<TIndex>& indexes) {
    std::vector<int16_t> identity;
    for (size_t c = 1; c <= shape.Columns.size(); ++c) identity.push_back(int16_t(c));
    int16_t result = Build(name, shape, *FCatalog.GetRelation(asideIdx), identity, indexes);
    if (result < 0) return result;
    // The table whole on disk, read back with every row, before the copy goes.
    if (FCatalog.CloseRelation(TTdbRltnIdx(result), false, true) < 0 || SyncFilesOf(FServices, name) < 0) return -60;
    const int16_t remade = OpenOwn(name, shape.Key);
    if (remade <= 0 || FCatalog.GetRelation(TTdbRltnIdx(remade))->GetRecordCount() !=
                           FCatalog.GetRelation(asideIdx)->GetRecordCount()) {
      if (remade > 0) FServices.SetLastError(3, {name});
      return -60;
    }
    if (FCatalog.DeleteTable(asideIdx) < 0) return -60;
    return DropMarker(name);
  }

  int16_t DropMarker(const std::u16string& name) {
    int16_t markerIdx = OpenOwn(MarkerName(name), u"");
    return markerIdx > 0 && FCatalog.DeleteTable(TTdbRltnIdx(markerIdx)) >= 0 ? int16_t(0) : int16_t(-60);
  }

  int16_t OpenOwn(const std::u16string& name, const std::u16string& key) {
    int16_t rltnIdx = FCatalog.FindRltnIdx(name);
    if (rltnIdx > 0) return rltnIdx;
    return FCatalog.OpenTable(name, key, TTdbCatalog::RightsAllAccess, false, false, false);
  }

  // Makes table `name` of `shape`, fills it from `source` (column c of the new
  // table from column sources[c] of the source, 0: left empty) and gives it the
  // indexes; a failure deletes what it made and leaves the source alone.
  int16_t Build(const std::u16string& name, const TTable& shape, TTdbRelation& source,
                const std::vector<int16_t>& sources, std::vector<TIndex>& indexes) {
    int16_t result = FCatalog.CreateTable(name, shape.Columns, shape.Capacity, shape.Level, shape.Method, shape.Key,
                                          shape.Collation, shape.Rules);
    if (result < 0) return -60;
    int16_t rltnIdx = FCatalog.OpenTable(name, shape.Key, TTdbCatalog::RightsAllAccess, false, false, false);
    if (rltnIdx <= 0) {
      DropFilesOf(FCatalog, FServices, name);
      return -60;
    }
    TTdbRelation& target = *FCatalog.GetRelation(TTdbRltnIdx(rltnIdx));
    result = BindStoredExpressions(FServices, target);
    if (result >= 0) result = CopyRows(FStoppable ? &FServices : nullptr, source, target, sources);
    for (size_t i = 0; result >= 0 && i < indexes.size(); ++i) result = MakeIndex(target, sources, indexes[i]);
    if (result < 0) {
      FCatalog.DeleteTable(TTdbRltnIdx(rltnIdx));
      return -60;
    }
    return rltnIdx;
  }

  // The index on the new table, its levels moved to the columns' new places; an
  // index on a dropped column goes with it.
  int16_t MakeIndex(TTdbRelation& target, const std::vector<int16_t>& sources, TIndex& index) {
    if (index.Dropped) return 0;
    if (index.NewColumns.empty()) {
      for (auto [oldColumn, descending] : index.Columns) {
        auto found = std::find(sources.begin(), sources.end(), oldColumn);
        if (found == sources.end()) return index.Dropped = true, int16_t(0);
        index.NewColumns.emplace_back(int16_t(found - sources.begin() + 1), descending);
      }
    }
    std::vector<std::pair<std::u16string, bool>> levels;
    for (auto [column, descending] : index.NewColumns) levels.emplace_back(target.GetFieldName(column), !descending);
    return CreateIndexOf(FServices, target, index.Name, IndexSpecification(levels), index.Unique, FStoppable) < 0
               ? int16_t(-60)
                                                                                                       : int16_t(0);
  }

  // With `stopper`, a stop asked meanwhile (114) ends the copy, which the caller
  // then deletes: the original is not touched before the copy is whole.
  static int16_t CopyRows(TTdbServices* stopper, TTdbRelation& source, TTdbRelation& target,
                          const std::vector<int16_t>& sources) {
    TTdbAccessor from(source, u"Alter_Source"), to(target, u"Alter_Target");
    TTdbValue cell;
    for (int16_t result = from.First(); result == 0; result = from.Next()) {
      if (stopper && stopper->BreakRequested() && stopper->TakeBreak()) return stopper->SetLastError(114, {}), int16_t(-60);
      if (to.Append() < 0) return -60;
      for (size_t c = 0; c < sources.size(); ++c) {
        const int16_t fieldNo = int16_t(c + 1), sourceNo = sources[c];
        if (sourceNo <= 0) continue;
        const int16_t type = source.GetDataType(sourceNo);
        int16_t stored = 0;
        if (target.GetDataType(fieldNo) == ctRecordId) {
          // A row keeps its id: links and other tables refer to rows by it.
          if (type == ctRecordId && from.GetRecordId() > 0) stored = to.SetRecordId(from.GetRecordId());
        } else if (type == ctMemo || type == ctWideMemo) {
          std::u16string text;
          stored = from.GetMemo(sourceNo, text);
          if (stored >= 0) stored = to.SetMemo(fieldNo, text);
        } else if (type == ctBlob) {
          std::string bytes;
          int16_t blobType = 0;
          stored = from.GetBlob(sourceNo, bytes, blobType);
          if (stored >= 0) stored = to.SetBlob(fieldNo, blobType, bytes);
        } else {
          const TTdbDataType* dataType = source.GetColumnDef(sourceNo)->GetDataType()->GetNullableType(true);
          uint8_t* record = from.GetRecordPtr();
          if (!record) return -60;
          if (!source.GetValue(record, sourceNo, *cell, dataType)) dataType->SetNull(*cell);
          stored = StoreField(to, fieldNo, *cell, dataType);
        }
        if (stored < 0) {
          to.Cancel();
          return -60;
        }
      }
      if (to.Post() < 0) {
        to.Cancel();
        return -60;
      }
    }
    return 0;
  }

  TTdbCatalog& FCatalog;
  TTdbServices& FServices;
  // Whether a stop asked (Ctrl-C) ends the copy: only while the original is whole.
  bool FStoppable = false;
};

class TTdbAlterTableCommand : public TTdbDdlCommand {
 public:
  using TTdbDdlCommand::TTdbDdlCommand;

  int32_t Execute() override {
    auto& tree = static_cast<TTdbSqlAlterTableCommand&>(*FTree);
    const std::u16string name = tree.GetTableName();
    TTdbAlterSwap swap(Catalog(), Services());
    if (swap.Recover(name, true) < 0) return -60;
    int16_t rltnIdx = ManagedTable(name);
    if (rltnIdx < 0) return rltnIdx;
    auto* table = dynamic_cast<TTdbBaseTable*>(Catalog().GetRelation(TTdbRltnIdx(rltnIdx)));
    if (!table) return Fail(-1, 88, {name});
    // The swap replaces the table's files: another session or process with the
    // table open would go on reading and writing the old ones, and its writes
    // would be lost; a statement, result or cursor of this session would be left
    // on a freed table. ALTER needs the table to itself.
    if (table->NetUsers() > 1 || Catalog().IsHeld(TTdbRltnIdx(rltnIdx))) return Fail(-60, 103, {name});

    TTable shape = TTdbAlterSwap::ShapeOf(*table);
    // Each new column with the old column that fills it (0: none).
    std::vector<int16_t> sources;
    for (int16_t f = 1; f <= table->GetColumnCount(); ++f) sources.push_back(f);
    std::vector<TIndex> indexes = TTdbAlterSwap::CurrentIndexes(*table);
    if (tree.FOptions.FHasLevel) shape.Level = int16_t(tree.FOptions.FLevel);
    if (!tree.FOptions.FCollation.empty()) shape.Collation = tree.FOptions.FCollation;
    // Without ENCRYPTION or PASSWORD the table keeps its cipher and key.
    if (tree.FOptions.FHasEncryption || tree.FOptions.FHasPassword) {
      const TTdbCatalog::TCipherChoice cipher = CipherOf(Catalog(), tree.FOptions);
      shape.Method = cipher.Method;
      shape.Key = cipher.Key;
    }
    for (const auto& action : tree.FActions) {
      int16_t result = Apply(action, name, shape, sources, indexes);
      if (result < 0) return result;
    }
    // Found while the other tables still open against the old names.
    std::vector<TTdbRltnIdx> children = ChildrenNamingRenamed(*table);
    // They are made anew too, after the table: checked before anything changes.
    for (TTdbRltnIdx child : children)
      if (Catalog().IsHeld(child)) return Fail(-60, 103, {Catalog().GetRelation(child)->GetName()});
    int16_t result = swap.Run(name, TTdbRltnIdx(rltnIdx), shape, sources, indexes, true);
    for (size_t i = 0; result >= 0 && i < children.size(); ++i) result = FollowRenames(name, children[i]);
    return result;
  }

 private:
  using TIndex = TTdbAlterSwap::TIndex;
  using TTable = TTdbAlterSwap::TTable;
  using TAction = TTdbSqlAlterTableCommand::TAction;

  // The position of column `name` in `columns`, or -1 with error 14 recorded.
  int FindColumn(const std::vector<TTdbNewColumn>& columns, const std::u16string& name) {
    for (size_t c = 0; c < columns.size(); ++c)
      if (EqualText(columns[c].Name, name)) return int(c);
    Services().SetLastError(14, {name});
    return -1;
  }

  int16_t Apply(const TAction& action, const std::u16string& tableName, TTable& shape, std::vector<int16_t>& sources,
                std::vector<TIndex>& indexes) {
    std::vector<TTdbNewColumn>& columns = shape.Columns;
    switch (action.FKind) {
      case TAction::aaAddColumn: {
        TTdbNewColumn column;
        if (NewColumnOf(Services(), action.FColumn, shape.Collation, shape.Level, column) < 0) return -60;
        columns.push_back(std::move(column));
        sources.push_back(0);
        return 0;
      }
      case TAction::aaDropColumn:
      case TAction::aaModifyColumn:
      case TAction::aaRenameColumn: {
        int c = FindColumn(columns, action.FName);
        if (c < 0) return -60;
        if (action.FKind == TAction::aaDropColumn) {
          // A key on the column goes with it, as an index on it does.
          auto& keys = shape.Rules.Keys;
          keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const TTdbCandidateKeyDef& key) {
                       for (int32_t k = 0; k < key.ColumnCount(); ++k)
                         if (EqualText(key.GetColumnName(k), columns[size_t(c)].Name)) return true;
                       return false;
                     }), keys.end());
          columns.erase(columns.begin() + c);
          sources.erase(sources.begin() + c);
        } else if (action.FKind == TAction::aaModifyColumn) {
          TTdbNewColumn column;
          if (NewColumnOf(Services(), action.FColumn, shape.Collation, shape.Level, column) < 0) return -60;
          column.Name = columns[size_t(c)].Name;
          columns[size_t(c)] = std::move(column);
        } else {
          FRenames.emplace_back(columns[size_t(c)].Name, action.FNewName);
          RenameColumn(shape, columns[size_t(c)].Name, action.FNewName);
        }
        return 0;
      }
      case TAction::aaAddConstraint: {
        const TTdbSqlConstraint& constraint = action.FConstraint;
        if (constraint.FKind == TTdbSqlConstraint::ckCheck || constraint.FKind == TTdbSqlConstraint::ckForeignKey)
          return AddRule(Catalog(), Services(), tableName, constraint, shape.Rules) < 0 ? int16_t(-60) : int16_t(0);
        for (const auto& name : constraint.FColumns)
          if (FindColumn(columns, name) < 0) return -60;
        shape.Rules.Keys.push_back(KeyOf(constraint));
        return 0;
      }
      case TAction::aaDropConstraint: {
        auto named = [&](const auto& item) { return EqualText(item.Name, action.FName); };
        // A key by its name, or an unnamed one by its index's ("sys_Primary").
        auto& keys = shape.Rules.Keys;
        for (size_t k = 0; k < keys.size(); ++k) {
          if (EqualText(TTdbBaseTable::KeyIndexName(keys[k], int32_t(k)), action.FName)) {
            keys.erase(keys.begin() + std::ptrdiff_t(k));
            return 0;
          }
        }
        // Tables made before keys were kept as such hold them as unique indexes.
        if (auto it = std::find_if(indexes.begin(), indexes.end(), named); it != indexes.end()) {
          indexes.erase(it);
          return 0;
        }
        auto& checks = shape.Rules.Checks;
        if (auto it = std::find_if(checks.begin(), checks.end(), named); it != checks.end()) {
          checks.erase(it);
          return 0;
        }
        auto& foreignKeys = shape.Rules.ForeignKeys;
        auto key = std::find_if(foreignKeys.begin(), foreignKeys.end(),
                                [&](const TTdbForeignKeyDef& k) { return EqualText(k.GetName(), action.FName); });
        if (key != foreignKeys.end()) {
          foreignKeys.erase(key);
          return 0;
        }
        return Fail(-16, 36, {action.FName});
      }
    }
    return 0;
  }

  // A column name after the statement's renames.
  std::u16string Renamed(std::u16string name) const {
    for (const auto& [from, to] : FRenames)
      if (EqualText(name, from)) name = to;
    return name;
  }

  // The other tables with a foreign key to a renamed column of `parent`.
  std::vector<TTdbRltnIdx> ChildrenNamingRenamed(TTdbRelation& parent) {
    std::vector<TTdbRltnIdx> children;
    if (FRenames.empty()) return children;
    for (auto [child, key] : Catalog().ChildKeysOf(parent)) {
      bool renamed = false;
      for (int32_t i = 0; i < key->ColumnCount(); ++i)
        renamed |= Renamed(key->GetParentColumnName(i)) != key->GetParentColumnName(i);
      if (renamed && child != &parent &&
          std::find(children.begin(), children.end(), child->GetRltnIdx()) == children.end())
        children.push_back(child->GetRltnIdx());
    }
    Services().ClearLastError();
    return children;
  }

  // Child `rltnIdx` made anew (as ALTER makes a table) with its foreign keys to
  // `parentName` naming the parent's columns by their new names.
  int16_t FollowRenames(const std::u16string& parentName, TTdbRltnIdx rltnIdx) {
    auto* child = dynamic_cast<TTdbBaseTable*>(Catalog().GetRelation(rltnIdx));
    if (!child) return -60;
    TTable shape = TTdbAlterSwap::ShapeOf(*child);
    for (TTdbForeignKeyDef& key : shape.Rules.ForeignKeys) {
      if (!EqualText(TTdbRelation::CalcStdTableName(key.GetParentTableName()), TTdbRelation::CalcStdTableName(parentName)))
        continue;
      std::vector<std::u16string> names, parentNames;
      for (int32_t i = 0; i < key.ColumnCount(); ++i) {
        names.push_back(key.GetColumnName(i));
        parentNames.push_back(Renamed(key.GetParentColumnName(i)));
      }
      key = TTdbForeignKeyDef(key.GetName(), std::move(names), key.GetParentTableName(), std::move(parentNames),
                              key.GetUpdateAction(), key.GetDeleteAction());
    }
    std::vector<int16_t> identity;
    for (int16_t f = 1; f <= child->GetColumnCount(); ++f) identity.push_back(f);
    std::vector<TIndex> indexes = TTdbAlterSwap::CurrentIndexes(*child);
    const std::u16string childName = TTdbRelation::CalcStdTableName(child->GetName());
    return TTdbAlterSwap(Catalog(), Services()).Run(childName, rltnIdx, shape, identity, indexes);
  }

  std::vector<std::pair<std::u16string, std::u16string>> FRenames;  // old and new column names, in order

  // The column's new name, and every default, computed column, check and foreign
  // key of the table that names it follows it (indexes follow by position).
  static void RenameColumn(TTable& shape, const std::u16string oldName, const std::u16string& newName) {
    for (TTdbNewColumn& column : shape.Columns) {
      if (EqualText(column.Name, oldName)) column.Name = newName;
      if (column.Type == ctRecordId) column.Collation = RenameColumnInIndexSpec(column.Collation, oldName, newName);
      const bool expression = column.Type != ctEnum && column.Type != ctLink && column.Type != ctRelation;
      if (expression && !column.Source.empty()) column.Source = RenameColumnInSql(column.Source, oldName, newName);
    }
    for (TTdbNewCheck& check : shape.Rules.Checks) check.Condition = RenameColumnInSql(check.Condition, oldName, newName);
    for (TTdbCandidateKeyDef& key : shape.Rules.Keys) {
      TTdbCandidateKeyDef renamed(key.GetName(), u"", key.IsPrimaryKey());
      for (int32_t k = 0; k < key.ColumnCount(); ++k)
        renamed.AddColumnName(EqualText(key.GetColumnName(k), oldName) ? newName : key.GetColumnName(k));
      key = std::move(renamed);
    }
    for (TTdbForeignKeyDef& key : shape.Rules.ForeignKeys) {
      std::vector<std::u16string> names;
      for (int32_t i = 0; i < key.ColumnCount(); ++i)
        names.push_back(EqualText(key.GetColumnName(i), oldName) ? newName : key.GetColumnName(i));
      std::vector<std::u16string> parentNames;
      for (int32_t i = 0; i < key.ColumnCount(); ++i) parentNames.push_back(key.GetParentColumnName(i));
      key = TTdbForeignKeyDef(key.GetName(), std::move(names), key.GetParentTableName(), std::move(parentNames),
                              key.GetUpdateAction(), key.GetDeleteAction());
    }
  }
};

int16_t FinishInterruptedAlter(TTdbCatalog& catalog, TTdbServices& services, const std::u16string& name) {
  if (!catalog.ExistsTable(TTdbAlterSwap::MarkerName(name))) return 0;
  return TTdbAlterSwap(catalog, services).Recover(name, false);
}

class TTdbRefusedCommand : public TTdbDdlCommand {
 public:
  TTdbRefusedCommand(TTdbStatement& statement, std::unique_ptr<TTdbSqlCommand> tree, std::u16string feature)
      : TTdbDdlCommand(statement, std::move(tree)), FFeature(std::move(feature)) {}
  int16_t Prepare() override { return Unsupported(Services(), KStmtPrepareError, FFeature); }
  int32_t Execute() override { return Unsupported(Services(), KStmtExecError, FFeature); }

 private:
  std::u16string FFeature;
};

std::unique_ptr<TTdbCommand> CreateDdlCommand(TTdbStatement& statement, std::unique_ptr<TTdbSqlCommand> tree) {
  TTdbSqlCommand* raw = tree.get();
  if (dynamic_cast<TTdbSqlCreateTableCommand*>(raw)) return std::make_unique<TTdbCreateTableCommand>(statement, std::move(tree));
  if (dynamic_cast<TTdbSqlCreateIndexCommand*>(raw)) return std::make_unique<TTdbCreateIndexCommand>(statement, std::move(tree));
  if (dynamic_cast<TTdbSqlUpdateIndexCommand*>(raw)) return std::make_unique<TTdbUpdateIndexCommand>(statement, std::move(tree));
  if (dynamic_cast<TTdbSqlDropCommand*>(raw)) return std::make_unique<TTdbDropCommand>(statement, std::move(tree));
  if (dynamic_cast<TTdbSqlCreateFulltextIndexCommand*>(raw))
    return std::make_unique<TTdbRefusedCommand>(statement, std::move(tree), u"CREATE FULLTEXTINDEX");
  if (dynamic_cast<TTdbSqlAlterTableCommand*>(raw)) return std::make_unique<TTdbAlterTableCommand>(statement, std::move(tree));
  return nullptr;
}

}  // namespace tdb
