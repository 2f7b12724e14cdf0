// `.schema` of the SQL shell: table definitions written back as the SQL that makes
// them, read from the open relations (columns, checks, foreign keys, indexes).
#include "SqlSchema.h"

#include <algorithm>
#include <functional>

#include "TdbBaseTable.h"
#include "TdbCommon.h"
#include "TdbExpression.h"
#include "TdbRelation.h"
#include "TdbSqlParser.h"
#include "TdbStatement_Commands.h"
#include "dwCrypt.h"

namespace tdbtool {

namespace {

using namespace tdb;

constexpr int16_t KDefaultLevel = 6;  // what CREATE TABLE makes without LEVEL

std::string Utf8(const std::u16string& text) { return TdbUtf16ToUtf8(text); }

std::u16string Name(std::u16string_view name) {
  std::u16string out;
  AppendSqlName(out, name);
  return out;
}

std::u16string Names(const std::vector<std::u16string>& names) {
  std::u16string out = u"(";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? u", " : u"") + Name(names[i]);
  return out + u')';
}

// The SQL type that stores a column type: the last row of the parser's table, so
// that a string reads VARCHAR rather than CHAR. Empty when none does.
std::u16string SqlTypeName(int16_t columnType) {
  std::u16string name;
  for (int t = sqlInteger; t <= sqlGuid; ++t)
    if (GetTdbType(TTdbSqlType(t)) == columnType) name = GetSqlTypeName(TTdbSqlType(t));
  return name;
}

// One column as CREATE TABLE writes it, or false with `why` when SQL has no
// spelling for it. A record id starts at `nextRecordId`: the table file keeps
// the counter, not the start it was made with, and an empty table's counter is
// that start; a table with rows numbers on where it stood, as ALTER does.
bool ColumnText(const TTdbColumnDef& definition, int16_t level, int32_t nextRecordId, std::u16string& out,
                std::string& why) {
  TTdbNewColumn column = CurrentColumn(definition);
  if (column.Type == ctRecordId) column.Size = nextRecordId;
  std::u16string type = SqlTypeName(column.Type);
  if (type.empty()) {
    why = "its type " + definition.GetDataType()->GetTplName() + " has no SQL name";
    return false;
  }
  out = Name(column.Name) + u' ' + type;
  switch (column.Type) {
    case ctString:
    case ctWideString:
      out += TdbFormat(u"(%d)", {column.Size});
      if (!column.Collation.empty()) out += u" COLLATE " + column.Collation;
      break;
    case ctFloat: out += TdbFormat(u"(%d)", {column.Size}); break;
    case ctTime:
      if (column.Size != 0) out += TdbFormat(u"(%d)", {column.Size});
      break;
    case ctRecordId: {
      // Its index specification is kept as "{A},{B}" and written "[A],[B]".
      std::u16string spec = column.Collation;
      std::replace(spec.begin(), spec.end(), u'{', u'[');
      std::replace(spec.begin(), spec.end(), u'}', u']');
      out += u'(';
      if (!spec.empty()) AppendSqlString(out, spec), out += u", ";
      out += TdbFormat(u"%d)", {column.Size});
      if (column.Options & tcoUniqueIdInfo) out += u" UNIQUE";
      return true;  // always NOT NULL, never a default
    }
    case ctLink:
    case ctRelation: out += u'(' + Name(column.Source) + u')'; return true;
    case ctEnum: {
      std::vector<std::u16string> items;
      for (std::u16string& item : SplitDefList(column.Source)) items.push_back(std::move(item));
      out += Names(items);
      break;
    }
    default: break;
  }
  if (!(column.Options & tcoNullable)) out += u" NOT NULL";
  if (column.Type == ctEnum || column.Source.empty()) return true;
  // Up to level 4 a default or computed value is kept as procedural source.
  if (level <= 4) {
    why = "its default or computed value is not kept in SQL at level " + std::to_string(level);
    return false;
  }
  out += (column.Options & tcoCalculation) ? u" SET " : u" DEFAULT ";
  out += column.Source;
  return true;
}

std::u16string ActionText(const char16_t* event, TTdbReferentialAction action) {
  return action == traCascade ? std::u16string(u" ON ") + event + u" CASCADE" : u"";
}

// The index a PRIMARY KEY made when keys were kept as a unique index of that
// name: unique, ascending columns.
bool IsPrimaryKey(const IRelationIndexFile& index) {
  const TTdbSortDef& def = index.GetIndexDef();
  if (!EqualText(index.GetName(), u"PrimaryKey") || !def.IsUnique || def.IsCalculated) return false;
  for (int l = 0; l < def.LevelCount; ++l)
    if (def.Items[l].ColumnNo <= 0 || def.Items[l].Descending) return false;
  return true;
}

class TSchemaWriter {
 public:
  explicit TSchemaWriter(TTdbRelation& table) : FTable(table) {}

  std::string Text() {
    const std::string table = Utf8(Name(FTable.GetName()));
    std::vector<std::u16string> items;
    const int16_t level = FTable.GetLevel();
    const int32_t nextRecordId = std::max(1, FTable.ReadNextRecordId());
    for (int16_t f = 1; f <= FTable.GetColumnCount(); ++f) {
      std::u16string column;
      std::string why;
      if (ColumnText(*FTable.GetColumnDef(f), level, nextRecordId, column, why)) items.push_back(std::move(column));
      else Note(table + " column " + Utf8(FTable.GetColumnDef(f)->GetName()) + " is left out: " + why);
    }
    // The candidate keys, each with the index that keeps it (made again by the open).
    std::vector<int16_t> keyIndexes;
    if (auto* base = dynamic_cast<TTdbBaseTable*>(&FTable)) {
      for (int32_t k = 0; k < base->KeyDefs().Count(); ++k) {
        const auto& key = *static_cast<const TTdbCandidateKeyDef*>(base->KeyDefs().GetNamedDef(k));
        std::vector<std::u16string> columns;
        for (int32_t c = 0; c < key.ColumnCount(); ++c) columns.push_back(key.GetColumnName(c));
        items.push_back((key.GetName().empty() ? u"" : u"CONSTRAINT " + Name(key.GetName()) + u' ') +
                        (key.IsPrimaryKey() ? u"PRIMARY KEY " : u"UNIQUE ") + Names(columns));
        keyIndexes.push_back(base->KeyIndexNo(k));
      }
    }
    std::vector<std::string> indexes;
    for (int16_t no = FTable.GetFirstIndexNo(); no >= 0 && no <= FTable.GetLastIndexNo(); ++no) {
      IRelationIndexFile* index = FTable.GetIndexFile(TTdbIndexNo(no));
      if (index == nullptr || index->IsAutomatic()) continue;
      if (std::find(keyIndexes.begin(), keyIndexes.end(), no) != keyIndexes.end()) continue;
      if (IsPrimaryKey(*index)) items.push_back(u"PRIMARY KEY " + Names(LevelNames(index->GetIndexDef(), false)));
      else IndexText(table, *index, indexes);
    }
    for (int32_t i = 0; i < FTable.GetConstraintCount(); ++i) {
      const TTdbCheckDef* check = FTable.GetConstraint(i);
      if (check == nullptr || check->GetCondition() == nullptr) continue;
      if (level <= 4) {
        Note(table + " check " + Utf8(check->GetName()) + " is left out: not kept in SQL at this level");
        continue;
      }
      items.push_back(u"CONSTRAINT " + Name(check->GetName()) + u" CHECK (" + check->GetCondition()->GetSource() + u')');
    }
    for (int32_t i = 0; i < FTable.GetIntegrityRuleCount(); ++i)
      if (const TTdbForeignKeyDef* key = FTable.GetIntegrityRule(i)) ForeignKeyText(table, *key, items);
    if (IsEnciphered())
      Note(table + " is enciphered: add ENCRYPTION and PASSWORD to make it so (its password is not shown)");
    std::u16string create = u"CREATE TABLE " + Name(FTable.GetName());
    if (level != KDefaultLevel) create += TdbFormat(u" LEVEL %d", {level});
    // The table's collation is what its text columns without their own compare by;
    // the columns do not name it.
    if (const auto* stored = dynamic_cast<const TTdbBaseTable*>(&FTable); stored && !stored->GetCollationName().empty())
      create += u" COLLATE " + stored->GetCollationName();
    create += u" (";
    for (size_t i = 0; i < items.size(); ++i) create += (i ? u", " : u"") + items[i];
    FText += Utf8(create) + ");\n";
    for (const std::string& index : indexes) FText += index;
    return FText;
  }

 private:
  void Note(const std::string& text) { FText += "-- " + text + '\n'; }

  std::vector<std::u16string> LevelNames(const TTdbSortDef& def, bool withOrder) {
    std::vector<std::u16string> names;
    for (int l = 0; l < def.LevelCount; ++l) {
      std::u16string name = Name(FTable.GetFieldName(def.Items[l].ColumnNo));
      if (withOrder && def.Items[l].Descending) name += u" DESC";
      names.push_back(std::move(name));
    }
    return names;
  }

  void IndexText(const std::string& table, IRelationIndexFile& index, std::vector<std::string>& out) {
    const TTdbSortDef& def = index.GetIndexDef();
    bool plain = !def.IsCalculated && def.LevelCount > 0;
    for (int l = 0; l < def.LevelCount; ++l) plain = plain && def.Items[l].ColumnNo > 0;
    if (!plain) {
      Note(table + " index " + Utf8(index.GetName()) + " is left out: its levels are expressions");
      return;
    }
    std::u16string levels;
    for (const std::u16string& name : LevelNames(def, true)) levels += (levels.empty() ? u"" : u", ") + name;
    out.push_back(Utf8((def.IsUnique ? u"CREATE UNIQUE INDEX " : u"CREATE INDEX ") + Name(index.GetName()) + u" ON " +
                       Name(FTable.GetName()) + u" (" + levels + u");\n"));
  }

  void ForeignKeyText(const std::string& table, const TTdbForeignKeyDef& key, std::vector<std::u16string>& items) {
    for (TTdbReferentialAction action : {key.GetDeleteAction(), key.GetUpdateAction()}) {
      if (action == traSetNull || action == traSetDefault) {
        Note(table + " foreign key " + Utf8(key.GetName()) + " is left out: SET NULL and SET DEFAULT have no SQL here");
        return;
      }
    }
    std::vector<std::u16string> columns, parents;
    for (int32_t c = 0; c < key.ColumnCount(); ++c) {
      columns.push_back(key.GetColumnName(c));
      parents.push_back(key.GetParentColumnName(c));
    }
    items.push_back(u"CONSTRAINT " + Name(key.GetName()) + u" FOREIGN KEY " + Names(columns) + u" REFERENCES " +
                    Name(key.GetParentTableName()) + u' ' + Names(parents) + ActionText(u"DELETE", key.GetDeleteAction()) +
                    ActionText(u"UPDATE", key.GetUpdateAction()));
  }

  bool IsEnciphered() {
    TTdbEncryption* encryption = FTable.GetEncryption();
    return encryption != nullptr && dynamic_cast<TTdbNoEncryption*>(encryption) == nullptr;
  }

  TTdbRelation& FTable;
  std::string FText;
};

// The tables a table's definition names: its foreign keys' parents and the
// tables of its link and relation columns.
std::vector<std::u16string> NamedTables(TTdbRelation& table) {
  std::vector<std::u16string> names;
  for (int32_t r = 0; r < table.GetIntegrityRuleCount(); ++r)
    if (const TTdbForeignKeyDef* key = table.GetIntegrityRule(r)) names.push_back(key->GetParentTableName());
  for (int16_t f = 1; f <= table.GetColumnCount(); ++f)
    if (const auto* link = dynamic_cast<const TTdbAdlColumnDef*>(table.GetColumnDef(f)))
      names.push_back(link->GetLinkedTable());
  return names;
}

}  // namespace

std::string SchemaText(const std::vector<TTdbRelation*>& tables) {
  // Those a table names first: a definition can only name a table that exists.
  std::vector<TTdbRelation*> order;
  std::vector<int> state(tables.size(), 0);  // 0 not yet, 1 being placed, 2 placed
  std::function<void(size_t)> place = [&](size_t i) {
    if (state[i] != 0) return;  // placed, or a cycle: its text names a table made later
    state[i] = 1;
    for (const std::u16string& named : NamedTables(*tables[i]))
      for (size_t p = 0; p < tables.size(); ++p)
        if (p != i && EqualText(TTdbRelation::CalcStdTableName(named), tables[p]->GetName())) place(p);
    state[i] = 2;
    order.push_back(tables[i]);
  };
  for (size_t i = 0; i < tables.size(); ++i) place(i);
  std::string text;
  for (TTdbRelation* table : order) text += TSchemaWriter(*table).Text();
  return text;
}

}  // namespace tdbtool
