// Data definition commands: the texts of column definitions, constraints, table
// options and the six statements, and the engine type of an SQL data type.
#include "TdbCollation.h"
#include "TdbSqlCommand.h"
#include "TdbSqlParser.h"

namespace tdb {

namespace {

// Writes the names as a parenthesised list separated by ", ", each through AppendSqlName, so {a,
// b} gives "(a, b)" with whatever quoting AppendSqlName applies, and an empty vector gives "()".
void AppendNames(std::u16string& out, const std::vector<std::u16string>& names) {
  out += u'(';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += u", ";
    AppendSqlName(out, names[i]);
  }
  out += u')';
}

void AppendNumber(std::u16string& out, int64_t n) { out += TdbFormat(u"%d", {n}); }

// FEncryption is used directly as an index into these seven texts in TTdbSqlTableOptions::SqlText,
// so it must lie in 0..6 whenever FHasEncryption is set.
constexpr const char16_t* KEncryptionNames[] = {u"Default", u"None", u"Protection", u"Classic",
                                                u"Fast", u"Blowfish", u"Rijndael"};

}  // namespace

// Writes the SQL type name, then parameters that depend on the type, then " NOT NULL" for
// non-nullable columns; a non-nullable VARCHAR of size 20 with collation X gives the type name,
// then "(20) COLLATE X NOT NULL".
void TTdbSqlColumnDefinition::DataTypeText(std::u16string& out) const {
  std::u16string name = GetSqlTypeName(FSqlType);
  out += name;
  switch (FSqlType) {
    case sqlDouble:
      if (FHasPrecision) out += u'(', AppendNumber(out, FPrecision), out += u')';
      break;
    case sqlChar: case sqlVarChar: case sqlWChar: case sqlVarWChar:
      out += u'(', AppendNumber(out, FSize), out += u')';
      if (!FStringParam.empty()) out += u" COLLATE ", out += FStringParam;
      break;
    case sqlTime:
      if (FHasPrecision) out += u'(', AppendNumber(out, FPrecision), out += u')';
      break;
    // The parentheses appear if a precision or a string parameter is set; with only a string
    // parameter, FPrecision is still printed after it, so string "s" and precision 5 give
    // "(<quoted s>, 5)".
    case sqlAutoInc:
      if (FHasPrecision || !FStringParam.empty()) {
        out += u'(';
        if (!FStringParam.empty()) AppendSqlString(out, FStringParam), out += u", ";
        AppendNumber(out, FPrecision);
        out += u')';
      }
      if (FAutoIncUnique) out += u" UNIQUE";
      break;
    case sqlLink: case sqlRelation: out += u'(', AppendSqlName(out, FStringParam), out += u')'; break;
    // Splits FStringParam at each comma and writes each piece as an SQL name, so "red,green"
    // becomes "(red, green)"; the loop stops after the piece that has no comma after it.
    case sqlEnum: {
      out += u'(';
      size_t start = 0;
      for (;;) {
        size_t comma = FStringParam.find(u',', start);
        AppendSqlName(out, std::u16string_view(FStringParam).substr(start, comma == std::u16string::npos ? std::u16string::npos : comma - start));
        if (comma == std::u16string::npos) break;
        out += u", ";
        start = comma + 1;
      }
      out += u')';
      break;
    }
    default: break;
  }
  // Auto-increment columns never get " NOT NULL", even when FMayBeNull is false.
  if (FSqlType != sqlAutoInc && !FMayBeNull) out += u" NOT NULL";
}

void TTdbSqlColumnDefinition::SqlText(std::u16string& out) const {
  AppendSqlName(out, FName);
  out += u' ';
  DataTypeText(out);
  // The comma operator appends the keyword before FExpression writes itself into the same string,
  // so the expression follows DEFAULT or SET.
  if (FExpression) out += FExpressionIsDefault ? u" DEFAULT " : u" SET ", FExpression->SqlText(out);
}

// Unlike SqlText, the column name is written raw, not through AppendSqlName.
void TTdbSqlColumnDefinition::TreeText(std::u16string& out) const {
  out += u"(column " + FName + u" ";
  DataTypeText(out);
  if (FExpression) out += FExpressionIsDefault ? u" (default " : u" (set ", FExpression->TreeText(out), out += u')';
  out += u')';
}

// Returns nullptr when the column has no engine type: none, link and relation types, out-of-range
// string sizes, or an unknown collation.
const TTdbDataType* TTdbSqlColumnDefinition::GetDataType() const {
  int16_t code = GetTdbType(FSqlType);
  switch (FSqlType) {
    case sqlChar: case sqlVarChar: case sqlWChar: case sqlVarWChar: {
      // The limit follows the engine code, not the SQL type, so a wide string of size 20000
      // exceeds 16382 and yields nullptr, while a narrow one of that size is accepted up to 32764.
      int32_t limit = code == ctWideString ? 16382 : 32764;
      if (FSize < 1 || FSize > limit) return nullptr;
      if (!FStringParam.empty() && !TTdbCollation::Find(FStringParam)) return nullptr;
      return TTdbDataType::GetStringType(code, FMayBeNull, FSize, FStringParam, 6);
    }
    // Enum values are handed over as the raw comma-separated FStringParam, with comma as separator
    // and the double quote as the quote character.
    case sqlEnum: return TTdbDataType::GetEnumType(FMayBeNull, false, FStringParam, u',', u'"', 6);
    case sqlNone: case sqlLink: case sqlRelation: return nullptr;
    default: return TTdbDataType::GetDataType(code, FMayBeNull, 6);
  }
}

void TTdbSqlConstraint::SqlText(std::u16string& out) const {
  // The "CONSTRAINT name " prefix is written only for named constraints.
  if (!FName.empty()) out += u"CONSTRAINT ", AppendSqlName(out, FName), out += u' ';
  switch (FKind) {
    case ckCheck: out += u"CHECK (", FCheck->SqlText(out), out += u')'; break;
    case ckPrimaryKey: out += u"PRIMARY KEY ", AppendNames(out, FColumns); break;
    case ckUnique: out += u"UNIQUE ", AppendNames(out, FColumns); break;
    case ckForeignKey:
      out += u"FOREIGN KEY ", AppendNames(out, FForeignKey.FColumns);
      out += u" REFERENCES ", AppendSqlName(out, FForeignKey.FReferencedTable);
      if (!FForeignKey.FReferencedColumns.empty()) out += u' ', AppendNames(out, FForeignKey.FReferencedColumns);
      // Any nonzero action value prints CASCADE; no other referential action is written.
      if (FForeignKey.FDeleteAction) out += u" ON DELETE CASCADE";
      if (FForeignKey.FUpdateAction) out += u" ON UPDATE CASCADE";
      break;
  }
}

void TTdbSqlTableOptions::SqlText(std::u16string& out) const {
  // Each option starts with a space, so the text can follow the table name directly or an opening
  // "(options".
  if (FHasLevel) out += u" LEVEL ", AppendNumber(out, FLevel);
  if (FHasEncryption) out += u" ENCRYPTION ", out += KEncryptionNames[FEncryption];
  if (FHasPassword) out += u" PASSWORD ", AppendSqlString(out, FPassword);
  if (!FCollation.empty()) out += u" COLLATE ", out += FCollation;
}

void TTdbSqlCreateTableCommand::SqlText(std::u16string& out) const {
  out += u"CREATE TABLE ";
  AppendSqlName(out, FTableName);
  FOptions.SqlText(out);
  out += u" (";
  bool first = true;
  // The same first flag is used for both loops, so the first constraint after any column gets a ",
  // " before it; one column and one constraint give "(col, constraint)".
  for (const auto& c : FColumns) out += first ? u"" : u", ", c.SqlText(out), first = false;
  for (const auto& c : FConstraints) out += first ? u"" : u", ", c.SqlText(out), first = false;
  out += u')';
}

void TTdbSqlCreateTableCommand::TreeText(std::u16string& out) const {
  out += u"(create-table " + FTableName + u" (options";
  FOptions.SqlText(out);
  out += u')';
  for (const auto& c : FColumns) out += u' ', c.TreeText(out);
  // Constraints are written as their SQL text inside "(constraint ...)", since no tree form of
  // them is used here.
  for (const auto& c : FConstraints) out += u" (constraint ", c.SqlText(out), out += u')';
  out += u')';
}

void TTdbSqlAlterTableCommand::SqlText(std::u16string& out) const {
  out += u"ALTER TABLE ";
  AppendSqlName(out, FTableName);
  FOptions.SqlText(out);
  for (size_t i = 0; i < FActions.size(); ++i) {
    const TAction& a = FActions[i];
    // The first action follows the table name after a space, and each later action after ", ".
    out += i ? u", " : u" ";
    switch (a.FKind) {
      case TAction::aaAddColumn: out += u"ADD COLUMN ", a.FColumn.SqlText(out); break;
      case TAction::aaAddConstraint: out += u"ADD ", a.FConstraint.SqlText(out); break;
      case TAction::aaDropConstraint: out += u"DROP CONSTRAINT ", AppendSqlName(out, a.FName); break;
      case TAction::aaDropColumn: out += u"DROP COLUMN ", AppendSqlName(out, a.FName); break;
      case TAction::aaModifyColumn:
        out += u"MODIFY COLUMN ", AppendSqlName(out, a.FName), out += u' ', a.FColumn.SqlText(out);
        break;
      case TAction::aaRenameColumn:
        out += u"RENAME COLUMN ", AppendSqlName(out, a.FName), out += u" TO ", AppendSqlName(out, a.FNewName);
        break;
    }
  }
}

// This and the later tree forms wrap the full SQL text instead of building a separate tree.
void TTdbSqlAlterTableCommand::TreeText(std::u16string& out) const {
  out += u"(alter-table ";
  SqlText(out);
  out += u')';
}

void TTdbSqlCreateIndexCommand::SqlText(std::u16string& out) const {
  out += FUnique ? u"CREATE UNIQUE INDEX " : u"CREATE INDEX ";
  AppendSqlName(out, FIndexName);
  out += u" ON ";
  AppendSqlName(out, FTableName);
  out += u" (";
  for (int i = 0; i < FColumns.GetCount(); ++i) {
    if (i) out += u", ";
    FColumns.GetItem(i).SqlText(out);
  }
  out += u')';
}

void TTdbSqlCreateIndexCommand::TreeText(std::u16string& out) const {
  out += u"(create-index ";
  SqlText(out);
  out += u')';
}

void TTdbSqlCreateFulltextIndexCommand::SqlText(std::u16string& out) const {
  out += u"CREATE FULLTEXTINDEX ";
  AppendSqlName(out, FIndexName);
  out += u" ON ";
  AppendSqlName(out, FTableName);
  out += u' ';
  AppendNames(out, FColumns);
  // The dictionary name is appended as it stands, without AppendSqlName.
  out += u" DICTIONARY " + FDictionary;
  if (FCreateDictionary) out += u" CREATE";
  if (FUpdateDictionary) out += u" UPDATE";
  if (FHasSeparators) out += u" SEPARATORS ", AppendSqlString(out, FSeparators);
}

void TTdbSqlCreateFulltextIndexCommand::TreeText(std::u16string& out) const {
  out += u"(create-fulltext ";
  SqlText(out);
  out += u')';
}

void TTdbSqlUpdateIndexCommand::SqlText(std::u16string& out) const {
  out += FIsFulltext ? u"UPDATE FULLTEXTINDEX " : u"UPDATE INDEX ";
  AppendSqlName(out, FTableName);
  out += u'.';
  // The index name "*" is written bare rather than passed through AppendSqlName.
  if (FIndexName == u"*") out += u'*';
  else AppendSqlName(out, FIndexName);
}

void TTdbSqlUpdateIndexCommand::TreeText(std::u16string& out) const {
  out += u"(update-index ";
  SqlText(out);
  out += u')';
}

void TTdbSqlDropCommand::SqlText(std::u16string& out) const {
  // Dropping a table names only the table; every other kind is written as table.index, and any
  // kind other than dkIndex is written as a full-text index.
  if (FKind == dkTable) {
    out += u"DROP TABLE ";
    AppendSqlName(out, FTableName);
    return;
  }
  out += FKind == dkIndex ? u"DROP INDEX " : u"DROP FULLTEXTINDEX ";
  AppendSqlName(out, FTableName);
  out += u'.';
  AppendSqlName(out, FIndexName);
}

void TTdbSqlDropCommand::TreeText(std::u16string& out) const {
  out += u"(drop ";
  SqlText(out);
  out += u')';
}

}  // namespace tdb
