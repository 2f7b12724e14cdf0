// The engine commands of data definition: CREATE TABLE, CREATE [UNIQUE] INDEX,
// UPDATE INDEX and DROP, translated into the catalogue's and the tables' own
// operations. What the catalogue cannot yet store (default values, computed
// columns, CHECK and FOREIGN KEY constraints, a collation per column) and the
// statements that need parts not built yet (ALTER TABLE, full-text indexes) are
// refused with error 187 naming the feature, never half done.
#include "TdbSqlParser.h"
#include "TdbStatement_Commands.h"

namespace tdb {

namespace {

// The capacity passed to CreateTable for every new table; no statement option changes it.
constexpr int32_t KDefaultCapacity = 1000000;
// The level used when the statement has no LEVEL option (FHasLevel false).
constexpr int16_t KDefaultLevel = 6;

// Maps the parsed ENCRYPTION choice to the storage's method. Any value outside the listed cases
// falls back on the password: Blowfish when one was given, no encryption otherwise.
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

// "{A},-{B}": the index specification of a list of columns.
std::u16string IndexSpecification(const std::vector<std::pair<std::u16string, bool>>& levels) {
  // Column names go between braces as written, with no escaping. For example {("ID", true),
  // ("NEV", false)} gives "{ID},-{NEV}", and an empty list gives an empty specification.
  std::u16string spec;
  for (const auto& [column, ascending] : levels) {
    if (!spec.empty()) spec += u',';
    if (!ascending) spec += u'-';
    spec += u'{' + column + u'}';
  }
  return spec;
}

// Records error 187 with the feature as its only parameter and returns the caller's own failure
// value, so each command keeps its own result code (-14, -16, -60 or a statement error constant).
int16_t Unsupported(TTdbServices& services, int16_t result, std::u16string_view feature) {
  services.SetLastError(187, {std::u16string(feature)});
  return result;
}

}  // namespace

// The shared base of the definition commands: nothing is bound beforehand, so Prepare always
// succeeds and all the work happens in Execute.
class TTdbDdlCommand : public TTdbCommand {
 public:
  using TTdbCommand::TTdbCommand;
  int16_t Prepare() override { return 0; }
  bool IsDefinition() const override { return true; }

 protected:
  // An open stored table named by the tree, added to the managed relations; -1
  // (error 88 recorded) when there is none.
  int16_t ManagedTable(const std::u16string& name) {
    // OpenTable reports a missing table with a negative index; Fail records error 88 with the
    // table name and turns that into -1, so callers can pass the result straight on.
    int16_t rltnIdx = OpenTable(name);
    return rltnIdx < 0 ? Fail(-1, 88, {name}) : rltnIdx;
  }
};

class TTdbCreateTableCommand : public TTdbDdlCommand {
 public:
  using TTdbDdlCommand::TTdbDdlCommand;

  // Every column and constraint is checked before the catalogue is touched, so a refused feature
  // leaves no table behind. After that the table is created, added to the relations and given one
  // unique index per PRIMARY KEY or UNIQUE constraint, in that order, because the indexes need the
  // opened relation.
  int32_t Execute() override {
    auto& tree = static_cast<TTdbSqlCreateTableCommand&>(*FTree);
    std::vector<TTdbNewColumn> columns;
    for (const TTdbSqlColumnDefinition& definition : tree.FColumns) {
      // A column with an expression is refused: as DEFAULT when the expression is a default, and
      // as a computed column otherwise.
      if (definition.FExpression)
        return Unsupported(Services(), -14, definition.FExpressionIsDefault ? u"DEFAULT" : u"computed column (SET)");
      // FStringParam counts as a collation only for types other than autoinc and enum. It is
      // accepted only when it names the table's own collation (compared by EqualText), so COLLATE
      // Hungarian on a column of a Hungarian table passes.
      if (!definition.FStringParam.empty() && definition.FSqlType != sqlAutoInc && definition.FSqlType != sqlEnum &&
          !EqualText(definition.FStringParam, tree.FOptions.FCollation))
        return Unsupported(Services(), -14, u"COLLATE on a column apart from the table's collation");
      // Link, relation and enum columns are refused, with the SQL type's name as the feature.
      if (definition.FSqlType == sqlLink || definition.FSqlType == sqlRelation || definition.FSqlType == sqlEnum)
        return Unsupported(Services(), -14, GetSqlTypeName(definition.FSqlType));
      TTdbNewColumn column;
      column.Name = definition.FName;
      column.Type = GetTdbType(definition.FSqlType);
      // Double and time columns store their precision as the size; every other type stores FSize.
      column.Size = definition.FSqlType == sqlDouble || definition.FSqlType == sqlTime ? definition.FPrecision
                                                                                        : definition.FSize;
      // Autoinc columns never take the nullable flag: they get option 64 when unique and 0
      // otherwise. Every other column gets tcoNullable exactly when it may be NULL.
      column.Options = definition.FSqlType == sqlAutoInc ? (definition.FAutoIncUnique ? 64u : 0u)
                                                         : (definition.FMayBeNull ? uint32_t(tcoNullable) : 0u);
      columns.push_back(std::move(column));
    }
    // The first CHECK or FOREIGN KEY refuses the whole statement, still before anything is
    // created.
    for (const TTdbSqlConstraint& constraint : tree.FConstraints)
      if (constraint.FKind == TTdbSqlConstraint::ckCheck) return Unsupported(Services(), -14, u"CHECK");
      else if (constraint.FKind == TTdbSqlConstraint::ckForeignKey) return Unsupported(Services(), -14, u"FOREIGN KEY");
    const int16_t level = tree.FOptions.FHasLevel ? int16_t(tree.FOptions.FLevel) : KDefaultLevel;
    int16_t result = Catalog().CreateTable(tree.GetTableName(), columns, KDefaultCapacity, level,
                                           StorageMethod(tree.FOptions), tree.FOptions.FPassword,
                                           tree.FOptions.FCollation);
    // The catalogue's own negative code is not passed on; every failure here reads as -14.
    if (result < 0) return -14;
    // The new table is opened with all access rights and the statement's password. Unlike
    // OpenTable's index, 0 also counts as failure here.
    int16_t rltnIdx = Catalog().AddTable(tree.GetTableName(), tree.FOptions.FPassword, TTdbCatalog::RightsAllAccess, false);
    if (rltnIdx <= 0) return -14;
    // PRIMARY KEY and UNIQUE are kept by unique indexes of the table.
    TTdbRelation& relation = *Catalog().GetRelation(TTdbRltnIdx(rltnIdx));
    // keyNo advances only for unnamed UNIQUE constraints. For example "unique (a), constraint k
    // unique (b), unique (c)" gives the names "Unique" + Number(1), "k" and "Unique" + Number(2).
    // An unnamed PRIMARY KEY is always called "PrimaryKey".
    int keyNo = 0;
    for (const TTdbSqlConstraint& constraint : tree.FConstraints) {
      if (constraint.FKind != TTdbSqlConstraint::ckPrimaryKey && constraint.FKind != TTdbSqlConstraint::ckUnique) continue;
      std::vector<std::pair<std::u16string, bool>> levels;
      // Key columns are always ascending, so "primary key (ID)" becomes the specification "{ID}".
      for (const auto& column : constraint.FColumns) levels.emplace_back(column, true);
      std::u16string name = !constraint.FName.empty() ? constraint.FName
                            : constraint.FKind == TTdbSqlConstraint::ckPrimaryKey ? u"PrimaryKey"
                                                                                   : u"Unique" + TTdbRelation::Number(++keyNo);
      // The third argument makes the index unique, which is how the constraint is kept.
      result = relation.CreateIndex(name, IndexSpecification(levels), true, 0, {});
      if (result < 0) return -14;
    }
    return 0;
  }
};

class TTdbCreateIndexCommand : public TTdbDdlCommand {
 public:
  using TTdbDdlCommand::TTdbDdlCommand;

  // Opens the table with OpenTable directly, so a missing table fails with result -50 and error
  // 50, not with ManagedTable's error 88.
  int32_t Execute() override {
    auto& tree = static_cast<TTdbSqlCreateIndexCommand&>(*FTree);
    int16_t rltnIdx = OpenTable(tree.GetTableName());
    if (rltnIdx < 0) return Fail(-50, 50, {tree.GetTableName()});
    std::vector<std::pair<std::u16string, bool>> levels;
    // Each sort item gives its column name or index text and its direction; "(a desc, b)" becomes
    // "-{a},{b}".
    for (int i = 0; i < tree.FColumns.GetCount(); ++i)
      levels.emplace_back(tree.FColumns.GetItem(i).GetColumnNameOrIdx(), tree.FColumns.GetItem(i).GetAsc());
    int16_t result = Catalog().GetRelation(TTdbRltnIdx(rltnIdx))
                         ->CreateIndex(tree.FIndexName, IndexSpecification(levels), tree.FUnique, 0, {});
    // A negative result from CreateIndex is returned as it is, and any other result becomes 0.
    return result < 0 ? result : 0;
  }
};

class TTdbUpdateIndexCommand : public TTdbDdlCommand {
 public:
  using TTdbDdlCommand::TTdbDdlCommand;

  // Refuses full-text indexes, then collects the indexes to rebuild (every non-automatic one for
  // "*", otherwise the named one) and rebuilds them one by one.
  int32_t Execute() override {
    auto& tree = static_cast<TTdbSqlUpdateIndexCommand&>(*FTree);
    if (tree.FIsFulltext) return Unsupported(Services(), -60, u"UPDATE FULLTEXTINDEX");
    int16_t rltnIdx = ManagedTable(tree.GetTableName());
    if (rltnIdx < 0) return rltnIdx;
    TTdbRelation& relation = *Catalog().GetRelation(TTdbRltnIdx(rltnIdx));
    std::vector<TTdbIndexNo> indexes;
    // The loop runs from the first to the last index number and does not run at all when the first
    // number is negative. Slots without an index file, and automatic indexes, are left out of a
    // "*" rebuild.
    if (tree.FIndexName == u"*") {
      for (int16_t i = relation.GetFirstIndexNo(); i >= 0 && i <= relation.GetLastIndexNo(); ++i)
        if (IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(i)); file && !file->IsAutomatic()) indexes.push_back(TTdbIndexNo(i));
    } else {
      int16_t indexNo = relation.GetIndexNo(tree.FIndexName);
      // An unknown index name records error 36 and returns -16, before any index is touched.
      if (indexNo < 0) return Fail(-16, 36, {tree.FIndexName});
      indexes.push_back(TTdbIndexNo(indexNo));
    }
    // A rebuild is the index made again from the records under its definition.
    for (TTdbIndexNo indexNo : indexes) {
      IRelationIndexFile* file = relation.GetIndexFile(indexNo);
      if (!file) continue;
      // The definition and the name are both read from the file before RemoveInd, and the name is
      // set again on the copied definition, so the rebuilt index keeps its name.
      TTdbSortDef definition(file->GetIndexDef());
      std::u16string name = file->GetName();
      // A failure at either step ends the statement with -60; indexes earlier in the list are
      // already rebuilt by then.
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
    // DROP TABLE deletes the whole relation through the catalogue. Every other kind goes on to
    // remove one named index of that table.
    if (tree.FKind == TTdbSqlDropCommand::dkTable) {
      int16_t result = Catalog().DeleteTable(TTdbRltnIdx(rltnIdx));
      return result < 0 ? result : 0;
    }
    TTdbRelation& relation = *Catalog().GetRelation(TTdbRltnIdx(rltnIdx));
    int16_t indexNo = relation.GetIndexNo(tree.FIndexName);
    // An unknown index name records error 36 and returns -16, as in UPDATE INDEX.
    if (indexNo < 0) return Fail(-16, 36, {tree.FIndexName});
    // Any failure to remove the index becomes -60.
    return relation.RemoveInd(TTdbIndexNo(indexNo)) < 0 ? -60 : 0;
  }
};

class TTdbRefusedCommand : public TTdbDdlCommand {
 public:
  // Keeps the feature name so that both stages can report it.
  TTdbRefusedCommand(TTdbStatement& statement, std::unique_ptr<TTdbSqlCommand> tree, std::u16string feature)
      : TTdbDdlCommand(statement, std::move(tree)), FFeature(std::move(feature)) {}
  // Prepare and Execute both refuse, so the statement fails at whichever stage is reached first
  // and runs nothing.
  int16_t Prepare() override { return Unsupported(Services(), KStmtPrepareError, FFeature); }
  int32_t Execute() override { return Unsupported(Services(), KStmtExecError, FFeature); }

 private:
  std::u16string FFeature;
};

// Chooses the command by the tree's dynamic type and moves the tree into it. For any other tree it
// returns nullptr, and the tree, still held by the parameter, is destroyed on return.
std::unique_ptr<TTdbCommand> CreateDdlCommand(TTdbStatement& statement, std::unique_ptr<TTdbSqlCommand> tree) {
  // The raw pointer lets each test read the tree without touching the unique_ptr that the matching
  // branch moves from.
  TTdbSqlCommand* raw = tree.get();
  if (dynamic_cast<TTdbSqlCreateTableCommand*>(raw)) return std::make_unique<TTdbCreateTableCommand>(statement, std::move(tree));
  if (dynamic_cast<TTdbSqlCreateIndexCommand*>(raw)) return std::make_unique<TTdbCreateIndexCommand>(statement, std::move(tree));
  if (dynamic_cast<TTdbSqlUpdateIndexCommand*>(raw)) return std::make_unique<TTdbUpdateIndexCommand>(statement, std::move(tree));
  if (dynamic_cast<TTdbSqlDropCommand*>(raw)) return std::make_unique<TTdbDropCommand>(statement, std::move(tree));
  if (dynamic_cast<TTdbSqlCreateFulltextIndexCommand*>(raw))
    return std::make_unique<TTdbRefusedCommand>(statement, std::move(tree), u"CREATE FULLTEXTINDEX");
  if (dynamic_cast<TTdbSqlAlterTableCommand*>(raw))
    return std::make_unique<TTdbRefusedCommand>(statement, std::move(tree), u"ALTER TABLE");
  return nullptr;
}

}  // namespace tdb
